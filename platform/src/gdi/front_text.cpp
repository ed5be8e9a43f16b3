// GDI front: text. Fonts are realised per device context and size (a FONTOBJ over a face at a size,
// the driver told through DrvGetGlyphMode and, when the context goes, DrvDestroyFont); a string is
// laid out with the face's hinted advances into glyph positions (STROBJ) and handed to the driver's
// DrvTextOut with the text colour as the foreground brush; a bitmap device context draws the glyphs
// itself (the reference of what a printer context prints).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <utility>

#include "gdi/text_p.h"
#include "win/export.h"

namespace tova::gdi {

namespace {

// Gives every realisation its own iUniq, on which a driver can key its glyph cache. Counting
// starts at 1 because an iUniq of 0 tells a driver not to cache. Atomic because the counter is
// shared by all contexts.
std::atomic<ULONG> g_fontUniq{1};

// Faces at sizes, shared by every device context, least recently used last: a glyph is rendered
// once per face and size while the face is kept.
struct SharedFaces {
  using Key = std::pair<std::string, LONG>;
  // Guards the list and the index together; FaceAt, ForgetFacesOf and the TextState destructor
  // take it.
  std::mutex m;
  std::list<std::pair<Key, std::shared_ptr<SizedFace>>> faces;
  // Points into the list. List iterators survive splicing and insertion elsewhere, so an entry
  // goes stale only when its node is erased, and both are then removed together.
  std::map<Key, decltype(faces)::iterator> index;
};
SharedFaces& Shared() {
  static SharedFaces& shared = *new SharedFaces;  // never destroyed: fonts may be realised at exit
  return shared;
}
constexpr std::size_t kMaxSharedFaces = 64;

// Drops the least recently used faces beyond the bound (fonts in use keep their faces); `keep` (the
// face just used) stays.
void TrimShared(SharedFaces& shared, std::size_t keep) {
  // Summed afresh on every trim, since a face grows as glyphs are rendered into it after it was
  // added. The caller must hold the mutex.
  std::size_t bytes = 0;
  for (const auto& [key, face] : shared.faces) bytes += face->Bytes();
  const std::size_t bound = GetFontCacheLimits().sharedFaceBytes;
  // Either bound can force a drop: 65 small faces lose one although their bytes fit. FaceAt passes
  // 1 to protect the face at the front, the TextState destructor 0.
  while (shared.faces.size() > keep && (bytes > bound || shared.faces.size() > kMaxSharedFaces)) {
    bytes -= shared.faces.back().second->Bytes();
    // The key is read from the list node, so the index entry has to go before the node does.
    shared.index.erase(shared.faces.back().first);
    shared.faces.pop_back();
  }
}

// Finds or opens a face at an em size in device pixels and moves it to the front as most recently
// used. A failed open is not remembered, so the next call tries the file again.
std::shared_ptr<SizedFace> FaceAt(const std::string& file, LONG em) {
  auto& shared = Shared();
  std::lock_guard lock(shared.m);
  auto key = std::make_pair(file, em);
  if (auto it = shared.index.find(key); it != shared.index.end()) {
    // Splicing relinks the node without copying it, so the iterator stored in the index stays
    // valid.
    shared.faces.splice(shared.faces.begin(), shared.faces, it->second);
    return it->second->second;
  }
  auto face = SizedFace::Open(file, em);
  if (!face) return nullptr;
  shared.faces.emplace_front(key, face);
  shared.index.emplace(key, shared.faces.begin());
  TrimShared(shared, 1);
  return face;
}

}  // namespace

// Drops every size of the file from the shared cache. Realised fonts hold their own reference and
// keep drawing with the old face; a later FaceAt opens the file anew.
void ForgetFacesOf(const std::string& file) {
  auto& shared = Shared();
  std::lock_guard lock(shared.m);
  for (auto it = shared.faces.begin(); it != shared.faces.end();)
    if (it->first.first == file) {
      shared.index.erase(it->first);
      it = shared.faces.erase(it);
    } else {
      ++it;
    }
}

namespace {

// The font of a context that has none selected. It is made once on first use, never freed, and has
// a handle so that SelectFontInto can report it as the previous font.
std::shared_ptr<FontObject> DefaultFont() {
  static std::shared_ptr<FontObject>* font = [] {
    auto* f = new std::shared_ptr<FontObject>(std::make_shared<FontObject>());
    (*f)->stock = true;
    (*f)->self = InsertHandle(*f);
    return f;
  }();
  return *font;
}

// The string handed to the driver as a plain STROBJ. The STROBJ_ functions cast back to this type,
// so they may be given no other STROBJ. `next` is the enumeration cursor.
struct StringObject : STROBJ {
  std::vector<GLYPHPOS> positions;
  std::size_t next = 0;
};
// Strings up to this length are given to the driver whole through pgp; longer ones come in batches
// of this size from STROBJ_bEnum.
constexpr std::size_t kBatch = 64;

// Limits coordinates to 2^26 either way, so that adding a few of them still fits a 32-bit LONG.
LONG Round(double v) { return LONG(std::clamp(std::lround(v), -(1L << 26), 1L << 26)); }

// Turns lfHeight into an em size in device pixels, from 1 to kMaxEmPixels when a height is given.
// A negative height is the em itself, a positive one the whole cell, and zero means 12 points.
LONG EmPixels(const DcObject& dc, const LOGFONTW& lf, const std::string& file) {
  const double scale = dc.map.Scale();
  if (lf.lfHeight == 0) {
    const ULONG dpi = dc.Caps().ulLogPixelsY ? dc.Caps().ulLogPixelsY : 96;
    // 12 points at 72 to the inch: 96 dpi gives 16 pixels, 600 dpi gives 100.
    return std::max<LONG>(1, LONG(dpi * 12 / 72));
  }
  const double h = std::min(std::fabs(double(lf.lfHeight)) * scale, double(kMaxEmPixels));
  LONG px = std::clamp<LONG>(LONG(std::lround(h)), 1, kMaxEmPixels);
  if (lf.lfHeight > 0) {  // a cell height: the em is its share of ascent and descent
    // The face is opened at the cell height just to measure it. With px 100 and ascent plus
    // descent 120, the em becomes 100 * 100 / 120, rounded to 83, whose cell is again about 100
    // pixels.
    auto probe = FaceAt(file, px);
    if (probe && probe->ascent() + probe->descent() > 0)
      px = std::max<LONG>(1, LONG(std::lround(double(px) * px / (probe->ascent() + probe->descent()))));
  }
  return px;
}

FontRealization* Realize(DcObject& dc) {
  std::shared_ptr<FontObject> font = dc.font ? dc.font : DefaultFont();
  if (!dc.text) {
    dc.text = std::make_shared<TextState>();
    dc.text->device = dc.device.get();
  }
  const LOGFONTW& lf = font->lf;
  const std::u16string_view faceName(lf.lfFaceName, std::char_traits<char16_t>::length(lf.lfFaceName));
  // Weights from 600 up take the bold file; there is no step between regular and bold.
  const std::string file = FontFileForFace(faceName, lf.lfWeight >= 600, lf.lfItalic != 0);
  const LONG em = EmPixels(dc, lf, file);
  // The raw bytes of the LOGFONTW serve as the key, so two fonts match when every field does. The
  // em is part of the key too, because one LOGFONTW gives other sizes as the mapping's scale
  // changes.
  std::u16string identity(sizeof(LOGFONTW) / 2, u'\0');
  std::memcpy(identity.data(), &lf, sizeof(LOGFONTW));
  const auto key = std::make_pair(identity, em);
  if (auto it = dc.text->fonts.find(key); it != dc.text->fonts.end()) {
    it->second->lastUse = ++dc.text->uses;
    return it->second.get();
  }
  auto face = FaceAt(file, em);
  // If the chosen file cannot be opened, a file that is neither bold nor italic is tried at the
  // same em before the call fails.
  if (!face) face = FaceAt(FontFileForFace(u"", false, false), em);
  if (!face) return Fail(ERROR_FILE_NOT_FOUND, nullptr);
  auto r = std::make_unique<FontRealization>();
  r->iUniq = g_fontUniq++;
  r->flFontType = FO_TYPE_TRUETYPE;
  r->cxMax = ULONG(face->maxAdvance());
  r->sizLogResPpi = SIZEL{LONG(dc.Caps().ulLogPixelsX), LONG(dc.Caps().ulLogPixelsY)};
  r->face = face;
  r->lf = lf;
  r->ifi.cjThis = sizeof(IFIMETRICS);
  r->ifi.flInfo = FM_INFO_TECH_TRUETYPE | (face->fixedPitch() ? FM_INFO_FIXED_PITCH : 0);
  // These metrics are 16-bit fields; a large value is capped instead of wrapping round to a wrong
  // or negative one.
  r->ifi.fwdUnitsPerEm = USHORT(std::min<LONG>(face->em(), 0xFFFF));
  r->ifi.fwdWinAscender = SHORT(std::min<LONG>(face->ascent(), 0x7FFF));
  r->ifi.fwdWinDescender = SHORT(std::min<LONG>(face->descent(), 0x7FFF));
  r->ifi.fwdMaxCharInc = SHORT(std::min<LONG>(face->maxAdvance(), 0x7FFF));
  r->ifi.cGlyphs = face->glyphCount();
  // At most 31 characters, the length of a LOGFONTW face name without its terminator.
  for (std::size_t i = 0; i < face->family().size() && i < 31; ++i) r->ifi.wszFamilyName[i] = WCHAR(face->family()[i]);
  if (dc.device) {
    // Asked after the metrics are filled in, because the driver receives the realisation and may
    // read them. The answer decides whether FONTOBJ_cGetGlyphs will hand out bitmaps.
    auto mode = reinterpret_cast<PFN_DrvGetGlyphMode>(dc.device->Entry(INDEX_DrvGetGlyphMode));
    if (mode) r->glyphMode = mode(dc.device->Pdev(), r.get());
  }
  FontRealization* out = r.get();
  // Stamped before Trim, which is also told to keep this font; otherwise a font larger than the
  // bound could be dropped before its first use.
  out->lastUse = ++dc.text->uses;
  dc.text->fonts.emplace(key, std::move(r));
  dc.text->Trim(out);
  return out;
}

// Above kMaxBitmapEmPixels the outline form is asked for, so that measuring large text does not
// render huge bitmaps.
LONG AdvanceOf(SizedFace& face, ULONG glyph) { return face.Glyph(glyph, face.em() > kMaxBitmapEmPixels)->advance; }

// Maps text to glyph indices. A surrogate pair yields one glyph, so the result can be shorter than
// `count`. Given indices pass through, those beyond the face's glyph count becoming glyph 0.
std::vector<ULONG> GlyphsOf(SizedFace& face, LPCWSTR text, UINT count, bool indices) {
  std::vector<ULONG> glyphs;
  glyphs.reserve(count);
  for (UINT i = 0; i < count; ++i) {
    if (indices) {
      glyphs.push_back(text[i] < face.glyphCount() ? text[i] : 0);
      continue;
    }
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without
      // its partner is looked up as it stands.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    glyphs.push_back(face.GlyphOf(c));
  }
  return glyphs;
}

// An empty rectangle adds nothing, so a glyph without ink, such as a space, does not stretch the
// bounds towards its zero corner.
RECTL Union(const RECTL& a, const RECTL& b) {
  if (a.right <= a.left || a.bottom <= a.top) return b;
  if (b.right <= b.left || b.bottom <= b.top) return a;
  return RECTL{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
               std::max(a.bottom, b.bottom)};
}

// The corners are sorted after mapping because a mapping may flip an axis, and an unsorted
// rectangle would count as empty.
RECTL DeviceRect(const DcObject& dc, const RECT& r) {
  double x0, y0, x1, y1;
  dc.map.Device(r.left, r.top, x0, y0);
  dc.map.Device(r.right, r.bottom, x1, y1);
  return RECTL{Round(std::min(x0, x1)), Round(std::min(y0, y1)), Round(std::max(x0, x1)), Round(std::max(y0, y1))};
}

std::shared_ptr<BrushObject> SolidBrush(COLORREF color) {
  auto b = std::make_shared<BrushObject>();
  b->brush = std::make_unique<Brush>(BrushSpec{.color = color & 0xFFFFFF});
  return b;
}

// The engine's own text drawing on a surface it draws (a bitmap device context): the opaque
// rectangle, the glyphs' ink and the extra rectangles as regions painted with the brushes.
BOOL EngineText(DcObject& dc, StringObject& str, FontRealization& font, const Region& limit, const RECTL* extra,
                const RECTL* opaque, BrushObject& fore, BrushObject& back) {
  // The background goes first, or it would cover the glyphs.
  if (opaque && !PaintDeviceRegion(dc, Region::FromRect(*opaque).Intersect(limit), &back)) return FALSE;
  std::vector<RECTL> ink;
  // Only ink inside the limit is painted: rows of glyphs outside it are not looked at.
  const RECTL bounds = limit.Bounds();
  for (const GLYPHPOS& gp : str.positions) {
    // The bitmap form is tried first; a glyph without bits falls through to its outline, which is
    // filled as a region.
    auto g = font.face->Glyph(gp.hg, false);
    if (!g->bits.empty()) {
      const auto* gb = reinterpret_cast<const GLYPHBITS*>(g->bits.data());
      // Rows hold one bit per pixel padded to whole bytes: 10 pixels take 2 bytes. The leftmost
      // pixel is the highest bit, so x = 10 is bit 5 of byte 1.
      const LONG stride = (gb->sizlBitmap.cx + 7) / 8;
      const std::int64_t top = std::int64_t(gp.ptl.y) + gb->ptlOrigin.y;
      // Rows above and below the limit are skipped. With the glyph's top at 90, 20 rows, and a
      // limit from 100 to 105, first is 10 and last is 15.
      const LONG first = LONG(std::clamp<std::int64_t>(bounds.top - top, 0, gb->sizlBitmap.cy));
      const LONG last = LONG(std::clamp<std::int64_t>(bounds.bottom - top, first, gb->sizlBitmap.cy));
      for (LONG y = first; y < last; ++y)
        for (LONG x = 0; x < gb->sizlBitmap.cx;) {
          auto on = [&](LONG c) { return (gb->aj[y * stride + c / 8] >> (7 - c % 8)) & 1; };
          if (!on(x)) {
            ++x;
            continue;
          }
          // Neighbouring set pixels become one rectangle a row high, which keeps the region small.
          LONG e = x;
          while (e < gb->sizlBitmap.cx && on(e)) ++e;
          const LONG px = gp.ptl.x + gb->ptlOrigin.x, py = gp.ptl.y + gb->ptlOrigin.y + y;
          ink.push_back(RECTL{px + x, py, px + e, py + 1});
          x = e;
        }
      continue;
    }
    auto o = font.face->Glyph(gp.hg, true);
    if (!o->outline) continue;
    Path p;
    for (const auto& fig : o->outline->Figures()) {
      std::vector<POINTFIX> pts(fig.points.begin(), fig.points.end());
      // Outline points are in sixteenths of a pixel, glyph positions in whole pixels, hence the
      // factor 16.
      for (auto& pt : pts) pt = POINTFIX{pt.x + gp.ptl.x * 16, pt.y + gp.ptl.y * 16};
      p.AddPolygon(pts);
    }
    Region r = Region::FromPath(p, false, limit.Bounds());
    for (const RECTL& rc : r.Rects()) ink.push_back(rc);
  }
  // All glyphs are painted as one region, so pixels where two glyphs overlap are painted once.
  if (!ink.empty() && !PaintDeviceRegion(dc, Region::FromRects(ink).Intersect(limit), &fore)) return FALSE;
  // The list ends at a rectangle whose four sides are all zero, the convention DrvTextOut uses as
  // well.
  for (; extra && (extra->left | extra->top | extra->right | extra->bottom); ++extra)
    if (!PaintDeviceRegion(dc, Region::FromRect(*extra).Intersect(limit), &fore)) return FALSE;
  return TRUE;
}

BOOL DrawText(DcObject& dc, FontRealization* font, int x, int y, UINT options, const RECT* rect, LPCWSTR text,
              UINT count, const INT* dx);

// Checks the call, realises the font and draws. A context recording a path succeeds without
// drawing, even outside a page; otherwise a page must be open. The limit of 2^20 characters bounds
// the layout's memory.
BOOL TextCall(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx) {
  auto dc = Dc(hdc);
  if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((count && !text) || count > (1u << 20)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (dc->recording) return TRUE;  // text adds nothing to a recorded path
  if (!dc->inPage) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  FontRealization* font = Realize(*dc);
  if (!font) return FALSE;
  const BOOL ok = DrawText(*dc, font, x, y, options, rect, text, count, dx);
  // The glyphs just rendered count against the context's fonts.
  dc->text->Trim(font);
  return ok;
}

// Lays the string out in device pixels, gathers the bounds of everything to be drawn, tests them
// against the clip area, and then paints through EngineText or the driver's DrvTextOut.
BOOL DrawText(DcObject& dcRef, FontRealization* font, int x, int y, UINT options, const RECT* rect, LPCWSTR text,
              UINT count, const INT* dx) {
  DcObject* dc = &dcRef;
  SizedFace& face = *font->face;

  // Layout in device pixels.
  const bool updateCp = dc->textAlign & TA_UPDATECP;
  // With TA_UPDATECP the text starts at the current position, and the x and y passed in are
  // ignored.
  double ox = updateCp ? dc->current.x : x, oy = updateCp ? dc->current.y : y;
  double devX, devY;
  dc->map.Device(ox, oy, devX, devY);
  const std::vector<ULONG> glyphs = GlyphsOf(face, text, count, options & ETO_GLYPH_INDEX);
  // Entry i is the offset of glyph i from the start; the extra last entry is the width of the
  // whole string.
  std::vector<LONG> pen(glyphs.size() + 1, 0);
  double logical = ox;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (dx) {
      // Spacing is summed in logical units and each sum is mapped on its own, so rounding does not
      // pile up. At scale 0.5 from device 0, steps of 3 land at 2, 3 and 5; adding rounded steps
      // would give 2, 4 and 6.
      logical += dx[i];
      double px, py;
      dc->map.Device(logical, oy, px, py);
      pen[i + 1] = Round(px - devX);
    } else {
      pen[i + 1] = pen[i] + AdvanceOf(face, glyphs[i]);
    }
  }
  const LONG width = pen.back();
  LONG left = Round(devX), base = Round(devY);
  // TA_CENTER includes the bit of TA_RIGHT, and TA_BASELINE that of TA_BOTTOM, so each serves as
  // the mask for its own axis.
  switch (dc->textAlign & TA_CENTER) {
    case TA_RIGHT: left -= width; break;
    case TA_CENTER: left -= width / 2; break;
    default: break;
  }
  switch (dc->textAlign & TA_BASELINE) {
    case TA_BASELINE: break;
    case TA_BOTTOM: base -= face.descent(); break;
    default: base += face.ascent(); break;
  }
  // With dx, `logical` has already advanced; without it, the pixel width is divided back into
  // logical units. This stands before the clip tests, so the position moves even when nothing is
  // visible.
  if (updateCp) dc->current.x = LONG(logical + (dx ? 0 : width / std::max(dc->map.Scale(), 1e-9)));

  StringObject str;
  str.cGlyphs = ULONG(glyphs.size());
  str.flAccel = SO_HORIZONTAL | (dx ? 0 : SO_FLAG_DEFAULT_PLACEMENT);
  str.rclBkGround = RECTL{left, base - face.ascent(), left + width, base + face.descent()};
  str.positions.resize(glyphs.size());
  // Starts from the cell box and grows with each glyph's ink, because ink may overhang the cell,
  // as slanted letters do. Bounds that were too small would cut it off.
  RECTL bounds = str.rclBkGround;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    str.positions[i] = GLYPHPOS{glyphs[i], nullptr, POINTL{left + pen[i], base}};
    const RECTL& ink = face.Glyph(glyphs[i], face.em() > kMaxBitmapEmPixels)->ink;
    bounds =
        Union(bounds, RECTL{ink.left + left + pen[i], ink.top + base, ink.right + left + pen[i], ink.bottom + base});
  }
  // A null pgp tells the driver to fetch the positions through STROBJ_bEnum.
  str.pgp = glyphs.size() <= kBatch ? str.positions.data() : nullptr;

