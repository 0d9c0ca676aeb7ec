/*
 * Turns plugin ids into prepared instances and lists which plugins a session needs, with their
 * saved state and channel counts. The slot lists carry the id, state and channels that
 * instantiate_plugin takes. Ids unknown to the built-in catalog go to the external hosts, held in
 * three global pointers that set_plugin_hosts must fill first. The channel helpers keep counts
 * within what the mixer can carry.
 */
#include "ostrel/mix/plugin_factory.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/platform/log.hpp"

namespace ostrel::mix {
namespace {

// These pointers do not own their hosts. A host must outlive its registration and any call still
// using it.
std::atomic<PluginHost*> g_clap{nullptr};
std::atomic<PluginHost*> g_vst3{nullptr};
std::atomic<PluginHost*> g_au{nullptr};

using Layout = model::ChannelFormat::Layout;

// The acquire load pairs with the release store in set_plugin_hosts, so a thread that sees the
// pointer also sees the host set up before it. An unregistered host gives no plugin.
std::unique_ptr<dsp::Plugin> from_host(const std::atomic<PluginHost*>& host, std::string_view id) {
  PluginHost* h = host.load(std::memory_order_acquire);
  return h != nullptr ? h->create_plugin(id) : nullptr;
}

// No stored state gives nullopt, which makes instantiate_plugin skip load_state.
std::optional<std::vector<std::uint8_t>> decoded_state(const model::Insert& insert) {
  if (!insert.state) return std::nullopt;
  return model::base64_decode(*insert.state);
}

// Keeps session order, with each track's inserts before its instrument.
std::vector<PluginSlot> list_slots(const model::Session& session, bool builtins_too) {
  std::vector<PluginSlot> slots;
  for (const auto& track : session.tracks) {
    const std::uint32_t channels = track_channel_count(session, track);
    const auto& inserts = track.mixer.inserts;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      const auto& insert = inserts[i];
      // Empty inserts are skipped but still counted, so the slot number remains the position in
      // the track's insert list.
      if (!insert) continue;
      if (!builtins_too && !is_external_plugin_id(insert->plugin)) continue;
      slots.push_back(PluginSlot{insert->plugin, decoded_state(*insert), track.id, static_cast<std::int64_t>(i),
                                 channels});
    }
    if (track.instrument && (builtins_too || is_external_plugin_id(track.instrument->plugin))) {
      slots.push_back(PluginSlot{track.instrument->plugin, decoded_state(*track.instrument), track.id,
                                 INSTRUMENT_SLOT, std::max<std::uint64_t>(channels, 2)});
    }
  }
  return slots;
}

}  // namespace

// Each pointer is swapped on its own, so a reader running at the same time may see a mix of old
// and new hosts. A null entry unregisters that host.
void set_plugin_hosts(PluginHosts hosts) {
  g_clap.store(hosts.clap, std::memory_order_release);
  g_vst3.store(hosts.vst3, std::memory_order_release);
  g_au.store(hosts.au, std::memory_order_release);
}

PluginHosts plugin_hosts() {
  return PluginHosts{g_clap.load(std::memory_order_acquire), g_vst3.load(std::memory_order_acquire),
                     g_au.load(std::memory_order_acquire)};
}

// Looks only at the prefix, with case mattering; it does not check that a host is registered or
// knows the plugin.
bool is_external_plugin_id(std::string_view id) {
  if (id.size() >= 5 && (id.starts_with("clap:") || id.starts_with("vst3:"))) return true;
  return id.size() >= 3 && id.starts_with("au:");
}

std::uint32_t format_channel_count(model::ChannelFormat format) {
  return std::min(format.channels(), kMaxMixChannels);
}

// Only the first output counts. A mono output, or one wider than kMaxMixChannels, gives 2.
std::uint32_t main_channel_count(const model::Session& session) {
  if (session.outputs.empty()) return 2;
  const std::uint32_t n = session.outputs.front().format.channels();
  return n >= 2 && n <= kMaxMixChannels ? n : 2;
}

model::ChannelFormat main_format(const model::Session& session) {
  if (session.outputs.empty()) return Layout::Stereo;
  const std::uint32_t n = session.outputs.front().format.channels();
  // The same range test as in main_channel_count. The two must change together, or the main
  // buffers and their format would disagree.
  return n >= 2 && n <= kMaxMixChannels ? session.outputs.front().format : model::ChannelFormat(Layout::Stereo);
}

std::uint32_t track_channel_count(const model::Session& session, const model::Track& track) {
  // The master track follows the session's output, whatever its own format says.
  if (track.kind == model::TrackKind::Master) return main_channel_count(session);
  // A mono Instrument track folds its instrument's two channels into one
  // (in the instrument path) and is panned as any mono track.
  return format_channel_count(track.format);
}

std::uint32_t instrument_channel_count(std::uint32_t track_channels) {
  return track_channels >= 3 ? track_channels : 2;
}

// Built-ins are tried first, then the three hosts in turn, each with the full id whatever its
// prefix. Returns nullopt if none can make the plugin.
std::optional<InstantiatedPlugin> instantiate_plugin(std::string_view id,
                                                     std::optional<std::span<const std::uint8_t>> state,
                                                     float sample_rate, std::uint32_t max_block,
                                                     std::uint32_t channels) {
  std::unique_ptr<dsp::Plugin> instance;
  if (auto made = dsp::create_builtin_plugin(id)) {
    instance = std::move(*made);
    // Built-ins expect one prepare before anything else.
    instance->prepare(48000.0f, 1024, 2);
  } else {
    instance = from_host(g_clap, id);
    if (!instance) instance = from_host(g_vst3, id);
    if (!instance) instance = from_host(g_au, id);
  }
  if (!instance) return std::nullopt;
  InstantiatedPlugin result;
  // A rejected state is not a failure: the instance is still returned, with state_rejected set so
  // the caller can tell.
  if (state && !instance->load_state(*state)) {
    platform::log_warn(kLogTarget, fmt::format("{}: the plugin did not accept its stored state", id));
    result.state_rejected = true;
  }
  // Runs after the state is loaded, with the real rate, block size and channels. For built-ins
  // this replaces the fixed values of the first prepare.
  instance->prepare(sample_rate, max_block, channels);
  result.instance = std::move(instance);
  return result;
}

std::vector<PluginSlot> plugin_slots(const model::Session& session) { return list_slots(session, false); }

std::vector<PluginSlot> live_plugin_slots(const model::Session& session) { return list_slots(session, true); }

}  // namespace ostrel::mix
