// Sets up a simulated machine the way the printer's installation leaves it, for the demo and tests:
// the driver files in the printer-driver folders, the driver registered, a VX-20 printer added.
#pragma once

#include <filesystem>
#include <string>

#include "win/base.h"

namespace tova::testbed {

inline constexpr char16_t kDriverName[] = u"Zerak VX-20";

struct PrinterSetup {
  std::u16string printerName = u"VX-20";
  std::u16string portName = u"LPT1:";
};

// Folder of the built deliverables: env TOVA_BIN, else the folder of the running program.
std::filesystem::path BuildBinFolder();

// Makes `root` the machine root (emptied first when `fresh`).
void UseMachineRoot(const std::filesystem::path& root, bool fresh = true);

// Installs the NT 4.0 driver files into "...\w32x86\2", registers the driver and adds the printer.
// False with the reason in `error` when any step fails.
bool InstallVx20(const PrinterSetup& setup, std::string* error);

}  // namespace tova::testbed
