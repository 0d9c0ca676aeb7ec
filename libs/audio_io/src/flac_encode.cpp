// FLAC frames: CONSTANT, VERBATIM and FIXED subframes with partitioned Rice
// residuals, and wasted-bits shifts so that low-resolution material in a
// wider stream codes at its real resolution.
#include "ostrel/audio_io/flac.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "bit_writer.hpp"
#include "flac_kernels.hpp"

namespace ostrel::audio_io {

using detail::BitWriter;

namespace {

constexpr auto kCrc8 = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    t[i] = std::uint8_t(c);
  }
  return t;
}();

constexpr auto kCrc16 = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
    t[i] = std::uint16_t(c);
  }
  return t;
}();

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = kCrc8[c ^ p[i]];
  return c;
}

// kCrc16By[k][x]: the CRC of byte x followed by k zero bytes, so eight bytes
// are taken at a time.
constexpr auto kCrc16By = [] {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  t[0] = kCrc16;
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned x = 0; x < 256; ++x)
      t[k][x] = std::uint16_t((t[k - 1][x] << 8) ^ kCrc16[t[k - 1][x] >> 8]);
  return t;
}();

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t c = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    c = std::uint16_t(kCrc16By[7][p[i] ^ (c >> 8)] ^ kCrc16By[6][p[i + 1] ^ (c & 0xFF)] ^ kCrc16By[5][p[i + 2]] ^
                      kCrc16By[4][p[i + 3]] ^ kCrc16By[3][p[i + 4]] ^ kCrc16By[2][p[i + 5]] ^
                      kCrc16By[1][p[i + 6]] ^ kCrc16By[0][p[i + 7]]);
  }
  for (; i < n; ++i) c = std::uint16_t((c << 8) ^ kCrc16[(c >> 8) ^ p[i]]);
  return c;
}

struct RateCode {
  unsigned code;
  unsigned extra_bits;  // 0, 8 or 16
  unsigned extra;
};

RateCode rate_code(std::uint32_t rate) {
  switch (rate) {
    case 88200: return {1, 0, 0};
    case 176400: return {2, 0, 0};
    case 192000: return {3, 0, 0};
    case 8000: return {4, 0, 0};
    case 16000: return {5, 0, 0};
    case 22050: return {6, 0, 0};
    case 24000: return {7, 0, 0};
    case 32000: return {8, 0, 0};
    case 44100: return {9, 0, 0};
    case 48000: return {10, 0, 0};
    case 96000: return {11, 0, 0};
    default: break;
  }
  if (rate % 1000 == 0 && rate <= 255000) return {12, 8, rate / 1000};
  if (rate <= 65535) return {13, 16, rate};
  if (rate % 10 == 0 && rate <= 655359) return {14, 16, rate / 10};
  return {0, 0, 0};
}

unsigned size_code(unsigned bits) {
  switch (bits) {
    case 8: return 1;
    case 12: return 2;
    case 16: return 4;
    case 20: return 5;
    case 24: return 6;
    default: return 0;
  }
}

void put_frame_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(std::uint8_t(v));
    return;
  }
  int bytes = 2;
  while (bytes < 7 && v >= (1ull << (5 * bytes + 1))) ++bytes;
  const unsigned lead_bits = unsigned(6 * (bytes - 1));
  const std::uint8_t lead_mask = std::uint8_t(0xFF00u >> bytes);
  out.push_back(std::uint8_t(lead_mask | (v >> lead_bits)));
  for (int i = bytes - 2; i >= 0; --i) out.push_back(std::uint8_t(0x80 | ((v >> (6 * i)) & 0x3F)));
}

enum class Kind { Constant, Verbatim, Fixed, Lpc };

constexpr unsigned kMaxLpcOrder = 8;

struct Plan {
  Kind kind = Kind::Verbatim;
  unsigned order = 0;
  unsigned partition_order = 0;
  std::array<std::uint8_t, 64> params{};
  // LPC only
  unsigned precision = 0;
  int shift = 0;
  std::array<std::int32_t, kMaxLpcOrder> coeffs{};
  std::uint64_t cost = 0;  // bits after the subframe header
};

