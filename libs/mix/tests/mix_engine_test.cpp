// The block loop: creation, block limits, jumps, parallel sources, masters,
// latency compensation and the outputs.
#include "ostrel/mix/mix_engine.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "mix_test_util.hpp"
#include "ostrel/logging/logger.hpp"

namespace ostrel::mix {
namespace mix_engine_test {
namespace {

using namespace test;
using model::AutoParam;
using model::TrackKind;

// A rate that is zero, negative, NaN or infinite becomes 48000, and the block is held within
// 16..16384. The main buffers are sized from the clamped block, not from the requested one.
TEST(MixEngine, CreationClampsRateAndBlock) {
  struct Case {
    float rate;
    std::uint32_t block;
    float want_rate;
    std::uint32_t want_block;
  };
  // The smallest positive float passes unchanged, which shows that the rate has no lower limit
  // besides being above zero.
  const float subnormal = std::numeric_limits<float>::denorm_min();
  for (const auto& c : {Case{0, 8, 48000, 16}, Case{44100, 100000, 44100, 16384}, Case{-5, 512, 48000, 512},
                        Case{std::nanf(""), 512, 48000, 512}, Case{INFINITY, 512, 48000, 512},
                        Case{subnormal, 512, subnormal, 512}}) {
    MixEngine e(c.rate, c.block);
    EXPECT_EQ(e.sample_rate, c.want_rate);
    EXPECT_EQ(e.max_block, c.want_block);
    EXPECT_EQ(e.main_buffers.size(), 2u);
    EXPECT_EQ(e.main_buffers[0].size(), c.want_block);
  }
}

// A session of `sources` stereo audio tracks, each a different ramp through
// a gain and an EQ, into a bus return and a master with a trim.
model::Session mixed_session(std::size_t sources) {
  model::Session s = empty_session();
  const auto bus = add_bus(s, "Verb", Layout::Stereo);
  for (std::size_t i = 0; i < sources; ++i) {
    // The ramps differ in slope from source to source, so a source that is lost, doubled or
    // swapped changes the sum.
    put_audio(s, 100 + i, {ramp(4096, 0.001f * static_cast<float>(i + 1)), ramp(4096, -0.5f)});
    auto& t = add_track(s, TrackKind::Audio, Layout::Stereo, "S" + std::to_string(i));
    t.active()->clips.push_back(audio_clip(10 + i, 100 + i, 0, 4096));
    t.mixer.volume_db = -3.0f * static_cast<float>(i);
    t.mixer.inserts[0] = model::Insert{"gain"};
    t.mixer.inserts[0]->params["gain"] = -1.5f;
    t.mixer.inserts[1] = model::Insert{"eq_1band"};
    t.mixer.inserts[1]->params["gain"] = 4.0f;
    // Each source also feeds the bus at -6 dB next to its main output, so the mix contains a
    // direct path and one through the return.
    t.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus), -6.0f};
  }
  auto& ret = add_track(s, TrackKind::Aux, Layout::Stereo, "Ret");
  ret.mixer.input = model::Route::to_bus(bus);
  auto& master = add_track(s, TrackKind::Master, Layout::Stereo, "Master");
  master.mixer.inserts[0] = model::Insert{"trim"};
  master.mixer.volume_db = -2.0f;
  return s;
}

// An engine as playback runs it: real time, with the session's graph built
// live and installed, on `pool` or the calling thread.
void install_live(MixEngine& engine, const model::Session& s, std::shared_ptr<RenderPool> pool) {
  // Makes the engine use a graph built ahead of playback, with parts handed over by install_graph.
  // A null pool means that the calling thread renders all the sources.
  engine.realtime = true;
  engine.pool = std::move(pool);
  // The rate and block repeat those of the engines in render_live and mix_hash. A caller with
  // another block size would install a graph prepared for the wrong one.
  LiveGraphBuilder builder(48000.0f, 256);
  auto parts = builder.prepare(s);
  engine.install_graph(*parts);
}

// Eight blocks of 256 give 2048 frames, well inside the 4096-frame clips.
std::vector<std::vector<float>> render_live(const model::Session& s, std::shared_ptr<RenderPool> pool) {
  MixEngine engine(48000.0f, 256);
  install_live(engine, s, std::move(pool));
  return render(engine, s, 0, 256, 8);
}

// The comparisons are exact, not approximate. Float addition depends on its order, so the sources
// must be summed in a fixed order whichever thread finishes first.
TEST(MixEngine, ParallelAndSerialSourcesAreBitIdentical) {
  const model::Session four = mixed_session(4);
  // This engine keeps its default mode and gets no prepared graph, so it covers the offline way
  // through the same session.
  MixEngine offline(48000.0f, 256);
  const auto tasks = render(offline, four, 0, 256, 8);
  const auto serial = render_live(four, nullptr);
  const auto pooled = render_live(four, std::make_shared<RenderPool>(3));
  EXPECT_EQ(tasks, serial);
  EXPECT_EQ(pooled, serial);

  // Three sources render on the calling thread; a silent fourth changes
  // nothing.
  model::Session three = mixed_session(3);
  const auto base = render_live(three, std::make_shared<RenderPool>(3));
  model::Session with_silent = mixed_session(3);
  auto& silent = add_track(with_silent, TrackKind::Audio, Layout::Stereo, "Silent");
  (void)silent;
  // The silent track lifts the count above three, so this run goes to the pool while base did not,
  // and the two must still be equal.
  EXPECT_EQ(render_live(with_silent, std::make_shared<RenderPool>(3)), base);
  // Guards the comparisons above: three and four audible sources must differ, or equal results
  // would prove nothing.
  EXPECT_NE(base, serial);
}

// A session that takes most of the block loop's paths: inserts, trims,
// polarity, pans, a mono track, a fader ramp, a send, a return and a master.
model::Session pinned_session() {
  // Six sources and the mono track make more than three, so a run with a pool really uses it.
  model::Session s = mixed_session(6);
  put_audio(s, 200, {ramp(4096, -0.25f)});
  auto& mono = add_track(s, TrackKind::Audio, Layout::Mono, "Mono");
  // Starts at 100 and ends at 3100, both inside a block of 256, so the hash also covers partly
  // filled blocks.
  mono.active()->clips.push_back(audio_clip(300, 200, 100, 3000));
  mono.mixer.pan = {0.3f};
  mono.mixer.inserts[0] = model::Insert{"compressor"};
  mono.mixer.inserts[0]->params["threshold"] = -30.0f;
  auto& second = s.tracks[1];
  second.mixer.trim_db = 2.5f;
  second.mixer.phase_invert = true;
  second.mixer.pan = {-0.6f, 0.8f};
  // The ramp from -12 to 3 dB ends at 2048, before the 3584 frames that mix_hash renders, so both
  // the moving fader and the held last value are covered.
  model::AutomationLane fader{model::AutoParam::volume(), {{0, -12.0f}, {2048, 3.0f}}, true};
  s.tracks[2].automation.push_back(fader);
  s.tracks[2].mixer.automation_mode = model::AutomationMode::Read;
  return s;
}

// The output and every meter of the same blocks, as one hash of their bits.
std::uint64_t mix_hash(const model::Session& s, std::shared_ptr<RenderPool> pool) {
  // A new engine for each call, so no meter, delay or insert state of an earlier run gets into the
  // hash.
  MixEngine engine(48000.0f, 256);
  install_live(engine, s, std::move(pool));
  SipHasher13 h;
  for (std::size_t b = 0; b < 14; ++b) {
    Outputs o(2, 256);
    engine.process(s, static_cast<std::int64_t>(b * 256), 256, o.view());
    // The raw bytes are hashed, so even a change from 0.0 to -0.0 counts, although the two compare
    // equal.
    for (const auto& c : o.data)
      h.write({reinterpret_cast<const std::uint8_t*>(c.data()), c.size() * sizeof(float)});
    auto meter = [&](const TrackMeter& m) {
      for (float v : m.peaks()) h.write_u64(std::bit_cast<std::uint32_t>(v));
    };
    // Meters are read in the order of the session's tracks, which keeps the hash independent of
    // how the engine's container orders them.
    for (const auto& t : s.tracks) {
      const auto found = engine.meters.find(t.id);
      EXPECT_NE(found, engine.meters.end()) << t.name;
      // EXPECT_NE reports a missing meter but lets the test go on, so this check keeps the end
      // iterator from being dereferenced.
      if (found != engine.meters.end()) meter(found->second);
    }
    meter(engine.main_meter);
  }
  return h.finish();
}

// Pins what the mixer computes, so that work on its speed keeps every bit of
// the mix and of the meters.
TEST(MixEngine, OutputAndMetersMatchTheirPinnedHash) {
  const model::Session s = pinned_session();
  const std::uint64_t serial = mix_hash(s, nullptr);
  // Compared before the pinned value: a failure here points to the threading, a failure of the
  // next line alone to a change in the computation.
  EXPECT_EQ(mix_hash(s, std::make_shared<RenderPool>(3)), serial);
  // Any change to the arithmetic, the sessions above or the number of blocks gives another value,
  // so this constant has to be renewed with every intended change of the sound.
  EXPECT_EQ(serial, 0x612500080db17055ULL);
}

// Notes where and with which real-time flag each source was rendered.
class ThreadProbe : public Recorder {
 public:
  ThreadProbe() : Recorder("clap:test.recorder") {}
  // Leaves the buffers alone and only records its surroundings. One thread runs a given probe in a
  // block and the test reads it after render has returned, so the fields need no lock.
  void process(dsp::ChannelBuffers, std::size_t) override {
    // Keeps the thread busy long enough for the others to wake up. Without the pause one thread
    // could take all six tasks before another started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    realtime_flag = logging::current_thread_is_realtime();
    thread = std::this_thread::get_id();
  }
  bool realtime_flag = false;
  std::thread::id thread;
};

TEST(RenderPool, WorkersTakeTasksWithTheCallersRealtimeFlag) {
  model::Session s = empty_session();
  for (int i = 0; i < 6; ++i) {
    auto& t = add_track(s, TrackKind::Audio, Layout::Stereo);
    t.mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  }
  MixEngine engine(48000.0f, 64);
  engine.realtime = true;
  engine.pool = std::make_shared<RenderPool>(3);
  LiveGraphBuilder builder(48000.0f, 64);
  auto parts = builder.prepare(s);
  // The probes replace the prepared instances before install_graph, since the engine takes its
  // instances from these parts.
  for (auto& p : parts->instances) p.instance = std::make_unique<ThreadProbe>();
  engine.install_graph(*parts);
  // The flag belongs to the calling thread; the workers have to take it over for the length of the
  // job.
  logging::set_current_thread_realtime(true);
  render(engine, s, 0, 64, 1);
  // Cleared before the checks, so that neither they nor later tests on this thread run with the
  // real-time flag set.
  logging::set_current_thread_realtime(false);
  std::set<std::thread::id> threads;
  for (const auto& t : s.tracks) {
    auto& probe = dynamic_cast<ThreadProbe&>(*engine.track_states.at(t.id)->slots[0].instance);
    EXPECT_TRUE(probe.realtime_flag);
    threads.insert(probe.thread);
  }
  EXPECT_GT(threads.size(), 1u) << "more than 3 sources run on the pool";
}

// Each thread takes its own run of a job's indices before helping the
// others, so jobs of one size give a task the same thread block after block
// (its track's state stays in that core's cache).
TEST(RenderPool, EachThreadTakesItsOwnRunOfTheJobFirst) {
  // One worker and the caller share each job of 8, so the caller's own run is indices 0 to 3 and
  // the worker's is 4 to 7.
  RenderPool pool(1);
  std::array<std::thread::id, 8> ran{};
  int on_caller = 0, total = 0;
  for (int job = 0; job < 20; ++job) {
    // run returns when the job is done, so passing the address of the local array is fine and it
    // can be read right after. Each task writes its own element, so no two threads touch the same
    // one.
    pool.run(ran.size(), [](void* context, std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (*static_cast<std::array<std::thread::id, 8>*>(context))[i] = std::this_thread::get_id();
    }, &ran);
    // The caller's run is the first half; a single shared counter hands out
    // every other index to each thread instead.
    for (std::size_t i = 0; i < ran.size() / 2; ++i, ++total)
      if (ran[i] == std::this_thread::get_id()) ++on_caller;
  }
  // 20 jobs with 4 indices each give a total of 80, so at least 60 must have run on the caller. A
  // shared counter would give about 40. The margin allows for a worker that finishes early and
  // helps with the caller's half.
  EXPECT_GE(on_caller, total * 3 / 4) << on_caller << " of " << total;
}

// A container or taskset may leave fewer cores than the machine has: the
// pool's default size follows the cores the caller may run on.
TEST(RenderPool, DefaultWorkersFollowTheUsableCores) {
  // Runs in a thread of its own because sched_setaffinity with pid 0 changes the calling thread
  // only; the rest of the test program keeps its cores. A failed ASSERT leaves just this lambda.
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    // The numbers of the allowed cores may have gaps, so they are collected rather than counted up
    // from 0.
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_FALSE(cpus.empty());
    for (std::size_t keep = 1; keep <= std::min<std::size_t>(3, cpus.size()); ++keep) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
      // One core is left for the caller, which renders too: 3 cores give 2 workers and 2 give 1. A
      // single core still gives 1, never 0.
      EXPECT_EQ(default_render_workers(), keep > 1 ? keep - 1 : 1) << keep << " cores";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(default_render_workers(), cpus.size() > 1 ? cpus.size() - 1 : 1);
  }).join();
}

