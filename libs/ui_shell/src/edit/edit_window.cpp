// The Edit window: its fixed panels, the document view's body (rulers,
// column headers, the visible track rows, the area below them, overlays and
// scrollbars), wheel and pinch input.
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "edit_internal.hpp"
#include "edit_paint.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/rulers.hpp"
#include "ostrel/ui_shell/edit/status_line.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;
using edit_paint::themed;

namespace edit_internal {
// One shared value for the wheel and pinch sums of the frame. read_wheel_input fills it at the
// start of edit_window_ui, and wheel_and_pinch reads it later in that frame.
EditWheelInput& wheel_input() {
  static EditWheelInput input;
  return input;
}
// Seconds until the insertion cursor next changes, passed from edit_overlays to edit_window_ui.
// Empty means that no cursor blinked in this frame.
std::optional<double>& blink_repaint() {
  static std::optional<double> seconds;
  return seconds;
}
}  // namespace edit_internal

namespace {

// Wheel deltas in points and pinch factors of this frame. A gesture
// continues while its phase is Move; wheels without phases continue while
// their clicks come less than 0.25 s apart.
void read_wheel_input(const GuiContext& ctx) {
  EditWheelInput& in = edit_internal::wheel_input();
  // These two outlive the frame: whether a gesture with phases is under way, and when the last
  // wheel step without them came, with -1 for none yet.
  static bool open = false;
  static double last_plain = -1.0;
  // Taken before the events are read, so a frame that holds both a Move and the End still counts
  // as part of its gesture.
  const bool was_open = open;
  in = EditWheelInput{};
  bool started = false, moved = false, plain = false;
  for (const auto& e : ctx.frame_events()) {
    if (e.kind == InputEvent::Kind::Zoom) {
      // Pinch factors multiply: two events of 1.1 zoom by 1.21.
      in.zoom *= e.zoom;
    } else if (e.kind == InputEvent::Kind::Wheel) {
      // Wheels that count in lines are scaled to 40 points a line, so both units add up in the
      // same sums.
      const float scale = e.unit == WheelUnit::Line ? 40.0f : 1.0f;
      in.dx += e.x * scale;
      in.dy += e.y * scale;
      if (e.phase == WheelPhase::Start) {
        started = true;
        open = true;
      } else if (e.phase == WheelPhase::End) {
        open = false;
      } else if (e.phase == WheelPhase::Move) {
        moved = true;
      } else {
        plain = true;
      }
    }
  }
  // A Start begins a new gesture and Move events continue it; wheels that
  // report no Start continue while their steps come close together.
  in.continues = !started && moved && was_open;
  // A Move without a known Start cannot be tied to a gesture, so it is judged by time like a wheel
  // without phases.
  if (moved && !started && !was_open) plain = true;
  if (plain) {
    const double now = ImGui::GetTime();
    // Steps at 1.00 s and 1.20 s belong together, while the next one at 1.50 s begins a new
    // gesture. The test must come before last_plain is overwritten.
    in.continues = in.continues || (last_plain >= 0 && now - last_plain < 0.25);
    last_plain = now;
  }
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse;

// A content_end cached per engine revision: walking every clip is costly.
std::int64_t cached_content_end(UiApp& app) {
  struct Cache {
    std::uint64_t revision = 0;
    std::int64_t end = 0;
  };
  auto& c = app.widget_memory.get_or_insert_with<Cache>(ImGui::GetID("content_end"), [] { return Cache{}; });
  // Revision 0 marks an entry not filled yet, so at an engine revision of 0 the end is worked out
  // on each call.
  if (c.revision != app.engine().revision() || c.revision == 0) {
    c.revision = app.engine().revision();
    c.end = app.engine().session().content_end();
  }
  return c.end;
}

// Remembers the vertical scroll while the zoom toggle is on. When it goes on, the scroll is stored
// and the view moves to the first row listed in the toggle's heights; when it goes off, the stored
// scroll returns. It runs each frame, and zoom_back shows whether the switch has been handled.
void zoom_toggle_memory(UiApp& app, const model::Session& session) {
  EditView& v = app.edit_view;
  if (!session.edit.zoom_toggle) {
    if (v.zoom_back) {
      v.scroll_y = *v.zoom_back;
      v.zoom_back.reset();
    }
    return;
  }
  if (v.zoom_back) return;
  v.zoom_back = v.scroll_y;
  const auto& heights = session.edit.zoom_toggle->heights;
  for (const auto& row : v.rows) {
    if (std::any_of(heights.begin(), heights.end(), [&](const auto& h) { return h.first == row.track_id; })) {
      // These rows are still last frame's, as layout_rows runs later. Measuring from the first row
      // removes the scroll contained in their positions.
      v.scroll_y = row.rect.top - v.rows.front().rect.top;
      break;
    }
  }
}

// Turns this frame's input into zoom or scroll. It needs v.timeline already set for the frame, and
// its limit for scroll_y uses the content height of the last layout.
void wheel_and_pinch(UiApp& app, const EditRect& body) {
  EditView& v = app.edit_view;
  const EditWheelInput& in = edit_internal::wheel_input();
  if (!in.continues) v.wheel_axis_sums = {0, 0};
  // Sums grow until one axis reaches 6 points and then stand still, which fixes the direction.
  // After 2 across and 8 down, a later frame of the same gesture with 20 across still does not
  // scroll sideways. A frame that continues nothing starts from zero.
  if (std::max(v.wheel_axis_sums[0], v.wheel_axis_sums[1]) < 6.0f) {
    v.wheel_axis_sums[0] += std::fabs(in.dx);
    v.wheel_axis_sums[1] += std::fabs(in.dy);
  }
  const EditRect& tl = v.timeline;
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsMousePosValid() || !(tl.right > tl.left) || !(tl.bottom > tl.top)) return;
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // The body can be larger than the visible part of a small canvas, so the pointer must be inside
  // the window's clip rectangle too.
  const EditRect shown{std::max(body.left, clip.Min.x), std::max(body.top, clip.Min.y), std::min(body.right, clip.Max.x),
                       std::min(body.bottom, clip.Max.y)};
  // The wheel keeps working while a mouse button holds an item, so the view can be scrolled during
  // a drag.
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
      !shown.contains(io.MousePos.x, io.MousePos.y))
    return;
  if (in.zoom != 1.0f && std::isfinite(in.zoom)) {
    // The command takes x from the left end of the lanes; over the track headers it is 0.
    const float x = std::clamp(io.MousePos.x, tl.left, tl.right) - tl.left;
    app.run_view_command("view.zoom_by", Json{{"factor", in.zoom}, {"x", x}});
  }
  if (v.wheel_axis_sums[0] > v.wheel_axis_sums[1] && in.dx != 0.0f) {
    // A positive wheel delta moves the content right, which means an earlier origin, hence the
    // minus sign.
    app_scroll_timeline_by_px(app, -in.dx);
  } else if (in.dy != 0.0f) {
    // Vertical scroll is view state and changes directly, without a command, so the layout later
    // in this frame already uses it.
    v.scroll_y = clamp_scroll_y(v.scroll_y - in.dy, v.content_h, tl.height());
  }
}

