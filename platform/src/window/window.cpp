// Window classes, windows, message queues and messages between threads and processes.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "tova/bytes.h"
#include "tova/platform/spooler_notices.h"
#include "tova/platform/sync_thread_end.h"
#include "win/clock.h"
#include "win/codepage.h"
#include "win/export.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/system.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/user.h"
#include "win/user_wire.h"
#include "window/records.h"

namespace tova::window {
namespace {

using codepage::FromAnsi;
using codepage::ToAnsi;
using user_wire::Frame;
using user_wire::Kind;
using user_wire::Marshal;

constexpr std::uint32_t kFlagNoWindow = 0x2;  // in a reply: the window was gone
constexpr std::uint32_t kFlagDenied = 0x4;    // in a reply: the window does not take this message from the sender
constexpr int kSliceMs = 20;                  // longest single socket wait, so a waiting sender handles its messages
constexpr auto kFrameLimit = std::chrono::milliseconds(2000);  // a whole frame arrives within this, or is dropped
constexpr std::size_t kMaxTextUnits = 32768;
// Connections whose frame is still arriving, from processes other than the receiver's own: per
// account and in all (more are closed at once, so one account cannot take every slot).
constexpr std::size_t kMaxIncomingPerAccount = 32;
constexpr std::size_t kMaxIncoming = 128;
constexpr std::size_t kReadChunk = 64 * 1024;

struct WindowClass {
  std::u16string name;
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  bool ansi = false;
  int windowExtra = 0;
  HINSTANCE instance = nullptr;
  UINT style = 0;
};

struct Window {
  std::uint32_t hwnd = 0;
  DWORD thread = 0;
  std::shared_ptr<WindowClass> cls;
  std::u16string name;
  WNDPROC proc = nullptr;
  bool ansi = false;
  DWORD style = 0;
  DWORD exStyle = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  std::vector<std::uint8_t> extra;
  bool destroying = false;
  std::map<UINT, MessageSenders> senders;  // under the state lock; absent: the same account only
};

struct Queued {
  MSG msg{};
  MessageSender sender;
};

// A connection to the thread's socket whose frame is still arriving.
struct Incoming {
  int fd = -1;
  ucred cred{};
  std::vector<std::uint8_t> bytes;             // what has arrived
  std::size_t want = user_wire::kHeaderBytes;  // the whole frame's length once its header is in
  std::chrono::steady_clock::time_point deadline;
};

// A thread's message queue; only its own thread touches it.
struct Queue {
  DWORD thread = 0;
  int listenFd = -1;
  unsigned generation = 0;
  std::filesystem::path socketPath;
  std::deque<Queued> posted;
  std::vector<Incoming> incoming;  // in the order they connected
  std::deque<Incoming> whole;      // arrived whole, not yet handled
  bool quit = false;
  int quitCode = 0;
  int inSend = 0;
  MessageSender lastSender;
  ~Queue();
};

struct Timer {
  std::uint32_t hwnd = 0;  // 0: a thread timer
  UINT_PTR id = 0;
  DWORD thread = 0;  // the thread it fires on
  UINT period = 0;
  std::chrono::steady_clock::time_point due;
  TIMERPROC proc = nullptr;
};

struct State {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by upper-case name
  ATOM nextAtom = 0xC000;
  std::map<std::uint32_t, std::shared_ptr<Window>> windows;
  std::vector<Timer> timers;  // under `lock`
  UINT_PTR nextThreadTimer = 0x7000;
};
State& S() {
  static State& s = *new State;
  return s;
}

// Plain pointers: touching a thread-local with a destructor registers it with the loader, which
// must not happen on the way out of a thread while another thread unloads a library. The owner
// below, made only by a thread that makes a queue, frees it when a thread of the host ends.
thread_local Queue* t_queue = nullptr;
struct QueueOwner {
  ~QueueOwner() {
    delete t_queue;
    t_queue = nullptr;
  }
};
thread_local const MessageSender* t_sender = nullptr;

HWND ToHwnd(std::uint32_t v) { return reinterpret_cast<HWND>(std::uintptr_t(v)); }
std::uint32_t FromHwnd(HWND h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  return v > 0xFFFFFFFFu ? 0 : std::uint32_t(v);
}

std::shared_ptr<Window> LocalWindow(std::uint32_t hwnd) {
  std::lock_guard g(S().lock);
  auto it = S().windows.find(hwnd);
  return it == S().windows.end() ? nullptr : it->second;
}

std::u16string LayerUser() {
  WCHAR name[257];
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return u"";
  return std::u16string(name);
}

MessageSender Self() {
  MessageSender s;
  s.processId = GetCurrentProcessId();
  s.threadId = GetCurrentThreadId();
  s.uid = ::geteuid();
  s.gid = ::getegid();
  s.userName = LayerUser();
  s.administrator = registry::CallerIsAdministrator();
  s.valid = true;
  return s;
}

// The sender of a frame, from the connection: the kernel names the process and account, the
// machine's account table the user and right. The receiving process's own threads are named as
// the process names itself.
MessageSender PeerSender(const ucred& cred, std::uint32_t senderThread) {
  MessageSender s;
  s.processId = DWORD(cred.pid);
  s.threadId = senderThread;
  s.uid = cred.uid;
  s.gid = cred.gid;
  s.valid = true;
  if (cred.pid == ::getpid()) {
    s.userName = LayerUser();
    s.administrator = registry::CallerIsAdministrator();
  } else {
    Account account = AccountOf(cred.uid);
    s.userName = std::move(account.name);
    s.administrator = account.administrator;
  }
  return s;
}

// ---- queue sockets ----

void CloseListener(Queue& q) {
  if (q.listenFd < 0) return;
  close(q.listenFd);
  q.listenFd = -1;
  std::error_code ec;
  std::filesystem::remove(q.socketPath, ec);
}

bool Listen(Queue& q) {
  CloseListener(q);
  q.generation = machine::RootGeneration();
  Folder();
  q.socketPath = QueueSocketPath(GetCurrentProcessId(), q.thread);
  std::error_code ec;
  std::filesystem::remove(q.socketPath, ec);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  Address a;
  if (!MakeAddress(q.socketPath, &a) || bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.length) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return false;
  }
  chmod(q.socketPath.c_str(), 0777);  // senders of every user may connect; the receiver checks who
  q.listenFd = fd;
  return true;
}

Queue::~Queue() {
  // The thread ends: its windows go with it.
  std::vector<std::uint32_t> mine;
  {
    std::lock_guard g(S().lock);
    for (auto it = S().windows.begin(); it != S().windows.end();) {
      if (it->second->thread == thread) {
        mine.push_back(it->first);
        it = S().windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (generation == machine::RootGeneration())
    for (auto h : mine) RemoveRecord(h);
  for (auto& c : incoming) close(c.fd);
  for (auto& c : whole) close(c.fd);
  CloseListener(*this);
}

// The calling thread's queue, made (and moved to the current machine root) on demand.
Queue* MyQueue() {
  if (!t_queue) {
    thread_local QueueOwner owner;
    t_queue = new Queue;
    t_queue->thread = GetCurrentThreadId();
  }
  if (t_queue->listenFd < 0 || t_queue->generation != machine::RootGeneration()) Listen(*t_queue);
  return t_queue;
}
Queue* ExistingQueue() { return t_queue && t_queue->listenFd >= 0 ? t_queue : nullptr; }

// Waits (real time, at most `ms`) until one of the descriptors is ready.
int PollFor(pollfd* fds, nfds_t count, int ms) {
  clock::BlockedScope blocked;
  int n;
  do {
    n = poll(fds, count, ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size) {
    ssize_t n = recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= std::size_t(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (PollFor(&p, 1, int(left)) <= 0) return false;
  }
  return true;
}

// A reply frame, which must arrive whole within the frame limit.
std::optional<Frame> ReadFrame(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kFrameLimit;
  std::vector<std::uint8_t> bytes(user_wire::kHeaderBytes);
  if (!ReadAll(fd, bytes.data(), bytes.size(), deadline)) return std::nullopt;
  auto body = user_wire::BodyBytes(bytes);
  if (!body) return std::nullopt;
  bytes.resize(user_wire::kHeaderBytes + *body);
  if (!ReadAll(fd, bytes.data() + user_wire::kHeaderBytes, *body, deadline)) return std::nullopt;
  return user_wire::Decode(bytes);
}

enum class Arrival { kMore, kWhole, kBroken };

// Takes what has arrived of a connection's frame without waiting.
Arrival Advance(Incoming& c) {
  for (;;) {
    if (c.bytes.size() == c.want) {
      if (c.want > user_wire::kHeaderBytes) return Arrival::kWhole;
      auto body = user_wire::BodyBytes(c.bytes);
      if (!body) return Arrival::kBroken;
      if (*body == 0) return Arrival::kWhole;
      c.want = user_wire::kHeaderBytes + *body;
    }
    // Grown as the bytes come, not as the header announces.
    const std::size_t have = c.bytes.size();
    const std::size_t chunk = std::min(c.want - have, kReadChunk);
    c.bytes.resize(have + chunk);
    ssize_t n = recv(c.fd, c.bytes.data() + have, chunk, 0);
    c.bytes.resize(have + std::size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) return Arrival::kBroken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Arrival::kMore : Arrival::kBroken;
  }
}

// ---- calling a window procedure ----

// Text of a text message as the sender gave it (lParam, 8-bit or UTF-16).
std::u16string TextOf(LPARAM lParam, bool ansi) {
  if (!lParam) return {};
  if (ansi) {
    auto* s = reinterpret_cast<const char*>(lParam);
    return FromAnsi(std::string_view(s, strnlen(s, kMaxTextUnits)));
  }
  auto* s = reinterpret_cast<const WCHAR*>(lParam);
  return std::u16string(s, BoundedLength(s, kMaxTextUnits));
}

bool IsTextMessage(UINT message) { return message == WM_WININICHANGE || message == WM_DEVMODECHANGE; }
bool CarriesData(UINT message) { return message == WM_COPYDATA || IsTextMessage(message); }

LRESULT Invoke(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam,
               const MessageSender& sender) {
  const MessageSender* outer = t_sender;
  t_sender = &sender;
  WNDPROC proc;
  {
    std::lock_guard g(S().lock);
    proc = w->proc;
  }
  LRESULT r = proc ? proc(ToHwnd(w->hwnd), message, wParam, lParam) : 0;
  t_sender = outer;
  return r;
}

// Calls the procedure with a text message's text in the window's width.
LRESULT InvokeText(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, const std::u16string* text,
                   const MessageSender& sender) {
  if (!text) return Invoke(w, message, wParam, 0, sender);
  if (w->ansi) {
    std::string narrow = ToAnsi(*text);
    return Invoke(w, message, wParam, reinterpret_cast<LPARAM>(narrow.c_str()), sender);
  }
  return Invoke(w, message, wParam, reinterpret_cast<LPARAM>(text->c_str()), sender);
}

// Whether the window takes this message from the sender.
bool MayDeliver(const Window& w, UINT message, const MessageSender& sender) {
  if (sender.processId == GetCurrentProcessId() || sender.administrator) return true;
  MessageSenders who = MessageSenders::kSameAccount;
  {
    std::lock_guard g(S().lock);
    if (auto it = w.senders.find(message); it != w.senders.end()) who = it->second;
  }
  switch (who) {
    case MessageSenders::kAnyAccount: return true;
    case MessageSenders::kSameAccount: return sender.uid == ::geteuid();
    case MessageSenders::kOwnProcess: return false;
  }
  return false;
}

// Calls the window's procedure with a frame that arrived on the thread's socket.
LRESULT Deliver(const Frame& f, const std::shared_ptr<Window>& w, const MessageSender& sender) {
  if (f.marshal == Marshal::kCopyData) {
    // The receiver's own copy, valid while the procedure runs.
    std::vector<std::uint8_t> copy(f.payload);
    COPYDATASTRUCT cds{ULONG_PTR(f.copyDataTag), DWORD(copy.size()), copy.empty() ? nullptr : copy.data()};
    return Invoke(w, f.message, WPARAM(f.wParam), reinterpret_cast<LPARAM>(&cds), sender);
  }
  if (f.marshal == Marshal::kText) {
    std::u16string text(f.payload.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = char16_t(LoadLe16(f.payload.data() + 2 * i));
    text = text.substr(0, std::min(text.find(u'\0'), kMaxTextUnits));
    return InvokeText(w, f.message, WPARAM(f.wParam), &text, sender);
  }
  if (IsTextMessage(f.message)) return InvokeText(w, f.message, WPARAM(f.wParam), nullptr, sender);
  return Invoke(w, f.message, WPARAM(f.wParam), LPARAM(f.lParam), sender);
}

void Enqueue(Queue& q, const Frame& f, MessageSender sender) {
  Queued item;
  item.msg.hwnd = ToHwnd(f.window);
  item.msg.message = f.message;
  item.msg.wParam = WPARAM(f.wParam);
  item.msg.lParam = LPARAM(f.lParam);
  item.msg.time = GetTickCount();
  item.sender = std::move(sender);
  q.posted.push_back(std::move(item));
}

// Handles one whole frame: a sent message is handled now and answered, a posted one queued.
void HandleFrame(Queue& q, const Incoming& c) {
  auto f = user_wire::Decode(c.bytes);
  if (!f || f->kind == Kind::kReply) return;
  MessageSender sender = PeerSender(c.cred, f->senderThread);
  if (f->window == 0) {
    // A thread message: only the thread's own process posts them.
    if (f->kind == Kind::kPost && sender.processId == GetCurrentProcessId()) Enqueue(q, *f, std::move(sender));
    return;
  }
  auto w = LocalWindow(f->window);
  const bool noWindow = !w || w->thread != GetCurrentThreadId();
  const bool denied = !noWindow && !MayDeliver(*w, f->message, sender);
  if (f->kind == Kind::kPost) {
    if (!noWindow && !denied) Enqueue(q, *f, std::move(sender));
    return;
  }
  LRESULT result = 0;
  if (!noWindow && !denied) {
    ++q.inSend;
    result = Deliver(*f, w, sender);
    --q.inSend;
  }
  if (f->kind != Kind::kSend) return;
  Frame reply;
  reply.kind = Kind::kReply;
  reply.lParam = std::uint64_t(result);
  reply.flags = noWindow ? kFlagNoWindow : denied ? kFlagDenied : 0;
  auto bytes = user_wire::Encode(reply);
  // The sender may have given up (time-out): then the answer is dropped.
  (void)send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Whether another connection of this peer may wait for the rest of its frame.
bool RoomFor(const Queue& q, const ucred& cred) {
  if (cred.pid == ::getpid()) return true;
  std::size_t all = 0, mine = 0;
  for (const auto& c : q.incoming) {
    if (c.cred.pid == ::getpid()) continue;
    ++all;
    if (c.cred.uid == cred.uid) ++mine;
  }
  return all < kMaxIncoming && mine < kMaxIncomingPerAccount;
}

// Reads what has arrived on the thread's connections and takes new ones, never waiting for a
// sender: whole frames join the queue's list of frames to handle, broken and late ones are dropped.
void Collect(Queue& q) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = q.incoming.begin(); it != q.incoming.end();) {
    const Arrival a = Advance(*it);
    if (a == Arrival::kMore && now < it->deadline) {
      ++it;
      continue;
    }
    if (a == Arrival::kWhole)
      q.whole.push_back(std::move(*it));
    else
      close(it->fd);
    it = q.incoming.erase(it);
  }
  while (q.listenFd >= 0) {
    Incoming c;
    c.fd = accept4(q.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    socklen_t len = sizeof c.cred;
    const Arrival a = getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &c.cred, &len) == 0 ? Advance(c) : Arrival::kBroken;
    if (a == Arrival::kWhole) {
      q.whole.push_back(std::move(c));
    } else if (a == Arrival::kMore && RoomFor(q, c.cred)) {
      c.deadline = now + kFrameLimit;
      q.incoming.push_back(std::move(c));
    } else {
      close(c.fd);
    }
  }
}

// Handles every whole frame, one at a time in the order their senders connected (sent messages at
// once, posted ones queued). A procedure called from here may itself wait and come back here: it
// goes on with the next frame, so posts keep their order.
void DrainIncoming(Queue& q) {
  for (;;) {
    Collect(q);
    if (q.whole.empty()) return;
    Incoming c = std::move(q.whole.front());
    q.whole.pop_front();
    HandleFrame(q, c);
    close(c.fd);
  }
}

// The queue's descriptors to wait on: its socket and its connections.
void AddQueueFds(const Queue& q, std::vector<pollfd>& fds) {
  fds.push_back({q.listenFd, POLLIN, 0});
  for (const auto& c : q.incoming) fds.push_back({c.fd, POLLIN, 0});
}

// `waitMs` (-1: no limit) shortened to the first deadline of a connection.
int QueueWaitMs(const Queue& q, int waitMs) {
  if (!q.whole.empty()) return 0;
  if (q.incoming.empty()) return waitMs;
  auto first = q.incoming.front().deadline;
  for (const auto& c : q.incoming) first = std::min(first, c.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now()).count();
  const int ms = int(std::clamp<long long>(left, 0, 1 << 30));
  return waitMs < 0 ? ms : std::min(ms, waitMs);
}

// ---- sending to another thread ----

enum class Outcome { kDone, kNoWindow, kTimeout, kQuota, kDenied, kFailed };

DWORD ErrorOf(Outcome o) {
  switch (o) {
    case Outcome::kNoWindow: return ERROR_INVALID_WINDOW_HANDLE;
    case Outcome::kTimeout: return ERROR_TIMEOUT;
    case Outcome::kQuota: return ERROR_NOT_ENOUGH_QUOTA;
    case Outcome::kDenied: return ERROR_ACCESS_DENIED;
    default: return ERROR_INTERNAL_ERROR;
  }
}

// The time-out of a send between threads and processes. It runs on real time, never on the layer's
// clock: a virtual clock moves when the threads of its own process wait, which says nothing of how
// long another thread or process takes to answer.
struct Deadline {
  bool forever = true;
  std::chrono::steady_clock::time_point at;
  static Deadline After(UINT ms) {
    Deadline d;
    d.forever = false;
    d.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return d;
  }
  // Milliseconds to wait now: a short slice, so the deadline is looked at again soon.
  int Slice() const {
    if (forever) return kSliceMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : int(std::min<std::int64_t>(left, kSliceMs));
  }
  bool Passed() const { return !forever && std::chrono::steady_clock::now() >= at; }
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // ECONNREFUSED / ENOENT: nobody listens; EAGAIN: the queue is full.
  int Open(std::uint32_t pid, std::uint32_t tid) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return errno;
    Address a;
    if (!MakeAddress(QueueSocketPath(pid, tid), &a)) return ENOENT;
    int rc;
    do {
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a.addr), a.length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  // Whether the process listening at the other end is `pid` (and no other account's stand-in).
  bool ListenerIs(std::uint32_t pid) const {
    ucred peer{};
    socklen_t len = sizeof peer;
    return getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && std::uint32_t(peer.pid) == pid;
  }

 private:
  int fd_ = -1;
};

// Waits for `events` on `fd` within the deadline; meanwhile handles messages sent to the calling
// thread unless `block`. False at the deadline.
bool WaitFor(int fd, short events, const Deadline& deadline, bool block) {
  std::vector<pollfd> fds;
  for (;;) {
    Queue* own = block ? nullptr : ExistingQueue();
    fds.assign(1, pollfd{fd, events, 0});
    if (own) AddQueueFds(*own, fds);
    int n = PollFor(fds.data(), nfds_t(fds.size()), deadline.Slice());
    if (n > 0 && fds[0].revents) return true;
    if (n > 0 && own) DrainIncoming(*own);
    if (deadline.Passed()) return false;
  }
}

Frame MakeFrame(Kind kind, std::uint32_t hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Frame f;
  f.kind = kind;
  f.window = hwnd;
  f.message = message;
  f.wParam = std::uint64_t(wParam);
  f.lParam = std::uint64_t(lParam);
  f.senderThread = GetCurrentThreadId();
  return f;
}

// Copies what a data-carrying message points at into the frame.
void MarshalData(Frame& f, UINT message, LPARAM lParam, bool ansi) {
  if (message == WM_COPYDATA) {
    f.marshal = Marshal::kCopyData;
    f.lParam = 0;
    if (auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam)) {
      f.copyDataTag = cds->dwData;
      if (cds->cbData && cds->lpData) {
        auto* p = static_cast<const std::uint8_t*>(cds->lpData);
        f.payload.assign(p, p + cds->cbData);
      }
    }
  } else if (IsTextMessage(message) && lParam) {
    f.marshal = Marshal::kText;
    f.lParam = 0;
    for (char16_t c : TextOf(lParam, ansi)) PutLe16(f.payload, c);
  }
}

Outcome Transmit(const Record& target, const Frame& f, const Deadline& deadline, bool block, LRESULT* result) {
  Connection c;
  int err;
  for (;;) {
    err = c.Open(target.pid, target.tid);
    if (err != EAGAIN || f.kind != Kind::kSend) break;
    // The receiver's backlog is full: try again until the deadline.
    pollfd none{-1, 0, 0};
    PollFor(&none, 0, std::max(1, deadline.Slice()));
    if (deadline.Passed()) return Outcome::kTimeout;
    c.Reset();
  }
  if (err == EAGAIN) return Outcome::kQuota;
  if (err != 0) {
    ReadLiveRecord(target.hwnd);  // removes the window when its owner died
    return Outcome::kNoWindow;
  }
  if (!c.ListenerIs(target.pid)) return Outcome::kNoWindow;
  auto bytes = user_wire::Encode(f);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(c.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(c.fd(), POLLOUT, deadline, block)) return Outcome::kTimeout;
      continue;
    }
    ReadLiveRecord(target.hwnd);
    return Outcome::kNoWindow;
  }
  if (f.kind != Kind::kSend) return Outcome::kDone;
  if (!WaitFor(c.fd(), POLLIN, deadline, block)) return Outcome::kTimeout;
  std::optional<Frame> reply;
  {
    // The answer is written at once after the header's first byte arrives.
    reply = ReadFrame(c.fd());
  }
  if (!reply || reply->kind != Kind::kReply) {
    ReadLiveRecord(target.hwnd);
    return Outcome::kNoWindow;
  }
  if (reply->flags & kFlagNoWindow) return Outcome::kNoWindow;
  if (reply->flags & kFlagDenied) return Outcome::kDenied;
  *result = LRESULT(reply->lParam);
  return Outcome::kDone;
}

// ---- the send paths ----

// A send (or notify) to one window. `ansi`: the sender's text width.
bool SendOne(std::uint32_t hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool ansi, Kind kind,
             const Deadline& deadline, bool block, LRESULT* result, DWORD* error) {
  *result = 0;
  if (auto w = LocalWindow(hwnd); w && w->thread == GetCurrentThreadId()) {
    MessageSender self = Self();
    if (IsTextMessage(message) && lParam && ansi != w->ansi) {
      std::u16string text = TextOf(lParam, ansi);
      *result = InvokeText(w, message, wParam, &text, self);
    } else {
      *result = Invoke(w, message, wParam, lParam, self);
    }
    return true;
  }
  auto target = ReadLiveRecord(hwnd);
  if (!target) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  Frame f = MakeFrame(kind, hwnd, message, wParam, lParam);
  MarshalData(f, message, lParam, ansi);
  if (kind == Kind::kNotify && f.marshal == Marshal::kCopyData) {
    *error = ERROR_MESSAGE_SYNC_ONLY;
    return false;
  }
  Outcome o = Transmit(*target, f, deadline, block, result);
  if (o == Outcome::kDone) return true;
  *error = ErrorOf(o);
  return false;
}

std::vector<std::uint32_t> BroadcastTargets() {
  std::vector<std::uint32_t> out;
  for (auto& rec : LiveRecords())
    if (!rec.messageOnly && rec.parent == 0) out.push_back(rec.hwnd);
  return out;
}

LRESULT SendTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                    PDWORD_PTR result, bool ansi) {
  if (result) *result = 0;
  const Deadline deadline = Deadline::After(timeout);
  bool block = (flags & SMTO_BLOCK) != 0;
  LRESULT r = 0;
  DWORD error = ERROR_SUCCESS;
  if (window == HWND_BROADCAST) {
    for (auto h : BroadcastTargets()) {
      const Deadline each = Deadline::After(timeout);
      SendOne(h, message, wParam, lParam, ansi, Kind::kSend, each, block, &r, &error);
    }
    return TRUE;
  }
  if (!SendOne(FromHwnd(window), message, wParam, lParam, ansi, Kind::kSend, deadline, block, &r, &error))
    return Fail(error, LRESULT(0));
  if (result) *result = DWORD_PTR(r);
  return TRUE;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool ansi) {
  LRESULT r = 0;
  DWORD error = ERROR_SUCCESS;
  if (!SendOne(FromHwnd(window), message, wParam, lParam, ansi, Kind::kSend, Deadline{}, false, &r, &error))
    return Fail(error, LRESULT(0));
  return r;
}

BOOL PostOne(std::uint32_t hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (auto w = LocalWindow(hwnd); w && w->thread == GetCurrentThreadId()) {
    Queued item;
    item.msg = MSG{ToHwnd(hwnd), message, wParam, lParam, GetTickCount(), {0, 0}};
    item.sender = Self();
    MyQueue()->posted.push_back(std::move(item));
    return TRUE;
  }
  auto target = ReadLiveRecord(hwnd);
  if (!target) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  LRESULT ignored;
  Outcome o = Transmit(*target, MakeFrame(Kind::kPost, hwnd, message, wParam, lParam), Deadline{}, true, &ignored);
  return o == Outcome::kDone ? TRUE : Fail(ErrorOf(o), FALSE);
}

BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (CarriesData(message)) return Fail(ERROR_MESSAGE_SYNC_ONLY, FALSE);
  if (window == HWND_BROADCAST) {
    for (auto h : BroadcastTargets()) PostOne(h, message, wParam, lParam);
    return TRUE;
  }
  if (!window) {
    Queued item;
    item.msg = MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}};
    item.sender = Self();
    MyQueue()->posted.push_back(std::move(item));
    return TRUE;
  }
  return PostOne(FromHwnd(window), message, wParam, lParam);
}

