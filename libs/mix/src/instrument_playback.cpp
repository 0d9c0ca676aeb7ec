// MIDI clips played through a track's instrument: controller chase after a
// reset, sample-accurate notes and controllers with the track's real-time
// properties and MIDI offset, and the fold of a stereo instrument into a
// mono track.
#include <algorithm>
#include <cmath>

#include "key_buffer.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/mix/options.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::mix {
namespace {

using model::CtrlKind;
using platform::kI64Max;
using platform::sat_add;
using platform::sat_sub;

// Turns the MIDI clips of a track's active playlist into note and controller events for one block,
// then runs the instrument into the track's buffers. play_instrument drives it: it chases
// controllers after a reset, shifts the block by the track's MIDI offset, releases orphaned keys
// after a snapshot change, sends the block's events and calls process last. sounding_notes in the
// track state carries the keys that are down from block to block, and key_scratch is a reused
// string for option lookups. The instrument slot must hold an instance. Short messages are packed
// with the status in the lowest byte and the data bytes above it.
constexpr std::uint32_t message(std::uint32_t status, std::uint32_t data1, std::uint32_t data2) {
  return status | (data1 << 8) | (data2 << 16);
}

std::uint32_t clamp7(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 127)); }

std::uint32_t bend_message(std::int32_t value) {
  // Moves the signed bend to the 14-bit range with its centre at 8192, then splits it into low and
  // high 7 bits. A bend of 0 gives 0 and 64; values out of range stop at 0 or 16383.
  const auto v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{value} + 8192, 0, 16383));
  return message(0xE0, v & 0x7F, v >> 7);
}

// The value truncated toward zero after clamping; the default when missing
// or not finite.
double clamped_option(const model::EditState& edit, std::string_view key, double fallback, double lo, double hi,
                      std::string& scratch) {
  const double v = finite_option(edit, key, fallback, scratch);
  return std::clamp(v, lo, hi);
}

// The defaults change nothing: velocity and transpose are added to the note, duration is a
// percentage of its length and delay is in ticks.
struct RealtimeProperties {
  std::int64_t velocity = 0;
  std::int64_t transpose = 0;
  double duration = 100.0;
  std::int64_t delay = 0;
};

// Reads the track's values from keys such as "rtp.7.velocity" for track 7, each clamped to its own
// range.
RealtimeProperties realtime_properties(const model::EditState& edit, std::uint64_t id, std::string& scratch) {
  RealtimeProperties p;
  auto key = [id](std::string_view name) {
    detail::KeyBuffer k;
    k.add("rtp.").add(id).add(".").add(name);
    return k;
  };
  // The key buffer is a temporary that lives to the end of the full expression, so its view stays
  // valid during the lookup.
  p.velocity = static_cast<std::int64_t>(std::trunc(clamped_option(edit, key("velocity").view(), 0, -127, 127, scratch)));
  p.transpose =
      static_cast<std::int64_t>(std::trunc(clamped_option(edit, key("transpose").view(), 0, -127, 127, scratch)));
  // Duration keeps its fraction; the other three are cut to whole numbers.
  p.duration = clamped_option(edit, key("duration").view(), 100, 1, 1000, scratch);
  p.delay = static_cast<std::int64_t>(
      std::trunc(clamped_option(edit, key("delay").view(), 0, -10000000, 10000000, scratch)));
  return p;
}

// An unsigned decimal with one optional '+'; none for anything else,
// including a number too large for 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" is empty by now and gives none. Leading zeros are accepted, so "007" is 7.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

std::int64_t truncate_saturating(double v) {
  if (!std::isfinite(v)) return 0;
  // As a double this constant rounds up to 2^63, which no longer fits in 64 signed bits, so
  // equality must saturate too; casting it would be undefined. NaN and both infinities have
  // already returned 0.
  if (v >= 9223372036854775807.0) return kI64Max;
  if (v <= -9223372036854775808.0) return platform::kI64Min;
  return static_cast<std::int64_t>(std::trunc(v));
}

bool plays_midi(const model::Clip& clip) {
  return !clip.muted && std::holds_alternative<model::MidiContent>(clip.content);
}

// Positions are in samples on the session timeline, before the track's MIDI offset is applied.
struct NoteTiming {
  std::int64_t on = 0;
  std::int64_t off = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 1;
};

