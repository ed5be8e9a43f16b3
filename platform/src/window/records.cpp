// Window records, queue socket addresses, handle allocation and registered message names.
#include "window/records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tova/bytes.h"
#include "win/machine.h"
#include "win/text.h"

namespace tova::window {
namespace {

// Keeps the state that processes of one machine root share about windows as small files in one
// folder. A window gets a handle from a locked counter file, then a record file named after that
// handle; lookups read the record and check that its owner process still runs, deleting what a
// dead one left behind. Message names live in a second locked file, where a name's line position
// is its id. Nothing is cached in memory, so each call sees the files as they are at that moment.
constexpr std::uint32_t kRecordVersion = 1;
constexpr std::uint32_t kFirstHandle = 0x00010002;
constexpr unsigned kFirstMessage = 0xC000;
constexpr unsigned kLastMessage = 0xFFFF;
// Writer and reader share this limit: WriteRecord cuts names to it and TakeText refuses longer
// ones.
constexpr std::size_t kMaxNameUnits = 4096;

// Holds an exclusive lock on <folder>/<name> while it lives.
class FolderLock {
 public:
  // The locked file is also the data file: callers read and write through fd(), and must first
  // check that it is not negative. Closing the descriptor gives up the lock, so the object has to
  // live until the last write.
  explicit FolderLock(const char* name) {
    fd_ = open((Folder() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) fchmod(fd_, 0666);  // every user of the machine allocates and registers
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Handle 0x00010002 gives "w00010002". LiveRecords recognises records by this shape, a 'w' and
// eight hex digits, so the two must change together.
std::filesystem::path RecordPath(std::uint32_t hwnd) {
  char name[16];
  std::snprintf(name, sizeof name, "w%08x", hwnd);
  return FolderPath() / name;
}

void PutText(std::vector<std::uint8_t>& out, std::u16string_view s) {
  PutLe32(out, std::uint32_t(s.size()));
  for (char16_t c : s) PutLe16(out, c);
}

bool TakeText(LeReader& r, std::u16string& s) {
  std::uint32_t n;
  // Checked before the resize, so a damaged count cannot ask for gigabytes.
  if (!r.U32(n) || n > kMaxNameUnits) return false;
  s.resize(n);
  for (auto& c : s) {
    std::uint16_t u;
    if (!r.U16(u)) return false;
    c = char16_t(u);
  }
  return true;
}

std::optional<Record> ReadRecord(std::uint32_t hwnd) {
  std::ifstream in(RecordPath(hwnd), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LeReader r(bytes.data(), bytes.size());
  Record rec;
  std::uint32_t version, lo, hi;
  // The order of fields must match WriteRecord exactly, the low half of the start time before the
  // high half. The handle stored inside must also equal the one in the file name.
  if (!r.U32(version) || version != kRecordVersion || !r.U32(rec.hwnd) || !r.U32(rec.pid) || !r.U32(rec.tid) ||
      !r.U32(lo) || !r.U32(hi) || !r.U32(rec.parent) || !r.U32(rec.style) || !r.U32(rec.messageOnly) ||
      !TakeText(r, rec.className) || !TakeText(r, rec.windowName) || rec.hwnd != hwnd)
    return std::nullopt;
  rec.processStart = std::uint64_t(hi) << 32 | lo;
  return rec;
}

// Errors are ignored: in the sticky folder a user may be unable to delete another account's files,
// and the window counts as gone all the same.
void RemoveDead(const Record& rec) {
  std::error_code ec;
  std::filesystem::remove(RecordPath(rec.hwnd), ec);
  std::filesystem::remove(QueueSocketPath(rec.pid, rec.tid), ec);
}

}  // namespace

Address::~Address() {
  if (holder >= 0) close(holder);
}

std::filesystem::path FolderPath() { return machine::Root() / "windows"; }

std::filesystem::path Folder() {
  auto folder = FolderPath();
  std::error_code ec;
  // True only for the call that really made the folder, so an existing folder keeps its mode. The
  // separate chmod is needed because the umask applies at creation.
  if (std::filesystem::create_directories(folder, ec))
    chmod(folder.c_str(), 01777);  // windows of every user; each removes only its own
  return folder;
}

std::filesystem::path QueueSocketPath(std::uint32_t pid, std::uint32_t tid) {
  return FolderPath() / ("q" + std::to_string(pid) + "." + std::to_string(tid));
}

bool MakeAddress(const std::filesystem::path& path, Address* out) {
  out->addr.sun_family = AF_UNIX;
  std::string full = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is used
  // directly and one of 108 takes the detour.
  if (full.size() >= sizeof out->addr.sun_path) {
    // Too long for the address: go through the folder's descriptor, whose /proc name is short.
    out->holder = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->holder < 0) return false;
    full = "/proc/self/fd/" + std::to_string(out->holder) + "/" + path.filename().string();
    // The file name is still part of the short form and can be too long by itself.
    if (full.size() >= sizeof out->addr.sun_path) return false;
  }
  std::memcpy(out->addr.sun_path, full.c_str(), full.size() + 1);
  out->length = socklen_t(offsetof(sockaddr_un, sun_path) + full.size() + 1);
  return true;
}

// The file holds the next value to give out. When it is new, pread returns no 4 bytes, so the
// caller gets 0x00010002 and 0x00010004 is stored. Past 0x7FFFFFF0 counting starts over at the
// first handle.
std::uint32_t AllocateHandle() {
  FolderLock lock("handles.lock");
  if (lock.fd() < 0) return 0;
  std::uint32_t next = kFirstHandle;
  std::uint8_t stored[4];
  if (pread(lock.fd(), stored, 4, 0) == 4) next = LoadLe32(stored);
  if (next < kFirstHandle || next > 0x7FFFFFF0u) next = kFirstHandle;
  std::uint32_t value = next;
  if (value == 0xFFFF) value += 2;
  StoreLe32(stored, value + 2);
  // Without a stored successor the next call would hand out the same value, so the handle is
  // withheld.
  if (pwrite(lock.fd(), stored, 4, 0) != 4) return 0;
  return value;
}

bool WriteRecord(const Record& rec) {
  std::vector<std::uint8_t> out;
  PutLe32(out, kRecordVersion);
  PutLe32(out, rec.hwnd);
  PutLe32(out, rec.pid);
  PutLe32(out, rec.tid);
  PutLe32(out, std::uint32_t(rec.processStart));
  PutLe32(out, std::uint32_t(rec.processStart >> 32));
  PutLe32(out, rec.parent);
  PutLe32(out, rec.style);
  PutLe32(out, rec.messageOnly);
  PutText(out, rec.className.substr(0, kMaxNameUnits));
  PutText(out, rec.windowName.substr(0, kMaxNameUnits));
  // Written aside and renamed into place, so a reader never sees half a record.
  Folder();
  auto path = RecordPath(rec.hwnd);
  auto temp = path;
  // Process and thread in the name keep two writers apart, and the longer name makes LiveRecords
  // pass over the file.
  temp += ".tmp" + std::to_string(rec.pid) + "." + std::to_string(rec.tid);
  {
    // The inner block closes the stream, which flushes it, before the rename makes the file
    // visible.
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!file) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

void RemoveRecord(std::uint32_t hwnd) {
  std::error_code ec;
  std::filesystem::remove(RecordPath(hwnd), ec);
}

std::uint64_t ProcessStart(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The process name stands in parentheses and may itself hold spaces or ')', so counting starts
  // after the last one.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the name: state is field 3; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return 0;
  return std::strtoull(field.c_str(), nullptr, 10);
}

// A matching pid is not enough: if the record says start 500 and the pid now shows 900, the number
// was reused and the owner is dead. A stored 0 means the start was unknown and any running process
// with that pid is accepted. When /proc gives nothing, signal 0 only probes, and EPERM still
// proves that the process exists.
bool OwnerAlive(const Record& rec) {
  std::uint64_t start = ProcessStart(rec.pid);
  if (start != 0) return rec.processStart == 0 || start == rec.processStart;
  return kill(pid_t(rec.pid), 0) == 0 || errno == EPERM;
}

// Reading can delete files. A record that cannot be parsed also gives none, but its file stays.
std::optional<Record> ReadLiveRecord(std::uint32_t hwnd) {
  if (hwnd == 0) return std::nullopt;
  auto rec = ReadRecord(hwnd);
  if (!rec) return std::nullopt;
  if (!OwnerAlive(*rec)) {
    RemoveDead(*rec);
    return std::nullopt;
  }
  return rec;
}

std::vector<Record> LiveRecords() {
  // Handles are gathered first and read afterwards, because reading may remove files from the
  // folder being walked.
  std::vector<std::uint32_t> handles;
  std::error_code ec;
  // Looking is no reason to make the folder: a machine without windows has none.
  for (std::filesystem::directory_iterator it(FolderPath(), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() != 9 || name[0] != 'w') continue;
    char* stop = nullptr;
    unsigned long value = std::strtoul(name.c_str() + 1, &stop, 16);
    // The digits must run to the end of the name, so "w0001zzzz" is skipped.
    if (stop && *stop == 0) handles.push_back(std::uint32_t(value));
  }
  std::sort(handles.begin(), handles.end());
  std::vector<Record> out;
  for (auto h : handles)
    if (auto rec = ReadLiveRecord(h)) out.push_back(std::move(*rec));
  return out;
}

// The id is 0xC000 plus the number of complete lines before the name, so the third line is 0xC002.
// Lines must never be removed or reordered, or ids already in use would change meaning. The lock
// covers both search and append, so two processes cannot give one line to different names.
unsigned RegisteredMessage(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return 0;
  FolderLock lock("messages");
  if (lock.fd() < 0) return 0;
  // One line per name: its upper-case UTF-8 form in hex (any text fits one line).
  std::string wanted;
  for (unsigned char c : ToUtf8(Upper(name))) {
    char hex[3];
    // "Ab" becomes "AB" and then "4142"; a line break inside a name cannot end its line.
    std::snprintf(hex, sizeof hex, "%02x", c);
    wanted += hex;
  }
  std::string all;
  char chunk[4096];
  off_t at = 0;
  for (ssize_t n; (n = pread(lock.fd(), chunk, sizeof chunk, at)) > 0; at += n) all.append(chunk, std::size_t(n));
  unsigned index = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find('\n', pos);
    if (end == std::string::npos) break;  // a torn last line is not a name
    if (std::string_view(all).substr(pos, end - pos) == wanted) return kFirstMessage + index;
    ++index;
    pos = end + 1;
  }
  // Tested only after the search, so known names still resolve when all 16384 ids are taken.
  if (kFirstMessage + index > kLastMessage) return 0;
  wanted += '\n';
  // Here pos is the end of the last complete line, so the new name overwrites a torn rest and the
  // truncate cuts off what remains of it.
  if (pwrite(lock.fd(), wanted.data(), wanted.size(), off_t(pos)) != ssize_t(wanted.size()) ||
      ftruncate(lock.fd(), off_t(pos + wanted.size())) != 0)
    return 0;
  return kFirstMessage + index;
}

}  // namespace tova::window
