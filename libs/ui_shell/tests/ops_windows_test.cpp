// The operations windows: the commands their buttons build, the result
// line, the real-time properties refresh, and the windows driven in a
// headless toolkit frame against a real engine.
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ops_windows.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace ops_windows_test {
namespace {

using nlohmann::json;

// The first tests call the command builders directly: each fills an OpsWindowsState, passes a json
// that receives the parameters, and compares the returned command id and that json. The later
// tests hold a WindowFrames with an app and its engine, raise a show flag in ui_state, draw a
// frame, then click or drag by label. They read the outcome from the engine's journal, the status
// text, the session values or the window's own state. The expected text and numbers lean on the
// defaults of OpsWindowsState, so changing a default changes results here.
TEST(OpsCommands, TimeOperationsFollowTheChosenText) {
  OpsWindowsState s;
  json p;
  EXPECT_EQ(time_ops_command(s, 48000, p), "event.insert_time");
  // The dump compares text: keys come out sorted, so `length` precedes `start`, and 4.0 keeps its
  // decimal because the seconds are a floating-point number.
  EXPECT_EQ(p.dump(), R"({"length":{"seconds":4.0},"start":48000})");
  s.time_op = "change meter";
  s.meter_numerator = 7;
  s.meter_denominator = 8;
  EXPECT_EQ(time_ops_command(s, 1000, p), "event.meter");
  EXPECT_EQ(p, json({{"numerator", 7}, {"denominator", 8}, {"at", 1000}}));
  s.time_op = "cut";
  EXPECT_EQ(time_ops_command(s, 1000, p), "event.cut_time");
  // The same json still held the meter parameters from the call before, so an empty object here
  // shows that the builder replaces its output instead of adding to it.
  EXPECT_EQ(p, json::object());
  // A name that matches no operation takes the same branch as "move song start", so there is no
  // error return to handle.
  for (const char* other : {"move song start", "anything"}) {
    s.time_op = other;
    EXPECT_EQ(time_ops_command(s, 1000, p), "event.move_song_start");
    EXPECT_EQ(p, json({{"to", 1000}}));
  }
  s.time_op = "insert";
  // A NaN stored as a json number prints as null but does not answer is_null(), so the check below
  // passes only if the builder puts a real null in its place.
  s.insert_seconds = std::numeric_limits<double>::quiet_NaN();
  time_ops_command(s, 0, p);
  EXPECT_TRUE(p["length"]["seconds"].is_null());
}

// Scale sends end over start, 120 / 100 = 1.2, and stretch the inverse, 100 / 120 = 0.8333. A
// start of 0.5 is raised to 1 before dividing, giving 120 / 1 = 120. Constant sends the start
// tempo alone, and an unknown name falls back to linear.
TEST(OpsCommands, TempoFactorsUseGuardedTempos) {
  const struct {
    const char* op;
    double start, end;
    const char* id;
    const char* params;
  } cases[] = {
      {"scale", 100, 120, "event.tempo_scale", R"({"factor":1.2})"},
      {"stretch", 100, 120, "event.tempo_stretch", R"({"factor":0.8333333333333334})"},
      {"stretch", 50, 400, "event.tempo_stretch", R"({"factor":0.125})"},
      {"scale", 0.5, 120, "event.tempo_scale", R"({"factor":120.0})"},  // start guarded to 1
      {"constant", 90, 120, "event.tempo_constant", R"({"bpm":90.0})"},
      {"parabolic", 90, 120, "event.tempo_parabolic", R"({"end_bpm":120.0,"start_bpm":90.0})"},
      {"s-curve", 90, 120, "event.tempo_s_curve", R"({"end_bpm":120.0,"start_bpm":90.0})"},
      {"linear", 90, 120, "event.tempo_linear", R"({"end_bpm":120.0,"start_bpm":90.0})"},
      {"unknown", 90, 120, "event.tempo_linear", R"({"end_bpm":120.0,"start_bpm":90.0})"},
  };
  for (const auto& c : cases) {
    OpsWindowsState s;
    s.tempo_op = c.op;
    s.tempo_start_bpm = c.start;
    s.tempo_end_bpm = c.end;
    json p;
    EXPECT_EQ(tempo_ops_command(s, p), c.id) << c.op;
    // Comparing the dumped text is stricter than comparing json values, which would accept the
    // integer 120 where 120.0 is expected.
    EXPECT_EQ(p.dump(), c.params) << c.op;
  }
}

// The tempo items of the Event menu open the window on the curve whose
// "Apply" runs their own command.
TEST(OpsCommands, TempoCommandsNameTheCurveThatRunsThem) {
  // The loop takes its curves from the window's own list, so a new entry is covered without an
  // edit here. One that the builder did not know would fall back to the linear command, and the
  // lookup would then answer "linear" instead of the new name.
  for (const std::string_view curve : tempo_curve_choices()) {
    OpsWindowsState s;
    s.tempo_op = std::string(curve);
    json p;
    const std::string_view id = tempo_ops_command(s, p);
    EXPECT_EQ(tempo_curve_of_command(id), curve) << id;
  }
  // These are near misses: a shortened id, a real id with an extra character, and ids that open
  // windows. The lookup has to match a whole id, not a prefix.
  for (const char* other : {"event.tempo", "event.tempo_ops_window", "window.tempo_ops", "event.tempo_linear2", ""})
    EXPECT_EQ(tempo_curve_of_command(other), std::nullopt) << other;
}

// The time items of the Event menu open the window on the operation whose
// "Apply" runs their own command.
TEST(OpsCommands, TimeCommandsNameTheOperationThatRunsThem) {
  // This round trip mirrors the one for tempo curves. An operation without its own branch would
  // come back as "move song start" and fail the comparison.
  for (const std::string_view op : time_op_choices()) {
    OpsWindowsState s;
    s.time_op = std::string(op);
    json p;
    const std::string_view id = time_ops_command(s, 0, p);
    EXPECT_EQ(time_op_of_command(id), op) << id;
  }
  // A tempo command must not be claimed by the time window, and "event.insert" is a cut-off form
  // of a real id.
  for (const char* other : {"event.time_ops_window", "window.time_ops", "event.tempo_linear", "event.insert", ""})
    EXPECT_EQ(time_op_of_command(other), std::nullopt) << other;
}

TEST(OpsCommands, MidiOperationsAndBeatMapper) {
  // One state and one json serve all the steps, so each builder call also has to clear what the
  // previous operation left behind.
  OpsWindowsState s;
  json p;
  EXPECT_EQ(midi_ops_command(s, p), "event.quantize");
  EXPECT_EQ(p.dump(), R"({"grid":"1/16","strength":100.0,"swing":0.0})");
  s.midi_op = "transpose";
  EXPECT_EQ(midi_ops_command(s, p), "event.transpose");
  EXPECT_EQ(p.dump(), R"({"semitones":12})");
  s.midi_op = "change velocity";
  EXPECT_EQ(midi_ops_command(s, p), "event.change_velocity");
  EXPECT_EQ(p.dump(), R"({"add":10})");
  s.midi_op = "flatten performance";
  EXPECT_EQ(midi_ops_command(s, p), "event.flatten_performance");
  for (const char* other : {"restore performance", "bogus"}) {
    s.midi_op = other;
    EXPECT_EQ(midi_ops_command(s, p), "event.restore_performance");
    EXPECT_EQ(p, json::object());
  }

  // The sensitivity is a float, and widening 0.3f to the double that json stores gives the long
  // decimal below. Changing the field's type would change the expected text.
  s.bd_sensitivity = 0.3f;
  s.bd_set_tempo = true;
  // With `separate` false the tempo flag goes out as false although bd_set_tempo is true; with
  // `separate` true the setting is passed on.
  beat_mapper_params(s, false, p);
  EXPECT_EQ(p.dump(), R"({"sensitivity":0.30000001192092896,"separate":false,"set_tempo":false})");
  beat_mapper_params(s, true, p);
  EXPECT_EQ(p.dump(), R"({"sensitivity":0.30000001192092896,"separate":true,"set_tempo":true})");
}

TEST(OpsResultLine, CutsValuesAtACharacterBoundaryAndKeepsErrorsWhole) {
  EXPECT_EQ(cut_for_display(std::string(160, 'a'), 160), std::string(160, 'a'));
  // The limit counts bytes of the original text. The ellipsis is added after the cut, so the
  // result may be longer than the limit.
  EXPECT_EQ(cut_for_display(std::string(161, 'a'), 160), std::string(160, 'a') + "…");
  // "é" is two bytes: a cut through it falls back to before it.
  const std::string accents = std::string(159, 'a') + "éé";
  // The text is 159 + 2 + 2 = 163 bytes. Byte 160 is the first half of the first "é", so the cut
  // moves back to 159.
  EXPECT_EQ(cut_for_display(accents, 160), std::string(159, 'a') + "…");
  const std::string three = std::string(298, 'b') + "€";  // 301 bytes
  // A limit of 300 would keep two of the three bytes of "€", so the cut moves back to 298.
  EXPECT_EQ(cut_for_display(three, 300), std::string(298, 'b') + "…");

  // At 400 characters the error exceeds both limits used above, which shows that no cut is applied
  // to it. The second argument picks between two shades, the darker one when true, for errors and
  // for results alike.
  const std::string long_error(400, 'x');
  ResultLine err = command_result_line(tl::unexpected(long_error), false);
  EXPECT_EQ(err.text, long_error);
  EXPECT_EQ(err.rgb, (std::array<std::uint8_t, 3>{214, 52, 46}));
  EXPECT_EQ(command_result_line(tl::unexpected(std::string("e")), true).rgb, (std::array<std::uint8_t, 3>{190, 42, 38}));
  ResultLine ok = command_result_line(json{{"a", 1}}, true);
  EXPECT_EQ(ok.text, R"({"a":1})");
  EXPECT_EQ(ok.rgb, (std::array<std::uint8_t, 3>{18, 108, 40}));
  EXPECT_EQ(command_result_line(json::array(), false).rgb, (std::array<std::uint8_t, 3>{104, 220, 120}));
}

// Adds two MIDI tracks to the default session, "Keys" before "Bass", and hands their ids back
// through the references. Callers need the ids to build selections and the `rtp.<id>.<name>` keys.
model::Session two_tracks(std::uint64_t& first, std::uint64_t& second) {
  model::Session s = model::default_session();
  first = *s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
  second = *s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Bass");
  return s;
}

// The stored values are doubles under keys that carry the track id. Velocity 300 is clamped to
// 127, and duration is held between 1 and 1000. Transpose and delay drop their fraction towards
// zero, so -12.9 becomes -12 where rounding down would give -13. Track 5 has no keys and gets the
// defaults.
TEST(RtpValues, ReadClampsAndTruncates) {
  model::EditState e;
  e.values["rtp.4.velocity"] = 300;
  e.values["rtp.4.transpose"] = -12.9;
  e.values["rtp.4.duration"] = 0.2;
  e.values["rtp.4.delay"] = 12.9;
  EXPECT_EQ(read_rtp_values(e, 4), (RtpValues{127, -12, 1.0, 12}));
  e.values["rtp.4.delay"] = -12.9;
  e.values["rtp.4.duration"] = 5000;
  EXPECT_EQ(read_rtp_values(e, 4), (RtpValues{127, -12, 1000.0, -12}));
  EXPECT_EQ(read_rtp_values(e, 5), RtpValues{});
}

// The last argument of refresh_rtp says whether a drag is in progress, and the result says whether
// the sliders were reloaded.
TEST(RtpValues, RefreshReadsTheFirstSelectedTrackAndHoldsDuringADrag) {
  std::uint64_t a = 0, b = 0;
  model::Session s = two_tracks(a, b);
  s.edit.selected_tracks = {b, a};  // session order decides: `a` is first
  s.edit.values[fmt::format("rtp.{}.velocity", b)] = 20;
  OpsWindowsState st;
  EXPECT_TRUE(refresh_rtp(st, s, true));  // the first refresh always loads
  EXPECT_EQ(st.rtp_tracks, (std::vector<std::uint64_t>{a, b}));
  // Track `a` has no stored velocity, so the default 0 is loaded; 20 would mean that the order of
  // the selection list had decided.
  EXPECT_EQ(st.rtp_edit.velocity, 0);

  s.edit.values[fmt::format("rtp.{}.velocity", a)] = 5;
  // The new value 5 is already in the session but must wait, or it would pull the slider away from
  // the user in mid-drag. The next call, without a drag, picks it up.
  EXPECT_FALSE(refresh_rtp(st, s, true));  // a drag holds the sliders
  EXPECT_TRUE(refresh_rtp(st, s, false));
  EXPECT_EQ(st.rtp_edit.velocity, 5);

  s.edit.selected_tracks = {b};
  EXPECT_TRUE(refresh_rtp(st, s, true));  // a new selection reloads even while dragging
  EXPECT_EQ(st.rtp_edit.velocity, 20);

  json p;
  RtpValues moved = st.rtp_edit;
  moved.transpose = 3;
  // Only the fields that differ are sent, so moving one slider leaves the other properties of the
  // selected tracks alone. Equal values return false, meaning there is no command to run.
  ASSERT_TRUE(rtp_change_params(st.rtp_edit, moved, p));
  EXPECT_EQ(p.dump(), R"({"transpose":3})");
  EXPECT_FALSE(rtp_change_params(moved, moved, p));
}

// The windows in headless frames against a real engine.
struct OpsFrames : ::testing::Test {
  // Supplies the 48000 that the Apply tests expect as `start`. It is static because the
  // initialiser of `f` calls it while the fixture is still being built.
  static model::Session selected_range() {
    model::Session s = model::default_session();
    s.edit.selection = {48000, 96000};
    return s;
  }
  test::WindowFrames f{selected_range()};
  std::function<void()> draw = [this] { ops_windows_ui(f.app); };
  // Calling back() on an empty journal is undefined, so a test must first assert that an entry
  // exists.
  const engine::JournalEntry& last_journal() { return f.app.engine().journal().back(); }
};

TEST_F(OpsFrames, TimeOperationsInsertsFourSecondsAtTheSelectionStart) {
  f.app.ui_state.show_time_ops = true;
  f.frame(draw);
  f.click(draw, "Apply");
  ASSERT_FALSE(f.app.engine().journal().empty()) << f.app.ui_state.status;
  EXPECT_EQ(last_journal().id, "event.insert_time");
  EXPECT_EQ(last_journal().params->dump(), R"({"length":{"seconds":4.0},"start":48000})");
  EXPECT_EQ(f.app.ops_windows.time_op, "insert");
}

TEST_F(OpsFrames, TempoScaleAndStretchSendTheRatios) {
  f.app.ui_state.show_tempo_ops = true;
  // Both passes share one engine, so in the second pass the journal already has an entry, and it
  // is the id check that shows that stretch ran.
  for (const char* op : {"scale", "stretch"}) {
    f.frame(draw);
    f.click(draw, "Curve");  // opens the list
    // The list opened by the click has to be drawn before one of its entries can be clicked.
    f.frame(draw);
    f.click(draw, op);
    EXPECT_EQ(f.app.ops_windows.tempo_op, op);
    f.frame(draw);
    f.click(draw, "Apply");
    ASSERT_FALSE(f.app.engine().journal().empty()) << f.app.ui_state.status;
    EXPECT_EQ(last_journal().id, std::string("event.tempo_") + op) << f.app.ui_state.status;
    // No tempo is set in this test: the factors come from the state's default start and end, whose
    // ratio is 1.2, and 1 / 1.2 = 0.8333.
    EXPECT_EQ((*last_journal().params)["factor"].dump(), std::string(op) == "scale" ? "1.2" : "0.8333333333333334");
  }
}

// The six tempo items used to run their commands without tempos, and the
// four time items without a length, a meter or a position, and always
// failed; each opens its window on its own curve or operation, and "Apply"
// there runs it at the selection.
TEST_F(OpsFrames, TempoAndTimeMenuItemsOpenTheirWindowOnTheirOperation) {
  ASSERT_TRUE(f.app.run_command("track.new", json{{"name", "Kick"}}));  // cutting time needs a track
  const auto bindings = menu_command_bindings();
  using Field = std::string OpsWindowsState::*;
  using Shown = bool UiState::*;
  // Pointers to members let one table drive both windows: each row names the choice and the show
  // flag it concerns, applied to the live state with `.*`.
  const Field tempo = &OpsWindowsState::tempo_op, time = &OpsWindowsState::time_op;
  const Shown tempo_window = &UiState::show_tempo_ops, time_window = &UiState::show_time_ops;
  const struct {
    const char* path;
    Field field;
    Shown window;
    const char* op;
    const char* id;
    // In each row this differs from `op`, so an item that opened the window without setting the
    // choice would fail.
    const char* before;  // the window's choice before the item is picked
  } items[] = {
      {"事件 > Tempo Operations > Constant...", tempo, tempo_window, "constant", "event.tempo_constant", "linear"},
      {"事件 > Tempo Operations > Linear...", tempo, tempo_window, "linear", "event.tempo_linear", "constant"},
      {"事件 > Tempo Operations > Parabolic...", tempo, tempo_window, "parabolic", "event.tempo_parabolic", "linear"},
      {"事件 > Tempo Operations > S-Curve...", tempo, tempo_window, "s-curve", "event.tempo_s_curve", "linear"},
      {"事件 > Tempo Operations > Scale...", tempo, tempo_window, "scale", "event.tempo_scale", "linear"},
      {"事件 > Tempo Operations > Stretch...", tempo, tempo_window, "stretch", "event.tempo_stretch", "linear"},
      {"事件 > Time Operations > Change Meter...", time, time_window, "change meter", "event.meter", "insert"},
      {"事件 > Time Operations > Insert Time...", time, time_window, "insert", "event.insert_time", "cut"},
      {"事件 > Time Operations > Cut Time...", time, time_window, "cut", "event.cut_time", "insert"},
      {"事件 > Time Operations > Move Song Start...", time, time_window, "move song start", "event.move_song_start",
       "insert"},
  };
  for (const auto& item : items) {
    const std::string path = item.path;
    const auto id = menu_command_for_path(path, bindings);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(*id, item.id) << path;
    // Both windows have an "Apply" button, so the window left open by the previous row must be
    // closed or the click could reach the wrong one.
    f.app.ui_state.show_tempo_ops = f.app.ui_state.show_time_ops = false;
    f.app.ops_windows.*item.field = item.before;
    // The size is taken afresh for each row, so entries from earlier rows or their undo do not
    // matter.
    const std::size_t journal = f.app.engine().journal().size();
    invoke_menu_command(f.app, *id, path);
    EXPECT_TRUE(f.app.ui_state.*item.window) << path;
    EXPECT_EQ(f.app.ops_windows.*item.field, item.op) << path;
    EXPECT_EQ(f.app.engine().journal().size(), journal) << "nothing runs before Apply: " << path;
    // A shortcut bound to the command opens the window the same way.
    f.app.ui_state.*item.window = false;
    // The flag and the choice are both put back, otherwise the checks after the shortcut would
    // pass on what the menu item had left.
    f.app.ops_windows.*item.field = item.before;
    // True means that the shortcut was handled by opening the window, so the command itself is not
    // run; the unchanged journal size confirms it.
    EXPECT_TRUE(intercept_shortcut_command(f.app, *id)) << path;
    EXPECT_TRUE(f.app.ui_state.*item.window) << path;
    EXPECT_EQ(f.app.ops_windows.*item.field, item.op) << path;
    EXPECT_EQ(f.app.engine().journal().size(), journal) << path;
    f.frame(draw);
    f.click(draw, "Apply");
    // This has to stop the test on failure, because last_journal() would otherwise return an older
    // entry.
    ASSERT_GT(f.app.engine().journal().size(), journal) << path << ": " << f.app.ui_state.status;
    EXPECT_EQ(last_journal().id, *id);
    // Undone, so each item meets the same selection, tempos and timeline.
    ASSERT_TRUE(f.app.run_command("edit.undo", json::object())) << path;
  }
}

TEST_F(OpsFrames, FailedApplyKeepsTheSettingsAndReportsTheEngineText) {
  f.app.ui_state.show_time_ops = true;
  f.app.ops_windows.insert_seconds = 0.0;  // an empty range
  f.frame(draw);
  const std::size_t journal = f.app.engine().journal().size();
  // A refused command adds no journal entry; the engine's message reaches the status line, and the
  // zero length stays for the user to correct.
  f.click(draw, "Apply");
  EXPECT_EQ(f.app.engine().journal().size(), journal);
  EXPECT_NE(f.app.ui_state.status.find("give `start` and `length` or `end`"), std::string::npos)
      << f.app.ui_state.status;
  EXPECT_EQ(f.app.ops_windows.insert_seconds, 0.0);
  EXPECT_EQ(f.app.ops_windows.time_op, "insert");
}

// The Beat Mapper's buttons name no range, so the command's availability
// check speaks first when there is no edit selection; the handler's own
// "select a range to analyse" is met when selected clips let it run over an
// empty range. Either text stays in the window.
TEST(BeatMapperFrames, WithoutAnEditSelectionTheAvailabilityRefusalIsShown) {
  struct Row {
    bool clip_selected;
    const char* shown;
  };
  for (const Row& row : {Row{false, "`event.beat_mapper` is not available: make an edit selection first"},
                         Row{true, "bad parameters for `event.beat_mapper`: select a range to analyse"}}) {
    SCOPED_TRACE(row.shown);
    std::uint64_t keys = 0, bass = 0;
    model::Session s = two_tracks(keys, bass);
    s.edit.selected_tracks = {keys};
    // The test creates no clip with this id. A non-empty clip selection is enough to pass the
    // availability check and reach the handler.
    if (row.clip_selected) s.edit.selected_clips = {424242};
    test::WindowFrames f{s};
    // The lambda holds `f` by reference, and `f` is rebuilt for each row, so both belong inside
    // the loop.
    const std::function<void()> draw = [&] { ops_windows_ui(f.app); };
    f.app.ui_state.show_beat_mapper = true;
    f.frame(draw);
    f.click(draw, "Analyze");
    // The same text must appear in the window's own result and in the shared status line.
    EXPECT_EQ(f.app.ops_windows.bd_result, row.shown);
    EXPECT_EQ(f.app.ui_state.status, row.shown);
  }
}

// Drawing must leave the flags as they were set: the MIDI window stays open through both frames,
// and the Beat Mapper, once switched off, is not switched on again by the next frame.
TEST_F(OpsFrames, ClosingAWindowClearsItsFlag) {
  f.app.ui_state.show_midi_ops = true;
  f.app.ui_state.show_beat_mapper = true;
  f.frame(draw);
  EXPECT_TRUE(f.app.ui_state.show_midi_ops);
  f.app.ui_state.show_beat_mapper = false;
  f.frame(draw);
  EXPECT_TRUE(f.app.ui_state.show_midi_ops);
  EXPECT_FALSE(f.app.ui_state.show_beat_mapper);
}

// Escape closes an operations window that holds the keys, as it closes a
// dialog; an Escape that closes the window's open list closes only that, and
// one typed while another window has the keys leaves it open.
TEST_F(OpsFrames, EscapeClosesTheWindowThatHoldsTheKeysAfterItsOpenList) {
  ImGuiIO& io = ImGui::GetIO();
  setup_toolkit_keyboard(io);
  // The toolkit sees a press when a key goes from up to down between frames. The second frame with
  // the key released lets the next call count as a new press.
  const auto escape = [&] {
    io.KeysDown[static_cast<std::size_t>(Key::Escape)] = true;
    f.frame(draw);
    io.KeysDown[static_cast<std::size_t>(Key::Escape)] = false;
    f.frame(draw);
  };
  f.app.ui_state.show_tempo_ops = true;
  f.frame(draw);
  f.click(draw, "Curve");  // opens the list; the window has the keys
  f.frame(draw);
  // The toolkit's internal popup stack shows that the list is really open; without this, the first
  // Escape would be testing the window instead.
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
  escape();
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  EXPECT_TRUE(f.app.ui_state.show_tempo_ops) << "the first Escape closes the list only";
  escape();
  EXPECT_FALSE(f.app.ui_state.show_tempo_ops);

  f.app.ui_state.show_tempo_ops = true;
  f.frame(draw);
  // Takes the focus from all windows, so the Escape that follows has no operations window to
  // close.
  ImGui::FocusWindow(nullptr);
  escape();
  EXPECT_TRUE(f.app.ui_state.show_tempo_ops) << "not the window with the keys";
}

// Both tracks are selected from the start, so a single slider movement has two tracks to write to.
struct RtpFrames : ::testing::Test {
  static model::Session with_tracks() {
    std::uint64_t a = 0, b = 0;
    model::Session s = two_tracks(a, b);
    s.edit.selected_tracks = {a, b};
    return s;
  }
  test::WindowFrames f{with_tracks()};
  std::function<void()> draw = [this] { ops_windows_ui(f.app); };
};

TEST_F(RtpFrames, ADragSetsEverySelectedTrack) {
  f.app.ui_state.show_rtp = true;
  f.frame(draw);
  f.drag(draw, "Velocity +", 80.0f);
  // One more frame draws the window with the drag over before the session and the sliders are
  // compared.
  f.frame(draw);
  const auto& s = f.app.engine().session();
  const auto& tracks = s.edit.selected_tracks;
  const auto first = s.edit.values.find(fmt::format("rtp.{}.velocity", tracks[0]));
  const auto second = s.edit.values.find(fmt::format("rtp.{}.velocity", tracks[1]));
  // Both lookups must succeed before the iterators are dereferenced. The exact velocity reached by
  // 80 pixels is left open; what counts is that both tracks and the slider agree on it.
  ASSERT_NE(first, s.edit.values.end());
  ASSERT_NE(second, s.edit.values.end());
  EXPECT_EQ(first->second, second->second);
  EXPECT_EQ(static_cast<double>(f.app.ops_windows.rtp_edit.velocity), first->second);
}

}  // namespace
}  // namespace ops_windows_test
}  // namespace ostrel::ui_shell
