#pragma once
// The real-time render side: the messages from the UI thread, the objects
// that go back to it, the status records both sides share, and the render
// context that turns a session snapshot into device buffers through the
// mixer. The callback never allocates, frees, locks or waits: everything it
// installs was built on the UI thread and everything it lets go of travels
// back through a preallocated single-producer ring.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/mix/graph_parts.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/mix/spsc_queue.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/meters.hpp"

namespace ostrel::playback {

class InputQueue;

inline constexpr std::string_view kLogTarget = "ostrel_playback";

using ChannelBufferList = std::vector<std::vector<float>>;

// Frames of one mixer block; the length of every output and input buffer.
inline constexpr std::size_t kRenderBlock = 512;

// A track's published meter: entries are made by the UI thread for every
// track of a snapshot it sends; the callback only fills them and marks them
// rendered.
struct PublishedMeter {
  MeterReading reading;
  bool rendered = false;
};

struct PlaybackStatus {
  // Taken by the callback with try_lock only.
  std::mutex meters_mutex;
  MeterReading output_meter;
  std::map<std::uint64_t, PublishedMeter> track_meters;

  std::atomic<std::int64_t> position{0};
  // Thousandths of normal speed, written by the UI thread.
  std::atomic<std::uint32_t> speed{1000};
  // The sequence number of the last transport message the callback took,
  // shifted left by one, with the playing flag in bit 0.
  std::atomic<std::uint64_t> transport{0};

  void publish_transport(std::uint64_t seq, bool playing) {
    transport.store((seq << 1) | (playing ? 1u : 0u), std::memory_order_release);
  }
};

struct DeviceStatus {
  std::atomic<std::uint64_t> callbacks{0};
  // Device frames the stream was given so far.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> panicked{false};
  std::atomic<bool> device_lost{false};
  std::atomic<bool> alert_reported{false};
};

// Left and right gains per mixer output channel.
using FoldMap = std::array<std::pair<float, float>, kFoldChannels>;

// The mixer's output channel count for the session's first output path.
std::uint32_t output_channel_count(const model::Session& session);
FoldMap stereo_fold_map(const model::Session& session);

// One device frame from the mixer channels' values: straight through when
// the device has as many channels or more, else folded to stereo (or mono).
// Silent unless `sounding`; every value finite and within -1..1.
void write_device_frame(std::span<const float> values, const FoldMap& fold, bool sounding, std::size_t channels,
                        std::span<float> frame);

// Buffers of kRenderBlock zeros, one per mixer output channel.
struct OutputBuffers {
  explicit OutputBuffers(std::size_t channels);
  ChannelBufferList data;
  std::vector<std::span<float>> spans;
};

// A message from the UI thread. Only the fields of its kind are set.
struct AudioCommand {
  enum class Kind : std::uint8_t { Session, Input, Recording, Play, Stop, Locate, DelayRings };
  Kind kind = Kind::Stop;
  // Play, Stop and Locate: the transport sequence number.
  std::uint64_t seq = 0;

  // Session: the snapshot, the parts of the engine's graph when it changed
  // (with the new plug-in instances), a new engine when the sample rate
  // changed, new output buffers when their count changed, the fold map.
  SharedSession session;
  std::unique_ptr<mix::GraphParts> parts;
  std::unique_ptr<mix::MixEngine> engine;
  std::unique_ptr<OutputBuffers> outputs;
  FoldMap fold{};

  // Input: the queue to monitor (none stops) and input buffers sized for it.
  std::shared_ptr<InputQueue> input;
  std::unique_ptr<ChannelBufferList> input_buffers;

  bool recording = false;

  std::int64_t from = 0;  // Play's start, Locate's position
  std::optional<std::int64_t> stop_at;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop_range;

  std::unique_ptr<mix::DelayRings> rings;
};

// What the callback let go of, for the UI thread to destroy.
struct ReturnedObjects {
  SharedSession session;
  std::unique_ptr<mix::GraphParts> parts;
  std::unique_ptr<mix::MixEngine> engine;
  std::unique_ptr<OutputBuffers> outputs;
  std::shared_ptr<InputQueue> input;
  std::unique_ptr<ChannelBufferList> input_buffers;
  std::vector<std::unique_ptr<dsp::Plugin>> retired;
  std::unique_ptr<mix::DelayRings> rings;

  bool empty() const {
    return !session && !parts && !engine && !outputs && !input && !input_buffers && retired.empty() && !rings;
  }
};

inline constexpr std::size_t kCommandSlots = 64;
inline constexpr std::size_t kReturnSlots = 128;
inline constexpr std::size_t kRingRequestSlots = 256;

// The rings between the UI thread (producer of commands) and the callback
// (producer of returns and delay-ring requests).
struct RenderPipes {
  mix::SpscQueue<AudioCommand, kCommandSlots> commands;
  mix::SpscQueue<ReturnedObjects, kReturnSlots> returns;
  mix::SpscQueue<mix::DelayRingRequest, kRingRequestSlots> ring_requests;
};

// A live engine for the rate: real time, click on, the pool for its tracks.
std::unique_ptr<mix::MixEngine> make_live_engine(float sample_rate, std::shared_ptr<mix::RenderPool> pool);

// The render state. Built and destroyed on the UI thread; between the two
// only the callback's thread touches it.
class RenderContext {
 public:
  RenderContext(std::shared_ptr<RenderPipes> pipes, std::shared_ptr<PlaybackStatus> status, SharedSession session,
                double device_rate, std::shared_ptr<mix::RenderPool> pool);
  ~RenderContext();
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  // Renders into `out`, interleaved, for a stream of `channels` channels.
  void audio_callback(std::span<float> out, std::size_t channels);

  // Read by tests.
  std::int64_t position() const { return position_; }
  bool playing() const { return playing_; }
  const model::Session& session() const { return *session_; }
  const mix::MixEngine& engine() const { return *engine_; }
  double device_rate() const { return device_rate_; }
  std::size_t output_count() const { return outputs_->spans.size(); }
  const FoldMap& fold() const { return fold_; }

 private:
  static constexpr std::size_t kHeldReturns = 4;

  void take_commands(bool& session_arrived);
  void apply(AudioCommand& command, ReturnedObjects& back, bool& session_arrived);
  // Pushes or holds; false when it had to be dropped (never: callers check
  // room first).
  void send_back(ReturnedObjects&& back);
  void flush_held();
  void send_retired();
  void send_ring_requests();
  void render_block(std::size_t block);
  void publish_meters();
  void clear_meters();
  void publish_transport();

  std::shared_ptr<RenderPipes> pipes_;
  std::shared_ptr<PlaybackStatus> status_;
  SharedSession session_;
  std::unique_ptr<mix::MixEngine> engine_;
  std::unique_ptr<OutputBuffers> outputs_;
  std::shared_ptr<InputQueue> input_;
  std::optional<std::int64_t> stop_at_;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop_range_;
  FoldMap fold_{};
  std::array<float, kFoldChannels> frame_values_{};
  std::array<ReturnedObjects, kHeldReturns> held_{};
  std::size_t held_count_ = 0;
  std::int64_t position_ = 0;
  std::uint64_t transport_seq_ = 0;
  std::size_t avail_ = 0;
  double read_pos_ = 0.0;
  double device_rate_ = 48000.0;
  bool playing_ = false;
  bool recording_ = false;
};

// The entry of every caller: counts the call, then renders, or after a
// fatal error writes silence for good.
void render_guarded(DeviceStatus& device, PlaybackStatus& status, std::span<float> out, RenderContext& context,
                    std::size_t channels);

}  // namespace ostrel::playback
