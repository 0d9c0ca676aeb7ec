#pragma once
// The Edit window's document view: per-frame layout state kept in the
// application object, and the plain rules behind the frame, the rows, the
// clip painter, the lane gestures, the toolbar and the Edit menus. Drawing
// lives in src/edit and src/toolbar; everything here is testable without a
// GUI toolkit.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/color.hpp"
#include "ostrel/model/edit_state.hpp"
#include "ostrel/model/fade.hpp"
#include "ostrel/model/track.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

struct EditRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  bool contains(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  friend bool operator==(const EditRect&, const EditRect&) = default;
};

// One laid-out track row: the header column, the edit-view columns and the
// lanes (right = right end of the lanes). The 1-point gap below is not part
// of it.
struct EditRow {
  std::uint64_t track_id = 0;
  EditRect rect;
  friend bool operator==(const EditRow&, const EditRow&) = default;
};

// Geometry of the last body pass and the view's own scroll and follow state.
struct EditView {
  EditRect timeline;  // the clip lanes: TL, TT, TR, TB
  std::vector<EditRow> rows;
  float scroll_y = 0;
  float content_h = 0;
  std::optional<float> zoom_back;
  bool follow_hold = false;
  std::int64_t last_scroll = 0;
  std::optional<std::int64_t> last_follow_to;
  double scroll_carry = 0;
  std::array<float, 2> wheel_axis_sums{0, 0};
  EditRect canvas;  // the document view's rectangle of the last frame
};

// ---- frame and rows ----

// The document view (rulers, rows, overlays, scrollbars) drawn into `rect`
// of the current window; the dock area hosts it. `ctx` takes the repaint
// requests of the lanes' gestures.
void edit_canvas_ui(UiApp& app, GuiContext& ctx, const EditRect& rect);
// Whether edit_canvas_ui paints all of `rect` opaquely itself (it is at
// least the minimum size, so no scrolled child shows what lies beneath).
bool edit_canvas_covers(const UiApp& app, const EditRect& rect);

inline constexpr float kHeaderWidth = 136.0f;

// The row height of a track: its height setting, plus 46 per extra
// playlist in the "playlists" view.
float track_row_height(const model::Track& track);
// The ruler list of a frame ("tempo_editor" after the first "tempo" when its
// flag is set) and the height of one ruler.
std::vector<std::string> frame_rulers(const model::EditState& edit);
float ruler_height(std::string_view name);
float rulers_height(const std::vector<std::string>& rulers);

struct BodyGeometry {
  EditRect timeline;
  float ruler_band = 0;   // 6 + the rulers
  float column_strip = 0; // 16 with columns shown, else 0
  float columns_width = 0;
};
BodyGeometry body_geometry(const EditRect& body, float rulers_total, float columns_width, bool any_column);
// The smallest document view that is drawn without the "minimum-body"
// scroll area.
std::array<float, 2> minimum_body_size(float rulers_total, float columns_width);

// Lays out the shown tracks (the row rule) from `first_top`; returns the
// total height with the 1-point gaps.
float layout_rows(const model::Session& session, float left, float right, float first_top,
                  std::vector<EditRow>& rows);
// The parts of [lo, hi) that none of the `covered` spans (in any order,
// overlapping or not) covers, in order: the gaps between rows, or a lane's
// fill between clip bodies.
std::vector<std::pair<float, float>> uncovered_spans(float lo, float hi, std::vector<std::pair<float, float>> covered);
// The vertical scroll kept in range: 40 points may show under the last row.
float clamp_scroll_y(float wanted, float content_h, float visible_h);
// The scroll that brings `track` to the top, or none when it has no row.
std::optional<float> scroll_y_for_track(const model::Session& session, std::uint64_t track, float visible_h,
                                        float* content_h);

// A horizontal scroll by pixels keeping the sub-sample rest: the new scroll
// origin (none when it does not change) and the new rest.
struct PixelScroll {
  std::optional<std::int64_t> to;
  double carry = 0;
};
PixelScroll scroll_by_px(double px, double samples_per_px, std::int64_t scroll, double carry);

// Horizontal scrollbar: the extent scrolled through and the thumb.
struct HScrollBar {
  double extent = 1;
  float thumb_left = 0, thumb_width = 0;
};
HScrollBar hscroll_bar(float lane_left, float lane_width, double samples_per_px, std::int64_t scroll,
                       std::int64_t content_end, std::uint32_t sample_rate);

