// Monitors through RandR.
#include "platform/vcl/x11/monitors.h"

#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

namespace {

// The RandR extension, spoken through xcb's generic request calls with the structures of xcb's
// RandR header: the few requests used here do not need the binding's library loaded.
xcb_extension_t g_randr = {"RANDR", 0};

// Sends one request from its header structure. xcb uses the two iovec entries before the ones
// passed to it, which is why the array has four and the call gets `parts + 2`. xcb also writes the
// opcodes and the length into `request`, so callers fill in only the other fields.
template <class Request>
unsigned Send(xcb_connection_t* c, std::uint8_t opcode, Request& request) {
  static const char kPad[4] = {};
  iovec parts[4] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = const_cast<char*>(kPad);
  // Zero bytes up to the next multiple of 4, as the protocol counts length in 4-byte units: a
  // 12-byte request gets 0, a 10-byte one 2.
  parts[3].iov_len = -sizeof request & 3;
  xcb_protocol_request_t info{2, &g_randr, opcode, 0};
  // Checked, so an error answers the matching Receive instead of arriving among the events.
  return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info);
}

// The reply to request `sequence`, at least as long as T; null for an error or a short one.
template <class T>
Reply<T> Receive(xcb_connection_t* c, unsigned sequence) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> reply(static_cast<T*>(xcb_wait_for_reply(c, sequence, &error)));
  std::free(error);
  // A reply is 32 bytes plus `length` units of 4. Rest subtracts sizeof(T) from that sum and would
  // wrap around if a shorter reply got through.
  if (reply && 32 + std::size_t{reply->length} * 4 < sizeof(T)) reply.reset();
  return reply;
}

// The bytes of a reply after its fixed part, and how many there are.
template <class T>
std::span<const std::uint8_t> Rest(const T& reply) {
  // The span points into the reply and is good only while the owning Reply lives.
  return {reinterpret_cast<const std::uint8_t*>(&reply) + sizeof(T),
          32 + std::size_t{reply.length} * 4 - sizeof(T)};
}

