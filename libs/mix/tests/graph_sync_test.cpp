// The routing signature, rebuilds, slots, samples and the render order.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "mix_test_util.hpp"
#include "ostrel/mix/signature.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::mix {
namespace graph_sync_test {
namespace {

using namespace test;
using model::TrackKind;

// Uses the system's Python as an independent reference: one run hashes all the inputs and prints
// one line for each, in the order given. The fixed value above it needs no second process, but the
// whole test is skipped where Python isn't installed.
TEST(SipHash13, MatchesPythonsBytesHash) {
  if (!ostrel::test::have_python_modules("")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(siphash13(abc), 0xc03bc3a0042630f2ULL);

  // Every tail length, and lengths past several 8-byte words.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> inputs;
  std::ostringstream script;
  // Python's hash is a signed number; the remainder modulo 2**64 turns it into the unsigned value
  // that siphash13() returns.
  script << "import sys\nfor h in sys.argv[1:]:\n    print(hex(hash(bytes.fromhex(h)) % 2**64))\n";
  std::string args;
  // Starts at 1 because an empty input would add no word to the command line, and the output would
  // be one line short. Lengths up to 40 cover each remainder from 0 to 7 and up to five full
  // words.
  for (std::size_t len = 1; len <= 40; ++len) {
    std::vector<std::uint8_t> v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    std::string hex;
    for (auto b : v) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    args += " " + hex;
    inputs.push_back(std::move(v));
  }
  // A fixed hash seed makes Python give the same hashes on each run; without it bytes are hashed
  // with a random seed.
  const auto r = ostrel::test::run("PYTHONHASHSEED=0 " + std::string(ostrel::test::kSystemPython) + " -c " +
                                   ostrel::test::shell_quote(script.str()) + args);
  ASSERT_TRUE(r.ok());
  std::istringstream lines(r.out);
  for (const auto& v : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(std::stoull(line, nullptr, 16), siphash13(v)) << "length " << v.size();
  }
}

// Streamed in pieces (bytes, single bytes, words) at every split, the hash
// is that of the same bytes at once; the longer inputs fill the hasher's
// buffer once or more, with the pieces crossing its end.
TEST(SipHash13, StreamedPiecesHashLikeTheWhole) {
  std::mt19937 rng(11);
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  // The lengths step across 128 and 136 by one on each side, and 300 goes well past both.
  for (std::size_t len : {127, 128, 129, 135, 136, 137, 300}) lengths.push_back(len);
  for (const std::size_t len : lengths) {
    std::vector<std::uint8_t> v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t whole = siphash13(v);
    // Every pair a <= b cuts the input into three pieces, empty ones included. For 300 bytes that
    // makes 45451 splits.
    for (std::size_t a = 0; a <= len; ++a) {
      for (std::size_t b = a; b <= len; ++b) {
        SipHasher13 h;
        h.write({v.data(), a});
        if (b - a == 1) {
          h.write_u8(v[a]);
        } else if (b - a == 8) {
          std::uint64_t word = 0;
          // The first byte goes into the lowest bits, so bytes 01 02 become 0x0201. write_u64()
          // has to hash like those eight bytes in memory order, whatever the offset at which they
          // start.
          for (std::size_t k = 0; k < 8; ++k) word |= static_cast<std::uint64_t>(v[a + k]) << (8 * k);
          h.write_u64(word);
        } else {
          h.write({v.data() + a, b - a});
        }
        // An empty write in mid-stream must leave the hash as it was.
        h.write({});
        h.write({v.data() + b, len - b});
        ASSERT_EQ(h.finish(), whole) << "length " << len << " split " << a << ", " << b;
      }
    }
  }
}

// A session with a bus, an aux return, a source with an insert and a send.
model::Session routed_session() {
  model::Session s = empty_session();
  const auto bus = add_bus(s, "FX", Layout::Stereo);
  auto& a = add_track(s, TrackKind::Audio, Layout::Stereo, "Src");
  a.mixer.inserts[0] = model::Insert{"gain"};
  a.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus)};
  auto& aux = add_track(s, TrackKind::Aux, Layout::Stereo, "Ret");
  aux.mixer.input = model::Route::to_bus(bus);
  return s;
}

// Each change is applied to a fresh session and engine between two blocks. Levels, switches,
// parameters and automation must reach the sound without a rebuild; changes to plug-ins, routes,
// formats, buses or the track list must cause exactly one.
TEST(GraphSignature, RebuildsOnlyForRouting) {
  struct Change {
    std::string name;
    std::function<void(model::Session&)> apply;
    bool rebuilds;
  };
  const std::vector<Change> changes = {
      {"send level", [](auto& s) { s.tracks[0].mixer.sends[0]->level_db = -10.0f; }, false},
      {"fader and pan", [](auto& s) { s.tracks[0].mixer.volume_db = -3.0f; s.tracks[0].mixer.pan = {0.2f, 0.5f}; }, false},
      {"insert parameter", [](auto& s) { s.tracks[0].mixer.inserts[0]->params["gain"] = 3.0f; }, false},
      {"mute and solo", [](auto& s) { s.tracks[0].mixer.mute = true; s.tracks[1].mixer.solo = true; }, false},
      {"automation", [](auto& s) { s.tracks[0].automation_lane_mut(model::AutoParam::volume()).set_point(0, -6); }, false},
      {"add an insert", [](auto& s) { s.tracks[0].mixer.inserts[3] = model::Insert{"trim"}; }, true},
      {"change an insert's plug-in", [](auto& s) { s.tracks[0].mixer.inserts[0]->plugin = "trim"; }, true},
      {"re-route an output", [](auto& s) { s.tracks[0].mixer.output = model::Route::none(); }, true},
      {"add a bus", [](auto& s) { add_bus(s, "More", Layout::Mono); }, true},
      {"change a track's format", [](auto& s) { s.tracks[0].format = Layout::Mono; }, true},
      {"reorder tracks", [](auto& s) { std::swap(s.tracks[0], s.tracks[1]); }, true},
      {"make a track inactive", [](auto& s) { s.tracks[1].inactive = true; }, true},
      {"re-target a send", [](auto& s) { s.tracks[0].mixer.sends[0]->target = model::Route::main(); }, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    model::Session s = routed_session();
    MixEngine engine(48000.0f, 256);
    // The first block builds the graph, so the count is taken after it and shows only what the
    // change adds.
    render(engine, s, 0, 256, 1);
    const auto before = engine.rebuild_count;
    const auto order_before = engine.render_order;
    change.apply(s);
    render(engine, s, 256, 256, 1);
    EXPECT_EQ(engine.rebuild_count - before, change.rebuilds ? 1u : 0u);
    if (change.name == "reorder tracks") {
      // The source still has to run before the return, but their positions in the session have
      // changed places: {0, 1} becomes {1, 0}.
      EXPECT_NE(engine.render_order, order_before);
    }
  }
}

TEST(GraphSignature, NewDecodingOfTheSampleRebuilds) {
  model::Session s = empty_session();
  auto& inst = add_track(s, TrackKind::Instrument, Layout::Stereo);
  inst.instrument = model::Insert{"sampler"};
  inst.instrument->sample = 5;
  const auto without = graph_signature(s);
  put_audio(s, 5, {constant(10, 0.5f)});
  const auto with = graph_signature(s);
  EXPECT_NE(without, with);
  put_audio(s, 5, {constant(10, 0.5f)});  // the same content, decoded anew
  // The samples are equal, so the signature must follow the decoded object and not its content.
  // Otherwise a sampler would keep playing from the earlier decoding.
  EXPECT_NE(with, graph_signature(s));
}

TEST(GraphSync, SlotsChannelsAndMainFormat) {
  model::Session s = empty_session();
  auto& inst = add_track(s, TrackKind::Instrument, Layout::Mono);
  inst.instrument = model::Insert{"clap:test.instrument"};
  inst.mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  // Fifth order means (5 + 1) squared, or 36 channels.
  s.outputs.front().format = model::ChannelFormat::ambisonics(5);
  const auto id = inst.id;

  MixEngine engine(48000.0f, 64);
  render(engine, s, 0, 64, 1);
  const TrackState& state = *engine.track_states.at(id);
  // Shared decision: a mono Instrument track renders one channel; its
  // instrument still plays two, folded into it.
  EXPECT_EQ(state.buffers.size(), 1u);
  ASSERT_TRUE(state.instrument_slot.instance);
  EXPECT_EQ(state.instrument_slot.channel_count, 2u);
  // The third value of a recorded prepare call is the channel count, so the plug-in itself was
  // told two and not just its slot.
  EXPECT_EQ(std::get<2>(dynamic_cast<Recorder&>(*state.instrument_slot.instance).prepares.back()), 2u);
  EXPECT_EQ(engine.main_buffers.size(), 2u) << "fifth-order ambisonics falls back to stereo";
  EXPECT_EQ(engine.main_format, model::ChannelFormat(Layout::Stereo));
}

// Rendering alone must leave the slots empty in a live engine. Instances arrive only through
// install_graph(), and the block still has to render without them.
TEST(GraphSync, LiveEngineWithoutPreparedPartsCreatesNothing) {
  model::Session s = empty_session();
  auto& a = add_track(s, TrackKind::Audio, Layout::Stereo);
  a.mixer.inserts[0] = model::Insert{"gain"};
  a.mixer.inserts[1] = model::Insert{"vst3:0123456789ABCDEF0123456789ABCDEF"};
  MixEngine engine(48000.0f, 64);
  engine.realtime = true;
  render(engine, s, 0, 64, 1);
  const TrackState& state = *engine.track_states.at(a.id);
  EXPECT_FALSE(state.slots[0].instance) << "the playback side makes built-ins too";
  EXPECT_FALSE(state.slots[1].instance);
}

TEST(GraphSync, RemovedTrackHandsItsPluginsBack) {
  model::Session s = routed_session();
  MixEngine engine(48000.0f, 64);
  engine.realtime = true;
  LiveGraphBuilder builder(48000.0f, 64);
  auto parts = builder.prepare(s);
  ASSERT_TRUE(parts);
  engine.install_graph(*parts);
  // The first install replaces an empty graph, so nothing comes back and the gain insert has moved
  // into the engine.
  EXPECT_EQ(parts->plugin_count(), 0u);
  render(engine, s, 0, 64, 1);
  // The id is saved before the erase, since the meter is looked up by it long after the track has
  // left the session.
  const std::uint64_t removed = s.tracks[0].id;
  ASSERT_TRUE(engine.meters.count(removed));

  s.tracks.erase(s.tracks.begin());
  auto next = builder.prepare(s);
  ASSERT_TRUE(next);
  // install_graph() exchanges contents with the parts passed in: they arrive with the new graph
  // and leave with the instances no longer used, for the caller to destroy.
  engine.install_graph(*next);
  EXPECT_EQ(next->plugin_count(), 1u) << "the gain insert comes back with the replaced parts";
  render(engine, s, 64, 64, 1);
  EXPECT_TRUE(engine.meters.count(removed)) << "the meter stays until a reset";
  engine.reset_plugins();
  EXPECT_TRUE(engine.meters.empty());
}

TEST(GraphSync, PartsForAnotherFormatAreRefused) {
  const model::Session s = routed_session();
  MixEngine engine(48000.0f, 64);
  engine.realtime = true;
  // One pair differs from the engine in block size, the other in sample rate; either is enough for
  // a refusal. The engine stays untouched, as its rebuild count of 0 shows, so the matching parts
  // can still be installed afterwards.
  for (auto [rate, block] : {std::pair{48000.0f, 128u}, std::pair{44100.0f, 64u}}) {
    auto parts = LiveGraphBuilder(rate, block).prepare(s);
    EXPECT_FALSE(engine.install_graph(*parts));
    EXPECT_EQ(engine.rebuild_count, 0u);
    EXPECT_EQ(parts->plugin_count(), 1u) << "the new instance stays with the refused parts";
  }
  auto parts = LiveGraphBuilder(48000.0f, 64).prepare(s);
  EXPECT_TRUE(engine.install_graph(*parts));
}

TEST(GraphSync, InstalledInstancesMatchOrGoBack) {
  model::Session s = empty_session();
  auto& a = add_track(s, TrackKind::Audio, Layout::Stereo);
  a.mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  a.mixer.inserts[1] = model::Insert{"clap:test.recorder"};
  MixEngine engine(48000.0f, 64);
  engine.realtime = true;
  LiveGraphBuilder builder(48000.0f, 64);
  auto parts = builder.prepare(s);
  ASSERT_EQ(parts->instances.size(), 2u);
  // One instance made for another channel count: not used, handed back.
  parts->instances[1].channel_count = 1;
  engine.install_graph(*parts);
  const TrackState& state = *engine.track_states.at(a.id);
  EXPECT_TRUE(state.slots[0].instance);
  EXPECT_FALSE(state.slots[1].instance);
  // The mismatched instance is the one that comes back; its slot stays empty instead of running
  // with the wrong channel count.
  EXPECT_EQ(parts->plugin_count(), 1u);
}

TEST(GraphSync, ResetLetsAFaultedPluginRunAgain) {
  model::Session s = empty_session();
  auto& a = add_track(s, TrackKind::Audio, Layout::Mono);
  a.mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  put_audio(s, 1, {constant(1000, 0.25f)});
  a.active()->clips.push_back(audio_clip(10, 1, 0, 1000));
  MixEngine engine(48000.0f, 64);
  render(engine, s, 0, 64, 1);
  TrackState& state = *engine.track_states.at(a.id);
  auto& rec = dynamic_cast<Recorder&>(*state.slots[0].instance);
  rec.poison = true;
  render(engine, s, 64, 64, 1);
  EXPECT_TRUE(state.slots[0].faulted);
  EXPECT_EQ(state.fault_count, 1u);
  // The plug-in is healthy again before the next block, so if it isn't called there, the slot's
  // fault flag alone is the reason.
  rec.poison = false;
  const auto before = rec.processed;
  render(engine, s, 128, 64, 1);
  EXPECT_EQ(rec.processed, before) << "a faulted slot is skipped";
  engine.reset_plugins();
  render(engine, s, 192, 64, 1);
  // Exactly one block of 64 is added: the skipped block isn't made up for.
  EXPECT_EQ(rec.processed, before + 64);
}

TEST(RenderOrder, ReturnsFollowTheirFeeders) {
  model::Session s = empty_session();
  const auto x = add_bus(s, "X", Layout::Stereo);
  const auto y = add_bus(s, "Y", Layout::Stereo);
  add_track(s, TrackKind::Audio, Layout::Stereo, "A");
  auto& reader = add_track(s, TrackKind::Aux, Layout::Stereo, "Reads Y");
  reader.mixer.input = model::Route::to_bus(y);
  auto& feeder = add_track(s, TrackKind::Aux, Layout::Stereo, "Feeds Y");
  feeder.mixer.input = model::Route::to_bus(x);
  feeder.mixer.output = model::Route::to_bus(y);
  add_track(s, TrackKind::Master, Layout::Stereo, "M");
  // Indices are 0 for A, 1 for the reader of Y, 2 for the feeder of Y and 3 for the master. Tracks
  // that aren't returns come first in session order, then the returns by depth, so 2 runs before 1
  // although it comes later in the session.
  EXPECT_EQ(compute_render_order(s), (std::vector<std::size_t>{0, 3, 2, 1}));

  // A cycle: both returns feed each other's input; both get depth 8 and keep
  // session order.
  s.tracks[1].mixer.output = model::Route::to_bus(x);
  EXPECT_EQ(feeder_depth(s, 1), 8u);
  EXPECT_EQ(feeder_depth(s, 2), 8u);
  EXPECT_EQ(compute_render_order(s), (std::vector<std::size_t>{0, 3, 1, 2}));
}

TEST(GraphSync, SamplerGetsItsSampleOnlyWhenItChanges) {
  model::Session s = empty_session();
  auto& t = add_track(s, TrackKind::Instrument, Layout::Stereo);
  const auto id = t.id;
  t.instrument = model::Insert{"clap:test.instrument"};
  t.instrument->sample = 5;
  put_audio(s, 5, {ramp(100)});
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "offline");
    model::Session session = s;
    MixEngine engine(48000.0f, 64);
    LiveGraphBuilder builder(48000.0f, 64);
    std::vector<std::unique_ptr<GraphParts>> returned;
    // Brings the engine up to the session's state and renders one block. Live, prepare() may
    // return nothing, and then the installed graph stays. The instance is looked up anew each time
    // because a rebuild could have replaced it.
    const auto step = [&] {
      if (live) {
        if (auto parts = builder.prepare(session)) {
          engine.install_graph(*parts);
          // Keeps whatever the engine handed back alive for the rest of the pass.
          returned.push_back(std::move(parts));
        }
      }
      render(engine, session, 0, 64, 1);
      return &dynamic_cast<Recorder&>(*engine.track_states.at(id)->instrument_slot.instance);
    };
    engine.realtime = live;
    Recorder* inst = step();
    EXPECT_EQ(inst->samples_set, 1);
    ASSERT_TRUE(inst->sample);
    EXPECT_EQ(inst->sample->frames(), 100u);
    EXPECT_EQ(inst->sample, engine.track_states.at(id)->instrument_sample_data) << "the state keeps it alive";

    session.tracks[0].mixer.inserts[0] = model::Insert{"gain"};  // a rebuild that keeps the sample
    inst = step();
    // The count belongs to the instance, so 1 after a rebuild means that the same instance was
    // carried over and its sample wasn't set again.
    EXPECT_EQ(inst->samples_set, 1);
    put_audio(session, 5, {ramp(50)});  // decoded anew
    inst = step();
    EXPECT_EQ(inst->samples_set, 2);
    EXPECT_EQ(inst->sample->frames(), 50u);
    // Removing the sample is a change as well: the instrument gets one more call, this time with
    // no sample, and lets go of the old data.
    session.tracks[0].instrument->sample.reset();
    inst = step();
    EXPECT_EQ(inst->samples_set, 3);
    EXPECT_FALSE(inst->sample);
  }
}

