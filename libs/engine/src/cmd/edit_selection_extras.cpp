// Selection extras: marker ruler lanes, folder members, duplicate and
// extend, and playing the timeline selection.
#include <algorithm>
#include <cmath>
#include <set>

#include "edit_common.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

// Both keys index the session's edit values. marker_lane_selection reads them at its start and
// writes them back at its end, so each call goes on from the lanes the last one left.
constexpr std::string_view kTopLane = "selection.marker_lane.top";
constexpr std::string_view kBottomLane = "selection.marker_lane.bottom";

// A stored lane number, clamped to 1..5 and truncated.
std::optional<int> stored_lane(const model::EditState& edit, std::string_view key) {
  auto it = edit.values.find(std::string(key));
  // A missing or non-finite value counts as no stored lane, and the caller picks the default. The
  // finite check has to come before the cast, because turning NaN into an int is undefined. A
  // stored 2.9 gives lane 2.
  if (it == edit.values.end() || !std::isfinite(it->second)) return std::nullopt;
  return static_cast<int>(std::clamp(it->second, 1.0, 5.0));
}

}  // namespace

// With lanes 2..3 stored, extending up gives 1..3 and extending down 2..4. Without extend the span
// collapses to one lane: up gives 1..1, one above the top, and down gives 4..4, one below the
// bottom.
CommandResult marker_lane_selection(Engine& e, bool up, bool extend) {
  model::Session& s = e.session_mut();
  int top = stored_lane(s.edit, kTopLane).value_or(1);
  int bottom = stored_lane(s.edit, kBottomLane).value_or(top);
  if (extend && up) {
    top = std::max(top - 1, 1);
  } else if (extend) {
    bottom = std::min(bottom + 1, 5);
  } else if (up) {
    top = bottom = std::max(top - 1, 1);
  } else {
    top = bottom = std::min(std::max(top, bottom) + 1, 5);
  }
  s.edit.values[std::string(kTopLane)] = top;
  s.edit.values[std::string(kBottomLane)] = bottom;
  Json out = Json::object();
  out["lanes"] = {top, bottom};
  out["markers"] = marker_numbers_in_lanes(s.markers, static_cast<std::uint8_t>(top), static_cast<std::uint8_t>(bottom),
                                           s.edit.selection.start, s.edit.selection.end);
  return out;
}

// Going up adds each selected track's parent folder and then all that sits under that parent.
// Going down adds what sits under the selected folders. Both directions only fill `work`
// differently and share the loop below.
CommandResult extend_to_members(Engine& e, bool up) {
  model::Session& s = e.session_mut();
  // Starting from the current selection means the command adds to it, and the set also records
  // which tracks were already reached.
  std::set<std::uint64_t> chosen(s.edit.selected_tracks.begin(), s.edit.selected_tracks.end());
  std::vector<std::uint64_t> work;
  for (std::uint64_t id : s.edit.selected_tracks) {
    const model::Track* t = s.track_by_id(id);
    if (!t) continue;
    if (up && t->folder) {
      chosen.insert(*t->folder);
      work.push_back(*t->folder);
    } else if (!up && t->kind == model::TrackKind::Folder) {
      work.push_back(id);
    }
  }
  // Bounded: a folder loop in a hand-edited file cannot spin forever.
  std::size_t budget = 2 * s.tracks.size() + 8;
  while (!work.empty() && budget-- > 0) {
    const std::uint64_t folder = work.back();
    work.pop_back();
    for (const auto& t : s.tracks) {
      if (t.folder != folder) continue;
      // `second` is true only on the first insert, so a nested folder is queued from here once,
      // when it is newly chosen.
      const bool fresh = chosen.insert(t.id).second;
      if (fresh && t.kind == model::TrackKind::Folder) work.push_back(t.id);
    }
  }
  s.edit.selected_tracks = track_ids_in_set(s.tracks, chosen);
  Json out = Json::object();
  out["tracks"] = s.edit.selected_tracks;
  return out;
}

// Copies the range on each track and pastes it where the range ends, then selects original and
// copy together. For 100..300 the length is 200, the copies land at 300 and the new selection is
// 100..500.
CommandResult edit_duplicate_extend(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.duplicate_extend";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (start >= end) return bad(id, "the selection is empty");
  const bool room = shuffle(e.session());
  const bool follow = e.session().edit.automation_follows_edit;
  model::Session& s = e.session_mut();
  const std::int64_t length = platform::sat_sub(end, start);
  std::size_t made = 0;
  for (std::uint64_t t : *tracks) {
    const auto copies = copy_range(s, t, start, end);
    auto ids = paste_clips(s, t, end, copies, length, room);
    if (!ids) return bad(id, ids.error());
    made += ids->size();
    model::Track* track = s.track_by_id(t);
    if (!follow || !track) continue;
    for (auto& lane : track->automation) {
      for (const auto& pt : automation_points_in_range(lane.points, {start, end})) {
        // Each automation point in the range is set again one length later: a point at 150 with
        // length 200 also appears at 350.
        lane.set_point(platform::sat_add(pt.at, length), pt.value);
      }
    }
  }
  const std::int64_t far = platform::sat_add(end, length);
  const model::Range selection{std::min(start, far), std::max(start, far)};
  s.edit.selection = selection;
  if (s.edit.link_timeline_edit) s.edit.timeline_selection = selection;
  Json out = Json::object();
  out["clips"] = made;
  out["selection"] = range_json(selection.start, selection.end);
  return out;
}

// An empty timeline selection falls back to the edit selection. Locate is requested before Play so
// that playback begins at the range's start; neither request carries its end.
CommandResult edit_play_timeline(Engine& e, const Json&) {
  model::Range r = e.session().edit.timeline_selection;
  if (r.start >= r.end) r = e.session().edit.selection;
  e.request_transport(TransportRequest::Locate, r.start);
  e.request_transport(TransportRequest::Play);
  return range_json(r.start, r.end);
}

}  // namespace ostrel::engine::cmd
