#pragma once
// Monophonic pitch tracking: YIN per frame, frames joined into MIDI notes.
// Offline, pure, allocates per call.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::dsp {

struct PitchFrame {
  std::uint64_t start = 0;
  bool voiced = false;
  std::uint8_t note = 0;  // meaningful only when voiced
  float rms = 0.0f;
};

struct DetectedNote {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;

  bool operator==(const DetectedNote&) const = default;
};

// Notes of a mono buffer, in time order; empty for silence, unpitched
// material or a buffer shorter than one frame.
std::vector<DetectedNote> detect_notes(std::span<const float> samples, float sample_rate);

// The analysis frames behind detect_notes.
std::vector<PitchFrame> pitch_frames(std::span<const float> samples, float sample_rate);

// Joins runs of at least three voiced frames with the same note into notes;
// a run reaching the last frame ends at `length`.
std::vector<DetectedNote> join_pitch_frames(std::span<const PitchFrame> frames, std::uint64_t length);

// Fundamental of one frame by YIN with parabolic refinement, searched between
// `lowest` and `highest` Hz; none when no lag falls under `threshold`.
std::optional<float> yin_pitch(std::span<const float> frame, float sample_rate, float lowest, float highest,
                               float threshold);

}  // namespace ostrel::dsp
