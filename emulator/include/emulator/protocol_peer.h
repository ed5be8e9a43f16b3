// The VX-20's protocol side: the device end of the command-and-reply protocol. It takes the bytes
// the host writes, parses the commands, answers each with a DeviceReply built from its engine
// state (status byte, device status, counters, trays, device ID, job owner), and lets tests inject
// device conditions and port faults.
//
// It also prints. The page records the host sends (KVD_BeginPage, KVD_BeginData, Video_Data,
// KVD_EndPage) are decoded with the driver's band code into a page bitmap held in the page memory;
// the mechanism picks each whole page in order and advances the page counters (started, fed,
// printing, delivered) on the layer's clock (tova::clock, virtual in tests) at 12 pages a minute;
// each delivered page goes to the page sink. When the page it picks next has no paper in its source,
// it stands and reports itself out of paper (device status bit 9) until that source is refilled,
// even while another source still has paper. While its page memory is full the device asks the host
// to hold records and band data (status bits 0x04 and 0x08) and reports no room for a new page
// (0x02). KVD_StartPrinting with page number n enables printing from page n + 1: the pages not yet
// delivered are dropped (the host sends them again) and the four counters restart at n.
// KVD_Pause drops the pages not yet picked and stops picking until the next KVD_StartPrinting. A
// page whose KVD_BeginPage byte 24 is 1 (the last-page handshake) holds records after its
// KVD_BeginData until KVD_LastPage arrives.
//
// Faults can be planned per page (PageFault): they strike when that page is picked (a jam: when it
// is fed) and are cleared by the test, or by themselves after a time.
//
// Thread-safe: the host's I/O thread and a test thread may call it at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/page_image.h"
#include "engine/protocol.h"
#include "jobstream_format.h"

namespace tova::emulator {

// Another host's job as the device reports it (KVD_ReadJobOwner, engine state 1).
struct OtherHostJob {
  std::uint32_t expectedPages = 0;
  std::u16string machine, user, document;
};

// The mechanism's pace, in milliseconds of the layer's clock from the moment a page is picked
// (counted as started): a page every 5 s is the VX-20's 12 pages a minute.
struct PrintTiming {
  std::uint32_t pagePeriod = 5000;  // from one pick to the next
  std::uint32_t fed = 1000;
  std::uint32_t printing = 2500;
  std::uint32_t delivered = 4500;
};

// What the device is and what state it is in. Tests change it with ProtocolPeer::Update.
struct DeviceState {
  std::string deviceId = std::string(kVx20DeviceId);
  std::array<std::uint8_t, engine::kDeviceInfoSize - 6> deviceInfo{1, 0, 0x14, 0, 0x58, 0x02};
  engine::TrayTable trays{};
  std::uint32_t guard = engine::kDefaultPrintGuard;
  std::uint16_t engineState = engine::status_reply::ENGINE_READY;
  // Conditions (each maps to its bit of the status reply).
  bool jam = false;
  bool coverOpen = false;
  bool powerSave = false;
  bool printerError = false;
  std::uint16_t errorDetail = 0;
  bool deviceError = false;
  bool noCartridge = false;
  bool tonerMixing = false;
  bool pleaseWait = false;
  bool tonerEmpty = false;
  bool wasteTonerFull = false;
  bool warningA = false;
  bool warningB = false;
  std::uint8_t pageErrors = 0;                           // byte 7
  std::optional<std::array<std::uint8_t, 2>> extStatus;  // bytes 6 and 7 of KVD_ReadExtStatus; sets bit 6
  std::uint16_t extraDeviceStatus = 0;                   // further raw device status bits
  std::uint8_t extraActivity = 0;                        // further raw activity bits (byte 6)
  std::uint8_t holdBits = 0;                             // RS_HOLD_RECORDS / RS_HOLD_BAND_DATA
  bool reservedByOtherHost = false;
  std::optional<OtherHostJob> otherHostJob;
  std::uint16_t otherHostDelivered = 0;
  unsigned cleaningReads = 3;  // status reads a cleaning page takes
  // Page memory: pages held before they print (0x02 when full) and the band data bytes it takes
  // before it holds records and band data (a page alone in memory may exceed it).
  unsigned pageSlots = 3;
  std::size_t pageMemoryBytes = std::size_t{4} << 20;
  PrintTiming timing;
  // A command not complete this many ms after its first byte is dropped when the next bytes come (the
  // host gave up on it after a short write, or its length was misread); 0: never.
  std::uint32_t packetTimeout = 1000;

