// A clip: a piece of an audio source, a MIDI sequence or a video source
// placed on the timeline, with its gain, envelope, fades and locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/model/color.hpp"
#include "ostrel/model/fade.hpp"
#include "ostrel/model/midi_sequence.hpp"

namespace ostrel::model {

struct AudioContent {
  // Id of a Source.
  std::uint64_t source = 0;
  // Position in the source, in source samples, of the clip's first sample.
  std::int64_t offset = 0;

  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct MidiContent {
  Sequence sequence{};

  friend bool operator==(const MidiContent&, const MidiContent&) = default;
};

struct VideoContent {
  // Id of a VideoSource.
  std::uint64_t source = 0;
  // Position in the video, in samples, of the clip's first sample.
  std::int64_t offset = 0;

  friend bool operator==(const VideoContent&, const VideoContent&) = default;
};

// Variant order is the file's variant index: Audio, Midi, Video.
using ClipContent = std::variant<AudioContent, MidiContent, VideoContent>;

// The variant's name as written in files ("Audio", "Midi", "Video").
std::string_view clip_content_name(const ClipContent& content);

// One point of a clip's gain envelope: samples from the clip's start, and
// dB added to the clip gain.
struct GainPoint {
  std::int64_t at = 0;
  float value = 0.0f;

  friend bool operator==(const GainPoint&, const GainPoint&) = default;
};

// Fields in the order of the session file.
struct Clip {
  std::uint64_t id = 0;
  std::string name{};
  std::int64_t start = 0;
  // At least 1.
  std::int64_t length = 1;
  ClipContent content{};
  float gain_db = 0.0f;
  // Ordered by `at`.
  std::vector<GainPoint> gain_env{};
  Fade fade_in{};
  Fade fade_out{};
  bool muted = false;
  bool edit_locked = false;
  bool time_locked = false;
  std::uint8_t rating = 0;
  // Samples from the clip's start; 0 means none.
  std::int64_t sync_point = 0;
  std::optional<Rgb> color{};
  // Timeline samples per source sample; 1.0 is none.
  double stretch = 1.0;
  std::optional<std::uint64_t> group{};
  std::optional<std::uint64_t> loop_id{};

  // Saturating start + length.
  std::int64_t end() const;

  // Moves the left edge to `new_start`, keeping source offset, sync point,
  // fades and envelope consistent.
  void trim_start(std::int64_t new_start);
  // Moves the right edge to `new_end`.
  void set_end(std::int64_t new_end);
  // Linear gain at `pos` samples from the clip's start: clip gain, envelope
  // and the two fades. Allocation-free: the mixer calls it per clip.
  float gain_at(std::int64_t pos, const Fade& fade_in, const Fade& fade_out) const;
  // The envelope's dB at `pos` (0 with no points).
  float envelope_at(std::int64_t pos) const;
  // Clip gain plus envelope in dB at `pos`, without the fades.
  float gain_curve_at(std::int64_t pos) const { return gain_db + envelope_at(pos); }
  // Brings every field of a clip read from a file into range.
  void sanitize();

  friend bool operator==(const Clip&, const Clip&) = default;
};

}  // namespace ostrel::model
