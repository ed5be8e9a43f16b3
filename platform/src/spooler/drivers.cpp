// Printer drivers by environment and version: their registry keys, their folders, and the
// driver calls.
#include <filesystem>

#include "spooler/spooler_p.h"
#include "win/machine.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

// Keeps printer drivers as registry keys, with their files in matching folders, and answers the
// Win32 driver calls from them. A DriverRecord is the common form: AddPrinterDriverW builds one
// from the caller's structure and StoreDriver writes it, while LoadDriver reads one back and Fill
// packs it for the caller. Environment names pass through CanonicalEnvironment first, because the
// key and folder helpers compare them exactly. The NT environment has a key for each driver
// version from 0 to 3; Windows 9x has a single key with no version level.
constexpr const char16_t* kConfigFile = u"Configuration File";
constexpr const char16_t* kDataFile = u"Data File";
constexpr const char16_t* kDriverFile = u"Driver";
constexpr const char16_t* kHelpFile = u"Help File";
constexpr const char16_t* kMonitor = u"Monitor";
constexpr const char16_t* kDatatype = u"Datatype";
constexpr const char16_t* kDependentFiles = u"Dependent Files";
constexpr const char16_t* kVersion = u"Version";
constexpr DWORD kNewestNtVersion = 3;
// Limit on a caller's dependent file list, counted in characters with its terminators.
constexpr std::size_t kMaxDependentChars = 32768;

// An exact comparison: a name in other letter case would be taken for Windows 9x, so pass the
// canonical spelling.
bool IsNt(std::u16string_view environment) { return environment == kEnvironmentNT; }

std::u16string DriversKey(std::u16string_view environment) {
  return std::u16string(kEnvironmentsKey) + u"\\" + std::u16string(environment) + u"\\Drivers";
}

// NT drivers are kept per version; Windows 95/98/Me keeps one driver per name.
std::u16string VersionKey(std::u16string_view environment, DWORD version) {
  if (!IsNt(environment)) return DriversKey(environment);
  // NT version 3 gives a key ending in \Drivers\Version-3.
  return DriversKey(environment) + u"\\Version-" + ToUtf16(std::to_string(version));
}

// The folder reported to callers, without a version part. FilesDirectory adds that part where
// there is one.
std::u16string DriverDirectory(std::u16string_view environment) {
  std::u16string root = machine::PrinterDriverRoot();
  if (IsNt(environment)) return root;
  if (LocalEnvironment() == kEnvironment9x) return machine::SystemDirectory();
  // The 9x folder sits beside the NT one: the last part of the root is replaced, so A\B\C becomes
  // A\B\WIN40.
  return root.substr(0, root.rfind(u'\\')) + u"\\WIN40";
}

std::u16string FilesDirectory(std::u16string_view environment, DWORD version) {
  if (IsNt(environment)) return DriverDirectory(environment) + u"\\" + ToUtf16(std::to_string(version));
  // On a 9x machine the files lie directly in the system directory, with no version folder.
  if (LocalEnvironment() == kEnvironment9x) return DriverDirectory(environment);
  return DriverDirectory(environment) + u"\\0";
}

// Accepts both kinds of slash. A\b.dll gives b.dll, a bare name comes back unchanged, and a path
// ending in a slash gives an empty name.
std::u16string FileName(std::u16string_view path) {
  auto cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

std::u16string FullPath(const DriverRecord& d, const std::u16string& file) {
  // An empty name stays empty; otherwise a driver without, say, a help file would report its
  // folder as that file.
  return file.empty() ? std::u16string() : d.directory + u"\\" + file;
}

// Gives nothing when the key cannot be opened. A missing value reads as empty text, so a partly
// written driver still loads. The name goes straight into the key path, so callers pass one that
// was checked or that came from the registry.
std::optional<DriverRecord> LoadDriver(std::u16string_view environment, DWORD version, std::u16string_view name) {
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, VersionKey(environment, version) + u"\\" + std::u16string(name), KEY_READ) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DriverRecord d;
  // For NT the version is the one in the key path and the stored value is not read. The 9x path
  // has no version, so there the value is used, or 0 without one.
  d.version = IsNt(environment) ? version : key.Dword(kVersion).value_or(0);
  d.name = name;
  d.environment = environment;
  // Worked out afresh on each load; the registry holds bare file names.
  d.directory = FilesDirectory(environment, version);
  d.driverFile = key.String(kDriverFile).value_or(u"");
  d.dataFile = key.String(kDataFile).value_or(u"");
  d.configFile = key.String(kConfigFile).value_or(u"");
  d.helpFile = key.String(kHelpFile).value_or(u"");
  d.monitor = key.String(kMonitor).value_or(u"");
  d.datatype = key.String(kDatatype).value_or(u"");
  if (auto deps = key.Binary(kDependentFiles)) d.dependentFiles = registry::MultiTextOf(*deps);
  return d;
}

