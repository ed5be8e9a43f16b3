// Mailslots: local datagram sockets per slot, UDP between machines, and a relay that passes received
// datagrams on to this machine's slots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "tova/bytes.h"
#include "tova/platform/file_object.h"
#include "tova/platform/net_socket.h"
#include "win/export.h"
#include "win/file.h"
#include "win/machine.h"
#include "win/mailslot.h"
#include "win/net.h"
#include "win/text.h"

namespace tova::mailslot {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'M', 'S'};
constexpr std::size_t kMaxQueued = 1024;
// A local frame: the IPv4 address of the machine the message came from (0 from a process of this
// machine), then the message. The address counts only in a frame from the relay (below); any other
// frame is a message of a process of this machine, known by the credentials the kernel attaches.
constexpr std::size_t kFrame = 4;
constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint32_t kThisMachine = 0;  // the address a local client's frame names
constexpr int kCloseCheckMs = 200;

std::uint64_t Fnv(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The key of the current machine root in local slot addresses.
std::uint64_t RootKey() {
  std::error_code ec;
  return Fnv(std::filesystem::weakly_canonical(machine::Root(), ec).string());
}

sockaddr_un AbstractAddress(const char* text, int n, socklen_t& length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  std::copy(text, text + n, a.sun_path + 1);
  length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(n));
  return a;
}

// The abstract local address of a slot of the machine root with that key.
sockaddr_un LocalAddress(std::uint64_t rootKey, std::u16string_view slot, socklen_t& length) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "tova-ms-%016llx-%016llx", static_cast<unsigned long long>(rootKey),
                              static_cast<unsigned long long>(Fnv(ToUtf8(Upper(slot)))));
  return AbstractAddress(text, n, length);
}

// The abstract address the relay of the machine root with that key sends its frames from. The kernel
// reports it to the receiver, so no other socket can pass for the relay while the relay holds it.
sockaddr_un RelayAddress(std::uint64_t rootKey, socklen_t& length) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "tova-ms-%016llx-relay", static_cast<unsigned long long>(rootKey));
  return AbstractAddress(text, n, length);
}

// Sends one frame to a slot, from `from` (a socket of the relay) or from a socket of its own.
bool SendLocal(std::uint64_t rootKey, std::u16string_view slot, std::span<const std::uint8_t> message,
               std::uint32_t sender, DWORD& error, int from = -1) {
  net::Fd own;
  if (from < 0) {
    own.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!own) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    from = own.get();
  }
  std::vector<std::uint8_t> frame(kFrame + message.size());
  StoreLe32(frame.data(), sender);
  std::copy(message.begin(), message.end(), frame.begin() + kFrame);
  socklen_t length;
  const sockaddr_un a = LocalAddress(rootKey, slot, length);
  if (::sendto(from, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), length) < 0) {
    error = errno == EAGAIN || errno == ENOBUFS ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND;
    return false;
  }
  return true;
}

bool Deliver(std::uint64_t rootKey, std::span<const std::uint8_t> datagram, std::uint32_t senderIpv4, int from = -1) {
  std::u16string slot;
  std::span<const std::uint8_t> message;
  if (!DecodeDatagram(datagram, slot, message)) return false;
  DWORD error;
  return SendLocal(rootKey, slot, message, senderIpv4, error, from);
}

bool SendUdp(const net::HostAddress& host, std::span<const std::uint8_t> datagram) {
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(host.mailslotPort);
  sa.sin_addr.s_addr = htonl(host.address);
  return ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
         ssize_t(datagram.size());
}

// ---- The relay: this machine's UDP mailslot port, held by one process of the machine at a time ----

// What the relay serves, set by the creates of slots (the relay itself never asks the machine root,
// so it does not touch the layer's state while the process ends). The port's socket is bound by the
// create of a slot itself, so a message sent once CreateMailslotW returned is not lost; when another
// process of the machine holds the port, the relay thread takes it over once that process ends.
// The relay's two sockets: the machine's UDP port, and the local socket bound to the relay's address,
// which it sends its frames from (invalid when another socket holds that address: the frames then
// count as a local process's).
struct RelayPort {
  net::Fd udp;
  net::Fd local;
  std::uint64_t rootKey = 0;
};

struct RelayConfig {
  std::mutex lock;
  std::uint64_t rootKey = 0;
  std::uint16_t port = 0;
  bool configured = false;
  // The bound port (null while another process holds it). The thread keeps its own reference while it
  // polls, so a socket replaced meanwhile closes when the thread lets it go.
  std::shared_ptr<RelayPort> udp;
};

RelayConfig& relayConfig() {
  static RelayConfig* c = new RelayConfig;  // never destroyed: the relay thread outlives static destruction
  return *c;
}

