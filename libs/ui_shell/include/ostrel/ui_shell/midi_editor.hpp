#pragma once
// The MIDI editor: one MIDI clip as a piano roll with a keyboard, a header
// toolbar of whole-clip note operations and a velocity lane. The geometry,
// hit tests, snapping and velocity mapping are plain functions; the drawing
// turns every edit into an engine command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/model/midi_sequence.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"

namespace ostrel::model {
struct Session;
}
namespace ostrel::timebase {
struct GridValue;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

enum class NoteDragKind : std::uint8_t { None, Move, Resize };

struct RollPoint {
  float x = 0, y = 0;
  friend bool operator==(const RollPoint&, const RollPoint&) = default;
};

// What the editor keeps between frames, for the whole run; one record
// serves every host.
struct MidiEditorState {
  std::optional<std::uint64_t> clip;    // the clip shown last frame
  std::vector<std::size_t> selected;    // note indices, in selection order
  std::size_t drag_anchor = 0;
  RollPoint drag_origin;
  std::int64_t drag_ticks = 0;          // whole grid steps
  std::int64_t drag_semitones = 0;
  NoteDragKind drag_kind = NoteDragKind::None;
  std::optional<RollPoint> marquee_origin;
  float scroll_y = 0;                   // points, 0 at pitch 127
  // The shown clip's notes as the editor last left them: indices in
  // `selected` name these notes only, so a change made elsewhere (undo,
  // control, the Event List) drops the selection and any drag.
  std::vector<model::Note> notes_seen;
  std::optional<std::uint64_t> revision_seen;
  // A press on the roll became a drag (it stays one until the release,
  // even when a change elsewhere dropped the drag itself).
  bool dragging = false;
};

// ---- layout ----

inline constexpr float kRowHeight = 9.0f;
inline constexpr float kRollHeight = 128 * kRowHeight;  // 1152
inline constexpr float kLaneFullHeight = 58.0f;

// The editor's rectangle and the mapping of ticks and pitches to points.
struct RollGeometry {
  float left = 0, top = 0, right = 0, bottom = 0;
  float roll_left = 0, roll_right = 0, roll_top = 0, roll_bottom = 0;
  int rows = 0;         // whole rows visible
  double ppt = 0;       // points per tick
  float scroll_y = 0;

  float tick_x(std::int64_t tick) const;
  // Top of row r (row 0 is pitch 127).
  float row_top(std::int64_t row) const;
  float pitch_top(int pitch) const { return row_top(127 - pitch); }
  // The row under y (may fall outside 0..127).
  std::int64_t row_at(float y) const;
  float lane_top() const { return bottom - 64; }
  float lane_bottom() const { return bottom - 2; }
  float lane_base() const { return bottom - 4; }
};

RollGeometry roll_geometry(float left, float top, float right, float bottom, std::int64_t length_ticks,
                           float scroll_y);

// The vertical scroll that centres a clip's notes (pitches 48..72 when it
// has none) in `rows` visible rows, and the scroll clamped to the roll.
float centred_scroll(std::span<const model::Note> notes, int rows);
float clamp_scroll(float scroll_y, float roll_height);

// The grid step in ticks: note values from 3840 (a bar, whatever the meter)
// down to 60, dotted and triplet; 240 for seconds, frames and samples.
std::int64_t editor_grid_ticks(const timebase::GridValue& grid);
std::int64_t editor_grid_ticks(const model::Session& session);

// Ticks of the grid lines to draw over a clip `length_ticks` long, with
// whether each is a bar line (a multiple of 3840 from the clip start). When
// a step is at most 4 points wide only bar lines are drawn, spaced at least
// a point apart, so a huge clip never walks every step.
struct RollGridLine {
  std::int64_t tick = 0;
  bool bar = false;
  friend bool operator==(const RollGridLine&, const RollGridLine&) = default;
};
std::vector<RollGridLine> roll_grid_lines(std::int64_t length_ticks, std::int64_t step, double ppt);

// "C3" for pitch 60, "C-2" for 0; only pitch class C is labelled.
std::string octave_label(int pitch);

// ---- notes ----

struct NoteBox {
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// The painted box: at least 3 points wide, row top + 1 to row top + 8.
NoteBox note_box(const model::Note& note, const RollGeometry& g);

// The last note (highest index) whose row band and span (at least 3 points)
// hold the point.
std::optional<std::size_t> note_at(std::span<const model::Note> notes, const RollGeometry& g, float x, float y);
// Resize when the point is within the last 5 points of the note, else move.
NoteDragKind drag_kind_at(const model::Note& note, const RollGeometry& g, float x);

// A drag's offsets: whole grid steps in time, rows in pitch (up positive);
// both round half away from zero.
std::int64_t drag_ticks_for(float dx, double ppt, std::int64_t step);
std::int64_t drag_semitones_for(float dy);

// The selection as a flag per note: looked up in constant time, so drawing
// every note of a clip with all its notes selected stays linear.
class NoteSelection {
 public:
  NoteSelection(std::span<const std::size_t> selected, std::size_t note_count);
  bool contains(std::size_t index) const { return index < flags_.size() && flags_[index] != 0; }

