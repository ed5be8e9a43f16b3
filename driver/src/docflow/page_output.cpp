// The choice of the page output.
#include "page_output.h"

#include "device/variant.h"

namespace tova::driver {

const PageOutput& ChoosePageOutput() {
  if constexpr (kUserModeDriver)
    return JobBlockOutput();
  else
    return IntermediateStreamOutput();
}

}  // namespace tova::driver
