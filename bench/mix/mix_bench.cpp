// The live mixer on a session of 64 stereo tracks, each playing clips
// through eq_1band, compressor, gain and dc_offset_removal into the main mix,
// at 48 kHz in 256-frame blocks: microseconds per block and real-time factor,
// rendered on the calling thread and on the engine's pool, beside ffmpeg
// running 64 x (equalizer, acompressor, volume, highpass) into amix with one
// filter thread on the same material in the same run (both timed as whole
// processes, ours rerunning this program with --single). It also times the
// 256 processors alone over the same audio, which gives the mixer's own share.
//
//   ostrel_mix_bench [seconds of audio, default 60] [runs, default 3]
//   ostrel_mix_bench --single SECONDS | --pooled SECONDS [WORKERS] | --alone SECONDS
//     renders on the calling thread or the pool only (of WORKERS workers
//     besides the caller, default one fewer than the usable cores), or runs
//     the processors alone (for a profiler, or the pool at several sizes).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "mix/mix_session.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel;
using namespace bench::mix_session;

constexpr std::size_t kBlock = 256;

struct Timing {
  double cpu = 0.0;
  double wall = 0.0;
  Timing& operator+=(const Timing& o) {
    cpu += o.cpu;
    wall += o.wall;
    return *this;
  }
};

// A live engine fed by its builder, rendering blocks on demand.
class LiveRender {
 public:
  LiveRender(const model::Session& s, std::shared_ptr<mix::RenderPool> pool) : session_(s) {
    engine_.realtime = true;
    engine_.pool = std::move(pool);
    mix::LiveGraphBuilder builder(static_cast<float>(kRate), kBlock);
    auto parts = builder.prepare(s);
    engine_.install_graph(*parts);
    out_.assign(2, std::vector<float>(kBlock));
    spans_.assign(out_.begin(), out_.end());
    engine_.process(s, 0, kBlock, spans_);  // first-block set-up outside the timing
  }
  Timing run(std::size_t from, std::size_t to) {
    const bool pooled = engine_.pool != nullptr;
    const double c0 = pooled ? bench::cpu_seconds() : bench::thread_cpu_seconds();
    const double w0 = bench::wall_seconds();
    for (std::size_t b = from; b < to; ++b)
      engine_.process(session_, static_cast<std::int64_t>(b * kBlock), kBlock, spans_);
    return {(pooled ? bench::cpu_seconds() : bench::thread_cpu_seconds()) - c0, bench::wall_seconds() - w0};
  }

 private:
  const model::Session& session_;
  mix::MixEngine engine_{static_cast<float>(kRate), kBlock};
  std::vector<std::vector<float>> out_;
  std::vector<std::span<float>> spans_;
};

// The same 256 processors over the same audio without the mixer: per track
// and block, the clip's samples copied into a buffer and the four inserts run.
class ProcessorsAlone {
 public:
  explicit ProcessorsAlone(const model::Session& s) {
    const auto inserts = chain();
    for (std::size_t t = 0; t < kTracks; ++t) {
      Track tr;
      for (const auto& insert : inserts) {
        auto made = mix::instantiate_plugin(insert.plugin, std::nullopt, static_cast<float>(kRate), kBlock, 2);
        for (const auto& [id, v] : insert.params) made->instance->set_param(id, v);
        tr.plugins.push_back(std::move(made->instance));
      }
      tr.source = &s.source_audio.at(t % kSources + 1)->audio.channels;
      tracks_.push_back(std::move(tr));
    }
    work_.assign(2, std::vector<float>(kBlock));
    spans_.assign(work_.begin(), work_.end());
  }
  Timing run(std::size_t from, std::size_t to) {
    const auto source_frames = static_cast<std::size_t>(kSourceSeconds * kRate);
    const double c0 = bench::thread_cpu_seconds();
    const double w0 = bench::wall_seconds();
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t at = (b * kBlock) % source_frames;
      const std::size_t n = std::min(kBlock, source_frames - at);
      for (auto& tr : tracks_) {
        for (std::size_t c = 0; c < 2; ++c)
          std::copy_n((*tr.source)[c].begin() + static_cast<std::ptrdiff_t>(at), n, work_[c].begin());
        for (auto& p : tr.plugins) p->process(spans_, kBlock);
      }
    }
    return {bench::thread_cpu_seconds() - c0, bench::wall_seconds() - w0};
  }

 private:
  struct Track {
    std::vector<std::unique_ptr<dsp::Plugin>> plugins;
    const std::vector<std::vector<float>>* source = nullptr;
  };
  std::vector<Track> tracks_;
  std::vector<std::vector<float>> work_;
  std::vector<std::span<float>> spans_;
};