// Every version key the environment can hold.
std::vector<DWORD> AllVersions(std::u16string_view environment) {
  // Listing and deleting walk this full range, whereas FindDriver stops at the newest version the
  // machine reports.
  return IsNt(environment) ? std::vector<DWORD>{0, 1, 2, 3} : std::vector<DWORD>{0};
}

std::vector<DWORD> VersionsNewestFirst(std::u16string_view environment) {
  if (!IsNt(environment)) return {0};
  std::vector<DWORD> out;
  // Counts down with an unsigned number: starting one above the cap and decrementing in the test
  // lets the body see 0 and then stop. A cap of 3 gives 3, 2, 1, 0.
  for (DWORD v = std::min(NewestDriverVersion(), kNewestNtVersion) + 1; v-- > 0;) out.push_back(v);
  return out;
}

// The driver names of one version key, in registry order, with their key's version.
std::vector<DriverRecord> DriversOf(std::u16string_view environment) {
  std::vector<DriverRecord> out;
  for (DWORD v : AllVersions(environment)) {
    registry::Key key;
    // A version with no key is normal and adds nothing.
    if (key.Open(HKEY_LOCAL_MACHINE, VersionKey(environment, v), KEY_READ) != ERROR_SUCCESS) continue;
    // A driver stored under two versions appears twice, once for each.
    for (auto& name : key.SubKeys())
      if (auto d = LoadDriver(environment, v, name)) out.push_back(std::move(*d));
  }
  return out;
}

// Doubles as the level check, since 0 means unsupported. A new level needs both a size here and a
// branch in Fill.
std::size_t RecordSize(DWORD level) {
  switch (level) {
    case 1: return sizeof(DRIVER_INFO_1W);
    case 2: return sizeof(DRIVER_INFO_2W);
    case 3: return sizeof(DRIVER_INFO_3W);
    default: return 0;
  }
}

void Fill(Packer& p, std::size_t index, DWORD level, const DriverRecord& d) {
  if (level == 1) {
    p.Put(index, DRIVER_INFO_1W{p.String(d.name)});
    return;
  }
  DRIVER_INFO_3W info{};
  info.cVersion = d.version;
  info.pName = p.String(d.name);
  info.pEnvironment = p.String(d.environment);
  info.pDriverPath = p.String(FullPath(d, d.driverFile));
  info.pDataFile = p.String(FullPath(d, d.dataFile));
  info.pConfigFile = p.String(FullPath(d, d.configFile));
  if (level == 2) {
    // Level 2 has the same leading fields as level 3, so it is copied from the part filled so far.
    DRIVER_INFO_2W two{info.cVersion,    info.pName,     info.pEnvironment,
                       info.pDriverPath, info.pDataFile, info.pConfigFile};
    p.Put(index, two);
    return;
  }
  info.pHelpFile = p.OptionalString(FullPath(d, d.helpFile));
  std::vector<std::u16string> dependents;
  for (auto& f : d.dependentFiles) dependents.push_back(FullPath(d, f));
  info.pDependentFiles = p.MultiString(dependents);
  info.pMonitorName = p.OptionalString(d.monitor);
  info.pDefaultDataType = p.OptionalString(d.datatype);
  p.Put(index, info);
}

// Reads a caller's zero-separated list ending in two zeros, bounded; false when unterminated.
bool TakeMultiString(const WCHAR* list, std::vector<std::u16string>* out) {
  // A null list counts as empty and valid.
  out->clear();
  if (!list) return true;
  std::size_t i = 0;
  // Each turn takes one string and steps over its zero. For "a", 0, "b", 0, 0 the index goes 0, 2,
  // 4 and stops at the second closing zero.
  while (i < kMaxDependentChars && list[i]) {
    std::size_t length = BoundedLength(list + i, kMaxDependentChars - i);
    // Reaching the limit means no zero was found for this string, so the whole list is refused.
    if (i + length >= kMaxDependentChars) return false;
    out->emplace_back(list + i, length);
    i += length + 1;
  }
  // Tells the two ways out of the loop apart: below the limit the closing zero was seen, at the
  // limit it was not.
  return i < kMaxDependentChars;
}