  RECTL opaqueRect{}, *opaque = nullptr;
  // A rectangle given with ETO_OPAQUE takes precedence; otherwise an opaque background mode fills
  // the cell box, provided there is text.
  if ((options & ETO_OPAQUE) && rect) {
    opaqueRect = DeviceRect(*dc, *rect);
    opaque = &opaqueRect;
  } else if (dc->bkMode == OPAQUE && count) {
    opaqueRect = str.rclBkGround;
    opaque = &opaqueRect;
  }
  if (opaque) bounds = Union(bounds, *opaque);
  // Underline and strikeout use two entries at most; the third stays zero and ends the list.
  RECTL extra[3] = {};
  int nExtra = 0;
  if (font->lf.lfUnderline)
    extra[nExtra++] = RECTL{left, base + face.underlinePosition(), left + width,
                            base + face.underlinePosition() + face.underlineThickness()};
  if (font->lf.lfStrikeOut) {
    // The strikeout line begins a third of the ascent above the baseline: 10 pixels up for an
    // ascent of 30.
    const LONG top = base - face.ascent() / 3;
    extra[nExtra++] = RECTL{left, top, left + width, top + face.underlineThickness()};
  }
  for (int i = 0; i < nExtra; ++i) bounds = Union(bounds, extra[i]);

