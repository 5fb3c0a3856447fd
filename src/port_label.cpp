#include "src/port_label.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern const char kPortGlyphs[];

namespace Unit1 {
namespace {

constexpr char32_t kEllipsis = 0x2026;

struct Glyph {
  double advance = 0;  // letter spacing included
  int x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<std::uint8_t> coverage;
};

struct Font {
  std::string key;
  double spacing = 0;
  std::vector<Glyph> glyphs;  // printable ASCII, then the ellipsis
  const Glyph& Of(char32_t c) const {
    if (c == kEllipsis) return glyphs.back();
    if (c < 0x20 || c > 0x7E) c = '?';
    return glyphs[c - 0x20];
  }
};

struct Place {
  std::string id, picture, anchor, key;
  vcl::TRect rect;
  double x = 0, y = 0;
  int widest = 0;
  std::uint64_t hash = 0;
  std::vector<std::uint32_t> blank, ink;  // 0x00RRGGBB, row by row
};

struct Art {
  std::vector<Place> places;
  std::vector<Font> fonts;  // in the file's order: each key's sizes from the largest down
};

int Nibble(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  }
  return out;
}

std::vector<std::uint32_t> Pixels(std::string_view hex) {
  const std::vector<std::uint8_t> b = Bytes(hex);
  std::vector<std::uint32_t> out(b.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (std::uint32_t{b[3 * i]} << 16) | (std::uint32_t{b[3 * i + 1]} << 8) | b[3 * i + 2];
  }
  return out;
}

// The words of one line of the file, in turn.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  std::string_view Next() {
    const std::size_t start = rest_.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest_.remove_prefix(start);
    const std::size_t end = std::min(rest_.find(' '), rest_.size());
    const std::string_view word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return word;
  }
  template <class T>
  T Number() {
    const std::string_view w = Next();
    T value{};
    if constexpr (std::is_floating_point_v<T>) {
      // strtod rounds as from_chars does (the program keeps the "C" locale), without the math
      // library that the floating-point from_chars needs for its rounding mode.
      const std::string text(w);
      value = static_cast<T>(std::strtod(text.c_str(), nullptr));
    } else {
      std::from_chars(w.data(), w.data() + w.size(), value);
    }
    return value;
  }

 private:
  std::string_view rest_;
};

const Art& TheArt() {
  static const Art art = [] {
    Art a;
    std::string_view text(kPortGlyphs);
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      Words f(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
      const std::string_view what = f.Next();
      if (what == "place") {
        Place p;
        p.id = f.Next();
        p.picture = f.Next();
        p.rect.Left = f.Number<int>();
        p.rect.Top = f.Number<int>();
        p.rect.Right = f.Number<int>();
        p.rect.Bottom = f.Number<int>();
        p.anchor = f.Next();
        p.x = f.Number<double>();
        p.y = f.Number<double>();
        p.widest = f.Number<int>();
        p.key = f.Next();
        a.places.push_back(std::move(p));
      } else if (what == "hash") {
        const std::string_view hex = f.Next();
        std::from_chars(hex.data(), hex.data() + hex.size(), a.places.back().hash, 16);
      } else if (what == "blank") {
        a.places.back().blank = Pixels(f.Next());
      } else if (what == "ink") {
        a.places.back().ink = Pixels(f.Next());
      } else if (what == "font") {
        Font font;
        font.key = f.Next();
        f.Next();  // the size
        font.glyphs.reserve(f.Number<std::size_t>());
        font.spacing = f.Number<double>();
        a.fonts.push_back(std::move(font));
      } else if (what == "g") {
        Glyph g;
        f.Next();  // the character's code
        g.advance = f.Number<double>();
        g.x0 = f.Number<int>();
        g.y0 = f.Number<int>();
        g.w = f.Number<int>();
        g.h = f.Number<int>();
        if (const std::string_view hex = f.Next(); hex != "-") g.coverage = Bytes(hex);
        a.fonts.back().glyphs.push_back(std::move(g));
      }
    }
    return a;
  }();
  return art;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out += c;
    i += n;
  }
  return out;
}

double Width(const Font& font, const std::u32string& text) {
  double w = 0;
  for (const char32_t c : text) w += font.Of(c).advance;
  return text.empty() ? 0 : w - font.spacing;
}

// The font and the text that show `name` within the place's width: the largest size that fits,
// else the smallest with as much of both ends as fits around an ellipsis, the end a little longer
// (a device's name differs from its neighbours' at the end).
std::pair<const Font*, std::u32string> Fit(const Art& art, const Place& place,
                                           const std::u32string& name) {
  const Font* smallest = nullptr;
  for (const Font& font : art.fonts) {
    if (font.key != place.key) continue;
    smallest = &font;
    if (Width(font, name) <= place.widest) return {&font, name};
  }
  std::u32string best = name.substr(0, 1) + kEllipsis;
  std::size_t lo = 1, hi = name.size() - 1;
  while (lo <= hi) {
    const std::size_t keep = (lo + hi) / 2;
    const std::size_t head = keep * 2 / 5;
    std::u32string text =
        name.substr(0, head) + kEllipsis + name.substr(name.size() - (keep - head));
    if (Width(*smallest, text) <= place.widest) {
      best = std::move(text);
      lo = keep + 1;
    } else {
      hi = keep - 1;
    }
  }
  return {smallest, best};
}

