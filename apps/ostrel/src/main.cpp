#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ostrel/platform/heap.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/playback/jack_server.hpp"
#include "desktop_identity.hpp"
#include "run_main.hpp"

int main(int argc, char** argv) {
  // Before any thread and before the window system: both read these.
  ostrel::app::use_environment_character_type();
  ostrel::app::announce_application_id();
  // PortAudio's JACK host API finds no server; our own JACK clients name
  // the one the environment named.
  ostrel::playback::keep_portaudio_off_jack();
  // Memory freed by one frame is reused by the next, not faulted in again.
  ostrel::platform::keep_freed_memory();
  ostrel::platform::set_current_thread_name("main");
  // The logger shows the main thread as "main"; the process itself keeps its
  // name in ps, top and pkill.
  ::prctl(PR_SET_NAME, "ostrel", 0, 0, 0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = ostrel::app::run_main(args);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
