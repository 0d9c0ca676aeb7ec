// Waveform peak pyramid and its range and column queries.
#include "ostrel/audio_io/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ostrel/platform/heap.hpp"

namespace ostrel::audio_io {

namespace {

// NaN never becomes a minimum or maximum; only finite samples are squared.
inline void add_sample(PeakEntry& e, float x) {
  if (x < e.min) e.min = x;
  if (x > e.max) e.max = x;
  // An infinite sample can still become the minimum or maximum above, but adding its square would
  // spoil the sum of the whole block and of every level over it.
  if (std::isfinite(x)) e.sum += x * x;
}

inline void add_entry(PeakEntry& e, const PeakEntry& o) {
  if (o.min < e.min) e.min = o.min;
  if (o.max > e.max) e.max = o.max;
  e.sum += o.sum;
}

std::uint64_t usable_len(const WaveformPeaks& p, std::span<const float> s) {
  return std::min<std::uint64_t>(p.sample_count, s.size());
}

// Linear interpolation between neighbours: at position 2.25 between values 1 and 3 it gives 1.5.
// Past the last sample the value holds, because b falls back to a.
float interpolate(std::span<const float> s, std::uint64_t n, double pos) {
  const double fl = std::floor(pos);
  const std::uint64_t i0 = std::uint64_t(fl);
  const float a = i0 < n ? s[std::size_t(i0)] : 0.0f;
  const float b = i0 + 1 < n ? s[std::size_t(i0 + 1)] : a;
  return float(double(a) + (double(b) - double(a)) * (pos - fl));
}

bool usable(double origin, double spc, double overlap, std::uint64_t n) {
  return std::isfinite(origin) && std::isfinite(spc) && spc > 0 && std::isfinite(overlap) && overlap >= 0 && n > 0;
}

}  // namespace

// Level 0 has one entry per kPeakBlock samples, and further levels merge kPeakFanIn entries into
// one until a single entry is left. Empty input gives no levels.
WaveformPeaks build_peak_pyramid(std::span<const float> samples) {
  WaveformPeaks p;
  p.sample_count = samples.size();
  if (samples.empty()) return p;
  std::vector<PeakEntry> level = platform::large_buffer((samples.size() + kPeakBlock - 1) / kPeakBlock, kNeutralPeak);
  const float* s = samples.data();
  const std::size_t n = samples.size();
  // Whole blocks four at a time, one lane each: every lane adds its block's
  // samples in order, as add_sample does, so the sums are the same.
  typedef float f4 __attribute__((vector_size(16)));
  typedef std::int32_t i4 __attribute__((vector_size(16)));
  std::size_t b = 0;
  // Runs while four whole blocks remain; leftover blocks, including a partial last one, go to the
  // scalar loop below, which carries on from the same b.
  for (; (b + 4) * kPeakBlock <= n; b += 4) {
    f4 lo = f4{} + kNeutralPeak.min, hi = f4{} + kNeutralPeak.max, sum = f4{};
    const float* base = s + b * kPeakBlock;
    for (std::size_t j = 0; j < kPeakBlock; ++j) {
      const f4 x{base[j], base[kPeakBlock + j], base[2 * kPeakBlock + j], base[3 * kPeakBlock + j]};
      // A comparison with NaN is false, so the old bound is kept; swapping the operands of the
      // choice would let NaN in.
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
      // Clearing the sign bit gives the absolute value. Infinity and NaN both fail the comparison,
      // so their lanes keep the old sum.
      const i4 finite = (f4)((i4)x & 0x7fffffff) <= __FLT_MAX__;
      sum = finite ? sum + x * x : sum;
    }
    for (int k = 0; k < 4; ++k) level[b + std::size_t(k)] = PeakEntry{lo[k], hi[k], sum[k]};
  }
  for (; b < level.size(); ++b) {
    PeakEntry e = kNeutralPeak;
    const std::size_t end = std::min(n, (b + 1) * kPeakBlock);
    for (std::size_t i = b * kPeakBlock; i < end; ++i) add_sample(e, s[i]);
    level[b] = e;
  }
  p.levels.push_back(std::move(level));
  while (p.levels.back().size() >= 2) {
    // This reference points into p.levels, and push_back may move the levels, so the new level is
    // filled completely before it is appended and the reference is taken afresh on the next pass.
    const auto& below = p.levels.back();
    std::vector<PeakEntry> up((below.size() + kPeakFanIn - 1) / kPeakFanIn, kNeutralPeak);
    for (std::size_t i = 0; i < below.size(); ++i) add_entry(up[i / kPeakFanIn], below[i]);
    p.levels.push_back(std::move(up));
  }
  return p;
}

PeakEntry peak_range_query(const WaveformPeaks& p, std::span<const float> s, std::uint64_t start, std::uint64_t end) {
  return peak_range_query(p.levels, [](const PeakEntry& e) { return e; }, p.sample_count, s, start, end);
}

// Finds the range of the curve under each column, from v to u clipped to the samples. A column
// outside the samples is flagged false and repeats the last valid minimum and maximum, or 0 if
// there was none yet.
std::vector<PeakColumn> peak_columns_min_max(const WaveformPeaks& p, std::span<const float> s, double origin,
                                             double spc, double overlap, std::uint64_t columns) {
  columns = std::min(columns, kMaxPeakColumns);
  std::vector<PeakColumn> out(static_cast<std::size_t>(columns));
  const std::uint64_t n = usable_len(p, s);
  const bool ok = usable(origin, spc, overlap, n);
  const double last = double(n) - 1;
  float pmin = 0, pmax = 0;
  for (std::uint64_t c = 0; c < columns; ++c) {
    auto& col = out[std::size_t(c)];
    const double v = double(c) * spc + origin;
    // With origin 5, spc 10 and overlap 1, column 2 runs from 25 to 36, one sample into column 3.
    const double u = double(c + 1) * spc + origin + overlap;
    if (ok && u >= 0 && v <= last) {
      // Clipping to 0 and the last index also keeps the conversions to unsigned below in range.
      const double v2 = std::max(v, 0.0), u2 = std::min(u, last);
      // Takes the whole samples inside the column. From 3.2 to 3.7 the start and the exclusive end
      // are both 4, so no sample lies inside, and the interpolated edges added below supply the
      // values.
      PeakEntry q = peak_range_query(p, s, std::uint64_t(std::ceil(v2)), std::uint64_t(std::floor(u2)) + 1);
      const float a = interpolate(s, n, v2), b = interpolate(s, n, u2);
      add_sample(q, a);
      add_sample(q, b);
      // The bounds are still crossed when nothing comparable was added, as when the samples and
      // both edges are NaN.
      if (q.min > q.max) q.min = q.max = 0;
      col = {true, q.min, q.max};
      pmin = q.min;
      pmax = q.max;
    } else {
      col = {false, pmin, pmax};
    }
  }
  return out;
}

// Columns are placed as in peak_columns_min_max, but one outside the samples keeps its default
// value instead of repeating its neighbour.
std::vector<RmsColumn> peak_columns_rms(const WaveformPeaks& p, std::span<const float> s, double origin, double spc,
                                        double overlap, std::uint64_t columns) {
  columns = std::min(columns, kMaxPeakColumns);
  std::vector<RmsColumn> out(static_cast<std::size_t>(columns));
  const std::uint64_t n = usable_len(p, s);
  const bool ok = usable(origin, spc, overlap, n);
  const double last = double(n) - 1;
  for (std::uint64_t c = 0; c < columns; ++c) {
    const double v = double(c) * spc + origin;
    const double u = double(c + 1) * spc + origin + overlap;
    if (!(ok && u >= 0 && v <= last)) continue;
    const std::uint64_t a = std::uint64_t(std::floor(std::max(v, 0.0)));
    // Rounds outwards, so a narrow column still has samples to average: from 3.2 to 3.7 the range
    // is 3 up to but excluding 5, two samples. The end is held to n.
    const std::uint64_t b = std::min<std::uint64_t>(std::uint64_t(std::ceil(std::min(u, last))) + 1, n);
    const PeakEntry q = peak_range_query(p, s, a, b);
    const float count = float(b > a ? b - a : 0);
    out[std::size_t(c)] = {true, std::sqrt(q.sum / std::max(count, 1.0f))};
  }
  return out;
}

}  // namespace ostrel::audio_io
