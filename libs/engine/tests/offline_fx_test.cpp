// Offline FX on sox-made audio: each process checked against the matching
// sox effect or reading, the clip replacement, its limits and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "offline_fixture.hpp"
#include "ostrel/dsp/resample.hpp"
#include "ostrel/engine/offline_fx.hpp"

namespace ostrel::engine {
namespace offline_fx_test {
namespace {

using nlohmann::json;
using testing::AudioSession;
using testing::clip_audio;
using testing::run;
namespace fs = std::filesystem;

std::string q(const fs::path& p) { return test::shell_quote(p.string()); }

// A float WAV from sox's synth; `effects` follow the synth.
fs::path sox_tone(const test::TempDir& dir, const std::string& name, const std::string& synth, int channels = 1) {
  const fs::path out = dir / name;
  auto r = test::run(
      "sox -n -r 48000 -c " + std::to_string(channels) + " -b 32 -e floating-point " + q(out) + " " + synth, true);
  EXPECT_TRUE(r.ok()) << r.out;
  return out;
}

float largest_difference(const audio_io::DecodedAudio& a, const audio_io::DecodedAudio& b) {
  EXPECT_EQ(a.channels.size(), b.channels.size());
  float worst = 0.0f;
  for (std::size_t c = 0; c < std::min(a.channels.size(), b.channels.size()); ++c) {
    EXPECT_EQ(a.channels[c].size(), b.channels[c].size());
    for (std::size_t i = 0; i < std::min(a.channels[c].size(), b.channels[c].size()); ++i)
      worst = std::max(worst, std::fabs(a.channels[c][i] - b.channels[c][i]));
  }
  return worst;
}

TEST(OfflineFxOracle, MatchesSoxEffects) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const fs::path in = sox_tone(dir, "in.wav", "synth 1.5 sine 300-1200 sine 700 vol 0.5 fade 0 1.5 1", 2);
  const auto source = testing::load_wav(in);
  struct Case {
    json params;
    const char* sox;
    float tolerance;
  } cases[] = {
      {{{"process", "reverse"}}, "reverse", 0.0f},
      {{{"process", "invert"}}, "vol -1", 0.0f},
      {{{"process", "gain"}, {"params", {{"db", -6}}}}, "vol -6dB", 1e-6f},
      {{{"plugin", "normalize"}}, "norm -0.1", 1e-6f},
      {{{"process", "duplicate"}}, "", 0.0f},
  };
  for (const auto& c : cases) {
    AudioSession as(source);
    Engine e(as.s);
    json p = c.params;
    p["clips"] = {as.clip};
    ASSERT_EQ(run(e, "offline_fx.process", p)["processed"], 1) << p.dump();
    const fs::path want = dir / "want.wav";
    ASSERT_TRUE(test::run("sox " + q(in) + " " + q(want) + " " + c.sox).ok()) << c.sox;
    EXPECT_LE(largest_difference(clip_audio(e, as.clip), testing::load_wav(want)), c.tolerance) << p.dump();
  }
  // Normalize reaches -0.1 dBFS at the peak.
  AudioSession as(source);
  Engine e(as.s);
  run(e, "offline_fx.process", {{"process", "normalize"}, {"clips", {as.clip}}});
  float peak = 0.0f;
  const auto normalized = clip_audio(e, as.clip);
  for (const auto& ch : normalized.channels)
    for (float v : ch) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, std::pow(10.0, -0.1 / 20.0), 1e-6);
}

TEST(OfflineFxOracle, LengthAndPitchBySoxStat) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const auto tone = testing::load_wav(sox_tone(dir, "tone.wav", "synth 1 sine 440 vol 0.5"));
  struct Case {
    const char* process;
    json params;
    std::size_t frames;
    double frequency;
  } cases[] = {
      {"varispeed", {{"speed", 2}}, 24000, 880},
      {"pitch_shift", {{"semitones", 12}}, 48000, 880},
      {"time_stretch", {{"ratio", 2}}, 96000, 440},
  };
  for (const auto& c : cases) {
    AudioSession as(tone);
    Engine e(as.s);
    ASSERT_EQ(run(e, "offline_fx.process", {{"process", c.process}, {"params", c.params}, {"clips", {as.clip}}}),
              (json{{"process", c.process}, {"processed", 1}}));
    const auto out = clip_audio(e, as.clip);
    EXPECT_EQ(out.frames(), c.frames) << c.process;
    EXPECT_EQ(e.session().find_clip(as.clip)->length, static_cast<std::int64_t>(c.frames)) << c.process;
    const fs::path file = dir / (std::string(c.process) + ".wav");
    testing::write_float_wav(file, out);
    const auto stat = testing::sox_stat(file);
    ASSERT_TRUE(stat.count("Rough frequency")) << c.process;
    EXPECT_NEAR(stat.at("Rough frequency"), c.frequency, c.frequency * 0.02) << c.process;
  }
}