// Copies a T out of the bytes, whatever their alignment. A read past the end gives a zeroed T
// rather than failing, so a caller that must tell the two apart checks the range itself, as
// CentringArea does.
template <class T>
T Read(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value{};
  if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// An empty overlap becomes TRect{}, so ChooseMonitor need compare only Left and Right to find it.
// A monitor at 1920..3840 on a root 1920 wide gives 1920..1920, hence empty.
TRect Clip(const TRect& r, const TRect& to) {
  TRect out{std::max(r.Left, to.Left), std::max(r.Top, to.Top), std::min(r.Right, to.Right),
            std::min(r.Bottom, to.Bottom)};
  if (out.Right <= out.Left || out.Bottom <= out.Top) return TRect{};
  return out;
}

// Right and Bottom are exclusive: x 1920 with width 1280 ends at 3200.
TRect Area(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return TRect{x, y, x + w, y + h};
}

// The CRTCs that show something, the ones showing the primary output marked (RandR 1.3, 1.4).
std::vector<MonitorArea> Crtcs(xcb_connection_t* c, xcb_window_t root) {
  std::vector<MonitorArea> out;
  xcb_randr_get_output_primary_request_t primary_request{};
  primary_request.window = root;
  const unsigned primary_asked = Send(c, XCB_RANDR_GET_OUTPUT_PRIMARY, primary_request);
  xcb_randr_get_screen_resources_current_request_t resources_request{};
  resources_request.window = root;
  const unsigned resources_asked =
      Send(c, XCB_RANDR_GET_SCREEN_RESOURCES_CURRENT, resources_request);
  // Without this reply no area is marked primary, but the CRTCs are still listed.
  const auto primary = Receive<xcb_randr_get_output_primary_reply_t>(c, primary_asked);
  const auto resources =
      Receive<xcb_randr_get_screen_resources_current_reply_t>(c, resources_asked);
  if (!resources) return out;
  const std::span<const std::uint8_t> crtcs = Rest(*resources);
  std::vector<unsigned> asked;
  asked.reserve(resources->num_crtcs);
  // All the CRTC questions go out before an answer is awaited, so the cost is about one round trip
  // however many there are. The ids are the first list after the fixed part, 4 bytes each.
  for (std::size_t i = 0; i < resources->num_crtcs; ++i) {
    xcb_randr_get_crtc_info_request_t request{};
    request.crtc = Read<xcb_randr_crtc_t>(crtcs, i * 4);
    request.config_timestamp = resources->config_timestamp;
    asked.push_back(Send(c, XCB_RANDR_GET_CRTC_INFO, request));
  }
  for (const unsigned sequence : asked) {
    const auto crtc = Receive<xcb_randr_get_crtc_info_reply_t>(c, sequence);
    // A CRTC that is switched off reports a zero size.
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    MonitorArea m{Area(crtc->x, crtc->y, crtc->width, crtc->height), false};
    const std::span<const std::uint8_t> outputs = Rest(*crtc);
    for (std::size_t k = 0; k < crtc->num_outputs; ++k) {
      // One CRTC can feed several outputs when they mirror each other; one match is enough.
      if (primary && Read<xcb_randr_output_t>(outputs, k * 4) == primary->output) m.primary = true;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace

// xcb keeps its extension cache by this object, so the prefetch at start-up helps CentringArea
// only because both use the same one.
xcb_extension_t* RandrExtension() {
  return &g_randr;
}

TRect ChooseMonitor(const std::vector<MonitorArea>& monitors, const TRect& root,
                    std::int32_t pointer_x, std::int32_t pointer_y) {
  const MonitorArea* nearest = nullptr;
  std::int64_t nearest_distance = std::numeric_limits<std::int64_t>::max();
  for (const MonitorArea& m : monitors) {
    const TRect a = Clip(m.area, root);
    if (a.Right == a.Left) continue;
    if (m.primary) return a;
    // Distance to the nearest pixel of the area, 0 inside it: for 0..1920 and a pointer at 2000,
    // dx is 2000 - 1919 = 81. Squares are summed in 64 bits.
    const std::int64_t dx = std::max({a.Left - pointer_x, 0, pointer_x - (a.Right - 1)});
    const std::int64_t dy = std::max({a.Top - pointer_y, 0, pointer_y - (a.Bottom - 1)});
    // Strictly less, so of areas equally near the first listed wins.
    if (dx * dx + dy * dy < nearest_distance) {
      nearest_distance = dx * dx + dy * dy;
      nearest = &m;
    }
  }
  return nearest != nullptr ? Clip(nearest->area, root) : root;
}

TRect CentringArea(xcb_connection_t* c, const xcb_screen_t* screen) {
  const TRect root{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  // Sent first and collected last, so its answer travels with those of the RandR requests.
  const auto pointer_cookie = xcb_query_pointer(c, screen->root);
  std::vector<MonitorArea> monitors;
  // The data belongs to xcb's cache and must not be freed.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &g_randr);
  if (randr != nullptr && randr->present != 0) {
    // Asked together: the version (which the server wants to know first) and the 1.5 monitors,
    // which a server of an older RandR answers with an error.
    xcb_randr_query_version_request_t version_request{};
    version_request.major_version = 1;
    version_request.minor_version = 5;
    const unsigned version_asked = Send(c, XCB_RANDR_QUERY_VERSION, version_request);
    xcb_randr_get_monitors_request_t monitors_request{};
    monitors_request.window = screen->root;
    monitors_request.get_active = 1;
    const unsigned monitors_asked = Send(c, XCB_RANDR_GET_MONITORS, monitors_request);
    // Both replies are taken before either is judged, so that none stays queued in xcb.
    const auto version = Receive<xcb_randr_query_version_reply_t>(c, version_asked);
    const auto listed = Receive<xcb_randr_get_monitors_reply_t>(c, monitors_asked);
    const bool v15 = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 5));
    if (v15 && listed) {
      const std::span<const std::uint8_t> rest = Rest(*listed);
      std::size_t at = 0;
      for (std::uint32_t i = 0; i < listed->nMonitors; ++i) {
        const auto info = Read<xcb_randr_monitor_info_t>(rest, at);
        // Read returns zeros for a truncated record; stopping here keeps an empty monitor out of
        // the list.
        if (at + sizeof info > rest.size()) break;
        monitors.push_back(
            MonitorArea{Area(info.x, info.y, info.width, info.height), info.primary != 0});
        // Records vary in length: 24 bytes, then 4 for each output, so with two outputs the next
        // starts 32 further on.
        at += sizeof info + std::size_t{info.nOutput} * 4;
      }
    } else if (version && version->major_version == 1 && version->minor_version >= 3) {
      monitors = Crtcs(c, screen->root);
    }
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, pointer_cookie, &error));
  std::free(error);
  // With the pointer on another screen, or no answer, the middle of the root stands in for it.
  const bool here = pointer && pointer->same_screen != 0;
  return ChooseMonitor(monitors, root, here ? pointer->root_x : root.Right / 2,
                       here ? pointer->root_y : root.Bottom / 2);
}

}  // namespace vcl::screen::x11
