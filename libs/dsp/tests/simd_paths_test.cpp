// The vector builds of the hot kernels must give the bits of the baseline
// build: a processor or file sounds the same on every machine.
#include <cstring>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/resample.hpp"
#include "simd.hpp"

namespace ostrel::dsp::test {
namespace simd_paths_test {
namespace {

// Restores the detected level whatever the test does.
struct ForcedBaseline {
  ForcedBaseline() { simd::force_level(simd::Level::Baseline); }
  ~ForcedBaseline() { simd::force_level(simd::Level::Avx2); }
};

bool same_bits(const Channels& a, const Channels& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c)
    if (a[c].size() != b[c].size() || std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// Noise with a loud burst and a silent stretch, so that flushing, clipping
// to silence and the edges of the vector runs are all met.
Channels material(std::size_t channels, std::size_t frames) {
  Channels ch;
  for (std::size_t c = 0; c < channels; ++c) {
    auto v = noise(frames, 0.4f, 1000u + static_cast<std::uint32_t>(c));
    for (std::size_t i = frames / 3; i < frames / 2; ++i) v[i] *= 8.0f;
    for (std::size_t i = 2 * frames / 3; i < 3 * frames / 4; ++i) v[i] = 0.0f;
    ch.push_back(std::move(v));
  }
  return ch;
}

// Renders with the settings applied, then changed halfway (smoothing).
Channels render(std::string_view id, std::size_t channels, std::size_t block,
                const std::vector<std::pair<std::string, float>>& settings,
                const std::vector<std::pair<std::string, float>>& later) {
  auto p = make(id);
  if (!p) return {};
  for (const auto& [param, value] : settings) p->set_param(param, value);
  p->prepare(48000.0f, static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(channels));
  Channels data = material(channels, 24000);
  Channels first(channels), second(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    first[c].assign(data[c].begin(), data[c].begin() + 12000);
    second[c].assign(data[c].begin() + 12000, data[c].end());
  }
  run(*p, first, block);
  for (const auto& [param, value] : later) p->set_param(param, value);
  run(*p, second, block);
  for (std::size_t c = 0; c < channels; ++c) first[c].insert(first[c].end(), second[c].begin(), second[c].end());
  return first;
}

TEST(SimdPaths, ProcessorsGiveTheBaselineBits) {
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, float>> settings, later;
  };
  const Case cases[] = {
      {"room_reverb", {}, {{"size", 20}, {"pre_delay", 40}, {"mix", 70}}},
      {"plate_reverb", {{"width", 40}}, {{"decay", 0.3f}}},
      {"eq_7band",
       {{"hpf_on", 1}, {"hpf_freq", 80}, {"low_mid_gain", -4}, {"mid_gain", 5}, {"lpf_on", 1}},
       {{"mid_gain", -6}, {"high_shelf_gain", 3}}},
      {"channel_strip", {{"comp_on", 1}, {"low_gain", 3}, {"mid_gain", 2}}, {{"high_gain", -4}}},
  };
  for (const auto& k : cases)
    for (const std::size_t channels : {1u, 2u, 3u})
      for (const std::size_t block : {37u, 512u}) {
        const Channels vector_build = render(k.id, channels, block, k.settings, k.later);
        Channels baseline;
        {
          ForcedBaseline forced;
          baseline = render(k.id, channels, block, k.settings, k.later);
        }
        EXPECT_TRUE(same_bits(vector_build, baseline)) << k.id << ", " << channels << " channels, blocks of " << block;
      }
}

TEST(SimdPaths, ResamplingGivesTheBaselineBits) {
  const Channels input = material(2, 30011);
  for (const auto& [from, to] : {std::pair{48000u, 44100u}, std::pair{44100u, 48000u}, std::pair{96000u, 48000u}}) {
    const auto vector_build = resample_offline(input, from, to);
    ASSERT_TRUE(vector_build.has_value());
    ForcedBaseline forced;
    const auto baseline = resample_offline(input, from, to);
    ASSERT_TRUE(baseline.has_value());
    EXPECT_TRUE(same_bits(*vector_build, *baseline)) << from << " -> " << to;
  }
}

}  // namespace
}  // namespace simd_paths_test
}  // namespace ostrel::dsp::test
