// Strip silence beside `sox silence` and transient separation beside
// `aubioonset`: speed in seconds of audio per CPU second on the same
// generated audio. Strip silence runs as whole processes taking turns over one
// float WAV: ours imports it as a track and runs `edit.strip_silence`, sox runs
// `silence` and writes what it keeps; each side also runs without the edit
// (ours only importing, sox copying), so the edit alone is set beside the
// edit too. Transients: ours runs the engine's search on a session holding one
// clip of that audio as an imported source, heard through the engine's render;
// then, like with like, whole processes taking turns over one float WAV: ours
// imports it and runs `edit.separate_at_transients`, aubioonset reads it.
//
//   ostrel_edit_bench [seconds of mono audio, default 600] [rounds, default 5]
//   ostrel_edit_bench --strip FILE [import]
//   ostrel_edit_bench --transients FILE [import]
//     our side: FILE imported as a track and stripped or separated at its
//     transients (with "import": only imported); prints the command's answer
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_files.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine;
namespace model = ostrel::model;

constexpr std::uint32_t kRate = 48000;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 0.3 s of 440 Hz in each 1 s, after 0.2 s of silence.
std::vector<float> bursts(std::size_t seconds) {
  std::vector<float> out(seconds * kRate, 0.0f);
  for (std::size_t s = 0; s < seconds; ++s)
    for (std::size_t i = 0; i < 14400; ++i)
      out[s * kRate + 9600 + i] = 0.5f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * i / kRate));
  return out;
}

// A 50 ms burst of decaying noise struck 0.495 s into each second, over
// faint noise.
std::vector<float> clicks(std::size_t seconds) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> out(seconds * kRate);
  for (auto& v : out) v = 0.001f * noise(rng);
  for (std::size_t s = 0; s < seconds; ++s)
    for (std::size_t i = 0; i < 2400; ++i) out[s * kRate + 23760 + i] = 0.8f * (1.0f - i / 2400.0f) * noise(rng);
  return out;
}

void write_raw(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

std::vector<std::string> raw_in(const fs::path& path) {
  return {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", std::to_string(kRate), "-c", "1", path.string()};
}

// A session holding `audio` as an imported mono source on one track, heard
// through the engine's own render of the track.
struct Fixture {
  model::Session session = model::default_session();
  std::uint64_t track = 0;
  std::vector<float> samples;

  explicit Fixture(std::vector<float> audio) : samples(std::move(audio)) {
    ostrel::audio_io::DecodedAudio decoded;
    decoded.sample_rate = kRate;
    decoded.channels.push_back(samples);
    ImportedAudio imported;
    imported.info.sample_rate = kRate;
    imported.info.channels = 1;
    imported.info.frames = samples.size();
    imported.audio = model::make_source_audio(std::move(decoded));
    Engine e(model::default_session());
    auto placed = import_media_file(e, "clicks.wav", imported, std::nullopt, std::nullopt, 0);
    if (!placed) std::abort();
    track = (*placed)["track"].get<std::uint64_t>();
    session = e.session();
  }
};

// Best CPU seconds of three runs of `body`.
template <class F>
double best_of_three(F body) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    double t0 = cpu_seconds();
    body();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// `--strip FILE [import]` and `--transients FILE [import]`: our side of the
// strip silence and transient separation comparisons, FILE imported as a
// track and edited by the command (with "import": only imported).
int edit_file(const fs::path& file, bool transients, bool import_only) {
  auto decoded = decode_file_for_import(file, kRate);
  if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().text().c_str()), 1;
  Engine e(model::default_session());
  auto placed = import_media_file(e, file.filename().string(), decoded->imported, std::nullopt, std::nullopt, 0);
  if (!placed) return std::fprintf(stderr, "%s\n", placed.error().text().c_str()), 1;
  if (import_only) return 0;
  const std::int64_t frames = (*placed)["frames"].get<std::int64_t>();
  nlohmann::json params = {{"track", (*placed)["track"]}, {"start", 0}, {"end", frames}};
  if (transients) {
    params["sensitivity"] = 0.5;
  } else {
    params.update({{"threshold_db", -48.0}, {"min_length_ms", 50.0}, {"pad_before_ms", 5.0}, {"pad_after_ms", 20.0}});
  }
  auto r = e.execute(transients ? "edit.separate_at_transients" : "edit.strip_silence", params);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().text().c_str()), 1;
  std::printf("%s\n", r->dump().c_str());
  return 0;
}

std::string speed(double seconds, double cpu) { return cpu > 0 ? fmt::format("{:.0f}x", seconds / cpu) : "n/a"; }
std::string speed(double seconds, const std::optional<double>& cpu) { return cpu ? speed(seconds, *cpu) : "n/a"; }

