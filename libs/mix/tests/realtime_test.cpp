// The live engine on its audio thread neither allocates, frees nor locks:
// this binary's global allocation functions and pthread_mutex_lock count
// calls made on threads whose real-time flag is set (the audio thread and
// the pool's workers while they render for it).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#define OSTREL_REALTIME_COUNTERS_MAIN
#include "mix_test_util.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/mix/spsc_queue.hpp"
#include "ostrel/test_support/realtime_counters.hpp"

namespace ostrel::mix {
namespace realtime_test {
namespace {

using namespace test;
using model::TrackKind;

using Counts = ostrel::test::RealtimeCounts;
Counts counts() { return ostrel::test::realtime_counts(); }
Counts since(const Counts& before) { return ostrel::test::realtime_counts_since(before); }

TEST(RealTime, CountersSeeAllocationsFreesAndLocks) {
  std::mutex m;
  logging::set_current_thread_realtime(true);
  const Counts before = counts();
  auto* v = new std::vector<float>(10);
  // Both allocations escape, so no optimisation level may elide them.
  asm volatile("" : : "g"(v), "g"(v->data()) : "memory");
  delete v;
  { std::lock_guard lock(m); }
  const Counts seen = since(before);
  logging::set_current_thread_realtime(false);
  EXPECT_EQ(seen, (Counts{2, 2, 1}));
}

// A session that uses every part of the live path: built-ins with latency
// (compensation rings grow), sends to a bus and its return, a master insert,
// a synth and a sampler playing MIDI, a clip with effects, the click.
model::Session live_session() {
  model::Session s = empty_session();
  s.edit.click = true;
  const auto bus = add_bus(s, "Verb", Layout::Stereo);
  for (int i = 0; i < 6; ++i) {
    put_audio(s, 100 + static_cast<std::uint64_t>(i), {ramp(48000, -0.5f), constant(48000, 0.1f * i)});
    auto& t = add_track(s, TrackKind::Audio, Layout::Stereo, "A" + std::to_string(i));
    auto clip = audio_clip(50 + static_cast<std::uint64_t>(i), 100 + static_cast<std::uint64_t>(i), 0, 48000);
    clip.fade_in.len = 500;
    t.active()->clips.push_back(clip);
    t.mixer.inserts[0] = model::Insert{"eq_1band"};
    t.mixer.inserts[1] = model::Insert{"compressor"};
    t.mixer.inserts[1]->params["lookahead"] = 2.0f * static_cast<float>(i);
    t.mixer.inserts[2] = model::Insert{"gain"};
    t.mixer.inserts[3] = model::Insert{"dc_offset_removal"};
    t.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus), -6.0f, 0.0f, false, i % 2 == 0};
  }
  s.edit.values["clip_fx.50.eq.mid_gain"] = 3.0;
  s.edit.values["clip_fx.50.comp.ratio"] = 2.0;
  s.edit.values["clip_fx.50.gain"] = -2.0;

  auto& synth = add_track(s, TrackKind::Instrument, Layout::Stereo, "Synth");
  synth.instrument = model::Insert{"subtractive_synth"};
  model::Clip notes;
  notes.id = 60;
  notes.length = 480000;
  model::Sequence seq;
  for (int k = 0; k < 40; ++k) seq.notes.push_back(model::Note{static_cast<std::uint8_t>(48 + k % 24), 100, 0, 0, k * 120, 240});
  seq.ctrls.push_back(model::CtrlEvent{480, 0, model::CtrlKind::cc(7), 90});
  notes.content = model::MidiContent{seq};
  synth.active()->clips.push_back(notes);
  auto& sampler = add_track(s, TrackKind::Midi, Layout::Mono, "Sampler");
  sampler.instrument = model::Insert{"sampler"};
  sampler.instrument->sample = 100;
  notes.id = 61;
  sampler.active()->clips.push_back(notes);

  auto& ret = add_track(s, TrackKind::Aux, Layout::Stereo, "Ret");
  ret.mixer.input = model::Route::to_bus(bus);
  ret.mixer.inserts[0] = model::Insert{"room_reverb"};
  auto& master = add_track(s, TrackKind::Master, Layout::Stereo, "Master");
  master.mixer.inserts[0] = model::Insert{"maximizer"};
  return s;
}

using SharedSession = std::shared_ptr<const model::Session>;

struct ToAudio {
  std::unique_ptr<GraphParts> parts;
  SharedSession session;
};
struct FromAudio {
  std::unique_ptr<GraphParts> parts;
  SharedSession session;
};

// Plays the playback layer's two sides: this thread prepares snapshots and
// rings, a real-time thread renders.
class LivePlayer {
 public:
  LivePlayer() : builder_(48000.0f, 256) {
    engine_.realtime = true;
    engine_.click_enabled = true;
    engine_.pool = std::make_shared<RenderPool>(3);
    outputs_.assign(2, std::vector<float>(256, 0.0f));
    for (auto& o : outputs_) spans_.emplace_back(o);
    thread_ = std::thread([this] { audio_loop(); });
  }
  ~LivePlayer() { stop(); }

  // Ends the audio thread after the block it is rendering. The engine's
  // state may be read only then: a block under way has reset the latencies
  // it is about to work out again.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
  }

