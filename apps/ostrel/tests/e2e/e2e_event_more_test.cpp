// Step input, retrospective record, instruments, a Sampler sample, the audio
// health report and tempo conform in the real program over tools/ostrel-ctl,
// then every step undone back to a byte-identical session file.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_event_more_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class EventMoreOverCtl : public CtlFixture {
 protected:
  EventMoreOverCtl() : CtlFixture("ostrel-e2e-event-more", {"sox"}, "Audio Files") {}

  // An audio track "Vox" playing a second of 440 Hz from 0, a MIDI track
  // "Keys" and two instrument tracks "Synth" and "Drums".
  fs::path write_session() {
    model::Session s = model::default_session();
    s.name = "event-more";
    const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
    (void)s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
    (void)s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Synth");
    (void)s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Drums");
    const model::Source src = add_tone_source(s, 48000);
    add_tone_clip(s, vox, src.id, 0, 48000);
    const fs::path file = exports_ / "event-more.ostp";
    test::write_text(file, *model::session_to_json(s));
    EXPECT_TRUE(write_tone(exports_ / src.path, "sine 440 vol 0.5"));
    return file;
  }
};

TEST_F(EventMoreOverCtl, StepsUndoneToTheSameFile) {
  const fs::path file = write_session();
  // A sample inside the allowed Exports folder and one outside every folder
  // the control port may read.
  const fs::path sample = exports_ / "Samples" / "kick.wav";
  const fs::path outside = tmp_ / "elsewhere" / "kick.wav";
  for (const auto& p : {sample, outside}) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(test::run("sox -n -r 44100 -c 2 -b 16 " + test::shell_quote(p.string()) + " synth 0.5 sine 60").ok());
  }
  ok("session.open", {{"path", file.string()}});
  // Input quantize is a setting, not an undo step: set it before the file
  // the undo must come back to is written.
  ok("event.input_quantize", {{"enabled", true}, {"grid", "1/4"}, {"strength", 100}});
  const std::string before = save_and_read(file);
  ASSERT_FALSE(before.empty());
  const std::size_t depth = undo_depth();

  std::size_t steps = 0;
  auto step = [&](const std::string& id, const json& params) {
    ++steps;
    return ok(id, params);
  };

  // Two steps into one clip on Keys: a chord of quarter notes, then a note.
  const json first = step("event.step_input", {{"track", "Keys"}, {"pitches", {60, 64, 67}}, {"duration", "1/4"}});
  EXPECT_EQ(first["notes"], 3);
  EXPECT_EQ(first["next"], 24000);
  const json second = step("event.step_input", {{"track", "Keys"}, {"pitch", 72}, {"duration", "1/4"}});
  EXPECT_EQ(second, (json{{"clip", first["clip"]}, {"notes", 1}, {"next", 48000}}));
  EXPECT_EQ(ok("midi.notes", {{"clip", first["clip"]}})["notes"].size(), 4u);

  // Captured notes on Synth, quantized on the way in to quarter notes.
  const json recorded = step("event.retrospective_record",
                             {{"track", "Synth"}, {"notes", {{{"pitch", 62}, {"start_ticks", 4000}}}}});
  EXPECT_EQ(recorded["recorded"], 1);
  EXPECT_EQ(recorded["quantized"], true);
  const json notes = ok("midi.notes", {{"clip", recorded["clip"]}})["notes"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["start"].get<long long>() % 960, 0) << notes.dump();

  EXPECT_EQ(step("mix.instrument", {{"track", "Synth"}, {"plugin", "subtractive_synth"}}),
            (json{{"track", ok("track.inspect", {{"track", "Synth"}})["id"]}, {"plugin", "subtractive_synth"}}));
  EXPECT_EQ(step("mix.instrument_param", {{"track", "Synth"}, {"param", "cutoff"}, {"value", 99999}})["value"],
            20000.0);

  // The Sampler loads from an allowed folder, converted to the session rate,
  // and refuses a file outside them.
  const json loaded = step("mix.sampler_load", {{"track", "Drums"}, {"path", sample.string()}});
  EXPECT_EQ(loaded["channels"], 2);
  EXPECT_EQ(loaded["sample_rate"], 48000);
  EXPECT_NEAR(loaded["frames"].get<double>(), 24000.0, 1.0);
  const json refused = ctl("mix.sampler_load", {{"track", "Drums"}, {"path", outside.string()}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused.dump().find("elsewhere"), std::string::npos) << refused.dump();

  // The health report sees the tone clip and nothing wrong.
  const json health = ok("session.audio_health");
  EXPECT_EQ(health["audio_clips"], 1);
  EXPECT_EQ(health["healthy"], true) << health.dump();
  EXPECT_EQ(health["active_audio_end_samples"], 48000);

  // Recorded at 100 bpm, conformed to the session's 120: 5/6 as long.
  const std::uint64_t tone = ok("track.inspect", {{"track", "Vox"}})["clips"][0]["id"];
  const json conformed = step("clip.conform_to_tempo", {{"clips", {tone}}, {"source_bpm", 100}});
  ASSERT_EQ(conformed["clips"].size(), 1u) << conformed.dump();
  EXPECT_EQ(ok("track.inspect", {{"track", "Vox"}})["clips"][0]["length"], 40000);
  EXPECT_EQ(ok("session.audio_health")["healthy"], true);

  EXPECT_EQ(undo_depth(), depth + steps);
  for (std::size_t i = 0; i < steps; ++i) ok("edit.undo");
  EXPECT_EQ(undo_depth(), depth);
  EXPECT_EQ(save_and_read(file), before);
}

