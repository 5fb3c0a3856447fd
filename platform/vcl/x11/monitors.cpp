// Monitors through RandR.
#include "platform/vcl/x11/monitors.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

namespace {

template <class T>
Reply<T> Take(T* reply, xcb_generic_error_t* error) {
  std::free(error);
  return Reply<T>(reply);
}

TRect Clip(const TRect& r, const TRect& to) {
  TRect out{std::max(r.Left, to.Left), std::max(r.Top, to.Top), std::min(r.Right, to.Right),
            std::min(r.Bottom, to.Bottom)};
  if (out.Right <= out.Left || out.Bottom <= out.Top) return TRect{};
  return out;
}

TRect Area(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return TRect{x, y, x + w, y + h};
}

// The CRTCs that show something, the ones showing `primary` marked (RandR 1.3 and 1.4).
std::vector<MonitorArea> Crtcs(xcb_connection_t* c, xcb_window_t root) {
  std::vector<MonitorArea> out;
  const auto primary_cookie = xcb_randr_get_output_primary(c, root);
  const auto resources_cookie = xcb_randr_get_screen_resources_current(c, root);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_randr_get_output_primary_reply_t> primary =
      Take(xcb_randr_get_output_primary_reply(c, primary_cookie, &error), error);
  error = nullptr;
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources =
      Take(xcb_randr_get_screen_resources_current_reply(c, resources_cookie, &error), error);
  if (!resources) return out;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int n = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(std::max(0, n)));
  for (int i = 0; i < n; ++i) {
    cookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
  }
  for (const auto& cookie : cookies) {
    error = nullptr;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc =
        Take(xcb_randr_get_crtc_info_reply(c, cookie, &error), error);
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    MonitorArea m{Area(crtc->x, crtc->y, crtc->width, crtc->height), false};
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    for (int k = 0; k < xcb_randr_get_crtc_info_outputs_length(crtc.get()); ++k) {
      if (primary && outputs[k] == primary->output) m.primary = true;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace

TRect ChooseMonitor(const std::vector<MonitorArea>& monitors, const TRect& root,
                    std::int32_t pointer_x, std::int32_t pointer_y) {
  const MonitorArea* nearest = nullptr;
  std::int64_t nearest_distance = std::numeric_limits<std::int64_t>::max();
  for (const MonitorArea& m : monitors) {
    const TRect a = Clip(m.area, root);
    if (a.Right == a.Left) continue;
    if (m.primary) return a;
    const std::int64_t dx = std::max({a.Left - pointer_x, 0, pointer_x - (a.Right - 1)});
    const std::int64_t dy = std::max({a.Top - pointer_y, 0, pointer_y - (a.Bottom - 1)});
    if (dx * dx + dy * dy < nearest_distance) {
      nearest_distance = dx * dx + dy * dy;
      nearest = &m;
    }
  }
  return nearest != nullptr ? Clip(nearest->area, root) : root;
}

TRect CentringArea(xcb_connection_t* c, const xcb_screen_t* screen) {
  const TRect root{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  const auto pointer_cookie = xcb_query_pointer(c, screen->root);
  std::vector<MonitorArea> monitors;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr != nullptr && randr->present != 0) {
    // Asked together: the version (which the server wants to know first) and the 1.5 monitors,
    // which a server of an older RandR answers with an error.
    const auto version_cookie = xcb_randr_query_version(c, 1, 5);
    const auto monitors_cookie = xcb_randr_get_monitors(c, screen->root, 1);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_query_version_reply_t> version =
        Take(xcb_randr_query_version_reply(c, version_cookie, &error), error);
    error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> listed =
        Take(xcb_randr_get_monitors_reply(c, monitors_cookie, &error), error);
    const bool v15 = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 5));
    if (v15 && listed) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(MonitorArea{
            Area(it.data->x, it.data->y, it.data->width, it.data->height), it.data->primary != 0});
      }
    } else if (version && version->major_version == 1 && version->minor_version >= 3) {
      monitors = Crtcs(c, screen->root);
    }
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_pointer_reply_t> pointer =
      Take(xcb_query_pointer_reply(c, pointer_cookie, &error), error);
  const bool here = pointer && pointer->same_screen != 0;
  return ChooseMonitor(monitors, root, here ? pointer->root_x : root.Right / 2,
                       here ? pointer->root_y : root.Bottom / 2);
}

}  // namespace vcl::screen::x11
