/*
 * Moves clips along the timeline and between tracks, in two ways. A plain shift takes the clips
 * out, clears the ranges they land on and puts them back; a move across tracks closes the gaps
 * left behind, makes room at the landing place and carries automation along when the session asks
 * for it. Both follow a map from source to destination tracks, and both check the destinations
 * before any clip is taken out. Helpers work out that map and find the distance that brings a clip
 * onto a grid line.
 */
#include "ostrel/engine/clip_moves.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/ripple.hpp"

namespace ostrel::engine {

namespace {

using detail::sort_points_keep_first;

using detail::active_playlist;
using detail::is_locked;
using detail::kI64Min;
using detail::sat_add;
using detail::sat_sub;
using K = model::TrackKind;

bool holds_clips(K k) { return k == K::Audio || k == K::Midi || k == K::Instrument || k == K::Video; }

bool compatible(K from, K to) {
  if (!holds_clips(to)) return false;
  auto midi = [](K k) { return k == K::Midi || k == K::Instrument; };
  // MIDI and instrument tracks can take each other's clips; other kinds take only their own.
  return from == to || (midi(from) && midi(to));
}

// The map is built with locked clips counted in, whereas the destination check leaves them out
// because they don't move.
bool holds_named(const model::Track& t, const std::unordered_set<std::uint64_t>& ids, bool unlocked_only) {
  for (const auto& c : active_clips(t)) {
    if (ids.count(c.id) && !(unlocked_only && is_locked(c))) return true;
  }
  return false;
}

// A clip must never be taken out towards a track it can't be put on.
tl::expected<void, std::string> check_destinations(const model::Session& s,
                                                   const std::unordered_set<std::uint64_t>& ids, const TrackMap& map) {
  for (const auto& t : s.tracks) {
    if (!holds_named(t, ids, true)) continue;
    const model::Track* d = s.track_by_id(destination_track(t.id, map));
    if (!d || !d->active()) {
      return tl::unexpected(fmt::format("`{}` has no active playlist to take the clips", d ? d->name : t.name));
    }
  }
  return {};
}

}  // namespace

std::optional<TrackMap> check_clip_move_tracks(const model::Session& session, std::span<const std::uint64_t> clips,
                                               std::uint64_t source, std::uint64_t target) {
  const std::unordered_set<std::uint64_t> ids(clips.begin(), clips.end());
  auto visible = tracks_for_clip_move(session.tracks, true);
  auto is_visible = [&](std::uint64_t id) {
    return std::any_of(visible.begin(), visible.end(), [&](const model::Track* t) { return t->id == id; });
  };
  bool all_visible = is_visible(source) && is_visible(target);
  // One track with a named clip outside the `visible` list is enough to switch to the other list,
  // since that track needs a row too.
  for (const auto& t : session.tracks) {
    if (holds_named(t, ids, false) && !is_visible(t.id)) all_visible = false;
  }
  auto rows = all_visible ? visible : tracks_for_clip_move(session.tracks, false);
  auto row_of = [&](std::uint64_t id) -> std::optional<std::int64_t> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->id == id) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
  };
  auto from = row_of(source), to = row_of(target);
  if (!from || !to) return std::nullopt;
  // The whole selection moves by the same number of rows: going from row 1 to row 3 sends a clip
  // on row 2 to row 4.
  const std::int64_t offset = *to - *from;
  TrackMap map;
  for (const auto& t : session.tracks) {
    if (!holds_named(t, ids, false)) continue;
    auto own = row_of(t.id);
    if (!own) return std::nullopt;
    std::int64_t dest = *own + offset;
    // One track that falls off the list, or whose destination is of the wrong kind, refuses the
    // whole move instead of leaving part of the clips behind.
    if (dest < 0 || dest >= static_cast<std::int64_t>(rows.size())) return std::nullopt;
    const model::Track* d = rows[static_cast<std::size_t>(dest)];
    if (!compatible(t.kind, d->kind)) return std::nullopt;
    map.emplace_back(t.id, d->id);
  }
  return map;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> find_clips_by_ids(const model::Session& session,
                                                                      std::span<const std::uint64_t> clips,
                                                                      const TrackMap& map) {
  const std::unordered_set<std::uint64_t> ids(clips.begin(), clips.end());
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& t : session.tracks) {
    for (const auto& c : active_clips(t)) {
      if (!ids.count(c.id) || is_locked(c)) continue;
      std::uint64_t d = destination_track(t.id, map);
      // Several source tracks can lead to one destination, so each destination appears once, with
      // the earliest start among the clips coming to it.
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == d; });
      if (it != out.end()) {
        it->second = std::min(it->second, c.start);
      } else {
        out.emplace_back(d, c.start);
      }
    }
  }
  return out;
}

