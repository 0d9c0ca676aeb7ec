// The real-time render callback: commands in arrival order, blocks of at
// most 512 frames through the mixer at the session's rate, linear
// interpolation to the device (varispeed and rate conversion in one), loops,
// stop positions, live input while stopped, fold-down to the device's
// channels, and meters and transport published back.
#include "ostrel/playback/render.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/playback/record.hpp"

namespace ostrel::playback {
namespace {

using Layout = model::ChannelFormat::Layout;

// About 1/√2. A channel sent to both sides at this gain keeps its power, since 0.5 + 0.5 = 1.
constexpr float kG = 0.70710677f;

// Finds a channel label by exact, case-sensitive match. A label the table lacks is folded to
// silence, the same result as LFE gets.
std::pair<float, float> role_gains(std::string_view role) {
  struct Role {
    std::string_view name;
    float left, right;
  };
  static constexpr Role kRoles[] = {
      {"L", 1, 0},     {"R", 0, 1},     {"C", kG, kG},   {"LFE", 0, 0},   {"Ls", kG, 0},   {"Rs", 0, kG},
      {"Lc", 1, 0},    {"Rc", 0, 1},    {"Cs", 0.5f, 0.5f}, {"Lss", kG, 0}, {"Rss", 0, kG}, {"Lrs", kG, 0},
      {"Rrs", 0, kG},  {"Lw", 1, 0},    {"Rw", 0, 1},    {"Ltf", kG, 0},  {"Rtf", 0, kG},  {"Ltm", kG, 0},
      {"Rtm", 0, kG},  {"Ltr", kG, 0},  {"Rtr", 0, kG},
  };
  for (const auto& r : kRoles)
    if (r.name == role) return {r.left, r.right};
  return {0.0f, 0.0f};
}

// The finite test has to come first: std::clamp gives NaN back unchanged because every comparison
// with it is false. An infinity becomes silence here, not full scale.
float clean(float v) {
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, -1.0f, 1.0f);
}

bool monitoring(const model::Session& session) {
  for (const auto& t : session.tracks)
    if (t.mixer.record_arm || t.mixer.input_monitor) return true;
  return false;
}

// The fault slots cross over as their 64-bit patterns (the GUI compares
// them with these constants).
static_assert(static_cast<std::uint64_t>(mix::INSTRUMENT_SLOT) == kInstrumentSlot);

// Copies at most as many peaks as `to` has room for. Values past `channels` keep what an earlier
// reading left, so readers must stop at `channels`. Without track fields the fault and
// gain-reduction fields are set to zero rather than left stale.
void copy_reading(const mix::TrackMeter& from, MeterReading& to, bool with_track_fields) {
  const auto peaks = from.peaks();
  to.channels = static_cast<std::uint32_t>(std::min(peaks.size(), to.values.size()));
  std::copy_n(peaks.begin(), to.channels, to.values.begin());
  to.peak_left = from.peak_left;
  to.peak_right = from.peak_right;
  to.fault_slot = with_track_fields ? static_cast<std::uint64_t>(from.last_fault_slot) : 0;
  to.fault_count = with_track_fields ? from.fault_count : 0;
  to.gain_reduction = with_track_fields ? from.gain_reduction_db : 0.0f;
}

}  // namespace

// Channels the live engine renders. Mono and a missing output path both give 2. Ambisonics gives
// (order + 1)², so order 3 makes 16, with order 0 taken as 1 and orders above 7 as 7; a count
// beyond kFoldChannels falls back to 2.
std::uint32_t output_channel_count(const model::Session& session) {
  if (session.outputs.empty()) return 2;
  const model::ChannelFormat format = session.outputs.front().format;
  if (format.layout == Layout::Mono) return 2;
  if (format.is_ambisonics()) {
    const std::uint32_t order = format.order == 0 ? 1 : std::min<std::uint32_t>(format.order, 7);
    const std::uint32_t n = order + 1;
    return n * n <= kFoldChannels ? n * n : 2;
  }
  return format.channels();
}

// Gains that write_device_frame uses when the mix has more channels than the device. Ambisonics
// keeps only its first channel, equally on both sides. Mono, no path, or ambisonics already
// reduced to 2 channels pass the first two channels straight to left and right.
FoldMap stereo_fold_map(const model::Session& session) {
  FoldMap fold{};
  const bool has_path = !session.outputs.empty();
  const model::ChannelFormat format = has_path ? session.outputs.front().format : model::ChannelFormat(Layout::Stereo);
  if (has_path && format.is_ambisonics() && output_channel_count(session) > 2) {
    fold[0] = {kG, kG};
  } else if (has_path && !format.is_ambisonics() && format.layout != Layout::Mono) {
    const std::size_t n = std::min<std::size_t>(format.channels(), kFoldChannels);
    for (std::size_t i = 0; i < n; ++i) fold[i] = role_gains(format.channel_label(i));
  } else {
    fold[0] = {1.0f, 0.0f};
    fold[1] = {0.0f, 1.0f};
  }
  return fold;
}

