// Prints FLAC size and speed against `flac -0 --no-md5-sum` (like ours: fixed
// predictors only, no MD5), with `flac -5` and `flac -2` for size, on 5 minutes of
// 24-bit stereo, WAV copying against sox, and the build time of the peak
// pyramid for 10 minutes of 48 kHz stereo. Speeds set beside a tool are whole
// process against whole process on the same files: our side is
// ostrel_audio_convert (built beside this program) doing the same job,
// start-up and file reading and writing included; the in-process figures are
// printed for reference only.
// Needs sox and flac on PATH.
// Usage: ostrel_audio_io_bench [work folder [flac|wav|peaks]]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/peaks.hpp"
#include "process_time.hpp"

using namespace ostrel::audio_io;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The buffer gets the file's size before the read; fs::file_size throws when the file does not
  // exist.
  std::vector<std::uint8_t> b(fs::file_size(p));
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}

bool write_file(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(f);
}

// Wall time of a shell command, or -1 when it fails.
double time_command(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds_since(t);
}

// Best of `runs` wall times of `fn`.
template <typename Fn>
double best_of(int runs, Fn fn) {
  // Starts above any real time, so the first run replaces it. The minimum is kept because other
  // work on the machine can only lengthen a run.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    fn();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// CPU seconds of the best of `runs` runs, or -1 when a run fails.
double best_process_cpu(int runs, const std::vector<std::string>& args) {
  const auto t = ostrel::bench::best_process_time(args, runs);
  // A missing result becomes -1, so callers can test for a time above zero and print n/a
  // otherwise.
  return t ? t->cpu : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-audio-bench";
  fs::create_directories(dir);
  const std::string d = dir.string();
  // Must equal the length of the material built below, 120 + 60 + 120 seconds, as the realtime
  // factors are computed from it.
  const double seconds = 300;
  const int runs = 3;
  // Empty runs all three parts. A name that matches none still makes and decodes the material,
  // then exits with 0.
  const std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* part) { return only.empty() || only == part; };

  // Tones over pink and brown noise, each channel with its own noise and
  // levels, and a quiet passage in the middle.
  std::printf("making 5 minutes of 24-bit 48 kHz stereo with sox in %s\n", d.c_str());
  // Builds one mono file: noise scaled by nv, a sine at f1 mixed in, a second at f2 mixed into
  // that, and the sum scaled by vol. Each piece starts with " && ", so the pieces chain after the
  // cd and the first failure stops the rest.
  auto part = [](const std::string& name, int secs, const std::string& noise, double nv, double f1, double f2,
                 double vol) {
    return " && sox -n -r 48000 -c 1 -b 24 " + name + " synth " + std::to_string(secs) + " " + noise + " vol " +
           std::to_string(nv) + " synth " + std::to_string(secs) + " sine mix " + std::to_string(f1) + " synth " +
           std::to_string(secs) + " sine mix " + std::to_string(f2) + " vol " + std::to_string(vol);
  };
  // Six mono files are merged in pairs into stereo a, b and c, which are then joined end to end.
  // The patterns ?l.wav and ?r.wav match the six mono files but not material.wav.
  const std::string sox = "cd " + d + part("al.wav", 120, "pinknoise", 0.25, 220, 331, 0.8) +
                          part("ar.wav", 120, "pinknoise", 0.2, 220, 333, 0.7) +
                          part("bl.wav", 60, "pinknoise", 0.02, 440, 660, 0.05) +
                          part("br.wav", 60, "pinknoise", 0.03, 440, 662, 0.04) +
                          part("cl.wav", 120, "brownnoise", 0.3, 110, 55, 0.6) +
                          part("cr.wav", 120, "brownnoise", 0.25, 110, 57, 0.65) +
                          " && sox -M al.wav ar.wav a.wav && sox -M bl.wav br.wav b.wav && sox -M cl.wav cr.wav c.wav"
                          " && sox a.wav b.wav c.wav material.wav && rm ?l.wav ?r.wav a.wav b.wav c.wav";
  // An existing material.wav is used again, so after a change to the recipe above it has to be
  // deleted by hand.
  if (!fs::exists(dir / "material.wav") && time_command(sox) < 0) {
    std::fprintf(stderr, "sox failed; is it installed?\n");
    return 1;
  }
  const auto wav_bytes = read_file(dir / "material.wav");
  auto decoded = decode_audio_file(wav_bytes, "wav");
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().message().c_str());
    return 1;
  }
  // Refers into decoded, which therefore has to outlive both the FLAC and the WAV part.
  const DecodedAudio& audio = decoded->audio;
  std::printf("material: %llu frames, %zu channels, %u Hz, %.1f MB as WAV\n\n",
              static_cast<unsigned long long>(audio.frames()), audio.channels.size(), audio.sample_rate,
              double(wav_bytes.size()) / 1e6);

  // The converter is looked up beside this executable, so the current folder does not matter.
  const std::string self = (fs::path(ostrel::bench::self_path()).parent_path() / "ostrel_audio_convert").string();
  const std::string material = d + "/material.wav";

  // FLAC.
  if (want("flac")) {
  std::vector<std::uint8_t> ours;
  // The size in our row comes from this encoding and the time from the converter process, which
  // relies on both giving the same bytes.
  const double ours_in_process = best_of(runs, [&] { ours = *write_flac(audio, SampleEncoding::Int24, false); });
  write_file(dir / "ours.flac", ours);
  const double ours_s = best_process_cpu(runs, {self, "--flac", material, d + "/ours.flac"});
  const double f0 =
      best_process_cpu(runs, {"flac", "-0", "--no-md5-sum", "-s", "-f", material, "-o", d + "/ref0.flac"});
  const double f5 = best_process_cpu(runs, {"flac", "-5", "-s", "-f", material, "-o", d + "/ref5.flac"});
  const double f2 = best_process_cpu(runs, {"flac", "-2", "-s", "-f", material, "-o", d + "/ref2.flac"});
  // By now the converter has been run on the same output path, so a successful run has its file
  // tested here, not the one written in process.
  const bool valid = time_command("flac -t -s " + d + "/ours.flac 2>/dev/null") >= 0;
  // The size is taken only after a successful run, because fs::file_size throws on a missing file.
  const double s0 = f0 > 0 ? double(fs::file_size(dir / "ref0.flac")) : 0;
  const double s5 = f5 > 0 ? double(fs::file_size(dir / "ref5.flac")) : 0;
  const double s2 = f2 > 0 ? double(fs::file_size(dir / "ref2.flac")) : 0;
  std::printf("FLAC, 5 min 24-bit stereo, WAV file to FLAC file, whole processes (CPU seconds, best of %d)\n", runs);
  std::printf("  %-13s %12s %9s %10s %12s\n", "encoder", "bytes", "ratio", "seconds", "x realtime");
  auto row = [&](const char* name, double bytes, double s) {
    // The cast to void lets the lambda print and return in one statement.
    if (s <= 0) return (void)std::printf("  %-13s %12s %9s %10s %12s\n", name, "n/a", "n/a", "n/a", "n/a");
    std::printf("  %-13s %12.0f %8.2f%% %10.3f %12.1f\n", name, bytes, 100.0 * bytes / double(wav_bytes.size()), s,
                seconds / s);
  };
  row("ours", double(ours.size()), ours_s);
  row("flac -0 nomd5", s0, f0);
  row("flac -5", s5, f5);
  row("flac -2", s2, f2);
  // A negative size figure means our file is smaller, and a speed above 1 means we are faster: 0.6
  // s for flac against 0.5 s for ours prints 1.20x.
  if (f0 > 0 && ours_s > 0)
    std::printf("  ours vs flac -0 --no-md5-sum: size %+.2f%%, speed %.2fx (process against process); flac -t on "
                "ours: %s\n",
                100.0 * (double(ours.size()) / s0 - 1.0), f0 / ours_s, valid ? "passed" : "FAILED");
  else
    std::printf("  ours vs flac -0 --no-md5-sum: n/a (a run failed or flac is missing)\n");
  if (f5 > 0 && ours_s > 0)
    std::printf("  ours vs flac -5: size %+.2f%%, speed %.2fx\n", 100.0 * (double(ours.size()) / s5 - 1.0),
                f5 / ours_s);
  std::printf("  in process, encoding alone (reference): %.3f s, %.1fx realtime\n\n", ours_in_process,
              seconds / ours_in_process);
  }

  // WAV throughput: ours writes from and reads into float channels.
  if (want("wav")) {
  std::vector<std::uint8_t> out;
  const double w = best_of(runs, [&] {
    out = *write_wav(audio, SampleEncoding::Int24, false, std::nullopt);
    write_file(dir / "ours.wav", out);
  });
  // Reads back the ours.wav left by the write timing above, so that step has to come first.
  const double r = best_of(runs, [&] {
    auto bytes = read_file(dir / "ours.wav");
    auto a = decode_audio_file(bytes, "wav");
    // A failed decode would end early and pass for a fast run.
    if (!a) std::abort();
  });
  // The same without the disk and the big first-touch allocations of the
  // file buffer: conversion alone.
  const double enc = best_of(runs, [&] { out = *write_wav(audio, SampleEncoding::Int24, false, std::nullopt); });
  // Decodes the bytes left in out by the last encoding run.
  const double dec = best_of(runs, [&] {
    auto a = decode_audio_file(out, "wav");
    if (!a) std::abort();
  });
  const double ours_copy = best_process_cpu(runs, {self, "--wav-copy", material, d + "/ours_copy.wav"});
  const double sox_copy = best_process_cpu(runs, {"sox", material, d + "/sox.wav"});
  // All rates below are in millions of WAV file bytes, even where the work is on floats. Five
  // minutes come to 300 x 48000 x 2 x 3 bytes, about 86.4 MB.
  const double mb = double(out.size()) / 1e6;
  auto copy_row = [&](const char* name, double s) {
    if (s <= 0) return (void)std::printf("  %-34s %8s    %8s\n", name, "n/a", "n/a");
    std::printf("  %-34s %8.3f s  %8.1f MB/s\n", name, s, mb / s);
  };
  std::printf("WAV, 24-bit stereo, %.1f MB (best of %d)\n", mb, runs);
  std::printf("  whole processes, file to file (CPU seconds):\n");
  copy_row("ostrel_audio_convert --wav-copy", ours_copy);
  copy_row("sox IN.wav OUT.wav", sox_copy);
  if (ours_copy > 0 && sox_copy > 0)
    std::printf("  ours vs sox: %.2fx (process against process)\n", sox_copy / ours_copy);
  else
    std::printf("  ours vs sox: n/a (a run failed or sox is missing)\n");
  std::printf("  in process, for reference (wall seconds):\n");
  std::printf("  ours write (float -> file)   %8.3f s  %8.1f MB/s\n", w, mb / w);
  std::printf("  ours read  (file -> float)   %8.3f s  %8.1f MB/s\n", r, mb / r);
  std::printf("  ours encode (float -> bytes) %8.3f s  %8.1f MB/s\n", enc, mb / enc);
  std::printf("  ours decode (bytes -> float) %8.3f s  %8.1f MB/s\n\n", dec, mb / dec);
  }
  if (!want("peaks")) return 0;

  // Peak pyramid: 10 minutes of 48 kHz stereo.
  const std::size_t n = 48000 * 600;
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  std::uint32_t seed = 1;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      // Unsigned arithmetic wraps, and the fixed start value gives the same signal on each launch.
      // The seed runs on into the second channel, so the two channels share the sine but not the
      // noise.
      seed = seed * 1664525u + 1013904223u;
      // The shift keeps 23 bits, which a float holds exactly; dividing by 2^23 gives 0 up to but
      // not including 1, hence noise within 0.05 of zero. The first sample has seed 1015568748,
      // shifted 1983532, or about 0.2365, giving -0.0264. The modulo keeps the sine's argument
      // below about 2870, where a float still resolves the phase well.
      ch[c][i] = 0.5f * std::sin(0.0287f * float(i % 100000)) + (float(seed >> 9) / 8388608.0f - 0.5f) * 0.1f;
    }
  // Declared outside the timed function so that the last run's pyramids remain for the size count.
  std::vector<WaveformPeaks> peaks(2);
  const double p = best_of(runs, [&] {
    for (std::size_t c = 0; c < 2; ++c) peaks[c] = build_peak_pyramid(ch[c]);
  });
  std::size_t entries = 0;
  // Counts the first channel alone; the print doubles it, as both channels have the same length.
  for (const auto& l : peaks[0].levels) entries += l.size();
  std::printf("Peak pyramid, 10 min 48 kHz stereo (%zu samples; best of %d)\n", 2 * n, runs);
  // Both channels are built within one timed run, so the rate covers 57.6 million samples: a run
  // of 0.1 s prints 576 M samples/s.
  std::printf("  build %.3f s (%.0f M samples/s), %zu levels, %.1f MB\n", p, 2.0 * double(n) / p / 1e6,
              peaks[0].levels.size(), 2.0 * double(entries) * sizeof(PeakEntry) / 1e6);
  return 0;
}
