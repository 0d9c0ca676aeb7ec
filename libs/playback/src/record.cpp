// The input monitoring queue. Opening the recording input (whose callback
// pushes here) and the take writer come with recording.
#include "ostrel/playback/record.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::playback {

InputQueue::InputQueue(std::uint64_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint64_t>(channels, 1)), rate_(rate) {
  // At least a second: pushing never has to grow it.
  ring_.assign(static_cast<std::size_t>(channels_ * std::max<std::uint32_t>(rate, 48000)), 0.0f);
  limit_ = channels_ * (rate == 0 ? 24000 : rate / 2);
}

void InputQueue::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

void InputQueue::push(std::span<const float> samples) {
  if (!try_lock()) return;
  // Only the newest `limit` samples of a chunk could stay.
  if (samples.size() >= limit_) {
    samples = samples.last(static_cast<std::size_t>(limit_));
    size_ = 0;
  }
  for (const float s : samples) {
    ring_[(head_ + size_) % ring_.size()] = std::isfinite(s) ? s : 0.0f;
    ++size_;
  }
  if (size_ > limit_) drop_front(size_ - static_cast<std::size_t>(limit_));
  unlock();
}

void InputQueue::read_into(std::span<std::vector<float>> buffers, std::uint64_t frames, std::uint32_t output_rate) {
  for (auto& b : buffers) std::fill_n(b.begin(), std::min<std::uint64_t>(b.size(), frames), 0.0f);
  if (!try_lock()) return;
  const auto c = static_cast<std::size_t>(channels_);
  const double step = rate_ != 0 && output_rate != 0 ? static_cast<double>(rate_) / output_rate : 1.0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    bool dry = false;
    while (pos_ >= 1.0) {
      if (size_ < 2 * c) {
        dry = true;
        break;
      }
      drop_front(c);
      pos_ -= 1.0;
    }
    if (dry || size_ < 2 * c) break;
    const auto t = static_cast<float>(pos_);
    for (std::size_t j = 0; j < c; ++j) {
      const float a = at(j);
      const float b = at(c + j);
      if (j < buffers.size() && i < buffers[j].size()) buffers[j][i] = a + (b - a) * t;
    }
    pos_ += step;
  }
  unlock();
}

}  // namespace ostrel::playback
