// Seconds of stereo 48 kHz audio processed per CPU second, 512-frame blocks,
// for every built-in processor of this build; the equaliser, compressor and
// phaser are run beside their ffmpeg counterparts and the reverbs beside sox's
// reverb, on the same input in the same run.
//
//   ostrel_dsp_bench [seconds of audio, default 60]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/dsp/catalog.hpp"

extern char** environ;

namespace {

using namespace ostrel::dsp;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 512;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Program-like material: two detuned tones, a slow envelope and noise.
std::vector<std::vector<float>> make_input(std::size_t frames) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(frames));
  std::uint32_t x = 22222;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = 0.5 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
    for (std::size_t c = 0; c < 2; ++c) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      const double n = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
      ch[c][i] = static_cast<float>(env * (0.3 * std::sin(2 * M_PI * (110.0 + c) * t) +
                                           0.2 * std::sin(2 * M_PI * 1760.0 * t) + 0.15 * n));
    }
  }
  return ch;
}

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

double our_speed_once(std::string_view id, const std::vector<std::vector<float>>& input) {
  auto made = create_builtin_plugin(id);
  if (!made) return 0.0;
  Plugin& p = **made;
  configure(p);
  p.prepare(kRate, kBlock, 2);
  auto work = input;
  const std::size_t frames = work[0].size();
  std::span<float> spans[2];
  const double start = cpu_seconds();
  for (std::size_t at = 0; at < frames; at += kBlock) {
    const std::size_t n = std::min(kBlock, frames - at);
    spans[0] = std::span<float>(work[0].data() + at, n);
    spans[1] = std::span<float>(work[1].data() + at, n);
    p.process(spans, n);
  }
  const double used = cpu_seconds() - start;
  return static_cast<double>(frames) / kRate / used;
}

// The best of several runs: the machine may be shared.
double our_speed(std::string_view id, const std::vector<std::vector<float>>& input) {
  double best = 0.0;
  for (int i = 0; i < 5; ++i) best = std::max(best, our_speed_once(id, input));
  return best;
}

// CPU seconds (user + system) of one run of a tool.
std::optional<double> tool_cpu_once(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::vector<std::string> ffmpeg_args(const std::filesystem::path& input, const std::string& chain) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-filter_threads", "1",
          "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", input.string(),
          "-af", "asetnsamples=n=512:p=0," + chain, "-f", "null", "-"};
}

// sox with 512-frame buffers (4096 bytes of 32-bit samples, 2 channels); an
// empty effect list only reads the input.
std::vector<std::string> sox_args(const std::filesystem::path& input, const std::vector<std::string>& effect) {
  std::vector<std::string> args = {"sox", "-q", "--buffer", "4096", "-t", "raw", "-e", "floating-point", "-b", "32",
                                   "-r", "48000", "-c", "2", input.string(), "-n"};
  args.insert(args.end(), effect.begin(), effect.end());
  return args;
}

// The best of several runs of a tool.
std::optional<double> tool_cpu(const std::vector<std::string>& args) {
  std::optional<double> best;
  for (int i = 0; i < 5; ++i) {
    const auto t = tool_cpu_once(args);
    if (!t) return std::nullopt;
    best = best ? std::min(*best, *t) : *t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto input = make_input(frames);

  fmt::print("built-in processors: seconds of stereo 48 kHz audio per CPU second, {}-frame blocks, {} s of audio\n",
             kBlock, seconds);
  for (const auto& d : BUILTIN_PLUGINS) {
    if (!create_builtin_plugin(d.id)) continue;
    fmt::print("  {:<20} {:>10.0f}x\n", d.id, our_speed(d.id, input));
  }

  // The same material for ffmpeg, interleaved f32le in a temporary file.
  char tmpl[] = "/tmp/ostrel-dsp-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    fmt::print("no temporary folder; skipping the ffmpeg comparison\n");
    return 0;
  }
  const std::filesystem::path dir(tmpl);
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
  const auto ffmpeg_base = tool_cpu(ffmpeg_args(raw, "anull"));
  const auto sox_base = tool_cpu(sox_args(raw, {}));
  fmt::print("\nbeside ffmpeg and sox (same input; ffmpeg with one filter thread; the tools' times include reading "
             "and framing the input: {:.3f} CPU s for ffmpeg's anull, {:.3f} CPU s for sox without an effect)\n",
             ffmpeg_base.value_or(0.0), sox_base.value_or(0.0));
  fmt::print("  {:<12} {:>10} {:>7} {:>12} {:>14} {:>10} {:>18}\n", "processor", "ours", "tool", "tool run",
             "tool - base", "ratio", "ratio (effect only)");
  for (const auto& pair : pairs) {
    const double ours = our_speed(pair.id, input);
    const auto cpu = tool_cpu(pair.args);
    if (!cpu) {
      fmt::print("  {:<12} {:>9.0f}x   {} failed or is missing\n", pair.id, ours, pair.tool);
      continue;
    }
    const auto& base = std::string_view(pair.tool) == "sox" ? sox_base : ffmpeg_base;
    const double theirs = seconds / *cpu;
    const double effect_only = base && *cpu > *base ? seconds / (*cpu - *base) : 0.0;
    fmt::print("  {:<12} {:>9.0f}x {:>7} {:>11.0f}x {:>13.0f}x {:>9.2f}x {:>17.2f}x\n", pair.id, ours, pair.tool,
               theirs, effect_only, ours / theirs, effect_only > 0 ? ours / effect_only : 0.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