// A block larger than max_block is cut to it, here 40 to 16 frames, and the caller's samples after
// that stay as they were. Output channels that the stereo mix does not reach are zeroed over the
// same 16 frames.
TEST(MixEngine, BlockLimitsAndOutputs) {
  model::Session s = empty_session();
  put_audio(s, 1, {constant(1000, 0.5f)});
  add_track(s, TrackKind::Audio, Layout::Stereo).active()->clips.push_back(audio_clip(1, 1, 0, 1000));
  MixEngine engine(48000.0f, 16);

  // The fill value of 9 cannot come from the mix, so it marks the samples that were not written.
  Outputs big(3, 40, 9.0f);
  engine.process(s, 0, 40, big.view());
  EXPECT_EQ(big.data[0][15], 0.5f);
  EXPECT_EQ(big.data[0][16], 9.0f) << "only max_block frames are written";
  EXPECT_EQ(big.data[2][0], 0.0f) << "outputs beyond the main mix get zeros";
  EXPECT_EQ(big.data[2][16], 9.0f);

  Outputs none(2, 8, 7.0f);
  // A call with no frames leaves the outputs alone but still sets the main meter to 0, although
  // the block before it peaked at 0.5.
  engine.process(s, 16, 0, none.view());
  EXPECT_EQ(none.data[0], std::vector<float>(8, 7.0f));
  EXPECT_EQ(engine.main_meter.peak_left, 0.0f);
}

