// Private pieces of the enable path shared by its source files.
#pragma once

#include <span>

#include "devdata.h"

namespace tova::driver {

// Steps of the device-block fill.
bool FillWpsDevData(DEVDATA* pdev, const BYTE* devmode, std::size_t devmodeLength, LPCWSTR deviceName);
void FillWpsDevCaps(DEVDATA* pdev, GDIINFO* out, ULONG outBytes);
bool FillWpsDevInfo(DEVDATA* pdev, DEVINFO* out, ULONG outBytes);
ULONG PickDefaultHTPatSize(ULONG x, ULONG y, bool smaller);
int GetDefaultScalingFactor1(const DriverDevmode& devmode, int fromRow, int toRow);
int NupFactor(int code, bool landscape, int w, int l, int x, int y);

// Halftone data file and printer data (brushes and pens). The lock of the halftone file is made once,
// by DrvEnableDriver; false when it cannot be.
bool CreateHalftoneFileLock();
bool GetBrushInfo(DEVDATA* pdev);
void GetRegData(DEVDATA* pdev);
DWORD ReadPrinterDataNumber(DEVDATA* pdev, const WCHAR* name, DWORD fallback);

}  // namespace tova::driver
