#include <array>

#include "dsp_test_util.hpp"
#include "plugins/pitch_time.hpp"

namespace ostrel::dsp {
namespace pitch_time_test {
namespace {

using test::Channels;

// Frequency from rising zero crossings, interpolated between samples; a
// small hysteresis ignores the wobble where the two taps cross-fade.
double zero_crossing_frequency(const std::vector<float>& v, std::size_t from, double rate = 48000.0) {
  std::vector<double> times;
  bool armed = false;
  for (std::size_t i = from + 1; i < v.size(); ++i) {
    if (v[i] < -0.05f) armed = true;
    if (armed && v[i - 1] < 0.0f && v[i] >= 0.0f) {
      times.push_back(static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]));
      armed = false;
    }
  }
  if (times.size() < 2) return 0.0;
  return static_cast<double>(times.size() - 1) * rate / (times.back() - times.front());
}

// sox's own estimate ("Rough frequency") of a mono 48 kHz signal.
std::optional<double> sox_rough_frequency(const std::vector<float>& v) {
  test::TempDir dir;
  const auto in = dir.path() / "in.f32";
  const auto report = dir.path() / "stat.txt";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  const std::string cmd = "sox -t raw -e floating-point -b 32 -r 48000 -c 1 '" + in.string() + "' -n stat 2> '" +
                          report.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream f(report);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Rough", 0) == 0) return std::atof(line.substr(line.find(':') + 1).c_str());
  return std::nullopt;
}

TEST(PitchShifter, LatencyFollowsTheWindow) {
  struct Case {
    float rate;
    std::uint64_t latency;
  };
  for (const Case c : {Case{48000, 1201}, Case{44100, 1104}, Case{1000, 26}, Case{500, 1201}, Case{3e6f, 38401}}) {
    auto p = test::make("pitch_shifter");
    p->prepare(c.rate, 512, 2);
    EXPECT_EQ(p->latency(), c.latency) << c.rate;
    EXPECT_EQ(p->tail(), 0u);
  }
  EXPECT_EQ(test::make("pitch_shifter")->latency(), 1201u);  // before prepare: 48 kHz
  auto lines = build_window_delay_lines(2, 2400.0f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].length(), 4096u);
}

// Mend (issue 87): the dry delay is the reported latency in whole samples at every rate (at 44.1 kHz half
// the window is 1102.5 samples), and the taps keep their place around it.
TEST(PitchShifter, UnshiftedAndDryOutputIsTheInputDelayedByTheLatency) {
  for (const float rate : {48000.0f, 44100.0f})
    for (const float mix : {100.0f, 0.0f, 37.0f}) {
      auto p = test::make("pitch_shifter");
      p->set_param("mix", mix);
      p->prepare(rate, 512, 2);
      if (mix == 0.0f) p->set_param("semitones", 7);  // the dry path ignores the pitch
      Channels data{test::noise(6000), test::noise(6000, 0.5f, 99)};
      const Channels input = data;
      test::run(*p, data, 300);
      const std::size_t lat = p->latency();
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < data[c].size(); ++i) {
          const float want = i >= lat ? input[c][i - lat] : 0.0f;
          ASSERT_EQ(data[c][i], want) << rate << " Hz, mix " << mix << ", channel " << c << ", frame " << i;
        }
    }
}

TEST(PitchShifter, ShiftedSineHasTheShiftedPitch) {
  struct Case {
    float semitones;
    float cents;
    double want_hz;
  };
  const Case cases[] = {{12, 0, 880.0}, {-12, 0, 220.0}, {7, 0, 659.255}, {-5, 50, 440.0 * std::pow(2.0, -4.5 / 12)}};
  const bool sox = ::ostrel::test::have_tool("sox");
  for (const auto& c : cases) {
    auto p = test::make("pitch_shifter");
    p->set_param("semitones", c.semitones);
    p->set_param("cents", c.cents);
    p->prepare(48000, 512, 1);
    Channels data{test::sine(440.0f, 0.5f, 72000)};
    test::run(*p, data);
    const std::vector<float> settled(data[0].begin() + 12000, data[0].end());
    EXPECT_NEAR(zero_crossing_frequency(settled, 0), c.want_hz, c.want_hz * 0.01) << c.semitones;
    if (sox) {
      const auto rough = sox_rough_frequency(settled);
      ASSERT_TRUE(rough.has_value());
      EXPECT_NEAR(*rough, c.want_hz, c.want_hz * 0.03) << "sox, " << c.semitones << " st";
    }
  }
  if (!sox) OSTREL_SKIP_WITHOUT_ORACLE("sox is not installed: checked by zero crossings only");
}

