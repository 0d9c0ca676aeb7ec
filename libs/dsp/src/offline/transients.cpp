/*
 * Finds onset positions in multichannel audio in two stages. Overlapping windowed FFTs first
 * reduce each frame to an energy and a strength, the summed rise in log band level since the
 * previous frame. Peaks of that strength curve are then picked, and the raw samples around each
 * one are searched for the exact position. Both per-frame arrays must be complete before picking
 * starts, because a peak is judged against later frames as well as earlier ones.
 */
#include "ostrel/dsp/transients.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "ostrel/dsp/fft.hpp"
#include "plugins/common.hpp"

namespace ostrel::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kMaxTransientChannels = 64;

struct Band {
  std::vector<std::pair<std::size_t, float>> bins;  // (bin, weight)
};

// Builds overlapping triangular bands with edges a 24th of an octave apart. At 48 kHz and 1024
// points a bin is 46.875 Hz wide, so many low edges round to the same bin; keeping only strictly
// larger ones ensures lo < c < hi.
std::vector<Band> make_bands(float rate, std::size_t fft_size) {
  const float bin_width = rate / static_cast<float>(fft_size);
  // Staying at or below 0.45 of the rate keeps bin numbers under N/2, so they can index the
  // magnitude array directly.
  const float top = std::min(0.45f * rate, 20000.0f);
  std::vector<std::size_t> edges;
  for (float f = 30.0f; f <= top; f *= 1.0293022f) {
    const auto edge = static_cast<std::size_t>(std::round(f / bin_width));
    if (edges.empty() || edge > edges.back()) edges.push_back(edge);
  }
  std::vector<Band> bands;
  for (std::size_t i = 0; i + 2 < edges.size(); ++i) {
    const std::size_t lo = edges[i], c = edges[i + 1], hi = edges[i + 2];
    Band band;
    float sum = 0.0f;
    for (std::size_t b = lo; b <= hi; ++b) {
      // Weight climbs from 0 at lo to 1 at c and falls back to 0 at hi. Edges 10, 12, 14 give bins
      // 11, 12, 13 weights 0.5, 1, 0.5, or 0.25, 0.5, 0.25 once normalised.
      const float w = b <= c ? static_cast<float>(b - lo) / static_cast<float>(std::max<std::size_t>(c - lo, 1))
                             : static_cast<float>(hi - b) / static_cast<float>(std::max<std::size_t>(hi - c, 1));
      if (w == 0.0f) continue;
      band.bins.emplace_back(b, w);
      sum += w;
    }
    if (!(sum > 0.0f)) continue;
    for (auto& bw : band.bins) bw.second /= sum;
    bands.push_back(std::move(band));
  }
  return bands;
}

}  // namespace

