/*
 * Checks how a stored media location turns into a path on this machine or into a refusal. A table
 * pairs each stored location and base file with one expected string, and a small helper folds
 * success and refusal into that form, so both kinds of row share one comparison. The other tests
 * call resolve_media_path, whose errors add a `not opened: ` prefix, with an empty or a relative
 * base, and try the Windows device name check by itself.
 */
#include <gtest/gtest.h>

#include "ostrel/engine/media_path.hpp"

namespace media_path_test {

using namespace ostrel::engine;

namespace {

// `base` names the session file, not its folder: with "/home/u/Songs/Mix.ostp" a stored "a.wav"
// resolves to "/home/u/Songs/a.wav".
struct Case {
  const char* stored;
  const char* base;
  const char* expected;  // a path, or "!" + refusal text
};

// The "!" cannot be confused with a resolved path, since the paths expected in the table all start
// with "/".
std::string run(const Case& c) {
  auto r = resolve_media_link(c.stored, c.base);
  if (!r) return "!" + std::string(refusal_text(r.error()));
  return r->string();
}

}  // namespace

// Percent escapes are decoded as UTF-8 when the whole result is valid, otherwise byte by byte as
// Windows-1252. So "%C3%A9" stays one é, while "%C3%A9%E9" is not valid UTF-8 as a whole and
// becomes three characters; "%80" gives the euro sign. Climbing above the root is refused, not cut
// off at "/": "/home/u/Songs" has three levels and the row with four ".." fails.
TEST(MediaPath, ResolvesStoredLocations) {
  const Case cases[] = {
      // Relative locations, with either separator.
      {"Audio Files/a.wav", "/home/u/Songs/Mix.ostp", "/home/u/Songs/Audio Files/a.wav"},
      {"Audio Files\\a.wav", "/home/u/Songs/Mix.ostp", "/home/u/Songs/Audio Files/a.wav"},
      {"..\\Shared\\b.wav", "/home/u/Songs/Mix.ostp", "/home/u/Shared/b.wav"},
      {".\\a.wav", "/home/u/Songs/Mix.ostp", "/home/u/Songs/a.wav"},
      {"../../../../a.wav", "/home/u/Songs/Mix.ostp", "!the path is not valid"},
      {"/media/x/../../../a.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"/media/disk/a.wav", "/s/Mix.ostp", "/media/disk/a.wav"},
      {"\\media\\disk\\a.wav", "/s/Mix.ostp", "/media/disk/a.wav"},
      // file: links on this computer.
      {"file:///srv/Media/a%20b.wav", "/s/Mix.ostp", "/srv/Media/a b.wav"},
      {"file://localhost/srv/a.wav", "/s/Mix.ostp", "/srv/a.wav"},
      {"FILE:/srv/a.wav?x=1#frag", "/s/Mix.ostp", "/srv/a.wav"},
      {"file:///m/a%E9.wav", "/s/Mix.ostp", "/m/a\xC3\xA9.wav"},
      {"file:///m/a%C3%A9.wav", "/s/Mix.ostp", "/m/a\xC3\xA9.wav"},
      {"file:///m/a%C3%A9%E9.wav", "/s/Mix.ostp", "/m/a\xC3\x83\xC2\xA9\xC3\xA9.wav"},
      {"file:///m/%80.wav", "/s/Mix.ostp", "/m/\xE2\x82\xAC.wav"},
      {"file://server/share/a.wav", "/s/Mix.ostp", "!the path is on another computer"},
      {"file:", "/s/Mix.ostp", "!the path is not valid"},
      {"file:?x", "/s/Mix.ostp", "!the path is not valid"},
      {"file://localhost", "/s/Mix.ostp", "!the path is not valid"},
      {"file:///m/a%01.wav", "/s/Mix.ostp", "!the path is not valid"},
      // Windows-only forms have no meaning here.
      {"C:\\Media\\a.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"file:///C:/Media/a.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"\\\\fileserver\\media\\a.wav", "/s/Mix.ostp", "!the path is on another computer"},
      {"\\\\.\\COM1", "/s/Mix.ostp", "!the path names a device, not a file"},
      {"\\??\\C:\\a.wav", "/s/Mix.ostp", "!the path names a device, not a file"},
      // Other schemes and bad characters.
      {"ftp://host/a.wav", "/s/Mix.ostp", "!the link is not a file path"},
      {"media:x.wav", "/s/Mix.ostp", "!the link is not a file path"},
      {"CON:", "/s/Mix.ostp", "!the path names a device, not a file"},
      {"lpt1:", "/s/Mix.ostp", "!the path names a device, not a file"},
      {"my media:x.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"a\tb.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"a\xEF\xBC\x8F" "b.wav", "/s/Mix.ostp", "!the path is not valid"},
      {"...", "/s/Mix.ostp", "!the path is not valid"},
      {". .", "/s/Mix.ostp", "!the path is not valid"},
      {"a.", "/s/Mix.ostp", "/s/a."},
      {"", "/s/Mix.ostp", "!the path is not valid"},
      // Names that are devices on Windows are ordinary files here.
      {"con.wav", "/s/Mix.ostp", "/s/con.wav"},
  };
  // The stored text labels a failure, as the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.stored;
}

// Without a base only a relative location lacks something to resolve against. A network path keeps
// its own message and an absolute path still resolves.
TEST(MediaPath, EmptyBaseRefusesRelativeLocations) {
  EXPECT_EQ(resolve_media_path("a.wav", "").error(), "not opened: the path is not valid");
  EXPECT_EQ(resolve_media_path("//server/share/a.wav", "").error(), "not opened: the path is on another computer");
  EXPECT_EQ(resolve_media_path("/abs/a.wav", "").value().string(), "/abs/a.wav");
}

TEST(MediaPath, RelativeBaseIsMadeAbsolute) {
  auto r = resolve_media_path("Audio Files/a.wav", "Songs/Mix.ostp");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_absolute());
  // Only the last two parts are compared, because the base is relative and the test does not fix
  // what comes before them.
  EXPECT_EQ(r->filename(), "a.wav");
  EXPECT_EQ(r->parent_path().filename(), "Audio Files");
}

// Case, an extension and a space before the dot make no difference, and the superscript two (bytes
// C2 B2) counts as a port digit.
TEST(MediaPath, ReservedDeviceNames) {
  for (const char* name : {"CON", "con.wav", "NUL", "Com1.txt", "aux .wav", "lpt\xC2\xB2", "CONIN$", "conout$.x"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // A reserved name must match in full: "com10" has a digit too many, "COM" and "lpt" have none,
  // and "nul2" has one where none belongs.
  for (const char* name : {"com10.wav", "console.wav", "COM", "nul2", "lpt"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}
}  // namespace media_path_test
