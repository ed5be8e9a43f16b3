// File handles: disk files over host descriptors, devices by name, and the handle functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "file/file_object.h"
#include "tova/platform/base_hooks.h"
#include "win/sync.h"
#include "win/text.h"

namespace tova::fault {
namespace {
struct WriteFaults {
  std::mutex lock;
  bool armed = false;
  std::uint64_t skip = 0;
  std::uint64_t count = 0;
  DWORD error = ERROR_DISK_FULL;
};
WriteFaults& writeFaults() {
  static WriteFaults* w = new WriteFaults;
  return *w;
}
}  // namespace

void FailFileWrites(std::uint64_t skip, std::uint64_t count, DWORD error) {
  auto& w = writeFaults();
  std::lock_guard g(w.lock);
  w.armed = true;
  w.skip = skip;
  w.count = count;
  w.error = error;
}

void ResetFileWriteFaults() {
  auto& w = writeFaults();
  std::lock_guard g(w.lock);
  w.armed = false;
}

// ERROR_SUCCESS, or the error the next write is to fail with.
static DWORD NextWriteFault() {
  auto& w = writeFaults();
  std::lock_guard g(w.lock);
  if (!w.armed) return ERROR_SUCCESS;
  if (w.skip > 0) {
    --w.skip;
    return ERROR_SUCCESS;
  }
  if (w.count != 0 && --w.count == 0) w.armed = false;
  return w.error;
}

}  // namespace tova::fault

