// The spooler side's module state: the port instances and the printer records under one list lock,
// the counted cached status blocks, the build's names, and the steps the SM window runs.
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

// One (printer, port) pair. `rec` is what the language monitor holds; the instance object is kept
// alive by the list (and by whoever works on it) and freed only when no engine can call back into it.
struct Instance : std::enable_shared_from_this<Instance> {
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

struct State {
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
State& S();

// Steps of the spooler side (sm_spl.cpp), each taking the list lock only inside.
bool ScanPrinters();
void RescanPrinters();
void UpdateShare(const std::shared_ptr<Printer>& p);
void RemovePrinter(const std::shared_ptr<Printer>& p);
bool StartRpcServer();
void SignalEvent(int which);                                     // 0 start, 1 stop, 2 terminate
std::shared_ptr<Printer> FindPrinter(std::u16string_view name);  // under the list lock
std::shared_ptr<Instance> FindInstance(std::u16string_view printer, std::u16string_view port);  // under the lock
// Sends a block to a window with the time-out; false when the window did not take it.
bool SendBlock(HWND window, const Block& block);
// Mailslot sends of this server for a share (never under the list lock).
void MailBlock(std::u16string_view target, std::u16string_view share, const Block& block, DWORD tick);
void MailControl(std::u16string_view target, std::u16string_view share, DWORD code);

// The share of a printer of this computer, if it has one.
std::optional<std::u16string> FindPrinterShare(std::u16string_view printer);

// The SM window (sm_window.cpp).
bool StartWindowThread();
void StopWindowThread();
// Where the layer's names of this build live.
std::u16string MonitorName();
// The engine library's name from the driver's file name (empty when none can be made).
std::u16string EngineLibraryName(std::u16string_view driverFile);

}  // namespace tova::sm
