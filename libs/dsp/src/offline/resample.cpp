#include "ostrel/dsp/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "ostrel/platform/heap.hpp"
#include "simd.hpp"


namespace ostrel::dsp {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kTableDensity = 512;  // kernel entries per input sample
constexpr std::uint64_t kMaxPolyphaseCoefficients = 0x400000;

float effective_rate(float rate) {
  if (!std::isfinite(rate) || rate < 1000.0f) return 48000.0f;
  return std::min(rate, 1536000.0f);
}

// I0 by its power series.
double bessel_i0(double x) {
  const double quarter = (x / 2.0) * (x / 2.0);
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 63; ++k) {
    term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

// Kaiser-windowed sinc, tabulated 512 times per input sample of half-width.
struct Kernel {
  double cutoff = 1.0;
  double half_width = 32.0;
  std::vector<float> table;

  explicit Kernel(double ratio) {
    cutoff = std::clamp(ratio < 1.0 ? 0.94 * ratio : 0.97, 0.01, 1.0);
    half_width = 32.0 / cutoff;
    constexpr double beta = 9.0;
    const double i0_beta = bessel_i0(beta);
    const auto size = static_cast<std::size_t>(std::ceil(half_width * kTableDensity)) + 2;
    table.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      const double x = static_cast<double>(i) / kTableDensity;
      if (x / half_width >= 1.0) {
        table[i] = 0.0f;
        continue;
      }
      const double t = cutoff * x;
      const double pt = kPi * t;
      const double sinc = std::fabs(pt) < 1e-12 ? 1.0 : std::sin(pt) / pt;
      const double r = x / half_width;
      const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
      table[i] = static_cast<float>(cutoff * sinc * window);
    }
  }

  float at(double distance) const {
    const double q = distance * kTableDensity;
    if (!(q >= 0.0)) return 0.0f;
    if (q >= static_cast<double>(table.size())) return 0.0f;
    const auto index = static_cast<std::size_t>(q);
    if (index + 1 >= table.size()) return table.back();
    const auto frac = static_cast<float>(q - static_cast<double>(index));
    return table[index] + (table[index + 1] - table[index]) * frac;
  }
};

tl::unexpected<std::string> too_long(std::string_view what, std::uint64_t samples) {
  return tl::unexpected(fmt::format("{} would produce {} samples in a channel, more than the limit of {} samples",
                                    what, samples, kMaxOfflineSamples));
}

double stretch_ratio(double ratio) { return std::isfinite(ratio) ? std::clamp(ratio, 0.1, 10.0) : 1.0; }

// The kernel's table by phase: row p holds entries p, p + 512, p + 1024, ...
// and row 512 is row 0 moved on by one, so that the two entries a kernel
// lookup interpolates between are the same column of rows p and p + 1, and
// the entries of taps one input sample apart are neighbours in a row.
struct PhaseRows {
  std::size_t columns = 0;
  std::vector<float> rows;  // (kTableDensity + 1) x columns, zeros past the table

  explicit PhaseRows(const Kernel& kernel) {
    columns = kernel.table.size() / kTableDensity + 2;
    rows.assign((kTableDensity + 1) * columns, 0.0f);
    for (std::size_t p = 0; p <= kTableDensity; ++p)
      for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t i = p + kTableDensity * c;
        if (i < kernel.table.size()) rows[p * columns + c] = kernel.table[i];
      }
  }
  const float* row(std::size_t p) const { return rows.data() + p * columns; }
};

