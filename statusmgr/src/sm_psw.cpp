// The status-window side of the status manager: the SmPsw_ exports. Local printers are reached
// through the SM window of this computer's spooler; printers of another computer through its RPC
// server program (SmRpc), with status coming back by mailslot to a receiver thread, polled by a
// polling thread or pushed by the server and watched by a watchdog timer. Each printer record keeps
// the status-window side's state it was opened in, so its threads, its timer and the calls on its
// handle find it there; only SmPsw_OpenPrinter reaches it through the module's one owner.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_table.h"
#include "sm_state.h"
#include "statusmgr/sm_net.h"
#include "statusmgr/sm_psw.h"
#include "tova/smrpc.h"
#include "win/clock.h"
#include "win/export.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/mailslot.h"
#include "win/mpr.h"
#include "win/net.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/system.h"
#include "win/text.h"
#include "win/user.h"

namespace tova::sm {

namespace {

// Opens a printer for a status window and keeps status flowing to that window until the handle is
// closed. A local printer is attached to the SM window by WM_COPYDATA; a printer that resolves to
// a server and share gets RPC bindings, a mailslot and threads. Polls go out over RPC, the
// server's status arrives in the mailslot, and the receiver forwards it to the window and notes
// its sequence number for the next poll. The network and closing flags end the loops, and a close
// joins the threads before it frees the bindings.
constexpr DWORD kPswTag = 0x504C;
constexpr std::size_t kReadBuffer = 65536;

}  // namespace

// The list in psw and each running thread hold a shared reference, so a thread can finish its work
// after the handle was closed. The std::thread members have to be joined before the last reference
// goes, which EndNetwork does.
struct PswPrinter : HandleObject {
  explicit PswPrinter(PswState& s) : psw(s) {}

  PswState& psw;  // the side it was opened in: its list, and the lock of `printer`
  DWORD tag = kPswTag;
  HANDLE handle = nullptr;
  std::u16string printer;  // under psw.lock (renames)
  std::u16string port;
  HWND window = nullptr;
  bool locallyShared = false;
  std::u16string localShare;
  std::u16string server, share, computer;
  ClientSettings settings;
  std::atomic<bool> network{false};
  std::atomic<bool> closing{false};

  // RPC: one call or check at a time per record.
  std::mutex rpcLock;
  // current is null or equal to one of the other two, not a binding of its own, so it is not freed
  // separately.
  RPC_BINDING_HANDLE netbios = nullptr, tcp = nullptr, current = nullptr;

  // The receiver.
  HANDLE mailslot = INVALID_HANDLE_VALUE;
  std::thread receiver;
  std::atomic<bool> receiverDone{true};
  std::atomic<DWORD> lastSequence{0};
  // Lets another thread ask for a reset without touching the assembler, which belongs to the
  // receiver thread alone.
  std::atomic<bool> resetReceiver{false};

  // The polling thread.
  std::thread poller;
  std::atomic<bool> pollerDone{true};
  std::mutex pollLock;
  std::condition_variable pollWake;
  bool pollSignal = false;  // under pollLock
  std::atomic<bool> pollingActive{false};

  // The watchdog.
  std::atomic<bool> checking{false};
  std::thread checker;
  std::mutex checkerLock;
};

namespace {

// The timer carries the record's handle, not its address, so WatchdogProc can look the record up
// and do nothing when it is gone.
UINT_PTR TimerId(const PswPrinter& r) { return UINT_PTR(reinterpret_cast<std::uintptr_t>(r.handle)); }

bool SendCopyData(HWND window, ULONG_PTR code, std::span<const std::uint8_t> payload) {
  COPYDATASTRUCT cds{code, DWORD(payload.size()), const_cast<std::uint8_t*>(payload.data())};
  DWORD_PTR result = 0;
  // The time limit keeps a hung window from blocking the caller for good. True means that the
  // window processed the message; its own answer is dropped.
  return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                             kSendTimeoutMs, &result) != 0;
}

void SendControl(HWND window, DWORD code) { SendCopyData(window, SMCD_CONTROL, BuildControl(code)); }

HWND ReadSmWindow() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, MonitorKey(kModelGroup).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return nullptr;
  DWORD word = 0, size = sizeof word, type = 0;
  const LONG rc = RegQueryValueExW(key, kSmWindowHandleValue, nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != sizeof word || word == 0) return nullptr;
  return reinterpret_cast<HWND>(std::uintptr_t(word));
}

