// Hosted VST3 instances behind the mixer's Plugin interface, through the
// registry: renders against sox, MIDI mapping, instrument notes, real-time
// safety, state, parameters and the main-thread handles.
#define OSTREL_REALTIME_COUNTERS_MAIN
#include "ostrel/test_support/realtime_counters.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/vst3_host/hosting.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/plugin.hpp"
#include "ostrel/vst3_host/registry.hpp"
#include "vst3_fixtures.hpp"

namespace plugin_test {

namespace fs = std::filesystem;
using namespace ostrel::vst3_host;
using namespace ostrel::vst3_test;
using ostrel::test::TempDir;

namespace {

// Ids are vst3: and the class id as 32 upper-case hex digits, and lookups compare case: the
// lower-case form of this id is unknown.
const std::string kGainId = "vst3:01FF0B0A221144335566778899AABBCC";
const std::string kSingleId = "vst3:03FF0B0A221144335566778899AABBCC";
const std::string kSynthId = "vst3:04FF0B0A221144335566778899AABBCC";
const std::string kBrokenId = "vst3:05FF0B0A221144335566778899AABBCC";

// The library of the first bundle, for the test libraries' hooks.
void* test_library() {
  // The registry takes each class from the first bundle in path order, so hooks called through
  // this handle act on the same library, and the same counters, as the plug-ins the tests create.
  auto m = module_thread_call(installed().first);
  return m ? (*m)->library : nullptr;
}

class Vst3PluginTest : public ::testing::Test {
 protected:
  // The order matters: the thread is marked and the bundles installed before the first load. The
  // latency is a value inside the shared library that outlives a test, so it returns to 32 here;
  // tests that want another set it themselves.
  void SetUp() override {
    name_main_thread();
    installed();
    capture_logger();
    hook<void (*)(unsigned)>(test_library(), "test_set_latency")(32);
  }
  // Casts to the concrete class so that tests can reach its queues and instance. A failed creation
  // gives null, which dynamic_cast passes on, so callers assert the result.
  std::unique_ptr<Vst3Plugin> make(const std::string& id) {
    auto p = create_plugin(id);
    return std::unique_ptr<Vst3Plugin>(dynamic_cast<Vst3Plugin*>(p.release()));
  }
};

// Planar test audio. The spans point into the vectors of data, so data must not be resized after
// construction, and a copied Block would still view the original's samples.
struct Block {
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> spans;
  Block(std::size_t channels, std::size_t frames, float value = 0.0f) : data(channels, std::vector<float>(frames, value)) {
    for (auto& c : data) spans.emplace_back(c);
  }
  ostrel::dsp::ChannelBuffers buffers() { return spans; }
};

}  // namespace

TEST_F(Vst3PluginTest, ListedIdCreatesThePluginAndLaterLookupsShareTheDescriptor) {
  const int connects_before = hook<int (*)()>(test_library(), "test_connects")();
  const auto list = plugins();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Sorting ignores case: in byte order "test single" would come last, after "VST3 plugin".
  EXPECT_EQ(names, (std::vector<std::string>{"Test Gain", "test single", "Test Synth", "VST3 plugin"}));
  EXPECT_EQ(list[0].id, kGainId);
  EXPECT_EQ(list[0].path, installed().first.string()) << "the first bundle in path order wins";
  EXPECT_EQ(list[0].category, ostrel::dsp::PluginCategory::Dynamics);
  EXPECT_TRUE(list[2].is_instrument);

  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->max_block(), 1024u) << "created prepared for 48000 Hz, 1024 frames, 2 channels";
  const auto* d = descriptor(kGainId);
  ASSERT_EQ(d, &plugin->descriptor());
  // Hidden and bypass parameters are not offered.
  ASSERT_EQ(d->params.size(), 3u);
  const auto& gain = d->params[0];
  EXPECT_EQ(gain.id, "0");
  EXPECT_EQ(gain.unit, ostrel::dsp::ParamUnit::Db);
  EXPECT_FLOAT_EQ(gain.min, -60.0f);
  EXPECT_FLOAT_EQ(gain.max, 12.0f);
  EXPECT_FLOAT_EQ(gain.default_value, 0.0f);
  const auto& mode = d->params[1];
  EXPECT_EQ(mode.unit, ostrel::dsp::ParamUnit::Choice);
  ASSERT_EQ(mode.choices.size(), 3u);
  EXPECT_EQ(mode.choices[0], "Soft");
  EXPECT_EQ(mode.choices[1], "1") << "an empty text becomes the step number";
  EXPECT_EQ(d->params[2].taper, ostrel::dsp::ParamTaper::Log);
  EXPECT_EQ(d->params[2].unit, ostrel::dsp::ParamUnit::Hz);
  EXPECT_EQ(plugin->conversions()[0].kind, Vst3ParamConversion::Kind::Controller);
  EXPECT_EQ(plugin->conversions()[1].kind, Vst3ParamConversion::Kind::Steps);
  // Two calls are the two directions of a single pair, so listing and looking up the descriptor
  // made no further connected instance.
  EXPECT_EQ(hook<int (*)()>(test_library(), "test_connects")(), connects_before + 2)
      << "component and controller connected both ways";
  EXPECT_EQ(cached_plugins()->size(), 4u);
}