TEST(MixEngine, JumpsReleaseInstrumentNotes) {
  model::Session s = empty_session();
  auto& inst = add_track(s, TrackKind::Instrument, Layout::Stereo);
  inst.instrument = model::Insert{"clap:test.instrument"};
  const auto id = inst.id;
  MixEngine engine(48000.0f, 512);
  render(engine, s, 0, 512, 2);
  auto& rec = dynamic_cast<Recorder&>(*engine.track_states.at(id)->instrument_slot.instance);
  // Events pile up over the blocks because nothing empties them here, so the count covers the
  // whole run. The zeros ask for a release at the first frame of its block.
  const auto all_off = [&] { return std::count(rec.events.begin(), rec.events.end(), Recorder::Event{'a', 0, 0, 0}); };
  EXPECT_EQ(all_off(), 0) << "0 then 512 is no jump";
  // After two blocks the engine expects 1024; starting at 1000 is a jump even though it is only 24
  // samples back.
  render(engine, s, 1000, 512, 1);
  EXPECT_EQ(all_off(), 1);
}

TEST(Masters, FaultFaderAndChain) {
  model::Session s = empty_session();
  put_audio(s, 1, {constant(10000, 0.5f)});
  add_track(s, TrackKind::Audio, Layout::Stereo).active()->clips.push_back(audio_clip(1, 1, 0, 10000));
  // Without a master the mix passes unchanged.
  MixEngine plain(48000.0f, 64);
  EXPECT_EQ(render(plain, s, 0, 64, 1)[0][3], 0.5f);

  auto& m1 = add_track(s, TrackKind::Master, Layout::Stereo, "M1");
  // The id is kept for the lookups below, so they do not rely on the reference m1 once another
  // track has been added.
  const auto m1_id = m1.id;
  m1.mixer.volume_db = -6.0f;
  m1.mixer.inserts[2] = model::Insert{"clap:test.recorder"};
  add_track(s, TrackKind::Master, Layout::Stereo, "M2").mixer.volume_db = -6.0f;
  MixEngine engine(48000.0f, 64);
  // Two faders of -6 dB in a row make -12 dB, about 0.126 from 0.5. Masters mixed side by side
  // would give a different level.
  EXPECT_FLOAT_EQ(render(engine, s, 0, 64, 1)[0][3], 0.5f * std::pow(10.0f, -12.0f / 20.0f))
      << "the second master processes the first one's result";

  dynamic_cast<Recorder&>(*engine.track_states.at(m1_id)->slots[2].instance).poison = true;
  // A fault in a master insert silences the whole mix for that block, since nothing after it could
  // bring back the signal.
  EXPECT_EQ(render(engine, s, 64, 64, 1)[0], std::vector<float>(64, 0.0f));
  EXPECT_EQ(engine.meters.at(m1_id).fault_count, 1u);
  EXPECT_EQ(engine.meters.at(m1_id).last_fault_slot, 2);
  // Poison is still on, so sound can come back only because the engine no longer runs this slot
  // and passes the signal around it.
  EXPECT_GT(render(engine, s, 128, 64, 1)[0][3], 0.0f) << "the faulted slot is skipped from then on";
}

