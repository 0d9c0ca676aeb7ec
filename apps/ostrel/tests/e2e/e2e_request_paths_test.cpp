// Paths that requests without the control token store or save to, with a
// session folder given on the command line: a folder kept for later writing
// is checked as the request would write it, a save that is refused writes
// nothing, and a save answers the file it wrote. Driven through
// tools/ostrel-ctl, as a script would.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_request_paths_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel;
using namespace ostrel::e2e;

namespace {

class RequestPaths : public CtlFixture {
 protected:
  RequestPaths() : CtlFixture("ostrel-e2e-request-paths", {"sox"}) {}

  // "Song/Song.ostp" with an audio track "Vox" playing a tone kept in the
  // session's "Audio Files", opened from the command line.
  void SetUp() override {
    session_ = tmp_ / "Song";
    outside_ = tmp_ / "outside";
    fs::create_directories(session_ / "Audio Files");
    fs::create_directories(outside_);
    model::Session s = model::default_session();
    const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
    const model::Source src = add_tone_source(s, 48000);
    add_tone_clip(s, vox, src.id, 0, 48000);
    test::write_text(session_ / "Song.ostp", *model::session_to_json(s));
    ASSERT_TRUE(write_tone(session_ / src.path, "sine 440 vol 0.5"));
    start_options_.args = {(session_ / "Song.ostp").string()};
    CtlFixture::SetUp();
    ASSERT_TRUE(eventually([&] { return ok("session.inspect")["path"] == (session_ / "Song.ostp").string(); }));
  }

  json inspect() { return call("ui.inspect")["result"]; }
  // Every entry below `dir`, relative to it.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The refusal of a path outside both folders such requests may use.
  std::string outside_roots(const std::string& kind, const fs::path& path) {
    return "automation path rejected: outside the " + kind + " roots " + session_.string() + ", " +
           exports_.string() + ": " + path.string();
  }

