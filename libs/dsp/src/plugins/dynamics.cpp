/*
 * Four level-dependent processors built on one pattern: set_param stores a value and update
 * derives the coefficients, prepare sets up state for the rate and ends in reset, and process
 * measures the loudest channel and treats all channels alike, which keeps their balance.
 * Reductions are positive dB, while the maximizer computes with linear gains. The compressor,
 * de-esser and maximizer split a block into chunks with separate passes; the gate goes frame by
 * frame. Each process leaves the block's largest reduction in reported_.
 */
#include "dynamics.hpp"

#include <array>
#include <cmath>

#include "biquad_cascade.hpp"
#include "common.hpp"

namespace ostrel::dsp {

using detail::level_db;
using detail::reduction_gain;

namespace {

// Time constant in milliseconds to a per-frame coefficient: 10 ms at 48 kHz is 480 frames.
float ms_coefficient(float ms, float rate) { return one_pole_coefficient(ms * 0.001f * rate); }

// Envelope step toward `target`, with `rising` while the target is above.
float follow(float env, float target, float rising, float falling) {
  const float c = target > env ? rising : falling;
  return target + (env - target) * c;
}

}  // namespace

// ---------------------------------------------------------------- compressor

float compressor_gain_computer(float level, float threshold, float ratio, float knee) {
  // Returns the reduction in positive dB. A ratio of 4 gives a slope of 0.75, so a level 12 dB
  // over a hard threshold is reduced by 9 dB.
  const float over = level - threshold;
  const float slope = 1.0f - 1.0f / ratio;
  // Inside the knee a parabola joins the two straight parts: 0 at its lower end, slope * knee / 2
  // at its upper end, just as the line gives. Knee 6 and ratio 4 take 0.5625 dB off at the
  // threshold itself. Very small knees skip this, which also avoids dividing by 0.
  if (knee > 0.001f && std::fabs(over) <= knee / 2.0f) {
    const float x = over + knee / 2.0f;
    return slope * x * x / (2.0f * knee);
  }
  return over > 0.0f ? over * slope : 0.0f;
}

CompressorPlugin::CompressorPlugin() : BuiltinPlugin("compressor") {
  update();
  makeup_.jump();
  mix_.jump();
}

// Rederives everything from the parameters and the rate, so it can run after any change. Makeup
// and mix only get new targets here and glide there in process.
void CompressorPlugin::update() {
  const auto v = params_.values();
  attack_ = ms_coefficient(v[2], sample_rate_);
  release_ = ms_coefficient(v[3], sample_rate_);
  const float makeup = std::pow(10.0f, v[5] / 20.0f);
  if (std::isfinite(makeup)) makeup_.target = makeup;
  mix_.target = v[10] / 100.0f;
  const BiquadCoeffs hp = design_biquad(BiquadKind::HighPass, v[7], 0.70710677f, 0.0f, sample_rate_);
  for (auto& sc : sidechain_) sc.coeffs = hp;
  // Before prepare there is no line to take a length from.
  if (delays_.empty()) {
    lookahead_ = 0;
  } else {
    // Milliseconds to whole frames, 5 ms at 48 kHz being 240, bounded so that the read position
    // stays inside the delay line.
    const float samples = std::round(std::max(sample_rate_ * v[9] * 0.001f, 0.0f));
    const auto limit = static_cast<std::uint64_t>(delays_.front().length() - 3);
    lookahead_ = std::min(static_cast<std::uint64_t>(samples), limit);
  }
}

bool CompressorPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void CompressorPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  const std::uint32_t n = detail::capped_channels(channels);
  sidechain_.assign(n, Biquad{});
  // Room for 10 ms of lookahead: 482 samples at 48 kHz before DelayLine rounds up.
  const auto line = static_cast<std::size_t>(std::ceil(0.01f * sample_rate_)) + 2;
  delays_ = build_delay_lines(n, line);
  const float smoothing = one_pole_coefficient(0.02f * sample_rate_);
  makeup_.coefficient = smoothing;
  mix_.coefficient = smoothing;
  // Has to follow the two vectors above: it writes the coefficients into the fresh filters and
  // reads the length of the new lines. reset comes last so that makeup and mix jump to the targets
  // set here.
  update();
  reset();
}

