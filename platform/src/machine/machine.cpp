// Machine root and Windows path mapping.
#include "win/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "win/text.h"

namespace tova::machine {
namespace {
std::mutex g_lock;
std::filesystem::path g_root;
std::atomic<unsigned> g_generation{1};
// The current root's folder, held with a shared lock while the process uses it (under g_lock).
int g_held = -1;

// Makes `root` when missing, opens its folder and takes the `how` lock on it; -1 when it cannot be
// opened (the root is then used without a lock).
int HoldFolder(const std::filesystem::path& root, int how) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, how) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

void LetGo() {
  if (g_held >= 0) close(g_held);
  g_held = -1;
}

// The closers of the areas; never destroyed, so they can run during static destruction.
std::mutex& CloserLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}
std::vector<void (*)()>& Closers() {
  static std::vector<void (*)()>& closers = *new std::vector<void (*)()>;
  return closers;
}
}  // namespace

void OnCloseRoot(void (*closer)()) {
  std::lock_guard g(CloserLock());
  auto& closers = Closers();
  for (auto* known : closers)
    if (known == closer) return;
  closers.push_back(closer);
}

void CloseRoot() {
  std::vector<void (*)()> closers;
  {
    std::lock_guard g(CloserLock());
    closers = Closers();
  }
  for (auto* closer : closers) closer();  // without the locks: closers take their own
}

std::filesystem::path Root() {
  std::lock_guard g(g_lock);
  if (g_root.empty()) {
    const char* env = std::getenv("TOVA_MACHINE");
    g_root = std::filesystem::absolute(env && *env ? env : "var/machine");
    g_held = HoldFolder(g_root, LOCK_SH);
  }
  return g_root;
}

void SetRoot(const std::filesystem::path& root) {
  CloseRoot();
  {
    std::lock_guard g(g_lock);
    LetGo();
    g_root = std::filesystem::absolute(root);
    g_held = HoldFolder(g_root, LOCK_SH);
  }
  g_generation.fetch_add(1);
}

bool ResetRoot(const std::filesystem::path& root) {
  CloseRoot();
  bool ok = true;
  {
    std::lock_guard g(g_lock);
    LetGo();
    g_root = std::filesystem::absolute(root);
    int fd = HoldFolder(g_root, LOCK_EX);
    std::error_code ec;
    // The folder itself stays: its lock is what the other processes wait on.
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(g_root, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    ok = !ec && fd >= 0;
    for (auto& entry : entries) {
      std::error_code gone;
      std::filesystem::remove_all(entry, gone);
      ok = ok && !gone;
    }
    if (fd >= 0) flock(fd, LOCK_SH);  // kept shared while the process uses the root
    g_held = fd;
  }
  g_generation.fetch_add(1);
  return ok;
}

unsigned RootGeneration() { return g_generation.load(); }

std::filesystem::path MapPath(std::u16string_view windowsPath) {
  std::string p = ToUtf8(windowsPath);
  for (auto& c : p) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  std::filesystem::path out = Root();
  std::string_view rest = p;
  if (rest.size() >= 2 && rest[0] == '\\' && rest[1] == '\\') {
    out /= "unc";
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[1] == ':') {
    out /= std::string(1, rest[0]);
    rest.remove_prefix(2);
  } else {
    out /= "c";
  }
  std::filesystem::path base = out;
  std::vector<std::string> parts;
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    std::string part(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (auto& part : parts) base /= part;
  return base;
}

std::u16string WindowsDirectory() { return u"C:\\WINNT"; }
std::u16string SystemDirectory() { return u"C:\\WINNT\\system32"; }
std::u16string SpoolDirectory() { return u"C:\\WINNT\\system32\\spool\\PRINTERS"; }
std::u16string PrinterDriverRoot() { return u"C:\\WINNT\\system32\\spool\\drivers\\w32x86"; }
std::u16string TempDirectory() { return u"C:\\TEMP"; }

}  // namespace tova::machine
