// TOVM2RDN's exports: the one edge where typed results become the renderer's result codes and the
// thread's last error. Every export runs through the layer's guard.
#include "renderer.h"
#include "renderer/hre.h"
#include "win/export.h"

namespace {

using tova::hre::Status;

// Every failure of the renderer's exports passes through here.
[[gnu::noinline]] UINT Failed(DWORD error) { return tova::Fail(error, HRE_FAILED); }

// Success is a parameter because the exports differ in it: the execute calls pass HRE_EXECUTED,
// the others HRE_OK. Ignored returns the same value as Ok and sets no error here, so a caller
// cannot tell the two apart by the result.
UINT ToResult(Status s, UINT success) {
  switch (s) {
    case Status::Ok:
    case Status::Ignored: return success;
    case Status::BadHandle: return Failed(ERROR_INVALID_HANDLE);
    case Status::BadUid:
    case Status::BadArgument: return Failed(ERROR_INVALID_PARAMETER);
    case Status::NoMemory: return Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Reached only by a status that no case names, since the switch has no default.
  return Failed(ERROR_INVALID_FUNCTION);
}

}  // namespace

TOVA_EXPORT HANDLE WINAPI hHREOpen(DWORD flags) noexcept {
  return tova::Guarded(HANDLE(nullptr), [&] {
    HANDLE h = tova::hre::Open(flags);
    // Open yields only a handle and no status, so any null is reported as out of memory.
    if (!h) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    return h;
  });
}

TOVA_EXPORT UINT WINAPI uiHREClose(HANDLE handle) noexcept {
  return tova::Guarded(HRE_FAILED, [&] { return ToResult(tova::hre::Close(handle), HRE_OK); });
}

TOVA_EXPORT UINT WINAPI uiHREDelete(HANDLE handle, DWORD uid) noexcept {
  return tova::Guarded(HRE_FAILED, [&] { return ToResult(tova::hre::Delete(handle, uid), HRE_OK); });
}

TOVA_EXPORT UINT WINAPI uiHREExecute(HANDLE handle, const BITMAP* band, RECT* out) noexcept {
  return tova::Guarded(HRE_FAILED, [&] {
    long firstRow;
    const Status s = tova::hre::Execute(handle, band, firstRow);
    // Only Ok fills the rectangle; on Ignored it stays untouched although HRE_EXECUTED is
    // returned. A negative firstRow gives an empty one. First row 100 with a band 64 high gives
    // top 100 and bottom 164, the bottom being exclusive.
    if (s == Status::Ok && out) {
      *out = firstRow < 0 ? RECT{0, 0, 0, 0} : RECT{0, LONG(firstRow), band->bmWidth, LONG(firstRow) + band->bmHeight};
    }
    return ToResult(s, HRE_EXECUTED);
  });
}

TOVA_EXPORT UINT WINAPI uiHREExecuteRPL(HANDLE handle, const HreDirEntry* directory, const HreListNode* chain,
                                        const BITMAP* band) noexcept {
  return tova::Guarded(HRE_FAILED,
                       [&] { return ToResult(tova::hre::ExecuteRpl(handle, directory, chain, band), HRE_EXECUTED); });
}

// Neither frames nor count is checked here; the result rests on the status from Write.
TOVA_EXPORT UINT WINAPI uiHREWrite(HANDLE handle, const FRAMEtag* frames, UINT count) noexcept {
  return tova::Guarded(HRE_FAILED, [&] { return ToResult(tova::hre::Write(handle, frames, count), HRE_OK); });
}
