// Machine set-up for the demo and the tests.
#include "testbed.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "win/machine.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_monitors.h"
#include "win/spooler_umpd.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::testbed {

namespace {

// Passes `ok` through, so a caller can test it and report in one expression. The number comes from
// GetLastError at this moment, so a call that returns its error code must have it put there by
// RecordError first. `error` may be null.
bool Step(bool ok, const char* what, std::string* error) {
  if (!ok && error) *error = std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
  return ok;
}

bool CopyInto(const std::filesystem::path& from, std::u16string_view windowsPath) {
  std::error_code ec;
  auto to = tova::machine::MapPath(windowsPath);
  std::filesystem::create_directories(to.parent_path(), ec);
  // Reuses `ec`, so the copy alone decides the result; a folder that could not be made shows up as
  // a failed copy. Overwriting lets an installation be repeated on the same root.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

bool WriteEmpty(std::u16string_view windowsPath) {
  auto to = tova::machine::MapPath(windowsPath);
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  // Opening for output creates the file or cuts an existing one to nothing; the temporary stream
  // closes again at once.
  return bool(std::ofstream(to, std::ios::binary));
}

}  // namespace

std::filesystem::path BuildBinFolder() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TOVA_BIN"); env && *env) return env;
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  return std::filesystem::path(self).parent_path();
}

namespace {

// What a folder named as a machine root holds.
enum class Found { Missing, Empty, MachineRoot, Other };

// The top-level entries a machine root holds: the drives and the folders of the machine's objects,
// the registry's files (with what it keeps aside), the machine's name and host table, the spooler
// service's socket and lock, the marker and the recorded Windows flavour.
bool MachineRootEntry(const std::string& name, std::filesystem::file_type type) {
  namespace fs = std::filesystem;
  // The types come from symlink_status, so a link is seen as a link and refused, even one named
  // like a drive that leads to a folder.
  if (type == fs::file_type::symlink) return false;
  const bool folder = type == fs::file_type::directory;
  // A folder "c" passes as a drive and a file "c" does not; a folder "C" matches neither this nor
  // the next test and is refused below.
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return folder;
  if (name == "unc" || name == "windows" || name == "kobj") return folder;
  // The remaining names are accepted for files only, so a folder called "hosts" makes the root
  // unacceptable.
  if (folder) return false;
  return name == kMachineRootMarker || name == ".tova-windows" || name == "hosts" || name == "computername" ||
         name == "pending-file-renames.txt" || name == "spooler.sock" || name == "spooler.lock" ||
         name.starts_with("registry.");
}

// Classifies `root` without changing anything on disk. `why` is written only for Found::Other, so
// callers that refuse another result must supply their own reason.
Found Look(const std::filesystem::path& root, std::string* why) {
  namespace fs = std::filesystem;
  auto other = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return Found::Other;
  };
  std::error_code ec;
  // Does not follow links: a link to a folder is no directory here and ends as Other.
  const fs::file_status st = fs::symlink_status(root, ec);
  // Tested before `ec`, because a missing path may set `ec` too and is no failure here.
  if (st.type() == fs::file_type::not_found) return Found::Missing;
  if (ec) return other("cannot look at " + root.string() + ": " + ec.message());
  if (st.type() != fs::file_type::directory)
    return other(root.string() + " is not a folder; a machine root is a folder of its own");
  std::vector<std::pair<std::string, fs::file_type>> entries;
  // A failed increment ends the walk with `ec` set, which the check after the loop turns into a
  // refusal, so a partly read folder is never judged by the entries seen so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so that trouble with one entry's type does not stop the walk.
    std::error_code typeError;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(typeError).type());
  }
  if (ec) return other("cannot read the folder " + root.string() + ": " + ec.message());
  if (entries.empty()) return Found::Empty;
  // Only a regular file counts as the marker; a folder or link of that name does not.
  const bool marked = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.first == kMachineRootMarker && e.second == fs::file_type::regular;
  });
  if (!marked)
    return other(root.string() + " holds files and is not a machine root made here (it has no " +
                 std::string(kMachineRootMarker) + "); it is left alone: choose an empty or new folder");
  // The marker alone is not enough: one foreign entry, say "notes.txt", refuses the whole folder,
  // so files put there later are not emptied away.
  for (const auto& [name, type] : entries) {
    if (!MachineRootEntry(name, type))
      return other(root.string() + " is marked as a machine root but holds \"" + name +
                   "\", which a machine root does not; it is left alone: choose an empty or new folder");
  }
  return Found::MachineRoot;
}