// The sockets of the relay of a machine root, or null when the machine's mailslot port is taken.
std::shared_ptr<RelayPort> BindRelayPort(std::uint16_t port, std::uint64_t rootKey) {
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  auto relay = std::make_shared<RelayPort>();
  relay->udp = std::move(fd);
  relay->rootKey = rootKey;
  net::Fd local(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t length;
  const sockaddr_un a = RelayAddress(rootKey, length);
  if (local && ::bind(local.get(), reinterpret_cast<const sockaddr*>(&a), length) == 0) relay->local = std::move(local);
  return relay;
}

[[noreturn]] void Relay() {
  auto& config = relayConfig();
  std::vector<std::uint8_t> buffer(70000);
  for (;;) {
    std::shared_ptr<RelayPort> udp;
    {
      std::lock_guard g(config.lock);
      if (!config.udp) config.udp = BindRelayPort(config.port, config.rootKey);
      udp = config.udp;
    }
    if (!udp) {  // another process of the machine relays; take over when it ends
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      continue;
    }
    pollfd p{udp->udp.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(udp->udp.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0 || std::size_t(n) > buffer.size()) continue;
    Deliver(udp->rootKey, std::span(buffer.data(), std::size_t(n)), ntohl(from.sin_addr.s_addr), udp->local.get());
  }
}

// Points the relay at the current machine root and its port, binds the port when it can, and starts
// the relay thread once.
void StartRelay() {
  const std::uint64_t key = RootKey();
  const std::uint16_t port = net::OwnMailslotPort();
  auto& config = relayConfig();
  {
    std::lock_guard g(config.lock);
    if (!config.configured || config.port != port || config.rootKey != key) config.udp.reset();
    config.configured = true;
    config.rootKey = key;
    config.port = port;
    if (!config.udp) config.udp = BindRelayPort(port, key);
  }
  static std::once_flag started;
  std::call_once(started, [] { std::thread(Relay).detach(); });
}

// ---- Slots ----

struct Message {
  std::vector<std::uint8_t> bytes;
  Sender sender;
};

// Whether a frame's claimed address counts: it comes from this process (the relay here, or a caller of
// DeliverDatagram), or from the relay's address of this machine root in a process of this account or
// of the superuser. The credentials and the source address are the kernel's, never the frame's.
bool FromTrustedRelay(const ucred& cred, const sockaddr_un& from, socklen_t fromLength, std::uint64_t rootKey) {
  if (cred.pid == ::getpid()) return true;
  if (cred.uid != 0 && cred.uid != ::geteuid()) return false;
  socklen_t length;
  const sockaddr_un relay = RelayAddress(rootKey, length);
  return fromLength == length && std::memcmp(&from, &relay, length) == 0;
}

class MailslotServer : public file::FileObject {
 public:
  MailslotServer(net::Fd fd, std::uint64_t rootKey, DWORD maxMessageSize, DWORD readTimeout)
      : FileObject(GENERIC_READ),
        fd_(std::move(fd)),
        rootKey_(rootKey),
        closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        maxMessageSize_(maxMessageSize),
        readTimeout_(readTimeout) {}

  void OnLastHandleClosed() override { Closed(); }
  // The handle the slot was given (a read that waits ends when it is closed).
  void SetHandle(HANDLE h) { handle_.store(h); }

  DWORD Read(std::span<BYTE> buffer, DWORD& done, const OVERLAPPED*) override {
    done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard g(lock_);
        Pump();
        if (!queue_.empty()) {
          const Message& m = queue_.front();
          if (buffer.size() < m.bytes.size()) return ERROR_INSUFFICIENT_BUFFER;
          std::copy(m.bytes.begin(), m.bytes.end(), buffer.begin());
          done = DWORD(m.bytes.size());
          lastSender_ = m.sender;
          haveSender_ = true;
          queue_.pop_front();
          return ERROR_SUCCESS;
        }
      }
      // A read waits in short steps so that it notices the close of its handle even while another
      // reference (this read's own) keeps the slot alive.
      if (LookupHandle(handle_.load()).get() != this) return ERROR_INVALID_HANDLE;
      int waitMs = kCloseCheckMs;
      const DWORD timeout = readTimeout();
      if (timeout != MAILSLOT_WAIT_FOREVER) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (spent >= timeout) return ERROR_SEM_TIMEOUT;
        waitMs = int(std::min<long long>(timeout - spent, kCloseCheckMs));
      }
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}};
      const int r = ::poll(p, 2, waitMs);
      if (r < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
      if (p[1].revents) return ERROR_INVALID_HANDLE;
    }
  }
  DWORD Write(std::span<const BYTE>, DWORD& done, const OVERLAPPED*) override {
    done = 0;
    return ERROR_ACCESS_DENIED;
  }

  void Info(DWORD* maxMessageSize, DWORD* nextSize, DWORD* count, DWORD* timeout) {
    std::lock_guard g(lock_);
    Pump();
    if (maxMessageSize) *maxMessageSize = maxMessageSize_;
    if (nextSize) *nextSize = queue_.empty() ? MAILSLOT_NO_MESSAGE : DWORD(queue_.front().bytes.size());
    if (count) *count = DWORD(queue_.size());
    if (timeout) *timeout = readTimeout_;
  }
  void SetTimeout(DWORD timeout) {
    std::lock_guard g(lock_);
    readTimeout_ = timeout;
  }
  DWORD readTimeout() {
    std::lock_guard g(lock_);
    return readTimeout_;
  }
  bool LastSender(Sender& sender) {
    std::lock_guard g(lock_);
    sender = lastSender_;
    return haveSender_;
  }

 private:
  // Moves what arrived into the queue (lock held). Frames without their sender or the kernel's
  // credentials, messages above the slot's maximum, and messages beyond the queue limit are dropped.
  void Pump() {
    std::uint8_t buffer[kFrame + kMaxMessage + 1];
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
      sockaddr_un from{};
      iovec io{buffer, sizeof buffer};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      const std::size_t size = std::size_t(n);
      if (size < kFrame || size > sizeof buffer || (m.msg_flags & MSG_CTRUNC)) continue;
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred)))
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      if (!cred) continue;
      const std::size_t length = size - kFrame;
      if (length > kMaxMessage || (maxMessageSize_ && length > maxMessageSize_)) continue;
      if (queue_.size() >= kMaxQueued) continue;
      Sender sender;
      const std::uint32_t claimed = LoadLe32(buffer);
      sender.remote = claimed != kThisMachine && FromTrustedRelay(*cred, from, m.msg_namelen, rootKey_);
      sender.ipv4 = sender.remote ? LoadLe32(buffer) : kLoopback;
      sender.processId = std::uint32_t(cred->pid);
      sender.userId = cred->uid;
      sender.groupId = cred->gid;
      queue_.push_back({std::vector<std::uint8_t>(buffer + kFrame, buffer + size), sender});
    }
  }

  void Closed() {
    if (closed_) {
      const std::uint64_t one = 1;
      (void)!::write(closed_.get(), &one, sizeof one);
    }
  }

  std::mutex lock_;
  std::atomic<HANDLE> handle_{nullptr};
  net::Fd fd_;
  const std::uint64_t rootKey_;
  net::Fd closed_;
  const DWORD maxMessageSize_;
  DWORD readTimeout_;
  std::deque<Message> queue_;
  Sender lastSender_;
  bool haveSender_ = false;
};

