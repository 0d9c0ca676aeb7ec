// The playback handle: transport with sequence numbers, meters, the output
// alert, and the delivery of snapshots and what the callback installs.
#include "ostrel/playback/playback.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/playback/record.hpp"
#include "playback_impl.hpp"

namespace ostrel::playback {
namespace {

// Without a current logger the answer is false, which lets drain_returns skip building the release
// messages.
bool debug_enabled() {
  const platform::Logger* logger = platform::current_logger();
  return logger != nullptr && logger->enabled(platform::LogLevel::Debug, kLogTarget);
}

// Only logs; the caller still owns the plugins and destroys them afterwards.
void log_released(const std::vector<std::unique_ptr<dsp::Plugin>>& plugins) {
  for (const auto& p : plugins)
    if (p) platform::log_debug(kLogTarget, fmt::format("plugin instance released: {}", p->descriptor().name));
}

}  // namespace

// Replaces a zero rate with 48000. Impl's constructor and prepare_session both use it, so a
// session with rate 0 does not look like a rate change after one at 48000.
float engine_rate_for(const model::Session& session) {
  const auto rate = static_cast<float>(session.sample_rate);
  return rate > 0.0f ? rate : 48000.0f;
}

AlertText output_alert_text(OutputAlert alert, std::string_view device_name) {
  switch (alert) {
    case OutputAlert::EngineFailed:
      return {"the audio engine hit an internal error (see the log)",
              "Use Reconnect audio device in Setup \u25b8 Playback Engine, or restart Ostrel."};
    case OutputAlert::DeviceLost:
      return {fmt::format("\u201c{}\u201d was disconnected", device_name),
              "Plug it back in, then use Reconnect audio device in Setup \u25b8 Playback Engine."};
    case OutputAlert::Stalled:
      return {fmt::format("\u201c{}\u201d stopped asking for audio", device_name),
              "Use Reconnect audio device in Setup \u25b8 Playback Engine."};
    case OutputAlert::None:
      break;
  }
  return {};
}

// Refusals are reported ahead of everything else: 4 workers with 1 refused reads "1 of 4 at
// ordinary priority". The bare count is left for pools where nothing was refused but the workers
// or the audio thread are not all real-time.
std::string render_workers_text(const RenderWorkers& w) {
  if (w.workers == 0) return "none: the audio thread renders every track";
  if (w.refused > 0)
    return fmt::format("{} of {} at ordinary priority: the system refused them real-time scheduling, so the audio "
                       "thread renders the tracks they cannot start in time",
                       w.refused, w.workers);
  if (w.audio_realtime && w.realtime == w.workers)
    return fmt::format("{} at real-time priority, as the audio thread", w.workers);
  return fmt::format("{}", w.workers);
}

// Reports a stall once the callback count has stood still for 2 seconds while a stall was
// possible. If the count is 500 at second 0 and still 500 at second 2, the verdict is true; a
// count of 501 restarts the wait. The caller supplies the time and keeps the watch between calls.
bool stall_verdict(StallWatch& watch, std::uint64_t callbacks, bool stall_possible,
                   std::chrono::steady_clock::time_point now) {
  // While no stall is possible the start time moves along with each call, so time spent stopped
  // does not count against a later play.
  if (!stall_possible || !watch.since || callbacks != watch.last_callbacks) {
    watch.last_callbacks = callbacks;
    watch.since = now;
    return false;
  }
  if (now < *watch.since) return false;
  return now - *watch.since >= std::chrono::seconds(2);
}

// ---- Impl

Playback::Impl::Impl(std::shared_ptr<PlaybackStatus> status_record, std::shared_ptr<mix::RenderPool> render_pool,
                     const model::Session& context_session, float registry_rate)
    : status(std::move(status_record)),
      registry(registry_rate),
      pool(std::move(render_pool)),
      preparer(engine_rate_for(context_session)),
      engine_rate(engine_rate_for(context_session)),
      output_count(output_channel_count(context_session)) {}

Playback::Impl::~Impl() {
  // The render side stops first, so nothing of the render state is ever
  // destroyed on its thread or while it runs.
  if (stream) {
    // A lost device is not waited for; a live one gets up to 2 seconds to finish its last
    // callback.
    const bool lost = device_status->device_lost.load() || !stream->active();
    const bool finished = stream->close(lost ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2000));
    stream.reset();
    // The callback holds a raw pointer to this state. Releasing the unique_ptr leaks it on
    // purpose, since freeing it under a late callback would be a use after free.
    if (!finished) {
      platform::log_warn(kLogTarget, "the audio stream may still call back: its render state is left alive");
      (void)callback.release();
    }
  }
  if (clock) {
    clock->stop.store(true);
    // A clock whose thread was refused has nothing to join, and joining a non-joinable thread
    // throws.
    if (clock->thread.joinable()) clock->thread.join();
  }
  // The render contexts go before the final drain, so that what the render side handed back is
  // collected after it has ended.
  callback.reset();
  clock.reset();
  undriven.reset();
  drain_returns();
  pending.clear();
  {
    std::lock_guard lock(registry_mutex);
    registry.release_all();
  }
  // Dropped late on purpose: these references keep each sent session alive until the render state
  // that may use it is gone.
  sent_snapshots.clear();
}

