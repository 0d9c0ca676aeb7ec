// Bodies of the Video and Video Panorama windows.
#include "ostrel/ui_shell/edit/video_bodies.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "edit_paint.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "text_lines.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

// Room left clear at either side of a notice, so that its lines do not touch
// the edges of the rectangle they sit in.
constexpr float kNoticeMargin = 4.0f;

// A notice in `r`: wrapped to the rectangle's width so that every character
// shows, each line centred, the lines together centred vertically. Lines
// taller together than the rectangle start at its top and are cut at its
// bottom.
void centred_notice(ImDrawList* dl, FontFamily family, float size, const EditRect& r, ImU32 colour,
                    std::string_view text) {
  if (!dl || text.empty()) return;
  // The font lookup is given the text and hands back the size to draw at; wrapping, line height
  // and drawing all use that size rather than the requested one, so they agree with each other.
  const auto [font, drawn] = mix::text_font(family, size, text);
  // Turns the font's own advances into drawn ones: a font of size 24 drawn at 12 gives 0.5. The
  // fallback avoids dividing by a zero font size.
  const float scale = font->FontSize > 0.0f ? drawn / font->FontSize : 1.0f;
  const gui::CharAdvance advance = [font = font, scale](char32_t c) {
    if (c == U'\r') return 0.0f;  // drawn as nothing
    return gui::font_char_advance(*font, scale, c);
  };
  // A 200-point rectangle wraps at 192. The floor of 1 keeps the width positive when the rectangle
  // is narrower than its margins.
  const auto lines = gui::wrapped_lines(text, std::max(r.width() - 2 * kNoticeMargin, 1.0f), advance);
  const float line_h = drawn;
  const float block_h = line_h * static_cast<float>(lines.size());
  // Three 12-point lines in a 100-point rectangle make a 36-point block that starts 32 down. For a
  // block taller than the rectangle the centred value would lie above it, and the max pulls it
  // back to the top.
  const float top = std::max(r.top, (r.top + r.bottom) / 2 - block_h / 2);
  const ImVec4 clip = edit_paint::clip_of(r, dl);
  const float cx = (r.left + r.right) / 2;
  float y = top;
  for (const std::string_view line : lines) {
    // Lines starting below the rectangle are not submitted; one that starts inside and runs over
    // is cut by the clip rectangle.
    if (y >= r.bottom) break;
    // Each line is a view into the whole text with no terminator of its own, so the end pointer is
    // passed both for measuring and for drawing.
    const ImVec2 sz = font->CalcTextSizeA(drawn, 1e9f, 0.0f, line.data(), line.data() + line.size());
    dl->AddText(font, drawn, ImVec2(cx - sz.x / 2, y), colour, line.data(), line.data() + line.size(), 0.0f, &clip);
    y += line_h;
  }
}

}  // namespace

// The first case that applies wins: no clip gives an empty string, an offline source its own text,
// a movie with no entry yet "opening", a failed one its error. Otherwise the line reads like
// "1920x1080  25.000 fps" followed by the codec name.
std::string video_info_text(const std::optional<VideoAt>& shown, const VideoView& view) {
  if (!shown) return {};
  if (shown->state == VideoAt::State::Offline) return shown->text;
  const auto it = view.movie_infos.find(shown->key);
  if (it == view.movie_infos.end()) return "opening\xe2\x80\xa6";
  if (const auto* error = std::get_if<std::string>(&it->second)) return *error;
  const MovieInfo& m = std::get<MovieInfo>(it->second);
  return fmt::format("{}x{}  {:.3f} fps  {}", m.width, m.height, m.frame_rate, m.codec_name);
}

// Resolves what the picture area shows, most binding reason first: the session-wide offline
// switch, no clip here, an offline source, then a decoded frame, then errors. An empty result
// means there is nothing to say and the area stays black.
VideoPictureState video_picture_state(const std::optional<VideoAt>& at, bool online, const VideoView& view) {
  if (!online) return {std::string("Video Track Offline")};
  if (!at) return {};
  if (at->state == VideoAt::State::Offline) return {at->text};
  // The key must match, so a frame left over from another movie is not shown for this clip. A
  // matching frame also outranks a recorded error, which is looked at only when there is no
  // picture.
  if (view.frames_received > 0 && view.shown_frame_key == at->key && view.frame_texture != 0)
    return {VideoPictureState::Picture{}};
  if (view.frame_error && view.frame_error_key == at->key) return {*view.frame_error};
  if (auto it = view.movie_infos.find(at->key); it != view.movie_infos.end())
    if (const auto* error = std::get_if<std::string>(&it->second)) return {*error};
  return {};  // still being decoded
}

