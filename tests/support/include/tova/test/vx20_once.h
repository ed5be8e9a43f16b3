// One machine root per process (a fuzz target's, in memory where there is /dev/shm, its registry in the process's
// memory) with the VX-20 installed (the NT 4.0 driver files, the driver registered, printer "VX-20" on LPT1:),
// removed at exit. The graphics driver the GDI
// front loads is pinned, so that unloading it after each input leaves its code (and its coverage
// counters) mapped.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed.h"
#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/spooler.h"

namespace tova::test {

struct Vx20Machine {
  std::u16string driverPath;  // the graphics driver as a Windows path
  std::u16string driverFolder;
};

inline const Vx20Machine& InstallVx20Once(const char* name) {
  static const Vx20Machine m = [name] {
    // In memory where the machine has it, and the registry in the process's memory: no registry call reads or
    // writes a file.
    tova::registry::KeepInMemory();
    tova::testbed::UseMachineRoot(ProgramRootFolder(std::string("fuzz-") + name, RootPlace::Memory));
    std::string error;
    if (!tova::testbed::InstallVx20({}, &error)) {
      std::fprintf(stderr, "fuzz: installing the VX-20 failed: %s\n", error.c_str());
      std::abort();
    }
    Vx20Machine out;
    std::u16string printerName = u"VX-20";
    HANDLE printer = nullptr;
    if (!OpenPrinterW(printerName.data(), &printer, nullptr)) std::abort();
    DWORD needed = 0;
    GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    if (!GetPrinterDriverW(printer, nullptr, 2, buffer.data(), needed, &needed)) std::abort();
    out.driverPath = reinterpret_cast<const DRIVER_INFO_2W*>(buffer.data())->pDriverPath;
    ClosePrinter(printer);
    out.driverFolder = out.driverPath.substr(0, out.driverPath.rfind(u'\\'));
    if (!LoadLibraryW(out.driverPath.c_str())) std::abort();
    return out;
  }();
  return m;
}

}  // namespace tova::test