void CompressorPlugin::reset() {
  for (auto& sc : sidechain_) sc.clear();
  for (auto& d : delays_) d.clear();
  envelope_ = 0.0f;
  reported_ = 0.0f;
  makeup_.jump();
  mix_.jump();
}

// The largest detector value that certainly gives no reduction: its level
// lies 0.01 dB below where the curve leaves 0, far more than the rounding of
// the level, so the logarithm need not be taken. 0 when no such value exists.
float CompressorPlugin::quiet_limit(float threshold, float knee) const {
  // With threshold -20 and knee 6 the curve leaves 0 at -23 dB, so the limit is -23.01 dB, about
  // 0.0707.
  const double start = static_cast<double>(threshold) - (knee > 0.001f ? static_cast<double>(knee) / 2.0 : 0.0) - 0.01;
  const double limit = std::pow(10.0, start / 20.0);
  return std::isfinite(limit) && limit > 0.0 ? static_cast<float>(limit) : 0.0f;
}

// Works in chunks of three passes: the detector over all channels, the envelope and gains per
// frame, then delay and gain per channel. Because the detector reads the undelayed input, the
// lookahead lets the reduction begin before the peak reaches the output.
void CompressorPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, delays_.size(), frames);
  const auto v = params_.values();
  const float threshold = v[0];
  // The switch in v[8] replaces the ratio by 1000, which is close to limiting. A ratio below 1
  // would make the slope negative, so it is raised to 1.
  const float ratio = v[8] >= 0.5f ? 1000.0f : std::max(v[1], 1.0f);
  const float knee = v[4];
  const bool sidechain = v[6] >= 0.5f;
  const float quiet = quiet_limit(threshold, knee);
  float reported = 0.0f;
  float envelope = envelope_;
  std::array<float, kChunk> wet{}, dry{}, detectors{};
  for (std::size_t start = 0; start < ext.frames; start += kChunk) {
    const std::size_t len = std::min(kChunk, ext.frames - start);
    // The linked detector of each frame, before any channel is overwritten.
    for (std::size_t i = 0; i < len; ++i) detectors[i] = 0.0f;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float* x = buffers[c].data() + start;
      // With the switch on, the detector listens through the high-pass, so low frequencies drive
      // the reduction less. The audio itself is not filtered.
      if (sidechain) {
        for (std::size_t i = 0; i < len; ++i)
          detectors[i] = std::max(detectors[i], std::fabs(sidechain_[c].process(x[i])));
      } else {
        for (std::size_t i = 0; i < len; ++i)
          if (std::isfinite(x[i])) detectors[i] = std::max(detectors[i], std::fabs(x[i]));
      }
    }
    // Settled smoothers stay where they are for the whole chunk.
    const bool smoothing = makeup_.moving() || mix_.moving();
    for (std::size_t i = 0; i < len; ++i) {
      const float detector = detectors[i];
      // Below `quiet` the curve gives exactly 0 whatever the level.
      const float reduction =
          detector < quiet ? 0.0f : compressor_gain_computer(level_db(detector), threshold, ratio, knee);
      envelope = follow(envelope, reduction, attack_, release_);
      // The recursion feeds on its last value, so one NaN or infinity would otherwise stay in it
      // for good.
      if (!std::isfinite(envelope)) envelope = 0.0f;
      reported = std::max(reported, envelope);
      wet[i] = envelope;
    }
    // The gains apart from the envelope's recursion, so that the power
    // functions of successive frames overlap.
    for (std::size_t i = 0; i < len; ++i) {
      if (smoothing) {
        makeup_.step();
        mix_.step();
      }
      // 10^(-0/20) is exactly 1.
      const float gain = wet[i] == 0.0f ? 1.0f : reduction_gain(wet[i]);
      // Makeup is part of the wet share only. A mix of 50 percent with 6.02 dB reduction and no
      // makeup gives 0.25 wet and 0.5 dry.
      wet[i] = gain * makeup_.current * mix_.current;
      dry[i] = 1.0f - mix_.current;
    }
    // Position 1 is the sample written just before the read, so a lookahead of 0 adds no delay.
    const auto back = static_cast<std::size_t>(lookahead_) + 1;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      DelayLine& line = delays_[c];
      float* x = buffers[c].data() + start;
      for (std::size_t i = 0; i < len; ++i) {
        line.write(x[i]);
        const float delayed = line.at(back);
        // Dry and wet use the same delayed sample; an undelayed dry share would cause comb
        // filtering.
        x[i] = delayed * wet[i] + dry[i] * delayed;
      }
    }
  }
  envelope_ = envelope;
  reported_ = reported;
}

