// tova status: a VX-20 on an emulated USB port, the status manager opened for it the way the language
// monitor opens it, and a status window in this process that prints every status block it is sent.
// tova job: sends a job request to the SM window of a machine root from another process.
//   tova status [--root DIR] [--seconds N] [--demo]
//       --demo opens and closes the cover, takes the paper away and jams the printer in turns, so that
//       the status changes on its own; without it the printer stays as it is (change it with `tova job`)
//   Two machines (each its own root, named by --computer and a host table of --host NAME=ADDRESS):
//   tova status ... --share SHARE [--allow ADDRESSES] [--push]
//       the print server: the VX-20 shared as SHARE, the RPC server program TOVM2RS (from this program's
//       folder) installed and started by the status manager; job requests taken from ADDRESSES (the RPC
//       server's "AllowedClients"); --push: status changes pushed to every machine of the host table
//   tova status --server NAME --share SHARE [--push] [--poll-interval MS] [--request REQUEST]...
//       a client's status window on \\NAME\SHARE (polling, or push mode), printing what arrives, and
//       sending the job requests given (pause, resume, cancel, cleaning) in order: a cleaning page once a
//       block shows the printer ready, the others for the job a block names; a request after a pause
//       waits until the printer shows itself paused, one after a resume until it no longer does;
//       --until-done ends the watch (before --seconds) two blocks after the last request went
//   tova job pause|resume|cancel|cleaning [--root DIR] [--job ID] [--printer NAME]
#include "sm_commands.h"

#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "engine/engine_table.h"
#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_net.h"
#include "statusmgr/sm_psw.h"
#include "statusmgr/sm_spl.h"
#include "testbed.h"
#include "win/clock.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/net.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"
#include "win/text.h"
#include "win/user.h"

