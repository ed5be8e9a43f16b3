// The renderer handle: its two resource directories, its list queue and the built-in brushes.
// Typed results here; the exports turn them into the renderer's result codes and the last error.
#pragma once

#include <cstdint>

#include "renderer/rpl_format.h"
#include "win/windef.h"

namespace tova::hre {

enum class Status : std::uint8_t {
  Ok,
  Ignored,      // an object of no class the renderer stores: accepted, nothing kept
  BadHandle,    // the token names no renderer record
  BadUid,       // a resource uid not below 2048
  BadArgument,  // a malformed gather array or band bitmap
  NoMemory,
};

// The record behind a handle token, in a moveable global block whose handle is the token.
struct HreRecord {
  DWORD self;            // the token
  WORD flags;            // as given to Open; changes nothing
  WORD downloadedSize;   // kDownloadedSlots
  HreDirEntry* downloaded;
  WORD residentSize;     // kResidentSlots
  HreDirEntry* resident;
  HreListNode* queueHead;  // lists written and not yet executed, oldest first
  HreListNode* queueTail;
};

HANDLE Open(DWORD flags);  // null when memory runs out
Status Close(HANDLE h);
Status Delete(HANDLE h, DWORD uid);
Status Write(HANDLE h, const FRAMEtag* frames, UINT count);
// `firstRow` gets the first row of the last list executed, or -1 when none was.
Status Execute(HANDLE h, const BITMAP* band, long& firstRow);
Status ExecuteRpl(HANDLE h, const HreDirEntry* directory, const HreListNode* chain, const BITMAP* band);

}  // namespace tova::hre
