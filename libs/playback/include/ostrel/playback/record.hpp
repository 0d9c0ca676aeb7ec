#pragma once
// The recording input: the open input stream, whose callback feeds the
// lock-free ring that the take writer drains and the queue that the render
// callback reads for monitoring; and the takes, one 32-bit float WAV file
// per armed track, written on the thread "take writer".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/playback/audio_config.hpp"

namespace ostrel::playback {

inline constexpr std::string_view kRecordLogTarget = "ostrel_playback::record";

// At most half a second of interleaved input, adapted to the session's rate
// by linear interpolation. Shared between the input callback (push) and the
// render callback (read_into); both only try its lock and never wait. The
// storage is fixed at creation, so neither side allocates.
class InputQueue {
 public:
  // `channels` is raised to at least 1.
  InputQueue(std::uint64_t channels, std::uint32_t rate);
  static std::shared_ptr<InputQueue> create(std::uint64_t channels, std::uint32_t rate) {
    return std::make_shared<InputQueue>(channels, rate);
  }

  // Appends one chunk (NaN and infinities as 0), dropping the oldest samples
  // beyond the limit; drops the chunk when the lock is held.
  void push(std::span<const float> samples);
  // Fills the first `frames` samples of each buffer (silence where the queue
  // runs dry or the lock is held).
  void read_into(std::span<std::vector<float>> buffers, std::uint64_t frames, std::uint32_t output_rate);

  std::uint64_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  std::uint64_t limit() const { return limit_; }
  std::size_t capacity() const { return ring_.size(); }
  // Samples queued now; only meaningful while no other thread uses it.
  std::size_t queued() const { return size_; }
  double read_position() const { return pos_; }

 private:
  bool try_lock() { return !busy_.exchange(true, std::memory_order_acquire); }
  void unlock() { busy_.store(false, std::memory_order_release); }
  float at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void drop_front(std::size_t n);

  std::atomic<bool> busy_{false};
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  double pos_ = 0.0;
  std::uint64_t channels_ = 1;
  std::uint64_t limit_ = 0;
  std::uint32_t rate_ = 0;
};

enum class InputHealth : std::uint8_t { Healthy = 0, Disconnected = 1, Failed = 2 };

// Single producer (the input callback writes `buffer` and `head`), single
// consumer (the take writer advances `tail`). Positions count samples since
// creation; position p lies at index p & mask.
struct RecordRing {
  // `capacity` must be a power of two.
  explicit RecordRing(std::uint64_t capacity);
  // At least four seconds of input: rate x max(1, channels) x 4 samples,
  // at least 2, at most 2^25, rounded up to a power of two.
  static std::uint64_t capacity_for(std::uint32_t rate, std::uint64_t channels);

  // capacity - (head - tail), 0 when more than the capacity is unread.
  std::uint64_t free_space() const;

