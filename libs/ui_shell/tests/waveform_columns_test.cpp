// Waveform column values against sox: on a sox-generated file, the minima,
// maxima and RMS of each column equal sox `stat` over the same samples.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"

namespace ostrel::ui_shell {
namespace waveform_columns_test {
namespace {

namespace t = ::ostrel::test;

double stat_value(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"(\s*amplitude:\s*(-?[0-9.]+))"))) {
    ADD_FAILURE() << name << " missing in sox output:\n" << text;
    return 0;
  }
  return std::stod(m[1]);
}

TEST(WaveformColumns, MatchSoxStatOverTheSameSamples) {
  OSTREL_REQUIRE_TOOL("sox");
  t::TempDir dir;
  const auto raw = dir.path() / "noise.f32";
  const std::string fmt = "-r 48000 -c 1 -b 32 -e floating-point -t raw";
  ASSERT_TRUE(t::run("sox -n " + fmt + " " + t::shell_quote(raw.string()) + " synth 1 pinknoise vol 0.7").ok());
  const t::Bytes bytes = t::read_bytes(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  ASSERT_EQ(samples.size(), 48000u);
  const audio_io::WaveformPeaks peaks = audio_io::build_peak_pyramid(samples);

  // One point per physical pixel, 300 samples per column, from sample 1000:
  // column j reads samples 1000 + 300 j through 1000 + 300 (j + 1).
  const double start = 1000, C = 300;
  const auto minmax = waveform_column_values(peaks, samples, start, C, 0.0, 150, false);
  const auto power = waveform_column_values(peaks, samples, start, C, 0.0, 150, true);
  ASSERT_EQ(minmax.size(), 150u);
  for (std::size_t j : {0u, 1u, 37u, 149u}) {
    const long first = static_cast<long>(start + C * j);
    const auto r = t::run("sox " + fmt + " " + t::shell_quote(raw.string()) + " -n trim " + std::to_string(first) +
                              "s 301s stat",
                          true);
    ASSERT_TRUE(r.ok()) << r.out;
    ASSERT_TRUE(minmax[j].present);
    EXPECT_NEAR(minmax[j].max, stat_value(r.out, "Maximum"), 1e-5) << j;
    EXPECT_NEAR(minmax[j].min, stat_value(r.out, "Minimum"), 1e-5) << j;
    EXPECT_NEAR(power[j].max, stat_value(r.out, "RMS\\s+"), 1e-5) << j;
    EXPECT_FLOAT_EQ(power[j].min, -power[j].max);
  }
  // Past the end of the audio the columns are absent.
  const auto tail = waveform_column_values(peaks, samples, 47900, 300, 0.0, 3, false);
  EXPECT_TRUE(tail[0].present);
  EXPECT_FALSE(tail[2].present);
}

}  // namespace
}  // namespace waveform_columns_test
}  // namespace ostrel::ui_shell
