// Printer data: the values of the printer's "PrinterDriverData" key.
#include "spooler/spooler_p.h"
#include "tova/platform/registry_access.h"
#include "win/codepage.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

// Opens the data key of the handle's printer with `access`; the error is the call's result.
DWORD OpenData(HANDLE printer, ACCESS_MASK needed, REGSAM access, registry::Key* key) {
  // Covers the handle lookup and the opening of the key, and ends on return; the opened key stays
  // with the caller.
  Session session;
  DWORD error;
  auto handle = LookUpHandle(session, printer, false, &error);
  if (!handle) return error;
  // Each requested right must have been granted when the handle was opened. Readers pass 0, which
  // always holds.
  if ((handle->access & needed) != needed) return ERROR_ACCESS_DENIED;
  std::u16string path = PrinterKeyPath(handle->printer->name) + u"\\" + std::u16string(kPrinterDataKey);
  // Writers create a missing data key, readers only open it. KEY_SET_VALUE tells them apart:
  // KEY_ALL_ACCESS contains it, KEY_READ does not.
  LONG rc = (access & KEY_SET_VALUE) ? key->Create(HKEY_LOCAL_MACHINE, path, access)
                                     : key->Open(HKEY_LOCAL_MACHINE, path, access);
  if (rc == ERROR_FILE_NOT_FOUND && !(access & KEY_SET_VALUE)) {
    // A printer without the data key simply has no values; a vanished printer is deleted.
    registry::Key printerKey;
    if (printerKey.Open(HKEY_LOCAL_MACHINE, PrinterKeyPath(handle->printer->name), KEY_READ) != ERROR_SUCCESS)
      return ERROR_PRINTER_DELETED;
    return ERROR_FILE_NOT_FOUND;
  }
  return DWORD(rc);
}

// ERROR_FILE_NOT_FOUND can mean a missing data key or a missing value; GetPrinterDataW treats both
// as a value the printer does not hold.
DWORD Read(HANDLE printer, std::u16string_view name, DWORD* type, std::vector<BYTE>* data) {
  registry::Key key;
  DWORD error = OpenData(printer, 0, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return error;
  return DWORD(registry::QueryValue(key.get(), name, type, data));
}

}  // namespace

DWORD ReadPrinterValue(HANDLE printer, std::u16string_view name, DWORD* type, std::vector<BYTE>* data) {
  return Read(printer, name, type, data);
}

namespace {

// Needs the administer right on the handle, and stores the bytes under the given type without
// converting them.
DWORD Write(HANDLE printer, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
  registry::Key key;
  DWORD error = OpenData(printer, PRINTER_ACCESS_ADMINISTER, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return error;
  return DWORD(key.SetBinary(name, data, type));
}

// The size-query protocol of GetPrinterData: *needed always, the data only when it fits.
DWORD Hand(const std::vector<BYTE>& bytes, DWORD type, LPDWORD typeOut, LPBYTE data, DWORD size, LPDWORD needed) {
  if (typeOut) *typeOut = type;
  *needed = DWORD(bytes.size());
  // A 10-byte value and a 4-byte buffer give *needed = 10 and ERROR_MORE_DATA, with the type set
  // and no partial data.
  if (size < bytes.size()) return ERROR_MORE_DATA;
  // An empty value may arrive with a null data pointer, which must not reach memcpy.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// The service's answer, when a service serves the root (its language monitors run there).
std::optional<DWORD> PrinterDataFromService(const std::u16string& printer, const std::u16string& value, LPDWORD type,
                                            LPBYTE data, DWORD size, LPDWORD needed) {
  DWORD error = 0;
  auto c = ServiceConnection::Connect(&error);
  // An empty result means that nobody answered, which differs from a service that answered with an
  // error.
  if (!c) return std::nullopt;
  wire::Request q;
  q.op = wire::Op::GetPrinterData;
  q.printer = printer;
  q.valueName = value;
  q.count = size;
  const wire::Reply a = c->Call(q);
  // A broken or unreadable exchange counts as no answer, so the caller falls back to its own
  // result.
  if (a.error == ERROR_BROKEN_PIPE || a.error == ERROR_INVALID_DATA) return std::nullopt;
  *needed = a.value;
  if (a.error != ERROR_SUCCESS) return a.error;
  if (!a.data) return ERROR_INVALID_DATA;
  if (type) *type = a.data->type;
  // The length named in the reply must fit the caller's buffer and also the bytes that came with
  // it. With a.value = 20, size = 20 and 12 bytes received, the copy would read past the end, so
  // it is refused.
  if (a.value > size || a.data->bytes.size() < a.value) return ERROR_MORE_DATA;
  if (a.value) std::memcpy(data, a.data->bytes.data(), a.value);
  return ERROR_SUCCESS;
}

// The bound is one above the longest legal name, so an overlong name stays too long instead of
// being cut to a different, legal one.
std::u16string Name(const WCHAR* name) { return std::u16string(BoundedView(name, registry::kMaxValueNameChars + 1)); }

}  // namespace
}  // namespace tova::spooler

using namespace tova::spooler;

DWORD GetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
  if (!needed || (size && !data)) return ERROR_INVALID_PARAMETER;
  DWORD t;
  std::vector<BYTE> bytes;
  const std::u16string name = Name(valueName);
  DWORD error = Read(printer, name, &t, &bytes);
  // Only a missing value is passed on to the monitor; denied access or a deleted printer is
  // returned as it is.
  if (error == ERROR_FILE_NOT_FOUND) {
    // A value the printer does not hold is asked of its language monitor ("GetStatus:<printer>").
    std::u16string printerName;
    {
      // Kept in its own block so that the session has ended before the monitor or the service is
      // called.
      Session session;
      DWORD e = 0;
      if (auto h = LookUpHandle(session, printer, false, &e)) printerName = h->printer->name;
    }
    // The monitor's answer; a value it does not give is one the printer does not have.
    auto answer = [](DWORD r) -> std::optional<DWORD> {
      if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) return r;
      if (r == ERROR_INSUFFICIENT_BUFFER) return ERROR_MORE_DATA;
      return std::nullopt;
    };
    if (!printerName.empty()) {
      // The service is asked only when this call gives no result at all. If the monitor answers
      // with some other error, the service is not tried and the original ERROR_FILE_NOT_FOUND
      // stands.
      if (auto r = PrinterDataFromMonitor(printerName, name, type, data, size, needed)) {
        if (auto a = answer(*r)) return *a;
      } else if (auto r = PrinterDataFromService(printerName, name, type, data, size, needed)) {
        if (auto a = answer(*r)) return *a;
      }
    }
  }
  // The type and bytes are filled only by a successful read, so Hand must not see them otherwise.
  return error == ERROR_SUCCESS ? Hand(bytes, t, type, data, size, needed) : error;
}

