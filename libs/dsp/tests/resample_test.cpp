#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/resample.hpp"

namespace ostrel::dsp {
namespace resample_test {
namespace {

constexpr double kTwoPi = 6.283185307179586;

std::vector<float> sine_at(double freq, double amp, std::size_t frames, double rate, double phase = 0.0) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amp * std::sin(kTwoPi * freq * static_cast<double>(i) / rate + phase));
  return out;
}

// RMS error against an exact sine, relative to the sine's RMS, in dB, over
// [from, to).
double error_db(const std::vector<float>& v, double freq, double rate, std::size_t from, std::size_t to) {
  double err = 0.0, ref = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double want = std::sin(kTwoPi * freq * static_cast<double>(i) / rate);
    const double d = static_cast<double>(v[i]) - want;
    err += d * d;
    ref += want * want;
  }
  return 10.0 * std::log10(err / ref);
}

// Frequency by a least-squares fit of the phase of the analytic sine would be
// overkill: interpolated rising zero crossings over a steady stretch suffice.
double measured_frequency(const std::vector<float>& v, std::size_t from, std::size_t to, double rate) {
  std::vector<double> times;
  for (std::size_t i = from + 1; i < to; ++i)
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) times.push_back(static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]));
  if (times.size() < 2) return 0.0;
  return static_cast<double>(times.size() - 1) * rate / (times.back() - times.front());
}

TEST(Resample, RoundTrip48kTo44k1KeepsLengthsAndPassband) {
  const AudioChannels in{sine_at(1000.0, 1.0, 48000, 48000.0), sine_at(1000.0, 1.0, 48001, 48000.0)};
  const auto down = resample_offline(in, 48000, 44100);
  ASSERT_TRUE(down.has_value());
  ASSERT_EQ(down->size(), 2u);
  EXPECT_EQ((*down)[0].size(), 44100u);
  EXPECT_EQ((*down)[1].size(), 44101u);  // 48001 x 0.91875 = 44100.92
  // Away from the ends (kernel half-width), against the analytic sine.
  EXPECT_LT(error_db((*down)[0], 1000.0, 44100.0, 200, 43900), -90.0);

  const auto up = resample_offline(*down, 44100, 48000);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ((*up)[0].size(), 48000u);
  EXPECT_EQ((*up)[1].size(), 48001u);
  EXPECT_LT(error_db((*up)[0], 1000.0, 48000.0, 400, 47600), -90.0);

  // A tone high in the passband survives too.
  const AudioChannels hi{sine_at(15000.0, 1.0, 48000, 48000.0)};
  const auto hd = resample_offline(hi, 48000, 44100);
  ASSERT_TRUE(hd.has_value());
  EXPECT_LT(error_db((*hd)[0], 15000.0, 44100.0, 200, 43900), -90.0);
}

TEST(Resample, RemovesContentAboveTheNewNyquist) {
  // Tones that would alias to 21.1 kHz and below are suppressed by more
  // than 85 dB (measured away from the abrupt ends).
  for (const double hz : {23000.0, 23500.0, 23800.0}) {
    const AudioChannels in{sine_at(hz, 1.0, 48000, 48000.0)};
    const auto out = resample_offline(in, 48000, 44100);
    ASSERT_TRUE(out.has_value());
    const std::vector<float> middle((*out)[0].begin() + 200, (*out)[0].end() - 200);
    EXPECT_LT(20.0 * std::log10(test::rms(middle) * std::sqrt(2.0)), -85.0) << hz;
  }
}

TEST(Resample, EqualOrZeroRatesCopyAndDirectPathKeepsLength) {
  const AudioChannels in{test::noise(1000), test::noise(10, 0.5f, 7), {}};
  for (const auto& [from, to] : {std::pair{48000u, 48000u}, std::pair{0u, 44100u}, std::pair{44100u, 0u}}) {
    const auto out = resample_offline(in, from, to);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, in);
  }
  // 44100 -> 96001 has a polyphase table of 96001 x 68 coefficients, too
  // many: the direct path still gives round(n x r) samples and a clean tone.
  const AudioChannels tone{sine_at(1000.0, 1.0, 4410, 44100.0)};
  const auto out = resample_offline(tone, 44100, 96001);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].size(), 9600u);  // 4410 x 96001 / 44100 = 9600.1
  EXPECT_LT(error_db((*out)[0], 1000.0, 96001.0, 200, 9400), -80.0);
  const auto empty = resample_offline(AudioChannels{{}}, 48000, 44100);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)[0].empty());
}

