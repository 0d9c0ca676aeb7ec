#pragma once
// A clock the tests move by hand, a counter of the thread's writes, and
// small sessions with in-memory audio for the autosave tests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine::testing {

// Time stands still until the test moves it; waits poll it every
// millisecond of real time.
class ManualClock final : public AutosaveClock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  std::uint64_t wall_millis() const override { return wall; }
  void wait(std::counting_semaphore<>& wake, std::optional<Instant> deadline) const override {
    for (;;) {
      if (wake.try_acquire_for(std::chrono::milliseconds(1))) return;
      if (deadline && now() >= *deadline) return;
    }
  }
  void set(std::chrono::milliseconds t) { ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count()); }

  std::uint64_t wall = 1765000000000;

 private:
  std::atomic<std::int64_t> ns_{0};
};

// What the thread wrote: the session name and the clock's time of each write.
class WriteLog {
 public:
  void add(const AutosaveSnapshot::Snapshot& s, std::chrono::milliseconds at) {
    std::lock_guard lock(mutex_);
    names_.push_back(s.session ? s.session->name : "");
    times_.push_back(at);
    cv_.notify_all();
  }
  // Waits (at most 20 s of real time) until `n` writes happened.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return names_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return names_.size();
  }
  std::string name(std::size_t i) {
    std::lock_guard lock(mutex_);
    return names_.at(i);
  }
  std::chrono::milliseconds time(std::size_t i) {
    std::lock_guard lock(mutex_);
    return times_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<std::chrono::milliseconds> times_;
};

inline AutosaveOptions logged(ManualClock& clock, WriteLog& log) {
  AutosaveOptions o;
  o.clock = &clock;
  o.on_write = [&clock, &log](const AutosaveSnapshot::Snapshot& s) {
    log.add(s, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()));
  };
  return o;
}

inline SessionRef named_session(std::string name) {
  auto s = std::make_shared<model::Session>(model::default_session());
  s->name = std::move(name);
  return s;
}

inline AutosaveSnapshot snapshot_of(SessionRef s, std::optional<std::filesystem::path> path = std::nullopt) {
  return AutosaveSnapshot{AutosaveSnapshot::Snapshot{std::nullopt, std::move(path), std::move(s)}};
}

// A ramp of `frames` samples per channel.
inline audio_io::DecodedAudio ramp(std::size_t channels, std::size_t frames, std::uint32_t rate = 48000) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  a.channels.assign(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = static_cast<float>((i % 100) / 100.0 - 0.5 * c);
  return a;
}

// The single folder directly under `root` (none or several: empty path).
inline std::filesystem::path only_folder(const std::filesystem::path& root) {
  std::filesystem::path found;
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    if (e.is_directory()) {
      found = e.path();
      ++n;
    }
  }
  return n == 1 ? found : std::filesystem::path();
}

}  // namespace ostrel::engine::testing
