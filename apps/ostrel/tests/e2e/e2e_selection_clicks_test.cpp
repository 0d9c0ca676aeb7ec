// The demo session in the real program under a virtual X server: every Mix
// strip's name plate, every Edit track name and every Tracks list row is
// clicked plainly and with Ctrl (and Alt, and a name plate dragged onto the
// next), then a fader, a pan knob, a send level and a trim are dragged: in
// the Edit window, the docked Mix window and the separate Mix window. A
// selection command run while the strips were drawn once freed the session
// they read; under --sanitize any such read ends the program with a report.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_selection_clicks_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class SelectionClicksOverCtl : public CtlFixture {
 protected:
  SelectionClicksOverCtl() : CtlFixture("ostrel-e2e-selection-clicks", {}) { start_options_.args = {"--demo"}; }

  void SetUp() override {
    CtlFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const json session = ok("session.inspect");
    for (const auto& t : session["tracks"]) ids_[t["name"].get<std::string>()] = t["id"].get<std::uint64_t>();
    ASSERT_EQ(ids_.size(), 9u);
    // The sections with the trim field and the first send rows.
    call("ui.set", {{"mix_views", json::array({"mic_preamps", "sends_ae"})}});
  }

  // The program must still answer, and nothing may have reported a fault.
  void TearDown() override {
    if (IsSkipped()) return;
    const json alive = call("ui.inspect");
    EXPECT_EQ(alive["ok"], true) << program_.stderr_text();
    const std::string err = program_.stderr_text();
    for (const char* report : {"AddressSanitizer", "runtime error:", "while a frame is drawn", "panic:"})
      EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err;
  }

  struct Target {
    std::string name;
    double x = 0, y = 0;
    double left = 0, right = 0;
  };
  enum class Kind { StripName, TrackName, ListRow };

  // The controls of one kind that name tracks, left to right and top down.
  // Name plates are the track-named buttons above a strip's "Volume" fader;
  // the Edit window's track names are the other track-named buttons; list
  // rows are track-named rows beside their "Show" box.
  std::vector<Target> targets(Kind kind) {
    json all = json::array();
    for (const auto& w : widgets())
      if (w.value("window", "main") == window_) all.push_back(w);
    auto inside = [](const json& outer, const json& inner) {
      return inner["rect"][0].get<double>() >= outer["rect"][0].get<double>() - 1 &&
             inner["rect"][2].get<double>() <= outer["rect"][2].get<double>() + 1;
    };
    std::vector<Target> out;
    for (const auto& w : all) {
      const std::string label = w["label"].get<std::string>();
      if (!ids_.contains(label)) continue;
      bool matches = false;
      if (kind == Kind::ListRow) {
        if (w["kind"] != "selectable_label") continue;
        for (const auto& box : all)
          matches = matches || (box["kind"] == "check_box" && box["label"] == "Show " + label &&
                                cy(box) > w["rect"][1].get<double>() && cy(box) < w["rect"][3].get<double>());
      } else {
        if (w["kind"] != "button") continue;
        bool plate = false;
        for (const auto& fader : all)
          plate = plate || (fader["kind"] == "slider" && fader["label"] == "Volume" && inside(w, fader));
        matches = kind == Kind::StripName ? plate : !plate;
      }
      if (matches) out.push_back({label, cx(w), cy(w), w["rect"][0].get<double>(), w["rect"][2].get<double>()});
    }
    std::sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return out;
  }

  // Where `t` is now: the layout may have settled since it was found (a
  // slow build draws fewer frames while a scroll bar comes and goes).
  Target now(Kind kind, const Target& t) {
    for (const Target& n : targets(kind))
      if (n.name == t.name) return n;
    ADD_FAILURE() << t.name << " is gone";
    return t;
  }
  void click(const Target& t, const json& modifiers = json::object()) {
    json p = modifiers;
    p["x"] = t.x;
    p["y"] = t.y;
    p["window"] = window_;
    input_and_wait("ui.click", p);
  }

  // A plain click selects one track, Ctrl-clicks add each other one, a
  // Ctrl-click on a selected one removes it, an Alt-click selects only its
  // track.
  void click_every(Kind kind, const std::string& where) {
    SCOPED_TRACE(where);
    const std::vector<Target> ts = targets(kind);
    ASSERT_EQ(ts.size(), 9u) << widgets().dump();
    click(now(kind, ts[0]));
    std::vector<std::uint64_t> expected{ids_[ts[0].name]};
    EXPECT_EQ(selection(), expected);
    for (std::size_t i = 1; i < ts.size(); ++i) {
      click(now(kind, ts[i]), {{"ctrl", true}});
      expected.push_back(ids_[ts[i].name]);
      EXPECT_EQ(selection(), expected) << ts[i].name;
    }
    click(now(kind, ts[0]), {{"ctrl", true}});
    expected.erase(expected.begin());
    EXPECT_EQ(selection(), expected);
    click(now(kind, ts[1]), {{"alt", true}});
    EXPECT_EQ(selection(), std::vector<std::uint64_t>{ids_[ts[1].name]});
    if (kind == Kind::StripName) {
      // A drag from one name plate onto the next selects where it began.
      const Target from = now(kind, ts[2]), to = now(kind, ts[3]);
      input_and_wait("ui.drag",
                     {{"x", from.x}, {"y", from.y}, {"to_x", to.x}, {"to_y", to.y}, {"steps", 6}, {"window", window_}});
      EXPECT_EQ(selection(), std::vector<std::uint64_t>{ids_[ts[2].name]});
    }
  }

  // Drags on the Snare strip (mono, with a send on A): each gesture is one
  // undo step that moved its value.
  void drag_strip_controls(const std::string& where) {
    SCOPED_TRACE(where);
    std::optional<Target> plate;
    for (const Target& t : targets(Kind::StripName))
      if (t.name == "Snare") plate = t;
    ASSERT_TRUE(plate.has_value());
    json all = json::array();
    for (const auto& w : widgets())
      if (w.value("window", "main") == window_) all.push_back(w);
    auto in_strip = [&](const std::string& label, const std::string& kind) {
      for (const auto& w : all)
        if (w["label"] == label && w["kind"] == kind && cx(w) > plate->left && cx(w) < plate->right) return w;
      return json();
    };
    struct Drag {
      const char* label;
      const char* kind;
      double dx, dy;
    };
    for (const Drag& d : {Drag{"Volume", "slider", 0, -30}, Drag{"Pan", "slider", 20, -20},
                          Drag{"Send A level", "button", 0, -24}, Drag{"Trim", "slider", 30, 0}}) {
      const json w = in_strip(d.label, d.kind);
      ASSERT_TRUE(w.is_object()) << d.label;
      const json before = track("Snare");
      const std::size_t depth = undo_depth();
      // From a third of the way down, where a fader's knob travel begins.
      const double x = cx(w), y = w["rect"][1].get<double>() + (w["rect"][3].get<double>() - w["rect"][1].get<double>()) / 3;
      input_and_wait("ui.drag",
                     {{"x", x}, {"y", y}, {"to_x", x + d.dx}, {"to_y", y + d.dy}, {"steps", 8}, {"window", window_}});
      EXPECT_EQ(undo_depth(), depth + 1) << d.label;
      const json after = track("Snare");
      if (std::string(d.label) == "Volume") {
        EXPECT_NE(after["volume_db"], before["volume_db"]);
      }
      if (std::string(d.label) == "Pan") {
        EXPECT_NE(after["pan"], before["pan"]);
      }
      if (std::string(d.label) == "Send A level") {
        EXPECT_NE(after["sends"][0]["level_db"], before["sends"][0]["level_db"]);
      }
    }
  }

  std::map<std::string, std::uint64_t> ids_;
  std::string window_ = "main";  // the window whose controls are clicked
};

TEST_F(SelectionClicksOverCtl, EditWindowNamesAndListRows) {
  ok("window.edit");
  click_every(Kind::TrackName, "Edit track names");
  click_every(Kind::ListRow, "Tracks list in the Edit window");
}

TEST_F(SelectionClicksOverCtl, DockedMixWindow) {
  ok("window.mix");
  click_every(Kind::StripName, "docked Mix name plates");
  click_every(Kind::ListRow, "Tracks list beside the docked Mix window");
  drag_strip_controls("docked Mix strips");
}

// The separate window is a native window of its own, with a Tracks list of
// its own.
TEST_F(SelectionClicksOverCtl, SeparateMixWindow) {
  ok("window.edit");
  ok("window.mix_separate", {{"value", true}});
  window_ = "mix";
  click_every(Kind::StripName, "separate Mix name plates");
  click_every(Kind::ListRow, "Tracks list of the separate Mix window");
  drag_strip_controls("separate Mix strips");
}

}  // namespace
}  // namespace e2e_selection_clicks_test
