#pragma once
// The ruler strip above the Edit rows: time rulers with their ticks and
// labels (a click or drag locates), the key, meter, tempo and marker rows and
// the tempo editor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"
#include "ostrel/ui_shell/edit_view.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;

enum class RulerKind : std::uint8_t { Time, Timecode2, Key, Meter, Tempo, TempoEditor, Markers, Empty };

struct RulerRow {
  RulerKind kind = RulerKind::Empty;
  std::string_view label;  // empty: none
  float height = 17;
  timebase::TimeFormat format = timebase::TimeFormat::Samples;  // time rulers
  int marker_ruler = 0;                                         // marker rows, 1..5
  bool chords = false;
  bool counter_mark = false;  // may carry the main-counter mark
};
RulerRow ruler_row(std::string_view id);

struct RulerTick {
  std::int64_t pos = 0;
  bool major = true;
  friend bool operator==(const RulerTick&, const RulerTick&) = default;
};
// The ticks of one time ruler over the visible range; `tempo` indexes the
// session's map.
std::vector<RulerTick> time_ruler_ticks(const model::Session& session, const timebase::TempoIndex& tempo,
                                        std::int64_t visible_start, std::int64_t visible_end,
                                        timebase::TimeFormat format, timebase::FrameRate rate);
std::string time_ruler_label(const model::Session& session, const timebase::TempoIndex& tempo, std::int64_t pos,
                             timebase::TimeFormat format, timebase::FrameRate rate);
void paint_time_ruler(ImDrawList* painter, const model::Session& session, const timebase::TempoIndex& tempo,
                      float left, float right, float top, float bottom, std::int64_t visible_start,
                      std::int64_t visible_end, timebase::TimeFormat format, timebase::FrameRate rate, bool is_last);

// The tempo editor's bpm range (an empty list reads as 120 bpm).
struct TempoBounds {
  double lo = 100;
  double hi = 140;
};
TempoBounds tempo_editor_bounds(const timebase::TempoMap& map);
// The bpm a click at y asks for, rounded to 0.1.
double tempo_editor_bpm(const TempoBounds& bounds, float top, float bottom, float y);
// The bpm in force at a tick (the first change's before all, 120 for none).
double tempo_at_tick(const timebase::TempoMap& map, std::int64_t tick);
// The grid snap of the rulers and lanes (grid modes or the snap option).
std::int64_t ruler_snap(const model::Session& session, std::int64_t pos);

// Draws the strip and handles its gestures in the current window.
void rulers_ui(UiApp& app, const EditRect& label_rect, const EditRect& timeline_rect,
               const std::vector<std::string>& ruler_ids);
// The main-counter mark beside the time ruler of the main counter's format,
// in the label column. Painted after everything else the body puts in the
// label column (the Views button over the first row), so nothing covers it.
void paint_main_counter_marks(ImDrawList* painter, const EditRect& label_rect,
                              const std::vector<std::string>& ruler_ids, timebase::TimeFormat main_counter);

}  // namespace ostrel::ui_shell
