// The MIDI editor: its geometry, hit tests, snapping, keys and velocity
// mapping as tables, then headless frames that drag, click and paint and
// check the commands that reach the engine.
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "session_parts.hpp"
#include "test_util.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace midi_editor_test {
namespace {

using timebase::GridValue;
using timebase::NoteValue;

using test::note;

// A 1048 x 400 editor over a one-bar clip: the roll spans x 48..1044 for
// 3840 ticks and y 22..332 (34 rows).
RollGeometry bar_geometry(float scroll_y = 0) { return roll_geometry(0, 0, 1048, 400, 3840, scroll_y); }

TEST(MidiRollRules, GridStepInTicks) {
  const struct {
    GridValue grid;
    std::int64_t ticks;
  } cases[] = {
      {GridValue::note_value(NoteValue::Bar), 3840},
      {GridValue::note_value(NoteValue::Sixteenth), 240},
      {GridValue::note_value(NoteValue::SixtyFourth), 60},
      {GridValue::note_value(NoteValue::Eighth, true), 720},               // dotted eighth
      {GridValue::note_value(NoteValue::Eighth, false, true), 320},        // eighth triplet
      {GridValue::note_value(NoteValue::Quarter, true, true), 960},        // dotted quarter triplet
      {GridValue::note_value(NoteValue::Quarter, true), 1440},             // what Quantize sends for a dotted quarter
      {GridValue::seconds_value(1.0), 240},
      {GridValue::frames(1), 240},
      {GridValue::samples(100), 240},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_grid_ticks(c.grid), c.ticks) << c.grid.label();
}

TEST(MidiRollRules, GeometryAndOpeningScroll) {
  const RollGeometry g = bar_geometry();
  EXPECT_EQ(g.rows, 34);
  EXPECT_FLOAT_EQ(g.tick_x(0), 48);
  EXPECT_FLOAT_EQ(g.tick_x(3840), 1044);
  EXPECT_FLOAT_EQ(g.pitch_top(127), 22);
  EXPECT_EQ(g.row_at(22 + 9 * 5 + 4), 5);

  // No notes: centred on 48..72; a lone pitch 60 sits in the middle row.
  EXPECT_FLOAT_EQ(centred_scroll({}, g.rows), (127 - (60 + 17)) * 9);
  const std::vector<model::Note> one{note(60, 0, 100)};
  const RollGeometry centred = bar_geometry(centred_scroll(one, g.rows));
  EXPECT_FLOAT_EQ(centred.pitch_top(60), g.roll_top + (g.rows / 2) * 9);

  const struct {
    float scroll, height, want;
  } clamps[] = {
      {-50, 310, 0}, {400, 310, 400}, {2000, 310, 1152 - 310}, {300, 1300, 0},  // a roll taller than 1152
      {std::numeric_limits<float>::quiet_NaN(), 310, 0},
  };
  for (const auto& c : clamps) EXPECT_FLOAT_EQ(clamp_scroll(c.scroll, c.height), c.want) << c.scroll;
}

TEST(MidiRollRules, HitTestsPreferTheLastNoteAndTheTailResizes) {
  const RollGeometry g = bar_geometry();  // ppt 0.259375: 960 ticks = 249 points
  const std::vector<model::Note> notes{note(127, 0, 960), note(127, 480, 960), note(126, 0, 1)};
  const float y127 = g.pitch_top(127) + 4, y126 = g.pitch_top(126) + 4;
  EXPECT_EQ(note_at(notes, g, 48 + 10, y127), 0u);
  EXPECT_EQ(note_at(notes, g, 48 + 200, y127), 1u) << "overlap: the later index wins";
  EXPECT_EQ(note_at(notes, g, 48 + 2.5f, y126), 2u) << "a one-tick note is 3 points wide";
  EXPECT_EQ(note_at(notes, g, 48 + 3.5f, y126), std::nullopt);
  EXPECT_EQ(note_at(notes, g, 48 + 10, g.pitch_top(125) + 4), std::nullopt);

  const float end = g.tick_x(960);
  EXPECT_EQ(drag_kind_at(notes[0], g, end - 4), NoteDragKind::Resize);
  EXPECT_EQ(drag_kind_at(notes[0], g, end - 6), NoteDragKind::Move);
}

TEST(MidiRollRules, DragOffsetsRoundToWholeSteps) {
  const double ppt = 996.0 / 3840;  // a 240-tick step is 62.25 points
  const struct {
    float dx, dy;
    std::int64_t ticks, semitones;
  } cases[] = {
      {0, 0, 0, 0},         {31.0f, 4.4f, 0, 0},     {31.2f, 4.5f, 240, -1},  // halves away from zero
      {-31.2f, -4.5f, -240, 1}, {130, -27, 480, 3},  {-200, 90, -720, -10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drag_ticks_for(c.dx, ppt, 240), c.ticks) << c.dx;
    EXPECT_EQ(drag_semitones_for(c.dy), c.semitones) << c.dy;
  }
}

TEST(MidiRollRules, DragPreviews) {
  const std::vector<model::Note> notes{note(60, 480, 960), note(64, 960, 100), note(67, 0, 480)};
  MidiEditorState st;
  // Shrinking past the start shows one grid step (or the note's own length).
  st.drag_kind = NoteDragKind::Resize;
  st.drag_anchor = 0;
  st.drag_ticks = -2000;
  EXPECT_EQ(preview_note(notes, 0, st, NoteSelection(st.selected, 3), 240).length, 240);
  st.drag_anchor = 1;
  EXPECT_EQ(preview_note(notes, 1, st, NoteSelection(st.selected, 3), 240).length, 100);
  EXPECT_EQ(preview_note(notes, 0, st, NoteSelection(st.selected, 3), 240).length, 960) << "only the anchor resizes";

  // A move takes the whole selection when the anchor is in it.
  st.drag_kind = NoteDragKind::Move;
  st.drag_anchor = 0;
  st.selected = {0, 2};
  st.drag_ticks = -720;
  st.drag_semitones = 70;
  const model::Note a = preview_note(notes, 0, st, NoteSelection(st.selected, 3), 240), c = preview_note(notes, 2, st, NoteSelection(st.selected, 3), 240);
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.pitch, 127);
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(c.pitch, 127);
  EXPECT_EQ(preview_note(notes, 1, st, NoteSelection(st.selected, 3), 240), notes[1]);
  // An anchor outside the selection moves alone.
  st.selected = {2};
  EXPECT_EQ(preview_note(notes, 2, st, NoteSelection(st.selected, 3), 240), notes[2]);
}

