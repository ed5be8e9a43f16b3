// The engine object: one per open engine (printer and port), its job record, its model profile,
// and the operations its threads and the table run. Private to the engine manager.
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
#include "jobstream_format.h"
#include "page_queue.h"
#include "win/handles.h"

namespace tova::engine {

class Engine;

namespace begin_page = jobstream::begin_page;

// What the status block shows of the page being fed: its KVD_PageInfo page format and form name,
// and its KVD_BeginPage record.
struct PageFacts {
  DWORD paperFormat = 0;
  std::u16string formName;  // at most 32 characters
  std::array<std::uint8_t, begin_page::kSize> beginPage{};
};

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

// A copy of the spooler's JOB_INFO_2: its five names and its thirteen numbers from Status on.
struct JobInfoCopy {
  TString printer, machine, user, document, notifyName;
  std::array<DWORD, 13> numbers{};
};

// A copy of the document's DOC_INFO.
struct DocInfoCopy {
  TString document, outputFile, datatype;
  DWORD mode = 0;
  DWORD jobId = 0;
};

// Remote-job flags (another host's job on a compliant network port).
inline constexpr DWORD REMOTE_PENDING = 0x80000000;
inline constexpr DWORD REMOTE_SHOWN = 0x40000000;
inline constexpr DWORD REMOTE_STRINGS_CHANGED = 0x20000000;
inline constexpr DWORD REMOTE_QUERY_DUE = 0x10000000;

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

struct JobRecord {
  DWORD jobId = 0;
  DWORD docLevel = 0;
  std::optional<DocInfoCopy> doc;
  std::optional<JobInfoCopy> jobInfo;
  DWORD expectedRunning = 0;     // expected pages of the running job
  std::array<DWORD, 4> taken{};  // device counters taken over: started, fed, printing, delivered
  DWORD pageState = 0;           // 0 none, 1 picked, 2 fed
  DWORD pagesSent = 0;
  std::vector<std::uint8_t> beginJob;  // the job's KVD_BeginJob (at least 24 bytes), empty when none
  DWORD expectedGiven = 0;             // from EMON_SetJobInfo
  DWORD pagesSubmitted = 0;
  std::optional<PageFacts> feedingPage;  // the page being fed
  std::optional<JobOwner> owner;         // another host's job
  std::uint16_t ownerDelivered = 0;
  DWORD pendingMemoryRequests = 0;
  bool notifyBusy = false;
  PageQueue pages;  // the pages of the job not yet delivered
};

// Stop and end bits of the thread-stop word.
inline constexpr DWORD STOP_ENGINE = 0x1, STOP_NOTIFY = 0x2, STOP_WORK = 0x4;
inline constexpr DWORD ENDED_ENGINE = 0x10, ENDED_NOTIFY = 0x20, ENDED_WORK = 0x40;

// Outcome of a status decode.
enum class Decode { Ok, Failed, PowerSave };

struct EngineOps;

// An engine is handed out as a handle of the layer's handle table and owned jointly: by its handle
// until EMON_Close, by each of its threads while it runs and by each table call while it runs. The
// last owner frees it (FreeEngine). Its parts (the port link, the status state, the job record with
// its page queue, the memory queue) are private; the engine's own operations reach them with the
// engine lock held, and the lock, the signals and the parts live as long as the engine itself.
class Engine : public tova::HandleObject {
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
  const Block& CurrentBlock() const { return block; }
  const ModelProfile* Profile() const { return profile; }
  // Only for a profile a test builds (engine lock held, no threads).
  void UseProfile(const ModelProfile* p) { profile = p; }

  // ---- port I/O and protocol (engine lock held) ----
  bool SendCommand(const CommandPacket& packet);
  bool ReadReply(std::span<std::uint8_t> buffer, std::size_t& replySize);
  // Sends a command and reads its reply; a refused reply goes through the error-status table.
  bool Transact(const CommandPacket& packet, std::span<std::uint8_t> reply, std::size_t* replySize = nullptr);
  bool PortControl(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD* returned);
  bool OpenPortForStatus();
  void ClosePortForStatus();
  bool IdentifyDevice();
  bool Reserve();
  bool Release();
  bool ReadDeviceStatus();

  // ---- status (engine lock held) ----
  Decode DecodeDeviceStatus();
  void RefreshStatus();
  void NotifyChanges();
  void PublishIfIdle();

  // ---- threads (engine lock held) ----
  bool PollOnce();

  // Fills the EnumSources answer.
  friend void EnumSources(const Engine& engine, std::span<std::uint8_t, 64> out);

