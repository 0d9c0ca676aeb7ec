// Video track lanes: strips of thumbnails that follow the timeline zoom, and
// the movie moment a timeline position shows.
#include "ostrel/ui_shell/video_track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <imgui.h>

#include "../edit/edit_paint.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/video_view.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

constexpr double kDefaultAspect = 16.0 / 9.0;

// round() with halves away from zero, NaN 0, saturating.
std::int64_t round_sat(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. As a double, the upper literal is 2^63, one past the largest value.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Position and sync are in samples: position 96000 with sync 48000 at rate 48000 is 1.0 second.
// The floor of 1 avoids a division by zero.
double movie_seconds(std::int64_t source_pos, double sync, std::uint32_t rate) {
  return (static_cast<double>(source_pos) - sync) / std::max<double>(rate, 1.0);
}

}  // namespace

// An absent or non-finite entry counts as 0, so NaN cannot spread into the movie times.
double video_sync_offset(const model::Session& session) {
  const auto it = session.edit.values.find("video.sync_offset");
  if (it == session.edit.values.end() || !std::isfinite(it->second)) return 0.0;
  return it->second;
}

// The first match in track and clip order wins. A clip covers its start but not its end, so a
// position on the border of two adjoining clips belongs to the later one. Muted clips and missing
// sources are passed over and the search goes on.
std::optional<VideoAt> video_at_position(const model::Session& session, std::int64_t p) {
  for (const auto& track : session.tracks) {
    if (track.kind != model::TrackKind::Video || track.inactive) continue;
    const model::Playlist* pl = track.active();
    if (!pl) continue;
    for (const auto& clip : pl->clips) {
      if (clip.muted || !(clip.start <= p && p < clip.end())) continue;
      const auto* content = std::get_if<model::VideoContent>(&clip.content);
      if (!content) continue;
      const model::VideoSource* src = session.video_by_id(content->source);
      if (!src) continue;
      VideoAt at;
      at.state = src->offline ? VideoAt::State::Offline : VideoAt::State::Online;
      at.text = src->offline ? *src->offline : src->path;
      at.path = src->path;
      at.key = MovieKey::make(src->id, src->path);
      at.source = src->id;
      // Distance into the clip plus the clip's offset into its source, saturating so extreme
      // positions cannot overflow. The resulting time may be negative when the sync offset exceeds
      // it.
      const std::int64_t o = platform::sat_add(content->offset, platform::sat_sub(p, clip.start));
      at.time = movie_seconds(o, video_sync_offset(session), session.sample_rate);
      at.frame_rate = src->frame_rate;
      return at;
    }
  }
  return std::nullopt;
}

std::optional<VideoStrip> video_lane_strip(const EditRect& lane, bool clip_names) {
  // Room for the clip name is taken only from lanes at least 40 high. A lane from 0 to 60 with
  // names gives a strip from 15 to 58. Both clamps need lane.top to be no greater than
  // lane.bottom.
  const float inset = lane.height() >= 40.0f && clip_names ? 13.0f : 0.0f;
  const float top = std::clamp(lane.top + 2.0f + inset, lane.top, lane.bottom);
  const float bottom = std::clamp(lane.bottom - 2.0f, lane.top, lane.bottom);
  if (bottom - top < 6.0f) return std::nullopt;
  return VideoStrip{top, bottom};
}

// Rounds the pixel height up to a multiple of 16, so small zoom changes keep asking for the same
// size: 43 points at scale 1 gives 48, at scale 2 gives 96. The negated comparison also catches
// NaN.
std::uint32_t video_thumb_size(float strip_height, float pixels_per_point) {
  const double px = std::ceil(static_cast<double>(pixels_per_point) * strip_height / 16.0) * 16.0;
  if (!(px >= 16.0)) return 16;
  return static_cast<std::uint32_t>(std::min(px, 256.0));
}

// Opened movie data takes precedence over the size kept in the session, and the pixel aspect
// corrects for pixels that are not square. Sizes of zero or less fall back to 16:9.
double video_tile_aspect(const MovieInfo* info, const model::VideoSource& source) {
  double w = source.width, h = source.height;
  if (info) {
    w = info->width * info->pixel_aspect;
    h = info->height;
  }
  if (!(w > 0) || !(h > 0) || !std::isfinite(w / h)) return kDefaultAspect;
  return w / h;
}

float video_tile_width(double aspect, float strip_height) {
  const double w = aspect * strip_height;
  if (!std::isfinite(w)) return 600.0f;
  return static_cast<float>(std::clamp(w, 8.0, 600.0));
}

// Computes the clip's box, its visible part and the tiles inside it. A tile width of 0 asks for
// the boxes alone, and less than 2 pixels in view gives nothing.
std::optional<VideoClipTiles> video_clip_tiles(const VideoLaneMap& map, const model::Clip& clip,
                                               std::int64_t clip_offset, float tile_width) {
  const double spp = std::max(map.zoom, 0.01);
  VideoClipTiles out;
  out.cx0 = static_cast<float>(static_cast<double>(clip.start - map.scroll) / spp + map.x0 + 1.0);
  const double raw_end = static_cast<double>(platform::sat_sub(clip.end(), map.scroll)) / spp + map.x0;
  out.cx1 = static_cast<float>(std::max(raw_end, static_cast<double>(out.cx0))) - 1.0f;
  out.vx0 = std::max(out.cx0, map.left);
  out.vx1 = std::min(out.cx1, map.right);
  if (out.vx1 - out.vx0 < 2.0f) return std::nullopt;
  if (!(tile_width > 0)) return out;
  const double w = tile_width;
  // Skips the tiles left of the view. With the clip at -1000, the view at 0 and tiles 76 wide, k0
  // is 13 and the first tile starts at -12, partly hidden. The loop limit caps the result at 401
  // tiles.
  const double k0 = std::max(std::floor((out.vx0 - out.cx0) / w), 0.0);
  for (double k = k0; k <= k0 + 400; k += 1) {
    const double tx = out.cx0 + k * w;
    if (tx > out.vx1) break;
    // The tile's own left edge gives its time, even when it lies left of
    // the visible part.
    std::int64_t q = platform::sat_add(round_sat((tx - map.x0) * map.zoom), map.scroll);
    q = std::max(q, clip.start);
    const std::int64_t s = platform::sat_add(platform::sat_sub(q, clip.start), clip_offset);
    // A tile before the movie's beginning, which the sync offset can cause, shows time 0.
    const double t = std::max(movie_seconds(s, map.sync, map.sample_rate), 0.0);
    out.tiles.push_back(VideoTile{static_cast<float>(tx), static_cast<float>(std::min(tx + w, double{out.cx1})), t});
  }
  return out;
}