// Two stereo sources of an impulse at sample 1000; the first through an
// insert of `latency` samples.
model::Session latency_session(std::uint64_t latency, bool compensate) {
  model::Session s = empty_session();
  s.edit.delay_compensation = compensate;
  std::vector<float> impulse(4000, 0.0f);
  impulse[1000] = 1.0f;
  put_audio(s, 1, {impulse});
  auto& a = add_track(s, TrackKind::Audio, Layout::Stereo, "Late");
  a.active()->clips.push_back(audio_clip(1, 1, 0, 4000));
  // The number at the end of the insert's name sets its delay in samples.
  a.mixer.inserts[0] = model::Insert{"clap:test.delay." + std::to_string(latency)};
  // The late track is not heard at all. What reaches the output is the other source alone, so its
  // peak shows directly how far it was delayed.
  a.mixer.output = model::Route::none();
  a.mixer.sends[0] = model::SendSlot{model::Route::main()};  // ignored: only busses
  auto& b = add_track(s, TrackKind::Audio, Layout::Stereo, "OnTime");
  b.active()->clips.push_back(audio_clip(2, 1, 0, 4000));
  return s;
}

// Returns the size when no sample is above 0.5, so silence fails the comparison with an expected
// index.
std::size_t first_peak(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] > 0.5f) return i;
  return v.size();
}

