// Plays an ffmpeg-made 1080p30 H.264 clip frame by frame through the video
// decode worker (one frame request at a time, waiting for its picture, as
// playback does when the worker keeps up) and prints pictures per second
// beside `ffmpeg -threads 1 -i clip -pix_fmt rgba -f null -` from the same
// run. Like with like, the work alone on both sides, each the best wall time
// of three runs on one thread: ours in process, from the first request to
// the last picture (opening the movie, reading its packets, decoding and
// converting to RGBA); ffmpeg's run less its own run of the same command
// that only copies the stream (`-c copy`: its start-up, opening the file and
// reading its packets, no decoding), the two taking turns.
//
//   ostrel_video_worker_bench [seconds]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "ostrel/ui_shell/video_worker.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using namespace ostrel;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / fmt::format("ostrel-video-worker-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.mp4";
  const std::string make = fmt::format(
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t {} -c:v libx264 "
      "-preset medium -pix_fmt yuv420p '{}'",
      seconds, clip.string());
  if (std::system(make.c_str()) != 0) {
    std::printf("video worker: n/a (ffmpeg with libx264 is needed to make the clip)\n");
    return 0;
  }
  const int frames = seconds * 30;
  // Best of three runs, as for the peer; each run opens the movie afresh.
  double ours = 0.0;
  for (int run = 0; run < 3; ++run) {
    ui_shell::VideoWorker worker;
    const auto key = ui_shell::MovieKey::make(1, clip.string());
    int got = 0;
    const double start = bench::wall_seconds();
    for (int i = 0; i < frames; ++i) {
      worker.submit(ui_shell::FrameRequest{clip.string(), key, (i + 0.5) / 30.0});
      for (bool done = false; !done;) {
        for (auto& r : worker.take_replies())
          if (const auto* f = std::get_if<ui_shell::FrameReply>(&r)) {
            done = true;
            if (std::holds_alternative<video::SharedFrame>(f->result)) ++got;
          }
        if (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const double wall = bench::wall_seconds() - start;
    ours = std::max(ours, got / wall);
    if (got != frames) std::printf("warning: %d of %d pictures decoded\n", got, frames);
  }
  const std::vector<std::string> decode{"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i",
                                        clip.string(), "-pix_fmt", "rgba", "-f", "null", "-"};
  const std::vector<std::string> copy{"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i",
                                      clip.string(), "-c", "copy", "-f", "null", "-"};
  const auto peer = bench::best_times_in_turns({decode, copy}, 3);
  std::printf("video worker, 1080p30 H.264, %d frames: ours %.1f pictures/s", frames, ours);
  const double work = peer ? (*peer)[0].wall - (*peer)[1].wall : 0.0;
  if (peer && work > 0.0) {
    const double theirs = frames / work;
    std::printf(", ffmpeg -threads 1 %.1f pictures/s, ratio %.2f\n", theirs, ours / theirs);
  } else {
    std::printf(", ffmpeg n/a\n");
  }
  std::printf(
      "like with like: the work alone on both sides; ours in process from the first request, ffmpeg's run less its "
      "own -c copy run of the same file (start-up, open and demux)\n");
  if (peer)
    std::printf("  ffmpeg whole runs: decoding %.3f s, copying %.3f s (wall)\n", (*peer)[0].wall, (*peer)[1].wall);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
