// Wrapper cost of the CLAP host: CPU time per 256-frame stereo block of the
// gain test plug-in (-6 dB, 64 samples of delay) run through ClapPlugin (the
// host's queue, port buffers, the copy of the output back, event lists)
// beside the same plug-in's process called directly with a hand-made
// clap_process. Like with like, the direct call reads the very buffers the
// wrapper hands the plug-in as input (the host's, in place) and writes
// buffers of its own: where the input sits in memory alone moves the
// plug-in's own time by up to a fifth (aliasing with its state). Both are the
// work alone, in one process, same input; the best of several rounds is
// kept. Target: at most 1.1 times.
//
//   ostrel_clap_bench [blocks per round, default 20000] [PATH.clap] [activated block, default 1024]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/clap_host/host.hpp"
#include "ostrel/clap_host/lib.hpp"
#include "ostrel/clap_host/params.hpp"
#include "ostrel/clap_host/plugin.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel::clap_host;
using namespace ostrel::clap_host::ffi;
using ostrel::bench::thread_cpu_seconds;

constexpr std::uint32_t kFrames = 256;
constexpr int kRounds = 40;
std::uint32_t kMaxBlockArg = 1024;  // the block size both instances are activated with

struct Descriptor {
  std::unique_ptr<ClapParamTable> params;
  ostrel::dsp::PluginDescriptor d;
};

}  // namespace

int main(int argc, char** argv) {
  const long blocks = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20000;
  const std::string path = argc > 2 ? argv[2] : OSTREL_GAIN_CLAP;
  if (argc > 3) kMaxBlockArg = static_cast<std::uint32_t>(std::atol(argv[3]));
  auto lib = load_clap_library(path);
  if (!lib) {
    fmt::print(stderr, "{}\n", lib.error().to_string());
    return 1;
  }
  auto make = [&](Descriptor& desc) -> std::unique_ptr<ClapPlugin> {
    auto inst = create_clap_instance(*lib, "ostrel.test.gain");
    if (!inst) return nullptr;
    desc.params = clap_param_infos(*inst, read_clap_params(*inst));
    desc.d.id = "clap:ostrel.test.gain";
    desc.d.name = "Test Gain";
    desc.d.params = desc.params->infos;
    auto p = std::make_unique<ClapPlugin>(std::move(*inst), desc.d);
    p->prepare(48000.0f, kMaxBlockArg, 2);
    p->set_param("1", -6.0f);
    return p;
  };
  Descriptor wrapped_desc, direct_desc;
  auto wrapped = make(wrapped_desc);
  auto direct_owner = make(direct_desc);
  if (!wrapped || !direct_owner) {
    fmt::print(stderr, "cannot create the gain plug-in\n");
    return 1;
  }

  std::vector<std::vector<float>> host(2, std::vector<float>(kFrames));
  for (std::uint32_t i = 0; i < kFrames; ++i) host[0][i] = host[1][i] = std::sin(0.01f * static_cast<float>(i)) * 0.5f;
  std::vector<std::span<float>> spans{host[0], host[1]};
  // The first block delivers the -6 dB to both.
  wrapped->process(spans, kFrames);

  // The direct side: the same plug-in's process with our own records.
  ClapInstance& inst = direct_owner->instance();
  {
    std::vector<std::vector<float>> warm(2, std::vector<float>(kFrames));
    std::vector<std::span<float>> w{warm[0], warm[1]};
    direct_owner->process(w, kFrames);  // start_processing and the -6 dB
  }
  std::vector<std::vector<float>> out(2, std::vector<float>(kFrames));
  float* in_ptrs[2] = {host[0].data(), host[1].data()};
  float* out_ptrs[2] = {out[0].data(), out[1].data()};
  clap_audio_buffer in_buf{in_ptrs, nullptr, 2, 0, 0};
  clap_audio_buffer out_buf{out_ptrs, nullptr, 2, 0, 0};
  inst.in_event_count = 0;
  const clap_input_events in_events = input_events(inst);
  const clap_output_events out_events = output_events(inst);
  clap_process proc{};
  proc.frames_count = kFrames;
  proc.audio_inputs = &in_buf;
  proc.audio_outputs = &out_buf;
  proc.audio_inputs_count = 1;
  proc.audio_outputs_count = 1;
  proc.in_events = &in_events;
  proc.out_events = &out_events;
  const clap_plugin* plugin = inst.plugin;

  double best_wrapped = 1e9, best_direct = 1e9;
  float sink = 0.0f;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = thread_cpu_seconds();
    for (long b = 0; b < blocks; ++b) {
      wrapped->process(spans, kFrames);
      sink += host[0][b % kFrames];
    }
    best_wrapped = std::min(best_wrapped, thread_cpu_seconds() - t0);
    t0 = thread_cpu_seconds();
    for (long b = 0; b < blocks; ++b) {
      proc.steady_time += kFrames;
      plugin->process(plugin, &proc);
      sink += out[0][b % kFrames];
    }
    best_direct = std::min(best_direct, thread_cpu_seconds() - t0);
  }
  const double ns_wrapped = best_wrapped / static_cast<double>(blocks) * 1e9;
  const double ns_direct = best_direct / static_cast<double>(blocks) * 1e9;
  fmt::print("CLAP wrapper cost, gain test plug-in, 256-frame stereo blocks, {} blocks per round, best of {}\n", blocks, kRounds);
  fmt::print("  through ClapPlugin : {:8.1f} ns per block\n", ns_wrapped);
  fmt::print("  called directly    : {:8.1f} ns per block\n", ns_direct);
  fmt::print("  ratio              : {:8.3f} (target <= 1.1)\n", ns_wrapped / ns_direct);
  if (sink == 12345.0f) std::puts("");
  return 0;
}
