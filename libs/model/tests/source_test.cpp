/*
 * Checks the default values of Source and VideoSource, and converts the values of two enums to
 * their names and back.
 */
#include "ostrel/model/source.hpp"

#include <gtest/gtest.h>

#include "ostrel/model/session.hpp"

namespace ostrel::model {
namespace source_test {
namespace {

TEST(Source, DefaultsOfTheOptionalFields) {
  Source s;
  EXPECT_EQ(s.time_reference, 0u);
  EXPECT_FALSE(s.unsaved);
  VideoSource v;
  EXPECT_EQ(v.width, 0u);
  EXPECT_EQ(v.height, 0u);
  EXPECT_EQ(v.frame_rate, 0.0);
  EXPECT_EQ(v.duration, 0.0);
  EXPECT_EQ(v.codec, "");
}

TEST(Source, EnumNamesRoundTrip) {
  // The order must follow the enumerators' numeric values, because the index is cast to the enum:
  // "Mp3" at index 3 must name the value 3.
  const char* formats[] = {"Wav", "Aiff", "Flac", "Mp3", "Ogg", "Aac", "Alac", "Caf", "Other"};
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    EXPECT_EQ(file_format_name(static_cast<FileFormat>(i)), formats[i]);
    EXPECT_EQ(file_format_from_name(formats[i]), static_cast<FileFormat>(i));
  }
  // Matching is case-sensitive, and an unmatched name gives nullopt instead of falling back to
  // Other.
  EXPECT_EQ(file_format_from_name("wav"), std::nullopt);

  const char* depths[] = {"Int16", "Int24", "Float32"};
  for (std::size_t i = 0; i < std::size(depths); ++i) {
    EXPECT_EQ(bit_depth_name(static_cast<BitDepthSetting>(i)), depths[i]);
    EXPECT_EQ(bit_depth_from_name(depths[i]), static_cast<BitDepthSetting>(i));
  }
  EXPECT_EQ(bit_depth_from_name("int24"), std::nullopt);
}

}  // namespace
}  // namespace source_test
}  // namespace ostrel::model
