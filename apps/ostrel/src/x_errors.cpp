#include "x_errors.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_window/x_error_trap.hpp"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel::x11";

std::mutex g_limit_mutex;
XErrorLogLimit g_limit;

// What the error's number names: the value refused, or the resource.
std::string_view what_was_refused(unsigned char error_code) {
  switch (error_code) {
    case BadValue: return "value";
    case BadAtom: return "atom";
    default: return "resource";
  }
}

// Runs inside Xlib's handling of a reply, on the thread whose request was
// refused (the main thread, or a plug-in's own thread): it formats into
// buffers of its own and hands one line to the logger.
int log_x_error(Display* display, XErrorEvent* event) {
  if (event == nullptr) return 0;
  XErrorLogLimit::Verdict verdict;
  {
    std::lock_guard lock(g_limit_mutex);
    verdict = g_limit.admit(std::chrono::steady_clock::now());
  }
  if (!verdict.log) return 0;

  char error[128] = "";
  char request[64] = "";
  if (display != nullptr) {
    XGetErrorText(display, event->error_code, error, sizeof error);
    // The core protocol's requests have names in Xlib's error database;
    // an extension's request is told by its numbers alone.
    if (event->request_code < 128) {
      char number[8];
      std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(event->request_code));
      XGetErrorDatabaseText(display, "XRequest", number, "", request, sizeof request);
    }
  }
  char line[384];
  const auto written = fmt::format_to_n(
      line, sizeof line,
      "the X server refused a request, and the program goes on: {} (error {}), request {}{}{}.{}, {} 0x{:x}",
      error[0] != '\0' ? error : "unknown error", static_cast<unsigned>(event->error_code), request,
      request[0] != '\0' ? " " : "", static_cast<unsigned>(event->request_code),
      static_cast<unsigned>(event->minor_code), what_was_refused(event->error_code), event->resourceid);
  std::size_t size = std::min(written.size, sizeof line);
  if (verdict.unlogged_before > 0 && size < sizeof line) {
    const auto more = fmt::format_to_n(line + size, sizeof line - size, " ({} more refused requests were not logged)",
                                       verdict.unlogged_before);
    size += std::min(more.size, sizeof line - size);
  }
  platform::log_warn(kTarget, std::string_view(line, size));
  return 0;
}

}  // namespace

XErrorLogLimit::Verdict XErrorLogLimit::admit(std::chrono::steady_clock::time_point now) {
  if (!started_ || now - period_start_ >= kPeriod) {
    started_ = true;
    period_start_ = now;
    lines_ = 0;
  }
  if (lines_ >= kLines) {
    ++unlogged_;
    return {};
  }
  ++lines_;
  return {true, std::exchange(unlogged_, 0)};
}

// Errors of a connection that a trap watches are that trap's; the rest are
// logged.
void log_x_errors_and_go_on() { plugin_window::route_x_errors(&log_x_error); }

}  // namespace ostrel::app
