// The file commands through the registry: session commands, imports,
// bounce parameters, exports and `clip.clear`.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/groups.hpp"
#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/bounce_options.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/model/session_file.hpp"
#include "score_fixture.hpp"

namespace ostrel::engine {
namespace file_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;
using Json = nlohmann::json;

// Runs a command that must succeed and hands back its answer. A failure is recorded and null JSON
// returned, so the test goes on to its next comparison. gtest builds the streamed message just
// when the expectation fails, so error() isn't called on a success.
Json run_ok(Engine& e, std::string_view id, const Json& params = Json::object()) {
  auto r = e.execute(id, params);
  EXPECT_TRUE(r) << id << " " << params.dump() << ": " << r.error().text();
  return r ? *r : Json();
}

// The counterpart for commands that must fail. An unexpected success gives an empty string, which
// differs from the expected messages, so the caller's comparison fails as well.
std::string run_err(Engine& e, std::string_view id, const Json& params = Json::object()) {
  auto r = e.execute(id, params);
  EXPECT_FALSE(r) << id << " " << params.dump();
  return r ? std::string() : r.error().text();
}

// A ramp that repeats after 97 frames and is the same on each channel. It runs from 0/97 - 0.5 =
// -0.5 up to 96/97 - 0.5, about 0.49, so it is neither silent nor near full scale, and it is equal
// from run to run.
audio_io::DecodedAudio tone(std::size_t channels, std::size_t frames) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  for (std::size_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = float(i % 97) / 97.0f - 0.5f;
  }
  return a;
}

// Writes the ramp with 16-bit samples. The container is left at the default of the encode options.
void write_wav(const fs::path& p, std::size_t channels, std::size_t frames) {
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  test::write_bytes(p, *audio_io::encode_audio_file(tone(channels, frames), o));
}

// Takes the id from the session that will hold the clip and names the clip "c" plus that id; tests
// build expected messages and file names from it. The clip isn't placed here: the caller puts it
// on a playlist.
model::Clip clip_of(model::Session& s, std::uint64_t source, std::int64_t start, std::int64_t length = 1000) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = fmt::format("c{}", c.id);
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, 0};
  return c;
}

// Two audio tracks; S1 plays in clips a1, a2 (one on an inactive
// playlist) and S2 in b1.
struct Mixed {
  model::Session s = model::default_session();
  std::uint64_t t1 = 0, t2 = 0, s1 = 0, s2 = 0, a1 = 0, a2 = 0, b1 = 0;
  Mixed() {
    t1 = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "One");
    t2 = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Two");
    // The sources hold 4800 frames, a tenth of a second at 48 kHz, and the clips play 1000 of
    // them. S1 is mono and S2 stereo, like the tracks they play on. S1 has two users, one of them
    // hidden on the inactive playlist, so a count over active playlists alone would give 1 instead
    // of 2.
    s1 = *store_rendered_audio(s, "S1", tone(1, 4800), std::nullopt, model::FileFormat::Wav);
    s2 = *store_rendered_audio(s, "S2", tone(2, 4800), std::nullopt, model::FileFormat::Wav);
    model::Clip c1 = clip_of(s, s1, 0), c2 = clip_of(s, s1, 5000), c3 = clip_of(s, s2, 0);
    a1 = c1.id, a2 = c2.id, b1 = c3.id;
    place_clip(s, t1, c1);
    place_clip(s, t2, c3);
    // a2 waits on a second playlist of One that is not active.
    s.track_by_id(t1)->playlists.push_back(model::Playlist{"One.1", {c2}});
  }
};

// ---- session commands ----

