// The Video and Video Panorama windows.
#include "ostrel/ui_shell/video_windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/edit/video_bodies.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"

namespace ostrel::ui_shell {

// Draws the Video and Video Panorama windows inside whichever input window hosts them.
// video_windows_ui first takes in picture replies, then reads one playhead for both windows,
// requests the picture under it and draws the bodies; a click in the panorama comes back as a
// position and is turned into commands. The proportions come from the picture on show, else from
// the session's first video, else 16:9, and are held between 0.2 and 5.
float video_aspect(const std::optional<PictureShape>& cached, const model::Session& session) {
  float a = 16.0f / 9.0f;
  if (cached && cached->height != 0) {
    // A 720 by 576 picture with pixel aspect 1.5 gives 1.875; the session fallback below has no
    // pixel aspect and divides the plain sizes.
    a = static_cast<float>(cached->width) * cached->pixel_aspect / static_cast<float>(cached->height);
  } else if (!session.videos.empty() && session.videos.front().width != 0 && session.videos.front().height != 0) {
    a = static_cast<float>(session.videos.front().width) / static_cast<float>(session.videos.front().height);
  }
  // Has to come before the clamp, which would let a NaN through and turn infinity into 5 instead
  // of 16:9.
  if (!std::isfinite(a)) a = 16.0f / 9.0f;
  return std::clamp(a, 0.2f, 5.0f);
}

// At 16:9 this is 480 by 298. The division relies on the lower limit of video_aspect: 0.2 gives
// the tallest window, 2428.
std::pair<float, float> video_window_default_size(float aspect) { return {480.0f, 480.0f / aspect + 28.0f}; }

// Start and end are the same, so the selection is empty and sits at the clicked position. It is
// sent even if the locate fails.
void video_overview_clicked(UiApp& app, std::int64_t at) {
  (void)app.run_command("transport.locate", nlohmann::json{{"at", at}});
  (void)app.run_command("edit.select", nlohmann::json{{"start", at}, {"end", at}});
}

namespace {

std::int64_t video_playhead(UiApp& app) {
  const auto& transport = app.engine().transport();
  return transport.playing ? transport.position : app.engine().session().edit.playhead;
}

std::optional<PictureShape> shown_picture_shape(const VideoView& view, const std::optional<VideoAt>& at) {
  // A picture left over from another movie must not lend its proportions to the one now under the
  // playhead; with no shape, video_aspect falls back to the session.
  if (!at || view.frames_received == 0 || view.shown_frame_key != at->key) return std::nullopt;
  PictureShape shape{view.shown_frame_width, view.shown_frame_height, 1.0f};
  if (auto it = view.movie_infos.find(at->key); it != view.movie_infos.end())
    if (const auto* info = std::get_if<MovieInfo>(&it->second)) shape.pixel_aspect = static_cast<float>(info->pixel_aspect);
  return shape;
}

}  // namespace

void video_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in) {
  UiState& s = app.ui_state;
  const bool video = s.show_video && app.floating_window_host(window_key(&UiState::show_video)) == in;
  const bool panorama =
      s.show_video_panorama && app.floating_window_host(window_key(&UiState::show_video_panorama)) == in;
  if (!video && !panorama) return;
  VideoView& view = app_video_view(app);
  // Replies become textures before anything draws them.
  pump_video_replies(view, ctx.time_seconds());
  const model::Session& session = app.engine().session();
  const std::int64_t playhead = video_playhead(app);
  if (video) {
    const auto at = video_at_position(session, playhead);
    if (at && at->state == VideoAt::State::Online && !session.edit.has_flag("video.offline"))
      request_video_frame(view, at->key, at->path, at->time, at->frame_rate);
    const float aspect = video_aspect(shown_picture_shape(view, at), session);
    const auto [w, h] = video_window_default_size(aspect);
    // Applies only on first use, so a later change of aspect does not resize a window the user has
    // already sized.
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(96, 32), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    if (ImGui::Begin("Video", &open)) video_window_body(app, session, playhead, aspect, s.video_burn_in);
    ImGui::End();
    if (!open) s.show_video = false;
  }
  if (panorama) {
    ImGui::SetNextWindowSize(ImVec2(640, 90), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(96, 32), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    std::optional<std::int64_t> clicked;
    // The strip is 64 points high: the padding above and below it shrinks so
    // that it fits whole under the title bar of a window of the default
    // height, and the window never scrolls its one fixed strip.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float title = ImGui::GetFontSize() + 2.0f * style.FramePadding.y;
    // With a 13 point font and frame padding of 3 the title is 19, leaving (90 - 19 - 64) / 2 =
    // 3.5 above and below. A taller title can make this negative, hence the floor of 0.
    const float pad_y = std::clamp((90.0f - title - 64.0f) / 2.0f, 0.0f, style.WindowPadding.y);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.WindowPadding.x, pad_y));
    const bool shown =
        ImGui::Begin("Video Panorama", &open, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Begin has already taken the padding, so it is popped at once, whether or not the window is
    // shown, and the body draws with the normal style.
    ImGui::PopStyleVar();
    if (shown) clicked = video_panorama_body(app, session, playhead);
    ImGui::End();
    // Run after End, so the commands can't change the session while the strip is still being drawn
    // from it.
    if (clicked) video_overview_clicked(app, *clicked);
    if (!open) s.show_video_panorama = false;
  }
  // Without a thread-safe wake the GUI looks again shortly while pictures
  // are on their way.
  if (!view.repaint && view.awaiting_replies()) ctx.request_repaint_after(std::chrono::milliseconds(15));
}

}  // namespace ostrel::ui_shell
