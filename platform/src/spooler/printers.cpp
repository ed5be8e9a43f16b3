// Printers: their registry record, handles, and the printer calls.
#include "spooler/spooler_p.h"
#include "tova/platform/registry_access.h"
#include "win/text.h"
#include "win/user.h"

namespace tova::spooler {
namespace {

// Keeps each printer as a registry key and carries out the printer calls on it. A call that works
// on a printer starts a Session, resolves the handle or name, and loads a fresh PrinterRecord; a
// handle holds no settings of the printer, only a shared reference with its name, the granted
// rights and the opener's defaults. Changes are made on a record in memory, checked, and written
// by SavePrinter. Shares and announcements follow only after the registry write has succeeded.
// Rights are settled when a handle is made and later calls test them on the handle.
constexpr std::size_t kMaxPrinterNameChars = 220;

// Value names of a printer's key.
constexpr const char16_t* kName = u"Name";
constexpr const char16_t* kShare = u"Share Name";
constexpr const char16_t* kPort = u"Port";
constexpr const char16_t* kDriver = u"Printer Driver";
constexpr const char16_t* kComment = u"Description";
constexpr const char16_t* kLocation = u"Location";
constexpr const char16_t* kSeparator = u"Separator File";
constexpr const char16_t* kProcessor = u"Print Processor";
constexpr const char16_t* kDatatype = u"Datatype";
constexpr const char16_t* kParameters = u"Parameters";
constexpr const char16_t* kDevMode = u"Default DevMode";
constexpr const char16_t* kAttributes = u"Attributes";
constexpr const char16_t* kPriority = u"Priority";
constexpr const char16_t* kDefaultPriority = u"Default Priority";
constexpr const char16_t* kStartTime = u"StartTime";
constexpr const char16_t* kUntilTime = u"UntilTime";
constexpr const char16_t* kStatus = u"Status";
// These two hold the timeouts of PRINTER_INFO_5W: this one DeviceNotSelectedTimeout, the next
// TransmissionRetryTimeout.
constexpr const char16_t* kNotSelected = u"dnsTimeout";
constexpr const char16_t* kRetry = u"txTimeout";

// A backslash would split the key path. PrinterKeyName turns it into a comma, so allowing both
// characters would let two different names share one key.
bool ValidPrinterName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxPrinterNameChars &&
         name.find_first_of(u"\\,") == std::u16string_view::npos;
}

// Generic rights become the printer (or server) rights they stand for.
ACCESS_MASK MapAccess(ACCESS_MASK desired, bool server) {
  // Keeps the specific and standard rights and drops the top byte, where the generic bits sit;
  // those are translated one by one below.
  ACCESS_MASK out = desired & 0x00FFFFFF;
  ACCESS_MASK all = server ? SERVER_ALL_ACCESS : PRINTER_ALL_ACCESS;
  ACCESS_MASK read = server ? (READ_CONTROL | SERVER_ACCESS_ENUMERATE) : PRINTER_READ;
  if (desired & GENERIC_READ) out |= read;
  if (desired & GENERIC_WRITE) out |= server ? (READ_CONTROL | SERVER_ACCESS_ADMINISTER) : PRINTER_WRITE;
  if (desired & GENERIC_EXECUTE) out |= read;
  if (desired & GENERIC_ALL) out |= all;
  // A request for nothing still gets the basic right: printer use, or server enumeration.
  // OpenPrinterW relies on this when it is called without defaults.
  if (out == 0) out = server ? SERVER_ACCESS_ENUMERATE : PRINTER_ACCESS_USE;
  return out;
}

// One of these bits is enough to require an administrator.
bool NeedsAdministrator(ACCESS_MASK access) {
  return access & (PRINTER_ACCESS_ADMINISTER | SERVER_ACCESS_ADMINISTER | DELETE | WRITE_DAC | WRITE_OWNER);
}

// The device mode a caller hands over, as bytes; false when its header is not sound.
bool TakeDevMode(const DEVMODEW* devmode, std::vector<BYTE>* out) {
  out->clear();
  if (!devmode) return true;
  std::size_t total = devmode::TotalSize(devmode);
  if (total == 0) return false;
  auto* bytes = reinterpret_cast<const BYTE*>(devmode);
  // The bytes are copied, so the result does not depend on the caller's memory after the call.
  out->assign(bytes, bytes + total);
  return true;
}

// Takes a comma-separated list in which each port must exist. "LPT1:, COM1:" is tried as "LPT1:"
// and, after trimming, "COM1:". An empty list fails, and so does an empty entry as in
// "LPT1:,,COM1:".
bool PortsExist(std::u16string_view ports) {
  if (ports.empty()) return false;
  while (!ports.empty()) {
    auto cut = ports.find(u',');
    auto one = ports.substr(0, cut);
    // The rest is cut off before the entry is tested, so the loop ends after the last one. Without
    // a comma, substr(0, npos) above has taken the whole text.
    ports = cut == std::u16string_view::npos ? std::u16string_view{} : ports.substr(cut + 1);
    while (!one.empty() && one.front() == u' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == u' ') one.remove_suffix(1);
    if (one.empty() || !PortExists(one)) return false;
  }
  return true;
}

// Checks what a level-2 record names: driver, ports and print processor.
DWORD CheckReferences(const PrinterRecord& r) {
  // The order of the checks decides which error is reported when several references are wrong.
  if (!FindDriver(LocalEnvironment(), r.driver)) return ERROR_UNKNOWN_PRINTER_DRIVER;
  if (!PortsExist(r.port)) return ERROR_UNKNOWN_PORT;
  if (!EqualNoCase(r.printProcessor, kPrintProcessor)) return ERROR_UNKNOWN_PRINTPROCESSOR;
  return ERROR_SUCCESS;
}

// A shared printer needs a share name that can name a share (one key name: no "\\").
DWORD CheckShare(const PrinterRecord& r) {
  // The share name of an unshared printer is not checked, so it may be empty or unusable until the
  // printer is shared.
  if (!(r.attributes & PRINTER_ATTRIBUTE_SHARED)) return ERROR_SUCCESS;
  return ValidKeyName(r.share) ? ERROR_SUCCESS : ERROR_INVALID_SHARENAME;
}

// Takes the settable fields of a PRINTER_INFO_2W into a record.
DWORD TakeInfo2(const PRINTER_INFO_2W& info, PrinterRecord* r) {
  r->name = Text(info.pPrinterName);
  r->share = Text(info.pShareName);
  r->port = Text(info.pPortName);
  r->driver = Text(info.pDriverName);
  r->comment = Text(info.pComment);
  r->location = Text(info.pLocation);
  r->separatorFile = Text(info.pSepFile);
  // Only a null pointer picks the default processor. An empty string is kept and then fails in
  // CheckReferences, unlike the datatype below, where null and empty both become RAW.
  r->printProcessor = info.pPrintProcessor ? Text(info.pPrintProcessor) : std::u16string(kPrintProcessor);
  r->datatype = info.pDatatype && *info.pDatatype ? Text(info.pDatatype) : u"RAW";
  r->parameters = Text(info.pParameters);
  // Without a device mode the record's own bytes are left alone. A bad one stops here with the
  // record half filled, so callers must not save it after an error.
  if (info.pDevMode && !TakeDevMode(info.pDevMode, &r->devMode)) return ERROR_INVALID_PARAMETER;
  // The local flag is set whatever the caller passed, so it cannot be cleared through this
  // structure.
  r->attributes = info.Attributes | PRINTER_ATTRIBUTE_LOCAL;
  r->priority = info.Priority;
  r->defaultPriority = info.DefaultPriority;
  r->startTime = info.StartTime;
  r->untilTime = info.UntilTime;
  return ERROR_SUCCESS;
}

// 0 marks a level that is not supported; GetPrinterW and EnumPrintersW use it as their level
// check.
std::size_t RecordSize(DWORD level) {
  switch (level) {
    case 1: return sizeof(PRINTER_INFO_1W);
    case 2: return sizeof(PRINTER_INFO_2W);
    case 4: return sizeof(PRINTER_INFO_4W);
    case 5: return sizeof(PRINTER_INFO_5W);
    default: return 0;
  }
}

// Writes one record at the given index, with its texts placed through the packer. Callers must
// have checked the level with RecordSize, because an unknown one writes nothing here.
void Fill(Packer& p, std::size_t index, DWORD level, const PrinterRecord& r) {
  switch (level) {
    case 1: {
      PRINTER_INFO_1W info{};
      info.Flags = PRINTER_ENUM_ICON8;
      // The three parts are always joined: "Office", "Generic" and an empty location give
      // "Office,Generic,".
      info.pDescription = p.String(r.name + u"," + r.driver + u"," + r.location);
      info.pName = p.String(r.name);
      info.pComment = p.String(r.comment);
      p.Put(index, info);
      break;
    }
    case 2: {
      PRINTER_INFO_2W info{};
      info.pPrinterName = p.String(r.name);
      info.pShareName = p.String(r.share);
      info.pPortName = p.String(r.port);
      info.pDriverName = p.String(r.driver);
      info.pComment = p.String(r.comment);
      info.pLocation = p.String(r.location);
      info.pDevMode = static_cast<LPDEVMODEW>(p.Bytes(r.devMode));
      info.pSepFile = p.String(r.separatorFile);
      info.pPrintProcessor = p.String(r.printProcessor);
      info.pDatatype = p.String(r.datatype);
      info.pParameters = p.String(r.parameters);
      info.Attributes = r.attributes;
      info.Priority = r.priority;
      info.DefaultPriority = r.defaultPriority;
      info.StartTime = r.startTime;
      info.UntilTime = r.untilTime;
      info.Status = r.status;
      info.cJobs = r.jobs;
      p.Put(index, info);
      break;
    }
    case 4: {
      PRINTER_INFO_4W info{};
      info.pPrinterName = p.String(r.name);
      info.Attributes = r.attributes;
      p.Put(index, info);
      break;
    }
    case 5: {
      PRINTER_INFO_5W info{};
      info.pPrinterName = p.String(r.name);
      info.pPortName = p.String(r.port);
      info.Attributes = r.attributes;
      info.DeviceNotSelectedTimeout = r.notSelectedTimeout;
      info.TransmissionRetryTimeout = r.retryTimeout;
      p.Put(index, info);
      break;
    }
  }
}

// Moves the printer's key by copying the tree and deleting the old one. The old key goes only
// after a complete copy, so a failure before that leaves the printer under its old name.
DWORD Rename(Session& session, const std::shared_ptr<PrinterRef>& ref, const std::u16string& newName) {
  if (!ValidPrinterName(newName)) return ERROR_INVALID_PRINTER_NAME;
  // Registry keys ignore case, so without this branch LoadPrinter would find the printer itself
  // and report that the name is taken. The new spelling reaches the registry when SetPrinterW
  // saves the record.
  if (registry::Fold(newName) == registry::Fold(ref->name)) {  // only the case changes: same key
    session.Renamed(ref, newName);
    return ERROR_SUCCESS;
  }
  if (LoadPrinter(newName)) return ERROR_PRINTER_ALREADY_EXISTS;
  registry::Key from, to;
  LONG rc = from.Open(HKEY_LOCAL_MACHINE, PrinterKeyPath(ref->name), KEY_READ);
  if (rc == ERROR_SUCCESS) rc = to.Create(HKEY_LOCAL_MACHINE, PrinterKeyPath(newName), KEY_ALL_ACCESS);
  // Takes the subkeys along, so the printer's data values survive the rename.
  if (rc == ERROR_SUCCESS) rc = registry::CopyTree(from.get(), to.get());
  if (rc == ERROR_SUCCESS) {
    // Closes the source before its key is deleted, so that no open handle of this function refers
    // to it.
    from.Close();
    rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, PrinterKeyPath(ref->name).c_str());
  }
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  // The reference changes last, because calls on open handles build their key path from its name
  // and need the new key to be there.
  session.Renamed(ref, newName);
  return ERROR_SUCCESS;
}

// Changes the record in memory only; the caller must save it. Command 0 succeeds without effect,
// which lets SetPrinterW pass its command through at each level.
DWORD ApplyCommand(PrinterRecord& r, DWORD command, const BYTE* info) {
  switch (command) {
    case 0: return ERROR_SUCCESS;
    case PRINTER_CONTROL_PAUSE: r.status |= PRINTER_STATUS_PAUSED; return ERROR_SUCCESS;
    // Clears the paused bit alone; other status bits stay as they were.
    case PRINTER_CONTROL_RESUME: r.status &= ~PRINTER_STATUS_PAUSED; return ERROR_SUCCESS;
    case PRINTER_CONTROL_PURGE: return ERROR_SUCCESS;  // no queue to empty yet
    case PRINTER_CONTROL_SET_STATUS:
      if (!info) return ERROR_INVALID_PARAMETER;
      // memcpy reads the DWORD without asking for an aligned pointer. SetPrinterW passes info only
      // at level 0, so this command fails at the other levels.
      std::memcpy(&r.status, info, sizeof(DWORD));
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_PRINTER_COMMAND;
  }
}

}  // namespace

