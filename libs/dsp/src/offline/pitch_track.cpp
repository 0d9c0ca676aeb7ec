/*
 * Turns a mono buffer into notes in two stages. pitch_frames cuts it into frames that overlap by
 * three quarters and asks yin_pitch for a frequency wherever a frame is loud enough.
 * join_pitch_frames then merges neighbouring frames of equal note, and detect_notes chains the
 * two, passing on the buffer length as the end of a run that is still open.
 */
#include "ostrel/dsp/pitch_track.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::dsp {

namespace {

constexpr std::size_t kMaxPitchFrames = 2000000;

float detection_rate(float rate) { return (std::isfinite(rate) && rate > 0.0f) ? rate : 48000.0f; }

std::size_t frame_length(float rate) {
  // About 46 ms: 44100 Hz gives 2028 samples and a hop of 507.
  const double n = std::floor(0.046 * static_cast<double>(rate));
  return static_cast<std::size_t>(std::clamp(n, 256.0, 8192.0));
}

}  // namespace

std::optional<float> yin_pitch(std::span<const float> x, float rate, float lowest, float highest, float threshold) {
  if (x.size() < 64 || !std::isnormal(rate) || rate < 0.0f) return std::nullopt;
  const float lo = std::max(lowest, 20.0f);
  const float hi = std::max(highest, lowest + 1.0f);
  if (!std::isfinite(lo) || !(hi > 0.0f)) return std::nullopt;
  // Lags are periods in samples. At 44100 Hz, 50 to 1600 Hz means lags 882 down to 27; half the
  // frame is the upper limit.
  const auto longest = std::min<std::size_t>(x.size() / 2, static_cast<std::size_t>(std::floor(rate / lo)));
  const std::size_t shortest = std::max<std::size_t>(2, static_cast<std::size_t>(std::min(std::floor(rate / hi), 1e9f)));
  if (longest <= shortest + 2) return std::nullopt;
  const std::size_t T = longest;
  // Every lag sums the same W differences, so their totals are comparable, and k + T stays inside
  // the frame.
  const std::size_t W = x.size() - T;

  // Difference function, eight lags side by side; each lag still sums in
  // sample order, so the values equal the one-lag-at-a-time loop.
  std::vector<float> d(T + 1, 0.0f);
  std::size_t tau = 1;
  for (; tau + 8 <= T + 1; tau += 8) {
    float acc[8] = {};
    for (std::size_t k = 0; k < W; ++k) {
      const float xk = x[k];
      const float* y = x.data() + k + tau;
      for (std::size_t j = 0; j < 8; ++j) {
        const float diff = xk - y[j];
        acc[j] += diff * diff;
      }
    }
    for (std::size_t j = 0; j < 8; ++j) d[tau + j] = acc[j];
  }
  for (; tau <= T; ++tau) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < W; ++k) {
      const float diff = x[k] - x[k + tau];
      acc += diff * diff;
    }
    d[tau] = acc;
  }

  // Cumulative mean normalised difference d'(0..T).
  std::vector<float> dn(T + 1, 1.0f);
  double running = 0.0;
  for (std::size_t lag = 1; lag <= T; ++lag) {
    running += static_cast<double>(d[lag]);
    // Each difference is divided by the mean of those up to its lag. A constant frame has no
    // differences at all and keeps 1, which reads as no dip.
    dn[lag] = running > 0.0 ? static_cast<float>(static_cast<double>(d[lag]) * static_cast<double>(lag) / running)
                            : 1.0f;
  }

  // Takes the first dip under the threshold, not the deepest, since multiples of the period dip as
  // well; then walks down to its bottom. Stopping before T leaves a neighbour on both sides for
  // the refinement.
  tau = shortest;
  while (tau < T && !(dn[tau] < threshold)) ++tau;
  if (tau >= T) return std::nullopt;
  while (tau + 1 < T && dn[tau + 1] < dn[tau]) ++tau;
  // A dip as deep at a whole fraction of this lag, below the shortest lag,
  // means the fundamental lies above the highest frequency and this lag is a
  // multiple of its period: report nothing rather than a lower octave.
  for (std::size_t k = 2; tau / k >= 2; ++k) {
    // A 2000 Hz tone at 44100 Hz has a period of 22 samples, below the shortest lag 27, so the
    // search stops at 44. Half of that is 22, where the dip shows, and the frame is rejected. The
    // neighbouring lags absorb the rounding.
    const std::size_t sub = (tau + k / 2) / k;
    if (sub >= shortest) continue;
    const float dip = std::min({dn[sub - 1], dn[sub], dn[sub + 1]});
    if (dip < threshold) return std::nullopt;
  }

  const float y0 = dn[tau - 1], y1 = dn[tau], y2 = dn[tau + 1];
  const float curve = y0 - 2.0f * y1 + y2;
  // Vertex of the parabola through the three points: 0.3, 0.1, 0.2 gives 0.05 / 0.3, a shift of
  // 0.17 towards the lower neighbour. A flat curve has no vertex and keeps the whole lag.
  float shift = std::fabs(curve) > 1e-9f ? (y0 - y2) * 0.5f / curve : 0.0f;
  shift = std::clamp(shift, -1.0f, 1.0f);
  const float lag = static_cast<float>(tau) + shift;
  if (!(lag > 0.0f)) return std::nullopt;
  return rate / lag;
}

