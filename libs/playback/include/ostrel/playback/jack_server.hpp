#pragma once
// Which JACK server the program's own clients reach. PortAudio's JACK host
// API must reach none: it keeps a client of a server that ended, and its
// close and terminate then block for good. libjack finds the server through
// JACK_DEFAULT_SERVER, and changing the environment while other threads may
// read it is a data race, so it is changed once, at start-up, and our
// clients name their server themselves.
#include <string>

namespace ostrel::playback {

// The value JACK_DEFAULT_SERVER is given: a server that never runs.
inline constexpr const char* kNoJackServer = "ostrel-portaudio-reaches-no-jack";

// Before any thread exists (in main): remembers the server JACK_DEFAULT_SERVER
// names (libjack's "default" when unset) as the one our clients open, then
// points the variable at `kNoJackServer` for PortAudio. A second call keeps
// the remembered server unless the variable names another one again.
void keep_portaudio_off_jack();

// The server our clients open: the one remembered at start-up, or, in a
// process that never called `keep_portaudio_off_jack`, the one the
// environment names now.
std::string jack_server_name();

}  // namespace ostrel::playback
