// GetVersionEx for the configured Windows flavour.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "win/system.h"

namespace tova::system {
namespace {

// Answers the Windows version query from a table with one row per flavour. The flavour comes from
// SetFlavour or, on first use, from the host's TOVA_WINDOWS variable, and stays cached until
// ResetFlavour. Both exported calls share Fill, which takes the row and writes it in the caller's
// character width and structure size.
struct VersionRow {
  DWORD major, minor, build, platform;
  const char* csd;
  WORD servicePack;
};

// Row() uses the Flavour value as an index, so the rows must stay in the order of that
// enumeration.
constexpr VersionRow kRows[] = {
    {4, 10, 0x040A08AE, VER_PLATFORM_WIN32_WINDOWS, " A", 0},
    {4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6", 6},
    {5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4", 4},
    {5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 2", 2},
};

std::mutex g_lock;
std::optional<Flavour> g_set;

Flavour FromEnvironment() {
  const char* env = std::getenv("TOVA_WINDOWS");
  std::string_view v = env ? env : "";
  if (v == "9x") return Flavour::Win9x;
  if (v == "w2k") return Flavour::W2K;
  if (v == "xp") return Flavour::XP;
  // Unset and unknown values both land here.
  return Flavour::NT4;
}

const VersionRow& Row() { return kRows[static_cast<int>(CurrentFlavour())]; }

template <class Info, class InfoEx, class Char>
BOOL Fill(Info* info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD size = info->dwOSVersionInfoSize;
  // The caller's size field decides how much may be written; another size fails before anything is
  // changed.
  if (size != sizeof(Info) && size != sizeof(InfoEx)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  const VersionRow& r = Row();
  info->dwMajorVersion = r.major;
  info->dwMinorVersion = r.minor;
  info->dwBuildNumber = r.build;
  info->dwPlatformId = r.platform;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  // Copies without the terminator; the memset above supplies it and clears the rest.
  for (std::size_t i = 0; r.csd[i]; ++i) info->szCSDVersion[i] = Char(r.csd[i]);
  if (size == sizeof(InfoEx)) {
    auto* ex = reinterpret_cast<InfoEx*>(info);
    ex->wServicePackMajor = r.servicePack;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = VER_NT_WORKSTATION;
    ex->wReserved = 0;
  }
  return TRUE;
}

}  // namespace

Flavour CurrentFlavour() {
  std::lock_guard g(g_lock);
  if (!g_set) g_set = FromEnvironment();
  return *g_set;
}

void SetFlavour(Flavour flavour) {
  std::lock_guard g(g_lock);
  g_set = flavour;
}

void ResetFlavour() {
  std::lock_guard g(g_lock);
  g_set.reset();
}

}  // namespace tova::system

BOOL GetVersionExW(LPOSVERSIONINFOW versionInformation) {
  return tova::system::Fill<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(versionInformation);
}

BOOL GetVersionExA(LPOSVERSIONINFOA versionInformation) {
  return tova::system::Fill<OSVERSIONINFOA, OSVERSIONINFOEXA, CHAR>(versionInformation);
}
