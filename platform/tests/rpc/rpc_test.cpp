// The RPC run time's pieces below the stubs: fragments and their gathering, string bindings, protocol
// sequences, host names, and a server in this process answering the management interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tova/rpc_wire.h"
#include "tova/test/free_port.h"
#include "tova/test/machine.h"
#include "win/net.h"
#include "win/rpc.h"
#include "win/text.h"

namespace {

using namespace tova::rpc;

// Tests the RPC pieces from the bytes upward. The fragment tests cut a request with
// FragmentRequest, read every piece back with ReadRequest and feed it to a Reassembly, which
// reports after each one whether more is needed, the call is complete or the piece is refused. The
// header test damages one byte at a time. The binding and host tests turn strings into handles and
// names into addresses, and the last test opens an endpoint in this process and calls it over the
// loopback address, so server and client state are shared there.
TEST(RpcFragments, LargeStubTravelsInFragmentsAndGathersBack) {
  Bytes stub(12000);
  // A changing pattern rather than zeros: byte 40 is 280 modulo 256 = 24. Lost or swapped bytes
  // then show up in the final comparison.
  for (std::size_t i = 0; i < stub.size(); ++i) stub[i] = std::uint8_t(i * 7);
  const auto pdus = FragmentRequest(9, 1, 4, stub, kMinMaxFrag);
  ASSERT_GT(pdus.size(), 8u);
  // The argument is the most stub bytes a call may gather; one mebibyte is far above the 12000
  // sent.
  Reassembly gather(1 << 20);
  for (std::size_t i = 0; i < pdus.size(); ++i) {
    ASSERT_LE(pdus[i].size(), kMinMaxFrag);
    Request q;
    ASSERT_TRUE(ReadRequest(pdus[i], q));
    // A receiver finds the bounds of a call by these flags alone, so the first may stand only on
    // the first fragment and the last only on the final one.
    EXPECT_EQ(bool(q.header.flags & kPfcFirstFrag), i == 0);
    EXPECT_EQ(bool(q.header.flags & kPfcLastFrag), i + 1 == pdus.size());
    // The last fragment is left out because it carries whatever remains, which need not be a
    // multiple of 8.
    if (i + 1 < pdus.size()) {
      EXPECT_EQ(q.stub.size() % 8, 0u) << "NDR alignment holds across fragments";
    }
    const auto step = gather.Add(q.header, q.contextId, q.opnum, q.stub);
    EXPECT_EQ(step, i + 1 == pdus.size() ? Reassembly::Step::Complete : Reassembly::Step::More);
  }
  EXPECT_EQ(gather.data(), stub);
}

// Each case begins a call with a valid first fragment and then changes one thing in the second.
TEST(RpcFragments, GatheringRefusesWhatDoesNotContinueTheCall) {
  const Bytes part(8, 0);
  auto header = [](std::uint8_t flags, std::uint32_t call) {
    Header h;
    h.flags = flags;
    h.callId = call;
    return h;
  };
  struct Case {
    const char* what;
    Header second;
    std::uint16_t opnum;
    std::size_t limit;
  };
  // For the limit, the first part of 8 bytes fits into 12, but the second would make it 16.
  const Case cases[] = {
      {"another call id", header(kPfcLastFrag, 2), 1, 100},
      {"a first fragment again", header(kPfcFirstFrag, 1), 1, 100},
      {"another opnum", header(kPfcLastFrag, 1), 2, 100},
      {"beyond the limit", header(kPfcLastFrag, 1), 1, 12},
  };
  for (const auto& c : cases) {
    Reassembly gather(c.limit);
    ASSERT_EQ(gather.Add(header(kPfcFirstFrag, 1), 0, 1, part), Reassembly::Step::More) << c.what;
    EXPECT_EQ(gather.Add(c.second, 0, c.opnum, part), Reassembly::Step::Refused) << c.what;
    // A refusal also ends the gathering: the part already received is not kept waiting for a
    // better continuation.
    EXPECT_FALSE(gather.InProgress());
  }
  Reassembly gather(100);
  // A fresh Reassembly has no call to continue, so a fragment without the first flag is refused
  // even with a plausible call id.
  EXPECT_EQ(gather.Add(header(kPfcLastFrag, 1), 0, 1, part), Reassembly::Step::Refused) << "a middle fragment first";
}

TEST(RpcHeader, RefusedHeaders) {
  Request q;
  q.header.callId = 1;
  const Bytes good = WriteRequest(q);
  Header h;
  ASSERT_TRUE(ReadHeader(good, h));
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // The second value is the offset in the common header: 0 and 1 the version, 4 the byte and
  // character order, 5 the floating-point format, 8 the low byte of the fragment length and 10
  // that of the authentication length. A length of 15 is one less than the 16-byte header itself.
  for (const Case& c :
       {Case{"version", 0, 4}, Case{"minor version", 1, 2}, Case{"big-endian", 4, 0x00}, Case{"VAX floats", 5, 1},
        Case{"fragment shorter than the header", 8, 15}, Case{"authentication beyond the fragment", 10, 1}}) {
    // Every case starts from a new copy of the good header, so exactly one byte is wrong at a
    // time.
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(ReadHeader(bad, h)) << c.what;
  }
  // The 16-byte common header is complete in these 20 bytes, so only the comparison with the
  // stated fragment length can refuse them.
  EXPECT_FALSE(ReadRequest(std::span(good).first(20), q)) << "shorter than its fragment length";
}

// The RPC functions take pointers to non-const text. The reference parameter keeps temporaries
// out; the pointer holds only while the string lives and is not changed.
RPC_WSTR W(std::u16string& s) { return s.data(); }

TEST(RpcBindings, ComposeParseAndProtocolSequences) {
  std::u16string uuid = u"8ecfc74e-4b9d-46cc-95a6-673bec037fca", tcp = u"ncacn_ip_tcp", nb = u"ncacn_nb_nb",
                 bad = u"ncacn_carrier_pigeon", server = u"SERVER", port = u"1104";
  RPC_WSTR text = nullptr;
  // A null options argument leaves that part out of the composed string.
  ASSERT_EQ(RpcStringBindingComposeW(W(uuid), W(tcp), W(server), W(port), nullptr, &text), RPC_S_OK);
  EXPECT_EQ(std::u16string(text), u"8ecfc74e-4b9d-46cc-95a6-673bec037fca@ncacn_ip_tcp:SERVER[1104]");
  RPC_WSTR object = nullptr, protseq = nullptr, address = nullptr, endpoint = nullptr;
  ASSERT_EQ(RpcStringBindingParseW(text, &object, &protseq, &address, &endpoint, nullptr), RPC_S_OK);
  EXPECT_EQ(std::u16string(object), uuid);
  EXPECT_EQ(std::u16string(protseq), tcp);
  EXPECT_EQ(std::u16string(address), server);
  EXPECT_EQ(std::u16string(endpoint), port);
  // Composing and parsing allocate every string they return, and the caller frees each one with
  // RpcStringFreeW.
  for (RPC_WSTR* p : {&text, &object, &protseq, &address, &endpoint}) EXPECT_EQ(RpcStringFreeW(p), RPC_S_OK);

  EXPECT_EQ(RpcNetworkIsProtseqValidW(W(tcp)), RPC_S_OK);
  EXPECT_EQ(RpcNetworkIsProtseqValidW(W(nb)), RPC_S_PROTSEQ_NOT_SUPPORTED);
  // A sequence that is known but not offered and one that does not exist give the same status.
  EXPECT_EQ(RpcNetworkIsProtseqValidW(W(bad)), RPC_S_PROTSEQ_NOT_SUPPORTED);

  RPC_BINDING_HANDLE b = nullptr;
  // Three different failures: a sequence that is not offered, no colon after the sequence, and a
  // port above 65535.
  std::u16string nbBinding = u"ncacn_nb_nb:SERVER[104]", noColon = u"SERVER", badPort = u"ncacn_ip_tcp:S[99999]";
  EXPECT_EQ(RpcBindingFromStringBindingW(W(nbBinding), &b), RPC_S_PROTSEQ_NOT_SUPPORTED);
  EXPECT_EQ(RpcBindingFromStringBindingW(W(noColon), &b), RPC_S_INVALID_STRING_BINDING);
  // A second "@" would make a protocol sequence that composes into a binding with another object part.
  std::u16string twoObjects = u"@ncacn@ip_tcp:SERVER";
  EXPECT_EQ(RpcStringBindingParseW(W(twoObjects), &object, &protseq, nullptr, nullptr, nullptr),
            RPC_S_INVALID_STRING_BINDING);
  // Here the "@" comes after the colon, so it is part of the address and does not end an object
  // part.
  std::u16string atInAddress = u"ncacn_ip_tcp:user@SERVER";
  ASSERT_EQ(RpcStringBindingParseW(W(atInAddress), &object, &protseq, &address, nullptr, nullptr), RPC_S_OK);
  // A missing object part comes back as an empty string and not as null, so it is freed with the
  // others below.
  EXPECT_EQ(std::u16string(object), u"");
  EXPECT_EQ(std::u16string(address), u"user@SERVER");
  for (RPC_WSTR* p : {&object, &protseq, &address}) EXPECT_EQ(RpcStringFreeW(p), RPC_S_OK);
  EXPECT_EQ(RpcBindingFromStringBindingW(W(badPort), &b), RPC_S_INVALID_ENDPOINT_FORMAT);
  std::u16string good = u"ncacn_ip_tcp:SERVER[endpoint=1104]";
  ASSERT_EQ(RpcBindingFromStringBindingW(W(good), &b), RPC_S_OK);
  ASSERT_EQ(RpcBindingToStringBindingW(b, &text), RPC_S_OK);
  // The endpoint= option and the bare port mean the same, and the binding is always written back
  // in the short form.
  EXPECT_EQ(std::u16string(text), u"ncacn_ip_tcp:SERVER[1104]");
  RpcStringFreeW(&text);
  EXPECT_EQ(RpcBindingFree(&b), RPC_S_OK);
  // Freeing sets the handle to null, which is why a second call reports an invalid binding instead
  // of freeing twice.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(RpcBindingFree(&b), RPC_S_INVALID_BINDING);
}

class RpcHosts : public tova::test::MachineRootTest {};

TEST_F(RpcHosts, NamesResolveThroughTheHostTable) {
  ASSERT_TRUE(tova::net::SetHost(u"PRINTSERVER", "10.1.2.3", 4000));
  ASSERT_TRUE(tova::net::SetRootComputerName(u"CLIENTPC"));
  EXPECT_EQ(tova::net::ResolveComputer(u"printserver"), 0x0A010203u);
  // The leading backslashes of a UNC computer name are accepted and ignored.
  EXPECT_EQ(tova::net::ResolveHost(u"\\\\PRINTSERVER")->mailslotPort, 4000);
  EXPECT_EQ(tova::net::ResolveComputer(u"CLIENTPC"), 0x7F000001u) << "this machine";
  EXPECT_EQ(tova::net::ResolveComputer(u"192.168.0.9"), 0xC0A80009u);
  EXPECT_FALSE(tova::net::ResolveComputer(u"ELSEWHERE"));

  // A call to a name nobody knows fails as an unreachable server, not at binding time.
  std::u16string text = u"ncacn_ip_tcp:ELSEWHERE[1104]";
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &b), RPC_S_OK);
  // Creating the binding above does not resolve the name; the first call that has to reach the
  // server does.
  EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_SERVER_UNAVAILABLE);
  RpcBindingFree(&b);
}