  DeviceState();
  // Paper present in every tray row of that source.
  void SetPaper(unsigned source, bool present);
  std::uint8_t PaperPresentByte() const;
};

// Faults planned per page.
enum class FaultKind : std::uint8_t {
  PaperOut,        // the source `source` runs empty (cleared: refilled)
  Jam,             // the page jams as it is fed: it and every page behind it are lost
  CoverOpen,       //
  TonerEmpty,      //
  WasteTonerFull,  //
  PowerSave,       // the device sleeps: it picks nothing until woken
  Offline,         // commands are taken but not answered; nothing is picked
  FailedWrites,    // the next `count` host writes fail
  ShortWrites,     // the next `count` host writes come up one byte short
  FailedReads,     // the next `count` host reads fail
  ShortReads,      // the next `count` host reads give one byte less
  CounterJump,     // the status replies' page counters stand still (and the mechanism shows busy)
                   // until it clears, then jump to the device's counts, several steps at once
};
std::string_view FaultName(FaultKind kind);
// "paper-out", "jam", "cover-open", "toner-empty", "waste-toner-full", "power-save", "offline",
// "failed-writes", "short-writes", "failed-reads", "short-reads", "counter-jump".
std::optional<FaultKind> FaultFromName(std::string_view name);

struct PageFault {
  FaultKind kind = FaultKind::Jam;
  std::uint16_t page = 1;        // the page (its number in the device counters) at whose pick it strikes
  unsigned source = 1;           // PaperOut: 0 manual feed, 1 drawer
  unsigned count = 1;            // the I/O faults: how many calls
  std::uint32_t clearAfter = 0;  // ms after which the condition clears by itself; 0: until cleared
};

// A page the device delivered.
struct PrintedPage {
  std::size_t sequence = 0;  // pages delivered since the device was made, from 1
  std::uint16_t number = 0;  // its number in the device counters
  jobstream::BeginPage setup;
  std::uint8_t resolutionCode = 0;                        // byte 17 of its KVD_BeginPage
  std::uint8_t paperCode = 0, source = 0, setupByte = 0;  // bytes 8, 10 and 11
  PageImage image;                                        // empty when its setup was unusable
  std::size_t rowsDecoded = 0;
  std::size_t bandBytes = 0;
  std::string fault;               // empty for a page whose band data decoded to its last row without fault
  std::vector<std::string> files;  // written by WritePagesTo; a name starting "cannot write " failed
};

struct PeerIo {
  bool ok = true;
  std::size_t count = 0;
};

class ProtocolPeer {
 public:
  ProtocolPeer();
  ~ProtocolPeer();
  ProtocolPeer(const ProtocolPeer&) = delete;
  ProtocolPeer& operator=(const ProtocolPeer&) = delete;

  // ---- port side -----------------------------------------------------------------------------------
  // Takes bytes written by the host; complete commands are answered at once.
  PeerIo Write(std::span<const std::uint8_t> bytes);
  // Gives queued reply bytes (0 when none is due).
  PeerIo Read(std::span<std::uint8_t> out);
  // Drops partial input and pending replies (a port reset).
  void ResetLink();
  std::string DeviceId() const;

  // ---- device state --------------------------------------------------------------------------------
  void Update(const std::function<void(DeviceState&)>& change);
  DeviceState State() const;
  void SetJam(bool on);
  void SetCoverOpen(bool on);
  void SetPaperOut(unsigned source, bool out);
  void SetPowerSave(bool on);
  void SetTonerEmpty(bool on);
  void SetWasteTonerFull(bool on);

  // ---- printing ------------------------------------------------------------------------------------
  // Each delivered page, in order (called without the device's lock; it may call the device).
  void SetPageSink(std::function<void(const PrintedPage&)> sink);
  // Writes each delivered page into `folder` as page-N.png (N its sequence), and page-N.pbm with `pbm`,
  // before the sink sees it; PrintedPage::files names what was written. An empty folder: none.
  void WritePagesTo(std::string folder, bool pbm = false);
  // Strikes when that page is picked (a jam: fed); each planned fault strikes once.
  void PlanFault(const PageFault& fault);
  // Clears the condition a fault set (PaperOut: refills every source; the I/O faults: disarms them).
  void ClearFault(FaultKind kind);
  // Brings the mechanism up to the clock's time (commands do so too).
  void Tick();
  std::size_t PagesInMemory() const;
  std::size_t PagesPrinted() const;

  // ---- faults --------------------------------------------------------------------------------------
  // Offline: commands are taken but never answered.
  void SetOffline(bool on);
  // The next n writes fail (nothing taken) or come up one byte short (all but the last byte taken; a
  // host that does not send it again leaves the half command behind until ResetLink or until its
  // rest is overdue by DeviceState::packetTimeout).
  void FailWrites(unsigned n);
  void ShortWrites(unsigned n);
  // The next n reads fail, or give one byte less than asked and available.
  void FailReads(unsigned n);
  void ShortReads(unsigned n);
  // Every reply is available only after n reads that find nothing (a slow USB device).
  void DelayReplies(unsigned emptyReads);
  // The next command of that code is refused with this status byte (bit 7 set).
  void RefuseNext(std::uint16_t code, std::uint8_t status);
  // The next command of that code is answered with exactly these bytes.
  void ReplyNextWith(std::uint16_t code, std::vector<std::uint8_t> reply);

