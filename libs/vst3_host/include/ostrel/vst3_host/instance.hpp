#pragma once
// One VST3 plug-in instance (component, processor, edit controller) with
// its processing set-up, block processing, state blob, controller
// parameters and editor.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/vst3_host/com_ptr.hpp"
#include "ostrel/vst3_host/host_objects.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/module.hpp"

namespace ostrel::vst3_host {

// Owned reference to a host object (released, not deleted).
template <class T>
using HostRef = ComPtr<T>;

// What the instance shares with the main-thread handles; every field under
// `lock`.
struct Vst3UiShared {
  std::mutex lock;
  std::uint64_t editor_window = 0;  // X11 window of an attached editor, 0 for none
  ComPtr<ffi::IComponent> component;
  ComPtr<ffi::IEditController> controller;
  // Read on the main thread when the plug-in reports a new latency.
  ComPtr<ffi::IAudioProcessor> processor;
  ComPtr<ffi::IPlugView> view;
  HostRef<Vst3PlugFrame> frame;
  std::shared_ptr<Vst3Module> module;  // marked keep_loaded when a view is abandoned
};

class Vst3Instance {
 public:
  Vst3Instance() = default;
  Vst3Instance(const Vst3Instance&) = delete;
  Vst3Instance& operator=(const Vst3Instance&) = delete;
  ~Vst3Instance();

  std::string label;  // class id in hexadecimal, for messages
  std::optional<std::pair<ComPtr<ffi::IConnectionPoint>, ComPtr<ffi::IConnectionPoint>>> connection;
  ffi::ProcessContext context{};
  ComPtr<ffi::IAudioProcessor> processor;
  ComPtr<ffi::IEditController> controller;
  std::size_t max_block = 0;
  HostRef<Vst3ParamChanges> input_changes, output_changes;
  HostRef<Vst3EventList> input_events, output_events;
  std::shared_ptr<Vst3UiShared> ui_shared;
  ComPtr<ffi::IComponent> component;
  HostRef<Vst3HostApplication> host;
  std::shared_ptr<Vst3Module> module;
  bool controller_is_component = false;
  bool component_initialized = false;
  bool controller_initialized = false;
  bool active = false;
  bool processing = false;
  bool has_event_input = false;
};

// Creates and wires the component and its controller. `class_id` is in the
// factory's own byte order.
tl::expected<std::unique_ptr<Vst3Instance>, Vst3Error> instantiate(std::shared_ptr<Vst3Module> module,
                                                                   const ffi::Uid& class_id);

// --- processing ------------------------------------------------------------

struct Vst3BusBuffers {
  std::vector<std::vector<std::vector<float>>> channels;  // per bus, per channel
  std::vector<std::vector<float*>> channel_pointers;
  std::vector<ffi::AudioBusBuffers> bus_buffers;
  std::size_t max_frames = 0;
};

struct Vst3BusLayout {
  std::vector<std::uint32_t> input_channels;
  std::vector<std::uint32_t> output_channels;
  bool has_event_input = false;
};

struct Vst3ParamValue {
  ffi::ParamID id;
  double value;
};
struct Vst3TimedParamValue {
  std::uint32_t position;
  ffi::ParamID id;
  double value;
};
struct Vst3NoteEvent {
  std::uint8_t kind;  // 0 note on, 1 note off, 2 polyphonic pressure
  std::uint8_t key;
  std::uint32_t position;
  float value;
};

tl::expected<Vst3BusLayout, Vst3Error> setup_processing(Vst3Instance& inst, double sample_rate, std::size_t max_block,
                                                        bool mono);
Vst3BusBuffers make_bus_buffers(std::span<const std::uint32_t> channel_counts, std::size_t frames);
// One call of the plug-in's process on the audio thread; never allocates.
// The error is the message only (no allocation on the audio thread): the
// caller builds the processing error from it off the hot path.
tl::expected<void, const char*> process_block(Vst3Instance& inst, std::size_t frames, Vst3BusBuffers& in,
                                              Vst3BusBuffers& out, std::span<const Vst3ParamValue> changes,
                                              std::span<const Vst3TimedParamValue> timed,
                                              std::span<const Vst3NoteEvent> notes, std::uint32_t block_start,
                                              std::int64_t continuous_samples, const dsp::TransportInfo* transport,
                                              std::int32_t* process_result = nullptr);

// --- state blob ------------------------------------------------------------

inline constexpr std::size_t kMaxBlob = 134217728;
inline constexpr std::uint32_t kMaxStatePart = 67108864;
std::optional<std::vector<std::uint8_t>> write_state_blob(Vst3UiShared& shared);
bool read_state_blob(Vst3Instance& inst, std::span<const std::uint8_t> blob);

// --- controller parameters -----------------------------------------------

struct Vst3ParamRecord {
  std::string title;
  std::string units;
  double default_normalized = 0.0;
  ffi::ParamID id = 0;
  std::uint32_t step_count = 0;
  std::int32_t flags = 0;
};

std::vector<Vst3ParamRecord> read_param_records(Vst3Instance& inst);
std::vector<Vst3ParamRecord> read_param_records(ffi::IEditController* controller);
std::optional<double> plain_to_normalized(Vst3Instance& inst, ffi::ParamID id, double plain);
std::optional<double> plain_to_normalized_locked(Vst3UiShared& shared, ffi::ParamID id, double plain);
std::optional<double> normalized_to_plain_locked(Vst3UiShared& shared, ffi::ParamID id, double normalized);
void push_param_value(Vst3UiShared& shared, ffi::ParamID id, double normalized);
void set_param_on_main_thread(Vst3UiShared& shared, ffi::ParamID id, double normalized);
std::optional<std::string> param_value_text(Vst3UiShared& shared, ffi::ParamID id, double normalized);
std::vector<std::pair<ffi::ParamID, double>> take_param_edits(Vst3HostApplication& host);

// --- editor ---------------------------------------------------------------

tl::expected<void, std::string> open_editor(Vst3UiShared& shared, std::string_view title);
void close_editor(Vst3UiShared& shared);
bool editor_is_open(Vst3UiShared& shared);
// Tears down an editor the user closed, then runs the editor's run loop.
void poll_editor(Vst3UiShared& shared);

}  // namespace ostrel::vst3_host
