#include <cmath>
#include <complex>
#include <thread>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/fft.hpp"
#include "ostrel/dsp/transients.hpp"

namespace ostrel::dsp {
namespace transients_test {
namespace {

// Mono 48 kHz f32 from a sox synth command line (after the output file).
std::optional<std::vector<float>> sox_synth(const std::string& effects) {
  test::TempDir dir;
  const auto out = dir.path() / "fixture.f32";
  const std::string cmd =
      "sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw '" + out.string() + "' " + effects + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(f.tellg());
  std::vector<float> v(bytes / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

std::vector<std::uint64_t> detect(const std::vector<std::vector<float>>& ch, float rate = 48000.0f,
                                  float sensitivity = 0.5f) {
  auto r = detect_transients(ch, rate, sensitivity);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::uint64_t>{};
}

TEST(Transients, SoxClicksAndBurstsWithinTenMilliseconds) {
  OSTREL_REQUIRE_TOOL("sox");
  struct Case {
    const char* name;
    std::string effects;
    std::uint64_t first, period;
    std::size_t count;
  };
  const Case cases[] = {
      {"clicks", "synth 0.001 square 1000 pad 0.2 0.3 repeat 2", 9600, 24048, 3},
      {"tone bursts", "synth 0.05 sine 880 fade 0 0.05 0.04 pad 0.25 0.2 repeat 3", 12000, 24000, 4},
      {"noise bursts", "synth 0.02 pinknoise pad 0.3 0.2 repeat 2", 14400, 24960, 3},
  };
  for (const auto& c : cases) {
    const auto v = sox_synth(c.effects);
    ASSERT_TRUE(v.has_value()) << c.name;
    const auto onsets = detect({*v});
    ASSERT_EQ(onsets.size(), c.count) << c.name;
    for (std::size_t k = 0; k < c.count; ++k) {
      const double want = static_cast<double>(c.first + k * c.period);
      EXPECT_NEAR(static_cast<double>(onsets[k]), want, 480.0) << c.name << " onset " << k;
    }
  }
}

TEST(Transients, SingleClickIsPlacedSlopeWindowEarly) {
  // A one-sample click in silence: the best ratio is at the click, then the
  // onset moves back to the first 24-sample window that reaches it.
  std::vector<float> v(48000, 0.0f);
  v[20000] = 0.8f;
  const auto onsets = detect({v});
  ASSERT_EQ(onsets.size(), 1u);
  EXPECT_EQ(onsets[0], 20000u - 23u);
  // Two clicks 20 ms apart fall inside one peak-picking window.
  v[20960] = 0.8f;
  EXPECT_EQ(detect({v}).size(), 1u);
  // Poison counts as silence; beyond 64 channels only the first 64 count.
  std::vector<float> poisoned = v;
  poisoned[5000] = NAN;
  poisoned[9000] = INFINITY;
  EXPECT_EQ(detect({poisoned}), detect({v}));
  std::vector<std::vector<float>> many(65, std::vector<float>(48000, 0.0f));
  many[64][30000] = 1.0f;
  EXPECT_TRUE(detect(many).empty());
}

TEST(Transients, NothingToFind) {
  EXPECT_TRUE(detect({}).empty());
  EXPECT_TRUE(detect({std::vector<float>(1023, 0.5f)}).empty());  // shorter than one frame
  EXPECT_TRUE(detect({std::vector<float>(48000, 0.0f)}).empty());
  // A steady tone has no onset after its first frame; a rate of NaN acts as
  // 48 kHz.
  std::vector<float> click(4800, 0.0f);
  click[3000] = 1.0f;
  EXPECT_EQ(detect({click}, NAN), detect({click}, 48000.0f));
  EXPECT_EQ(detect({click}, 48000.0f, NAN), detect({click}, 48000.0f, 0.5f));
  EXPECT_EQ(detect({click}, 48000.0f, 7.0f), detect({click}, 48000.0f, 1.0f));
  // At 1536000 Hz the frame is 8192 samples.
  EXPECT_TRUE(detect({std::vector<float>(8191, 0.1f)}, 1536000.0f).empty());
}

TEST(ComplexFft, TransformsAndPlansFromManyThreads) {
  EXPECT_FALSE(ComplexFft::create(0).has_value());
  auto fft = ComplexFft::create(64);
  ASSERT_TRUE(fft.has_value());
  auto d = fft->data();
  for (std::size_t i = 0; i < 64; ++i) d[i] = std::polar(1.0f, 6.2831853f * 3.0f * static_cast<float>(i) / 64.0f);
  fft->forward();
  for (std::size_t k = 0; k < 64; ++k) EXPECT_NEAR(std::abs(d[k]), k == 3 ? 64.0f : 0.0f, 1e-3f) << k;
  ComplexFft moved = std::move(*fft);
  EXPECT_EQ(moved.size(), 64u);

  // Plans are made under one lock: concurrent analyses agree with a single one.
  std::vector<float> v(48000, 0.0f);
  for (std::size_t k = 0; k < 4; ++k) v[6000 + k * 9000] = 0.7f;
  const auto want = detect({v});
  EXPECT_EQ(want.size(), 4u);
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) got[t] = *detect_transients(std::vector<std::vector<float>>{v}, 48000.0f, 0.5f);
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Transients, SensitivityFindsMoreOrFewer) {
  // Soft bursts of a tone over a louder steady bed.
  std::vector<float> v = test::sine(220.0f, 0.3f, 96000);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 2400; ++i) {
      const std::size_t at = 12000 + k * 24000 + i;
      v[at] += 0.05f * std::sin(6.2831853f * 3000.0f * static_cast<float>(i) / 48000.0f) * (1.0f - i / 2400.0f);
    }
  const auto low = detect({v}, 48000.0f, 0.0f);
  const auto high = detect({v}, 48000.0f, 1.0f);
  EXPECT_LE(low.size(), high.size());
  EXPECT_GE(high.size(), 4u);
}

}  // namespace
}  // namespace transients_test
}  // namespace ostrel::dsp