DWORD GetPrinterDataA(HANDLE printer, LPCSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
  if (!needed || (size && !data)) return ERROR_INVALID_PARAMETER;
  DWORD t;
  std::vector<BYTE> bytes;
  DWORD error = Read(printer, tova::codepage::FromAnsi(valueName ? valueName : ""), &t, &bytes);
  if (error != ERROR_SUCCESS) return error;
  // Converted before Hand, so the size check and *needed count ANSI bytes: "RAW" with its
  // terminator is 8 bytes as stored and 4 here.
  if (tova::registry::IsText(t)) bytes = tova::registry::AnsiBytes(bytes);
  return Hand(bytes, t, type, data, size, needed);
}

DWORD SetPrinterDataW(HANDLE printer, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  return Write(printer, Name(valueName), type, std::span<const BYTE>(data, size));
}

DWORD SetPrinterDataA(HANDLE printer, LPCSTR valueName, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  auto name = tova::codepage::FromAnsi(valueName ? valueName : "");
  std::span<const BYTE> bytes(data, size);
  if (!tova::registry::IsText(type)) return Write(printer, name, type, bytes);
  // Text is widened before it is stored, so the key holds one form and both read calls can rely on
  // it.
  return Write(printer, name, type, tova::registry::WideBytes(bytes));
}

DWORD DeletePrinterDataW(HANDLE printer, LPCWSTR valueName) {
  tova::registry::Key key;
  // Full access also creates a missing data key, so deleting from a printer without one fails at
  // the value, not at the key.
  DWORD error = OpenData(printer, PRINTER_ACCESS_ADMINISTER, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return error;
  return DWORD(RegDeleteValueW(key.get(), Name(valueName).c_str()));
}

DWORD EnumPrinterDataW(HANDLE printer, DWORD index, LPWSTR valueName, DWORD nameBytes, LPDWORD nameNeeded, LPDWORD type,
                       LPBYTE data, DWORD dataBytes, LPDWORD dataNeeded) {
  if (!nameNeeded || !dataNeeded || (nameBytes && !valueName) || (dataBytes && !data)) return ERROR_INVALID_PARAMETER;
  tova::registry::Key key;
  DWORD error = OpenData(printer, 0, KEY_READ, &key);
  // A printer without a data key has no values, so the enumeration ends here rather than failing.
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
  if (error != ERROR_SUCCESS) return error;
  std::u16string name;
  DWORD t;
  std::vector<BYTE> bytes;
  if (nameBytes == 0 && dataBytes == 0) {
    // Both sizes 0: the largest name and data sizes, so one buffer pair serves every index.
    DWORD maxName = 0, maxData = 0, i = 0;
    // The two maxima are found separately and may come from different values. Name sizes are in
    // bytes with the terminator: "Model" counts (5 + 1) * 2 = 12.
    for (; tova::registry::EnumValueAt(key.get(), i, &name, &t, &bytes) == ERROR_SUCCESS; ++i) {
      maxName = std::max(maxName, DWORD((name.size() + 1) * sizeof(WCHAR)));
      maxData = std::max(maxData, DWORD(bytes.size()));
    }
    if (i == 0) return ERROR_NO_MORE_ITEMS;
    *nameNeeded = maxName;
    *dataNeeded = maxData;
    return ERROR_SUCCESS;
  }
  LONG rc = tova::registry::EnumValueAt(key.get(), index, &name, &t, &bytes);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  DWORD nameSize = DWORD((name.size() + 1) * sizeof(WCHAR));
  *nameNeeded = nameSize;
  *dataNeeded = DWORD(bytes.size());
  if (type) *type = t;
  // Both parts must fit or neither is copied; the sizes and the type are already set, so the
  // caller can retry the same index.
  if (nameBytes < nameSize || dataBytes < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(valueName, name.c_str(), nameSize);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}
