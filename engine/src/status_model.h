// The engine's status model: the three words the status block shows (StatusWord, EngineStateWord,
// WarningWord), what the device last reported (the status reply, extended status, error detail,
// tray table and device ID), the view of another host's job, the words as last reported, and the
// status block with the texts it points to. Its operations decode a status reply into the words
// (status_decode.cpp) and build and publish the block (status_publish.cpp). The engine owns one
// beside its job record; everything here runs with the engine lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "build.h"
#include "engine/protocol.h"

namespace tova::engine {

struct JobRecord;
struct ModelProfile;

// Outcome of a status decode.
enum class Decode { Ok, Failed, PowerSave };

// What the status model asks of its engine: the port transactions and the status read, a step
// aside for a thread queued for the engine lock, the page a page stop concerns, the model profile
// that fills parts of the block, and the two wake-ups the model gives.
class StatusDevice {
 public:
  // Sends a command and reads its reply; a refused reply goes through the error-status table.
  virtual bool Transact(const CommandPacket& packet, std::span<std::uint8_t> reply,
                        std::size_t* replySize = nullptr) = 0;
  // Reads the status reply into the model (a quick status read while reserved).
  virtual bool ReadDeviceStatus() = 0;
  virtual bool Compliant() const = 0;
  // Lets a thread queued for the engine lock go first.
  virtual void StepAside() = 0;
  // Marks the page a page stop concerns for sending again.
  virtual void MarkStoppedPage() = 0;
  virtual const ModelProfile& BlockProfile() const = 0;
  // Wakes who waits for the first full refresh.
  virtual void WakeStatusWaiters() = 0;
  // Wakes the notify thread for a built block.
  virtual void WakeNotifier() = 0;

 protected:
  ~StatusDevice() = default;
};

class StatusModel {
 public:
  using Reply = std::array<std::uint8_t, status_reply::kSize>;

  // The model reads and updates the status parts of `job` (expected pages, counters, the remote
  // owner, the page being fed).
  StatusModel(StatusDevice& device, JobRecord& job) : device_(device), job_(job) {}
  StatusModel(const StatusModel&) = delete;
  StatusModel& operator=(const StatusModel&) = delete;

  // ---- the words the job run, the table calls and the port I/O change as well ----
  DWORD statusWord = 0;
  DWORD engineState = 0;
  DWORD WarningWord() const { return warning_; }
  // The status a job request is judged by: a full refresh clears the conditions it reads again,
  // and a request made while it lets go of the lock sees them as shown before the refresh.
  DWORD StatusForRequests() const { return statusWord | refreshHeld_; }
  // Raises status bits; a fatal one takes the identification away.
  void Raise(DWORD bits);
  // The port's error class (PST_COMM_ERROR or PST_NETWORK_ERROR), raised when the port fails.
  void SetErrorClass(DWORD bits) { errorClass_ = bits; }
  void RaiseErrorClass() { Raise(errorClass_); }
  // The error-status table: a refused reply's status byte.
  void ApplyErrorStatus(std::uint8_t statusByte);

  // ---- the last status reply ----
  const Reply& LastReply() const { return lastStatus_; }
  std::uint8_t ReplyByte(std::size_t offset) const { return lastStatus_[offset]; }
  std::uint16_t DeviceStatus() const { return LoadLe16(lastStatus_.data() + status_reply::kDeviceStatus); }
  std::uint16_t DeviceEngineState() const { return LoadLe16(lastStatus_.data() + status_reply::kEngineState); }
  void KeepReply(const Reply& reply) { lastStatus_ = reply; }
  // A quick status reply replaces the head of the last reply only.
  void KeepQuickReply(std::span<const std::uint8_t, reply::kHeadSize> head);
  // The device's page errors were cleared: the kept reply no longer holds them.
  void PageErrorsCleared() { lastStatus_[status_reply::kPageErrors] &= std::uint8_t(~status_reply::PE_CLEAR_AT_END); }

  // ---- the device ----
  const TString& DeviceId() const { return deviceId_; }
  void KeepDevice(TString id, const std::array<std::uint8_t, kDeviceInfoSize>& info);
  bool TraysRead() const { return traysRead_; }
  const TrayTable& Trays() const { return trays_; }

  // ---- the job run's waits ----
  // A page's source is empty, or holds other paper: the job waits for `source`.
  void SourceEmpty(DWORD source);
  void PaperMismatch(DWORD source);
  // The source the block shows for the page being fed.
  DWORD ShownPaperSource() const { return blockPaperSource_; }
  // Another host's job on a compliant port is being looked at: no job of ours starts meanwhile.
  bool RemotePending() const { return (ownerFlags_ & REMOTE_PENDING) != 0; }
  // The port was acquired after a failed try: the view of another host's job goes, and the block
  // shows this host's job again.
  void DropRemoteJob();

  // ---- decoding and publishing ----
  // One status read with what follows from it (a due pause first).
  Decode DecodeDeviceStatus();
  // The full refresh of the engine thread: the conditions read afresh, the trays, the requests
  // that wait for the status, another host's job, then the changes published.
  void RefreshStatus();
  // Marks what changed since the last report and publishes it.
  void NotifyChanges();
  // Builds a block for the notify thread when something changed and the callback is free.
  void PublishIfIdle();
  const Block& CurrentBlock() const { return block_; }
  bool BlockWaiting() const { return blockReady_; }
  // The built block, taken by the notify thread.
  const Block& TakeBlock() {
    blockReady_ = false;
    return block_;
  }

 private:
  // Remote-job flags (another host's job on a compliant network port).
  static constexpr DWORD REMOTE_PENDING = 0x80000000;
  static constexpr DWORD REMOTE_SHOWN = 0x40000000;
  static constexpr DWORD REMOTE_STRINGS_CHANGED = 0x20000000;
  static constexpr DWORD REMOTE_QUERY_DUE = 0x10000000;

  bool ReadTrayTable();
  void ApplyRequests();
  void QueryRemoteJob();
  void StopShowingRemote();
  void BuildBlock();

  StatusDevice& device_;
  JobRecord& job_;

  DWORD warning_ = 0;
  DWORD errorClass_ = PST_COMM_ERROR;
  DWORD reportedStatus_ = 0, reportedState_ = 0, reportedWarnings_ = 0;
  DWORD ownerFlags_ = 0, reportedOwnerFlags_ = 0;
  DWORD waitingSource_ = 0;
  DWORD refreshHeld_ = 0;
  Reply lastStatus_{};
  std::array<std::uint8_t, ext_status::kSize> lastExtStatus_{};
  WORD errorDetail_ = 0;
  std::array<std::uint8_t, kDeviceInfoSize> deviceInfo_{};
  TrayTable trays_{};
  bool traysRead_ = false;
  TString deviceId_;  // the last accepted device ID

  // The block and the texts and arrays it points to.
  Block block_{};
  std::array<DWORD, tray::kEntries> paperCodes_{};
  std::array<TString, tray::kEntries> paperNameTexts_;
  std::array<const TChar*, tray::kEntries> paperNames_{};
  TString blockDeviceId_, blockFormName_, blockMachine_, blockUser_, blockDocument_, blockNotifyName_;
  DWORD blockPaperSource_ = 0;
  bool blockReady_ = false;  // a built block waits for the notify thread
};

}  // namespace tova::engine
