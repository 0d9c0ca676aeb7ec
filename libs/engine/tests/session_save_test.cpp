#include "ostrel/engine/session_save.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "noise_audio.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/child_watch.hpp"

namespace ostrel::engine {
namespace session_save_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

std::vector<std::uint8_t> float_wav(const audio_io::DecodedAudio& a) {
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Float32;
  return *audio_io::encode_audio_file(a, o);
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A session whose sources live in files of `media`, saved there as
// "orig.ostp" (relative paths) so that opening it decodes them.
fs::path write_session_with_sources(const fs::path& media, const std::vector<std::string>& files) {
  model::Session s = model::default_session();
  s.name = "orig";
  std::uint64_t id = 1;
  for (const auto& f : files) {
    model::Source src;
    src.id = id++;
    src.name = fs::path(f).stem().string();
    src.path = f;
    s.sources.push_back(src);
  }
  s.next_id = id;
  test::write_text(media / "orig.ostp", *model::session_to_json(s));
  return media / "orig.ostp";
}

TEST(SessionSave, MovedFolderReopensWithEverySource) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("jq");
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  auto sine = [&](unsigned rate, double f) {
    return "-f lavfi -i " + shell_quote("sine=frequency=" + std::to_string(f) + ":sample_rate=" + std::to_string(rate) +
                                        ":duration=0.7");
  };
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 2 -b 24 " + q(media / "w24.wav") + " synth 0.6 sine 300 sine 500"));
  ASSERT_TRUE(ffmpeg(sine(48000, 220) + " -c:a flac " + q(media / "f48.flac")));
  ASSERT_TRUE(ffmpeg(sine(48000, 330) + " -c:a pcm_s16be " + q(media / "a48.aiff")));
  ASSERT_TRUE(ffmpeg(sine(44100, 440) + " -c:a flac " + q(media / "f44.flac")));
  ASSERT_TRUE(ffmpeg(sine(44100, 550) + " -c:a libmp3lame " + q(media / "m44.mp3")));
  ASSERT_TRUE(ffmpeg(sine(48000, 660) + " -c:a libvorbis " + q(media / "v48.ogg")));
  const std::vector<std::string> files = {"w24.wav", "f48.flac", "a48.aiff", "f44.flac", "m44.mp3", "v48.ogg"};
  const fs::path orig = write_session_with_sources(media, files);

  Engine engine(model::default_session());
  auto opened = open_session_file(engine, orig, orig);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->empty()) << opened->front();
  auto imported = import_audio_file("memo.wav", float_wav(noise_audio(1, 24000, 3)), 48000);
  ASSERT_TRUE(imported);
  ASSERT_TRUE(import_media_file(engine, "memo.wav", *imported, std::nullopt, std::nullopt, 0));

