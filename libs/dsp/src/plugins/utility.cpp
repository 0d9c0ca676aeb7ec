/*
 * Implements small utility processors: gain, trim, polarity inversion, DC removal, a test signal
 * generator and dither. Each limits its work to the channels counted in prepare and the extent of
 * the buffers. Gain, trim and generator only set targets when a parameter changes and let process
 * glide to them, while prepare jumps straight there. DC removal and dither carry state per channel
 * from block to block, and the generator overwrites its input.
 */
#include "utility.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "common.hpp"

namespace ostrel::dsp {

namespace {

constexpr float kTwoPi = 6.2831855f;
// Smoothing times in seconds; multiplied by the rate they become samples, 0.02 * 48000 = 960.
constexpr float k20Ms = 0.020000001f;
constexpr float k10Ms = 0.010000001f;

// The utilities' dB law: silence at or below -96 dB. A non-finite result
// keeps the previous gain.
void set_gain_target(SmoothedValue& s, float gain) {
  if (std::isfinite(gain)) s.target = gain;
}

}  // namespace

// Shared by gain and trim. While the gain moves it steps once per frame, outside the channel loop,
// so that channels stay matched.
void apply_smoothed_gain(SmoothedValue& gain, ChannelBuffers buffers, std::size_t prepared, std::size_t frames) {
  const auto ext = detail::extent(buffers, prepared, frames);
  if (gain.moving()) {
    for (std::size_t i = 0; i < ext.frames; ++i) {
      gain.step();
      for (std::size_t c = 0; c < ext.channels; ++c) buffers[c][i] *= gain.current;
    }
  } else if (gain.current != 1.0f) {
    // A settled gain needs no stepping and runs channel by channel; a gain of exactly 1 leaves the
    // buffers untouched.
    const float g = gain.current;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      float* x = buffers[c].data();
      for (std::size_t i = 0; i < ext.frames; ++i) x[i] *= g;
    }
  }
}

// ---------------------------------------------------------------------- gain

GainPlugin::GainPlugin() : BuiltinPlugin("gain") {}

void GainPlugin::update() { set_gain_target(gain_, detail::db_to_gain(params_.value(0), -96.0f)); }

void GainPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  const float rate = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  gain_.coefficient = one_pole_coefficient(rate * k20Ms);
  // Sets the target that the jump then takes over, so playback starts without a fade.
  update();
  gain_.jump();
}

bool GainPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void GainPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  apply_smoothed_gain(gain_, buffers, channels_, frames);
}

// ---------------------------------------------------------------------- trim

TrimPlugin::TrimPlugin() : BuiltinPlugin("trim") {}

void TrimPlugin::update() {
  // The polarity is part of the gain, so flipping it glides through 0 instead of jumping.
  const float sign = params_.value(1) >= 0.5f ? -1.0f : 1.0f;
  set_gain_target(gain_, sign * detail::db_to_gain(params_.value(0), -96.0f));
}

void TrimPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  const float rate = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  gain_.coefficient = one_pole_coefficient(rate * k10Ms);
  update();
  gain_.jump();
}

bool TrimPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

void TrimPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  apply_smoothed_gain(gain_, buffers, channels_, frames);
}

// -------------------------------------------------------------------- invert

void InvertPlugin::prepare(float, std::uint32_t, std::uint32_t channels) {
  channels_ = detail::capped_channels(channels);
}

// Has no smoothing, so the flip is immediate.
void InvertPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  for (std::size_t c = 0; c < ext.channels; ++c) {
    float* x = buffers[c].data();
    // Flip the sign bit itself: 0 becomes -0 and NaN keeps its payload.
    for (std::size_t i = 0; i < ext.frames; ++i)
      x[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x[i]) ^ 0x80000000u);
  }
}

// --------------------------------------------------------- DC offset removal

DcOffsetRemovalPlugin::DcOffsetRemovalPlugin() : BuiltinPlugin("dc_offset_removal") {}

// Feedback factor of the DC blocker; it moves closer to 1 as the cutoff falls. 10 Hz at 48000 Hz
// gives about 0.9987.
float DcOffsetRemovalPlugin::coefficient() const {
  const float rate = effective_sample_rate(sample_rate_);
  const float cutoff = params_.value(0);
  // 31.415928 is two pi times 5, so a non-finite cutoff acts as 5 Hz.
  if (!std::isfinite(cutoff)) return std::exp(-31.415928f / rate);
  return std::exp(-kTwoPi * std::clamp(cutoff, 0.1f, 1000.0f) / rate);
}

void DcOffsetRemovalPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  // Stored before coefficient() is called below, which reads it. Assigning the channels also
  // clears their history.
  sample_rate_ = effective_sample_rate(sample_rate);
  channels_.assign(detail::capped_channels(channels), Channel{coefficient(), 0.0f, 0.0f});
}

void DcOffsetRemovalPlugin::reset() {
  for (auto& c : channels_) c.previous_input = c.previous_output = 0.0f;
}

bool DcOffsetRemovalPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  const float r = coefficient();
  // Only the factor changes; keeping the history avoids a jump in the output.
  for (auto& c : channels_) c.coefficient = r;
  return true;
}

