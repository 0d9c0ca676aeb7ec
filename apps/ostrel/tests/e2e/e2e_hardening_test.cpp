// The program under abuse: control clients that send too much, too slowly or
// without authority, kills in the middle of saving settings, and settings
// that ask for too much. Each test starts its own program.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/test_support/child_role.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_hardening_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

json call(Conn& conn, const std::string& method, json params = json::object(), const char* token = nullptr) {
  json req = {{"id", 1}, {"method", method}, {"params", std::move(params)}};
  if (token) req["token"] = token;
  EXPECT_TRUE(conn.send(req.dump() + "\n"));
  auto line = conn.line(60s);
  EXPECT_TRUE(line.has_value()) << "no reply to " << method;
  return line ? json::parse(*line) : json();
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    config_ = tmp_ / "config";
    fs::create_directories(config_);
  }
  // Starts a program on the test's settings folder.
  void start(Program& p, Program::Options o = {}) {
    const std::string error = p.start(tmp_.path(), config_, std::move(o));
    ASSERT_TRUE(error.empty()) << error;
  }

  ostrel::test::TempDir tmp_{"ostrel-e2e"};
  fs::path config_;
};

// Decision (control server): a request carrying the token acts with the user's full file authority.
TEST_F(HardeningTest, TheTokenGivesFullFileAuthorityAndIsRequired) {
  Program p;
  Program::Options o;
  o.env = {{"OSTREL_CONTROL_TOKEN", "t0ken"}};
  ASSERT_NO_FATAL_FAILURE(start(p, o));
  Conn c(p.port());
  EXPECT_EQ(call(c, "ui.inspect")["error"], "bad or missing control token");

  // A screenshot and a path command reach folders outside the policy's.
  const fs::path shot = tmp_ / "elsewhere" / "shot.png";
  fs::create_directories(shot.parent_path());
  json saved = call(c, "ui.screenshot", {{"path", shot.string()}}, "t0ken");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(ostrel::test::read_text(shot).rfind("\x89PNG", 0), 0u);

  const fs::path other = tmp_ / "elsewhere" / "Other.ostp";
  json imported = call(c, "command", {{"command", "file.import_session_data"}, {"params", {{"path", other.string()}}}},
                       "t0ken");
  ASSERT_EQ(imported["ok"], false);
  const std::string error = imported["error"];
  EXPECT_EQ(error, other.string() + ": No such file or directory (os error 2)") << "the file system answered, not the policy";
}

// Decision (control server): without a token, requests run under the folder policy.
TEST_F(HardeningTest, WithoutATokenPathsOutsideTheFoldersAreRefused) {
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  Conn c(p.port());
  const fs::path other = tmp_ / "elsewhere" / "Other.ostp";
  json imported = call(c, "command", {{"command", "file.import_session_data"}, {"params", {{"path", other.string()}}}});
  ASSERT_EQ(imported["ok"], false);
  const std::string error = imported["error"];
  // A fresh start may read the settings folder's Exports (and nothing else yet).
  EXPECT_EQ(error, "automation path rejected: outside the read root " + (config_ / "Exports").string() + ": " +
                       other.string());
}

