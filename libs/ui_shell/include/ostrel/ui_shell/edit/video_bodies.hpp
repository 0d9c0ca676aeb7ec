#pragma once
// The bodies of the floating "Video" and "Video Panorama" windows. Pictures
// and thumbnails come from the video view; until it hands out textures the
// bodies show the offline texts, the clip blocks, the visible range and the
// playhead.
#include <cstdint>
#include <optional>

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;

// The picture area (letterboxed to `aspect`), the offline notices and the
// timecode burn-in, drawn at the current cursor of the current window.
void video_window_body(UiApp& app, const model::Session& session, std::int64_t position, float aspect,
                       bool burn_in);
// The whole-session strip; a click or drag gives the sample to locate to.
std::optional<std::int64_t> video_panorama_body(const model::Session& session, std::int64_t position);

}  // namespace ostrel::ui_shell
