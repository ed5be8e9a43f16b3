// Window records in the machine root: what every process of the root knows about a window (its
// owner process and thread, class, name), the owner threads' socket addresses, handle allocation,
// and the registered message names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova::window {

struct Record {
  std::uint32_t hwnd = 0;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::uint64_t processStart = 0;  // start time of the owner process (guards against pid reuse)
  std::uint32_t parent = 0;
  std::uint32_t style = 0;
  std::uint32_t messageOnly = 0;
  std::u16string className;
  std::u16string windowName;
};

// <root>/windows, created when missing; FolderPath only names it.
std::filesystem::path Folder();
std::filesystem::path FolderPath();
// The socket file of a thread's message queue.
std::filesystem::path QueueSocketPath(std::uint32_t pid, std::uint32_t tid);

// A socket address for `path`; long paths (beyond sun_path) are reached through the folder's
// descriptor, which `holder` keeps open until the caller is done with the address.
struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  int holder = -1;
  ~Address();
};
bool MakeAddress(const std::filesystem::path& path, Address* out);

// A new window handle value, unique in the root (never 0 nor HWND_BROADCAST).
std::uint32_t AllocateHandle();
bool WriteRecord(const Record& record);
void RemoveRecord(std::uint32_t hwnd);
// The record of a live window; a window whose owner process is gone is removed (record and socket)
// and gives none.
std::optional<Record> ReadLiveRecord(std::uint32_t hwnd);
// Every live window record, by handle; dead ones are removed on the way.
std::vector<Record> LiveRecords();
// The start time of a process (from /proc), 0 when it cannot be read.
std::uint64_t ProcessStart(std::uint32_t pid);
bool OwnerAlive(const Record& record);

// The id of a registered message name (without case), the same in every process of the root; 0
// when the name table cannot be used or is full.
unsigned RegisteredMessage(std::u16string_view name);

}  // namespace tova::window
