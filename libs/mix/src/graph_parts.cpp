// Preparing the allocating half of a graph rebuild for one snapshot, and the
// order in which the graph's tracks render.
#include "ostrel/mix/graph_parts.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "ostrel/mix/options.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/platform/log.hpp"
#include "track_kinds.hpp"

namespace ostrel::mix {
namespace {

using model::TrackKind;

// Builds everything a new graph needs that must be allocated: per-track buffers, plugin instances,
// clip effect chains, bus buffers and the render order. prepare_graph walks the session's tracks
// and compares each one with its GraphShadow entry, a record of which instances already exist.
// What still fits is left out of the parts, what does not is created, and the shadow is updated to
// match. LiveGraphBuilder owns such a shadow between calls and skips the rebuild when fits finds
// nothing that requires one. compute_render_order puts the other tracks before the returns and
// sorts the returns so that feeders come first.
constexpr std::size_t kParamRoom = 32;

using detail::is_return;

ChannelBufferList zeroed(std::size_t channels, std::size_t length) {
  return ChannelBufferList(channels, std::vector<float>(length, 0.0f));
}

// Empty buffers with room for a block (filled by copies during a block).
ChannelBufferList reserved(std::size_t channels, std::size_t length) {
  // The sizes stay zero; only capacity is taken, so a copy of up to length samples into a channel
  // does not allocate.
  ChannelBufferList list(channels);
  for (auto& b : list) b.reserve(length);
  return list;
}

void prepare_slot(SlotState& slot, const model::Insert& insert, std::uint64_t channels) {
  slot.wanted = true;
  slot.plugin_id = insert.plugin;
  slot.channel_count = channels;
  // Room for at least 32 values even when the insert has fewer, so a parameter list growing from 5
  // to 20 entries still fits this slot. The resulting capacity is what fits later compares with.
  slot.last_params.reserve(std::max(insert.params.size(), kParamRoom));
  // NaN compares unequal to every number, so an entry that has not been set can never pass for a
  // parameter's present value.
  slot.last_params.assign(insert.params.size(), std::numeric_limits<float>::quiet_NaN());
}

// Makes the slot's instance unless the engine keeps one that fits; true when
// it keeps one.
bool settle_slot(GraphShadow::Slot& shadow, const SlotState& slot, const model::Insert& insert,
                 std::uint64_t track_id, std::int64_t index, const PrepareOptions& options, GraphParts& parts) {
  // An instance is tied to both its plugin id and its channel count; a change in either one calls
  // for a new instance.
  const bool keep = shadow.present && shadow.plugin_id == slot.plugin_id && shadow.channels == slot.channel_count;
  if (keep) {
    // The slot state is new even though the instance stays, so the recorded capacity must be that
    // of the new last_params vector.
    shadow.param_capacity = slot.last_params.capacity();
    return true;
  }
  // Cleared before creation is tried. If instances are not wanted or creation fails, the slot
  // stays marked as absent and the next rebuild tries again.
  shadow = GraphShadow::Slot{};
  if (!options.create_instances) return false;
  std::optional<std::vector<std::uint8_t>> state;
  // Only external plugins get their saved state here; for other ids the state view stays empty.
  if (is_external_plugin_id(insert.plugin) && insert.state) state = model::base64_decode(*insert.state);
  std::optional<std::span<const std::uint8_t>> state_view;
  // The view points into the local vector, which therefore has to stay alive until
  // instantiate_plugin returns.
  if (state) state_view = std::span<const std::uint8_t>(*state);
  auto made = instantiate_plugin(insert.plugin, state_view, options.sample_rate, options.max_block,
                                 static_cast<std::uint32_t>(slot.channel_count));
  if (platform::Logger* logger = platform::current_logger();
      logger != nullptr && logger->enabled(platform::LogLevel::Debug, kLogTarget)) {
    platform::log_debug(kLogTarget, fmt::format("plugin instance for {} slot {}: {} ({} ch, created: {})", track_id,
                                                index, insert.plugin, slot.channel_count, made.has_value()));
  }
  if (!made) return false;
  if (made->state_rejected) parts.state_rejected.emplace_back(track_id, index);
  // The instance travels in the parts together with its track and slot index. The slot state
  // itself does not receive it here, and the shadow keeps only a description, no pointer.
  parts.instances.push_back(
      InstalledInstance{insert.plugin, std::move(made->instance), track_id, index, slot.channel_count});
  shadow = GraphShadow::Slot{true, insert.plugin, slot.channel_count, slot.last_params.capacity()};
  // A newly made instance also gives false. The instrument path depends on this to tell a kept
  // instrument, which may reuse its sample data, from a new one.
  return false;
}

std::shared_ptr<const dsp::SampleData> make_sample_data(const model::SharedSourceAudio& audio) {
  std::vector<std::span<const float>> channels;
  for (const auto& c : audio->audio.channels) channels.emplace_back(c);
  // The samples are not copied: the spans look into the source audio, and the shared pointer
  // passed with them keeps that memory alive. The audio must not be null.
  return std::make_shared<const dsp::SampleData>(std::shared_ptr<const void>(audio),
                                                 static_cast<float>(audio->audio.sample_rate), std::move(channels));
}

// The clips of the track's active playlist that carry effect settings.
template <typename Visit>
void for_each_effect_clip(const model::Session& session, const model::Track& track, Visit&& visit) {
  const model::Playlist* playlist = track.active();
  if (playlist == nullptr) return;
  for (const auto& clip : playlist->clips) {
    if (!std::holds_alternative<model::AudioContent>(clip.content)) continue;
    // A clip without settings is not visited at all, so it gets no chain and does not enter the
    // count made in fits.
    if (auto settings = clip_effect_settings(session, clip.id)) visit(clip.id, clip_effect_needs(*settings));
  }
}

void prepare_chains(const model::Session& session, const model::Track& track, TrackState& state,
                    GraphShadow::Track& shadow, bool same_channels, const PrepareOptions& options) {
  // Collected in a new map that replaces the old one at the end, so clips that are gone or have
  // lost their settings drop out of the shadow.
  std::map<std::uint64_t, GraphShadow::Chain> chains;
  const std::uint64_t channels = state.buffers.size();
  const auto rate = static_cast<float>(session.sample_rate);
  for_each_effect_clip(session, track, [&](std::uint64_t clip, ClipEffectNeeds needs) {
    ClipEffectChain chain;
    chain.channels = channels;
    chain.rate = rate;
    chain.needs = needs;
    GraphShadow::Chain held;
    // Effects are held over only if neither the track nor the recorded chain has changed its
    // channel count.
    if (same_channels) {
      const auto found = shadow.chains.find(clip);
      if (found != shadow.chains.end() && found->second.channels == channels) held = found->second;
    }
    // An effect stays recorded only while it is both held and still needed. Once it is no longer
    // needed the flag falls, and needing it again later creates a new one.
    GraphShadow::Chain next{channels, needs, held.eq && needs.eq, held.comp && needs.comp};
    if (options.create_instances) {
      // Only the missing effects are made. With an EQ held and both needed, just the compressor is
      // created, chain.eq stays null and next ends with both flags set. A failed creation leaves
      // its flag false, so it is tried again.
      if (needs.eq && !held.eq) next.eq = (chain.eq = make_clip_effect("eq_7band", rate, channels)) != nullptr;
      if (needs.comp && !held.comp) next.comp = (chain.comp = make_clip_effect("compressor", rate, channels)) != nullptr;
    }
    // For a repeated clip id, emplace keeps the first entry in both maps, so the chains and their
    // record stay in step.
    state.clip_effects.emplace(clip, std::move(chain));
    chains.emplace(clip, next);
  });
  shadow.chains = std::move(chains);
}

std::unique_ptr<TrackState> prepare_track(const model::Session& session, const model::Track& track,
                                          GraphShadow::Track& shadow, const PrepareOptions& options,
                                          GraphParts& parts) {
  auto state = std::make_unique<TrackState>();
  const std::uint32_t k = track_channel_count(session, track);
  const std::size_t block = options.max_block;
  // Must be read before shadow.channels is overwritten at the end of this function.
  const bool same_channels = shadow.channels == k;
  state->buffers = zeroed(k, block);
  state->prefader_buffers = reserved(k, block);
  state->spare_buffer.assign(block, 0.0f);
  state->clip_scratch = zeroed(k, block);
  state->route_scratch = reserved(k, block);
  state->key_scratch.reserve(kOptionKeyCapacity);

  const auto& inserts = track.mixer.inserts;
  state->slots.resize(inserts.size());
  // Shrinking forgets the slots past the end; growing adds slots marked absent, for which
  // instances will be made.
  shadow.slots.resize(inserts.size());
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    if (!inserts[i]) {
      // An emptied slot forgets its instance, so putting the same plugin back later makes a new
      // one.
      shadow.slots[i] = GraphShadow::Slot{};
      continue;
    }
    prepare_slot(state->slots[i], *inserts[i], k);
    settle_slot(shadow.slots[i], state->slots[i], *inserts[i], track.id, static_cast<std::int64_t>(i), options,
                parts);
  }