// Copies a file named with a folder into the driver's folder when it exists and is elsewhere.
bool CopyIntoPlace(const std::u16string& given, const std::u16string& directory) {
  // A bare name says the file should already be in the driver's folder, so there is nothing to
  // copy.
  if (given.find_first_of(u"\\/") == std::u16string::npos) return true;
  auto source = machine::MapPath(given);
  auto target = machine::MapPath(directory + u"\\" + FileName(given));
  std::error_code ec;
  // A source that does not exist is not an error, so a driver can be registered before its files
  // arrive. The equality test avoids copying a file onto itself, which copy_file reports as an
  // error.
  if (!std::filesystem::is_regular_file(source, ec) || source == target) return true;
  // A failure here is not checked on its own; the copy then fails for want of the folder.
  std::filesystem::create_directories(target.parent_path(), ec);
  return std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
}

// Files are copied before the key is touched, so a failed copy leaves the registry as it was,
// though files already copied remain. The given list holds the caller's paths, while the record
// holds bare names.
DWORD StoreDriver(const DriverRecord& d, const std::vector<std::u16string>& given) {
  for (auto& file : given)
    if (!file.empty() && !CopyIntoPlace(file, d.directory)) return ERROR_ACCESS_DENIED;
  registry::Key key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, VersionKey(d.environment, d.version) + u"\\" + d.name, KEY_ALL_ACCESS);
  const std::pair<const char16_t*, const std::u16string*> texts[] = {
      {kDriverFile, &d.driverFile}, {kDataFile, &d.dataFile}, {kConfigFile, &d.configFile},
      {kHelpFile, &d.helpFile},     {kMonitor, &d.monitor},   {kDatatype, &d.datatype}};
  // The first failure stops the later writes and is the error returned; values already written
  // stay. Empty texts are written too, so adding a driver again clears values it no longer has.
  for (auto& [name, value] : texts)
    if (rc == ERROR_SUCCESS) rc = key.SetString(name, *value);
  if (rc == ERROR_SUCCESS)
    rc = key.SetBinary(kDependentFiles, registry::MultiTextBytes(d.dependentFiles), REG_MULTI_SZ);
  if (rc == ERROR_SUCCESS) rc = key.SetDword(kVersion, d.version);
  return DWORD(rc);
}

}  // namespace

// Null or empty means this machine's own environment. Other names match without regard to case and
// come back in the known spelling, which IsNt depends on; an unknown name gives nothing.
std::optional<std::u16string> CanonicalEnvironment(const WCHAR* environment) {
  if (!environment || !*environment) return LocalEnvironment();
  for (auto known : {kEnvironmentNT, kEnvironment9x})
    if (EqualNoCase(environment, known)) return std::u16string(known);
  return std::nullopt;
}

std::optional<DriverRecord> FindDriver(std::u16string_view environment, std::u16string_view name) {
  // The name becomes part of a key path, so it is checked before any key is opened.
  if (!ValidKeyName(name)) return std::nullopt;
  // Newest first, so a driver stored as versions 2 and 3 is found as 3 if the machine supports it.
  for (DWORD v : VersionsNewestFirst(environment))
    if (auto d = LoadDriver(environment, v, name)) return d;
  return std::nullopt;
}

}  // namespace tova::spooler

using namespace tova::spooler;
using tova::Fail;