// ---- reading the queue ----

bool Matches(const MSG& m, HWND window, UINT low, UINT high) {
  if (window && m.hwnd != window) return false;
  if (low == 0 && high == 0) return true;
  return m.message >= low && m.message <= high;
}

// The first posted message that matches; removed when `remove`.
bool TakePosted(Queue& q, LPMSG msg, HWND window, UINT low, UINT high, bool remove, MessageSender* sender) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(it->msg, window, low, high)) continue;
    *msg = it->msg;
    if (sender) *sender = it->sender;
    if (remove) q.posted.erase(it);
    return true;
  }
  return false;
}

// The sender of each message handed out by GetMessage/PeekMessage, for its DispatchMessage (kept
// with the queue, so the thread-local itself stays plain).
MessageSender& LastSender() { return t_queue->lastSender; }

bool QuitMessage(Queue& q, LPMSG msg, bool remove) {
  if (!q.quit) return false;
  *msg = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, GetTickCount(), {0, 0}};
  if (remove) q.quit = false;
  return true;
}

// A due timer of this thread that the filter takes, as a WM_TIMER message (restarted when `remove`);
// else the milliseconds until this thread's next timer is due (-1: none).
bool TakeTimer(LPMSG msg, HWND window, UINT low, UINT high, bool remove, int* waitMs) {
  const auto now = std::chrono::steady_clock::now();
  const DWORD thread = GetCurrentThreadId();
  std::lock_guard g(S().lock);
  auto& timers = S().timers;
  // Timers of windows that are gone end with them.
  std::erase_if(timers, [&](const Timer& t) { return t.hwnd && !S().windows.count(t.hwnd); });
  *waitMs = -1;
  for (auto& t : timers) {
    if (t.thread != thread) continue;
    MSG m{ToHwnd(t.hwnd), WM_TIMER, WPARAM(t.id), reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {0, 0}};
    if (!Matches(m, window, low, high)) continue;
    if (t.due <= now) {
      *msg = m;
      if (remove) t.due = now + std::chrono::milliseconds(t.period);
      return true;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count();
    if (*waitMs < 0 || ms < *waitMs) *waitMs = int(std::min<long long>(ms, 1 << 30));
  }
  return false;
}

BOOL Get(LPMSG msg, HWND window, UINT low, UINT high) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER, BOOL(-1));
  Queue* q = MyQueue();
  if (q->listenFd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, BOOL(-1));
  std::vector<pollfd> fds;
  for (;;) {
    DrainIncoming(*q);
    if (TakePosted(*q, msg, window, low, high, true, &LastSender())) return TRUE;
    if (QuitMessage(*q, msg, true)) return FALSE;
    int waitMs = -1;
    if (TakeTimer(msg, window, low, high, true, &waitMs)) {
      LastSender() = Self();
      return TRUE;
    }
    fds.clear();
    AddQueueFds(*q, fds);
    PollFor(fds.data(), nfds_t(fds.size()), QueueWaitMs(*q, waitMs));
  }
}

