// The application flags of a printer: its printer data read through the spooler.
#include "appflags.h"
#include "win/spooler.h"

namespace {

PrinterDataReader PrinterReader(HANDLE printer) {
  return [printer](LPCWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
    return GetPrinterDataW(printer, name, type, data, size, needed);
  };
}

}  // namespace

BOOL GetAppInfo(HANDLE printer, AppFlagList& list) { return LoadAppInfo(PrinterReader(printer), list); }

BOOL SetAppFlag(HANDLE printer, DriverDevmode* devmode) { return SetAppFlagWith(PrinterReader(printer), devmode); }