  const fs::path a = dir / "A";
  auto written = engine.save_to_path(a / "Song");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, files.size() + 1);
  EXPECT_EQ(engine.session_path(), a / "Song.ostp");
  EXPECT_EQ(engine.session().name, "Song");
  EXPECT_EQ(engine.session().base_dir, a);
  EXPECT_FALSE(engine.is_dirty());
  for (const auto& s : engine.session().sources) {
    EXPECT_TRUE(s.path.starts_with("Audio Files/")) << s.path;
    EXPECT_FALSE(s.unsaved);
    EXPECT_EQ(s.format, model::FileFormat::Wav);
  }

  // Every written file is a float WAV at the session rate holding the
  // source's audio.
  for (const auto& s : engine.session().sources) {
    const auto& audio = engine.session().source_audio.at(s.id)->audio;
    auto probed = probe_stream(a / s.path);
    ASSERT_TRUE(probed) << s.path;
    EXPECT_EQ((*probed)["codec_name"], "pcm_f32le") << s.path;
    EXPECT_EQ((*probed)["sample_rate"], "48000") << s.path;
    EXPECT_EQ((*probed)["channels"], audio.channels.size()) << s.path;
    EXPECT_EQ(ffmpeg_f32(a / s.path).size(), audio.frames() * audio.channels.size()) << s.path;
  }
  // 0.7 s at 44.1 kHz converted: round(30870 x 48000 / 44100).
  EXPECT_EQ(engine.session().source_audio.at(4)->audio.frames(), 33600u);

  const fs::path b = dir / "B";
  fs::rename(a, b);
  Engine reopened(model::default_session());
  auto second = open_session_file(reopened, b / "Song.ostp", b / "Song.ostp");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->empty()) << second->front();
  EXPECT_EQ(reopened.session().source_audio.size(), files.size() + 1);

  // Lossless sources at the session rate: sample for sample what ffmpeg reads.
  for (std::size_t i : {0u, 1u, 2u}) {
    const auto expected = ffmpeg_f32(media / files[i]);
    const auto& audio = reopened.session().source_audio.at(i + 1)->audio;
    ASSERT_EQ(expected.size(), audio.frames() * audio.channels.size()) << files[i];
    bool same = true;
    for (std::size_t f = 0; f < audio.frames() && same; ++f) {
      for (std::size_t c = 0; c < audio.channels.size(); ++c) {
        same = same && audio.channels[c][f] == expected[f * audio.channels.size() + c];
      }
    }
    EXPECT_TRUE(same) << files[i];
  }

  // Saving again writes nothing and backs nothing up.
  auto again = reopened.save_to_path(b / "Song.ostp");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 0u);
  EXPECT_FALSE(fs::exists(b / "Backups"));
  EXPECT_EQ(files_in(b / "Audio Files").size(), files.size() + 1);
  for (const auto& f : {b / "Song.ostp", orig}) {
    EXPECT_TRUE(run("jq -e . " + q(f) + " >/dev/null").ok()) << f;
  }
}

TEST(SessionSave, SharedAndConflictingAudioAndReuse) {
  TempDir dir;
  model::Session s = model::default_session();
  auto shared = model::make_source_audio(noise_audio(1, 480, 1));
  auto other = model::make_source_audio(noise_audio(1, 480, 2));
  auto source = [&](std::uint64_t id, std::string name, std::string path) {
    model::Source src;
    src.id = id;
    src.name = std::move(name);
    src.path = std::move(path);
    src.channels = 1;
    src.frames = 480;
    src.sample_rate = 48000;
    src.unsaved = true;
    s.sources.push_back(src);
  };
  source(1, "Vox", "Audio Files/Vox.wav");
  source(2, "Vox copy", "Audio Files/Vox copy.wav");
  source(3, "Gtr", "take.wav");
  source(4, "Gtr", "take.wav");
  s.source_audio = {{1, shared}, {2, shared}, {3, shared}, {4, other}};
  s.next_id = 5;

  // A file already holding exactly the bytes of the first write is reused.
  fs::create_directories(dir / "S/Audio Files");
  test::write_bytes(dir / "S/Audio Files/Vox.wav", float_wav(shared->audio));

  auto saved = save_session_file(s, dir / "S/s.ostp");
  ASSERT_TRUE(saved) << saved.error().text();
  const auto& out = saved->session.sources;
  EXPECT_EQ(out[0].path, "Audio Files/Vox.wav");
  EXPECT_EQ(out[1].path, "Audio Files/Vox.wav");  // one file for one audio object
  EXPECT_EQ(out[2].path, "Audio Files/Vox.wav");
  EXPECT_EQ(out[3].path, "Audio Files/Gtr.wav");
  EXPECT_EQ(saved->audio_written, 1u);
  EXPECT_EQ(files_in(dir / "S/Audio Files").size(), 2u);
  EXPECT_EQ(s.sources[0].path, "Audio Files/Vox.wav");  // the caller's session is untouched
  EXPECT_TRUE(s.sources[0].unsaved);

  // Same path, different audio, names that sanitise alike: stem and stem_01;
  // a name taken by a different file is skipped.
  model::Session t = model::default_session();
  t.sources = {s.sources[2], s.sources[3]};
  t.sources[0].name = "Bass/DI?";
  t.sources[1].name = "Bass:DI*";
  t.source_audio = {{3, shared}, {4, other}};
  fs::create_directories(dir / "T/Audio Files");
  test::write_text(dir / "T/Audio Files/Bass_DI_.wav", "something else");
  auto second = save_session_file(t, dir / "T/t.ostp");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->session.sources[0].path, "Audio Files/Bass_DI__01.wav");
  EXPECT_EQ(second->session.sources[1].path, "Audio Files/Bass_DI__02.wav");
  EXPECT_EQ(second->audio_written, 2u);
  EXPECT_EQ(test::read_text(dir / "T/Audio Files/Bass_DI_.wav"), "something else");
}

