// The clip lane's gestures: what a press, click, double click, right click
// or drag start does with the tool, modifiers and what lies under the
// pointer; the clip gain fader; clip-list drops.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "edit_internal.hpp"
#include "edit_paint.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit_hit_tests.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

// Searches from the back of the list, so where clips overlap the later one wins. The end is
// exclusive: of two clips meeting at 1000, the second owns sample 1000. The pointer refers into
// the track's playlist and is meant for use within the frame.
const model::Clip* topmost_clip(const model::Track& track, std::int64_t sample) {
  const model::Playlist* pl = track.active();
  if (!pl) return nullptr;
  for (auto it = pl->clips.rbegin(); it != pl->clips.rend(); ++it)
    if (it->length >= 1 && it->start <= sample && sample < it->end()) return &*it;
  return nullptr;
}

bool grid_mode(model::EditMode m) { return m == model::EditMode::Grid || m == model::EditMode::GridRelative; }

std::int64_t snap_nearer_line(const model::Session& s, std::int64_t pos) {
  const std::int64_t f = s.edit.grid.floor(pos, s.sample_rate, s.tempo, s.frame_rate);
  const std::int64_t n = s.edit.grid.next_line(f, s.sample_rate, s.tempo, s.frame_rate);
  return n - pos < pos - f ? n : f;
}

// Runs once per frame while the lane's button is held. The position is worked out from the anchor
// each time, not summed from small moves, so rounding does not build up.
void clip_gain_fader(UiApp& app, const model::Session& session, drag::ClipGain& d) {
  const ImGuiIO& io = ImGui::GetIO();
  // Re-anchors when Ctrl changes so the knob does not jump. After 100 px of coarse travel, worth
  // 0.5, switching to fine with the old anchor would shrink that to 0.05.
  if (io.KeyCtrl != d.fine) {
    d.fine = io.KeyCtrl;
    d.anchor_y = io.MousePos.y;
    d.anchor_position = d.position;
  }
  const float k = d.fine ? 0.1f : 1.0f;
  // The full range takes 200 px, or 2000 px in fine mode. Clamping leaves the anchor alone, so
  // travel past an end has to be undone before the knob moves again.
  d.position = std::clamp(d.anchor_position + k * (d.anchor_y - io.MousePos.y) / 200.0f, 0.0f, 1.0f);
  const float g = clip_fader_gain(d.position);
  // A resting pointer sends no command, since the gain must differ by more than 0.001 dB. When
  // both gains are the same infinity the difference is NaN, and the test fails as well.
  if (const model::Clip* c = session.find_clip(d.clip); c && std::fabs(c->gain_db - g) > 0.001f) {
    // JSON has no infinity, so a gain that is not finite is sent as null.
    const Json db = std::isfinite(g) ? Json(g) : Json(nullptr);
    // The merge key contains the clip id, so drags on different clips carry different keys.
    app.run_merged("clip.gain", Json{{"clips", Json::array({d.clip})}, {"db", db}},
                   fmt::format("clip_gain:{}", d.clip));
  }
  ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  // The foreground list draws above all windows, so the popup can reach outside the lane without
  // being clipped.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const float x = d.popup_x, y = d.popup_y, v = d.position;
  const bool light = light_theme();
  dl->AddRectFilled(ImVec2(x - 24, y - 226), ImVec2(x + 24, y + 8), col(38, 38, 40), 3.0f);
  dl->AddRect(ImVec2(x - 24, y - 226), ImVec2(x + 24, y + 8), col(10, 10, 10), 3.0f);
  dl->AddRectFilled(ImVec2(x - 2, y - 200), ImVec2(x + 2, y), light ? col(120, 123, 129) : col(12, 12, 12), 2.0f);
  // The tick sits 125 px up the 200 px track, at position 0.625.
  dl->AddLine(ImVec2(x - 10, y - 125), ImVec2(x - 4, y - 125), col(150, 150, 150));
  // The knob's travel matches the 200 px divisor above, so in coarse mode it moves pixel for pixel
  // with the pointer.
  const float ky = y - v * 200;
  dl->AddRectFilled(ImVec2(x - 11, ky - 4.5f), ImVec2(x + 11, ky + 4.5f), col(210, 210, 210), 2.0f);
  dl->AddRect(ImVec2(x - 11, ky - 4.5f), ImVec2(x + 11, ky + 4.5f), col(20, 20, 20), 2.0f);
  edit_paint::text_at(dl, FontFamily::Proportional, 10.5f, x, y - 214, light ? col(18, 108, 40) : col(104, 220, 120),
                      fmt::format("{:+.1f}", g), edit_paint::Align::Center);
}

}  // namespace