namespace {

// Four 32-bit lanes. Comparing f4 values gives all-ones or all-zeros lanes, and casts between the
// types keep the bits, so a mask can be ANDed onto floats.
typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// Up to four channels of the blocker side by side, one lane each. A flushed
// previous output is the raw one unless flushing took something other than
// +0, so the recursion runs on the raw value and only such frames (decaying
// into silence, after a non-finite sample) take the flushed one: the flush
// test leaves the recursion's path.
template <std::size_t L>
void dc_block_lanes(float* const* x, DcOffsetRemovalPlugin::Channel* const* ch, std::size_t frames) {
  // Lanes beyond L stay 0 throughout, and a +0 result never triggers the flush test.
  float r[4] = {}, pi[4] = {}, po[4] = {};
  for (std::size_t l = 0; l < L; ++l)
    r[l] = ch[l]->coefficient, pi[l] = ch[l]->previous_input, po[l] = ch[l]->previous_output;
  const f4 coefficient{r[0], r[1], r[2], r[3]};
  f4 previous_in{pi[0], pi[1], pi[2], pi[3]}, previous_out{po[0], po[1], po[2], po[3]};
  // Clears the sign bit. Comparisons with NaN are false, so "<= FLT_MAX" rejects both NaN and
  // infinity.
  auto magnitude = [](f4 v) { return (f4)((i4)v & 0x7fffffff); };
  for (std::size_t i = 0; i < frames; ++i) {
    float t[4] = {};
    for (std::size_t l = 0; l < L; ++l) t[l] = x[l][i];
    // Non-finite input is replaced by 0 next, before it can enter the state.
    f4 in{t[0], t[1], t[2], t[3]};
    in = (f4)((i4)in & (magnitude(in) <= FLT_MAX));
    const f4 step = in - previous_in;
    // Output is the change in input plus the decayed last output. A constant input of 1 with
    // factor 0.99 gives 1, 0.99, 0.9801 and so on towards 0.
    const f4 y = coefficient * previous_out + step;
    // Values of 1e-25 or less and non-finite ones become 0 in the output.
    const i4 keep = (magnitude(y) > 1e-25f) & (magnitude(y) <= FLT_MAX);
    f4 out = (f4)((i4)y & keep);
    previous_in = in;
    previous_out = y;
    // movmskps gathers the top bit of each lane, so 0xf means that every lane was either kept or
    // exactly +0.
    if (__builtin_expect(__builtin_ia32_movmskps((f4)(keep | ((i4)y == 0))) != 0xf, 0)) previous_out = out;
    for (std::size_t l = 0; l < L; ++l) x[l][i] = out[l];
  }
  // The state holds the flushed output, as the recursion used it.
  const f4 last = (f4)((i4)previous_out & ((magnitude(previous_out) > 1e-25f) & (magnitude(previous_out) <= FLT_MAX)));
  for (std::size_t l = 0; l < L; ++l) ch[l]->previous_input = previous_in[l], ch[l]->previous_output = last[l];
}

}  // namespace

void DcOffsetRemovalPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_.size(), frames);
  // Channels go in groups of four with the rest in a smaller last group: six channels run as 4 and
  // 2.
  for (std::size_t first = 0; first < ext.channels; first += 4) {
    float* x[4];
    Channel* ch[4];
    const std::size_t used = std::min<std::size_t>(4, ext.channels - first);
    for (std::size_t l = 0; l < used; ++l) x[l] = buffers[first + l].data(), ch[l] = &channels_[first + l];
    // The lane count is a template argument, which fixes the length of the inner loops at compile
    // time.
    switch (used) {
      case 1:
        dc_block_lanes<1>(x, ch, ext.frames);
        break;
      case 2:
        dc_block_lanes<2>(x, ch, ext.frames);
        break;
      case 3:
        dc_block_lanes<3>(x, ch, ext.frames);
        break;
      default:
        dc_block_lanes<4>(x, ch, ext.frames);
        break;
    }
  }
}

// ---------------------------------------------------------- signal generator

SignalGeneratorPlugin::SignalGeneratorPlugin() : BuiltinPlugin("signal_generator") {}

void SignalGeneratorPlugin::update() {
  set_gain_target(level_, detail::db_to_gain(params_.value(2), -96.0f));
  const float freq = params_.value(1);
  // A non-finite frequency keeps the last target.
  if (std::isfinite(freq)) frequency_.target = freq;
}

void SignalGeneratorPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  level_.coefficient = frequency_.coefficient = one_pole_coefficient(sample_rate_ * k20Ms);
  // Has to come before reset, which jumps to the targets set here.
  update();
  reset();
}

// Restarts the phase and clears the pink filter, but leaves the noise generator's state running.
void SignalGeneratorPlugin::reset() {
  phase_ = 0.0f;
  pink_.fill(0.0f);
  level_.jump();
  frequency_.jump();
}

bool SignalGeneratorPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