namespace tova::sm_commands {

namespace {

namespace em = tova::emulator;
using namespace std::chrono_literals;

constexpr char16_t kPrinter[] = u"VX-20";
constexpr char16_t kPort[] = u"USB001";

// The client side of `tova status`: the server and share watched, the job requests, the poll interval.
struct ClientOptions {
  std::u16string server;
  std::vector<std::string> requests;
  bool untilDone = false;  // end once the requests have gone and two blocks have come after the last
  DWORD pollInterval = 0;  // the client's PollingInterval1 (0: the default)
};
DWORD g_lastStatus = 0xFFFFFFFF;  // the status word of the last block printed
DWORD g_lastJob = 0;              // the job it names (0: none)
std::size_t g_blocks = 0;         // blocks printed

struct Bit {
  DWORD bit;
  const char* name;
};
constexpr Bit kStatusBits[] = {
    {PST_PAUSED, "paused"},           {PST_NO_CARTRIDGE, "no cartridge"},  {PST_ENGINE_OTHER_JOB, "other job"},
    {PST_ERROR_FLAG, "error"},        {PST_TONER_EMPTY, "toner empty"},    {PST_WASTE_TONER_FULL, "waste toner full"},
    {PST_PLEASE_WAIT, "please wait"}, {PST_FUSER_ERROR, "fuser error"},    {PST_POWER_SAVE, "power save"},
    {PST_CLEANING, "cleaning"},       {PST_HOST_MEMORY_LOW, "memory low"}, {PST_PAGE_STOPPED, "page stopped"},
    {PST_SOURCE_EMPTY, "tray empty"}, {PST_OUT_OF_PAPER, "out of paper"},  {PST_PAPER_MISMATCH, "paper mismatch"},
    {PST_BAD_PAPER_SIZE, "bad size"}, {PST_TONER_MIXING, "toner mixing"},  {PST_DEVICE_ERROR, "device error"},
    {PST_COVER_OPEN, "cover open"},   {PST_PAPER_JAM, "paper jam"},        {PST_PRINTER_ERROR, "printer error"},
    {PST_DEVICE_BUSY, "busy"},        {PST_INCOMPATIBLE, "incompatible"},  {PST_COMM_ERROR, "no connection"},
    {PST_NETWORK_ERROR, "network"},   {PST_PORT_BUSY, "port busy"},        {PST_UNSUPPORTED_PORT, "unsupported port"},
};
constexpr Bit kStateBits[] = {
    {JS_ACTIVE, "active"},
    {JS_CLEANING_REQUEST, "cleaning asked"},
    {JS_CANCELLING, "cancelling"},
    {JS_PAUSE_REQUEST, "pause asked"},
    {JS_DOC_STARTED, "document"},
    {JS_PORT_OPEN, "port open"},
    {JS_RESERVED, "reserved"},
    {JS_IDENTIFIED, "identified"},
    {JS_PRINTING_ENABLED, "printing enabled"},
};

std::string Names(DWORD word, std::span<const Bit> bits) {
  std::string out;
  for (const auto& b : bits)
    if (word & b.bit) out += (out.empty() ? "" : ", ") + std::string(b.name);
  return out.empty() ? "-" : out;
}

void PrintBlock(const engine::FlatStatusBlock& b) {
  using namespace engine::status_block;
  auto w = [&](std::size_t offset) { return b.words[offset / 4]; };
  std::printf("[%lu ms] status %08x (%s)\n", (unsigned long)GetTickCount(), w(kStatusWord),
              Names(w(kStatusWord), kStatusBits).c_str());
  std::printf("  engine %08x (%s), warnings %u\n", w(kEngineState), Names(w(kEngineState), kStateBits).c_str(),
              w(kWarningWord));
  if (b.deviceId) std::printf("  device %s\n", ToUtf8(*b.deviceId).c_str());
  for (std::size_t i = 0; i < b.paperCodes.size(); ++i)
    if (b.paperCodes[i] != 0xFFFF)
      std::printf("  tray %zu: paper %u %s\n", i + 1, b.paperCodes[i],
                  b.paperNames[i] ? ToUtf8(*b.paperNames[i]).c_str() : "");
  if (w(kJobId))
    std::printf("  job %u of %s on %s \"%s\": %u of %u pages fed, %u delivered\n", w(kJobId),
                b.user ? ToUtf8(*b.user).c_str() : "?", b.machine ? ToUtf8(*b.machine).c_str() : "?",
                b.document ? ToUtf8(*b.document).c_str() : "", w(kPagesFed), w(kExpectedPages), w(kPagesDelivered));
  std::fflush(stdout);
}

LRESULT WatchProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(cds->lpData), cds->cbData);
    if (cds->dwData == SMCD_STATUS) {
      if (auto b = engine::ReadFlatStatusBlock(bytes)) {
        g_lastStatus = b->words[engine::status_block::kStatusWord / 4];
        g_lastJob = b->words[engine::status_block::kJobId / 4];
        ++g_blocks;
        PrintBlock(*b);
      }
    } else if (cds->dwData == SMCD_CONTROL) {
      if (auto c = sm::ParseControl(bytes)) std::printf("control %u\n", *c);
    } else if (cds->dwData == SMCD_NEWNAME) {
      if (auto n = sm::ParseNewName(bytes)) std::printf("printer renamed to %s\n", ToUtf8(*n).c_str());
    }
    return 0;
  }
  if (m == PSWM_REFRESH) std::printf("port closed\n");
  if (m == PSWM_PRINTERDELETED) std::printf("printer deleted\n");
  return DefWindowProcW(h, m, w, l);
}

