// The keyboard focus across the program's windows: a modal dialog brings the
// main window forward as it opens and whenever another window of the
// program takes the keys, and gives them back where it was asked when it
// closes; only a person's own input takes the focus from another program.
#include "window_focus.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace window_focus_test {

using namespace ostrel::app;

namespace {

constexpr WindowFocus::WindowId kMain = 3, kMix = 9;

struct Desktop {
  std::optional<WindowFocus::WindowId> focused = kMain;
  WindowFocus::Clock::time_point now{};
  bool minimized = false, another_program = false;
  std::vector<std::pair<WindowFocus::WindowId, WindowFocus::Ask>> asked;

  WindowFocus::Desktop callbacks() {
    WindowFocus::Desktop d;
    d.focused = [this] { return focused; };
    d.minimized = [this](WindowFocus::WindowId) { return minimized; };
    d.another_program_active = [this] { return another_program; };
    d.ask = [this](WindowFocus::WindowId w, WindowFocus::Ask a) { asked.emplace_back(w, a); };
    d.now = [this] { return now; };
    return d;
  }
};

TEST(WindowFocus, AModalBringsTheMainWindowForwardAndGivesTheKeysBackWhereItWasAsked) {
  Desktop desktop;
  WindowFocus focus(kMain, desktop.callbacks());
  focus.add(kMix);
  using A = WindowFocus::Ask;
  struct Frame {
    const char* what;
    bool modal;
    std::optional<WindowFocus::WindowId> focused;
    std::vector<std::pair<WindowFocus::WindowId, A>> asked;  // in this frame
  };
  const Frame frames[] = {
      {"no modal", false, kMix, {}},
      {"a modal opens, asked in the Mix window", true, kMix, {{kMain, A::Activate}}},
      {"the main window has the keys", true, kMain, {}},
      {"the Mix window takes the keys back", true, kMix, {{kMain, A::Activate}}},
      {"and keeps them: asked once", true, kMix, {}},
      {"the main window has them again", true, kMain, {}},
      {"the modal closes: the Mix window has them again", false, kMain, {{kMix, A::Activate}}},
      {"a modal asked in the main window, in front already", true, kMain, {}},
      {"closes: the main window keeps the keys", false, kMain, {}},
  };
  for (const auto& f : frames) {
    desktop.focused = f.focused;
    desktop.asked.clear();
    focus.modal(f.modal);
    focus.frame_ended();
    EXPECT_EQ(desktop.asked, f.asked) << f.what;
  }
  // Closed while a modal asked there is open: nothing comes back to it.
  desktop.focused = kMix;
  focus.modal(true);
  focus.forget(kMix);
  desktop.focused = kMain;
  desktop.asked.clear();
  focus.modal(false);
  EXPECT_TRUE(desktop.asked.empty());
}

// A window manager may pass over a request made while it still moves the
// focus: as long as the Mix window keeps the keys under a modal, the main
// window is asked for again every half second, however often or seldom
// frames come, and each frame says how soon the next must come to ask.
TEST(WindowFocus, UnderAModalTheMainWindowIsAskedForAgainEveryHalfSecondWhileAnotherKeepsTheKeys) {
  using std::chrono::milliseconds;
  struct Case {
    int frame_ms;
    std::vector<int> asked_at;  // milliseconds since the Mix window took the keys
  };
  // The first ask when the Mix window takes the keys, then one on the first
  // frame at least half a second after the last.
  const Case cases[] = {{16, {0, 512, 1024, 1536}}, {170, {0, 510, 1020, 1530}}, {400, {0, 800, 1600}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_ms);
    Desktop desktop;
    WindowFocus focus(kMain, desktop.callbacks());
    focus.add(kMix);
    desktop.focused = kMain;
    focus.modal(true);
    desktop.focused = kMix;
    std::vector<int> asked_at;
    for (int t = 0; t <= 1700; t += c.frame_ms) {
      desktop.now = WindowFocus::Clock::time_point{} + milliseconds(t);
      desktop.asked.clear();
      const std::optional<WindowFocus::Clock::duration> next = focus.modal(true);
      focus.frame_ended();
      if (!desktop.asked.empty()) asked_at.push_back(t);
      ASSERT_TRUE(next.has_value());
      EXPECT_LE(*next, milliseconds(500));
    }
    EXPECT_EQ(asked_at, c.asked_at);
    // The main window has the keys: nothing more to ask, no frame needed.
    desktop.focused = kMain;
    EXPECT_FALSE(focus.modal(true).has_value());
  }
}

// A demand for attention lasts while there is something to attend to: the
// dialog that asked is closed by a request while another program has the
// keys, and the demand is taken back; nothing is asked of the window the
// dialog was asked from.
TEST(WindowFocus, ADemandForAttentionIsTakenBackWhenItsDialogCloses) {
  using A = WindowFocus::Ask;
  using Asked = std::vector<std::pair<WindowFocus::WindowId, A>>;
  struct Case {
    const char* what;
    std::optional<WindowFocus::WindowId> asked_in;  // the window with the keys as the dialog opens
    bool another_program;                           // while it is open and as it closes
    Asked opened, closed;
  };
  const Case cases[] = {
      {"a request's dialog while another program has the keys", std::nullopt, true, {{kMain, A::Attention}},
       {{kMain, A::Settle}}},
      {"asked in the Mix window, another program took the keys meanwhile", kMix, true, {{kMain, A::Activate}},
       {}},
      {"asked in the Mix window, the program keeps the keys", kMix, false, {{kMain, A::Activate}},
       {{kMix, A::Activate}}},
  };
  for (const auto& c : cases) {
    Desktop desktop;
    WindowFocus focus(kMain, desktop.callbacks());
    focus.add(kMix);
    desktop.focused = c.asked_in;
    desktop.another_program = !c.asked_in.has_value();
    focus.modal(false);
    desktop.asked.clear();
    focus.modal(true);
    EXPECT_EQ(desktop.asked, c.opened) << c.what;
    desktop.focused = c.another_program ? std::nullopt : std::optional<WindowFocus::WindowId>(kMain);
    desktop.another_program = c.another_program;
    focus.modal(true);
    desktop.asked.clear();
    focus.modal(false);
    EXPECT_EQ(desktop.asked, c.closed) << c.what;
  }
}

// The Mix window restored at start-up takes the keys as it opens, under the
// start-up prompt: the prompt was asked from no other window, so when it
// closes the main window keeps the keys.
TEST(WindowFocus, AModalUpAsTheProgramStartsGivesTheKeysToNoOtherWindow) {
  using A = WindowFocus::Ask;
  Desktop desktop;
  WindowFocus focus(kMain, desktop.callbacks());
  focus.add(kMix);
  desktop.focused = kMix;  // the first frame
  focus.modal(true);
  EXPECT_EQ(desktop.asked, (std::vector<std::pair<WindowFocus::WindowId, A>>{{kMain, A::Activate}}));
  desktop.focused = kMain;
  focus.modal(true);
  desktop.asked.clear();
  focus.modal(false);
  EXPECT_TRUE(desktop.asked.empty());
}

TEST(WindowFocus, OnlyAPersonsInputTakesTheFocusFromAnotherProgram) {
  using A = WindowFocus::Ask;
  struct Case {
    const char* what;
    std::optional<WindowFocus::WindowId> focused;
    bool minimized, another_program, pressed;
    std::vector<std::pair<WindowFocus::WindowId, A>> asked;
  };
  const Case cases[] = {
      {"in front with the keys already", kMain, false, false, false, {}},
      {"minimized, the program has the keys", kMain, true, false, false, {{kMain, A::Activate}}},
      {"another window of the program has the keys", kMix, false, false, false, {{kMain, A::Activate}}},
      {"another program has them: a request asks for attention", std::nullopt, false, true, false,
       {{kMain, A::Attention}}},
      {"another program has them, the person pressed in ours", std::nullopt, false, true, true,
       {{kMain, A::Activate}}},
      {"nobody has them", std::nullopt, false, false, false, {{kMain, A::Activate}}},
  };
  for (const auto& c : cases) {
    Desktop desktop;
    desktop.focused = c.focused;
    desktop.minimized = c.minimized;
    desktop.another_program = c.another_program;
    WindowFocus focus(kMain, desktop.callbacks());
    focus.add(kMix);
    if (c.pressed) focus.person_pressed();
    focus.frame_ended();
    focus.bring_forward(kMain);
    focus.bring_forward(77);  // no window of the program's
    EXPECT_EQ(desktop.asked, c.asked) << c.what;
  }
  // A press two frames ago no longer counts.
  Desktop desktop;
  desktop.focused = std::nullopt;
  desktop.another_program = true;
  WindowFocus focus(kMain, desktop.callbacks());
  focus.person_pressed();
  focus.frame_ended();
  focus.frame_ended();
  focus.bring_forward(kMain);
  EXPECT_EQ(desktop.asked, (std::vector<std::pair<WindowFocus::WindowId, WindowFocus::Ask>>{{kMain, A::Attention}}));
}

}  // namespace
}  // namespace window_focus_test
