// Machine roots for tests: a fresh root per test (or per scope), removed afterwards, optionally with
// the VX-20 installed the way the printer's installation leaves it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testbed.h"
#include "win/machine.h"

namespace tova::test {

// A new, empty folder under the temp folder, unique to this process and `tag`; the machine root is not
// changed.
std::filesystem::path FreshFolder(std::string_view tag);

// Makes a fresh machine root for its lifetime (and the virtual clock when asked); removes it at the end.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(std::string_view tag);
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A fresh machine root per test, named after the test.
class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
};

// A fresh machine root per test with the VX-20 installed (testbed::InstallVx20 with `Vx20Setup()`).
class Vx20MachineTest : public MachineRootTest {
 protected:
  virtual testbed::PrinterSetup Vx20Setup() const { return {}; }
  void SetUp() override;
};

}  // namespace tova::test