 private:
  std::vector<std::uint8_t> flags_;
};

// How note `index` is painted while the state's drag runs; `selection` is
// the state's selection.
model::Note preview_note(std::span<const model::Note> notes, std::size_t index, const MidiEditorState& state,
                         const NoteSelection& selection, std::int64_t step);

// Ascending indices of the notes whose row band and span meet the rectangle
// spanned by two corners, edges included.
std::vector<std::size_t> select_notes_in_rect(std::span<const model::Note> notes, const RollGeometry& g, RollPoint a,
                                              RollPoint b);

// The note a Pencil click adds: pitch under the point (clamped to 0..127)
// and the start snapped down to the grid step.
struct PencilNote {
  int pitch = 0;
  std::int64_t start_ticks = 0;
  friend bool operator==(const PencilNote&, const PencilNote&) = default;
};
PencilNote pencil_note_at(const RollGeometry& g, float x, float y, std::int64_t step);

// The fill of an unselected note: the track colour (0xRRGGBB) scaled by
// 0.45 + 0.55 x velocity / 127, as 0xRRGGBB.
std::uint32_t note_fill(std::uint32_t track_rgb, int velocity);

// ---- keys ----

// This frame's editor keys: command+A, the arrows and Shift. Arrows are not
// reported while Alt, Ctrl or the command key is held; Left and Right not
// while Shift is held.
struct MidiEditorKeys {
  bool select_all = false;
  bool up = false, down = false, left = false, right = false;
  bool shift = false;
  bool remove = false;  // Delete or Backspace
};
MidiEditorKeys midi_editor_arrow_keys(std::span<const KeyPress> presses, bool shift_held);
// The editor's keys in a frame's input events. A held key that auto-repeats
// counts as pressed in every frame that receives a repeat, so holding an
// arrow keeps moving the selected notes.
MidiEditorKeys midi_editor_keys(std::span<const InputEvent> events, bool shift_held);
// The move the keys ask for: Up wins over Down, Right over Left; Shift
// makes a semitone an octave.
struct NoteNudge {
  std::int64_t ticks = 0;
  std::int64_t semitones = 0;
  friend bool operator==(const NoteNudge&, const NoteNudge&) = default;
};
NoteNudge arrow_nudge(const MidiEditorKeys& keys, std::int64_t step);

// A command result's `indices` member as unsigned integers, or none.
std::optional<std::vector<std::size_t>> indices_from_result(const nlohmann::json& result);

// ---- velocity lane ----

// The note whose start is nearest x (compared in whole tenths of a point,
// lower index on a tie), when it is closer than 8 points.
std::optional<std::size_t> velocity_target(std::span<const model::Note> notes, const RollGeometry& g, float x);
// The velocity a point in the lane paints: 1..127.
int velocity_at(const RollGeometry& g, float y);

// ---- drawing ----

// Draws the editor into the screen rectangle of the current toolkit window,
// reading the engine's session and running the edits as commands.
void midi_editor_ui(UiApp& app, GuiContext& ctx, float left, float top, float right, float bottom);
// The editor's state back to its start (a new session: no selection, drag
// or scroll of the old one carries over).
void reset_midi_editor_state(UiApp& app);

// Whether the editor drawn in the previous frame takes this key press (the
// shortcut pass then leaves it alone): arrows and command+A over the roll,
// Delete and Backspace while notes are selected.
bool midi_editor_takes_key(const UiApp& app, const KeyPress& press);

}  // namespace ostrel::ui_shell
