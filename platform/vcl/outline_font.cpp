// The error box's outline font: chosen by fontconfig, rendered by FreeType, both loaded with
// dlopen only when a box is about to be drawn, so that a program that never shows one maps neither
// library. Only their headers are used at build time, for the types and the functions' signatures.
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/vcl/message_box.h"

namespace vcl::screen {

namespace {

// Turns text into blended pixels in two stages. LoadOutlineFont first asks fontconfig for a font
// file that suits the characters and closes that library again, then opens the file with FreeType
// and hands everything to a FreeTypeFont. That object measures and draws through one glyph cache
// filled on demand, so Width and Draw step by the same advances. The library functions are reached
// through pointers that Bind looks up, so a table has to be bound in full before use, and each
// library's own state is ended before its handle is closed.
struct Library {
  void* handle = nullptr;
  // RTLD_NOW resolves the library's symbols here, so a missing one shows as a null handle and not
  // as a crash in a later call.
  explicit Library(const char* name) : handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle != nullptr) ::dlclose(handle);
  }
  // A copy would hold the same handle and close it a second time.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <class F>
  bool Get(const char* name, F*& f) const {
    // On Linux a null handle is RTLD_DEFAULT and searches the whole program, which is why callers
    // test `handle` before they bind.
    f = reinterpret_cast<F*>(::dlsym(handle, name));
    return f != nullptr;
  }
};

// A pointer member named and typed after the library function it will hold.
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, which parentheses would break
#define GURIVO_FN(name) decltype(::name)* name = nullptr
// One token gives both the symbol to look up and the member to fill, so the two cannot drift
// apart.
#define GURIVO_GET(lib, name) lib.Get(#name, name)

struct Fontconfig {
  GURIVO_FN(FcInitLoadConfigAndFonts);
  GURIVO_FN(FcConfigDestroy);
  GURIVO_FN(FcConfigSubstitute);
  GURIVO_FN(FcDefaultSubstitute);
  GURIVO_FN(FcFontMatch);
  GURIVO_FN(FcPatternCreate);
  GURIVO_FN(FcPatternDestroy);
  GURIVO_FN(FcPatternAddString);
  GURIVO_FN(FcPatternAddDouble);
  GURIVO_FN(FcPatternAddBool);
  GURIVO_FN(FcPatternAddCharSet);
  GURIVO_FN(FcPatternAddLangSet);
  GURIVO_FN(FcPatternGetString);
  GURIVO_FN(FcPatternGetInteger);
  GURIVO_FN(FcCharSetCreate);
  GURIVO_FN(FcCharSetAddChar);
  GURIVO_FN(FcCharSetDestroy);
  GURIVO_FN(FcLangSetCreate);
  GURIVO_FN(FcLangSetAdd);
  GURIVO_FN(FcLangSetDestroy);
  GURIVO_FN(FcFini);

  // Stops at the first missing function and leaves the later pointers null, so after false the
  // table must not be used.
  bool Bind(const Library& l) {
    return GURIVO_GET(l, FcInitLoadConfigAndFonts) && GURIVO_GET(l, FcConfigDestroy) &&
           GURIVO_GET(l, FcConfigSubstitute) && GURIVO_GET(l, FcDefaultSubstitute) &&
           GURIVO_GET(l, FcFontMatch) && GURIVO_GET(l, FcPatternCreate) &&
           GURIVO_GET(l, FcPatternDestroy) && GURIVO_GET(l, FcPatternAddString) &&
           GURIVO_GET(l, FcPatternAddDouble) && GURIVO_GET(l, FcPatternAddBool) &&
           GURIVO_GET(l, FcPatternAddCharSet) && GURIVO_GET(l, FcPatternAddLangSet) &&
           GURIVO_GET(l, FcPatternGetString) && GURIVO_GET(l, FcPatternGetInteger) &&
           GURIVO_GET(l, FcCharSetCreate) && GURIVO_GET(l, FcCharSetAddChar) &&
           GURIVO_GET(l, FcCharSetDestroy) && GURIVO_GET(l, FcLangSetCreate) &&
           GURIVO_GET(l, FcLangSetAdd) && GURIVO_GET(l, FcLangSetDestroy) && GURIVO_GET(l, FcFini);
  }
};