// Audio that lives only in memory is streamed into its file, and a file
// found under its name is compared a block at a time: a save holds no
// second copy of the audio it writes (32 MiB here), in a child whose peak
// resident memory is measured.
TEST(SessionSave, AudioIsWrittenAndComparedWithoutACopyOfIt) {
  TempDir dir;
  // Two channels of 4 Mi frames, with a last block shorter than the others.
  constexpr std::size_t kFrames = (std::size_t{4} << 20) + 1000;
  audio_io::DecodedAudio audio = noise_audio(1, kFrames, 7);
  audio.channels.push_back(noise_audio(1, kFrames, 8).channels[0]);
  model::Session s = model::default_session();
  model::Source src;
  src.id = 1;
  src.name = "Long";
  src.path = "take.wav";
  src.unsaved = true;
  s.sources.push_back(src);
  s.source_audio[1] = model::make_source_audio(std::move(audio));
  s.next_id = 2;
  const std::vector<std::uint8_t> wav = float_wav(s.source_audio[1]->audio);

  // The same length with one sample of the last block changed is another file.
  std::vector<std::uint8_t> changed = wav;
  changed[changed.size() - 3] ^= 0x40;
  for (const char* folder : {"B/Audio Files", "C/Audio Files"}) fs::create_directories(dir / folder);
  test::write_bytes(dir / "B/Audio Files/Long.wav", wav);
  test::write_bytes(dir / "C/Audio Files/Long.wav", changed);
  struct Case {
    const char* target;
    std::string expect;  // the source's path and the count of files written
  } cases[] = {
      {"A/a.ostp", "Audio Files/Long.wav 1"},
      {"B/b.ostp", "Audio Files/Long.wav 0"},
      {"C/c.ostp", "Audio Files/Long_01.wav 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto report = test::run_in_child([&] {
      auto saved = save_session_file(s, dir / c.target);
      if (!saved) return saved.error().text();
      return saved->session.sources[0].path + " " + std::to_string(saved->audio_written);
    });
    ASSERT_TRUE(report.finished);
    EXPECT_EQ(report.result, c.expect);
    EXPECT_LT(report.peak_growth_kib, 8 * 1024 + test::kSanitizerHeldBackKib) << "peak resident growth in KiB";
    const fs::path written = (dir / c.target).parent_path() / c.expect.substr(0, c.expect.rfind(' '));
    EXPECT_TRUE(test::read_bytes(written) == wav) << written;
  }
  EXPECT_TRUE(test::read_bytes(dir / "C/Audio Files/Long.wav") == changed);
}