TEST(OfflineFxOracle, DcOffsetRemovalCentresTheSignal) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const fs::path in = sox_tone(dir, "dc.wav", "synth 4 sine 200 vol 0.3 dcshift 0.3");
  ASSERT_NEAR(testing::sox_stat(in).at("Mean amplitude"), 0.3, 0.01);
  AudioSession as(testing::load_wav(in));
  Engine e(as.s);
  ASSERT_EQ(run(e, "offline_fx.process", {{"process", "dc_offset_removal"}, {"clips", {as.clip}}})["processed"], 1);
  const fs::path out = dir / "out.wav";
  testing::write_float_wav(out, clip_audio(e, as.clip));
  EXPECT_NEAR(testing::sox_stat(out).at("Mean amplitude"), 0.0, 0.01);
  EXPECT_EQ(e.session().find_clip(as.clip)->name, "Vox-dcoffsre");
}

// The clip's gain and envelope are rendered in and reset, so the level
// stays; duplicate and invert keep them on the clip instead.
// Mend (issue 36): the render keeps the clip gain and envelope, so the level does not jump.
TEST(OfflineFxOracle, ClipGainKeepsItsLevel) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const fs::path in = sox_tone(dir, "in.wav", "synth 1 sine 300-1200 vol 0.5");
  AudioSession as(testing::load_wav(in));
  as.s.find_clip(as.clip)->gain_db = -6.0f;
  Engine e(as.s);
  run(e, "offline_fx.process", {{"process", "reverse"}, {"clips", {as.clip}}});
  const fs::path out = dir / "out.wav";
  testing::write_float_wav(out, clip_audio(e, as.clip));
  const double before = testing::astats(in).at("RMS level dB");
  EXPECT_NEAR(testing::astats(out).at("RMS level dB"), before - 6.0, 0.01);
  EXPECT_EQ(e.session().find_clip(as.clip)->gain_db, 0.0f);

  for (const char* process : {"duplicate", "invert"}) {
    AudioSession kept(testing::load_wav(in));
    model::Clip& c = *kept.s.find_clip(kept.clip);
    c.gain_db = -6.0f;
    c.gain_env = {{0, -3.0f}, {1000, 0.0f}};
    Engine f(kept.s);
    run(f, "offline_fx.process", {{"process", process}, {"clips", {kept.clip}}});
    const model::Clip& after = *f.session().find_clip(kept.clip);
    EXPECT_EQ(after.gain_db, -6.0f) << process;
    EXPECT_EQ(after.gain_env, c.gain_env) << process;
    const fs::path file = dir / (std::string(process) + ".wav");
    testing::write_float_wav(file, clip_audio(f, kept.clip));
    EXPECT_NEAR(testing::astats(file).at("RMS level dB"), before, 0.01) << process;
  }
}

// Synthetic audio, no oracle: the replacement clip, its source and the
// clip-effect settings.
audio_io::DecodedAudio ramp(std::size_t frames, std::size_t channels = 1) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  a.channels.assign(channels, std::vector<float>(frames));
  for (auto& ch : a.channels)
    for (std::size_t i = 0; i < frames; ++i) ch[i] = static_cast<float>(i % 100) / 200.0f;
  return a;
}

