// Offline operations: resampling 48 kHz <-> 44.1 kHz beside sox `rate` at the
// quality whose measured error is closest to ours (errors against analytic
// sines for every quality, then whole processes from one float WAV file to
// another taking turns), plus the throughput of the loudness meter, time
// stretching, pitch shifting, transient detection and pitch tracking; and a
// time stretch from one WAV file to another beside ffmpeg `atempo`, whole
// processes, with their peak memory.
//
//   ostrel_offline_bench [seconds of stereo audio, default 60] [seconds for the file stretch, default 600]
//   ostrel_offline_bench --resample TO IN.wav OUT.wav
//     reads IN (a PCM WAV) whole a block at a time, resamples it to TO Hz and
//     writes OUT as a float WAV; TO 0 copies without converting, and OUT "-"
//     only reads: our side as a process
//   ostrel_offline_bench --stretch RATIO IN.wav OUT.wav
//     stretches IN (a PCM WAV) into a float WAV a block at a time: our side of
//     the file comparison
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_files.hpp"
#include "material.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/dsp/loudness.hpp"
#include "ostrel/dsp/pitch_track.hpp"
#include "ostrel/dsp/resample.hpp"
#include "ostrel/dsp/transients.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel::dsp;

constexpr double kTwoPi = 6.283185307179586;

using ostrel::bench::cpu_seconds;
using ostrel::bench::tool_cpu;

void write_interleaved(const std::filesystem::path& path, const AudioChannels& ch) {
  const std::size_t frames = ch.front().size();
  std::vector<float> buf(frames * ch.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < ch.size(); ++c) buf[i * ch.size() + c] = ch[c][i];
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * sizeof(float)));
}

AudioChannels read_interleaved(const std::filesystem::path& path, std::size_t channels) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(f.tellg());
  std::vector<float> buf(bytes / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size() * sizeof(float)));
  AudioChannels ch(channels, std::vector<float>(buf.size() / channels));
  for (std::size_t i = 0; i < ch[0].size(); ++i)
    for (std::size_t c = 0; c < channels; ++c) ch[c][i] = buf[i * channels + c];
  return ch;
}

// sox converting raw f32 `in` to `out` at a `rate` quality ("-v", "-h", ...).
std::vector<std::string> sox_rate(const std::filesystem::path& in, const std::filesystem::path& out, int from, int to,
                                  int channels, const std::string& quality) {
  const std::string raw[] = {"-t", "raw", "-e", "floating-point", "-b", "32"};
  std::vector<std::string> a{"sox", "-D"};
  a.insert(a.end(), std::begin(raw), std::end(raw));
  for (const std::string& s :
       {std::string("-r"), std::to_string(from), std::string("-c"), std::to_string(channels), in.string()})
    a.push_back(s);
  a.insert(a.end(), std::begin(raw), std::end(raw));
  a.push_back(out.string());
  for (const std::string& s : {std::string("rate"), quality, std::to_string(to)}) a.push_back(s);
  return a;
}

// Our side of the file comparison: IN read whole, converted, written.
int resample_file(std::uint32_t to, const std::filesystem::path& in, const std::filesystem::path& out) {
  auto audio = ostrel::bench::read_wav(in);
  if (!audio) return fmt::print(stderr, "{}\n", audio.error()), 1;
  if (out == "-") return 0;
  if (to == 0 || to == audio->rate) {
    if (auto w = ostrel::bench::write_float_wav(out, audio->channels, audio->rate); !w)
      return fmt::print(stderr, "{}\n", w.error()), 1;
    return 0;
  }
  auto converted = resample_offline(audio->channels, audio->rate, to);
  if (!converted) return fmt::print(stderr, "{}\n", converted.error()), 1;
  if (auto w = ostrel::bench::write_float_wav(out, *converted, to); !w) return fmt::print(stderr, "{}\n", w.error()), 1;
  return 0;
}

std::vector<float> sine(double freq, std::size_t frames, double rate) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[i] = static_cast<float>(0.5 * std::sin(kTwoPi * freq * static_cast<double>(i) / rate));
  return v;
}

// RMS error against the analytic sine of amplitude 0.5, relative, in dB,
// away from both ends.
double error_db(const std::vector<float>& v, double freq, double rate) {
  const std::size_t margin = static_cast<std::size_t>(rate * 0.05);
  double err = 0.0, ref = 0.0;
  for (std::size_t i = margin; i + margin < v.size(); ++i) {
    const double want = 0.5 * std::sin(kTwoPi * freq * static_cast<double>(i) / rate);
    err += (static_cast<double>(v[i]) - want) * (static_cast<double>(v[i]) - want);
    ref += want * want;
  }
  return 10.0 * std::log10(err / ref);
}