TEST(MidiRollRules, MarqueeAndPencil) {
  const RollGeometry g = bar_geometry();
  const std::vector<model::Note> notes{note(127, 0, 960), note(126, 1920, 960), note(120, 0, 3840)};
  // Edges touching count: the first note ends at x 297 and y 31, the
  // second starts at x 546 and y 31.
  EXPECT_EQ(select_notes_in_rect(notes, g, {297, 31}, {546, 40}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(select_notes_in_rect(notes, g, {297, 31}, {545, 40}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(select_notes_in_rect(notes, g, {600, 10}, {297, 25}), (std::vector<std::size_t>{0})) << "any corner order";
  EXPECT_EQ(select_notes_in_rect(notes, g, {600, 10}, {298, 25}), (std::vector<std::size_t>{}));
  EXPECT_EQ(select_notes_in_rect(notes, g, {1000, 10}, {1040, 30}), (std::vector<std::size_t>{}));

  // Pencil: the pitch under the point, the start snapped down to the step.
  EXPECT_EQ(pencil_note_at(g, 48 + 100, g.pitch_top(60) + 2, 240), (PencilNote{60, 240}));
  EXPECT_EQ(pencil_note_at(g, 48 + 61, g.pitch_top(0) + 8.9f, 240), (PencilNote{0, 0}));
  EXPECT_EQ(pencil_note_at(g, 40, 5, 240), (PencilNote{127, 0})) << "left of the roll and above pitch 127";
}

TEST(MidiRollRules, GridLinesStayBoundedOnHugeClips) {
  // Four bars at a quarter grid on a wide roll: every step, bars marked.
  const auto four = roll_grid_lines(4 * 3840, 960, 1000.0 / (4 * 3840));
  ASSERT_EQ(four.size(), 17u);
  EXPECT_TRUE(four[0].bar);
  EXPECT_FALSE(four[1].bar);
  EXPECT_TRUE(four[4].bar);
  EXPECT_EQ(four.back().tick, 4 * 3840);

  // Narrow steps draw bars only.
  const auto narrow = roll_grid_lines(100 * 3840, 60, 1000.0 / (100 * 3840));
  EXPECT_EQ(narrow.size(), 101u);
  for (const auto& l : narrow) EXPECT_TRUE(l.bar);

  // A clip near the model's limit draws at most about a line per point.
  const std::int64_t huge = std::int64_t{1} << 40;
  const auto lines = roll_grid_lines(huge, 60, 1000.0 / static_cast<double>(huge));
  EXPECT_LE(lines.size(), 1002u);
  EXPECT_GE(lines.size(), 500u);
  EXPECT_TRUE(roll_grid_lines(3840, 240, std::numeric_limits<double>::quiet_NaN()).empty());
}

TEST(MidiRollRules, LabelsAndFills) {
  EXPECT_EQ(octave_label(60), "C3");
  EXPECT_EQ(octave_label(0), "C-2");
  EXPECT_EQ(octave_label(127), "G8");
  EXPECT_EQ(note_fill(0xc86478, 127), 0xc86478u);
  EXPECT_EQ(note_fill(0xc86478, 0), 0x5a2d36u);  // 0.45 of each channel, truncated
}

KeyPress press(Key k, bool shift = false, bool ctrl = false, bool alt = false) {
  KeyPress p;
  p.key = k;
  p.modifiers.shift = shift;
  p.modifiers.ctrl = ctrl;
  p.modifiers.command = ctrl;
  p.modifiers.alt = alt;
  return p;
}

TEST(MidiRollRules, ArrowKeys) {
  const struct {
    std::vector<KeyPress> presses;
    NoteNudge nudge;
    bool select_all;
  } cases[] = {
      {{press(Key::ArrowUp), press(Key::ArrowDown)}, {0, 1}, false},        // Up wins
      {{press(Key::ArrowLeft), press(Key::ArrowRight)}, {240, 0}, false},   // Right wins
      {{press(Key::ArrowDown, true)}, {0, -12}, false},                     // Shift: an octave
      {{press(Key::ArrowLeft, true)}, {0, 0}, false},                       // Shift+Left does nothing
      {{press(Key::ArrowUp, false, true)}, {0, 0}, false},                  // Ctrl keeps the arrows
      {{press(Key::ArrowRight, false, false, true)}, {0, 0}, false},        // and Alt
      {{press(Key::A, false, true)}, {0, 0}, true},
      {{press(Key::A)}, {0, 0}, false},
  };
  for (const auto& c : cases) {
    const MidiEditorKeys keys = midi_editor_arrow_keys(c.presses, false);
    EXPECT_EQ(arrow_nudge(keys, 240), c.nudge);
    EXPECT_EQ(keys.select_all, c.select_all);
  }
}

// A held key's auto-repeats are presses in the editor (a held arrow keeps
// moving the notes), while the shortcut pass never sees them.
TEST(MidiRollRules, AutoRepeatedKeysArePresses) {
  auto repeat = [](Key k) {
    InputEvent e = InputEvent::key_event(k, true, {});
    e.repeat = true;
    return e;
  };
  const struct {
    std::vector<InputEvent> events;
    NoteNudge nudge;
    bool remove;
  } cases[] = {
      {{repeat(Key::ArrowUp)}, {0, 1}, false},
      {{repeat(Key::ArrowRight), repeat(Key::ArrowRight)}, {240, 0}, false},
      {{repeat(Key::Delete)}, {0, 0}, true},
      {{InputEvent::key_event(Key::ArrowDown, false, {})}, {0, 0}, false},  // a release is no press
  };
  for (const auto& c : cases) {
    const MidiEditorKeys keys = midi_editor_keys(c.events, false);
    EXPECT_EQ(arrow_nudge(keys, 240), c.nudge);
    EXPECT_EQ(keys.remove, c.remove);
    EXPECT_EQ(frame_key_presses(c.events, false).empty(), c.events[0].repeat || !c.events[0].pressed);
  }
}

TEST(MidiRollRules, IndicesFromResult) {
  using nlohmann::json;
  EXPECT_EQ(indices_from_result(json{{"indices", {2, 0}}}), (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(indices_from_result(json{{"indices", json::array()}}), std::vector<std::size_t>{});
  EXPECT_EQ(indices_from_result(json{{"indices", {1, -1}}}), std::nullopt);
  EXPECT_EQ(indices_from_result(json{{"indices", "0"}}), std::nullopt);
  EXPECT_EQ(indices_from_result(json{{"moved", 1}}), std::nullopt);
  EXPECT_EQ(indices_from_result(json::array({1})), std::nullopt);
}

TEST(MidiRollRules, VelocityLane) {
  const RollGeometry g = bar_geometry();  // lane base at y 396, full bar 58 points
  const std::vector<model::Note> notes{note(60, 960, 10), note(62, 960, 10), note(64, 1920, 10)};
  const float x960 = g.tick_x(960), x1920 = g.tick_x(1920);
  EXPECT_EQ(velocity_target(notes, g, x960 + 2), 0u) << "same start: the lower index";
  EXPECT_EQ(velocity_target(notes, g, x1920 - 7.9f), 2u);
  EXPECT_EQ(velocity_target(notes, g, x1920 + 8.1f), std::nullopt) << "8 points or more away";
  EXPECT_EQ(velocity_target({}, g, x960), std::nullopt);

  EXPECT_EQ(velocity_at(g, 396 - 29), 64);
  EXPECT_EQ(velocity_at(g, 396 - 58), 127);
  EXPECT_EQ(velocity_at(g, 100), 127) << "above the lane";
  EXPECT_EQ(velocity_at(g, 396), 1) << "never 0";
  EXPECT_EQ(velocity_at(g, 600), 1);
}

// ---- headless frames ----

class KeyContext : public test::FakeGuiContext {
 public:
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::vector<InputEvent> events;
};

constexpr std::uint64_t kTrack = 1, kClip = 10;

// A MIDI track with a one-bar clip (3840 ticks at 120 bpm) holding three
// notes, the clip selected, and a sixteenth grid.
model::Session midi_session(bool with_clip = true) {
  model::Session s;
  model::Track t = model::Track::make(kTrack, "Keys", model::TrackKind::Midi, {}, model::Rgb{200, 100, 120});
  t.playlists.resize(1);
  t.active_playlist = 0;
  if (with_clip) {
    model::Clip c;
    c.id = kClip;
    c.name = "riff";
    c.start = 0;
    c.length = 2 * static_cast<std::int64_t>(s.sample_rate);
    model::MidiContent m;
    m.sequence.notes = {note(60, 0, 480, 80), note(64, 960, 480, 90), note(67, 1920, 480, 100)};
    c.content = m;
    t.playlists[0].clips.push_back(c);
    s.edit.selected_clips = {kClip};
  }
  s.tracks.push_back(t);
  s.edit.selected_tracks = {kTrack};
  s.edit.grid = GridValue::note_value(NoteValue::Sixteenth);
  return s;
}

// One frame of the MIDI editor filling a 1048 x 400 host window; the
// context's input is used up by it.
std::function<void()> editor_frame(UiApp& app, KeyContext& ctx) {
  return [&app, &ctx] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1048, 400));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    midi_editor_ui(app, ctx, 0, 0, 1048, 400);
    ImGui::End();
    ctx.events.clear();
  };
}

class MidiEditorFrames : public ::testing::Test {
 protected:
  explicit MidiEditorFrames(bool with_clip = true) : f(midi_session(with_clip)) {}

  std::function<void()> draw() { return editor_frame(f.app, ctx); }
  void frame(ImVec2 at, bool down) { f.frame(draw(), at, down); }
  void drag(ImVec2 from, ImVec2 to, int steps = 6) {
    frame(from, false);
    frame(from, true);
    for (int i = 1; i <= steps; ++i) {
      const float k = static_cast<float>(i) / static_cast<float>(steps);
      frame(ImVec2(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k), true);
    }
    frame(to, false);
    frame(to, false);
  }
  void click(ImVec2 at) {
    frame(at, false);
    frame(at, true);
    frame(at, false);
  }
  void key(ImVec2 pointer, Key k) {
    ctx.events.push_back(InputEvent::key_event(k, true, {}));
    frame(pointer, false);
  }
  WidgetRect widget(const std::string& label) {
    auto r = f.find(label);
    EXPECT_TRUE(r) << label;
    return r.value_or(WidgetRect{});
  }
  ImVec2 note_centre(std::size_t i) { return test::WindowFrames::centre(widget(fmt::format("Note {}", i))); }
  std::vector<model::Note> notes() {
    const model::Clip* c = f.app.engine().session().find_clip(kClip);
    return c ? std::get<model::MidiContent>(c->content).sequence.notes : std::vector<model::Note>{};
  }
  std::size_t undo_depth() { return f.app.engine().undo_stack().size(); }

  KeyContext ctx;
  test::WindowFrames f;
};

TEST_F(MidiEditorFrames, MoveDragsGoByGridStepsInOneUndoStep) {
  frame(ImVec2(-1, -1), false);
  const ImVec2 at = note_centre(1);  // pitch 64 at 960
  // 130 points right (2.09 sixteenths) and three rows up.
  drag(at, ImVec2(at.x + 130, at.y - 27));
  EXPECT_EQ(undo_depth(), 1u);
  const auto n = notes();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[1].start, 960 + 480);
  EXPECT_EQ(n[1].pitch, 67);
  EXPECT_EQ(n[0], note(60, 0, 480, 80)) << "only the grabbed note moves";

  // A drag released where it began sends nothing.
  const ImVec2 first = note_centre(0);
  drag(first, ImVec2(first.x + 20, first.y), 3);
  drag(first, first, 1);
  EXPECT_EQ(undo_depth(), 1u);
}

TEST_F(MidiEditorFrames, TailDragResizesAndMarqueeSelects) {
  frame(ImVec2(-1, -1), false);
  const WidgetRect r = widget("Note 0");
  // The last points of the note resize it; shrinking past its start keeps a tick.
  drag(ImVec2(r.right - 2, (r.top + r.bottom) / 2), ImVec2(r.left - 300, (r.top + r.bottom) / 2));
  EXPECT_EQ(notes()[0].length, 1);

  // A rubber band over the two later notes selects them; Delete removes them.
  const WidgetRect roll = widget("Piano roll");
  drag(ImVec2(note_centre(1).x - 5, roll.top + 1), ImVec2(roll.right - 2, roll.bottom - 1));
  key(ImVec2(roll.right - 2, roll.bottom - 1), Key::Delete);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].pitch, 60);
}