// The printer's "Port" value cut at the first ';'.
std::u16string PortOfPrinter(const std::u16string& printer) {
  HKEY key = nullptr;
  const std::u16string path = u"System\\CurrentControlSet\\control\\Print\\Printers\\" + printer;
  // A backslash in the name would lead into a different key, so such a printer yields no port.
  if (printer.find(u'\\') != std::u16string::npos ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  char16_t buffer[1024] = {};
  // Two bytes of the zeroed buffer are held back, so the text is terminated even when the stored
  // value is not.
  DWORD size = sizeof buffer - 2, type = 0;
  const LONG rc = RegQueryValueExW(key, u"Port", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  std::u16string port(buffer);
  return port.substr(0, port.find(u';'));
}

// "\\server\share" split into its two parts; false for any other form.
bool SplitUnc(std::u16string_view name, std::u16string& server, std::u16string& share) {
  if (!name.starts_with(u"\\\\")) return false;
  name.remove_prefix(2);
  const auto slash = name.find(u'\\');
  // \\SRV\Lab gives SRV and Lab, while \\SRV alone, an empty share and \\SRV\Lab\x are refused.
  if (slash == 0 || slash == std::u16string_view::npos || slash + 1 >= name.size()) return false;
  if (name.find(u'\\', slash + 1) != std::u16string_view::npos) return false;
  server = name.substr(0, slash);
  share = name.substr(slash + 1);
  return server.size() <= 255 && share.size() <= 255;
}

// The server and share from the spooler's printer information, else from the port name, else from
// the network connection of the port (one that is only remembered counts).
bool ResolveServerAndShare(PswPrinter& r) {
  HANDLE h = nullptr;
  std::u16string printer = r.printer;
  if (OpenPrinterW(printer.c_str(), &h, nullptr)) {
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    if (needed >= sizeof(PRINTER_INFO_2W) && needed < (1u << 20)) {
      // Elements of 8 bytes give the buffer the alignment that the pointers in PRINTER_INFO_2W
      // need. The size is rounded up, so 601 bytes take 76 elements.
      std::vector<std::uint64_t> buffer((needed + 7) / 8);
      auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
      if (GetPrinterW(h, 2, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed) && info->pServerName &&
          info->pShareName && info->pShareName[0]) {
        std::u16string_view server(info->pServerName);
        if (server.size() > 2) {
          if (server.starts_with(u"\\\\")) server.remove_prefix(2);
          r.server = server;
          r.share = info->pShareName;
        }
      }
    }
    ClosePrinter(h);
    if (!r.server.empty()) return true;
  }
  if (SplitUnc(r.port, r.server, r.share)) return true;
  if (r.port.empty()) return false;
  WCHAR remote[600] = {};
  DWORD length = DWORD(std::size(remote));
  const DWORD rc = WNetGetConnectionW(r.port.c_str(), remote, &length);
  if (rc != NO_ERROR && rc != ERROR_CONNECTION_UNAVAIL) return false;
  if (SplitUnc(remote, r.server, r.share)) return true;
  r.server.clear();
  r.share.clear();
  return false;
}

// The value name of the status query: "GetStatus", a colon and the printer name.
bool AskStatus(const std::u16string& printer) {
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!OpenPrinterW(printer.c_str(), &h, &defaults)) return false;
  DWORD needed = 0, type = 0;
  const DWORD rc = GetPrinterDataW(h, (u"GetStatus:" + printer).c_str(), &type, nullptr, 0, &needed);
  ClosePrinter(h);
  // A zero-length buffer: the answer's size (or nothing) comes back when the query went through.
  return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}

// Returns 1 when nothing usable is stored. SmPsw_GetPrinterStatus treats 0 as no query at all and
// 2 as a query only while the window is visible.
DWORD StatusSense(const std::u16string& printer) {
  HKEY key = nullptr;
  DWORD value = 1;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PrinterSettingsKey(printer, kModelGroup, u"PSW").c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return value;
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, u"StatusSense", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof v)
    value = v;
  RegCloseKey(key);
  return value;
}

