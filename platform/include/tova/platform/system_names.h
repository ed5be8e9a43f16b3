// Where the system area finds the machine's stored computer name: the network area, which keeps
// the machine root's name file beside its host table, registers its reader. GetComputerNameW
// answers the name a process set, else the stored one, else the default.
#pragma once

#include <optional>
#include <string>

namespace tova::system {

// Sets the reader of the stored computer name (nullopt: none stored); the last one set is asked.
void SetStoredComputerName(std::optional<std::u16string> (*reader)());

}  // namespace tova::system