TEST_F(MidiEditorFrames, ArrowsKeepTheMovedNotesSelected) {
  frame(ImVec2(-1, -1), false);
  const ImVec2 at = note_centre(0);
  click(at);
  // The shortcut pass leaves the keys the editor takes to it.
  EXPECT_TRUE(midi_editor_takes_key(f.app, press(Key::ArrowUp)));
  EXPECT_TRUE(midi_editor_takes_key(f.app, press(Key::A, false, true)));
  EXPECT_FALSE(midi_editor_takes_key(f.app, press(Key::ArrowLeft, true)));
  EXPECT_FALSE(midi_editor_takes_key(f.app, press(Key::ArrowUp, false, true)));
  key(at, Key::ArrowRight);  // past the second note: indices change
  key(at, Key::ArrowRight);
  key(at, Key::ArrowRight);
  key(at, Key::ArrowRight);
  key(at, Key::ArrowRight);
  EXPECT_EQ(notes()[1], note(60, 1200, 480, 80));
  frame(ImVec2(-1, -1), false);
  EXPECT_FALSE(midi_editor_takes_key(f.app, press(Key::ArrowUp))) << "the pointer is off the roll";
  EXPECT_TRUE(midi_editor_takes_key(f.app, press(Key::Delete)));
  key(ImVec2(-1, -1), Key::Delete);
  ASSERT_EQ(notes().size(), 2u);
  EXPECT_EQ(notes()[0].pitch, 64);
  EXPECT_EQ(notes()[1].pitch, 67);
}