TEST(LatencyCompensation, DelaysTheOtherSources) {
  for (bool compensate : {true, false}) {
    SCOPED_TRACE(compensate);
    model::Session s = latency_session(100, compensate);
    MixEngine engine(48000.0f, 256);
    const auto out = render(engine, s, 0, 256, 8);
    // The audible source peaks at 1000 by itself, and at 1000 + 100 once it waits for the other
    // track's insert.
    EXPECT_EQ(first_peak(out[0]), compensate ? 1100u : 1000u);
    // With compensation off the engine reports 0, although the insert still delays its own track.
    EXPECT_EQ(engine.source_latency, compensate ? 100u : 0u);
    EXPECT_EQ(engine.total_latency, compensate ? 100u : 0u);
  }
}

// The meter of a delayed source reads it after its compensation delay; the
// peaks taken right after a track renders stand only where no delay moved it.
TEST(LatencyCompensation, MetersReadTheDelayedSignal) {
  for (bool compensate : {true, false}) {
    SCOPED_TRACE(compensate);
    model::Session s = latency_session(100, compensate);
    const auto late = s.tracks[0].id, on_time = s.tracks[1].id;
    MixEngine engine(48000.0f, 256);
    std::vector<float> late_peaks, on_time_peaks;
    for (int b = 0; b < 6; ++b) {
      // One block per call, because the meter holds the peak of the latest block and has to be
      // read before the next one replaces it.
      render(engine, s, b * 256, 256, 1);
      late_peaks.push_back(engine.meters.at(late).peak_left);
      on_time_peaks.push_back(engine.meters.at(on_time).peak_left);
    }
    // The impulse at 1000 is in block 3; 100 samples later it is in block 4.
    EXPECT_EQ(late_peaks, (std::vector<float>{0, 0, 0, 0, 1, 0}));
    // The source without an insert moves to block 4 only through compensation. The late one is in
    // block 4 either way, because its own insert delays it.
    EXPECT_EQ(on_time_peaks, compensate ? (std::vector<float>{0, 0, 0, 0, 1, 0}) : (std::vector<float>{0, 0, 0, 1, 0, 0}));
  }
}

