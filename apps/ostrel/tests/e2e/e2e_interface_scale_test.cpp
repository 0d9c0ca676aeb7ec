// The interface scale over the control port, on the real program: after
// `ui.set` of 1.5 the whole window is drawn 1.5 times as large (the Edit
// toolbar and the track headers take 1.5 times their share of the window),
// `ui.inspect` and synthetic input speak points, so a click at a control's
// inspected centre still lands on it, and screenshots keep the window's
// pixels. A click of the X server's own pointer lands where the window
// shows the control too. Every native window follows a change of the scale
// (the separate Mix window draws its new layout), floating windows keep
// their title bars inside the window, a menu taller than the window opens
// below its title and scrolls, and `ui.inspect` lists what is on the screen
// once. Dialog text fields stay wide at every scale.
#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_interface_scale_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

// The X server's pointer on the program's window: moved there and clicked
// as a person's hand would.
class XPointer {
 public:
  explicit XPointer(pid_t pid) : dpy_(pid) {
    if (dpy_) window_ = window_of_process(dpy_.get(), pid);
  }
  bool ready() const { return window_ != None; }

  // A primary click at (x, y) pixels of the window.
  void click(int x, int y) { click_in_window(dpy_.get(), window_, x, y, 50); }

 private:
  ProgramDisplay dpy_;
  Window window_ = None;
};

// The top-level windows and their titles, bottom to top as the X server
// stacks them.
std::vector<std::pair<Window, std::string>> stacked_titles(Display* dpy) {
  std::vector<std::pair<Window, std::string>> titles;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return titles;
  const Atom name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], name, 0, 256, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      titles.emplace_back(children[i], std::string(reinterpret_cast<const char*>(data), items));
      XFree(data);
    }
  }
  if (children) XFree(children);
  return titles;
}

class InterfaceScale : public CtlFixture {
 protected:
  InterfaceScale() : CtlFixture("ostrel-e2e-interface-scale", {}) { start_options_.args = {"--demo"}; }

