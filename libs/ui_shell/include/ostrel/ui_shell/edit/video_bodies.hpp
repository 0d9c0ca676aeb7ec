#pragma once
// The bodies of the floating "Video" and "Video Panorama" windows. Pictures
// and thumbnails come from the application's video view; the bodies only
// ask for them and paint what is there.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/ui_shell/video_worker.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;
class VideoView;
struct VideoAt;

// The header line's text for the video shown: empty without one, the
// offline reason for an offline one, "opening…" until the worker describes
// the movie, its error, else "{w}x{h}  {fps:.3} fps  {codec}".
std::string video_info_text(const std::optional<VideoAt>& shown, const VideoView& view);

// What the picture area shows for the video at the position (the texture
// is the view's frame when `Picture`).
struct VideoPictureState {
  struct Nothing {};
  struct Picture {};
  std::variant<Nothing, Picture, std::string> shown;  // a string: a centred notice
};
VideoPictureState video_picture_state(const std::optional<VideoAt>& at, bool online, const VideoView& view);

// The header row (the "Timecode burn-in" switch and the movie's line), the
// picture area letterboxed to `aspect` with the frame or a notice, and the
// timecode burn-in, drawn at the current cursor of the current window.
void video_window_body(UiApp& app, const model::Session& session, std::int64_t position, float aspect,
                       bool& burn_in);
// The whole-session strip with the first video track's thumbnails; a click
// or drag gives the sample to locate to.
std::optional<std::int64_t> video_panorama_body(UiApp& app, const model::Session& session, std::int64_t position);

}  // namespace ostrel::ui_shell
