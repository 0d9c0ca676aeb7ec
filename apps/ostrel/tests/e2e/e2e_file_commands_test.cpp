// File commands over the control server: the demo session saved into the
// settings folder's Exports, reopened and restarted from; imports, exports
// and clip groups under the control policy. Each test starts its own
// program.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_file_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
using ostrel::test::run;
using ostrel::test::shell_quote;

namespace {

// Drives the running program through one line-based JSON connection and judges the outcome with
// outside tools such as ffprobe, jq and xmllint. A test calls `start`, which connects `conn_`;
// `ok` and `error` then go through `command`, one request and one reply at a time. The files the
// commands read and write lie in `exports_`, which must exist before the program starts, while
// paths beside the settings folder serve to provoke refusals. Where a test starts a second
// program, the files left on disk carry the session from the first to the second.
std::string q(const fs::path& p) { return shell_quote(p.string()); }

// The FFmpeg libraries (libav*, libsw*) a process has mapped, by name
// without their version.
std::set<std::string> ffmpeg_mapped(pid_t pid) {
  // A library is mapped in several segments, one line each, and the set folds them into one name.
  // A maps file that cannot be opened also gives an empty set.
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    // `rfind(prefix, 0)` can match only at position 0, so it means "starts with". The name is cut
    // at ".so": "libavcodec.so.60" becomes "libavcodec", which keeps the expectations free of
    // library versions.
    if (file.rfind("libav", 0) == 0 || file.rfind("libsw", 0) == 0) names.insert(file.substr(0, file.find(".so")));
  }
  return names;
}

// `tmp_` is declared before `conn_`, so at the end of a test the connection is closed before the
// temporary folder object is destroyed.
class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    config_ = tmp_ / "config";
    exports_ = config_ / "Exports";
    fs::create_directories(exports_);
  }

  // The assertions here leave only this helper when they fail. Callers therefore wrap it in
  // `ASSERT_NO_FATAL_FAILURE`; without that a test would go on with a null or stale `conn_`. A
  // second start replaces the connection to the earlier program.
  void start(Program& p, std::vector<std::string> args) {
    Program::Options o;
    o.args = std::move(args);
    const std::string error = p.start(tmp_.path(), config_, std::move(o));
    ASSERT_TRUE(error.empty()) << error;
    conn_ = std::make_unique<Conn>(p.port());
    ASSERT_TRUE(conn_->ok());
  }

  // Wraps the command in the server's envelope: the outer `params` holds the command's name and
  // its own `params`. Since each request waits for its reply line before the next is sent, the
  // fixed id 1 is enough. Without a reply within 90 s the failure is recorded and a null value
  // returned.
  json command(const std::string& id, json params = json::object()) {
    json req = {{"id", 1}, {"method", "command"}, {"params", {{"command", id}, {"params", std::move(params)}}}};
    EXPECT_TRUE(conn_->send(req.dump() + "\n"));
    auto line = conn_->line(90s);
    EXPECT_TRUE(line.has_value()) << "no reply to " << id;
    return line ? json::parse(*line) : json();
  }
  // `params` is copied into `command` rather than moved, because the failure message prints it
  // afterwards. A null reply fails the check too, and the result is then null.
  json ok(const std::string& id, json params = json::object()) {
    json r = command(id, params);
    EXPECT_EQ(r["ok"], true) << id << " " << params.dump() << ": " << r.dump();
    return r["result"];
  }
  std::string error(const std::string& id, json params) {
    json r = command(id, params);
    // Indexing with `r["ok"]` turns a null reply into an object. `r.value` below needs that, as it
    // throws on a null value, so this check has to stay first.
    EXPECT_EQ(r["ok"], false) << id << ": " << r.dump();
    return r.value("error", std::string());
  }

  // `jq -S` of the JSON without the keys named; what the tool printed.
  std::string jq_without(const json& value, const std::string& filter) {
    // The counter gives each call a file of its own, so two calls within one comparison do not
    // overwrite each other's input.
    const fs::path file = tmp_ / ("jq-" + std::to_string(++jq_files_) + ".json");
    ostrel::test::write_text(file, value.dump());
    return run("jq -S " + shell_quote(filter) + " " + q(file), true).out;
  }

  ostrel::test::TempDir tmp_{"ostrel-e2e-files"};
  fs::path config_, exports_;
  std::unique_ptr<Conn> conn_;
  int jq_files_ = 0;
};

