// The main window and the separate Mix window on a desktop with a window
// manager (openbox on the virtual X server), driven with the X server's own
// pointer and keyboard (xdotool) and read back from the window manager's
// properties (xprop): both are plain top-level windows of one group led by
// the main window, the Mix window comes to the front when it opens and when
// it is asked for, a dialog asked in the Mix window brings the main window
// (restored when minimized) to the front and takes the keys of both, what a
// Mix strip opens and the tool windows asked for there open in the Mix
// window, the click that focuses a window acts, a stored size larger than the
// screen opens on it, and each window opens inside one monitor of two. A
// person's input is never held back: after a drag released outside the main
// window at any interface scale, and after a button held while its window
// closed. With another program active (or with no window manager, the X
// focus another client's), requests leave its focus and stacking alone.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_window_manager_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

constexpr const char* kMainTitle = "Midnight Groove \u2014 Varnel";
constexpr const char* kMixTitle = "Midnight Groove  \u2014  Mix";

// Where a window is on the screen, as xwininfo reports it (its drawing
// area) and the window manager's frame around it.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  int left = 0, right = 0, top = 0, bottom = 0;  // _NET_FRAME_EXTENTS
  bool viewable = false;
};

class WindowsUnderAWindowManager : public CtlFixture {
 protected:
  explicit WindowsUnderAWindowManager(const std::string& ui_json = {})
      : CtlFixture("ostrel-e2e-window-manager", {"openbox", "xdotool", "xprop", "xwininfo"}) {
    start_options_.args = {"--demo"};
    start_options_.window_manager = true;
    if (!ui_json.empty()) {
      std::filesystem::create_directories(tmp_ / "config");
      std::ofstream(tmp_ / "config" / "ui.json", std::ios::binary | std::ios::trunc) << ui_json;
    }
  }


  // The window of ours with this exact title; 0 while there is none.
  unsigned long window_named(const std::string& title) {
    const auto pid = program_.pid();
    if (!pid) return 0;
    std::istringstream in(x("xdotool search --pid " + std::to_string(*pid)).out);
    for (unsigned long id = 0; in >> id;)
      if (x("xdotool getwindowname " + std::to_string(id)).out == title + "\n") return id;
    return 0;
  }
  unsigned long main_window() { return window_named(kMainTitle); }
  unsigned long mix_window() { return window_named(kMixTitle); }

