// Keyboard shortcuts: the declared texts, the key rules and the edit-mode key
// sequences, run against a host that records the commands instead of running
// them.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {
namespace shortcuts_test {
namespace {

using Json = nlohmann::json;

// One command as the host received it. The defaulted equality compares the id and the whole
// parameter object, so an expectation fails on a missing, extra or differing parameter as well as
// on the wrong command.
struct Ran {
  std::string id;
  Json params;
  bool operator==(const Ran&) const = default;
};

// Lets GoogleTest print a readable id and JSON when lists differ. It has to stay in the namespace
// of Ran, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Ran& r) { return os << r.id << " " << r.params.dump(); }

// Answers the key handler's questions from plain members that a test sets, and appends what the
// handler asks for to one list in call order. Nothing recorded is carried out: after an
// "edit.mode" command the session still has its old mode, so a later press starts from the same
// session unless the test changes it.
class RecordingHost final : public ShortcutHost {
 public:
  model::Session session_;
  bool edit = true;
  bool gui = true;  // a GUI context (held keys, memory) is known
  // press() does not touch this map. A test that needs a key to be down for the next press enters
  // it here itself.
  std::map<Key, bool> held;
  WidgetMemory memory_;
  std::vector<Ran> ran;
  std::vector<std::string> intercepted_ids;  // ids the interception takes over

  const model::Session& session() const override { return session_; }
  bool edit_window() const override { return edit; }
  // Three answers: no value when there is no GUI context, false for a key without an entry,
  // otherwise the stored state. The lookup uses find because the method is const and the map's
  // operator[] would insert.
  std::optional<bool> key_held(Key key) const override {
    if (!gui) return std::nullopt;
    auto it = held.find(key);
    return it != held.end() && it->second;
  }
  // Hands out the host's own member, so what the handler stores during one press is there for the
  // next press on the same host.
  WidgetMemory* memory() override { return gui ? &memory_ : nullptr; }
  void run(std::string_view id, Json params) override { ran.push_back({std::string(id), std::move(params)}); }
  bool intercept(std::string_view id) override {
    return std::find(intercepted_ids.begin(), intercepted_ids.end(), id) != intercepted_ids.end();
  }
  // The zoom toggle reaches the host without a command id, so it is recorded under a made-up one.
  // Sharing the list with run() keeps its place among the other commands.
  void zoom_toggle() override { ran.push_back({"<zoom toggle>", Json::object()}); }

