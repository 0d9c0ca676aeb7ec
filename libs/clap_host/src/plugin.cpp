// ClapPlugin: ports, activation, the event queue and block processing of
// one CLAP instance behind the Plugin interface.
#include "ostrel/clap_host/plugin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/clap_host/editor.hpp"
#include "ostrel/clap_host/host.hpp"
#include "ostrel/clap_host/params.hpp"
#include "ostrel/platform/log.hpp"

namespace ostrel::clap_host {
namespace {

using namespace ffi;

constexpr std::string_view kPluginTarget = "ostrel_clap_host::plugin";

std::int64_t fixed_point(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v * 2147483648.0);
  // As a double this literal is rounded up to 2^63, the first value that no longer fits, so >= is
  // the exact test.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Builds zeroed 32-bit float buffers, with an entry even for a port without channels, so that
// positions match the plug-in's port numbers. The pointers refer to heap blocks: moving the result
// keeps them valid, but a copy would still point into the original.
ClapPortBuffers allocate_buffers(const std::vector<AudioPortInfo>& ports, std::size_t frames) {
  ClapPortBuffers b;
  b.frames = frames;
  for (const auto& port : ports) {
    const std::size_t channels = std::min<std::size_t>(port.channels, kMaxPortChannels);
    b.storage.emplace_back(channels, std::vector<float>(frames, 0.0f));
    b.pointers.emplace_back(channels, nullptr);
    b.clap_buffers.push_back(clap_audio_buffer{});
  }
  // The storage never moves: its addresses are bound once.
  for (std::size_t p = 0; p < b.storage.size(); ++p) {
    auto& ptrs = b.pointers[p];
    for (std::size_t c = 0; c < ptrs.size(); ++c) ptrs[c] = b.storage[p][c].data();
    b.clap_buffers[p] = clap_audio_buffer{ptrs.data(), nullptr, static_cast<std::uint32_t>(ptrs.size()), 0, 0};
  }
  return b;
}

// Prefers a port flagged as main, then takes the first port with channels. A chosen port has at
// least one channel, which process() relies on when it computes the last channel's index.
std::optional<std::size_t> choose_main_port(const std::vector<AudioPortInfo>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].main && ports[i].channels > 0) return i;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].channels > 0) return i;
  return std::nullopt;
}