TEST(LatencyCompensation, ReturnLatencyDelaysTheDirectPaths) {
  model::Session s = latency_session(0, true);
  const auto bus = add_bus(s, "B", Layout::Stereo);
  // Without the insert both sources are alike, and the return's insert is the only latency left in
  // the session.
  s.tracks[0].mixer.inserts[0].reset();
  // One impulse now goes through the bus and the return, the other straight to the main mix, which
  // makes the two paths comparable.
  s.tracks[0].mixer.output = model::Route::to_bus(bus);
  auto& ret = add_track(s, TrackKind::Aux, Layout::Stereo, "Ret");
  ret.mixer.input = model::Route::to_bus(bus);
  ret.mixer.inserts[0] = model::Insert{"clap:test.delay.64"};
  const auto ret_id = ret.id;
  MixEngine engine(48000.0f, 128);
  const auto out = render(engine, s, 0, 128, 16);
  EXPECT_EQ(engine.return_latency, 64u);
  EXPECT_EQ(engine.total_latency, 64u);
  // Both paths arrive together, 64 samples late: 2.0 at one sample.
  EXPECT_EQ(first_peak(out[0]), 1064u);
  // Exactly 2.0 means that both impulses of 1.0 fell on the same sample; an error of one sample
  // would leave two peaks of 1.0.
  EXPECT_EQ(out[0][1064], 2.0f);
  // The return is the slowest path itself. Delaying it as well would pull the two paths apart
  // again.
  EXPECT_EQ(engine.track_states.at(ret_id)->delay_main.delay(), 0u);
}

TEST(OutputStage, SendsLevelsPrefaderAndPan) {
  struct Case {
    std::string name;
    model::ChannelFormat format;
    float level;
    bool pre_fader, muted;
    float fader, send_pan;
    float want_left, want_right;
  };
  const float minus6 = std::pow(10.0f, -6.0f / 20.0f);
  const auto mono_pan = dsp::stereo_pan_gains(-1.0f, PanLaw::Minus3Db);
  // The clip holds 0.5 on the left and 0.25 on the right. A pre-fader send ignores a fader at -144
  // dB but still obeys mute. The mono track sends 0.5 rather than the mean 0.375, so it plays the
  // first channel of the clip, unlike the mono fold of an instrument.
  const std::vector<Case> cases = {
      {"-144 dB adds nothing", Layout::Stereo, -144.0f, false, false, 0.0f, 0.0f, 0, 0},
      {"NaN adds nothing", Layout::Stereo, std::nanf(""), false, false, 0.0f, 0.0f, 0, 0},
      {"-6 dB", Layout::Stereo, -6.0f, false, false, 0.0f, 0.0f, 0.5f * minus6, 0.25f * minus6},
      {"pre-fader past a closed fader", Layout::Stereo, 0.0f, true, false, -144.0f, 0.0f, 0.5f, 0.25f},
      {"pre-fader of a muted track", Layout::Stereo, 0.0f, true, true, 0.0f, 0.0f, 0, 0},
      {"stereo source ignores the send pan", Layout::Stereo, 0.0f, false, false, 0.0f, -1.0f, 0.5f, 0.25f},
      {"mono source uses the send pan", Layout::Mono, 0.0f, false, false, 0.0f, -1.0f, 0.5f * mono_pan.first,
       0.5f * mono_pan.second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Session s = empty_session();
    const auto bus = add_bus(s, "B", Layout::Stereo);
    put_audio(s, 1, {constant(1000, 0.5f), constant(1000, 0.25f)});
    auto& t = add_track(s, TrackKind::Audio, c.format);
    t.active()->clips.push_back(audio_clip(1, 1, 0, 1000));
    t.mixer.volume_db = c.fader;
    t.mixer.mute = c.muted;
    // With no main output the send is the only way out of the track, and the checks read the bus
    // buffer directly, without a return.
    t.mixer.output = model::Route::none();
    t.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus), c.level, c.send_pan, false, c.pre_fader};
    MixEngine engine(48000.0f, 64);
    render(engine, s, 0, 64, 1);
    const auto& b = engine.bus_buffers.at(bus).buffers;
    EXPECT_FLOAT_EQ(b[0][7], c.want_left);
    EXPECT_FLOAT_EQ(b[1][7], c.want_right);
  }
}

