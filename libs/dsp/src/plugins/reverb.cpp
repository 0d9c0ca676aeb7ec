/*
 * Computes a stereo reverb in blocks. Parameter changes go through apply_params, which sets
 * smoothing targets, filter coefficients and loop gains; prepare allocates the buffers for a
 * sample rate and must run before audio does. For a block, process picks the baseline or AVX2
 * build of run_frames, which sends chunks of up to 256 frames through pre-delay, all-pass
 * diffusers, eight cross-coupled feedback lines, a high-pass and the width and mix stage. Delay
 * memory, filter states and modulation phase carry over from block to block until reset clears
 * them.
 */
#include "reverb.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "common.hpp"
#include "simd.hpp"

namespace ostrel::dsp {

using detail::flush;

// Line times hold for a size factor of 1; apply_params and run_frames scale them by the size
// control, while diffuser times stay fixed.
const ReverbVoicing kRoomVoicing{{23.13f, 27.71f, 31.87f, 36.29f, 41.33f, 45.67f, 51.09f, 56.93f},
                                 {4.71f, 3.59f, 12.73f, 9.31f},
                                 0.25f,
                                 0.70f};
const ReverbVoicing kPlateVoicing{{13.71f, 17.93f, 21.07f, 24.73f, 28.31f, 32.89f, 36.13f, 40.31f},
                                  {3.13f, 4.27f, 7.93f, 11.29f},
                                  0.40f,
                                  1.10f};

namespace {

// Eight lines of 2^26 samples make 2^29 indices, which still fit the signed 32-bit lanes used in
// run_frames.
constexpr std::size_t kMaxRing = std::size_t{1} << 26;

// Rounds up to a power of two so that length - 1 can serve as the index mask: 12008 becomes 16384.
// The result is at least 1, never 0.
std::size_t ring_length(float samples) {
  std::size_t n = std::isfinite(samples) && samples > 0.0f ? static_cast<std::size_t>(samples) : 0;
  n = std::min(n, kMaxRing);
  return std::bit_ceil(std::max<std::size_t>(n, 1));
}

// Samples from a time in ms; negative or non-finite times give 0.
float ms_to_samples(float ms, float rate) {
  const float v = ms * 0.001f * rate;
  return std::isfinite(v) && v > 0.0f ? v : 0.0f;
}

// A non-finite value leaves the previous target in place, so it cannot enter the smoother.
void set_target(SmoothedValue& s, float value) {
  if (std::isfinite(value)) s.target = value;
}

// y = H x / sqrt(8) with H the 8x8 Hadamard matrix in Sylvester order, as
// three butterfly stages.
inline void hadamard8(std::array<float, 8>& v) {
  auto bf = [&v](std::size_t a, std::size_t b) {
    const float x = v[a], y = v[b];
    v[a] = x + y;
    v[b] = x - y;
  };
  bf(0, 1), bf(2, 3), bf(4, 5), bf(6, 7);
  bf(0, 2), bf(1, 3), bf(4, 6), bf(5, 7);
  bf(0, 4), bf(1, 5), bf(2, 6), bf(3, 7);
  for (auto& x : v) x *= 0.35355338f;
}

// One all-pass diffuser (x + k z into the memory, z - k v out) over a run of
// samples, in place, sample after sample. With a buffer of at least eight
// samples, the eight values a vector reads were all written before the eight
// samples it takes, so eight steps run side by side with the same arithmetic.
[[gnu::always_inline]] inline void diffuse_run(float* buffer, std::size_t size, std::size_t& pos, float* x,
                                               std::size_t len, float k) {
  using simd::f8;
  using simd::i8;
  std::size_t j = 0;
  while (j < len) {
    // Eight steps need eight contiguous slots in the memory and in x. Near either end single steps
    // take over: with size 100 and pos 96, four of them wrap pos to 0 and the vector path resumes.
    if (size >= 8 && pos + 8 <= size && j + 8 <= len) {
      const f8 z = simd::load(buffer + pos);
      const f8 v = simd::load(x + j) + k * z;
      const f8 m = (f8)((i8)v & 0x7fffffff);
      // The comparisons yield all-ones or zero lanes, so the AND keeps a value or clears it. Tiny,
      // infinite and NaN values become 0; NaN fails both comparisons. Otherwise a bad value would
      // keep circulating in the memory.
      simd::store(buffer + pos, (f8)((i8)v & ((m > 1e-25f) & (m <= FLT_MAX))));
      simd::store(x + j, z - k * v);
      pos += 8;
      if (pos == size) pos = 0;
      j += 8;
      continue;
    }
    const float z = buffer[pos];
    const float v = x[j] + k * z;
    buffer[pos] = flush(v);
    if (++pos == size) pos = 0;
    x[j] = z - k * v;
    ++j;
  }
}

}  // namespace

// `length` must be a power of two, as ring_length returns it; otherwise the mask would skip slots.
void ReverbProcessor::Ring::allocate(std::size_t length) {
  buffer.assign(length, 0.0f);
  mask = length - 1;
  write = 0;
}

// Keeps a pointer to `voicing`, which must outlive the processor. The gains depend on
// size_.current, so they are computed again after size_.jump().
ReverbProcessor::ReverbProcessor(const PluginDescriptor& descriptor, const ReverbVoicing& voicing)
    : BuiltinPlugin(descriptor), voicing_(&voicing) {
  apply_params();
  mix_.jump();
  size_.jump();
  pre_delay_ms_.jump();
  width_.jump();
  update_feedback_gains();
}

std::unique_ptr<Plugin> ReverbProcessor::room() {
  return std::make_unique<ReverbProcessor>(detail::builtin("room_reverb"), kRoomVoicing);
}

std::unique_ptr<Plugin> ReverbProcessor::plate() {
  return std::make_unique<ReverbProcessor>(detail::builtin("plate_reverb"), kPlateVoicing);
}

// Values are read by position, so the parameter order is a contract: 0 mix, 1 pre-delay, 2 decay
// time, 3 size, 4 damping frequency, 5 diffusion, 6 width, 7 high-pass frequency. Positions 2 and
// 5 are used in update_feedback_gains and run_frames.
void ReverbProcessor::apply_params() {
  set_target(mix_, params_.value(0) / 100.0f);
  set_target(pre_delay_ms_, params_.value(1));
  // Size 0 maps to a factor of 0.35 and size 100 to 1.6, the factor prepare uses for the line
  // lengths. The two must change together.
  set_target(size_, params_.value(3) * 1.25f / 100.0f + 0.35f);
  set_target(width_, params_.value(6) / 100.0f);
  const BiquadCoeffs hp = design_biquad(BiquadKind::HighPass, params_.value(7), 0.70710677f, 0.0f, rate_);
  for (auto& f : high_pass_) f.coeffs = hp;
  // One-pole low-pass coefficient for the damping frequency: 6000 Hz at 48 kHz gives exp(-0.785),
  // about 0.456. Lower frequencies move it towards 1 and darken the tail.
  const float a = std::exp(-6.2831855f * params_.value(4) / rate_);
  if (std::isfinite(a)) damping_coefficient_ = a;
  update_feedback_gains();
}

// Chooses each gain so that a signal circling its line loses 60 dB in the decay time: 10^(-3 *
// delay / t60). A 41.33 ms line at size 1 and 2 s of decay gets about 0.867. Longer lines get
// smaller gains, since they go round less often.
void ReverbProcessor::update_feedback_gains() {
  float t60 = params_.value(2);
  t60 = std::isfinite(t60) ? std::max(t60, 0.05f) : 0.05f;
  for (std::size_t l = 0; l < 8; ++l) {
    const float g = std::pow(10.0f, -3.0f * voicing_->line_ms[l] * size_.current * 0.001f / t60);
    // The loop must lose energy on each pass, hence the cap below 1; a non-finite gain mutes the
    // line's feedback.
    gains_[l] = std::isfinite(g) ? std::min(g, 0.9999f) : 0.0f;
  }
}

bool ReverbProcessor::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  apply_params();
  return true;
}

