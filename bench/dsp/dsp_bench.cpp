// Every built-in processor beside its nearest ffmpeg or sox filter, effect
// against effect, as whole processes taking turns on one machine: each side
// runs over the same raw stereo 48 kHz f32 file once with the effect and once
// without (ours: the same read and 512-frame block loop with no processor;
// ffmpeg: `anull`, one thread; sox: a plain copy), and the effect's time is
// the first run's CPU less the second's, each the least of several rounds.
// A cheap effect is a small difference between two long runs, so both sides
// chain k copies of it (k the same on both sides, chosen from a first
// measurement of the tool so that its copies take about half a second; 1 where
// the tool runs only the first copy) and the difference is divided by k.
// Speeds are seconds of audio per CPU second of one copy of the effect.
// Processors no tool matches say why; the instruments play a held chord
// restruck every half second.
//
//   ostrel_dsp_bench [seconds of audio, default 60] [rounds, default 5] [ID...]
//     the whole table, or only the rows named
//   ostrel_dsp_bench --process ID|none FILE [K]
//     our side as a process: FILE (stereo 48 kHz f32le) read in 512-frame
//     blocks and run through K copies of one processor, default 1 ("none":
//     read and framed only)
//   ostrel_dsp_bench --after-change
//     every effect's continuous parameters, one at a time: the processor's
//     time once a change made while it runs has had 2 s to glide, against
//     the same processor given that value before prepare (in one process,
//     taking turns); a ratio well above 1 is a glide that never ends
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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

#include "material.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel::dsp;
namespace fs = std::filesystem;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 512;

// Settings that keep each processor's busy path working; the tools get the
// nearest equivalents below.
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
  if (id == "pitch_shifter") set("semitones", 7);
  if (id == "time_shift") set("delay_ms", 10);
  if (id == "saturator") set("bias", 30), set("tone", 8000), set("mix", 80);
  if (id == "lofi") set("noise", 20), set("mix", 80);
  if (id == "ring_mod") set("mod_depth", 50);
}

// A held three-note chord, struck every half second and released after 0.4 s.
void play_notes(Plugin& p, std::size_t at, std::size_t n) {
  constexpr std::size_t kEvery = 24000, kHold = 19200;
  constexpr std::uint8_t kKeys[] = {48, 55, 64};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = (at + i) % kEvery;
    if (t == 0)
      for (const auto k : kKeys) p.note_on(i, k, 100);
    if (t == kHold)
      for (const auto k : kKeys) p.note_off(i, k);
  }
}

// The sampler's sample: a second of a decaying tone.
std::shared_ptr<const SampleData> sampler_sample() {
  auto audio = std::make_shared<std::vector<float>>(48000);
  for (std::size_t i = 0; i < audio->size(); ++i)
    (*audio)[i] = static_cast<float>(0.5 * std::exp(-3.0 * static_cast<double>(i) / 48000.0) *
                                     std::sin(6.283185307179586 * 261.63 * static_cast<double>(i) / 48000.0));
  std::vector<std::span<const float>> channels{std::span<const float>(*audio)};
  return std::make_shared<const SampleData>(audio, 48000.0f, std::move(channels));
}

std::unique_ptr<Plugin> prepared(std::string_view id) {
  auto made = create_builtin_plugin(id);
  if (!made) return nullptr;
  configure(**made);
  (*made)->prepare(kRate, kBlock, 2);
  if (id == "sampler") (*made)->set_sample(sampler_sample());
  return std::move(*made);
}

// `--process ID|none FILE`: the file streamed in 512-frame blocks, as the
// tools read it.
int process_file(std::string_view id, const fs::path& file, int copies) {
  std::vector<std::unique_ptr<Plugin>> chain;
  for (int k = 0; id != "none" && k < copies; ++k) {
    chain.push_back(prepared(id));
    if (!chain.back()) return fmt::print(stderr, "no built-in processor {}\n", id), 2;
  }
  const bool instrument = !chain.empty() && chain[0]->descriptor().is_instrument;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fmt::print(stderr, "cannot read {}\n", file.string()), 1;
  std::vector<float> interleaved(kBlock * 2);
  std::vector<std::vector<float>> block(2, std::vector<float>(kBlock));
  std::size_t at = 0;
  float sum = 0.0f;
  while (
      in.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(kBlock * 2 * sizeof(float))) ||
      in.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(in.gcount()) / (2 * sizeof(float));
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) block[0][i] = interleaved[2 * i], block[1][i] = interleaved[2 * i + 1];
    std::span<float> spans[2] = {std::span<float>(block[0].data(), n), std::span<float>(block[1].data(), n)};
    for (auto& p : chain) {
      if (instrument) play_notes(*p, at, n);
      p->process(spans, n);
    }
    sum += block[0][n - 1];  // the output is used, so no run is shorter than its work
    at += n;
  }
  return std::isnan(sum) ? 3 : 0;
}

