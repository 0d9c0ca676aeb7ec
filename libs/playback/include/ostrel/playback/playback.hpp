#pragma once
// The playback handle the GUI owns for one opened output (a device stream or
// the silent clock): transport, meters, the output alert, and the hosted
// plug-in instances with their editor and state handles. Every call comes
// from the UI thread; none waits for the render callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/playback/audio_config.hpp"
#include "ostrel/playback/meters.hpp"

namespace ostrel::playback {

class DeviceLayer;
class InputQueue;

// The slot number of a track's instrument in slot keys.
inline constexpr std::uint64_t kInstrumentSlot = ~std::uint64_t{0};

struct SlotKey {
  std::uint64_t track = 0;
  std::uint64_t slot = 0;  // insert index 0..9, or kInstrumentSlot
  friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
};

enum class OutputAlert : std::uint8_t { EngineFailed = 0, DeviceLost = 1, Stalled = 2, None = 255 };

// The user's message for an alert: what happened, and what to do.
struct AlertText {
  std::string message;
  std::string_view advice;
};
AlertText output_alert_text(OutputAlert alert, std::string_view device_name);

// The mixer's render workers and the priority they run at beside the
// thread that renders the audio.
struct RenderWorkers {
  std::size_t workers = 0;
  std::size_t realtime = 0;  // at a real-time class
  std::size_t refused = 0;   // refused the audio thread's real-time class
  bool audio_realtime = false;
  friend bool operator==(const RenderWorkers&, const RenderWorkers&) = default;
};
// What the audio status says of them.
std::string render_workers_text(const RenderWorkers& workers);

struct ParamChange {
  std::string param_id;
  std::uint64_t track = 0;
  std::uint64_t slot = 0;
  float value = 0.0f;
  friend bool operator==(const ParamChange&, const ParamChange&) = default;
};

struct SavedState {
  SlotKey key;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// What the GUI should show of the transport. The render side's playing flag
// and position count only once it took the latest transport message
// (`settled`); until then the values are those the GUI asked for.
struct TransportState {
  bool playing = false;
  std::int64_t position = 0;
  bool settled = true;
  friend bool operator==(const TransportState&, const TransportState&) = default;
};

// The stall rule's memory: the callback count when it last changed.
struct StallWatch {
  std::uint64_t last_callbacks = 0;
  std::optional<std::chrono::steady_clock::time_point> since;
};
// One look of the stall rule: true when the count stood still for 2 s of
// one stretch in which a stall was possible.
bool stall_verdict(StallWatch& watch, std::uint64_t callbacks, bool stall_possible,
                   std::chrono::steady_clock::time_point now);

struct PlaybackOptions {
  // Workers of the engine's track pool; none: one fewer than the cores.
  std::optional<std::size_t> render_workers;
};

class Playback {
 public:
  struct Impl;
  explicit Playback(std::unique_ptr<Impl> impl);
  // Stops the stream (a lost one closes in the background) or joins the
  // clock, then destroys the render state, the returns and the plug-in
  // instances here.
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // --- the output
  const std::string& device_name() const;
  std::optional<std::string> output_device_name() const { return device_name(); }
  std::optional<std::uint32_t> buffer_size() const;
  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;
  bool silent() const;
  RenderWorkers render_workers() const;
  // Blocks the device reported late so far (a JACK server's xruns).
  std::uint64_t late_blocks() const;

  // --- transport
  void play(std::int64_t from, std::optional<std::int64_t> stop_at = std::nullopt,
            std::optional<std::pair<std::int64_t, std::int64_t>> loop_range = std::nullopt);
  void stop();
  void locate(std::int64_t position);
  void set_speed(std::uint32_t thousandths);
  void set_recording(bool on);
  TransportState transport() const;
  bool playing() const { return transport().playing; }
  std::int64_t position() const { return transport().position; }

  // --- meters and alerts
  MeterFrame meter_snapshot() const;
  // Brings `frame` up to date, reusing its storage.
  void read_meters(MeterFrame& frame) const;
  // At most one alert in the life of the stream; also drains what the
  // render side handed back and delivers waiting messages.
  OutputAlert take_output_alert();

  // --- input monitoring: the queue the input callback fills, or none
  void set_input(std::shared_ptr<InputQueue> queue);

  // --- plug-in instances, editors and states
  void sync_plugin_instances(SharedSession snapshot);
  // Lets go of every plug-in instance, so the next sync makes them anew
  // from the session's stored states (a session loaded in place of another
  // may name the same plug-ins with the same states while the running
  // instances changed since).
  void forget_plugin_instances();
  bool has_plugin_ui(std::uint64_t track, std::uint64_t slot);
  bool plugin_editor_open(std::uint64_t track, std::uint64_t slot);
  tl::expected<void, std::string> open_plugin_editor(std::uint64_t track, std::uint64_t slot);
  void close_plugin_editor(std::uint64_t track, std::uint64_t slot);
  void close_all_plugin_editors();
  bool any_editor_open();
  void set_editor_param(std::uint64_t track, std::uint64_t slot, std::string_view param_id, float value);
  std::optional<std::string> param_value_text(std::uint64_t track, std::uint64_t slot, std::string_view param_id,
                                              float value);
  std::vector<SlotKey> take_dirty_plugins();
  std::vector<ParamChange> poll_editor_changes();
  std::vector<SavedState> all_plugin_states();
  std::vector<SavedState> save_plugin_states(std::span<const SlotKey> keys);
  // Writes collected states into the session's inserts and remembers them
  // as what each instance holds, so the next sync keeps the instances.
  // Returns how many inserts took a state.
  std::size_t store_plugin_states(model::Session& session, std::span<const SavedState> states);
  // For states the caller wrote into the session itself (through the
  // engine): remembered the same way, so the next sync keeps the instances.
  void note_stored_states(std::span<const SavedState> states);
  // The plug-in id the slot's instance was made (or tried) for.
  std::optional<std::string> plugin_at(const SlotKey& key);

  // --- handles started with start_undriven (tests, benchmarks): renders
  // one device buffer on the calling thread.
  void drive(std::span<float> out, std::size_t channels);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the configured output (or the silent clock when none can be had)
// and sends the session's first snapshot. Never fails.
std::unique_ptr<Playback> start_engine(SharedSession session, const AudioConfig& config,
                                       const PlaybackOptions& options = {});
std::unique_ptr<Playback> start_engine(std::shared_ptr<DeviceLayer> layer, SharedSession session,
                                       const AudioConfig& config, const PlaybackOptions& options = {});
// A handle on the silent clock.
std::unique_ptr<Playback> start_silent_clock(SharedSession session, const PlaybackOptions& options = {});
// A handle that nothing drives: Playback::drive renders.
std::unique_ptr<Playback> start_undriven(SharedSession session, double device_rate,
                                         const PlaybackOptions& options = {});

// Samples one silent-clock tick renders for the time that passed (two
// channels, at most 4096).
std::size_t clock_tick_samples(std::chrono::nanoseconds elapsed, double rate);

}  // namespace ostrel::playback
