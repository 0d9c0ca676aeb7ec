#pragma once
// Everything a graph rebuild allocates, prepared for one session snapshot
// away from the engine: fresh track states with all their buffers, bus
// buffers, the render order, meter entries and the plug-in instances for
// slots that need new ones. An engine adopts the parts by moving its kept
// instances and delay states into them; afterwards the same object holds
// what was replaced, for the caller to destroy where it may.
//
// A live engine gets them from the playback side (LiveGraphBuilder) through
// a queue, so its audio thread never allocates, frees or creates a plug-in.
// An offline engine prepares them itself when the signature changes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/mix/signature.hpp"
#include "ostrel/mix/track_state.hpp"

namespace ostrel::mix {

// A plug-in instance made for one slot of a snapshot.
struct InstalledInstance {
  std::string plugin_id;
  std::unique_ptr<dsp::Plugin> instance;
  std::uint64_t track = 0;
  std::int64_t slot = 0;  // insert position or INSTRUMENT_SLOT
  std::uint64_t channel_count = 0;
};

// The delay points of a track.
enum class DelayPoint : std::uint8_t { Main = 0, Prefader = 1, Output = 2 };

// Longer compensation rings a live engine needs (see MixEngine::ring_requests).
struct DelayRingRequest {
  std::uint64_t track = 0;
  DelayPoint point = DelayPoint::Main;
  std::uint32_t channels = 0;
  std::uint64_t length = 0;
  friend bool operator==(const DelayRingRequest&, const DelayRingRequest&) = default;
};

// Rings made for a request; after MixEngine::install_delay_rings they hold
// the replaced rings (or the unused new ones).
struct DelayRings {
  std::uint64_t track = 0;
  DelayPoint point = DelayPoint::Main;
  ChannelBufferList rings;
};
// Zeroed rings for a request. Allocates.
DelayRings make_delay_rings(const DelayRingRequest& request);

struct GraphParts {
  GraphSignature signature;
  // The engine format the parts were made for.
  float sample_rate = 0.0f;
  std::uint32_t max_block = 0;
  ChannelBufferList main_buffers;
  model::ChannelFormat main_format{};
  std::map<std::uint64_t, std::unique_ptr<TrackState>> track_states;
  std::map<std::uint64_t, BusBuffer> bus_buffers;
  std::vector<std::size_t> render_order;
  // Storage the engine fills per block, reserved here.
  std::vector<std::uint64_t> aux_output_busses;
  std::vector<std::pair<std::size_t, TrackState*>> render_scratch;
  std::vector<DelayRingRequest> ring_requests;
  // One spare meter entry per track.
  std::map<std::uint64_t, TrackMeter> meter_spares;
  // New instances, taken by the slots they were made for.
  std::vector<InstalledInstance> instances;
  // Clip effect chains come prepared in the track states (live engines);
  // otherwise an engine creates them when a clip first plays.
  bool clip_chains_prepared = false;
  // (track, slot) whose stored state the new instance refused.
  std::vector<std::pair<std::uint64_t, std::int64_t>> state_rejected;

  // Plug-in instances these parts hold (after an adoption: every one the
  // engine let go of).
  std::size_t plugin_count() const;
  // Moves them out (for a caller that wants to reuse or inspect them).
  std::vector<std::unique_ptr<dsp::Plugin>> take_plugins();
};

// What an engine holds, as seen by whoever prepares its next parts: which
// slots have which instance, which clips have which effect instances.
struct GraphShadow {
  struct Slot {
    bool present = false;
    std::string plugin_id;
    std::uint64_t channels = 0;
    std::size_t param_capacity = 0;
  };
  struct Chain {
    std::uint64_t channels = 0;
    ClipEffectNeeds needs{};
    bool eq = false;
    bool comp = false;
  };
  struct Track {
    std::uint32_t channels = 0;
    std::vector<Slot> slots;
    Slot instrument;
    model::SharedSourceAudio sample;
    std::shared_ptr<const dsp::SampleData> sample_data;
    std::map<std::uint64_t, Chain> chains;
  };
  GraphSignature signature{};
  std::map<std::uint64_t, Track> tracks;
};

struct PrepareOptions {
  float sample_rate = 48000.0f;
  std::uint32_t max_block = 512;
  // Make instances for slots the shadow does not hold (instantiate_plugin).
  bool create_instances = true;
  // Prepare every clip's effect chain with the snapshot.
  bool prepare_clip_chains = false;
};

// Prepares the parts for `session` and updates `shadow` to what the engine
// will hold once it has adopted them. Allocates; may load plug-ins.
std::unique_ptr<GraphParts> prepare_graph(const model::Session& session, GraphShadow& shadow,
                                          const PrepareOptions& options);

// The playback side's half of a live engine: for each session snapshot it
// prepares the parts the engine needs, creating every plug-in and clip
// effect instance here, away from the audio thread.
class LiveGraphBuilder {
 public:
  // The engine's rate and maximum block (an engine at a new rate needs a new
  // builder, or reset()).
  LiveGraphBuilder(float sample_rate, std::uint32_t max_block);

  // Null when the engine's present graph already fits the snapshot (only
  // levels, parameters or automation changed): the snapshot can then be
  // rendered as it is.
  std::unique_ptr<GraphParts> prepare(const model::Session& session);
  // Forgets what the engine holds (a new engine starts empty).
  void reset();

  float sample_rate() const { return options_.sample_rate; }
  std::uint32_t max_block() const { return options_.max_block; }

 private:
  bool fits(const model::Session& session) const;

  PrepareOptions options_;
  GraphShadow shadow_;
};

// Non-return tracks in session order, then the
// Aux and Folder tracks by bus dependency (feeder depth on a cycle).
std::vector<std::size_t> compute_render_order(const model::Session& session);
// How many passes of feeders lead into the track at index x (8 on a cycle).
std::size_t feeder_depth(const model::Session& session, std::size_t x);

}  // namespace ostrel::mix
