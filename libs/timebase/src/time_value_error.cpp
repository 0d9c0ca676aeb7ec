/*
 * Builds tagged error values and turns them into text. Each factory sets the tag and just the
 * fields that go with it, and both message() and operator== switch on that tag to decide which
 * fields to read. A new tag therefore needs a factory, a message case and an equality case
 * together.
 */
#include "ostrel/timebase/time_value_error.hpp"
#include "ostrel/platform/utf8.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace ostrel::timebase {

TimeValueError TimeValueError::parse(std::string text, std::string_view kind) {
  TimeValueError e;
  e.tag = Tag::Parse;
  e.text = std::move(text);
  e.kind = kind;
  return e;
}

TimeValueError TimeValueError::invalid_sample_rate(std::uint32_t rate) {
  TimeValueError e;
  e.tag = Tag::InvalidSampleRate;
  e.rate = rate;
  return e;
}

TimeValueError TimeValueError::invalid_tempo(double bpm) {
  TimeValueError e;
  e.tag = Tag::InvalidTempo;
  e.bpm = bpm;
  return e;
}

TimeValueError TimeValueError::invalid_meter(std::uint32_t numerator, std::uint32_t denominator) {
  TimeValueError e;
  e.tag = Tag::InvalidMeter;
  e.numerator = numerator;
  e.denominator = denominator;
  return e;
}

// Parse text passes through platform::quoted_text and tempo through format_bpm, so a NaN tempo
// reads "invalid tempo NaN".
std::string TimeValueError::message() const {
  switch (tag) {
    case Tag::Parse:
      return fmt::format("cannot parse `{}` as a {} value", platform::quoted_text(text), kind);
    case Tag::InvalidSampleRate:
      return fmt::format("invalid sample rate {}", rate);
    case Tag::InvalidTempo:
      return fmt::format("invalid tempo {}", format_bpm(bpm));
    case Tag::InvalidMeter:
      return fmt::format("invalid meter {}/{}", numerator, denominator);
  }
  return {};
}

// Fields of other tags are ignored. Two InvalidTempo errors holding NaN compare unequal, because
// NaN == NaN is false.
bool operator==(const TimeValueError& a, const TimeValueError& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case TimeValueError::Tag::Parse:
      return a.text == b.text && a.kind == b.kind;
    case TimeValueError::Tag::InvalidSampleRate:
      return a.rate == b.rate;
    case TimeValueError::Tag::InvalidTempo:
      return a.bpm == b.bpm;
    case TimeValueError::Tag::InvalidMeter:
      return a.numerator == b.numerator && a.denominator == b.denominator;
  }
  return false;
}

std::string format_bpm(double bpm) {
  // NaN and the infinities leave here with fixed spellings, so to_chars below sees finite values.
  if (std::isnan(bpm)) return "NaN";
  if (std::isinf(bpm)) return bpm > 0 ? "inf" : "-inf";
  // Fixed notation, shortest digits that read back: no exponent even for
  // extreme values (up to ~330 characters).
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end pointer bounds the string.
  return std::string(buf, res.ptr);
}

}  // namespace ostrel::timebase
