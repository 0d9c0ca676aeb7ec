// FLAC frames: independent channels, each a CONSTANT, VERBATIM or FIXED
// subframe; the fixed predictor order, the Rice partition order and the
// parameters are chosen by counting bits over every candidate.
#include "ostrel/audio_io/flac.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "bit_writer.hpp"
#include "flac_kernels.hpp"

namespace ostrel::audio_io {

using detail::BitWriter;

namespace {

// High bit first, with polynomial 0x07. Bits pushed above bit 7 stay in c until the cast drops
// them: entry 1 reaches 0x80 after seven shifts, then 0x107, and is stored as 0x07.
constexpr auto kCrc8 = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    t[i] = std::uint8_t(c);
  }
  return t;
}();

// The same construction for polynomial 0x8005, with the byte starting in the high half: entry 1
// comes out as 0x8005.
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
  // One more zero byte moves the state up by 8 bits and folds the byte pushed out back in through
  // kCrc16.
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned x = 0; x < 256; ++x)
      t[k][x] = std::uint16_t((t[k - 1][x] << 8) ^ kCrc16[t[k - 1][x] >> 8]);
  return t;
}();

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t c = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The 16-bit state overlaps just the first two bytes: its high half mixes into p[i], its low
    // half into p[i + 1]. Each byte uses the table for the number of bytes after it in the group,
    // seven for the first and none for the last.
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

// The frame header's rate code and the field that may follow it. Rates without a code of their own
// go in kHz (8 bits), then Hz, then tens of Hz (16 bits): 128000 gives {12, 8, 128}, 11025 gives
// {13, 16, 11025}, 352800 gives {14, 16, 35280}. A rate none of these can hold, such as 100001,
// gives code 0, which sends the decoder to STREAMINFO.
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

// The header's 3-bit sample size code; 0 tells the decoder to take the size from STREAMINFO.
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

// The UTF-8 scheme stretched to seven bytes. A form of `bytes` bytes carries 5 * bytes + 1 bits,
// so v must stay below 2^36. For 300: two bytes, lead 0xC0 | 300 >> 6 = 0xC4, then 0x80 | 44 =
// 0xAC.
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

enum class Kind { Constant, Verbatim, Fixed };

struct Plan {
  Kind kind = Kind::Verbatim;
  unsigned order = 0;
  unsigned partition_order = 0;
  // The first 2^partition_order entries count; 64 is the number of partitions at the highest order
  // tried, 6.
  std::array<std::uint8_t, 64> params{};
  std::uint64_t cost = 0;  // bits after the subframe header
};

// Zigzag: 2r for r >= 0, -2r - 1 for r < 0.
inline std::uint64_t fold(std::int64_t r) { return (std::uint64_t(r) << 1) ^ std::uint64_t(r >> 63); }

// Residual buffers reused from frame to frame on one thread, so encoding
// allocates nothing once warm: the order being tried and the best so far.
struct Scratch {
  // The two are swapped when a candidate wins, so no residuals are copied and both keep their
  // capacity.
  std::vector<std::uint64_t> folded, best_folded;
};

struct RiceChoice {
  // Method and partition order fields, Rice parameters and coded residuals, in bits; plan_subframe
  // adds the warm-up samples.
  std::uint64_t cost;
  unsigned p;
  std::array<std::uint8_t, 64> params;
};