// Whether another local printer on the same port (both compared case-insensitively) has a job that
// is printing: the port is busy and no status query can be made now.
bool PortBusy(const std::u16string& printer, const std::u16string& port) {
  DWORD needed = 0, count = 0;
  EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  if (needed == 0) return false;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &count)) return false;
  const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    const auto& info = printers[i];
    if (!info.pPrinterName || !info.pPortName || EqualNoCase(info.pPrinterName, printer) ||
        !EqualNoCase(info.pPortName, port))
      continue;
    HANDLE h = nullptr;
    if (!OpenPrinterW(info.pPrinterName, &h, nullptr)) continue;
    DWORD jobBytes = 0, jobs = 0;
    EnumJobsW(h, 0, 0xFFFFFFFF, 1, nullptr, 0, &jobBytes, &jobs);
    std::vector<BYTE> jobBuffer(jobBytes);
    bool printing = false;
    if (jobBytes && EnumJobsW(h, 0, 0xFFFFFFFF, 1, jobBuffer.data(), jobBytes, &jobBytes, &jobs)) {
      const auto* list = reinterpret_cast<const JOB_INFO_1W*>(jobBuffer.data());
      for (DWORD j = 0; j < jobs && !printing; ++j) printing = (list[j].Status & JOB_STATUS_PRINTING) != 0;
    }
    ClosePrinter(h);
    if (printing) return true;
  }
  return false;
}

bool WindowVisible(HWND window) { return (GetWindowLongPtrW(window, GWL_STYLE) & LONG_PTR(WS_VISIBLE)) != 0; }

// ---- reachability and RPC calls ----------------------------------------------------------------

// Checks of a record that is being closed, or that polls while polling is off, end early as reachable.
bool StopEarly(const PswPrinter& r) {
  return r.closing.load() || (r.settings.pollingMode == 1 && !r.pollingActive.load());
}

void Wait(const PswPrinter& r, DWORD ms) {
  // Sleeps in slices of at most 20 ms so that a close is noticed quickly: 50 ms become 20, 20 and
  // 10.
  for (DWORD waited = 0; waited < ms && !r.closing.load(); waited += 20) Sleep(std::min<DWORD>(20, ms - waited));
}

// Under r.rpcLock.
bool CheckServer(PswPrinter& r) {
  // A binding chosen earlier is tested once and then up to runningRetry times more. Without one,
  // both bindings are tried for openingRetry rounds, the preferred protocol first. True can also
  // mean that the check was given up early, possibly with no current binding, so callers have to
  // test r.current before they make a call.
  if (r.current) {
    RPC_STATUS st = RpcMgmtIsServerListening(r.current);
    // Only RPC_S_NOT_LISTENING is retried; any other error drops the binding at once.
    for (DWORD i = 0; st == RPC_S_NOT_LISTENING && i < r.settings.runningRetry; ++i) {
      if (StopEarly(r)) return true;
      Wait(r, r.settings.retryInterval);
      st = RpcMgmtIsServerListening(r.current);
    }
    if (st == RPC_S_OK) return true;
    r.current = nullptr;  // chosen anew at the next check
    return false;
  }
  RPC_BINDING_HANDLE first = r.settings.tcpip ? r.tcp : r.netbios;
  RPC_BINDING_HANDLE second = r.settings.tcpip ? r.netbios : r.tcp;
  for (DWORD round = 0; round < r.settings.openingRetry; ++round) {
    for (RPC_BINDING_HANDLE b : {first, second}) {
      if (b && RpcMgmtIsServerListening(b) == RPC_S_OK) {
        r.current = b;
        // The protocol that answered becomes the preferred one, in the record and in the registry,
        // so the next open tries it first.
        const DWORD tcpip = b == r.tcp ? 1 : 0;
        r.settings.tcpip = tcpip;
        std::u16string name;
        {
          // psw.lock is taken while rpcLock is held, so code that holds psw.lock must not take
          // rpcLock. The name is copied out to keep the registry write outside psw.lock.
          std::lock_guard lock(r.psw.lock);
          name = r.printer;
        }
        StoreTcpip(name, kModelGroup, tcpip);
        return true;
      }
    }
    if (StopEarly(r)) return true;
    if (round + 1 < r.settings.openingRetry) Wait(r, r.settings.retryInterval);
  }
  return false;
}

