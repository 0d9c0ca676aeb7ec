// Clip placement: clips spaced one after another, snapped to their
// neighbours, or time-compressed to fill the timeline selection.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/engine/clip_stretch.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Either flag is enough to refuse a stretch, since edit_tce_to_timeline changes both the position
// and the length of the clip.
bool locked(const model::Clip& c) { return c.edit_locked || c.time_locked; }

// x × ratio, rounded half away from zero, within 0..n.
std::int64_t scaled(std::int64_t x, double ratio, std::int64_t n) {
  // The clamp keeps a fade or sync point inside the new length: 100 at ratio 1.5 gives 150, but
  // 120 when n is 120. It needs n to be at least 0, which the caller ensures by rejecting an empty
  // range.
  return std::clamp<std::int64_t>(saturating_round(static_cast<double>(x) * ratio), 0, n);
}

}  // namespace

// On each track the earliest chosen clip is the anchor and the others are laid out after it. For
// clips at 0..100 and 150..250 with a gap of 10, the second starts at 110, or at 10 in
// `start_to_start` mode.
CommandResult edit_space_clips(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.space_clips";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  auto gap_arg = parse_position_arg(e, id, p, "gap");
  if (!gap_arg) return tl::unexpected(gap_arg.error());
  const std::int64_t gap = gap_arg->value_or(0);
  bool start_to_start = false;
  if (auto mode = param_str(p, "mode")) {
    if (*mode == "start_to_start") {
      start_to_start = true;
    } else if (*mode != "end_to_start") {
      return bad(id, fmt::format("unknown mode `{}`", platform::quoted_text(*mode)));
    }
  }
  if (ids.size() < 2) return bad(id, "select two or more clips");

  model::Session& s = e.session_mut();
  std::size_t placed = 0;
  for (auto& track : s.tracks) {
    model::Playlist* list = track.active();
    if (!list) continue;
    auto clips = unlocked_clips_with_ids(list->clips, ids);
    // Two ids in all may still mean one clip on each of two tracks, so the count is checked again
    // per track. A lone clip has nothing to be spaced from and stays where it is.
    if (clips.size() < 2) continue;
    // All the clips are lifted out before the first is put back, so that placing one does not run
    // into another still at its old position.
    remove_clips_matching(list->clips, clips);
    model::sort_clips(clips);
    std::int64_t at = clips.front().start;
    for (auto& c : clips) {
      c.start = std::max<std::int64_t>(at, 0);
      // Computed from the clamped start, and before the clip is moved away on the next line.
      at = sat_add(start_to_start ? c.start : c.end(), gap);
      place_clip(s, track.id, std::move(c));
      ++placed;
    }
  }
  Json out = Json::object();
  out["clips"] = placed;
  out["gap"] = gap;
  return out;
}

// Shifts each clip until it touches its nearest neighbour: its end to a following start, or its
// start to a preceding end. A clip at 100..200 with the next one at 260 moves by 60.
CommandResult snap_clips_to_neighbour(Engine& e, const Json& p, bool next) {
  auto ids_arg = resolve_clips_arg(e, next ? "edit.snap_next" : "edit.snap_previous", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  auto order = clip_starts_by_id(s, ids);
  // Clips nearest the target side go first, so a selected neighbour has already moved when the
  // next clip looks for it. With 0..100 and 150..250 selected and a clip at 300, the second moves
  // to 200..300, then the first to 100..200.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return next ? a.second > b.second : a.second < b.second;
  });
  std::size_t moved = 0;
  for (const auto& [clip_id, old_start] : order) {
    auto found = s.clip_by_id(clip_id);
    if (!found) continue;
    const model::Clip clip = *found->clip;
    const model::Track* track = s.track_by_id(found->track_id);
    std::optional<std::int64_t> edge;
    const std::int64_t g = next ? clip.end() : clip.start;
    for (const auto& other : clips_except_id(active_clips(*track), clip_id)) {
      // Only clips wholly beyond the edge count, and the nearest wins; one that overlaps the edge
      // is passed over. One that already touches gives an edge equal to `g`, which the check below
      // skips.
      if (next && other.start >= g) edge = std::min(edge.value_or(other.start), other.start);
      if (!next && other.end() <= g) edge = std::max(edge.value_or(other.end()), other.end());
    }
    if (!edge || *edge == g) continue;
    auto shifted = shift_clips_by(s, std::span(&clip_id, 1), sat_sub(*edge, g), {});
    if (!shifted) return bad(next ? "edit.snap_next" : "edit.snap_previous", shifted.error());
    moved += *shifted;
  }
  Json out = Json::object();
  out["moved"] = moved;
  return out;
}

// Has the clip's audio stretched to the length of the range, then puts a clip with the new source
// at the range's start. For a clip of 1000 and a range of 2000..3500 the ratio is 1.5, so a fade
// of 100 becomes 150.
CommandResult edit_tce_to_timeline(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.tce_to_timeline";
  auto start = parse_position_arg(e, id, p, "start");
  if (!start) return tl::unexpected(start.error());
  auto end = parse_position_arg(e, id, p, "end");
  if (!end) return tl::unexpected(end.error());
  model::Range range = e.session().edit.timeline_selection;
  // Explicit bounds replace the timeline selection only when both are given, and they may come in
  // either order.
  if (*start && *end) range = {std::min(**start, **end), std::max(**start, **end)};
  if (range.start >= range.end || range.start < 0) return bad(id, "make a timeline selection first");

  auto clips = resolve_clips_arg(e, id, p);
  if (!clips) return tl::unexpected(clips.error());
  std::optional<model::ClipLookup<const model::Clip>> found;
  // Only the first audio clip among the resolved ids is used.
  for (std::uint64_t clip_id : *clips) {
    auto f = e.session().clip_by_id(clip_id);
    if (f && std::holds_alternative<model::AudioContent>(f->clip->content)) {
      found = f;
      break;
    }
  }
  if (!found) return bad(id, "select an audio clip");
  if (locked(*found->clip)) return bad(id, "the clip is locked");
  const model::Clip old = *found->clip;
  const std::uint64_t track = found->track_id;

  model::Session& s = e.session_mut();
  const std::int64_t n = sat_sub(range.end, range.start);
  auto source = stretch_clip_to_length(s, id, old, n);
  if (!source) return tl::unexpected(source.error());
  // An empty result is distinct from an error: the first means that the audio is not there to
  // stretch, the second is passed on as it is.
  if (!*source) return bad(id, "the clip's audio is not loaded");

  const double ratio = static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(old.length, 1));
  model::Clip fitted = old;
  fitted.content = model::AudioContent{**source, 0};
  fitted.start = range.start;
  fitted.length = n;
  // The new source already has the target length, so keeping the old factor would stretch it a
  // second time.
  fitted.stretch = 1.0;
  fitted.fade_in.len = scaled(old.fade_in.len, ratio, n);
  fitted.fade_out.len = scaled(old.fade_out.len, ratio, n);
  fitted.sync_point = scaled(old.sync_point, ratio, n);
  fitted.gain_env = scale_point_positions<model::GainPoint>(old.gain_env, ratio);
  replace_clip(s, track, old.id, std::move(fitted));
  // `fitted` began as a copy of the old clip and keeps its id, so the selection can name that id.
  s.edit.selected_clips = {old.id};

  Json out = Json::object();
  out["clip"] = old.id;
  out["source"] = **source;
  out["ratio"] = std::isfinite(ratio) ? Json(ratio) : Json(nullptr);
  return out;
}

}  // namespace ostrel::engine::cmd
