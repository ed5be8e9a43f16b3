// The page renderer of the tests (kept apart from the engine's device-driver records).
#include "tova/test/page_render.h"

#include <array>
#include <cstring>

#include "renderer/hre.h"
#include "tova/bytes.h"
#include "win/module.h"

namespace tova::test {

namespace {

// Holds the renderer module loaded for as long as its entry points may be called; the pointers are
// dead once the object is destroyed.
class RendererBinding {
 public:
  RendererBinding() {
    module_ = LoadLibraryW(kRendererFileName);
    if (!module_) return;
    open = reinterpret_cast<PFN_hHREOpen>(GetProcAddress(module_, "hHREOpen"));
    write = reinterpret_cast<PFN_uiHREWrite>(GetProcAddress(module_, "uiHREWrite"));
    execute = reinterpret_cast<PFN_uiHREExecute>(GetProcAddress(module_, "uiHREExecute"));
    close = reinterpret_cast<PFN_uiHREClose>(GetProcAddress(module_, "uiHREClose"));
  }
  ~RendererBinding() {
    if (module_) FreeLibrary(module_);
  }
  // False when the module did not load or lacks one of the four exports, so check it before
  // calling through the pointers.
  bool ok() const { return open && write && execute && close; }

  PFN_hHREOpen open = nullptr;
  PFN_uiHREWrite write = nullptr;
  PFN_uiHREExecute execute = nullptr;
  PFN_uiHREClose close = nullptr;

