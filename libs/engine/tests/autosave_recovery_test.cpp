// Listing the folders that dead processes left, and recovering one: the
// session back in the engine as unsaved work, and the takes of a recording
// that was cut off repaired in place.
#include "ostrel/engine/autosave_recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "autosave_fixture.hpp"
#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace autosave_recovery_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace test = ostrel::test;
namespace audio_io = ostrel::audio_io;

namespace {

// A folder as a dead process leaves it: an unlocked `lock`, and whatever
// else is asked for.
fs::path dead_folder(const fs::path& root, const std::string& name, std::optional<std::string> session_name,
                     const std::string& origin = "", bool recording = false) {
  const fs::path f = root / name;
  fs::create_directories(f);
  test::write_text(f / "lock", "");
  // The file is written in every case; a folder made without the `origin` argument is listed later
  // as an entry with no origin.
  test::write_text(f / "origin", origin);
  // Leaving the name out leaves `session.ostp` out too, which is what makes a folder useless to
  // the listing; callers may then write a session file of their own into it.
  if (session_name) {
    model::Session s = model::default_session();
    s.name = *session_name;
    test::write_text(f / "session.ostp", *model::session_to_json(s));
  }
  // A record without takes is enough to mark the folder as a recording in the listing and gives
  // recovery nothing to repair.
  if (recording) test::write_text(f / "recording.json", R"({"start":0,"pass":null,"punch":null,"rate":48000,"takes":[]})");
  return f;
}

// Sets access and modification time alike, to whole seconds, so that tests can order files exactly
// instead of depending on how fast they were written. The ASSERT leaves only this helper on
// failure, not the calling test.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keeps the order of the entries, so comparing the result checks the listing's sorting as well as
// its choice.
std::vector<std::string> names(const std::vector<AutosaveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.folder.filename().string());
  return out;
}

}  // namespace

TEST(AutosaveListing, OffersWhatDeadProcessesLeftAndDeletesWhatIsOfNoUse) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  // The root does not exist yet here; a first start must get an empty list, just as it does from
  // the empty folder made next.
  EXPECT_TRUE(list_autosaves(root).empty());
  fs::create_directories(root);
  EXPECT_TRUE(list_autosaves(root).empty());

  // A saved session file and autosaves older and newer than it.
  test::write_text(dir / "song.ostp", "{}");
  // All the times below are measured against this one: an autosave at 1999999999 is one second
  // older than the saved file and is dropped, one at 2000000500 is newer and is offered.
  set_mtime(dir / "song.ostp", 2000000000);
  const fs::path older = dead_folder(root, "older", "Song", (dir / "song.ostp").string());
  set_mtime(older / "session.ostp", 1999999999);
  // Its session is 1000 seconds older than the saved file, yet the folder must stay: a recording
  // makes it worth offering whatever its age.
  const fs::path older_rec = dead_folder(root, "older rec", "Song", (dir / "song.ostp").string(), true);
  set_mtime(older_rec / "session.ostp", 1999999000);
  const fs::path newer = dead_folder(root, "newer", "Song", (dir / "song.ostp").string());
  set_mtime(newer / "session.ostp", 2000000500);
  // With no origin there is no saved file to compare with, so the session's own time matters only
  // for its place in the list.
  const fs::path unsaved = dead_folder(root, "unsaved", "Fresh");
  set_mtime(unsaved / "session.ostp", 2000000001);
  const fs::path no_session = dead_folder(root, "no session", std::nullopt);
  const fs::path garbled = dead_folder(root, "garbled", std::nullopt);
  test::write_text(garbled / "session.ostp", "not json");
  // An unreadable session is still offered, not deleted. The very early time puts it last in the
  // expected order.
  set_mtime(garbled / "session.ostp", 1000);
  // A folder still being made, a live one, and things that are no folders.
  const fs::path making = dead_folder(root, ".being made.1234", std::nullopt);
  const fs::path live = dead_folder(root, "live", "Live");
  // Held in this same process until the test ends. The lock refuses a second holder even within
  // one process, so the listing sees this folder as in use.
  auto held = AutosaveLock::acquire(live);
  ASSERT_TRUE(held.has_value());
  fs::create_directories(root / "no lock");
  test::write_text(root / "stray file", "x");

  const auto entries = list_autosaves(root);
  // Newest session first: 2000000500, 2000000001, 1999999000, 1000. The live folder, the one being
  // made, the one without a lock and the stray file are absent.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"newer", "unsaved", "older rec", "garbled"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "Song");
  EXPECT_EQ(entries[0].origin, dir / "song.ostp");
  EXPECT_FALSE(entries[0].recording);
  EXPECT_EQ(entries[1].name, "Fresh");
  EXPECT_FALSE(entries[1].origin.has_value());
  EXPECT_TRUE(entries[2].recording);
  EXPECT_EQ(entries[3].name, "garbled");  // no readable name: the folder's

  // The two useless folders are gone as a side effect of listing; the checks after them show that
  // folders merely left out of the list are still on disk.
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(no_session));
  EXPECT_TRUE(fs::exists(making / "lock"));
  EXPECT_TRUE(fs::exists(live / "session.ostp"));
  EXPECT_TRUE(fs::exists(root / "no lock"));
  // Listing releases what it lists.
  EXPECT_TRUE(AutosaveLock::acquire(newer).has_value());
}

