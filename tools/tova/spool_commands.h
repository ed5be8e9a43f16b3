// tova spooler and tova print (spool_commands.cpp).
#pragma once

#include <string>
#include <vector>

namespace tova::demo {

// "spooler" or "print" with the words after it; the exit code.
int SpoolCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace tova::demo
