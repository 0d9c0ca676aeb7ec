// Cut, copy, paste and clear: material between the session and the
// engine's clipboard.
#include <algorithm>

#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;
using K = model::TrackKind;

// Carries clips and automation between the session and the clipboard, and clears clips, clip gain
// and automation. Cut and copy fill a new board from the session before anything is removed, with
// one lane for each target track. Paste and repeat-to-fill work on their own copy of the board,
// check that the tracks can hold its clips before opening the session for change, and then deal
// the lanes out to the tracks in turn, starting over when the lanes run out.
const char* content_word(const model::Clip& c) {
  switch (c.content.index()) {
    case 0:
      return "audio";
    case 1:
      return "MIDI";
    default:
      return "video";
  }
}

// Uses the same content order as `content_word`, so the two switches have to change together. MIDI
// fits both MIDI and instrument tracks; audio and video fit only their own kind.
bool can_hold(K kind, const model::Clip& c) {
  switch (c.content.index()) {
    case 0:
      return kind == K::Audio;
    case 1:
      return kind == K::Midi || kind == K::Instrument;
    default:
      return kind == K::Video;
  }
}

}  // namespace

// Checks each track against the lane it will receive, by the same `i % size` rule as the paste
// loops. With two lanes and three tracks, the third track is checked against lane 0. The first
// clip that doesn't fit ends the check with an error.
tl::expected<void, CommandError> check_lanes(const model::Session& s, const Clipboard& board,
                                             std::span<const std::uint64_t> tracks, std::string_view id) {
  // Also keeps the modulo below from dividing by zero.
  if (board.clips.empty()) return {};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const model::Track* t = s.track_by_id(tracks[i]);
    if (!t) continue;
    for (const auto& c : board.clips[i % board.clips.size()]) {
      // Audio clips refer to their file by an id of the session they came from, so from another
      // session only MIDI clips, which carry their notes with them, are accepted.
      if (board.from_other_session && !std::holds_alternative<model::MidiContent>(c.content)) {
        return bad(id, "the clipboard's audio is not in this session");
      }
      if (!can_hold(t->kind, c))
        return bad(id, fmt::format("`{}` can't hold the clipboard's {} clips", t->name, content_word(c)));
    }
  }
  return {};
}

namespace {

tl::expected<void, CommandError> check_clip_count(std::uint64_t clips, std::string_view id) {
  if (clips <= kMaxClipsPerCommand) return {};
  return bad(id, fmt::format("that would make {} clips; one command makes at most {}", clips, kMaxClipsPerCommand));
}

void remove_points_in(model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end) {
  if (model::Track* t = s.track_by_id(track)) {
    for (auto& lane : t->automation) lane.remove_range(start, end);
  }
}

// Shared by cut and by a Shuffle paste that replaces the selection. Automation points are removed
// only when the caller says that automation follows the edit.
void clear_range_on_tracks(model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end, bool ripple,
                           bool automation) {
  if (automation) remove_points_in(s, track, start, end);
  clear_range(s, track, start, end, ripple);
}

CommandResult cut_or_copy_selection(Engine& e, const Json& p, bool cut, std::string_view id) {
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  const auto start = target->start, end = target->end;
  if (start >= end) return bad(id, "selection is empty");

  const model::Session& before = e.session();
  Clipboard board = clipboard_for_range(before, start, end);
  std::size_t clips = 0;
  for (std::uint64_t t : target->tracks) {
    // A lane is added for each target track, even an empty one, so the same index means the same
    // track in `clips` and `automation`.
    board.clips.push_back(copy_range(before, t, start, end));
    clips += board.clips.back().size();
    const model::Track* track = before.track_by_id(t);
    board.automation.push_back(track ? lanes_in_range_rebased(track->automation, start, end)
                                     : std::vector<model::AutomationLane>{});
  }
  board.markers = clipboard_markers_in_range(before.markers, start, end);

  if (cut) {
    model::Session& s = e.session_mut();
    bool ripple = shuffle(s);
    bool automation = s.edit.automation_follows_edit;
    for (std::uint64_t t : target->tracks) clear_range_on_tracks(s, t, start, end, ripple, automation);
    // The cut range is gone, so the selection shrinks to an insertion point at its start.
    s.edit.selection = model::Range{start, start};
  }
  e.clipboard_mut() = std::move(board);
  Json out = Json::object();
  out["clips"] = clips;
  out["length"] = sat_sub(end, start);
  return out;
}

// Resets both parts of the gain, the fixed value and the envelope. The reported count is the
// number of clips asked for.
CommandResult clear_clip_gain(Engine& e, std::string_view id, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  for (std::uint64_t id : ids) {
    if (model::Clip* c = s.find_clip(id)) {
      c->gain_db = 0.0f;
      c->gain_env.clear();
    }
  }
  Json out = Json::object();
  out["clips"] = ids.size();
  return out;
}

CommandResult clear_automation_kind(Engine& e, const Json& p, std::optional<LaneKind> filter) {
  constexpr std::string_view id = "edit.clear_automation";
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  model::Session& s = e.session_mut();
  std::size_t removed = 0;
  using Tag = model::AutoParam::Tag;
  for (std::uint64_t t : target->tracks) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    for (auto& lane : track->automation) {
      // No filter, or `LaneKind::All`, matches neither test, so points are removed from each lane
      // of the track. `Pan` and `Plugin` skip lanes of other kinds.
      if (filter == LaneKind::Pan && lane.param.tag != Tag::Pan) continue;
      if (filter == LaneKind::Plugin && lane.param.tag != Tag::Plugin) continue;
      removed += lane.remove_range(target->start, target->end);
    }
  }
  Json out = Json::object();
  out["points_removed"] = removed;
  return out;
}

}  // namespace

