// TOVM2RS (TOVM1RSK for model group 1): the RPC server program. The spooler-side status manager starts
// it from the system directory and drives it through three named events (start listening, stop
// listening, end). While listening it serves the SmRpc calls of client computers, hands each to the SM
// window as WM_COPYDATA and reports the result the SM window left in the registry.
//
// Settings (HKLM "SOFTWARE\Zerak\TOVM<n>\RPC Server", all optional):
//   "Endpoint"        REG_SZ    TCP endpoint ("1104"; "1101" for model group 1)
//   "ListenDelay"     REG_DWORD milliseconds the listen thread waits before it listens (5000)
//   "AllowedClients"  REG_SZ    network addresses, separated by blanks, commas or semicolons, whose job
//                               requests are taken ("127.0.0.1"); "*" takes any. Status polls are taken
//                               from any client that reaches the share, for itself only: the computer a
//                               poll names must resolve to the caller's address.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "statusmgr/sm_messages.h"
#include "tova/smrpc.h"
#include "win/export.h"
#include "win/net.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/user.h"

#ifndef TOVA_MODEL_GROUP
#error "TOVA_MODEL_GROUP must be 1 or 2"
#endif

namespace {

constexpr int kModelGroup = TOVA_MODEL_GROUP;
constexpr DWORD kDefaultListenDelayMs = 5000;
// How long a call waits for the SM window; one slow SM window must not hold the one call slot forever.
constexpr UINT kSendTimeoutMs = 5000;
// How often the program looks whether the status manager's process that started it still runs.
constexpr DWORD kStarterCheckMs = 1000;

// Model group 1 serves its own interface id with the same procedures.
SmRpc_v1_0_epv_t g_group1Epv = {&SmRpc_JobRequest, &SmRpc_PollStatus};
TOVA_RPC_INTERFACE g_group1Interface = {
    {{0x7F0A5240, 0x0C1F, 0x11D5, {0x80, 0xEF, 0x00, 0x20, 0xC5, 0xE1, 0x4F, 0xF9}}, {1, 0}},
    tova::smrpc::kProcedureCount,
    &tova::smrpc::Dispatch,
    &g_group1Epv};

RPC_IF_HANDLE Interface() { return kModelGroup == 1 ? &g_group1Interface : SmRpc_v1_0_s_ifspec; }

std::u16string Prefix() { return kModelGroup == 1 ? u"TOVM1" : u"TOVM2"; }
std::u16string SettingsKey() { return u"SOFTWARE\\Zerak\\" + Prefix() + u"\\RPC Server"; }

// ---- registry ----------------------------------------------------------------------------------------

class Key {
 public:
  explicit Key(const std::u16string& path, REGSAM access = KEY_READ) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

