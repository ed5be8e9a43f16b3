// FindFirstFileW/FindNextFileW: a snapshot of the matching names of one folder, in name order.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "file/file_object.h"
#include "win/text.h"

namespace tova::file {
namespace {

class FindObject : public KernelObject {
 public:
  std::mutex lock;  // guards `next`
  std::vector<WIN32_FIND_DATAW> entries;
  std::size_t next = 0;
};

// '*' matches any run of characters, '?' exactly one; both sides already upper case.
bool Match(std::u16string_view pattern, std::u16string_view name) {
  std::size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// The Windows habits on top of plain matching: "*.*" is every name, "name.*" also matches "name".
bool MatchName(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") return true;
  if (Match(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
      name.find(u'.') == std::u16string_view::npos)
    return Match(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

bool Fill(const std::filesystem::path& host, std::u16string_view name, WIN32_FIND_DATAW& d) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || name.size() >= MAX_PATH) return false;
  d = WIN32_FIND_DATAW{};
  d.dwFileAttributes = AttributesOf(host);
  if (d.dwFileAttributes == INVALID_FILE_ATTRIBUTES) return false;
  d.ftCreationTime = FileTimeFromTimespec(st.st_mtim);
  d.ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
  d.ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) {
    d.nFileSizeHigh = DWORD(std::uint64_t(st.st_size) >> 32);
    d.nFileSizeLow = DWORD(st.st_size);
  }
  std::copy(name.begin(), name.end(), d.cFileName);
  return true;
}

bool IsDriveRoot(std::u16string_view folder) { return folder.size() <= 3; }

}  // namespace
}  // namespace tova::file

using namespace tova::file;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!findData) return tova::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (!fileName) return tova::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Wildcards are allowed in the last component only, so resolve the folder alone.
  std::size_t length = tova::BoundedLength(fileName, MAX_PATH);
  if (length >= MAX_PATH) return tova::Fail(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);
  std::u16string full = FullPath(std::u16string_view(fileName, length));
  std::size_t cut = full.rfind(u'\\');
  std::u16string folder = full.substr(0, cut + 1);
  std::u16string pattern = tova::Upper(full.substr(cut + 1));
  if (pattern.empty()) return tova::Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  Resolved dir;
  if (!Resolve(folder.c_str(), dir)) return INVALID_HANDLE_VALUE;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir.host, ec)) return tova::Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

  auto found = std::make_shared<FindObject>();
  WIN32_FIND_DATAW d;
  if (!IsDriveRoot(folder)) {
    for (const char16_t* dots : {u".", u".."})
      if (MatchName(pattern, dots) && Fill(dir.host, dots, d)) found->entries.push_back(d);
  }
  for (auto it = std::filesystem::directory_iterator(dir.host, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::u16string name = tova::ToUtf16(it->path().filename().string());
    if (MatchName(pattern, tova::Upper(name)) && Fill(it->path(), name, d)) found->entries.push_back(d);
  }
  if (found->entries.empty()) return tova::Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::stable_sort(found->entries.begin(), found->entries.end(), [](const auto& a, const auto& b) {
    return std::u16string_view(a.cFileName) < std::u16string_view(b.cFileName);
  });
  *findData = found->entries[found->next++];
  SetLastError(ERROR_SUCCESS);
  return tova::InsertHandle(found);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  auto found = tova::LookupHandleAs<FindObject>(findFile);
  if (!found) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!findData) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard g(found->lock);
  if (found->next >= found->entries.size()) return tova::Fail(ERROR_NO_MORE_FILES, FALSE);
  *findData = found->entries[found->next++];
  return TRUE;
}

BOOL FindClose(HANDLE findFile) {
  if (!tova::LookupHandleAs<FindObject>(findFile)) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  return CloseHandle(findFile);
}
