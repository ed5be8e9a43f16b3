// Machine root and Windows path mapping.
#include "win/machine.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "win/text.h"

namespace tova::machine {
namespace {
std::mutex g_lock;
std::filesystem::path g_root;
std::atomic<unsigned> g_generation{1};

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
    std::error_code ec;
    std::filesystem::create_directories(g_root, ec);
  }
  return g_root;
}

void SetRoot(const std::filesystem::path& root) {
  CloseRoot();
  {
    std::lock_guard g(g_lock);
    g_root = std::filesystem::absolute(root);
    std::error_code ec;
    std::filesystem::create_directories(g_root, ec);
  }
  g_generation.fetch_add(1);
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
