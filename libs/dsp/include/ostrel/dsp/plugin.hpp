#pragma once
// The processing interface shared by built-in and hosted plug-ins, and the
// parameter model every built-in processor starts from.
#include <array>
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

namespace ostrel::dsp {

enum class ParamUnit : std::uint8_t {
  None = 0,
  Db = 1,
  Hz = 2,
  Ms = 3,
  Percent = 4,
  Ratio = 5,
  Semitones = 6,
  Cents = 7,
  Seconds = 8,
  Toggle = 9,
  Choice = 10,
};

enum class ParamTaper : std::uint8_t { Linear = 0, Log = 1 };

enum class PluginCategory : std::uint8_t {
  Eq = 0,
  Dynamics = 1,
  PitchShift = 2,
  Reverb = 3,
  Delay = 4,
  Modulation = 5,
  Harmonic = 6,
  Dither = 7,
  Instrument = 8,
  Other = 9,
};

// "None", "Db", ... as the engine writes a unit.
std::string_view unit_name(ParamUnit unit);
// "Linear" or "Log".
std::string_view taper_name(ParamTaper taper);
// "EQ", "Dynamics", ... as listings show a category.
std::string_view category_text(PluginCategory category);

// Toggle and Choice values are always whole numbers.
constexpr bool is_stepped(ParamUnit unit) { return static_cast<std::uint8_t>(unit) >= 9; }

struct ParamInfo {
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> choices;  // labels of a Choice parameter
  float min = 0.0f;
  float max = 0.0f;
  float default_value = 0.0f;  // also the value that replaces NaN
  ParamUnit unit = ParamUnit::None;
  ParamTaper taper = ParamTaper::Linear;

  // The value as the parameter stores it: NaN gives the default, the value is
  // limited to min..max, stepped units are rounded half away from zero.
  float clamp(float value) const;
  // Display text of the clamped value ("-6.0 dB", "1.00 kHz", "25%").
  std::string format_value(float value) const;
};

// Built-in descriptors are constants of the program; hosted ones are built
// once per described plug-in and kept by their host for the life of the
// process, so views into their storage stay valid.
struct PluginDescriptor {
  std::string_view id;
  std::string_view name;
  std::string_view short_name;
  std::span<const ParamInfo> params;
  PluginCategory category = PluginCategory::Other;
  bool is_instrument = false;
  std::uint8_t flags = 0;

  // The first parameter with that id, compared byte for byte.
  const ParamInfo* param(std::string_view id) const;
};

// Musical position of the first sample of a block, filled by the mixer.
struct TransportInfo {
  double tempo_bpm = 120.0;
  std::int64_t position = 0;
  double seconds = 0.0;
  double beats = 0.0;
  double bar_start_beats = 0.0;
  std::int64_t bar_index = 0;
  std::uint32_t time_sig_numerator = 4;
  std::uint32_t time_sig_denominator = 4;
  bool playing = false;
  bool recording = false;
};

// Decoded audio handed to a sampler. It keeps whatever owns the samples
// (the session's source audio) alive through `owner`.
class SampleData {
 public:
  SampleData(std::shared_ptr<const void> owner, float sample_rate,
             std::vector<std::span<const float>> channels);

  float sample_rate() const { return sample_rate_; }
  std::size_t channel_count() const { return channels_.size(); }
  // None when i is out of range.
  std::optional<std::span<const float>> channel(std::size_t i) const;
  // The length of the shortest channel, 0 without channels.
  std::size_t frames() const;

