// Prints the time from start to the first rendered frame and the round-trip
// time of 1,000 engine.history requests over one control connection, beside
// the same client's round trips to a loopback TCP server in this process that
// answers each request line at once with the program's reply bytes (the
// peer: the transport alone, without the program's frame).
// Needs xvfb-run. Usage: ostrel_app_bench [requests [program [demo [VIEW]]]];
// the program defaults to the one built with the bench (another build
// compares before and after a change); "demo" opens the demo session. VIEW
// asks `ui.inspect` with widgets instead, which is answered once the next
// frame has been drawn, so each round trip carries one frame of what is
// shown: "edit" the Edit window, "mix" the Mix window in the main window,
// "separate" the Edit window with the Mix window in a window of its own
// (both drawn in each frame).
//
//   ostrel_app_bench --start [runs [program [other program]]]
// times the start instead: from spawning the program (with --no-audio, and
// with --demo in turn) to the reply of its first control request, on an idle
// X server of its own that stays up between the runs; with a second program
// the two take turns run by run (before and after a change). Prints each
// run, the medians, and the program's own figures per step of its start.
#include <algorithm>
#include <array>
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

namespace {

struct RoundTrips {
  double total_ms = 0;
  std::vector<double> sorted_ms;
  double mean() const { return total_ms / static_cast<double>(sorted_ms.size()); }
  double median() const { return sorted_ms[sorted_ms.size() / 2]; }
  double p99() const { return sorted_ms[sorted_ms.size() * 99 / 100]; }
};

// `requests` request lines over `conn`, each waiting for its reply line;
// none when a reply is missing or `check` rejects it.
template <class Check>
std::optional<RoundTrips> round_trips(Conn& conn, const std::string& line, int requests, Check check) {
  RoundTrips r;
  r.sorted_ms.reserve(static_cast<std::size_t>(requests));
  const auto all = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t = Clock::now();
    conn.send(line);
    auto reply = conn.line(30s);
    if (!reply || !check(*reply)) {
      std::fprintf(stderr, "request %d failed: %s\n", i, reply ? reply->c_str() : "(no reply)");
      return std::nullopt;
    }
    r.sorted_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - all).count();
  std::sort(r.sorted_ms.begin(), r.sorted_ms.end());
  return r;
}

// A loopback server for one connection that answers every request line with
// `reply` (which ends in a newline). Listens on an ephemeral port.
class CannedReplyServer {
 public:
  explicit CannedReplyServer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedReplyServer() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf;
    char b[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      buf.append(b, static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        buf.erase(0, nl + 1);
        std::string_view out = reply_;
        while (!out.empty()) {
          const ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (w <= 0) break;
          out.remove_prefix(static_cast<std::size_t>(w));
        }
      }
    }
    ::close(fd);
  }

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The CPU time a process has used, all its threads, in milliseconds; none
// when /proc does not say.
std::optional<double> process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print_round_trips(const char* what, int requests, const RoundTrips& r) {
  std::printf("%s: %d round trips, %.1f ms total, mean %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what,
              requests, r.total_ms, r.mean(), r.median(), r.p99(), r.sorted_ms.back());
}

// A free display number for an X server of our own.
std::optional<int> free_display() {
  for (int n = 90; n < 140; ++n) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return n;
  }
  return std::nullopt;
}

struct StartRun {
  double ms = 0;        // spawn to the first reply
  std::string steps;    // the program's own line
};

// One start of `program`: spawned, its port read, one request answered.
std::optional<StartRun> one_start(const std::string& program, bool demo, const std::string& display,
                                  const fs::path& dir) {
  fs::remove_all(dir / "config");
  fs::create_directories(dir / "config");
  std::vector<std::string> argv = {program, "--no-audio", "--control", "0"};
  if (demo) argv.push_back("--demo");
  Child child;
  const auto spawned = Clock::now();
  if (!child.start(argv, {{"DISPLAY", display}, {"OSTREL_CONFIG_DIR", (dir / "config").string()}},
                   dir / "stderr.txt"))
    return std::nullopt;
  auto port = child.wait_for_line("OSTREL_CONTROL_PORT=", 60s);
  if (!port) return std::nullopt;
  Conn conn(std::stoi(*port));
  conn.send(R"({"id":1,"method":"command","params":{"command":"engine.history"}})" "\n");
  const auto reply = conn.line(60s);
  StartRun run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
  if (!reply || reply->find("\"ok\":true") == std::string::npos) return std::nullopt;
  conn.send(R"({"id":2,"method":"app.quit"})" "\n");
  conn.line(10s);
  if (!child.wait_exit(20s)) child.kill_now();
  std::ifstream in(dir / "stderr.txt");
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("start: ");
    if (at != std::string::npos) run.steps = line.substr(at + 7);
  }
  return run;
}

