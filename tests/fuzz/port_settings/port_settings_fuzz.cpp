// Settings that decide how a port is reached, with values of any type, length and content stored
// under them: the port manager's (a port's "UsePortMonitor" under the language monitor's key, and
// the compliant flag a port monitor keeps for a port) through TOVM2PTN's OpenPortEx, and the status
// window side's (the printer's "Port", "StatusSense") through TOVM2SMN's SmPsw_ calls, with an SM
// window of this thread taking the attach. What the stored values mean is checked against what the
// calls do. Every value written is put back afterwards.
//
// Input: u8 mode, then the bytes.
//   mode bit 0 clear: the port manager; u8 port pick (past the list: u8 n, then n bytes as the name's
//     characters), then records {u8 what (0: UsePortMonitor, 1 and 2: the compliant flag under one of
//     two port monitors), u8 type (bit 7: length in 8-byte units), u8 length, bytes};
//   mode bit 0 set: the status window; records {u8 what (0: the printer's Port, 1: StatusSense), u8
//     type, u8 length, bytes}; mode bit 1: the status is asked without notifying.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "portdriver/portctl.h"
#include "portmanager/portkind.h"
#include "portmanager/portmanager.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_net.h"
#include "statusmgr/sm_psw.h"
#include "tova/bytes.h"
#include "tova/test/vx20_once.h"
#include "win/module.h"
#include "win/monitor.h"
#include "win/registry.h"
#include "win/user.h"

namespace {

namespace pm = tova::portmanager;

constexpr int kModelGroup = 2;
constexpr char16_t kPrinter[] = u"VX-20";
constexpr char16_t kMonitorRoot[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
const char16_t* const kPorts[] = {u"LPT1:",  u"LPT2:",  u"LPT3",     u"LPT4:",   u"COM1:",
                                  u"USB001", u"USB000", u"LPT_USB1", u"USBPRN2", u"\\\\server\\share"};
const char16_t* const kPortMonitors[] = {u"Local Port", u"Compliant Net Port"};

struct Stored {
  DWORD type;
  std::vector<BYTE> data;
};

std::optional<Stored> Read(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, bytes = 0;
  std::optional<Stored> out;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
    std::vector<BYTE> data(bytes);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes) == ERROR_SUCCESS) {
      data.resize(bytes);
      out = Stored{type, std::move(data)};
    }
  }
  RegCloseKey(key);
  return out;
}

// Writes values and puts back what was there before when it goes.
class Values {
 public:
  Values() = default;
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() {
    for (auto s = saved_.rbegin(); s != saved_.rend(); ++s) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, s->path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) continue;
      if (s->before)
        RegSetValueExW(key, s->name, 0, s->before->type, s->before->data.data(), DWORD(s->before->data.size()));
      else
        RegDeleteValueW(key, s->name);
      RegCloseKey(key);
    }
  }
  void Set(const std::u16string& path, const char16_t* name, DWORD type, std::span<const std::uint8_t> data) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return;
    saved_.push_back({path, name, Read(path, name)});
    RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
    RegCloseKey(key);
  }

 private:
  struct Saved {
    std::u16string path;
    const char16_t* name;
    std::optional<Stored> before;
  };
  std::vector<Saved> saved_;
};

// The next record {u8 what, u8 type, u8 length, bytes}; false at the end.
struct Record {
  std::uint8_t what;
  DWORD type;
  std::span<const std::uint8_t> data;
};
bool Next(std::span<const std::uint8_t>& in, Record* r) {
  if (in.size() < 3) return false;
  const std::size_t n = std::min<std::size_t>(std::size_t(in[2]) * ((in[1] & 0x80) ? 8 : 1), in.size() - 3);
  *r = {in[0], DWORD(in[1] & 0x0F), in.subspan(3, n)};
  in = in.subspan(3 + n);
  return true;
}

// A REG_DWORD of exactly four bytes, as both sides read their numbers.
std::optional<DWORD> Number(const std::optional<Stored>& v) {
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return tova::LoadLe32(v->data.data());
}

// ---- the port manager ----------------------------------------------------------------------------

bool g_opened = false;  // the wrapped monitor's OpenPort was called
BOOL WrappedOpen(LPWSTR, PHANDLE h) {
  g_opened = true;
  *h = reinterpret_cast<HANDLE>(0x1234);
  return TRUE;
}
BOOL WrappedClose(HANDLE) { return TRUE; }
BOOL WrappedTimeOuts(HANDLE, LPCOMMTIMEOUTS, DWORD) { return TRUE; }

struct PortManager {
  MONITOR pm{};
  MONITOR wrapped{};
  // Per listed port with no settings stored: whether it goes to the own device, and its kind when
  // it goes through the wrapped monitor.
  bool direct[std::size(kPorts)] = {};
  DWORD kind[std::size(kPorts)] = {};