  void send(model::Session session) {
    auto shared = std::make_shared<const model::Session>(std::move(session));
    ToAudio command{builder_.prepare(*shared), shared};
    prepared_ += command.parts ? 1 : 0;
    while (!to_audio_.push(std::move(command))) service();
  }
  // Renders until `blocks` more blocks are done, serving ring requests and
  // taking back what the audio thread let go of.
  void run_blocks(long blocks) {
    const long target = blocks_.load() + blocks;
    while (blocks_.load() < target) {
      service();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    service();
  }

  // Like a locate: the audio thread resets every plug-in and jumps.
  void locate(std::int64_t to) {
    locate_to_.store(to);
    locate_.store(true);
  }

  int prepared() const { return prepared_; }
  std::size_t returned_plugins() const { return returned_plugins_; }
  long rings_installed() const { return rings_installed_; }
  float peak() const { return peak_.load(); }
  MixEngine& engine() { return engine_; }

 private:
  void service() {
    DelayRingRequest request;
    while (requests_.pop(request)) {
      auto rings = std::make_unique<DelayRings>(make_delay_rings(request));
      while (!rings_in_.push(std::move(rings))) std::this_thread::yield();
      ++rings_installed_;
    }
    FromAudio back;
    while (from_audio_.pop(back)) {
      if (back.parts) returned_plugins_ += back.parts->plugin_count();
      back = FromAudio{};  // destroyed here, not on the audio thread
    }
    std::unique_ptr<DelayRings> old;
    while (rings_out_.pop(old)) old.reset();
  }

  void audio_loop() {
    logging::set_current_thread_realtime(true);
    std::int64_t position = 0;
    SharedSession current;
    while (!stop_.load()) {
      ToAudio command;
      while (to_audio_.pop(command)) {
        FromAudio back;
        if (command.parts) {
          engine_.install_graph(*command.parts);
          back.parts = std::move(command.parts);
        }
        back.session = std::move(current);
        current = std::move(command.session);
        while (!from_audio_.push(std::move(back))) std::this_thread::yield();
      }
      std::unique_ptr<DelayRings> rings;
      while (rings_in_.pop(rings)) {
        engine_.install_delay_rings(*rings);
        while (!rings_out_.push(std::move(rings))) std::this_thread::yield();
      }
      if (locate_.exchange(false)) {
        engine_.reset_plugins();
        position = locate_to_.load();
      }
      if (current) {
        engine_.process(*current, position, 256, spans_);
        position += 256;
        for (const auto& r : engine_.ring_requests) requests_.push(DelayRingRequest(r));
        engine_.ring_requests.clear();
        if (engine_.main_meter.peak_left > peak_.load()) peak_.store(engine_.main_meter.peak_left);
        blocks_.fetch_add(1);
      }
      std::this_thread::yield();
    }
    // The last snapshot goes back too.
    FromAudio back;
    back.session = std::move(current);
    while (!from_audio_.push(std::move(back))) std::this_thread::yield();
    logging::set_current_thread_realtime(false);
  }

  MixEngine engine_{48000.0f, 256};
  LiveGraphBuilder builder_;
  std::vector<std::vector<float>> outputs_;
  std::vector<std::span<float>> spans_;
  SpscQueue<ToAudio, 8> to_audio_;
  SpscQueue<FromAudio, 8> from_audio_;
  SpscQueue<DelayRingRequest, 256> requests_;
  SpscQueue<std::unique_ptr<DelayRings>, 256> rings_in_;
  SpscQueue<std::unique_ptr<DelayRings>, 256> rings_out_;
  std::atomic<long> blocks_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> locate_{false};
  std::atomic<std::int64_t> locate_to_{0};
  std::atomic<float> peak_{0.0f};
  int prepared_ = 0;
  std::size_t returned_plugins_ = 0;
  long rings_installed_ = 0;
  std::thread thread_;
};

// Mend (issue 26): instances, chains, sample data, states and rings are made off the audio thread.
TEST(RealTime, LiveBlocksAndSnapshotsNeitherAllocateFreeNorLock) {
  model::Session s = live_session();
  const Counts before = counts();
  {
    LivePlayer player;
    player.send(s);
    player.run_blocks(40);
    EXPECT_GT(player.rings_installed(), 0) << "the lookahead inserts needed longer compensation rings";

    // A snapshot that adds a track with an insert and a send ...
    put_audio(s, 300, {constant(48000, 0.25f)});
    auto& added = add_track(s, TrackKind::Audio, Layout::Stereo, "Added");
    added.active()->clips.push_back(audio_clip(70, 300, 0, 48000));
    added.mixer.inserts[0] = model::Insert{"trim"};
    added.mixer.sends[1] = model::SendSlot{model::Route::to_bus(s.busses[0].id)};
    player.send(s);
    player.run_blocks(20);
    // ... one that replaces an insert and adds a send to an old track ...
    s.tracks[0].mixer.inserts[2] = model::Insert{"invert"};
    s.tracks[0].mixer.sends[4] = model::SendSlot{model::Route::to_bus(s.busses[0].id), -3.0f};
    player.send(s);
    player.run_blocks(20);
    // ... a fader move, which needs no new parts, a locate, and removing a
    // track.
    s.tracks[1].mixer.volume_db = -10.0f;
    player.send(s);
    player.run_blocks(10);
    player.locate(96000);
    player.run_blocks(10);
    s.tracks.erase(s.tracks.begin() + 2);
    player.send(s);
    player.run_blocks(20);
    player.stop();

    EXPECT_EQ(player.prepared(), 4) << "the fader move rendered with the graph it had";
    EXPECT_EQ(player.returned_plugins(), 5u) << "the replaced insert and the removed track's four came back";
    EXPECT_GT(player.peak(), 0.0f);
    const auto& engine = player.engine();
    const auto& compensated = *engine.track_states.at(s.tracks[5].id);
    EXPECT_EQ(compensated.delay_main.delay(), engine.source_latency - compensated.latency)
        << "the rings arrived and the delay reached its target";
    EXPECT_GT(engine.source_latency, 0u);
  }
  EXPECT_EQ(since(before), (Counts{0, 0, 0}));
}

}  // namespace
}  // namespace realtime_test
}  // namespace ostrel::mix