// A hidden status window of this process that prints what the status manager sends it.
HWND MakeWatchWindow(const char16_t* title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WatchProc;
  wc.lpszClassName = u"PSWM2WindowClass";
  RegisterClassW(&wc);
  return CreateWindowExW(0, u"PSWM2WindowClass", title, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

HWND SmWindow() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sm::MonitorKey(2).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  DWORD word = 0, size = 4, type = 0;
  LONG rc = RegQueryValueExW(key, kSmWindowHandleValue, nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != 4) return nullptr;
  HWND h = reinterpret_cast<HWND>(std::uintptr_t(word));
  return IsWindow(h) ? h : nullptr;
}

bool SendCopyData(HWND to, ULONG_PTR code, std::vector<std::uint8_t> payload) {
  COPYDATASTRUCT cds{code, DWORD(payload.size()), payload.data()};
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(to, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

std::optional<DWORD> RequestCode(const std::string& request) {
  if (request == "pause") return JOBREQ_PAUSE;
  if (request == "resume") return JOBREQ_RESUME;
  if (request == "cancel") return JOBREQ_CANCEL;
  if (request == "cleaning") return JOBREQ_CLEANING;
  return std::nullopt;
}

void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

// A fresh machine root named and with its host table.
bool MakeNamedRoot(const std::filesystem::path& root, const NetOptions& net) {
  std::string refusal;
  if (!testbed::MakeMachineRoot(root, &refusal)) {
    std::fprintf(stderr, "tova status: %s\n", refusal.c_str());
    return false;
  }
  NameMachine(net);
  return true;
}

// When the next job request may go, from the last block: a cleaning page while the printer is ready;
// pause, resume and cancel once a block names a job (the status manager takes them only for the job
// its latest block names). A request after a pause waits until the printer shows itself paused, one
// after a resume until it no longer does.
bool MayRequest(const std::string& request, const std::string& previous) {
  if (g_lastStatus == 0xFFFFFFFF) return false;
  if (previous == "pause" && !(g_lastStatus & PST_PAUSED)) return false;
  if (previous == "resume" && (g_lastStatus & PST_PAUSED)) return false;
  if (request == "cleaning") return g_lastStatus == 0;
  return g_lastJob != 0;
}

// A client's status window on a printer another machine shares.
int Client(const std::filesystem::path& root, int seconds, const NetOptions& net, const ClientOptions& client) {
  if (!MakeNamedRoot(root, net)) return 1;
  const std::u16string printer = u"\\\\" + client.server + u"\\" + net.share;
  SetDword(sm::PrinterSettingsKey(printer, 2, u"OPTION"), u"PollingMode", net.push ? 0 : 1);
  if (client.pollInterval)
    SetDword(sm::PrinterSettingsKey(printer, 2, u"OPTION"), u"PollingInterval1", client.pollInterval);
  HMODULE smModule = LoadLibraryW(u"TOVM2SMN.DLL");
  auto proc = [&](const char* name) { return smModule ? GetProcAddress(smModule, name) : nullptr; };
  auto open = reinterpret_cast<PFN_SmPsw_OpenPrinter>(proc("SmPsw_OpenPrinter"));
  auto close = reinterpret_cast<PFN_SmPsw_ClosePrinter>(proc("SmPsw_ClosePrinter"));
  auto jobRequest = reinterpret_cast<PFN_SmPsw_JobRequest>(proc("SmPsw_JobRequest"));
  auto startPolling = reinterpret_cast<PFN_SmPsw_StartPolling>(proc("SmPsw_StartPolling"));
  auto stopPolling = reinterpret_cast<PFN_SmPsw_StopPolling>(proc("SmPsw_StopPolling"));
  if (!open || !close || !jobRequest || !startPolling || !stopPolling) {
    std::fprintf(stderr, "tova status: the status manager cannot be loaded\n");
    return 1;
  }
  HWND me = MakeWatchWindow(u"tova status");
  HANDLE h = nullptr;
  if (!me || !open(me, printer.c_str(), printer.c_str(), &h)) {
    std::fprintf(stderr, "tova status: %s cannot be opened (error %u)\n", ToUtf8(printer).c_str(), GetLastError());
    return 1;
  }
  std::printf("watching %s in %s mode\n", ToUtf8(printer).c_str(), net.push ? "push" : "polling");
  std::fflush(stdout);
  if (!net.push) startPolling(h);
  std::size_t next = 0;          // the next of the job requests
  std::size_t blocksAtLast = 0;  // blocks printed when the last request went
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (seconds <= 0 || std::chrono::steady_clock::now() < end) {
    if (client.untilDone && next == client.requests.size() && g_blocks >= blocksAtLast + 2) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (next < client.requests.size() &&
        MayRequest(client.requests[next], next > 0 ? client.requests[next - 1] : std::string())) {
      const std::string& request = client.requests[next++];
      const DWORD job = request == "cleaning" ? 0 : g_lastJob;
      const BOOL done = jobRequest(h, *RequestCode(request), job);
      std::printf("job request %s%s: %s\n", request.c_str(), job ? (" (job " + std::to_string(job) + ")").c_str() : "",
                  done ? "done" : "failed");
      std::fflush(stdout);
      blocksAtLast = g_blocks;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!net.push) stopPolling(h);
  close(h);
  DestroyWindow(me);
  return 0;
}

int Status(const std::filesystem::path& root, int seconds, bool demo, const NetOptions& net,
           const ClientOptions& client) {
  if (!client.server.empty()) return Client(root, seconds, net, client);
  if (!MakeNamedRoot(root, net)) return 1;
  auto shared = std::make_shared<em::ProtocolPeer>();
  em::ProtocolPeer& peer = *shared;
  if (!spooler::AddPortForMonitor(kPort, spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE)) {
    std::fprintf(stderr, "tova status: adding the port failed (error %u)\n", GetLastError());
    return 1;
  }
  auto device = std::make_shared<em::StreamPortDevice>();
  device->KeepReceived(false);  // the printer runs as long as the command
  device->AttachPeer(shared);
  spooler::ConnectUsbPort(kPort, device);
  struct Disconnect {
    ~Disconnect() { spooler::DisconnectPort(kPort); }
  } disconnect;
  // The NT 4.0 driver registered with its language monitor, and the printer on the port.
  std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
  std::u16string driverFile = dir + u"TOVM2N.DLL", config = dir + u"TOVM2UIN.DLL", driverName = u"Zerak VX-20";
  std::u16string monitorName = u"TOVM2 Monitor", raw = u"RAW", printProcessor = u"WinPrint";
  std::u16string printerText = kPrinter, portText = kPort;
  DRIVER_INFO_3W d{};
  d.cVersion = 2;
  d.pName = driverName.data();
  d.pDriverPath = driverFile.data();
  d.pDataFile = driverFile.data();
  d.pConfigFile = config.data();
  d.pMonitorName = monitorName.data();
  d.pDefaultDataType = raw.data();
  PRINTER_INFO_2W p{};
  p.pPrinterName = printerText.data();
  p.pPortName = portText.data();
  p.pDriverName = driverName.data();
  p.pPrintProcessor = printProcessor.data();
  std::u16string share = net.share;
  if (!share.empty()) {
    p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    p.pShareName = share.data();
    PrepareServer(net, kPrinter);
  }
  HANDLE added = AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&d))
                     ? AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&p))
                     : nullptr;
  if (!added) {
    std::fprintf(stderr, "tova status: adding the printer failed (error %u)\n", GetLastError());
    return 1;
  }
  ClosePrinter(added);
  HMODULE pm = LoadLibraryW(u"TOVM2PTN.DLL");
  HMODULE smModule = LoadLibraryW(u"TOVM2SMN.DLL");
  auto pmInit = pm ? reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(pm, "InitializeMonitorEx")) : nullptr;
  auto init = smModule ? reinterpret_cast<PFN_SmSpl_Init>(GetProcAddress(smModule, "SmSpl_Init")) : nullptr;
  auto open =
      smModule ? reinterpret_cast<PFN_SmSpl_OpenPrinter>(GetProcAddress(smModule, "SmSpl_OpenPrinter")) : nullptr;
  auto closePort =
      smModule ? reinterpret_cast<PFN_SmSpl_ClosePort>(GetProcAddress(smModule, "SmSpl_ClosePort")) : nullptr;
  auto terminate =
      smModule ? reinterpret_cast<PFN_SmSpl_Terminate>(GetProcAddress(smModule, "SmSpl_Terminate")) : nullptr;
  MONITOR table{};
  std::u16string registryRoot;
  if (!pmInit || !init || !open || !closePort || !terminate || !pmInit(registryRoot.data(), &table)) {
    std::fprintf(stderr, "tova status: the port manager or the status manager cannot be loaded\n");
    return 1;
  }
  SMSPL_CALLBACKS callbacks{};
  if (!init(&callbacks)) {
    std::fprintf(stderr, "tova status: the status manager did not start (error %u)\n", GetLastError());
    return 1;
  }
  HANDLE port = nullptr;
  std::u16string portName = kPort, printerName = kPrinter;
  SmSplPort* instance = nullptr;
  if (!table.pfnOpenPortEx(portName.data(), printerName.data(), &port, spooler::UsbPortMonitor()) ||
      !open(kPrinter, kPort, port, &table, &instance)) {
    std::fprintf(stderr, "tova status: the printer's port did not open (error %u)\n", GetLastError());
    terminate();
    return 1;
  }
  HWND me = MakeWatchWindow(u"tova status");
  HWND sm = SmWindow();
  std::printf("machine root %s: printer \"VX-20\" on the emulated port USB001; SM window %lx\n", root.c_str(),
              (unsigned long)reinterpret_cast<std::uintptr_t>(sm));
  if (!share.empty()) ShowShare(net);
  std::printf("send job requests with: tova job pause|resume|cancel|cleaning --root %s\n", root.c_str());
  std::fflush(stdout);
  if (!me || !sm ||
      !SendCopyData(sm, SMCD_ATTACH, sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(me)), kPrinter, kPort))) {
    std::fprintf(stderr, "tova status: the status window could not attach\n");
    terminate();
    return 1;
  }
  // Each state of the demo lasts longer than the engine's status poll, so every change is seen.
  constexpr auto kDemoStep = 5s;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int step = 0;
  auto nextChange = std::chrono::steady_clock::now() + 1s;
  while (seconds <= 0 || std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (demo && std::chrono::steady_clock::now() >= nextChange) {
      switch (step++ % 6) {
        case 0: peer.SetCoverOpen(true); break;
        case 1: peer.SetCoverOpen(false); break;
        case 2: peer.SetPaperOut(1, true); break;
        case 3: peer.SetPaperOut(1, false); break;
        case 4: peer.SetJam(true); break;
        case 5: peer.SetJam(false); break;
      }
      nextChange += kDemoStep;
    }
    std::this_thread::sleep_for(20ms);
  }
  SendCopyData(sm, SMCD_DETACH, sm::BuildDetach(kPrinter));
  DestroyWindow(me);
  closePort(kPort);
  table.pfnClosePort(port);
  terminate();
  return 0;
}

