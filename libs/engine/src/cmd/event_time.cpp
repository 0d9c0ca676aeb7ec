// Inserting and cutting time across the whole session: clips of the active
// playlists, automation and memory locations move; the tempo map, meters
// and key signatures stay.
#include <algorithm>

#include "edit_common.hpp"
#include "event_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;

// Moves the clips that start at or after `from` by `delta`.
void shift_clips_from(model::Track& track, std::int64_t from, std::int64_t delta) {
  // Works on the active playlist and leaves the track's other playlists as they are; a track
  // without an active one is skipped.
  model::Playlist* p = track.active();
  if (!p) return;
  for (auto& c : p->clips) {
    // A clip that starts before `from` stays even if it reaches across it. Callers therefore split
    // or clear at the boundary first.
    if (c.start >= from) c.start = sat_add(c.start, delta);
  }
  p->sort_clips();
}

// Moves the points at or after `from` by `delta` (not below 0), then keeps
// the lane in time order with one point per position.
void shift_points_from(model::AutomationLane& lane, std::int64_t from, std::int64_t delta) {
  for (auto& pt : lane.points) {
    if (pt.at >= from) pt.at = std::max<std::int64_t>(sat_add(pt.at, delta), 0);
  }
  // The sort must be stable: when a moved point lands on one already there, the earlier in the
  // lane stays in front, and unique below keeps the first of equals. With `from` 1000 and `delta`
  // -1000, a point at 1500 lands on 500 and gives way to a point already there.
  std::stable_sort(lane.points.begin(), lane.points.end(),
                   [](const model::AutomationPoint& a, const model::AutomationPoint& b) { return a.at < b.at; });
  lane.points.erase(std::unique(lane.points.begin(), lane.points.end(),
                                [](const model::AutomationPoint& a, const model::AutomationPoint& b) {
                                  return a.at == b.at;
                                }),
                    lane.points.end());
}

// Start and end move together, so a marker keeps its length. One that begins before `from` stays
// whole, even when its end lies beyond.
void shift_markers_from(model::Session& s, std::int64_t from, std::int64_t delta) {
  for (auto& m : s.markers) {
    if (m.start >= from) {
      m.start = sat_add(m.start, delta);
      m.end = sat_add(m.end, delta);
    }
  }
}

}  // namespace

CommandResult event_insert_time(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.insert_time";
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (start >= end) return bad(id, "give `start` and `length` or `end`");
  const std::int64_t length = platform::sat_sub(end, start);

  model::Session& s = e.session_mut();
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    // A clip lying across the insert point is cut there first, so that its second part starts at
    // `start` and moves. Inserting 400 at 600 into a clip over 0..1000 leaves 0..600 and
    // 1000..1400.
    split_clips_at(s, s.tracks[i].id, start);
    // The track is looked up after the split, which works on the session by id, rather than held
    // across it.
    model::Track& track = s.tracks[i];
    shift_clips_from(track, start, length);
    for (auto& lane : track.automation) shift_points_from(lane, start, length);
  }
  shift_markers_from(s, start, length);
  Json out = Json::object();
  out["inserted"] = length;
  return out;
}

CommandResult event_cut_time(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.cut_time";
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (start >= end) return bad(id, "selection is empty");
  const std::int64_t length = platform::sat_sub(end, start);

  model::Session& s = e.session_mut();
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    clear_range(s, s.tracks[i].id, start, end, false);
    model::Track& track = s.tracks[i];
    shift_clips_from(track, end, -length);
    for (auto& lane : track.automation) {
      // The range is half open: a point at `start` goes, a point at `end` stays and moves to
      // `start`. Erasing has to come before the shift, which brings later points into this same
      // range.
      std::erase_if(lane.points, [&](const model::AutomationPoint& pt) { return start <= pt.at && pt.at < end; });
      shift_points_from(lane, end, -length);
    }
  }
  // Removed before the shift for the same reason as the points: later markers move into the range
  // and would be taken for markers inside it.
  remove_markers_in_range(s.markers, {start, end});
  shift_markers_from(s, end, -length);
  Json out = Json::object();
  out["removed"] = length;
  return out;
}

}  // namespace ostrel::engine::cmd
