// The edit selection commands: set, move, resize, extend and restore the
// range, tracks, clips and Clip List files the next edit acts on.
#include <algorithm>
#include <cmath>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Changes the edit state that later commands act on: the range, the selected tracks, clips and
// sources, and the timeline selection. edit_select resolves its arguments first, builds the new
// state in a copy and stores it at the end, while the smaller commands alter the session's state
// in place. Moving and scaling share helpers that take a direction or factor, as does extending
// over tracks. Extending keeps the topmost track first and the lowest last, which removing from
// the top or bottom relies on.
constexpr std::string_view kSelect = "edit.select";

Json selection_result(const model::Range& r) {
  Json out = Json::object();
  out["selection"] = range_to_value(r);
  return out;
}

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Not hidden, and its own folder (when it has one that exists) is open.
bool reachable(const model::Session& s, const model::Track& t) {
  if (t.hidden) return false;
  if (!t.folder) return true;
  // Looks at the direct folder and no further up; a folder id that names no track counts as open.
  const model::Track* f = s.track_by_id(*t.folder);
  return !f || f->folder_open;
}

CommandResult move_selection(Engine& e, int direction) {
  model::Session& s = e.session_mut();
  model::Range& r = s.edit.selection;
  std::int64_t len = sat_sub(r.end, r.start);
  // The range moves by its own length, or by one sample when it is shorter than 2, so a bare
  // cursor can still be nudged.
  std::int64_t step = len >= 2 ? len : 1;
  std::int64_t by = direction < 0 ? -step : step;
  r.start = sat_add(r.start, by);
  r.end = sat_add(r.end, by);
  // Stops at zero without shrinking the range: 100 to 400 moved left gives -200 to 100, which
  // becomes 0 to 300. The end must be worked out before the start is reset.
  if (r.start < 0) {
    r.end = sat_sub(r.end, r.start);
    r.start = 0;
  }
  return selection_result(r);
}

CommandResult scale_selection(Engine& e, double factor) {
  model::Session& s = e.session_mut();
  model::Range& r = s.edit.selection;
  double len = static_cast<double>(sat_sub(r.end, r.start)) * factor;
  // The start stays put and the end moves: halving 100 to 400 gives 100 to 250.
  r.end = sat_add(r.start, saturating_round(len));
  return selection_result(r);
}

CommandResult extend_selection_vertically(Engine& e, int direction) {
  model::Session& s = e.session_mut();
  auto& selected = s.edit.selected_tracks;
  std::vector<std::size_t> indexes = track_indexes_of(s.tracks, selected);
  if (indexes.empty()) {
    // Nothing selected: the first reachable track starts the selection.
    for (const auto& t : s.tracks) {
      if (reachable(s, t)) {
        selected.push_back(t.id);
        break;
      }
    }
  } else if (direction < 0) {
    std::size_t top = *std::min_element(indexes.begin(), indexes.end());
    // Testing before decrementing visits top - 1 down to 0 and never runs when top is 0, which
    // matters because the index is unsigned.
    for (std::size_t i = top; i-- > 0;) {
      if (reachable(s, s.tracks[i])) {
        // Goes in at the front so the list stays in track order.
        selected.insert(selected.begin(), s.tracks[i].id);
        break;
      }
    }
  } else {
    std::size_t bottom = *std::max_element(indexes.begin(), indexes.end());
    for (std::size_t i = bottom + 1; i < s.tracks.size(); ++i) {
      if (reachable(s, s.tracks[i])) {
        selected.push_back(s.tracks[i].id);
        break;
      }
    }
  }
  Json out = Json::object();
  out["tracks"] = u64_slice_to_json(selected);
  return out;
}

}  // namespace

