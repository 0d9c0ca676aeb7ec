// Waveform columns for 10 minutes of stereo 32-bit float audio (48 kHz) into
// 1920 columns, peak and power, beside ffmpeg's showwavespic on the same raw
// file in the same run. Like with like, the work alone on both sides: ours
// is the peak pyramid plus the columns of both channels from samples in
// memory (CPU seconds); ffmpeg's is its showwavespic run minus its run that
// only reads and decodes the same file to a null output. Best of 3 runs.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"
#include "process_time.hpp"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kFrames = kRate * 600;
constexpr std::size_t kColumns = 1920;

}  // namespace

int main() {
  using namespace ostrel;
  std::vector<std::vector<float>> ch(2, std::vector<float>(kFrames));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const float s = 0.5f * std::sin(static_cast<float>(i) * 0.0575f);
    ch[0][i] = s + noise(rng);
    ch[1][i] = -s + noise(rng);
  }
  const auto dir = std::filesystem::temp_directory_path() / "ostrel-bench-waveform";
  std::filesystem::create_directories(dir);
  const auto raw = dir / "stereo.f32";
  {
    std::vector<float> inter(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
      inter[2 * i] = ch[0][i];
      inter[2 * i + 1] = ch[1][i];
    }
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(inter.data()), static_cast<std::streamsize>(inter.size() * 4));
  }

  const double C = static_cast<double>(kFrames) / kColumns;
  double best = 1e9, best_columns = 1e9;
  std::size_t present = 0;
  for (int run = 0; run < 3; ++run) {
    const double t0 = bench::cpu_seconds();
    double t_cols = 0;
    for (const auto& samples : ch) {
      const audio_io::WaveformPeaks peaks = audio_io::build_peak_pyramid(samples);
      const double c0 = bench::cpu_seconds();
      for (bool power : {false, true}) {
        const auto cols = ui_shell::waveform_column_values(peaks, samples, 0.0, C, 0.0, kColumns, power);
        present += cols.size();
      }
      t_cols += bench::cpu_seconds() - c0;
    }
    best = std::min(best, bench::cpu_seconds() - t0);
    best_columns = std::min(best_columns, t_cols);
  }

  const std::string in = raw.string();
  const auto draw = bench::tool_cpu({"ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", in,
                                     "-filter_complex", "showwavespic=s=1920x200", "-frames:v", "1",
                                     (dir / "wave.png").string()},
                                    3);
  const auto null = bench::tool_cpu(
      {"ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", in, "-f", "null", "-"}, 3);
  std::printf("waveform columns, 10 min stereo f32 48 kHz -> %zu columns (peak and power), CPU s, best of 3\n", kColumns);
  std::printf("  ours (pyramid + columns, work alone):      %.3f  (columns from the pyramid alone: %.4f)\n", best,
              best_columns);
  if (draw && null) {
    const double peer = std::max(*draw - *null, 0.0);
    std::printf("  ffmpeg showwavespic minus null decode:     %.3f  (%.3f - %.3f)\n", peer, *draw, *null);
    std::printf("  ratio ffmpeg / ours:                       %.2fx\n", best > 0 ? peer / best : 0.0);
  } else {
    std::printf("  ffmpeg showwavespic minus null decode:     n/a\n  ratio ffmpeg / ours:                       n/a\n");
  }
  std::filesystem::remove_all(dir);
  return present > 0 ? 0 : 1;
}
