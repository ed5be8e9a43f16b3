// The simulated Windows machine: one root folder holds its registry, Windows folders, printer-driver
// folders, spool folder, temp and profiles. Windows paths map into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "win/base.h"

namespace tova::machine {

// The root: env TOVA_MACHINE, else ./var/machine; created on first use. Making a root is
// idempotent: processes that make the same root at once all succeed and share it.
std::filesystem::path Root();
// Switches the whole process to another root (tests make a fresh one each). The old root is
// closed first (CloseRoot); open registry and spooler state is dropped by the areas that cache it
// (they re-read from the new root).
void SetRoot(const std::filesystem::path& root);
// Lets go of what the process holds open in the current root: the registry writes everything to
// its database file and closes it. The next use opens it again; handles stay valid. Run at process
// end as well.
void CloseRoot();
// For areas that hold files of the root open: `closer` is run by every CloseRoot and SetRoot (an
// area registers it once; registering the same function again has no effect).
void OnCloseRoot(void (*closer)());
// Makes `root` the machine root emptied first, as a fresh machine. A process that uses a root holds
// it shared (Root, SetRoot) until it switches or ends; emptying takes it exclusively, so it waits
// until no other process uses the root, and processes that make the same root fresh at once take
// turns: each gets an empty root of its own making, and none empties a root under another's feet.
// False when the root cannot be made or emptied.
bool ResetRoot(const std::filesystem::path& root);
// Incremented on every SetRoot, so areas that cache per-root state can notice a switch.
unsigned RootGeneration();

// Maps a Windows path into the root: "C:\WINNT\System32\X.DLL" -> <root>/c/winnt/system32/x.dll.
// Letters are folded to lower case (Windows names are case-insensitive); "\\server\share\p" maps to
// <root>/unc/server/share/p; a relative path is taken from C:\. ".." components never leave the root.
std::filesystem::path MapPath(std::u16string_view windowsPath);

// Well-known folders as Windows paths.
std::u16string WindowsDirectory();   // C:\WINNT
std::u16string SystemDirectory();    // C:\WINNT\system32
std::u16string SpoolDirectory();     // C:\WINNT\system32\spool\PRINTERS
std::u16string PrinterDriverRoot();  // C:\WINNT\system32\spool\drivers\w32x86
std::u16string TempDirectory();      // C:\TEMP

}  // namespace tova::machine