// The order matters: the rate comes first because lengths and coefficients derive from it,
// apply_params then recomputes the rate-dependent filters, and reset last makes the smoothers
// start settled.
void ReverbProcessor::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  const float r = rate_;
  // Room for 250 ms plus a margin for the interpolated read; at 48 kHz that is 12008 samples,
  // rounded up to 16384.
  for (auto& ring : pre_delay_) ring.allocate(ring_length(std::trunc(0.25f * r) + 8.0f));
  for (std::size_t i = 0; i < 4; ++i) {
    const float left = voicing_->diffuser_ms[i] * 0.001f * r;
    // The right diffusers are 7.1 % longer, so the two sides smear differently. The first room
    // diffuser has 226 samples on the left and 242 on the right at 48 kHz. These lengths are no
    // powers of two, so diffuse_run wraps by comparison.
    const float right = voicing_->diffuser_ms[i] * 1.071f * 0.001f * r;
    auto length = [](float v) {
      return std::isfinite(v) && v >= 1.0f ? static_cast<std::size_t>(std::min(v, 1e9f)) : std::size_t{1};
    };
    diffusers_[i].buffer.assign(length(left), 0.0f);
    diffusers_[4 + i].buffer.assign(length(right), 0.0f);
    diffusers_[i].pos = diffusers_[4 + i].pos = 0;
  }
  const float depth = ms_to_samples(voicing_->mod_depth_ms, r);
  std::size_t total = 0;
  for (std::size_t l = 0; l < 8; ++l) {
    // Lines are laid end to end in one buffer. For the first room line at 48 kHz the sum is 1796,
    // rounded up to 2048, so its mask is 2047 and the next line starts at offset 2048.
    const std::size_t length = ring_length(std::trunc(1.6f * voicing_->line_ms[l] * 0.001f * r + depth + 4.0f) + 4.0f);
    lines_[l] = Line{static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(length - 1), 0};
    total += length;
  }
  line_storage_.assign(total, 0.0f);
  mix_.coefficient = one_pole_coefficient(0.03f * r);
  width_.coefficient = one_pole_coefficient(0.03f * r);
  pre_delay_ms_.coefficient = one_pole_coefficient(0.1f * r);
  size_.coefficient = one_pole_coefficient(0.2f * r);
  apply_params();
  reset();
}

