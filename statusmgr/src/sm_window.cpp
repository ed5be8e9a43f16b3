// The SM window: its thread, class and published handle, and every message it takes. The layer
// lets in WM_COPYDATA from every local account; closing, the end of the session and the server
// messages only from this process and administrators (others get ERROR_ACCESS_DENIED); everything
// else from the window's own account. Requests are checked against their sender
// (tova::CurrentMessageSender) before anything is done:
// - attach: any local user, for a status window of the sender's own process; it replaces an
//   attached live window only of the same account (or for an administrator), and that window is
//   told to close;
// - detach: the process that owns the attached window, or an administrator;
// - cancel, pause, resume and continue: the owner of the job that the port's latest status names
//   (or an administrator); a job id that is not the current job's does nothing. Cancel, pause and
//   resume act on the current job, and 0 names it (they go on with its id); a continue answers the
//   current job's paper question and must carry its id;
// - cleaning page, StatusSense and port mode: any local user;
// - the RPC server's requests: only from an administrator (the server program runs as one).
// The window thread is started with the spooler side's state and keeps it in the window's user data,
// where the window procedure finds it.
#include <algorithm>

#include "engine/status_block.h"
#include "sm_state.h"
#include "win/export.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"

namespace tova::sm {

namespace {

HWND ToWindow(DWORD word) { return reinterpret_cast<HWND>(std::uintptr_t(word)); }

// Whether the job request may go on, from the port's latest block and the sender; `*jobId` is the id
// it goes on with.
bool JobRequestAllowed(DWORD code, DWORD parameter, const Block& cache, const MessageSender& sender, bool rpc,
                       bool* callbackOnly, DWORD* jobId) {
  *callbackOnly = false;
  *jobId = parameter;
  switch (code) {
    case JOBREQ_CLEANING:
    case JOBREQ_STATUSSENSE:
    case JOBREQ_PORTMODE: return true;
    case JOBREQ_CANCEL:
    case JOBREQ_PAUSE:
    case JOBREQ_RESUME:
    case JOBREQ_CONTINUE: break;
    default: return false;
  }
  std::optional<engine::FlatStatusBlock> block;
  if (cache) block = ReadBlock(*cache);
  const DWORD current = block ? block->words[engine::status_block::kJobId / 4] : 0;
  const bool zeroNamesCurrent = code != JOBREQ_CONTINUE;
  const bool namesCurrent = current != 0 && (parameter == current || (parameter == 0 && zeroNamesCurrent));
  if (!namesCurrent) {
    // No engine runs that job: an administrator's cancel still goes to the language monitor, which
    // drops the job if the spooler has it; anything else is stale and does nothing.
    if (code == JOBREQ_CANCEL && (rpc || sender.administrator) && parameter != 0) {
      *callbackOnly = true;
      return true;
    }
    return false;
  }
  *jobId = current;
  if (rpc || sender.administrator) return true;
  return block->user && !sender.userName.empty() && EqualNoCase(*block->user, sender.userName);
}

void RouteJobRequest(SplState& s, const std::shared_ptr<Instance>& inst, DWORD code, DWORD parameter,
                     const MessageSender& sender, bool rpc) {
  Block cache;
  if (inst) {
    std::lock_guard lock(s.lock);
    cache = inst->cache;
  }
  bool callbackOnly = false;
  DWORD jobId = 0;
  if (!JobRequestAllowed(code, parameter, cache, sender, rpc, &callbackOnly, &jobId)) return;
  if (code == JOBREQ_CANCEL && s.callbacks.DeleteJob) s.callbacks.DeleteJob(jobId);
  if (callbackOnly || !inst) return;
  std::lock_guard open(inst->openLock);
  if (inst->rec.engine && inst->rec.table.Control) inst->rec.table.Control(inst->rec.engine, code, jobId);
}

// The instance of (printer, attached port) of the printer found by `match`.
template <class Match>
std::pair<bool, std::shared_ptr<Instance>> InstanceOfAttached(SplState& s, Match match) {
  std::lock_guard lock(s.lock);
  for (auto& p : s.printers) {
    if (!match(*p)) continue;
    if (!p->attachedPort) return {true, nullptr};
    return {true, FindInstance(s, p->name, *p->attachedPort)};
  }
  return {false, nullptr};
}

void StoreShareResult(const std::u16string& share, DWORD result) {
  if (!UsableShareName(share)) return;
  HKEY key = nullptr;
  const std::u16string path = ShareResultKey(kModelGroup);
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, share.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&result), sizeof result);
  RegCloseKey(key);
}

