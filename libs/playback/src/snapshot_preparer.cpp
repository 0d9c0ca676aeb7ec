// Parts for the live engine with hosted slots left to the registry.
#include "snapshot_preparer.hpp"

#include <cmath>

#include "ostrel/mix/clip_source.hpp"
#include "ostrel/playback/render.hpp"

namespace ostrel::playback {

SnapshotPreparer::SnapshotPreparer(float sample_rate) { reset(sample_rate); }

void SnapshotPreparer::reset(float sample_rate) {
  options_.sample_rate = std::isfinite(sample_rate) && sample_rate > 0.0f ? sample_rate : 48000.0f;
  options_.max_block = static_cast<std::uint32_t>(kRenderBlock);
  options_.create_instances = true;
  options_.prepare_clip_chains = true;
  shadow_ = mix::GraphShadow{};
}

void SnapshotPreparer::mark_hosted(std::span<const mix::PluginSlot> hosted) {
  for (const auto& need : hosted) {
    auto& track = shadow_.tracks[need.track];
    mix::GraphShadow::Slot* slot = nullptr;
    if (need.slot == mix::INSTRUMENT_SLOT) {
      slot = &track.instrument;
    } else {
      const auto index = static_cast<std::size_t>(need.slot);
      if (track.slots.size() <= index) track.slots.resize(index + 1);
      slot = &track.slots[index];
    }
    // Held as the registry has it, whether or not an instance could be
    // made: the preparer never makes one for a hosted slot.
    if (!(slot->present && slot->plugin_id == need.plugin && slot->channels == need.channels))
      *slot = mix::GraphShadow::Slot{true, need.plugin, need.channels, 0};
  }
}

// The same test as the mixer's LiveGraphBuilder: the graph, the parameter
// room of every held slot and the clip effect chains still fit.
bool SnapshotPreparer::fits(const model::Session& session) const {
  if (mix::graph_signature(session) != shadow_.signature) return false;
  for (const auto& track : session.tracks) {
    const auto found = shadow_.tracks.find(track.id);
    if (found == shadow_.tracks.end()) return false;
    const auto& held = found->second;
    const auto room = [](const mix::GraphShadow::Slot& slot, const model::Insert& insert) {
      return !slot.present || insert.params.size() <= slot.param_capacity;
    };
    for (std::size_t i = 0; i < track.mixer.inserts.size() && i < held.slots.size(); ++i)
      if (track.mixer.inserts[i] && !room(held.slots[i], *track.mixer.inserts[i])) return false;
    if (track.instrument && !room(held.instrument, *track.instrument)) return false;
    std::size_t chains = 0;
    if (const model::Playlist* playlist = track.active()) {
      for (const auto& clip : playlist->clips) {
        if (!std::holds_alternative<model::AudioContent>(clip.content)) continue;
        const auto settings = mix::clip_effect_settings(session, clip.id);
        if (!settings) continue;
        ++chains;
        const auto c = held.chains.find(clip.id);
        if (c == held.chains.end() || !(c->second.needs == mix::clip_effect_needs(*settings))) return false;
      }
    }
    if (chains != held.chains.size()) return false;
  }
  return true;
}

std::unique_ptr<mix::GraphParts> SnapshotPreparer::prepare(const model::Session& session,
                                                           std::span<const mix::PluginSlot> hosted, bool deliver) {
  mark_hosted(hosted);
  if (!deliver && fits(session)) return nullptr;
  return mix::prepare_graph(session, shadow_, options_);
}

}  // namespace ostrel::playback
