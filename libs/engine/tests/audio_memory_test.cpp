// The one budget for the audio the program holds, as the engine keeps it:
// imports, opened sessions and renders are refused before they decode or
// render past it, with the need and the limit in the error and the session
// unchanged; what sessions and undo steps hold is counted until they let go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_memory_room.hpp"
#include "media_oracle.hpp"
#include "offline_fixture.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/clip_groups.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/group_file.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace audio_memory_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using Json = nlohmann::json;
using ostrel::test::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The form of every refusal: what was asked, the limit and what is held.
void expect_refusal(const std::string& text, const std::string& what_and_need) {
  EXPECT_TRUE(starts_with(text, what_and_need + " of memory for its samples; the program may hold ")) << text;
  EXPECT_NE(text.find(" (OSTREL_MEMORY_LIMIT_MIB) and holds "), std::string::npos) << text;
}

// 60 s of mono 48 kHz: 2,880,000 samples, about 12 MiB once held.
constexpr std::size_t kMinute = 48000 * 60;

void write_minute_wav(const fs::path& file) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  a.channels.emplace_back(kMinute, 0.1f);
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  test::write_bytes(file, *audio_io::encode_audio_file(a, o));
}

// A file that would pass the limit is refused before it is decoded: by the
// length its header declares (the program's WAV reader, FFmpeg's FLAC
// demuxer). Nothing is added and nothing stays held.
TEST(AudioMemory, ImportsPastTheLimitAreRefusedAndLeaveNothing) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  write_minute_wav(dir / "minute.wav");
  ASSERT_TRUE(test::run("ffmpeg -v error -f lavfi -i anullsrc=r=48000:cl=mono -t 60 " +
                        test::shell_quote((dir / "minute.flac").string()))
                  .ok());
  Engine engine(model::default_session());
  const std::uint64_t base = platform::audio_memory_held();
  AudioMemoryRoom room(8 * kMiB);
  for (const char* name : {"minute.wav", "minute.flac"}) {
    SCOPED_TRACE(name);
    const auto before = engine.snapshot();
    auto r = engine.execute("file.import_audio", {{"path", (dir / name).string()}});
    ASSERT_FALSE(r);
    expect_refusal(r.error().text(), std::string(name) + " needs 12 MiB");
    EXPECT_EQ(engine.snapshot(), before);
    EXPECT_EQ(platform::audio_memory_held(), base);
  }
}

// What a session holds is counted while the session, its undo steps or any
// copy keep it, and given back when the last lets go.
TEST(AudioMemory, SessionsAndUndoStepsHoldTheirAudioUntilTheyLetGo) {
  TempDir dir;
  write_minute_wav(dir / "minute.wav");
  Engine engine(model::default_session());
  const std::uint64_t base = platform::audio_memory_held();
  auto r = engine.execute("file.import_audio", {{"path", (dir / "minute.wav").string()}});
  ASSERT_TRUE(r) << r.error().text();
  const std::uint64_t held = platform::audio_memory_held() - base;
  EXPECT_GE(held, kMinute * sizeof(float));
  EXPECT_LE(held, kMinute * 5);
  // Undone, the import's audio stays held by the redo step.
  ASSERT_TRUE(engine.execute("edit.undo", Json::object()));
  EXPECT_EQ(platform::audio_memory_held() - base, held);
  engine.load_session(model::default_session());
  EXPECT_EQ(platform::audio_memory_held(), base);
}