  // Sends one press through the handler under test. With mac false a Ctrl press also gets the
  // command modifier, so mods(false, true, false) and kCtrl arrive as the same press; with mac
  // true the modifiers go through as given, and a test must set command itself.
  void press(Key key, Modifiers m = {}, bool mac = false) {
    if (!mac && m.ctrl) m.command = true;  // as the toolkit reports a real Ctrl press
    handle_key_press(*this, KeyPress{key, m}, mac);
  }
  // Returns the recorded commands and leaves the list empty, so each expectation covers only the
  // presses since the previous take().
  std::vector<Ran> take() { return std::exchange(ran, {}); }
};

// Four flags of the same type: the order is alt, ctrl, shift, command, and the compiler won't
// notice a swap.
Modifiers mods(bool alt, bool ctrl, bool shift, bool command = false) {
  Modifiers m;
  m.alt = alt;
  m.ctrl = ctrl;
  m.shift = shift;
  m.command = command;
  return m;
}
const Modifiers kNone{};
const Modifiers kCtrl = mods(false, true, false, true);
const Modifiers kShift = mods(false, false, true);
const Modifiers kAlt = mods(true, false, false);

// Sorts the registry's shortcut texts by whether they parse. Commands without a text count on
// neither side. Both results are pinned exactly, so adding, removing or rewording a text in the
// registry can require a change here.
TEST(ShortcutText, DeclaredRegistryTextsParseExceptTheNineDescriptions) {
  std::vector<std::string> valid, invalid;
  for (const auto& spec : engine::registry()) {
    if (!spec.shortcut) continue;
    (parse_shortcut(*spec.shortcut) ? valid : invalid).push_back(std::string(spec.id));
  }
  EXPECT_EQ(valid.size(), 114u);
  // The comparison below depends on order and the ids arrive in registry order, so they are sorted
  // first; the expected list must stay alphabetical too.
  std::sort(invalid.begin(), invalid.end());
  EXPECT_EQ(invalid, (std::vector<std::string>{"clip.rating", "edit.mode", "edit.nudge", "edit.tool", "markers.recall",
                                               "view.grid", "view.nudge", "view.waveform_zoom", "view.zoom_preset"}));
  std::size_t ui_rows = 0;
  for (const auto& row : UI_COMMANDS)
    if (row.shortcut) {
      ++ui_rows;
      EXPECT_TRUE(parse_shortcut(*row.shortcut)) << row.id << " " << *row.shortcut;
    }
  // The count also keeps the loop from passing without having checked a single row.
  EXPECT_EQ(ui_rows, 21u);
}

TEST(ShortcutText, ParseTable) {
  auto p = [](std::string_view t) { return parse_shortcut(t); };
  // Tests the optional before reading it, so a text that fails to parse gives a plain failure.
  // Modifiers must match exactly, with no extra one set.
  auto is = [](std::optional<ParsedShortcut> s, Key k, Modifiers m) {
    return s && s->key == k && s->modifiers == m;
  };
  EXPECT_TRUE(is(p("Cmd+Shift+S"), Key::S, mods(false, false, true, true)));
  EXPECT_TRUE(is(p("Shift+Cmd+S"), Key::S, mods(false, false, true, true)));  // order does not matter
  EXPECT_TRUE(is(p("Alt+'"), Key::Quote, kAlt));
  // Spaces around the parts are ignored. "Ctrl" in a text sets only ctrl, not command, unlike a
  // Ctrl press off macOS, which carries both.
  EXPECT_TRUE(is(p(" Ctrl + Shift + Down "), Key::ArrowDown, mods(false, true, true)));
  EXPECT_TRUE(is(p("Cmd+Shift+."), Key::Period, mods(false, false, true, true)));
  EXPECT_TRUE(is(p("Cmd+="), Key::Equals, mods(false, false, false, true)));
  EXPECT_TRUE(is(p("Cmd+]"), Key::CloseBracket, mods(false, false, false, true)));
  EXPECT_TRUE(is(p("Ctrl+Shift+;"), Key::Semicolon, mods(false, true, true)));
  EXPECT_TRUE(is(p("Cmd+Alt+Tab"), Key::Tab, mods(true, false, false, true)));
  EXPECT_TRUE(is(p("Enter"), Key::Enter, kNone));
  EXPECT_TRUE(is(p("Shift+F4"), Key::F4, kShift));
  EXPECT_TRUE(is(p("Cmd+Cmd+Z"), Key::Z, mods(false, false, false, true)));  // repeats allowed
  // Texts with no key at all, with two keys, with ranges or alternatives meant for a reader, and
  // with an unknown key name.
  for (std::string_view bad : {"", "Cmd+Shift", "Cmd+A+B", "F5-F10", "Plus/Minus", "Shift+=/-", "Cmd+Alt+[ / ]",
                               "Period + n + Period", "Cmd+Nope"})
    EXPECT_FALSE(p(bad)) << bad;
}

// Decision (names and texts): off Apple platforms "Cmd" is matched and shown as Ctrl.
TEST(ShortcutText, ShownText) {
  struct Case {
    std::string_view text;
    bool mac;
    std::string_view shown;
  };
  // The same text is tried on both platforms: "Cmd+Alt+M" becomes "Ctrl+Alt+M" off macOS and stays
  // as written on it, while "Ctrl+Up" passes through unchanged.
  for (const Case& c : {Case{"Cmd+Alt+M", false, "Ctrl+Alt+M"}, Case{"Cmd+Alt+M", true, "Cmd+Alt+M"},
                        Case{"Alt+'", false, "Alt+'"}, Case{"Cmd+Ctrl+S", false, ""}, Case{"Ctrl+Alt+L", false, ""},
                        Case{"Cmd+Ctrl+S", true, "Cmd+Ctrl+S"}, Case{"Ctrl+Up", false, "Ctrl+Up"},
                        Case{"Ctrl+Shift+Down", false, "Ctrl+Shift+Down"}, Case{"Space", false, "Space"}})
    EXPECT_EQ(command_shortcut_text(c.text, c.mac), c.shown) << c.text;
  EXPECT_EQ(shortcut_key_names("Cmd+Shift+N"), (std::vector<std::string_view>{"Ctrl", "Shift", "N"}));
  // Only the exact spelling "Cmd" is replaced; the lower-case form comes back as written.
  EXPECT_EQ(shortcut_key_names("cmd+N"), (std::vector<std::string_view>{"cmd", "N"}));
}

// Four events give two presses: the release of Space and the repeated A drop out, and the order of
// the rest is kept.
TEST(ShortcutPresses, RepeatsAndReleasesAreNoPresses) {
  std::vector<InputEvent> events{InputEvent::key_event(Key::Space, true, {}),
                                 InputEvent::key_event(Key::Space, false, {}),
                                 InputEvent::key_event(Key::Z, true, mods(false, true, false))};
  InputEvent repeat = InputEvent::key_event(Key::A, true, {});
  repeat.repeat = true;
  events.push_back(repeat);
  auto presses = frame_key_presses(events, false);
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].key, Key::Space);
  EXPECT_EQ(presses[1].key, Key::Z);
  EXPECT_TRUE(presses[1].modifiers.command);  // Ctrl holds the command modifier off macOS
  EXPECT_FALSE(frame_key_presses(events, true)[1].modifiers.command);
}

