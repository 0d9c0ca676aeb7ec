// Plug-in ids, class listing, categories and the text fields of records.
#include <gtest/gtest.h>

#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/registry.hpp"

namespace listing_test {

using namespace ostrel::vst3_host;
using ostrel::dsp::PluginCategory;

TEST(Vst3Ids, ParseAcceptsExactlyPrefixAnd32HexDigits) {
  const std::string digits = "000AFF0102030405060708090A0B0C0D";
  // The digits may be in either case, but the prefix must be lower case. In the case ending in
  // \xC3\xA9 the two bytes bring the length to exactly 32, so only the check of each digit can
  // reject it.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"vst3:" + digits, true},
      {"vst3:000aff0102030405060708090a0b0c0d", true},
      {"vst3:" + digits.substr(1), false},
      {"vst3:" + digits + "0", false},
      {"VST3:" + digits, false},
      {"vst3:" + digits.substr(0, 30) + "\xC3\xA9", false},
      {"vst3:" + digits.substr(0, 31) + "G", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.id).has_value(), c.valid) << c.id;
  const auto id = parse_id("vst3:" + digits);
  ASSERT_TRUE(id);
  // The bytes are stored in the order they are written, with no COM swap; converting to the
  // factory's order is left to com_order.
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[1], 0x0A);
  EXPECT_EQ((*id)[2], 0xFF);
  EXPECT_EQ(hex_id(*id), digits);
}

TEST(Vst3Ids, ErrorTexts) {
  EXPECT_EQ(Vst3Error::load("/p/X.vst3", "no loadable binary").text(), "cannot load VST3 plugin /p/X.vst3: no loadable binary");
  EXPECT_EQ(Vst3Error::not_found("vst3:00").text(), "no VST3 plugin `vst3:00`");
  EXPECT_EQ(Vst3Error::create("vst3:AB", "failed before").text(), "cannot create VST3 plugin `vst3:AB`: failed before");
  EXPECT_EQ(Vst3Error::processing("not active").text(), "VST3 processing: not active");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((Vst3Error{Vst3Error::Kind::Unsupported, {}, {}}.text()), "VST3 plugins are not supported on this platform");
}

// Decision (platform on Linux): VST3 ids spell the class id in COM byte order everywhere.
TEST(Vst3Listing, OnlyAudioModulesAreListedWithTheirIdsInComOrder) {
  // Record 0 has another category and record 2 differs only in letter case. Both are left out, so
  // the match is exact and records 1 and 3 remain, in their order.
  std::vector<Vst3ClassRecord> records(4);
  records[0].category = "Component Controller Class";
  records[1].category = "Audio Module Class";
  records[1].class_id = ffi::make_uid(0x0A0BFF01, 0x11223344, 0x55667788, 0x99AABBCC);
  // The blank entry between the bars is dropped, which leaves Fx and Reverb.
  records[1].sub_categories = "Fx| |Reverb";
  records[2].category = "audio module class";
  records[3].category = "Audio Module Class";
  records[3].sub_categories = "instrument|Synth";
  const auto list = list_classes(records, "/x/A.vst3");
  ASSERT_EQ(list.size(), 2u);
  // The first word 0A0BFF01 is reversed to 01FF0B0A, the halves 1122 and 3344 become 2211 and
  // 4433, and the remaining eight bytes stay as they are.
  EXPECT_EQ(list[0].class_id, "01FF0B0A221144335566778899AABBCC");
  EXPECT_EQ(list[0].id, "vst3:01FF0B0A221144335566778899AABBCC");
  // The record has no name, so the listing supplies a fallback.
  EXPECT_EQ(list[0].name, "VST3 plugin");
  EXPECT_EQ(list[0].sub_categories, (std::vector<std::string>{"Fx", "Reverb"}));
  EXPECT_EQ(list[0].category, PluginCategory::Reverb);
  EXPECT_FALSE(list[0].is_instrument);
  EXPECT_EQ(list[0].path, "/x/A.vst3");
  // The entry was written as "instrument" in lower case and still counts.
  EXPECT_TRUE(list[1].is_instrument);
  EXPECT_EQ(list[1].category, PluginCategory::Instrument);
  // The id round-trips to the factory's own bytes.
  EXPECT_EQ(ffi::com_order(*parse_id(list[0].id)), records[1].class_id);

  Vst3ClassRecord many;
  many.category = "Audio Module Class";
  for (int i = 0; i < 40; ++i) many.sub_categories += "p" + std::to_string(i) + "|";
  // Only 32 of the 40 entries are kept, which bounds what a plug-in can add to the listing.
  EXPECT_EQ(list_classes({many}, "/x")[0].sub_categories.size(), 32u);
}

