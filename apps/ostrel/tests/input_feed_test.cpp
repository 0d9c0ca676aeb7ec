// Input as the program's windows hand it to the toolkit, over real widgets in
// toolkit contexts without a window: a burst of keys that arrived between
// two frames edits the command palette's field as the same keys typed
// slowly do; a slider dragged in one window follows the pointer and stops
// where its button was released, whichever window the moves and the release
// were reported for (or when the release was never reported), and moving
// the pointer afterwards changes nothing; the pointer leaving the window
// mid-drag does not move it.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "headless_context.hpp"
#include "pointer_routing.hpp"
#include "toolkit_feed.hpp"

namespace ostrel::app {
namespace input_feed_test {
namespace {

using ui_shell::InputEvent;
using ui_shell::Key;
using ui_shell::Modifiers;

class Screen : public ui_shell::GuiContext {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1200, 800}; }
  std::vector<InputEvent> events;
};

// A context as a native window has one: its events wait as the window's do.
struct Window {
  explicit Window(ImFontAtlas* shared = nullptr) : context(ui_shell::test::create_headless_context(1200, 800, shared)) {
    ui_shell::setup_toolkit_keyboard(ImGui::GetIO());
  }
  ~Window() { ImGui::DestroyContext(context); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // One frame of `draw` over the events handed to the window since the last
  // one and those that waited.
  void frame(const std::function<void()>& draw, Screen* screen = nullptr) {
    ImGui::SetCurrentContext(context);
    std::vector<InputEvent> events = std::move(waiting);
    waiting.clear();
    for (auto& e : raw) events.push_back(std::move(e));
    raw.clear();
    fed = feed_toolkit(ImGui::GetIO(), std::move(events), waiting);
    if (screen) screen->events = fed;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  ImGuiContext* context;
  std::vector<InputEvent> raw;      // handed to the window, not yet fed
  std::vector<InputEvent> waiting;  // held back for a frame of their own
  std::vector<InputEvent> fed;      // what the last frame's widgets were given
};

InputEvent key(Key k, bool pressed, Modifiers m = {}) { return InputEvent::key_event(k, pressed, m); }
InputEvent text(const std::string& t) { return InputEvent::text_event(t); }
constexpr Modifiers kCtrl{false, true, false, false, true};
constexpr Modifiers kShift{false, false, true, false, false};

TEST(KeyBursts, ABurstBetweenTwoFramesEditsThePaletteFieldAsSlowTypingDoes) {
  struct Case {
    std::string name;
    std::vector<InputEvent> burst;  // after "hello" typed, the cursor at its end
    std::string expected;
  };
  // As the window system reports them: a modifier's own press carries it,
  // its release no longer does.
  const std::vector<Case> cases{
      {"ctrl+a BackSpace, Ctrl released after A",
       {key(Key::ControlLeft, true, kCtrl), key(Key::A, true, kCtrl), key(Key::A, false, kCtrl),
        key(Key::ControlLeft, false), key(Key::Backspace, true), key(Key::Backspace, false)},
       ""},
      // xdotool releases the keys of a chord in the order it pressed them.
      {"ctrl+a BackSpace, Ctrl released before A",
       {key(Key::ControlLeft, true, kCtrl), key(Key::A, true, kCtrl), key(Key::ControlLeft, false),
        key(Key::A, false), key(Key::Backspace, true), key(Key::Backspace, false)},
       ""},
      {"ctrl+a z",
       {key(Key::ControlLeft, true, kCtrl), key(Key::A, true, kCtrl), key(Key::ControlLeft, false),
        key(Key::A, false), key(Key::Z, true), text("z"), key(Key::Z, false)},
       "z"},
      {"shift+Home Delete",
       {key(Key::ShiftLeft, true, kShift), key(Key::Home, true, kShift), key(Key::ShiftLeft, false),
        key(Key::Home, false), key(Key::Delete, true), key(Key::Delete, false)},
       ""},
      {"Left Left BackSpace",
       {key(Key::ArrowLeft, true), key(Key::ArrowLeft, false), key(Key::ArrowLeft, true), key(Key::ArrowLeft, false),
        key(Key::Backspace, true), key(Key::Backspace, false)},
       "helo"},
      // The next key pressed before BackSpace is let go.
      {"BackSpace rolled over into x",
       {key(Key::Backspace, true), key(Key::X, true), text("x"), key(Key::Backspace, false), key(Key::X, false)},
       "hellx"},
      // An input method commits text with no key of its own.
      {"BackSpace then a committed character",
       {key(Key::Backspace, true), text("\u00e9"), key(Key::Backspace, false)},
       "hell\u00e9"},
      {"a b BackSpace",
       {key(Key::A, true), text("a"), key(Key::A, false), key(Key::B, true), text("b"), key(Key::B, false),
        key(Key::Backspace, true), key(Key::Backspace, false)},
       "helloa"},
  };
  // Each burst arrives in two parts, split anywhere: the first part before
  // one frame, the rest before the next.
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.burst.size(); ++split) {
      SCOPED_TRACE(c.name + ", split after " + std::to_string(split));
      Window window;
      ui_shell::UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr,
                          ui_shell::FileDialogs{});
      app.ui_state.show_search = true;
      Screen screen;
      const auto draw = [&] { ui_shell::command_palette_ui(app, screen); };
      // The field takes the keys as the palette opens; "hello" typed slowly.
      for (int i = 0; i < 3; ++i) window.frame(draw, &screen);
      for (const char* t : {"h", "e", "l", "l", "o"}) {
        window.raw.push_back(text(t));
        window.frame(draw, &screen);
      }
      window.raw = {key(Key::End, true)};
      window.frame(draw, &screen);
      window.raw = {key(Key::End, false)};
      window.frame(draw, &screen);
      ASSERT_EQ(app.palette_query, "hello");

      window.raw.assign(c.burst.begin(), c.burst.begin() + static_cast<std::ptrdiff_t>(split));
      window.frame(draw, &screen);
      window.raw.insert(window.raw.end(), c.burst.begin() + static_cast<std::ptrdiff_t>(split), c.burst.end());
      for (int frames = 0; frames < 20 && !(window.raw.empty() && window.waiting.empty()); ++frames)
        window.frame(draw, &screen);
      window.frame(draw, &screen);
      EXPECT_EQ(app.palette_query, c.expected);
    }
  }
}