  // The window ids that an xprop line lists ("…: window id # 0x1, 0x2").
  std::vector<unsigned long> window_ids(const std::string& xprop_args) {
    const std::string out = x("xprop -notype " + xprop_args).out;
    std::vector<unsigned long> ids;
    static const std::regex hex("0x[0-9a-f]+");
    const auto at = out.find('#');
    if (at == std::string::npos) return ids;
    const std::string list = out.substr(at);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), hex); it != std::sregex_iterator(); ++it)
      ids.push_back(std::stoul(it->str(), nullptr, 16));
    return ids;
  }
  // The window on top of the window manager's stacking order.
  unsigned long top_window() {
    const auto ids = window_ids("-root _NET_CLIENT_LIST_STACKING");
    return ids.empty() ? 0 : ids.back();
  }
  unsigned long active_window() {
    const auto ids = window_ids("-root _NET_ACTIVE_WINDOW");
    return ids.empty() ? 0 : ids.front();
  }
  std::string property(unsigned long window, const std::string& name) {
    return x("xprop -id " + std::to_string(window) + " " + name).out;
  }
  bool minimized(unsigned long window) {
    return property(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  }
  Placement placement(unsigned long window) {
    Placement p;
    const std::string info = x("xwininfo -id " + std::to_string(window)).out;
    auto field = [&](const std::string& name) {
      std::smatch m;
      const std::regex re(name + ":\\s+(-?\\d+)");
      return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    p.x = field("Absolute upper-left X");
    p.y = field("Absolute upper-left Y");
    p.width = field("Width");
    p.height = field("Height");
    p.viewable = info.find("Map State: IsViewable") != std::string::npos;
    std::smatch m;
    const std::string extents = property(window, "_NET_FRAME_EXTENTS");
    if (std::regex_search(extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
      p.left = std::stoi(m[1]);
      p.right = std::stoi(m[2]);
      p.top = std::stoi(m[3]);
      p.bottom = std::stoi(m[4]);
    }
    return p;
  }

  // Input as the X server delivers a person's.
  void keys(const std::string& keys) { EXPECT_TRUE(x("xdotool key " + keys).ok()) << keys; }
  void click_at(unsigned long window, double x_in, double y_in) {
    const Placement p = placement(window);
    const int sx = p.x + static_cast<int>(x_in), sy = p.y + static_cast<int>(y_in);
    EXPECT_TRUE(x("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) + " click 1").ok());
  }

  // The controls of the frame drawn in `window` ("main" or "mix").
  std::vector<json> controls(const std::string& window) {
    std::vector<json> out;
    for (const auto& w : widgets())
      if (w.value("window", "main") == window) out.push_back(w);
    return out;
  }
  json dialog() { return call("ui.inspect")["result"]["dialog"]; }

  // The window, its frame included, lies on a screen of width x height
  // once the window manager has framed it.
  // The monitor of 1600 x 1000 (of monitors side by side) that holds the
  // whole window with its frame, or -1 when none does.
  int monitor_holding(unsigned long window) {
    const Placement p = placement(window);
    const int left = p.x - p.left, right = p.x + p.width + p.right;
    if (p.top <= 0 || p.y - p.top < 0 || p.y + p.height + p.bottom > 1000 || left < 0) return -1;
    return left / 1600 == (right - 1) / 1600 ? left / 1600 : -1;
  }
  void expect_on_the_screen(unsigned long window, int width, int height) {
    Placement p;
    EXPECT_TRUE(eventually([&] {
      p = placement(window);
      return p.top > 0 && p.x - p.left >= 0 && p.y - p.top >= 0 && p.x + p.width + p.right <= width &&
             p.y + p.height + p.bottom <= height;
    })) << p.x << "," << p.y << " " << p.width << "x" << p.height << " frame " << p.left << "," << p.right << ","
        << p.top << "," << p.bottom;
  }

  // Opens the Mix window and waits until the window manager shows it in
  // front with the keyboard focus; its window id.
  unsigned long open_separate_window() {
    ok("window.mix_separate", {{"value", true}});
    unsigned long mix = 0;
    EXPECT_TRUE(eventually([&] {
      mix = mix_window();
      return mix != 0 && top_window() == mix && active_window() == mix;
    })) << "stacking " << x("xprop -root _NET_CLIENT_LIST_STACKING").out << " active "
        << x("xprop -root _NET_ACTIVE_WINDOW").out;
    return mix;
  }
};

// Focus between the program's windows and another program's: a window of
// an X client of the test's own, which the window manager manages like any.
class FocusAmongPrograms : public WindowsUnderAWindowManager {
 protected:
  FocusAmongPrograms() : WindowsUnderAWindowManager(R"({"mix_separate": true})") {}

  // Opens the other program's window and waits until it is active.
  unsigned long other_program_window() {
    other_.emplace(*program_.pid());
    Display* d = other_->get();
    if (d == nullptr) return 0;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
    XStoreName(d, w, "Another Program");
    XMapWindow(d, w);
    XFlush(d);
    EXPECT_TRUE(x("xdotool windowactivate --sync " + std::to_string(w)).ok());
    EXPECT_TRUE(eventually([&] { return active_window() == w; })) << x("xprop -root _NET_ACTIVE_WINDOW").out;
    return w;
  }
  bool demands_attention(unsigned long window) {
    return property(window, "_NET_WM_STATE").find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
  }
  // Whether the recovery prompt is drawn.
  bool recovery_prompt_shown() {
    for (const auto& w : widgets())
      if (w["label"].get<std::string>().find("has unsaved changes from an earlier run") != std::string::npos) return true;
    return false;
  }

  std::optional<ProgramDisplay> other_;
};

TEST_F(FocusAmongPrograms, TheRecoveryPromptComesUpInFrontWithTheKeys) {
  // Unsaved work left by a termination signal.
  ASSERT_TRUE(eventually([&] { return mix_window() != 0; }));
  ok("track.new", {{"kind", "audio"}, {"name", "Unsaved"}});
  const auto pid = program_.pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(program_.child().wait_exit(std::chrono::seconds(30)).has_value());

  // The next start, with the Mix window of its own again: the prompt shows
  // in the main window, in front with the keys, and Escape typed there
  // closes it.
  const std::string error = program_.start(tmp_.path(), tmp_ / "config", start_options_);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(eventually([&] { return recovery_prompt_shown(); }));
  unsigned long main = 0, mix = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && (mix = mix_window()) != 0; }));
  EXPECT_TRUE(eventually([&] { return active_window() == main && top_window() == main; }))
      << "active " << active_window() << " main " << main << " mix " << mix;
  keys("Escape");
  EXPECT_TRUE(eventually([&] { return !recovery_prompt_shown(); }));
  EXPECT_TRUE(program_.child().running());
}

TEST_F(FocusAmongPrograms, AfterADialogAskedInTheMixWindowTheMixWindowHasTheKeysAgain) {
  unsigned long mix = 0;
  ASSERT_TRUE(eventually([&] { return (mix = mix_window()) != 0; }));
  ok("window.mix");
  ASSERT_TRUE(eventually([&] { return active_window() == mix; }));
  const unsigned long main = main_window();
  // Twice: the second dialog is asked from the window the first gave back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    keys("ctrl+n");
    ASSERT_TRUE(eventually([&] { return dialog() == "new_session"; }));
    EXPECT_TRUE(eventually([&] { return active_window() == main && top_window() == main; }));
    keys("Escape");
    EXPECT_TRUE(eventually([&] { return dialog().is_null(); }));
    EXPECT_TRUE(eventually([&] { return active_window() == mix && top_window() == mix; }))
        << "active " << active_window() << " main " << main << " mix " << mix;
  }
}