TEST(SessionCommands, NewReadsRateTemplateAndBitDepth) {
  struct Case {
    Json params;
    std::string error;  // empty: succeeds
    // These fields default to what `session.new` gives without parameters, so a row spells out
    // just what its parameters change.
    std::uint32_t rate = 48000;
    // The integers 16 and 32 and their string forms are understood. 16.0 is a floating-point
    // number in JSON, not the integer 16, so it falls back to 24 bits just as the unsupported 20
    // does.
    model::BitDepthSetting depth = model::BitDepthSetting::Int24;
    // The demo template brings nine tracks and its own rate: a 96000 passed with it leaves the
    // session at 48000. The rate is still checked, so a 1 is refused with the template too.
    std::size_t tracks = 0;
    // An empty name that was passed is kept as empty; "Untitled" stands in just when no name is
    // given.
    std::string name = "Untitled";
  };
  const std::string bad = "bad parameters for `session.new`: invalid sample rate ";
  // The limits 8000 and 768000 belong to the valid range. A rate of the wrong type, such as
  // "44100" in quotes, is ignored and gives 48000, while a number out of range is an error.
  // Numbers are fitted to 32 unsigned bits first, and the message names the result: 44100.4
  // becomes 44100, -3 becomes 0 and 1e12 becomes 4294967295.
  const Case cases[] = {
      {{{"sample_rate", 7999}}, bad + "7999"},
      {{{"sample_rate", 8000}}, "", 8000},
      {{{"sample_rate", 768000}}, "", 768000},
      {{{"sample_rate", 768001}}, bad + "768001"},
      {{{"sample_rate", 44100.4}}, "", 44100},
      {{{"sample_rate", "44100"}}, "", 48000},
      {{{"sample_rate", -3}}, bad + "0"},
      {{{"sample_rate", 1e12}}, bad + "4294967295"},
      {{{"template", "demo"}}, "", 48000, model::BitDepthSetting::Int24, 9},
      {{{"template", "demo"}, {"name", "Jam"}, {"sample_rate", 96000}},
       "",
       48000,
       model::BitDepthSetting::Int24,
       9,
       "Jam"},
      {{{"template", "demo"}, {"sample_rate", 1}}, bad + "1"},
      {{{"template", "blank"}, {"name", ""}}, "", 48000, model::BitDepthSetting::Int24, 0, ""},
      {{{"bit_depth", "32f"}}, "", 48000, model::BitDepthSetting::Float32},
      {{{"bit_depth", 32}}, "", 48000, model::BitDepthSetting::Float32},
      {{{"bit_depth", "32"}}, "", 48000, model::BitDepthSetting::Float32},
      {{{"bit_depth", 16}}, "", 48000, model::BitDepthSetting::Int16},
      {{{"bit_depth", "16"}}, "", 48000, model::BitDepthSetting::Int16},
      {{{"bit_depth", 16.0}}, "", 48000, model::BitDepthSetting::Int24},
      {{{"bit_depth", 20}}, "", 48000, model::BitDepthSetting::Int24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Mixed m;
    Engine e(m.s);
    // Nothing is opened at this path. With it, and with the track added next, the engine has a
    // path and an edit behind it, so a success can be seen to clear them and a failure to leave
    // them.
    e.set_session_path(fs::path("/somewhere/old.ostp"));
    (void)e.execute("track.new", Json{{"kind", "audio"}});
    auto r = e.execute("session.new", c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(e.session().tracks.size() >= 2, true);  // nothing changed
      EXPECT_TRUE(e.session_path());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (Json{{"name", c.name}, {"sample_rate", c.rate}}));
    EXPECT_EQ(e.session().sample_rate, c.rate);
    EXPECT_EQ(e.session().bit_depth, c.depth);
    EXPECT_EQ(e.session().tracks.size(), c.tracks);
    EXPECT_FALSE(e.session_path());
    EXPECT_TRUE(e.undo_stack().empty());
    EXPECT_FALSE(e.is_dirty());
  }
  // The demo template keeps the bit depth it was built with unless told.
  Engine e(model::default_session());
  run_ok(e, "session.new", {{"template", "demo"}, {"bit_depth", 16}});
  EXPECT_EQ(e.session().bit_depth, model::BitDepthSetting::Int16);
  EXPECT_EQ(e.session().next_id, 33u);
}

// Mended: a save to a path without extension answered the path given while
// it wrote that path with ".ostp" added. The answer and the session's file
// are the file written, and that file is the one checked and guarded.
// Shared decision: a save answers the file it wrote.
TEST(SessionCommands, SavesAnswerTheFileTheyWrote) {
  TempDir dir;
  Mixed m;
  Engine e(m.s);
  const fs::path pipe = dir / "pipe";
  // A FIFO occupies the name without extension. The save goes to pipe.ostp, so the FIFO must
  // neither be opened nor count as an existing file that needs `replace`.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(run_ok(e, "session.save_as", {{"path", pipe.string()}})["path"], pipe.string() + ".ostp");
  EXPECT_EQ(*e.session_path(), dir / "pipe.ostp");
  EXPECT_TRUE(fs::is_fifo(pipe));
  // A plain save reuses the stored path, which already carries the extension, so no second ".ostp"
  // is added.
  EXPECT_EQ(run_ok(e, "session.save")["path"], pipe.string() + ".ostp");
  EXPECT_EQ(run_ok(e, "session.save_copy", {{"path", (dir / "Copy").string()}})["path"], (dir / "Copy.ostp").string());
  EXPECT_EQ(*e.session_path(), dir / "pipe.ostp");
  // The caller passes "Taken", which doesn't exist. The guard must look at Taken.ostp, the name
  // that would be written, or this file would be lost.
  test::write_text(dir / "Taken.ostp", "keep");
  EXPECT_EQ(run_err(e, "session.save_as", {{"path", (dir / "Taken").string()}}),
            fmt::format("bad parameters for `session.save_as`: {} already exists: pass `replace: true` to replace it",
                        (dir / "Taken.ostp").string()));
  EXPECT_EQ(test::read_text(dir / "Taken.ostp"), "keep");
}

TEST(SessionCommands, SaveSaveAsCopyTemplateRevertAndTheReplaceGuard) {
  TempDir dir;
  Mixed m;
  Engine e(m.s);
  // A missing path is a parameter error, since passing one cures it. Revert has no file to go back
  // to, which no parameter can change, so it answers "not available".
  EXPECT_EQ(run_err(e, "session.save"), "bad parameters for `session.save`: no path yet: pass `path` (Save As)");
  EXPECT_EQ(run_err(e, "session.save_as"), "bad parameters for `session.save_as`: `path` required");
  EXPECT_EQ(run_err(e, "session.revert"), "`session.revert` is not available: the session has not been saved");

  // A name without extension gets .ostp. Mended: the answer names the file
  // written, not the text given.
  const std::string first = (dir / "first").string();
  // Both sources have lived in memory alone until now, so the first save writes two audio files.
  // The next save finds them in place and reports 0.
  EXPECT_EQ(run_ok(e, "session.save_as", {{"path", first}}),
            (Json{{"path", first + ".ostp"}, {"audio_files_written", 2}}));
  EXPECT_TRUE(fs::exists(dir / "first.ostp"));
  EXPECT_EQ(*e.session_path(), dir / "first.ostp");
  EXPECT_FALSE(e.is_dirty());
  // Its own file needs no `replace`, and nothing new is written.
  EXPECT_EQ(run_ok(e, "session.save")["audio_files_written"], 0);

  // Another existing file does.
  test::write_text(dir / "other.ostp", "keep");
  const std::string other = (dir / "other.ostp").string();
  const std::string exists =
      fmt::format("bad parameters for `session.save_as`: {} already exists: pass `replace: true` to replace it", other);
  EXPECT_EQ(run_err(e, "session.save_as", {{"path", other}}), exists);
  // The guard gives way to the JSON value true alone. The string "true" and the number 1 get the
  // same refusal as no `replace` at all.
  EXPECT_EQ(run_err(e, "session.save_as", {{"path", other}, {"replace", "true"}}), exists);
  EXPECT_EQ(run_err(e, "session.save_as", {{"path", other}, {"replace", 1}}), exists);
  EXPECT_EQ(test::read_text(dir / "other.ostp"), "keep");
  run_ok(e, "session.save_as", {{"path", other}, {"replace", true}});
  EXPECT_EQ(*e.session_path(), dir / "other.ostp");
  // An existing file named exactly like the extension-less path is used as is.
  test::write_text(dir / "plain", "x");
  // "first" got the extension because nothing had that bare name. Here a regular file does, so the
  // bare name is the target and needs `replace`. A FIFO under the bare name doesn't count, as
  // SavesAnswerTheFileTheyWrote shows.
  run_ok(e, "session.save_as", {{"path", (dir / "plain").string()}, {"replace", true}});
  EXPECT_EQ(*e.session_path(), dir / "plain");
  EXPECT_TRUE(model::session_from_json(test::read_text(dir / "plain")));

  // Save Copy In leaves the session, its file and its dirty state alone.
  run_ok(e, "track.new", {{"kind", "audio"}});
  ASSERT_TRUE(e.is_dirty());
  const std::string copy = (dir / "copy.ostp").string();
  EXPECT_EQ(run_ok(e, "session.save_copy", {{"path", copy}})["path"], copy);
  EXPECT_TRUE(e.is_dirty());
  EXPECT_EQ(*e.session_path(), dir / "plain");
  // Two tracks from Mixed plus the new one: the copy holds the unsaved state, while "plain" on
  // disk still has two tracks until the save below.
  EXPECT_EQ(model::session_from_json(test::read_text(dir / "copy.ostp"))->tracks.size(), 3u);
  run_ok(e, "session.save");
  EXPECT_EQ(model::session_from_json(test::read_text(dir / "plain"))->tracks.size(), 3u);

  // Revert goes back to what the file holds.
  run_ok(e, "track.new", {{"kind", "audio"}});
  // The fourth track exists in memory alone. Reverting drops it together with the undo history, so
  // undo can't bring it back.
  EXPECT_EQ(run_ok(e, "session.revert"), Json::object());
  EXPECT_EQ(e.session().tracks.size(), 3u);
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_FALSE(e.is_dirty());

  // A template: every track and mixer, no clips (inactive playlists too),
  // no sources; the engine's session is untouched.
  e.session_mut().tracks[0].mixer.volume_db = -7.0f;
  auto t = run_ok(e, "session.save_template", {{"path", (dir / "tpl").string()}});
  EXPECT_EQ(t, (Json{{"path", (dir / "tpl.ostp").string()}}));
  auto tpl = model::session_from_json(test::read_text(dir / "tpl.ostp"));
  ASSERT_TRUE(tpl);
  ASSERT_EQ(tpl->tracks.size(), 3u);
  EXPECT_EQ(tpl->tracks[0].mixer.volume_db, -7.0f);
  // Both playlists of the first track survive, emptied. The template keeps the structure of a
  // track and leaves out its content.
  EXPECT_EQ(tpl->tracks[0].playlists.size(), 2u);
  for (const auto& track : tpl->tracks) {
    for (const auto& p : track.playlists) EXPECT_TRUE(p.clips.empty()) << track.name;
  }
  EXPECT_TRUE(tpl->sources.empty());
  EXPECT_TRUE(tpl->videos.empty());
  EXPECT_EQ(*e.session_path(), dir / "plain");
  EXPECT_FALSE(e.session().sources.empty());
  EXPECT_EQ(run_err(e, "session.save_template", {{"path", (dir / "tpl").string()}}),
            fmt::format("bad parameters for `session.save_template`: {} already exists: pass `replace: true` to "
                        "replace it",
                        (dir / "tpl.ostp").string()));

  // The command just answers that the program should quit; the engine goes on working, as the next
  // commands show.
  EXPECT_EQ(run_ok(e, "app.quit"), (Json{{"quit", true}}));
  EXPECT_EQ(run_ok(e, "file.get_info"), inspect_session(e, false));
  // Closing leaves the engine with an unsaved session called "Untitled", not without one, so
  // session() can still be used afterwards.
  EXPECT_EQ(run_ok(e, "session.close"), Json::object());
  EXPECT_FALSE(e.session_path());
  EXPECT_EQ(e.session().name, "Untitled");
}

TEST(SessionCommands, OpenReportsTracksAndMissingMediaAndRestoresTheSession) {
  TempDir dir;
  Engine e(model::default_session());
  run_ok(e, "session.new", {{"template", "demo"}});
  run_ok(e, "session.save_as", {{"path", (dir / "demo.ostp").string()}});
  // The state right after the save is the reference: opening the file after a close has to give
  // the same inspection in full.
  Json saved = inspect_session(e, true);
  run_ok(e, "session.close");
  auto opened = run_ok(e, "session.open", {{"path", (dir / "demo.ostp").string()}});
  // The session was made as "Untitled"; it is called "demo" here after its file, without the
  // extension.
  EXPECT_EQ(opened, (Json{{"name", "demo"}, {"tracks", 9}, {"missing", Json::array()}}));
  EXPECT_EQ(inspect_session(e, true), saved);
  EXPECT_TRUE(e.undo_stack().empty());

  fs::remove(dir / "Audio Files" / "Kick.wav");
  opened = run_ok(e, "session.open", {{"path", (dir / "demo.ostp").string()}});
  // A lost audio file doesn't make the open fail. The session opens, and the file is listed so the
  // user can look for it.
  ASSERT_EQ(opened["missing"].size(), 1u);
  EXPECT_EQ(run_err(e, "session.open", Json::object()), "bad parameters for `session.open`: `path` required");
  EXPECT_NE(run_err(e, "session.open", {{"path", (dir / "none.ostp").string()}}).find("none.ostp"), std::string::npos);
  // Both failed opens, one without a path and one of a missing file, leave the session that was
  // open before in place.
  EXPECT_EQ(e.session().name, "demo");
}

// ---- imports ----

TEST(ImportCommands, AudioPathsTargetsAndPositions) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_wav(dir / name, 1, 480);
  Mixed m;
  (void)m.s.add_track(model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Notes");
  Engine e(m.s);
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), c = (dir / "c.wav").string();
  // The number among the strings in `paths` is skipped, and `path` is added after the list, which
  // gives a, b, c. The negative position is moved to 0, since the clips are expected to start
  // there.
  auto r = run_ok(e, "file.import_audio", {{"paths", {a, 5, b}}, {"path", c}, {"at", -48000}});
  ASSERT_EQ(r["imported"].size(), 3u);
  std::vector<std::string> names;
  for (const auto& one : r["imported"]) {
    const model::Track* t = e.session().track_by_id(one["track"]);
    names.push_back(t->name);
    EXPECT_EQ(active_clips(*t)[0].start, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // The three files make one undo step, so a single undo takes back the whole import.
  EXPECT_EQ(e.undo_stack().size(), 1u);

  const std::string need = "bad parameters for `file.import_audio`: `path` or `paths` required";
  EXPECT_EQ(run_err(e, "file.import_audio"), need);
  // A list without a single string in it counts as no path at all, so the message is the same as
  // for a call without parameters.
  EXPECT_EQ(run_err(e, "file.import_audio", {{"paths", {1, 2}}}), need);

  // Index 2 is the MIDI track: Mixed makes two audio tracks, and "Notes" was added after them and
  // before the import.
  const std::uint64_t midi = e.session().tracks[2].id;
  e.session_mut().edit.selected_tracks = {midi};
  EXPECT_EQ(run_err(e, "file.import_audio", {{"path", a}, {"new_tracks", false}}),
            "bad parameters for `file.import_audio`: `new_tracks: false` needs `track` or a selected audio track");
  e.session_mut().edit.selected_tracks = {midi, m.t2};
  // With a MIDI and an audio track selected, the MIDI track is passed over and the clip lands on
  // the audio track. With the MIDI track alone the call above was refused.
  r = run_ok(e, "file.import_audio", {{"path", a}, {"new_tracks", false}, {"at", 96000}});
  EXPECT_EQ(r["imported"][0]["track"], m.t2);
  EXPECT_EQ(run_err(e, "file.import_audio", {{"path", a}, {"track", "Nope"}}),
            "bad parameters for `file.import_audio`: no track named `Nope`");
  // A failing file fails the whole command and changes nothing.
  const std::size_t tracks = e.session().tracks.size();
  // The first file is good and the second is missing. The unchanged number of tracks shows that
  // nothing of the first one was kept.
  EXPECT_NE(run_err(e, "file.import_audio", {{"paths", {a, (dir / "none.wav").string()}}}), "");
  EXPECT_EQ(e.session().tracks.size(), tracks);
}

TEST(ImportCommands, PolicyRefusesBeforeReading) {
  TempDir dir;
  fs::create_directories(dir / "allowed");
  fs::create_directories(dir / "outside");
  write_wav(dir / "outside" / "a.wav", 1, 48);
  test::write_text(dir / "outside" / "g.osgrp", "{}");
  auto policy = remote_request_policy({dir / "allowed"}, {dir / "allowed"});
  // The policy holds for this thread until the test ends, so the commands meet it inside the
  // engine. The files outside the allowed folder were written before it came into force.
  ScopedThreadPolicy scope(ThreadPolicy::with(policy.policy));
  Engine e(model::default_session());
  const fs::path file = dir / "outside" / "a.wav";
  // The policy's refusal is the whole message, whichever command met it.
  auto refusal = [](const tl::expected<void, std::string>& checked) {
    EXPECT_FALSE(checked);
    return checked ? std::string() : checked.error();
  };
  EXPECT_EQ(run_err(e, "file.import_audio", {{"path", file.string()}}),
            "automation path rejected: outside the read root " + (dir / "allowed").string() + ": " + file.string());
  // The file is a WAV, which the MIDI and video imports couldn't use. They still answer with the
  // policy's refusal, so the path is judged before the content.
  for (const char* command : {"file.import_audio", "file.import_midi", "file.import_video"})
    EXPECT_EQ(run_err(e, command, {{"path", file.string()}}), refusal(check_read_access(file)));
  EXPECT_EQ(run_err(e, "file.import_clip_groups", {{"path", (dir / "outside" / "g.osgrp").string()}}),
            refusal(check_read_access(dir / "outside" / "g.osgrp")));
  // x.ostp doesn't exist, yet the answer is the policy's refusal and not "No such file", so the
  // caller learns nothing about what lies outside its folders.
  EXPECT_EQ(run_err(e, "session.open", {{"path", (dir / "outside" / "x.ostp").string()}}),
            refusal(check_read_access(dir / "outside" / "x.ostp")));
  EXPECT_EQ(run_err(e, "file.export_midi", {{"path", (dir / "outside" / "x.mid").string()}}),
            refusal(check_write_access(dir / "outside" / "x.mid")));
  EXPECT_FALSE(fs::exists(dir / "outside" / "x.mid"));
}

TEST(ImportCommands, MidiVideoAndClipGroups) {
  TempDir dir;
  Engine e(model::default_session());
  // mido makes the test file. Without it this part is skipped, unless the test run requires the
  // outside tools; then its absence is a failure, so a full run can't pass with the part left out.
  if (test::have_python_modules("mido")) {
    ASSERT_TRUE(
        python("from mido import MidiFile, MidiTrack, Message, MetaMessage, bpm2tempo\n"
               "mid = MidiFile(type=1, ticks_per_beat=480)\n"
               "t = MidiTrack(); mid.tracks.append(t)\n"
               "t.append(MetaMessage('set_tempo', tempo=bpm2tempo(90), time=0))\n"
               "t.append(MetaMessage('track_name', name='Lead', time=0))\n"
               "t.append(Message('note_on', note=64, velocity=90, time=0))\n"
               "t.append(Message('note_off', note=64, velocity=0, time=480))\n"
               "mid.save(" +
               q(dir / "in.mid") + ")\n"));
    // Only the JSON value false turns the tempo map off.
    auto r = run_ok(e, "file.import_midi", {{"path", (dir / "in.mid").string()}, {"at", -48000}, {"tempo_map", "no"}});
    ASSERT_EQ(r["tracks"].size(), 1u);
    const model::Track* t = e.session().track_by_id(r["tracks"][0]);
    EXPECT_EQ(t->name, "Lead");
    // MIDI keeps the negative start, unlike the audio and video imports, which move the clip to 0.
    EXPECT_EQ(active_clips(*t)[0].start, -48000);
    // A MIDI file stores the tempo as whole microseconds per beat. 90 bpm is 666666.67, rounded to
    // 666667, which reads back as about 89.99996 bpm, so the comparison needs a tolerance.
    EXPECT_NEAR(e.session().tempo.tempos[0].bpm, 90.0, 1e-3);
  } else if (test::oracles_required()) {
    ADD_FAILURE() << "python3-mido is missing";
  }
  EXPECT_EQ(run_err(e, "file.import_midi", {{"path", 3}}), "bad parameters for `file.import_midi`: `path` required");

  if (test::have_oracle_tool("ffmpeg")) {
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
               "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac "
               "-shortest " +
               q(dir / "m.mp4")));
    auto v = run_ok(e, "file.import_video", {{"path", (dir / "m.mp4").string()}, {"at", -48000}});
    ASSERT_TRUE(v["video"].is_object()) << v.dump();
    EXPECT_EQ(e.session().find_clip(v["video"]["clip"])->start, 0);
  }

  // A clip group lands at the start of the edit selection and is selected.
  Mixed m;
  // Export and import use separate engines, so the clips found later can have come from the file
  // alone.
  Engine from(m.s);
  const Json exported =
      run_ok(from, "file.export_clip_groups", {{"path", (dir / "g").string()}, {"clips", {m.a1, m.b1}}});
  // Mended: the answer names the file written (".osgrp" added), as a save's does, not the text passed.
  EXPECT_EQ(exported["path"], (dir / "g.osgrp").string());
  // A name that has an extension keeps it, even an unusual one: h.grp doesn't become h.grp.osgrp.
  EXPECT_EQ(run_ok(from, "file.export_clip_groups", {{"path", (dir / "h.grp").string()}, {"clips", {m.a1}}})["path"],
            (dir / "h.grp").string());
  Engine to(model::default_session());
  to.session_mut().edit.selection = model::Range{2400, 9600};
  // This id is selected beforehand to show that the import replaces the clip selection instead of
  // adding to it; the comparison below allows no 77.
  to.session_mut().edit.selected_clips = {77};
  auto g = run_ok(to, "file.import_clip_groups", {{"path", (dir / "g.osgrp").string()}});
  ASSERT_EQ(g["clips"].size(), 2u);
  EXPECT_EQ(to.session().edit.selected_clips, g["clips"].get<std::vector<std::uint64_t>>());
  EXPECT_EQ(to.session().find_clip(g["clips"][0])->start, 2400);
  EXPECT_EQ(to.undo_stack().size(), 1u);
  EXPECT_EQ(run_err(to, "file.import_clip_groups"), "bad parameters for `file.import_clip_groups`: `path` required");
}

