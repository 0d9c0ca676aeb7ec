// The autosave thread's timing, driven by a clock the test moves, and what
// one write leaves in its folder.
#include "ostrel/engine/autosave.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autosave_fixture.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "media_oracle.hpp"
#include "ostrel/engine/autosave_folder.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/model/session_file.hpp"

namespace autosave_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

std::string folder_session_name(const fs::path& folder) {
  auto s = model::session_from_json(test::read_text(folder / "session.ostp"));
  return s ? s->name : "<unreadable>";
}

bool is_locked(const fs::path& folder) { return !AutosaveLock::acquire(folder).has_value(); }

}  // namespace

TEST(AutosaveThread, FiftySnapshotsWithinASecondGiveOneWriteOneSecondAfterThePrevious) {
  test::TempDir dir;
  ManualClock clock;
  WriteLog log;
  {
    AutosaveHandle h = start_autosave(dir / "Autosave", logged(clock, log));
    // The very first snapshot is written at once.
    send_autosave_snapshot(h, snapshot_of(named_session("s0")));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.time(0), 0ms);
    for (int i = 1; i <= 50; ++i) {
      clock.set(std::chrono::milliseconds(4 * i));
      send_autosave_snapshot(h, snapshot_of(named_session("s" + std::to_string(i))));
    }
    clock.set(999ms);
    EXPECT_EQ(log.count(), 1u);
    clock.set(1000ms);
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_EQ(log.name(1), "s50");
    EXPECT_EQ(log.time(1), 1000ms);
    // Nothing left: a flush writes nothing more.
    ASSERT_TRUE(flush_autosave(h).has_value());
    EXPECT_EQ(log.count(), 2u);
    EXPECT_EQ(folder_session_name(only_folder(dir / "Autosave")), "s50");

    // After a quiet second the next snapshot goes out at once.
    clock.set(5000ms);
    send_autosave_snapshot(h, snapshot_of(named_session("late")));
    ASSERT_TRUE(log.wait_for(3));
    EXPECT_EQ(log.time(2), 5000ms);
  }
  EXPECT_EQ(log.count(), 3u);
}