// Zigzag: 2r for r >= 0, -2r - 1 for r < 0.
inline std::uint64_t fold(std::int64_t r) { return (std::uint64_t(r) << 1) ^ std::uint64_t(r >> 63); }

// Buffers reused from frame to frame on one thread, so encoding allocates
// nothing once warm.
struct Scratch {
  std::vector<std::uint64_t> folded, best_folded;
  std::vector<std::int64_t> side, mid, shifted[2];
  std::vector<double> windowed, window;
  double window_energy = 0;  // the sum of the squared window
};

struct RiceChoice {
  std::uint64_t cost;
  unsigned p;
  std::array<std::uint8_t, 64> params;
};

// The cheapest partition order and parameters for one residual sequence.
// u holds all n entries; the first `order` are not coded.
RiceChoice choose_rice(const std::vector<std::uint64_t>& u, std::size_t n, unsigned order) {
  unsigned pmax = 0;
  while (pmax < 6 && n % (std::size_t(2) << pmax) == 0 && n / (std::size_t(2) << pmax) > order) ++pmax;
  const std::size_t fine = std::size_t(1) << pmax;
  const std::size_t flen = n >> pmax;
  // Sums and cached shifted sums of the finest partitions.
  std::array<std::uint64_t, 64> sum{}, count{};
  std::array<std::array<std::uint64_t, 32>, 64> shifted;
  std::array<std::uint32_t, 64> have{};
  for (std::size_t j = 0; j < fine; ++j) {
    std::size_t a = j == 0 ? order : j * flen, b = (j + 1) * flen;
    sum[j] = detail::shifted_sum(u.data() + a, b - a, 0);
    count[j] = b - a;
  }
  auto shifted_sum = [&](std::size_t j, unsigned k) {
    if (!(have[j] >> k & 1)) {
      std::size_t a = j == 0 ? order : j * flen, b = (j + 1) * flen;
      shifted[j][k] = detail::shifted_sum(u.data() + a, b - a, k);
      have[j] |= 1u << k;
    }
    return shifted[j][k];
  };
  RiceChoice best{std::numeric_limits<std::uint64_t>::max(), 0, {}};
  for (unsigned p = 0; p <= pmax; ++p) {
    const std::size_t parts = std::size_t(1) << p;
    const std::size_t per = fine / parts;  // fine partitions in one
    std::uint64_t total = 6;
    bool wide = false;
    RiceChoice cur{0, p, {}};
    for (std::size_t q = 0; q < parts; ++q) {
      std::uint64_t s = 0, m = 0;
      for (std::size_t j = q * per; j < (q + 1) * per; ++j) {
        s += sum[j];
        m += count[j];
      }
      if (m == 0) {
        cur.params[q] = 0;
        continue;
      }
      unsigned e = s >= m ? unsigned(std::bit_width(s / m) - 1) : 0;
      unsigned klo = e > 0 ? e - 1 : 0, khi = std::min(e + 1, 30u);
      std::uint64_t bestc = std::numeric_limits<std::uint64_t>::max();
      unsigned bestk = klo;
      for (unsigned k = klo; k <= khi; ++k) {
        std::uint64_t c = m * (k + 1);
        for (std::size_t j = q * per; j < (q + 1) * per; ++j) c += shifted_sum(j, k);
        if (c < bestc) {
          bestc = c;
          bestk = k;
        }
      }
      cur.params[q] = std::uint8_t(bestk);
      wide |= bestk > 14;
      total += bestc;
    }
    total += parts * (wide ? 5 : 4);
    if (total < best.cost) {
      best = cur;
      best.cost = total;
    }
  }
  return best;
}

// Rice bits for m folded residuals summing to s, estimated without a pass.
std::uint64_t rice_estimate(std::uint64_t s, std::uint64_t m) {
  if (m == 0) return 0;
  unsigned k = s >= m ? std::min(unsigned(std::bit_width(s / m) - 1), 30u) : 0;
  return m * (k + 1) + (s >> k);
}

