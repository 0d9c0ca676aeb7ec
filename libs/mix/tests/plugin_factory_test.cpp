/*
 * Checks how a plug-in id becomes a prepared instance, and how a session's inserts and instruments
 * become a list of external slots. The first test passes ids, optional state bytes and a format to
 * instantiate_plugin, then reads the outcome from the result, a Recorder and the shared warnings
 * log. The second builds up one session in steps, so its expectations depend on the tracks and
 * output format set before them. The last pins down which id prefixes count as external.
 */
#include "ostrel/mix/plugin_factory.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "mix_test_util.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/test_support/captured_log.hpp"

namespace ostrel::mix {
namespace plugin_factory_test {
namespace {

using namespace test;
using model::TrackKind;

// The binary's one warnings log: another test of the binary may have made
// it the process's logger first.
ostrel::test::CapturedLog& logger() { return ostrel::test::warnings_log(); }

TEST(InstantiatePlugin, BuiltinsHostsAndStoredState) {
  // Drains the shared log, so that the takes below return only what this test caused.
  logger().take();
  auto eq = instantiate_plugin("eq_7band", std::nullopt, 44100.0f, 256, 2);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->instance->descriptor().id, "eq_7band");
  EXPECT_FALSE(eq->state_rejected);

  // An id that yields no plug-in gives an empty result, whether or not it has an external prefix.
  EXPECT_FALSE(instantiate_plugin("au:aufx:dely:appl", std::nullopt, 48000.0f, 512, 2));
  EXPECT_FALSE(instantiate_plugin("vst3:0123456789ABCDEF0123456789ABCDEF", std::nullopt, 48000.0f, 512, 2));
  EXPECT_FALSE(instantiate_plugin("no_such_plugin", std::nullopt, 48000.0f, 512, 2));

  // Without state nothing is loaded; the instance is prepared once, with the
  // caller's format.
  auto plain = instantiate_plugin("clap:test.recorder", std::nullopt, 44100.0f, 256, 3);
  ASSERT_TRUE(plain);
  auto* rec = dynamic_cast<Recorder*>(plain->instance.get());
  EXPECT_TRUE(rec->loaded.empty());
  ASSERT_EQ(rec->prepares.size(), 1u);
  EXPECT_EQ(rec->prepares[0], std::make_tuple(44100.0f, 256u, 3u));
  EXPECT_TRUE(logger().take().empty());

  const std::uint8_t bytes[] = {1, 2, 3};
  auto refused = instantiate_plugin("clap:test.reject", std::span<const std::uint8_t>(bytes), 48000.0f, 512, 2);
  ASSERT_TRUE(refused) << "a refused state still yields a prepared instance";
  EXPECT_TRUE(refused->state_rejected);
  // The three bytes did reach the plug-in: the refusal is its own answer, not a load that was
  // skipped.
  EXPECT_EQ(dynamic_cast<Recorder*>(refused->instance.get())->loaded, std::vector<std::uint8_t>(bytes, bytes + 3));
  EXPECT_EQ(logger().take(), std::vector<std::string>{"clap:test.reject: the plugin did not accept its stored state"});
}

TEST(PluginSlots, ListsExternalSlotsWithTheirChannels) {
  model::Session s = empty_session();
  s.outputs.front().format = Layout::Surround51;
  auto& audio = add_track(s, TrackKind::Audio, Layout::Stereo);
  audio.mixer.inserts[0] = model::Insert{"eq_7band"};
  EXPECT_TRUE(plugin_slots(s).empty()) << "built-ins are never listed";
  EXPECT_EQ(live_plugin_slots(s).size(), 1u);

  auto& midi = add_track(s, TrackKind::Midi, Layout::Mono);
  const std::uint64_t midi_id = midi.id;
  midi.mixer.inserts[1] = model::Insert{"clap:test.recorder"};
  midi.mixer.inserts[1]->set_state_bytes(std::vector<std::uint8_t>{7, 8});
  midi.instrument = model::Insert{"vst3:0123456789ABCDEF0123456789ABCDEF"};
  // State that does not decode leaves the slot listed, with nullopt in place of bytes.
  midi.instrument->state = "not base64!";
  auto& master = add_track(s, TrackKind::Master, Layout::Stereo);
  master.mixer.inserts[0] = model::Insert{"au:x"};
  const std::uint64_t master_id = master.id;

  const auto slots = plugin_slots(s);
  ASSERT_EQ(slots.size(), 3u);
  // Channels depend on the slot: the insert on the mono track gets 1, the instrument on that same
  // track 2, and the master insert 6 from the 5.1 first output.
  EXPECT_EQ(slots[0], (PluginSlot{"clap:test.recorder", std::vector<std::uint8_t>{7, 8}, midi_id, 1, 1}));
  EXPECT_EQ(slots[1], (PluginSlot{"vst3:0123456789ABCDEF0123456789ABCDEF", std::nullopt, midi_id, INSTRUMENT_SLOT, 2}));
  EXPECT_EQ(slots[2], (PluginSlot{"au:x", std::nullopt, master_id, 0, 6}));

  // The main channel count falls back to 2 for unusable first outputs.
  for (auto format : {model::ChannelFormat::ambisonics(5), model::ChannelFormat(Layout::Mono)}) {
    // Index 2 is still the master insert; a mono output would give 1 if its count were used as it
    // is.
    s.outputs.front().format = format;
    EXPECT_EQ(plugin_slots(s)[2].channels, 2u);
  }
  s.outputs.clear();
  EXPECT_EQ(plugin_slots(s)[2].channels, 2u);
  EXPECT_EQ(main_format(s), model::ChannelFormat(Layout::Stereo));
}

TEST(ExternalIds, Prefixes) {
  // The colon is part of the prefix and case matters, but nothing need follow it: "au:" is
  // external, "au" is not.
  for (auto [id, external] : std::vector<std::pair<std::string_view, bool>>{
           {"clap:a", true}, {"clap:", true}, {"vst3:x", true}, {"vst3", false}, {"au:", true}, {"au", false},
           {"eq_7band", false}, {"CLAP:a", false}, {"clapostrel.test.gain", false}})
    EXPECT_EQ(is_external_plugin_id(id), external) << id;
}

}  // namespace
}  // namespace plugin_factory_test
}  // namespace ostrel::mix
