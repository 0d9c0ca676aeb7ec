// Offline operations: resampling 48 kHz <-> 44.1 kHz beside `sox rate -v`
// (speed in seconds of audio per CPU second, and error against analytic
// sines), plus the throughput of the loudness meter, time stretching, pitch
// shifting, transient detection and pitch tracking; and a time stretch from
// one WAV file to another beside ffmpeg `atempo`, whole processes, with
// their peak memory.
//
//   ostrel_offline_bench [seconds of stereo audio, default 60] [seconds for the file stretch, default 600]
//   ostrel_offline_bench --resample FROM TO FILE
//     resamples FILE (stereo f32le) from FROM to TO Hz and discards the result;
//     TO 0 only reads the file: our side as a process, for checking by hand
//   ostrel_offline_bench --stretch RATIO IN.wav OUT.wav
//     stretches IN (a PCM WAV) into a float WAV a block at a time: our side of
//     the file comparison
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

#include <fmt/format.h>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/dsp/loudness.hpp"
#include "ostrel/dsp/pitch_track.hpp"
#include "ostrel/dsp/resample.hpp"
#include "ostrel/dsp/transients.hpp"
#include "material.hpp"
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

// sox converting raw f32 `in` to `out`; to 0: the same copy without the rate
// effect, which measures everything but the conversion.
std::vector<std::string> sox_rate(const std::filesystem::path& in, const std::filesystem::path& out, int from,
                                  int to, int channels) {
  const std::string raw[] = {"-t", "raw", "-e", "floating-point", "-b", "32"};
  std::vector<std::string> a{"sox", "-D"};
  a.insert(a.end(), std::begin(raw), std::end(raw));
  for (const std::string& s : {std::string("-r"), std::to_string(from), std::string("-c"), std::to_string(channels),
                               in.string()})
    a.push_back(s);
  a.insert(a.end(), std::begin(raw), std::end(raw));
  a.push_back(out.string());
  if (to != 0)
    for (const std::string& s : {std::string("rate"), std::string("-v"), std::to_string(to)}) a.push_back(s);
  return a;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--resample") {
    const AudioChannels in = read_interleaved(argv[4], 2);
    const int to = std::atoi(argv[3]);
    if (to == 0) return in[0].empty() ? 1 : 0;
    return resample_offline(in, static_cast<std::uint32_t>(std::atoi(argv[2])), static_cast<std::uint32_t>(to)) ? 0 : 1;
  }
  if (argc == 5 && std::string(argv[1]) == "--stretch") return stretch_file(std::atof(argv[2]), argv[3], argv[4]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const double file_seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 600.0;
  const auto frames = static_cast<std::size_t>(seconds * 48000.0);
  const auto input = ostrel::bench::programme_material(frames, 48000.0, 4242, 110.0, 0.1);
  const bool have_sox = std::system("sox --version >/dev/null 2>&1") == 0;

  char tmpl[] = "/tmp/ostrel-offline-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl) ? tmpl : "";

  fmt::print("Resampling, {} s of stereo audio; speed in seconds of audio per CPU second (best of 3), the conversion "
             "against the conversion: ours timed around it, sox's run minus its run without `rate` on the same "
             "files\n",
             seconds);
  fmt::print("{:<24} {:>12} {:>12} {:>8}\n", "conversion", "ours", "sox rate -v", "ratio");
  AudioChannels at44;
  for (const auto& [from, to] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
    const AudioChannels& src = from == 48000 ? input : at44;
    AudioChannels result;
    const double ours = best_cpu(3, [&] {
      result = *resample_offline(src, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
    });
    if (from == 48000) at44 = result;
    std::string sox_text = "n/a", ratio_text = "n/a";
    if (have_sox) {
      const auto in = dir / "in.f32", out = dir / "out.f32";
      write_interleaved(in, src);
      double best = 1e30, base = 1e30;
      for (int i = 0; i < 3; ++i) {
        if (auto t = tool_cpu(sox_rate(in, out, from, to, 2), 1)) best = std::min(best, *t);
        if (auto t = tool_cpu(sox_rate(in, out, from, 0, 2), 1)) base = std::min(base, *t);
      }
      if (best < 1e30 && base < best) {
        const double theirs = seconds / (best - base);
        sox_text = fmt::format("{:.0f}x", theirs);
        ratio_text = fmt::format("{:.2f}x", seconds / ours / theirs);
      }
    }
    fmt::print("{:<24} {:>11.0f}x {:>12} {:>8}\n", fmt::format("{} -> {} Hz", from, to), seconds / ours, sox_text,
               ratio_text);
  }

  fmt::print("\nQuality, 2 s sines of amplitude 0.5: error against the analytic sine (dB, lower is better)\n");
  fmt::print("{:<32} {:>10} {:>10} {:>10} {:>10}\n", "case", "ours", "sox -v", "len ours", "len sox");
  struct Q {
    int from, to;
    double freq;
  };
  for (const Q q : {Q{48000, 44100, 1000}, Q{48000, 44100, 10000}, Q{48000, 44100, 19000}, Q{44100, 48000, 1000},
                    Q{44100, 48000, 15000}, Q{44100, 48000, 20000}}) {
    const AudioChannels src{sine(q.freq, static_cast<std::size_t>(2 * q.from), q.from)};
    const auto ours = *resample_offline(src, static_cast<std::uint32_t>(q.from), static_cast<std::uint32_t>(q.to));
    std::string sox_err = "n/a", sox_len = "n/a";
    if (have_sox) {
      const auto in = dir / "q.f32", out = dir / "qo.f32";
      write_interleaved(in, src);
      if (tool_cpu(sox_rate(in, out, q.from, q.to, 1), 1)) {
        const auto s = read_interleaved(out, 1);
        sox_err = fmt::format("{:.1f}", error_db(s[0], q.freq, q.to));
        sox_len = std::to_string(s[0].size());
      }
    }
    fmt::print("{:<32} {:>10.1f} {:>10} {:>10} {:>10}\n", fmt::format("{} -> {} Hz, {} Hz", q.from, q.to, q.freq),
               error_db(ours[0], q.freq, q.to), sox_err, ours[0].size(), sox_len);
  }
  fmt::print("\nAliasing, 48000 -> 44100 Hz: level of a tone above the new Nyquist (dB)\n");
  for (const double f : {22500.0, 23000.0, 23500.0}) {
    const AudioChannels src{sine(f, 96000, 48000.0)};
    const auto ours = *resample_offline(src, 48000, 44100);
    std::string sox_text = "n/a";
    if (have_sox) {
      const auto in = dir / "a.f32", out = dir / "ao.f32";
      write_interleaved(in, src);
      if (tool_cpu(sox_rate(in, out, 48000, 44100, 1), 1))
        sox_text = fmt::format("{:.1f}", residue_db(read_interleaved(out, 1)[0], 44100.0));
    }
    fmt::print("{:<32} {:>10.1f} {:>10}\n", fmt::format("{} Hz", f), residue_db(ours[0], 44100.0), sox_text);
  }

  fmt::print("\nOther offline work, speed in seconds of stereo audio per CPU second\n");
  {
    const double t = best_cpu(3, [&] {
      LoudnessMeter meter(48000.0f, 2u);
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
        return std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-filter_threads", "1",
                                        "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", in.string(), "-af", filter,
                                        "-f", "f32le", "-y", out.string()};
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
        const auto part = ostrel::bench::programme_material(count, 48000.0, 4242 + static_cast<std::uint32_t>(from),
                                                            110.0, 0.1);
        if (!encoder->write_frames(part, count)) return 1;
      }
      if (!encoder || !std::move(*encoder).finish()) return 1;
    }
    const std::vector<std::string> ours_args{ostrel::bench::self_path(), "--stretch", "1.25", in.string(),
                                             out.string()};
    const std::vector<std::string> ffmpeg_args{"ffmpeg", "-nostdin", "-v", "error", "-threads", "1",
                                               "-filter_threads", "1", "-i", in.string(), "-af", "atempo=0.8",
                                               "-c:a", "pcm_f32le", "-y", out.string()};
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
    fmt::print("\nTime stretch x1.25 from a {} s stereo float WAV to a float WAV, whole processes (best CPU of 3, "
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
             short_s / best_cpu(1, [&] { (void)detect_midi_notes(part[0], 48000.0f); }));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