// The fixed predictor order that looks cheapest, from one pass that sums the
// folded residuals of all five orders.
std::pair<unsigned, std::uint64_t> estimate_fixed(std::span<const std::int64_t> x, unsigned w, unsigned shift = 0) {
  const std::size_t n = x.size();
  std::array<std::uint64_t, 5> sums{};
  std::int64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  std::size_t i = 0;
  for (; i < std::min<std::size_t>(n, 4); ++i) {
    const std::int64_t r0 = x[i] >> shift;
    const std::int64_t r1 = r0 - p0, r2 = r1 - p1, r3 = r2 - p2;
    sums[0] += fold(r0);
    if (i >= 1) sums[1] += fold(r1);
    if (i >= 2) sums[2] += fold(r2);
    if (i >= 3) sums[3] += fold(r3);
    p0 = r0;
    p1 = r1;
    p2 = r2;
    p3 = r3;
  }
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  if (shift == 0 && n > 4) {
    const auto f = detail::fixed_sums(x.data(), n);
    s0 = f[0], s1 = f[1], s2 = f[2], s3 = f[3], s4 = f[4];
    i = n;
  }
  for (; i < n; ++i) {
    const std::int64_t r0 = x[i] >> shift;
    const std::int64_t r1 = r0 - p0, r2 = r1 - p1, r3 = r2 - p2, r4 = r3 - p3;
    s0 += fold(r0);
    s1 += fold(r1);
    s2 += fold(r2);
    s3 += fold(r3);
    s4 += fold(r4);
    p0 = r0;
    p1 = r1;
    p2 = r2;
    p3 = r3;
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += s3;
  sums[4] += s4;
  unsigned best = 0;
  std::uint64_t best_bits = std::numeric_limits<std::uint64_t>::max();
  for (unsigned o = 0; o <= std::min<std::size_t>(4, n - 1); ++o) {
    const std::uint64_t bits = rice_estimate(sums[o], n - o) + std::uint64_t(o) * w;
    if (bits < best_bits) {
      best_bits = bits;
      best = o;
    }
  }
  return {best, best_bits};
}

bool fixed_residual(std::span<const std::int64_t> x, unsigned o, std::vector<std::uint64_t>& u) {
  const std::size_t n = x.size();
  u.resize(n);
  for (std::size_t i = 0; i < o; ++i) u[i] = 0;
  for (std::size_t i = o; i < n; ++i) {
    std::int64_t r;
    switch (o) {
      case 0: r = x[i]; break;
      case 1: r = x[i] - x[i - 1]; break;
      case 2: r = x[i] - 2 * x[i - 1] + x[i - 2]; break;
      case 3: r = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3]; break;
      default: r = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4]; break;
    }
    if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) return false;
    u[i] = fold(r);
  }
  return true;
}

// ac[lag] = sum over i >= lag of d[i] * d[i - lag] for the windowed signal d,
// each sum taken in order of i.
void autocorrelate(std::span<const std::int64_t> x, Scratch& s, unsigned max_order,
                   std::array<double, kMaxLpcOrder + 1>& ac) {
  const std::size_t n = x.size();
#if defined(__SSE2__)
  // All lags in one pass, two to a register: each lag's sum still adds its
  // products in order of i, so the sums are those of one lag at a time. The
  // signal is stored reversed with zeros past its start, so d[i - lag] and
  // d[i - lag - 1] are neighbours and lags beyond i add +0 (which leaves a
  // sum that is still +0 unchanged).
  static_assert(kMaxLpcOrder == 8);
  s.windowed.assign(n + kMaxLpcOrder + 2, 0.0);
  double* rev = s.windowed.data();
  for (std::size_t i = 0; i < n; ++i) rev[n - 1 - i] = double(x[i]) * s.window[i];
  __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = rev + (n - 1 - i);
    const __m128d d = _mm_set1_pd(r[0]);
    a0 = _mm_add_pd(a0, _mm_mul_pd(d, _mm_loadu_pd(r)));
    a1 = _mm_add_pd(a1, _mm_mul_pd(d, _mm_loadu_pd(r + 2)));
    a2 = _mm_add_pd(a2, _mm_mul_pd(d, _mm_loadu_pd(r + 4)));
    a3 = _mm_add_pd(a3, _mm_mul_pd(d, _mm_loadu_pd(r + 6)));
    a4 = _mm_add_pd(a4, _mm_mul_pd(d, _mm_loadu_pd(r + 8)));
  }
  double out[10];
  _mm_storeu_pd(out, a0);
  _mm_storeu_pd(out + 2, a1);
  _mm_storeu_pd(out + 4, a2);
  _mm_storeu_pd(out + 6, a3);
  _mm_storeu_pd(out + 8, a4);
  for (unsigned lag = 0; lag <= max_order; ++lag) ac[lag] = out[lag];