void fill_event(ClapEventSlot& slot, const QueuedEvent& e, std::uint32_t time) {
  switch (e.kind) {
    case QueuedEvent::ParamValue:
      slot.param = clap_event_param_value{};
      slot.param.header = {sizeof(clap_event_param_value), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      slot.param.param_id = e.param_id;
      slot.param.cookie = nullptr;
      // In CLAP, -1 is the wildcard for note, port, channel and key, so the value applies to the
      // parameter as a whole and not to a single voice. The null cookie leaves the plug-in to look
      // the parameter up by its id.
      slot.param.note_id = -1;
      slot.param.port_index = -1;
      slot.param.channel = -1;
      slot.param.key = -1;
      slot.param.value = e.value;
      break;
    case QueuedEvent::NoteOn:
    case QueuedEvent::NoteOff:
      slot.note = clap_event_note{};
      slot.note.header = {sizeof(clap_event_note), time, CLAP_CORE_EVENT_SPACE_ID,
                          e.kind == QueuedEvent::NoteOn ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, 0};
      slot.note.note_id = -1;
      // Notes are addressed to port 0, the one port whose dialects prepare() examines.
      slot.note.port_index = 0;
      slot.note.channel = 0;
      slot.note.key = e.byte1;
      slot.note.velocity = e.kind == QueuedEvent::NoteOn ? e.value : 0.0;
      break;
    // The remaining kind is raw MIDI, whose three bytes are passed on unchanged, status byte
    // first.
    default:
      slot.midi = clap_event_midi{};
      slot.midi.header = {sizeof(clap_event_midi), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
      slot.midi.port_index = 0;
      slot.midi.data[0] = e.byte1;
      slot.midi.data[1] = e.byte2;
      slot.midi.data[2] = e.byte3;
      break;
  }
}

// Passes what the plug-in reported in one call on to the editor side.
void hand_over_changes(ClapInstance& instance) noexcept {
  ParamChangeList& list = *instance.out_param_events;
  if (instance.host_state)
    for (std::size_t i = 0; i < list.count; ++i)
      instance.host_state->record_param_change(list.items[i].first, list.items[i].second);
  // Reset even without a host state, so that the next call does not hand over the same entries
  // again.
  list.count = 0;
}

}  // namespace

// --- queue

bool EventQueue::insert(const QueuedEvent& event) noexcept {
  // A full queue refuses the event and stays unchanged; set_param uses that result to mark the
  // value as pending.
  if (count_ >= kCapacity) return false;
  std::size_t at = count_;
  while (at > 0 && items_[at - 1].time > event.time) --at;
  // The queue stays sorted by time. The strict comparison puts a new event behind those with the
  // same time: with times 0, 10, 10, 20, another 10 lands at index 3. Shifting starts at the end
  // so that no entry is overwritten before it has been copied.
  for (std::size_t i = count_; i > at; --i) items_[i] = items_[i - 1];
  items_[at] = event;
  ++count_;
  return true;
}

// Moves the remaining entries to the front, so the queue always starts at index 0 and process()
// can pass its first entries as one span.
void EventQueue::pop_front(std::size_t n) noexcept {
  n = std::min(n, count_);
  for (std::size_t i = n; i < count_; ++i) items_[i - n] = items_[i];
  count_ -= n;
}

// --- ports and activation

tl::expected<std::vector<AudioPortInfo>, ClapError> query_clap_audio_ports(const ClapInstance& instance,
                                                                           bool is_input) {
  std::vector<AudioPortInfo> out;
  const auto* a = instance.audio_ports;
  // A plug-in without the audio ports extension has no ports here, which is not an error.
  if (!a || !a->count || !a->get || !instance.plugin) return out;
  const char* direction = is_input ? "input" : "output";
  const std::uint32_t n = a->count(instance.plugin, is_input);
  // Too many ports is an error and not a shortened list, since the plug-in expects a buffer for
  // each port it declares. The same holds for the channel limit below.
  if (n > kMaxPorts)
    return tl::unexpected(
        ClapError::processing(fmt::format("{} audio {} ports (at most {} supported)", n, direction, kMaxPorts)));
  for (std::uint32_t i = 0; i < n; ++i) {
    clap_audio_port_info info{};
    if (a->get(instance.plugin, i, is_input, &info)) {
      if (info.channel_count > kMaxPortChannels)
        return tl::unexpected(ClapError::processing(fmt::format("audio {} port {} has {} channels (at most {} supported)",
                                                                direction, i, info.channel_count, kMaxPortChannels)));
      out.push_back({info.channel_count, (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0});
    } else {
      // A port that gives no info keeps its place with zero channels, so later ports retain their
      // index; choose_main_port passes over it.
      out.push_back({0, false});
    }
  }
  return out;
}

// CLAP allows activate only on an inactive plug-in, so a running one is stopped and deactivated
// first. If activation then fails, active stays false and run_clap_process refuses to run.
tl::expected<void, ClapError> activate_clap_instance(ClapInstance& instance, double sample_rate,
                                                     std::uint32_t min_frames, std::uint32_t max_frames) {
  const clap_plugin* p = instance.plugin;
  if (instance.processing) {
    if (p && p->stop_processing) p->stop_processing(p);
    instance.processing = false;
  }
  if (instance.active) {
    if (p && p->deactivate) p->deactivate(p);
    instance.active = false;
  }
  if (!p || !p->activate) return tl::unexpected(ClapError::processing("plugin has no activate"));
  if (!p->activate(p, sample_rate, min_frames, max_frames)) return tl::unexpected(ClapError::processing("activate failed"));
  instance.active = true;
  // Kept as the upper bound that run_clap_process checks each block against.
  instance.activated_max_frames = max_frames;
  return {};
}

// --- one process call

clap_event_transport clap_transport(const dsp::TransportInfo& t) {
  // Starts from zeroes, so the fields not set below, such as the loop range, stay 0 and their
  // flags stay off.
  clap_event_transport e{};
  e.header = {sizeof(clap_event_transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  e.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE |
            CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
  if (t.playing) e.flags |= CLAP_TRANSPORT_IS_PLAYING;
  if (t.recording) e.flags |= CLAP_TRANSPORT_IS_RECORDING;
  e.song_pos_beats = fixed_point(t.beats);
  e.song_pos_seconds = fixed_point(t.seconds);
  e.tempo = t.tempo_bpm;
  e.tempo_inc = 0.0;
  e.bar_start = fixed_point(t.bar_start_beats);
  // CLAP's bar number has 32 bits, so an index that does not fit becomes 0. Time signature parts
  // that exceed 16 bits fall back to 4.
  e.bar_number = t.bar_index >= std::numeric_limits<std::int32_t>::min() &&
                         t.bar_index <= std::numeric_limits<std::int32_t>::max()
                     ? static_cast<std::int32_t>(t.bar_index)
                     : 0;
  e.tsig_num = t.time_sig_numerator <= 65535 ? static_cast<std::uint16_t>(t.time_sig_numerator) : 4;
  e.tsig_denom = t.time_sig_denominator <= 65535 ? static_cast<std::uint16_t>(t.time_sig_denominator) : 4;
  return e;
}

// Runs one chunk of at most the activated size. Errors are string literals, so reporting a failure
// allocates nothing while audio is processed. Event times are relative to the host block on entry
// and to the chunk once filled in.
tl::expected<clap_process_status, const char*> run_clap_process(ClapInstance& instance, const clap_process& proc,
                                                                 std::span<const QueuedEvent> events,
                                                                 std::uint32_t chunk_start) {
  if (!instance.active) return tl::unexpected<const char*>("not active");
  if (proc.frames_count == 0 || proc.frames_count > instance.activated_max_frames)
    return tl::unexpected<const char*>("block larger than the activated size");
  const clap_plugin* p = instance.plugin;
  // start_processing is put off until the first block, as CLAP wants it called on the audio
  // thread. The flag makes later blocks skip it until the plug-in has been stopped again.
  if (!instance.processing) {
    if (p->start_processing && !p->start_processing(p)) return tl::unexpected<const char*>("start_processing failed");
    instance.processing = true;
  }
  if (!p->process) return tl::unexpected<const char*>("plugin has no process");

  instance.in_event_count = 0;
  for (const QueuedEvent& e : events) {
    if (instance.in_event_count >= kEventCapacity) break;
    // With a chunk starting at 512, an event at 700 gets time 188. A time before the chunk becomes
    // 0 and does not wrap around.
    const std::uint32_t time = e.time >= chunk_start ? e.time - chunk_start : 0;
    fill_event((*instance.in_events)[instance.in_event_count++], e, time);
  }
  // The plug-in's output events are collected in this list during the call, so it has to be empty
  // beforehand.
  instance.out_param_events->count = 0;
  const clap_process_status status = p->process(p, &proc);
  // Comes before the status check, so changes reported in a call that ends in an error still reach
  // the editor side.
  if (instance.out_param_events->count != 0) hand_over_changes(instance);
  if (status == CLAP_PROCESS_ERROR) return tl::unexpected<const char*>("plugin reported a processing error");
  return status;
}

// --- the Plugin object

ClapPlugin::ClapPlugin(ClapInstance instance, const dsp::PluginDescriptor& descriptor)
    : instance_(std::move(instance)), descriptor_(&descriptor) {
  // The ids, the cached values and the pending flags share one index, that of the descriptor's
  // parameters. The descriptor is held by pointer and must outlive this object.
  param_ids_ = parse_clap_param_ids(descriptor);
  param_values_ = initial_clap_param_values(instance_, descriptor, param_ids_);
  param_pending_.assign(param_values_.size(), 0);
  queue_ = std::make_unique<EventQueue>();
  if (instance_.host_state) instance_.host_state->install_param_slots(param_ids_);
  // Built from the member, not from the constructor's argument, which has been moved from.
  // prepare() later stores the addresses of both lists in process_, so this object has to stay
  // where it is.
  in_events_ = input_events(instance_);
  out_events_ = output_events(instance_);
}

// The explicit teardown runs while the queue, the event lists and the buffers still exist, before
// the members are destroyed.
ClapPlugin::~ClapPlugin() { destroy_clap_instance(instance_); }

// Rebuilds everything that depends on rate, block size or ports, in a fixed order: stop, pending
// callback, port query, buffers, activation, latency. An unusable sample rate becomes 48000, and a
// block size of 0 becomes 1.
void ClapPlugin::prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) {
  const double rate = std::isfinite(sample_rate) && sample_rate > 0.0f ? static_cast<double>(sample_rate) : 48000.0;
  const std::uint32_t block = std::clamp<std::uint32_t>(max_block, 1, kMaxBlock);
  channels_ = std::clamp<std::uint32_t>(channels, 1, 64);
  const clap_plugin* p = instance_.plugin;
  if (!p) return;
  if (instance_.processing) {
    if (p->stop_processing) p->stop_processing(p);
    instance_.processing = false;
  }
  if (instance_.active) {
    if (p->deactivate) p->deactivate(p);
    instance_.active = false;
  }
  // The exchange clears the request even if the plug-in has no on_main_thread. Running the
  // callback before the port query lets changes it makes be seen below.
  if (instance_.host_state->callback_requested.exchange(false) && p->on_main_thread) p->on_main_thread(p);

  auto inputs = query_clap_audio_ports(instance_, true);
  // A failed input query is carried over as the output result, which saves the second query.
  auto outputs = inputs ? query_clap_audio_ports(instance_, false) : decltype(inputs)(tl::unexpect, inputs.error());
  if (!inputs || !outputs) {
    const ClapError& e = !inputs ? inputs.error() : outputs.error();
    platform::log_warn(kPluginTarget, fmt::format("{}: {}", descriptor_->id, e.to_string()));
    // Buffers and process_ are cleared together, since process_ points into the buffers. With
    // max_block_ at 0, process() returns at once and leaves the host's audio as it is.
    input_buffers_ = {};
    output_buffers_ = {};
    process_ = clap_process{};
    main_input_port_.reset();
    main_output_port_.reset();
    max_block_ = 0;
    latency_ = 0;
    return;
  }
  main_input_port_ = choose_main_port(*inputs);
  main_output_port_ = choose_main_port(*outputs);
  input_buffers_ = allocate_buffers(*inputs, block);
  output_buffers_ = allocate_buffers(*outputs, block);
  process_ = clap_process{};
  process_.audio_inputs = input_buffers_.clap_buffers.data();
  process_.audio_outputs = output_buffers_.clap_buffers.data();
  process_.audio_inputs_count = static_cast<std::uint32_t>(input_buffers_.clap_buffers.size());
  process_.audio_outputs_count = static_cast<std::uint32_t>(output_buffers_.clap_buffers.size());
  process_.in_events = &in_events_;
  process_.out_events = &out_events_;

  note_mode_ = NoteMode::None;
  midi_dialect_ = false;
  const auto* np = instance_.note_ports;
  if (np && np->count && np->get && np->count(p, true) != 0) {
    clap_note_port_info info{};
    if (np->get(p, 0, true, &info)) {
      // CLAP notes are preferred when the plug-in takes both dialects. The MIDI flag is kept
      // separately, so midi_event still works while notes go out as CLAP events.
      note_mode_ = (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP)   ? NoteMode::Clap
                   : (info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) ? NoteMode::Midi
                                                                        : NoteMode::None;
      midi_dialect_ = (info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) != 0;
    }
  }
  max_block_ = block;
  // Cleared before activation, so a restart the plug-in requests while being activated is not
  // lost.
  instance_.host_state->restart_requested.store(false);

  // The minimum is 1 because the last chunk of a host block can be of any size down to a single
  // frame.
  if (auto r = activate_clap_instance(instance_, rate, 1, max_block_); !r) {
    platform::log_warn(kPluginTarget, fmt::format("{}: {}", descriptor_->id, r.error().to_string()));
    latency_ = 0;
    return;
  }
  // Latency is read only now because CLAP ties it to the activated state. The change flag is then
  // cleared, as the value just read is current.
  latency_ = instance_.latency && instance_.latency->get ? instance_.latency->get(p) : 0;
  instance_.host_state->latency_changed.store(false);
}

bool ClapPlugin::queue_event(const QueuedEvent& event) noexcept { return queue_->insert(event); }

void ClapPlugin::set_transport(const dsp::TransportInfo& transport) { transport_ = clap_transport(transport); }

void ClapPlugin::note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) {
  if (key >= 128 || note_mode_ == NoteMode::None) return;
  velocity = std::min<std::uint8_t>(velocity, 127);
  QueuedEvent e;
  // Saturates at the 32-bit limit; process() later moves it to the last frame of the block.
  e.time = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFu));
  if (note_mode_ == NoteMode::Clap) {
    e.kind = QueuedEvent::NoteOn;
    e.byte1 = key;
    // Scales to CLAP's 0 to 1 range: 127 gives 1.0 and 64 gives about 0.504.
    e.value = velocity / 127.0;
  } else {
    e.kind = QueuedEvent::Midi;
    // 0x90 is a MIDI note-on for the first channel; note_off uses 0x80, the matching note-off.
    e.byte1 = 0x90;
    e.byte2 = key;
    e.byte3 = velocity;
  }
  queue_event(e);
  // Remembered so that all_notes_off can release just the keys that were started through this
  // method.
  held_notes_[key] = 1;
}

