// One track for one block, up to and including its fader: source, trim and
// polarity, inserts, solo and mute, the pre-fader copy, fader and mute
// automation.
#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels.hpp"
#include "track_kinds.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/mix/options.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::mix {
namespace {

using model::AutoParam;
using detail::has_prefader_send;
using model::TrackKind;
using platform::sat_add;

// The gap between 1.0f and the next float: a trim this close to 1 is not worth a pass over the
// buffers.
constexpr float kUnityTolerance = 1.1920929e-7f;

using SpanArray = std::array<std::span<float>, kMaxMixChannels>;

// The returned view points into `storage`, so the caller must keep that array alive as long as it
// uses the view. Channels past kMaxMixChannels are left out, and a buffer shorter than the block
// gives a shorter span.
std::span<const std::span<float>> spans_of(ChannelBufferList& buffers, SpanArray& storage, std::size_t frames) {
  const std::size_t n = std::min(buffers.size(), storage.size());
  for (std::size_t i = 0; i < n; ++i)
    storage[i] = std::span<float>(buffers[i].data(), std::min(frames, buffers[i].size()));
  return {storage.data(), n};
}

void zero_first(ChannelBufferList& buffers, std::size_t frames) {
  for (auto& b : buffers) std::fill_n(b.begin(), std::min(frames, b.size()), 0.0f);
}


// In Write mode the fader is the source of the volume, so the lane is passed over just as in Off.
bool reads_automation(const model::Track& track) {
  const auto mode = track.mixer.automation_mode;
  return mode != model::AutomationMode::Off && mode != model::AutomationMode::Write;
}

// The volume of a track at two positions: its lane when it reads automation
// and the lane has points, else its fader.
std::pair<float, float> volume_range(const model::Track& track, std::int64_t start, std::int64_t end) {
  const model::AutomationLane* lane = reads_automation(track) ? track.automation_lane(AutoParam::Tag::Volume) : nullptr;
  if (lane != nullptr && !lane->points.empty())
    return {lane->value_at(start, track.mixer.volume_db), lane->value_at(end, track.mixer.volume_db)};
  return {track.mixer.volume_db, track.mixer.volume_db};
}

// The first input channel of a Hardware route ("In 3-4" gives 2); 0 when
// the name holds no usable number.
std::uint64_t first_input_channel(const model::Route& route) {
  if (route.kind != model::Route::Kind::Hardware) return 0;
  // After the prefix is stripped, the text up to the first dash or space must be all digits, with
  // one leading plus allowed. "In 7" gives 6, while "In 0", "In x" and an empty name give 0.
  std::string_view s = route.hardware;
  while (s.starts_with("In ")) s.remove_prefix(3);
  const std::size_t stop = s.find_first_of("- ");
  std::string_view digits = s.substr(0, stop);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // A number too large for 64 bits is no number.
    if (__builtin_mul_overflow(number, 10u, &number) || __builtin_add_overflow(number, c - '0', &number)) return 0;
  }
  return number == 0 ? 0 : number - 1;
}

// Needs at least one input buffer, since the channel is taken modulo their number; render_track
// checks this before it calls. With 4 inputs, a stereo track on "In 3-4" reads channels 2 and 3,
// and one on "In 4" reads 3 and then wraps to 0. Reducing both terms first keeps a huge channel
// number from overflowing the sum.
void render_live_input(const model::Track& track, TrackState& state, const BlockInput& input, std::size_t frames) {
  const std::size_t inputs = input.input_buffers.size();
  const std::uint64_t f = first_input_channel(track.mixer.input);
  for (std::size_t c = 0; c < state.buffers.size(); ++c) {
    const auto& from = input.input_buffers[static_cast<std::size_t>((c % inputs + f % inputs) % inputs)];
    auto& to = state.buffers[c];
    const std::size_t n = std::min({frames, from.size(), to.size()});
    std::copy_n(from.begin(), n, to.begin());
  }
}

