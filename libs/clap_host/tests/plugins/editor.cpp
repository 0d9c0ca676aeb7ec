// Test plug-ins with editors: one embedded in the host's X11 window (it opens
// a child window there when a display is reachable), one that also floats,
// one that knows only another window system.
#include <X11/Xlib.h>

#include <unistd.h>

#include <iterator>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

namespace {

// One Editor class serves all three descriptors and tells them apart by id. The host asks for the
// GUI table, calls create, which registers an optional timer and descriptor watch, then
// set_parent, which opens a child window over the plug-in's own X connection. destroy undoes these
// steps. g_probe works both ways: tests set the sizes, timer period and descriptor in it, and the
// callbacks record there what the host did.
const char* const kFeatures[] = {"audio-effect", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {CLAP_VERSION_1_2_2, "ostrel.test.editor", "Test Editor", "Ostrel tests", "", "", "", "1.0.0", "", kFeatures},
    {CLAP_VERSION_1_2_2, "ostrel.test.editor-floating", "Test Floating Editor", "Ostrel tests", "", "", "", "1.0.0", "",
     kFeatures},
    {CLAP_VERSION_1_2_2, "ostrel.test.editor-cocoa", "Test Cocoa Editor", "Ostrel tests", "", "", "", "1.0.0", "",
     kFeatures},
};

class Editor final : public TestPlugin {
 public:
  Editor(const clap_host* host, const clap_plugin_descriptor* d) : TestPlugin(host, d) {
    const std::string_view id(d->id);
    floating_ = id == "ostrel.test.editor-floating";
    cocoa_ = id == "ostrel.test.editor-cocoa";
  }
  // Covers an editor whose GUI was never destroyed; after destroy() the display is already null
  // and this does nothing.
  ~Editor() override { close_display(); }

  const void* extension(std::string_view id) override {
    // A host can only see that get_size is missing from a null pointer in the table, so there are
    // two tables, and the probe's flag picks one at each query.
    if (id == CLAP_EXT_GUI) return g_probe.gui_get_size ? &kGui : &kGuiWithoutSize;
    if (id == CLAP_EXT_TIMER_SUPPORT) return &kTimer;
    if (id == CLAP_EXT_POSIX_FD_SUPPORT) return &kPosixFd;
    if (id == CLAP_EXT_AUDIO_PORTS) return &kPorts;
    return nullptr;
  }

  // Floating X11 needs floating_: for "ostrel.test.editor" a floating request gives !true ||
  // false, so it is refused, while embedding is accepted. The Cocoa variant accepts its API in
  // both modes and refuses X11.
  bool supported(std::string_view api, bool floating) const {
    if (cocoa_) return api == CLAP_WINDOW_API_COCOA;
    return api == CLAP_WINDOW_API_X11 && (!floating || floating_);
  }

  bool create(bool floating) {
    g_probe.gui_create++;
    g_probe.last_create_floating = floating;
    // A period of 0 means no timer is asked for. timer_ keeps CLAP_INVALID_ID unless the host
    // writes an id into it, and destroy() relies on that.
    if (g_probe.timer_period_ms) {
      auto* timers = static_cast<const clap_host_timer_support*>(host_ext(CLAP_EXT_TIMER_SUPPORT));
      if (timers) timers->register_timer(host_, g_probe.timer_period_ms, &timer_);
    }
    if (g_probe.watch_fd >= 0) {
      auto* fds = static_cast<const clap_host_posix_fd_support*>(host_ext(CLAP_EXT_POSIX_FD_SUPPORT));
      // watched_ is set only when the host accepts the descriptor, so destroy() never unregisters
      // one that was refused.
      if (fds && fds->register_fd(host_, g_probe.watch_fd, CLAP_POSIX_FD_READ)) watched_ = g_probe.watch_fd;
    }
    return true;
  }

  void destroy() {
    g_probe.gui_destroy++;
    g_probe.note('G');
    if (timer_ != CLAP_INVALID_ID) {
      auto* timers = static_cast<const clap_host_timer_support*>(host_ext(CLAP_EXT_TIMER_SUPPORT));
      if (timers) timers->unregister_timer(host_, timer_);
      // Going back to the invalid id keeps a second destroy() from unregistering the same timer,
      // and lets create() start afresh.
      timer_ = CLAP_INVALID_ID;
    }
    if (watched_ >= 0) {
      auto* fds = static_cast<const clap_host_posix_fd_support*>(host_ext(CLAP_EXT_POSIX_FD_SUPPORT));
      if (fds) fds->unregister_fd(host_, watched_);
      watched_ = -1;
    }
    close_display();
  }