// Mend: a folder left under its making dot-name by a process killed before
// it was renamed into place went unnoticed forever; only such folders go,
// and only while they hold nothing but what the making puts there.
TEST(AutosaveListing, FoldersLeftHalfMadeByADeadProcessAreCleared) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  fs::create_directories(root);
  // A child that exits at once supplies a process id that belonged to a real process and no longer
  // does.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // `_exit` ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test program.
  if (gone == 0) ::_exit(0);
  // The child must be reaped before its id is used: until then it remains as a zombie and its id
  // still exists.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name a folder has while it is made, and the one earlier versions
  // gave it (without the maker's id of its own): a crash leaves either.
  auto staging = [&](const std::string& session, pid_t pid, const std::string& hex = "0123456789ab") {
    // For session "Song" and process 77 this gives ".Song 1700000000000-77.77.0123456789ab"; the
    // second 77 is the maker's id.
    return root / fmt::format(".{} 1700000000000-{}.{}.{}", session, pid, pid, hex);
  };
  // The same example without the maker's id: ".Song 1700000000000-77.0123456789ab".
  auto earlier = [&](const std::string& session, pid_t pid, const std::string& hex = "0123456789ab") {
    return root / fmt::format(".{} 1700000000000-{}.{}", session, pid, hex);
  };
  std::vector<fs::path> left;
  // First the state of a maker killed after its `lock` file was made but before the rename.
  for (const auto& locked_left : {staging("Song", gone), earlier("Song", gone)}) {
    fs::create_directories(locked_left);
    test::write_text(locked_left / "lock", "");
    left.push_back(locked_left);
  }
  // Then the state of a maker killed before it made the `lock` file. The session name holds a
  // space and a dot itself, so the name cannot simply be split at its first dot.
  for (const auto& empty_left : {staging("My Song.v2", gone, "fedcba987654"), earlier("My Song.v2", gone, "fedcba987654")}) {
    fs::create_directories(empty_left);
    left.push_back(empty_left);
  }
  // Mended: this process's own folder, made a moment ago and not yet
  // locked, was removed under the autosave making it.
  const fs::path ours_being_made = staging("Ours", ::getpid());
  // It is empty like the folders cleared above; the id of a running process in its name is what
  // tells it apart.
  fs::create_directories(ours_being_made);
  // Not ours to remove: something else inside, a live maker holding the
  // lock, names of another shape, a link.
  const fs::path with_more = staging("Other", gone);
  // The name and the dead maker would qualify this folder for clearing; the extra file alone has
  // to save it.
  fs::create_directories(with_more);
  test::write_text(with_more / "lock", "");
  test::write_text(with_more / "notes.txt", "mine");
  const fs::path live = staging("Live", ::getpid());
  fs::create_directories(live);
  // `create` makes the `lock` file as well as holding it, which is why none is written by hand
  // here. `held` has to stay in scope until the listing has run.
  auto held = AutosaveLock::create(live);
  ASSERT_TRUE(held.has_value());
  // Each holds nothing but a `lock`, so only its name protects it. The second has capital letters
  // in its last part, and the third lacks the time before the process id.
  const std::vector<fs::path> foreign = {root / ".config", root / fmt::format(".Song 17-{}.0123456789AB", gone),
                                         root / fmt::format(".Song-{}.0123456789ab", gone), root / ".being made.1234"};
  for (const auto& f : foreign) {
    fs::create_directories(f);
    test::write_text(f / "lock", "");
  }
  // The link's name has exactly the shape that is cleared, but it points at `with_more`; neither
  // the link nor what lies behind it may be touched.
  fs::create_directory_symlink(with_more, staging("Link", gone));

  // None of these folders is offered for recovery; the clearing checked below happens during this
  // call.
  EXPECT_TRUE(list_autosaves(root).empty());
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_directory(ours_being_made));
  EXPECT_TRUE(fs::exists(with_more / "notes.txt"));
  EXPECT_TRUE(fs::exists(live / "lock"));
  for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f / "lock")) << f;
  EXPECT_TRUE(fs::is_symlink(staging("Link", gone)));
}