// Writes one device frame. With at least as many device channels as mix channels, each goes to its
// own and the rest are zero. Otherwise everything is folded to two: 6 channels on a 4-channel
// device sound on the first two only, and the other two are silent.
void write_device_frame(std::span<const float> values, const FoldMap& fold, bool sounding, std::size_t channels,
                        std::span<float> frame) {
  const std::size_t m = values.size();
  const std::size_t d = std::max<std::size_t>(channels, 1);
  if (d >= m) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = sounding && i < m ? clean(values[i]) : 0.0f;
    return;
  }
  float left = 0.0f;
  float right = 0.0f;
  if (sounding) {
    // A two-channel mix is already left and right, so the fold map is not consulted. This point is
    // reached only for a one-channel device.
    if (m == 2) {
      left = values[0];
      right = values[1];
    } else {
      for (std::size_t i = 0; i < std::min(m, kFoldChannels); ++i) {
        left += values[i] * fold[i].first;
        right += values[i] * fold[i].second;
      }
    }
  }
  if (frame.empty()) return;
  if (channels > 1) {
    frame[0] = clean(left);
    if (frame.size() > 1) frame[1] = clean(right);
    for (std::size_t i = 2; i < frame.size(); ++i) frame[i] = 0.0f;
  } else {
    // One device channel gets the mean of both sides, so 0.8 and 0.4 give 0.6, and two full-scale
    // sides do not clip.
    frame[0] = clean(0.5f * left + 0.5f * right);
  }
}

// The spans point into the vectors of `data`, so none of those may be resized or replaced
// afterwards.
OutputBuffers::OutputBuffers(std::size_t channels) : data(channels, std::vector<float>(kRenderBlock, 0.0f)) {
  for (auto& d : data) spans.emplace_back(d);
}

std::unique_ptr<mix::MixEngine> make_live_engine(float sample_rate, std::shared_ptr<mix::RenderPool> pool) {
  auto engine = std::make_unique<mix::MixEngine>(sample_rate, static_cast<std::uint32_t>(kRenderBlock));
  engine->realtime = true;
  engine->click_enabled = true;
  engine->pool = std::move(pool);
  return engine;
}

RenderContext::RenderContext(std::shared_ptr<RenderPipes> pipes, std::shared_ptr<PlaybackStatus> status,
                             SharedSession session, double device_rate, std::shared_ptr<mix::RenderPool> pool)
    : pipes_(std::move(pipes)),
      status_(std::move(status)),
      session_(std::move(session)),
      engine_(make_live_engine(static_cast<float>(session_->sample_rate), std::move(pool))),
      outputs_(std::make_unique<OutputBuffers>(output_channel_count(*session_))),
      fold_(stereo_fold_map(*session_)),
      device_rate_(device_rate) {}

RenderContext::~RenderContext() = default;

// Pushes directly only when nothing is held, so objects go back in the order they were released.
// `held_` is not bounds-checked here: callers make sure there is room. A failed push has to leave
// `back` intact, since it is moved into `held_` next.
void RenderContext::send_back(ReturnedObjects&& back) {
  if (held_count_ == 0 && pipes_->returns.push(std::move(back))) return;
  held_[held_count_++] = std::move(back);
}

// Sends held objects oldest first and closes the gap. With three held and room for one, entries 1
// and 2 move to 0 and 1 and the count becomes 2.
void RenderContext::flush_held() {
  std::size_t sent = 0;
  while (sent < held_count_ && pipes_->returns.push(std::move(held_[sent]))) ++sent;
  if (sent == 0) return;
  for (std::size_t i = sent; i < held_count_; ++i) held_[i - sent] = std::move(held_[i]);
  held_count_ -= sent;
}

// With no room left in `held_`, the retired objects stay in the engine and a later call tries
// again.
void RenderContext::send_retired() {
  if (engine_->retired.empty() || held_count_ >= kHeldReturns) return;
  ReturnedObjects back;
  back.retired.swap(engine_->retired);
  send_back(std::move(back));
}

// Pushes copies, so a request that finds the queue full is still in the engine's list. Only the
// sent ones are erased from the front; the rest wait for the next rendered block.
void RenderContext::send_ring_requests() {
  auto& requests = engine_->ring_requests;
  std::size_t sent = 0;
  while (sent < requests.size() && pipes_->ring_requests.push(mix::DelayRingRequest(requests[sent]))) ++sent;
  if (sent > 0) requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(sent));
}

void RenderContext::publish_transport() { status_->publish_transport(transport_seq_, playing_); }