TEST_F(Vst3PluginTest, FailuresAreLoggedAndRememberedUntilRescan) {
  auto& log = capture_logger();
  log.take();
  EXPECT_FALSE(create_plugin("vst3:01ff0b0a221144335566778899aabbcc"));
  EXPECT_FALSE(create_plugin(kBrokenId));
  EXPECT_FALSE(create_plugin(kBrokenId));
  // An id without the exact lower-case prefix fails without a log line, and so does the descriptor
  // lookup below: the five calls leave three lines.
  EXPECT_FALSE(create_plugin("VST3:01FF0B0A221144335566778899AABBCC"));
  EXPECT_EQ(descriptor(kBrokenId), nullptr);
  const auto lines = log.take();
  // The first failure of a class names its bare class id and the cause. Later attempts give the
  // full id and "failed before", without the cause.
  const std::vector<std::string> want = {
      "ostrel_vst3_host|no VST3 plugin `vst3:01ff0b0a221144335566778899aabbcc`",
      "ostrel_vst3_host|cannot create VST3 plugin `05FF0B0A221144335566778899AABBCC`: component initialize failed",
      "ostrel_vst3_host|cannot create VST3 plugin `" + kBrokenId + "`: failed before",
  };
  EXPECT_EQ(lines, want);
  rescan();
  EXPECT_FALSE(create_plugin(kBrokenId));
  EXPECT_EQ(log.take().back(),
            "ostrel_vst3_host|cannot create VST3 plugin `05FF0B0A221144335566778899AABBCC`: component initialize failed")
      << "a rescan forgets failed ids";
}

TEST_F(Vst3PluginTest, RenderEqualsSoxUnderLatencyCompensation) {
  OSTREL_REQUIRE_TOOL("sox");
  TempDir dir;
  const auto in = dir / "in.wav", raw_in = dir / "in.f32", raw_ref = dir / "ref.f32";
  // A quarter second at 48000 Hz gives 12000 frames. The channels carry different tones so that a
  // swap would show, and float samples avoid rounding to integers.
  ASSERT_TRUE(ostrel::test::run("sox -n -r 48000 -c 2 -b 32 -e floating-point " + in.string() +
                                " synth 0.25 sine 440 sine 660 gain -3").ok());
  ASSERT_TRUE(ostrel::test::run("sox " + in.string() + " -t f32 " + raw_in.string()).ok());
  ASSERT_TRUE(ostrel::test::run("sox " + in.string() + " -t f32 " + raw_ref.string() + " vol -6dB").ok());
  // Interleaved 32-bit floats, as sox writes them raw.
  auto planar = [](const fs::path& p) {
    const auto bytes = ostrel::test::read_bytes(p);
    std::vector<std::vector<float>> ch(2);
    // Bytes 0 to 3 go to channel 0, 4 to 7 to channel 1, 8 to 11 to channel 0 again; an incomplete
    // sample at the end is dropped.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, bytes.data() + i, 4);
      ch[(i / 4) % 2].push_back(v);
    }
    return ch;
  };
  auto audio = planar(raw_in);
  const auto expected = planar(raw_ref);
  // Without enough samples the comparison loop below would run over nothing and pass.
  ASSERT_GT(audio[0].size(), 10000u);
  ASSERT_EQ(audio[0].size(), expected[0].size());
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  plugin->prepare(48000.0f, 256, 2);
  ASSERT_TRUE(plugin->set_param("0", -6.0f));
  const std::size_t lag = plugin->latency();
  EXPECT_EQ(lag, 32u);
  const std::size_t frames = audio[0].size();
  for (std::size_t pos = 0; pos < frames; pos += 256) {
    // 12000 frames make 46 full blocks and a last one of 224, so a block shorter than the prepared
    // 256 is covered too. Processing is in place, so audio becomes the output.
    const std::size_t n = std::min<std::size_t>(256, frames - pos);
    std::vector<std::span<float>> spans = {std::span(audio[0]).subspan(pos, n), std::span(audio[1]).subspan(pos, n)};
    plugin->process(spans, n);
  }
  // Output frame i + 32 belongs to reference frame i. The last 32 reference frames have no output
  // yet and are left out.
  double worst = 0;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i + lag < frames; ++i)
      worst = std::max(worst, std::fabs(double(audio[c][i + lag]) - double(expected[c][i])));
  EXPECT_LE(worst, 1e-6);
}

