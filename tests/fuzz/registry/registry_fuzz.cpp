// Registry records as the spooler decodes them: any value (any type, any bytes) under the printer's
// key, its printer data, the forms, the driver's key and the port lists, read back through the
// spooler's calls that read what was written (the printer's for its key and printer data, the
// forms', the driver's, the ports'). Every value written is put back afterwards, so each input
// starts from the same installed machine.
//
// Input: at most 8 records {u8 key, u8 name, u8 type (bit 7: length in 8-byte units), u8 length, bytes}.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tova/test/vx20_once.h"
#include "win/registry.h"

namespace {

struct KeyNames {
  const char16_t* path;
  std::vector<const char16_t*> names;
};

const KeyNames kKeys[] = {
    {u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\VX-20",
     {u"Name", u"Share Name", u"Port", u"Printer Driver", u"Description", u"Location", u"Separator File",
      u"Print Processor", u"Datatype", u"Parameters", u"Default DevMode", u"Attributes", u"Priority",
      u"Default Priority", u"StartTime", u"UntilTime", u"Status", u"dnsTimeout", u"txTimeout"}},
    {u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\VX-20\\PrinterDriverData",
     {u"MODEL", u"BIDI", u"HALFTONE", u"APPINFO-SIZE", u"APPINFO", u"", u"A Long Value Name That Goes On And On"}},
    {u"SYSTEM\\CurrentControlSet\\Control\\Print\\Forms", {u"Fuzz Form", u"A4", u"Letter", u"Custom 1", u"x"}},
    {u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-2\\Zerak VX-20",
     {u"Configuration File", u"Data File", u"Driver", u"Help File", u"Monitor", u"Datatype", u"Dependent Files",
      u"Version"}},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports", {u"LPT1:", u"FILE:", u"COM1:", u"\\\\server\\share"}},
    {u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Local Port\\Ports", {u"LPT1:", u"FILE:", u"NUL:"}},
};

struct Saved {
  std::u16string path, name;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> value;  // none: the value was missing
};

std::optional<std::pair<DWORD, std::vector<BYTE>>> Read(HKEY key, const char16_t* name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data(bytes);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS) return std::nullopt;
  data.resize(bytes);
  return std::make_pair(type, std::move(data));
}

// The two-call pattern of the spooler's enumerations and queries: size, then the data.
template <class Call>
void Twice(Call call) {
  DWORD needed = 0;
  call(nullptr, 0, &needed);
  if (needed == 0 || needed > (1u << 22)) return;
  std::vector<BYTE> buffer(needed);
  call(buffer.data(), needed, &needed);
}

// `touched`: bit i set when a value under kKeys[i] was written.
void ReadBack(unsigned touched) {
  constexpr unsigned kPrinter = 1u << 0 | 1u << 1, kForms = 1u << 2, kDriver = 1u << 3, kPorts = 1u << 4 | 1u << 5;
  std::u16string printerName = u"VX-20";
  DWORD returned = 0;
  if (touched & (kPrinter | kDriver))
    Twice([&](LPBYTE b, DWORD n, LPDWORD need) {
      return EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, b, n, need, &returned);
    });
  if (touched & kDriver)
    Twice([&](LPBYTE b, DWORD n, LPDWORD need) {
      return EnumPrinterDriversW(nullptr, nullptr, 3, b, n, need, &returned);
    });
  if (touched & kPorts)
    for (DWORD level : {1u, 2u})
      Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return EnumPortsW(nullptr, level, b, n, need, &returned); });
  if (!(touched & (kPrinter | kForms | kDriver | kPorts))) return;
  HANDLE printer = nullptr;
  if (!OpenPrinterW(printerName.data(), &printer, nullptr)) return;
  if (touched & (kPrinter | kPorts))
    for (DWORD level : {1u, 2u, 4u, 5u})
      Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterW(printer, level, b, n, need); });
  if (touched & kDriver)
    for (DWORD level : {1u, 2u, 3u})
      Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterDriverW(printer, nullptr, level, b, n, need); });
  if (touched & kForms) {
    Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return EnumFormsW(printer, 1, b, n, need, &returned); });
    for (const char16_t* form : kKeys[2].names)
      Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return GetFormW(printer, form, 1, b, n, need); });
  }
  if (!(touched & kPrinter)) {
    ClosePrinter(printer);
    return;
  }
  for (const char16_t* value : kKeys[1].names) {
    DWORD type = 0;
    Twice([&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterDataW(printer, value, &type, b, n, need); });
  }
  for (DWORD i = 0; i < 16; ++i) {
    WCHAR name[128];
    BYTE value[512];
    DWORD nameNeeded = 0, type = 0, valueNeeded = 0;
    if (EnumPrinterDataW(printer, i, name, sizeof name, &nameNeeded, &type, value, sizeof value, &valueNeeded) ==
        ERROR_NO_MORE_ITEMS)
      break;
  }
  ClosePrinter(printer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tova::test::InstallVx20Once("registry");
  if (size > 8192) return 0;
  std::span<const std::uint8_t> in(data, size);
  std::vector<Saved> saved;
  unsigned touched = 0;
  while (in.size() >= 4 && saved.size() < 8) {
    touched |= 1u << (in[0] % std::size(kKeys));
    const KeyNames& k = kKeys[in[0] % std::size(kKeys)];
    const char16_t* name = k.names[in[1] % k.names.size()];
    const DWORD type = in[2] & 0x0F;
    const std::size_t n = std::min<std::size_t>(std::size_t(in[3]) * ((in[2] & 0x80) ? 8 : 1), in.size() - 4);
    const std::vector<BYTE> value(in.begin() + 4, in.begin() + 4 + std::ptrdiff_t(n));
    in = in.subspan(4 + n);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, k.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      continue;
    saved.push_back(Saved{k.path, name, Read(key, name)});
    RegSetValueExW(key, name, 0, type, value.data(), DWORD(value.size()));
    RegCloseKey(key);
  }
  ReadBack(touched);
  // Back to the installed machine, newest first.
  for (auto s = saved.rbegin(); s != saved.rend(); ++s) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, s->path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) continue;
    if (s->value)
      RegSetValueExW(key, s->name.c_str(), 0, s->value->first, s->value->second.data(), DWORD(s->value->second.size()));
    else
      RegDeleteValueW(key, s->name.c_str());
    RegCloseKey(key);
  }
  return 0;
}