// The view is created on first use and then kept in the app's widget memory, so all video lanes
// share its movie data and thumbnails.
VideoView& app_video_view(UiApp& app) {
  constexpr WidgetMemory::Id kId = 0x76696465'6f766965ull;  // "videovie"
  auto& view = app.widget_memory.get_or_insert_with<std::shared_ptr<VideoView>>(
      kId, [] { return std::make_shared<VideoView>(); });
  return *view;
}

void video_track_lane_ui(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                         float x0, const EditRect& lane) {
  const model::Playlist* pl = track.active();
  if (!pl || dl == nullptr) return;
  // Lanes without video content leave before app_video_view is called, so they do not create the
  // view.
  if (std::none_of(pl->clips.begin(), pl->clips.end(),
                   [](const model::Clip& c) { return std::holds_alternative<model::VideoContent>(c.content); }))
    return;
  VideoView& view = app_video_view(app);
  const double now = ImGui::GetTime();
  // Replies are taken in before the clips are drawn, so movie data that has just arrived is used
  // in this frame.
  pump_video_replies(view, now);
  const bool offline = session.edit.has_flag("video.offline");
  const auto strip = video_lane_strip(lane, session.edit.has_flag("view.clip.name"));
  if (!strip) return;
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.y > 0 ? ImGui::GetIO().DisplayFramebufferScale.y : 1.0f;
  const float strip_h = strip->bottom - strip->top;
  const std::uint32_t size = video_thumb_size(strip_h, ppp);
  const VideoLaneMap map{x0, session.edit.zoom.samples_per_px, session.edit.zoom.scroll, lane.left, lane.right,
                         session.sample_rate, video_sync_offset(session)};
  const ImU32 red = col(220, 120, 120), grey = col(170, 170, 170);
  // The matching PopClipRect is after the loop, so the loop body must skip clips with continue and
  // not return.
  dl->PushClipRect(ImVec2(lane.left, strip->top), ImVec2(lane.right, strip->bottom), true);
  for (const auto& clip : pl->clips) {
    const auto* content = std::get_if<model::VideoContent>(&clip.content);
    if (!content) continue;
    const model::VideoSource* src = session.video_by_id(content->source);
    // The box comes first so the texts can be centred in its visible part.
    const auto boxed = video_clip_tiles(map, clip, content->offset, 0.0f);
    if (!boxed) continue;
    auto say = [&](const std::string& text, ImU32 colour) {
      const ImVec4 clip_rect = edit_paint::clip_of(EditRect{boxed->vx0, strip->top, boxed->vx1, strip->bottom}, dl);
      edit_paint::text_at(dl, FontFamily::Proportional, 10, (boxed->vx0 + boxed->vx1) / 2,
                          (strip->top + strip->bottom) / 2, colour, text, edit_paint::Align::Center, &clip_rect);
    };
    if (!src) {
      say("movie missing from session", red);
      continue;
    }
    if (offline) {
      say("Video Track Offline", grey);
      continue;
    }
    if (src->offline) {
      say("media offline: " + *src->offline, red);
      continue;
    }
    const MovieKey key = frame_movie_key(view, now, src->id, src->path);
    const MovieInfo* info = nullptr;
    // The entry holds either an error text or the movie data. While there is no entry yet, info
    // stays null and the tile shape comes from the session's own size.
    if (auto it = view.movie_infos.find(key); it != view.movie_infos.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) {
        say("media offline: " + *text, red);
        continue;
      }
      info = &std::get<MovieInfo>(it->second);
    }
    const float w = video_tile_width(video_tile_aspect(info, *src), strip_h);
    const auto tiles = video_clip_tiles(map, clip, content->offset, w);
    if (!tiles) continue;
    for (const auto& tile : tiles->tiles) {
      const auto tex = video_thumbnail(view, now, key, src->path, tile.time, size);
      if (tex) {
        // A last tile cut short by the clip's end shows the left part of its picture instead of a
        // squeezed one: 38 of 76 pixels gives u = 0.5.
        const float u = std::clamp((tile.right - tile.left) / w, 0.0f, 1.0f);
        add_picture(dl, *tex, tile.left, strip->top, tile.right, strip->bottom, u);
      } else {
        // Dark placeholder for a moment whose thumbnail is not available in this frame.
        dl->AddRectFilled(ImVec2(tile.left + 1, strip->top + 1), ImVec2(tile.right - 1, strip->bottom - 1),
                          col(24, 24, 26));
      }
      dl->AddLine(ImVec2(tile.left, strip->top), ImVec2(tile.left, strip->bottom), col(0, 0, 0, 160));
    }
  }
  dl->PopClipRect();
}

}  // namespace ostrel::ui_shell
