// The mixer benchmark's session (64 stereo tracks of four built-ins each)
// played through the JACK system as the program plays it: a jackd of its
// own on the dummy driver at 48 kHz, not waiting for late clients, so every
// cycle our client misses is an xrun the server reports. Prints the xruns
// counted (the handle's late blocks) and the frames played.
//
// There is no peer program to compare with. The same run with no tracks (an
// empty mix) follows on the same server: the xruns the machine's own load
// and the server cause, the share the mix's figure is to be read against.
//
//   ostrel_jack_xrun_bench [seconds, default 10] [frames per buffer, default 256] [tracks, default 64]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mix/mix_session.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/jack_server.hpp"
#include "ostrel/playback/playback.hpp"

extern char** environ;

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

// A whole number in [low, high], the whole text; none otherwise.
std::optional<long> whole_number(std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// The server answers once the JACK system lists its sound card.
bool server_answers() {
  for (const auto& system : playback::list_audio_devices())
    if (system.name == "JACK" && !system.outputs.empty()) return true;
  return false;
}

struct Run {
  std::size_t tracks = 0;
  std::uint64_t late = 0;
  double played = 0.0;
  double wall = 0.0;
};

// Plays `session` for `seconds`; none when the server was not reached.
std::optional<Run> play(std::shared_ptr<const model::Session> session, double seconds) {
  auto handle = playback::start_engine(session, playback::AudioConfig{.system = "JACK"});
  if (handle->silent()) return std::nullopt;
  handle->play(0);
  std::this_thread::sleep_for(500ms);  // the first blocks prepare the plug-ins
  const std::uint64_t late0 = handle->late_blocks();
  const std::int64_t p0 = handle->position();
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    handle->take_output_alert();  // what the GUI does each frame
    std::this_thread::sleep_for(16ms);
  }
  Run run;
  run.tracks = session->tracks.size();
  run.late = handle->late_blocks() - late0;
  run.played = static_cast<double>(handle->position() - p0) / 48000.0;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("render workers: {}\n", playback::render_workers_text(handle->render_workers()));
  handle->stop();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: ostrel_jack_xrun_bench [seconds 1..3600] [frames per buffer 16..8192] [tracks 0..64]\n";
  model::Session mix = bench::mix_session::make_session(0.0);
  const long all_tracks = static_cast<long>(mix.tracks.size());
  const auto seconds = argc > 1 ? whole_number(argv[1], 1, 3600) : std::optional<long>(10);
  const auto frames = argc > 2 ? whole_number(argv[2], 16, 8192) : std::optional<long>(256);
  const auto tracks = argc > 3 ? whole_number(argv[3], 0, all_tracks) : std::optional<long>(all_tracks);
  if (argc > 4 || !seconds || !frames || !tracks || (*frames & (*frames - 1)) != 0) {
    fmt::print(stderr, "{}(frames per buffer: a power of two)\n", usage);
    return 2;
  }

  const std::string name = fmt::format("ostrel-bench-{}", ::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  // As the program's start-up: our client reaches the server, PortAudio none.
  playback::keep_portaudio_off_jack();
  std::vector<std::string> args = {"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", std::to_string(*frames)};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t server = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&server, "jackd", &quiet, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    fmt::print(stderr, "jackd did not start\n");
    return 1;
  }
  // Ready once it answers; a busy machine may take its time, a server that
  // failed has ended.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      server = -1;
      break;
    }
    ready = server_answers();
    if (!ready) std::this_thread::sleep_for(100ms);
  }

  int status = 0;
  std::vector<Run> runs;
  if (ready) {
    // The mix, then the empty mix on the same server: the machine's own share.
    for (const long kept : {*tracks, 0L}) {
      model::Session session = bench::mix_session::make_session(static_cast<double>(*seconds) + 5.0);
      session.tracks.resize(std::min<std::size_t>(session.tracks.size(), static_cast<std::size_t>(kept)));
      auto run = play(std::make_shared<const model::Session>(std::move(session)), static_cast<double>(*seconds));
      if (!run) break;
      runs.push_back(*run);
      if (kept == 0) break;
    }
  }
  if (runs.empty()) {
    fmt::print(stderr, "the JACK server was not reached\n");
    status = 1;
  }
  for (const Run& run : runs)
    fmt::print("{} tracks through JACK at {} frames: {} xruns over {:.1f} s played ({:.1f} s of wall time)\n",
               run.tracks, *frames, run.late, run.played, run.wall);
  if (!runs.empty())
    fmt::print("peer: n/a (no other program plays this session); the 0-track run is the machine's own share\n");
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  return status;
}