bool Mark(const std::filesystem::path& root, std::string* why) {
  std::ofstream marker(root / kMachineRootMarker);
  marker << "A simulated machine made by the VX-20 test bed; a later run may empty this folder.\n";
  // Pushes the text out now, so that a write error is in the stream's state when it is tested.
  marker.flush();
  if (marker) return true;
  if (why) *why = "cannot mark " + root.string() + " as a machine root: " + std::strerror(errno);
  return false;
}

}  // namespace

void UseMachineRoot(const std::filesystem::path& root, bool fresh) {
  std::string why;
  if (!fresh) {
    if (!UseExistingMachineRoot(root, &why)) throw std::runtime_error(why);
    return;
  }
  // This path does not ask MayEmptyMachineRoot, so the caller must own whatever the folder holds.
  // The marker follows the reset, since emptying the folder would remove it.
  tova::machine::ResetRoot(root);  // waits while another process uses the root
  Mark(root, nullptr);
}

bool MayEmptyMachineRoot(const std::filesystem::path& root, std::string* why) {
  return Look(root, why) != Found::Other;
}

bool MakeMachineRoot(const std::filesystem::path& root, std::string* why) {
  // Must come before ResetRoot; this check is what keeps a folder with other content from being
  // emptied.
  if (!MayEmptyMachineRoot(root, why)) return false;
  if (!tova::machine::ResetRoot(root)) {  // waits while another process uses the root
    if (why) *why = "cannot make or empty the folder " + root.string();
    return false;
  }
  return Mark(root, why);
}

bool UseExistingMachineRoot(const std::filesystem::path& root, std::string* why, bool makeIfEmpty) {
  const Found found = Look(root, why);
  if (found == Found::Other) return false;
  // Missing and Empty both end here when the caller wants an existing root, before any folder is
  // created.
  if (found != Found::MachineRoot && !makeIfEmpty) {
    if (why) *why = "no machine root " + root.string();
    return false;
  }
  std::error_code ec;
  // An existing folder is no error. `ec` is not examined: where a missing folder could not be
  // made, Mark fails to write into it and gives the reason.
  std::filesystem::create_directories(root, ec);
  tova::machine::SetRoot(root);
  return found == Found::MachineRoot || Mark(root, why);
}