  Region area = dc->ClipArea();
  if ((options & ETO_CLIPPED) && rect) area = area.Intersect(Region::FromRect(DeviceRect(*dc, *rect)));
  const RECTL ab = area.Bounds();
  // Text wholly outside the clip area counts as drawn, and the driver is not called.
  if (area.Empty() || bounds.right <= ab.left || bounds.left >= ab.right || bounds.bottom <= ab.top ||
      bounds.top >= ab.bottom)
    return TRUE;
  auto fore = SolidBrush(dc->textColor);
  auto back = SolidBrush(dc->bkColor);
  // Without a device there is no driver to call, so the engine paints the text itself.
  if (!dc->device) return EngineText(*dc, str, *font, area, nExtra ? extra : nullptr, opaque, *fore, *back);

  Clip clip = Clip::ForRegion(area, &bounds);
  if (clip.Empty()) return TRUE;
  SURFOBJ* so = dc->Surface();
  const DriverEntries* e = so ? DeviceEntries(so->hdev) : nullptr;
  // Both brushes are bound to the surface and the driver's realisation entry before the driver
  // receives them.
  for (auto* b : {fore.get(), back.get()})
    b->brush->Bind(e ? e->realizeBrush : nullptr, so, dc->bkColor, dc->bkMode == TRANSPARENT);
  auto textOut = reinterpret_cast<PFN_DrvTextOut>(dc->device->Entry(INDEX_DrvTextOut));
  if (!textOut) return Fail(ERROR_NOT_SUPPORTED, FALSE);
  POINTL org{0, 0};
  // The low byte is the foreground mix and the next the background mix. Both are copy-pen, so the
  // context's own mix does not affect text here.
  return textOut(so, &str, font, clip.Object(), nExtra ? extra : nullptr, opaque, fore->brush->Object(),
                 back->brush->Object(), &org, MIX(R2_COPYPEN | (R2_COPYPEN << 8)));
}

}  // namespace