TEST(TimeShift, DelaysByMillisecondsPlusSamples) {
  auto p = test::make("time_shift");
  EXPECT_EQ(p->tail(), 0u);  // no lines before prepare
  p->prepare(48000, 512, 2);
  p->set_param("delay_ms", 1000);
  p->set_param("delay_samples", 10000);
  p->reset();  // jump straight to the new delay
  EXPECT_EQ(p->tail(), 58000u);
  EXPECT_EQ(p->latency(), 0u);
  Channels data{std::vector<float>(60000, 0.0f), std::vector<float>(60000, 0.0f)};
  data[0][5] = 1.0f;
  data[1][7] = -0.5f;
  test::run(*p, data, 4096);
  for (std::size_t i = 0; i < data[0].size(); ++i) {
    ASSERT_EQ(data[0][i], i == 58005 ? 1.0f : 0.0f) << i;
    ASSERT_EQ(data[1][i], i == 58007 ? -0.5f : 0.0f) << i;
  }
  // A delay of 0 passes the input straight through.
  auto zero = test::make("time_shift");
  zero->prepare(48000, 512, 1);
  Channels pass{test::noise(1000)};
  const auto input = pass;
  test::run(*zero, pass);
  EXPECT_EQ(pass, input);
}

// Each part of a block either goes through the line and back, or (where
// the delay and the part together outrun the line) is read before it is
// written; both give the input exactly `target` frames later, with
// non-finite samples as silence.
TEST(TimeShift, DelaysExactlyWhateverTheDelayAndBlockAgainstTheLine) {
  struct Case {
    float rate;
    float ms, samples;
    std::size_t block;
    std::size_t target;
  };
  const Case cases[] = {
      {48000, 10, 0, 512, 480},         // short delay, through the line
      {48000, 0, 3, 37, 3},             // delay shorter than the block
      {48000, 1000, 10000, 4096, 58000},  // long delay, part fits beside it
      {55518, 1000, 10000, 512, 65518},   // delay plus part longer than the line
  };
  for (const auto& c : cases) {
    auto p = test::make("time_shift");
    p->prepare(c.rate, static_cast<std::uint32_t>(c.block), 1);
    p->set_param("delay_ms", c.ms);
    p->set_param("delay_samples", c.samples);
    p->reset();
    ASSERT_EQ(p->tail(), c.target) << c.rate;
    const std::size_t frames = c.target + 3000;
    Channels data{test::noise(frames, 0.5f, 99u)};
    data[0][100] = NAN;
    data[0][101] = INFINITY;
    const auto input = data[0];
    test::run(*p, data, c.block);
    for (std::size_t i = 0; i < frames; ++i) {
      const float want = i < c.target ? 0.0f : (i - c.target == 100 || i - c.target == 101) ? 0.0f : input[i - c.target];
      ASSERT_EQ(data[0][i], want) << c.rate << " Hz, blocks of " << c.block << ", frame " << i;
    }
  }
}

TEST(TimeShift, ChangesCrossfadeOver256FramesAndRetargetWithoutRestarting) {
  auto p = test::make("time_shift");
  p->prepare(48000, 512, 1);
  // A ramp input shows which delays are mixed: out = in - delay.
  auto ramp = [](std::size_t start, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(start + i);
    return v;
  };
  std::size_t at = 0;
  auto block = [&](std::size_t n) {
    Channels d{ramp(at, n)};
    test::run(*p, d, n);
    at += n;
    return d[0];
  };
  block(1000);
  p->set_param("delay_samples", 100);
  auto first = block(100);
  for (std::size_t j = 0; j < 100; ++j) {
    const float m = static_cast<float>(j) / 256.0f;
    const float in = static_cast<float>(1000 + j);
    EXPECT_NEAR(first[j], m * (in - 100.0f) + (1.0f - m) * in, 1e-3f) << j;
  }
  EXPECT_EQ(first[0], 1000.0f);  // starts fully on the old delay
  // Retarget mid-way: the count goes on from 156 left, heading for 200.
  p->set_param("delay_samples", 200);
  auto rest = block(200);
  for (std::size_t j = 0; j < 156; ++j) {
    const float m = static_cast<float>(100 + j) / 256.0f;
    const float in = static_cast<float>(1100 + j);
    EXPECT_NEAR(rest[j], m * (in - 200.0f) + (1.0f - m) * in, 1e-3f) << j;
  }
  for (std::size_t j = 156; j < 200; ++j) EXPECT_EQ(rest[j], static_cast<float>(1100 + j) - 200.0f) << j;
  EXPECT_EQ(p->tail(), 200u);
}

}  // namespace
}  // namespace pitch_time_test
}  // namespace ostrel::dsp
