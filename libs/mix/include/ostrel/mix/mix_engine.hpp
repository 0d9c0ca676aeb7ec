#pragma once
// The mix engine: one immutable session snapshot rendered block by block,
// for the live callback and, with the same code, offline.
//
// Live use (the playback layer, see graph_parts.hpp): create the engine and
// set `realtime` and `click_enabled` off the audio thread, give it a pool;
// for each snapshot prepare its parts with a LiveGraphBuilder away from the
// audio thread and hand them over; on the audio thread call install_graph
// and send the parts (now holding what was replaced) back, then process().
// After each block drain `ring_requests` to the other side and install the
// rings it makes with install_delay_rings. Nothing on that thread allocates,
// frees, locks or blocks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/mix/graph_parts.hpp"
#include "ostrel/mix/pan_matrix.hpp"
#include "ostrel/mix/render_pool.hpp"
#include "ostrel/mix/signature.hpp"
#include "ostrel/mix/track_state.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix {

// last_fault_slot of a clip effect chain that produced a non-finite sample.
inline constexpr std::int64_t CLIP_EFFECT_SLOT = -2;

class MixEngine {
 public:
  // A rate that is finite and above 0 is used as given, anything else gives
  // 48000; the block is clamped to 16..16384.
  MixEngine(float sample_rate, std::uint32_t max_block);
  MixEngine(const MixEngine&) = delete;
  MixEngine& operator=(const MixEngine&) = delete;
  ~MixEngine();

  // Renders min(frames, max_block) frames at `position` into the first
  // frames of each output buffer.
  void process(const model::Session& session, std::int64_t position, std::size_t frames,
               std::span<const std::span<float>> outputs);

  // Rebuilds the graph when the session's routing signature changed.
  void sync_session(const model::Session& session);
  // Prepares and adopts parts in place (offline engines; a live engine that
  // was handed no parts for this snapshot, which then allocates and has no
  // instances but those installed).
  void rebuild_graph(const model::Session& session);
  // Adopts parts prepared for a snapshot: kept instances and delay states
  // move into them, then they become the engine's graph. Afterwards `parts`
  // holds everything replaced. Allocates nothing. False, and nothing
  // changed, for parts made for another rate or block size.
  bool install_graph(GraphParts& parts);
  // Every instance the engine holds, emptied out of it; the next block
  // rebuilds.
  std::vector<std::unique_ptr<dsp::Plugin>> carry_over();
  // Resets every instance, delay ring, held note and meter (play, stop,
  // locate).
  void reset_plugins();
  // While the transport is stopped and nothing is processed: lets every
  // instance that asked apply and report parameter changes (audio thread).
  void flush_idle_plugins();
  // Swaps longer rings into a track's delay; `rings` then holds the old ones
  // (or the unused new ones when the track or need is gone).
  void install_delay_rings(DelayRings& rings);
  // Moves the requests out into `into` (appending) and empties the list.
  void take_ring_requests(std::vector<DelayRingRequest>& into);

  // The output stage of one rendered track: meter, sends, output route.
  void route_track_output(const model::Track& track, TrackState& state, std::int64_t position, std::size_t n);

