// The real program started where no window can be shown: it says why on
// standard error and ends with status 1 at once, rather than running unseen
// on a video driver that draws into memory; a driver the user names in
// SDL_VIDEODRIVER is honoured.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_start_test {

using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace test = ostrel::test;

namespace {

struct StartCase {
  const char* name;
  std::vector<std::string> environment;  // `env` arguments: "-u NAME" pairs and NAME=value
  std::vector<std::string> args;
  std::string error;  // what standard error's "Error: " line holds; empty: the program runs
};

// Starts the program without an X server, through `env` so that the
// variables the case unsets are gone, with a settings folder and a runtime
// folder of its own (no Wayland socket to be found there).
std::string start(Child& child, const test::TempDir& dir, const StartCase& c, const std::filesystem::path& err) {
  const std::filesystem::path runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER",
                                   "XDG_RUNTIME_DIR=" + runtime.string(),
                                   "OSTREL_CONFIG_DIR=" + (dir / "config").string(), "ASAN_OPTIONS=" +
                                   Program::child_asan_options()};
  argv.insert(argv.end(), c.environment.begin(), c.environment.end());
  argv.push_back(OSTREL_EXE);
  argv.push_back("--no-audio");
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return child.start(argv, {}, err) ? std::string() : std::string("could not start the program");
}

TEST(NoDisplay, TheProgramSaysWhyAndEndsWithStatusOne) {
  const std::vector<StartCase> cases = {
      {"DISPLAY unset", {}, {}, "no display to open the window on (DISPLAY is not set; video drivers tried: x11"},
      {"DISPLAY naming no server", {"DISPLAY=:987"}, {}, "no display to open the window on (DISPLAY=:987; video drivers tried: x11"},
      // An option the program does not know is ignored: it starts as usual.
      {"--help", {}, {"--help"}, "no display to open the window on (DISPLAY is not set;"},
      {"the user's driver", {"SDL_VIDEODRIVER=x11"}, {}, "no window: x11 not available"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("ostrel-e2e-no-display");
    const std::filesystem::path err = dir / "stderr.txt";
    Child child;
    ASSERT_EQ(start(child, dir, c, err), "");
    const auto started = std::chrono::steady_clock::now();
    const auto status = child.wait_exit(10s);
    const std::string text = test::read_text(err);
    ASSERT_TRUE(status.has_value()) << "still running after 10 s; standard error:\n" << text;
    EXPECT_EQ(*status, 1) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto line = text.find("\nError: ") != std::string::npos ? text.find("\nError: ") + 1 : text.find("Error: ");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_EQ(text.compare(line, 7 + c.error.size(), "Error: " + c.error), 0) << text;
  }
}

// A driver the user names is used, the off-screen one too: the program runs
// and answers its control port.
TEST(NoDisplay, ADriverTheUserNamesIsUsed) {
  test::TempDir dir("ostrel-e2e-named-driver");
  const std::filesystem::path err = dir / "stderr.txt";
  Child child;
  ASSERT_EQ(start(child, dir, {"offscreen", {"SDL_VIDEODRIVER=offscreen"}, {"--control", "0"}, ""}, err), "");
  const auto port = child.wait_for_line("OSTREL_CONTROL_PORT=", 60s);
  ASSERT_TRUE(port.has_value()) << test::read_text(err);
  Conn conn(std::stoi(*port));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(R"({"id": 1, "method": "app.quit", "params": {}})"
                        "\n"));
  const auto reply = conn.line(30s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(nlohmann::json::parse(*reply)["ok"], true) << *reply;
  EXPECT_EQ(child.wait_exit(30s), 0) << test::read_text(err);
}

}  // namespace
}  // namespace e2e_start_test
