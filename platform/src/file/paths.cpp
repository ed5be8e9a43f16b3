// Operations on names: delete, copy, move, folders, attributes, temporary names, full paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "file/file_object.h"
#include "file/pending.h"
#include "win/machine.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::file {
namespace {

// False stands for every failure of stat, not just a missing file, and symbolic links are
// followed. Callers pass the path to NotFoundError to choose the code.
bool Stat(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Copies the bytes of one open descriptor to another.
DWORD CopyBytes(int from, int to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    // A signal before any byte was transferred is no failure, so the same call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno, {});
    if (n == 0) return ERROR_SUCCESS;
    // A write may take fewer bytes than asked. With 65536 bytes read and 40960 written first, the
    // second round sends the remaining 24576 from offset 40960.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return ErrorFromErrno(errno, {});
      done += w;
    }
  }
}

// An open of the layer's table held for the length of an operation.
class TableOpen {
 public:
  // Call this once per object: a second success would overwrite id_, and the destructor could then
  // release only the later registration. After a failure held_ stays false and nothing is
  // released.
  DWORD Open(const std::filesystem::path& host, DWORD access, DWORD share, bool truncates) {
    DWORD e = RegisterOpen(host, access, share, truncates, id_);
    if (e == ERROR_SUCCESS) held_ = true;
    return e;
  }
  ~TableOpen() {
    if (held_) UnregisterOpen(id_);
  }

 private:
  std::uint64_t id_ = 0;
  bool held_ = false;
};