// Under r.rpcLock, with a current binding.
bool CallRpc(PswPrinter& r, unsigned short op, const std::vector<std::uint8_t>& in, unsigned char* result) {
  std::vector<BYTE> out;
  // A missing binding, a failed call and a reply that cannot be decoded all come back as false.
  if (!r.current ||
      TovaRpcCall(r.current, ClientInterfaceOf(kModelGroup), op, in.data(), ULONG(in.size()), &out) != RPC_S_OK)
    return false;
  return smrpc::DecodeResult(out, *result);
}

bool PollServer(PswPrinter& r) {
  std::lock_guard lock(r.rpcLock);
  if (!r.network.load() || !CheckServer(r)) return false;
  if (!r.current) return true;  // a check that ended early (closing, or polling switched off)
  smrpc::PollStatusArgs args;
  args.lastSequence = std::int32_t(r.lastSequence.load());
  args.share = r.share;
  args.client = r.computer;
  unsigned char result = 0;
  // Any result other than 1 counts as a failed poll, just like a server that cannot be reached.
  return CallRpc(r, smrpc::kOpPollStatus, smrpc::EncodePollStatus(args), &result) && result == 1;
}

// Tells the window and puts the record back to where a new one starts: sequence 0 for the next
// poll, and a flag that makes the receiver drop a half-joined block before it takes its next
// message.
void ServerLost(PswPrinter& r) {
  SendControl(r.window, SMCTL_SERVERLOST);
  r.lastSequence = 0;
  r.resetReceiver = true;
}

// ---- the receiver, the polling thread and the watchdog ---------------------------------------------

void WatchdogProc(HWND, UINT, UINT_PTR id, DWORD);