// Level of a tone above the output's Nyquist after conversion, in dB
// relative to the input's level, away from both ends.
double residue_db(const std::vector<float>& v, double rate) {
  const std::size_t margin = static_cast<std::size_t>(rate * 0.05);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = margin; i + margin < v.size(); ++i, ++n) sum += static_cast<double>(v[i]) * v[i];
  // Exact silence shows as -200.
  return std::max(10.0 * std::log10(sum / static_cast<double>(n) / 0.125), -200.0);
}

// IN read, stretched and written a block at a time: the memory held is the
// blocks and the stretch's window, whatever the file's length.
int stretch_file(double ratio, const std::filesystem::path& in, const std::filesystem::path& out) {
  namespace aio = ostrel::audio_io;
  auto reader = aio::PcmBlockReader::open_file(in);
  if (!reader) return fmt::print(stderr, "{}\n", reader.error().message()), 1;
  const std::size_t channels = reader->info().channels;
  const std::uint32_t rate = reader->info().sample_rate;
  auto stretcher = TimeStretcher::create(channels, reader->info().frames, ratio, static_cast<float>(rate));
  if (!stretcher) return fmt::print(stderr, "{}\n", stretcher.error()), 1;
  auto sink = aio::AudioSink::create_file(out);
  if (!sink) return fmt::print(stderr, "{}\n", sink.error().message()), 1;
  auto encoder = aio::StreamEncoder::new_wav(std::move(*sink), channels, rate, aio::SampleEncoding::Float32, false,
                                             std::nullopt, std::nullopt);
  if (!encoder) return fmt::print(stderr, "{}\n", encoder.error().message()), 1;
  constexpr std::size_t kBlock = 16384;
  std::vector<std::vector<float>> block(channels, std::vector<float>(kBlock)), done = block;
  std::vector<std::span<float>> read_to(block.begin(), block.end());
  std::vector<const float*> push_from;
  std::vector<float*> pull_to;
  std::vector<std::span<const float>> write_from;
  for (std::size_t c = 0; c < channels; ++c) {
    push_from.push_back(block[c].data());
    pull_to.push_back(done[c].data());
    write_from.emplace_back(done[c].data(), kBlock);
  }
  auto drain = [&]() -> bool {
    while (const std::size_t n = stretcher->pull(pull_to, kBlock))
      if (auto r = encoder->write_frames(write_from, n); !r)
        return fmt::print(stderr, "{}\n", r.error().message()), false;
    return true;
  };
  for (;;) {
    auto n = reader->read(read_to, kBlock);
    if (!n) return fmt::print(stderr, "{}\n", n.error().message()), 1;
    if (*n == 0) break;
    if (auto r = stretcher->push(push_from, static_cast<std::size_t>(*n)); !r)
      return fmt::print(stderr, "{}\n", r.error()), 1;
    if (!drain()) return 1;
  }
  if (!drain()) return 1;
  auto finished = std::move(*encoder).finish();
  if (!finished) return fmt::print(stderr, "{}\n", finished.error().message()), 1;
  return 0;
}