// Mend (issue 32): folders are made under a dot-name and renamed into place once locked.
TEST(AutosaveListing, AForkedListerNeverDeletesAFolderBeingMade) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  fs::create_directories(root);
  int stop[2];
  // The pipe carries no data. While this process keeps the write end open the child's non-blocking
  // read fails with EAGAIN; once it is closed the read returns 0 and the child's loop ends.
  ASSERT_EQ(::pipe(stop), 0);
  // Forked before any thread of this test runs.
  const pid_t lister = ::fork();
  ASSERT_GE(lister, 0);
  // The child closes its own copy of the write end first; with that copy open it would never see
  // the end of the pipe and `waitpid` below would hang.
  if (lister == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char c;
    while (::read(stop[0], &c, 1) < 0 && errno == EAGAIN) (void)list_autosaves(root);
    ::_exit(0);
  }
  ::close(stop[0]);
  int failures = 0;
  // Every round starts a new autosave and so makes a new folder, giving the lister up to 150
  // chances to meet one half made. The loop stops at the first failure.
  for (int round = 0; round < 150 && failures == 0; ++round) {
    AutosaveHandle h = start_autosave(root);
    send_autosave_snapshot(h, snapshot_of(named_session("Race " + std::to_string(round))));
    auto r = flush_autosave(h);
    // Recorded without leaving the test: an early return would skip closing the pipe and leave the
    // child listing.
    if (!r) {
      ADD_FAILURE() << "round " << round << ": " << r.error().text();
      ++failures;
    }
    // Closing without keeping deletes the folder, so rounds do not pile up; the flush after it
    // waits until that is done.
    send_autosave_snapshot(h, AutosaveSnapshot{AutosaveSnapshot::Close{false}});
    if (!flush_autosave(h)) ++failures;
  }
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(lister, &status, 0), lister);
  // Also catches a lister that crashed, which would otherwise look like a race that never
  // happened.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
}

TEST(AutosaveRecovery, BringsTheWorkBackAsUnsavedAndHoldsTheFolder) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  fs::create_directories(dir / "proj" / "Audio Files");
  test::write_text(dir / "proj" / "Song.ostp", "{}");
  // Puts the saved file far in the past. Were it newer than the autosave, the listing would delete
  // the folder as of no use.
  set_mtime(dir / "proj" / "Song.ostp", 1000);

  auto s = std::make_shared<model::Session>(model::default_session());
  s->name = "Song";
  ASSERT_TRUE(s->add_track(model::TrackKind::Audio, model::ChannelFormat(), "Edited"));
  // This audio exists only in memory, so recovery can get it only from the copy the autosave
  // writes into its folder.
  auto rendered = store_rendered_audio(*s, "Render", ramp(1, 4800), std::nullopt, model::FileFormat::Wav);
  ASSERT_TRUE(rendered);
  {
    // The handle goes at the end of this block without a Close: the thread ends, the lock is
    // released and the folder stays, as after the death of a process. The flush comes first so
    // that a failed write is noticed.
    AutosaveHandle h = start_autosave(root);
    send_autosave_snapshot(h, snapshot_of(s, dir / "proj" / "Song.ostp"));
    ASSERT_TRUE(flush_autosave(h).has_value());
  }
  auto entries = list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);

  Engine engine(model::default_session());
  {
    // A process that holds the folder keeps others from recovering it.
    auto held = AutosaveLock::acquire(entries[0].folder);
    ASSERT_TRUE(held.has_value());
    // A refused recovery must not touch the engine: it keeps its "Untitled" session, and the same
    // entry can be tried again once the lock is free.
    auto refused = recover_autosave(engine, entries[0]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), entries[0].folder.string() + ": " + would_block_text());
    EXPECT_EQ(engine.session().name, "Untitled");
  }
  auto recovered = recover_autosave(engine, entries[0]);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  EXPECT_TRUE(recovered->notes.empty());
  EXPECT_EQ(engine.session().name, "Song");
  ASSERT_NE(engine.session().track_by_name("Edited"), nullptr);
  // The work counts as unsaved although it has a session path, and putting it back is not a step
  // that undo could take away.
  EXPECT_TRUE(engine.is_dirty());
  EXPECT_TRUE(engine.undo_stack().empty());
  EXPECT_EQ(engine.session_path(), std::optional<fs::path>(dir / "proj" / "Song.ostp"));
  const auto& audio = engine.session().source_audio.at(*rendered);
  ASSERT_EQ(audio->audio.channels.size(), 1u);
  // Exact equality of floats holds because the autosave writes 32-bit float WAV, which keeps each
  // sample unrounded.
  EXPECT_EQ(audio->audio.channels[0], ramp(1, 4800).channels[0]);
  EXPECT_TRUE(engine.session().source_by_id(*rendered)->unsaved);
  // Still held: nobody else lists it while the caller decides.
  EXPECT_TRUE(list_autosaves(root).empty());
  EXPECT_TRUE(fs::exists(entries[0].folder));
  // The lock is given up by this call, hence the move; it must not be used afterwards. Until then
  // it keeps other processes from taking the folder.
  std::move(recovered->lock).remove_folder(entries[0].folder);
  EXPECT_FALSE(fs::exists(entries[0].folder));
}