// Single presses with the default session (slip mode, "commands" focus, the
// Edit window): the command each runs on Linux.
TEST(ShortcutKeys, KeyRuleTable) {
  struct Case {
    Key key;
    Modifiers m;
    std::vector<Ran> expect;
  };
  // A command without parameters is expected as Json::object(). An empty pair of braces would make
  // a null value, which is not equal to an empty object. An empty list means the key runs nothing.
  const std::vector<Case> cases = {
      {Key::Space, kNone, {{"transport.toggle", Json::object()}}},
      {Key::Space, kShift, {{"transport.half_speed", Json::object()}}},
      {Key::Space, kCtrl, {{"transport.record", Json::object()}}},
      {Key::Enter, kNone, {{"markers.add", Json::object()}}},
      {Key::Z, kCtrl, {{"edit.undo", Json::object()}}},
      {Key::Z, mods(false, true, true), {{"edit.redo", Json::object()}}},
      {Key::Z, kNone, {{"edit.undo", Json::object()}}},  // the "commands" focus
      {Key::Equals, kCtrl, {{"window.toggle_mix_edit", Json::object()}}},
      {Key::Equals, kNone, {{"edit.nudge", {{"direction", 1}}}}},
      {Key::Minus, kNone, {{"edit.nudge", {{"direction", -1}}}}},
      {Key::Minus, kShift, {{"view.grid", {{"step", -1}}}}},
      {Key::Equals, mods(true, false, true), {{"view.nudge", {{"step", 1}}}}},
      {Key::Backtick, kNone, {{"edit.mode", {{"mode", "spot"}}}}},
      {Key::F5, kNone, {{"edit.tool", {{"tool", "zoom"}}}}},
      {Key::F10, kNone, {{"edit.tool", {{"tool", "pencil"}}}}},
      {Key::F12, kNone, {{"transport.record", Json::object()}}},
      {Key::Num3, mods(true, true, false), {{"clip.rating", {{"rating", 3}}}}},
      {Key::Num5, mods(true, true, false), {{"clip.rating", {{"rating", 5}}}}},
      {Key::Num0, mods(true, true, false), {{"clip.rating", {{"rating", 0}}}}},
      {Key::Num2, kNone, {{"view.zoom_preset", {{"preset", 2}}}}},
      {Key::OpenBracket, mods(true, true, false), {{"view.waveform_zoom", {{"factor", 0.5}}}}},
      {Key::CloseBracket, mods(true, true, false), {{"view.waveform_zoom", {{"factor", 2.0}}}}},
      {Key::Tab, kNone, {{"edit.tab", {{"back", false}, {"extend", false}}}}},
      {Key::Tab, mods(false, true, true), {{"edit.tab", {{"back", true}, {"extend", true}}}}},
      {Key::Tab, mods(true, true, false), {{"options.tab_to_transient", Json::object()}}},  // through "Cmd+Alt+Tab"
      {Key::ArrowDown, mods(false, true, true), {{"clip.gain_nudge_down", Json::object()}}},
      {Key::ArrowUp, kCtrl, {{"track.height_up", Json::object()}}},
      {Key::R, kNone, {{"view.zoom_out", Json::object()}}},
      {Key::E, kNone, {{"<zoom toggle>", Json::object()}}},
      {Key::Comma, kNone, {{"edit.nudge", {{"direction", -1}, {"next", false}}}}},
      {Key::Slash, kNone, {{"edit.nudge", {{"direction", 1}, {"next", true}}}}},
      {Key::S, mods(false, true, false), {{"session.save", Json::object()}}},
      {Key::L, mods(true, true, false), {{"edit.move_selection_left", Json::object()}}},  // first of two "Cmd+Alt+L"
      {Key::L, mods(true, true, false, true), {{"edit.move_selection_left", Json::object()}}},
      {Key::S, mods(false, true, true), {{"session.save_as", Json::object()}}},
      {Key::Num6, kAlt, {{"window.clip_effects_dock", Json::object()}}},  // a UI command's own text
      {Key::Q, kNone, {}},
      {Key::F11, kNone, {}},
  };
  for (const auto& c : cases) {
    // A new host for each row, so no session change, memory or recorded command carries over from
    // the row before.
    RecordingHost host;
    host.press(c.key, c.m);
    EXPECT_EQ(host.take(), c.expect) << key_debug_name(c.key) << " alt=" << c.m.alt << " ctrl=" << c.m.ctrl
                                     << " shift=" << c.m.shift;
  }
}