// Audio the engine lets go stops counting at once, although playback and
// the autosave still hold the snapshots that read it for a moment (the
// memory itself goes with them): the next command finds the room. Redo
// steps dropped by a new command and a replaced session alike; audio any
// snapshot of the engine's keeps counts on.
TEST(AudioMemory, AudioTheEngineLetsGoStopsCountingAtOnce) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_minute_wav(dir / name);
  Engine engine(model::default_session());
  const std::uint64_t base = platform::audio_memory_held();
  std::vector<SessionRef> readers;  // what playback and the autosave were sent
  auto import = [&](const char* name) {
    auto r = engine.execute("file.import_audio", {{"path", (dir / name).string()}});
    readers.push_back(engine.snapshot());
    return r ? std::string("imported") : r.error().text();
  };
  ASSERT_EQ(import("a.wav"), "imported");
  const std::uint64_t one = platform::audio_memory_held() - base;
  AudioMemoryRoom room(one + one / 2);  // room for a second minute, not a third
  ASSERT_EQ(import("b.wav"), "imported");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine.execute("edit.undo", Json::object()));
  // Undone, the imports are the redo steps' and still count.
  EXPECT_EQ(platform::audio_memory_held() - base, 2 * one);
  ASSERT_TRUE(engine.execute("markers.add", Json::object()));
  EXPECT_EQ(platform::audio_memory_held(), base);
  EXPECT_EQ(import("c.wav"), "imported");
  EXPECT_EQ(platform::audio_memory_held() - base, one);

  // A new session in place of this one: its audio counts no more either.
  ASSERT_TRUE(engine.execute("session.new", Json::object()));
  EXPECT_EQ(platform::audio_memory_held(), base);
  // The readers still read every minute they were sent.
  for (const auto& r : readers)
    for (const auto& [id, audio] : r->source_audio) EXPECT_EQ(audio->audio.frames(), kMinute) << id;
  readers.clear();
  EXPECT_EQ(platform::audio_memory_held(), base);
}

// The last saved session keeps no audio counted that no session, undo or
// redo step holds: the saved files hold it, and a revert reads it back from
// there. The session meanwhile counts as changed.
TEST(AudioMemory, AudioOnlyTheSavedSessionHeldStopsCounting) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav"}) write_minute_wav(dir / name);
  Engine engine(model::default_session());
  const std::uint64_t base = platform::audio_memory_held();
  for (const char* name : {"a.wav", "b.wav"})
    ASSERT_TRUE(engine.execute("file.import_audio", {{"path", (dir / name).string()}})) << name;
  const std::uint64_t two = platform::audio_memory_held() - base;
  ASSERT_TRUE(engine.execute("session.save_as", {{"path", (dir / "Song.ostp").string()}}));
  EXPECT_FALSE(engine.is_dirty());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine.execute("edit.undo", Json::object()));
  EXPECT_EQ(platform::audio_memory_held() - base, two);  // the redo steps hold it
  ASSERT_TRUE(engine.execute("markers.add", Json::object()));
  EXPECT_EQ(platform::audio_memory_held(), base);
  EXPECT_TRUE(engine.is_dirty());
  // Undoing the marker leaves the empty session, still unlike the saved one.
  ASSERT_TRUE(engine.execute("edit.undo", Json::object()));
  EXPECT_TRUE(engine.is_dirty());

  ASSERT_TRUE(engine.execute("session.revert", Json::object()));
  EXPECT_EQ(engine.session().source_audio.size(), 2u);
  EXPECT_FALSE(engine.is_dirty());
  EXPECT_EQ(platform::audio_memory_held() - base, two);
}

// A session whose media would pass the limit is not opened without them:
// the open fails as a whole and the previous session stays.
// (Other media problems only list the file as missing; the memory budget
// refuses the work instead, as every path that would pass it does.)
TEST(AudioMemory, OpeningASessionWhoseMediaPassTheLimitFails) {
  TempDir dir;
  fs::create_directories(dir / "Audio Files");
  write_minute_wav(dir / "Audio Files/minute.wav");
  model::Session s = model::default_session();
  model::Source src;
  src.id = *s.new_id();
  src.name = "minute";
  src.path = "Audio Files/minute.wav";
  s.sources.push_back(src);
  test::write_text(dir / "big.ostp", *model::session_to_json(s));

  Engine engine(model::default_session());
  const auto before = engine.snapshot();
  const std::uint64_t base = platform::audio_memory_held();
  {
    AudioMemoryRoom room(8 * kMiB);
    auto r = open_session_file(engine, dir / "big.ostp", dir / "big.ostp");
    ASSERT_FALSE(r);
    expect_refusal(r.error().text(), (dir / "Audio Files/minute.wav").string() + " needs 12 MiB");
    // What is held still counts the session open now.
    const std::string counted = "; the open session's audio counts until the new one is open";
    EXPECT_TRUE(r.error().text().ends_with(counted)) << r.error().text();
    EXPECT_EQ(engine.snapshot(), before);
    EXPECT_EQ(platform::audio_memory_held(), base);
  }
  auto opened = open_session_file(engine, dir / "big.ostp", dir / "big.ostp");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->empty());
}