TEST(AutosaveRecovery, MediaInsideTheSessionFolderBecomesRelativeAgain) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  fs::create_directories(dir / "proj" / "Audio Files");
  // 0.1 s at 48000 Hz is 4800 frames, the length given to the source below.
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 1 -b 32 -e floating-point " + q(dir / "proj" / "Audio Files" / "kick.wav") +
                        " synth 0.1 sine 100"));
  test::write_text(dir / "proj" / "Song.ostp", "{}");
  set_mtime(dir / "proj" / "Song.ostp", 1000);
  auto s = std::make_shared<model::Session>(model::default_session());
  model::Source kick;
  kick.id = *s->new_id();
  kick.name = "kick";
  // Relative to the session's folder. The autosave writes it as an absolute path, since its own
  // folder lies elsewhere, and recovery has to turn it back.
  kick.path = "Audio Files/kick.wav";
  kick.channels = 1;
  kick.frames = 4800;
  kick.sample_rate = 48000;
  s->sources.push_back(kick);
  {
    AutosaveHandle h = start_autosave(root);
    send_autosave_snapshot(h, snapshot_of(s, dir / "proj" / "Song.ostp"));
    ASSERT_TRUE(flush_autosave(h).has_value());
  }
  auto entries = list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  Engine engine(model::default_session());
  auto recovered = recover_autosave(engine, entries[0]);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  // `front()` is safe to write here because the message is evaluated only when the check fails,
  // that is, when there is a note.
  EXPECT_TRUE(recovered->notes.empty()) << recovered->notes.front();
  EXPECT_EQ(engine.session().sources.at(0).path, "Audio Files/kick.wav");
  EXPECT_EQ(engine.session().source_audio.at(kick.id)->audio.frames(), 4800u);
}