// Applies one command by swapping. What the command replaces is moved into `back`, so that it is
// not destroyed on the audio thread.
void RenderContext::apply(AudioCommand& command, ReturnedObjects& back, bool& session_arrived) {
  using Kind = AudioCommand::Kind;
  switch (command.kind) {
    case Kind::Play: {
      transport_seq_ = command.seq;
      stop_at_ = command.stop_at;
      loop_range_.reset();
      // A loop needs at least 65 frames: 0 to 64 is dropped and plays straight on, 0 to 65 is
      // kept. The saturating difference keeps extreme positions from overflowing.
      if (command.loop_range &&
          platform::sat_sub(command.loop_range->second, command.loop_range->first) >= 65)
        loop_range_ = command.loop_range;
      position_ = command.from;
      playing_ = true;
      // Drops what is left of the last block, so the next device frame has to render from the new
      // position.
      avail_ = 0;
      read_pos_ = 0.0;
      engine_->reset_plugins();
      status_->position.store(position_, std::memory_order_relaxed);
      break;
    }
    case Kind::Stop:
      transport_seq_ = command.seq;
      playing_ = false;
      stop_at_.reset();
      loop_range_.reset();
      engine_->reset_plugins();
      break;
    // Only the position moves: playing, the stop position and the loop stay as they are.
    case Kind::Locate:
      transport_seq_ = command.seq;
      position_ = command.from;
      avail_ = 0;
      read_pos_ = 0.0;
      engine_->reset_plugins();
      status_->position.store(position_, std::memory_order_relaxed);
      break;
    case Kind::Recording:
      recording_ = command.recording;
      break;
    case Kind::Input:
      std::swap(input_, command.input);
      back.input = std::move(command.input);
      if (command.input_buffers) {
        std::swap(engine_->input_buffers, *command.input_buffers);
        back.input_buffers = std::move(command.input_buffers);
      }
      break;
    case Kind::Session:
      // The old engine goes back whole, with its plug-in instances.
      if (command.engine) {
        // The engine is exchanged before the parts are installed, so parts in the same command go
        // into the new engine.
        std::swap(engine_, command.engine);
        back.engine = std::move(command.engine);
      }
      if (command.parts) {
        engine_->install_graph(*command.parts);
        back.parts = std::move(command.parts);
      }
      if (command.outputs) {
        std::swap(outputs_, command.outputs);
        back.outputs = std::move(command.outputs);
        // The new buffers do not hold the frames counted in `avail_`, so reading starts with a
        // fresh block.
        avail_ = 0;
        read_pos_ = 0.0;
      }
      fold_ = command.fold;
      std::swap(session_, command.session);
      back.session = std::move(command.session);
      session_arrived = true;
      break;
    case Kind::DelayRings:
      if (command.rings) {
        engine_->install_delay_rings(*command.rings);
        back.rings = std::move(command.rings);
      }
      break;
  }
}

// Stops when the command queue is empty or a return had to be held. A full return queue therefore
// delays commands to a later callback and loses none.
void RenderContext::take_commands(bool& session_arrived) {
  flush_held();
  // A command is taken only while nothing waits to go back, so what it
  // releases always finds room.
  while (held_count_ == 0) {
    AudioCommand command;
    if (!pipes_->commands.pop(command)) break;
    ReturnedObjects back;
    apply(command, back, session_arrived);
    if (!back.empty()) send_back(std::move(back));
  }
}

void RenderContext::clear_meters() {
  // Never waits for a reader of the meters. While idle this runs in each callback, so a missed
  // clearing is made up soon after.
  std::unique_lock lock(status_->meters_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  status_->output_meter.clear();
  for (auto& [id, meter] : status_->track_meters) {
    meter.reading.clear();
    meter.rendered = false;
  }
}

void RenderContext::publish_meters() {
  std::unique_lock lock(status_->meters_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  copy_reading(engine_->main_meter, status_->output_meter, false);
  for (const auto& [id, meter] : engine_->meters) {
    const auto found = status_->track_meters.find(id);
    if (found == status_->track_meters.end()) continue;  // made with the next snapshot
    copy_reading(meter, found->second.reading, true);
    found->second.rendered = true;
  }
}

// Renders at most `block` frames, cut so that a block never crosses the loop end or the stop
// position. Looping 0 to 1000 from position 900 with a block of 512 renders 100 frames; the next
// call wraps to 0. A loop takes precedence over a stop position.
void RenderContext::render_block(std::size_t block) {
  std::size_t n = block;
  if (loop_range_) {
    const auto [start, end] = *loop_range_;
    if (position_ >= end) position_ = start;
    n = static_cast<std::size_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(platform::sat_sub(end, position_), 1),
                               static_cast<std::int64_t>(block)));
  } else if (stop_at_) {
    const std::int64_t d = platform::sat_sub(*stop_at_, position_);
    if (d <= 0) {
      playing_ = false;
      stop_at_.reset();
      publish_transport();
      for (auto& b : outputs_->data) std::fill(b.begin(), b.end(), 0.0f);
      // The silent buffers count as a full block, which ends the caller's wait for frames.
      avail_ = kRenderBlock;
      return;
    }
    n = static_cast<std::size_t>(std::min<std::int64_t>(d, static_cast<std::int64_t>(block)));
  }
  if (input_) {
    const std::uint64_t k = std::max<std::uint64_t>(input_->channels(), 1);
    // The buffers come sized with the queue; without them the block stays
    // without input rather than allocate here.
    if (engine_->input_buffers.size() == k) input_->read_into(engine_->input_buffers, n, session_->sample_rate);
  }
  engine_->stopped = !playing_;
  engine_->recording = recording_;
  engine_->process(*session_, position_, n, outputs_->spans);
  send_ring_requests();
  send_retired();
  avail_ = n;
  publish_meters();
  // While stopped, blocks are still rendered for live input, but the position holds still.
  if (playing_) {
    position_ = platform::sat_add(position_, static_cast<std::int64_t>(n));
    status_->position.store(position_, std::memory_order_relaxed);
  }
}

