// Faces over FreeType: the face-name map from document faces to installed fonts (the DejaVu faces
// for the core names, then whatever fontconfig finds), faces at a size, glyphs rendered once per
// face, size and glyph (monochrome, hinted for a monochrome target) as 1-bit bitmaps or as outlines
// in 28.4 device units.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "gdi/text_p.h"
#include "tova/platform/gdi_fonts.h"

namespace tova::gdi {

namespace {

std::atomic<std::size_t> g_renderings{0};

std::mutex& LibraryMutex() {
  static std::mutex m;
  return m;
}

FT_Library Library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

constexpr const char* kDejaVuFolder = "/usr/share/fonts/truetype/dejavu/";

enum class Family { Sans, Serif, Mono };

// The family names of the DejaVu faces and the generic names fontconfig knows them by.
const char* DejaVuName(Family f) {
  return f == Family::Serif ? "DejaVu Serif" : f == Family::Mono ? "DejaVu Sans Mono" : "DejaVu Sans";
}
const char* GenericName(Family f) {
  return f == Family::Serif ? "serif" : f == Family::Mono ? "monospace" : "sans-serif";
}

struct FaceEntry {
  std::u16string_view name;  // lower case
  Family family;
};

// Document faces and the installed family each resolves to.
constexpr FaceEntry kFaceMap[] = {
    {u"dejavu sans", Family::Sans},
    {u"arial", Family::Sans},
    {u"helvetica", Family::Sans},
    {u"verdana", Family::Sans},
    {u"tahoma", Family::Sans},
    {u"segoe ui", Family::Sans},
    {u"calibri", Family::Sans},
    {u"ms sans serif", Family::Sans},
    {u"microsoft sans serif", Family::Sans},
    {u"univers", Family::Sans},
    {u"dejavu serif", Family::Serif},
    {u"times new roman", Family::Serif},
    {u"times", Family::Serif},
    {u"georgia", Family::Serif},
    {u"cambria", Family::Serif},
    {u"garamond", Family::Serif},
    {u"book antiqua", Family::Serif},
    {u"palatino linotype", Family::Serif},
    {u"century schoolbook", Family::Serif},
    {u"ms serif", Family::Serif},
    {u"cg times", Family::Serif},
    {u"dejavu sans mono", Family::Mono},
    {u"courier new", Family::Mono},
    {u"courier", Family::Mono},
    {u"consolas", Family::Mono},
    {u"lucida console", Family::Mono},
    {u"letter gothic", Family::Mono},
};

std::string StyledFile(Family f, bool bold, bool italic) {
  std::string base = f == Family::Serif ? "DejaVuSerif" : f == Family::Mono ? "DejaVuSansMono" : "DejaVuSans";
  const char* slant = f == Family::Serif ? "Italic" : "Oblique";
  std::string style = bold && italic ? std::string("-Bold") + slant
                      : bold         ? "-Bold"
                      : italic       ? std::string("-") + slant
                                     : "";
  return base + style + ".ttf";
}

// Whether the font file is there, asked of the file system once per path: fonts are realised for
// every new device context, and installed fonts do not come and go while a program prints.
bool Exists(const std::string& path) {
  static std::mutex m;
  static std::unordered_map<std::string, bool> known;
  std::lock_guard lock(m);
  if (const auto it = known.find(path); it != known.end()) return it->second;
  std::error_code ec;
  const bool there = std::filesystem::is_regular_file(path, ec);
  known.emplace(path, there);
  return there;
}

std::mutex& OwnFacesMutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::u16string, std::string>& OwnFaces() {
  static std::unordered_map<std::u16string, std::string> faces;
  return faces;
}

std::u16string LowerFace(std::u16string_view face) {
  std::u16string lower;
  for (char16_t c : face) {
    if (c == 0) break;
    lower += (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
  }
  return lower;
}

// The folder the DejaVu faces are taken from, and what faces resolved to so far (a face is looked up
// once: fontconfig is asked per face, weight and slant, not per string drawn).
struct FaceLookup {
  std::mutex m;
  std::string folder = kDejaVuFolder;
  std::map<std::tuple<std::u16string, bool, bool>, std::string> resolved;
};
FaceLookup& Lookup() {
  static FaceLookup& lookup = *new FaceLookup;  // never destroyed: fonts may be realised at exit
  return lookup;
}

std::string Utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// fontconfig's configuration of our own: loaded by the first lookup that needs it, used by one caller
// at a time, let go at exit (a lookup after that finds no configuration and takes the DejaVu faces).
struct Fontconfig {
  std::mutex m;
  FcConfig* config = nullptr;
  bool loaded = false;
};
Fontconfig& Fc() {
  static Fontconfig& fc = *new Fontconfig;  // never destroyed: fonts may be resolved at exit
  return fc;
}

// The configuration, with `Fc().m` held; null when fontconfig has none.
FcConfig* Config() {
  Fontconfig& fc = Fc();
  if (!fc.loaded) {
    fc.loaded = true;
    fc.config = FcInitLoadConfigAndFonts();
    if (fc.config)
      std::atexit([] {
        std::lock_guard lock(Fc().m);
        FcConfigDestroy(Fc().config);
        Fc().config = nullptr;
      });
  }
  return fc.config;
}

bool SameFamily(const char* a, const std::string& b) {
  if (!a || std::strlen(a) != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The file of a scalable face that fontconfig matches to the families (in order of preference),
// weight and slant; with `exact`, only a face of the first family. Empty when there is none.
std::string MatchFace(const std::vector<std::string>& families, bool bold, bool italic, bool exact) {
  std::lock_guard lock(Fc().m);
  FcConfig* config = Config();
  FcPattern* want = config ? FcPatternCreate() : nullptr;
  if (!want) return {};
  for (const std::string& f : families)
    FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.c_str()));
  FcPatternAddInteger(want, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(want, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(want, FC_SCALABLE, FcTrue);
  std::string file;
  if (FcConfigSubstitute(config, want, FcMatchPattern)) {
    FcDefaultSubstitute(want);
    FcResult result = FcResultNoMatch;
    if (FcPattern* got = FcFontMatch(config, want, &result)) {
      FcChar8* path = nullptr;
      FcChar8* family = nullptr;
      FcBool scalable = FcFalse;
      const bool named = !exact || (FcPatternGetString(got, FC_FAMILY, 0, &family) == FcResultMatch &&
                                    SameFamily(reinterpret_cast<const char*>(family), families.front()));
      if (named && FcPatternGetBool(got, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable &&
          FcPatternGetString(got, FC_FILE, 0, &path) == FcResultMatch && path)
        file = reinterpret_cast<const char*>(path);
      FcPatternDestroy(got);
    }
  }
  FcPatternDestroy(want);
  return file;
}

// Any scalable face fontconfig lists, the first of its list that can be read.
std::string AnyScalableFace() {
  std::lock_guard lock(Fc().m);
  FcConfig* config = Config();
  FcPattern* want = FcPatternBuild(nullptr, FC_SCALABLE, FcTypeBool, FcTrue, nullptr);
  FcObjectSet* fields = FcObjectSetBuild(FC_FILE, nullptr);
  std::string file;
  FcFontSet* set = config && want && fields ? FcFontList(config, want, fields) : nullptr;
  if (set) {
    for (int i = 0; i < set->nfont && file.empty(); ++i) {
      FcChar8* path = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &path) == FcResultMatch && path &&
          Exists(reinterpret_cast<const char*>(path)))
        file = reinterpret_cast<const char*>(path);
    }
    FcFontSetDestroy(set);
  }
  if (fields) FcObjectSetDestroy(fields);
  if (want) FcPatternDestroy(want);
  return file;
}

// A face name resolved: the DejaVu face of a core name (or of the default) in the DejaVu folder; a face
// of that name that fontconfig finds installed; for a core name the nearest face fontconfig offers for
// its DejaVu family or generic name; any scalable face.
std::string Resolve(const std::u16string& lower, std::u16string_view face, bool bold, bool italic,
                    const std::string& folder) {
  const FaceEntry* core = nullptr;
  for (const auto& e : kFaceMap)
    if (e.name == lower) core = &e;
  const auto inFolder = [&](Family family) -> std::string {
    for (const std::string& name : {StyledFile(family, bold, italic), StyledFile(family, false, false)})
      if (Exists(folder + name)) return folder + name;
    return {};
  };
  if (core) {
    if (std::string path = inFolder(core->family); !path.empty()) return path;
  } else if (!lower.empty()) {
    if (std::string path = MatchFace({Utf8(face)}, bold, italic, true); !path.empty() && Exists(path)) return path;
  }
  const Family family = core ? core->family : Family::Sans;
  if (std::string path = inFolder(family); !path.empty()) return path;
  if (std::string path = inFolder(Family::Sans); !path.empty()) return path;
  if (std::string path = MatchFace({DejaVuName(family), GenericName(family)}, bold, italic, false);
      !path.empty() && Exists(path))
    return path;
  if (std::string path = AnyScalableFace(); !path.empty()) return path;
  return folder + StyledFile(Family::Sans, false, false);
}

}  // namespace

void SetPreferredFontFolder(std::string folder) {
  if (folder.empty()) folder = kDejaVuFolder;
  if (folder.back() != '/') folder += '/';
  auto& lookup = Lookup();
  std::lock_guard lock(lookup.m);
  lookup.folder = std::move(folder);
  lookup.resolved.clear();
}

void SetOwnFaceFile(std::u16string_view face, std::string file) {
  std::string before;
  {
    std::lock_guard lock(OwnFacesMutex());
    const std::u16string lower = LowerFace(face);
    if (const auto it = OwnFaces().find(lower); it != OwnFaces().end()) before = std::move(it->second);
    if (file.empty())
      OwnFaces().erase(lower);
    else
      OwnFaces().insert_or_assign(lower, std::move(file));
  }
  // The file may have changed since it was opened: the next font over it opens it again.
  if (!before.empty()) ForgetFacesOf(before);
}

std::string FontFileForFace(std::u16string_view face, bool bold, bool italic) {
  const std::u16string lower = LowerFace(face);
  {
    std::lock_guard lock(OwnFacesMutex());
    if (const auto it = OwnFaces().find(lower); it != OwnFaces().end()) return it->second;
  }
  auto& lookup = Lookup();
  std::string folder;
  {
    std::lock_guard lock(lookup.m);
    if (const auto it = lookup.resolved.find({lower, bold, italic}); it != lookup.resolved.end()) return it->second;
    folder = lookup.folder;
  }
  std::string path = Resolve(lower, face, bold, italic, folder);
  std::lock_guard lock(lookup.m);
  if (lookup.folder == folder) lookup.resolved.emplace(std::make_tuple(lower, bold, italic), path);
  return path;
}

std::size_t GlyphRenderings() { return g_renderings.load(); }

// ---------------------------------------------------------------------------------------------
// Cache bounds and the bytes faces hold.

namespace {

std::atomic<std::size_t> g_glyphBytesPerFace{FontCacheLimits{}.glyphBytesPerFace};
std::atomic<std::size_t> g_sharedFaceBytes{FontCacheLimits{}.sharedFaceBytes};
std::atomic<std::size_t> g_fontBytesPerDC{FontCacheLimits{}.fontBytesPerDC};
std::atomic<std::size_t> g_liveFaceBytes{0};

// What a face at a size holds before any glyph is rendered (FreeType's face, its size and hinting
// state), as counted against the bounds.
constexpr std::size_t kFaceBytes = std::size_t{64} << 10;

std::size_t GlyphBytes(const CachedGlyph& g) {
  std::size_t n = sizeof(CachedGlyph) + g.bits.capacity();
  if (g.outline)
    for (const auto& fig : g.outline->Figures()) n += 32 + fig.points.size() * (sizeof(POINTFIX) + 1);
  return n;
}

}  // namespace

FontCacheLimits GetFontCacheLimits() {
  return FontCacheLimits{g_glyphBytesPerFace.load(), g_sharedFaceBytes.load(), g_fontBytesPerDC.load()};
}

void SetFontCacheLimits(const FontCacheLimits& limits) {
  g_glyphBytesPerFace = limits.glyphBytesPerFace;
  g_sharedFaceBytes = limits.sharedFaceBytes;
  g_fontBytesPerDC = limits.fontBytesPerDC;
}

std::size_t LiveFaceBytes() { return g_liveFaceBytes.load(); }

// ---------------------------------------------------------------------------------------------
// A face at a size.

// The rendered glyphs, least recently used last; bitmaps and outlines apart (the key's low bit).
struct SizedFace::Impl {
  FT_Face face = nullptr;
  std::mutex m;
  struct Entry {
    std::shared_ptr<const CachedGlyph> glyph;
    std::size_t bytes;
    std::list<std::uint64_t>::iterator use;
  };
  std::unordered_map<std::uint64_t, Entry> glyphs;
  std::list<std::uint64_t> uses;
  std::size_t glyphBytes = 0;
};

SizedFace::~SizedFace() {
  g_liveFaceBytes -= bytes_.load();
  if (impl_ && impl_->face) {
    std::lock_guard lock(LibraryMutex());
    FT_Done_Face(impl_->face);
  }
}

void SizedFace::Account(std::ptrdiff_t delta) {
  bytes_ += std::size_t(delta);
  g_liveFaceBytes += std::size_t(delta);
}

std::shared_ptr<SizedFace> SizedFace::Open(const std::string& file, LONG emPixels) {
  auto s = std::shared_ptr<SizedFace>(new SizedFace);
  s->impl_ = std::make_unique<Impl>();
  {
    std::lock_guard lock(LibraryMutex());
    if (!Library() || FT_New_Face(Library(), file.c_str(), 0, &s->impl_->face) != 0) {
      s->impl_->face = nullptr;
      return nullptr;
    }
  }
  s->Account(std::ptrdiff_t(kFaceBytes));
  FT_Face f = s->impl_->face;
  if (!FT_IS_SCALABLE(f)) return nullptr;
  s->em_ = std::clamp<LONG>(emPixels, 1, kMaxEmPixels);
  if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(s->em_)) != 0) return nullptr;
  const FT_Size_Metrics& m = f->size->metrics;
  s->ascent_ = LONG((m.ascender + 63) >> 6);
  s->descent_ = LONG((-m.descender + 63) >> 6);
  s->maxAdvance_ = LONG((m.max_advance + 63) >> 6);
  const double scale = double(s->em_) / std::max<int>(f->units_per_EM, 1);
  s->underlinePos_ = LONG(-f->underline_position * scale + 0.5);
  s->underlineSize_ = std::max<LONG>(1, LONG(f->underline_thickness * scale + 0.5));
  s->glyphCount_ = ULONG(f->num_glyphs);
  s->fixed_ = FT_IS_FIXED_WIDTH(f);
  s->family_ = f->family_name ? f->family_name : "";
  return s;
}

ULONG SizedFace::GlyphOf(char32_t c) {
  std::lock_guard lock(impl_->m);
  return FT_Get_Char_Index(impl_->face, FT_ULong(c));
}

namespace {

struct OutlineSink {
  Path* path;
  FT_Vector last{};
  bool open = false;
};

POINTFIX Fix(const FT_Vector* v) {
  // 26.6 upwards to 28.4 downwards.
  const auto c = [](FT_Pos p) { return FIX(std::clamp<FT_Pos>(p / 4, -kMaxFix, kMaxFix)); };
  return POINTFIX{c(v->x), c(-v->y)};
}

int MoveTo(const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  if (s->open) s->path->CloseFigure();
  s->path->MoveTo(Fix(to));
  s->last = *to;
  s->open = true;
  return 0;
}
int LineTo(const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->path->LineTo(Fix(to));
  s->last = *to;
  return 0;
}
int ConicTo(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  const FT_Vector p0 = s->last;
  FT_Vector c1{p0.x + 2 * (c->x - p0.x) / 3, p0.y + 2 * (c->y - p0.y) / 3};
  FT_Vector c2{to->x + 2 * (c->x - to->x) / 3, to->y + 2 * (c->y - to->y) / 3};
  s->path->BezierTo(Fix(&c1), Fix(&c2), Fix(to));
  s->last = *to;
  return 0;
}
int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->path->BezierTo(Fix(c1), Fix(c2), Fix(to));
  s->last = *to;
  return 0;
}

}  // namespace

