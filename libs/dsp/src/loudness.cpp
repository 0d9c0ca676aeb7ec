/*
 * Measures gated loudness and true peak of a multichannel stream. process runs each sample through
 * a shelf and a high-pass section and sums the squares per channel, while the unfiltered sample
 * feeds a four-phase interpolator for the peak. Every 0.1 s end_block folds the weighted channel
 * energies into one ring entry, and the mean of the last four entries is counted in a histogram of
 * level bins. integrated works from that histogram alone, so its cost does not grow with the
 * length of the input.
 */
#include "ostrel/dsp/loudness.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ostrel::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;

// New filter state: 0 when not finite or at most 1e-25 in magnitude, so the
// recursion never holds denormals or poison.
inline float flush_state(float v) {
  // Both comparisons are false for NaN, and infinity fails the upper one, so each of them falls
  // through to 0.
  const float a = std::fabs(v);
  return (a > 1e-25f && a <= FLT_MAX) ? v : 0.0f;
}

// One transposed direct-form II section; a non-finite output clears it.
inline float run_stage(float b0, float b1, float b2, float a1, float a2, float x, float& z1, float& z2) {
  const float y = b0 * x + z1;
  // The caller squares and sums this output, so a single infinite value would spoil the energy of
  // the whole block.
  if (!std::isfinite(y)) {
    z1 = z2 = 0.0f;
    return 0.0f;
  }
  // z1 needs the previous z2, so it has to be updated first.
  z1 = flush_state(b1 * x - a1 * y + z2);
  z2 = flush_state(b2 * x - a2 * y);
  return y;
}

}  // namespace

float loudness_channel_weight(const SpeakerPosition& speaker) {
  if (speaker.lfe) return 0.0f;
  // Written as a negation so that a NaN elevation also gets weight 1.
  if (!(std::fabs(speaker.elevation) < 30.0f)) return 1.0f;
  float az = std::fabs(std::fmod(speaker.azimuth, 360.0f));
  // Folds the angle to 0..180 on either side: -110 and 250 both become 110, which lies in the
  // 60..120 range weighted 1.41.
  if (az > 180.0f) az = 360.0f - az;
  return (az >= 60.0f && az <= 120.0f) ? 1.41f : 1.0f;
}

std::vector<float> loudness_weights_for_format(std::uint8_t format) {
  const SpeakerLayout layout = format_speaker_layout(format);
  std::vector<float> weights;
  weights.reserve(layout.count);
  for (const auto& s : layout.view()) weights.push_back(loudness_channel_weight(s));
  return weights;
}

LoudnessMeter::LoudnessMeter(float sample_rate, std::span<const float> weights) { init(sample_rate, weights); }

