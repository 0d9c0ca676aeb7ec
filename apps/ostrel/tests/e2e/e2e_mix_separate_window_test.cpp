// The Mix window in a native window of its own, in the real program under a
// virtual X server: the X server lists it beside the main window with the
// same class and icon, its strips take clicks, drags and typing sent to it
// with "window": "mix" (one undo step per gesture) while the main window's
// Edit view still answers, and the window manager's close request puts the
// Mix view back into the main window. Where the window system refuses the
// second window, the Mix window is a window inside the main window.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_mix_separate_window_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

// A top-level window as `xwininfo -root -tree` lists it.
struct TopWindow {
  std::string id;  // 0x...
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

class SeparateMixWindowOverCtl : public CtlFixture {
 protected:
  SeparateMixWindowOverCtl() : CtlFixture("ostrel-e2e-mix-separate", {"xwininfo", "xprop"}) {
    start_options_.args = {"--demo"};
  }

  std::vector<TopWindow> top_windows() {
    const auto r = test::run(x_env() + "xwininfo -root -tree");
    EXPECT_TRUE(r.ok()) << r.out;
    std::vector<TopWindow> out;
    static const std::regex line(R"re(^\s+(0x[0-9a-f]+) "([^"]*)": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line))
        out.push_back({m[1], m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])});
    }
    return out;
  }
  std::optional<TopWindow> top_window(const std::string& name) {
    for (const auto& w : top_windows())
      if (w.name == name) return w;
    return std::nullopt;
  }
  // One property of a window as xprop prints it (the start of a long one).
  std::string property(const std::string& id, const std::string& args) {
    return test::run(x_env() + "xprop -id " + id + " -notype " + args).out;
  }
  // A connection to the program's X server; null when there is none.
  std::unique_ptr<ProgramDisplay> open_display() {
    const auto pid = program_.pid();
    if (!pid) return nullptr;
    auto dpy = std::make_unique<ProgramDisplay>(*pid);
    if (!*dpy) return nullptr;
    return dpy;
  }
  // The whole _NET_WM_ICON of a window: width, height, then ARGB per pixel.
  std::vector<long> icon_of(const std::string& id) {
    const auto dpy = open_display();
    if (!dpy) return {};
    return cardinals_of(dpy->get(), static_cast<::Window>(std::stoul(id, nullptr, 16)), "_NET_WM_ICON");
  }

  // The controls of the frame drawn in `window` ("main" or "mix").
  std::vector<json> controls(const std::string& window) {
    std::vector<json> out;
    for (const auto& w : widgets())
      if (w.value("window", "main") == window) out.push_back(w);
    return out;
  }
  // The name plates of the Mix window's strips: the track-named buttons over
  // a "Volume" fader, by track name.
  std::map<std::string, json> name_plates(const std::vector<json>& all) {
    std::map<std::string, json> out;
    for (const auto& w : all) {
      if (w["kind"] != "button" || !ids_.contains(w["label"].get<std::string>())) continue;
      for (const auto& f : all)
        if (f["kind"] == "slider" && f["label"] == "Volume" && cx(f) > w["rect"][0].get<double>() &&
            cx(f) < w["rect"][2].get<double>())
          out[w["label"].get<std::string>()] = w;
    }
    return out;
  }
  void click_in(const std::string& window, const json& w, json params = json::object()) {
    params["x"] = cx(w);
    params["y"] = cy(w);
    params["window"] = window;
    input_and_wait("ui.click", params);
  }
  void open_separate_window() {
    ok("window.edit");
    ok("window.mix_separate", {{"value", true}});
    frames(3);
    const json session = ok("session.inspect");
    for (const auto& t : session["tracks"]) ids_[t["name"].get<std::string>()] = t["id"].get<std::uint64_t>();
  }

  std::map<std::string, std::uint64_t> ids_;
};

