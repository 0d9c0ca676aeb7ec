// Crash scripts: the real program edits a session and is killed with
// SIGKILL; its autosave folder must hold every edit, be free for the next
// start and recover; a kill in the middle of a save or of an autosave
// write leaves no partial session file. Every wait polls the folder.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_autosave_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
using ostrel::test::run;
using ostrel::test::shell_quote;

namespace {

std::string q(const fs::path& p) { return shell_quote(p.string()); }

// Polls `done` every 20 ms for up to `limit`.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The autosave folders in `root`, leaving out those still being made.
std::vector<fs::path> autosave_folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.is_directory() && !e.path().filename().string().starts_with(".")) out.push_back(e.path());
  }
  return out;
}

std::string jq(const std::string& filter, const fs::path& file) { return run("jq -r " + shell_quote(filter) + " " + q(file)).out; }

bool lock_is_free(const fs::path& folder) { return run("flock -n " + q(folder / "lock") + " true").ok(); }

class AutosaveCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("jq");
    OSTREL_REQUIRE_TOOL("flock");
    config_ = tmp_ / "config";
    exports_ = config_ / "Exports";
    root_ = config_ / "Autosave";
    fs::create_directories(exports_);
  }

  void start(Program& p, std::vector<std::string> args) {
    Program::Options o;
    o.args = std::move(args);
    const std::string error = p.start(tmp_.path(), config_, std::move(o));
    ASSERT_TRUE(error.empty()) << error;
    conn_ = std::make_unique<Conn>(p.port());
    ASSERT_TRUE(conn_->ok());
  }

  void send(const std::string& id, json params = json::object()) {
    json req = {{"id", 1}, {"method", "command"}, {"params", {{"command", id}, {"params", std::move(params)}}}};
    ASSERT_TRUE(conn_->send(req.dump() + "\n"));
  }
  json ok(const std::string& id, json params = json::object()) {
    send(id, params);
    auto line = conn_->line(90s);
    EXPECT_TRUE(line.has_value()) << "no reply to " << id;
    json r = line ? json::parse(*line) : json();
    EXPECT_EQ(r["ok"], true) << id << " " << params.dump() << ": " << r.dump();
    return r["result"];
  }

  // The labels of the controls the program's next frame draws.
  std::vector<std::string> widget_labels() {
    json req = {{"id", 2}, {"method", "ui.inspect"}, {"params", {{"widgets", true}}}};
    EXPECT_TRUE(conn_->send(req.dump() + "\n"));
    auto line = conn_->line(90s);
    EXPECT_TRUE(line.has_value()) << "no reply to ui.inspect";
    std::vector<std::string> labels;
    if (!line) return labels;
    const json reply = json::parse(*line);
    EXPECT_EQ(reply["ok"], true) << *line;
    for (const auto& w : reply["result"]["widgets"]) labels.push_back(w["label"].get<std::string>());
    return labels;
  }

  // SIGKILL to the program itself, then the rest of its process group.
  void kill9(Program& p) {
    auto pid = p.pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(poll_until([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 30s));
    p.child().kill_now();
    conn_.reset();
  }

  // The one autosave folder whose session.ostp holds a track named `name`.
  fs::path folder_with_track(const std::string& name) {
    fs::path found;
    EXPECT_TRUE(poll_until([&] {
      for (const auto& f : autosave_folders(root_)) {
        if (!fs::exists(f / "session.ostp")) continue;
        if (jq(".tracks[].name", f / "session.ostp").find(name + "\n") != std::string::npos) {
          found = f;
          return true;
        }
      }
      return false;
    })) << "no autosave with the track " << name;
    return found;
  }

  ostrel::test::TempDir tmp_{"ostrel-e2e-autosave"};
  fs::path config_, exports_, root_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(AutosaveCrashTest, EditsSurviveAKillAndRecoverAtTheNextStart) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ASSERT_TRUE(run("sox -n -r 48000 -c 2 " + q(exports_ / "tone.wav") + " synth 0.5 sine 330").ok());
  fs::path folder;
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
    ok("file.import_audio", {{"path", (exports_ / "tone.wav").string()}, {"at", 48000}});
    ok("track.new", {{"kind", "audio"}, {"name", "Crash Vox"}});
    ok("track.rename", {{"track", "Bass"}, {"name", "Low End"}});
    ok("markers.add", {{"name", "Crash Point"}, {"at", 96000}});
    folder = folder_with_track("Crash Vox");
    ASSERT_FALSE(folder.empty());
    // Every edit reaches the folder within a second or so.
    ASSERT_TRUE(poll_until([&] {
      const std::string names = jq(".tracks[].name", folder / "session.ostp");
      return names.find("Low End\n") != std::string::npos && names.find("tone\n") != std::string::npos &&
             jq(".markers[].name", folder / "session.ostp").find("Crash Point") != std::string::npos;
    }));
    EXPECT_FALSE(lock_is_free(folder));

    // A second instance lists at its start but leaves a live folder alone.
    {
      Program second;
      Program::Options o;
      const std::string error = second.start(tmp_.path(), config_, o);
      ASSERT_TRUE(error.empty()) << error;
      EXPECT_TRUE(fs::exists(folder / "session.ostp"));
      EXPECT_FALSE(lock_is_free(folder));
      second.child().kill_now();
    }
    auto listed = run(std::string(OSTREL_AUTOSAVE_TOOL) + " list " + q(root_));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.out.find(folder.filename().string()), std::string::npos) << listed.out;
    ASSERT_NO_FATAL_FAILURE(kill9(p));
  }

  // What the dead process left.
  const fs::path session = folder / "session.ostp";
  EXPECT_TRUE(run("jq -e . " + q(session) + " > /dev/null").ok());
  const std::string names = jq(".tracks[].name", session);
  for (const char* name : {"Crash Vox", "Low End", "tone", "Kick"}) EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name;
  EXPECT_EQ(names.find("Bass\n"), std::string::npos);
  EXPECT_NE(jq(".markers[].name", session).find("Crash Point"), std::string::npos);
  EXPECT_EQ(ostrel::test::read_text(folder / "origin"), "");
  std::size_t wavs = 0;
  for (const auto& e : fs::directory_iterator(folder / "Audio Files")) {
    ++wavs;
    auto probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + q(e.path()));
    EXPECT_TRUE(probe.ok()) << e.path();
    EXPECT_EQ(probe.out, "pcm_f32le\n") << e.path();
  }
  EXPECT_EQ(wavs, 6u);  // the demo's five renders and the import
  EXPECT_TRUE(lock_is_free(folder));
  EXPECT_FALSE(fs::exists(folder / "session.tmp"));

  // The next start lists it; recovery brings the edits back.
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {}));
    EXPECT_TRUE(fs::exists(session));  // listed, not deleted
    ok("app.quit");
    EXPECT_TRUE(p.child().wait_exit(60s).has_value());
  }
  auto listed = run(std::string(OSTREL_AUTOSAVE_TOOL) + " list " + q(root_));
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed.out.find(folder.string()), std::string::npos) << listed.out;
  const fs::path recovered = tmp_ / "recovered" / "Recovered.ostp";
  fs::create_directories(recovered.parent_path());
  auto r = run(std::string(OSTREL_AUTOSAVE_TOOL) + " recover " + q(folder) + " " + q(recovered) + " 2>&1");
  ASSERT_TRUE(r.ok()) << r.out;
  const std::string back = jq(".tracks[].name", recovered);
  for (const char* name : {"Crash Vox", "Low End", "tone"}) EXPECT_NE(back.find(std::string(name) + "\n"), std::string::npos) << name;
  EXPECT_NE(jq(".markers[].name", recovered).find("Crash Point"), std::string::npos);
  for (const auto& e : fs::directory_iterator(recovered.parent_path() / "Audio Files"))
    EXPECT_TRUE(run("ffprobe -v error " + q(e.path())).ok()) << e.path();
}

