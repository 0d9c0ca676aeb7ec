// Paths stored as text keep their bytes: UTF-8 names as they are, any other
// bytes in a form that is UTF-8 text and reads back to the same bytes.
#include "ostrel/platform/stored_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/utf8.hpp"

namespace stored_path_test {
namespace {

using namespace ostrel::platform;

TEST(StoredPath, EveryPathReadsBackToItsBytesAndIsStoredAsUtf8Text) {
  struct Case {
    std::string bytes;
    std::string stored;
    std::string shown;
  };
  const Case cases[] = {
      // As every file written before holds them.
      {"/home/u/Song/Audio Files/kick.wav", "/home/u/Song/Audio Files/kick.wav", "/home/u/Song/Audio Files/kick.wav"},
      {"Audio Files/ü 100%.wav", "Audio Files/ü 100%.wav", "Audio Files/ü 100%.wav"},
      {"", "", ""},
      // Bytes that are not UTF-8; "%" and valid sequences beside them.
      {"/s/caf\xe9 Mix/S.ostp", "path-bytes:/s/caf%E9 Mix/S.ostp", "/s/caf\uFFFD Mix/S.ostp"},
      {"/s/bad\xff\xfe/ü 5%.wav", "path-bytes:/s/bad%FF%FE/ü 5%25.wav", "/s/bad\uFFFD\uFFFD/ü 5%.wav"},
      {"/s/\xc3", "path-bytes:/s/%C3", "/s/\uFFFD"},
      // A UTF-8 path that starts as the second form does takes that form too.
      {"path-bytes:%41", "path-bytes:path-bytes:%2541", "path-bytes:%41"},
  };
  for (const auto& c : cases) {
    const std::string stored = stored_path_text(std::filesystem::path(c.bytes));
    EXPECT_EQ(stored, c.stored) << lossy_utf8(c.bytes);
    EXPECT_TRUE(is_valid_utf8(stored)) << stored;
    EXPECT_EQ(path_from_stored_text(stored).native(), c.bytes) << stored;
    EXPECT_EQ(shown_stored_path(stored), c.shown) << stored;
  }
  // Escapes written by hand: lower-case digits read alike, a "%" without
  // two digits is itself.
  EXPECT_EQ(path_from_stored_text("path-bytes:/a%e9%4").native(), "/a\xe9%4");
  EXPECT_EQ(path_from_stored_text("path-bytes:/a%zz").native(), "/a%zz");
}

}  // namespace
}  // namespace stored_path_test