  bool instrument_kept = false;
  if (track.instrument) {
    // The instrument's channel count is derived from the track's and may differ from it, so it is
    // this count that decides whether the instance is kept.
    prepare_slot(state->instrument_slot, *track.instrument, instrument_channel_count(k));
    instrument_kept = settle_slot(shadow.instrument, state->instrument_slot, *track.instrument, track.id,
                                  INSTRUMENT_SLOT, options, parts);
  } else {
    shadow.instrument = GraphShadow::Slot{};
  }
  // The sample handed to the instrument; a new instrument starts without.
  model::SharedSourceAudio wanted;
  if (track.instrument && track.instrument->sample) {
    const auto found = session.source_audio.find(*track.instrument->sample);
    // A sample id that is not in the session leaves wanted null, and the instrument then gets no
    // sample data.
    if (found != session.source_audio.end()) wanted = found->second;
  }
  state->instrument_sample = wanted;
  if (wanted) {
    // The old sample data is reused only if the instrument was kept and the audio is the same
    // shared object; the comparison is by pointer, not by content.
    state->instrument_sample_data =
        (instrument_kept && shadow.sample == wanted && shadow.sample_data) ? shadow.sample_data
                                                                           : make_sample_data(wanted);
  }
  shadow.sample = wanted;
  shadow.sample_data = state->instrument_sample_data;

