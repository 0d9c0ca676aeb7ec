/*
 * Turns sample positions into text and back in five formats. Bars and beats go through the tempo
 * map, timecode and feet+frames through a frame number at a fractional frame rate, and the other
 * two work on samples directly. format_position and parse_position choose the format and apply the
 * start offsets with opposite signs, so text that was shown can be typed back in. Frame arithmetic
 * runs in 128 bits and is narrowed at the end, which keeps extreme positions from wrapping.
 */
#include "ostrel/timebase/time_format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>
#include <cstdlib>

#include <fmt/format.h>

#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/timebase/text.hpp"
#include "saturating.hpp"

namespace ostrel::timebase {

using detail::kMax;
using detail::kMin;
using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;

namespace {

// Indexed by the TimeFormat value and searched to get back to it, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, kTimeFormatCount> kTimeFormatNames = {"BarsBeats", "MinSecs", "Timecode",
                                                                            "FeetFrames", "Samples"};
// Labels used in parse errors; parse_time_format accepts the same words in any case.
constexpr std::array<std::string_view, kTimeFormatCount> kTimeFormatKinds = {"Bars|Beats", "Min:Secs", "timecode",
                                                                            "Feet+Frames", "Samples"};

// The rate is the fraction numerator / denominator in frames per second. `drop` is how many frame
// numbers are skipped at a minute that drops, 0 for rates that skip none.
struct RateInfo {
  std::string_view name;
  std::uint32_t numerator;
  std::uint16_t denominator;
  std::uint32_t drop;
};

// The FrameRate value is the row number, so rows must stay in enumerator order.
constexpr std::array<RateInfo, kFrameRateCount> kRates = {{
    {"Fps23_976", 24000, 1001, 0},
    {"Fps24", 24, 1, 0},
    {"Fps25", 25, 1, 0},
    {"Fps29_97", 30000, 1001, 0},
    {"Fps29_97Drop", 30000, 1001, 2},
    {"Fps30", 30, 1, 0},
    {"Fps47_952", 48000, 1001, 0},
    {"Fps48", 48, 1, 0},
    {"Fps50", 50, 1, 0},
    {"Fps59_94", 60000, 1001, 0},
    {"Fps59_94Drop", 60000, 1001, 4},
    {"Fps60", 60, 1, 0},
    {"Fps100", 100, 1, 0},
    {"Fps119_88", 120000, 1001, 0},
    {"Fps120", 120, 1, 0},
}};

// A value outside the table gets the first row, so the reference is always valid.
const RateInfo& info(FrameRate rate) {
  const auto i = static_cast<std::size_t>(rate);
  return kRates[i < kRates.size() ? i : 0];
}

// The semicolon before the frames marks a drop rate. Two digits are a minimum: hours past 99 and
// frames past 99 simply get wider.
std::string format_timecode(const TimecodeFields& f, FrameRate rate) {
  return fmt::format("{}{:02}:{:02}:{:02}{}{:02}", f.negative ? "-" : "", f.hours, f.minutes, f.seconds,
                     frame_rate_is_drop(rate) ? ";" : ":", f.frames);
}

std::string format_bars_beats(std::int64_t bar, std::int64_t beat, std::int64_t tick) {
  return fmt::format("{}| {}| {:03}", bar, beat, tick);
}

tl::expected<std::int64_t, TimeValueError> parse_bars_beats(std::string_view text, std::uint32_t sr,
                                                            const TempoMap& map, const TimeValueError& err) {
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is handled like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '|' || text[i] == '.' || text[i] == ' ') {
      const std::string_view piece = text.substr(start, i - start);
      start = i + 1;
      // Neighbouring separators count as one, so the displayed form "2| 3| 100", with both a bar
      // and a space, reads as three numbers.
      if (piece.empty()) continue;
      const auto v = parse_i64_strict(piece);
      if (!v) return tl::make_unexpected(err);
      values.push_back(*v);
    }
  }
  if (values.empty()) return tl::make_unexpected(err);
  BarBeat p;
  p.bar = values[0];
  // Missing or too small parts fall back to the start of the bar or beat: "5" is bar 5, beat 1,
  // tick 0. The bar itself may be 0 or negative, and numbers after the third are checked but not
  // used.
  p.beat = values.size() > 1 && values[1] >= 2 ? values[1] : 1;
  p.tick = values.size() > 2 && values[2] > 0 ? values[2] : 0;
  return map.bar_beat_to_sample(p, sr);
}