// The cap counts the samples of one result channel: every channel count
// gets results up to the cap and is refused one sample past it, before any
// work (the refused calls would otherwise allocate gigabytes).
TEST(Resample, CapsEachResultChannelWhateverTheChannelCount) {
  constexpr std::uint64_t cap = kMaxOfflineSamples;
  ASSERT_EQ(cap, std::uint64_t{268435456});
  const auto refused_at = [](const auto& result, std::uint64_t samples) {
    if (result.has_value()) return ::testing::AssertionFailure() << "not refused";
    const std::string want = fmt::format("would produce {} samples in a channel, more than the limit of {} samples",
                                         samples, kMaxOfflineSamples);
    if (result.error().find(want) == std::string::npos) return ::testing::AssertionFailure() << result.error();
    return ::testing::AssertionSuccess();
  };
  // The length arithmetic alone: round(n x to / from) with halves rounded up,
  // and round(n x ratio) with the stretch's own ratio limits.
  EXPECT_EQ(resampled_channel_length((cap << 1) - 1, 2, 1), cap);
  EXPECT_TRUE(refused_at(resampled_channel_length((cap << 1) + 1, 2, 1), cap + 1));
  EXPECT_EQ(resampled_channel_length(cap / 1000, 1, 1000), cap / 1000 * 1000);
  EXPECT_EQ(resampled_channel_length(cap + 5, 48000, 48000), cap + 5);  // copies are not capped
  EXPECT_EQ(stretched_channel_length(cap, NAN), cap);
  EXPECT_TRUE(refused_at(stretched_channel_length(cap + 1, 1.0), cap + 1));
  EXPECT_EQ(stretched_channel_length(cap / 10, 20.0), cap / 10 * 10);
  EXPECT_TRUE(refused_at(stretched_channel_length(cap / 10 + 1, 20.0), (cap / 10 + 1) * 10));

  for (const std::size_t channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    // The stream holds no result, so it is made at the cap for every count.
    for (const double ratio : {4.0, 1.0}) {
      const auto n = static_cast<std::uint64_t>(static_cast<double>(cap) / ratio);
      const auto at = TimeStretcher::create(channels, n, ratio, 48000.0f);
      ASSERT_TRUE(at.has_value()) << at.error();
      EXPECT_EQ(at->output_frames(), cap);
      EXPECT_TRUE(refused_at(TimeStretcher::create(channels, n + 1, ratio, 48000.0f),
                             static_cast<std::uint64_t>(static_cast<double>(n + 1) * ratio)));
    }
    // One channel past the cap refuses the whole conversion: 268436 samples
    // at a ratio of 1000 would give 268436000 in each.
    AudioChannels past(channels, std::vector<float>(cap / 1000 + 1, 0.1f));
    if (channels > 1) past.front().resize(10);  // a short first channel fits, the others do not
    EXPECT_TRUE(refused_at(resample_offline(past, 1, 1000), (cap / 1000 + 1) * 1000));
    const std::vector<float> few(100, 0.1f);
    const std::vector<std::span<const float>> spans(channels, few);
    EXPECT_TRUE(refused_at(time_stretch_offline(spans, 2.0, 48000.0f, cap + 1), cap + 1));
  }
}

TEST(TimeStretch, LengthsAndRatioLimits) {
  const AudioChannels in{sine_at(440.0, 0.5, 100, 48000.0)};
  struct Case {
    double ratio;
    std::size_t length;
  };
  for (const Case c : {Case{2.0, 200}, Case{1.0, 100}, Case{NAN, 100}, Case{20.0, 1000}, Case{0.01, 10},
                       Case{0.5, 50}}) {
    const auto out = time_stretch_offline(in, c.ratio, 48000.0f);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].size(), c.length) << c.ratio;
  }
  EXPECT_EQ(*time_stretch_offline(in, 1.0, 48000.0f), in);
  const auto empty = time_stretch_offline(AudioChannels{{}, {}}, 2.0, 48000.0f);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (AudioChannels{{}, {}}));
  EXPECT_TRUE(time_stretch_offline(AudioChannels{}, 2.0, 48000.0f)->empty());
}