 private:
  friend struct EngineOps;
  friend void FreeEngine(Engine* engine);
  friend void CloseAllEngines();
  friend void PushEngine(Engine* engine);
  friend bool UnlinkEngine(Engine* engine);
  friend Engine* NextEngine(const Engine* engine);
  friend DWORD EngineThreadProc(LPVOID parameter);
  friend DWORD NotifyThreadProc(LPVOID parameter);
  friend DWORD WorkThreadProc(LPVOID parameter);

  bool Stopping(DWORD bit) const { return (threadStop.load() & bit) != 0; }

  void ResetPortAfterFailure();
  void ApplyErrorStatus(std::uint8_t statusByte);
  void RaiseStatus(DWORD bits);
  void RaiseErrorClass();
  bool ReadDeviceIdText(TString& id);
  void TakeOverCounters(std::span<const std::uint8_t> reply);
  bool OtherEngineHoldsPort() const;
  bool ReadTrayTable();
  void ApplyRequests();
  void QueryRemoteJob();
  void BuildBlock();
  void StopShowingRemote();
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
  void MarkStoppedPage();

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

  // ---- helpers for the status bytes of the last reply ----
  std::uint8_t ReplyByte(std::size_t offset) const { return lastStatus[offset]; }
  std::uint16_t DeviceStatus() const { return LoadLe16(lastStatus.data() + status_reply::kDeviceStatus); }
  std::uint16_t DeviceEngineState() const { return LoadLe16(lastStatus.data() + status_reply::kEngineState); }
  bool Compliant() const { return link.Compliant(); }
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

  // ---- status state (engine lock held) ----
  DWORD headerLengthSent = 0xFFFFFFFF;
  DWORD errorClass = PST_COMM_ERROR;
  DWORD pollInterval = 1000, shortWait = 200, jobTimeout = 30000;
  DWORD status = 0, state = 0;
  DWORD reportedStatus = 0, reportedState = 0;
  DWORD ownerFlags = 0, reportedOwnerFlags = 0;
  DWORD waitingSource = 0;
  std::array<std::uint8_t, status_reply::kSize> lastStatus{};
  std::array<std::uint8_t, ext_status::kSize> lastExtStatus{};
  WORD errorDetail = 0;
  DWORD openFailures = 0;
  DWORD portOpenCount = 0;
  DWORD statusSense = 1;
  WORD replyWaitLimit = 10000;
  DWORD printGuard = kDefaultPrintGuard;
  Block block{};
  std::array<DWORD, tray::kEntries> paperCodes{};
  std::array<TString, tray::kEntries> paperNameTexts;
  std::array<const TChar*, tray::kEntries> paperNames{};
  std::array<std::uint8_t, kDeviceInfoSize> deviceInfo{};
  TrayTable trays{};
  bool traysRead = false;
  TString deviceId;  // the last accepted device ID
  TString blockDeviceId, blockFormName, blockMachine, blockUser, blockDocument, blockNotifyName;
  DWORD blockPaperSource = 0;
  DWORD pageSetupDue = 0;
  DWORD warning = 0, reportedWarnings = 0;
  DWORD cancelFlag = 0;
  bool blockReady = false;     // a built block waits for the notify thread
  bool docPortOpened = false;  // the port was opened for the current document
  // The conditions a full refresh is reading again: the decode may let go of the lock (port I/O, a
  // step aside), and a request made meanwhile judges the status as shown before the refresh.
  DWORD refreshHeld = 0;
  DWORD StatusForRequests() const { return status | refreshHeld; }
  unsigned polls = 0;

  // ---- the job (engine lock held) ----
  JobRecord job;
  MemoryQueue memory;
  LastPage lastSent;         // the last page sent: its KVD_BeginPage and paper key
  bool workPending = false;  // a page waits for the work thread
  bool workBusy = false;     // the work thread transforms a page (outside the lock)
  Memory memoryService{*this};

  // ---- shared without the engine lock ----
  std::atomic<DWORD> threadStop{0};
  std::atomic<bool> portOpenShared{false};  // JS_PORT_OPEN, for other engines' busy check
  std::atomic<DWORD> notifyThreadId{0};
};

void EnumSources(const Engine& engine, std::span<std::uint8_t, 64> out);

// A new engine whose last owner frees it through FreeEngine.
std::shared_ptr<Engine> MakeEngine();
// The end of an engine's life, run by its last owner: ends a status document it left open, closes
// its thread handles and deletes it.
void FreeEngine(Engine* engine);

// Engine-list lock and list (newest first).
void LockEngineList();
// Process detach, after the last engine was closed.
void DeleteEngineListLock();
void UnlockEngineList();
Engine* EngineListHead();
Engine* NextEngine(const Engine* engine);
void PushEngine(Engine* engine);
bool UnlinkEngine(Engine* engine);

}  // namespace tova::engine