TEST_F(FocusAmongPrograms, ARequestLeavesAnotherProgramsFocusAndAsksForAttention) {
  unsigned long mix = 0;
  ASSERT_TRUE(eventually([&] { return (mix = mix_window()) != 0; }));
  const unsigned long main = main_window();
  const unsigned long other = other_program_window();
  ASSERT_NE(other, 0u);
  // A dialog and the Mix window asked for by a client.
  input_and_wait("ui.key", {{"key", "N"}, {"ctrl", true}});
  ASSERT_TRUE(eventually([&] { return dialog() == "new_session"; }));
  EXPECT_TRUE(eventually([&] { return demands_attention(main); })) << property(main, "_NET_WM_STATE");
  input_and_wait("ui.key", {{"key", "Escape"}});
  ASSERT_TRUE(eventually([&] { return dialog().is_null(); }));
  // Nothing is left to attend to, in either window.
  EXPECT_TRUE(eventually([&] { return !demands_attention(main); })) << property(main, "_NET_WM_STATE");
  EXPECT_FALSE(demands_attention(mix)) << property(mix, "_NET_WM_STATE");
  ok("window.mix");
  EXPECT_TRUE(eventually([&] { return demands_attention(mix); })) << property(mix, "_NET_WM_STATE");
  frames(5);
  EXPECT_EQ(active_window(), other);
  // A person's click in the main window takes the focus there.
  const Placement m = placement(main);
  click_at(main, m.width / 2.0, m.height - 60.0);
  EXPECT_TRUE(eventually([&] { return active_window() == main; }));
}

TEST_F(WindowsUnderAWindowManager, AMixWindowARequestOpensLeavesAnotherProgramsFocus) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && active_window() == main; }));
  ProgramDisplay other(*program_.pid());
  ASSERT_TRUE(other);
  Display* d = other.get();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XStoreName(d, w, "Another Program");
  XMapWindow(d, w);
  XFlush(d);
  ASSERT_TRUE(x("xdotool windowactivate --sync " + std::to_string(w)).ok());
  ASSERT_TRUE(eventually([&] { return active_window() == w; }));
  ASSERT_EQ(call("ui.set", {{"mix_separate", true}})["ok"], true);
  unsigned long mix = 0;
  ASSERT_TRUE(eventually([&] { return (mix = mix_window()) != 0 && placement(mix).viewable; }));
  frames(10);
  EXPECT_EQ(active_window(), w) << "the Mix window took the focus";
  // It opened below the other program's window, which stays over it.
  const std::vector<unsigned long> stacking = window_ids("-root _NET_CLIENT_LIST_STACKING");
  const auto at = [&](unsigned long id) { return std::find(stacking.begin(), stacking.end(), id) - stacking.begin(); };
  EXPECT_LT(at(mix), at(w)) << x("xprop -root _NET_CLIENT_LIST_STACKING").out << " mix " << mix << " other " << w;
  EXPECT_TRUE(eventually([&] {
    return property(mix, "_NET_WM_STATE").find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
  })) << property(mix, "_NET_WM_STATE");
  XDestroyWindow(d, w);
  XSync(d, False);
}

class MaximizedMainWindow : public WindowsUnderAWindowManager {
 protected:
  MaximizedMainWindow() : WindowsUnderAWindowManager(R"({"window_maximized": true})") {}
};

TEST_F(MaximizedMainWindow, TheMixWindowComesToTheFrontWhenItOpensAndWhenAskedFor) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && active_window() == main; }));
  EXPECT_TRUE(eventually([&] {
    return property(main, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  })) << property(main, "_NET_WM_STATE");
  const unsigned long mix = open_separate_window();
  ASSERT_NE(mix, 0u);

  // Plain top-level windows of one group, led by the main window.
  for (const unsigned long w : {main, mix}) {
    EXPECT_NE(property(w, "WM_TRANSIENT_FOR").find("not found"), std::string::npos) << property(w, "WM_TRANSIENT_FOR");
    std::smatch m;
    const std::string hints = property(w, "WM_HINTS");
    ASSERT_TRUE(std::regex_search(hints, m, std::regex("window id # of group leader: (0x[0-9a-f]+)"))) << hints;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), main) << hints;
  }

  // A click on the maximized main window brings it over the Mix window;
  // the Mix window asked for comes back over it.
  const Placement m = placement(main);
  click_at(main, m.width / 2.0, m.height - 60.0);
  ASSERT_TRUE(eventually([&] { return top_window() == main && active_window() == main; }));
  ok("window.mix");
  EXPECT_TRUE(eventually([&] { return top_window() == mix && active_window() == mix; }))
      << x("xprop -root _NET_CLIENT_LIST_STACKING").out;
}