NoteTiming note_timing(const model::Note& note, std::int64_t ct, std::int64_t clip_end, const RealtimeProperties& rtp,
                       const timebase::TempoMap& map, std::uint32_t rate) {
  NoteTiming t;
  // The delay moves the note within its clip but never before the clip's start: a note at tick 100
  // with a delay of -240 starts at tick 0 of the clip.
  const std::int64_t on_tick = sat_add(ct, std::max<std::int64_t>(sat_add(note.start, rtp.delay), 0));
  t.key = static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{note.pitch} + rtp.transpose, 0, 127));
  // The lowest velocity is 1, because a MIDI note-on with velocity 0 means note-off.
  t.velocity =
      static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{note.velocity} + rtp.velocity, 1, 127));
  // At least one tick remains however small the percentage. A 480-tick note at 50 percent lasts
  // 240 ticks.
  const std::int64_t length =
      std::max<std::int64_t>(truncate_saturating(rtp.duration / 100.0 * static_cast<double>(note.length)), 1);
  t.on = timebase::tick_to_sample(map, on_tick, rate);
  // The end is converted from its own tick, so tempo changes inside the note count, and it is cut
  // at the clip's end.
  t.off = std::min(timebase::tick_to_sample(map, sat_add(on_tick, length), rate), clip_end);
  return t;
}

// After a reset: Reset All Controllers, then the last value each controller
// took before the playhead.
void chase_controllers(const model::Session& session, const model::Track& track, TrackState& state,
                       std::int64_t start) {
  dsp::Plugin& inst = *state.instrument_slot.instance;
  // Has to come before the chased values, which are also sent at offset 0 and would otherwise be
  // reset again.
  inst.midi_event(0, message(0xB0, 121, 0));
  const std::int64_t p = sat_sub(start, track_midi_offset(session.edit, track.id, state.key_scratch));
  struct Entry {
    bool filled = false;
    std::int64_t position = 0;
    std::int32_t value = 0;
  };
  // One entry per controller number from 0 to 127, then pitch bend at 128, channel pressure at 129
  // and program at 130.
  std::array<Entry, 131> table{};
  const model::Playlist* playlist = track.active();
  if (playlist != nullptr) {
    for (const auto& clip : playlist->clips) {
      if (!plays_midi(clip) || !(clip.start < p)) continue;
      // A clip that ended before the playhead still contributes, but only with events that lie
      // before its own end.
      const std::int64_t limit = std::min(clip.end(), p);
      const std::int64_t ct = timebase::sample_to_tick(session.tempo, clip.start, session.sample_rate);
      for (const auto& ev : std::get<model::MidiContent>(clip.content).sequence.ctrls) {
        // Poly pressure belongs to a single key and has no entry in this table; events before the
        // clip's start are ignored as well.
        if (ev.tick < 0 || ev.kind.tag == CtrlKind::Tag::PolyPressure) continue;
        std::size_t entry = 128;
        switch (ev.kind.tag) {
          case CtrlKind::Tag::Cc: entry = ev.kind.payload & 0x7F; break;
          case CtrlKind::Tag::PitchBend: entry = 128; break;
          case CtrlKind::Tag::ChannelPressure: entry = 129; break;
          case CtrlKind::Tag::Program: entry = 130; break;
          case CtrlKind::Tag::PolyPressure: continue;
        }
        const std::int64_t s = timebase::tick_to_sample(session.tempo, sat_add(ct, ev.tick), session.sample_rate);
        if (s == kI64Max) continue;
        Entry& e = table[entry];
        // The latest position wins across all clips. At equal positions the event visited last
        // wins, hence the >= comparison.
        if (s < limit && (!e.filled || s >= e.position)) e = Entry{true, s, ev.value};
      }
    }
  }
  // Controllers go out in number order, followed by bend, channel pressure and program; entries
  // without an event are not sent.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].filled) continue;
    const std::int32_t v = table[i].value;
    if (i < 128) {
      inst.midi_event(0, message(0xB0, static_cast<std::uint32_t>(i), clamp7(v)));
    } else if (i == 128) {
      inst.midi_event(0, bend_message(v));
    } else if (i == 129) {
      inst.midi_event(0, message(0xD0, clamp7(v), 0));
    } else {
      inst.midi_event(0, message(0xC0, clamp7(v), 0));
    }
  }
}

