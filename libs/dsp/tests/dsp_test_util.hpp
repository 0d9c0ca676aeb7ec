/*
 * Gives the dsp tests repeatable input signals, a block-wise driver for plug-ins and reference
 * output from the ffmpeg command line tool. A typical test builds a plug-in with make(), prepares
 * it, passes planar channels through run(), which overwrites them, and compares the result with a
 * saved copy or a measured level. The ffmpeg helpers exchange raw 32-bit float files in a
 * temporary directory and return an empty optional on failure, so callers can tell a missing
 * reference from a wrong result.
 */
#pragma once
// Helpers shared by the dsp tests: buffers, block processing and the ffmpeg
// oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/dsp/plugin.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::dsp::test {

using Channels = std::vector<std::vector<float>>;

inline std::unique_ptr<Plugin> make(std::string_view id) {
  auto p = create_builtin_plugin(id);
  // Not an ASSERT, because those return void and this function returns a pointer. After a failure
  // the caller gets null, so dereferencing it unchecked ends the test run.
  EXPECT_TRUE(p.has_value()) << id;
  return p ? std::move(*p) : nullptr;
}

// Runs `data` through the plug-in in blocks of `block` frames.
inline void run(Plugin& plugin, Channels& data, std::size_t block = 512) {
  // The first channel sets the length; the others must be at least as long, or their spans would
  // run past the end.
  const std::size_t frames = data.empty() ? 0 : data.front().size();
  std::vector<std::span<float>> spans(data.size());
  for (std::size_t start = 0; start < frames; start += block) {
    // The last block may be short: 1000 frames in blocks of 512 run as 512 and then 488. The block
    // size must not be 0, as the loop advances by it.
    const std::size_t n = std::min(block, frames - start);
    for (std::size_t c = 0; c < data.size(); ++c) spans[c] = std::span<float>(data[c].data() + start, n);
    plugin.process(spans, n);
  }
}

inline std::vector<float> sine(float freq, float amplitude, std::size_t frames, float rate = 48000.0f) {
  std::vector<float> out(frames);
  // The phase comes from the index in double precision, so rounding does not build up along the
  // signal.
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(freq) * static_cast<double>(i) /
                                                     static_cast<double>(rate)));
  return out;
}

// A xorshift generator, so equal seeds give equal signals and channels that should differ need
// different seeds. The seed must not be 0, because shifts and xors of 0 stay 0.
inline std::vector<float> noise(std::size_t frames, float amplitude = 0.5f, std::uint32_t seed = 1234567) {
  std::vector<float> out(frames);
  std::uint32_t x = seed;
  for (auto& s : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top 24 bits fit a float exactly and map to -1 up to just under 1: 0 gives -1, and 2^23
    // gives 0.
    s = amplitude * (static_cast<float>(x >> 8) * 0x1p-23f - 1.0f);
  }
  return out;
}

// Pass a start index to leave out an attack or settling phase. It must be below the size, or the
// division has no samples to count.
inline double rms(const std::vector<float>& v, std::size_t from = 0) {
  double sum = 0.0;
  for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(sum / static_cast<double>(v.size() - from));
}

inline bool have_ffmpeg() { return ::ostrel::test::have_tool("ffmpeg"); }

using ::ostrel::test::TempDir;

// Mono f32le through an ffmpeg audio filter chain; none when ffmpeg fails.
inline std::optional<std::vector<float>> ffmpeg_filter(const std::vector<float>& input, const std::string& filter,
                                                       int rate = 48000) {
  TempDir dir;
  const auto in = dir.path() / "in.f32";
  const auto out = dir.path() / "out.f32";
  {
    // The inner scope closes the file, which flushes it before ffmpeg opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
  }
  // Filter and paths stand in single quotes for the shell, so a filter string must not contain a
  // single quote.
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f f32le -ar " + std::to_string(rate) +
                          " -ac 1 -i '" + in.string() + "' -af '" + filter + "' -f f32le -c:a pcm_f32le '" +
                          out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  std::vector<float> result(input.size());
  f.read(reinterpret_cast<char*>(result.data()), static_cast<std::streamsize>(result.size() * sizeof(float)));
  // Output shorter than the input counts as failure; anything beyond the input's length is not
  // read.
  if (static_cast<std::size_t>(f.gcount()) != result.size() * sizeof(float)) return std::nullopt;
  return result;
}

// Several filter chains over the same mono input in one ffmpeg run (ffmpeg's
// start-up dominates short runs); one output per chain.
inline std::optional<std::vector<std::vector<float>>> ffmpeg_filters(const std::vector<float>& input,
                                                                     const std::vector<std::string>& chains,
                                                                     int rate = 48000) {
  const std::size_t n = chains.size();
  TempDir dir;
  const auto in = dir.path() / "in.f32";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
  }
  // For two chains A and B the graph reads asplit=2[s0][s1];[s0]A[o0];[s1]B[o1], so each chain
  // gets its own copy of the input and a named output to map.
  std::string graph = "asplit=" + std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) graph += "[s" + std::to_string(i) + "]";
  for (std::size_t i = 0; i < n; ++i)
    graph += ";[s" + std::to_string(i) + "]" + chains[i] + "[o" + std::to_string(i) + "]";
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f f32le -ar " + std::to_string(rate) + " -ac 1 -i '" +
                    in.string() + "' -filter_complex '" + graph + "'";
  for (std::size_t i = 0; i < n; ++i)
    cmd += " -map '[o" + std::to_string(i) + "]' -f f32le -c:a pcm_f32le '" +
           (dir.path() / ("out" + std::to_string(i) + ".f32")).string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::vector<std::vector<float>> result(n, std::vector<float>(input.size()));
  for (std::size_t i = 0; i < n; ++i) {
    std::ifstream f(dir.path() / ("out" + std::to_string(i) + ".f32"), std::ios::binary);
    f.read(reinterpret_cast<char*>(result[i].data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
    // One short output discards the whole set, so result i, when there is one, belongs to chain i.
    if (static_cast<std::size_t>(f.gcount()) != input.size() * sizeof(float)) return std::nullopt;
  }
  return result;
}

}  // namespace ostrel::dsp::test