BOOL Peek(LPMSG msg, HWND window, UINT low, UINT high, UINT remove) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  Queue* q = MyQueue();
  DrainIncoming(*q);
  bool take = (remove & PM_REMOVE) != 0;
  if (TakePosted(*q, msg, window, low, high, take, &LastSender())) return TRUE;
  if (QuitMessage(*q, msg, take)) return TRUE;
  int waitMs = -1;
  if (TakeTimer(msg, window, low, high, take, &waitMs)) {
    LastSender() = Self();
    return TRUE;
  }
  return FALSE;
}

LRESULT Dispatch(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    // The timer procedure runs only while its timer is still set.
    TIMERPROC proc = nullptr;
    {
      std::lock_guard g(S().lock);
      for (auto& t : S().timers)
        if (t.hwnd == FromHwnd(msg->hwnd) && t.id == UINT_PTR(msg->wParam) && t.thread == GetCurrentThreadId())
          proc = t.proc;
    }
    if (proc && reinterpret_cast<LPARAM>(proc) == msg->lParam)
      proc(msg->hwnd, WM_TIMER, UINT_PTR(msg->wParam), msg->time);
    return 0;
  }
  if (!msg->hwnd) return 0;
  auto w = LocalWindow(FromHwnd(msg->hwnd));
  if (!w || w->thread != GetCurrentThreadId()) return 0;
  MessageSender sender = t_queue && LastSender().valid ? LastSender() : Self();
  return Invoke(w, msg->message, msg->wParam, msg->lParam, sender);
}