TEST(ShortcutKeys, FocusAndWindowDecideTheSingleKeys) {
  RecordingHost host;
  host.session_.edit.keyboard_focus = "none";
  host.press(Key::Z);
  host.press(Key::T);  // zoom works in any focus
  host.press(Key::C);
  // Three presses, one entry: with the focus at "none", Z and C run nothing and only T gets
  // through. Comparing the whole list is what proves the other two silent.
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"view.zoom_in", Json::object()}}));
  host.session_.edit.keyboard_focus = "commands";
  host.edit = false;  // the Mix window
  host.press(Key::Minus);
  host.press(Key::C);
  EXPECT_EQ(host.take(), std::vector<Ran>{});
  // On Linux "Cmd+Ctrl+=" texts of the UI table never match; Ctrl+= toggles the window.
  host.press(Key::Equals, kCtrl);
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"window.toggle_mix_edit", Json::object()}}));
}

TEST(ShortcutKeys, InterceptedCommandsDoNotRun) {
  RecordingHost host;
  host.intercepted_ids = {"file.import_audio"};
  host.press(Key::I, mods(false, true, true));
  EXPECT_EQ(host.take(), std::vector<Ran>{});
  // A command that is not listed still runs, which shows that the empty result above comes from
  // the interception.
  host.press(Key::O, kCtrl);
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"session.open", Json::object()}}));
}

// With mac true, Ctrl and Cmd are separate modifiers, so the first two presses set both. The
// records pile up over all four presses and are compared in press order.
TEST(ShortcutKeys, MacOnlyCombinations) {
  RecordingHost host;
  host.press(Key::S, mods(false, true, false, true), true);
  host.press(Key::Num3, mods(false, true, false, true), true);
  host.press(Key::Semicolon, mods(false, true, true), true);
  host.press(Key::ArrowDown, mods(false, true, true), true);  // mac: to the declared "Ctrl+Shift+Down"
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"window.search", Json::object()},
                                           {"view.zoom_preset", {{"preset", 3}}},
                                           {"edit.extend_selection_down", Json::object()},
                                           {"clip.gain_nudge_down", Json::object()}}));
}

