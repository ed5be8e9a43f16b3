// Machine roots kept for a whole program (a fuzz target, a benchmark, a test program whose tests
// share one machine), rather than one per test: a folder of the program's own, removed at its exit.
// Header-only and free of the test framework, so that fuzz targets and benchmarks use it as they are.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win/machine.h"
#include "win/registry.h"

namespace tova::test {

enum class RootPlace { TempFolder, Memory };

// The folder "tova-<tag>-<pid>" in the temp folder, or in memory (/dev/shm) where the machine has it
// and `place` asks for it; removed with what it holds when the program exits. The folder is not made
// here and the machine root is not changed.
inline std::filesystem::path ProgramRootFolder(std::string_view tag, RootPlace place = RootPlace::TempFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool shm = place == RootPlace::Memory && fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0;
  const fs::path folder = (shm ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                          ("tova-" + std::string(tag) + "-" + std::to_string(getpid()));
  static std::mutex lock;
  static std::vector<fs::path> folders;
  std::lock_guard l(lock);
  if (folders.empty())
    std::atexit([] {
      for (const auto& f : folders) {
        std::error_code ignored;
        fs::remove_all(f, ignored);
      }
    });
  folders.push_back(folder);
  return folder;
}

// A fuzz target's machine root, "fuzz-<name>" in memory, made the root on the first call (later calls
// change nothing), with the registry kept in the process's memory so that no registry call reads or
// writes a file. Its contents are the target's own to make.
inline void UseFuzzRootOnce(const char* name) {
  static const bool made = [name] {
    tova::registry::KeepInMemory();
    tova::machine::SetRoot(ProgramRootFolder(std::string("fuzz-") + name, RootPlace::Memory));
    std::filesystem::create_directories(tova::machine::Root());
    return true;
  }();
  (void)made;
}

}  // namespace tova::test