// ---- classes and windows ----

struct ClassArgs {
  std::u16string name;
  WNDPROC proc;
  int windowExtra;
  HINSTANCE instance;
  UINT style;
  bool ansi;
};

ATOM Register(const ClassArgs& a) {
  if (!a.proc || a.name.empty() || a.name.size() > 255 || a.windowExtra < 0 || a.windowExtra > 40000)
    return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
  std::lock_guard g(S().lock);
  auto key = Upper(a.name);
  if (S().classes.count(key)) return Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM(0));
  if (S().nextAtom == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, ATOM(0));
  auto cls = std::make_shared<WindowClass>();
  cls->name = a.name;
  cls->atom = S().nextAtom++;
  cls->proc = a.proc;
  cls->ansi = a.ansi;
  cls->windowExtra = a.windowExtra;
  cls->instance = a.instance;
  cls->style = a.style;
  S().classes[key] = cls;
  return cls->atom;
}

// A class given by name or, as Windows allows, by its atom in the pointer's low word.
std::shared_ptr<WindowClass> FindClass(const std::u16string* name, ATOM atom) {
  std::lock_guard g(S().lock);
  for (auto& [key, cls] : S().classes)
    if ((name && key == Upper(*name)) || (!name && cls->atom == atom)) return cls;
  return nullptr;
}