std::size_t TextState::Bytes() const {
  // Fonts of one face at one size (the same face named with other attributes) count it once.
  std::set<const SizedFace*> faces;
  std::size_t bytes = 0;
  for (const auto& [key, r] : fonts)
    if (faces.insert(r->face.get()).second) bytes += r->face->Bytes();
  return bytes;
}

// Drops the least recently used fonts until the context fits its bound, leaving at least one.
// Bytes() is taken again each round because dropping a font frees nothing while another still uses
// the same face.
void TextState::Trim(const FontRealization* keep) {
  const std::size_t bound = GetFontCacheLimits().fontBytesPerDC;
  auto destroy = device ? reinterpret_cast<PFN_DrvDestroyFont>(device->Entry(INDEX_DrvDestroyFont)) : nullptr;
  while (fonts.size() > 1 && Bytes() > bound) {
    auto oldest = fonts.end();
    for (auto it = fonts.begin(); it != fonts.end(); ++it)
      if (it->second.get() != keep && (oldest == fonts.end() || it->second->lastUse < oldest->second->lastUse))
        oldest = it;
    if (oldest == fonts.end()) break;
    // The driver lets go of the font as when an application deletes it.
    if (destroy) destroy(oldest->second.get());
    // Erasing frees the realisation, so the driver must have been told before this.
    fonts.erase(oldest);
  }
}

