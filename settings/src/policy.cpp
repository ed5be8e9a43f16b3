// The build constants of this variant of the library, chosen by its compile definitions.
#include "build_policy.h"

namespace {
#if defined(TOVA_OS_W2K)
constexpr const BuildPolicy& kThisBuild = kBuildW2k;
#elif defined(TOVA_KERNEL_MODE)
constexpr const BuildPolicy& kThisBuild = kBuildNt4Kernel;
#else
constexpr const BuildPolicy& kThisBuild = kBuildNt4User;
#endif
}  // namespace

const BuildPolicy& CurrentBuild() { return kThisBuild; }
