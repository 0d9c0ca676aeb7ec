// The mixer benchmark's session (64 stereo tracks of four built-ins each)
// played through the JACK system as the program plays it: a jackd of its
// own on the dummy driver at 48 kHz, not waiting for late clients, so every
// cycle our client misses is an xrun the server reports. Prints the xruns
// counted (the handle's late blocks) and the frames played. With fewer
// tracks kept (0: an empty mix) the same run shows what the machine's own
// load costs.
//
//   ostrel_jack_xrun_bench [seconds, default 10] [frames per buffer, default 256] [tracks, default 64]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mix/mix_session.hpp"
#include "ostrel/playback/jack_server.hpp"
#include "ostrel/playback/playback.hpp"

extern char** environ;

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace std::chrono_literals;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string frames = argc > 2 ? argv[2] : "256";
  const std::string name = fmt::format("ostrel-bench-{}", ::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  // As the program's start-up: our client reaches the server, PortAudio none.
  playback::keep_portaudio_off_jack();
  std::vector<std::string> args = {"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", frames};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t server = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&server, "jackd", &quiet, nullptr, av.data(), environ) != 0) {
    fmt::print(stderr, "jackd did not start\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&quiet);
  std::this_thread::sleep_for(2s);

  model::Session mix = bench::mix_session::make_session(seconds + 5.0);
  const std::size_t tracks = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : mix.tracks.size();
  if (tracks < mix.tracks.size()) mix.tracks.resize(tracks);
  const auto session = std::make_shared<const model::Session>(std::move(mix));
  auto handle = playback::start_engine(session, playback::AudioConfig{.system = "JACK"});
  int status = 0;
  if (handle->silent()) {
    fmt::print(stderr, "the JACK server was not reached\n");
    status = 1;
  } else {
    handle->play(0);
    std::this_thread::sleep_for(500ms);  // the first blocks prepare the plug-ins
    const std::uint64_t late0 = handle->late_blocks();
    const std::int64_t p0 = handle->position();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      handle->take_output_alert();  // what the GUI does each frame
      std::this_thread::sleep_for(16ms);
    }
    const std::uint64_t late = handle->late_blocks() - late0;
    const double played = static_cast<double>(handle->position() - p0) / 48000.0;
    fmt::print("{} tracks through JACK at {} frames: {} xruns over {:.1f} s played ({:.1f} s of wall time)\n",
               session->tracks.size(), frames, late, played, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fmt::print("render workers: {}\n", playback::render_workers_text(handle->render_workers()));
    handle->stop();
  }
  handle.reset();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return status;
}