void LoudnessMeter::init(float sample_rate, std::span<const float> weights) {
  rate_ = (!std::isfinite(sample_rate) || sample_rate < 1000.0f) ? 48000.0f : std::min(sample_rate, 1536000.0f);
  // There is at least one channel even for an empty weight list; weights past kMaxChannels are
  // dropped.
  const std::size_t count = std::clamp<std::size_t>(weights.size(), 1, kMaxChannels);
  channels_.assign(count, Channel{});
  weight_view_.assign(count, 1.0f);
  for (std::size_t k = 0; k < count && k < weights.size(); ++k) {
    const float w = weights[k];
    // A weight of 0 takes the channel out of the loudness only; its samples still count towards
    // the true peak.
    channels_[k].weight = (std::isfinite(w) && w > 0.0f) ? w : 0.0f;
    weight_view_[k] = channels_[k].weight;
  }

  // K-weighting, designed in double at the effective rate.
  const double fs = rate_;
  // The cap keeps the tangent below its pole at half the rate. At 1000 Hz the shelf's 1682 Hz
  // would lie past that pole, so 490 Hz is used.
  auto k_of = [fs](double f0) { return std::tan(kPi * std::min(f0, 0.49 * fs) / fs); };
  {
    const double f0 = 1681.974450955533, q = 0.7071752369554196;
    const double vh = 1.5848647011308556, vb = 1.2587209302325617;
    const double k = k_of(f0);
    const double a0 = 1.0 + k / q + k * k;
    // The gain runs from 1 at 0 Hz to vh, about +4 dB, at half the rate.
    shelf_ = Stage{static_cast<float>((vh + vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - vh) / a0),
                   static_cast<float>((vh - vb * k / q + k * k) / a0), static_cast<float>(2.0 * (k * k - 1.0) / a0),
                   static_cast<float>((1.0 - k / q + k * k) / a0)};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = k_of(f0);
    const double a0 = 1.0 + k / q + k * k;
    // The numerator 1, -2, 1 puts a double zero at 0 Hz, so a constant offset adds no lasting
    // energy. It is not divided by a0.
    highpass_ = Stage{1.0f, -2.0f, 1.0f, static_cast<float>(2.0 * (k * k - 1.0) / a0),
                      static_cast<float>((1.0 - k / q + k * k) / a0)};
  }

  block_len_ = static_cast<std::uint32_t>(std::max(std::round(0.1f * rate_), 1.0f));
  in_block_ = 0;
  ring_.fill(0.0);
  ring_pos_ = ring_count_ = 0;
  bin_count_.assign(kAllBins, 0);
  bin_energy_.assign(kAllBins, 0.0);
  true_peak_ = 0.0f;

  // Four-phase interpolator: a Blackman-windowed sinc of 48 taps.
  for (int i = 0; i < 48; ++i) {
    // The taps lie a quarter of a sample apart and, their number being even, none falls exactly on
    // the centre.
    const double x = (i - 23.5) * 0.25;
    const double px = kPi * x;
    const double s = std::fabs(px) < 1e-12 ? 1.0 : std::sin(px) / px;
    const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / 47.0) + 0.08 * std::cos(4.0 * kPi * i / 47.0);
    // Deals the taps out to the phases in turn: tap 5 becomes coefficient 1 of phase 1.
    table_[i % 4][i / 4] = static_cast<float>(w * s);
  }
  for (auto& phase : table_) {
    float sum = 0.0f;
    for (float c : phase) sum += c;
    // Each phase is scaled to sum to 1, so a steady signal keeps its level in all four.
    if (std::fabs(sum) > 1e-6f)
      for (float& c : phase) c /= sum;
  }
  // The same coefficients with the tap index first, the order in which process reads them.
  for (std::size_t t = 0; t < 12; ++t)
    for (std::size_t p = 0; p < 4; ++p) taps_[t][p] = table_[p][t];
}

std::span<const float> LoudnessMeter::weights() const { return weight_view_; }

void LoudnessMeter::process(std::span<const std::span<const float>> buffers, std::size_t frames) {
  const std::size_t used = std::min(buffers.size(), channels_.size());
  for (std::size_t k = 0; k < used; ++k) frames = std::min(frames, buffers[k].size());
  // A channel count above the buffers given still advances the blocks.
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t k = 0; k < used; ++k) {
      Channel& ch = channels_[k];
      const float raw = buffers[k][j];
      const float x = std::isfinite(raw) ? raw : 0.0f;
      const float y1 = run_stage(shelf_.b0, shelf_.b1, shelf_.b2, shelf_.a1, shelf_.a2, x, ch.z[0], ch.z[1]);
      const float y2 =
          run_stage(highpass_.b0, highpass_.b1, highpass_.b2, highpass_.a1, highpass_.a2, y1, ch.z[2], ch.z[3]);
      ch.energy += static_cast<double>(y2) * static_cast<double>(y2);

      // history runs from newest to oldest, matching the tap order.
      for (std::size_t t = 11; t > 0; --t) ch.history[t] = ch.history[t - 1];
      ch.history[0] = x;
      // Four independent sums, each in tap order: the same values as one
      // phase at a time, but they run side by side.
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t t = 0; t < 12; ++t)
        for (std::size_t p = 0; p < 4; ++p) acc[p] += taps_[t][p] * ch.history[t];
      // Starting from the sample itself keeps the true peak from falling below the sample peak, as
      // no phase reproduces the input samples exactly.
      float candidate = std::fabs(x);
      for (float v : acc) {
        const float a = std::fabs(v);
        if (a > candidate) candidate = a;  // NaN never wins
      }
      if (candidate > true_peak_) true_peak_ = candidate;
    }
    // in_block_ carries over between calls, so the block boundaries do not depend on how the
    // stream is cut into buffers.
    if (++in_block_ >= block_len_) end_block();
  }
}

