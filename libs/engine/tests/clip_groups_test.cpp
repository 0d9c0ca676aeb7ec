/*
 * Exercises clip group export and import end to end: clips go from an engine's session into a JSON
 * group file with WAV files beside it, and from there into another session. Fixture supplies a
 * session with three tracks and known clip positions, which the export tests write out and parse
 * back. The import tests mostly build their group text in memory with group_text and small clip
 * makers, then check where the clips land. File checks work in a temporary folder, and some
 * results are read again with jq or ffprobe when those tools are present.
 */
#include "ostrel/engine/clip_groups.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/group_file.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/text_readers.hpp"

namespace ostrel::engine {
namespace clip_groups_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;
using Json = nlohmann::json;

// Channel c climbs in steps of c + 3 modulo 200, so channels differ and a swap or a shifted offset
// shows up in a comparison. With scale 1, channel 0 starts at -0.5 and its next sample is 3/200 -
// 0.5 = -0.485. The 0.5 is subtracted after scaling, so scale 0.5 gives values from -0.5 to just
// below 0.
audio_io::DecodedAudio ramp(std::size_t channels, std::size_t frames, std::uint32_t rate, float scale) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  for (std::size_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = scale * float((i * (c + 3)) % 200) / 200.0f - 0.5f;
  }
  return a;
}

// Draws an id from the session but does not place the clip; the caller passes it to place_clip.
// The fade and the gain point are set so that the round trip has something beyond position and
// length to preserve.
model::Clip audio_clip(model::Session& s, std::string name, std::uint64_t source, std::int64_t start,
                       std::int64_t length, std::int64_t offset) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = std::move(name);
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, offset};
  c.fade_in.len = 100;
  c.gain_env = {{10, -3.0f}};
  return c;
}

// Timeline in samples: K1 48000 to 60000, M 50000 to 54800, B1 60000 to 84000, K2 96000 to 108000.
// The whole group therefore starts at 48000 and is 60000 long, the numbers that the export and
// import checks are derived from.
struct Fixture {
  model::Session s = model::default_session();
  std::uint64_t drums = 0, bass = 0, keys = 0;
  std::uint64_t kick = 0, tone = 0;
  std::uint64_t kick1 = 0, kick2 = 0, bass1 = 0, keys1 = 0;

  Fixture() {
    drums = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Drums");
    bass = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Bass");
    keys = *s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Keys");
    // Kick is stored before Tone, so it is the first entry in the session's sources; a later test
    // reaches it by that index.
    kick = *store_rendered_audio(s, "Kick", ramp(1, 48000, 48000, 1.0f), std::nullopt, model::FileFormat::Wav);
    tone = *store_rendered_audio(s, "Tone", ramp(2, 24000, 48000, 0.5f), std::nullopt, model::FileFormat::Wav);
    model::Clip k1 = audio_clip(s, "K1", kick, 48000, 12000, 0);
    // Starts 24000 samples into the kick, which makes a lost source offset visible after import.
    model::Clip k2 = audio_clip(s, "K2", kick, 96000, 12000, 24000);
    model::Clip b1 = audio_clip(s, "B1", tone, 60000, 24000, 0);
    kick1 = k1.id, kick2 = k2.id, bass1 = b1.id;
    place_clip(s, drums, k1);
    place_clip(s, drums, k2);
    place_clip(s, bass, b1);
    model::Clip m;
    m.id = keys1 = *s.new_id();
    m.name = "M";
    m.start = 50000;
    m.length = 4800;
    model::Note n;
    n.pitch = 60;
    n.length = 480;
    m.content = model::MidiContent{model::Sequence{{n}, {}}};
    place_clip(s, keys, m);
  }
};