// Tells the driver of each font while the realisations still exist, so the device must outlive
// this state.
TextState::~TextState() {
  auto destroy = device ? reinterpret_cast<PFN_DrvDestroyFont>(device->Entry(INDEX_DrvDestroyFont)) : nullptr;
  for (auto& [key, r] : fonts)
    if (destroy) destroy(r.get());
  // Cleared before the trim, so that faces dropped from the shared list are not still held by this
  // context's fonts.
  fonts.clear();
  // The shared faces may have grown past their bound while this context rendered glyphs.
  auto& shared = Shared();
  std::lock_guard lock(shared.m);
  TrimShared(shared, 0);
}

// Returns false for an object that is not a font and leaves the context alone. Selecting realises
// nothing; Realize picks up the new font at the next text call.
bool SelectFontInto(DcObject& dc, const std::shared_ptr<GdiObject>& o, HGDIOBJ& previous) {
  auto f = std::dynamic_pointer_cast<FontObject>(o);
  if (!f) return false;
  auto old = std::exchange(dc.font, f);
  previous = old ? old->self : DefaultFont()->self;
  return true;
}

std::size_t RealizedFontBytes(HDC hdc) {
  return Guarded(std::size_t(0), [&]() -> std::size_t {
    auto dc = Dc(hdc);
    return dc && dc->text ? dc->text->Bytes() : 0;
  });
}

