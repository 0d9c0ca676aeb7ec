#pragma once
// Live input on its way to the render callback for monitoring. Opening the
// recording input and writing takes come with recording; until then nothing
// feeds the queue but its owner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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

}  // namespace ostrel::playback