// ------------------------------------------------------------- expander/gate

ExpanderGatePlugin::ExpanderGatePlugin() : BuiltinPlugin("expander_gate") { update(); }

// Hold is kept in frames; decay_ is the fixed 5 ms fall of the peak detector.
void ExpanderGatePlugin::update() {
  const auto v = params_.values();
  attack_ = ms_coefficient(v[3], sample_rate_);
  release_ = ms_coefficient(v[5], sample_rate_);
  hold_length_ = static_cast<std::uint64_t>(std::max(sample_rate_ * v[4] * 0.001f, 0.0f));
  decay_ = one_pole_coefficient(0.005f * sample_rate_);
}

bool ExpanderGatePlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void ExpanderGatePlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  update();
  reset();
}

void ExpanderGatePlugin::reset() {
  detector_ = 0.0f;
  envelope_ = 0.0f;
  hold_counter_ = 0;
  reported_ = 0.0f;
}

// Follows the peak of all channels, turns its distance below the threshold into a target reduction
// and smooths that in dB. State is worked on in locals and stored back at the end.
void ExpanderGatePlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  const auto v = params_.values();
  const float threshold = v[0], ratio = v[1], range = v[2];
  // A detector at or above this level lies at least 0.01 dB over the
  // threshold, far more than the rounding of its level: it opens the gate
  // without the logarithm being taken.
  const double open_limit = std::pow(10.0, (static_cast<double>(threshold) + 0.01) / 20.0);
  // Infinity is never reached by the finite detector, so every level is then computed the long
  // way.
  const float loud = std::isfinite(open_limit) ? static_cast<float>(open_limit) : INFINITY;
  float reported = 0.0f;
  float detector = detector_, envelope = envelope_;
  std::uint64_t hold = hold_counter_;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    float peak = 0.0f;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float x = buffers[c][i];
      if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    }
    // An infinite peak counts as silence; it would otherwise hold the detector at infinity, since
    // decaying does not shrink it.
    if (std::isinf(peak)) peak = 0.0f;
    // Rises at once and falls slowly, so the gate does not chatter between the crests of a wave.
    detector = std::max(detector * decay_, peak);
    float target = 0.0f;
    // On the shortcut the threshold stands in for the level, which is enough to pass the next
    // test.
    const float level = detector >= loud ? threshold : level_db(detector);
    if (level >= threshold) {
      hold = hold_length_;
    } else {
      // Each dB below the threshold becomes `ratio` dB: 10 dB under with ratio 3 adds 20 dB of
      // reduction, limited to range.
      target = std::min((threshold - level) * (ratio - 1.0f), range);
      if (target <= 0.0f) {
        hold = hold_length_;
      } else if (target > envelope && hold != 0) {
        // The count runs down only in frames that would close the gate further. Aiming at the
        // present envelope freezes the reduction until the hold is used up.
        --hold;
        target = envelope;
      }
    }
    // The gate opens (reduction falls) with the attack time.
    envelope = target + (envelope - target) * (envelope > target ? attack_ : release_);
    if (!std::isfinite(envelope)) envelope = 0.0f;
    reported = std::max(reported, envelope);
    // 10^(-0/20) is exactly 1.
    const float gain = envelope == 0.0f ? 1.0f : reduction_gain(envelope);
    for (std::size_t c = 0; c < ext.channels; ++c) buffers[c][i] *= gain;
  }
  detector_ = detector, envelope_ = envelope, hold_counter_ = hold;
  reported_ = reported;
}

// ------------------------------------------------------------------ de-esser

DeEsserPlugin::DeEsserPlugin() : BuiltinPlugin("de_esser") { update(); }

