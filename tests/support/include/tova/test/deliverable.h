// A deliverable loaded by name through the layer's LoadLibrary, as its callers meet it, with its
// exports bound by name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "win/module.h"

namespace tova::test {

class Deliverable {
 public:
  // Loads `name` ("TOVM2RDN", "TOVM2EMN.DLL", or a Windows path); check loaded() or use ASSERT_LOADED.
  explicit Deliverable(std::u16string_view name);
  ~Deliverable();
  Deliverable(const Deliverable&) = delete;
  Deliverable& operator=(const Deliverable&) = delete;

  bool loaded() const { return module_ != nullptr; }
  HMODULE module() const { return module_; }
  // Why the load failed (the loader's message), for assertion messages.
  const std::string& error() const { return error_; }

  // The export `name` as a function pointer of type F; null when missing.
  template <class F>
  F Proc(const char* name) const {
    return module_ ? reinterpret_cast<F>(GetProcAddress(module_, name)) : nullptr;
  }

 private:
  HMODULE module_ = nullptr;
  std::string error_;
};

}  // namespace tova::test