void views_button(UiApp& app, const EditRect& body) {
  ImGui::SetCursorScreenPos(ImVec2(body.left + 6, body.top + 5));
  const mix::Color text = light_theme() ? mix::rgb(24, 25, 28) : mix::rgb(214, 214, 214);
  if (mix::dropdown_button(50, 18, "Views", text, "Columns beside the track headers: inserts, sends, I/O…"))
    ImGui::OpenPopup("edit_view_menu");
  // Read directly after the button, because these calls refer to the last item submitted.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return toolbar_button_description("Views", false, true, hi.x - lo.x, hi.y - lo.y); });
  ImGui::SetNextWindowPos(ImVec2(lo.x, hi.y));
  if (ImGui::BeginPopup("edit_view_menu")) {
    edit_view_presets_menu(app);
    ImGui::EndPopup();
  }
}

// tt is the top of the lanes. The strip reaches 19 points above it while body_geometry reserves
// 16, so it overlaps the ruler band and has to be drawn after the rulers.
void column_header_strip(ImDrawList* dl, const EditRect& body, float tt, const std::vector<EditViewColumn>& columns,
                         float w) {
  const bool light = light_theme();
  const float x0 = body.left, left = x0 + kHeaderWidth;
  dl->AddRectFilled(ImVec2(left, tt - 19), ImVec2(left + w, tt), light ? col(216, 218, 222) : col(44, 44, 45));
  const ImU32 line = light ? col(100, 103, 109) : col(14, 14, 14);
  // The half point puts a one point line on the centre of its pixel row, so it is not smeared over
  // two.
  dl->AddLine(ImVec2(x0, tt - 19 + 0.5f), ImVec2(left + w, tt - 19 + 0.5f), line);
  dl->AddLine(ImVec2(x0, tt - 0.5f), ImVec2(left + w, tt - 0.5f), line);
  dl->AddLine(ImVec2(left + w - 0.5f, tt - 19), ImVec2(left + w - 0.5f, tt), line);
  float x = left;
  for (const auto& c : columns) {
    dl->AddLine(ImVec2(x + 0.5f, tt - 19), ImVec2(x + 0.5f, tt), line);
    edit_paint::text_at(dl, FontFamily::Bold, 10, x + c.width / 2, tt - 9.5f,
                        light ? col(56, 58, 64) : col(200, 200, 200), c.header, edit_paint::Align::Center);
    x += c.width;
  }
}

