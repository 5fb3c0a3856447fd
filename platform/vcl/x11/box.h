// The modal error box on the X server: the message laid out as message_box.h says, drawn with an
// outline font fontconfig finds or else with the server's core fonts, and its own event loop.
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/screen.h"
#include "platform/vcl/x11/connection.h"
#include "platform/vcl/x11/input.h"

namespace vcl::screen::x11 {

// Shows the box and returns when Return, Escape, Space, OK or the close button dismisses it, when
// `wake_fd` becomes readable, or when the connection is lost. Expose and close events of other
// windows that arrive meanwhile, and their destruction, are added to `kept`. False when no box
// could be shown.
bool RunMessageBox(Connection& x, Input& input, const std::string& title, const std::string& text,
                   int wake_fd, std::vector<Event>& kept);

}  // namespace vcl::screen::x11
