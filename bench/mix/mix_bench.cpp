// The live mixer on a session of 64 stereo tracks, each playing clips
// through eq_1band, compressor, gain and dc_offset_removal into the main mix,
// at 48 kHz in 256-frame blocks: microseconds per block and real-time factor,
// rendered on the calling thread and on the engine's pool, beside ffmpeg
// running 64 x (equalizer, acompressor, volume, highpass) into amix with one
// filter thread on the same material in the same run. It also times the 256
// processors alone over the same audio, which gives the mixer's own share.
//
//   ostrel_mix_bench [seconds of audio, default 60] [runs, default 3]
//   ostrel_mix_bench --single SECONDS | --pooled SECONDS | --alone SECONDS
//     renders on the calling thread or the pool only, or runs the processors
//     alone (for a profiler).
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
#include "process_time.hpp"

namespace {

using namespace ostrel;
using Layout = model::ChannelFormat::Layout;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kTracks = 64;
constexpr std::size_t kSources = 8;
constexpr double kSourceSeconds = 10.0;

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Program-like stereo material, a different mix of tones and noise per source.
std::vector<std::vector<float>> make_source(std::size_t index, std::size_t frames) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(frames));
  std::uint32_t x = 1234567u + static_cast<std::uint32_t>(index) * 7919u;
  const double f = 110.0 * static_cast<double>(index + 1);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = 0.5 + 0.45 * std::sin(2 * M_PI * (0.3 + 0.1 * static_cast<double>(index)) * t);
    for (std::size_t c = 0; c < 2; ++c) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      const double n = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
      ch[c][i] = static_cast<float>(env * (0.2 * std::sin(2 * M_PI * (f + static_cast<double>(c)) * t) +
                                           0.1 * std::sin(2 * M_PI * 1760.0 * t) + 0.05 * n) * 0.25);
    }
  }
  return ch;
}

// The four inserts of every track, set like the ffmpeg chain.
std::array<model::Insert, 4> chain() {
  model::Insert eq{"eq_1band"};
  eq.params = {{"type", 0.0f}, {"freq", 1000.0f}, {"gain", 4.0f}, {"q", 1.0f}};
  model::Insert comp{"compressor"};
  comp.params = {{"threshold", -20.0f}, {"ratio", 4.0f}, {"attack", 10.0f}, {"release", 100.0f}, {"knee", 2.0f}};
  model::Insert gain{"gain"};
  gain.params = {{"gain", -1.5f}};
  model::Insert dc{"dc_offset_removal"};
  dc.params = {{"cutoff", 5.0f}};
  return {eq, comp, gain, dc};
}

const std::string kFfmpegChain =
    "equalizer=f=1000:t=q:w=1:g=4,acompressor=threshold=-20dB:ratio=4:attack=10:release=100:knee=2,"
    "volume=-1.5dB,highpass=f=5";

model::Session make_session(double seconds) {
  model::Session s = model::default_session();
  const auto frames = static_cast<std::size_t>(kSourceSeconds * kRate);
  for (std::size_t i = 0; i < kSources; ++i)
    s.source_audio[i + 1] = model::make_source_audio(audio_io::DecodedAudio{make_source(i, frames), kRate});
  const auto inserts = chain();
  std::uint64_t clip_id = 1000;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const auto id = s.add_track(model::TrackKind::Audio, Layout::Stereo, fmt::format("T{}", t));
    model::Track& track = *s.track_by_id(*id);
    track.mixer.sanitize();
    for (std::size_t k = 0; k < inserts.size(); ++k) track.mixer.inserts[k] = inserts[k];
    for (double at = 0.0; at < seconds; at += kSourceSeconds) {
      model::Clip c;
      c.id = clip_id++;
      c.start = static_cast<std::int64_t>(at * kRate);
      c.length = static_cast<std::int64_t>(frames);
      c.content = model::AudioContent{t % kSources + 1, 0};
      c.fade_in.len = 0;
      c.fade_out.len = 0;
      track.active()->clips.push_back(c);
    }
  }
  return s;
}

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
    const double c0 = pooled ? process_cpu() : thread_cpu();
    const double w0 = wall();
    for (std::size_t b = from; b < to; ++b)
      engine_.process(session_, static_cast<std::int64_t>(b * kBlock), kBlock, spans_);
    return {(pooled ? process_cpu() : thread_cpu()) - c0, wall() - w0};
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
    const double c0 = thread_cpu();
    const double w0 = wall();
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t at = (b * kBlock) % source_frames;
      const std::size_t n = std::min(kBlock, source_frames - at);
      for (auto& tr : tracks_) {
        for (std::size_t c = 0; c < 2; ++c)
          std::copy_n((*tr.source)[c].begin() + static_cast<std::ptrdiff_t>(at), n, work_[c].begin());
        for (auto& p : tr.plugins) p->process(spans_, kBlock);
      }
    }
    return {thread_cpu() - c0, wall() - w0};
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
  if (argc == 3 && (std::string_view(argv[1]) == "--single" || std::string_view(argv[1]) == "--alone" ||
                    std::string_view(argv[1]) == "--pooled")) {
    const std::string_view mode = argv[1];
    const double secs = std::max(1.0, std::atof(argv[2]));
    const auto n = static_cast<std::size_t>(secs * kRate / kBlock);
    const auto session = make_session(secs);
    const Timing t = mode == "--single" ? LiveRender(session, nullptr).run(0, n)
                     : mode == "--alone"
                         ? ProcessorsAlone(session).run(0, n)
                         : LiveRender(session, std::make_shared<mix::RenderPool>(mix::default_render_workers())).run(0, n);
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
  if (!ff) {
    fmt::print("  ffmpeg: did not run\n");
    return 0;
  }
  fmt::print("  ffmpeg (one filter thread): {:.1f} CPU s, {:.2f}x real time ({:.1f} CPU s per 60 s)\n", ff->cpu,
             audio / ff->cpu, ff->cpu / audio * 60.0);
  fmt::print("  ours single-threaded against ffmpeg: {:.2f}x\n", ff->cpu / single.cpu);
  return 0;
}