// Refusals and sharing checks come before the second open, because O_TRUNC there already destroys
// the old contents of the target.
DWORD CopyFileImpl(const Resolved& src, const Resolved& dst, bool failIfExists) {
  struct stat ss {
  }, ds{};
  if (!Stat(src.host, ss)) return NotFoundError(src.host);
  if (S_ISDIR(ss.st_mode)) return ERROR_ACCESS_DENIED;
  // Copying a file onto itself would truncate the source before its first byte was read.
  if (src.host == dst.host) return ERROR_SHARING_VIOLATION;
  bool exists = Stat(dst.host, ds);
  if (exists && failIfExists) return ERROR_FILE_EXISTS;
  if (exists && (S_ISDIR(ds.st_mode) || (ds.st_mode & S_IWUSR) == 0)) return ERROR_ACCESS_DENIED;
  // The destructors give up both registrations on every return path, so the early returns below
  // need no clean-up of the table.
  TableOpen readSrc, writeDst;
  if (DWORD e = readSrc.Open(src.host, GENERIC_READ, FILE_SHARE_READ, false)) return e;
  if (DWORD e = writeDst.Open(dst.host, GENERIC_WRITE, 0, exists)) return e;
  int in = ::open(src.host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrorFromErrno(errno, src.host);
  int out = ::open(dst.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // The error is taken before close, which may change errno.
    DWORD e = ErrorFromErrno(errno, dst.host);
    ::close(in);
    return e;
  }
  DWORD e = CopyBytes(in, out);
  if (e == ERROR_SUCCESS) {
    // The times are set after the last write, since writing would move the modification time
    // again. The values in ss were read before the copy began.
    struct timespec times[2] = {ss.st_atim, ss.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, (ss.st_mode & S_IWUSR) ? 0644 : 0444);
    KeepAttributes(dst.host, KeptAttributes(src.host));
  }
  ::close(in);
  ::close(out);
  // Only a file that this call created is removed after a failed copy. That is why exists is taken
  // before the open that creates the target.
  if (e != ERROR_SUCCESS && !exists) ::unlink(dst.host.c_str());
  return e;
}

DWORD MoveNow(const Resolved& src, const Resolved& dst, DWORD flags) {
  struct stat ss {
  }, ds{};
  if (!Stat(src.host, ss)) return NotFoundError(src.host);
  // This must precede the test for an existing target, where the source would be found as its own
  // target and refused.
  if (src.host == dst.host) return ERROR_SUCCESS;  // a change of letter case only
  bool exists = Stat(dst.host, ds);
  if (exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
    if (S_ISDIR(ds.st_mode) || S_ISDIR(ss.st_mode) || (ds.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
    // A rename over the target removes it, so the target has to pass the same check as a deletion.
    if (DWORD e = CheckDeletable(dst.host)) return e;
  }
  if (DWORD e = CheckDeletable(src.host)) return e;
  if (::rename(src.host.c_str(), dst.host.c_str()) != 0) return ErrorFromErrno(errno, dst.host);
  // The replaced file's opens and attributes go first. Once the source's records are moved to the
  // same path, these calls would hit them instead.
  if (exists) {
    DetachOpens(dst.host);
    DropAttributes(dst.host);
  }
  MoveOpensAndAttributes(src.host, dst.host);
  return ERROR_SUCCESS;
}

std::u16string Hex(UINT v) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string s;
  // The body runs at least once, so 0 gives "0". For 0x1A3 the digits 3, A and 1 are each put in
  // front, giving "1A3" without leading zeros.
  do {
    s.insert(s.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v);
  return s;
}

// Shared by all threads; the atomic increment hands each caller a different value until the 16-bit
// range used below wraps.
std::atomic<UINT> g_nextTempNumber{1};

}  // namespace
}  // namespace tova::file

using namespace tova::file;

BOOL DeleteFileW(LPCWSTR fileName) {
  Resolved r;
  if (!Resolve(fileName, r)) return FALSE;
  struct stat st {};
  if (!Stat(r.host, st)) return tova::Fail(NotFoundError(r.host), FALSE);
  // POSIX unlink looks at the folder's permissions and not the file's, so a read-only file has to
  // be refused here.
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return tova::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (DWORD e = CheckDeletable(r.host)) return tova::Fail(e, FALSE);
  if (::unlink(r.host.c_str()) != 0) return tova::Fail(ErrorFromErrno(errno, r.host), FALSE);
  // The records are changed only after unlink succeeded; a failed deletion leaves them as they
  // were.
  DetachOpens(r.host);
  DropAttributes(r.host);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  Resolved src, dst;
  if (!Resolve(existingFileName, src) || !Resolve(newFileName, dst)) return FALSE;
  if (DWORD e = CopyFileImpl(src, dst, failIfExists != FALSE)) return tova::Fail(e, FALSE);
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  // Without the replace flag, an existing target ends in ERROR_ALREADY_EXISTS.
  return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (flags &
      ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH))
    return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  Resolved src, dst;
  if (!Resolve(existingFileName, src)) return FALSE;
  // A null new name passes for now: it means deletion in a delayed move and is refused further
  // down for an immediate one.
  if (newFileName && !Resolve(newFileName, dst)) return FALSE;
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The entry holds full Windows names, so it does not depend on the current directory when the
    // list is run. An empty target marks a deletion.
    PendingRename entry{src.full, newFileName ? dst.full : std::u16string(), (flags & MOVEFILE_REPLACE_EXISTING) != 0};
    if (DWORD e = AppendPendingRename(entry)) return tova::Fail(e, FALSE);
    return TRUE;
  }
  if (!newFileName) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DWORD e = MoveNow(src, dst, flags)) return tova::Fail(e, FALSE);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  Resolved r;
  if (!Resolve(pathName, r)) return FALSE;
  struct stat st {};
  if (Stat(r.host, st)) return tova::Fail(ERROR_ALREADY_EXISTS, FALSE);
  if (::mkdir(r.host.c_str(), 0755) != 0) {
    // mkdir makes one level only, so ENOENT means that a parent folder is missing.
    DWORD e = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, r.host);
    // Another process may create the name after the Stat above; this gives the caller the same
    // code as that earlier test.
    return tova::Fail(e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e, FALSE);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  Resolved r;
  if (!Resolve(pathName, r)) return FALSE;
  struct stat st {};
  if (!Stat(r.host, st)) return tova::Fail(NotFoundError(r.host), FALSE);
  if (!S_ISDIR(st.st_mode)) return tova::Fail(ERROR_DIRECTORY, FALSE);
  if (DWORD e = CheckDeletable(r.host)) return tova::Fail(e, FALSE);
  // rmdir refuses a folder that still has entries, so contents are never deleted here.
  if (::rmdir(r.host.c_str()) != 0) return tova::Fail(ErrorFromErrno(errno, r.host), FALSE);
  DropAttributes(r.host);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  Resolved r;
  if (!Resolve(fileName, r)) return INVALID_FILE_ATTRIBUTES;
  DWORD a = AttributesOf(r.host);
  if (a == INVALID_FILE_ATTRIBUTES) return tova::Fail(NotFoundError(r.host), INVALID_FILE_ATTRIBUTES);
  return a;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  Resolved r;
  if (!Resolve(fileName, r)) return FALSE;
  struct stat st {};
  if (!Stat(r.host, st)) return tova::Fail(NotFoundError(r.host), FALSE);
  if (S_ISDIR(st.st_mode)) {
    // Folders keep hidden, system and archive; read-only means nothing for a folder here.
    KeepAttributes(r.host, fileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    return TRUE;
  }
  // Read-only clears all three write bits, while its removal gives back the owner's alone: 0664
  // becomes 0444, then 0644.
  mode_t mode = (fileAttributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  // The mask strips the file type bits that st_mode carries besides the permissions.
  if (::chmod(r.host.c_str(), mode & 07777) != 0) return tova::Fail(ErrorFromErrno(errno, r.host), FALSE);
  KeepAttributes(r.host, fileAttributes);
  return TRUE;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::u16string dir;
  for (const char16_t* name : {u"TMP", u"TEMP"}) {
    WCHAR value[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    // Zero means unset or empty, and MAX_PATH or more means that the value did not fit; both move
    // on to the next name.
    if (n > 0 && n < MAX_PATH) {
      dir.assign(value, n);
      break;
    }
  }
  if (dir.empty()) dir = tova::machine::TempDirectory();
  dir = FullPath(dir);
  if (dir.back() != u'\\') dir += u'\\';
  std::error_code ec;
  // A failure to create the folder is ignored, and the path is returned all the same.
  std::filesystem::create_directories(tova::machine::MapPath(dir), ec);
  return tova::CopyOutString(dir, bufferLength, buffer);
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (!prefixString || !tempFileName) return tova::Fail(ERROR_INVALID_PARAMETER, UINT(0));
  Resolved r;
  if (!Resolve(pathName, r)) return 0;
  std::error_code ec;
  if (!std::filesystem::is_directory(r.host, ec)) return tova::Fail(ERROR_DIRECTORY, UINT(0));
  std::u16string base = r.full;
  if (base.back() != u'\\') base += u'\\';
  base.append(prefixString, tova::BoundedLength(prefixString, 3));
  // Room is kept for four hex digits, ".TMP" and the terminator: a base of 251 characters gives
  // 259 and passes, 252 is refused.
  if (base.size() + 4 + 4 >= MAX_PATH) return tova::Fail(ERROR_BUFFER_OVERFLOW, UINT(0));
  auto give = [&](UINT number) {
    std::u16string name = base + Hex(number) + u".TMP";
    tova::CopyOutString(name, MAX_PATH, tempFileName);
    return number;
  };
  // A number given by the caller only forms the name; no file is created or looked for.
  if (unique != 0) return give(unique & 0xFFFF);
  for (UINT tries = 0; tries < 0xFFFF; ++tries) {
    UINT number = g_nextTempNumber.fetch_add(1) & 0xFFFF;
    // Zero is the failure result of this function, so it cannot serve as a number.
    if (number == 0) continue;
    std::u16string name = base + Hex(number) + u".TMP";
    // CREATE_NEW tests and creates in one step, so two callers cannot both get the same name.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      SetLastError(ERROR_SUCCESS);
      return give(number);
    }
    DWORD e = GetLastError();
    // These three errors are treated as a taken name and lead to the next number. Any other would
    // likely repeat, so the search ends with the last error of CreateFileW in place.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) return 0;
  }
  return tova::Fail(ERROR_FILE_EXISTS, UINT(0));
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (!fileName) return tova::Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  std::size_t n = tova::BoundedLength(fileName, 32768);
  if (n == 0) return tova::Fail(ERROR_INVALID_NAME, DWORD(0));
  std::u16string full = FullPath(std::u16string_view(fileName, n));
  DWORD result = tova::CopyOutString(full, bufferLength, buffer);
  // The result equals the length only when the text fitted; otherwise filePart is left untouched,
  // as the buffer holds no full path to point into.
  if (result == full.size() && filePart) {
    // In "C:\a\b.txt" the last backslash is at 4, so filePart becomes buffer + 5. A path ending in
    // a backslash has no file part and gives null.
    std::size_t cut = full.rfind(u'\\');
    *filePart = cut == std::u16string::npos || cut + 1 == full.size() ? nullptr : buffer + cut + 1;
  }
  return result;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  return tova::CopyOutString(CurrentDir(), bufferLength, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
  Resolved r;
  if (!Resolve(pathName, r)) return FALSE;
  struct stat st {};
  if (!Stat(r.host, st)) return tova::Fail(NotFoundError(r.host), FALSE);
  if (!S_ISDIR(st.st_mode)) return tova::Fail(ERROR_DIRECTORY, FALSE);
  std::u16string dir = r.full;
  // A root such as "C:\" has three characters and keeps its backslash, while "C:\work\" is stored
  // as "C:\work".
  if (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();
  SetCurrentDir(std::move(dir));
  return TRUE;
}
