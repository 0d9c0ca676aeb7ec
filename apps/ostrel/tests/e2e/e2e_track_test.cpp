// Tracks built over tools/ostrel-ctl in the real program: new tracks, a
// group, a folder with its bus, a rename the bus follows, a deleted folder
// whose members are re-routed and a duplicate; the saved session checked
// with jq, then every step undone back to a byte-identical file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_track_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class TracksOverCtl : public CtlFixture {
 protected:
  TracksOverCtl() : CtlFixture("ostrel-e2e-track", {"jq"}) {}
};

TEST_F(TracksOverCtl, FoldersGroupsRenamesDeletesAndUndo) {
  const fs::path file = exports_ / "tracks.ostp";
  const std::string before = save_and_read(file);
  ASSERT_FALSE(before.empty());
  const std::size_t depth = undo_depth();

  const json made = ok("track.new", {{"count", 3}, {"name", "Perc"}});
  ASSERT_EQ(made["tracks"].size(), 3u);
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("track.group", {{"tracks", {"Perc", "Vox"}}, {"name", "Band"}});
  const json folder = ok("track.move_to_new_folder", {{"tracks", made["tracks"]}, {"name", "Drums"}});
  ok("track.rename", {{"track", "Drums"}, {"name", "Kit"}});
  const json inner = ok("track.move_to_new_folder", {{"tracks", {made["tracks"][2]}}, {"name", "Toms"}});
  ok("track.output", {{"track", "Perc 2"}, {"output", "Toms Bus"}});
  ok("track.delete", {{"track", "Toms"}});
  ok("track.duplicate", {{"track", "Kit"}});
  EXPECT_EQ(undo_depth(), depth + 9);

  ok("session.save_as", {{"path", file.string()}, {"replace", true}});
  const std::string kit = R"(.tracks[] | select(.name == "Kit"))";
  const std::string checks[] = {
      R"([.tracks[].name] == ["Kit", "Perc", "Perc 1", "Perc 2", "Kit.dup", "Vox"])",
      kit + R"( | .kind == "Folder")",
      // The folder's bus followed the rename; the copy has a bus of its own.
      R"((.busses | map(.name) | sort) == ["Kit Bus", "Kit.dup Bus"])",
      R"((.busses[] | select(.name == "Kit Bus") | .id) as $b | [.tracks[] | select(.name | startswith("Perc"))] |)"
      R"( all(.folder != null and .mixer.output.Bus == $b))",
      R"((.tracks[] | select(.name == "Kit") | .id) as $k | [.tracks[] | select(.name | startswith("Perc")) | .folder])"
      R"( == [$k, $k, $k])",
      R"(.groups[0] | .name == "Band" and (.members | length) == 2)",
      R"([.tracks[] | select(.name == "Vox") | .mixer.output] == ["Main"])",
  };
  for (const auto& filter : checks) EXPECT_TRUE(jq_true(file, filter)) << filter;
  EXPECT_EQ(folder["bus"].is_number(), true);
  EXPECT_EQ(inner["bus"].is_number(), true);

  for (int i = 0; i < 9; ++i) ok("edit.undo");
  EXPECT_EQ(undo_depth(), depth);
  EXPECT_EQ(save_and_read(file), before);
}

}  // namespace
}  // namespace e2e_track_test