  std::optional<DWORD> Dword(const char16_t* name) const {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!key_ ||
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
      return std::nullopt;
    return value;
  }
  std::optional<std::u16string> Text(const char16_t* name) const {
    DWORD size = 0, type = 0;
    if (!key_ || RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size > 64 * 1024)
      return std::nullopt;
    std::u16string text(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS)
      return std::nullopt;
    text.resize(std::min<std::size_t>(size / 2, text.size()));
    if (auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    return text;
  }

 private:
  HKEY key_ = nullptr;
};

std::u16string Endpoint() {
  auto text = Key(SettingsKey()).Text(u"Endpoint");
  if (text && !text->empty()) return *text;
  return kModelGroup == 1 ? u"1101" : u"1104";
}

DWORD ListenDelay() { return Key(SettingsKey()).Dword(u"ListenDelay").value_or(kDefaultListenDelayMs); }

// Whether a client at `address` may make job requests.
bool AllowedClient(const std::u16string& address) {
  if (address.empty()) return false;
  const std::u16string list = Key(SettingsKey()).Text(u"AllowedClients").value_or(u"127.0.0.1");
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(u" ,;\t", at);
    const std::u16string item = list.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    if (item == u"*" || item == address) return true;
    if (end == std::u16string::npos) break;
    at = end + 1;
  }
  return false;
}

// The calling client's real network address (the TCP peer), not the name it sends.
std::u16string CallerAddress(handle_t call) {
  RPC_BINDING_HANDLE server = nullptr;
  if (RpcBindingServerFromClient(call, &server) != RPC_S_OK) return {};
  RPC_WSTR text = nullptr;
  std::u16string address;
  if (RpcBindingToStringBindingW(server, &text) == RPC_S_OK) {
    RPC_WSTR network = nullptr;
    if (RpcStringBindingParseW(text, nullptr, nullptr, &network, nullptr, nullptr) == RPC_S_OK && network)
      address = network;
    RpcStringFreeW(&network);
  }
  RpcStringFreeW(&text);
  RpcBindingFree(&server);
  return address;
}

// Whether the computer a poll names is the caller: the answer goes by mailslot to the computer named,
// so a caller may only name itself (by the address the name resolves to; on this computer any
// loopback address will do).
bool ClientIsCaller(const std::u16string& client, const std::u16string& address) {
  const auto caller = tova::net::ParseIpv4(tova::ToUtf8(address));
  const auto named = tova::net::ResolveComputer(client);
  if (!caller || !named) return false;
  const auto loopback = [](std::uint32_t a) { return (a >> 24) == 127; };
  return *named == *caller || (loopback(*named) && loopback(*caller));
}

// The SM window named by "LP Window handle"; null when the value is missing or names no window.
HWND SmWindow() {
  Key key(tova::sm::MonitorKey(kModelGroup));
  if (!key.get()) return nullptr;
  DWORD word = 0, size = sizeof word, type = 0;
  if (RegQueryValueExW(key.get(), kSmWindowHandleValue, nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size) !=
          ERROR_SUCCESS ||
      size != sizeof word)
    return nullptr;
  HWND window = reinterpret_cast<HWND>(std::uintptr_t(word));
  return IsWindow(window) ? window : nullptr;
}

// Hands one request to the SM window and reads the share's result under the share-result key. The
// value is removed before the send, so that only what the SM window writes for this call counts, and
// again once read, so that the key holds no more than the calls in progress: a missing result is a
// failure (the SM window stores none for a share it does not know), as is a 2 (no port instance for the
// attached window).
unsigned char PassToSmWindow(ULONG_PTR code, std::vector<std::uint8_t> payload, const std::u16string& share) {
  if (!tova::sm::UsableShareName(share)) return 0;
  HWND window = SmWindow();
  if (!window) return 0;
  const std::u16string resultKey = tova::sm::ShareResultKey(kModelGroup);
  {
    Key key(resultKey, KEY_ALL_ACCESS);
    if (key.get()) RegDeleteValueW(key.get(), share.c_str());
  }
  COPYDATASTRUCT cds{code, DWORD(payload.size()), payload.data()};
  DWORD_PTR ignored = 0;
  if (!SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                           kSendTimeoutMs, &ignored))
    return 0;
  Key key(resultKey, KEY_ALL_ACCESS);
  const auto result = key.Dword(share.c_str());
  if (result) RegDeleteValueW(key.get(), share.c_str());
  return result && *result == SM_SHARE_DONE ? 1 : 0;
}

// ---- listening ---------------------------------------------------------------------------------------

struct Server {
  std::mutex lock;
  HANDLE cancel = nullptr;  // manual reset: ends the listen thread's first wait, keeps it from listening
  HANDLE thread = nullptr;  // the listen thread, while one was started and not yet joined
  bool listening = false;   // set just before listening, cleared when it returns
  bool cancelled = false;
};
Server g_server;

void RegisterEndpoints() {
  std::u16string nb = u"ncacn_nb_nb", nbEndpoint = kModelGroup == 1 ? u"101" : u"104";
  std::u16string tcp = u"ncacn_ip_tcp", tcpEndpoint = Endpoint();
  // A sequence the run time does not carry is skipped.
  RpcServerUseProtseqEpW(nb.data(), 1, nbEndpoint.data(), nullptr);
  RpcServerUseProtseqEpW(tcp.data(), 1, tcpEndpoint.data(), nullptr);
}

DWORD WINAPI ListenThread(LPVOID) {
  if (WaitForSingleObject(g_server.cancel, ListenDelay()) != WAIT_TIMEOUT) return 0;
  RegisterEndpoints();
  const RPC_STATUS registered = RpcServerRegisterIf(Interface(), nullptr, nullptr);
  if (registered != RPC_S_OK && registered != RPC_S_ALREADY_REGISTERED) return 0;
  {
    // Listening begins under the lock, so a stop either comes first (and this thread does not
    // listen) or finds the server listening and stops it.
    std::lock_guard l(g_server.lock);
    if (g_server.cancelled) return 0;
    if (RpcServerListen(1, 1, TRUE) != RPC_S_OK) return 0;
    g_server.listening = true;
  }
  RpcMgmtWaitServerListen();
  std::lock_guard l(g_server.lock);
  g_server.listening = false;
  return 0;
}