TEST(ClipGroupFile, PathsGetTheirExtension) {
  // The extension is added only where the last path component has none. A leading dot as in
  // .hidden does not count as an extension, nor does a dot in a parent folder, and a trailing
  // slash is dropped first.
  const std::pair<const char*, const char*> cases[] = {
      {"/x/Drums", "/x/Drums.osgrp"},      {"/x/.hidden", "/x/.hidden.osgrp"},
      {"/x/take.json", "/x/take.json"},    {"Drums", "Drums.osgrp"},
      {"/x/Drums/", "/x/Drums.osgrp"},     {"/x/a.b/Drums", "/x/a.b/Drums.osgrp"},
      {"/x/Drums.osgrp", "/x/Drums.osgrp"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clip_group_file_path(in), fs::path(out)) << in;
}

TEST(ClipGroupFile, ExportWritesTheFileAndOneWavPerSource) {
  TempDir dir;
  Fixture f;
  Engine engine(f.s);
  // Given out of track order, and the drum clips in reverse.
  const std::vector<std::uint64_t> ids{f.keys1, f.kick2, f.bass1, f.kick1, 9999};
  // The unknown id 9999 is skipped without an error, so five ids give a count of 4.
  auto n = export_clip_groups(engine, (dir / "Drums").string(), ids);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 4u);
  const fs::path file = dir / "Drums.osgrp";
  auto group = parse_group_file(test::read_text(file));
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_EQ(group->format, "ostrel.clipgroup");
  EXPECT_EQ(group->sample_rate, 48000u);
  // From the earliest clip start (K1) to the latest clip end (K2 at 96000 + 12000).
  EXPECT_EQ(group->length, 108000 - 48000);
  // Lanes follow the session's track order, drums, bass, keys, even though the keys clip was named
  // first.
  ASSERT_EQ(group->lanes.size(), 3u);
  EXPECT_EQ(group->lanes[0][0].id, f.kick2);  // the order of the ids inside a lane
  // Starts are stored relative to the group's start: K2 at 96000 - 48000 = 48000, and K1 at 0.
  EXPECT_EQ(group->lanes[0][0].start, 48000);
  EXPECT_EQ(group->lanes[0][1].start, 0);
  EXPECT_EQ(group->lanes[1][0].id, f.bass1);
  EXPECT_EQ(group->lanes[2][0].id, f.keys1);
  // Two clips use the kick but it is listed once. Paths are relative to the group file's folder,
  // and the source id in the file name keeps sources of the same name apart.
  const std::map<std::uint64_t, std::string> audio{{f.kick, fmt::format("Drums Audio/Kick_{}.wav", f.kick)},
                                                   {f.tone, fmt::format("Drums Audio/Tone_{}.wav", f.tone)}};
  EXPECT_EQ(group->audio, audio);

  if (test::have_oracle_tool("jq")) {
    // keys_unsorted reports keys in file order, so this pins the order in which they are written,
    // which a parsed comparison would miss.
    auto keys = run("jq -c 'keys_unsorted, (.lanes[0][0] | keys_unsorted)' " + q(file));
    EXPECT_EQ(keys.out,
              "[\"format\",\"version\",\"sample_rate\",\"length\",\"lanes\",\"audio\"]\n"
              "[\"id\",\"name\",\"start\",\"length\",\"content\",\"gain_db\",\"gain_env\",\"fade_in\",\"fade_out\","
              "\"muted\",\"edit_locked\",\"time_locked\",\"rating\",\"sync_point\",\"color\",\"stretch\",\"group\","
              "\"loop_id\"]\n");
  }
  if (test::have_oracle_tool("ffprobe")) {
    for (const auto& [id, rel] : audio) {
      auto st = probe_stream(dir / rel);
      ASSERT_TRUE(st) << rel;
      EXPECT_EQ((*st)["codec_name"], "pcm_f32le");
      EXPECT_EQ((*st)["sample_rate"], "48000");
      EXPECT_EQ((*st)["channels"], id == f.kick ? 1 : 2);
      // For these WAV files the stream's time base is one sample, so duration_ts is the frame
      // count of the whole source, not of the clips that use it.
      EXPECT_EQ((*st)["duration_ts"], id == f.kick ? 48000 : 24000);
    }
  }
}

TEST(ClipGroupFile, MidiOnlyGroupsWriteNoAudioAndNothingFoundIsRefused) {
  TempDir dir;
  Fixture f;
  Engine engine(f.s);
  // The .json extension is kept, and an audio folder would take its name from the stem, "take
  // Audio". With no audio source in the group that folder is not created.
  ASSERT_TRUE(export_clip_groups(engine, (dir / "take.json").string(), std::vector<std::uint64_t>{f.keys1}));
  EXPECT_TRUE(fs::exists(dir / "take.json"));
  EXPECT_FALSE(fs::exists(dir / "take Audio"));
  EXPECT_EQ(parse_group_file(test::read_text(dir / "take.json"))->audio.size(), 0u);
  // An export that matches no clip is an error, unlike one unknown id among good ones, and it
  // leaves no file behind.
  auto none = export_clip_groups(engine, (dir / "x").string(), std::vector<std::uint64_t>{4242});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "bad parameters for `file.export_clip_groups`: no clips to export");
  EXPECT_FALSE(fs::exists(dir / "x.osgrp"));
}