std::uint64_t Hash(const vcl::TBitmap& picture, const vcl::TRect& r) {
  // Pixel by pixel: read where the pictures are kept, without bringing them back into memory.
  const vcl::TCanvas* canvas = picture.Canvas();
  if (picture.Empty()) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::int32_t y = r.Top; y < r.Bottom; ++y) {
    for (std::int32_t x = r.Left; x < r.Right; ++x) {
      const vcl::TColor c = canvas->Pixel(x, y);                                   // 0x00BBGGRR
      const std::uint32_t v = (c >> 16 & 0xFF) | (c & 0xFF00) | (c & 0xFF) << 16;  // 0x00RRGGBB
      for (int k = 0; k < 4; ++k) {
        h ^= (v >> (8 * k)) & 0xFF;
        h *= 0x100000001b3ULL;
      }
    }
  }
  return h;
}

// x rounded to the nearest whole number, halves away from zero (as lround rounds), for the small
// coordinates of a picture: a conversion and a comparison, without the math library.
int RoundHalfAway(double x) {
  int whole = static_cast<int>(x);  // towards zero
  const double rest = x - whole;    // exact
  if (rest >= 0.5) ++whole;
  if (rest <= -0.5) --whole;
  return whole;
}

// The place with the text drawn: its blank pixels turned towards its ink's by each pixel's
// coverage.
std::unique_ptr<vcl::TBitmap> Patch(const Place& place, const Font& font,
                                    const std::u32string& text) {
  const std::int32_t w = place.rect.Right - place.rect.Left;
  const std::int32_t h = place.rect.Bottom - place.rect.Top;
  std::vector<int> coverage(static_cast<std::size_t>(w) * h, 0);
  const double width = Width(font, text);
  double pen = place.anchor == "end"      ? place.x - width
               : place.anchor == "middle" ? place.x - width / 2
                                          : place.x;
  const int baseline = static_cast<int>(std::floor(place.y)) - place.rect.Top;
  for (const char32_t c : text) {
    const Glyph& g = font.Of(c);
    const int gx = RoundHalfAway(pen) + g.x0 - place.rect.Left;
    const int gy = baseline + g.y0;
    for (int y = 0; y < g.h; ++y) {
      for (int x = 0; x < g.w; ++x) {
        const int px = gx + x, py = gy + y;
        if (px < 0 || py < 0 || px >= w || py >= h) continue;
        int& c2 = coverage[static_cast<std::size_t>(py) * w + px];
        c2 = std::min(255, c2 + g.coverage[static_cast<std::size_t>(y) * g.w + x]);
      }
    }
    pen += g.advance;
  }
  auto patch = std::make_unique<vcl::TBitmap>();
  patch->SetHeight(h);
  patch->SetWidth(w);
  const vcl::TPixels* pixels = patch->Canvas()->Surface();
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint32_t* row = pixels->Row(y);
    for (std::int32_t x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const std::uint32_t b = place.blank[i], k = place.ink[i];
      const int a = coverage[i];
      std::uint32_t out = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        const int bc = static_cast<int>((b >> shift) & 0xFF),
                  kc = static_cast<int>((k >> shift) & 0xFF);
        out |= static_cast<std::uint32_t>(bc + ((kc - bc) * a + (kc >= bc ? 127 : -127)) / 255)
               << shift;
      }
      row[x] = out;
    }
  }
  return patch;
}

}  // namespace

std::string PanelPortName(std::string_view port) {
  constexpr std::string_view kById = "/dev/serial/by-id/", kByPath = "/dev/serial/by-path/";
  std::string_view s = port;
  if (s.starts_with(kById) && s.size() > kById.size()) {
    s.remove_prefix(kById.size());
    for (const std::string_view bus : {"usb-", "pci-", "platform-"}) {
      if (s.starts_with(bus) && s.size() > bus.size()) s.remove_prefix(bus.size());
    }
    // "-ifNN" and "-portN" end every USB adapter's name.
    if (const auto at = s.rfind("-port"); at != std::string_view::npos && at > 0)
      s = s.substr(0, at);
    if (const auto at = s.rfind("-if");
        at != std::string_view::npos && at > 0 && s.size() - at == 5) {
      s = s.substr(0, at);
    }
    return std::string(s);
  }
  if (s.starts_with(kByPath) && s.size() > kByPath.size()) {
    s.remove_prefix(kByPath.size());
    // The controller ("pci-0000:00:14.0-") is the same for every socket on it.
    if (const auto at = s.find("-usb"); s.starts_with("pci-") && at != std::string_view::npos) {
      s.remove_prefix(at + 1);
    }
    if (s.ends_with("-port0")) s.remove_suffix(6);
    return std::string(s);
  }
  return std::string(port);
}

bool DrawPortName(vcl::TBitmap& back, vcl::TBitmap& part, std::string_view name) {
  const Art& art = TheArt();
  const std::u32string text = Decode(name);
  if (text.empty() || back.Width() < 300 || back.Height() < 480 || part.Width() < 300 ||
      part.Height() < 480) {
    return false;
  }
  // A place unlit is in both pictures unless the lit picture has a place of its own there.
  struct Target {
    const Place* place;
    vcl::TBitmap* picture;
  };
  std::vector<Target> targets;
  for (const Place& p : art.places) {
    if (p.picture == "part") {
      targets.push_back({&p, &part});
      continue;
    }
    targets.push_back({&p, &back});
    bool lit_twin = false;
    for (const Place& q : art.places) lit_twin |= q.picture == "part" && q.rect == p.rect;
    if (!lit_twin) targets.push_back({&p, &part});
  }
  for (const Target& t : targets) {
    if (Hash(*t.picture, t.place->rect) != t.place->hash) return false;
  }
  for (const Target& t : targets) {
    const auto [font, shown] = Fit(art, *t.place, text);
    const auto patch = Patch(*t.place, *font, shown);
    const vcl::TRect& r = t.place->rect;
    t.picture->Canvas()->CopyRect(r, patch->Canvas(),
                                  vcl::Rect(0, 0, r.Right - r.Left, r.Bottom - r.Top));
  }
  return true;
}

}  // namespace Unit1