// Output sample i sits at input position b = i / ratio and sums taps lo..hi,
// each kernel(|b - k|) x in[k], in that order. Where every b - k is exact
// (b at least the smallest power of two above u + 2), the distances of the
// taps left of b are (b - floor b) + m and right of it (floor b + 1 - b) + m
// for m = 0, 1, ...: each side looks the kernel up at one phase with one
// interpolation fraction, so its weights are a row of PhaseRows, worked out
// side by side. Eight outputs then sum their taps interleaved, each in the
// order above: the same operations on the same values as kernel.at tap by
// tap, in far fewer steps.
std::vector<float> resample_direct(const std::vector<float>& in, const Kernel& kernel, double ratio,
                                   std::size_t out_len) {
  std::vector<float> out = platform::large_buffer<float>(out_len);
  const auto n = static_cast<std::int64_t>(in.size());
  if (n == 0) return out;
  const double u = kernel.half_width;
  auto taps_of = [&](double b) {
    const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(b - u)));
    const auto hi = std::min<std::int64_t>(n - 1, static_cast<std::int64_t>(std::floor(b + u)));
    return std::pair{lo, hi};
  };
  // The reference, tap by tap.
  auto one = [&](std::size_t i) {
    const double b = static_cast<double>(i) / ratio;
    const auto [lo, hi] = taps_of(b);
    float acc = 0.0f;
    for (std::int64_t k = lo; k <= hi; ++k)
      acc += kernel.at(std::fabs(b - static_cast<double>(k))) * in[static_cast<std::size_t>(k)];
    out[i] = acc;
  };
  double exact_from = 1.0;
  while (exact_from < u + 2.0) exact_from *= 2.0;
  const PhaseRows phases(kernel);
  const auto width = static_cast<std::size_t>(2.0 * u) + 4;  // the most taps an output has
  constexpr std::size_t kLanes = 8;
  // A row of weights depends only on the position's fraction and the taps'
  // place around it; consecutive outputs often share them (a ratio of 1/2
  // puts every output on a whole input position), so a row is worked out
  // once and reused.
  struct Row {
    double fraction = -1.0;
    std::int64_t from = 0, to = 0;  // lo and hi less floor(b)
    std::vector<float> weights;
  };
  std::vector<Row> rows(kLanes + 1);
  for (auto& r : rows) r.weights.resize(width);
  std::size_t last = kLanes;  // the row the previous output used
  auto fill_row = [&](Row& r, double db, std::int64_t f, std::int64_t lo, std::int64_t hi) {
    r.fraction = db, r.from = lo - f, r.to = hi - f;
    float* w = r.weights.data();
    // Left of b: taps lo..min(f, hi), distance db + (f - k).
    const std::int64_t left_end = std::min(f, hi);
    const auto left = static_cast<std::size_t>(std::max<std::int64_t>(left_end - lo + 1, 0));
    if (left > 0) {
      const double q = db * static_cast<double>(kTableDensity);
      const auto idx = static_cast<std::size_t>(q);
      const auto frac = static_cast<float>(q - static_cast<double>(idx));
      const float* a = phases.row(idx) + (f - left_end);
      const float* c = phases.row(idx + 1) + (f - left_end);
      // Tap lo + j has m = f - lo - j: the row read backwards.
      for (std::size_t j = 0; j < left; ++j) {
        const std::size_t m = left - 1 - j;
        w[j] = a[m] + (c[m] - a[m]) * frac;
      }
    }
    // Right of b: taps max(f + 1, lo)..hi, distance (1 - db) + (k - f - 1).
    const std::int64_t right_start = std::max(f + 1, lo);
    if (hi >= right_start) {
      const double q = (1.0 - db) * static_cast<double>(kTableDensity);
      const auto idx = static_cast<std::size_t>(q);
      const auto frac = static_cast<float>(q - static_cast<double>(idx));
      const std::size_t column = idx / kTableDensity + static_cast<std::size_t>(right_start - f - 1);
      const float* a = phases.row(idx % kTableDensity) + column;
      const float* c = phases.row(idx % kTableDensity + 1) + column;
      float* wr = w + left;
      const auto right = static_cast<std::size_t>(hi - right_start + 1);
      for (std::size_t m = 0; m < right; ++m) wr[m] = a[m] + (c[m] - a[m]) * frac;
    }
  };
  std::size_t i = 0;
  for (; i < out_len; ++i) {
    if (static_cast<double>(i) / ratio >= exact_from) break;
    one(i);
  }
  for (; i + kLanes <= out_len; i += kLanes) {
    std::int64_t first[kLanes];
    std::size_t count[kLanes];
    const float* w[kLanes];
    bool exact = true;
    for (std::size_t l = 0; l < kLanes && exact; ++l) {
      const double b = static_cast<double>(i + l) / ratio;
      const auto [lo, hi] = taps_of(b);
      exact = b >= exact_from && b < 0x1p52 && hi >= lo;
      if (!exact) break;
      const double fl = std::floor(b);
      const double db = b - fl;
      const auto f = static_cast<std::int64_t>(fl);
      first[l] = lo;
      count[l] = static_cast<std::size_t>(hi - lo + 1);
      const Row& prev = rows[last];
      if (!(prev.fraction == db && prev.from == lo - f && prev.to == hi - f)) {
        // The previous output's row stays where it is; this one takes lane l's.
        last = last == l ? kLanes : l;
        fill_row(rows[last], db, f, lo, hi);
      }
      w[l] = rows[last].weights.data();
    }
    if (!exact) {
      for (std::size_t l = 0; l < kLanes; ++l) one(i + l);
      continue;
    }
    // The sums, eight at a time, each tap by tap in order.
    float acc[kLanes] = {};
    std::size_t shortest = count[0], longest = count[0];
    for (std::size_t l = 1; l < kLanes; ++l)
      shortest = std::min(shortest, count[l]), longest = std::max(longest, count[l]);
    const float* x[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = in.data() + first[l];
    for (std::size_t t = 0; t < shortest; ++t)
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] += w[l][t] * x[l][t];
    for (std::size_t t = shortest; t < longest; ++t)
      for (std::size_t l = 0; l < kLanes; ++l)
        if (t < count[l]) acc[l] += w[l][t] * x[l][t];
    for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = acc[l];
  }
  for (; i < out_len; ++i) one(i);
  return out;
}

struct Polyphase {
  std::uint64_t phases = 0;  // P
  std::uint64_t step = 0;    // D
  std::int64_t first_tap = 0;
  std::size_t taps = 0;
  std::vector<float> coefficients;  // phase by phase
};