void OnAttach(SplState& s, const Attach& a, const MessageSender& sender) {
  HWND window = ToWindow(a.window);
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(window, &pid) || pid != sender.processId) return;
  // One window per printer: a live window that another account attached stays.
  bool refused = false;
  HWND displaced = nullptr;
  // nullopt: no such printer; else the instance of (printer, port), if any.
  auto attach = [&]() -> std::optional<std::shared_ptr<Instance>> {
    std::lock_guard lock(s.lock);
    auto p = FindPrinter(s, a.printer);
    if (!p) return std::nullopt;
    if (p->window && p->window != window && IsWindow(p->window)) {
      if (p->windowUid != sender.uid && !sender.administrator) {
        refused = true;
        return nullptr;
      }
      displaced = p->window;
    }
    p->attachedPort = a.port;
    p->window = window;
    p->windowUid = sender.uid;
    return FindInstance(s, p->name, a.port);
  };
  auto found = attach();
  if (!found) {
    RescanPrinters(s);
    found = attach();
    if (!found) return;
  }
  if (refused) return;
  if (displaced) PostMessageW(displaced, PSWM_CLOSE, WPARAM(s.window.load()), 0);
  auto inst = *found;
  if (!inst) return;
  Block cache;
  DWORD tick = 0;
  std::optional<std::u16string> broadcastShare;
  {
    std::lock_guard lock(s.lock);
    cache = inst->cache;
    tick = inst->rec.updateTick;
    if (auto p = FindPrinter(s, a.printer); p && p->share && p->broadcast) broadcastShare = p->share;
  }
  if (!cache) return;
  SendBlock(s, window, cache);
  if (broadcastShare) MailBlock(s, u"*", *broadcastShare, cache, tick);
}

void OnDetach(SplState& s, const std::u16string& printer, const MessageSender& sender) {
  std::lock_guard lock(s.lock);
  auto p = FindPrinter(s, printer);
  if (!p || !p->window) return;
  DWORD pid = 0;
  const bool owner = GetWindowThreadProcessId(p->window, &pid) && pid == sender.processId;
  // A window that is gone may be detached by anyone.
  if (!owner && !sender.administrator && IsWindow(p->window)) return;
  p->attachedPort.reset();
  p->window = nullptr;
}

void OnCopyData(SplState& s, const COPYDATASTRUCT& cds) {
  if (cds.cbData != 0 && !cds.lpData) return;
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(cds.lpData), cds.cbData);
  const MessageSender sender = CurrentMessageSender();
  if (!sender.valid) return;
  switch (cds.dwData) {
    case SMCD_JOBREQUEST: {
      auto r = ParseJobRequest(payload, kWidth);
      if (!r) return;
      auto [found, inst] = InstanceOfAttached(s, [&](const Printer& p) { return EqualNoCase(p.name, r->name); });
      if (found) RouteJobRequest(s, inst, r->code, r->parameter, sender, false);
      return;
    }
    case SMCD_ATTACH:
      if (auto a = ParseAttach(payload, kWidth)) OnAttach(s, *a, sender);
      return;
    case SMCD_DETACH:
      if (auto name = ParseDetach(payload, kWidth)) OnDetach(s, *name, sender);
      return;
    case SMCD_RPC_JOBREQUEST: {
      if (!sender.administrator) return;
      auto r = ParseJobRequest(payload, kWidth);
      if (!r || !UsableShareName(r->name)) return;
      auto [found, inst] =
          InstanceOfAttached(s, [&](const Printer& p) { return p.share && EqualNoCase(*p.share, r->name); });
      if (!found) return;  // an unknown share leaves no result
      if (!inst) return StoreShareResult(r->name, SM_SHARE_NO_INSTANCE);
      RouteJobRequest(s, inst, r->code, r->parameter, sender, true);
      return StoreShareResult(r->name, SM_SHARE_DONE);
    }
    case SMCD_RPC_POLL: {
      if (!sender.administrator) return;
      auto r = ParseRpcPoll(payload, kWidth);
      if (!r || !UsableShareName(r->share)) return;
      auto [found, inst] =
          InstanceOfAttached(s, [&](const Printer& p) { return p.share && EqualNoCase(*p.share, r->share); });
      if (!found) return;  // an unknown share leaves no result
      if (!inst) return StoreShareResult(r->share, SM_SHARE_NO_INSTANCE);
      StoreShareResult(r->share, SM_SHARE_DONE);
      // The cached block goes to the polling client unless it holds it already (its last sequence is
      // the block's first-part sequence).
      Block cache;
      DWORD tick = 0;
      std::u16string share;
      {
        std::lock_guard lock(s.lock);
        cache = inst->cache;
        tick = inst->rec.updateTick;
        auto p = FindPrinter(s, inst->printer);
        if (p && p->share) share = *p->share;
      }
      if (cache && !share.empty() && r->lastSequence != tick + 1) MailBlock(s, r->client, share, cache, tick);
      return;
    }
    default: return;
  }
}

std::vector<std::shared_ptr<Printer>> AllPrinters(SplState& s) {
  std::lock_guard lock(s.lock);
  return s.printers;
}