// The cheapest partition order and parameters for one residual sequence.
// u holds all n entries; the first `order` are not coded. Partition orders
// rise from 0 while n divides into 2^p partitions longer than the order (at
// most 6); each partition tries the Rice parameters around its mean.
RiceChoice choose_rice(const std::vector<std::uint64_t>& u, std::size_t n, unsigned order) {
  // Requiring partitions longer than the order leaves the first one something to code. For order
  // 2, n = 4096 reaches 6 (64 partitions of 64), while n = 4410 stops at 1 because 4410 is not a
  // multiple of 4.
  unsigned pmax = 0;
  while (pmax < 6 && n % (std::size_t(2) << pmax) == 0 && n / (std::size_t(2) << pmax) > order) ++pmax;
  const std::size_t fine = std::size_t(1) << pmax;
  const std::size_t flen = n >> pmax;
  // Sums and cached shifted sums of the finest partitions.
  std::array<std::uint64_t, 64> sum{}, count{};
  // Left uninitialised: bit k of have[j] tells whether shifted[j][k] has been filled.
  std::array<std::array<std::uint64_t, 32>, 64> shifted;
  std::array<std::uint32_t, 64> have{};
  for (std::size_t j = 0; j < fine; ++j) {
    std::size_t a = j == 0 ? order : j * flen, b = (j + 1) * flen;
    sum[j] = detail::shifted_sum(u.data() + a, b - a, 0);
    count[j] = b - a;
  }
  // The shift applies to each value before summing, so the sum for a coarse partition is the total
  // over its fine ones. Each (j, k) is thus summed from the residuals at most once, however many
  // partition orders ask for it.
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
    // The 2-bit coding method and the 4-bit partition order.
    std::uint64_t total = 6;
    bool wide = false;
    RiceChoice cur{0, p, {}};
    for (std::size_t q = 0; q < parts; ++q) {
      std::uint64_t s = 0, m = 0;
      for (std::size_t j = q * per; j < (q + 1) * per; ++j) {
        s += sum[j];
        m += count[j];
      }
      // There is no mean to take here, and the division below would be by zero.
      if (m == 0) {
        cur.params[q] = 0;
        continue;
      }
      // e is the floor of log2 of the mean: a mean of 10 gives 3, so 2, 3 and 4 are tried. A mean
      // below 1 takes 0 directly, as bit_width(0) - 1 would wrap. The top is 30 because 31 is the
      // escape code of the 5-bit field. Residuals folded from 32 bits keep e at 31 or less, so klo
      // never passes khi.
      unsigned e = s >= m ? unsigned(std::bit_width(s / m) - 1) : 0;
      unsigned klo = e > 0 ? e - 1 : 0, khi = std::min(e + 1, 30u);
      std::uint64_t bestc = std::numeric_limits<std::uint64_t>::max();
      unsigned bestk = klo;
      for (unsigned k = klo; k <= khi; ++k) {
        // A value u costs k low bits, one stop bit and u >> k unary bits; 10 with k = 3 takes 3 +
        // 1 + 1 = 5.
        std::uint64_t c = m * (k + 1);
        for (std::size_t j = q * per; j < (q + 1) * per; ++j) c += shifted_sum(j, k);
        if (c < bestc) {
          bestc = c;
          bestk = k;
        }
      }
      cur.params[q] = std::uint8_t(bestk);
      // 15 is the escape code of the 4-bit field, so one parameter above 14 makes every partition
      // of this order pay 5 bits.
      wide |= bestk > 14;
      total += bestc;
    }
    total += parts * (wide ? 5 : 4);
    // On a tie the lower partition order stays.
    if (total < best.cost) {
      best = cur;
      best.cost = total;
    }
  }
  return best;
}

// The folded residuals of the fixed predictor of order Order into u[Order,
// n), u[0, Order) zeroed; false when a residual does not fit 32 bits.
template <unsigned Order>
bool fixed_residual_of_order(const std::int64_t* x, std::size_t n, std::uint64_t* u) {
  for (std::size_t i = 0; i < Order; ++i) u[i] = 0;
  // Gathered over the whole run and tested once, so the loop has no early exit. An r of 2^31
  // becomes 2^32 and leaves a 1 here; anything below -2^31 wraps to a huge unsigned value.
  std::uint64_t out_of_range = 0;
  for (std::size_t i = Order; i < n; ++i) {
    std::int64_t r;
    if constexpr (Order == 0) r = x[i];
    else if constexpr (Order == 1) r = x[i] - x[i - 1];
    else if constexpr (Order == 2) r = x[i] - 2 * x[i - 1] + x[i - 2];
    else if constexpr (Order == 3) r = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
    else r = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
    // Outside int32 when r + 2^31 is outside [0, 2^32).
    out_of_range |= std::uint64_t(r + 0x80000000ll) >> 32;
    u[i] = fold(r);
  }
  return out_of_range == 0;
}

// Turns the run-time order into the template argument; the default case stands for order 4, the
// highest plan_subframe asks for.
bool fixed_residual(std::span<const std::int64_t> x, unsigned order, std::vector<std::uint64_t>& u) {
  u.resize(x.size());
  switch (order) {
    case 0: return fixed_residual_of_order<0>(x.data(), x.size(), u.data());
    case 1: return fixed_residual_of_order<1>(x.data(), x.size(), u.data());
    case 2: return fixed_residual_of_order<2>(x.data(), x.size(), u.data());
    case 3: return fixed_residual_of_order<3>(x.data(), x.size(), u.data());
    default: return fixed_residual_of_order<4>(x.data(), x.size(), u.data());
  }
}