TEST_F(Vst3PluginTest, MappedControllerReachesItsParameterAtItsSample) {
  // With no latency an event's position is also its index in the output.
  hook<void (*)(unsigned)>(test_library(), "test_set_latency")(0);
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  plugin->prepare(48000.0f, 512, 2);
  ASSERT_TRUE(plugin->set_param("0", 0.0f));
  // This block takes the 0 dB value first, so frames before 100 are at unity and the step comes
  // from the controller event alone.
  Block warm(2, 16, 1.0f);
  plugin->process(warm.buffers(), 16);
  // Controller 7 is mapped to the gain: 127 is the top of its range, +12 dB.
  plugin->midi_event(100, 0xB0 | 7 << 8 | 127 << 16);
  // MIDI bytes are packed from the low end: status, then data 1, then data 2. Without a mapping
  // the event is dropped and only the first change stays queued.
  plugin->midi_event(5, 0xB0 | 8 << 8 | 0 << 16);  // not mapped
  ASSERT_EQ(plugin->queued_midi_changes().size(), 1u);
  Block b(2, 512, 1.0f);
  plugin->process(b.buffers(), 512);
  const float up = std::pow(10.0f, 12.0f / 20.0f);
  EXPECT_FLOAT_EQ(b.data[0][99], 1.0f);
  EXPECT_NEAR(b.data[0][100], up, 1e-5);
  EXPECT_NEAR(b.data[1][511], up, 1e-5);
  // Pitch bend is mapped to the frequency; the centre is 8192 / 16383.
  plugin->midi_event(0, 0xE0 | 0x00 << 8 | 0x40 << 16);
  ASSERT_EQ(plugin->queued_midi_changes().size(), 1u);
  // The two 7-bit parts join as 0x40 * 128 + 0 = 8192. Divided by the largest 14-bit value this is
  // slightly above one half. The queue has one entry again because process() emptied it.
  EXPECT_DOUBLE_EQ(plugin->queued_midi_changes()[0].value, 8192.0 / 16383.0);
}

TEST_F(Vst3PluginTest, InstrumentSoundsNotesAtExactSamples) {
  auto plugin = make(kSynthId);
  ASSERT_TRUE(plugin);
  plugin->prepare(48000.0f, 1024, 2);
  plugin->note_on(10, 60, 127);
  plugin->note_off(2500, 60);
  plugin->note_on(5000, 64, 64);  // beyond the block: delivered at its last frame
  Block b(2, 3000);
  // The block is longer than the prepared 1024 frames and is split, so event positions are counted
  // from the whole block: the note-off at 2500 falls at offset 452 of the third part.
  plugin->process(b.buffers(), 3000);  // three calls: 1024 + 1024 + 952
  for (std::size_t i = 0; i < 3000; ++i) {
    // Velocity 127 sounds as 1.0 from frame 10 up to, not including, 2500. The late note is heard
    // only in frame 2999, at 64 / 127.
    const float want = (i >= 10 && i < 2500) ? 1.0f : (i == 2999 ? 64.0f / 127.0f : 0.0f);
    ASSERT_FLOAT_EQ(b.data[0][i], want) << "frame " << i;
    ASSERT_FLOAT_EQ(b.data[1][i], want) << "frame " << i;
  }
  // A mono host hears the average of the first two outputs.
  plugin->prepare(48000.0f, 64, 1);
  plugin->note_on(0, 1, 127);
  Block mono(1, 8);
  plugin->process(mono.buffers(), 8);
  EXPECT_FLOAT_EQ(mono.data[0][0], 1.0f);
  // Keys 1 and 64 are held: reset sends their note-offs, in key order.
  plugin->reset();
  // Key 60 got its note-off in the first block and is not released again. Kind 1 is a note-off,
  // kind 0 a note-on.
  const auto q = plugin->queued_notes();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].kind, 1);
  EXPECT_EQ(q[0].key, 1);
  EXPECT_EQ(q[1].key, 64);
}

namespace {
// Another thread of the plug-in holding the input event list while the host
// fills it; it lets go when the plug-in starts reading.
std::promise<void>* g_let_go = nullptr;
// The library's callback takes no arguments, so the test passes its local promise and thread
// through these two pointers and sets them before process().
std::thread* g_holder = nullptr;
// Runs inside process(). The join makes sure that the holder has released the lock before the
// plug-in reads on. It serves one block only, since a second set_value() on the same promise
// throws.
void let_go_of_the_list() {
  g_let_go->set_value();
  g_holder->join();
}
}  // namespace

