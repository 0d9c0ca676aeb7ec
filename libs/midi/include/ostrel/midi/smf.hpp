// Standard MIDI Files in memory: formats 0, 1 and 2 read, format 1 written.
// Times are system ticks (960 per quarter note; SMPTE-timed files become
// 1920 ticks per second).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/model/midi_sequence.hpp"

namespace ostrel::midi {

inline constexpr std::size_t kSmfMaxTracks = 4096;
inline constexpr std::uint64_t kSmfMaxEvents = 5'000'000;
inline constexpr std::uint16_t kSmfDivision = 960;

struct SmfTempo {
  std::int64_t tick = 0;
  double bpm = 120.0;  // quarter notes per minute
  friend bool operator==(const SmfTempo&, const SmfTempo&) = default;
};

struct SmfMeter {
  std::int64_t tick = 0;
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;  // note value, a power of two
  friend bool operator==(const SmfMeter&, const SmfMeter&) = default;
};

struct SmfMarker {
  std::int64_t tick = 0;
  std::string text;
  friend bool operator==(const SmfMarker&, const SmfMarker&) = default;
};

struct SmfKey {
  std::int64_t tick = 0;
  std::int8_t sharps = 0;  // -7..7, negative for flats
  bool minor = false;
  friend bool operator==(const SmfKey&, const SmfKey&) = default;
};

struct SmfTrack {
  std::string name;  // empty when the track had no name event
  model::Sequence sequence;
  friend bool operator==(const SmfTrack&, const SmfTrack&) = default;
};

struct SmfFile {
  std::vector<SmfTrack> tracks;
  std::vector<SmfTempo> tempos;
  std::vector<SmfMeter> meters;
  std::vector<SmfMarker> markers;
  std::vector<SmfKey> keys;
  std::uint16_t format = 1;  // as read; the writer always writes format 1
  friend bool operator==(const SmfFile&, const SmfFile&) = default;
};

struct SmfError {
  enum class Kind {
    NotSmf,
    UnexpectedEnd,   // offset
    VlqTooLong,      // offset
    ChunkTooLong,    // offset, length
    InvalidData,     // offset, text
    Unsupported,     // text
    TooManyEvents,   // limit
    TooManyTracks,   // limit
    Write,           // text
  };

  Kind kind = Kind::NotSmf;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t limit = 0;
  std::string text;

  std::string message() const;

  static SmfError not_smf() { return {Kind::NotSmf, 0, 0, 0, {}}; }
  static SmfError unexpected_end(std::uint64_t at) { return {Kind::UnexpectedEnd, at, 0, 0, {}}; }
  static SmfError vlq_too_long(std::uint64_t at) { return {Kind::VlqTooLong, at, 0, 0, {}}; }
  static SmfError chunk_too_long(std::uint64_t at, std::uint64_t len) { return {Kind::ChunkTooLong, at, len, 0, {}}; }
  static SmfError invalid_data(std::uint64_t at, std::string why) { return {Kind::InvalidData, at, 0, 0, std::move(why)}; }
  static SmfError unsupported(std::string why) { return {Kind::Unsupported, 0, 0, 0, std::move(why)}; }
  static SmfError too_many_events(std::uint64_t lim) { return {Kind::TooManyEvents, 0, 0, lim, {}}; }
  static SmfError too_many_tracks(std::uint64_t lim) { return {Kind::TooManyTracks, 0, 0, lim, {}}; }
  static SmfError write(std::string why) { return {Kind::Write, 0, 0, 0, std::move(why)}; }

  friend bool operator==(const SmfError&, const SmfError&) = default;
};

// Reads a whole file held in memory. Either every track is returned or the
// first fault; nothing is read past the buffer.
tl::expected<SmfFile, SmfError> read_smf(std::span<const std::uint8_t> bytes);

// Writes a format-1 file with division 960: a conductor track holding the
// tempos, meters, keys and markers, then the tracks in order.
tl::expected<std::vector<std::uint8_t>, SmfError> write_smf(const SmfFile& file);

// Canonical order: notes by start, pitch, channel, length, velocity;
// controller events by tick. Both stable.
void sort_sequence(model::Sequence& sequence);

}  // namespace ostrel::midi