// Chooses the subframe of one channel: CONSTANT when every sample equals the
// first; else the cheapest fixed predictor order of all that fit 32-bit
// residuals, when it costs fewer bits than VERBATIM. Leaves the winning
// residuals in scratch.best_folded.
Plan plan_subframe(std::span<const std::int64_t> x, unsigned w, Scratch& s) {
  Plan plan;
  const std::size_t n = x.size();
  // x must not be empty; encode_flac_frame returns before this for empty blocks. A single sample
  // also ends here, so n is at least 2 below. best_folded keeps old contents, which write_subframe
  // does not read for CONSTANT or VERBATIM.
  if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
    plan.kind = Kind::Constant;
    plan.cost = w;
    return plan;
  }
  plan.cost = std::uint64_t(n) * w;  // VERBATIM
  // At least one residual must remain after the warm-up samples: n = 3 allows orders up to 2.
  const unsigned max_order = unsigned(std::min<std::size_t>(4, n - 1));
  for (unsigned o = 0; o <= max_order; ++o) {
    if (!fixed_residual(x, o, s.folded)) continue;
    const RiceChoice rc = choose_rice(s.folded, n, o);
    // The first o samples have no full history to predict from and are stored raw at w bits each.
    const std::uint64_t cost = rc.cost + std::uint64_t(o) * w;
    // Strictly cheaper, so a tie keeps VERBATIM or the lower order.
    if (cost < plan.cost) {
      plan.kind = Kind::Fixed;
      plan.order = o;
      plan.partition_order = rc.p;
      plan.params = rc.params;
      plan.cost = cost;
      // s.folded now holds the losing residuals; the next fixed_residual overwrites every entry.
      s.best_folded.swap(s.folded);
    }
  }
  return plan;
}

// Two's complement, high part first when w passes 32. A negative v reaches put with the bits above
// w still set (-1 at 16 bits arrives as 0xFFFFFFFF), so the width argument has to do the cutting.
void put_signed(BitWriter& bw, std::int64_t v, unsigned w) {
  if (w > 32) {
    bw.put(std::uint32_t(std::uint64_t(v) >> 32), w - 32);
    bw.put(std::uint32_t(v), 32);
  } else {
    bw.put(std::uint32_t(std::uint64_t(v)), w);
  }
}

// Writes what plan_subframe decided, with the same w. `folded` must hold the residuals of
// plan.order when the kind is Fixed.
void write_subframe(BitWriter& bw, std::span<const std::int64_t> x, unsigned w, const Plan& plan,
                    const std::vector<std::uint64_t>& folded) {
  unsigned type = 1;
  switch (plan.kind) {
    case Kind::Constant: type = 0; break;
    case Kind::Verbatim: type = 1; break;
    case Kind::Fixed: type = 8 + plan.order; break;
  }
  // A zero bit, six bits of type and a zero flag: fixed order 2 is type 10, written as 0x14.
  bw.put(type << 1, 8);  // no wasted bits
  switch (plan.kind) {
    case Kind::Constant: put_signed(bw, x[0], w); return;
    case Kind::Verbatim:
      for (std::int64_t v : x) put_signed(bw, v, w);
      return;
    case Kind::Fixed: break;
  }
  for (unsigned i = 0; i < plan.order; ++i) put_signed(bw, x[i], w);
  const std::size_t n = x.size();
  const std::size_t parts = std::size_t(1) << plan.partition_order;
  // Must be the same test as in choose_rice, or the bits written would differ from the cost
  // compared. Entries past `parts` are not in use.
  const bool wide = std::any_of(plan.params.begin(), plan.params.begin() + std::ptrdiff_t(parts),
                                [](std::uint8_t k) { return k > 14; });
  bw.put(wide ? 1 : 0, 2);
  bw.put(plan.partition_order, 4);
  // Exact, since choose_rice raises the partition order only while n divides evenly.
  const std::size_t len = n >> plan.partition_order;
  for (std::size_t q = 0; q < parts; ++q) {
    const unsigned k = plan.params[q];
    bw.put(k, wide ? 5 : 4);
    // The first partition is shorter by the warm-up samples: with n = 4096, order 2 and 8
    // partitions it codes indices 2 to 511, 510 values, and the others 512.
    for (std::size_t i = q == 0 ? plan.order : q * len; i < (q + 1) * len; ++i) bw.put_rice(folded[i], k);
  }
}

}  // namespace

