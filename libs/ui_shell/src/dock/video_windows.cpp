// The Video and Video Panorama windows.
#include "ostrel/ui_shell/video_windows.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

float video_aspect(const std::optional<PictureShape>& cached, const model::Session& session) {
  float a = 16.0f / 9.0f;
  if (cached && cached->height != 0) {
    a = static_cast<float>(cached->width) * cached->pixel_aspect / static_cast<float>(cached->height);
  } else if (!session.videos.empty() && session.videos.front().width != 0 && session.videos.front().height != 0) {
    a = static_cast<float>(session.videos.front().width) / static_cast<float>(session.videos.front().height);
  }
  if (!std::isfinite(a)) a = 16.0f / 9.0f;
  return std::clamp(a, 0.2f, 5.0f);
}

std::pair<float, float> video_window_default_size(float aspect) { return {480.0f, 480.0f / aspect + 28.0f}; }

void video_overview_clicked(UiApp& app, std::int64_t at) {
  (void)app.run_command("transport.locate", nlohmann::json{{"at", at}});
  (void)app.run_command("edit.select", nlohmann::json{{"start", at}, {"end", at}});
}

void video_windows_ui(UiApp& app, GuiContext& ctx) {
  UiState& s = app.ui_state;
  if (s.show_video) {
    // The decoded picture and its upkeep come with the video view; until
    // then the window sizes itself from the session's first video.
    const auto [w, h] = video_window_default_size(video_aspect(std::nullopt, app.engine().session()));
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(96, 32), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    if (ImGui::Begin("Video", &open)) ImGui::TextDisabled("No picture");
    ImGui::End();
    if (!open) s.show_video = false;
  }
  if (s.show_video_panorama) {
    ImGui::SetNextWindowSize(ImVec2(640, 90), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(96, 32), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    if (ImGui::Begin("Video Panorama", &open)) ImGui::TextDisabled("No video");
    ImGui::End();
    if (!open) s.show_video_panorama = false;
  }
}

}  // namespace ostrel::ui_shell
