// The silent clock: what a tick renders, that it plays at the speed asked
// for, and that it ends with its handle.
#include <chrono>
#include <thread>

#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace silent_clock_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(SilentClock, SamplesPerTick) {
  struct Row {
    std::chrono::nanoseconds elapsed;
    double rate;
    std::size_t samples;
  };
  for (const Row row : {Row{10ms, 48000, 960}, Row{10ms, 192000, 3840}, Row{50ms, 48000, 4096},
                        Row{10ms, 44100, 882}, Row{10'010'000ns, 48000, 960}, Row{0ns, 48000, 0},
                        Row{-5ms, 48000, 0}, Row{1000s, 48000, 4096}}) {
    EXPECT_EQ(clock_tick_samples(row.elapsed, row.rate), row.samples)
        << row.elapsed.count() << " ns at " << row.rate;
  }
}

TEST(SilentClock, PlaysAtTheSpeedAskedForAndEndsWithItsHandle) {
  auto handle = start_silent_clock(share(ramp_session(48000, 2000)), PlaybackOptions{0});
  EXPECT_TRUE(handle->silent());
  EXPECT_EQ(handle->device_name(), "No audio device (silent)");
  EXPECT_EQ(handle->channels(), 0);
  EXPECT_EQ(handle->sample_rate(), 48000u);
  handle->set_speed(2000);
  handle->play(0);
  const auto& device = *handle->impl().device_status;
  // Wait until the clock took the Play, then measure against its own count
  // of rendered device frames: the position runs at twice that rate.
  while (!handle->transport().settled) std::this_thread::sleep_for(1ms);
  const std::int64_t p0 = handle->position();
  const std::uint64_t f0 = device.frames.load();
  while (device.frames.load() < f0 + 24000) std::this_thread::sleep_for(5ms);
  const std::int64_t advanced = handle->position() - p0;
  const auto delivered = static_cast<std::int64_t>(device.frames.load() - f0);
  EXPECT_GE(advanced, 2 * delivered - 4096);
  EXPECT_LE(advanced, 2 * delivered + 4096);
  const auto before = std::chrono::steady_clock::now();
  handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the clock ends within a tick";
}

TEST(SilentClock, NeverReportsAStall) {
  auto handle = start_silent_clock(share(ramp_session(48000, 2000)), PlaybackOptions{0});
  handle->play(0);
  while (!handle->transport().settled) std::this_thread::sleep_for(1ms);
  // The clock stops ticking while the transport still plays: its counter
  // stands still for ten seconds as far as the stall rule can tell.
  auto& m = handle->impl();
  m.clock->stop.store(true);
  m.clock->thread.join();
  ASSERT_TRUE(handle->playing());
  auto stand_still = [&] {
    std::lock_guard lock(m.stall_mutex);
    m.stall_watch.since = std::chrono::steady_clock::now() - 10s;
    m.stall_watch.last_callbacks = m.device_status->callbacks.load();
  };
  stand_still();
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  // The same standstill on a device stream is a stall.
  m.silent = false;
  stand_still();
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::Stalled);
  m.silent = true;
}

}  // namespace
}  // namespace silent_clock_test
}  // namespace ostrel::playback
