#pragma once
// The JACK system of the device layer: libjack with clients of our own.
#include <memory>
#include <string_view>

#include "ostrel/playback/devices.hpp"

namespace ostrel::playback {

inline constexpr std::string_view kJackSystemName = "JACK";
// Ids of the JACK system and its devices, apart from PortAudio's indexes.
inline constexpr SystemId kJackSystemId = 1 << 16;
inline constexpr DeviceId kJackDeviceBase = 1 << 24;

std::shared_ptr<DeviceLayer> jack_layer();
// Closes our clients of a server that ended. libjack frees such clients
// itself at the next client anyone in the process opens (PortAudio's start
// opens one), so this comes first.
void close_dead_jack_clients();

}  // namespace ostrel::playback