TEST_F(WindowsUnderAWindowManager, ADialogAskedInTheMixWindowComesToTheFrontAndTakesItsKeys) {
  const unsigned long mix = open_separate_window();
  const unsigned long main = main_window();
  ASSERT_NE(mix, 0u);

  // Ctrl+N typed in the Mix window: New Session, in the main window, which
  // comes to the front with the keyboard focus.
  keys("ctrl+n");
  ASSERT_TRUE(eventually([&] { return dialog() == "new_session"; }));
  EXPECT_TRUE(eventually([&] { return top_window() == main && active_window() == main; }))
      << x("xprop -root _NET_CLIENT_LIST_STACKING").out;

  // Switched to the Mix window while the dialog is open (as a taskbar
  // does), the main window with its dialog comes back to the front.
  ASSERT_TRUE(x("xdotool windowactivate " + std::to_string(mix)).ok());
  EXPECT_TRUE(eventually([&] { return top_window() == main && active_window() == main; }))
      << x("xprop -root _NET_CLIENT_LIST_STACKING").out;
  EXPECT_EQ(dialog(), "new_session");
  // Escape typed in the Mix window cancels the dialog.
  input_and_wait("ui.key", {{"key", "Escape"}, {"window", "mix"}});
  EXPECT_TRUE(eventually([&] { return dialog().is_null(); }));

  // Quitting from the Mix window with unsaved changes: the prompt comes to
  // the front with the main window, and Escape there keeps the program.
  ok("track.new", {{"name", "Unsaved"}});
  ok("window.mix");
  ASSERT_TRUE(eventually([&] { return top_window() == mix && active_window() == mix; }));
  keys("ctrl+q");
  ASSERT_TRUE(eventually([&] { return dialog() == "save_changes"; }));
  EXPECT_TRUE(eventually([&] { return top_window() == main && active_window() == main; }));
  input_and_wait("ui.key", {{"key", "Escape"}, {"window", "mix"}});
  EXPECT_TRUE(eventually([&] { return dialog().is_null(); }));
  EXPECT_TRUE(program_.child().running());
}

TEST_F(WindowsUnderAWindowManager, WithTheMainWindowMinimizedADialogAskedInTheMixWindowRestoresIt) {
  const unsigned long mix = open_separate_window();
  const unsigned long main = main_window();
  ASSERT_NE(mix, 0u);
  ASSERT_TRUE(x("xdotool windowminimize " + std::to_string(main)).ok());
  ASSERT_TRUE(eventually([&] { return minimized(main); }));
  ok("window.mix");
  ASSERT_TRUE(eventually([&] { return active_window() == mix; }));

  // Ctrl+Shift+N typed in the Mix window: New Tracks in the main window,
  // restored, in front, with the keys.
  const std::size_t tracks = ok("session.inspect")["tracks"].size();
  keys("ctrl+shift+n");
  ASSERT_TRUE(eventually([&] { return dialog() == "new_tracks"; }));
  EXPECT_TRUE(eventually([&] { return !minimized(main) && placement(main).viewable && active_window() == main; }))
      << property(main, "_NET_WM_STATE");
  // Enter typed in the Mix window confirms it as in the main window.
  input_and_wait("ui.key", {{"key", "Enter"}, {"window", "mix"}});
  EXPECT_TRUE(eventually([&] { return dialog().is_null(); }));
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), tracks + 1);
}

TEST_F(WindowsUnderAWindowManager, APlugInWindowOpenedFromAMixStripOpensInTheMixWindow) {
  const json kick = track("Kick");
  ASSERT_FALSE(kick.is_null());
  ok("mix.insert", {{"track", kick["id"]}, {"slot", 0}, {"plugin", "eq_7band"}});
  open_separate_window();
  // The Kick strip's first insert slot, clicked in the Mix window.
  std::optional<json> slot;
  const std::vector<json> mix = controls("mix");
  for (const auto& w : mix)
    if (w["kind"] == "label" && w["label"].get<std::string>().find("EQ") != std::string::npos && !slot) slot = w;
  ASSERT_TRUE(slot.has_value()) << json(mix).dump();
  input_and_wait("ui.click", {{"x", cx(*slot)}, {"y", cy(*slot)}, {"window", "mix"}});
  // Its window is drawn in the Mix window, inside it, and nowhere else.
  json close_button;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : widgets())
      if (w["label"].get<std::string>().starts_with("Close Kick \u00b7 a \u00b7 ")) close_button = w;
    return !close_button.is_null();
  }));
  EXPECT_EQ(close_button.value("window", "main"), "mix") << close_button.dump();
  const auto size = call("ui.inspect")["result"]["mix_window_size"];
  EXPECT_GE(close_button["rect"][0].get<double>(), 0.0);
  EXPECT_LE(close_button["rect"][2].get<double>(), size[0].get<double>());
}