#else
  s.windowed.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.windowed[i] = double(x[i]) * s.window[i];
  for (unsigned lag = 0; lag <= max_order; ++lag) {
    double t = 0;
    const double* d = s.windowed.data();
    for (std::size_t i = lag; i < n; ++i) t += d[i] * d[i - lag];
    ac[lag] = t;
  }
#endif
}

// The folded residual of an order-`Order` predictor into u[Order, n), u[0,
// Order) zeroed; false when a residual does not fit 32 bits.
template <unsigned Order>
bool lpc_residual_of_order(std::span<const std::int64_t> x, const std::array<std::int32_t, kMaxLpcOrder>& coeffs,
                           int shift, std::uint64_t* u) {
  const std::size_t n = x.size();
  std::array<std::int64_t, Order> c;
  for (unsigned j = 0; j < Order; ++j) c[j] = coeffs[j];
  for (std::size_t i = 0; i < Order; ++i) u[i] = 0;
  std::uint64_t out_of_range = 0;
  for (std::size_t i = Order; i < n; ++i) {
    std::int64_t sum = 0;
    for (unsigned j = 0; j < Order; ++j) sum += c[j] * x[i - 1 - j];
    const std::int64_t r = x[i] - (sum >> shift);
    // Outside int32 when r + 2^31 is outside [0, 2^32).
    out_of_range |= std::uint64_t(r + 0x80000000ll) >> 32;
    u[i] = fold(r);
  }
  return out_of_range == 0;
}

bool lpc_residual(std::span<const std::int64_t> x, const std::array<std::int32_t, kMaxLpcOrder>& coeffs,
                  unsigned order, int shift, std::uint64_t* u) {
  static_assert(kMaxLpcOrder == 8);
  switch (order) {
    case 1: return lpc_residual_of_order<1>(x, coeffs, shift, u);
    case 2: return lpc_residual_of_order<2>(x, coeffs, shift, u);
    case 3: return lpc_residual_of_order<3>(x, coeffs, shift, u);
    case 4: return lpc_residual_of_order<4>(x, coeffs, shift, u);
    case 5: return lpc_residual_of_order<5>(x, coeffs, shift, u);
    case 6: return lpc_residual_of_order<6>(x, coeffs, shift, u);
    case 7: return lpc_residual_of_order<7>(x, coeffs, shift, u);
    default: return lpc_residual_of_order<8>(x, coeffs, shift, u);
  }
}