// Returns strictly increasing sample positions. Input shorter than one frame gives an empty list;
// an error comes only from creating the FFT.
tl::expected<std::vector<std::uint64_t>, std::string> detect_transients(std::span<const std::vector<float>> channels,
                                                                        float sample_rate, float sensitivity) {
  std::vector<std::uint64_t> onsets;
  const float r = (!std::isfinite(sample_rate) || sample_rate < 1000.0f) ? 48000.0f : std::min(sample_rate, 1536000.0f);
  const float s = std::isfinite(sensitivity) ? std::clamp(sensitivity, 0.0f, 1.0f) : 0.5f;

  // About 12 ms, rounded up to a power of two: at 48 kHz n is 576, so N is 1024 and hop 256. The
  // floor of 64 keeps hop at 16 or more, so the divisions by it below never meet zero.
  std::size_t n = static_cast<std::size_t>(0.012f * r);
  if (n < 65) n = 64;
  n = std::min<std::size_t>(n, 8192);
  std::size_t fft_size = 1;
  while (fft_size < n) fft_size <<= 1;
  const std::size_t N = fft_size;
  const std::size_t hop = N / 4;

  std::size_t length = 0;
  for (const auto& c : channels) length = std::max(length, c.size());
  if (channels.empty() || length < N) return onsets;

  // The channels are read where they are, a non-finite sample counting as
  // silence: a working copy of a long input costs more than the search.
  const std::size_t K = std::min(channels.size(), kMaxTransientChannels);
  const std::span<const std::vector<float>> x = channels.first(K);

  const std::size_t frames = (length - N) / hop + 1;
  const auto hf = static_cast<std::int64_t>(hop);
  const std::int64_t pre_max = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.03f * r) / hf);
  // The search loop excludes its end, so the extra 1 makes the neighbourhood symmetric: five
  // frames on either side at 48 kHz.
  const std::int64_t post_max = pre_max + 1;
  const std::int64_t pre_avg = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.1f * r) / hf);
  const std::int64_t post_avg = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.07f * r) / hf) + 1;
  // Sensitivity 0, 0.5 and 1 give thresholds of 10, 2.5 and 0.625.
  const float delta = 2.5f * std::pow(2.0f, (0.5f - s) * 4.0f);
  const std::int64_t before_len = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.006f * r));
  const std::int64_t after_len = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.003f * r));
  const std::int64_t slope_len = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.0005f * r));

  auto fft = ComplexFft::create(N);
  if (!fft) return tl::unexpected(fft.error());
  std::vector<float> window(N);
  for (std::size_t i = 0; i < N; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(N)));
  const auto bands = make_bands(r, N);
  const std::size_t half = N / 2;
  std::vector<float> power(half + 1), magnitude(half + 1);
  std::vector<float> levels(bands.size()), prev_levels(bands.size());
  std::vector<float> strength(frames, 0.0f), energy(frames, 0.0f);
  // A full-scale sine centred on a bin reaches N/4 under this window, which maps to 10000 and a
  // level near 4. The 1 added before the logarithm keeps silence at 0.
  const float level_scale = 10000.0f / (0.25f * static_cast<float>(N));
  const float inv_k = 1.0f / static_cast<float>(K);

  for (std::size_t t = 0; t < frames; ++t) {
    std::fill(power.begin(), power.end(), 0.0f);
    const std::size_t start = t * hop;
    for (const auto& ch : x) {
      if (start >= ch.size()) continue;  // all zeros: adds nothing
      auto buf = fft->data();
      const std::size_t inside = std::min(N, ch.size() - start);
      const float* in = ch.data() + start;
      for (std::size_t i = 0; i < inside; ++i) buf[i] = std::complex<float>(detail::finite_or_zero(in[i]) * window[i], 0.0f);
      // The transform overwrites the buffer, so without this the tail would hold results from an
      // earlier run.
      for (std::size_t i = inside; i < N; ++i) buf[i] = std::complex<float>(0.0f, 0.0f);
      fft->forward();
      // Averaging power rather than samples stops channels of opposite polarity from cancelling.
      for (std::size_t k = 0; k <= half; ++k) power[k] += std::norm(buf[k]) * inv_k;
    }
    float e = 0.0f;
    for (float p : power) e += p;
    energy[t] = e;
    // Bins are shared by neighbouring bands: one square root each.
    for (std::size_t k = 0; k <= half; ++k) magnitude[k] = std::sqrt(power[k]);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      float m = 0.0f;
      for (const auto& [bin, w] : bands[b].bins) m += w * magnitude[bin];
      levels[b] = std::log10(level_scale * m + 1.0f);
    }
    if (t > 0) {
      float flux = 0.0f;
      for (std::size_t b = 0; b < bands.size(); ++b) {
        // Comparing with the highest of the neighbouring bands in the previous frame keeps a tone
        // that merely slides into the next band from counting as a rise.
        float u = std::max(0.0f, prev_levels[b]);
        if (b > 0) u = std::max(u, prev_levels[b - 1]);
        if (b + 1 < bands.size()) u = std::max(u, prev_levels[b + 1]);
        flux += std::max(levels[b] - u, 0.0f);
      }
      strength[t] = flux;
    }
    std::swap(levels, prev_levels);
  }

  const auto F = static_cast<std::int64_t>(frames);
  const auto Ni = static_cast<std::int64_t>(N);
  const std::int64_t span = Ni + Ni / 2;  // 1.5 N
  std::int64_t last_frame = -1;
  std::vector<double> cum;

  for (std::int64_t c = 0; c < F; ++c) {
    const float v = strength[static_cast<std::size_t>(c)];
    if (!(v > 0.0f)) continue;
    float local_max = 0.0f;
    for (std::int64_t k = std::max<std::int64_t>(c - pre_max, 0); k < std::min(c + post_max, F); ++k) {
      const float d = strength[static_cast<std::size_t>(k)];
      if (d > local_max) local_max = d;
    }
    // Equal peaks pass here; the distance check below drops a repeat that comes too soon.
    if (v < local_max) continue;
    const std::int64_t a0 = std::max<std::int64_t>(c - pre_avg, 0), a1 = std::min(c + post_avg, F);
    float sum = 0.0f;
    for (std::int64_t k = a0; k < a1; ++k) sum += strength[static_cast<std::size_t>(k)];
    const float mean = sum / static_cast<float>(std::max<std::int64_t>(a1 - a0, 1));
    if (v < mean + delta) continue;
    if (last_frame >= 0 && c - last_frame < pre_max) continue;

    // Sample-accurate position on the difference energy around the frame.
    const std::int64_t q0 = c * hf;
    const std::int64_t rs = std::max<std::int64_t>(q0 - before_len, 0);
    const std::int64_t re = q0 + span + after_len;
    // Running sums reduce each mean below to two lookups, whatever its length. Entry j holds the
    // energy of the first j samples from rs.
    cum.assign(static_cast<std::size_t>(re - rs) + 1, 0.0);
    for (std::int64_t i = rs; i < re; ++i) {
      double e = 0.0;
      for (const auto& ch : x) {
        const auto len = static_cast<std::int64_t>(ch.size());
        const float cur = i < len ? detail::finite_or_zero(ch[static_cast<std::size_t>(i)]) : 0.0f;
        const float prev = (i >= 1 && i - 1 < len) ? detail::finite_or_zero(ch[static_cast<std::size_t>(i - 1)]) : 0.0f;
        const float d = cur - prev;
        e += static_cast<double>(d * d);
      }
      cum[static_cast<std::size_t>(i - rs + 1)] = cum[static_cast<std::size_t>(i - rs)] + e;
    }
    auto mean_e = [&](std::int64_t from, std::int64_t to) {
      const std::int64_t lo = std::max(from, rs), hi = std::min(to, re);
      const std::int64_t len = std::max<std::int64_t>(hi - lo, 0);
      const double total =
          len > 0 ? cum[static_cast<std::size_t>(hi - rs)] - cum[static_cast<std::size_t>(lo - rs)] : 0.0;
      return total / static_cast<double>(std::max<std::int64_t>(len, 1));
    };
    auto after = [&](std::int64_t p) { return mean_e(p, p + after_len); };
    auto before = [&](std::int64_t p) { return mean_e(p - before_len, p); };
    // The small constant keeps digital silence on either side from causing a division by zero or a
    // logarithm of zero.
    auto ratio = [&](std::int64_t p) { return std::log((after(p) + 1e-12) / (before(p) + 1e-12)); };

    std::int64_t best = q0;
    double best_r = ratio(q0);
    for (std::int64_t p = q0 + 1; p < q0 + span; ++p) {
      const double rp = ratio(p);
      if (rp >= best_r) best = p, best_r = rp;
    }
    // The geometric mean of the energies on both sides: 0.01 before and 1 after give 0.1. The scan
    // takes the first short stretch before best that exceeds it, so the onset can move earlier but
    // not later.
    const double g = std::sqrt(after(best) * before(best));
    std::int64_t onset = best;
    const std::int64_t steps = std::min(best, after_len);
    for (std::int64_t q = std::max<std::int64_t>(best - after_len, 0), i = 0; i < steps && q < best; ++q, ++i) {
      if (mean_e(q, q + slope_len) > g) {
        onset = q;
        break;
      }
    }

    const float reference = energy[static_cast<std::size_t>(c > 0 ? c - 1 : 0)];
    // The constant is ln 2, so energy at least doubles across the position. Failing that, frame c
    // or c + 1 must hold more energy than the frame before the peak.
    bool confirmed = best_r >= 0.6931471805599453;
    for (std::int64_t k = c; k < std::min(c + 2, F) && !confirmed; ++k)
      if (energy[static_cast<std::size_t>(k)] > reference) confirmed = true;
    if (!confirmed) continue;
    last_frame = c;
    const auto pos = static_cast<std::uint64_t>(onset);
    // Search ranges of nearby frames overlap, so a later frame can land on an earlier position; it
    // is dropped to keep the order.
    if (onsets.empty() || pos > onsets.back()) onsets.push_back(pos);
  }
  return onsets;
}

}  // namespace ostrel::dsp
