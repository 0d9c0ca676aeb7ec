// The cost of the render callback over MixEngine::process alone, on the
// mixer benchmark's session (64 stereo tracks, each playing clips through
// eq_1band, compressor, gain and dc_offset_removal) at 48 kHz in 256-frame
// device buffers, both on the calling thread: the callback adds command
// polling, pacing, interpolation to the device, meters and the transport.
//
//   ostrel_playback_bench [seconds of audio, default 30] [runs, default 5]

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
#include "mix/mix_session.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel;
using namespace bench::mix_session;

constexpr std::size_t kBlock = 256;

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
    const double c0 = bench::thread_cpu_seconds();
    for (std::size_t b = from; b < to; ++b)
      engine_.process(session_, static_cast<std::int64_t>(b * kBlock), kBlock, spans_);
    return bench::thread_cpu_seconds() - c0;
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
    const double c0 = bench::thread_cpu_seconds();
    for (std::size_t b = from; b < to; ++b) handle_->drive(buffer_, 2);
    const double cpu = bench::thread_cpu_seconds() - c0;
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