int Job(const std::filesystem::path& root, const std::string& request, DWORD jobId, const std::u16string& printer) {
  DWORD code = 0;
  if (request == "pause")
    code = JOBREQ_PAUSE;
  else if (request == "resume")
    code = JOBREQ_RESUME;
  else if (request == "cancel")
    code = JOBREQ_CANCEL;
  else if (request == "cleaning")
    code = JOBREQ_CLEANING;
  else {
    std::fprintf(stderr, "tova job: pause, resume, cancel or cleaning, not \"%s\"\n", request.c_str());
    return 2;
  }
  // Only a machine root made here is used; any other folder is left as it is.
  std::string refusal;
  if (!testbed::UseExistingMachineRoot(root, &refusal, false)) {
    std::fprintf(stderr, "tova job: %s\n", refusal.c_str());
    return 1;
  }
  if (RegistryDamaged("tova job")) return 1;
  HWND sm = SmWindow();
  if (!sm) {
    std::fprintf(stderr, "tova job: no status manager runs on %s (\"LP Window handle\" names no window)\n",
                 root.c_str());
    return 1;
  }
  if (!SendCopyData(sm, SMCD_JOBREQUEST, sm::BuildJobRequest(code, jobId, printer))) {
    std::fprintf(stderr, "tova job: the SM window did not answer (error %u)\n", GetLastError());
    return 1;
  }
  std::printf("sent %s (job %u) for \"%s\" to the SM window %lx\n", request.c_str(), jobId, ToUtf8(printer).c_str(),
              (unsigned long)reinterpret_cast<std::uintptr_t>(sm));
  return 0;
}

}  // namespace