void ClapPlugin::note_off(std::uint64_t offset, std::uint8_t key) {
  if (key >= 128 || note_mode_ == NoteMode::None) return;
  QueuedEvent e;
  e.time = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFu));
  if (note_mode_ == NoteMode::Clap) {
    e.kind = QueuedEvent::NoteOff;
    e.byte1 = key;
  } else {
    e.kind = QueuedEvent::Midi;
    e.byte1 = 0x80;
    e.byte2 = key;
  }
  queue_event(e);
  held_notes_[key] = 0;
}

void ClapPlugin::midi_event(std::uint64_t offset, std::uint32_t message) {
  if (!midi_dialect_) return;
  QueuedEvent e;
  e.kind = QueuedEvent::Midi;
  e.time = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFu));
  // The message is packed with its status in the lowest byte: 0x403C90 becomes 0x90, 0x3C, 0x40.
  e.byte1 = message & 0xFF;
  e.byte2 = (message >> 8) & 0xFF;
  e.byte3 = (message >> 16) & 0xFF;
  queue_event(e);
}

void ClapPlugin::all_notes_off() {
  for (std::uint8_t k = 0; k < 128; ++k)
    if (held_notes_[k]) note_off(0, k);
}

void ClapPlugin::reset() {
  const clap_plugin* p = instance_.plugin;
  if (instance_.active && p && p->reset) p->reset(p);
  // Queued notes are dropped, but parameter values stay: param_values_ already reports them as
  // set, and without the events the plug-in would keep the older ones.
  queue_->retain([](const QueuedEvent& e) { return e.kind == QueuedEvent::ParamValue; });
  // No note-offs are queued, as a CLAP reset already ends the sounding voices.
  held_notes_.fill(0);
}

