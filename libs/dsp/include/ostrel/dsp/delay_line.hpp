#pragma once
// Power-of-two circular delay buffer with a Hermite read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ostrel::dsp {

class DelayLine {
 public:
  DelayLine() = default;
  // A zeroed line that can delay by max_delay samples: the next power of two
  // of min(max_delay + 4, 2^26).
  explicit DelayLine(std::size_t max_delay);

  std::size_t length() const { return buffer_.size(); }
  // The longest delay a Hermite read accepts, max(length - 4, 2).
  float max_delay() const { return max_delay_; }

  void write(float sample) {
    buffer_[write_ & mask_] = sample;
    write_ = (write_ + 1) & mask_;
  }
  // The samples in order, as one write each (never from the line's own
  // storage). Inline: the effects write short runs of a few frames.
  void write(std::span<const float> samples) {
    // An empty run may have no storage at all, and memcpy takes no null.
    if (samples.empty()) return;
    const std::size_t length = buffer_.size();
    if (write_ + samples.size() <= length) {
      std::memcpy(buffer_.data() + write_, samples.data(), samples.size() * sizeof(float));
      write_ = (write_ + samples.size()) & mask_;
      return;
    }
    if (length == 0) return;
    // Only the last `length` samples stay; the write index moves by them all.
    const std::size_t skip = samples.size() > length ? samples.size() - length : 0;
    write_ = (write_ + skip) & mask_;
    for (std::size_t from = skip; from < samples.size();) {
      const std::size_t n = std::min(samples.size() - from, length - write_);
      std::memcpy(buffer_.data() + write_, samples.data() + from, n * sizeof(float));
      write_ = (write_ + n) & mask_;
      from += n;
    }
  }
  // out[j] = at(back - j) for each j: a run of past samples, oldest first
  // (back at most the length, and no more than back samples).
  void read(std::size_t back, std::span<float> out) const;
  // The sample `n` positions before the write index (n = 1 is the newest
  // sample written).
  float at(std::size_t n) const { return buffer_[(write_ - n) & mask_]; }

  // Hermite read `delay` samples before the write index, the delay limited to
  // 2..max_delay. Called before writing the current input, the result lies
  // d samples behind it; called after, d - 1 samples. Inline: the effects
  // call it per sample.
  float read_hermite(float delay) const {
    const float d = std::clamp(delay, 2.0f, max_delay_);
    const auto i = static_cast<std::size_t>(d);
    const float t = d - static_cast<float>(i);
    const std::size_t base = write_ - i;
    const float sm1 = buffer_[(base + 1) & mask_];
    const float s0 = buffer_[base & mask_];
    const float s1 = buffer_[(base - 1) & mask_];
    const float s2 = buffer_[(base - 2) & mask_];
    const float c1 = 0.5f * (s1 - sm1);
    const float c2 = sm1 - 2.5f * s0 + 2.0f * s1 - 0.5f * s2;
    const float c3 = 1.5f * (s0 - s1) + 0.5f * (s2 - sm1);
    return ((c3 * t + c2) * t + c1) * t + s0;
  }

  void clear();

  // The storage and the index the next write goes to, for kernels that read
  // or write several frames at once (index & (length() - 1) wraps):
  // written(n) counts n samples put in place from the write index on as n
  // writes.
  const float* data() const { return buffer_.data(); }
  float* data() { return buffer_.data(); }
  std::size_t write_index() const { return write_; }
  void written(std::size_t n) { write_ = (write_ + n) & mask_; }

 private:

  std::vector<float> buffer_;
  std::size_t mask_ = 0;
  std::size_t write_ = 0;
  float max_delay_ = 2.0f;
};

// One line per channel, all for the same maximum delay.
std::vector<DelayLine> build_delay_lines(std::size_t channels, std::size_t max_delay);

// The number of audible repeats of a feedback loop with fraction q (at most
// 0.99): 1 below 0.001, else min(-60 / (20 log10 q), 500) + 1.
float echo_repeat_count(float feedback);

}  // namespace ostrel::dsp
