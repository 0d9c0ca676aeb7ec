#include "video_drivers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <SDL.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "x_errors.hpp"

namespace ostrel::app {

namespace {

// Drivers that draw into memory only: no one sees their window.
constexpr std::array<std::string_view, 3> kWindowless = {"offscreen", "dummy", "evdev"};

bool shows_a_window(std::string_view driver) {
  return std::find(kWindowless.begin(), kWindowless.end(), driver) == kWindowless.end();
}

}  // namespace

std::optional<std::vector<std::string>> window_video_drivers(const std::vector<std::string>& built_in,
                                                             const char* user_choice) {
  if (user_choice != nullptr && *user_choice != '\0') return std::nullopt;
  std::vector<std::string> out;
  for (const auto& d : built_in)
    if (shows_a_window(d)) out.push_back(d);
  return out;
}

std::string no_display_error(const std::vector<std::string>& tried, const char* display) {
  const std::string said = display == nullptr || *display == '\0' ? std::string("DISPLAY is not set")
                                                                  : fmt::format("DISPLAY={}", display);
  if (tried.empty()) return fmt::format("no display to open the window on ({}; SDL has no video driver that shows a window)", said);
  return fmt::format("no display to open the window on ({}; video drivers tried: {})", said, fmt::join(tried, ", "));
}

tl::expected<void, std::string> start_video_system() {
  std::vector<std::string> built_in;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
    if (const char* name = SDL_GetVideoDriver(i)) built_in.emplace_back(name);
  const auto drivers = window_video_drivers(built_in, std::getenv("SDL_VIDEODRIVER"));
  if (drivers) {
    if (drivers->empty()) return tl::unexpected(no_display_error(*drivers, std::getenv("DISPLAY")));
    // SDL tries a comma-separated list in order; set over an empty
    // SDL_VIDEODRIVER, which SDL would read as no choice.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, fmt::format("{}", fmt::join(*drivers, ",")).c_str(),
                            SDL_HINT_OVERRIDE);
  }
  // SDL's X11 driver keeps the error handler it finds, sets one of its own
  // that passes every error on to the kept one, and puts the kept one back
  // when it ends: ours goes in before and again after, so that it is the one
  // in force while SDL runs and after it has ended.
  log_x_errors_and_go_on();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) {
    log_x_errors_and_go_on();
    return {};
  }
  if (drivers) return tl::unexpected(no_display_error(*drivers, std::getenv("DISPLAY")));
  return tl::unexpected(fmt::format("no window: {}", SDL_GetError()));
}

}  // namespace ostrel::app