// Output i of the table path, summed tap by tap in order; the reference for
// every output, and the path at the ends where taps fall outside the input.
float polyphase_output(const std::vector<float>& in, const Polyphase& poly, std::uint64_t p) {
  const auto n = static_cast<std::int64_t>(in.size());
  const auto taps = static_cast<std::int64_t>(poly.taps);
  const std::int64_t base = static_cast<std::int64_t>(p / poly.phases) + poly.first_tap;
  const float* c = poly.coefficients.data() + (p % poly.phases) * poly.taps;
  float acc = 0.0f;
  if (base >= 0 && base + taps <= n) {
    const float* x = in.data() + base;
    for (std::int64_t j = 0; j < taps; ++j) acc += c[j] * x[j];
  } else {
    for (std::int64_t j = 0; j < taps; ++j) {
      const std::int64_t k = base + j;
      if (k >= 0 && k < n) acc += c[j] * in[static_cast<std::size_t>(k)];
    }
  }
  return acc;
}

// Outputs i and i + P share a phase and their inputs lie D apart, so eight
// outputs P apart are eight independent sums over the same coefficients:
// one vector lane each, every lane summing its taps in the reference order.
// A super-block covers 8P outputs from o0; lane k takes o0 + kP .. o0 + kP +
// P - 1. `lanes` holds the input transposed, lanes[t * 8 + k] = in[base0 + t +
// k D], so a tap of all eight lanes is one load.
struct SuperBlocks {
  std::size_t first = 0;   // first output of the first super-block
  std::size_t count = 0;   // super-blocks, all taps inside the input
  std::vector<std::uint32_t> rows;     // per r: coefficient row of phase m_r
  std::vector<std::uint32_t> offsets;  // per r: base(o0 + r) - base(o0)
  std::size_t span = 0;                // transposed positions one block reads
};

template <int R>
[[gnu::always_inline]] inline void polyphase_group(const float* coefficients, std::size_t taps, const float* lanes,
                                                   const std::uint32_t* rows, const std::uint32_t* offsets,
                                                   simd::f8* acc) {
  const float* c[R];
  const float* x[R];
#pragma GCC unroll 8
  for (int q = 0; q < R; ++q) {
    c[q] = coefficients + static_cast<std::size_t>(rows[q]) * taps;
    x[q] = lanes + static_cast<std::size_t>(offsets[q]) * 8;
    acc[q] = simd::splat(0.0f);
  }
  for (std::size_t j = 0; j < taps; ++j)
#pragma GCC unroll 8
    for (int q = 0; q < R; ++q) acc[q] += c[q][j] * simd::load(x[q] + j * 8);
}

[[gnu::always_inline]] inline void polyphase_blocks_body(const std::vector<float>& in, const Polyphase& poly,
                                                         const SuperBlocks& sb, float* out) {
  const std::size_t P = static_cast<std::size_t>(poly.phases);
  const std::size_t D = static_cast<std::size_t>(poly.step);
  std::vector<float> lanes(sb.span * 8);
  for (std::size_t b = 0; b < sb.count; ++b) {
    const std::size_t o0 = sb.first + b * 8 * P;
    const std::size_t base0 = static_cast<std::size_t>(static_cast<std::int64_t>(D * o0 / P) + poly.first_tap);
    for (std::size_t k = 0; k < 8; ++k) {
      const float* src = in.data() + base0 + k * D;
      for (std::size_t t = 0; t < sb.span; ++t) lanes[t * 8 + k] = src[t];
    }
    std::size_t r = 0;
    simd::f8 acc[8];
    auto emit = [&](int count) {
      for (int q = 0; q < count; ++q)
        for (std::size_t k = 0; k < 8; ++k) out[o0 + k * P + r + static_cast<std::size_t>(q)] = acc[q][k];
      r += static_cast<std::size_t>(count);
    };
    for (; r + 8 <= P;) {
      polyphase_group<8>(poly.coefficients.data(), poly.taps, lanes.data(), sb.rows.data() + r,
                         sb.offsets.data() + r, acc);
      emit(8);
    }
    while (r < P) {
      polyphase_group<1>(poly.coefficients.data(), poly.taps, lanes.data(), sb.rows.data() + r,
                         sb.offsets.data() + r, acc);
      emit(1);
    }
  }
}

void polyphase_blocks_baseline(const std::vector<float>& in, const Polyphase& poly, const SuperBlocks& sb,
                               float* out) {
  polyphase_blocks_body(in, poly, sb, out);
}

OSTREL_DSP_AVX2 void polyphase_blocks_avx2(const std::vector<float>& in, const Polyphase& poly,
                                           const SuperBlocks& sb, float* out) {
  polyphase_blocks_body(in, poly, sb, out);
}

