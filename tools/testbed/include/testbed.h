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
  // What the installation adds for Windows NT 4.0 beside the graphics driver: the spooler-side half
  // TOVM2UMN and the band renderer TOVM2RDN in the same folder, and the printer-data value
  // "SPLUserModePrinterDriver" that names TOVM2UMN, so that the spooler prints the printer's jobs
  // through it.
  bool spoolerSideHalf = false;
  // The language monitor "TOVM2 Monitor" registered (library TOVM2LMN.DLL on Windows NT 4.0,
  // TOVM2LMK.DLL on 2000/XP) and named by the driver, so that the spooler prints the printer's jobs
  // through it (and it through the port manager and the engine).
  bool languageMonitor = false;
  // Shared under this name when not empty.
  std::u16string shareName;
};

inline constexpr char16_t kLanguageMonitorName[] = u"TOVM2 Monitor";

// Folder of the built deliverables: env TOVA_BIN, else the folder of the running program.
std::filesystem::path BuildBinFolder();

// The file that marks a folder as a machine root made here, so that a later run may empty it again.
// It is written only into a folder that was new or empty when the root was made in it.
inline constexpr char kMachineRootMarker[] = ".tova-machine-root";

// For tests, on a folder of the test's own: makes `root` the machine root, emptied first and marked
// when `fresh`. Without `fresh` the root is used as it stands, as UseExistingMachineRoot does, and
// std::runtime_error with the reason is thrown for a folder that is not a machine root (that folder
// is left untouched).
void UseMachineRoot(const std::filesystem::path& root, bool fresh = true);

// Whether `root` may be emptied to become a machine root: it does not exist, is an empty folder, or
// is a folder marked as a machine root made here that holds nothing but what a machine root holds.
// Otherwise false with the reason in `why` (a file, a folder with other content, a folder that
// cannot be read).
bool MayEmptyMachineRoot(const std::filesystem::path& root, std::string* why);

// Makes `root` a fresh machine root for a command: refused (false, the reason in `why`, nothing
// touched) where MayEmptyMachineRoot refuses; otherwise the folder is emptied and marked.
bool MakeMachineRoot(const std::filesystem::path& root, std::string* why);

// Makes `root` the machine root as it stands, for a command that uses a root: a machine root made
// here is used; a new or empty folder becomes one (and is marked) when `makeIfEmpty`, else it is
// refused as no machine root. Any other folder is refused (false, the reason in `why`) before
// anything is written into it.
bool UseExistingMachineRoot(const std::filesystem::path& root, std::string* why, bool makeIfEmpty = true);

// Installs the driver for the machine's configured Windows flavour, registers it and adds the printer.
// Windows NT 4.0: TOVM2N into "...\w32x86\2" as a version-2 driver (with the spooler-side half when
// the setup asks for it). Windows 2000/XP: the user-mode driver TOVM2K with the renderer TOVM2RDN and
// the halftone file into "...\w32x86\3" as a version-3 driver; its output is the printer job stream
// itself, which the spooler prints as a RAW job (`spoolerSideHalf` does not apply).
// False with the reason in `error` when any step fails.
bool InstallVx20(const PrinterSetup& setup, std::string* error);

}  // namespace tova::testbed
