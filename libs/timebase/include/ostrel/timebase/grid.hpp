// Grid and nudge values: note lengths that follow the tempo map, or fixed
// durations in seconds, frames or samples; and the arithmetic of grid lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::timebase {

enum class NoteValue : std::uint8_t {
  Bar = 0,
  Half = 1,
  Quarter = 2,
  Eighth = 3,
  Sixteenth = 4,
  ThirtySecond = 5,
  SixtyFourth = 6,
};

inline constexpr std::size_t kNoteValueCount = 7;

// JSON name ("Bar", "Half", ...).
std::string_view note_value_name(NoteValue value);
std::optional<NoteValue> note_value_from_name(std::string_view name);
// "1 bar", "1/2 note", ...
std::string_view note_value_label(NoteValue value);

// One of four variants; only the fields of the variant in `tag` are used
// (and compared): Note uses note/dotted/triplet, Seconds uses seconds,
// Frames and Samples use count.
struct GridValue {
  enum class Tag : std::uint8_t { Note = 0, Seconds = 1, Frames = 2, Samples = 3 };

  Tag tag = Tag::Note;
  NoteValue note = NoteValue::Quarter;
  bool dotted = false;
  bool triplet = false;
  double seconds = 0.0;
  std::int64_t count = 0;

  static GridValue note_value(NoteValue value, bool dotted = false, bool triplet = false);
  static GridValue seconds_value(double seconds);
  static GridValue frames(std::int64_t frames);
  static GridValue samples(std::int64_t samples);

  // Variant name as written in files ("Note", "Seconds", "Frames", "Samples").
  std::string_view tag_name() const;

  std::int64_t step_samples(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map,
                            FrameRate rate) const;
  std::int64_t floor(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map, FrameRate rate) const;
  std::int64_t next_line(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map, FrameRate rate) const;
  std::int64_t nearest(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map, FrameRate rate) const;
  // Index of the fixed-grid line at or before pos (0 for Note).
  std::int64_t index_at(std::int64_t pos, std::uint32_t sample_rate, FrameRate rate) const;
  std::string label() const;
  // The next coarser or finer standard value of the same variant.
  GridValue resize(bool coarser) const;

  friend bool operator==(const GridValue& a, const GridValue& b);
};

// Length in ticks of a note grid value at a reference tick.
std::int64_t note_length_ticks(NoteValue value, bool dotted, bool triplet, const TempoMap& map,
                               std::int64_t reference_tick);

}  // namespace ostrel::timebase