tl::expected<std::int64_t, TimeValueError> parse_min_secs(std::string_view text, std::uint32_t sr,
                                                          const TimeValueError& err) {
  bool negative = false;
  // The sign is taken off first so that it covers minutes and seconds together; "-0:30" would lose
  // it if it belonged to the minutes.
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Without a colon the whole text is seconds. Only the first colon splits, so a second one stays
  // in the seconds and fails to parse.
  std::string_view min_text = "0";
  std::string_view sec_text = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    min_text = trim_unicode_whitespace(text.substr(0, colon));
    sec_text = trim_unicode_whitespace(text.substr(colon + 1));
  }
  const auto minutes = parse_f64(min_text);
  const auto seconds = parse_f64(sec_text);
  // Refuses the infinities and NaN that parse_f64 accepts, and a second minus sign before a
  // non-zero number.
  const auto acceptable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && !(*v < 0.0); };
  if (!acceptable(minutes) || !acceptable(seconds)) return tl::make_unexpected(err);
  // Seconds may exceed 59. "1:30.5" at 48000 Hz is 90.5 x 48000 = 4344000.
  const std::int64_t samples = round_to_i64(static_cast<double>(sr) * (*seconds + *minutes * 60.0));
  if (!negative) return samples;
  // Wrapping negation: the smallest value stays itself.
  return static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(samples));
}

tl::expected<std::int64_t, TimeValueError> parse_feet_frames(std::string_view text, std::uint32_t sr,
                                                             FrameRate rate, std::int64_t ff_start,
                                                             const TimeValueError& err) {
  const auto plus = text.find('+');
  if (plus == std::string_view::npos) return tl::make_unexpected(err);
  const auto feet = parse_i64_strict(trim_unicode_whitespace(text.substr(0, plus)));
  const auto frames = parse_i64_strict(trim_unicode_whitespace(text.substr(plus + 1)));
  if (!feet || !frames) return tl::make_unexpected(err);
  // A foot holds 16 frames, so "2+05" is frame 37. Only the feet normally carry the sign: "-1+15"
  // is -16 + 15 = -1, just as format_position writes it.
  const std::int64_t total = sat_sub(sat_add(sat_mul(*feet, 16), *frames), ff_start);
  return frames_to_samples(rate, total, sr);
}

// Commas and underscores are dropped wherever they stand, so "48,000" and "48_000" both read as
// 48000.
tl::expected<std::int64_t, TimeValueError> parse_samples(std::string_view text, const TimeValueError& err) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ',' && c != '_') digits.push_back(c);
  }
  const auto v = parse_i64_strict(digits);
  if (!v) return tl::make_unexpected(err);
  return *v;
}

}  // namespace

std::string_view time_format_name(TimeFormat format) {
  // The modulo keeps the index inside the table for any enum value.
  return kTimeFormatNames[static_cast<std::size_t>(format) % kTimeFormatCount];
}

std::optional<TimeFormat> time_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTimeFormatCount; ++i) {
    if (kTimeFormatNames[i] == name) return static_cast<TimeFormat>(i);
  }
  return std::nullopt;
}

std::string_view time_format_kind_name(TimeFormat format) {
  return kTimeFormatKinds[static_cast<std::size_t>(format) % kTimeFormatCount];
}

// The underscore names must match exactly, while the display labels are accepted in any case.
std::optional<TimeFormat> parse_time_format(std::string_view text) {
  if (text == "bars_beats" || equals_ascii_nocase(text, "Bars|Beats")) return TimeFormat::BarsBeats;
  if (text == "min_secs" || equals_ascii_nocase(text, "Min:Secs")) return TimeFormat::MinSecs;
  if (equals_ascii_nocase(text, "timecode")) return TimeFormat::Timecode;
  if (text == "feet_frames" || equals_ascii_nocase(text, "Feet+Frames")) return TimeFormat::FeetFrames;
  if (equals_ascii_nocase(text, "samples")) return TimeFormat::Samples;
  return std::nullopt;
}