// The clip is mixed alone into the scratch buffers, run through its chain there and then added to
// the track. Running the chain on the track's own buffers would also process the clips mixed
// before it. New chains and scratch are made only when the block may allocate.
void render_clip_with_effects(const model::Session& session, const model::Clip& clip,
                              const ClipEffectSettings& settings, TrackState& state, const BlockInput& input,
                              std::int64_t start, std::size_t frames) {
  SpanArray track_spans;
  const auto track_view = spans_of(state.buffers, track_spans, frames);
  const std::size_t channels = state.buffers.size();
  auto found = state.clip_effects.find(clip.id);
  if (found == state.clip_effects.end() && input.may_allocate) {
    ClipEffectChain chain;
    chain.channels = channels;
    chain.rate = static_cast<float>(session.sample_rate);
    found = state.clip_effects.emplace(clip.id, std::move(chain)).first;
  }
  const bool scratch_fits =
      state.clip_scratch.size() == channels && !state.clip_scratch.empty() && state.clip_scratch[0].size() >= frames;
  if (!scratch_fits && input.may_allocate) {
    // The scratch is made as long as the track's spare buffer where that is longer than this
    // block, so a later, longer block can still fit without another allocation.
    const std::size_t length = std::max(state.spare_buffer.size(), frames);
    state.clip_scratch.assign(channels, std::vector<float>(length, 0.0f));
  }
  // A faulted chain keeps its clip silent until the engine's reset.
  if (found != state.clip_effects.end() && found->second.faulted) return;
  // A chain a live engine was not handed leaves the clip dry.
  if (found == state.clip_effects.end() ||
      !(state.clip_scratch.size() == channels && channels > 0 && state.clip_scratch[0].size() >= frames)) {
    mix_clip_audio(session.source_audio, clip, start, frames, track_view);
    return;
  }
  zero_first(state.clip_scratch, frames);
  SpanArray scratch_spans;
  const auto scratch_view = spans_of(state.clip_scratch, scratch_spans, frames);
  mix_clip_audio(session.source_audio, clip, start, frames, scratch_view);
  ClipEffectChain& chain = found->second;
  update_clip_effect_chain(chain, settings, input.may_allocate);
  // Returning before the add below keeps the failed output out of the track; the other clips
  // already in its buffers stay.
  if (!run_clip_effect_chain(chain, scratch_view, frames)) {
    ++state.fault_count;
    state.last_fault_slot = CLIP_EFFECT_SLOT;
    return;
  }
  for (std::size_t i = 0; i < std::min(channels, state.clip_scratch.size()); ++i) {
    const std::size_t n = std::min({state.buffers[i].size(), state.clip_scratch[i].size(), frames});
    for (std::size_t k = 0; k < n; ++k) state.buffers[i][k] += state.clip_scratch[i][k];
  }
}

void render_clips(const model::Session& session, const model::Track& track, TrackState& state,
                  const BlockInput& input, std::int64_t start, std::size_t frames) {
  const model::Playlist* playlist = track.active();
  if (playlist == nullptr) return;
  const std::int64_t block_end = sat_add(start, static_cast<std::int64_t>(frames));
  SpanArray spans;
  const auto view = spans_of(state.buffers, spans, frames);
  for (const auto& clip : playlist->clips) {
    if (clip.muted || !std::holds_alternative<model::AudioContent>(clip.content)) continue;
    // Both ranges exclude their end. For a block of 512 frames at 1000, a clip that starts at 1512
    // or ends at 1000 does not sound in it.
    if (!(clip.start < block_end && start < clip.end())) continue;
    if (auto settings = clip_effect_settings(session, clip.id, state.key_scratch)) {
      render_clip_with_effects(session, clip, *settings, state, input, start, frames);
    } else {
      mix_clip_audio(session.source_audio, clip, start, frames, view);
    }
  }
}