// Shared decision: a started request line must be finished within 30 s.
TEST_F(HardeningTest, DrippingConnectionsAreClosedAfterThirtySecondsAndOthersGetIn) {
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  std::vector<std::unique_ptr<Conn>> drippers;
  for (int i = 0; i < 16; ++i) {
    drippers.push_back(std::make_unique<Conn>(p.port()));
    ASSERT_TRUE(drippers.back()->send("{"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // A byte a second on every connection: each line keeps growing.
    while (!stop) {
      for (auto& d : drippers) d->send(" ");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  {
    Conn locked_out(p.port());
    EXPECT_EQ(locked_out.line(10s), R"({"error":"too many control connections","ok":false})");
  }
  const std::string closing = R"({"error":"request line not finished within 30 s; closing the connection","ok":false})";
  for (auto& d : drippers) EXPECT_EQ(d->line(45s), closing);
  const auto waited = std::chrono::steady_clock::now() - t0;
  stop = true;
  drip.join();
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 40s);
  Conn served(p.port());
  EXPECT_EQ(call(served, "ui.inspect")["ok"], true);
}

// A line of `n` bytes that costs the most to parse: an array of empty objects.
std::string costly_line(std::size_t n) {
  std::string s;
  s.reserve(n + 1);
  s += '[';
  while (s.size() + 4 < n) s += "{},";
  s += "{}]\n";
  return s;
}

TEST_F(HardeningTest, HugeLinesAreRefusedWithinTheBudgetAndMemoryReturns) {
  OSTREL_REQUIRE_TOOL("prlimit");
  Program p;
  Program::Options o;
#if !defined(__SANITIZE_ADDRESS__)
  // The address-space limit under which the unbudgeted server aborted. (The
  // address sanitizer reserves far more than this for itself.)
  o.wrapper = {"prlimit", "--as=4000000000"};
#endif
  ASSERT_NO_FATAL_FAILURE(start(p, o));
  const auto pid = p.pid();
  ASSERT_TRUE(pid.has_value());
  const std::string line = costly_line(std::size_t{64} << 20);
  const std::string refused =
      R"({"error":"request refused: it would exceed the control server's memory budget of 536870912 bytes","ok":false})";
  for (int parallel : {4, 16}) {
    std::vector<std::thread> clients;
    std::vector<std::optional<std::string>> replies(parallel);
    for (int i = 0; i < parallel; ++i) {
      clients.emplace_back([&, i] {
        Conn c(p.port());
        if (!c.send(line)) return;
        replies[i] = c.line(120s);
      });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < parallel; ++i) EXPECT_EQ(replies[i], refused) << parallel << " lines, client " << i;
    Conn after(p.port());
    ASSERT_EQ(call(after, "ui.inspect")["ok"], true) << "the program answers after " << parallel << " lines\n"
                                                     << p.stderr_text();
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The connections give their lines back after their replies, each on its
  // own thread: on a busy machine some of them a little later.
  std::optional<std::uint64_t> rss;
  for (int i = 0; i < 600; ++i) {
    rss = resident_bytes(*pid);
    if (!rss || *rss < std::uint64_t{300} << 20) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(rss.has_value());
  EXPECT_LT(*rss, std::uint64_t{300} << 20) << "resident after the huge lines";
#endif
}

// Shared decision: a name a request sets keeps its first 1,024 characters
// where nothing else bounds it, and the answer says it was cut. A 50 MiB
// marker name in view in the ruler and in the Memory Locations panel leaves
// the frames as quick as before.
TEST_F(HardeningTest, AHugeMarkerNameIsCutAndFramesStayQuick) {
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  Conn c(p.port());
  ASSERT_EQ(call(c, "command", {{"command", "window.memory_locations"}})["ok"], true);
  // The quickest of five screenshot round trips: a frame and its picture.
  auto frame_seconds = [&] {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(call(c, "ui.screenshot")["ok"], true);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const json small = call(c, "command", {{"command", "markers.add"}, {"params", {{"name", "Intro"}, {"at", 0}}}});
  ASSERT_EQ(small["ok"], true) << small.dump();
  EXPECT_FALSE(small["result"].contains("cut"));
  const double before = frame_seconds();

  std::string name = "\u00e9";  // two bytes, one character
  name.resize(std::size_t{50} << 20, 'n');
  const json added = call(c, "command", {{"command", "markers.add"}, {"params", {{"name", name}, {"at", 4800}}}});
  ASSERT_EQ(added["ok"], true) << added.dump().substr(0, 300);
  EXPECT_EQ(added["result"]["cut"], json::array({"name"}));
  const std::string kept = "\u00e9" + std::string(1023, 'n');
  EXPECT_EQ(added["result"]["name"], kept);
  const double after = frame_seconds();
  // Drawing a 50 MB name would take seconds a frame; a busy machine may
  // slow the quickest of five round trips by a few times, never that much.
  EXPECT_LT(after, 4 * before + 0.5) << "a frame took " << before << " s before, " << after << " s after";

  const json session = call(c, "session.inspect");
  ASSERT_EQ(session["result"]["markers"].size(), 2u);
  EXPECT_EQ(session["result"]["markers"][1]["name"], kept);
  // Renamed to a huge name, the same cut.
  const json renamed =
      call(c, "command", {{"command", "markers.edit"}, {"params", {{"number", 1}, {"rename", name}}}});
  EXPECT_EQ(renamed["result"], (json{{"rename", kept}, {"cut", {"rename"}}})) << renamed.dump().substr(0, 300);
}

TEST_F(HardeningTest, AcknowledgedSettingsSurviveAKillAndTemporariesGoAtTheNextStart) {
  // Folders inside Exports, which requests without the token may read; the
  // browser's folder must exist to be set.
  fs::create_directories(config_ / "Exports");
  const auto burst = [&](int value) {
    const fs::path folder = config_ / "Exports" / "burst" / std::to_string(value);
    fs::create_directories(folder);
    return folder.string();
  };
  int value = 0;
  for (int round = 1; round <= 3; ++round) {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p));
    Conn c(p.port());
    for (int i = 0; i < round * 5; ++i) {
      ++value;
      json r = call(c, "ui.set", {{"workspace_dir", burst(value)}});
      ASSERT_EQ(r["ok"], true) << r.dump();
    }
    p.child().kill_now();  // SIGKILL right after the last acknowledgement
    const json saved = json::parse(ostrel::test::read_text(config_ / "ui.json"));
    EXPECT_EQ(saved["workspace_dir"], burst(value)) << "round " << round;
  }
  // What a kill in the middle of a save leaves: a temporary of a dead writer.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path leftover = config_ / (".ui.json." + std::to_string(dead) + ".0123456789abcdef.tmp");
  ostrel::test::write_text(leftover, "{");
  // The name saves write now: "ui.json.<pid>.<nanoseconds>.tmp".
  ostrel::test::write_text(config_ / ("ui.json." + std::to_string(dead) + ".1797575079831508857.tmp"), "{");
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  for (const auto& e : fs::directory_iterator(config_))
    EXPECT_EQ(e.path().extension() == ".tmp", false) << "left behind: " << e.path();
  Conn c(p.port());
  EXPECT_EQ(call(c, "ui.inspect")["result"]["ui"]["workspace_dir"], burst(value));
}

TEST_F(HardeningTest, GiantWindowSizesAreRefusedAndAStoredOneOpensOnTheScreen) {
  ostrel::test::write_text(config_ / "ui.json", R"({"window_size": [1e9, 1e9]})");
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  Conn c(p.port());
  const json size = call(c, "ui.inspect")["result"]["window_size"];
  ASSERT_TRUE(size.is_array()) << size.dump();
  EXPECT_LE(size[0].get<double>(), 1920.0);
  EXPECT_LE(size[1].get<double>(), 1200.0);
  EXPECT_EQ(call(c, "ui.set", {{"window_size", {1e9, 1e9}}})["error"],
            "bad ui state: `window_size` must be at most 16384 x 16384");
}

TEST_F(HardeningTest, SettingsThatCannotBeSavedShowInTheStatusLine) {
  fs::create_directories(config_ / "ui.json");  // a folder where the file belongs
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  Conn c(p.port());
  const std::string why = "Settings could not be saved: Is a directory (os error 21)";
  EXPECT_EQ(call(c, "ui.set", {{"show_about", true}})["error"], why);
  EXPECT_EQ(call(c, "ui.inspect")["result"]["status"], why);
}

// Mended: under a file-size limit the system ended the program with SIGXFSZ
// in the middle of an autosave or an export, leaving the half-written media
// and the export's temporary file for good. Now such a write fails with its
// error, the writer takes back what it made, and the program runs on; the
// temporary files of writers that have ended go at the next start (Exports)
// or at the next write of the same file (elsewhere).
TEST_F(HardeningTest, AFileSizeLimitFailsTheAutosaveAndTheExportsAndTheProgramRunsOn) {
  OSTREL_REQUIRE_TOOL("prlimit");
  const fs::path exports = config_ / "Exports";
  const fs::path elsewhere = exports / "scores";
  fs::create_directories(elsewhere);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // What a writer killed by the limit left, before this mend.
  const fs::path left_in_exports = exports / (".p.svg." + std::to_string(dead) + ".0123456789abcdef.tmp");
  const fs::path left_elsewhere = elsewhere / (".q.svg." + std::to_string(dead) + ".fedcba9876543210.tmp");
  ostrel::test::write_text(left_in_exports, "<svg");
  ostrel::test::write_text(left_elsewhere, "<svg");
  // (The settings file's own, while a running program saves it, is not a
  // leftover: the folders are looked at while their writers are done.)
  const auto temporaries = [&](const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".tmp" || ext == ".part")) found.push_back(e.path());
    }
    return found;
  };
  const auto log_text = [&] { return ostrel::test::read_text(config_ / "logs" / "ostrel.log"); };

  Program p;
  Program::Options o;
  o.args = {"--demo"};
  ASSERT_NO_FATAL_FAILURE(start(p, o));
  Conn c(p.port());
  const auto pid = p.pid();
  ASSERT_TRUE(pid.has_value());
  // The demo's audio lives only in memory: its autosave writes every sound
  // as a file of several MB, a bounce of ten seconds a few MB, its score an
  // SVG of some hundred KB.
  constexpr std::uint64_t kLimit = 64 * 1024;
  ASSERT_LT(fs::file_size(config_ / "logs" / "ostrel.log"), kLimit / 2);
  ASSERT_TRUE(ostrel::test::run("prlimit --pid " + std::to_string(*pid) + " --fsize=" + std::to_string(kLimit)).ok());

  // An edit makes the session dirty: the autosave writes it and fails.
  json r = call(c, "command", {{"command", "track.new"}, {"params", {{"kind", "audio"}, {"name", "Dirty"}}}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  bool failed = false;
  for (int i = 0; i < 600 && !failed; ++i) {
    failed = log_text().find("autosave failed: ") != std::string::npos;
    if (!failed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(failed) << log_text();
  EXPECT_NE(log_text().find("File too large"), std::string::npos) << log_text();

  const json bounced = call(c, "command", {{"command", "file.bounce_mix"},
                                           {"params", {{"path", (exports / "b.wav").string()}, {"start", 0},
                                                       {"end", 480000}}}});
  EXPECT_EQ(bounced["ok"], false) << bounced.dump();
  EXPECT_NE(bounced.value("error", "").find("File too large"), std::string::npos) << bounced.dump();
  const json printed =
      call(c, "command", {{"command", "file.print_score"}, {"params", {{"path", (elsewhere / "q.svg").string()}}}});
  EXPECT_EQ(printed["ok"], false) << printed.dump();
  EXPECT_NE(printed.value("error", "").find("File too large"), std::string::npos) << printed.dump();
  EXPECT_FALSE(fs::exists(left_elsewhere)) << "the next write of the same file sweeps its dead writer's temporary";

  // Still running, and nothing half-written stays.
  EXPECT_EQ(call(c, "ui.inspect")["ok"], true) << p.stderr_text();
  EXPECT_EQ(temporaries(exports), std::vector<fs::path>{});
  EXPECT_EQ(temporaries(config_ / "Autosave"), std::vector<fs::path>{});
  for (const auto& e : fs::recursive_directory_iterator(config_ / "Autosave"))
    EXPECT_NE(e.path().extension(), ".wav") << "half-written media: " << e.path();
  EXPECT_EQ(call(c, "command", {{"command", "app.quit"}})["ok"], true);
  const auto status = p.child().wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.stderr_text();

  // The next start clears what a killed writer left in Exports.
  ostrel::test::write_text(left_in_exports, "<svg");
  Program again;
  ASSERT_NO_FATAL_FAILURE(start(again));
  Conn c2(again.port());
  EXPECT_EQ(call(c2, "ui.inspect")["ok"], true);
  EXPECT_EQ(temporaries(exports), std::vector<fs::path>{});
  EXPECT_EQ(call(c2, "command", {{"command", "app.quit"}})["ok"], true);
  ASSERT_TRUE(again.child().wait_exit(60s).has_value());
  EXPECT_EQ(temporaries(config_), std::vector<fs::path>{});
}

// Mended: as an ordinary user under a process limit, a bounce ended the
// program with "terminate called ... pthread_create has failed" (the thread
// library of offline renders), and at some limits the start aborted on the
// thread that watches for termination signals. Each limit runs the program
// as a user id no other process has (the limit counts every process of the
// user). Whatever a limit leaves room for works or fails with its error;
// the program ends at a termination signal and never by an abort.
TEST_F(HardeningTest, UnderAProcessLimitTheProgramWorksOrSaysWhyAndNeverAborts) {
  OSTREL_REQUIRE_TOOL("prlimit");
  OSTREL_REQUIRE_TOOL("setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as a user of its own, which needs root";
  const std::string user = std::to_string(ostrel::test::unused_user_id());
  // The program's user reaches its folders through the test's.
  fs::permissions(tmp_.path(), fs::perms::others_exec, fs::perm_options::add);
  for (const int limit : {3, 5, 8}) {
    SCOPED_TRACE(testing::Message() << "at most " << limit << " threads");
    const fs::path dir = tmp_ / ("limit-" + std::to_string(limit));
    const fs::path config = dir / "config";
    const fs::path exports = config / "Exports";
    fs::create_directories(exports);
    ASSERT_TRUE(ostrel::test::run("chown -R " + user + ":" + user + " " + ostrel::test::shell_quote(dir.string())).ok());
    Program p;
    Program::Options o;
    o.args = {"--demo"};
    o.audio = true;  // playback on the device or the silent clock, with their threads
    // The program's user cannot read the X server's key: the server admits anyone.
    o.screen += " -ac";
    o.wrapper = {"setpriv", "--reuid", user, "--regid", user, "--clear-groups", "prlimit",
                 "--nproc=" + std::to_string(limit)};
    // Without a thread for it the control server says so and announces no
    // port; then the program is only asked to end.
    o.port_wait = 0ms;
    (void)p.start(dir, config, o);
    bool announced = false, refused = false;
    for (int i = 0; i < 300 && !announced && !refused; ++i) {
      announced = p.await_port(200ms);
      refused = p.stderr_text().find("control thread failed: ") != std::string::npos;
    }
    ASSERT_TRUE(announced || refused) << p.stderr_text();
    if (refused) EXPECT_FALSE(p.await_port(500ms)) << "a port nothing serves";
    const auto pid = p.pid();
    ASSERT_TRUE(pid.has_value());
    std::optional<Conn> c;
    if (announced) c.emplace(p.port());
    std::optional<std::string> answer;
    if (c && c->ok() && c->send(json{{"id", 1}, {"method", "ui.inspect"}}.dump() + "\n")) answer = c->line(60s);
    // A connection without a thread of its own is told why, and closed.
    if (answer && answer->find("no thread could be started to serve this control connection") != std::string::npos) {
      EXPECT_NE(p.stderr_text().find("no thread could be started"), std::string::npos) << p.stderr_text();
      answer.reset();
    }
    // Eight leave room for every thread the program needs.
    if (limit >= 8) {
      EXPECT_TRUE(answer.has_value()) << p.stderr_text();
    }
    if (answer) {
      const auto run = [&](const std::string& id, json params) {
        const json r = call(*c, "command", {{"command", id}, {"params", std::move(params)}});
        if (!r.is_object()) return false;  // no answer: the failure is recorded
        // Done, or refused with a message that says why.
        const bool done = r.value("ok", false);
        if (!done) {
          EXPECT_FALSE(r.value("error", "").empty()) << id << ": " << r.dump();
        }
        return done;
      };
      const std::string song = (exports / "Song.ostp").string();
      if (run("session.save_as", {{"path", song}})) (void)run("session.open", {{"path", song}});
      (void)run("transport.play", json::object());
      (void)run("transport.stop", json::object());
      (void)run("file.bounce_mix", {{"path", (exports / "Song.wav").string()}, {"start", 0}, {"end", 96000}});
      (void)run("file.export_midi", {{"path", (exports / "Song.mid").string()}});
      EXPECT_EQ(call(*c, "ui.inspect")["ok"], true) << p.stderr_text();
    }
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(*pid))) << p.stderr_text();
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    const auto status = p.child().wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM";
    EXPECT_LT(*status, 128) << "ended by signal " << *status - 128 << "\n" << p.stderr_text();
    const std::string errors = p.stderr_text();
    EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
  }
}

// Mended: at a process limit that left no thread for a connection, the
// control server printed its port and then closed every connection without
// a word; where its own thread was refused it printed the port too. Now a
// connection without a thread is told why and the log says so, and the port
// is printed only once a thread serves it.
TEST_F(HardeningTest, UnderAProcessLimitTheControlServerAnswersOrSaysWhy) {
  OSTREL_REQUIRE_TOOL("prlimit");
  OSTREL_REQUIRE_TOOL("setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as a user of its own, which needs root";
  const std::string user = std::to_string(ostrel::test::unused_user_id());
  const std::string no_thread = "no thread could be started to serve this control connection: Resource temporarily "
                                "unavailable";
  // The program's user reaches its folders through the test's.
  fs::permissions(tmp_.path(), fs::perms::others_exec, fs::perm_options::add);
  for (const int limit : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "at most " << limit << " threads");
    const fs::path dir = tmp_ / ("control-" + std::to_string(limit));
    const fs::path config = dir / "config";
    fs::create_directories(config);
    ASSERT_TRUE(ostrel::test::run("chown -R " + user + ":" + user + " " + ostrel::test::shell_quote(dir.string())).ok());
    Program p;
    Program::Options o;
    o.screen += " -ac";
    o.wrapper = {"setpriv", "--reuid", user, "--regid", user, "--clear-groups", "prlimit",
                 "--nproc=" + std::to_string(limit)};
    // Without a thread for the server there is no port line to wait for.
    if (limit < 3) o.port_wait = 0ms;
    const std::string started = p.start(dir, config, o);
    if (limit < 3) {
      ASSERT_NE(started, "");
      bool failed = false;
      for (int i = 0; i < 3000 && !failed; ++i) {
        failed = p.stderr_text().find("control thread failed: Resource temporarily unavailable") != std::string::npos;
        if (!failed) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(failed) << p.stderr_text();
      EXPECT_FALSE(p.child().wait_for_line("OSTREL_CONTROL_PORT=", 500ms).has_value()) << "a port nothing serves";
      EXPECT_EQ(p.stderr_text().find("control server listening"), std::string::npos) << p.stderr_text();
    } else {
      ASSERT_EQ(started, "");
      Conn c(p.port());
      ASSERT_TRUE(c.send(json{{"id", 1}, {"method", "ui.inspect"}}.dump() + "\n"));
      const auto line = c.line(60s);
      ASSERT_TRUE(line.has_value()) << "no answer at all\n" << p.stderr_text();
      const json reply = json::parse(*line);
      if (reply["ok"] != true) {
        EXPECT_EQ(reply, (json{{"error", no_thread}, {"ok", false}})) << *line;
        EXPECT_NE(p.stderr_text().find(no_thread), std::string::npos) << p.stderr_text();
      }
    }
    const auto pid = p.pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    const auto status = p.child().wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM";
    EXPECT_LT(*status, 128) << "ended by signal " << *status - 128 << "\n" << p.stderr_text();
  }
}

// Threads of the process now.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Mended: under a process limit whose last place a control connection's
// thread held, the first edit's autosave thread was refused and never tried
// again, so a termination signal or a lost display lost the edit ("unsaved
// work could not be kept for recovery", logged with 3 more lines). The
// thread is tried again before the end gives up: the edit is there at the
// next start, and where the place is still held the failure is one line.
TEST_F(HardeningTest, AnAutosaveThreadRefusedUnderAProcessLimitIsStartedBeforeTheEndGivesUp) {
  OSTREL_REQUIRE_TOOL("prlimit");
  OSTREL_REQUIRE_TOOL("setpriv");
  OSTREL_REQUIRE_TOOL("jq");
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as a user of its own, which needs root";
  const std::string user = std::to_string(ostrel::test::unused_user_id());
  struct Row {
    int limit;
    bool audio;         // playback's thread takes one more place
    std::string end;    // "SIGTERM", "display lost", or "SIGTERM held": the connection still open
  };
  // The program's user reaches its folders through the test's.
  fs::permissions(tmp_.path(), fs::perms::others_exec, fs::perm_options::add);
  const std::vector<Row> rows = {{4, false, "SIGTERM"}, {4, false, "display lost"}, {4, false, "SIGTERM held"},
                                 {5, true, "SIGTERM"},  {5, true, "display lost"}};
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "at most " << row.limit << " threads, " << row.end);
    const fs::path dir = tmp_ / ("run-" + std::to_string(++run));
    const fs::path config = dir / "config";
    fs::create_directories(config);
    ASSERT_TRUE(ostrel::test::run("chown -R " + user + ":" + user + " " + ostrel::test::shell_quote(dir.string())).ok());
    const std::string track = "Kept " + std::to_string(run);
    const bool held = row.end == "SIGTERM held";
    std::string log;
    {
      Program p;
      Program::Options o;
      o.audio = row.audio;
      // The program's user cannot read the X server's key: the server admits anyone.
      o.screen += " -ac";
      o.wrapper = {"setpriv", "--reuid", user, "--regid", user, "--clear-groups", "prlimit",
                   "--nproc=" + std::to_string(row.limit)};
      ASSERT_EQ(p.start(dir, config, o), "");
      const auto pid = p.pid();
      ASSERT_TRUE(pid.has_value());
      const std::size_t before = thread_count(*pid);
      auto c = std::make_unique<Conn>(p.port());
      ASSERT_TRUE(c->ok());
      const json r = call(*c, "command", {{"command", "track.new"}, {"params", {{"kind", "audio"}, {"name", track}}}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      // The edit's autosave is refused while the connection's thread holds
      // the last place.
      const auto refused = [&] {
        return p.stderr_text().find("autosave failed: the autosave thread stopped: Resource temporarily unavailable") !=
               std::string::npos;
      };
      for (int i = 0; i < 500 && !refused(); ++i) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(refused()) << p.stderr_text();
      if (!held) {
        c.reset();
        for (int i = 0; i < 500 && thread_count(*pid) > before; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_LE(thread_count(*pid), before) << "the connection's thread has ended";
      }
      if (row.end == "display lost") {
        bool killed = false;
        for (const auto& g : group_processes(p.child().pgid()))
          if (g.name == "Xvfb") killed = ::kill(g.pid, SIGKILL) == 0;
        ASSERT_TRUE(killed);
      } else {
        ASSERT_EQ(::kill(*pid, SIGTERM), 0);
      }
      const auto status = p.child().wait_exit(60s);
      ASSERT_TRUE(status.has_value()) << "still running a minute after the end began";
      EXPECT_LT(*status, 128) << "ended by signal " << *status - 128 << "\n" << p.stderr_text();
      c.reset();
      log = p.stderr_text();
    }
    // What the end logged, from its cause on.
    const auto end_at = std::min(log.find("received: quitting"), log.find("was lost: quitting"));
    ASSERT_NE(end_at, std::string::npos) << log;
    const std::string after = log.substr(end_at);
    if (held) {
      // Nothing can start: the end says so once, with the reason.
      EXPECT_EQ(occurrences(after, "unsaved work could not be kept for recovery: the autosave thread stopped: Resource "
                                   "temporarily unavailable"),
                1u)
          << after;
      EXPECT_EQ(occurrences(after, "autosave failed"), 0u) << after;
      continue;
    }
    EXPECT_EQ(occurrences(after, "unsaved work is kept for recovery"), 1u) << after;
    EXPECT_EQ(occurrences(after, "could not be kept"), 0u) << after;
    // The next start offers the edit for recovery.
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(config / "Autosave"))
      if (e.is_directory() && !e.path().filename().string().starts_with(".")) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(ostrel::test::run("jq -r '.tracks[].name' " + ostrel::test::shell_quote((folders.front() / "session.ostp").string()))
                  .out.find(track + "\n"),
              std::string::npos);
    Program next;
    ASSERT_EQ(next.start(dir, config, Program::Options{}), "");
    Conn c(next.port());
    bool offered = false;
    for (int i = 0; i < 100 && !offered; ++i) {
      const json r = call(c, "ui.inspect", {{"widgets", true}});
      for (const auto& w : r["result"]["widgets"])
        offered = offered || w["label"].get<std::string>().find("has unsaved changes from an earlier run") !=
                                 std::string::npos;
      if (!offered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(offered) << "no recovery prompt at the next start";
    (void)call(c, "command", {{"command", "app.quit"}});
    EXPECT_TRUE(next.child().wait_exit(60s).has_value());
  }
}

// A settings file that does not read back is kept whole under a stamped
// name, the defaults are used and saved, and the status line says what was
// wrong with it and where it was kept.
TEST_F(HardeningTest, AnUnreadableSettingsFileIsKeptAsideAndNamedInTheStatusLine) {
  const std::string bad = R"({"show_about": 5})";
  ostrel::test::write_text(config_ / "ui.json", bad);
  Program p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  Conn c(p.port());
  // ui.set answers once ui.json holds the change: the first save is done.
  ASSERT_EQ(call(c, "ui.set", {{"show_video", true}})["ok"], true);
  fs::path kept;
  for (const auto& e : fs::directory_iterator(config_))
    if (e.path().extension() == ".unreadable") kept = e.path();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.filename().string().rfind("ui.json.", 0), 0u) << kept;
  EXPECT_EQ(ostrel::test::read_text(kept), bad);
  EXPECT_EQ(json::parse(ostrel::test::read_text(config_ / "ui.json"))["show_video"], true);
  EXPECT_EQ(call(c, "ui.inspect")["result"]["status"],
            "Settings could not be restored: invalid type: integer `5`, expected a boolean; the unreadable "
            "settings file was kept as " +
                kept.string());
}

}  // namespace
}  // namespace e2e_hardening_test