TEST(ClipGroupFile, RoundTripRestoresClipsOffsetsAndAudio) {
  TempDir dir;
  Fixture f;
  // A clip whose audio is not held in memory travels without audio.
  model::Source orphan;
  orphan.id = *f.s.new_id();
  orphan.name = "Gone";
  orphan.path = "/nowhere/gone.wav";
  // Adding the source by hand gives it no entry in source_audio, which is what makes its audio
  // unavailable to the export.
  f.s.sources.push_back(orphan);
  const model::Clip lost = audio_clip(f.s, "Lost", orphan.id, 90000, 100, 0);
  place_clip(f.s, f.bass, lost);
  Engine from(f.s);
  ASSERT_TRUE(export_clip_groups(from, (dir / "g").string(),
                                 std::vector<std::uint64_t>{f.kick1, f.kick2, f.bass1, lost.id, f.keys1}));
  EXPECT_EQ(parse_group_file(test::read_text(dir / "g.osgrp"))->audio.count(orphan.id), 0u);

  Engine to(model::default_session());
  // With no target track, a new track is made for each lane. The group's start is put at 1000, so
  // a clip's new start is its relative start plus 1000.
  auto ids = import_clip_groups(to, (dir / "g.osgrp").string(), std::nullopt, 1000);
  ASSERT_TRUE(ids) << ids.error().text();
  const model::Session& s = to.session();
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0].name, "Clip Group");
  EXPECT_EQ(s.tracks[0].format, model::ChannelFormat(model::ChannelFormat::Layout::Mono));
  EXPECT_EQ(s.tracks[1].format, model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  // The lane came from an Instrument track, but a new track for MIDI clips is a Midi track.
  EXPECT_EQ(s.tracks[2].kind, model::TrackKind::Midi);
  ASSERT_EQ(ids->size(), 4u);  // the clip without audio is dropped
  ASSERT_EQ(s.sources.size(), 2u);
  // The source is named after the WAV file's stem, so the old source id becomes part of the name.
  EXPECT_EQ(s.sources[0].name, fmt::format("Kick_{}", f.kick));
  EXPECT_TRUE(s.sources[0].unsaved);
  // The samples must match exactly, with no tolerance; the 32-bit float WAV format allows that.
  EXPECT_EQ(s.source_audio.at(s.sources[0].id)->audio, f.s.source_audio.at(f.kick)->audio);
  EXPECT_EQ(s.source_audio.at(s.sources[1].id)->audio, f.s.source_audio.at(f.tone)->audio);

  const auto& drums = active_clips(s.tracks[0]);
  ASSERT_EQ(drums.size(), 2u);
  EXPECT_EQ(drums[0].start, 1000);
  // K2: 96000 - 48000 + 1000 = 49000.
  EXPECT_EQ(drums[1].start, 49000);
  // The offset counts from the start of the source, so moving the clip on the timeline must not
  // change it.
  EXPECT_EQ(std::get<model::AudioContent>(drums[1].content).offset, 24000);
  EXPECT_EQ(std::get<model::AudioContent>(drums[1].content).source, s.sources[0].id);
  EXPECT_EQ(drums[0].fade_in.len, 100);
  EXPECT_EQ(drums[0].gain_env, (std::vector<model::GainPoint>{{10, -3.0f}}));
  const std::uint64_t group = *drums[0].group;
  // Sources first, then the group id, then the clips.
  EXPECT_GT(group, s.sources[1].id);
  // Ids are drawn in sequence: the group takes one, the first lane's track takes group + 1, and
  // its first clip group + 2.
  EXPECT_EQ(ids->front(), group + 2);  // after the new track of the first lane
  for (const auto& t : s.tracks) {
    // The import binds the clips of every lane under one group id, across the three tracks.
    for (const auto& c : active_clips(t)) EXPECT_EQ(c.group, group) << c.name;
  }
  // M: 50000 - 48000 + 1000 = 3000.
  EXPECT_EQ(active_clips(s.tracks[2])[0].start, 3000);
  EXPECT_EQ(std::get<model::MidiContent>(active_clips(s.tracks[2])[0].content).sequence.notes.size(), 1u);

  if (test::have_oracle_tool("ffprobe")) {
    auto st = probe_stream(dir / fmt::format("g Audio/Tone_{}.wav", f.tone));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["duration_ts"], 24000);
  }
}

