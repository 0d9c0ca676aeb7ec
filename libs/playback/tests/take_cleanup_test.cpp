// Take files that a recording removes again (empty takes at the stop, the
// takes of a start that failed) go from the folder they were made in: a
// take folder swapped for a link meanwhile is never followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::playback {
namespace take_cleanup_test {
namespace {

namespace fs = std::filesystem;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

// Mended: an empty take was removed by its path, through whatever the take
// folder had become.
TEST(TakeCleanUp, AnEmptyTakeGoesFromItsOwnFolderNeverThroughASwappedLink) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  write_text(dir / "outside" / "Vox_01.wav", "the user's own file");
  LiveInput input = LiveInput::undriven(1, 48000);
  ASSERT_TRUE(start_recording(input, {{{0}, 1, dir / "Takes" / "Vox_01.wav"}}));
  ASSERT_TRUE(fs::exists(dir / "Takes" / "Vox_01.wav"));
  fs::rename(dir / "Takes", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "Takes");

  EXPECT_TRUE(stop_recording(input).takes.empty());
  EXPECT_EQ(read_text(dir / "outside" / "Vox_01.wav"), "the user's own file");
  EXPECT_FALSE(fs::exists(dir / "moved" / "Vox_01.wav")) << "the empty take went from where it was made";
}

}  // namespace
}  // namespace take_cleanup_test
}  // namespace ostrel::playback