// Commands come first, so that the session, the engine and the transport state are settled before
// a frame is rendered. Then each device frame is read from the rendered blocks at a fractional
// position.
void RenderContext::audio_callback(std::span<float> out, std::size_t channels) {
  bool session_arrived = false;
  take_commands(session_arrived);
  // Done once after all commands, so several sessions arriving together cost one synchronisation,
  // with the newest.
  if (session_arrived) engine_->sync_session(*session_);
  send_retired();
  publish_transport();

  const bool monitor = input_ != nullptr && monitoring(*session_);
  if (!playing_ && !monitor) {
    std::fill(out.begin(), out.end(), 0.0f);
    clear_meters();
    // Editor changes made while stopped still reach the plug-ins (and come
    // back as parameter changes) before playback starts.
    engine_->flush_idle_plugins();
    return;
  }

  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = out.size() / ch;
  const double speed = std::clamp(status_->speed.load(std::memory_order_relaxed) / 1000.0, 0.1, 4.0);
  // Session frames per device frame: 44100 on a 48000 Hz device gives 0.91875, and double speed
  // makes that 1.8375.
  const double step = static_cast<double>(session_->sample_rate) / std::max(device_rate_, 1.0) * speed;
  // Frames this callback will use up, so 256 device frames at 0.91875 ask for 236. The limit is
  // applied before the cast, which keeps a huge value from overflowing.
  const double wanted = std::ceil(static_cast<double>(frames) * step);
  std::size_t block = wanted > 0.0 ? static_cast<std::size_t>(std::min(wanted, static_cast<double>(kRenderBlock))) : 0;
  if (block == 0) block = 1;

  const std::size_t m = outputs_->spans.size();
  const std::span<float> values(frame_values_.data(), std::min(m, frame_values_.size()));
  for (std::size_t at = 0; at < out.size(); at += ch) {
    // Carries the fraction over into the new block. It can take several blocks when one is shorter
    // than the step, as just before a loop end.
    while (read_pos_ >= static_cast<double>(avail_)) {
      read_pos_ -= static_cast<double>(avail_);
      if (!playing_ && !monitor) break;
      render_block(block);
    }
    const auto i = static_cast<std::size_t>(read_pos_);
    const auto f = static_cast<float>(read_pos_ - static_cast<double>(i));
    for (std::size_t c = 0; c < values.size(); ++c) {
      const auto& buffer = outputs_->data[c];
      const float cur = i < buffer.size() ? buffer[i] : 0.0f;
      // Position 10.25 mixes 0.75 of frame 10 with 0.25 of frame 11. The last frame of a block has
      // no successor yet and is held.
      const float next = i + 1 < avail_ && i + 1 < buffer.size() ? buffer[i + 1] : cur;
      values[c] = cur * (1.0f - f) + next * f;
    }
    write_device_frame(values, fold_, playing_ || monitor, channels, out.subspan(at, std::min(ch, out.size() - at)));
    read_pos_ += step;
  }
}

// Keeps exceptions out of the device's thread. After the first one, each later callback is still
// counted but gives silence without entering the context.
void render_guarded(DeviceStatus& device, PlaybackStatus& status, std::span<float> out, RenderContext& context,
                    std::size_t channels) {
  device.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (!device.panicked.load(std::memory_order_relaxed)) {
    try {
      context.audio_callback(out, channels);
      return;
    } catch (...) {
      // The render state may be half changed: it is never touched again.
      device.panicked.store(true);
    }
  }
  status.transport.fetch_and(~std::uint64_t{1});
  std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace ostrel::playback
