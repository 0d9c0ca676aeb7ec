#pragma once
// What the UI thread keeps of the hosted plug-in instances the render side
// holds: per slot the plug-in that was made (or tried), the state bytes it
// holds as far as the session knows, and the instance's editor and state
// handles.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/playback/playback.hpp"

namespace ostrel::playback {

struct SlotKeyHash {
  std::size_t operator()(const SlotKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.track * 0x9E3779B97F4A7C15ull ^ k.slot);
  }
};

struct InstanceInfo {
  std::string plugin_id;
  std::uint64_t channels = 0;
  // The stored state the instance was made with, or last written into the
  // session from it: other stored bytes make the instance anew.
  std::optional<std::vector<std::uint8_t>> state;
  // The plug-in's name (editor titles); empty when nothing was made.
  std::string name;
};

struct PluginRegistry {
  explicit PluginRegistry(float sample_rate) : rate(sample_rate) {}

  // Forgets one slot; its editor is closed first.
  void release_instance(const SlotKey& key);
  void release_all();

  std::unordered_map<SlotKey, InstanceInfo, SlotKeyHash> instances;
  std::unordered_map<SlotKey, std::unique_ptr<dsp::PluginUi>, SlotKeyHash> editors;
  std::unordered_set<SlotKey, SlotKeyHash> refused_state;
  std::map<SlotKey, std::shared_ptr<dsp::PluginState>> states;
  float rate = 48000.0f;
};

}  // namespace ostrel::playback
