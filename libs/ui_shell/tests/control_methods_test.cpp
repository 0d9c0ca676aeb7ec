#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/checked.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {
namespace control_methods_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeContext : public GuiContext {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t v) override { screenshots.push_back(v); }
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{800, 600}; }
  bool viewports_supported() const override { return second_windows; }
  int repaints = 0;
  bool second_windows = true;
  std::vector<std::uint64_t> screenshots;
  std::vector<InputEvent> events;
};

struct Fixture : ::testing::Test {
  Fixture()
      : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {}
  // Sends one request through a real channel and returns its reply, if any.
  std::optional<json> request(const std::string& method, json params = json::object(),
                              bool full_authority = false) {
    auto ch = ReplyChannel::make();
    ControlRequest r;
    r.method = method;
    r.params = std::make_shared<json>(std::move(params));
    r.reply = ch.sender;
    r.full_authority = full_authority;
    ch.sender = {};
    auto reply = handle_control_request(app, ctx, r);
    return reply;
  }
  UiApp app;
  FakeContext ctx;
};

using ControlMethods = Fixture;

TEST_F(ControlMethods, CommandMethodTakesIdFromCommandOrId) {
  EXPECT_EQ(*request("command", {{"id", "no.such"}}), json::parse(R"({"error":"unknown command `no.such`","ok":false})"));
  EXPECT_EQ(*request("command", {{"command", 5}, {"id", "no.such"}}),
            json::parse(R"({"error":"unknown command ``","ok":false})"));
  EXPECT_EQ(*request("engine.execute", "text"), json::parse(R"({"error":"unknown command ``","ok":false})"));
  EXPECT_EQ(app.ui_state.status, "unknown command ``");
  // A UI command never reaches the engine and leaves the status line alone.
  app.ui_state.status = "kept";
  EXPECT_EQ(*request("command", {{"command", "window.transport"}}), json::parse(R"({"ok":true,"result":{"value":true}})"));
  EXPECT_EQ(app.ui_state.status, "kept");
  EXPECT_EQ(*request("ui.set", {{"show_transport", false}}).value().find("ok"), true);
  EXPECT_FALSE(app.ui_state.show_transport);
  EXPECT_EQ(*request("UI.inspect"), json::parse(R"({"error":"unknown method `UI.inspect`","ok":false})"));
  EXPECT_EQ(*request(""), json::parse(R"({"error":"unknown method ``","ok":false})"));
}

// Input parameters present with the wrong type are refused as commands
// refuse theirs, and nothing is queued; null counts as absent.
TEST_F(ControlMethods, InputParametersOfTheWrongTypeAreRefused) {
  const struct {
    const char* method;
    json params;
    const char* error;  // null: accepted
  } cases[] = {
      {"ui.click", {{"x", "a"}, {"y", nullptr}}, "bad parameters for `ui.click`: `x` must be a number"},
      {"ui.click", {{"x", 1}, {"y", {1}}}, "bad parameters for `ui.click`: `y` must be a number"},
      {"ui.click", {{"count", "2"}}, "bad parameters for `ui.click`: `count` must be a non-negative integer"},
      {"ui.click", {{"count", -1}}, "bad parameters for `ui.click`: `count` must be a non-negative integer"},
      {"ui.click", {{"count", 2.5}}, "bad parameters for `ui.click`: `count` must be a non-negative integer"},
      {"ui.click", {{"button", 2}}, "bad parameters for `ui.click`: `button` must be a string"},
      {"ui.click", {{"shift", 1}}, "bad parameters for `ui.click`: `shift` must be true or false"},
      {"ui.move", {{"x", true}}, "bad parameters for `ui.move`: `x` must be a number"},
      {"ui.drag", {{"to_y", "9"}}, "bad parameters for `ui.drag`: `to_y` must be a number"},
      {"ui.drag", {{"steps", json::object()}}, "bad parameters for `ui.drag`: `steps` must be a non-negative integer"},
      {"ui.scroll", {{"dy", "3"}}, "bad parameters for `ui.scroll`: `dy` must be a number"},
      {"ui.scroll", {{"unit", 1}}, "bad parameters for `ui.scroll`: `unit` must be a string"},
      {"ui.zoom", {{"factor", 2}, {"y", "0"}}, "bad parameters for `ui.zoom`: `y` must be a number"},
      {"ui.key", {{"key", 27}}, "bad parameters for `ui.key`: `key` must be a string"},
      {"ui.key", {{"key", "a"}, {"cmd", "yes"}}, "bad parameters for `ui.key`: `cmd` must be true or false"},
      {"ui.text", {{"text", {"a"}}}, "bad parameters for `ui.text`: `text` must be a string"},
      {"ui.drop", {{"paths", {"/tmp"}}, {"x", "1"}, {"y", "2"}}, "bad parameters for `ui.drop`: `x` must be a number"},
      // Null is absent; keys a method does not read are not looked at.
      {"ui.click", {{"x", nullptr}, {"count", nullptr}, {"to_x", "far"}}, nullptr},
      {"ui.text", {{"text", "hi"}, {"key", 5}}, nullptr},
      // Steps that are a number keep their reading: negative counts as absent.
      {"ui.drag", {{"steps", -1}}, nullptr},
      {"ui.click", {{"count", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json reply = *request(c.method, c.params);
    if (c.error) {
      EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}}));
      EXPECT_TRUE(app.synthetic_input.empty());
    } else {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
    }
    app.synthetic_input.clear();
  }
}

TEST_F(ControlMethods, AppQuitSetsTheFlagWithoutAQuestion) {
  EXPECT_EQ(*request("app.quit"), json::parse(R"({"ok":true,"result":{}})"));
  EXPECT_TRUE(app.quit_confirmed);
}