bool IsAtom(const void* p) { return reinterpret_cast<std::uintptr_t>(p) <= 0xFFFF; }

HWND Create(DWORD exStyle, const std::shared_ptr<WindowClass>& cls, const std::u16string& name, DWORD style,
            HWND parent, HMENU menu, HINSTANCE instance) {
  Queue* q = MyQueue();
  if (q->listenFd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HWND(nullptr));
  auto w = std::make_shared<Window>();
  w->hwnd = AllocateHandle();
  if (!w->hwnd) return Fail(ERROR_NOT_ENOUGH_MEMORY, HWND(nullptr));
  w->thread = GetCurrentThreadId();
  w->cls = cls;
  w->name = name;
  w->proc = cls->proc;
  w->ansi = cls->ansi;
  w->style = style;
  w->exStyle = exStyle;
  w->instance = instance;
  w->id = LONG_PTR(reinterpret_cast<std::uintptr_t>(menu));
  w->extra.assign(std::size_t(cls->windowExtra), 0);
  Record rec;
  rec.hwnd = w->hwnd;
  rec.pid = GetCurrentProcessId();
  rec.tid = w->thread;
  rec.processStart = ProcessStart(rec.pid);
  rec.messageOnly = parent == HWND_MESSAGE ? 1 : 0;
  rec.parent = parent == HWND_MESSAGE ? 0 : FromHwnd(parent);
  rec.style = style;
  rec.className = cls->name;
  rec.windowName = name;
  {
    std::lock_guard g(S().lock);
    S().windows[w->hwnd] = w;
  }
  if (!WriteRecord(rec)) {
    std::lock_guard g(S().lock);
    S().windows.erase(w->hwnd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HWND(nullptr));
  }
  HWND h = ToHwnd(w->hwnd);
  MessageSender self = Self();
  if (!Invoke(w, WM_NCCREATE, 0, 0, self) || Invoke(w, WM_CREATE, 0, 0, self) == -1) {
    DestroyWindow(h);
    return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
  }
  return h;
}

