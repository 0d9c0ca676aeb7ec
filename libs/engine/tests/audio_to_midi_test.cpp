// Copy Special › Audio as MIDI: sox tones through the pitch tracker into a
// clipboard MIDI clip, checked against aubionotes and pasted on a MIDI track.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "offline_fixture.hpp"

namespace ostrel::engine {
namespace audio_to_midi_test {
namespace {

using nlohmann::json;
using testing::AudioSession;
using testing::run;
namespace fs = std::filesystem;

std::string q(const fs::path& p) { return test::shell_quote(p.string()); }

// C4, E4 and G4 for half a second each, one file.
fs::path three_tones(const test::TempDir& dir) {
  std::string parts;
  for (const char* f : {"261.63", "329.63", "392.00"}) {
    const fs::path part = dir / (std::string(f) + ".wav");
    EXPECT_TRUE(test::run("sox -n -r 48000 -c 1 -b 32 -e floating-point " + q(part) + " synth 0.5 sine " + f).ok());
    parts += q(part) + " ";
  }
  const fs::path out = dir / "tones.wav";
  EXPECT_TRUE(test::run("sox " + parts + q(out)).ok());
  return out;
}

const std::vector<model::Note>& clipboard_notes(const Engine& e) {
  return std::get<model::MidiContent>(e.clipboard().clips.at(0).at(0).content).sequence.notes;
}

TEST(AudioToMidiOracle, ThreeTonesAgreeWithAubio) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("aubionotes");
  test::TempDir dir;
  const fs::path tones = three_tones(dir);
  AudioSession as(testing::load_wav(tones), 0, "Tones");
  const std::uint64_t keys = *as.s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
  Engine e(as.s);
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"track", as.track}, {"start", 0}, {"end", 72000}}),
            (json{{"length", 72000}, {"notes", 3}}));
  const auto& notes = clipboard_notes(e);
  ASSERT_EQ(notes.size(), 3u);

  // aubionotes prints "pitch start end" in seconds.
  auto aubio = test::run("aubionotes -i " + q(tones));
  ASSERT_TRUE(aubio.ok());
  std::vector<std::pair<int, double>> theirs;
  std::istringstream in(aubio.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double pitch = 0, start = 0, end = 0;
    if (fields >> pitch >> start >> end) theirs.emplace_back(static_cast<int>(std::lround(pitch)), start);
  }
  ASSERT_EQ(theirs.size(), 3u) << aubio.out;
  const int pitches[] = {60, 64, 67};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(notes[i].pitch, pitches[i]);
    EXPECT_EQ(theirs[i].first, pitches[i]);
    // 120 bpm at 48 kHz: 960 ticks to the half second.
    EXPECT_NEAR(static_cast<double>(notes[i].start), 960.0 * static_cast<double>(i), 100.0) << i;
    EXPECT_NEAR(static_cast<double>(notes[i].length), 960.0, 150.0) << i;
    // aubio's onsets in ticks: within a tenth of a second of ours.
    EXPECT_NEAR(static_cast<double>(notes[i].start), theirs[i].second * 1920.0, 192.0) << i;
    EXPECT_EQ(notes[i].channel, 0);
    EXPECT_EQ(notes[i].release_velocity, 64);
    EXPECT_GE(notes[i].velocity, 40);
  }
  const model::Clip& copied = e.clipboard().clips[0][0];
  EXPECT_EQ(copied.name, "Audio as MIDI");
  EXPECT_EQ(copied.length, 72000);
  EXPECT_EQ(e.clipboard().length, 72000);
  EXPECT_EQ(e.clipboard().automation.size(), 1u);
  EXPECT_TRUE(e.session() == as.s);
  EXPECT_TRUE(e.undo_stack().empty());

  // Pasted on the MIDI track at a second.
  ASSERT_FALSE(run(e, "edit.paste", {{"tracks", {keys}}, {"at", 48000}}).is_string());
  const auto& pasted = e.session().track_by_id(keys)->playlists[0].clips;
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].start, 48000);
  EXPECT_EQ(std::get<model::MidiContent>(pasted[0].content).sequence.notes, notes);
}