  // The drawing area's width in points.
  double window_width() { return call("ui.inspect")["result"]["window_size"][0].get<double>(); }
  // The share of the window's width a control takes.
  double share(const std::string& label, const std::string& kind) {
    const json w = find_widget(label, kind);
    EXPECT_TRUE(w.is_object()) << label;
    if (!w.is_object()) return 0.0;
    return (w["rect"][2].get<double>() - w["rect"][0].get<double>()) / window_width();
  }
  // Sets the live scale and waits for a frame drawn at it.
  void scale_to(double scale, double pixels_wide) {
    const json r = call("ui.set", {{"ui_scale", scale}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    for (int i = 0; i < 40 && std::abs(window_width() * scale - pixels_wide) > 0.5; ++i) frames(1);
    ASSERT_NEAR(window_width() * scale, pixels_wide, 0.5);
  }
  void click_centre(const json& w) { input_and_wait("ui.click", {{"x", cx(w)}, {"y", cy(w)}}); }
  // The first widget whose label starts with `prefix`; null when none.
  json find_prefixed(const std::string& prefix) {
    for (const auto& w : widgets())
      if (w["label"].get<std::string>().rfind(prefix, 0) == 0) return w;
    return nullptr;
  }
  // Polls until `label` is listed (a new window lists its controls from its
  // second frame); null when it never is.
  json wait_for(const std::string& label, const std::string& kind = {}) {
    json w;
    for (int i = 0; i < 40 && !w.is_object(); ++i) w = find_widget(label, kind);
    return w;
  }
  // The window's size in points.
  std::array<double, 2> window_points() {
    const json size = call("ui.inspect")["result"]["window_size"];
    return {size[0].get<double>(), size[1].get<double>()};
  }
  static bool inside(const json& w, const std::array<double, 2>& size) {
    const json& r = w["rect"];
    return r[0].get<double>() >= 0 && r[1].get<double>() >= 0 && r[2].get<double>() <= size[0] + 0.01 &&
           r[3].get<double>() <= size[1] + 0.01 && r[2].get<double>() > r[0].get<double>();
  }
};

TEST_F(InterfaceScale, WholeWindowScalesAndClicksLandInPoints) {
  const double pixels_wide = window_width();  // at 1 a point is a pixel
  const Picture before = screenshot("scale-1.png");
  EXPECT_EQ(before.width, static_cast<int>(pixels_wide));
  const double shuffle = share("SHUFFLE", "radio_button"), mute = share("Mute", "button");
  ASSERT_GT(shuffle, 0.0);
  ASSERT_GT(mute, 0.0);

  scale_to(1.5, pixels_wide);
  // SHUFFLE is as wide as the widest mode label ("REL GRID"), whose hinted
  // glyphs round their advances to whole pixels at each size: up to half a
  // pixel a glyph at 1 and at 1.5, in points at 1.5.
  const double rounding = 8 * 0.5 * (1.0 + 1.5) / 1.5;
  EXPECT_NEAR(share("SHUFFLE", "radio_button") / shuffle, 1.5, 1.5 * rounding / (shuffle * pixels_wide));
  EXPECT_NEAR(share("Mute", "button") / mute, 1.5, 0.02);
  const Picture after = screenshot("scale-1.5.png");
  EXPECT_EQ(after.width, before.width) << "screenshots keep the window's pixels";
  EXPECT_EQ(after.height, before.height);

  // The 窗口 menu opened at its inspected centre, its Mix item clicked at
  // its own: the Mix window is the main view.
  const json menu = find_widget("窗口", "button");
  ASSERT_TRUE(menu.is_object());
  click_centre(menu);
  const json mix = find_widget("Mix", "button");
  ASSERT_TRUE(mix.is_object()) << "the 窗口 menu did not open";
  click_centre(mix);
  EXPECT_EQ(call("ui.inspect")["result"]["ui"]["window"], "Mix");
  EXPECT_TRUE(find_widget("Volume", "slider").is_object()) << "the Mix strips are drawn";
}

TEST_F(InterfaceScale, PointerOfTheWindowSystemLandsInPoints) {
  const double pixels_wide = window_width();
  scale_to(1.5, pixels_wide);
  const auto pid = program_.pid();
  ASSERT_TRUE(pid);
  XPointer pointer(*pid);
  ASSERT_TRUE(pointer.ready()) << "no window of the program";
  // The 窗口 menu at its inspected centre in points, clicked in pixels.
  const json menu = find_widget("窗口", "button");
  ASSERT_TRUE(menu.is_object());
  pointer.click(static_cast<int>(std::lround(cx(menu) * 1.5)), static_cast<int>(std::lround(cy(menu) * 1.5)));
  json mix;
  for (int i = 0; i < 40 && !mix.is_object(); ++i) mix = find_widget("Mix", "button");
  ASSERT_TRUE(mix.is_object()) << "the click at 1.5 times the menu's centre did not open it";
  pointer.click(static_cast<int>(std::lround(cx(mix) * 1.5)), static_cast<int>(std::lround(cy(mix) * 1.5)));
  json window;
  for (int i = 0; i < 40 && window != "Mix"; ++i) window = call("ui.inspect")["result"]["ui"]["window"];
  EXPECT_EQ(window, "Mix");
}

// A plug-in window opened near the right edge at 1 keeps its close button
// inside the window at 1.5, also when it opens again from the place it had
// (out of reach at 1.5), and the button closes it where it is listed.
TEST_F(InterfaceScale, APlugInWindowNearTheRightEdgeStaysReachable) {
  const double pixels_wide = window_width();
  const json bass = track("Bass");
  ASSERT_TRUE(bass.is_object());
  const json open = {{"plugin_windows", json::array({json::array({bass["id"], 0})})}};
  const json closed = {{"plugin_windows", json::array()}};
  ASSERT_EQ(call("ui.set", open)["ok"], true);
  json close;
  for (int i = 0; i < 40 && !close.is_object(); ++i) close = find_prefixed("Close Bass");
  ASSERT_TRUE(close.is_object()) << "the plug-in window did not open";
  EXPECT_GT(close["rect"][0].get<double>(), pixels_wide / 1.5) << "opened where 1.5 would hide it";

  // Closed at 1 and opened again at 1.5: the place it had is out of reach.
  ASSERT_EQ(call("ui.set", closed)["ok"], true);
  scale_to(1.5, pixels_wide);
  ASSERT_EQ(call("ui.set", open)["ok"], true);
  close = nullptr;
  for (int i = 0; i < 40 && !close.is_object(); ++i) close = find_prefixed("Close Bass");
  ASSERT_TRUE(close.is_object());
  EXPECT_TRUE(inside(close, window_points())) << close.dump();

  // Dragged to the right edge at 1, then the scale grows while it is open.
  scale_to(1.0, pixels_wide);
  close = find_prefixed("Close Bass");
  ASSERT_TRUE(close.is_object());
  const double title_y = cy(close);
  input_and_wait("ui.drag", {{"x", close["rect"][0].get<double>() - 60}, {"y", title_y}, {"to_x", pixels_wide - 2},
                             {"to_y", title_y}, {"steps", 8}});
  close = find_prefixed("Close Bass");
  ASSERT_TRUE(close.is_object());
  EXPECT_GT(close["rect"][0].get<double>(), pixels_wide / 1.5);
  scale_to(1.5, pixels_wide);
  close = find_prefixed("Close Bass");
  ASSERT_TRUE(close.is_object());
  EXPECT_TRUE(inside(close, window_points())) << close.dump();
  click_centre(close);
  json windows;
  for (int i = 0; i < 40 && windows != json::array(); ++i) windows = call("ui.inspect")["result"]["ui"]["plugin_windows"];
  EXPECT_EQ(windows, json::array()) << "its close button is where it is listed";
}

// Five tool windows placed near the right and bottom edges at 1 are drawn
// inside the window at 1.5 and are back at their own places and sizes at 1
// again.
TEST_F(InterfaceScale, ToolWindowsNearTheEdgesComeBackToTheirPlacesAfterAScaleRoundTrip) {
  const double pixels_wide = window_width();
  ASSERT_GE(pixels_wide, 1500.0);
  struct Placed {
    const char* command;
    const char* title;
    double right, top;  // where its right edge and title bar go, in points at 1
  };
  const Placed placed[] = {
      {"window.automation", "Automation", 1580, 380},     {"window.disk_usage", "Disk Usage", 1590, 660},
      {"window.color_palette", "Color Palette", 1200, 680}, {"window.system_usage", "System Usage", 1250, 840},
      {"window.task_manager", "Task Manager", 1590, 860},
  };
  // The close buttons, which stand at each window's top right corner.
  auto closes = [&] {
    std::map<std::string, json> out;
    for (const auto& w : widgets())
      for (const Placed& p : placed)
        if (w["label"] == std::string("Close ") + p.title) out[p.title] = w["rect"];
    return out;
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.title);
    ok(p.command, {{"value", true}});
    const json close = wait_for(std::string("Close ") + p.title);
    ASSERT_TRUE(close.is_object());
    const double x = close["rect"][0].get<double>() - 40, y = cy(close);
    input_and_wait("ui.drag", {{"x", x}, {"y", y},
                               {"to_x", x + p.right - close["rect"][2].get<double>()},
                               {"to_y", y + p.top - close["rect"][1].get<double>()}, {"steps", 8}});
  }
  frames(3);
  const auto at_one = closes();
  ASSERT_EQ(at_one.size(), 5u) << json(at_one).dump();
  for (const Placed& p : placed) EXPECT_NEAR(at_one.at(p.title)[2].get<double>(), p.right, 2.0) << p.title;

  scale_to(1.5, pixels_wide);
  frames(3);
  // Moved in, they make room for one another: every close button is listed.
  const auto at_larger = closes();
  EXPECT_EQ(at_larger.size(), 5u) << json(at_larger).dump();
  (void)screenshot("tool-windows-at-1.5.png");
  for (const auto& [title, rect] : at_larger)
    EXPECT_LE(rect[2].get<double>(), pixels_wide / 1.5 + 0.5) << title << " is drawn inside";

  scale_to(1.0, pixels_wide);
  frames(3);
  const auto back = closes();
  ASSERT_EQ(back.size(), 5u) << json(back).dump();
  for (const auto& [title, rect] : at_one)
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(back.at(title)[i].get<double>(), rect[i].get<double>(), 0.5) << title;
  (void)screenshot("tool-windows-back-at-1.png");
}

// At 1.5 the Window menu (taller than the window) opens below the menu bar,
// opens none of its submenus by itself, and scrolls to its last entry.
TEST_F(InterfaceScale, AMenuTallerThanTheWindowOpensBelowItsTitleAndScrolls) {
  const double pixels_wide = window_width();
  scale_to(1.5, pixels_wide);
  const json title = find_widget("窗口", "button");
  ASSERT_TRUE(title.is_object());
  click_centre(title);
  const json first = wait_for("Configurations");
  ASSERT_TRUE(first.is_object()) << "the menu did not open";
  EXPECT_GE(first["rect"][1].get<double>(), title["rect"][3].get<double>()) << "below its title";
  frames(4);  // the pointer stays on the title
  const char* submenus[] = {"Configurations", "Arrange", "MIDI Editors", "New Workspace", "Workspaces"};
  for (const auto& w : widgets())
    for (const char* submenu : submenus)
      if (w["label"] == submenu) EXPECT_EQ(w["selected"], false) << submenu << " opened by itself";
  EXPECT_FALSE(find_widget("Window Configuration List").is_object());
  EXPECT_FALSE(find_widget("Mix in Separate Window").is_object()) << "the last entry is below the edge";
  (void)screenshot("window-menu-1.5.png");

  // The wheel over the menu reaches the last entry, whole and inside.
  const double x = cx(first), y = 300;
  json last;
  for (int i = 0; i < 10 && !last.is_object(); ++i) {
    input_and_wait("ui.scroll", {{"x", x}, {"y", y}, {"dx", 0}, {"dy", -200}});
    last = find_widget("Mix in Separate Window", "check_box");
  }
  ASSERT_TRUE(last.is_object()) << "the menu did not scroll to its end";
  EXPECT_TRUE(inside(last, window_points())) << last.dump();
  EXPECT_GT(last["rect"][3].get<double>() - last["rect"][1].get<double>(), 12.0) << "not cut by the edge";
  for (const auto& w : widgets())
    if (w["selected"] == true)
      for (const char* submenu : {"Collaboration", "New Workspace", "Workspaces", "MIDI Editors"})
        EXPECT_NE(w["label"], submenu) << "a submenu opened under the still pointer";
}

// Each window's close button is listed once, where the toolkit draws it (a
// click there closes the window); at 1.5 every listed control lies inside
// the window.
TEST_F(InterfaceScale, CloseButtonsAreListedOnceAndEveryControlIsInside) {
  const double pixels_wide = window_width();
  ASSERT_EQ(call("ui.set", {{"show_transport", true}, {"show_big_counter", true}})["ok"], true);
  ASSERT_TRUE(wait_for("Close Transport").is_object());
  for (const char* label : {"Close Transport", "Close Big Counter"}) {
    int listed = 0;
    for (const auto& w : widgets()) listed += w["label"] == label ? 1 : 0;
    EXPECT_EQ(listed, 1) << label;
  }
  scale_to(1.5, pixels_wide);
  const std::array<double, 2> size = window_points();
  const json all = widgets();
  ASSERT_GT(all.size(), 20u);
  for (const auto& w : all) EXPECT_TRUE(inside(w, size)) << w.dump();
  const json close = find_widget("Close Transport");
  ASSERT_TRUE(close.is_object());
  click_centre(close);
  json shown;
  for (int i = 0; i < 40 && shown != false; ++i) shown = call("ui.inspect")["result"]["ui"]["show_transport"];
  EXPECT_EQ(shown, false);
  EXPECT_EQ(call("ui.inspect")["result"]["ui"]["show_big_counter"], true);
}

// The separate Mix window opened at 1.5, as large as the main window, then
// the scale set to 1: its picture is of the new layout, so a muted strip's
// Mute button is drawn lit where `ui.inspect` lists it.
class MixWindowAtAnotherScale : public InterfaceScale {
 protected:
  void SetUp() override {
    // The main window as large as the Mix window opens at 1.5: both show
    // the same number of points at every scale.
    std::filesystem::create_directories(tmp_ / "config");
    ostrel::test::write_text(tmp_ / "config" / "ui.json", R"({"window_size": [1650, 1080]})");
    InterfaceScale::SetUp();
  }
  json mix_size() { return call("ui.inspect")["result"]["mix_window_size"]; }
  // The share of `w`'s pixels in the picture of the colour `rgb`.
  static double share_of(const Picture& p, const json& w, unsigned rgb) {
    int all = 0, hits = 0;
    for (int y = static_cast<int>(w["rect"][1].get<double>()) + 2; y < static_cast<int>(w["rect"][3].get<double>()) - 2; ++y)
      for (int x = static_cast<int>(w["rect"][0].get<double>()) + 2; x < static_cast<int>(w["rect"][2].get<double>()) - 2; ++x) {
        const auto c = p.at(x, y);
        const int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
        ++all;
        hits += std::abs(c[0] - want[0]) <= 24 && std::abs(c[1] - want[1]) <= 24 && std::abs(c[2] - want[2]) <= 24;
      }
    return all > 0 ? static_cast<double>(hits) / all : 0.0;
  }
};

TEST_F(MixWindowAtAnotherScale, TheMixWindowDrawsTheNewScale) {
  scale_to(1.5, 1650);
  ok("window.mix_separate", {{"value", true}});
  json size;
  for (int i = 0; i < 40 && size != json::array({1100.0, 720.0}); ++i) size = mix_size();
  ASSERT_EQ(size, json::array({1100.0, 720.0}));
  // The main window is raised over the Mix window; a change of the scale
  // raises neither.
  const auto pid = program_.pid();
  ASSERT_TRUE(pid);
  ProgramDisplay dpy(*pid);
  ASSERT_TRUE(dpy);
  const std::string main_title = "Midnight Groove \u2014 Varnel", mix_title = "Midnight Groove  \u2014  Mix";
  auto place_of = [&](const std::string& title) {
    const auto titles = stacked_titles(dpy.get());
    for (std::size_t i = 0; i < titles.size(); ++i)
      if (titles[i].second == title) return std::make_pair(static_cast<int>(i), titles[i].first);
    return std::make_pair(-1, static_cast<Window>(None));
  };
  auto main_above_mix = [&] { return place_of(mix_title).first >= 0 && place_of(main_title).first > place_of(mix_title).first; };
  ASSERT_FALSE(main_above_mix()) << "the Mix window opens on top";
  ASSERT_NE(place_of(main_title).second, static_cast<Window>(None));
  XRaiseWindow(dpy.get(), place_of(main_title).second);
  XSync(dpy.get(), False);
  ASSERT_TRUE(main_above_mix());
  ASSERT_EQ(call("ui.set", {{"ui_scale", 1.0}})["ok"], true);
  for (int i = 0; i < 40 && size != json::array({1650.0, 1080.0}); ++i) size = mix_size();
  ASSERT_EQ(size, json::array({1650.0, 1080.0}));
  frames(2);
  EXPECT_TRUE(main_above_mix()) << "the scale change raised the Mix window";
  const json kick = track("Kick");
  ASSERT_TRUE(kick.is_object());
  ok("mix.mute", {{"tracks", json::array({kick["id"]})}, {"value", true}});
  // The strips' Mute buttons from the left: Kick's, then Snare's.
  std::vector<json> mutes;
  for (int i = 0; i < 40 && mutes.size() < 2; ++i) {
    mutes.clear();
    for (const auto& w : widgets())
      if (w.value("window", "main") == "mix" && w["label"] == "Mute" && w["kind"] == "button") mutes.push_back(w);
  }
  ASSERT_GE(mutes.size(), 2u);
  std::sort(mutes.begin(), mutes.end(), [](const json& a, const json& b) { return a["rect"][0] < b["rect"][0]; });
  ASSERT_EQ(mutes[0]["selected"], true) << "Kick is muted: " << json(mutes).dump();
  const json shot = call("ui.screenshot", {{"window", "mix"}, {"path", (exports_ / "mix-1.png").string()}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  Picture p;
  int channels = 0;
  unsigned char* pixels = stbi_load((exports_ / "mix-1.png").c_str(), &p.width, &p.height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  p.rgba.assign(pixels, pixels + static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
  stbi_image_free(pixels);
  ASSERT_EQ(p.width, 1650);
  constexpr unsigned kMuteLit = 0xe89428;  // the dark theme's lit Mute
  EXPECT_GT(share_of(p, mutes[0], kMuteLit), 0.5) << "Kick's Mute is drawn lit where it is listed";
  EXPECT_LT(share_of(p, mutes[1], kMuteLit), 0.05) << "Snare's is not";
}

TEST_F(InterfaceScale, DialogTextFieldsAreWideAtEveryScale) {
  const double pixels_wide = window_width();
  struct Dialog {
    const char* command;
    const char* kind;
    std::size_t fields;
  };
  const Dialog dialogs[] = {{"file.score_setup", "score_setup", 2}, {"session.new", "new_session", 1},
                            {"file.bounce_mix", "bounce", 1}};
  for (double scale : {0.75, 1.0, 1.5}) {
    scale_to(scale, pixels_wide);
    // The fields the windows behind show (a panel's search field).
    const auto text_fields = [&] {
      std::vector<json> out;
      for (const auto& w : widgets())
        if (w["kind"] == "text_edit") out.push_back(w);
      return out;
    };
    std::vector<json> behind = text_fields();
    const auto is_behind = [&](const json& w) {
      return std::any_of(behind.begin(), behind.end(), [&](const json& b) { return b["id"] == w["id"]; });
    };
    for (const Dialog& d : dialogs) {
      SCOPED_TRACE(testing::Message() << d.command << " at " << scale);
      const json r = call("ui.menu.invoke", {{"id", d.command}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      ASSERT_EQ(call("ui.inspect")["result"]["dialog"], d.kind);
      // The dialog's controls are listed from its second frame on.
      std::vector<json> fields;
      ASSERT_TRUE(eventually([&] {
        fields.clear();
        for (const json& w : text_fields())
          if (!is_behind(w)) fields.push_back(w);
        return fields.size() == d.fields;
      })) << fields.size() << " text fields";
      for (const json& f : fields)
        EXPECT_GE(f["rect"][2].get<double>() - f["rect"][0].get<double>(), 120.0) << f.dump();
      input_and_wait("ui.key", {{"key", "Escape"}});
      ASSERT_TRUE(call("ui.inspect")["result"]["dialog"].is_null());
    }
  }
}

}  // namespace
}  // namespace e2e_interface_scale_test
