// The status manager's module state, one StatusManager: the spooler side's port instances and
// printer records under one list lock with the counted cached status blocks, and the status-window
// side's open printer records; the build's names, and the steps the SM window runs.
//
// The state is passed to the code that needs it: the SM window finds it in its window (the thread
// that makes the window is given it), an engine's status callback in the port instance that is its
// context, a status-window record's threads and timer in the record. Only the exports, which carry
// no context of ours, reach it through the one owner declared at the end of this header.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sm_build.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_spl.h"
#include "win/user.h"

#ifndef TOVA_MODEL_GROUP
#define TOVA_MODEL_GROUP 2
#endif

namespace tova::sm {

inline constexpr int kModelGroup = TOVA_MODEL_GROUP;
// A status window that does not take a message in this time is skipped (never waited for longer).
inline constexpr UINT kSendTimeoutMs = 2000;

using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

struct SplState;

// One (printer, port) pair. `rec` is what the language monitor holds; the instance object is kept
// alive by the list (and by whoever works on it) and freed only when no engine can call back into it.
struct Instance : std::enable_shared_from_this<Instance> {
  explicit Instance(SplState& s) : state(s) {}
  SplState& state;  // the spooler side it belongs to (the status callback's way to it)
  PortRecord rec{};
  std::u16string printer;  // changed under the list lock
  std::u16string port;
  TString printerText;  // rec.printerName points here (the build's width); changed with `printer`
  TString portText;     // rec.portName points here
  void SetPrinter(std::u16string name) {
    printer = std::move(name);
    printerText = ToText(printer);
    rec.printerName = printerText.c_str();
  }
  std::mutex openLock;             // serialises open, close and control of this instance's engine
  std::atomic<int> inCallback{0};  // status callbacks running now
  Block cache;                     // under the list lock
  void SetFlag(DWORD bit, bool on) {
    std::atomic_ref<DWORD> f(rec.flags);
    if (on)
      f.fetch_or(bit);
    else
      f.fetch_and(~bit);
  }
  bool Closing() { return (std::atomic_ref<DWORD>(rec.flags).load() & SMSPL_FLAG_CLOSING) != 0; }
};

struct Printer {
  std::u16string name;
  std::u16string port;
  std::optional<std::u16string> attachedPort;
  std::optional<std::u16string> share;
  HWND window = nullptr;
  std::uint32_t windowUid = 0;  // the account that attached `window`
  bool broadcast = false;
};

// The spooler side (the SmSpl_ exports, the SM window and the engines' status callbacks).
struct SplState {
  std::mutex lock;  // the list lock: instances, printers and their name fields
  std::vector<std::shared_ptr<Instance>> instances;
  std::vector<std::shared_ptr<Printer>> printers;
  int sharedCount = 0;
  bool serverStarted = false;
  HANDLE events[3] = {};  // start, stop, terminate
  Callbacks callbacks{};
  std::atomic<HWND> window{nullptr};
  HANDLE thread = nullptr;
  std::atomic<bool> rescanRunning{false};
  std::u16string computer;
  bool initialised = false;
  std::vector<int> children;  // started programs not yet reaped
};

struct PswPrinter;  // sm_psw.cpp

// The status-window side (the SmPsw_ exports): the printers opened by this process's status windows.
struct PswState {
  std::mutex lock;  // the list and every record's printer name
  std::vector<std::shared_ptr<PswPrinter>> printers;
};

// The module's state.
struct StatusManager {
  StatusManager() = default;
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  SplState spl;
  PswState psw;
};

// Steps of the spooler side (sm_spl.cpp), each taking the list lock only inside.
bool ScanPrinters(SplState& s);
void RescanPrinters(SplState& s);
void UpdateShare(SplState& s, const std::shared_ptr<Printer>& p);
void RemovePrinter(SplState& s, const std::shared_ptr<Printer>& p);
bool StartRpcServer(SplState& s);
void SignalEvent(SplState& s, int which);                                     // 0 start, 1 stop, 2 terminate
std::shared_ptr<Printer> FindPrinter(SplState& s, std::u16string_view name);  // under the list lock
// Under the list lock.
std::shared_ptr<Instance> FindInstance(SplState& s, std::u16string_view printer, std::u16string_view port);
// Sends a block to a window with the time-out; false when the window did not take it.
bool SendBlock(SplState& s, HWND window, const Block& block);
// Mailslot sends of this server for a share (never under the list lock).
void MailBlock(SplState& s, std::u16string_view target, std::u16string_view share, const Block& block, DWORD tick);
void MailControl(SplState& s, std::u16string_view target, std::u16string_view share, DWORD code);

// The share of a printer of this computer, if it has one.
std::optional<std::u16string> FindPrinterShare(std::u16string_view printer);

// The SM window (sm_window.cpp): its thread is started with the spooler side's state and gives it
// to the window.
bool StartWindowThread(SplState& s);
void StopWindowThread(SplState& s);
// Where the layer's names of this build live.
std::u16string MonitorName();
// The engine library's name from the driver's file name (empty when none can be made).
std::u16string EngineLibraryName(std::u16string_view driverFile);

// The module's one StatusManager (sm_spl.cpp): made when the library is loaded, ended when it is
// unloaded. The exports are process-wide and carry no context of ours: they, and nothing else,
// reach the state here, and pass it on.
extern StatusManager g_statusManager;

}  // namespace tova::sm