// `--after-change`: a parameter moved on a running processor must glide to
// its value and then cost no more than the value set before prepare.
int after_change() {
  const auto input = ostrel::bench::programme_material(4 * static_cast<std::size_t>(kRate), kRate, 22222, 110.0, 0.15);
  std::vector<std::vector<float>> block(2, std::vector<float>(kBlock));
  auto run = [&](Plugin& p, std::size_t blocks) {
    std::span<float> spans[2] = {block[0], block[1]};
    const double start = ostrel::bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::size_t at = k * kBlock % (input[0].size() - kBlock);
      for (std::size_t c = 0; c < 2; ++c)
        std::copy_n(input[c].begin() + static_cast<std::ptrdiff_t>(at), kBlock, block[c].begin());
      p.process(spans, kBlock);
    }
    return ostrel::bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  };
  const auto settle_blocks = static_cast<std::size_t>(2 * kRate) / kBlock;
  const auto timed_blocks = static_cast<std::size_t>(5 * kRate) / kBlock;
  fmt::print("Each effect's continuous parameters moved while it runs, 2 s to glide, then 5 s of stereo 48 kHz "
             "timed (least of 3, taking turns) against the value set before prepare; the slowest parameter "
             "of each effect\n\n{:<18} {:<18} {:>10} {:>10} {:>6}\n",
             "processor", "parameter", "moved ms", "set ms", "ratio");
  double worst_all = 0.0;
  for (const auto& d : BUILTIN_PLUGINS) {
    if (d.is_instrument) continue;
    std::string worst_id = "-";
    double worst = 0.0, worst_moved = 0.0, worst_set = 0.0;
    for (const auto& info : d.params) {
      if (info.unit == ParamUnit::Choice) continue;
      float value = info.min + (info.max - info.min) * 0.37f;
      if (value == info.default_value) value = info.min + (info.max - info.min) * 0.61f;
      auto moved = std::move(*create_builtin_plugin(d.id));
      moved->prepare(kRate, kBlock, 2);
      moved->set_param(info.id, value);
      auto set = std::move(*create_builtin_plugin(d.id));
      set->set_param(info.id, value);
      set->prepare(kRate, kBlock, 2);
      run(*moved, settle_blocks);
      run(*set, settle_blocks);
      double t_moved = 1e9, t_set = 1e9;
      for (int r = 0; r < 3; ++r) {
        t_moved = std::min(t_moved, run(*moved, timed_blocks));
        t_set = std::min(t_set, run(*set, timed_blocks));
      }
      if (t_moved / t_set > worst) {
        worst = t_moved / t_set;
        worst_id = std::string(info.id);
        worst_moved = t_moved;
        worst_set = t_set;
      }
    }
    if (worst_id == "-") continue;
    worst_all = std::max(worst_all, worst);
    fmt::print("{:<18} {:<18} {:>10.2f} {:>10.2f} {:>6.2f}\n", d.id, worst_id, worst_moved * 1e3, worst_set * 1e3,
               worst);
    std::fflush(stdout);
  }
  fmt::print("\nslowest after a change: {:.2f} of the same value set before prepare\n", worst_all);
  return 0;
}

struct Peer {
  std::string tool;                 // "ffmpeg" or "sox"; empty: no peer
  std::vector<std::string> effect;  // ffmpeg: the filter chain; sox: the effect and its arguments
  std::string why;                  // without a peer: the reason
  bool once = false;                // the tool runs only the first of several copies: k is 1 on both sides
};

