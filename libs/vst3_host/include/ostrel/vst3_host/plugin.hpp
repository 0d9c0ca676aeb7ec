/*
 * Adapts one hosted VST3 instance to the mixer's dsp::Plugin. Parameter changes, notes and MIDI
 * wait in member vectors until the next block, with plain values converted to the normalized ones
 * VST3 works in. The audio side converts through tables sampled beforehand, while the editor
 * handle can ask the controller under the lock of Vst3UiShared. The two handles do not point back
 * to the plugin: they hold copies of the parameter ids and share the pending values, the latency
 * and the instance's shared state through counted references.
 */
#pragma once
// The mixer's Plugin for one hosted VST3 instance, and the main-thread
// editor and state handles that share it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/vst3_host/instance.hpp"

namespace ostrel::vst3_host {

// How one descriptor parameter's plain value maps to the normalized value.
struct Vst3ParamConversion {
  enum class Kind : std::uint8_t { Steps, Controller, Linear };
  Kind kind = Kind::Linear;
  double steps = 1.0;
};

// Plain values of a Controller parameter sampled at 257 even normalized
// points: the audio thread inverts this table instead of calling the
// controller, which belongs to the UI thread.
inline constexpr std::size_t kConversionPoints = 257;
using ConversionTable = std::array<double, kConversionPoints>;
// Normalized value of `plain` by binary search and linear interpolation in
// a strictly rising table.
double invert_table(const ConversionTable& table, double plain);
// Whether the table rises strictly (else the parameter converts linearly).
bool table_rises(const ConversionTable& table);

// Bits of a pending normalized value; all ones is none.
inline constexpr std::uint64_t kNoPending = ~std::uint64_t{0};
using PendingValues = std::vector<std::atomic<std::uint64_t>>;

// The VST3 parameter id spelled by a descriptor id ("+"? digits), else
// 4294967295.
std::uint32_t vst3_param_id(std::string_view text);

class Vst3Plugin final : public dsp::Plugin {
 public:
  // The same number as Vst3ParamChanges::kPool and Vst3EventList::kLimit, the room for one block
  // in the lists passed to the plug-in; raising it alone gains no room there.
  static constexpr std::size_t kQueue = 1024;
  // The instance must not be null, since instance() dereferences it unchecked. The descriptor is
  // kept by reference and has to outlive this object; those handed out by find_descriptor's family
  // stay valid for the rest of the run.
  Vst3Plugin(std::unique_ptr<Vst3Instance> instance, const dsp::PluginDescriptor& descriptor);
  ~Vst3Plugin() override;

