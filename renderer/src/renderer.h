// The renderer handle: its two resource directories, its list queue and the built-in brushes.
// Typed results here; the exports turn them into the renderer's result codes and the last error.
#pragma once

#include <cstdint>

#include "renderer/rpl_format.h"
#include "win/handles.h"
#include "win/windef.h"

namespace tova::hre {

enum class Status : std::uint8_t {
  Ok,
  Ignored,      // an object of no class the renderer stores: accepted, nothing kept
  BadHandle,    // not a live renderer handle (closed, stale, forged, or of another kind)
  BadUid,       // a resource uid not below 2048
  BadArgument,  // a malformed gather array or band bitmap
  NoMemory,
};

// The record behind a handle: an object of the layer's handle table, looked up into a counted
// reference for the length of one call. Closing the handle ends it at once; what it owns is freed
// with the last reference.
struct HreRecord final : tova::HandleObject {
  HreRecord() = default;
  HreRecord(const HreRecord&) = delete;
  HreRecord& operator=(const HreRecord&) = delete;
  ~HreRecord() override;

  WORD flags = 0;                     // as given to Open; changes nothing
  HreDirEntry* downloaded = nullptr;  // kDownloadedSlots
  HreDirEntry* resident = nullptr;    // kResidentSlots
  HreListNode* queueHead = nullptr;   // lists written and not yet executed, oldest first
  HreListNode* queueTail = nullptr;
};

HANDLE Open(DWORD flags);  // null when memory (or the handle table) runs out
Status Close(HANDLE h);
Status Delete(HANDLE h, DWORD uid);
Status Write(HANDLE h, const FRAMEtag* frames, UINT count);
// `firstRow` gets the first row of the last list executed, or -1 when none was.
Status Execute(HANDLE h, const BITMAP* band, long& firstRow);
Status ExecuteRpl(HANDLE h, const HreDirEntry* directory, const HreListNode* chain, const BITMAP* band);

}  // namespace tova::hre