HWND FindByName(const std::u16string* cls, const std::u16string* name) {
  for (auto& rec : LiveRecords()) {
    if (rec.messageOnly || rec.parent) continue;
    if (cls && !EqualNoCase(rec.className, *cls)) continue;
    if (name && !EqualNoCase(rec.windowName, *name)) continue;
    return ToHwnd(rec.hwnd);
  }
  return nullptr;
}

std::optional<std::u16string> Wide(LPCSTR s) {
  if (!s) return std::nullopt;
  return FromAnsi(std::string_view(s, strnlen(s, kMaxTextUnits)));
}
std::optional<std::u16string> Wide(LPCWSTR s) {
  if (!s) return std::nullopt;
  return std::u16string(s, BoundedLength(s, kMaxTextUnits));
}

// Run on a layer thread when its routine returned: the thread's windows end and its queue closes.
void EndThreadWindows() {
  delete t_queue;
  t_queue = nullptr;
}

// The spooler's printer notices reach every top-level window, of this process and of the others of
// the machine root.
void BroadcastNotice(unsigned message, const char16_t* text) {
  SendNotifyMessageW(HWND_BROADCAST, message, 0, reinterpret_cast<LPARAM>(text));
}

// Registered while the layer loads, before any thread of it runs.
const bool g_hooked = [] {
  sync::OnThreadRoutineEnd(EndThreadWindows);
  spooler::OnNotice(BroadcastNotice);
  return true;
}();

}  // namespace

}  // namespace tova::window

