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
#include "engine/port_control.h"
#include "engine/protocol.h"
#include "engine_sync.h"
#include "jobstream_format.h"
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
  DWORD pagesQueued = 0;
  std::optional<PageFacts> feedingPage;  // the page being fed
  std::optional<JobOwner> owner;         // another host's job
  std::uint16_t ownerDelivered = 0;
  DWORD pendingMemoryRequests = 0;
  bool notifyBusy = false;
};

// Stop and end bits of the thread-stop word.
inline constexpr DWORD STOP_ENGINE = 0x1, STOP_NOTIFY = 0x2, STOP_WORK = 0x4;
inline constexpr DWORD ENDED_ENGINE = 0x10, ENDED_NOTIFY = 0x20, ENDED_WORK = 0x40;

// Outcome of a status decode.
enum class Decode { Ok, Failed, PowerSave };

// An engine is handed out as a handle of the layer's handle table and owned jointly: by its handle
// until EMON_Close, by each of its threads while it runs and by each table call while it runs. The
// last owner frees it (FreeEngine).
class Engine : public tova::HandleObject {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- identity and binding (fixed after EMON_Open, except the printer name) ----
  HANDLE self = nullptr;  // its handle, while it is on the engine list
  Engine* next = nullptr;
  TString portName, printerName, driverName;
  const ModelProfile* profile = nullptr;
  DWORD portKind = port::PORTKIND_UNSUPPORTED;
  HANDLE portHandle = nullptr;
  MonitorTable monitor{};
  void* context = nullptr;
  StatusCallback callback = nullptr;
  HANDLE engineThread = nullptr, notifyThread = nullptr, workThread = nullptr;
  EngineSignal memoryEvent, engineEvent, notifyEvent, workEvent;
  EngineLock lock;

  // ---- state under the engine lock ----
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
  JobRecord job;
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
  unsigned polls = 0;
  bool workPending = false;  // a page waits for the work thread

  // ---- shared without the engine lock ----
  std::atomic<DWORD> threadStop{0};
  std::atomic<bool> portOpenShared{false};  // JS_PORT_OPEN, for other engines' busy check
  std::atomic<DWORD> notifyThreadId{0};

  bool Stopping(DWORD bit) const { return (threadStop.load() & bit) != 0; }

  // ---- port I/O and protocol (engine lock held) ----
  bool SendCommand(const CommandPacket& packet);
  bool ReadReply(std::span<std::uint8_t> buffer, std::size_t& replySize);
  // Sends a command and reads its reply; a refused reply goes through the error-status table.
  bool Transact(const CommandPacket& packet, std::span<std::uint8_t> reply, std::size_t* replySize = nullptr);
  bool PortControl(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD* returned);
  void ResetPortAfterFailure();
  void ApplyErrorStatus(std::uint8_t statusByte);
  void RaiseStatus(DWORD bits);
  void RaiseErrorClass();
  bool OpenPortForStatus();
  void ClosePortForStatus();
  bool IdentifyDevice();
  bool ReadDeviceIdText(TString& id);
  bool Reserve();
  bool Release();
  bool ReadDeviceStatus();
  void TakeOverCounters(std::span<const std::uint8_t> reply);
  bool OtherEngineHoldsPort() const;

  // ---- status (engine lock held) ----
  Decode DecodeDeviceStatus();
  void RefreshStatus();
  bool ReadTrayTable();
  void ApplyRequests();
  void QueryRemoteJob();
  void NotifyChanges();
  void PublishIfIdle();
  void BuildBlock();
  void StopShowingRemote();

  // ---- threads ----
  void EngineThreadLoop();
  bool PollOnce();
  void NotifyThreadLoop();
  void WorkThreadLoop();

  // ---- helpers for the status bytes of the last reply ----
  std::uint8_t ReplyByte(std::size_t offset) const { return lastStatus[offset]; }
  std::uint16_t DeviceStatus() const { return LoadLe16(lastStatus.data() + status_reply::kDeviceStatus); }
  std::uint16_t DeviceEngineState() const { return LoadLe16(lastStatus.data() + status_reply::kEngineState); }
  bool Compliant() const { return portKind == port::PORTKIND_COMPLIANT; }
  TString FallbackPrinterName() const;
};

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
void PushEngine(Engine* engine);
bool UnlinkEngine(Engine* engine);

}  // namespace tova::engine
