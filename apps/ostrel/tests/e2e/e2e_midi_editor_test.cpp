// The MIDI editor in the real program under a virtual X server: drags aimed
// with the widget list of `ui.inspect`, the result read back by python3-mido
// from `file.export_midi`. Moves go by grid steps, one velocity paint is one
// undo step, and Delete after an undo made elsewhere deletes nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_midi_editor_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

class MidiEditorOverCtl : public CtlFixture {
 protected:
  MidiEditorOverCtl() : CtlFixture("ostrel-e2e-midi-editor", {}) {}

  void SetUp() override {
    CtlFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!ostrel::test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");
  }

  // A MIDI track with a two-bar clip (7680 ticks) holding 60 at 0, 64 at
  // 960 and 67 at 1920, each 720 ticks long, the clip selected and the
  // editor shown. The sixteenth grid is the default.
  void open_clip() {
    const std::uint64_t track = ok("track.new", {{"kind", "midi"}})["tracks"][0];
    clip_ = ok("midi.new_clip", {{"track", track}, {"start", 0}, {"length", 192000}})["clip"];
    for (auto [pitch, start, velocity] : {std::tuple{60, 0, 70}, {64, 960, 80}, {67, 1920, 90}})
      ok("midi.note_add", {{"clip", clip_}, {"pitch", pitch}, {"start_ticks", start}, {"length_ticks", 720},
                           {"velocity", velocity}});
    ok("edit.select", {{"clips", {clip_}}});
    ok("window.midi_editor", {{"value", true}});
    ASSERT_TRUE(eventually([&] { return !rect("Note 2").is_null(); })) << "the editor shows the clip";
  }

  // The rect of the first widget with this label; null when there is none.
  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  json rect(const std::string& label) {
    for (const auto& w : widgets())
      if (w["label"] == label) return w["rect"];
    return nullptr;
  }
  static double mid(const json& r, int axis) { return (r[axis].get<double>() + r[axis + 2].get<double>()) / 2; }

  void input(const std::string& method, const json& params) {
    json r = call(method, params);
    ASSERT_EQ(r["ok"], true) << method << " " << r.dump();
  }
  // The exported notes as "tick pitch velocity" lines in time order.
  std::string exported_notes() {
    const fs::path mid = exports_ / "notes.mid";
    ok("file.export_midi", {{"path", mid.string()}});
    auto r = ostrel::test::run(std::string(ostrel::test::kSystemPython) + " -c " +
                               ostrel::test::shell_quote(
                                   "import mido\nm = mido.MidiFile('" + mid.string() +
                                   "')\nassert m.ticks_per_beat == 960\nout = []\nfor t in m.tracks:\n  now = 0\n"
                                   "  for x in t:\n    now += x.time\n"
                                   "    if x.type == 'note_on' and x.velocity > 0: out.append((now, x.note, "
                                   "x.velocity))\nfor n in sorted(out): print(*n)"));
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  }

  std::uint64_t clip_ = 0;
};

TEST_F(MidiEditorOverCtl, MoveDragGoesByGridSteps) {
  open_clip();
  const json roll = rect("Piano roll"), note = rect("Note 1");
  ASSERT_FALSE(roll.is_null());
  const double ppt = (roll[2].get<double>() - roll[0].get<double>()) / 7680;
  const std::size_t before = undo_depth();
  // 2.3 sixteenths right and two rows up: two steps and two semitones.
  const double x = mid(note, 0), y = mid(note, 1);
  input("ui.drag", {{"x", x}, {"y", y}, {"to_x", x + 2.3 * 240 * ppt}, {"to_y", y - 18}, {"steps", 8}});
  ASSERT_TRUE(eventually([&] { return undo_depth() == before + 1; }));
  EXPECT_EQ(exported_notes(), "0 60 70\n1440 66 80\n1920 67 90\n");
}

TEST_F(MidiEditorOverCtl, OneVelocityPaintIsOneUndoStep) {
  open_clip();
  const json roll = rect("Piano roll"), lane = rect("Velocity lane");
  ASSERT_FALSE(lane.is_null());
  const double ppt = (roll[2].get<double>() - roll[0].get<double>()) / 7680;
  const double left = roll[0].get<double>(), y = lane[1].get<double>() + 1;
  const std::size_t before = undo_depth();
  // Across all three note starts, at the top of the lane: 127 each.
  input("ui.drag", {{"x", left + 1}, {"y", y}, {"to_x", left + 1920 * ppt + 1}, {"to_y", y}, {"steps", 40}});
  ASSERT_TRUE(eventually([&] { return exported_notes() == "0 60 127\n960 64 127\n1920 67 127\n"; }))
      << exported_notes();
  EXPECT_EQ(undo_depth(), before + 1);
  ok("edit.undo");
  EXPECT_EQ(exported_notes(), "0 60 70\n960 64 80\n1920 67 90\n");
}

TEST_F(MidiEditorOverCtl, DeleteAfterAnOutsideUndoDeletesNothing) {
  open_clip();
  const json first = rect("Note 0");
  const double x = mid(first, 0), y = mid(first, 1);
  input("ui.click", {{"x", x}, {"y", y}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : widgets())
      if (w["label"] == "Note 0") return w["selected"] == true;
    return false;
  }));
  // Undone elsewhere: the last note goes, and the editor's selection with it.
  ok("edit.undo");
  ASSERT_TRUE(eventually([&] { return rect("Note 2").is_null(); }));
  input("ui.key", {{"key", "Delete"}});
  (void)call("ui.inspect", {{"widgets", true}});
  EXPECT_EQ(exported_notes(), "0 60 70\n960 64 80\n");

  // A selection made after the change deletes as asked.
  input("ui.click", {{"x", x}, {"y", y}});
  (void)call("ui.inspect", {{"widgets", true}});
  input("ui.key", {{"key", "Delete"}});
  ASSERT_TRUE(eventually([&] { return rect("Note 1").is_null(); }));
  EXPECT_EQ(exported_notes(), "960 64 80\n");
}

}  // namespace
}  // namespace e2e_midi_editor_test