TEST(Vst3Listing, CategoryFromSubCategories) {
  using V = std::vector<std::string>;
  // The order of the entries does not decide alone: with Reverb before EQ the answer is still Eq.
  // Instrument counts when it leads the list but not after Fx, letter case is ignored, and an
  // unknown or empty list gives Other.
  struct Case {
    V entries;
    PluginCategory want;
  } cases[] = {
      {{}, PluginCategory::Other},
      {{"Fx", "Reverb", "EQ"}, PluginCategory::Eq},
      {{"Instrument", "Synth"}, PluginCategory::Instrument},
      {{"Fx", "Instrument"}, PluginCategory::Other},
      {{"Fx", "Filter"}, PluginCategory::Eq},
      {{"Fx", "DYNAMICS"}, PluginCategory::Dynamics},
      {{"Delay", "Modulation"}, PluginCategory::Delay},
      {{"Fx", "Distortion"}, PluginCategory::Harmonic},
      {{"Fx", "Pitch Shift"}, PluginCategory::PitchShift},
      {{"Fx", "Spatial"}, PluginCategory::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(vst3_category_from_sub_categories(c.entries), c.want) << ::testing::PrintToString(c.entries);
}

TEST(Vst3Listing, FixedTextFields) {
  char name[64] = "Synth";
  EXPECT_EQ(text_from_char8(name, sizeof name), "Synth");
  // All four bytes are used and there is no terminator, so reading has to stop at the size of the
  // field.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(text_from_char8(full, sizeof full), "abcd");
  char bad[8] = {' ', 'A', '\xFF', 'B', ' ', 0};
  // The outer blanks are trimmed and the invalid byte becomes U+FFFD, three bytes in UTF-8. The
  // literal is split because B is a hex digit and would otherwise be taken into the escape before
  // it.
  EXPECT_EQ(text_from_char8(bad, sizeof bad), "A\xEF\xBF\xBD" "B");
  // 0xD800 is half of a surrogate pair without its partner, so it too is replaced by U+FFFD.
  char16_t wide[128] = {u' ', u'd', u'B', 0xD800, u'x', u' ', 0};
  EXPECT_EQ(text_from_string128(wide), "dB\xEF\xBF\xBDx");
  EXPECT_EQ(lower_utf8("A synth \xC3\x89t\xC3\xA9"), "a synth \xC3\xA9t\xC3\xA9");
}

// Names sort by their full Unicode lower case, so a capital of any script
// sorts with its small letter.
TEST(Vst3Listing, SortKeyLowersEveryScript) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"\xE1\xBA\x80" "ave", "\xE1\xBA\x81" "ave"},        // W with grave (Latin Extended Additional)
      {"\xEF\xBC\xA2" "ass", "\xEF\xBD\x82" "ass"},        // fullwidth B
      {"\xD4\xB1\xD5\xA2", "\xD5\xA1\xD5\xA2"},    // Armenian
      {"\xC7\x84", "\xC7\x86"},                        // DZ with caron (Latin Extended-B)
      {"\xC4\xB0", "i\xCC\x87"},                       // dotted capital I: two code points
      {"\xE1\x82\xA0", "\xE2\xB4\x80"},              // Georgian
  };
  for (const auto& c : cases) EXPECT_EQ(lower_utf8(c.name), c.key) << c.name;
}
}  // namespace listing_test
