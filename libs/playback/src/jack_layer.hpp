#pragma once
// The JACK system of the device layer: libjack with clients of our own.
#include <functional>
#include <memory>
#include <string_view>

#include "ostrel/playback/devices.hpp"

namespace ostrel::playback {

inline constexpr std::string_view kJackSystemName = "JACK";
// Ids of the JACK system and its devices, apart from PortAudio's indexes.
inline constexpr SystemId kJackSystemId = 1 << 16;
inline constexpr DeviceId kJackDeviceBase = 1 << 24;

std::shared_ptr<DeviceLayer> jack_layer();

// Silences libjack's messages on standard error (the layers report failures
// themselves); once per process, before any JACK client opens.
void quiet_jack_once();

// Runs `open`, something that opens a JACK client outside this layer
// (PortAudio's start), in order with the layer's own opens and closes.
// libjack frees every client of a server that ended at the next client
// opened in the process; the layer then forgets those clients and never
// closes them itself. Runs `open` unordered should a close hold the order
// for more than a few seconds (a server that does not answer).
void run_jack_open(const std::function<void()>& open);

}  // namespace ostrel::playback