  // The parent id is recorded first, so a test can check it even without an X server. A zero id or
  // an unreachable display still counts as success; there is just no child window then.
  bool set_parent(const clap_window* w) {
    g_probe.parent_window = w->x11;
    if (w->x11 == 0) return true;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return true;
    child_ = XCreateSimpleWindow(display_, w->x11, 0, 0, g_probe.gui_width, g_probe.gui_height, 0, 0, 0x336699);
    XMapWindow(display_, child_);
    // Xlib queues requests. Waiting for the server here means the window exists before its id is
    // published in the probe, where code on another connection may use it.
    XSync(display_, False);
    g_probe.child_window = child_;
    return true;
  }

  bool set_size(std::uint32_t w, std::uint32_t h) {
    g_probe.set_size++;
    g_probe.set_size_width = w;
    g_probe.set_size_height = h;
    // Without a child window the new size is only recorded, and the call still succeeds.
    if (display_ && child_) {
      XResizeWindow(display_, child_, w, h);
      XSync(display_, False);
    }
    return true;
  }

  // Both destroy() and the destructor come here; the null check makes the second call do nothing.
  // child_ is cleared along with display_ because the window id was created on that connection.
  void close_display() {
    if (!display_) return;
    // The host destroys its window (and ours in it) after this; ours goes first.
    if (child_) XDestroyWindow(display_, child_);
    XCloseDisplay(display_);
    display_ = nullptr;
    child_ = 0;
  }

  static Editor* of(const clap_plugin* p) { return static_cast<Editor*>(self(p)); }
  static const clap_plugin_gui kGui;
  static const clap_plugin_gui kGuiWithoutSize;
  static const clap_plugin_timer_support kTimer;
  static const clap_plugin_posix_fd_support kPosixFd;
  static const clap_plugin_audio_ports kPorts;

 private:
  bool floating_ = false;
  bool cocoa_ = false;
  clap_id timer_ = CLAP_INVALID_ID;
  int watched_ = -1;
  Display* display_ = nullptr;
  Window child_ = 0;
};

// The empty initialiser leaves each entry not assigned below null. That is how get_size goes
// missing when with_size is false, and get_preferred_api, get_resize_hints, adjust_size and
// set_transient are null in both tables.
clap_plugin_gui make_gui(bool with_size) {
  clap_plugin_gui g{};
  g.is_api_supported = [](const clap_plugin* p, const char* api, bool floating) {
    return Editor::of(p)->supported(api, floating);
  };
  // The support check is repeated here, so a create with the wrong API or mode fails before any
  // counter changes or anything is registered.
  g.create = [](const clap_plugin* p, const char* api, bool floating) {
    return Editor::of(p)->supported(api, floating) && Editor::of(p)->create(floating);
  };
  g.destroy = [](const clap_plugin* p) { Editor::of(p)->destroy(); };
  g.set_scale = [](const clap_plugin*, double) { return true; };
  if (with_size)
    g.get_size = [](const clap_plugin*, std::uint32_t* w, std::uint32_t* h) {
      *w = g_probe.gui_width;
      *h = g_probe.gui_height;
      return true;
    };
  g.can_resize = [](const clap_plugin*) { return true; };
  g.set_size = [](const clap_plugin* p, std::uint32_t w, std::uint32_t h) { return Editor::of(p)->set_size(w, h); };
  g.set_parent = [](const clap_plugin* p, const clap_window* w) { return Editor::of(p)->set_parent(w); };
  g.suggest_title = [](const clap_plugin*, const char*) {};
  g.show = [](const clap_plugin*) {
    g_probe.gui_show++;
    return true;
  };
  g.hide = [](const clap_plugin*) {
    g_probe.gui_hide++;
    return true;
  };
  return g;
}

}  // namespace

namespace {
const clap_plugin_gui Editor::kGui = make_gui(true);
const clap_plugin_gui Editor::kGuiWithoutSize = make_gui(false);
const clap_plugin_timer_support Editor::kTimer{[](const clap_plugin*, clap_id) { g_probe.timer_fired++; }};
const clap_plugin_posix_fd_support Editor::kPosixFd{[](const clap_plugin*, int fd, clap_posix_fd_flags flags) {
  if (!(flags & CLAP_POSIX_FD_READ)) return;
  g_probe.fd_ready++;
  // One byte is taken per call: with three bytes waiting, the descriptor stays readable after the
  // first call, and the host has reason to call again.
  char byte;
  if (::read(fd, &byte, 1) < 0) return;
}};
const clap_plugin_audio_ports Editor::kPorts{
    [](const clap_plugin*, bool) -> std::uint32_t { return 1; },
    [](const clap_plugin*, std::uint32_t i, bool, clap_audio_port_info* info) {
      return i == 0 && fill_port(info, 0, 2, true);
    }};

const clap_plugin* create(const clap_host* host, const clap_plugin_descriptor* d) {
  return (new Editor(host, d))->clap();
}
}  // namespace

OSTREL_TEST_ENTRY(kDescriptors, create)