template <class F>
double best_cpu(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Error of a 19 kHz sine converted from 48000 to 44100 Hz against the
// analytic one, and the level left of a 22.5 kHz sine (above the new
// Nyquist); from our converter (quality empty) or from sox at a quality.
struct ResampleErrors {
  double at_19k = 0.0, alias_22k5 = 0.0;
};

std::optional<ResampleErrors> resample_errors(const std::filesystem::path& dir, const std::string& quality) {
  ResampleErrors e;
  auto convert = [&](double freq) -> std::optional<std::vector<float>> {
    const AudioChannels src{sine(freq, 96000, 48000.0)};
    if (quality.empty()) return (*resample_offline(src, 48000, 44100))[0];
    const auto in = dir / "q.f32", out = dir / "qo.f32";
    write_interleaved(in, src);
    if (!tool_cpu(sox_rate(in, out, 48000, 44100, 1, quality), 1)) return std::nullopt;
    return read_interleaved(out, 1)[0];
  };
  const auto tone = convert(19000.0), alias = convert(22500.0);
  if (!tone || !alias) return std::nullopt;
  e.at_19k = error_db(*tone, 19000.0, 44100.0);
  e.alias_22k5 = residue_db(*alias, 44100.0);
  return e;
}

// Resampling beside the sox quality whose errors are nearest ours (the
// smallest of the larger of the two differences in dB), then whole processes
// from one float WAV file to another, taking turns: ours reads the file a
// block at a time (the WAV copy's reader), converts and writes it; sox runs
// `rate` at that quality. Each side also runs once copying without
// converting, so the conversion alone is set beside the conversion too.
void resampling(const AudioChannels& input, double seconds, const std::filesystem::path& dir, bool have_sox) {
  fmt::print(
      "Resampling: errors, 48000 -> 44100 Hz, of a 19 kHz sine against the analytic one and of a 22.5 kHz "
      "sine left above the new Nyquist (dB, lower is better)\n");
  fmt::print("{:<16} {:>10} {:>12}\n", "converter", "19 kHz", "22.5 kHz");
  const auto ours = *resample_errors(dir, "");
  fmt::print("{:<16} {:>10.1f} {:>12.1f}\n", "ours", ours.at_19k, ours.alias_22k5);
  std::string nearest;
  double nearest_distance = 1e30;
  for (const std::string q : {"-q", "-l", "-m", "-h", "-v"}) {
    const auto e = have_sox ? resample_errors(dir, q) : std::nullopt;
    if (!e) continue;
    const double distance = std::max(std::fabs(e->at_19k - ours.at_19k), std::fabs(e->alias_22k5 - ours.alias_22k5));
    if (distance < nearest_distance) nearest_distance = distance, nearest = q;
    fmt::print("{:<16} {:>10.1f} {:>12.1f}\n", "sox rate " + q, e->at_19k, e->alias_22k5);
  }
  if (nearest.empty()) return fmt::print("sox is missing; no process comparison\n");
  fmt::print("nearest to ours: sox rate {} (the larger of the two differences {:.1f} dB)\n\n", nearest,
             nearest_distance);

  const auto in48 = dir / "in48.wav", in44 = dir / "in44.wav", out = dir / "out.wav";
  const AudioChannels at44 = *resample_offline(input, 48000, 44100);
  if (!ostrel::bench::write_float_wav(in48, input, 48000) || !ostrel::bench::write_float_wav(in44, at44, 44100))
    return fmt::print("cannot write the input files\n");
  const std::string self = ostrel::bench::self_path();
  auto ours_cmd = [&](const std::filesystem::path& in, int to) {
    return std::vector<std::string>{self, "--resample", std::to_string(to), in.string(), out.string()};
  };
  auto sox_cmd = [&](const std::filesystem::path& in, const std::string& quality, int to) {
    std::vector<std::string> a{"sox", "-V1", "-D", in.string(), "-e", "floating-point", "-b", "32", out.string()};
    if (to != 0) a.insert(a.end(), {"rate", quality, std::to_string(to)});
    return a;
  };
  constexpr int kRounds = 5;
  fmt::print(
      "Whole processes, float WAV to float WAV, {} s of stereo, least CPU of {} rounds taking turns; speed in "
      "seconds of audio per CPU second\n",
      seconds, kRounds);
  fmt::print("{:<18} {:>9} {:>9} {:>7} {:>9} {:>9} {:>7} {:>6}\n", "conversion", "ours", "sox", "ratio", "ours conv",
             "sox conv", "ratio", "load");
  for (const auto& [from, to] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
    const auto& in = from == 48000 ? in48 : in44;
    const std::vector<std::vector<std::string>> commands = {ours_cmd(in, to), sox_cmd(in, nearest, to), ours_cmd(in, 0),
                                                            sox_cmd(in, nearest, 0)};
    const double load_before = ostrel::bench::load_average();
    const auto turns = ostrel::bench::least_cpu_in_turns(commands, kRounds);
    const bool failed = !turns;
    const std::vector<double> best = turns.value_or(std::vector<double>(commands.size(), 1e30));
    const double load = 0.5 * (load_before + ostrel::bench::load_average());
    if (failed) {
      fmt::print("{:<18} a run failed\n", fmt::format("{} -> {}", from, to));
      continue;
    }
    auto speed = [&](double cpu) { return seconds / cpu; };
    const double ours_conv = best[0] - best[2], sox_conv = best[1] - best[3];
    fmt::print("{:<18} {:>8.0f}x {:>8.0f}x {:>7.2f} {:>8.0f}x {:>8.0f}x {:>7.2f} {:>6.1f}\n",
               fmt::format("{} -> {}", from, to), speed(best[0]), speed(best[1]), best[1] / best[0], speed(ours_conv),
               speed(sox_conv), sox_conv / ours_conv, load);
  }
  // The input path: reading the file whole into channels, beside our copy
  // (read and write) and sox's copy of the same file.
  std::vector<std::vector<std::string>> io = {
      {self, "--resample", "0", in48.string(), "-"}, ours_cmd(in48, 0), sox_cmd(in48, nearest, 0)};
  std::vector<double> best(io.size(), 1e30);
  for (int r = 0; r < kRounds; ++r)
    for (std::size_t k = 0; k < io.size(); ++k)
      if (const auto t = tool_cpu(io[k], 1)) best[k] = std::min(best[k], *t);
  fmt::print(
      "reading the 48 kHz file into channels (our input path): {:.3f} s CPU; our float WAV copy {:.3f} s, "
      "sox's {:.3f} s (copy ratio {:.2f}); load {:.1f}\n",
      best[0], best[1], best[2], best[2] / best[1], ostrel::bench::load_average());
  fmt::print("ratio: sox CPU / our CPU (above 1: ours is faster); conv: each run less its copy without converting\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--resample")
    return resample_file(static_cast<std::uint32_t>(std::max(0, std::atoi(argv[2]))), argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--stretch") return stretch_file(std::atof(argv[2]), argv[3], argv[4]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const double file_seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 600.0;
  const auto frames = static_cast<std::size_t>(seconds * 48000.0);
  const auto input = ostrel::bench::programme_material(frames, 48000.0, 4242, 110.0, 0.1);
  const bool have_sox = std::system("sox --version >/dev/null 2>&1") == 0;

  char tmpl[] = "/tmp/ostrel-offline-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl) ? tmpl : "";

  resampling(input, seconds, dir, have_sox);

  fmt::print("\nOther offline work, speed in seconds of stereo audio per CPU second\n");
  {
    const double t = best_cpu(3, [&] {
      LoudnessMeter meter(48000.0f, loudness_weights_for_format(1));
      std::vector<std::span<const float>> spans(2);
      for (std::size_t start = 0; start < frames; start += 512) {
        const std::size_t n = std::min<std::size_t>(512, frames - start);
        for (std::size_t c = 0; c < 2; ++c) spans[c] = std::span<const float>(input[c].data() + start, n);
        meter.process(spans, n);
      }
      if (meter.integrated() > 100.0f) std::abort();
    });
    fmt::print("{:<32} {:>10.0f}x\n", "loudness meter (512 frames)", seconds / t);
  }
  const double short_s = std::min(seconds, 20.0);
  const AudioChannels part{std::vector<float>(input[0].begin(), input[0].begin() + static_cast<long>(short_s * 48000)),
                           std::vector<float>(input[1].begin(), input[1].begin() + static_cast<long>(short_s * 48000))};
  {
    // Beside ffmpeg's `atempo` (tempo 0.8 makes the audio 1.25 times as long)
    // on the whole material: the stretch against the stretch, ffmpeg's run
    // minus its run with `anull` on the same raw file, one thread each.
    const double ours = best_cpu(3, [&] { (void)time_stretch_offline(input, 1.25, 48000.0f); });
    std::string theirs_text = "n/a", ratio_text = "n/a";
    if (std::system("ffmpeg -version >/dev/null 2>&1") == 0) {
      const auto in = dir / "stretch.f32", out = dir / "stretch_out.f32";
      write_interleaved(in, input);
      auto ffmpeg = [&](const char* filter) {
        return std::vector<std::string>{
            "ffmpeg", "-nostdin", "-v",    "error",     "-threads", "1",  "-filter_threads", "1",   "-f",
            "f32le",  "-ar",      "48000", "-ac",       "2",        "-i", in.string(),       "-af", filter,
            "-f",     "f32le",    "-y",    out.string()};
      };
      double best = 1e30, base = 1e30;
      for (int i = 0; i < 3; ++i) {
        if (auto t = tool_cpu(ffmpeg("atempo=0.8"), 1)) best = std::min(best, *t);
        if (auto t = tool_cpu(ffmpeg("anull"), 1)) base = std::min(base, *t);
      }
      if (best < 1e30 && base < best) {
        const double theirs = seconds / (best - base);
        theirs_text = fmt::format("{:.0f}x", theirs);
        ratio_text = fmt::format("{:.2f}x", seconds / ours / theirs);
      }
    }
    fmt::print("{:<32} {:>10.0f}x   ffmpeg atempo=0.8 {:>6}, ours / ffmpeg {} (stretch against stretch)\n",
               "time stretch x1.25", seconds / ours, theirs_text, ratio_text);
  }
  if (std::system("ffmpeg -version >/dev/null 2>&1") == 0) {
    // WAV to float WAV, whole processes taking turns: ours reads, stretches
    // and writes a block at a time; ffmpeg runs `atempo` with one thread.
    const auto in = dir / "long.wav", out = dir / "long_out.wav";
    {
      const auto long_frames = static_cast<std::size_t>(file_seconds * 48000.0);
      ostrel::audio_io::EncodeOptions options;
      options.encoding = ostrel::audio_io::SampleEncoding::Float32;
      auto sink = ostrel::audio_io::AudioSink::create_file(in);
      auto encoder = sink ? ostrel::audio_io::open_stream_encoder(std::move(*sink), options, 2, 48000)
                          : tl::unexpected(sink.error());
      for (std::size_t from = 0; encoder && from < long_frames; from += 48000 * 60) {
        const std::size_t count = std::min<std::size_t>(48000 * 60, long_frames - from);
        const auto part =
            ostrel::bench::programme_material(count, 48000.0, 4242 + static_cast<std::uint32_t>(from), 110.0, 0.1);
        if (!encoder->write_frames(part, count)) return 1;
      }
      if (!encoder || !std::move(*encoder).finish()) return 1;
    }
    const std::vector<std::string> ours_args{ostrel::bench::self_path(), "--stretch", "1.25", in.string(),
                                             out.string()};
    const std::vector<std::string> ffmpeg_args{
        "ffmpeg",    "-nostdin", "-v",         "error", "-threads",  "1",  "-filter_threads", "1", "-i",
        in.string(), "-af",      "atempo=0.8", "-c:a",  "pcm_f32le", "-y", out.string()};
    std::optional<double> ours, theirs, ours_peak, theirs_peak;
    auto keep = [](std::optional<double>& best, std::optional<double> v, bool low) {
      if (v) best = best ? (low ? std::min(*best, *v) : std::max(*best, *v)) : *v;
    };
    for (int i = 0; i < 3; ++i) {
      keep(ours, tool_cpu(ours_args, 1), true);
      keep(theirs, tool_cpu(ffmpeg_args, 1), true);
    }
    keep(ours_peak, ostrel::bench::peak_memory_mib(ours_args), false);
    keep(theirs_peak, ostrel::bench::peak_memory_mib(ffmpeg_args), false);
    auto text = [](const std::optional<double>& v, const char* unit) {
      return v ? fmt::format("{:.2f} {}", *v, unit) : std::string("n/a");
    };
    fmt::print(
        "\nTime stretch x1.25 from a {} s stereo float WAV to a float WAV, whole processes (best CPU of 3, "
        "taking turns; peak resident memory as /usr/bin/time reports it)\n",
        file_seconds);
    fmt::print("{:<32} {:>10} {:>12} {:>12}\n", "", "CPU", "peak memory", "ours/ffmpeg");
    fmt::print("{:<32} {:>10} {:>12} {:>12}\n", "ours (--stretch)", text(ours, "s"), text(ours_peak, "MiB"),
               ours && theirs ? fmt::format("{:.2f}x", *theirs / *ours) : std::string("n/a"));
    fmt::print("{:<32} {:>10} {:>12}\n", "ffmpeg atempo=0.8", text(theirs, "s"), text(theirs_peak, "MiB"));
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(in, ec);
  }
  fmt::print("{:<32} {:>10.0f}x\n", "pitch shift +3 semitones",
             short_s / best_cpu(1, [&] { (void)pitch_shift_offline(part, 3.0f, 48000.0f); }));
  fmt::print("{:<32} {:>10.0f}x\n", "transient detection",
             short_s / best_cpu(1, [&] { (void)detect_transients(part, 48000.0f, 0.5f); }));
  fmt::print("{:<32} {:>10.0f}x\n", "pitch tracking (mono)",
             short_s / best_cpu(1, [&] { (void)detect_notes(part[0], 48000.0f); }));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