// One pass per lane and frame: the lane button yields the mouse events, popup and drops come next,
// and a running gain drag may take over. Otherwise the hit tests settle one effective tool, which
// cursor, press, drag start, click and double click all share. Order matters, because a drag start
// returns before the click steps.
void clip_lane_ui(UiApp& app, GuiContext* ctx, const model::Session& session, const model::Track& track,
                  const EditRect& lane, const EditRect& timeline) {
  const model::EditState& edit = session.edit;
  const model::ZoomState& z = edit.zoom;
  const double origin = timeline.left;
  const ImGuiIO& io = ImGui::GetIO();
  // Also rejects NaN sizes; ImGui asserts on an invisible button with a zero side.
  if (!(lane.width() > 0) || !(lane.height() > 0)) return;

  // 1. The lane widget.
  ImGui::SetCursorScreenPos(ImVec2(lane.left, lane.top));
  // The label is a fixed string, so lanes stay apart only through the ID stack in force at the
  // call.
  ImGui::InvisibleButton("lane", ImVec2(lane.width(), lane.height()),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  // The item queries from here to the pressed flag refer to the last submitted item, so no other
  // widget may be put between them and the button.
  const ImGuiID lane_id = ImGui::GetItemID();
  // The flag keeps the lane hovered while another widget holds the mouse.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const bool active = ImGui::IsItemActive();
  // True for one frame per drag: the pointer has passed the drag threshold, but the state stored
  // last frame still says it had not.
  const bool drag_started = active && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
                            !app.widget_memory.get<bool>(lane_id).value_or(false);
  // Written only after drag_started has read the old value. Dropping the entry on release lets the
  // next press begin without a stored drag.
  if (active) app.widget_memory.insert<bool>(lane_id, ImGui::IsMouseDragging(ImGuiMouseButton_Left));
  else app.widget_memory.remove<bool>(lane_id);
  // Counts a left release over the lane only if the pointer stayed within the drag threshold for
  // the whole press, so ending a drag is not a click.
  const bool clicked = ImGui::IsItemDeactivated() && hovered && !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left) &&
                       ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  // Set on the second press, whereas clicked comes on release, so the click step still runs for
  // both clicks.
  const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  const bool pressed = ImGui::IsItemActivated() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);

  // 2. Right click: remember the clip; the context menu serves it.
  const ImGuiID menu_key = ImGui::GetID("menu_clip");
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    const model::Clip* c = topmost_clip(track, lane_sample(io.MousePos.x, origin, z.scroll, z.samples_per_px));
    // Stores the id and not the pointer, because the popup stays open over later frames in which
    // the clip may be gone.
    app.widget_memory.insert<std::optional<std::uint64_t>>(menu_key, c ? std::optional<std::uint64_t>(c->id) : std::nullopt);
    ImGui::OpenPopup("clip_menu");
  }
  if (ImGui::BeginPopup("clip_menu")) {
    // Flattens two cases into one: nothing stored, and a right click on empty lane.
    const auto stored = app.widget_memory.get<std::optional<std::uint64_t>>(menu_key).value_or(std::nullopt);
    bool present = false;
    // Looks the id up again in each frame the menu is open, so the menu learns when the clip has
    // left the active playlist.
    if (stored && track.active())
      for (const auto& c : track.active()->clips) present = present || c.id == *stored;
    clip_context_menu(app, present, stored.value_or(0));
    ImGui::EndPopup();
  }

  // 3. Clip-list drops (snapped when exactly one of grid mode and Ctrl holds).
  if (ImGui::BeginDragDropTarget()) {
    if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload("ostrel-source", ImGuiDragDropFlags_AcceptNoDrawDefaultRect)) {
      std::uint64_t source = 0;
      // A payload of another size is not copied and the source stays 0.
      if (p->DataSize == sizeof source) std::memcpy(&source, p->Data, sizeof source);
      std::int64_t pos = lane_sample(io.MousePos.x, origin, z.scroll, z.samples_per_px);
      // Comparing the two flags acts as an exclusive or: Ctrl switches snapping off in the grid
      // modes and on in the others.
      if (grid_mode(edit.edit_mode) != io.KeyCtrl) pos = snap_nearer_line(session, pos);
      if (auto req = spot_dialog_for_source(session, source, track.id, pos)) run_spot_request(app, std::move(req));
    }
    // The accept call returns a payload only on delivery, so the outline shown while hovering has
    // to peek at the payload itself.
    if (ImGui::GetDragDropPayload() && ImGui::GetDragDropPayload()->IsDataType("ostrel-source"))
      ImGui::GetWindowDrawList()->AddRect(ImVec2(lane.left, lane.top), ImVec2(lane.right, lane.bottom),
                                          light_theme() ? col(62, 116, 180) : col(64, 132, 196), 0.0f, 0, 2.0f);
    ImGui::EndDragDropTarget();
  }
  if (track.kind == model::TrackKind::Instrument)
    mix::sample_drop_target(app, mix::Rect{lane.left, lane.top, lane.right, lane.bottom}, track.id);

  // 12. A clip gain drag of this lane is advanced and painted here.
  if (app.timeline_drag) {
    // The pointer leads into the app's drag state, so the fader updates the running drag in place.
    // The return applies even when the button is no longer held, which keeps the steps below from
    // starting another gesture on this lane.
    if (auto* g = std::get_if<drag::ClipGain>(&*app.timeline_drag); g && g->track == track.id) {
      if (active) clip_gain_fader(app, session, *g);
      return;
    }
  }

  // 4. Hit position: the press origin on the frame a drag starts.
  if (!hovered && !active) return;
  const ImVec2 pointer = io.MousePos;
  // The pointer has already moved past the threshold when a drag starts and may be off the thing
  // that was pressed. Hit tests therefore use the press point, while values that follow the mouse
  // use the pointer.
  const ImVec2 hit = drag_started ? io.MouseClickedPos[ImGuiMouseButton_Left] : pointer;
  const std::int64_t hit_sample = lane_sample(hit.x, origin, z.scroll, z.samples_per_px);
  const std::int64_t pointer_sample = lane_sample(pointer.x, origin, z.scroll, z.samples_per_px);

  // 5. Automation parameter and breakpoint.
  const auto param = model::AutoParam::parse(track.view);
  const bool mix_kind = track.kind == model::TrackKind::Aux || track.kind == model::TrackKind::Master ||
                        track.kind == model::TrackKind::Vca;
  // These track kinds fall back to volume, so their breakpoints can be hit when the view names no
  // parameter. The param variable stays empty then, and the steps that test it still see no
  // automation view.
  const std::optional<model::AutoParam> hit_param = param ? param : (mix_kind ? std::optional(model::AutoParam::volume()) : std::nullopt);
  std::optional<std::int64_t> breakpoint;
  const model::Tool tool = edit.tool;
  // With other tools the breakpoints are ignored and the lane reacts as if they were not there.
  if (hit_param && (tool == model::Tool::Grabber || tool == model::Tool::Pencil || tool == model::Tool::Smart)) {
    if (const model::AutomationLane* al = track.automation_lane(*hit_param)) {
      const auto range = automation_value_range(track.mixer.inserts, *hit_param);
      const TimelineMapping mapping{origin, z.scroll, z.samples_per_px};
      if (auto h = automation_point_at(al->points, range.first, range.second, lane.top, lane.bottom, mapping, hit.x,
                                       hit.y))
        breakpoint = h->at;
    }
  }

  // 6. Hovered clip and fade handles.
  const model::Clip* clip = topmost_clip(track, hit_sample);
  FadeSide length_handle = FadeSide::None, curve_handle = FadeSide::None;
  // Top of the clip body: 14 px down when the name strip is shown, otherwise 1 px.
  const float row_y = lane.top + ((lane.height() >= 40 && edit.has_flag("view.clip.name")) ? 14.0f : 1.0f);
  if (tool == model::Tool::Smart && !param && track.active()) {
    const auto& clips = track.active()->clips;
    for (auto it = clips.rbegin(); it != clips.rend() && length_handle == FadeSide::None; ++it) {
      if (it->length < 1) continue;
      // With a clip under the pointer, only it and clips ending exactly at its start are tried, so
      // both handles at a shared edge can be reached. Over empty lane all clips are tried.
      if (clip && &*it != clip && it->end() != clip->start) continue;
      const FadeSide s = fade_handle_hit(*it, hit.x, hit.y, row_y, lane.left, lane.right, lane.bottom, z.scroll,
                                         z.samples_per_px, origin);
      if (s != FadeSide::None) {
        length_handle = s;
        // The handle's owner replaces the clip under the pointer, so the later steps edit the clip
        // whose handle was hit.
        clip = &*it;
      }
    }
    // A length handle takes precedence, so the curve handle is looked for only when none was hit.
    if (length_handle == FadeSide::None && clip) {
      for (FadeSide side : {FadeSide::In, FadeSide::Out}) {
        const model::Fade& f = side == FadeSide::In ? clip->fade_in : clip->fade_out;
        if (f.len < 1 || curve_handle != FadeSide::None) continue;
        const float outer = static_cast<float>(lane_x(side == FadeSide::In ? clip->start : clip->end(), z.scroll, z.samples_per_px, origin));
        // Capping the fade at the clip's length keeps the inner edge within the clip.
        const float inner = static_cast<float>(lane_x(side == FadeSide::In ? clip->start + std::min(f.len, clip->length)
                                                                           : clip->end() - std::min(f.len, clip->length),
                                                      z.scroll, z.samples_per_px, origin));
        // Fades drawn narrower than 32 px get no curve handle.
        if (std::fabs(inner - outer) < 32) continue;
        const float xm = (inner + outer) / 2;
        if (xm < lane.left || xm > lane.right) continue;
        const float bottom = lane.bottom - 1, hgt = bottom - row_y, inset = 0.5f * std::min(8.0f, std::max(hgt, 0.0f));
        // The handle sits on the curve at the fade's midpoint, held off the body's edges by the
        // inset. With bottom 181, a height of 80 and a midpoint gain of 0.5 it lies at 141, and
        // the hit box reaches 8 px each way.
        const float y = std::min(bottom - inset, std::max(bottom - static_cast<float>(fade_gain(0.5, f.shape, f.curvature)) * hgt, row_y + inset));
        if (y >= lane.top && y <= lane.bottom && std::fabs(hit.x - xm) <= 8 && std::fabs(hit.y - y) <= 8)
          curve_handle = side;
      }
    }
  }

  // 7. Effective tool and 8. fade zones.
  model::Tool eff = tool;
  ClipSpanPx span{};
  if (clip)
    span = {static_cast<float>(lane_x(clip->start, z.scroll, z.samples_per_px, origin)),
            static_cast<float>(lane_x(clip->end(), z.scroll, z.samples_per_px, origin))};
  FadeSide zone = FadeSide::None;
  // A breakpoint outranks the chosen tool, so Pencil and Smart also act as Grabber there, and no
  // fade zone is set.
  if (breakpoint) {
    eff = model::Tool::Grabber;
  } else if (tool == model::Tool::Smart) {
    eff = smart_tool_for(clip != nullptr, hit.x, hit.y, span, lane.top, lane.bottom);
    // An exact handle hit beats the broader zone test.
    zone = length_handle != FadeSide::None ? length_handle
                                           : (clip ? smart_fade_zone(hit.x, hit.y, span, lane.top, lane.bottom)
                                                   : FadeSide::None);
  }
  // While any timeline drag runs the badge is not offered (no resize cursor
  // over it, no second gesture from it).
  const bool dragging = app.timeline_drag.has_value();
  // Tested at the press point because it decides the gesture; the cursor step repeats the test at
  // the current pointer.
  const bool on_badge =
      clip_gain_badge_at(track, session, static_cast<float>(origin), dragging, lane, hit.x, hit.y).has_value();

  // 9. Cursor.
  if (hovered) {
    // Later calls override earlier ones, so the cursor's priority rises from tool to fade zone,
    // curve handle and gain badge.
    switch (eff) {
      case model::Tool::Trim: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); break;
      case model::Tool::Selector: ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput); break;
      case model::Tool::Grabber: ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); break;
      default: break;
    }
    if (zone != FadeSide::None) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
    if (curve_handle != FadeSide::None) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (clip_gain_badge_at(track, session, static_cast<float>(origin), dragging, lane, pointer.x, pointer.y))
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }

  // 10. Press: the Selector places the insertion point at once.
  const bool selector_press = curve_handle == FadeSide::None && zone == FadeSide::None && eff == model::Tool::Selector &&
                              !on_badge;
  // The click step leaves out the Selector for this reason; otherwise the release would place the
  // point a second time.
  if (pressed && selector_press) place_insertion_point(app, ctx, track.id, pointer_sample, io.KeyShift);

  // 11. Drag start. The Scrubber's drag starts on the press itself, so a
  // press held without a move locates too.
  const bool scrub_press = pressed && eff == model::Tool::Scrubber && !breakpoint && !on_badge &&
                           curve_handle == FadeSide::None && zone == FadeSide::None;
  if (drag_started || scrub_press) {
    // The branches below run in order of priority: breakpoint, gain badge, curve handle, fade
    // zone, then the effective tool. If none fills d, no drag is set.
    std::optional<TimelineDrag> d;
    if (breakpoint && hit_param) {
      d = drag::MoveBreakpoint{*hit_param, track.id, *breakpoint};
    } else if (on_badge) {
      if (auto badge = clip_gain_badge_at(track, session, static_cast<float>(origin), dragging, lane, hit.x, hit.y)) {
        // Selects the badge's clip only when no track or clip is selected, so an existing
        // selection survives the gain drag.
        if (edit.selected_tracks.empty() && edit.selected_clips.empty())
          (void)app.run_command("edit.select", Json{{"clips", Json::array({badge->id})}});
        const float p0 = clip_fader_position(badge->gain_db);
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        const auto anchor = clip_fader_anchor(hit.x, hit.y, p0,
                                              EditRect{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y});
        // Anchored at the press point, so movement before the drag began counts too. Storing the
        // current Ctrl state prevents a needless re-anchor on the fader's first frame.
        d = drag::ClipGain{badge->id, track.id, hit.y, p0, anchor[0], anchor[1], p0, io.KeyCtrl};
      }
    } else if (curve_handle != FadeSide::None && clip) {
      const model::Fade& f = curve_handle == FadeSide::In ? clip->fade_in : clip->fade_out;
      const float m = static_cast<float>(fade_gain(0.5, f.shape, f.curvature));
      // The usable height leaves out the 1 px borders and, when shown, the 13 px the name strip
      // adds: an 80 px lane gives 65. The lower limit of 1 keeps it from reaching zero.
      const float hh = std::max(lane.height() - 2 - (row_y > lane.top + 1 ? 13.0f : 0.0f), 1.0f);
      drag::FadeCurvature fc{clip->id, hit.y, m, f.curvature, hh, curve_handle};
      // Applies this frame's pointer at once, so the move that started the drag is not lost.
      fc.curvature = fade_curvature_at(f, fc, pointer.y);
      d = fc;
    } else if (clip && zone != FadeSide::None) {
      // An empty clip has no room for a fade, and the clamp below needs a lower bound no greater
      // than its upper one.
      if (clip->length >= 1) {
        const std::int64_t s = clip->start, e = clip->end();
        // Keeps the fade at least one sample long and inside the clip. For a clip from 1000 to
        // 5000, a fade-in boundary lies in 1001 to 5000 and a fade-out boundary in 1000 to 4999.
        const std::int64_t boundary = zone == FadeSide::In ? (pointer_sample > s ? std::min(pointer_sample, e) : s + 1)
                                                           : std::min(std::clamp(pointer_sample, s, e - 1), e);
        d = drag::FadeLength{clip->id, track.id, boundary, zone};
      }
    } else {
      switch (eff) {
        case model::Tool::Zoom: d = drag::ZoomRange{hit.x}; break;
        case model::Tool::Trim:
          if (clip) d = trim_drag_for_clip(session, static_cast<float>(origin), {hit.x, hit.y}, track.id, hit_sample, *clip);
          break;
        case model::Tool::Selector: {
          // The selection's fixed end is the snapped press point, not the place the pointer has
          // reached by now.
          const std::int64_t anchor = session.snap_position(hit_sample);
          d = drag::SelectRange{{track.id}, track.id, anchor};
          break;
        }
        case model::Tool::Grabber:
          if (clip) d = move_drag_for_clip(session, hit_sample, track.id, clip->id);
          break;
        case model::Tool::Scrubber: d = drag::Locate{pointer_sample}; break;
        case model::Tool::Pencil:
          // Without an automation view, these tracks draw a new clip from the press point, and
          // only over empty lane; a Pencil drag that starts on a clip sets no drag.
          if ((track.kind == model::TrackKind::Midi || track.kind == model::TrackKind::Instrument) && !param) {
            if (!clip) d = drag::CreateMidiClip{track.id, hit_sample, hit_sample};
          } else {
            // The stroke starts where the button went down and takes in
            // this frame's position too: the drag starts only once the
            // pointer has moved some way.
            drag::DrawAutomation stroke{{}, track.id};
            add_stroke_point(app, session, stroke, hit.x, hit.y);
            add_stroke_point(app, session, stroke, pointer.x, pointer.y);
            d = std::move(stroke);
          }
          break;
        default: break;
      }
    }
    if (d) app.timeline_drag = std::move(d);
    // Returns even without a drag. As drag_started holds for a single frame, a press that found
    // nothing to drag stays without one until the button is released.
    return;
  }

  // 13. Click.
  if (clicked) {
    // Passes the exact handle and not the wider zone, so a click that is only in a fade zone goes
    // on to the tool's own action.
    const auto unchanged_fade =
        clip && !breakpoint ? fade_length_unchanged(*clip, track.id, length_handle) : std::nullopt;
    if (unchanged_fade) {
      // A click on a fade length handle writes the fade as it is.
      finish_fade_length(app, session, *unchanged_fade, std::nullopt);
    } else if (breakpoint && hit_param) {
      // Alt deletes the breakpoint through a range one sample long; a plain click on a breakpoint
      // does nothing.
      if (io.KeyAlt)
        (void)app.run_command("automation.clear",
                              Json{{"track", track.id}, {"param", automation_param_id(*hit_param)},
                                   {"start", *breakpoint}, {"end", platform::sat_add(*breakpoint, 1)}});
    } else {
      switch (eff) {
        case model::Tool::Zoom: (void)app.run_command(io.KeyAlt ? "view.zoom_out" : "view.zoom_in", Json::object()); break;
        case model::Tool::Trim:
          if (edit.edit_mode == model::EditMode::Spot && clip) {
            // Picks the nearer edge: in a clip from 1000 to 5000, a click at 2000 takes the start,
            // and one at the exact middle takes the end.
            const bool start = pointer_sample - clip->start < clip->end() - pointer_sample;
            if (auto req = spot_dialog_for_trim(session, clip->id, start, start ? clip->start : clip->end()))
              app.dialog = modal::Spot{*req};
          } else {
            place_insertion_point(app, ctx, track.id, pointer_sample, io.KeyShift);
          }
          break;
        case model::Tool::Grabber:
          if (clip) {
            std::vector<std::uint64_t> ids;
            // Shift extends the present selection and never removes from it; the search keeps an
            // already selected clip from being listed twice.
            if (io.KeyShift) ids = edit.selected_clips;
            if (std::find(ids.begin(), ids.end(), clip->id) == ids.end()) ids.push_back(clip->id);
            Json arr = Json::array();
            for (auto id : ids) arr.push_back(id);
            (void)app.run_command("edit.select", Json{{"clips", arr}});
            if (edit.edit_mode == model::EditMode::Spot)
              if (auto req = spot_dialog_for_clips(session, {clip->id}, SpotKind::MoveClips, 0, 0))
                app.dialog = modal::Spot{*req};
          }
          break;
        case model::Tool::Pencil:
          // Tests param, not hit_param, so a click adds a point only when the track's view names a
          // parameter.
          if (param) {
            const auto range = automation_value_range(track.mixer.inserts, *param);
            const float v = row_value_at(lane.top, lane.height(), range, pointer.y);
            (void)app.run_command("automation.set_point",
                                  Json{{"track", track.id}, {"param", automation_param_id(*param)},
                                       {"at", pointer_sample}, {"value", std::isfinite(v) ? Json(v) : Json(nullptr)}});
          } else if (track.kind == model::TrackKind::Midi || track.kind == model::TrackKind::Instrument) {
            if (clip) (void)app.run_command("edit.select", Json{{"clips", Json::array({clip->id})}});
            else create_midi_clip(app, track.id, pointer_sample, pointer_sample);
          }
          break;
        default:
          // The Selector has already acted on the press; the remaining tools place the point on
          // release.
          if (!(selector_press && eff == model::Tool::Selector))
            place_insertion_point(app, ctx, track.id, pointer_sample, io.KeyShift);
          break;
      }
    }
  }

  // 14. Double click.
  if (double_clicked && eff != model::Tool::Pencil && curve_handle == FadeSide::None && !breakpoint && clip) {
    (void)app.run_command("edit.select", Json{{"clips", Json::array({clip->id})}});
    // Checks the effective tool, so Smart opens the editor too wherever it resolves to Grabber.
    if (eff == model::Tool::Grabber && std::holds_alternative<model::MidiContent>(clip->content))
      app.ui_state.show_midi_editor = true;
  }
}

}  // namespace ostrel::ui_shell
