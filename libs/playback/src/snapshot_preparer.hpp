#pragma once
// The UI side's half of the live engine: for each snapshot it prepares the
// parts of the engine's graph, making the built-in and clip-effect
// instances here. Hosted plug-in slots belong to the plug-in registry,
// which makes those instances itself (with their editor and state handles);
// the preparer only records them as held.
#include <memory>
#include <span>

#include "ostrel/mix/graph_parts.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::playback {

class SnapshotPreparer {
 public:
  explicit SnapshotPreparer(float sample_rate);

  // Forgets what the engine holds (a new engine starts empty).
  void reset(float sample_rate);
  float sample_rate() const { return options_.sample_rate; }

  // Parts for the snapshot, or null when the engine's graph fits it and
  // nothing is to be delivered (`deliver` asks for parts that carry new
  // hosted instances).
  std::unique_ptr<mix::GraphParts> prepare(const model::Session& session, std::span<const mix::PluginSlot> hosted,
                                           bool deliver);

 private:
  bool fits(const model::Session& session) const;
  void mark_hosted(std::span<const mix::PluginSlot> hosted);

  mix::PrepareOptions options_;
  mix::GraphShadow shadow_;
};

}  // namespace ostrel::playback
