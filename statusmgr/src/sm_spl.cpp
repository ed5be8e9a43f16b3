// The spooler side of the status manager: the printers of this system with their ports and shares,
// one engine per (printer, port) bound through the engine table loaded by name, the status callback
// that caches each block and forwards it to the attached status window, and the program starts.
// Every step is given the spooler side's state; the module's one owner is at the end of this file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/status_block.h"
#include "sm_state.h"
#include "statusmgr/sm_net.h"
#include "win/clock.h"
#include "win/export.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"
#include "win/thread.h"

extern char** environ;

namespace tova::sm {

namespace {

constexpr char16_t kPrintersKey[] = u"System\\CurrentControlSet\\control\\Print\\Printers";
constexpr char16_t kNtDriversKey[] =
    u"System\\CurrentControlSet\\control\\Print\\Environments\\Windows NT x86\\Drivers";
constexpr char16_t k9xDriversKey[] = u"System\\CurrentControlSet\\control\\Print\\Environments\\Windows 4.0\\Drivers";
constexpr char16_t kLanManKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan";
constexpr char16_t kShareNameValue[] = u"Share Name";
constexpr DWORD kPendingDeletion = 0x4;
constexpr DWORD kSharedAttribute = 0x8;

// ---- registry -------------------------------------------------------------------------------------

class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool Open(HKEY root, const std::u16string& path, REGSAM access = KEY_READ) {
    return RegOpenKeyExW(root, path.c_str(), 0, access, &h_) == ERROR_SUCCESS;
  }
  bool Create(HKEY root, const std::u16string& path) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr) == ERROR_SUCCESS;
  }
  std::optional<std::u16string> Text(const char16_t* name) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > 64 * 1024) return std::nullopt;
    std::u16string s(size / 2 + 1, u'\0');
    DWORD got = DWORD(s.size() * 2);
    if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<LPBYTE>(s.data()), &got) != ERROR_SUCCESS)
      return std::nullopt;
    s.resize(std::min<std::size_t>(got / 2, s.size()));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
  }
  std::optional<DWORD> Dword(const char16_t* name) const {
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
      return std::nullopt;
    return v;
  }
  std::vector<std::u16string> SubKeys() const {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
      char16_t name[512];
      DWORD chars = 512;
      if (RegEnumKeyExW(h_, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, chars);
    }
    return out;
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::u16string PrinterKey(std::u16string_view name) {
  return std::u16string(kPrintersKey) + u"\\" + std::u16string(name);
}

// The keys a driver of this system may be under: on 95/98/Me the "Windows 4.0" environment; in the
// NT family the running system's own version key first (NT 4.0 keeps its drivers under Version-2),
// then the other.
std::vector<std::u16string> DriverKeys(const std::u16string& driver) {
  if constexpr (!kNtFamily) return {std::u16string(k9xDriversKey) + u"\\" + driver};
  const bool nt4 = system::CurrentFlavour() == system::Flavour::NT4;
  std::vector<std::u16string> out;
  const std::array<int, 2> versions = nt4 ? std::array<int, 2>{2, 3} : std::array<int, 2>{3, 2};
  for (int v : versions)
    out.push_back(std::u16string(kNtDriversKey) + u"\\Version-" + ToUtf16(std::to_string(v)) + u"\\" + driver);
  return out;
}

// Whether the printer is this system's; its driver's "Driver" file name when it is.
std::optional<std::u16string> OurDriverFile(std::u16string_view printer) {
  if (printer.empty() || printer.find(u',') != std::u16string_view::npos ||
      printer.find(u'\\') != std::u16string_view::npos)
    return std::nullopt;
  Key pk;
  if (!pk.Open(HKEY_LOCAL_MACHINE, PrinterKey(printer))) return std::nullopt;
  auto driver = pk.Text(u"Printer Driver");
  if (!driver || driver->empty() || driver->find(u'\\') != std::u16string::npos) return std::nullopt;
  for (const auto& path : DriverKeys(*driver)) {
    Key dk;
    if (!dk.Open(HKEY_LOCAL_MACHINE, path)) continue;
    auto monitor = dk.Text(u"Monitor");
    if (!monitor || *monitor != MonitorName()) return std::nullopt;
    auto file = dk.Text(u"Driver");
    return file ? *file : std::u16string();
  }
  return std::nullopt;
}

std::u16string SettingsKey(std::u16string_view printer) {
  return u"SOFTWARE\\Zerak\\TOVM" + ToUtf16(std::to_string(kModelGroup)) + u"\\" + std::u16string(printer);
}

bool ReadBroadcast(std::u16string_view printer) {
  Key k;
  std::u16string path = SettingsKey(printer) + u"\\OPTION";
  if (!k.Open(HKEY_LOCAL_MACHINE, path)) return false;
  auto mode = k.Dword(u"PollingMode");
  return mode && *mode == 0;
}

// The printer's share: on 95/98/Me the first share key below LanMan whose "Path" names the printer
// (case-insensitive); in the NT family the printer's "Shared" attribute and "Share Name".
std::optional<std::u16string> FindShare(std::u16string_view printer) {
  if constexpr (!kNtFamily) {
    Key lanman;
    if (!lanman.Open(HKEY_LOCAL_MACHINE, kLanManKey)) return std::nullopt;
    for (const auto& share : lanman.SubKeys()) {
      Key k;
      if (!k.Open(HKEY_LOCAL_MACHINE, std::u16string(kLanManKey) + u"\\" + share)) continue;
      if (auto path = k.Text(u"Path"); path && EqualNoCase(*path, printer)) return share;
    }
    return std::nullopt;
  }
  Key k;
  if (!k.Open(HKEY_LOCAL_MACHINE, PrinterKey(printer))) return std::nullopt;
  auto attributes = k.Dword(u"Attributes");
  if (!attributes || !(*attributes & kSharedAttribute)) return std::nullopt;
  auto share = k.Text(kShareNameValue);
  if (!share || share->empty()) return std::nullopt;
  return share;
}

void CountShare(SplState& s, int delta) {
  // Under the list lock.
  const int before = s.sharedCount;
  s.sharedCount = std::max(0, s.sharedCount + delta);
  if (!s.serverStarted) return;
  if (before == 0 && s.sharedCount == 1) SignalEvent(s, 0);
  if (before == 1 && s.sharedCount == 0) SignalEvent(s, 1);
}

std::shared_ptr<Printer> AddPrinter(SplState& s, std::u16string_view name, std::u16string_view port) {
  auto p = std::make_shared<Printer>();
  p->name = name;
  p->port = port;
  p->broadcast = ReadBroadcast(name);
  auto share = FindShare(name);
  std::lock_guard lock(s.lock);
  if (FindPrinter(s, name)) return nullptr;
  if (share) {
    p->share = share;
    CountShare(s, +1);
  }
  s.printers.push_back(p);
  return p;
}

// ---- program starts -------------------------------------------------------------------------------

// Under the list lock.
void ReapChildren(SplState& s) {
  auto& kids = s.children;
  kids.erase(std::remove_if(kids.begin(), kids.end(), [](int pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
             kids.end());
}

// Starts a program of the machine (a Windows path) with an argument vector; no shell is involved.
// False when the file is missing or cannot be started.
bool StartProgram(SplState& s, const std::u16string& windowsPath, const std::vector<std::u16string>& args,
                  bool newGroup) {
  const auto host = machine::MapPath(windowsPath);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host, ec) || access(host.c_str(), X_OK) != 0) return false;
  std::vector<std::string> argv{host.string()};
  for (const auto& a : args) argv.push_back(ToUtf8(a));
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::string root = "TOVA_MACHINE=" + machine::Root().string();
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
  env.push_back(root.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (newGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, host.c_str(), nullptr, &attr, av.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  std::lock_guard lock(s.lock);
  ReapChildren(s);
  s.children.push_back(pid);
  return true;
}

std::u16string ServerProgram() {
  return machine::SystemDirectory() + (kModelGroup == 1 ? u"\\TOVM1RSK.EXE" : u"\\TOVM2RS.EXE");
}

void StartLauncher(SplState& s, const std::u16string& printer, const std::u16string& port) {
  if (kModelGroup == 1)
    StartProgram(s, machine::SystemDirectory() + u"\\spool\\drivers\\w32x86\\3\\TOVM1LAK.EXE",
                 {u"!D" + printer, u"!P" + port}, true);
  else
    StartProgram(s, machine::SystemDirectory() + u"\\TOVM2LA.EXE", {u"=D" + printer, u"=P" + port}, true);
}

// ---- engines --------------------------------------------------------------------------------------

// Waits while a status callback of the instance runs, 1000 ms at a time and at most 5 times; the
// engine is closed, so none starts anew. True when none runs any more. A callback still running
// after that keeps what it works on: its block is its own counted copy (the cache lets go of its
// reference only), and it holds the instance (see StatusCallback); the caller keeps the engine's
// library loaded then, since the callback returns into it.
bool WaitForCallbacks(Instance& inst) {
  for (int i = 0; i < 5 && inst.inCallback.load() != 0; ++i) {
    for (int step = 0; step < 100 && inst.inCallback.load() != 0; ++step) Sleep(10);
  }
  return inst.inCallback.load() == 0;
}

// Closes the instance's engine (not under the list lock) and drops its cached block. False when a
// status callback still runs after the bounded wait.
bool CloseEngine(SplState& s, Instance& inst) {
  std::lock_guard open(inst.openLock);
  if (inst.rec.engine) {
    inst.SetFlag(SMSPL_FLAG_CLOSING, true);
    HANDLE engine = inst.rec.engine;
    inst.rec.table.Close(engine);
    inst.rec.engine = nullptr;
  }
  const bool idle = WaitForCallbacks(inst);
  std::lock_guard lock(s.lock);
  inst.cache.reset();
  inst.rec.cachedBlock = nullptr;
  return idle;
}

// The engine library is freed after the open lock is let go: the loader's lock is never taken under
// an open lock (a monitor's detach holds the loader's lock while it terminates this module, which
// takes the open locks).
void FreeInstance(SplState& s, const std::shared_ptr<Instance>& inst) {
  const bool idle = CloseEngine(s, *inst);
  HMODULE module = nullptr;
  {
    std::lock_guard open(inst->openLock);
    if (inst->rec.spoolerPrinter) {
      ClosePrinter(inst->rec.spoolerPrinter);
      inst->rec.spoolerPrinter = nullptr;
    }
    module = inst->rec.engineModule;
    inst->rec.engineModule = nullptr;
  }
  // A callback that outlived the wait returns into the engine's library: it stays loaded.
  if (module && idle) FreeLibrary(module);
}

void RemoveInstanceFromList(SplState& s, const std::shared_ptr<Instance>& inst) {
  std::lock_guard lock(s.lock);
  auto& list = s.instances;
  list.erase(std::remove(list.begin(), list.end(), inst), list.end());
  for (std::size_t i = 0; i < list.size(); ++i) list[i]->rec.next = i + 1 < list.size() ? &list[i + 1]->rec : nullptr;
}

// Caches a new status block of the instance and forwards it to the attached window and clients.
int ForwardStatus(SplState& s, Instance& inst, const EngineBlock& status) {
  Block block = std::make_shared<const std::vector<std::uint8_t>>(engine::FlattenStatusBlock(status));
  HWND target = nullptr;
  bool watched = false, broadcast = false;
  std::optional<std::u16string> share;
  DWORD tick = 0;
  {
    std::lock_guard lock(s.lock);
    inst.cache = block;
    inst.rec.cachedBlock = block->data();
    tick = inst.rec.updateTick = GetTickCount();
    if (inst.Closing()) return 0;
    auto p = FindPrinter(s, inst.printer);
    if (p && p->attachedPort && EqualNoCase(*p->attachedPort, inst.port)) {
      watched = true;
      target = p->window;
      share = p->share;
      broadcast = p->broadcast;
    }
  }
  // Only a port that a local status window watches forwards its blocks, to that window and, for a
  // shared printer, to client computers.
  if (!watched) return 1;
  if (target) SendBlock(s, target, block);
  if (inst.Closing()) return 0;
  if (share) {
    if (broadcast) {
      MailBlock(s, u"*", *share, block, tick);
    } else if (status.machine) {
      const std::u16string machineText = FromText(status.machine);
      std::u16string_view machine(machineText);
      if (machine.starts_with(u"\\\\")) machine.remove_prefix(2);
      if (!machine.empty() && !EqualNoCase(machine, s.computer)) MailBlock(s, machine, *share, block, tick);
    }
  }
  return 1;
}

// The status callback of every engine, on the engine's notify thread; its context is the port
// instance, which leads to the spooler side's state. Nothing of it throws into the engine: a failure
// (out of memory) drops this block, and the next status brings a new one.
int StatusCallback(void* context, const EngineBlock* status) noexcept {
  auto* inst = static_cast<Instance*>(context);
  if (!inst || !status) return 0;
  // While it runs, the callback holds the instance: a close that stops waiting for it leaves the
  // instance to be freed when the callback is done.
  const std::shared_ptr<Instance> hold = inst->weak_from_this().lock();
  if (!hold || inst->Closing()) return 0;
  inst->inCallback.fetch_add(1);
  inst->SetFlag(SMSPL_FLAG_IN_CALLBACK, true);
  struct Leave {
    Instance* i;
    ~Leave() {
      if (i->inCallback.fetch_sub(1) == 1) i->SetFlag(SMSPL_FLAG_IN_CALLBACK, false);
    }
  } leave{inst};
  try {
    return ForwardStatus(inst->state, *inst, *status);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::optional<std::u16string> FindPrinterShare(std::u16string_view printer) { return FindShare(printer); }

// The engine library's name from the driver's file name without its folder. On 95/98/Me: cut at the
// first '.', followed by "EM.DLL"; in the NT family: cut one character before the first '.',
// followed by "EMN.DLL". Empty when no name can be made (no '.', or nothing left before it).
std::u16string EngineLibraryName(std::u16string_view driverFile) {
  auto slash = driverFile.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos) driverFile.remove_prefix(slash + 1);
  auto dot = driverFile.find(u'.');
  const std::size_t cut = kNtFamily ? 1 : 0;
  if (dot == std::u16string_view::npos || dot < cut + 1 || driverFile.size() > 260) return {};
  return std::u16string(driverFile.substr(0, dot - cut)) + (kNtFamily ? u"EMN.DLL" : u"EM.DLL");
}

std::u16string MonitorName() { return u"TOVM" + ToUtf16(std::to_string(kModelGroup)) + u" Monitor"; }

std::shared_ptr<Printer> FindPrinter(SplState& s, std::u16string_view name) {
  for (auto& p : s.printers)
    if (EqualNoCase(p->name, name)) return p;
  return nullptr;
}

std::shared_ptr<Instance> FindInstance(SplState& s, std::u16string_view printer, std::u16string_view port) {
  for (auto& i : s.instances)
    if (EqualNoCase(i->printer, printer) && EqualNoCase(i->port, port)) return i;
  return nullptr;
}

bool SendBlock(SplState& s, HWND window, const Block& block) {
  if (!window || !block) return false;
  COPYDATASTRUCT cds{SMCD_STATUS, DWORD(block->size()), const_cast<std::uint8_t*>(block->data())};
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_COPYDATA, WPARAM(s.window.load()), reinterpret_cast<LPARAM>(&cds),
                             SMTO_BLOCK | SMTO_ABORTIFHUNG, kSendTimeoutMs, &result) != 0;
}

void MailBlock(SplState& s, std::u16string_view target, std::u16string_view share, const Block& block, DWORD tick) {
  if (!block || block->empty()) return;
  if constexpr (kNtFamily)
    SendBlockByMailslot(target, s.computer, share, *block, tick);
  else if (auto net = NetworkForm(*block); !net.empty())
    SendBlockByMailslot(target, s.computer, share, net, tick);
}

void MailControl(SplState& s, std::u16string_view target, std::u16string_view share, DWORD code) {
  SendControlByMailslot(target, s.computer, share, code);
}

void SignalEvent(SplState& s, int which) {
  if (s.events[which]) SetEvent(s.events[which]);
}

bool ScanPrinters(SplState& s) {
  Key printers;
  if (!printers.Open(HKEY_LOCAL_MACHINE, kPrintersKey)) return true;
  for (const auto& name : printers.SubKeys()) {
    if (!OurDriverFile(name)) continue;
    Key k;
    if (!k.Open(HKEY_LOCAL_MACHINE, PrinterKey(name))) continue;
    if (auto st = k.Dword(u"Status"); st && (*st & kPendingDeletion)) continue;
    auto port = k.Text(u"Port");
    auto pname = k.Text(u"Name");
    if (!port || !pname) continue;
    AddPrinter(s, *pname, *port);
  }
  return true;
}

void UpdateShare(SplState& s, const std::shared_ptr<Printer>& p) {
  std::u16string name;
  {
    std::lock_guard lock(s.lock);
    name = p->name;
  }
  auto share = FindShare(name);
  std::optional<std::u16string> lost, gained;
  Block cache;
  DWORD tick = 0;
  {
    std::lock_guard lock(s.lock);
    if (share && !p->share) {
      p->share = share;
      CountShare(s, +1);
      gained = share;
    } else if (share && !EqualNoCase(*share, *p->share)) {
      lost = p->share;
      p->share = share;
      gained = share;
    } else if (!share && p->share) {
      lost = p->share;
      p->share.reset();
      CountShare(s, -1);
    }
    if (!p->broadcast) return;
    if (gained && p->attachedPort)
      if (auto inst = FindInstance(s, p->name, *p->attachedPort)) {
        cache = inst->cache;
        tick = inst->rec.updateTick;
      }
  }
  // Broadcast mode: every computer learns that the old share is gone and gets the block under the new one.
  if (lost) MailControl(s, u"*", *lost, SMCTL_SERVERLOST);
  if (gained && cache) MailBlock(s, u"*", *gained, cache, tick);
}

namespace {

// Moves the printer's Overlay settings to its new name: every subkey of the old name's "Overlay" key
// is made again below the new name's with its default value, and deleted from the old one, last
// subkey first; when all moved, the old "Overlay" key goes too (a subkey that could not be moved
// keeps it).
void MoveOverlay(const std::u16string& oldName, const std::u16string& newName) {
  const std::u16string from = SettingsKey(oldName) + u"\\Overlay", to = SettingsKey(newName) + u"\\Overlay";
  Key old;
  if (!old.Open(HKEY_LOCAL_MACHINE, from, KEY_ALL_ACCESS)) return;
  auto subkeys = old.SubKeys();
  bool all = true;
  for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) {
    Key src, dst;
    if (!src.Open(HKEY_LOCAL_MACHINE, from + u"\\" + *it) || !dst.Create(HKEY_LOCAL_MACHINE, to + u"\\" + *it)) {
      all = false;
      continue;
    }
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(src.get(), nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size <= 64 * 1024) {
      std::vector<BYTE> data(size);
      if (RegQueryValueExW(src.get(), nullptr, nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
          RegSetValueExW(dst.get(), nullptr, 0, type, data.data(), size) != ERROR_SUCCESS) {
        all = false;
        continue;
      }
    }
    if (RegDeleteTreeW(old.get(), it->c_str()) != ERROR_SUCCESS) all = false;
  }
  if (all) RegDeleteKeyW(HKEY_LOCAL_MACHINE, from.c_str());
}

// Sets the printer's bidirectional-support attribute through its level-2 information.
void EnableBidi(const std::u16string& printer) {
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!OpenPrinterW(printer.c_str(), &h, &defaults)) return;
  DWORD needed = 0;
  GetPrinterW(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed && GetPrinterW(h, 2, buffer.data(), needed, &needed)) {
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
    if (!(info->Attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI)) {
      info->Attributes |= PRINTER_ATTRIBUTE_ENABLE_BIDI;
      SetPrinterW(h, 2, buffer.data(), 0);
    }
  }
  ClosePrinter(h);
}

void RenamePrinter(SplState& s, const std::shared_ptr<Printer>& p, const std::u16string& newName) {
  std::u16string oldName;
  HWND window = nullptr;
  {
    std::lock_guard lock(s.lock);
    oldName = p->name;
    window = p->window;
  }
  if (window) {
    auto payload = BuildDetach(newName, kWidth);  // the new name as a terminated text
    COPYDATASTRUCT cds{SMCD_NEWNAME, DWORD(payload.size()), payload.data()};
    SendMessageTimeoutW(window, WM_COPYDATA, WPARAM(s.window.load()), reinterpret_cast<LPARAM>(&cds),
                        SMTO_BLOCK | SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
  }
  if (!EqualNoCase(oldName, newName)) {
    if (s.callbacks.PrinterNameChange) s.callbacks.PrinterNameChange(ToText(oldName).c_str(), ToText(newName).c_str());
    if (!kNtFamily) MoveOverlay(oldName, newName);
    std::vector<std::shared_ptr<Instance>> renamed;
    {
      std::lock_guard lock(s.lock);
      for (auto& i : s.instances)
        if (EqualNoCase(i->printer, oldName)) {
          i->SetPrinter(newName);
          renamed.push_back(i);
        }
    }
    for (auto& i : renamed) {
      std::lock_guard open(i->openLock);
      if (i->rec.engine && i->rec.table.SetPrinterName)
        i->rec.table.SetPrinterName(i->rec.engine, ToText(newName).c_str());
    }
  }
  {
    std::lock_guard lock(s.lock);
    p->name = newName;
  }
  if constexpr (!kNtFamily) UpdateShare(s, p);
}

void ChangePort(SplState& s, const std::shared_ptr<Printer>& p, const std::u16string& newPort) {
  HWND window = nullptr;
  std::u16string name;
  {
    std::lock_guard lock(s.lock);
    window = p->window;
    p->port = newPort;
    name = p->name;
  }
  if (!kNtFamily) EnableBidi(name);
  if (window) {
    PostMessageW(window, PSWM_CLOSE, WPARAM(s.window.load()), 0);
    StartLauncher(s, name, newPort);
  }
}

}  // namespace

void RemovePrinter(SplState& s, const std::shared_ptr<Printer>& p) {
  HWND window = nullptr;
  std::u16string name;
  {
    std::lock_guard lock(s.lock);
    window = p->window;
    name = p->name;
  }
  if (window && PostMessageW(window, PSWM_PRINTERDELETED, WPARAM(s.window.load()), 0)) {
    // Up to 3 s for the window to close.
    for (int i = 0; i < 60 && IsWindow(window); ++i) Sleep(50);
  }
  if (s.callbacks.DeletePrinter) s.callbacks.DeletePrinter(ToText(name).c_str());
  std::vector<std::shared_ptr<Instance>> gone;
  {
    std::lock_guard lock(s.lock);
    for (auto& i : s.instances)
      if (EqualNoCase(i->printer, name)) gone.push_back(i);
  }
  for (auto& i : gone) {
    FreeInstance(s, i);
    RemoveInstanceFromList(s, i);
  }
  std::optional<std::u16string> lost;
  {
    std::lock_guard lock(s.lock);
    if (p->share) {
      if (p->broadcast) lost = p->share;
      p->share.reset();
      CountShare(s, -1);
    }
    auto& list = s.printers;
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
  }
  if (lost) MailControl(s, u"*", *lost, SMCTL_SERVERLOST);
}

void RescanPrinters(SplState& s) {
  s.rescanRunning = true;
  struct Done {
    SplState& s;
    ~Done() { s.rescanRunning = false; }
  } done{s};
  std::shared_ptr<Printer> vanished;
  std::vector<std::pair<std::shared_ptr<Printer>, std::u16string>> portChanges, renames;
  std::vector<std::u16string> known;
  {
    std::lock_guard lock(s.lock);
    for (auto& p : s.printers) {
      Key k;
      std::optional<DWORD> status;
      if (!k.Open(HKEY_LOCAL_MACHINE, PrinterKey(p->name)) ||
          ((status = k.Dword(u"Status")) && (*status & kPendingDeletion))) {
        vanished = p;
        continue;
      }
      auto port = k.Text(u"Port");
      auto name = k.Text(u"Name");
      if (!port || !name) return;
      if (!EqualNoCase(*port, p->port)) portChanges.emplace_back(p, *port);
      if (*name != p->name) renames.emplace_back(p, *name);
      known.push_back(p->name);
    }
  }
  for (auto& [p, port] : portChanges) ChangePort(s, p, port);
  for (auto& [p, name] : renames) RenamePrinter(s, p, name);
  Key printers;
  if (printers.Open(HKEY_LOCAL_MACHINE, kPrintersKey)) {
    for (const auto& key : printers.SubKeys()) {
      bool inList = false;
      {
        std::lock_guard lock(s.lock);
        inList = FindPrinter(s, key) != nullptr;
      }
      if (inList || !OurDriverFile(key)) continue;
      Key k;
      if (!k.Open(HKEY_LOCAL_MACHINE, PrinterKey(key))) continue;
      if (auto st = k.Dword(u"Status"); st && (*st & kPendingDeletion)) continue;
      auto port = k.Text(u"Port");
      auto name = k.Text(u"Name");
      if (!port || !name) continue;
      if (vanished) {
        RenamePrinter(s, vanished, *name);
        if (!EqualNoCase(*port, vanished->port)) ChangePort(s, vanished, *port);
        UpdateShare(s, vanished);
        vanished.reset();
      } else if (auto p = AddPrinter(s, *name, *port)) {
        (void)p;
      }
    }
  }
  if (vanished) RemovePrinter(s, vanished);
}

bool StartRpcServer(SplState& s) {
  {
    std::lock_guard lock(s.lock);
    if (s.serverStarted) return false;
  }
  // A program that is not installed is not waited for; a start that fails is tried 5 times.
  const auto program = ServerProgram();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(machine::MapPath(program), ec)) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartProgram(s, program, {}, false)) {
      std::lock_guard lock(s.lock);
      s.serverStarted = true;
      return true;
    }
    Sleep(1000);
  }
  return false;
}