std::string_view frame_rate_name(FrameRate rate) { return info(rate).name; }

std::optional<FrameRate> frame_rate_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i].name == name) return static_cast<FrameRate>(i);
  }
  return std::nullopt;
}

std::uint32_t frame_rate_numerator(FrameRate rate) { return info(rate).numerator; }
std::uint16_t frame_rate_denominator(FrameRate rate) { return info(rate).denominator; }

// Whole frame numbers per timecode second: the rate rounded to nearest, so 30000 / 1001 gives
// 30500 / 1001 = 30.
std::uint32_t frame_rate_nominal(FrameRate rate) {
  const auto& r = info(rate);
  return (r.numerator + r.denominator / 2u) / r.denominator;
}

std::uint32_t frame_rate_drop_count(FrameRate rate) { return info(rate).drop; }
bool frame_rate_is_drop(FrameRate rate) { return info(rate).drop > 0; }

namespace {

// The first sample of a frame: |f| x sr x D / N rounded half away from zero,
// before saturation. |f| <= 2^63, so this stays far inside 128 bits.
__int128 frame_start(FrameRate rate, __int128 frames, std::uint32_t sample_rate) {
  const auto& r = info(rate);
  const unsigned __int128 mag = frames < 0 ? static_cast<unsigned __int128>(-frames)
                                           : static_cast<unsigned __int128>(frames);
  // Half the divisor is added to the magnitude, so frames f and -f start at mirrored samples. At
  // 30000/1001 and 48000 Hz, frame 1 starts at 1601.6, rounded to 1602, and frame 2 at 3203.2,
  // rounded to 3203.
  const auto v = static_cast<__int128>((mag * sample_rate * r.denominator + r.numerator / 2u) / r.numerator);
  return frames < 0 ? -v : v;
}

}  // namespace

std::int64_t frames_to_samples(FrameRate rate, std::int64_t frames, std::uint32_t sample_rate) {
  return detail::saturate(frame_start(rate, frames, sample_rate));
}

std::int64_t samples_to_frames(FrameRate rate, std::int64_t samples, std::uint32_t sample_rate) {
  // The rate is part of the divisor below.
  if (sample_rate == 0) return 0;
  const auto& r = info(rate);
  // Rounds down, so sample -1 belongs to frame -1. At 30000/1001 and 48000 Hz, sample 3203 gives
  // 1.9999 and thus 1, but frame 2 starts at the rounded 3203, so the check further down returns
  // 2.
  const __int128 q = detail::floor_div(static_cast<__int128>(samples) * r.numerator,
                                       static_cast<__int128>(sample_rate) * r.denominator);
  // A frame number outside int64 gives 0 here; it is not clamped as in frames_to_samples.
  if (q > kMax || q < kMin) return 0;
  const auto k = static_cast<std::int64_t>(q);
  // Frame starts are rounded to the nearest sample, so the start of frame
  // k + 1 can lie up to half a sample before its exact position. Count a
  // position from that rounded start on as frame k + 1, so a typed timecode
  // shows the same frame again.
  if (k != kMax && frame_start(rate, static_cast<__int128>(k) + 1, sample_rate) <= samples) return k + 1;
  return k;
}

// Splits the magnitude and keeps the sign apart, so frame -1 reads as minus one frame. For drop
// rates the skipped numbers are first added back, after which plain division by the nominal rate
// gives the fields.
TimecodeFields TimecodeFields::from_frames(std::int64_t frames, FrameRate rate) {
  __int128 m = frames < 0 ? -static_cast<__int128>(frames) : static_cast<__int128>(frames);
  const __int128 fps = frame_rate_nominal(rate);
  const __int128 d = frame_rate_drop_count(rate);
  if (d > 0) {
    // Frame numbers skipped at the start of every minute except each tenth.
    const __int128 ten_minutes = fps * 600 - 9 * d;
    const __int128 minute = fps * 60 - d;
    const __int128 q = m / ten_minutes;
    const __int128 r = m % ten_minutes;
    // Each full ten minutes skips numbers at nine of its minutes.
    m += 9 * d * q;
    // The first minute of ten is longer by d frames, hence r - d. At 30 nominal with d = 2, frame
    // 1799 adds nothing and shows 00:00:59;29, while frame 1800 adds 2 x (1798 / 1798) = 2 and
    // shows 00:01:00;02.
    if (r > d) m += d * ((r - d) / minute);
  }
  const __int128 total_seconds = m / fps;
  TimecodeFields f;
  f.frames = static_cast<std::int64_t>(m % fps);
  f.hours = static_cast<std::int64_t>(total_seconds / 3600);
  f.minutes = static_cast<std::int64_t>((total_seconds / 60) % 60);
  f.seconds = static_cast<std::int64_t>(total_seconds % 60);
  f.negative = frames < 0;
  return f;
}