// ---- bounces ----

TEST(BounceOptionsReading, FormatsDepthsFoldDownSourcesAndRanges) {
  Mixed m;
  (void)m.s.ensure_bus("Drum Bus", model::ChannelFormat::Layout::Stereo);
  Engine e(m.s);
  using audio_io::FileFormat;
  using audio_io::SampleEncoding;
  struct Case {
    Json params;
    std::string error;
    FileFormat format = FileFormat::Wav;
    // The integers 16, 24 and 32 and the strings "16" and "32f" are understood. 8 and the
    // floating-point 16.0 are not refused but read as the default of 24 bits.
    SampleEncoding encoding = SampleEncoding::Int24;
    // "stereo" is matched without regard to case or surrounding spaces. Lower-case "none", an
    // empty string and a value that isn't a string leave the fold-down off, while another word,
    // even "NONE", is refused.
    bool fold = false;
    // "MAIN" and a string of spaces mean the main output. Another name is trimmed and looked up
    // among the busses without regard to case, so " drum bus " finds "Drum Bus"; an unknown bus is
    // reported by its trimmed name.
    BounceSource source = BounceSource::Main;
  };
  // The braces are filled with a different extension by each row that uses the text, so the format
  // string isn't a compile-time constant and has to go through fmt::runtime.
  const std::string cannot =
      "bad parameters for `file.bounce_mix`: cannot write `{}` files (supported: wav, aif, "
      "aiff, flac)";
  // A `format` string wins over the path's extension, and both ignore case. "/t/.aiff" is a name
  // that starts with a dot and has no extension, so it gives the default, WAV; "/t/x." has an
  // empty extension, which is refused. Where two parameters are bad, as with x.mp3 and fold_down
  // "x", the format is reported first.
  const Case cases[] = {
      {{{"path", "/t/x.aiff"}}, "", FileFormat::Aiff},
      {{{"path", "/t/x.aiff"}, {"format", "FLAC"}}, "", FileFormat::Flac},
      {{{"path", "/t/x.WAVE"}}, "", FileFormat::Wav},
      {{{"path", "/t/x.mp3"}}, fmt::format(fmt::runtime(cannot), "mp3")},
      {{{"path", "/t/x"}}, ""},
      {{{"path", "/t/.aiff"}}, ""},
      {{{"path", "/t/x."}}, fmt::format(fmt::runtime(cannot), "")},
      {{{"path", "/t/x.wav"}, {"format", ".aif"}}, "", FileFormat::Aiff},
      {{{"path", "/t/x.wav"}, {"format", 3}}, ""},
      {{{"path", "/t/x"}, {"bit_depth", 16}}, "", FileFormat::Wav, SampleEncoding::Int16},
      {{{"path", "/t/x"}, {"bit_depth", "16"}}, "", FileFormat::Wav, SampleEncoding::Int16},
      {{{"path", "/t/x"}, {"bit_depth", 24}}, ""},
      {{{"path", "/t/x"}, {"bit_depth", 32}}, "", FileFormat::Wav, SampleEncoding::Float32},
      {{{"path", "/t/x"}, {"bit_depth", "32f"}}, "", FileFormat::Wav, SampleEncoding::Float32},
      {{{"path", "/t/x"}, {"bit_depth", 8}}, ""},
      {{{"path", "/t/x"}, {"bit_depth", 16.0}}, ""},
      {{{"path", "/t/x"}, {"fold_down", " stereo "}}, "", FileFormat::Wav, SampleEncoding::Int24, true},
      {{{"path", "/t/x"}, {"fold_down", "STEREO"}}, "", FileFormat::Wav, SampleEncoding::Int24, true},
      {{{"path", "/t/x"}, {"fold_down", "none"}}, ""},
      {{{"path", "/t/x"}, {"fold_down", ""}}, ""},
      {{{"path", "/t/x"}, {"fold_down", true}}, ""},
      {{{"path", "/t/x"}, {"fold_down", "NONE"}},
       "bad parameters for `file.bounce_mix`: unknown fold_down `NONE` (use \"stereo\")"},
      {{{"path", "/t/x"}, {"source", "MAIN"}}, ""},
      {{{"path", "/t/x"}, {"source", "  "}}, ""},
      {{{"path", "/t/x"}, {"source", " drum bus "}},
       "",
       FileFormat::Wav,
       SampleEncoding::Int24,
       false,
       BounceSource::Bus},
      {{{"path", "/t/x"}, {"source", " Reverb "}}, "bad parameters for `file.bounce_mix`: unknown bus `Reverb`"},
      {{{"path", "/t/x.mp3"}, {"fold_down", "x"}}, fmt::format(fmt::runtime(cannot), "mp3")},
      {{{"path", "/t/x"}, {"start", "nonsense"}},
       "bad parameters for `file.bounce_mix`: cannot parse position "
       "`nonsense`"},
      {{{"format", "wav"}}, "bad parameters for `file.bounce_mix`: `path` required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // The parameters are read here without writing anything. For a bad row the command itself is
    // run as well and must give the same message, so the parser and the command can't drift apart.
    auto o = parse_bounce_options(e, c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().text(), c.error);
      EXPECT_EQ(run_err(e, "file.bounce_mix", c.params), c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->encode.format, c.format);
    EXPECT_EQ(o->encode.encoding, c.encoding);
    EXPECT_EQ(o->fold_down, c.fold);
    EXPECT_EQ(o->source, c.source);
    EXPECT_TRUE(o->encode.dither);
    EXPECT_FALSE(o->normalize);
    EXPECT_FALSE(o->encode.broadcast);
    // Read, then bounced: into a folder that does not exist.
    EXPECT_EQ(run_err(e, "file.bounce_mix", c.params),
              c.params["path"].get<std::string>() + ": audio write failed: No such file or directory (os error 2)");
  }
  auto flags = parse_bounce_options(e, {{"path", "/t/x"}, {"dither", false}, {"normalize", true}});
  EXPECT_FALSE(flags->encode.dither);
  EXPECT_TRUE(flags->normalize);
  // A bounce of a bus carries the id of the bus, not its name, so the lookup has to be done when
  // the parameters are read.
  EXPECT_EQ(e.session().busses[0].id, parse_bounce_options(e, {{"path", "x"}, {"source", "DRUM BUS"}})->bus);

  // Ranges: the given one; without `start` and with an empty selection the
  // whole session; an empty session bounces one sample.
  auto given = parse_bounce_options(e, {{"path", "x"}, {"start", 100}, {"length", 50}});
  // The end is exclusive: start 100 and length 50 give 150, which is the first sample not bounced.
  EXPECT_EQ(std::pair(given->start, given->end), (std::pair<std::int64_t, std::int64_t>(100, 150)));
  auto whole = parse_bounce_options(e, {{"path", "x"}});
  // The clips on the active playlists run from 0 to 1000. The clip at 5000 sits on an inactive
  // playlist and doesn't lengthen the session; otherwise the end would be 6000.
  EXPECT_EQ(std::pair(whole->start, whole->end), (std::pair<std::int64_t, std::int64_t>(0, 1000)));
  Engine empty(model::default_session());
  // Start 5 and end 5 make an empty range, so the given position is dropped and the whole session
  // is taken instead. That has no length either, so the end is raised to 1.
  auto one = parse_bounce_options(empty, {{"path", "x"}, {"start", 5}, {"end", 5}});
  EXPECT_EQ(std::pair(one->start, one->end), (std::pair<std::int64_t, std::int64_t>(0, 1)));
}

TEST(BounceOptionsReading, Stems) {
  Mixed m;
  Engine e(m.s);
  using audio_io::FileFormat;
  // Stems read `format` more strictly than a mix but fail less: just the lower-case names count,
  // and "FLAC", "mp3" or a number fall back to WAV without an error.
  const std::pair<Json, FileFormat> formats[] = {{"FLAC", FileFormat::Wav}, {"flac", FileFormat::Flac},
                                                 {"aif", FileFormat::Aiff}, {"aiff", FileFormat::Aiff},
                                                 {"mp3", FileFormat::Wav},  {7, FileFormat::Wav}};
  for (const auto& [format, expected] : formats) {
    auto o = parse_stem_bounce_options(e, {{"dir", "/t"}, {"format", format}});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->encode.format, expected) << format.dump();
  }
  EXPECT_EQ(run_err(e, "file.bounce_stems", {{"format", "wav"}}),
            "bad parameters for `file.bounce_stems`: `dir` required");
  EXPECT_EQ(run_err(e, "file.bounce_stems", {{"dir", "/t"}, {"fold_down", "5.1"}}),
            "bad parameters for `file.bounce_stems`: unknown fold_down `5.1` (use \"stereo\")");
  TempDir dir;
  const fs::path stems = dir / "stems";
  // The folder doesn't exist yet and is made by the command. File names join the session's and the
  // track's name, and "aif" stays the extension although the format is called Aiff.
  EXPECT_EQ(run_ok(e, "file.bounce_stems", {{"dir", stems.string()}, {"format", "aif"}}),
            (Json{{"files", {(stems / "Untitled - One.aif").string(), (stems / "Untitled - Two.aif").string()}}}));
  Engine empty(model::default_session());
  EXPECT_EQ(run_err(empty, "file.bounce_stems", {{"dir", "/t"}}),
            "`file.bounce_stems` is not available: the session has no tracks");
  // Without a range an empty session is refused. With a `start` the range is the caller's, and the
  // command succeeds with an empty list of files.
  EXPECT_EQ(run_ok(empty, "file.bounce_stems", {{"dir", (dir / "none").string()}, {"start", 0}}),
            (Json{{"files", Json::array()}}));
}

