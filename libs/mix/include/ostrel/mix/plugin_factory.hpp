#pragma once
// The one factory through which the mixer and the playback layer get a
// running plug-in for an insert or instrument slot, whatever kind its id
// names, the channel counts slots are prepared for, and the lists of slots
// whose instances must be created away from the audio thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix {

inline constexpr std::string_view kLogTarget = "ostrel_mix";

// The slot number of a track's instrument (insert slots count from 0).
inline constexpr std::int64_t INSTRUMENT_SLOT = -1;

// Channels of one mixer buffer set: tracks, busses and the main mix.
inline constexpr std::uint32_t kMaxMixChannels = 16;

// A host of external plug-ins: CLAP, VST3 or Audio Unit. The hosts are built
// by the plug-in hosting component; until one is registered, ids of its kind
// give no instance.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // A new instance for the id, or null (the host logs its own failures).
  virtual std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) = 0;
};

struct PluginHosts {
  PluginHost* clap = nullptr;
  PluginHost* vst3 = nullptr;
  PluginHost* au = nullptr;
};

// Registers the hosts for the whole process (at start, before any render).
// The hosts must outlive every later call of instantiate_plugin.
void set_plugin_hosts(PluginHosts hosts);
PluginHosts plugin_hosts();

// `clap:` or `vst3:` followed by at least one byte, or `au:` with or
// without more.
bool is_external_plugin_id(std::string_view id);

// Mixer channel count of a format: its speakers, ambisonics of order n as
// (n + 1)^2 with n limited to 1..7 and the count capped at 16.
std::uint32_t format_channel_count(model::ChannelFormat format);
// The first output path's count when it lies in 2..16, else 2.
std::uint32_t main_channel_count(const model::Session& session);
// The first output path's format, or Stereo wherever the count fell back to 2.
model::ChannelFormat main_format(const model::Session& session);
// Buffers a track renders into, and the channels of its insert slots:
// Master tracks the main count, every other track its format's count.
std::uint32_t track_channel_count(const model::Session& session, const model::Track& track);
// Channels of the track's instrument: 3 or more as the track, else 2.
std::uint32_t instrument_channel_count(std::uint32_t track_channels);

struct InstantiatedPlugin {
  std::unique_ptr<dsp::Plugin> instance;
  // Stored state was given and the instance's load_state refused it.
  bool state_rejected = false;
};

// Built-ins first, then the CLAP, VST3 and Audio Unit hosts. The instance is
// prepared with the caller's format after its stored state was loaded.
// Allocates and may load libraries: never call it on the audio thread.
std::optional<InstantiatedPlugin> instantiate_plugin(std::string_view id,
                                                     std::optional<std::span<const std::uint8_t>> state,
                                                     float sample_rate, std::uint32_t max_block,
                                                     std::uint32_t channels);

struct PluginSlot {
  std::string plugin;
  std::optional<std::vector<std::uint8_t>> state;
  std::uint64_t track = 0;
  std::int64_t slot = 0;  // insert position, or INSTRUMENT_SLOT
  std::uint64_t channels = 0;

  friend bool operator==(const PluginSlot&, const PluginSlot&) = default;
};

// Every slot whose plug-in is external, tracks in session order, a track's
// inserts before its instrument.
std::vector<PluginSlot> plugin_slots(const model::Session& session);
// The same list with built-in slots too: the live engine never creates an
// instance itself, so the playback side makes every one of them.
std::vector<PluginSlot> live_plugin_slots(const model::Session& session);

}  // namespace ostrel::mix
