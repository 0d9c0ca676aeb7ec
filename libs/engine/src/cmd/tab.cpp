// edit.tab: the insertion point (or the selection's edge) jumps to the next
// or previous clip boundary, sync point, MIDI note edge or transient on the
// selected tracks.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "edit/transient_cache.hpp"
#include "edit_common.hpp"
#include "groups.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_mul;
using platform::sat_sub;

// Limits the windows searched after the first one in a clip. With the first that makes at most 65
// windows of ten seconds, or 650 seconds per clip.
constexpr std::int64_t kWindowLimit = 64;
// Not part of the TransientKey filled below, which works because it is a constant. If it became
// adjustable, the key would have to carry it.
constexpr float kSensitivity = 0.5f;

// The flag is needed because 0 is a valid position and cannot stand for "nothing found".
struct Found {
  bool found = false;
  std::int64_t at = 0;
};

std::vector<const model::Track*> target_tracks(const model::Session& s) { return selected_tracks_in_order(s); }

// Clip starts, ends and sync points, and with transients on the note edges
// of MIDI clips.
std::vector<std::int64_t> edit_points(const model::Session& s, std::span<const model::Track* const> tracks) {
  std::vector<std::int64_t> out;
  for (const model::Track* t : tracks) {
    for (const auto& c : active_clips(*t)) {
      out.push_back(c.start);
      out.push_back(c.end());
      // The sync point is an offset from the clip start. One at or beyond the clip's edges adds no
      // point.
      if (c.sync_point > 0 && c.sync_point < c.length) out.push_back(sat_add(c.start, c.sync_point));
      const auto* midi = std::get_if<model::MidiContent>(&c.content);
      if (!s.edit.tab_to_transient || !midi) continue;
      // Start and length of each note, handed to the cursor with the clip's start in ticks.
      std::vector<std::pair<std::int64_t, std::int64_t>> spans;
      spans.reserve(midi->sequence.notes.size());
      for (const auto& n : midi->sequence.notes) spans.emplace_back(n.start, n.length);
      std::int64_t clip_tick = timebase::sample_to_tick(s.tempo, c.start, s.sample_rate);
      NoteEdgeCursor cursor(spans, clip_tick, s, c);
      while (auto at = cursor.next()) out.push_back(*at);
    }
  }
  return out;
}

// Looks up the transients of one stretch of a track through the shared cache. The key holds the
// clips, their loaded audio and their effect values besides the range, since the result depends on
// them too. Further state read by the search belongs in the key as well.
tl::expected<std::vector<std::int64_t>, CommandError> transients_in(const model::Session& s, const model::Track& t,
                                                                    std::int64_t start, std::int64_t end) {
  TransientKey key;
  key.track = t.id;
  key.start = start;
  key.end = end;
  key.sample_rate = s.sample_rate;
  key.clips = clips_overlapping(active_clips(t), start, end);
  key.audio = loaded_audio_handles(key.clips, s);
  for (const auto& c : key.clips)
    key.clip_effects.push_back(clip_fx_values(s.edit.values, fmt::format("clip_fx.{}.", c.id)));
  return TransientCache::shared().get(std::move(key),
                                      [&] { return find_track_transients(s, t.id, start, end, kSensitivity); });
}

