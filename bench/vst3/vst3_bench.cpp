// Wrapper cost of a hosted VST3 plug-in: Vst3Plugin::process on 256-frame
// stereo blocks against the same plug-in's IAudioProcessor::process called
// directly with ready-made buffers (no parameter or event traffic). Both run
// in this process on the same material; the figure is the ratio of the best
// per-block times of several rounds.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "ostrel/platform/thread.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/plugin.hpp"
#include "ostrel/vst3_host/registry.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using namespace ostrel::vst3_host;

int main() {
  ostrel::platform::set_current_thread_name("main");
  char tmpl[] = "/tmp/ostrel-vst3-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path code = dir / "Test.vst3" / "Contents" / "x86_64-linux";
  fs::create_directories(code);
  fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("VST3_PATH", dir.c_str(), 1);
  const std::string id = "vst3:01FF0B0A221144335566778899AABBCC";
  constexpr std::size_t kFrames = 256;
  constexpr int kBlocks = 20000, kRounds = 7;

  auto wrapped = create_plugin(id);
  auto direct = describe(id);
  if (!wrapped || !direct) {
    fmt::print("vst3 bench: the test plug-in did not load\n");
    return 1;
  }
  wrapped->prepare(48000.0f, kFrames, 2);
  wrapped->set_param("0", -6.0f);
  auto& inst = *direct->instance;
  if (!setup_processing(inst, 48000.0, kFrames, false)) return 1;
  inst.processor->setProcessing(1);

  std::vector<std::vector<float>> host(2, std::vector<float>(kFrames));
  // The spans here and the raw pointers below refer to the vectors' storage, so none of these
  // vectors may be resized while the blocks run.
  std::vector<std::span<float>> spans(host.begin(), host.end());
  std::vector<std::vector<float>> in(2, std::vector<float>(kFrames)), out(2, std::vector<float>(kFrames));
  float* in_ptrs[2] = {in[0].data(), in[1].data()};
  float* out_ptrs[2] = {out[0].data(), out[1].data()};
  ffi::AudioBusBuffers in_bus{2, 0, {in_ptrs}}, out_bus{2, 0, {out_ptrs}};
  ffi::ProcessData data{};
  data.numSamples = kFrames;
  data.numInputs = data.numOutputs = 1;
  data.inputs = &in_bus;
  data.outputs = &out_bus;
  data.processContext = &inst.context;
  // The same gain as the wrapped instance (-6 dB), handed over once.
  data.inputParameterChanges = inst.input_changes.get();
  {
    // VST3 parameter values are normalised to 0..1. 54/72 = 0.75 is where -6 lies on a linear
    // scale from -60 to 12, since (-6 + 60) / 72 = 0.75.
    auto* q = inst.input_changes->queue_for(0, nullptr);
    q->offset = 0;
    q->value = 54.0 / 72.0;
    q->count = 1;
    inst.processor->process(data);
    // Empties the change list after this untimed call. data still points at it, so otherwise the
    // timed direct calls would carry the gain change too.
    inst.input_changes->used = 0;
  }
  // The phase runs on from block to block, and channel 1 is one radian ahead. The largest index,
  // 19999 * 256 + 255 = 5,119,999, is below 2^24, so a float holds it exactly.
  auto fill = [](std::vector<std::vector<float>>& ch, int block) {
    for (std::size_t c = 0; c < ch.size(); ++c)
      for (std::size_t i = 0; i < kFrames; ++i)
        ch[c][i] = 0.5f * std::sin(0.01f * static_cast<float>(block * kFrames + i) + static_cast<float>(c));
  };

  double best_wrapped = 1e30, best_direct = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = ostrel::bench::thread_cpu_seconds();
    for (int b = 0; b < kBlocks; ++b) {
      fill(host, b);
      wrapped->process(spans, kFrames);
    }
    double t1 = ostrel::bench::thread_cpu_seconds();
    // A round's CPU time over its 20,000 blocks, so 20 ms gives 1 microsecond per block. Taking
    // the minimum drops rounds slowed by other work.
    best_wrapped = std::min(best_wrapped, (t1 - t0) / kBlocks);
    t0 = ostrel::bench::thread_cpu_seconds();
    for (int b = 0; b < kBlocks; ++b) {
      // The direct call writes to separate output buffers, but its input is refilled all the same
      // so that both timings include the same filling cost.
      fill(in, b);
      inst.processor->process(data);
    }
    t1 = ostrel::bench::thread_cpu_seconds();
    best_direct = std::min(best_direct, (t1 - t0) / kBlocks);
  }
  fmt::print("vst3 wrapper, 256-frame stereo block of the test gain: ours {:.0f} ns, direct call {:.0f} ns, "
             "ratio {:.3f} (target <= 1.1; both include filling the input)\n",
             best_wrapped * 1e9, best_direct * 1e9, best_wrapped / best_direct);
  // Both instances are released before the folder holding their shared object is deleted.
  wrapped.reset();
  direct->instance.reset();
  fs::remove_all(dir);
  return 0;
}