CommandResult edit_select(Engine& e, const Json& p) {
  const model::Session& s = e.session();
  std::optional<std::vector<std::uint64_t>> tracks;
  // Without either key the optional stays empty, and the selected tracks are left alone unless
  // clips set them below.
  if (p.is_object() && (p.contains("tracks") || p.contains("track"))) {
    auto r = resolve_tracks_or_selection(e, kSelect, p);
    if (!r) return tl::unexpected(r.error());
    tracks = std::move(*r);
  }
  auto start = parse_position_arg(e, kSelect, p, "start");
  if (!start) return tl::unexpected(start.error());
  auto end = parse_position_arg(e, kSelect, p, "end");
  if (!end) return tl::unexpected(end.error());
  // The selected clips are stored exactly as given, unknown and repeated ids
  // included; only the range and tracks come from the clips that exist.
  auto named_clips = clip_list_param(kSelect, s, p, UnknownClipIds::Keep);
  if (!named_clips) return tl::unexpected(named_clips.error());
  std::optional<std::vector<std::uint64_t>> clips = std::move(*named_clips), sources;
  bool exact = false;
  if (p.is_object()) {
    // A `sources` value that is not an array is ignored, as if it had not been given.
    if (auto it = p.find("sources"); it != p.end() && it->is_array()) sources = json_u64_array(*it);
    exact = param_bool_or(p, "exact", false);
  }

  // Work goes on in a copy, which can be compared with the stored state at the end.
  model::EditState edit = s.edit;
  if (tracks) {
    std::vector<std::uint64_t> list = *tracks;
    if (!exact) {
      // Groups are tested against the tracks asked for, not against members
      // added on the way, so the order the groups were made in never matters.
      for (std::uint64_t m : group_members_next(s.groups, *tracks)) {
        if (!contains(list, m)) list.push_back(m);
      }
      // Puts the tracks asked for and their group members into session order. With `exact` set,
      // neither the groups nor this ordering apply and the list stays as given.
      std::vector<std::uint64_t> ordered = selected_track_ids_in_order(s.tracks, list);
      // Group members that name no track keep their place after the rest.
      for (std::uint64_t id : list) {
        if (!contains(ordered, id)) ordered.push_back(id);
      }
      list = std::move(ordered);
    }
    edit.selected_tracks = std::move(list);
  }
  if (*start) {
    std::int64_t a = std::max<std::int64_t>(**start, 0);
    if (*end) {
      std::int64_t b = std::max<std::int64_t>(**end, 0);
      // Order is judged on the values before clamping, and a reversed pair is swapped: start 300
      // with end 100 gives 100 to 300. Start -50 with end 200 gives 0 to 200.
      edit.selection = **end < **start ? model::Range{b, a} : model::Range{a, b};
    } else {
      // A start alone sets an empty range, a cursor. An end without a start has no effect.
      edit.selection = model::Range{a, a};
    }
  }
  if (clips) {
    std::optional<model::Range> span;
    std::vector<std::uint64_t> clip_tracks;
    for (std::uint64_t id : *clips) {
      auto found = s.clip_by_id(id);
      if (!found) continue;
      const model::Clip& c = *found->clip;
      if (span) {
        // The range grows to cover all the clips found: 100 to 200 and 500 to 900 give 100 to 900,
        // gap included.
        span->start = std::min(span->start, c.start);
        span->end = std::max(span->end, c.end());
      } else {
        span = model::Range{c.start, c.end()};
      }
      if (!contains(clip_tracks, found->track_id)) clip_tracks.push_back(found->track_id);
    }
    // Clips found override any range and tracks given in the same call. If none exist, those
    // settings stand.
    if (span) {
      edit.selection = *span;
      edit.selected_tracks = std::move(clip_tracks);
    }
    edit.selected_clips = *clips;
  } else if (sources || *start) {
    // Choosing sources or a new range drops the old clip selection; choosing tracks alone keeps
    // it.
    edit.selected_clips.clear();
  }
  if (clips || sources || *start) {
    edit.selected_sources.clear();
    if (sources) {
      for (std::uint64_t id : *sources) {
        // Unlike clip ids, source ids that do not exist are dropped.
        if (s.source_by_id(id)) edit.selected_sources.push_back(id);
      }
    }
  }
  // Has to follow all changes to the range, so a linked timeline selection gets the final value.
  if (edit.link_timeline_edit) edit.timeline_selection = edit.selection;

  Json out = Json::object();
  out["selection"] = range_to_value(edit.selection);
  out["tracks"] = u64_slice_to_json(edit.selected_tracks);
  out["clips"] = u64_slice_to_json(edit.selected_clips);
  out["sources"] = u64_slice_to_json(edit.selected_sources);
  // The mutable session is requested only if something differs, so selecting the same things again
  // writes nothing. The result is built beforehand because this line moves the state away.
  if (!(edit == s.edit)) e.session_mut().edit = std::move(edit);
  return out;
}