void LoudnessMeter::end_block() {
  double energy = 0.0;
  const double n = static_cast<double>(in_block_);
  for (auto& ch : channels_) {
    energy += static_cast<double>(ch.weight) * ch.energy / n;
    ch.energy = 0.0;
  }
  in_block_ = 0;
  ring_[ring_pos_] = energy;
  ring_pos_ = (ring_pos_ + 1) % 4;
  if (ring_count_ < 4) ++ring_count_;
  // Four blocks make a 0.4 s window that moves on by 0.1 s. Input shorter than four blocks adds
  // nothing to the histogram.
  if (ring_count_ < 4) return;
  const double h = (ring_[0] + ring_[1] + ring_[2] + ring_[3]) / 4.0;
  if (!(h > 1e-20)) return;
  const double l = 10.0 * std::log10(h) - 0.691;
  const float lf = static_cast<float>(l);
  // The absolute gate: windows at or below -70 LUFS are never counted.
  if (!(lf > -70.0f)) return;
  // A block under +20 LUFS stays in the -70..+20 bins even where the float
  // division rounds it up to the next step.
  const float pos = std::min((lf + 70.0f) / 0.05f, static_cast<float>(kAllBins - 1));
  const std::size_t last = lf < 20.0f ? kBins - 1 : kAllBins - 1;
  const std::size_t bin = std::min<std::size_t>(static_cast<std::size_t>(pos), last);
  bin_count_[bin] += 1;
  // The exact energy is kept beside the count, so the averages in integrated do not suffer from
  // the bin width.
  bin_energy_[bin] += h;
}

float LoudnessMeter::bin_level(std::size_t i) const {
  // The open-ended top bin has no centre to speak for its blocks.
  if (i == kAllBins - 1) {
    // integrated skips empty bins before it asks for their level, so the count is not 0 here.
    const double mean = bin_energy_[i] / static_cast<double>(bin_count_[i]);
    return static_cast<float>(10.0 * std::log10(mean) - 0.691);
  }
  // Bin 940, for example, covers -23.00 to -22.95 and is represented by -22.975.
  return -70.0f + 0.05f * (static_cast<float>(i) + 0.5f);
}

float LoudnessMeter::integrated() const {
  std::uint64_t n = 0;
  double e = 0.0;
  for (std::size_t i = 0; i < kAllBins; ++i) {
    n += bin_count_[i];
    e += bin_energy_[i];
  }
  if (n == 0) return kSilence;
  const double mean = e / static_cast<double>(n);
  // The relative gate lies 10 below the level of all counted windows: a mean of -20 LUFS gives a
  // gate of -30.
  const float gate = mean <= 1e-20 ? -154.0f : static_cast<float>(10.0 * std::log10(mean) - 0.691) - 10.0f;
  std::uint64_t n2 = 0;
  double e2 = 0.0;
  for (std::size_t i = 0; i < kAllBins; ++i) {
    if (bin_count_[i] == 0) continue;
    // A bin passes or fails as a whole, judged by its level.
    if (bin_level(i) > gate) {
      n2 += bin_count_[i];
      e2 += bin_energy_[i];
    }
  }
  if (n2 == 0) return kSilence;
  const double mean2 = e2 / static_cast<double>(n2);
  if (mean2 <= 1e-20) return kSilence;
  return static_cast<float>(10.0 * std::log10(mean2) - 0.691);
}

float LoudnessMeter::true_peak_db() const {
  float peak = true_peak_;
  if (std::isnan(peak)) return kSilence;
  // Finite but huge samples can overflow the interpolator sums; the cap keeps the result finite,
  // near 770 dB.
  if (std::isinf(peak)) peak = FLT_MAX;
  // A peak of 0 gives minus infinity here, which max replaces with kSilence.
  return std::max(20.0f * std::log10(peak), kSilence);
}

}  // namespace ostrel::dsp