// The nearest filter of each processor, at the settings of configure().
Peer peer_of(std::string_view id) {
  auto ff = [](std::string chain) { return Peer{"ffmpeg", {std::move(chain)}, {}}; };
  auto sx = [](std::vector<std::string> e) { return Peer{"sox", std::move(e), {}}; };
  auto none = [](std::string why) { return Peer{{}, {}, std::move(why)}; };
  const std::string eq7 =
      "highpass=f=80:p=2,equalizer=f=100:t=q:w=0.707:g=3,equalizer=f=250:t=q:w=1:g=-4,"
      "equalizer=f=1000:t=q:w=1:g=5,equalizer=f=4000:t=q:w=1:g=-3,equalizer=f=8000:t=q:w=0.707:g=2,"
      "lowpass=f=18000:p=2";
  if (id == "eq_1band") return ff("equalizer=f=1000:t=q:w=1:g=6");
  if (id == "eq_7band") return ff(eq7);
  if (id == "compressor") return ff("acompressor=threshold=-20dB:ratio=4:attack=10:release=100:knee=2");
  if (id == "expander_gate") return ff("agate=threshold=-40dB:ratio=100:range=-80dB:attack=0.5:release=100");
  if (id == "de_esser") return ff("deesser=i=0.5:m=0.5:f=0.5");
  if (id == "maximizer") return ff("alimiter=limit=-0.3dB:attack=5:release=50:asc=0");
  if (id == "channel_strip")
    return ff(
        "agate=threshold=-40dB:ratio=100:attack=0.5:release=100,acompressor=threshold=-20dB:ratio=4:attack=10:"
        "release=100:knee=2," +
        eq7);
  if (id == "room_reverb") return sx({"reverb", "50", "50", "100", "100", "10"});
  if (id == "plate_reverb") return sx({"reverb", "80", "30", "60", "100", "20"});
  if (id == "mod_delay") return ff("aecho=in_gain=1:out_gain=1:delays=250:decays=0.3");
  if (id == "chorus") return ff("chorus=in_gain=0.5:out_gain=1:delays=12:decays=0.5:speeds=0.8:depths=3");
  if (id == "flanger") return ff("flanger=delay=0:depth=1.4:regen=50:speed=0.25:width=50");
  if (id == "phaser") return ff("aphaser=in_gain=0.5:out_gain=0.74:delay=3:decay=0.4:speed=0.5:type=t");
  if (id == "ring_mod") return ff("tremolo=f=440:d=1");
  if (id == "saturator") return ff("asoftclip=type=tanh");
  if (id == "lofi") return ff("acrusher=bits=8:samples=4.354:mode=lin:mix=0.8");
  if (id == "rectifier") return ff("aeval=abs(val(ch)):c=same");
  if (id == "pitch_shifter") return sx({"pitch", "700"});
  if (id == "time_shift") return ff("adelay=10|10");
  if (id == "gain" || id == "trim") return ff("volume=-6dB:precision=float");
  if (id == "invert") return ff("volume=-1:precision=float");
  if (id == "dc_offset_removal") return ff("highpass=f=5:p=1");
  if (id == "signal_generator") return sx({"synth", "sine", "1000"});
  if (id == "dither") {
    // sox leaves out every dither after the first ("has no effect in this
    // configuration"), so copies of it would be counted k times over.
    Peer p = sx({"dither"});
    p.once = true;
    return p;
  }
  if (id == "subtractive_synth" || id == "drum_synth" || id == "sampler")
    return none("an instrument played by notes; neither tool plays notes");
  return none("not matched");
}

// k copies of a filter chain or of a sox effect.
std::string repeated(const std::string& chain, int k) {
  std::string out = chain;
  for (int i = 1; i < k; ++i) out += "," + chain;
  return out;
}
std::vector<std::string> repeated(const std::vector<std::string>& effect, int k) {
  std::vector<std::string> out;
  for (int i = 0; i < k; ++i) out.insert(out.end(), effect.begin(), effect.end());
  return out;
}

std::vector<std::string> ffmpeg_args(const fs::path& input, const std::string& chain) {
  return {"ffmpeg",
          "-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-threads",
          "1",
          "-filter_threads",
          "1",
          "-f",
          "f32le",
          "-ar",
          "48000",
          "-ac",
          "2",
          "-i",
          input.string(),
          "-af",
          "asetnsamples=n=512:p=0," + chain,
          "-f",
          "null",
          "-"};
}

// sox with 512-frame buffers writing raw samples to /dev/null (with the null
// output and no effect sox would stop after a few blocks). Dither needs a
// shorter output word; its base run writes the same 16 bits undithered.
std::vector<std::string> sox_args(const fs::path& input, const std::vector<std::string>& effect, bool short_words) {
  std::vector<std::string> args = {"sox", "-V1", "-D", "--buffer", "4096", "-t", "raw",          "-e", "floating-point",
                                   "-b",  "32",  "-r", "48000",    "-c",   "2",  input.string(), "-t", "raw"};
  if (short_words) args.insert(args.end(), {"-e", "signed-integer", "-b", "16"});
  args.push_back("/dev/null");
  args.insert(args.end(), effect.begin(), effect.end());
  return args;
}

struct Row {
  std::string id;
  Peer peer;
  int copies = 1;                      // k, the same on both sides
  std::optional<double> ours, theirs;  // seconds of audio per CPU second of one copy of the effect
  double load = 0.0;                   // one-minute load average, mean of the row's start and end
  bool failed = false;
};

std::optional<double> speed(double seconds, double with, double without, int copies) {
  if (!(with > without)) return std::nullopt;
  return seconds * copies / (with - without);
}

std::string text(const std::optional<double>& v) { return v ? fmt::format("{:.0f}x", *v) : "n/m"; }

