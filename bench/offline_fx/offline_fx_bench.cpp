// Offline FX processing speed: reverse, normalize, time stretch and pitch
// shift of the engine beside sox (`reverse`, `norm`, `tempo`, `pitch`) and
// rubberband on the same stereo float WAV, in seconds of audio per CPU
// second (best of 3). Our side is timed around the process on audio in
// memory; the tools' side is their run minus a plain `sox` copy of the same
// file, which stands for reading and writing it.
//
//   ostrel_offline_fx_bench [seconds of stereo audio, default 30]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/offline_fx.hpp"
#include "material.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::engine::ProcessBuffers;
constexpr std::uint32_t kRate = 48000;

using ostrel::bench::cpu_seconds;
using ostrel::bench::tool_cpu;

struct Row {
  const char* name;
  const char* process;
  ostrel::engine::ProcessParams params;
  std::vector<std::string> sox;         // effect and arguments; empty: none
  std::vector<std::string> rubberband;  // options; empty: none
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const ProcessBuffers input = ostrel::bench::programme_material(frames, kRate, 4242, 220.0, 0.1);

  char tmpl[] = "/tmp/ostrel-offline-fx-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  {
    ostrel::audio_io::EncodeOptions options;
    options.encoding = ostrel::audio_io::SampleEncoding::Float32;
    auto bytes = ostrel::audio_io::encode_audio_file({input, kRate}, options);
    if (!bytes || !ostrel::audio_io::write_file_synced(in, *bytes)) return 1;
  }
  const bool have_sox = std::system("sox --version >/dev/null 2>&1") == 0;
  const bool have_rubberband = std::system("rubberband --version >/dev/null 2>&1") == 0;
  std::optional<double> copy;
  if (have_sox) copy = tool_cpu({"sox", "-V1", in.string(), out.string()}, 3);

  const Row rows[] = {
      {"reverse", "reverse", {}, {"reverse"}, {}},
      {"normalize -0.1 dB", "normalize", {}, {"norm", "-0.1"}, {}},
      {"time stretch x2", "time_stretch", {{"ratio", 2.0f}}, {"tempo", "0.5"}, {"-t", "2"}},
      {"pitch shift +12", "pitch_shift", {{"semitones", 12.0f}}, {"pitch", "1200"}, {"-p", "12"}},
  };

  fmt::print(
      "Offline FX, {} s of stereo float audio at 48 kHz; speed in seconds of audio per CPU second (best of 3); "
      "the tools' runs less a plain sox copy ({})\n",
      seconds, copy ? fmt::format("{:.3f} s CPU", *copy) : "n/a");
  fmt::print("{:<20} {:>10} {:>10} {:>12} {:>10} {:>12}\n", "process", "ours", "sox", "ours/sox", "rubberband",
             "ours/rubberb.");
  std::vector<std::string> notes;
  for (const Row& row : rows) {
    const auto settings = ostrel::engine::offline_process_settings(row.params, kRate);
    double ours = 1e30;
    for (int i = 0; i < 3; ++i) {
      ProcessBuffers work = input;
      const double t0 = cpu_seconds();
      auto r =
          ostrel::engine::apply_offline_process("bench", row.process, row.params, settings, std::move(work), kRate);
      ours = std::min(ours, cpu_seconds() - t0);
      if (!r) return 1;
    }
    const double our_speed = seconds / ours;
    auto speed_of = [&](std::vector<std::string> args) -> std::optional<double> {
      const auto t = tool_cpu(args, 3);
      if (!t || !copy) return std::nullopt;
      return seconds / std::max(*t - *copy, 1e-6);
    };
    std::optional<double> sox, rubber;
    if (have_sox) {
      std::vector<std::string> args{"sox", "-V1", in.string(), out.string()};
      args.insert(args.end(), row.sox.begin(), row.sox.end());
      sox = speed_of(args);
    }
    if (have_rubberband && !row.rubberband.empty()) {
      std::vector<std::string> args{"rubberband", "-q"};
      args.insert(args.end(), row.rubberband.begin(), row.rubberband.end());
      args.push_back(in.string());
      args.push_back(out.string());
      rubber = speed_of(args);
    }
    auto speed = [](std::optional<double> v) { return v ? fmt::format("{:.0f}x", *v) : std::string("n/a"); };
    auto ratio = [&](std::optional<double> v) { return v ? fmt::format("{:.2f}", our_speed / *v) : std::string("-"); };
    fmt::print("{:<20} {:>9.0f}x {:>10} {:>12} {:>10} {:>12}\n", row.name, our_speed, speed(sox), ratio(sox),
               speed(rubber), ratio(rubber));
  }
  fmt::print(
      "\nA ratio above 1 means the engine processes faster than the tool. The engine works on audio already "
      "in memory; sox and rubberband are charged for their run less a plain sox copy of the file.\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
