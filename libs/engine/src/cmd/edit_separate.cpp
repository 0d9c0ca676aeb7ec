// Separate, heal, trim and strip silence: clips cut apart, joined again and
// their edges moved.
#include <algorithm>
#include <cmath>
#include <limits>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_trims.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Bounds the list edit_separate_on_grid builds, so a long range over a fine grid stays finite. In
// a range with 12000 grid lines only the first 10000 become cuts.
constexpr std::size_t kMaxGridCuts = 10000;

// Builds the one-field answer that most handlers here return, such as {"trimmed": 3}.
Json count(std::string_view key, std::uint64_t n) {
  Json out = Json::object();
  out[std::string(key)] = n;
  return out;
}

// A JSON number under `key`, when it is finite.
std::optional<double> finite_number(const Json& p, std::string_view key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return std::nullopt;
  // The type check above must come first, because the JSON library throws when a string or null is
  // read as a double.
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Shared body of the two insertion trims. The start edge is handed to trim_clip_edge_to, while the
// end edge is moved here, clip by clip, on the track's active playlist.
CommandResult trim_edge_to_insertion(Engine& e, const Json& p, bool start_edge) {
  constexpr std::string_view id = "edit.trim";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  model::Session& s = e.session_mut();
  // Without `at`, the start of the edit selection serves as the insertion point.
  const std::int64_t pos = at->value_or(s.edit.selection.start);
  std::size_t trimmed = 0;
  for (std::uint64_t t : *tracks) {
    if (start_edge) {
      trimmed += trim_clip_edge_to(s, t, pos);
      continue;
    }
    model::Track* track = s.track_by_id(t);
    model::Playlist* list = track ? track->active() : nullptr;
    if (!list) continue;
    for (auto& c : list->clips) {
      // Both comparisons are strict, so only a clip with the position inside it changes. At its
      // start the trim would leave no length, and at its end there is nothing to move. A clip at
      // 100..500 with position 300 becomes 100..300.
      if (c.start < pos && pos < c.end()) {
        c.set_end(pos);
        ++trimmed;
      }
    }
  }
  return count("trimmed", trimmed);
}

// Widens or narrows each target audio clip to [lo, hi] as far as its file
// and its neighbours allow.
std::size_t trim_to_room(model::Session& s, std::span<const std::uint64_t> clips, std::int64_t lo, std::int64_t hi) {
  std::size_t trimmed = 0;
  for (std::uint64_t id : clips) {
    auto room = clip_file_room(s, id);
    if (!room) continue;
    // The dereference relies on clip_file_room having just returned a value for the same id.
    model::Clip* c = s.find_clip(id);
    // The tightest limit wins on each side. With lo 0, file start 50 and left limit 80 the clip
    // starts at 80; with hi 1000, file end 900 and right limit 950 it ends at 900.
    c->trim_start(std::max({lo, room->file_start, room->left_limit}));
    c->set_end(std::min({hi, room->file_end, room->right_limit}));
    // Counts each clip that had room, whether or not its edges moved.
    ++trimmed;
  }
  return trimmed;
}

}  // namespace

// Cuts at `at` when it is given, and then the range arguments are not read. Otherwise the cuts
// fall on both ends of the range, and the same list is applied to each track.
CommandResult edit_separate(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.separate";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  std::vector<std::int64_t> cuts;
  if (*at) {
    cuts = {**at};
  } else {
    auto range = parse_range_args(e, id, p);
    if (!range) return tl::unexpected(range.error());
    cuts = {range->first};
    // An empty range is a single position, so it yields one cut and not the same one twice.
    if (range->first < range->second) cuts.push_back(range->second);
  }
  model::Session& s = e.session_mut();
  std::size_t total = 0;
  for (std::uint64_t t : *tracks) total += split_clips_at_positions(s, t, cuts);
  return count("separated", total);
}

// Collects the grid lines inside the range once, then splits each track at them. With lines every
// 100 and a range of 150..420 the cuts are 200, 300 and 400.
CommandResult edit_separate_on_grid(Engine& e, const Json& p) {
  auto t = tracks_then_range(e, p, "edit.separate_on_grid");
  if (!t) return tl::unexpected(t.error());
  model::Session& s = e.session_mut();
  const auto& g = s.edit.grid;
  std::vector<std::int64_t> cuts;
  std::int64_t h = g.floor(t->start, s.sample_rate, s.tempo, s.frame_rate);
  while (h < t->end && cuts.size() < kMaxGridCuts) {
    // The walk starts at the line at or before the range, which may lie outside it; such a line
    // only serves to reach the next one. The end of the range is exclusive.
    if (h >= t->start) cuts.push_back(h);
    std::int64_t next = g.next_line(h, s.sample_rate, s.tempo, s.frame_rate);
    // Stops when the grid does not advance. Otherwise the same position would be collected until
    // the cap is reached.
    if (next <= h) break;
    h = next;
  }
  std::size_t total = 0;
  for (std::uint64_t track : t->tracks) total += split_clips_at_positions(s, track, cuts);
  return count("separated", total);
}

// Transients are looked up separately for each track, so unlike the grid command each track gets
// its own cuts.
CommandResult edit_separate_at_transients(Engine& e, const Json& p) {
  auto t = tracks_then_range(e, p, "edit.separate_at_transients");
  if (!t) return tl::unexpected(t.error());
  // A missing or non-finite sensitivity becomes 0.5, and a value outside the range is pulled in,
  // so 1.7 counts as 1.0.
  float sensitivity = std::clamp(static_cast<float>(finite_number(p, "sensitivity").value_or(0.5)), 0.0f, 1.0f);
  model::Session& s = e.session_mut();
  std::size_t total = 0;
  for (std::uint64_t track : t->tracks) {
    auto cuts = find_track_transients(s, track, t->start, t->end, sensitivity);
    if (!cuts) return tl::unexpected(cuts.error());
    total += split_clips_at_positions(s, track, *cuts);
  }
  return count("separated", total);
}