// Finds the nearest stop strictly after `from`, or strictly before it when going back, so repeated
// calls move on. Edit points are tried first, then transients that lie nearer than the best of
// them.
tl::expected<Found, CommandError> tab_target(const model::Session& s, bool back, std::int64_t from) {
  auto tracks = target_tracks(s);
  if (tracks.empty()) return Found{};
  auto points = edit_points(s, tracks);
  Found best;
  for (std::int64_t p : points) {
    // With points 100, 200 and 300 and `from` at 200, this gives 300 forward and 100 back.
    if (!back && p > from && (!best.found || p < best.at)) best = {true, p};
    if (back && p < from && (!best.found || p > best.at)) best = {true, p};
  }
  if (!s.edit.tab_to_transient) return best;

  const double r = static_cast<double>(s.sample_rate);
  // At 48000 Hz the tolerance is 480 samples, the window 480000 and the pad 12000. The window is
  // at least 1 because it is used as a divisor.
  const std::int64_t tolerance = std::max<std::int64_t>(0, saturating_round(0.01 * r));
  const std::int64_t window = std::max<std::int64_t>(1, saturating_round(10.0 * r));
  const std::int64_t pad = saturating_round(0.25 * r);
  // A transient this close to an edit point is dropped, so one spot does not become two stops. The
  // 128-bit difference cannot overflow for any two positions.
  auto near_point = [&](std::int64_t v) {
    return std::any_of(points.begin(), points.end(), [&](std::int64_t c) {
      __int128 d = static_cast<__int128>(v) - c;
      return (d < 0 ? -d : d) <= tolerance;
    });
  };
  for (const model::Track* t : tracks) {
    for (const auto& c : active_clips(*t)) {
      if (!std::holds_alternative<model::AudioContent>(c.content)) continue;
      const std::int64_t cs = c.start, ce = c.end();
      std::int64_t low, high;
      // Narrows the search to positions in this clip that would beat the best so far; `high` is
      // exclusive. Going forward from 1000 with the best at 5000, a clip from 0 to 9000 is
      // searched from 1001 up to 5000.
      if (!back) {
        low = std::max(cs, sat_add(from, 1));
        high = best.found ? std::min(ce, best.at) : ce;
      } else {
        low = best.found ? std::max(cs, sat_add(best.at, 1)) : cs;
        high = std::min(ce, from);
      }
      if (high <= low) continue;
      // Windows are counted from the clip start and not from the cursor, so repeated calls ask for
      // the same ranges and can share cached results.
      const std::int64_t first = sat_sub(low, cs) / window;
      // One less than `high`, which is exclusive. With windows of 480000 and a clip at 0, a `high`
      // of 960000 gives window 1, not 2.
      const std::int64_t last = sat_sub(sat_sub(high, 1), cs) / window;
      const std::int64_t n = std::min(last - first, kWindowLimit);
      for (std::int64_t j = 0; j <= n; ++j) {
        // Visits the windows in order of distance from the cursor, so the first one with a hit
        // holds the nearest.
        std::int64_t k = back ? last - j : first + j;
        std::int64_t ws = sat_add(cs, sat_mul(k, window));
        std::int64_t we = std::min(sat_add(ws, window), ce);
        // The search range is wider than the window on both sides; hits in the padding are dropped
        // below, so each position belongs to a single window.
        auto found = transients_in(s, *t, sat_sub(ws, pad), sat_add(we, pad));
        if (!found) return tl::unexpected(found.error());
        std::optional<std::int64_t> pick;
        for (std::int64_t v : *found) {
          if (v < ws || v >= we || v < low || v >= high || near_point(v)) continue;
          if (!pick || (back ? v > *pick : v < *pick)) pick = v;
        }
        if (pick) {
          // No comparison is needed, because `low` and `high` already shut out anything farther
          // than the old best.
          best = {true, *pick};
          // Ends only this clip. Later clips are still searched, now within the tighter limit.
          break;
        }
      }
    }
  }
  return best;
}

Json selection_result(const model::Range& r) {
  Json out = Json::object();
  out["selection"] = range_json(r.start, r.end);
  return out;
}

}  // namespace

CommandResult edit_tab(Engine& e, const Json& p) {
  const bool back = param_bool_or(p, "back", false);
  const bool extend = param_bool_or(p, "extend", false);
  const model::Range sel = e.session().edit.selection;
  if (!extend) {
    // Without `extend` the search starts at the selection's start in both directions, even if the
    // selection has a length.
    auto target = tab_target(e.session(), back, sel.start);
    if (!target) return tl::unexpected(target.error());
    // With no stop to go to, the selection is returned unchanged and the session is not opened for
    // change.
    if (!target->found) return selection_result(sel);
    const std::int64_t at = target->at;
    model::Session& s = e.session_mut();
    // The selection collapses to an insertion point, which also becomes the playhead and the
    // locate position.
    s.edit.selection = model::Range{at, at};
    s.edit.selected_clips.clear();
    if (s.edit.link_timeline_edit) s.edit.timeline_selection = s.edit.selection;
    s.edit.playhead = at;
    e.request_transport(TransportRequest::Locate, at);
    return selection_result(s.edit.selection);
  }
  model::Range next = sel;
  if (!back) {
    // Going forward moves the end and keeps the start.
    auto target = tab_target(e.session(), false, sel.end);
    if (!target) return tl::unexpected(target.error());
    if (!target->found) return selection_result(sel);
    next = model::Range{std::min(sel.start, target->at), std::max(sel.start, target->at)};
  } else {
    // Going back first pulls the end in while a stop lies inside the selection, then moves the
    // start out. With stops at 50, 100 and 300, a selection of 100 to 500 becomes 100 to 300, and
    // the next call makes it 50 to 300.
    auto end_back = tab_target(e.session(), true, sel.end);
    if (!end_back) return tl::unexpected(end_back.error());
    if (end_back->found && sel.start < end_back->at) {
      next = model::Range{sel.start, end_back->at};
    } else {
      auto start_back = tab_target(e.session(), true, sel.start);
      if (!start_back) return tl::unexpected(start_back.error());
      if (!start_back->found) return selection_result(sel);
      next = model::Range{std::min(start_back->at, sel.end), std::max(start_back->at, sel.end)};
    }
  }
  model::Session& s = e.session_mut();
  // Extending leaves the playhead where it is and sends no transport request.
  s.edit.selection = next;
  s.edit.selected_clips.clear();
  if (s.edit.link_timeline_edit) s.edit.timeline_selection = next;
  return selection_result(next);
}

}  // namespace ostrel::engine::cmd