// Gives the bits per sample to pass on to build_streaminfo and encode_flac_frame.
tl::expected<unsigned, AudioError> check_flac_params(std::size_t channels, std::uint32_t sample_rate,
                                                     SampleEncoding encoding) {
  if (auto r = check_audio_buffer_shape(channels, sample_rate); !r) return tl::unexpected(r.error());
  if (channels > 8)
    return tl::unexpected(AudioError::unsupported(fmt::format("FLAC supports at most 8 channels, got {}", channels)));
  // The largest rate the frame header can state: 65535 tens of Hz.
  if (sample_rate > 655350)
    return tl::unexpected(AudioError::unsupported(fmt::format("FLAC sample rate {} exceeds 655350 Hz", sample_rate)));
  if (encoding == SampleEncoding::Float32)
    return tl::unexpected(AudioError::unsupported("FLAC cannot store 32-bit float samples"));
  if (encoding == SampleEncoding::Int32)
    return tl::unexpected(AudioError::unsupported(
        "32-bit FLAC is not written because it could not be decoded again; use 24 bits, or WAV for 32 bits"));
  return encoding_bits(encoding);
}

// A 4-byte block header and the 34-byte STREAMINFO body, without the "fLaC" marker that starts a
// stream. The last 16 bytes, the MD5 of the samples, stay 0, meaning not computed.
std::array<std::uint8_t, 38> build_streaminfo(std::size_t channels, std::uint32_t sample_rate, unsigned bits,
                                              std::uint64_t total_samples) {
  std::array<std::uint8_t, 38> b{};
  // The last-block flag with type 0, so no other metadata block may follow this one.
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
  // Big-endian: 44100 Hz, 2 channels and 16 bits begin 0A C4 42 F0 when the total is below 2^32.
  for (int i = 0; i < 8; ++i) b[14 + i] = std::uint8_t(packed >> (56 - 8 * i));
  return b;
}

// Appends one whole frame to out: header with CRC-8, one subframe per channel, padding, CRC-16.
// The checks come before the first push_back, so a refused block leaves out as it was. Empty
// blocks succeed and append nothing.
tl::expected<void, AudioError> encode_flac_frame(std::span<const std::span<const std::int64_t>> blocks,
                                                 std::uint64_t frame_number, std::uint32_t sample_rate,
                                                 unsigned bits, std::vector<std::uint8_t>& out) {
  if (blocks.empty() || blocks[0].empty()) return {};
  const std::size_t n = blocks[0].size();
  if (n > kFlacBlockSize || blocks.size() > 8)
    return tl::unexpected(AudioError::encode("FLAC block larger than the encoder handles"));
  for (auto& b : blocks)
    if (b.size() != n) return tl::unexpected(AudioError::encode("FLAC channel blocks differ in length"));

  thread_local Scratch scratch;
  // out may already hold earlier frames; both checksums start at this frame's first byte.
  const std::size_t start = out.size();
  const RateCode rc = rate_code(sample_rate);
  out.push_back(0xFF);
  // The end of the sync code with the fixed block size flag, which makes the coded number below
  // count frames, not samples.
  out.push_back(0xF8);
  // Size code 7 announces a 16-bit n - 1 after the frame number, so a short last block needs no
  // special case.
  out.push_back(std::uint8_t(7u << 4 | rc.code));
  // Independent channels, also for stereo.
  out.push_back(std::uint8_t((blocks.size() - 1) << 4 | size_code(bits) << 1));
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
  for (const auto& block : blocks) {
    const Plan plan = plan_subframe(block, bits, scratch);
    write_subframe(bw, block, bits, plan, scratch.best_folded);
  }
  // The CRC runs over whole bytes, so the last partial byte must be filled and in out first.
  bw.align();
  const std::uint16_t c = crc16(out.data() + start, out.size() - start);
  out.push_back(std::uint8_t(c >> 8));
  out.push_back(std::uint8_t(c));
  return {};
}

}  // namespace ostrel::audio_io
