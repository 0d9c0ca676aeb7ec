// The block loop of the mixer and the adoption of prepared graphs.
#include "ostrel/mix/mix_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ostrel/logging/logger.hpp"
#include "ostrel/mix/options.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/thread.hpp"
#include "track_kinds.hpp"

namespace ostrel::mix {
namespace {

using model::TrackKind;

using detail::has_prefader_send;
using detail::is_return;
using detail::is_source;

// Testing against max - b keeps the check itself from overflowing. With a = max - 1 and b = 3, a
// is above max - 3, so the result is max instead of wrapping round to 1.
std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A buffer shorter than n is cleared to its own end; samples past n keep their old values.
void zero_first(ChannelBufferList& buffers, std::size_t n) {
  for (auto& b : buffers) std::fill_n(b.begin(), std::min(n, b.size()), 0.0f);
}

// Decides whether insert i takes part in this block. The session's insert list and the engine's
// slot list are separate and may differ in length, so both are bounds-checked first.
// insert_latency and run_masters both ask here, so a bypassed or faulted insert neither processes
// audio nor counts towards a master's latency.
bool eligible(const model::Track& track, const TrackState& state, std::size_t i) {
  if (i >= track.mixer.inserts.size() || i >= state.slots.size()) return false;
  const auto& insert = track.mixer.inserts[i];
  const SlotState& slot = state.slots[i];
  return insert && slot.instance && insert->active && !insert->bypass && !slot.faulted;
}

// The capped latency of a return or master track's eligible inserts, with
// their parameters brought up to date first (latency may depend on them).
std::uint64_t insert_latency(const model::Track& track, TrackState& state, std::int64_t position,
                             bool may_allocate) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    if (!eligible(track, state, i)) continue;
    apply_insert_params(state.slots[i], *track.mixer.inserts[i], track, static_cast<std::int64_t>(i), position,
                        may_allocate);
    // The sum saturates before the cap is applied. A wrapping sum of huge latencies could come out
    // small and slip under kMaxLatency.
    sum = sat_add_u64(sum, state.slots[i].instance->latency());
  }
  return std::min(sum, kMaxLatency);
}

// Moves a node into another map of unique keys.
template <typename Map>
void insert_spare(Map& spares, typename Map::node_type node, std::uint64_t& next_key) {
  // An extracted node can be given a new key without allocating. The counter gives each spare a
  // fresh key, because inserting a node whose key is already in the map would leave it out.
  node.key() = next_key++;
  node.mapped().clear();
  spares.insert(std::move(node));
}

}  // namespace

// What a render task needs to know about the current block. The pointers are borrowed from the
// callers' stack frames and are valid only while that block renders, so no task may keep them.
struct MixEngine::BlockContext {
  MixEngine* engine;
  const model::Session* session;
  const BlockInput* input;
  std::int64_t position;
  std::size_t n;
  bool any_solo;
};

// A rate that is NaN, infinite, zero or negative becomes 48000, and the block size is held to
// 16..16384, so a request for 8 gives 16. Callers must read max_block back rather than rely on the
// number they passed.
MixEngine::MixEngine(float rate, std::uint32_t block)
    : sample_rate(std::isfinite(rate) && rate > 0.0f ? rate : 48000.0f),
      max_block(std::clamp<std::uint32_t>(block, 16, 16384)) {
  // Two silent channels stand in for the main mix until install_graph swaps in buffers made for
  // the session.
  main_buffers.assign(2, std::vector<float>(max_block, 0.0f));
  key_scratch_.reserve(kOptionKeyCapacity);
}

MixEngine::~MixEngine() = default;

// Renders one entry of render_scratch. Several of these may run at once, in any order, so the
// results go into the entry's own TrackState and render_scratch itself must not change until all
// have finished.
void MixEngine::render_source_task(void* context, std::size_t index) {
  auto* ctx = static_cast<BlockContext*>(context);
  const auto& scratch = ctx->engine->render_scratch;
  const auto [track_index, state] = scratch[index];
  // The next track's slots arrive while this one renders (one after another
  // on this thread; a worker that takes it instead loses nothing).
  if (index + 1 < scratch.size())
    detail::prefetch_inserts(ctx->session->tracks[scratch[index + 1].first], *scratch[index + 1].second, false);
  render_track(*ctx->session, ctx->session->tracks[track_index], *state, ctx->engine->bus_buffers, *ctx->input,
               ctx->position, ctx->n, ctx->any_solo);
  // The peaks are taken here, on the thread that has just rendered the buffers and before
  // process() delays them in place. The ready flag is set after the values are filled in.
  TrackMeter::peak_values_of(state->buffers, ctx->n, state->rendered_peaks);
  state->rendered_peaks_ready = true;
}