bool ClapPlugin::queue_param(std::size_t i) noexcept {
  const clap_id id = param_ids_[i];
  const double v = param_values_[i];
  // A value still waiting for the same parameter is overwritten in place, so a quick run of
  // changes takes up one queue entry and the plug-in gets only the latest value.
  for (std::size_t k = 0; k < queue_->size(); ++k) {
    QueuedEvent& e = (*queue_)[k];
    if (e.kind == QueuedEvent::ParamValue && e.param_id == id) {
      e.value = v;
      return true;
    }
  }
  QueuedEvent e;
  e.kind = QueuedEvent::ParamValue;
  e.time = 0;
  e.param_id = id;
  e.value = v;
  return queue_->insert(e);
}

// Returns false only for an id it cannot place. The value is clamped and cached at once, so
// param() reports it before the plug-in has received it.
bool ClapPlugin::set_param(std::string_view id, float value) {
  const auto& params = descriptor_->params;
  std::size_t i = 0;
  while (i < params.size() && params[i].id != id) ++i;
  if (i >= params.size() || i >= param_ids_.size() || i >= param_values_.size()) return false;
  param_values_[i] = params[i].clamp(value);
  if (queue_param(i)) {
    // The flag may be left from an earlier attempt on a full queue. pending_count_ must equal the
    // number of set flags, so the two change together.
    if (param_pending_[i]) {
      param_pending_[i] = 0;
      --pending_count_;
    }
  } else if (!param_pending_[i]) {
    // The queue is full: the value goes out with the next block instead of
    // being lost.
    param_pending_[i] = 1;
    ++pending_count_;
  }
  return true;
}