TEST_F(ControlMethods, InspectGivesTheFixedKeys) {
  json r = *request("ui.inspect");
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["result"]["window_size"], json::parse("[800.0,600.0]"));
  EXPECT_TRUE(r["result"]["frame_ms"].is_null());
  EXPECT_TRUE(r["result"].contains("edit_layout"));
  EXPECT_EQ(r["result"]["ui"].size(), kUiStateKeyCount);
}

TEST_F(ControlMethods, InputMethodsQueueTheirEvents) {
  using K = InputEvent::Kind;
  ASSERT_EQ(*request("ui.click", {{"x", 10}, {"y", 20.5}, {"count", 5}, {"button", "right"}})->find("ok"), true);
  ASSERT_EQ(app.synthetic_input.size(), 7u);  // move, then three presses and releases
  EXPECT_EQ(app.synthetic_input[1].event.button, PointerButton::Secondary);
  EXPECT_EQ(app.synthetic_input[6].event.y, 20.5f);
  app.synthetic_input.clear();

  request("ui.click", {{"count", 0}, {"button", "middle"}});
  ASSERT_EQ(app.synthetic_input.size(), 3u);
  EXPECT_EQ(app.synthetic_input[1].event.button, PointerButton::Primary);
  app.synthetic_input.clear();

  request("ui.drag", {{"x", 0}, {"y", 0}, {"to_x", 10}, {"to_y", 20}, {"steps", 1}, {"shift", true}});
  ASSERT_EQ(app.synthetic_input.size(), 4u);
  EXPECT_EQ(app.synthetic_input[2].event.kind, K::PointerMoved);
  EXPECT_EQ(app.synthetic_input[3].event.x, 10.0f);
  EXPECT_TRUE(app.synthetic_input[3].event.modifiers.shift);
  app.synthetic_input.clear();

  request("ui.scroll", {{"dy", 250000}, {"steps", 10}});
  ASSERT_EQ(app.synthetic_input.size(), 13u);  // move, start, ten moves, end
  EXPECT_EQ(app.synthetic_input[1].event.phase, WheelPhase::Start);
  EXPECT_EQ(app.synthetic_input[2].event.y, 10000.0f);
  app.synthetic_input.clear();
  request("ui.scroll", {{"dy", 3}, {"unit", "line"}, {"steps", -1}});
  EXPECT_EQ(app.synthetic_input.size(), 9u);  // negative steps count as absent: 8
  app.synthetic_input.clear();
  request("ui.scroll", {{"unit", "Line"}, {"steps", 2}});
  EXPECT_EQ(app.synthetic_input.size(), 5u);
  app.synthetic_input.clear();

  request("ui.zoom", {{"factor", 2}, {"steps", 8}});
  ASSERT_EQ(app.synthetic_input.size(), 9u);
  EXPECT_NEAR(app.synthetic_input[1].event.zoom, 1.0905f, 1e-4);
  app.synthetic_input.clear();
  for (json bad : {json{{"factor", 0}}, json{{"factor", "2"}}, json::object()})
    EXPECT_EQ((*request("ui.zoom", bad))["error"], "ui.zoom needs a positive factor (> 1 zooms in)");
  EXPECT_TRUE(app.synthetic_input.empty());

  request("ui.key", {{"key", "ESCAPE"}, {"cmd", true}});
  ASSERT_EQ(app.synthetic_input.size(), 2u);
  EXPECT_EQ(app.synthetic_input[0].event.key, Key::Escape);
  EXPECT_TRUE(app.synthetic_input[0].event.modifiers.ctrl && app.synthetic_input[0].event.modifiers.command);
  EXPECT_FALSE(app.synthetic_input[1].event.pressed);
  // Mend: the release carries no modifiers, or Ctrl would stay held and keep
  // typed text out of fields (shown in the toolkit feed's tests).
  EXPECT_EQ(app.synthetic_input[1].event.modifiers, Modifiers{}) << "Ctrl held on would keep typed text out of fields";
  app.synthetic_input.clear();
  EXPECT_EQ((*request("ui.key", {{"key", "F36"}}))["error"], "unknown key `F36`");
  EXPECT_EQ((*request("ui.key"))["error"], "unknown key ``");
  request("ui.text");
  ASSERT_EQ(app.synthetic_input.size(), 1u);
  EXPECT_EQ(app.synthetic_input[0].event.text, "");
}

TEST(KeyNames, TableThenAliases) {
  EXPECT_EQ(resolve_key_name("Esc"), Key::Escape);
  EXPECT_EQ(resolve_key_name("esc"), Key::Escape);
  EXPECT_EQ(resolve_key_name("RETURN"), Key::Enter);
  EXPECT_EQ(resolve_key_name("\u2212"), Key::Minus);
  EXPECT_EQ(resolve_key_name("KeyQ"), Key::Q);
  EXPECT_EQ(resolve_key_name("q"), Key::Q);
  EXPECT_EQ(resolve_key_name("F35"), Key::F35);
  EXPECT_EQ(resolve_key_name("Numpad7"), Key::Num7);
  EXPECT_EQ(resolve_key_name("DELETE"), std::nullopt);
  EXPECT_EQ(resolve_key_name("F36"), std::nullopt);
}

