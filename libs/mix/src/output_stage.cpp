// After a track has rendered: its meter, its sends into busses and its
// output into a bus or the main mix, each through a channel gain matrix.
// Runs only on the thread that calls process, in render order.
#include <algorithm>
#include <span>
#include <utility>

#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::mix {
namespace {

using model::AutoParam;
using Layout = model::ChannelFormat::Layout;

using ConstSpans = std::array<std::span<const float>, kMaxMixChannels>;
using Spans = std::array<std::span<float>, kMaxMixChannels>;

// Fills the caller's storage with read-only spans, so the result is valid only while both that
// storage and the buffers live unresized. Buffers past kMaxMixChannels are left out of the view.
std::span<const std::span<const float>> const_view(const ChannelBufferList& buffers, ConstSpans& storage) {
  const std::size_t n = std::min(buffers.size(), storage.size());
  for (std::size_t i = 0; i < n; ++i) storage[i] = buffers[i];
  return {storage.data(), n};
}

// Writable counterpart of const_view, with the same lifetime rule and the same cut at
// kMaxMixChannels. No samples are copied, so writes through the view land in the bus or main
// buffers.
std::span<const std::span<float>> view(ChannelBufferList& buffers, Spans& storage) {
  const std::size_t n = std::min(buffers.size(), storage.size());
  for (std::size_t i = 0; i < n; ++i) storage[i] = buffers[i];
  return {storage.data(), n};
}

// Chooses between one matrix for the whole block and one per segment. Automation that is off and a
// pan lane without points both count as no lane.
bool has_pan_lane(const model::Track& track) {
  if (track.mixer.automation_mode == model::AutomationMode::Off) return false;
  for (const auto& lane : track.automation)
    if (lane.param.tag == AutoParam::Tag::Pan && !lane.points.empty()) return true;
  return false;
}

// Floor division by 64 that also holds for negative positions.
std::int64_t segment_floor(std::int64_t p) { return p >= 0 ? p / 64 * 64 : -((-(p + 1)) / 64 + 1) * 64; }

}  // namespace

// Makes the format agree with the buffers that really exist, since surround_pan picks its rows by
// speaker label. A Stereo format with 6 buffers becomes Surround51; no buffers gives Mono, and
// more than 8 with no matching format gives Stereo. Fields other than the layout are kept.
model::ChannelFormat source_format(model::ChannelFormat format, std::size_t buffers) {
  if (format_channel_count(format) == buffers) return format;
  model::ChannelFormat f = format;
  switch (buffers) {
    case 0:
    case 1: f.layout = Layout::Mono; break;
    case 2: f.layout = Layout::Stereo; break;
    case 3: f.layout = Layout::Lcr; break;
    case 4: f.layout = Layout::Quad; break;
    case 5: f.layout = Layout::Surround50; break;
    case 6: f.layout = Layout::Surround51; break;
    case 7: f.layout = Layout::Surround70; break;
    case 8: f.layout = Layout::Surround71; break;
    default: f.layout = Layout::Stereo; break;
  }
  return f;
}