// Destroys, on the calling thread, what the callback handed back, so the callback does not have to
// free memory itself.
void Playback::Impl::drain_returns() {
  const bool debug = debug_enabled();
  ReturnedObjects back;
  while (pipes->returns.pop(back)) {
    if (debug) {
      log_released(back.retired);
      if (back.parts) log_released(back.parts->take_plugins());
      if (back.engine) log_released(back.engine->carry_over());
    }
    // Assigning an empty object frees this batch before the next pop.
    back = ReturnedObjects{};
  }
  // A use count of 1 means only this list still holds the snapshot. Keeping the reference until
  // then makes the last release happen here, not on the render thread.
  std::erase_if(sent_snapshots, [](const SharedSession& s) { return s.use_count() == 1; });
}

// Housekeeping for the queues shared with the callback: frees returns, answers requests for delay
// rings by building them here, then sends what is waiting. take_output_alert calls it with
// registry_mutex held.
void Playback::Impl::pump() {
  drain_returns();
  mix::DelayRingRequest request;
  while (pipes->ring_requests.pop(request)) {
    AudioCommand command;
    command.kind = AudioCommand::Kind::DelayRings;
    command.rings = std::make_unique<mix::DelayRings>(mix::make_delay_rings(request));
    pending.push_back(PendingCommand{std::move(command), {}, true});
  }
  flush();
}

// For commands that need no preparation. They join the back of the queue, so they cannot overtake
// a session that is still waiting.
void Playback::Impl::enqueue(AudioCommand command) {
  pending.push_back(PendingCommand{std::move(command), {}, true});
  flush();
}

void Playback::Impl::enqueue_session(SharedSession snapshot, std::vector<mix::InstalledInstance> instances) {
  // A snapshot still waiting unprepared is superseded: its instances travel
  // with the newer one (the engine takes the latest made for a slot).
  if (!pending.empty() && pending.back().command.kind == AudioCommand::Kind::Session && !pending.back().prepared) {
    PendingCommand& last = pending.back();
    last.command.session = std::move(snapshot);
    for (auto& i : instances) last.instances.push_back(std::move(i));
  } else {
    PendingCommand p;
    p.command.kind = AudioCommand::Kind::Session;
    p.command.session = std::move(snapshot);
    p.instances = std::move(instances);
    // Preparation is left to flush, when the command reaches the front, so a snapshot superseded
    // in the meantime costs no work.
    p.prepared = false;
    pending.push_back(std::move(p));
  }
  flush();
}

