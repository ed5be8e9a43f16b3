// File objects behind file handles, for the areas whose handles ReadFile, WriteFile and CloseHandle
// serve (disk files, devices, mailslots), and the names CreateFileW hands to another area.
#pragma once

#include <span>
#include <string_view>

#include "win/file.h"
#include "win/handles.h"

namespace tova::file {

// What a file handle names: a disk file or a device. Methods return a Win32 error code.
class FileObject : public KernelObject {
 public:
  explicit FileObject(DWORD access) : access_(access) {}
  virtual DWORD Read(std::span<BYTE> buffer, DWORD& done, const OVERLAPPED* at) = 0;
  virtual DWORD Write(std::span<const BYTE> data, DWORD& done, const OVERLAPPED* at) = 0;
  virtual DWORD IoControl(DWORD, std::span<const BYTE>, std::span<BYTE>, DWORD& returned) {
    returned = 0;
    return ERROR_INVALID_FUNCTION;
  }
  // Moves the position; a target beyond maxPosition is refused with ERROR_INVALID_PARAMETER.
  virtual DWORD Seek(LONGLONG, DWORD, ULONGLONG /*maxPosition*/, ULONGLONG&) { return ERROR_INVALID_FUNCTION; }
  virtual DWORD SetEnd() { return ERROR_INVALID_FUNCTION; }
  virtual DWORD Size(ULONGLONG&) { return ERROR_INVALID_FUNCTION; }
  virtual DWORD Flush() { return ERROR_SUCCESS; }
  virtual DWORD GetTimes(FILETIME*, FILETIME*, FILETIME*) { return ERROR_INVALID_FUNCTION; }
  virtual DWORD SetTimes(const FILETIME*, const FILETIME*, const FILETIME*) { return ERROR_INVALID_FUNCTION; }
  // The host descriptor a mapping can use, or -1.
  virtual int NativeFd() const { return -1; }
  // A mapping of the file came or went (the file may then not shrink).
  virtual void NoteMapping(int) {}

  bool CanRead() const;
  bool CanWrite() const;

 protected:
  const DWORD access_;
};

// An area's own form of file name: for a name of its form the opener sets `handled` and returns a
// handle (INVALID_HANDLE_VALUE with the error recorded on failure); other names leave `handled`
// false. `access` and `disposition` are CreateFileW's.
using NameOpener = HANDLE(std::u16string_view name, DWORD access, DWORD disposition, bool& handled);
// Adds `opener`; CreateFileW asks the openers in the order they were added before it looks for a
// device or a disk file. Adding one again has no effect.
void AddNameOpener(NameOpener* opener);

}  // namespace tova::file