std::optional<bench::ProcessTime> ffmpeg_run(const std::filesystem::path& dir, double seconds, int runs) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-filter_threads", "1",
                                   "-filter_complex_threads", "1"};
  const int loops = static_cast<int>(std::ceil(seconds / kSourceSeconds)) - 1;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const std::vector<std::string> input = {"-stream_loop", std::to_string(loops), "-f", "f32le", "-ar", "48000",
                                            "-ac", "2", "-i", (dir / fmt::format("src{}.raw", t % kSources)).string()};
    args.insert(args.end(), input.begin(), input.end());
  }
  std::string graph;
  for (std::size_t t = 0; t < kTracks; ++t)
    graph += fmt::format("[{}:a]{}[a{}];", t, kFfmpegChain, t);
  for (std::size_t t = 0; t < kTracks; ++t) graph += fmt::format("[a{}]", t);
  graph += fmt::format("amix=inputs={}:normalize=0[out]", kTracks);
  const std::vector<std::string> output = {"-filter_complex", graph, "-map", "[out]", "-t", fmt::format("{}", seconds),
                                           "-f", "null", "-"};
  args.insert(args.end(), output.begin(), output.end());
  return bench::best_process_time(args, runs);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 && (std::string_view(argv[1]) == "--single" || std::string_view(argv[1]) == "--alone")) ||
      ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--pooled")) {
    const std::string_view mode = argv[1];
    const double secs = std::max(1.0, std::atof(argv[2]));
    const auto n = static_cast<std::size_t>(secs * kRate / kBlock);
    const auto session = make_session(secs);
    const Timing t = mode == "--single" ? LiveRender(session, nullptr).run(0, n)
                     : mode == "--alone"
                         ? ProcessorsAlone(session).run(0, n)
                         : LiveRender(session, std::make_shared<mix::RenderPool>(
                                                   argc == 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3])))
                                                             : mix::default_render_workers()))
                               .run(0, n);
    fmt::print("{:.2f} CPU s, {:.2f} s\n", t.cpu, t.wall);
    return 0;
  }
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  const double block_seconds = static_cast<double>(kBlock) / kRate;
  const std::size_t workers = mix::default_render_workers();
  fmt::print("mixer: {} stereo tracks x (eq_1band, compressor, gain, dc_offset_removal), {} Hz, {}-frame blocks, "
             "{} s of audio, best of {} runs; {} cores, load average {}\n",
             kTracks, kRate, kBlock, seconds, runs, std::thread::hardware_concurrency(), load_average());

  const model::Session s = make_session(seconds);
  // The mixer and the processors alone take turns second by second, so that
  // both see the same load of a shared machine; the pool renders on its own.
  constexpr std::size_t kChunk = kRate / kBlock;
  Timing single{1e30, 1e30}, pooled{1e30, 1e30}, alone{1e30, 1e30};
  auto pool = std::make_shared<mix::RenderPool>(workers);
  for (int r = 0; r < runs; ++r) {
    LiveRender mixer(s, nullptr);
    ProcessorsAlone processors(s);
    Timing a, c;
    for (std::size_t from = 0; from < blocks; from += kChunk) {
      const std::size_t to = std::min(blocks, from + kChunk);
      a += mixer.run(from, to);
      c += processors.run(from, to);
    }
    const Timing b = LiveRender(s, pool).run(0, blocks);
    single = {std::min(single.cpu, a.cpu), std::min(single.wall, a.wall)};
    pooled = {std::min(pooled.cpu, b.cpu), std::min(pooled.wall, b.wall)};
    alone = {std::min(alone.cpu, c.cpu), std::min(alone.wall, c.wall)};
  }
  const double audio = static_cast<double>(blocks) * block_seconds;
  const double per_block_single = single.cpu / static_cast<double>(blocks) * 1e6;
  const double per_block_pooled = pooled.wall / static_cast<double>(blocks) * 1e6;
  fmt::print("  single thread : {:8.1f} us per block (CPU), {:6.2f}x real time\n", per_block_single,
             audio / single.cpu);
  fmt::print("  pooled ({} + 1): {:8.1f} us per block (wall), {:6.2f}x real time, {:.1f} CPU s\n", workers,
             per_block_pooled, audio / pooled.wall, pooled.cpu);
  fmt::print("  processors alone: {:8.1f} us per block (CPU); mixer overhead {:+.1f}%\n",
             alone.cpu / static_cast<double>(blocks) * 1e6, (single.cpu / alone.cpu - 1.0) * 100.0);
  const double speedup = single.wall / pooled.wall;
  fmt::print("  pool speed-up {:.2f}x on {} threads ({:.2f} x threads)\n", speedup, workers + 1,
             speedup / static_cast<double>(workers + 1));

  // ffmpeg on the same material: the eight sources as raw files, looped.
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-mix-bench-{}", ::getpid());
  std::filesystem::create_directories(dir, ec);
  const auto frames = static_cast<std::size_t>(kSourceSeconds * kRate);
  for (std::size_t i = 0; i < kSources; ++i) {
    const auto& ch = s.source_audio.at(i + 1)->audio.channels;
    std::vector<float> interleaved(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) interleaved[2 * k] = ch[0][k], interleaved[2 * k + 1] = ch[1][k];
    std::ofstream out(dir / fmt::format("src{}.raw", i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  }
  const auto ff = ffmpeg_run(dir, audio, runs);
  std::filesystem::remove_all(dir, ec);
  // Like with like: both as whole processes. Ours makes its session (and
  // synthesises the material) and renders on one thread; ffmpeg reads the
  // material and runs the chains and the mix with one filter thread.
  const auto ours = bench::best_process_time({bench::self_path(), "--single", fmt::format("{}", audio)}, runs);
  auto cpu_text = [&](const std::optional<bench::ProcessTime>& t) {
    return t ? fmt::format("{:.1f} CPU s, {:.2f}x real time ({:.1f} CPU s per 60 s)", t->cpu, audio / t->cpu,
                           t->cpu / audio * 60.0)
             : std::string("n/a");
  };
  fmt::print("  whole processes, one thread each:\n");
  fmt::print("    ours  : {}\n", cpu_text(ours));
  fmt::print("    ffmpeg: {}\n", cpu_text(ff));
  fmt::print("  ours single-threaded against ffmpeg: {}\n",
             ours && ff && ours->cpu > 0.0 ? fmt::format("{:.2f}x", ff->cpu / ours->cpu) : std::string("n/a"));
  return 0;
}
