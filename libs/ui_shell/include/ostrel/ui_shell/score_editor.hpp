#pragma once
// The Score Editor: a read-only grand staff of the MIDI clip the MIDI views
// work on. Placement rules and the picture are plain functions; the window
// only hands the picture to the toolkit's painter.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::model {
struct Session;
struct Clip;
struct Track;
struct Note;
}
namespace ostrel::timebase {
class TempoIndex;
}

namespace ostrel::ui_shell {

class UiApp;

// Diatonic steps from middle C (pitch 60 at 0); black keys are sharps.
struct StaffPlace {
  int position = 0;
  bool sharp = false;
  friend bool operator==(const StaffPlace&, const StaffPlace&) = default;
};
StaffPlace staff_place(int pitch);

// Ledger lines a note at `position` needs, nearest the staff first.
std::vector<int> ledger_positions(int position);

enum class StemDirection : std::uint8_t { None, Up, Down };
struct NoteShape {
  bool hollow = false;
  StemDirection stem = StemDirection::None;
  int flags = 0;
  friend bool operator==(const NoteShape&, const NoteShape&) = default;
};
NoteShape note_shape(int position, std::int64_t length_ticks);

// The bars drawn for a clip: tick offsets from the clip start with the bar
// numbers there. At most 2000 bars; `end_ticks` is the offset where the
// last drawn bar ends, which bounds the painter and the notes placed.
struct ScoreBar {
  std::int64_t offset = 0;
  std::int64_t number = 0;
};
struct ScoreBars {
  std::vector<ScoreBar> bars;
  std::int64_t end_ticks = 0;
};
inline constexpr int kScoreMaxBars = 2000;
inline constexpr float kScoreMaxWidth = 1.0e6f;
ScoreBars score_bars(const timebase::TempoIndex& tempo, std::int64_t clip_start_tick, std::int64_t clip_length_ticks);

// The painter's width: the clip at 0.07 points per tick plus margins, at
// least the available width, and never past the last drawn bar or 1e6
// points (past float precision notes could not be placed).
float score_painter_width(float available, std::int64_t clip_length_ticks, std::int64_t end_ticks);

// The clip's start tick and its length in ticks (at least 1).
std::pair<std::int64_t, std::int64_t> clip_tick_span(const model::Session& session, const model::Clip& clip);

// What the painter draws, in screen points.
enum class ScoreInk : std::uint8_t { Staff, System, Bar, Ledger, Stem, Flag };
struct ScoreLine {
  std::array<float, 2> a{}, b{};
  float width = 1.0f;
  ScoreInk ink = ScoreInk::Staff;
};
struct ScoreHead {
  std::array<float, 2> centre{};
  bool hollow = false;
};
enum class ScoreTextKind : std::uint8_t { BarNumber, Sharp };
struct ScoreText {
  std::array<float, 2> at{};  // bar numbers: left bottom; others: centre
  std::string text;
  float size = 9.0f;
  ScoreTextKind kind = ScoreTextKind::BarNumber;
};
struct ScoreDot {
  std::array<float, 2> centre{};
  float radius = 0.0f;
};
struct GrandStaffPicture {
  std::array<float, 4> rect{};  // left, top, right, bottom
  std::vector<ScoreLine> lines;
  std::vector<ScoreHead> heads;
  std::vector<ScoreText> texts;
  std::vector<ScoreDot> dots;
  std::vector<std::array<float, 2>> bass_clef;  // open path, stroke 2.2
  // The treble clef as a shape (the toolkit draws no character above
  // U+FFFF): an open path, stroke 1.8, ending in a dot of `dots`.
  std::vector<std::array<float, 2>> treble_clef;
  std::size_t notes_skipped = 0;                 // past the last drawn bar
};
GrandStaffPicture layout_grand_staff(float left, float top, float width, const timebase::TempoIndex& tempo,
                                     std::int64_t clip_start_tick, std::int64_t clip_length_ticks,
                                     std::span<const model::Note> notes);

// The window, while `show_score` is set. Needs a current toolkit frame.
void score_editor_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