CommandResult edit_cut(Engine& e, const Json& p) { return cut_or_copy_selection(e, p, true, "edit.cut"); }
CommandResult edit_copy(Engine& e, const Json& p) { return cut_or_copy_selection(e, p, false, "edit.copy"); }

CommandResult edit_paste(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  // A copy, so the board stays the same while the session changes.
  const Clipboard board = e.clipboard();
  if (auto ok = check_lanes(e.session(), board, *tracks, id); !ok) return tl::unexpected(ok.error());

  const model::Session& before = e.session();
  const model::Range sel = before.edit.selection;
  std::int64_t pos = sel.start;
  if (*at) {
    pos = **at;
  } else if (before.edit.edit_mode == model::EditMode::GridRelative) {
    // Relative Grid keeps the distance the material had from its grid line. With a line at 48000,
    // the selection at 50000 and an offset of 300, the paste goes to 48300.
    pos = sat_add(before.edit.grid.floor(sel.start, before.sample_rate, before.tempo, before.frame_rate),
                  board.grid_offset);
  }
  const bool insert = shuffle(before) && !board.automation_only;
  // An explicit `at` only inserts; the selected range is replaced only when the position comes
  // from the selection itself.
  const bool replace = insert && !*at && sel.start < sel.end;

  model::Session& s = e.session_mut();
  const bool follow = s.edit.automation_follows_edit;
  const std::size_t n = board.clips.size(), m = board.automation.size();
  std::size_t pasted = 0;
  for (std::size_t i = 0; i < tracks->size() && n > 0; ++i) {
    const std::uint64_t t = (*tracks)[i];
    if (replace) clear_range_on_tracks(s, t, sel.start, sel.end, true, follow);
    auto ids = paste_clips(s, t, pos, board.clips[i % n], board.length, insert, !board.from_other_session);
    if (!ids) return bad(id, ids.error());
    pasted += ids->size();
    model::Track* track = s.track_by_id(t);
    if (!follow || m == 0 || !track) continue;
    for (const auto& copied : board.automation[i % m]) {
      model::AutomationLane& lane = track->automation_lane_mut(copied.param);
      // A lane copied without points leaves the target's points alone instead of erasing them.
      if (copied.points.empty()) continue;
      // Old points under the pasted span go first, or they would mix with the new curve. Copied
      // points are relative to the range start, hence the added `pos`.
      lane.remove_range(pos, sat_add(pos, board.length));
      for (const auto& pt : copied.points) lane.set_point(sat_add(pos, pt.at), pt.value);
    }
  }
  std::int64_t other = sat_add(pos, board.length);
  s.edit.selection = model::Range{std::min(pos, other), std::max(pos, other)};
  Json out = Json::object();
  out["pasted"] = pasted;
  return out;
}

