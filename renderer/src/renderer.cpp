// Renderer handles: open, close, resource directories, the list queue and its execution. Everything
// a handle owns lives in the layer's global memory; nothing is kept module-wide but the built-in
// brushes, which never change.
#include "renderer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "band.h"
#include "interpreter.h"
#include "win/memory.h"

namespace tova::hre {

using namespace tova::rpl;

namespace {

// ---- Built-in resources (PCR) ----------------------------------------------------------------------

constexpr std::array<std::uint8_t, kBrushSize> BuiltinBrush(std::uint16_t uid, std::uint8_t fill) {
  std::array<std::uint8_t, kBrushSize> b{};
  b[2] = std::uint8_t(uid >> 8);
  b[3] = std::uint8_t(uid);
  b[kHdrClass] = std::uint8_t(ResourceClass::Brush);
  for (std::size_t i = kResourceHeaderSize; i < b.size(); ++i) b[i] = fill;
  return b;
}

constexpr auto kWhiteBrushBytes = BuiltinBrush(kWhiteBrush, 0x00);
constexpr auto kBlackBrushBytes = BuiltinBrush(kBlackBrush, 0xFF);
constexpr auto kHollowBrushBytes = BuiltinBrush(kHollowBrush, 0x00);

// One-segment objects; directory entries point at them and nothing ever writes them.
FRAMEtag gWhiteBrushFrame[1] = {{0, WORD(kBrushSize), kWhiteBrushBytes.data()}};
FRAMEtag gBlackBrushFrame[1] = {{0, WORD(kBrushSize), kBlackBrushBytes.data()}};
FRAMEtag gHollowBrushFrame[1] = {{0, WORD(kBrushSize), kHollowBrushBytes.data()}};

struct BuiltinEntry {
  std::uint32_t uid;
  FRAMEtag* frames;  // null: the uid stays empty
};

constexpr std::array<BuiltinEntry, 6> MakeHatchTable() {
  std::array<BuiltinEntry, 6> t{};
  for (std::uint32_t i = 0; i < t.size(); ++i) t[i] = {kHatchFirst + i, nullptr};
  return t;
}
std::array<BuiltinEntry, 65> MakeGreyTable() {
  std::array<BuiltinEntry, 65> t{};
  t[0] = {kWhiteBrush, gWhiteBrushFrame};
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = {kBlackBrush, gBlackBrushFrame};
  return t;
}

const std::array<BuiltinEntry, 6> kPcrHatch300 = MakeHatchTable();
const std::array<BuiltinEntry, 65> kPcrBrush300 = MakeGreyTable();
const std::array<BuiltinEntry, 1> kPcrHollowFrame0 = {{{kHollowBrush, gHollowBrushFrame}}};

// Fills the resident directory from the three tables in order; a uid outside the built-in range
// stops the filling and the directory keeps what was filled.
void FillResident(HreDirEntry* resident) {
  for (auto table : {std::span<const BuiltinEntry>(kPcrHatch300), std::span<const BuiltinEntry>(kPcrBrush300),
                     std::span<const BuiltinEntry>(kPcrHollowFrame0)}) {
    for (const BuiltinEntry& e : table) {
      if (e.uid < kResidentBase || e.uid >= kResidentBase + kResidentSlots) return;
      resident[e.uid - kResidentBase] = HreDirEntry{0, e.frames ? 1u : 0u, e.frames};
    }
  }
}

// ---- Memory ----------------------------------------------------------------------------------------

template <class T>
T* AllocZeroed(std::size_t bytes) {
  return static_cast<T*>(GlobalAlloc(GPTR, bytes));  // a fixed block: the handle is the address
}
void Free(void* p) {
  if (p) GlobalFree(p);
}

void ReleaseSlot(HreDirEntry& e) {
  Free(e.frames);
  e = HreDirEntry{};
}

void ReleaseQueue(HreRecord& r) {
  for (HreListNode* n = r.queueHead; n;) {
    HreListNode* next = n->next;
    Free(n);  // node and its gather array are one block
    n = next;
  }
  r.queueHead = r.queueTail = nullptr;
}

void ReleaseAll(HreRecord& r) {
  ReleaseQueue(r);
  if (r.downloaded)
    for (std::uint32_t i = 0; i < kDownloadedSlots; ++i) ReleaseSlot(r.downloaded[i]);
  Free(r.downloaded);
  Free(r.resident);  // built-in entries point at static frames
  r.downloaded = r.resident = nullptr;
}

// The record itself lives in the layer's global memory too, so that allocation faults reach it.
template <class T>
struct GlobalAllocator {
  using value_type = T;
  GlobalAllocator() = default;
  template <class U>
  GlobalAllocator(const GlobalAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = GlobalAlloc(GMEM_FIXED, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { GlobalFree(p); }
  template <class U>
  bool operator==(const GlobalAllocator<U>&) const {
    return true;
  }
};

// ---- Handle resolution -----------------------------------------------------------------------------

std::shared_ptr<HreRecord> Find(HANDLE h) { return tova::LookupHandleAs<HreRecord>(h); }

// ---- Bands -----------------------------------------------------------------------------------------

// Coordinates in lists are 16-bit, so a band is at most 32767 pixels in each direction.
constexpr LONG kMaxBandSide = 0x7FFF;

bool ToBand(const BITMAP* bm, Band& band) {
  if (!bm || !bm->bmBits || bm->bmWidth <= 0 || bm->bmHeight <= 0 || bm->bmWidth > kMaxBandSide ||
      bm->bmHeight > kMaxBandSide || bm->bmWidthBytes < (bm->bmWidth + 7) / 8)
    return false;
  band.bits = static_cast<std::uint8_t*>(bm->bmBits);
  band.width = bm->bmWidth;
  band.rows = bm->bmHeight;
  band.rowBytes = std::size_t(bm->bmWidthBytes);
  return true;
}

bool GatherValid(const FRAMEtag* frames, UINT count) {
  if (!frames || count == 0 || count > 0xFFFF) return false;
  for (UINT i = 0; i < count; ++i)
    if (frames[i].length && !frames[i].data) return false;
  return frames[0].length >= kResourceHeaderSize;
}

}  // namespace

HreRecord::~HreRecord() { ReleaseAll(*this); }

HANDLE Open(DWORD flags) {
  std::shared_ptr<HreRecord> r;
  try {
    r = std::allocate_shared<HreRecord>(GlobalAllocator<HreRecord>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  r->downloaded = AllocZeroed<HreDirEntry>(sizeof(HreDirEntry) * kDownloadedSlots);
  r->resident = AllocZeroed<HreDirEntry>(sizeof(HreDirEntry) * kResidentSlots);
  if (!r->downloaded || !r->resident) return nullptr;  // the record frees what it got
  FillResident(r->resident);
  r->flags = WORD(flags);
  return tova::InsertHandle(std::move(r));
}

Status Close(HANDLE h) {
  // Dead at once; a call in progress on another thread keeps the record until it returns.
  return tova::CloseHandleAs<HreRecord>(h) ? Status::Ok : Status::BadHandle;
}

Status Delete(HANDLE h, DWORD uid) {
  const std::shared_ptr<HreRecord> r = Find(h);
  if (!r) return Status::BadHandle;
  if (uid >= kDownloadedSlots) return Status::BadUid;
  ReleaseSlot(r->downloaded[uid]);
  // Lists queued before the delete may name the uid; they go with it rather than run without it.
  ReleaseQueue(*r);
  return Status::Ok;
}

Status Write(HANDLE h, const FRAMEtag* frames, UINT count) {
  const std::shared_ptr<HreRecord> r = Find(h);
  if (!r) return Status::BadHandle;
  if (!GatherValid(frames, count)) return Status::BadArgument;
  const auto* head = static_cast<const std::uint8_t*>(frames[0].data);
  const std::size_t gatherBytes = sizeof(FRAMEtag) * count;
  switch (LoadBe16(head + kHdrFlags)) {
    case std::uint16_t(ResourceClass::GlyphSet):
    case std::uint16_t(ResourceClass::Brush):
    case std::uint16_t(ResourceClass::Bitmap): {
      const std::uint32_t uid = LoadBe32(head + kHdrUid);
      if (uid >= kDownloadedSlots) return Status::BadUid;
      HreDirEntry& slot = r->downloaded[uid];
      ReleaseSlot(slot);
      auto* copy = AllocZeroed<FRAMEtag>(gatherBytes);
      if (!copy) return Status::NoMemory;
      std::memcpy(copy, frames, gatherBytes);
      slot = HreDirEntry{0, count, copy};
      return Status::Ok;
    }
    case std::uint16_t(ResourceClass::List): {
      auto* node = AllocZeroed<HreListNode>(sizeof(HreListNode) + gatherBytes);
      if (!node) return Status::NoMemory;
      node->frames = reinterpret_cast<FRAMEtag*>(node + 1);
      node->count = count;
      std::memcpy(node->frames, frames, gatherBytes);
      if (r->queueTail)
        r->queueTail->next = node;
      else
        r->queueHead = node;
      r->queueTail = node;
      return Status::Ok;
    }
    default: return Status::Ignored;  // flag byte still set, or no class the renderer keeps
  }
}

Status Execute(HANDLE h, const BITMAP* bm, long& firstRow) {
  firstRow = -1;
  const std::shared_ptr<HreRecord> r = Find(h);
  if (!r) return Status::BadHandle;
  Band band;
  if (!ToBand(bm, band)) return Status::BadArgument;
  const Directories dirs{r->downloaded, r->resident};
  while (HreListNode* node = r->queueHead) {
    if (auto first = DoRpl(dirs, node->frames, node->count, band)) firstRow = *first;
    r->queueHead = node->next;
    Free(node);
  }
  r->queueTail = nullptr;
  return Status::Ok;
}

Status ExecuteRpl(HANDLE h, const HreDirEntry* directory, const HreListNode* chain, const BITMAP* bm) {
  const std::shared_ptr<HreRecord> r = Find(h);
  if (!r) return Status::BadHandle;
  Band band;
  if (!ToBand(bm, band)) return Status::BadArgument;
  // The caller's directory stands in for the handle's own during this call only.
  const Directories dirs{directory, r->resident};
  for (const HreListNode* node = chain; node; node = node->next) DoRpl(dirs, node->frames, node->count, band);
  return Status::Ok;
}

}  // namespace tova::hre