TEST_F(Vst3PluginTest, ABlockThatFindsTheEventListBusyRepeatsNoEvents) {
  auto synth = make(kSynthId);
  ASSERT_TRUE(synth);
  synth->prepare(48000.0f, 64, 2);
  synth->note_on(0, 60, 127);
  synth->note_off(8, 60);
  // After this block the event list has held a note-on at 0 and a note-off at 8; played again,
  // they would sound in frames 0 to 7 of the second block.
  Block first(2, 64);
  synth->process(first.buffers(), 64);
  ASSERT_FLOAT_EQ(first.data[0][7], 1.0f);
  ASSERT_FLOAT_EQ(first.data[0][8], 0.0f);

  std::promise<void> held, let_go;
  std::thread holder([&] {
    std::lock_guard lock(synth->instance().input_events->lock);
    held.set_value();
    let_go.get_future().wait();
  });
  held.get_future().wait();
  g_let_go = &let_go;
  g_holder = &holder;
  hook<void (*)(void (*)())>(test_library(), "test_before_next_events")(&let_go_of_the_list);
  // Filled with 0.25 so that zeros in the output show that process() wrote it.
  Block second(2, 64, 0.25f);
  synth->process(second.buffers(), 64);
  // The callback joined the thread, so the plug-in did read its events and the silence below means
  // an empty list, not a skipped call.
  EXPECT_FALSE(holder.joinable());
  for (std::size_t i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(second.data[0][i], 0.0f) << "frame " << i;

  // The next block whose list is free hears its own notes.
  synth->note_on(4, 64, 127);
  Block third(2, 64);
  synth->process(third.buffers(), 64);
  EXPECT_FLOAT_EQ(third.data[0][3], 0.0f);
  EXPECT_FLOAT_EQ(third.data[0][4], 1.0f);
}

TEST_F(Vst3PluginTest, NoteQueueKeepsOrderAndLimits) {
  auto plugin = make(kSynthId);
  ASSERT_TRUE(plugin);
  plugin->note_on(20, 1, 100);
  plugin->note_off(20, 1);
  plugin->note_on(10, 2, 100);
  plugin->note_on(0, 128, 100);  // not a key
  const auto q = plugin->queued_notes();
  ASSERT_EQ(q.size(), 3u);
  // Sorted by position: key 2 at 10 comes before both events at 20, though it arrived after them.
  // Key 128 is outside 0 to 127 and is not queued.
  EXPECT_EQ(q[0].key, 2);
  EXPECT_EQ(q[1].kind, 0);
  EXPECT_EQ(q[2].kind, 1) << "same position keeps arrival order";
  // Keys run from 10 to 109. Three events are already queued and 1100 more exceed the limit, so
  // the rest is dropped and the queue stays at kQueue.
  for (int i = 0; i < 1100; ++i) plugin->note_on(30, static_cast<std::uint8_t>(i % 100 + 10), 1);
  EXPECT_EQ(plugin->queued_notes().size(), Vst3Plugin::kQueue);
  plugin->all_notes_off();  // full: the keys are still released
  plugin->reset();
  // A set drops repeats, so equal sizes mean that no key was released twice, although
  // all_notes_off() and reset() both ran.
  std::set<int> offs;
  for (const auto& e : plugin->queued_notes()) offs.insert(e.key);
  EXPECT_EQ(offs.size(), plugin->queued_notes().size()) << "one note-off per key";
}

// Mend (issue 40): the audio thread never calls the controller or waits on a lock.
TEST_F(Vst3PluginTest, AudioThreadNeitherAllocatesNorLocksNorCallsTheController) {
  auto plugin = make(kGainId);
  auto synth = make(kSynthId);
  ASSERT_TRUE(plugin && synth);
  plugin->prepare(48000.0f, 256, 2);
  synth->prepare(48000.0f, 256, 2);
  Block b(2, 512, 0.5f), s(2, 512);
  ostrel::test::RealtimeCounts counts;
  std::thread audio([&] {
    hook<void (*)()>(test_library(), "test_set_audio_thread")();
    ostrel::logging::set_current_thread_realtime(true);
    // Counted from here because the hook's symbol lookup above may itself lock or allocate.
    const auto before = ostrel::test::realtime_counts();
    for (int i = 0; i < 8; ++i) {
      plugin->set_param("0", -12.0f + i);
      plugin->set_param("2", 440.0f);
      plugin->set_param("1", 2.0f);
      plugin->midi_event(3, 0xB0 | 7 << 8 | 90 << 16);
      plugin->process(b.buffers(), 512);
      synth->note_on(5, 60, 100);
      synth->note_off(300, 60);
      synth->midi_event(4, 0xA0 | 60 << 8 | 30 << 16);
      synth->process(s.buffers(), 512);
      synth->all_notes_off();
      synth->reset();
    }
    counts = ostrel::test::realtime_counts_since(before);
    ostrel::logging::set_current_thread_realtime(false);
  });
  audio.join();
  // Compared after the join, so the thread's result is complete and the assertion's own
  // allocations are not counted.
  EXPECT_EQ(counts, ostrel::test::RealtimeCounts{});
  EXPECT_EQ(hook<int (*)()>(test_library(), "test_controller_calls_on_audio")(), 0);
}

// Mend (issue 40): controller values invert a table sampled at prepare, off the controller.
TEST_F(Vst3PluginTest, ControllerValuesInvertTheSampledTable) {
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  plugin->prepare(48000.0f, 256, 2);
  // The gain covers 72 dB from -60, so -6 gives 54 / 72 = 0.75. For the logarithmic frequency one
  // half is the geometric middle, and 632.455532 squared is 20 * 20000. Choice 1 of steps 0 to 2
  // gives 0.5.
  struct Case {
    const char* id;
    float plain;
    double normalized;
  } cases[] = {
      {"0", -6.0f, 0.75},
      {"0", -60.0f, 0.0},
      {"0", 100.0f, 1.0},  // clamped to the range first
      {"2", 632.455532f, 0.5},
      {"2", 20000.0f, 1.0},
      {"1", 1.0f, 0.5},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plugin->set_param(c.id, c.plain));
    const auto q = plugin->queued_changes();
    const auto it = std::find_if(q.begin(), q.end(), [&](const auto& v) { return v.id == std::stoul(c.id); });
    ASSERT_NE(it, q.end());
    EXPECT_NEAR(it->value, c.normalized, 2e-4) << c.id << " " << c.plain;
  }
  EXPECT_FALSE(plugin->set_param("99", 1.0f));
  EXPECT_FALSE(plugin->param("99"));
  EXPECT_FLOAT_EQ(*plugin->param("0"), 12.0f);

  ConversionTable rising{}, flat{};
  // The highest index is 256, so index i stands for the normalized value i / 256. The flat table
  // stops at 99 and repeats it, so a value there has no single inverse and the table must be
  // refused.
  for (std::size_t i = 0; i < kConversionPoints; ++i) {
    rising[i] = static_cast<double>(i * i);
    flat[i] = i < 100 ? static_cast<double>(i) : 99.0;
  }
  EXPECT_TRUE(table_rises(rising));
  EXPECT_FALSE(table_rises(flat));
  EXPECT_DOUBLE_EQ(invert_table(rising, 256.0 * 256.0), 1.0);
  EXPECT_DOUBLE_EQ(invert_table(rising, 4.0), 2.0 / 256.0);
  // 6.5 lies halfway between 4 at index 2 and 9 at index 3, so linear interpolation gives 2.5; a
  // square root would give about 2.55.
  EXPECT_DOUBLE_EQ(invert_table(rising, 6.5), 2.5 / 256.0);
}