// The super-blocks of an output of `out_len` samples whose taps all lie
// inside an input of n samples.
SuperBlocks plan_super_blocks(const Polyphase& poly, std::size_t n, std::size_t out_len) {
  SuperBlocks sb;
  const auto P = static_cast<unsigned __int128>(poly.phases);
  const auto D = static_cast<unsigned __int128>(poly.step);
  const auto taps = static_cast<std::int64_t>(poly.taps);
  // Outputs from `first` on have base >= 0; those below `end` end inside.
  const std::int64_t last_base = static_cast<std::int64_t>(n) - taps - poly.first_tap;  // floor(D i / P) at most
  if (last_base < 0 || poly.first_tap > 0) return sb;
  const unsigned __int128 first = (static_cast<unsigned __int128>(-poly.first_tap) * P + D - 1) / D;
  const unsigned __int128 end =
      std::min<unsigned __int128>((static_cast<unsigned __int128>(last_base + 1) * P - 1) / D + 1, out_len);
  if (end <= first || (end - first) / (8 * P) == 0) return sb;
  sb.first = static_cast<std::size_t>(first);
  sb.count = static_cast<std::size_t>((end - first) / (8 * P));
  const std::size_t phases = static_cast<std::size_t>(poly.phases);
  sb.rows.resize(phases);
  sb.offsets.resize(phases);
  const std::uint64_t p0 = poly.step * sb.first;
  for (std::size_t r = 0; r < phases; ++r) {
    const std::uint64_t p = p0 + poly.step * r;
    sb.rows[r] = static_cast<std::uint32_t>(p % poly.phases);
    sb.offsets[r] = static_cast<std::uint32_t>(p / poly.phases - p0 / poly.phases);
  }
  sb.span = sb.offsets.back() + poly.taps;
  return sb;
}

std::vector<float> resample_polyphase(const std::vector<float>& in, const Polyphase& poly, std::size_t out_len) {
  std::vector<float> out = platform::large_buffer<float>(out_len);
  const SuperBlocks sb = plan_super_blocks(poly, in.size(), out_len);
  const std::size_t vector_end = sb.first + sb.count * 8 * static_cast<std::size_t>(poly.phases);
  if (sb.count > 0) {
    if (simd::level() == simd::Level::Avx2)
      polyphase_blocks_avx2(in, poly, sb, out.data());
    else
      polyphase_blocks_baseline(in, poly, sb, out.data());
  }
  for (std::size_t i = 0; i < out_len; ++i) {
    if (sb.count > 0 && i == sb.first) i = vector_end;
    if (i >= out_len) break;
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(poly.step, static_cast<std::uint64_t>(i), &p)) break;
    out[i] = polyphase_output(in, poly, p);
  }
  return out;
}

// round(n x to / from), exactly.
std::uint64_t resampled_length(std::uint64_t n, std::uint32_t from, std::uint32_t to) {
  const unsigned __int128 num = static_cast<unsigned __int128>(n) * to * 2 + from;
  const unsigned __int128 len = num / (static_cast<unsigned __int128>(from) * 2);
  return len > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(len);
}

// round(x) for a non-negative x, saturating to the 64-bit range.
std::uint64_t round_len(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::llround(x));
}

std::size_t longest(const AudioChannels& channels) {
  std::size_t n = 0;
  for (const auto& c : channels) n = std::max(n, c.size());
  return n;
}

// The stretch's guide (the mean of the channels) split into four phases,
// phase r holding guide[4j + r] at j - first, zeros past the input's end:
// candidates four samples apart are then neighbours, so several
// similarities are summed side by side. Only the part the search still needs
// is held.
struct GuidePhases {
  std::array<std::vector<float>, 4> phase;
  std::size_t first = 0;   // entry of phase[r][0]
  std::size_t length = 0;  // entries the whole input's guide would hold
};

// The similarities of candidates low, low + 4, ... against the template
// whose guide values at templ + k (k = 0, 2, ...) are templ_values[k / 2], as
// the one-at-a-time search works them out: for each candidate, cross and
// energy summed over k in order, in single precision, then cross / sqrt(1e-9
// + energy). A group of 8 x V candidates runs side by side, one vector lane
// each; `groups` groups are worked out.
template <int V>
[[gnu::always_inline]] inline void coarse_groups_body(const GuidePhases& g, const float* templ_values,
                                                      std::int64_t low, std::size_t groups, std::int64_t hop,
                                                      float* out) {
  constexpr std::size_t kGroup = 8 * V;
  for (std::size_t grp = 0; grp < groups; ++grp) {
    simd::f8 cross[V], energy[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) cross[v] = energy[v] = simd::splat(0.0f);
    for (std::int64_t k = 0; k < hop; k += 2) {
      const auto base = static_cast<std::size_t>(low + k);
      const float* b = g.phase[base % 4].data() + (base / 4 - g.first) + grp * kGroup;
      const simd::f8 a = simd::splat(templ_values[k / 2]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        const simd::f8 x = simd::load(b + 8 * v);
        cross[v] += a * x;
        energy[v] += x * x;
      }
    }
    for (int v = 0; v < V; ++v)
      for (int l = 0; l < 8; ++l)
        out[grp * kGroup + 8 * static_cast<std::size_t>(v) + static_cast<std::size_t>(l)] =
            cross[v][l] / std::sqrt(1e-9f + energy[v][l]);
  }
}

void coarse_groups_baseline(const GuidePhases& g, const float* templ_values, std::int64_t low, std::size_t groups,
                            std::int64_t hop, float* out) {
  coarse_groups_body<2>(g, templ_values, low, groups, hop, out);
}

