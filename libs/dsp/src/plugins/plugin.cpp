/*
 * Turns parameter values into limited numbers, display text and smoothed control signals. A value
 * enters through ParamBlock::set, which finds the id by linear search and stores the result of
 * ParamInfo::clamp; format_value clamps again, so its text shows a value inside the range. For
 * smoothing, one_pole_coefficient converts a time in samples into the factor that
 * SmoothedValue::step and step_many apply to the distance from the target, and both land exactly
 * on the target once they are close or stalled.
 */
#include "ostrel/dsp/plugin.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace ostrel::dsp {

std::string_view unit_name(ParamUnit unit) {
  switch (unit) {
    case ParamUnit::None: return "None";
    case ParamUnit::Db: return "Db";
    case ParamUnit::Hz: return "Hz";
    case ParamUnit::Ms: return "Ms";
    case ParamUnit::Percent: return "Percent";
    case ParamUnit::Ratio: return "Ratio";
    case ParamUnit::Semitones: return "Semitones";
    case ParamUnit::Cents: return "Cents";
    case ParamUnit::Seconds: return "Seconds";
    case ParamUnit::Toggle: return "Toggle";
    case ParamUnit::Choice: return "Choice";
  }
  return "None";
}

std::string_view taper_name(ParamTaper taper) { return taper == ParamTaper::Log ? "Log" : "Linear"; }

std::string_view category_text(PluginCategory category) {
  switch (category) {
    case PluginCategory::Eq: return "EQ";
    case PluginCategory::Dynamics: return "Dynamics";
    case PluginCategory::PitchShift: return "PitchShift";
    case PluginCategory::Reverb: return "Reverb";
    case PluginCategory::Delay: return "Delay";
    case PluginCategory::Modulation: return "Modulation";
    case PluginCategory::Harmonic: return "Harmonic";
    case PluginCategory::Dither: return "Dither";
    case PluginCategory::Instrument: return "Instrument";
    case PluginCategory::Other: return "Other";
  }
  return "Other";
}

// NaN is replaced first because std::clamp would hand it through; infinities end at min or max.
float ParamInfo::clamp(float value) const {
  if (std::isnan(value)) value = default_value;
  value = std::clamp(value, min, max);
  // The second clamp matters when a limit is not a whole number: with max 2.5, round(2.5) gives 3,
  // which has to come back to 2.5.
  if (is_stepped(unit)) value = std::clamp(std::round(value), min, max);
  return value;
}

