// Time formats, frame rates and timecode: how positions are shown and typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_value_error.hpp"

namespace ostrel::timebase {

enum class TimeFormat : std::uint8_t { BarsBeats = 0, MinSecs = 1, Timecode = 2, FeetFrames = 3, Samples = 4 };

inline constexpr std::size_t kTimeFormatCount = 5;

// JSON name ("BarsBeats", ...).
std::string_view time_format_name(TimeFormat format);
// The variant with exactly this JSON name.
std::optional<TimeFormat> time_format_from_name(std::string_view name);
// Name used in parse errors ("Bars|Beats", "Min:Secs", "timecode", "Feet+Frames", "Samples").
std::string_view time_format_kind_name(TimeFormat format);
// The format named by typed text: "bars_beats", "min_secs", "feet_frames"
// exactly, or "Bars|Beats", "Min:Secs", "Timecode", "Feet+Frames", "Samples"
// in any ASCII case. Surrounding white space is not removed.
std::optional<TimeFormat> parse_time_format(std::string_view text);

enum class FrameRate : std::uint8_t {
  Fps23_976 = 0,
  Fps24 = 1,
  Fps25 = 2,
  Fps29_97 = 3,
  Fps29_97Drop = 4,
  Fps30 = 5,
  Fps47_952 = 6,
  Fps48 = 7,
  Fps50 = 8,
  Fps59_94 = 9,
  Fps59_94Drop = 10,
  Fps60 = 11,
  Fps100 = 12,
  Fps119_88 = 13,
  Fps120 = 14,
};

inline constexpr std::size_t kFrameRateCount = 15;

std::string_view frame_rate_name(FrameRate rate);
std::optional<FrameRate> frame_rate_from_name(std::string_view name);
// Exact rate as numerator / denominator (30000 / 1001 for 29.97).
std::uint32_t frame_rate_numerator(FrameRate rate);
std::uint16_t frame_rate_denominator(FrameRate rate);
// The rate rounded to an integer (30 for 29.97).
std::uint32_t frame_rate_nominal(FrameRate rate);
// Frames dropped per minute (2 at 29.97 drop, 4 at 59.94 drop, else 0).
std::uint32_t frame_rate_drop_count(FrameRate rate);
bool frame_rate_is_drop(FrameRate rate);

struct TimecodeFields {
  std::int64_t hours = 0;  // not wrapped at 24
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  std::int64_t frames = 0;
  bool negative = false;

  std::int64_t to_samples(FrameRate rate, std::uint32_t sample_rate) const;
  static TimecodeFields from_frames(std::int64_t frames, FrameRate rate);

  friend bool operator==(const TimecodeFields&, const TimecodeFields&) = default;
};

std::int64_t frames_to_samples(FrameRate rate, std::int64_t frames, std::uint32_t sample_rate);
std::int64_t samples_to_frames(FrameRate rate, std::int64_t samples, std::uint32_t sample_rate);

tl::expected<TimecodeFields, TimeValueError> parse_timecode(std::string_view text);

std::string format_position(std::int64_t pos, TimeFormat format, std::uint32_t sample_rate, const TempoMap& map,
                            FrameRate rate, std::int64_t timecode_start, std::int64_t feet_frames_start);
// The text of a length `len` that begins at `start` (the sub counter).
std::string format_position_sub(std::int64_t start, std::int64_t len, TimeFormat format, std::uint32_t sample_rate,
                                const TempoMap& map, FrameRate rate);
tl::expected<std::int64_t, TimeValueError> parse_position(std::string_view text, TimeFormat format,
                                                          std::uint32_t sample_rate, const TempoMap& map,
                                                          FrameRate rate, std::int64_t timecode_start,
                                                          std::int64_t feet_frames_start);

}  // namespace ostrel::timebase
