// Engine surfaces, palettes and devices.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gdi/front_p.h"
#include "win/gdi_objects.h"
#include "win/memory.h"
#include "win/winddi.h"

namespace {

// The SURFOBJ is a member and the map holds each Surface through a pointer, so the address
// EngLockSurface hands out stays the same while other surfaces come and go.
struct Surface {
  SURFOBJ so{};
  std::vector<BYTE> bits;  // engine-managed bitmaps only
  HDEV associated = nullptr;
  FLONG hooks = 0;
  bool ownsBits = false;
};

struct Palette {
  ULONG mode;
  std::vector<ULONG> colors;
};

// One lock guards both maps and the counter. Surfaces and palettes take handles from the same
// counter, so a surface and a palette do not share a value.
struct Tables {
  std::mutex lock;
  std::unordered_map<HSURF, std::unique_ptr<Surface>> surfaces;
  std::unordered_map<HPALETTE, std::unique_ptr<Palette>> palettes;
  std::uintptr_t next = 0x1000;
};

// Allocated once and not destroyed, so calls made while the process exits still find the tables.
Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

// Zero marks a format not listed here; both surface creators reject it.
ULONG BitsPerPixel(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

HSURF NewSurface(std::unique_ptr<Surface> s) {
  auto& t = tables();
  std::lock_guard g(t.lock);
  auto h = reinterpret_cast<HSURF>(t.next);
  t.next += 4;
  // The handle goes into the SURFOBJ before the move, because SurfaceHooks later finds the surface
  // through it.
  s->so.hsurf = h;
  t.surfaces[h] = std::move(s);
  return h;
}

}  // namespace

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG iFormat) {
  if (size.cx <= 0 || size.cy <= 0 || BitsPerPixel(iFormat) == 0)
    return tova::Fail(ERROR_INVALID_PARAMETER, HSURF(nullptr));
  if (tova::fault::AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HSURF(nullptr));
  auto s = std::make_unique<Surface>();
  s->so.dhsurf = dhsurf;
  s->so.sizlBitmap = size;
  s->so.iBitmapFormat = iFormat;
  // No pixel memory is set up: pvBits and pvScan0 stay null.
  s->so.iType = STYPE_DEVICE;
  return NewSurface(std::move(s));
}

HBITMAP EngCreateBitmap(SIZEL size, LONG width, ULONG iFormat, FLONG flags, PVOID bits) {
  ULONG bpp = BitsPerPixel(iFormat);
  if (size.cx <= 0 || size.cy <= 0 || bpp == 0) return tova::Fail(ERROR_INVALID_PARAMETER, HBITMAP(nullptr));
  if (tova::fault::AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HBITMAP(nullptr));
  auto s = std::make_unique<Surface>();
  // A positive width is the scan line length in bytes. Otherwise the line is rounded up to 32
  // bits: 10 pixels at 24 bpp are 240 bits, giving 8 words or 32 bytes.
  LONG stride = width > 0 ? width : LONG(((std::uint64_t(size.cx) * bpp + 31) / 32) * 4);
  s->so.sizlBitmap = size;
  s->so.iBitmapFormat = iFormat;
  s->so.iType = STYPE_BITMAP;
  s->so.cjBits = ULONG(std::uint64_t(stride) * size.cy);
  // Caller's pixels are used in place, not copied, so they must outlive the surface.
  if (bits) {
    s->so.pvBits = bits;
  } else {
    s->bits.assign(s->so.cjBits, 0);
    s->so.pvBits = s->bits.data();
    s->ownsBits = true;
  }
  bool topDown = flags & BMF_TOPDOWN;
  s->so.fjBitmap = topDown ? BMF_TOPDOWN : 0;
  s->so.lDelta = topDown ? stride : -stride;
  // Scan 0 is the top row. Bottom-up bitmaps store it last: with a stride of 32 and 3 rows,
  // pvScan0 is pvBits + 64 and lDelta is -32, so the third row lies at pvBits.
  s->so.pvScan0 = topDown ? s->so.pvBits : static_cast<BYTE*>(s->so.pvBits) + std::size_t(stride) * (size.cy - 1);
  return NewSurface(std::move(s));
}

BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG hooks) {
  auto& t = tables();
  std::lock_guard g(t.lock);
  auto it = t.surfaces.find(hsurf);
  if (it == t.surfaces.end()) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  it->second->associated = hdev;
  it->second->hooks = hooks;
  it->second->so.hdev = hdev;
  return TRUE;
}

BOOL EngDeleteSurface(HSURF hsurf) {
  auto& t = tables();
  std::lock_guard g(t.lock);
  // Erasing frees the SURFOBJ and any engine-managed pixels, which ends pointers obtained from
  // EngLockSurface.
  return t.surfaces.erase(hsurf) ? TRUE : tova::Fail(ERROR_INVALID_HANDLE, FALSE);
}

// The mutex covers only the lookup and no lock count is kept. An unknown handle gives null without
// recording an error.
SURFOBJ* EngLockSurface(HSURF hsurf) {
  auto& t = tables();
  std::lock_guard g(t.lock);
  auto it = t.surfaces.find(hsurf);
  return it == t.surfaces.end() ? nullptr : &it->second->so;
}

void EngUnlockSurface(SURFOBJ*) {}

// Goes through the table, since the hooks sit beside the SURFOBJ, not in it. A surface that was
// never associated yields 0.
FLONG tova::gdi::SurfaceHooks(const SURFOBJ* so) {
  if (!so) return 0;
  auto& t = tables();
  std::lock_guard g(t.lock);
  auto it = t.surfaces.find(so->hsurf);
  return it == t.surfaces.end() ? 0 : it->second->hooks;
}

HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG, FLONG, FLONG) {
  if (iMode == PAL_INDEXED && cColors && !pulColors) return tova::Fail(ERROR_INVALID_PARAMETER, HPALETTE(nullptr));
  if (tova::fault::AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HPALETTE(nullptr));
  auto p = std::make_unique<Palette>();
  p->mode = iMode;
  // The colours are copied; for other modes the list stays empty.
  if (iMode == PAL_INDEXED) p->colors.assign(pulColors, pulColors + cColors);
  auto& t = tables();
  std::lock_guard g(t.lock);
  auto h = reinterpret_cast<HPALETTE>(t.next);
  t.next += 4;
  t.palettes[h] = std::move(p);
  return h;
}

BOOL EngDeletePalette(HPALETTE hpal) {
  auto& t = tables();
  std::lock_guard g(t.lock);
  return t.palettes.erase(hpal) ? TRUE : tova::Fail(ERROR_INVALID_HANDLE, FALSE);
}

namespace tova::gdi {

// An HDEV is the address of this struct, so there is no table lookup to catch a stale one.
struct EngineDevice {
  DeviceInfo info;
  DriverEntries entries;
  bool hasEntries = false;
};

void SetDeviceEntries(HDEV hdev, const DriverEntries& entries) {
  if (!hdev) return;
  auto* d = reinterpret_cast<EngineDevice*>(hdev);
  d->entries = entries;
  d->hasEntries = true;
}

const DriverEntries* DeviceEntries(HDEV hdev) {
  if (!hdev) return nullptr;
  auto* d = reinterpret_cast<EngineDevice*>(hdev);
  // Null until SetDeviceEntries has run. The pointer leads into the device and ends with it.
  return d->hasEntries ? &d->entries : nullptr;
}

HDEV CreateEngineDevice(const DeviceInfo& info) { return reinterpret_cast<HDEV>(new EngineDevice{info}); }
void DeleteEngineDevice(HDEV hdev) { delete reinterpret_cast<EngineDevice*>(hdev); }

}  // namespace tova::gdi

// The returned strings live as long as the device.
LPWSTR EngGetDriverName(HDEV hdev) {
  if (!hdev) return nullptr;
  // A device opened without driver files yields an empty string, not null.
  return reinterpret_cast<tova::gdi::EngineDevice*>(hdev)->info.driverPath.data();
}

LPWSTR EngGetPrinterDataFileName(HDEV hdev) {
  if (!hdev) return nullptr;
  return reinterpret_cast<tova::gdi::EngineDevice*>(hdev)->info.dataFilePath.data();
}
