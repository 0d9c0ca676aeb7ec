// The live mixer's pool as the audio callback drives it: the 64-track
// session of the mixer benchmark rendered in 256-frame blocks from a thread
// at SCHED_FIFO 70 (as a device's callback thread runs), the pool made on an
// ordinary thread first (as playback makes it). Per block: the mean, the
// 99.9th percentile and the worst wall time in microseconds, alone and with
// one busy ordinary thread per core beside it (the ordinary work that may
// pre-empt a worker), and the CPU time the audio thread and the workers
// used per block (spinning included); the machine's load average is
// printed with them.
// Then the same with workers the system refuses the real-time class (the
// pool made on a thread without the right to it, RLIMIT_RTPRIO 0 and no
// real-time service), as where a sound server made the audio thread
// real-time from outside.
//
// Blocks are rendered back to back; with --paced the same modes are measured
// again with each block started on the beat of a 256-frame device buffer,
// as a device's callback asks for them (workers then sleep between blocks).
//
//   ostrel_pool_rt_bench [seconds of audio, default 20] [--paced] [--peer BINARY]
//     BINARY: this benchmark built from another version of the mixer; its
//     figures are printed beside ours, measured in the same run, the two
//     taking turns.
//   ostrel_pool_rt_bench --child SECONDS [paced-][refused-]alone|loaded
//     one measurement; prints "mean p99.9 worst mode cpu" (microseconds) or
//     "refused".
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mix/mix_session.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "process_time.hpp"
#include "ostrel/test_support/nice_capability.hpp"

namespace {

using namespace ostrel;
using namespace bench::mix_session;

constexpr std::size_t kBlock = 256;
constexpr int kAudioPriority = 70;

struct Figures {
  double mean = 0.0, p999 = 0.0, worst = 0.0;
  // CPU time of the audio thread and the workers per block, spinning
  // included: what the pool keeps from the system's other threads.
  double cpu = 0.0;
};

using ostrel::test::drop_own_nice_capability;

// CPU nanoseconds the render workers ("ostrel-mix-<n>") have used so far.
double workers_cpu_ns() {
  double total = 0.0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("ostrel-mix-")) continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0.0;
    if (stat >> ns) total += ns;
  }
  return total;
}