struct FreeType {
  GURIVO_FN(FT_Init_FreeType);
  GURIVO_FN(FT_Done_FreeType);
  GURIVO_FN(FT_New_Face);
  GURIVO_FN(FT_Done_Face);
  GURIVO_FN(FT_Set_Pixel_Sizes);
  GURIVO_FN(FT_Get_Char_Index);
  GURIVO_FN(FT_Load_Glyph);

  bool Bind(const Library& l) {
    return GURIVO_GET(l, FT_Init_FreeType) && GURIVO_GET(l, FT_Done_FreeType) &&
           GURIVO_GET(l, FT_New_Face) && GURIVO_GET(l, FT_Done_Face) &&
           GURIVO_GET(l, FT_Set_Pixel_Sizes) && GURIVO_GET(l, FT_Get_Char_Index) &&
           GURIVO_GET(l, FT_Load_Glyph);
  }
};

#undef GURIVO_FN
#undef GURIVO_GET

// A language fontconfig should prefer for the text, where its script tells: Han characters alone
// could be Chinese or Japanese, and are left to the user's locale.
const char* LanguageOf(const std::vector<char32_t>& text) {
  // The first character that decides wins. In "漢字かな" the two Han characters match neither test,
  // then U+304B gives "ja"; Hangul further on would no longer count.
  for (char32_t c : text) {
    if ((c >= 0x3040 && c < 0x3100) || (c >= 0x31F0 && c < 0x3200) || (c >= 0xFF66 && c < 0xFFA0)) {
      return "ja";
    }
    if ((c >= 0xAC00 && c < 0xD7B0) || (c >= 0x1100 && c < 0x1200) || (c >= 0x3130 && c < 0x3190)) {
      return "ko";
    }
  }
  // With no language MatchFont adds no FC_LANG of its own.
  return nullptr;
}

// The font file and face index fontconfig matches to a sans-serif at `pixel_size` holding the
// characters of `text`; empty when it matches nothing.
std::pair<std::string, int> MatchFont(const Fontconfig& fc, const std::vector<char32_t>& text,
                                      std::int32_t pixel_size) {
  std::pair<std::string, int> found{"", 0};
  // A private configuration, not made fontconfig's current one, so it is destroyed below on the
  // single way out.
  FcConfig* config = fc.FcInitLoadConfigAndFonts();
  if (config == nullptr) return found;
  FcPattern* pattern = fc.FcPatternCreate();
  FcCharSet* chars = fc.FcCharSetCreate();
  FcLangSet* langs = fc.FcLangSetCreate();
  // If one of the three could not be made, the match is skipped, `found` stays empty and the
  // others are still released.
  if (pattern != nullptr && chars != nullptr && langs != nullptr) {
    fc.FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    fc.FcPatternAddDouble(pattern, FC_PIXEL_SIZE, pixel_size);
    fc.FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    for (char32_t c : text) {
      // Spaces and control characters are left out, so that a font is not marked down for lacking
      // them.
      if (c > 0x20 && c != 0x7F) fc.FcCharSetAddChar(chars, c);
    }
    fc.FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    if (const char* lang = LanguageOf(text)) {
      fc.FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
      fc.FcPatternAddLangSet(pattern, FC_LANG, langs);
    }
    // The configuration's rules go first and the defaults fill what is still unset; FcFontMatch
    // expects both to have been done.
    fc.FcConfigSubstitute(config, pattern, FcMatchPattern);
    fc.FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = fc.FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      int index = 0;
      // `file` points into `match`, so the path is copied into `found` before the match is
      // destroyed. A match without an index keeps face 0.
      if (fc.FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
        found.first = reinterpret_cast<const char*>(file);
        if (fc.FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) {
          found.second = index;
        }
      }
      fc.FcPatternDestroy(match);
    }
  }
  if (langs != nullptr) fc.FcLangSetDestroy(langs);
  if (chars != nullptr) fc.FcCharSetDestroy(chars);
  if (pattern != nullptr) fc.FcPatternDestroy(pattern);
  fc.FcConfigDestroy(config);
  return found;
}

