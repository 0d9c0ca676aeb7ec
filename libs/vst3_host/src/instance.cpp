/*
 * Runs one VST3 plug-in from creation to teardown. instantiate builds and links its component and
 * controller, setup_processing negotiates buses and activates it, and process_block then feeds it
 * changes, notes and audio. State, parameter and editor functions mostly work through
 * Vst3UiShared, a locked record with its own references that the destructor empties, so late
 * callers find nothing instead of a dead plug-in. Editor work belongs to the main thread, and
 * poll_editor must be called there repeatedly to run the plug-in's timers and to notice closed
 * windows.
 */
#include "ostrel/vst3_host/instance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_window/editor_window.hpp"

namespace ostrel::vst3_host {

namespace {
using namespace ffi;
constexpr const char* kFfiTarget = "ostrel_vst3_host::ffi";

// Returns an empty pointer for a null factory, a failed call, or a success that delivers no
// object. The factory's result already carries a reference, so it is adopted without adding
// another.
template <class T>
ComPtr<T> create_from_factory(IPluginFactory* factory, const Uid& cid) {
  void* obj = nullptr;
  if (factory == nullptr) return {};
  if (factory->createInstance(uid_chars(cid), uid_chars(T::iid), &obj) != kResultOk || obj == nullptr) return {};
  return ComPtr<T>::adopt(static_cast<T*>(obj));
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Tears the recorded editor down; the record is locked and we are on the
// main thread.
void close_recorded_editor(Vst3UiShared& s) {
  // The view must let go of its parent window and its frame while both still exist, so the frame
  // is released after it and the window is destroyed last. Moving the view out first leaves the
  // record without it before plug-in code runs.
  if (auto view = std::move(s.view)) {
    view->removed();
    view->setFrame(nullptr);
  }
  s.frame.reset();
  if (const auto w = std::exchange(s.editor_window, 0)) {
    // The window may already be gone, for instance closed by the user.
    if (plugin_window::editor_window_alive(w)) plugin_window::destroy_editor_window(w);
  }
}
}  // namespace

// --- instance ----------------------------------------------------------------

tl::expected<std::unique_ptr<Vst3Instance>, Vst3Error> instantiate(std::shared_ptr<Vst3Module> module,
                                                                   const Uid& class_id) {
  // Labels spell the class id as plug-in ids do.
  const std::string label = hex_id(com_order(class_id));
  auto fail = [&](const char* message) { return tl::unexpected(Vst3Error::create(label, message)); };
  // Each instance has its own host object, so its pending edits and latency flag do not mix with
  // those of other plug-ins.
  auto host = HostRef<Vst3HostApplication>::adopt(new Vst3HostApplication);
  auto component = create_from_factory<IComponent>(module ? module->factory : nullptr, class_id);
  if (!component) return fail("factory cannot create the component");
  if (component->initialize(host->host()) != kResultOk) return fail("component initialize failed");

  auto inst = std::make_unique<Vst3Instance>();
  inst->label = label;
  inst->component = component;
  // Set as soon as initialize has succeeded: from here on an early return destroys inst, and the
  // destructor must know whether to call terminate.
  inst->component_initialized = true;
  inst->host = host;
  inst->input_changes = HostRef<Vst3ParamChanges>::adopt(new Vst3ParamChanges);
  inst->output_changes = HostRef<Vst3ParamChanges>::adopt(new Vst3ParamChanges);
  inst->input_events = HostRef<Vst3EventList>::adopt(new Vst3EventList);
  inst->output_events = HostRef<Vst3EventList>::adopt(new Vst3EventList);
  inst->ui_shared = std::make_shared<Vst3UiShared>();
  inst->module = module;

  inst->processor = component.query<IAudioProcessor>();
  if (!inst->processor) return fail("no IAudioProcessor");  // the destructor terminates the component

  if (auto self = component.query<IEditController>()) {
    inst->controller = std::move(self);
    // Component and controller are one object here. It has already been initialised, so
    // controller_initialized is left unset and the destructor terminates it once, as the
    // component.
    inst->controller_is_component = true;
  } else {
    TUID cid{};
    // A separate controller comes from the same factory under the class id the component names.
    // module cannot be null at this point, as the component could not have been created without a
    // factory. A missing controller is no error; the instance just has no parameters or editor.
    if (component->getControllerClassId(cid) == kResultOk) {
      Uid controller_id{};
      std::memcpy(controller_id.data(), cid, 16);
      if (auto c = create_from_factory<IEditController>(module->factory, controller_id)) {
        if (c->initialize(host->host()) == kResultOk) {
          inst->controller = std::move(c);
          inst->controller_initialized = true;
        } else {
          platform::log_warn(kFfiTarget,
                             fmt::format("vst3 {}: controller initialize failed; parameters unavailable", label));
        }
      }
    }
  }
  if (inst->controller && !inst->controller_is_component) {
    auto a = component.query<IConnectionPoint>();
    auto b = inst->controller.query<IConnectionPoint>();
    // The halves are linked only when both offer a connection point, and in both directions. The
    // pair is kept so that the destructor can undo it.
    if (a && b) {
      a->connect(b.get());
      b->connect(a.get());
      inst->connection.emplace(std::move(a), std::move(b));
    }
  }
  // Brings the controller in line with the component's initial state. The rewind is needed because
  // getState leaves the stream at its end.
  if (inst->controller) {
    auto stream = HostRef<Vst3MemoryStream>::adopt(new Vst3MemoryStream);
    if (component->getState(stream.get()) == kResultOk) {
      stream->rewind();
      inst->controller->setComponentState(stream.get());
    }
    // From here the controller's edits reach this instance's host object, where take_param_edits
    // collects them.
    inst->controller->setComponentHandler(host->handler());
  }
  // The record is filled last, when nothing can fail any more. It holds references of its own,
  // which the destructor has to drop as well.
  std::lock_guard lk(inst->ui_shared->lock);
  inst->ui_shared->component = component;
  inst->ui_shared->controller = inst->controller;
  inst->ui_shared->processor = inst->processor;
  inst->ui_shared->module = module;
  return inst;
}

// The order matters: close the editor, empty the shared record, stop processing, deactivate,
// disconnect, terminate the controller, then terminate the component. Releasing the last
// references still runs plug-in code, so the module that holds this code goes last.
Vst3Instance::~Vst3Instance() {
  if (ui_shared) {
    // Waits for a UI call in progress to finish with the plug-in; calls that come later find the
    // pointers reset.
    std::lock_guard lk(ui_shared->lock);
    if (ui_shared->view || ui_shared->editor_window != 0) {
      if (on_main_thread()) {
        close_recorded_editor(*ui_shared);
      } else {
        // Views, frames and windows may not be torn down on this thread. Detaching gives the
        // references up without releasing them, so the frame stays valid for the view that still
        // points to it.
        platform::log_warn(kFfiTarget, "vst3: editor still open while its plugin is destroyed off the main thread");
        if (ui_shared->view) {
          // The view's code must stay mapped: it is abandoned, not released.
          (void)ui_shared->view.detach();
          if (ui_shared->module) ui_shared->module->keep_loaded.store(true);
        }
        (void)ui_shared->frame.detach();
        ui_shared->editor_window = 0;
      }
    }
    // Others may share the record and outlive the instance, so its references must go now, before
    // the objects are terminated.
    ui_shared->component.reset();
    ui_shared->controller.reset();
    ui_shared->processor.reset();
  }
  // Undoes process_block and setup_processing in reverse: processing has to stop before the
  // component is deactivated.
  if (processor && processing) processor->setProcessing(0);
  if (component && active) component->setActive(0);
  processing = active = false;
  if (connection) {
    // Both sides are told while both are still alive and initialised.
    connection->first->disconnect(connection->second.get());
    connection->second->disconnect(connection->first.get());
    connection->second.reset();
    connection->first.reset();
  }
  if (controller) {
    // Clearing the handler first keeps the controller from calling into a host object that is
    // about to be released.
    controller->setComponentHandler(nullptr);
    // Only a controller that was initialised separately is terminated here; a combined one gets
    // its single terminate call through the component.
    if (controller_initialized) controller->terminate();
    controller.reset();
  }
  processor.reset();
  if (component && component_initialized) component->terminate();
  input_changes.reset();
  output_changes.reset();
  input_events.reset();
  output_events.reset();
  ui_shared.reset();
  component.reset();
  host.reset();
  module.reset();
}

// --- processing --------------------------------------------------------------

tl::expected<Vst3BusLayout, Vst3Error> setup_processing(Vst3Instance& inst, double sample_rate, std::size_t max_block,
                                                        bool mono) {
  // Buses and the sample rate may only change while the plug-in is inactive, so a repeated call
  // first stops it. Processing resumes with the next process_block.
  if (inst.processing && inst.processor) inst.processor->setProcessing(0);
  inst.processing = false;
  if (inst.active && inst.component) inst.component->setActive(0);
  inst.active = false;
  auto& comp = *inst.component;
  // Limits what the plug-in reports to 0 to 16 buses, so the loops and vectors below stay small
  // even for a negative or huge count.
  const int n_in = std::clamp(comp.getBusCount(kAudio, kInput), 0, 16);
  const int n_out = std::clamp(comp.getBusCount(kAudio, kOutput), 0, 16);
  if (!inst.processor) return tl::unexpected(Vst3Error::processing("no audio processor"));
  ComPtr<IAudioProcessor> proc = inst.processor;

  // Starts from each bus's current arrangement, or stereo where the plug-in does not tell, and
  // changes only the first bus each way. Side buses are thus proposed as they already are.
  auto arrangements = [&](SpeakerArrangement main, std::vector<SpeakerArrangement>& in,
                          std::vector<SpeakerArrangement>& out) {
    in.assign(static_cast<std::size_t>(n_in), kStereo);
    out.assign(static_cast<std::size_t>(n_out), kStereo);
    for (int i = 0; i < n_in; ++i) {
      SpeakerArrangement a = 0;
      if (proc->getBusArrangement(kInput, i, a) == kResultOk) in[static_cast<std::size_t>(i)] = a;
    }
    for (int i = 0; i < n_out; ++i) {
      SpeakerArrangement a = 0;
      if (proc->getBusArrangement(kOutput, i, a) == kResultOk) out[static_cast<std::size_t>(i)] = a;
    }
    if (!in.empty()) in[0] = main;
    if (!out.empty()) out[0] = main;
  };
  std::vector<SpeakerArrangement> ins, outs;
  arrangements(mono ? kMono : kStereo, ins, outs);
  tresult r = proc->setBusArrangements(ins.data(), n_in, outs.data(), n_out);
  // A plug-in that refuses mono is asked for stereo before giving up. The lists are built anew,
  // since the refused call may have changed its current arrangements.
  if (r != kResultOk && mono) {
    arrangements(kStereo, ins, outs);
    r = proc->setBusArrangements(ins.data(), n_in, outs.data(), n_out);
  }
  // A refusal is no failure: the layout below is read back from the plug-in, so the caller learns
  // the real channel counts and must size its buffers by them.
  if (r != kResultOk)
    platform::log_debug(kFfiTarget, "vst3: plugin refused mono/stereo bus arrangements; using its own");

  Vst3BusLayout layout;
  auto channel_count = [&](BusDirection dir, int i) -> std::uint32_t {
    SpeakerArrangement a = 0;
    // An arrangement has one bit per speaker, so counting bits gives the channels: left and right
    // set two bits and yield 2. If the plug-in does not answer, its bus description is used,
    // limited to 64, and otherwise the count is 0.
    if (proc->getBusArrangement(dir, i, a) == kResultOk) return static_cast<std::uint32_t>(std::popcount(a));
    BusInfo info{};
    if (comp.getBusInfo(kAudio, dir, i, info) == kResultOk)
      return static_cast<std::uint32_t>(std::clamp(info.channelCount, 0, 64));
    return 0;
  };
  for (int i = 0; i < n_in; ++i) layout.input_channels.push_back(channel_count(kInput, i));
  for (int i = 0; i < n_out; ++i) layout.output_channels.push_back(channel_count(kOutput, i));
  const int n_events = comp.getBusCount(kEvent, kInput);
  // Only the first audio bus each way is switched on; the others are explicitly switched off.
  for (int i = 0; i < n_in; ++i) comp.activateBus(kAudio, kInput, i, i == 0);
  for (int i = 0; i < n_out; ++i) comp.activateBus(kAudio, kOutput, i, i == 0);
  if (n_events > 0) comp.activateBus(kEvent, kInput, 0, 1);
  layout.has_event_input = n_events > 0;
  inst.has_event_input = layout.has_event_input;

  // process_block passes 32-bit float buffers only, so a plug-in without them cannot be used.
  if (proc->canProcessSampleSize(kSample32) != kResultOk)
    return tl::unexpected(Vst3Error::processing("plugin cannot process 32-bit float"));
  ProcessSetup setup{kRealtime, kSample32,
                     static_cast<int32>(std::min<std::size_t>(max_block, 2147483647u)), sample_rate};
  // setupProcessing has to come before activation. active is set only after both succeed, so after
  // a failure process_block answers with "not active" instead of calling the plug-in.
  if (proc->setupProcessing(setup) != kResultOk) return tl::unexpected(Vst3Error::processing("setupProcessing failed"));
  if (comp.setActive(1) != kResultOk) return tl::unexpected(Vst3Error::processing("setActive failed"));
  inst.active = true;
  inst.max_block = max_block;
  inst.context.sampleRate = sample_rate;
  // Tempo and time signature have usable values even before a block brings a transport.
  inst.context.tempo = 120.0;
  inst.context.timeSigNumerator = 4;
  inst.context.timeSigDenominator = 4;
  inst.context.state = kTempoValid | kTimeSigValid;
  // Latency changes reported up to this point are dropped; only those after activation stay
  // visible.
  inst.host->latency_changed.store(false);
  return layout;
}

// Allocates all sample memory in advance, zeroed, for at most 16 buses of 64 channels. Counts of
// {2, 1} with 512 frames give two buses with three channel vectors of 512 floats. The
// AudioBusBuffers stay unset until point_buffers fills them before a block.
Vst3BusBuffers make_bus_buffers(std::span<const std::uint32_t> counts, std::size_t frames) {
  Vst3BusBuffers b;
  const std::size_t buses = std::min<std::size_t>(counts.size(), 16);
  b.channels.resize(buses);
  b.channel_pointers.resize(buses);
  for (std::size_t i = 0; i < buses; ++i) {
    b.channels[i].assign(std::min<std::uint32_t>(counts[i], 64), std::vector<float>(frames, 0.0f));
    b.channel_pointers[i].resize(b.channels[i].size());
    for (std::size_t c = 0; c < b.channels[i].size(); ++c) b.channel_pointers[i][c] = b.channels[i][c].data();
  }
  b.bus_buffers.assign(buses, AudioBusBuffers{});
  b.max_frames = frames;
  return b;
}

namespace {
// Runs before every block, because the plug-in receives these structures writable and may have
// changed pointers or silence flags in the last one.
void point_buffers(Vst3BusBuffers& b) {
  const std::size_t n = std::min({b.channels.size(), b.channel_pointers.size(), b.bus_buffers.size()});
  for (std::size_t i = 0; i < n; ++i) {
    auto& ptrs = b.channel_pointers[i];
    for (std::size_t c = 0; c < ptrs.size() && c < b.channels[i].size(); ++c) ptrs[c] = b.channels[i][c].data();
    auto& bus = b.bus_buffers[i];
    bus.numChannels = ptrs.size() > 2147483647u ? 0 : static_cast<int32>(ptrs.size());
    bus.silenceFlags = 0;
    bus.channelBuffers32 = ptrs.data();
  }
}

int32 time_sig_part(std::uint32_t v) {
  // Values above the signed range turn negative here: 4294967295 becomes -1 and is then replaced
  // by 4.
  const auto s = static_cast<std::int32_t>(v);
  return s > 0 ? s : 4;  // 0 and negative parts would reach the plug-in as nonsense
}
}  // namespace

tl::expected<void, const char*> process_block(Vst3Instance& inst, std::size_t frames, Vst3BusBuffers& in,
                                              Vst3BusBuffers& out, std::span<const Vst3ParamValue> changes,
                                              std::span<const Vst3TimedParamValue> timed,
                                              std::span<const Vst3NoteEvent> notes, std::uint32_t block_start,
                                              std::int64_t continuous_samples, const dsp::TransportInfo* transport,
                                              std::int32_t* process_result) {
  // Runs one block. Parameter changes, events, buffers and context are prepared in turn and handed
  // over in a single process call. Errors are string literals, so reporting one needs no
  // allocation.
  if (!inst.active) return tl::unexpected<const char*>("not active");
  // max_block is what the plug-in was told to expect, and max_frames is what the buffers hold;
  // exceeding either would let it write past the end.
  if (frames == 0 || frames > inst.max_block || frames > in.max_frames || frames > out.max_frames)
    return tl::unexpected<const char*>("block larger than the configured size");
  if (!inst.processor) return tl::unexpected<const char*>("no audio processor");
  IAudioProcessor* proc = inst.processor.get();
  // Processing is switched on by the first block after activation, not by setup_processing.
  if (!inst.processing) {
    proc->setProcessing(1);
    inst.processing = true;
  }
  Vst3ParamChanges& pc = *inst.input_changes;
  // Returns all queues to the pool; the plug-in would otherwise see the last block's changes
  // again.
  pc.used = 0;
  std::size_t looked = 0;
  for (const auto& v : changes) {
    if (looked++ >= 1024) break;
    // A null queue means that the pool is used up, and the change is dropped.
    if (auto* q = pc.queue_for(v.id, nullptr)) {
      q->offset = 0;
      q->value = clamp01(v.value);
      q->count = 1;
    }
  }
  // Widened to 64 bits because the sum can pass the 32-bit range: 4294967000 + 512 would wrap to a
  // small number and reject every change.
  const std::uint64_t end = std::uint64_t(block_start) + frames;
  for (const auto& v : timed) {
    // Takes only changes inside this block. With block_start 1000 and 256 frames, position 1100
    // becomes offset 100, while 1256 belongs to the next block.
    if (v.position < block_start || v.position >= end) continue;
    // A queue holds one point, so a timed change replaces the plain value set above for the same
    // id, and the last of several in one block wins.
    if (auto* q = pc.queue_for(v.id, nullptr)) {
      q->offset = static_cast<int32>(v.position - block_start);
      q->value = clamp01(v.value);
      q->count = 1;
    }
  }
  inst.output_changes->used = 0;
  {
    // Only the plug-in's own calls compete for these locks, and only while
    // processing runs: trying is enough and never waits. A block whose try
    // fails delivers no events; those of the block before are not repeated.
    Vst3EventList& el = *inst.input_events;
    // Called before the lock is tried, so that even when the try fails the next access sees a new
    // block and drops the old events.
    el.begin_block();
    std::unique_lock lk(el.lock, std::try_to_lock);
    if (lk.owns_lock()) {
      el.take_for_current_block();
      if (inst.has_event_input) {
        for (const auto& n : notes) {
          // Notes beyond the reserved capacity are dropped rather than making the list grow during
          // processing.
          if (el.events.size() >= Vst3EventList::kLimit) break;
          Event e{};
          e.busIndex = 0;
          // A note from before the block is played at its first sample instead of getting a
          // negative offset. The caller keeps positions below the block's end.
          e.sampleOffset = n.position >= block_start ? static_cast<int32>(n.position - block_start) : 0;
          e.ppqPosition = 0;
          e.flags = kIsLive;
          // Kind 0 is a note-on, 1 a note-off, and any other value is polyphonic pressure. The -1
          // marks a note without an id, so the plug-in matches notes by channel and key.
          if (n.kind == 0) {
            e.type = kNoteOnEvent;
            e.noteOn = NoteOnEvent{0, n.key, 0.0f, n.value, 0, -1};
          } else if (n.kind == 1) {
            e.type = kNoteOffEvent;
            e.noteOff = NoteOffEvent{0, n.key, 0.0f, -1, 0.0f};
          } else {
            e.type = kPolyPressureEvent;
            e.polyPressure = PolyPressureEvent{0, n.key, n.value, -1};
          }
          el.events.push_back(e);
        }
      }
    }
  }
  {
    // The output list only has to be emptied here; the plug-in adds to it through addEvent, which
    // tries the lock by itself, so it must be free again before process.
    Vst3EventList& el = *inst.output_events;
    el.begin_block();
    std::unique_lock lk(el.lock, std::try_to_lock);
    if (lk.owns_lock()) el.take_for_current_block();
  }
  point_buffers(in);
  point_buffers(out);
  auto& ctx = inst.context;
  ctx.continousTimeSamples = continuous_samples;
  // Without a transport the running sample count stands in for the project position, and the other
  // context fields keep their previous values.
  ctx.projectTimeSamples = transport ? transport->position : continuous_samples;
  if (transport) {
    ctx.state = 0x22E00u | (transport->playing ? kPlaying : 0u) | (transport->recording ? kRecording : 0u);
    ctx.tempo = transport->tempo_bpm;
    ctx.projectTimeMusic = transport->beats;
    ctx.barPositionMusic = transport->bar_start_beats;
    ctx.timeSigNumerator = time_sig_part(transport->time_sig_numerator);
    ctx.timeSigDenominator = time_sig_part(transport->time_sig_denominator);
  }
  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = frames > 2147483647u ? 0 : static_cast<int32>(frames);
  data.numInputs = in.bus_buffers.size() > 2147483647u ? 0 : static_cast<int32>(in.bus_buffers.size());
  data.numOutputs = out.bus_buffers.size() > 2147483647u ? 0 : static_cast<int32>(out.bus_buffers.size());
  // A plug-in without buses in a direction gets a null pointer together with a count of 0.
  data.inputs = in.bus_buffers.empty() ? nullptr : in.bus_buffers.data();
  data.outputs = out.bus_buffers.empty() ? nullptr : out.bus_buffers.data();
  data.inputParameterChanges = inst.input_changes.get();
  data.outputParameterChanges = inst.output_changes.get();
  data.inputEvents = inst.input_events.get();
  data.outputEvents = inst.output_events.get();
  data.processContext = &ctx;
  const tresult r = proc->process(data);
  // Stored before the check, so the caller can see the plug-in's own code even when the block
  // fails.
  if (process_result) *process_result = r;
  if (r != kResultOk) return tl::unexpected<const char*>("process returned");
  return {};
}

// --- state blob -------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> write_state_blob(Vst3UiShared& shared) {
  // Held for the whole call, so the instance cannot be destroyed between reading the component's
  // state and the controller's.
  std::lock_guard lk(shared.lock);
  if (!shared.component) return std::nullopt;
  auto comp_stream = HostRef<Vst3MemoryStream>::adopt(new Vst3MemoryStream);
  if (shared.component->getState(comp_stream.get()) != kResultOk) return std::nullopt;
  const auto comp = comp_stream->take_bytes();
  std::vector<std::uint8_t> ctrl;
  if (shared.controller) {
    auto s = HostRef<Vst3MemoryStream>::adopt(new Vst3MemoryStream);
    // Controller state is optional: if it cannot be read, its part stays empty and the blob is
    // still written. A failing component yields no blob at all.
    if (shared.controller->getState(s.get()) == kResultOk) ctrl = s->take_bytes();
  }
  if (comp.size() > 4294967295u || ctrl.size() > 4294967295u) return std::nullopt;
  std::vector<std::uint8_t> blob;
  // The 12 bytes are the four-letter mark and two 32-bit lengths. A component state of 5 bytes and
  // a controller state of 3 give 12 + 5 + 3 = 20.
  blob.reserve(12 + comp.size() + ctrl.size());
  auto put32 = [&](std::uint32_t v) {
    // Writes the lowest byte first, whatever the machine's byte order: 258 becomes 2, 1, 0, 0.
    // get32 in read_state_blob must match.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  blob.insert(blob.end(), {'O', 'S', 'V', '3'});
  put32(static_cast<std::uint32_t>(comp.size()));
  blob.insert(blob.end(), comp.begin(), comp.end());
  put32(static_cast<std::uint32_t>(ctrl.size()));
  blob.insert(blob.end(), ctrl.begin(), ctrl.end());
  return blob;
}

bool read_state_blob(Vst3Instance& inst, std::span<const std::uint8_t> blob) {
  if (blob.empty() || blob.size() > kMaxBlob) return false;
  auto get32 = [&](std::size_t at) {
    return std::uint32_t(blob[at]) | std::uint32_t(blob[at + 1]) << 8 | std::uint32_t(blob[at + 2]) << 16 |
           std::uint32_t(blob[at + 3]) << 24;
  };
  // A blob without the mark is taken whole as component state, with no controller part.
  std::span<const std::uint8_t> comp = blob, ctrl;
  if (blob.size() >= 4 && std::memcmp(blob.data(), "OSV3", 4) == 0) {
    if (blob.size() < 8) return false;
    const std::uint32_t n = get32(4);
    if (n > kMaxStatePart) return false;
    // Ensures that the second length lies inside the blob before get32 reads it.
    if (blob.size() < std::size_t(8) + n + 4) return false;
    const std::uint32_t m = get32(8 + n);
    // The sizes must add up exactly, so cut or extended blobs are refused before the plug-in sees
    // them. For a 20-byte blob with n = 5, m is read at 13 and must be 3; the controller part then
    // starts at 17.
    if (m > kMaxStatePart || blob.size() != std::size_t(12) + n + m) return false;
    comp = blob.subspan(8, n);
    ctrl = blob.subspan(12 + n, m);
  }
  if (!inst.component) return false;
  auto stream = HostRef<Vst3MemoryStream>::adopt(new Vst3MemoryStream({comp.begin(), comp.end()}));
  // Only this step decides the result. The controller then gets the same component bytes, rewound
  // because the component has read them, and its own state last, so that it is not overwritten.
  if (inst.component->setState(stream.get()) != kResultOk) return false;
  if (inst.controller) {
    stream->rewind();
    inst.controller->setComponentState(stream.get());
    if (!ctrl.empty()) {
      auto s2 = HostRef<Vst3MemoryStream>::adopt(new Vst3MemoryStream({ctrl.begin(), ctrl.end()}));
      inst.controller->setState(s2.get());
    }
  }
  return true;
}

// --- controller parameters ---------------------------------------------------

std::vector<Vst3ParamRecord> read_param_records(IEditController* c) {
  std::vector<Vst3ParamRecord> out;
  if (c == nullptr) return out;
  // Limits the plug-in's count to 0 to 4096.
  const int count = std::min(std::max(c->getParameterCount(), 0), 4096);
  for (int i = 0; i < count; ++i) {
    ParameterInfo info{};
    // Unreadable parameters are left out, so a record's place in the result need not match the
    // plug-in's index; use its id.
    if (c->getParameterInfo(i, info) != kResultOk) continue;
    Vst3ParamRecord r;
    r.title = text_from_string128(info.title);
    r.units = text_from_string128(info.units);
    // A NaN or infinite default becomes 0, since clamping would not remove a NaN.
    r.default_normalized = std::isfinite(info.defaultNormalizedValue) ? clamp01(info.defaultNormalizedValue) : 0.0;
    r.id = info.id;
    r.step_count = info.stepCount < 0 ? 0u : static_cast<std::uint32_t>(info.stepCount);
    r.flags = info.flags;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Vst3ParamRecord> read_param_records(Vst3Instance& inst) { return read_param_records(inst.controller.get()); }

std::optional<double> plain_to_normalized(Vst3Instance& inst, ParamID id, double plain) {
  if (!std::isfinite(plain) || !inst.controller) return std::nullopt;
  const double n = inst.controller->plainParamToNormalized(id, plain);
  if (!std::isfinite(n)) return std::nullopt;
  return clamp01(n);
}

// Does the same as plain_to_normalized, but through the shared record: it locks, and returns
// nothing once the instance has gone.
std::optional<double> plain_to_normalized_locked(Vst3UiShared& s, ParamID id, double plain) {
  if (!std::isfinite(plain)) return std::nullopt;
  std::lock_guard lk(s.lock);
  if (!s.controller) return std::nullopt;
  const double n = s.controller->plainParamToNormalized(id, plain);
  if (!std::isfinite(n)) return std::nullopt;
  return clamp01(n);
}

std::optional<double> normalized_to_plain_locked(Vst3UiShared& s, ParamID id, double normalized) {
  if (!std::isfinite(normalized)) return std::nullopt;
  std::lock_guard lk(s.lock);
  if (!s.controller) return std::nullopt;
  // Only the input is clamped; the result is in the parameter's own units and may lie well outside
  // 0 to 1.
  const double p = s.controller->normalizedParamToPlain(id, clamp01(normalized));
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

// Updates the controller's view of the value only. The audio side gets its changes through
// process_block.
void push_param_value(Vst3UiShared& s, ParamID id, double normalized) {
  if (!std::isfinite(normalized)) return;
  std::lock_guard lk(s.lock);
  if (s.controller) s.controller->setParamNormalized(id, clamp01(normalized));
}

void set_param_on_main_thread(Vst3UiShared& s, ParamID id, double normalized) {
  if (!on_main_thread()) return;
  push_param_value(s, id, normalized);
}

std::optional<std::string> param_value_text(Vst3UiShared& s, ParamID id, double normalized) {
  if (!on_main_thread() || !std::isfinite(normalized)) return std::nullopt;
  std::lock_guard lk(s.lock);
  if (!s.controller) return std::nullopt;
  String128 buf{};
  if (s.controller->getParamStringByValue(id, clamp01(normalized), buf) != kResultOk) return std::nullopt;
  std::string text = text_from_string128(buf);
  // An empty text counts as no answer, so the caller can tell that it has nothing to show.
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::pair<ParamID, double>> take_param_edits(Vst3HostApplication& host) { return host.take_param_edits(); }

// --- editor ---------------------------------------------------------------------

tl::expected<void, std::string> open_editor(Vst3UiShared& s, std::string_view title) {
  if (!on_main_thread()) return tl::unexpected(std::string("plugin editors must be opened on the main thread"));
  std::lock_guard lk(s.lock);
  // A visible editor is just shown again. One whose window is no longer visible is torn down
  // first, so the record holds at most one view.
  if (s.editor_window != 0) {
    if (plugin_window::editor_window_visible(s.editor_window)) {
      plugin_window::show_vst3_editor_window(s.editor_window);
      return {};
    }
    close_recorded_editor(s);
  }
  if (!s.controller) return tl::unexpected(std::string("the plugin is gone"));
  // createView hands over a reference, so the view is adopted; each early return below then
  // releases it.
  auto view = ComPtr<IPlugView>::adopt(s.controller->createView("editor"));
  if (!view) return tl::unexpected(std::string("this plugin has no editor"));
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk)
    return tl::unexpected(std::string("the editor does not support this platform's windows"));
  // Stays in effect if getSize does not fill it in.
  ViewRect rect{0, 0, 400, 300};
  view->getSize(&rect);
  const auto [w, h] = editor_size(rect);
  auto window = plugin_window::create_vst3_editor_window(title, w, h);
  if (!window) return tl::unexpected(window.error());
  const auto win = *window;
  // The callback captures the window id and not the record: the view may ask for a resize while
  // attaching, when this function already holds the lock.
  auto frame = HostRef<Vst3PlugFrame>::adopt(
      new Vst3PlugFrame([win](int fw, int fh) { plugin_window::resize_editor_window(win, fw, fh); }));
  // Set before attaching, because a view may want the frame's run loop or a resize from inside
  // attached.
  view->setFrame(frame.get());
  // X11 passes the window's id itself in the pointer argument; it is not an address to read from.
  void* parent = plugin_window::editor_window_alive(win) ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(win)) : nullptr;
  if (view->attached(parent, kPlatformTypeX11EmbedWindowID) != kResultOk) {
    // The view drops the frame before both go out of scope. The record has not been touched, so
    // the editor can be opened again later.
    view->setFrame(nullptr);
    plugin_window::destroy_editor_window(win);
    return tl::unexpected(std::string("the editor could not attach to its window"));
  }
  plugin_window::show_vst3_editor_window(win);
  // Recorded only after attaching has succeeded, so a set editor_window means a complete editor.
  s.view = std::move(view);
  s.frame = std::move(frame);
  s.editor_window = win;
  return {};
}

void close_editor(Vst3UiShared& s) {
  if (!on_main_thread()) return;
  std::lock_guard lk(s.lock);
  close_recorded_editor(s);
}

bool editor_is_open(Vst3UiShared& s) {
  std::lock_guard lk(s.lock);
  if (s.editor_window == 0) return false;
  // Windows may only be queried on the main thread, so elsewhere the record alone decides. It can
  // still say open for a window the user has closed, until poll_editor tears it down.
  if (!on_main_thread()) return true;
  return plugin_window::editor_window_visible(s.editor_window);
}

void poll_editor(Vst3UiShared& s) {
  if (!on_main_thread()) return;
  HostRef<Vst3PlugFrame> frame;
  {
    std::lock_guard lk(s.lock);
    // Finishes the teardown when the user has closed the window.
    if (s.editor_window != 0 && !plugin_window::editor_window_visible(s.editor_window)) close_recorded_editor(s);
    // The copied reference keeps the frame and its loop alive even if a callback closes the editor
    // during dispatch.
    frame = s.frame;
  }
  // The editor's timers and descriptors run here, outside the record's lock,
  // and so do those registered through the factories' host context.
  if (frame) frame->run_loop()->dispatch();
  context_run_loop().dispatch();
}

}  // namespace ostrel::vst3_host