// Sends strictly in order and stops at the first command the queue will not take; a later enqueue
// or pump tries again.
void Playback::Impl::flush() {
  while (!pending.empty()) {
    PendingCommand& next = pending.front();
    // Sessions are prepared in sending order because prepare_session compares each with the rate
    // and output count left by the one before. The flag keeps a retry after a full queue from
    // preparing the same session twice.
    if (!next.prepared) {
      prepare_session(next);
      next.prepared = true;
    }
    if (!pipes->commands.push(std::move(next.command))) return;  // left untouched: sent later
    pending.pop_front();
  }
}

// Turns a snapshot into what the callback can install without building it there: a whole engine
// when the rate changed, otherwise just graph parts. Output buffers come along only when the
// channel count changed.
void Playback::Impl::prepare_session(PendingCommand& p) {
  AudioCommand& command = p.command;
  const model::Session& session = *command.session;
  const auto hosted = mix::plugin_slots(session);
  const float rate = engine_rate_for(session);
  if (rate != engine_rate) {
    // A new engine for the new rate, built and filled here; the callback
    // only swaps it in and hands the old one back whole.
    auto engine = make_live_engine(rate, pool);
    // The preparer is reset to the new rate first, so the parts that fill the new engine are made
    // for that rate and not the old one.
    preparer.reset(rate);
    auto parts = preparer.prepare(session, hosted, true);
    for (auto& i : p.instances) parts->instances.push_back(std::move(i));
    engine->install_graph(*parts);
    // set_input sized the buffers of the engine then in use. A new engine needs its own, sized
    // from the remembered channel count, or an input set earlier would have none.
    if (input_channels > 0) engine->input_buffers.assign(input_channels, std::vector<float>(kRenderBlock, 0.0f));
    command.engine = std::move(engine);
    engine_rate = rate;
  } else {
    // Plugin instances can travel only inside parts, so the last argument is true when some are
    // waiting. With none waiting, prepare may return null and the command carries no parts.
    auto parts = preparer.prepare(session, hosted, !p.instances.empty());
    if (parts)
      for (auto& i : p.instances) parts->instances.push_back(std::move(i));
    command.parts = std::move(parts);
  }
  p.instances.clear();
  const std::uint32_t count = output_channel_count(session);
  if (count != output_count) {
    command.outputs = std::make_unique<OutputBuffers>(count);
    output_count = count;
  }
  command.fold = stereo_fold_map(session);
  // The meter entries are made before the command is pushed, so they exist by the time the
  // callback first sees the session.
  update_meter_table(session);
  sent_snapshots.push_back(command.session);
}

// Existing entries keep their readings. Going from tracks A and B to B and C adds an empty C,
// drops A and leaves B untouched.
void Playback::Impl::update_meter_table(const model::Session& session) {
  std::lock_guard lock(status->meters_mutex);
  auto& table = status->track_meters;
  for (const auto& track : session.tracks) table.try_emplace(track.id);
  std::erase_if(table, [&](const auto& entry) { return session.track_by_id(entry.first) == nullptr; });
}

// Once device_lost is set the stream is not polled again: the flag is not cleared here.
void Playback::Impl::poll_stream(std::chrono::steady_clock::time_point now) {
  if (!stream || device_status->device_lost.load()) return;
  // At most one line a second under a lasting overload, counting the late
  // blocks since the line before.
  const bool due = !late_logged_at || now - *late_logged_at >= std::chrono::seconds(1) || now < *late_logged_at;
  // The reported count advances only when a line is written, so blocks that arrive within the
  // quiet second are included later. If 5 were reported and the total is now 12, the line says 7
  // late, 12 since the stream opened.
  if (const std::uint64_t late = late_blocks(); late != reported_late_blocks && due) {
    platform::log_warn(kLogTarget, fmt::format("the audio device reported {} late block(s), {} since the stream opened",
                                               late - reported_late_blocks, late));
    reported_late_blocks = late;
    late_logged_at = now;
  }
  if (stream->active()) return;
  // take_output_alert turns this flag into a DeviceLost alert, and the destructor reads it to
  // close without waiting.
  device_status->device_lost.store(true);
  platform::log_warn(kLogTarget, "audio stream error: the audio device is not available (the stream stopped)");
}

