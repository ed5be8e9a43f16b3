// Filling the device block from the device mode: paper geometry, scaling and N-up factors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "enable_p.h"
#include "papers.h"
#include "resolution_table.h"
#include "tova/bytes.h"
#include "variant.h"
#include "win/spooler.h"
#include "win/text.h"

namespace tova::driver {

namespace {

// Resolution table: one entry per resolution and selection; the first word is the resolution and the
// second the selection word (bit 1 = in use). The rest describes the band geometry at that resolution.
// The band heights come from resolution_table.h.
constexpr WORD kRows300 = kResolution300.rowsPerBand, kRows600 = kResolution600.rowsPerBand;
//                       res  sel  xdpi ydpi rows/band scroll
constexpr WORD resos[4][14] = {
    {300, 0x2, 300, 300, kRows300, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {600, 0x2, 600, 600, kRows600, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {300, 0x1, 300, 300, kRows300, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {600, 0x1, 600, 600, kRows600, 2, 0, 0, 0, 0, 0, 0, 0, 0},
};
constexpr int gresos_entries = 4;

// Page sizes in 0.1 mm of the standard rows, for fitting to and from custom papers.
constexpr int aiDefaultPaperSizeMM[13][2] = {{2970, 4200}, {2570, 3640}, {2100, 2970}, {1820, 2570}, {1480, 2100},
                                             {2159, 2794}, {2159, 3556}, {1842, 2667}, {1397, 2159}, {1100, 2200},
                                             {1048, 2413}, {1620, 2290}, {984, 1905}};

// Default scaling from a source row (A3 .. Monarch) to a target row (A4 .. Monarch, rows 2 .. 12).
constexpr int aiDefaultScalingFactor[13][11] = {
    {69, 59, 48, 65, 71, 60, 45, 34, 33, 52, 31},           {81, 69, 56, 76, 83, 70, 52, 40, 38, 61, 36},
    {100, 85, 68, 93, 102, 86, 64, 50, 47, 75, 44},         {116, 100, 80, 109, 120, 101, 76, 58, 55, 88, 52},
    {143, 123, 100, 134, 149, 125, 94, 72, 68, 109, 64},    {97, 82, 67, 100, 100, 84, 63, 48, 46, 73, 43},
    {83, 71, 57, 77, 100, 74, 59, 48, 46, 63, 43},          {111, 96, 77, 104, 118, 100, 75, 57, 54, 85, 51},
    {139, 119, 97, 130, 158, 124, 100, 77, 72, 106, 68},    {136, 117, 95, 128, 164, 122, 98, 100, 94, 104, 85},
    {124, 106, 86, 116, 149, 110, 89, 90, 100, 94, 78},     {131, 112, 91, 123, 135, 114, 85, 66, 62, 100, 58},
    {159, 136, 110, 149, 191, 142, 114, 112, 106, 121, 100}};

bool IsNetworkConnection(DEVDATA* pdev) {
  DWORD needed = 0;
  EngGetPrinter(pdev->printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return false;
  std::vector<BYTE> buffer(needed);
  if (!EngGetPrinter(pdev->printer, 2, buffer.data(), needed, &needed)) return false;
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
  return info->pPrinterName && info->pPrinterName[0] == u'\\' && info->pPrinterName[1] == u'\\';
}

// The printer's own default device mode from its PRINTER_INFO_2, whole (dmSize + dmDriverExtra bytes
// within the record); empty when it has none or one shorter than the driver's device mode.
std::vector<BYTE> PrinterDefaultDevmode(DEVDATA* pdev) {
  DWORD needed = 0;
  EngGetPrinter(pdev->printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return {};
  std::vector<BYTE> buffer(needed);
  if (!EngGetPrinter(pdev->printer, 2, buffer.data(), needed, &needed)) return {};
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  const auto* dm = reinterpret_cast<const BYTE*>(info->pDevMode);
  if (!dm || dm < buffer.data() || dm >= buffer.data() + buffer.size()) return {};
  const std::size_t room = std::size_t(buffer.data() + buffer.size() - dm);
  if (room < offsetof(PublicDevmode, dmDriverExtra) + 2) return {};
  const std::size_t length = std::size_t(tova::LoadLe16(dm + offsetof(PublicDevmode, dmSize))) +
                             tova::LoadLe16(dm + offsetof(PublicDevmode, dmDriverExtra));
  if (length < sizeof(DriverDevmode) || length > room) return {};
  return std::vector<BYTE>(dm, dm + sizeof(DriverDevmode));
}

// The default-paper resource: 1 gives Letter defaults; anything else, or none, metric ones.
bool DefaultPaperIsMetric(HMODULE resources) {
  const std::optional<WORD> code = resources ? GetDefaultPaperCode(resources) : std::nullopt;
  return !code || *code != 1;
}

// Resolution codes: a negative print quality of -4 or below means 600 dpi, -1 to -3 means 300; the
// value goes to both print quality and y resolution.
SHORT MappedResolution(SHORT printQuality) { return printQuality <= -4 ? 600 : 300; }

void MapResolutions(PublicDevmode& pub) {
  if (pub.dmPrintQuality >= 0) return;
  pub.dmPrintQuality = pub.dmYResolution = MappedResolution(pub.dmPrintQuality);
}

// The same on a device mode from outside, at the fields' offsets, when it holds both fields.
void MapResolutionBytes(std::span<BYTE> dm) {
  constexpr std::size_t quality = offsetof(PublicDevmode, dmPrintQuality);
  constexpr std::size_t yResolution = offsetof(PublicDevmode, dmYResolution);
  if (dm.size() < yResolution + 2) return;
  const SHORT q = SHORT(tova::LoadLe16(dm.data() + quality));
  if (q >= 0) return;
  const WORD r = WORD(MappedResolution(q));
  tova::StoreLe16(dm.data() + quality, r);
  tova::StoreLe16(dm.data() + yResolution, r);
}

// The paper table with the custom rows rewritten from the device mode's custom paper records, their
// printable area and margins in 300-dpi dots.
std::optional<PaperTable> LoadPaperTable(DEVDATA* pdev) {
  auto table = GetPaperMetrics(tova::gdi::EngModuleResources(pdev->driverModule));
  if (!table) return std::nullopt;
  for (PaperRow& row : table->rows) {
    int custom = CustomRowNumber(row);
    if (custom < 0) continue;
    const CustomPaperRecord& rec = pdev->devmode.priv.customPapers[custom];
    bool inch = rec.inchFlag == 1;
    LONG widthMM = inch ? farScale(rec.width, 254, 1000) : rec.width;
    LONG lengthMM = inch ? farScale(rec.length, 254, 1000) : rec.length;
    CopyFromPaperCustom(row, rec);
    LONG pw, pl, left, top;
    if (rec.right > rec.left && rec.bottom > rec.top && rec.right <= DWORD(widthMM) && rec.bottom <= DWORD(lengthMM)) {
      pw = farScale(LONG(rec.right - rec.left), 300, 254);
      pl = farScale(LONG(rec.bottom - rec.top), 300, 254);
      left = farScale(LONG(rec.left), 300, 254);
      top = farScale(LONG(rec.top), 300, 254);
    } else {
      // No usable imageable area stored: the printer's usual margins of 60 dots on each side.
      pw = farScale(widthMM, 300, 254) - 121;
      pl = farScale(lengthMM, 300, 254) - 121;
      left = top = 60;
    }
    row.printableWidth = WORD(std::clamp<LONG>(pw, 1, 0xFFFF));
    row.printableLength = WORD(std::clamp<LONG>(pl, 1, 0xFFFF));
    row.left = WORD(std::clamp<LONG>(left, 0, 0xFFFF));
    row.top = WORD(std::clamp<LONG>(top, 0, 0xFFFF));
  }
  return table;
}

DotsRow ConvertRow(const PaperRow& row, bool landscape, int resolution) {
  PaperRow r = row;
  if (landscape) {
    std::swap(r.width, r.length);
    std::swap(r.printableWidth, r.printableLength);
    std::swap(r.left, r.top);
  }
  LONG units = r.units ? r.units : 254;
  DotsRow out{};
  out.id = r.id;
  out.printerCode = r.code;
  out.nameId = r.nameId;
  out.resolution = WORD(resolution);
  out.width = WORD(farScale(r.width, resolution, units));
  out.length = WORD(farScale(r.length, resolution, units));
  out.printableWidth = WORD(std::max<LONG>(farScale(r.printableWidth, resolution, 300) - 1, 1));
  out.printableLength = WORD(std::max<LONG>(farScale(r.printableLength, resolution, 300) - 1, 1));
  out.left = WORD(farScale(r.left, resolution, 300));
  out.top = WORD(farScale(r.top, resolution, 300));
  return out;
}

// A custom paper record's extent in 0.1 mm (0.001-inch records x 254 / 1000), in 64 bits so that no
// record can overflow it; a printable extent that is not positive is the paper's.
struct CustomExtent {
  std::int64_t width, length, printableWidth, printableLength;
};
CustomExtent CustomExtentMM(const CustomPaperRecord& rec) {
  const bool inch = rec.inchFlag == 1;
  auto mm = [inch](std::int64_t v) { return inch ? v * 254 / 1000 : v; };
  CustomExtent e{mm(rec.width), mm(rec.length), mm(std::int64_t(LONG(rec.right)) - LONG(rec.left)),
                 mm(std::int64_t(LONG(rec.bottom)) - LONG(rec.top))};
  if (e.printableWidth <= 0) e.printableWidth = e.width;
  if (e.printableLength <= 0) e.printableLength = e.length;
  return e;
}

}  // namespace

int NupFactor(int code, bool landscape, int w, int l, int x, int y) {
  if (w <= 0 || l <= 0 || code < 1 || code > 4) return 100;
  const auto [a, b] = NupCellFits(WORD(code), landscape, w, l, x, y);
  return std::min(a, b);
}

int GetDefaultScalingFactor1(const DriverDevmode& dm, int from, int to) {
  if (from == to) return 100;
  if (from < 0 || to < 0 || from >= int(kPaperRows) || to >= int(kPaperRows)) return 100;
  // A custom paper of no extent (a few thousandths of an inch are 0 mm) has no scale: 100.
  std::int64_t result;
  const bool fromCustom = from >= 13, toCustom = to >= 13;
  if (!fromCustom && !toCustom) {
    if (to < 2) return 100;  // A3 and B4 are never output papers
    result = aiDefaultScalingFactor[from][to - 2];
  } else if (fromCustom && !toCustom) {
    const CustomExtent s = CustomExtentMM(dm.priv.customPapers[from - 13]);
    if (s.printableWidth <= 0 || s.printableLength <= 0) return 100;
    result = std::min((aiDefaultPaperSizeMM[to][0] - 100) * std::int64_t(100) / s.printableWidth,
                      (aiDefaultPaperSizeMM[to][1] - 100) * std::int64_t(100) / s.printableLength);
  } else if (!fromCustom && toCustom) {
    const CustomExtent t = CustomExtentMM(dm.priv.customPapers[to - 13]);
    result = std::min(t.width * 100 / (aiDefaultPaperSizeMM[from][0] - 100),
                      t.length * 100 / (aiDefaultPaperSizeMM[from][1] - 100));
  } else {
    const CustomExtent s = CustomExtentMM(dm.priv.customPapers[from - 13]);
    const CustomExtent t = CustomExtentMM(dm.priv.customPapers[to - 13]);
    if (s.width <= 0 || s.length <= 0) return 100;
    result = std::min(t.width * 100 / s.width, t.length * 100 / s.length);
  }
  return int(std::clamp<std::int64_t>(result, 10, 200));
}

bool FillWpsDevData(DEVDATA* pdev, const BYTE* devmode, std::size_t devmodeLength, LPCWSTR deviceName) {
  // 1. Signatures and flags.
  pdev->signature = kSignatureTOVD;
  pdev->endSignature = kSignatureTOVD;
  pdev->flags = 0;

  // 2. A printer whose name begins with "\\" is a network connection.
  bool network = IsNetworkConnection(pdev);

  // 3. Default device mode, the caller's merged into it, custom papers from printer data.
  HMODULE resources = tova::gdi::EngModuleResources(pdev->driverModule);
  bool metric = DefaultPaperIsMetric(resources);
  DriverDevmode& dm = pdev->devmode;
  SetDefaultDevMode(resources, &dm, deviceName, metric);
  // The user-mode driver starts from the printer's own default device mode when it has one. It comes
  // from printer data any administrator can write, so it is merged through the same validation as
  // the caller's (a bad field keeps the built-in default) rather than copied over the defaults.
  if (kUserModeDriver) {
    if (std::vector<BYTE> base = PrinterDefaultDevmode(pdev);
        !base.empty() && CheckDevmodeVersion(base.data(), base.size()) != 0) {
      MapResolutionBytes(base);
      if (!ValidateSetDevMode(resources, &dm, base.data(), base.size(), 0)) return false;
    }
  }
  // A device mode whose version reads 0 cannot be merged: the defaults stay, as the conversion keeps
  // them for such a source. Any other failed merge is a lack of memory and fails the enable.
  if (devmode && devmodeLength > 0 && CheckDevmodeVersion(devmode, devmodeLength) != 0) {
    std::vector<BYTE> caller(devmode, devmode + devmodeLength);
    MapResolutionBytes(caller);
    if (!ValidateSetDevMode(resources, &dm, caller.data(), caller.size(), 0)) return false;
  }
  MapResolutions(dm.pub);
  // The forms database: no forms leave the records as they are; a lack of memory fails the enable.
  if (LoadCustomPapers(resources, pdev->printer, dm.priv.customPapers, kCustomPaperCount, metric) ==
      CustomPapersResult::kNoMemory)
    return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, false);

  // 4. Printer data.
  pdev->pageNumber = 0;
  GetRegData(pdev);

  // 5. Paper table with the custom rows.
  auto table = LoadPaperTable(pdev);
  if (!table) return false;
  SanitizePrivateDevmode(&*table, dm);

  // 6. Flag words and base scale.
  pdev->appFlags1 = dm.priv.AppFlags1;
  pdev->appFlags2 = dm.priv.AppFlags2;
  bool publicScale = pdev->appFlags1 & 0x8;
  int baseScale = publicScale ? dm.pub.dmScale : dm.priv.privateScale;

  // 7. Document and output rows. A paper size of 256 stands for the custom paper named in the
  // private part.
  int nupCode = dm.priv.nupCode <= 4 ? dm.priv.nupCode : 0;
  bool nup = nupCode != 0;
  bool manualScaling = dm.priv.manualScaling != 0;
  WORD paperId = WORD(dm.pub.dmPaperSize) & 0x7FFF;
  if (paperId == WORD(kPaperSizeCustomByName)) {
    WORD named = dm.priv.customPaperId;
    paperId = named >= kCustomPaperId1 && named < kCustomPaperId1 + kCustomPaperCount ? named : kCustomPaperId1;
  }
  int docRow = -1;
  for (int r = 0; r < int(kPaperRows); ++r)
    if (table->rows[r].id == paperId) docRow = r;
  int outRow;
  bool baseFromTable = nup || !manualScaling;
  const int fallback = table->fallbackRow;
  if (docRow < 0) {
    docRow = outRow = fallback;
  } else if (dm.priv.outputSizeMode != 1) {
    if (docRow == 0 || docRow == 1) {
      outRow = 2;
      if (baseFromTable) baseScale = docRow == 0 ? 69 : 81;
    } else {
      outRow = docRow;
      if (baseFromTable) baseScale = 100;
    }
  } else {
    outRow = std::clamp<int>(dm.priv.outputPaperRow, 2, int(kPaperRows) - 1);  // A3 and B4 are no outputs
    if (baseFromTable) baseScale = GetDefaultScalingFactor1(dm, docRow, outRow);
  }
  dm.priv.documentPaperId = paperId;
  baseScale = std::clamp(baseScale, 10, 400);

  // 8. Rows converted to device dots.
  bool landscape = dm.pub.dmOrientation == 2;
  int resolution = dm.pub.dmPrintQuality == 300 ? 300 : 600;
  pdev->documentRow = ConvertRow(table->rows[docRow], landscape, resolution);
  pdev->outputRow = ConvertRow(table->rows[outRow], landscape, resolution);

  // 9. N-up factor, effective scale, logical resolution.
  const DotsRow& d = pdev->documentRow;
  int t = nup ? NupFactor(nupCode, landscape, d.printableWidth, d.printableLength, d.left, d.top) : 100;
  int effective = std::max(1, nup ? t * baseScale / 100 : baseScale);
  pdev->scale = WORD(effective);
  pdev->logicalResolution = DWORD(effective * resolution / 100);
  if (publicScale)
    dm.pub.dmScale = SHORT(baseScale);
  else
    dm.priv.privateScale = WORD(baseScale);

  // 10. Resolution cursor: a heap block pointing at the entry of `resos` in force.
  auto** cursor = static_cast<const WORD**>(HEAPALLOC(pdev->heap, sizeof(const WORD*), pdev));
  if (!cursor) return false;
  *cursor = resos[0];
  for (int i = 0; i < gresos_entries; ++i)
    if (resos[i][0] == resolution && (resos[i][1] & 0x2)) {
      *cursor = resos[i];
      break;
    }
  pdev->resolutionCursor = reinterpret_cast<WORD*>(cursor);

  // 11. Collate, model, orientation, form name of the output paper.
  pdev->collate = DWORD(dm.pub.dmCollate);
  pdev->printerModel = dm.priv.printerModel;
  pdev->landscape = landscape ? 1 : 0;
  int formIndex = paperId == 581 ? 1 : paperId == 582 ? 2 : 0;
  const WCHAR* formName = dm.priv.customPapers[formIndex].name;
  std::size_t n = tova::BoundedLength(formName, std::size(dm.priv.customPapers[formIndex].name));
  n = std::min<std::size_t>(n, 49);
  std::char_traits<char16_t>::copy(pdev->formName, formName, n);
  pdev->formName[n] = 0;

  // 12. Resolution, copies, duplex, source, trays, class.
  pdev->resolution = WORD(resolution);
  pdev->copies = WORD(dm.pub.dmCopies);
  pdev->duplex = WORD(dm.pub.dmDuplex);
  pdev->paperSource = WORD(dm.pub.dmDefaultSource);
  if (pdev->paperSource == 1 || pdev->paperSource == 2) {
    pdev->trayOrder1 = pdev->trayOrder2 = pdev->paperSource;
  } else {
    pdev->trayOrder1 = pdev->trayOrder2 = 0;
  }
  pdev->scrollBands = 2;
  pdev->printerClass = pdev->printerModel == 2 ? 19 : 18;

  // 13. Page rows and the output extent in feed orientation. The printed page is the output
  // paper's, so its rows come from the output row.
  const DotsRow& o = pdev->outputRow;
  pdev->pageRows = landscape ? o.printableWidth : o.printableLength;
  pdev->outputPrintableLength = pdev->pageRows;
  pdev->outputPrintableLengthFeed = pdev->pageRows;
  pdev->outputPrintableWidthFeed = landscape ? o.printableLength : o.printableWidth;

  // 14. N-up layout.
  static constexpr WORD kPagesPerSheet[5] = {1, 2, 4, 8, 9};
  pdev->nupCode = WORD(nupCode);
  pdev->pagesPerSheet = kPagesPerSheet[nupCode];
  pdev->nupOrder = nupCode ? dm.priv.nupOrder[nupCode - 1] : 0;
  pdev->rotate = ((nupCode == 1 || nupCode == 3) && !landscape) ? 1 : pdev->landscape;

  // 15. Band geometry, halftone pattern and data file.
  pdev->rowsPerBand = ForResolution(resolution).rowsPerBand;
  pdev->halftonePattern = dm.priv.halftonePattern;
  if (!GetBrushInfo(pdev)) return false;

  // 16. The remaining private words.
  pdev->brightness = dm.priv.brightness;
  pdev->brightnessFactor = DWORD(dm.priv.brightness) * 256 / 100;
  pdev->contrast = BYTE(dm.priv.contrast);
  pdev->resolutionEnhancement = dm.priv.resolutionEnhancement;
  pdev->tonerSave = dm.priv.tonerSave;
  pdev->density = dm.priv.density;
  pdev->styleStepDenominator = DWORD(resolution / 25);
  pdev->journalOff = dm.priv.emfSpoolingOff;
  pdev->privateWord940 = dm.priv.jobWord;
  pdev->jobBit1 = dm.priv.jobFeature1;
  pdev->jobBit2 = dm.priv.jobFeature2;
  pdev->mediaType = dm.priv.paperType;
  pdev->reverseOrder = dm.priv.reverseOrder;
  pdev->paperSourceCopy = pdev->paperSource;
  pdev->lastFillRop = 0xF0;
  pdev->lastFillClipId = 0;
  pdev->overlay = network ? 0 : dm.priv.overlayOn;
  return true;
}

}  // namespace tova::driver
