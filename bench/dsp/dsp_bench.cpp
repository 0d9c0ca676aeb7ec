// Seconds of stereo 48 kHz audio processed per CPU second, 512-frame blocks,
// for every built-in processor of this build; the equaliser, compressor and
// phaser are run beside their ffmpeg counterparts and the reverbs beside sox's
// reverb, on the same input in the same run. Effect is set against effect:
// ours is timed around the processing alone, a tool's time is its run minus
// its run without the effect on the same input (reading, framing, start-up).
//
//   ostrel_dsp_bench [seconds of audio, default 60 [FOLDER]]
//     with FOLDER, the input is written there as input.f32 and kept
//   ostrel_dsp_bench --process ID|none FILE
//     processes FILE (stereo 48 kHz f32le) with one processor as the benchmark
//     does and discards the result; "none" only reads and frames it. Made for
//     checking the figures by hand as whole processes against the tools.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/dsp/catalog.hpp"
#include "material.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel::dsp;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 512;

using ostrel::bench::cpu_seconds;

// Realistic settings so that the measured path is the busy one.
void configure(Plugin& p) {
  const std::string_view id = p.descriptor().id;
  auto set = [&](std::string_view param, float v) { p.set_param(param, v); };
  if (id == "eq_1band") set("gain", 6);
  if (id == "eq_7band" || id == "channel_strip") {
    set("hpf_on", 1), set("hpf_freq", 80), set("low_shelf_gain", 3), set("low_mid_gain", -4);
    set("mid_gain", 5), set("high_mid_gain", -3), set("high_shelf_gain", 2), set("lpf_on", 1);
    set("lpf_freq", 18000);
  }
  if (id == "channel_strip") set("gate_on", 1), set("comp_on", 1), set("low_gain", 3), set("mid_gain", 2);
  if (id == "mod_delay") set("mod_depth", 50);
  if (id == "gain" || id == "trim") set("gain", -6);
  if (id == "pitch_shifter") set("semitones", 7), set("mix", 70);
  if (id == "time_shift") set("delay_ms", 10);
  if (id == "saturator") set("bias", 30), set("tone", 8000), set("mix", 80);
  if (id == "lofi") set("noise", 20), set("mix", 80);
  if (id == "ring_mod") set("mod_depth", 50);
  if (id == "phaser") set("stages", 4);
}

// Runs the audio through the processor (none: only the block loop) in
// 512-frame blocks, in place.
void process_blocks(Plugin* p, std::vector<std::vector<float>>& work) {
  const std::size_t frames = work[0].size();
  std::span<float> spans[2];
  for (std::size_t at = 0; at < frames; at += kBlock) {
    const std::size_t n = std::min(kBlock, frames - at);
    spans[0] = std::span<float>(work[0].data() + at, n);
    spans[1] = std::span<float>(work[1].data() + at, n);
    if (p) p->process(spans, n);
  }
}

std::unique_ptr<Plugin> prepared(std::string_view id) {
  auto made = create_builtin_plugin(id);
  if (!made) return nullptr;
  configure(**made);
  (*made)->prepare(kRate, kBlock, 2);
  return std::move(*made);
}

double our_speed_once(std::string_view id, const std::vector<std::vector<float>>& input) {
  auto p = prepared(id);
  if (!p) return 0.0;
  auto work = input;
  const double start = cpu_seconds();
  process_blocks(p.get(), work);
  const double used = cpu_seconds() - start;
  return static_cast<double>(work[0].size()) / kRate / used;
}

// The best of several runs: the machine may be shared.
double our_speed(std::string_view id, const std::vector<std::vector<float>>& input) {
  double best = 0.0;
  for (int i = 0; i < 5; ++i) best = std::max(best, our_speed_once(id, input));
  return best;
}

std::vector<std::string> ffmpeg_args(const std::filesystem::path& input, const std::string& chain) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-filter_threads", "1",
          "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", input.string(),
          "-af", "asetnsamples=n=512:p=0," + chain, "-f", "null", "-"};
}

// sox with 512-frame buffers (4096 bytes of 32-bit samples, 2 channels),
// writing raw samples to /dev/null: with the null output (-n) and no effect
// sox stops after a few blocks, so that run would not read the input.
std::vector<std::string> sox_args(const std::filesystem::path& input, const std::vector<std::string>& effect) {
  std::vector<std::string> args = {"sox", "-q", "--buffer", "4096", "-t", "raw", "-e", "floating-point", "-b", "32",
                                   "-r", "48000", "-c", "2", input.string(), "-t", "raw", "/dev/null"};
  args.insert(args.end(), effect.begin(), effect.end());
  return args;
}

struct Comparison {
  double ours = 0.0;        // our speed, the best of the rounds
  double with_effect = 1e30;  // the tool's CPU seconds
  double without = 1e30;      // the same run without the effect
};

// Seven rounds of our processing, the tool's run and its run without the
// effect, each keeping its best: interleaved so that all three see the same
// load on a shared machine. None when the tool fails or is missing.
std::optional<Comparison> compare(std::string_view id, const std::vector<std::vector<float>>& input,
                                  const std::vector<std::string>& args, const std::vector<std::string>& base) {
  Comparison c;
  for (int i = 0; i < 7; ++i) {
    c.ours = std::max(c.ours, our_speed_once(id, input));
    const auto t = ostrel::bench::time_process(args);
    const auto b = ostrel::bench::time_process(base);
    if (!t || !b) return std::nullopt;
    c.with_effect = std::min(c.with_effect, t->cpu);
    c.without = std::min(c.without, b->cpu);
  }
  return c;
}