// The shelf starts at 0.8 of the set frequency, 4800 Hz for 6000, and cuts by the present
// reduction. Below 0.01 dB the default coefficients are used instead of a design.
void DeEsserPlugin::design_shelves() {
  const BiquadCoeffs shelf = reduction_ < 0.01f ? BiquadCoeffs{}
                                                : design_biquad(BiquadKind::HighShelf, 0.8f * params_.value(0), 0.8f,
                                                                -reduction_, sample_rate_);
  for (auto& s : shelves_) s.coeffs = shelf;
}

// Attack and release are fixed at 0.5 and 60 ms. The shelves are redesigned too, as they depend on
// the same frequency.
void DeEsserPlugin::update() {
  attack_ = one_pole_coefficient(0.0005f * sample_rate_);
  release_ = one_pole_coefficient(0.06f * sample_rate_);
  const BiquadCoeffs hp = design_biquad(BiquadKind::HighPass, params_.value(0), 0.70710677f, 0.0f, sample_rate_);
  for (auto& d : detectors_) d.coeffs = hp;
  design_shelves();
}

bool DeEsserPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void DeEsserPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  const std::uint32_t n = detail::capped_channels(channels);
  detectors_.assign(n, Biquad{});
  shelves_.assign(n, Biquad{});
  // The vectors have just been filled with blank filters, so the detectors need their coefficients
  // before any processing.
  update();
  reset();
}

void DeEsserPlugin::reset() {
  for (auto& d : detectors_) d.clear();
  for (auto& s : shelves_) {
    s.clear();
    // The shelf coefficients belong to a reduction that is set to 0 below; the detectors keep
    // theirs, since those depend only on the frequency and the rate.
    s.coeffs = BiquadCoeffs{};
  }
  envelope_ = 0.0f;
  reduction_ = 0.0f;
  reported_ = 0.0f;
}

namespace {

// One biquad per channel over n samples in place, two channels at a time
// (the single-section kernel of the cascades: Biquad::process exactly).
void run_sections(Biquad* sections, float* const* samples, std::size_t channels, std::size_t n) {
  static_assert(DeEsserPlugin::kChunk == 16, "one unit gain per frame of a chunk: the list below must match");
  static constexpr float kUnity[DeEsserPlugin::kChunk] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // With an odd channel count the last pass runs one channel; the null second entry is then
  // outside the count handed over.
  for (std::size_t c = 0; c < channels; c += 2) {
    Biquad* first[1] = {&sections[c]};
    Biquad* second[1] = {c + 1 < channels ? &sections[c + 1] : nullptr};
    const CascadeChannel pair[2] = {{first, 1, samples[c]}, {second, 1, c + 1 < channels ? samples[c + 1] : nullptr}};
    run_biquad_cascades(pair, c + 1 < channels ? 2 : 1, n, kUnity);
  }
}

}  // namespace

// Each chunk filters the detector band, follows its loudest channel and derives one reduction,
// which sets the shelf for that same chunk. The filters thus change at most once per chunk rather
// than per frame.
void DeEsserPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, detectors_.size(), frames);
  const float range = params_.value(1);
  const float threshold = params_.value(2);
  const bool listen = params_.value(3) >= 0.5f;
  float reported = 0.0f;
  float detected[kMaxChannels][kChunk];
  float* to[kMaxChannels];
  for (std::size_t start = 0; start < ext.frames; start += kChunk) {
    const std::size_t len = std::min(kChunk, ext.frames - start);
    // The detector's band of each channel (in place when listening).
    for (std::size_t c = 0; c < ext.channels; ++c) {
      float* x = buffers[c].data() + start;
      // Without listening the band goes into a copy, as the input is still needed for the shelf.
      // When listening, the filtered band itself is the output and the shelves are not run.
      if (!listen) {
        std::copy_n(x, len, detected[c]);
        x = detected[c];
      }
      to[c] = x;
    }
    run_sections(detectors_.data(), to, ext.channels, len);
    for (std::size_t i = 0; i < len; ++i) {
      float peak = 0.0f;
      for (std::size_t c = 0; c < ext.channels; ++c) peak = std::max(peak, std::fabs(to[c][i]));
      envelope_ = follow(envelope_, peak, attack_, release_);
      if (!std::isfinite(envelope_)) envelope_ = 0.0f;
    }
    const float reduction = std::min(std::max(level_db(envelope_) - threshold, 0.0f), range);
    // Small changes do not pay for a new design: from 3 dB, 3.04 is ignored and 3.06 taken. A
    // return to exactly 0 is taken however small the step, so that no slight cut lingers.
    if (std::fabs(reduction - reduction_) > 0.05f || (reduction == 0.0f && reduction_ != 0.0f)) {
      reduction_ = reduction;
      design_shelves();
    }
    reported = std::max(reported, reduction);
    if (!listen) {
      // These pointers still lead to the detector copies; the shelves have to work on the real
      // buffers.
      for (std::size_t c = 0; c < ext.channels; ++c) to[c] = buffers[c].data() + start;
      run_sections(shelves_.data(), to, ext.channels, len);
    }
  }
  reported_ = reported;
}

