// MIDI operations on whole clips and tracks: step input at the edit cursor,
// stored performances (flatten and restore), select or split notes by
// pitch, per-track MIDI offsets and retrospective record.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/event_args.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/midi/note_edit.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Entries past this count are left out of the recorded clip without an error. It also caps the
// memory reserved up front for a long list.
constexpr std::size_t kMaxCapturedNotes = 100000;
// This serves twice: as the longest single captured note, and as the room kept free between the
// latest allowed note start and kMaxClipEnd.
constexpr std::int64_t kMaxCapturedLength = 983040;  // 256 bars of 4/4
constexpr std::int64_t kMaxClipEnd = std::int64_t{1} << 40;

// The fallback is clamped as well, so the result lies in lo..hi whatever the caller sends. lo must
// not exceed hi, as std::clamp requires.
std::int64_t clamp_i64(std::optional<std::int64_t> v, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  return std::clamp(v.value_or(fallback), lo, hi);
}

// The value is clamped before the narrowing cast, so each caller's range has to fit in 0..255.
// With 0..127, a pitch of 200 becomes 127 and 60.5 is rounded to 61 by whole_number.
std::uint8_t byte_param(const Json& p, std::string_view key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::uint8_t>(clamp_i64(whole_number(p, key), fallback, lo, hi));
}

// A MIDI clip built from scratch: the track's name and every other field at
// its default.
tl::expected<model::Clip, CommandError> new_midi_clip(model::Session& s, std::string name, std::int64_t start,
                                                      std::int64_t length, model::Sequence sequence) {
  // The id is drawn first, so a failure returns before there is a clip. The result belongs to no
  // track yet; callers hand it to place_clip.
  auto id = s.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  model::Clip c;
  c.id = *id;
  c.name = std::move(name);
  c.start = start;
  c.length = length;
  c.content = model::MidiContent{std::move(sequence)};
  return c;
}

// Returns a pointer into the clip itself, or null when the content is not MIDI. Replacing the
// clip's content or moving the clip makes the pointer stale.
model::Sequence* sequence_of(model::Clip& c) {
  auto* m = std::get_if<model::MidiContent>(&c.content);
  return m ? &m->sequence : nullptr;
}

enum class PerformanceMode { Restore, Flatten };

// Both directions work on s.midi_originals, keyed by clip id. Flatten counts each MIDI clip it
// stores, while Restore counts just the clips whose notes really change, so a second Restore in a
// row reports 0.
CommandResult restore_or_flatten_performance(Engine& e, const Json& p, PerformanceMode mode) {
  auto clips = resolve_clips_arg(
      e, mode == PerformanceMode::Restore ? "event.restore_performance" : "event.flatten_performance", p);
  if (!clips) return tl::unexpected(clips.error());
  const auto pairs = midi_clips_with_tracks(e.session(), *clips);
  model::Session& s = e.session_mut();
  std::uint64_t count = 0;
  for (const auto& [track, id] : pairs) {
    model::Clip* clip = s.find_clip(id);
    model::Sequence* seq = clip ? sequence_of(*clip) : nullptr;
    if (!seq) continue;
    if (mode == PerformanceMode::Flatten) {
      // This replaces an earlier stored performance, including the one that
      // event_retrospective_record saves. From here on Restore returns to the notes as they are
      // now.
      s.midi_originals[id] = *seq;
      ++count;
      continue;
    }
    auto stored = s.midi_originals.find(id);
    if (stored == s.midi_originals.end() || *seq == stored->second) continue;
    *seq = stored->second;
    ++count;
  }
  Json out = Json::object();
  out["clips"] = count;
  return out;
}

}  // namespace