// ---- entries ------------------------------------------------------------------------------------

namespace {

// SmSpl_Init of the spooler side `s`.
BOOL SplInit(SplState& s, const Callbacks* callbacks) noexcept {
  return Guarded(FALSE, [&]() -> BOOL {
    if (s.initialised) return TRUE;
    const std::u16string prefix = u"TOVM" + ToUtf16(std::to_string(kModelGroup)) + u"SM_EVENT_RPC_";
    const char16_t* names[] = {u"START", u"STOP", u"TERMINATE"};
    for (int i = 0; i < 3; ++i) s.events[i] = CreateEventW(nullptr, FALSE, FALSE, (prefix + names[i]).c_str());
    StartRpcServer(s);
    s.callbacks = callbacks ? *callbacks : Callbacks{};
    if (!StartWindowThread(s)) {
      for (auto& e : s.events)
        if (e) CloseHandle(e), e = nullptr;
      return FALSE;
    }
    WCHAR computer[64] = {};
    DWORD size = 64;
    if (GetComputerNameW(computer, &size)) s.computer.assign(computer, std::min<DWORD>(size, 15));
    ScanPrinters(s);
    if (kModelGroup == 1)
      StartProgram(s, machine::SystemDirectory() + u"\\spool\\drivers\\w32x86\\3\\TOVM1LAK.EXE", {u"!S"}, true);
    s.initialised = true;
    return TRUE;
  });
}

// SmSpl_OpenPrinter of the spooler side `s`.
BOOL SplOpenPrinter(SplState& s, const TChar* printerName, const TChar* portName, HANDLE port, MonitorTable* monitor,
                    PortRecord** instance) noexcept {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!printerName || !portName || !instance) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *instance = nullptr;
    const std::u16string printer = FromText(printerName), portText = FromText(portName);
    if (printer.empty() || portText.empty() || printer.size() > 260 || portText.size() > 260)
      return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<Instance> inst;
    {
      std::lock_guard lock(s.lock);
      inst = FindInstance(s, printer, portText);
    }
    if (!inst) {
      if (!OurDriverFile(printer)) return Fail(ERROR_INVALID_PRINTER_NAME, FALSE);
      // Looked up and inserted under one hold of the lock: two opens of one pair make one instance.
      std::lock_guard lock(s.lock);
      inst = FindInstance(s, printer, portText);
      if (!inst) {
        inst = std::make_shared<Instance>(s);
        inst->SetPrinter(printer);
        inst->port = portText;
        inst->portText = ToText(portText);
        inst->rec.tag = SMSPL_PORT_TAG;
        inst->rec.portName = inst->portText.c_str();
        if (!s.instances.empty()) s.instances.back()->rec.next = &inst->rec;
        s.instances.push_back(inst);
      }
    }
    // The engine library is loaded and bound before the open lock is taken (the loader's lock is
    // never taken under an open lock); a library that another open bound first is given back after it.
    HMODULE loaded = nullptr;
    bool needLibrary = false, bound = false;
    EngineTable table{};
    {
      std::lock_guard open(inst->openLock);
      needLibrary = !inst->rec.engineModule;
    }
    if (needLibrary) {
      auto file = OurDriverFile(printer);
      std::u16string library = file ? EngineLibraryName(*file) : std::u16string();
      loaded = library.empty() ? nullptr : LoadLibraryW(library.c_str());
      using PfnInit = BOOL (*)(const TChar* registryKey, EngineTable* table);
      auto init = loaded ? reinterpret_cast<PfnInit>(GetProcAddress(loaded, "EMON_Init")) : nullptr;
      table.size = sizeof(EngineTable);
      const TString key = ToText(MonitorKey(kModelGroup));
      bound = init && init(key.c_str(), &table) && table.Open && table.Close;
    }
    struct GiveBack {
      HMODULE* module;
      ~GiveBack() {
        if (*module) FreeLibrary(*module);
      }
    } giveBack{&loaded};  // declared before the open lock: runs after it is let go
    // One open at a time per instance: no second engine for a pair.
    std::unique_lock open(inst->openLock);
    if (!inst->rec.engineModule) {
      if (!bound) {
        const DWORD error = loaded ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND;
        open.unlock();
        RemoveInstanceFromList(s, inst);
        if (loaded) FreeLibrary(loaded);
        loaded = nullptr;
        return Fail(error, FALSE);
      }
      inst->rec.table = table;
      inst->rec.engineModule = loaded;
      loaded = nullptr;
    }
    if (!inst->rec.engine) {
      HANDLE engine = nullptr;
      if (!inst->rec.table.Open(inst->portText.c_str(), port, monitor, &engine, inst.get(), StatusCallback,
                                inst->printerText.c_str()))
        return FALSE;
      inst->rec.engine = engine;
      inst->SetFlag(SMSPL_FLAG_CLOSING, false);
    }
    *instance = &inst->rec;
    return TRUE;
  });
}