// A control client's `ui.key` with Ctrl, then `ui.text`: the key's release
// is queued without the modifiers (a mend: with them, as a literal reading
// of the key's press and release "both with the modifiers" has it, nothing
// releases Ctrl afterwards and the field drops every character typed next).
TEST(SyntheticKeys, AReleaseCarryingCtrlWouldKeepTypedTextOutOfTheField) {
  const struct {
    const char* name;
    Modifiers release;
    std::string expected;
  } cases[] = {
      {"release with Ctrl", kCtrl, "hello"},  // "z" lost: the field still holds its selected text
      {"release without modifiers", Modifiers{}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    ui_shell::UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, ui_shell::FileDialogs{});
    app.ui_state.show_search = true;
    Screen screen;
    const auto draw = [&] { ui_shell::command_palette_ui(app, screen); };
    for (int i = 0; i < 3; ++i) window.frame(draw, &screen);
    window.raw.push_back(text("hello"));
    window.frame(draw, &screen);
    ASSERT_EQ(app.palette_query, "hello");
    // As the queue hands them over: the key's press and release in one
    // frame, the text in a later one.
    window.raw = {key(Key::A, true, kCtrl), key(Key::A, false, c.release)};
    for (int frames = 0; frames < 4; ++frames) window.frame(draw, &screen);
    window.raw = {text("z")};
    for (int frames = 0; frames < 4; ++frames) window.frame(draw, &screen);
    EXPECT_EQ(app.palette_query, c.expected);
  }
}