// `--process ID|none FILE`: one processor over a whole file, as a process,
// streamed in 512-frame blocks as the tools read their input.
int process_file(std::string_view id, const std::filesystem::path& file) {
  std::unique_ptr<Plugin> p;
  if (id != "none" && !(p = prepared(id))) {
    fmt::print(stderr, "no built-in processor {}\n", id);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<float> interleaved(kBlock * 2);
  std::vector<std::vector<float>> block(2, std::vector<float>(kBlock));
  while (in.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(kBlock * 2 * sizeof(float))) ||
         in.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(in.gcount()) / (2 * sizeof(float));
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) block[0][i] = interleaved[2 * i], block[1][i] = interleaved[2 * i + 1];
    std::span<float> spans[2] = {std::span<float>(block[0].data(), n), std::span<float>(block[1].data(), n)};
    if (p) p->process(spans, n);
  }
  return 0;
}

std::string ratio_text(std::optional<double> r) { return r ? fmt::format("{:.2f}x", *r) : "n/a"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--process") return process_file(argv[2], argv[3]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto input = ostrel::bench::programme_material(frames, kRate, 22222, 110.0, 0.15);

  fmt::print("built-in processors: seconds of stereo 48 kHz audio per CPU second, {}-frame blocks, {} s of audio\n",
             kBlock, seconds);
  for (const auto& d : BUILTIN_PLUGINS) {
    fmt::print("  {:<20} {:>10.0f}x\n", d.id, our_speed(d.id, input));
  }

  // The same material for ffmpeg, interleaved f32le in a temporary file.
  char tmpl[] = "/tmp/ostrel-dsp-bench-XXXXXX";
  const bool keep = argc > 2;
  if (keep) std::filesystem::create_directories(argv[2]);
  if (!keep && mkdtemp(tmpl) == nullptr) {
    fmt::print("no temporary folder; skipping the ffmpeg comparison\n");
    return 0;
  }
  const std::filesystem::path dir = keep ? std::filesystem::path(argv[2]) : std::filesystem::path(tmpl);
  const auto raw = dir / "input.f32";
  {
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) interleaved[2 * i] = input[0][i], interleaved[2 * i + 1] = input[1][i];
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(interleaved.data()),
            static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }

  struct Pair {
    const char* id;
    const char* tool;
    std::vector<std::string> args;
  };
  const Pair pairs[] = {
      {"eq_7band", "ffmpeg",
       ffmpeg_args(raw,
                   "equalizer=f=80:t=q:w=0.707:g=-12,equalizer=f=100:t=q:w=0.707:g=3,equalizer=f=250:t=q:w=1:g=-4,"
                   "equalizer=f=1000:t=q:w=1:g=5,equalizer=f=4000:t=q:w=1:g=-3,equalizer=f=8000:t=q:w=0.707:g=2,"
                   "equalizer=f=18000:t=q:w=0.707:g=-12")},
      {"compressor", "ffmpeg", ffmpeg_args(raw, "acompressor=threshold=-20dB:ratio=4:attack=10:release=100:knee=2")},
      {"phaser", "ffmpeg", ffmpeg_args(raw, "aphaser=in_gain=0.5:out_gain=0.74:delay=3:decay=0.4:speed=0.5:type=t")},
      {"room_reverb", "sox", sox_args(raw, {"reverb", "50", "50", "100", "100", "10"})},
      {"plate_reverb", "sox", sox_args(raw, {"reverb", "80", "30", "60", "100", "20"})},
  };
  const auto ffmpeg_base = ffmpeg_args(raw, "anull");
  const auto sox_base = sox_args(raw, {});
  fmt::print("\neffect against effect, beside ffmpeg (one filter thread) and sox on the same input: ours is the "
             "processing alone, a tool's is its run minus its run without the effect (ffmpeg with anull, sox "
             "with no effect), CPU seconds\n");
  fmt::print("  {:<12} {:>10} {:>7} {:>10} {:>10} {:>12} {:>8}\n", "processor", "ours", "tool", "tool run",
             "tool base", "tool effect", "ratio");
  for (const auto& pair : pairs) {
    const auto c = compare(pair.id, input, pair.args, std::string_view(pair.tool) == "sox" ? sox_base : ffmpeg_base);
    const double ours = c ? c->ours : our_speed(pair.id, input);
    std::optional<double> effect;  // the tool's speed on the effect alone
    if (c && c->with_effect > c->without) effect = seconds / (c->with_effect - c->without);
    auto secs = [&](double Comparison::*field) {
      return c ? fmt::format("{:.3f} s", (*c).*field) : std::string("n/a");
    };
    fmt::print("  {:<12} {:>9.0f}x {:>7} {:>10} {:>10} {:>12} {:>8}\n", pair.id, ours, pair.tool,
               secs(&Comparison::with_effect), secs(&Comparison::without),
               effect ? fmt::format("{:.0f}x", *effect) : "n/a",
               ratio_text(effect ? std::optional<double>(ours / *effect) : std::nullopt));
  }
  fmt::print("  (ratio above 1: ours is faster; n/a: the tool failed, is missing, or its effect took no "
             "measurable time)\n");
  std::error_code ec;
  if (!keep) std::filesystem::remove_all(dir, ec);
  return 0;
}