TEST_F(ControlMethods, RawInputHookDeliversOneEventPerFrame) {
  request("ui.click", {{"x", 5}, {"y", 6}});
  request("ui.key", {{"key", "A"}});
  std::vector<InputEvent> frame;
  auto real_move = InputEvent::pointer_moved(100, 100);
  auto real_key = InputEvent::key_event(Key::B, true, {});
  std::vector<std::vector<InputEvent>> frames;
  std::vector<bool> scripted;
  for (int i = 0; i < 10; ++i) {
    frame = {real_move, real_key};
    scripted.push_back(app.raw_input_hook(frame));
    frames.push_back(frame);
  }
  // The hook says which frames play scripted input (they run on a fixed
  // frame time, so a scripted double click stays one on a slow machine).
  EXPECT_EQ(scripted, (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  // Frame 1: the real move dropped, the real key kept, the synthetic move
  // (after a move to its own position).
  ASSERT_EQ(frames[0].size(), 3u);
  EXPECT_EQ(frames[0][0].kind, InputEvent::Kind::Key);
  EXPECT_EQ(frames[0][2].x, 5.0f);
  // Frames 2 and 3: a move before the press, then before the release.
  ASSERT_EQ(frames[1].size(), 3u);
  EXPECT_EQ(frames[1][2].kind, InputEvent::Kind::PointerButton);
  EXPECT_TRUE(frames[1][2].pressed);
  EXPECT_FALSE(frames[2][2].pressed);
  // Frame 4: the key press and release together.
  ASSERT_EQ(frames[3].size(), 3u);
  EXPECT_TRUE(frames[3][1].pressed);
  EXPECT_FALSE(frames[3][2].pressed);
  // Five frames without real pointer events, then the real pointer again.
  for (int i = 4; i < 9; ++i) EXPECT_EQ(frames[i].size(), 1u) << i;
  EXPECT_EQ(frames[9].size(), 2u);
}

TEST_F(ControlMethods, InputAndPicturesNameTheirWindow) {
  struct Case {
    json params;
    bool separate;
    bool second_windows;
    std::optional<std::string> error;
  };
  const std::string closed = "the Mix window is not open in a window of its own";
  test::TempDir dir("ostrel-input-window");
  const std::filesystem::path dropped = dir / "tone.wav";
  test::write_text(dropped, "RIFF");
  const std::vector<Case> cases = {
      {{{"x", 1}, {"y", 2}}, false, true, std::nullopt},
      {{{"x", 1}, {"y", 2}, {"window", "main"}}, true, true, std::nullopt},
      {{{"x", 1}, {"y", 2}, {"window", "mix"}}, true, true, std::nullopt},
      {{{"x", 1}, {"y", 2}, {"window", "mix"}}, false, true, closed},
      {{{"x", 1}, {"y", 2}, {"window", "mix"}}, true, false, closed},
      {{{"x", 1}, {"y", 2}, {"window", "Mix"}}, true, true, "`window` must be \"main\" or \"mix\", not \"Mix\""},
      {{{"x", 1}, {"y", 2}, {"window", 2}}, true, true, "`window` must be \"main\" or \"mix\", not 2"},
  };
  for (const auto& c : cases) {
    app.ui_state.mix_separate = c.separate;
    ctx.second_windows = c.second_windows;
    for (const char* method : {"ui.click", "ui.key", "ui.text", "ui.drag", "ui.scroll", "ui.drop", "ui.screenshot"}) {
      app.synthetic_input.clear();
      app.pending_screenshots.clear();
      json p = c.params;
      if (std::string_view(method) == "ui.key") p["key"] = "A";
      if (std::string_view(method) == "ui.drop") p["paths"] = json::array({dropped.string()});
      auto reply = request(method, p, true);
      if (std::string_view(method) == "ui.screenshot" && !c.error) {
        EXPECT_FALSE(reply) << "answered with the picture";
        ASSERT_EQ(app.pending_screenshots.size(), 1u);
        EXPECT_EQ(app.pending_screenshots[0].window, c.params.value("window", "main") == "mix" ? InputWindow::Mix : InputWindow::Main);
        continue;
      }
      ASSERT_TRUE(reply) << method;
      if (c.error) {
        EXPECT_EQ((*reply)["error"], *c.error) << method << " " << c.params.dump();
        EXPECT_TRUE(app.synthetic_input.empty());
        continue;
      }
      EXPECT_EQ((*reply)["ok"], true) << method << " " << reply->dump();
      const InputWindow want = c.params.value("window", "main") == "mix" ? InputWindow::Mix : InputWindow::Main;
      if (std::string_view(method) == "ui.drop") {
        ASSERT_FALSE(app.synthetic_drops.empty());
        EXPECT_EQ(app.synthetic_drops.back().window, want);
        app.synthetic_drops.clear();
        continue;
      }
      ASSERT_FALSE(app.synthetic_input.empty()) << method;
      for (const auto& q : app.synthetic_input) EXPECT_EQ(q.window, want) << method;
    }
  }
}

TEST_F(ControlMethods, RawInputHookGivesEachWindowItsOwnInput) {
  app.ui_state.mix_separate = true;
  request("ui.click", {{"x", 5}, {"y", 6}, {"window", "mix"}});
  request("ui.key", {{"key", "A"}});
  request("ui.key", {{"key", "B"}, {"window", "mix"}});
  std::vector<std::vector<InputEvent>> mains, mixes;
  for (int i = 0; i < 6; ++i) {
    // The real pointer moves over both windows meanwhile.
    std::vector<InputEvent> main{InputEvent::pointer_moved(100, 100)};
    std::vector<InputEvent> mix{InputEvent::pointer_moved(7, 7)};
    (void)app.raw_input_hook(main, &mix);
    mains.push_back(main);
    mixes.push_back(mix);
  }
  // The click plays in the Mix window over three frames (its move, its
  // press and its release, each after a move to its place); the real
  // pointer is dropped in both windows.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(mains[i].empty()) << i;
    ASSERT_EQ(mixes[i].size(), 2u) << i;
    EXPECT_EQ(mixes[i][1].x, 5.0f);
  }
  EXPECT_EQ(mixes[1][1].kind, InputEvent::Kind::PointerButton);
  // A key stroke of the main window, then one of the Mix window, each
  // pressed and released in one frame.
  ASSERT_EQ(mains[3].size(), 2u);
  EXPECT_EQ(mains[3][0].key, Key::A);
  EXPECT_TRUE(mixes[3].empty());
  ASSERT_EQ(mixes[4].size(), 2u);
  EXPECT_EQ(mixes[4][0].key, Key::B);
  EXPECT_TRUE(mains[4].empty());
  // Input for a Mix window that has closed meanwhile goes nowhere.
  request("ui.key", {{"key", "C"}, {"window", "mix"}});
  std::vector<InputEvent> main;
  EXPECT_TRUE(app.raw_input_hook(main, nullptr));
  EXPECT_TRUE(main.empty());
  EXPECT_TRUE(app.synthetic_input.empty());
}

TEST_F(ControlMethods, KeysTypedInTheMixWindowGoToAModalOfTheMainWindow) {
  app.ui_state.mix_separate = true;
  const Modifiers none;
  auto key = [&](Key k, bool pressed) { return InputEvent::key_event(k, pressed, none); };
  struct Frame {
    const char* what;
    bool modal;
    std::vector<InputEvent> mix;
    std::vector<Key> main_keys;  // the keys the main window gets, in order
    std::size_t mix_left;        // events the Mix window keeps
  };
  const std::vector<Frame> frames = {
      {"no modal: the Mix window keeps its keys", false, {key(Key::N, true)}, {}, 1},
      // N was pressed before the modal opened: its release stays with the
      // Mix window, which saw the press.
      {"a modal opens: presses and text go to it", true,
       {key(Key::N, false), key(Key::A, true), InputEvent::text_event("a"), key(Key::Escape, true)},
       {Key::A, Key::Escape}, 1},
      {"the modal closed: the releases of its presses follow it", false,
       {key(Key::A, false), key(Key::Escape, false), key(Key::B, true)}, {Key::A, Key::Escape}, 1},
  };
  for (const auto& f : frames) {
    app.modal_shown = f.modal;
    std::vector<InputEvent> main, mix = f.mix;
    (void)app.raw_input_hook(main, &mix);
    std::vector<Key> keys;
    for (const auto& e : main)
      if (e.kind == InputEvent::Kind::Key) keys.push_back(e.key);
    EXPECT_EQ(keys, f.main_keys) << f.what;
    EXPECT_EQ(mix.size(), f.mix_left) << f.what;
    if (f.modal) {
      const bool text = std::any_of(main.begin(), main.end(), [](const InputEvent& e) { return e.text == "a"; });
      EXPECT_TRUE(text) << f.what;
    }
  }
  EXPECT_TRUE(app.keys_sent_to_modal.empty());
}

// Queued input once played with no file authority of its own, so a typed
// path reached any folder.
TEST_F(ControlMethods, QueuedInputActsWithItsRequestsAuthorityUntilAPersonActs) {
  auto play = [&](std::vector<InputEvent> frame) {
    (void)app.raw_input_hook(frame);
    return app.input_authority;
  };
  EXPECT_TRUE(app.input_authority.full) << "a person's to begin with";
  request("ui.key", {{"key", "A"}});  // without the token: press and release in one frame
  const FileAuthority typed = play({});
  EXPECT_FALSE(typed.full);
  EXPECT_EQ(typed.policy, app.remote_file_policy());
  // The frames after it keep it while nobody acts at the window: pointer
  // motion, key releases (the window system sends both with nobody there)
  // and focus changes are no person acting.
  InputEvent focus;
  focus.kind = InputEvent::Kind::Focus;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(play({InputEvent::pointer_moved(1, 1), InputEvent::key_event(Key::A, false, {}), focus}).full) << i;
  }
  // Then a person's click gives the window back to them.
  EXPECT_TRUE(play({InputEvent::pointer_button(2, 2, PointerButton::Primary, true, {})}).full);

  // Input from a request with the token: full; and the next request's input
  // acts with that one's authority.
  request("ui.click", {{"x", 5}, {"y", 6}}, true);
  request("ui.text", {{"text", "x"}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(play({}).full) << i;
  EXPECT_FALSE(play({}).full);
  // A person's key in a frame without scripted input is theirs.
  EXPECT_TRUE(play({InputEvent::key_event(Key::B, true, {})}).full);
}

TEST_F(ControlMethods, DrainAnswersAtMost65PerFrame) {
  auto ch = ControlChannel::make();
  std::vector<ReplyReceiver> replies;
  for (int i = 0; i < 70; ++i) {
    auto rc = ReplyChannel::make();
    ControlRequest r;
    r.method = "app.nothing";
    r.params = std::make_shared<json>(json::object());
    r.reply = rc.sender;
    rc.sender = {};
    ASSERT_TRUE(ch.sender.send(std::move(r)));
    replies.push_back(std::move(rc.receiver));
  }
  app.control_rx = std::move(ch.receiver);
  drain_control_requests(app, ctx);
  EXPECT_EQ(ctx.repaints, 1);
  json out;
  int answered = 0;
  for (auto& r : replies) answered += r.wait(0ms, out) == ReplyWait::Value;
  EXPECT_EQ(answered, 65);
  drain_control_requests(app, ctx);
  answered = 0;
  for (auto& r : replies) answered += r.wait(0ms, out) == ReplyWait::Value;
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(out["error"], "unknown method `app.nothing`");
}

TEST_F(ControlMethods, ScreenshotIsAskedOnTheThirdFrameAndAnsweredWithThePicture) {
  auto rc = ReplyChannel::make();
  ControlRequest r;
  r.method = "ui.screenshot";
  r.params = std::make_shared<json>(json::object());
  r.reply = rc.sender;
  rc.sender = {};
  EXPECT_FALSE(handle_control_request(app, ctx, r).has_value());
  r = {};  // the pending record keeps the channel open
  for (int frame = 1; frame <= 3; ++frame) finish_pending_screenshots(app, ctx);
  ASSERT_EQ(ctx.screenshots.size(), 1u);
  auto pic = std::make_shared<Picture>();
  pic->width = 3;
  pic->height = 2;
  pic->rgba.assign(24, 200);
  InputEvent e;
  e.kind = InputEvent::Kind::Screenshot;
  e.user_value = ctx.screenshots[0];
  e.picture = pic;
  ctx.events = {e};
  finish_pending_screenshots(app, ctx);
  json out;
  ASSERT_EQ(rc.receiver.wait(0ms, out), ReplyWait::Value);
  EXPECT_EQ(out["result"]["width"], 3);
  EXPECT_EQ(out["result"]["height"], 2);
  EXPECT_EQ(out["result"]["png_base64"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
  EXPECT_TRUE(app.pending_screenshots.empty());
}

TEST_F(ControlMethods, ScreenshotTimesOutAfter600Frames) {
  auto rc = ReplyChannel::make();
  ControlRequest r;
  r.method = "ui.screenshot";
  r.params = std::make_shared<json>(json::object());
  r.reply = rc.sender;
  rc.sender = {};
  handle_control_request(app, ctx, r);
  r = {};
  for (int i = 0; i < 601; ++i) finish_pending_screenshots(app, ctx);
  json out;
  ASSERT_EQ(rc.receiver.wait(0ms, out), ReplyWait::Value);
  EXPECT_EQ(out["error"], "no frame was presented (is the window visible?)");
}

// Queues a request on the app's control channel; its reply comes on the
// returned receiver.
ReplyReceiver send_request(ControlSender& sender, std::string method, json params) {
  auto rc = ReplyChannel::make();
  ControlRequest r;
  r.method = std::move(method);
  r.params = std::make_shared<json>(std::move(params));
  r.reply = rc.sender;
  rc.sender = {};
  EXPECT_TRUE(sender.send(std::move(r)));
  return std::move(rc.receiver);
}

std::optional<json> reply_now(ReplyReceiver& r) {
  json out;
  if (r.wait(0ms, out) != ReplyWait::Value) return std::nullopt;
  return out;
}

// Connects a control channel to the app and lets it take its first look at
// the settings (what was read at start counts as saved); the sending end.
ControlSender open_control(UiApp& app, GuiContext& ctx) {
  auto ch = ControlChannel::make();
  app.control_rx = std::move(ch.receiver);
  app.update(ctx);
  return std::move(ch.sender);
}

// A `ui.set` of the interface scale 1.25 is held until the save, then
// answered with the scale; the same scale again has nothing new to save
// (the file holds it now) and is answered at once.
void expect_scale_set_answered_after_its_save(UiApp& app, GuiContext& ctx, ControlSender& sender) {
  auto set = send_request(sender, "ui.set", {{"ui_scale", 1.25}});
  app.update(ctx);
  EXPECT_TRUE(app.settings_changed);
  EXPECT_FALSE(reply_now(set)) << "held until the save";
  app.settings_changed = false;
  app.settings_saved(std::nullopt);
  EXPECT_EQ(reply_now(set).value()["result"]["ui"]["ui_scale"], 1.25);
  auto again = send_request(sender, "ui.set", {{"ui_scale", 1.25}});
  app.update(ctx);
  EXPECT_FALSE(app.settings_changed);
  EXPECT_EQ(reply_now(again).value()["ok"], true);
}

TEST_F(ControlMethods, SettingChangesAreAnsweredOnceTheSaveIsDone) {
  ControlSender sender = open_control(app, ctx);
  ASSERT_FALSE(app.settings_changed);

  auto set = send_request(sender, "ui.set", {{"show_about", true}});
  auto toggle = send_request(sender, "command", {{"command", "window.transport"}});
  auto unchanged = send_request(sender, "ui.set", {{"show_about", true}});
  auto engine_cmd = send_request(sender, "command", {{"command", "no.such"}});
  auto refused = send_request(sender, "ui.set", {{"window_size", {1e9, 1e9}}});
  app.update(ctx);
  EXPECT_TRUE(app.settings_changed);
  EXPECT_FALSE(reply_now(set)) << "held until the save";
  EXPECT_FALSE(reply_now(toggle));
  EXPECT_EQ(reply_now(unchanged).value()["ok"], true) << "nothing new to save";
  EXPECT_EQ(reply_now(engine_cmd).value()["error"], "unknown command `no.such`");
  EXPECT_EQ(reply_now(refused).value()["error"], "bad ui state: `window_size` must be at most 16384 x 16384");

  app.settings_saved(std::nullopt);
  EXPECT_EQ(reply_now(set).value()["result"]["ui"]["show_about"], true);
  EXPECT_EQ(reply_now(toggle).value(), json::parse(R"({"ok":true,"result":{"value":true}})"));

  // A save that fails answers the change with the save's error.
  app.settings_changed = false;
  auto again = send_request(sender, "ui.set", {{"show_about", false}});
  app.update(ctx);
  EXPECT_FALSE(reply_now(again));
  app.settings_saved("Settings could not be saved: Is a directory (os error 21)");
  EXPECT_EQ(reply_now(again).value(),
            json::parse(R"j({"ok":false,"error":"Settings could not be saved: Is a directory (os error 21)"})j"));
  EXPECT_TRUE(app.replies_awaiting_save.empty());
}

// The per-frame check leaves the interface scale out, so a `ui.set` of it
// was answered while ui.json still held the old scale.
TEST_F(ControlMethods, AScaleSetIsAnsweredOnceTheFileHoldsIt) {
  ControlSender sender = open_control(app, ctx);
  ASSERT_FALSE(app.settings_changed);
  expect_scale_set_answered_after_its_save(app, ctx, sender);
}

// The first change in a fresh settings folder was once answered before any
// ui.json existed: a kill right after the reply lost it.
TEST_F(ControlMethods, UntilTheSettingsFileExistsEverySettingsReplyWaitsForASave) {
  ostrel::test::TempDir tmp;
  app.settings_file = tmp / "ui.json";
  ControlSender sender = open_control(app, ctx);
  ASSERT_FALSE(app.settings_changed);

  // Even a request that changes nothing waits: the reply promises the file.
  auto unchanged = send_request(sender, "ui.set", {{"show_about", false}});
  app.update(ctx);
  EXPECT_TRUE(app.settings_changed);
  EXPECT_FALSE(reply_now(unchanged));
  app.settings_changed = false;
  ostrel::test::write_text(tmp / "ui.json", "{}");  // what the save wrote
  app.settings_saved(std::nullopt);
  EXPECT_EQ(reply_now(unchanged).value()["ok"], true);

  // Once the file is there, only changes wait.
  auto again = send_request(sender, "ui.set", {{"show_about", false}});
  app.update(ctx);
  EXPECT_FALSE(app.settings_changed);
  EXPECT_EQ(reply_now(again).value()["ok"], true);
}

// A change of the interface scale alone was once answered at once when
// ui.json already existed: the per-frame check leaves the scale out, so the
// file still held the old one.
TEST_F(ControlMethods, AScaleChangeIsAnsweredOnceTheSaveIsDone) {
  ostrel::test::TempDir tmp;
  app.settings_file = tmp / "ui.json";
  ostrel::test::write_text(tmp / "ui.json", "{}");
  ControlSender sender = open_control(app, ctx);
  ASSERT_FALSE(app.settings_changed);
  expect_scale_set_answered_after_its_save(app, ctx, sender);

  // A scale changed at the window is saved before the next settings reply
  // (the desktop's frame copies the live scale into the state it saves).
  app.interface_scale = 1.1f;
  app.ui_state.ui_scale = app.interface_scale;
  auto other = send_request(sender, "ui.set", {{"show_about", false}});
  app.update(ctx);
  EXPECT_TRUE(app.settings_changed);
  EXPECT_FALSE(reply_now(other));
}

// Feeds the picture the pending screenshots asked for and returns the reply.
std::optional<json> finish_screenshot(UiApp& app, FakeContext& ctx, ReplyReceiver& reply) {
  for (int frame = 1; frame <= 3; ++frame) finish_pending_screenshots(app, ctx);
  auto pic = std::make_shared<Picture>();
  pic->width = 2;
  pic->height = 2;
  pic->rgba.assign(16, 90);
  InputEvent e;
  e.kind = InputEvent::Kind::Screenshot;
  e.user_value = ctx.screenshots.back();
  e.picture = pic;
  ctx.events = {e};
  finish_pending_screenshots(app, ctx);
  ctx.events.clear();
  return reply_now(reply);
}

// Mended: the Bounce Mix item invoked while a bounce ran answered with the
// dialog's name, and no dialog ever showed.
TEST_F(ControlMethods, TheBounceDialogIsRefusedWhileABounceRuns) {
  ostrel::test::TempDir dir;
  auto job = engine::bounce_mix(std::make_shared<model::Session>(model::default_session()), dir / "mix.wav", 0, 4800,
                                {}, engine::BounceSource::Main, 0, false, false);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  const std::filesystem::path target = job->target();
  app.bounce_job = std::move(*job);
  for (const char* id : {"file.bounce_mix", "ui.bounce_dialog"}) {
    SCOPED_TRACE(id);
    app.ui_state.status.clear();
    EXPECT_EQ(*request("ui.menu.invoke", {{"id", id}}),
              json::parse(R"({"ok":false,"error":"A bounce is already running"})"));
    EXPECT_FALSE(app.dialog.has_value());
    EXPECT_EQ(app.ui_state.status, "A bounce is already running");
    ASSERT_TRUE(app.bounce_job.has_value());
    EXPECT_EQ(app.bounce_job->target(), target) << "the running bounce is left alone";
  }
  // Once it has ended, the dialog opens.
  app.bounce_job.reset();
  const json opened = *request("ui.menu.invoke", {{"id", "file.bounce_mix"}});
  EXPECT_EQ(opened["result"]["dialog"], "bounce") << opened.dump();
}

TEST_F(ControlMethods, ScreenshotFilesFollowTheRequestsFileAuthority) {
  ostrel::test::TempDir tmp;
  app.exports_dir = tmp / "Exports";  // created by the first export
  const auto outside = tmp / "outside.png";
  ostrel::test::write_text(outside, "not ours to replace");
  const auto screenshot = [&](const std::filesystem::path& path, bool full) {
    auto rc = ReplyChannel::make();
    ControlRequest r;
    r.method = "ui.screenshot";
    r.params = std::make_shared<json>(json{{"path", path.string()}});
    r.reply = rc.sender;
    r.full_authority = full;
    rc.sender = {};
    auto immediate = handle_control_request(app, ctx, r);
    return std::pair{std::move(immediate), std::move(rc.receiver)};
  };

  // Without the token: refused at once with the policy's text, file untouched.
  auto [refusal, unused] = screenshot(outside, false);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ((*refusal)["error"], "automation path rejected: outside the write root " +
                                     (tmp / "Exports").string() + ": " + outside.string());
  EXPECT_EQ(ostrel::test::read_text(outside), "not ours to replace");
  EXPECT_TRUE(app.pending_screenshots.empty());

  // Into the exports folder it works, creating nothing else.
  std::filesystem::create_directories(tmp / "Exports");
  auto [none, into_exports] = screenshot(tmp / "Exports" / "shot.png", false);
  ASSERT_FALSE(none.has_value());
  auto done = finish_screenshot(app, ctx, into_exports);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["result"]["width"], 2);
  EXPECT_EQ(ostrel::test::read_text(tmp / "Exports" / "shot.png").rfind("\x89PNG", 0), 0u);

  // The policy follows the session's folder as sessions open and save.
  std::filesystem::create_directories(tmp / "Song");
  app.engine().set_session_path(tmp / "Song" / "Song.ostp");
  auto [none2, beside_session] = screenshot(tmp / "Song" / "shot.png", false);
  ASSERT_FALSE(none2.has_value());
  EXPECT_EQ(finish_screenshot(app, ctx, beside_session).value()["ok"], true);

  // With the token the user's full authority holds.
  auto [none3, full] = screenshot(outside, true);
  ASSERT_FALSE(none3.has_value());
  EXPECT_EQ(finish_screenshot(app, ctx, full).value()["ok"], true);
  EXPECT_EQ(ostrel::test::read_text(outside).rfind("\x89PNG", 0), 0u);
}

// A fresh settings folder has no Exports: the first request that writes
// into it makes it, whether a screenshot or a command.
TEST_F(ControlMethods, AMissingExportsFolderIsMadeWhenARequestWritesInIt) {
  ostrel::test::TempDir tmp;
  app.exports_dir = tmp / "Exports";
  const auto request = [&](const std::string& method, const json& params) {
    auto rc = ReplyChannel::make();
    ControlRequest r;
    r.method = method;
    r.params = std::make_shared<json>(params);
    r.reply = rc.sender;
    r.full_authority = false;
    rc.sender = {};
    auto immediate = handle_control_request(app, ctx, r);
    return std::pair{std::move(immediate), std::move(rc.receiver)};
  };

  auto [none, shot] = request("ui.screenshot", {{"path", (tmp / "Exports" / "x.png").string()}});
  ASSERT_FALSE(none.has_value());
  auto done = finish_screenshot(app, ctx, shot);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["ok"], true) << done->dump();
  EXPECT_EQ(ostrel::test::read_text(tmp / "Exports" / "x.png").rfind("\x89PNG", 0), 0u);

  std::filesystem::remove_all(tmp / "Exports");
  auto [saved, unused] = request(
      "command", {{"command", "session.save_as"}, {"params", {{"path", (tmp / "Exports" / "Song.ostp").string()}}}});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "Exports" / "Song.ostp"));

  // A path that only passes through the name makes nothing.
  std::filesystem::remove_all(tmp / "Exports");
  auto [refused, unused2] = request("ui.screenshot", {{"path", (tmp / "Exports" / ".." / "y.png").string()}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(tmp / "Exports"));
}

// A command whose handler indexes past the end of a list.
engine::CommandResult index_past_the_end(engine::Engine& e, const json&) {
  e.session_mut().name = "half-done";
  return json(engine::checked_at(e.session().markers, 3, "the markers").name);
}
engine::CommandResult rename(engine::Engine& e, const json&) {
  e.session_mut().name = "renamed";
  return json(nullptr);
}

TEST(CommandGuard, AHandlerIndexingOutOfRangeCostsOnlyItsCommand) {
  static const std::vector<engine::CommandSpec> commands = [] {
    std::vector<engine::CommandSpec> out;
    for (auto [id, fn] : {std::pair{"test.index_past_the_end", &index_past_the_end}, std::pair{"test.rename", &rename}}) {
      engine::CommandSpec c;
      c.id = id;
      c.label = id;
      c.handler = fn;
      c.available = &engine::always_available;
      c.undoable = true;
      out.push_back(std::move(c));
    }
    return out;
  }();
  UiApp app(std::make_unique<engine::Engine>(model::default_session(), commands), nullptr, FileDialogs{});
  FakeContext ctx;
  auto ch = ControlChannel::make();
  app.control_rx = std::move(ch.receiver);
  auto failed = send_request(ch.sender, "command", {{"command", "test.index_past_the_end"}});
  auto next = send_request(ch.sender, "command", {{"command", "test.rename"}});
  app.update(ctx);
  const std::string error =
      "internal error in `test.index_past_the_end`: index 3 out of range for the markers (size 0)";
  EXPECT_EQ(reply_now(failed).value()["error"], error);
  EXPECT_EQ(app.ui_state.status, error);
  EXPECT_EQ(reply_now(next).value()["ok"], true) << "the requests behind it still run";
  EXPECT_EQ(app.engine().session().name, "renamed");
  ASSERT_EQ(app.engine().undo_stack().size(), 1u) << "the failed command left no step";
}

TEST(ScreenshotFiles, EncodesAndWritesThroughTheCheckedWrite) {
  Picture bad;
  bad.width = 4;
  bad.height = 4;
  bad.rgba.resize(10);
  EXPECT_EQ(encode_screenshot_png(bad).error(), "bad image size");
  ostrel::test::TempDir dir;
  const auto at = [&](const char* name) { return (dir / name).string(); };
  std::filesystem::create_directories(dir / "sub");
  EXPECT_TRUE(write_screenshot_file(at("a.png"), "png"));
  EXPECT_EQ(write_screenshot_file("a.png", "png").error(), "screenshot path must be absolute: a.png");
  EXPECT_EQ(write_screenshot_file(at("sub"), "png").error(), at("sub") + ": Is a directory (os error 21)");
  EXPECT_EQ(write_screenshot_file(at("nope/a.png"), "png").error().rfind(at("nope/a.png") + ": ", 0), 0u);
  // A link in the file's place is refused, never followed or replaced: a
  // client of another user must not redirect the write to a file of ours.
  ostrel::test::write_text(dir / "victim.txt", "keep");
  std::filesystem::create_symlink(dir / "victim.txt", dir / "link.png");
  EXPECT_FALSE(write_screenshot_file(at("link.png"), "png"));
  EXPECT_EQ(ostrel::test::read_text(dir / "victim.txt"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
  // A pipe is refused without waiting for a reader.
  ASSERT_EQ(::mkfifo(at("pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(write_screenshot_file(at("pipe.png"), "png").error(), at("pipe.png") + ": not a regular file");
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(at("a.png").c_str(), 0600), 0);
  EXPECT_TRUE(write_screenshot_file(at("a.png"), "png2"));
  struct stat st {};
  ASSERT_EQ(::stat(at("a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ostrel::test::read_text(dir / "a.png"), "png2");
}

using UiCommandEntry = Fixture;

TEST_F(UiCommandEntry, TogglesViewsAndErrors) {
  EXPECT_EQ(UI_COMMANDS.size(), 67u);
  auto run = [&](std::string_view id, json p = json::object()) { return app.run_command(id, std::move(p)); };
  EXPECT_EQ(*run("window.transport"), json::parse(R"({"value":true})"));
  EXPECT_EQ(*run("window.transport", {{"value", true}}), json::parse(R"({"value":true})"));
  EXPECT_EQ(*run("window.transport", {{"value", 1}}), json::parse(R"({"value":false})"));
  run("window.clip_list_view");
  EXPECT_FALSE(app.ui_state.show_clip_list);
  EXPECT_EQ(*run("window.toggle_mix_edit"), json::parse(R"({"window":"Mix"})"));
  EXPECT_EQ(*run("window.mix"), json::parse(R"({"window":"mix"})"));
  EXPECT_FALSE(app.mix_window_focus_request);
  EXPECT_EQ(*run("window.config_update"), json::parse(R"({"configurations":1})"));
  EXPECT_EQ(app.ui_state.configurations.back().first, "Configuration 1");
  EXPECT_EQ(run("view.scroll_into_view").error(), "view.scroll_into_view: pass `track` or select a track");
  EXPECT_EQ(run("ui.theme", {{"mode", "blue"}}).error(), "unknown theme `blue` (system, light or dark)");
  EXPECT_EQ(run("ui.new_tracks_dialog").error(),
            "ui.new_tracks_dialog opens a dialog from the menu only; call track.new with parameters");
  EXPECT_TRUE(app.ui_state.status.empty());  // UI command errors leave the status line alone
}

TEST_F(UiCommandEntry, BounceGuardRefusesSessionReplacement) {
  ostrel::test::TempDir dir;
  auto job = engine::bounce_mix(std::make_shared<model::Session>(model::default_session()), dir / "mix.wav", 0, 4800,
                                {}, engine::BounceSource::Main, 0, false, false);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  const std::filesystem::path part = job->temp_path();
  app.bounce_job = std::move(*job);
  EXPECT_EQ(app.run_command("session.open", {{"path", "/x.ostp"}}).error(), "Finish or cancel the bounce first");
  EXPECT_EQ(app.ui_state.status, "Finish or cancel the bounce first");
  // Cancelling drops the job with its partial file; the guard lets go.
  app.bounce_job.reset();
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_NE(app.run_command("session.open", {{"path", "/x.ostp"}}).error(), "Finish or cancel the bounce first");
}

TEST_F(UiCommandEntry, ScrollToTrackBringsTheTrackIntoView) {
  const auto made = app.run_command("track.new", {{"count", 3}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::uint64_t last = (*made)["tracks"].back().get<std::uint64_t>();
  // A failed scroll asks for nothing.
  EXPECT_FALSE(app.run_command("track.scroll_to", json::object()).has_value());
  EXPECT_FALSE(app.edit_scroll_to_track.has_value());
  ASSERT_TRUE(app.run_command("track.scroll_to", {{"track", last}}).has_value());
  EXPECT_EQ(app.edit_scroll_to_track, last);
  EXPECT_EQ(app.mix_scroll_to_track, last);
}

TEST(ControlChannels, DroppedSendersAndReceivers) {
  auto rc = ReplyChannel::make();
  ReplySender copy = rc.sender;
  rc.sender = {};
  json out;
  EXPECT_EQ(rc.receiver.wait(10ms, out), ReplyWait::TimedOut);  // a copy still lives
  copy = {};
  EXPECT_EQ(rc.receiver.wait(10ms, out), ReplyWait::Dropped);

  auto ch = ControlChannel::make();
  auto reply = ReplyChannel::make();
  ControlRequest r;
  r.params = std::make_shared<json>(json::object());
  r.reply = reply.sender;
  reply.sender = {};
  ASSERT_TRUE(ch.sender.send(std::move(r)));
  { ControlReceiver gone = std::move(ch.receiver); }
  // Queued requests go with the receiver: their connections stop waiting.
  EXPECT_EQ(reply.receiver.wait(10ms, out), ReplyWait::Dropped);
  ControlRequest late;
  late.params = std::make_shared<json>(json::object());
  EXPECT_FALSE(ch.sender.send(std::move(late)));
}

}  // namespace
}  // namespace control_methods_test
}  // namespace ostrel::ui_shell