  PortManager() {
    HMODULE module = LoadLibraryW(u"TOVM2PTN");
    auto init =
        module ? reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(module, "InitializeMonitorEx")) : nullptr;
    std::u16string root = kMonitorRoot;
    if (!init || !init(root.data(), &pm)) std::abort();
    wrapped.pfnOpenPort = WrappedOpen;
    wrapped.pfnClosePort = WrappedClose;
    wrapped.pfnSetPortTimeOuts = WrappedTimeOuts;
    for (std::size_t i = 0; i < std::size(kPorts); ++i) {
      std::u16string name = kPorts[i];
      HANDLE h = Open(name);
      direct[i] = !g_opened;
      if (h) Close(h);
      if (direct[i]) {  // through the monitor when told so
        const BYTE one[4] = {1, 0, 0, 0};
        Values v;
        v.Set(std::u16string(kMonitorRoot) + u"\\" + name, u"UsePortMonitor", REG_DWORD, one);
        h = Open(name);
      } else {
        h = Open(name);
      }
      if (!h) std::abort();
      kind[i] = Kind(h);
      Close(h);
    }
  }
  HANDLE Open(std::u16string name) {
    std::u16string printer = kPrinter;
    g_opened = false;
    HANDLE h = nullptr;
    return pm.pfnOpenPortEx(name.data(), printer.data(), &h, &wrapped) ? h : nullptr;
  }
  DWORD Kind(HANDLE h) {
    DWORD kind = 0xFF, returned = 0;
    if (!pm.pfnGetPrinterDataFromPort(h, tova::portctl::PORTCTL_GET_PORT_KIND, nullptr, nullptr, 0,
                                      reinterpret_cast<LPWSTR>(&kind), 4, &returned))
      __builtin_trap();
    return kind;
  }
  void Close(HANDLE h) { pm.pfnClosePort(h); }
};

void PortSettings(std::span<const std::uint8_t> in) {
  static PortManager m;
  if (in.empty()) return;
  const std::size_t pick = in[0];
  in = in.subspan(1);
  std::u16string port;
  if (pick < std::size(kPorts)) {
    port = kPorts[pick];
  } else {
    const std::size_t n = in.empty() ? 0 : std::min<std::size_t>(in[0], in.size() - 1);
    for (std::size_t i = 0; i < n; ++i) port += char16_t(in[1 + i]);
    in = in.subspan(in.empty() ? 0 : 1 + n);
    if (port.find(u'\0') != std::u16string::npos) port.resize(port.find(u'\0'));
  }
  const std::u16string usePath = std::u16string(kMonitorRoot) + u"\\" + port;
  std::u16string compliantPaths[std::size(kPortMonitors)];
  for (std::size_t i = 0; i < std::size(kPortMonitors); ++i)
    compliantPaths[i] = std::u16string(pm::kMonitorsKey) + u"\\" + kPortMonitors[i] + u"\\" + port;

  Values values;
  Record r;
  for (int n = 0; n < 4 && Next(in, &r); ++n) {
    const unsigned what = r.what % (1 + std::size(kPortMonitors));
    if (what == 0)
      values.Set(usePath, u"UsePortMonitor", r.type, r.data);
    else
      values.Set(compliantPaths[what - 1], pm::kCompliantValueName, r.type, r.data);
  }
  const auto use = Number(Read(usePath, u"UsePortMonitor"));
  bool compliant = false;
  for (const auto& path : compliantPaths) compliant = compliant || Number(Read(path, pm::kCompliantValueName)) == 3u;

  HANDLE h = m.Open(port);
  if (pick < std::size(kPorts)) {
    // The own device is not there: a port that goes to it fails to open.
    const bool through = !m.direct[pick] || use.value_or(0) != 0;
    if (g_opened != through || (h != nullptr) != through) __builtin_trap();
    if (h && m.Kind(h) != (compliant ? pm::PORTKIND_COMPLIANT : m.kind[pick])) __builtin_trap();
  }
  if (h) m.Close(h);
}

// ---- the status window side ----------------------------------------------------------------------

std::vector<tova::sm::Attach> g_attached;
std::vector<DWORD> g_controls;

LRESULT SmWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_COPYDATA) return DefWindowProcW(h, m, w, l);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(cds->lpData), cds->cbData);
  if (cds->dwData == SMCD_ATTACH) {
    auto a = tova::sm::ParseAttach(payload);
    if (!a) __builtin_trap();  // the status manager sends only what the reader takes
    g_attached.push_back(*a);
  }
  return TRUE;
}

LRESULT StatusWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_COPYDATA) return DefWindowProcW(h, m, w, l);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(cds->lpData), cds->cbData);
  if (cds->dwData == SMCD_CONTROL) {
    auto c = tova::sm::ParseControl(payload);
    if (!c) __builtin_trap();
    g_controls.push_back(*c);
  }
  return 0;
}

