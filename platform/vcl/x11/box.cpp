// The error box.
#include "platform/vcl/x11/box.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "platform/vcl/message_box.h"
#include "platform/vcl/x11/monitors.h"
#include "platform/vcl/x11/window.h"

namespace vcl::screen::x11 {

namespace {

// UTF-8 to the Latin-1 of core fonts; other characters become '?'.
std::string Latin1(std::string_view utf8) {
  std::string out;
  // Code points below 0x100 equal their Latin-1 byte: U+00E9 becomes 0xE9, while U+20AC becomes
  // '?'. Each code point gives one byte, so bytes can be counted as characters from here on.
  for (char32_t cp : DecodeUtf8(utf8)) out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  return out;
}

// A core font of the server, measuring the Latin-1 its text becomes.
struct CoreFont final : TextMetrics {
  xcb_font_t id = 0;
  std::int32_t ascent = 0, descent = 0;
  std::vector<std::int16_t> widths;  // by character, from min_char
  std::uint16_t min_char = 0;
  // Used for characters outside `widths`, and for all of them when the server sends no table.
  std::int16_t default_width = 0;

  std::int32_t Ascent() const override { return ascent; }
  std::int32_t Descent() const override { return descent; }
  std::int32_t Width(std::string_view utf8) const override { return Latin1Width(Latin1(utf8)); }
  std::int32_t Latin1Width(std::string_view text) const {
    std::int32_t w = 0;
    for (char ch : text) {
      // The cast keeps bytes from 0x80 up from turning negative. A character below min_char wraps
      // to a huge index, so the one test against size() catches both ends: with min_char 32, 'A'
      // (65) reads entry 33 and a tab (9) gets the default width.
      const std::size_t i = static_cast<unsigned char>(ch) - std::size_t{min_char};
      w += i < widths.size() ? widths[i] : default_width;
    }
    return w;
  }
};

// The first of a few core fonts the server has; `fixed` is built into every X server.
bool OpenFont(xcb_connection_t* c, CoreFont& font) {
  const char* const names[] = {"-*-helvetica-medium-r-normal--12-*-*-*-*-*-iso8859-1",
                               "-*-*-medium-r-normal--*-120-*-*-*-*-iso8859-1", "fixed"};
  for (const char* name : names) {
    const xcb_font_t id = xcb_generate_id(c);
    xcb_void_cookie_t cookie =
        xcb_open_font_checked(c, id, static_cast<std::uint16_t>(std::strlen(name)), name);
    // The check waits for the server's answer. A failed open leaves no font behind, so there is
    // nothing to close before the next name is tried.
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
      std::free(error);
      continue;
    }
    Reply<xcb_query_font_reply_t> info(xcb_query_font_reply(c, xcb_query_font(c, id), nullptr));
    if (!info) {
      // Here the font did open, so it is closed before moving on.
      xcb_close_font(c, id);
      continue;
    }
    font.id = id;
    font.ascent = info->font_ascent;
    font.descent = info->font_descent;
    font.min_char = info->min_char_or_byte2;
    // A server may leave out the table when all characters have the same metrics, and the maximum
    // width is then the width of each.
    font.default_width = info->max_bounds.character_width;
    const xcb_charinfo_t* chars = xcb_query_font_char_infos(info.get());
    const int n = xcb_query_font_char_infos_length(info.get());
    for (int i = 0; i < n; ++i) font.widths.push_back(chars[i].character_width);
    if (n == 0) font.widths.clear();
    return true;
  }
  return false;
}

// Draws the laid-out box with a core font, as X text requests onto the window.
void DrawWithCoreFont(xcb_connection_t* c, xcb_window_t id, xcb_gcontext_t gc, const CoreFont& font,
                      const BoxLayout& box) {
  auto text = [&](std::int32_t x, std::int32_t baseline, const std::string& latin1) {
    // The request holds its length in one byte, at most 255 characters, so longer text goes out in
    // pieces. 600 characters become 250, 250 and 100, each placed after the measured width of all
    // text before it.
    for (std::size_t at = 0; at < latin1.size(); at += 250) {
      const std::string part = latin1.substr(at, 250);
      xcb_image_text_8(c, static_cast<std::uint8_t>(part.size()), id, gc,
                       static_cast<std::int16_t>(x + font.Latin1Width(latin1.substr(0, at))),
                       static_cast<std::int16_t>(baseline), part.data());
    }
  };
  std::int32_t baseline = box.first_baseline;
  for (const std::string& l : box.lines) {
    text(box.text_left, baseline, Latin1(l));
    baseline += box.line_height;
  }
  // X draws a rectangle's outline one pixel beyond its width and height, hence the -1: Left 10 and
  // Right 85 give width 74, covering columns 10 to 84 and staying inside the half-open button.
  const xcb_rectangle_t frame{static_cast<std::int16_t>(box.button.Left),
                              static_cast<std::int16_t>(box.button.Top),
                              static_cast<std::uint16_t>(box.button.Right - box.button.Left - 1),
                              static_cast<std::uint16_t>(box.button.Bottom - box.button.Top - 1)};
  xcb_poly_rectangle(c, id, gc, 1, &frame);
  text(box.ok_x, box.ok_baseline, "OK");
  xcb_flush(c);
}

}  // namespace

