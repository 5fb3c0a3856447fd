#include "testing/e2e/drawn_text.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <stdexcept>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {
namespace {

// Text items of PolyText8/16 after the 16-byte request header: a length byte (255 announces a
// font change of 4 more bytes), a delta byte, then the characters.
std::vector<std::string> PolyTextItems(const unsigned char* p, std::size_t size, bool wide) {
  std::vector<std::string> out;
  std::size_t at = 16;
  while (at + 2 <= size) {
    const unsigned n = p[at];
    if (n == 0) break;  // padding
    if (n == 255) {
      at += 5;
      continue;
    }
    const std::size_t bytes = wide ? 2 * n : n;
    if (at + 2 + bytes > size) break;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* c = p + at + 2 + (wide ? 2 * i : i);
      text.push_back(char(wide ? (c[0] == 0 ? c[1] : '?') : c[0]));
    }
    out.push_back(std::move(text));
    at += 2 + bytes;
  }
  return out;
}

void Intercept(XPointer closure, XRecordInterceptData* d) {
  auto* self = reinterpret_cast<DrawnText*>(closure);
  if (d->category == XRecordStartOfData) self->Started();
  if (d->category == XRecordFromClient) self->TakeRequest(d->data, std::size_t(d->data_len) * 4);
  XRecordFreeData(d);
}

}  // namespace

std::unique_ptr<DrawnText> DrawnText::Start(const std::string& display_name, std::string* why_not) {
  std::unique_ptr<DrawnText> self(new DrawnText);
  self->control_ = XOpenDisplay(display_name.c_str());
  self->data_ = XOpenDisplay(display_name.c_str());
  int major = 0, minor = 0;
  if (!self->control_ || !self->data_ || !XRecordQueryVersion(self->control_, &major, &minor)) {
    *why_not = "the X server has no RECORD extension";
    return nullptr;
  }
  XRecordRange* range = XRecordAllocRange();
  range->core_requests.first = X_PolyText8;
  range->core_requests.last = X_ImageText16;
  XRecordClientSpec clients = XRecordAllClients;
  self->context_ = XRecordCreateContext(self->control_, 0, &clients, 1, &range, 1);
  XFree(range);
  XSync(self->control_, False);
  if (!self->context_ || !XRecordEnableContextAsync(self->data_, self->context_, Intercept,
                                                    reinterpret_cast<XPointer>(self.get()))) {
    *why_not = "cannot enable a RECORD context";
    return nullptr;
  }
  // The server records from the moment it has enabled the context, which it says with the first
  // reply; a client started before then could draw unrecorded.
  const bool started = WaitUntil([&] {
    XRecordProcessReplies(self->data_);
    return self->started_;
  });
  if (!started) throw std::runtime_error("the X server did not begin recording");
  return self;
}

DrawnText::~DrawnText() {
  if (context_) {
    XRecordDisableContext(control_, context_);
    XRecordFreeContext(control_, context_);
    XSync(control_, False);
  }
  if (data_) XCloseDisplay(data_);
  if (control_) XCloseDisplay(control_);
}

void DrawnText::TakeRequest(const unsigned char* p, std::size_t size) {
  if (size < 16) return;
  switch (p[0]) {
    case X_PolyText8:
    case X_PolyText16:
      for (auto& text : PolyTextItems(p, size, p[0] == X_PolyText16)) Add(std::move(text));
      break;
    case X_ImageText8:
    case X_ImageText16: {
      const bool wide = p[0] == X_ImageText16;
      const std::size_t n = p[1];
      if (16 + (wide ? 2 * n : n) > size) break;
      std::string text;
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* c = p + 16 + (wide ? 2 * i : i);
        text.push_back(char(wide ? (c[0] == 0 ? c[1] : '?') : c[0]));
      }
      Add(std::move(text));
      break;
    }
    default:  // no text in other requests
      break;
  }
}

void DrawnText::Add(std::string text) {
  strings_.push_back(std::move(text));
}

std::vector<std::string> DrawnText::Strings() {
  // The server keeps what it records in a buffer of the context, and sends it on only when it next
  // writes anything to any client: requests that make no reply or event can wait there unseen for
  // as long as the display stays quiet. A round trip on the control connection makes the server
  // write, and so send the buffer, before the recording connection is read.
  XSync(control_, False);
  XRecordProcessReplies(data_);
  return strings_;
}

std::string DrawnText::All() {
  std::string out;
  for (const auto& s : Strings()) out += s;
  return out;
}

}  // namespace gurivo::e2e