// Looks for the track's meter, then re-keys a spare, and allocates a new one only when the engine
// is not realtime. A realtime engine without spares gets null, so callers must check the result.
TrackMeter* MixEngine::meter_for(std::uint64_t track_id) {
  auto it = meters.find(track_id);
  if (it != meters.end()) return &it->second;
  if (!meter_spares.empty()) {
    auto node = meter_spares.extract(meter_spares.begin());
    node.key() = track_id;
    node.mapped().clear();
    return &meters.insert(std::move(node)).position->second;
  }
  if (realtime) return nullptr;
  return &meters.emplace(track_id, TrackMeter{}).first->second;
}

// Sets one of a track's three delays. When the rings are too short, a realtime engine does not
// grow them here but queues a DelayRingRequest; take_ring_requests hands that out and
// install_delay_rings brings the finished rings back.
void MixEngine::set_delay(TrackState& state, std::uint64_t track_id, DelayPoint point, std::uint64_t delay,
                          std::size_t channels) {
  CompensationDelay& d = point == DelayPoint::Main       ? state.delay_main
                         : point == DelayPoint::Prefader ? state.delay_prefader
                                                         : state.delay_output;
  const auto growth = d.set_delay(delay, channels, !realtime);
  // Nothing to do if the delay fits, or if a request for this very length is already under way.
  // Without the second test the same request would be queued again in each block until the rings
  // arrive.
  if (!growth || d.requested_length() == growth->length) return;
  // push_back beyond the capacity would allocate. Leaving before mark_requested keeps the need on
  // record as unasked, so the next call tries again.
  if (ring_requests.size() >= ring_requests.capacity()) return;  // asked again next block
  ring_requests.push_back(DelayRingRequest{track_id, point, growth->channels, growth->length});
  d.mark_requested(growth->length);
}