void MixEngine::route_track_output(const model::Track& track, TrackState& state, std::int64_t position,
                                   std::size_t n) {
  // 1. Meter: after the fader and the compensation delay, before the output delay.
  // Peaks measured right after the render hold when that delay changed nothing.
  const bool measured = std::exchange(state.rendered_peaks_ready, false) && state.delay_main.delay() == 0;
  if (TrackMeter* meter = meter_for(track.id)) {
    // The exchange cleared the ready flag even when a delay ruled the peaks out, so one render's
    // peaks cannot be reported again in a later block.
    if (measured)
      meter->update(std::span<const float>(state.rendered_peaks.data(),
                                           std::min<std::size_t>(state.buffers.size(), kMaxMixChannels)),
                    state.gain_reduction_db);
    else
      meter->update(state.buffers, n, state.gain_reduction_db);
    meter->last_fault_slot = state.last_fault_slot;
    meter->fault_count = state.fault_count;
  }
  const model::ChannelFormat format = source_format(track.format, state.buffers.size());

  // 2. Sends.
  const auto& sends = track.mixer.sends;
  for (std::size_t j = 0; j < sends.size(); ++j) {
    const auto& send = sends[j];
    // A muted track feeds no send, not even a pre-fader one.
    if (!send || send->mute || state.muted) continue;
    float level = send->level_db;
    // The lane index is a uint8_t. Without the 255 limit, send 256 would wrap to 0 and follow the
    // first send's lane.
    if (track.mixer.automation_mode != model::AutomationMode::Off && j <= 255) {
      const auto* lane = track.automation_lane(AutoParam::Tag::SendLevel, static_cast<std::uint8_t>(j));
      // The lane is read once, at the first sample of the block, so a send level is constant
      // within a block, unlike automated pan.
      if (lane != nullptr && !lane->points.empty()) level = lane->value_at(position, level);
    }
    const float g = db_to_gain(level);
    // Written as a negated test so that a NaN gain is skipped too, along with a gain of zero.
    if (send->target.kind != model::Route::Kind::Bus || !(g > 0.0f)) continue;
    const auto bus = bus_buffers.find(send->target.bus);
    if (bus == bus_buffers.end()) continue;
    const ChannelBufferList& source = send->pre_fader ? state.prefader_buffers : state.buffers;
    const std::size_t s = source.size();
    PanInput input;
    // Only a mono source uses the send's pan. The fixed pair -1 and 1 passes stereo straight
    // through: balance_gains(-1) is {1, 0} and balance_gains(1) is {0, 1}.
    input.pan = s == 1 ? std::array<float, 2>{send->pan, 0.0f} : std::array<float, 2>{-1.0f, 1.0f};
    // The send's own surround position wins over the track's, which is used only on request. With
    // neither, the matrix is built from the plain pan above.
    if (send->surround) {
      input.surround = send->surround;
    } else if (send->follow_main_pan && track.mixer.surround) {
      input.surround = track.mixer.surround;
    }
    const ChannelGainMatrix matrix =
        surround_pan(format, s, bus->second.format, bus->second.buffers.size(), input, pan_law);
    ConstSpans in;
    Spans out;
    // Adds to what the bus already holds, so several tracks and sends can share one bus.
    apply_gain_matrix(const_view(source, in), 0, n, view(bus->second.buffers, out), matrix, g);
  }

  // 3. Output route.
  ChannelBufferList* destination = nullptr;
  model::ChannelFormat destination_format{};
  if (track.mixer.output.kind == model::Route::Kind::Main) {
    destination = &main_buffers;
    destination_format = main_format;
  } else if (track.mixer.output.kind == model::Route::Kind::Bus) {
    const auto bus = bus_buffers.find(track.mixer.output.bus);
    // A missing output bus ends the routing here, after the meter and the sends have already been
    // served.
    if (bus == bus_buffers.end()) return;
    destination = &bus->second.buffers;
    destination_format = bus->second.format;
  } else {
    return;
  }

  // 4. Output delay, on a copy so the track's own buffers stay as metered.
  const ChannelBufferList* source = &state.buffers;
  if (state.delay_output.delay() > 0) {
    // In realtime the list keeps the size it has, because resizing could allocate.
    if (state.route_scratch.size() != state.buffers.size() && !realtime)
      state.route_scratch.resize(state.buffers.size());
    for (std::size_t i = 0; i < state.route_scratch.size(); ++i) {
      auto& copy = state.route_scratch[i];
      copy.clear();
      // A channel that is too short, or in realtime lacks capacity for n samples, is left empty.
      // With enough capacity, assign does not allocate.
      if (i < state.buffers.size() && state.buffers[i].size() >= n && (!realtime || copy.capacity() >= n))
        copy.assign(state.buffers[i].begin(), state.buffers[i].begin() + static_cast<std::ptrdiff_t>(n));
    }
    state.delay_output.process(state.route_scratch, n);
    source = &state.route_scratch;
  }
  // 5.
  if (n == 0) return;

  // 6-9. One segment, or one per 64 absolute samples while pan is automated.
  PanInput input;
  input.surround = track.mixer.surround;
  ConstSpans in;
  Spans out;
  const auto in_view = const_view(*source, in);
  const auto out_view = view(*destination, out);
  const std::size_t channels = source->size();
  if (!has_pan_lane(track)) {
    input.pan = {track.pan_at(0, position), track.pan_at(1, position)};
    const ChannelGainMatrix matrix =
        surround_pan(format, channels, destination_format, destination->size(), input, pan_law);
    apply_gain_matrix(in_view, 0, n, out_view, matrix, 1.0f);
    return;
  }
  std::size_t x = 0;
  // Segments follow the absolute timeline, so the pan steps do not depend on how the timeline is
  // cut into blocks. With position 100 and n 100, the ranges are 0-28, 28-92 and 92-100, with pan
  // read at 64, 128 and 192.
  while (x < n) {
    const std::int64_t at = platform::sat_add(position, static_cast<std::int64_t>(x));
    // Rounds towards minus infinity, so positions before zero share the same grid: -1 and -64 give
    // -64, and -65 gives -128.
    const std::int64_t p = segment_floor(at);
    const std::int64_t next = platform::sat_add(p, 64);
    std::size_t e = n;
    // Near the largest position the saturating add can leave next equal to at. Then e stays n and
    // the rest of the block is one segment.
    if (next > at) e = std::min<std::size_t>(n, x + static_cast<std::size_t>(next - at));
    if (e <= x) e = x + 1;
    // Read at the segment start, which may lie before this block, so both halves of a segment
    // split by a block edge get the same pan.
    input.pan = {track.pan_at(0, p), track.pan_at(1, p)};
    const ChannelGainMatrix matrix =
        surround_pan(format, channels, destination_format, destination->size(), input, pan_law);
    apply_gain_matrix(in_view, x, e, out_view, matrix, 1.0f);
    x = e;
  }
}

}  // namespace ostrel::mix
