/*
 * Exercises the transient cache through `get`, which takes a key and a detector callback and runs
 * the callback on a miss. The tests count detector runs, so a hit shows up as a count that stands
 * still. The first test covers what makes two keys equal and which results are stored; the second
 * covers which entry is dropped once the cache is full.
 */
#include "edit/transient_cache.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace transient_cache_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

struct Audio {
  ostrel::audio_io::DecodedAudio a, b;  // two parts of one owner
};

// Calls with the same track and audio owner give matching keys, so a test can alter one field to
// force a miss. Without audio the weak pointer is empty, and such keys still match each other.
TransientKey key(std::uint64_t track, std::weak_ptr<const ostrel::audio_io::DecodedAudio> audio = {}) {
  TransientKey k;
  k.track = track;
  k.start = 0;
  k.end = 100;
  k.sample_rate = 48000;
  k.clips.resize(1);
  k.audio.push_back(std::move(audio));
  k.clip_effects.push_back({{"eq_gain", 1.0}});
  return k;
}

}  // namespace

TEST(TransientCache, HitsByOwnerAndNeverLocksWhileDetecting) {
  TransientCache cache;
  int detections = 0;
  auto detect = [&](std::int64_t v) {
    return [&, v]() -> tl::expected<std::vector<std::int64_t>, CommandError> {
      ++detections;
      EXPECT_EQ(cache.size(), cache.size());  // would deadlock if the lock were held
      return std::vector<std::int64_t>{v};
    };
  };
  auto owner = std::make_shared<const Audio>();
  // Aliasing pointers: both share the owner's control block but hold different addresses, so
  // comparing raw addresses would miss.
  std::shared_ptr<const ostrel::audio_io::DecodedAudio> first(owner, &owner->a), second(owner, &owner->b);
  EXPECT_EQ(*cache.get(key(1, first), detect(10)), (std::vector<std::int64_t>{10}));
  // Another part of the same owner is the same audio.
  EXPECT_EQ(*cache.get(key(1, second), detect(20)), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(detections, 1);

  auto other = std::make_shared<const Audio>();
  std::shared_ptr<const ostrel::audio_io::DecodedAudio> third(other, &other->a);
  EXPECT_EQ(*cache.get(key(1, third), detect(30)), (std::vector<std::int64_t>{30}));
  auto changed = key(1, first);
  changed.clip_effects[0][0].second = 2.0;
  EXPECT_EQ(*cache.get(changed, detect(40)), (std::vector<std::int64_t>{40}));
  auto nan = key(1, first);
  nan.clip_effects[0][0].second = std::nan("");
  cache.get(nan, detect(50));
  cache.get(nan, detect(50));  // a NaN never matches
  // The runs were 10, 30, 40 and 50 twice; 20 was a hit. Both NaN results are stored, which is why
  // the size below is also 5.
  EXPECT_EQ(detections, 5);

  auto failing = [&]() -> tl::expected<std::vector<std::int64_t>, CommandError> {
    return tl::unexpected(CommandError::unsupported("no renderer"));
  };
  EXPECT_FALSE(cache.get(key(9), failing));
  EXPECT_EQ(cache.size(), 5u);  // failures are not kept
}

TEST(TransientCache, OldestEntryMakesWay) {
  TransientCache cache;
  int detections = 0;
  auto detect = [&]() -> tl::expected<std::vector<std::int64_t>, CommandError> {
    ++detections;
    return std::vector<std::int64_t>{};
  };
  // The bound is inclusive, so one key more than the capacity goes in and key 0 is pushed out.
  for (std::uint64_t t = 0; t <= TransientCache::kCapacity; ++t) cache.get(key(t), detect);
  EXPECT_EQ(cache.size(), TransientCache::kCapacity);
  // The newest key is still held: the count stays at 65, which is 64 entries plus the one over.
  cache.get(key(TransientCache::kCapacity), detect);
  EXPECT_EQ(detections, 65);
  cache.get(key(0), detect);
  EXPECT_EQ(detections, 66);
}
}  // namespace transient_cache_test