// The order of the steps is part of the result. Sources render first because their latencies
// decide the delays, the delays run before the tracks are routed, returns run once the sources are
// on the busses, and the masters work on the finished main mix. Everything runs on the calling
// thread except the source rendering, which may be spread over others.
void MixEngine::process(const model::Session& session, std::int64_t position, std::size_t frames,
                        std::span<const std::span<float>> outputs) {
  // At most max_block frames are rendered per call. With max_block 512, a request for 1024 frames
  // yields 512, expected_position moves on by 512, and the rest of each output is left untouched.
  const std::size_t n = std::min<std::size_t>(frames, max_block);

  // 1. A jump of the play position releases every held note.
  if (position != expected_position && !track_states.empty()) {
    // This runs before sync_session, so the note-offs reach the instruments that are sounding now.
    // If the graph is then rebuilt, transfer_state carries reset_pending over to the new states.
    for (auto& [id, state] : track_states) {
      if (state->instrument_slot.instance) state->instrument_slot.instance->all_notes_off();
      state->sounding_notes.clear();
      state->reset_pending = true;
    }
  }
  expected_position = platform::sat_add(position, static_cast<std::int64_t>(n));

  // 2. Graph.
  sync_session(session);
  // Sessions are told apart by address, not by content. The test comes after sync_session so that
  // states installed by a rebuild in this same block are marked too.
  if (&session != last_session_) {
    last_session_ = &session;
    for (auto& [id, state] : track_states) state->snapshot_changed = true;
  }

  // 3. Clear the busses and the main mix.
  for (auto& [id, bus] : bus_buffers) zero_first(bus.buffers, n);
  zero_first(main_buffers, n);

  // 4.
  bool any_solo = false;
  // An inactive track's solo does not count; otherwise a track that is not rendered could affect
  // how the others are heard.
  for (const auto& t : session.tracks) any_solo = any_solo || (t.mixer.solo && !t.inactive);

  // 5-8. Sources.
  render_sources(session, position, n, any_solo);

  // 9. Latency compensation.
  compensate_latency(session, position);

  // 10. Compensation delays of the sources, then 11. their output stage.
  const bool compensate = session.edit.delay_compensation;
  // Each source is held back by what it lacks to the slowest one: with source_latency 512 and a
  // track latency of 128, its delay is 384. The prefader copy gets the same delay, so both stay in
  // step. With compensation off, source_latency is 0 and so are these delays.
  for (auto& [index, state] : render_scratch) {
    const model::Track& track = session.tracks[index];
    const std::size_t k = state->buffers.size();
    set_delay(*state, track.id, DelayPoint::Main, source_latency - std::min(source_latency, state->latency), k);
    state->delay_main.process(state->buffers, n);
    if (has_prefader_send(track)) {
      set_delay(*state, track.id, DelayPoint::Prefader, source_latency - std::min(source_latency, state->latency), k);
      state->delay_prefader.process(state->prefader_buffers, n);
    }
    // A track that goes straight to the main mix, or to a bus that a return feeds, must also wait
    // for the slowest return. With return_latency 40, the direct path is held back 40 samples and
    // meets the signal that went through the returns. A track sent to another bus gets 0 here.
    std::uint64_t d = 0;
    const auto& out = track.mixer.output;
    if (out.kind == model::Route::Kind::Main ||
        (out.kind == model::Route::Kind::Bus &&
         std::find(aux_output_busses.begin(), aux_output_busses.end(), out.bus) != aux_output_busses.end()))
      d = return_latency;
    set_delay(*state, track.id, DelayPoint::Output, d, k);
  }
  // Routing is a second pass, after the delays of all sources are set. The buffers of the track
  // two places ahead are prefetched while the current one is being mixed.
  for (std::size_t k = 0; k < render_scratch.size(); ++k) {
    if (k + 2 < render_scratch.size()) detail::prefetch_buffers(*render_scratch[k + 2].second, n);
    const auto& [index, state] = render_scratch[k];
    route_track_output(session.tracks[index], *state, position, n);
  }
  // The entries hold raw TrackState pointers, which must not outlive the block because a later
  // graph install replaces the states. clear() keeps the capacity that render_sources relies on.
  render_scratch.clear();

  // 13. Aux and Folder tracks in render order.
  const dsp::TransportInfo transport = transport_info_at(session, position, !stopped, recording);
  const BlockInput input{input_buffers, stopped, recording, !realtime, &transport};
  // Each return is rendered, delayed and routed before the next one starts, so a return that feeds
  // another has to come earlier in render_order.
  for (const std::size_t index : render_order) {
    if (index >= session.tracks.size()) continue;
    const model::Track& track = session.tracks[index];
    if (track.inactive || !is_return(track.kind)) continue;
    const auto found = track_states.find(track.id);
    if (found == track_states.end()) continue;
    TrackState& state = *found->second;
    if (state.spare_buffer.size() < max_block && !realtime) state.spare_buffer.resize(max_block, 0.0f);
    render_track(session, track, state, bus_buffers, input, position, n, any_solo);
    // Returns are aligned among themselves, as the sources were: with return_latency 256 and an
    // own latency of 64, the delay is 192.
    const std::uint64_t delay = compensate ? return_latency - std::min(return_latency, state.latency) : 0;
    set_delay(state, track.id, DelayPoint::Main, delay, state.buffers.size());
    state.delay_main.process(state.buffers, n);
    // No further output delay, since the main delay has already brought this return up to
    // return_latency.
    set_delay(state, track.id, DelayPoint::Output, 0, state.buffers.size());
    route_track_output(track, state, position, n);
  }

  // 14. Master tracks over the main mix.
  run_masters(session, position, n);

  // 15. Click.
  if (click_enabled && !stopped && session.edit.click &&
      (recording || !has_flag(session.edit, "click.only_during_record", key_scratch_))) {
    // The click is added after the masters, so their inserts and volume do not touch it, but it
    // still reaches the outputs and the main meter.
    std::array<std::span<float>, kMaxMixChannels> spans{};
    const std::size_t count = std::min(main_buffers.size(), spans.size());
    for (std::size_t c = 0; c < count; ++c) spans[c] = main_buffers[c];
    render_click(session, position, n, {spans.data(), count});
  }

  // 16. Outputs; non-finite samples never leave the engine.
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    std::span<float> out = outputs[o];
    const std::size_t m = std::min(n, out.size());
    if (o < main_buffers.size()) {
      const auto& src = main_buffers[o];
      for (std::size_t k = 0; k < m; ++k) {
        const float v = k < src.size() ? src[k] : 0.0f;
        out[k] = std::isfinite(v) ? v : 0.0f;
      }
    } else {
      // Outputs without a matching main channel are silenced, so the caller does not hear what the
      // memory held before.
      std::fill_n(out.begin(), m, 0.0f);
    }
  }

  // 17.
  main_meter.update(main_buffers, n, 0.0f);
}

