// What every process reads from the machine root's shared windows folder, which any local account
// can write: window record files (read by the window calls that name another process's window, and
// by every search over all windows) and the registered-message table.
//
// Input: u8 mode, then the bytes.
//   mode bit 0 clear: the bytes are a window record file, under one fixed handle; bit 1 set: its
//   owner fields (bytes 8-23) are made this process (a live owner), so the names are read too; bit 2
//   set: one more copy under a second handle. Then the window calls are made on both handles and
//   the window searches run.
//   mode bit 0 set: the bytes are the registered-message table; a few names are registered.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/user.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kHandles[] = {0x00ABC002, 0x00ABC004};

fs::path Folder() { return tova::machine::Root() / "windows"; }

fs::path RecordFile(std::uint32_t hwnd) {
  char name[16];
  std::snprintf(name, sizeof name, "w%08x", hwnd);
  return Folder() / name;
}

void Write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) return;
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

BOOL Count(HWND, LPARAM counter) {
  ++*reinterpret_cast<int*>(counter);
  return TRUE;
}

void UseWindow(HWND window) {
  (void)IsWindow(window);
  DWORD pid = 0;
  (void)GetWindowThreadProcessId(window, &pid);
  WCHAR text[80];
  for (int size : {80, 1}) {
    if (GetClassNameW(window, text, size) >= size) __builtin_trap();
    if (GetWindowTextW(window, text, size) >= size && size > 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("winrecords");
  std::filesystem::create_directories(Folder());
  if (size < 1 || size > 32768) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);

  if (mode & 1) {
    Write(Folder() / "messages", bytes);
    for (const char16_t* name : {u"TOVM2 Status", u"x", u"TaskbarCreated"}) (void)RegisterWindowMessageW(name);
    (void)RegisterWindowMessageA("tovm2 status");
    std::error_code ec;
    fs::remove(Folder() / "messages", ec);
    return 0;
  }
  if (mode & 2) {
    Put32(bytes, 8, std::uint32_t(getpid()));
    Put32(bytes, 12, std::uint32_t(gettid()));
    Put32(bytes, 16, 0);  // no start time: the owner is taken as alive
    Put32(bytes, 20, 0);
  }
  Write(RecordFile(kHandles[0]), bytes);
  if (mode & 4) {
    Put32(bytes, 4, kHandles[1]);
    Write(RecordFile(kHandles[1]), bytes);
  }
  for (std::uint32_t h : kHandles) UseWindow(reinterpret_cast<HWND>(std::uintptr_t(h)));
  (void)FindWindowW(nullptr, nullptr);
  (void)FindWindowW(u"TOVM2SM", nullptr);
  (void)FindWindowW(nullptr, u"VX-20");
  (void)FindWindowA("tovm2sm", "vx-20");
  int counted = 0;
  (void)EnumWindows(Count, reinterpret_cast<LPARAM>(&counted));
  std::error_code ec;
  for (std::uint32_t h : kHandles) fs::remove(RecordFile(h), ec);
  return 0;
}
