// Elastic Time rendering speed: `clip.elastic_properties` with ratio 1.5 on
// a clip of an Elastic Time track beside `rubberband -t 1.5` on the same
// stereo float WAV, in seconds of audio per CPU second (least of 3 rounds).
// Like with like, whole process against whole process, taking turns: ours
// imports the WAV as the program does, sets the track to Elastic Time, runs
// the command and writes the rendered clip as a float WAV; rubberband reads
// and writes the same files. Rubberband has no run of its own that only
// reads and writes (at ratio 1 it still runs its whole stretcher), so its
// work cannot be had alone; the command alone on audio in memory is printed
// on a line of its own, with no peer figure beside it.
//
//   ostrel_elastic_bench [seconds of stereo audio, default 30]
//   ostrel_elastic_bench --render IN.wav OUT.wav     our side as a process
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio_files.hpp"
#include "clip_files.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "material.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = ostrel::model;
constexpr std::uint32_t kRate = 48000;
constexpr double kRatio = 1.5;
constexpr int kRounds = 3;

using ostrel::bench::cpu_seconds;

// A session with one stereo Elastic Time track holding one clip of `audio`.
std::optional<std::pair<model::Session, std::uint64_t>> make_session(std::vector<std::vector<float>> audio) {
  model::Session s = model::default_session();
  s.sample_rate = kRate;
  auto track = s.add_track(model::TrackKind::Audio, model::ChannelFormat(model::ChannelFormat::Layout::Stereo), "A");
  if (!track) return std::nullopt;
  s.track_by_id(*track)->elastic = "Polyphonic";
  const auto frames = static_cast<std::int64_t>(audio[0].size());
  ostrel::audio_io::DecodedAudio decoded{std::move(audio), kRate};
  auto source = ostrel::engine::add_unsaved_source(s, "bench", model::make_source_audio(std::move(decoded)),
                                                   std::nullopt, model::FileFormat::Wav);
  if (!source) return std::nullopt;
  model::Clip c;
  c.id = *s.new_id();
  c.name = "bench";
  c.length = frames;
  c.content = model::AudioContent{*source, 0};
  s.track_by_id(*track)->playlists[0].clips.push_back(c);
  return std::pair{std::move(s), c.id};
}

// `--render IN OUT`: IN imported onto a new track, the track set to Elastic
// Time, its clip rendered at the ratio and written to OUT.
int render_file(const fs::path& in, const fs::path& out) {
  model::Session session = model::default_session();
  session.sample_rate = kRate;
  ostrel::engine::Engine e(std::move(session));
  auto placed = ostrel::bench::import_wav(e, in);
  if (!placed) return fmt::print(stderr, "{}\n", placed.error()), 1;
  if (auto r = e.execute("track.elastic", {{"tracks", {placed->track}}, {"algorithm", "Polyphonic"}}); !r)
    return fmt::print(stderr, "track.elastic failed: {}\n", r.error().text()), 1;
  auto r = e.execute("clip.elastic_properties", {{"clips", {placed->clip}}, {"ratio", kRatio}});
  if (!r || (*r)["rendered"] != 1)
    return fmt::print(stderr, "clip.elastic_properties failed: {}\n", r ? r->dump() : r.error().text()), 1;
  if (auto w = ostrel::bench::write_clip_source(e.session(), placed->clip, out); !w)
    return fmt::print(stderr, "{}\n", w.error()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--render") return render_file(argv[2], argv[3]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  auto input = ostrel::bench::programme_material(frames, kRate, 4242, 220.0, 0.1);

  char tmpl[] = "/tmp/ostrel-elastic-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  if (!ostrel::bench::write_float_wav(in, input, kRate)) return 1;

  auto made = make_session(std::move(input));
  if (!made) return 1;
  const auto& [session, clip] = *made;
  double alone = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    ostrel::engine::Engine engine(session);
    const nlohmann::json params = {{"clips", {clip}}, {"ratio", kRatio}};
    const double t0 = cpu_seconds();
    auto r = engine.execute("clip.elastic_properties", params);
    alone = std::min(alone, cpu_seconds() - t0);
    if (!r || (*r)["rendered"] != 1) {
      fmt::print(stderr, "clip.elastic_properties failed: {}\n", r ? r->dump() : r.error().text());
      return 1;
    }
  }

  // Whole processes taking turns; without rubberband ours still runs.
  const bool have_rubberband = std::system("rubberband --version >/dev/null 2>&1") == 0;
  std::vector<std::vector<std::string>> commands = {{ostrel::bench::self_path(), "--render", in.string(), out.string()}};
  if (have_rubberband)
    commands.push_back({"rubberband", "-q", "-t", fmt::format("{}", kRatio), in.string(), out.string()});
  const double load_before = ostrel::bench::load_average();
  const auto turns = ostrel::bench::least_cpu_in_turns(commands, kRounds);
  const double load = 0.5 * (load_before + ostrel::bench::load_average());
  if (!turns) {
    fmt::print(stderr, "a whole-process run failed\n");
    return 1;
  }
  const double our_speed = seconds / (*turns)[0];
  std::optional<double> rubber;
  if (have_rubberband) rubber = seconds / (*turns)[1];

  fmt::print(
      "Elastic Time rendering, ratio {}, {} s of stereo float audio at 48 kHz; speed in seconds of audio per CPU "
      "second (best of {})\n",
      kRatio, seconds, kRounds);
  fmt::print(
      "like with like: whole process against whole process on the same float WAV, file to file, taking turns "
      "(load {:.1f})\n",
      load);
  fmt::print("{:<26} {:>10} {:>12} {:>16}\n", "", "ours", "rubberband", "ours/rubberband");
  fmt::print("{:<26} {:>9.0f}x {:>12} {:>16}\n", "clip.elastic_properties", our_speed,
             rubber ? fmt::format("{:.0f}x", *rubber) : std::string("n/a"),
             rubber ? fmt::format("{:.2f}", our_speed / *rubber) : std::string("n/a"));
  fmt::print("{:<26} {:>9.0f}x {:>12}\n", "  the command alone", seconds / alone, "-");
  fmt::print(
      "\nA ratio above 1 means the engine renders faster than rubberband. Both sides are whole processes: ours "
      "imports the file, renders the clip and writes it; rubberband reads, stretches and writes. The command "
      "alone works on audio already in memory; rubberband's work alone cannot be measured, since even at ratio 1 "
      "it runs its stretcher.\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
