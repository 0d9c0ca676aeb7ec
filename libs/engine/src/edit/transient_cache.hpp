#pragma once
// Transients already detected on a track's material, kept process-wide so
// that tabbing through the same audio again renders nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/clip.hpp"

namespace ostrel::engine {

// What an analysis depended on: any change to it is a different key.
struct TransientKey {
  std::uint64_t track = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint32_t sample_rate = 0;
  std::vector<model::Clip> clips;
  // The in-memory audio the clips play, compared by owner: a copy of a
  // session shares it, while audio loaded again (even at the same address
  // after the old one was freed) is different.
  std::vector<std::weak_ptr<const audio_io::DecodedAudio>> audio;
  std::vector<std::vector<std::pair<std::string, double>>> clip_effects;

  bool matches(const TransientKey& other) const;
};

class TransientCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Detect = std::function<tl::expected<std::vector<std::int64_t>, CommandError>()>;

  // The cached transients for the key, or those `detect` finds, which are
  // kept (the oldest entry making way). The lock is never held while
  // `detect` runs.
  tl::expected<std::vector<std::int64_t>, CommandError> get(TransientKey key, const Detect& detect);
  std::size_t size() const;
  void clear();

  // The one cache of the process.
  static TransientCache& shared();

 private:
  struct Entry {
    TransientKey key;
    std::vector<std::int64_t> transients;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace ostrel::engine
