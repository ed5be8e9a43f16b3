// Private parts of the GDI front shared by its files: the driver entries that set up and tear down a
// device.
#pragma once

#include "win/winddi.h"

namespace tova::gdi {

using PFN_DrvEnablePDEV = DHPDEV (*)(void*, LPWSTR, ULONG, HSURF*, ULONG, ULONG*, ULONG, DEVINFO*, HDEV, LPWSTR,
                                     HANDLE);
using PFN_DrvCompletePDEV = void (*)(DHPDEV, HDEV);
using PFN_DrvEnableSurface = HSURF (*)(DHPDEV);
using PFN_DrvDisableSurface = void (*)(DHPDEV);
using PFN_DrvDisablePDEV = void (*)(DHPDEV);

// The hook flags a driver associated with the surface (0 for none or an unknown surface).
FLONG SurfaceHooks(const SURFOBJ* so);

}  // namespace tova::gdi