// A session folder whose name is not UTF-8: what the autosave writes keeps
// the bytes of its paths, so recovery finds every source and the session's
// own file, and the next save goes back into that very folder.
TEST(AutosaveRecovery, ASessionFolderNamedInBytesThatAreNotUtf8IsFoundAgain) {
  // In the first name the byte E9 is followed by a space instead of the continuation bytes it
  // calls for; the bytes FF and FE of the second occur nowhere in UTF-8.
  for (const std::string& folder_name : {std::string("caf\xe9 Mix"), std::string("bad\xff\xfe")}) {
    SCOPED_TRACE(ostrel::platform::lossy_utf8(folder_name));
    test::TempDir dir;
    const fs::path root = dir / "Autosave";
    const fs::path sessions = dir / "sessions";
    const fs::path file = sessions / folder_name / "Song.ostp";
    {
      Engine maker(model::default_session());
      ASSERT_TRUE(
          store_rendered_audio(maker.session_mut(), "kick", ramp(1, 4800), std::nullopt, model::FileFormat::Wav));
      // Saving creates the oddly named folder and puts the kick beside the session file, under
      // "Audio Files".
      ASSERT_TRUE(maker.save_to_path(file));
    }
    // Opened from its folder (the kick read from its file), then edited: a
    // render that lives in memory only.
    Engine engine(model::default_session());
    ASSERT_TRUE(open_session_file(engine, file, file));
    auto rendered =
        store_rendered_audio(engine.session_mut(), "Render", ramp(2, 2400), std::nullopt, model::FileFormat::Wav);
    ASSERT_TRUE(rendered);
    {
      // Written, then the process is gone: the folder stays behind.
      AutosaveHandle h = start_autosave(root);
      // The snapshot gets a copy of the session, so the thread shares nothing with what the engine
      // may go on editing.
      send_autosave_snapshot(h, snapshot_of(std::make_shared<model::Session>(engine.session()), engine.session_path()));
      ASSERT_TRUE(flush_autosave(h).has_value());
    }
    auto entries = list_autosaves(root);
    ASSERT_EQ(entries.size(), 1u);
    for (const char* written : {"origin", "session.ostp"}) {
      const std::string text = test::read_text(entries[0].folder / written);
      // Both files must be valid UTF-8 text although the paths they carry are not.
      EXPECT_FALSE(ostrel::platform::utf8_error(text)) << written;
    }

    Engine back(model::default_session());
    auto recovered = recover_autosave(back, entries[0]);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
    EXPECT_TRUE(recovered->notes.empty()) << recovered->notes.front();
    ASSERT_TRUE(back.session_path());
    // Compares the raw bytes, so a path with a replacement character in place of a bad byte would
    // fail.
    EXPECT_EQ(back.session_path()->native(), file.native());
    const model::Session& got = back.session();
    ASSERT_EQ(got.sources.size(), 2u);
    EXPECT_EQ(got.sources[0].path, "Audio Files/kick.wav");
    EXPECT_EQ(got.source_audio.at(got.sources[0].id)->audio.channels, ramp(1, 4800).channels);
    EXPECT_EQ(got.source_audio.at(*rendered)->audio.channels, ramp(2, 2400).channels);
    // Deleted before the save below, so the render can no longer be read from the autosave's copy
    // and has to come from memory.
    std::move(recovered->lock).remove_folder(entries[0].folder);

    auto saved = back.execute("session.save", nlohmann::json::object());
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // The answer names the file in the form a client can open again.
    const std::string answered = (*saved)["path"].get<std::string>();
    // `rfind` from position 0 finds only a match at the very start, so this asks whether the
    // answer begins with the prefix.
    EXPECT_EQ(answered.rfind("path-bytes:", 0), 0u) << answered;
    EXPECT_EQ(ostrel::platform::path_from_stored_text(answered), file);
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(sessions)) folders.push_back(e.path().filename().native());
    // A save that had converted the name on its way would have made a second folder beside the
    // first.
    EXPECT_EQ(folders, std::vector<std::string>{folder_name});
    Engine reopened(model::default_session());
    auto missing = open_session_file(reopened, file, file);
    ASSERT_TRUE(missing.has_value());
    // The list names media that could not be found, so an empty one means both the kick and the
    // render were saved where the session says.
    EXPECT_TRUE(missing->empty()) << missing->front();
    EXPECT_EQ(reopened.session().source_audio.size(), 2u);
  }
}