// Collects the active source tracks into render_scratch, then renders them on the pool, through
// oneTBB or one by one. The list stays filled afterwards, because compensate_latency and the delay
// and routing passes of process() walk it.
void MixEngine::render_sources(const model::Session& session, std::int64_t position, std::size_t n,
                               bool any_solo) {
  render_scratch.clear();
  for (const std::size_t index : render_order) {
    // render_order holds indices into session.tracks, so each is checked against the session
    // passed for this block.
    if (index >= session.tracks.size()) continue;
    const model::Track& track = session.tracks[index];
    if (track.inactive || !is_source(track.kind)) continue;
    const auto found = track_states.find(track.id);
    if (found == track_states.end()) continue;
    // A realtime engine must not let the vector grow, so collecting stops when the reserved room
    // is used up. install_graph swaps in a list together with each new graph, and its capacity is
    // the limit here.
    if (render_scratch.size() == render_scratch.capacity() && realtime) break;
    render_scratch.emplace_back(index, found->second.get());
  }
  if (!realtime)
    for (auto& [index, state] : render_scratch)
      if (state->spare_buffer.size() < max_block) state->spare_buffer.resize(max_block, 0.0f);

  const dsp::TransportInfo transport = transport_info_at(session, position, !stopped, recording);
  const BlockInput input{input_buffers, stopped, recording, !realtime, &transport};
  // ctx, input and transport live in this stack frame, so every task must have finished by the
  // time the chosen path returns.
  BlockContext ctx{this, &session, &input, position, n, any_solo};
  const std::size_t count = render_scratch.size();
  // Up to three sources render on the calling thread, as does any number on a realtime engine
  // without a pool. From four on the work is shared out.
  if (count > 3 && realtime && pool) {
    pool->run(count, &MixEngine::render_source_task, &ctx);
  } else if (count > 3 && !realtime) {
    render_sources_offline(ctx, count);
  } else {
    for (std::size_t i = 0; i < count; ++i) render_source_task(&ctx, i);
  }
}

// oneTBB starts its threads when a loop first needs them, from its own
// threads as well, and a start the system refuses there ends the process.
// Where a process or task limit leaves no room for all of them (and one
// more, for whatever the program starts next), the sources render on the
// calling thread instead; the room is asked once per engine. A refusal that
// still reaches the calling thread leaves the unfinished sources to it.
void MixEngine::render_sources_offline(BlockContext& ctx, std::size_t count) {
  if (offline_threads_ == OfflineThreads::Unknown) {
    const auto wanted = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    offline_threads_ = platform::threads_could_start(wanted) ? OfflineThreads::Library : OfflineThreads::Caller;
  }
  // One byte per source, not vector<bool>: neighbouring bits would share a byte, and tasks writing
  // them at the same time would race.
  std::vector<std::uint8_t> done(count, 0);
  if (offline_threads_ == OfflineThreads::Library) {
    // The realtime mark belongs to a thread. Each task takes over the caller's mark while it
    // renders and then puts the thread's own back, since a library thread goes on to other work.
    const bool rt = logging::current_thread_is_realtime();
    try {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        const bool own = logging::current_thread_is_realtime();
        logging::set_current_thread_realtime(rt);
        render_source_task(&ctx, i);
        logging::set_current_thread_realtime(own);
        // Set last, so a source whose task did not finish stays 0 and is picked up by the loop
        // below.
        done[i] = 1;
      });
      return;
    } catch (const std::runtime_error&) {
      offline_threads_ = OfflineThreads::Caller;  // no thread to be had after all
    }
  }
  // Serves both cases: after a failed parallel run it renders what is still 0, and when threads
  // were ruled out beforehand it renders every source.
  for (std::size_t i = 0; i < count; ++i)
    if (!done[i]) render_source_task(&ctx, i);
}

// Works out the block's three latencies. Sources run side by side, so the largest counts; the same
// goes for returns; masters run one after another, so theirs add up. Sources of 100 and 300, a
// return of 50 and masters of 10 and 20 give 300 + 50 + 30 = 380. Needs render_scratch still
// filled by render_sources.
void MixEngine::compensate_latency(const model::Session& session, std::int64_t position) {
  // Cleared before the early return, so with compensation off the zeros and the empty list lead to
  // zero delays in process().
  aux_output_busses.clear();
  total_latency = source_latency = return_latency = 0;
  if (!session.edit.delay_compensation) return;
  std::uint64_t master = 0;
  for (const auto& track : session.tracks) {
    if (track.inactive) continue;
    if (!is_return(track.kind) && track.kind != TrackKind::Master) continue;
    const auto found = track_states.find(track.id);
    if (found == track_states.end()) continue;
    const std::uint64_t l = insert_latency(track, *found->second, position, !realtime);
    found->second->latency = l;
    if (track.kind == TrackKind::Master) master = sat_add_u64(master, l);
  }
  for (const auto& [index, state] : render_scratch) source_latency = std::max(source_latency, state->latency);
  // Also collects the busses that active returns feed, each once; process() uses the list to
  // decide which sources need the output delay. A realtime engine stops adding at the reserved
  // capacity instead of allocating.
  for (const auto& track : session.tracks) {
    if (!is_return(track.kind)) continue;
    const auto found = track_states.find(track.id);
    if (found != track_states.end()) return_latency = std::max(return_latency, found->second->latency);
    if (!track.inactive && track.mixer.output.kind == model::Route::Kind::Bus &&
        std::find(aux_output_busses.begin(), aux_output_busses.end(), track.mixer.output.bus) ==
            aux_output_busses.end() &&
        (!realtime || aux_output_busses.size() < aux_output_busses.capacity()))
      aux_output_busses.push_back(track.mixer.output.bus);
  }
  total_latency = sat_add_u64(sat_add_u64(master, source_latency), return_latency);
}