int start_bench(int runs, const std::vector<std::string>& programs) {
  if (!program_on_path("Xvfb")) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 2;
  }
  const auto n = free_display();
  if (!n) {
    std::fprintf(stderr, "no free display\n");
    return 1;
  }
  const std::string display = ":" + std::to_string(*n);
  const fs::path dir = fs::temp_directory_path() / ("ostrel-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Child xvfb;
  if (!xvfb.start({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, dir / "xvfb.txt")) return 1;
  for (int i = 0; i < 200 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(*n)); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  std::printf("start: spawn to the first control reply, --no-audio, idle Xvfb %s, %d runs, load average at start %s\n",
              display.c_str(), runs, [] {
                std::ifstream in("/proc/loadavg");
                std::string a, b, c;
                in >> a >> b >> c;
                static std::string s;
                s = a + " " + b + " " + c;
                return s.c_str();
              }());
  // times[program][demo]
  std::vector<std::array<std::vector<double>, 2>> times(programs.size());
  std::vector<std::array<std::string, 2>> last_steps(programs.size());
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    for (int demo = 0; demo < 2; ++demo) {
      for (std::size_t p = 0; p < programs.size(); ++p) {
        const auto run = one_start(programs[p], demo == 1, display, dir);
        if (!run) {
          std::fprintf(stderr, "run %d of %s%s failed\n", r, programs[p].c_str(), demo ? " --demo" : "");
          status = 1;
          continue;
        }
        times[p][static_cast<std::size_t>(demo)].push_back(run->ms);
        last_steps[p][static_cast<std::size_t>(demo)] = run->steps;
        std::printf("  run %d %-8s program %zu: %7.1f ms   %s\n", r, demo ? "--demo" : "plain", p + 1, run->ms,
                    run->steps.c_str());
        std::fflush(stdout);
      }
    }
  }
  // kill_now asks the X server to end, so it removes its socket and lock
  // file and the display counts as free again.
  xvfb.kill_now();
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (std::size_t p = 0; p < programs.size(); ++p) {
    for (int demo = 0; demo < 2; ++demo) {
      auto v = times[p][static_cast<std::size_t>(demo)];
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      std::printf("program %zu (%s)%s: median %.1f ms, min %.1f, max %.1f\n", p + 1, programs[p].c_str(),
                  demo ? " --demo" : "", v[v.size() / 2], v.front(), v.back());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--start") {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<std::string> programs = {argc > 3 ? argv[3] : OSTREL_EXE};
    if (argc > 4) programs.push_back(argv[4]);
    return start_bench(runs, programs);
  }
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::string program = argc > 2 ? argv[2] : OSTREL_EXE;
  const bool demo = argc > 3 && std::string(argv[3]) == "demo";
  const std::string view = argc > 4 ? argv[4] : "";
  const bool frames = view == "edit" || view == "mix" || view == "separate";
  if (!view.empty() && !frames) {
    std::fprintf(stderr, "unknown view `%s` (edit, mix or separate)\n", view.c_str());
    return 2;
  }
  if (!program_on_path("xvfb-run")) {
    std::fprintf(stderr, "xvfb-run is not installed\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  Child child;
  const auto spawned = Clock::now();
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", program, "--no-audio",
                                   "--control", "0"};
  if (demo) args.push_back("--demo");
  if (!child.start(args,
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
  auto command = [&](const char* id, const char* params) {
    conn.send(std::string(R"({"id":0,"method":"command","params":{"command":")") + id + R"(","params":)" + params +
              "}}\n");
    conn.line(30s);
  };
  if (view == "mix") command("window.mix", "{}");
  if (view == "edit" || view == "separate") command("window.edit", "{}");
  if (view == "separate") command("window.mix_separate", R"({"value":true})");
  const std::string line = frames ? R"({"id":1,"method":"ui.inspect","params":{"widgets":true}})" "\n"
                                  : R"({"id":1,"method":"command","params":{"command":"engine.history"}})" "\n";
  // One request first: its reply is what the peer sends back.
  conn.send(line);
  const auto first_reply = conn.line(30s);
  if (!first_reply || first_reply->find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "the first request failed: %s\n", first_reply ? first_reply->c_str() : "(no reply)");
    return 1;
  }
  // The program's CPU time over the round trips (its threads and the
  // software renderer's), which a loaded machine's scheduling does not
  // stretch as it stretches the round trips.
  const auto pid = program_pid(child.pgid());
  const auto cpu_before = pid ? process_cpu_ms(*pid) : std::nullopt;
  const auto ours = round_trips(conn, line, requests,
                                [](const std::string& r) { return r.find("\"ok\":true") != std::string::npos; });
  if (!ours) return 1;
  const auto cpu_after = pid ? process_cpu_ms(*pid) : std::nullopt;
  CannedReplyServer peer(*first_reply + "\n");
  Conn peer_conn(peer.port());
  const auto theirs =
      peer.port() != 0 && peer_conn.ok()
          ? round_trips(peer_conn, line, requests, [&](const std::string& r) { return r == *first_reply; })
          : std::nullopt;
  std::printf("request %zu bytes, reply %zu bytes\n", line.size(), first_reply->size() + 1);
  const std::string what = view == "edit"       ? "ui.inspect (one Edit frame each) over the control connection"
                          : view == "mix"      ? "ui.inspect (one Mix frame each) over the control connection"
                          : view == "separate" ? "ui.inspect (one frame of Edit and the separate Mix window each) over the control connection"
                                               : "engine.history over the control connection";
  print_round_trips(what.c_str(), requests, *ours);
  if (cpu_before && cpu_after)
    std::printf("program CPU time: %.3f ms per round trip (all threads)\n", (*cpu_after - *cpu_before) / requests);
  if (theirs) {
    print_round_trips("peer: loopback TCP server answering at once", requests, *theirs);
    std::printf("ratio (peer median / our median): %.3f; our median minus the peer's: %.3f ms\n",
                theirs->median() / ours->median(), ours->median() - theirs->median());
  } else {
    std::printf("peer: loopback TCP server answering at once: n/a\n");
  }
  conn.send(R"({"id":2,"method":"app.quit"})" "\n");
  conn.line(10s);
  auto status = child.wait_exit(20s);
  std::printf("exit status: %s\n", status ? std::to_string(*status).c_str() : "did not exit");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status == 0 ? 0 : 1;
}
