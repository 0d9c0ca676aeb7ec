// Chord extraction: the chord of each bar of a range named from the MIDI
// notes of the MIDI and instrument tracks, and a marker on the second ruler
// lane wherever the chord changes.
#include <algorithm>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/engine/chord_names.hpp"
#include "ostrel/engine/event_args.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;

// The walk stops at whichever of these comes first.
constexpr std::size_t kMaxChords = 2000;
// Counts bars in which notes sound; silent bars are jumped over and cost nothing.
constexpr std::uint64_t kMaxAnalysedBars = 100000;
// Adds up the sounding notes over the bars, which bounds the work where many long notes overlap.
// It is tested between bars, so the last bar may overrun it.
constexpr std::uint64_t kMaxNoteVisits = 10000000;
constexpr std::uint8_t kChordRuler = 2;

// A note in session ticks rather than clip ticks, covering start up to but not including end;
// note_pool admits only notes with start < end.
struct PoolNote {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint8_t pitch = 0;
};

std::vector<PoolNote> note_pool(const model::Session& s, std::span<const std::uint64_t> tracks) {
  std::vector<PoolNote> pool;
  for (std::uint64_t id : tracks) {
    const model::Track* t = s.track_by_id(id);
    if (!t) continue;
    for (const auto& clip : active_clips(*t)) {
      const auto* midi = std::get_if<model::MidiContent>(&clip.content);
      if (!midi) continue;
      const std::int64_t cs = timebase::sample_to_tick(s.tempo, clip.start, s.sample_rate);
      const std::int64_t ce = timebase::sample_to_tick(s.tempo, clip.end(), s.sample_rate);
      for (const auto& n : midi->sequence.notes) {
        const std::int64_t start = sat_add(cs, n.start);
        // Notes are cut at the end of their clip. In a clip over ticks 3840..7680, a note at 3600
        // with length 960 spans 7440..8400 and is kept as 7440..7680; one that starts at or past
        // the clip's end comes out empty and is dropped.
        const std::int64_t end = std::min(sat_add(start, n.length), ce);
        if (start < end) pool.push_back(PoolNote{start, end, n.pitch});
      }
    }
  }
  // The order by start is what lets the bar walk take notes in with a cursor that only moves
  // forward.
  std::stable_sort(pool.begin(), pool.end(), [](const PoolNote& a, const PoolNote& b) { return a.start < b.start; });
  return pool;
}

}  // namespace

CommandResult event_extract_chords(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.extract_chords";
  auto range = selection_range_arg(e, p, id);
  if (!range) return tl::unexpected(range.error());
  auto targets = resolve_tracks_or_selection(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const model::Session& before = e.session();
  std::vector<std::uint64_t> sources;
  for (std::uint64_t t : *targets) {
    const model::Track* track = before.track_by_id(t);
    if (track && (track->kind == model::TrackKind::Midi || track->kind == model::TrackKind::Instrument))
      sources.push_back(t);
  }
  // Also applies when tracks were given but none of them is a MIDI or instrument track, so a
  // selection of audio tracks still gives chords from the session's own chord sources.
  if (sources.empty()) sources = collect_chord_source_tracks(before.tracks);

  const std::vector<PoolNote> pool = note_pool(before, sources);
  const timebase::TempoMap& map = before.tempo;
  const std::int64_t a = range->start_tick, b_end = range->end_tick;
  Json chords = Json::array();
  std::vector<std::pair<std::int64_t, std::string>> markers;
  std::string last_marker;
  std::vector<PoolNote> sounding;
  // Index of the next pool note not yet taken in. Each note enters `sounding` once and leaves it
  // when a bar begins at or after its end.
  std::size_t cursor = 0;
  std::uint64_t analysed = 0, visits = 0;
  std::int64_t bar = map.tick_to_bar_beat(a).bar;
  while (chords.size() < kMaxChords && analysed < kMaxAnalysedBars && visits < kMaxNoteVisits) {
    // The first and last bars are cut to the range, so notes outside it carry no weight and the
    // first chord is placed at the range start even in mid-bar.
    const std::int64_t lo = std::max(timebase::bar_to_tick(map, bar), a);
    const std::int64_t hi = std::min(timebase::bar_to_tick(map, sat_add(bar, 1)), b_end);
    if (lo >= b_end) break;
    while (cursor < pool.size() && pool[cursor].start < hi) sounding.push_back(pool[cursor++]);
    std::erase_if(sounding, [&](const PoolNote& n) { return n.end <= lo; });
    if (sounding.empty()) {
      if (cursor >= pool.size()) break;
      // Jumps over silence to the bar of the next note. The step of at least one bar guarantees
      // progress, whatever bar the note's tick converts to.
      bar = std::max(sat_add(bar, 1), map.tick_to_bar_beat(pool[cursor].start).bar);
      continue;
    }
    PitchClassWeights weights{};
    int bass = 128;
    for (const auto& n : sounding) {
      // Each pitch class weighs as many ticks as it sounds within the bar. Two notes on pitches 60
      // and 72 that each last 960 ticks there give class 0 a weight of 1920.
      weights[n.pitch % 12] += static_cast<double>(std::min(n.end, hi) - std::max(n.start, lo));
      // The start value 128 lies above the MIDI pitches, so the first note replaces it and the
      // lowest one remains.
      bass = std::min<int>(bass, n.pitch);
    }
    if (auto name = name_chord(weights, bass % 12)) {
      const std::int64_t at = timebase::tick_to_sample(map, lo, before.sample_rate);
      Json entry = Json::object();
      entry["bar"] = bar;
      entry["chord"] = *name;
      entry["at"] = at;
      chords.push_back(std::move(entry));
      // A bar without notes or without a name leaves last_marker alone, so C, silence, C gives one
      // marker. The empty test makes the first chord a marker whatever its name.
      if (*name != last_marker || markers.empty()) {
        markers.emplace_back(at, *name);
        last_marker = *name;
      }
    }
    ++analysed;
    visits += sounding.size();
    bar = sat_add(bar, 1);
  }

  // The session is opened for writing only after the analysis, which reads the old state by
  // reference throughout.
  model::Session& s = e.session_mut();
  for (auto& [at, name] : markers) {
    auto made = s.add_memory_location(name, model::MarkerKind::Marker, at, at);
    if (!made) return tl::unexpected(CommandError::failed(made.error().message()));
    // add_memory_location returns only the new marker's id, so the marker is searched for to set
    // its ruler lane.
    for (auto& m : s.markers)
      if (m.id == *made) m.ruler = kChordRuler;
  }
  Json out = Json::object();
  out["chords"] = std::move(chords);
  out["markers"] = markers.size();
  return out;
}

}  // namespace ostrel::engine::cmd