// Works in order: module and data files, language monitor, driver, printer, then the spooler-side
// half. The first failing step ends it, and what earlier steps installed stays in place.
bool InstallVx20(const PrinterSetup& setup, std::string* error) {
  const std::filesystem::path bin = BuildBinFolder();
  const auto flavour = tova::system::CurrentFlavour();
  // Picks version, folder and file names together: XP gives "\3\TOVM2K.DLL", while a flavour other
  // than W2K and XP gives "\2\TOVM2N.DLL".
  const bool userMode = flavour == tova::system::Flavour::W2K || flavour == tova::system::Flavour::XP;
  const std::u16string folder = tova::machine::PrinterDriverRoot() + (userMode ? u"\\3" : u"\\2");
  const std::u16string driverPath = folder + (userMode ? u"\\TOVM2K.DLL" : u"\\TOVM2N.DLL");
  const std::u16string dataFile = folder + (userMode ? u"\\TOVM2INK.DAT" : u"\\TOVM2INN.DAT");
  if (userMode) {
    if (!Step(tova::InstallModuleFile(driverPath, bin / "TOVM2K.so"), "installing TOVM2K", error)) return false;
    if (!Step(tova::InstallModuleFile(folder + u"\\TOVM2RDN.DLL", bin / "TOVM2RDN.so"), "installing TOVM2RDN", error))
      return false;
  } else if (!Step(tova::InstallModuleFile(driverPath, bin / "TOVM2N.so"), "installing TOVM2N", error)) {
    return false;
  }
  if (!Step(CopyInto(bin / "TOVM2HT.BIN", folder + u"\\TOVM2HT.BIN"), "installing TOVM2HT.BIN", error)) return false;
  // The install-data file stands in as the driver's data file; only its folder matters to the driver.
  if (!Step(WriteEmpty(dataFile), "installing the data file", error)) return false;

  // The structures below take pointers to writable text, so each string is a local that must stay
  // alive and unchanged until the calls using it return. `name` and `type` serve both the driver
  // and the printer.
  std::u16string name(kDriverName), env(u"Windows NT x86"), type(u"RAW");
  DRIVER_INFO_3W di{};
  di.cVersion = userMode ? 3 : 2;
  di.pName = name.data();
  di.pEnvironment = env.data();
  std::u16string dp = driverPath, df = dataFile, cf = folder + (userMode ? u"\\TOVM2UIK.DLL" : u"\\TOVM2UIN.DLL");
  di.pDriverPath = dp.data();
  di.pDataFile = df.data();
  di.pConfigFile = cf.data();
  di.pDefaultDataType = type.data();
  // Declared outside the `if` because `di` still points to it in AddPrinterDriverW.
  std::u16string monitor(kLanguageMonitorName);
  if (setup.languageMonitor) {
    di.pMonitorName = monitor.data();
    const std::u16string library =
        tova::system::CurrentFlavour() == tova::system::Flavour::NT4 ? u"TOVM2LMN.DLL" : u"TOVM2LMK.DLL";
    const LONG rc = tova::spooler::RegisterLanguageMonitor(monitor, library);
    // The monitor's error arrives as a return value; recording it lets Step report the right
    // number.
    if (rc != ERROR_SUCCESS) tova::RecordError(DWORD(rc));
    if (!Step(rc == ERROR_SUCCESS, "registering the language monitor", error)) return false;
  }
  if (!Step(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)), "AddPrinterDriverW", error)) return false;

  std::u16string printer = setup.printerName, port = setup.portName, proc(u"WinPrint");
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = printer.data();
  pi.pPortName = port.data();
  // The same text the driver was registered under, which is how the printer finds its driver.
  pi.pDriverName = name.data();
  pi.pPrintProcessor = proc.data();
  pi.pDatatype = type.data();
  std::u16string share = setup.shareName;
  if (!share.empty()) {
    pi.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    pi.pShareName = share.data();
  }
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  if (!Step(h != nullptr, "AddPrinterW", error)) return false;
  // This handle is not needed further; the spooler-side half opens its own with explicit access.
  ClosePrinter(h);
  if (userMode || !setup.spoolerSideHalf) return true;

  // Both modules are in place before the printer data names TOVM2UMN, so the value does not point
  // to an absent file.
  if (!Step(tova::InstallModuleFile(folder + u"\\TOVM2UMN.DLL", bin / "TOVM2UMN.so"), "installing TOVM2UMN", error))
    return false;
  if (!Step(tova::InstallModuleFile(folder + u"\\TOVM2RDN.DLL", bin / "TOVM2RDN.so"), "installing TOVM2RDN", error))
    return false;
  // Writing printer data needs administrative access to the printer, which PRINTER_ALL_ACCESS
  // includes.
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!Step(OpenPrinterW(printer.data(), &h, &admin), "OpenPrinterW", error)) return false;
  const std::u16string umn = u"TOVM2UMN.DLL";
  // The size is in bytes and counts the terminating zero: 12 characters give (12 + 1) * 2 = 26.
  const DWORD rc =
      SetPrinterDataW(h, kSplUserModePrinterDriverValue, REG_SZ, reinterpret_cast<const BYTE*>(umn.c_str()),
                      DWORD((umn.size() + 1) * sizeof(char16_t)));
  ClosePrinter(h);
  // Recorded after ClosePrinter, so that closing the handle cannot replace the error Step reads.
  if (rc != ERROR_SUCCESS) tova::RecordError(rc);
  return Step(rc == ERROR_SUCCESS, "SetPrinterDataW(\"SPLUserModePrinterDriver\")", error);
}

}  // namespace tova::testbed
