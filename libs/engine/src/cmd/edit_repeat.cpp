// Duplicate, repeat, shift, insert silence and copy to a new playlist:
// material repeated or displaced in time without the clipboard.
#include <algorithm>

#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/engine/ripple.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_mul;
using platform::sat_sub;

}  // namespace

// Repeats, shifts or displaces material on the chosen tracks directly, without the clipboard. The
// commands that work on a range first resolve tracks and range together, then copy each track's
// clips with starts relative to the range and place them elsewhere. In shuffle mode pasting and
// silence make room instead of overlaying, and positions are computed with saturating arithmetic
// so extreme values stop at the limits.
CommandResult edit_duplicate(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.duplicate";
  auto t = tracks_then_range(e, p, id);
  if (!t) return tl::unexpected(t.error());
  if (t->start >= t->end) return bad(id, "selection is empty");
  model::Session& s = e.session_mut();
  const std::int64_t len = sat_sub(t->end, t->start);
  const bool room = shuffle(s);
  std::size_t made = 0;
  for (std::uint64_t track : t->tracks) {
    auto lane = copy_range(s, track, t->start, t->end);
    // The copy starts where the range ends: for 100 to 300 the length is 200 and the paste goes in
    // at 300.
    auto ids = paste_clips(s, track, t->end, lane, len, room);
    if (!ids) return bad(id, ids.error());
    made += ids->size();
    if (!s.edit.automation_follows_edit) continue;
    if (model::Track* tr = s.track_by_id(track)) {
      for (auto& l : tr->automation) {
        // Points are gathered first because set_point changes the lane that the loop is reading.
        // The range is half open, so a point exactly at the end is left out.
        std::vector<model::AutomationPoint> copied;
        for (const auto& pt : l.points) {
          if (pt.at >= t->start && pt.at < t->end) copied.push_back(pt);
        }
        for (const auto& pt : copied) l.set_point(sat_add(pt.at, len), pt.value);
      }
    }
  }
  // Moves the selection onto the copy, 100 to 300 becoming 300 to 500, so that running the command
  // again continues the chain.
  s.edit.selection = model::Range{sat_add(t->start, len), sat_add(t->end, len)};
  Json out = Json::object();
  out["clips"] = made;
  return out;
}

CommandResult edit_repeat(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.repeat";
  // Out-of-range counts are pulled into 1 to 999 rather than refused; the result reports the count
  // actually used.
  std::int64_t count = std::clamp<std::int64_t>(param_i64_or(p, "count", 1), 1, 999);
  auto t = tracks_then_range(e, p, id);
  if (!t) return tl::unexpected(t.error());
  if (t->start >= t->end) return bad(id, "selection is empty");
  // Reading through the const session lets the size check below refuse the command before anything
  // is changed.
  const model::Session& before = e.session();
  // Each track's material is taken once, before any paste.
  std::vector<std::vector<model::Clip>> lanes;
  std::uint64_t clips = 0;
  for (std::uint64_t track : t->tracks) {
    lanes.push_back(copy_range(before, track, t->start, t->end));
    // Counts the clips to be made, not those copied: 50 clips in the range with a count of 4 add
    // 200.
    clips += lanes.back().size() * static_cast<std::uint64_t>(count);
  }
  if (clips > kMaxClipsPerCommand) {
    return bad(id, fmt::format("that would make {} clips; one command makes at most {}", clips, kMaxClipsPerCommand));
  }
  model::Session& s = e.session_mut();
  const std::int64_t len = sat_sub(t->end, t->start);
  const bool room = shuffle(s);
  for (std::size_t k = 0; k < t->tracks.size(); ++k) {
    for (std::int64_t i = 1; i <= count; ++i) {
      // Repeat i begins i lengths after the range start. With start 100, length 200 and count 3
      // the pastes go in at 300, 500 and 700.
      auto ids = paste_clips(s, t->tracks[k], sat_add(t->start, sat_mul(len, i)), lanes[k], len, room);
      if (!ids) return bad(id, ids.error());
    }
  }
  Json out = Json::object();
  out["repeats"] = count;
  return out;
}

CommandResult edit_shift(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.shift";
  auto by = parse_position_arg(e, id, p, "by");
  if (!by) return tl::unexpected(by.error());
  if (!*by) return bad(id, "`by` is required");
  bool later = param_bool_or(p, "later", true);
  auto clips_arg = resolve_clips_arg(e, id, p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  // The direction comes from `later`: when false, the distance is negated and the clips move
  // earlier.
  auto moved = shift_clips_by(s, clips, later ? **by : -**by, {});
  if (!moved) return bad(id, moved.error());
  Json out = Json::object();
  out["moved"] = *moved;
  return out;
}

CommandResult edit_insert_silence(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.insert_silence";
  auto t = tracks_then_range(e, p, id);
  if (!t) return tl::unexpected(t.error());
  model::Session& s = e.session_mut();
  const std::int64_t len = sat_sub(t->end, t->start);
  for (std::uint64_t track : t->tracks) {
    if (shuffle(s)) {
      // In shuffle mode later material is pushed back by the length, so nothing is cleared and the
      // rest of the loop is skipped.
      if (auto room = make_room_at(s, track, t->start, len); !room) return bad(id, room.error());
      continue;
    }
    // Outside shuffle mode silence means emptying the range in place; automation points go too
    // when automation follows edits.
    clear_range(s, track, t->start, t->end);
    if (!s.edit.automation_follows_edit) continue;
    if (model::Track* tr = s.track_by_id(track)) {
      for (auto& l : tr->automation) l.remove_range(t->start, t->end);
    }
  }
  Json out = Json::object();
  out["inserted"] = len;
  return out;
}

CommandResult edit_copy_to_new_playlist(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.copy_to_new_playlist";
  auto t = tracks_then_range(e, p, id);
  if (!t) return tl::unexpected(t.error());
  model::Session& s = e.session_mut();
  for (std::uint64_t track : t->tracks) {
    auto lane = copy_range(s, track, t->start, t->end);
    for (auto& c : lane) {
      auto new_id = s.new_id();
      if (!new_id) return tl::unexpected(CommandError::failed(new_id.error().message()));
      // The effects are copied while the clip still carries its old id, which the next line
      // replaces.
      copy_clip_effects(s.edit, c.id, *new_id);
      c.id = *new_id;
      c.start = sat_add(t->start, c.start);
    }
    model::Track* tr = s.track_by_id(track);
    if (!tr) continue;
    model::Playlist list;
    list.name = fmt::format("{}.{:02}", tr->name, tr->playlists.size() + 1);
    list.clips = std::move(lane);
    list.sort_clips();
    tr->playlists.push_back(std::move(list));
    // The new playlist becomes the active one, so the track now shows the copied range alone.
    tr->active_playlist = tr->playlists.size() - 1;
  }
  Json out = Json::object();
  out["tracks"] = t->tracks.size();
  return out;
}

}  // namespace ostrel::engine::cmd