// Takes clicks below the last row. When the rows end above the lanes' top, or there are none, the
// area starts at that top. A remainder of 4 points or less gets no button.
void empty_area(UiApp& app, const EditRect& body) {
  const EditView& v = app.edit_view;
  const float last_bottom = v.rows.empty() ? v.timeline.top : v.rows.back().rect.bottom + 1.0f;
  const float top = std::max(last_bottom, v.timeline.top);
  if (v.timeline.bottom - top <= 4.0f) return;
  ImGui::SetCursorScreenPos(ImVec2(body.left, top));
  ImGui::InvisibleButton("empty", ImVec2(std::max(v.timeline.right - body.left, 1.0f), v.timeline.bottom - top));
  // The double click is tested first because its second press also counts as a click. The first
  // press has by then cleared the selection.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    (void)open_command_dialog(app, "track.new");
  } else if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    (void)app.run_command("edit.select_none", Json::object());
  }
}

void scrollbars(UiApp& app, ImDrawList* dl, const EditRect& body) {
  EditView& v = app.edit_view;
  const EditRect& tl = v.timeline;
  const bool light = light_theme();
  const ImU32 trough = light ? col(204, 206, 210) : col(37, 37, 38);
  const ImU32 thumb = light ? col(200, 203, 208) : col(78, 78, 80);
  const model::Session& s = app.engine().session();
  // Horizontal.
  dl->AddRectFilled(ImVec2(tl.left, tl.bottom), ImVec2(tl.right, body.bottom), trough);
  const float lane_w = tl.width();
  if (lane_w > 0) {
    const auto bar = hscroll_bar(tl.left, lane_w, s.edit.zoom.samples_per_px, s.edit.zoom.scroll,
                                 cached_content_end(app), s.sample_rate);
    dl->AddRectFilled(ImVec2(bar.thumb_left, tl.bottom + 3), ImVec2(bar.thumb_left + bar.thumb_width, body.bottom - 3),
                      thumb, 3.0f);
    ImGui::SetCursorScreenPos(ImVec2(tl.left, tl.bottom));
    ImGui::InvisibleButton("hscroll", ImVec2(lane_w, std::max(body.bottom - tl.bottom, 1.0f)));
    // The thumb is moved by each frame's mouse delta, not set to the pointer's place, so grabbing
    // it anywhere causes no jump.
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0.0f) {
      const double spp = std::max(s.edit.zoom.samples_per_px, 0.01);
      // A drag across the lane equals the whole extent. With 1440000 samples over 1000 points, 5
      // points are 7200 samples, or 50 points at 144 samples per point. The result is in points
      // because the callee multiplies by the zoom again.
      app_scroll_timeline_by_px(app, bar.extent * (ImGui::GetIO().MouseDelta.x / lane_w) / spp);
    }
  }
  // Vertical.
  const float h = tl.height();
  dl->AddRectFilled(ImVec2(tl.right, tl.top), ImVec2(body.right, tl.bottom), trough);
  // The vertical thumb and its button exist only while the rows are higher than the view, which
  // also keeps the division below meaningful.
  if (v.content_h > h && h > 0) {
    const float top = v.scroll_y / v.content_h * h + tl.top;
    dl->AddRectFilled(ImVec2(tl.right + 2, top), ImVec2(body.right - 2, top + std::max(h * h / v.content_h, 20.0f)),
                      thumb, 3.0f);
    ImGui::SetCursorScreenPos(ImVec2(tl.right, tl.top));
    ImGui::InvisibleButton("vscroll", ImVec2(std::max(body.right - tl.right, 1.0f), h));
    // A mouse step is scaled by content to view height: with 1000 of content in 250, 10 points
    // scroll 40.
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0.0f)
      v.scroll_y = clamp_scroll_y(v.scroll_y + ImGui::GetIO().MouseDelta.y * v.content_h / h, v.content_h, h);
  }
}

}  // namespace