// ----------------------------------------------------------------- maximizer

MaximizerPlugin::MaximizerPlugin() : BuiltinPlugin("maximizer") {
  update();
  drive_.jump();
  clear_window();
}

void MaximizerPlugin::update() {
  const auto v = params_.values();
  // The sign is turned round: lowering v[0] to -6 dB drives the signal by about 2.
  const float drive = std::pow(10.0f, -v[0] / 20.0f);
  if (std::isfinite(drive)) drive_.target = drive;
  const float ceiling = std::pow(10.0f, v[1] / 20.0f);
  if (std::isfinite(ceiling)) {
    ceiling_.target = ceiling;
    // The ceiling takes effect at once, while the drive glides.
    ceiling_.jump();
  }
  release_ = ms_coefficient(v[2], sample_rate_);
}

bool MaximizerPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

// Puts the limiter in the state of a long silence: each gain is 1 and sum_ equals the window
// length, so the average starts at 1. time_ goes on just after the single entry's time.
void MaximizerPlugin::clear_window() {
  smoothed_.assign(window_, 1.0f);
  // One slot more than the window, because a new entry is added before the expired one is dropped.
  minima_.assign(window_ + 1, Required{1.0f, 0});
  // An all-ones window: one entry stands for all of them.
  minima_head_ = 0;
  minima_size_ = 1;
  minima_[0] = Required{1.0f, window_ - 1};
  time_ = window_;
  position_ = 0;
  sum_ = static_cast<double>(window_);
  envelope_ = 1.0f;
}

void MaximizerPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  // The window is 1.5 ms, 72 frames at 48 kHz, and at least 1. It is set first because the buffers
  // below and clear_window take their sizes from it.
  window_ = std::max<std::size_t>(static_cast<std::size_t>(std::round(std::max(sample_rate_ * 0.0015f, 0.0f))), 1);
  delays_ = build_delay_lines(detail::capped_channels(channels), window_ + 2);
  driven_.assign(delays_.size() * kChunk, 0.0f);
  history_.assign(window_ - 1 + kChunk, 0.0f);
  const float smoothing = one_pole_coefficient(0.02f * sample_rate_);
  drive_.coefficient = smoothing;
  ceiling_.coefficient = smoothing;
  update();
  reset();
}

void MaximizerPlugin::reset() {
  for (auto& d : delays_) d.clear();
  clear_window();
  drive_.jump();
  ceiling_.jump();
  reported_ = 0.0f;
}