TEST(OfflineFx, ReplacesTheClipInPlace) {
  AudioSession as(ramp(4800), 1000, "Vox");
  model::Clip& c = *as.s.find_clip(as.clip);
  c.fade_in = model::Fade{100, model::FadeShape::Linear, 0.0f};
  c.color = model::Rgb{1, 2, 3};
  c.stretch = 1.0;
  c.sync_point = 40;
  const model::Clip original = c;
  const std::size_t sources = as.s.sources.size();
  Engine e(as.s);
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "pitch_shift"}, {"clip", as.clip}}),
            (json{{"process", "pitch_shift"}, {"processed", 1}}));
  const model::Clip& now = *e.session().find_clip(as.clip);
  EXPECT_EQ(now.name, "Vox-pitcshif");
  EXPECT_EQ(now.start, 1000);
  EXPECT_EQ(now.length, 4800);
  EXPECT_EQ(now.fade_in, original.fade_in);
  EXPECT_EQ(now.color, original.color);
  EXPECT_EQ(now.sync_point, 40);
  const auto& content = std::get<model::AudioContent>(now.content);
  EXPECT_EQ(content.offset, 0);
  ASSERT_EQ(e.session().sources.size(), sources + 1);
  EXPECT_EQ(e.session().sources.back().id, content.source);
  EXPECT_EQ(e.session().sources.back().name, "Vox-pitcshif");
  EXPECT_EQ(e.undo_stack().back().label, "Offline FX Process");
  EXPECT_TRUE(e.undo());
  EXPECT_TRUE(e.session() == as.s);
}

// A muted clip is processed from its audio, not from the silence it plays,
// and stays muted.
TEST(OfflineFx, MutedClipsKeepTheirAudio) {
  const auto source = ramp(480);
  AudioSession as(source);
  as.s.find_clip(as.clip)->muted = true;
  Engine e(as.s);
  ASSERT_EQ(run(e, "offline_fx.process", {{"process", "reverse"}, {"clip", as.clip}})["processed"], 1);
  EXPECT_TRUE(e.session().find_clip(as.clip)->muted);
  auto want = source.channels[0];
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(clip_audio(e, as.clip).channels.at(0), want);
}

TEST(OfflineFx, LongerResultsOverwriteWhatFollows) {
  AudioSession as(ramp(4800));
  model::Clip next = *as.s.find_clip(as.clip);
  next.id = *as.s.new_id();
  next.start = 6000;
  next.length = 20000;
  as.s.track_by_id(as.track)->playlists[0].clips.push_back(next);
  Engine e(as.s);
  run(e, "offline_fx.process", {{"process", "time_stretch"}, {"params", {{"ratio", 10}}}, {"clip", as.clip}});
  EXPECT_EQ(testing::spans_of(e.session(), as.track), (testing::Spans{{0, 19200}, {19200, 26000}}));
}

// Mend (issue 36): effects rendered into the audio are dropped from the clip, so they do not apply twice.
TEST(OfflineFx, RenderedClipEffectsAreDropped) {
  for (bool bypassed : {false, true}) {
    AudioSession as(ramp(4800));
    as.s.edit.values["clip_fx." + std::to_string(as.clip) + ".gain"] = -6.0;
    as.s.edit.values["clip_fx.99.gain"] = -3.0;
    if (bypassed) as.s.edit.flags.insert("clip_fx.bypass." + std::to_string(as.clip));
    Engine e(as.s);
    run(e, "offline_fx.process", {{"process", "reverse"}, {"clip", as.clip}});
    const auto& values = e.session().edit.values;
    EXPECT_EQ(values.count("clip_fx." + std::to_string(as.clip) + ".gain"), bypassed ? 1u : 0u);
    EXPECT_EQ(values.count("clip_fx.99.gain"), 1u);
    // The effect sounds once: in the new audio when rendered, live when bypassed.
    const float last = clip_audio(e, as.clip).channels[0][0];
    EXPECT_NEAR(last, bypassed ? 99.0f / 200.0f : 99.0f / 200.0f * 0.501187f, 1e-5f) << bypassed;
  }
}