namespace {

// Two-sample polynomial band-limited step.
float blep(float t, float dt) {
  // A stopped phase has no edge to smooth.
  if (dt <= 0.0f) return 0.0f;
  // Just after the wrap: dt = 0.1 and t = 0.02 give x = 0.2 and a correction of -0.64.
  if (t < dt) {
    const float x = t / dt;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - dt) {
    const float x = (t - 1.0f) / dt;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

}  // namespace

void SignalGeneratorPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  const float wv = params_.value(0);
  // Negative and non-finite choices give 0, the sine, as do values above 5.
  int waveform = (std::isfinite(wv) && wv > 0.0f) ? static_cast<int>(std::round(wv)) : 0;
  if (waveform > 5) waveform = 0;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    level_.step();
    frequency_.step();
    // Cycles per sample: 1000 Hz at 48000 Hz is about 0.0208. The cap stays below half a cycle, so
    // one subtraction wraps the phase.
    float dt = frequency_.current / sample_rate_;
    dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.49f) : 0.0f;
    const float p = phase_;
    float value = 0.0f;
    switch (waveform) {
      case 0:
        value = std::sin(kTwoPi * p);
        break;
      case 1: {
        // Half a cycle ahead, which puts the falling edge at p2 = 0 where blep can smooth it.
        float p2 = p + 0.5f;
        if (p2 >= 1.0f) p2 -= 1.0f;
        value = (p < 0.5f ? 1.0f : -1.0f) + blep(p, dt) - blep(p2, dt);
        break;
      }
      case 2:
        value = (2.0f * p - 1.0f) - blep(p, dt);
        break;
      case 3: {
        // The quarter-cycle shift makes the triangle start at 0 and rise, like the sine.
        float u = p + 0.25f;
        if (u >= 1.0f) u -= 1.0f;
        value = 1.0f - 4.0f * std::fabs(u - 0.5f);
        break;
      }
      case 4:
        value = detail::uniform(noise_);
        break;
      // Pink noise: one white value feeds several one-pole filters with different decay rates, and
      // their sum falls off towards high frequencies.
      default: {
        const float v = detail::uniform(noise_);
        auto& b = pink_;
        b[0] = 0.99886f * b[0] + 0.0555179f * v;
        b[1] = 0.99332f * b[1] + 0.0750759f * v;
        b[2] = 0.969f * b[2] + 0.153852f * v;
        b[3] = 0.8665f * b[3] + 0.3104856f * v;
        b[4] = 0.55f * b[4] + 0.5329522f * v;
        b[5] = -0.7616f * b[5] - 0.016898f * v;
        value = std::clamp(0.11f * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * v), -1.0f, 1.0f);
        // Stored after the sum, so this term adds the previous frame's noise.
        b[6] = 0.115926f * v;
        break;
      }
    }
    // Advances under the noise waveforms too, so a change back to a tone picks up a running phase.
    phase_ = p + dt;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    const float out = value * level_.current;
    for (std::size_t c = 0; c < ext.channels; ++c) buffers[c][i] = out;
  }
}

// -------------------------------------------------------------------- dither

DitherPlugin::DitherPlugin() : BuiltinPlugin("dither") {}

void DitherPlugin::prepare(float, std::uint32_t, std::uint32_t channels) {
  errors_.assign(detail::capped_channels(channels), 0.0f);
}

void DitherPlugin::reset() { std::fill(errors_.begin(), errors_.end(), 0.0f); }

void DitherPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, errors_.size(), frames);
  const float bits_value = params_.value(0);
  // Choice 0, 1 or 2 for 16, 20 or 24 bits; anything else gives 16.
  int index = (std::isfinite(bits_value) && bits_value > 0.0f) ? static_cast<int>(std::round(bits_value)) : 0;
  if (index > 2) index = 0;
  static constexpr int kBits[] = {16, 20, 24};
  // Step size for a range of -1 to 1: 16 bits gives 2^-15.
  const float q = std::ldexp(1.0f, 1 - kBits[index]);
  const bool shaping = params_.value(1) >= 0.5f;
  for (std::size_t c = 0; c < ext.channels; ++c) {
    float* x = buffers[c].data();
    float& error = errors_[c];
    for (std::size_t i = 0; i < ext.frames; ++i) {
      const float in = x[i];
      // Exact silence stays silent instead of gaining dither noise, and the carried error is
      // dropped with it. Non-finite samples are treated the same way.
      if (in == 0.0f || !std::isfinite(in)) {
        x[i] = 0.0f;
        error = 0.0f;
        continue;
      }
      // Taking off the previous frame's error pushes the rounding noise towards high frequencies.
      const float h = shaping ? in - error : in;
      // Two independent draws, since the sum of two uniform values has a triangular distribution.
      const float u1 = detail::uniform(noise_);
      const float u2 = detail::uniform(noise_);
      // Adds the dither and rounds to a multiple of q. If h is 2.3 q and the dither 0.4 q, y is 3
      // q and the error 0.7 q.
      const float y = std::round((0.5f * (u2 + u1) * q + h) / q) * q;
      error = y - h;
      // The top is one step below 1, the largest positive code of a signed format. The error was
      // taken before this limit, so clipping does not feed into the next sample.
      x[i] = std::clamp(y, -1.0f, 1.0f - q);
    }
  }
}

}  // namespace ostrel::dsp