// The header row runs before the burn-in test and shares `burn_in` by reference, so a change made
// there takes effect in the same frame. The clip under `position` is looked up once and used for
// both header and picture.
void video_window_body(UiApp& app, const model::Session& session, std::int64_t position, float aspect,
                       bool& burn_in) {
  VideoView& view = app_video_view(app);
  const auto at = video_at_position(session, position);
  // 1. Header row.
  mix::video_info_line_ui(burn_in, at, view);
  // 2. The picture area.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The minimum size keeps the picture rectangle from collapsing in a tiny window. The cursor
  // position is read before Dummy, which reserves the space and moves the cursor on.
  const ImVec2 size(std::max(avail.x, 64.0f), std::max(avail.y, 36.0f));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const EditRect area{p.x, p.y, p.x + size.x, p.y + size.y};
  dl->AddRectFilled(ImVec2(area.left, area.top), ImVec2(area.right, area.bottom), col(0, 0, 0));
  // NaN would pass through clamp unchanged, so a non-finite aspect becomes 16:9 first; an aspect
  // of 0 ends up as 0.2.
  const EditRect pic = letterbox(area, std::clamp(std::isfinite(aspect) ? aspect : 16.0f / 9, 0.2f, 5.0f));
  const float cx = (pic.left + pic.right) / 2;
  const auto state = video_picture_state(at, !session.edit.has_flag("video.offline"), view);
  // Scripts find the picture (and whether one is shown) in the widget list.
  describe_widget(ImGui::GetID("video_picture"), WidgetRect{pic.left, pic.top, pic.right, pic.bottom}, [&] {
    return WidgetDescription{WidgetKind::Image, true, "video_picture",
                             std::holds_alternative<VideoPictureState::Picture>(state.shown)};
  });
  if (std::holds_alternative<VideoPictureState::Picture>(state.shown)) {
    add_picture(dl, view.frame_texture, pic.left, pic.top, pic.right, pic.bottom);
  } else if (const auto* notice = std::get_if<std::string>(&state.shown)) {
    centred_notice(dl, FontFamily::Proportional, 12, pic, col(170, 170, 170), *notice);
  }
  // 3. Burn-in.
  if (burn_in) {
    // Drawn from the position alone, so the timecode also appears over a notice or a black
    // picture.
    const std::string tc = session.format_position(position, timebase::TimeFormat::Timecode);
    const float fs = burn_in_font_size(pic.height());
    const ImVec2 ts = edit_paint::text_size(FontFamily::Monospace, fs, tc);
    // The text ends 0.6 of its font size above the picture's lower edge, 12 points at size 20, and
    // the dark plate reaches 6 points past it sideways and 2 above and below.
    const float bottom = pic.bottom - 0.6f * fs;
    const ImVec2 lo(cx - ts.x / 2, bottom - ts.y);
    dl->AddRectFilled(ImVec2(lo.x - 6, lo.y - 2), ImVec2(lo.x + ts.x + 6, bottom + 2), col(0, 0, 0, 200), 2.0f);
    const SizedFont mono = mix::text_font(FontFamily::Monospace, fs, tc);
    dl->AddText(mono.font, mono.size, lo, col(255, 255, 255), tc.c_str());
  }
}

