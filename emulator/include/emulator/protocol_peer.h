// The VX-20's protocol side: the device end of the command-and-reply protocol. It takes the bytes
// the host writes, parses the commands, answers each with a DeviceReply built from its engine
// state (status byte, device status, counters, trays, device ID, job owner), advances its page
// counters, and lets tests inject device conditions and port faults.
//
// Thread-safe: the host's I/O thread and a test thread may call it at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "engine/protocol.h"

namespace tova::emulator {

// Another host's job as the device reports it (KVD_ReadJobOwner, engine state 1).
struct OtherHostJob {
  std::uint32_t expectedPages = 0;
  std::u16string machine, user, document;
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

  DeviceState();
  // Paper present in every tray row of that source.
  void SetPaper(unsigned source, bool present);
  std::uint8_t PaperPresentByte() const;
};

struct PeerIo {
  bool ok = true;
  std::size_t count = 0;
};

class ProtocolPeer {
 public:
  ProtocolPeer() = default;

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

  // ---- faults --------------------------------------------------------------------------------------
  // Offline: commands are taken but never answered.
  void SetOffline(bool on);
  // The next n writes fail (nothing taken) or come up one byte short (the cut command is dropped).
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
  std::array<std::uint16_t, 4> Counters() const;        // started, fed, printing, delivered
  std::optional<engine::JobOwner> LastJobInfo() const;  // names and pages of the last KVD_JobInfo
  std::size_t ProtocolErrors() const;
  // Job-stream records (page records and job commands) are handed here, unanswered.
  void SetRecordSink(std::function<void(std::span<const std::uint8_t>)> sink);

 private:
  void Process(std::span<const std::uint8_t> packet);
  void Answer(std::uint16_t code, std::span<const std::uint8_t> payload, std::uint8_t flags = 0);
  void Refuse(std::uint16_t code, std::uint8_t status);
  std::uint8_t StatusByte() const;
  std::uint16_t DeviceStatusBits() const;
  std::uint8_t ActivityByte() const;
  // The KVD_ReadStatus reply at its offsets; its head is left to Answer.
  std::array<std::uint8_t, engine::status_reply::kSize> StatusReply();
  void AdvancePages();
  bool Blocked() const;

  mutable std::mutex mutex_;
  DeviceState state_;
  std::vector<std::uint8_t> input_;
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
  std::deque<unsigned> pipeline_;  // stage of each page not yet delivered: 0 received .. 3 printing
};

// Puts the peer behind the printer's parallel interface: every byte the peripheral receives goes to
// the peer (device commands are answered, job-stream records go on to the record sink), each reply
// is queued at once for the host's reverse reads (nibble or ECP), and the peripheral answers the
// peer's device ID. The peer must outlive the connection; peripheral.SetSink(nullptr) ends it.
void ConnectToParallelInterface(ProtocolPeer& peer, Ieee1284Peripheral& peripheral);

}  // namespace tova::emulator