TEST_F(MidiEditorFrames, DeleteAfterAnOutsideChangeDeletesNothing) {
  frame(ImVec2(-1, -1), false);
  click(note_centre(2));
  // The Event List (or a control request) edits the clip: indices may now
  // name other notes, so the selection goes.
  ASSERT_TRUE(f.app.engine().execute("midi.notes_move", nlohmann::json{{"clip", kClip}, {"indices", {2}}, {"ticks", -1920}}));
  frame(ImVec2(-1, -1), false);
  EXPECT_FALSE(midi_editor_takes_key(f.app, press(Key::Delete)));
  key(ImVec2(-1, -1), Key::Delete);
  EXPECT_EQ(notes().size(), 3u);

  // The editor's own selection is kept until the next change elsewhere.
  click(note_centre(0));
  EXPECT_TRUE(midi_editor_takes_key(f.app, press(Key::Delete)));
  key(ImVec2(-1, -1), Key::Delete);
  EXPECT_EQ(notes().size(), 2u);
}

// Mend (issue 47): a velocity drag is one merged undo step.
TEST_F(MidiEditorFrames, VelocityPaintIsOneUndoStep) {
  frame(ImVec2(-1, -1), false);
  const WidgetRect lane = widget("Velocity lane");
  const RollGeometry g = roll_geometry(0, 0, 1048, 400, 3840, 0);
  // Across all three note starts near the lane's top.
  drag(ImVec2(g.tick_x(0) + 1, lane.top + 1), ImVec2(g.tick_x(1920) + 1, lane.top + 1), 12);
  for (const auto& n : notes()) EXPECT_EQ(n.velocity, 127);
  EXPECT_EQ(undo_depth(), 1u);
  ASSERT_TRUE(f.app.engine().undo());
  EXPECT_EQ(notes()[0].velocity, 80);
  EXPECT_EQ(notes()[2].velocity, 100);
}