// Draws the whole session as one strip and returns the sample under the mouse while the strip is
// held, otherwise nothing. It moves nothing itself; acting on the returned sample is up to the
// caller.
std::optional<std::int64_t> video_panorama_body(UiApp& app, const model::Session& session, std::int64_t position) {
  const float w = std::max(ImGui::GetContentRegionAvail().x, 120.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("video_panorama_strip", ImVec2(w, 64));
  // Stays true while the button is held, even with the mouse outside the strip, which is what
  // makes dragging work.
  const bool pressed = ImGui::IsItemActive();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const EditRect r{p.x, p.y, p.x + w, p.y + 64};
  describe_widget(ImGui::GetID("video_panorama_strip"), WidgetRect{r.left, r.top, r.right, r.bottom},
                  [] { return WidgetDescription{WidgetKind::Image, true, "video_panorama_strip", std::nullopt}; });
  dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), col(14, 14, 15));
  // The strip covers at least ten seconds, 480000 samples at 48 kHz, so a short session is not
  // stretched across it. The final floor of 1 protects the divisions by `total`.
  const std::int64_t total = std::max<std::int64_t>(
      std::max(session.content_end(), platform::sat_mul(10, static_cast<std::int64_t>(session.sample_rate))), 1);
  auto x_of = [&](std::int64_t s) { return r.left + w * static_cast<float>(static_cast<double>(s) / total); };
  const model::Track* video = nullptr;
  // Only the first Video track in session order is shown. Without one the function returns early,
  // so there is no playhead and a press has no effect.
  for (const auto& t : session.tracks)
    if (t.kind == model::TrackKind::Video) {
      video = &t;
      break;
    }
  if (!video) {
    centred_notice(dl, FontFamily::Proportional, 11, r, col(150, 150, 150),
                   "No Video track \xe2\x80\x94 File \xe2\x80\xba Import \xe2\x80\xba Video\xe2\x80\xa6");
    return std::nullopt;
  }
  if (const model::Playlist* pl = video->active()) {
    VideoView& view = app_video_view(app);
    const double now = ImGui::GetTime();
    const float inner_h = r.height() - 8;
    const float ppp = ImGui::GetIO().DisplayFramebufferScale.y > 0 ? ImGui::GetIO().DisplayFramebufferScale.y : 1.0f;
    const std::uint32_t size = video_thumb_size(inner_h, ppp);
    const bool offline = session.edit.has_flag("video.offline");
    const double sync = video_sync_offset(session);
    for (const auto& c : pl->clips) {
      const auto* vc = std::get_if<model::VideoContent>(&c.content);
      const model::VideoSource* src = vc ? session.video_by_id(vc->source) : nullptr;
      if (!src) continue;
      // Even a very short clip keeps a 2-point plate. For offline video the plate is all that is
      // drawn.
      const float x0 = x_of(c.start), x1 = std::max(x_of(c.end()), x0 + 2);
      dl->AddRectFilled(ImVec2(x0, r.top + 4), ImVec2(x1, r.bottom - 4), col(30, 30, 34));
      if (offline || src->offline) continue;
      // Unknown picture dimensions fall back to 16:9. The tile width is at least 8 points, so the
      // loop below always advances.
      const double a = src->width != 0 && src->height != 0 ? static_cast<double>(src->width) / src->height : 16.0 / 9.0;
      const float tw = static_cast<float>(std::max(a * inner_h, 8.0));
      const MovieKey key = frame_movie_key(view, now, src->id, src->path);
      for (float x = x0; x < x1; x += tw) {
        const auto at = static_cast<std::int64_t>(static_cast<double>(x - r.left) / w * static_cast<double>(total));
        // Maps the tile's left edge to a place in the source: for a clip starting at 96000 with
        // offset 48000, a tile at 144000 gives 96000, or 2 seconds at 48 kHz before the sync
        // offset is taken off. The max absorbs rounding that would land just before the clip.
        const std::int64_t s = platform::sat_add(platform::sat_sub(std::max(at, c.start), c.start), vc->offset);
        const double t = std::max((static_cast<double>(s) - sync) / std::max<double>(session.sample_rate, 1.0), 0.0);
        // Without a thumbnail the plate stays visible, and the tile asks again the next time the
        // strip is drawn.
        if (const auto tex = video_thumbnail(view, now, key, src->path, t, size)) {
          // The last tile is trimmed to the clip's end and passes on the share of its width that
          // is left: 30 points of a 100-point tile give 0.3.
          const float left = std::max(x, x0), right = std::min(x + tw, x1);
          add_picture(dl, *tex, left, r.top + 4, right, r.bottom - 4, std::clamp((right - left) / tw, 0.0f, 1.0f));
        }
      }
    }
  }
  const model::ZoomState& z = session.edit.zoom;
  const float screen_w = ImGui::GetMainViewport()->Size.x;
  const std::int64_t v0 = std::max<std::int64_t>(z.scroll, 0);
  // The tiny floor keeps a zero or negative zoom from turning the range around, and the saturating
  // add stops a far scroll position from overflowing.
  const std::int64_t v1 = platform::sat_add(v0, static_cast<std::int64_t>(screen_w * std::max(z.samples_per_px, 0.000001)));
  dl->AddRect(ImVec2(x_of(v0), r.top + 1), ImVec2(std::min(x_of(v1), r.right), r.bottom - 1), col(230, 200, 80));
  const float px = x_of(position);
  dl->AddLine(ImVec2(px, r.top), ImVec2(px, r.bottom), col(240, 240, 240), 1.5f);
  if (pressed && ImGui::IsMousePosValid()) {
    // Clamped, so a drag past either end holds at 0 or `total`; a quarter of the way along a
    // 480000-sample strip gives 120000.
    const double f = std::clamp((ImGui::GetIO().MousePos.x - r.left) / w, 0.0f, 1.0f);
    return static_cast<std::int64_t>(f * static_cast<double>(total));
  }
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
