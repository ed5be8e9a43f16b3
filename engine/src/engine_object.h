// The engine object: one per open engine (printer and port), its job record and status model side
// by side, its model profile, and the operations its threads and the table run. Private to the
// engine manager.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "build.h"
#include "engine/page_memory.h"
#include "engine/port_control.h"
#include "engine/protocol.h"
#include "engine_sync.h"
#include "job_record.h"
#include "page_queue.h"
#include "status_model.h"
#include "win/handles.h"

namespace tova::engine {

class Engine;

// One row of the built-in model table (ended by an all-zero row).
struct ModelProfile {
  const char* modelId;  // device-ID model string
  const char* driverName;
  const char* modelId2;     // second model string, or nullptr
  const char* driverName2;  // second driver name, or nullptr
  void (*statusDefaults)(Block& block);
  void (*pageInformation)(Block& block, const PageFacts& page);
  // Page fix-ups of KVD_BeginPage bytes 10 and 11 (used by the page-buffer parser).
  void (*pageFixup1)(std::uint8_t* beginPage, DWORD pageInfoSource);
  void (*pageFixup2)(std::uint8_t* beginPage);
  // Fills the EnumSources answer (64 bytes).
  void (*enumSources)(const Engine& engine, std::span<std::uint8_t, 64> out);
};
// The row whose driver name equals `driverName` without regard to case, or nullptr.
const ModelProfile* FindModelProfile(TStringView driverName);

// The port the engine talks through: the port manager's monitor table copy, the port handle and the
// port's kind. Bound once before the engine's threads start and fixed from then on, so every thread
// reads it without the lock.
class PortLink {
 public:
  void Bind(TString name, HANDLE handle, const MonitorTable* monitor);
  void SetKind(DWORD kind) { kind_ = kind; }

  const TString& Name() const { return name_; }
  DWORD Kind() const { return kind_; }
  bool Compliant() const { return kind_ == port::PORTKIND_COMPLIANT; }
  bool Usb() const { return port::IsUsbKind(kind_); }
  bool CanWrite() const { return monitor_.pfnWritePort != nullptr; }
  bool CanRead() const { return monitor_.pfnReadPort != nullptr; }

  // The monitor's calls; a missing entry fails with ERROR_NOT_SUPPORTED.
  BOOL StartDoc(TChar* printer, DWORD jobId, DWORD level, LPBYTE docInfo) const;
  BOOL EndDoc() const;
  BOOL Write(const std::uint8_t* bytes, DWORD size, DWORD* written) const;
  BOOL Read(std::uint8_t* buffer, DWORD size, DWORD* got) const;
  BOOL Control(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD* needed) const;

 private:
  TString name_;
  HANDLE handle_ = nullptr;
  MonitorTable monitor_{};
  DWORD kind_ = port::PORTKIND_UNSUPPORTED;
};

// What a test or a tool may read of an engine (a copy taken under the engine lock).
struct EngineFacts {
  DWORD status = 0, state = 0, warning = 0;
  DWORD openFailures = 0;
  WORD replyWaitLimit = 0;
  DWORD statusSense = 0, printGuard = 0;
  TString deviceId;
  std::array<std::uint8_t, status_reply::kSize> lastStatus{};
};

// Stop and end bits of the thread-stop word.
inline constexpr DWORD STOP_ENGINE = 0x1, STOP_NOTIFY = 0x2, STOP_WORK = 0x4;
inline constexpr DWORD ENDED_ENGINE = 0x10, ENDED_NOTIFY = 0x20, ENDED_WORK = 0x40;

struct EngineOps;
class EngineList;

// An engine is handed out as a handle of the layer's handle table and owned jointly: by its handle
// until EMON_Close, by each of its threads while it runs and by each table call while it runs. The
// last owner frees it (EngineOps::FreeEngine). Its parts (the port link, the status model, the job record
// with its page queue, the memory queue) are private; the engine's own operations reach them with
// the engine lock held, and the lock, the signals and the parts live as long as the engine itself.
// The status model reads the device through the engine (its StatusDevice side).
class Engine final : public tova::HandleObject, private StatusDevice {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds the engine to its port and printer. Before the threads.
  void Bind(TString portName, HANDLE portHandle, const MonitorTable* monitor, TString printerName, void* context,
            StatusCallback callback);
  // Reads the printer's driver (its model profile) and its settings. Before the threads.
  void LoadSettings();
  // Asks the port for its kind and takes the port's error class from it. Before the threads.
  void ClassifyPort();

