// Splits 10 minutes of 24-bit 48 kHz 5.1 audio into six mono files and sets
// our time beside sox's. Both sides are whole processes doing the same job
// on the same file, taking turns round by round: ours imports the file as a
// track (PCM WAV goes from the file straight into the channels, a block at a
// time), runs `track.split_into_mono` and streams each new source to a
// 32-bit float WAV; sox runs `sox IN -e floating-point -b 32 OUT remix N`
// once per channel, six processes whose times are added up. The in-process
// time of the command alone is printed for reference. Needs sox on PATH.
// Usage: ostrel_track_split_bench [work folder] [rounds, default 3]
//        ostrel_track_split_bench --split IN.wav OUTDIR   (our side, by hand too)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChannels = 6;

// Our side as a process; prints the seconds the command itself took.
int split(const fs::path& in, const fs::path& out_dir) {
  auto decoded = engine::decode_file_for_import(in, 48000);
  if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().text().c_str()), 1;
  engine::Engine e(model::default_session());
  auto placed = engine::import_media_file(e, in.filename().string(), decoded->imported, std::nullopt, std::nullopt, 0);
  if (!placed) return std::fprintf(stderr, "%s\n", placed.error().text().c_str()), 1;
  const auto t = Clock::now();
  auto r = e.execute("track.split_into_mono", {{"track", (*placed)["track"]}});
  const double command = std::chrono::duration<double>(Clock::now() - t).count();
  if (!r) return std::fprintf(stderr, "%s\n", r.error().text().c_str()), 1;
  fs::create_directories(out_dir);
  audio_io::EncodeOptions options;
  options.encoding = audio_io::SampleEncoding::Float32;
  int n = 0;
  for (const auto& id : (*r)["tracks"]) {
    const model::Session& s = e.session();
    const auto& clip = s.track_by_id(id.get<std::uint64_t>())->playlists[0].clips.at(0);
    const auto& audio = s.source_audio.at(std::get<model::AudioContent>(clip.content).source)->audio;
    auto sink = audio_io::AudioSink::create_file(out_dir / ("ours" + std::to_string(++n) + ".wav"));
    if (!sink) return std::fprintf(stderr, "%s\n", sink.error().message().c_str()), 1;
    auto encoder = audio_io::open_stream_encoder(std::move(*sink), options, audio.channels.size(), audio.sample_rate);
    if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().message().c_str()), 1;
    if (auto w = encoder->write_frames(audio.channels, audio.frames()); !w)
      return std::fprintf(stderr, "%s\n", w.error().message().c_str()), 1;
    if (auto f = std::move(*encoder).finish(); !f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), 1;
  }
  std::printf("%.6f\n", command);
  return n == kChannels ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--split") return split(argv[2], argv[3]);
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-track-split-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(dir);
  const fs::path in = dir / "surround.wav";
  const double seconds = 600;
  if (!fs::exists(in)) {
    std::printf("making 10 minutes of 24-bit 48 kHz 5.1 with sox in %s\n", dir.c_str());
    const std::string make = "sox -n -r 48000 -b 24 -c 6 '" + in.string() +
                             "' synth 600 sine 110 sine 220 pinknoise sine 55 brownnoise whitenoise gain -10";
    if (std::system(make.c_str()) != 0) return std::fprintf(stderr, "sox failed; is it installed?\n"), 1;
  }

  const std::string self = bench::self_path();
  const std::vector<std::string> ours_args{self, "--split", in.string(), (dir / "ours").string()};
  std::optional<bench::ProcessTime> ours, sox;
  const double load_before = ostrel::bench::load_average();
  for (int r = 0; r < rounds; ++r) {
    auto keep = [](std::optional<bench::ProcessTime>& best, const bench::ProcessTime& t) {
      if (!best) best = t;
      best->cpu = std::min(best->cpu, t.cpu);
      best->wall = std::min(best->wall, t.wall);
    };
    if (auto t = bench::time_process(ours_args)) keep(ours, *t);
    bench::ProcessTime all;
    bool ok = true;
    for (int c = 1; c <= kChannels && ok; ++c) {
      const auto one =
          bench::time_process({"sox", in.string(), "-e", "floating-point", "-b", "32",
                               (dir / ("sox" + std::to_string(c) + ".wav")).string(), "remix", std::to_string(c)});
      if (!one)
        ok = false;
      else
        all.cpu += one->cpu, all.wall += one->wall;
    }
    if (ok) keep(sox, all);
  }
  const double load = 0.5 * (load_before + ostrel::bench::load_average());

  std::printf(
      "Split 10 min of 24-bit 48 kHz 5.1 into six mono 32-bit float WAV files, whole processes taking turns "
      "(least of %d rounds), load %.1f\n",
      rounds, load);
  std::printf("  %-44s %10s %10s %12s\n", "", "CPU s", "wall s", "x realtime");
  auto row = [&](const char* name, const std::optional<bench::ProcessTime>& t) {
    if (!t) return (void)std::printf("  %-44s %10s %10s %12s\n", name, "n/a", "n/a", "n/a");
    std::printf("  %-44s %10.3f %10.3f %12.1f\n", name, t->cpu, t->wall, seconds / t->cpu);
  };
  row("ostrel: import, split, write", ours);
  row("sox remix 1..6 (six processes, added)", sox);
  // The command alone, inside our process (reference only).
  double command = -1;
  if (FILE* p =
          ::popen(("'" + self + "' --split '" + in.string() + "' '" + (dir / "ours").string() + "'").c_str(), "r")) {
    if (std::fscanf(p, "%lf", &command) != 1) command = -1;
    if (::pclose(p) != 0) command = -1;
  }
  if (command >= 0) std::printf("  in process, track.split_into_mono alone: %.3f s\n", command);
  if (ours && sox) {
    std::printf("  ours vs sox: %.2fx CPU, %.2fx wall (sox time / our time)\n", sox->cpu / ours->cpu,
                sox->wall / ours->wall);
  } else {
    std::printf("  ours vs sox: n/a (a run failed or sox is missing)\n");
  }
  return 0;
}
