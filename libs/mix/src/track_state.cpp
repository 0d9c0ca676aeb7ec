/*
 * Delays audio channels through rings of past samples and measures peaks for the meters.
 * set_delay() sets the delay and either lengthens the rings itself or returns the size it needs;
 * then the caller makes the rings, passes them to adopt_rings() and calls set_delay() again.
 * process() works in place, block after block. The rings share one length and one write position,
 * pos_, which is moved to just after the newest sample when the rings are replaced.
 */
#include "ostrel/mix/track_state.hpp"

#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ostrel::mix {

// Below the limit this is the smallest power of two above the delay, since a delay of d samples
// needs d + 1 slots: 3 gives 4, 480 gives 512 and 512 gives 1024.
std::uint64_t ring_length_for(std::uint64_t delay) {
  if (delay >= kMaxLatency) return kMaxLatency + 1;
  std::uint64_t length = 1;
  while (length <= delay) length <<= 1;
  return length;
}

void CompensationDelay::grow(std::uint64_t length) {
  const std::size_t old_length = ring_length();
  for (auto& ring : rings_) {
    std::vector<float> grown(static_cast<std::size_t>(length), 0.0f);
    // Oldest first: from the write position to the end, then the start.
    std::copy(ring.begin() + static_cast<std::ptrdiff_t>(pos_), ring.end(), grown.begin());
    std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(pos_),
              grown.begin() + static_cast<std::ptrdiff_t>(old_length - pos_));
    ring = std::move(grown);
  }
  // With length 4 and pos_ 1, slots 1, 2, 3, 0 move to 0 to 3 and writing goes on at 4. The zeros
  // behind them read as silence older than the signal.
  pos_ = old_length;
}

std::optional<CompensationDelay::Growth> CompensationDelay::set_delay(std::uint64_t delay, std::size_t channels,
                                                                      bool may_allocate) {
  delay = std::min(delay, kMaxLatency);
  if (may_allocate) {
    // Added channels start silent at the current length, which keeps the rings equally long.
    if (rings_.size() != channels) rings_.resize(channels, std::vector<float>(ring_length(), 0.0f));
    if (delay != 0 && ring_length() < delay + 1) grow(ring_length_for(delay));
    delay_ = delay;
    return std::nullopt;
  }
  // A delay of 0 needs no rings, because process() then returns at once.
  if (delay == 0 || (rings_.size() >= channels && ring_length() >= delay + 1)) {
    delay_ = delay;
    return std::nullopt;
  }
  // The old delay holds until longer rings arrive.
  return Growth{static_cast<std::uint32_t>(std::max(channels, rings_.size())),
                std::max<std::uint64_t>(ring_length(), ring_length_for(delay))};
}

void CompensationDelay::process(std::span<std::vector<float>> buffers, std::size_t frames) {
  if (delay_ == 0) return;
  std::size_t reached = pos_;
  for (std::size_t i = 0; i < buffers.size() && i < rings_.size(); ++i) {
    std::vector<float>& ring = rings_[i];
    const std::size_t length = ring.size();
    // Keeps the subtraction below from wrapping; a channel whose ring is too short passes
    // undelayed.
    if (length <= delay_) continue;
    const auto back = static_cast<std::size_t>(length - delay_);
    std::size_t p = pos_;
    std::vector<float>& buffer = buffers[i];
    const std::size_t n = std::min(frames, buffer.size());
    float* x = buffer.data();
    float* r = ring.data();
    for (std::size_t k = 0; k < n; ++k) {
      // With length 4 and delay 3, back is 1, and slot p + 1 was written three samples ago. Both p
      // and back are below length, so one subtraction is enough to wrap q.
      r[p] = x[k];
      std::size_t q = p + back;
      if (q >= length) q -= length;
      x[k] = r[q];
      if (++p == length) p = 0;
    }
    reached = p;
  }
  pos_ = reached;
}

void CompensationDelay::clear() {
  for (auto& ring : rings_) std::fill(ring.begin(), ring.end(), 0.0f);
}

// A refusal changes nothing. On success the caller's list holds the old rings, and delay_ keeps
// its value until the next set_delay().
bool CompensationDelay::adopt_rings(ChannelBufferList& rings) {
  if (rings.empty()) return false;
  const std::size_t new_length = rings.front().size();
  const std::size_t old_length = ring_length();
  if (rings.size() < rings_.size() || new_length < old_length || new_length == 0) return false;
  for (const auto& r : rings)
    if (r.size() != new_length) return false;
  for (std::size_t c = 0; c < rings_.size(); ++c) {
    const auto& old = rings_[c];
    auto& fresh = rings[c];
    std::copy(old.begin() + static_cast<std::ptrdiff_t>(pos_), old.end(), fresh.begin());
    std::copy(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(pos_),
              fresh.begin() + static_cast<std::ptrdiff_t>(old_length - pos_));
  }
  rings_.swap(rings);
  // The samples now run oldest first, so writing goes on after the newest.
  pos_ = old_length % new_length;
  requested_ = 0;
  return true;
}

bool all_finite(const ChannelBufferList& buffers, std::size_t frames) {
  for (const auto& b : buffers)
    if (!detail::finite_all(b.data(), std::min(frames, b.size()))) return false;
  return true;
}

void TrackMeter::peak_values_of(std::span<const std::vector<float>> buffers, std::size_t n,
                                std::array<float, kMaxMixChannels>& out) {
  const std::size_t channels = std::min<std::size_t>(buffers.size(), kMaxMixChannels);
  for (std::size_t i = 0; i < channels; ++i) {
    const auto& b = buffers[i];
    // A buffer shorter than n counts as silent instead of being read past its end.
    out[i] = n > 0 && b.size() >= n ? detail::peak_magnitude(b.data(), n) : 0.0f;
  }
}

void TrackMeter::update(std::span<const std::vector<float>> buffers, std::size_t n, float gain_reduction) {
  peak_values_of(buffers, n, peak_values);
  update(std::span<const float>(peak_values.data(), std::min<std::size_t>(buffers.size(), kMaxMixChannels)),
         gain_reduction);
}

void TrackMeter::update(std::span<const float> peaks, float gain_reduction) {
  channels = std::min<std::size_t>(peaks.size(), kMaxMixChannels);
  // The overload above passes peak_values itself, which needs no copy.
  if (peaks.data() != peak_values.data()) std::copy_n(peaks.begin(), channels, peak_values.begin());
  peak_left = channels > 0 ? peak_values[0] : 0.0f;
  peak_right = channels >= 2 ? peak_values[1] : peak_left;
  gain_reduction_db = gain_reduction;
}

}  // namespace ostrel::mix