model::Track track(std::uint64_t id, bool hidden = false, std::optional<std::uint64_t> folder = std::nullopt,
                   bool open = true) {
  model::Track t = model::Track::make(id, "T" + std::to_string(id), model::TrackKind::Audio, {}, {});
  t.hidden = hidden;
  t.folder = folder;
  t.folder_open = open;
  return t;
}

TEST(ShortcutKeys, HeightKeysTargetTracks) {
  RecordingHost host;
  // The member is left out altogether; an empty "tracks" list would fail the comparison.
  host.press(Key::ArrowDown, kCtrl);  // nothing selected: no "tracks" member
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"track.height_down", Json::object()}}));
  auto& s = host.session_;
  s.tracks = {track(1), track(2, true), track(3), track(4)};
  s.edit.selected_tracks = {4, 2};
  host.press(Key::ArrowDown, kCtrl);
  host.press(Key::ArrowDown, mods(true, true, false));  // Alt extends to every visible track
  // Track 2 is hidden but selected, so it is in both lists. Alt adds the shown tracks 1 and 3 to
  // the selected 2 and 4, and the ids are expected in ascending order.
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"track.height_down", {{"tracks", {2, 4}}}},
                                           {"track.height_down", {{"tracks", {1, 2, 3, 4}}}}}));
}

TEST(ShortcutKeys, BacktickCyclesModes) {
  struct Case {
    model::EditMode mode;
    std::vector<std::string> flags;
    std::string sent;
  };
  // Together with the slip to spot row of KeyRuleTable this covers the cycle shuffle, slip, spot,
  // grid, shuffle. The relative grid flag turns the grid step into "relative_grid", and the
  // shuffle lock skips shuffle, so relative grid goes on to slip.
  for (const auto& c : {Case{model::EditMode::Shuffle, {}, "slip"}, Case{model::EditMode::Spot, {}, "grid"},
                        Case{model::EditMode::Spot, {"edit.relative_grid"}, "relative_grid"},
                        Case{model::EditMode::GridRelative, {}, "shuffle"},
                        Case{model::EditMode::GridRelative, {"edit.shuffle_lock"}, "slip"}}) {
    RecordingHost host;
    host.session_.edit.edit_mode = c.mode;
    for (const auto& f : c.flags) host.session_.edit.flags.insert(f);
    host.press(Key::Backtick);
    EXPECT_EQ(host.take(), (std::vector<Ran>{{"edit.mode", {{"mode", c.sent}}}})) << c.sent;
  }
}

// The parameters the F1 to F4 mode keys send. Backtick sends "mode" alone, and since the
// comparison is exact the two forms can't stand in for each other.
Json mode(std::string m, bool snap) { return {{"mode", m}, {"snap_to_grid", snap}}; }

TEST(EditModeKeys, SequencesWithF4Held) {
  // Grid mode, keyboard lock off, relative grid off.
  RecordingHost host;
  host.session_.edit.edit_mode = model::EditMode::Grid;
  host.press(Key::F4);
  // Set after the F4 press, so that F4 itself is handled as a single key and F1 then finds it
  // down. F1 first puts back grid, the mode before F4, and then asks for shuffle with snapping.
  host.held[Key::F4] = true;
  host.press(Key::F1);
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"edit.mode", mode("relative_grid", false)},
                                           {"edit.mode", {{"mode", "grid"}}},
                                           {"edit.mode", mode("shuffle", true)}}));

  // The reverse order on a fresh host, free of the first sequence's memory. F4 pressed while F1 is
  // down does not switch to a grid mode; it sends shuffle again, now with snapping.
  RecordingHost other;
  other.session_.edit.edit_mode = model::EditMode::Grid;
  other.press(Key::F1);
  other.held[Key::F1] = true;
  other.press(Key::F4);
  EXPECT_EQ(other.take(), (std::vector<Ran>{{"edit.mode", mode("shuffle", false)}, {"edit.mode", mode("shuffle", true)}}));
}