TEST_F(FileCommandsTest, DemoSavesIntoExportsReopensAndRestartsTheSame) {
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("jq");
  OSTREL_REQUIRE_TOOL("flac");
  const fs::path song = exports_ / "demo.ostp";
  // Declared outside both blocks because it is the yardstick for both the reopened session and the
  // restarted program.
  json saved_inspect;
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
    json info = ok("file.get_info");
    std::vector<std::uint64_t> ids;
    std::vector<std::string> names;
    for (const auto& t : info["tracks"]) {
      ids.push_back(t["id"]);
      names.push_back(t["name"]);
    }
    // The ids are pinned along with the order of the tracks. They have gaps, so an id is not a
    // position in the list.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 6, 9, 12, 15, 23, 24, 27, 28}));
    EXPECT_EQ(names,
              (std::vector<std::string>{"Kick", "Snare", "Hats", "Bass", "Pad", "Keys", "Lead", "Verb", "Master"}));
    EXPECT_EQ(info["name"], "Midnight Groove");

    EXPECT_EQ(ok("session.save_as", {{"path", song.string()}}),
              (json{{"path", song.string()}, {"audio_files_written", 5}}));
    std::vector<fs::path> wavs;
    for (const auto& e : fs::directory_iterator(exports_ / "Audio Files")) wavs.push_back(e.path());
    // The five files match the `audio_files_written` of the save. Directory order is unspecified,
    // so the loop below expects the same format and length of every file.
    ASSERT_EQ(wavs.size(), 5u);
    for (const auto& wav : wavs) {
      auto r =
          run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,duration_ts -of "
              "json " +
              q(wav));
      ASSERT_TRUE(r.ok()) << wav;
      const json st = json::parse(r.out)["streams"][0];
      EXPECT_EQ(st["codec_name"], "pcm_f32le") << wav;
      EXPECT_EQ(st["sample_rate"], "48000") << wav;
      // `duration_ts` counts in units of one sample here: 2754432 / 48000 is 57.384 s. ffprobe
      // gives it as a number but the sample rate as a string, hence the quotes above.
      EXPECT_EQ(st["duration_ts"], 2754432) << wav;
    }
    // Taken after the save, so that it describes the state the file holds. Only the path is left
    // out of the later comparisons; a difference in a field such as `dirty` would show.
    saved_inspect = ok("session.inspect");

    // The demo bounced: the first four seconds normalised to FLAC, and stems.
    json mix = ok("file.bounce_mix",
                  {{"path", (exports_ / "demo.flac").string()}, {"start", 0}, {"end", {{"seconds", 4}}}, {"normalize", true}});
    // Normalising aims at -0.1 dB. The loudness below is only checked to be a number, as no value
    // is pinned for it.
    EXPECT_NEAR(mix["peak_db"].get<double>(), -0.1, 0.01);
    EXPECT_TRUE(mix["lufs"].is_number());
    EXPECT_TRUE(run("flac -t -s " + q(exports_ / "demo.flac")).ok());
    // A `{"seconds": 4}` end at 48000 Hz makes 4 x 48000 = 192000 frames.
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels,duration_ts -of csv=p=0 " +
                  q(exports_ / "demo.flac"))
                  .out,
              "flac,2,192000\n");
    // A bare number is a position in samples, unlike the `seconds` object of the bounce above:
    // 48000 is one second, and each stem must be exactly that long.
    json stems = ok("file.bounce_stems", {{"dir", (exports_ / "Stems").string()}, {"start", 0}, {"end", 48000}});
    ASSERT_FALSE(stems["files"].empty());
    for (const auto& f : stems["files"]) {
      EXPECT_EQ(fs::path(f.get<std::string>()).parent_path(), exports_ / "Stems");
      EXPECT_EQ(run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + q(f.get<std::string>())).out,
                "48000\n");
    }

    // Reopened: the same session with no history.
    EXPECT_EQ(ok("session.open", {{"path", song.string()}}),
              (json{{"name", "demo"}, {"tracks", 9}, {"missing", json::array()}}));
    json reopened = ok("session.inspect");
    EXPECT_EQ(jq_without(reopened, "del(.path)"), jq_without(saved_inspect, "del(.path)"));
    // Indexing a missing key yields null as well, so this accepts a session that reports no `undo`
    // at all. The history below must be an empty array.
    EXPECT_EQ(reopened["undo"], nullptr);
    EXPECT_EQ(ok("engine.history")["undo"], json::array());
    // The first save wrote five audio files; the reopened session finds its media on disk, so
    // saving again writes none.
    EXPECT_EQ(ok("session.save")["audio_files_written"], 0);

    // The replace guard.
    const fs::path other = exports_ / "other.ostp";
    // The text is no session on purpose: reading it back unchanged after the refusal proves that
    // nothing was written over it.
    ostrel::test::write_text(other, "not a session");
    EXPECT_EQ(error("session.save_as", {{"path", other.string()}}),
              "bad parameters for `session.save_as`: " + other.string() +
                  " already exists: pass `replace: true` to replace it");
    EXPECT_EQ(ostrel::test::read_text(other), "not a session");

    // A template keeps tracks and mixers, no clips or sources.
    const fs::path tpl = exports_ / "Demo Template";
    EXPECT_EQ(ok("session.save_template", {{"path", tpl.string()}})["path"], tpl.string() + ".ostp");
    // The four values are the tracks (9), the clips summed over every playlist (0), the sources
    // (0) and the plugin in the first track's first insert, which shows that the mixer settings
    // came along.
    EXPECT_EQ(run("jq -c '[(.tracks | length), ([.tracks[].playlists[].clips | length] | add), (.sources | length), "
                  "(.tracks[0].mixer.inserts[0].plugin)]' " +
                  q(tpl.string() + ".ostp"))
                  .out,
              "[9,0,0,\"eq_7band\"]\n");

    // A copy leaves the session's file and state alone; later saves go to
    // the session's own file.
    ok("track.new", {{"kind", "audio"}, {"name", "Extra"}});
    const fs::path copy = exports_ / "copy.ostp";
    ok("session.save_copy", {{"path", copy.string()}});
    json after_copy = ok("session.inspect");
    EXPECT_EQ(after_copy["path"], song.string());
    EXPECT_EQ(after_copy["dirty"], true);
    // The copy has the nine demo tracks plus the unsaved "Extra", so it is written from the
    // session in memory and not from the file on disk.
    EXPECT_EQ(run("jq '.tracks | length' " + q(copy)).out, "10\n");

    // Revert drops the new track again.
    EXPECT_EQ(ok("session.revert"), json::object());
    EXPECT_EQ(ok("session.inspect")["tracks"].size(), 9u);
    EXPECT_EQ(ok("engine.history")["undo"], json::array());
  }
  {
    // A restart with the file on the command line opens the same session.
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {song.string()}));
    json restarted;
    // The server can answer before the file from the command line is open, so this polls for up to
    // 100 x 100 ms, about ten seconds. The loop reports nothing when it runs out; the comparison
    // after it is the check.
    for (int i = 0; i < 100; ++i) {
      restarted = ok("session.inspect");
      if (restarted["path"] == song.string()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(jq_without(restarted, "del(.path)"), jq_without(saved_inspect, "del(.path)"));
    EXPECT_EQ(ok("engine.history")["undo"], json::array());
  }
}