TEST_F(WindowsUnderAWindowManager, ToolWindowsAskedForInTheMixWindowOpenInIt) {
  const unsigned long mix = open_separate_window();
  ASSERT_NE(mix, 0u);
  // Transport by its shortcut typed at the Mix window, Video by its
  // shortcut queued to the Mix window.
  keys("ctrl+1");
  input_and_wait("ui.key", {{"key", "9"}, {"ctrl", true}, {"window", "mix"}});
  const json size = call("ui.inspect")["result"]["mix_window_size"];
  for (const std::string title : {"Transport", "Video"}) {
    SCOPED_TRACE(title);
    std::vector<json> closes;
    ASSERT_TRUE(eventually([&] {
      closes.clear();
      for (const auto& w : widgets())
        if (w["label"] == "Close " + title) closes.push_back(w);
      return !closes.empty();
    }));
    // Listed once, in the Mix window and inside it.
    ASSERT_EQ(closes.size(), 1u) << json(closes).dump();
    EXPECT_EQ(closes[0].value("window", "main"), "mix") << closes[0].dump();
    EXPECT_GE(closes[0]["rect"][0].get<double>(), 0.0);
    EXPECT_LE(closes[0]["rect"][2].get<double>(), size[0].get<double>());
    EXPECT_LE(closes[0]["rect"][3].get<double>(), size[1].get<double>());
  }
  // Its controls answer there: the Transport window's play button starts
  // playback.
  std::optional<json> play;
  for (const auto& w : controls("mix"))
    if (w["kind"] == "button" && w["label"] == "transport.play" && !play) play = w;
  ASSERT_TRUE(play.has_value());
  input_and_wait("ui.click", {{"x", cx(*play)}, {"y", cy(*play)}, {"window", "mix"}});
  EXPECT_TRUE(eventually([&] { return call("ui.inspect")["result"]["playing"] == true; }));
}

class SideBySide : public WindowsUnderAWindowManager {
 protected:
  SideBySide() { start_options_.screen = "2800x1100x24"; }
};

TEST_F(SideBySide, TheClickThatFocusesAWindowActs) {
  const unsigned long mix = open_separate_window();
  const unsigned long main = main_window();
  ASSERT_NE(mix, 0u);
  // The two windows side by side, as on two monitors.
  ASSERT_TRUE(x("xdotool windowmove " + std::to_string(main) + " 0 0").ok());
  ASSERT_TRUE(x("xdotool windowmove " + std::to_string(mix) + " 1650 0").ok());
  ASSERT_TRUE(eventually([&] { return placement(main).x < 10 && placement(mix).x >= 1650; }));
  // Work in the main window first: a click on its empty track area.
  const Placement m = placement(main);
  click_at(main, m.width / 2.0, m.height - 60.0);
  ASSERT_TRUE(eventually([&] { return active_window() == main; }));

  // One real click on a strip's name in the unfocused Mix window selects
  // that track.
  const std::vector<json> mix_controls = controls("mix");
  std::optional<json> snare;
  for (const auto& w : mix_controls)
    if (w["kind"] == "button" && w["label"] == "Snare" && !snare) snare = w;
  ASSERT_TRUE(snare.has_value()) << json(mix_controls).dump();
  const std::uint64_t snare_id = track("Snare")["id"].get<std::uint64_t>();
  click_at(mix, cx(*snare), cy(*snare));
  EXPECT_TRUE(eventually([&] { return selection() == std::vector<std::uint64_t>{snare_id}; }))
      << ok("session.inspect")["selection"].dump();
  EXPECT_EQ(active_window(), mix);

  // One real click on a menu title of the unfocused main window opens it.
  std::optional<json> title;
  for (const auto& w : controls("main"))
    if (w["kind"] == "button" && w["label"] == "\u6587\u4ef6" && !title) title = w;  // the File menu
  ASSERT_TRUE(title.has_value());
  // The menu's entries show (they cover some controls, so count labels, not controls).
  std::set<std::string> before;
  for (const auto& w : controls("main")) before.insert(w["label"].get<std::string>());
  click_at(main, cx(*title), cy(*title));
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : controls("main"))
      if (!before.contains(w["label"].get<std::string>())) return true;
    return false;
  })) << title->dump();
  EXPECT_EQ(active_window(), main);
}

