// The resource store: slots, brushes, the band-bitmap window, packing and sending.
#include "session.h"

#include "device/drvobj.h"
#include "device/enable_p.h"
#include "glyph_hooks.h"
#include "halftone_file.h"
#include "page_output.h"
#include "resolution_table.h"

namespace tova::driver {

namespace qp = tova::qpstream;

// Hands out resource slots in ascending order and sends the objects held in them. A new resource
// goes through TakeSlot, which may pack the directory, and then Store, which fills nextFree_ and
// advances it; band bitmaps instead go straight into a window of slots. Packing destroys what lies
// outside the window and may move the window down, so slot ids and lists obtained before a
// creating call can be stale after it. A failed send clears valid_, and later sends then return 0.
Session::Session(DEVDATA* pdev) : qp_(pdev, QpInfoFields(*pdev)), pdev_(pdev) {
  WORD size = windowSize();
  windowFirst_ = 0;
  windowLast_ = WORD(size - 1);
  nextFree_ = size;
  // Turns a percentage into 256ths: 150 becomes 384.
  pdev->overheadFactor = WORD(ReadPrinterDataNumber(pdev, u"OVERHEAD", 1) * 256 / 100);
}

Session::~Session() {
  for (WORD slot = 0; slot < kSlots; ++slot) DestroyResource(slot);
}

WORD Session::windowSize() const { return ForResolution(pdev_->resolution).bandWindow; }

bool Session::ChangeCopyCount() { return OutputOf(pdev_).CopyCount(pdev_, pdev_->copies); }

// ---- resources -----------------------------------------------------------------------------------

bool Session::TakeSlot() {
  if (nextFree_ > kLastSlot) {
    PackResDir();
    if (pdev_->outOfMemory) return false;
  }
  return nextFree_ <= kLastSlot;
}

template <class T>
T* Session::Store(T* obj) {
  // A failed creation does not use up the slot.
  if (!obj) return nullptr;
  slots_[nextFree_] = obj;
  ++nextFree_;
  return obj;
}

GSobj* Session::CurrentGS() {
  if (currentGS_ >= 0) {
    if (auto* gs = dynamic_cast<GSobj*>(slots_[WORD(currentGS_)])) {
      gs->pageLastUse = CurrentPage();
      return gs;
    }
  }
  return NewGS();
}

GSobj* Session::NewGS() {
  if (!TakeSlot()) return nullptr;
  // Read after TakeSlot, because packing changes nextFree_.
  WORD slot = nextFree_;
  GSobj* gs = Store(NewDriverObject<GSobj>(pdev_, pdev_, slot, CurrentPage()));
  if (gs) currentGS_ = SHORT(slot);
  return gs;
}

BRobj* Session::New128BR(const BYTE* pattern) {
  if (!TakeSlot()) return nullptr;
  return Store(NewDriverObject<BRobj>(pdev_, nextFree_, CurrentPage(), pattern));
}

BRobj* Session::New128BR(const DWORD* rows) {
  if (!TakeSlot()) return nullptr;
  return Store(NewDriverObject<BRobj>(pdev_, nextFree_, CurrentPage(), rows));
}

BMobj* Session::NewBM(BYTE xSkip, WORD width, WORD height, WORD band) {
  // Tested before TakeSlot, so that a bitmap that is too large cannot cause a packing.
  if (BMobj::DataBytes(xSkip, width, height) > BMobj::kMaxDataBytes) return nullptr;
  if (!TakeSlot()) return nullptr;
  BMobj* bm = NewDriverObject<BMobj>(pdev_, pdev_, nextFree_, CurrentPage(), xSkip, width, height, band, true);
  if (bm) CountBandBitmap(pdev_, band, bm->dataSize);
  if (bm && !bm->ok()) {
    DeleteDriverObject(bm);
    return nullptr;
  }
  return Store(bm);
}

BMobj* Session::NewHREBM(BYTE xSkip, WORD width, WORD height, WORD band, WORD slot) {
  if (!InWindow(slot)) return nullptr;
  // The slot may still hold an earlier bitmap, which would be lost if it were merely overwritten.
  DestroyResource(slot);
  BMobj* bm = NewDriverObject<BMobj>(pdev_, pdev_, slot, CurrentPage(), xSkip, width, height, band, false);
  if (bm) CountBandBitmap(pdev_, band, bm->dataSize);
  slots_[slot] = bm;
  return bm;
}

WORD Session::IndexFromPreID(WORD id) {
  if (id >= rpl::kHatchFirst && id <= rpl::kHatchLast) return WORD(id - rpl::kHatchFirst + halftone::kFirstHatchEntry);
  if (id >= rpl::kWhiteBrush && id <= rpl::kBlackBrush) return WORD(id - rpl::kWhiteBrush + halftone::kFirstGreyEntry);
  // Both ends belong to the range; 0x8310 gives the entry 16 past the first grey one.
  if (id >= 0x8300 && id <= 0x8400) return WORD(id - 0x8300 + halftone::kFirstGreyEntry);
  return 0;
}

WORD Session::PredefinedBR(WORD id) {
  // Without the top bit the id is already the slot of a downloaded brush.
  if (!(id & 0x8000)) return id;
  switch (id) {
    case rpl::kWhiteBrush:
    case rpl::kBlackBrush:
    case rpl::kHollowBrush: return id;
    case 0x8300: return rpl::kWhiteBrush;
    case 0x8400: return rpl::kBlackBrush;
    default: break;
  }
  WORD index = IndexFromPreID(id);
  // An id with no pattern of this resolution draws black rather than selecting an empty uid.
  if (index == 0 || index >= ForResolution(pdev_->resolution).patternEntries || index >= kBrushMapSize ||
      !pdev_->halftonePatternBlock)
    return rpl::kBlackBrush;
  // A map value of 0 can mean not downloaded, because nextFree_ starts past the window and so does
  // not give slot 0 to a brush.
  if (WORD slot = brushMap_[index]; slot && dynamic_cast<BRobj*>(slots_[slot])) {
    slots_[slot]->pageLastUse = CurrentPage();
    return slot;
  }
  const BYTE* pattern = halftone::EntryPattern(pdev_->halftonePatternBlock, index);
  BRobj* brush = New128BR(pattern);
  if (!brush) return 0;
  // Entered only after the creation, since New128BR may pack and packing clears the map.
  brushMap_[index] = brush->id();
  return brush->id();
}

bool Session::SetResLastPage(WORD slot) {
  Resource* r = At(slot);
  if (!r) return false;
  r->pageLastUse = CurrentPage();
  return true;
}

void Session::DestroyResource(WORD slot) {
  Resource* r = At(slot);
  if (!r) return;
  if (r->cls() == kClassGlyphSet) {
    // Every font forgets the glyphs that lived in this set, whichever way the set goes.
    ForgetGlyphSet(pdev_, slot);
    if (currentGS_ == SHORT(slot)) currentGS_ = -1;
  }
  // Otherwise a different brush placed in this slot later would be taken for the old pattern.
  if (r->cls() == kClassBrush)
    for (WORD& s : brushMap_)
      if (s == slot) s = 0;
  slots_[slot] = nullptr;
  DeleteDriverObject(r);
}

void Session::DeleteAllResources(bool all) {
  for (WORD slot = 0; slot < kSlots; ++slot)
    if (all || !InWindow(slot)) DestroyResource(slot);
  currentGS_ = -1;
  brushMap_.fill(0);
}

// ---- window and packing --------------------------------------------------------------------------

void Session::DeleteHRE() {
  WORD size = windowSize();
  bool empty = true;
  for (WORD slot = windowFirst_; slot <= windowLast_; ++slot) empty = empty && !slots_[slot];
  // A window of full size with nothing in it stays where it is, and so does the next free slot.
  if (empty && windowLast_ - windowFirst_ + 1 == size) return;
  // With a window of 16 slots and nextFree_ at 2000, the window becomes 2000 to 2015 and the old
  // bitmaps stay where they are. At 2031 the sum reaches 2047, so everything is destroyed and the
  // window restarts at 0.
  if (nextFree_ + size < kSlots - 1) {
    windowFirst_ = nextFree_;
  } else {
    DeleteAllResources(true);
    windowFirst_ = 0;
  }
  windowLast_ = WORD(windowFirst_ + size - 1);
  nextFree_ = WORD(windowLast_ + 1);
}

WORD Session::MoveHREWindowAndResources(WORD newFirst) {
  WORD span = WORD(windowLast_ - windowFirst_);
  // The window moves only if its new place ends below the current one. With 16 slots and a target
  // of 0, a window at 40 to 55 moves and 16 is returned; one at 10 to 25 stays and 26 is returned.
  if (newFirst + span >= windowFirst_) return WORD(windowLast_ + 1);
  for (WORD i = 0; i <= span; ++i) {
    WORD from = WORD(windowFirst_ + i), to = WORD(newFirst + i);
    Resource* r = slots_[from];
    if (!r) continue;
    DestroyResource(to);
    slots_[to] = r;
    slots_[from] = nullptr;
    // The low half of the uid is the slot and has to follow the move; the high half is kept.
    r->uid = (r->uid & 0xFFFF0000u) | to;
    ContinueBandAt(pdev_, i, to);
  }
  windowFirst_ = newFirst;
  windowLast_ = WORD(newFirst + span);
  return WORD(windowLast_ + 1);
}

void Session::PackResDir() {
  // The order matters: the lists go out while the resources they use still exist, and the window
  // moves last, when the slots below it are empty.
  SendSheetBands(pdev_);
  DeleteAllResources(false);
  ResetGlyphDirectory(pdev_);
  nextFree_ = MoveHREWindowAndResources(0);
}

bool Session::HandleResStoreNearFull(WORD n) {
  // For n = 10, nextFree_ at 2036 still passes, while 2037 packs.
  if (std::size_t(nextFree_) + n < kSlots - 1) return false;
  PackResDir();
  return true;
}

// ---- sending -------------------------------------------------------------------------------------

DWORD Session::SendData(Resource* r) {
  if (!valid_ || !r || r->frameEntries == 0) return 0;
  WORD size = r->BuildFrame(frames_.data());
  if (size && !OutputOf(pdev_).PageResource(pdev_, std::span(frames_.data(), r->frameEntries), size)) {
    valid_ = 0;
    return 0;
  }
  r->sentMark = 1;
  return DWORD(size) + 4;
}

bool Session::WriteDataFrame(Resource* r, WORD size, bool list) {
  const std::span<const FRAMEtag> entries(frames_.data(), r->frameEntries);
  // Summed in a wider type than WORD, so that long segments cannot wrap around and match the size
  // by chance.
  std::size_t total = 0;
  for (const FRAMEtag& e : entries) total += e.length;
  if (total != size) return false;
  std::optional<qp::ListGeometry> geometry;
  if (list) geometry = qp::ListGeometry{DWORD(pdev_->outputPrintableWidthFeed) + 1, pdev_->rowsPerBand};
  return OutputOf(pdev_).BandObject(pdev_, entries, geometry);
}

DWORD Session::SendDataUMPD(Resource* r, WORD band, bool renderNow) {
  if (!valid_ || !r || r->frameEntries == 0) return 0;
  r->SetFlag(renderNow ? kFlagStoreRender : kFlagStore);
  // Must come before BuildFrame, because a list writes its uid into the header there. With the
  // window at 16, the list of band 3 gets uid 0x00030013.
  r->SetBandNumber(band, WORD(windowFirst_ + band));
  WORD size = r->BuildFrame(frames_.data());
  bool list = r->cls() == kClassList;
  if (size == 0 || !WriteDataFrame(r, size, list)) {
    valid_ = 0;
    return 0;
  }
  // Only a list keeps its band number after sending; another object goes back to band 0.
  if (!list) r->SetBandNumber(0, r->id());
  if (!OutputOf(pdev_).Flush(pdev_)) {
    valid_ = 0;
    return 0;
  }
  return DWORD(size) + 4;
}

// Slots, ids and the window stay as they are; the objects, the stream writer and the store all
// switch to the new device block.
void Session::MoveTo(DEVDATA* to) {
  for (Resource* r : slots_)
    if (r) r->Rehome(to);
  qp_.MoveTo(to);
  pdev_ = to;
}

}  // namespace tova::driver