// A media file cut short under the open session no longer holds its audio:
// the autosave keeps the audio itself, and recovery brings it back whole.
TEST(AutosaveRecovery, AMediaFileCutShortUnderTheSessionIsKeptFromMemory) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  const fs::path file = dir / "Song" / "Song.ostp";
  {
    Engine maker(model::default_session());
    ASSERT_TRUE(store_rendered_audio(maker.session_mut(), "kick", ramp(1, 4800), std::nullopt, model::FileFormat::Wav));
    ASSERT_TRUE(maker.save_to_path(file));
  }
  Engine engine(model::default_session());
  ASSERT_TRUE(open_session_file(engine, file, file));
  ASSERT_TRUE(engine.session_mut().add_track(model::TrackKind::Audio, model::ChannelFormat(), "Edited"));
  // A hundred bytes cannot hold 4800 frames, while the engine still has all of them in memory from
  // opening the session.
  fs::resize_file(dir / "Song" / "Audio Files" / "kick.wav", 100);
  {
    AutosaveHandle h = start_autosave(root);
    send_autosave_snapshot(h, snapshot_of(std::make_shared<model::Session>(engine.session()), engine.session_path()));
    ASSERT_TRUE(flush_autosave(h).has_value());
  }
  auto entries = list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  Engine back(model::default_session());
  auto recovered = recover_autosave(back, entries[0]);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  EXPECT_TRUE(recovered->notes.empty()) << recovered->notes.front();
  const model::Session& got = back.session();
  ASSERT_EQ(got.sources.size(), 1u);
  // The source no longer refers to its old file but counts as audio still to be saved, unlike
  // media that is intact on disk.
  EXPECT_TRUE(got.sources[0].unsaved);
  EXPECT_EQ(got.source_audio.at(got.sources[0].id)->audio.channels, ramp(1, 4800).channels);
}

TEST(AutosaveRecovery, TakesOfACutOffRecordingGetTheirRealLengthOrANote) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  // Never saved: takes live in "Live/Audio Files" beside the autosave folder.
  const fs::path takes = root / "Live" / "Audio Files";
  fs::create_directories(takes);
  fs::create_directories(dir / "elsewhere");
  // A header that states no frames yet, as a recording cut off leaves it; recovery must work out
  // the length from the size of the file.
  const auto header = *audio_io::float_wav_header(2, 48000, 0);
  // Appends raw 32-bit float samples in two channels, 8 bytes a frame, without updating the
  // header. Empty `sox_samples` leaves the header alone.
  auto recorder_take = [&](const fs::path& p, const std::string& sox_samples) {
    test::write_bytes(p, header);
    if (!sox_samples.empty()) {
      ASSERT_TRUE(make_file("sox -n -r 48000 -c 2 -t f32 - synth " + sox_samples + " >> " + q(p)));
    }
  };
  // In sox the suffix `s` counts samples, not seconds: 125000 frames make 1000000 bytes after the
  // header.
  recorder_take(takes / "good.wav", "125000s sine 440");
  recorder_take(takes / "empty.wav", "");
  test::write_bytes(takes / "partial.wav", header);
  {
    auto bytes = test::read_bytes(takes / "partial.wav");
    // One byte short of a whole 8-byte frame, so the take holds data but no frame.
    bytes.insert(bytes.end(), 7, 0);
    test::write_bytes(takes / "partial.wav", bytes);
  }
  fs::create_symlink(takes / "good.wav", takes / "link.wav");
  recorder_take(dir / "elsewhere" / "outside.wav", "100s sine 440");
  test::write_text(takes / "short.wav", "RIFF....");
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 2 -b 16 " + q(takes / "other.wav") + " synth 0.1 sine 440"));
  // A 16-bit file just like `other.wav`, which earns a note. That none appears for this one shows
  // that takes the session already plays are skipped before the check.
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 2 -b 16 " + q(takes / "played.wav") + " synth 0.1 sine 440"));

  const fs::path folder = dead_folder(root, "Live 1-1", std::nullopt);
  model::Session live = model::default_session();
  live.name = "Live";
  model::Source src;
  src.id = *live.new_id();
  src.name = "played";
  src.path = (takes / "played.wav").string();
  live.sources.push_back(src);
  const std::uint64_t vox = *live.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Vox");
  test::write_text(folder / "session.ostp", *model::session_to_json(live));
  nlohmann::json rec = {{"start", 0}, {"pass", nullptr}, {"punch", nullptr}, {"rate", 48000}};
  auto take = [](const fs::path& p, int channels, std::uint64_t track = 1) {
    return nlohmann::json{{"track", track}, {"path", p.string()}, {"channels", channels}};
  };
  // The notes come in this order. `empty.wav` is listed twice: with 2 channels it is passed over
  // in silence, with 0 channels no header can be made and it gets a note.
  rec["takes"] = {take(takes / "good.wav", 2, vox),       take(takes / "empty.wav", 2),   take(takes / "partial.wav", 2),
                  take(takes / "link.wav", 2),       take(dir / "elsewhere" / "outside.wav", 2),
                  take(takes / "short.wav", 2),      take(takes / "other.wav", 2),   take(takes / "played.wav", 2),
                  take(takes / "gone.wav", 2),       take(takes / "empty.wav", 0)};
  // The record's own key order.
  std::string text = R"({"start":0,"pass":null,"punch":null,"rate":48000,"takes":)" + rec["takes"].dump() + "}";
  // The outer object was put together by hand because `nlohmann::json` sorts keys: dumping `rec`
  // whole would put `pass` before `start`.
  test::write_text(folder / "recording.json", text);

  auto entries = list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].recording);
  Engine engine(model::default_session());
  auto recovered = recover_autosave(engine, entries[0]);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  // Six notes for ten takes: `good.wav` is placed, while `empty.wav` with 2 channels,
  // `partial.wav` and `played.wav` pass without a word.
  const std::vector<std::string> expected = {
      (takes / "link.wav").string() + ": not a regular file",
      (dir / "elsewhere" / "outside.wav").string() + ": not in a folder Ostrel records into",
      (takes / "short.wav").string() + ": not a take Ostrel recorded",
      (takes / "other.wav").string() + ": not a take Ostrel recorded",
      (takes / "gone.wav").string() + ": No such file or directory (os error 2)",
      (takes / "empty.wav").string() + ": audio encode failed: a WAV needs channels and a sample rate",
  };
  EXPECT_EQ(recovered->notes, expected);
  // The repaired take is placed on its track from the record's start, in
  // one undo step, its source the take file itself.
  const model::Track* track = engine.session().track_by_id(vox);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->active()->clips.size(), 1u);
  const model::Clip& clip = track->active()->clips[0];
  EXPECT_EQ(clip.start, 0);
  // 1000000 bytes at 8 bytes a frame give 125000, although the header said 0.
  EXPECT_EQ(clip.length, 125000);
  const model::Source* placed = engine.session().source_by_id(std::get<model::AudioContent>(clip.content).source);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->path, (takes / "good.wav").string());
  EXPECT_FALSE(placed->unsaved);
  // Only the placed take can be undone; undoing it leaves the recovered session itself in place.
  ASSERT_EQ(engine.undo_stack().size(), 1u);
  EXPECT_EQ(engine.undo_stack()[0].label, "Record");
  // Passed over: a take with no whole frame keeps its header; the take the
  // session already plays is not even checked.
  EXPECT_EQ(test::read_bytes(takes / "empty.wav"), header);
  EXPECT_NE(engine.session().source_audio.count(src.id), 0u);

  // Everything above is checked without ffprobe; what follows only adds the view of an independent
  // reader of the repaired header.
  if (!test::have_oracle_tool("ffprobe")) return;
  auto probe = probe_stream(takes / "good.wav");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*probe)["duration_ts"], 125000);
  EXPECT_EQ((*probe)["channels"], 2);
  auto partial = probe_stream(takes / "partial.wav");
  ASSERT_TRUE(partial.has_value());
  // The 7 stray bytes are neither cut off nor counted as audio.
  EXPECT_EQ(test::read_bytes(takes / "partial.wav").size(), header.size() + 7);
}

