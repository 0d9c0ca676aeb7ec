// The program under a process limit that lets only a few threads start (a
// container's or a service's task limit): a session opens, an autosave is
// recovered, playback starts and a bounce renders, slower but never
// aborted. Each limit runs in a process of its own, as a user id no other
// process has (the limit counts every process of the user, and is not
// enforced for root).
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/platform/termination_signals.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/test_support/child_role.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace thread_limit_test {
namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = ostrel::test;

// Two seconds of the demo.
constexpr std::int64_t kBounceEnd = 96000;

std::size_t loaded_sources(const engine::Engine& e) { return e.session().source_audio.size(); }

// The child: "{folder}\n{limit}\n{user id}". Writes what it saw to
// result-{limit}.json there.
int under_thread_limit(const std::string& arg) {
  std::istringstream in(arg);
  std::string folder;
  rlim_t limit = 0;
  uid_t uid = 0;
  std::getline(in, folder);
  in >> limit >> uid;
  const fs::path dir(folder);
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return 3;
  const rlimit nproc{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 4;

  nlohmann::json out;
  {
    // The watcher of termination signals is one more thread; it has ended
    // (and left its place) when the scope does.
    const platform::TerminationSignals signals({});
    out["signal_watcher"] = !signals.watcher_refused.has_value();
  }

  engine::Engine e(model::default_session());
  auto opened = engine::open_session_file(e, dir / "Song.ostp", dir / "Song.ostp");
  out["open"] = opened ? "" : opened.error().text();
  out["opened"] = loaded_sources(e);

  const auto entries = engine::list_autosaves(dir / "Autosave");
  out["autosaves"] = entries.size();
  if (!entries.empty()) {
    auto recovered = engine::recover_autosave(e, entries.front());
    out["recover"] = recovered ? "" : recovered.error().text();
    out["recovered"] = loaded_sources(e);
  }

  auto playback = playback::start_silent_clock(std::make_shared<const model::Session>(e.session()));
  playback->play(0);
  // The clock moves the position at its first tick; a clock the system
  // refused is reported as a stall once the stall's time has passed. Either
  // comes, however busy the machine; the bound only ends a broken run.
  bool moved = false;
  auto alert = playback::OutputAlert::None;
  for (int i = 0; i < 12000 && !moved && alert == playback::OutputAlert::None; ++i) {
    std::this_thread::sleep_for(10ms);
    moved = playback->position() > 0;
    if (!moved) alert = playback->take_output_alert();
  }
  out["moved"] = moved;
  out["alert"] = static_cast<int>(alert);
  playback.reset();

  // More sources than one thread renders alone: an offline render that
  // would spread them over threads.
  const auto bounced = dir / fmt::format("bounce-{}.wav", limit);
  const auto bounce = e.execute("file.bounce_mix", {{"path", bounced.string()}, {"start", 0}, {"end", kBounceEnd}});
  out["bounce"] = bounce ? "" : bounce.error().text();
  test::write_text(dir / fmt::format("result-{}.json", limit), out.dump());
  return 0;
}
const test::ChildRole kUnderThreadLimit("under-thread-limit", under_thread_limit);

// The child: "{folder}\n{user id}". Starts the autosave thread while the
// process may run no thread beside its own, lets one more start, and writes
// what it saw to autosave.json there.
int autosave_after_refusal(const std::string& arg) {
  std::istringstream in(arg);
  std::string folder;
  uid_t uid = 0;
  std::getline(in, folder);
  in >> uid;
  const fs::path dir(folder);
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return 3;
  // The hard limit leaves room for the one more thread allowed later.
  rlimit nproc{1, 2};
  if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 4;
  const auto session = [](std::string name) {
    auto s = std::make_shared<model::Session>(model::default_session());
    s->name = std::move(name);
    return engine::AutosaveSnapshot::Snapshot{std::nullopt, std::nullopt, std::move(s)};
  };
  nlohmann::json out;
  {
    engine::AutosaveHandle h = engine::start_autosave(dir / "Autosave");
    out["started"] = h.started();
    out["refusal"] = h.last_failure().take().value_or("");
    // Nothing was written: a Close has nothing to end and says nothing.
    engine::send_autosave_snapshot(h, engine::AutosaveSnapshot{engine::AutosaveSnapshot::Close{true}});
    out["after_close"] = h.last_failure().take().value_or("");
    // Still refused: the flush tries again and returns the reason.
    auto flushed = engine::flush_autosave(h, session("refused"));
    out["flush_refused"] = flushed ? "" : flushed.error().text();
    nproc.rlim_cur = 2;
    if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 5;
    // The next snapshot starts the thread.
    engine::send_autosave_snapshot(h, engine::AutosaveSnapshot{session("kept")});
    out["restarted"] = h.started();
    flushed = engine::flush_autosave(h);
    out["flush"] = flushed ? "" : flushed.error().text();
  }  // the thread ends and leaves its folder for recovery
  test::write_text(dir / "autosave.json", out.dump());
  return 0;
}
const test::ChildRole kAutosaveAfterRefusal("autosave-after-refusal", autosave_after_refusal);

// Everything under `dir` open to every user, for the child that runs as another.
void open_to_all(const fs::path& dir) {
  fs::permissions(dir, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::all & ~fs::perms::owner_exec &
                                                                       ~fs::perms::group_exec & ~fs::perms::others_exec);
}

// Mended: a thread the system refused unwound a vector holding running
// threads (session open and recovery load media on several threads) or
// escaped the render pool's start, the signal watcher's start or the
// offline render's thread library, and the program aborted. And the render
// pool took the last thread the clock needed where it started all its
// workers (a machine of two cores at a limit of two threads).
TEST(ThreadLimit, ASessionOpensRecoversAndPlaysWhenFewThreadsMayStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is set for a user of its own, which needs root";
  test::TempDir dir;
  const model::Session demo = engine::build_demo_session();
  const std::size_t sources = demo.source_audio.size();
  ASSERT_GT(sources, 3u) << "media enough to load on several threads";
  {
    engine::Engine saved{model::Session(demo)};
    ASSERT_TRUE(saved.save_to_path(dir / "Song.ostp"));
  }
  {
    // The same session never saved: its audio lives in the autosave folder.
    engine::AutosaveHandle h = engine::start_autosave(dir / "Autosave");
    engine::send_autosave_snapshot(
        h, engine::AutosaveSnapshot{engine::AutosaveSnapshot::Snapshot{
               std::nullopt, std::nullopt, std::make_shared<const model::Session>(demo)}});
    ASSERT_TRUE(engine::flush_autosave(h));
  }  // the thread ends and leaves the folder for recovery
  // The same bounce with every thread the machine gives: the renders on
  // fewer threads must be the same file.
  test::Bytes unlimited;
  {
    engine::Engine e{model::Session(demo)};
    ASSERT_TRUE(e.execute("file.bounce_mix", {{"path", (dir / "bounce.wav").string()}, {"start", 0}, {"end", kBounceEnd}}));
    unlimited = test::read_bytes(dir / "bounce.wav");
    ASSERT_GT(unlimited.size(), 44u);
  }
  open_to_all(dir.path());
  const uid_t user = test::unused_user_id();

  struct Row {
    rlim_t limit;     // threads of the user, this process's first one included
    bool clock_runs;  // whether the silent clock's own thread can start
  };
  for (const Row& row : {Row{1, false}, Row{2, true}, Row{3, true}, Row{5, true}}) {
    SCOPED_TRACE(testing::Message() << "at most " << row.limit << " threads");
    const pid_t pid = test::spawn_child("under-thread-limit", fmt::format("{}\n{}\n{}", dir.path().string(),
                                                                          row.limit, user));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the process was killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto result = nlohmann::json::parse(test::read_text(dir / fmt::format("result-{}.json", row.limit)));
    EXPECT_EQ(result["signal_watcher"], row.limit > 1);
    EXPECT_EQ(result["open"], "");
    EXPECT_EQ(result["opened"], sources);
    ASSERT_EQ(result["autosaves"], 1);
    EXPECT_EQ(result["recover"], "");
    EXPECT_EQ(result["recovered"], sources);
    // Playback needs its clock's thread; without one, playing stalls and the
    // output alert says so.
    EXPECT_EQ(result["moved"], row.clock_runs);
    EXPECT_EQ(result["alert"], static_cast<int>(row.clock_runs ? playback::OutputAlert::None
                                                                : playback::OutputAlert::Stalled));
    EXPECT_EQ(result["bounce"], "");
    EXPECT_TRUE(test::read_bytes(dir / fmt::format("bounce-{}.wav", row.limit)) == unlimited)
        << "the bounce differs from the one rendered on every thread";
  }
}

// Mended: an autosave thread the system refused once (another thread held
// the last place the process's limit allows) was never started again, and
// the unsaved work was lost at the end. The next message that needs the
// thread starts it.
TEST(ThreadLimit, AnAutosaveThreadTheSystemRefusedStartsAtTheNextSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is set for a user of its own, which needs root";
  test::TempDir dir;
  open_to_all(dir.path());
  const pid_t pid = test::spawn_child("autosave-after-refusal",
                                      fmt::format("{}\n{}", dir.path().string(), test::unused_user_id()));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the process was killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto result = nlohmann::json::parse(test::read_text(dir / "autosave.json"));
  const std::string refusal = "the autosave thread stopped: Resource temporarily unavailable";
  EXPECT_EQ(result["started"], false);
  EXPECT_EQ(result["refusal"], refusal);
  EXPECT_EQ(result["after_close"], "");
  EXPECT_EQ(result["flush_refused"], refusal);
  EXPECT_EQ(result["restarted"], true);
  EXPECT_EQ(result["flush"], "");
  const auto entries = engine::list_autosaves(dir / "Autosave");
  ASSERT_EQ(entries.size(), 1u);
  engine::Engine e(model::default_session());
  ASSERT_TRUE(engine::recover_autosave(e, entries.front()));
  EXPECT_EQ(e.session().name, "kept");
}

}  // namespace
}  // namespace thread_limit_test
