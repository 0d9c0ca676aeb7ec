#pragma once
// Which of SDL's video drivers the program starts on. Left to itself SDL
// falls back to its off-screen driver where no display answers, and the
// program would run unseen for ever: unless the user names drivers in
// SDL_VIDEODRIVER, only drivers that show a window are tried, and a start
// without a display ends with an error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::app {

// The list of drivers to hand SDL, in SDL's own order, from the drivers
// built into it and the user's SDL_VIDEODRIVER (null or empty: not named);
// none when the user's choice stands. The list is empty when SDL holds no
// driver that shows a window.
std::optional<std::vector<std::string>> window_video_drivers(const std::vector<std::string>& built_in,
                                                             const char* user_choice);

// The error of a start whose video drivers found no display: the drivers
// tried and what DISPLAY said (null: not set).
std::string no_display_error(const std::vector<std::string>& tried, const char* display);

// Starts SDL's video and event systems on the drivers `window_video_drivers`
// chooses from the environment; the error names what was tried. From then
// on a request the X server refuses is logged and the program goes on
// (x_errors.hpp), while SDL runs and after it has ended.
tl::expected<void, std::string> start_video_system();

}  // namespace ostrel::app
