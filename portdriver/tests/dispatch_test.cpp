// Devices, dispatch, queue and control table of TOVM2LP: buffer refusals before queueing, documents,
// PortInfo, open and close, failed opens, cleanup, information requests, several ports and unload.
#include <memory>
#include <thread>

#include "driver_fixture.h"
#include "extension.h"

namespace tova::portdriver::testing {
namespace {

using namespace tova::portctl;

PDEVICE_OBJECT Device0() { return kernel::FindDevice(u"\\Device\\BriskM20"); }
PDEVICE_EXTENSION Ext0() { return Ext(Device0()); }

// Sends a request built for the device straight to the driver and waits for it.
struct KernelRequest {
  // The driver signals this event and fills iosb on completion, so the object must outlive its
  // request.
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  PIRP irp;
  explicit KernelRequest(PDEVICE_OBJECT device, ULONG code = 0, PVOID out = nullptr, ULONG outLength = 0) {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The I/O manager frees such a request when it completes, so irp must not be used after that.
    // Tests that need another kind of request overwrite the stack location before sending.
    irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, out, outLength, FALSE, &done, &iosb);
  }
  PIO_STACK_LOCATION Stack() { return IoGetNextIrpStackLocation(irp); }
  NTSTATUS Send(PDEVICE_OBJECT device) {
    NTSTATUS status = IoCallDriver(device, irp);
    // A queued request returns at once, and the test must call Wait later. Otherwise the result
    // comes from iosb, where completion stored it.
    if (status == STATUS_PENDING) return status;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }
  NTSTATUS Wait() {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }
};

class Controls : public DriverTest {};

TEST_F(Controls, TooSmallBuffersAreRefusedBeforeQueueing) {
  StartAndOpen();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  // Keep the worker busy inside a request, so a queued control could not finish.
  port_->Hold();
  std::thread busy([&] { Ctl(PORTCTL_WRITE, {1}); });
  // Ensures the worker is stuck inside the write before the cases run. A control that reached the
  // queue would then hang the test instead of being refused.
  port_->WaitBlocked(1);
  struct Case {
    std::uint32_t number;
    std::size_t in, out;
  };
  // The sizes sit just below what is needed where a size is fixed: 39 for the 40 bytes of
  // PortInfo, 7 for the 8 bytes of error details, 3 for a 4-byte header length.
  const Case tooSmall[] = {
      {PORTCTL_GET_DEVICE_ID, 0, 1},  {PORTCTL_SET_ECP_ADDRESS, 0, 0}, {PORTCTL_READ, 0, 0},
      {PORTCTL_WRITE, 0, 0},          {PORTCTL_WRITE_BURST, 0, 0},     {PORTCTL_SET_HEADER_LENGTH, 3, 0},
      {PORTCTL_GET_PORT_INFO, 0, 39}, {PORTCTL_SET_PORT_INFO, 39, 0},  {PORTCTL_GET_ERROR_DETAILS, 0, 7}};
  for (const auto& c : tooSmall) {
    Bytes out;
    EXPECT_FALSE(Ctl(c.number, Bytes(c.in, 0), &out, c.out)) << c.number;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.number;
  }
  // 1033 is mapped by the port manager but refused here, as are codes outside the table.
  for (DWORD code : {DeviceControlCode(PORTCTL_UNNAMED_1033), 0x163028u, DeviceControlCode(8), 0x222004u}) {
    DWORD got;
    EXPECT_FALSE(DeviceIoControl(handle_, code, nullptr, 0, nullptr, 0, &got, nullptr)) << std::hex << code;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << std::hex << code;
  }
  // The port has to be released before the join, since the blocked write cannot return until then.
  port_->Release();
  busy.join();
}

TEST_F(Controls, DocumentsBorrowThePortUntilTheirEnd) {
  StartAndOpen();
  // The open borrowed the port to probe it and gave it back at its end.
  EXPECT_FALSE(kernel::SystemPortStateOf(0).allocated);
  EXPECT_TRUE(Ctl(PORTCTL_START_DOC));
  EXPECT_TRUE(kernel::SystemPortStateOf(0).allocated);
  // StartDocPort on its own would just count a second start, so this refusal belongs to the
  // control and not to the port borrowing.
  EXPECT_FALSE(Ctl(PORTCTL_START_DOC));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);                        // 0x80000011
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));  // operations nest inside the document
  EXPECT_TRUE(kernel::SystemPortStateOf(0).allocated);
  // One end is enough: the refused start and the nested ID request left no extra count behind.
  EXPECT_TRUE(Ctl(PORTCTL_END_DOC));
  EXPECT_FALSE(kernel::SystemPortStateOf(0).allocated);
  EXPECT_TRUE(Ctl(PORTCTL_START_DOC));
  EXPECT_TRUE(Ctl(PORTCTL_END_DOC));
  EXPECT_FALSE(Ctl(PORTCTL_END_DOC));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  // While another driver holds the port, every operation is refused with 0x80000011.
  kernel::SetSystemPortOptions(0, {.refuseAllocation = true});
  EXPECT_FALSE(Ctl(PORTCTL_RESET));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_FALSE(Ctl(PORTCTL_START_DOC));
  // Empty options lift the refusal, and the reset below shows that the refused calls did not upset
  // the document count.
  kernel::SetSystemPortOptions(0, {});
  EXPECT_TRUE(Ctl(PORTCTL_RESET));
  EXPECT_GE(peripheral_->Resets(), 1u);
}

