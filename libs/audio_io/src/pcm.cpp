// Raw PCM to float, and float to PCM with triangular dither.
#include "ostrel/audio_io/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/audio_io/audio_sink.hpp"
#include "ostrel/platform/heap.hpp"
#include "pcm_convert.hpp"
#include "read_limits.hpp"

namespace ostrel::audio_io {

namespace {

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// One channel at a time: `conv` turns the bps bytes at s into a float. Channel 1 of 16-bit stereo
// starts at p + 2 and moves by 4.
template <typename Convert>
void deinterleave(const std::uint8_t* p, std::uint64_t frames, std::size_t channels, std::size_t bps,
                  float* const* out, Convert conv) {
  const std::size_t stride = channels * bps;
  for (std::size_t c = 0; c < channels; ++c) {
    float* dst = out[c];
    const std::uint8_t* s = p + c * bps;
    for (std::uint64_t i = 0; i < frames; ++i, s += stride) dst[i] = conv(s);
  }
}

// 24-bit little-endian, frame by frame: each sample is a 4-byte load shifted
// up, except in the last frame, whose last fourth byte may lie past the
// bytes given. The
// value v has its low 8 bits clear, so float(v) is exact and scaling by 2^-31
// gives what the double conversion gives.
void deinterleave_int24(const std::uint8_t* p, std::uint64_t frames, std::size_t channels, float* const* out) {
  // Without this, frames - 1 below would wrap and index far outside the buffers.
  if (frames == 0) return;
  // Reads exactly three bytes, for the last frame.
  auto byte_sample = [](const std::uint8_t* s) {
    std::int32_t v = std::int32_t((std::uint32_t(s[0]) << 8) | (std::uint32_t(s[1]) << 16) | (std::uint32_t(s[2]) << 24));
    return float(double(v) * (1.0 / 2147483648.0));
  };
  const std::size_t stride = channels * 3;
  if (channels == 2) {
    float* l = out[0];
    float* r = out[1];
    // Stops one frame early. The load at p + 3 takes the first byte of the next frame, which
    // exists here; on a little-endian host that extra byte lands in the top 8 bits and a << 8
    // drops it.
    for (std::uint64_t i = 0; i + 1 < frames; ++i, p += 6) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + 3, 4);
      l[i] = float(std::int32_t(a << 8)) * (1.0f / 2147483648.0f);
      r[i] = float(std::int32_t(b << 8)) * (1.0f / 2147483648.0f);
    }
    l[frames - 1] = byte_sample(p);
    r[frames - 1] = byte_sample(p + 3);
    return;
  }
  for (std::uint64_t i = 0; i + 1 < frames; ++i, p += stride)
    for (std::size_t c = 0; c < channels; ++c) {
      std::uint32_t a;
      std::memcpy(&a, p + 3 * c, 4);
      out[c][i] = float(std::int32_t(a << 8)) * (1.0f / 2147483648.0f);
    }
  for (std::size_t c = 0; c < channels; ++c) out[c][frames - 1] = byte_sample(p + 3 * c);
}

}  // namespace