// A key name cannot contain a backslash, so "\\srv\laser" becomes ",,srv,laser". The true name is
// kept in the key's "Name" value.
std::u16string PrinterKeyName(std::u16string_view printerName) {
  std::u16string name(printerName);
  for (auto& c : name)
    if (c == u'\\') c = u',';
  return name;
}

std::u16string PrinterKeyPath(std::u16string_view printerName) {
  return std::u16string(kPrintersKey) + u"\\" + PrinterKeyName(printerName);
}

// Values that are missing or of an unfit type leave the field at its PrinterRecord default, so an
// incomplete key still loads; only a key that cannot be opened gives no record.
std::optional<PrinterRecord> LoadPrinter(std::u16string_view printerName) {
  // An empty name would build a path that ends at the parent of all printers, which is not a
  // printer.
  if (printerName.empty() || printerName.size() > kMaxPrinterNameChars) return std::nullopt;
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, PrinterKeyPath(printerName), KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  PrinterRecord r;
  auto text = [&](const char16_t* name, std::u16string& field) {
    if (auto v = key.String(name)) field = *v;
  };
  auto number = [&](const char16_t* name, DWORD& field) {
    if (auto v = key.Dword(name)) field = *v;
  };
  // The name asked for is only the fallback; the stored value replaces it and brings back the
  // spelling and backslashes that the key name may have lost.
  r.name = printerName;
  text(kName, r.name);
  text(kShare, r.share);
  text(kPort, r.port);
  text(kDriver, r.driver);
  text(kComment, r.comment);
  text(kLocation, r.location);
  text(kSeparator, r.separatorFile);
  text(kProcessor, r.printProcessor);
  text(kDatatype, r.datatype);
  text(kParameters, r.parameters);
  // The size is compared with the header length first, so TotalSize is not run on a blob too short
  // to hold a header.
  if (auto dm = key.Binary(kDevMode);
      dm && dm->size() >= devmode::kHeaderBytes && devmode::TotalSize(dm->data()) == dm->size())
    r.devMode = *dm;  // a stored device mode whose header disagrees with its size is dropped
  number(kAttributes, r.attributes);
  number(kPriority, r.priority);
  number(kDefaultPriority, r.defaultPriority);
  number(kStartTime, r.startTime);
  number(kUntilTime, r.untilTime);
  number(kStatus, r.status);
  number(kNotSelected, r.notSelectedTimeout);
  number(kRetry, r.retryTimeout);
  return r;
}