// ---- exports ----

TEST(ExportCommands, SessionTextClipsAndTrackSubsets) {
  TempDir dir;
  Mixed m;
  Engine e(m.s);
  auto text = run_ok(e, "file.export_session_text");
  EXPECT_EQ(text["text"], export_session_text(e));
  // Without `path` the report is just returned, so the folder stays empty; with one, the same text
  // goes to the file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  test::write_text(dir / "report.txt", "old");
  EXPECT_EQ(run_err(e, "file.export_session_text", {{"path", (dir / "report.txt").string()}}),
            fmt::format("bad parameters for `file.export_session_text`: {} already exists: pass `replace: true` to "
                        "replace it",
                        (dir / "report.txt").string()));
  EXPECT_EQ(test::read_text(dir / "report.txt"), "old");
  run_ok(e, "file.export_session_text", {{"path", (dir / "report.txt").string()}, {"replace", true}});
  EXPECT_EQ(test::read_text(dir / "report.txt"), text["text"]);

  EXPECT_EQ(run_err(e, "file.export_clips", {{"dir", dir.path().string()}}),
            "bad parameters for `file.export_clips`: no clips selected");
  EXPECT_EQ(run_err(e, "file.export_clips"), "bad parameters for `file.export_clips`: `dir` required");
  e.session_mut().track_by_id(m.t2)->playlists[0].clips[0].length = 268435457;
  // b1 is one frame over the limit of 268435456. That limit is 5592.4 seconds at 48 kHz, which the
  // message gives as 5592.
  EXPECT_EQ(run_err(e, "file.export_clips", {{"dir", (dir / "clips").string()}, {"clips", {m.a1, m.b1}}}),
            fmt::format("bad parameters for `file.export_clips`: `c{}` is too long to export (at most 5592 s)", m.b1));
  // The first clip, a1, is short enough, but the lengths are checked before anything is made, so
  // not even the folder exists.
  EXPECT_FALSE(fs::exists(dir / "clips"));
  // The budget itself still passes (checked without rendering 2 GiB).
  EXPECT_TRUE(check_too_long(48000, "file.export_clips", "c", "export", 268435456, 536870912 / 2));
  // Back to 1000 frames, so the export that follows really renders the clip and does so quickly.
  e.session_mut().track_by_id(m.t2)->playlists[0].clips[0].length = 1000;
  EXPECT_EQ(run_ok(e, "file.export_clips", {{"dir", (dir / "clips").string()}, {"clip", m.b1}}),
            (Json{{"written", 1}, {"dir", (dir / "clips").string()}}));
  EXPECT_TRUE(fs::exists(dir / "clips" / fmt::format("c{}.wav", m.b1)));

  // One audio track chosen: that track, the Master, every source.
  (void)e.session_mut().add_track(model::TrackKind::Master, model::ChannelFormat::Layout::Stereo);
  EXPECT_EQ(run_err(e, "file.export_selected_tracks_as_session", {{"path", (dir / "sub").string()}}),
            "`file.export_selected_tracks_as_session` is not available: nothing is selected");
  // The track is named in the call, so the empty selection that caused the refusal above no longer
  // matters.
  auto sub = run_ok(e, "file.export_selected_tracks_as_session", {{"path", (dir / "sub").string()}, {"track", "Two"}});
  EXPECT_EQ(sub, (Json{{"path", (dir / "sub.ostp").string()}}));  // mended: the file written
  auto written = model::session_from_json(test::read_text(dir / "sub.ostp"));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->tracks.size(), 2u);
  EXPECT_EQ(written->tracks[0].name, "Two");
  EXPECT_EQ(written->tracks[1].kind, model::TrackKind::Master);
  EXPECT_EQ(written->sources.size(), 2u);
  // The subset is written as a separate file: the engine's session gets no path from it and keeps
  // its three tracks, One, Two and the Master.
  EXPECT_FALSE(e.session_path());
  EXPECT_EQ(e.session().tracks.size(), 3u);
  EXPECT_EQ(run_err(e, "file.export_selected_tracks_as_session", {{"path", (dir / "sub").string()}, {"track", "Two"}}),
            fmt::format("bad parameters for `file.export_selected_tracks_as_session`: {} already exists: pass "
                        "`replace: true` to replace it",
                        (dir / "sub.ostp").string()));
}