bool RegistryDamaged(const char* who) {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  if (rc != ERROR_REGISTRY_CORRUPT) return false;
  const std::string damage = registry::Damage();
  std::fprintf(stderr, "%s: %s\n", who,
               damage.empty() ? "the registry of the machine root is damaged" : damage.c_str());
  return true;
}

int TakeNetOption(const std::string& arg, const char* next, NetOptions* net) {
  if (arg == "--push") {
    net->push = true;
    return 1;
  }
  if (arg != "--computer" && arg != "--host" && arg != "--share" && arg != "--allow") return 0;
  if (!next) {
    std::fprintf(stderr, "tova: %s needs a value\n", arg.c_str());
    return -1;
  }
  const std::string text = next;
  if (arg == "--host") {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "tova: --host takes NAME=ADDRESS, not %s\n", next);
      return -1;
    }
    net->hosts.emplace_back(ToUtf16(text.substr(0, eq)), text.substr(eq + 1));
  } else {
    (arg == "--computer" ? net->computer : arg == "--share" ? net->share : net->allow) = ToUtf16(text);
  }
  return 2;
}

void ShowShare(const NetOptions& net) {
  WCHAR computer[64] = {};
  DWORD size = 64;
  GetComputerNameW(computer, &size);
  std::printf("shared as \\\\%s\\%s%s\n", ToUtf8(computer).c_str(), ToUtf8(net.share).c_str(),
              net.push ? ", status changes pushed to every machine of the host table" : "");
}

void NameMachine(const NetOptions& net) {
  if (!net.computer.empty()) net::SetRootComputerName(net.computer);
  for (const auto& [name, address] : net.hosts) net::SetHost(name, address);
}