TEST(TimeStretch, KeepsPitchAndLevel) {
  const std::size_t n = 48000;
  // Channels of different lengths: all come back at the longest length x ratio.
  const AudioChannels in{sine_at(440.0, 0.5, n, 48000.0), std::vector<float>(n / 2, 0.25f)};
  for (const double ratio : {1.5, 0.75}) {
    const auto out = time_stretch_offline(in, ratio, 48000.0f);
    ASSERT_TRUE(out.has_value());
    const auto m = static_cast<std::size_t>(std::llround(static_cast<double>(n) * ratio));
    ASSERT_EQ((*out)[0].size(), m);
    ASSERT_EQ((*out)[1].size(), m);
    EXPECT_NEAR(measured_frequency((*out)[0], 2000, m - 2000, 48000.0), 440.0, 1.0) << ratio;
    EXPECT_NEAR(test::rms((*out)[0], 2000) * std::sqrt(2.0), 0.5, 0.05) << ratio;
    // DC stays at its level away from the ends (the window sum divides out).
    const std::size_t dc_end = static_cast<std::size_t>(static_cast<double>(n / 2) * ratio) - 3000;
    for (std::size_t i = 2000; i < dc_end; i += 97) ASSERT_NEAR((*out)[1][i], 0.25f, 1e-4f) << ratio << " " << i;
  }
}

// Pushes `in` in blocks cycling through `sizes` and pulls in blocks cycling
// through `pulls`, all frames.
AudioChannels stream_stretch(const AudioChannels& in, double ratio, float rate, std::vector<std::size_t> sizes,
                             std::vector<std::size_t> pulls) {
  std::size_t n = 0;
  for (const auto& c : in) n = std::max(n, c.size());
  auto st = TimeStretcher::create(in.size(), n, ratio, rate);
  EXPECT_TRUE(st.has_value());
  if (!st) return {};
  const auto m = static_cast<std::size_t>(st->output_frames());
  AudioChannels out(in.size(), std::vector<float>(m, 1e9f));
  std::vector<std::vector<float>> block(in.size());
  std::vector<const float*> from(in.size());
  std::vector<float*> to(in.size());
  std::size_t pushed = 0, pulled = 0, turn = 0;
  auto drain = [&] {
    while (pulled < m) {
      for (std::size_t c = 0; c < in.size(); ++c) to[c] = out[c].data() + pulled;
      const std::size_t got = st->pull(to, std::min(pulls[turn % pulls.size()], m - pulled));
      if (got == 0) break;
      pulled += got;
    }
  };
  for (; pushed < n; ++turn) {
    const std::size_t count = std::min(sizes[turn % sizes.size()], n - pushed);
    for (std::size_t c = 0; c < in.size(); ++c) {
      block[c].assign(count, 0.0f);
      for (std::size_t i = 0; i < count && pushed + i < in[c].size(); ++i) block[c][i] = in[c][pushed + i];
      from[c] = block[c].data();
    }
    EXPECT_TRUE(st->push(from, count).has_value());
    pushed += count;
    drain();
  }
  drain();
  EXPECT_EQ(pulled, m);
  EXPECT_EQ(st->available(), 0u);
  return out;
}

