// SmRpc over the RPC run time: wire goldens from the protocol's layout rules, NDR refusals, and a
// client calling a server program in another process over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tova/bytes.h"
#include "tova/rpc_wire.h"
#include "tova/smrpc.h"
#include "tova/test/free_port.h"
#include "tova/test/machine.h"
#include "tova/test/program.h"
#include "win/text.h"

namespace {

using namespace tova::rpc;
using Bytes = std::vector<std::uint8_t>;

// ---- Goldens: each byte written from the connection-oriented PDU and NDR layout rules ----

// The SmRpc interface id as NDR writes a uuid: time_low, time_mid, time_hi little-endian, then the
// clock sequence and node bytes in order; then major and minor version.
const Bytes kSmRpcSyntax = {0x4E, 0xC7, 0xCF, 0x8E, 0x9D, 0x4B, 0xCC, 0x46, 0x95, 0xA6,
                            0x67, 0x3B, 0xEC, 0x03, 0x7F, 0xCA, 0x01, 0x00, 0x00, 0x00};
const Bytes kNdr20 = {0x04, 0x5D, 0x88, 0x8A, 0xEB, 0x1C, 0xC9, 0x11, 0x9F, 0xE8,
                      0x08, 0x00, 0x2B, 0x10, 0x48, 0x60, 0x02, 0x00, 0x00, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SmRpcGolden, BindAndBindAck) {
  Bind bind;
  bind.header.callId = 1;
  bind.contexts.push_back({0, tova::smrpc::kInterfaceId, {kNdrSyntax}});
  const Bytes expected = Cat({
      {0x05, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0xD0, 0x16, 0xD0, 0x16, 0x00, 0x00, 0x00, 0x00},  // max xmit/recv 5840, no association group
      {0x01, 0x00, 0x00, 0x00},                          // one context element
      {0x00, 0x00, 0x01, 0x00},                          // context 0, one transfer syntax
      kSmRpcSyntax,
      kNdr20,
  });
  EXPECT_EQ(WriteBind(bind), expected);
  Bind back;
  ASSERT_TRUE(ReadBind(expected, back));
  ASSERT_EQ(back.contexts.size(), 1u);
  EXPECT_TRUE(SameSyntax(back.contexts[0].abstractSyntax, tova::smrpc::kInterfaceId));

  BindAck ack;
  ack.header.callId = 1;
  ack.assocGroupId = 0x5A00;
  ack.secondaryAddress = "1104";
  ack.results.push_back({kAcceptance, kReasonNotSpecified, kNdrSyntax});
  const Bytes ackBytes = Cat({
      {0x05, 0x00, 0x0C, 0x03, 0x10, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0xD0, 0x16, 0xD0, 0x16, 0x00, 0x5A, 0x00, 0x00},
      {0x05, 0x00, '1', '1', '0', '4', 0x00},  // secondary address with its NUL
      {0x00},                                  // pad to 4
      {0x01, 0x00, 0x00, 0x00},                // one result
      {0x00, 0x00, 0x00, 0x00},                // acceptance
      kNdr20,
  });
  EXPECT_EQ(WriteBindAck(ack), ackBytes);
  BindAck ackBack;
  ASSERT_TRUE(ReadBindAck(ackBytes, ackBack));
  EXPECT_EQ(ackBack.secondaryAddress, "1104");
  EXPECT_EQ(ackBack.assocGroupId, 0x5A00u);
}

TEST(SmRpcGolden, RequestsAndResponses) {
  const Bytes jobStub = Cat({
      {0x03, 0x00, 0x00, 0x00},                                                  // code 3
      {0xFF, 0xFF, 0xFF, 0xFF},                                                  // parameter -1
      {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},  // max 3, offset 0, actual 3
      {'V', 0x00, 'X', 0x00, 0x00, 0x00},
      {0x00, 0x00},  // align 4
      {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
      {'P', 0x00, 'C', 0x00, '1', 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(tova::smrpc::EncodeJobRequest({3, -1, u"VX", u"PC1"}), jobStub);
  const auto jobPdus = FragmentRequest(2, 0, tova::smrpc::kOpJobRequest, jobStub, kDefaultMaxFrag);
  ASSERT_EQ(jobPdus.size(), 1u);
  EXPECT_EQ(jobPdus[0],
            Cat({{0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
                 {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // alloc hint 48, context 0, opnum 0
                 jobStub}));

  const Bytes pollStub = Cat({
      {0x05, 0x00, 0x00, 0x00},  // last sequence 5
      {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
      {'V', 0x00, 'X', 0x00, 0x00, 0x00},
      {0x00, 0x00},
      {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
      {'P', 0x00, 'C', 0x00, '1', 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(tova::smrpc::EncodePollStatus({5, u"VX", u"PC1"}), pollStub);
  const auto pollPdus = FragmentRequest(3, 0, tova::smrpc::kOpPollStatus, pollStub, kDefaultMaxFrag);
  ASSERT_EQ(pollPdus.size(), 1u);
  EXPECT_EQ(pollPdus[0],
            Cat({{0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
                 {0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},  // alloc hint 44, opnum 1
                 pollStub}));

  // Both procedures answer one small.
  for (unsigned char result : {0, 1}) {
    const auto rsp = FragmentResponse(3, 0, tova::smrpc::EncodeResult(result), kDefaultMaxFrag);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0],
              Cat({{0x05, 0x00, 0x02, 0x03, 0x10, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
                   {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // alloc hint 1, context 0, no cancels
                   {result}}));
  }

  Fault fault;
  fault.header.callId = 2;
  fault.status = kNcaOpRngError;
  EXPECT_EQ(WriteFault(fault),
            (Bytes{0x05, 0x00, 0x03, 0x03, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x1C, 0x00, 0x00, 0x00, 0x00}));

  tova::smrpc::JobRequestArgs job;
  ASSERT_TRUE(tova::smrpc::DecodeJobRequest(jobStub, job));
  EXPECT_EQ(job.code, 3);
  EXPECT_EQ(job.parameter, -1);
  EXPECT_EQ(job.share, u"VX");
  EXPECT_EQ(job.client, u"PC1");
}

TEST(SmRpcNdr, MalformedStubDataRefused) {
  const Bytes good = tova::smrpc::EncodePollStatus({5, u"VX", u"PC1"});
  struct Case {
    const char* what;
    std::size_t at;  // byte to replace (4 bytes, little-endian), or the new size when value is ~0
    std::uint32_t value;
  };
  const Case cases[] = {
      {"max count beyond the data", 4, 0x7FFFFFFF},
      {"actual count beyond the data", 12, 0x40000000},
      {"actual count above max count", 12, 9},
      {"offset not zero", 8, 1},
      {"actual count zero", 12, 0},
      {"cut inside the second string", 40, ~0u},
      {"cut inside the first count", 6, ~0u},
      {"second actual count beyond", 32, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    if (c.value == ~0u) {
      bad.resize(c.at);
    } else {
      tova::StoreLe32(bad.data() + c.at, c.value);
    }
    tova::smrpc::PollStatusArgs out;
    EXPECT_FALSE(tova::smrpc::DecodePollStatus(bad, out)) << c.what;
  }
  // A string without its terminator, and one with a terminator before its end.
  Bytes noNul = good;
  noNul[20] = 'Z';
  tova::smrpc::PollStatusArgs out;
  EXPECT_FALSE(tova::smrpc::DecodePollStatus(noNul, out));
  Bytes early = good;
  early[16] = 0;
  EXPECT_FALSE(tova::smrpc::DecodePollStatus(early, out));
}

// ---- Two processes over loopback ----

class ServerProcess {
 public:
  ServerProcess(const std::string& allowed, int maxCalls, int callWaitMs, int bindWaitMs = 0)
      : port_(tova::test::FreeTcpPort()) {
    std::vector<std::string> args = {TOVA_SMRPC_TEST_SERVER, std::to_string(port_), allowed, std::to_string(maxCalls),
                                     std::to_string(callWaitMs)};
    if (bindWaitMs) args.push_back(std::to_string(bindWaitMs));
    pid_ = tova::test::StartProgram(args);
    spawned_ = pid_ > 0;
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  bool spawned() const { return spawned_; }
  // The exit status once it ended by itself (within ten seconds), else -1.
  int WaitExit() {
    for (int i = 0; i < 1000; ++i) {
      if (const auto status = tova::test::ProgramEnded(pid_)) {
        pid_ = -1;
        return *status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool spawned_ = false;
};

class Binding {
 public:
  explicit Binding(std::uint16_t port, const char16_t* address = u"127.0.0.1") {
    std::u16string protseq = u"ncacn_ip_tcp", addr = address, ep = tova::ToUtf16(std::to_string(port));
    RPC_WSTR text = nullptr;
    EXPECT_EQ(RpcStringBindingComposeW(nullptr, protseq.data(), addr.data(), ep.data(), nullptr, &text), RPC_S_OK);
    EXPECT_EQ(RpcBindingFromStringBindingW(text, &h_), RPC_S_OK);
    RpcStringFreeW(&text);
  }
  ~Binding() { RpcBindingFree(&h_); }
  handle_t get() const { return h_; }
  // Waits until the server listens (ten seconds at most).
  bool WaitListening() {
    for (int i = 0; i < 500; ++i) {
      if (RpcMgmtIsServerListening(h_) == RPC_S_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  RPC_BINDING_HANDLE h_ = nullptr;
};

class SmRpcProcesses : public tova::test::MachineRootTest {};

TEST_F(SmRpcProcesses, ClientCallsServerInAnotherProcess) {
  ServerProcess server("127.0.0.1", 1, 10000);
  ASSERT_TRUE(server.spawned());
  Binding b(server.port());
  ASSERT_TRUE(b.WaitListening());

  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, u"VX-20 share", u"CLIENT"), 1);
  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, u"other", u"CLIENT"), 0);
  EXPECT_EQ(SmRpc_JobRequest(b.get(), 3, 0, u"VX-20 share", u"CLIENT"), 1);  // 127.0.0.1 is allowed
  unsigned char result = 9;
  EXPECT_EQ(tova::smrpc::CallJobRequest(b.get(), 3, 0, nullptr, u"CLIENT", &result), RPC_X_NULL_REF_POINTER);

  // A procedure number the interface does not have, and a long name that needs several fragments.
  std::vector<BYTE> reply;
  EXPECT_EQ(TovaRpcCall(b.get(), SmRpc_v1_0_c_ifspec, 7, nullptr, 0, &reply), RPC_S_PROCNUM_OUT_OF_RANGE);
  const std::u16string longShare(1000, u'x');
  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, longShare.c_str(), u"CLIENT"), 0);
  EXPECT_EQ(GetLastError(), 0u) << "the call itself succeeded";

  // The server's manager stops listening: the program ends, and calls fail as failed calls.
  EXPECT_EQ(SmRpc_JobRequest(b.get(), 100, 0, u"VX-20 share", u"CLIENT"), 1);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, u"VX-20 share", u"CLIENT"), 0);
  EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(RpcMgmtIsServerListening(b.get()), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(SmRpcProcesses, JobRequestFromAnAddressNotAllowedIsRefused) {
  ServerProcess server("10.9.9.9", 1, 10000);
  Binding b(server.port());
  ASSERT_TRUE(b.WaitListening());
  EXPECT_EQ(SmRpc_JobRequest(b.get(), 3, 0, u"VX-20 share", u"CLIENT"), 0);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, u"VX-20 share", u"CLIENT"), 1);
}

TEST_F(SmRpcProcesses, SlowCallDoesNotBlockOtherClients) {
  ServerProcess server("127.0.0.1", 1, 300);  // one call at a time; others wait 300 ms for it
  Binding slow(server.port()), other(server.port());
  ASSERT_TRUE(slow.WaitListening());

  // A client that sends half a header holds only its own connection.
  int half = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(half, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::uint8_t partial[5] = {5, 0, 11, 3, 0x10};
  ASSERT_EQ(::send(half, partial, sizeof partial, 0), 5);
  EXPECT_EQ(SmRpc_PollStatus(other.get(), 7, u"VX-20 share", u"CLIENT"), 1);

  unsigned char slowResult = 0;
  std::thread t([&] { slowResult = SmRpc_JobRequest(slow.get(), 99, 3000, u"VX-20 share", u"CLIENT"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the slow call holds the only slot
  unsigned char result = 9;
  EXPECT_EQ(tova::smrpc::CallPollStatus(other.get(), 7, u"VX-20 share", u"CLIENT", &result), RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(RpcMgmtIsServerListening(other.get()), RPC_S_OK);  // the server still answers
  t.join();
  EXPECT_EQ(slowResult, 1);
  EXPECT_EQ(SmRpc_PollStatus(other.get(), 7, u"VX-20 share", u"CLIENT"), 1);
  ::close(half);
}

// ---- Malformed PDUs sent to a live server ----

class Raw {
 public:
  // A connection from `from` (a loopback address; 0: the system's choice).
  explicit Raw(std::uint16_t port, std::uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The next PDU, or empty when the server closed the connection (or sent nothing in 5 s).
  Bytes Next() {
    Bytes out(16);
    if (!ReadN(out.data(), 16)) return {};
    const std::uint16_t len = std::uint16_t(out[8] | out[9] << 8);
    if (len < 16) return {};
    out.resize(len);
    if (!ReadN(out.data() + 16, len - 16u)) return {};
    return out;
  }
  // Whether the server closed the connection (waiting ten seconds at most) without sending anything.
  bool ClosedByServer() {
    pollfd pf{fd_, POLLIN, 0};
    std::uint8_t byte;
    return ::poll(&pf, 1, 10000) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  bool ReadN(std::uint8_t* p, std::size_t n) {
    while (n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 5000) != 1) return false;
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  }
  int fd_;
  bool ok_ = false;
};

Bytes GoodBind() {
  Bind bind;
  bind.header.callId = 1;
  bind.contexts.push_back({0, tova::smrpc::kInterfaceId, {kNdrSyntax}});
  return WriteBind(bind);
}

Bytes RequestPdu(std::uint32_t callId, std::uint16_t context, std::uint16_t opnum, const Bytes& stub,
                 std::uint8_t flags = kPfcFirstFrag | kPfcLastFrag) {
  Request q;
  q.header.callId = callId;
  q.header.flags = flags;
  q.contextId = context;
  q.opnum = opnum;
  q.stub = stub;
  return WriteRequest(q);
}

TEST_F(SmRpcProcesses, MalformedPdusAreRefusedWithoutACrash) {
  ServerProcess server("127.0.0.1", 4, 10000);
  Binding b(server.port());
  ASSERT_TRUE(b.WaitListening());

  const Bytes poll = tova::smrpc::EncodePollStatus({7, u"VX-20 share", u"CLIENT"});
  Bytes hugeCount = poll;
  hugeCount[4] = hugeCount[12] = 0xFF;  // max and actual counts far beyond the data
  hugeCount[5] = hugeCount[13] = 0xFF;
  hugeCount[6] = hugeCount[14] = 0xFF;
  hugeCount[7] = hugeCount[15] = 0x7F;

  enum class Expect { Closed, Nak, Fault, FaultThenClosed };
  struct Case {
    const char* what;
    bool bindFirst;
    std::vector<Bytes> pdus;
    Expect expect;
    std::uint32_t status;  // fault status or nak reason
  };
  Bytes shortFrag = GoodBind();
  shortFrag[8] = 8;
  Bytes longFrag = GoodBind();
  longFrag[8] = 0x70;  // 6000 bytes: above the fragment size the server takes
  longFrag[9] = 0x17;
  Bytes version4 = GoodBind();
  version4[0] = 4;
  Bytes bigEndian = GoodBind();
  bigEndian[4] = 0x00;
  Bytes countTooBig = GoodBind();
  countTooBig[24] = 5;  // five context elements, one present
  Bytes authTooLong = RequestPdu(2, 0, 1, poll);
  authTooLong[10] = 0xFF;
  Bytes middleFirst = RequestPdu(2, 0, 1, poll, 0);
  const Bytes firstPart = RequestPdu(2, 0, 1, Bytes(poll.begin(), poll.begin() + 8), kPfcFirstFrag);
  const Bytes otherCall = RequestPdu(3, 0, 1, Bytes(poll.begin() + 8, poll.end()), kPfcLastFrag);
  std::vector<Bytes> tooMuch;
  for (int i = 0; i < 200; ++i) tooMuch.push_back(RequestPdu(2, 0, 1, Bytes(5800, 0), i == 0 ? kPfcFirstFrag : 0));

  const Case cases[] = {
      {"fragment shorter than a header", false, {shortFrag}, Expect::Closed, 0},
      {"fragment longer than the server takes", false, {longFrag}, Expect::Closed, 0},
      {"protocol version 4", false, {version4}, Expect::Nak, kNakProtocolVersionNotSupported},
      {"big-endian data representation", false, {bigEndian}, Expect::Nak, kNakNotSpecified},
      {"context count beyond the PDU", false, {countTooBig}, Expect::Nak, kNakNotSpecified},
      {"request before bind", false, {RequestPdu(2, 0, 1, poll)}, Expect::Closed, 0},
      {"authentication longer than the fragment", true, {authTooLong}, Expect::Closed, 0},
      {"conformance count beyond the data", true, {RequestPdu(2, 0, 1, hugeCount)}, Expect::Fault, kNcaFaultNdr},
      {"unknown presentation context", true, {RequestPdu(2, 9, 1, poll)}, Expect::Fault, kNcaUnkIf},
      {"procedure out of range", true, {RequestPdu(2, 0, 40, poll)}, Expect::Fault, kNcaOpRngError},
      {"middle fragment first", true, {middleFirst}, Expect::FaultThenClosed, kNcaProtoError},
      {"fragment of another call", true, {firstPart, otherCall}, Expect::FaultThenClosed, kNcaProtoError},
      {"call data beyond the limit", true, tooMuch, Expect::FaultThenClosed, kNcaProtoError},
      {"second bind on one connection", true, {GoodBind()}, Expect::Nak, kNakNotSpecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(server.port());
    ASSERT_TRUE(raw.ok());
    if (c.bindFirst) {
      raw.Send(GoodBind());
      const Bytes ack = raw.Next();
      ASSERT_GE(ack.size(), 16u);
      ASSERT_EQ(ack[2], kPtypeBindAck);
    }
    for (const auto& pdu : c.pdus) raw.Send(pdu);
    const Bytes answer = raw.Next();
    switch (c.expect) {
      case Expect::Closed: EXPECT_TRUE(answer.empty()); break;
      case Expect::Nak: {
        BindNak nak;
        ASSERT_TRUE(ReadBindNak(answer, nak));
        EXPECT_EQ(nak.reason, c.status);
        EXPECT_TRUE(raw.Next().empty());
        break;
      }
      case Expect::Fault:
      case Expect::FaultThenClosed: {
        Fault f;
        ASSERT_TRUE(ReadFault(answer, f));
        EXPECT_EQ(f.status, c.status);
        if (c.expect == Expect::FaultThenClosed) {
          EXPECT_TRUE(raw.Next().empty());
        } else {  // the association goes on
          raw.Send(RequestPdu(5, 0, 1, poll));
          Response r;
          const Bytes next = raw.Next();
          ASSERT_TRUE(ReadResponse(next, r));
          EXPECT_EQ(r.stub.size(), 1u);
        }
        break;
      }
    }
  }
  EXPECT_EQ(SmRpc_PollStatus(b.get(), 7, u"VX-20 share", u"CLIENT"), 1) << "the server still serves";
}

// Idle connections do not lock clients out: one peer address gets only its share of the server's
// connections, and the last ones are kept for a peer that holds none. Peers here are loopback addresses
// other than 127.0.0.1; each holds its connections idle, half of them bound. The client at 127.0.0.1
// then calls on a new connection.
TEST_F(SmRpcProcesses, IdleConnectionsOfOtherPeersLeaveRoomForANewPeer) {
  struct Case {
    const char* what;
    int peers, perPeer;
  };
  for (const Case& c : {Case{"one peer, 70 connections", 1, 70}, Case{"four peers, 16 each", 4, 16}}) {
    SCOPED_TRACE(c.what);
    ServerProcess server("127.0.0.1", 1, 10000);
    ASSERT_TRUE(server.spawned());
    {
      Binding probe(server.port());
      ASSERT_TRUE(probe.WaitListening());
    }
    std::vector<std::unique_ptr<Raw>> held;
    for (int peer = 0; peer < c.peers; ++peer) {
      for (int i = 0; i < c.perPeer; ++i) {
        held.push_back(std::make_unique<Raw>(server.port(), 0x7F000002 + std::uint32_t(peer)));
        ASSERT_TRUE(held.back()->ok());
        if (i % 2) held.back()->Send(GoodBind());
      }
    }
    Binding b(server.port());
    unsigned char result = 9;
    EXPECT_EQ(tova::smrpc::CallPollStatus(b.get(), 7, u"VX-20 share", u"CLIENT", &result), RPC_S_OK);
    EXPECT_EQ(result, 1);
  }
}

// A connection that does not bind in time is closed; one that bound stays.
TEST_F(SmRpcProcesses, AConnectionThatDoesNotBindIsClosed) {
  ServerProcess server("127.0.0.1", 1, 10000, 300);
  ASSERT_TRUE(server.spawned());
  Binding b(server.port());
  ASSERT_TRUE(b.WaitListening());
  Raw silent(server.port()), bound(server.port()), partial(server.port());
  ASSERT_TRUE(silent.ok() && bound.ok() && partial.ok());
  bound.Send(GoodBind());
  ASSERT_FALSE(bound.Next().empty());
  const Bytes bind = GoodBind();
  partial.Send(Bytes(bind.begin(), bind.begin() + 20));  // a bind that never ends
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(partial.ClosedByServer());
  bound.Send(RequestPdu(2, 0, 1, tova::smrpc::EncodePollStatus({7, u"VX-20 share", u"CLIENT"})));
  const Bytes answer = bound.Next();
  Response r;
  ASSERT_TRUE(ReadResponse(answer, r)) << "a bound connection outlives the time to bind";
  ASSERT_EQ(r.stub.size(), 1u);
  EXPECT_EQ(r.stub[0], 1);
}

}  // namespace