// Linear prediction: Tukey-windowed autocorrelation, Levinson-Durbin, the
// order with the lowest expected cost, coefficients quantized with error
// feedback. Returns false when no usable predictor comes out.
bool plan_lpc(std::span<const std::int64_t> x, unsigned w, Scratch& s, Plan& plan) {
  const std::size_t n = x.size();
  const unsigned max_order = unsigned(std::min<std::size_t>(kMaxLpcOrder, n > 16 ? n / 4 : 0));
  if (max_order == 0) return false;
  if (s.window.size() != n) {
    s.window.resize(n);
    const double p = 0.5;  // Tukey(0.5)
    const double np = p / 2 * double(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 1.0;
      if (double(i) < np) v = 0.5 * (1 - std::cos(std::numbers::pi * double(i) / np));
      else if (double(i) > double(n - 1) - np) v = 0.5 * (1 - std::cos(std::numbers::pi * double(n - 1 - i) / np));
      s.window[i] = v;
    }
    s.window_energy = 0;
    for (double v : s.window) s.window_energy += v * v;
  }
  std::array<double, kMaxLpcOrder + 1> ac{};
  autocorrelate(x, s, max_order, ac);
  if (!(ac[0] > 0)) return false;
  ac[0] *= 1.0 + 1e-10;  // keeps the recursion stable on pure tones
  std::array<std::array<double, kMaxLpcOrder>, kMaxLpcOrder> coeffs{};
  std::array<double, kMaxLpcOrder> err{};
  std::array<double, kMaxLpcOrder> a{};
  double e = ac[0];
  unsigned orders = 0;
  for (unsigned i = 0; i < max_order; ++i) {
    double r = -ac[i + 1];
    for (unsigned j = 0; j < i; ++j) r -= a[j] * ac[i - j];
    r /= e;
    a[i] = r;
    for (unsigned j = 0; j < i / 2; ++j) {
      const double t = a[j];
      a[j] += r * a[i - 1 - j];
      a[i - 1 - j] += r * t;
    }
    if (i & 1) a[i / 2] += a[i / 2] * r;
    e *= 1.0 - r * r;
    for (unsigned j = 0; j <= i; ++j) coeffs[i][j] = -a[j];
    err[i] = e;
    orders = i + 1;
    if (!(e > 0)) break;
  }
  // Expected bits: a Laplacian residual costs about log2 of its scale.
  const double wsum = s.window_energy;
  const unsigned precision = w <= 16 ? 12 : 14;
  unsigned best = 0;
  double best_bits = 1e300;
  for (unsigned o = 1; o <= orders; ++o) {
    const double var = std::max(err[o - 1] / wsum, 1e-30);
    const double per = std::max(0.5 * std::log2(var) + 1.0, 1.0);
    const double bits = per * double(n - o) + double(o) * double(w + precision);
    if (bits < best_bits) {
      best_bits = bits;
      best = o;
    }
  }
  if (best == 0) return false;
  // Quantize with error feedback.
  double cmax = 0;
  for (unsigned j = 0; j < best; ++j) cmax = std::max(cmax, std::fabs(coeffs[best - 1][j]));
  if (!(cmax > 0) || !std::isfinite(cmax)) return false;
  int log2cmax;
  std::frexp(cmax, &log2cmax);
  int shift = int(precision) - 1 - log2cmax;
  shift = std::clamp(shift, 0, 15);
  const std::int32_t qmax = (1 << (precision - 1)) - 1, qmin = -(1 << (precision - 1));
  double carry = 0;
  for (unsigned j = 0; j < best; ++j) {
    carry += coeffs[best - 1][j] * double(1 << shift);
    const double q = std::round(carry);
    const std::int32_t qi = std::int32_t(std::clamp(q, double(qmin), double(qmax)));
    plan.coeffs[j] = qi;
    carry -= qi;
  }
  // The residual, which must fit 32 bits.
  s.folded.resize(n);
  if (!lpc_residual(x, plan.coeffs, best, shift, s.folded.data())) return false;
  RiceChoice rc = choose_rice(s.folded, n, best);
  plan.kind = Kind::Lpc;
  plan.order = best;
  plan.precision = precision;
  plan.shift = shift;
  plan.partition_order = rc.p;
  plan.params = rc.params;
  plan.cost = rc.cost + std::uint64_t(best) * (w + precision) + 4 + 5;
  return true;
}

// Chooses the subframe of one channel and leaves the winning residuals in
// scratch.best_folded.
using FixedEstimate = std::pair<unsigned, std::uint64_t>;  // order, estimated bits

