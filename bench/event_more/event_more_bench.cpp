// The Beat Mapper beside `aubio tempo`, and pitch-shift removal beside
// `rubberband`, on the same files: a sox-made click track at 120 bpm and a
// vari-speed 440 Hz sine, in seconds of audio per CPU second (best of 3).
// Like with like, each row in its own way:
// - Beat Mapper: the work alone on both sides. Ours is the engine command on
//   audio already in memory (a fresh session each run, so no cached analysis
//   helps); aubio's is `aubio tempo` less aubio's own cheapest run over the
//   same file, `aubio quiet` at the same hop, which starts the same program,
//   reads the file the same way and only measures each block's level.
// - Pitch-shift removal: whole process against whole process, file to file.
//   Ours imports the WAV as the program does, conforms the clip and removes
//   the pitch shift, and writes the rendered clip; rubberband reads, stretches
//   and writes the same files. Rubberband has no run that leaves out its work
//   (at ratio 1 it still runs its stretcher), so its work alone cannot be
//   had; the command alone is printed on a line of its own.
//
//   ostrel_event_more_bench [seconds of audio, default 60]
//   ostrel_event_more_bench --remove-pitch-shift IN.wav OUT.wav
//     our side of the pitch-shift removal as a process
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
#include "clip_files.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace audio_io = ostrel::audio_io;
using ostrel::engine::Engine;
constexpr std::uint32_t kRate = 48000;
constexpr int kRounds = 3;
// The sine is conformed from this tempo to the session's 120 bpm.
constexpr double kSourceBpm = 100.0;

using ostrel::bench::cpu_seconds;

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

// `--remove-pitch-shift IN OUT`: IN imported onto a new track, its clip
// conformed to the session tempo, the pitch shift removed and the rendered
// clip written to OUT.
int remove_pitch_shift_file(const fs::path& in, const fs::path& out) {
  Engine e(model::default_session());
  auto placed = ostrel::bench::import_wav(e, in);
  if (!placed) return fmt::print(stderr, "{}\n", placed.error()), 1;
  if (auto r = e.execute("clip.conform_to_tempo", {{"clips", {placed->clip}}, {"source_bpm", kSourceBpm}}); !r)
    return fmt::print(stderr, "clip.conform_to_tempo failed: {}\n", r.error().text()), 1;
  auto r = e.execute("clip.remove_pitch_shift", {{"clips", {placed->clip}}});
  if (!r || (*r).value("clips", 0) != 1)
    return fmt::print(stderr, "clip.remove_pitch_shift failed: {}\n", r ? r->dump() : r.error().text()), 1;
  if (auto w = ostrel::bench::write_clip_source(e.session(), placed->clip, out); !w)
    return fmt::print(stderr, "{}\n", w.error()), 1;
  return 0;
}

std::string speed(std::optional<double> v) { return v ? fmt::format("{:.0f}x", *v) : std::string("n/a"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--remove-pitch-shift") return remove_pitch_shift_file(argv[2], argv[3]);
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
  for (int i = 0; i < kRounds; ++i) {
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
  // aubio's work alone: its tempo run less its own cheapest run, taking
  // turns. `aubio tempo` steps by 512 frames; `aubio quiet` is told the same.
  std::optional<double> aubio;
  bool aubio_in_noise = false;
  double aubio_bpm = 0.0;
  if (have_aubio) {
    const auto turns = ostrel::bench::least_cpu_in_turns(
        {{"aubio", "tempo", "-i", clicks.string()}, {"aubio", "quiet", "-H", "512", "-i", clicks.string()}}, kRounds);
    if (turns) {
      const double work = (*turns)[0] - (*turns)[1];
      // A difference the machine's noise swallowed gives no figure rather
      // than an absurd one.
      if (work > 0.0) aubio = seconds / work;
      else aubio_in_noise = true;
    }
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
  for (int i = 0; i < kRounds; ++i) {
    auto [s, clip] = session_with(*sine_audio);
    Engine e(std::move(s));
    if (!e.execute("clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", kSourceBpm}})) return 1;
    const double t0 = cpu_seconds();
    auto r = e.execute("clip.remove_pitch_shift", {{"clips", {clip}}});
    removal_cpu = std::min(removal_cpu, cpu_seconds() - t0);
    if (!r || (*r).value("clips", 0) != 1) {
      fmt::print("clip.remove_pitch_shift failed\n");
      return 1;
    }
    rendered_length = e.session().tracks.front().active()->clips.front().length;
  }
  // Whole processes taking turns; without rubberband ours still runs.
  std::vector<std::vector<std::string>> removal_runs = {
      {ostrel::bench::self_path(), "--remove-pitch-shift", sine.string(), out.string()}};
  if (have_rubberband)
    removal_runs.push_back(
        {"rubberband", "-q", "-t", fmt::format("{:.9f}", kSourceBpm / 120.0), sine.string(), out.string()});
  const double load_before = ostrel::bench::load_average();
  const auto removal_turns = ostrel::bench::least_cpu_in_turns(removal_runs, kRounds);
  const double load = 0.5 * (load_before + ostrel::bench::load_average());
  if (!removal_turns) {
    fmt::print("a whole-process run of the pitch-shift removal failed\n");
    return 1;
  }
  std::optional<double> rubberband;
  if (have_rubberband) rubberband = seconds / std::max((*removal_turns)[1], 1e-9);

  const double beat_speed = seconds / std::max(beat_cpu, 1e-9);
  const double removal_speed = seconds / std::max((*removal_turns)[0], 1e-9);
  auto ratio = [](double ours, std::optional<double> v) {
    return v ? fmt::format("{:.2f}", ours / *v) : std::string("n/a");
  };
  fmt::print("{} s of 48 kHz mono; speed in seconds of audio per CPU second (best of 3)\n", seconds);
  fmt::print(
      "like with like: Beat Mapper the work alone on both sides (ours the command on audio in memory, aubio its "
      "tempo run less its own quiet run); pitch-shift removal whole process against whole process, file to file "
      "(load {:.1f})\n",
      load);
  fmt::print("{:<24} {:>10} {:>12} {:>10}\n", "work", "ours", "peer", "ours/peer");
  fmt::print("{:<24} {:>9.0f}x {:>12} {:>10}   (aubio tempo; bpm ours {:.2f}, aubio {})\n", "Beat Mapper", beat_speed,
             speed(aubio), ratio(beat_speed, aubio), bpm,
             have_aubio ? fmt::format("{:.2f}", aubio_bpm) : std::string("n/a"));
  fmt::print("{:<24} {:>9.0f}x {:>12} {:>10}   (rubberband -t 5/6; our length {} of {} expected)\n",
             "Pitch-shift removal", removal_speed, speed(rubberband), ratio(removal_speed, rubberband),
             rendered_length, static_cast<std::int64_t>(std::llround(seconds * kRate * kSourceBpm / 120.0)));
  fmt::print("{:<24} {:>9.0f}x {:>12}\n", "  the command alone", seconds / std::max(removal_cpu, 1e-9), "-");
  if (aubio_in_noise) fmt::print("aubio: its tempo run took no more CPU than its quiet run; no figure\n");
  fmt::print(
      "\nA ratio above 1 means the engine is faster than the tool. Beat Mapper: the command on audio in memory "
      "beside aubio's tempo run less its quiet run over the same file. Pitch-shift removal: our process imports, "
      "renders and writes the file; rubberband reads, stretches and writes it (even at ratio 1 it runs its "
      "stretcher, so it has no run without its work to subtract).\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