void ReceiverThread(std::shared_ptr<PswPrinter> r) {
  BlockAssembler assembler;
  std::vector<std::uint8_t> buffer(kReadBuffer);
  // Resolved once for the thread's lifetime. If it fails, the sender test below drops each
  // message.
  const auto server = net::ResolveComputer(r->server);
  while (r->network.load()) {
    DWORD got = 0;
    if (!ReadFile(r->mailslot, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
      if (!r->network.load() || GetLastError() == ERROR_INVALID_HANDLE) break;
      Sleep(10);
      continue;
    }
    if (got > kMailslotMessageMax) continue;  // longer than one part: dropped
    // Only the server this record polls may send to it.
    std::uint32_t from = 0;
    if (!server || !mailslot::LastSender(r->mailslot, from) || from != *server) continue;
    // In push mode the timer measures silence: setting it again under the same window and id
    // replaces the running one, so it comes due when no accepted message arrives for
    // messageInterval. Values below 10 ms are raised to 10.
    if (r->settings.pollingMode == 0)
      SetTimer(r->window, TimerId(*r), std::max<DWORD>(r->settings.messageInterval, 10), WatchdogProc);
    if (r->resetReceiver.exchange(false)) assembler.Reset();
    auto taken = assembler.Take({buffer.data(), got});
    if (taken.kind == BlockAssembler::Kind::Control) {
      SendControl(r->window, taken.controlCode);
    } else if (taken.kind == BlockAssembler::Kind::Block) {
      // Stored before the window is told, so the next poll carries this number even when the
      // window does not take the block.
      r->lastSequence = taken.firstSequence;
      if constexpr (kNtFamily)
        SendCopyData(r->window, SMCD_STATUS, taken.block);
      else if (auto local = LocalForm(taken.block); !local.empty())
        SendCopyData(r->window, SMCD_STATUS, local);
    }
  }
  if (r->settings.pollingMode == 0) KillTimer(r->window, TimerId(*r));
  r->receiverDone = true;
}

void PollingThread(std::shared_ptr<PswPrinter> r) {
  // Starts idle: until SmPsw_StartPolling sets pollingActive there is no timeout and the thread
  // waits for a signal. Once active, it polls and then sleeps for pollingInterval1 after a success
  // or pollingInterval2 after a failure. A signal ends the sleep early, so starting again during a
  // sleep leads to a poll at once.
  std::unique_lock lock(r->pollLock);
  std::optional<DWORD> timeout;  // none: wait for a signal
  while (r->network.load()) {
    auto signalled = [&] { return r->pollSignal || !r->network.load(); };
    if (timeout)
      r->pollWake.wait_for(lock, std::chrono::milliseconds(*timeout), signalled);
    else
      r->pollWake.wait(lock, signalled);
    r->pollSignal = false;
    if (!r->network.load()) break;
    if (!r->pollingActive.load()) {
      timeout.reset();
      continue;
    }
    // Released for the network call so that the exports and EndNetwork can take pollLock
    // meanwhile. A signal set during the call stays in pollSignal and is seen by the next wait.
    lock.unlock();
    const bool ok = PollServer(*r);
    if (!ok && r->network.load() && !r->closing.load()) ServerLost(*r);
    lock.lock();
    timeout = ok ? r->settings.pollingInterval1 : r->settings.pollingInterval2;
  }
  r->pollerDone = true;
}

void CheckForWatchdog(std::shared_ptr<PswPrinter> r) {
  bool reachable = true;
  {
    // rpcLock is let go before ServerLost sends to the window; the window's thread may be waiting
    // for that lock in SmPsw_JobRequest and could not handle the message.
    std::lock_guard lock(r->rpcLock);
    if (r->network.load()) reachable = CheckServer(*r);
  }
  if (!reachable && r->network.load() && !r->closing.load()) {
    // Stops the timer so that one loss is not reported on each tick; the receiver sets it again
    // with the next accepted message.
    KillTimer(r->window, TimerId(*r));
    ServerLost(*r);
  }
  // Cleared last: from here on WatchdogProc may join this thread and start another.
  r->checking = false;
}

// On the window's thread: the check runs on a worker so the window never waits for the network.
void WatchdogProc(HWND, UINT, UINT_PTR id, DWORD) {
  auto r = LookupHandleAs<PswPrinter>(reinterpret_cast<HANDLE>(id));
  if (!r || !r->network.load() || r->checking.exchange(true)) return;
  std::lock_guard lock(r->checkerLock);
  if (r->checker.joinable()) r->checker.join();  // the previous check has ended (checking was clear)
  r->checker = std::thread(CheckForWatchdog, r);
}

// Waits for a thread of the record while handling what other threads send to this one (the
// receiver and the polling thread send to the window, which may belong to this thread).
void JoinPumping(std::thread& t, const std::atomic<bool>& done, bool doneWhen = true) {
  if (!t.joinable()) return;
  // At most 500 rounds of 10 ms, about 5 seconds of sleep, then a plain join. PeekMessageW
  // delivers pending sent messages, while PM_NOREMOVE leaves posted ones in the queue. Without it,
  // a thread inside SendMessageTimeoutW to this thread's window would hold up the join until its
  // time limit.
  for (int i = 0; i < 500 && done.load() != doneWhen; ++i) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    Sleep(10);
  }
  t.join();
}