  // ---- observation ---------------------------------------------------------------------------------
  std::vector<std::uint16_t> Commands() const;
  std::size_t CountOf(std::uint16_t code) const;
  void ClearLog();
  bool ReservedByHost() const;
  bool PrintingEnabled() const;
  std::array<std::uint16_t, 4> Counters() const;        // started, fed, printing, delivered (as they are)
  std::optional<engine::JobOwner> LastJobInfo() const;  // names and pages of the last KVD_JobInfo
  std::size_t ProtocolErrors() const;
  // Job-stream records (page records and job commands) are handed here, unanswered.
  void SetRecordSink(std::function<void(std::span<const std::uint8_t>)> sink);

 private:
  PeerIo WriteLocked(std::span<const std::uint8_t> bytes);
  void Process(std::span<const std::uint8_t> packet);
  void Answer(std::uint16_t code, std::span<const std::uint8_t> payload, std::uint8_t flags = 0);
  void Refuse(std::uint16_t code, std::uint8_t status);
  std::uint8_t StatusByte() const;
  std::uint16_t DeviceStatusBits() const;
  std::uint8_t ActivityByte() const;
  // The KVD_ReadStatus reply at its offsets; its head is left to Answer.
  std::array<std::uint8_t, engine::status_reply::kSize> StatusReply();
  bool Blocked() const;

  // The print mechanism (print_mechanism.cpp), under the lock.
  struct HeldPage;
  void Record(std::span<const std::uint8_t> packet);
  void AdvanceTo(std::uint64_t now);
  bool Halted() const;
  bool CanPick(const HeldPage& page) const;
  void HaltChangeLocked(bool wasHalted, std::uint64_t now);
  void StrikeFaults(std::uint16_t page, bool fed, std::uint64_t at);
  void ApplyFault(const PageFault& fault, bool on);
  void DropUndelivered(bool keepPicked = false);
  void LastPageAnnounced();
  void Restart(std::uint16_t page);
  std::uint8_t HoldBits() const;
  bool PageMemoryFull() const;
  bool MechanismBusy() const;
  bool StandsForPaper() const;
  void DeliverPending(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  DeviceState state_;
  std::vector<std::uint8_t> input_;
  std::uint64_t inputStart_ = 0;  // when the first byte of the command in input_ came
  std::deque<std::uint8_t> output_;
  std::vector<std::uint16_t> log_;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> refusals_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> overrides_;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  std::optional<engine::JobOwner> lastJobInfo_;
  bool offline_ = false;
  unsigned failWrites_ = 0, shortWrites_ = 0, failReads_ = 0, shortReads_ = 0;
  unsigned replyDelay_ = 0, emptyReadsLeft_ = 0;
  bool changed_ = true;  // news since the last full status read (KVD_QuickStatus)
  bool reserved_ = false;
  bool printingEnabled_ = false;
  unsigned cleaningLeft_ = 0;
  std::size_t protocolErrors_ = 0;
  std::array<std::uint16_t, 4> counters_{};
  std::optional<std::array<std::uint16_t, 4>> reportedCounters_;  // while the counters stand still

  // Printing.
  std::recursive_mutex deliverMutex_;           // keeps deliveries in order (a page sink may call in); before mutex_
  std::deque<std::unique_ptr<HeldPage>> held_;  // pages in memory, oldest first; the last may be arriving
  std::vector<PrintedPage> outbox_;             // delivered, not yet given to the sink
  std::function<void(const PrintedPage&)> pageSink_;
  std::string pageFolder_;
  bool pagePbm_ = false;
  std::uint16_t nextNumber_ = 1;
  std::uint64_t lastPick_ = 0;
  std::uint64_t lastAdvance_ = 0;
  bool picked_ = false;  // a page was picked since the last restart (lastPick_ counts)
  bool paused_ = false;
  std::optional<std::uint64_t> haltedSince_;
  std::size_t printed_ = 0;
  std::array<std::uint8_t, 3> pageSetup_{};  // the last KVD_PageSetup
  struct PlannedFault {
    PageFault fault;
    bool struck = false;
    std::uint64_t clearAt = 0;  // when struck with clearAfter
    bool cleared = false;
  };
  std::vector<PlannedFault> faults_;
};

// Puts the peer behind the printer's parallel interface: every byte the peripheral receives goes to
// the peer (device commands are answered, job-stream records go on to the record sink), each reply
// is queued at once for the host's reverse reads (nibble or ECP), and the peripheral answers the
// peer's device ID; an nInit pulse resets the peer's link (ResetLink). The peer must outlive the connection;
// peripheral.SetSink(nullptr) ends it.
void ConnectToParallelInterface(ProtocolPeer& peer, Ieee1284Peripheral& peripheral);

}  // namespace tova::emulator