// Pan is held for stretches of 64 samples instead of being computed for each one. The stretches
// lie on multiples of 64 of the session position, not of the block.
TEST(OutputStage, PanAutomationInSegmentsOf64) {
  model::Session s = empty_session();
  put_audio(s, 1, {constant(2000, 1.0f)});
  auto& t = add_track(s, TrackKind::Audio, Layout::Mono);
  t.active()->clips.push_back(audio_clip(1, 1, 0, 2000));
  t.automation_lane_mut(AutoParam::pan(0)).points = {{0, -1.0f}, {1024, 1.0f}};
  const model::Track track = t;
  MixEngine engine(48000.0f, 512);
  // Starting at 100, off the grid, tells the two apart: the first new stretch begins at 128, which
  // is frame 28, where a grid counted from the block start would change at frame 64.
  const auto out = render(engine, s, 100, 512, 1);
  for (std::size_t k = 0; k < 512; ++k) {
    // Integer division rounds down to the grid: frame 27 is position 127 and reads the pan at 64,
    // frame 28 is 128 and reads the pan at 128.
    const std::int64_t p = (100 + static_cast<std::int64_t>(k)) / 64 * 64;
    const auto g = dsp::stereo_pan_gains(track.pan_at(0, p), PanLaw::Minus3Db);
    // The source is a constant 1.0, so each output sample is the pan gain itself and can be
    // compared exactly.
    ASSERT_EQ(out[0][k], g.first) << k;
    ASSERT_EQ(out[1][k], g.second) << k;
  }
  // Shows that the pan does move; a gain stuck at one value on both sides of the comparison would
  // pass the loop.
  EXPECT_NE(out[0][27], out[0][28]) << "the first cut is at frame 28";
}

TEST(OutputStage, DeletedBusIsSilentButMetered) {
  model::Session s = empty_session();
  put_audio(s, 1, {constant(1000, 0.5f)});
  auto& t = add_track(s, TrackKind::Audio, Layout::Stereo);
  t.active()->clips.push_back(audio_clip(1, 1, 0, 1000));
  // No bus has this id. The signal must not fall back to the main mix, yet the track still renders
  // and its meter shows 0.5.
  t.mixer.output = model::Route::to_bus(424242);
  const auto id = t.id;
  MixEngine engine(48000.0f, 64);
  EXPECT_EQ(render(engine, s, 0, 64, 1)[0], std::vector<float>(64, 0.0f));
  EXPECT_EQ(engine.meters.at(id).peak_left, 0.5f);
}

TEST(OutputStage, OutputDelayHappensAfterTheMeter) {
  model::Session s = latency_session(0, true);
  const auto bus = add_bus(s, "B", Layout::Stereo);
  s.tracks[0].mixer.output = model::Route::to_bus(bus);
  s.tracks[0].mixer.inserts[0].reset();
  auto& ret = add_track(s, TrackKind::Aux, Layout::Stereo, "Ret");
  ret.mixer.input = model::Route::to_bus(bus);
  ret.mixer.inserts[0] = model::Insert{"clap:test.delay.10"};
  const auto direct = s.tracks[1].id;
  // One block of 1024 holds both the impulse at 1000 and its delayed copy at 1010, so a single
  // render is enough.
  MixEngine engine(48000.0f, 1024);
  const auto out = render(engine, s, 0, 1024, 1);
  // The direct track waits 10 samples, the latency of the return's insert, in the delay at its
  // output.
  EXPECT_EQ(engine.track_states.at(direct)->delay_output.delay(), 10u);
  EXPECT_EQ(engine.meters.at(direct).peak_left, 1.0f) << "the meter reads the track before its output delay";
  EXPECT_EQ(first_peak(out[0]), 1010u) << "heard 10 samples late, together with the return";
  EXPECT_EQ(out[0][1010], 2.0f);
}

}  // namespace
}  // namespace mix_engine_test
}  // namespace ostrel::mix