// SmSpl_ClosePort of the spooler side `s`.
BOOL SplClosePort(SplState& s, const TChar* portName) noexcept {
  return Guarded(TRUE, [&]() -> BOOL {
    if (!portName) return TRUE;
    const std::u16string port = FromText(portName);
    std::vector<std::shared_ptr<Instance>> hit;
    std::vector<HWND> refresh;
    std::vector<std::u16string> lost;  // shares of broadcast printers watched on this port
    {
      std::lock_guard lock(s.lock);
      for (auto& i : s.instances)
        if (EqualNoCase(i->port, port)) {
          hit.push_back(i);
          auto p = i->Closing() ? nullptr : FindPrinter(s, i->printer);  // engine open (closing clear)
          if (p && p->share && p->broadcast && p->attachedPort && EqualNoCase(*p->attachedPort, port))
            lost.push_back(*p->share);
        }
      for (auto& p : s.printers)
        if (p->window && p->attachedPort && EqualNoCase(*p->attachedPort, port)) refresh.push_back(p->window);
    }
    // Engines are closed with the list lock released: closing waits for the engine's notify thread,
    // which may be waiting for that lock inside the status callback.
    for (auto& i : hit) CloseEngine(s, *i);
    for (auto& share : lost) MailControl(s, u"*", share, SMCTL_SERVERLOST);
    for (HWND w : refresh) PostMessageW(w, PSWM_REFRESH, 0, 0);
    return TRUE;
  });
}