// ---- lane colours and shared services ----

struct LaneTint {
  std::array<std::uint8_t, 3> body, edge, contrast;
};
LaneTint tinted_lane_color(model::Rgb color, bool selected, bool light);
std::string slot_label(std::uint8_t slot);

// Slot rows of a row height and the slots a slot column shows for them.
int slot_rows(float height);
int slot_count(int rows);

// The lane mapping: x of a sample and the sample under an x.
double lane_x(std::int64_t pos, std::int64_t scroll, double samples_per_px, double origin);
std::int64_t lane_sample(double x, double origin, std::int64_t scroll, double samples_per_px);

// ---- clip painting ----

// The number of segments of a fade polyline (even, 2..4096).
int fade_curve_segments(float xs, float xe, float content_h, float pixels_per_point);
// y of a clip gain (dB) inside a clip: +36 at CT + 3, -36 at B - 4.
float clip_gain_y(float db, float lane_bottom, float content_h);
// "+3.0 dB", "-6.5 dB".
std::string clip_gain_text(float db);

// MIDI bars: pitch range (lo, span) of a clip's notes.
std::array<int, 2> midi_pitch_range(const model::Sequence& notes);
// Centre y and half height of a note bar.
std::array<float, 2> midi_bar_y(int pitch, int lo, int span, float content_top, float content_bottom);

// ---- lane gestures ----

enum class FadeSide : std::uint8_t { None, In, Out };

struct ClipSpanPx {
  float x0 = 0, x1 = 0;
};
// The Smart tool's choice over a hovered clip (no breakpoint hit).
model::Tool smart_tool_for(bool clip_hovered, float hit_x, float hit_y, ClipSpanPx clip, float lane_top,
                           float lane_bottom);
// The Smart tool's fade zone (top 28 %, within 14 px of an edge).
FadeSide smart_fade_zone(float hit_x, float hit_y, ClipSpanPx clip, float lane_top, float lane_bottom);
// The fade length handle of one clip under the hit position.
FadeSide fade_handle_hit(const model::Clip& clip, float hit_x, float hit_y, float row_y, float lane_left,
                         float lane_right, float lane_bottom, std::int64_t scroll, double spp, double origin);

// Clip gain fader law: position 0..1 and gain in dB.
float clip_fader_gain(float position);
float clip_fader_position(float db);
// The popup anchor for a drag starting at (px, py) with start position p0.
std::array<float, 2> clip_fader_anchor(float px, float py, float p0, const EditRect& screen);

// ---- overlays ----

// One frame of playback follow with the playhead at x: whether to scroll
// to the playhead; updates the hold and the last seen scroll.
struct FollowDecision {
  bool scroll = false;
};
FollowDecision playback_follow(EditView& view, std::int64_t scroll, std::int64_t position, float x, bool follow_on);

// ---- toolbar ----

// The name the GRID button sends.
std::string_view grid_button_mode(model::EditMode mode, bool relative_flag);
// The tempo shown at a tick (first event when all start later; 120 for none)
// and the meter.
struct TempoShown {
  double bpm = 120;
  std::int64_t tick = 0;
  std::int64_t at = 0;  // sample position of the tempo event shown
  std::uint32_t num = 4, den = 4;
};
TempoShown tempo_shown_at(const model::Session& session, std::int64_t pos);

// ---- menus ----

struct MenuItemParams {
  std::string_view label;
  std::string_view params;  // JSON text; empty for a separator
};
// The grid/nudge value menu, with one separator entry.
const std::vector<MenuItemParams>& grid_value_menu_items();
const std::vector<MenuItemParams>& main_counter_menu_items();
// The target tracks of a track menu: the selection when the clicked track
// is in it, else the clicked track.
std::vector<std::uint64_t> menu_target_tracks(const model::EditState& edit, std::uint64_t clicked);
// The lane views a track kind offers.
std::vector<std::string_view> track_view_names(model::TrackKind kind);

// ---- panel tab menu and video bodies ----

struct FloatPlacement {
  std::array<float, 2> origin, size;
};
FloatPlacement float_panel_placement(const EditRect& group, std::optional<EditRect> screen);
EditRect letterbox(const EditRect& area, float aspect);
float burn_in_font_size(float picture_h);

}  // namespace ostrel::ui_shell