// One frame of a track's name button at (50, 50), 100 by 20, whose double
// click's release opens Rename Track over `shown`, as on a track's header,
// with the dialogs drawn over it.
void name_button_frame(ui_shell::UiApp& app, Screen& screen, std::uint64_t track, const std::string& shown) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(600, 200));
  ImGui::Begin("edit", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::SetCursorScreenPos(ImVec2(50, 50));
  if (ImGui::Button("name##name", ImVec2(100, 20)) && ImGui::GetIO().MouseClickedLastCount[0] == 2)
    app.dialog = ui_shell::ModalDialog(ui_shell::modal::RenameTrack{shown, track});
  ImGui::End();
  ui_shell::modal_dialogs_ui(app, screen);
}

// A track's name double-clicked opens Rename Track over its name, and a
// person types the new name at once: the keys come with the click's last
// events or right behind them, however they fall between frames. Every
// character reaches the dialog's field, in order, replacing the old name.
TEST(TypeAhead, RenameTrackOpenedByADoubleClickKeepsEveryCharacterTypedAtOnce) {
  const auto typed = [](std::string_view name) {
    // A letter or a blank comes with its key; other characters (xdotool maps
    // them to spare key codes the window cannot name) come as text alone.
    std::vector<InputEvent> out;
    for (std::size_t i = 0; i < name.size();) {
      std::size_t n = 1;
      while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
      const std::string c(name.substr(i, n));
      i += n;
      Key k = Key::None;
      if (c == " ") k = Key::Space;
      else if (c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0])))
        k = static_cast<Key>(static_cast<int>(Key::A) + (std::tolower(static_cast<unsigned char>(c[0])) - 'a'));
      const Modifiers m = c.size() == 1 && std::isupper(static_cast<unsigned char>(c[0])) ? kShift : Modifiers{};
      if (k != Key::None) out.push_back(key(k, true, m));
      out.push_back(text(c));
      if (k != Key::None) out.push_back(key(k, false, m));
    }
    return out;
  };
  for (const std::string name : {"Bass \u0394\u03cd\u03bf", "Bxyz Q", "\u03a9\u03bc\u03ad\u03b3\u03b1"}) {
    std::vector<InputEvent> burst;
    for (bool pressed : {true, false, true, false})
      burst.push_back(InputEvent::pointer_button(100, 60, ui_shell::PointerButton::Primary, pressed, {}));
    for (InputEvent& e : typed(name)) burst.push_back(std::move(e));
    // The burst's first part before one frame, the rest before the next.
    for (std::size_t split = 0; split <= burst.size(); ++split) {
      SCOPED_TRACE(name + ", split after " + std::to_string(split));
      Window window;
      model::Session session = model::default_session();
      const auto track = *session.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Kick"));
      ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(session)), nullptr, ui_shell::FileDialogs{});
      Screen screen;
      const auto draw = [&] { name_button_frame(app, screen, track, "Kick"); };
      window.raw.push_back(InputEvent::pointer_moved(100, 60));
      for (int i = 0; i < 3; ++i) window.frame(draw, &screen);
      window.raw.assign(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(split));
      window.frame(draw, &screen);
      window.raw.insert(window.raw.end(), burst.begin() + static_cast<std::ptrdiff_t>(split), burst.end());
      for (int frames = 0; frames < 60 && !(window.raw.empty() && window.waiting.empty()); ++frames)
        window.frame(draw, &screen);
      window.frame(draw, &screen);
      ASSERT_TRUE(app.dialog);
      const auto* rename = std::get_if<ui_shell::modal::RenameTrack>(&app.dialog->as_variant());
      ASSERT_NE(rename, nullptr);
      EXPECT_EQ(rename->name, name);
    }
  }
}