// Reads the values from the cache, so a parameter set several times while the queue was full goes
// out once, with its last value.
void ClapPlugin::queue_pending_params() noexcept {
  for (std::size_t i = 0; pending_count_ > 0 && i < param_pending_.size(); ++i) {
    if (!param_pending_[i]) continue;
    // The queue is full again: this parameter and the ones after it keep their flags for the next
    // attempt.
    if (!queue_param(i)) return;
    param_pending_[i] = 0;
    --pending_count_;
  }
}

// Answers from the cached values and does not call the plug-in.
std::optional<float> ClapPlugin::param(std::string_view id) const {
  const auto& params = descriptor_->params;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].id == id) return i < param_values_.size() ? std::optional<float>(param_values_[i]) : std::nullopt;
  return std::nullopt;
}

void ClapPlugin::log_process_error(const char* message) const noexcept {
  platform::Logger* logger = platform::current_logger();
  if (!logger || !logger->enabled(platform::LogLevel::Debug, kPluginTarget)) return;
  // Formats into a stack buffer, since this is called from block processing. format_to_n returns
  // the full length even when the text was cut, hence the min when the view is made.
  char buffer[512];
  const auto r = fmt::format_to_n(buffer, sizeof(buffer), "{}: CLAP processing: {}", descriptor_->id, message);
  logger->log({platform::LogLevel::Debug, kPluginTarget, std::string_view(buffer, std::min(r.size, sizeof(buffer)))});
}

