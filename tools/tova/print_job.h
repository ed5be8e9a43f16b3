// tova print-job: a saved job stream through the engine manager to the emulated VX-20 (see print_job.cpp).
#pragma once

#include <string>
#include <vector>

namespace tova::demo {

// The command's words after "print-job"; the exit code.
int PrintJobCommand(const std::vector<std::string>& args);

}  // namespace tova::demo