Plan plan_subframe(std::span<const std::int64_t> x, unsigned w, Scratch& s, std::optional<FixedEstimate> known) {
  Plan plan;
  const std::size_t n = x.size();
  if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
    plan.kind = Kind::Constant;
    plan.cost = w;
    return plan;
  }
  const std::uint64_t verbatim = std::uint64_t(n) * w;
  plan.cost = verbatim;
  const auto [o, fixed_estimate] = known ? *known : estimate_fixed(x, w);
  // Linear prediction first; the exact fixed-order cost is worked out only
  // when its estimate could beat it.
  Plan lpc;
  const bool have_lpc = plan_lpc(x, w, s, lpc) && lpc.cost < plan.cost;
  if (have_lpc) {
    plan = lpc;
    s.best_folded.swap(s.folded);
  }
  if (have_lpc && fixed_estimate > plan.cost + plan.cost / 16) return plan;
  if (fixed_residual(x, o, s.folded)) {
    RiceChoice rc = choose_rice(s.folded, n, o);
    const std::uint64_t cost = rc.cost + std::uint64_t(o) * w;
    if (cost < plan.cost) {
      plan = Plan{};
      plan.kind = Kind::Fixed;
      plan.order = o;
      plan.partition_order = rc.p;
      plan.params = rc.params;
      plan.cost = cost;
      s.best_folded.swap(s.folded);
    }
  }
  return plan;
}

void put_signed(BitWriter& bw, std::int64_t v, unsigned w) {
  if (w > 32) {
    bw.put(std::uint32_t(std::uint64_t(v) >> 32), w - 32);
    bw.put(std::uint32_t(v), 32);
  } else {
    bw.put(std::uint32_t(std::uint64_t(v)), w);
  }
}

void write_subframe(BitWriter& bw, std::span<const std::int64_t> x, unsigned w, unsigned wasted, const Plan& plan,
                    const std::vector<std::uint64_t>& folded) {
  unsigned type = 1;
  switch (plan.kind) {
    case Kind::Constant: type = 0; break;
    case Kind::Verbatim: type = 1; break;
    case Kind::Fixed: type = 8 + plan.order; break;
    case Kind::Lpc: type = 32 + plan.order - 1; break;
  }
  bw.put(type << 1 | (wasted > 0 ? 1 : 0), 8);
  if (wasted > 0) {
    bw.put_zeros(wasted - 1);
    bw.put(1, 1);
  }
  switch (plan.kind) {
    case Kind::Constant: put_signed(bw, x[0], w); return;
    case Kind::Verbatim:
      for (std::int64_t v : x) put_signed(bw, v, w);
      return;
    case Kind::Fixed:
    case Kind::Lpc: break;
  }
  for (unsigned i = 0; i < plan.order; ++i) put_signed(bw, x[i], w);
  if (plan.kind == Kind::Lpc) {
    bw.put(plan.precision - 1, 4);
    bw.put(std::uint32_t(plan.shift), 5);
    for (unsigned j = 0; j < plan.order; ++j) put_signed(bw, plan.coeffs[j], plan.precision);
  }
  const std::size_t n = x.size();
  const std::size_t parts = std::size_t(1) << plan.partition_order;
  const bool wide = std::any_of(plan.params.begin(), plan.params.begin() + std::ptrdiff_t(parts),
                                [](std::uint8_t k) { return k > 14; });
  bw.put(wide ? 1 : 0, 2);
  bw.put(plan.partition_order, 4);
  const std::size_t len = n >> plan.partition_order;
  for (std::size_t q = 0; q < parts; ++q) {
    const unsigned k = plan.params[q];
    bw.put(k, wide ? 5 : 4);
    for (std::size_t i = q == 0 ? plan.order : q * len; i < (q + 1) * len; ++i) bw.put_rice(folded[i], k);
  }
}