std::optional<Figures> measure(double seconds, bool loaded, bool refused_workers, bool paced) {
  const auto session = make_session(seconds);
  mix::MixEngine engine(static_cast<float>(kRate), kBlock);
  engine.realtime = true;
  if (refused_workers) {
    // No real-time priority for threads without the right, and no service
    // to ask for one.
    rlimit none{};
    if (getrlimit(RLIMIT_RTPRIO, &none) != 0) return std::nullopt;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-bench-bus", 1);
    bool dropped = false;
    std::thread([&] {
      dropped = drop_own_nice_capability();
      engine.pool = std::make_shared<mix::RenderPool>(mix::default_render_workers());
    }).join();
    if (!dropped) return std::nullopt;
  } else {
    engine.pool = std::make_shared<mix::RenderPool>(mix::default_render_workers());
  }
  mix::LiveGraphBuilder builder(static_cast<float>(kRate), kBlock);
  auto parts = builder.prepare(session);
  engine.install_graph(*parts);
  std::vector<std::vector<float>> out(2, std::vector<float>(kBlock));
  std::vector<std::span<float>> spans(out.begin(), out.end());

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  if (loaded) {
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
      load.emplace_back([&stop] {
        volatile std::uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  std::vector<double> times;
  times.reserve(blocks);
  bool refused = false;
  double cpu_ns = 0.0;
  std::thread audio([&] {
    sched_param p{};
    p.sched_priority = kAudioPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
      refused = true;
      return;
    }
    engine.process(session, 0, kBlock, spans);  // set-up outside the timing
    const double cpu0 = bench::thread_cpu_seconds() * 1e9 + workers_cpu_ns();
    timespec beat{};
    clock_gettime(CLOCK_MONOTONIC, &beat);
    const long period_ns = static_cast<long>(kBlock * 1000000000LL / kRate);
    for (std::size_t b = 1; b < blocks; ++b) {
      if (paced) {
        beat.tv_nsec += period_ns;
        while (beat.tv_nsec >= 1000000000L) {
          beat.tv_nsec -= 1000000000L;
          ++beat.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &beat, nullptr);
      }
      const double t0 = bench::wall_seconds();
      engine.process(session, static_cast<std::int64_t>(b * kBlock), kBlock, spans);
      times.push_back((bench::wall_seconds() - t0) * 1e6);
    }
    cpu_ns = bench::thread_cpu_seconds() * 1e9 + workers_cpu_ns() - cpu0;
  });
  audio.join();
  stop = true;
  for (auto& t : load) t.join();
  if (refused || times.empty()) return std::nullopt;
  Figures f;
  for (double t : times) f.mean += t;
  f.mean /= static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  f.p999 = times[std::min(times.size() - 1, times.size() * 999 / 1000)];
  f.worst = times.back();
  f.cpu = cpu_ns / 1e3 / static_cast<double>(times.size());
  return f;
}

// Runs `binary --child seconds mode` and reads its figures. A child that
// does not name the mode it measured (an older build) counts only for the
// modes every build knows.
std::optional<Figures> child(const std::string& binary, double seconds, std::string_view mode) {
  const std::string command = fmt::format("'{}' --child {} {}", binary, seconds, mode);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Figures f;
  char measured[32] = {};
  int n = std::fscanf(pipe, "%lf %lf %lf", &f.mean, &f.p999, &f.worst);
  if (n == 3) n += std::fscanf(pipe, " %31s %lf", measured, &f.cpu);
  ::pclose(pipe);
  if (n < 3) return std::nullopt;
  if (n >= 4 ? std::string_view(measured) != mode : mode != "alone" && mode != "loaded") return std::nullopt;
  return f;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::string text(const std::optional<Figures>& f) {
  if (!f) return "     n/a";
  return fmt::format("{:8.1f} {:8.1f} {:9.1f}", f->mean, f->p999, f->worst) +
         (f->cpu > 0.0 ? fmt::format(" {:8.1f}", f->cpu) : std::string("      n/a"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child") {
    const std::string_view mode = argv[3];
    const auto f = measure(std::max(1.0, std::atof(argv[2])), mode.ends_with("loaded"),
                           mode.find("refused") != std::string_view::npos, mode.starts_with("paced"));
    if (!f) {
      std::puts("refused");
      return 0;
    }
    fmt::print("{:.2f} {:.2f} {:.2f} {} {:.2f}\n", f->mean, f->p999, f->worst, mode, f->cpu);
    return 0;
  }
  double seconds = 20.0;
  std::optional<std::string> peer;
  bool paced = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--paced") {
      paced = true;
    } else if (std::string_view(argv[i]) == "--peer" && i + 1 < argc) {
      peer = argv[++i];
    } else {
      seconds = std::max(1.0, std::atof(argv[i]));
    }
  }
  fmt::print("pool under a SCHED_FIFO {} caller: {} stereo tracks x 4 built-ins, {} Hz, {}-frame blocks "
             "({:.0f} us of audio), {} s of audio, {} workers, load average {}; wall us per block: mean, 99.9th "
             "percentile, worst; CPU us per block of the audio thread and the workers\n",
             kAudioPriority, kTracks, kRate, kBlock, kBlock * 1e6 / kRate, seconds, mix::default_render_workers(),
             load_average());
  if (peer)
    fmt::print("like with like: each figure is a whole child process rendering the same session the same way; "
               "\"previous\" is the same benchmark built from another version of the mixer, measured in turn\n");
  const std::string self = bench::self_path();
  std::vector<std::string> modes{"alone", "loaded", "refused-alone", "refused-loaded"};
  if (paced)
    for (std::size_t i = 0, n = modes.size(); i < n; ++i) modes.push_back("paced-" + modes[i]);
  for (const std::string& mode : modes) {
    // Taking turns: both see the same machine.
    const auto ours = child(self, seconds, mode);
    const auto theirs = peer ? child(*peer, seconds, mode) : std::nullopt;
    fmt::print("  {:<20} ours: {}", mode, text(ours));
    if (peer) fmt::print("   previous: {}", text(theirs));
    if (ours && theirs && theirs->mean > 0 && theirs->worst > 0)
      fmt::print("   ratio ours/previous: mean {:.2f}, worst {:.2f}", ours->mean / theirs->mean, ours->worst / theirs->worst);
    fmt::print("\n");
  }
  return 0;
}