// Splits the host's block into chunks the plug-in was activated for: 1000 frames with a maximum of
// 512 run as 512 and 488. The plug-in writes to its own output buffers, and the result is copied
// over the host's audio after each chunk.
void ClapPlugin::process(dsp::ChannelBuffers buffers, std::size_t frames) {
  if (!instance_.active || max_block_ == 0) return;
  const std::size_t n = std::min<std::size_t>(channels_, buffers.size());
  if (n == 0) return;
  // The shortest channel limits the block, so the chunk pointers below stay within each buffer.
  for (std::size_t c = 0; c < n; ++c) frames = std::min(frames, buffers[c].size());
  if (frames == 0) return;
  if (pending_count_ > 0) queue_pending_params();
  const std::size_t queued = queue_->size();
  const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(frames - 1, 0xFFFFFFFFu));
  // An event after the end of the block is moved to its last frame, so it is delivered now: in a
  // block of 256 frames, time 300 becomes 255. Taking the minimum keeps the queue sorted.
  for (std::size_t k = 0; k < queued; ++k) (*queue_)[k].time = std::min((*queue_)[k].time, last);
  // Channel c of the main input reads host channel min(c, n - 1) in place
  // (plug-ins do not write their inputs): its pointers are the host's.
  float** in_ptrs = main_input_port_ ? input_buffers_.pointers[*main_input_port_].data() : nullptr;
  const std::size_t in_channels = main_input_port_ ? input_buffers_.pointers[*main_input_port_].size() : 0;

  std::size_t start = 0;
  while (start < frames) {
    const std::size_t chunk = std::min<std::size_t>(frames - start, max_block_);
    const std::size_t end = start + chunk;
    // With one host channel and a stereo input, both plug-in channels read host channel 0. Other
    // input ports keep their own buffers, which were allocated as silence.
    for (std::size_t c = 0; c < in_channels; ++c) in_ptrs[c] = buffers[std::min(c, n - 1)].data() + start;
    std::size_t k = 0;
    while (k < queue_->size() && (*queue_)[k].time < end) ++k;
    // The queue's entries are contiguous: a span over its first k.
    const std::span<const QueuedEvent> events(&(*queue_)[0], k);
    process_.steady_time = steady_time_;
    process_.frames_count = static_cast<std::uint32_t>(chunk);
    process_.transport = transport_ ? &*transport_ : nullptr;
    const auto result = run_clap_process(instance_, process_, events, static_cast<std::uint32_t>(start));
    // Events are removed even if the call failed, so they are not repeated with times that belong
    // to an earlier chunk.
    if (k > 0) queue_->pop_front(k);
    steady_time_ = steady_time_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(chunk)
                       ? std::numeric_limits<std::int64_t>::max()
                       : steady_time_ + static_cast<std::int64_t>(chunk);
    if (!result) {
      // Nothing is copied on an error, so the host's buffers keep their input for this chunk.
      log_process_error(result.error());
    } else if (main_output_port_) {
      const auto& port = output_buffers_.storage[*main_output_port_];
      const std::size_t pc = port.size();
      // A mono host gets the average of the first two channels: 0.8 and 0.4 give 0.6.
      if (n == 1 && pc >= 2) {
        float* out = buffers[0].data() + start;
        const float* l = port[0].data();
        const float* r = port[1].data();
        for (std::size_t i = 0; i < chunk; ++i) out[i] = (l[i] + r[i]) * 0.5f;
      } else {
        for (std::size_t h = 0; h < n; ++h) {
          if (buffers[h].size() < end) continue;
          // Host channels beyond the port's last one repeat it, so a mono plug-in is heard on both
          // sides of a stereo host.
          std::copy_n(port[std::min(h, pc - 1)].begin(), chunk, buffers[h].begin() + static_cast<std::ptrdiff_t>(start));
        }
      }
    }
    start = end;
  }
}

