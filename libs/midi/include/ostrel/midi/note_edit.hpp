// Note-level edits of one MIDI clip's notes, in place. None of them fails;
// every length written is at least 1 and every velocity written 1..127.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/model/midi_sequence.hpp"

namespace ostrel::midi {

struct DurationChange {
  enum class Kind { Set, Add, Scale, Legato };
  Kind kind = Kind::Set;
  std::int64_t ticks = 0;  // Set: the length; Add: the delta; Legato: the gap
  float factor = 1.0f;     // Scale

  static DurationChange set(std::int64_t t) { return {Kind::Set, t, 1.0f}; }
  static DurationChange add(std::int64_t t) { return {Kind::Add, t, 1.0f}; }
  static DurationChange scale(float f) { return {Kind::Scale, 0, f}; }
  static DurationChange legato(std::int64_t gap) { return {Kind::Legato, gap, 1.0f}; }
};

struct QuantizeOptions {
  std::int64_t grid = 240;  // ticks
  float strength = 1.0f;    // 0..1: fraction of the distance moved
  float swing = 0.0f;       // 0..1: delay of every odd grid line, 1 = a third of the grid
};

struct VelocityChange {
  enum class Kind { Set, Add, Scale, Limit };
  Kind kind = Kind::Set;
  std::uint8_t velocity = 0;  // Set; Limit: one end
  std::uint8_t other = 0;     // Limit: the other end
  std::int32_t delta = 0;     // Add
  float factor = 1.0f;        // Scale

  static VelocityChange set(std::uint8_t v) { return {Kind::Set, v, 0, 0, 1.0f}; }
  static VelocityChange add(std::int32_t d) { return {Kind::Add, 0, 0, d, 1.0f}; }
  static VelocityChange scale(float f) { return {Kind::Scale, 0, 0, 0, f}; }
  static VelocityChange limit(std::uint8_t a, std::uint8_t b) { return {Kind::Limit, a, b, 0, 1.0f}; }
};

void change_note_durations(std::vector<model::Note>& notes, const DurationChange& change);

// Moves note starts towards a swung grid; lengths stay (at least 1).
void quantize_notes(std::vector<model::Note>& notes, const QuantizeOptions& options);

void change_note_velocities(std::vector<model::Note>& notes, const VelocityChange& change);

// Removes notes of one key starting together (keeping the longest) and
// controller events repeating a channel and kind at one tick (keeping the
// later value). Leaves the sequence in canonical order; returns how many
// notes and events were removed.
std::uint64_t remove_duplicate_events(model::Sequence& sequence);

// Notes with low <= pitch <= high, and the others, each in input order.
std::pair<std::vector<model::Note>, std::vector<model::Note>> partition_notes_by_pitch(
    const std::vector<model::Note>& notes, std::uint8_t low, std::uint8_t high);

void sort_unstable_i64(std::vector<std::int64_t>& positions);

}  // namespace ostrel::midi