namespace detail {

// Called before the output is allocated, so a huge frame count is refused without reserving memory
// for it.
tl::expected<void, AudioError> check_decode_size(std::uint64_t frames, std::uint64_t channels) {
  std::uint64_t samples = 0;
  if (__builtin_mul_overflow(frames, channels, &samples))
    return tl::unexpected(AudioError::too_large("sample count overflows"));
  if (samples > kDecodeSampleLimit) return tl::unexpected(too_many_samples(samples));
  return {};
}

// Bytes in one frame over all channels, and the gate for convert_pcm_frames: past it a float has 4
// or 8 bytes and an integer 1 to 4, which keeps the shifts there in range. Zero channels or
// zero-byte samples fail as malformed.
tl::expected<std::uint64_t, AudioError> pcm_frame_size(const PcmLayout& layout, std::uint16_t channels) {
  std::uint64_t frame_size = 0;
  if (__builtin_mul_overflow(std::uint64_t(channels), layout.bytes_per_sample, &frame_size) || frame_size == 0)
    return tl::unexpected(AudioError::malformed("zero-sized sample frame"));
  const std::uint64_t bps = layout.bytes_per_sample;
  if (layout.is_float ? (bps != 4 && bps != 8) : bps > 4)
    return tl::unexpected(AudioError::unsupported(fmt::format("{}-byte {} samples", bps, layout.is_float ? "float" : "integer")));
  return frame_size;
}

void convert_pcm_frames(const std::uint8_t* p, std::uint64_t frames, const PcmLayout& layout, std::size_t channels,
                        float* const* out) {
  // A file without frames may have no bytes at all: `p` can be null, and
  // even the per-channel offsets below must not be formed from it.
  if (frames == 0) return;
  const std::uint64_t bps = layout.bytes_per_sample;
  const bool be = layout.big_endian;
  if (layout.is_float) {
    if (bps == 4) {
      deinterleave(p, frames, channels, 4, out, [be](const std::uint8_t* s) {
        std::uint32_t u = be ? (std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | s[3])
                             : (std::uint32_t(s[3]) << 24 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[1]) << 8 | s[0]);
        float f;
        std::memcpy(&f, &u, 4);
        return finite_or_zero(f);
      });
    } else {
      // A finite double too large for a float, such as 1e300, becomes infinite in the cast and so
      // ends as 0.
      deinterleave(p, frames, channels, 8, out, [be](const std::uint8_t* s) {
        std::uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | s[be ? i : 7 - i];
        double d;
        std::memcpy(&d, &u, 8);
        return finite_or_zero(float(d));
      });
    }
    return;
  }
  // Moves the sample to the top of 32 bits, so its sign lands in bit 31 and one scale of 2^-31
  // serves every width: 16-bit 0x4000 becomes 0x40000000, which is 0.5.
  const unsigned shift = unsigned(32 - 8 * bps);
  // Offset binary differs from two's complement in the top bit alone. For 8 bits, 0x80 flips to 0
  // and reads as 0.0, and 0x00 flips to 0x80 and reads as -1.0.
  const std::uint32_t flip = layout.offset_binary ? 0x80u << (8 * (bps - 1)) : 0;
  auto conv = [=](const std::uint8_t* s) {
    std::uint32_t v = 0;
    for (std::uint64_t i = 0; i < bps; ++i) v = (v << 8) | s[be ? i : bps - 1 - i];
    v ^= flip;
    // A double holds any 32-bit integer exactly, so the one rounding is the final cast to float.
    return float(double(std::int32_t(v << shift)) * (1.0 / 2147483648.0));
  };
  // The common widths get their own loops so the byte loop unrolls.
  if (!be && !layout.offset_binary && bps == 2)
    deinterleave(p, frames, channels, 2, out, [](const std::uint8_t* s) {
      return float(std::int16_t(std::uint16_t(s[0] | (s[1] << 8)))) * (1.0f / 32768.0f);
    });
  else if (!be && !layout.offset_binary && bps == 3)
    deinterleave_int24(p, frames, channels, out);
  else
    deinterleave(p, frames, channels, bps, out, conv);
}

}  // namespace detail

// Whole frames only: 10 bytes of 16-bit stereo give 2 frames and the last 2 bytes are ignored.
// frame_limit caps the count before the size check, so a long input with a small limit can pass.
tl::expected<std::vector<std::vector<float>>, AudioError> decode_raw_pcm(std::span<const std::uint8_t> bytes,
                                                                         const PcmLayout& layout,
                                                                         std::uint16_t channels,
                                                                         std::uint64_t frame_limit) {
  const auto frame_size = detail::pcm_frame_size(layout, channels);
  if (!frame_size) return tl::unexpected(frame_size.error());
  std::uint64_t frames = std::min<std::uint64_t>(bytes.size() / *frame_size, frame_limit);
  if (auto r = detail::check_decode_size(frames, channels); !r) return tl::unexpected(r.error());

  std::vector<std::vector<float>> out(channels);
  std::vector<float*> dst(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    out[c] = platform::large_buffer<float>(std::size_t(frames));
    dst[c] = out[c].data();
  }
  detail::convert_pcm_frames(bytes.data(), frames, layout, channels, dst.data());
  return out;
}

unsigned encoding_bits(SampleEncoding e) {
  switch (e) {
    case SampleEncoding::Int8: return 8;
    case SampleEncoding::Int16: return 16;
    case SampleEncoding::Int24: return 24;
    case SampleEncoding::Int32: return 32;
    case SampleEncoding::Float32: return 32;
  }
  // Reached just by a value outside the enumerators.
  return 16;
}

// Hands the channel count back when the shape is usable; the upper bound keeps the count within 16
// bits.
tl::expected<std::size_t, AudioError> check_audio_buffer_shape(std::size_t channels, std::uint32_t sample_rate) {
  if (channels == 0) return tl::unexpected(AudioError::encode("buffer has no channels"));
  if (channels > 65535) return tl::unexpected(AudioError::encode("too many channels"));
  if (sample_rate == 0) return tl::unexpected(AudioError::encode("sample rate is 0"));
  return channels;
}

