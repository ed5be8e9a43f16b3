// The sheet (`page`): one per printed sheet, cut into bands of the device block's rows per band, each
// band with its own render-primitive list. It sends full bands to the renderer side (with the
// resources they use), keeps drawing on top of a band already rendered, sends empty bands as null
// bands, and places the logical pages of N-up printing.
#pragma once

#include "rplarray.h"
#include "rplobj.h"

namespace tova::driver {

struct Sheet {
  explicit Sheet(DEVDATA* pdev);
  ~Sheet() = default;
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;

  // Bands of the sheet: page rows / rows per band + 1; together they cover page rows + 1 rows (page
  // rows is the stored printable length, the raster lines announced to the printer less one).
  WORD BandCount() const;
  // Rows of band `band`: rows per band, the last band the rest.
  WORD BandRows(WORD band) const;

  // The band's list, created on demand; it takes the sheet's current placement.
  RPLobj* GetRPL(WORD band);
  // Sends the band's list (and the resources it uses) and returns the list that continues the band;
  // `printing` renders and compresses the band now. Null when memory ran out.
  RPLobj* NewRPL(WORD band, bool printing);
  // Sends every band's list in order; with `nullBands` a band nobody drew on goes out as a null band.
  // False when memory ran out; the bands not sent then go out as null bands (with `nullBands`).
  bool HREPrint(bool nullBands);
  // Prints the sheet: every band, the page's bitmaps, the page-end frame. False when memory ran out
  // or a write failed; the page-end frame is written in any case.
  bool Print();
  // After the band-bitmap window moved: the band's list becomes the redraw prelude at `slot`.
  void GenerateNewHreRPLForBand(WORD band, WORD slot);
  bool SendDataNullBand(WORD band, DEVDATA* pdev, WORD bandCount);
  bool SendRPLwHEADER(WORD band, DEVDATA* pdev);

  // The band bitmap as the renderer side allocates it (`SetupBitmapHeaderForHreRpl`).
  struct BandBitmap {
    WORD width;
    WORD height;
    std::size_t lineBytes;
  };
  BandBitmap SetupBitmapHeaderForHreRpl() const;
  // Where the sheet's band lists sit, with its current placement.
  BandLayout Layout() const { return BandLayout{rowsPerBand, pageRows, placementFlags, xOffset, yOffset}; }

  ObjectArray bands;
  DWORD printing = 0;
  DEVDATA* pdev;
  WORD pageStamp;
  WORD pageRows;
  WORD rowsPerBand;
  WORD placementFlags = 0;
  SHORT xOffset = 0;
  SHORT yOffset = 0;

 private:
  enum class Sent { No, Yes };
  // NewRPL's work; `sent` tells whether the band's list went out.
  RPLobj* SendBand(WORD band, bool printing, Sent* sent);
  RPLobj* NewList(WORD band);
  // The redraw prelude: the band as rendered so far, copied from its bitmap at `slot`.
  RPLobj* Prelude(WORD band, WORD slot, DWORD bitmapBytes);
};

// Creates the sheet of a new page (which also rearranges the band-bitmap window) into pdev->page.
Sheet* CreateSheet(DEVDATA* pdev);
void FreeSheet(DEVDATA* pdev);
// The placement of the logical page being started on the N-up sheet.
void GetPageShiftInfo(DEVDATA* pdev);

}  // namespace tova::driver