TEST_F(Vst3PluginTest, ContextTimeSignatureNeverCarriesZeroOrNegativeParts) {
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  plugin->prepare(48000.0f, 64, 2);
  struct Case {
    std::uint32_t num, den;
    int want_num, want_den;
  } cases[] = {{3, 0, 3, 4}, {0xFFFFFFFFu, 8, 4, 8}, {7, 8, 7, 8}};
  // A part that is zero or does not fit a positive int becomes 4, each on its own: 3/0 turns into
  // 3/4, and 0xFFFFFFFF, which would read as -1, gives 4/8.
  for (const auto& c : cases) {
    ostrel::dsp::TransportInfo t;
    t.time_sig_numerator = c.num;
    t.time_sig_denominator = c.den;
    t.playing = true;
    plugin->set_transport(t);
    Block b(2, 64);
    plugin->process(b.buffers(), 64);
    const auto& ctx = plugin->instance().context;
    EXPECT_EQ(ctx.timeSigNumerator, c.want_num);
    EXPECT_EQ(ctx.timeSigDenominator, c.want_den);
    EXPECT_EQ(ctx.state, 0x22E00u | ffi::kPlaying);
  }
}

TEST_F(Vst3PluginTest, StateBlobRoundTripsByteForByte) {
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  plugin->set_param("0", -24.0f);
  plugin->set_param("1", 2.0f);
  Block b(2, 64);
  plugin->process(b.buffers(), 64);  // the component hears the gain
  const auto blob = plugin->save_state();
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 12u + 8u + 8u);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "OSV3");
  auto other = make(kGainId);
  ASSERT_TRUE(other->load_state(*blob));
  EXPECT_FLOAT_EQ(*other->param("0"), -24.0f);
  EXPECT_FLOAT_EQ(*other->param("1"), 2.0f) << "the controller's own state came back";
  EXPECT_EQ(other->save_state(), blob);
  // Without a controller the controller part is empty.
  auto synth = make(kSynthId);
  const auto small = synth->save_state();
  ASSERT_TRUE(small);
  // Magic, length 3 with the low byte first, the three state bytes, then a controller length of 0.
  // The length is written even when nothing follows.
  const std::vector<std::uint8_t> want = {'O', 'S', 'V', '3', 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
  EXPECT_EQ(*small, want);
}