// Reverses from_frames. Fields are not checked against their usual ranges; 75 minutes just count
// as 75 minutes.
std::int64_t TimecodeFields::to_samples(FrameRate rate, std::uint32_t sample_rate) const {
  const __int128 fps = std::max<std::uint32_t>(frame_rate_nominal(rate), 1);
  const __int128 d = frame_rate_drop_count(rate);
  const __int128 total_minutes = static_cast<__int128>(hours) * 60 + minutes;
  __int128 count = (total_minutes * 60 + seconds) * fps + this->frames;
  // Takes away the numbers skipped so far, d per minute except each tenth. 00:01:00;02 counts 1802
  // and becomes frame 1800. A skipped label such as 00:01:00;00 becomes 1798, the same frame as
  // 00:00:59;28.
  if (d > 0) count -= d * (total_minutes - total_minutes / 10);
  if (negative) count = -count;
  return frames_to_samples(rate, detail::saturate(count), sample_rate);
}

// Accepts one to four numbers separated by colons, semicolons or points, whatever the frame rate.
// The separator does not select drop counting; that comes from the rate given to to_samples.
tl::expected<TimecodeFields, TimeValueError> parse_timecode(std::string_view text) {
  const auto fail = [&] { return tl::make_unexpected(TimeValueError::parse(std::string(text), "timecode")); };
  std::string_view rest = trim_unicode_whitespace(text);
  TimecodeFields f;
  if (!rest.empty() && rest.front() == '-') {
    f.negative = true;
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == ':' || rest[i] == ';' || rest[i] == '.') {
      pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty() || pieces.size() > 4) return fail();
  std::array<std::int64_t, 4> values{};  // hours, minutes, seconds, frames
  // Fields are filled from the right: "5" is 5 frames, "1:02" is 1 second and 2 frames.
  const std::size_t offset = 4 - pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto v = parse_i64_strict(trim_unicode_whitespace(pieces[i]));
    // An empty piece, as in "1::2", fails too. The one sign in front of the text covers the whole
    // value.
    if (!v || *v < 0) return fail();
    values[offset + i] = *v;
  }
  f.hours = values[0];
  f.minutes = values[1];
  f.seconds = values[2];
  f.frames = values[3];
  return f;
}

std::string format_position(std::int64_t pos, TimeFormat format, std::uint32_t sample_rate, const TempoMap& map,
                            FrameRate rate, std::int64_t timecode_start, std::int64_t feet_frames_start) {
  switch (format) {
    case TimeFormat::BarsBeats: {
      const BarBeat p = map.tick_to_bar_beat(sample_to_tick(map, pos, sample_rate));
      return format_bars_beats(p.bar, p.beat, p.tick);
    }
    case TimeFormat::MinSecs: {
      const unsigned __int128 mag =
          pos < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(pos)) : static_cast<unsigned __int128>(pos);
      // Cuts to whole milliseconds toward zero, and a zero rate counts as 1 to avoid dividing by
      // it.
      const unsigned __int128 ms128 = (mag * 1000u) / std::max<std::uint32_t>(sample_rate, 1);
      const std::int64_t ms =
          ms128 > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<std::int64_t>(ms128);
      // Minutes are not split into hours. 4344000 samples at 48000 Hz are 90500 ms, shown as
      // 1:30.500. The sign comes from `pos`, so one sample before 0 shows as -0:00.000.
      return fmt::format("{}{}:{:02}.{:03}", pos < 0 ? "-" : "", ms / 60000, (ms / 1000) % 60, ms % 1000);
    }
    case TimeFormat::Timecode: {
      // timecode_start is in samples and is added before the conversion to frames.
      const std::int64_t f = samples_to_frames(rate, sat_add(pos, timecode_start), sample_rate);
      return format_timecode(TimecodeFields::from_frames(f, rate), rate);
    }
    case TimeFormat::FeetFrames: {
      // feet_frames_start is in frames, so it is added after the conversion.
      const std::int64_t f = sat_add(samples_to_frames(rate, pos, sample_rate), feet_frames_start);
      // Shift and mask round down together, which keeps the frames between 0 and 15: frame -1 is
      // -1+15.
      return fmt::format("{}+{:02}", f >> 4, f & 15);
    }
    case TimeFormat::Samples:
      return fmt::format("{}", pos);
  }
  return fmt::format("{}", pos);
}