std::int64_t grid_move_delta(const model::Session& session, const model::Clip& clip, std::int64_t wanted,
                             bool relative) {
  const auto& grid = session.edit.grid;
  auto floor = [&](std::int64_t x) { return grid.floor(x, session.sample_rate, session.tempo, session.frame_rate); };
  // A sync point inside the clip is what gets snapped; otherwise the clip's start is.
  std::int64_t anchor =
      clip.sync_point >= 0 && clip.sync_point < clip.length ? sat_add(clip.start, clip.sync_point) : clip.start;
  // Snapping the anchor first makes the result a distance between grid lines, so the clip keeps
  // its offset from the grid. Take lines every 100, a clip at 130 and a wanted move of 90.
  // Absolute: the target 220 goes to 200, a delta of 70. Relative: the anchor becomes 100, the
  // target 190 goes to 200, and a delta of 100 puts the clip at 230.
  if (relative) anchor = floor(anchor);
  std::int64_t target = sat_add(anchor, wanted);
  std::int64_t lo = floor(target);
  std::int64_t hi = grid.next_line(lo, session.sample_rate, session.tempo, session.frame_rate);
  // The distance between two 64-bit positions may not fit in 64 bits. On a tie the earlier line is
  // chosen.
  __int128 below = static_cast<__int128>(target) - lo;
  __int128 above = static_cast<__int128>(hi) - target;
  std::int64_t chosen = below <= above ? lo : hi;
  return sat_sub(chosen, anchor);
}

tl::expected<std::size_t, std::string> shift_clips_by(model::Session& session, std::span<const std::uint64_t> clips,
                                                      std::int64_t delta, const TrackMap& map) {
  const std::unordered_set<std::uint64_t> ids(clips.begin(), clips.end());
  if (auto ok = check_destinations(session, ids, map); !ok) return tl::unexpected(ok.error());
  std::vector<std::pair<std::uint64_t, model::Clip>> taken;
  for (auto& t : session.tracks) {
    if (model::Playlist* p = t.active()) take_unlocked_clips_in_set(p->clips, t.id, ids, taken);
  }
  // Shifted before the clearing, so that the ranges cleared are the new places on the destination
  // tracks.
  taken = shift_clips_with_tracks(std::move(taken), delta, map);
  // Everything is cleared before anything is put back, so moved clips never
  // cut one another.
  for (const auto& [track, clip] : taken) clear_range(session, track, clip.start, clip.end());
  // Each playlist is sorted once, after all its clips are back: a sort per
  // clip made a nudge of thousands of clips take seconds.
  std::vector<model::Playlist*> touched;
  for (auto& [track, clip] : taken) {
    model::Playlist* p = active_playlist(session, track);
    p->clips.push_back(std::move(clip));
    if (std::find(touched.begin(), touched.end(), p) == touched.end()) touched.push_back(p);
  }
  for (model::Playlist* p : touched) p->sort_clips();
  return taken.size();
}