TEST(OfflineFx, GainReadings) {
  struct Case {
    json params;
    float factor;
  } cases[] = {
      {{{"db", -200}}, 0.0f},      {{{"db", 200}}, 63095.734f}, {{{"db", "6"}}, 1.0f},  // the gain plug-in at 0 dB
      {{{"gain", -6}}, 0.501187f},                                                      // the plug-in's own parameter
      {json::object(), 1.0f},
  };
  for (const auto& c : cases) {
    AudioSession as(ramp(4800));
    Engine e(as.s);
    run(e, "offline_fx.process", {{"process", "gain"}, {"params", c.params}, {"clip", as.clip}});
    const auto out = clip_audio(e, as.clip);
    // Late in the clip, past any smoothing of the plug-in's gain.
    EXPECT_NEAR(out.channels[0][4750], 0.25f * c.factor, 0.25f * c.factor * 1e-4f + 1e-6f) << c.params.dump();
  }
}

TEST(OfflineFx, ErrorsAndPassedOverTargets) {
  AudioSession as(ramp(4800));
  const std::uint64_t midi_track = *as.s.add_track(model::TrackKind::Midi, model::ChannelFormat());
  model::Clip m;
  m.id = *as.s.new_id();
  m.length = 100;
  m.content = model::MidiContent{};
  as.s.track_by_id(midi_track)->playlists[0].clips.push_back(m);
  Engine e(as.s);
  const std::string b = "!bad parameters for `offline_fx.process`: ";
  EXPECT_EQ(run(e, "offline_fx.process", {{"clips", {as.clip}}}), b + "`process` required");
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", 5}, {"clips", {as.clip}}}), b + "`process` required");
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "clap:org.x"}, {"clips", {as.clip}}}),
            b + "unknown process `clap:org.x`");
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "reverse"}}),
            "!`offline_fx.process` is not available: nothing is selected");
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "reverse"}, {"clips", json::array()}}),
            b + "select audio clips first");
  EXPECT_TRUE(e.session() == as.s);
  // A MIDI clip is passed over, and (shared decision) so is an id that names
  // no clip; the audio clip counts.
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "reverse"}, {"clips", {m.id, 999, as.clip}}})["processed"], 1);
  // Only MIDI: nothing replaced and nothing changed.
  const model::Session before = e.session();
  EXPECT_EQ(run(e, "offline_fx.process", {{"process", "reverse"}, {"clips", {m.id}}}),
            (json{{"process", "reverse"}, {"processed", 0}}));
  EXPECT_TRUE(e.session() == before);
  // Silence normalizes to silence and is still replaced.
  AudioSession quiet(audio_io::DecodedAudio{{std::vector<float>(480, 0.0f)}, 48000});
  Engine f(quiet.s);
  EXPECT_EQ(run(f, "offline_fx.process", {{"process", "normalize"}, {"clip", quiet.clip}})["processed"], 1);
  const auto silent = clip_audio(f, quiet.clip);
  for (float v : silent.channels.at(0)) ASSERT_EQ(v, 0.0f);
}