  std::vector<float> buffer;
  std::uint64_t capacity = 0;
  std::uint64_t mask = 0;
  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> tail{0};
  // Samples that found the ring full while recording.
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> callbacks{0};
  // The first write error of the take writer, waiting for poll_status.
  // Never taken on a device thread.
  std::mutex error_mutex;
  std::optional<std::string> error;
  std::atomic<bool> recording{false};
  // Odd while an input callback runs (it adds 1 on entry and on exit): the
  // take writer's last pass waits for the callback in flight, never the
  // callback for anyone.
  std::atomic<std::uint64_t> in_callback{0};
  std::atomic<InputHealth> health{InputHealth::Healthy};
};

// Owned by the input stream's callback; everything it needs is allocated
// here, once.
struct InputCallbackState {
  InputCallbackState(std::shared_ptr<RecordRing> ring, std::shared_ptr<InputQueue> queue, std::uint64_t channels,
                     SampleFormat format);
  std::vector<float> scratch;
  std::shared_ptr<RecordRing> ring;
  std::shared_ptr<InputQueue> queue;
  std::uint64_t chunk = 0;
  std::uint64_t channel_count = 1;
  // Samples lost earlier that are still owed to the ring as zeros.
  std::uint64_t pending_silence = 0;
  SampleFormat format = SampleFormat::F32;
};

// The input data callback (user: an InputCallbackState): `frames` frames of
// the state's format, interleaved. Marks its thread real-time; never
// allocates, waits or logs.
void input_callback(void* user, const void* data, std::size_t frames);

struct StreamError;
// A stream error: a device that is not available marks the ring
// Disconnected (a Failed ring stays Failed); every error is logged.
void input_error_callback(RecordRing& ring, const StreamError& error);

// --- takes

// One take asked for. A channel index at or beyond the input's channel
// count records silence. The file must not exist yet.
struct TakeSpec {
  std::vector<std::uint64_t> channels;
  std::uint64_t track = 0;
  std::filesystem::path path;
  friend bool operator==(const TakeSpec&, const TakeSpec&) = default;
};

struct FinishedTake {
  std::uint64_t track = 0;
  std::filesystem::path path;
  friend bool operator==(const FinishedTake&, const FinishedTake&) = default;
};

// A coarse overview of a take while it records: per take channel, one
// (min, max) pair per 128 frames, for at most 2^29 frames. The Edit window
// reads it under the lock.
struct TakePeaks {
  static constexpr std::uint64_t frames_per_peak = 128;
  static constexpr std::uint64_t max_frames = std::uint64_t{1} << 29;
  std::mutex mutex;
  std::vector<std::vector<std::pair<float, float>>> channels;
};

struct RecordingResult {
  std::vector<FinishedTake> takes;
  // The first write error, else how much input was lost, else none.
  std::optional<std::string> message;
};

enum class InputStatusKind : std::uint8_t { Alert = 0, WriteError = 1, None = 2 };
struct InputStatus {
  InputStatusKind kind = InputStatusKind::None;
  std::string text;
  friend bool operator==(const InputStatus&, const InputStatus&) = default;
};

class DeviceLayer;
class OutputStream;
struct TakeWriterThread;

// One open input. Dropping it aborts a running recording (its take files
// stay, headers written) and stops the stream.
class LiveInput {
 public:
  LiveInput();
  ~LiveInput();
  LiveInput(LiveInput&&) noexcept;
  LiveInput& operator=(LiveInput&&) noexcept;
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // The device's name, "Input" when it gives none.
  const std::string& device_name() const { return device_name_; }
  std::uint64_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  const std::shared_ptr<RecordRing>& ring() const { return ring_; }
  // For `Playback::set_input`.
  const std::shared_ptr<InputQueue>& queue() const { return queue_; }
  bool recording() const;
  // (track, overview) of each take of the running recording, in take order.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TakePeaks>>> take_handles() const;
  // Samples lost to a full ring so far in this recording, without resetting
  // the count (stop_recording takes it).
  std::uint64_t lost_samples() const;
  // lost_samples as whole milliseconds of input.
  std::uint64_t lost_ms() const;

  // An input whose stream is driven by the caller through the returned
  // callback state (tests and tools); `format` is the callback's format.
  static LiveInput undriven(std::uint64_t channels, std::uint32_t rate, SampleFormat format = SampleFormat::F32);
  // The callback state of an undriven input (none for a device stream).
  InputCallbackState* callback_state() { return undriven_ ? callback_.get() : nullptr; }

 private:
  friend tl::expected<LiveInput, std::string> open_input(std::shared_ptr<DeviceLayer> layer,
                                                         const AudioConfig& config);
  friend InputStatus poll_status(LiveInput& input);
  friend tl::expected<void, std::string> start_recording(LiveInput& input, std::vector<TakeSpec> takes);
  friend RecordingResult stop_recording(LiveInput& input);
  void release();

  std::unique_ptr<OutputStream> stream_;
  std::string device_name_ = "Input";
  std::unique_ptr<TakeWriterThread> writer_;
  std::uint64_t last_callbacks_ = 0;
  std::chrono::steady_clock::time_point since_{};
  std::shared_ptr<RecordRing> ring_;
  std::shared_ptr<InputQueue> queue_;
  std::uint64_t channels_ = 1;
  std::uint32_t rate_ = 0;
  std::unique_ptr<InputCallbackState> callback_;
  bool undriven_ = false;
  bool stream_error_seen_ = false;
};

// Opens the configured input device (`system`, `input`, `sample_rate`,
// `buffer_size`) and starts its stream. UI thread.
tl::expected<LiveInput, std::string> open_input(const AudioConfig& config);
tl::expected<LiveInput, std::string> open_input(std::shared_ptr<DeviceLayer> layer, const AudioConfig& config);

// Once per frame while an input is open: a write error (once), a
// disconnected or failed input, or a device silent for 2 s while recording.
InputStatus poll_status(LiveInput& input);

// Creates the take files and starts the thread "take writer". Fails with
// "already recording", or "{path}: {error}"; a failed start removes the
// files it created.
tl::expected<void, std::string> start_recording(LiveInput& input, std::vector<TakeSpec> takes);
// Ends the recording: the headers carry the final lengths, takes without a
// frame are deleted. Also valid when none runs (no takes).
RecordingResult stop_recording(LiveInput& input);
// stop_recording with its result dropped: the take files stay for recovery.
void abort_recording(LiveInput& input);

// Whole milliseconds of `lost` samples of a `channels`-channel input at
// `rate` (0 below one frame).
std::uint64_t lost_input_ms(std::uint64_t lost, std::uint64_t channels, std::uint32_t rate);

}  // namespace ostrel::playback