TEST_F(AutosaveCrashTest, AKillDuringASaveLeavesNoPartialSessionAndTheAutosaveBeforeIt) {
  fs::path folder;
  const fs::path song = exports_ / "saved.ostp";
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
    ok("track.new", {{"kind", "audio"}, {"name", "Before Save"}});
    folder = folder_with_track("Before Save");
    ASSERT_FALSE(folder.empty());
    // Everything of the first write is down before the save starts.
    ASSERT_TRUE(poll_until([&] { return lock_is_free(folder) == false && fs::exists(folder / "origin"); }));
    send("session.save_as", {{"path", song.string()}});
    // Killed while the demo's audio is being written.
    ASSERT_TRUE(poll_until([&] { return fs::exists(exports_ / "Audio Files"); }, 60s));
    ASSERT_NO_FATAL_FAILURE(kill9(p));
  }
  // No partial session file anywhere.
  for (const auto& e : fs::recursive_directory_iterator(config_)) {
    if (e.path().extension() == ".ostp") {
      EXPECT_TRUE(run("jq -e . " + q(e.path()) + " > /dev/null").ok()) << e.path();
    }
  }
  // The autosave holds the session as it was before the save.
  EXPECT_NE(jq(".tracks[].name", folder / "session.ostp").find("Before Save\n"), std::string::npos);
  EXPECT_EQ(ostrel::test::read_text(folder / "origin"), "");
  EXPECT_TRUE(lock_is_free(folder));
}

