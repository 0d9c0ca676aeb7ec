/*
 * Looks up detected transients by key and runs the detection only on a miss. The lock is dropped
 * in between, so two threads missing the same key may both detect and store; lookups then return
 * the older entry.
 */
#include "edit/transient_cache.hpp"

namespace ostrel::engine {

namespace {

bool same_owner(const std::weak_ptr<const audio_io::DecodedAudio>& a,
                const std::weak_ptr<const audio_io::DecodedAudio>& b) {
  // Ownership order still works once the audio has been freed, and needs no strong reference.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool TransientKey::matches(const TransientKey& o) const {
  if (track != o.track || start != o.start || end != o.end || sample_rate != o.sample_rate) return false;
  if (clips != o.clips || clip_effects != o.clip_effects || audio.size() != o.audio.size()) return false;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (!same_owner(audio[i], o.audio[i])) return false;
  }
  return true;
}

tl::expected<std::vector<std::int64_t>, CommandError> TransientCache::get(TransientKey key, const Detect& detect) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key.matches(key)) return e.transients;
    }
  }
  auto found = detect();
  // Failures aren't stored, so the next call tries again.
  if (!found) return found;
  std::lock_guard lock(mutex_);
  // Makes space before adding: at 64 entries one is erased, leaving 64 after the push.
  if (entries_.size() >= kCapacity)
    entries_.erase(entries_.begin(), entries_.begin() + (entries_.size() - kCapacity + 1));
  entries_.push_back(Entry{std::move(key), *found});
  return found;
}

std::size_t TransientCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TransientCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

TransientCache& TransientCache::shared() {
  static TransientCache cache;
  return cache;
}

}  // namespace ostrel::engine