// The commands of a row with k copies: ours with and without, the tool's
// with and without.
std::vector<std::vector<std::string>> row_commands(const std::string& self, const fs::path& raw, const Row& row,
                                                   int copies) {
  std::vector<std::vector<std::string>> commands = {{self, "--process", row.id, raw.string(), std::to_string(copies)},
                                                    {self, "--process", "none", raw.string()}};
  if (row.peer.tool == "ffmpeg") {
    commands.push_back(ffmpeg_args(raw, repeated(row.peer.effect[0], copies)));
    commands.push_back(ffmpeg_args(raw, "anull"));
  } else if (row.peer.tool == "sox") {
    const bool short_words = row.id == "dither";
    commands.push_back(sox_args(raw, repeated(row.peer.effect, copies), short_words));
    commands.push_back(sox_args(raw, {}, short_words));
  }
  return commands;
}

// k from one round of four copies of the tool's effect: about half a second
// of CPU in all, between 1 and 32 copies.
int copies_for(const std::string& self, const fs::path& raw, const Row& row) {
  if (row.peer.tool.empty() || row.peer.once) return 1;
  auto commands = row_commands(self, raw, row, 4);
  commands.erase(commands.begin(), commands.begin() + 2);
  const auto t = ostrel::bench::least_cpu_in_turns(commands, 1);
  if (!t) return 1;
  const double each = ((*t)[0] - (*t)[1]) / 4.0;
  if (!(each > 0.0)) return 32;
  return static_cast<int>(std::clamp(std::round(0.5 / each), 1.0, 32.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--after-change") return after_change();
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--process")
    return process_file(argv[2], argv[3], argc == 5 ? std::max(1, std::atoi(argv[4])) : 1);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  const auto frames = static_cast<std::size_t>(seconds * kRate);

  char tmpl[] = "/tmp/ostrel-dsp-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fmt::print(stderr, "no temporary folder\n"), 1;
  const fs::path dir = tmpl;
  const auto raw = dir / "input.f32";
  {
    const auto input = ostrel::bench::programme_material(frames, kRate, 22222, 110.0, 0.15);
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) interleaved[2 * i] = input[0][i], interleaved[2 * i + 1] = input[1][i];
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(interleaved.data()),
            static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }
  const std::string self = ostrel::bench::self_path();

  fmt::print(
      "Built-in processors beside the nearest ffmpeg or sox filter: {} s of stereo 48 kHz f32, whole "
      "processes in turn, {} rounds; each side's effect is its run with k copies of it less its run without "
      "it (least CPU of the rounds), divided by k; speed in seconds of audio per CPU second of one copy, "
      "ratio ours / tool (above 1: ours is faster); load is the one-minute load average during the row\n\n",
      seconds, rounds);
  fmt::print("{:<18} {:>9} {:>9} {:>7} {:>3} {:>6}  {}\n", "processor", "ours", "tool", "ratio", "k", "load",
             "compared with");
  for (const auto& d : BUILTIN_PLUGINS) {
    if (!only.empty() && std::find(only.begin(), only.end(), d.id) == only.end()) continue;
    Row row;
    row.id = std::string(d.id);
    row.peer = peer_of(d.id);
    const double load_before = ostrel::bench::load_average();
    row.copies = copies_for(self, raw, row);
    const auto best = ostrel::bench::least_cpu_in_turns(row_commands(self, raw, row, row.copies), rounds);
    row.load = 0.5 * (load_before + ostrel::bench::load_average());
    if (!best) {
      row.failed = true;
    } else {
      row.ours = speed(seconds, (*best)[0], (*best)[1], row.copies);
      if (best->size() == 4) row.theirs = speed(seconds, (*best)[2], (*best)[3], row.copies);
    }
    std::string how;
    if (row.peer.tool.empty()) {
      how = "no peer: " + row.peer.why;
    } else if (row.peer.tool == "ffmpeg") {
      how = "ffmpeg " + row.peer.effect[0] + " less anull";
    } else {
      how = "sox";
      for (const auto& a : row.peer.effect) how += " " + a;
      how += row.id == "dither" ? " less the undithered 16-bit copy" : " less a plain copy";
    }
    std::string ratio = "-";
    if (row.failed)
      ratio = "failed";
    else if (row.ours && row.theirs)
      ratio = fmt::format("{:.2f}", *row.ours / *row.theirs);
    else if (!row.peer.tool.empty())
      ratio = "n/m";
    fmt::print("{:<18} {:>9} {:>9} {:>7} {:>3} {:>6.1f}  {}\n", row.id, text(row.ours),
               row.peer.tool.empty() ? std::string("-") : text(row.theirs), ratio, row.copies, row.load, how);
    std::fflush(stdout);
  }
  fmt::print(
      "\nn/m: the run with the effect took no more CPU than the run without it (the effect is below what "
      "the rounds can resolve); failed: a run failed or the tool is missing\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