// Counts what is realised already and, unlike FontObjectOfDC, never realises a font itself; a
// context without text state gives 0.
std::size_t RealizedFontCount(HDC hdc) {
  return Guarded(std::size_t(0), [&]() -> std::size_t {
    auto dc = Dc(hdc);
    return dc && dc->text ? dc->text->fonts.size() : 0;
  });
}

// Realises the current font if needed. The context keeps ownership, so the pointer ends when that
// font is trimmed or the context's text state goes.
FONTOBJ* FontObjectOfDC(HDC hdc) {
  return Guarded(static_cast<FONTOBJ*>(nullptr), [&]() -> FONTOBJ* {
    auto dc = Dc(hdc);
    return dc ? Realize(*dc) : nullptr;
  });
}

}  // namespace tova::gdi

using namespace tova;
using namespace tova::gdi;

// ---------------------------------------------------------------------------------------------
// The engine's text services.

ULONG FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph) {
  // Hands over one glyph per call, however many are asked for. The GLYPHDATA lies in the
  // realisation and is overwritten by the next call on the same font.
  return Guarded(ULONG(0), [&]() -> ULONG {
    if (!pfo || !phg || !ppvGlyph || cGlyph == 0) return 0;
    auto* r = static_cast<FontRealization*>(pfo);
    std::shared_ptr<const CachedGlyph> g;
    if (iMode == FO_GLYPHBITS) {
      // A driver that chose outlines in DrvGetGlyphMode gets no bitmaps.
      if (r->glyphMode == FO_PATHOBJ) return 0;
      g = r->face->Glyph(*phg, false);
      if (g->bits.empty()) return 0;
      r->def.pgb = reinterpret_cast<GLYPHBITS*>(const_cast<BYTE*>(g->bits.data()));
    } else if (iMode == FO_PATHOBJ) {
      g = r->face->Glyph(*phg, true);
      if (!g->outline) return 0;
      // A copy the driver may move to the glyph's position (PATHOBJ_bOffset).
      static thread_local std::unique_ptr<Path> copy;
      // One copy per thread, shared by all fonts: the path handed out lasts until the next outline
      // request on this thread. Copying also keeps the driver's offset out of the cached glyph.
      copy = std::make_unique<Path>();
      for (const auto& fig : g->outline->Figures()) copy->AddPolygon(fig.points);
      r->def.ppo = copy->Object();
    } else {
      return 0;
    }
    // Holds the cached glyph so that the bits `def` points to stay alive until the next call.
    r->last = g;
    r->data.gdf = r->def;
    r->data.hg = *phg;
    // The advance goes out in sixteenths of a pixel: 7 pixels become 112.
    r->data.fxD = g->advance * 16;
    r->data.rclInk = g->ink;
    *ppvGlyph = &r->data;
    return 1;
  });
}