void render_bus_input(const model::Track& track, TrackState& state, const std::map<std::uint64_t, BusBuffer>& busses,
                      std::size_t frames) {
  if (track.mixer.input.kind != model::Route::Kind::Bus || busses.empty()) return;
  const auto found = busses.find(track.mixer.input.bus);
  if (found == busses.end()) return;
  const BusBuffer& bus = found->second;
  const std::size_t n = state.buffers.size();
  // When the track's format does not match the number of buffers it really has, a format is
  // derived from that number, so the matrix fits the buffers.
  const model::ChannelFormat destination =
      format_channel_count(track.format) == n ? track.format : model::ChannelFormat::from_channel_count(n);
  ChannelGainMatrix matrix;
  if (bus.format == destination && bus.buffers.size() == n) {
    matrix = identity_gain_matrix(n);
  } else if (bus.buffers.size() == 1 && n == 2) {
    // A mono bus goes to both sides of a stereo track at full level, without the centre
    // attenuation a pan law would apply.
    matrix.at(0, 0) = 1.0f;
    matrix.at(0, 1) = 1.0f;
  } else {
    PanInput pan;
    // A mono source sits in the centre; otherwise the two pan positions are hard left and hard
    // right, which keeps the sides apart.
    pan.pan = bus.buffers.size() == 1 ? std::array<float, 2>{0.0f, 0.0f} : std::array<float, 2>{-1.0f, 1.0f};
    matrix = surround_pan(bus.format, bus.buffers.size(), destination, n, pan, PanLaw::Minus3Db);
  }
  std::array<std::span<const float>, kMaxMixChannels> in{};
  const std::size_t ins = std::min(bus.buffers.size(), in.size());
  for (std::size_t i = 0; i < ins; ++i) in[i] = bus.buffers[i];
  SpanArray out;
  const auto out_view = spans_of(state.buffers, out, frames);
  apply_gain_matrix({in.data(), ins}, 0, frames, out_view, matrix, 1.0f);
}

// Solo implies a mute, except for a return whose input bus a soloed track
// feeds.
bool implied_mute(const model::Session& session, const model::Track& track, bool any_solo) {
  if (!any_solo || track.mixer.solo || track.mixer.solo_safe) return false;
  if (track.mixer.input.kind != model::Route::Kind::Bus) return true;
  const std::uint64_t bus = track.mixer.input.bus;
  const auto feeds = [bus](const model::Route& r) { return r.kind == model::Route::Kind::Bus && r.bus == bus; };
  // Only one step is followed: a soloed track must send or output straight to this bus. If track A
  // is soloed and sends to bus 5, a track whose input is bus 5 stays audible, but a further return
  // fed by that one is muted unless it is solo-safe.
  for (const auto& other : session.tracks) {
    if (!other.mixer.solo) continue;
    if (feeds(other.mixer.output)) return false;
    for (const auto& send : other.mixer.sends)
      if (send && feeds(send->target)) return false;
  }
  return true;
}

// The id must belong to a track of kind Vca. An id that matches nothing, or another kind of track,
// gives null, and the track then plays without a group offset.
const model::Track* vca_master(const model::Session& session, const model::Track& track) {
  if (!track.mixer.vca) return nullptr;
  for (const auto& t : session.tracks)
    if (t.id == *track.mixer.vca && t.kind == TrackKind::Vca) return &t;
  return nullptr;
}

}  // namespace

namespace detail {

namespace {
void prefetch_bytes(const void* p, std::size_t size) {
  const char* bytes = static_cast<const char*>(p);
  // Steps by 64 bytes, the usual cache line size, so each line is asked for about once.
  for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(bytes + at);
}
template <typename T>
void prefetch_object(const T* p) {
  prefetch_bytes(p, sizeof(T));
}
}  // namespace

// With many tracks the previous tracks' plug-ins push this track's insert
// records, slot states and plug-in objects out of the cache; asking for them
// all at once overlaps what would otherwise be one miss after another in the
// insert loop. The plug-in objects are asked for only when the slots are
// known to be near, since reading a slot's pointer waits for its line.
void prefetch_inserts(const model::Track& track, const TrackState& state, bool plugins) {
  const auto& inserts = track.mixer.inserts;
  const std::size_t n = std::min(inserts.size(), state.slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    prefetch_object(&inserts[i]);
    prefetch_object(&state.slots[i]);
  }
  if (!plugins) return;
  for (std::size_t i = 0; i < n; ++i)
    if (const dsp::Plugin* p = state.slots[i].instance.get()) __builtin_prefetch(p);
}

void prefetch_buffers(const TrackState& state, std::size_t frames) {
  for (const auto& buffer : state.buffers)
    prefetch_bytes(buffer.data(), std::min(frames, buffer.size()) * sizeof(float));
}

}  // namespace detail

