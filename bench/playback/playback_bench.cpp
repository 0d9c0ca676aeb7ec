// The cost of the render callback over MixEngine::process alone, on the
// mixer benchmark's session (64 stereo tracks, each playing clips through
// eq_1band, compressor, gain and dc_offset_removal) at 48 kHz in 256-frame
// device buffers, both on the calling thread: the callback adds command
// polling, pacing, interpolation to the device, meters and the transport.
//
//   ostrel_playback_bench [seconds of audio, default 30] [runs, default 5]
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/mix/graph_parts.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/playback.hpp"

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

// The mixer benchmark's material and chains (bench/mix), built the same way.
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

// MixEngine::process alone: a live engine fed by its builder.
class ProcessAlone {
 public:
  explicit ProcessAlone(const model::Session& s) : session_(s) {
    engine_.realtime = true;
    engine_.click_enabled = true;
    mix::LiveGraphBuilder builder(static_cast<float>(kRate), 512);
    auto parts = builder.prepare(s);
    engine_.install_graph(*parts);
    out_.assign(2, std::vector<float>(512));
    spans_.assign(out_.begin(), out_.end());
    engine_.process(s, 0, kBlock, spans_);
  }
  double run(std::size_t from, std::size_t to) {
    const double c0 = thread_cpu();
    for (std::size_t b = from; b < to; ++b)
      engine_.process(session_, static_cast<std::int64_t>(b * kBlock), kBlock, spans_);
    return thread_cpu() - c0;
  }

 private:
  const model::Session& session_;
  mix::MixEngine engine_{static_cast<float>(kRate), 512};
  std::vector<std::vector<float>> out_;
  std::vector<std::span<float>> spans_;
};

// The whole render callback: a handle that nothing but this thread drives.
class Callback {
 public:
  explicit Callback(const model::Session& s)
      : handle_(playback::start_undriven(std::make_shared<const model::Session>(s), kRate,
                                         playback::PlaybackOptions{0})),
        buffer_(2 * kBlock) {
    handle_->play(0);
    handle_->drive(buffer_, 2);
  }
  double run(std::size_t from, std::size_t to) {
    const double c0 = thread_cpu();
    for (std::size_t b = from; b < to; ++b) handle_->drive(buffer_, 2);
    const double cpu = thread_cpu() - c0;
    handle_->take_output_alert();  // what the GUI does each frame, off the timing
    return cpu;
  }

 private:
  std::unique_ptr<playback::Playback> handle_;
  std::vector<float> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  fmt::print("render callback over MixEngine::process: {} stereo tracks x 4 built-ins, {} Hz, {}-frame buffers, "
             "{} s of audio, best of {} runs, one thread\n",
             kTracks, kRate, kBlock, seconds, runs);
  const model::Session s = make_session(seconds);
  // The two take turns second by second so both see the same machine load.
  constexpr std::size_t kChunk = kRate / kBlock;
  double alone = 1e30, callback = 1e30;
  for (int r = 0; r < runs; ++r) {
    ProcessAlone engine(s);
    Callback cb(s);
    double a = 0.0, c = 0.0;
    for (std::size_t from = 1; from < blocks; from += kChunk) {
      const std::size_t to = std::min(blocks, from + kChunk);
      a += engine.run(from, to);
      c += cb.run(from, to);
    }
    alone = std::min(alone, a);
    callback = std::min(callback, c);
  }
  const auto per_block = [&](double cpu) { return cpu / static_cast<double>(blocks) * 1e6; };
  fmt::print("  MixEngine::process alone: {:8.1f} us per block (CPU)\n", per_block(alone));
  fmt::print("  render callback         : {:8.1f} us per block (CPU)\n", per_block(callback));
  fmt::print("  callback cost over process alone: {:+.2f}%\n", (callback / alone - 1.0) * 100.0);
  return 0;
}
