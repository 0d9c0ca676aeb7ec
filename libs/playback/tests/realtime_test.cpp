// The render callback on its real-time thread neither allocates, frees nor
// blocks on a lock while the UI thread swaps sessions, sample rates, output
// channels, live inputs and hosted instances under it. This binary's
// allocation functions and pthread_mutex_lock count calls made on threads
// whose real-time flag is set (the render thread and the pool's workers
// while they render for it).
#define OSTREL_REALTIME_COUNTERS_MAIN
#include "ostrel/test_support/realtime_counters.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ostrel/logging/logger.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace realtime_test {
namespace {

using namespace test;
using ostrel::test::RealtimeCounts;
using ostrel::test::realtime_counts;
using ostrel::test::realtime_counts_since;

TEST(RealTime, CountersSeeAllocationsFreesAndLocks) {
  std::mutex m;
  logging::set_current_thread_realtime(true);
  const RealtimeCounts before = realtime_counts();
  auto* v = new std::vector<float>(10);
  // Both allocations escape, so no optimisation level may elide them.
  asm volatile("" : : "g"(v), "g"(v->data()) : "memory");
  delete v;
  { std::lock_guard lock(m); }
  const bool tried = m.try_lock();
  if (tried) m.unlock();
  const RealtimeCounts seen = realtime_counts_since(before);
  logging::set_current_thread_realtime(false);
  EXPECT_EQ(seen, (RealtimeCounts{2, 2, 1})) << "a try-lock is not counted";
}

// A session that uses much of the live path: built-ins with latency (delay
// rings are asked for and delivered), sends to a bus and its return, a
// master insert, a synth, a clip with effects, the click, a hosted insert.
model::Session live_session() {
  model::Session s = model::new_session("Live", 48000);
  s.edit.click = true;
  const auto bus = *s.ensure_bus("Verb", Layout::Stereo);
  for (int i = 0; i < 6; ++i) {
    std::vector<float> a(48000), b(48000, 0.05f * static_cast<float>(i));
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = 0.3f * std::sin(0.01f * static_cast<float>(k));
    auto& t = add_audio(s, 100 + static_cast<std::uint64_t>(i), {a, b}, 50 + static_cast<std::uint64_t>(i),
                        "A" + std::to_string(i));
    t.mixer.inserts[0] = model::Insert{"eq_1band"};
    t.mixer.inserts[1] = model::Insert{"compressor"};
    t.mixer.inserts[1]->params["lookahead"] = 2.0f * static_cast<float>(i);
    t.mixer.inserts[2] = model::Insert{"gain"};
    t.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus), -6.0f, 0.0f, false, i % 2 == 0};
  }
  s.tracks[0].mixer.inserts[3] = model::Insert{"clap:test.gain"};
  s.edit.values["clip_fx.50.eq.mid_gain"] = 3.0;
  s.edit.values["clip_fx.50.comp.ratio"] = 2.0;
  auto& synth = add_track(s, model::TrackKind::Instrument, Layout::Stereo, "Synth");
  synth.instrument = model::Insert{"subtractive_synth"};
  model::Clip notes;
  notes.id = 60;
  notes.length = 480000;
  model::Sequence seq;
  for (int k = 0; k < 40; ++k)
    seq.notes.push_back(model::Note{static_cast<std::uint8_t>(48 + k % 24), 100, 0, 0, k * 120, 240});
  notes.content = model::MidiContent{seq};
  synth.active()->clips.push_back(notes);
  auto& ret = add_track(s, model::TrackKind::Aux, Layout::Stereo, "Ret");
  ret.mixer.input = model::Route::to_bus(bus);
  ret.mixer.inserts[0] = model::Insert{"room_reverb"};
  auto& master = add_track(s, model::TrackKind::Master, Layout::Stereo, "Master");
  master.mixer.inserts[0] = model::Insert{"maximizer"};
  return s;
}