// Shifts out the low zero bits every sample shares (16-bit material in a
// 24-bit stream codes at 16 bits). Returns the shift.
unsigned remove_wasted_bits(std::span<const std::int64_t>& x, unsigned bits, std::vector<std::int64_t>& buf) {
  std::uint64_t any = 0;
  for (std::int64_t v : x) any |= std::uint64_t(v);
  if (any == 0 || std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) return 0;
  const unsigned wasted = std::min<unsigned>(unsigned(std::countr_zero(any)), bits - 1);
  if (wasted == 0) return 0;
  buf.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) buf[i] = x[i] >> wasted;
  x = buf;
  return wasted;
}

// Encodes one channel's subframe.
// `known` is the fixed-order estimate made at the resolution of
// `expected_wasted`; it is used when the subframe's own shift agrees.
void encode_subframe(BitWriter& bw, std::span<const std::int64_t> x, unsigned bits, Scratch& s,
                     std::vector<std::int64_t>& shift_buf, std::optional<FixedEstimate> known = std::nullopt,
                     unsigned expected_wasted = 0) {
  const unsigned wasted = remove_wasted_bits(x, bits, shift_buf);
  const unsigned w = bits - wasted;
  Plan plan = plan_subframe(x, w, s, wasted == expected_wasted ? known : std::nullopt);
  write_subframe(bw, x, w, wasted, plan, s.best_folded);
}

}  // namespace

tl::expected<unsigned, AudioError> check_flac_params(std::size_t channels, std::uint32_t sample_rate,
                                                     SampleEncoding encoding) {
  if (auto r = check_audio_buffer_shape(channels, sample_rate); !r) return tl::unexpected(r.error());
  if (channels > 8)
    return tl::unexpected(AudioError::unsupported(fmt::format("FLAC supports at most 8 channels, got {}", channels)));
  if (sample_rate > 655350)
    return tl::unexpected(AudioError::unsupported(fmt::format("FLAC sample rate {} exceeds 655350 Hz", sample_rate)));
  if (encoding == SampleEncoding::Float32)
    return tl::unexpected(AudioError::unsupported("FLAC cannot store 32-bit float samples"));
  if (encoding == SampleEncoding::Int32)
    return tl::unexpected(AudioError::unsupported(
        "32-bit FLAC is not written because it could not be decoded again; use 24 bits, or WAV for 32 bits"));
  return encoding_bits(encoding);
}

std::array<std::uint8_t, 38> build_streaminfo(std::size_t channels, std::uint32_t sample_rate, unsigned bits,
                                              std::uint64_t total_samples) {
  std::array<std::uint8_t, 38> b{};
  b[0] = 0x80;
  b[3] = 34;
  b[4] = kFlacBlockSize >> 8;
  b[5] = kFlacBlockSize & 0xFF;
  b[6] = kFlacBlockSize >> 8;
  b[7] = kFlacBlockSize & 0xFF;
  // bytes 8..13: frame sizes, 0 = unknown.
  // 20 bits rate, 3 bits channels - 1, 5 bits bits - 1, 36 bits total.
  const std::uint64_t packed = (std::uint64_t(sample_rate & 0xFFFFF) << 44) |
                               (std::uint64_t((channels - 1) & 7) << 41) | (std::uint64_t((bits - 1) & 31) << 36) |
                               (total_samples & ((1ull << 36) - 1));
  for (int i = 0; i < 8; ++i) b[14 + i] = std::uint8_t(packed >> (56 - 8 * i));
  return b;
}

