// Test support of the spooler-side half.
#include "support/umpd_support.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qpstream_format.h"
#include "tova/bytes.h"
#include "umpd/qp_parser.h"
#include "win/module.h"
#include "win/sync.h"

namespace tova::umpd::test {

namespace js = tova::jobstream;
namespace qp = tova::qpstream;

namespace {

CRITICAL_SECTION testRendererSection;

// The tags point into the segments of `o`, so the result must not outlive that object.
std::vector<FRAMEtag> GatherOf(const rpl::Object& o) { return o.Gather(); }

// The object as the receiver hands it to the renderer.
rpl::Object ForRenderer(const rpl::Object& o) {
  // The edits go into a copy, so one sample object can serve both the stream and the renderer.
  // Lists keep their first two header bytes; in other classes these are zeroed, which is why a
  // resource filed under band 2 is still found by its slot alone.
  rpl::Object r = o;
  r.segments[0][rpl::kHdrFlags] = 0;
  if (r.segments[0][rpl::kHdrClass] != std::uint8_t(rpl::ResourceClass::List)) r.segments[0][0] = r.segments[0][1] = 0;
  return r;
}

}  // namespace

// ---- streams -------------------------------------------------------------------------------------

Bytes DataBody(const rpl::Object& object, std::uint8_t flag, std::uint32_t bandWidth, std::uint32_t bandHeight) {
  Bytes header = object.segments[0];
  header[rpl::kHdrFlags] = flag;
  std::vector<FRAMEtag> segments = object.Gather();
  // Only the first tag is redirected, to the patched header copy of equal length; `object` stays
  // as it is. `header` has to live until the frame is encoded.
  segments[0].data = header.data();
  std::optional<qp::ListGeometry> geometry;
  if (header[rpl::kHdrClass] == std::uint8_t(rpl::ResourceClass::List))
    geometry = qp::ListGeometry{bandWidth, bandHeight};
  Bytes frame = qp::EncodeDataFrame(segments, geometry);
  // The encoder's own head is cut off because Frame writes one itself. A result shorter than a
  // head gives an empty body.
  if (frame.size() < qp::kHeadSize) return {};
  return Bytes(frame.begin() + qp::kHeadSize, frame.end());
}

// `value` is written as given and is not checked against the body, so a caller can state any
// length. The start offset is noted before the four head bytes: a 10-byte body on an empty stream
// gives start 0, and the next frame starts at 14.
QpWriter& QpWriter::Frame(std::uint16_t type, std::uint16_t value, std::span<const std::uint8_t> body) {
  frameStarts.push_back(bytes.size());
  tova::PutLe16(bytes, type);
  tova::PutLe16(bytes, value);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return *this;
}

// Adds no head and notes one start per call, so `raw` should hold exactly one whole frame if
// frameStarts is to list frame boundaries.
QpWriter& QpWriter::Raw(std::span<const std::uint8_t> raw) {
  frameStarts.push_back(bytes.size());
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  return *this;
}

// The length field has 16 bits, so a packet may have at most 65535 bytes.
QpWriter& QpWriter::Command(std::span<const std::uint8_t> packet) {
  return Frame(qp::QP_COMMAND, std::uint16_t(packet.size()), packet);
}

QpWriter& QpWriter::BeginJob() { return Command(js::EncodeBeginJob({.copies = 1, .collate = 0, .duplex = 1})); }

// The paper is the printable area plus 200 dots each way: the margin of 100 and as much on the
// opposite side. The default geometry gives a paper length of 55 + 1 + 200 = 256.
js::BeginPage PageSetup(const Geometry& g) {
  js::BeginPage s;
  s.resolution = js::begin_page::kRes600;
  s.left_margin = 100;
  s.top_margin = 100;
  s.line_bytes = std::uint16_t(g.lineBytes());
  s.stored_length = std::uint16_t(g.storedLength);
  s.paper_width = std::uint16_t(g.lineBytes() * 8 + 200);
  s.paper_length = std::uint16_t(g.rows() + 200);
  return s;
}

// Bands and resources of the sheet follow this call and EndSheet closes it. Later calls need the
// same `g`, since the page setup and the band sizes are both derived from it.
QpWriter& QpWriter::StartSheet(const Geometry& g) {
  js::PageInfo info;
  info.page_format = 9;
  info.SetFormName(u"A4");
  Command(js::EncodePageInfo(info));
  Command(js::EncodeBeginPage(PageSetup(g)));
  return Command(js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
}

// `copies` goes into the page end frame alone; the last command carries a fixed 0.
QpWriter& QpWriter::EndSheet(std::uint8_t copies) {
  Raw(qp::EncodePageEnd(copies));
  Command(js::EncodeHeadOnly(js::KVD_END_PAGE));
  return Command(js::EncodeJCEndPage(0));
}

QpWriter& QpWriter::EndJob() { return Command(js::EncodeHeadOnly(js::KVD_END_JOB)); }

// Adds two entries to frameStarts, one for each Raw call.
QpWriter& QpWriter::Info() {
  Raw(qp::EncodeQpInfo({.copies = 1, .paperCode = 1, .model = 2}));
  return Raw(qp::EncodePageStart(qp::kPageKindStart));
}

// Without `g` the geometry is 0 x 0, which DataBody ignores except for lists, so a list needs `g`.
// The body length must fit 16 bits.
QpWriter& QpWriter::Object(const rpl::Object& object, std::uint8_t flag, const Geometry* g) {
  const Bytes body = DataBody(object, flag, g ? g->bandWidth() : 0, g ? g->rowsPerBand : 0);
  return Frame(qp::QP_DATA, std::uint16_t(body.size()), body);
}

QpWriter& QpWriter::NullBand(std::uint16_t band, std::uint32_t storedWidth, std::uint32_t rows) {
  return Raw(qp::EncodeNullBand(band, storedWidth, rows));
}

// The last band may be shorter: 56 rows in bands of 16 leave 8 rows for band 3. Nothing is written
// when `from` is not below `to`.
QpWriter& QpWriter::NullBands(const Geometry& g, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t b = from; b < to; ++b) NullBand(std::uint16_t(b), g.storedWidth, g.bandRows(b));
  return *this;
}

QpWriter& QpWriter::Rendered(std::uint16_t band) { return Raw(qp::EncodeRplWHeader(band)); }

// ---- job stream capture --------------------------------------------------------------------------

bool CaptureSink::Write(std::span<const std::uint8_t> data, DWORD* error) {
  // With failAfter 2 the third write is the first to fail. The count never shrinks, so later
  // writes fail as well. Both kinds of failure return false and set `*error`; a short write first
  // keeps half the data, rounded down, so 2 of 5 bytes.
  if (writes.size() >= failAfter) {
    if (shortWrite) {
      bytes.insert(bytes.end(), data.begin(), data.begin() + data.size() / 2);
      writes.push_back(data.size() / 2);
      *error = ERROR_WRITE_FAULT;
    } else {
      *error = ERROR_NOT_READY;
    }
    return false;
  }
  bytes.insert(bytes.end(), data.begin(), data.end());
  writes.push_back(data.size());
  return true;
}

// ---- direct renderer -----------------------------------------------------------------------------

DirectRenderer::DirectRenderer() {
  // A failed load is not reported here. The other methods call the entries unchecked, so loaded()
  // has to be true before Open.
  library_ = LoadLibraryW(u"TOVM2RDN.DLL");
  entries_ = RendererEntries::Bind(library_);
}

DirectRenderer::~DirectRenderer() {
  // The handle is closed through a function inside the library, so this must come before
  // FreeLibrary.
  Close();
  if (library_) FreeLibrary(library_);
}

void DirectRenderer::Open() {
  // Reopening also drops the resources of the previous sheet; those needed again must be written
  // again.
  Close();
  handle_ = entries_.open(kRendererOpenFlags);
}

void DirectRenderer::Close() {
  // The handle goes first, because the renderer refers to the kept segments for as long as it is
  // open.
  if (handle_) entries_.close(handle_);
  handle_ = nullptr;
  kept_.clear();
}

void DirectRenderer::Resource(const rpl::Object& object) {
  // The tags are gathered from the stored copy, not from a temporary, since the renderer goes on
  // using the segments after the write. Their buffers must also keep their addresses when `kept_`
  // grows.
  kept_.push_back(ForRenderer(object));
  const auto g = GatherOf(kept_.back());
  entries_.write(handle_, g.data(), UINT(g.size()));
}

void DirectRenderer::Band(const Geometry& g, std::uint32_t band, const std::vector<rpl::Object>& lists,
                          emulator::PageImage& page) {
  const std::uint32_t lineBytes = js::LineBytes(g.bandWidth());
  // Zeroed once and shared by the lists, so a later list draws over what the earlier ones left.
  Bytes bits(std::size_t(lineBytes) * g.rowsPerBand);
  const BITMAP bm{0, LONG(g.bandWidth()), LONG(g.rowsPerBand), LONG(lineBytes), 1, 1, bits.data()};
  for (const rpl::Object& list : lists) {
    // Unlike a resource, a list is needed just until its execute returns, so a local copy is
    // enough.
    const rpl::Object copy = ForRenderer(list);
    const auto frames = GatherOf(copy);
    entries_.write(handle_, frames.data(), UINT(frames.size()));
    RECT out{};
    entries_.execute(handle_, &bm, &out);
  }
  const std::uint32_t first = g.firstRow(band);
  // The bitmap has full band height, but only the rows that exist on the page are copied: for band
  // 3 of the default page rows 48 to 55, 8 of 16. Copying all 16 would run past the page buffer. A
  // page line must not be longer than a bitmap line.
  for (std::uint32_t r = 0; r < g.bandRows(band); ++r)
    std::memcpy(page.bits.data() + std::size_t(first + r) * page.line_bytes, bits.data() + std::size_t(r) * lineBytes,
                page.line_bytes);
}

// Bands that are not drawn stay zero, which is what the sample expects of its null bands.
emulator::PageImage BlankPage(const Geometry& g) {
  emulator::PageImage p;
  p.line_bytes = g.lineBytes();
  p.rows = g.rows();
  p.dpi = 600;
  p.bits.assign(std::size_t(p.line_bytes) * p.rows, 0);
  return p;
}

// ---- the sample document -------------------------------------------------------------------------

namespace {

rpl::Glyph Glyph(std::uint16_t rows, std::uint16_t width, std::uint32_t seed) {
  rpl::Glyph g{rows, width, Bytes(rpl::GlyphBitsBytes(rows, width))};
  // A repeatable pattern that varies with the seed: with seed 1, byte 4 is (148 + 1) ^ 1 = 148.
  for (std::size_t i = 0; i < g.bits.size(); ++i) g.bits[i] = std::uint8_t((i * 37 + seed) ^ (i >> 2));
  return g;
}

rpl::ListBuilder List(const Geometry& g, std::uint32_t band, std::uint16_t slot) {
  // The id holds the band above the 16-bit slot, so band 2 with slot 258 is 0x20102. The row range
  // includes its last row: 32 to 47 for band 2.
  return rpl::ListBuilder(g.firstRow(band), g.lastRow(band), band << 16 | slot);
}

// The driver's redraw prelude: the band as rendered so far, copied from bitmap resource `slot`.
rpl::ListBuilder& Prelude(rpl::ListBuilder& l, const Geometry& g, std::uint32_t band, std::uint16_t slot) {
  // Leaves its own raster operation, position and selection in force, so the caller must set them
  // again before drawing. It extends the builder passed in, which therefore has to be a named
  // variable.
  return l.RopSelectW(0xCC, rpl::kBlackBrush).RowAbs(g.firstRow(band)).ColAbs(0).SelectW(slot).BitmapRes();
}

}  // namespace

SampleDoc MakeSampleDoc() {
  SampleDoc doc;
  const Geometry& g = doc.geometry;
  const rpl::Object glyphs = rpl::GlyphSetObject(0 << 16 | 5, {Glyph(8, 8, 1), Glyph(10, 6, 2)});
  std::array<std::uint8_t, rpl::kBrushPatternBytes> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = (i / 4) % 2 ? 0xAA : 0x55;
  const rpl::Object brush = rpl::BrushObject(0 << 16 | 7, pattern);
  Bytes bmBits(rpl::BitmapRowBytes(3, 24) * 12);
  for (std::size_t i = 0; i < bmBits.size(); ++i) bmBits[i] = std::uint8_t(0xF0 ^ (i * 11));
  // Filed under band 2, where it is first used; list2a selects it by slot 9 alone.
  const rpl::Object bitmap = rpl::BitmapObject(2 << 16 | 9, 3, 12, 24, bmBits);

  // Sheet 1.
  const rpl::Object list0 = List(g, 0, 256)
                                .SelectB(5)
                                .RowAbs(2)
                                .ColAbs(4)
                                .GlyphB(0)
                                .ColAbs(20)
                                .GlyphB(1)
                                .RopSelectW(0xF0, 7)
                                .RowAbs(8)
                                .ColAbs(40)
                                .RectW(6, 100)
                                .RopSelectW(0xF0, rpl::kBlackBrush)
                                .RowAbs(0)
                                .ColAbs(300)
                                .RectB(16, 20)
                                .Finish();
  const rpl::Object list2a = List(g, 2, 258)
                                 .SelectB(9)
                                 .RowAbs(34)
                                 .ColAbs(10)
                                 .BitmapRes()
                                 .RopSelectW(0xF0, rpl::kBlackBrush)
                                 .RowAbs(40)
                                 .ColAbs(200)
                                 .RectB(3, 50)
                                 .Finish();
  rpl::ListBuilder l2b = List(g, 2, 258);
  // Slot 258 is the one list2a was built with, so the prelude fetches what that list rendered.
  Prelude(l2b, g, 2, 258).RopSelectW(0xF0, rpl::kBlackBrush).RowAbs(44).ColAbs(100).RectB(2, 150);
  const rpl::Object list2b = l2b.Finish();
  // Same rectangle as list2b without the prelude: the direct renderer draws both lists into one
  // bitmap, so nothing has to be copied back. Change the two together, or the expected page no
  // longer matches the stream.
  const rpl::Object list2bBody =
      List(g, 2, 258).RopSelectW(0xF0, rpl::kBlackBrush).RowAbs(44).ColAbs(100).RectB(2, 150).Finish();
  const rpl::Object list3 = List(g, 3, 259)
                                .SelectB(5)
                                .RowAbs(49)
                                .ColAbs(60)
                                .GlyphB(0)
                                .RopSelectW(0xF0, 7)
                                .RowAbs(50)
                                .ColAbs(150)
                                .RectW(5, 80)
                                .Finish();
  // Sheet 2.
  const rpl::Object list5 =
      List(g, 0, 260).RopSelectW(0xF0, rpl::kBlackBrush).RowAbs(3).ColAbs(7).RectB(9, 200).Finish();

  QpWriter w;
  w.BeginJob().StartSheet(g);
  // Resources go ahead of the lists that select them. Glyph set 5 and brush 7 are sent once here
  // and used again by list3 in band 3.
  w.Object(glyphs, 0x80).Object(brush, 0x80).Object(list0, 0xC0, &g);
  w.NullBand(1, g.storedWidth, g.bandRows(1));
  // list2a goes out with 0x80 as render-only; list2b with 0xC0 finishes the band.
  w.Object(bitmap, 0x80).Object(list2a, 0x80, &g).Object(list2b, 0xC0, &g);
  w.Object(list3, 0xC0, &g);
  w.Info().EndSheet();
  // list5 is render-only too, but here a rendered-band frame finishes band 0. It uses just the
  // black brush, so no resource is repeated on this sheet.
  w.StartSheet(g).Object(list5, 0x80, &g).Rendered(0).NullBands(g, 1, g.bands()).EndSheet().EndJob();
  doc.stream = std::move(w.bytes);

  DirectRenderer r;
  emulator::PageImage page1 = BlankPage(g), page2 = BlankPage(g);
  r.Open();
  r.Resource(glyphs);
  r.Resource(brush);
  r.Band(g, 0, {list0}, page1);
  r.Resource(bitmap);
  // Both lists go in one call, because each Band call starts from a zeroed bitmap and overwrites
  // the band's rows in the page.
  r.Band(g, 2, {list2a, list2bBody}, page1);
  r.Band(g, 3, {list3}, page1);
  r.Open();
  r.Band(g, 0, {list5}, page2);
  r.Close();
  doc.expected = {std::move(page1), std::move(page2)};
  return doc;
}

// ---- running and reading -------------------------------------------------------------------------

Printed Print(std::span<const std::uint8_t> jobStream) {
  Printed p;
  p.report = emulator::ReadJobStream(jobStream, {}, &p.pages);
  p.text = emulator::FormatReport(p.report);
  return p;
}

RunResult RunStream(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts,
                    const RendererEntries* renderer) {
  CaptureSink sink;
  RunResult result;
  {
    JobBlock job(sink, testRendererSection);
    // An early failure returns an empty job stream and a write count of 0.
    if (!job.Init()) return {.status = JobStatus::NoMemory};
    if (renderer) job.UseRenderer(*renderer);
    QpParser parser(job);
    std::size_t at = 0;
    // Cuts are offsets into the stream, not sizes. One past the end is clamped, one behind the
    // current position is skipped, and a repeated one makes an empty write. For 10 bytes, cuts 4,
    // 4, 2, 20 write 4, 0 and 6 bytes, and the closing write is empty, so `writes` is 4.
    for (std::size_t cut : cuts) {
      cut = std::min(cut, stream.size());
      if (cut < at) continue;
      parser.Write(stream.subspan(at, cut - at));
      ++result.writes;
      at = cut;
    }
    parser.Write(stream.subspan(at));
    ++result.writes;
    // Only the end of the input shows that a frame is incomplete, so the check follows the last
    // write.
    if (parser.InsideFrame()) job.Fail(JobStatus::BadStream, ERROR_INVALID_DATA, "stream ends inside a frame");
    job.Flush();
    job.SheetEnd();
    // Read after Flush and SheetEnd, so that a failure in either can still show in the result.
    result.status = job.status();
    result.detail = job.fault().detail;
  }
  // Taken once the parser and the job, which was built on the sink, are gone.
  result.jobStream = std::move(sink.bytes);
  return result;
}

std::string PageDiff(const emulator::PageImage& got, const emulator::PageImage& want) {
  std::ostringstream s;
  // Sizes are compared first because the row comparison below relies on equal row lengths. The
  // message gives bytes per line by rows, not dots.
  if (got.line_bytes != want.line_bytes || got.rows != want.rows) {
    s << "size " << got.line_bytes << "x" << got.rows << ", expected " << want.line_bytes << "x" << want.rows;
    return s.str();
  }
  for (std::uint32_t r = 0; r < got.rows; ++r) {
    const auto a = got.row(r), b = want.row(r);
    if (!std::equal(a.begin(), a.end(), b.begin())) {
      // Looks for the pixel only in a row whose bytes differ. If no pixel within the width
      // differs, the search goes on with the next row, so an empty result means equal pixels, not
      // necessarily equal bytes.
      for (std::uint32_t x = 0; x < got.width(); ++x)
        if (got.Pixel(x, r) != want.Pixel(x, r)) {
          s << "row " << r << " first differs at x " << x << " (got " << got.Pixel(x, r) << ")";
          return s.str();
        }
    }
  }
  return {};
}

}  // namespace tova::umpd::test