// Creates the key or overwrites its values, so adding and changing a printer share this path. Each
// step runs only while rc is still success, and the first error is the one returned.
DWORD SavePrinter(const PrinterRecord& r) {
  registry::Key key, data;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, PrinterKeyPath(r.name), KEY_ALL_ACCESS);
  // The subkey only has to exist, so read access is enough; it gives OpenData a key to open for a
  // printer that has no values yet.
  if (rc == ERROR_SUCCESS) rc = data.Create(key.get(), kPrinterDataKey, KEY_READ);
  const std::pair<const char16_t*, const std::u16string*> texts[] = {{kName, &r.name},
                                                                     {kShare, &r.share},
                                                                     {kPort, &r.port},
                                                                     {kDriver, &r.driver},
                                                                     {kComment, &r.comment},
                                                                     {kLocation, &r.location},
                                                                     {kSeparator, &r.separatorFile},
                                                                     {kProcessor, &r.printProcessor},
                                                                     {kDatatype, &r.datatype},
                                                                     {kParameters, &r.parameters}};
  for (auto& [name, value] : texts)
    if (rc == ERROR_SUCCESS) rc = key.SetString(name, *value);
  const std::pair<const char16_t*, DWORD> numbers[] = {{kAttributes, r.attributes},
                                                       {kPriority, r.priority},
                                                       {kDefaultPriority, r.defaultPriority},
                                                       {kStartTime, r.startTime},
                                                       {kUntilTime, r.untilTime},
                                                       {kStatus, r.status},
                                                       {kNotSelected, r.notSelectedTimeout},
                                                       {kRetry, r.retryTimeout}};
  for (auto& [name, value] : numbers)
    if (rc == ERROR_SUCCESS) rc = key.SetDword(name, value);
  if (rc == ERROR_SUCCESS) {
    // An empty device mode must remove the stored one, or the next LoadPrinter would bring the old
    // bytes back.
    if (!r.devMode.empty())
      rc = key.SetBinary(kDevMode, r.devMode);
    else
      RegDeleteValueW(key.get(), kDevMode);  // none stored: nothing to remove is fine too
  }
  return DWORD(rc);
}