TEST_F(FileCommandsTest, ImportsExportsAndClipGroupsUnderThePolicy) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("jq");
  OSTREL_REQUIRE_TOOL("xmllint");
  if (!ostrel::test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido");
  // Inputs in Exports, which requests without a token may read.
  ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 " + q(exports_ / "tone.wav") + " synth 0.5 sine 440").ok());
  // Made at 44100 Hz in stereo, unlike the 48000 Hz mono tone, so importing it has to convert the
  // rate: 11025 source frames become the 12000 expected below.
  ASSERT_TRUE(run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=220:sample_rate=44100:duration=0.25 -ac 2 " +
                  q(exports_ / "low.flac"))
                  .ok());
  ASSERT_TRUE(run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                  q(exports_ / "clip.mp4"))
                  .ok());
  ASSERT_TRUE(run(std::string(ostrel::test::kSystemPython) + " -c " +
                  shell_quote("from mido import MidiFile, MidiTrack, Message, MetaMessage\n"
                              "mid = MidiFile(type=1, ticks_per_beat=480)\n"
                              "t = MidiTrack(); mid.tracks.append(t)\n"
                              "t.append(MetaMessage('track_name', name='Tune', time=0))\n"
                              "for i, n in enumerate([60, 64, 67]):\n"
                              "    t.append(Message('note_on', note=n, velocity=90, time=0))\n"
                              "    t.append(Message('note_off', note=n, velocity=0, time=480))\n"
                              "mid.save(" +
                              shell_quote((exports_ / "tune.mid").string()) + ")\n"))
                  .ok());
  // A copy of a tone that imports without trouble, so that only its place outside Exports can be
  // the reason for the refusal.
  const fs::path outside = tmp_ / "outside.wav";
  fs::copy_file(exports_ / "tone.wav", outside);

  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p, {}));
  // FFmpeg is loaded by the first decode that needs it (the FLAC file), not at start.
  const auto pid = p.pid();
  ASSERT_TRUE(pid);
  // Must run before any import, since the FLAC decode below maps the libraries.
  EXPECT_EQ(ffmpeg_mapped(*pid), std::set<std::string>{});
  json two = ok("file.import_audio", {{"paths", {(exports_ / "tone.wav").string(), (exports_ / "low.flac").string()}},
                                      {"at", {{"seconds", 1}}}});
  ASSERT_EQ(two["imported"].size(), 2u);
  const auto loaded = ffmpeg_mapped(*pid);
  // Looks for these three names instead of comparing the whole set, because FFmpeg's libraries can
  // bring in others of the family.
  for (const char* lib : {"libavformat", "libavcodec", "libavutil"}) EXPECT_TRUE(loaded.count(lib)) << lib;
  EXPECT_EQ(two["imported"][1]["channels"], 2);
  EXPECT_EQ(two["imported"][1]["frames"], 12000);  // 0.25 s at the session's 48000 Hz
  const std::uint64_t tone_track = two["imported"][0]["track"];
  // The track is addressed by name: the first import called it "tone" after its file. The tone
  // lies from 48000 to 72000, so a clip at 96000 does not overlap it.
  json onto = ok("file.import_audio", {{"path", (exports_ / "low.flac").string()}, {"track", "tone"}, {"at", 96000}});
  EXPECT_EQ(onto["imported"][0]["track"], tone_track);
  json made = ok("track.new", {{"kind", "audio"}, {"name", "Target"}});
  // No track is named here. With `new_tracks` false the clip has to land on "Target", the track
  // just made.
  json selected = ok("file.import_audio", {{"path", (exports_ / "tone.wav").string()}, {"new_tracks", false}});
  EXPECT_EQ(selected["imported"][0]["track"], made["tracks"][0]);

  json midi = ok("file.import_midi", {{"path", (exports_ / "tune.mid").string()}});
  ASSERT_EQ(midi["tracks"].size(), 1u);
  json video = ok("file.import_video", {{"path", (exports_ / "clip.mp4").string()}});
  EXPECT_TRUE(video["video"].is_object()) << video.dump();

  // A file outside the policy's folders is refused before it is read.
  const std::string refused = error("file.import_audio", {{"path", outside.string()}});
  EXPECT_EQ(refused.rfind("automation path rejected: outside the read root", 0), 0u) << refused;
  EXPECT_NE(refused.find(outside.string()), std::string::npos);

  // MIDI out, read by mido.
  const fs::path mid = exports_ / "out.mid";
  EXPECT_EQ(ok("file.export_midi", {{"path", mid.string()}})["path"], mid.string());
  // The export uses 960 ticks per beat although the imported file had 480. A `note_on` with
  // velocity 0 means a note off in MIDI, so the filter drops it and each note counts once.
  EXPECT_EQ(run(std::string(ostrel::test::kSystemPython) + " -c " +
                shell_quote("import mido\nm = mido.MidiFile(" + shell_quote(mid.string()) +
                            ")\nprint(m.ticks_per_beat, sorted(x.note for t in m.tracks for x in t "
                            "if x.type == 'note_on' and x.velocity > 0))"))
                .out,
            "960 [60, 64, 67]\n");

  // Scores.
  const fs::path xml = exports_ / "tune.musicxml";
  // Only the imported MIDI track becomes a part; the audio and video imports add none.
  EXPECT_EQ(ok("file.export_notation_editor", {{"path", xml.string()}})["parts"], 1);
  EXPECT_TRUE(run("xmllint --noout " + q(xml)).ok());
  const fs::path svg = exports_ / "tune.svg";
  ok("file.print_score", {{"path", svg.string()}});
  EXPECT_TRUE(run("xmllint --noout " + q(svg)).ok());

  // Clip groups: every clip of the session out, and into a new session.
  json inspect = ok("session.inspect");
  std::vector<std::uint64_t> clip_ids;
  json full = ok("session.inspect", {{"detail", "full"}});
  for (const auto& t : full["tracks"]) {
    for (const auto& c : t.value("clips", json::array())) {
      // Leaves video clips out, whether marked by their kind or by a `video` field. Both the
      // exported and the reimported counts are measured against this list.
      if (c.value("kind", std::string()) != "video" && !c.contains("video")) clip_ids.push_back(c["id"]);
    }
  }
  ASSERT_FALSE(clip_ids.empty()) << full.dump();
  json exported = ok("file.export_clip_groups", {{"path", (exports_ / "Group").string()}, {"clips", clip_ids}});
  EXPECT_EQ(exported["clips"], clip_ids.size());
  const fs::path group = exports_ / "Group.osgrp";
  // Mended: the answer names the file written, not the text passed.
  EXPECT_EQ(exported["path"], group.string());
  // `keys_unsorted` keeps the order in the file, so this pins the order of the top-level keys as
  // well as their names.
  EXPECT_EQ(run("jq -c 'keys_unsorted' " + q(group)).out,
            "[\"format\",\"version\",\"sample_rate\",\"length\",\"lanes\",\"audio\"]\n");
  for (const auto& e : fs::directory_iterator(exports_ / "Group Audio")) {
    auto r = run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 " + q(e.path()));
    EXPECT_EQ(r.out, "pcm_f32le,48000\n") << e.path();
  }
  ok("session.new", {{"name", "Fresh"}});
  json imported = ok("file.import_clip_groups", {{"path", group.string()}, {"at", 0}});
  EXPECT_EQ(imported["clips"].size(), clip_ids.size());
  json fresh = ok("session.inspect");
  // The imported clips become the selection, in the same order as in the reply.
  EXPECT_EQ(fresh["selection"]["clips"], imported["clips"]);
  EXPECT_GE(fresh["tracks"].size(), 1u);

  // Bounces read their parameters and render into Exports.
  EXPECT_EQ(error("file.bounce_mix", {{"path", (exports_ / "mix.mp3").string()}}),
            "bad parameters for `file.bounce_mix`: cannot write `mp3` files (supported: wav, aif, aiff, flac)");
  json bounced = ok("file.bounce_mix", {{"path", (exports_ / "mix.wav").string()}, {"start", 0}, {"end", 4800}});
  EXPECT_EQ(bounced["path"], (exports_ / "mix.wav").string());
  // 4800 frames / 48000 Hz = 0.1 s. No format or depth was passed, so the WAV with 24-bit samples
  // expected below comes from the extension and the defaults.
  EXPECT_EQ(bounced["seconds"], 0.1);
  EXPECT_EQ(bounced["bytes"], fs::file_size(exports_ / "mix.wav"));
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels,duration_ts -of csv=p=0 " +
                q(exports_ / "mix.wav"))
                .out,
            "pcm_s24le,2,4800\n");
  // Outside the folders the control policy allows, nothing is written.
  const std::string refused_bounce = error("file.bounce_mix", {{"path", (tmp_ / "mix.wav").string()}});
  EXPECT_EQ(refused_bounce.rfind("automation path rejected: ", 0), 0u) << refused_bounce;
  EXPECT_FALSE(fs::exists(tmp_ / "mix.wav"));
}


