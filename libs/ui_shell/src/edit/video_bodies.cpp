// Bodies of the Video and Video Panorama windows.
#include "ostrel/ui_shell/edit/video_bodies.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "edit_paint.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/edit_view.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

void video_window_body(UiApp& app, const model::Session& session, std::int64_t position, float aspect,
                       bool burn_in) {
  (void)app;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(std::max(avail.x, 64.0f), std::max(avail.y, 36.0f));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const EditRect area{p.x, p.y, p.x + size.x, p.y + size.y};
  dl->AddRectFilled(ImVec2(area.left, area.top), ImVec2(area.right, area.bottom), col(0, 0, 0));
  const EditRect pic = letterbox(area, std::clamp(std::isfinite(aspect) ? aspect : 16.0f / 9, 0.2f, 5.0f));
  const float cx = (pic.left + pic.right) / 2, cy = (pic.top + pic.bottom) / 2;
  const ImU32 grey = col(170, 170, 170);
  if (session.edit.has_flag("video.offline")) {
    edit_paint::text_at(dl, FontFamily::Proportional, 12, cx, cy, grey, "Video Track Offline", edit_paint::Align::Center);
  } else {
    for (const auto& v : session.videos) {
      // A movie that cannot be used says why; pictures come with the video
      // view's decoder.
      if (v.offline && !v.offline->empty()) {
        edit_paint::text_at(dl, FontFamily::Proportional, 12, cx, cy, grey, *v.offline, edit_paint::Align::Center);
        break;
      }
    }
  }
  if (burn_in) {
    const std::string tc = session.format_position(position, timebase::TimeFormat::Timecode);
    const float fs = burn_in_font_size(pic.height());
    const ImVec2 ts = edit_paint::text_size(FontFamily::Monospace, fs, tc);
    const float bottom = pic.bottom - 0.6f * fs;
    const ImVec2 lo(cx - ts.x / 2, bottom - ts.y);
    dl->AddRectFilled(ImVec2(lo.x - 6, lo.y - 2), ImVec2(lo.x + ts.x + 6, bottom + 2), col(0, 0, 0, 200), 2.0f);
    dl->AddText(edit_paint::family_font(FontFamily::Monospace), fs, lo, col(255, 255, 255), tc.c_str());
  }
}

std::optional<std::int64_t> video_panorama_body(const model::Session& session, std::int64_t position) {
  const float w = std::max(ImGui::GetContentRegionAvail().x, 120.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("video_panorama_strip", ImVec2(w, 64));
  const bool pressed = ImGui::IsItemActive();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const EditRect r{p.x, p.y, p.x + w, p.y + 64};
  dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), col(14, 14, 15));
  const std::int64_t total = std::max<std::int64_t>(
      std::max(session.content_end(), platform::sat_mul(10, static_cast<std::int64_t>(session.sample_rate))), 1);
  auto x_of = [&](std::int64_t s) { return r.left + w * static_cast<float>(static_cast<double>(s) / total); };
  const model::Track* video = nullptr;
  for (const auto& t : session.tracks)
    if (t.kind == model::TrackKind::Video) {
      video = &t;
      break;
    }
  if (!video) {
    edit_paint::text_at(dl, FontFamily::Proportional, 11, (r.left + r.right) / 2, (r.top + r.bottom) / 2,
                        col(150, 150, 150), "No Video track \xe2\x80\x94 File \xe2\x80\xba Import \xe2\x80\xba Video\xe2\x80\xa6",
                        edit_paint::Align::Center);
    return std::nullopt;
  }
  if (const model::Playlist* pl = video->active()) {
    for (const auto& c : pl->clips) {
      const auto* vc = std::get_if<model::VideoContent>(&c.content);
      if (!vc || !session.video_by_id(vc->source)) continue;
      const float x0 = x_of(c.start), x1 = x_of(c.end());
      dl->AddRectFilled(ImVec2(x0, r.top + 4), ImVec2(std::max(x1, x0 + 2), r.bottom - 4), col(30, 30, 34));
    }
  }
  const model::ZoomState& z = session.edit.zoom;
  const float screen_w = ImGui::GetMainViewport()->Size.x;
  const std::int64_t v0 = std::max<std::int64_t>(z.scroll, 0);
  const std::int64_t v1 = platform::sat_add(v0, static_cast<std::int64_t>(screen_w * std::max(z.samples_per_px, 0.000001)));
  dl->AddRect(ImVec2(x_of(v0), r.top + 1), ImVec2(std::min(x_of(v1), r.right), r.bottom - 1), col(230, 200, 80));
  const float px = x_of(position);
  dl->AddLine(ImVec2(px, r.top), ImVec2(px, r.bottom), col(240, 240, 240), 1.5f);
  if (pressed && ImGui::IsMousePosValid()) {
    const double f = std::clamp((ImGui::GetIO().MousePos.x - r.left) / w, 0.0f, 1.0f);
    return static_cast<std::int64_t>(f * static_cast<double>(total));
  }
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