TEST_F(Vst3PluginTest, StateBlobLimits) {
  auto single = make(kSingleId);
  ASSERT_TRUE(single);
  // Builds magic, length n, n zero bytes, length m, m zero bytes and extra bytes that no length
  // covers. Shifting by 8 * i puts the low byte first: n = 3 is written as 3, 0, 0, 0.
  auto blob = [](std::uint32_t n, std::uint32_t m, std::size_t extra) {
    std::vector<std::uint8_t> b = {'O', 'S', 'V', '3'};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.resize(b.size() + n);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
    b.resize(b.size() + m + extra);
    return b;
  };
  // Without the magic the bytes are taken whole as component state. With it both lengths must be
  // present and account for every byte. The controller limit 67108864 is 64 * 1024 * 1024 and is
  // itself allowed.
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool accepted;
    const char* what;
  } cases[] = {
      {{}, false, "empty"},
      {{'x', 'y'}, true, "no magic: all of it is component state"},
      {{'O', 'S', 'V', '3', 0, 0}, false, "magic but no length"},
      {blob(3, 2, 0), true, "exact"},
      {blob(3, 2, 1), false, "one byte too many"},
      {blob(0, 0, 0), true, "empty component state"},
      {blob(0, 67108864, 0), true, "largest controller state"},
      {blob(0, 67108865, 0), false, "controller state too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_state_blob(single->instance(), c.bytes), c.accepted) << c.what;
  // No magic at the start, so the limit on the whole length alone decides: kMaxBlob + 1 bytes are
  // refused and exactly kMaxBlob accepted.
  std::vector<std::uint8_t> huge(kMaxBlob + 1, 'z');
  EXPECT_FALSE(read_state_blob(single->instance(), huge));
  huge.pop_back();
  EXPECT_TRUE(read_state_blob(single->instance(), huge));
}

TEST_F(Vst3PluginTest, HandlesCollectEditsPublishLatencyAndPushPendingValues) {
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  auto ui = plugin->ui_handle();
  auto state = plugin->state_handle();
  ASSERT_TRUE(ui && state);
  void* lib = test_library();
  // Edits reported by the plug-in become parameter values on the main thread.
  hook<void (*)(unsigned, double)>(lib, "test_perform_edit")(0, 0.5);
  hook<void (*)(unsigned, double)>(lib, "test_perform_edit")(0, 0.75);
  hook<void (*)(unsigned, double)>(lib, "test_perform_edit")(1, 0.5);
  hook<void (*)(unsigned, double)>(lib, "test_perform_edit")(3, 0.5);  // not offered
  // Two edits of parameter 0 merge into one entry with the last value: 0.75 of 72 dB above -60 is
  // -6. For the choice 0.5 is step 1. Parameter 3 leaves no entry.
  const auto changes = ui->take_param_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, "0");
  EXPECT_NEAR(changes[0].second, -6.0f, 1e-5);
  EXPECT_EQ(changes[1], (std::pair<std::string, float>{"1", 1.0f}));
  EXPECT_FALSE(ui->take_state_dirty());

  // A new latency is read on the main thread and published to the audio side.
  hook<void (*)(unsigned)>(lib, "test_set_latency")(64);
  // The notice alone changes nothing: take_param_changes() on the main thread is what reads the
  // new latency, as process() must not call the controller.
  hook<void (*)(int)>(lib, "test_restart")(ffi::kLatencyChanged);
  Block b(2, 64);
  plugin->process(b.buffers(), 64);
  EXPECT_EQ(plugin->latency(), 32u) << "not read on the audio thread";
  (void)ui->take_param_changes();
  EXPECT_EQ(plugin->latency(), 64u);

  // Values set by the mixer reach the controller before the state is read, once.
  const int pushed = hook<int (*)()>(lib, "test_pushed_count")();
  plugin->set_param("0", -12.0f);
  ASSERT_TRUE(state->save_state());
  EXPECT_EQ(hook<int (*)()>(lib, "test_pushed_count")(), pushed + 1);
  EXPECT_NEAR(hook<double (*)(unsigned)>(lib, "test_controller_value")(0), 48.0 / 72.0, 1e-9);
  ASSERT_TRUE(state->save_state());
  EXPECT_EQ(hook<int (*)()>(lib, "test_pushed_count")(), pushed + 1);

  // The editor handle pushes values only on the main thread.
  ui->set_param("0", 0.0f);
  EXPECT_NEAR(hook<double (*)(unsigned)>(lib, "test_controller_value")(0), 60.0 / 72.0, 1e-9);
  std::thread([&] { ui->set_param("0", -60.0f); }).join();
  EXPECT_NEAR(hook<double (*)(unsigned)>(lib, "test_controller_value")(0), 60.0 / 72.0, 1e-9);
  EXPECT_FALSE(ui->value_text("0", 0.0f)) << "only controller parameters of range 0..1 have texts";

  // Handles outlive the plug-in harmlessly.
  plugin.reset();
  // The handles do not keep the plug-in alive; calls made after it is gone return an empty or
  // failed result.
  EXPECT_FALSE(state->save_state());
  EXPECT_TRUE(ui->take_param_changes().empty());
  EXPECT_EQ(ui->open_editor("x").error(), "the plugin is gone");
}