// The RMS level of one channel of a bounce between 0.25 s and 0.75 s, as sox
// decodes it.
double channel_rms(const fs::path& file, int channel) {
  auto r = test::run("sox " + test::shell_quote(file.string()) + " -t f32 -e floating-point - remix " +
                     std::to_string(channel) + " trim 0.25 0.5");
  std::vector<float> x(r.out.size() / sizeof(float));
  std::memcpy(x.data(), r.out.data(), x.size() * sizeof(float));
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? -1.0 : std::sqrt(sum / double(x.size()));
}

// Shared decision: a mono Instrument track folds its instrument to one
// channel and pans it as a mono track. Its Sampler playing a mono sample
// bounces equal on both sides at the centre, -3 dB below a full side, and
// fully on one side at -1 and +1.
TEST_F(EventMoreOverCtl, AMonoInstrumentTrackBouncesWithTheMonoPanLaw) {
  model::Session s = model::default_session();
  s.name = "mono-keys";
  const auto keys = *s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Mono, "Mono Keys");
  model::Note n{};
  n.pitch = 60;  // the Sampler's root note
  n.velocity = 127;
  n.length = 960 * 4;
  model::Clip c;
  c.id = *s.new_id();
  c.name = "Note";
  c.start = 0;
  c.length = 96000;
  c.content = model::MidiContent{model::Sequence{{n}, {}}};
  s.track_by_id(keys)->playlists[0].clips.push_back(c);
  const fs::path file = exports_ / "mono-keys.ostp";
  test::write_text(file, *model::session_to_json(s));
  const fs::path sample = exports_ / "Samples" / "tone.wav";
  fs::create_directories(sample.parent_path());
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 24 " + test::shell_quote(sample.string()) +
                        " synth 1.5 sine 440 vol 0.5").ok());
  ok("session.open", {{"path", file.string()}});
  ASSERT_EQ(ok("mix.sampler_load", {{"track", "Mono Keys"}, {"path", sample.string()}})["channels"], 1);

  const double centre = std::pow(10.0, -3.0 / 20.0);
  double side = 0.0;  // the level at a full side, from the first row
  struct Row {
    double pan, left, right;
  };
  for (const Row& row : {Row{-1.0, 1.0, 0.0}, Row{0.0, centre, centre}, Row{1.0, 0.0, 1.0}}) {
    SCOPED_TRACE(row.pan);
    ok("mix.pan", {{"track", "Mono Keys"}, {"pan", row.pan}});
    const fs::path out = exports_ / ("pan " + std::to_string(int(row.pan)) + ".wav");
    ok("file.bounce_mix", {{"path", out.string()}, {"start", 0}, {"end", 48000}});
    const double l = channel_rms(out, 1), r = channel_rms(out, 2);
    if (side == 0.0) side = l;
    ASSERT_GT(side, 0.05);
    EXPECT_NEAR(l / side, row.left, 2e-3);
    EXPECT_NEAR(r / side, row.right, 2e-3);
    if (row.pan == 0.0) {
      EXPECT_NEAR(l, r, 1e-4) << "a centred mono sample is equal on both sides";
    }
  }
}

}  // namespace
}  // namespace e2e_event_more_test