BOOL AddPrinterDriverW(LPCWSTR serverName, DWORD level, LPBYTE driverInfo) {
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, FALSE);
  if (level != 2 && level != 3) return Fail(ERROR_INVALID_LEVEL, FALSE);
  if (!driverInfo) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!tova::registry::CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  Session session;
  DRIVER_INFO_3W info{};
  // A level 2 caller supplies the shorter structure, so reading the full size would run past it.
  // The fields that level 3 adds keep their null from the initializer.
  std::memcpy(&info, driverInfo, level == 2 ? sizeof(DRIVER_INFO_2W) : sizeof(DRIVER_INFO_3W));
  auto environment = CanonicalEnvironment(info.pEnvironment);
  if (!environment) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
  bool nt = *environment == kEnvironmentNT;
  // The name and the driver, data and config files are required at both levels. The version limit
  // applies to NT alone, as 9x drivers are stored with version 0.
  if (!info.pName || !*info.pName || !info.pDriverPath || !*info.pDriverPath || !info.pDataFile || !*info.pDataFile ||
      !info.pConfigFile || !*info.pConfigFile || (nt && info.cVersion > 3) || !ValidKeyName(BoundedView(info.pName)))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DriverRecord d;
  d.version = nt ? info.cVersion : 0;
  d.name = info.pName;
  d.environment = *environment;
  d.directory = FilesDirectory(d.environment, d.version);
  std::vector<std::u16string> given = {Text(info.pDriverPath), Text(info.pDataFile), Text(info.pConfigFile),
                                       Text(info.pHelpFile)};
  d.driverFile = FileName(given[0]);
  d.dataFile = FileName(given[1]);
  d.configFile = FileName(given[2]);
  d.helpFile = FileName(given[3]);
  d.monitor = Text(info.pMonitorName);
  d.datatype = Text(info.pDefaultDataType);
  std::vector<std::u16string> dependents;
  if (!TakeMultiString(info.pDependentFiles, &dependents)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  for (auto& f : dependents) {
    // The full path goes to the copy list and the bare name to the record.
    given.push_back(f);
    d.dependentFiles.push_back(FileName(f));
  }
  DWORD error = StoreDriver(d, given);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL GetPrinterDriverW(HANDLE printer, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  Session session;
  DWORD error;
  auto handle = LookUpHandle(session, printer, false, &error);
  if (!handle) return Fail(error, FALSE);
  if (!RecordSize(level)) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto env = CanonicalEnvironment(environment);
  if (!env) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
  // A handle can outlast the printer's stored settings, so a missing record is reported as a
  // deleted printer.
  auto record = LoadPrinter(handle->printer->name);
  if (!record) return Fail(ERROR_PRINTER_DELETED, FALSE);
  auto driver = FindDriver(*env, record->driver);
  if (!driver) return Fail(ERROR_UNKNOWN_PRINTER_DRIVER, FALSE);
  return Deliver(buffer, size, needed, RecordSize(level), [&](Packer& p) { Fill(p, 0, level, *driver); });
}

BOOL GetPrinterDriverDirectoryW(LPCWSTR serverName, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                                LPDWORD needed) {
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, FALSE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
  if (!needed || (size && !buffer)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  Session session;
  auto env = CanonicalEnvironment(environment);
  if (!env) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
  std::u16string directory = DriverDirectory(*env);
  std::error_code ec;
  // Creates the folder so that an installer can copy into it. The error code is not checked, so
  // the path is returned even if creation fails.
  std::filesystem::create_directories(tova::machine::MapPath(directory), ec);
  // Counts bytes, including the closing zero: a path of 20 characters needs 42. It is stored in
  // *needed before the size test, so a call with size 0 and no buffer learns the size.
  DWORD bytes = DWORD((directory.size() + 1) * sizeof(WCHAR));
  *needed = bytes;
  if (size < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(buffer, directory.c_str(), bytes);
  return TRUE;
}

BOOL EnumPrinterDriversW(LPCWSTR serverName, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                         LPDWORD needed, LPDWORD returned) {
  if (!returned) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *returned = 0;
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, FALSE);
  if (!RecordSize(level)) return Fail(ERROR_INVALID_LEVEL, FALSE);
  Session session;
  auto env = CanonicalEnvironment(environment);
  if (!env) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
  auto drivers = DriversOf(*env);
  BOOL ok = Deliver(buffer, size, needed, drivers.size() * RecordSize(level), [&](Packer& p) {
    for (std::size_t i = 0; i < drivers.size(); ++i) Fill(p, i, level, drivers[i]);
  });
  if (ok) *returned = DWORD(drivers.size());
  return ok;
}

BOOL DeletePrinterDriverW(LPCWSTR serverName, LPCWSTR environment, LPCWSTR driverName) {
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, FALSE);
  // The name ends a path that is deleted with everything below it, so it is checked before use.
  if (!driverName || !ValidKeyName(BoundedView(driverName))) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!tova::registry::CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  Session session;
  auto env = CanonicalEnvironment(environment);
  if (!env) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
  // Printers use drivers of the local environment, so drivers kept for the other environment are
  // deleted without this check.
  if (*env == LocalEnvironment())
    for (auto& name : PrinterNames())
      if (auto r = LoadPrinter(name); r && tova::EqualNoCase(r->driver, driverName))
        return Fail(ERROR_PRINTER_DRIVER_IN_USE, FALSE);
  bool found = false;
  // Removes the driver's key under each version but leaves its files on disk. Versions without it
  // are passed over; another error ends the call, and versions removed before it stay removed.
  for (DWORD v : AllVersions(*env)) {
    std::u16string path = VersionKey(*env, v) + u"\\" + driverName;
    LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    if (rc == ERROR_SUCCESS)
      found = true;
    else if (rc != ERROR_FILE_NOT_FOUND)
      return FailWith(rc);
  }
  return found ? TRUE : Fail(ERROR_UNKNOWN_PRINTER_DRIVER, FALSE);
}