TEST(AutosaveThread, FlushWritesAtOnceAndAnswersTheOutcome) {
  test::TempDir dir;
  ManualClock clock;
  WriteLog log;
  // A root that is a file: every write fails.
  test::write_text(dir / "blocked", "x");
  AutosaveHandle h = start_autosave(dir / "blocked", logged(clock, log));
  // Nothing pending, nothing attempted: success without a write.
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_EQ(log.count(), 0u);

  send_autosave_snapshot(h, snapshot_of(named_session("a")));
  ASSERT_TRUE(log.wait_for(1));
  // Pending within the second: the flush writes it without waiting.
  clock.set(10ms);
  send_autosave_snapshot(h, snapshot_of(named_session("b")));
  auto r = flush_autosave(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(log.count(), 2u);
  EXPECT_EQ(r.error().text().rfind((dir / "blocked").string() + ": ", 0), 0u) << r.error().text();
  // The caller reports it: the slot is empty.
  EXPECT_FALSE(h.last_failure().take().has_value());
  // The failed outcome is answered again while nothing new was attempted...
  EXPECT_FALSE(flush_autosave(h).has_value());
  // ...and forgotten after a Close.
  send_autosave_snapshot(h, AutosaveSnapshot{AutosaveSnapshot::Close{false}});
  EXPECT_TRUE(flush_autosave(h).has_value());
}

TEST(AutosaveThread, CloseKeepsOrDeletesTheFolder) {
  test::TempDir dir;
  ManualClock clock;
  WriteLog log;
  const fs::path root = dir / "Autosave";
  AutosaveHandle h = start_autosave(root, logged(clock, log));

  // Nothing written yet: nothing on disk and nothing to delete.
  send_autosave_snapshot(h, AutosaveSnapshot{AutosaveSnapshot::Close{false}});
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_FALSE(fs::exists(root));

  // A kept folder holds the snapshot pending at the Close and is unlocked.
  send_autosave_snapshot(h, snapshot_of(named_session("first")));
  ASSERT_TRUE(log.wait_for(1));
  clock.set(100ms);
  send_autosave_snapshot(h, snapshot_of(named_session("pending")));
  send_autosave_snapshot(h, AutosaveSnapshot{AutosaveSnapshot::Close{true}});
  ASSERT_TRUE(flush_autosave(h).has_value());
  const fs::path kept = only_folder(root);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(folder_session_name(kept), "pending");
  EXPECT_FALSE(is_locked(kept));
  ASSERT_EQ(list_autosaves(root).size(), 1u);

  // The next snapshot opens a new folder; a Close without keep deletes it.
  clock.set(3000ms);
  send_autosave_snapshot(h, snapshot_of(named_session("next")));
  ASSERT_TRUE(flush_autosave(h).has_value());
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(root)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 2u);
  const fs::path live = folders[0] == kept ? folders[1] : folders[0];
  EXPECT_TRUE(is_locked(live));
  send_autosave_snapshot(h, AutosaveSnapshot{AutosaveSnapshot::Close{false}});
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(AutosaveThread, AStoppedHandleDropsMessagesAndReportsIt) {
  test::TempDir dir;
  AutosaveHandle h = start_autosave(dir / "Autosave");
  AutosaveHandle moved = std::move(h);
  send_autosave_snapshot(h, snapshot_of(named_session("lost")));
  EXPECT_EQ(h.last_failure().take(), std::optional<std::string>("the autosave thread stopped"));
  auto r = flush_autosave(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the autosave thread stopped");
  EXPECT_FALSE(h.last_failure().take().has_value());
  EXPECT_FALSE(fs::exists(dir / "Autosave"));
}

TEST(AutosaveThread, DroppingTheHandleWritesWhatIsPendingBeforeItReturns) {
  test::TempDir dir;
  ManualClock clock;
  WriteLog log;
  {
    AutosaveHandle h = start_autosave(dir / "Autosave", logged(clock, log));
    send_autosave_snapshot(h, snapshot_of(named_session("first")));
    ASSERT_TRUE(log.wait_for(1));
    clock.set(200ms);
    send_autosave_snapshot(h, snapshot_of(named_session("last")));
  }
  EXPECT_EQ(log.count(), 2u);
  const fs::path folder = only_folder(dir / "Autosave");
  EXPECT_EQ(folder_session_name(folder), "last");
  EXPECT_FALSE(is_locked(folder));  // the thread ended: offered at the next start
}

TEST(AutosaveFolder, NamesAreSafeTimedAndCountedUpWhenTaken) {
  EXPECT_EQ(autosave_folder_name("My Song", 1765000000123, 4242), "My Song 1765000000123-4242");
  EXPECT_EQ(autosave_folder_name("../a/b?", 0, 1), "_a_b_ 0-1");
  EXPECT_EQ(autosave_folder_name("", 5, 6), "untitled 5-6");
  EXPECT_EQ(autosave_temp_sibling("/x/session.ostp"), fs::path("/x/session.tmp"));
  EXPECT_EQ(autosave_temp_sibling("/x/origin"), fs::path("/x/origin.tmp"));
  EXPECT_EQ(autosave_temp_sibling("/x/recording.json"), fs::path("/x/recording.tmp"));

  test::TempDir dir;
  ManualClock clock;
  WriteLog log;
  const fs::path root = dir / "Autosave";
  const std::string base = autosave_folder_name("My Song", clock.wall, static_cast<std::uint32_t>(::getpid()));
  fs::create_directories(root / base);
  fs::create_directories(root / (base + "-2"));
  AutosaveHandle h = start_autosave(root, logged(clock, log));
  send_autosave_snapshot(h, snapshot_of(named_session("My Song")));
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_TRUE(fs::exists(root / (base + "-3") / "session.ostp"));
  EXPECT_TRUE(is_locked(root / (base + "-3")));
  // The names in the way are left alone; nothing else was made.
  EXPECT_TRUE(fs::is_empty(root / base));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);

  // Mended: a long name in three-byte letters made a folder name longer than
  // a file name may be, so such a session was never autosaved.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xE6\xBC\xA2";
  const fs::path other_root = dir / "Other";
  AutosaveHandle other = start_autosave(other_root);
  send_autosave_snapshot(other, snapshot_of(named_session(han)));
  auto written = flush_autosave(other);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  const auto made = fs::directory_iterator(other_root);
  ASSERT_NE(made, fs::directory_iterator());
  EXPECT_TRUE(made->path().filename().native().starts_with(han.substr(0, 198) + " "));
  EXPECT_TRUE(fs::exists(made->path() / "session.ostp"));
}

// Mend (issue 32): the origin is written absolute.
TEST(AutosaveFolder, HoldsAnAbsoluteOriginAndTheAudioThatLivesOnlyInMemory) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  // A saved session beside its media: a file on disk is referred to, not copied.
  fs::create_directories(dir / "song" / "Audio Files");
  test::write_text(dir / "song" / "Audio Files" / "on disk.wav", "x");
  auto s = std::make_shared<model::Session>(model::default_session());
  s->name = "Song";
  model::Source disk;
  disk.id = *s->new_id();
  disk.name = "on disk";
  disk.path = "Audio Files/on disk.wav";
  s->sources.push_back(disk);
  // Two renders named alike that exist only in memory.
  ASSERT_TRUE(store_rendered_audio(*s, "Take", ramp(2, 1000), std::nullopt, model::FileFormat::Wav));
  ASSERT_TRUE(store_rendered_audio(*s, "Take", ramp(1, 500), std::nullopt, model::FileFormat::Wav));

  // The session path as given relative to the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  AutosaveHandle h = start_autosave(root);
  send_autosave_snapshot(h, snapshot_of(s, fs::path("song/Song.ostp")));
  auto flushed = flush_autosave(h);
  fs::current_path(cwd);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().text();

  const fs::path folder = only_folder(root);
  EXPECT_EQ(test::read_text(folder / "origin"), (dir / "song" / "Song.ostp").string());
  auto copy = model::session_from_json(test::read_text(folder / "session.ostp"));
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->sources.size(), 3u);
  EXPECT_EQ(copy->sources[0].path, (dir / "song" / "Audio Files" / "on disk.wav").string());
  EXPECT_FALSE(copy->sources[0].unsaved);
  EXPECT_EQ(copy->sources[1].path, (folder / "Audio Files" / "Take 1.wav").string());
  EXPECT_EQ(copy->sources[2].path, (folder / "Audio Files" / "Take 2.wav").string());
  EXPECT_TRUE(copy->sources[1].unsaved && copy->sources[2].unsaved);
  EXPECT_FALSE(fs::exists(folder / "Audio Files" / "on disk.wav"));
  // The shared snapshot itself is untouched.
  EXPECT_EQ(s->sources[0].path, "Audio Files/on disk.wav");
  // No temporary siblings are left.
  EXPECT_FALSE(fs::exists(folder / "session.tmp"));
  EXPECT_FALSE(fs::exists(folder / "origin.tmp"));

  if (!test::have_oracle_tool("ffprobe")) return;
  auto probe = probe_stream(folder / "Audio Files" / "Take 1.wav");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*probe)["codec_name"], "pcm_f32le");
  EXPECT_EQ((*probe)["channels"], 2);
  EXPECT_EQ((*probe)["duration_ts"], 1000);
}

