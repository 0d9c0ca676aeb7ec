// Generated test signals on audio tracks: levels and pitch read by ffmpeg
// and sox, the targets, the limits checked before any work.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "offline_fixture.hpp"

namespace ostrel::engine {
namespace signal_generation_test {
namespace {

using nlohmann::json;
using testing::clip_audio;
using testing::run;
namespace fs = std::filesystem;
using Layout = model::ChannelFormat::Layout;

// Tracks are added through `add` before an Engine is built from `s`; the returned id is what the
// `track` and `tracks` parameters take.
struct GenSession {
  model::Session s = model::default_session();
  std::uint64_t add(model::TrackKind kind, Layout layout, const char* name) {
    return *s.add_track(kind, model::ChannelFormat(layout), name);
  }
};

// Takes the parameters by value and sets `process` on the copy, so a call lists just what differs
// between cases.
json generate(json params) {
  params["process"] = "signal_generator";
  return params;
}

// Amplitude scale, 20 dB per factor of ten: -20 dB gives 0.1 and -6 dB about 0.501.
double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

TEST(SignalGenerationOracle, DefaultSineLevelsAndPitch) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  GenSession g;
  const auto track = g.add(model::TrackKind::Audio, Layout::Stereo, "Test");
  Engine e(g.s);
  const json answer = run(e, "offline_fx.process", generate({{"start", 0}, {"end", 48000}, {"tracks", {track}}}));
  ASSERT_TRUE(answer.is_object()) << answer;
  ASSERT_EQ(answer["clips"].size(), 1u);
  const std::uint64_t clip = answer["clips"][0];
  // The whole object is compared, so an additional key in the answer fails the test too.
  EXPECT_EQ(answer, (json{{"clips", {clip}}, {"process", "signal_generator"}, {"processed", 1}}));
  const model::Clip& c = *e.session().find_clip(clip);
  EXPECT_EQ(c.name, "Test-signgene");
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(c.length, 48000);
  EXPECT_EQ(e.session().sources.back().name, "Test-signgene");
  const auto audio = clip_audio(e, clip);
  ASSERT_EQ(audio.channels.size(), 2u);
  const fs::path file = dir / "sine.wav";
  testing::write_float_wav(file, audio);
  const auto stats = testing::astats(file);
  EXPECT_NEAR(stats.at("Peak level dB"), -20.0, 0.005);
  // A sine's RMS is its peak divided by the square root of 2, which is 3.01 dB lower: -20 - 3.01 =
  // -23.01.
  EXPECT_NEAR(stats.at("RMS level dB"), -23.01, 0.005);
  // sox estimates this figure roughly, hence the wide margin of 1 % against 0.005 dB for the
  // levels.
  EXPECT_NEAR(testing::sox_stat(file).at("Rough frequency"), 1000.0, 10.0);
}

TEST(SignalGenerationOracle, WaveformCrestFactors) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  // RMS over peak identifies a shape without looking at samples. A ratio of 1 needs each sample to
  // sit at plus or minus the peak; 1/sqrt(3), about 0.577, belongs to straight ramps that spend
  // equal time at each level. The tolerance is a fraction of the expected ratio.
  struct Case {
    int waveform;
    double rms_over_peak, tolerance;
  } cases[] = {
      {1, 1.0, 0.01},
      {2, 1.0 / std::sqrt(3.0), 0.01},
      {3, 1.0 / std::sqrt(3.0), 0.01},
      {4, 1.0 / std::sqrt(3.0), 0.02},
  };
  for (const auto& c : cases) {
    GenSession g;
    const auto track = g.add(model::TrackKind::Audio, Layout::Mono, "Test");
    Engine e(g.s);
    // At 48 kHz, 100 Hz gives 480 samples per cycle and 200 whole cycles in the range, so neither
    // coarse steps nor a cut cycle disturbs the ratio.
    const json answer = run(e, "offline_fx.process",
                            generate({{"start", 0}, {"end", 96000}, {"track", track},
                                      {"params", {{"waveform", c.waveform}, {"freq", 100}, {"level", -6}}}}));
    ASSERT_TRUE(answer.is_object()) << answer;
    const fs::path file = dir / ("w" + std::to_string(c.waveform) + ".wav");
    testing::write_float_wav(file, clip_audio(e, answer["clips"][0]));
    const auto stats = testing::astats(file);
    // The level cancels out in the division, so the -6 dB setting does not enter the expected
    // value.
    const double ratio = db_to_linear(stats.at("RMS level dB")) / db_to_linear(stats.at("Peak level dB"));
    EXPECT_NEAR(ratio, c.rms_over_peak, c.rms_over_peak * c.tolerance) << "waveform " << c.waveform;
  }
}

TEST(SignalGeneration, TargetsAndReplacement) {
  GenSession g;
  const auto keys = g.add(model::TrackKind::Midi, Layout::Mono, "Keys");
  const auto a = g.add(model::TrackKind::Audio, Layout::Mono, "A");
  Engine e(g.s);
  // A MIDI track beside an audio track is passed over without an error; `processed` counts just
  // the audio track.
  const json first = run(e, "offline_fx.process", generate({{"start", 100}, {"end", 1100}, {"tracks", {keys, a}}}));
  ASSERT_EQ(first["processed"], 1) << first;
  EXPECT_TRUE(e.session().track_by_id(keys)->playlists[0].clips.empty());
  // The same range again replaces the first clip.
  const json second = run(e, "offline_fx.process", generate({{"start", 100}, {"end", 1100}, {"tracks", {"A"}}}));
  ASSERT_EQ(second["processed"], 1);
  const auto& clips = e.session().track_by_id(a)->playlists[0].clips;
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].id, second["clips"][0]);
  // Each of the two runs is one undo step, the replacing one included.
  EXPECT_EQ(e.undo_stack().size(), 2u);

  // With no audio track left among the targets the same MIDI track is an error.
  EXPECT_EQ(run(e, "offline_fx.process", generate({{"start", 0}, {"end", 10}, {"tracks", {keys}}})),
            "!bad parameters for `offline_fx.process`: select an audio track to generate on");
  EXPECT_EQ(run(e, "offline_fx.process", generate({{"start", 0}, {"end", 10}, {"tracks", {"Nope"}}})),
            "!bad parameters for `offline_fx.process`: unknown track \"Nope\"");
  // An empty range takes the clip path.
  EXPECT_EQ(run(e, "offline_fx.process", generate({{"start", 5}, {"end", 5}, {"tracks", {a}}})),
            "!bad parameters for `offline_fx.process`: select audio clips first");
  // With `clip` the generator processes that clip.
  const std::uint64_t clip = second["clips"][0];
  const json replaced = run(e, "offline_fx.process", generate({{"clip", clip}, {"start", 0}, {"end", 50}}));
  // The clip keeps its id, so the answer has no `clips` list. The range 0 to 50 lies outside the
  // clip at 100 to 1100, yet the clip is still processed.
  EXPECT_EQ(replaced, (json{{"process", "signal_generator"}, {"processed", 1}}));
  EXPECT_EQ(e.session().find_clip(clip)->name, "A-signgene-signgene");
  // The selected tracks and the edit selection serve when nothing is given.
  e.session_mut().edit.selected_tracks = {a};
  e.session_mut().edit.selection = {5000, 6000};
  EXPECT_EQ(run(e, "offline_fx.process", generate(json::object()))["processed"], 1);
  // The clip made earlier at 100 does not overlap 5000 to 6000, so the new one comes after it.
  EXPECT_EQ(e.session().track_by_id(a)->playlists[0].clips.back().start, 5000);
}