// The running program with its session in the settings folder's Exports:
// a `Backups` that the user made a link to another folder keeps numbered
// backups there save after save, and a media file cut short on the disk
// while the session is open is written again from the audio in memory, so
// the session opened again plays all of it.
TEST_F(FileCommandsTest, BackupsThroughALinkAndMediaCutShortUnderAnOpenSession) {
  OSTREL_REQUIRE_TOOL("ffprobe");
  const fs::path folder = exports_ / "Song";
  const fs::path kept = exports_ / "kept";
  fs::create_directories(folder);
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, folder / "Backups");
  const fs::path song = folder / "Song.ostp";
  // Returns the length as ffprobe's text, or "unreadable" when ffprobe fails, so a damaged file
  // shows up as a plain mismatch in a comparison.
  const auto frames = [&](const fs::path& wav) {
    auto r = run("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " +
                 q(wav));
    return r.ok() ? r.out : std::string("unreadable");
  };
  std::string whole;
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
    ASSERT_EQ(ok("session.save_as", {{"path", song.string()}})["audio_files_written"], 5);
    // Each save follows an edit and must add one numbered backup. The `save_as` before the loop
    // adds none, so four saves give the numbers 1 to 4.
    for (int save = 1; save <= 4; ++save) {
      ok("markers.add", {{"name", "save " + std::to_string(save)}, {"at", 48000 * save}});
      ok("session.save");
    }
    std::set<std::string> backups;
    for (const auto& e : fs::directory_iterator(kept)) backups.insert(e.path().filename().string());
    EXPECT_EQ(backups, (std::set<std::string>{"Song backup 1.ostp", "Song backup 2.ostp", "Song backup 3.ostp",
                                              "Song backup 4.ostp"}));
    // The saves must write through the link and not put a real folder in its place.
    EXPECT_TRUE(fs::is_symlink(folder / "Backups"));

    // One of its media files cut short behind its back.
    std::vector<fs::path> wavs;
    for (const auto& e : fs::directory_iterator(folder / "Audio Files")) wavs.push_back(e.path());
    ASSERT_FALSE(wavs.empty());
    // Directory order is unspecified; sorting makes every run cut the same file. Its length has to
    // be taken before the cut, as it is the measure for the rewritten file.
    std::sort(wavs.begin(), wavs.end());
    whole = frames(wavs.front());
    fs::resize_file(wavs.front(), 100);
    ok("markers.add", {{"name", "after the cut"}, {"at", 480000}});
    const json saved = ok("session.save");
    ASSERT_EQ(saved["changed_media_rewritten"].size(), 1u) << saved.dump();
    const std::string was = saved["changed_media_rewritten"][0]["was"].get<std::string>();
    EXPECT_EQ(fs::path(was).filename(), wavs.front().filename()) << saved.dump();
    fs::path now = saved["changed_media_rewritten"][0]["now"].get<std::string>();
    // The reply may name the new file relative to the session's folder, so it is resolved against
    // that folder before ffprobe opens it.
    if (now.is_relative()) now = folder / now;
    EXPECT_EQ(frames(now), whole) << "written again whole from memory";
    // Together with the check above this shows that the audio went into a different file: the old
    // one still has the 100 bytes it was cut to.
    EXPECT_EQ(fs::file_size(wavs.front()), 100u) << "the changed file is left as it was found";
  }
  Program again;
  ASSERT_NO_FATAL_FAILURE(start(again, {song.string()}));
  // Every clip's audio is there, none cut short.
  const json health = ok("session.audio_health");
  EXPECT_EQ(health["healthy"], true) << health.dump();
  EXPECT_EQ(ok("file.get_info")["tracks"].size(), 9u);
}

}  // namespace
}  // namespace e2e_file_commands_test
