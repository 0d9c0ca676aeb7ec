// What lies across the rows: marker lines, selection marks, the playhead and
// its follow scroll, the blinking insertion cursor and drag ghosts.
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "edit_internal.hpp"
#include "edit_paint.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/edit/clip_drag_plan.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/view_culling.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

// Lines over one pixel column blended into one: under 24 of the faintest
// (alpha 70) what shows through is below a level of 255.
constexpr std::uint32_t kMarkerLineLayers = 24;

// Linear search. The pointer goes into rows itself, so it holds until that vector is laid out
// again. A track without an EditRow gives null, which callers take as nothing to draw.
const EditRow* row_of(const std::vector<EditRow>& rows, std::uint64_t track) {
  for (const auto& r : rows)
    if (r.track_id == track) return &r;
  return nullptr;
}

// Kept in widget memory between frames. Position and tracks are what the cursor was last drawn
// for, and since is the time its blink started from.
struct Blink {
  std::int64_t position = 0;
  std::vector<std::uint64_t> tracks;
  double since = 0;
};

}  // namespace

// Decides whether the view jumps to the playhead. With x inside the lanes there is nothing to do
// and a hold ends. Outside them, a scroll equal to last frame's or to the one requested here
// counts as untouched, so following may go on. Another value means something else scrolled: at
// last scroll 0 and no request, a scroll of 90000 sets the hold, and the view stays there until
// the playhead is inside the lanes again.
FollowDecision playback_follow(EditView& view, std::int64_t scroll, std::int64_t position, float x, bool follow_on) {
  FollowDecision d;
  if (x >= view.timeline.left && x <= view.timeline.right) {
    view.follow_hold = false;
  } else if (scroll == view.last_scroll || (view.last_follow_to && *view.last_follow_to == scroll)) {
    d.scroll = follow_on && !view.follow_hold;
  } else {
    view.follow_hold = follow_on;
  }
  view.last_scroll = scroll;
  // The request changes the scroll after this call, so the next frame would see a foreign scroll
  // if the target were not remembered.
  view.last_follow_to = d.scroll ? std::optional<std::int64_t>(position) : std::nullopt;
  return d;
}

