// Which monitor of the screen a centred window goes on.
#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "platform/vcl/pixels.h"

namespace vcl::screen::x11 {

struct MonitorArea {
  TRect area;  // in root-window pixels
  bool primary = false;
};

// The monitor a window is centred on, of `monitors` (clipped to the root): the primary one, else
// the one holding the pointer at (`pointer_x`, `pointer_y`), else the one nearest it; the whole
// root when there are none.
TRect ChooseMonitor(const std::vector<MonitorArea>& monitors, const TRect& root,
                    std::int32_t pointer_x, std::int32_t pointer_y);

// The server's monitors (RandR 1.5, else the CRTCs of RandR 1.3 with the primary output's marked)
// and the pointer, asked for together; then ChooseMonitor.
TRect CentringArea(xcb_connection_t* c, const xcb_screen_t* screen);

// The RandR extension as this backend names it to xcb, for xcb_prefetch_extension_data.
xcb_extension_t* RandrExtension();

}  // namespace vcl::screen::x11