std::string format_position(std::int64_t pos, TimeFormat format, const TempoIndex& tempo, FrameRate rate,
                            std::int64_t timecode_start, std::int64_t feet_frames_start) {
  // Only bars and beats search the tempo list, so the other formats go to the overload that takes
  // the map.
  if (format == TimeFormat::BarsBeats) {
    const BarBeat p = tempo.tick_to_bar_beat(tempo.sample_to_tick(pos));
    return format_bars_beats(p.bar, p.beat, p.tick);
  }
  return format_position(pos, format, tempo.sample_rate(), tempo.map(), rate, timecode_start, feet_frames_start);
}

// Formats a length, not a position, so bars and beats count from 0.
std::string format_position_sub(std::int64_t start, std::int64_t len, TimeFormat format, std::uint32_t sample_rate,
                                const TempoMap& map, FrameRate rate) {
  switch (format) {
    case TimeFormat::BarsBeats: {
      // The same number of samples spans different ticks under different tempos, so both ends are
      // converted and subtracted.
      const std::int64_t ts = sample_to_tick(map, start, sample_rate);
      const std::int64_t te = sample_to_tick(map, sat_add(start, len), sample_rate);
      // The meter at the start measures the whole span, even if it changes inside.
      const MeterEvent m = meter_at_tick(map, ts);
      const std::int64_t bar_len = ticks_per_bar(m);
      const std::int64_t beat_len = ticks_per_beat(m);
      const std::int64_t n = std::max<std::int64_t>(sat_sub(te, ts), 0);
      const std::int64_t r = n % bar_len;
      // At 25 samples per tick in 4/4, 146500 samples from 0 are 5860 ticks, shown as 1| 2| 100,
      // where the position at that sample reads 2| 3| 100. A negative length shows as zero.
      return format_bars_beats(n / bar_len, r / beat_len, r % beat_len);
    }
    case TimeFormat::Timecode:
      return format_timecode(TimecodeFields::from_frames(samples_to_frames(rate, len, sample_rate), rate), rate);
    default:
      // A length has no start offset, so both are passed as 0.
      return format_position(len, format, sample_rate, map, rate, 0, 0);
  }
}

tl::expected<std::int64_t, TimeValueError> parse_position(std::string_view text, TimeFormat format,
                                                          std::uint32_t sample_rate, const TempoMap& map,
                                                          FrameRate rate, std::int64_t timecode_start,
                                                          std::int64_t feet_frames_start) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Built before parsing so that the helpers can return it as it is; it carries the trimmed text
  // and the label of the format. Timecode brings its own error.
  const TimeValueError err = TimeValueError::parse(std::string(trimmed), time_format_kind_name(format));
  switch (format) {
    case TimeFormat::BarsBeats:
      return parse_bars_beats(trimmed, sample_rate, map, err);
    case TimeFormat::MinSecs:
      return parse_min_secs(trimmed, sample_rate, err);
    case TimeFormat::Timecode: {
      auto fields = parse_timecode(trimmed);
      if (!fields) return tl::make_unexpected(std::move(fields.error()));
      // Undoes the start that format_position adds, also in samples.
      return sat_sub(fields->to_samples(rate, sample_rate), timecode_start);
    }
    case TimeFormat::FeetFrames:
      return parse_feet_frames(trimmed, sample_rate, rate, feet_frames_start, err);
    case TimeFormat::Samples:
      return parse_samples(trimmed, err);
  }
  return tl::make_unexpected(err);
}

}  // namespace ostrel::timebase