TEST(RpcServer, ListensStopsAndListensAgainOnTheSameEndpoint) {
  // A null binding asks about the server in this very process, where nothing is listening yet.
  EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);
  // The port is chosen at run time, so that a port already in use on the machine does not make the
  // test fail.
  std::u16string tcp = u"ncacn_ip_tcp", port = tova::ToUtf16(std::to_string(tova::test::FreeTcpPort())),
                 nb = u"ncacn_nb_nb", nbPort = u"104";
  EXPECT_EQ(RpcServerUseProtseqEpW(nb.data(), 1, nbPort.data(), nullptr), RPC_S_PROTSEQ_NOT_SUPPORTED);
  ASSERT_EQ(RpcServerUseProtseqEpW(tcp.data(), 1, port.data(), nullptr), RPC_S_OK);
  EXPECT_EQ(RpcServerUseProtseqEpW(tcp.data(), 1, port.data(), nullptr), RPC_S_OK) << "the same endpoint again";

  std::u16string text = u"ncacn_ip_tcp:127.0.0.1[" + port + u"]";
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &b), RPC_S_OK);
  // The endpoint accepts connections once it is registered, so the caller learns that the server
  // is not listening rather than that it is unavailable.
  EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING) << "the endpoint answers before listening";
  for (int round = 0; round < 2; ++round) {
    // The last argument makes the call return at once. With FALSE it would block this thread,
    // which also has to act as the client.
    ASSERT_EQ(RpcServerListen(1, 1, TRUE), RPC_S_OK);
    EXPECT_EQ(RpcServerListen(1, 1, TRUE), RPC_S_ALREADY_LISTENING);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_OK);
    // Stopping is allowed only for the own server through a null binding; a client's binding is
    // the wrong kind.
    EXPECT_EQ(RpcMgmtStopServerListening(b), RPC_S_WRONG_KIND_OF_BINDING);
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_NOT_LISTENING);
    // The endpoint stays open after the stop and still answers, which lets the second round listen
    // again without registering it anew.
    EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
  }
  RpcBindingFree(&b);
}

}  // namespace
