#include <cmath>
#include <limits>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/offline_process.hpp"

namespace ostrel::dsp {
namespace offline_process_test {
namespace {

const PluginDescriptor kProbeDescriptor{"probe", "Probe", "Probe", {}, PluginCategory::Other, false, 0};

// Adds a running count to every sample (so outputs are tellable apart),
// reports a fixed latency and records how it was driven.
class Probe : public Plugin {
 public:
  explicit Probe(std::uint64_t latency, bool poison = false) : latency_(latency), poison_(poison) {}
  const PluginDescriptor& descriptor() const override { return kProbeDescriptor; }
  void prepare(float rate, std::uint32_t max_block, std::uint32_t channels) override {
    prepared_rate = rate;
    prepared_block = max_block;
    prepared_channels = channels;
    ++prepares;
  }
  void reset() override {
    ++resets;
    counter_ = 0;
  }
  std::uint64_t latency() const override { return latency_; }
  void process(ChannelBuffers channels, std::size_t frames) override {
    calls.push_back(frames);
    for (std::size_t j = 0; j < frames; ++j, ++counter_)
      for (const auto& ch : channels) ch[j] = poison_ && counter_ % 7 == 0 ? NAN : ch[j] + static_cast<float>(counter_);
  }

  float prepared_rate = 0.0f;
  std::uint32_t prepared_block = 0, prepared_channels = 0;
  int prepares = 0, resets = 0;
  std::vector<std::size_t> calls;

