// The port manager, loaded by name as the language monitor does: PortKind rules, LPT1 through the
// port driver to the emulator, control-code mapping, wrapped monitors (USB, compliant network, a
// recording fake), the one-job rule, locking, and the 95/98/Me build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bandcode.h"
#include "emulator/ieee1284_peripheral.h"
#include "emulator/jobreader.h"
#include "emulator/port_device.h"
#include "jobstream_format.h"
#include "port_names.h"
#include "portdriver/portctl.h"
#include "portdriver/vxd_standin.h"
#include "portmanager/portkind.h"
#include "portmanager/portmanager.h"
#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/parport.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/simport.h"
#include "win/sync.h"

namespace tova::portmanager {
namespace {

using namespace tova::portctl;
using Bytes = std::vector<std::uint8_t>;
// Typed as DWORD so that EXPECT_EQ compares it with GetLastError() without mixing types.
constexpr DWORD kWrappedFailure = PM_ERROR_WRAPPED_FAILURE;
constexpr DWORD kSecondJob = PM_ERROR_SECOND_JOB;
// Registry root handed to InitializeMonitorEx. SetUsePortMonitor writes below the same path, which
// is how the manager's ReadUsePortMonitor comes to find those values.
constexpr char16_t kRoot[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";

TEST(PortNames, KindTable) {
  struct Case {
    std::u16string_view name;
    std::uint32_t kind;
  };
  // USB needs exactly six characters: "USB0010" has seven and "USB01" five. "USB 01" and "USB+01"
  // have the right length and would pass a lenient number parser, but a blank or a sign is not a
  // digit. "USBPRN1" misses the digit rule and is caught by the later prefix test. "LPTUSB1" has
  // no separator after LPT, so neither LPT prefix matches.
  const Case cases[] = {
      {u"USB001", PORTKIND_USB},          {u"usb123", PORTKIND_USB},          {u"USB000", PORTKIND_UNSUPPORTED},
      {u"USB0010", PORTKIND_UNSUPPORTED}, {u"USB01", PORTKIND_UNSUPPORTED},   {u"USB00A", PORTKIND_UNSUPPORTED},
      {u"USB 01", PORTKIND_UNSUPPORTED},  {u"USB+01", PORTKIND_UNSUPPORTED},  {u"USB001:", PORTKIND_UNSUPPORTED},
      {u"USBPRN1", PORTKIND_USBPRN},      {u"usbprn07", PORTKIND_USBPRN},     {u"LPT_USB1", PORTKIND_LPT_USB},
      {u"lpt-usb2:", PORTKIND_LPT_USB},   {u"LPTUSB1", PORTKIND_UNSUPPORTED}, {u"LPT4:", PORTKIND_UNSUPPORTED},
      {u"COM1:", PORTKIND_UNSUPPORTED},   {u"", PORTKIND_UNSUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(KindFromName(c.name), c.kind) << std::string(c.name.begin(), c.name.end());
  // The same template with 8-bit characters, the form the 95/98/Me build uses.
  EXPECT_EQ(KindFromName(std::string_view("USB002")), PORTKIND_USB);

  struct Direct {
    std::u16string_view name;
    int number;
  };
  // Both the digit and the length decide: "LPT12" has five characters but its fifth is not ":",
  // "LPT1::" is six long, "LPT" has no digit, and 0 and 4 lie outside 1 to 3.
  const Direct direct[] = {{u"LPT1:", 1}, {u"lpt2:", 2}, {u"LPT3", 3},   {u"LPT4:", 0}, {u"LPT0:", 0},
                           {u"LPT12", 0}, {u"LPT1x", 0}, {u"LPT1::", 0}, {u"LPT", 0},   {u"XPT1:", 0}};
  for (const auto& d : direct)
    EXPECT_EQ(DirectPortNumber(d.name), d.number) << std::string(d.name.begin(), d.name.end());
}

// --- A recording port monitor to wrap ---

struct Fake {
  // Guards the three lists below, because the manager calls the fake from whatever thread the test
  // uses, and for an open from a thread of its own.
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<COMMTIMEOUTS> timeouts;
  std::vector<DWORD> controlIds;
  // Read by the fake without the lock, so a test changes these switches only while no call is
  // running inside the fake.
  bool failOpen = false, failStart = false, failEnd = false;
  DWORD failJob = 0;           // StartDocPort of this JobId fails (0: none)
  DWORD openError = 0;         // 0: leave the last error as it is
  HANDLE startGate = nullptr;  // StartDocPort waits on it when set
  // Number of calls now inside FakeStart. A test that sees it rise knows that the manager has
  // already taken the document and let go of its lock, since both happen before the wrapped call.
  std::atomic<int> inStart{0};
  void Note(std::string s) {
    std::lock_guard g(lock);
    calls.push_back(std::move(s));
  }
};
// The monitor functions get no context pointer, so they reach the running test's Fake through this
// global. It has to stay set until the module is unloaded, because unloading may still close
// ports.
Fake* g_fake = nullptr;

// Runs on the manager's open thread, so an error set here reaches the test only because the
// manager carries it over to the calling thread.
BOOL FakeOpen(LPWSTR, PHANDLE h) {
  g_fake->Note("open");
  if (g_fake->failOpen) {
    // With openError 0 nothing is set, and the PM_ERROR_WRAPPED_FAILURE that the manager recorded
    // before the call stays in place.
    if (g_fake->openError) SetLastError(g_fake->openError);
    return FALSE;
  }
  *h = reinterpret_cast<HANDLE>(0x1234);
  return TRUE;
}
// The count goes up before the wait and comes down after the note, so a start held at the gate is
// counted but not yet in `calls`. A failing start sets no last error, which leaves the manager's
// own code visible.
BOOL FakeStart(HANDLE, LPWSTR, DWORD jobId, DWORD, LPBYTE) {
  ++g_fake->inStart;
  if (g_fake->startGate) WaitForSingleObject(g_fake->startGate, INFINITE);
  g_fake->Note("start");
  --g_fake->inStart;
  // The conditional operator binds last: the whole "or" expression selects FALSE, so either
  // failStart or a matching failJob makes the start fail.
  return g_fake->failStart || (g_fake->failJob && jobId == g_fake->failJob) ? FALSE : TRUE;
}
// Takes the full size, so a burst sent through the manager counts as complete. The size goes into
// the note to show how the data was split into calls.
BOOL FakeWrite(HANDLE, LPBYTE, DWORD size, LPDWORD written) {
  g_fake->Note("write " + std::to_string(size));
  *written = size;
  return TRUE;
}
BOOL FakeRead(HANDLE, LPBYTE, DWORD, LPDWORD read) {
  *read = 0;
  return TRUE;
}
BOOL FakeEnd(HANDLE) {
  g_fake->Note("end");
  return g_fake->failEnd ? FALSE : TRUE;
}
BOOL FakeClose(HANDLE) {
  g_fake->Note("close");
  return TRUE;
}
// Records the control number as the wrapped monitor sees it, after any translation by the manager.
// The output buffer and the count stay untouched.
BOOL FakeData(HANDLE, DWORD id, LPWSTR, LPWSTR, DWORD, LPWSTR, DWORD, LPDWORD) {
  std::lock_guard g(g_fake->lock);
  g_fake->controlIds.push_back(id);
  return TRUE;
}
// Stores a copy of the structure, since the manager passes a pointer to a local that is gone after
// the call.
BOOL FakeTimeOuts(HANDLE, LPCOMMTIMEOUTS t, DWORD) {
  std::lock_guard g(g_fake->lock);
  g_fake->timeouts.push_back(*t);
  return TRUE;
}

// Fills pfnOpenPort and not pfnOpenPortEx, because the manager opens a wrapped port through
// pfnOpenPort. The table the manager itself hands out is the other way round.
MONITOR FakeTable() {
  MONITOR m{};
  m.pfnOpenPort = FakeOpen;
  m.pfnStartDocPort = FakeStart;
  m.pfnWritePort = FakeWrite;
  m.pfnReadPort = FakeRead;
  m.pfnEndDocPort = FakeEnd;
  m.pfnClosePort = FakeClose;
  m.pfnGetPrinterDataFromPort = FakeData;
  m.pfnSetPortTimeOuts = FakeTimeOuts;
  return m;
}

// A device named like the own port device that records the device control codes it gets.
struct CodeRecorder : DeviceFile {
  // Owned by the test, which must keep the vector alive as long as a device opened with this
  // recorder.
  std::vector<DWORD>* codes;
  explicit CodeRecorder(std::vector<DWORD>* c) : codes(c) {}
  // Succeeds with zero bytes returned, so a ReadPort on this device is a success that read
  // nothing.
  DWORD IoControl(DWORD code, std::span<const BYTE>, std::span<BYTE>, DWORD& returned) override {
    codes->push_back(code);
    returned = 0;
    return ERROR_SUCCESS;
  }
};

// Builds a machine with one parallel port, the emulated printer on it and the port driver, then
// lets a test load the manager and call it through the table it fills in. The module is not loaded
// in SetUp, because one test needs the other build and its different table type.
class PortManager : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    clock::UseVirtualClock(0);
    port_ = std::make_shared<sim::ParallelPort>();
    peripheral_ = std::make_shared<emulator::Ieee1284Peripheral>();
    port_->Attach(peripheral_);
    // The only system parallel port, number 0. LPT1 therefore has a device behind it, while LPT3
    // has none, which the open-failure test relies on.
    ASSERT_EQ(kernel::AddSystemParallelPort(0, port_), STATUS_SUCCESS);
    // Taken before the driver is loaded, so later comparisons have to allow for the driver's own
    // objects.
    before_ = kernel::Counts();
    ASSERT_EQ(kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver_), STATUS_SUCCESS);
    g_fake = &fake_;
    // The manager copies this table into the port record at open, so changing it later does not
    // affect a port that is already open.
    fakeTable_ = FakeTable();
  }
  void TearDown() override {
    // Comes first because unloading closes the ports a test left open. That still needs the driver
    // for the own device, and g_fake for wrapped ports.
    Unload();
    if (driver_) kernel::UnloadDriver(driver_);
    kernel::RemoveSystemParallelPort(0);
    clock::UseRealClock();
    g_fake = nullptr;
    MachineRootTest::TearDown();
  }

  // Loads the module by name and keeps its monitor table in pm_. Tests go through that table and
  // not through the manager's functions, as a language monitor would.
  void Load(const char16_t* name = u"TOVM2PTN") {
    module_ = LoadLibraryW(name);
    ASSERT_NE(module_, nullptr) << tova::LastLoaderMessage();
    auto init = reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(module_, "InitializeMonitorEx"));
    ASSERT_NE(init, nullptr);
    // The export takes a non-const string, so the literal is copied. The copy may end with this
    // function because the manager keeps its own.
    std::u16string root = kRoot;
    ASSERT_TRUE(init(root.data(), &pm_));
  }
  // Clearing module_ makes a second call harmless: a test may unload the module itself and
  // TearDown calls this again.
  void Unload() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }

  // Returns null when the open fails and leaves the manager's last error for the caller to check.
  // `wrapped` may be null for a port on the own device, which needs no wrapped table.
  HANDLE Open(const char16_t* port, MONITOR* wrapped) {
    std::u16string name = port, printer = u"VX-20";
    HANDLE h = nullptr;
    if (!pm_.pfnOpenPortEx(name.data(), printer.data(), &h, wrapped)) return nullptr;
    return h;
  }
  // Starts from 0xFF, which is no port kind, so an answer that was never stored cannot pass for a
  // valid one.
  DWORD Kind(HANDLE h) {
    DWORD kind = 0xFF, needed = 0;
    EXPECT_TRUE(pm_.pfnGetPrinterDataFromPort(h, PORTCTL_GET_PORT_KIND, nullptr, nullptr, 0,
                                              reinterpret_cast<LPWSTR>(&kind), 4, &needed));
    EXPECT_EQ(needed, 4u);
    return kind;
  }
  // Sends a control number and trims `out` to the bytes that can really be there, the smaller of
  // the reported count and the capacity. A kind query with room for 2 bytes reports 4, so `out`
  // ends with 2 while `needed` gets the full 4.
  BOOL Data(HANDLE h, DWORD id, Bytes in, Bytes* out = nullptr, DWORD outSize = 0, DWORD* needed = nullptr) {
    if (out) out->assign(outSize, 0);
    DWORD n = 0;
    BOOL ok = pm_.pfnGetPrinterDataFromPort(h, id, nullptr, reinterpret_cast<LPWSTR>(in.data()), DWORD(in.size()),
                                            out ? reinterpret_cast<LPWSTR>(out->data()) : nullptr, outSize, &n);
    if (out) out->resize(std::min<DWORD>(n, outSize));
    if (needed) *needed = n;
    return ok;
  }
  BOOL Start(HANDLE h, const char16_t* printer = u"VX-20", DWORD jobId = 1) {
    std::u16string p = printer;
    return pm_.pfnStartDocPort(h, p.data(), jobId, 1, nullptr);
  }
  std::size_t FakeCalls(const std::string& call) {
    std::lock_guard g(fake_.lock);
    return std::size_t(std::count(fake_.calls.begin(), fake_.calls.end(), call));
  }
  // Sets the value under the port name exactly as it will be opened, colon included, because the
  // manager appends the name unchanged to the root. It is read only while a port opens, so it must
  // be set before that.
  static void SetUsePortMonitor(const char16_t* port, DWORD value) {
    std::u16string path = std::u16string(kRoot) + u"\\" + port;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"UsePortMonitor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
  }