TEST(ExportCommands, ScoresSetupAndMidi) {
  TempDir dir;
  model::Session s = model::default_session();
  s.name = "My/Song";
  add_midi_track(s, "Keys", {note(60, 0, 960), note(64, 960, 960)});
  // The notes are given by pitch, start and length in ticks, with 960 to the beat. A 4/4 bar has
  // 3840 ticks, so this note fills three bars and sets the length of the full score, while "Keys"
  // with its two beats fits into one.
  add_midi_track(s, "Bass", {note(36, 0, 3840 * 3)});
  Engine e(s);

  // Without a path: a private folder of this process, the cleaned name.
  auto sent = run_ok(e, "file.send_to_notation_editor");
  const fs::path sent_path = sent["path"].get<std::string>();
  // The slash in "My/Song" would split the name into a folder and a file, so it is written as an
  // underscore.
  EXPECT_EQ(sent_path.filename(), "My_Song.musicxml");
  // The word struct is needed because stat is also the name of the function called in the next
  // line.
  struct stat st {};
  ASSERT_EQ(::stat(sent_path.parent_path().c_str(), &st), 0);
  // Mode 0700 and the process's own user mean that other ordinary users can neither list the
  // folder nor put files into it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(sent["parts"], 2);
  EXPECT_EQ(sent["measures"], 3);
  // The checker returns a description of the problem, so an empty string means that the file
  // passed.
  EXPECT_EQ(check_musicxml_file(sent_path), "");
  auto printed = run_ok(e, "file.print_score");
  // The second command uses the folder made by the first instead of making another.
  EXPECT_EQ(fs::path(printed["path"].get<std::string>()).parent_path(), sent_path.parent_path());

  // With a path: exactly that path, replaced without asking.
  const fs::path page = dir / "page";
  test::write_text(page, "old");
  // "page" has no extension and gets none. The score is limited to "Keys", so it has one part and
  // one measure, not the two and three of the full score.
  auto svg = run_ok(e, "file.print_score", {{"path", page.string()}, {"track", "Keys"}});
  EXPECT_EQ(svg, (Json{{"path", page.string()}, {"parts", 1}, {"measures", 1}}));
  EXPECT_TRUE(test::read_text(page).starts_with("<svg "));
  run_ok(e, "file.export_notation_editor", {{"path", (dir / "x.musicxml").string()}});
  EXPECT_EQ(check_musicxml_file(dir / "x.musicxml"), "");

  // The setup command.
  struct SetupCase {
    Json params;
    std::uint32_t bars;
  };
  // The count is held between 1 and 16, and 2.9 loses its fraction. The rows run in order on one
  // engine, so a setting carries over: the string "8" leaves 1, which the row before had set. The
  // last number is the largest unsigned 64-bit value; read as signed it would be -1 and give 1,
  // not 16.
  const SetupCase setups[] = {{{{"bars_per_system", 40}}, 16}, {{{"bars_per_system", 2.9}}, 2},
                              {{{"bars_per_system", 0}}, 1},   {{{"bars_per_system", -3}}, 1},
                              {{{"bars_per_system", "8"}}, 1}, {{{"bars_per_system", 18446744073709551615ull}}, 16}};
  for (const auto& c : setups) {
    EXPECT_EQ(run_ok(e, "file.score_setup", c.params)["bars_per_system"], c.bars) << c.params.dump();
  }
  // The control character is taken out of the title, and a composer that isn't a string reads as
  // empty. `bars_per_system` isn't passed and keeps the 16 of the last row above.
  auto setup = run_ok(e, "file.score_setup", {{"title", "T\x01"}, {"composer", 5}, {"show_track_names", false}});
  EXPECT_EQ(setup, (Json{{"title", "T"}, {"composer", ""}, {"bars_per_system", 16}, {"show_track_names", false}}));
  const std::size_t undo = e.undo_stack().size();
  // A call without parameters just reports the current settings, which is why it must not add an
  // undo step.
  EXPECT_EQ(run_ok(e, "file.score_setup"), setup);
  EXPECT_EQ(e.undo_stack().size(), undo);  // nothing changed, nothing to undo
  EXPECT_EQ(e.undo_stack().back().label, "Score Setup...");

  // MIDI out, read back by mido.
  const fs::path mid = dir / "out.mid";
  // One unknown name fails the whole export, although "Keys" exists, and the file isn't created.
  EXPECT_EQ(run_err(e, "file.export_midi", {{"path", mid.string()}, {"tracks", {"Keys", "Nope"}}}),
            "bad parameters for `file.export_midi`: unknown track \"Nope\"");
  EXPECT_FALSE(fs::exists(mid));
  auto out = run_ok(e, "file.export_midi", {{"path", mid.string()}});
  EXPECT_EQ(out["bytes"], fs::file_size(mid));
  if (test::have_python_modules("mido")) {
    // An independent reader counts the notes: two in "Keys" and one in "Bass". Note-on messages
    // with velocity 0 are left out, because MIDI uses them to end a note.
    EXPECT_EQ(python_output("import mido\nm = mido.MidiFile(" + q(mid) +
                            ")\nprint(m.ticks_per_beat, [t.name for t in m.tracks if t.name], "
                            "sum(1 for t in m.tracks for x in t if x.type == 'note_on' and x.velocity > 0))"),
              "960 ['Keys', 'Bass'] 3\n");
  } else if (test::oracles_required()) {
    ADD_FAILURE() << "python3-mido is missing";
  }

  Engine audio_only(model::default_session());
  (void)audio_only.session_mut().add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono);
  for (const char* id : {"file.export_notation_editor", "file.send_to_notation_editor", "file.print_score"}) {
    // The session has a track, but an audio track has no notes. The three commands fail before
    // they write, so "n" isn't created.
    EXPECT_EQ(run_err(audio_only, id, {{"path", (dir / "n").string()}}),
              fmt::format("bad parameters for `{}`: no MIDI or instrument tracks to notate", id));
  }
  EXPECT_FALSE(fs::exists(dir / "n"));
}

