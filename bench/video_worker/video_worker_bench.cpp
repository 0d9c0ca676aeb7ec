// Plays an ffmpeg-made 1080p30 H.264 clip frame by frame through the video
// decode worker (one frame request at a time, waiting for its picture, as
// playback does when the worker keeps up) and prints pictures per second
// beside `ffmpeg -threads 1 -i clip -pix_fmt rgba -f null -` from the same
// run. Both figures are the best wall time of three runs of the whole
// decode on one thread (ours in process, ffmpeg as a whole process).
//
//   ostrel_video_worker_bench [seconds]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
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
  const auto peer = bench::best_process_time(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", clip.string(), "-pix_fmt", "rgba", "-f",
       "null", "-"},
      3);
  std::printf("video worker, 1080p30 H.264, %d frames: ours %.1f pictures/s", frames, ours);
  if (peer) {
    const double theirs = frames / peer->wall;
    std::printf(", ffmpeg -threads 1 %.1f pictures/s, ratio %.2f\n", theirs, ours / theirs);
  } else {
    std::printf(", ffmpeg n/a\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