  std::shared_ptr<sim::ParallelPort> port_;
  std::shared_ptr<emulator::Ieee1284Peripheral> peripheral_;
  PDRIVER_OBJECT driver_ = nullptr;
  HMODULE module_ = nullptr;
  MONITOR pm_{};
  Fake fake_;
  MONITOR fakeTable_{};
  // The kernel's object counts without driver and module, the baseline for the unload test.
  kernel::KernelCounts before_;
};

TEST_F(PortManager, InitFillsEightSlots) {
  Load();
  EXPECT_EQ(pm_.pfnEnumPorts, nullptr);
  EXPECT_EQ(pm_.pfnOpenPort, nullptr);
  EXPECT_EQ(pm_.pfnAddPort, nullptr);
  EXPECT_EQ(pm_.pfnAddPortEx, nullptr);
  EXPECT_EQ(pm_.pfnConfigurePort, nullptr);
  EXPECT_EQ(pm_.pfnDeletePort, nullptr);
  // The slots have different function types, so they are cast to one pointer type to be checked in
  // a single loop.
  for (auto* slot :
       {reinterpret_cast<void*>(pm_.pfnOpenPortEx), reinterpret_cast<void*>(pm_.pfnStartDocPort),
        reinterpret_cast<void*>(pm_.pfnWritePort), reinterpret_cast<void*>(pm_.pfnReadPort),
        reinterpret_cast<void*>(pm_.pfnEndDocPort), reinterpret_cast<void*>(pm_.pfnClosePort),
        reinterpret_cast<void*>(pm_.pfnGetPrinterDataFromPort), reinterpret_cast<void*>(pm_.pfnSetPortTimeOuts)})
    EXPECT_NE(slot, nullptr);
  auto pmInit = reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(module_, "PM_Init"));
  ASSERT_NE(pmInit, nullptr);
  // The table is checked before the root is looked at, so a null root plays no part in this
  // refusal.
  EXPECT_FALSE(pmInit(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A small job: job start, one page with compressed band data, the page and job ends.
Bytes MakeJob(std::vector<Bytes>* videoBlocks) {
  namespace js = tova::jobstream;
  namespace bc = tova::bandcode;
  Bytes stream;
  auto add = [&](std::span<const std::uint8_t> p) { stream.insert(stream.end(), p.begin(), p.end()); };
  add(js::EncodeBeginJob({.copies = 1, .collate = 0, .duplex = 1, .features = 0}));
  js::PageInfo info;
  info.page_format = 9;
  info.SetFormName(u"A4");
  add(js::EncodePageInfo(info));
  js::BeginPage setup;
  const std::uint32_t width = 200, rows = 48, perBand = 16;
  // The page is 200 dots wide and 48 lines high, cut into 48 / 16 = 3 bands.
  setup.line_bytes = std::uint16_t(js::LineBytes(width));
  setup.stored_length = std::uint16_t(rows - 1);
  // The paper is the image plus a margin of 20 on both sides: 200 + 40 = 240 wide and 48 + 40 = 88
  // long.
  setup.paper_width = std::uint16_t(width + 40);
  setup.paper_length = std::uint16_t(rows + 40);
  setup.left_margin = 20;
  setup.top_margin = 20;
  add(js::EncodeBeginPage(setup));
  add(js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  // A fixed seed makes the same page on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes bits(std::size_t(setup.line_bytes) * rows);
  // Roughly three bytes in four become zero and the rest are random, which gives the compressor
  // both runs and irregular data.
  for (auto& b : bits) b = std::uint8_t(rng() % 4 ? 0 : rng());
  Bytes out(bc::kOutputBufferSize);
  // Receives the compressor's output block by block. Head and data are joined into one packet,
  // which goes into the stream and also into videoBlocks, so the test can later find the same
  // bytes in the job and send them as a burst.
  auto send = [&](std::span<const std::uint8_t> block) {
    auto head = js::EncodeVideoDataHead(block.size());
    Bytes packet(head.begin(), head.end());
    packet.insert(packet.end(), block.begin(), block.end());
    videoBlocks->push_back(packet);
    add(packet);
    return true;
  };
  for (std::uint32_t band = 0; band < rows / perBand; ++band)
    bc::KVD_Compress(send, bits.data() + band * perBand * setup.line_bytes, out, setup.line_bytes, perBand);
  // Goes through the same `send`, so what it emits lands in videoBlocks too, after the bands.
  bc::Compress_PageEnd(send);
  add(js::EncodeHeadOnly(js::KVD_END_PAGE));
  add(js::EncodeJCEndPage(0));
  add(js::EncodeHeadOnly(js::KVD_END_JOB));
  return stream;
}

// Follows a complete job from the manager's table through the driver to the emulated printer, and
// checks it twice: byte for byte, and by decoding it as a page.
TEST_F(PortManager, JobStreamThroughLpt1ArrivesIntactAtTheEmulator) {
  Load();
  emulator::JobReader reader;
  peripheral_->SetSink([&](std::span<const std::uint8_t> bytes) { reader.Feed(bytes); });
  HANDLE h = Open(u"LPT1:", nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(Kind(h), PORTKIND_DIRECT);

  // As the engine does: device ID (UTF-16 from the driver), header length, a document, commands as
  // single bytes and band data as bursts, a reply read back.
  Bytes id;
  ASSERT_TRUE(Data(h, PORTCTL_GET_DEVICE_ID, {}, &id, 510));
  // The driver answers in UTF-16, two bytes for a character of the ID, low byte first. That is why
  // 'M' is followed by 0.
  ASSERT_EQ(id.size(), 2 * emulator::kVx20DeviceId.size());
  EXPECT_EQ(id[0], 'M');
  EXPECT_EQ(id[1], 0);
  ASSERT_TRUE(Data(h, PORTCTL_SET_HEADER_LENGTH, {4, 0, 0, 0, 0x43, 0, 0, 0}));
  ASSERT_TRUE(Start(h));
  std::vector<Bytes> blocks;
  Bytes job = MakeJob(&blocks);
  std::size_t sent = 0;
  std::size_t next = 0;
  while (sent < job.size()) {
    // Everything up to the next band data block goes as one WritePort, each block as a burst.
    std::size_t at = job.size();
    if (next < blocks.size()) {
      // Starts looking at `sent`, so bytes already delivered cannot match again. The blocks were
      // collected in stream order, so `next` only ever moves forward.
      auto it = std::search(job.begin() + std::ptrdiff_t(sent), job.end(), blocks[next].begin(), blocks[next].end());
      at = std::size_t(it - job.begin());
    }
    // Two blocks may follow each other directly. Then `at` equals `sent` and no empty WritePort is
    // made.
    if (at > sent) {
      DWORD written = 0;
      ASSERT_TRUE(pm_.pfnWritePort(h, job.data() + sent, DWORD(at - sent), &written)) << GetLastError();
      EXPECT_EQ(written, at - sent);
      sent = at;
    }
    if (next < blocks.size()) {
      ASSERT_TRUE(Data(h, PORTCTL_WRITE_BURST, blocks[next])) << GetLastError();
      sent += blocks[next++].size();
    }
  }
  Bytes reply = {0xA0, 0xA1, 6, 0, 0, 0};
  // Queued before the read, so the data is already waiting when ReadPort asks for it.
  peripheral_->QueueReverse(reply);
  Bytes buffer(6);
  DWORD read = 0;
  ASSERT_TRUE(pm_.pfnReadPort(h, buffer.data(), 6, &read));
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(buffer, reply);
  EXPECT_TRUE(pm_.pfnEndDocPort(h));
  EXPECT_TRUE(pm_.pfnClosePort(h));

  // Single writes and bursts take different control codes, yet must arrive in the order sent, with
  // nothing added or lost between them.
  EXPECT_EQ(peripheral_->Received(), job);
  reader.Finish();
  EXPECT_TRUE(reader.report().ok()) << emulator::FormatReport(reader.report());
  ASSERT_EQ(reader.report().pages.size(), 1u);
  EXPECT_TRUE(reader.report().pages[0].ok);
}

TEST_F(PortManager, ControlCodeMappingOnTheOwnDevice) {
  std::vector<DWORD> codes;
  // The name is what the manager builds for port number 2. It has to be registered before the
  // open, which looks the device up by that name.
  ASSERT_TRUE(RegisterDevice(u"\\\\.\\TOVM2LP2",
                             [&](const DeviceOpenRequest&, DWORD&) { return std::make_unique<CodeRecorder>(&codes); }));
  Load();
  HANDLE h = Open(u"lpt2:", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Kind(h), PORTKIND_DIRECT);
  const DWORD numbers[] = {7, 17, 18, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 5, 1035, 2000};
  // The results are ignored, as only the codes that reach the device matter here.
  for (DWORD n : numbers) Data(h, n, {1, 2, 3, 4}, nullptr, 0);
  // A mapped number n becomes 0x162000 + 4 * n: 17 gives 0x162044 and 1024 gives 0x163000. The
  // numbers 5, 1035 and 2000 have no mapping and arrive unchanged.
  const std::vector<DWORD> expected = {0x16201C, 0x162044, 0x162048, 0x163000, 0x163004, 0x163008, 0x16300C, 0x163010,
                                       0x163014, 0x163018, 0x16301C, 0x163020, 0x163024, 5,        1035,     2000};
  EXPECT_EQ(codes, expected);
  // Monitor calls on the own device.
  codes.clear();
  DWORD n = 0;
  BYTE b[4] = {};
  EXPECT_TRUE(Start(h));
  EXPECT_TRUE(pm_.pfnWritePort(h, b, 4, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(pm_.pfnReadPort(h, b, 4, &n));
  EXPECT_TRUE(pm_.pfnEndDocPort(h));
  COMMTIMEOUTS t{};
  EXPECT_TRUE(pm_.pfnSetPortTimeOuts(h, &t, 0));
  // Start, write, read and end, in the order called. SetPortTimeOuts adds no code, because the
  // manager answers it itself for the own device.
  EXPECT_EQ(codes, (std::vector<DWORD>{0x163000, 0x16300C, 0x163008, 0x163004}));
  EXPECT_TRUE(pm_.pfnClosePort(h));
  UnregisterDevice(u"\\\\.\\TOVM2LP2");
}

TEST_F(PortManager, WrappedPortsAndTheirMapping) {
  Load();
  // LPT4: goes through the wrapped monitor, kind 0; its time-outs are set once.
  HANDLE lpt4 = Open(u"LPT4:", &fakeTable_);
  ASSERT_NE(lpt4, nullptr);
  EXPECT_EQ(Kind(lpt4), PORTKIND_UNSUPPORTED);
  // A port that is not of the USB kind gets only the general time-outs, whose read constant is
  // 100.
  ASSERT_EQ(fake_.timeouts.size(), 1u);
  EXPECT_EQ(fake_.timeouts[0].ReadTotalTimeoutConstant, 100u);
  // 1028 becomes WritePort, 1029 does nothing, every other number goes on unchanged.
  EXPECT_TRUE(Data(lpt4, PORTCTL_WRITE_BURST, Bytes(10, 1)));
  EXPECT_TRUE(Data(lpt4, PORTCTL_SET_HEADER_LENGTH, {4, 0, 0, 0}));
  EXPECT_TRUE(Data(lpt4, PORTCTL_GET_DEVICE_ID, {}));
  EXPECT_TRUE(Data(lpt4, PORTCTL_ACQUIRE, {}));
  EXPECT_TRUE(Data(lpt4, PORTCTL_RELEASE, {}));
  // The device ID request stays 17 here because only PORTKIND_USB has it translated. 1028 and 1029
  // are missing since the manager handled them before this point.
  EXPECT_EQ(fake_.controlIds, (std::vector<DWORD>{PORTCTL_GET_DEVICE_ID, PORTCTL_ACQUIRE, PORTCTL_RELEASE}));
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"open", "write 10"}));
  // UsePortMonitor sends LPT1 through the monitor too; USB001 is kind 6 with the USB time-outs.
  SetUsePortMonitor(u"LPT1:", 1);
  HANDLE lpt1 = Open(u"LPT1:", &fakeTable_);
  ASSERT_NE(lpt1, nullptr);
  EXPECT_EQ(Kind(lpt1), PORTKIND_UNSUPPORTED);
  HANDLE usb = Open(u"USB001", &fakeTable_);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(Kind(usb), PORTKIND_USB);
  // One setting for LPT4, one for LPT1 and two for USB001, first the general one and then the USB
  // values, so index 3 holds the values that remain in force on the USB port.
  ASSERT_EQ(fake_.timeouts.size(), 4u);
  EXPECT_EQ(fake_.timeouts[3].ReadTotalTimeoutConstant, 10000u);
  EXPECT_EQ(fake_.timeouts[3].ReadTotalTimeoutMultiplier, 10u);
  fake_.controlIds.clear();
  EXPECT_TRUE(Data(usb, PORTCTL_GET_DEVICE_ID, {}));
  EXPECT_EQ(fake_.controlIds, (std::vector<DWORD>{IOCTL_PAR_QUERY_DEVICE_ID}));
  for (HANDLE h : {lpt4, lpt1, usb}) EXPECT_TRUE(pm_.pfnClosePort(h));
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "close"), 3);
}

// A port is compliant only for a flag that is a whole REG_DWORD 3: a shorter value, another type or
// another number leaves it the kind its name gives.
TEST_F(PortManager, CompliantFlagIsAWholeNumber) {
  Load();
  struct Case {
    const char* what;
    DWORD type;
    Bytes flag;
    DWORD kind;
  };
  // The one-byte and three-byte values are read successfully but fail the size check. Eight bytes
  // do not fit the four-byte buffer, so the query itself fails. REG_BINARY has the right size and
  // bytes and fails on the type alone.
  const Case cases[] = {
      {"REG_DWORD 3", REG_DWORD, {3, 0, 0, 0}, PORTKIND_COMPLIANT},
      {"one byte", REG_DWORD, {3}, PORTKIND_UNSUPPORTED},
      {"three bytes", REG_DWORD, {3, 0, 0}, PORTKIND_UNSUPPORTED},
      {"eight bytes", REG_DWORD, {3, 0, 0, 0, 0, 0, 0, 0}, PORTKIND_UNSUPPORTED},
      {"REG_BINARY", REG_BINARY, {3, 0, 0, 0}, PORTKIND_UNSUPPORTED},
      {"another number", REG_DWORD, {2, 0, 0, 0}, PORTKIND_UNSUPPORTED},
  };
  // The monitor's name is arbitrary: the manager walks through the subkeys of the monitors key and
  // looks for the port name under them.
  const std::u16string path = std::u16string(kMonitorsKey) + u"\\Some Port Monitor\\NET_PORT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Replaces the value left by the previous case, so the cases do not affect each other.
    ASSERT_EQ(RegSetValueExW(key, kCompliantValueName, 0, c.type, c.flag.data(), DWORD(c.flag.size())), ERROR_SUCCESS);
    RegCloseKey(key);
    HANDLE h = Open(u"NET_PORT", &fakeTable_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Kind(h), c.kind);
    // Frees the name for the next case, whose open would otherwise end with ERROR_BUSY.
    EXPECT_TRUE(pm_.pfnClosePort(h));
  }
}