TEST(SessionSave, ExtensionsNamesAndTheFileLeftBehind) {
  TempDir dir;
  EXPECT_EQ(ensure_session_extension(dir / "Song"), dir / "Song.ostp");
  EXPECT_EQ(ensure_session_extension(dir / "x.json"), dir / "x.json");
  EXPECT_EQ(ensure_session_extension(dir / "x."), dir / "x.");
  EXPECT_EQ(ensure_session_extension(dir / ".mix"), dir / ".mix.ostp");
  test::write_text(dir / "Plain", "");
  EXPECT_EQ(ensure_session_extension(dir / "Plain"), dir / "Plain");

  model::Session s = model::default_session();
  auto json = save_session_file(s, dir / "x.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->path, dir / "x.json");
  EXPECT_EQ(json->session.name, "x");
  auto bare = save_session_file(s, dir / "My Song");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, dir / "My Song.ostp");
  EXPECT_EQ(bare->session.name, "My Song");
  EXPECT_EQ(bare->session.base_dir, dir.path());
  EXPECT_FALSE(fs::exists(dir / "Audio Files"));
  // The folder is known in memory only.
  const std::string text = test::read_text(dir / "My Song.ostp");
  EXPECT_EQ(text.find(dir.path().string()), std::string::npos);
  EXPECT_FALSE(model::session_from_json(text)->base_dir);
  for (const auto& f : files_in(dir.path())) EXPECT_EQ(f.string().find(".tmp"), std::string::npos) << f;
}

TEST(SessionSave, BackupsOnlyOnChangeAndThePermissionsStay) {
  TempDir dir;
  Engine engine(model::default_session());
  const fs::path file = dir / "Song.ostp";
  ASSERT_TRUE(engine.save_to_path(file));
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(engine.save_to_path(file));
  EXPECT_FALSE(fs::exists(dir / "Backups"));

  engine.session_mut().comments = "changed";
  EXPECT_TRUE(engine.is_dirty());
  ASSERT_TRUE(engine.save_to_path(file));
  EXPECT_FALSE(engine.is_dirty());
  EXPECT_TRUE(fs::exists(dir / "Backups/Song backup 1.ostp"));
  EXPECT_EQ(test::read_text(dir / "Backups/Song backup 1.ostp").find("changed"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A "Backups" that the user made a link to a folder elsewhere is followed as
// a whole: every save numbers, writes and prunes its backups there.
TEST(SessionSave, BackupsThroughALinkTheUserMadeAreNumberedAndPruned) {
  TempDir dir;
  fs::create_directories(dir / "Song");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Song" / "Backups");
  const fs::path file = dir / "Song" / "Song.ostp";
  Engine engine(model::default_session());
  ASSERT_TRUE(engine.execute("session.save_as", {{"path", file.string()}}));
  auto backups = [&] {
    std::vector<std::string> names;
    for (const auto& f : files_in(dir / "elsewhere")) names.push_back(f.filename().string());
    return names;
  };
  auto numbered = [](int from, int to) {
    std::vector<std::string> names;
    for (int n = from; n <= to; ++n) names.push_back(fmt::format("Song backup {}.ostp", n));
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int save = 1; save <= 12; ++save) {
    engine.session_mut().comments = fmt::format("save {}", save);
    auto saved = engine.execute("session.save", nlohmann::json::object());
    ASSERT_TRUE(saved) << saved.error().text();
    if (save == 4) {
      EXPECT_EQ(backups(), numbered(1, 4));
    }
  }
  EXPECT_EQ(backups(), numbered(3, 12));
  // The newest backup holds the file as the save before the last left it.
  EXPECT_NE(test::read_text(dir / "elsewhere" / "Song backup 12.ostp").find("save 11"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir / "Song" / "Backups"));
}

// A media file changed on the disk under an open session no longer holds
// the audio in memory: the save writes that audio again under a new name,
// says so, and leaves the changed file as it found it.
TEST(SessionSave, AMediaFileChangedOnTheDiskIsWrittenAgainFromMemory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // none: left alone
    bool written_again;
  };
  auto set_mtime = [](const fs::path& f) {
    timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases{
      {"left alone", nullptr, false},
      {"touched, its bytes as they were", set_mtime, false},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, 100); }, true},
      {"rewritten in place at its length",
       [&](const fs::path& f) {
         test::write_text(f, std::string(fs::file_size(f), '\0'));
         set_mtime(f);
       },
       true},
      {"replaced by another file",
       [](const fs::path& f) {
         const fs::path other = f.parent_path() / "other.wav";
         test::write_bytes(other, float_wav(noise_audio(1, 4800, 7)));
         fs::rename(other, f);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir / "Song" / "Song.ostp";
    const fs::path media = dir / "Song" / "Audio Files" / "kick.wav";
    const audio_io::DecodedAudio kick = noise_audio(1, 48000, 3);
    {
      Engine maker(model::default_session());
      ASSERT_TRUE(store_rendered_audio(maker.session_mut(), "kick", kick, std::nullopt, model::FileFormat::Wav));
      ASSERT_TRUE(maker.save_to_path(file));
    }
    Engine engine(model::default_session());
    ASSERT_TRUE(open_session_file(engine, file, file));
    std::string changed;
    if (c.change) {
      c.change(media);
      changed = test::read_text(media);
    }
    auto saved = engine.execute("session.save", nlohmann::json::object());
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    if (!c.written_again) {
      EXPECT_EQ((*saved)["audio_files_written"], 0);
      EXPECT_FALSE(saved->contains("changed_media_rewritten"));
    } else {
      EXPECT_EQ((*saved)["audio_files_written"], 1);
      EXPECT_EQ((*saved)["changed_media_rewritten"],
                nlohmann::json::parse(R"([{"was": "Audio Files/kick.wav", "now": "Audio Files/kick_01.wav"}])"));
      EXPECT_EQ(test::read_text(media), changed) << "the changed file is left as it was";
    }
    // Opened again, the session plays the audio it held.
    Engine reopened(model::default_session());
    auto missing = open_session_file(reopened, file, file);
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty()) << missing->front();
    const model::Session& s = reopened.session();
    ASSERT_EQ(s.sources.size(), 1u);
    EXPECT_EQ(s.sources[0].path, c.written_again ? "Audio Files/kick_01.wav" : "Audio Files/kick.wav");
    ASSERT_TRUE(s.source_audio.count(s.sources[0].id));
    EXPECT_EQ(s.source_audio.at(s.sources[0].id)->audio.channels, kick.channels);
    // And a save after that finds the new file as it wrote it.
    auto again = reopened.execute("session.save", nlohmann::json::object());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["audio_files_written"], 0);
  }
}