// Names a process does not read change nothing: each command below makes
// the same audio as the same command without the extra names (`ratio`,
// `semitones` and `speed` are read whatever the process, but only the
// process that uses one changes the audio by it).
TEST(OfflineFx, NamesTheProcessDoesNotReadHaveNoEffect) {
  const auto source = ramp(4800);
  const struct {
    const char* process;
    json params;  // the names the process reads
    json extra;   // names it does not read
  } cases[] = {
      {"reverse", json::object(), {{"foo", 1}}},
      {"gain", json::object(), {{"ratio", 2}}},  // the plug-in path, no `db`
      {"gain", {{"db", -6}}, {{"gain", -6}, {"semitones", 7}}},
      {"time_stretch", {{"ratio", 2}}, {{"factor", 3}, {"speed", 2}}},
      {"varispeed", {{"speed", 2}}, {{"ratio", 3}, {"semitones", -5}}},
      {"pitch_shift", {{"semitones", 3}}, {{"ratio", 2}, {"speed", 0.5}}},
      {"invert", json::object(), {{"gain", 1}}},
      {"normalize", {{"target_db", -1}}, {{"targetdb", -12}}},
      {"dc_offset_removal", json::object(), {{"freq", 10}}},
      {"compressor", {{"threshold", -20}}, {{"nope", 4}}},
  };
  for (const auto& c : cases) {
    audio_io::DecodedAudio made[2];
    for (int with_extra = 0; with_extra < 2; ++with_extra) {
      AudioSession as(source);
      Engine e(as.s);
      json params = c.params;
      if (with_extra) params.update(c.extra);
      const json p{{"process", c.process}, {"params", params}, {"clip", as.clip}};
      ASSERT_EQ(run(e, "offline_fx.process", p), (json{{"process", c.process}, {"processed", 1}})) << p.dump();
      made[with_extra] = clip_audio(e, as.clip);
    }
    EXPECT_EQ(made[0].channels, made[1].channels) << c.process << " " << c.extra.dump();
  }
  // The generator on a range: an unknown name beside its own.
  audio_io::DecodedAudio made[2];
  for (int with_extra = 0; with_extra < 2; ++with_extra) {
    AudioSession as(source);
    Engine e(as.s);
    json params{{"freq", 440}};
    if (with_extra) params["frequency"] = 880;
    const json answer = run(e, "offline_fx.process",
                            {{"process", "signal_generator"}, {"params", params}, {"tracks", {as.track}},
                             {"start", 0}, {"end", 4800}});
    ASSERT_EQ(answer["processed"], 1) << answer;
    made[with_extra] = clip_audio(e, answer["clips"][0]);
  }
  EXPECT_EQ(made[0].channels, made[1].channels);
  ASSERT_FALSE(made[0].channels.empty());
}

// A clip over its limit fails the whole command, after earlier clips were
// already replaced; nothing of it stays. The output cap counts the frames of
// each channel, so a stretch by 4 takes up to 2^28 / 4 frames (1398 s at
// 48 kHz) whatever the channel count, while the render limit of 2^29
// samples over all channels binds six channels at a milder ratio.
TEST(OfflineFx, TooLongClipsFailBeforeRendering) {
  struct Case {
    std::size_t channels;
    double ratio;
    std::int64_t length;
    const char* seconds;
  } cases[] = {
      {1, 4.0, 30 * 60 * 48000, "1398"},
      {2, 4.0, 30 * 60 * 48000, "1398"},
      {6, 4.0, 30 * 60 * 48000, "1398"},
      {6, 1.5, 89478486, "1864"},  // 2^29 / 6 frames, one past
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels x" << c.ratio);
    AudioSession as(ramp(4800, c.channels));
    if (c.channels == 6)
      as.s.track_by_id(as.track)->format = model::ChannelFormat(model::ChannelFormat::Layout::Surround51);
    ASSERT_EQ(as.s.track_by_id(as.track)->format.channels(), c.channels);
    model::Clip huge = *as.s.find_clip(as.clip);
    huge.id = *as.s.new_id();
    huge.name = "Long";
    huge.start = 100000;
    huge.length = c.length;
    as.s.track_by_id(as.track)->playlists[0].clips.push_back(huge);
    Engine e(as.s);
    EXPECT_EQ(run(e, "offline_fx.process",
                  {{"process", "time_stretch"}, {"params", {{"ratio", c.ratio}}}, {"clips", {as.clip, huge.id}}}),
              fmt::format("!bad parameters for `offline_fx.process`: `Long` is too long to process (at most {} s)",
                          c.seconds));
    EXPECT_TRUE(e.session() == as.s);
    EXPECT_TRUE(e.undo_stack().empty());
  }
}

