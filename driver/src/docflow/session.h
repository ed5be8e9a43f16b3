// The resource store of a document (`Session`): the driver's mirror of the renderer's directory of
// 2048 slots. It assigns slot ids, creates resources, keeps a window of slots for the band bitmaps
// the renderer produces, packs the directory when it is nearly full and sends resources and lists
// through the device's page output. It also keeps the document's intermediate-stream writer, which
// only the stream output uses, so that a reset moves the two together.
#pragma once

#include <array>

#include "qpdrv.h"
#include "resolution_table.h"
#include "resource.h"

namespace tova::driver {

class Session {
 public:
  static constexpr WORD kSlots = 2048;
  static constexpr WORD kLastSlot = 2046;                               // slot 2047 is never used
  static constexpr WORD kBrushMapSize = kResolution600.patternEntries;  // the larger pattern block

  explicit Session(DEVDATA* pdev);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool valid() const { return valid_ != 0; }
  DEVDATA* pdev() const { return pdev_; }
  // The document's intermediate-stream writer (stream output only).
  QPDrv& qp() { return qp_; }
  WORD windowSize() const;
  WORD windowFirst() const { return windowFirst_; }
  WORD windowLast() const { return windowLast_; }
  WORD nextFree() const { return nextFree_; }
  Resource* At(WORD slot) const { return slot < kSlots ? slots_[slot] : nullptr; }
  bool InWindow(WORD slot) const { return slot >= windowFirst_ && slot <= windowLast_; }
  WORD CurrentPage() const { return WORD(pdev_->pageNumber); }

  // Passes the device block's copy count to the page output.
  bool ChangeCopyCount();

  // ---- resources ----
  GSobj* CurrentGS();
  GSobj* NewGS();
  BRobj* New128BR(const BYTE* pattern);
  BRobj* New128BR(const DWORD* rows);
  // A drawing's bitmap with rows; null when memory runs out or the rows exceed one frame.
  BMobj* NewBM(BYTE xSkip, WORD width, WORD height, WORD band);
  // A band bitmap without rows at `slot` of the window.
  BMobj* NewHREBM(BYTE xSkip, WORD width, WORD height, WORD band, WORD slot);
  // The uid to select for a brush id: built-in ids, downloaded slots, or a downloaded halftone
  // pattern (created on first use); 0 when memory runs out.
  WORD PredefinedBR(WORD id);
  // The pattern-block entry of a predefined id, 0 when it has none.
  static WORD IndexFromPreID(WORD id);
  bool SetResLastPage(WORD slot);
  void DestroyResource(WORD slot);
  // Every object, or (all false) every object outside the window; forgets the current glyph set
  // and the brush map.
  void DeleteAllResources(bool all);

  // ---- window and packing ----
  void DeleteHRE();
  WORD MoveHREWindowAndResources(WORD newFirst);
  // Sends every band's list, destroys every resource outside the window and moves the window to 0.
  // Every band then has a new list: a caller holding one takes it again from the sheet.
  void PackResDir();
  // Packs when fewer than `n` slots are left; true when it packed.
  bool HandleResStoreNearFull(WORD n);

  // ---- sending ----
  // A resource of the whole page to the page output; size + 4, or 0.
  DWORD SendData(Resource* r);
  // The object for band `band` to the page output (flag 0x80, or 0xC0 to render now); size + 4, or 0.
  // Any failure disables the store for the rest of the document.
  DWORD SendDataUMPD(Resource* r, WORD band, bool renderNow);

  // ---- N-up state of the sheet (document flow) ----
  DWORD nupPending = 0;
  DWORD sheetPrinted = 1;
  WORD pagesOnSheet = 0;
  WORD pagesPerSheet = 1;
  // A sheet has been started in the stream (KVD_PageInfo written) and not yet ended.
  bool sheetOpen = false;

  // A reset moves the document to another device block.
  void MoveTo(DEVDATA* to);

 private:
  // The slot for a new downloaded resource, packing first when the directory is full; 0 when none.
  bool TakeSlot();
  template <class T>
  T* Store(T* obj);
  bool WriteDataFrame(Resource* r, WORD size, bool list);

  DWORD valid_ = 1;
  std::array<Resource*, kSlots> slots_{};
  std::array<WORD, kBrushMapSize> brushMap_{};
  SHORT currentGS_ = -1;
  WORD nextFree_ = 0;
  WORD windowFirst_ = 0;
  WORD windowLast_ = 0;
  QPDrv qp_;
  // The segments of the object being sent.
  std::array<FRAMEtag, kMaxFrameEntries> frames_{};
  DEVDATA* pdev_;
};

// ---- what the store asks of the open sheet (pdev->page, when there is one; sheet.cpp) ----
// Packing: every band's list goes out before the store forgets the resources outside the window.
void SendSheetBands(DEVDATA* pdev);
// The window moved: band `band` continues from its bitmap, now at `slot`.
void ContinueBandAt(DEVDATA* pdev, WORD band, WORD slot);
// A bitmap of band `band` was made: the band's list counts its bytes.
void CountBandBitmap(DEVDATA* pdev, WORD band, WORD bytes);

}  // namespace tova::driver
