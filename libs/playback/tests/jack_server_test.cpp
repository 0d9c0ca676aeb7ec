// The server our JACK clients reach is the one the environment named at
// start-up, while the environment then names one that never runs, for
// PortAudio.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/playback/jack_server.hpp"

namespace ostrel::playback {
namespace {

std::string environment_server() {
  const char* v = std::getenv("JACK_DEFAULT_SERVER");
  return v != nullptr ? v : "<unset>";
}

TEST(JackServerName, StartUpRemembersTheNamedServerAndPointsTheEnvironmentAway) {
  struct Case {
    std::optional<std::string> environment;  // before the call; none: unset
    std::string reached;
  };
  // In order: each call sees what the one before left.
  const Case cases[] = {
      {std::nullopt, "default"},                // libjack's own default
      {"studio", "studio"},                     // named
      {std::string(kNoJackServer), "studio"},   // a second call keeps it
      {"", ""},                                 // as libjack reads an empty value
      {"other", "other"},                       // named afresh
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.value_or("<unset>"));
    if (c.environment) ::setenv("JACK_DEFAULT_SERVER", c.environment->c_str(), 1);
    else ::unsetenv("JACK_DEFAULT_SERVER");
    keep_portaudio_off_jack();
    EXPECT_EQ(jack_server_name(), c.reached);
    EXPECT_EQ(environment_server(), kNoJackServer);
  }
  ::unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
}  // namespace ostrel::playback