// Write positions stay where they are: a memory full of zeros reads the same from any index. The
// gains follow the jump of size_, on which they depend.
void ReverbProcessor::reset() {
  for (auto& ring : pre_delay_) std::fill(ring.buffer.begin(), ring.buffer.end(), 0.0f);
  for (auto& d : diffusers_) std::fill(d.buffer.begin(), d.buffer.end(), 0.0f);
  std::fill(line_storage_.begin(), line_storage_.end(), 0.0f);
  damping_states_.fill(0.0f);
  for (auto& f : high_pass_) f.clear();
  mix_.jump();
  size_.jump();
  pre_delay_ms_.jump();
  width_.jump();
  update_feedback_gains();
  mod_phase_ = 0.0f;
}

// Pre-delay plus 1.3 times the decay time plus 0.1 s. With 20 ms and 2 s this is 2.72 s, or 130560
// samples at 48 kHz.
std::uint64_t ReverbProcessor::tail() const {
  const double seconds = static_cast<double>(params_.value(1)) * 0.001 + static_cast<double>(params_.value(2)) * 1.3 + 0.1;
  const double samples = seconds * static_cast<double>(rate_);
  // Written as a negated comparison so that NaN also gives 0. The upper check is needed because
  // casting 2^64 or more to a 64-bit integer is undefined.
  if (!(samples > 0.0)) return 0;
  if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

void ReverbProcessor::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  // run_frames reads buffers[0] unconditionally, so a block without channels has to end here.
  if (ext.channels == 0) return;
  if (simd::level() == simd::Level::Avx2)
    run_frames_avx2(buffers, ext.channels, ext.frames);
  else
    run_frames_baseline(buffers, ext.channels, ext.frames);
}

