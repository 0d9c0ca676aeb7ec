// The one error of the time base: parsing typed time text, and validating
// sample rates, tempos and meters. Its message is what the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::timebase {

struct TimeValueError {
  enum class Tag : std::uint8_t { Parse = 0, InvalidSampleRate = 1, InvalidTempo = 2, InvalidMeter = 3 };

  Tag tag = Tag::Parse;
  // Parse: the text that failed and the name of the format ("Bars|Beats", "timecode", ...).
  std::string text;
  std::string_view kind;
  // InvalidSampleRate.
  std::uint32_t rate = 0;
  // InvalidTempo.
  double bpm = 0.0;
  // InvalidMeter.
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;

  static TimeValueError parse(std::string text, std::string_view kind);
  static TimeValueError invalid_sample_rate(std::uint32_t rate);
  static TimeValueError invalid_tempo(double bpm);
  static TimeValueError invalid_meter(std::uint32_t numerator, std::uint32_t denominator);

  // "cannot parse `{}` as a {} value", "invalid sample rate {}",
  // "invalid tempo {}", "invalid meter {}/{}".
  std::string message() const;

  // Compares the payload of the variant only.
  friend bool operator==(const TimeValueError& a, const TimeValueError& b);
};

// Shortest plain-decimal text of a bpm (1200, 4.999, NaN, inf, -inf), as in
// the "invalid tempo" message.
std::string format_bpm(double bpm);

}  // namespace ostrel::timebase