TEST_F(MidiEditorFrames, ToolbarActsOnTheWholeClip) {
  frame(ImVec2(-1, -1), false);
  click(note_centre(0));  // a selection the buttons ignore
  f.click(draw(), "Vel +10");
  EXPECT_EQ(notes()[0].velocity, 90);
  EXPECT_EQ(notes()[2].velocity, 110);
  f.click(draw(), "Vel \u221210");
  EXPECT_EQ(notes()[1].velocity, 90);
  f.click(draw(), "Legato");
  EXPECT_EQ(notes()[0].length, 960);
}

TEST_F(MidiEditorFrames, PencilClickAddsASnappedNote) {
  ASSERT_TRUE(f.app.engine().execute("edit.tool", nlohmann::json{{"tool", "pencil"}}));
  frame(ImVec2(-1, -1), false);
  const ImVec2 c = note_centre(0);  // pitch 60's row
  click(ImVec2(48 + 156, c.y));     // tick 601: snapped down to 480
  ASSERT_EQ(notes().size(), 4u);
  EXPECT_EQ(notes()[1], (model::Note{60, 100, 64, 0, 480, 240}));
}

// A clip of 12,000 short notes on three pitches, four to a pixel column of
// each row: only the notes that show are drawn (and described),
// and they are those an unculled drawing shows, selected or not.
class MidiEditorDense : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNotes = 12000, kStep = 40;
  static model::Session session() {
    model::Session s = midi_session();
    auto& clip = s.tracks[0].playlists[0].clips[0];
    auto& notes = std::get<model::MidiContent>(clip.content).sequence.notes;
    notes.clear();
    for (std::int64_t k = 0; k < kNotes; ++k)
      notes.push_back(note(60 + static_cast<int>(k % 3), k * kStep, 3 * kStep, 1 + static_cast<int>(k % 127)));
    clip.length = kNotes * kStep * 25;  // 25 samples a tick at 120 bpm
    return s;
  }
  MidiEditorDense() : f(session()) {
    // As the program's renderer: draw lists past 65,536 vertices.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  std::function<void()> draw() { return editor_frame(f.app, ctx); }
  // Ctrl+A with the pointer over the roll, and the frame after.
  void select_all() {
    const WidgetRect roll = *f.find("Piano roll");
    Modifiers ctrl;
    ctrl.ctrl = ctrl.command = true;
    ctx.events.push_back(InputEvent::key_event(Key::A, true, ctrl));
    f.frame(draw(), test::WindowFrames::centre(roll));
    f.frame(draw(), test::WindowFrames::centre(roll));
  }
  // Label index -> selected, of the notes the last frame described.
  std::map<std::size_t, bool> described() {
    std::map<std::size_t, bool> out;
    for (const auto& w : f.last)
      if (w.description.label.starts_with("Note "))
        out[std::stoul(w.description.label.substr(5))] = w.description.selected.value_or(false);
    return out;
  }
  // What drawing every note in order shows: per row in view and pixel
  // column, the last note whose box covers the column's centre.
  std::set<std::size_t> shown() {
    const auto& notes = std::get<model::MidiContent>(f.app.engine().session().tracks[0].playlists[0].clips[0].content)
                            .sequence.notes;
    RollGeometry g = roll_geometry(0, 0, 1048, 400, kNotes * kStep, 0);
    g.scroll_y = clamp_scroll(centred_scroll(notes, g.rows), g.roll_bottom - g.roll_top);
    std::set<std::size_t> out;
    for (float cx = std::floor(g.roll_left) + 0.5f; cx < g.roll_right; cx += 1.0f) {
      std::map<int, std::size_t> top;  // per pitch
      for (std::size_t i = 0; i < notes.size(); ++i) {
        const NoteBox b = note_box(notes[i], g);
        const float row = g.pitch_top(notes[i].pitch);
        if (b.x0 <= cx && cx < b.x1 && row + kRowHeight > g.roll_top && row < g.roll_bottom) top[notes[i].pitch] = i;
      }
      for (const auto& [pitch, i] : top) out.insert(i);
    }
    return out;
  }
  KeyContext ctx;
  test::WindowFrames f;
};