TEST(GraphSync, CarryOverEmptiesTheEngine) {
  model::Session s = empty_session();
  auto& t = add_track(s, TrackKind::Instrument, Layout::Stereo);
  const auto id = t.id;
  t.instrument = model::Insert{"clap:test.instrument"};
  t.mixer.inserts[1] = model::Insert{"clap:test.recorder"};
  t.mixer.inserts[4] = model::Insert{"clap:test.delay.3"};
  MixEngine engine(48000.0f, 64);
  render(engine, s, 0, 64, 1);
  // Takes the instances out of the engine and hands their ownership to the caller. Slots 1 and 4
  // come first, without gaps for the empty slots between them.
  const auto all = engine.carry_over();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(dynamic_cast<Recorder&>(*all[0]).id, "clap:test.recorder") << "inserts in slot order, then the instrument";
  EXPECT_NE(dynamic_cast<DelayPlugin*>(all[1].get()), nullptr);
  EXPECT_EQ(dynamic_cast<Recorder&>(*all[2]).id, "clap:test.instrument");
  EXPECT_FALSE(engine.track_states.at(id)->instrument_slot.instance);
  // The signature no longer describes the graph that was built, since its instances are gone.
  EXPECT_EQ(engine.graph_signature, GraphSignature::all_ones());
}

