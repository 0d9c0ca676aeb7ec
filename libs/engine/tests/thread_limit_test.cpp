// The program under a process limit that lets only a few threads start (a
// container's or a service's task limit): a session opens, an autosave is
// recovered and playback starts, slower but never aborted. Each limit runs
// in a process of its own, as the user nobody, since the limit is not
// enforced for root.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/test_support/child_role.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace thread_limit_test {
namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = ostrel::test;

constexpr uid_t kNobody = 65534;

std::size_t loaded_sources(const engine::Engine& e) { return e.session().source_audio.size(); }

// The child: "{folder}\n{limit}". Writes what it saw to result.json there.
int under_thread_limit(const std::string& arg) {
  std::istringstream in(arg);
  std::string folder;
  rlim_t limit = 0;
  std::getline(in, folder);
  in >> limit;
  const fs::path dir(folder);
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    return 3;
  const rlimit nproc{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 4;

  nlohmann::json out;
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
  bool moved = false;
  for (int i = 0; i < 500 && !moved; ++i) {
    std::this_thread::sleep_for(10ms);
    moved = playback->position() > 0;
  }
  out["moved"] = moved;
  auto alert = playback::OutputAlert::None;
  for (int i = 0; i < 400 && !moved && alert == playback::OutputAlert::None; ++i) {
    std::this_thread::sleep_for(10ms);
    alert = playback->take_output_alert();
  }
  out["alert"] = static_cast<int>(alert);
  playback.reset();
  test::write_text(dir / "result.json", out.dump());
  return 0;
}
const test::ChildRole kUnderThreadLimit("under-thread-limit", under_thread_limit);

// Everything under `dir` open to every user, for the child that runs as nobody.
void open_to_all(const fs::path& dir) {
  fs::permissions(dir, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::all & ~fs::perms::owner_exec &
                                                                       ~fs::perms::group_exec & ~fs::perms::others_exec);
}

// Mended: a thread the system refused unwound a vector holding running
// threads (session open and recovery load media on several threads) or
// escaped the render pool's start, and the program aborted.
TEST(ThreadLimit, ASessionOpensRecoversAndPlaysWhenFewThreadsMayStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is set for the user nobody, which needs root";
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
  open_to_all(dir.path());

  struct Row {
    rlim_t limit;     // threads of the user, this process's first one included
    bool clock_runs;  // whether the silent clock's own thread can start
  };
  for (const Row& row : {Row{1, false}, Row{2, true}, Row{3, true}, Row{5, true}}) {
    SCOPED_TRACE(testing::Message() << "at most " << row.limit << " threads");
    fs::remove(dir / "result.json");
    const pid_t pid = test::spawn_child("under-thread-limit", dir.path().string() + "\n" + std::to_string(row.limit));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the process was killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto result = nlohmann::json::parse(test::read_text(dir / "result.json"));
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
  }
}

}  // namespace
}  // namespace thread_limit_test