  const dsp::PluginDescriptor& descriptor() const override { return descriptor_; }
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::ChannelBuffers channels, std::size_t frames) override;
  // Relaxed order is enough because the number stands alone: no other data is published through
  // it.
  std::uint64_t latency() const override { return latency_->load(std::memory_order_relaxed); }
  // A plain member, unlike the latency, so it must not be written while another thread reads it.
  std::uint64_t tail() const override { return tail_; }
  float gain_reduction_db() const override { return 0.0f; }
  // The flag tells a transport that was really given from the default-constructed one held before
  // the first call.
  void set_transport(const dsp::TransportInfo& transport) override { transport_ = transport; has_transport_ = true; }
  // The offset has 64 bits but Vst3NoteEvent::position only 32, so it has to fit the narrower
  // field.
  void note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) override;
  void note_off(std::uint64_t offset, std::uint8_t key) override;
  void midi_event(std::uint64_t offset, std::uint32_t message) override;
  void all_notes_off() override;
  void set_sample(std::shared_ptr<const dsp::SampleData>) override {}
  std::optional<std::vector<std::uint8_t>> save_state() override;
  bool load_state(std::span<const std::uint8_t> state) override;
  tl::expected<void, std::string> open_editor() override;
  void close_editor() override;
  std::unique_ptr<dsp::PluginUi> ui_handle() override;
  std::shared_ptr<dsp::PluginState> state_handle() override;

  // For tests: what waits for the next block.
  std::span<const Vst3ParamValue> queued_changes() const { return param_changes_; }
  // A view of the live vector, good only until notes are next queued or removed.
  std::span<const Vst3NoteEvent> queued_notes() const { return note_events_; }
  std::span<const Vst3TimedParamValue> queued_midi_changes() const { return midi_changes_; }
  const std::vector<Vst3ParamConversion>& conversions() const { return conversions_; }
  std::size_t max_block() const { return max_block_; }
  std::size_t channels() const { return channels_; }
  Vst3Instance& instance() { return *instance_; }

 private:
  // For the audio thread: Controller parameters are inverted through tables_, because the
  // controller belongs to the UI thread.
  std::optional<double> to_normalized_rt(std::size_t index, double plain) const;
  std::optional<double> to_plain(std::size_t index, double normalized) const;
  float clamp_value(std::size_t index, float v) const;
  void queue_note(Vst3NoteEvent e);
  void queue_change(std::size_t index, double normalized);
  void refresh_values_from_controller();

  const dsp::PluginDescriptor& descriptor_;
  std::vector<std::uint32_t> param_ids_;
  std::vector<Vst3ParamConversion> conversions_;
  // Entry i is the plain value at i/256, so a plain value halfway between entries 64 and 65
  // inverts to 64.5/256, about 0.252. Each table takes 2056 bytes.
  std::vector<ConversionTable> tables_;  // per parameter; used by Controller ones
  // A table with a flat or falling stretch has no unique inverse, which is why such a parameter
  // converts linearly instead.
  std::vector<std::uint8_t> table_ok_;
  std::vector<float> values_;
  std::vector<Vst3ParamValue> param_changes_;
  std::size_t param_capacity_ = 0;
  std::vector<std::uint8_t> deferred_;  // values that found param_changes full
  std::vector<double> deferred_value_;
  std::size_t deferred_count_ = 0;
  std::vector<Vst3NoteEvent> note_events_;
  std::vector<std::pair<bool, std::uint32_t>> midi_map_;
  // VST3 delivers MIDI controllers as parameter changes, not events, so these carry a position
  // within the block, unlike param_changes_.
  std::vector<Vst3TimedParamValue> midi_changes_;
  Vst3BusBuffers input_buffers_, output_buffers_;
  // One flag per key from 0 to 127 with no channel, so the same key on two channels shares a flag,
  // and a larger key byte must not be used as an index.
  std::array<bool, 128> held_keys_{};
  // Declared after the bus buffers, so it is destroyed before them.
  std::unique_ptr<Vst3Instance> instance_;
  dsp::TransportInfo transport_{};
  bool has_transport_ = false;
  // Atomics can be neither copied nor moved, so the vector's length is fixed once built. The empty
  // marker kNoPending is a NaN when read as a double and cannot collide with a normalized value.
  std::shared_ptr<PendingValues> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> latency_;
  std::size_t channels_ = 2;
  std::size_t max_block_ = 0;
  std::uint64_t tail_ = 0;
  std::int64_t sample_counter_ = 0;
  bool has_audio_input_ = false;
  bool has_audio_output_ = false;
  bool has_event_input_ = false;
};

// Saving can go on after the plugin is gone, since write_state_blob needs only the shared struct;
// the pending values let it take account of changes the plug-in has not received yet.
class Vst3StateHandle final : public dsp::PluginState {
 public:
  Vst3StateHandle(std::vector<std::uint32_t> param_ids, std::shared_ptr<PendingValues> pending,
                  std::shared_ptr<Vst3UiShared> shared)
      : param_ids_(std::move(param_ids)), pending_(std::move(pending)), shared_(std::move(shared)) {}
  std::optional<std::vector<std::uint8_t>> save_state() override;

 private:
  std::vector<std::uint32_t> param_ids_;
  std::shared_ptr<PendingValues> pending_;
  std::shared_ptr<Vst3UiShared> shared_;
};

class Vst3UiHandle final : public dsp::PluginUi {
 public:
  Vst3UiHandle(std::vector<std::string> units, std::vector<std::uint32_t> param_ids,
               std::vector<Vst3ParamConversion> conversions, std::shared_ptr<Vst3UiShared> shared,
               HostRef<Vst3HostApplication> host, const dsp::PluginDescriptor& descriptor,
               std::shared_ptr<std::atomic<std::uint64_t>> latency);

  tl::expected<void, std::string> open_editor(std::string_view title) override;
  void close_editor() override;
  bool editor_open() const override;
  // The host collects edits as VST3 ids with normalized values and empties its list when read, so
  // an edit is handed out once; here the ids become descriptor ids.
  std::vector<std::pair<std::string, float>> take_param_changes() override;
  bool take_state_dirty() override { return false; }
  void set_param(std::string_view id, float value) override;
  std::optional<std::string> value_text(std::string_view id, float value) override;

 private:
  // Takes no table, as the handle holds none: on the main thread the controller itself may be
  // asked.
  std::optional<double> to_normalized(std::size_t index, double plain) const;
  std::vector<std::string> units_;
  std::vector<std::uint32_t> param_ids_;
  std::vector<Vst3ParamConversion> conversions_;
  std::shared_ptr<Vst3UiShared> shared_;
  HostRef<Vst3HostApplication> host_;
  const dsp::PluginDescriptor& descriptor_;
  // Gives the position shared by units_, param_ids_ and conversions_. Looking up a string_view
  // needs a temporary std::string, which may allocate, so keep this off the audio thread.
  std::unordered_map<std::string, std::size_t> index_by_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> latency_;
};

}  // namespace ostrel::vst3_host
