// Changing a printer's settings the way an administrator's program does: its level-2 information read,
// edited and set back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/spooler.h"

namespace tova::test {

// Opens `name` with full access, lets `change` edit its PRINTER_INFO_2W and sets it back. False when
// a step fails; the last error is that step's.
template <class F>
bool ChangePrinter(const std::u16string& name, F&& change) {
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!OpenPrinterW(name.c_str(), &printer, &all)) return false;
  DWORD needed = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<std::uint64_t> buffer(needed / 8 + 1);  // aligned for the structure
  auto* bytes = reinterpret_cast<LPBYTE>(buffer.data());
  bool ok = GetPrinterW(printer, 2, bytes, DWORD(buffer.size() * 8), &needed);
  if (ok) {
    change(*reinterpret_cast<PRINTER_INFO_2W*>(bytes));
    ok = SetPrinterW(printer, 2, bytes, 0);
  }
  const DWORD error = GetLastError();
  ClosePrinter(printer);
  SetLastError(error);
  return ok;
}

}  // namespace tova::test
