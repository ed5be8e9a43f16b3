// A test edge of the engine core (NT family build): the registry settings an engine reads when it
// opens on a port, read at once. Fuzz targets store values of any type and content under them.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

namespace tova::engine {

struct StoredSettings {
  std::u16string driverName;  // the printer's "Printer Driver", empty when unusable
  WORD replyWaitLimit = 0;
  DWORD statusSense = 0;
  DWORD printGuard = 0;
  DWORD portMode = 0;
};

StoredSettings ReadStoredSettings(std::u16string_view printer, std::u16string_view port);

}  // namespace tova::engine