void FreeBindings(PswPrinter& r) {
  std::lock_guard lock(r.rpcLock);
  // Cleared first, as it equals one of the two handles about to be freed. RpcBindingFree sets its
  // handle to null, so a second call finds nothing left to free.
  r.current = nullptr;
  if (r.netbios) RpcBindingFree(&r.netbios);
  if (r.tcp) RpcBindingFree(&r.tcp);
}

RPC_BINDING_HANDLE MakeBinding(const char16_t* protseq, const std::u16string& server, const char16_t* endpoint,
                               bool* failed) {
  std::u16string p = protseq, s = server, e = endpoint;
  // A null return has two meanings. A protocol that is not available leaves *failed alone, and the
  // caller can go on with the other binding; a binding that cannot be made sets it.
  if (RpcNetworkIsProtseqValidW(p.data()) != RPC_S_OK) return nullptr;  // not carried by this run time
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcStringBindingComposeW(nullptr, p.data(), s.data(), e.data(), nullptr, &text) != RPC_S_OK ||
      RpcBindingFromStringBindingW(text, &binding) != RPC_S_OK) {
    *failed = true;
    binding = nullptr;
  }
  if (text) RpcStringFreeW(&text);
  if (binding) TovaRpcBindingSetTimeouts(binding, 5000, 15000);
  return binding;
}

// Ends the record's network side: threads stopped and joined, bindings freed.
void EndNetwork(PswPrinter& r) {
  // The order matters. The flags go first so that loops, waits and retries end; the signal is set
  // under pollLock so that the polling thread cannot miss it; the bindings are freed last, after
  // the threads that use them were joined.
  r.closing = true;
  r.network = false;
  {
    std::lock_guard lock(r.pollLock);
    r.pollingActive = false;
    r.pollSignal = true;
  }
  r.pollWake.notify_all();
  if (r.mailslot != INVALID_HANDLE_VALUE) CloseHandle(r.mailslot);  // ends a read in progress
  JoinPumping(r.receiver, r.receiverDone);
  r.mailslot = INVALID_HANDLE_VALUE;
  JoinPumping(r.poller, r.pollerDone);
  {
    std::lock_guard lock(r.checkerLock);
    JoinPumping(r.checker, r.checking, false);
  }
  KillTimer(r.window, TimerId(r));
  FreeBindings(r);
}

std::shared_ptr<PswPrinter> Record(HANDLE h) {
  auto r = LookupHandleAs<PswPrinter>(h);
  return r && r->tag == kPswTag ? r : nullptr;
}