namespace tova {
MessageSender CurrentMessageSender() { return window::t_sender ? *window::t_sender : MessageSender{}; }

BOOL SetMessageSenders(HWND window, UINT message, MessageSenders senders) {
  auto w = window::LocalWindow(window::FromHwnd(window));
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::lock_guard g(window::S().lock);
  w->senders[message] = senders;
  return TRUE;
}
}  // namespace tova

using namespace tova::window;
using tova::Fail;

ATOM RegisterClassW(const WNDCLASSW* c) {
  if (!c || !c->lpszClassName || IsAtom(c->lpszClassName)) return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
  return Register({*Wide(c->lpszClassName), c->lpfnWndProc, c->cbWndExtra, c->hInstance, c->style, false});
}
ATOM RegisterClassExW(const WNDCLASSEXW* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpszClassName || IsAtom(c->lpszClassName))
    return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
  return Register({*Wide(c->lpszClassName), c->lpfnWndProc, c->cbWndExtra, c->hInstance, c->style, false});
}
ATOM RegisterClassA(const WNDCLASSA* c) {
  if (!c || !c->lpszClassName || IsAtom(c->lpszClassName)) return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
  return Register({*Wide(c->lpszClassName), c->lpfnWndProc, c->cbWndExtra, c->hInstance, c->style, true});
}
ATOM RegisterClassExA(const WNDCLASSEXA* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXA) || !c->lpszClassName || IsAtom(c->lpszClassName))
    return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
  return Register({*Wide(c->lpszClassName), c->lpfnWndProc, c->cbWndExtra, c->hInstance, c->style, true});
}

namespace {
BOOL Unregister(const std::optional<std::u16string>& name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard g(S().lock);
  auto it = S().classes.find(tova::Upper(*name));
  if (it == S().classes.end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  for (auto& [h, w] : S().windows)
    if (w->cls == it->second) return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
  S().classes.erase(it);
  return TRUE;
}

template <class Char>
HWND CreateAny(DWORD exStyle, const Char* className, const Char* windowName, DWORD style, HWND parent, HMENU menu,
               HINSTANCE instance) {
  if (!className) return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
  std::shared_ptr<WindowClass> cls;
  if (IsAtom(className)) {
    cls = FindClass(nullptr, ATOM(reinterpret_cast<std::uintptr_t>(className)));
  } else {
    auto name = Wide(className);
    cls = FindClass(&*name, 0);
  }
  if (!cls) return Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND(nullptr));
  return Create(exStyle, cls, Wide(windowName).value_or(u""), style, parent, menu, instance);
}
}  // namespace

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) { return Unregister(Wide(className)); }
BOOL UnregisterClassA(LPCSTR className, HINSTANCE) { return Unregister(Wide(className)); }

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int, int, int, int, HWND parent,
                     HMENU menu, HINSTANCE instance, LPVOID) {
  return CreateAny(exStyle, className, windowName, style, parent, menu, instance);
}
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int, int, int, int, HWND parent,
                     HMENU menu, HINSTANCE instance, LPVOID) {
  return CreateAny(exStyle, className, windowName, style, parent, menu, instance);
}

BOOL DestroyWindow(HWND window) {
  std::uint32_t hwnd = FromHwnd(window);
  auto w = LocalWindow(hwnd);
  if (!w) return Fail(IsWindow(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (w->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  {
    std::lock_guard g(S().lock);
    if (w->destroying) return TRUE;
    w->destroying = true;
  }
  tova::MessageSender self = Self();
  Invoke(w, WM_DESTROY, 0, 0, self);
  Invoke(w, WM_NCDESTROY, 0, 0, self);
  {
    std::lock_guard g(S().lock);
    S().windows.erase(hwnd);
    std::erase_if(S().timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  }
  RemoveRecord(hwnd);
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  return tova::Guarded(UINT_PTR(0), [&]() -> UINT_PTR {
    const std::uint32_t hwnd = FromHwnd(window);
    DWORD thread = GetCurrentThreadId();
    if (window) {
      auto w = LocalWindow(hwnd);
      if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR(0));
      thread = w->thread;
    }
    const UINT period = std::max<UINT>(elapseMs, 10);
    bool wake = false;
    {
      std::lock_guard g(S().lock);
      auto& timers = S().timers;
      if (!window) id = ++S().nextThreadTimer;
      auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) {
        return t.hwnd == hwnd && t.id == id && (hwnd || t.thread == thread);
      });
      if (it == timers.end()) it = timers.insert(timers.end(), Timer{hwnd, id, thread, 0, {}, nullptr});
      it->period = period;
      it->proc = proc;
      it->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
      wake = thread != GetCurrentThreadId();
    }
    // The window's thread may be waiting for its next message with no time limit: a post wakes it
    // so that it waits for the timer from now on.
    if (wake && window) PostMessageW(window, WM_NULL, 0, 0);
    return window ? (id ? id : UINT_PTR(1)) : id;
  });
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  const std::uint32_t hwnd = FromHwnd(window);
  const DWORD thread = GetCurrentThreadId();
  std::lock_guard g(S().lock);
  const auto removed = std::erase_if(
      S().timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id && (hwnd || t.thread == thread); });
  return removed ? TRUE : Fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL IsWindow(HWND window) {
  std::uint32_t hwnd = FromHwnd(window);
  if (auto w = LocalWindow(hwnd)) return TRUE;
  return ReadLiveRecord(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  auto rec = ReadLiveRecord(FromHwnd(window));
  if (!rec) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD(0));
  if (processId) *processId = rec->pid;
  return rec->tid;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  if (className && IsAtom(className)) return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
  auto cls = Wide(className);
  auto name = Wide(windowName);
  HWND h = FindByName(cls ? &*cls : nullptr, name ? &*name : nullptr);
  return h ? h : Fail(ERROR_FILE_NOT_FOUND, HWND(nullptr));
}
HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  if (className && IsAtom(className)) return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
  auto cls = Wide(className);
  auto name = Wide(windowName);
  HWND h = FindByName(cls ? &*cls : nullptr, name ? &*name : nullptr);
  return h ? h : Fail(ERROR_FILE_NOT_FOUND, HWND(nullptr));
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
  if (!callback) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  for (auto h : BroadcastTargets())
    if (!callback(ToHwnd(h), lParam)) break;
  return TRUE;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  auto w = LocalWindow(FromHwnd(window));
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
  std::lock_guard g(S().lock);
  switch (index) {
    case GWLP_WNDPROC: return LONG_PTR(reinterpret_cast<std::intptr_t>(w->proc));
    case GWLP_HINSTANCE: return LONG_PTR(reinterpret_cast<std::intptr_t>(w->instance));
    case GWLP_ID: return w->id;
    case GWL_STYLE: return LONG_PTR(w->style);
    case GWL_EXSTYLE: return LONG_PTR(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    default: break;
  }
  if (index < 0 || std::size_t(index) + sizeof(LONG_PTR) > w->extra.size())
    return Fail(ERROR_INVALID_PARAMETER, LONG_PTR(0));
  LONG_PTR v;
  std::memcpy(&v, w->extra.data() + index, sizeof v);
  return v;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  auto w = LocalWindow(FromHwnd(window));
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
  std::lock_guard g(S().lock);
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      if (!value) return Fail(ERROR_INVALID_PARAMETER, LONG_PTR(0));
      old = LONG_PTR(reinterpret_cast<std::intptr_t>(w->proc));
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_ID:
      std::swap(old, w->id);
      w->id = value;
      return old;
    case GWL_STYLE:
      old = LONG_PTR(w->style);
      w->style = DWORD(value);
      return old;
    case GWL_EXSTYLE:
      old = LONG_PTR(w->exStyle);
      w->exStyle = DWORD(value);
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    default: break;
  }
  if (index < 0 || std::size_t(index) + sizeof(LONG_PTR) > w->extra.size())
    return Fail(ERROR_INVALID_PARAMETER, LONG_PTR(0));
  std::memcpy(&old, w->extra.data() + index, sizeof old);
  std::memcpy(w->extra.data() + index, &value, sizeof value);
  return old;
}