// Twice the candidates per group: sixteen vector registers hold the sums.
OSTREL_DSP_AVX2 void coarse_groups_avx2(const GuidePhases& g, const float* templ_values, std::int64_t low,
                                        std::size_t groups, std::int64_t hop, float* out) {
  coarse_groups_body<4>(g, templ_values, low, groups, hop, out);
}

// The similarities of the `count` candidates from `low` into `out` (see
// coarse_groups_body). False when the whole guide's phases would not reach
// that far (the caller then takes them one at a time).
bool coarse_similarities(GuidePhases& g, const std::vector<float>& templ_values, std::int64_t low,
                         std::size_t count, std::int64_t hop, std::vector<float>& out) {
  const bool wide = simd::level() == simd::Level::Avx2;
  const std::size_t group = wide ? 32 : 16;
  const std::size_t groups = (count + group - 1) / group;
  const std::size_t reach = static_cast<std::size_t>(low + hop) / 4 + groups * group + 1;
  if (low < 0 || reach > g.length) return false;
  for (auto& p : g.phase)
    if (p.size() < reach - g.first) p.resize(reach - g.first, 0.0f);
  out.resize(groups * group);
  if (wide)
    coarse_groups_avx2(g, templ_values.data(), low, groups, hop, out.data());
  else
    coarse_groups_baseline(g, templ_values.data(), low, groups, hop, out.data());
  return true;
}

// Frames fed to the stretch per block by the whole-buffer form.
constexpr std::size_t kStretchBlock = 16384;

}  // namespace

tl::expected<std::uint64_t, std::string> resampled_channel_length(std::uint64_t n, std::uint32_t from_rate,
                                                                  std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return n;
  const std::uint64_t len = resampled_length(n, from_rate, to_rate);
  if (len > kMaxOfflineSamples) return too_long("resampling", len);
  return len;
}

tl::expected<std::uint64_t, std::string> stretched_channel_length(std::uint64_t n, double ratio) {
  const std::uint64_t m = round_len(static_cast<double>(n) * stretch_ratio(ratio));
  if (m > kMaxOfflineSamples) return too_long("stretching", m);
  return m;
}

tl::expected<AudioChannels, std::string> resample_offline(const AudioChannels& channels, std::uint32_t from_rate,
                                                          std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return channels;
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);

  // Refuse before any work: each result channel is capped.
  std::vector<std::size_t> lengths;
  for (const auto& c : channels) {
    auto len = resampled_channel_length(c.size(), from_rate, to_rate);
    if (!len) return tl::unexpected(len.error());
    lengths.push_back(static_cast<std::size_t>(*len));
  }

  const Kernel kernel(ratio);
  const std::uint32_t g = std::gcd(from_rate, to_rate);
  Polyphase poly;
  poly.phases = to_rate / g;
  poly.step = from_rate / g;
  poly.first_tap = static_cast<std::int64_t>(std::floor(-kernel.half_width));
  const std::int64_t taps = static_cast<std::int64_t>(std::ceil(kernel.half_width)) + 2 - poly.first_tap;
  poly.taps = static_cast<std::size_t>(taps);
  std::uint64_t coefficient_count = 0;
  const bool use_table = !__builtin_mul_overflow(poly.phases, static_cast<std::uint64_t>(taps), &coefficient_count) &&
                         coefficient_count <= kMaxPolyphaseCoefficients;
  if (use_table) {
    poly.coefficients.resize(coefficient_count);
    for (std::uint64_t m = 0; m < poly.phases; ++m) {
      const double frac = static_cast<double>(m) / static_cast<double>(poly.phases);
      for (std::int64_t j = 0; j < taps; ++j) {
        const double d = std::fabs(frac - static_cast<double>(poly.first_tap + j));
        poly.coefficients[m * poly.taps + static_cast<std::size_t>(j)] = d > kernel.half_width ? 0.0f : kernel.at(d);
      }
    }
  }

  AudioChannels out;
  out.reserve(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c)
    out.push_back(use_table ? resample_polyphase(channels[c], poly, lengths[c])
                            : resample_direct(channels[c], kernel, ratio, lengths[c]));
  return out;
}

// Hops are half a window apart; hop t (a multiple of H) adds a window of the
// input at its chosen position to output [t, t + 2H), so output [t, t + H) is
// finished once hop t is done. The input before the next hop's template and
// search range is dropped.
struct TimeStretcher::State {
  std::size_t channels = 0;
  std::uint64_t n = 0, m = 0;
  double ratio = 1.0;
  bool copy = false;  // ratio 1: the input itself, padded or cut to m
  std::int64_t search = 0, hop = 0;
  std::size_t N = 0;
  std::vector<float> window;
  std::vector<float> first_sum, later_sum;  // the windows' sum at t + j, for t = 0 and t > 0

  std::uint64_t pushed = 0;
  std::uint64_t held_from = 0;              // first input frame held, a multiple of 4
  std::vector<std::vector<float>> input;    // frames held_from .. pushed
  GuidePhases guide;

  std::uint64_t next_hop = 0;
  std::int64_t prev = 0;
  std::vector<std::vector<float>> sum;      // output next_hop .. next_hop + N, as added so far
  std::vector<float> coarse_sim, templ_values;