class MailslotClient : public file::FileObject {
 public:
  enum class Kind { Local, Remote, Domain };
  MailslotClient(Kind kind, std::u16string slot, net::HostAddress host)
      : FileObject(GENERIC_WRITE), kind_(kind), slot_(std::move(slot)), host_(host), rootKey_(RootKey()) {}

  DWORD Read(std::span<BYTE>, DWORD& done, const OVERLAPPED*) override {
    done = 0;
    return ERROR_ACCESS_DENIED;
  }
  DWORD Write(std::span<const BYTE> data, DWORD& done, const OVERLAPPED*) override {
    done = 0;
    const std::size_t limit = kind_ == Kind::Domain ? kMaxDomainMessage : kMaxMessage;
    if (data.size() > limit) return ERROR_INVALID_PARAMETER;
    if (kind_ == Kind::Local) {
      DWORD error = ERROR_SUCCESS;
      if (!SendLocal(rootKey_, slot_, data, kThisMachine, error)) return error;
    } else {
      const auto datagram = EncodeDatagram(slot_, data);
      if (kind_ == Kind::Remote) {
        if (!SendUdp(host_, datagram)) return ERROR_BAD_NETPATH;
      } else {
        for (const auto& h : net::DomainHosts()) SendUdp(h, datagram);
      }
    }
    done = DWORD(data.size());
    return ERROR_SUCCESS;
  }

 private:
  const Kind kind_;
  const std::u16string slot_;
  const net::HostAddress host_;
  const std::uint64_t rootKey_;
};

bool ValidUtf8(std::string_view s, std::u16string& out) { return DecodeUtf8(s, true, out); }

}  // namespace