// Needs the timeline and rows that edit_view_body has set for this frame, and runs after the rows
// so that its lines lie over them.
void edit_overlays(UiApp& app, const model::Session& session, const EditRect& body) {
  EditView& v = app.edit_view;
  const EditRect& tl = v.timeline;
  const model::EditState& edit = session.edit;
  const model::ZoomState& z = edit.zoom;
  const bool light = light_theme();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Sideways the clip is the lanes, but upwards it reaches body.top, so the selection marks and
  // the playhead can extend into the ruler band.
  dl->PushClipRect(ImVec2(tl.left, body.top), ImVec2(tl.right, tl.bottom), true);
  auto x_of = [&](std::int64_t p) { return static_cast<float>(lane_x(p, z.scroll, z.samples_per_px, tl.left)); };

  // 1. Memory-location lines. A pixel column of several lines is painted
  // once, in the colour they make one over the other.
  if (edit.has_flag("view.marker.ruler_lines") && !session.markers.empty()) {
    const engine::SessionRef snapshot = app.engine().snapshot();
    // The snapshot is passed along only when it is the very object being drawn; for another
    // session null is passed instead.
    const auto index = marker_index(snapshot.get() == &session ? snapshot : nullptr, session);
    const PixelColumns columns = PixelColumns::across(tl.left, tl.right, display_pixels_per_point());
    auto colour_of = [](const model::MemoryLocation& m) {
      ImU32 c = col(64, 55, 18, 70);
      if (m.color) {
        auto f = [](std::uint8_t ch) { return static_cast<std::uint8_t>(std::min(ch * 0.4f + 0.5f, 255.0f)); };
        // Channels are scaled by 0.4 to match alpha 102 of 255, since col expects premultiplied
        // values. The 0.5 rounds: a channel of 200 becomes 80.
        c = col(f(m.color->r), f(m.color->g), f(m.color->b), 102);
      }
      return c;
    };
    std::vector<Rgba> layers;
    for (const MarkerLineColumn& column :
         marker_line_columns(session.markers, *index, [&](std::int64_t p) { return static_cast<double>(x_of(p)); },
                             tl.left, tl.right, columns, kMarkerLineLayers)) {
      // A lone line keeps its own x; the columns with several lines are filled from edge to edge
      // instead.
      if (column.lines.size() == 1) {
        const model::MemoryLocation& m = session.markers[column.lines.front()];
        const float x = x_of(m.start);
        dl->AddLine(ImVec2(x, tl.top), ImVec2(x, tl.bottom), colour_of(m));
        continue;
      }
      layers.clear();
      for (std::uint32_t i : column.lines) {
        // col has already turned the colour into straight alpha, so the layers are blended from
        // straight values.
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour_of(session.markers[i]));
        layers.push_back(Rgba{c.x, c.y, c.z, c.w});
      }
      const Rgba c = layered_colour(layers);
      const auto x0 = static_cast<float>(columns.left + static_cast<double>(column.column) * columns.width);
      dl->AddRectFilled(ImVec2(x0, tl.top), ImVec2(x0 + static_cast<float>(columns.width), tl.bottom),
                        ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)));
    }
  }
  // 2. Range selection marks.
  if (edit.selection.start < edit.selection.end) {
    const ImU32 c = light ? col(62, 116, 180) : col(64, 132, 196);
    for (std::int64_t p : {edit.selection.start, edit.selection.end}) {
      const float x = x_of(p);
      dl->AddTriangleFilled(ImVec2(x - 5, body.top + 2), ImVec2(x + 5, body.top + 2), ImVec2(x, body.top + 9), c);
    }
  }
  // 3. Playhead and follow; 4. insertion cursor.
  const auto& transport = app.engine().transport();
  // The scroll is only noted here and run at the end, so everything in this frame is placed with
  // one scroll value.
  bool follow_scroll = false;
  if (transport.playing) {
    const float x = x_of(transport.position);
    dl->AddLine(ImVec2(x, body.top), ImVec2(x, tl.bottom), light ? col(210, 48, 42) : col(232, 60, 50), 1.5f);
    // The three modes follow in the same way here; another value leaves the view where it is.
    const bool on = edit.scrolling == "continuous" || edit.scrolling == "center" || edit.scrolling == "page";
    follow_scroll = playback_follow(v, z.scroll, transport.position, x, on).scroll;
  } else if (!(edit.selection.start < edit.selection.end)) {
    const double now = ImGui::GetTime();
    auto& blink = app.widget_memory.get_or_insert_with<Blink>(ImGui::GetID("insertion_blink"),
                                                            [&] { return Blink{edit.selection.start, edit.selected_tracks, now}; });
    // A moved cursor or changed track selection restarts the blink, so the cursor is visible at
    // once in its new place.
    if (blink.position != edit.selection.start || blink.tracks != edit.selected_tracks)
      blink = Blink{edit.selection.start, edit.selected_tracks, now};
    // Phase counts half seconds, and the cursor shows while its whole part is even. At 1.3 s the
    // phase is 2.6: the cursor is on and the next change is 0.4 * 0.5 = 0.2 s away, which
    // edit_window_ui turns into a repaint request.
    const double phase = (now - blink.since) * 2.0;
    edit_internal::blink_repaint() = (1.0 - (phase - std::floor(phase))) * 0.5;
    if (static_cast<long long>(std::floor(phase)) % 2 == 0) {
      const float x = x_of(edit.selection.start);
      for (const auto& r : v.rows) {
        if (std::find(edit.selected_tracks.begin(), edit.selected_tracks.end(), r.track_id) == edit.selected_tracks.end())
          continue;
        // The line starts no higher than the lanes because the clip rectangle would let a partly
        // scrolled row's line run over the rulers.
        dl->AddLine(ImVec2(x, std::max(r.rect.top, tl.top)), ImVec2(x, r.rect.bottom),
                    light ? col(35, 36, 40) : col(230, 230, 230));
      }
    }
  }
  // 5. Drag ghosts.
  if (app.timeline_drag) {
    const ImU32 white = col(255, 255, 255);
    if (const auto* m = std::get_if<drag::MoveClips>(&*app.timeline_drag)) {
      const auto plan = clip_drag_plan(app.widget_memory, session, app.engine().revision(), m->clips, m->origin_track,
                                       m->target_track, m->anchor);
      // Without a plan or a track mapping no ghost is drawn.
      if (plan && plan->mapping) {
        for (const auto& c : plan->moving) {
          // A clip whose track is not in the mapping keeps its own track.
          std::uint64_t target = c.track;
          for (const auto& [from, to] : *plan->mapping)
            if (from == c.track) {
              target = to;
              break;
            }
          // The drag's delta already lands a Shuffle block on its
          // destination's edge (clip_drag_delta), so the ghost is the clip
          // moved by it.
          const std::int64_t start = platform::sat_add(c.start, m->delta);
          if (const EditRow* r = row_of(v.rows, target))
            dl->AddRect(ImVec2(x_of(start), r->rect.top + 1), ImVec2(x_of(start + c.length), r->rect.bottom - 1), white,
                        2.0f, ImDrawFlags_None, 2.0f);
        }
      }
    } else if (const auto* n = std::get_if<drag::CreateMidiClip>(&*app.timeline_drag)) {
      // The ghost spans the range the helper returns for the drag's two ends, and nothing is drawn
      // when it returns none.
      if (auto span = midi_clip_draw_range(session, n->track, n->start, n->current))
        if (const EditRow* r = row_of(v.rows, n->track))
          dl->AddRect(ImVec2(x_of(span->first), r->rect.top + 1), ImVec2(x_of(span->second), r->rect.bottom - 1), white,
                      2.0f, ImDrawFlags_None, 2.0f);
    } else {
      // Both trim drags come down to a clip and a position, so one guide line serves either. The
      // variant holds one drag at a time, so at most one of the two fills it.
      std::optional<std::pair<std::uint64_t, std::int64_t>> trim;
      if (const auto* t = std::get_if<drag::TrimStart>(&*app.timeline_drag)) trim.emplace(t->clip, t->position);
      if (const auto* t = std::get_if<drag::TrimEnd>(&*app.timeline_drag)) trim.emplace(t->clip, t->position);
      if (trim) {
        // The row is found through the clip's track; if the clip or its row is missing, the line
        // is left out.
        if (auto found = session.clip_by_id(trim->first))
          if (const EditRow* r = row_of(v.rows, found->track_id)) {
            const float x = x_of(trim->second);
            dl->AddLine(ImVec2(x, r->rect.top), ImVec2(x, r->rect.bottom), white, 2.0f);
          }
      }
      // 6. Fade drags keep their cursors wherever the pointer goes.
      if (std::holds_alternative<drag::FadeLength>(*app.timeline_drag)) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
      if (std::holds_alternative<drag::FadeCurvature>(*app.timeline_drag)) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    }
  }
  dl->PopClipRect();
  // Run last, since a command can change the session while the code above still reads its zoom and
  // selection.
  if (follow_scroll) app.run_view_command("view.scroll", Json{{"to", transport.position}});
}

}  // namespace ostrel::ui_shell