int GetClassNameW(HWND window, LPWSTR buffer, int size) {
  auto rec = ReadLiveRecord(FromHwnd(window));
  if (!rec) return Fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (!buffer || size <= 0) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  lstrcpynW(buffer, rec->className.c_str(), size);
  return lstrlenW(buffer);
}

int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
  auto rec = ReadLiveRecord(FromHwnd(window));
  if (!rec) return Fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (!buffer || size <= 0) return 0;
  lstrcpynW(buffer, rec->windowName.c_str(), size);
  return lstrlenW(buffer);
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  return Get(msg, window, filterMin, filterMax);
}
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  return Get(msg, window, filterMin, filterMax);
}
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
  return Peek(msg, window, filterMin, filterMax, remove);
}
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
  return Peek(msg, window, filterMin, filterMax, remove);
}
LRESULT DispatchMessageW(const MSG* msg) { return Dispatch(msg); }
LRESULT DispatchMessageA(const MSG* msg) { return Dispatch(msg); }
BOOL TranslateMessage(const MSG*) { return FALSE; }

void PostQuitMessage(int exitCode) {
  Queue* q = MyQueue();
  q->quit = true;
  q->quitCode = exitCode;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  if (message == WM_NCCREATE) return TRUE;
  return 0;
}
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(window, message, wParam, lParam) : 0;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Send(window, message, wParam, lParam, false);
}
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Send(window, message, wParam, lParam, true);
}
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result) {
  return SendTimeout(window, message, wParam, lParam, flags, timeout, result, false);
}
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result) {
  return SendTimeout(window, message, wParam, lParam, flags, timeout, result, true);
}

BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) return Fail(ERROR_MESSAGE_SYNC_ONLY, FALSE);
  LRESULT r;
  DWORD error = ERROR_SUCCESS;
  if (window == HWND_BROADCAST) {
    for (auto h : BroadcastTargets())
      SendOne(h, message, wParam, lParam, false, Kind::kNotify, Deadline{}, true, &r, &error);
    return TRUE;
  }
  if (!SendOne(FromHwnd(window), message, wParam, lParam, false, Kind::kNotify, Deadline{}, true, &r, &error))
    return Fail(error, FALSE);
  return TRUE;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Post(window, message, wParam, lParam);
}
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Post(window, message, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (CarriesData(message)) return Fail(ERROR_MESSAGE_SYNC_ONLY, FALSE);
  if (threadId == GetCurrentThreadId()) {
    Queued item;
    item.msg = MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}};
    item.sender = Self();
    MyQueue()->posted.push_back(std::move(item));
    return TRUE;
  }
  Record target;
  target.pid = GetCurrentProcessId();
  target.tid = threadId;
  LRESULT ignored;
  Outcome o = Transmit(target, MakeFrame(Kind::kPost, 0, message, wParam, lParam), Deadline{}, true, &ignored);
  if (o == Outcome::kNoWindow) return Fail(ERROR_INVALID_THREAD_ID, FALSE);
  return o == Outcome::kDone ? TRUE : Fail(ErrorOf(o), FALSE);
}

UINT RegisterWindowMessageW(LPCWSTR name) {
  auto n = Wide(name);
  if (!n || n->empty()) return Fail(ERROR_INVALID_PARAMETER, UINT(0));
  UINT id = RegisteredMessage(*n);
  return id ? id : Fail(ERROR_NOT_ENOUGH_MEMORY, UINT(0));
}
UINT RegisterWindowMessageA(LPCSTR name) {
  auto n = Wide(name);
  if (!n || n->empty()) return Fail(ERROR_INVALID_PARAMETER, UINT(0));
  UINT id = RegisteredMessage(*n);
  return id ? id : Fail(ERROR_NOT_ENOUGH_MEMORY, UINT(0));
}

BOOL InSendMessage() { return t_queue && t_queue->inSend > 0 ? TRUE : FALSE; }
