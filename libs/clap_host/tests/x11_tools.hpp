#pragma once
// What the tests ask an X server about windows, without Xlib's macros in
// the test sources.
#include <optional>
#include <string>

namespace ostrel::clap_host::test {

struct X11WindowInfo {
  int width = 0;
  int height = 0;
  bool viewable = false;
  unsigned long parent = 0;
  std::string wm_class;
};

// None when the window does not exist (or no display opens).
std::optional<X11WindowInfo> x11_window_info(unsigned long window);
// The window manager's close request (WM_DELETE_WINDOW), as a user sends it.
void x11_send_delete_window(unsigned long window);

}  // namespace ostrel::clap_host::test
