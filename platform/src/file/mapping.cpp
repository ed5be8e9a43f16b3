// File mapping over host shared mappings: a memfd for memory-backed mappings, the file's own
// descriptor otherwise. Each view is its own mmap of the same pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "file/file_object.h"
#include "tova/platform/sync_named.h"

namespace tova::file {
namespace {

constexpr std::uint64_t kGranularity = 65536;

// The mapped pages; views keep it alive after the mapping's handles are closed.
class Section {
 public:
  Section(int fd, std::uint64_t size, DWORD protect, std::shared_ptr<FileObject> file)
      : fd_(fd), size_(size), protect_(protect), file_(std::move(file)) {
    if (file_) file_->NoteMapping(1);
  }
  ~Section() {
    ::close(fd_);
    if (file_) file_->NoteMapping(-1);
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  bool writable() const { return protect_ == PAGE_READWRITE; }

 private:
  const int fd_;
  const std::uint64_t size_;
  const DWORD protect_;
  const std::shared_ptr<FileObject> file_;  // the file stays open (and in use) while mapped
};

// What a mapping handle names (and what its name refers to): it lives as long as its handles.
class MappingObject : public KernelObject {
 public:
  explicit MappingObject(std::shared_ptr<Section> section) : section(std::move(section)) {}
  const std::shared_ptr<Section> section;
};

struct View {
  std::size_t length;
  std::shared_ptr<Section> section;
};

struct Views {
  std::mutex lock;
  std::map<const BYTE*, View> byBase;
};

Views& views() {
  static Views* v = new Views;
  return *v;
}

std::shared_ptr<MappingObject> MakeMemoryMapping(std::uint64_t size, DWORD protect) {
  if (size == 0) return Fail(ERROR_INVALID_PARAMETER, std::shared_ptr<MappingObject>());
  int fd = ::memfd_create("tova-mapping", MFD_CLOEXEC);
  if (fd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<MappingObject>());
  if (::ftruncate(fd, off_t(size)) != 0) {
    ::close(fd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<MappingObject>());
  }
  return std::make_shared<MappingObject>(std::make_shared<Section>(fd, size, protect, nullptr));
}

std::shared_ptr<MappingObject> MakeFileMapping(const std::shared_ptr<FileObject>& file, std::uint64_t size,
                                               DWORD protect) {
  std::shared_ptr<MappingObject> none;
  if (!file->CanRead() || (protect == PAGE_READWRITE && !file->CanWrite())) return Fail(ERROR_ACCESS_DENIED, none);
  struct stat st {};
  if (::fstat(file->NativeFd(), &st) != 0) return Fail(ErrorFromErrno(errno, {}), none);
  std::uint64_t fileSize = std::uint64_t(st.st_size);
  if (size == 0) size = fileSize;
  if (size == 0) return Fail(ERROR_FILE_INVALID, none);
  if (size > fileSize) {
    if (protect != PAGE_READWRITE) return Fail(ERROR_ACCESS_DENIED, none);
    if (::ftruncate(file->NativeFd(), off_t(size)) != 0) return Fail(ErrorFromErrno(errno, {}), none);
  }
  int fd = ::fcntl(file->NativeFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrorFromErrno(errno, {}), none);
  return std::make_shared<MappingObject>(std::make_shared<Section>(fd, size, protect, file));
}

}  // namespace
}  // namespace tova::file

using namespace tova::file;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  DWORD page = protect & 0xFF;
  if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
    return tova::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  std::uint64_t size = (std::uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
  std::shared_ptr<FileObject> source;
  if (file != INVALID_HANDLE_VALUE) {
    source = tova::LookupHandleAs<FileObject>(file);
    if (!source || source->NativeFd() < 0) return tova::Fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
  }
  return tova::sync::CreateOrOpen<MappingObject>(
      name, [&] { return source ? MakeFileMapping(source, size, page) : MakeMemoryMapping(size, page); });
}

HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR name) { return tova::sync::OpenNamed<MappingObject>(name); }

LPVOID MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap) {
  auto object = tova::LookupHandleAs<MappingObject>(fileMappingObject);
  if (!object) return tova::Fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
  std::shared_ptr<Section> mapping = object->section;
  bool copy = (desiredAccess & FILE_MAP_COPY) && !(desiredAccess & FILE_MAP_WRITE);
  bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!(desiredAccess & (FILE_MAP_COPY | FILE_MAP_WRITE | FILE_MAP_READ)))
    return tova::Fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
  if (write && !mapping->writable()) return tova::Fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
  std::uint64_t offset = (std::uint64_t(fileOffsetHigh) << 32) | fileOffsetLow;
  if (offset % kGranularity != 0) return tova::Fail(ERROR_MAPPED_ALIGNMENT, LPVOID(nullptr));
  if (offset >= mapping->size()) return tova::Fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
  std::uint64_t length = numberOfBytesToMap ? numberOfBytesToMap : mapping->size() - offset;
  if (length > mapping->size() - offset) return tova::Fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, std::size_t(length), prot, copy ? MAP_PRIVATE : MAP_SHARED, mapping->fd(), off_t(offset));
  if (p == MAP_FAILED) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, LPVOID(nullptr));
  auto& v = views();
  std::lock_guard g(v.lock);
  v.byBase[static_cast<const BYTE*>(p)] = View{std::size_t(length), std::move(mapping)};
  return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  View view;
  {
    auto& v = views();
    std::lock_guard g(v.lock);
    auto it = v.byBase.find(static_cast<const BYTE*>(baseAddress));
    if (it == v.byBase.end()) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
    view = std::move(it->second);
    v.byBase.erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), view.length);
  return TRUE;  // the mapping object goes with the last view or handle
}

BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T numberOfBytesToFlush) {
  auto* p = static_cast<const BYTE*>(baseAddress);
  auto& v = views();
  std::lock_guard g(v.lock);
  auto it = v.byBase.upper_bound(p);
  if (it == v.byBase.begin()) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
  --it;
  const BYTE* base = it->first;
  std::size_t length = it->second.length;
  if (p >= base + length) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
  std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  std::size_t from = std::size_t(p - base) / page * page;
  std::size_t to = numberOfBytesToFlush ? std::min(length, std::size_t(p - base) + numberOfBytesToFlush) : length;
  if (::msync(const_cast<BYTE*>(base + from), to - from, MS_SYNC) != 0)
    return tova::Fail(tova::file::ErrorFromErrno(errno, {}), FALSE);
  return TRUE;
}
