// The machine root of a fuzz target: one per process, made on first use and removed at exit, in
// memory (/dev/shm) where the machine has it, its registry in the process's memory, so that no
// registry call reads or writes a file.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win/machine.h"
#include "win/registry.h"

namespace tova::fuzz {

inline std::filesystem::path MemoryFolder() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

inline void UseRootOnce(const char* name) {
  static const bool made = [name] {
    tova::registry::KeepInMemory();
    tova::machine::SetRoot(MemoryFolder() / (std::string("tova-fuzz-") + name + "-" + std::to_string(getpid())));
    std::filesystem::create_directories(tova::machine::Root());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tova::machine::Root(), ec);
    });
    return true;
  }();
  (void)made;
}

}  // namespace tova::fuzz