// Renders on a real-time thread until stopped.
class Renderer {
 public:
  explicit Renderer(Playback& handle) : handle_(handle), thread_([this] { loop(); }) {}
  ~Renderer() {
    stop_.store(true);
    thread_.join();
  }
  // Waits until `calls` more callbacks ran.
  void run(long calls) {
    const long target = calls_.load() + calls;
    while (calls_.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  void loop() {
    std::vector<float> buffer(2 * 256);
    logging::set_current_thread_realtime(true);
    while (!stop_.load()) {
      handle_.drive(buffer, 2);
      calls_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    logging::set_current_thread_realtime(false);
  }

  Playback& handle_;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0};
  std::thread thread_;
};

// Mend (issue 30): the callback works on preallocated rings and never allocates, frees or locks.
TEST(RealTime, CallbacksNeitherAllocateFreeNorLockAcrossSwaps) {
  install_test_host();
  hosted_log().clear();
  model::Session s = live_session();
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{2});
  const RealtimeCounts before = realtime_counts();
  {
    Renderer renderer(*handle);
    auto sync = [&] {
      handle->sync_plugin_instances(share(s));
      renderer.run(15);
      handle->take_output_alert();  // drains the returns, serves ring requests
      renderer.run(15);
      handle->take_output_alert();
    };
    handle->play(0);
    renderer.run(40);
    handle->take_output_alert();
    renderer.run(20);

    // A track with an insert and a send, a replaced insert, a fader move.
    add_audio(s, 300, {std::vector<float>(48000, 0.25f)}, 70, "Added").mixer.inserts[0] = model::Insert{"trim"};
    sync();
    s.tracks[1].mixer.inserts[2] = model::Insert{"invert"};
    sync();
    s.tracks[2].mixer.volume_db = -10.0f;
    sync();
    // Transport while rendering.
    handle->locate(96000);
    handle->set_speed(1500);
    renderer.run(10);
    handle->stop();
    renderer.run(5);
    handle->play(1000, 200000, std::pair<std::int64_t, std::int64_t>{1000, 30000});
    handle->set_recording(true);
    renderer.run(10);
    // The hosted insert's stored state changes: a new instance.
    s.tracks[0].mixer.inserts[3]->set_state_bytes(std::vector<std::uint8_t>{7, 7});
    sync();
    // Live input while stopped with an armed track, then another device,
    // then none.
    s.tracks[3].mixer.record_arm = true;
    sync();
    handle->stop();
    auto stereo_in = InputQueue::create(2, 48000);
    stereo_in->push(std::vector<float>(2 * 4000, 0.1f));
    handle->set_input(stereo_in);
    renderer.run(20);
    auto mono_in = InputQueue::create(1, 44100);
    mono_in->push(std::vector<float>(4000, 0.1f));
    handle->set_input(mono_in);
    stereo_in.reset();
    renderer.run(20);
    handle->play(5000);
    // Another sample rate (a new engine) and another main output (new output
    // buffers).
    s.sample_rate = 44100;
    sync();
    s.outputs.front().format = Layout::Surround51;
    sync();
    s.sample_rate = 96000;
    s.outputs.front().format = Layout::Quad;
    sync();
    handle->set_input(nullptr);
    mono_in.reset();
    renderer.run(20);
    // Tracks removed, hosted insert and all.
    s.tracks.erase(s.tracks.begin(), s.tracks.begin() + 3);
    sync();
    handle->set_speed(400);
    renderer.run(30);
    handle->take_output_alert();
  }
  const RealtimeCounts seen = realtime_counts_since(before);
  EXPECT_FALSE(handle->impl().device_status->panicked.load());
  handle.reset();
  EXPECT_EQ(seen, (RealtimeCounts{0, 0, 0}));
  EXPECT_GE(hosted_log().count(), 3u) << "made at start, at the state change and at each new rate";
  EXPECT_EQ(hosted_log().destroyed(), hosted_log().count());
  for (const auto& id : hosted_log().destroyed_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// The input callback on a device's thread, while a recording runs and the
// writer drains: whole blocks, blocks larger than the ring (lost input owed
// as zeros), every sample format, invalid samples, a monitoring queue the
// render side holds, and blocks outside a recording.
TEST(RealTime, TheInputCallbackNeitherAllocatesFreesNorLocks) {
  ostrel::test::TempDir dir;
  for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32}) {
    SCOPED_TRACE(sample_format_name(format));
    LiveInput input = LiveInput::undriven(2, 1000, format);  // a ring of 8192 samples
    ASSERT_TRUE(start_recording(input, {{{1, 0}, 1, dir / fmt::format("{}.wav", sample_format_name(format))},
                                        {{0}, 2, dir / fmt::format("{}-mono.wav", sample_format_name(format))}}));
    std::vector<std::uint8_t> block(20000 * 2 * 4);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37);
    std::atomic<bool> go{false};
    RealtimeCounts seen;
    std::thread device([&] {
      while (!go.load()) std::this_thread::yield();
      const RealtimeCounts before = realtime_counts();
      for (std::size_t frames : {64, 512, 20000, 17, 8192, 20000, 1}) {
        for (int i = 0; i < 20; ++i) {
          input_callback(input.callback_state(), block.data(), frames);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      input.ring()->recording.store(false);
      input_callback(input.callback_state(), block.data(), 512);
      seen = realtime_counts_since(before);
    });
    // The render side holds the queue's lock now and then.
    std::vector<std::vector<float>> monitor(2, std::vector<float>(256));
    go = true;
    for (int i = 0; i < 200; ++i) input.queue()->read_into(monitor, 256, 48000);
    device.join();
    EXPECT_EQ(seen, (RealtimeCounts{0, 0, 0}));
    EXPECT_GT(input.lost_samples(), 0u) << "the large blocks overflowed the ring";
    EXPECT_EQ(stop_recording(input).takes.size(), 2u);
  }
}

}  // namespace
}  // namespace realtime_test
}  // namespace ostrel::playback