TEST(SignalGeneration, LimitsBeforeAnyWork) {
  GenSession g;
  const auto l = g.add(model::TrackKind::Audio, Layout::Mono, "L");
  const auto r = g.add(model::TrackKind::Audio, Layout::Mono, "R");
  const auto st = g.add(model::TrackKind::Audio, Layout::Stereo, "Wide");
  Engine e(g.s);
  // The message is about the command as a whole: two mono tracks of 300000000 samples add up to
  // 600000000.
  EXPECT_EQ(run(e, "offline_fx.process", generate({{"start", 0}, {"end", 300000000}, {"tracks", {l, r}}})),
            "!bad parameters for `offline_fx.process`: too much audio to generate in one command");
  // The range is one sample more than 2^28 = 268435456, and 2^28 / 48000 is 5592.4, shown as 5592
  // s. Mono `L` has the same range, but the message names the stereo track.
  EXPECT_EQ(run(e, "offline_fx.process", generate({{"start", 0}, {"end", 268435457}, {"tracks", {l, st}}})),
            "!bad parameters for `offline_fx.process`: `Wide` is too long to generate on (at most 5592 s)");
  // Comparing the whole session shows that a refusal leaves no partial clip or source behind.
  EXPECT_TRUE(e.session() == g.s);
  EXPECT_TRUE(e.undo_stack().empty());
}

}  // namespace
}  // namespace signal_generation_test
}  // namespace ostrel::engine
