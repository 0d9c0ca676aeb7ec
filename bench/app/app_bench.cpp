// Prints the time from start to the first rendered frame and the round-trip
// time of 1,000 engine.history requests over one control connection.
// Needs xvfb-run. Usage: ostrel_app_bench [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace fs = std::filesystem;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  if (!program_on_path("xvfb-run")) {
    std::fprintf(stderr, "xvfb-run is not installed\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  Child child;
  const auto spawned = Clock::now();
  if (!child.start({"xvfb-run", "-a", OSTREL_EXE, "--no-audio", "--control", "0"},
                   {{"OSTREL_CONFIG_DIR", (dir / "config").string()}}, dir / "stderr.txt")) {
    std::fprintf(stderr, "could not start the program\n");
    return 1;
  }
  auto port = child.wait_for_line("OSTREL_CONTROL_PORT=", 60s);
  if (!port) {
    std::fprintf(stderr, "no control port line\n");
    return 1;
  }
  // The program logs its own start-to-first-frame time; wait for it.
  std::smatch m;
  std::string err;
  const std::regex first(R"(first frame after (\d+) ms)");
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(dir / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    err = ss.str();
    if (std::regex_search(err, m, first)) break;
    std::this_thread::sleep_for(10ms);
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
  if (m.empty()) {
    std::fprintf(stderr, "no first frame was logged\n%s", err.c_str());
    return 1;
  }
  std::printf("start to first rendered frame: %s ms (in the program), %.0f ms from spawning xvfb-run\n",
              m[1].str().c_str(), wall_ms);

  Conn conn(std::stoi(*port));
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(requests));
  const std::string line = R"({"id":1,"method":"command","params":{"command":"engine.history"}})" "\n";
  const auto all = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t = Clock::now();
    conn.send(line);
    auto reply = conn.line(30s);
    if (!reply || reply->find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "request %d failed: %s\n", i, reply ? reply->c_str() : "(no reply)");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - all).count();
  std::sort(times.begin(), times.end());
  std::printf("%d engine.history round trips over one connection: %.1f ms total, mean %.3f ms, median %.3f ms, "
              "p99 %.3f ms, max %.3f ms\n",
              requests, total, total / requests, times[times.size() / 2], times[times.size() * 99 / 100],
              times.back());
  conn.send(R"({"id":2,"method":"app.quit"})" "\n");
  conn.line(10s);
  auto status = child.wait_exit(20s);
  std::printf("exit status: %s\n", status ? std::to_string(*status).c_str() : "did not exit");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status == 0 ? 0 : 1;
}