// SmPsw_OpenPrinter of the status-window side `psw`.
BOOL PswOpenPrinter(PswState& psw, HWND window, const TChar* printerName, const TChar* portName,
                    HANDLE* printer) noexcept {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!printerName || !printer || !printerName[0]) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *printer = nullptr;
    const std::u16string name = FromText(printerName);
    if (name.size() > kMaxNameChars) return Fail(ERROR_INVALID_PRINTER_NAME, FALSE);
    {
      std::lock_guard lock(psw.lock);
      for (auto& p : psw.printers)
        if (EqualNoCase(p->printer, name)) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    }
    auto r = std::make_shared<PswPrinter>(psw);
    r->printer = name;
    r->window = window;
    r->settings = ReadClientSettings(name, kModelGroup);
    WCHAR computer[64] = {};
    DWORD size = 64;
    // Cut to 15 characters, the length of a NetBIOS computer name; a failed query leaves it empty.
    if (GetComputerNameW(computer, &size)) r->computer.assign(computer, std::min<DWORD>(size, 15));
    r->port = portName ? FromText(portName) : PortOfPrinter(name);

    // A name without a leading backslash is a printer of this computer. It needs a registered SM
    // window and a port; whether the window took the attach is not checked.
    if (name[0] != u'\\') {
      HWND sm = ReadSmWindow();
      if (!sm) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
      if (r->port.empty() || r->port.size() > kMaxNameChars) return Fail(ERROR_INVALID_PARAMETER, FALSE);
      auto payload = BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(window)), name, r->port, kWidth);
      COPYDATASTRUCT cds{SMCD_ATTACH, DWORD(payload.size()), payload.data()};
      DWORD_PTR result = 0;
      SendMessageTimeoutW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                          kSendTimeoutMs, &result);
    }

    // Also tried for local printers, since their port may lead to another computer.
    if (ResolveServerAndShare(*r)) {
      const RpcEndpoints ep = EndpointsOf(kModelGroup);
      bool failed = false;
      r->netbios = MakeBinding(ep.netbiosProtseq, r->server, ep.netbiosEndpoint, &failed);
      if (!failed) r->tcp = MakeBinding(ep.tcpProtseq, r->server, ep.tcpEndpoint, &failed);
      if (failed || (!r->netbios && !r->tcp)) {
        FreeBindings(*r);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
      }
      // Set before any thread starts, because both loops and PollServer stop when it is false. The
      // handle has to exist first as well, since it serves as the timer's id.
      r->network = true;
      r->handle = InsertHandle(r);
      if (!r->handle) {
        FreeBindings(*r);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
      }
      // The receiver's mailslot exists before the first poll, so its answer is not lost.
      r->mailslot = CreateMailslotW(MailslotName(u".", r->server, r->share).c_str(), 0, MAILSLOT_WAIT_FOREVER, nullptr);
      if (r->mailslot != INVALID_HANDLE_VALUE) {
        r->receiverDone = false;
        r->receiver = std::thread(ReceiverThread, r);
      }
      // In polling mode the new thread waits for SmPsw_StartPolling. In push mode one poll is made
      // right here; if it fails, the window is told and the open still succeeds.
      if (r->settings.pollingMode == 1) {
        r->pollerDone = false;
        r->poller = std::thread(PollingThread, r);
      } else if (!PollServer(*r)) {
        ServerLost(*r);
      }
    } else {
      r->server.clear();
      r->share.clear();
      if (auto share = FindPrinterShare(name)) {
        r->locallyShared = true;
        r->localShare = *share;
      }
      r->handle = InsertHandle(r);
      if (!r->handle) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    {
      std::lock_guard lock(psw.lock);
      psw.printers.push_back(r);
    }
    *printer = r->handle;
    return TRUE;
  });
}

}  // namespace

}  // namespace tova::sm

using namespace tova::sm;

TOVA_EXPORT BOOL SmPsw_OpenPrinter(HWND window, const TChar* printerName, const TChar* portName,
                                   HANDLE* printer) noexcept {
  return PswOpenPrinter(g_statusManager.psw, window, printerName, portName, printer);
}

TOVA_EXPORT BOOL SmPsw_ClosePrinter(HANDLE printer) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    // Taking the handle out first makes later lookups fail, while r keeps the record alive until
    // the threads are joined.
    auto r = tova::CloseHandleAs<PswPrinter>(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    std::u16string name;
    {
      std::lock_guard lock(r->psw.lock);
      name = r->printer;
      std::erase(r->psw.printers, r);
    }
    if (HWND sm = ReadSmWindow()) {
      auto payload = BuildDetach(name, kWidth);
      COPYDATASTRUCT cds{SMCD_DETACH, DWORD(payload.size()), payload.data()};
      DWORD_PTR result = 0;
      SendMessageTimeoutW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                          kSendTimeoutMs, &result);
    }
    if (r->network.load() || r->receiver.joinable() || r->poller.joinable()) EndNetwork(*r);
    return TRUE;
  });
}

