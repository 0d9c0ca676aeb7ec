#pragma once
// What the mixer keeps per track, slot, bus and meter between blocks, and
// the compensation delay that lines tracks up behind plug-in latency.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/mix/clip_source.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix {

using ChannelBufferList = std::vector<std::vector<float>>;

// Latency a track may report and delays may compensate.
inline constexpr std::uint64_t kMaxLatency = 1048576;

// One insert slot or the instrument. The slot is empty while `instance` is
// null; `plugin_id` and `channel_count` then still say what the session
// wants there.
struct SlotState {
  std::string plugin_id;
  // Values last sent with set_param, in the insert's key order.
  std::vector<float> last_params;
  std::unique_ptr<dsp::Plugin> instance;
  std::uint64_t channel_count = 0;
  // Produced a non-finite sample; skipped until the engine's reset.
  bool faulted = false;
  // The session has a plug-in in this slot.
  bool wanted = false;

  bool empty() const { return instance == nullptr; }
};

// The MIDI keys with an outstanding note-on: a fixed set, so notes never
// allocate on the audio thread.
class NoteSet {
 public:
  bool contains(std::uint8_t key) const { return key < 128 && keys_[key]; }
  void insert(std::uint8_t key) {
    if (key < 128 && !keys_[key]) {
      keys_[key] = true;
      ++count_;
    }
  }
  void erase(std::uint8_t key) {
    if (key < 128 && keys_[key]) {
      keys_[key] = false;
      --count_;
    }
  }
  void clear() {
    keys_.fill(false);
    count_ = 0;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::array<bool, 128> keys_{};
  std::size_t count_ = 0;
};

// Delays every channel by the same number of samples through one ring per
// channel. A live engine never grows rings itself: it asks for longer ones
// and keeps the old delay until they arrive.
class CompensationDelay {
 public:
  struct Growth {
    std::uint32_t channels = 0;
    std::uint64_t length = 0;
  };

  // Sets the delay (at most kMaxLatency) for `channels` channels. Without
  // `may_allocate`, a delay the rings cannot hold keeps the old delay and
  // returns the rings it needs.
  std::optional<Growth> set_delay(std::uint64_t delay, std::size_t channels, bool may_allocate);
  void process(std::span<std::vector<float>> buffers, std::size_t frames);
  // Zeroes the rings; delay and position stay.
  void clear();
  // Takes longer rings (made away from the audio thread), keeping the delayed
  // samples in order; `rings` receives the old ones. False (nothing swapped)
  // when the new rings are shorter or fewer than the present ones.
  bool adopt_rings(ChannelBufferList& rings);

  std::uint64_t delay() const { return delay_; }
  std::size_t ring_length() const { return rings_.empty() ? 0 : rings_.front().size(); }
  std::size_t ring_count() const { return rings_.size(); }
  std::size_t position() const { return pos_; }
  // Rings asked for and still awaited (0 when none).
  std::uint64_t requested_length() const { return requested_; }
  void mark_requested(std::uint64_t length) { requested_ = length; }

 private:
  void grow(std::uint64_t length);

  ChannelBufferList rings_;
  std::uint64_t delay_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t requested_ = 0;
};

// The ring length a delay needs: the smallest power of two above it
// (1048577 for the largest delay).
std::uint64_t ring_length_for(std::uint64_t delay);

struct TrackState {
  ChannelBufferList buffers;
  ChannelBufferList prefader_buffers;
  std::vector<float> spare_buffer;
  std::vector<SlotState> slots;
  NoteSet sounding_notes;
  ChannelBufferList clip_scratch;
  CompensationDelay delay_main;
  CompensationDelay delay_prefader;
  CompensationDelay delay_output;
  ChannelBufferList route_scratch;
  SlotState instrument_slot;
  std::map<std::uint64_t, ClipEffectChain> clip_effects;
  model::SharedSourceAudio instrument_sample;
  // What the instrument was handed; kept here so that the audio thread never
  // drops the last reference.
  std::shared_ptr<const dsp::SampleData> instrument_sample_data;
  std::uint64_t latency = 0;
  std::int64_t last_fault_slot = 0;
  std::uint32_t fault_count = 0;
  float gain_reduction_db = 0.0f;
  bool reset_pending = true;
  bool muted = false;
  // Set with every new session snapshot: the instrument path then releases
  // keys that no note holds any more.
  bool snapshot_changed = false;
  // Option keys are looked up through this string (capacity reserved).
  std::string key_scratch;
  // The meter's peaks of `buffers` as a source track's render left them,
  // taken while they are still in this core's cache; the output stage uses
  // them when the compensation delay left the buffers as they were.
  std::array<float, kMaxMixChannels> rendered_peaks{};
  bool rendered_peaks_ready = false;
};

struct BusBuffer {
  ChannelBufferList buffers;
  model::ChannelFormat format{};
};

struct TrackMeter {
  std::array<float, kMaxMixChannels> peak_values{};
  std::size_t channels = 0;
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::int64_t last_fault_slot = 0;
  std::uint32_t fault_count = 0;
  float gain_reduction_db = 0.0f;

  std::span<const float> peaks() const { return {peak_values.data(), channels}; }
  // Peaks of the first n samples of each buffer (non-finite samples skipped).
  void update(std::span<const std::vector<float>> buffers, std::size_t n, float gain_reduction);
  // The same with the peaks already measured (peak_values_of gives them).
  void update(std::span<const float> peaks, float gain_reduction);
  static void peak_values_of(std::span<const std::vector<float>> buffers, std::size_t n,
                             std::array<float, kMaxMixChannels>& out);
  void clear() { *this = TrackMeter{}; }
};

// True when no sample of the first `frames` of each buffer is NaN or
// infinite.
bool all_finite(const ChannelBufferList& buffers, std::size_t frames);

// What a track's render gets besides the track.
struct BlockInput {
  std::span<const std::vector<float>> input_buffers;
  bool stopped = false;
  bool recording = false;
  // False in a live engine: nothing may be created on the audio thread.
  bool may_allocate = true;
  // The block's transport when the caller computed it once for all tracks.
  const dsp::TransportInfo* transport = nullptr;
};

}  // namespace ostrel::mix