// What a save killed midway leaves beside the session goes with the next save
// or open; a save another live process has in progress stays.
TEST(SessionSave, LeftoversOfKilledSavesAreCleared) {
  TempDir dir;
  Engine engine(model::default_session());
  const fs::path file = dir / "Song.ostp";
  ASSERT_TRUE(engine.save_to_path(file));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto temp = [&](pid_t pid) { return dir / (".Song.ostp." + std::to_string(pid) + ".0123456789abcdef.tmp"); };
  test::write_text(temp(child), "{\"format_version\": 1, \"na");
  test::write_text(temp(::getppid()), "in progress");
  ASSERT_TRUE(engine.save_to_path(file));
  EXPECT_FALSE(fs::exists(temp(child)));
  EXPECT_TRUE(fs::exists(temp(::getppid())));

  test::write_text(temp(child), "cut short");
  Engine other(model::default_session());
  ASSERT_TRUE(open_session_file(other, file, file));
  EXPECT_FALSE(fs::exists(temp(child)));
}

TEST(SessionSave, FailureChangesNothing) {
  TempDir dir;
  Engine engine(model::default_session());
  const fs::path file = dir / "Song.ostp";
  ASSERT_TRUE(engine.save_to_path(file));
  const std::string before = test::read_text(file);
  auto imported = import_audio_file("memo.wav", float_wav(noise_audio(1, 480, 5)), 48000);
  ASSERT_TRUE(imported);
  ASSERT_TRUE(import_media_file(engine, "memo.wav", *imported, std::nullopt, std::nullopt, 0));
  auto snapshot = engine.snapshot();
  const auto revision = engine.revision();
  test::write_text(dir / "Audio Files", "a file where the folder belongs");

  auto failed = engine.save_to_path(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CommandError::Kind::Failed);
  EXPECT_EQ(engine.snapshot(), snapshot);
  EXPECT_EQ(engine.revision(), revision);
  EXPECT_TRUE(engine.is_dirty());
  EXPECT_EQ(test::read_text(file), before);
}