TEST_F(Controls, PortInfoGoldenAndSetPortInfo) {
  StartAndOpen();
  Bytes out;
  // The buffer is larger than the structure, so comparing whole vectors also checks that exactly
  // 40 bytes come back.
  ASSERT_TRUE(Ctl(PORTCTL_GET_PORT_INFO, {}, &out, 60));
  const Bytes golden = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // reserved
                        0x07, 0x00, 0x00, 0x00,                           // bidirectional, ECR, ECP
                        0xF4, 0x01, 0x00, 0x00,                           // 500 ns per byte
                        0x03, 0x00, 0x00, 0x00,                           // link mode 3
                        0x00, 0x00, 0x00, 0x00,                           // no repeat count in ECP mode
                        0xD0, 0x07, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00,   // 2000, 2000 ms
                        0xF4, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};  // 500 ms, 64
  EXPECT_EQ(out, golden);

  // Mode 1 on a negotiated link: the ID is read again and the new mode negotiated.
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  // Counted after the first ID request, so an increase must come from the new mode.
  unsigned negotiations = peripheral_->Negotiations();
  PortInfo info = PortInfo::Load(out);
  info.linkMode = 1;
  info.protocolTimeout = 900;
  auto bytes = info.Store();
  ASSERT_TRUE(Ctl(PORTCTL_SET_PORT_INFO, Bytes(bytes.begin(), bytes.end())));
  EXPECT_GT(peripheral_->Negotiations(), negotiations);
  // 0x2C is the request that SelectMode pairs with link mode 1.
  EXPECT_EQ(peripheral_->NegotiatedRequest(), 0x2C);
  info = GetPortInfo();
  EXPECT_EQ(info.linkMode, 1u);
  // The emulated port measures 500 ns per byte, below the limit of 800, so its class is 2; with a
  // floor of 0 the larger value is 2.
  EXPECT_EQ(info.repeatCount, 2u);  // the speed class
  EXPECT_EQ(info.protocolTimeout, 900u);

  // Handing the reported repeat count back does not make it a floor; a different value does.
  info.linkMode = 2;
  bytes = info.Store();
  ASSERT_TRUE(Ctl(PORTCTL_SET_PORT_INFO, Bytes(bytes.begin(), bytes.end())));
  // The 2 handed back equals the count the driver reported itself, so it is not taken as a wish
  // and the floor stays 0.
  EXPECT_EQ(Ext0()->SpeedFloor, 0u);
  info.repeatCount = 5;
  bytes = info.Store();
  ASSERT_TRUE(Ctl(PORTCTL_SET_PORT_INFO, Bytes(bytes.begin(), bytes.end())));
  EXPECT_EQ(Ext0()->SpeedFloor, 5u);
  // Floor 5 against class 2 gives 5.
  EXPECT_EQ(GetPortInfo().repeatCount, 5u);

  // Out of range: refused, nothing changed.
  for (auto bad : {&PortInfo::protocolTimeout, &PortInfo::dataTimeout, &PortInfo::dmaTimeout}) {
    PortInfo wrong = info;
    // One field at a time is set to 0 while the others stay valid, so each refusal can be put down
    // to that field.
    wrong.*bad = 0;
    bytes = wrong.Store();
    EXPECT_FALSE(Ctl(PORTCTL_SET_PORT_INFO, Bytes(bytes.begin(), bytes.end())));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  PortInfo wrong = info;
  wrong.repeatCount = 1000;
  bytes = wrong.Store();
  EXPECT_FALSE(Ctl(PORTCTL_SET_PORT_INFO, Bytes(bytes.begin(), bytes.end())));
  // Compares the whole structure, which would also show a request that was applied in part before
  // being refused.
  EXPECT_EQ(GetPortInfo(), info);
}

