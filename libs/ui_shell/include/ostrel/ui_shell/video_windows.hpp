#pragma once
// The "Video" and "Video Panorama" windows: how they open, how big, and
// what a click in the overview does. Their pictures come from the
// application's video view.
#include <cstdint>
#include <optional>
#include <utility>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// A decoded picture's size and pixel aspect.
struct PictureShape {
  std::uint32_t width = 0, height = 0;
  float pixel_aspect = 1.0f;
};

// Width / height of the picture under the playhead, else of the session's
// first video, else 16:9; clamped to 0.2 … 5.
float video_aspect(const std::optional<PictureShape>& cached, const model::Session& session);
// 480 wide, the picture's height plus 28 for the title bar.
std::pair<float, float> video_window_default_size(float aspect);
// A click in the overview at sample `at`: the playhead goes there and the
// selection becomes empty there.
void video_overview_clicked(UiApp& app, std::int64_t at);

void video_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