CommandResult edit_clear(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.clear";
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  auto clips_arg = resolve_clips_arg(e, id, p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  std::size_t removed = 0;
  const auto start = target->start, end = target->end;
  // With no range but some clips, the clips are removed whole by id from the active playlist of
  // each track, and later clips stay where they are. Otherwise the range is cleared, and Shuffle
  // closes the gap.
  if (start >= end && !clips.empty()) {
    const std::unordered_set<std::uint64_t> ids(clips.begin(), clips.end());
    for (auto& t : s.tracks) {
      if (model::Playlist* list = t.active()) {
        removed += std::erase_if(list->clips, [&](const model::Clip& c) { return ids.count(c.id) != 0; });
      }
    }
    // The selected ids may now name clips that are gone.
    s.edit.selected_clips.clear();
  } else {
    bool ripple = shuffle(s);
    for (std::uint64_t t : target->tracks) removed += clear_range(s, t, start, end, ripple).size();
  }
  Json out = Json::object();
  out["removed"] = removed;
  return out;
}

CommandResult edit_cut_clip_gain(Engine& e, const Json& p) {
  // Copying comes first, and its failure ends the command, so gain that was not saved is not
  // reset.
  if (auto copied = edit_copy_clip_gain(e, p); !copied) return copied;
  return clear_clip_gain(e, "edit.cut_clip_gain", p);
}

CommandResult edit_clear_clip_gain(Engine& e, const Json& p) { return clear_clip_gain(e, "edit.clear_clip_gain", p); }

CommandResult edit_cut_all_automation(Engine& e, const Json& p) {
  return cut_or_copy_automation(e, p, LaneKind::All, true, "edit.cut_all_automation");
}

CommandResult edit_clear_all_automation(Engine& e, const Json& p) { return clear_automation_kind(e, p, std::nullopt); }
CommandResult edit_clear_pan_automation(Engine& e, const Json& p) { return clear_automation_kind(e, p, LaneKind::Pan); }
CommandResult edit_clear_plugin_automation(Engine& e, const Json& p) {
  return clear_automation_kind(e, p, LaneKind::Plugin);
}

// Lays the board's clips end to end from the range start until the range is full or the pass limit
// is reached. Automation on the board is not placed.
CommandResult edit_paste_repeat_to_fill(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste_repeat_to_fill";
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  const Clipboard board = e.clipboard();
  if (auto ok = check_lanes(e.session(), board, *tracks, id); !ok) return tl::unexpected(ok.error());
  auto [start, end] = *range;
  // At least 1, because the step is a divisor below and also what moves the loop forward.
  const std::int64_t step = std::max<std::int64_t>(board.length, 1);
  constexpr std::uint64_t kMaxRepeats = 10000;

  // How many passes run, and how many clips they would place.
  std::uint64_t repeats = 0;
  if (start < end) {
    __int128 span = static_cast<__int128>(end) - start;
    // Rounds up, so a started pass counts: a span of 250 with step 100 gives 3. The wide type
    // keeps the subtraction and the rounding from overflowing.
    repeats = static_cast<std::uint64_t>(std::min<__int128>(kMaxRepeats, (span + step - 1) / step));
  }
  std::uint64_t clips = 0;
  for (std::size_t i = 0; i < tracks->size() && !board.clips.empty(); ++i) {
    for (const auto& c : board.clips[i % board.clips.size()]) {
      __int128 room = static_cast<__int128>(end) - start - c.start;
      if (room <= 0) continue;
      // Counts only passes in which this clip starts before the end. With span 250, step 100 and a
      // clip at 60, the room is 190 and gives 2: starts at 60 and 160 fit, 260 does not.
      clips += static_cast<std::uint64_t>(std::min<__int128>(repeats, (room + step - 1) / step));
    }
  }
  // Checked before `session_mut`, so a request that is too large changes nothing.
  if (auto ok = check_clip_count(clips, id); !ok) return tl::unexpected(ok.error());

  model::Session& s = e.session_mut();
  std::int64_t pos = start;
  std::uint64_t done = 0;
  while (pos < end && done < kMaxRepeats) {
    for (std::size_t i = 0; i < tracks->size() && !board.clips.empty(); ++i) {
      for (auto& copy : repeat_fill_clips(board.clips[i % board.clips.size()], pos, end)) {
        auto new_id = s.new_id();
        if (!new_id) return tl::unexpected(CommandError::failed(new_id.error().message()));
        // Must run while `copy.id` is still the id of the copied clip, since the next line
        // overwrites it. Clips from another session have no effects to look up here.
        if (!board.from_other_session) copy_clip_effects(s.edit, copy.id, *new_id);
        copy.id = *new_id;
        copy.start = sat_add(copy.start, pos);
        place_clip(s, (*tracks)[i], std::move(copy));
      }
    }
    pos = sat_add(pos, step);
    ++done;
  }
  Json out = Json::object();
  out["repeats"] = done;
  return out;
}

}  // namespace ostrel::engine::cmd