// Shared by the wheel and the horizontal scrollbar, so both use one carry. The carry is stored
// even when no whole sample was reached; otherwise slow scrolling at high zoom would not move at
// all.
void app_scroll_timeline_by_px(UiApp& app, double px) {
  const model::ZoomState& z = app.engine().session().edit.zoom;
  const PixelScroll r = scroll_by_px(px, z.samples_per_px, z.scroll, app.edit_view.scroll_carry);
  app.edit_view.scroll_carry = r.carry;
  if (r.to) app.run_view_command("view.scroll", Json{{"to", *r.to}});
}

// Order matters: the geometry comes first because input uses v.timeline, then scroll changes, then
// the row layout that uses them, then painting from back to front.
void edit_view_body(UiApp& app, GuiContext& ctx, const EditRect& body) {
  // The reference is held through the whole body, since widgets further down run commands while
  // the session is still being read.
  const auto session_ref = app.engine().snapshot();
  const model::Session& session = *session_ref;
  EditView& v = app.edit_view;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  gui::IdScope body_id("edit_body");

  const std::vector<std::string> rulers = frame_rulers(session.edit);
  const std::vector<EditViewColumn> columns = collect_edit_view_columns(session.edit);
  float cols_w = 0;
  for (const auto& c : columns) cols_w += c.width;
  const BodyGeometry g = body_geometry(body, rulers_height(rulers), cols_w, !columns.empty());
  v.timeline = g.timeline;
  zoom_toggle_memory(app, session);

  wheel_and_pinch(app, body);
  const float visible_h = g.timeline.height();
  if (auto track = app.edit_scroll_to_track) {
    // The request is used up even when the track has no row, so it is not tried again in later
    // frames.
    app.edit_scroll_to_track.reset();
    float content = 0;
    if (auto y = scroll_y_for_track(session, *track, visible_h, &content)) {
      // The fresh height replaces last frame's together with the scroll that was worked out from
      // it.
      v.content_h = content;
      v.scroll_y = *y;
    }
  }
  // Raising the first row by scroll_y is what scrolls the rows; their rectangles are screen
  // positions, some of them outside the lanes.
  v.content_h = layout_rows(session, body.left, g.timeline.right, g.timeline.top - v.scroll_y, v.rows);
  // Kept within the content every frame: removed tracks or a new session
  // would otherwise leave the first rows above the view, out of reach.
  if (const float kept = clamp_scroll_y(v.scroll_y, v.content_h, visible_h); kept != v.scroll_y) {
    // Shifting the finished rows spares a second layout. If the scroll was 500 and 240 is allowed,
    // every row moves down by 260.
    const float down = v.scroll_y - kept;
    for (auto& row : v.rows) {
      row.rect.top += down;
      row.rect.bottom += down;
    }
    v.scroll_y = kept;
  }

  // The body's ground is painted only where nothing opaque comes over it:
  // the rulers fill their band, each row its whole rectangle and the
  // troughs the scrollbars' strips. Under a software renderer every pixel
  // painted twice is paid for.
  const ImU32 ground = themed(col(30, 30, 30), col(184, 186, 190));
  std::vector<std::pair<float, float>> row_spans;
  row_spans.reserve(v.rows.size());
  for (const auto& r : v.rows) row_spans.emplace_back(r.rect.top, r.rect.bottom);
  // The free spans include the 1 point gaps between rows, so the ground shows there as separating
  // lines.
  for (const auto& [top, bottom] : uncovered_spans(g.timeline.top, g.timeline.bottom, std::move(row_spans)))
    dl->AddRectFilled(ImVec2(body.left, top), ImVec2(g.timeline.right, bottom), ground);
  dl->AddRectFilled(ImVec2(body.left, g.timeline.bottom), ImVec2(body.right, body.bottom), ground);

  const EditRect ruler_band{body.left, body.top, body.right, g.timeline.top};
  rulers_ui(app, ruler_band, g.timeline, rulers);
  views_button(app, body);
  paint_main_counter_marks(dl, ruler_band, rulers, session.edit.main_counter);
  if (!columns.empty()) column_header_strip(dl, body, g.timeline.top, columns, cols_w);

  // Rows: only those in the visible band; the clip rectangle keeps them off
  // the rulers, the column strip and the horizontal scrollbar.
  const std::vector<EditRow> rows = v.rows;
  // The grid's positions go through the tempo map once for all rows.
  const timebase::TempoIndex tempo(session.tempo, session.sample_rate);
  // The context carries the address of the local tempo index, so it must not be kept beyond this
  // call.
  const RowContext rc{g.timeline, columns, &ctx, lane_grid(session, tempo, g.timeline.left, g.timeline.right), &tempo};
  ImGui::PushClipRect(ImVec2(body.left, g.timeline.top), ImVec2(body.right, g.timeline.bottom), true);
  // The loop walks a copy, so it stays valid if a row's widgets cause v.rows to be laid out anew.
  for (const auto& row : rows) {
    if (row.rect.bottom < g.timeline.top || row.rect.top > g.timeline.bottom) continue;
    // The widget id is an int, so the upper half of the track id is folded into the lower one
    // instead of being lost. Ids below 2^32 pass unchanged.
    gui::IdScope row_id(static_cast<int>(row.track_id ^ (row.track_id >> 32)));
    track_rows_ui(app, session, row.track_id, row.rect, rc);
  }
  ImGui::PopClipRect();

  empty_area(app, body);
  // Drawn after the rows so that its lines lie across them. The scrollbars come last, over the
  // ground painted earlier in their strip.
  edit_overlays(app, session, body);
  scrollbars(app, dl, body);
}