TEST(AutosaveFolder, MediaIsWrittenOnceReplacedWithANewNumberAndOldFilesGo) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  auto s = std::make_shared<model::Session>(model::default_session());
  auto id = store_rendered_audio(*s, "Vox", ramp(1, 800), std::nullopt, model::FileFormat::Wav);
  ASSERT_TRUE(id);
  ManualClock clock;
  WriteLog log;
  AutosaveHandle h = start_autosave(root, logged(clock, log));
  for (int i = 0; i < 10; ++i) {
    clock.set(std::chrono::seconds(2 * i));
    send_autosave_snapshot(h, snapshot_of(s));
    ASSERT_TRUE(flush_autosave(h).has_value());
  }
  EXPECT_EQ(log.count(), 10u);
  const fs::path media = only_folder(root) / "Audio Files";
  const auto first_write = fs::last_write_time(media / "Vox 1.wav");
  EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1);

  // New audio for the same source: the next number, the old file removed.
  auto replaced = std::make_shared<model::Session>(*s);
  replaced->source_audio[*id] = model::make_source_audio(ramp(1, 900));
  clock.set(30s);
  send_autosave_snapshot(h, snapshot_of(replaced));
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_FALSE(fs::exists(media / "Vox 1.wav"));
  EXPECT_TRUE(fs::exists(media / "Vox 2.wav"));
  (void)first_write;

  // Audio gone from the session: its file goes too.
  auto without = std::make_shared<model::Session>(*replaced);
  without->sources.clear();
  without->source_audio.clear();
  clock.set(40s);
  send_autosave_snapshot(h, snapshot_of(without));
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_TRUE(fs::is_empty(media));
}