TEST_F(Vst3PluginTest, SingleObjectGetsItsOwnStateAndNoConnection) {
  const int connects = hook<int (*)()>(test_library(), "test_connects")();
  auto single = make(kSingleId);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->instance().controller_is_component);
  EXPECT_FALSE(single->instance().connection);
  EXPECT_EQ(hook<int (*)()>(test_library(), "test_connects")(), connects);
  EXPECT_EQ(single->tail(), 7u);
  EXPECT_TRUE(single->ui_handle());
  EXPECT_EQ(single->open_editor().error(), "this plugin has no editor");
  auto synth = make(kSynthId);
  EXPECT_FALSE(synth->ui_handle()) << "no edit controller, no editor handle";
  EXPECT_TRUE(synth->state_handle());
}

TEST_F(Vst3PluginTest, PrepareClampsItsArguments) {
  auto plugin = make(kSingleId);
  ASSERT_TRUE(plugin);
  // A rate that is not a positive number becomes 48000; NAN needs its own case because ordered
  // comparisons with it are false. The block is held to 1 to 65536 and the channels to 1 to 64.
  struct Case {
    float rate;
    std::uint32_t block, channels;
    std::size_t want_block, want_channels;
    double want_rate;
  } cases[] = {
      {0.0f, 0, 0, 1, 1, 48000.0},
      {-1.0f, 100000, 100, 65536, 64, 48000.0},
      {NAN, 64, 2, 64, 2, 48000.0},
      {44100.0f, 256, 1, 256, 1, 44100.0},
  };
  for (const auto& c : cases) {
    plugin->prepare(c.rate, c.block, c.channels);
    EXPECT_EQ(plugin->max_block(), c.want_block);
    EXPECT_EQ(plugin->channels(), c.want_channels);
    EXPECT_DOUBLE_EQ(plugin->instance().context.sampleRate, c.want_rate);
  }
}

TEST_F(Vst3PluginTest, EngineListsTheInstalledPluginsForJq) {
  ostrel::engine::Engine e(ostrel::model::default_session());
  // The lookups are global to the engine, so the former set is kept and put back, here before the
  // early return for a missing jq.
  const auto previous = ostrel::engine::install_hosted_plugin_lookups({nullptr, &descriptor, nullptr, &plugin_list_entries});
  auto listed = e.execute("engine.vst3_plugins", ostrel::engine::Json{{"rescan", true}});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(ostrel::engine::find_plugin(kGainId), descriptor(kGainId));
  ostrel::engine::install_hosted_plugin_lookups(previous);
  if (!ostrel::test::have_oracle_tool("jq")) return;
  TempDir dir;
  ostrel::test::write_text(dir / "list.json", listed->dump());
  // The shape a script relies on, checked by jq.
  const std::string checks =
      "length == 4 and (map(.id) | index(\"" + kGainId + "\")) != null and "
      "all(.[]; (.id | test(\"^vst3:[0-9A-F]{32}$\")) and .id == \"vst3:\" + .class_id and "
      "(.sub_categories | type) == \"array\" and (.is_instrument | type) == \"boolean\" and "
      "(.category | IN(\"EQ\",\"Dynamics\",\"PitchShift\",\"Reverb\",\"Delay\",\"Modulation\",\"Harmonic\","
      "\"Dither\",\"Instrument\",\"Other\"))) and (map(select(.is_instrument)) | map(.name)) == [\"Test Synth\"] and "
      "(.[0] | keys) == [\"category\",\"class_id\",\"id\",\"is_instrument\",\"name\",\"path\",\"sdk_version\","
      "\"sub_categories\",\"vendor\",\"version\"]";
  const auto r = ostrel::test::run("jq -e " + ostrel::test::shell_quote(checks) + " " + (dir / "list.json").string());
  EXPECT_TRUE(r.ok()) << r.out << "\n" << listed->dump(1);
}