TEST_F(MidiEditorDense, DrawsTheNotesThatShowAndSelectsAllInOneGo) {
  f.frame(draw());
  f.frame(draw());
  const auto first = described();
  const auto want = shown();
  std::set<std::size_t> drawn;
  for (const auto& [i, selected] : first) drawn.insert(i);
  EXPECT_EQ(drawn, want);
  EXPECT_LT(drawn.size(), static_cast<std::size_t>(kNotes) / 4);

  // Ctrl+A over the roll: every note selected; the same notes drawn, white.
  select_all();
  const auto all = described();
  EXPECT_EQ(all.size(), first.size());
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const auto& e) { return e.second; }));
}

// Small notes go on whole pixels: the whole frame takes a few vertices a
// note drawn, selected or not, where a rounded, outlined box alone takes
// about fifty.
TEST_F(MidiEditorDense, SmallNotesTakeAFewVerticesEach) {
  auto vertices = [] {
    std::size_t n = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) n += static_cast<std::size_t>(data->CmdLists[i]->VtxBuffer.Size);
    return n;
  };
  f.frame(draw());
  f.frame(draw());
  ASSERT_GT(described().size(), 2000u);
  EXPECT_LT(vertices(), 6 * described().size());
  select_all();
  ASSERT_GT(described().size(), 2000u);
  EXPECT_LT(vertices(), 6 * described().size());
}

class MidiEditorEmpty : public MidiEditorFrames {
 protected:
  MidiEditorEmpty() : MidiEditorFrames(false) {}
};

TEST_F(MidiEditorEmpty, ClickAddsAClipAndShowsIt) {
  frame(ImVec2(-1, -1), false);
  click(test::WindowFrames::centre(widget("New MIDI clip")));
  const auto& s = f.app.engine().session();
  ASSERT_EQ(s.tracks[0].playlists[0].clips.size(), 1u);
  EXPECT_EQ(s.edit.selected_clips, std::vector<std::uint64_t>{s.tracks[0].playlists[0].clips[0].id});
  frame(ImVec2(-1, -1), false);
  EXPECT_TRUE(f.find("Piano roll"));
}

}  // namespace
}  // namespace midi_editor_test
}  // namespace ostrel::ui_shell
