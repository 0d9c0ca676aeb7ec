/*
 * Fixes the mapping between channel layouts and their labels, channel counts, speaker names and
 * WAVE masks. Ambisonic formats get separate cases because their label and count depend on an
 * order, which fixed layouts ignore. The tests are independent and mostly table driven, with the
 * failing input printed.
 */
#include "ostrel/model/channel_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::model {
namespace channel_format_test {
namespace {

using Layout = ChannelFormat::Layout;

// The whole label has to match: "7.0" and "7.0 SDDS" are different layouts, and "Ambisonics"
// without an order is refused, as is an order above 7.
TEST(ChannelFormat, ParseAcceptsLabelsTrimmedAndInAnyAsciiCase) {
  struct Case {
    std::string text;
    std::optional<ChannelFormat> expected;
  };
  const Case cases[] = {
      {" 5.1\t", Layout::Surround51},
      {"7.1 sdds", Layout::Sdds71},
      {"7.0", Layout::Surround70},
      {"7.0 SDDS", Layout::Sdds70},
      {"3RD order AMBISONICS", ChannelFormat::ambisonics(3)},
      {"7th Order Ambisonics", ChannelFormat::ambisonics(7)},
      {"\u00a0stereo\u3000", Layout::Stereo},  // Unicode white space is trimmed too
      {"lcr", Layout::Lcr},
      {"9.1.6", Layout::Atmos916},
      {"Surround51", std::nullopt},  // file names are not labels
      {"8th Order Ambisonics", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Ambisonics", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ChannelFormat::parse(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ChannelFormat, EveryFixedLabelParsesBackToItsLayout) {
  // The bound leaves out the last Layout value, so the loop checks the values from 0 to
  // kLayoutCount - 2.
  for (std::size_t i = 0; i + 1 < ChannelFormat::kLayoutCount; ++i) {
    ChannelFormat f(static_cast<Layout>(i));
    EXPECT_EQ(ChannelFormat::parse(f.label()), f) << f.label();
    EXPECT_EQ(ChannelFormat::layout_from_name(ChannelFormat::layout_name(f.layout)), f.layout);
    // The speaker list is as long as the channel count.
    EXPECT_NE(f.channel_label(f.channels() - 1), std::to_string(f.channels())) << f.label();
    // An index without a speaker name yields its number counted from 1. The last channel must
    // therefore not show its number, while the index after it must: for stereo, index 2 gives "3".
    EXPECT_EQ(f.channel_label(f.channels()), std::to_string(f.channels() + 1)) << f.label();
  }
}

// The count is (order + 1) squared, so order 2 has 9 channels. Orders above 7 act as 7. Order 0 is
// labelled as the 7th but has the 4 channels of order 1.
TEST(ChannelFormat, AmbisonicLabelsAndCounts) {
  struct Case {
    std::uint8_t order;
    const char* label;
    std::uint32_t channels;
  };
  const Case cases[] = {
      {0, "7th Order Ambisonics", 4},  {1, "1st Order Ambisonics", 4}, {2, "2nd Order Ambisonics", 9},
      {3, "3rd Order Ambisonics", 16}, {6, "6th Order Ambisonics", 49}, {7, "7th Order Ambisonics", 64},
      {9, "7th Order Ambisonics", 64}, {255, "7th Order Ambisonics", 64},
  };
  for (const Case& c : cases) {
    ChannelFormat f = ChannelFormat::ambisonics(c.order);
    // The cast makes the failure message print a number instead of a character.
    EXPECT_EQ(f.label(), c.label) << int(c.order);
    EXPECT_EQ(f.channels(), c.channels) << int(c.order);
  }
  // The order is part of an ambisonic format's identity, and only of it.
  EXPECT_NE(ChannelFormat::ambisonics(2), ChannelFormat::ambisonics(3));
  ChannelFormat stereo(Layout::Stereo);
  // A stray order on a fixed layout must not affect equality.
  stereo.order = 5;
  EXPECT_EQ(stereo, ChannelFormat(Layout::Stereo));
}

// Ambisonic formats name their first four channels and number the rest, so index 3 of order 2 is
// "X" and index 4 is "5".
TEST(ChannelFormat, ChannelNames) {
  struct Case {
    ChannelFormat format;
    std::size_t index;
    const char* name;
  };
  const Case cases[] = {
      {Layout::Mono, 0, "C"},          {Layout::Stereo, 2, "3"},          {Layout::Surround51, 3, "LFE"},
      {Layout::Atmos916, 15, "Rtm"},   {ChannelFormat::ambisonics(2), 3, "X"},
      {ChannelFormat::ambisonics(2), 4, "5"}, {ChannelFormat::ambisonics(0), 0, "W"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.format.channel_label(c.index), c.name) << c.format.label() << ' ' << c.index;
}

// Each set bit stands for one speaker position: 0x3F is the six of 5.1, and 7.1 adds the side
// pair, 0x600. A mask can have fewer bits than the format has channels: Atmos716 shares the 12
// bits of Atmos714. Ambisonic channels are not speakers, so their mask is 0.
TEST(ChannelFormat, WaveChannelMask) {
  struct Case {
    ChannelFormat format;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {Layout::Mono, 0x4},         {Layout::Stereo, 0x3},        {Layout::Surround51, 0x3F},
      {Layout::Surround71, 0x63F}, {Layout::Atmos702, 0x5637},   {Layout::Atmos706, 0x2D637},
      {Layout::Atmos714, 0x2D63F}, {Layout::Atmos716, 0x2D63F},  {Layout::Sdds71, 0xFF},
      {ChannelFormat::ambisonics(1), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.format.wave_channel_mask(), c.mask) << c.format.label();
}

// Zero counts as mono, and counts above 8 fall back to stereo even where a larger layout would
// fit. Seven and eight pick the Surround layouts over the Sdds ones.
TEST(ChannelFormat, FromChannelCount) {
  const std::pair<std::uint64_t, Layout> cases[] = {
      {0, Layout::Mono},       {1, Layout::Mono},       {2, Layout::Stereo},     {3, Layout::Lcr},
      {4, Layout::Quad},       {5, Layout::Surround50}, {6, Layout::Surround51}, {7, Layout::Surround70},
      {8, Layout::Surround71}, {9, Layout::Stereo},     {12, Layout::Stereo},
  };
  for (const auto& [count, layout] : cases) EXPECT_EQ(ChannelFormat::from_channel_count(count), layout) << count;
}

}  // namespace
}  // namespace channel_format_test
}  // namespace ostrel::model