// Every file and folder below `dir`, relative to it.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// An engine whose session holds audio in memory only, so a save writes it:
// "small" (2 KB of WAV) before "big" (192 KB).
Engine engine_with_unsaved_audio() {
  model::Session s = model::default_session();
  EXPECT_TRUE(store_rendered_audio(s, "small", noise_audio(1, 480, 1), std::nullopt, model::FileFormat::Wav));
  EXPECT_TRUE(store_rendered_audio(s, "big", noise_audio(1, 48000, 2), std::nullopt, model::FileFormat::Wav));
  return Engine(std::move(s));
}

// Mended: a save refused at its end (a FIFO as the target) had already
// written the session's audio beside it. The target is checked first.
TEST(SessionSave, ATargetThatCannotTakeTheSessionIsRefusedBeforeAnyAudio) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.ostp").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.ostp");
  test::write_text(dir / "file", "x");
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  struct Case {
    fs::path target;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir / "fifo.ostp", (dir / "fifo.ostp").string() + ": not a regular file"},
      {dir / "folder.ostp", (dir / "folder.ostp").string() + ": not a regular file"},
      {dir / "file" / "Song.ostp", (dir / "file").string() + ": Not a directory (os error 20)"},
  };
  if (::geteuid() != 0) {  // the superuser writes in any folder
    cases.push_back({dir / "ro" / "Song.ostp", (dir / "ro").string() + ": Permission denied (os error 13)"});
    cases.push_back({dir / "ro" / "new" / "Song", (dir / "ro").string() + ": Permission denied (os error 13)"});
  }
  const auto before = tree(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    Engine engine = engine_with_unsaved_audio();
    auto saved = engine.save_to_path(c.target);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_FALSE(engine.session_path());
  }
  ::chmod((dir / "ro").c_str(), 0755);
}

// Mended: audio written by a save that failed later stayed behind. What the
// save created (files, folders) goes again; what was there before stays.
TEST(SessionSave, AFailedSaveRemovesWhatItWroteAndNothingElse) {
  TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B" / "Audio Files");
  test::write_text(dir / "B" / "Audio Files" / "keep.wav", "there before");
  fs::create_directories(dir / "C");
  const fs::path targets[] = {dir / "A" / "Song.ostp", dir / "B" / "Song.ostp",
                              dir / "C" / "new" / "deeper" / "Song.ostp"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    const auto before = tree(dir.path());
    Engine engine = engine_with_unsaved_audio();
    // Writes past 64 KiB fail, as a full disk would: "small" is written,
    // "big" is not.
    auto saved = [&] {
      ostrel::test::ScopedFileSizeLimit limit(64 * 1024);
      EXPECT_TRUE(limit.ok());
      return engine.save_to_path(target);
    }();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(),
              (target.parent_path() / "Audio Files" / "big.wav").string() + ": File too large (os error 27)");
    EXPECT_EQ(tree(dir.path()), before);
    // Without the limit the same save goes through.
    ASSERT_TRUE(engine.save_to_path(target)) << target;
    EXPECT_TRUE(fs::exists(target.parent_path() / "Audio Files" / "small.wav"));
  }
  EXPECT_EQ(test::read_text(dir / "B" / "Audio Files" / "keep.wav"), "there before");
}

// Mended: a killed save left a partial media file under its name, which the
// next save never swept (it wrote "big_01.wav" beside it).
// A save killed while it writes a media file (here by the file-size
// limit's signal, as a kill or a power cut would stop it) leaves no partial
// file under the media's name: the file is written under a temporary name,
// which the next save sweeps before it writes the media under its own name.
TEST(SessionSave, AMediaFileCutShortByAKillIsNeverNamedAndTheNextSaveSweepsIt) {
  TempDir dir;
  const fs::path target = dir / "Song.ostp";
  Engine engine = engine_with_unsaved_audio();
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit no_core{0, 0}, small{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)engine.save_to_path(target);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const fs::path audio = dir / "Audio Files";
  EXPECT_TRUE(fs::exists(audio / "small.wav"));
  EXPECT_FALSE(fs::exists(audio / "big.wav")) << "a partial file under the media's name";
  EXPECT_EQ(files_in(audio).size(), 2u);

  auto saved = engine.save_to_path(target);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, 1u) << "small.wav, whole and identical, is taken as it is";
  EXPECT_EQ(files_in(audio), (std::vector<fs::path>{audio / "big.wav", audio / "small.wav"}));
  auto decoded = audio_io::decode_audio_file(test::read_bytes(audio / "big.wav"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->audio.frames(), 48000u);
}

