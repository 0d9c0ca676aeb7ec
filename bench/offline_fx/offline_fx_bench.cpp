// Offline FX processes beside sox (`reverse`, `norm`, `tempo`, `pitch`) and
// rubberband on the same stereo float WAV, as whole processes taking turns:
// ours reads the file whole a block at a time, runs the engine's process and
// writes a float WAV; the tools read and write the same files. Each side
// also copies the file without processing, so the process alone (a run less
// its side's copy) is set beside the process too. Speeds in seconds of audio
// per CPU second, the least of the rounds.
//
//   ostrel_offline_fx_bench [seconds of stereo audio, default 30] [rounds, default 5]
//   ostrel_offline_fx_bench --process NAME|copy IN.wav OUT.wav [PARAM VALUE]...
//     our side as a process
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_files.hpp"
#include "material.hpp"
#include "ostrel/engine/offline_fx.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::engine::ProcessBuffers;
constexpr std::uint32_t kRate = 48000;

struct Row {
  const char* name;
  const char* process;
  ostrel::engine::ProcessParams params;
  std::vector<std::string> sox;         // effect and arguments
  std::vector<std::string> rubberband;  // options; empty: none
};

// `--process NAME|copy IN OUT [PARAM VALUE]...`
int process_file(int argc, char** argv) {
  const std::string name = argv[2];
  auto audio = ostrel::bench::read_wav(argv[3]);
  if (!audio) return fmt::print(stderr, "{}\n", audio.error()), 1;
  ProcessBuffers buffers = std::move(audio->channels);
  if (name != "copy") {
    ostrel::engine::ProcessParams params;
    for (int i = 5; i + 1 < argc; i += 2) params.emplace_back(argv[i], static_cast<float>(std::atof(argv[i + 1])));
    const auto settings = ostrel::engine::offline_process_settings(params, audio->rate);
    auto r = ostrel::engine::apply_offline_process("bench", name, params, settings, std::move(buffers), audio->rate);
    if (!r) return fmt::print(stderr, "{}\n", r.error().text()), 1;
    buffers = std::move(*r);
  }
  if (auto w = ostrel::bench::write_float_wav(argv[4], buffers, audio->rate); !w)
    return fmt::print(stderr, "{}\n", w.error()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--process") return process_file(argc, argv);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto frames = static_cast<std::size_t>(seconds * kRate);

  char tmpl[] = "/tmp/ostrel-offline-fx-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  if (!ostrel::bench::write_float_wav(in, ostrel::bench::programme_material(frames, kRate, 4242, 220.0, 0.1), kRate))
    return 1;
  const bool have_rubberband = std::system("rubberband --version >/dev/null 2>&1") == 0;
  const std::string self = ostrel::bench::self_path();

  const Row rows[] = {
      {"reverse", "reverse", {}, {"reverse"}, {}},
      {"normalize -0.1 dB", "normalize", {}, {"norm", "-0.1"}, {}},
      {"time stretch x2", "time_stretch", {{"ratio", 2.0f}}, {"tempo", "0.5"}, {"-t", "2"}},
      {"pitch shift +12", "pitch_shift", {{"semitones", 12.0f}}, {"pitch", "1200"}, {"-p", "12"}},
  };
  auto ours_args = [&](const char* process, const ostrel::engine::ProcessParams& params) {
    std::vector<std::string> a{self, "--process", process, in.string(), out.string()};
    for (const auto& [k, v] : params) a.push_back(k), a.push_back(fmt::format("{}", v));
    return a;
  };
  const std::vector<std::string> sox_copy{"sox", "-V1", in.string(), out.string()};

  fmt::print(
      "Offline FX, {} s of stereo float audio at 48 kHz, float WAV to float WAV, whole processes taking turns, "
      "least CPU of {} rounds; speed in seconds of audio per CPU second; ratio: the tool's CPU / ours (above "
      "1: ours is faster); alone: each run less its side's copy of the file\n",
      seconds, rounds);
  fmt::print("{:<18} {:>8} {:>8} {:>6} {:>8} {:>8} {:>6} {:>10} {:>6} {:>6} {:>5}\n", "process", "ours", "sox", "ratio",
             "ours al.", "sox al.", "ratio", "rubberband", "ratio", "alone", "load");
  for (const Row& row : rows) {
    std::vector<std::vector<std::string>> commands = {ours_args(row.process, row.params), ours_args("copy", {}),
                                                      sox_copy};
    std::vector<std::string> sox = sox_copy;
    sox.insert(sox.end(), row.sox.begin(), row.sox.end());
    commands.push_back(sox);
    if (have_rubberband && !row.rubberband.empty()) {
      std::vector<std::string> rb{"rubberband", "-q"};
      rb.insert(rb.end(), row.rubberband.begin(), row.rubberband.end());
      rb.push_back(in.string());
      rb.push_back(out.string());
      commands.push_back(rb);
    }
    const double load_before = ostrel::bench::load_average();
    const auto turns = ostrel::bench::least_cpu_in_turns(commands, rounds);
    const bool failed = !turns;
    const std::vector<double> best = turns.value_or(std::vector<double>(commands.size(), 1e30));
    const double load = 0.5 * (load_before + ostrel::bench::load_average());
    if (failed) {
      fmt::print("{:<18} a run failed\n", row.name);
      continue;
    }
    const double ours = best[0], ours_copy = best[1], sox_copy_cpu = best[2], sox_cpu = best[3];
    auto x = [&](double cpu) { return fmt::format("{:.0f}x", seconds / cpu); };
    std::string rb_text = "-", rb_ratio = "-", rb_alone = "-";
    if (commands.size() == 5) {
      rb_text = x(best[4]);
      rb_ratio = fmt::format("{:.2f}", best[4] / ours);
      rb_alone = fmt::format("{:.2f}", (best[4] - sox_copy_cpu) / (ours - ours_copy));
    }
    fmt::print("{:<18} {:>8} {:>8} {:>6.2f} {:>8} {:>8} {:>6.2f} {:>10} {:>6} {:>6} {:>5.1f}\n", row.name, x(ours),
               x(sox_cpu), sox_cpu / ours, x(ours - ours_copy), x(sox_cpu - sox_copy_cpu),
               (sox_cpu - sox_copy_cpu) / (ours - ours_copy), rb_text, rb_ratio, rb_alone, load);
  }
  fmt::print("rubberband's process alone is its run less sox's copy (it has no plain copy of its own)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