// Renames done one right after the other, as fast as keys come: a double
// click on the name, the name typed, Return. Each double click counts its
// clicks from one again, however soon it follows the last, so each opens
// Rename Track and every name arrives.
TEST(TypeAhead, RenamesOneRightAfterTheOtherEachOpenWithTheirDoubleClick) {
  Window window;
  model::Session session = model::default_session();
  const auto track = *session.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Kick"));
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(session)), nullptr, ui_shell::FileDialogs{});
  Screen screen;
  const auto draw = [&] { name_button_frame(app, screen, track, ""); };
  const auto name = [&] { return app.engine().session().track_by_id(track)->name; };
  window.raw.push_back(InputEvent::pointer_moved(100, 60));
  for (int i = 0; i < 3; ++i) window.frame(draw, &screen);
  // Each letter's key and character; the frames come at 60 a second, so the
  // rounds all fall within one double-click time of each other.
  for (const std::string typed : {"abc", "vox", "hat", "pad"}) {
    SCOPED_TRACE(typed);
    for (bool pressed : {true, false, true, false})
      window.raw.push_back(InputEvent::pointer_button(100, 60, ui_shell::PointerButton::Primary, pressed, {}));
    for (char c : typed) {
      const Key k = static_cast<Key>(static_cast<int>(Key::A) + (c - 'a'));
      window.raw.push_back(key(k, true));
      window.raw.push_back(text(std::string(1, c)));
      window.raw.push_back(key(k, false));
    }
    window.raw.push_back(key(Key::Enter, true));
    window.raw.push_back(key(Key::Enter, false));
    for (int frames = 0; frames < 60 && !(window.raw.empty() && window.waiting.empty()); ++frames)
      window.frame(draw, &screen);
    window.frame(draw, &screen);
    EXPECT_FALSE(app.dialog);
    EXPECT_EQ(name(), typed);
  }
}

// Two windows as the program has them, each with a slider at the same place
// of its own area, the second window 250 points right of and 140 below the
// first on the screen; their pointer events routed between them.
class TwoWindows : public ::testing::Test {
 public:
  static constexpr PointerRouting::WindowId kMain = 1, kMix = 2;

  TwoWindows()
      : main(),
        mix(main.context->IO.Fonts),
        routing([this](PointerRouting::WindowId id, InputEvent e) { (id == kMix ? mix : main).raw.push_back(std::move(e)); },
                [](PointerRouting::WindowId from, PointerRouting::WindowId to, std::array<float, 2> at) {
                  const auto origin = [](PointerRouting::WindowId w) { return w == kMix ? ImVec2(250, 140) : ImVec2(0, 0); };
                  return std::array<float, 2>{at[0] + origin(from).x - origin(to).x, at[1] + origin(from).y - origin(to).y};
                },
                [this] { return live_buttons; }) {
    routing.add(kMain);
    routing.add(kMix);
  }

  void frame() {
    for (Window* w : {&main, &mix}) {
      float& value = w == &main ? main_value : mix_value;
      w->frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 200));
        ImGui::Begin("plug-in", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(50, 50));
        ImGui::SetNextItemWidth(400);
        ImGui::SliderFloat("##gain", &value, 0.0f, 1.0f, "", ImGuiSliderFlags_NoInput);
        ImGui::End();
      });
    }
  }
  // `x` on the slider's row of window `of`, as reported for window `for_window`.
  static std::array<float, 2> at(PointerRouting::WindowId of, PointerRouting::WindowId for_window, float x) {
    const float dx = of == for_window ? 0.0f : of == kMain ? -250.0f : 250.0f;
    const float dy = of == for_window ? 0.0f : of == kMain ? -140.0f : 140.0f;
    return {x + dx, 60 + dy};
  }
  void moved(PointerRouting::WindowId of, PointerRouting::WindowId reported_for, float x) {
    const auto p = at(of, reported_for, x);
    routing.reported(reported_for, InputEvent::pointer_moved(p[0], p[1]));
  }
  void button(PointerRouting::WindowId of, PointerRouting::WindowId reported_for, float x, bool pressed) {
    const auto p = at(of, reported_for, x);
    routing.reported(reported_for,
                     InputEvent::pointer_button(p[0], p[1], ui_shell::PointerButton::Primary, pressed, {}));
  }
  // Presses over the slider of `w` at 150 and drags it to 250 over four
  // frames, the moves reported for `moves_for`.
  void drag_to_250(PointerRouting::WindowId w, PointerRouting::WindowId moves_for) {
    moved(w, w, 150);
    frame();
    button(w, w, 150, true);
    frame();
    for (float x : {175.f, 200.f, 225.f, 250.f}) {
      moved(w, moves_for, x);
      frame();
    }
  }

  void gone(PointerRouting::WindowId w) {
    InputEvent g;
    g.kind = InputEvent::Kind::PointerGone;
    routing.reported(w, g);
  }

  Window main;
  Window mix;
  // The buttons the window system holds now; none while one of its button
  // events is on its way.
  std::optional<std::uint32_t> live_buttons = 0;
  PointerRouting routing;
  float main_value = 0.0f, mix_value = 0.0f;
};

