// The open-file table, kept attributes, current directory and path resolution.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "file/file_object.h"
#include "win/machine.h"
#include "win/text.h"

namespace tova::file {
namespace {

// Keeps what the host file system does not track for Windows callers (sharing between opens, extra
// attributes, the current directory) and turns Windows paths into host paths. It all sits in one
// State behind one mutex; functions that touch it take the lock themselves, and since the lock is
// not recursive, none may call another while holding it. RegisterOpen hands out an id that stays
// valid through renames and deletion until UnregisterOpen. Resolve is the way in for path
// arguments: it checks the length, has FullPath make the path absolute, checks the characters and
// maps the result into the machine root.
struct OpenEntry {
  std::filesystem::path host;
  DWORD access;
  DWORD share;
  int mappings = 0;
};

struct State {
  std::mutex lock;
  std::map<std::uint64_t, OpenEntry> opens;
  // Ids start at 1 and are not reused, so a stale id cannot reach a later open.
  std::uint64_t nextId = 1;
  // Holds only paths with at least one kept bit; a path without an entry reads as 0.
  std::map<std::filesystem::path, DWORD> attributes;
  std::u16string currentDirectory = u"C:\\";
  // The machine root that Resolve last saw. When the number differs, Resolve creates drive C:
  // again.
  unsigned rootGeneration = 0;
};

State& state() {
  // Never freed, so the table is still usable by code that runs while static objects are destroyed
  // at exit.
  static State* s = new State;
  return *s;
}

// True when `p` is `base` or lies below it.
bool Within(const std::filesystem::path& p, const std::filesystem::path& base) {
  // The comparison goes by path component, not by text, so "/r/ab" is not below "/r/a". The empty
  // path of a detached open lies within no real path.
  auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

// Requires that p lies within from, because the leading components are skipped by count without
// being compared. Moving "/r/a" to "/r/b" turns "/r/a/x" into "/r/b/x".
std::filesystem::path Rebased(const std::filesystem::path& p, const std::filesystem::path& from,
                              const std::filesystem::path& to) {
  std::filesystem::path out = to;
  auto it = p.begin();
  for (auto f = from.begin(); f != from.end(); ++f) ++it;
  for (; it != p.end(); ++it) out /= *it;
  return out;
}

// READONLY and DIRECTORY are left out because AttributesOf reads them from the host file each
// time.
constexpr DWORD kKeptMask =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveSpec(std::u16string_view p) {
  return p.size() >= 2 && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

// Splits "root" (X: or \\server\share) from the rest of an absolute path.
std::u16string_view RootOf(std::u16string_view p) {
  if (IsDriveSpec(p)) return p.substr(0, 2);
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    std::size_t server = p.find_first_of(u"\\/", 2);
    if (server == std::u16string_view::npos) return p;
    std::size_t share = p.find_first_of(u"\\/", server + 1);
    return share == std::u16string_view::npos ? p : p.substr(0, share);
  }
  return {};
}

// Empty parts vanish, and ".." at the top is ignored, so a path cannot climb above its root: "C:"
// with "\a\..\..\b" gives "C:\b".
std::u16string Normalise(std::u16string_view root, std::u16string_view rest, bool trailing) {
  std::vector<std::u16string_view> parts;
  while (!rest.empty()) {
    std::size_t cut = rest.find_first_of(u"\\/");
    auto part = rest.substr(0, cut);
    rest = cut == std::u16string_view::npos ? std::u16string_view{} : rest.substr(cut + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::u16string out(root);
  // Only the root can still hold forward slashes, since the parts were cut at both kinds of
  // separator.
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  out += u'\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  // A bare root already ends in a separator, so another is added only after a part.
  if (trailing && !parts.empty()) out += u'\\';
  return out;
}

bool ValidChars(std::u16string_view full) {
  // The root is exempt, as its drive colon would be refused below.
  std::u16string_view root = RootOf(full);
  for (char16_t c : full.substr(root.size())) {
    if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*') return false;
  }
  return true;
}

}  // namespace

bool FileObject::CanRead() const { return WantsRead(access_); }
bool FileObject::CanWrite() const { return WantsWrite(access_); }

bool WantsRead(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
bool WantsWrite(DWORD access) { return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }
bool WantsDelete(DWORD access) { return access & (DELETE | GENERIC_ALL); }

DWORD RegisterOpen(const std::filesystem::path& host, DWORD access, DWORD share, bool truncates, std::uint64_t& id) {
  auto& s = state();
  std::lock_guard g(s.lock);
  // Opens without read, write or delete rights take no part in sharing (as on NT).
  auto dataAccess = [](DWORD a) { return WantsRead(a) || WantsWrite(a) || WantsDelete(a); };
  for (auto& [other, e] : s.opens) {
    if (e.host != host) continue;
    // This comes before the test of rights, so a mapped file also stops a truncating open that
    // would otherwise skip the sharing check.
    if (truncates && e.mappings > 0) return ERROR_USER_MAPPED_FILE;
    if (!dataAccess(access) || !dataAccess(e.access)) continue;
    // Sharing is tested both ways: the new rights against what each existing open shares, and the
    // existing rights against what the new one shares. A reader that shares only reading therefore
    // blocks a new writer, whatever that writer shares.
    bool clash =
        (WantsRead(access) && !(e.share & FILE_SHARE_READ)) || (WantsWrite(access) && !(e.share & FILE_SHARE_WRITE)) ||
        (WantsDelete(access) && !(e.share & FILE_SHARE_DELETE)) ||
        (WantsRead(e.access) && !(share & FILE_SHARE_READ)) || (WantsWrite(e.access) && !(share & FILE_SHARE_WRITE)) ||
        (WantsDelete(e.access) && !(share & FILE_SHARE_DELETE));
    if (clash) return ERROR_SHARING_VIOLATION;
  }
  // The entry is added under the same lock as the check, so two competing opens cannot both pass.
  // On failure id is left unset.
  id = s.nextId++;
  s.opens.emplace(id, OpenEntry{host, access, share});
  return ERROR_SUCCESS;
}

void UnregisterOpen(std::uint64_t id) {
  auto& s = state();
  std::lock_guard g(s.lock);
  s.opens.erase(id);
}

void NoteOpenMapped(std::uint64_t id, int delta) {
  auto& s = state();
  std::lock_guard g(s.lock);
  auto it = s.opens.find(id);
  // An id that is no longer open is ignored.
  if (it != s.opens.end()) it->second.mappings += delta;
}

std::filesystem::path OpenPath(std::uint64_t id) {
  auto& s = state();
  std::lock_guard g(s.lock);
  auto it = s.opens.find(id);
  return it == s.opens.end() ? std::filesystem::path{} : it->second.host;
}

DWORD CheckDeletable(const std::filesystem::path& host) {
  auto& s = state();
  std::lock_guard g(s.lock);
  for (auto& [id, e] : s.opens) {
    // Opens below a folder count too, so one file held without delete sharing keeps its whole
    // folder from being deleted.
    if (!Within(e.host, host)) continue;
    if (e.mappings > 0) return ERROR_ACCESS_DENIED;
    if (!(e.share & FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

void DetachOpens(const std::filesystem::path& host) {
  auto& s = state();
  std::lock_guard g(s.lock);
  // The entry stays for its id, but with an empty path it no longer clashes with a new file
  // created under the old name.
  for (auto& [id, e] : s.opens)
    if (e.host == host) e.host.clear();
}

void MoveOpensAndAttributes(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto& s = state();
  std::lock_guard g(s.lock);
  for (auto& [id, e] : s.opens)
    if (Within(e.host, from)) e.host = Rebased(e.host, from, to);
  // Moved entries are gathered first and inserted after the loop. Inserted straight away, one
  // whose new path also lies below from could be met again and moved twice.
  std::map<std::filesystem::path, DWORD> moved;
  for (auto it = s.attributes.begin(); it != s.attributes.end();) {
    if (Within(it->first, from)) {
      moved[Rebased(it->first, from, to)] = it->second;
      it = s.attributes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, a] : moved) s.attributes[p] = a;
}

DWORD KeptAttributes(const std::filesystem::path& host) {
  auto& s = state();
  std::lock_guard g(s.lock);
  auto it = s.attributes.find(host);
  return it == s.attributes.end() ? 0 : it->second;
}

void KeepAttributes(const std::filesystem::path& host, DWORD attributes) {
  auto& s = state();
  std::lock_guard g(s.lock);
  // The new set replaces the old one, and if no kept bit remains the entry goes away.
  DWORD kept = attributes & kKeptMask;
  if (kept)
    s.attributes[host] = kept;
  else
    s.attributes.erase(host);
}

void DropAttributes(const std::filesystem::path& host) {
  auto& s = state();
  std::lock_guard g(s.lock);
  // Entries below a folder go with it, so files created there later do not inherit old attributes.
  for (auto it = s.attributes.begin(); it != s.attributes.end();) {
    if (Within(it->first, host))
      it = s.attributes.erase(it);
    else
      ++it;
  }
}

DWORD AttributesOf(const std::filesystem::path& host) {
  struct stat st {};
  // Any failure of stat counts as not found here, not only a missing file.
  if (::stat(host.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD a = KeptAttributes(host);
  if (S_ISDIR(st.st_mode)) return a | FILE_ATTRIBUTE_DIRECTORY;
  // The owner's write bit alone decides READONLY. Folders have returned above, so they do not
  // report it.
  if ((st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
  // NORMAL is reported only when no other attribute is set.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

std::u16string CurrentDir() {
  auto& s = state();
  std::lock_guard g(s.lock);
  return s.currentDirectory;
}

void SetCurrentDir(std::u16string dir) {
  auto& s = state();
  std::lock_guard g(s.lock);
  // FullPath puts this in front of relative paths and calls itself, relying on the root to end the
  // recursion, so dir must be absolute.
  s.currentDirectory = std::move(dir);
}

std::u16string FullPath(std::u16string_view p) {
  bool trailing = !p.empty() && IsSeparator(p.back());
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == u'.' || p[2] == u'?') && IsSeparator(p[3]))
    return std::u16string(p);  // device and raw names stay as they are
  if (std::u16string_view root = RootOf(p); !root.empty()) {
    if (IsDriveSpec(p) && (p.size() == 2 || !IsSeparator(p[2]))) {
      // "X:name" is relative to the current directory when that is on drive X, else to X's root.
      std::u16string cwd = CurrentDir();
      // With the current directory at "C:\work", "c:x" becomes "C:\work\x" and "d:x" becomes
      // "d:\x".
      std::u16string base = IsDriveSpec(cwd) && UpperChar(cwd[0]) == UpperChar(p[0]) ? cwd : std::u16string(root);
      return FullPath(base + u"\\" + std::u16string(p.substr(2)));
    }
    return Normalise(root, p.substr(root.size()), trailing);
  }
  std::u16string cwd = CurrentDir();
  // A single leading separator keeps only the current drive or share: "\x" in "C:\work" gives
  // "C:\x".
  if (!p.empty() && IsSeparator(p[0])) return Normalise(RootOf(cwd), p, trailing);
  return FullPath(cwd + u"\\" + std::u16string(p));
}

bool Resolve(LPCWSTR path, Resolved& out) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, false);
  // The scan stops at MAX_PATH, and reaching that count means that no terminator was found within
  // the limit.
  std::size_t n = BoundedLength(path, MAX_PATH);
  if (n == 0) return Fail(ERROR_PATH_NOT_FOUND, false);
  if (n >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
  out.full = FullPath(std::u16string_view(path, n));
  // Checked again because adding the current directory can make a short argument too long.
  if (out.full.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
  if (!ValidChars(out.full)) return Fail(ERROR_INVALID_NAME, false);
  auto& s = state();
  unsigned generation = machine::RootGeneration();
  bool fresh;
  {
    // The lock covers only the comparison and the update, so that the folder is created without
    // holding it and one caller per new root does the work.
    std::lock_guard g(s.lock);
    fresh = s.rootGeneration != generation;
    s.rootGeneration = generation;
  }
  if (fresh) {  // drive C: of a new machine root exists from the start
    std::error_code ec;
    // A failure here is ignored and does not throw; Resolve still returns the mapped path.
    std::filesystem::create_directories(machine::MapPath(u"C:\\"), ec);
  }
  out.host = machine::MapPath(out.full);
  return true;
}

DWORD NotFoundError(const std::filesystem::path& host) {
  std::error_code ec;
  // If the parent folder exists, only the last name is missing.
  return std::filesystem::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorFromErrno(int error, const std::filesystem::path& host) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return NotFoundError(host);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
  // The offset is 134774 days of 86400 seconds, from 1601 to 1970. The division by 100 drops
  // nanoseconds below the FILETIME unit.
  std::int64_t v = (std::int64_t(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  // Times before 1601 have no FILETIME and become 0.
  if (v < 0) v = 0;
  return FILETIME{DWORD(std::uint64_t(v)), DWORD(std::uint64_t(v) >> 32)};
}

struct timespec TimespecFromFileTime(const FILETIME& ft) {
  std::uint64_t v = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  struct timespec ts {};
  ts.tv_sec = time_t(std::int64_t(v / 10000000) - 11644473600LL);
  // The remainder is not negative even before 1970: the seconds are rounded down and the fraction
  // counts forward, as timespec requires.
  ts.tv_nsec = long(v % 10000000) * 100;
  return ts;
}

}  // namespace tova::file