// Delivers parameter changes without an audio block, once per process request. It uses the same
// queue and event lists as process() and takes no lock, so the two must not run at the same time.
void ClapPlugin::idle_flush() {
  if (!instance_.active || !instance_.host_state) return;
  // Taking the request clears it. The check above comes first, so a request made while the plug-in
  // is inactive is still there later.
  if (!instance_.host_state->process_requested.exchange(false, std::memory_order_acq_rel)) return;
  const auto* params = instance_.params;
  const clap_plugin* p = instance_.plugin;
  if (!params || !params->flush || !p) return;
  queue_pending_params();
  // Only parameter values go through a flush; notes wait for the next block.
  instance_.in_event_count = 0;
  for (std::size_t k = 0; k < queue_->size() && instance_.in_event_count < kEventCapacity; ++k) {
    const QueuedEvent& e = (*queue_)[k];
    if (e.kind == QueuedEvent::ParamValue) fill_event((*instance_.in_events)[instance_.in_event_count++], e, 0);
  }
  queue_->retain([](const QueuedEvent& e) { return e.kind != QueuedEvent::ParamValue; });
  instance_.out_param_events->count = 0;
  params->flush(p, &in_events_, &out_events_);
  // Changes the plug-in reports during the flush take the same way to the editor side as those
  // from a block.
  hand_over_changes(instance_);
}

// --- state and editor

std::optional<std::vector<std::uint8_t>> ClapPlugin::save_state() {
  if (!instance_.state || !instance_.editor) return std::nullopt;
  return save_clap_state(*instance_.editor);
}

// The plug-in interface's state load (a stored insert state, a preset, an
// undo step) is the CLAP state load.
bool ClapPlugin::load_state(std::span<const std::uint8_t> state) {
  return load_clap_state(state);
}

// A refused load returns before the cached values and the queue are touched.
bool ClapPlugin::load_clap_state(std::span<const std::uint8_t> state) {
  const auto* s = instance_.state;
  if (!s || !s->load || !instance_.plugin) return false;
  // The stream reads through this cursor, so it has to live until load returns.
  ReadCursor cursor{state.data(), state.size(), 0};
  const clap_istream stream = input_stream(cursor);
  if (!s->load(instance_.plugin, &stream)) return false;
  // Values the plug-in now holds replace the cache; changes queued before
  // the load must not overwrite the loaded state.
  reread_clap_param_values(instance_, *descriptor_, param_ids_, param_values_);
  queue_->retain([](const QueuedEvent& e) { return e.kind != QueuedEvent::ParamValue; });
  // Pending values are older than the loaded state too; left set, they would be queued with the
  // next block.
  std::fill(param_pending_.begin(), param_pending_.end(), 0);
  pending_count_ = 0;
  return true;
}

tl::expected<void, std::string> ClapPlugin::open_editor() {
  if (!instance_.editor) return tl::unexpected(std::string("this plugin has no editor"));
  return open_clap_editor(*instance_.editor, descriptor_->name);
}

void ClapPlugin::close_editor() {
  if (instance_.editor) close_clap_editor(*instance_.editor);
}

// A handle is made only while the plug-in is alive and has a GUI. It shares the editor record, so
// it may outlive this object and then finds alive cleared.
std::unique_ptr<dsp::PluginUi> ClapPlugin::ui_handle() {
  if (!instance_.editor) return nullptr;
  {
    // The lock covers only the check and is released before the handle is built.
    std::lock_guard lock(instance_.editor->lock);
    if (!instance_.editor->alive || !instance_.editor->gui) return nullptr;
  }
  return std::make_unique<ClapUiHandle>(param_ids_, instance_.editor, *descriptor_);
}

std::shared_ptr<dsp::PluginState> ClapPlugin::state_handle() {
  if (!instance_.state || !instance_.editor) return nullptr;
  return std::make_shared<ClapStateHandle>(instance_.editor);
}

}  // namespace ostrel::clap_host