TEST_F(TwoWindows, ADragFollowsThePointerAndEndsAtItsReleaseWhereverTheyWereReported) {
  struct Case {
    std::string name;
    PointerRouting::WindowId drag_in, moves_for;
    std::function<void(TwoWindows&)> release;
    float value = 0.5f;  // where the release leaves the slider
  };
  const std::vector<Case> cases{
      // The window system grabs the pointer for the window with the
      // keyboard focus: the other one then hears of every move.
      {"moves and release reported for the Mix window", kMain, kMix,
       [](TwoWindows& t) { t.button(kMain, kMix, 250, false); }},
      // 300 in the Mix window is 550 in the main one, past the slider's end.
      {"release reported for the Mix window under the pointer", kMain, kMain,
       [](TwoWindows& t) {
         t.moved(kMix, kMix, 300);
         t.button(kMix, kMix, 300, false);
       },
       1.0f},
      {"release reported for the main window", kMix, kMix, [](TwoWindows& t) { t.button(kMix, kMain, 250, false); }},
      // Another program held the pointer at the release: the buttons are
      // seen up when the pointer comes back.
      {"release never reported", kMain, kMain,
       [](TwoWindows& t) {
         t.routing.entered(kMain);
         t.routing.caught_up();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_value = mix_value = 0.0f;
    drag_to_250(c.drag_in, c.moves_for);
    float& dragged = c.drag_in == kMain ? main_value : mix_value;
    const float& other = c.drag_in == kMain ? mix_value : main_value;
    // 250 on a 400-point track from 50 (less the grab's own width): half way.
    EXPECT_NEAR(dragged, 0.5f, 0.02f);
    EXPECT_EQ(other, 0.0f);
    c.release(*this);
    frame();
    frame();
    EXPECT_FALSE(routing.holds(c.drag_in));
    EXPECT_FALSE(main.context->IO.MouseDown[0]);
    EXPECT_FALSE(mix.context->IO.MouseDown[0]);
    EXPECT_NEAR(dragged, c.value, 0.02f);
    const float at_release = dragged;
    // Moving on with no button held changes nothing in either window.
    for (float x : {300.f, 400.f, 440.f}) {
      moved(c.drag_in, c.drag_in, x);
      frame();
    }
    EXPECT_EQ(dragged, at_release);
    EXPECT_EQ(other, 0.0f);
  }
}

TEST_F(TwoWindows, ThePointerLeavingMidDragIsFollowedAndGoneAfterTheRelease) {
  drag_to_250(kMain, kMain);
  const float before = main_value;
  InputEvent gone;
  gone.kind = InputEvent::Kind::PointerGone;
  routing.reported(kMain, gone);
  frame();
  EXPECT_EQ(main_value, before) << "the slider does not jump to an end";
  EXPECT_EQ(main.context->IO.MousePos.x, 250.0f);
  // The drag follows the pointer outside the window, to the slider's end.
  moved(kMain, kMain, 700);
  frame();
  EXPECT_EQ(main_value, 1.0f);
  routing.reported(kMain, gone);
  button(kMain, kMain, 700, false);
  frame();
  frame();
  EXPECT_EQ(main_value, 1.0f);
  EXPECT_FALSE(ImGui::IsMousePosValid(&main.context->IO.MousePos)) << "gone once the drag ended";
}

// A drag in the main window released outside it, as a person's pointer is
// reported in points at the interface scale (a window of 1200 x 800 pixels):
// wherever the release lies, the key typed after it reaches the widgets in
// the next frame, and the drag is over.
TEST_F(TwoWindows, AfterADragReleasedOutsideTheWindowTheNextKeyArrivesInTheNextFrame) {
  struct Release {
    const char* where;
    std::array<float, 2> px;  // in the window's pixels
  };
  const std::vector<Release> releases{
      {"title bar", {500, -10}}, {"above", {500, -61}}, {"left", {-37, 300}},
      {"right", {1237, 300}},    {"below", {500, 833}},
  };
  for (const float scale : {0.75f, 1.0f, 1.5f}) {
    for (const Release& r : releases) {
      SCOPED_TRACE(std::string(r.where) + " at scale " + std::to_string(scale));
      main_value = 0.0f;
      moved(kMain, kMain, 150);
      frame();
      button(kMain, kMain, 150, true);
      frame();
      // Four steps from the press to the release point.
      const std::array<float, 2> from{150, 60}, to{r.px[0] / scale, r.px[1] / scale};
      for (int step = 1; step <= 4; ++step) {
        const float t = static_cast<float>(step) / 4.0f;
        routing.reported(kMain, InputEvent::pointer_moved(from[0] + (to[0] - from[0]) * t, from[1] + (to[1] - from[1]) * t));
        frame();
      }
      routing.reported(kMain, InputEvent::pointer_button(to[0], to[1], ui_shell::PointerButton::Primary, false, {}));
      frame();
      EXPECT_FALSE(main.context->IO.MouseDown[0]);
      routing.reported(kMain, key(Key::Escape, true));
      frame();
      EXPECT_TRUE(main.waiting.empty());
      EXPECT_TRUE(std::any_of(main.fed.begin(), main.fed.end(),
                              [](const InputEvent& e) { return e.kind == InputEvent::Kind::Key && e.key == Key::Escape; }));
      EXPECT_TRUE(main.context->IO.KeysDown[static_cast<std::size_t>(Key::Escape)]);
      routing.reported(kMain, key(Key::Escape, false));
      frame();
      EXPECT_FALSE(routing.holds(kMain));
    }
  }
}

// Events are read as they were made: a burst that a slow frame gathers is
// worked through in order, not against the state of things at the end.
TEST_F(TwoWindows, EventsAreReadAsTheyWereMade) {
  struct Case {
    std::string name;
    std::function<void(TwoWindows&)> burst;  // after a drag to 250 in the main window
    float value;                             // the slider's value once the burst is through
  };
  auto focus_lost = [](TwoWindows& t) {
    InputEvent f;
    f.kind = InputEvent::Kind::Focus;
    f.pressed = false;
    t.routing.reported(kMain, f);
  };
  const std::vector<Case> cases{
      // A fast flick past the window's edge: the release is still queued
      // behind the leave when the live state already shows the button up.
      {"release queued behind a leave", [](TwoWindows& t) {
         t.moved(kMain, kMain, 400);
         t.gone(kMain);
         t.moved(kMain, kMain, 700);
         t.button(kMain, kMain, 700, false);
       }, 1.0f},
      {"release queued behind a focus change", [&](TwoWindows& t) {
         t.moved(kMain, kMain, 100);
         focus_lost(t);
         t.button(kMain, kMain, -80, false);
       }, 0.0f},
      // A button event on its way keeps the drag until it arrives.
      {"live state read while a release is on its way", [](TwoWindows& t) {
         t.gone(kMain);
         t.live_buttons.reset();
         t.routing.caught_up();
         t.moved(kMain, kMain, 700);
         t.live_buttons = 0;
         t.button(kMain, kMain, 700, false);
       }, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_value = mix_value = 0.0f;
    live_buttons = 1;
    drag_to_250(kMain, kMain);
    live_buttons = 0;  // the button is up by the time the burst is worked through
    c.burst(*this);
    routing.caught_up();
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(main_value, c.value);
    EXPECT_FALSE(routing.holds(kMain));
    EXPECT_FALSE(main.context->IO.MouseDown[0]);
    EXPECT_EQ(mix_value, 0.0f);
  }
}

TEST_F(TwoWindows, ButtonsAndTheWheelKeepTheModifiersTheyWereMadeWith) {
  // Ctrl held for a click and a turn of the wheel, all in one burst: the
  // modifiers at the end of the burst are none.
  routing.reported(kMix, key(Key::ControlLeft, true, kCtrl));
  button(kMix, kMix, 150, true);
  button(kMix, kMix, 150, false);
  routing.reported(kMix, InputEvent::wheel(0, 1, ui_shell::WheelUnit::Line, ui_shell::WheelPhase::Move, {}));
  routing.reported(kMix, key(Key::ControlLeft, false));
  button(kMix, kMix, 150, true);
  std::vector<bool> ctrl;
  for (const InputEvent& e : mix.raw)
    if (e.kind == InputEvent::Kind::PointerButton || e.kind == InputEvent::Kind::Wheel) ctrl.push_back(e.modifiers.ctrl);
  EXPECT_EQ(ctrl, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(main.raw.empty());
}

// A button held in the Mix window when that window closes: its release,
// reported for the closed window, goes nowhere and holds nothing, and the
// next press in the main window is a click.
TEST_F(TwoWindows, AButtonHeldInAWindowThatClosesLeavesTheNextPressAClick) {
  moved(kMix, kMix, 150);
  frame();
  button(kMix, kMix, 150, true);
  frame();
  moved(kMix, kMix, 200);
  frame();
  routing.forget(kMix);
  button(kMix, kMix, 200, false);
  routing.caught_up();
  EXPECT_FALSE(routing.holds(kMix));
  EXPECT_FALSE(routing.holds(kMain));
  moved(kMain, kMain, 350);
  frame();
  button(kMain, kMain, 350, true);
  button(kMain, kMain, 350, false);
  for (int i = 0; i < 3; ++i) main.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 200));
    ImGui::Begin("plug-in", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(50, 50));
    ImGui::SetNextItemWidth(400);
    ImGui::SliderFloat("##gain", &main_value, 0.0f, 1.0f, "", ImGuiSliderFlags_NoInput);
    ImGui::End();
  });
  // 350 on the track from 50 to 450: three quarters, less the grab's width.
  EXPECT_NEAR(main_value, 0.75f, 0.03f);
  EXPECT_FALSE(main.context->IO.MouseDown[0]);
}

TEST_F(TwoWindows, EventsOfAWindowNoLongerKnownChangeNothing) {
  constexpr PointerRouting::WindowId kClosed = 7;
  drag_to_250(kMain, kMain);
  main.raw.clear();
  routing.forget(kMix);
  for (const PointerRouting::WindowId w : {kClosed, kMix}) {
    routing.reported(w, InputEvent::pointer_moved(20, 20));
    routing.reported(w, InputEvent::pointer_button(20, 20, ui_shell::PointerButton::Primary, false, {}));
    routing.reported(w, key(Key::Escape, true));
    routing.reported(w, text("x"));
    gone(w);
    routing.entered(w);
  }
  routing.caught_up();
  EXPECT_TRUE(main.raw.empty());
  EXPECT_TRUE(mix.raw.empty());
  EXPECT_TRUE(routing.holds(kMain)) << "the drag goes on";
  frame();
  EXPECT_NEAR(main_value, 0.5f, 0.02f);
}

}  // namespace
}  // namespace input_feed_test
}  // namespace ostrel::app