CommandResult edit_select_all(Engine& e, const Json&) {
  model::Session& s = e.session_mut();
  s.edit.selected_tracks = visible_track_ids(s.tracks);
  std::int64_t c = s.content_end();
  // Taking the minimum and maximum with zero keeps the range ordered even if the content end were
  // negative.
  s.edit.selection = model::Range{std::min<std::int64_t>(0, c), std::max<std::int64_t>(0, c)};
  Json out = Json::object();
  out["tracks"] = s.edit.selected_tracks.size();
  out["end"] = s.edit.selection.end;
  return out;
}

CommandResult edit_select_none(Engine& e, const Json&) {
  model::Session& s = e.session_mut();
  s.edit.selected_tracks.clear();
  s.edit.selected_clips.clear();
  s.edit.selected_sources.clear();
  // Collapses the range to its start, so the cursor position survives.
  s.edit.selection.end = s.edit.selection.start;
  return Json::object();
}

CommandResult edit_selection_to_timeline(Engine& e, const Json&) {
  model::Session& s = e.session_mut();
  s.edit.timeline_selection = s.edit.selection;
  return Json::object();
}

CommandResult edit_timeline_to_selection(Engine& e, const Json&) {
  model::Session& s = e.session_mut();
  s.edit.selection = s.edit.timeline_selection;
  return Json::object();
}

CommandResult edit_move_selection_left(Engine& e, const Json&) { return move_selection(e, -1); }
CommandResult edit_move_selection_right(Engine& e, const Json&) { return move_selection(e, 1); }
CommandResult edit_halve_selection(Engine& e, const Json&) { return scale_selection(e, 0.5); }
CommandResult edit_double_selection(Engine& e, const Json&) { return scale_selection(e, 2.0); }
CommandResult edit_extend_selection_up(Engine& e, const Json&) { return extend_selection_vertically(e, -1); }
CommandResult edit_extend_selection_down(Engine& e, const Json&) { return extend_selection_vertically(e, 1); }

CommandResult edit_remove_selection_top(Engine& e, const Json&) {
  auto& list = e.session_mut().edit.selected_tracks;
  // The first entry counts as the top; an empty list is left as it is and still succeeds.
  if (!list.empty()) list.erase(list.begin());
  return Json::object();
}

CommandResult edit_remove_selection_bottom(Engine& e, const Json&) {
  auto& list = e.session_mut().edit.selected_tracks;
  if (!list.empty()) list.pop_back();
  return Json::object();
}

Availability require_last_selection(const Engine& e) {
  if (!e.last_selection()) return tl::unexpected(std::string("no previous selection to restore"));
  return {};
}

CommandResult edit_restore_last_selection(Engine& e, const Json&) {
  // Repeats the availability check because the next line dereferences the value.
  if (!e.last_selection()) return bad("edit.restore_last_selection", "no previous selection to restore");
  LastSelection last = *e.last_selection();
  model::Session& s = e.session_mut();
  std::vector<std::uint64_t> tracks;
  // Tracks that no longer exist are dropped, while the range is restored even if none are left.
  for (std::uint64_t id : last.tracks) {
    if (s.track_by_id(id)) tracks.push_back(id);
  }
  s.edit.selection = model::Range{last.start, last.end};
  s.edit.selected_tracks = std::move(tracks);
  return selection_result(s.edit.selection);
}

}  // namespace ostrel::engine::cmd