// Runs `fn` in a child process with TMPDIR set to `tmpdir`, then ends it with
// exit(), which destroys its static objects as the end of the program does;
// what `fn` returned.
std::string in_child_then_exit(const fs::path& tmpdir, const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  // Text still in the stdio buffers would be copied into the child by fork and printed a second
  // time when the child's exit() flushes them.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    // TMPDIR was changed in the child alone, before `fn` runs, so the parent and the other tests
    // keep their own temporary folder.
    const std::string text = fn();
    (void)!::write(out[1], text.data(), text.size());
    ::close(out[1]);
    std::exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // read() reports the end once the last write end is closed, which is why the parent closed its
  // own copy first. Reading comes before waitpid, since a child with more output than the pipe
  // holds would block in write() while the parent waited for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or left with another code gives this text, so it can't pass for a child
  // that returned an empty string.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child did not end normally";
}

// Looks for score folders by the start of their name. An empty result means that the folder was
// not made or is already gone.
std::vector<std::string> score_folders(const fs::path& tmpdir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(tmpdir))
    if (e.path().filename().string().starts_with("ostrel-scores-")) found.push_back(e.path().string());
  return found;
}

// Mended: the private folder of scores written without a path used to be
// made before the write was checked and was never removed. It is made only
// when the write may happen, goes when the write fails, and goes with the
// program at its end.
TEST(ExportCommands, ThePrivateScoreFolderIsMadeOnlyWhenWrittenAndGoesAtTheEnd) {
  TempDir tmp;
  fs::create_directories(tmp / "inside");
  model::Session s = model::default_session();
  add_midi_track(s, "Keys", {note(60, 0, 960)});

  // Refused by the file authority in force: nothing is made.
  const std::string refused = in_child_then_exit(tmp.path(), [&] {
    auto policy = std::make_shared<FileAccessPolicy>();
    // The one write root is tmp / "inside", while a score folder would lie directly in tmp, the
    // child's TMPDIR. The command is therefore refused although tmp itself can be written.
    policy->write_roots.push_back(make_access_root(tmp / "inside").value());
    ScopedThreadPolicy scope(ThreadPolicy::with(policy));
    Engine e(s);
    auto r = e.execute("file.send_to_notation_editor", Json::object());
    return r ? std::string("written") : r.error().text();
  });
  EXPECT_TRUE(refused.starts_with("automation path rejected: outside the write root")) << refused;
  EXPECT_TRUE(score_folders(tmp.path()).empty());

  // A write that fails: the folder made for it goes at once.
  const std::string failed = in_child_then_exit(tmp.path(), [&] {
    // With at most 16 bytes to a file, the folder and the file can still be made but the score
    // doesn't fit. Going over the limit sends SIGXFSZ, which ends the process by default; with the
    // signal ignored, the write fails with "File too large" instead. The limit holds in the child
    // alone and doesn't affect its pipe.
    const rlimit tiny{16, 16};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    Engine e(s);
    auto r = e.execute("file.print_score", Json::object());
    // The folders are counted inside the child, before it exits. A count in the parent couldn't
    // tell removal on failure from removal at the end of the program.
    return (r ? std::string("written") : r.error().text()) + "\n" + std::to_string(score_folders(tmp.path()).size());
  });
  EXPECT_NE(failed.find("File too large"), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with("\n0")) << failed;

  // Written: the file is there while the program runs, and gone after.
  const std::string written = in_child_then_exit(tmp.path(), [&] {
    Engine e(s);
    auto first = e.execute("file.send_to_notation_editor", Json::object());
    auto second = e.execute("file.print_score", Json::object());
    if (!first || !second) return std::string("failed");
    const fs::path path = (*second)["path"].get<std::string>();
    // Both files are looked up after the second command, so this also shows that the second score
    // didn't remove the first. fmt prints the bool as "true", which the parent expects at the
    // start of the text.
    return fmt::format("{}\n{}", fs::exists(path) && fs::exists((*first)["path"].get<std::string>()),
                       path.parent_path().string());
  });
  ASSERT_TRUE(written.starts_with("true\n" + tmp.path().string() + "/ostrel-scores-")) << written;
  EXPECT_TRUE(score_folders(tmp.path()).empty());
}

