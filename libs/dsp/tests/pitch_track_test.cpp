#include <cmath>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/pitch_track.hpp"

namespace ostrel::dsp {
namespace pitch_track_test {
namespace {

std::vector<float> tone(double freq, float amp, std::size_t frames, double rate = 48000.0) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = amp * static_cast<float>(std::sin(6.283185307179586 * freq * static_cast<double>(i) / rate));
  return out;
}

TEST(PitchTracking, SteadyToneIsOneNote) {
  const auto v = tone(440.0, 0.5f, 48000);
  const auto notes = detect_notes(v, 48000.0f);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], (DetectedNote{0, 48000, 69, 101}));
  // YIN on one frame is accurate well below a cent.
  const auto hz = yin_pitch(std::span(v).first(2208), 48000.0f, 50.0f, 1600.0f, 0.15f);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440.0f, 0.2f);
  // 44.1 kHz frames are 2028 samples; the note is the same.
  const auto v44 = tone(440.0, 0.5f, 44100, 44100.0);
  const auto n44 = detect_notes(v44, 44100.0f);
  ASSERT_EQ(n44.size(), 1u);
  EXPECT_EQ(n44[0].note, 69);
  EXPECT_EQ(n44[0].end, 44100u);
}

TEST(PitchTracking, NotesSplitAndShortRunsDrop) {
  // A4 then A#4, each half a second: two notes, split at a frame start.
  auto v = tone(440.0, 0.25f, 24000);
  const auto b = tone(440.0 * std::pow(2.0, 1.0 / 12.0), 0.25f, 24000);
  v.insert(v.end(), b.begin(), b.end());
  const auto notes = detect_notes(v, 48000.0f);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].note, 69);
  EXPECT_EQ(notes[1].note, 70);
  EXPECT_EQ(notes[0].start, 0u);
  EXPECT_EQ(notes[1].end, v.size());
  EXPECT_LE(notes[0].end, notes[1].start);
  EXPECT_NEAR(static_cast<double>(notes[1].start), 24000.0, 2208.0);
  EXPECT_EQ(notes[0].velocity, static_cast<int>(std::floor(0.25f * std::sqrt(2.0f) * 87.0f + 40.0f)));

}

TEST(PitchTracking, JoinKeepsRunsOfThreeFrames) {
  auto f = [](std::uint64_t start, bool voiced, std::uint8_t note, float rms) {
    return PitchFrame{start, voiced, note, rms};
  };
  // Two frames of 60 are dropped; three of 62 (split by an unvoiced frame
  // from the last two) make a note; the run reaching the end ends at length.
  const std::vector<PitchFrame> frames{f(0, true, 60, 0.5f),    f(100, true, 60, 0.5f),  f(200, true, 62, 0.1f),
                                       f(300, true, 62, 0.3f),  f(400, true, 62, 0.05f), f(500, false, 0, 0.0f),
                                       f(600, true, 64, 0.01f), f(700, true, 64, 0.02f), f(800, true, 64, 0.6f)};
  const auto notes = join_pitch_frames(frames, 1234);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (DetectedNote{200, 500, 62, static_cast<std::uint8_t>(std::floor(0.6f * 87.0f + 40.0f))}));
  EXPECT_EQ(notes[1], (DetectedNote{600, 1234, 64, 127}));
  EXPECT_TRUE(join_pitch_frames({}, 10).empty());
}

TEST(PitchTracking, OutOfRangeQuietAndShortInputs) {
  EXPECT_TRUE(detect_notes(tone(40.0, 0.5f, 48000), 48000.0f).empty());    // below 50 Hz
  // Above 1600 Hz: not reported an octave (or more) low either.
  for (const double hz : {2000.0, 3000.0, 5000.0})
    EXPECT_TRUE(detect_notes(tone(hz, 0.5f, 24000), 48000.0f).empty()) << hz;
  // Just inside the range it is found.
  const auto top = detect_notes(tone(1550.0, 0.5f, 24000), 48000.0f);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].note, 91);
  EXPECT_TRUE(detect_notes(tone(440.0, 0.01f, 48000), 48000.0f).empty());  // rms 0.007
  EXPECT_TRUE(detect_notes(tone(440.0, 0.5f, 2207), 48000.0f).empty());    // shorter than a frame
  EXPECT_TRUE(detect_notes({}, 48000.0f).empty());
  EXPECT_TRUE(detect_notes(test::noise(48000), 48000.0f).empty());
  // A bad rate counts as 48 kHz; yin refuses short frames and bad rates.
  const auto v = tone(440.0, 0.5f, 48000);
  EXPECT_EQ(detect_notes(v, NAN), detect_notes(v, 48000.0f));
  EXPECT_EQ(detect_notes(v, -5.0f), detect_notes(v, 48000.0f));
  EXPECT_FALSE(yin_pitch(std::span(v).first(63), 48000.0f, 50.0f, 1600.0f, 0.15f).has_value());
  EXPECT_FALSE(yin_pitch(std::span(v).first(2208), 0.0f, 50.0f, 1600.0f, 0.15f).has_value());
  EXPECT_FALSE(yin_pitch(std::span(v).first(2208), INFINITY, 50.0f, 1600.0f, 0.15f).has_value());
}

}  // namespace
}  // namespace pitch_track_test
}  // namespace ostrel::dsp