HWND MakeWindow(WNDPROC proc, const char16_t* cls) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = cls;
  RegisterClassW(&wc);
  return CreateWindowExW(0, cls, cls, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

struct StatusWindowSide {
  PFN_SmPsw_OpenPrinter open = nullptr;
  PFN_SmPsw_ClosePrinter close = nullptr;
  PFN_SmPsw_GetPrinterStatus status = nullptr;
  PFN_SmPsw_StartPolling start = nullptr;
  HWND sm = nullptr, window = nullptr;

  StatusWindowSide() {
    HMODULE module = LoadLibraryW(u"TOVM2SMN");
    if (!module) std::abort();
    open = reinterpret_cast<PFN_SmPsw_OpenPrinter>(GetProcAddress(module, "SmPsw_OpenPrinter"));
    close = reinterpret_cast<PFN_SmPsw_ClosePrinter>(GetProcAddress(module, "SmPsw_ClosePrinter"));
    status = reinterpret_cast<PFN_SmPsw_GetPrinterStatus>(GetProcAddress(module, "SmPsw_GetPrinterStatus"));
    start = reinterpret_cast<PFN_SmPsw_StartPolling>(GetProcAddress(module, "SmPsw_StartPolling"));
    sm = MakeWindow(SmWindowProc, u"FuzzSMWindowClass");
    window = MakeWindow(StatusWindowProc, u"FuzzStatusWindowClass");
    if (!open || !close || !status || !start || !sm || !window) std::abort();
    // This thread's window stands in for the SM window.
    HKEY key = nullptr;
    const DWORD word = DWORD(reinterpret_cast<std::uintptr_t>(sm));
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, tova::sm::MonitorKey(kModelGroup).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS ||
        RegSetValueExW(key, kSmWindowHandleValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&word), 4) !=
            ERROR_SUCCESS)
      std::abort();
    RegCloseKey(key);
  }
};

// The printer's "Port" as the status window side takes it: a REG_SZ that fits 1023 characters, up to
// its first zero, cut at the first ';'.
std::u16string PortOf(const std::optional<Stored>& v) {
  if (!v || v->type != REG_SZ || v->data.size() > 2046) return {};
  std::u16string text((v->data.size() + 1) / 2, u'\0');  // an odd last byte is the low half of a unit
  if (!v->data.empty()) std::memcpy(text.data(), v->data.data(), v->data.size());
  text.resize(std::min(text.find(u'\0'), text.size()));
  return text.substr(0, text.find(u';'));
}

void StatusWindowSettings(std::uint8_t mode, std::span<const std::uint8_t> in) {
  static StatusWindowSide s;
  const std::u16string printerKey = std::u16string(u"System\\CurrentControlSet\\control\\Print\\Printers\\") + kPrinter;
  const std::u16string pswKey = tova::sm::PrinterSettingsKey(kPrinter, kModelGroup, u"PSW");
  Values values;
  Record r;
  for (int n = 0; n < 4 && Next(in, &r); ++n) {
    if (r.what % 2 == 0)
      values.Set(printerKey, u"Port", r.type, r.data);
    else
      values.Set(pswKey, u"StatusSense", r.type, r.data);
  }
  const std::u16string port = PortOf(Read(printerKey, u"Port"));
  const DWORD sense = Number(Read(pswKey, u"StatusSense")).value_or(1);
  // A port naming another computer's share makes the printer a network one (RPC bindings, a
  // mailslot receiver and a poll of a server that is not there): only local ports are taken.
  if (port.starts_with(u"\\\\")) return;

  g_attached.clear();
  g_controls.clear();
  HANDLE h = nullptr;
  const BOOL opened = s.open(s.window, kPrinter, nullptr, &h);
  const bool expected = !port.empty() && port.size() <= tova::sm::kMaxNameChars;
  if (bool(opened) != expected) __builtin_trap();
  if (!opened) return;
  if (g_attached.size() != 1 || g_attached[0].port != port || g_attached[0].printer != kPrinter) __builtin_trap();
  const bool notify = !(mode & 2);
  (void)s.status(h, notify);
  // A status window that is not shown is asked for nothing when the sense is 2, nor ever at 0.
  const bool queried = std::count(g_controls.begin(), g_controls.end(), SMCTL_QUERYING) != 0;
  if (notify && queried != (sense != 0 && sense != 2)) __builtin_trap();
  (void)s.start(h);
  if (!s.close(h)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tova::test::InstallVx20Once("port_settings");
  if (size < 1 || size > 8192) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (mode & 1)
    StatusWindowSettings(mode, rest);
  else
    PortSettings(rest);
  return 0;
}
