// MIDI sequence records: the notes and controller events of a MIDI clip.
// Times and lengths are ticks at 960 per quarter note from the clip's start;
// channels are 0-based. Plain data: nothing here orders or checks the lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::model {

// Ticks per quarter note of every sequence.
inline constexpr std::int64_t kSequenceTicksPerQuarter = 960;

struct Note {
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;
  std::uint8_t release_velocity = 0;
  std::uint8_t channel = 0;
  std::int64_t start = 0;
  std::int64_t length = 0;

  friend bool operator==(const Note&, const Note&) = default;
};

// What a controller event controls. Only Cc (controller number) and
// PolyPressure (key number) use the payload; it is ignored by equality for
// the other variants.
struct CtrlKind {
  enum class Tag : std::uint8_t { Cc = 0, PitchBend = 1, ChannelPressure = 2, PolyPressure = 3, Program = 4 };

  Tag tag = Tag::Cc;
  std::uint8_t payload = 0;

  static constexpr CtrlKind cc(std::uint8_t controller) { return {Tag::Cc, controller}; }
  static constexpr CtrlKind pitch_bend() { return {Tag::PitchBend, 0}; }
  static constexpr CtrlKind channel_pressure() { return {Tag::ChannelPressure, 0}; }
  static constexpr CtrlKind poly_pressure(std::uint8_t key) { return {Tag::PolyPressure, key}; }
  static constexpr CtrlKind program() { return {Tag::Program, 0}; }

  constexpr bool has_payload() const { return tag == Tag::Cc || tag == Tag::PolyPressure; }
  // Variant index, 0 to 4.
  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(tag); }

  friend constexpr bool operator==(const CtrlKind& a, const CtrlKind& b) {
    return a.tag == b.tag && (!a.has_payload() || a.payload == b.payload);
  }
};

// The variant's name as written in files ("Cc", "PitchBend", ...).
std::string_view ctrl_kind_name(CtrlKind::Tag tag);
// The variant named exactly by `name`, if any.
std::optional<CtrlKind::Tag> ctrl_kind_tag_from_name(std::string_view name);

struct CtrlEvent {
  std::int64_t tick = 0;
  std::uint8_t channel = 0;
  CtrlKind kind;
  std::int32_t value = 0;

  friend bool operator==(const CtrlEvent&, const CtrlEvent&) = default;
};

struct Sequence {
  std::vector<Note> notes;
  std::vector<CtrlEvent> ctrls;

  friend bool operator==(const Sequence&, const Sequence&) = default;
};

// Range repairs made after loading: note starts and event ticks into
// -2^40 .. 2^40, note lengths into 1 .. 2^40. Nothing else changes.
void clamp_sequence_ranges(Sequence& sequence);

}  // namespace ostrel::model
