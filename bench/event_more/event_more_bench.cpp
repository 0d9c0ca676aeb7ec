// The Beat Mapper beside `aubio tempo`, and pitch-shift removal beside
// `rubberband`, on the same files: a sox-made click track at 120 bpm and a
// vari-speed 440 Hz sine, in seconds of audio per CPU second (best of 3).
// Our side is the engine command alone on audio already in memory (a fresh
// session each run, so no cached analysis helps); the tools' side is their
// whole run less a run that only reads (aubio: `sox FILE -n`) or copies
// (rubberband: `sox IN OUT`) the same file.
//
//   ostrel_event_more_bench [seconds of audio, default 60]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/model/session.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace audio_io = ostrel::audio_io;
using ostrel::engine::Engine;
constexpr std::uint32_t kRate = 48000;

using ostrel::bench::cpu_seconds;
using ostrel::bench::tool_cpu;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::optional<audio_io::DecodedAudio> read_audio(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto d = audio_io::decode_audio_file(bytes);
  if (!d) return std::nullopt;
  return d->audio;
}

// A session with one mono audio track "A" playing `audio` from 0; the clip's id.
std::pair<model::Session, std::uint64_t> session_with(const audio_io::DecodedAudio& audio) {
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "A");
  const auto src = *ostrel::engine::add_unsaved_source(s, "src", model::make_source_audio(audio), std::nullopt,
                                                       model::FileFormat::Wav);
  model::Clip c;
  c.id = *s.new_id();
  c.name = "src";
  c.length = static_cast<std::int64_t>(audio.frames());
  c.content = model::AudioContent{src, 0};
  s.track_by_id(track)->active()->clips.push_back(c);
  return {std::move(s), c.id};
}

std::string speed(std::optional<double> v) { return v ? fmt::format("{:.0f}x", *v) : std::string("n/a"); }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 60.0;
  if (!sh("sox --version")) {
    fmt::print("sox is needed to make the files: n/a\n");
    return 0;
  }
  char tmpl[] = "/tmp/ostrel-event-more-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path clicks = dir / "clicks.wav", sine = dir / "sine.wav", out = dir / "out.wav";
  // Noise bursts every half second over a faint bed, as the Beat Mapper test.
  const bool made =
      sh(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth 0.02 whitenoise vol 0.8 fade 0 0.02 0.015 pad 0 0.48",
                     q(dir / "burst.wav"))) &&
      sh(fmt::format("sox {} {} repeat {}", q(dir / "burst.wav"), q(dir / "train.wav"),
                     static_cast<int>(seconds * 2) - 1)) &&
      sh(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth {} whitenoise vol 0.003", q(dir / "bed.wav"), seconds)) &&
      sh(fmt::format("sox -m {} {} {} trim 0 {}", q(dir / "train.wav"), q(dir / "bed.wav"), q(clicks), seconds)) &&
      sh(fmt::format("sox -n -r 48000 -c 1 -b 32 -e floating-point {} synth {} sine 440 vol 0.5", q(sine), seconds));
  const auto click_audio = read_audio(clicks);
  const auto sine_audio = read_audio(sine);
  if (!made || !click_audio || !sine_audio) {
    fmt::print("could not make the files\n");
    return 1;
  }
  const bool have_aubio = sh("aubio --help") || sh("command -v aubio");
  const bool have_rubberband = sh("rubberband --version");

  // The Beat Mapper over the whole click track.
  double beat_cpu = 1e30;
  double bpm = 0.0;
  for (int i = 0; i < 3; ++i) {
    auto [s, clip] = session_with(*click_audio);
    Engine e(std::move(s));
    const nlohmann::json params = {{"tracks", {"A"}}, {"start", 0}, {"end", click_audio->frames()}};
    const double t0 = cpu_seconds();
    auto r = e.execute("event.beat_mapper", params);
    beat_cpu = std::min(beat_cpu, cpu_seconds() - t0);
    if (!r) {
      fmt::print("event.beat_mapper failed: {}\n", r.error().text());
      return 1;
    }
    bpm = (*r).value("bpm", 0.0);
  }
  std::optional<double> aubio;
  double aubio_bpm = 0.0;
  if (have_aubio) {
    const auto whole = tool_cpu({"aubio", "tempo", "-i", clicks.string()}, 3);
    const auto read = tool_cpu({"sox", "-V1", clicks.string(), "-n"}, 3);
    if (whole && read) aubio = seconds / std::max(*whole - *read, 1e-6);
    FILE* pipe = popen(("aubio tempo -i " + q(clicks) + " 2>/dev/null").c_str(), "r");
    if (pipe) {
      char line[128] = {};
      if (fgets(line, sizeof line, pipe)) aubio_bpm = std::atof(line);
      pclose(pipe);
    }
  }

  // Pitch-shift removal of the sine conformed from 100 to 120 bpm: a
  // stretch to 5/6 of its length with the pitch kept.
  double removal_cpu = 1e30;
  std::int64_t rendered_length = 0;
  for (int i = 0; i < 3; ++i) {
    auto [s, clip] = session_with(*sine_audio);
    Engine e(std::move(s));
    if (!e.execute("clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", 100}})) return 1;
    const double t0 = cpu_seconds();
    auto r = e.execute("clip.remove_pitch_shift", {{"clips", {clip}}});
    removal_cpu = std::min(removal_cpu, cpu_seconds() - t0);
    if (!r || (*r).value("clips", 0) != 1) {
      fmt::print("clip.remove_pitch_shift failed\n");
      return 1;
    }
    rendered_length = e.session().tracks.front().active()->clips.front().length;
  }
  std::optional<double> rubberband;
  if (have_rubberband) {
    const auto whole =
        tool_cpu({"rubberband", "-q", "-t", fmt::format("{:.9f}", 100.0 / 120.0), sine.string(), out.string()}, 3);
    const auto copy = tool_cpu({"sox", "-V1", sine.string(), out.string()}, 3);
    if (whole && copy) rubberband = seconds / std::max(*whole - *copy, 1e-6);
  }

  const double beat_speed = seconds / std::max(beat_cpu, 1e-9);
  const double removal_speed = seconds / std::max(removal_cpu, 1e-9);
  auto ratio = [](double ours, std::optional<double> v) {
    return v ? fmt::format("{:.2f}", ours / *v) : std::string("n/a");
  };
  fmt::print("{} s of 48 kHz mono; speed in seconds of audio per CPU second (best of 3)\n", seconds);
  fmt::print("{:<24} {:>10} {:>12} {:>10}\n", "work", "ours", "peer", "ours/peer");
  fmt::print("{:<24} {:>9.0f}x {:>12} {:>10}   (aubio tempo; bpm ours {:.2f}, aubio {})\n", "Beat Mapper", beat_speed,
             speed(aubio), ratio(beat_speed, aubio), bpm,
             have_aubio ? fmt::format("{:.2f}", aubio_bpm) : std::string("n/a"));
  fmt::print("{:<24} {:>9.0f}x {:>12} {:>10}   (rubberband -t 5/6; our length {} of {} expected)\n",
             "Pitch-shift removal", removal_speed, speed(rubberband), ratio(removal_speed, rubberband),
             rendered_length, static_cast<std::int64_t>(std::llround(seconds * kRate * 100.0 / 120.0)));
  fmt::print(
      "\nA ratio above 1 means the engine is faster than the tool. The engine runs the command on audio in "
      "memory; the tools are charged for their run less reading (aubio) or copying (rubberband) the file.\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