// Mend (issue 31): exports refuse the session's own file and the files its sources play.
TEST(ExportCommands, NeverReplaceFilesTheSessionUses) {
  TempDir dir;
  write_wav(dir / "loop.wav", 1, 480);
  Engine e(model::default_session());
  add_midi_track(e.session_mut(), "Keys", {note(60, 0, 960)});
  run_ok(e, "file.import_audio", {{"path", (dir / "loop.wav").string()}});
  run_ok(e, "session.save_as", {{"path", (dir / "song.ostp").string()}});
  const std::string session_file = test::read_text(dir / "song.ostp");
  const fs::path saved_audio = dir / "Audio Files" / "loop.wav";
  ASSERT_TRUE(fs::exists(saved_audio));
  // The contents are kept from before the exports, so the comparison after the loop shows that a
  // refused export didn't touch the files, not merely that it answered with an error.
  const auto audio_bytes = test::read_bytes(saved_audio);
  struct Case {
    const char* id;
    Json params;
    fs::path target;
  };
  // The last row spells the audio file's path with an extra "." and is still recognised, so files
  // are compared by what they are and not by their text. The message repeats the path as the
  // caller wrote it.
  const Case cases[] = {
      {"file.export_midi", {{"path", (dir / "song.ostp").string()}}, dir / "song.ostp"},
      {"file.print_score", {{"path", (dir / "song.ostp").string()}}, dir / "song.ostp"},
      {"file.export_notation_editor", {{"path", saved_audio.string()}}, saved_audio},
      {"file.export_midi",
       {{"path", (dir / "." / "Audio Files" / "loop.wav").string()}},
       dir / "." / "Audio Files" / "loop.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(run_err(e, c.id, c.params), c.target.string() + ": the open session uses this file");
  }
  EXPECT_EQ(test::read_text(dir / "song.ostp"), session_file);
  EXPECT_EQ(test::read_bytes(saved_audio), audio_bytes);
  // Other files are replaced as before.
  test::write_text(dir / "other.mid", "x");
  run_ok(e, "file.export_midi", {{"path", (dir / "other.mid").string()}});
  EXPECT_NE(test::read_text(dir / "other.mid"), "x");
}

// ---- clip.clear ----

TEST(ClipClear, RemovesClipsAndSourcesAsTold) {
  const std::string pre = "bad parameters for `clip.clear`: ";
  struct Case {
    const char* what;
    // The parameters come from a function because the ids exist only once the row's own Mixed has
    // been built.
    std::function<Json(const Mixed&)> params;
    std::string error;
    Json result = nullptr;
  };
  // Ids are treated as sets: b1 given twice counts once, so the first row removes two clips. Clip
  // ids are checked before source ids, and of several missing ids the smallest is named, 999
  // rather than 1000. A source may go without `with_clips` if the clips that use it are named in
  // the same call.
  const Case cases[] = {
      {"clips as a set",
       [](const Mixed& m) {
         return Json{{"clips", {m.b1, m.b1, m.a1}}};
       },
       "", Json{{"clips", 2}, {"sources", 0}}},
      {"a negative id",
       [](const Mixed& m) {
         return Json{{"clips", {m.a1, -1}}};
       },
       pre + "`clips` must be an array of ids"},
      {"a fraction",
       [](const Mixed&) {
         return Json{{"clips", {1.5}}};
       },
       pre + "`clips` must be an array of ids"},
      {"not an array",
       [](const Mixed&) {
         return Json{{"clips", 7}};
       },
       pre + "`clips` must be an array of ids"},
      {"sources not an array",
       [](const Mixed&) {
         return Json{{"sources", "x"}};
       },
       pre + "`sources` must be an array of ids"},
      {"the smaller missing clip",
       [](const Mixed&) {
         return Json{{"clips", {1000, 999}}};
       },
       pre + "no clip with id 999"},
      {"a source used twice",
       [](const Mixed& m) {
         return Json{{"sources", {m.s1}}};
       },
       pre + "`S1` is used by 2 clips on the timeline; pass `with_clips: true` to remove them too"},
      {"a source used once",
       [](const Mixed& m) {
         return Json{{"sources", {m.s2}}};
       },
       pre + "`S2` is used by 1 clip on the timeline; pass `with_clips: true` to remove them too"},
      {"with_clips as a string does not count",
       [](const Mixed& m) {
         return Json{{"sources", {m.s2}}, {"with_clips", "true"}};
       },
       pre + "`S2` is used by 1 clip on the timeline; pass `with_clips: true` to remove them too"},
      {"with its clips, inactive playlists too",
       [](const Mixed& m) {
         return Json{{"sources", {m.s1}}, {"with_clips", true}};
       },
       "", Json{{"clips", 2}, {"sources", 1}}},
      {"the users named too",
       [](const Mixed& m) {
         return Json{{"clips", {m.b1}}, {"sources", {m.s2}}};
       },
       "", Json{{"clips", 1}, {"sources", 1}}},
      // Unknown file ids fail as unknown clip ids do (the decision on clip.clear
      // and unknown audio files), never counted as removed.
      {"a source id that names nothing",
       [](const Mixed&) {
         return Json{{"sources", {4242}}};
       },
       pre + "no audio file with id 4242"},
      {"an unknown source beside a known one",
       [](const Mixed& m) {
         return Json{{"clips", {m.b1}}, {"sources", {m.s2, 4242}}};
       },
       pre + "no audio file with id 4242"},
      {"the smaller unknown source",
       [](const Mixed&) {
         return Json{{"sources", {7777, 3333}}};
       },
       pre + "no audio file with id 3333"},
      {"an unknown clip before an unknown source",
       [](const Mixed&) {
         return Json{{"clips", {5555}}, {"sources", {3333}}};
       },
       pre + "no clip with id 5555"},
      {"two empty lists",
       [](const Mixed&) {
         return Json{{"clips", Json::array()}, {"sources", Json::array()}};
       },
       pre + "nothing to clear: pass `clips` or `sources`, or select them in the Clip List"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mixed m;
    Engine e(m.s);
    // Taken before the command, so a refused call can be shown to have left the whole session as
    // it was, selection included.
    const SessionRef before = e.snapshot();
    auto r = e.execute("clip.clear", c.params(m));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(e.snapshot(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(e.undo_stack().back().label, "Clear Clips");
  }
}

// Files are checked in ascending id order, whatever order the session lists them in.
TEST(ClipClear, UsedFilesAreCheckedInIdOrder) {
  Mixed m;
  ASSERT_EQ(m.s.sources.size(), 2u);
  std::swap(m.s.sources[0], m.s.sources[1]);  // S2 first in the session
  Engine e(m.s);
  // S2 comes first both in the call and in the session's list, and it is used as well. The message
  // names S1 because its id is the smaller one.
  EXPECT_EQ(run_err(e, "clip.clear", Json{{"sources", {m.s2, m.s1}}}),
            "bad parameters for `clip.clear`: `S1` is used by 2 clips on the timeline; pass `with_clips: true` to "
            "remove them too");
  // `with_clips` settles the question of use but not that of unknown ids. The call fails as a
  // whole, so the known S2 isn't removed either.
  const auto unknown = run_err(e, "clip.clear", Json{{"sources", {m.s2, 4242}}, {"with_clips", true}});
  EXPECT_EQ(unknown, "bad parameters for `clip.clear`: no audio file with id 4242");
  EXPECT_EQ(e.session().sources.size(), 2u);
}

TEST(ClipClear, SelectionDefaultsAudioAndUndo) {
  Mixed m;
  Engine e(m.s);
  EXPECT_EQ(run_err(e, "clip.clear"), "`clip.clear` is not available: select clips or files in the Clip List");
  e.session_mut().edit.selected_clips = {m.b1, m.a1};
  e.session_mut().edit.selected_sources = {m.s2, m.s1};
  // Both sources are used by clips outside the selection.
  e.session_mut().edit.selected_clips = {m.a1};
  e.session_mut().edit.selected_sources = {m.s2};
  // The one user of S2 is b1, which isn't selected, so clearing the selection would leave b1
  // without its audio.
  EXPECT_EQ(run_err(e, "clip.clear"),
            "bad parameters for `clip.clear`: `S2` is used by 1 clip on the timeline; pass "
            "`with_clips: true` to remove them too");
  e.session_mut().edit.selected_clips = {m.b1, m.a1};
  // With b1 selected too, S2 has no user left. The clips a1 and b1 go together with S2, while S1
  // stays for a2.
  EXPECT_EQ(run_ok(e, "clip.clear"), (Json{{"clips", 2}, {"sources", 1}}));
  const model::Session& s = e.session();
  EXPECT_EQ(s.sources.size(), 1u);
  // The decoded audio goes with its source; an entry left here would keep the samples of a file
  // that the session no longer lists.
  EXPECT_EQ(s.source_audio.count(m.s2), 0u);
  EXPECT_EQ(s.source_audio.count(m.s1), 1u);
  EXPECT_TRUE(s.edit.selected_clips.empty());
  EXPECT_TRUE(s.edit.selected_sources.empty());
  EXPECT_EQ(all_clip_ids(s.tracks), std::vector<std::uint64_t>{m.a2});
  // Explicit ids keep the rest of the selection.
  e.session_mut().edit.selected_clips = {m.a2};
  e.session_mut().edit.selected_sources = {m.s1};
  // With ids in the call the selection isn't consulted: S1 is selected but not removed. The clip
  // a2 leaves the selection because it no longer exists.
  run_ok(e, "clip.clear", {{"clips", {m.a2}}});
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  EXPECT_EQ(e.session().edit.selected_sources, std::vector<std::uint64_t>{m.s1});
  // Undo brings the clips, sources and audio back.
  ASSERT_TRUE(e.undo());
  // Two clears made two undo steps. The first undo brings back a2, the second a1, b1 and S2 with
  // its audio, which gives the two sources and three clips counted below.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().sources.size(), 2u);
  EXPECT_EQ(e.session().source_audio.count(m.s2), 1u);
  EXPECT_EQ(all_clip_ids(e.session().tracks).size(), 3u);
}

}  // namespace
}  // namespace file_commands_test
}  // namespace ostrel::engine