  if (options.prepare_clip_chains) {
    prepare_chains(session, track, *state, shadow, same_channels, options);
  } else if (!same_channels) {
    // When chains are not being prepared their record is left alone, unless the channel count
    // changed, because then none of them fits any more.
    shadow.chains.clear();
  }
  shadow.channels = k;
  return state;
}

}  // namespace

DelayRings make_delay_rings(const DelayRingRequest& request) {
  // The rings start at zero, so a position read before it has been written gives silence.
  return DelayRings{request.track, request.point, zeroed(request.channels, static_cast<std::size_t>(request.length))};
}

// Counts plugins in both places they can be: slots and clip chains of the track states, and the
// list of new instances that settle_slot fills.
std::size_t GraphParts::plugin_count() const {
  std::size_t n = 0;
  for (const auto& [id, state] : track_states) {
    for (const auto& slot : state->slots) n += slot.instance ? 1 : 0;
    n += state->instrument_slot.instance ? 1 : 0;
    for (const auto& [clip, chain] : state->clip_effects) n += (chain.eq ? 1 : 0) + (chain.comp ? 1 : 0);
  }
  for (const auto& p : instances) n += p.instance ? 1 : 0;
  return n;
}

// Ownership moves to the caller and the pointers left behind are null, so afterwards plugin_count
// gives 0 and a second call returns an empty list.
std::vector<std::unique_ptr<dsp::Plugin>> GraphParts::take_plugins() {
  std::vector<std::unique_ptr<dsp::Plugin>> out;
  for (auto& [id, state] : track_states) {
    for (auto& slot : state->slots)
      if (slot.instance) out.push_back(std::move(slot.instance));
    if (state->instrument_slot.instance) out.push_back(std::move(state->instrument_slot.instance));
    for (auto& [clip, chain] : state->clip_effects) {
      if (chain.eq) out.push_back(std::move(chain.eq));
      if (chain.comp) out.push_back(std::move(chain.comp));
    }
  }
  for (auto& p : instances)
    if (p.instance) out.push_back(std::move(p.instance));
  return out;
}