// Masters work in series on main_buffers: each copies the mix into its own buffers, runs its
// inserts there and writes the result back with its volume. A second master therefore hears the
// first one's output.
void MixEngine::run_masters(const model::Session& session, std::int64_t position, std::size_t n) {
  const dsp::TransportInfo ti = transport_info_at(session, position, !stopped, recording);
  for (const auto& track : session.tracks) {
    if (track.inactive || track.kind != TrackKind::Master) continue;
    const auto found = track_states.find(track.id);
    if (found == track_states.end()) continue;
    TrackState& state = *found->second;
    for (std::size_t c = 0; c < std::min(main_buffers.size(), state.buffers.size()); ++c) {
      if (main_buffers[c].size() >= n && state.buffers[c].size() >= n)
        std::copy_n(main_buffers[c].begin(), n, state.buffers[c].begin());
    }
    // The spans point into state.buffers, so the inserts work in place, and silencing those
    // buffers after a fault also silences what the next insert receives.
    std::array<std::span<float>, kMaxMixChannels> spans{};
    const std::size_t channels = std::min(state.buffers.size(), spans.size());
    for (std::size_t c = 0; c < channels; ++c)
      spans[c] = std::span<float>(state.buffers[c].data(), std::min(n, state.buffers[c].size()));
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
      if (!eligible(track, state, i)) continue;
      SlotState& slot = state.slots[i];
      apply_insert_params(slot, *track.mixer.inserts[i], track, static_cast<std::int64_t>(i), position, !realtime);
      slot.instance->set_transport(ti);
      slot.instance->process({spans.data(), channels}, n);
      // Checked after each insert, so the one that produced the bad sample is the one blamed. Its
      // slot is marked faulted, and eligible() then skips it in later blocks until reset_plugins
      // clears the mark or a new instance takes the slot.
      if (!all_finite(state.buffers, n)) {
        zero_first(state.buffers, n);
        slot.faulted = true;
        ++state.fault_count;
        state.last_fault_slot = static_cast<std::int64_t>(i);
      }
    }
    // Without a usable volume lane, and in Off or Write mode, the fader value holds for the whole
    // block. Otherwise the lane is read at the first and the last sample of the block.
    float start_db = track.mixer.volume_db;
    float end_db = start_db;
    const auto mode = track.mixer.automation_mode;
    if (mode != model::AutomationMode::Off && mode != model::AutomationMode::Write) {
      const auto* lane = track.automation_lane(model::AutoParam::Tag::Volume);
      if (lane != nullptr && !lane->points.empty()) {
        start_db = lane->value_at(position, start_db);
        end_db = lane->value_at(platform::sat_add(position, static_cast<std::int64_t>(n) - 1), end_db);
      }
    }
    const float g0 = db_to_gain(start_db);
    const float g1 = db_to_gain(end_db);
    for (std::size_t c = 0; c < std::min(state.buffers.size(), main_buffers.size()); ++c) {
      auto& main = main_buffers[c];
      const auto& own = state.buffers[c];
      const std::size_t m = std::min({n, main.size(), own.size()});
      for (std::size_t k = 0; k < m; ++k) {
        // The gain moves in a straight line from g0 at k = 0 to g1 at k = n - 1. For n = 5, from 1
        // to 0, sample 2 gets 1 - 2/4 = 0.5. A block of one sample would divide by zero, so it
        // takes g0.
        const float g = n == 1 ? g0 : g0 + (g1 - g0) * static_cast<float>(k) / static_cast<float>(n - 1);
        main[k] = g * own[k];
      }
    }
    if (TrackMeter* meter = meter_for(track.id)) {
      meter->update(main_buffers, n, 0.0f);
      meter->last_fault_slot = state.last_fault_slot;
      meter->fault_count = state.fault_count;
    }
  }
}

