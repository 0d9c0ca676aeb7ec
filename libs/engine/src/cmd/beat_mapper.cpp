// The Beat Mapper: the transients of the audio tracks in a range, thinned to
// beats, a tempo from their median spacing, and on request the clips cut at
// every beat and the tempo written at the range start.
#include <algorithm>
#include <cmath>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/engine/beat_map.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/event_args.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/offline_edits.hpp"

namespace ostrel::engine::cmd {

namespace {

// Caps the beats listed in the reply; the count still reports all of them.
constexpr std::size_t kListedBeats = 2000;

}  // namespace

// The analysis reads the session unchanged, and the optional cuts and tempo change follow once it
// has succeeded, so a failure to find transients leaves the session as it was.
CommandResult event_beat_mapper(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.beat_mapper";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (start >= end) return bad(id, "select a range to analyse");
  const model::Session& before = e.session();
  const std::uint32_t rate = before.sample_rate;
  // 1200 seconds, which is 57,600,000 samples at 48000 Hz.
  if (end - start > timebase::round_to_i64(static_cast<double>(rate) * 1200.0))
    return bad(id, "analyse at most 20 minutes at a time");
  const float sensitivity = static_cast<float>(std::clamp(finite_number(p, "sensitivity").value_or(0.5), 0.0, 1.0));
  const bool separate = param_bool_or(p, "separate", false);
  const bool set_tempo = param_bool_or(p, "set_tempo", false);

  // Transients of all the tracks go into one list, so a single set of beats serves them together.
  // The list is grouped by track, not ordered in time.
  std::vector<std::int64_t> pooled;
  for (std::uint64_t t : *tracks) {
    const model::Track* track = before.track_by_id(t);
    if (!track || (track->kind != model::TrackKind::Audio && track->kind != model::TrackKind::Video)) continue;
    auto found = find_track_transients(before, t, start, end, sensitivity);
    if (!found) return tl::unexpected(found.error());
    pooled.insert(pooled.end(), found->begin(), found->end());
  }
  const std::vector<std::int64_t> beats =
      thin_beats(std::move(pooled), timebase::round_to_i64(static_cast<double>(rate) * 0.03));
  const std::optional<double> bpm = estimate_tempo(beats, rate);

  model::Session& s = e.session_mut();
  std::uint64_t separated = 0;
  if (separate) {
    // One pass per track: tens of thousands of beats stay cheap.
    for (std::uint64_t t : *tracks) separated += split_clips_at_positions(s, t, beats);
  }
  // Without an estimate the tempo stays as it is and the reply carries a null bpm.
  if (set_tempo && bpm) {
    // The tempo map is keyed by tick, so the range start is converted through the current map and
    // kept from going below 0.
    const std::int64_t tick = std::max<std::int64_t>(timebase::sample_to_tick(s.tempo, start, s.sample_rate), 0);
    if (auto r = s.tempo.set_tempo(tick, *bpm); !r) return tl::unexpected(time_error_to_bad_params(id, r.error()));
  }

  Json listed = Json::array();
  for (std::size_t i = 0; i < std::min(beats.size(), kListedBeats); ++i) listed.push_back(beats[i]);
  Json out = Json::object();
  out["beats"] = std::move(listed);
  out["count"] = beats.size();
  out["bpm"] = bpm ? Json(*bpm) : Json(nullptr);
  out["separated"] = separated;
  return out;
}

}  // namespace ostrel::engine::cmd