std::shared_ptr<const CachedGlyph> SizedFace::Glyph(ULONG index, bool outline) {
  std::lock_guard lock(impl_->m);
  if (index >= glyphCount_) index = 0;
  const std::uint64_t key = std::uint64_t(index) << 1 | (outline ? 1 : 0);
  if (auto it = impl_->glyphs.find(key); it != impl_->glyphs.end()) {
    impl_->uses.splice(impl_->uses.begin(), impl_->uses, it->second.use);
    return it->second.glyph;
  }
  auto g = std::make_shared<CachedGlyph>();
  FT_Face f = impl_->face;
  ++g_renderings;
  if (outline) {
    if (FT_Load_Glyph(f, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO) == 0 &&
        f->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      g->outline = std::make_unique<Path>();
      OutlineSink sink{g->outline.get()};
      FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
      FT_Outline_Decompose(&f->glyph->outline, &funcs, &sink);
      if (sink.open) g->outline->CloseFigure();
      if (!g->outline->Ok()) g->outline.reset();
      FT_BBox box;
      FT_Outline_Get_CBox(&f->glyph->outline, &box);
      g->ink =
          RECTL{LONG(box.xMin >> 6), LONG(-((box.yMax + 63) >> 6)), LONG((box.xMax + 63) >> 6), LONG(-(box.yMin >> 6))};
      g->advance = LONG((f->glyph->advance.x + 32) >> 6);
    }
  } else if (em_ <= kMaxBitmapEmPixels && FT_Load_Glyph(f, index, FT_LOAD_TARGET_MONO) == 0 &&
             FT_Render_Glyph(f->glyph, FT_RENDER_MODE_MONO) == 0) {
    FT_Bitmap b = f->glyph->bitmap;
    const auto inked = [&] {
      for (unsigned r = 0; r < b.rows; ++r)
        for (unsigned i = 0; i < (b.width + 7) / 8; ++i)
          if (b.buffer[std::ptrdiff_t(r) * b.pitch + i]) return true;
      return false;
    };
    if (!inked()) b.width = b.rows = 0;  // a glyph without ink (a space) has an empty bitmap
    const std::size_t stride = (b.width + 7) / 8;
    const std::size_t header = offsetof(GLYPHBITS, aj);
    g->bits.assign(std::max(sizeof(GLYPHBITS), header + stride * b.rows), 0);
    auto* gb = reinterpret_cast<GLYPHBITS*>(g->bits.data());
    gb->ptlOrigin = POINTL{f->glyph->bitmap_left, -f->glyph->bitmap_top};
    gb->sizlBitmap = SIZEL{LONG(b.width), LONG(b.rows)};
    for (unsigned r = 0; r < b.rows; ++r)
      std::memcpy(gb->aj + r * stride, b.buffer + std::ptrdiff_t(r) * b.pitch, stride);
    g->ink = RECTL{gb->ptlOrigin.x, gb->ptlOrigin.y, gb->ptlOrigin.x + LONG(b.width), gb->ptlOrigin.y + LONG(b.rows)};
    g->advance = LONG((f->glyph->advance.x + 32) >> 6);
  }
  Keep(key, g);
  return g;
}

void SizedFace::Keep(std::uint64_t key, std::shared_ptr<const CachedGlyph> g) {
  Impl& c = *impl_;
  const std::size_t bytes = GlyphBytes(*g);
  c.uses.push_front(key);
  c.glyphs.emplace(key, Impl::Entry{std::move(g), bytes, c.uses.begin()});
  c.glyphBytes += bytes;
  std::ptrdiff_t delta = std::ptrdiff_t(bytes);
  // The least recently used glyphs go (a glyph handed out lives on with whoever holds it); the one
  // just rendered stays.
  const std::size_t bound = g_glyphBytesPerFace.load();
  while (c.glyphBytes > bound && c.uses.size() > 1) {
    const auto it = c.glyphs.find(c.uses.back());
    c.glyphBytes -= it->second.bytes;
    delta -= std::ptrdiff_t(it->second.bytes);
    c.glyphs.erase(it);
    c.uses.pop_back();
  }
  Account(delta);
}

std::size_t SizedFace::Bytes() const { return bytes_.load(); }

}  // namespace tova::gdi