// Walks backwards from track x: each pass collects the busses the current set reads, then the
// returns that feed those busses. If A feeds B and B feeds x, the passes find B, then A, then
// nothing, and the result is 2.
std::size_t feeder_depth(const model::Session& session, std::size_t x) {
  const auto& tracks = session.tracks;
  std::vector<std::size_t> set{x};
  for (std::size_t passes = 0; passes < 8; ++passes) {
    std::set<std::uint64_t> read;
    for (std::size_t i : set)
      if (tracks[i].mixer.input.kind == model::Route::Kind::Bus) read.insert(tracks[i].mixer.input.bus);
    std::vector<std::size_t> feeders;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      // Only returns count as feeders, since all other tracks are rendered before any return.
      if (!is_return(tracks[i].kind)) continue;
      bool feeds = tracks[i].mixer.output.kind == model::Route::Kind::Bus && read.count(tracks[i].mixer.output.bus);
      for (const auto& send : tracks[i].mixer.sends)
        feeds = feeds || (send && send->target.kind == model::Route::Kind::Bus && read.count(send->target.bus));
      if (feeds) feeders.push_back(i);
    }
    if (feeders.empty()) return passes;
    set = std::move(feeders);
  }
  // Routing that loops back on itself never runs out of feeders, so the walk ends at 8, the same
  // depth that a chain of eight or more gets.
  return 8;
}