  std::vector<std::vector<float>> ready;    // finished output still to be pulled, from ready_from
  std::size_t ready_from = 0;
  std::uint64_t pulled = 0;

  std::size_t ready_frames() const { return ready.empty() ? 0 : ready[0].size() - ready_from; }

  float G(std::int64_t i) const {
    if (i < 0 || static_cast<std::uint64_t>(i) >= n) return 0.0f;
    const auto u = static_cast<std::size_t>(i);
    return guide.phase[u % 4][u / 4 - guide.first];
  }

  float similarity(std::int64_t templ, std::int64_t q) const {
    float cross = 0.0f, energy = 0.0f;
    for (std::int64_t k = 0; k < hop; k += 2) {
      const float b = G(q + k);
      cross += G(templ + k) * b;
      energy += b * b;
    }
    return cross / std::sqrt(1e-9f + energy);
  }

  static std::int64_t nominal_position(std::uint64_t t, double ratio) {
    const double nominal = std::round(static_cast<double>(t) / ratio);
    return nominal >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() / 2 : static_cast<std::int64_t>(nominal);
  }

  // The input frames hop t may read end before this (capped at n): the
  // furthest candidate with its comparison, the coarse search's last group
  // and the template, which starts at most at the range's end.
  std::uint64_t needed_end(std::uint64_t t) const {
    if (t == 0) return std::min<std::uint64_t>(n, N);
    const std::int64_t high = nominal_position(t, ratio) + search;
    const auto end = static_cast<std::uint64_t>(high) + N + static_cast<std::uint64_t>(hop) + 128;
    return std::min(n, end);
  }

  // The first input frame any later hop reads.
  std::uint64_t still_needed() const {
    if (next_hop >= m) return pushed;
    if (next_hop == 0) return 0;
    const std::int64_t low = std::max<std::int64_t>(nominal_position(next_hop, ratio) - search, 0);
    return static_cast<std::uint64_t>(std::min(prev + hop, low));
  }

  void run_hop() {
    const std::uint64_t t = next_hop;
    std::int64_t pos = 0;
    if (t > 0) {
      const std::int64_t p = nominal_position(t, ratio);
      const std::int64_t low = std::max<std::int64_t>(p - search, 0);
      const std::int64_t high = p + search;
      const std::int64_t templ = prev + hop;
      std::int64_t best = low;
      float best_sim = -std::numeric_limits<float>::infinity();
      const auto coarse = static_cast<std::size_t>((high - low) / 4 + 1);
      // The template's guide values, gathered once for every candidate.
      templ_values.resize(static_cast<std::size_t>((hop + 1) / 2));
      for (std::int64_t k = 0; k < hop; k += 2) templ_values[static_cast<std::size_t>(k / 2)] = G(templ + k);
      if (coarse_similarities(guide, templ_values, low, coarse, hop, coarse_sim)) {
        for (std::size_t j = 0; j < coarse; ++j)
          if (coarse_sim[j] > best_sim) best_sim = coarse_sim[j], best = low + 4 * static_cast<std::int64_t>(j);
      } else {
        for (std::int64_t q = low; q <= high; q += 4) {
          const float s = similarity(templ, q);
          if (s > best_sim) best_sim = s, best = q;
        }
      }
      const std::int64_t fine_lo = std::max(best - 3, low), fine_hi = std::min(best + 3, high);
      for (std::int64_t q = fine_lo; q <= fine_hi; ++q) {
        const float s = similarity(templ, q);
        if (s > best_sim) best_sim = s, best = q;
      }
      pos = best;
    }
    prev = pos;
    const auto H = static_cast<std::size_t>(hop);
    const std::size_t done = static_cast<std::size_t>(std::min<std::uint64_t>(H, m - t));
    const std::vector<float>& wsum = t > 0 ? later_sum : first_sum;
    for (std::size_t c = 0; c < channels; ++c) {
      const std::vector<float>& in = input[c];
      std::vector<float>& o = sum[c];
      // The window's frames inside the input, then those past its end
      // (zeros, added all the same so that every sum keeps its bits).
      const auto upos = static_cast<std::uint64_t>(pos);
      const std::size_t inside = upos < n ? static_cast<std::size_t>(std::min<std::uint64_t>(N, n - upos)) : 0;
      const float* x = inside > 0 ? in.data() + (upos - held_from) : nullptr;
      float* acc = o.data();
      const float* w = window.data();
      for (std::size_t i = 0; i < inside; ++i) acc[i] += x[i] * w[i];
      for (std::size_t i = inside; i < N; ++i) acc[i] += 0.0f * w[i];
      std::vector<float>& r = ready[c];
      const std::size_t at = r.size();
      r.resize(at + done);
      // Dividing by 1 where the windows' sum is too small leaves the sample
      // as it is; the division then runs on every sample alike.
      float* to = r.data() + at;
      const float* ws = wsum.data();
      for (std::size_t j = 0; j < done; ++j) to[j] = acc[j] / (ws[j] > 0.001f ? ws[j] : 1.0f);
      std::copy(o.begin() + static_cast<std::ptrdiff_t>(H), o.end(), o.begin());
      std::fill(o.begin() + static_cast<std::ptrdiff_t>(N - H), o.end(), 0.0f);
    }
    next_hop = t + H;
  }

