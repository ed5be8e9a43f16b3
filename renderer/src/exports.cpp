// TOVM2RDN's exports: the one edge where typed results become the renderer's result codes and the
// thread's last error.
#include "renderer/hre.h"
#include "renderer.h"

namespace {

using tova::hre::Status;

// Every failure of the renderer's exports passes through here.
[[gnu::noinline]] UINT Failed(DWORD error) {
  tova::RecordError(error);
  return HRE_FAILED;
}

UINT ToResult(Status s, UINT success) {
  switch (s) {
    case Status::Ok:
    case Status::Ignored: return success;
    case Status::BadHandle: return Failed(ERROR_INVALID_HANDLE);
    case Status::BadUid:
    case Status::BadArgument: return Failed(ERROR_INVALID_PARAMETER);
    case Status::NoMemory: return Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  return Failed(ERROR_INVALID_FUNCTION);
}

}  // namespace

extern "C" {

HRE_EXPORT HANDLE WINAPI hHREOpen(DWORD flags) noexcept {
  HANDLE h = tova::hre::Open(flags);
  if (!h) Failed(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

HRE_EXPORT UINT WINAPI uiHREClose(HANDLE handle) noexcept { return ToResult(tova::hre::Close(handle), HRE_OK); }

HRE_EXPORT UINT WINAPI uiHREDelete(HANDLE handle, DWORD uid) noexcept {
  return ToResult(tova::hre::Delete(handle, uid), HRE_OK);
}

HRE_EXPORT UINT WINAPI uiHREExecute(HANDLE handle, const BITMAP* band, RECT* out) noexcept {
  long firstRow;
  const Status s = tova::hre::Execute(handle, band, firstRow);
  if (s == Status::Ok && out) {
    *out = firstRow < 0 ? RECT{0, 0, 0, 0}
                        : RECT{0, LONG(firstRow), band->bmWidth, LONG(firstRow) + band->bmHeight};
  }
  return ToResult(s, HRE_EXECUTED);
}

HRE_EXPORT UINT WINAPI uiHREExecuteRPL(HANDLE handle, const HreDirEntry* directory, const HreListNode* chain,
                                       const BITMAP* band) noexcept {
  return ToResult(tova::hre::ExecuteRpl(handle, directory, chain, band), HRE_EXECUTED);
}

HRE_EXPORT UINT WINAPI uiHREWrite(HANDLE handle, const FRAMEtag* frames, UINT count) noexcept {
  return ToResult(tova::hre::Write(handle, frames, count), HRE_OK);
}

}  // extern "C"