TEST_F(SeparateMixWindowOverCtl, TheXServerListsASecondTopLevelWindowOfTheSameClassAndIcon) {
  open_separate_window();
  const auto main = top_window("Midnight Groove \u2014 Varnel");
  const auto mix = top_window("Midnight Groove  \u2014  Mix");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(mix.has_value()) << test::run(x_env() + "xwininfo -root -tree").out;
  EXPECT_EQ(mix->width, 1100);
  EXPECT_EQ(mix->height, 720);
  EXPECT_NE(mix->id, main->id);
  EXPECT_EQ(property(mix->id, "WM_CLASS"), "WM_CLASS = \"org.varnel.Varnel\", \"org.varnel.Varnel\"\n");
  EXPECT_EQ(property(mix->id, "WM_CLASS"), property(main->id, "WM_CLASS"));
  const std::string icon = property(mix->id, "-f _NET_WM_ICON 32c _NET_WM_ICON");
  EXPECT_EQ(icon.rfind("_NET_WM_ICON = 256, 256, ", 0), 0u) << icon.substr(0, 120);
  const std::vector<long> pixels = icon_of(mix->id);
  EXPECT_EQ(pixels.size(), 2u + 256u * 256u);
  EXPECT_TRUE(pixels == icon_of(main->id)) << "the main window's icon";
  // ui.inspect reports its drawing area; a screenshot of it is its size.
  const json inspected = call("ui.inspect")["result"];
  EXPECT_EQ(inspected["mix_window_size"], json::array({1100.0, 720.0})) << inspected.dump();
  const json shot = call("ui.screenshot", {{"window", "mix"}})["result"];
  EXPECT_EQ(shot["width"], 1100);
  EXPECT_EQ(shot["height"], 720);
  // Turning the item off closes it.
  ok("window.mix_separate", {{"value", false}});
  frames(2);
  EXPECT_FALSE(top_window("Midnight Groove  \u2014  Mix").has_value());
  EXPECT_EQ(call("ui.inspect")["result"]["mix_window_size"], nullptr);
}

TEST_F(SeparateMixWindowOverCtl, StripsAnswerInTheirWindowAndTheWindowManagersCloseReturnsTheMixView) {
  ok("ui.set", {{"mix_views", json::array({"comments"})}});
  open_separate_window();
  std::vector<json> mix = controls("mix");
  auto plates = name_plates(mix);
  ASSERT_TRUE(plates.contains("Kick") && plates.contains("Snare") && plates.contains("Master")) << json(mix).dump();
  EXPECT_TRUE(name_plates(controls("main")).empty()) << "the main window keeps the Edit view";

  // Two name plates, plain then with Ctrl.
  click_in("mix", plates["Kick"]);
  EXPECT_EQ(selection(), std::vector<std::uint64_t>{ids_["Kick"]});
  click_in("mix", plates["Snare"], {{"ctrl", true}});
  EXPECT_EQ(selection(), (std::vector<std::uint64_t>{ids_["Kick"], ids_["Snare"]}));

  // A fader drag is one undo step.
  const json* fader = nullptr;
  for (const auto& w : mix)
    if (w["label"] == "Volume" && w["kind"] == "slider" && cx(w) > plates["Snare"]["rect"][0].get<double>() &&
        cx(w) < plates["Snare"]["rect"][2].get<double>())
      fader = &w;
  ASSERT_NE(fader, nullptr);
  const double volume = track("Snare")["volume_db"].get<double>();
  std::size_t depth = undo_depth();
  const double fx = cx(*fader);
  const double fy = (*fader)["rect"][1].get<double>() + ((*fader)["rect"][3].get<double>() - (*fader)["rect"][1].get<double>()) / 3;
  input_and_wait("ui.drag", {{"x", fx}, {"y", fy}, {"to_x", fx}, {"to_y", fy - 30}, {"steps", 8}, {"window", "mix"}});
  EXPECT_EQ(undo_depth(), depth + 1) << ok("engine.history").dump();
  EXPECT_NE(track("Snare")["volume_db"].get<double>(), volume);

  // A run of typing in a strip's comments box is one undo step.
  std::optional<json> comments;
  for (const auto& w : controls("mix"))
    if (w["label"] == "Comments" && w["kind"] == "text_edit" && !comments) comments = w;
  ASSERT_TRUE(comments.has_value());
  depth = undo_depth();
  click_in("mix", *comments);
  for (const char* c : {"l", "o", "u", "d"}) input_and_wait("ui.text", {{"text", c}, {"window", "mix"}});
  // A click on the empty row after the last strip takes the focus away.
  const double past = plates["Master"]["rect"][2].get<double>() + 20;
  input_and_wait("ui.click", {{"x", past}, {"y", 400}, {"window", "mix"}});
  EXPECT_EQ(undo_depth(), depth + 1) << ok("engine.history").dump();
  bool typed = false;
  const json session = ok("session.inspect", {{"detail", "full"}});
  for (const auto& t : session["tracks"]) typed = typed || t.value("comments", "").find("loud") != std::string::npos;
  EXPECT_TRUE(typed);

  // The main window's Edit view still answers: a click on a track name
  // there selects that track.
  std::optional<json> edit_name;
  for (const auto& w : controls("main"))
    if (w["kind"] == "button" && w["label"] == "Bass" && !edit_name) edit_name = w;
  ASSERT_TRUE(edit_name.has_value());
  click_in("main", *edit_name);
  EXPECT_EQ(selection(), std::vector<std::uint64_t>{ids_["Bass"]});

  // The window manager's close request (WM_DELETE_WINDOW, as a window
  // manager sends it) closes the window and the Mix view moves into the main
  // window.
  const auto window = top_window("Midnight Groove  \u2014  Mix");
  ASSERT_TRUE(window.has_value());
  {
    const auto dpy = open_display();
    ASSERT_NE(dpy, nullptr);
    send_client_message(dpy->get(), static_cast<::Window>(std::stoul(window->id, nullptr, 16)), "WM_PROTOCOLS",
                        {static_cast<long>(XInternAtom(dpy->get(), "WM_DELETE_WINDOW", False)), CurrentTime, 0, 0, 0});
  }
  json ui;
  for (int i = 0; i < 100; ++i) {
    ui = call("ui.inspect")["result"]["ui"];
    if (ui["mix_separate"] == false) break;
  }
  EXPECT_EQ(ui["mix_separate"], false);
  EXPECT_EQ(ui["window"], "Mix");
  frames(2);
  EXPECT_FALSE(top_window("Midnight Groove  \u2014  Mix").has_value());
  EXPECT_FALSE(name_plates(controls("main")).empty()) << "the strips are drawn in the main window again";
  // Input for the closed window is refused.
  EXPECT_EQ(call("ui.click", {{"x", 10}, {"y", 10}, {"window", "mix"}})["error"],
            "the Mix window is not open in a window of its own");
}