// Lists the printers by their stored names. The error is optional and tells a failed read apart
// from an empty list.
std::vector<std::u16string> PrinterNames(LONG* error) {
  std::vector<std::u16string> names;
  registry::Key key;
  LONG rc = key.Open(HKEY_LOCAL_MACHINE, kPrintersKey, KEY_READ);
  // A missing parent key means that no printer was ever stored, which counts as success with no
  // names.
  if (error) *error = rc == ERROR_FILE_NOT_FOUND ? LONG(ERROR_SUCCESS) : rc;
  if (rc != ERROR_SUCCESS) return names;
  for (auto& keyName : key.SubKeys()) {
    registry::Key printer;
    if (printer.Open(key.get(), keyName, KEY_READ) != ERROR_SUCCESS) continue;
    auto name = printer.String(kName);
    // The stored name is preferred because the key name has commas where the printer name has
    // backslashes.
    names.push_back(name && !name->empty() ? *name : keyName);
  }
  return names;
}

}  // namespace tova::spooler

using namespace tova::spooler;
using tova::Fail;

BOOL OpenPrinterW(LPCWSTR printerName, LPHANDLE printer, PRINTER_DEFAULTSW* defaults) {
  if (!printer) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *printer = nullptr;
  Session session;
  auto handle = std::make_shared<PrinterHandle>();
  handle->generation = session.generation();
  // A null or empty name opens the print server itself; such a handle gets no printer reference.
  handle->server = !printerName || !*printerName;
  if (!handle->server) {
    auto record = LoadPrinter(printerName);
    if (!record) return Fail(ERROR_INVALID_PRINTER_NAME, FALSE);
    // Uses the name from the record rather than the caller's text, so the reference carries the
    // stored spelling.
    handle->printer = session.RefFor(record->name);
  }
  // Generic rights are translated before the check below, so GENERIC_ALL is judged by the
  // administer and delete rights it stands for.
  handle->access = MapAccess(defaults ? defaults->DesiredAccess : 0, handle->server);
  if (NeedsAdministrator(handle->access) && !tova::registry::CallerIsAdministrator())
    return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (defaults) {
    handle->datatype = Text(defaults->pDatatype);
    if (!TakeDevMode(defaults->pDevMode, &handle->devMode)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  *printer = tova::InsertHandle(handle);
  return TRUE;
}

// Looks the handle up as a printer handle first, so a handle of another kind in the same table is
// refused instead of being removed.
BOOL ClosePrinter(HANDLE printer) {
  if (!tova::LookupHandleAs<PrinterHandle>(printer) || !tova::RemoveHandle(printer))
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

HANDLE AddPrinterW(LPCWSTR serverName, DWORD level, LPBYTE printerInfo) {
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, HANDLE(nullptr));
  if (level != 2) return Fail(ERROR_INVALID_LEVEL, HANDLE(nullptr));
  if (!printerInfo) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  if (!tova::registry::CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED, HANDLE(nullptr));
  Session session;
  PRINTER_INFO_2W info;
  // Copied into a local structure because a byte pointer promises no alignment. The texts it
  // points to are still the caller's and are read by TakeInfo2.
  std::memcpy(&info, printerInfo, sizeof info);
  PrinterRecord record;
  DWORD error = TakeInfo2(info, &record);
  // From here each check runs only if those before it passed, so the first failure is reported and
  // nothing is saved after one.
  if (error == ERROR_SUCCESS && !ValidPrinterName(record.name)) error = ERROR_INVALID_PRINTER_NAME;
  if (error == ERROR_SUCCESS && LoadPrinter(record.name)) error = ERROR_PRINTER_ALREADY_EXISTS;
  if (error == ERROR_SUCCESS) error = CheckReferences(record);
  if (error == ERROR_SUCCESS) error = CheckShare(record);
  if (error == ERROR_SUCCESS) error = SavePrinter(record);
  if (error != ERROR_SUCCESS) return Fail(error, HANDLE(nullptr));
  // No old record is passed, since the printer is new. This comes after the save, so a failed save
  // leaves the shares untouched.
  SyncShare(nullptr, &record);
  session.Announce(WM_WININICHANGE, u"devices");
  auto handle = std::make_shared<PrinterHandle>();
  handle->generation = session.generation();
  handle->printer = session.RefFor(record.name);
  // Full rights need no further check, because the caller was required to be an administrator
  // above.
  handle->access = PRINTER_ALL_ACCESS;
  return tova::InsertHandle(handle);
}

BOOL DeletePrinter(HANDLE printer) {
  Session session;
  DWORD error;
  auto handle = LookUpHandle(session, printer, false, &error);
  if (!handle) return Fail(error, FALSE);
  if (!(handle->access & DELETE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // Read before the key is deleted, since the share and port are needed afterwards and cannot be
  // recovered then.
  auto record = LoadPrinter(handle->printer->name);
  LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, PrinterKeyPath(handle->printer->name).c_str());
  // A key that is already gone is no failure; the handles and the device list still have to learn
  // of the deletion.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FailWith(rc);
  if (record) SyncShare(&*record, nullptr);
  if (record) session.ClosePortLater(record->port);
  session.Deleted(handle->printer);
  session.Announce(WM_WININICHANGE, u"devices");
  return TRUE;
}

BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  Session session;
  DWORD error;
  auto handle = LookUpHandle(session, printer, false, &error);
  if (!handle) return Fail(error, FALSE);
  if (!RecordSize(level)) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto record = LoadPrinter(handle->printer->name);
  // A handle can outlive its printer, so the record may be missing although the handle was found.
  if (!record) return Fail(ERROR_PRINTER_DELETED, FALSE);
  return Deliver(buffer, size, needed, RecordSize(level), [&](Packer& p) { Fill(p, 0, level, *record); });
}

BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD command) {
  Session session;
  DWORD error;
  auto handle = LookUpHandle(session, printer, false, &error);
  if (!handle) return Fail(error, FALSE);
  if (!(handle->access & PRINTER_ACCESS_ADMINISTER)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  auto record = LoadPrinter(handle->printer->name);
  if (!record) return Fail(ERROR_PRINTER_DELETED, FALSE);
  // The changes go into a copy, and the loaded record stays as it was; the share, port and
  // announcement steps at the end compare the two.
  PrinterRecord next = *record;
  error = ERROR_SUCCESS;
  if (level == 2) {
    if (!printerInfo) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    PRINTER_INFO_2W info;
    std::memcpy(&info, printerInfo, sizeof info);
    error = TakeInfo2(info, &next);
    // An empty name means no rename. Without this line the comparison below would hand the empty
    // name to Rename and the whole call would fail.
    if (next.name.empty()) next.name = record->name;
    if (!info.pDevMode) next.devMode = record->devMode;
    next.status = record->status;
    if (error == ERROR_SUCCESS) error = CheckReferences(next);
    if (error == ERROR_SUCCESS) error = CheckShare(next);
    // Runs after the other checks because it changes the registry at once. It must also precede
    // SavePrinter, which writes to the key of the new name. The comparison is exact, so a change
    // of case alone counts as a rename.
    if (error == ERROR_SUCCESS && next.name != record->name) error = Rename(session, handle->printer, next.name);
  } else if (level == 5) {
    if (!printerInfo) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    PRINTER_INFO_5W info;
    std::memcpy(&info, printerInfo, sizeof info);
    // Level 5 replaces only the port, attributes and timeouts; the name in the structure is not
    // used, and the other fields keep their loaded values.
    next.port = Text(info.pPortName);
    next.attributes = info.Attributes | PRINTER_ATTRIBUTE_LOCAL;
    next.notSelectedTimeout = info.DeviceNotSelectedTimeout;
    next.retryTimeout = info.TransmissionRetryTimeout;
    if (!PortsExist(next.port)) error = ERROR_UNKNOWN_PORT;
  } else if (level != 0) {
    return Fail(ERROR_INVALID_LEVEL, FALSE);
  } else if (command == 0) {
    // Level 0 carries no settings, so without a command there is nothing to do.
    return Fail(ERROR_INVALID_PRINTER_COMMAND, FALSE);
  }
  // A command also applies at levels 2 and 5, on top of the new settings. The pointer is passed on
  // only at level 0, because otherwise it holds a PRINTER_INFO structure and not a status.
  if (error == ERROR_SUCCESS) error = ApplyCommand(next, command, level == 0 ? printerInfo : nullptr);
  if (error == ERROR_SUCCESS) error = SavePrinter(next);
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  SyncShare(&*record, &next);
  // The old port is let go only after the save, and only if the printer really moved: "lpt1:" in
  // place of "LPT1:" is the same port.
  if (!tova::EqualNoCase(next.port, record->port)) session.ClosePortLater(record->port);
  // A printer that comes under another name or port is news for the device list; anything else
  // is a change of that printer's settings.
  if (next.name != record->name || !tova::EqualNoCase(next.port, record->port))
    session.Announce(WM_WININICHANGE, u"devices");
  else
    session.Announce(WM_DEVMODECHANGE, next.name);
  return TRUE;
}

BOOL EnumPrintersW(DWORD flags, LPCWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned) {
  if (!returned) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *returned = 0;
  // The name matters only with PRINTER_ENUM_NAME; without that flag it is ignored.
  if ((flags & PRINTER_ENUM_NAME) && !ServerNameIsLocal(name)) return Fail(ERROR_INVALID_NAME, FALSE);
  if (!RecordSize(level)) return Fail(ERROR_INVALID_LEVEL, FALSE);
  Session session;
  std::vector<PrinterRecord> records;
  // Other flags on their own are no error: the call succeeds with a count of 0.
  if (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_NAME)) {
    LONG error = ERROR_SUCCESS;
    // A printer whose key cannot be loaded is left out, so the count comes from the records and
    // not from the names.
    for (auto& printerName : PrinterNames(&error))
      if (auto r = LoadPrinter(printerName)) records.push_back(std::move(*r));
    if (error != ERROR_SUCCESS) return Fail(DWORD(error), FALSE);  // a damaged registry is no empty one
  }
  // The size passed covers only the fixed structures, records.size() of them; the texts come on
  // top as Fill packs them.
  BOOL ok = Deliver(buffer, size, needed, records.size() * RecordSize(level), [&](Packer& p) {
    for (std::size_t i = 0; i < records.size(); ++i) Fill(p, i, level, records[i]);
  });
  // A call that fails for lack of room leaves the count at 0, so the caller must not read records
  // from the buffer.
  if (ok) *returned = DWORD(records.size());
  return ok;
}