  // Drops input no later hop reads, once that is at least half of what is
  // held, so the moves cost a bounded share of the work.
  void drop_used_input() {
    const std::uint64_t keep = std::min(still_needed(), pushed) & ~std::uint64_t{3};
    if (keep <= held_from) return;
    const auto drop = static_cast<std::size_t>(keep - held_from);
    if (drop < 4096 || drop < static_cast<std::size_t>(pushed - held_from) / 2) return;
    for (auto& c : input) c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(drop));
    const std::size_t entries = drop / 4;
    for (auto& p : guide.phase) p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(entries));
    guide.first += entries;
    held_from = keep;
  }
};

TimeStretcher::TimeStretcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
TimeStretcher::TimeStretcher(TimeStretcher&&) noexcept = default;
TimeStretcher& TimeStretcher::operator=(TimeStretcher&&) noexcept = default;
TimeStretcher::~TimeStretcher() = default;

std::size_t TimeStretcher::channels() const { return state_->channels; }
std::uint64_t TimeStretcher::input_frames() const { return state_->n; }
std::uint64_t TimeStretcher::output_frames() const { return state_->m; }
std::uint64_t TimeStretcher::frames_pushed() const { return state_->pushed; }
std::uint64_t TimeStretcher::frames_pulled() const { return state_->pulled; }
std::size_t TimeStretcher::available() const { return state_->ready_frames(); }

tl::expected<TimeStretcher, std::string> TimeStretcher::create(std::size_t channels, std::uint64_t input_frames,
                                                               double ratio, float sample_rate) {
  const auto length = stretched_channel_length(input_frames, ratio);
  if (!length) return tl::unexpected(length.error());
  const std::uint64_t m = *length;
  ratio = stretch_ratio(ratio);

  auto s = std::make_unique<State>();
  s->channels = channels;
  s->n = input_frames;
  s->m = m;
  s->ratio = ratio;
  // No channels: nothing to compute, the frames are only counted.
  s->copy = std::fabs(ratio - 1.0) < 1e-9 || channels == 0;
  s->ready.assign(channels, {});
  s->input.assign(channels, {});
  if (s->copy || channels == 0 || input_frames == 0) return TimeStretcher(std::move(s));

  const float rate = effective_rate(sample_rate);
  s->search = static_cast<std::int64_t>(
      std::clamp(static_cast<std::int64_t>(rate * 0.01f), std::int64_t{8}, std::int64_t{2048}));
  auto win = static_cast<std::int64_t>(rate * 0.04f);
  win = win < 64 ? 64 : std::min<std::int64_t>(win & ~std::int64_t{1}, 8192);
  s->hop = win / 2;
  s->N = static_cast<std::size_t>(win);
  const std::size_t N = s->N, H = static_cast<std::size_t>(s->hop);
  s->window.resize(N);
  for (std::size_t i = 0; i < N; ++i)
    s->window[i] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(N)));
  // Added as the hops came: the hop before and then the hop that starts in
  // the sample's half-window.
  s->first_sum.resize(H);
  s->later_sum.resize(H);
  for (std::size_t j = 0; j < H; ++j) {
    s->first_sum[j] = 0.0f + s->window[j];
    s->later_sum[j] = (0.0f + s->window[j + H]) + s->window[j];
  }
  // Room for the furthest candidate, its whole comparison and the last
  // group's unused lanes.
  s->guide.length =
      static_cast<std::size_t>((input_frames + static_cast<std::uint64_t>(2 * s->search + s->hop)) / 4) + 64;
  s->sum.assign(channels, std::vector<float>(N, 0.0f));
  return TimeStretcher(std::move(s));
}

tl::expected<void, std::string> TimeStretcher::push(std::span<const float* const> in, std::size_t frames) {
  State& s = *state_;
  if (in.size() != s.channels)
    return tl::unexpected(fmt::format("the stretch takes {} channels, not {}", s.channels, in.size()));
  if (frames > s.n - s.pushed)
    return tl::unexpected(fmt::format("the stretch takes {} frames in all, not {}", s.n, s.pushed + frames));
  if (s.copy) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(frames, s.m - std::min(s.m, s.pushed)));
    for (std::size_t c = 0; c < s.channels; ++c) s.ready[c].insert(s.ready[c].end(), in[c], in[c] + take);
    s.pushed += frames;
    if (s.pushed == s.n && s.m > s.n)
      for (auto& r : s.ready) r.resize(r.size() + static_cast<std::size_t>(s.m - s.n), 0.0f);
    return {};
  }
  if (s.m == 0) {
    s.pushed += frames;
    return {};
  }
  // The guide's entries for these frames; later entries stay as they are
  // (zeros past the input's end).
  const auto count = static_cast<float>(s.channels);
  const std::size_t end_entry = static_cast<std::size_t>((s.pushed + frames + 3) / 4) - s.guide.first;
  for (auto& p : s.guide.phase)
    if (p.size() < end_entry) p.resize(end_entry, 0.0f);
  for (std::size_t k = 0; k < frames; ++k) {
    float v = 0.0f;
    for (std::size_t c = 0; c < s.channels; ++c) v += in[c][k];
    const auto i = static_cast<std::size_t>(s.pushed) + k;
    s.guide.phase[i % 4][i / 4 - s.guide.first] = v / count;
  }
  for (std::size_t c = 0; c < s.channels; ++c) s.input[c].insert(s.input[c].end(), in[c], in[c] + frames);
  s.pushed += frames;
  while (s.next_hop < s.m && s.pushed >= s.needed_end(s.next_hop)) s.run_hop();
  s.drop_used_input();
  return {};
}