void PrepareServer(const NetOptions& net, const std::u16string& printer) {
  const char* bin = std::getenv("TOVA_BIN");
  std::error_code ec;
  const std::filesystem::path folder =
      bin ? std::filesystem::path(bin) : std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto program = machine::MapPath(machine::SystemDirectory() + u"\\TOVM2RS.EXE");
  std::filesystem::create_directories(program.parent_path(), ec);
  std::filesystem::create_symlink(folder / "TOVM2RS", program, ec);
  if (ec) std::fprintf(stderr, "tova: the RPC server program was not installed (%s)\n", ec.message().c_str());
  if (!net.allow.empty()) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zerak\\TOVM2\\RPC Server", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
      RegSetValueExW(key, u"AllowedClients", 0, REG_SZ, reinterpret_cast<const BYTE*>(net.allow.c_str()),
                     DWORD((net.allow.size() + 1) * 2));
      RegCloseKey(key);
    }
  }
  if (net.push) SetDword(sm::PrinterSettingsKey(printer, 2, u"OPTION"), u"PollingMode", 0);
}

StatusWatch::~StatusWatch() {
  if (sm_) SendCopyData(sm_, SMCD_DETACH, sm::BuildDetach(printer_.c_str()));
  if (me_) DestroyWindow(me_);
}

bool StatusWatch::Attach(const std::u16string& printer, const std::u16string& port) {
  HWND sm = SmWindow();
  if (!sm) return false;
  if (!me_) {
    me_ = MakeWatchWindow(u"tova print");
    if (!me_) return false;
  }
  if (!SendCopyData(sm, SMCD_ATTACH,
                    sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(me_)), printer.c_str(), port.c_str())))
    return false;
  sm_ = sm;
  printer_ = printer;
  return true;
}

void StatusWatch::Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

int Run(const std::string& command, int argc, char** argv) {
  std::filesystem::path root = "out/sm-machine";
  int seconds = 0;
  bool demo = false;
  DWORD jobId = 0;
  std::u16string printer = kPrinter;
  std::vector<std::string> words;
  NetOptions net;
  ClientOptions client;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--demo" && command == "status") {
      demo = true;
    } else if (arg == "--root") {
      const char* v = value();
      if (!v) return 2;
      root = v;
    } else if (arg == "--seconds" && command == "status") {
      const char* v = value();
      if (!v) return 2;
      seconds = std::atoi(v);
    } else if (arg == "--job" && command == "job") {
      const char* v = value();
      if (!v) return 2;
      jobId = DWORD(std::strtoul(v, nullptr, 10));
    } else if (arg == "--printer" && command == "job") {
      const char* v = value();
      if (!v) return 2;
      printer = ToUtf16(v);
    } else if (arg == "--until-done" && command == "status") {
      client.untilDone = true;
    } else if (command == "status" && (arg == "--server" || arg == "--request" || arg == "--poll-interval")) {
      const char* v = value();
      if (!v) return 2;
      if (arg == "--server") client.server = ToUtf16(v);
      if (arg == "--request") client.requests.emplace_back(v);
      if (arg == "--poll-interval") client.pollInterval = DWORD(std::strtoul(v, nullptr, 10));
    } else if (const int taken =
                   command == "status" ? TakeNetOption(arg, i + 1 < argc ? argv[i + 1] : nullptr, &net) : 0) {
      if (taken < 0) return 2;
      i += taken - 1;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "tova %s: %s is not an option of %s\n", command.c_str(), arg.c_str(), command.c_str());
      return 2;
    } else {
      words.push_back(arg);
    }
  }
  if (command == "status" && !client.server.empty() && net.share.empty()) return 2;
  for (const auto& request : client.requests)
    if (!RequestCode(request)) return 2;
  if (command == "status" && words.empty()) return Status(std::filesystem::absolute(root), seconds, demo, net, client);
  if (command == "job" && words.size() == 1) return Job(std::filesystem::absolute(root), words[0], jobId, printer);
  std::fprintf(stderr,
               "usage: tova status [--root DIR] [--seconds N] [--demo] [--computer NAME] [--host NAME=ADDRESS]...\n"
               "                   [--share SHARE [--allow ADDRESSES] [--push]]\n"
               "       tova status --server NAME --share SHARE [--push] [--poll-interval MS]\n"
               "                   [--request pause|resume|cancel|cleaning]... [--until-done] ...\n"
               "       tova job pause|resume|cancel|cleaning [--root DIR] [--job ID] [--printer NAME]\n");
  return 2;
}

}  // namespace tova::sm_commands