TEST(TimeStretch, StreamedInAnyBlocksGivesTheWholeBufferResult) {
  // Uneven channels; block sizes down to one frame start each hop at the
  // first moment its input is in.
  const AudioChannels in{sine_at(440.0, 0.5, 30011, 48000.0), sine_at(97.0, 0.3, 21000, 48000.0, 1.0)};
  struct Case {
    double ratio;
    float rate;
    std::vector<std::size_t> sizes, pulls;
  };
  const Case cases[] = {
      {1.5, 48000.0f, {1, 7, 300, 4099}, {5, 1000}},       {0.75, 48000.0f, {4096}, {1}},
      {3.0, 44100.0f, {13, 2}, {100000}},                  {0.1, 48000.0f, {999}, {3, 64}},
      {10.0, 8000.0f, {30011}, {77}},                      {1.0, 48000.0f, {5, 1}, {7}},
  };
  for (const Case& c : cases) {
    const auto whole = time_stretch_offline(in, c.ratio, c.rate);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(stream_stretch(in, c.ratio, c.rate, c.sizes, c.pulls), *whole) << c.ratio;
    // A set length cuts the result or pads it with silence.
    const std::vector<std::span<const float>> spans(in.begin(), in.end());
    const std::size_t m = (*whole)[0].size();
    for (const std::size_t length : {m - 5, m + 7}) {
      AudioChannels want = *whole;
      for (auto& ch : want) ch.resize(length, 0.0f);
      EXPECT_EQ(*time_stretch_offline(spans, c.ratio, c.rate, length), want) << c.ratio << " " << length;
    }
  }
}

TEST(TimeStretch, StreamHandsOutFramesAsItGoesAndRefusesExtraInput) {
  const std::vector<float> tone = sine_at(220.0, 0.5, 96000, 48000.0);
  auto st = TimeStretcher::create(1, tone.size(), 2.0, 48000.0f);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->output_frames(), 192000u);
  const float* first[] = {tone.data()};
  ASSERT_TRUE(st->push(first, 48000).has_value());
  // Half the input gives nearly half the output; only the window's reach waits.
  EXPECT_GT(st->available(), 85000u);
  EXPECT_LE(st->available(), 96000u);
  std::vector<float> sink(192000);
  float* to[] = {sink.data()};
  EXPECT_EQ(st->pull(to, 100), 100u);
  EXPECT_EQ(st->frames_pulled(), 100u);
  const float* rest[] = {tone.data() + 48000};
  EXPECT_FALSE(st->push(rest, 48001).has_value());
  const float* two[] = {tone.data(), tone.data()};
  EXPECT_FALSE(st->push(two, 10).has_value());
  ASSERT_TRUE(st->push(rest, 48000).has_value());
  EXPECT_EQ(st->available(), 192000u - 100u);
  EXPECT_FALSE(TimeStretcher::create(3, kMaxOfflineSamples / 10 + 1, 10.0, 48000.0f).has_value());
}

TEST(PitchShift, KeepsLengthsAndMovesTheFrequency) {
  const std::size_t n = 48000;
  const AudioChannels in{sine_at(440.0, 0.5, n, 48000.0), sine_at(440.0, 0.5, n - 1000, 48000.0)};
  struct Case {
    float semitones;
    double freq;
  };
  for (const Case c : {Case{12.0f, 880.0}, Case{-12.0f, 220.0}, Case{7.0f, 440.0 * std::pow(2.0, 7.0 / 12.0)},
                       Case{-5.0f, 440.0 * std::pow(2.0, -5.0 / 12.0)}}) {
    const auto out = pitch_shift_offline(in, c.semitones, 48000.0f);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ((*out)[0].size(), n);
    ASSERT_EQ((*out)[1].size(), n - 1000);
    EXPECT_NEAR(measured_frequency((*out)[0], 4000, n - 4000, 48000.0) / c.freq, 1.0, 0.005) << c.semitones;
  }
  EXPECT_EQ(*pitch_shift_offline(in, 0.00005f, 48000.0f), in);
  EXPECT_EQ(*pitch_shift_offline(in, NAN, 48000.0f), in);
  // +48 semitones is a factor 16, stretched twice by 4; the length stays.
  const AudioChannels short_in{sine_at(100.0, 0.5, 24000, 48000.0)};
  const auto up4 = pitch_shift_offline(short_in, 48.0f, 48000.0f);
  ASSERT_TRUE(up4.has_value());
  EXPECT_EQ((*up4)[0].size(), 24000u);
  EXPECT_NEAR(measured_frequency((*up4)[0], 3000, 21000, 48000.0) / 1600.0, 1.0, 0.01);
  EXPECT_EQ(pitch_shift_offline(AudioChannels{{}}, 5.0f, 48000.0f)->front().size(), 0u);
}

}  // namespace
}  // namespace resample_test
}  // namespace ostrel::dsp
