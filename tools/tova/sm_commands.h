// The status manager's commands (tova status, tova job) and the status window they use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win/base.h"

struct HWND__;

namespace tova::sm_commands {

int Run(const std::string& command, int argc, char** argv);

// A machine on the network (`tova status` and `tova spooler` take the same options): this machine's
// name and host table, and as a print server the share, the clients whose job requests it takes and
// push mode. Parsed by TakeNetOption; NameMachine and PrepareServer apply it to the current root.
struct NetOptions {
  std::u16string computer, share, allow;
  std::vector<std::pair<std::u16string, std::string>> hosts;
  bool push = false;
};
// Takes `arg` (and its value from `next`, when it needs one) when it is one of --computer, --host,
// --share, --allow and --push: 1 when taken, 2 when its value was used too, 0 when not one of them,
// -1 when it is malformed (the reason printed).
int TakeNetOption(const std::string& arg, const char* next, NetOptions* net);
// This machine's computer name and host table (after the root is set).
void NameMachine(const NetOptions& net);
// The print server's part, before the status manager starts: the RPC server program installed where the
// status manager starts it, the clients allowed to make job requests, broadcast mode for the printer.
void PrepareServer(const NetOptions& net, const std::u16string& printer);
// Prints the name this machine shares the printer under.
void ShowShare(const NetOptions& net);
// Whether the registry of the current machine root is damaged; if so says so (naming the file and the
// damage) as `who`, so that a command stops before its other errors would hide the cause.
bool RegistryDamaged(const char* who);

// A status window of this process attached to the SM window of the current machine root: every status
// block the status manager sends it is printed. Attach fails while no SM window runs.
class StatusWatch {
 public:
  StatusWatch() = default;
  ~StatusWatch();
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;
  bool Attach(const std::u16string& printer, const std::u16string& port);
  bool attached() const { return sm_ != nullptr; }
  // Handles the messages that came in.
  void Pump();

 private:
  HWND__* me_ = nullptr;
  HWND__* sm_ = nullptr;
  std::u16string printer_;
};

}  // namespace tova::sm_commands
