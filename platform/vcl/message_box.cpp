// The error box's layout, and drawing it into an image.
#include "platform/vcl/message_box.h"

#include <algorithm>

namespace vcl::screen {

std::vector<char32_t> DecodeUtf8(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    std::size_t len = 1;
    char32_t cp = lead;
    char32_t least = 0;  // the smallest character of this length: shorter forms are invalid
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would pass U+10FFFF, so they
    // join stray continuation bytes in the last branch. ASCII takes no branch and keeps len 1.
    if (lead >= 0xC2 && lead < 0xE0) {
      len = 2, cp = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      len = 3, cp = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      len = 4, cp = lead & 0x07, least = 0x10000;
    } else if (lead >= 0x80) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < utf8.size(); ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      // k stays at the number of bytes used so far: for E2 82 41 it stops at 2, giving one U+FFFD,
      // and 41 is then decoded as 'A'.
      if ((next & 0xC0) != 0x80) break;
      cp = cp << 6 | (next & 0x3F);
    }
    if (k < len || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      out.push_back(U'\uFFFD');
      i += k;  // the bytes that belonged to the broken sequence
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

namespace {

constexpr std::int32_t kMargin = 16, kButtonWidth = 75, kButtonHeight = 23;

// Byte offsets where characters start in `text`, and its end.
std::vector<std::size_t> CharacterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // With the end included, starts[n] is the byte length of the first n characters of well-formed
  // text.
  starts.push_back(text.size());
  return starts;
}

// The longest start of `line` no wider than `max_width`, ending at a character boundary: at
// least one character, so that every line makes progress.
std::size_t FittingPrefix(const TextMetrics& font, std::string_view line, std::int32_t max_width) {
  const std::vector<std::size_t> starts = CharacterStarts(line);
  std::size_t lo = 1, hi = starts.size() - 1;  // indices into starts: lo fits by decree
  while (lo < hi) {
    // Rounding up makes lo = mid advance: with lo 1 and hi 2, rounding down would try 1 for ever.
    // The search relies on a longer prefix never being narrower.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (font.Width(line.substr(0, starts[mid])) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return starts[lo];
}

// Cuts lines off the front until the rest fits, then adds the rest, so an empty line of the
// message still takes up a line.
void Wrap(const TextMetrics& font, std::string line, std::int32_t max_width,
          std::vector<std::string>& lines) {
  while (font.Width(line) > max_width) {
    std::size_t cut = line.rfind(' ');
    while (cut != std::string::npos && cut > 0 &&
           font.Width(std::string_view(line).substr(0, cut)) > max_width) {
      cut = line.rfind(' ', cut - 1);
    }
    // A space at position 0 is no use as a break, since it would give an empty line; the text is
    // cut between characters instead.
    if (cut == std::string::npos || cut == 0) {
      const std::size_t fit = FittingPrefix(font, line, max_width);
      // A single character wider than the limit cannot be split; it is added whole after the loop.
      if (fit >= line.size()) break;
      lines.push_back(line.substr(0, fit));
      line.erase(0, fit);
    } else {
      lines.push_back(line.substr(0, cut));
      // The space at the break is dropped: "ab cd" cut at 2 gives "ab" and leaves "cd".
      line.erase(0, cut + 1);
    }
  }
  lines.push_back(std::move(line));
}

void FillRect(TPixels& image, TRect r, std::uint32_t rgb) {
  r.Left = std::clamp(r.Left, 0, image.width);
  // Clamping from r.Left makes a reversed rectangle empty, so std::fill never gets an end before
  // its start.
  r.Right = std::clamp(r.Right, r.Left, image.width);
  r.Top = std::clamp(r.Top, 0, image.height);
  r.Bottom = std::clamp(r.Bottom, r.Top, image.height);
  for (std::int32_t y = r.Top; y < r.Bottom; ++y) {
    std::fill(image.Row(y) + r.Left, image.Row(y) + r.Right, rgb);
  }
}

}  // namespace

BoxLayout LayOutBox(const TextMetrics& font, const std::string& text, std::int32_t max_text_width,
                    std::int32_t max_height) {
  BoxLayout box;
  // The <= gives empty text one empty line, and text ending in a line break a last empty one, so
  // box.lines is never empty.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Wrap(font, text.substr(start, end - start), max_text_width, box.lines);
    start = end + 1;
  }
  box.line_height = font.Ascent() + font.Descent() + 2;
  const std::int32_t around = kMargin + kMargin + kButtonHeight + kMargin / 2 + 4;
  // The fixed parts take 67 pixels, so a max_height of 200 with 16-pixel lines holds 133 / 16 = 8
  // lines. One line is kept even if the box then exceeds max_height.
  const auto fitting = static_cast<std::size_t>(
      std::max<std::int32_t>(1, (max_height - around) / std::max(1, box.line_height)));
  if (box.lines.size() > fitting) {
    box.lines.resize(fitting);
    std::string& last = box.lines.back();
    // Removes whole characters, stepping back over continuation bytes, until the dots fit too. If
    // not even the dots fit, the line becomes just "...".
    while (!last.empty() && font.Width(last + "...") > max_text_width) {
      std::size_t cut = last.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
      last.erase(cut);
    }
    last += "...";
  }
  std::int32_t text_width = 0;
  for (const std::string& l : box.lines) text_width = std::max(text_width, font.Width(l));
  box.width = std::max(text_width, kButtonWidth) + 2 * kMargin;
  box.height = static_cast<std::int32_t>(box.lines.size()) * box.line_height + around;
  box.text_left = kMargin;
  box.first_baseline = kMargin + font.Ascent();
  // This is height - 35, which leaves kMargin between the last line and the button and 12 pixels
  // below it.
  const std::int32_t button_top = box.height - kButtonHeight - kMargin / 2 - 4;
  box.button = TRect{(box.width - kButtonWidth) / 2, button_top,
                     (box.width - kButtonWidth) / 2 + kButtonWidth, button_top + kButtonHeight};
  box.ok_x = box.button.Left + (kButtonWidth - font.Width("OK")) / 2;
  // Centres the span from ascent to descent, not the baseline: ascent 12 and descent 3 put the
  // baseline (23 + 12 - 3) / 2 = 16 below the button's top.
  box.ok_baseline = box.button.Top + (kButtonHeight + font.Ascent() - font.Descent()) / 2;
  return box;
}

void DrawBox(TPixels& image, const BoxLayout& layout, const OutlineFont& font) {
  // The face must be painted first, because font.Draw blends the text with the pixels already
  // there.
  FillRect(image, TRect{0, 0, layout.width, layout.height}, kBoxFace);
  std::int32_t baseline = layout.first_baseline;
  for (const std::string& line : layout.lines) {
    font.Draw(image, layout.text_left, baseline, line, kBoxInk);
    baseline += layout.line_height;
  }
  const TRect& b = layout.button;
  // Right and Bottom are exclusive, so the one-pixel edges lie inside the button's rectangle and
  // its middle keeps the face colour.
  FillRect(image, TRect{b.Left, b.Top, b.Right, b.Top + 1}, kBoxInk);
  FillRect(image, TRect{b.Left, b.Bottom - 1, b.Right, b.Bottom}, kBoxInk);
  FillRect(image, TRect{b.Left, b.Top, b.Left + 1, b.Bottom}, kBoxInk);
  FillRect(image, TRect{b.Right - 1, b.Top, b.Right, b.Bottom}, kBoxInk);
  font.Draw(image, layout.ok_x, layout.ok_baseline, "OK", kBoxInk);
}

}  // namespace vcl::screen
