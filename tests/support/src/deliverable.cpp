/*
 * Loads a module by name for the object's lifetime, keeping the loader's message as text when that
 * fails.
 */
#include "tova/test/deliverable.h"

namespace tova::test {

Deliverable::Deliverable(std::u16string_view name) {
  const std::u16string n(name);
  module_ = LoadLibraryW(n.c_str());
  if (!module_) error_ = "cannot load " + std::string(n.begin(), n.end()) + ": " + LastLoaderMessage();
}

Deliverable::~Deliverable() {
  if (module_) FreeLibrary(module_);
}

}  // namespace tova::test
