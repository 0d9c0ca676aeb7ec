// The program's face on the desktop: its built-in icon and the character
// type it takes from the environment.
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_identity.hpp"

namespace desktop_identity_test {
namespace {

using namespace ostrel::app;

TEST(DesktopIdentity, BuiltInIconIsA256PixelImage) {
  auto icon = decode_icon_png(built_in_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon->rgba[3], 0);
  EXPECT_EQ(icon->rgba[(128 * 256 + 128) * 4 + 3], 255);
}

TEST(DesktopIdentity, BrokenIconsAreRefusedWithTheDecodersText) {
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  auto r = decode_icon_png(not_png);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a PNG image");
  // A PNG cut after its signature and header.
  auto cut = built_in_icon_png().first(40);
  auto c = decode_icon_png({cut.data(), cut.size()});
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

TEST(DesktopIdentity, CharacterTypeIsUtf8AndNumbersStayC) {
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  const std::string chosen = use_environment_character_type();
  EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8") << chosen;
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", 1.5);
  EXPECT_STREQ(text, "1.50");
  std::setlocale(LC_CTYPE, was.c_str());
}

}  // namespace
}  // namespace desktop_identity_test