 private:
  std::uint64_t latency_;
  bool poison_;
  std::uint64_t counter_ = 0;
};

TEST(RunPluginOffline, RemovesLatencyAndKeepsLengths) {
  AudioChannels data{std::vector<float>(2500, 1.0f), std::vector<float>(2000, 2.0f)};
  Probe probe(100);
  process_with_plugin_offline(data, probe, 44100.0f);
  EXPECT_EQ(probe.prepared_rate, 44100.0f);
  EXPECT_EQ(probe.prepared_block, 1024u);
  EXPECT_EQ(probe.prepared_channels, 2u);
  EXPECT_EQ(probe.prepares, 1);
  EXPECT_EQ(probe.resets, 1);
  EXPECT_EQ(probe.calls, (std::vector<std::size_t>{1024, 1024, 552}));
  ASSERT_EQ(data[0].size(), 2500u);
  ASSERT_EQ(data[1].size(), 2000u);
  // Output sample i is the plug-in's output i + 100: input i + 100 plus that count.
  for (std::size_t i = 0; i < 2500; ++i) {
    const float in0 = i + 100 < 2500 ? 1.0f : 0.0f;
    ASSERT_EQ(data[0][i], in0 + static_cast<float>(i + 100)) << i;
  }
  for (std::size_t i = 0; i < 2000; ++i) {
    const float in1 = i + 100 < 2000 ? 2.0f : 0.0f;
    ASSERT_EQ(data[1][i], in1 + static_cast<float>(i + 100)) << i;
  }
}

TEST(RunPluginOffline, BlocksEmptyInputsAndPoison) {
  {
    AudioChannels data{std::vector<float>(2500, 0.0f)};
    Probe probe(0);
    process_with_plugin_offline(data, probe, NAN);
    EXPECT_EQ(probe.prepared_rate, 48000.0f);
    EXPECT_EQ(probe.calls, (std::vector<std::size_t>{1024, 1024, 452}));
  }
  for (const auto& [latency, calls] : {std::pair<std::uint64_t, std::vector<std::size_t>>{0, {}},
                                       std::pair<std::uint64_t, std::vector<std::size_t>>{300, {300}}}) {
    AudioChannels data{{}, {}};
    Probe probe(latency);
    process_with_plugin_offline(data, probe, 48000.0f);
    EXPECT_EQ(probe.prepares, 1);
    EXPECT_EQ(probe.resets, 1);
    EXPECT_EQ(probe.calls, calls);
    EXPECT_TRUE(data[0].empty() && data[1].empty());
  }
  {  // non-finite output becomes 0
    AudioChannels data{std::vector<float>(50, 0.0f)};
    Probe probe(0, true);
    process_with_plugin_offline(data, probe, 48000.0f);
    for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(data[0][i], i % 7 == 0 ? 0.0f : static_cast<float>(i)) << i;
  }
  {  // an absurd latency is limited to 2^28 frames: still one pass, silence out
    AudioChannels data{std::vector<float>(10, 1.0f)};
    Probe probe(std::numeric_limits<std::uint64_t>::max());
    process_with_plugin_offline(data, probe, 48000.0f);
    EXPECT_EQ(probe.calls.size(), ((std::size_t{1} << 28) + 10 + 1023) / 1024);
    ASSERT_EQ(data[0].size(), 10u);
  }
}

TEST(NormalizeOffline, ScalesToTheTarget) {
  struct Case {
    float target;
    float peak;
    float want_peak;
  };
  for (const Case c : {Case{0.0f, 0.5f, 1.0f}, Case{-6.0f, 0.25f, 0.5011872f}, Case{30.0f, 1.0f, 15.848932f},
                       Case{NAN, 0.1f, 1.0f}, Case{-200.0f, 0.5f, 0.0f}}) {
    AudioChannels data{{c.peak, -c.peak / 2, 0.0f}, {c.peak / 4}};
    normalize_offline(data, c.target);
    EXPECT_NEAR(data[0][0], c.want_peak, 1e-5f) << c.target;
    EXPECT_NEAR(data[0][1], -c.want_peak / 2, 1e-5f) << c.target;
    EXPECT_NEAR(data[1][0], c.want_peak / 4, 1e-5f) << c.target;
  }
  AudioChannels silence{{0.0f, 0.0f}, {}};
  normalize_offline(silence, 0.0f);
  EXPECT_EQ(silence, (AudioChannels{{0.0f, 0.0f}, {}}));
  // A NaN is skipped when measuring and stays NaN; infinity is not a peak.
  AudioChannels poisoned{{NAN, 0.25f, -0.125f, INFINITY}};
  normalize_offline(poisoned, 0.0f);
  EXPECT_TRUE(std::isnan(poisoned[0][0]));
  EXPECT_EQ(poisoned[0][1], 1.0f);
  EXPECT_EQ(poisoned[0][2], -0.5f);
  // A denormal peak: the gain overflows f32 and is applied in double.
  AudioChannels tiny{{1e-45f, -1e-45f}};
  normalize_offline(tiny, 0.0f);
  EXPECT_EQ(tiny[0][0], 1.0f);
  EXPECT_EQ(tiny[0][1], -1.0f);
}

TEST(FinishSilenceRegions, ClosesWidensClampsAndMerges) {
  using R = std::vector<SampleRegion>;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto scan = [](std::optional<std::uint64_t> open, R closed, std::uint64_t length, std::uint64_t last) {
    SilenceScan s;
    s.open_region = open;
    s.closed_regions = std::move(closed);
    s.length = length;
    s.last_loud = last;
    return s;
  };
  EXPECT_EQ(finish_silence_regions(scan(std::nullopt, {}, 1000, 0), 10, 10), R{});
  EXPECT_EQ(finish_silence_regions(scan(1000, {}, 10000, 2999), 240, 960), (R{{760, 3960}}));
  EXPECT_EQ(finish_silence_regions(scan(std::nullopt, {{100, 200}, {300, 400}}, 1000, 0), 50, 50), (R{{50, 450}}));
  EXPECT_EQ(finish_silence_regions(scan(std::nullopt, {{100, 200}, {300, 400}}, 1000, 0), 49, 50),
            (R{{51, 250}, {251, 450}}));
  EXPECT_EQ(finish_silence_regions(scan(std::nullopt, {{10, 20}, {900, 995}}, 1000, 0), 100, 100),
            (R{{0, 120}, {800, 1000}}));
  EXPECT_EQ(finish_silence_regions(scan(900, {{10, 20}, {300, 400}}, 1000, 950), 0, kMax), (R{{10, 1000}}));
  // The open region's end saturates instead of wrapping.
  EXPECT_EQ(finish_silence_regions(scan(5, {}, kMax, kMax), 0, 0), (R{{5, kMax}}));
  // Malformed scans still give ordered, non-empty regions inside the range.
  EXPECT_EQ(finish_silence_regions(scan(std::nullopt, {{500, 600}, {100, 200}, {700, 700}, {2000, 3000}}, 1000, 0),
                                   0, 0),
            (R{{100, 200}, {500, 600}}));
}

}  // namespace
}  // namespace offline_process_test
}  // namespace ostrel::dsp
