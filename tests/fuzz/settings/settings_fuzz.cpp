// Registry settings read by the engine manager when an engine opens (the printer's driver name, the
// reply wait limit, StatusSense, the print guard, the port's link mode) and by the status manager's
// network client (the printer's OPTION values), with values of any type, length and content stored
// under them. Every value written is deleted afterwards, so each input starts from an empty key set.
//
// Input: u8 printer pick, then records {u8 value, u8 type (bit 7: length in 8-byte units), u8
// length, bytes}.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/settings_read.h"
#include "statusmgr/sm_net.h"
#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/registry.h"

namespace {

namespace fs = std::filesystem;

const char16_t* const kPrinters[] = {u"VX-20", u"\\\\server\\VX-20", u"VX-20 (copy 2)"};
constexpr int kModelGroup = 2;

struct Value {
  std::u16string key;
  const char16_t* name;
};

std::vector<Value> ValuesOf(const std::u16string& printer) {
  const std::u16string zerak = u"SOFTWARE\\Zerak\\TOVM2\\" + printer;
  const std::u16string option = tova::sm::PrinterSettingsKey(printer, kModelGroup, u"OPTION");
  return {
      {u"System\\CurrentControlSet\\control\\Print\\Printers\\" + printer, u"Printer Driver"},
      {zerak, u"UsbReadTimeOut"},
      {zerak, u"PrintGuard"},
      {zerak + u"\\PSW", u"StatusSense"},
      {u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor\\LPT1:", u"Mode"},
      {option, u"PollingMode"},
      {option, u"TCPIP"},
      {option, u"PollingInterval1"},
      {option, u"PollingInterval2"},
      {option, u"MessageInterval"},
      {option, u"OpeningRetry"},
      {option, u"RunningRetry"},
      {option, u"RetryInterval"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("settings");
  if (size < 1 || size > 16384) return 0;
  const std::u16string printer = kPrinters[data[0] % std::size(kPrinters)];
  const std::vector<Value> values = ValuesOf(printer);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<const Value*> written;
  while (in.size() >= 3 && written.size() < 8) {
    const Value& v = values[in[0] % values.size()];
    const DWORD type = in[1] & 0x0F;
    const std::size_t n = std::min<std::size_t>(std::size_t(in[2]) * ((in[1] & 0x80) ? 8 : 1), in.size() - 3);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, v.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      RegSetValueExW(key, v.name, 0, type, in.data() + 3, DWORD(n));
      RegCloseKey(key);
      written.push_back(&v);
    }
    in = in.subspan(3 + n);
  }

  const tova::engine::StoredSettings s = tova::engine::ReadStoredSettings(printer, u"LPT1:");
  if (s.driverName.size() > 4096) __builtin_trap();
  const tova::sm::ClientSettings c = tova::sm::ReadClientSettings(printer, kModelGroup);
  if (c.pollingMode > 1 || c.tcpip > 1) __builtin_trap();

  for (const Value* v : written) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, v->key.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) continue;
    RegDeleteValueW(key, v->name);
    RegCloseKey(key);
  }
  return 0;
}