float db_to_gain(float db) {
  // NaN and levels down to -144 dB become true silence. The cap at 200 dB, a gain of 10^10, keeps
  // the power finite. In between, 0 dB gives 1 and -20 dB gives 0.1.
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

// Sends the plug-in the parameters whose value differs from what it was last sent. Values come
// from the insert, or from an automation lane read at `position`, so an automated parameter moves
// once per block and not within it.
void apply_insert_params(SlotState& slot, const model::Insert& insert, const model::Track& track,
                         std::int64_t index, std::int64_t position, bool may_allocate) {
  if (!slot.instance) return;
  bool automated = false;
  // One scan finds out whether this slot has any lane with points, which saves a lane lookup per
  // parameter for the others. The range check matters because the index is narrowed to 8 bits
  // below.
  if (index >= 0 && index <= 255 && track.mixer.automation_mode != model::AutomationMode::Off) {
    for (const auto& lane : track.automation) {
      if (lane.param.tag == AutoParam::Tag::Plugin && lane.param.slot == index && !lane.points.empty()) {
        automated = true;
        break;
      }
    }
  }
  const std::size_t count = insert.params.size();
  // A live slot has room for its parameters; should the session hold
  // more, the ones beyond that room are sent every block.
  const std::size_t cached = may_allocate ? count : std::min(count, slot.last_params.capacity());
  // A changed count refills the cache with NaN, which ordinary values never match, so the
  // parameters are sent again. When allocation is not allowed the new size stays within the
  // capacity, so the assignment does not allocate.
  if (slot.last_params.size() != cached) slot.last_params.assign(cached, std::numeric_limits<float>::quiet_NaN());
  std::size_t j = 0;
  for (const auto& [id, stored] : insert.params) {
    float v = stored;
    if (automated) {
      const auto* lane = track.automation_lane(AutoParam::Tag::Plugin, static_cast<std::uint8_t>(index), id);
      if (lane != nullptr && !lane->points.empty()) v = lane->value_at(position, v);
    }
    if (j >= cached) {
      // With 10 parameters and room for 8, the last two have no remembered value to compare with.
      slot.instance->set_param(id, v);
    } else if (std::bit_cast<std::uint32_t>(v) != std::bit_cast<std::uint32_t>(slot.last_params[j])) {
      slot.instance->set_param(id, v);
      slot.last_params[j] = v;
    }
    ++j;
  }
}

dsp::TransportInfo transport_info_at(const model::Session& session, std::int64_t position, bool playing,
                                     bool recording) {
  const auto& map = session.tempo;
  double ticks = timebase::sample_to_tick_exact(map, position, session.sample_rate);
  // A position the tempo map cannot turn into a finite number is reported as tick 0, since
  // converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(ticks)) ticks = 0.0;
  std::int64_t t = 0;
  // The constant rounds up to 2^63 as a double, one more than the integer can hold, so values from
  // there on are clamped instead of cast.
  if (ticks >= 9223372036854775807.0) {
    t = platform::kI64Max;
  } else {
    // Rounding down rather than towards zero puts a position just before tick 0 in tick -1.
    t = static_cast<std::int64_t>(std::floor(std::max(ticks, -9223372036854775808.0)));
  }
  const timebase::MeterEvent meter = timebase::meter_at_tick(map, t);
  double bpm = 120.0;
  if (!map.tempos.empty()) {
    bpm = map.tempos.front().bpm;
    // The last tempo at or before the tick wins, which relies on the events being in tick order.
    // With 120 at tick 0 and 90 at tick 3840, tick 3839 gives 120 and tick 3840 gives 90. Before
    // the first event, the first tempo applies.
    for (const auto& ev : map.tempos)
      if (ev.tick <= t) bpm = ev.bpm;
  }
  const std::int64_t bar = map.tick_to_bar_beat(t).bar;
  dsp::TransportInfo info;
  info.tempo_bpm = bpm;
  info.position = position;
  info.seconds = static_cast<double>(position) / std::max<double>(session.sample_rate, 1.0);
  // There are 960 ticks to a beat. The unrounded ticks are used, so the beat position keeps its
  // fraction: tick 1440 is beat 1.5.
  info.beats = ticks / 960.0;
  info.bar_start_beats = static_cast<double>(timebase::bar_to_tick(map, bar)) / 960.0;
  // The map's own bar number is needed to find the bar's start, while the plug-in gets one less.
  info.bar_index = bar - 1;
  info.time_sig_numerator = meter.numerator;
  info.time_sig_denominator = meter.denominator;
  info.playing = playing;
  info.recording = recording;
  return info;
}

// Runs the numbered steps in place on the track's buffers, and their order matters. The pre-fader
// copy must come after the inserts and before the fader, and muting is settled in steps 6 and 8
// before the gains are worked out. Plug-in state, fault counts, latency and the mute flag are left
// in `state`. A track with no source still goes through all the steps, with silence.
void render_track(const model::Session& session, const model::Track& track, TrackState& state,
                  const std::map<std::uint64_t, BusBuffer>& busses, const BlockInput& input, std::int64_t start,
                  std::size_t frames, bool any_solo) {
  detail::prefetch_inserts(track, state, true);
  // 1. Clear.
  zero_first(state.buffers, frames);
  // 2. Transport.
  const dsp::TransportInfo ti =
      input.transport != nullptr ? *input.transport : transport_info_at(session, start, !input.stopped, input.recording);

  // 3. Source.
  switch (track.kind) {
    case TrackKind::Audio: {
      // An armed track hears its input while stopped or recording, but plays its clips during
      // plain playback; input_monitor selects the input in all three. Live input replaces the
      // clips and is not mixed with them.
      const bool monitoring = !input.input_buffers.empty() &&
                              (track.mixer.input_monitor ||
                               (track.mixer.record_arm && (input.stopped || input.recording)));
      if (monitoring) {
        render_live_input(track, state, input, frames);
      } else if (!input.stopped) {
        render_clips(session, track, state, input, start, frames);
      }
      break;
    }
    case TrackKind::Aux:
    case TrackKind::Folder: render_bus_input(track, state, busses, frames); break;
    case TrackKind::Midi:
    case TrackKind::Instrument: {
      SlotState& inst = state.instrument_slot;
      // Leaving here keeps the silence of step 1, so a stopped transport gives the instrument no
      // notes to play.
      if (input.stopped || !inst.instance || inst.faulted) break;
      if (track.instrument)
        apply_insert_params(inst, *track.instrument, track, INSTRUMENT_SLOT, start, input.may_allocate);
      inst.instance->set_transport(ti);
      play_instrument(session, track, state, start, frames);
      break;
    }
    case TrackKind::Master:
    case TrackKind::Vca:
    case TrackKind::Video: break;
  }

  // 4. Trim and polarity.
  float trim = db_to_gain(track.mixer.trim_db);
  if (track.mixer.phase_invert) trim = -trim;
  if (std::fabs(trim - 1.0f) > kUnityTolerance) {
    for (auto& b : state.buffers) {
      float* x = b.data();
      for (std::size_t i = 0, n = std::min(frames, b.size()); i < n; ++i) x[i] *= trim;
    }
  }

  // 5. Inserts.
  SpanArray spans;
  const auto view = spans_of(state.buffers, spans, frames);
  std::uint64_t latency = 0;
  float reduction = 0.0f;
  const auto& inserts = track.mixer.inserts;
  for (std::size_t i = 0; i < inserts.size() && i < state.slots.size(); ++i) {
    const auto& insert = inserts[i];
    SlotState& slot = state.slots[i];
    // A skipped insert passes the signal through unchanged and adds nothing to the track's latency
    // or gain reduction.
    if (!insert || !slot.instance || !insert->active || insert->bypass || slot.faulted) continue;
    apply_insert_params(slot, *insert, track, static_cast<std::int64_t>(i), start, input.may_allocate);
    slot.instance->set_transport(ti);
    slot.instance->process(view, frames);
    // One NaN or infinity would spread through the later inserts and the mix. The whole track is
    // silenced for the rest of this block, and the faulted slot is skipped from the next block on,
    // so the signal then passes around it.
    if (!all_finite(state.buffers, frames)) {
      zero_first(state.buffers, frames);
      slot.faulted = true;
      ++state.fault_count;
      state.last_fault_slot = static_cast<std::int64_t>(i);
      continue;
    }
    const std::uint64_t l = slot.instance->latency();
    // The sum sticks at the largest 64-bit value instead of wrapping to a small one, and is cut to
    // kMaxLatency after the loop.
    latency = l > ~std::uint64_t{0} - latency ? ~std::uint64_t{0} : latency + l;
    // The first insert that reports a reduction other than 0 is the one shown: reports of 0, 3 and
    // 6 give 3.
    if (reduction == 0.0f) reduction = slot.instance->gain_reduction_db();
  }
  state.gain_reduction_db = reduction;
  state.latency = std::min(latency, kMaxLatency);

  // 6. Solo, mute.
  state.muted = implied_mute(session, track, any_solo) || track.mixer.mute;

  // 7. Pre-fader copy.
  if (has_prefader_send(track)) {
    if (state.prefader_buffers.size() != state.buffers.size() && input.may_allocate)
      state.prefader_buffers.resize(state.buffers.size());
    for (std::size_t i = 0; i < state.prefader_buffers.size(); ++i) {
      auto& copy = state.prefader_buffers[i];
      // Clearing first keeps the capacity but drops the last block's audio, so a copy that cannot
      // be made is left empty rather than stale.
      copy.clear();
      if (i < state.buffers.size() && state.buffers[i].size() >= frames &&
          (input.may_allocate || copy.capacity() >= frames))
        copy.assign(state.buffers[i].begin(), state.buffers[i].begin() + static_cast<std::ptrdiff_t>(frames));
    }
  }

  // 8. Fader, trim lane and VCA, ramped over the block.
  const std::int64_t end = frames == 0 ? start : sat_add(start, static_cast<std::int64_t>(frames - 1));
  // Levels are read at the first and the last sample of the block: 1000 and 1511 for 512 frames at
  // 1000.
  auto [vs, ve] = volume_range(track, start, end);
  if (const auto* lane = track.automation_lane(AutoParam::Tag::Plugin, 255, "trim"); lane && !lane->points.empty()) {
    vs += lane->value_at(start, 0.0f);
    ve += lane->value_at(end, 0.0f);
  }
  // Levels add up in decibels, which multiplies the gains: a fader at -6 dB under a VCA at -6 dB
  // plays at -12 dB. A muted VCA mutes the track, and must do so before the gains below are
  // derived.
  if (const model::Track* vca = vca_master(session, track)) {
    const auto [ms, me] = volume_range(*vca, start, end);
    vs += ms;
    ve += me;
    if (vca->mixer.mute) state.muted = true;
  }
  // The cap of +12 dB applies to the sum of fader, trim lane and VCA, not to each of them.
  const float gs = state.muted ? 0.0f : db_to_gain(std::min(vs, 12.0f));
  const float ge = state.muted ? 0.0f : db_to_gain(std::min(ve, 12.0f));
  // A single frame has no ramp; the general case would divide by frames - 1, which is 0.
  if (frames == 1) {
    for (auto& b : state.buffers)
      if (!b.empty()) b[0] *= gs;
  } else if (frames > 1) {
    const float last = static_cast<float>(frames - 1);
    for (auto& b : state.buffers) {
      const std::size_t n = std::min(frames, b.size());
      float* x = b.data();
      if (gs == ge) {
        if (gs != 1.0f) detail::scale(x, gs, n);
      } else {
        // The ramp is linear in gain, not in decibels, and reaches both ends: from 1 to 0 over 5
        // frames it gives 1, 0.75, 0.5, 0.25 and 0.
        for (std::size_t k = 0; k < n; ++k) x[k] *= gs + (ge - gs) * static_cast<float>(k) / last;
      }
    }
  }

  // 9. Mute automation, sample by sample.
  if (track.mixer.automation_mode != model::AutomationMode::Off) {
    const auto* lane = track.automation_lane(AutoParam::Tag::Mute);
    if (lane != nullptr && !lane->points.empty()) {
      for (std::size_t k = 0; k < frames; ++k) {
        // A lane value of 0.5 or more mutes that sample. Reading the lane per sample puts the edge
        // of a mute exactly where it was drawn, not at a block boundary.
        if (lane->value_at(sat_add(start, static_cast<std::int64_t>(k)), 0.0f) < 0.5f) continue;
        for (auto& b : state.buffers)
          if (k < b.size()) b[k] = 0.0f;
        // The pre-fader copy was taken before this step, so it has to be silenced too, or the
        // muted passage would still reach the pre-fader sends.
        for (auto& b : state.prefader_buffers)
          if (k < b.size()) b[k] = 0.0f;
      }
    }
  }
}

}  // namespace ostrel::mix
