#pragma once
// ClapPlugin: one CLAP instance behind the mixer's Plugin interface.
// prepare/state/editor run on the owner's (main) thread; process, set_param,
// the notes and idle_flush on the audio thread, where nothing allocates or
// waits on a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/clap_host/error.hpp"
#include "ostrel/clap_host/ffi.hpp"
#include "ostrel/clap_host/lib.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::clap_host {

inline constexpr std::size_t kMaxPorts = 16;
inline constexpr std::size_t kMaxPortChannels = 64;
inline constexpr std::uint32_t kMaxBlock = 65536;

struct QueuedEvent {
  enum Kind : std::uint8_t { ParamValue = 0, NoteOn = 1, NoteOff = 2, Midi = 3 };
  std::uint8_t kind = ParamValue;
  std::uint8_t byte1 = 0;
  std::uint8_t byte2 = 0;
  std::uint8_t byte3 = 0;
  std::uint32_t time = 0;
  std::uint32_t param_id = 0;  // ParamValue
  double value = 0.0;          // ParamValue: the value; NoteOn: velocity 0..1
};

// Fixed-capacity, time-ordered queue of events for the next block.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;
  // Inserted after the last entry with a time <= its own; false when full.
  bool insert(const QueuedEvent& event) noexcept;
  std::size_t size() const { return count_; }
  const QueuedEvent& operator[](std::size_t i) const { return items_[i]; }
  QueuedEvent& operator[](std::size_t i) { return items_[i]; }
  void pop_front(std::size_t n) noexcept;
  // Keeps the entries for which keep(entry) is true, in order.
  template <class F>
  void retain(F keep) noexcept {
    std::size_t w = 0;
    for (std::size_t r = 0; r < count_; ++r)
      if (keep(items_[r])) items_[w++] = items_[r];
    count_ = w;
  }

 private:
  std::array<QueuedEvent, kCapacity> items_{};
  std::size_t count_ = 0;
};

struct AudioPortInfo {
  std::uint32_t channels = 0;
  bool main = false;
  bool operator==(const AudioPortInfo&) const = default;
};

struct ClapPortBuffers {
  std::vector<std::vector<std::vector<float>>> storage;  // per port, per channel
  std::vector<std::vector<float*>> pointers;
  std::vector<ffi::clap_audio_buffer> clap_buffers;
  std::size_t frames = 0;
};

enum class NoteMode : std::uint8_t { None = 0, Clap = 1, Midi = 2 };

tl::expected<std::vector<AudioPortInfo>, ClapError> query_clap_audio_ports(const ClapInstance& instance,
                                                                           bool is_input);
tl::expected<void, ClapError> activate_clap_instance(ClapInstance& instance, double sample_rate,
                                                     std::uint32_t min_frames, std::uint32_t max_frames);

// One plug-in process call with `proc`, whose buffers (of at least its
// frames), event lists, transport and time the caller set; `events` become
// the input list, their times taken from `chunk_start`. The failure is a
// static text (no allocation).
tl::expected<ffi::clap_process_status, const char*> run_clap_process(ClapInstance& instance,
                                                                     const ffi::clap_process& proc,
                                                                     std::span<const QueuedEvent> events,
                                                                     std::uint32_t chunk_start);
// The CLAP transport record for a transport.
ffi::clap_event_transport clap_transport(const dsp::TransportInfo& transport);

class ClapPlugin final : public dsp::Plugin {
 public:
  // `descriptor` outlives the object (hosted descriptors live for the run).
  ClapPlugin(ClapInstance instance, const dsp::PluginDescriptor& descriptor);
  ~ClapPlugin() override;

  const dsp::PluginDescriptor& descriptor() const override { return *descriptor_; }
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::ChannelBuffers buffers, std::size_t frames) override;
  std::uint64_t latency() const override { return latency_; }
  void set_transport(const dsp::TransportInfo& transport) override;
  void note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) override;
  void note_off(std::uint64_t offset, std::uint8_t key) override;
  void midi_event(std::uint64_t offset, std::uint32_t message) override;
  void all_notes_off() override;
  std::optional<std::vector<std::uint8_t>> save_state() override;
  bool load_state(std::span<const std::uint8_t> state) override;
  tl::expected<void, std::string> open_editor() override;
  void close_editor() override;
  std::unique_ptr<dsp::PluginUi> ui_handle() override;
  std::shared_ptr<dsp::PluginState> state_handle() override;
  void idle_flush() override;

  // For tests and the registry.
  const ClapInstance& instance() const { return instance_; }
  ClapInstance& instance() { return instance_; }
  std::uint32_t max_block() const { return max_block_; }
  std::uint32_t channels() const { return channels_; }
  NoteMode note_mode() const { return note_mode_; }
  bool midi_dialect() const { return midi_dialect_; }
  std::optional<std::size_t> main_input_port() const { return main_input_port_; }
  std::optional<std::size_t> main_output_port() const { return main_output_port_; }
  const EventQueue& queue() const { return *queue_; }
  const std::vector<ffi::clap_id>& param_ids() const { return param_ids_; }
  std::int64_t steady_time() const { return steady_time_; }

 private:
  // The state load behind load_state: the plug-in's clap.state load, then
  // the parameter values read again and queued changes dropped.
  bool load_clap_state(std::span<const std::uint8_t> state);
  bool queue_event(const QueuedEvent& event) noexcept;
  bool queue_param(std::size_t index) noexcept;
  void queue_pending_params() noexcept;
  void collect_reported_changes() noexcept;
  void log_process_error(const char* message) const noexcept;

  std::optional<std::size_t> main_input_port_;
  std::optional<std::size_t> main_output_port_;
  ClapInstance instance_;
  std::vector<ffi::clap_id> param_ids_;
  std::vector<float> param_values_;
  std::vector<std::uint8_t> param_pending_;  // set_param values the full queue could not take yet
  std::size_t pending_count_ = 0;
  std::unique_ptr<EventQueue> queue_;
  ClapPortBuffers input_buffers_;
  ClapPortBuffers output_buffers_;
  std::array<std::uint8_t, 128> held_notes_{};
  // The transport as the plug-in gets it, made once per set_transport.
  std::optional<ffi::clap_event_transport> transport_;
  // The record of a process call, bound to the port buffers and event lists
  // in prepare(); each call sets only its time, frames and transport.
  ffi::clap_input_events in_events_{};
  ffi::clap_output_events out_events_{};
  ffi::clap_process process_{};
  const dsp::PluginDescriptor* descriptor_;
  std::uint32_t channels_ = 2;
  std::uint32_t max_block_ = 0;
  std::uint64_t latency_ = 0;
  std::int64_t steady_time_ = 0;
  bool midi_dialect_ = false;
  NoteMode note_mode_ = NoteMode::None;
};

}  // namespace ostrel::clap_host