// Synthetic tones, no oracle: range rules, averaging, tempo and errors.
audio_io::DecodedAudio tone(double hz, double amplitude, std::size_t frames, std::size_t channels = 1,
                            bool second_only = false) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  a.channels.assign(channels, std::vector<float>(frames, 0.0f));
  for (std::size_t c = 0; c < channels; ++c) {
    if (second_only && c == 0) continue;
    for (std::size_t i = 0; i < frames; ++i)
      a.channels[c][i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
  }
  return a;
}

TEST(AudioToMidi, SteadyTonesPitchAndVelocity) {
  AudioSession as(tone(440.0, 0.8, 48000));
  Engine e(as.s);
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"track", as.track}, {"start", 0}, {"end", 48000}})["notes"], 1);
  const model::Note n = clipboard_notes(e).at(0);
  EXPECT_EQ(n.pitch, 69);
  EXPECT_EQ(n.start, 0);
  EXPECT_EQ(n.length, 1920);  // to the end of the analysed audio
  EXPECT_EQ(n.velocity, 127);

  AudioSession c4(tone(261.63, 0.1, 48000));
  Engine f(c4.s);
  run(f, "edit.copy_audio_as_midi", {{"track", c4.track}, {"start", 0}, {"end", 48000}});
  EXPECT_EQ(clipboard_notes(f).at(0).pitch, 60);
}

TEST(AudioToMidi, StereoIsAveraged) {
  // The melody in one channel of RMS 0.38 is analysed at half that:
  // velocity 40 + 87 x 2 x 0.19 = 73, where the channel alone gives 106.
  AudioSession as(tone(440.0, 0.38 * std::sqrt(2.0), 48000, 2, true));
  Engine e(as.s);
  run(e, "edit.copy_audio_as_midi", {{"track", as.track}, {"start", 0}, {"end", 48000}});
  EXPECT_EQ(clipboard_notes(e).at(0).velocity, 73);
}

TEST(AudioToMidi, TempoShapesTheTicks) {
  AudioSession as(tone(440.0, 0.5, 96000));
  (void)as.s.tempo.set_tempo(960, 240.0);  // from sample 24000 a tick is 12.5 samples
  Engine e(as.s);
  run(e, "edit.copy_audio_as_midi", {{"track", as.track}, {"start", 0}, {"end", 96000}});
  const model::Note n = clipboard_notes(e).at(0);
  // 24000 samples at 25 and 72000 at 12.5 samples a tick.
  EXPECT_EQ(n.length, 960 + 5760);
}

TEST(AudioToMidi, RangesAndErrors) {
  AudioSession as(tone(440.0, 0.5, 48000), 0, "Vox");
  const std::uint64_t keys = *as.s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
  as.s.edit.selected_tracks = {as.track};
  as.s.edit.selection = {100, 100};
  Engine e(as.s);
  const std::string b = "!bad parameters for `edit.copy_audio_as_midi`: ";
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi"),
            "!`edit.copy_audio_as_midi` is not available: make an edit selection first");
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"start", 500}, {"end", 500}}), b + "select some audio first");
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"track", keys}, {"start", 0}, {"end", 10}}),
            b + "select audio on an audio track");
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"track", 999}, {"start", 0}, {"end", 10}}), b + "no track with id 999");
  EXPECT_TRUE(e.clipboard().clips.empty());

  // Past the material plus a second: nothing to hear, one empty clip.
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"start", 200000}, {"end", 300000}}),
            (json{{"length", 0}, {"notes", 0}}));
  ASSERT_EQ(e.clipboard().clips.size(), 1u);
  EXPECT_EQ(e.clipboard().clips[0][0].length, 1);
  EXPECT_TRUE(clipboard_notes(e).empty());
  // The end is kept to one second after the last clip.
  EXPECT_EQ(run(e, "edit.copy_audio_as_midi", {{"start", -100}, {"end", 500000}})["length"], 96000);
  // Silence gives no notes.
  AudioSession quiet(tone(440.0, 0.005, 48000));
  Engine f(quiet.s);
  EXPECT_EQ(run(f, "edit.copy_audio_as_midi", {{"track", quiet.track}, {"start", 0}, {"end", 48000}})["notes"], 0);
}

}  // namespace
}  // namespace audio_to_midi_test
}  // namespace ostrel::engine
