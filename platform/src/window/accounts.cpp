// The machine's accounts: who a system account is on this machine, from the machine root's user
// table and the system's account database.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "win/export.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/user.h"

namespace tova {
namespace {

// Answers who a uid is on this machine and lets the machine's owner change that answer. A lookup
// takes a shared lock on the table, reads it whole and uses the first line for the uid; without
// such a line the system's account database gives the name. A change takes the exclusive lock and
// rewrites the table through the same reader and line parser, so what it writes has to pass their
// checks. No table text is kept between calls.
constexpr std::size_t kMaxTableBytes = 1 << 20;
constexpr std::size_t kMaxNameBytes = 256;

std::filesystem::path TablePath() { return machine::Root() / "users"; }

// The owner of the machine root folder: with uid 0, the machine's administrator.
std::optional<std::uint32_t> RootOwner() {
  struct stat st {};
  if (stat(machine::Root().c_str(), &st) != 0) return std::nullopt;
  return std::uint32_t(st.st_uid);
}

// Uid 0 passes without a look at the disk; when the root folder cannot be examined, no other uid
// does.
bool IsMachineOwner(std::uint32_t uid) {
  if (uid == 0) return true;
  auto owner = RootOwner();
  return owner && *owner == uid;
}

// A failed lookup, including an entry too large for the buffer, counts as an unknown uid: 1000
// then gets the name "1000".
std::u16string SystemName(std::uint32_t uid) {
  passwd pw{}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid_t(uid), &pw, buffer, sizeof buffer, &found) == 0 && found) return ToUtf16(found->pw_name);
  return ToUtf16(std::to_string(uid));
}

// The table's text, only when the machine's owner wrote it and nobody else can change it.
std::optional<std::string> ReadTable(int fd) {
  struct stat st {};
  // The checks run on the open descriptor, not on the path, so they hold for the very file that is
  // read. Mask 022 is the write bit of group and others: 0644 passes, 0664 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !IsMachineOwner(st.st_uid) || (st.st_mode & 022) != 0 ||
      std::size_t(st.st_size) > kMaxTableBytes)
    return std::nullopt;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    // Counted again here because the file can grow after fstat.
    if (n < 0 || text.size() + std::size_t(n) > kMaxTableBytes) return std::nullopt;
    text.append(chunk, std::size_t(n));
  }
  return text;
}

struct Line {
  std::uint32_t uid = 0;
  std::string name;
  bool administrator = false;
};

// "uid:name:administrator" (name UTF-8 without ':' or line breaks, administrator 0 or 1).
std::optional<Line> ParseLine(std::string_view s) {
  // In "1000:user:1" the colons are at 4 and 9, so the name is the 4 bytes from 5 and the flag
  // starts at 10. With a single colon both searches meet and the line is refused.
  auto first = s.find(':');
  auto last = s.rfind(':');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  Line l;
  auto uid = s.substr(0, first);
  // The number must fill the whole field: "12x" stops early and 4294967296 does not fit, so both
  // are refused.
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), l.uid);
  if (ec != std::errc() || end != uid.data() + uid.size() || uid.empty()) return std::nullopt;
  l.name = std::string(s.substr(first + 1, last - first - 1));
  auto admin = s.substr(last + 1);
  if (l.name.empty() || l.name.size() > kMaxNameBytes || (admin != "0" && admin != "1")) return std::nullopt;
  l.administrator = admin == "1";
  return l;
}

std::optional<Line> FindLine(const std::string& text, std::uint32_t uid) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a torn last line names nobody
    auto line = ParseLine(std::string_view(text).substr(pos, end - pos));
    if (line && line->uid == uid) return line;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Account AccountOf(std::uint32_t uid) {
  Account a;
  a.administrator = IsMachineOwner(uid);
  int fd = open(TablePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
    auto text = ReadTable(fd);
    close(fd);
    if (text)
      if (auto line = FindLine(*text, uid)) {
        a.name = ToUtf16(line->name);
        // The flag can only add the right: a 0 in the line of the machine's owner does not take it
        // away.
        a.administrator = a.administrator || line->administrator;
        return a;
      }
  }
  a.name = SystemName(uid);
  return a;
}

BOOL SetAccount(std::uint32_t uid, std::u16string_view name, bool administrator) {
  if (!IsMachineOwner(std::uint32_t(geteuid()))) return Fail(ERROR_ACCESS_DENIED, FALSE);
  const std::string utf8 = ToUtf8(name);
  // The same limits as in ParseLine, and no character that would split the line or its fields.
  if (utf8.empty() || utf8.size() > kMaxNameBytes || utf8.find_first_of(":\r\n") != std::string::npos)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  int fd = open(TablePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !IsMachineOwner(st.st_uid))) {
    // Not the owner's table (someone else made it first): a new one of our own takes its place.
    close(fd);
    unlink(TablePath().c_str());
    // O_EXCL makes this fail if another file appears under the name after the unlink.
    fd = open(TablePath().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // Held from the read to the write, so two changes at once cannot drop each other's lines.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  // The umask may have narrowed the mode at creation; other accounts need to read the table.
  fchmod(fd, 0644);
  std::string text = ReadTable(fd).value_or(std::string());
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) break;
    auto line = ParseLine(std::string_view(text).substr(pos, end - pos));
    // Keeps other accounts' lines with their line break; this uid's old line and unparsable ones
    // fall out.
    if (line && line->uid != uid) out.append(text, pos, end - pos + 1);
    pos = end + 1;
  }
  out += std::to_string(uid) + ":" + utf8 + ":" + (administrator ? "1" : "0") + "\n";
  // The new text can be shorter than the old, so the file is cut to its length after the write.
  const bool ok = pwrite(fd, out.data(), out.size(), 0) == ssize_t(out.size()) && ftruncate(fd, off_t(out.size())) == 0;
  close(fd);
  return ok ? TRUE : Fail(ERROR_WRITE_FAULT, FALSE);
}

}  // namespace tova