TEST(EditModeKeys, SingleKeysAndTheLock) {
  struct Case {
    model::EditMode mode;
    bool lock;
    bool relative;
    Key key;
    std::vector<Ran> expect;
  };
  // In grid mode the lock silences F4, yet F1 still leaves the mode. Without the lock F4 switches
  // between grid and relative grid, and from slip the relative flag decides which of the two it
  // enters.
  const std::vector<Case> cases = {
      {model::EditMode::Slip, false, false, Key::F4, {{"edit.mode", mode("grid", false)}}},
      {model::EditMode::Slip, false, true, Key::F4, {{"edit.mode", mode("relative_grid", false)}}},
      {model::EditMode::GridRelative, false, false, Key::F4, {{"edit.mode", mode("grid", false)}}},
      {model::EditMode::Grid, true, false, Key::F4, {}},
      {model::EditMode::Grid, true, false, Key::F1, {{"edit.mode", mode("shuffle", false)}}},
      {model::EditMode::Slip, true, false, Key::F4, {{"edit.mode", mode("grid", false)}}},  // lock only in grid modes
      {model::EditMode::Shuffle, false, false, Key::F3, {{"edit.mode", mode("spot", false)}}},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    host.session_.edit.edit_mode = c.mode;
    if (c.lock) host.session_.edit.flags.insert("options.edit_tool_mode_keyboard_lock");
    if (c.relative) host.session_.edit.flags.insert("edit.relative_grid");
    host.press(c.key);
    EXPECT_EQ(host.take(), c.expect) << key_debug_name(c.key);
  }
  // Alt+2 is F2.
  RecordingHost host;
  // The default session is already in slip mode, so this also shows that the command is sent when
  // the mode would not change.
  host.press(Key::Num2, kAlt);
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"edit.mode", mode("slip", false)}}));
}

TEST(EditModeKeys, WithoutGuiContextNothingIsHeldOrRemembered) {
  RecordingHost host;
  host.gui = false;
  // Hidden by gui being false: key_held() gives no value, so F1 below sends plain shuffle, without
  // restoring grid first and without snapping.
  host.held[Key::F4] = true;
  host.session_.edit.edit_mode = model::EditMode::Grid;
  host.press(Key::F4);
  host.press(Key::F1);
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"edit.mode", mode("relative_grid", false)}, {"edit.mode", mode("shuffle", false)}}));
  // Reads the member directly, because memory() returns null here.
  EXPECT_EQ(host.memory_.size(), 0u);
}

TEST(ShortcutKeys, AdjacentTrackAndClipBoundary) {
  RecordingHost host;
  auto& s = host.session_;
  // Track 2 is hidden, so P goes from track 3 straight to track 1. The selection does not move
  // between the presses, as the recorded "edit.select" is never applied.
  s.tracks = {track(1), track(2, true), track(3)};
  s.edit.selection = {100, 200};
  host.press(Key::Semicolon);  // nothing selected: nothing
  s.edit.selected_tracks = {3};
  host.press(Key::Semicolon);  // the last shown track stays
  host.press(Key::P);
  EXPECT_EQ(host.take(), (std::vector<Ran>{
                             {"edit.select", {{"tracks", {3}}, {"start", 100}, {"end", 200}, {"exact", true}}},
                             {"edit.select", {{"tracks", {1}}, {"start", 100}, {"end", 200}, {"exact", true}}}}));

  model::Clip a;
  a.start = 40;
  a.length = 60;  // 40..100: the end equals the selection start
  model::Clip b;
  b.start = 150;
  b.length = 10;
  // Put in out of time order, so the search can't pass by relying on the list's order. Index 2 is
  // the track with id 3, the selected one.
  s.tracks[2].playlists[0].clips = {b, a};
  host.press(Key::L);
  host.press(Key::Quote);
  // The boundaries are 40, 100, 150 and 160, and both keys fit a search from the selection start,
  // 100. The boundary at 100 itself does not count, so L goes back to 40 and Quote on to 150.
  EXPECT_EQ(host.take(), (std::vector<Ran>{{"transport.locate", {{"at", 40}}}, {"transport.locate", {{"at", 150}}}}));
  s.edit.selection = {10, 20};
  host.press(Key::L);  // no boundary before 10
  EXPECT_EQ(host.take(), std::vector<Ran>{});
}

}  // namespace
}  // namespace shortcuts_test
}  // namespace ostrel::ui_shell