  // ---- engine lock ----
  void Lock() { lock.Enter(); }
  void Unlock() { lock.Leave(); }
  // A copy of what the engine shows (engine lock held).
  EngineFacts Facts() const;
  const StatusModel& Status() const { return status; }
  const Block& CurrentBlock() const { return status.CurrentBlock(); }
  const ModelProfile* Profile() const { return profile; }
  // Only for a profile a test builds (engine lock held, no threads).
  void UseProfile(const ModelProfile* p) { profile = p; }

  // ---- port I/O and protocol (engine lock held) ----
  bool SendCommand(const CommandPacket& packet);
  bool ReadReply(std::span<std::uint8_t> buffer, std::size_t& replySize);
  bool Transact(const CommandPacket& packet, std::span<std::uint8_t> reply, std::size_t* replySize = nullptr) override;
  bool PortControl(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD* returned);
  bool OpenPortForStatus();
  void ClosePortForStatus();
  bool IdentifyDevice();
  bool Reserve();
  bool Release();
  bool ReadDeviceStatus() override;

  // ---- status (engine lock held) ----
  Decode DecodeDeviceStatus() { return status.DecodeDeviceStatus(); }
  void RefreshStatus() { status.RefreshStatus(); }
  void NotifyChanges() { status.NotifyChanges(); }
  void PublishIfIdle() { status.PublishIfIdle(); }

  // ---- threads (engine lock held) ----
  bool PollOnce();

 private:
  friend struct EngineOps;
  friend class EngineList;

  // The three threads; each start parameter is the thread's own counted reference to the engine.
  static DWORD EngineThreadProc(LPVOID parameter);
  static DWORD NotifyThreadProc(LPVOID parameter);
  static DWORD WorkThreadProc(LPVOID parameter);

  bool Stopping(DWORD bit) const { return (threadStop.load() & bit) != 0; }

  // ---- what the status model asks of the engine ----
  bool Compliant() const override { return link.Compliant(); }
  void StepAside() override;
  void MarkStoppedPage() override;
  const ModelProfile& BlockProfile() const override { return *profile; }
  void WakeStatusWaiters() override { memoryEvent.Wake(); }
  void WakeNotifier() override { notifyEvent.Wake(); }

  void ResetPortAfterFailure();
  bool ReadDeviceIdText(TString& id);
  void TakeOverCounters(std::span<const std::uint8_t> reply);
  bool OtherEngineHoldsPort() const;
  void EngineThreadLoop();
  void NotifyThreadLoop();
  void WorkThreadLoop();

  // ---- the job run (job.cpp, engine thread, engine lock held) ----
  bool JobReady() const;
  bool ReadyForPrinting() const;
  bool ClearForPage(bool firstOfPass) const;
  void RunJob();
  void EndJobRun();
  void EndCancelledPendingJob();
  void ScheduleJobPages();
  enum class Check { Send, Leave };
  Check CheckPage(QueuedPage& page, bool firstOfPass);
  bool DeviceWaitsForPaper();
  bool SendPage(QueuedPage& page, bool firstOfPass);
  bool SendPageSetup(const QueuedPage& page);
  bool SendRecord(std::span<std::uint8_t> record, bool beginPage, bool& lastPagePending, DWORD pageStart);
  bool SendBandData(std::span<const std::uint8_t> record, DWORD pageStart);
  void SendLastPage();
  bool WriteData(std::span<const std::uint8_t> bytes);
  bool StartPrinting();
  bool ClearPageErrorIfAny();
  void PrintCleaningPage();
  void PauseFor(DWORD milliseconds);
  bool WaitOrGiveUp(DWORD pageStart);
  void ReleaseQueuedPages();
  void CounterStep(std::size_t counter);

