// Clip and special edit commands in the real program over tools/ostrel-ctl:
// lock, clip gain, quantize, automation and clip-gain copies and pastes, a
// move to a new playlist and spacing; each step undone back to a
// byte-identical session file, then done again.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_clip_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class ClipOverCtl : public CtlFixture {
 protected:
  ClipOverCtl() : CtlFixture("ostrel-e2e-clip", {"sox"}, "Audio Files") {}

  std::string saved() { return save_and_read(file_); }
  // Runs an undoable step, undoes it to the very file it started from, and
  // does it again.
  json step(const std::string& id, const json& params) {
    const std::string before = saved();
    const std::size_t depth = undo_depth();
    json result = ok(id, params);
    EXPECT_EQ(undo_depth(), depth + 1) << id;
    ok("edit.undo");
    EXPECT_EQ(saved(), before) << id << " did not undo to the same file";
    ok("edit.redo");
    return result;
  }

  // Two audio tracks: "Vox" with two clips of a tone and a pan curve, "Gtr"
  // with one clip.
  void write_session() {
    model::Session s = model::default_session();
    s.name = "clips";
    const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
    const auto gtr = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Gtr");
    const model::Source src = add_tone_source(s, 48000);
    add_tone_clip(s, vox, src.id, 1000, 24000);
    add_tone_clip(s, vox, src.id, 61000, 24000);  // off the grid
    add_tone_clip(s, gtr, src.id, 30000, 24000);
    auto& pan = s.track_by_id(vox)->automation_lane_mut(model::AutoParam::pan(0));
    pan.enabled = true;
    pan.set_point(0, -1.0f);
    pan.set_point(48000, 1.0f);
    file_ = exports_ / "clips.ostp";
    test::write_text(file_, *model::session_to_json(s));
    EXPECT_TRUE(write_tone(exports_ / src.path, "sine 440 vol 0.5"));
  }

  fs::path file_;
};

TEST_F(ClipOverCtl, EachStepUndoesToTheSameFile) {
  write_session();
  ok("session.open", {{"path", file_.string()}});
  const json vox = ok("track.inspect", {{"track", "Vox"}})["clips"];
  ASSERT_EQ(vox.size(), 2u) << vox.dump();
  const std::uint64_t first = vox[0]["id"], second = vox[1]["id"];
  const std::uint64_t gtr_clip = ok("track.inspect", {{"track", "Gtr"}})["clips"][0]["id"];

  EXPECT_EQ(step("clip.edit_lock", {{"clips", {first}}}), (json{{"value", true}, {"clips", 1}}));
  EXPECT_EQ(step("clip.gain", {{"clips", {second}}, {"db", -6}}), (json{{"clips", 1}}));
  EXPECT_EQ(step("clip.quantize_to_grid", {{"clips", {second}}}), (json{{"clips", 1}}));

  // Copies leave no undo step; their pastes are undoable.
  const std::size_t depth = undo_depth();
  EXPECT_EQ(ok("edit.copy_pan_automation", {{"tracks", {"Vox"}}, {"start", 0}, {"end", 48000}})["lanes"], 1);
  EXPECT_EQ(undo_depth(), depth);
  EXPECT_EQ(step("edit.paste_to_current_automation", {{"tracks", {"Gtr"}}, {"at", 0}, {"param", "pan"}}),
            (json{{"points", 2}}));
  EXPECT_EQ(ok("edit.copy_clip_gain", {{"tracks", {"Vox"}}, {"start", 0}, {"end", 96000}})["length"], 96000);
  EXPECT_EQ(undo_depth(), depth + 1);
  EXPECT_EQ(step("edit.paste_clip_gain", {{"tracks", {"Gtr"}}, {"at", 0}}), (json{{"clips", 1}}));

  const json moved = step("edit.move_to_new_playlist", {{"tracks", {"Gtr"}}, {"start", 30000}, {"end", 40000}});
  EXPECT_EQ(moved["tracks"][0]["playlist"], 1);
  EXPECT_EQ(step("clip.edit_lock", {{"clips", {first}}}), (json{{"value", false}, {"clips", 1}}));
  // Shared decision: the Gtr clip, cut into new clips above, no longer exists
  // and is skipped without error.
  EXPECT_EQ(step("edit.space_clips", {{"clips", {first, second, gtr_clip}}, {"gap", 100}}),
            (json{{"clips", 2}, {"gap", 100}}));
}

// Shared decision: an id that names no clip is skipped without error; the
// known clip is locked and counted, and an element that is no id still fails.
TEST_F(ClipOverCtl, TimeLockSkipsAnUnknownClipId) {
  write_session();
  ok("session.open", {{"path", file_.string()}});
  const std::uint64_t gtr_clip = ok("track.inspect", {{"track", "Gtr"}})["clips"][0]["id"];
  EXPECT_EQ(step("clip.time_lock", {{"clips", {gtr_clip, 999999}}}), (json{{"value", true}, {"clips", 1}}));
  EXPECT_EQ(ok("track.inspect", {{"track", "Gtr"}})["clips"][0]["locked"], true);
  EXPECT_EQ(ok("clip.time_lock", {{"clips", {999999}}}), (json{{"value", false}, {"clips", 0}}));
  EXPECT_EQ(ctl("clip.time_lock", {{"clips", {gtr_clip, 2.5}}})["error"],
            "bad parameters for `clip.time_lock`: `clips` must be an array of clip ids");
  EXPECT_EQ(ok("track.inspect", {{"track", "Gtr"}})["clips"][0]["locked"], true);
}

}  // namespace
}  // namespace e2e_clip_test