// Names and sizes of the files under `Audio Files`.
std::map<std::string, std::uintmax_t> media_files(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "Audio Files", ec)) out[e.path().filename()] = e.file_size();
  return out;
}

// The media file names `session.ostp` gives its sources.
std::vector<std::string> named_media(const fs::path& folder) {
  std::vector<std::string> out;
  auto copy = model::session_from_json(test::read_text(folder / "session.ostp"));
  if (copy)
    for (const auto& source : copy->sources) out.push_back(fs::path(source.path).filename());
  return out;
}

// Mended: a failed write forgot the media of the last good one, so the next
// write copied every in-memory source again under new numbers and left the
// old files named by nothing.
TEST(AutosaveFolder, AFailedWriteKeepsTheMediaOfTheLastGoodOneAndTakesBackItsOwn) {
  enum class Failure { FolderAtSessionTmp, FileSizeLimit };
  struct Row {
    const char* what;
    Failure failure;
    bool new_audio;  // the failing snapshot brings new audio for the source
  };
  const Row rows[] = {
      {"same audio, a folder in the way of session.tmp", Failure::FolderAtSessionTmp, false},
      {"new audio, a folder in the way of session.tmp", Failure::FolderAtSessionTmp, true},
      {"new audio, a file size limit part-way through the media", Failure::FileSizeLimit, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path root = dir / "Autosave";
    auto s = std::make_shared<model::Session>(model::default_session());
    auto id = store_rendered_audio(*s, "Vox", ramp(1, 800), std::nullopt, model::FileFormat::Wav);
    ASSERT_TRUE(id);
    ManualClock clock;
    WriteLog log;
    AutosaveHandle h = start_autosave(root, logged(clock, log));
    send_autosave_snapshot(h, snapshot_of(s));
    ASSERT_TRUE(flush_autosave(h).has_value());
    const fs::path folder = only_folder(root);
    const auto good_media = media_files(folder);
    const auto good_names = named_media(folder);
    ASSERT_EQ(good_names, std::vector<std::string>{"Vox 1.wav"});

    auto next = s;
    if (row.new_audio) {
      next = std::make_shared<model::Session>(*s);
      next->source_audio[*id] = model::make_source_audio(ramp(1, row.failure == Failure::FileSizeLimit ? 200000 : 900));
    }
    clock.set(2s);
    if (row.failure == Failure::FolderAtSessionTmp) {
      fs::create_directory(folder / "session.tmp");
      send_autosave_snapshot(h, snapshot_of(next));
      EXPECT_FALSE(flush_autosave(h).has_value());
      fs::remove(folder / "session.tmp");
    } else {
      // Writes past 64 KiB fail, as on a full disk: the WAV is cut short.
      auto failed = [&] {
        test::ScopedFileSizeLimit limit(64 * 1024);
        EXPECT_TRUE(limit.ok());
        send_autosave_snapshot(h, snapshot_of(next));
        return flush_autosave(h);
      }();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().text(), (folder / "Audio Files").string() + ": File too large (os error 27)");
    }
    // What the last good write left is there, and only that.
    EXPECT_EQ(media_files(folder), good_media);
    EXPECT_EQ(named_media(folder), good_names);

    // The next good write reuses the file of the very same audio, or writes
    // the new audio once and lets the old file go.
    clock.set(4s);
    send_autosave_snapshot(h, snapshot_of(next));
    ASSERT_TRUE(flush_autosave(h).has_value());
    const auto names = named_media(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(media_files(folder).size(), 1u);
    EXPECT_TRUE(media_files(folder).count(names[0]));
    if (!row.new_audio) {
      EXPECT_EQ(media_files(folder), good_media);
      EXPECT_EQ(names, good_names);
    }
  }
}

// Mended: a file the autosave wrote was named again without looking at
// what its name held by then.
// A media file the autosave wrote before is named again only while it is
// still that file: one removed or put in place by someone else is written
// anew under the next number, and the other file is left alone.
TEST(AutosaveFolder, MediaRemovedOrReplacedByHandIsWrittenAgain) {
  enum class Meanwhile { Removed, ReplacedByAnother };
  for (const Meanwhile meanwhile : {Meanwhile::Removed, Meanwhile::ReplacedByAnother}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    test::TempDir dir;
    const fs::path root = dir / "Autosave";
    auto s = std::make_shared<model::Session>(model::default_session());
    ASSERT_TRUE(store_rendered_audio(*s, "Vox", ramp(1, 800), std::nullopt, model::FileFormat::Wav));
    ManualClock clock;
    WriteLog log;
    AutosaveHandle h = start_autosave(root, logged(clock, log));
    send_autosave_snapshot(h, snapshot_of(s));
    ASSERT_TRUE(flush_autosave(h).has_value());
    const fs::path media = only_folder(root) / "Audio Files";
    ASSERT_EQ(named_media(only_folder(root)), std::vector<std::string>{"Vox 1.wav"});
    if (meanwhile == Meanwhile::ReplacedByAnother) {
      // Written beside it first, as a program replacing a file does.
      test::write_text(dir / "other.wav", "someone else's");
      fs::rename(dir / "other.wav", media / "Vox 1.wav");
    } else {
      fs::remove(media / "Vox 1.wav");
    }

    clock.set(2s);
    send_autosave_snapshot(h, snapshot_of(s));
    ASSERT_TRUE(flush_autosave(h).has_value());
    EXPECT_EQ(named_media(only_folder(root)), std::vector<std::string>{"Vox 2.wav"});
    auto decoded = ostrel::audio_io::decode_audio_file(test::read_bytes(media / "Vox 2.wav"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->audio.frames(), 800u);
    if (meanwhile == Meanwhile::ReplacedByAnother) EXPECT_EQ(test::read_text(media / "Vox 1.wav"), "someone else's");
    else EXPECT_FALSE(fs::exists(media / "Vox 1.wav"));
  }
}

TEST(AutosaveFolder, AVanishedFolderIsReplacedAndARecordingKeepsItsRecord) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  ManualClock clock;
  WriteLog log;
  AutosaveHandle h = start_autosave(root, logged(clock, log));
  send_autosave_snapshot(h, snapshot_of(named_session("A")));
  ASSERT_TRUE(flush_autosave(h).has_value());
  const fs::path first = only_folder(root);
  auto held = AutosaveLock::acquire(first);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), would_block_text());

  // Deleted behind the writer: the next write starts a new, locked folder.
  fs::remove_all(first);
  clock.set(2s);
  clock.wall += 5;
  send_autosave_snapshot(h, snapshot_of(named_session("B")));
  ASSERT_TRUE(flush_autosave(h).has_value());
  const fs::path second = only_folder(root);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(folder_session_name(second), "B");
  EXPECT_TRUE(is_locked(second));

  // While recording, `recording.json` is written beside the session; once
  // the recording is over it goes.
  Recording record{-48000, 192000, model::Range{0, 96000}, 48000, {{3, "/takes/Vox 1.wav", 2}}};
  AutosaveSnapshot::Snapshot rec{record, std::nullopt, named_session("C")};
  clock.set(4s);
  send_autosave_snapshot(h, AutosaveSnapshot{std::move(rec)});
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_EQ(folder_session_name(second), "C");
  EXPECT_EQ(test::read_text(second / "recording.json"),
            R"({"start":-48000,"pass":192000,"punch":{"start":0,"end":96000},"rate":48000,)"
            R"("takes":[{"track":3,"path":"/takes/Vox 1.wav","channels":2}]})");
  EXPECT_EQ(parse_recording_file(test::read_text(second / "recording.json")), record);
  clock.set(6s);
  send_autosave_snapshot(h, snapshot_of(named_session("D")));
  ASSERT_TRUE(flush_autosave(h).has_value());
  EXPECT_FALSE(fs::exists(second / "recording.json"));
}

TEST(AutosaveFile, ReplacesThroughASiblingAndNamesTheFileOnFailure) {
  test::TempDir dir;
  const std::string text = "hello";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // A stale sibling from a crash does not stand in the way; a link there is
  // removed, not followed.
  test::write_text(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "session.tmp");
  ASSERT_TRUE(write_autosave_file(dir / "session.ostp", bytes).has_value());
  EXPECT_EQ(test::read_text(dir / "session.ostp"), "hello");
  EXPECT_EQ(test::read_text(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "session.tmp"));

  auto r = write_autosave_file(dir / "missing" / "origin", bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), (dir / "missing" / "origin").string() + ": No such file or directory (os error 2)");
}
}  // namespace autosave_test