TEST(SessionSave, MissingSourcesKeepPointingAtTheOldPlace) {
  TempDir dir;
  fs::create_directories(dir / "A/Audio Files");
  test::write_bytes(dir / "A/Audio Files/here.wav", float_wav(noise_audio(1, 480, 1)));
  const fs::path song = write_session_with_sources(dir / "A", {"Audio Files/here.wav", "Audio Files/gone.wav"});
  Engine engine(model::default_session());
  auto missing = open_session_file(engine, song, song);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);

  auto written = engine.save_to_path(dir / "B/Song.ostp");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(engine.session().sources[0].path, "Audio Files/here.wav");
  EXPECT_EQ(engine.session().sources[1].path, (dir / "A/Audio Files/gone.wav").string());
  EXPECT_TRUE(fs::exists(dir / "B/Audio Files/here.wav"));
}

TEST(SessionSave, ARecoveredCopyBelongsToItsSessionFolder) {
  TempDir dir;
  fs::create_directories(dir / "Song/Audio Files");
  fs::create_directories(dir / "autosave");
  // 16-bit, so that writing the audio again would not find an identical file.
  audio_io::EncodeOptions int16;
  int16.encoding = audio_io::SampleEncoding::Int16;
  test::write_bytes(dir / "Song/Audio Files/a.wav", *audio_io::encode_audio_file(noise_audio(1, 480, 1), int16));
  const fs::path song = write_session_with_sources(dir / "Song", {"Audio Files/a.wav"});
  fs::copy_file(song, dir / "autosave/session.ostp");

  Engine engine(model::default_session());
  auto missing = open_session_file(engine, dir / "autosave/session.ostp", song);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(engine.session().base_dir, dir / "Song");
  auto written = engine.save_to_path(song);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(files_in(dir / "Song/Audio Files").size(), 1u);
  EXPECT_EQ(engine.session().sources[0].path, "Audio Files/a.wav");
}

TEST(SessionSave, WhichSavesWouldReplaceAnotherFile) {
  TempDir dir;
  test::write_text(dir / "Mine.ostp", "{}");
  test::write_text(dir / "Other.ostp", "{}");
  fs::create_symlink(dir / "Mine.ostp", dir / "Alias.ostp");
  Engine engine(model::default_session());
  EXPECT_TRUE(dispatch_save_command(engine, "session.save", dir / "Mine.ostp"));  // no path yet
  engine.set_session_path(dir / "Mine.ostp");
  struct Case {
    const char* id;
    const char* file;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"session.save", "Mine.ostp", false},
                                         {"session.save_as", "Alias.ostp", false},
                                         {"session.save_copy", "Other.ostp", true},
                                         {"session.save", "New.ostp", false},
                                         {"session.save_template", "Mine.ostp", true},
                                         {"file.export_session_text", "Other.ostp", true},
                                         {"file.export_selected_tracks_as_session", "New.ostp", false},
                                         {"edit.cut", "Other.ostp", false}}) {
    EXPECT_EQ(dispatch_save_command(engine, c.id, dir / c.file), c.expected) << c.id << " " << c.file;
  }
  engine.set_session_path(fs::path(dir.path()) / "." / "Mine.ostp");
  EXPECT_FALSE(dispatch_save_command(engine, "session.save", dir / "Mine.ostp"));
}

}  // namespace
}  // namespace session_save_test
}  // namespace ostrel::engine