// The number is raised before sending, so transport() stops trusting the callback's published
// state until it has reached this very command.
void Playback::Impl::send_transport(AudioCommand command) {
  command.seq = ++transport_seq;
  enqueue(std::move(command));
}

// ---- Playback

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Playback::~Playback() = default;

const std::string& Playback::device_name() const { return impl_->device_name; }
std::optional<std::uint32_t> Playback::buffer_size() const {
  // The stream's own answer is the size it runs at now; the attempt's is
  // the one asked for at the start.
  if (impl_->stream)
    if (auto frames = impl_->stream->buffer_frames()) return frames;
  return impl_->buffer_size;
}
std::uint32_t Playback::sample_rate() const { return impl_->sample_rate; }
std::uint16_t Playback::channels() const { return impl_->channels; }
bool Playback::silent() const { return impl_->silent; }
std::uint64_t Playback::Impl::late_blocks() const { return stream ? stream->xruns() : 0; }

std::uint64_t Playback::late_blocks() const { return impl_->late_blocks(); }

RenderWorkers Playback::render_workers() const {
  if (!impl_->pool) return {};
  const mix::RenderPool::Priority p = impl_->pool->priority();
  return {p.workers, p.realtime, p.refused, p.caller_realtime};
}

// The requested state is recorded first; transport() answers from it until the callback
// acknowledges the command.
void Playback::play(std::int64_t from, std::optional<std::int64_t> stop_at,
                    std::optional<std::pair<std::int64_t, std::int64_t>> loop_range) {
  impl_->requested_playing = true;
  impl_->requested_position = from;
  AudioCommand c;
  c.kind = AudioCommand::Kind::Play;
  c.from = from;
  c.stop_at = stop_at;
  c.loop_range = loop_range;
  impl_->send_transport(std::move(c));
}

void Playback::stop() {
  impl_->requested_playing = false;
  // Taken before send_transport raises transport_seq, after which the callback's last published
  // position no longer counts as current.
  impl_->requested_position = position();
  AudioCommand c;
  c.kind = AudioCommand::Kind::Stop;
  impl_->send_transport(std::move(c));
}

void Playback::locate(std::int64_t position) {
  // A locate does not start or stop playback, so the current playing state is carried into the
  // request.
  impl_->requested_playing = playing();
  impl_->requested_position = position;
  AudioCommand c;
  c.kind = AudioCommand::Kind::Locate;
  c.from = position;
  impl_->send_transport(std::move(c));
}

// Stored straight into the shared status, so it bypasses the command queue and gets no sequence
// number.
void Playback::set_speed(std::uint32_t thousandths) { impl_->status->speed.store(thousandths); }

void Playback::set_recording(bool on) {
  AudioCommand c;
  c.kind = AudioCommand::Kind::Recording;
  c.recording = on;
  // Sent without a sequence number: recording does not alter the play state or position that
  // transport() reports.
  impl_->enqueue(std::move(c));
}

// The published word holds the sequence number above the playing bit: 15 means command 7, playing.
// If that number matches the last one sent, the callback's state is returned as confirmed;
// otherwise the requested values are returned with the last field false.
TransportState Playback::transport() const {
  // The acquire load keeps the relaxed position load below from being moved ahead of it.
  const std::uint64_t word = impl_->status->transport.load(std::memory_order_acquire);
  if ((word >> 1) == impl_->transport_seq)
    return TransportState{(word & 1) != 0, impl_->status->position.load(std::memory_order_relaxed), true};
  return TransportState{impl_->requested_playing, impl_->requested_position, false};
}