 private:
  HMODULE module_ = nullptr;
};

}  // namespace

std::vector<PageImage> RenderSheets(const qpstream::DocumentView& doc) {
  namespace qp = tova::qpstream;
  RendererBinding hre;
  EXPECT_TRUE(hre.ok()) << "TOVM2RDN not found";
  std::vector<PageImage> pages;
  if (!hre.ok()) return pages;
  for (const qp::SheetView& sheet : doc.sheets) {
    // A sheet without a begin-page record yields no image, so indexes in the result can differ
    // from those in doc.sheets.
    if (!sheet.beginPage) continue;
    const auto& setup = *sheet.beginPage;
    // The width is the full line, padding bits included: 600 line bytes give 4800 pixels.
    PageImage page(int(setup.line_bytes) * 8, int(setup.Rows()), setup.line_bytes);
    struct Band {
      std::vector<BYTE> bits;
      std::size_t lineBytes = 0;
      int width = 0, height = 0, firstRow = 0, rows = 0;
      std::uint16_t slot = 0;
      bool placed = false;
    };
    // Band state lasts for the whole sheet, because a band can be rendered several times before it
    // is placed. References into the map stay valid while other bands are added.
    std::map<std::uint16_t, Band> bands;
    std::map<std::uint16_t, std::vector<const qp::DataFrame*>> stored;
    std::deque<qp::RendererObject> kept;  // the renderer holds their segments until the handle closes
    // Deques, because push_back leaves existing elements where they are, so pointers already
    // handed to the renderer stay valid.
    std::deque<std::vector<FRAMEtag>> gathers;
    std::deque<std::vector<BYTE>> bitmapHeaders;
    HANDLE h = hre.open(5);
    auto writeObject = [&](const qp::DataFrame& f) {
      kept.push_back(qp::ToRendererObject(f));
      gathers.push_back(kept.back().Gather());
      EXPECT_EQ(hre.write(h, gathers.back().data(), UINT(gathers.back().size())), HRE_OK);
    };
    // Copies a band's rows into the page, clipped to the page's height and line length. Each band
    // may be placed once per sheet.
    auto place = [&](std::uint16_t n, const Band& b) {
      EXPECT_FALSE(bands[n].placed) << "band " << n << " placed twice";
      for (int r = 0; r < b.rows && b.firstRow + r < page.rows; ++r)
        std::memcpy(&page.bits[std::size_t(b.firstRow + r) * page.lineBytes], &b.bits[std::size_t(r) * b.lineBytes],
                    std::min(b.lineBytes, page.lineBytes));
      bands[n].placed = true;
    };
    for (const qp::BandFrame& bf : sheet.bands) {
      // A null band has no pixels to copy; the page is already zeroed, so marking it placed is
      // enough.
      if (bf.type == qp::QP_NULL_BAND) {
        EXPECT_FALSE(bands[bf.band].placed) << "band " << bf.band << " placed twice";
        bands[bf.band].placed = true;
        continue;
      }
      // Places the pixels kept from the band's last rendering without calling the renderer again.
      if (bf.type == qp::QP_RPL_WHEADER) {
        Band& b = bands[bf.band];
        EXPECT_FALSE(b.bits.empty()) << "band " << bf.band << " was never rendered";
        if (!b.bits.empty()) place(bf.band, b);
        continue;
      }
      const qp::DataFrame& f = bf.data;
      if (!(f.flag & 0x80)) continue;
      if (f.cls != qp::kClassList) {
        // Resources wait here until their band's list arrives. The pointers refer to frames inside
        // doc, which outlives the call.
        stored[f.band()].push_back(&f);
        continue;
      }
      Band& b = bands[f.band()];
      // Resources go to the renderer before the list that follows them, and the store is then
      // cleared so that each is written only once.
      for (const qp::DataFrame* r : stored[f.band()]) writeObject(*r);
      stored[f.band()].clear();
      b.slot = f.id();
      const BYTE* header = f.segments[0].data();
      b.firstRow = tova::LoadBe16(header + 6);
      // The header gives the first and last row, both inclusive: 104 and 207 make 104 rows.
      b.rows = tova::LoadBe16(header + 8) - b.firstRow + 1;
      if (!b.bits.empty()) {
        // The band as rendered before, under the list's slot, for its redraw prelude.
        std::vector<BYTE> hdr;
        tova::PutBe32(hdr, b.slot);
        tova::PutBytes(hdr, std::array<BYTE, 4>{0, 3, 0, 0});
        tova::PutBe16(hdr, std::uint16_t(b.height));
        tova::PutBe16(hdr, std::uint16_t(b.width));
        bitmapHeaders.push_back(std::move(hdr));
        // The pixels are copied because b.bits is replaced after this rendering, while the
        // renderer keeps pointers to what was written until the handle closes.
        bitmapHeaders.push_back(b.bits);
        // The 12 bytes are the header built above: 4 for the slot, 4 fixed, 2 for the height and 2
        // for the width.
        gathers.push_back({FRAMEtag{0, 12, bitmapHeaders[bitmapHeaders.size() - 2].data()},
                           FRAMEtag{0, WORD(b.bits.size()), bitmapHeaders.back().data()}});
        EXPECT_EQ(hre.write(h, gathers.back().data(), 2), HRE_OK);
      }
      writeObject(f);
      b.width = int(f.bandWidth);
      b.height = int(f.bandHeight);
      // Lines are padded to a multiple of four bytes: 100 pixels need 13 bytes and take 16.
      b.lineBytes = ((f.bandWidth + 31) >> 3) & ~3u;
      std::vector<BYTE> bits(b.lineBytes * std::size_t(b.height), 0);
      BITMAP bm{0, b.width, b.height, LONG(b.lineBytes), 1, 1, bits.data()};
      EXPECT_EQ(hre.execute(h, &bm, nullptr), HRE_EXECUTED);
      b.bits = std::move(bits);
      // With other flags the rendering is only kept in b.bits, for a later list's bitmap resource
      // or for a replay record to place.
      if (f.flag == 0xC0) place(f.band(), b);
    }
    hre.close(h);
    // Looking up a band that never appeared creates an unplaced entry, so missing bands fail here
    // too. The check runs only when the resolution field is 17.
    for (std::uint16_t n = 0; n < jobstream::BandCount(setup.stored_length, 104) && setup.resolution == 17; ++n)
      EXPECT_TRUE(bands[n].placed) << "band " << n << " of sheet " << pages.size() << " never placed";
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace tova::test