std::size_t TimeStretcher::pull(std::span<float* const> out, std::size_t max) {
  State& s = *state_;
  const std::size_t count = std::min(max, s.ready_frames());
  if (count == 0 || out.size() < s.channels) return 0;
  for (std::size_t c = 0; c < s.channels; ++c)
    std::copy_n(s.ready[c].begin() + static_cast<std::ptrdiff_t>(s.ready_from), count, out[c]);
  s.ready_from += count;
  s.pulled += count;
  if (s.ready_from == s.ready[0].size() || s.ready_from >= 65536) {
    for (auto& r : s.ready) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(s.ready_from));
    s.ready_from = 0;
  }
  return count;
}

tl::expected<AudioChannels, std::string> time_stretch_offline(std::span<const std::span<const float>> channels,
                                                              double ratio, float sample_rate,
                                                              std::optional<std::size_t> length) {
  std::size_t n = 0;
  for (const auto& c : channels) n = std::max(n, c.size());
  auto stretcher = TimeStretcher::create(channels.size(), n, ratio, sample_rate);
  if (!stretcher) return tl::unexpected(stretcher.error());
  const auto m = static_cast<std::size_t>(stretcher->output_frames());
  const std::size_t len = length.value_or(m);
  if (len > kMaxOfflineSamples) return too_long("stretching", len);
  AudioChannels out(channels.size());
  for (auto& c : out) c = platform::large_buffer<float>(len);
  // Frames past the stretch's end stay silent; frames past `len` are not made.
  const std::size_t wanted = std::min(m, len);
  if (channels.empty() || n == 0 || wanted == 0) return out;

  std::vector<const float*> in(channels.size());
  std::vector<float*> to(channels.size());
  // A channel shorter than the block is fed from here, zeros past its end.
  std::vector<std::vector<float>> padded(channels.size());
  std::size_t pulled = 0;
  for (std::size_t from = 0; from < n && pulled < wanted; from += kStretchBlock) {
    const std::size_t count = std::min(kStretchBlock, n - from);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const std::span<const float> ch = channels[c];
      if (ch.size() >= from + count) {
        in[c] = ch.data() + from;
        continue;
      }
      padded[c].assign(count, 0.0f);
      if (from < ch.size()) std::copy(ch.begin() + static_cast<std::ptrdiff_t>(from), ch.end(), padded[c].begin());
      in[c] = padded[c].data();
    }
    if (auto r = stretcher->push(in, count); !r) return tl::unexpected(r.error());
    for (std::size_t c = 0; c < channels.size(); ++c) to[c] = out[c].data() + pulled;
    pulled += stretcher->pull(to, wanted - pulled);
  }
  return out;
}

tl::expected<AudioChannels, std::string> time_stretch_offline(const AudioChannels& channels, double ratio,
                                                              float sample_rate) {
  const std::vector<std::span<const float>> spans(channels.begin(), channels.end());
  return time_stretch_offline(spans, ratio, sample_rate);
}

tl::expected<AudioChannels, std::string> pitch_shift_offline(const AudioChannels& channels, float semitones,
                                                             float sample_rate) {
  semitones = std::isfinite(semitones) ? std::clamp(semitones, -48.0f, 48.0f) : 0.0f;
  if (std::fabs(semitones) < 1e-4f) return channels;
  const double factor = std::pow(2.0, static_cast<double>(semitones) / 12.0);

  tl::expected<AudioChannels, std::string> stretched;
  if (factor >= 0.1 && factor <= 10.0) {
    stretched = time_stretch_offline(channels, factor, sample_rate);
  } else {
    const double half = std::sqrt(factor);
    stretched = time_stretch_offline(channels, half, sample_rate);
    if (stretched) stretched = time_stretch_offline(*stretched, half, sample_rate);
  }
  if (!stretched) return tl::unexpected(stretched.error());

  const std::size_t n = longest(channels);
  const std::size_t s = longest(*stretched);
  AudioChannels out;
  out.reserve(channels.size());
  if (n == 0 || s == 0) {
    for (const auto& c : channels) out.emplace_back(c.size(), 0.0f);
    return out;
  }
  const double ratio = static_cast<double>(n) / static_cast<double>(s);
  const Kernel kernel(ratio);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // Each channel keeps its own length; the rest of the n samples is not needed.
    out.push_back(resample_direct((*stretched)[c], kernel, ratio, channels[c].size()));
  }
  return out;
}

}  // namespace ostrel::dsp