// The messages of the SM window of the spooler side `s`.
LRESULT OnMessage(SplState& s, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COPYDATA:
      tova::GuardedVoid([&] {
        if (lParam) OnCopyData(s, *reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      });
      return 0;
    case WM_WININICHANGE:
      tova::GuardedVoid([&] {
        auto* section = reinterpret_cast<const char16_t*>(lParam);
        if (section && EqualNoCase(section, u"devices")) RescanPrinters(s);
      });
      return 0;
    case WM_DEVMODECHANGE:
      tova::GuardedVoid([&] {
        auto* name = reinterpret_cast<const char16_t*>(lParam);
        if (!name) return;
        std::shared_ptr<Printer> p;
        {
          std::lock_guard lock(s.lock);
          p = FindPrinter(s, name);
        }
        if (p) UpdateShare(s, p);
      });
      return 0;
    case WM_DEVICECHANGE:
      tova::GuardedVoid([&] {
        for (auto& p : AllPrinters(s)) UpdateShare(s, p);
      });
      return 0;
    case WM_ENDSESSION:
      if (wParam && lParam != ENDSESSION_LOGOFF) {
        tova::GuardedVoid([&] {
          for (auto& p : AllPrinters(s)) RemovePrinter(s, p);
        });
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
    case SMWM_STARTSERVER:
      tova::GuardedVoid([&] {
        if (!StartRpcServer(s)) return;
        std::vector<std::shared_ptr<Printer>> all;
        {
          std::lock_guard lock(s.lock);
          s.sharedCount = 0;
          for (auto& p : s.printers) p->share.reset();
          all = s.printers;
        }
        for (auto& p : all) UpdateShare(s, p);
      });
      return 0;
    case SMWM_STOPSERVER: {
      std::lock_guard lock(s.lock);
      if (s.serverStarted) SignalEvent(s, 2);
      s.serverStarted = false;
      return 0;
    }
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  // The state the window thread gave the window right after making it (none while it is being made).
  auto* s = reinterpret_cast<SplState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!s) return DefWindowProcW(window, message, wParam, lParam);
  return OnMessage(*s, window, message, wParam, lParam);
}

// What the starting thread gives the window thread; it waits until `ready` is set, and the window
// thread keeps only the state after that.
struct WindowStart {
  SplState& state;
  HANDLE ready = nullptr;
  bool ok = false;
};

DWORD WINAPI WindowThread(LPVOID parameter) {
  auto& start = *static_cast<WindowStart*>(parameter);
  SplState& s = start.state;
  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.lpszClassName = kSmWindowClass;
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, kSmWindowClass, kSmWindowName, WS_OVERLAPPED | WS_DISABLED, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
  bool published = false;
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
    SetMessageSenders(window, WM_COPYDATA, MessageSenders::kAnyAccount);
    for (UINT m : {WM_CLOSE, WM_ENDSESSION, SMWM_STARTSERVER, SMWM_STOPSERVER})
      SetMessageSenders(window, m, MessageSenders::kOwnProcess);
    HKEY key = nullptr;
    const std::u16string path = MonitorKey(kModelGroup);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      const DWORD word = DWORD(reinterpret_cast<std::uintptr_t>(window));
      published = RegSetValueExW(key, kSmWindowHandleValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&word),
                                 sizeof word) == ERROR_SUCCESS;
      RegCloseKey(key);
    }
  }
  if (!published) {
    if (window) DestroyWindow(window);
    UnregisterClassW(kSmWindowClass, nullptr);
    start.ok = false;
    SetEvent(start.ready);
    return 1;
  }
  s.window = window;
  start.ok = true;
  SetEvent(start.ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  if (IsWindow(window)) DestroyWindow(window);
  s.window = nullptr;
  UnregisterClassW(kSmWindowClass, nullptr);
  return 0;
}

}  // namespace

bool StartWindowThread(SplState& s) {
  WindowStart start{s};
  start.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!start.ready) return false;
  s.thread = CreateThread(nullptr, 0, WindowThread, &start, 0, nullptr);
  if (!s.thread) {
    CloseHandle(start.ready);
    return false;
  }
  WaitForSingleObject(start.ready, INFINITE);
  CloseHandle(start.ready);
  if (!start.ok) {
    WaitForSingleObject(s.thread, INFINITE);
    CloseHandle(s.thread);
    s.thread = nullptr;
  }
  return start.ok;
}

void StopWindowThread(SplState& s) {
  if (!s.thread) return;
  if (HWND w = s.window.load()) PostMessageW(w, WM_CLOSE, 0, 0);
  // A thread cannot be ended from outside: the wait lasts until its loop has ended.
  WaitForSingleObject(s.thread, INFINITE);
  CloseHandle(s.thread);
  s.thread = nullptr;
}

}  // namespace tova::sm
