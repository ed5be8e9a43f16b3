// Mailslots: messages between processes of one machine root, between two machine roots over UDP on
// loopback (named through their host tables), the domain target, and the limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tova/test/machine.h"
#include "win/file.h"
#include "win/machine.h"
#include "win/mailslot.h"
#include "win/net.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"

extern char** environ;

namespace {

// The handle can only write, and OPEN_EXISTING makes a local name without a slot fail. The caller
// closes the handle.
HANDLE OpenSlot(const std::u16string& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Sends `text` as one message, since each WriteFile on a mailslot is a message of its own. True
// means that the write was accepted, not that the message was kept: a slot limited to 100 bytes
// drops one of 101, and this still returns true.
bool Put(const std::u16string& name, const std::string& text) {
  HANDLE h = OpenSlot(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

// Takes one message, waiting as long as the slot's read timeout allows. A failure comes back as
// the error code in angle brackets, so a test can compare it like a message; messages used here
// therefore must not begin with "<". The buffer exceeds the 65535 bytes a UDP datagram can span,
// so its size does not cut a read short.
std::string Get(HANDLE slot) {
  std::vector<char> buffer(70000);
  DWORD read = 0;
  if (!ReadFile(slot, buffer.data(), DWORD(buffer.size()), &read, nullptr))
    return "<" + std::to_string(GetLastError()) + ">";
  return std::string(buffer.data(), read);
}

// The child gets `passFd` (when not -1) as descriptor kChildFd.
constexpr int kChildFd = 100;
// Starts this same test binary again with a filter for one MailslotChild test, giving a real
// second process. Returns -1 when the spawn fails; otherwise the caller must collect the pid with
// WaitChild.
pid_t SpawnChild(const std::string& test, const std::vector<std::string>& extraEnv, int passFd = -1) {
  std::vector<std::string> env;
  // rfind at position 0 is a prefix test. Inherited TOVA_ variables are dropped, except TOVA_BIN,
  // so that the child gets its machine root and its role from `extraEnv` alone and not from a
  // second, older entry.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TOVA_", 0) != 0 || std::string(*e).rfind("TOVA_BIN=", 0) == 0) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These pointers lead into the strings of `env`, which must not change from here until the
  // spawn. The null entry ends the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so kChildFd survives the exec while the parent's
  // own descriptors, opened with that flag, vanish in the child. Without that the child would hold
  // the parent's end too and could not see it close.
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, kChildFd);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// Returns the child's exit code, which tells the step that failed (10, 11 and so on), or -1 when
// the child was ended by a signal or could not be waited for.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Binds to port 0, so the kernel picks a port, and reads the choice back with getsockname. The
// socket is closed before the return, which leaves the port for a relay to bind; it is not
// reserved.
std::uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Sends one datagram to this machine's mailslot port from `fromIpv4` (a loopback address).
void SendDatagram(std::uint32_t fromIpv4, std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(fromIpv4);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// A child asked to run as another account (TOVA_MAILSLOT_UID) becomes it before it uses the layer.
bool BecomeRequestedAccount() {
  // Without the variable the child keeps the account it was started with.
  const char* text = std::getenv("TOVA_MAILSLOT_UID");
  if (!text) return true;
  const auto id = static_cast<uid_t>(std::atoi(text));
  // The user id goes last, because giving it up also gives up the right to change groups. Setting
  // the real, effective and saved ids together leaves no way back to the old account.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
}

// Must differ from the superuser, the account that the tests using it have to run under.
constexpr uid_t kOtherAccount = 65534;
constexpr std::uint32_t kClaimed = 0x0A010203;  // 10.1.2.3

// ---- Children ----

TEST(MailslotChild, ClaimsAnAddress) {
  // In an ordinary run of the whole binary the variable is absent and the child tests skip. When
  // spawned they leave through _Exit, which hands the code straight to WaitChild without going
  // back through the test runner.
  if (!std::getenv("TOVA_MAILSLOT_CHILD")) GTEST_SKIP() << "run by Mailslot.AClaimedAddressCountsOnlyFromTheRelay";
  if (!BecomeRequestedAccount()) std::_Exit(10);
  const std::string text = "claim";
  // The frame names kClaimed as its sender although nothing came from there; the parent checks
  // whether the slot believes it. The 5 is the length of "claim".
  const auto datagram =
      tova::mailslot::EncodeDatagram(u"TOV\\who", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 5));
  if (!tova::mailslot::DeliverDatagram(datagram, kClaimed)) std::_Exit(11);
  std::_Exit(0);
}

TEST(MailslotChild, RelaysForTheMachine) {
  if (!std::getenv("TOVA_MAILSLOT_CHILD")) GTEST_SKIP() << "run by Mailslot.RemoteMessagesThroughAnotherProcesssRelay";
  if (!BecomeRequestedAccount()) std::_Exit(10);
  // Its first slot binds the machine's mailslot port: this process is the relay until it ends.
  if (CreateMailslotW(u"\\\\.\\mailslot\\TOV\\relay", 0, 0, nullptr) == INVALID_HANDLE_VALUE) std::_Exit(11);
  // Sent only once the slot exists, so the parent's blocking read returns when the port is already
  // held.
  const char ready = 'r';
  if (::write(kChildFd, &ready, 1) != 1) std::_Exit(12);
  char end;
  // Blocks until the parent closes its end and read returns 0. That keeps the relay alive for the
  // whole round.
  while (::read(kChildFd, &end, 1) > 0) {}
  std::_Exit(0);
}

TEST(MailslotChild, WritesLocalMessages) {
  if (!std::getenv("TOVA_MAILSLOT_CHILD")) GTEST_SKIP() << "run by Mailslot.BetweenProcessesOfOneMachine";
  // The parent reads these in the same order and counts three: 5 bytes, 360 bytes and an empty
  // one, which is a message like the others.
  if (!Put(u"\\\\.\\mailslot\\TOV\\local", "first")) std::_Exit(10);
  if (!Put(u"\\\\.\\mailslot\\tov\\LOCAL", std::string(360, 'b'))) std::_Exit(11);  // names without case
  if (!Put(u"\\\\.\\mailslot\\TOV\\local", "")) std::_Exit(12);
  std::_Exit(0);
}

TEST(MailslotChild, AnswersFromAnotherMachine) {
  if (!std::getenv("TOVA_MAILSLOT_CHILD")) GTEST_SKIP() << "run by Mailslot.BetweenTwoMachineRoots";
  // The ten-second read timeout ends this child if the parent stops sending.
  HANDLE reply = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\reply", 0, 10000, nullptr);
  if (reply == INVALID_HANDLE_VALUE) std::_Exit(10);
  // Each ping from ALPHA is answered at ALPHA's slot; the last one carries a 360-byte block.
  for (;;) {
    const std::string got = Get(reply);
    // No message of this exchange begins with "<", so this is a failed read, such as a timeout.
    if (got.rfind("<", 0) == 0) std::_Exit(11);
    std::uint32_t from = 0;
    if (!tova::mailslot::LastSender(reply, from) || from != 0x7F000001u) std::_Exit(12);
    if (got == "ping") {
      if (!Put(u"\\\\ALPHA\\mailslot\\TOV\\in", "pong")) std::_Exit(13);
    } else if (got == std::string(360, 'z')) {
      break;
    }
  }
  // The domain: every machine of the host table, 424 bytes at most.
  HANDLE domain = OpenSlot(u"\\\\*\\mailslot\\TOV\\in");
  if (domain == INVALID_HANDLE_VALUE) std::_Exit(14);
  DWORD written = 0;
  // One byte over the limit. The writer itself must get the error, since a datagram lost on the
  // way would go unreported.
  const std::string big(425, 'd');
  if (WriteFile(domain, big.data(), DWORD(big.size()), &written, nullptr) || GetLastError() != ERROR_INVALID_PARAMETER)
    std::_Exit(15);
  // The refused write leaves the handle usable, and the same one sends the message the parent
  // waits for.
  const std::string done = "done";
  if (!WriteFile(domain, done.data(), DWORD(done.size()), &written, nullptr)) std::_Exit(16);
  CloseHandle(domain);
  std::_Exit(0);
}

TEST(MailslotChild, ReceivesRightAfterItsCreate) {
  if (!std::getenv("TOVA_MAILSLOT_CHILD")) GTEST_SKIP() << "run by Mailslot.FirstRemoteMessageToAFreshProcess";
  HANDLE slot = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\fresh", 0, 3000, nullptr);
  if (slot == INVALID_HANDLE_VALUE) std::_Exit(10);
  const char ready = 'r';
  if (::write(kChildFd, &ready, 1) != 1) std::_Exit(11);  // the other machine sends at once
  // The slot waits up to three seconds, and the message is sent once, so a datagram that came
  // before the port was bound would fail the round here.
  if (Get(slot) != "first") std::_Exit(12);
  std::_Exit(0);
}

// ---- Tests ----

class Mailslot : public tova::test::MachineRootTest {
 protected:
  // Makes a second machine root BETA next to this one, ALPHA, both knowing each other on loopback.
  void MakeTwoMachines() {
    // Chosen once and written to both roots, so that the two host tables agree on where each
    // machine listens.
    const std::uint16_t alphaPort = FreeUdpPort(), betaPort = FreeUdpPort();
    beta_ = tova::test::FreshFolder("mailslot-beta");
    // SetRoot selects the root that the following calls write to; each root needs both entries,
    // its own to know its port and the other's to send there.
    for (const auto& root : {beta_, root_}) {
      tova::machine::SetRoot(root);
      ASSERT_TRUE(tova::net::SetHost(u"ALPHA", "127.0.0.1", alphaPort));
      ASSERT_TRUE(tova::net::SetHost(u"BETA", "127.0.0.1", betaPort));
    }
    tova::machine::SetRoot(beta_);
    ASSERT_TRUE(tova::net::SetRootComputerName(u"BETA"));
    // ALPHA comes last so that the test process goes on as that machine.
    tova::machine::SetRoot(root_);
    ASSERT_TRUE(tova::net::SetRootComputerName(u"ALPHA"));
  }
  void TearDown() override {
    // Empty unless the test called MakeTwoMachines. The error_code overload keeps a failed removal
    // from throwing during teardown.
    if (!beta_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(beta_, ec);
    }
    MachineRootTest::TearDown();
  }

  std::filesystem::path beta_;
};

TEST_F(Mailslot, BetweenProcessesOfOneMachine) {
  HANDLE slot = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\local", 0, 5000, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  // The name is compared without case, so this spelling meets the slot made above.
  EXPECT_EQ(CreateMailslotW(u"\\\\.\\mailslot\\tov\\local", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

  const pid_t pid =
      SpawnChild("MailslotChild.WritesLocalMessages", {"TOVA_MACHINE=" + root_.string(), "TOVA_MAILSLOT_CHILD=1"});
  ASSERT_GT(pid, 0);
  // The child is gone before anything is read: messages wait in the slot and do not depend on
  // their sender still running.
  ASSERT_EQ(WaitChild(pid), 0);

  // Starts at values that differ from the expected ones, so that a result of 0 shows that the call
  // wrote it.
  DWORD maxSize = 1, next = 0, count = 0, timeout = 0;
  ASSERT_TRUE(GetMailslotInfo(slot, &maxSize, &next, &count, &timeout));
  EXPECT_EQ(maxSize, 0u);
  // The size of the first message waiting, "first", and not the total of all three.
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(timeout, 5000u);
  char small[4];
  DWORD read = 9;
  EXPECT_FALSE(ReadFile(slot, small, sizeof small, &read, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Get(slot), "first") << "a read into a short buffer leaves the message";
  EXPECT_EQ(Get(slot), std::string(360, 'b'));
  // A true zero-length message; an empty slot would give the bracketed error text instead.
  EXPECT_EQ(Get(slot), "");
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
  EXPECT_EQ(count, 0u);
  std::uint32_t from = 0;
  EXPECT_TRUE(tova::mailslot::LastSender(slot, from));
  EXPECT_EQ(from, 0x7F000001u);

  // With a timeout of 0 a read of the empty slot fails at once and does not wait the five seconds
  // set at creation.
  ASSERT_TRUE(SetMailslotInfo(slot, 0));
  EXPECT_EQ(Get(slot), "<" + std::to_string(ERROR_SEM_TIMEOUT) + ">");
  CloseHandle(slot);
  EXPECT_EQ(OpenSlot(u"\\\\.\\mailslot\\TOV\\local"), INVALID_HANDLE_VALUE) << "closed: the name is free";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Mailslot, NamesSizesAndClose) {
  // A slot can be created only on the local machine, so a server name is refused here although
  // opening one for writing is allowed.
  EXPECT_EQ(CreateMailslotW(u"\\\\SERVER\\mailslot\\x", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
  EXPECT_EQ(CreateMailslotW(u"\\\\.\\pipe\\x", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  // An unknown host is reported when the slot is opened, before any write.
  EXPECT_EQ(OpenSlot(u"\\\\NOSUCHHOST\\mailslot\\x"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_NETPATH));

  // A slot's maximum size drops longer messages on arrival.
  HANDLE slot = CreateMailslotW(u"\\\\.\\mailslot\\small", 100, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  // The drop is silent for the writer. Of the pair, 101 bytes vanish and 100, exactly the limit,
  // arrive, so the first read returns the second message.
  EXPECT_TRUE(Put(u"\\\\.\\mailslot\\small", std::string(101, 'x')));
  EXPECT_TRUE(Put(u"\\\\.\\mailslot\\small", std::string(100, 'y')));
  EXPECT_EQ(Get(slot), std::string(100, 'y'));
  HANDLE writer = OpenSlot(u"\\\\.\\mailslot\\small");
  DWORD written = 0;
  // Unlike the slot's own limit, the limit for every message is enforced at the write, with an
  // error.
  const std::vector<char> tooBig(tova::mailslot::kMaxMessage + 1);
  EXPECT_FALSE(WriteFile(writer, tooBig.data(), DWORD(tooBig.size()), &written, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(writer);

  // Closing the slot ends a read that waits forever.
  DWORD error = 0;
  // `error` is written by this thread and read after join, so it needs no lock.
  std::thread reader([&] {
    char b[16];
    DWORD n;
    if (!ReadFile(slot, b, sizeof b, &n, nullptr)) error = GetLastError();
  });
  // Gives the reader time to be blocked inside ReadFile before the handle is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CloseHandle(slot);
  reader.join();
  EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Mailslot, DatagramHeader) {
  const std::uint8_t message[3] = {1, 2, 3};
  const auto datagram = tova::mailslot::EncodeDatagram(u"TOV\\x", message);
  // The name length 5 is at offset 6 and the name starts at offset 8, so the message begins at 8 +
  // 5 = 13. It has no length field: the remaining 3 of the 16 bytes are the message.
  EXPECT_EQ(datagram, (std::vector<std::uint8_t>{'T', 'V', 'M', 'S', 1, 0, 5, 0, 'T', 'O', 'V', '\\', 'x', 1, 2, 3}));
  std::u16string slot;
  std::span<const std::uint8_t> body;
  ASSERT_TRUE(tova::mailslot::DecodeDatagram(datagram, slot, body));
  EXPECT_EQ(slot, u"TOV\\x");
  EXPECT_EQ(body.size(), 3u);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // Each case spoils one byte of a valid datagram, so a refusal can have only that cause. A name
  // length of 40 would end at offset 48, far past the 16 bytes present.
  for (const Case& c : {Case{"magic", 0, 'X'}, Case{"version", 4, 2}, Case{"name beyond the data", 6, 40},
                        Case{"empty name", 6, 0}, Case{"bad UTF-8 name", 8, 0xFF}}) {
    auto bad = datagram;
    bad[c.at] = c.value;
    EXPECT_FALSE(tova::mailslot::DecodeDatagram(bad, slot, body)) << c.what;
  }
  // Seven bytes stop one short of the header, before the name can begin.
  EXPECT_FALSE(tova::mailslot::DecodeDatagram(std::span(datagram).first(7), slot, body));
}

TEST_F(Mailslot, BetweenTwoMachineRoots) {
  // A failed ASSERT in the helper returns only from the helper; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(MakeTwoMachines());
  const std::filesystem::path& beta = beta_;
  WCHAR name[32];
  // On entry the buffer's capacity, on success the length without the terminator, which is why the
  // string below takes it unchanged.
  DWORD size = 32;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"ALPHA");

  // The short timeout paces the loop below: a try without an answer costs 200 ms, so 100 tries
  // give the child about 20 seconds to start.
  HANDLE in = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\in", 0, 200, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  const pid_t pid =
      SpawnChild("MailslotChild.AnswersFromAnotherMachine", {"TOVA_MACHINE=" + beta.string(), "TOVA_MAILSLOT_CHILD=1"});
  ASSERT_GT(pid, 0);
  // Ping until the other machine's slot and relay are up (lost datagrams are not an error).
  bool ponged = false;
  for (int i = 0; i < 100 && !ponged; ++i) {
    Put(u"\\\\BETA\\mailslot\\TOV\\reply", "ping");
    ponged = Get(in) == "pong";
  }
  ASSERT_TRUE(ponged);
  std::uint32_t from = 0;
  EXPECT_TRUE(tova::mailslot::LastSender(in, from));
  EXPECT_EQ(from, 0x7F000001u);
  // From here the child has a last block to receive and a domain message to send, so a single read
  // must be willing to wait longer.
  SetMailslotInfo(in, 10000);
  // Host names match without case too. This block is the child's signal to leave its ping loop.
  ASSERT_TRUE(Put(u"\\\\beta\\mailslot\\TOV\\reply", std::string(360, 'z')));
  std::string got;
  // Several pings may have queued before the first answer. If three did, one pong ended the loop
  // above and two more can stand ahead of "done"; they are skipped here.
  do got = Get(in);
  while (got == "pong");
  EXPECT_EQ(got, "done");
  EXPECT_EQ(WaitChild(pid), 0);
  CloseHandle(in);
}

// A process's first slot receives a remote message sent as soon as the slot was made: the machine's
// mailslot port is bound before CreateMailslotW returns. Each round is a fresh process.
TEST_F(Mailslot, FirstRemoteMessageToAFreshProcess) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoMachines());
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = SpawnChild("MailslotChild.ReceivesRightAfterItsCreate",
                                 {"TOVA_MACHINE=" + beta_.string(), "TOVA_MAILSLOT_CHILD=1"}, ready[1]);
    ::close(ready[1]);
    ASSERT_GT(pid, 0);
    char byte = 0;
    // The parent's copy of the write end is closed by now, so a child that dies early makes read
    // return 0 and not block. The send is then left out, and WaitChild reports the exit code.
    const bool made = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (made) {
      EXPECT_TRUE(Put(u"\\\\BETA\\mailslot\\TOV\\fresh", "first"));
    }
    EXPECT_EQ(WaitChild(pid), 0) << "round " << round;
  }
}

// A frame on a slot's local socket is a message of a process of this machine, whatever address it
// names: it carries the sending process's account from the kernel. Only the relay's frames (or this
// process's own) name the machine a message came from.
TEST_F(Mailslot, AClaimedAddressCountsOnlyFromTheRelay) {
  // Only the superuser may switch a child to an arbitrary user id.
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  HANDLE slot = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\who", 0, 5000, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    std::optional<uid_t> account;  // the child's; none: this process delivers
    bool remote;
  };
  // The test runs as user 0, so the second child shares this account and differs from the last
  // case only in being another process. That shows that the account alone does not make a claim
  // count.
  for (const Case& c : {Case{"another account", kOtherAccount, false}, Case{"this account, not the relay", 0, false},
                        Case{"this process", std::nullopt, true}}) {
    SCOPED_TRACE(c.what);
    // Stays this process's id when no child is started.
    pid_t pid = getpid();
    if (c.account) {
      pid = SpawnChild("MailslotChild.ClaimsAnAddress", {"TOVA_MACHINE=" + root_.string(), "TOVA_MAILSLOT_CHILD=1",
                                                         "TOVA_MAILSLOT_UID=" + std::to_string(*c.account)});
      ASSERT_GT(pid, 0);
      // The child has ended before the read below, yet its process id is still expected: it
      // travels with the message.
      ASSERT_EQ(WaitChild(pid), 0);
    } else {
      const std::uint8_t text[] = {'c', 'l', 'a', 'i', 'm'};
      ASSERT_TRUE(tova::mailslot::DeliverDatagram(tova::mailslot::EncodeDatagram(u"TOV\\who", text), kClaimed));
    }
    ASSERT_EQ(Get(slot), "claim");
    std::uint32_t from = 0;
    tova::mailslot::Sender sender;
    ASSERT_TRUE(tova::mailslot::LastSender(slot, from));
    ASSERT_TRUE(tova::mailslot::LastSender(slot, sender));
    EXPECT_EQ(from, c.remote ? kClaimed : 0x7F000001u);
    EXPECT_EQ(sender.ipv4, from);
    EXPECT_EQ(sender.remote, c.remote);
    EXPECT_EQ(sender.processId, std::uint32_t(pid));
    EXPECT_EQ(sender.userId, c.account.value_or(0));
  }
  // A local client's message is this machine's, from this process.
  ASSERT_TRUE(Put(u"\\\\.\\mailslot\\TOV\\who", "local"));
  ASSERT_EQ(Get(slot), "local");
  tova::mailslot::Sender sender;
  ASSERT_TRUE(tova::mailslot::LastSender(slot, sender));
  EXPECT_FALSE(sender.remote);
  EXPECT_EQ(sender.ipv4, 0x7F000001u);
  EXPECT_EQ(sender.processId, std::uint32_t(getpid()));
  CloseHandle(slot);
}

// A message from another machine may reach a slot through the relay of another process of this
// machine: its address counts when that process runs under the reader's account (or the superuser's),
// not when another account holds the machine's mailslot port.
TEST_F(Mailslot, RemoteMessagesThroughAnotherProcesssRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  ASSERT_TRUE(tova::net::SetRootComputerName(u"ALPHA"));
  // Lets the child work in the machine root after it has become the other account; `add` keeps the
  // permission bits already set.
  std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add);
  for (const uid_t account : {uid_t(0), kOtherAccount}) {
    SCOPED_TRACE(account);
    // A port of its own each round: this process's relay takes the last one over when its child ends.
    const std::uint16_t port = FreeUdpPort();
    ASSERT_TRUE(tova::net::SetHost(u"ALPHA", "127.0.0.1", port));
    // A socket pair carries both signals: the child's ready byte comes one way, and closing this
    // end tells the child to finish.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t pid = SpawnChild(
        "MailslotChild.RelaysForTheMachine",
        {"TOVA_MACHINE=" + root_.string(), "TOVA_MAILSLOT_CHILD=1", "TOVA_MAILSLOT_UID=" + std::to_string(account)},
        channel[1]);
    ::close(channel[1]);
    ASSERT_GT(pid, 0);
    char ready = 0;
    // Waiting here settles who owns the port. Were the slot below made first, this process could
    // become the relay, and the message would not come through the child.
    ASSERT_EQ(::read(channel[0], &ready, 1), 1);
    // This process's slot, made while the child holds the port.
    HANDLE slot = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\in", 0, 200, nullptr);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE);
    const std::uint8_t text[] = {'r', 'e', 'm', 'o', 't', 'e'};
    std::string got;
    // A datagram may be lost, so sending is repeated; each read waits at most 200 ms, about 10
    // seconds over all the tries.
    for (int i = 0; i < 50 && got != "remote"; ++i) {
      SendDatagram(0x7F000002, port, tova::mailslot::EncodeDatagram(u"TOV\\in", text));
      got = Get(slot);
    }
    EXPECT_EQ(got, "remote");
    tova::mailslot::Sender sender;
    ASSERT_TRUE(tova::mailslot::LastSender(slot, sender));
    EXPECT_EQ(sender.processId, std::uint32_t(pid)) << "the child relayed it";
    EXPECT_EQ(sender.userId, account);
    EXPECT_EQ(sender.remote, account == 0);
    EXPECT_EQ(sender.ipv4, account == 0 ? 0x7F000002u : 0x7F000001u);
    // Frees the name, which the next round creates again.
    CloseHandle(slot);
    ::close(channel[0]);
    // Returns because the channel was closed just before, which ends the child's read loop.
    EXPECT_EQ(WaitChild(pid), 0);
  }
}

}  // namespace