// The step goes into the MIDI clip under the cursor, else into one that ends exactly there, else
// into a new clip. The clip is then lengthened if the step runs past its end, and the cursor moves
// on. Ids are used between these stages because placing a clip may change the playlist.
CommandResult event_step_input(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.step_input";
  auto track = midi_track_arg(e, p, id);
  if (!track) return tl::unexpected(track.error());

  std::vector<std::uint8_t> pitches;
  // An array in `pitches` wins, even an empty one, which adds no notes. Anything else falls back
  // to the single `pitch`.
  if (p.is_object() && p.contains("pitches") && p["pitches"].is_array()) {
    pitches = collect_step_input_notes(p["pitches"]);
  } else {
    pitches.push_back(byte_param(p, "pitch", 60, 0, 127));
  }
  const Json* duration_value = p.is_object() && p.contains("duration") ? &p["duration"] : nullptr;
  const std::int64_t duration = note_length_param(duration_value, 480);
  const std::uint8_t velocity = byte_param(p, "velocity", 100, 1, 127);
  const bool rest = param_bool_or(p, "rest", false);
  const bool advance = param_bool_or(p, "advance", true);

  model::Session& s = e.session_mut();
  const std::int64_t pos = std::max<std::int64_t>(s.edit.selection.start, 0);
  const std::int64_t t0 = timebase::sample_to_tick(s.tempo, pos, s.sample_rate);
  // The duration is added in ticks and then converted, so tempo changes inside the step count.
  // With 960 ticks to a quarter note, 480 ticks at 120 bpm and 48 kHz span 12000 samples.
  const std::int64_t step_end = timebase::tick_to_sample(s.tempo, sat_add(t0, duration), s.sample_rate);

  model::Track* t = s.track_by_id(*track);
  model::Playlist* playlist = t ? t->active() : nullptr;
  std::optional<std::uint64_t> chosen;
  if (playlist) {
    auto is_midi = [](const model::Clip& c) { return std::holds_alternative<model::MidiContent>(c.content); };
    for (const auto& c : playlist->clips)
      if (!chosen && is_midi(c) && c.start <= pos && pos < c.end()) chosen = c.id;
    // This second pass lets successive steps share a clip. After a first step fills 0..12000 the
    // cursor stands at 12000, which the half-open test above does not count as inside.
    for (const auto& c : playlist->clips)
      if (!chosen && is_midi(c) && c.end() == pos) chosen = c.id;
  }
  if (!chosen) {
    // The length is at least one sample, even when the step converts to no samples at all.
    auto clip =
        new_midi_clip(s, t ? t->name : std::string(), pos, std::max<std::int64_t>(sat_sub(step_end, pos), 1), {});
    if (!clip) return tl::unexpected(clip.error());
    chosen = clip->id;
    place_clip(s, *track, std::move(*clip));
  }

  // The clip may reach to the end of the step, but not over the next clip on the track. With
  // step_end at 24000 and another clip starting at 20000, the limit is 20000.
  std::int64_t limit = step_end;
  if (const model::Track* tr = s.track_by_id(*track); tr && tr->active()) {
    for (const auto& c : tr->active()->clips)
      if (c.id != *chosen && c.start > pos) limit = std::min(limit, c.start);
  }

  std::uint64_t added = 0;
  model::Clip* clip = s.find_clip(*chosen);
  if (clip) {
    if (model::Sequence* seq = sequence_of(*clip)) {
      // Note starts are stored in ticks relative to the clip start, so the cursor tick t0 has the
      // clip's own start tick taken off.
      const std::int64_t cs = timebase::sample_to_tick(s.tempo, clip->start, s.sample_rate);
      // A rest skips just the notes. The clip is still lengthened below and the cursor still
      // advances.
      if (!rest) {
        for (std::uint8_t pitch : pitches) {
          seq->notes.push_back(model::Note{pitch, velocity, 64, 0, sat_sub(t0, cs), duration});
          ++added;
        }
      }
      // Notes were appended at the back, yet the cursor may lie before notes already in the clip,
      // so the order has to be rebuilt.
      midi::sort_sequence(*seq);
    }
    if (clip->end() < step_end) {
      // Keeps the end within kMaxClipEnd and at least one sample after the clip start, so the new
      // length stays positive.
      const std::int64_t end = std::max(std::clamp(limit, -kMaxClipEnd, kMaxClipEnd), sat_add(clip->start, 1));
      clip->length = std::min(sat_sub(end, clip->start), kMaxClipEnd);
      // The sync point and both fades must fit the new length; a sync point beyond it goes back to
      // the clip start.
      if (clip->sync_point >= clip->length) clip->sync_point = 0;
      clip->fade_in.len = std::clamp<std::int64_t>(clip->fade_in.len, 0, clip->length);
      clip->fade_out.len = std::clamp<std::int64_t>(clip->fade_out.len, 0, clip->length);
    }
  }
  // An empty range at the end of the step becomes the new cursor, where the next call begins.
  // Without `advance` the caller still gets this position as `next`.
  if (advance) s.edit.selection = model::Range{step_end, step_end};

  Json out = Json::object();
  out["clip"] = *chosen;
  out["notes"] = added;
  out["next"] = step_end;
  return out;
}

