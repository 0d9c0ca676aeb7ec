// Typing and keys in the real program under a virtual X server, driven by
// tools/ostrel-ctl: a run of typed characters in a track's comments (the
// Edit window's Comments column, a Mix strip's box) is one undo step and
// one Undo takes it all back; typing in a second field is a second step;
// Escape closes the insert picker its click opened.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_typing_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class TypingOverCtl : public CtlFixture {
 protected:
  TypingOverCtl() : CtlFixture("ostrel-e2e-typing", {}) {}

  // The "Comments" fields of the frame, in drawing order (one per track).
  std::vector<json> comment_fields() {
    std::vector<json> out;
    for (const auto& w : widgets())
      if (w["label"] == "Comments" && w["kind"] == "text_edit") out.push_back(w);
    return out;
  }
  void click(const json& w) {
    ASSERT_TRUE(w.is_object());
    input_and_wait("ui.click", {{"x", cx(w)}, {"y", cy(w)}});
  }
  // Five characters, each its own text event (one a frame).
  void type_five(const std::string& letters) {
    ASSERT_EQ(letters.size(), 5u);
    for (char c : letters) input_and_wait("ui.text", {{"text", std::string(1, c)}});
  }
  // A click on the status bar, which runs nothing and takes the focus.
  void click_away() { input_and_wait("ui.click", {{"x", 800}, {"y", 992}}); }
  std::string comments(std::uint64_t track) {
    return ok("track.inspect", {{"track", track}}).value("comments", std::string());
  }
  std::string status() { return call("ui.inspect")["result"]["ui"].value("status", std::string()); }
  std::uint64_t new_track(const std::string& name) {
    ok("track.new", {{"name", name}});
    return ok("session.inspect")["tracks"].back()["id"].get<std::uint64_t>();
  }
};

TEST_F(TypingOverCtl, ARunOfTypingInACommentsFieldIsOneUndoStep) {
  const std::uint64_t vox = new_track("Vox");
  const std::uint64_t keys = new_track("Keys");
  ok("track.comments", {{"track", vox}, {"comments", "lead "}});

  // The Edit window's Comments column: five characters, then five more in
  // the next track's cell after a click into it.
  ok("view.edit_comments");
  frames(2);
  auto fields = comment_fields();
  ASSERT_EQ(fields.size(), 2u);
  const std::size_t before = undo_depth();
  click(fields[0]);
  input_and_wait("ui.key", {{"key", "End"}});
  type_five("vocal");
  click(fields[1]);
  type_five("synth");
  click_away();
  EXPECT_EQ(comments(vox), "lead vocal");
  EXPECT_EQ(comments(keys), "synth");
  EXPECT_EQ(undo_depth(), before + 2) << ok("engine.history").dump();
  ok("edit.undo");
  EXPECT_EQ(comments(keys), "") << "one Undo takes back the whole run";
  EXPECT_EQ(comments(vox), "lead vocal");
  ok("edit.undo");
  EXPECT_EQ(comments(vox), "lead ");
  ok("view.edit_comments");

  // A Mix strip's comments box.
  ok("ui.set", {{"mix_views", json::array({"comments"})}});
  ok("window.mix");
  frames(2);
  fields = comment_fields();
  ASSERT_EQ(fields.size(), 2u);
  const std::size_t mix_before = undo_depth();
  click(fields[0]);
  input_and_wait("ui.key", {{"key", "End"}});
  type_five("voice");
  click_away();
  EXPECT_EQ(comments(vox), "lead voice");
  EXPECT_EQ(undo_depth(), mix_before + 1) << ok("engine.history").dump();
  ok("edit.undo");
  EXPECT_EQ(comments(vox), "lead ");
  // Each merged change replaced the session the strips were drawing.
  EXPECT_EQ(status().find("internal error"), std::string::npos) << status();
}

TEST_F(TypingOverCtl, EscapeClosesTheInsertPicker) {
  new_track("Vox");
  ok("window.mix");
  frames(2);
  const json slot = find_widget("Insert A");
  ASSERT_TRUE(slot.is_object());
  click(slot);
  ASSERT_TRUE(find_widget("no insert").is_object()) << "the click opens the picker";
  input_and_wait("ui.key", {{"key", "Escape"}});
  EXPECT_TRUE(find_widget("no insert").is_null());
  // Tab and an arrow move no focus back onto the slot to open it again.
  input_and_wait("ui.key", {{"key", "Tab"}});
  input_and_wait("ui.key", {{"key", "Down"}});
  EXPECT_TRUE(find_widget("no insert").is_null());
}

}  // namespace
}  // namespace e2e_typing_test
