// Job commands, each packet filled from the device block and handed to the device's page output.
#include "jobstream_writer.h"

#include "page_output.h"
#include "qpstream_format.h"

namespace tova::driver {

namespace js = tova::jobstream;

WORD SelectPageFormat(const DEVDATA* pdev) { return pdev->outputRow.id; }

js::BeginJob BeginJobFields(const DEVDATA& d) {
  DWORD features = 0;
  if (d.jobBit1) features |= js::begin_job::FEATURE_PRIVATE_944;
  if (d.jobBit2) features |= js::begin_job::FEATURE_PRIVATE_948;
  if (d.overlay) features |= js::begin_job::FEATURE_OVERLAY;
  if (d.nupCode) features |= js::begin_job::FEATURE_NUP;
  if (d.reverseOrder == 1) features |= js::begin_job::FEATURE_REVERSE;
  return js::BeginJob{.copies = d.copies, .collate = d.collate, .duplex = d.duplex, .features = features};
}

js::PageInfo PageInfoFields(const DEVDATA& d) {
  js::PageInfo p;
  WORD format = SelectPageFormat(&d);
  p.page_format = format;
  // The custom paper named by the output paper: 581 the second, 582 the third, else the first.
  std::size_t index = format == kCustomPaperId1 + 1 ? 1 : format == kCustomPaperId1 + 2 ? 2 : 0;
  const auto& name = d.devmode.priv.customPapers[index].name;
  std::size_t n = 0;
  while (n < std::size(name) && name[n]) ++n;
  p.SetFormName(std::u16string_view(name, n));
  p.paper_source = d.paperSourceCopy;
  p.copies = 1;
  return p;
}

js::BeginPage BeginPageFields(const DEVDATA& d) {
  const DotsRow& o = d.outputRow;
  bool landscape = d.landscape != 0;
  // The output row is held swapped in landscape; the sheet is described in its feed orientation.
  WORD storedWidth = landscape ? o.printableLength : o.printableWidth;
  WORD storedLength = landscape ? o.printableWidth : o.printableLength;
  js::BeginPage p;
  p.density = BYTE(d.density);
  bool envelope = o.id == 20 || o.id == 27 || o.id == 28 || o.id == 37;
  p.media_type = d.paperSource == js::page_info::kSourceManualFeed ? (envelope ? 4 : BYTE(d.mediaType)) : 0;
  p.resolution = d.resolution == 600 ? js::begin_page::kRes600 : js::begin_page::kRes300;
  p.enhancement = d.resolutionEnhancement == 2 ? 2 : 0;
  p.toner_save = d.tonerSave ? 2 : 0;
  p.left_margin = landscape ? o.top : o.left;
  p.top_margin = landscape ? o.left : o.top;
  // Whole 32-bit words of the printable width, the same rule as every band bitmap of the sheet.
  p.line_bytes = WORD(js::LineBytesFromStored(storedWidth));
  p.stored_length = storedLength;
  p.paper_width = landscape ? o.length : o.width;
  p.paper_length = landscape ? o.width : o.length;
  return p;
}

bool WriteCommand(DEVDATA* pdev, std::span<const BYTE> packet) {
  if (packet.size() > qpstream::kMaxCommandPacket) return false;
  return OutputOf(pdev).Command(pdev, packet);
}

bool KVD_BeginJob(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeBeginJob(BeginJobFields(*pdev))); }
bool KVD_PageInfo(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodePageInfo(PageInfoFields(*pdev))); }
bool KVD_BeginPage(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeBeginPage(BeginPageFields(*pdev))); }
bool KVD_BeginData(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeHeadOnly(js::KVD_BEGIN_DATA)); }
bool KVD_EndPage(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeHeadOnly(js::KVD_END_PAGE)); }
bool KVD_JCEndPage(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeJCEndPage(pdev->outOfMemory ? 1 : 0)); }
bool KVD_EndJob(DEVDATA* pdev) { return WriteCommand(pdev, js::EncodeHeadOnly(js::KVD_END_JOB)); }

}  // namespace tova::driver