CommandResult edit_heal(Engine& e, const Json& p) {
  auto t = tracks_then_range(e, p, "edit.heal");
  if (!t) return tl::unexpected(t.error());
  std::int64_t lo = t->start, hi = t->end;
  // With only an insertion point the range is empty, so it is widened by one sample each way to
  // straddle a clip boundary there: 1000 becomes 999..1001. The saturating forms keep this from
  // wrapping at the integer limits.
  if (!(lo < hi)) {
    lo = sat_sub(t->start, 1);
    hi = sat_add(t->start, 1);
  }
  model::Session& s = e.session_mut();
  std::size_t total = 0;
  for (std::uint64_t track : t->tracks) total += heal_clips(s, track, lo, hi);
  return count("healed", total);
}

// Works by track and range, through trim_clips_to_range. edit_trim_to_fill_selection starts from
// clip ids instead and can also widen a clip.
CommandResult edit_trim_to_selection(Engine& e, const Json& p) {
  auto t = tracks_then_range(e, p, "edit.trim_to_selection");
  if (!t) return tl::unexpected(t.error());
  model::Session& s = e.session_mut();
  std::size_t total = 0;
  for (std::uint64_t track : t->tracks) total += trim_clips_to_range(s, track, t->start, t->end);
  return count("trimmed", total);
}

// The flag picks the edge: true trims starts, false trims ends.
CommandResult edit_trim_start_to_insertion(Engine& e, const Json& p) { return trim_edge_to_insertion(e, p, true); }
CommandResult edit_trim_end_to_insertion(Engine& e, const Json& p) { return trim_edge_to_insertion(e, p, false); }

CommandResult edit_trim_to_file_boundaries(Engine& e, const Json& p) {
  auto clips_arg = resolve_clips_arg(e, "edit.trim_to_file_boundaries", p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  // The extreme integer values never win against a real limit in trim_to_room, so only the file
  // and the neighbours decide how far each clip opens.
  return count("trimmed", trim_to_room(s, clips, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()));
}

// Uses the same helper as the file boundary trim, but with the range as a further limit. For a
// range of 100..900 and file room of 200..1000, with no closer neighbours, the clip ends up at
// 200..900.
CommandResult edit_trim_to_fill_selection(Engine& e, const Json& p) {
  auto range = parse_range_args(e, "edit.trim_to_fill_selection", p);
  if (!range) return tl::unexpected(range.error());
  auto clips_arg = resolve_clips_arg(e, "edit.trim_to_fill_selection", p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  return count("trimmed", trim_to_room(s, clips, range->first, range->second));
}

// Works in two steps: trimmed_clip computes the outcome on the read-only session, and the session
// is edited only if that outcome differs from the present clip. Either way the answer gives the
// resulting edges.
CommandResult edit_trim_clip(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.trim_clip";
  std::optional<std::uint64_t> clip;
  if (p.is_object() && p.contains("clip")) clip = json_u64(p["clip"]);
  if (!clip) return bad(id, "`clip` id required");
  auto start = parse_position_arg(e, id, p, "start");
  if (!start) return tl::unexpected(start.error());
  auto end = parse_position_arg(e, id, p, "end");
  if (!end) return tl::unexpected(end.error());
  if (!*start && !*end) return bad(id, "pass `start` and/or `end`");
  auto trimmed = trimmed_clip(e.session(), *clip, *start, *end, shuffle(e.session()));
  if (!trimmed) return bad(id, "no such clip, or it is edit-locked");
  // A trim that moves no edge (an end asked past the source's end, say)
  // leaves the very same snapshot: no undo step.
  if (*trimmed != *e.session().clip_by_id(*clip)->clip) {
    model::Session& s = e.session_mut();
    // Takes the same arguments as the trial above, and its result replaces the trial's, so the
    // answer reports the clip as it was edited.
    trimmed = trim_clip_edges(s, *clip, *start, *end, shuffle(s));
    if (!trimmed) return bad(id, "no such clip, or it is edit-locked");
  }
  Json out = Json::object();
  out["start"] = trimmed->start;
  out["end"] = trimmed->end();
  return out;
}

CommandResult edit_strip_silence(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.strip_silence";
  auto t = tracks_then_range(e, p, id);
  if (!t) return tl::unexpected(t.error());
  const std::uint32_t rate = e.session().sample_rate;
  // Turns a parameter in milliseconds into samples, after limiting it to 0..10000 ms. At a rate of
  // 48000, 50 ms gives 2400 samples.
  auto ms = [&](std::string_view key, double fallback) {
    double v = std::clamp(finite_number(p, key).value_or(fallback), 0.0, 10000.0);
    return saturating_round(v / 1000.0 * static_cast<double>(rate));
  };
  // The threshold is kept within -96..0 dB, so a request for 6 counts as 0.
  float threshold = static_cast<float>(std::clamp(finite_number(p, "threshold_db").value_or(-48.0), -96.0, 0.0));
  std::int64_t min_length = ms("min_length_ms", 50.0);
  std::int64_t pad_before = ms("pad_before_ms", 5.0);
  std::int64_t pad_after = ms("pad_after_ms", 20.0);
  model::Session& s = e.session_mut();
  std::uint64_t total = 0;
  for (std::uint64_t track : t->tracks) {
    auto n = strip_silence(s, track, t->start, t->end, threshold, min_length, pad_before, pad_after);
    if (!n) return tl::unexpected(n.error());
    total += *n;
  }
  return count("clips", total);
}

}  // namespace ostrel::engine::cmd
