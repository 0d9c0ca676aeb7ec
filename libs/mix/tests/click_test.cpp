/*
 * Checks the metronome click sample for sample against a second synthesis written out here.
 * expected() adds up decaying sines at given beat positions, clicked() renders the same range
 * through render_click() in blocks, and the tests compare the two for exact equality while volume,
 * velocity, meter and tempo vary. The last test goes through MixEngine instead and asks only
 * whether a click sounds at all.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mix_test_util.hpp"

namespace ostrel::mix {
namespace click_test {
namespace {

using namespace test;

struct Beat {
  std::int64_t at;
  bool accent;
};

// The click as its definition gives it, for beats at known positions.
std::vector<float> expected(const std::vector<Beat>& beats, std::int64_t a, std::size_t n, double volume_db = -6.0,
                            double accent_velocity = 127.0) {
  std::vector<float> out(n, 0.0f);
  const double rate = 48000.0;
  const std::int64_t length = 1440;
  const double level = std::pow(10.0, volume_db / 20.0);
  for (const Beat& b : beats) {
    // Counted from 440 Hz at note 69, note 84 is about 1046.5 Hz and note 72 about 523.25 Hz.
    const double note = b.accent ? 84.0 : 72.0;
    const double hz = 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
    const auto amp = static_cast<float>((b.accent ? accent_velocity : 100.0) / 127.0 * level);
    for (std::int64_t k = 0; k < length; ++k) {
      const std::int64_t at = b.at + k - a;
      if (at < 0 || at >= static_cast<std::int64_t>(n)) continue;
      // Each factor is rounded to float before the product. The tests compare with EXPECT_EQ, so
      // moving a cast or regrouping the terms can change the last bit and fail them.
      out[static_cast<std::size_t>(at)] +=
          static_cast<float>(std::sin(6.283185307179586 * hz * static_cast<double>(k) / rate)) *
          static_cast<float>(std::exp(-6.0 * static_cast<double>(k) / static_cast<double>(length))) * amp;
    }
  }
  return out;
}

// The click over [a, a + n) rendered in blocks of `block`.
std::vector<float> clicked(const model::Session& s, std::int64_t a, std::size_t n, std::size_t block = 700) {
  std::vector<float> out(n, 0.0f);
  // A click lasts 1440 samples, so with blocks of 700 the one at sample 0 runs through three calls
  // and has to continue without a seam.
  for (std::size_t from = 0; from < n; from += block) {
    const std::size_t count = std::min(block, n - from);
    std::span<float> spans[] = {std::span<float>(out).subspan(from, count)};
    render_click(s, a + static_cast<std::int64_t>(from), count, spans);
  }
  return out;
}

TEST(Click, BeatsBarsAndSettings) {
  model::Session s = empty_session();
  EXPECT_EQ(clicked(s, 0, 100000),
            expected({{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}}, 0, 100000));
  // Sample 0 is sin(0), so sample 1 is the first that shows the level. Dividing by the bare sine
  // and decay leaves 10^(-6/20), about 0.501, without relying on expected().
  const double first = std::sin(6.283185307179586 * 1046.5022612023945 / 48000.0) * std::exp(-6.0 / 1440.0);
  EXPECT_NEAR(clicked(s, 0, 2)[1] / first, 0.501, 0.001) << "the accent: note 84 at -6 dB";

  // A block that starts 100 samples after a beat picks the click up there.
  EXPECT_EQ(clicked(s, 24100, 64), expected({{24000, false}}, 24100, 64));

  s.edit.values["click.volume_db"] = -100.0;
  EXPECT_EQ(clicked(s, 0, 2000), expected({{0, true}}, 0, 2000, -60.0)) << "clamped, not silenced";
  s.edit.values["click.volume_db"] = 30.0;
  EXPECT_EQ(clicked(s, 0, 2000), expected({{0, true}}, 0, 2000, 12.0));
  s.edit.values.erase("click.volume_db");
  // Velocity 0 is raised to 1, while the NaN further down falls back to the default of 127.
  s.edit.values["click.accent_velocity"] = 0.0;
  EXPECT_EQ(clicked(s, 0, 2000), expected({{0, true}}, 0, 2000, -6.0, 1.0));
  s.edit.values["click.accent_velocity"] = std::nan("");
  EXPECT_EQ(clicked(s, 0, 2000), expected({{0, true}}, 0, 2000));

  std::span<float> none[1];
  render_click(s, 0, 100, std::span<std::span<float>>(none, 0));  // no channels: nothing to write
}

TEST(Click, MetersAndTempo) {
  model::Session s = empty_session();
  s.tempo.meters = {{0, 6, 8}};
  std::vector<Beat> eighths;
  // Accents fall at 0 and 72000. A ninth eighth would start at 96000, past the rendered range.
  for (int i = 0; i < 8; ++i) eighths.push_back({i * 12000, i % 6 == 0});
  EXPECT_EQ(clicked(s, 0, 90000), expected(eighths, 0, 90000)) << "6/8: every eighth, accent on every sixth";

  // 3840 ticks are four quarters of 24000 samples, so the second click comes at 96000; as beat two
  // of four it has no accent.
  s.tempo.meters = {{0, 4, 0}};
  EXPECT_EQ(clicked(s, 0, 100000), expected({{0, true}, {96000, false}}, 0, 100000))
      << "denominator 0: one click per 3840 ticks";

  s = empty_session();
  s.tempo.tempos.clear();
  s.tempo.meters.clear();
  EXPECT_EQ(clicked(s, 0, 30000), expected({{0, true}, {24000, false}}, 0, 30000)) << "120 bpm without events";
}

TEST(Click, OnlyWhenEnabledRollingAndAllowed) {
  struct Case {
    bool enabled, stopped, recording, only_during_record;
    bool clicks;
  };
  const Case cases[] = {
      {true, false, false, false, true},  {true, true, false, false, false}, {false, false, false, false, false},
      {true, false, false, true, false},  {true, false, true, true, true},
  };
  for (const auto& c : cases) {
    model::Session s = empty_session();
    // The session's own click setting is on in every case, so the outcome depends on the engine's
    // flags and on the record-only flag.
    s.edit.click = true;
    if (c.only_during_record) s.edit.flags.insert("click.only_during_record");
    MixEngine engine(48000.0f, 256);
    engine.click_enabled = c.enabled;
    engine.stopped = c.stopped;
    engine.recording = c.recording;
    const auto out = render(engine, s, 0, 256, 1);
    // Sample 1 is read because the sine is still zero at sample 0.
    EXPECT_EQ(out[0][1] != 0.0f, c.clicks) << c.enabled << c.stopped << c.recording << c.only_during_record;
  }
}

}  // namespace
}  // namespace click_test
}  // namespace ostrel::mix