// One character's pixels: coverage from 0 to 255, `left`/`top` from the pen position and the
// baseline (top upwards).
struct Glyph {
  std::int32_t advance = 0, left = 0, top = 0, width = 0, rows = 0;
  // Packed row by row, `width` bytes each without padding, so a pixel is at row * width + col. A
  // Glyph left at its defaults draws nothing and takes no room.
  std::vector<std::uint8_t> coverage;
};

// Mixes each channel by itself, rounding to nearest: under 200, over 100, alpha 64 gives (6400 +
// 38200 + 127) / 255 = 175. Alpha 255 yields `over` exactly, and the top byte stays 0 as TPixels
// wants.
std::uint32_t Blend(std::uint32_t under, std::uint32_t over, unsigned alpha) {
  std::uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const unsigned u = (under >> shift) & 0xFF, o = (over >> shift) & 0xFF;
    out |= ((o * alpha + u * (255 - alpha) + 127) / 255) << shift;
  }
  return out;
}

class FreeTypeFont final : public OutlineFont {
 public:
  // The face must already have its pixel size set, since the metrics are read here. The object
  // takes over both `library` and `face`.
  FreeTypeFont(std::unique_ptr<Library> lib, const FreeType& ft, FT_Library library, FT_Face face)
      : lib_(std::move(lib)), ft_(ft), library_(library), face_(face) {
    const FT_Size_Metrics& m = face_->size->metrics;
    // The metrics are in 64ths of a pixel and are rounded up so that no row is cut: 900 gives 963
    // >> 6 = 15. The descender is negative below the baseline, so -200 becomes 4.
    ascent_ = static_cast<std::int32_t>((m.ascender + 63) >> 6);
    descent_ = static_cast<std::int32_t>((-m.descender + 63) >> 6);
  }
  ~FreeTypeFont() override {
    // The face goes before the library it belongs to, and both before `lib_`, whose destructor
    // runs after this body and closes the code being called here.
    ft_.FT_Done_Face(face_);
    ft_.FT_Done_FreeType(library_);
  }

  std::int32_t Ascent() const override { return ascent_; }
  std::int32_t Descent() const override { return descent_; }
  std::int32_t Width(std::string_view utf8) const override {
    std::int32_t w = 0;
    for (char32_t c : DecodeUtf8(utf8)) w += Of(c).advance;
    return w;
  }

  void Draw(TPixels& image, std::int32_t x, std::int32_t baseline, std::string_view utf8,
            std::uint32_t rgb) const override {
    for (char32_t c : DecodeUtf8(utf8)) {
      const Glyph& g = Of(c);
      for (std::int32_t row = 0; row < g.rows; ++row) {
        // `top` counts upwards and y downwards: with the baseline at 20 and `top` 12, the first
        // row lands on y = 8. Rows and columns outside the image are skipped one by one, so text
        // may start or end beyond its edges.
        const std::int32_t y = baseline - g.top + row;
        if (y < 0 || y >= image.height) continue;
        std::uint32_t* line = image.Row(y);
        for (std::int32_t col = 0; col < g.width; ++col) {
          const std::int32_t px = x + g.left + col;
          const unsigned a = g.coverage[static_cast<std::size_t>(row) * g.width + col];
          if (px < 0 || px >= image.width || a == 0) continue;
          line[px] = Blend(line[px], rgb, a);
        }
      }
      x += g.advance;
    }
  }