CommandResult event_restore_performance(Engine& e, const Json& p) {
  return restore_or_flatten_performance(e, p, PerformanceMode::Restore);
}

CommandResult event_flatten_performance(Engine& e, const Json& p) {
  return restore_or_flatten_performance(e, p, PerformanceMode::Flatten);
}

// Select changes no notes and reports how many match. Split moves the matching notes out of each
// clip into a new clip at the same position on a separate track.
CommandResult event_select_split_notes(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.select_split_notes";
  const auto from = byte_param(p, "pitch_from", 0, 0, 127);
  const auto to = byte_param(p, "pitch_to", 127, 0, 127);
  // A missing `action` means select, so notes are moved on explicit request.
  bool split = false;
  if (auto action = param_str(p, "action")) {
    if (*action == "split") {
      split = true;
    } else if (*action != "select") {
      return bad(id, fmt::format("unknown action `{}`", platform::quoted_text(*action)));
    }
  }
  // The bounds may come in either order: 72 and 60 select the same notes as 60 and 72, both ends
  // included in the range passed on.
  const std::uint8_t lo = std::min(from, to), hi = std::max(from, to);
  auto clips = resolve_clips_arg(e, id, p);
  if (!clips) return tl::unexpected(clips.error());
  const auto pairs = midi_clips_with_tracks(e.session(), *clips);
  if (pairs.empty()) return bad(id, "select MIDI clips");

  model::Session& s = e.session_mut();
  std::uint64_t matched = 0;
  // Clips from one source track share a single split track, which is created when the first of
  // them has a match.
  std::map<std::uint64_t, std::uint64_t> split_tracks;  // source track -> split track
  for (const auto& [source_track, clip_id] : pairs) {
    model::Clip* clip = s.find_clip(clip_id);
    if (!clip || !sequence_of(*clip)) continue;
    // Copied while the clip is untouched, so the new piece takes over its name, position, length
    // and other fields.
    const model::Clip before = *clip;
    auto [inside, outside] = midi::partition_notes_by_pitch(sequence_of(*clip)->notes, lo, hi);
    matched += inside.size();
    // A clip without matches gets no piece, so a track with no matching notes gets no split track.
    if (!split || inside.empty()) continue;
    sequence_of(*clip)->notes = std::move(outside);

    auto target = split_tracks.find(source_track);
    if (target == split_tracks.end()) {
      const model::Track* src = s.track_by_id(source_track);
      // The name is built before add_track, because adding a track may invalidate src.
      const std::string name = fmt::format("{} Split", src ? src->name : std::string("MIDI"));
      auto made = s.add_track(model::TrackKind::Midi, model::ChannelFormat(model::ChannelFormat::Layout::Mono), name);
      if (!made) return tl::unexpected(CommandError::failed(made.error().message()));
      target = split_tracks.emplace(source_track, *made).first;
    }
    auto fresh = s.new_id();
    if (!fresh) return tl::unexpected(CommandError::failed(fresh.error().message()));
    model::Clip piece = before;
    piece.id = *fresh;
    // The piece receives the matching notes alone. Whatever else the source sequence holds stays
    // in the source clip.
    piece.content = model::MidiContent{model::Sequence{std::move(inside), {}}};
    place_clip(s, target->second, std::move(piece));
  }

  Json tracks = Json::array();
  for (const auto& [source, made] : split_tracks) tracks.push_back(made);
  Json out = Json::object();
  out["matched"] = matched;
  out["split"] = split;
  out["tracks"] = std::move(tracks);
  return out;
}

