/*
 * Ring buffers whose length is a power of two, so that positions wrap with a mask, plus helpers to
 * build one per channel and to estimate how long an echo repeats.
 */
#include "ostrel/dsp/delay_line.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ostrel/platform/heap.hpp"

namespace ostrel::dsp {

DelayLine::DelayLine(std::size_t max_delay) {
  // Four spare samples, then rounded up: 48000 becomes 48004 and a length of 65536.
  const std::size_t wanted = std::min<std::size_t>(max_delay + 4, std::size_t{1} << 26);
  const std::size_t length = std::bit_ceil(std::max<std::size_t>(wanted, 1));
  // Lines of a second or more are hundreds of pages: faulted in at once.
  buffer_.reserve(length);
  // Must sit between reserve and assign: the memory exists but is not yet written, and assign then
  // fills it without reallocating.
  platform::prepare_large_buffer(buffer_.data(), length * sizeof(float));
  buffer_.assign(length, 0.0f);
  mask_ = length - 1;
  max_delay_ = std::max(static_cast<float>(length) - 3.0f - 1.0f, 2.0f);
}

// Copies oldest first, in pieces split at the buffer's end. With length 8, write_ 2 and back 5 it
// starts at 5, takes 5 to 7, then goes on from 0.
void DelayLine::read(std::size_t back, std::span<float> out) const {
  std::size_t from = (write_ - back) & mask_;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min(out.size() - at, buffer_.size() - from);
    std::copy_n(buffer_.data() + from, n, out.data() + at);
    from = (from + n) & mask_;
    at += n;
  }
}

void DelayLine::clear() {
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  write_ = 0;
}

std::vector<DelayLine> build_delay_lines(std::size_t channels, std::size_t max_delay) {
  std::vector<DelayLine> lines;
  lines.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) lines.emplace_back(max_delay);
  return lines;
}

// Repeats until the echo has dropped 60 dB, plus the first: 0.5 loses 6.02 dB a pass and gives
// about 10.97. NaN fails the comparison and counts as 1.
float echo_repeat_count(float feedback) {
  const float q = std::min(feedback, 0.99f);
  if (!(q >= 0.001f)) return 1.0f;
  return std::min(-60.0f / (20.0f * std::log10(q)), 500.0f) + 1.0f;
}

}  // namespace ostrel::dsp