void MixEngine::sync_session(const model::Session& session) {
  // Called for each block, so the usual case must be cheap: equal signatures mean the installed
  // graph still fits and nothing is rebuilt.
  if (mix::graph_signature(session) == graph_signature) return;
  rebuild_graph(session);
}

namespace {

// Describes what the engine holds now, without moving any of it, so that prepare_graph can be told
// what is already there. Plugin instances appear only as present or absent.
GraphShadow shadow_of(const MixEngine& engine) {
  GraphShadow shadow;
  shadow.signature = engine.graph_signature;
  auto slot_shadow = [](const SlotState& s) {
    GraphShadow::Slot out;
    out.present = s.instance != nullptr;
    out.plugin_id = s.plugin_id;
    out.channels = s.channel_count;
    out.param_capacity = s.last_params.capacity();
    return out;
  };
  for (const auto& [id, state] : engine.track_states) {
    GraphShadow::Track& t = shadow.tracks[id];
    t.channels = static_cast<std::uint32_t>(state->buffers.size());
    for (const auto& s : state->slots) t.slots.push_back(slot_shadow(s));
    t.instrument = slot_shadow(state->instrument_slot);
    t.sample = state->instrument_sample;
    t.sample_data = state->instrument_sample_data;
    for (const auto& [clip, chain] : state->clip_effects)
      t.chains[clip] = GraphShadow::Chain{chain.channels, chain.needs, chain.eq != nullptr, chain.comp != nullptr};
  }
  return shadow;
}

}  // namespace

// Prepares and installs a graph within the calling thread. After install_graph, `parts` holds what
// was replaced. An offline engine lets that go with `parts` at the end, while a realtime one first
// moves the plugins into `retired`, so they are not destroyed here.
void MixEngine::rebuild_graph(const model::Session& session) {
  GraphShadow shadow = shadow_of(*this);
  PrepareOptions options;
  options.sample_rate = sample_rate;
  options.max_block = max_block;
  // A live engine never creates an instance itself.
  options.create_instances = !realtime;
  options.prepare_clip_chains = realtime;
  auto parts = prepare_graph(session, shadow, options);
  install_graph(*parts);
  if (realtime) {
    // Nothing prepared these parts for us: what was replaced goes back
    // through `retired`.
    for (auto& p : parts->take_plugins()) retired.push_back(std::move(p));
  }
}

// Asks whether an instance is waiting for the slot, whatever plugin it is. settle() uses this to
// give a newly delivered instance precedence over the one already running.
bool MixEngine::pending_for(std::uint64_t track_id, std::int64_t slot) const {
  for (const auto& p : pending_instances)
    if (p.instance && p.track == track_id && p.slot == slot) return true;
  return false;
}

bool MixEngine::make_slot(std::uint64_t track_id, std::int64_t slot, SlotState& state) {
  // The latest instance installed for the slot wins; earlier ones stay behind.
  for (auto it = pending_instances.rbegin(); it != pending_instances.rend(); ++it) {
    if (!it->instance || it->track != track_id || it->slot != slot) continue;
    // Only an instance made for the same plugin and channel count fits. A mismatch ends the
    // search, so an older pending instance is not tried in its place.
    if (it->plugin_id == state.plugin_id && it->channel_count == state.channel_count) {
      state.instance = std::move(it->instance);
      state.faulted = false;
      return true;
    }
    // Made for something else: handed back unused.
    it->track = 0;
    return false;
  }
  return false;
}