// An xorshift step with a multiplied output. The top 53 bits times 2^-53 give a double in [0, 1).
// A state of 0 would stay 0 for good, which is why dither_seed avoids it.
double DitherState::next_uniform() {
  std::uint64_t s = state;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state = s;
  return double((s * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

// Clamp, scale, dither, round, clamp again. At 16 bits 0.5 gives 16384 and -1.0 gives -32768
// without dither. The generator advances by two draws per sample when dither is on and not at all
// when it is off.
std::int32_t DitherState::quantize(float x) {
  double v = x;
  if (!(v >= -1.0)) v = std::isnan(x) ? 0.0 : -1.0;  // NaN compares false too
  if (v > 1.0) v = 1.0;
  // 2^(bits-1) exactly; bits is 2..32.
  const double scale = double(std::uint64_t(1) << ((bits - 1) & 63));
  double t = v * scale;
  if (dither) {
    // The difference of two uniform draws has a triangular distribution over (-1, 1), in units of
    // one output step.
    double u1 = next_uniform();
    double u2 = next_uniform();
    t += u1 - u2;
  }
  // Halves away from zero; t is far below 2^52, so adding 0.5 is exact.
  t = t >= 0 ? std::floor(t + 0.5) : -std::floor(0.5 - t);
  // The second clamp is needed even without dither: 1.0 scales to 32768 at 16 bits, one above the
  // top code. Dither can also push past either end.
  if (t > scale - 1.0) t = scale - 1.0;
  if (t < -scale) t = -scale;
  return std::int32_t(t);
}

// Gives what quantize gives without dither, for a whole run; encode_pcm_block uses it when dither
// is off.
void quantize_run(const float* src, std::size_t n, std::uint32_t bits, std::int32_t* out) {
  const double scale = double(std::uint64_t(1) << ((bits - 1) & 63));
  std::size_t i = 0;
#if defined(__SSE2__)
  // Up to 24 bits |t| + 0.5 is at most 2^23 + 0.5, which the conversion to int32 can hold. At 32
  // bits full scale is 2^31, which it cannot.
  if (bits <= 24) {
    // Four at a time, in doubles as quantize works: NaN to 0, clamp, |t| + 0.5
    // truncated (half away from zero), the top code capped, the sign put back.
    const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f), zero = _mm_setzero_ps();
    const __m128d vscale = _mm_set1_pd(scale), half = _mm_set1_pd(0.5), abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128i top = _mm_set1_epi32(std::int32_t(scale - 1.0));
    for (; i + 4 <= n; i += 4) {
      __m128 x = _mm_loadu_ps(src + i);
      // A NaN is unordered with itself, so its mask is 0. This has to come before the clamp:
      // _mm_max_ps returns its second operand for a NaN, which would make it -1.
      x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
      x = _mm_min_ps(_mm_max_ps(x, minus_one), one);
      const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(x), vscale);
      // movehl brings the upper two floats down, since the conversion to double reads the low
      // pair.
      const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), vscale);
      const __m128i qlo = _mm_cvttpd_epi32(_mm_add_pd(_mm_and_pd(lo, abs_mask), half));
      const __m128i qhi = _mm_cvttpd_epi32(_mm_add_pd(_mm_and_pd(hi, abs_mask), half));
      // Each conversion leaves its two integers in the low half; this joins them in source order.
      __m128i q = _mm_unpacklo_epi64(qlo, qhi);
      const __m128i neg = _mm_castps_si128(_mm_cmplt_ps(x, zero));
      // The comparison yields -1 where q passes the top code, so adding it takes one off: 32768
      // becomes 32767 at 16 bits. One is enough after the clamp to 1.0. Negative lanes are left
      // out, as -32768 is a valid code.
      q = _mm_add_epi32(q, _mm_andnot_si128(neg, _mm_cmpgt_epi32(q, top)));
      // With neg = -1 this is ~q + 1, the negation; with neg = 0 it leaves q alone.
      q = _mm_sub_epi32(_mm_xor_si128(q, neg), neg);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), q);
    }
  }
#endif
  // Takes the last up to three samples, or the whole run above 24 bits or without SSE2. The state
  // of 1 is not used, as dither is off.
  DitherState plain{1, std::clamp<std::uint32_t>(bits, 2, 32), false};
  for (; i < n; ++i) out[i] = plain.quantize(src[i]);
}

// The multiplier is odd, so different indexes give different seeds and channels do not share a
// dither sequence. The same index gives the same seed each time, which makes the output
// repeatable.
std::uint64_t dither_seed(std::size_t index) {
  std::uint64_t s = (std::uint64_t(index) + 1) * 0xD1B54A32D192ED03ull;
  s ^= 0x9E3779B97F4A7C15ull;
  return s == 0 ? 1 : s;
}

// One state per output channel. The clamp keeps the shift in quantize in range and lets its result
// fit an int32.
std::vector<DitherState> new_dither_states(std::uint32_t bits, bool dither, std::size_t channels) {
  std::uint32_t w = std::clamp<std::uint32_t>(bits, 2, 32);
  std::vector<DitherState> out(channels);
  for (std::size_t i = 0; i < channels; ++i) out[i] = DitherState{dither_seed(i), w, dither};
  return out;
}