 private:
  std::shared_ptr<const void> owner_;
  float sample_rate_;
  std::vector<std::span<const float>> channels_;
};

// Main-thread handle of a running hosted instance for its editor.
class PluginUi {
 public:
  virtual ~PluginUi() = default;
  virtual tl::expected<void, std::string> open_editor(std::string_view title) = 0;
  virtual void close_editor() = 0;
  virtual bool editor_open() const = 0;
  virtual std::vector<std::pair<std::string, float>> take_param_changes() = 0;
  virtual bool take_state_dirty() = 0;
  // Shows a value set elsewhere in the editor; hosts without it ignore it.
  virtual void set_param(std::string_view id, float value) {}
  // The plug-in's own text for a value; none when it has none.
  virtual std::optional<std::string> value_text(std::string_view id, float value) { return std::nullopt; }
};

// Main-thread state saver that shares a running hosted instance.
class PluginState {
 public:
  virtual ~PluginState() = default;
  virtual std::optional<std::vector<std::uint8_t>> save_state() = 0;
};

// One buffer per channel, processed in place.
using ChannelBuffers = std::span<const std::span<float>>;

// Every processor the mixer runs. The virtual functions keep the order of the
// operation table that the hosts' wrappers follow. process, set_param, param,
// set_transport, the note operations and gain_reduction_db run on the audio
// thread and must not allocate, lock or block; instances are created,
// prepared and destroyed elsewhere.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual const PluginDescriptor& descriptor() const = 0;
  virtual void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) = 0;
  virtual void reset() {}
  virtual bool set_param(std::string_view id, float value) { return false; }
  virtual std::optional<float> param(std::string_view id) const { return std::nullopt; }
  virtual void process(ChannelBuffers channels, std::size_t frames) = 0;
  virtual std::uint64_t latency() const { return 0; }
  virtual std::uint64_t tail() const { return 0; }
  virtual float gain_reduction_db() const { return 0.0f; }
  virtual void set_transport(const TransportInfo& transport) {}
  virtual void note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) {}
  virtual void note_off(std::uint64_t offset, std::uint8_t key) {}
  // message = status + data1 * 256 + data2 * 65536
  virtual void midi_event(std::uint64_t offset, std::uint32_t message) {}
  virtual void all_notes_off() {}
  virtual void set_sample(std::shared_ptr<const SampleData> sample) {}
  virtual std::optional<std::vector<std::uint8_t>> save_state() { return std::nullopt; }
  virtual bool load_state(std::span<const std::uint8_t> state) { return false; }
  virtual tl::expected<void, std::string> open_editor();
  virtual void close_editor() {}
  virtual std::unique_ptr<PluginUi> ui_handle() { return nullptr; }
  virtual std::shared_ptr<PluginState> state_handle() { return nullptr; }
  // Audio thread, while the transport is stopped and nothing is processed:
  // lets a hosted plug-in that asked for it apply and report parameter
  // changes (an editor moved while idle). Built-ins have nothing to do.
  virtual void idle_flush() {}
};

// Parameter storage of a built-in processor: one value per ParamInfo, in
// descriptor order, starting at the defaults. Fixed capacity, so copies and
// updates never allocate.
class ParamBlock {
 public:
  static constexpr std::size_t kMaxParams = 32;

  explicit ParamBlock(std::span<const ParamInfo> params);

  std::optional<float> get(std::string_view id) const;
  // Stores the clamped value; the index of the parameter, or none when the id
  // is unknown.
  std::optional<std::size_t> set(std::string_view id, float value);

  std::optional<std::size_t> index_of(std::string_view id) const;
  float value(std::size_t index) const { return index < count_ ? values_[index] : 0.0f; }
  std::span<const float> values() const { return {values_.data(), count_}; }
  std::span<const ParamInfo> params() const { return params_; }

 private:
  std::span<const ParamInfo> params_;
  std::array<float, kMaxParams> values_{};
  std::size_t count_ = 0;
};

// One-pole smoother for gains and parameters.
struct SmoothedValue {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 0.0f;

  bool moving() const { return !(current == target); }
  void jump() { current = target; }
  // One step of the smoother.
  void step();
  // `steps` steps at once: the distance shrinks by coefficient^steps.
  void step_many(std::uint32_t steps);
};

// The rate when finite and at least 1000 Hz, capped at 1536000 Hz; else 48000.
float effective_sample_rate(float rate);
// exp(-1/n) for a time constant of n samples; 0 for n below 0.001 or not finite.
float one_pole_coefficient(float samples);

// Most processors keep state for at most this many channels.
inline constexpr std::uint32_t kMaxChannels = 64;

}  // namespace ostrel::dsp
