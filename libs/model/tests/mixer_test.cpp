/*
 * Checks a mixer record: its defaults by channel format, the repair of bad levels, the search for
 * non-finite floats, equality, and the inserts, sends and routes it holds. sanitize and
 * first_non_finite work as a pair: the one replaces or limits bad numbers in place, the other
 * gives the path of a field that holds a non-finite number and finds nothing after a repair.
 */
#include "ostrel/model/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ostrel/model/base64.hpp"

namespace ostrel::model {
namespace mixer_test {
namespace {

using Layout = ChannelFormat::Layout;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Mixer, DefaultForFormat) {
  struct Case {
    ChannelFormat format;
    std::vector<float> pan;
  };
  // Mono gets one pan at 0 and Stereo a pair at -1 and 1; the other formats tested here get an
  // empty pan list.
  const Case cases[] = {
      {Layout::Mono, {0.0f}},
      {Layout::Stereo, {-1.0f, 1.0f}},
      {Layout::Quad, {}},
      {Layout::Surround51, {}},
      {ChannelFormat::ambisonics(1), {}},
  };
  for (const Case& c : cases) {
    Mixer m = Mixer::default_for_format(c.format);
    EXPECT_EQ(m.pan, c.pan) << c.format.label();
    EXPECT_EQ(m.inserts.size(), kSlotCount);
    EXPECT_EQ(m.sends.size(), kSlotCount);
    EXPECT_EQ(m.input, Route::none());
    EXPECT_EQ(m.output, Route::main());
    EXPECT_EQ(m.automation_mode, AutomationMode::Read);
    EXPECT_EQ(m.volume_db, 0.0f);
    EXPECT_EQ(m.trim_db, 0.0f);
    EXPECT_FALSE(m.mute || m.solo || m.solo_safe || m.record_arm || m.input_monitor || m.phase_invert);
    EXPECT_FALSE(m.vca.has_value());
    EXPECT_FALSE(m.surround.has_value());
  }
}

TEST(Mixer, SanitizeRepairsLevelsAndSlotCounts) {
  Mixer m;
  m.volume_db = -200.0f;
  m.trim_db = 30.0f;
  m.pan = {kNaN, -3.0f, 0.25f};
  // Twelve inserts and three sends both come out at kSlotCount, and the slots added to the sends
  // are empty.
  m.inserts.resize(12);
  m.inserts[11] = Insert{.plugin = "eq_7band"};
  m.sends.resize(3);
  m.sends[0] = SendSlot{.target = Route::to_bus(4), .level_db = kNaN, .pan = kInf};
  m.sends[1] = SendSlot{.target = Route::to_bus(5), .level_db = 40.0f, .pan = -0.5f};
  m.sends[1]->surround = SurroundPan{kNaN, kNaN, 2.0f, -1.0f, kNaN, kInf};
  // A NaN in a surround block falls back to that field's default, here 1, 0 and 0, while finite
  // numbers are limited, so -7 becomes -1 and 400 becomes 100.
  m.surround = SurroundPan{-7.0f, kNaN, kNaN, kNaN, 400.0f, -kInf};
  m.sanitize();

  EXPECT_EQ(m.volume_db, -144.0f);
  EXPECT_EQ(m.trim_db, 24.0f);
  EXPECT_EQ(m.pan, (std::vector<float>{0.0f, -1.0f, 0.25f}));
  ASSERT_EQ(m.inserts.size(), kSlotCount);
  ASSERT_EQ(m.sends.size(), kSlotCount);
  EXPECT_FALSE(m.sends[9].has_value());
  EXPECT_EQ(m.sends[0]->level_db, -144.0f);  // a NaN send level is silence, not 0 dB
  EXPECT_EQ(m.sends[0]->pan, 0.0f);
  EXPECT_EQ(m.sends[1]->level_db, 12.0f);
  EXPECT_EQ(*m.sends[1]->surround, (SurroundPan{0.0f, 1.0f, 1.0f, 0.0f, 100.0f, -144.0f}));  // infinite lfe_db is -144, not 12
  EXPECT_EQ(*m.surround, (SurroundPan{-1.0f, 1.0f, 0.0f, 0.0f, 100.0f, -144.0f}));
  EXPECT_FALSE(m.first_non_finite().has_value());

  // Non-finite volume and trim are reset to 0 rather than limited, so a trim of -infinity does not
  // end at the lower limit. This differs from a send level, where NaN becomes -144.
  Mixer nan_volume;
  nan_volume.volume_db = kNaN;
  nan_volume.trim_db = -kInf;
  nan_volume.sanitize();
  EXPECT_EQ(nan_volume.volume_db, 0.0f);
  EXPECT_EQ(nan_volume.trim_db, 0.0f);
}

TEST(Mixer, FirstNonFiniteNamesTheField) {
  struct Case {
    void (*spoil)(Mixer&);
    const char* field;
  };
  const Case cases[] = {
      {[](Mixer& m) { m.volume_db = kNaN; }, "volume_db"},
      {[](Mixer& m) { m.pan[1] = kInf; }, "pan[1]"},
      {[](Mixer& m) { m.inserts[3] = Insert{.plugin = "eq", .params = {{"gain", kNaN}}}; }, "inserts[3].params.gain"},
      {[](Mixer& m) { m.sends[2] = SendSlot{.target = Route::to_bus(1), .level_db = -kInf}; }, "sends[2].level_db"},
      {[](Mixer& m) {
         m.sends[0] = SendSlot{.target = Route::to_bus(1)};
         // The optional block must exist before one of its fields can be written through it.
         m.sends[0]->surround = SurroundPan{};
         m.sends[0]->surround->center = kNaN;
       },
       "sends[0].surround.center"},
      {[](Mixer& m) { m.trim_db = kInf; }, "trim_db"},
      {[](Mixer& m) { m.surround = SurroundPan{0, 0, 0, 0, 0, kNaN}; }, "surround.lfe_db"},
  };
  for (const Case& c : cases) {
    Mixer m = Mixer::default_for_format(Layout::Stereo);
    c.spoil(m);
    EXPECT_EQ(m.first_non_finite(), c.field);
  }
}

TEST(Mixer, EqualityComparesFloatsAsNumbers) {
  Mixer a = Mixer::default_for_format(Layout::Stereo);
  Mixer b = a;
  EXPECT_EQ(a, b);
  b.volume_db = -0.0f;  // 0 equals -0
  EXPECT_EQ(a, b);
  // Records to be compared must therefore hold finite numbers: a copy of a mixer with a NaN level
  // differs from its source.
  a.volume_db = kNaN;  // NaN equals nothing, not even itself
  b.volume_db = kNaN;
  EXPECT_NE(a, b);
}

TEST(Insert, SetStateBytesStoresBase64OrRemovesTheState) {
  Insert insert{.plugin = "clap:com.example.synth"};
  const std::vector<std::uint8_t> bytes{0x00, 0xFF, 0x10, 0x80, 0x7F};
  insert.set_state_bytes(bytes);
  ASSERT_TRUE(insert.state.has_value());
  // Five bytes fill one group of three and part of a second, hence eight characters with one "="
  // of padding.
  EXPECT_EQ(*insert.state, "AP8QgH8=");
  EXPECT_EQ(base64_decode(*insert.state), bytes);
  // Empty input clears the optional instead of storing an empty string.
  insert.set_state_bytes({});
  EXPECT_FALSE(insert.state.has_value());
}

TEST(Insert, DefaultsOfANewInsert) {
  Insert insert;
  EXPECT_TRUE(insert.params.empty());
  EXPECT_FALSE(insert.bypass);
  EXPECT_TRUE(insert.active);
  EXPECT_EQ(insert.preset, "");
  EXPECT_FALSE(insert.state || insert.sample);
  SendSlot send;
  EXPECT_TRUE(send.follow_main_pan);
  EXPECT_EQ(SurroundPan{}, (SurroundPan{0.0f, 1.0f, 0.0f, 0.0f, 100.0f, -144.0f}));
}

TEST(Route, EqualityIgnoresFieldsTheKindDoesNotCarry) {
  Route a = Route::main();
  // A Main route does not use bus, so a leftover value in it does not make two routes differ.
  a.bus = 9;
  EXPECT_EQ(a, Route::main());
  EXPECT_NE(Route::to_bus(1), Route::to_bus(2));
  EXPECT_NE(Route::to_hardware("Out 1-2"), Route::to_hardware("Out 3-4"));
  EXPECT_NE(Route::none(), Route::main());
  EXPECT_EQ(route_kind_from_name("Hardware"), Route::Kind::Hardware);
  EXPECT_EQ(route_kind_from_name("main"), std::nullopt);
}

}  // namespace
}  // namespace mixer_test
}  // namespace ostrel::model