class StoredWindowSize : public WindowsUnderAWindowManager {
 protected:
  StoredWindowSize() : WindowsUnderAWindowManager(R"({"window_size": [1200.0, 800.0]})") {}
};

TEST_F(StoredWindowSize, AMaximizedWindowStaysMaximizedAcrossAMinimizeAndKeepsItsSize) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && active_window() == main; }));
  {
    // Closed before the X server ends with the program.
    ProgramDisplay d(*program_.pid());
    ASSERT_TRUE(d);
    const long add = 1;
    ask_window_manager(d.get(), main, "_NET_WM_STATE",
                       {add, static_cast<long>(XInternAtom(d.get(), "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                        static_cast<long>(XInternAtom(d.get(), "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 1, 0});
  }
  ASSERT_TRUE(eventually([&] { return placement(main).width > 1800; }));
  ASSERT_TRUE(x("xdotool windowminimize " + std::to_string(main)).ok());
  ASSERT_TRUE(eventually([&] { return minimized(main); }));
  frames(5);
  ASSERT_TRUE(x("xdotool windowactivate " + std::to_string(main)).ok());
  ASSERT_TRUE(eventually([&] { return !minimized(main) && active_window() == main; }));
  EXPECT_NE(property(main, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
  frames(5);
  ok("app.quit");
  ASSERT_TRUE(program_.child().wait_exit(std::chrono::seconds(30)).has_value());
  const json saved = json::parse(test::read_text(tmp_ / "config" / "ui.json"));
  EXPECT_EQ(saved["window_maximized"], true) << saved.dump();
  EXPECT_EQ(saved["window_size"], json::array({1200.0, 800.0})) << saved.dump();
}

class LargeStoredWindowSize : public WindowsUnderAWindowManager {
 protected:
  LargeStoredWindowSize() : WindowsUnderAWindowManager(R"({"window_size": [3000.0, 2000.0]})") {}
};

// The default size, as high as the screen: two monitors of 1600 x 1000 side
// by side that the window system reports as one screen.
class ScreenAsHighAsTheWindow : public WindowsUnderAWindowManager {
 protected:
  ScreenAsHighAsTheWindow() { start_options_.screen = "3200x1000x24"; }
};

// Two monitors of 1600 x 1000 side by side and the default size, as large
// as one of them.
class TwoMonitors : public WindowsUnderAWindowManager {
 protected:
  TwoMonitors() : WindowsUnderAWindowManager(R"({"window_size": [1600.0, 1000.0]})") {
    start_options_.monitors = 2;
    tools_.push_back("xrandr");
    tools_.push_back("xdpyinfo");
    tools_.push_back("Xorg");
  }
};

TEST_F(TwoMonitors, EachWindowOpensInsideOneMonitor) {
  ASSERT_EQ(x("xrandr --listmonitors").out.rfind("Monitors: 2", 0), 0u) << x("xrandr --listmonitors").out;
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && placement(main).viewable; }));
  int main_monitor = -1;
  EXPECT_TRUE(eventually([&] { return (main_monitor = monitor_holding(main)) >= 0; }))
      << "the main window lies across the monitors or below them: " << placement(main).x << ","
      << placement(main).y << " " << placement(main).width << "x" << placement(main).height;
  const unsigned long mix = open_separate_window();
  // No room beside the main window on its monitor: the Mix window opens on the other.
  int mix_monitor = -1;
  EXPECT_TRUE(eventually([&] { return (mix_monitor = monitor_holding(mix)) >= 0; }))
      << "the Mix window lies across the monitors: " << placement(mix).x << "," << placement(mix).y;
  EXPECT_NE(mix_monitor, main_monitor);
}

TEST_F(LargeStoredWindowSize, TheWindowsOpenInsideTheScreen) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && placement(main).viewable; }));
  const unsigned long mix = open_separate_window();
  for (const unsigned long w : {main, mix}) expect_on_the_screen(w, 1920, 1200);
  EXPECT_GE(placement(main).width, 1600) << "cut only as far as the screen needs";
}

TEST_F(ScreenAsHighAsTheWindow, TheWindowsOpenInsideTheScreen) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && placement(main).viewable; }));
  const unsigned long mix = open_separate_window();
  for (const unsigned long w : {main, mix}) expect_on_the_screen(w, 3200, 1000);
  EXPECT_EQ(placement(main).width, 1600);
}