std::vector<std::uint8_t> EncodeDatagram(std::u16string_view slot, std::span<const std::uint8_t> message) {
  const std::string name = ToUtf8(slot);
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  out.push_back(1);
  out.push_back(0);
  PutLe16(out, std::uint16_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

bool DecodeDatagram(std::span<const std::uint8_t> datagram, std::u16string& slot,
                    std::span<const std::uint8_t>& message) {
  LeReader r(datagram);
  const std::uint8_t* magic;
  std::uint8_t version, flags;
  std::uint16_t length;
  const std::uint8_t* name;
  if (!r.Take(4, magic) || !std::equal(magic, magic + 4, kMagic) || !r.U8(version) || version != 1 || !r.U8(flags) ||
      !r.U16(length) || length == 0 || length > kMaxSlotName || !r.Take(length, name))
    return false;
  slot.clear();
  if (!ValidUtf8(std::string_view(reinterpret_cast<const char*>(name), length), slot)) return false;
  if (slot.find(u'\0') != std::u16string::npos) return false;
  if (r.remaining() > kMaxMessage) return false;
  message = datagram.subspan(r.pos());
  return true;
}

bool ParseName(std::u16string_view name, std::u16string& target, std::u16string& slot) {
  if (!name.starts_with(u"\\\\")) return false;
  name.remove_prefix(2);
  const auto sep = name.find(u'\\');
  if (sep == 0 || sep == std::u16string_view::npos) return false;
  target = name.substr(0, sep);
  name.remove_prefix(sep + 1);
  constexpr std::u16string_view kWord = u"mailslot\\";
  if (name.size() <= kWord.size() || !EqualNoCase(name.substr(0, kWord.size()), kWord)) return false;
  slot = name.substr(kWord.size());
  return ToUtf8(slot).size() <= kMaxSlotName && target.size() <= 255;
}

bool DeliverDatagram(std::span<const std::uint8_t> datagram, std::uint32_t senderIpv4) {
  return Deliver(RootKey(), datagram, senderIpv4);
}

bool LastSender(HANDLE mailslot, std::uint32_t& ipv4) {
  Sender sender;
  if (!LastSender(mailslot, sender)) return false;
  ipv4 = sender.ipv4;
  return true;
}

bool LastSender(HANDLE mailslot, Sender& sender) {
  auto s = LookupHandleAs<MailslotServer>(mailslot);
  return s && s->LastSender(sender);
}

HANDLE OpenClient(std::u16string_view name, DWORD access, DWORD disposition, bool& handled) {
  std::u16string target, slot;
  handled = ParseName(name, target, slot);
  if (!handled) return INVALID_HANDLE_VALUE;
  return Guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (!(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)))
      return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    std::shared_ptr<MailslotClient> client;
    if (target == u".") {
      // The slot must exist: a datagram socket bound to its name.
      net::Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      socklen_t length;
      const sockaddr_un a = LocalAddress(RootKey(), slot, length);
      if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a), length) != 0)
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      client = std::make_shared<MailslotClient>(MailslotClient::Kind::Local, slot, net::HostAddress{});
    } else if (target == u"*") {
      client = std::make_shared<MailslotClient>(MailslotClient::Kind::Domain, slot, net::HostAddress{});
    } else {
      const auto host = net::ResolveHost(target);
      if (!host) return Fail(ERROR_BAD_NETPATH, INVALID_HANDLE_VALUE);
      client = std::make_shared<MailslotClient>(MailslotClient::Kind::Remote, slot, *host);
    }
    HANDLE h = InsertHandle(client);
    if (!h) return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
    RecordError(ERROR_SUCCESS);
    return h;
  });
}

namespace {
// Mailslot names reach CreateFileW through the file area, registered while the layer loads.
const bool g_opensClients = (file::AddNameOpener(OpenClient), true);
}  // namespace

}  // namespace tova::mailslot

using namespace tova::mailslot;

HANDLE CreateMailslotW(LPCWSTR name, DWORD maxMessageSize, DWORD readTimeout, LPSECURITY_ATTRIBUTES) {
  return tova::Guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (!name) return tova::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::u16string target, slot;
    if (!ParseName(std::u16string_view(name, tova::BoundedLength(name, MAX_PATH + 1)), target, slot) || target != u".")
      return tova::Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    tova::net::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    int size = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Every frame arrives with the sending process's credentials.
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
      return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    const std::uint64_t rootKey = RootKey();
    socklen_t length;
    const sockaddr_un a = LocalAddress(rootKey, slot, length);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), length) != 0)
      return tova::Fail(errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    auto server = std::make_shared<MailslotServer>(std::move(fd), rootKey, maxMessageSize, readTimeout);
    HANDLE h = tova::InsertHandle(server);
    if (!h) return tova::Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
    server->SetHandle(h);
    StartRelay();
    tova::RecordError(ERROR_SUCCESS);
    return h;
  });
}

BOOL GetMailslotInfo(HANDLE mailslot, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD messageCount,
                     LPDWORD readTimeout) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto s = tova::LookupHandleAs<MailslotServer>(mailslot);
    if (!s) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    s->Info(maxMessageSize, nextSize, messageCount, readTimeout);
    return TRUE;
  });
}

BOOL SetMailslotInfo(HANDLE mailslot, DWORD readTimeout) {
  auto s = tova::LookupHandleAs<MailslotServer>(mailslot);
  if (!s) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  s->SetTimeout(readTimeout);
  return TRUE;
}