// Moves what can live on from a track's old state into its new one; old_state is null for a new
// track. Most of it is swapped or moved, so whatever the new state does not take stays in
// old_state, and install_graph hands that back with the parts.
void MixEngine::transfer_state(std::uint64_t track_id, TrackState* old_state, TrackState& state,
                               bool chains_prepared) {
  const bool same_channels = old_state != nullptr && old_state->buffers.size() == state.buffers.size();
  if (old_state != nullptr) {
    state.reset_pending = old_state->reset_pending;
    state.fault_count = old_state->fault_count;
    state.last_fault_slot = old_state->last_fault_slot;
    state.latency = old_state->latency;
    state.gain_reduction_db = old_state->gain_reduction_db;
    state.muted = old_state->muted;
    // Rings for another channel count would have to grow on this thread.
    if (same_channels || !realtime) {
      std::swap(state.delay_main, old_state->delay_main);
      std::swap(state.delay_prefader, old_state->delay_prefader);
      std::swap(state.delay_output, old_state->delay_output);
    }
  }

  // Fills one slot, from the old state or from the pending instances. It returns true only when
  // the old instance was kept, which is what decides below whether its notes and sample still
  // apply.
  auto settle = [&](SlotState& slot, SlotState* old_slot, std::int64_t index) {
    if (!slot.wanted) return false;
    const bool keep = old_slot != nullptr && old_slot->instance && old_slot->plugin_id == slot.plugin_id &&
                      old_slot->channel_count == slot.channel_count && !pending_for(track_id, index);
    if (!keep) {
      make_slot(track_id, index, slot);
      return false;
    }
    // A kept instance keeps its fault mark as well, so a graph change alone does not bring a
    // faulted plugin back; make_slot clears the mark for a new one.
    slot.instance = std::move(old_slot->instance);
    slot.faulted = old_slot->faulted;
    // The last parameters carry over only if their number is unchanged; otherwise the new slot
    // keeps the values it was prepared with.
    if (old_slot->last_params.size() == slot.last_params.size())
      std::copy(old_slot->last_params.begin(), old_slot->last_params.end(), slot.last_params.begin());
    return true;
  };

  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    SlotState* old_slot = old_state != nullptr && i < old_state->slots.size() ? &old_state->slots[i] : nullptr;
    settle(state.slots[i], old_slot, static_cast<std::int64_t>(i));
  }
  const bool instrument_kept =
      settle(state.instrument_slot, old_state != nullptr ? &old_state->instrument_slot : nullptr, INSTRUMENT_SLOT);

  // Notes and samples belong to the instrument that played them.
  if (instrument_kept) state.sounding_notes = old_state->sounding_notes;
  // The sample the instance holds at this moment, null for a fresh one. A kept instrument going
  // from sample A to B is given B, going from A to none is given null, and staying on A is left
  // alone. A fresh instrument with a sample gets it set.
  const model::SharedSourceAudio current = instrument_kept ? old_state->instrument_sample : nullptr;
  if (dsp::Plugin* inst = state.instrument_slot.instance.get()) {
    if (!state.instrument_sample && current) {
      inst->set_sample(nullptr);
    } else if (state.instrument_sample && state.instrument_sample != current) {
      inst->set_sample(state.instrument_sample_data);
    } else if (state.instrument_sample && instrument_kept) {
      // Same sample: keep the very object the instance holds.
      std::swap(state.instrument_sample_data, old_state->instrument_sample_data);
    }
  }

  // Clip effect chains were made for the old channel count; with another
  // count they go back.
  if (old_state != nullptr && same_channels) {
    if (!chains_prepared) {
      state.clip_effects.swap(old_state->clip_effects);
    } else {
      // With prepared chains, an old effect is taken over only where the new chain needs one and
      // has none, so effects prepared for this graph are not overwritten.
      for (auto& [clip, chain] : state.clip_effects) {
        const auto old = old_state->clip_effects.find(clip);
        if (old == old_state->clip_effects.end()) continue;
        if (chain.needs.eq && !chain.eq && old->second.eq) std::swap(chain.eq, old->second.eq);
        if (chain.needs.comp && !chain.comp && old->second.comp) std::swap(chain.comp, old->second.comp);
        chain.faulted = old->second.faulted;
      }
    }
  }
}

// Swaps a prepared graph in and leaves the old one in `parts` for the caller to dispose of. It
// returns false, with nothing changed, when the parts were made for another block size or rate.
bool MixEngine::install_graph(GraphParts& parts) {
  // Buffers of another length would be shorter than the blocks rendered.
  if (parts.max_block != max_block || parts.sample_rate != sample_rate) return false;
  ++rebuild_count;
  // During the loop pending_instances holds the instances that came with the parts, which is where
  // pending_for and make_slot look. The second swap puts the engine's own list back.
  pending_instances.swap(parts.instances);
  // Runs before the maps are swapped, while the old state and the new one can both be reached by
  // track id.
  for (auto& [id, state] : parts.track_states) {
    const auto old = track_states.find(id);
    transfer_state(id, old != track_states.end() ? old->second.get() : nullptr, *state, parts.clip_chains_prepared);
  }
  // Instances no slot took go back with the parts.
  pending_instances.swap(parts.instances);

  track_states.swap(parts.track_states);
  bus_buffers.swap(parts.bus_buffers);
  main_buffers.swap(parts.main_buffers);
  main_format = parts.main_format;
  render_order.swap(parts.render_order);
  aux_output_busses.swap(parts.aux_output_busses);
  // Only the capacity of the swapped-in list is wanted; compensate_latency fills it anew in each
  // block.
  aux_output_busses.clear();
  render_scratch.swap(parts.render_scratch);
  render_scratch.clear();
  // Requests still open carry over into the larger list.
  parts.ring_requests.clear();
  for (const auto& r : ring_requests)
    if (parts.ring_requests.size() < parts.ring_requests.capacity()) parts.ring_requests.push_back(r);
  ring_requests.swap(parts.ring_requests);

  // Takes over just enough spares for the tracks without a meter. With five tracks, three of them
  // metered, and one spare in hand, one more is moved. meter_for can then serve those tracks
  // without allocating.
  std::size_t missing = 0;
  for (const auto& [id, state] : track_states) missing += meters.count(id) == 0 ? 1 : 0;
  while (meter_spares.size() < missing && !parts.meter_spares.empty())
    insert_spare(meter_spares, parts.meter_spares.extract(parts.meter_spares.begin()), next_spare_key_);

  graph_signature = parts.signature;
  return true;
}