// A person's drag in the Edit window released outside the main window's
// drawing area, at each interface scale: the click and the keys typed next
// act at once (Ctrl+Shift+N opens New Tracks, Escape closes it).
TEST_F(WindowsUnderAWindowManager, AfterADragReleasedOutsideTheWindowTheNextClickAndKeysAct) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && active_window() == main; }));
  const auto move_to = [&](int sx, int sy) {
    EXPECT_TRUE(x("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy)).ok());
    frames(2);
  };
  for (const double scale : {0.75, 1.0, 1.5}) {
    ASSERT_EQ(call("ui.set", {{"ui_scale", scale}})["ok"], true);
    frames(3);
    Placement p;
    ASSERT_TRUE(eventually([&] {
      p = placement(main);
      return p.viewable && p.top > 0 && p.height > 620;
    }));
    struct Release {
      const char* where;
      int x, y;  // on the screen
    };
    const Release releases[] = {
        {"title bar", p.x + 500, p.y - p.top / 2},
        {"above", p.x + 500, p.y - p.top - 40},
        {"left", p.x - p.left - 40, p.y + 300},
        {"right", p.x + p.width + p.right + 40, p.y + 300},
        {"below", p.x + 500, p.y + p.height + p.bottom + 40},
    };
    for (const Release& r : releases) {
      SCOPED_TRACE(testing::Message() << r.where << " at scale " << scale);
      const int from_x = p.x + 500, from_y = p.y + 600;
      move_to(from_x, from_y);
      ASSERT_TRUE(x("xdotool mousedown 1").ok());
      frames(2);
      for (int step = 1; step <= 4; ++step) move_to(from_x + (r.x - from_x) * step / 4, from_y + (r.y - from_y) * step / 4);
      ASSERT_TRUE(x("xdotool mouseup 1").ok());
      frames(2);
      // A click on the Edit window's empty track area, then the keys.
      click_at(main, p.width / 2.0, p.height - 60.0);
      keys("ctrl+shift+n");
      EXPECT_TRUE(eventually([&] { return dialog() == "new_tracks"; }, std::chrono::seconds(10))) << dialog().dump();
      keys("Escape");
      ASSERT_TRUE(eventually([&] { return dialog().is_null(); })) << dialog().dump();
    }
  }
}

// A fader of the Mix window held while that window closes (by the window
// manager, or by a request): once the button is let go, over the main window
// or over no window of the program, the next click on a strip's Mute, in the
// main window that now shows the Mix view, toggles it.
TEST_F(WindowsUnderAWindowManager, AButtonHeldWhileItsWindowClosesLeavesTheNextClickWhole) {
  const auto strip_control = [&](const std::string& window, const std::string& label, const std::string& kind) {
    std::optional<json> found;
    for (const auto& w : controls(window))
      if (w["label"] == label && (kind.empty() || w["kind"] == kind) && !found) found = w;
    return found;
  };
  const auto muted = [&] {
    const json session = ok("session.inspect");
    for (const auto& t : session["tracks"])
      if (t.value("mute", false)) return true;
    return false;
  };
  const auto move = [&](int sx, int sy) {
    EXPECT_TRUE(x("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy)).ok());
    frames(2);
  };
  struct Case {
    const char* what;
    bool by_request;
    bool over_main;  // the release made over the main window, else over the desktop
  };
  const Case cases[] = {
      {"closed by the window manager, released over the desktop", false, false},
      {"closed by a request, released over the desktop", true, false},
      {"closed by the window manager, released over the main window", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned long mix = open_separate_window();
    ASSERT_NE(mix, 0u);
    const unsigned long main = main_window();
    const std::optional<json> fader = strip_control("mix", "Volume", "slider");
    ASSERT_TRUE(fader.has_value());
    const Placement m = placement(mix);
    const int fx = m.x + static_cast<int>(cx(*fader)), fy = m.y + static_cast<int>((*fader)["rect"][1].get<double>()) + 20;
    move(fx, fy);
    ASSERT_TRUE(x("xdotool mousedown 1").ok());
    frames(2);
    move(fx, fy + 30);
    if (c.by_request) ASSERT_EQ(call("ui.set", {{"mix_separate", false}})["ok"], true);
    else keys("alt+F4");
    ASSERT_TRUE(eventually([&] { return mix_window() == 0; }));
    frames(2);
    const Placement p = placement(main);
    if (c.over_main) move(p.x + p.width / 2, p.y + p.height - 60);
    else move(p.x + p.width + p.right + 20, p.y + p.height / 2);
    ASSERT_TRUE(x("xdotool mouseup 1").ok());
    frames(3);
    std::optional<json> mute;
    ASSERT_TRUE(eventually([&] { return (mute = strip_control("main", "Mute", "")).has_value(); }));
    const bool before = muted();
    click_at(main, cx(*mute), cy(*mute));
    EXPECT_TRUE(eventually([&] { return muted() != before; }, std::chrono::seconds(10))) << mute->dump();
  }
}

// With no window manager on the X server, or only a name one left on the
// root when it ended, the keys are where the X focus is: while another
// client holds it, a request's key and a request for the Mix window leave
// it there.
class NoWindowManager : public WindowsUnderAWindowManager, public ::testing::WithParamInterface<bool> {
 protected:
  NoWindowManager() : WindowsUnderAWindowManager(R"({"mix_separate": true})") { start_options_.window_manager = false; }

  // With the parameter set, the name a window manager leaves on the root
  // when it is killed: a window that no longer exists.
  static void leave_a_stale_name(Display* d) {
    if (!GetParam()) return;
    const Window root = DefaultRootWindow(d);
    const Window gone = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&gone), 1);
    XDestroyWindow(d, gone);
  }
  static Window x_focus(Display* d) {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    return f;
  }
};

TEST_P(NoWindowManager, ARequestLeavesTheFocusWithAnotherClient) {
  ASSERT_TRUE(eventually([&] { return main_window() != 0 && mix_window() != 0; }));
  ProgramDisplay other(*program_.pid());
  ASSERT_TRUE(other);
  Display* d = other.get();
  const Window root = DefaultRootWindow(d);
  leave_a_stale_name(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 400, 300, 0, 0, 0);
  XStoreName(d, w, "Another Program");
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  const auto focus = [&] { return x_focus(d); };
  ASSERT_EQ(focus(), w);
  input_and_wait("ui.key", {{"key", "N"}, {"ctrl", true}});
  ASSERT_TRUE(eventually([&] { return dialog() == "new_session"; }));
  frames(5);
  EXPECT_EQ(focus(), w) << "the dialog took the focus";
  input_and_wait("ui.key", {{"key", "Escape"}});
  ASSERT_TRUE(eventually([&] { return dialog().is_null(); }));
  ok("window.mix");
  frames(5);
  EXPECT_EQ(focus(), w) << "the Mix window took the focus";
  // The Mix window closed and opened again by a request.
  ASSERT_EQ(call("ui.set", {{"mix_separate", false}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return mix_window() == 0; }));
  ASSERT_EQ(call("ui.set", {{"mix_separate", true}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return mix_window() != 0; }));
  frames(5);
  EXPECT_EQ(focus(), w) << "the opened Mix window took the focus";
  XDestroyWindow(d, w);
  XSync(d, False);
}

// With no window manager to give the focus on a click, a person's click in
// one of the program's windows gives it the keys; and a dialog a request
// opens takes them from the Mix window that took them just before.
TEST_P(NoWindowManager, APersonsClickTakesTheKeysAndADialogTakesThemFromTheMixWindow) {
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0 && mix_window() != 0 && placement(main).viewable; }));
  ProgramDisplay other(*program_.pid());
  ASSERT_TRUE(other);
  Display* d = other.get();
  const Window root = DefaultRootWindow(d);
  leave_a_stale_name(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 200, 150, 0, 0, 0);
  XMapRaised(d, w);
  XSync(d, False);
  const auto focus = [&] { return x_focus(d); };
  const Placement p = placement(main);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_EQ(focus(), w);
    click_at(main, p.width / 2.0, p.height - 60.0);
    EXPECT_TRUE(eventually([&] { return focus() == main; }, std::chrono::seconds(1))) << "the click left the keys";
    keys("ctrl+shift+n");
    EXPECT_TRUE(eventually([&] { return dialog() == "new_tracks"; }, std::chrono::seconds(10))) << dialog().dump();
    keys("Escape");
    ASSERT_TRUE(eventually([&] { return dialog().is_null(); })) << dialog().dump();
  }
  // The Mix window opened again by a request while the program holds the
  // keys takes them; a dialog a request opens then takes them for the main
  // window, where it is drawn.
  ASSERT_EQ(call("ui.set", {{"mix_separate", false}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return mix_window() == 0; }));
  ASSERT_EQ(call("ui.set", {{"mix_separate", true}})["ok"], true);
  unsigned long mix = 0;
  ASSERT_TRUE(eventually([&] { return (mix = mix_window()) != 0 && focus() == mix; })) << focus();
  input_and_wait("ui.key", {{"key", "N"}, {"ctrl", true}});
  ASSERT_TRUE(eventually([&] { return dialog() == "new_session"; }));
  EXPECT_TRUE(eventually([&] { return focus() == main; }, std::chrono::seconds(1))) << "the keys stayed with " << focus();
  input_and_wait("ui.key", {{"key", "Escape"}});
  XDestroyWindow(d, w);
  XSync(d, False);
}

INSTANTIATE_TEST_SUITE_P(StaleName, NoWindowManager, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StaleNameOnTheRoot" : "NothingOnTheRoot"; });

}  // namespace
}  // namespace e2e_window_manager_test