// Uses the engine's own writer, so a test can put in lanes or audio paths that an export would not
// produce, while the syntax stays valid.
std::string group_text(std::uint32_t rate, const std::vector<std::vector<model::Clip>>& lanes,
                       std::map<std::uint64_t, std::string> audio = {}) {
  GroupFile g;
  g.format = std::string(kGroupFileFormat);
  g.sample_rate = rate;
  g.lanes = lanes;
  g.audio = std::move(audio);
  return group_file_to_text(g);
}

// The id is chosen by the caller rather than drawn from a session, since most of these clips exist
// only in group text.
model::Clip midi_clip(std::uint64_t id, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.name = "m";
  c.start = start;
  c.length = length;
  c.content = model::MidiContent{};
  return c;
}

// Video content has no place in an audio or MIDI lane; the import test uses it to get a lane from
// which no clip survives.
model::Clip video_clip(std::uint64_t id) {
  model::Clip c = midi_clip(id, 0, 100);
  c.content = model::VideoContent{7, 0};
  return c;
}

TEST(ClipGroupFile, ImportRescalesRatesAndPlacesLanes) {
  TempDir dir;
  {
    // One second at 44100 Hz becomes 48000 samples in the 48000 Hz session, plus the 1000 insert
    // position gives 49000. The length goes from 441 to 480 by the same factor.
    test::write_text(dir / "rate.osgrp", group_text(44100, {{midi_clip(5, 44100, 441)}}));
    Engine e(model::default_session());
    auto ids = import_clip_groups(e, (dir / "rate.osgrp").string(), std::nullopt, 1000);
    ASSERT_TRUE(ids) << ids.error().text();
    const auto& c = active_clips(e.session().tracks[0])[0];
    EXPECT_EQ(c.start, 49000);
    EXPECT_EQ(c.length, 480);
  }
  {
    test::write_text(dir / "video.osgrp", group_text(48000, {{video_clip(5)}}));
    model::Session s = model::default_session();
    (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Clip Group");
    Engine e(s);
    auto ids = import_clip_groups(e, (dir / "video.osgrp").string(), std::nullopt, 0);
    ASSERT_TRUE(ids);
    // The video clip is dropped, yet its lane still creates a track, of kind Midi. "Clip Group" is
    // already taken, so the new track gets a number.
    EXPECT_TRUE(ids->empty());
    ASSERT_EQ(e.session().tracks.size(), 2u);
    EXPECT_EQ(e.session().tracks[1].name, "Clip Group 1");
    EXPECT_EQ(e.session().tracks[1].kind, model::TrackKind::Midi);
  }
  {
    test::write_text(
        dir / "lanes.osgrp",
        group_text(48000,
                   {{midi_clip(1, 0, 10)}, {midi_clip(2, 0, 10)}, {midi_clip(3, 0, 10)}, {midi_clip(4, 0, 10)}}));
    model::Session s = model::default_session();
    std::vector<std::uint64_t> tracks;
    for (const char* name : {"A", "B", "C"}) {
      tracks.push_back(*s.add_track(model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, name));
    }
    Engine e(s);
    // Lanes fill the tracks from the target downwards: the first two go to B and C, and the last
    // two need new tracks. A lies above the target and stays empty.
    ASSERT_TRUE(import_clip_groups(e, (dir / "lanes.osgrp").string(), tracks[1], 0));
    const auto& t = e.session().tracks;
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(active_clips(t[0]).size(), 0u);
    EXPECT_EQ(active_clips(t[1]).size(), 1u);
    EXPECT_EQ(active_clips(t[2]).size(), 1u);
    EXPECT_EQ(active_clips(t[3]).size(), 1u);
    EXPECT_EQ(active_clips(t[4]).size(), 1u);
  }
  {
    // An imported clip cuts its range out of what the target holds.
    test::write_text(dir / "over.osgrp", group_text(48000, {{midi_clip(1, 0, 100)}}));
    model::Session s = model::default_session();
    const auto t = *s.add_track(model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "T");
    place_clip(s, t, midi_clip(*s.new_id(), 0, 1000));
    Engine e(s);
    ASSERT_TRUE(import_clip_groups(e, (dir / "over.osgrp").string(), t, 450));
    const auto& clips = active_clips(e.session().tracks[0]);
    // The old clip 0 to 1000 is split around the imported 450 to 550, leaving 0 to 450 and 550 to
    // 1000.
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].end(), 450);
    EXPECT_EQ(clips[1].start, 450);
    EXPECT_EQ(clips[1].length, 100);
    EXPECT_EQ(clips[2].start, 550);
    EXPECT_EQ(clips[2].end(), 1000);
  }
}

