// Pending renames: one UTF-8 line per entry in "pending-file-renames.txt" of the machine root,
//   <R or -> TAB <source> TAB <target> LF
// with R when the move may replace an existing target and an empty target for a deletion.
// Windows paths cannot hold TAB or LF, so the fields need no quoting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "file/file_object.h"
#include "file/pending.h"
#include "win/machine.h"
#include "win/text.h"

namespace tova::file {
namespace {

std::mutex g_lock;

std::filesystem::path ListPath() { return machine::Root() / "pending-file-renames.txt"; }

std::vector<PendingRename> ReadList() {
  std::vector<PendingRename> out;
  std::ifstream in(ListPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find('\t');
    auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (a != 1 || b == std::string::npos || (line[0] != 'R' && line[0] != '-')) continue;  // not one of ours
    // A Windows path holds no control characters (a NUL would split the registry's multi-string
    // form into other entries), and every entry names its source.
    const std::string source = line.substr(a + 1, b - a - 1), target = line.substr(b + 1);
    auto control = [](const std::string& s) {
      for (unsigned char c : s)
        if (c < 0x20) return true;
      return false;
    };
    if (source.empty() || control(source) || control(target)) continue;
    out.push_back(PendingRename{ToUtf16(source), ToUtf16(target), line[0] == 'R'});
  }
  return out;
}

bool RunOne(const PendingRename& p) {
  auto src = machine::MapPath(p.source);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return false;
  if (p.target.empty()) {
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(src.c_str()) : ::unlink(src.c_str());
    if (rc != 0) return false;
    DropAttributes(src);
    return true;
  }
  auto dst = machine::MapPath(p.target);
  struct stat ds {};
  if (::stat(dst.c_str(), &ds) == 0 && dst != src) {
    if (!p.replaceExisting || S_ISDIR(ds.st_mode)) return false;
    DropAttributes(dst);
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) return false;
  MoveOpensAndAttributes(src, dst);
  return true;
}

}  // namespace

DWORD AppendPendingRename(const PendingRename& entry) {
  std::string line =
      std::string(entry.replaceExisting ? "R" : "-") + "\t" + ToUtf8(entry.source) + "\t" + ToUtf8(entry.target) + "\n";
  std::lock_guard g(g_lock);
  int fd = ::open(ListPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorFromErrno(errno, ListPath());
  ssize_t n = ::write(fd, line.data(), line.size());  // one write: whole lines even with other writers
  int err = errno;
  ::close(fd);
  if (n != ssize_t(line.size())) return n < 0 ? ErrorFromErrno(err, ListPath()) : ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

std::vector<PendingRename> PendingRenames() {
  std::lock_guard g(g_lock);
  return ReadList();
}

std::u16string PendingRenamesMultiSz() {
  std::u16string out;
  for (const auto& p : PendingRenames()) {
    out += u"\\??\\" + p.source;
    out += u'\0';
    if (!p.target.empty()) out += (p.replaceExisting ? u"!\\??\\" : u"\\??\\") + p.target;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

void ClearPendingRenames() {
  std::lock_guard g(g_lock);
  std::error_code ec;
  std::filesystem::remove(ListPath(), ec);
}

std::size_t RunPendingRenames() {
  std::lock_guard g(g_lock);
  std::size_t done = 0;
  for (const auto& p : ReadList())
    if (RunOne(p)) ++done;
  std::error_code ec;
  std::filesystem::remove(ListPath(), ec);
  return done;
}

}  // namespace tova::file
