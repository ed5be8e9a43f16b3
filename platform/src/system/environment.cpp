// The simulated machine's environment, folders, computer and user name.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "tova/platform/system_names.h"
#include "win/machine.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::system {
namespace {

// Keeps a model of the machine's identity in the process: one locked Identity holds the computer
// name, the user name and a list of environment variables, separate from the host's own
// environment. The list is filled by Start on first use, and Find runs Start, so Lookup and Set
// work on a filled list. The Win32 calls check their arguments, go through Lookup, Set or the name
// fields, and copy results out after the lock is released. The folder calls make the mapped host
// folder before they report its Windows path.
struct Identity {
  std::mutex lock;
  bool started = false;
  std::u16string computer = u"TOVAHOST";
  bool computerSet = false;  // by SetComputerName; else the machine root's name file is asked first
  std::u16string user = u"user";
  std::vector<std::pair<std::u16string, std::u16string>> variables;  // in order of first setting
};

std::atomic<std::optional<std::u16string> (*)()> g_storedName{nullptr};

Identity& identity() {
  static Identity* i = new Identity;
  return *i;
}

// Lock held.
void Start(Identity& id) {
  if (id.started) return;
  id.started = true;
  std::u16string windows = machine::WindowsDirectory();
  id.variables = {
      {u"COMPUTERNAME", id.computer},
      {u"SystemDrive", windows.substr(0, 2)},
      {u"SystemRoot", windows},
      {u"TEMP", machine::TempDirectory()},
      {u"TMP", machine::TempDirectory()},
      {u"USERNAME", id.user},
      {u"USERPROFILE", windows + u"\\Profiles\\" + id.user},
      {u"windir", windows},
  };
}

// Lock held.
std::vector<std::pair<std::u16string, std::u16string>>::iterator Find(Identity& id, std::u16string_view name) {
  Start(id);
  // Names match without regard to case, so "temp" finds TEMP; an entry keeps the spelling it was
  // first set with.
  return std::find_if(id.variables.begin(), id.variables.end(),
                      [&](const auto& v) { return EqualNoCase(v.first, name); });
}

std::optional<std::u16string> Lookup(std::u16string_view name) {
  auto& id = identity();
  std::lock_guard g(id.lock);
  auto it = Find(id, name);
  if (it == id.variables.end()) return std::nullopt;
  return it->second;
}

void Set(std::u16string_view name, std::optional<std::u16string_view> value) {
  auto& id = identity();
  std::lock_guard g(id.lock);
  auto it = Find(id, name);
  if (!value) {
    if (it != id.variables.end()) id.variables.erase(it);
  } else if (it != id.variables.end()) {
    it->second = *value;
  } else {
    id.variables.emplace_back(name, *value);
  }
}

UINT Folder(const std::u16string& windowsPath, LPWSTR buffer, UINT size) {
  std::error_code ec;
  std::filesystem::create_directories(machine::MapPath(windowsPath), ec);  // the machine has its folders
  return CopyOutString(windowsPath, size, buffer);
}

constexpr std::size_t kMaxVariable = 32767;

}  // namespace

void SetComputerName(std::u16string_view name) {
  auto& id = identity();
  {
    std::lock_guard g(id.lock);
    id.computer = name;
    id.computerSet = true;
  }
  // Set takes the same non-recursive lock, so the block above has to end first.
  Set(u"COMPUTERNAME", name);
}

void SetUserName(std::u16string_view name) {
  auto& id = identity();
  {
    std::lock_guard g(id.lock);
    id.user = name;
  }
  // If the list is not built yet, Set builds it from the id.user just stored, so USERPROFILE
  // carries the new name as well.
  Set(u"USERNAME", name);
}

void ResetEnvironment() {
  auto& id = identity();
  std::lock_guard g(id.lock);
  id.computer = u"TOVAHOST";
  id.computerSet = false;
  id.user = u"user";
  id.started = false;
  Start(id);
}

void SetStoredComputerName(std::optional<std::u16string> (*reader)()) { g_storedName.store(reader); }

}  // namespace tova::system

using namespace tova::system;

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return Folder(tova::machine::WindowsDirectory(), buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return Folder(tova::machine::SystemDirectory(), buffer, size); }

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) return tova::Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  auto value = Lookup(std::u16string_view(name, tova::BoundedLength(name, kMaxVariable)));
  if (!value) return tova::Fail(ERROR_ENVVAR_NOT_FOUND, DWORD(0));
  DWORD n = tova::CopyOutString(*value, size, buffer);
  // A return of 0 also stands for a missing variable; the cleared error tells an empty value apart
  // from that.
  if (n == 0) SetLastError(ERROR_SUCCESS);  // an empty value
  return n;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Measured one past the limit, so a name of 32768 or more characters shows up as too long and is
  // refused, not cut.
  std::u16string_view n(name, tova::BoundedLength(name, kMaxVariable + 1));
  if (n.empty() || n.size() > kMaxVariable || n.find(u'=') != std::u16string_view::npos)
    return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!value) {
    Set(n, std::nullopt);
    return TRUE;
  }
  std::u16string_view v(value, tova::BoundedLength(value, kMaxVariable + 1));
  if (v.size() > kMaxVariable) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  Set(n, v);
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) return tova::Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  std::u16string_view in(source, tova::BoundedLength(source, kMaxVariable));
  std::u16string out;
  while (!in.empty()) {
    std::size_t open = in.find(u'%');
    std::size_t close = open == std::u16string_view::npos ? open : in.find(u'%', open + 1);
    // close is also npos when there is no "%" at all, so this one test covers plain text and an
    // unpaired "%"; the rest is copied as it is.
    if (close == std::u16string_view::npos) {
      out += in;
      break;
    }
    out += in.substr(0, open);
    auto name = in.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : Lookup(name);
    if (value) {
      out += *value;
      in.remove_prefix(close + 1);
    } else {
      // Unknown: the text stays, and the closing "%" may open the next name.
      out += in.substr(open, close - open);
      // With "%NOPE%TEMP%" and no NOPE, "%NOPE" is copied and "%TEMP%" stays, so TEMP is still
      // expanded. An empty name counts as unknown, so "%%" comes out unchanged.
      in.remove_prefix(close);
    }
  }
  tova::CopyOutString(out, size, destination);
  // The full length with terminator, also when the buffer was too small, so the caller can size
  // the next try.
  return DWORD(out.size() + 1);
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::u16string name;
  bool set = false;
  {
    auto& id = identity();
    std::lock_guard g(id.lock);
    name = id.computer;
    set = id.computerSet;
  }
  // Asked after the lock is released, so a reader may itself use this environment without a
  // deadlock. A name from SetComputerName wins; without a reader or a stored name the default
  // stands.
  if (!set) {
    if (auto* stored = tova::system::g_storedName.load())
      if (auto found = stored()) name = *found;
  }
  if (!buffer || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    return tova::Fail(ERROR_BUFFER_OVERFLOW, FALSE);
  }
  *size = tova::CopyOutString(name, *size, buffer);
  return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::u16string name;
  {
    auto& id = identity();
    std::lock_guard g(id.lock);
    name = id.user;
  }
  if (!buffer || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // The size set on success counts the terminator: "user" gives 5, the same as the size asked for
  // above.
  tova::CopyOutString(name, *size, buffer);
  *size = DWORD(name.size() + 1);
  return TRUE;
}