// Limits by looking ahead: the gain each frame needs goes through a sliding minimum, a release and
// a moving average, then meets the audio `window` - 1 frames later. By then the whole average
// consists of values no larger than that frame's need, so the gain has ramped down smoothly in
// time for the peak.
void MaximizerPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, delays_.size(), frames);
  const std::size_t capacity = minima_.size();
  auto wrap = [](std::size_t i, std::size_t size) { return i >= size ? i - size : i; };
  // The recursion's state in locals, out of the buffers' way.
  std::size_t head = minima_head_, size = minima_size_, position = position_;
  std::uint64_t time = time_;
  float envelope = envelope_;
  double sum = sum_;
  Required* minima = minima_.data();
  float* smoothed = smoothed_.data();
  const float release = release_;
  const std::size_t window = window_;
  float smallest = 1.0f;
  float drive[kChunk], ceiling[kChunk], peak[kChunk], gain[kChunk];
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    // Settled smoothers do not move.
    if (drive_.moving() || ceiling_.moving()) {
      for (std::size_t i = 0; i < n; ++i) {
        drive_.step();
        ceiling_.step();
        drive[i] = drive_.current, ceiling[i] = ceiling_.current;
      }
    } else {
      std::fill_n(drive, n, drive_.current), std::fill_n(ceiling, n, ceiling_.current);
    }
    // Each channel driven, and the loudest channel of each frame.
    std::fill_n(peak, n, 0.0f);
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float* x = buffers[c].data() + at;
      float* d = driven_.data() + c * kChunk;
      for (std::size_t i = 0; i < n; ++i) {
        d[i] = detail::finite_or_zero(x[i]) * drive[i];
        peak[i] = std::max(peak[i], std::fabs(d[i]));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // A peak of 2 under a ceiling of 0.9 needs 0.45; quieter frames need no change.
      const float required = peak[i] > ceiling[i] ? ceiling[i] / peak[i] : 1.0f;

      // Window minimum over the last `window` required gains (the queue's
      // positions stay below twice its capacity, so one subtraction wraps them).
      while (size > 0 && minima[wrap(head + size - 1, capacity)].gain >= required) --size;
      // The loop above dropped entries that are no smaller than the new one, as they can no longer
      // be the minimum. Gains thus rise from head to tail: with 0.5 and 0.8 queued, 0.6 removes
      // 0.8 and follows 0.5.
      minima[wrap(head + size, capacity)] = Required{required, time};
      ++size;
      // Drops entries that have left the window. The one just added has the present time, so the
      // queue cannot run empty.
      while (minima[head].time + window <= time) {
        head = wrap(head + 1, capacity);
        --size;
      }
      ++time;
      const float window_gain = minima[head].gain;

      if (window_gain < envelope) {
        // Falls at once and recovers by the release, staying at or below the window's minimum. The
        // average below softens the sudden fall.
        envelope = window_gain;
      } else {
        envelope = window_gain + (envelope - window_gain) * release;
      }
      // Running sum of the average: the new value replaces the one from `window` frames ago.
      sum += static_cast<double>(envelope) - static_cast<double>(smoothed[position]);
      smoothed[position] = envelope;
      if (++position == window) {
        position = 0;
        // Summed afresh once per window, so that rounding errors of the running sum cannot pile
        // up.
        double exact = 0.0;
        for (std::size_t k = 0; k < window; ++k) exact += static_cast<double>(smoothed[k]);
        sum = exact;
      }
      const float g = std::clamp(static_cast<float>(sum / static_cast<double>(window)), 0.0f, 1.0f);
      // A NaN gain sticks once seen, so that the report after the loop shows 144 dB.
      smallest = std::isnan(smallest) ? smallest : (std::isnan(g) ? g : std::min(smallest, g));
      gain[i] = g;
    }
    // Each channel's output: the driven sample `window` - 1 frames back,
    // from the line before the chunk, then from the chunk itself.
    for (std::size_t c = 0; c < ext.channels; ++c) {
      DelayLine& line = delays_[c];
      const float* d = driven_.data() + c * kChunk;
      float* h = history_.data();
      // Read before this chunk is written, while position 1 is still the last sample of the
      // previous chunk. This fills the `window` - 1 samples that come directly before d.
      for (std::size_t k = 0; k + 1 < window; ++k) h[k] = line.at(window - 1 - k);
      std::copy_n(d, n, h + (window - 1));
      line.write(std::span<const float>(d, n));
      float* x = buffers[c].data() + at;
      // The clamp catches what rounding or a lowered ceiling leaves above the limit.
      for (std::size_t i = 0; i < n; ++i) x[i] = std::clamp(h[i] * gain[i], -ceiling[i], ceiling[i]);
    }
  }
  minima_head_ = head, minima_size_ = size, position_ = position, time_ = time;
  envelope_ = envelope;
  sum_ = sum;
  if (std::isnan(smallest)) {
    reported_ = 144.0f;
  } else {
    // The smallest gain of the block as positive dB: 0.5 reports about 6.02.
    reported_ = smallest < 1.0f ? -20.0f * std::log10(smallest) : 0.0f;
  }
}

}  // namespace ostrel::dsp