ULONG FONTOBJ_cGetAllGlyphHandles(FONTOBJ* pfo, HGLYPH* phg) {
  if (!pfo) return 0;
  auto* r = static_cast<FontRealization*>(pfo);
  // Handles are simply the glyph indices from 0 to n - 1. With a null array just the count is
  // returned, so a caller can size its buffer first.
  const ULONG n = r->face->glyphCount();
  if (phg)
    for (ULONG i = 0; i < n; ++i) phg[i] = i;
  return n;
}

IFIMETRICS* FONTOBJ_pifi(FONTOBJ* pfo) { return pfo ? &static_cast<FontRealization*>(pfo)->ifi : nullptr; }

void STROBJ_vEnumStart(STROBJ* pstro) {
  if (pstro) static_cast<StringObject*>(pstro)->next = 0;
}

// Returns TRUE while more batches follow, so the last batch comes with FALSE and still has to be
// drawn. 130 glyphs arrive as 64 and 64 with TRUE, then 2 with FALSE.
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos) {
  if (!pstro || !pc || !ppgpos) return FALSE;
  auto* s = static_cast<StringObject*>(pstro);
  // The inner minimum keeps the unsigned subtraction from wrapping should the cursor lie past the
  // end.
  const std::size_t n = std::min(kBatch, s->positions.size() - std::min(s->next, s->positions.size()));
  *pc = ULONG(n);
  *ppgpos = n ? s->positions.data() + s->next : nullptr;
  s->next += n;
  return s->next < s->positions.size() ? TRUE : FALSE;
}

