// The interface scale over the control port, on the real program: after
// `ui.set` of 1.5 the whole window is drawn 1.5 times as large (the Edit
// toolbar and the track headers take 1.5 times their share of the window),
// `ui.inspect` and synthetic input speak points, so a click at a control's
// inspected centre still lands on it, and screenshots keep the window's
// pixels. A click of the X server's own pointer lands where the window
// shows the control too. Dialog text fields stay wide at every scale.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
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
