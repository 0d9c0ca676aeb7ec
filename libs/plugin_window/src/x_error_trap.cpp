#include "ostrel/plugin_window/x_error_trap.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace ostrel::plugin_window {

namespace {

// The traps standing now, innermost last. The handler runs on any thread
// that reads a connection's replies, so the list has a lock of its own; no
// Xlib call is made while it is held.
std::mutex g_mutex;
std::vector<XErrorTrap::Record*> g_traps;
std::atomic<XErrorHandler> g_untrapped{nullptr};
std::atomic<bool> g_routed{false};

int route(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    const auto it =
        std::find_if(g_traps.rbegin(), g_traps.rend(), [&](const XErrorTrap::Record* t) { return t->display == display; });
    if (it != g_traps.rend()) {
      if ((*it)->error_code == 0 && event != nullptr) (*it)->error_code = event->error_code;
      return 0;
    }
  }
  const XErrorHandler untrapped = g_untrapped.load();
  return untrapped != nullptr ? untrapped(display, event) : 0;
}

void install(XErrorHandler untrapped) {
  const XErrorHandler previous = XSetErrorHandler(route);
  // Without a handler of the program's, errors no trap takes go where they
  // went before the first trap.
  if (untrapped == nullptr && previous != route) untrapped = previous;
  if (untrapped != nullptr) g_untrapped.store(untrapped);
  g_routed.store(true);
}

}  // namespace

void route_x_errors(XErrorHandler untrapped) { install(untrapped); }

XErrorTrap::XErrorTrap(Display* display) : record_{display} {
  if (!g_routed.load()) install(nullptr);
  XSync(display, False);
  std::lock_guard lock(g_mutex);
  g_traps.push_back(&record_);
}

XErrorTrap::~XErrorTrap() {
  if (!done_) finish();
}

bool XErrorTrap::finish() {
  if (done_) return record_.error_code == 0;
  XSync(record_.display, False);
  done_ = true;
  std::lock_guard lock(g_mutex);
  std::erase(g_traps, &record_);
  return record_.error_code == 0;
}

}  // namespace ostrel::plugin_window
