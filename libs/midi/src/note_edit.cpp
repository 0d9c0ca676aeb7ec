/*
 * Edits the lengths, starts and velocities of notes in place, removes duplicate events and splits
 * notes by pitch. Arithmetic on ticks saturates at the int64 limits or runs in 128 bits, so
 * extreme inputs end at a limit instead of wrapping. Factors that are not finite leave the notes'
 * lengths or velocities as they are. The functions keep no state between calls, and only duplicate
 * removal reorders the caller's data, finishing with the canonical sort shared with the MIDI file
 * code.
 */
#include "ostrel/midi/note_edit.hpp"
#include "ostrel/platform/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "ostrel/midi/smf.hpp"

namespace ostrel::midi {

using model::CtrlEvent;
using model::CtrlKind;
using model::Note;
using model::Sequence;

namespace {

using platform::sat_add;
using platform::sat_sub;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(__int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// Nearest integer, halves away from zero, limited to the int64 range.
// The caller makes sure `v` is finite.
std::int64_t nearest(double v) {
  const double r = std::round(v);
  // As a double this constant rounds up to 2^63, so the >= also catches the first value whose cast
  // to int64 would be undefined.
  if (r >= 9223372036854775807.0) return kI64Max;
  if (r <= -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(r);
}

// NaN and infinities become 0, which turns the option off: no movement for strength, no delay for
// swing.
float unit_or_zero(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// C++ division truncates towards zero, so a negative quotient with a remainder is lowered by one:
// -1 / 240 gives -1, not 0. This keeps grid lines evenly numbered across tick 0.
std::int64_t floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return saturate(q);
}

}  // namespace

void change_note_durations(std::vector<Note>& notes, const DurationChange& change) {
  switch (change.kind) {
    case DurationChange::Kind::Set:
      for (Note& n : notes) n.length = std::max<std::int64_t>(change.ticks, 1);
      break;
    case DurationChange::Kind::Add:
      for (Note& n : notes) n.length = std::max<std::int64_t>(sat_add(n.length, change.ticks), 1);
      break;
    case DurationChange::Kind::Scale: {
      if (!std::isfinite(change.factor)) break;
      for (Note& n : notes) {
        const double p = static_cast<double>(n.length) * static_cast<double>(change.factor);
        n.length = std::isfinite(p) ? std::max<std::int64_t>(nearest(p), 1) : 1;
      }
      break;
    }
    // Stretches each note to the next later start, less the gap. With starts 0, 0 and 480 and a
    // gap of 10, both notes at 0 get length 470. Notes at the last start have nothing to reach for
    // and keep their length.
    case DurationChange::Kind::Legato: {
      std::vector<std::int64_t> starts;
      starts.reserve(notes.size());
      for (const Note& n : notes) starts.push_back(n.start);
      sort_unstable_i64(starts);
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      for (Note& n : notes) {
        // upper_bound skips starts equal to this one, so notes of a chord do not cut each other to
        // length 1.
        auto next = std::upper_bound(starts.begin(), starts.end(), n.start);
        if (next == starts.end()) continue;
        n.length = std::max<std::int64_t>(sat_sub(sat_sub(*next, change.ticks), n.start), 1);
      }
      break;
    }
  }
}

void quantize_notes(std::vector<Note>& notes, const QuantizeOptions& options) {
  const std::int64_t grid = options.grid;
  if (grid < 1) return;
  const double strength = unit_or_zero(options.strength);
  const double swing = unit_or_zero(options.swing);
  // Full swing on a grid of 240 delays odd lines by 80 ticks.
  const std::int64_t offset = nearest(static_cast<double>(grid) * swing / 3.0);

  // Position of grid line k. Testing for != 0 rather than == 1 matters because k % 2 is -1 for
  // negative odd lines.
  auto line = [&](__int128 k) -> __int128 {
    __int128 pos = saturate(k * grid);
    if (k % 2 != 0) pos = saturate(pos + offset);
    return pos;
  };

  for (Note& n : notes) {
    const __int128 k = floor_div(static_cast<__int128>(sat_add(n.start, grid / 2)), grid);
    __int128 target = 0;
    __int128 best = -1;
    for (__int128 c = k - 1; c <= k + 1; ++c) {
      const __int128 pos = line(c);
      const __int128 dist = pos > n.start ? pos - n.start : n.start - pos;
      // The strict comparison lets the earlier line win a tie.
      if (best < 0 || dist < best) {
        best = dist;
        target = pos;
      }
    }
    // Strength scales the distance: from 130 towards 0 at strength 0.5 the move is -65, which
    // leaves the note at 65.
    const double move = static_cast<double>(target - n.start) * strength;
    if (std::isfinite(move)) n.start = sat_add(n.start, nearest(move));
    n.length = std::max<std::int64_t>(n.length, 1);
  }
}

void change_note_velocities(std::vector<Note>& notes, const VelocityChange& change) {
  // Every velocity change ends here. The floor is 1 because a MIDI note-on with velocity 0 means
  // note-off.
  auto put = [](Note& n, std::int64_t v) { n.velocity = static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 1, 127)); };
  switch (change.kind) {
    case VelocityChange::Kind::Set:
      for (Note& n : notes) put(n, change.velocity);
      break;
    case VelocityChange::Kind::Add:
      for (Note& n : notes) put(n, std::int64_t{n.velocity} + change.delta);
      break;
    case VelocityChange::Kind::Scale:
      if (!std::isfinite(change.factor)) break;
      for (Note& n : notes) {
        const double p = static_cast<double>(n.velocity) * static_cast<double>(change.factor);
        put(n, std::isfinite(p) ? nearest(p) : 1);
      }
      break;
    case VelocityChange::Kind::Limit: {
      // The two ends may come in either order, while std::clamp needs low <= high.
      const std::uint8_t low = std::min(change.velocity, change.other);
      const std::uint8_t high = std::max(change.velocity, change.other);
      for (Note& n : notes) put(n, std::clamp(n.velocity, low, high));
      break;
    }
  }
}

std::uint64_t remove_duplicate_events(Sequence& sequence) {
  const std::size_t before = sequence.notes.size() + sequence.ctrls.size();

  auto& notes = sequence.notes;
  // Longer notes sort first within one start, pitch and channel, so the std::unique below keeps
  // the longest. This order has to match the fields that its predicate compares.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.pitch != b.pitch) return a.pitch < b.pitch;
    if (a.channel != b.channel) return a.channel < b.channel;
    return a.length > b.length;
  });
  notes.erase(std::unique(notes.begin(), notes.end(),
                          [](const Note& a, const Note& b) {
                            return a.start == b.start && a.pitch == b.pitch && a.channel == b.channel;
                          }),
              notes.end());

  auto& ctrls = sequence.ctrls;
  std::stable_sort(ctrls.begin(), ctrls.end(), [](const CtrlEvent& a, const CtrlEvent& b) { return a.tick < b.tick; });
  std::vector<CtrlEvent> kept;
  kept.reserve(ctrls.size());
  // Index in `kept` of each (channel, kind) seen at the current tick.
  std::unordered_map<std::uint32_t, std::size_t> at_tick;
  for (std::size_t i = 0; i < ctrls.size(); ++i) {
    const CtrlEvent& e = ctrls[i];
    if (i == 0 || e.tick != ctrls[i - 1].tick) at_tick.clear();
    // Channel, kind and payload are packed into separate bit ranges. The payload counts only for
    // kinds that have one, so two controllers with different numbers stay apart.
    const std::uint32_t key = (std::uint32_t{e.channel} << 16) | (std::uint32_t{e.kind.index()} << 8) |
                              (e.kind.has_payload() ? e.kind.payload : 0);
    auto [it, fresh] = at_tick.try_emplace(key, kept.size());
    if (fresh) {
      kept.push_back(e);
    } else {
      // A repeat overwrites the earlier entry in its slot, so the later value takes the earlier
      // one's place in the order.
      kept[it->second] = e;
    }
  }
  ctrls = std::move(kept);

  sort_sequence(sequence);
  return before - (sequence.notes.size() + sequence.ctrls.size());
}

std::pair<std::vector<Note>, std::vector<Note>> partition_notes_by_pitch(const std::vector<Note>& notes,
                                                                         std::uint8_t low, std::uint8_t high) {
  std::pair<std::vector<Note>, std::vector<Note>> out;
  // Both bounds are inclusive. With low > high no pitch matches and all notes go to the second
  // list.
  for (const Note& n : notes) (low <= n.pitch && n.pitch <= high ? out.first : out.second).push_back(n);
  return out;
}

void sort_unstable_i64(std::vector<std::int64_t>& positions) { std::sort(positions.begin(), positions.end()); }

}  // namespace ostrel::midi