TEST_F(AutosaveCrashTest, AKillDuringAnAutosaveWriteLeavesNoPartialSession) {
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
    // The first write stores the demo's audio: killed while it runs.
    send("track.new", {{"kind", "audio"}, {"name", "Mid Write"}});
    ASSERT_TRUE(poll_until([&] {
      for (const auto& f : autosave_folders(root_))
        if (fs::exists(f / "Audio Files")) return true;
      return false;
    }, 60s));
    ASSERT_NO_FATAL_FAILURE(kill9(p));
  }
  for (const auto& f : autosave_folders(root_)) {
    EXPECT_TRUE(lock_is_free(f));
    if (fs::exists(f / "session.ostp")) {
      EXPECT_TRUE(run("jq -e . " + q(f / "session.ostp") + " > /dev/null").ok());
    }
  }
  // The next start tidies what is of no use and offers the rest.
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {}));
    ok("app.quit");
    EXPECT_TRUE(p.child().wait_exit(60s).has_value());
  }
  for (const auto& f : autosave_folders(root_)) EXPECT_TRUE(fs::exists(f / "session.ostp")) << f;
}

// Mended: SDL made a termination signal (a logout, a service stop, Ctrl+C)
// a quit request, which a dirty session answered with the Unsaved Changes
// prompt that nobody saw, until a SIGKILL ended the program with the last changes unwritten; and the X
// server going away (a remote session dropped) ended the program inside
// Xlib with "terminate called", the newest edit at times not autosaved. A
// signal from the system or a lost display flushes the autosave, keeps it
// for recovery, logs why and ends the program; the next start offers it.
TEST_F(AutosaveCrashTest, ATerminationSignalOrALostDisplayKeepsTheLastChangeForRecoveryAndEnds) {
  struct End {
    std::string name;
    std::function<bool(Program&, pid_t)> act;
    std::optional<int> status;  // the exit status, where the program decides it
    std::string logged;
  };
  const auto signal = [](int sig) { return [sig](Program&, pid_t pid) { return ::kill(pid, sig) == 0; }; };
  const std::vector<End> ends = {
      {"SIGTERM", signal(SIGTERM), std::nullopt, "SIGTERM received: quitting"},
      {"SIGINT", signal(SIGINT), std::nullopt, "SIGINT received: quitting"},
      {"display lost",
       [](Program& p, pid_t) {
         for (const auto& g : group_processes(p.child().pgid()))
           if (g.name == "Xvfb") return ::kill(g.pid, SIGKILL) == 0;
         return false;
       },
       1, "was lost: quitting"},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    fs::remove_all(root_);
    fs::remove_all(config_ / "logs");
    const std::string marker = "Last before " + end.name;
    {
      Program p;
      ASSERT_NO_FATAL_FAILURE(start(p, {"--demo"}));
      ok("track.new", {{"kind", "audio"}, {"name", "Dirty"}});
      (void)folder_with_track("Dirty");
      // Sent at once, well inside the autosave's interval after the first write.
      ok("markers.add", {{"name", marker}, {"at", 96000}});
      const auto pid = p.pid();
      ASSERT_TRUE(pid.has_value());
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(end.act(p, *pid));
      const auto status = p.child().wait_exit(60s);
      ASSERT_TRUE(status.has_value()) << "still running a minute after the end began";
      if (end.status) EXPECT_EQ(*status, *end.status);
      EXPECT_LT(*status, 128) << "ended by a signal";
      const std::string errors = p.stderr_text();
      EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
      conn_.reset();
    }
    const std::string log = ostrel::test::read_text(config_ / "logs" / "ostrel.log");
    // The cause first, then what became of the unsaved work.
    const auto cause = log.find(end.logged);
    EXPECT_NE(cause, std::string::npos) << log;
    EXPECT_NE(log.find("unsaved work is kept for recovery", cause == std::string::npos ? 0 : cause), std::string::npos)
        << log;
    const auto folders = autosave_folders(root_);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(lock_is_free(folders.front()));
    EXPECT_NE(jq(".markers[].name", folders.front() / "session.ostp").find(marker), std::string::npos);

    // The next start on the same settings offers it.
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {}));
    std::vector<std::string> labels;
    auto offered = [&] {
      labels = widget_labels();
      return std::any_of(labels.begin(), labels.end(), [](const std::string& l) {
        return l.find("has unsaved changes from an earlier run") != std::string::npos;
      });
    };
    EXPECT_TRUE(poll_until(offered, 30s)) << "no recovery prompt among " << json(labels).dump();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Recover"), labels.end());
    ok("app.quit");
    EXPECT_TRUE(p.child().wait_exit(60s).has_value());
  }
}