// The clip limits of each process and channel count: at the limit the
// stretch and the conversion take the clip; one frame past it, either the
// render limit (2^29 samples over all channels) or their cap on the frames
// of each result channel would refuse it.
TEST(OfflineFxLimits, PerProcessAndChannelCount) {
  constexpr std::int64_t k26 = std::int64_t{1} << 26, k28 = std::int64_t{1} << 28, k29 = std::int64_t{1} << 29;
  struct Case {
    const char* process;
    ProcessParams params;
    std::int64_t limit[3];  // for 1, 2 and 6 channels
  } cases[] = {
      {"reverse", {}, {k29, k28, k29 / 6}},
      {"time_stretch", {{"ratio", 4.0f}}, {k26, k26, k26}},
      {"time_stretch", {{"ratio", 1.5f}}, {178956970, 178956970, k29 / 6}},  // 2^28 / 1.5 frames
      {"time_stretch", {{"ratio", 0.25f}}, {k29, k28, k29 / 6}},
      {"varispeed", {{"speed", 0.1f}}, {k26, k26, k26}},  // 0.25: 192000 Hz, four times as long
      {"varispeed", {{"speed", 2.0f}}, {k29, k28, k29 / 6}},
      {"pitch_shift", {{"semitones", 30.0f}}, {k26, k26, k26}},  // +24: stretched by 4
      {"pitch_shift", {{"semitones", -12.0f}}, {k29, k28, k29 / 6}},
  };
  const std::uint32_t counts[] = {1, 2, 6};
  for (const Case& c : cases) {
    const OfflineProcessSettings settings = offline_process_settings(c.params, 48000);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t channels = counts[i];
      SCOPED_TRACE(::testing::Message() << c.process << " " << (c.params.empty() ? 0.0f : c.params[0].second) << ", "
                                        << channels << " channels");
      const std::int64_t limit = offline_process_limit(c.process, settings, 48000, channels);
      EXPECT_EQ(limit, c.limit[i]);
      // Whether the DSP routine takes a clip of `frames` frames.
      const auto taken = [&](std::int64_t frames) {
        const auto n = static_cast<std::uint64_t>(frames);
        if (std::string_view(c.process) == "varispeed")
          return dsp::resampled_channel_length(n, 48000, settings.varispeed_rate).has_value();
        if (std::string_view(c.process) == "time_stretch")
          return dsp::TimeStretcher::create(channels, n, settings.ratio, 48000.0f).has_value();
        if (std::string_view(c.process) == "pitch_shift")
          return dsp::TimeStretcher::create(channels, n, std::pow(2.0, settings.semitones / 12.0), 48000.0f)
              .has_value();
        return true;
      };
      EXPECT_TRUE(taken(limit));
      EXPECT_TRUE(limit == k29 / channels || !taken(limit + 1));
    }
  }
  EXPECT_EQ(offline_process_settings({{"speed", 0.1f}}, 48000).varispeed_rate, 192000u);
  EXPECT_EQ(offline_process_settings({{"semitones", 30.0f}}, 48000).semitones, 24.0f);
}

TEST(OfflineFxTags, ProcessTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"time_stretch", "timestre"},
      {"pitch_shift", "pitcshif"},
      {"dc_offset_removal", "dcoffsre"},
      {"signal_generator", "signgene"},
      {"eq_7band", "eq7ban"},
      {"normalize", "norm"},
      {"gain", "gain"},
      {"a__b", "ab"},
      {"\xc3\xa9t\xc3\xa9_\xc3\xa0\xc3\xa0\xc3\xa0\xc3\xa0x", "\xc3\xa9t\xc3\xa9\xc3\xa0\xc3\xa0\xc3\xa0\xc3\xa0"},
  };
  for (const auto& [id, tag] : cases) EXPECT_EQ(process_tag(id), tag) << id;
}

}  // namespace
}  // namespace offline_fx_test
}  // namespace ostrel::engine
