#include "ostrel/playback/jack_server.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace ostrel::playback {
namespace {

struct Remembered {
  std::mutex mutex;
  std::optional<std::string> server;
};
Remembered& remembered() {
  static Remembered* r = new Remembered;  // never destroyed: an open may come late in exit
  return *r;
}

// As libjack reads the variable: unset is "default", anything else as it stands.
std::string server_from_environment() {
  const char* named = std::getenv("JACK_DEFAULT_SERVER");
  return named != nullptr ? named : "default";
}

}  // namespace

void keep_portaudio_off_jack() {
  std::string server = server_from_environment();
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    if (server != kNoJackServer) r.server = std::move(server);
    else if (!r.server) r.server = "default";
  }
  ::setenv("JACK_DEFAULT_SERVER", kNoJackServer, 1);
}

std::string jack_server_name() {
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    if (r.server) return *r.server;
  }
  return server_from_environment();
}

}  // namespace ostrel::playback