  fs::path session_, outside_;
};

// Mended: a request without the token made "/etc" every track's record
// folder, and the session file kept it.
TEST_F(RequestPaths, RecordFoldersOutsideTheSessionAreRefusedAndTheOldOnesStay) {
  json r = ok("setup.disk_allocation", {{"path", "Takes"}});
  EXPECT_EQ(r["root"], "Takes");
  const std::uint64_t vox = r["tracks"][0]["track"];
  ok("setup.disk_allocation", {{"track", vox}, {"path", (session_ / "Vox takes").string()}});

  for (const json& params : {json{{"path", "/etc"}}, json{{"path", outside_.string()}},
                             json{{"path", "../outside"}}, json{{"track", vox}, {"path", "/etc"}}}) {
    SCOPED_TRACE(params.dump());
    const json refused = ctl("setup.disk_allocation", params);
    EXPECT_EQ(refused["ok"], false);
    const std::string path = params["path"];
    const fs::path shown = path.starts_with("/") ? fs::path(path) : session_ / path;
    EXPECT_EQ(refused["error"], outside_roots("write", shown));
  }
  r = ok("setup.disk_allocation");
  EXPECT_EQ(r["root"], "Takes");
  EXPECT_EQ(r["tracks"][0]["path"], (session_ / "Vox takes").string());
  ok("session.save");
  const std::string text = test::read_text(session_ / "Song.ostp");
  EXPECT_NE(text.find("disk.root=Takes"), std::string::npos);
  EXPECT_EQ(text.find("/etc"), std::string::npos);
  EXPECT_EQ(text.find(outside_.string()), std::string::npos);

  // The exports folder may be written, so it may be a record folder.
  EXPECT_EQ(ok("setup.disk_allocation", {{"path", (exports_ / "Takes").string()}})["root"],
            (exports_ / "Takes").string());
}

// Mended: a save onto a FIFO was refused only after the session's audio had
// been copied beside it; and a save to a name without extension answered
// the name, not the file it wrote.
TEST_F(RequestPaths, ARefusedSaveWritesNothingAndASaveAnswersItsFile) {
  const fs::path fifo = exports_ / "f.ostp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto before = tree(exports_);
  const json refused = ctl("session.save_as", {{"path", fifo.string()}, {"replace", true}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], fifo.string() + ": not a regular file");
  EXPECT_EQ(tree(exports_), before) << "Exports holds nothing new";
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(ok("session.inspect")["path"], (session_ / "Song.ostp").string());

  // Shared decision: a save answers the file it wrote.
  const json saved = ok("session.save_as", {{"path", (exports_ / "Plain").string()}});
  EXPECT_EQ(saved["path"], (exports_ / "Plain.ostp").string());
  EXPECT_EQ(saved["audio_files_written"], 1);
  EXPECT_EQ(ok("session.inspect")["path"], (exports_ / "Plain.ostp").string());
  EXPECT_TRUE(fs::is_regular_file(exports_ / "Plain.ostp"));
  EXPECT_TRUE(fs::is_regular_file(exports_ / "Audio Files" / "tone.wav"));
  EXPECT_FALSE(fs::exists(exports_ / "Plain"));
}

// Mended: a save refused because its "Audio Files" folder had been swapped
// for a link to an outside folder removed the files of the same names out
// there in its clean-up, while its own files stayed in the folder it had
// written into. It removes only what it made, through the folder it opened.
TEST_F(RequestPaths, AFolderSwappedDuringASaveNeverLeadsTheCleanUpOutside) {
  // Two long imports, so that the save is still writing when the folder is
  // swapped the moment its first file appears.
  for (const char* name : {"a", "b"}) {
    const fs::path file = session_ / (std::string(name) + ".wav");
    ASSERT_TRUE(test::run("sox -n -r 48000 -c 2 -b 16 " + test::shell_quote(file.string()) +
                          " synth 120 pinknoise vol 0.3")
                    .ok());
    ok("file.import_audio", {{"path", file.string()}});
  }
  // The names the save gives the audio, from a save that nobody disturbs.
  ok("session.save_copy", {{"path", (exports_ / "probe" / "p.ostp").string()}});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exports_ / "probe" / "Audio Files"))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 3u);
  const std::string theirs = "the user's own file";

  for (const std::string command : {"session.save_as", "session.save_copy"}) {
    SCOPED_TRACE(command);
    const fs::path folder = exports_ / (command == "session.save_as" ? "R" : "R2");
    const fs::path audio = folder / "Audio Files", moved = folder / "moved";
    const fs::path theirs_folder = outside_ / command;
    fs::create_directories(theirs_folder);
    for (const std::string& name : names) test::write_text(theirs_folder / name, theirs);

    std::atomic<bool> stop{false}, swapped{false};
    std::thread swapper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::is_directory(audio, ec) && !fs::is_empty(audio, ec) && !ec) {
          fs::rename(audio, moved);
          fs::create_directory_symlink(theirs_folder, audio);
          swapped = true;
          return;
        }
      }
    });
    const json reply = ctl(command, {{"path", (folder / "x.ostp").string()}});
    stop = true;
    swapper.join();
    ASSERT_TRUE(swapped) << "the save ended before its folder could be swapped: " << reply.dump();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find("leads outside the write root"), std::string::npos)
        << reply.dump();
    for (const std::string& name : names) EXPECT_EQ(test::read_text(theirs_folder / name), theirs) << name;
    EXPECT_EQ(tree(theirs_folder).size(), names.size());
    EXPECT_TRUE(tree(moved).empty()) << "the save's own files went from the folder it wrote into";
    EXPECT_FALSE(fs::exists(folder / "x.ostp"));
    EXPECT_EQ(ok("session.inspect")["path"], (session_ / "Song.ostp").string());
  }
}

// Mended: the Open dialog asked about unsaved changes before the typed path
// was checked; a path the request may not read is refused without asking.
TEST_F(RequestPaths, TheOpenDialogRefusesAPathOutsideBeforeAskingAboutChanges) {
  ok("track.new", {{"kind", "audio"}, {"name", "Unsaved"}});
  ASSERT_EQ(ok("session.inspect")["dirty"], true);
  auto open_with = [&](const fs::path& path) {
    dialog_with_path("session.open", path);
    ASSERT_EQ(inspect()["dialog"], "path");
    input_and_wait("ui.key", {{"key", "Enter"}});
  };
  test::write_text(outside_ / "Other.ostp", test::read_text(session_ / "Song.ostp"));
  open_with(outside_ / "Other.ostp");
  json ui = inspect();
  EXPECT_TRUE(ui["dialog"].is_null()) << ui["dialog"];
  EXPECT_EQ(ui["status"], outside_roots("read", outside_ / "Other.ostp"));
  EXPECT_EQ(ok("session.inspect")["dirty"], true);
  EXPECT_NE(track("Unsaved"), nullptr);

  // A session the request may read is asked about as before.
  test::write_text(exports_ / "Other.ostp", test::read_text(session_ / "Song.ostp"));
  open_with(exports_ / "Other.ostp");
  EXPECT_EQ(inspect()["dialog"], "save_changes");
}

}  // namespace
}  // namespace e2e_request_paths_test