// The window system opens the main window and refuses every later one.
class MixWindowWithoutASecondWindow : public SeparateMixWindowOverCtl {
 protected:
  MixWindowWithoutASecondWindow() {
    start_options_.wrapper = {"env", std::string("LD_PRELOAD=") + OSTREL_SECOND_WINDOW_REFUSED};
    // A sanitizer build's runtime would refuse a library preloaded before it.
    start_options_.env = {{"ASAN_OPTIONS", Program::child_asan_options() + ":verify_asan_link_order=0"}};
  }
};

TEST_F(MixWindowWithoutASecondWindow, TheMixWindowIsAWindowInsideTheMainWindowWhoseStripsAnswer) {
  open_separate_window();
  frames(2);
  // No second top-level window; the setting stays on.
  EXPECT_TRUE(top_window("Midnight Groove \u2014 Varnel").has_value());
  EXPECT_FALSE(top_window("Midnight Groove  \u2014  Mix").has_value());
  const json inspected = call("ui.inspect")["result"];
  EXPECT_EQ(inspected["ui"]["mix_separate"], true);
  EXPECT_EQ(inspected["mix_window_size"], nullptr);
  EXPECT_NE(program_.stderr_text().find("no second window for ostrel.mix (the window system refused a second "
                                        "window): it is drawn as a window inside the main window"),
            std::string::npos)
      << program_.stderr_text();
  // Input for a window of its own is refused: its controls are the main
  // window's.
  EXPECT_EQ(call("ui.click", {{"x", 10}, {"y", 10}, {"window", "mix"}})["error"],
            "the Mix window is not open in a window of its own");
  const std::vector<json> main = controls("main");
  EXPECT_TRUE(controls("mix").empty());
  auto plates = name_plates(main);
  ASSERT_TRUE(plates.contains("Kick") && plates.contains("Snare") && plates.contains("Master")) << json(main).dump();

  click_in("main", plates["Kick"]);
  EXPECT_EQ(selection(), std::vector<std::uint64_t>{ids_["Kick"]});
  std::optional<json> mute;
  for (const auto& w : main)
    if (w["label"] == "Mute" && cx(w) > plates["Snare"]["rect"][0].get<double>() &&
        cx(w) < plates["Snare"]["rect"][2].get<double>())
      mute = w;
  ASSERT_TRUE(mute.has_value());
  const std::size_t depth = undo_depth();
  click_in("main", *mute);
  EXPECT_EQ(track("Snare")["mute"], true);
  EXPECT_EQ(undo_depth(), depth + 1);

  // Its close button moves the Mix view into the main window.
  json close;
  for (const auto& w : main)
    if (w["label"] == "Close Midnight Groove  \u2014  Mix") close = w;
  ASSERT_FALSE(close.is_null());
  click_in("main", close);
  const json ui = call("ui.inspect")["result"]["ui"];
  EXPECT_EQ(ui["mix_separate"], false);
  EXPECT_EQ(ui["window"], "Mix");
}

}  // namespace
}  // namespace e2e_mix_separate_window_test