// Interleaves and writes `frames` frames, one block at a time. The number of states sets the
// number of output channels; a channel that is missing from `channels` or too short is filled with
// silence. The states belong to the caller, so dither carries on from call to call. A sink error
// stops the loop with earlier blocks already written.
tl::expected<void, AudioError> encode_pcm_block(AudioSink& sink, std::vector<std::uint8_t>& scratch,
                                                ChannelSlices channels, std::uint64_t frames,
                                                std::span<DitherState> states, unsigned bits, bool is_float,
                                                bool big_endian) {
  const std::size_t out_ch = states.size();
  const std::size_t bps = is_float ? 4 : bits / 8;
  if (out_ch == 0 || bps == 0) return {};
  // Little-endian 8-bit samples are stored unsigned, as WAV has them, and big-endian ones signed,
  // as in AIFF. Silence is thus 0x80 in the first and 0x00 in the second.
  const bool unsigned8 = !is_float && bps == 1 && !big_endian;
  for (std::uint64_t start = 0; start < frames; start += kPcmBlockFrames) {
    const std::size_t n = std::size_t(std::min(kPcmBlockFrames, frames - start));
    scratch.clear();
    scratch.resize(n * out_ch * bps);
    for (std::size_t k = 0; k < out_ch; ++k) {
      // Stays empty when the channel is absent or ends before this block; the loops below then
      // supply zeros.
      std::span<const float> src;
      if (k < channels.size() && channels[k].size() > start)
        src = channels[k].subspan(std::size_t(start), std::min<std::size_t>(n, channels[k].size() - std::size_t(start)));
      std::uint8_t* dst = scratch.data() + k * bps;
      const std::size_t stride = out_ch * bps;
      DitherState& st = states[k];
      if (!is_float && !big_endian && !unsigned8 && (bps == 2 || bps == 3)) {
        // The common WAV cases, without the per-byte loop.
        if (!st.dither) {
          std::int32_t q[kPcmBlockFrames];
          quantize_run(src.data(), src.size(), st.bits, q);
          // Silence for the rest of the block, where the source has run out.
          std::fill(q + src.size(), q + n, 0);
          for (std::size_t i = 0; i < n; ++i, dst += stride) {
            const std::uint32_t v = std::uint32_t(q[i]);
            dst[0] = std::uint8_t(v);
            dst[1] = std::uint8_t(v >> 8);
            if (bps == 3) dst[2] = std::uint8_t(v >> 16);
          }
          continue;
        }
        for (std::size_t i = 0; i < n; ++i, dst += stride) {
          // Padding goes through quantize too, so with dither on it carries noise and advances the
          // generator like real samples.
          const std::uint32_t v = std::uint32_t(st.quantize(i < src.size() ? src[i] : 0.0f));
          dst[0] = std::uint8_t(v);
          dst[1] = std::uint8_t(v >> 8);
          if (bps == 3) dst[2] = std::uint8_t(v >> 16);
        }
        continue;
      }
      if (is_float && !big_endian) {
        // Little-endian float: each sample's four bytes as they are.
        for (std::size_t i = 0; i < n; ++i, dst += stride) {
          // Infinities become full scale here, unlike in decoding, where they become 0. Finite
          // values beyond 1.0 are stored unchanged.
          float x = i < src.size() ? src[i] : 0.0f;
          if (std::isnan(x)) x = 0.0f;
          else if (std::isinf(x)) x = x > 0 ? 1.0f : -1.0f;
          std::memcpy(dst, &x, 4);
        }
        continue;
      }
      // What is left: big-endian output of either kind, 8-bit and 32-bit integers.
      for (std::size_t i = 0; i < n; ++i, dst += stride) {
        float x = i < src.size() ? src[i] : 0.0f;
        std::uint32_t v;
        if (is_float) {
          if (std::isnan(x)) x = 0.0f;
          else if (std::isinf(x)) x = x > 0 ? 1.0f : -1.0f;
          std::memcpy(&v, &x, 4);
        } else {
          v = std::uint32_t(st.quantize(x));
          if (unsigned8) v ^= 0x80;
        }
        // Takes the low bps bytes of v: for 3 bytes, 0x00123456 is written 12 34 56 big-endian and
        // 56 34 12 little-endian.
        if (big_endian)
          for (std::size_t b = 0; b < bps; ++b) dst[b] = std::uint8_t(v >> (8 * (bps - 1 - b)));
        else
          for (std::size_t b = 0; b < bps; ++b) dst[b] = std::uint8_t(v >> (8 * b));
      }
    }
    if (auto r = sink.write_all(scratch); !r) return r;
  }
  return {};
}

}  // namespace ostrel::audio_io