// Moves the path in place by whole pixels, converted to sixteenths. The arithmetic is 64-bit and
// the results stop at kMaxFix, so a far offset saturates instead of overflowing.
BOOL PATHOBJ_bOffset(PATHOBJ* ppo, POINTL* pptl) {
  if (!ppo || !pptl) return FALSE;
  auto* p = static_cast<PathObject*>(ppo);
  const FIX dx = FIX(std::clamp<long long>(pptl->x * 16LL, -kMaxFix, kMaxFix));
  const FIX dy = FIX(std::clamp<long long>(pptl->y * 16LL, -kMaxFix, kMaxFix));
  for (auto& pt : p->points) {
    pt.x = FIX(std::clamp<long long>(pt.x + (long long)dx, -kMaxFix, kMaxFix));
    pt.y = FIX(std::clamp<long long>(pt.y + (long long)dy, -kMaxFix, kMaxFix));
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The application's calls.

HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  return Guarded(HFONT(nullptr), [&]() -> HFONT {
    if (!lf) return Fail(ERROR_INVALID_PARAMETER, HFONT(nullptr));
    auto f = std::make_shared<FontObject>();
    f->lf = *lf;
    // Ends the name before its length is measured, since the caller's array may have no
    // terminator.
    f->lf.lfFaceName[31] = 0;
    // The same font made again is the same font: nothing after the name's end counts.
    const std::size_t n = std::char_traits<char16_t>::length(f->lf.lfFaceName);
    // Realize compares the raw bytes of the structure, so leftovers behind the name would make
    // equal fonts look different.
    std::fill(f->lf.lfFaceName + n, f->lf.lfFaceName + 32, u'\0');
    HANDLE h = InsertHandle(f);
    if (!h) return Fail(ERROR_NOT_ENOUGH_MEMORY, HFONT(nullptr));
    f->self = h;
    return reinterpret_cast<HFONT>(h);
  });
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  return Guarded(COLORREF(0xFFFFFFFF), [&]() -> COLORREF {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, COLORREF(0xFFFFFFFF));
    // Stored colours have a clear high byte, so a previous colour cannot be mistaken for the
    // failure value 0xFFFFFFFF.
    return std::exchange(dc->textColor, color & 0xFFFFFF);
  });
}

UINT SetTextAlign(HDC hdc, UINT align) {
  return Guarded(GDI_ERROR, [&]() -> UINT {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, GDI_ERROR);
    // Keeps only the bits DrawText acts on; other alignment flags are dropped and do not come back
    // in the returned value.
    return std::exchange(dc->textAlign, align & (TA_UPDATECP | TA_CENTER | TA_BASELINE));
  });
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx) {
  return Guarded(FALSE, [&]() -> BOOL { return TextCall(hdc, x, y, options, rect, text, count, dx); });
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
  // Checked before the conversion to UINT, which would turn -1 into 4294967295.
  if (count < 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return ExtTextOutW(hdc, x, y, 0, nullptr, text, UINT(count), nullptr);
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* tm) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!tm) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FontRealization* font = Realize(*dc);
    if (!font) return FALSE;
    SizedFace& face = *font->face;
    // Metrics are measured in pixels and divided back into logical units; the floor avoids
    // dividing by zero.
    const double s = std::max(dc->map.Scale(), 1e-9);
    auto L = [&](LONG v) { return LONG(std::lround(v / s)); };
    *tm = TEXTMETRICW{};
    tm->tmAscent = L(face.ascent());
    tm->tmDescent = L(face.descent());
    // Added from the rounded parts, so height equals ascent plus descent exactly.
    tm->tmHeight = tm->tmAscent + tm->tmDescent;
    // The part of the cell beyond the em: ascent 95, descent 25 and em 100 leave 20 pixels. A cell
    // smaller than the em gives 0.
    tm->tmInternalLeading = std::max<LONG>(0, L(face.ascent() + face.descent() - face.em()));
    tm->tmAveCharWidth = L(AdvanceOf(face, face.GlyphOf(U'x')));
    tm->tmMaxCharWidth = L(face.maxAdvance());
    tm->tmWeight = font->lf.lfWeight ? font->lf.lfWeight : FW_NORMAL;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = LONG(dc->Caps().ulLogPixelsY);
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFFFC;
    tm->tmDefaultChar = 0x1F;
    tm->tmBreakChar = 0x20;
    tm->tmItalic = font->lf.lfItalic;
    tm->tmUnderlined = font->lf.lfUnderline;
    tm->tmStruckOut = font->lf.lfStrikeOut;
    // TMPF_FIXED_PITCH has the reverse sense of its name: a set bit means variable pitch.
    tm->tmPitchAndFamily = BYTE(TMPF_TRUETYPE | TMPF_VECTOR | (face.fixedPitch() ? 0 : TMPF_FIXED_PITCH));
    tm->tmCharSet = font->lf.lfCharSet;
    return TRUE;
  });
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, SIZE* size) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!size || count < 0 || (count && !text) || count > (1 << 20)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FontRealization* font = Realize(*dc);
    if (!font) return FALSE;
    SizedFace& face = *font->face;
    long long w = 0;
    // Advances are summed in pixels and converted once, so rounding does not grow with the string:
    // 125 pixels at scale 1.25 give 100.
    for (ULONG g : GlyphsOf(face, text, UINT(count), false)) w += AdvanceOf(face, g);
    const double s = std::max(dc->map.Scale(), 1e-9);
    size->cx = LONG(std::min<double>(std::llround(double(w) / s), 0x7FFFFFFF));
    size->cy = LONG(std::lround((face.ascent() + face.descent()) / s));
    return TRUE;
  });
}
