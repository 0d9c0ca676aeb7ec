/*
 * Applies a named process to whole buffers of audio and works out beforehand how long the input
 * may be and how many frames will be held at once. offline_process_settings turns the raw
 * parameters into clamped values; the limit, the peak estimate and the process itself should all
 * be given the same settings, or the estimates will not fit the work. Processes without a branch
 * of their own in apply_offline_process run through a built-in plugin.
 */
#include "ostrel/engine/offline_fx.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/dsp/offline_process.hpp"
#include "ostrel/dsp/resample.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// Listing a name here only makes is_offline_process_name accept it. Without a branch in
// apply_offline_process it goes to the plugin path, as dc_offset_removal does.
constexpr std::string_view kProcessNames[] = {"gain",        "invert",       "reverse",
                                              "normalize",   "duplicate",    "varispeed",
                                              "pitch_shift", "time_stretch", "dc_offset_removal"};

// The first `count` characters (UTF-8 sequences) of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size()) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Stopping only at a byte that starts a
    // character keeps the last one whole: one character of "éa" is two bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return text.substr(0, i);
}

// Frames of input whose output, `factor` times as long, fits `frames`.
std::int64_t input_for_output(std::int64_t frames, double factor) {
  // Written as a negated comparison so that NaN is caught along with zero and negative factors.
  if (!(factor > 0.0) || !std::isfinite(factor)) return frames;
  // Rounded down so that the output stays within the cap: 100 frames at 1.5 allow 66, which give
  // 99.
  const double n = std::floor(static_cast<double>(frames) / factor);
  // The bound lies just below 2^63, so whatever reaches the cast fits the integer type.
  return n >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(n);
}

// Frames of output `frames` frames of input give at `factor` times the
// length, rounded up, saturating.
std::int64_t output_for_input(std::int64_t frames, double factor) {
  if (!(factor > 0.0) || !std::isfinite(factor)) return frames;
  // Rounding up keeps the estimate from falling short: 101 frames at 1.5 count as 152.
  const double m = std::ceil(static_cast<double>(frames) * factor);
  return m >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(m);
}

// The length factor of the stretch a pitch shift resamples from.
double pitch_factor(const OfflineProcessSettings& settings) {
  // Twelve semitones up give 2.0, twelve down 0.5.
  return std::pow(2.0, static_cast<double>(settings.semitones) / 12.0);
}

tl::expected<ProcessBuffers, CommandError> from_dsp(std::string_view process,
                                                    tl::expected<dsp::AudioChannels, std::string> r) {
  if (!r) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", process, r.error())));
  return std::move(*r);
}

void scale_all(ProcessBuffers& buffers, float gain) {
  for (auto& c : buffers) {
    for (float& v : c) v *= gain;
  }
}

}  // namespace

// If a name occurs more than once, the first value wins.
float named_param(const ProcessParams& params, std::string_view name, float fallback) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return fallback;
}

bool is_offline_process_name(std::string_view id) {
  return std::find(std::begin(kProcessNames), std::end(kProcessNames), id) != std::end(kProcessNames);
}

// Builds a short tag from up to four characters of each part between underscores, cut to eight in
// all: "pitch_shift" gives "pitcshif" and "dc_offset_removal" gives "dcoffsre".
std::string process_tag(std::string_view id) {
  std::string joined;
  std::size_t from = 0;
  while (true) {
    const std::size_t cut = id.find('_', from);
    joined += first_chars(id.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from), 4);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return std::string(first_chars(joined, 8));
}

OfflineProcessSettings offline_process_settings(const ProcessParams& params, std::uint32_t sample_rate) {
  OfflineProcessSettings s;
  s.ratio = std::clamp(static_cast<double>(named_param(params, "ratio", 1.0f)), 0.25, 4.0);
  s.semitones = std::clamp(named_param(params, "semitones", 0.0f), -24.0f, 24.0f);
  s.speed = std::clamp(static_cast<double>(named_param(params, "speed", 1.0f)), 0.25, 4.0);
  // Speed is expressed as a target rate for the resampler: 48000 Hz at speed 2 gives 24000, and so
  // half as many frames.
  const double r = std::round(static_cast<double>(sample_rate) / s.speed);
  // Clamped before the cast, as a high rate at low speed could exceed 32 bits; the lower end keeps
  // the rate from being 0.
  s.varispeed_rate = static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
  return s;
}

// Gives the longest input, in frames per channel, that a process accepts: the smaller of the
// render limit shared by the channels and, where the length changes, the input whose output still
// fits the cap.
std::int64_t offline_process_limit(std::string_view process, const OfflineProcessSettings& settings,
                                   std::uint32_t sample_rate, std::uint32_t channels) {
  const std::int64_t ch = std::max<std::uint32_t>(channels, 1);
  const std::int64_t render = kOfflineRenderLimit / ch;
  // The output cap counts the frames of each channel, as the DSP routines
  // do, so it does not depend on the channel count.
  const std::int64_t frames = kOfflineOutputLimit;
  std::int64_t output = INT64_MAX;
  if (process == "varispeed") {
    // n x r / rate must stay within the cap: exact in integers.
    const __int128 n = static_cast<__int128>(frames) * std::max<std::uint32_t>(sample_rate, 1) /
                       std::max<std::uint32_t>(settings.varispeed_rate, 1);
    output = n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n);
  } else if (process == "pitch_shift") {
    output = input_for_output(frames, pitch_factor(settings));
  } else if (process == "time_stretch") {
    output = input_for_output(frames, settings.ratio);
  }
  return std::min(render, output);
}