TEST_F(PortManager, OpenFailuresErrorsAndHandles) {
  Load();
  HANDLE h = Open(u"LPT1:", nullptr);
  ASSERT_NE(h, nullptr);
  // The manager compares names without regard to case, so this is the port that is already open.
  EXPECT_EQ(Open(u"lpt1:", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  // No device for LPT3: the open fails and leaves no record (the name is free again).
  EXPECT_EQ(Open(u"LPT3:", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A record left behind by the failed open would turn this second try into ERROR_BUSY.
  EXPECT_EQ(Open(u"LPT3:", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A wrapped open that fails without an error of its own leaves 0x20000100; one with its own error
  // passes it on.
  fake_.failOpen = true;
  // Clears the error of the earlier failure, so the code checked below can only come from this
  // open.
  SetLastError(0);
  EXPECT_EQ(Open(u"COM1:", &fakeTable_), nullptr);
  EXPECT_EQ(GetLastError(), kWrappedFailure);
  fake_.openError = PM_ERROR_NETWORK_UNREACHABLE;
  EXPECT_EQ(Open(u"COM1:", &fakeTable_), nullptr);
  EXPECT_EQ(GetLastError(), 0x20000200u);
  fake_.failOpen = false;
  // GET_PORT_KIND needs 4 bytes.
  DWORD needed = 0;
  Bytes out;
  EXPECT_FALSE(Data(h, PORTCTL_GET_PORT_KIND, {}, &out, 2, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A closed record's handle is refused, and so is anything else.
  EXPECT_TRUE(pm_.pfnClosePort(h));
  for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    // A marker value: the count must be set to 0 even when the handle is refused, so a caller
    // never reads an old count.
    DWORD n = 77;
    BYTE b[4];
    EXPECT_FALSE(pm_.pfnWritePort(bad, b, 4, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    n = 77;
    EXPECT_FALSE(pm_.pfnReadPort(bad, b, 4, &n));
    EXPECT_EQ(n, 0u);
    needed = 77;
    EXPECT_FALSE(Data(bad, PORTCTL_RESET, {}, nullptr, 0, &needed));
    EXPECT_EQ(needed, 0u);
    EXPECT_FALSE(pm_.pfnClosePort(bad));
    EXPECT_FALSE(Start(bad));
  }
  // The name is free again after the close.
  h = Open(u"LPT1:", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(pm_.pfnClosePort(h));
}

TEST_F(PortManager, OneJobAtATimeOnLptUsbAndUsbPorts) {
  Load();
  auto device = std::make_shared<emulator::StreamPortDevice>();
  for (const char16_t* name : {u"USB001", u"LPT_USB1", u"USBPRN1"}) spooler::ConnectUsbPort(name, device);
  struct Case {
    const char16_t* name;
    DWORD kind;
  };
  for (const auto& c : {Case{u"USB001", PORTKIND_USB}, Case{u"LPT_USB1", PORTKIND_LPT_USB}}) {
    HANDLE h = Open(c.name, spooler::UsbPortMonitor());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Kind(h), c.kind);
    ASSERT_TRUE(Start(h, u"A"));
    // Another engine, on its own thread, is refused, and the first document keeps running.
    std::thread other([&] {
      // Tried twice because the first refusal must not release the running document. If it did,
      // the second start would get through.
      EXPECT_FALSE(Start(h, u"B"));
      // The last error belongs to a thread, so it has to be read on the thread that made the call.
      EXPECT_EQ(GetLastError(), kSecondJob);
      EXPECT_FALSE(Start(h, u"B"));
      EXPECT_EQ(GetLastError(), kSecondJob);
    });
    other.join();
    EXPECT_TRUE(pm_.pfnEndDocPort(h));
    std::thread again([&] {
      EXPECT_TRUE(Start(h, u"B"));
      EXPECT_TRUE(pm_.pfnEndDocPort(h));
    });
    again.join();
    EXPECT_TRUE(pm_.pfnClosePort(h));
  }
  // USBPRN ports do not take part.
  HANDLE prn = Open(u"USBPRN1", spooler::UsbPortMonitor());
  ASSERT_NE(prn, nullptr);
  EXPECT_EQ(Kind(prn), PORTKIND_USBPRN);
  EXPECT_TRUE(Start(prn));
  // A second start with no end in between is accepted, since the one-job rule covers only
  // PORTKIND_LPT_USB and PORTKIND_USB.
  EXPECT_TRUE(Start(prn));
  EXPECT_TRUE(pm_.pfnClosePort(prn));

  // A failed EndDocPort still frees the port; a failed StartDocPort leaves it free.
  HANDLE usb = Open(u"USB002", &fakeTable_);
  ASSERT_NE(usb, nullptr);
  ASSERT_TRUE(Start(usb));
  fake_.failEnd = true;
  // The manager passes on the wrapped monitor's FALSE but clears the document all the same.
  // Otherwise one failed end would block the port until it is closed.
  EXPECT_FALSE(pm_.pfnEndDocPort(usb));
  fake_.failEnd = false;
  fake_.failStart = true;
  // The document number is taken before the wrapped call and given back when that call fails, so
  // the start after this one finds the port free.
  EXPECT_FALSE(Start(usb));
  EXPECT_EQ(GetLastError(), kWrappedFailure);
  fake_.failStart = false;
  EXPECT_TRUE(Start(usb));
  EXPECT_TRUE(pm_.pfnClosePort(usb));
}

// A one-job document belongs to the port record that started it, not to a thread: its end is never
// lost, whatever thread carries it, and a document that nobody ends goes with the port's ClosePort.
TEST_F(PortManager, OneJobDocumentBelongsToThePortNotToAThread) {
  Load();
  HANDLE usb = Open(u"USB004", &fakeTable_);
  ASSERT_NE(usb, nullptr);
  // Joined at once, so the threads never overlap. What is tested is the change of thread, not a
  // race.
  std::thread([&] { EXPECT_TRUE(Start(usb, u"A")); }).join();
  // A thread that was refused a second document later carries the first document's end.
  std::thread([&] {
    EXPECT_FALSE(Start(usb, u"B"));
    EXPECT_EQ(GetLastError(), kSecondJob);
    EXPECT_TRUE(pm_.pfnEndDocPort(usb));
  }).join();
  EXPECT_EQ(FakeCalls("end"), 1u);
  std::thread([&] { EXPECT_TRUE(Start(usb, u"B")) << GetLastError(); }).join();

  // The owner of that document never ends it: closing the port ends it, and the port opened again
  // takes a document at once.
  EXPECT_TRUE(pm_.pfnClosePort(usb));
  // No other call holds the record, so the wrapped port is closed before ClosePort returns.
  EXPECT_EQ(FakeCalls("close"), 1u);
  usb = Open(u"USB004", &fakeTable_);
  ASSERT_NE(usb, nullptr);
  // The new open made a new record, which starts without a document.
  EXPECT_TRUE(Start(usb, u"C")) << GetLastError();
  EXPECT_TRUE(pm_.pfnEndDocPort(usb));
  EXPECT_TRUE(pm_.pfnClosePort(usb));
}

// A start that fails gives back only its own document: when the port has been ended and taken by
// the next document meanwhile, that document keeps the port.
TEST_F(PortManager, FailedStartDoesNotEndTheNextDocument) {
  Load();
  HANDLE usb = Open(u"LPT_USB2", &fakeTable_);
  ASSERT_NE(usb, nullptr);
  // A manual-reset event, so that one SetEvent releases both starts waiting on it.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fake_.startGate = gate;
  // Only job 1 fails. Job 2 waits at the same gate and succeeds.
  fake_.failJob = 1;
  std::thread first([&] { EXPECT_FALSE(Start(usb, u"A", 1)); });
  while (fake_.inStart == 0) std::this_thread::yield();
  // The first start took document 1 and is still inside the wrapped monitor. This end clears it,
  // so the second start can take document 2. When the first start then fails, it tries to give
  // back 1, finds 2 running and leaves it alone.
  EXPECT_TRUE(pm_.pfnEndDocPort(usb));
  std::thread second([&] { EXPECT_TRUE(Start(usb, u"B", 2)); });
  while (fake_.inStart < 2) std::this_thread::yield();
  SetEvent(gate);
  first.join();
  second.join();
  // Removed before the handle is closed, because the later start of job 3 would otherwise wait on
  // a closed event.
  fake_.startGate = nullptr;
  CloseHandle(gate);
  // The fake would accept job 3, so the refusal comes from the manager and shows that document 2
  // still holds the port.
  EXPECT_FALSE(Start(usb, u"C", 3));
  EXPECT_EQ(GetLastError(), kSecondJob);
  EXPECT_TRUE(pm_.pfnEndDocPort(usb));
  EXPECT_TRUE(Start(usb, u"C", 3));
  EXPECT_TRUE(pm_.pfnClosePort(usb));
}

// Writers race the port's close: every write either completes on the live record or is refused with
// ERROR_INVALID_HANDLE, and the wrapped port is closed once, after the last write that reached it.
TEST_F(PortManager, WritePortRacingClosePort) {
  Load();
  for (int round = 0; round < 20; ++round) {
    HANDLE h = Open(u"COM1:", &fakeTable_);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
      writers.emplace_back([&] {
        ++ready;
        BYTE bytes[8] = {};
        // Ends only when a write is refused, so the writers keep the record busy until the close
        // takes effect.
        for (;;) {
          DWORD n = 77;
          if (!pm_.pfnWritePort(h, bytes, 8, &n)) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            EXPECT_EQ(n, 0u);
            break;
          }
          EXPECT_EQ(n, 8u);
        }
      });
    }
    while (ready < 3) std::this_thread::yield();
    EXPECT_TRUE(pm_.pfnClosePort(h));
    // ClosePort may return while a writer still holds the record, and the wrapped port is then
    // closed on that writer's thread. Only after the joins is the close sure to be noted and the
    // name free for the next round.
    for (auto& t : writers) t.join();
    {
      std::lock_guard g(fake_.lock);
      ASSERT_FALSE(fake_.calls.empty());
      // The notes are kept in call order, so a write that reached the wrapped port after its close
      // would stand behind "close".
      EXPECT_EQ(fake_.calls.back(), "close") << "round " << round;
      EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "close"), 1);
      fake_.calls.clear();
    }
  }
}

// Handles of another kind, closed, stale and forged handles are refused with ERROR_INVALID_HANDLE
// and leave their objects alone; a port handle is no handle of another kind either.
TEST_F(PortManager, HandlesOfAnotherKindAreRefused) {
  Load();
  auto device = std::make_shared<emulator::StreamPortDevice>();
  spooler::ConnectUsbPort(u"USB006", device);
  std::u16string usbName = u"USB006";
  HANDLE usbMonitorPort = nullptr;
  // Opened on the USB monitor directly and not through the manager, which gives a valid handle
  // that belongs to another kind of object.
  ASSERT_TRUE(spooler::UsbPortMonitor()->pfnOpenPort(usbName.data(), &usbMonitorPort));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE closed = Open(u"COM1:", &fakeTable_);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(pm_.pfnClosePort(closed));
  HANDLE live = Open(u"COM1:", &fakeTable_);  // may take the closed record's slot
  ASSERT_NE(live, nullptr);
  // A made-up value that no call in this test returned.
  HANDLE forged = reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFFFFFC));
  for (HANDLE bad : {usbMonitorPort, event, closed, forged}) {
    BYTE b[4] = {};
    DWORD n = 77;
    EXPECT_FALSE(pm_.pfnWritePort(bad, b, 4, &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_FALSE(pm_.pfnReadPort(bad, b, 4, &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    DWORD needed = 77;
    EXPECT_FALSE(Data(bad, PORTCTL_GET_PORT_KIND, {}, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(needed, 0u);
    EXPECT_FALSE(Start(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pm_.pfnEndDocPort(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    COMMTIMEOUTS t{};
    EXPECT_FALSE(pm_.pfnSetPortTimeOuts(bad, &t, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pm_.pfnClosePort(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Nothing was closed on the way: the event, the USB monitor's port and the live record still work.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(event));
  BYTE byte = 5;
  DWORD n = 0;
  EXPECT_TRUE(spooler::UsbPortMonitor()->pfnWritePort(usbMonitorPort, &byte, 1, &n));
  EXPECT_EQ(device->Received(), Bytes{5});
  EXPECT_EQ(Kind(live), PORTKIND_UNSUPPORTED);
  // The other way round: a port record is no port of the USB monitor, and CloseHandle cannot close it.
  EXPECT_FALSE(spooler::UsbPortMonitor()->pfnWritePort(live, &byte, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(live));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Kind(live), PORTKIND_UNSUPPORTED);
  EXPECT_TRUE(pm_.pfnClosePort(live));
  EXPECT_TRUE(spooler::UsbPortMonitor()->pfnClosePort(usbMonitorPort));
  EXPECT_FALSE(spooler::UsbPortMonitor()->pfnClosePort(usbMonitorPort));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  spooler::DisconnectPort(u"USB006");
}

TEST_F(PortManager, UsbAndCompliantNetworkPortsReachTheEmulator) {
  Load();
  auto device = std::make_shared<emulator::StreamPortDevice>();
  spooler::ConnectUsbPort(u"USB003", device);
  HANDLE usb = Open(u"USB003", spooler::PortMonitorFor(u"USB003"));
  ASSERT_NE(usb, nullptr);
  Bytes id;
  ASSERT_TRUE(Data(usb, PORTCTL_GET_DEVICE_ID, {}, &id, 255));
  // The USB port gives the ID as plain 8-bit text, unlike the UTF-16 answer on LPT1, so the
  // lengths are compared without doubling.
  EXPECT_EQ(std::string(id.begin(), id.end()), std::string(emulator::kVx20DeviceId));
  // The VX-20 on a USB cable takes the port reset, not the network reservation.
  EXPECT_TRUE(Data(usb, PORTCTL_RESET, {}));
  EXPECT_FALSE(Data(usb, PORTCTL_ACQUIRE, {}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(Data(usb, PORTCTL_WRITE_BURST, data));
  EXPECT_EQ(device->Received(), data);
  // A burst the device takes only part of is reported.
  device->SetWriteLimit(4);
  DWORD needed = 0;
  // The device takes 4 of the 10 bytes. The wrapped write itself succeeds, and it is the manager
  // that turns the short count into a failure and still reports the 4, so the caller knows how far
  // it got.
  EXPECT_FALSE(Data(usb, PORTCTL_WRITE_BURST, data, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  EXPECT_EQ(needed, 4u);
  EXPECT_TRUE(pm_.pfnClosePort(usb));

  auto net = std::make_shared<emulator::StreamPortDevice>();
  ASSERT_TRUE(emulator::ConnectCompliantNetworkPort(u"NET_VX20", net));
  HANDLE h = Open(u"NET_VX20", spooler::PortMonitorFor(u"NET_VX20"));
  ASSERT_NE(h, nullptr);
  // The name matches none of the name rules, so this kind can come only from the compliant flag in
  // the registry.
  EXPECT_EQ(Kind(h), PORTKIND_COMPLIANT);
  EXPECT_TRUE(Data(h, PORTCTL_ACQUIRE, {}));
  EXPECT_EQ(net->Acquired(), 1u);
  EXPECT_TRUE(Data(h, PORTCTL_RELEASE, {}));
  EXPECT_EQ(net->Acquired(), 0u);
  // The network monitor takes only the reservation.
  EXPECT_FALSE(Data(h, PORTCTL_GET_DEVICE_ID, {}, &id, 255));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  net->SetReachable(false);
  EXPECT_FALSE(Start(h));
  EXPECT_EQ(GetLastError(), PM_ERROR_NETWORK_UNREACHABLE);  // the monitor's own error passes through
  EXPECT_TRUE(pm_.pfnClosePort(h));
  // The error is set on the manager's open thread. Seeing it here shows that it was carried over
  // to the caller.
  EXPECT_EQ(Open(u"NET_VX20", emulator::CompliantNetworkPortMonitor()), nullptr);
  EXPECT_EQ(GetLastError(), PM_ERROR_NETWORK_UNREACHABLE);
  spooler::DisconnectPort(u"USB003");
  spooler::DisconnectPort(u"NET_VX20");
}

TEST_F(PortManager, SlowWrappedStartDoesNotHoldTheListLock) {
  Load();
  fake_.startGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE a = Open(u"COM1:", &fakeTable_);
  HANDLE b = Open(u"COM2:", &fakeTable_);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // This start waits inside the fake until the gate opens further down. If the manager held its
  // lock across the wrapped call, the open of COM3 would wait too, SetEvent would never be reached
  // and the test would hang instead of failing.
  std::thread slow([&] { EXPECT_TRUE(Start(a)); });
  while (fake_.inStart == 0) std::this_thread::yield();
  // While the first start waits inside the wrapped monitor, other ports open, close and write.
  HANDLE c = Open(u"COM3:", &fakeTable_);
  ASSERT_NE(c, nullptr);
  DWORD n;
  BYTE byte = 0;
  EXPECT_TRUE(pm_.pfnWritePort(b, &byte, 1, &n));
  // Closing takes the manager's lock as well, to remove the record from the list.
  EXPECT_TRUE(pm_.pfnClosePort(c));
  SetEvent(fake_.startGate);
  slow.join();
  fake_.startGate = nullptr;
  EXPECT_TRUE(pm_.pfnClosePort(a));
  EXPECT_TRUE(pm_.pfnClosePort(b));
}

TEST_F(PortManager, UnloadClosesOpenPorts) {
  Load();
  HANDLE h = Open(u"LPT1:", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kernel::Counts().threads, before_.threads + 1);  // the driver's worker
  // The port is left open on purpose: ending the module's Manager has to close it.
  Unload();
  // The worker thread belonged to the open port, so its end shows that the device was really
  // closed.
  EXPECT_EQ(kernel::Counts().threads, before_.threads);
  EXPECT_EQ(kernel::Counts().fileObjects, before_.fileObjects + 1);  // only the driver's own
}

TEST_F(PortManager, NineXBuildTakesControlNumbersThroughTheVxd) {
  portdriver::InstallPortVxdStandIn();
  // Loaded here and not through Load(), because this build takes 8-bit strings and a MONITOR_9X
  // table.
  module_ = LoadLibraryW(u"TOVM2PT");
  ASSERT_NE(module_, nullptr);
  auto init = reinterpret_cast<BOOL (*)(LPSTR, MONITOR_9X*)>(GetProcAddress(module_, "InitializeMonitorEx"));
  ASSERT_NE(init, nullptr);
  MONITOR_9X table;
  // Filled with a non-zero pattern, so the null slots checked below prove that Init clears the
  // table before it sets its functions.
  std::memset(&table, 0xCC, sizeof(table));
  char root[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
  ASSERT_TRUE(init(root, &table));
  EXPECT_EQ(table.pfnAddPort, nullptr);
  EXPECT_EQ(table.pfnConfigurePort, nullptr);
  ASSERT_NE(table.pfnGetPrinterDataFromPort, nullptr);
  char port[] = "LPT1:", printer[] = "VX-20";
  HANDLE h = nullptr;
  ASSERT_TRUE(table.pfnOpenPortEx(port, printer, &h, nullptr)) << GetLastError();
  Bytes id(510);
  DWORD n = 0;
  ASSERT_TRUE(table.pfnGetPrinterDataFromPort(h, PORTCTL_GET_DEVICE_ID, nullptr, nullptr, 0,
                                              reinterpret_cast<LPSTR>(id.data()), DWORD(id.size()), &n));
  // The same UTF-16 ID as in the NT build, although here the control number goes to the device
  // unmapped.
  EXPECT_EQ(n, 2 * emulator::kVx20DeviceId.size());
  DWORD kind = 0;
  ASSERT_TRUE(table.pfnGetPrinterDataFromPort(h, PORTCTL_GET_PORT_KIND, nullptr, nullptr, 0,
                                              reinterpret_cast<LPSTR>(&kind), 4, &n));
  EXPECT_EQ(kind, PORTKIND_DIRECT);
  // Drops what arrived before the document, so that only its three bytes are compared.
  peripheral_->ClearReceived();
  BYTE data[3] = {7, 8, 9};
  EXPECT_TRUE(table.pfnStartDocPort(h, printer, 1, 1, nullptr));
  EXPECT_TRUE(table.pfnWritePort(h, data, 3, &n));
  EXPECT_TRUE(table.pfnEndDocPort(h));
  EXPECT_EQ(peripheral_->Received(), (Bytes{7, 8, 9}));
  EXPECT_TRUE(table.pfnClosePort(h));
  portdriver::RemovePortVxdStandIn();
}

}  // namespace
}  // namespace tova::portmanager