namespace {

// Shortest decimal that reads back as the same f32, never with an exponent
// and without a trailing ".0".
std::string shortest(float value) {
  // A float in fixed notation needs at most about 50 characters, for tiny values with many leading
  // zeros, so 64 suffice and the error code needs no check.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

}  // namespace

std::string ParamInfo::format_value(float raw) const {
  const float v = clamp(raw);
  switch (unit) {
    case ParamUnit::None: return fmt::format("{:.2f}", v);
    case ParamUnit::Db: return v <= -95.9f ? std::string("-inf dB") : fmt::format("{:.1f} dB", v);
    case ParamUnit::Hz:
      return v < 1000.0f ? fmt::format("{:.1f} Hz", v) : fmt::format("{:.2f} kHz", v / 1000.0f);
    case ParamUnit::Ms: return fmt::format("{:.1f} ms", v);
    case ParamUnit::Percent: return shortest(v) + "%";
    case ParamUnit::Ratio: return fmt::format("{:.1f}:1", v);
    case ParamUnit::Semitones: return shortest(v) + " st";
    case ParamUnit::Cents: return shortest(v) + " ct";
    case ParamUnit::Seconds: return fmt::format("{:.2f} s", v);
    case ParamUnit::Toggle: return v >= 0.5f ? "On" : "Off";
    case ParamUnit::Choice: {
      // The max with 0 comes before the cast because converting a float of -1 or less to an
      // unsigned type is undefined. An index past the list prints as a number instead.
      const auto index = static_cast<std::size_t>(std::max(v, 0.0f));
      if (index < choices.size()) return std::string(choices[index]);
      return shortest(v);
    }
  }
  return shortest(v);
}

const ParamInfo* PluginDescriptor::param(std::string_view wanted) const {
  for (const auto& p : params)
    if (p.id == wanted) return &p;
  return nullptr;
}

// The spans own nothing; holding `owner` keeps the memory it manages alive as long as this object
// exists.
SampleData::SampleData(std::shared_ptr<const void> owner, float sample_rate,
                       std::vector<std::span<const float>> channels)
    : owner_(std::move(owner)), sample_rate_(sample_rate), channels_(std::move(channels)) {}

std::optional<std::span<const float>> SampleData::channel(std::size_t i) const {
  if (i >= channels_.size()) return std::nullopt;
  return channels_[i];
}

// The shortest channel decides, so a frame index below the result is valid in every channel:
// lengths 480 and 500 give 480.
std::size_t SampleData::frames() const {
  if (channels_.empty()) return 0;
  std::size_t n = channels_.front().size();
  for (const auto& c : channels_) n = std::min(n, c.size());
  return n;
}

tl::expected<void, std::string> Plugin::open_editor() { return tl::unexpected(std::string("no editor")); }

// Parameters past kMaxParams get no storage; index_of reports them as absent.
ParamBlock::ParamBlock(std::span<const ParamInfo> params)
    : params_(params), count_(std::min(params.size(), kMaxParams)) {
  for (std::size_t i = 0; i < count_; ++i) values_[i] = params_[i].default_value;
}

// A returned index is below count_, which lets get and set use it on values_ without another
// check.
std::optional<std::size_t> ParamBlock::index_of(std::string_view id) const {
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (params_[i].id == id) return i < count_ ? std::optional<std::size_t>(i) : std::nullopt;
  return std::nullopt;
}

std::optional<float> ParamBlock::get(std::string_view id) const {
  const auto i = index_of(id);
  if (!i) return std::nullopt;
  return values_[*i];
}

// An unknown id changes nothing. Index 0 is a valid result, so callers must test the optional and
// not the number inside it.
std::optional<std::size_t> ParamBlock::set(std::string_view id, float value) {
  const auto i = index_of(id);
  if (!i) return std::nullopt;
  values_[*i] = params_[*i].clamp(value);
  return i;
}

namespace {
// The band grows with the target: 1e-6 around 0, 2e-6 around 1. The added 1 keeps it from
// shrinking to nothing at target 0.
void settle(SmoothedValue& s) {
  if (std::fabs(s.current - s.target) <= (std::fabs(s.target) + 1.0f) * 0.000001f) s.current = s.target;
}

// Close to the target a step can round back to the value it started from;
// with a long time constant that happens well outside the settling band
// (a 20 ms smoother at 48 kHz stops about 3e-5 short of its target). A step
// that no longer moves the value therefore lands on the target, so every
// smoother settles and its processor leaves its per-frame path.
void land_when_stalled(SmoothedValue& s, float before) {
  // A coefficient of 1 holds the value by its own arithmetic, so an unchanged value counts as
  // stalled only below 1.
  if (s.current == before && s.coefficient < 1.0f) s.current = s.target;
}
}  // namespace

void SmoothedValue::step() {
  if (current == target) return;
  const float before = current;
  current = target + (current - target) * coefficient;
  land_when_stalled(*this, before);
  settle(*this);
}

// Closed form of repeated steps: n of them scale the distance by coefficient^n. From 0 to 1 with
// 0.5, three steps give 1 - 0.125 = 0.875.
void SmoothedValue::step_many(std::uint32_t steps) {
  if (current == target) return;
  const float before = current;
  current = target + (current - target) * std::pow(coefficient, static_cast<float>(steps));
  // Zero steps leave the value unchanged, which would look like a stall and jump to the target.
  if (steps > 0) land_when_stalled(*this, before);
  settle(*this);
}

// NaN, infinite, negative and very low rates fall back to 48000, so callers can divide by the
// result.
float effective_sample_rate(float rate) {
  if (!std::isfinite(rate) || rate < 1000.0f) return 48000.0f;
  return std::min(rate, 1536000.0f);
}

// After `samples` steps the distance has shrunk to 1/e: 480 samples give exp(-1/480), about
// 0.9979. A result of 0 reaches the target in one step, and is also the answer for non-finite
// times.
float one_pole_coefficient(float samples) {
  if (!std::isfinite(samples)) return 0.0f;
  samples = std::max(samples, 0.0f);
  if (samples < 0.001f) return 0.0f;
  return std::exp(-1.0f / samples);
}

}  // namespace ostrel::dsp