TEST(CompensationDelay, GrowingRingsKeepTheSignalInOrder) {
  // The same signal through a delay that grows from 3 to 10 samples, once
  // growing its own rings and once waiting for rings made elsewhere.
  std::vector<float> input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
  auto run = [&](bool may_allocate) {
    CompensationDelay d;
    std::vector<float> out;
    const auto step = [&](std::uint64_t delay, std::size_t from, std::size_t to) {
      // Without leave to allocate, set_delay() only reports the size. The rings are then made here
      // and adopted, and a second call puts the delay into effect; the allocating run does all of
      // it in one call and never enters this branch.
      if (auto growth = d.set_delay(delay, 1, may_allocate)) {
        EXPECT_FALSE(may_allocate);
        EXPECT_EQ(growth->length, ring_length_for(delay));
        ChannelBufferList rings = make_delay_rings({1, DelayPoint::Main, growth->channels, growth->length}).rings;
        EXPECT_TRUE(d.adopt_rings(rings));
        EXPECT_FALSE(d.set_delay(delay, 1, may_allocate));
      }
      // The block is a copy, because process() overwrites its samples with the delayed ones.
      std::vector<std::vector<float>> block{std::vector<float>(input.begin() + from, input.begin() + to)};
      d.process(block, block[0].size());
      out.insert(out.end(), block[0].begin(), block[0].end());
    };
    step(3, 0, 20);
    // The ring grows from 4 to 16 slots and still holds inputs 17 to 20. The first six outputs are
    // silent because their samples had already been overwritten; then 17 follows at output 26, ten
    // samples after it came in.
    step(10, 20, 40);
    step(10, 40, 64);
    EXPECT_EQ(d.delay(), 10u);
    return out;
  };
  const auto grown = run(true);
  // Both ways of growing must give the same output to the last bit, so a live engine sounds like
  // an offline one across the change.
  EXPECT_EQ(run(false), grown);
  EXPECT_EQ(grown[3], 1.0f);
  // Input 40 holds 41 and comes out ten samples later, within the last step, where the delay was
  // set again without a change.
  EXPECT_EQ(grown[50], 41.0f);
  EXPECT_EQ(ring_length_for(480), 512u);
  EXPECT_EQ(ring_length_for(512), 1024u);
  EXPECT_EQ(ring_length_for(kMaxLatency), kMaxLatency + 1);

  // A live delay that waits keeps the delay it had.
  CompensationDelay waiting;
  // The returned growth is ignored here, so no rings arrive and the delay of 5 must not take
  // effect.
  EXPECT_TRUE(waiting.set_delay(5, 2, false));
  EXPECT_EQ(waiting.delay(), 0u);
}

}  // namespace
}  // namespace graph_sync_test
}  // namespace ostrel::mix