TOVA_EXPORT BOOL SmPsw_GetPrinterStatus(HANDLE printer, BOOL notify) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Record(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (r->network.load()) return TRUE;
    std::u16string name;
    {
      std::lock_guard lock(r->psw.lock);
      name = r->printer;
    }
    const DWORD sense = StatusSense(name);
    if (sense == 0 || (sense == 2 && !WindowVisible(r->window))) return TRUE;
    // 95/98/Me: a query while another printer prints on the same port would disturb that job.
    if (!kNtFamily && PortBusy(name, r->port)) {
      if (!notify) return FALSE;
      SendControl(r->window, SMCTL_PORTBUSY);
      // The target "*" addresses the slot on all computers of the domain, so each client listening
      // for this share can get the code.
      if (r->locallyShared && r->settings.pollingMode == 0)
        SendControlByMailslot(u"*", r->computer, r->localShare, SMCTL_PORTBUSY);
      return FALSE;
    }
    // Push mode of this computer's own shared printer: clients see the same control codes.
    const bool pushToClients = r->locallyShared && r->settings.pollingMode == 0;
    if (notify) {
      SendControl(r->window, SMCTL_QUERYING);
      if (pushToClients) SendControlByMailslot(u"*", r->computer, r->localShare, SMCTL_QUERYING);
    }
    if (AskStatus(name)) return TRUE;
    if (!notify) return FALSE;
    // A query that fails is shown like a busy port and follows the querying state announced above.
    SendControl(r->window, SMCTL_PORTBUSY);
    if (pushToClients) SendControlByMailslot(u"*", r->computer, r->localShare, SMCTL_PORTBUSY);
    return FALSE;
  });
}

TOVA_EXPORT BOOL SmPsw_JobRequest(HANDLE printer, DWORD code, DWORD parameter) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Record(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!r->network.load()) {
      HWND sm = ReadSmWindow();
      if (!sm) return FALSE;
      std::u16string name;
      {
        std::lock_guard lock(r->psw.lock);
        name = r->printer;
      }
      auto payload = BuildJobRequest(code, parameter, name, kWidth);
      COPYDATASTRUCT cds{SMCD_JOBREQUEST, DWORD(payload.size()), payload.data()};
      DWORD_PTR result = 0;
      SendMessageTimeoutW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                          kSendTimeoutMs, &result);
      return TRUE;
    }
    std::lock_guard lock(r->rpcLock);
    // CheckServer can return true without a binding when it stopped early, so current is tested
    // too.
    if (!CheckServer(*r) || !r->current) return FALSE;
    tova::smrpc::JobRequestArgs args;
    args.code = std::int32_t(code);
    args.parameter = std::int32_t(parameter);
    args.share = r->share;
    args.client = r->computer;
    unsigned char result = 0;
    if (!CallRpc(*r, tova::smrpc::kOpJobRequest, tova::smrpc::EncodeJobRequest(args), &result)) return FALSE;
    return result != 0 ? TRUE : FALSE;
  });
}

TOVA_EXPORT BOOL SmPsw_ChangePrinterName(HANDLE printer, const TChar* newName) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Record(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    const std::u16string name = FromText(newName);
    if (name.empty() || name.size() > kMaxNameChars) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard lock(r->psw.lock);
    // Changes the name used in later registry, spooler and window calls; server, share and
    // bindings stay those of the open.
    r->printer = name;
    return TRUE;
  });
}

TOVA_EXPORT BOOL SmPsw_StartPolling(HANDLE printer) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Record(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (r->network.load()) {
      if (r->settings.pollingMode == 1) {
        {
          std::lock_guard lock(r->pollLock);
          // Flag and signal change under pollLock, so the thread cannot test them and then fall
          // asleep just before they are set.
          r->pollingActive = true;
          r->pollSignal = true;
        }
        r->pollWake.notify_all();
      }
      return TRUE;
    }
    std::u16string name;
    {
      std::lock_guard lock(r->psw.lock);
      name = r->printer;
    }
    // A record without a network side has no polling thread: one query is made and its outcome
    // ignored.
    if (StatusSense(name) != 0) AskStatus(name);
    return TRUE;
  });
}

TOVA_EXPORT BOOL SmPsw_StopPolling(HANDLE printer) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Record(printer);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (r->network.load() && r->settings.pollingMode == 1) {
      {
        std::lock_guard lock(r->pollLock);
        // The signal wakes the thread, which then drops its timeout and waits without limit. A
        // retry loop in CheckServer ends early as well, through StopEarly.
        r->pollingActive = false;
        r->pollSignal = true;
      }
      r->pollWake.notify_all();
    }
    return TRUE;
  });
}
