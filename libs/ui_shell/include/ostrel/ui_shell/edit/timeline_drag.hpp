#pragma once
// The one pointer gesture of the Edit timeline in progress (selection range,
// clip move and trim, fade handles, automation drawing and breakpoints,
// scrubbing, zoom to range), the per-frame driver that advances it while a
// button is held and turns it into commands at release, and the lane
// services that finished gestures end in. The rules are plain functions over
// the session and an input record; only `timeline_ui` reads the toolkit.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/fade.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/spot.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// The Spot dialog's record doubles as the request a finished clip gesture
// makes.
using SpotRequest = SpotDialog;

namespace drag {

struct SelectRange {
  std::vector<std::uint64_t> tracks;  // starts with the pressed lane's track
  std::uint64_t anchor_track = 0;
  std::int64_t anchor = 0;  // the press position, grid-snapped
};
struct MoveClips {
  std::vector<std::uint64_t> clips;
  std::int64_t anchor = 0;  // pointer sample at the press
  std::int64_t delta = 0;   // snapped offset
  std::uint64_t origin_track = 0;
  std::uint64_t target_track = 0;
};
struct TrimStart {
  std::uint64_t clip = 0;
  std::uint64_t track = 0;
  std::int64_t position = 0;
};
struct TrimEnd {
  std::uint64_t clip = 0;
  std::uint64_t track = 0;
  std::int64_t position = 0;
};
struct FadeLength {
  std::uint64_t clip = 0;
  std::uint64_t track = 0;
  std::int64_t boundary = 0;
  FadeSide side = FadeSide::In;
};
struct FadeCurvature {
  std::uint64_t clip = 0;
  float anchor_y = 0;
  float start_level = 0.5f;
  float curvature = 0;  // live value, read by the clip painter
  float lane_height = 0;
  FadeSide side = FadeSide::In;
};
struct Locate {
  std::int64_t position = 0;
};
// The Mix window's channel strip keeps its own drag here; the timeline
// never touches it.
struct MixStrip {
  std::uint64_t track = 0;
  std::uint32_t control = 0;
  float anchor_y = 0;
  float start_value = 0;
};
// Advanced by the clip lane itself.
struct ClipGain {
  std::uint64_t clip = 0;
  std::uint64_t track = 0;
  float anchor_y = 0;
  float anchor_position = 0;
  float popup_x = 0;
  float popup_y = 0;
  float position = 0;
  bool fine = false;
};
struct DrawAutomation {
  std::vector<std::pair<std::int64_t, float>> points;  // drawing order
  std::uint64_t track = 0;
};
struct MoveBreakpoint {
  model::AutoParam param;
  std::uint64_t track = 0;
  std::int64_t at = 0;
};
struct CreateMidiClip {
  std::uint64_t track = 0;
  std::int64_t start = 0;
  std::int64_t current = 0;
};
struct ZoomRange {
  float anchor_x = 0;
};

// The names the lanes use for the same records.
using Select = SelectRange;
using Scrub = Locate;
using FadeCurve = FadeCurvature;
using Pencil = DrawAutomation;
using AutomationPoint = MoveBreakpoint;
using NewMidiClip = CreateMidiClip;
using Zoom = ZoomRange;

}  // namespace drag

using TimelineDrag =
    std::variant<drag::SelectRange, drag::MoveClips, drag::TrimStart, drag::TrimEnd, drag::FadeLength,
                 drag::FadeCurvature, drag::Locate, drag::MixStrip, drag::ClipGain, drag::DrawAutomation,
                 drag::MoveBreakpoint, drag::CreateMidiClip, drag::ZoomRange>;
using LaneDrag = TimelineDrag;

// What a clip move needs to know every frame, built and cached by the clip
// lanes; the snapping reads the anchor clip, the mapping and the shuffle
// entries.
struct ClipDragPlan {
  struct ShuffleEntry {
    std::uint64_t track = 0;
    std::int64_t block_start = 0;
    std::vector<std::int64_t> edges;  // sorted
  };
  struct MovingClip {
    std::uint64_t track = 0;
    std::int64_t start = 0;
    std::int64_t length = 0;
  };
  std::optional<model::Clip> anchor;
  // None when the move may not go ahead; (track, destination) pairs.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> mapping;
  std::vector<ShuffleEntry> shuffle;
  std::vector<MovingClip> moving;
};
using ClipPlanFn = std::function<std::shared_ptr<const ClipDragPlan>(const model::Session&, const drag::MoveClips&)>;

// One frame of input for the driver.
struct TimelineInput {
  std::optional<std::array<float, 2>> pointer;  // none when the toolkit knows no position
  bool button_down = false;
  Modifiers modifiers;          // `command` is the Ctrl key off macOS
  double frame_interval = 1.0 / 60.0;  // the toolkit's stable frame time, seconds
  ClipPlanFn plan;              // none: moves snap without a plan
};

// One frame of the driver over an input record: advances the stored drag
// while a button is held, finishes and clears it when none is. True when
// another frame is wanted at once (scrolling at the edge).
bool timeline_step(UiApp& app, const TimelineInput& input);
// The per-frame entry of the Edit window frame; reads the toolkit's input.
void timeline_ui(UiApp& app, GuiContext& ctx);