// Two FLAC files that fit the room together are both taken by every path
// that decodes audio, and afterwards the program holds one copy of each:
// the share a file takes when its declared length is checked is the one
// its decode grows and its source keeps, never a second beside it.
TEST(AudioMemory, EachFileCountsOnceOnEveryPathThatDecodes) {
  OSTREL_REQUIRE_TOOL("flac");
  if (!ostrel::test::have_python_modules("zipfile")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3");
  TempDir dir;
  for (const char* name : {"a.flac", "b.flac"})
    ASSERT_TRUE(make_file("head -c " + std::to_string(kMinute * 2) +
                          " /dev/zero | flac -s --force-raw-format --endian=little --sign=signed --channels=1 "
                          "--bps=16 --sample-rate=48000 -o " + q(dir / name) + " -"));
  {
    model::Session s = model::default_session();
    for (const char* name : {"a.flac", "b.flac"}) {
      model::Source src;
      src.id = *s.new_id();
      src.name = name;
      src.path = name;
      s.sources.push_back(src);
    }
    test::write_text(dir / "Two.ostp", *model::session_to_json(s));
  }
  ASSERT_TRUE(python("import zipfile\n"
                     "with zipfile.ZipFile(" + q(dir / "Two.ostpz") + ", 'w') as z:\n"
                     "    z.write(" + q(dir / "Two.ostp") + ", 'Two.ostp')\n"
                     "    z.write(" + q(dir / "a.flac") + ", 'a.flac')\n"
                     "    z.write(" + q(dir / "b.flac") + ", 'b.flac')\n"));
  {
    GroupFile g;
    g.format = std::string(kGroupFileFormat);
    g.sample_rate = 48000;
    g.audio = {{1, "a.flac"}, {2, "b.flac"}};
    std::vector<model::Clip> lane;
    for (std::uint64_t id : {1, 2}) {
      model::Clip c;
      c.id = 10 + id;
      c.name = "c";
      c.start = std::int64_t(id) * std::int64_t(kMinute);
      c.length = std::int64_t(kMinute);
      c.content = model::AudioContent{id, 0};
      c.stretch = 1.0;
      lane.push_back(c);
    }
    g.lanes = {lane};
    test::write_text(dir / "Two.osgrp", group_file_to_text(g));
  }
  const std::string a = (dir / "a.flac").string(), b = (dir / "b.flac").string();

  auto done = [](const auto& r) { return r ? std::string("done") : r.error().text(); };
  struct Case {
    const char* path;
    std::function<std::string(Engine&)> run;
  } cases[] = {
      {"import", [&](Engine& e) { return done(e.execute("file.import_audio", {{"paths", {a, b}}})); }},
      {"one import after another",
       [&](Engine& e) {
         if (auto r = e.execute("file.import_audio", {{"path", a}}); !r) return r.error().text();
         return done(e.execute("file.import_audio", {{"path", b}}));
       }},
      {"session open",
       [&](Engine& e) {
         auto r = open_session_file(e, dir / "Two.ostp", dir / "Two.ostp");
         return !r ? r.error().text() : r->empty() ? "done" : r->front();
       }},
      {"bundle open",
       [&](Engine& e) {
         auto r = open_session_bundle(e, "Two.ostpz", test::read_bytes(dir / "Two.ostpz"));
         return !r ? r.error().text() : r->empty() ? "done" : r->front();
       }},
      {"clip group",
       [&](Engine& e) { return done(import_clip_groups(e, (dir / "Two.osgrp").string(), std::nullopt, 0)); }},
      {"sampler samples",
       [&](Engine& e) {
         if (auto r = e.execute("mix.sampler_load", {{"track", "One"}, {"path", a}}); !r) return r.error().text();
         return done(e.execute("mix.sampler_load", {{"track", "Two"}, {"path", b}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    model::Session s = model::default_session();
    for (const char* name : {"One", "Two"})
      ASSERT_TRUE(s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, name));
    Engine engine(s);
    const std::uint64_t base = platform::audio_memory_held();
    {
      // Room for the two files and a little, not for a third copy.
      AudioMemoryRoom room(2 * audio_io::held_audio_bytes(kMinute) + kMiB);
      EXPECT_EQ(c.run(engine), "done");
    }
    std::uint64_t frames = 0;
    for (const auto& [id, audio] : engine.session().source_audio) frames += audio->audio.frames();
    EXPECT_EQ(frames, 2 * kMinute);
    // One copy of each: four bytes a sample and their overview (half a byte).
    const std::uint64_t held = platform::audio_memory_held() - base;
    EXPECT_GE(held, 2 * kMinute * sizeof(float));
    EXPECT_LE(held, 2 * kMinute * 5);
  }
}

// A 16-bit PCM WAV of silence at 48 kHz, written sparse: the header, then a
// hole as long as the samples.
void write_sparse_wav(const fs::path& file, std::uint32_t channels, std::uint64_t frames) {
  const std::uint64_t data = frames * channels * 2;
  std::string h;
  auto le = [&h](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  h += "RIFF";
  le(36 + data, 4);
  h += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(channels, 2);
  le(48000, 4);
  le(48000 * channels * 2, 4);
  le(channels * 2, 2);
  le(16, 2);
  h += "data";
  le(data, 4);
  test::write_text(file, h);
  fs::resize_file(file, h.size() + data);
}

// The process's peak resident memory from the last reset on.
std::uint64_t resident_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Mended: the files of one import were decoded in turn, so those that came
// first were decoded before a later one was refused.
// One import of three files whose declared lengths pass the room together
// is refused before any of them is decoded, naming the one that does not
// fit: the process never holds the audio of the two that would.
TEST(AudioMemory, AnImportOfFilesThatCannotFitTogetherIsRefusedBeforeAnyIsDecoded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory comes on top";
#endif
  TempDir dir;
  // Five minutes of stereo: 110 MiB held each.
  constexpr std::uint64_t kFrames = 300 * 48000;
  Json paths = Json::array();
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    write_sparse_wav(dir / name, 2, kFrames);
    paths.push_back((dir / name).string());
  }
  Engine engine(model::default_session());
  const auto before = engine.snapshot();
  const std::uint64_t base = platform::audio_memory_held();
  {
    AudioMemoryRoom room(2 * audio_io::held_audio_bytes(2 * kFrames) + 8 * kMiB);
    reset_resident_peak();
    const std::uint64_t start = resident_peak();
    auto r = engine.execute("file.import_audio", {{"paths", paths}});
    const std::uint64_t peak = resident_peak();
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().text(), "c.wav needs ")) << r.error().text();
    EXPECT_NE(r.error().text().find(" of memory for its samples; the program may hold "), std::string::npos);
    EXPECT_LT(peak > start ? peak - start : 0, 32 * kMiB);
  }
  EXPECT_EQ(engine.snapshot(), before);
  EXPECT_EQ(platform::audio_memory_held(), base);
}

// A bundle file's bytes count while they are held, from its read until the
// open is done with them; one that does not fit is refused before it is read.
TEST(AudioMemory, ABundleFileCountsItsBytesWhileTheyAreHeld) {
  TempDir dir;
  const fs::path bundle = dir / "Big.ostpz";
  test::write_text(bundle, std::string(4 * kMiB, 'x'));
  const std::uint64_t base = platform::audio_memory_held();
  {
    AudioMemoryRoom room(2 * kMiB);
    auto refused = read_session_bundle_file(bundle);
    ASSERT_FALSE(refused);
    expect_refusal(refused.error().text(), bundle.string() + " needs 4 MiB");
    EXPECT_TRUE(refused.error().text().ends_with(kOpenSessionStillCounted)) << refused.error().text();
  }
  {
    auto read = read_session_bundle_file(bundle);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->bytes.size(), 4 * kMiB);
    EXPECT_EQ(platform::audio_memory_held() - base, 4 * kMiB);
  }
  EXPECT_EQ(platform::audio_memory_held(), base);
}

// Bounces one after another fill the budget; the one that would pass it is
// refused before it renders, naming the limit, and changes nothing.
TEST(AudioMemory, RendersStopAtTheLimit) {
  audio_io::DecodedAudio stereo;
  stereo.sample_rate = 48000;
  stereo.channels.assign(2, std::vector<float>(480000, 0.25f));  // 10 s
  Engine engine(AudioSession(stereo).s);
  const std::uint64_t track = engine.session().tracks.front().id;
  // Each commit holds 12 s of two channels: about 5 MiB.
  AudioMemoryRoom room(12 * kMiB);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine.execute("track.bounce", {{"tracks", {track}}})) << i;
  const auto before = engine.snapshot();
  const std::uint64_t held = platform::audio_memory_held();
  auto refused = engine.execute("track.bounce", {{"tracks", {track}}});
  ASSERT_FALSE(refused);
  expect_refusal(refused.error().text(), "the commit of `Vox` needs 5 MiB");
  EXPECT_EQ(engine.snapshot(), before);
  EXPECT_EQ(platform::audio_memory_held(), held);

  // The other renders of audio are refused alike.
  const std::uint64_t clip = engine.session().track_by_id(track)->playlists[0].clips.at(0).id;
  struct Case {
    const char* id;
    Json params;
    std::string what;
  } cases[] = {
      {"edit.consolidate", {{"tracks", {track}}, {"start", 0}, {"end", 480000}}, "consolidating `Vox` needs 4 MiB"},
      {"clip.gain_render", {{"clips", {clip}}}, "the render of `Vox` needs 4 MiB"},
  };
  for (const auto& c : cases) {
    auto r = engine.execute(c.id, c.params);
    ASSERT_FALSE(r) << c.id;
    expect_refusal(r.error().text(), c.what);
    EXPECT_EQ(engine.snapshot(), before) << c.id;
  }
}

// Offline processing takes the room for its result with the render's,
// before it renders: a stretch by 4 of 10 s needs five times the clip's
// audio, a stretch by 1.5 two and a half times, a reverse once.
TEST(AudioMemory, OfflineProcessingTakesRoomForItsResult) {
  audio_io::DecodedAudio mono;
  mono.sample_rate = 48000;
  mono.channels.assign(1, std::vector<float>(480000, 0.25f));  // 10 s, about 2 MiB held
  const model::Session session = AudioSession(mono).s;
  const std::uint64_t clip = session.tracks.front().playlists[0].clips.at(0).id;
  const auto process = [&](Engine& engine, const char* name, double ratio) {
    Json p = {{"process", name}, {"clips", {clip}}};
    if (ratio != 1.0) p["params"] = {{"ratio", ratio}};
    return engine.execute("offline_fx.process", p);
  };
  {
    Engine engine(session);
    AudioMemoryRoom room(6 * kMiB);
    const auto before = engine.snapshot();
    const std::uint64_t held = platform::audio_memory_held();
    auto refused = process(engine, "time_stretch", 4.0);
    ASSERT_FALSE(refused);
    expect_refusal(refused.error().text(), "processing `Vox` needs 10 MiB");
    EXPECT_EQ(engine.snapshot(), before);
    EXPECT_EQ(platform::audio_memory_held(), held);
  }
  for (const auto& [name, ratio] : {std::pair{"reverse", 1.0}, std::pair{"time_stretch", 1.5}}) {
    Engine engine(session);
    AudioMemoryRoom room(6 * kMiB);
    auto r = process(engine, name, ratio);
    EXPECT_TRUE(r) << name << " " << ratio << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace audio_memory_test
}  // namespace ostrel::engine