// With a new snapshot, a sounding key that no note holds at the block start
// any more (its clip moved, muted or gone, its timing changed) is released
// at once instead of hanging until stop.
void release_orphaned_keys(const model::Session& session, const model::Track& track, TrackState& state,
                           std::int64_t b0) {
  std::array<bool, 128> held{};
  const model::Playlist* playlist = track.active();
  if (playlist != nullptr) {
    const RealtimeProperties rtp = realtime_properties(session.edit, track.id, state.key_scratch);
    for (const auto& clip : playlist->clips) {
      if (!plays_midi(clip) || !(clip.start < b0)) continue;
      const std::int64_t clip_end = clip.end();
      const std::int64_t ct = timebase::sample_to_tick(session.tempo, clip.start, session.sample_rate);
      for (const auto& note : std::get<model::MidiContent>(clip.content).sequence.notes) {
        const NoteTiming t = note_timing(note, ct, clip_end, rtp, session.tempo, session.sample_rate);
        // A note that starts exactly at b0 does not count as held. Its note-on is sent later in
        // this same block, so the old sound is released first.
        if (t.on < clip_end && t.on < b0 && b0 <= t.off) held[t.key] = true;
      }
    }
  }
  dsp::Plugin& inst = *state.instrument_slot.instance;
  for (std::uint8_t key = 0; key < 128; ++key) {
    if (state.sounding_notes.contains(key) && !held[key]) {
      inst.note_off(0, key);
      // Erased together with the note-off, so the set keeps matching the keys that are down.
      state.sounding_notes.erase(key);
    }
  }
}

}  // namespace

std::int64_t track_midi_offset(const model::EditState& edit, std::uint64_t track_id, std::string& scratch) {
  constexpr std::string_view kPrefix = "midi.offset.";
  if (edit.values.empty()) return 0;
  scratch.assign(kPrefix);
  // The map is ordered, so all keys with the prefix lie next to each other and the first key
  // without it ends the search.
  for (auto it = edit.values.lower_bound(scratch); it != edit.values.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(kPrefix)) break;
    const auto id = parse_id(key.substr(kPrefix.size()));
    // Ids are compared as numbers, so "midi.offset.007" also matches track 7. If several keys name
    // the same track, the first in key order wins.
    if (id && *id == track_id) return truncate_saturating(it->second);
  }
  return 0;
}