  // --- state read and set by the caller
  float sample_rate;
  std::uint32_t max_block;
  ChannelBufferList main_buffers;
  model::ChannelFormat main_format{model::ChannelFormat::Layout::Stereo};
  TrackMeter main_meter;
  std::vector<std::size_t> render_order;
  std::vector<std::uint64_t> aux_output_busses;
  ChannelBufferList input_buffers;
  // Instances let go of outside an adoption (rebuilds without prepared
  // parts); a live caller sends them back after the block.
  std::vector<std::unique_ptr<dsp::Plugin>> retired;
  std::vector<std::pair<std::size_t, TrackState*>> render_scratch;
  std::map<std::uint64_t, std::unique_ptr<TrackState>> track_states;
  std::map<std::uint64_t, BusBuffer> bus_buffers;
  std::map<std::uint64_t, TrackMeter> meters;
  std::vector<InstalledInstance> pending_instances;
  std::int64_t expected_position = 0;
  GraphSignature graph_signature{};
  std::uint64_t total_latency = 0;
  std::uint64_t source_latency = 0;
  std::uint64_t return_latency = 0;
  bool stopped = false;
  bool recording = false;
  bool click_enabled = false;
  bool realtime = false;
  PanLaw pan_law = PanLaw::Minus3Db;
  // Renders sources in parallel in a live engine; offline engines use their
  // own tasks. Without a pool a live engine renders one track after another.
  std::shared_ptr<RenderPool> pool;
  // Longer compensation rings a live engine waits for (drained by the caller).
  std::vector<DelayRingRequest> ring_requests;
  // Meter entries ready for tracks that have none yet.
  std::map<std::uint64_t, TrackMeter> meter_spares;
  // How many times the graph was adopted (for callers and tests).
  std::uint64_t rebuild_count = 0;

 private:
  struct BlockContext;
  static void render_source_task(void* context, std::size_t index);

  void transfer_state(std::uint64_t track_id, TrackState* old_state, TrackState& state, bool chains_prepared);
  bool make_slot(std::uint64_t track_id, std::int64_t slot, SlotState& state);
  bool pending_for(std::uint64_t track_id, std::int64_t slot) const;
  TrackMeter* meter_for(std::uint64_t track_id);
  void set_delay(TrackState& state, std::uint64_t track_id, DelayPoint point, std::uint64_t delay,
                 std::size_t channels);
  void render_sources(const model::Session& session, std::int64_t position, std::size_t n, bool any_solo);
  void render_sources_offline(BlockContext& ctx, std::size_t count);
  void compensate_latency(const model::Session& session, std::int64_t position);
  void run_masters(const model::Session& session, std::int64_t position, std::size_t n);

  const model::Session* last_session_ = nullptr;
  // Offline: whether the sources may render on the library's threads (asked
  // at the first parallel block; see render_sources_offline).
  enum class OfflineThreads : std::uint8_t { Unknown, Library, Caller };
  OfflineThreads offline_threads_ = OfflineThreads::Unknown;
  std::string key_scratch_;
  std::uint64_t next_spare_key_ = 0;
};

// Renders one track for one block up to its fader (no panning, no sends).
void render_track(const model::Session& session, const model::Track& track, TrackState& state,
                  const std::map<std::uint64_t, BusBuffer>& busses, const BlockInput& input, std::int64_t start,
                  std::size_t frames, bool any_solo);

// Sends the insert's stored (or automated) parameters that changed since
// the last call. `index` is the insert slot, or INSTRUMENT_SLOT (never
// automated).
void apply_insert_params(SlotState& slot, const model::Insert& insert, const model::Track& track,
                         std::int64_t index, std::int64_t position, bool may_allocate = true);

// The musical position of a sample for plug-ins.
dsp::TransportInfo transport_info_at(const model::Session& session, std::int64_t position, bool playing,
                                     bool recording);

// The MIDI playback offset of a track ("midi.offset.{id}"), in samples.
std::int64_t track_midi_offset(const model::EditState& edit, std::uint64_t track_id, std::string& scratch);

// The instrument path of a MIDI or Instrument track (called by render_track).
void play_instrument(const model::Session& session, const model::Track& track, TrackState& state,
                     std::int64_t start, std::size_t frames);

// A level in dB as a linear gain: NaN and levels at or below -144 give 0.
float db_to_gain(float db);

// The channel format a buffer count plays as when it does not match the
// track's own format.
model::ChannelFormat source_format(model::ChannelFormat format, std::size_t buffers);

// Writes the metronome click of the block into every buffer.
void render_click(const model::Session& session, std::int64_t start, std::size_t frames,
                  std::span<const std::span<float>> buffers);

}  // namespace ostrel::mix
