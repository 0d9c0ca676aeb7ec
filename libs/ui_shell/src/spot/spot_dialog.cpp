// The Spot dialog's state, its openers and the command its confirm runs.
#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/spot.hpp"

namespace ostrel::ui_shell {

namespace {

using engine::saturating_add;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) { return platform::sat_sub(a, b); }

// Either lock alone keeps a clip from being moved.
bool movable(const model::Clip& c) { return !c.edit_locked && !c.time_locked; }

// The earliest unlocked clip among the ids from the first movable one on.
const model::Clip* earliest_movable(const model::Session& session, const std::vector<std::uint64_t>& ids) {
  // The first movable clip seeds the search, which then covers only the ids from it on: those
  // before it were missing or locked. No movable clip gives null.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const model::Clip* clip = session.find_clip(ids[i]);
    if (clip == nullptr || !movable(*clip)) continue;
    const std::span<const std::uint64_t> rest(ids.data() + i, ids.size() - i);
    return engine::earliest_clip_start(rest, session, engine::EarliestClip{clip->start, clip}).clip;
  }
  return nullptr;
}

// Where a source was recorded, relative to the session's start, plus an
// offset into it; none when the source carries no recording time stamp.
std::optional<std::int64_t> recorded_position(const model::Session& session, const model::Source& source,
                                              std::int64_t offset) {
  // A time reference of 0 counts as no stamp, so such a source gets no recorded position.
  if (source.time_reference == 0) return std::nullopt;
  // Clamped while still unsigned, since a value above the int64 maximum would turn negative in the
  // cast. With a stamp of 1000, a session start of 400 and an offset of 50 the result is 650.
  const auto stamp = static_cast<std::int64_t>(
      std::min<std::uint64_t>(source.time_reference, std::numeric_limits<std::int64_t>::max()));
  return saturating_add(saturating_sub(stamp, session.timecode_start), offset);
}

}  // namespace

// The earliest movable clip stands for the whole group: its start, length and sync point fill the
// dialog, with `offset` added to the start. Without a movable clip there is no dialog.
std::optional<SpotDialog> spot_dialog_for_clips(const model::Session& session, const std::vector<std::uint64_t>& ids,
                                                SpotKind kind, std::uint64_t track, std::int64_t offset) {
  const model::Clip* first = earliest_movable(session, ids);
  if (first == nullptr) return std::nullopt;
  SpotDialog d;
  if (const auto* audio = std::get_if<model::AudioContent>(&first->content)) {
    if (const model::Source* source = session.source_by_id(audio->source))
      d.recorded_at = recorded_position(session, *source, audio->offset);
  }
  d.start = saturating_add(offset, first->start);
  d.length = first->length;
  d.sync_offset = first->sync_point;
  d.kind = kind;
  d.target = track;
  // The full list is kept, locked clips included; `spot_command` picks the reference clip from it
  // again.
  d.clips = ids;
  d.time_format = session.edit.main_counter;
  return d;
}

std::optional<SpotDialog> spot_dialog_for_source(const model::Session& session, std::uint64_t source_id,
                                                 std::uint64_t track, std::int64_t position) {
  const model::Source* source = session.source_by_id(source_id);
  if (source == nullptr) return std::nullopt;
  SpotDialog d;
  d.kind = SpotKind::PlaceSource;
  // What `target` means depends on the kind: the source here, a track for moved clips, the clip
  // for a trim. The track to place on therefore has its own field.
  d.target = source_id;
  d.place_track = track;
  d.start = position;
  d.length = static_cast<std::int64_t>(std::min<std::uint64_t>(source->frames, std::numeric_limits<std::int64_t>::max()));
  d.recorded_at = recorded_position(session, *source, 0);
  d.time_format = session.edit.main_counter;
  return d;
}

std::optional<SpotDialog> spot_dialog_for_trim(const model::Session& session, std::uint64_t clip_id, bool trim_start,
                                               std::int64_t position) {
  const model::Clip* clip = session.find_clip(clip_id);
  if (clip == nullptr) return std::nullopt;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t end = saturating_add(clip->start, clip->length);
  SpotDialog d;
  if (trim_start) {
    // A start trim stops one before the end, so the clip keeps a length of at least 1: for a clip
    // from 100 to 150, position 200 gives start 149 and length 1, and position 60 gives start 60
    // and length 90. The test against the minimum keeps the subtraction from overflowing.
    const std::int64_t last = end == kMin ? end : end - 1;
    d.start = std::min(last, position);
    d.length = saturating_sub(end, d.start);
  } else {
    d.start = clip->start;
    // The end trim mirrors this: the new end is at least one past the start, so position 80 on a
    // clip starting at 100 gives length 1. At the maximum there is no next value to step to.
    const std::int64_t next = clip->start == kMax ? kMax : clip->start + 1;
    d.length = saturating_sub(std::max(position, next), clip->start);
  }
  d.kind = SpotKind::TrimEdge;
  d.target = clip_id;
  d.trim_start = trim_start;
  d.time_format = session.edit.main_counter;
  return d;
}

// Gives the command name and its arguments, or nullopt when there is nothing to run. The session
// is read only for moves, to find the reference clip anew.
std::optional<std::pair<std::string, nlohmann::json>> spot_command(const SpotDialog& d, const model::Session& session) {
  using Json = nlohmann::json;
  switch (d.kind) {
    case SpotKind::MoveClips:
    case SpotKind::MoveClipsToTrack: {
      const model::Clip* first = earliest_movable(session, d.clips);
      if (first == nullptr) return std::nullopt;
      // The command takes a distance, not a position: with the reference clip at 1000 and a dialog
      // start of 1500, every clip id is sent with `by` 500.
      const std::int64_t by = saturating_sub(d.start, first->start);
      // A move by 0 changes nothing, unless it also names a track: that one still has to run.
      if (d.kind == SpotKind::MoveClips && by == 0) return std::nullopt;
      Json p = Json::object();
      p["clips"] = d.clips;
      p["by"] = by;
      if (d.kind == SpotKind::MoveClipsToTrack) p["track"] = d.target;
      return std::pair{std::string("edit.move_clips"), std::move(p)};
    }
    case SpotKind::TrimEdge: {
      Json p = Json::object();
      p["clip"] = d.target;
      // Only the trimmed edge is sent. The end is rebuilt from start and length, so 100 and 30
      // give 130; both fields must agree by the time of the confirm.
      if (d.trim_start) p["start"] = d.start;
      else p["end"] = saturating_add(d.start, d.length);
      return std::pair{std::string("edit.trim_clip"), std::move(p)};
    }
    case SpotKind::PlaceSource: {
      Json p = Json::object();
      p["source"] = d.target;
      p["track"] = d.place_track;
      p["at"] = d.start;
      return std::pair{std::string("clip.place_source"), std::move(p)};
    }
  }
  // Reached only when `kind` holds none of the values handled above.
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