tl::expected<std::size_t, std::string> move_clips_across_tracks(model::Session& session,
                                                                std::span<const std::uint64_t> clips,
                                                                std::int64_t delta, const TrackMap& map) {
  const std::unordered_set<std::uint64_t> ids(clips.begin(), clips.end());
  if (auto ok = check_destinations(session, ids, map); !ok) return tl::unexpected(ok.error());

  // `earliest` is the first start among the clips bound for this track before the move, and `at`
  // is where that start lands.
  struct Landing {
    std::uint64_t track;
    std::int64_t earliest;
    std::int64_t at;
  };
  std::vector<Landing> landings;
  // Worked out while the clips are still in their playlists, because the search reads them there.
  for (const auto& [track, earliest] : find_clips_by_ids(session, clips, map)) {
    landings.push_back(Landing{track, earliest, nearest_clip_edge(session, track, sat_add(earliest, delta), ids)});
  }

  // Each moved clip with its destination track and its automation, whose
  // times count from the clip's start before the move.
  using Moved = std::tuple<model::Clip, std::uint64_t, std::vector<LanePointMove>>;
  std::vector<Moved> moved;
  const bool follow = session.edit.automation_follows_edit;
  for (std::uint64_t source : tracks_holding_movable_clips(session.tracks, ids)) {
    model::Track& t = *session.track_by_id(source);
    model::Playlist& p = *t.active();
    // The gaps and the new starts of the staying clips are computed from the old positions, before
    // anything on the track changes.
    auto [gaps, staying] = sweep_clip_spans(clip_spans(p.clips), ids);

    std::vector<std::pair<std::uint64_t, std::vector<LanePointMove>>> carried;
    for (const ShuffleGap& g : gaps) {
      std::int64_t gap_end = sat_add(g.gap_start, g.gap_length);
      // Collected before the erasing and shifting below, which would drop or displace these
      // points.
      std::vector<LanePointMove> points;
      if (g.gap_length > 0 && follow) {
        for (const auto& lane : t.automation)
          collect_lane_points_for_move(lane.points, lane.param, {g.gap_start, gap_end}, g.start, points);
      }
      if (g.shift != 0 && follow) {
        for (auto& lane : t.automation) {
          // Later points slide over by the gap's shift, so the stretch they land on is emptied
          // first. With the gap ending at 500 and a shift of -200, points from 300 up to 500 go
          // and a point at 600 moves to 400. Points from locked_right on stay put.
          std::int64_t from = sat_add(gap_end, g.shift);
          std::erase_if(lane.points,
                        [&](const model::AutomationPoint& pt) { return pt.at >= from && pt.at < gap_end; });
          for (auto& pt : lane.points) {
            if (pt.at >= gap_end && pt.at < g.locked_right) pt.at = sat_add(pt.at, g.shift);
          }
          sort_points_keep_first(lane.points);
        }
      }
      carried.emplace_back(g.id, std::move(points));
    }

    std::unordered_set<std::uint64_t> gap_ids;
    for (const auto& g : gaps) gap_ids.insert(g.id);
    std::unordered_set<std::uint64_t> leaving;  // locked clips stay where they are
    for (const auto& c : p.clips)
      if (gap_ids.count(c.id) && !is_locked(c)) leaving.insert(c.id);
    auto [out, kept] = split_clips_by_ids(std::move(p.clips), leaving);
    for (auto& c : kept) {
      // Clips that stay take the start computed for them, which closes the gaps.
      auto it = std::find_if(staying.begin(), staying.end(), [&](const ClipSpan& s) { return s.id == c.id; });
      if (it != staying.end()) c.start = it->start;
    }
    p.clips = std::move(kept);
    p.sort_clips();
    std::vector<std::pair<model::Clip, std::vector<LanePointMove>>> with_points;
    with_points.reserve(out.size());
    // Each leaving clip is joined with the points collected under its id; without such a list it
    // travels with none.
    for (auto& c : out) {
      std::vector<LanePointMove> points;
      for (auto& [id, list] : carried) {
        if (id == c.id) {
          points = std::move(list);
          break;
        }
      }
      with_points.emplace_back(std::move(c), std::move(points));
    }
    tag_clips_with_track(std::move(with_points), source, map, moved);
  }

  // Clips land only after all source tracks have been emptied of theirs, so a track that both
  // gives and receives does not have its arrivals swept up as its own clips.
  for (const Landing& l : landings) {
    const std::vector<const Moved*> group = moves_for_track(std::span<const Moved>(moved), l.track);
    std::int64_t extent = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
      // The room needed runs from the earliest start to the latest end of the arriving clips: 100
      // to 200 and 250 to 400 need 300.
      const std::int64_t e = sat_sub(std::get<model::Clip>(*group[i]).end(), l.earliest);
      extent = i == 0 ? e : std::max(extent, e);
    }
    if (auto room = make_room_at(session, l.track, l.at, extent); !room) return tl::unexpected(room.error());
    model::Track& dest = *session.track_by_id(l.track);
    for (const Moved* m : group) {
      model::Clip clip = std::get<model::Clip>(*m);
      // Keeps the spacing between the arriving clips. With the earliest at 100 landing at 1000, a
      // clip from 250 goes to 1150.
      clip.start = sat_add(l.at, sat_sub(clip.start, l.earliest));
      for (const auto& pt : std::get<std::vector<LanePointMove>>(*m)) {
        // The stored times count from the clip's start, so adding the new start puts the point at
        // the same place within the clip.
        dest.automation_lane_mut(pt.param).set_point(sat_add(clip.start, pt.at), pt.value);
      }
      dest.active()->clips.push_back(std::move(clip));
    }
    dest.active()->sort_clips();
  }
  return moved.size();
}

}  // namespace ostrel::engine