namespace tova {

DWORD DeviceFile::Read(std::span<BYTE>, DWORD& bytesRead) {
  bytesRead = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD DeviceFile::Write(std::span<const BYTE>, DWORD& bytesWritten) {
  bytesWritten = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD DeviceFile::IoControl(DWORD, std::span<const BYTE>, std::span<BYTE>, DWORD& bytesReturned) {
  bytesReturned = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD DeviceFile::Flush() { return ERROR_SUCCESS; }

}  // namespace tova

namespace tova::file {
namespace {

class DiskFile : public FileObject {
 public:
  DiskFile(int fd, DWORD access, std::uint64_t openId, bool deleteOnClose)
      : FileObject(access), fd_(fd), openId_(openId), deleteOnClose_(deleteOnClose) {}
  ~DiskFile() override {
    std::filesystem::path host = OpenPath(openId_);
    ::close(fd_);
    UnregisterOpen(openId_);
    if (deleteOnClose_ && !host.empty() && ::unlink(host.c_str()) == 0) DropAttributes(host);
  }

  DWORD Read(std::span<BYTE> buffer, DWORD& done, const OVERLAPPED* at) override {
    done = 0;
    if (!CanRead()) return ERROR_ACCESS_DENIED;
    std::size_t total = 0;
    while (total < buffer.size()) {
      ssize_t n = at ? ::pread(fd_, buffer.data() + total, buffer.size() - total, off_t(Offset(*at) + total))
                     : ::read(fd_, buffer.data() + total, buffer.size() - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrorFromErrno(errno, {});
      if (n == 0) break;
      total += std::size_t(n);
    }
    done = DWORD(total);
    return ERROR_SUCCESS;
  }

  DWORD Write(std::span<const BYTE> data, DWORD& done, const OVERLAPPED* at) override {
    done = 0;
    if (!CanWrite()) return ERROR_ACCESS_DENIED;
    if (DWORD fault = fault::NextWriteFault()) return fault;
    std::size_t total = 0;
    while (total < data.size()) {
      ssize_t n = at ? ::pwrite(fd_, data.data() + total, data.size() - total, off_t(Offset(*at) + total))
                     : ::write(fd_, data.data() + total, data.size() - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        done = DWORD(total);
        return ErrorFromErrno(errno, {});
      }
      total += std::size_t(n);
    }
    done = DWORD(total);
    return ERROR_SUCCESS;
  }

  DWORD Seek(LONGLONG distance, DWORD method, ULONGLONG maxPosition, ULONGLONG& position) override {
    LONGLONG base;
    if (method == FILE_BEGIN) {
      base = 0;
    } else if (method == FILE_CURRENT) {
      base = ::lseek(fd_, 0, SEEK_CUR);
    } else if (method == FILE_END) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return ErrorFromErrno(errno, {});
      base = st.st_size;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    if (base < 0) return ErrorFromErrno(errno, {});
    if ((distance < 0 && base + distance < 0)) return ERROR_NEGATIVE_SEEK;
    if (distance > 0 && distance > INT64_MAX - base) return ERROR_INVALID_PARAMETER;
    LONGLONG target = base + distance;
    if (ULONGLONG(target) > maxPosition) return ERROR_INVALID_PARAMETER;
    if (::lseek(fd_, off_t(target), SEEK_SET) < 0) return ErrorFromErrno(errno, {});
    position = ULONGLONG(target);
    return ERROR_SUCCESS;
  }

  DWORD SetEnd() override {
    if (!CanWrite()) return ERROR_ACCESS_DENIED;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (pos < 0 || ::fstat(fd_, &st) != 0) return ErrorFromErrno(errno, {});
    if (mappings_.load() > 0 && pos < st.st_size) return ERROR_USER_MAPPED_FILE;
    if (::ftruncate(fd_, pos) != 0) return ErrorFromErrno(errno, {});
    return ERROR_SUCCESS;
  }

  DWORD Size(ULONGLONG& size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ErrorFromErrno(errno, {});
    size = ULONGLONG(st.st_size);
    return ERROR_SUCCESS;
  }

  DWORD Flush() override {
    if (!CanWrite()) return ERROR_ACCESS_DENIED;
    if (::fdatasync(fd_) != 0 && errno != EINVAL) return ErrorFromErrno(errno, {});
    return ERROR_SUCCESS;
  }

  DWORD GetTimes(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) override {
    struct statx sx {};
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return ErrorFromErrno(errno, {});
    auto conv = [](const struct statx_timestamp& t) {
      struct timespec ts {};
      ts.tv_sec = t.tv_sec;
      ts.tv_nsec = t.tv_nsec;
      return FileTimeFromTimespec(ts);
    };
    if (creation) *creation = conv((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    if (lastAccess) *lastAccess = conv(sx.stx_atime);
    if (lastWrite) *lastWrite = conv(sx.stx_mtime);
    return ERROR_SUCCESS;
  }

  DWORD SetTimes(const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) override {
    if (!CanWrite()) return ERROR_ACCESS_DENIED;
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (lastAccess) times[0] = TimespecFromFileTime(*lastAccess);
    if (lastWrite) times[1] = TimespecFromFileTime(*lastWrite);
    if (::futimens(fd_, times) != 0) return ErrorFromErrno(errno, {});
    return ERROR_SUCCESS;
  }

  int NativeFd() const override { return fd_; }
  void NoteMapping(int delta) override {
    mappings_.fetch_add(delta);
    NoteOpenMapped(openId_, delta);
  }

 private:
  static std::uint64_t Offset(const OVERLAPPED& o) { return (std::uint64_t(o.OffsetHigh) << 32) | o.Offset; }

  const int fd_;
  const std::uint64_t openId_;
  const bool deleteOnClose_;
  std::atomic<int> mappings_{0};
};

class DeviceObject : public FileObject {
 public:
  DeviceObject(std::unique_ptr<DeviceFile> device, DWORD access) : FileObject(access), device_(std::move(device)) {}
  DWORD Read(std::span<BYTE> buffer, DWORD& done, const OVERLAPPED*) override { return device_->Read(buffer, done); }
  DWORD Write(std::span<const BYTE> data, DWORD& done, const OVERLAPPED*) override {
    return device_->Write(data, done);
  }
  DWORD IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) override {
    return device_->IoControl(code, in, out, returned);
  }
  DWORD Flush() override { return device_->Flush(); }

 private:
  std::unique_ptr<DeviceFile> device_;
};

// --- Names of other areas and device names ---

constinit HookList<NameOpener> g_nameOpeners;

struct Devices {
  std::mutex lock;
  std::map<std::u16string, DeviceFactory> byName;
};

Devices& devices() {
  static Devices* d = new Devices;
  return *d;
}

bool HasDevicePrefix(std::u16string_view name) {
  return name.size() >= 4 && name[0] == u'\\' && name[1] == u'\\' && name[2] == u'.' && name[3] == u'\\';
}

std::u16string DeviceKey(std::u16string_view name) {
  if (HasDevicePrefix(name)) name.remove_prefix(4);
  if (!name.empty() && name.back() == u':') name.remove_suffix(1);
  return Upper(name);
}

// NUL: reads end at once, writes vanish.
class NullDevice : public DeviceFile {
 public:
  DWORD Read(std::span<BYTE>, DWORD& bytesRead) override {
    bytesRead = 0;
    return ERROR_SUCCESS;
  }
  DWORD Write(std::span<const BYTE> data, DWORD& bytesWritten) override {
    bytesWritten = DWORD(data.size());
    return ERROR_SUCCESS;
  }
};

// The DOS device names, which never name a file.
bool IsReservedName(std::u16string_view key) {
  if (key == u"CON" || key == u"PRN" || key == u"AUX" || key == u"NUL") return true;
  return key.size() == 4 && (key.substr(0, 3) == u"COM" || key.substr(0, 3) == u"LPT") && key[3] >= u'1' &&
         key[3] <= u'9';
}

// The factory for a device name; `isDevice` tells whether the name has the device form or is a
// DOS device name (then an unregistered one opens nothing).
DeviceFactory FindDevice(std::u16string_view name, bool& isDevice) {
  isDevice = HasDevicePrefix(name);
  if (!isDevice && name.find_first_of(u"\\/") != std::u16string_view::npos) return nullptr;
  std::u16string key = DeviceKey(name);
  {
    auto& d = devices();
    std::lock_guard g(d.lock);
    auto it = d.byName.find(key);
    if (it != d.byName.end()) {
      isDevice = true;
      return it->second;
    }
  }
  if (!IsReservedName(key)) return nullptr;
  isDevice = true;
  if (key != u"NUL") return nullptr;
  return [](const DeviceOpenRequest&, DWORD&) { return std::unique_ptr<DeviceFile>(new NullDevice); };
}

HANDLE OpenDevice(const DeviceFactory& factory, std::u16string_view name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags) {
  DeviceOpenRequest request{std::u16string(name), access, share, disposition, flags};
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::unique_ptr<DeviceFile> device = factory(request, error);
  if (!device) return Fail(error ? error : ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  HANDLE h = InsertHandle(std::make_shared<DeviceObject>(std::move(device), access));
  SetLastError(ERROR_SUCCESS);
  return h;
}

constexpr DWORD kAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;

HANDLE OpenDiskFile(LPCWSTR fileName, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (disposition == TRUNCATE_EXISTING && !WantsWrite(access))
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  Resolved r;
  if (!Resolve(fileName, r)) return INVALID_HANDLE_VALUE;
  struct stat st {};
  bool exists = ::stat(r.host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  if (exists && disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
    return Fail(NotFoundError(r.host), INVALID_HANDLE_VALUE);
  bool truncates = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  bool readOnly = exists && (st.st_mode & S_IWUSR) == 0;
  if (readOnly && (WantsWrite(access) || truncates)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);

  std::uint64_t openId = 0;
  if (DWORD e = RegisterOpen(r.host, access, share, truncates, openId)) return Fail(e, INVALID_HANDLE_VALUE);
  // Rights are checked by the layer; the host descriptor is writable whenever the file is.
  int oflags = O_CLOEXEC | (readOnly ? O_RDONLY : O_RDWR);
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: break;
  }
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  int fd = ::open(r.host.c_str(), oflags, mode);
  if (fd < 0) {
    int err = errno;
    UnregisterOpen(openId);
    return Fail(ErrorFromErrno(err, r.host), INVALID_HANDLE_VALUE);
  }
  if (!exists || disposition == CREATE_ALWAYS) {
    KeepAttributes(r.host, flags & kAttributeMask);
    if (exists && (flags & FILE_ATTRIBUTE_READONLY)) ::fchmod(fd, 0444);
  }
  HANDLE h = InsertHandle(std::make_shared<DiskFile>(fd, access, openId, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0));
  bool opened = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(opened ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

std::shared_ptr<FileObject> LookupFile(HANDLE h) {
  auto f = LookupHandleAs<FileObject>(h);
  if (!f) RecordError(ERROR_INVALID_HANDLE);
  return f;
}

void Complete(LPOVERLAPPED overlapped, DWORD error, DWORD bytes) {
  if (!overlapped) return;
  overlapped->Internal = error;
  overlapped->InternalHigh = bytes;
  if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

}  // namespace

void AddNameOpener(NameOpener* opener) { g_nameOpeners.Add(opener); }

}  // namespace tova::file

namespace tova {

bool RegisterDevice(std::u16string_view name, DeviceFactory factory) {
  auto& d = file::devices();
  std::lock_guard g(d.lock);
  return d.byName.emplace(file::DeviceKey(name), std::move(factory)).second;
}

bool UnregisterDevice(std::u16string_view name) {
  auto& d = file::devices();
  std::lock_guard g(d.lock);
  return d.byName.erase(file::DeviceKey(name)) > 0;
}

}  // namespace tova

using namespace tova::file;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (!fileName) return tova::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::u16string_view name(fileName, tova::BoundedLength(fileName, MAX_PATH));
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (g_nameOpeners.Any([&](NameOpener* opener) {
        bool handled = false;
        opened = opener(name, desiredAccess, creationDisposition, handled);
        return handled;
      }))
    return opened;
  bool isDevice = false;
  if (auto factory = FindDevice(name, isDevice))
    return OpenDevice(factory, name, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
  if (isDevice) return tova::Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return OpenDiskFile(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (!fileName) return tova::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::u16string wide;
  for (std::size_t i = 0; i < MAX_PATH && fileName[i]; ++i) wide += char16_t(static_cast<unsigned char>(fileName[i]));
  return CreateFileW(wide.c_str(), desiredAccess, shareMode, attributes, creationDisposition, flagsAndAttributes,
                     templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (bytesRead) *bytesRead = 0;
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (!buffer && bytesToRead) return tova::Fail(ERROR_NOACCESS, FALSE);
  DWORD done = 0;
  DWORD error = f->Read(std::span<BYTE>(static_cast<BYTE*>(buffer), bytesToRead), done, overlapped);
  Complete(overlapped, error, done);
  if (bytesRead) *bytesRead = done;
  if (error) return tova::Fail(error, FALSE);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (!buffer && bytesToWrite) return tova::Fail(ERROR_NOACCESS, FALSE);
  DWORD done = 0;
  DWORD error = f->Write(std::span<const BYTE>(static_cast<const BYTE*>(buffer), bytesToWrite), done, overlapped);
  Complete(overlapped, error, done);
  if (bytesWritten) *bytesWritten = done;
  if (error) return tova::Fail(error, FALSE);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL) {
  if (!LookupFile(file)) return FALSE;
  if (!overlapped) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (bytesTransferred) *bytesTransferred = DWORD(overlapped->InternalHigh);
  if (overlapped->Internal != ERROR_SUCCESS) return tova::Fail(DWORD(overlapped->Internal), FALSE);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
  auto f = LookupFile(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  LONGLONG d = distanceHigh ? LONGLONG((std::uint64_t(std::uint32_t(*distanceHigh)) << 32) | std::uint32_t(distance))
                            : LONGLONG(distance);
  ULONGLONG position = 0;
  ULONGLONG limit = distanceHigh ? ULONGLONG(INT64_MAX) : 0xFFFFFFFEull;
  if (DWORD e = f->Seek(d, moveMethod, limit, position)) return tova::Fail(e, INVALID_SET_FILE_POINTER);
  if (distanceHigh) *distanceHigh = LONG(position >> 32);
  if (DWORD(position) == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return DWORD(position);
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (DWORD e = f->SetEnd()) return tova::Fail(e, FALSE);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  auto f = LookupFile(file);
  if (!f) return INVALID_FILE_SIZE;
  ULONGLONG size = 0;
  if (DWORD e = f->Size(size)) return tova::Fail(e, INVALID_FILE_SIZE);
  if (fileSizeHigh) *fileSizeHigh = DWORD(size >> 32);
  if (DWORD(size) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return DWORD(size);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (DWORD e = f->Flush()) return tova::Fail(e, FALSE);
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (DWORD e = f->GetTimes(creation, lastAccess, lastWrite)) return tova::Fail(e, FALSE);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (DWORD e = f->SetTimes(creation, lastAccess, lastWrite)) return tova::Fail(e, FALSE);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (bytesReturned) *bytesReturned = 0;
  auto f = LookupFile(device);
  if (!f) return FALSE;
  if ((!inBuffer && inBufferSize) || (!outBuffer && outBufferSize)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD returned = 0;
  DWORD error = f->IoControl(ioControlCode, std::span<const BYTE>(static_cast<const BYTE*>(inBuffer), inBufferSize),
                             std::span<BYTE>(static_cast<BYTE*>(outBuffer), outBufferSize), returned);
  returned = std::min(returned, outBufferSize);
  Complete(overlapped, error, returned);
  if (bytesReturned) *bytesReturned = returned;
  if (error) return tova::Fail(error, FALSE);
  return TRUE;
}