// Ends a listen thread that was asked to stop.
void JoinListenThread() {
  HANDLE thread = nullptr;
  {
    std::lock_guard l(g_server.lock);
    thread = g_server.thread;
    g_server.thread = nullptr;
  }
  if (!thread) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void StopListening() {
  std::lock_guard l(g_server.lock);
  g_server.cancelled = true;
  SetEvent(g_server.cancel);
  if (g_server.listening) RpcMgmtStopServerListening(nullptr);
}

void StartListening() {
  {
    // A listen thread that runs and was not asked to stop: a second start changes nothing.
    std::lock_guard l(g_server.lock);
    if (g_server.thread && !g_server.cancelled && WaitForSingleObject(g_server.thread, 0) == WAIT_TIMEOUT) return;
  }
  JoinListenThread();
  std::lock_guard l(g_server.lock);
  g_server.cancelled = false;
  ResetEvent(g_server.cancel);
  g_server.thread = CreateThread(nullptr, 0, ListenThread, nullptr, 0, nullptr);
}

int Run() {
  const char16_t* names[] = {u"SM_EVENT_RPC_START", u"SM_EVENT_RPC_STOP", u"SM_EVENT_RPC_TERMINATE"};
  HANDLE events[3] = {};
  for (int i = 0; i < 3; ++i) {
    events[i] = OpenEventW(EVENT_ALL_ACCESS, FALSE, (Prefix() + names[i]).c_str());
    if (!events[i]) return 1;
  }
  g_server.cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_server.cancel) return 1;
  for (bool terminate = false; !terminate;) {
    const DWORD which = WaitForMultipleObjects(3, events, FALSE, kStarterCheckMs);
    switch (which) {
      case WAIT_TIMEOUT:
        // A status manager whose process is gone never signals the end: the program ends by itself,
        // so that it does not serve a share nobody stands behind and the next start can listen.
        if (tova::system::StarterEnded()) {
          StopListening();
          terminate = true;
        }
        break;
      case WAIT_OBJECT_0: StartListening(); break;
      case WAIT_OBJECT_0 + 1: StopListening(); break;
      case WAIT_OBJECT_0 + 2:
        StopListening();
        terminate = true;
        break;
      default: terminate = true; break;
    }
  }
  JoinListenThread();
  for (HANDLE e : events) CloseHandle(e);
  CloseHandle(g_server.cancel);
  return 0;
}

// The width of the texts the SM window reads: 8-bit on a Windows 95/98/Me machine (its status manager
// is an 8-bit build), UTF-16 on the NT family.
tova::sm::TextWidth SmWindowWidth() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  const bool win9x = GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
  return win9x ? tova::sm::TextWidth::Ansi : tova::sm::TextWidth::Utf16;
}

}  // namespace

// ---- the SmRpc manager routines ------------------------------------------------------------------------

unsigned char SmRpc_JobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR* share, const WCHAR*) {
  return tova::Guarded(static_cast<unsigned char>(0), [&]() -> unsigned char {
    if (!share) return 0;
    // Job requests only from trusted clients, judged by the connection's peer address.
    if (!AllowedClient(CallerAddress(binding))) return 0;
    const std::u16string name(share);
    return PassToSmWindow(SMCD_RPC_JOBREQUEST,
                          tova::sm::BuildJobRequest(DWORD(code), DWORD(parameter), name, SmWindowWidth()), name);
  });
}

unsigned char SmRpc_PollStatus(handle_t binding, LONG lastSequence, const WCHAR* share, const WCHAR* client) {
  return tova::Guarded(static_cast<unsigned char>(0), [&]() -> unsigned char {
    if (!share || !client) return 0;
    if (!ClientIsCaller(client, CallerAddress(binding))) return 0;
    const std::u16string name(share);
    return PassToSmWindow(SMCD_RPC_POLL, tova::sm::BuildRpcPoll(DWORD(lastSequence), name, client, SmWindowWidth()),
                          name);
  });
}

int main() {
  try {
    return Run();
  } catch (...) {
    return 1;
  }
}
