#include "display_loss.hpp"

#include <X11/Xlib.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"

namespace ostrel::app {

namespace {

std::function<void(std::string_view)> g_ending;
pthread_t g_main_thread{};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_lost{false};

int display_lost(Display* display) {
  const std::string name = display != nullptr && DisplayString(display) != nullptr ? DisplayString(display) : "";
  if (!pthread_equal(pthread_self(), g_main_thread)) {
    // Another thread's connection (a plug-in's editor): the main thread's
    // own calls find the same server gone and end the program there; this
    // thread waits for that, touching nothing.
    for (;;) ::pause();
  }
  if (g_lost.exchange(true)) ::_exit(1);  // lost again while ending
  // Whether the unsaved work was kept is logged once the ending has written it.
  platform::log_warn("ostrel", fmt::format("the connection to the X display {} was lost: quitting",
                                           name.empty() ? "(unnamed)" : name));
  if (g_ending) g_ending(name);
  ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void(std::string_view display)> ending) {
  g_ending = std::move(ending);
  if (!g_installed.exchange(true)) {
    g_main_thread = pthread_self();
    ::XSetIOErrorHandler(&display_lost);
  }
}

}  // namespace ostrel::app