// With the autosave failing (a file where its folder belongs), a termination
// signal still ends the program, and the log tells what happened in the
// order it happened: the signal, the failed write, then that the unsaved work
// could not be kept; never that it was kept.
TEST_F(AutosaveCrashTest, ATerminationSignalWithTheAutosaveFailingIsLoggedInTheOrderOfEvents) {
  ostrel::test::write_text(root_, "not a folder");
  {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {}));
    ok("track.new", {{"kind", "audio"}, {"name", "Dirty"}});
    const auto pid = p.pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(poll_until([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 60s));
    p.child().kill_now();
    conn_.reset();
  }
  const std::string log = ostrel::test::read_text(config_ / "logs" / "ostrel.log");
  const auto signal = log.find("SIGTERM received: quitting");
  ASSERT_NE(signal, std::string::npos) << log;
  const auto failed = log.find("autosave failed: ", signal);
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("unsaved work could not be kept for recovery", failed), std::string::npos) << log;
  EXPECT_EQ(log.find("unsaved work is kept for recovery"), std::string::npos) << log;
}

// Saves of a 60 MB session killed at random moments: every .ostp under the
// session's folder, each backup included, is a whole session after every
// kill, and the next open clears away what a kill left half-written.
TEST_F(AutosaveCrashTest, SavesKilledAtRandomMomentsLeaveEveryBackupWhole) {
  const fs::path folder = exports_ / "Big";
  const fs::path file = folder / "Big.ostp";
  {
    ostrel::model::Session s = ostrel::model::default_session();
    s.name = "Big";
    for (char c = 'a'; c < 'g'; ++c) {
      const auto track =
          s.add_track(ostrel::model::TrackKind::Audio, ostrel::model::ChannelFormat::Layout::Mono).value();
      s.track_by_id(track)->comments = std::string(10u << 20, c);
    }
    fs::create_directories(folder);
    ostrel::test::write_text(file, ostrel::model::session_to_json(s).value());
  }
  // Whole files stay whole: only what changed since the last look is read.
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> seen;
  auto every_session_whole = [&] {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().extension() != ".ostp") continue;
      const auto stamp = std::make_pair(e.file_size(), e.last_write_time());
      if (seen[e.path()] == stamp) continue;
      seen[e.path()] = stamp;
      EXPECT_TRUE(json::accept(ostrel::test::read_text(e.path()))) << e.path() << " is not a whole session";
    }
  };
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().extension() == ".tmp") found.push_back(e.path().string());
    return found;
  };

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::chrono::milliseconds save_time{0};
  for (int i = 0; i <= 20; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, {file.string()}));
    ok("markers.add", {{"name", "Take " + std::to_string(i)}, {"at", 48000 * i}});
    if (i == 0) {
      // The first save runs to its end and times a whole save.
      const auto began = std::chrono::steady_clock::now();
      ok("session.save");
      save_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      ok("app.quit");
      EXPECT_TRUE(p.child().wait_exit(60s).has_value());
      p.child().kill_now();
      conn_.reset();
    } else {
      send("session.save");
      std::uniform_int_distribution<long> moment(0, save_time.count() * 6 / 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      ASSERT_NO_FATAL_FAILURE(kill9(p));
    }
    // Each run's autosave of the big session is of no use here.
    fs::remove_all(root_);
    every_session_whole();
  }
  // The next open removes what the kills left half-written.
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p, {file.string()}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ok("app.quit");
  EXPECT_TRUE(p.child().wait_exit(60s).has_value());
  every_session_whole();
  EXPECT_GE(std::distance(fs::directory_iterator(folder / "Backups"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace e2e_autosave_test