namespace {

// Adds up rulers and columns as edit_view_body does; the two must agree, or the body gets less
// room than its bands take.
std::array<float, 2> canvas_minimum(const UiApp& app) {
  const model::Session& session = app.engine().session();
  float cols_w = 0;
  for (const auto& c : collect_edit_view_columns(session.edit)) cols_w += c.width;
  return minimum_body_size(rulers_height(frame_rulers(session.edit)), cols_w);
}

}  // namespace

// Tells whether the rectangle is large enough to show the body at its minimum size or above; exact
// equality counts as enough.
bool edit_canvas_covers(const UiApp& app, const EditRect& rect) {
  const auto min = canvas_minimum(app);
  return rect.width() >= min[0] && rect.height() >= min[1];
}

void edit_canvas_ui(UiApp& app, GuiContext& ctx, const EditRect& rect) {
  const auto min = canvas_minimum(app);
  app.edit_view.canvas = rect;
  // The wheel zooms and scrolls the view itself, so the scroll region that
  // a small canvas gets leaves it alone.
  ImGui::SetCursorScreenPos(ImVec2(rect.left, rect.top));
  show_with_minimum_size(
      rect.width(), rect.height(), min[0], min[1],
      [&](float w, float h) {
        // The origin is read inside the callback, because a scrolled region shifts the cursor away
        // from the canvas's own corner.
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        edit_view_body(app, ctx, EditRect{origin.x, origin.y, origin.x + w, origin.y + h});
      },
      ImGuiWindowFlags_NoScrollWithMouse);
}