// The engine's insert and instrument commands name the reason a listed
// plug-in cannot be made, the first time and afterwards; an id nobody lists
// stays unknown.
TEST_F(Vst3PluginTest, CommandsSayWhyAListedPlugInCannotBeCreated) {
  // Forgets failures remembered from earlier tests; otherwise the first attempt would already say
  // "failed before".
  rescan();
  ostrel::engine::Engine e(ostrel::model::default_session());
  ostrel::engine::HostedPluginLookups lookups;
  lookups.vst3 = &descriptor;
  lookups.vst3_reason = &descriptor_or_reason;
  const auto previous = ostrel::engine::install_hosted_plugin_lookups(lookups);
  ASSERT_TRUE(e.execute("track.new", ostrel::engine::Json{{"name", "Fx"}}));
  ASSERT_TRUE(e.execute("track.new", ostrel::engine::Json{{"name", "Keys"}, {"kind", "instrument"}}));
  const std::string absent = "vst3:0123456789ABCDEF0123456789ABCDEF";
  // The order is part of the test: the same id twice, first with the cause and then from memory,
  // then an id that is well formed but not listed.
  const std::pair<std::string, std::string> refused[] = {
      {kBrokenId, "cannot create VST3 plugin `05FF0B0A221144335566778899AABBCC`: component initialize failed"},
      {kBrokenId, "cannot create VST3 plugin `" + kBrokenId + "`: failed before"},
      {absent, "unknown plugin `" + absent + "`"},
  };
  for (const auto& [plugin, message] : refused) {
    auto r = e.execute("mix.insert", ostrel::engine::Json{{"track", "Fx"}, {"plugin", plugin}});
    ASSERT_FALSE(r) << plugin;
    EXPECT_EQ(r.error().text(), "bad parameters for `mix.insert`: " + message);
  }
  auto instrument = e.execute("mix.instrument", ostrel::engine::Json{{"track", "Keys"}, {"plugin", kBrokenId}});
  ASSERT_FALSE(instrument);
  EXPECT_EQ(instrument.error().text(),
            "bad parameters for `mix.instrument`: cannot create VST3 plugin `" + kBrokenId + "`: failed before");
  EXPECT_EQ(ostrel::engine::find_plugin(kBrokenId), nullptr);
  EXPECT_EQ(ostrel::engine::find_plugin(kGainId), descriptor(kGainId));
  ostrel::engine::install_hosted_plugin_lookups(previous);
  rescan();
}

TEST_F(Vst3PluginTest, ValuesThatFindTheQueueFullGoWithTheNextBlock) {
  // 1030 parameters: the queue holds 1024 a block.
  static std::vector<std::string> ids;
  // Static, so the descriptor and what it refers to outlive the plug-in. All ids exist before
  // infos is built, so no growth of ids moves the strings afterwards.
  static std::vector<ostrel::dsp::ParamInfo> infos;
  for (int i = 0; i < 1030; ++i) ids.push_back(std::to_string(i));
  for (int i = 0; i < 1030; ++i) infos.push_back({ids[static_cast<std::size_t>(i)], "p", {}, 0.0f, 1.0f, 0.0f});
  static ostrel::dsp::PluginDescriptor many{kGainId, "Many", "Many", infos};
  auto d = describe(kGainId);
  ASSERT_TRUE(d);
  Vst3Plugin plugin(std::move(d->instance), many);
  plugin.prepare(48000.0f, 64, 2);
  ASSERT_EQ(plugin.queued_changes().size(), 1024u) << "the first 1024 parameters' values";
  ASSERT_TRUE(plugin.set_param("1029", 0.5f));
  ASSERT_TRUE(plugin.set_param("5", 0.25f));  // already queued: replaced in place
  EXPECT_EQ(plugin.queued_changes().size(), 1024u);
  Block b(2, 64);
  plugin.process(b.buffers(), 64);
  const auto next = plugin.queued_changes();
  // The defaults of parameters 1024 to 1028 did not fit at prepare either, but only the value that
  // was set follows.
  ASSERT_EQ(next.size(), 1u) << "the value that did not fit waits for the next block";
  EXPECT_EQ(next[0].id, 1029u);
  EXPECT_DOUBLE_EQ(next[0].value, 0.5);
  plugin.process(b.buffers(), 64);
  EXPECT_TRUE(plugin.queued_changes().empty());
}

TEST_F(Vst3PluginTest, MonoHostWithAStereoPlugin) {
  hook<void (*)(unsigned)>(test_library(), "test_set_latency")(0);
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  // The gain refuses a mono bus; it is set up in stereo, fed the mono
  // channel on both inputs, and heard as the average of its outputs.
  plugin->prepare(48000.0f, 64, 1);
  EXPECT_EQ(plugin->max_block(), 64u);
  plugin->set_param("0", -6.0f);
  Block b(1, 64, 0.5f);
  plugin->process(b.buffers(), 64);
  // Both outputs are equal, so averaging leaves 0.5 * 0.501, about 0.2506. With no latency frame
  // 10 already carries the processed input.
  EXPECT_NEAR(b.data[0][10], 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-6);
}

TEST_F(Vst3PluginTest, EditsBeforeTheEditorOpensAreDiscarded) {
  auto plugin = make(kGainId);
  ASSERT_TRUE(plugin);
  auto ui = plugin->ui_handle();
  hook<void (*)(unsigned, double)>(test_library(), "test_perform_edit")(0, 0.5);
  // Opening may fail without a display; the edits are dropped either way.
  (void)ui->open_editor("");
  EXPECT_TRUE(ui->take_param_changes().empty());
  ui->close_editor();
}
}  // namespace plugin_test