std::vector<std::size_t> compute_render_order(const model::Session& session) {
  const auto& tracks = session.tracks;
  std::vector<std::size_t> order;
  std::vector<std::size_t> returns;
  // Tracks that are not returns go straight into the order and keep their session order.
  for (std::size_t i = 0; i < tracks.size(); ++i) (is_return(tracks[i].kind) ? returns : order).push_back(i);

  // The distinct busses a track writes to. A track whose output and send both go to bus 5 lists it
  // once, so counting feeders up and counting them down again use the same number.
  auto targets = [&](std::size_t i) {
    std::vector<std::uint64_t> out;
    const auto add = [&out](const model::Route& r) {
      if (r.kind == model::Route::Kind::Bus && std::find(out.begin(), out.end(), r.bus) == out.end())
        out.push_back(r.bus);
    };
    add(tracks[i].mixer.output);
    for (const auto& send : tracks[i].mixer.sends)
      if (send) add(send->target);
    return out;
  };
  std::map<std::uint64_t, std::size_t> feeders;
  std::map<std::uint64_t, std::size_t> bus_level;
  for (std::size_t i : returns)
    for (std::uint64_t b : targets(i)) ++feeders[b];

  std::map<std::size_t, std::size_t> level;
  std::map<std::uint64_t, std::vector<std::size_t>> waiting;
  std::vector<std::size_t> work;
  for (std::size_t i : returns) {
    const auto& in = tracks[i].mixer.input;
    // A return waits only if its input bus is fed by at least one return; otherwise it is ready at
    // level 0.
    if (in.kind == model::Route::Kind::Bus && feeders[in.bus] > 0) {
      waiting[in.bus].push_back(i);
    } else {
      level[i] = 0;
      work.push_back(i);
    }
  }
  // The list grows while it is walked, so it is indexed; iterators would be invalidated by
  // push_back.
  for (std::size_t w = 0; w < work.size(); ++w) {
    const std::size_t x = work[w];
    for (std::uint64_t b : targets(x)) {
      bus_level[b] = std::max(bus_level[b], level[x] + 1);
      // The bus is complete once its last feeder has been handled, and only then is its level
      // final. With feeders at levels 0 and 2, the returns reading it get level 3.
      if (--feeders[b] == 0) {
        for (std::size_t t : waiting[b]) {
          level[t] = bus_level[b];
          work.push_back(t);
        }
      }
    }
  }
  // Returns in a routing loop, or behind one, never see their bus count reach zero and so are
  // missing from work. In that case the bounded feeder depth decides the order instead.
  if (work.size() == returns.size()) {
    // The stable sort keeps session order among returns of the same level.
    std::stable_sort(returns.begin(), returns.end(), [&](std::size_t a, std::size_t b) { return level[a] < level[b]; });
  } else {
    std::map<std::size_t, std::size_t> depth;
    for (std::size_t i : returns) depth[i] = feeder_depth(session, i);
    std::stable_sort(returns.begin(), returns.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
  }
  order.insert(order.end(), returns.begin(), returns.end());
  return order;
}

std::unique_ptr<GraphParts> prepare_graph(const model::Session& session, GraphShadow& shadow,
                                          const PrepareOptions& options) {
  auto parts = std::make_unique<GraphParts>();
  parts->signature = graph_signature(session);
  parts->sample_rate = options.sample_rate;
  parts->max_block = options.max_block;
  parts->main_format = main_format(session);
  parts->main_buffers = zeroed(main_channel_count(session), options.max_block);
  parts->clip_chains_prepared = options.prepare_clip_chains;

  std::map<std::uint64_t, GraphShadow::Track> tracks;
  for (const auto& track : session.tracks) {
    GraphShadow::Track held;
    // The entry is moved out, updated by prepare_track and stored in the new map. A track with no
    // entry starts from an empty one, so everything it needs is created.
    if (auto found = shadow.tracks.find(track.id); found != shadow.tracks.end()) held = std::move(found->second);
    parts->track_states[track.id] = prepare_track(session, track, held, options, *parts);
    parts->meter_spares.emplace(track.id, TrackMeter{});
    tracks[track.id] = std::move(held);
  }
  // Replacing the whole map drops the tracks that are no longer in the session.
  shadow.tracks = std::move(tracks);

  for (const auto& bus : session.busses)
    parts->bus_buffers[bus.id] = BusBuffer{zeroed(format_channel_count(bus.format), options.max_block), bus.format};
  // The order holds indices into session.tracks, not track ids, so it is valid only for this
  // snapshot's track list.
  parts->render_order = compute_render_order(session);
  // Adding entries up to these counts will not allocate.
  parts->aux_output_busses.reserve(session.busses.size() + session.tracks.size());
  parts->render_scratch.reserve(session.tracks.size());
  parts->ring_requests.reserve(3 * session.tracks.size() + 16);
  shadow.signature = parts->signature;
  return parts;
}

LiveGraphBuilder::LiveGraphBuilder(float sample_rate, std::uint32_t max_block) {
  // NaN, infinity, zero and negative rates all become 48000; the block size is held within 16 to
  // 16384, so 0 becomes 16.
  options_.sample_rate = std::isfinite(sample_rate) && sample_rate > 0.0f ? sample_rate : 48000.0f;
  options_.max_block = std::clamp<std::uint32_t>(max_block, 16, 16384);
  options_.create_instances = true;
  options_.prepare_clip_chains = true;
}

// With an empty record no slot counts as kept, so the next rebuild makes its instances anew.
void LiveGraphBuilder::reset() { shadow_ = GraphShadow{}; }

bool LiveGraphBuilder::fits(const model::Session& session) const {
  if (graph_signature(session) != shadow_.signature) return false;
  for (const auto& track : session.tracks) {
    const auto found = shadow_.tracks.find(track.id);
    if (found == shadow_.tracks.end()) return false;
    const GraphShadow::Track& held = found->second;
    // A slot without an instance sets no limit. Otherwise the parameters must fit the capacity
    // recorded when the slot was prepared.
    const auto room = [](const GraphShadow::Slot& slot, const model::Insert& insert) {
      return !slot.present || insert.params.size() <= slot.param_capacity;
    };
    for (std::size_t i = 0; i < track.mixer.inserts.size() && i < held.slots.size(); ++i)
      if (track.mixer.inserts[i] && !room(held.slots[i], *track.mixer.inserts[i])) return false;
    if (track.instrument && !room(held.instrument, *track.instrument)) return false;
    std::size_t chains = 0;
    bool same = true;
    for_each_effect_clip(session, track, [&](std::uint64_t clip, ClipEffectNeeds needs) {
      ++chains;
      const auto c = held.chains.find(clip);
      same = same && c != held.chains.end() && c->second.needs == needs;
    });
    // Both tests are needed: same catches new clips and changed needs, the count catches removed
    // ones. With clips 1 and 2 held and only clip 1 left, same stays true but 1 differs from 2.
    if (!same || chains != held.chains.size()) return false;
  }
  return true;
}

// Null means the current graph can stay. Otherwise the shadow already describes the returned parts
// as installed, so a caller that discards them must call reset, or later rebuilds will count those
// instances as kept.
std::unique_ptr<GraphParts> LiveGraphBuilder::prepare(const model::Session& session) {
  if (fits(session)) return nullptr;
  return prepare_graph(session, shadow_, options_);
}

}  // namespace ostrel::mix