std::vector<PitchFrame> pitch_frames(std::span<const float> samples, float sample_rate) {
  const float rate = detection_rate(sample_rate);
  const std::size_t n = frame_length(rate);
  const std::size_t hop = n / 4;
  std::vector<PitchFrame> frames;
  // A tail shorter than a frame is not analysed.
  for (std::size_t p = 0; p + n <= samples.size() && frames.size() < kMaxPitchFrames; p += hop) {
    const auto frame = samples.subspan(p, n);
    double sum = 0.0;
    for (float v : frame) sum += static_cast<double>(v) * static_cast<double>(v);
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
    PitchFrame f{p, false, 0, rms};
    // Frames at or below about -40 dB relative to 1.0 skip the search and stay unvoiced.
    if (rms > 0.01f) {
      if (const auto hz = yin_pitch(frame, rate, 50.0f, 1600.0f, 0.15f)) {
        // 440 Hz is note 69, and each octave is 12 notes: 220 Hz gives 57.
        const double midi = 12.0 * std::log2(static_cast<double>(*hz) / 440.0) + 69.0;
        f.voiced = true;
        f.note = static_cast<std::uint8_t>(std::clamp(std::round(midi), 0.0, 127.0));
      }
    }
    frames.push_back(f);
  }
  return frames;
}

std::vector<DetectedNote> detect_notes(std::span<const float> samples, float sample_rate) {
  return join_pitch_frames(pitch_frames(samples, sample_rate), samples.size());
}

std::vector<DetectedNote> join_pitch_frames(std::span<const PitchFrame> frames, std::uint64_t length) {
  std::vector<DetectedNote> notes;
  std::size_t i = 0;
  while (i < frames.size()) {
    if (!frames[i].voiced) {
      ++i;
      continue;
    }
    std::size_t j = i;
    float peak = 0.0f;
    while (j < frames.size() && frames[j].voiced && frames[j].note == frames[i].note) {
      peak = std::max(peak, frames[j].rms);
      ++j;
    }
    // Shorter runs are dropped without bridging their neighbours: 60 60 60 62 60 60 60 gives two
    // separate notes 60.
    if (j - i >= 3) {
      // Frames overlap, so the note ends where the first differing frame starts, not where its own
      // last frame ends.
      const std::uint64_t end = j < frames.size() ? frames[j].start : length;
      // Maps the loudest frame to 40..127: an rms of 0.25 gives 83, and 0.5 or more gives 127.
      const float v = std::floor(std::min(2.0f * peak, 1.0f) * 87.0f + 40.0f);
      notes.push_back({frames[i].start, end, frames[i].note, static_cast<std::uint8_t>(std::min(v, 127.0f))});
    }
    i = std::max(i + 1, j);
  }
  return notes;
}

}  // namespace ostrel::dsp
