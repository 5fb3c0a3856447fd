// The port's name on the panel: the pictures show "COM1" in four places (the line status window,
// the port controls, and the badge unlit and lit); for another port the name is drawn there at
// start, from glyphs rendered ahead from the art's own fonts (art/port_glyphs.txt), with the same
// rule as the art: drawn smaller where it does not fit, down to a floor, then shortened in the
// middle with an ellipsis.
#pragma once

#include <string>
#include <string_view>

#include "platform/vcl/graphics.h"

namespace Unit1 {

// What the panel shows for a port name: a stable name under /dev/serial/ without its folder and
// the parts every such name shares ("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-
// port0" is "FTDI_FT232R_USB_UART_A50285BI", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-
// port0" is "usb-0:2:1.0"); any other name as it stands.
std::string PanelPortName(std::string_view port);

// Draws `name` (UTF-8; characters outside printable ASCII are drawn as '?') in the port's places
// of `back` (the panel unlit) and `part` (lit), replacing the "COM1" the art shows, by copying a
// patch into each place. Only pictures whose pixels there are the art's own are drawn on: other
// pictures are left as they are, and so is everything outside the places. True when drawn.
bool DrawPortName(vcl::TBitmap& back, vcl::TBitmap& part, std::string_view name);

}  // namespace Unit1
