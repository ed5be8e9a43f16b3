// Entry points only the Windows 2000/XP user-mode driver has (user/).
#pragma once

#include "devdata.h"
#include "win/ddi_blt.h"

namespace tova::driver {

// Query 1 (user-mode driver): the u32 1 in a buffer of at least 4 bytes, else FALSE with
// ERROR_INSUFFICIENT_BUFFER; any other query FALSE.
BOOL DrvQueryDriverInfo(DWORD query, PVOID buffer, DWORD size, PDWORD needed);
// Deletes the halftone-file critical section that DrvEnableDriver created.
void DrvDisableDriver();
// A stretch with a four-byte raster operation: source-less operations fill the destination with the
// brush, a 1-bit source that needs no stretching goes through the bit-block path, other sources
// through the driver's halftoning or the engine's stretch.
BOOL DrvStretchBltROP(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                      POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode,
                      BRUSHOBJ* brush, ROP4 rop4);

}  // namespace tova::driver
