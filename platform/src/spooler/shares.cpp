// Printer shares as Windows 95/98/Me keep them: one key per share below the network's LanMan key.
#include "spooler/spooler_p.h"
#include "win/registry.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

constexpr const char16_t* kPath = u"Path";

// The share a record stands for on Windows 95/98/Me; empty when it is not shared.
std::u16string ShareOf(const PrinterRecord* r) {
  if (!r || !(r->attributes & PRINTER_ATTRIBUTE_SHARED) || !ValidKeyName(r->share)) return {};
  return r->share;
}

std::u16string ShareKey(std::u16string_view share) {
  return std::u16string(kLanManKey) + u"\\" + std::u16string(share);
}

}  // namespace

void SyncShare(const PrinterRecord* before, const PrinterRecord* after) {
  if (LocalEnvironment() != kEnvironment9x) return;
  std::u16string old = ShareOf(before), now = ShareOf(after);
  if (!old.empty() && !EqualNoCase(old, now)) {
    // Only the printer's own share goes: a share of that name that names another printer stays.
    registry::Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, ShareKey(old), KEY_READ) == ERROR_SUCCESS) {
      auto path = key.String(kPath);
      key.Close();
      if (path && before && EqualNoCase(*path, before->name)) RegDeleteTreeW(HKEY_LOCAL_MACHINE, ShareKey(old).c_str());
    }
  }
  if (!now.empty()) {
    registry::Key key;
    if (key.Create(HKEY_LOCAL_MACHINE, ShareKey(now), KEY_ALL_ACCESS) == ERROR_SUCCESS)
      key.SetString(kPath, after->name);
  }
}

}  // namespace tova::spooler