TEST_F(Controls, HeaderLengthErrorDetailsAndEcpAddress) {
  StartAndOpen();
  // The first four bytes hold the header length and the fifth the toggle start value. The short
  // form below omits the start value, which returns it to 0x43.
  ASSERT_TRUE(Ctl(PORTCTL_SET_HEADER_LENGTH, {9, 0, 0, 0, 0x55, 0, 0, 0}));
  EXPECT_EQ(Ext0()->HeaderLength, 9u);
  EXPECT_EQ(Ext0()->ToggleStart, 0x55);
  ASSERT_TRUE(Ctl(PORTCTL_SET_HEADER_LENGTH, {4, 0, 0, 0}));
  EXPECT_EQ(Ext0()->ToggleStart, 0x43);

  Bytes out;
  ASSERT_TRUE(Ctl(PORTCTL_GET_ERROR_DETAILS, {}, &out, 60));
  // The first word is the size of the structure, 8, and the second the last-error word, still 0.
  EXPECT_EQ(out, (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(Ctl(PORTCTL_WRITE, {1}));  // never negotiated: fails at the idle check, nothing recorded
  EXPECT_EQ(ErrorDetails(), 0u);

  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  peripheral_->ClearReceived();
  // 0x85 goes over the wire with its top bit set, while the driver keeps the channel number 0x05
  // without it.
  ASSERT_TRUE(Ctl(PORTCTL_SET_ECP_ADDRESS, {0x85}));
  EXPECT_EQ(peripheral_->Received(), Bytes{0x85});
  EXPECT_EQ(Ext0()->EcpChannelAddress, 0x05);
}

TEST_F(Controls, ToggleBurstsStartWith0x43UntilHeaderLengthIsSet) {
  // Must come before the open, because the port's settings are read there.
  SetPortValue(u"LPT1:", u"Mode", 1);  // toggle bursts
  StartAndOpen();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  ASSERT_EQ(GetPortInfo().linkMode, 1u);
  // The data lines set just before the strobe that opens the burst.
  auto burstStart = [&](const Bytes& block) {
    peripheral_->ClearReceived();
    port_->StartTrace();
    EXPECT_TRUE(Ctl(PORTCTL_WRITE_BURST, block)) << GetLastError();
    // The trace lists data writes as D and control writes as C with the value in hex. ToggleBurst
    // writes the start value and then control 0x05, so the three characters before the first C05
    // name it. With header length 0 no single write strobes earlier.
    std::string trace = Trace(port_->StopTrace(), port_->EcrOffset());
    EXPECT_EQ(peripheral_->Received(), block);
    std::size_t strobe = trace.find(" C05");
    // Without a strobe the whole trace is returned, so the failed comparison prints what was sent
    // instead.
    return strobe == std::string::npos || strobe < 3 ? trace : trace.substr(strobe - 3, 3);
  };
  const Bytes block = {0x10, 0x20, 0x30};
  EXPECT_EQ(burstStart(block), "D43");  // never set: header length 0, everything burst
  ASSERT_TRUE(Ctl(PORTCTL_SET_HEADER_LENGTH, {0, 0, 0, 0, 0x55, 0, 0, 0}));
  // The block is the same, but after the first byte its line values change: with 0x55 it goes out
  // as 0x10, 0x65, 0x00. The emulated device must still receive the original bytes.
  EXPECT_EQ(burstStart(block), "D55");
  ASSERT_TRUE(Ctl(PORTCTL_SET_HEADER_LENGTH, {0, 0, 0, 0}));
  EXPECT_EQ(burstStart(block), "D43");
}

class Lifecycle : public DriverTest {};

TEST_F(Lifecycle, SecondOpenSharesTheLinkAndTheLastCloseEndsTheWorker) {
  StartDriver();
  EXPECT_TRUE(kernel::DriverPaged());
  ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(kernel::DriverPaged());
  EXPECT_EQ(kernel::Counts().threads, before_.threads + 1);
  // Taken after the first open, which borrows the port, so a second link open would raise the
  // number.
  ULONG allocations = kernel::SystemPortStateOf(0).allocations;
  HANDLE second = CreateFileW(u"\\\\.\\TOVM2LP1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(kernel::SystemPortStateOf(0).allocations, allocations);  // no second link open
  EXPECT_EQ(Ext0()->OpenCount, 2u);
  CloseHandle(second);
  // One handle is still open, so the worker must survive this close and go on to answer the ID
  // request.
  EXPECT_EQ(kernel::Counts().threads, before_.threads + 1);
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  CloseDevice();
  EXPECT_EQ(kernel::Counts().threads, before_.threads);
  EXPECT_EQ(kernel::Counts().threadObjects, before_.threadObjects);
  EXPECT_TRUE(kernel::DriverPaged());
  auto state = kernel::SystemPortStateOf(0);
  EXPECT_EQ(state.infoReferences, 0);
  EXPECT_FALSE(state.allocated);
  // Each borrow of the port has to be matched by a return, whichever path the requests took.
  EXPECT_EQ(state.allocations, state.frees);
}

TEST_F(Lifecycle, FailedOpenLeavesNothingBehind) {
  StartDriver();
  // Makes the borrow at the start of OpenPort fail; the next option makes the query for the port's
  // data fail instead.
  kernel::SetSystemPortOptions(0, {.refuseAllocation = true});
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  kernel::SetSystemPortOptions(0, {.portInfoStatus = STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  // Checked after both failures, so something left behind by either one would show.
  auto counts = kernel::Counts();
  EXPECT_EQ(counts.threads, before_.threads);
  EXPECT_EQ(counts.threadObjects, before_.threadObjects);
  EXPECT_TRUE(kernel::DriverPaged());
  EXPECT_EQ(kernel::SystemPortStateOf(0).infoReferences, 0);
  EXPECT_FALSE(kernel::SystemPortStateOf(0).allocated);
  EXPECT_EQ(Ext0()->OpenCount, 0u);
  // And the next open works.
  kernel::SetSystemPortOptions(0, {});
  ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
}

// Each allocation of an open may fail, in the create routine that IoCallDriver runs on the caller's
// thread and on the worker thread (the port's settings are read there through strings): the open
// then fails with its request completed and leaves nothing behind, and the next open works.
TEST_F(Lifecycle, OpenFailsCleanlyAtEveryAllocation) {
  // With a replaced operator new no allocation could be made to fail, and the test would pass
  // without testing anything.
  if (!fault::OperatorNewReachable()) GTEST_SKIP() << "operator new is the sanitizer's";
  StartDriver();
  PDEVICE_OBJECT device = Device0();
  // Held by pointer so that the event and status block keep their address while the driver uses
  // them.
  auto request = [&](UCHAR major) {
    auto r = std::make_unique<KernelRequest>(device);
    r->Stack()->MajorFunction = major;
    r->Stack()->Parameters.Create.Options = 0;
    return r;
  };
  // Walks through the allocations by number: round k lets the first k succeed and fails the next
  // one.
  for (std::uint64_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    bool anyReached = false;
    // Each number is tried twice, once for allocations on this thread and once for those on the
    // worker's side, since the two are counted in separate opens.
    for (auto reach : {fault::NewFaults::ThisThread, fault::NewFaults::LayerThreads}) {
      auto create = request(IRP_MJ_CREATE);
      fault::ReachOperatorNew(reach);
      const auto requests = fault::AllocationRequests();
      fault::FailAllocations(k, 1);
      const bool opened = NT_SUCCESS(create->Send(device));
      // Faults are switched off before the checks and the close, so that these cannot hit the
      // injected failure themselves.
      fault::ResetAllocationFaults();
      fault::ReachOperatorNew(fault::NewFaults::Off);
      // Round k has met its target once more than k requests were made: k = 3 needs at least 4.
      const bool reached = fault::AllocationRequests() - requests > k;
      anyReached = anyReached || reached;
      if (opened) {
        // A successful open must be closed again, or the next round would share its link instead
        // of opening a new one.
        request(IRP_MJ_CLOSE)->Send(device);
        continue;
      }
      // An open may fail for the injected reason alone; a failure without reaching the target
      // would have another cause.
      EXPECT_TRUE(reached);
      auto counts = kernel::Counts();
      EXPECT_EQ(counts.threads, before_.threads);
      EXPECT_EQ(counts.threadObjects, before_.threadObjects);
      EXPECT_EQ(kernel::SystemPortStateOf(0).infoReferences, 0);
      EXPECT_FALSE(kernel::SystemPortStateOf(0).allocated);
      EXPECT_EQ(Ext0()->OpenCount, 0u);
    }
    // Ends the walk once neither side makes enough allocations to reach k. The limit of 500 below
    // stops a run in which that does not happen.
    if (!anyReached) break;
    ASSERT_LT(k, 500u);
  }
  ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
}

TEST_F(Lifecycle, WritesCleanupAndInformationRequests) {
  StartAndOpen();
  PDEVICE_OBJECT device = Device0();
  // A write with a byte offset is refused; a zero-length write succeeds without the port.
  {
    KernelRequest r(device);
    r.Stack()->MajorFunction = IRP_MJ_WRITE;
    r.Stack()->Parameters.Write.Length = 2;
    // The request is built by hand to set an offset that the driver must refuse before writing any
    // of the two bytes.
    r.Stack()->Parameters.Write.ByteOffset.QuadPart = 512;
    EXPECT_EQ(r.Send(device), STATUS_INVALID_PARAMETER);
  }
  // An unchanged number of bus cycles shows that the empty write did not touch the port at all.
  std::uint64_t cycles = port_->BusCycles();
  // Starts at 99 so that the 0 below must have been stored by the call.
  DWORD written = 99;
  EXPECT_TRUE(WriteFile(handle_, "", 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(port_->BusCycles(), cycles);

  // Information classes.
  struct Info {
    bool set;
    FILE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
  };
  const Info infos[] = {
      {false, FileStandardInformation, 24, STATUS_SUCCESS, 24},
      {false, FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
      {false, FilePositionInformation, 8, STATUS_SUCCESS, 8},
      {false, FilePositionInformation, 7, STATUS_BUFFER_TOO_SMALL, 0},
      {false, FileBasicInformation, 40, STATUS_INVALID_PARAMETER, 0},
      {true, FileEndOfFileInformation, 8, STATUS_SUCCESS, 0},
      {true, FileBasicInformation, 40, STATUS_INVALID_PARAMETER, 0},
  };
  for (const auto& i : infos) {
    // Filled with 0xEE, so the zeros expected below must have been written by the driver.
    Bytes out(64, 0xEE);
    KernelRequest r(device, 0, out.data(), i.length);
    r.Stack()->MajorFunction = i.set ? IRP_MJ_SET_INFORMATION : IRP_MJ_QUERY_INFORMATION;
    // The members of QueryFile and SetFile for length and class share their place in the stack
    // location, so the set requests can be filled through QueryFile too.
    r.Stack()->Parameters.QueryFile.Length = i.length;
    r.Stack()->Parameters.QueryFile.FileInformationClass = i.cls;
    EXPECT_EQ(r.Send(device), i.status) << i.cls;
    EXPECT_EQ(r.iosb.Information, i.information) << i.cls;
    if (i.information) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + i.length), Bytes(i.length, 0));
    }
  }

  // Cleanup cancels what is queued behind the request in progress.
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  port_->Hold();
  std::thread busy([&] { Ctl(PORTCTL_WRITE, {1}); });
  port_->WaitBlocked(1);
  KernelRequest b(device, DeviceControlCode(PORTCTL_RESET)), c(device, DeviceControlCode(PORTCTL_RESET));
  EXPECT_EQ(b.Send(device), STATUS_PENDING);
  EXPECT_EQ(c.Send(device), STATUS_PENDING);
  // The write in progress and the two queued resets make three.
  EXPECT_EQ(kernel::PendingRequests(device), 3);
  KernelRequest cleanup(device);
  cleanup.Stack()->MajorFunction = IRP_MJ_CLEANUP;
  // Cleanup has to return while the worker is still blocked, so it cannot wait for the request in
  // progress.
  EXPECT_EQ(cleanup.Send(device), STATUS_SUCCESS);
  EXPECT_EQ(b.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(c.Wait(), STATUS_CANCELLED);
  // Just the write is left, which shows that cleanup spared the request the worker had already
  // begun.
  EXPECT_EQ(kernel::PendingRequests(device), 1);
  port_->Release();
  busy.join();
  EXPECT_EQ(kernel::PendingRequests(device), 0);
}

TEST_F(Lifecycle, CancelledQueuedRequestCompletesThroughTheCancelRoutine) {
  StartAndOpen();
  PDEVICE_OBJECT device = Device0();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  // a is in progress (the worker waits on the held port); b and c wait in the queue.
  port_->Hold();
  KernelRequest a(device, DeviceControlCode(PORTCTL_RESET)), b(device, DeviceControlCode(PORTCTL_RESET)),
      c(device, DeviceControlCode(PORTCTL_RESET));
  EXPECT_EQ(a.Send(device), STATUS_PENDING);
  // Waiting here before b and c are sent makes sure that a is the one in progress and that the
  // other two stay queued.
  port_->WaitBlocked(1);
  EXPECT_EQ(b.Send(device), STATUS_PENDING);
  EXPECT_EQ(c.Send(device), STATUS_PENDING);
  EXPECT_EQ(kernel::PendingRequests(device), 3);

  // A true result means that a cancel routine was found and called. From here on b.irp is gone,
  // and b.iosb holds the outcome.
  EXPECT_TRUE(IoCancelIrp(b.irp));  // b is freed by its completion
  EXPECT_EQ(b.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(b.iosb.Information, 0u);
  EXPECT_EQ(kernel::PendingRequests(device), 2);
  EXPECT_FALSE(IoCancelIrp(a.irp));  // the request in progress has no cancel routine and runs on

  port_->Release();
  EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(c.Wait(), STATUS_SUCCESS);  // the one behind the cancelled request still runs
  EXPECT_EQ(kernel::PendingRequests(device), 0);
  EXPECT_EQ(kernel::Counts().irps, before_.irps);
}

TEST_F(Lifecycle, UnloadLeavesNothingBehind) {
  StartAndOpen();
  HKEY key;
  // The key is opened before the unload and kept open, so the later query can show that the
  // driver's value is gone even if the key itself remains.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\ROVE2Vuzi", 0, KEY_READ, &key), ERROR_SUCCESS);
  WCHAR link[64] = {};
  DWORD size = sizeof(link);
  EXPECT_EQ(RegQueryValueExW(key, u"\\Device\\BriskM20", nullptr, nullptr, reinterpret_cast<BYTE*>(link), &size),
            ERROR_SUCCESS);
  // The value name is the device and its data the symbolic link, whose number is one higher than
  // that of the device.
  EXPECT_EQ(std::u16string(link), u"\\DosDevices\\TOVM2LP1");
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  ASSERT_TRUE(Ctl(PORTCTL_START_DOC));  // a document left open is ended by the last close
  CloseDevice();
  StopDriver();
  // Taken after the driver has stopped, and compared with the counts from before it started.
  auto after = kernel::Counts();
  EXPECT_EQ(after.devices, before_.devices);
  EXPECT_EQ(after.symbolicLinks, before_.symbolicLinks);
  EXPECT_EQ(after.threads, before_.threads);
  EXPECT_EQ(after.threadObjects, before_.threadObjects);
  EXPECT_EQ(after.fileObjects, before_.fileObjects);
  EXPECT_EQ(after.irps, before_.irps);
  EXPECT_EQ(after.poolBlocks, before_.poolBlocks);
  // Asks for the same value through the handle opened earlier; it has to be missing while the
  // handle still works.
  EXPECT_EQ(RegQueryValueExW(key, u"\\Device\\BriskM20", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  auto state = kernel::SystemPortStateOf(0);
  EXPECT_EQ(state.opens, 0);
  EXPECT_EQ(state.infoReferences, 0);
  EXPECT_FALSE(state.allocated);
  // With the symbolic link removed, the name no longer leads to a device.
  EXPECT_EQ(CreateFileW(u"\\\\.\\TOVM2LP1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(Lifecycle, DeliverableModuleLoadsThroughItsEntry) {
  PDRIVER_OBJECT driver = nullptr;
  // Loads the module by its name, unlike the test without ports below, which passes the entry
  // function directly. This also covers the way the finished module exports its entry.
  ASSERT_EQ(kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver), STATUS_SUCCESS);
  ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  CloseDevice();
  // This driver was loaded by the test itself and is therefore unloaded here by its own pointer.
  kernel::UnloadDriver(driver);
  EXPECT_EQ(kernel::Counts().devices, before_.devices);
}

class OtherPorts : public DriverTest {
 protected:
  // Set in the constructor, so the base is in place before the fixture's setup and the test body
  // run.
  OtherPorts() { config_.base = 0x3BC; }
};

TEST_F(OtherPorts, SeveralPortsAndTheirBases) {
  // Port 1 is missing (skipped); port 2 sits at the unsupported base 0x2BC.
  auto unsupported = std::make_shared<sim::ParallelPort>(sim::PortConfig{.base = 0x2BC});
  ASSERT_EQ(kernel::AddSystemParallelPort(2, unsupported), STATUS_SUCCESS);
  StartDriver();
  EXPECT_NE(kernel::FindDevice(u"\\Device\\BriskM20"), nullptr);
  // Device numbers follow the port numbers: the gap at 1 is kept, and port 2 does not move up to
  // fill it.
  EXPECT_EQ(kernel::FindDevice(u"\\Device\\BriskM21"), nullptr);
  EXPECT_NE(kernel::FindDevice(u"\\Device\\BriskM22"), nullptr);
  ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);  // 0x3BC, its ECR at 0x7BE
  // The ECR lies 0x402 above the base: 0x3BC + 0x402 = 0x7BE.
  EXPECT_EQ(Ext0()->EcrAddress, reinterpret_cast<PUCHAR>(0x7BE));
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  EXPECT_EQ(GetPortInfo().capabilities, 7u);
  // Port 2 has the name TOVM2LP3. Its device exists, but opening it is refused because of its
  // base.
  EXPECT_EQ(CreateFileW(u"\\\\.\\TOVM2LP3", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The refused open must give back the port information it had asked for.
  EXPECT_EQ(kernel::SystemPortStateOf(2).infoReferences, 0);
  CloseDevice();
  // The driver is stopped before port 2 is removed, because it holds a device for that port.
  StopDriver();
  kernel::RemoveSystemParallelPort(2);
}

}  // namespace
}  // namespace tova::portdriver::testing

namespace tova::portdriver::testing {
namespace {

class NoPorts : public MachineTest {};

TEST_F(NoPorts, EntryWithoutAnyDeviceFailsAndKeepsNothing) {
  auto before = kernel::Counts();
  PDRIVER_OBJECT driver = nullptr;
  // With no port to serve, the entry has to fail and undo its own setup; the pool and device
  // counts below show whether it did.
  EXPECT_EQ(kernel::StartDriver(BpDriverEntry, u"BriskPortM2", &driver), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(driver, nullptr);
  auto after = kernel::Counts();
  EXPECT_EQ(after.poolBlocks, before.poolBlocks);
  EXPECT_EQ(after.devices, before.devices);
}

}  // namespace
}  // namespace tova::portdriver::testing