void ReverbProcessor::run_frames_baseline(ChannelBuffers buffers, std::size_t channels, std::size_t frames) {
  run_frames<false>(buffers, channels, frames);
}

// Call this only after the level check in process: a CPU without AVX2 would stop on an illegal
// instruction.
OSTREL_DSP_AVX2 void ReverbProcessor::run_frames_avx2(ChannelBuffers buffers, std::size_t channels,
                                                      std::size_t frames) {
  run_frames<true>(buffers, channels, frames);
}

// The eight lines run side by side, one per vector lane; each lane computes
// what the per-line code computes, in the same order.
template <bool kWide>
inline void ReverbProcessor::run_frames(ChannelBuffers buffers, std::size_t channels, std::size_t frames) {
  using simd::f8;
  using simd::i8;
  const float r = rate_;
  // Diffusion 100 gives 0.7. An all-pass stage is stable only while this stays below 1 in
  // magnitude.
  const float k = params_.value(5) * 0.7f / 100.0f;
  const float depth = ms_to_samples(voicing_->mod_depth_ms, r);
  const float increment = voicing_->mod_rate_hz / r;

  // Size moves once per block, since a new size needs a power function for each gain. step_many
  // covers the whole block, so the glide time does not depend on the block size.
  if (size_.moving()) {
    size_.step_many(static_cast<std::uint32_t>(std::min<std::size_t>(frames, 2147483647)));
    update_feedback_gains();
  }
  f8 nominal{}, longest{}, gains{}, states{};
  i8 offsets{}, masks{}, writes{};
  for (std::size_t l = 0; l < 8; ++l) {
    nominal[l] = ms_to_samples(voicing_->line_ms[l] * size_.current, r);
    // The interpolation also reads one sample further back, so the limit stays inside the ring: a
    // length of 2048 allows 2045, and the older neighbour is 2046 behind.
    longest[l] = std::max(static_cast<float>(lines_[l].mask + 1) - 3.0f, 1.0f);
    gains[l] = gains_[l];
    states[l] = damping_states_[l];
    offsets[l] = static_cast<std::int32_t>(lines_[l].offset);
    masks[l] = static_cast<std::int32_t>(lines_[l].mask);
    writes[l] = static_cast<std::int32_t>(lines_[l].write);
  }
  float* store = line_storage_.data();
  const float damping = damping_coefficient_;
  auto magnitude = [](f8 v) OSTREL_LAMBDA_INLINE { return (f8)((i8)v & 0x7fffffff); };
  auto flush8 = [&](f8 v) OSTREL_LAMBDA_INLINE {
    const f8 m = magnitude(v);
    return (f8)((i8)v & ((m > 1e-25f) & (m <= FLT_MAX)));
  };
  auto gather = [store](i8 index) OSTREL_LAMBDA_INLINE {
    return f8{store[index[0]], store[index[1]], store[index[2]], store[index[3]],
              store[index[4]], store[index[5]], store[index[6]], store[index[7]]};
  };
  // A settled control stays where it is for the whole block.
  const bool pre_moving = pre_delay_ms_.moving();
  const bool out_moving = width_.moving() || mix_.moving();

  const float pre_limit = std::max(static_cast<float>(pre_delay_[0].buffer.size()) - 3.0f, 1.0f);
  // The input side, the delay network and the output side share nothing
  // within a frame but the values passed on here, so each runs as its own
  // pass over a chunk of frames: short loops that overlap from frame to
  // frame. Every value is computed as the frame-by-frame order computes it.
  constexpr std::size_t kChunk = 256;
  float diffused_left[kChunk], diffused_right[kChunk], sines[kChunk], cosines[kChunk];
  float wet_in_left[kChunk], wet_in_right[kChunk];
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t len = std::min(kChunk, frames - start);
    // Processing is in place: this chunk's output overwrites the same samples, so the input pass
    // must finish before the output pass starts.
    const float* left_in = buffers[0].data() + start;
    const float* right_in = channels == 1 ? left_in : buffers[1].data() + start;
    for (std::size_t i = 0; i < len; ++i) {
      if (pre_moving) pre_delay_ms_.step();
      const float pre = ms_to_samples(pre_delay_ms_.current, r);
      float in[2] = {detail::finite_or_zero(left_in[i]), detail::finite_or_zero(right_in[i])};
      for (std::size_t side = 0; side < 2; ++side) {
        Ring& ring = pre_delay_[side];
        // The push comes first, so a read at distance 1 returns the sample just pushed. It also
        // happens when the delay is below one sample, so that raising the delay later finds real
        // history.
        ring.push(in[side]);
        if (pre >= 1.0f) in[side] = ring.read(std::min(pre_limit, pre));
      }
      diffused_left[i] = in[0];
      diffused_right[i] = in[1];
    }
    // Each diffuser takes the whole chunk in turn: it depends only on its
    // own input and memory.
    for (std::size_t side = 0; side < 2; ++side)
      for (std::size_t n = side * 4; n < side * 4 + 4; ++n)
        diffuse_run(diffusers_[n].buffer.data(), diffusers_[n].buffer.size(), diffusers_[n].pos,
                    side == 0 ? diffused_left : diffused_right, len, k);

    for (std::size_t i = 0; i < len; ++i) {
      mod_phase_ += increment;
      // One subtraction is enough, because the increment is far below 1 at any rate prepare
      // accepts.
      if (mod_phase_ >= 1.0f) mod_phase_ -= 1.0f;
      sines[i] = std::sin(6.2831855f * mod_phase_);
      cosines[i] = std::cos(6.2831855f * mod_phase_);
    }

    for (std::size_t i = 0; i < len; ++i) {
      const float sn = sines[i], cs = cosines[i];
      // Even lanes keep a constant delay; odd lanes swing a quarter turn apart from one another.
      // The added 1 keeps the offset non-negative: with a depth of 12 samples (room, 48 kHz) even
      // lanes sit at +12 and odd lanes move between 0 and +24.
      const f8 offsets_now = {0.0f, sn, 0.0f, cs, 0.0f, -sn, 0.0f, -cs};

      // Delays clamped to 1 .. longest, 1 when not finite; linear reads.
      f8 d = nominal + depth * (1.0f + offsets_now);
      // Tested before the clamps, because they would turn infinity into `longest` and hide it.
      const i8 finite = magnitude(d) <= FLT_MAX;
      d = d < 1.0f ? f8{} + 1.0f : d;
      d = longest < d ? longest : d;
      d = finite ? d : f8{} + 1.0f;
      const i8 whole = __builtin_convertvector(d, i8);
      const f8 t = d - __builtin_convertvector(whole, f8);
      // The difference may be negative; the mask wraps it into the line. With write 5, whole 100
      // and mask 2047, -95 becomes 1953. The offset must be added after masking, or lines would
      // read each other's memory.
      const f8 a = gather(offsets + ((writes - whole) & masks));
      const f8 b = gather(offsets + ((writes - whole - 1) & masks));
      const f8 reads = a + (b - a) * t;
      // One-pole low-pass inside the loop, so high frequencies fade faster with each pass.
      // Flushing keeps NaN and tiny values out of the feedback state.
      states = flush8(reads + damping * (states - reads));
      f8 feed = gains * states;

      // y = H f / sqrt(8), three butterfly stages (lower lane x, upper y:
      // x + y into the lower, x - y into the upper).
      // The shuffles take constant lanes (__builtin_shufflevector, which
      // both GCC and Clang know).
      auto butterfly = [](f8 x, f8 y, i8 take_sum) OSTREL_LAMBDA_INLINE { return take_sum ? x + y : x - y; };
      // The first stage puts f0 + f1 in lane 0 and f0 - f1 in lane 1; the next two pair lanes two
      // and four apart. A -1 in the mask selects the sum.
      feed = butterfly(__builtin_shufflevector(feed, feed, 0, 0, 2, 2, 4, 4, 6, 6),
                       __builtin_shufflevector(feed, feed, 1, 1, 3, 3, 5, 5, 7, 7), i8{-1, 0, -1, 0, -1, 0, -1, 0});
      feed = butterfly(__builtin_shufflevector(feed, feed, 0, 1, 0, 1, 4, 5, 4, 5),
                       __builtin_shufflevector(feed, feed, 2, 3, 2, 3, 6, 7, 6, 7), i8{-1, -1, 0, 0, -1, -1, 0, 0});
      feed = butterfly(__builtin_shufflevector(feed, feed, 0, 1, 2, 3, 0, 1, 2, 3),
                       __builtin_shufflevector(feed, feed, 4, 5, 6, 7, 4, 5, 6, 7), i8{-1, -1, -1, -1, 0, 0, 0, 0});
      // The factor 1/sqrt(8) makes the mixing matrix preserve energy, so decay is left to the
      // gains and the damping.
      feed *= 0.35355338f;
      const float in_left = diffused_left[i], in_right = diffused_right[i];
      const f8 diffused = {in_left, in_right, in_left, in_right, in_left, in_right, in_left, in_right};
      const f8 written = flush8(feed + 0.5f * diffused);
      const i8 at = offsets + writes;
      // AVX2 has no scatter instruction, so the lanes are stored one at a time. The store follows
      // the reads: here a delay of 1 means the sample from the frame before.
      for (int l = 0; l < 8; ++l) store[at[l]] = written[l];
      writes = (writes + 1) & masks;

      // Taps are taken before damping and gain. Even lanes, fed by the left input, make the left
      // output, and odd lanes the right.
      wet_in_left[i] = (reads[0] - reads[2] + reads[4] - reads[6]) * 0.4f;
      wet_in_right[i] = (reads[1] - reads[3] + reads[5] - reads[7]) * 0.4f;
    }

    for (std::size_t i = 0; i < len; ++i) {
      const float wet_left = high_pass_[0].process(wet_in_left[i]);
      const float wet_right = high_pass_[1].process(wet_in_right[i]);
      if (out_moving) {
        width_.step();
        mix_.step();
      }
      const float w = mix_.current;
      // A mono block gets only this average, so width has no effect there.
      const float mid = (wet_left + wet_right) * 0.5f;
      if (channels == 1) {
        float& sample = buffers[0].data()[start + i];
        sample = mid * w + detail::finite_or_zero(sample) * (1.0f - w);
        continue;
      }
      // Width 0 leaves the same signal on both sides; width 1 restores the wet pair, since mid +
      // side is then wet_left.
      const float side = (wet_left - wet_right) * 0.5f * width_.current;
      for (std::size_t c = 0; c < channels; ++c) {
        float& sample = buffers[c].data()[start + i];
        const float dry = detail::finite_or_zero(sample);
        sample = ((c % 2 == 0) ? mid + side : mid - side) * w + dry * (1.0f - w);
      }
    }
  }
  // Damping states and write positions lived in vectors during the block; without this copy the
  // next block would start from stale ones.
  for (std::size_t l = 0; l < 8; ++l) {
    damping_states_[l] = states[l];
    lines_[l].write = static_cast<std::uint32_t>(writes[l]);
  }
}

}  // namespace ostrel::dsp
