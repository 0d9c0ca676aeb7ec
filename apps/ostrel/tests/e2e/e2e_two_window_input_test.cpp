// Input of the program's two native windows in the real program under a
// virtual X server, from a person's mouse and keyboard (xdotool, through the
// X server's test extension): a plug-in slider dragged in the main window
// while the separate Mix window has the keyboard focus (the X server then
// reports the drag's moves and release for the Mix window) stops where the
// button was released, and moving on changes nothing; keys typed in a burst
// edit the command palette's field as slow typing does; a track's name
// double-clicked and typed over at once keeps every character; and an undo
// that comes while a comments box still holds the keys takes the typing
// back.
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_two_window_input_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class TwoWindowInput : public CtlFixture {
 protected:
  TwoWindowInput() : CtlFixture("ostrel-e2e-two-window-input", {"xdotool", "xwininfo", "setxkbmap"}) {}

  // xdotool on the program's X server; its output.
  std::string xdotool(const std::string& args) {
    const auto r = test::run(x_env() + "xdotool " + args);
    EXPECT_TRUE(r.ok()) << args << ": " << r.out;
    return r.out;
  }
  // The id of the top-level window whose name ends with `suffix`.
  std::string window_ending(const std::string& suffix) {
    const auto r = test::run(x_env() + "xwininfo -root -tree");
    static const std::regex line(R"re(^\s+(0x[0-9a-f]+) "([^"]*)")re");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line) && m[2].str().size() >= suffix.size() &&
          m[2].str().compare(m[2].str().size() - suffix.size(), suffix.size(), suffix) == 0)
        return m[1];
    }
    ADD_FAILURE() << "no window ending " << suffix << " in\n" << r.out;
    return "0";
  }
  std::string main_window() { return window_ending("\u2014 Varnel"); }
  std::string mix_window() { return window_ending("\u2014  Mix"); }
  void open_mix_window() {
    ok("window.mix_separate", {{"value", true}});
    frames(3);
  }
  std::uint64_t new_track(const std::string& name) {
    return ok("track.new", {{"kind", "audio"}, {"name", name}})["tracks"][0].get<std::uint64_t>();
  }
  json full_track(std::uint64_t id) {
    const json session = ok("session.inspect", {{"detail", "full"}});
    for (const auto& t : session["tracks"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  std::string comments(std::uint64_t track) {
    return ok("track.inspect", {{"track", track}}).value("comments", std::string());
  }
  // The last control of this kind and label drawn in `window` (the newest
  // track's, where each track has one); null when none.
  json control(const std::string& window, const std::string& kind, const std::string& label) {
    json found;
    for (const auto& w : widgets())
      if (w.value("window", "main") == window && w["kind"] == kind && w["label"] == label) found = w;
    return found;
  }
};

TEST_F(TwoWindowInput, APlugInSliderDragEndsAtItsReleaseWhileTheMixWindowHasTheKeys) {
  const std::uint64_t eq = new_track("EQ");
  ok("mix.insert", {{"track", eq}, {"slot", 0}, {"plugin", "eq_7band"}});
  open_mix_window();
  ASSERT_EQ(call("ui.set", {{"plugin_windows", json::array({json::array({eq, 0})})}})["ok"], true);
  json slider;
  ASSERT_TRUE(eventually([&] { return !(slider = control("main", "slider", "Input")).is_null(); })) << widgets().dump();
  const auto gain = [&] { return full_track(eq)["inserts"][0]["params"]["input_gain"].get<double>(); };
  const double left = slider["rect"][0].get<double>(), right = slider["rect"][2].get<double>();
  const int y = static_cast<int>(cy(slider));
  const std::string main_id = main_window(), mix_id = mix_window();
  const auto move_to = [&](double x) {
    xdotool("mousemove --window " + main_id + " " + std::to_string(static_cast<int>(x)) + " " + std::to_string(y));
    frames(2);
  };

  // The Mix window takes the keyboard focus: the window system now grabs the
  // pointer for it when a button goes down in the main window.
  xdotool("windowfocus --sync " + mix_id);
  move_to(left + 0.2 * (right - left));
  xdotool("mousedown 1");
  frames(2);
  for (double f : {0.4, 0.6, 0.8}) move_to(left + f * (right - left));
  xdotool("mouseup 1");
  frames(3);
  const double at_release = gain();
  EXPECT_GT(at_release, 0.0) << "the drag followed the pointer to the right half";
  // Moving on with no button held changes nothing.
  for (double f : {0.95, 0.1, 0.5}) move_to(left + f * (right - left));
  frames(3);
  EXPECT_EQ(gain(), at_release);
  const json history = ok("engine.history");
  EXPECT_EQ(history["undo"].back(), "Set Plugin Parameter") << history.dump();
}

// With no window manager, the Mix window closing hands the keys back to the
// main window (they went to no window until a click before).
TEST_F(TwoWindowInput, TheMixWindowClosingHandsTheKeysBackToTheMainWindow) {
  open_mix_window();
  const std::string mix = mix_window(), main = main_window();
  xdotool("windowfocus --sync " + mix);
  ASSERT_EQ(std::stoul(xdotool("getwindowfocus"), nullptr, 10), std::stoul(mix, nullptr, 16));
  ok("window.mix_separate", {{"value", false}});
  frames(3);
  EXPECT_EQ(std::stoul(xdotool("getwindowfocus"), nullptr, 10), std::stoul(main, nullptr, 16));
  ok("ui.set", {{"show_search", true}});
  frames(3);
  xdotool("key Escape");
  EXPECT_TRUE(eventually([&] { return call("ui.inspect")["result"]["ui"]["show_search"] == false; },
                         std::chrono::seconds(10)))
      << "the Escape typed after the Mix window closed did not reach the palette";
}

TEST_F(TwoWindowInput, AKeyBurstInThePaletteFieldLosesNoKey) {
  ok("ui.set", {{"show_search", true}});
  frames(3);
  xdotool("windowfocus --sync " + main_window());
  // The palette's field: the control its query labels, at the top of the
  // palette (90 points down the main window).
  const auto query = [&]() -> std::optional<std::string> {
    for (const auto& w : widgets())
      if (w.value("window", "main") == "main" && w["kind"] == "text_edit" && w["rect"][1].get<double>() > 90 &&
          w["rect"][1].get<double>() < 140)
        return w["label"].get<std::string>();
    return std::nullopt;
  };
  // Ctrl+A and BackSpace 12 ms apart and with no pause at all, as xdotool
  // sends a chord: Ctrl goes up before A. Then with Ctrl's press surely in a
  // frame before the rest of the burst. Each twice, the timing of frames
  // differing each time.
  const std::vector<std::string> one_go{"key --delay 12 ctrl+a BackSpace"};
  const std::vector<std::string> no_pause{"key --delay 0 ctrl+a BackSpace"};
  const std::vector<std::string> ctrl_first{
      "keydown ctrl", "keydown --delay 0 a keyup --delay 0 ctrl keyup --delay 0 a key --delay 0 BackSpace"};
  const std::vector<std::vector<std::string>> bursts{one_go, one_go, no_pause, no_pause, ctrl_first, ctrl_first};
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.back());
    xdotool("type --delay 30 hello");
    ASSERT_TRUE(eventually([&] { return query() == "hello"; })) << query().value_or("(no field)");
    for (const auto& part : burst) {
      xdotool(part);
      frames(2);
    }
    frames(4);
    EXPECT_EQ(query(), "");
  }
}

// The keys a person presses for `text` on a US and Greek keyboard, as
// xdotool names them.
std::string keystrokes(const std::string& text) {
  static const std::map<std::string, std::string> greek{
      {"\u0394", "Greek_DELTA"},  {"\u03cd", "dead_acute Greek_upsilon"}, {"\u03bf", "Greek_omicron"},
      {"\u03a9", "Greek_OMEGA"},  {"\u03bc", "Greek_mu"},                 {"\u03ad", "dead_acute Greek_epsilon"},
      {"\u03b3", "Greek_gamma"},  {"\u03b1", "Greek_alpha"},              {"\u0393", "Greek_GAMMA"},
      {"\u03ac", "dead_acute Greek_alpha"}, {"\u03b2", "Greek_beta"},     {"\u039b", "Greek_LAMBDA"},
      {"\u03c1", "Greek_rho"}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    const std::string c = text.substr(i, n);
    i += n;
    const auto g = greek.find(c);
    out += (out.empty() ? "" : " ") + (c == " " ? std::string("space") : g != greek.end() ? g->second : c);
  }
  return out;
}

// Rename Track opened by a double click on the track's name in the Edit
// window and typed into at once, in one go of xdotool with no pause after
// the click: every name arrives whole, Greek ones too.
TEST_F(TwoWindowInput, RenameTrackTypedIntoAtOnceKeepsEveryCharacter) {
  const std::uint64_t id = new_track("Kick");
  frames(3);
  const std::string main_id = main_window();
  xdotool("windowfocus --sync " + main_id);
  // A keyboard with Greek letters beside the Latin ones, as a person typing
  // Greek has, an accented vowel typed as the acute accent's dead key and
  // the vowel. (xdotool's own typing of a letter the keyboard lacks maps a
  // spare key code to it for a moment, which races every client's reading
  // of the key.)
  const auto layout = test::run(x_env() + "setxkbmap -layout us,gr");
  ASSERT_TRUE(layout.ok()) << layout.out;
  frames(3);
  const std::vector<std::string> names{
      "Bass \u0394\u03cd\u03bf", "Bxyz Q", "\u03a9\u03bc\u03ad\u03b3\u03b1", "Snare Top", "\u0393\u03ac\u03bc\u03bc\u03b1 2",
      "Vox", "Pad \u03b1\u03b2", "Hat", "Kick In", "\u039b\u03cd\u03c1\u03b1"};
  std::string current = "Kick";
  int kept = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string& name = names[static_cast<std::size_t>(round) % names.size()];
    SCOPED_TRACE(name);
    json field;
    ASSERT_TRUE(eventually([&] { return !(field = control("main", "button", current)).is_null(); })) << current;
    xdotool("mousemove --window " + main_id + " " + std::to_string(static_cast<int>(cx(field))) + " " +
            std::to_string(static_cast<int>(cy(field))) + " click --repeat 2 --delay 40 1 key " +
            keystrokes(name));
    xdotool("key --delay 0 Return");
    std::string now;
    const bool renamed = eventually(
        [&] {
          now = ok("track.inspect", {{"track", id}}).value("name", std::string());
          return now != current && !call("ui.inspect")["result"]["dialog"].is_string();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(renamed) << now;
    EXPECT_EQ(now, name);
    kept += now == name ? 1 : 0;
    if (call("ui.inspect")["result"]["dialog"].is_string()) {
      xdotool("key Escape");
      frames(3);
    }
    current = now.empty() ? current : now;
  }
  EXPECT_EQ(kept, 20);
}

TEST_F(TwoWindowInput, UndoWhileACommentsBoxHoldsTheKeysTakesTheTypingBack) {
  struct Case {
    std::string name;
    std::string window;  // where the box is drawn
    std::function<void()> show;
  };
  const std::vector<Case> cases{
      {"the Edit window's Comments column", "main", [&] { ok("view.edit_comments"); }},
      {"a strip of the separate Mix window", "mix",
       [&] {
         ok("ui.set", {{"mix_views", json::array({"comments"})}});
         open_mix_window();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t track = new_track("Vox " + c.window);
    ok("track.comments", {{"track", track}, {"comments", "lead "}});
    c.show();
    frames(2);
    json box;
    ASSERT_TRUE(eventually([&] { return !(box = control(c.window, "text_edit", "Comments")).is_null(); }));
    const std::size_t before = undo_depth();
    input_and_wait("ui.click", {{"x", cx(box)}, {"y", cy(box)}, {"window", c.window}});
    input_and_wait("ui.key", {{"key", "End"}, {"window", c.window}});
    for (const char* ch : {"l", "o", "u", "d"}) input_and_wait("ui.text", {{"text", ch}, {"window", c.window}});
    ASSERT_EQ(comments(track), "lead loud");
    ASSERT_EQ(undo_depth(), before + 1);
    // The box still holds the keys.
    EXPECT_EQ(ok("edit.undo"), json({{"undo", true}}));
    frames(4);
    EXPECT_EQ(comments(track), "lead ");
    EXPECT_EQ(undo_depth(), before) << ok("engine.history").dump();
    ok("edit.redo");
    EXPECT_EQ(comments(track), "lead loud");
  }
}

}  // namespace
}  // namespace e2e_two_window_input_test