MeterFrame Playback::meter_snapshot() const {
  MeterFrame frame;
  std::lock_guard lock(impl_->status->meters_mutex);
  frame.output = impl_->status->output_meter;
  // Tracks that have not been rendered yet are left out, so a reader does not mistake an untouched
  // entry for silence.
  for (const auto& [id, meter] : impl_->status->track_meters)
    if (meter.rendered) frame.tracks.emplace(id, meter.reading);
  return frame;
}

// Gives the same content as meter_snapshot but updates the caller's frame in place: entries no
// longer published are erased first, then the rest are overwritten or added.
void Playback::read_meters(MeterFrame& frame) const {
  std::lock_guard lock(impl_->status->meters_mutex);
  const auto& published = impl_->status->track_meters;
  std::erase_if(frame.tracks, [&](const auto& entry) {
    const auto found = published.find(entry.first);
    return found == published.end() || !found->second.rendered;
  });
  for (const auto& [id, meter] : published)
    if (meter.rendered) frame.tracks[id] = meter.reading;
  frame.output = impl_->status->output_meter;
}

// Meant to be called repeatedly: besides judging the output, it frees returned objects, retries
// waiting commands and checks the stream. Without such calls a command that found the queue full
// would wait until the next enqueue.
OutputAlert Playback::take_output_alert() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.registry_mutex);
    m.pump();
  }
  m.poll_stream(std::chrono::steady_clock::now());
  // A silent clock whose thread the system refused renders nothing either:
  // playing, it stalls as a device would.
  const bool clockless = m.silent && m.clock && m.clock->refused;
  // A silent output with a running clock cannot stall, and neither can a stopped transport.
  const bool possible = transport().playing && (!m.silent || clockless);
  bool stalled = false;
  {
    std::lock_guard lock(m.stall_mutex);
    stalled = stall_verdict(m.stall_watch, m.device_status->callbacks.load(), possible,
                            std::chrono::steady_clock::now());
  }
  OutputAlert alert = OutputAlert::None;
  // The most fundamental cause wins: an engine failure hides a lost device, which in turn hides
  // the stall it would also produce.
  if (m.device_status->panicked.load()) alert = OutputAlert::EngineFailed;
  else if (m.device_status->device_lost.load()) alert = OutputAlert::DeviceLost;
  else if (stalled) alert = OutputAlert::Stalled;
  if (alert == OutputAlert::None) return alert;
  // The exchange lets one alert through per device status. It comes after the None check so that
  // an uneventful call does not use up that single report.
  if (m.device_status->alert_reported.exchange(true)) return OutputAlert::None;
  return alert;
}

void Playback::set_input(std::shared_ptr<InputQueue> queue) {
  // Read before the queue is moved into the command. A null queue gives 0 channels and an empty
  // buffer list; a queue that reports 0 channels is treated as having 1.
  const std::size_t k = queue ? static_cast<std::size_t>(std::max<std::uint64_t>(queue->channels(), 1)) : 0;
  AudioCommand c;
  c.kind = AudioCommand::Kind::Input;
  c.input = std::move(queue);
  c.input_buffers = std::make_unique<ChannelBufferList>(k, std::vector<float>(kRenderBlock, 0.0f));
  // Remembered for prepare_session, which must give a new engine the same input buffers after a
  // rate change.
  impl_->input_channels = k;
  impl_->enqueue(std::move(c));
}

// Renders on the caller's thread and does nothing unless the handle came from start_undriven.
// `out` is interleaved: 512 samples with 2 channels count as 256 frames.
void Playback::drive(std::span<float> out, std::size_t channels) {
  Impl& m = *impl_;
  if (!m.undriven) return;
  render_guarded(*m.device_status, *m.status, out, *m.undriven, channels);
  m.device_status->frames.fetch_add(out.size() / std::max<std::size_t>(channels, 1), std::memory_order_relaxed);
}

}  // namespace ostrel::playback