// Strips the engine of its plugins and passes their ownership to the caller: retired ones, those
// in the slots and those still pending. The track states stay behind with empty slots.
std::vector<std::unique_ptr<dsp::Plugin>> MixEngine::carry_over() {
  std::vector<std::unique_ptr<dsp::Plugin>> out;
  for (auto& p : retired) out.push_back(std::move(p));
  retired.clear();
  for (auto& [id, state] : track_states) {
    for (auto& slot : state->slots)
      if (slot.instance) out.push_back(std::move(slot.instance));
    if (state->instrument_slot.instance) out.push_back(std::move(state->instrument_slot.instance));
  }
  for (auto& p : pending_instances)
    if (p.instance) out.push_back(std::move(p.instance));
  pending_instances.clear();
  // Replaces the signature of the emptied graph, so that sync_session no longer takes it for the
  // session's graph and rebuilds it.
  graph_signature = GraphSignature::all_ones();
  return out;
}

// Brings plugins, delays and clip effects back to a fresh start without replacing any of them. It
// also clears the fault marks, so inserts that were shut off for bad output are tried again.
void MixEngine::reset_plugins() {
  for (auto& [id, state] : track_states) {
    for (auto& slot : state->slots) {
      if (!slot.instance) continue;
      slot.instance->reset();
      slot.faulted = false;
    }
    if (state->instrument_slot.instance) {
      state->instrument_slot.instance->all_notes_off();
      state->instrument_slot.instance->reset();
      state->instrument_slot.faulted = false;
    }
    state->sounding_notes.clear();
    state->reset_pending = true;
    for (CompensationDelay* d : {&state->delay_main, &state->delay_prefader, &state->delay_output}) {
      d->clear();
      // Rings asked for and lost on the way are asked for again.
      d->mark_requested(0);
    }
    for (auto& [clip, chain] : state->clip_effects) {
      if (chain.eq) chain.eq->reset();
      if (chain.comp) chain.comp->reset();
      chain.faulted = false;
    }
  }
  // Entries go to the spares, so the next blocks can meter without allocating.
  while (!meters.empty()) insert_spare(meter_spares, meters.extract(meters.begin()), next_spare_key_);
  main_meter.clear();
}

// Faulted plugins are passed over, so one that was shut off is not called here either.
void MixEngine::flush_idle_plugins() {
  for (auto& [id, state] : track_states) {
    for (auto& slot : state->slots)
      if (slot.instance && !slot.faulted) slot.instance->idle_flush();
    if (state->instrument_slot.instance && !state->instrument_slot.faulted) state->instrument_slot.instance->idle_flush();
  }
}

void MixEngine::install_delay_rings(DelayRings& rings) {
  const auto found = track_states.find(rings.track);
  // The track may have been removed between the request and the delivery; the rings then stay with
  // the caller.
  if (found == track_states.end()) return;
  TrackState& state = *found->second;
  CompensationDelay& d = rings.point == DelayPoint::Main       ? state.delay_main
                         : rings.point == DelayPoint::Prefader ? state.delay_prefader
                                                               : state.delay_output;
  d.adopt_rings(rings.rings);
}

// Copies the requests out instead of moving the vector, because clear() keeps the capacity and
// set_delay must be able to push without allocating.
void MixEngine::take_ring_requests(std::vector<DelayRingRequest>& into) {
  into.insert(into.end(), ring_requests.begin(), ring_requests.end());
  ring_requests.clear();
}

}  // namespace ostrel::mix
