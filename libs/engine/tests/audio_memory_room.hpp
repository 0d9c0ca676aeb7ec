#pragma once
// Room for a given amount of audio beyond what the process holds now, as
// the limit on the memory for audio; the limit before comes back at the end
// of the scope.
#include <cstdint>

#include "ostrel/platform/audio_memory.hpp"

namespace ostrel::engine::testing {

class AudioMemoryRoom {
 public:
  explicit AudioMemoryRoom(std::uint64_t bytes) : saved_(platform::audio_memory_limit()) {
    platform::set_audio_memory_limit(platform::audio_memory_held() + bytes);
  }
  ~AudioMemoryRoom() { platform::set_audio_memory_limit(saved_); }
  AudioMemoryRoom(const AudioMemoryRoom&) = delete;
  AudioMemoryRoom& operator=(const AudioMemoryRoom&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace ostrel::engine::testing
