// Speed work must not move an output bit: renders of the processors and
// offline operations that were made faster are pinned to the hashes of the
// plain implementations they replaced (computed on x86-64 with glibc 2.36).
#include <cstring>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/resample.hpp"
#include "ostrel/dsp/transients.hpp"
#include "simd.hpp"

namespace ostrel::dsp::test {
namespace pinned_output_test {
namespace {

// FNV-1a over the bits of every sample, channel after channel, with the
// lengths mixed in. Every NaN counts as one value: which of two NaN operands
// a sum passes on differs between builds, and is no difference in sound.
std::uint64_t hash(const Channels& ch) {
  // The start value and the multiplier are baked into every expected hash in the tables, so
  // changing either invalidates them all.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      // Bytes are taken by shifting, lowest first, so the result does not depend on the byte order
      // of the machine. A sample is widened to 64 bits and also passes through as eight bytes.
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const auto& c : ch) {
    // Without the length, channels {1, 2} and {3} would hash the same as {1} and {2, 3}.
    mix(c.size());
    for (const float v : c) {
      // This pattern stays in place for a NaN. Other values are compared by their bits, so even
      // 0.0 and -0.0 count as different.
      std::uint32_t u = 0x7fc00000u;
      if (!std::isnan(v)) std::memcpy(&u, &v, sizeof u);
      mix(u);
    }
  }
  return h;
}

// Programme-like material with a silent stretch, a loud burst and a few
// non-finite samples, different on every channel.
Channels material(std::size_t channels, std::size_t frames) {
  Channels ch;
  for (std::size_t c = 0; c < channels; ++c) {
    // Each channel has its own seed (777, 778, ...) and its own multiple of 110 Hz, so swapped or
    // mixed-up channels change the hash.
    auto v = noise(frames, 0.3f, 777u + static_cast<std::uint32_t>(c));
    const auto tone = sine(110.0f * static_cast<float>(c + 1), 0.4f, frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] += tone[i];
    // For the 30000 frames used by render, the silence covers 15000 to 17999 and the burst 6000 to
    // 7499.
    for (std::size_t i = frames / 2; i < frames / 2 + frames / 10; ++i) v[i] = 0.0f;
    for (std::size_t i = frames / 5; i < frames / 4; ++i) v[i] *= 6.0f;
    // The NaN hits frame 999 of every channel at once, while the infinity moves on by one frame
    // per channel. This covers both a shared bad frame and one where only a single channel is bad.
    if (frames > 1000) v[999] = NAN, v[1000 + c] = INFINITY;
    ch.push_back(std::move(v));
  }
  return ch;
}

// One set_param call. Steps are applied in list order.
struct Step {
  std::string param;
  float value;
};

// Renders in blocks of `block` frames at `rate`; `later` is applied a third of
// the way in, so smoothed moves are met too.
std::uint64_t render(std::string_view id, float rate, std::size_t channels, std::size_t block,
                     const std::vector<Step>& settings, const std::vector<Step>& later) {
  auto p = make(id);
  // An unknown id gives 0, which matches no expected hash, so the case is reported as a mismatch
  // instead of dereferencing null.
  if (!p) return 0;
  // These go in before prepare, so the processor is prepared with them already set. The `later`
  // steps reach it while it is running, with no reset in between.
  for (const auto& s : settings) p->set_param(s.param, s.value);
  p->prepare(rate, static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(channels));
  Channels data = material(channels, 30000);
  // The cut falls after the non-finite samples and the burst but before the silence, so the
  // changed settings are also rendered through the silent stretch and the return of the signal.
  const std::size_t cut = 10000;
  Channels first(channels), second(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    first[c].assign(data[c].begin(), data[c].begin() + cut);
    second[c].assign(data[c].begin() + cut, data[c].end());
  }
  run(*p, first, block);
  for (const auto& s : later) p->set_param(s.param, s.value);
  run(*p, second, block);
  // The halves are joined before hashing because hash mixes in lengths: the pins stand for one
  // channel of 30000 samples, not for 10000 followed by 20000.
  for (std::size_t c = 0; c < channels; ++c) first[c].insert(first[c].end(), second[c].begin(), second[c].end());
  return hash(first);
}

// One pinned render. `expected` holds for all builds of the kernels, so a row has no value per
// level.
struct Case {
  const char* id;
  float rate;
  std::size_t channels;
  std::size_t block;
  std::vector<Step> settings, later;
  std::uint64_t expected;
};

// Both builds of the vector kernels: the one this processor runs and the
// baseline.
struct Build {
  simd::Level level;
  bool wide;  // the AVX-512 builds where this processor has them
  // A suffix for the failure message that tells which build gave the wrong hash.
  const char* name;
};
const Build kLevels[] = {{simd::Level::Avx2, true, ""},
                         {simd::Level::Avx2, false, ", AVX2 build"},
                         {simd::Level::Baseline, false, ", baseline build"}};

// Selects a kernel build for as long as the object lives. The choice is made through free
// functions and is not tied to a processor, so whatever is to use that build must run inside the
// scope. The destructor forces Avx2 again, so the baseline level does not carry over into later
// tests.
struct AtLevel {
  explicit AtLevel(const Build& b) {
    simd::force_level(b.level);
    simd::allow_wide(b.wide);
  }
  ~AtLevel() { simd::force_level(simd::Level::Avx2); }
};

// Renders every case under every build and compares with the same hash. A pass therefore shows two
// things: the output equals the pinned one, and the builds agree with each other bit for bit.
void check(const std::vector<Case>& cases) {
  for (const auto& level : kLevels) {
    // It must be a named object: an unnamed temporary would be destroyed at the end of this
    // statement, before the first render.
    AtLevel at(level);
    for (const auto& k : cases) {
      const std::uint64_t got = render(k.id, k.rate, k.channels, k.block, k.settings, k.later);
      // The message prints the hash in hexadecimal, as the tables write it. EXPECT lets the
      // remaining cases run, so one pass lists every mismatch.
      EXPECT_EQ(got, k.expected) << k.id << " at " << k.rate << " Hz, " << k.channels << " channels, blocks of "
                                 << k.block << level.name << ": 0x"
                                 << std::hex << got;
    }
  }
}

TEST(PinnedOutput, Phaser) {
  // The rows vary what a fast path may depend on: 1, 2, 3 and 5 channels, blocks of 37 and 100
  // frames as well as 512, and changes of stage count in mid-stream. The last two rows go to
  // extremes of rate: a centre of 100 Hz at 1536000 Hz, and a centre of 4000 Hz at 8000 Hz, which
  // is exactly half the sample rate.
  check({
      {"phaser", 48000, 2, 512, {}, {}, 0xae1f31e52a6a0c1full},
      {"phaser", 48000, 2, 512, {{"stages", 4}}, {{"depth", 100}, {"feedback", -90}}, 0xe9edfa53428847a4ull},
      {"phaser", 48000, 1, 37, {{"stages", 1}, {"rate", 5}}, {{"center", 4000}, {"mix", 100}}, 0x7e62ef1653d3d76bull},
      {"phaser",
       44100,
       3,
       64,
       {{"stages", 3}, {"feedback", 95}},
       {{"stages", 0}, {"rate", 0.02f}},
       0x160f3c7ddf180b3bull},
      {"phaser", 192000, 5, 100, {{"stages", 2}, {"center", 100}, {"depth", 100}}, {{"mix", 0}}, 0xc6d692c6b545e311ull},
      {"phaser",
       1536000,
       2,
       512,
       {{"stages", 4}, {"center", 100}, {"depth", 100}},
       {{"rate", 0.3f}},
       0x71be042763933052ull},
      {"phaser",
       8000,
       2,
       512,
       {{"stages", 4}, {"center", 4000}, {"depth", 100}},
       {{"stages", 2}},
       0xbaeab576b1417278ull},
  });
}

// Every effect once, at settings that keep its busy path working.
TEST(PinnedOutput, Effects) {
  // A row with empty lists runs on the defaults throughout. Each render makes a new processor, so
  // effects with random noise, such as dither, can only be pinned as long as their sequence starts
  // the same in every new instance. Changing a default or a seed moves these hashes just as a
  // change in the arithmetic does.
  check({
      {"eq_1band", 48000, 2, 512, {{"gain", 6}}, {{"gain", -9}}, 0x4d4af742e22a4680ull},
      {"eq_7band",
       48000,
       2,
       512,
       {{"hpf_on", 1}, {"mid_gain", 5}, {"lpf_on", 1}},
       {{"low_mid_gain", -4}},
       0x91efbd2152b75f48ull},
      {"compressor", 48000, 2, 512, {{"threshold", -30}}, {{"ratio", 8}}, 0xa5b7e1d12b363e3cull},
      {"expander_gate", 48000, 2, 512, {}, {}, 0x506a0efc2ac8785dull},
      {"de_esser", 48000, 2, 512, {}, {}, 0x4369c30e94a1cf67ull},
      {"maximizer", 48000, 2, 512, {}, {}, 0x621c52d7619fc1c2ull},
      {"channel_strip",
       48000,
       2,
       512,
       {{"gate_on", 1}, {"comp_on", 1}, {"low_gain", 3}},
       {{"mid_gain", 2}},
       0x472fef36568e7505ull},
      {"room_reverb", 48000, 2, 512, {}, {{"size", 20}}, 0xe20a1f2c4e16d3a4ull},
      {"plate_reverb", 48000, 2, 512, {}, {{"decay", 0.3f}}, 0xb40524456e5942ecull},
      {"mod_delay", 48000, 2, 512, {{"mod_depth", 50}}, {{"time", 40}}, 0x64498ab4f311c3e6ull},
      {"chorus", 48000, 2, 512, {}, {{"feedback", 50}}, 0x4034023c92646603ull},
      {"flanger", 48000, 2, 512, {}, {{"rate", 3}}, 0x650781ff188a9b83ull},
      {"ring_mod", 48000, 2, 512, {{"mod_depth", 50}}, {{"effect", 2}}, 0x5604ee432ff0f4c8ull},
      {"ring_mod", 48000, 2, 512, {{"effect", 1}, {"mod_source", 1}}, {{"mod_source", 2}}, 0xc29a395c4da3a5c0ull},
      {"saturator", 48000, 2, 512, {{"bias", 30}, {"tone", 8000}, {"mix", 80}}, {{"drive", 20}}, 0xa909c3880eabc074ull},
      {"lofi", 48000, 2, 512, {{"noise", 20}, {"mix", 80}}, {{"bits", 3.5f}}, 0x54f009064d1f1ffaull},
      {"rectifier", 48000, 2, 512, {}, {{"mode", 0}}, 0xabc5356d861ba33bull},
      {"pitch_shifter", 48000, 2, 512, {{"semitones", 7}, {"mix", 70}}, {{"semitones", -5}}, 0x1e4ebebcd56ffe6bull},
      {"time_shift", 48000, 2, 512, {{"delay_ms", 10}}, {{"delay_samples", 300}}, 0xd6bc0da10fc8d314ull},
      {"gain", 48000, 2, 512, {{"gain", -6}}, {{"gain", 3}}, 0x256ed127fa43e213ull},
      {"trim", 48000, 2, 512, {{"gain", -6}}, {{"invert", 1}}, 0xc37ad43324a55cb1ull},
      {"invert", 48000, 2, 512, {}, {}, 0xffd17464b25cb75dull},
      {"dc_offset_removal", 48000, 2, 512, {}, {{"cutoff", 30}}, 0x4342b419f3e14235ull},
      {"signal_generator", 48000, 2, 512, {}, {{"waveform", 2}}, 0x1fd40ed15afa95c3ull},
      {"dither", 48000, 2, 512, {{"noise_shaping", 1}}, {{"bits", 1}}, 0x6b04acfade3f0b49ull},
  });
}

// Other channel counts, rates and block sizes, and the paths the settings
// above leave out.
TEST(PinnedOutput, MoreShapes) {
  // Several rows cross a boundary at the cut: time_shift drops from 1000 samples of delay to none,
  // dither turns noise shaping on, and the feedback of mod_delay jumps to -99. With 1, 3 or 5
  // channels, code that works on channels in pairs has one left over.
  check({
      {"eq_1band", 44100, 3, 100, {{"type", 3}, {"freq", 200}}, {{"gain", 4}}, 0xb4410d87e8d236b6ull},
      {"eq_1band", 96000, 1, 37, {{"gain", -12}, {"q", 8}}, {{"freq", 9000}}, 0xbd49685b05818f5ull},
      {"expander_gate", 44100, 3, 64, {{"threshold", -20}, {"ratio", 4}}, {{"hold", 0}}, 0x2817a3627201b028ull},
      {"de_esser", 48000, 3, 100, {{"listen", 1}}, {{"threshold", -50}}, 0x5009f6b1b4f934d3ull},
      {"de_esser", 96000, 1, 512, {{"threshold", -50}, {"range", 30}}, {{"freq", 3000}}, 0x75f1f004d2d0946eull},
      {"maximizer", 44100, 3, 100, {{"threshold", -12}}, {{"ceiling", -6}, {"release", 5}}, 0x4f7dfb773385a69cull},
      {"maximizer", 192000, 1, 512, {{"threshold", -20}}, {{"threshold", 0}}, 0x539dc14695cf244cull},
      {"dc_offset_removal", 44100, 5, 77, {{"cutoff", 40}}, {{"cutoff", 1}}, 0x88e76d5492c715c4ull},
      {"time_shift",
       44100,
       3,
       37,
       {{"delay_samples", 1000}},
       {{"delay_ms", 0}, {"delay_samples", 0}},
       0x7a7d983f43fa55b0ull},
      {"mod_delay", 44100, 3, 100, {{"mod_depth", 100}, {"time", 2}}, {{"feedback", -99}}, 0x25dd0bea63293d2bull},
      {"chorus", 96000, 1, 512, {{"spread", 0}, {"feedback", 90}}, {{"delay", 30}}, 0xf0f3c8fe521c534aull},
      {"flanger", 44100, 3, 64, {{"feedback", -95}, {"delay", 0.1f}}, {{"depth", 100}}, 0xb6d4b451c5afa66bull},
      {"ring_mod",
       44100,
       3,
       100,
       {{"effect", 3}, {"mod_source", 2}, {"mod_depth", 100}},
       {{"mod_rate", 20}},
       0x761f60f84cebf016ull},
      {"ring_mod", 96000, 1, 512, {{"mod_source", 1}, {"mod_depth", 80}}, {{"frequency", 5000}}, 0xf7d3ab182ee8cb28ull},
      {"saturator", 44100, 3, 100, {{"drive", 30}}, {{"bias", 80}, {"output", -10}}, 0x75cb8746b3ea323aull},
      {"saturator", 96000, 1, 37, {{"tone", 1000}, {"mix", 50}}, {{"drive", 0}}, 0xd1903e67012b8a56ull},
      {"dither", 48000, 2, 512, {}, {{"bits", 2}}, 0x10a4bc3cedad9e55ull},
      {"dither", 44100, 3, 100, {{"bits", 1}}, {{"noise_shaping", 1}}, 0x57b8f68f9e7da032ull},
  });
}

// A failed operation becomes 0, which no row expects, so it shows up as a mismatch. The error text
// is dropped.
std::uint64_t offline_hash(const tl::expected<Channels, std::string>& r) { return r ? hash(*r) : 0; }

TEST(PinnedOutput, OfflineOperations) {
  const Channels in = material(2, 96000);
  Channels uneven = material(3, 50000);
  // Only the middle channel is shortened. Its silent stretch runs from 25000 to 29999, so the
  // channel now ends in silence while its neighbours go on to 50000.
  uneven[1].resize(30000);
  struct Op {
    const char* name;
    // `got` is filled in while the array below is being built, so the operations run there and not
    // in the comparing loop.
    std::uint64_t got, expected;
  };
  for (const auto& level : kLevels) {
    // This has to stand before `ops`, whose initialisers do the work that should run on the chosen
    // build.
    AtLevel at(level);
    const Op ops[] = {
        {"pitch +12", offline_hash(pitch_shift_offline(in, 12.0f, 48000.0f)), 0x1403a932d76be449ull},
        {"pitch -12", offline_hash(pitch_shift_offline(in, -12.0f, 48000.0f)), 0x88efe2545acf7d1bull},
        {"pitch +7", offline_hash(pitch_shift_offline(in, 7.0f, 48000.0f)), 0x9eb32bab33777e95ull},
        {"pitch -3.3", offline_hash(pitch_shift_offline(uneven, -3.3f, 44100.0f)), 0x8620ab05fc46b4d7ull},
        {"pitch +30", offline_hash(pitch_shift_offline(in, 30.0f, 48000.0f)), 0xeb4136149a0df977ull},
        {"stretch x2", offline_hash(time_stretch_offline(in, 2.0, 48000.0f)), 0xa4c0cd2d7845a38bull},
        {"stretch x0.5", offline_hash(time_stretch_offline(in, 0.5, 48000.0f)), 0x2aab8053b6159565ull},
        {"stretch x1.25", offline_hash(time_stretch_offline(uneven, 1.25, 44100.0f)), 0xe501beff59da980full},
        {"resample 48000 -> 44100", offline_hash(resample_offline(in, 48000, 44100)), 0x1abd3aab58ad8f8full},
        {"resample 44100 -> 48000", offline_hash(resample_offline(uneven, 44100, 48000)), 0x2fa628a46d9682c4ull},
        {"resample 48000 -> 96001", offline_hash(resample_offline(in, 48000, 96001)), 0x16e2fe9cbb0b6fbeull},
    };
    for (const auto& op : ops)
      EXPECT_EQ(op.got, op.expected) << op.name << level.name << ": 0x"
                                     << std::hex << op.got;
  }
}

// Onsets found in struck noise over a faint bed, with non-finite samples and
// channels of different lengths: the positions, hashed as samples would be.
TEST(PinnedOutput, TransientPositions) {
  Channels ch = material(3, 96000);
  ch[2].resize(70000);
  // Each strike jumps by 2.0 and falls in a straight line to almost nothing over 600 frames.
  // Strikes come every 9000 frames, starting at 4000, 4997 and 5994 on the three channels, so they
  // never coincide. The condition at + 600 < size drops a strike that would not fit; on the
  // shortened channel the last one starts at 68994. They are added after material() has cleared
  // its silent stretch, so some stand out of complete silence.
  for (std::size_t c = 0; c < ch.size(); ++c)
    for (std::size_t at = 4000 + 997 * c; at + 600 < ch[c].size(); at += 9000)
      for (std::size_t i = 0; i < 600; ++i) ch[c][at + i] += 2.0f * (1.0f - static_cast<float>(i) / 600.0f);
  // Channel 1 has a strike starting at 49997, so this lands on its fourth frame, right at an
  // onset.
  ch[1][50000] = -INFINITY;
  ch[0][61234] = NAN;
  // This local type hides the Case used by the render tables.
  struct Case {
    float rate, sensitivity;
    std::uint64_t expected;
  };
  // The same samples are used for all three rows; only the rate given to the detector changes, not
  // the material.
  for (const Case& k : {Case{48000.0f, 0.5f, 0xacdaa4be1e2bb75full}, Case{44100.0f, 0.9f, 0xc4b1a175f7cd7ca2ull},
                       Case{96000.0f, 0.1f, 0xea02a025cdbacd6dull}}) {
    const auto found = detect_transients(ch, k.rate, k.sensitivity);
    // ASSERT rather than EXPECT, because the result is dereferenced next.
    ASSERT_TRUE(found);
    Channels positions(1);
    // Positions lie below 96000, and a float holds whole numbers exactly up to 2^24 = 16777216, so
    // no two positions can merge in the conversion.
    for (const std::uint64_t p : *found) positions[0].push_back(static_cast<float>(p));
    EXPECT_EQ(hash(positions), k.expected) << k.rate << " Hz, sensitivity " << k.sensitivity << ": " << found->size()
                                           << " onsets, 0x" << std::hex << hash(positions);
  }
}

}  // namespace
}  // namespace pinned_output_test
}  // namespace ostrel::dsp::test
