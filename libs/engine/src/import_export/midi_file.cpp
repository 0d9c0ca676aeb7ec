/*
 * Converts between Standard MIDI Files and the session, in both directions. Import parses the
 * bytes, can merge the file's tempos and meters into a copy of the session, and makes an
 * instrument track with one clip for each file track that holds notes or controllers. That merge
 * has to precede the tick conversions, because clip positions and lengths are measured against the
 * tempo map. Export collects tempos, meters and markers, then flattens the active clips of each
 * chosen track into one sorted sequence in session ticks.
 */
#include "ostrel/engine/midi_file.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/event_args.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::engine {

namespace {

constexpr std::size_t kMaxMeterChanges = 10000;
// Counted in UTF-8 characters, not bytes: a well-formed name may take up to 1024 bytes.
constexpr std::size_t kMaxTrackName = 256;

// The range from '\t' to '\r' also covers newline, vertical tab and form feed. Empty text counts
// as blank, since all_of is true for an empty range, so an unnamed track gets a numbered name.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The first `limit` characters of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
    // next character begins, so none is split: "né!" with limit 2 is cut at index 3, after both
    // bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// Needs map.tempos sorted by tick and keeps it so. An event on a tick already present replaces its
// tempo: with events at 0 and 960, tick 480 is inserted between them, while another 960
// overwrites. Among file events on one tick the last one wins.
void merge_tempo(timebase::TempoMap& map, std::int64_t tick, double bpm) {
  auto it = std::lower_bound(map.tempos.begin(), map.tempos.end(), tick,
                             [](const timebase::TempoEvent& e, std::int64_t t) { return e.tick < t; });
  if (it != map.tempos.end() && it->tick == tick) {
    it->bpm = bpm;
  } else {
    map.tempos.insert(it, timebase::TempoEvent{tick, bpm});
  }
}

// Ticks after the clip start that hold the sequence's events, at least 1.
std::int64_t content_ticks(const model::Sequence& seq) {
  std::int64_t end = 1;
  for (const auto& n : seq.notes) end = std::max(end, platform::sat_add(n.start, n.length));
  // A controller has no length, so it counts as one tick: a note of 240 ticks at 480 ends at 720,
  // and a controller at 960 moves the end to 961.
  for (const auto& c : seq.ctrls) end = std::max(end, platform::sat_add(c.tick, std::int64_t{1}));
  return end;
}

// A value too large for one byte becomes 4, so 300 gives 4 while 255 stays.
std::uint8_t meter_field(std::uint32_t v) { return v >= 256 ? 4 : static_cast<std::uint8_t>(v); }

}  // namespace