TEST(ClipGroupFile, ImportRefusesEscapesLimitsAndBadFilesBeforeChangingAnything) {
  TempDir dir;
  fs::create_directories(dir / "inner");
  // Lies one level above the group file and really exists, so the refusal must come from the path
  // check and not from a failed open.
  test::write_text(dir / "secret.wav", "not audio");
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::string escape = "bad parameters for `file.import_clip_groups`: audio path escapes the group folder: ";
  const std::string many = "bad parameters for `file.import_clip_groups`: clip group file has too many clips";
  std::vector<model::Clip> lane_10001;
  // Clips of 10 samples laid end to end do not overlap, so none is cut away by its neighbour when
  // the 10000 that remain later are imported.
  for (std::uint64_t i = 0; i < 10001; ++i) lane_10001.push_back(midi_clip(i + 1, std::int64_t(i) * 10, 10));
  // Any ".." in an audio path is refused, even inside a plain name like a..b.wav, and so is an
  // absolute path into the same temporary folder. Lanes count towards the limit as well as clips,
  // so 10001 empty lanes fail with the same message.
  const Case cases[] = {
      {"a parent folder", group_text(48000, {}, {{1, "../secret.wav"}}), escape + "../secret.wav"},
      {"two dots in a name", group_text(48000, {}, {{1, "a..b.wav"}}), escape + "a..b.wav"},
      {"an absolute path", group_text(48000, {}, {{1, (dir / "secret.wav").string()}}),
       escape + (dir / "secret.wav").string()},
      {"10001 clips", group_text(48000, {lane_10001}), many},
      {"10001 empty lanes", group_text(48000, std::vector<std::vector<model::Clip>>(10001)), many},
      {"not JSON", "{",
       "bad parameters for `file.import_clip_groups`: not a clip group file: EOF while parsing an "
       "object at line 1 column 1"},
      {"a missing file's audio", group_text(48000, {}, {{1, "missing.wav"}}),
       fmt::format("{}: No such file or directory (os error 2)", (dir / "inner" / "missing.wav").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(dir / "inner" / "g.osgrp", c.text);
    Engine e(model::default_session());
    const std::uint64_t revision = e.revision();
    auto r = import_clip_groups(e, (dir / "inner" / "g.osgrp").string(), std::nullopt, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // An unchanged revision together with an empty track list shows that the failure came before
    // any edit.
    EXPECT_EQ(e.revision(), revision);
    EXPECT_TRUE(e.session().tracks.empty());
  }
  // 10000 clips are still accepted.
  lane_10001.pop_back();
  test::write_text(dir / "inner" / "g.osgrp", group_text(48000, {lane_10001}));
  Engine e(model::default_session());
  auto ok = import_clip_groups(e, (dir / "inner" / "g.osgrp").string(), std::nullopt, 0);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 10000u);
}

// Mend (issue 31): exports refuse the session's own file and the files its sources play.
TEST(ClipGroupFile, ExportNeverReplacesWhatTheSessionUses) {
  TempDir dir;
  Fixture f;
  // The session plays a file that the group's audio would land on.
  fs::create_directories(dir / "g Audio");
  // Exactly the path an export to "g" would choose for the kick: folder "g Audio", then source
  // name and id.
  const fs::path used = dir / "g Audio" / fmt::format("Kick_{}.wav", f.kick);
  test::write_text(used, "the session's own audio");
  // Entry 0 is the kick, the first source the fixture stored. Its path now points at the file the
  // export would overwrite.
  f.s.sources[0].path = used.string();
  f.s.sources[0].unsaved = false;
  Engine engine(f.s);
  auto r = export_clip_groups(engine, (dir / "g").string(), std::vector<std::uint64_t>{f.kick1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), used.string() + ": the open session uses this file");
  // The refusal has to come before any writing: the used file keeps its text, and the group file
  // does not appear either.
  EXPECT_EQ(test::read_text(used), "the session's own audio");
  EXPECT_FALSE(fs::exists(dir / "g.osgrp"));
}

}  // namespace
}  // namespace clip_groups_test
}  // namespace ostrel::engine
