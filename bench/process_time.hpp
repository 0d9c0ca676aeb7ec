#pragma once
// Times whole processes for the benchmarks that set a tool's run beside ours:
// CPU seconds (user + system, as /usr/bin/time counts them) and wall seconds;
// and the clocks the benchmarks read around our own work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::bench {

inline double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds used so far by this process (every thread) or by the calling
// thread alone; a steady wall clock.
inline double cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
inline double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ProcessTime {
  double cpu = 0.0;
  double wall = 0.0;
};

// One run with standard output discarded; none when the program cannot start
// or does not exit with status 0.
inline std::optional<ProcessTime> time_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  ProcessTime t;
  t.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

// The least CPU and the least wall time of each command over `rounds`
// rounds, the commands taking turns so that a change in the machine's load
// falls on all of them alike; none when any run fails.
inline std::optional<std::vector<ProcessTime>> best_times_in_turns(
    const std::vector<std::vector<std::string>>& commands, int rounds) {
  std::vector<ProcessTime> best(commands.size(), ProcessTime{1e30, 1e30});
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < commands.size(); ++k) {
      const auto t = time_process(commands[k]);
      if (!t) return std::nullopt;
      best[k].cpu = std::min(best[k].cpu, t->cpu);
      best[k].wall = std::min(best[k].wall, t->wall);
    }
  return best;
}

// Least CPU seconds of each command over `rounds` rounds taking turns.
inline std::optional<std::vector<double>> least_cpu_in_turns(const std::vector<std::vector<std::string>>& commands,
                                                             int rounds) {
  const auto times = best_times_in_turns(commands, rounds);
  if (!times) return std::nullopt;
  std::vector<double> best;
  for (const auto& t : *times) best.push_back(t.cpu);
  return best;
}

// The least CPU and the least wall time of several runs (the machine may be
// shared); none when any run fails.
inline std::optional<ProcessTime> best_process_time(const std::vector<std::string>& args, int runs) {
  std::optional<ProcessTime> best;
  for (int i = 0; i < runs; ++i) {
    const auto t = time_process(args);
    if (!t) return std::nullopt;
    if (!best) {
      best = t;
    } else {
      best->cpu = std::min(best->cpu, t->cpu);
      best->wall = std::min(best->wall, t->wall);
    }
  }
  return best;
}

// The least CPU seconds of `runs` runs of a tool; none when any run fails.
inline std::optional<double> tool_cpu(const std::vector<std::string>& args, int runs) {
  const auto t = best_process_time(args, runs);
  return t ? std::optional<double>(t->cpu) : std::nullopt;
}

// The peak resident memory of one run in MiB, as GNU time reports it. Not
// from our own wait4: a process spawned from this one keeps this one's peak
// across exec, while time forks the run from its own small image. None when
// /usr/bin/time is missing or the run fails.
inline std::optional<double> peak_memory_mib(const std::vector<std::string>& args) {
  char report[] = "/tmp/ostrel-peak-XXXXXX";
  const int fd = ::mkstemp(report);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), args.begin(), args.end());
  std::optional<double> mib;
  if (time_process(timed)) {
    if (FILE* f = std::fopen(report, "r")) {
      double kib = 0.0;
      if (std::fscanf(f, "%lf", &kib) == 1) mib = kib / 1024.0;
      std::fclose(f);
    }
  }
  ::unlink(report);
  return mib;
}

// The one-minute load average, printed beside figures taken on a shared
// machine; -1 where it cannot be read.
inline double load_average() {
  double one = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1.0;
    std::fclose(f);
  }
  return one;
}

// This program's own file, to run it again as the process on our side.
inline std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

}  // namespace ostrel::bench