bool RunMessageBox(Connection& x, Input& input, const std::string& title, const std::string& text,
                   int wake_fd, std::vector<Event>& kept) {
  if (x.Lost()) return false;
  xcb_connection_t* c = x.c();
  // Within the monitor the panel goes on: wrapped at two thirds of its width, or wider when the
  // message would not fit its height so, and never taller than it with a frame around.
  const TRect area = CentringArea(c, x.screen());
  const std::int32_t area_width = area.Right - area.Left, area_height = area.Bottom - area.Top;
  constexpr std::int32_t kFrameAllowance = 64;
  const std::int32_t max_height = std::max<std::int32_t>(120, area_height - kFrameAllowance);
  // An outline font fontconfig finds for the message, or else the server's core fonts.
  // GURIVO_BOX_FONTS=core asks for the core fonts only.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
  const char* only = std::getenv("GURIVO_BOX_FONTS");
  std::unique_ptr<OutlineFont> outline;
  if (only == nullptr || std::string_view(only) != "core") outline = LoadOutlineFont(text);
  CoreFont core;
  // Without any font the call fails here, before a window has been made.
  if (!outline && !OpenFont(c, core)) return false;
  auto lay_out = [&](std::int32_t width, std::int32_t height) {
    return outline ? LayOutBox(*outline, text, width, height)
                   : LayOutBox(core, text, width, height);
  };
  // The height is unlimited in this first pass, so layout.height tells what the message really
  // needs. On a 1920 by 1080 area the width is 1280; if the result is taller than 1016, the second
  // pass uses width 1856 and caps the height at 1016.
  BoxLayout layout = lay_out(std::max<std::int32_t>(200, area_width * 2 / 3), INT32_MAX);
  if (layout.height > max_height) {
    layout = lay_out(std::max<std::int32_t>(200, area_width - kFrameAllowance), max_height);
  }
  const TRect button = layout.button;

  WindowSpec wanted;
  wanted.title = title;
  wanted.width = layout.width;
  wanted.height = layout.height;
  wanted.centred = true;
  wanted.fixed_size = true;
  wanted.dialog = true;
  wanted.background = kBoxFace;
  XWindow box(x, wanted, area);
  const xcb_window_t id = box.Id();
  // Only the program's own windows carry its pid: tools that find the program's window by pid
  // find the panel, never the passing box.
  xcb_delete_property(c, id, x.atom(kNetWmPid));
  // Set before Show, because window managers commonly read the type when a window is mapped.
  const xcb_atom_t dialog = x.atom(kNetWmWindowTypeDialog);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, x.atom(kNetWmWindowType), XCB_ATOM_ATOM, 32, 1,
                      &dialog);
  xcb_gcontext_t gc = 0;
  if (outline) {
    // The outline text is drawn once into the window's image, and each expose then only shows a
    // part of it. The core font path keeps no image and draws the whole box again on every expose.
    DrawBox(box.Image(), layout, *outline);
  } else {
    gc = xcb_generate_id(c);
    // xcb takes the values in the order of the mask bits from lowest to highest, not by name:
    // foreground, background, font, graphics exposures. The last 0 turns graphics exposure events
    // off.
    const std::uint32_t gc_values[] = {x.format().Pixel(kBoxInk), x.format().Pixel(kBoxFace),
                                       core.id, 0};
    xcb_create_gc(c, gc, id,
                  XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES,
                  gc_values);
  }
  box.Show();

  auto draw = [&](const TRect& area) {
    if (outline) {
      box.Exposed(area);
    } else {
      DrawWithCoreFont(c, id, gc, core, layout);
    }
  };
  auto on_button = [&](const Event& ev) {
    // Right and bottom are outside the button, as in the layout's rectangle. Only button 1 counts.
    return ev.button == 1 && ev.x >= button.Left && ev.x < button.Right && ev.y >= button.Top &&
           ev.y < button.Bottom;
  };

  bool pressed_ok = false, focused = false, done = false;
  while (!done && !x.Lost()) {
    const Connection::Woken woken = x.Wait(-1, wake_fd);
    // Leaving this way still returns true below, since the box was shown.
    if (woken == Connection::Woken::kWakeFd || woken == Connection::Woken::kFailed) break;
    while (Reply<xcb_generic_event_t> e = x.NextEvent()) {
      XWindow::Notice(x, *e);
      // Translate needs the event after a key release to recognise auto-repeat. Peek leaves that
      // event in place for the next NextEvent. The mask removes the bit that marks events sent by
      // another client.
      const xcb_generic_event_t* next =
          (e->response_type & 0x7F) == XCB_KEY_RELEASE ? x.Peek() : nullptr;
      Event ev;
      if (!input.Translate(*e, next, ev)) continue;
      if (ev.window != id) {
        // Key and pointer input for other windows is dropped, which makes the box modal. These
        // three kinds are kept because the caller would otherwise never learn of them.
        if (ev.kind == Event::Kind::Expose || ev.kind == Event::Kind::Close ||
            ev.kind == Event::Kind::Destroyed) {
          kept.push_back(ev);
        }
        continue;
      }
      switch (ev.kind) {
        case Event::Kind::Expose:
          if (!focused) {
            // The server refuses focus to a window that is not yet viewable, so this waits for the
            // first expose, and it is done once so that later exposes don't take the focus back.
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
            focused = true;
          }
          draw(ev.area);
          break;
        case Event::Kind::KeyDown:
          if (ev.keysym == XK_Return || ev.keysym == XK_KP_Enter || ev.keysym == XK_Escape ||
              ev.keysym == XK_space) {
            done = true;
          }
          break;
        case Event::Kind::ButtonDown:
          // OK needs both press and release on the button: a press elsewhere that is dragged onto
          // it does nothing, and neither does a press on it that is released outside.
          pressed_ok = on_button(ev);
          break;
        case Event::Kind::ButtonUp:
          if (pressed_ok && on_button(ev)) done = true;
          pressed_ok = false;
          break;
        case Event::Kind::Close:
        case Event::Kind::Destroyed:
          done = true;
          break;
        default:
          break;
      }
      // Stops reading at once, so events after the dismissing one stay queued for whoever calls
      // NextEvent next.
      if (done) break;
    }
  }
  // Only the core font path made these two. On a lost connection nothing is sent, as the server
  // frees a client's resources when it goes.
  if (!x.Lost() && !outline) {
    xcb_free_gc(c, gc);
    xcb_close_font(c, core.id);
  }
  return true;
}

}  // namespace vcl::screen::x11