TEST(AutosaveRecovery, AnUnreadableRecordingMeansNoRecordingAndABadSessionFails) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  const fs::path folder = dead_folder(root, "x", "X");
  // JSON that breaks off, as from a write cut short. The session beside it is readable and must
  // not be lost because of it.
  test::write_text(folder / "recording.json", "{\"start\":");
  auto entries = list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  Engine engine(model::default_session());
  auto recovered = recover_autosave(engine, entries[0]);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_TRUE(recovered->notes.empty());
  EXPECT_EQ(engine.session().name, "X");
  // Clears the first folder away so that the second listing finds only the bad one.
  std::move(recovered->lock).remove_folder(folder);

  const fs::path bad = dead_folder(root, "bad", "B");
  // Replaces the good session with one that breaks off. The folder is still listed, and the
  // failure shows only when recovery reads the session.
  test::write_text(bad / "session.ostp", "{\"format_version\": 1");
  Engine other(model::default_session());
  auto listed = list_autosaves(root);
  ASSERT_EQ(listed.size(), 1u);
  auto failed = recover_autosave(other, listed[0]);
  ASSERT_FALSE(failed.has_value());
  // The session is read before the engine is changed, so a failure leaves it with its old session
  // and not dirty.
  EXPECT_EQ(other.session().name, "Untitled");
  EXPECT_FALSE(other.is_dirty());
}
}  // namespace autosave_recovery_test