  // ---- memory service (memory.cpp) ----
  // Engine lock held.
  void* AllocPageMemory(std::uint32_t key, void* address, std::size_t size, std::size_t floor, DWORD allocationType,
                        DWORD protect, std::size_t* granted);
  BOOL FreePageMemory(void* address, std::size_t size, DWORD freeType);
  void FreePageBuffer(QueuedPage& page);
  void ShowMemoryState();
  // The page code's memory service; takes the engine lock itself.
  class Memory final : public PageMemoryService {
   public:
    explicit Memory(Engine& engine) : engine_(engine) {}
    void* Allocate(std::uint32_t key, void* address, std::size_t size, std::size_t floor, DWORD allocationType,
                   DWORD protect, std::size_t* granted) override;
    BOOL Free(void* address, std::size_t size, DWORD freeType) override;

   private:
    Engine& engine_;
  };

  // ---- the bytes of the last status reply ----
  std::uint8_t ReplyByte(std::size_t offset) const { return status.ReplyByte(offset); }
  std::uint16_t DeviceStatus() const { return status.DeviceStatus(); }
  std::uint16_t DeviceEngineState() const { return status.DeviceEngineState(); }
  TString FallbackPrinterName() const;

  // ---- identity and binding (fixed after EMON_Open, except the printer name) ----
  HANDLE self = nullptr;  // its handle, while it is on the engine list
  Engine* next = nullptr;
  TString printerName, driverName;
  const ModelProfile* profile = nullptr;
  PortLink link;
  void* context = nullptr;
  StatusCallback callback = nullptr;
  HANDLE engineThread = nullptr, notifyThread = nullptr, workThread = nullptr;
  EngineSignal memoryEvent, engineEvent, notifyEvent, workEvent;
  mutable EngineLock lock;

  // ---- settings (read at open; StatusSense again on request) ----
  DWORD statusSense = 1;
  WORD replyWaitLimit = 10000;
  DWORD printGuard = kDefaultPrintGuard;
  DWORD pollInterval = 1000, shortWait = 200, jobTimeout = 30000;

  // ---- the port (engine lock held) ----
  DWORD openFailures = 0;
  DWORD portOpenCount = 0;
  bool docPortOpened = false;  // the port was opened for the current document
  unsigned polls = 0;

  // ---- the job (engine lock held) ----
  JobRecord job;
  MemoryQueue memory;
  LastPage lastSent;  // the last page sent: its KVD_BeginPage and paper key
  DWORD headerLengthSent = 0xFFFFFFFF;
  DWORD pageSetupDue = 0;
  DWORD cancelFlag = 0;
  bool workPending = false;  // a page waits for the work thread
  bool workBusy = false;     // the work thread transforms a page (outside the lock)
  Memory memoryService{*this};

  // ---- the status model (engine lock held) ----
  StatusModel status{*this, job};

  // ---- shared without the engine lock ----
  std::atomic<DWORD> threadStop{0};
  std::atomic<bool> portOpenShared{false};  // JS_PORT_OPEN, for other engines' busy check
  std::atomic<DWORD> notifyThreadId{0};
};

void EnumSources(const Engine& engine, std::span<std::uint8_t, 64> out);

// A new engine whose last owner frees it: it ends a status document the engine left open, closes
// its thread handles and deletes it.
std::shared_ptr<Engine> MakeEngine();

// The module's engine list (newest first) under the engine-list lock.
class EngineList {
 public:
  static void Lock();
  static void Unlock();
  // Process detach, after the last engine was closed.
  static void DeleteLock();
  static Engine* Head();
  static Engine* Next(const Engine* engine);
  static void Push(Engine* engine);
  static bool Unlink(Engine* engine);
};

}  // namespace tova::engine
