#pragma once
// Starting the real program under a virtual X server and talking to its
// control port, with time limits on every wait.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../line_conn.hpp"
#include "e2e_display.hpp"

namespace ostrel::e2e {

// Kept free of the test framework: the start-up benchmark uses it too.
inline bool program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The processes of a process group, from /proc.
struct GroupProcess {
  pid_t pid = 0;
  std::string name;
  char state = '?';  // 'Z': ended, not yet reaped
};
inline std::vector<GroupProcess> group_processes(pid_t pgid) {
  std::vector<GroupProcess> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && !state.empty())
      found.push_back({static_cast<pid_t>(std::stol(name)), line.substr(open + 1, close - open - 1), state[0]});
  }
  return found;
}

// A child process in its own process group, so the X server that xvfb-run
// starts dies with it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  ~Child() { kill_now(); }

  bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const std::filesystem::path& stderr_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    pgid_ = pid_;
    ::close(out[1]);
    out_ = out[0];
    return true;
  }

  // Reads standard output until a line starting with `prefix` appears.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Exit status, or none when it did not end within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        end_group();  // anything left of the group (the X server)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(20000);
    }
    return std::nullopt;
  }

  pid_t pgid() const { return pgid_; }
  bool running() const { return pid_ > 0; }

  // Asks the whole group to end, so the X server removes its lock file and
  // socket (killed outright it leaves both in /tmp for good); what still
  // runs after three seconds is killed.
  void end_group() {
    if (pgid_ <= 0) return;
    ::kill(-pgid_, SIGTERM);
    auto running = [&] {
      for (const auto& p : group_processes(pgid_))
        if (p.state != 'Z') return true;
      return false;
    };
    for (int i = 0; i < 150 && running(); ++i) ::usleep(20000);
    ::kill(-pgid_, SIGKILL);
  }

  // Kills the group at once (SIGKILL), all but its X server, which is asked
  // to end (see end_group).
  void kill_now() {
    if (pid_ > 0) {
      for (const auto& p : group_processes(pgid_))
        if (p.name != "Xvfb" && p.name != "Xorg") ::kill(p.pid, SIGKILL);
      end_group();
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

// The id of the program's own process among the group that xvfb-run leads.
inline std::optional<pid_t> program_pid(pid_t pgid) {
  for (const auto& p : group_processes(pgid))
    if (p.name == "ostrel" && p.state != 'Z') return p.pid;
  return std::nullopt;
}

// A file's whole text; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process's resident memory in bytes, from /proc.
inline std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// The name of the JACK server a test starts, held by the test while it runs.
// Test servers run one at a time on the machine, as the playback library's
// tests run theirs (one lock file across processes): servers running side
// by side share the user's JACK metadata and registry, and one that dies
// without stopping in order keeps its registry slot (eight for every user
// together) until a server of the same name starts, which one fixed name
// makes the next test's.
class JackNameLease {
 public:
  JackNameLease() {
    const auto path = std::filesystem::temp_directory_path() / "ostrel-jackd-tests.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) name_ = "ostrel-e2e-jack";
  }
  ~JackNameLease() {
    if (fd_ >= 0) ::close(fd_);
  }
  JackNameLease(const JackNameLease&) = delete;
  JackNameLease& operator=(const JackNameLease&) = delete;
  // Empty when the lock could not be taken.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// Runs a program to its end, its output thrown away; its exit status, or
// -1 when it did not run.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts in `child` a JACK server named `name` on the dummy driver at 48 kHz,
// 256 frames, its messages in `log`, and waits until a client reaches it
// (jack_lsp). The empty text, or what went wrong with the server's words.
inline std::string start_dummy_jackd(Child& child, const std::string& name, const std::filesystem::path& log) {
  if (!child.start({"jackd", "-S", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"}, {}, log))
    return "could not start jackd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (run_quietly({"env", "JACK_DEFAULT_SERVER=" + name, "JACK_NO_START_SERVER=1", "timeout", "10", "jack_lsp"}) == 0)
      return {};
    if (child.wait_exit(std::chrono::milliseconds(0))) return "jackd ended before a client reached it:\n" + file_text(log);
    if (std::chrono::steady_clock::now() > deadline)
      return "no client reached jackd within 30 s:\n" + file_text(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A JACK server stopped with SIGTERM after the program: a server that exits
// in order leaves the user's JACK registry (at most eight servers); a killed
// one keeps its slot and, after a few runs, no server starts any more.
struct OrderlyJackd {
  Child child;
  // See start_dummy_jackd.
  std::string start_dummy(const std::string& name, const std::filesystem::path& log) {
    return start_dummy_jackd(child, name, log);
  }
  ~OrderlyJackd() {
    if (!child.running()) return;
    ::kill(child.pgid(), SIGTERM);
    if (!child.wait_exit(std::chrono::seconds(10))) child.kill_now();
  }
};

// The real program under a virtual X server, announced on its control port.
class Program {
 public:
  struct Options {
    std::vector<std::string> args;                              // after the executable
    std::vector<std::pair<std::string, std::string>> env;       // beside OSTREL_CONFIG_DIR and OSTREL_LOG
    std::vector<std::string> wrapper;                           // runs the executable (prlimit ...)
    bool audio = false;                                         // open the audio device, not "--no-audio"
    std::string screen = "1920x1200x24";                        // the virtual screen
    bool window_manager = false;                                // openbox manages the windows
    // Instead of `screen`: an X server with this many monitors of 1600 x 1000
    // side by side, each a display of its own to the program (Xvfb has one
    // output only, so this is Xorg with its dummy driver).
    int monitors = 0;
    // How long to wait for the port line.
    std::chrono::milliseconds port_wait = std::chrono::seconds(60);
  };

  // Starts with the settings folder `config`; the empty text when the port
  // was announced, else what went wrong with the program's standard error.
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& config) {
    return start(dir, config, Options{});
  }
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& config, Options o) {
    // A run before this one ends, its X server with it, before its display
    // number goes back.
    child_.reset();
    display_.reset();
    std::vector<std::pair<std::string, std::string>> env = {{"OSTREL_CONFIG_DIR", config.string()},
                                                            {"OSTREL_LOG", "warn,ostrel*=info"},
                                                            {"ASAN_OPTIONS", child_asan_options()}};
    env.insert(env.end(), o.env.begin(), o.env.end());
    // The number is free when taken, but an X server not of ours can still
    // take it before ours binds it; ours then ends before the program runs,
    // and the next free number is taken.
    std::string lost;
    int from = kFirstTestDisplay;
    for (int servers = 0; servers < 3; ++servers) {
      display_ = DisplayLease::take(from);
      if (!display_) return "no free X display number from :" + std::to_string(from) + " on\n" + lost;
      stderr_file_ = dir / ("stderr-" + std::to_string(++starts_) + ".txt");
      const auto server_log = dir / ("xserver-" + std::to_string(starts_) + ".txt");
      child_ = std::make_unique<Child>();
      if (!child_->start(command(dir, o, display_->number(), server_log), env, stderr_file_))
        return "could not start the program";
      if (await_port(o.port_wait)) return {};
      const std::string said = stderr_text();
      if (said.find("Xvfb failed to start") == std::string::npos &&
          said.find("the X server did not start on :") == std::string::npos)
        return "no OSTREL_CONTROL_PORT line on standard output\n" + said + "\nThe X server's log:\n" +
               file_text(server_log);
      lost += said + file_text(server_log);
      from = display_->number() + 1;
      child_.reset();
    }
    return "no X server started on three display numbers\n" + lost;
  }

  // Waits for the port line a while longer (after a start that did not).
  bool await_port(std::chrono::milliseconds wait) {
    auto port = child_->wait_for_line("OSTREL_CONTROL_PORT=", wait);
    if (!port) return false;
    port_ = std::stoi(*port);
    // The program runs on its X server by now: the display's lease learns
    // which process that is.
    for (const auto& p : group_processes(child_->pgid()))
      if (display_ && (p.name == "Xvfb" || p.name == "Xorg")) display_->server(p.pid);
    return true;
  }

  int port() const { return port_; }
  Child& child() { return *child_; }
  std::optional<pid_t> pid() const { return child_ ? program_pid(child_->pgid()) : std::nullopt; }
  std::string stderr_text() const { return file_text(stderr_file_); }

  // The X server on display `display` (its log in `server_log`), the window
  // manager when asked for, and the program under the wrapper.
  static std::vector<std::string> command(const std::filesystem::path& dir, const Options& o, int display,
                                          const std::filesystem::path& server_log) {
    // An X server resets when its last client leaves, and a client that
    // connects meanwhile is refused: the window manager's check that it has
    // taken the screen would shut the window manager or the program out.
    // Hence -noreset.
    std::vector<std::string> argv =
        o.monitors > 0 ? monitors_server(dir, o.monitors, display, server_log)
                       : std::vector<std::string>{"xvfb-run", "-n", std::to_string(display), "-e", server_log.string(),
                                                  "-s", "-screen 0 " + o.screen + " -noreset"};
    // The window manager runs on the new screen first, its cache and log in
    // the test's folder, and the program starts once it has taken the screen
    // (it names itself on the root). One that ends first or has not taken
    // the screen within 20 s fails the start, with its own words.
    if (o.window_manager)
      argv.insert(argv.end(),
                  {"sh", "-c",
                   "c=\"$1\"; shift; mkdir -p \"$c\"; "
                   "taken() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }; "
                   "XDG_CACHE_HOME=\"$c\" openbox --sm-disable >\"$c/openbox.log\" 2>&1 & wm=$!; i=0; "
                   "until taken; do "
                   "  if ! kill -0 $wm 2>/dev/null; then echo 'openbox ended before it took the screen:' >&2; "
                   "  elif [ $i -gt 400 ]; then echo 'openbox did not take the screen within 20 s:' >&2; "
                   "  else i=$((i+1)); sleep 0.05; continue; fi; "
                   "  cat \"$c/openbox.log\" >&2; exit 97; "
                   "done; exec \"$@\"",
                   "sh", (dir / "window-manager").string()});
    argv.insert(argv.end(), o.wrapper.begin(), o.wrapper.end());
    argv.push_back(OSTREL_EXE);
    if (!o.audio) argv.push_back("--no-audio");
    argv.insert(argv.end(), {"--control", "0"});
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    return argv;
  }

  // A command that starts an X server of `count` monitors of 1600 x 1000 side
  // by side on display `display`, then runs what follows it on that display;
  // the server ends with the group. Its configuration goes into `dir`, its
  // log into `server_log`.
  static std::vector<std::string> monitors_server(const std::filesystem::path& dir, int count, int display,
                                                  const std::filesystem::path& server_log) {
    std::ofstream(dir / "xorg.conf", std::ios::binary | std::ios::trunc)
        << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 256000\nEndSection\n"
        << "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
        << "  Modeline \"1600x1000\" 133.00 1600 1664 1824 2048 1000 1003 1009 1038\nEndSection\n"
        << "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
        << "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual " << 1600 * count
        << " 1000\n    Modes \"1600x1000\"\n  EndSubSection\nEndSection\n";
    // The server writes its display number to `-displayfd` once it takes
    // connections, which a server that lost the number to another never
    // does. Each further monitor is one more output of the dummy driver,
    // given the same mode and put right of the one before.
    return {"sh", "-c",
            "dir=$1; count=$2; n=$3; log=$4; shift 4; ready=\"$dir/xorg-$n.ready\"; "
            "/usr/lib/xorg/Xorg :$n -config \"$dir/xorg.conf\" -noreset -nolisten tcp -logfile \"$log\" "
            "  -displayfd 3 3>\"$ready\" >/dev/null 2>&1 & x=$!; i=0; "
            "until [ -s \"$ready\" ]; do "
            "  if ! kill -0 $x 2>/dev/null || [ $i -gt 400 ]; then "
            "    echo \"the X server did not start on :$n\" >&2; exit 96; fi; "
            "  i=$((i+1)); sleep 0.05; "
            "done; "
            "export DISPLAY=:$n; k=1; "
            "while [ $k -lt $count ]; do "
            "  xrandr --newmode m$k 133.00 1600 1664 1824 2048 1000 1003 1009 1038 && "
            "  xrandr --addmode DUMMY$k m$k && "
            "  xrandr --output DUMMY$k --mode m$k --right-of DUMMY$((k-1)) || exit 95; "
            "  k=$((k+1)); "
            "done; "
            // The dummy driver reports the outputs' new state to programs
            // that read the current one (SDL) only once a client polls.
            "xrandr --listmonitors >/dev/null || exit 95; "
            "exec \"$@\"",
            "sh", dir.string(), std::to_string(count), std::to_string(display), server_log.string()};
  }

  // In sanitizer builds the X11, D-Bus and GL driver libraries leave
  // allocations behind at exit; our own code is leak-checked by the library
  // tests.
  static std::string child_asan_options() {
    const char* cur = std::getenv("ASAN_OPTIONS");
    std::string opts = cur ? cur : "";
    if (!opts.empty()) opts += ":";
    return opts + "detect_leaks=0";
  }

 private:
  std::optional<DisplayLease> display_;  // held until the X server has ended
  std::unique_ptr<Child> child_;
  std::filesystem::path stderr_file_;
  int port_ = 0;
  int starts_ = 0;
};

// Starts `program` with its settings folder `dir`/config (with an Exports
// folder) playing through the JACK server `server` at `sample_rate` ("null"
// keeps the server's rate); the empty text, or what went wrong.
inline std::string start_on_jack(Program& program, const std::filesystem::path& dir, const std::string& server,
                                 const std::string& sample_rate) {
  std::filesystem::create_directories(dir / "config" / "Exports");
  std::ofstream(dir / "config" / "ui.json", std::ios::binary | std::ios::trunc)
      << R"({"audio": {"system": "JACK Audio Connection Kit", "output": null, "input": null, )"
      << R"("sample_rate": )" << sample_rate << R"(, "buffer_size": null}})";
  Program::Options o;
  o.audio = true;
  o.env = {{"JACK_DEFAULT_SERVER", server}};
  return program.start(dir, dir / "config", o);
}

}  // namespace ostrel::e2e
