// Prints the time to open a session of 20 sources (10 FLAC and 10 24-bit WAV
// files at 44.1 kHz into a 48 kHz session: reading, decoding, conversion to
// the session rate and waveform peaks) beside ffmpeg decoding and resampling
// the same files to 48 kHz 32-bit float (`-ar 48000 -f f32le`), one ffmpeg
// process per file. Like with like: both sides are whole processes on the
// same files in the same run, and both keep as many files in flight as the
// open does (up to 8, one per core); CPU seconds are the sum over all of them.
// Needs ffmpeg and sox on PATH.
// Usage: ostrel_session_open_bench [work folder [seconds per file]]
//        ostrel_session_open_bench --open SESSION.ostp   (our side as a process)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

constexpr int kFiles = 20;
constexpr int kRuns = 3;

int open_session(const fs::path& file) {
  engine::Engine engine(model::default_session());
  auto missing = engine::open_session_file(engine, file, file);
  if (!missing) return std::fprintf(stderr, "%s\n", missing.error().text().c_str()), 1;
  if (!missing->empty()) return std::fprintf(stderr, "missing: %s\n", missing->front().c_str()), 1;
  return engine.session().source_audio.size() == kFiles ? 0 : 1;
}

bool make_inputs(const fs::path& dir, int seconds, std::vector<fs::path>& files) {
  fs::create_directories(dir);
  model::Session s = model::default_session();
  for (int i = 0; i < kFiles; ++i) {
    const bool flac = i % 2 == 0;
    const fs::path f = dir / fmt::format("src{:02}.{}", i, flac ? "flac" : "wav");
    if (!fs::exists(f)) {
      const std::string cmd = fmt::format(
          "sox -n -r 44100 -c 2 -b 24 '{}' synth {} pinknoise sine {} vol 0.5 2>/dev/null", f.string(), seconds,
          200 + 30 * i);
      if (std::system(cmd.c_str()) != 0) return false;
    }
    files.push_back(f);
    model::Source src;
    src.id = std::uint64_t(i + 1);
    src.name = f.stem().string();
    src.path = f.filename().string();
    src.channels = 2;
    src.sample_rate = 44100;
    src.format = flac ? model::FileFormat::Flac : model::FileFormat::Wav;
    s.sources.push_back(src);
  }
  s.next_id = kFiles + 1;
  auto text = model::session_to_json(s);
  if (!text) return false;
  std::FILE* out = std::fopen((dir / "bench.ostp").c_str(), "wb");
  if (!out) return false;
  std::fwrite(text->data(), 1, text->size(), out);
  return std::fclose(out) == 0;
}

// Runs the commands with at most `parallel` at a time; wall time of the
// batch, CPU time summed over the processes; none when one fails.
std::optional<bench::ProcessTime> run_batch(const std::vector<std::vector<std::string>>& commands, std::size_t parallel) {
  const auto start = std::chrono::steady_clock::now();
  bench::ProcessTime total;
  std::size_t next = 0, running = 0;
  bool ok = true;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  while (next < commands.size() || running > 0) {
    while (ok && running < parallel && next < commands.size()) {
      std::vector<std::string> args = commands[next++];
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        ok = false;
        break;
      }
      ++running;
    }
    if (running == 0) break;
    int status = 0;
    rusage usage{};
    if (wait4(-1, &status, 0, &usage) <= 0) break;
    --running;
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    total.cpu += secs(usage.ru_utime) + secs(usage.ru_stime);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return std::nullopt;
  total.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return open_session(argv[2]);
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-session-open-bench";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  std::vector<fs::path> files;
  if (!make_inputs(dir, seconds, files)) return std::fprintf(stderr, "could not make the inputs (sox?)\n"), 1;

  // The open keeps one file in flight per core, at most 8.
  const std::size_t parallel = std::min<std::size_t>({kFiles, std::max(1u, std::thread::hardware_concurrency()), 8});
  auto ours = bench::best_process_time({bench::self_path(), "--open", (dir / "bench.ostp").string()}, kRuns);
  std::vector<std::vector<std::string>> commands;
  for (const auto& f : files) {
    commands.push_back({"ffmpeg", "-nostdin", "-v", "error", "-i", f.string(), "-ar", "48000", "-f", "f32le", "-y",
                        "/dev/null"});
  }
  std::optional<bench::ProcessTime> peer;
  for (int run = 0; run < kRuns; ++run) {
    auto t = run_batch(commands, parallel);
    if (!t) {
      peer.reset();
      break;
    }
    if (!peer || t->wall < peer->wall) peer = t;
  }

  std::printf("session open: %d sources (FLAC and 24-bit WAV, 44.1 kHz stereo, %d s each) into 48 kHz, "
              "%zu files in flight, best of %d\n",
              kFiles, seconds, parallel, kRuns);
  auto show = [](const char* who, const std::optional<bench::ProcessTime>& t) {
    if (t) {
      std::printf("  %-40s wall %7.3f s   cpu %7.3f s\n", who, t->wall, t->cpu);
    } else {
      std::printf("  %-40s n/a\n", who);
    }
  };
  show("ostrel (read, decode, resample, peaks)", ours);
  show("ffmpeg -ar 48000 -f f32le, per file", peer);
  if (ours && peer && peer->wall > 0 && peer->cpu > 0) {
    std::printf("  ratio: wall %.2fx, cpu %.2fx\n", ours->wall / peer->wall, ours->cpu / peer->cpu);
  } else {
    std::printf("  ratio: n/a\n");
  }
  return ours ? 0 : 1;
}