std::string ratio(double ours, const std::optional<double>& theirs) {
  return theirs && ours > 0 ? fmt::format("{:.2f}", *theirs / ours) : "n/a";
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && (std::string(argv[1]) == "--strip" || std::string(argv[1]) == "--transients"))
    return edit_file(argv[2], std::string(argv[1]) == "--transients", argc == 4 && std::string(argv[3]) == "import");
  const std::size_t seconds = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path dir = fs::temp_directory_path() / fmt::format("ostrel-edit-bench-{}", ::getpid());
  fs::create_directories(dir);

  // Strip silence: -48 dB, 50 ms minimum silence, 5 ms and 20 ms pads.
  {
    const fs::path wav = dir / "bursts.wav", out = dir / "stripped.raw";
    if (!ostrel::bench::write_float_wav(wav, {bursts(seconds)}, kRate)) return 1;
    const std::string self = ostrel::bench::self_path();
    std::vector<std::string> sox{"sox", "-V1", "-D",        wav.string(), "-t", "raw", "-e", "floating-point",
                                 "-b",  "32",  out.string()};
    std::vector<std::string> sox_copy = sox;
    for (const char* a : {"silence", "1", "0.001", "-48d", "-1", "0.05", "-48d"}) sox.push_back(a);
    const std::vector<std::vector<std::string>> commands = {
        {self, "--strip", wav.string()}, sox, {self, "--strip", wav.string(), "import"}, sox_copy};
    const double load_before = ostrel::bench::load_average();
    const auto turns = ostrel::bench::least_cpu_in_turns(commands, rounds);
    const bool failed = !turns;
    const std::vector<double> best = turns.value_or(std::vector<double>(commands.size(), 1e30));
    const double load = 0.5 * (load_before + ostrel::bench::load_average());
    const double n = static_cast<double>(seconds);
    fmt::print(
        "Strip silence, {} s of mono float WAV at 48 kHz (0.3 s of 440 Hz a second), whole processes taking "
        "turns, least CPU of {} rounds, load {:.1f}; speed in seconds of audio per CPU second\n",
        seconds, rounds, load);
    if (failed) {
      fmt::print("  a run failed or sox is missing\n");
    } else {
      fmt::print("  {:<46} {:>9} {:>9} {:>7}\n", "", "ours", "sox", "ratio");
      fmt::print("  {:<46} {:>8.0f}x {:>8.0f}x {:>7.2f}\n", "import + edit.strip_silence / sox silence", n / best[0],
                 n / best[1], best[1] / best[0]);
      fmt::print("  {:<46} {:>8.0f}x {:>8.0f}x {:>7.2f}\n", "the edit alone (less the import / the copy)",
                 n / (best[0] - best[2]), n / (best[1] - best[3]), (best[1] - best[3]) / (best[0] - best[2]));
    }
  }

  fmt::print("\n{} s of mono audio at 48 kHz; speed in seconds of audio per CPU second (best of 3)\n", seconds);
  fmt::print("{:<44} {:>10} {:>14} {:>8}\n", "edit", "ours", "tool", "ratio");

  // Transients: found over the whole clip, then cut in one pass.
  {
    Fixture fx(clicks(seconds));
    std::size_t cuts = 0;
    double ours = best_of_three([&] {
      model::Session s = fx.session;
      auto found = find_track_transients(s, fx.track, 0, static_cast<std::int64_t>(fx.samples.size()), 0.5f);
      cuts = split_clips_at_positions(s, fx.track, *found);
    });
    write_raw(dir / "clicks.raw", fx.samples);
    std::vector<std::string> to_wav{"sox"};
    for (auto& a : raw_in(dir / "clicks.raw")) to_wav.push_back(a);
    to_wav.push_back((dir / "clicks.wav").string());
    std::optional<double> theirs;
    if (ostrel::bench::time_process(to_wav)) {
      auto tool = ostrel::bench::best_process_time({"aubioonset", "-i", (dir / "clicks.wav").string()}, 3);
      if (tool) theirs = tool->cpu;
    }
    fmt::print("{:<44} {:>10} {:>14} {:>8}\n",
               fmt::format("separate at transients ({} cuts) / aubioonset, ours in process", cuts),
               speed(static_cast<double>(seconds), ours), speed(static_cast<double>(seconds), theirs),
               ratio(ours, theirs));
    // Like with like: both sides whole processes reading the same float WAV,
    // taking turns; ours imports it and runs `edit.separate_at_transients`.
    const std::string wav = (dir / "clicks.wav").string(), self = ostrel::bench::self_path();
    const double load_before = ostrel::bench::load_average();
    const auto turns = ostrel::bench::least_cpu_in_turns(
        {{self, "--transients", wav}, {"aubioonset", "-i", wav}, {self, "--transients", wav, "import"}}, rounds);
    const double load = 0.5 * (load_before + ostrel::bench::load_average());
    if (turns) {
      const auto& t = *turns;
      const double n = static_cast<double>(seconds);
      fmt::print("{:<44} {:>10} {:>14} {:>8}   load {:.1f}, least CPU of {} rounds\n",
                 "  whole processes: import + command / aubioonset", speed(n, t[0]), speed(n, t[1]),
                 ratio(t[0], t[1]), load, rounds);
      fmt::print("{:<44} {:>10}\n", "  the command alone (less the import)", speed(n, t[0] - t[2]));
    } else {
      fmt::print("  whole processes: a run failed or aubioonset is missing\n");
    }
  }
  fmt::print("ratio: tool CPU / our CPU (above 1: ours is faster); n/a: the tool is not installed or failed\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