void play_instrument(const model::Session& session, const model::Track& track, TrackState& state,
                     std::int64_t start, std::size_t frames) {
  dsp::Plugin& inst = *state.instrument_slot.instance;
  const std::uint32_t rate = session.sample_rate;
  const auto& map = session.tempo;

  if (state.reset_pending) {
    // The flag is cleared here, so the chase runs once per reset.
    state.reset_pending = false;
    chase_controllers(session, track, state, start);
  }

  const std::int64_t offset = track_midi_offset(session.edit, track.id, state.key_scratch);
  // A positive offset makes the events sound later: with an offset of 100, the block starting at
  // sample 1000 plays what lies at 900. All comparisons below use this shifted range, which
  // includes b0 and excludes b1.
  const std::int64_t b0 = sat_sub(start, offset);
  const std::int64_t b1 = sat_add(b0, static_cast<std::int64_t>(frames));

  if (state.snapshot_changed) {
    state.snapshot_changed = false;
    // Done before this block's notes are sent, so a release at offset 0 cannot cut off a note that
    // starts in this block.
    if (!state.sounding_notes.empty()) release_orphaned_keys(session, track, state, b0);
  }

  const model::Playlist* playlist = track.active();
  if (playlist != nullptr) {
    const std::int64_t t0 = timebase::sample_to_tick(map, b0, rate);
    const std::int64_t t1 = timebase::sample_to_tick(map, b1, rate);
    for (const auto& clip : playlist->clips) {
      if (!plays_midi(clip)) continue;
      const std::int64_t clip_end = clip.end();
      if (!(clip.start < b1 && b0 < clip_end)) continue;
      const std::int64_t ct = timebase::sample_to_tick(map, clip.start, rate);
      const RealtimeProperties rtp = realtime_properties(session.edit, track.id, state.key_scratch);
      const auto& sequence = std::get<model::MidiContent>(clip.content).sequence;
      for (const auto& note : sequence.notes) {
        const NoteTiming t = note_timing(note, ct, clip_end, rtp, map, rate);
        // A start at or beyond the clip's end, for instance through a long delay, is not played.
        if (!(t.on < clip_end)) continue;
        // Start and end are tested separately because they may fall in different blocks. With
        // blocks of 512, a note from 950 to 1500 starts at offset 438 of the block at 512 and ends
        // at offset 476 of the block at 1024.
        if (b0 <= t.on && t.on < b1) {
          inst.note_on(static_cast<std::uint64_t>(t.on - b0), t.key, t.velocity);
          state.sounding_notes.insert(t.key);
        }
        if (b0 <= t.off && t.off < b1) {
          inst.note_off(static_cast<std::uint64_t>(t.off - b0), t.key);
          state.sounding_notes.erase(t.key);
        }
      }
      // A cheap tick window that skips most tempo conversions. It is one tick wider on each side
      // to allow for rounding in the conversion to ticks; the sample test below decides exactly.
      const std::int64_t lo = sat_sub(sat_sub(t0, ct), 1);
      const std::int64_t hi = sat_add(sat_sub(t1, ct), 1);
      for (const auto& ev : sequence.ctrls) {
        if (ev.tick < 0) continue;
        // Controllers get the same delay as the notes and are held at the clip's start in the same
        // way.
        const std::int64_t rel = std::max<std::int64_t>(sat_add(ev.tick, rtp.delay), 0);
        if (rel < lo || rel > hi) continue;
        const std::int64_t s = timebase::tick_to_sample(map, sat_add(ct, rel), rate);
        // A saturated position is no real time and is dropped; an event at or after the clip's end
        // is not sent.
        if (s == kI64Max || !(b0 <= s && s < b1 && s < clip_end)) continue;
        const auto at = static_cast<std::uint64_t>(s - b0);
        switch (ev.kind.tag) {
          case CtrlKind::Tag::Cc: inst.midi_event(at, message(0xB0, ev.kind.payload & 0x7Fu, clamp7(ev.value))); break;
          case CtrlKind::Tag::PitchBend: inst.midi_event(at, bend_message(ev.value)); break;
          case CtrlKind::Tag::ChannelPressure: inst.midi_event(at, message(0xD0, clamp7(ev.value), 0)); break;
          case CtrlKind::Tag::PolyPressure:
            // The payload is a key, so it is transposed along with the notes. The sum is made in
            // 64 bits, so key 5 with a transpose of -12 clamps to 0 instead of wrapping.
            inst.midi_event(at, message(0xA0, clamp7(std::int64_t{ev.kind.payload} + rtp.transpose), clamp7(ev.value)));
            break;
          case CtrlKind::Tag::Program: inst.midi_event(at, message(0xC0, clamp7(ev.value), 0)); break;
        }
      }
    }
  }

  // The instrument writes its output; a mono track hears both sides folded.
  if (state.buffers.size() >= 2) {
    // The span list has a fixed size, so channels beyond kMaxMixChannels are not passed to the
    // instrument.
    std::array<std::span<float>, kMaxMixChannels> spans{};
    const std::size_t n = std::min(state.buffers.size(), spans.size());
    for (std::size_t i = 0; i < n; ++i)
      spans[i] = std::span<float>(state.buffers[i].data(), std::min(frames, state.buffers[i].size()));
    inst.process({spans.data(), n}, frames);
  } else if (state.buffers.size() == 1) {
    auto& left = state.buffers[0];
    auto& spare = state.spare_buffer;
    // The track's only buffer serves as the left side and the spare buffer as the right.
    std::array<std::span<float>, 2> spans{std::span<float>(left.data(), std::min(frames, left.size())),
                                          std::span<float>(spare.data(), std::min(frames, spare.size()))};
    inst.process(spans, frames);
    const std::size_t n = std::min({frames, left.size(), spare.size()});
    // The mean of both sides: 0.8 and 0.4 give 0.6, and equal sides keep their level.
    for (std::size_t k = 0; k < n; ++k) left[k] = 0.5f * (left[k] + spare[k]);
  }

  // A single NaN or infinity silences the block on every channel, so it cannot spread further into
  // the mix, and the fault is recorded against the instrument slot.
  if (!all_finite(state.buffers, frames)) {
    for (auto& z : state.buffers) std::fill_n(z.begin(), std::min(frames, z.size()), 0.0f);
    state.instrument_slot.faulted = true;
    ++state.fault_count;
    state.last_fault_slot = INSTRUMENT_SLOT;
  }
}

}  // namespace ostrel::mix
