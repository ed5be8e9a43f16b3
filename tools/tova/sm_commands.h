// The status manager's commands (tova status, tova job) and the status window they use.
#pragma once

#include <string>

#include "win/base.h"

struct HWND__;

namespace tova::sm_commands {

int Run(const std::string& command, int argc, char** argv);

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
