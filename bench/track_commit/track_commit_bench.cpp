// Peak memory and time of `track.bounce` over 1, 4 and 16 stereo tracks, each
// holding one minute of 24-bit 48 kHz audio, and of a request past the
// render budget (16 tracks with their minute at nine minutes), which is
// refused before anything renders. Each run is a process of its own; its peak
// resident memory comes from /usr/bin/time and is printed beside the same
// process's peak when it only sets the session up (so the difference is the
// render's) and beside the bytes the renders themselves hold. sox writing
// the same minute plus the two-second tail as 32-bit float, once per track,
// gives the peer's time and memory. Needs sox on PATH.
// Usage: ostrel_track_commit_bench [work folder]
//        ostrel_track_commit_bench --run TRACKS SOURCE.wav RESULT [far]   (one run)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 60.0;

// Imports the source once and gives `tracks` stereo tracks a clip of all of
// it (at nine minutes with `far`), then bounces them all: writes the
// command's seconds and its answer to `result`. With 0 tracks only the
// session is set up.
int run(int tracks, const fs::path& source, const fs::path& result, bool far) {
  auto decoded = engine::decode_file_for_import(source, 48000);
  if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().text().c_str()), 1;
  engine::Engine e(model::default_session());
  auto placed = engine::import_media_file(e, "source.wav", decoded->imported, std::nullopt, std::nullopt, 0);
  if (!placed) return std::fprintf(stderr, "%s\n", placed.error().text().c_str()), 1;
  const std::uint64_t first = (*placed)["track"].get<std::uint64_t>();
  model::Session s = e.session();
  const model::Track original = *s.track_by_id(first);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < tracks; ++i) {
    const auto id = *s.add_track(model::TrackKind::Audio, original.format);
    model::Clip clip = original.playlists[0].clips.at(0);
    clip.id = *s.new_id();
    if (far) clip.start = 48000LL * 540;
    s.track_by_id(id)->playlists[0].clips.push_back(clip);
    ids.push_back(id);
  }
  s.tracks.erase(s.tracks.begin());  // the imported track itself
  e.load_session(std::move(s));
  std::ofstream out(result);
  if (tracks == 0) return 0;
  const auto t = Clock::now();
  auto r = e.execute("track.bounce", {{"tracks", ids}});
  const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
  out << seconds << "\n" << (r ? std::string("ok") : r.error().text()) << "\n";
  return 0;
}

struct Outcome {
  double seconds = 0;
  std::string answer;
};

Outcome read_result(const fs::path& result) {
  Outcome o;
  std::ifstream in(result);
  in >> o.seconds;
  in.ignore();
  std::getline(in, o.answer);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--run")
    return run(std::atoi(argv[2]), argv[3], argv[4], argc > 5 && std::string(argv[5]) == "far");
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-track-commit-bench";
  fs::create_directories(work);
  const fs::path source = work / "source.wav";
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (std::system(("sox -n -r 48000 -b 24 -c 2 '" + source.string() + "' synth " + std::to_string(kSeconds) +
                   " pinknoise gain -6")
                      .c_str()) != 0)
    return std::fprintf(stderr, "sox could not make the source\n"), 1;
  const fs::path result = work / "result.txt";
  auto ours = [&](int tracks, bool far) {
    std::vector<std::string> args{self, "--run", std::to_string(tracks), source.string(), result.string()};
    if (far) args.push_back("far");
    const auto peak = bench::peak_memory_mib(args);
    return std::pair{peak.value_or(-1.0), read_result(result)};
  };
  const double base = ours(0, false).first;
  std::printf("track.bounce of stereo tracks of one minute each (24-bit 48 kHz source); peak resident memory per "
              "process (/usr/bin/time), the session alone %.0f MiB\n",
              base);
  for (int tracks : {1, 4, 16}) {
    const auto [peak, outcome] = ours(tracks, false);
    const double held = tracks * 2.0 * (kSeconds + 2.0) * 48000.0 * 4.0 / 1048576.0;
    // The peer: sox writes each track's minute and the tail as 32-bit float.
    double sox_wall = 0, sox_peak = 0;
    for (int i = 0; i < tracks; ++i) {
      const std::vector<std::string> args{"sox", source.string(), "-e", "floating-point", "-b", "32",
                                          (work / "sox.wav").string(), "pad", "0", "2"};
      if (const auto t = bench::time_process(args)) sox_wall += t->wall;
      sox_peak = std::max(sox_peak, bench::peak_memory_mib(args).value_or(-1.0));
    }
    std::printf("%2d track(s): %-3s %6.2f s, peak %7.0f MiB (%6.0f MiB over the session; the renders hold %6.0f "
                "MiB)   sox: %6.2f s, peak %4.0f MiB\n",
                tracks, outcome.answer.c_str(), outcome.seconds, peak, peak - base, held, sox_wall, sox_peak);
  }
  const auto [peak, outcome] = ours(16, true);
  const double asked = 16 * 2.0 * (540.0 + kSeconds + 2.0) * 48000.0 * 4.0 / 1073741824.0;
  std::printf("16 tracks with the minute at nine minutes (%.1f GiB of renders asked): %.3f s, peak %.0f MiB (%.0f MiB "
              "over the session): %s\n",
              asked, outcome.seconds, peak, peak - base, outcome.answer.c_str());
  return 0;
}