tl::expected<void, AudioError> encode_flac_frame(std::span<const std::span<const std::int64_t>> blocks,
                                                 std::uint64_t frame_number, std::uint32_t sample_rate,
                                                 unsigned bits, std::vector<std::uint8_t>& out) {
  if (blocks.empty() || blocks[0].empty()) return {};
  const std::size_t n = blocks[0].size();
  if (n > kFlacBlockSize || blocks.size() > 8)
    return tl::unexpected(AudioError::encode("FLAC block larger than the encoder handles"));
  for (auto& b : blocks)
    if (b.size() != n) return tl::unexpected(AudioError::encode("FLAC channel blocks differ in length"));

  // Stereo: independent, left/side, side/right or mid/side, whichever the
  // fixed-predictor estimate finds cheapest.
  thread_local Scratch scratch;
  unsigned channel_mode = 0;
  std::array<std::optional<FixedEstimate>, 4> est;  // left, right, side, mid
  unsigned est_shift = 0, mid_shift = 0;
  if (blocks.size() == 2 && bits < 32 && n > 1) {
    auto& side = scratch.side;
    auto& mid = scratch.mid;
    side.resize(n);
    mid.resize(n);
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
      side[i] = blocks[0][i] - blocks[1][i];
      mid[i] = (blocks[0][i] + blocks[1][i]) >> 1;
      any |= std::uint64_t(blocks[0][i]) | std::uint64_t(blocks[1][i]);
    }
    // Estimate at the resolution the subframes will have after their
    // wasted-bits shift.
    const unsigned ws = any ? std::min(unsigned(std::countr_zero(any)), bits - 1) : 0;
    est[0] = estimate_fixed(blocks[0], bits - ws, ws);
    est[1] = estimate_fixed(blocks[1], bits - ws, ws);
    est[2] = estimate_fixed(side, bits + 1 - ws, ws);
    // Mid keeps one bit of the shared shift: (L + R) >> 1 of shifted values.
    const unsigned mws = ws > 0 ? ws - 1 : 0;
    est[3] = estimate_fixed(mid, bits - mws, mws);
    const std::uint64_t l = est[0]->second, r = est[1]->second, sd = est[2]->second, m = est[3]->second;
    std::uint64_t best = l + r;
    if (l + sd < best) best = l + sd, channel_mode = 8;
    if (sd + r < best) best = sd + r, channel_mode = 9;
    if (m + sd < best) best = m + sd, channel_mode = 10;
    est_shift = ws;
    mid_shift = mws;
  }
  const std::size_t start = out.size();
  const RateCode rc = rate_code(sample_rate);
  out.push_back(0xFF);
  out.push_back(0xF8);
  out.push_back(std::uint8_t(7u << 4 | rc.code));
  out.push_back(std::uint8_t((channel_mode ? channel_mode : blocks.size() - 1) << 4 | size_code(bits) << 1));
  put_frame_number(out, frame_number);
  out.push_back(std::uint8_t((n - 1) >> 8));
  out.push_back(std::uint8_t(n - 1));
  if (rc.extra_bits == 8) out.push_back(std::uint8_t(rc.extra));
  if (rc.extra_bits == 16) {
    out.push_back(std::uint8_t(rc.extra >> 8));
    out.push_back(std::uint8_t(rc.extra));
  }
  out.push_back(crc8(out.data() + start, out.size() - start));

  BitWriter bw(out);
  const unsigned ws = est_shift;
  if (channel_mode == 0) {
    for (std::size_t c = 0; c < blocks.size(); ++c)
      encode_subframe(bw, blocks[c], bits, scratch, scratch.shifted[0], c < 2 ? est[c] : std::nullopt, ws);
  } else {
    const std::span<const std::int64_t> side = scratch.side, mid = scratch.mid;
    switch (channel_mode) {
      case 8:  // left, side
        encode_subframe(bw, blocks[0], bits, scratch, scratch.shifted[0], est[0], ws);
        encode_subframe(bw, side, bits + 1, scratch, scratch.shifted[1], est[2], ws);
        break;
      case 9:  // side, right
        encode_subframe(bw, side, bits + 1, scratch, scratch.shifted[0], est[2], ws);
        encode_subframe(bw, blocks[1], bits, scratch, scratch.shifted[1], est[1], ws);
        break;
      default:  // mid, side
        encode_subframe(bw, mid, bits, scratch, scratch.shifted[0], est[3], mid_shift);
        encode_subframe(bw, side, bits + 1, scratch, scratch.shifted[1], est[2], ws);
        break;
    }
  }
  bw.align();
  const std::uint16_t c = crc16(out.data() + start, out.size() - start);
  out.push_back(std::uint8_t(c >> 8));
  out.push_back(std::uint8_t(c));
  return {};
}

}  // namespace ostrel::audio_io