// Returns the ids of the new tracks in file order, an empty list if no file track holds events.
// All clips start at the sample position `at`.
tl::expected<std::vector<std::uint64_t>, CommandError> import_midi_file(Engine& engine,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        std::int64_t at, bool import_tempo_map) {
  auto file = midi::read_smf(bytes);
  if (!file) return tl::unexpected(CommandError::failed(file.error().message()));
  // Worked on a copy, so that a refusal half-way leaves nothing behind.
  model::Session session = engine.session();
  const std::uint32_t rate = session.sample_rate;

  if (import_tempo_map) {
    if (file->meters.size() > kMaxMeterChanges) {
      return tl::unexpected(
          CommandError::failed(fmt::format("MIDI file: more than {} meter changes", kMaxMeterChanges)));
    }
    // The same test serves for counting and for merging, so events outside 5 to 1000 bpm neither
    // enter the map nor use up the limit.
    auto usable = [](const midi::SmfTempo& t) { return std::isfinite(t.bpm) && t.bpm >= 5.0 && t.bpm <= 1000.0; };
    // Refused as a whole, as the tempo commands refuse a curve of too many
    // steps: keeping a part would change the music's timing without a word.
    if (std::count_if(file->tempos.begin(), file->tempos.end(), usable) > kMaxTempoEventsPerCommand) {
      return tl::unexpected(
          CommandError::failed(fmt::format("MIDI file: more than {} tempo changes", kMaxTempoEventsPerCommand)));
    }
    for (const auto& t : file->tempos) {
      if (usable(t)) merge_tempo(session.tempo, std::max<std::int64_t>(t.tick, 0), t.bpm);
    }
    // A meter that set_meter turns down is passed over, and the import goes on.
    for (const auto& m : file->meters) (void)session.tempo.set_meter(m.tick, m.numerator, m.denominator);
  }

  // Uses the tempo map as merged above; taken earlier, it would give a tick that no longer matches
  // `at`.
  const std::int64_t start_tick = timebase::sample_to_tick(session.tempo, at, rate);
  // In samples, 4147200000 at 48000, which does not fit 32 bits.
  const std::int64_t day = timebase::round_to_i64(double(rate) * 86400.0);
  std::vector<std::uint64_t> out;
  std::size_t number = 0;
  for (const auto& track : file->tracks) {
    // Counted before empty tracks are skipped, so names and messages follow the position in the
    // file: if track 1 holds only tempos, the first unnamed one with notes is "MIDI 2".
    ++number;
    const auto& seq = track.sequence;
    if (seq.notes.empty() && seq.ctrls.empty()) continue;
    const std::string name =
        first_chars(is_blank(track.name) ? fmt::format("MIDI {}", number) : track.name, kMaxTrackName);
    auto track_id = session.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, name);
    if (!track_id) return tl::unexpected(CommandError::failed(track_id.error().message()));
    // Channels count from 0, so 9 is MIDI channel 10, the General MIDI drum channel. The test for
    // notes is needed because all_of is true for none: a track of controllers alone gets the other
    // synth.
    const bool drums = !seq.notes.empty() && std::all_of(seq.notes.begin(), seq.notes.end(),
                                                         [](const model::Note& n) { return n.channel == 9; });
    session.track_by_id(*track_id)->instrument = new_insert(drums ? "drum_synth" : "subtractive_synth");

    const std::int64_t end_tick = platform::sat_add(start_tick, content_ticks(seq));
    // The end is converted as an absolute tick and `at` is subtracted, because the tempo may
    // change inside the clip and a fixed factor per tick would be wrong.
    const std::int64_t length = platform::sat_sub(timebase::tick_to_sample(session.tempo, end_tick, rate), at);
    if (length > day) {
      return tl::unexpected(CommandError::failed(fmt::format("MIDI track {}: longer than 24 hours", number)));
    }
    auto clip_id = session.new_id();
    if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));
    model::Clip clip;
    clip.id = *clip_id;
    clip.name = name;
    clip.start = at;
    clip.length = std::max<std::int64_t>(length, 1);
    // Events keep their ticks relative to the clip start; export_midi_file adds the clip's offset
    // back.
    clip.content = model::MidiContent{seq};
    clip.stretch = 1.0;
    place_clip(session, *track_id, std::move(clip));
    out.push_back(*track_id);
  }
  engine.session_mut() = std::move(session);
  return out;
}

tl::expected<std::vector<std::uint8_t>, CommandError> export_midi_file(
    const Engine& engine, std::optional<std::span<const std::uint64_t>> track_ids) {
  const model::Session& session = engine.session();
  const std::uint32_t rate = session.sample_rate;
  midi::SmfFile file;
  for (const auto& t : session.tempo.tempos) file.tempos.push_back(midi::SmfTempo{t.tick, t.bpm});
  for (const auto& m : session.tempo.meters) {
    file.meters.push_back(midi::SmfMeter{m.tick, meter_field(m.numerator), meter_field(m.denominator)});
  }
  for (auto& [tick, name] : markers_to_ticks(session.markers, session)) {
    file.markers.push_back(midi::SmfMarker{tick, std::move(name)});
  }

  for (const model::Track* t : midi_tracks_to_export(session.tracks, track_ids)) {
    const model::Track& track = *t;
    midi::SmfTrack out;
    out.name = track.name;
    for (const auto& clip : active_clips(track)) {
      const auto* content = std::get_if<model::MidiContent>(&clip.content);
      if (content == nullptr) continue;
      const std::int64_t offset = timebase::sample_to_tick(session.tempo, clip.start, rate);
      // Taken by value, since the session is const and only the exported copy is shifted: a note
      // at 240 in a clip that starts at tick 1920 is written at 2160.
      for (auto note : content->sequence.notes) {
        note.start = platform::sat_add(note.start, offset);
        out.sequence.notes.push_back(note);
      }
      for (auto ctrl : content->sequence.ctrls) {
        ctrl.tick = platform::sat_add(ctrl.tick, offset);
        out.sequence.ctrls.push_back(ctrl);
      }
    }
    // Clips were appended one after another and may overlap in time, so sorting has to wait until
    // all are in.
    midi::sort_sequence(out.sequence);
    file.tracks.push_back(std::move(out));
  }
  // Refused only when tracks were asked for by id. An export without a selection still writes
  // tempos, meters and markers when no track holds MIDI.
  if (track_ids && file.tracks.empty()) {
    return tl::unexpected(CommandError::bad_params("file.export_midi", "none of the requested tracks hold MIDI"));
  }
  auto bytes = midi::write_smf(file);
  if (!bytes) return tl::unexpected(CommandError::failed(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace ostrel::engine