// The offset is stored when both `track` and `offset` are given; otherwise the call just reports
// the offsets in force.
CommandResult event_midi_track_offsets(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.midi_track_offsets";
  auto track = resolve_track_arg(e, id, p, "track");
  if (!track) return tl::unexpected(track.error());
  auto offset = parse_position_arg(e, id, p, "offset");
  if (!offset) return tl::unexpected(offset.error());
  model::Session& s = e.session_mut();
  if (*track && *offset) {
    // Ten seconds in samples either way, for example 480000 at 48 kHz. Larger offsets are clamped,
    // not refused.
    const std::int64_t limit = timebase::round_to_i64(static_cast<double>(s.sample_rate) * 10.0);
    s.edit.values[fmt::format("midi.offset.{}", **track)] = static_cast<double>(std::clamp(**offset, -limit, limit));
  }
  Json out = Json::object();
  out["offsets"] = collect_track_offsets(s.tracks, s.edit.values);
  return out;
}

// The notes are read and checked in full before the session is changed, so a bad entry leaves it
// as it was. They are then made relative to a bar start, quantized if input quantize is on, and
// placed as a new clip.
CommandResult event_retrospective_record(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.retrospective_record";
  const Json* notes = p.is_object() && p.contains("notes") ? &p["notes"] : nullptr;
  const bool nothing = !notes || !notes->is_array() || notes->empty();
  // A track the caller names is checked like any command's, also when there
  // is nothing to record; only the selection is not looked at then.
  if (nothing && !(p.is_object() && p.contains("track"))) return Json{{"recorded", 0}};
  auto track = midi_track_arg(e, p, id);
  if (!track) return tl::unexpected(track.error());
  if (nothing) return Json{{"recorded", 0}};

  const model::Session& before = e.session();
  // The latest tick at which a note may start, leaving room for the longest note before
  // kMaxClipEnd. The floor of 0 covers tempos where that difference would be negative.
  const std::int64_t start_limit = std::max<std::int64_t>(
      sat_sub(timebase::sample_to_tick(before.tempo, kMaxClipEnd, before.sample_rate), kMaxCapturedLength), 0);
  std::vector<model::Note> captured;
  captured.reserve(std::min(notes->size(), kMaxCapturedNotes));
  for (const Json& n : *notes) {
    if (captured.size() >= kMaxCapturedNotes) break;
    if (!n.is_object()) return bad(id, "each note needs `start` or `start_ticks`");
    std::int64_t start = 0;
    // An integer `start_ticks` takes precedence over `start`. One given as a float is passed over,
    // and `start` must then be present.
    if (auto it = n.find("start_ticks"); it != n.end() && it->is_number_integer()) {
      start = std::max<std::int64_t>(*whole_number(n, "start_ticks"), 0);
    } else {
      if (!n.contains("start")) return bad(id, "each note needs `start` or `start_ticks`");
      auto at = parse_position_arg(e, id, n, "start");
      if (!at) return tl::unexpected(at.error());
      const std::int64_t samples = std::max<std::int64_t>(at->value_or(0), 0);
      start = timebase::sample_to_tick(before.tempo, samples, before.sample_rate);
    }
    model::Note note;
    note.start = std::min(start, start_limit);
    note.pitch = byte_param(n, "pitch", 60, 0, 127);
    note.velocity = byte_param(n, "velocity", 100, 1, 127);
    note.channel = byte_param(n, "channel", 0, 0, 15);
    note.release_velocity = 64;
    note.length = clamp_i64(whole_number(n, "length_ticks"), 240, 1, kMaxCapturedLength);
    captured.push_back(note);
  }

  const timebase::TempoMap& map = before.tempo;
  // front() is valid here: an empty list returned earlier, and each entry that did not end the
  // command was captured.
  std::int64_t first = captured.front().start, last_end = 0;
  for (const auto& n : captured) {
    first = std::min(first, n.start);
    last_end = std::max(last_end, sat_add(n.start, n.length));
  }
  // The clip begins at the bar that holds the earliest note, and no later than that note. In 4/4
  // with 3840 ticks to the bar, a first note at tick 5000 puts the clip at 3840 and the note at
  // 1160 inside it.
  const std::int64_t clip_tick =
      std::max<std::int64_t>(0, std::min(first, timebase::bar_to_tick(map, map.tick_to_bar_beat(first).bar)));
  model::Sequence sequence;
  sequence.notes = std::move(captured);
  for (auto& n : sequence.notes) n.start = sat_sub(n.start, clip_tick);
  midi::sort_sequence(sequence);
  // Copied after sorting but before quantizing, so event_restore_performance can bring back the
  // timing as played.
  const model::Sequence played = sequence;

  const bool quantize = before.edit.has_flag("midi.input_quantize");
  if (quantize) {
    // A missing or non-finite setting yields none, so the defaults below apply and NaN cannot
    // reach the clamps or the integer conversion.
    auto value = [&](const char* key) -> std::optional<double> {
      auto it = before.edit.values.find(key);
      if (it == before.edit.values.end() || !std::isfinite(it->second)) return std::nullopt;
      return it->second;
    };
    midi::QuantizeOptions q;
    q.grid =
        value("midi.input_quantize.grid_ticks")
            ? std::clamp<std::int64_t>(saturating_round(std::trunc(*value("midi.input_quantize.grid_ticks"))), 1, 15360)
            : 240;
    // Strength and swing are stored as percentages and used as fractions, so 75 becomes 0.75.
    q.strength =
        static_cast<float>(std::clamp(value("midi.input_quantize.strength").value_or(100.0) / 100.0, 0.0, 1.0));
    q.swing = static_cast<float>(std::clamp(value("midi.input_quantize.swing").value_or(0.0) / 100.0, 0.0, 1.0));
    midi::quantize_notes(sequence.notes, q);
    midi::sort_sequence(sequence);
  }

  const std::int64_t start = timebase::tick_to_sample(map, clip_tick, before.sample_rate);
  const std::int64_t end = std::min(timebase::tick_to_sample(map, last_end, before.sample_rate), kMaxClipEnd);
  const std::int64_t length = std::max<std::int64_t>(sat_sub(end, start), 1);
  // Counted now because the sequence is moved into the clip below.
  const std::size_t recorded = sequence.notes.size();

  model::Session& s = e.session_mut();
  const model::Track* t = s.track_by_id(*track);
  auto clip = new_midi_clip(s, t ? t->name : std::string(), start, length, std::move(sequence));
  if (!clip) return tl::unexpected(clip.error());
  const std::uint64_t clip_id = clip->id;
  place_clip(s, *track, std::move(*clip));
  // Stored even when nothing was quantized, so later edits to the clip can be undone with a
  // restore.
  s.midi_originals[clip_id] = played;

  Json out = Json::object();
  out["recorded"] = recorded;
  out["clip"] = clip_id;
  out["quantized"] = quantize;
  return out;
}

}  // namespace ostrel::engine::cmd
