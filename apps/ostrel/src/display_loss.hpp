#pragma once
// Losing the connection to the X server (the server ended, a remote session
// dropped) reaches one process-wide handler of Xlib, after which Xlib would
// end the process with exit() where it stands: exit handlers of libraries
// whose threads still run, the newest work never written. The program ends
// in order instead, as for a termination signal.
#include <functional>
#include <string_view>

namespace ostrel::app {

// Installs the handler (once) and sets what the end does: `ending` runs on
// the main thread, inside the Xlib call that found the connection gone, so
// it must make no window-system call; then the process exits with status 1
// without running exit handlers. Empty: the loss is logged and the process
// exits at once. Called on the main thread.
void on_display_lost(std::function<void(std::string_view display)> ending);

}  // namespace ostrel::app
