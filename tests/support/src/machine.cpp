/*
 * Creates uniquely named temp folders and makes them the machine root for a scope or a test,
 * deleting them at the end. The fixtures build on each other: the root is set first, then the
 * VX-20 is installed into it.
 */
#include "tova/test/machine.h"

#include <unistd.h>

#include <atomic>
#include <cctype>

#include "win/machine.h"

namespace tova::test {

std::filesystem::path FreshFolder(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  std::string name = "tova-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
  // Names of parameterized tests contain slashes, which would nest folders: "Suite/0-Prints"
  // becomes "Suite_0-Prints".
  for (char c : tag) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  auto folder = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  // A process that had the same id earlier may have left this folder behind, so it is emptied
  // first.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  return folder;
}

ScopedMachineRoot::ScopedMachineRoot(std::string_view tag) : root_(FreshFolder(tag)) { testbed::UseMachineRoot(root_); }

ScopedMachineRoot::~ScopedMachineRoot() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void MachineRootTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = FreshFolder(std::string(info->test_suite_name()) + "-" + info->name());
  testbed::UseMachineRoot(root_);
}

void MachineRootTest::TearDown() {
  // The error code overload keeps a failed removal from throwing out of the teardown.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void Vx20MachineTest::SetUp() {
  MachineRootTest::SetUp();
  std::string error;
  ASSERT_TRUE(testbed::InstallVx20(Vx20Setup(), &error)) << error;
}

}  // namespace tova::test