// Estimates the frames per channel held at once: the input plus whatever exists beside it.
// Processes that keep the length add nothing.
std::int64_t offline_process_peak_frames(std::string_view process, const OfflineProcessSettings& settings,
                                         std::uint32_t sample_rate, std::int64_t frames) {
  const std::int64_t n = std::max<std::int64_t>(frames, 0);
  std::int64_t beside = 0;
  if (process == "varispeed") {
    // round(n x r / rate), as the conversion counts its output.
    const __int128 rate = std::max<std::uint32_t>(sample_rate, 1);
    // Adding half the divisor before dividing rounds to the nearest frame: 1001 frames from 48000
    // to 24000 Hz give 501.
    const __int128 m = (static_cast<__int128>(n) * settings.varispeed_rate * 2 + rate) / (rate * 2);
    beside = m > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(m);
  } else if (process == "pitch_shift") {
    // Counts the stretched copy and a result of the original length: 1000 frames shifted up an
    // octave make 2000 + 1000 beside the input, 4000 in all.
    beside = platform::sat_add(output_for_input(n, pitch_factor(settings)), n);
  } else if (process == "time_stretch") {
    beside = output_for_input(n, settings.ratio);
  }
  return platform::sat_add(n, beside);
}

tl::expected<void, CommandError> process_with_builtin_plugin(std::string_view command, std::string_view id,
                                                             const ProcessParams& params, ProcessBuffers& buffers,
                                                             std::uint32_t sample_rate) {
  auto made = dsp::create_builtin_plugin(id);
  if (!made) {
    return tl::unexpected(CommandError::bad_params(std::string(command), fmt::format("cannot create `{}`", platform::quoted_text(id))));
  }
  // A reference into `made`, which has to stay alive until processing is done.
  dsp::Plugin& plugin = **made;
  const auto rate = static_cast<float>(sample_rate);
  plugin.prepare(48000.0f, 1024, 2);
  // Comes after the fixed setup above and before the parameters, so these are set on a plugin
  // prepared for the actual rate and channel count. Empty buffers still count as one channel.
  plugin.prepare(rate, 1024, static_cast<std::uint32_t>(std::max<std::size_t>(buffers.size(), 1)));
  for (const auto& [name, value] : params) plugin.set_param(name, value);
  dsp::process_with_plugin_offline(buffers, plugin, rate);
  return {};
}

// Takes the buffers by value, so processes that work in place can return the same storage.
// Stretch, pitch and speed come from `settings`, already clamped, and not from `params`.
tl::expected<ProcessBuffers, CommandError> apply_offline_process(std::string_view command, std::string_view process,
                                                                 const ProcessParams& params,
                                                                 const OfflineProcessSettings& settings,
                                                                 ProcessBuffers buffers, std::uint32_t sample_rate) {
  const auto has = [&](std::string_view name) {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  };
  // Handled directly only when "db" is given; otherwise gain falls through to the plugin at the
  // end.
  if (process == "gain" && has("db")) {
    const float db = std::min(named_param(params, "db", 0.0f), 96.0f);
    // 6 dB multiplies by about 1.995, and -144 dB or less gives plain zeros.
    scale_all(buffers, db <= -144.0f ? 0.0f : static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0)));
    return buffers;
  }
  if (process == "invert") {
    for (auto& c : buffers) {
      for (float& v : c) v = -v;
    }
    return buffers;
  }
  if (process == "reverse") {
    for (auto& c : buffers) std::reverse(c.begin(), c.end());
    return buffers;
  }
  if (process == "normalize") {
    dsp::normalize_offline(buffers, named_param(params, "target_db", -0.1f));
    return buffers;
  }
  // The copy has the same samples, so there is nothing to compute.
  if (process == "duplicate") return buffers;
  const auto rate = static_cast<float>(sample_rate);
  if (process == "varispeed") {
    return from_dsp(process, dsp::resample_offline(buffers, sample_rate, settings.varispeed_rate));
  }
  if (process == "pitch_shift") return from_dsp(process, dsp::pitch_shift_offline(buffers, settings.semitones, rate));
  if (process == "time_stretch") return from_dsp(process, dsp::time_stretch_offline(buffers, settings.ratio, rate));
  if (auto r = process_with_builtin_plugin(command, process, params, buffers, sample_rate); !r) {
    return tl::unexpected(r.error());
  }
  return buffers;
}

}  // namespace ostrel::engine
