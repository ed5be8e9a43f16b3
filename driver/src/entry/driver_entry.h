// Entry points of the graphics driver and its entry table.
#pragma once

#include <cstddef>

#include "devdata.h"

namespace tova::driver {

inline constexpr ULONG kEntryCount = 22;
extern const DRVFN gadrvfn[kEntryCount];

BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data);
// Bytes of a device mode as the engine hands it over (dmSize + dmDriverExtra); 0 for none, and for
// one whose dmSize is shorter than the header that holds the two sizes.
std::size_t DevmodeLength(const void* devmode);
inline constexpr std::size_t kDevmodeHeaderBytes = offsetof(PublicDevmode, dmDriverExtra) + 2;  // 72
DHPDEV DrvEnablePDEV(void* devmode, LPWSTR logicalAddress, ULONG patternCount, HSURF* patterns, ULONG capsBytes,
                     ULONG* caps, ULONG devInfoBytes, DEVINFO* devInfo, HDEV hdev, LPWSTR deviceName, HANDLE printer);
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev);
BOOL DrvResetPDEV(DHPDEV oldPdev, DHPDEV newPdev);
void DrvDisablePDEV(DHPDEV dhpdev);
HSURF DrvEnableSurface(DHPDEV dhpdev);
void DrvDisableSurface(DHPDEV dhpdev);

}  // namespace tova::driver