// SmSpl_Terminate of the spooler side `s`.
BOOL SplTerminate(SplState& s) noexcept {
  return Guarded(TRUE, [&]() -> BOOL {
    if (!s.initialised) return TRUE;
    while (s.rescanRunning.load()) Sleep(50);
    for (;;) {
      std::shared_ptr<Printer> p;
      {
        std::lock_guard lock(s.lock);
        if (s.printers.empty()) break;
        p = s.printers.front();
      }
      RemovePrinter(s, p);
    }
    // Instances of printers that were never in the list.
    for (;;) {
      std::shared_ptr<Instance> i;
      {
        std::lock_guard lock(s.lock);
        if (s.instances.empty()) break;
        i = s.instances.front();
      }
      FreeInstance(s, i);
      RemoveInstanceFromList(s, i);
    }
    StopWindowThread(s);
    {
      std::lock_guard lock(s.lock);
      if (s.serverStarted) SignalEvent(s, 2);
      s.serverStarted = false;
      s.sharedCount = 0;
      ReapChildren(s);
    }
    for (auto& e : s.events)
      if (e) CloseHandle(e), e = nullptr;
    s.initialised = false;
    return TRUE;
  });
}

}  // namespace

// ---- the owner ------------------------------------------------------------------------------------

// Made when the library is loaded and ended when it is unloaded; SmSpl_Terminate leaves it ready for
// another SmSpl_Init.
StatusManager g_statusManager;

}  // namespace tova::sm

using namespace tova::sm;

TOVA_EXPORT BOOL SmSpl_Init(const Callbacks* callbacks) noexcept { return SplInit(g_statusManager.spl, callbacks); }

TOVA_EXPORT BOOL SmSpl_OpenPrinter(const TChar* printerName, const TChar* portName, HANDLE port, MonitorTable* monitor,
                                   PortRecord** instance) noexcept {
  return SplOpenPrinter(g_statusManager.spl, printerName, portName, port, monitor, instance);
}

TOVA_EXPORT BOOL SmSpl_ClosePort(const TChar* portName) noexcept { return SplClosePort(g_statusManager.spl, portName); }

TOVA_EXPORT BOOL SmSpl_Terminate() noexcept { return SplTerminate(g_statusManager.spl); }
