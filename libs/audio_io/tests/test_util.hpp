// Helpers shared by the audio_io tests: temp folders, files, tools, signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ostrel/audio_io/decoded_audio.hpp"

namespace audio_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-audio-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Runs a shell command; returns its standard output, or nullopt-like empty
// with ok=false when it fails.
struct RunResult {
  bool ok = false;
  std::string out;
};

inline RunResult run(const std::string& cmd, bool with_stderr = false) {
  RunResult r;
  FILE* p = popen(("{ " + cmd + "; } " + (with_stderr ? "2>&1" : "2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.ok = pclose(p) == 0;
  return r;
}

inline bool have_tool(const std::string& name) { return run("command -v " + name + " >/dev/null").ok; }

// A deterministic test signal: a tone per channel plus a little noise,
// within (-1, 1).
inline ostrel::audio_io::DecodedAudio test_signal(std::size_t channels, std::size_t frames, std::uint32_t rate,
                                                  float level = 0.5f) {
  ostrel::audio_io::DecodedAudio a;
  a.sample_rate = rate;
  a.channels.resize(channels);
  std::uint32_t seed = 12345;
  for (std::size_t c = 0; c < channels; ++c) {
    a.channels[c].resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      float noise = (float((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f) * 0.05f;
      a.channels[c][i] = level * std::sin(0.01f * float(i) * float(c + 1)) + noise;
    }
  }
  return a;
}

inline std::vector<float> read_f32(const std::filesystem::path& p) {
  Bytes b = read_file(p);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

}  // namespace audio_test