namespace {

// A fixed panel of the Edit window: a window of its own over `r`.
template <class Body>
void fixed_panel(const char* id, const EditRect& r, ImU32 fill, Body&& body) {
  ImGui::SetNextWindowPos(ImVec2(r.left, r.top));
  ImGui::SetNextWindowSize(ImVec2(std::max(r.width(), 1.0f), std::max(r.height(), 1.0f)));
  // Without padding and border the content starts exactly at r, which the panels rely on when they
  // place widgets by screen position.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // `fill` is opaque and covers the window: the window's own background
  // would only be painted over.
  const bool shown =
      ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
  // Popped before the body runs, so the zero padding and border apply to this window and not to
  // popups or child windows opened inside it.
  ImGui::PopStyleVar(2);
  if (shown) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), fill);
    body();
  }
  // ImGui requires End after each Begin, even when Begin returned false.
  ImGui::End();
}

}  // namespace

// Stacks the fixed panels from the top down and from the bottom up, and gives what is left between
// them to the dock areas. top and bottom are the heights already taken at the window's edges.
void UiApp::edit_window_ui(GuiContext& ctx, float top, float bottom) {
  timeline_ui(*this, ctx);
  // Has to run before the dock areas, where the document view reads the sums. It runs once a
  // frame, as each run starts the sums afresh.
  read_wheel_input(ctx);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const EditRect frame{vp->Pos.x, vp->Pos.y + top, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y - bottom};
  const bool light = light_theme();
  const ImU32 bar_fill = light ? col(194, 196, 200) : col(30, 30, 31);

  // A window narrower than the toolbar's row scrolls it sideways (scroll
  // bar, horizontal wheel or Shift with the wheel); the scroll bar takes a
  // band of its own under the row, and the panels below move down by it.
  const bool scrolls = edit_toolbar_row_width() > frame.width();
  const float bar_band = scrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f;
  const EditRect toolbar{frame.left, frame.top, frame.right, frame.top + kEditToolbarHeight + bar_band};
  fixed_panel("##edit_toolbar", toolbar, bar_fill, [&] {
    ImGui::SetCursorScreenPos(ImVec2(toolbar.left, toolbar.top));
    if (ImGui::BeginChild("edit_toolbar_scroll", ImVec2(toolbar.width(), toolbar.height()), false,
                          (scrolls ? ImGuiWindowFlags_AlwaysHorizontalScrollbar : ImGuiWindowFlags_None) |
                              ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground))
      edit_toolbar_ui(*this);
    // EndChild, like End, is due whatever BeginChild returned, so it stands outside the condition.
    ImGui::EndChild();
  });
  // y is the lower edge of the panels placed so far; a panel added at the top must move it on, or
  // the dock areas lie under that panel.
  float y = toolbar.bottom;
  if (ui_state.show_panorama) {
    const EditRect pano{frame.left, y, frame.right, y + 64};
    fixed_panel("##panorama", pano, light ? col(198, 200, 204) : col(18, 18, 19), [&] { panorama_ui(*this, pano); });
    y = pano.bottom;
  }
  const EditRect status{frame.left, frame.bottom - 22, frame.right, frame.bottom};
  fixed_panel("##edit_status", status, bar_fill, [&] { edit_status_ui(*this, status); });
  const EditRect tabs{frame.left, status.top - 22, frame.right, status.top};
  fixed_panel("##lower_dock_tabs", tabs, light ? col(216, 218, 222) : col(44, 44, 45),
              [&] { lower_dock_tabs_ui(*this, tabs); });

  // Cleared before the dock areas draw, so a value left from an earlier frame cannot keep
  // requesting repaints once the cursor is gone.
  edit_internal::blink_repaint().reset();
  // The dock areas take insets from the viewport's edges, not positions. With bottom 0, the status
  // line and the tabs make the lower inset 22 + 22 = 44.
  main_dock_areas(*this, ctx, y - vp->Pos.y, vp->Pos.y + vp->Size.y - tabs.top);
  // Rounded up so the repaint does not come just before the change and find the cursor in its old
  // state: 0.2004 s becomes 201 ms.
  if (auto s = edit_internal::blink_repaint())
    ctx.request_repaint_after(std::chrono::milliseconds(static_cast<long long>(std::ceil(*s * 1000.0))));
}

}  // namespace ostrel::ui_shell