 private:
  // Fills the cache from const methods, so two threads must not use one font at once. The
  // reference stays good while more glyphs are added, because unordered_map does not move its
  // elements.
  const Glyph& Of(char32_t c) const {
    // The empty entry goes in first, so a character that fails to load is remembered as blank and
    // not tried again.
    auto [at, added] = glyphs_.try_emplace(c);
    if (!added) return at->second;
    Glyph& g = at->second;
    if (c < 0x20 || c == 0x7F) return g;  // control characters take no room
    // Index 0 means the face lacks the character; it is loaded all the same and shows the font's
    // own missing-glyph mark.
    const FT_UInt index = ft_.FT_Get_Char_Index(face_, c);
    if (ft_.FT_Load_Glyph(face_, index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return g;
    // The face has one slot, overwritten by the next load, hence the copy into `g`.
    const FT_GlyphSlot slot = face_->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    // Rounded to the nearest pixel: 600 / 64 gives 9, 620 / 64 gives 10.
    g.advance = static_cast<std::int32_t>((slot->advance.x + 32) >> 6);
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    // Tested after the advance is set, so a bitmap of another format leaves a gap of the right
    // width.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return g;
    g.width = static_cast<std::int32_t>(bm.width);
    g.rows = static_cast<std::int32_t>(bm.rows);
    g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
    for (std::int32_t row = 0; row < g.rows; ++row) {
      // `pitch` is a signed count of bytes that may include padding, so source rows are stepped by
      // it and not by the width.
      const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
      for (std::int32_t col = 0; col < g.width; ++col) {
        std::uint8_t a;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          // Eight pixels to a byte, the leftmost in the top bit: column 10 is bit 5 of byte 1.
          a = (src[col / 8] >> (7 - col % 8)) & 1 ? 255 : 0;
        } else {
          // Fewer grey levels are stretched to 0..255: value 8 of 17 levels gives 8 * 255 / 16 =
          // 127.
          a = static_cast<std::uint8_t>(bm.num_grays == 256 ? src[col]
                                                            : src[col] * 255 / (bm.num_grays - 1));
        }
        g.coverage[static_cast<std::size_t>(row) * g.width + col] = a;
      }
    }
    return g;
  }

  std::unique_ptr<Library> lib_;
  FreeType ft_;
  FT_Library library_;
  FT_Face face_;
  std::int32_t ascent_ = 0, descent_ = 0;
  mutable std::unordered_map<char32_t, Glyph> glyphs_;
};

}  // namespace

// Returns nullptr when a step fails. `text` only guides the choice of font; other characters can
// still be measured and drawn later.
std::unique_ptr<OutlineFont> LoadOutlineFont(std::string_view text, std::int32_t pixel_size,
                                             const FontLibraries& libraries) {
  const std::vector<char32_t> chars = DecodeUtf8(text);
  std::pair<std::string, int> file;
  {
    Library lib(libraries.fontconfig);
    Fontconfig fc;
    if (lib.handle == nullptr || !fc.Bind(lib)) return nullptr;
    file = MatchFont(fc, chars, pixel_size);
    // Everything fontconfig kept (its caches, its object names) goes before the library does.
    fc.FcFini();
  }
  if (file.first.empty()) return nullptr;

  auto lib = std::make_unique<Library>(libraries.freetype);
  FreeType ft;
  if (lib->handle == nullptr || !ft.Bind(*lib)) return nullptr;
  FT_Library library = nullptr;
  if (ft.FT_Init_FreeType(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  // Until the FreeTypeFont exists nothing owns the library and face, so each failure from here on
  // releases them by hand, face first.
  if (ft.FT_New_Face(library, file.first.c_str(), file.second, &face) != 0) {
    ft.FT_Done_FreeType(library);
    return nullptr;
  }
  // A width of 0 means the same as the height.
  if (ft.FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
    ft.FT_Done_Face(face);
    ft.FT_Done_FreeType(library);
    return nullptr;
  }
  return std::make_unique<FreeTypeFont>(std::move(lib), ft, library, face);
}

}  // namespace vcl::screen