// ---- rules ----

// The sample under x: scroll + round((x - left) * spp), at least 0.
std::int64_t pointer_sample_position(const model::Session& session, float timeline_left, float x);
// The index of the row nearest to y (clamped into the timeline), none
// without rows.
std::optional<std::size_t> timeline_row_under_pointer(const EditView& view, float y);
// The nearest grid line (`GridValue::nearest`) with the session's grid.
std::int64_t nearest_grid_line(const model::Session& session, std::int64_t pos);

// A Grabber press: the clip selection when the clip is in it, else the clip.
TimelineDrag move_drag_for_clip(const model::Session& session, std::int64_t press, std::uint64_t track,
                                std::uint64_t clip);
// A Trim press: the edge within 6 points, else the edge nearer in samples.
TimelineDrag trim_drag_for_clip(const model::Session& session, float timeline_left, std::array<float, 2> press,
                                std::uint64_t track, std::int64_t press_sample, const model::Clip& clip);
// The snapped offset of a clip move by edit mode (Shuffle slots, grid with
// or without Ctrl).
std::int64_t clip_drag_delta(const ClipDragPlan* plan, const model::Session& session, std::uint64_t origin_track,
                             std::int64_t raw_delta, bool ctrl);
// Where a fade handle at p puts the fade's inner end.
std::int64_t fade_boundary(FadeSide side, std::int64_t start, std::int64_t end, std::int64_t p);
// The curvature a curvature drag gives at the pointer's y.
float fade_curvature_at(const model::Fade& fade, const drag::FadeCurvature& d, float pointer_y);

// A fade length drag let go with the pointer at `pointer_pos` (none: where
// the drag last was): `edit.fades_create` with the resulting length, sent on
// every release, also when the length did not change.
void finish_fade_length(UiApp& app, const model::Session& session, const drag::FadeLength& drag,
                        std::optional<std::int64_t> pointer_pos);
// A fade length drag that leaves the fade on `side` of the clip as it is
// (a click on its handle without moving); none when that side has no fade.
std::optional<drag::FadeLength> fade_length_unchanged(const model::Clip& clip, std::uint64_t track, FadeSide side);
// One pointer position of a Pencil stroke at (x, y): appended when the
// stroke is empty or the pointer moved more than three points' worth of
// time from the last point; nothing when the track's view shows no
// automation or it has no row.
void add_stroke_point(UiApp& app, const model::Session& session, drag::DrawAutomation& drag, float x, float y);

// The automation value range of a lane: volume and send level -60..12, pans
// -1..1, mutes 0..1, built-in plug-in parameters their range, else 0..1.
std::pair<float, float> automation_value_range(const std::vector<std::optional<model::Insert>>& inserts,
                                               const model::AutoParam& param);
// The value a row maps y to: the top and bottom 4 points are the ends.
float row_value_at(float row_top, float row_height, std::pair<float, float> range, float y);

// The zoom a Zoom drag from anchor_x to x gives: samples per point and the
// new scroll; none for an empty range.
std::optional<std::pair<double, std::int64_t>> zoom_to_range(const model::Session& session, const EditRect& timeline,
                                                             float anchor_x, float x);

// ---- finished gestures ----

// A click in a lane: the insertion point, or the selection extended to it.
void place_insertion_point(UiApp& app, GuiContext* ctx, std::uint64_t track, std::int64_t position, bool extend);
// The whole bars a Pencil drag from `first` to `second` covers, limited by
// the neighbouring clips; none when no room is left.
std::optional<std::pair<std::int64_t, std::int64_t>> midi_clip_draw_range(const model::Session& session,
                                                                          std::uint64_t track, std::int64_t first,
                                                                          std::int64_t second);
void create_midi_clip_from_drag(UiApp& app, std::uint64_t track, std::int64_t first, std::int64_t second);
inline void create_midi_clip(UiApp& app, std::uint64_t track, std::int64_t first, std::int64_t second) {
  create_midi_clip_from_drag(app, track, first, second);
}
// Spot mode opens the Spot dialog; other modes run the request's command.
void run_spot_request(UiApp& app, std::optional<SpotRequest> request);
// The zoom toggle sized to the timeline of the last frame.
void run_zoom_toggle(UiApp& app);
// `view.zoom_fit` and `view.zoom_to_selection` asked for without a width
// fit into the timeline the Edit window drew last (not the command's
// default width); other commands and given widths are left as they are.
void fill_timeline_width(const UiApp& app, std::string_view id, nlohmann::json& params);

// ---- track selection ----

// A primary click on a track with these modifiers, against a caller's
// order of tracks for Shift ranges: the new selection.
std::vector<std::uint64_t> track_click_selection(const std::vector<std::uint64_t>& selected, std::uint64_t track,
                                                 const Modifiers& modifiers, const std::vector<std::uint64_t>& order);
// Runs `edit.select` with that selection.
void select_track_click(UiApp& app, std::uint64_t track, const Modifiers& modifiers,
                        const std::vector<std::uint64_t>& order);
// The modifier keys held in the toolkit's current frame; the command key is
// Ctrl (Super where the toolkit keeps macOS conventions).
Modifiers frame_modifiers();

}  // namespace ostrel::ui_shell
