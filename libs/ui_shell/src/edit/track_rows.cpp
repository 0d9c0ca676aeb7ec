// One track row of the Edit window: header, edit-view column cells, the
// main lane with its clips and the playlist lanes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../text_field.hpp"
#include "../mix/strip_internal.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "edit_internal.hpp"
#include "ostrel/ui_shell/edit/lane_extras.hpp"
#include "edit_paint.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/automation.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit/track_header.hpp"
#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "ostrel/ui_shell/video_track.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

// Levels at or below -143.9 dB read "-inf"; above that one decimal is kept, so -6.04 gives "-6.0".
std::string volume_text(float db) { return db <= -143.9f ? std::string("-inf") : fmt::format("{:.1f}", db); }

// Adds blocks from the top down as the row grows: the input button from 20 points of height, the
// output row from 39, the volume and pan display from 76. Each threshold is one point past the
// bottom edge of its block (19, 38 and 75), so a block is left out rather than cut; a 50-point row
// shows input and output but no display.
void io_cell(UiApp& app, const model::Session& session, const model::Track& track, const EditRect& cell,
             ImDrawList* dl) {
  const float cx = cell.left, w = cell.width(), y0 = cell.top, h = cell.height();
  const bool light = light_theme();
  const ImU32 text = light ? col(24, 25, 28) : col(214, 214, 214);
  const Rgb8 text3 = light ? Rgb8{24, 25, 28} : Rgb8{214, 214, 214};
  gui::IdScope io_id("edit_column_io");
  if (h >= 20) {
    const std::string label = mix::input_route_label(session, track);
    const auto r = header_button(EditRect{cx + 7, y0 + 4, cx + w - 7, y0 + 19}, ImGui::GetID("in"), label, text3, true);
    if (r.hovered) ImGui::SetTooltip("Input");
    // The popup's id is hashed from the current id stack, so opening it, looking it up and
    // beginning it must all happen inside the same id scope. BeginPopup runs in each frame, not
    // just on the click, because ImGui closes a popup that is no longer submitted.
    if (r.clicked) ImGui::OpenPopup("in_popup");
    mix::keep_popup_on_screen(ImGui::GetID("in_popup"));
    if (ImGui::BeginPopup("in_popup")) {
      mix::io_routing_popup(app, track.id, true);
      ImGui::EndPopup();
    }
  }
  if (h >= 39) {
    // One painted row with two click areas: the output box and the fader
    // glyph strip.
    const EditRect out_box{cx + 7, y0 + 21, cx + w - 18, y0 + 38};
    ImGui::SetCursorScreenPos(ImVec2(out_box.left, out_box.top));
    // ImGui asserts on a zero-sized InvisibleButton. The box is 25 points narrower than the cell,
    // so a cell exactly 25 wide would trigger that without the floor of 1.
    const bool out_clicked = ImGui::InvisibleButton("out", ImVec2(std::max(out_box.width(), 1.0f), out_box.height()));
    const bool out_hovered = ImGui::IsItemHovered();
    // The second click area begins where the output box ends and is 11 by 17 points, which takes
    // it to the painted row's right edge at cx + w - 7 without overlapping the box. Hover is read
    // straight after each button because ImGui reports on the last item only.
    ImGui::SetCursorScreenPos(ImVec2(cx + w - 18, y0 + 21));
    const bool fader_clicked = ImGui::InvisibleButton("out_fader", ImVec2(11, 17));
    const bool fader_hovered = ImGui::IsItemHovered();
    const mix::Color top = light ? mix::rgb(244, 245, 247) : mix::rgb(92, 92, 92);
    const mix::Color bottom = light ? mix::rgb(214, 216, 220) : mix::rgb(75, 75, 75);
    mix::paint_gradient_rect(dl, mix::Rect{cx + 7, y0 + 21, cx + w - 7, y0 + 38}, top, bottom,
                             out_hovered || fader_hovered);
    mix::paint_divider_line(dl, cx + w - 18.5f, y0 + 21, y0 + 38, top);
    // A long route name is cut at the output box, so it cannot run across the divider into the
    // fader glyph.
    const ImVec4 clip = edit_paint::clip_of(out_box, dl);
    edit_paint::text_at(dl, FontFamily::Bold, 10, (out_box.left + out_box.right) / 2, y0 + 29.5f, text,
                        mix::route_label(session, track.mixer.output), edit_paint::Align::Center, &clip);
    if (out_hovered) ImGui::SetTooltip("Output");
    if (out_clicked) ImGui::OpenPopup("out_popup");
    mix::keep_popup_on_screen(ImGui::GetID("out_popup"));
    if (ImGui::BeginPopup("out_popup")) {
      mix::io_routing_popup(app, track.id, false);
      ImGui::EndPopup();
    }
    if (fader_hovered) ImGui::SetTooltip("Show in the Mix window");
    if (fader_clicked) {
      // The track is selected first, and the Mix window opens from the completion callback only if
      // that succeeded. The callback captures nothing and works on the app it is handed, so it
      // does not depend on this function's locals.
      app.run_command("edit.select", Json{{"tracks", Json::array({track.id})}}, [](UiApp& a, const CommandOutcome& r) {
        if (r) (void)a.run_command("window.mix", Json::object());
      });
    }
    const float gx = cx + w - 12;
    dl->AddLine(ImVec2(gx, y0 + 24.5f), ImVec2(gx, y0 + 34.5f), text);
    dl->AddRectFilled(ImVec2(gx - 2.5f, y0 + 26.75f), ImVec2(gx + 2.5f, y0 + 29.25f), text, 1.0f);
  }
  if (h >= 76) {
    dl->AddRectFilled(ImVec2(cx + 8, y0 + 45), ImVec2(cx + w - 8, y0 + 75), col(15, 15, 15), 2.0f);
    dl->AddRectFilled(ImVec2(cx + 9.5f, y0 + 46.5f), ImVec2(cx + w - 9.5f, y0 + 73.5f), col(0, 0, 0), 2.0f);
    const ImU32 green = col(104, 220, 120);
    using edit_paint::Align;
    edit_paint::text_at(dl, FontFamily::Bold, 10, cx + 15, y0 + 52.5f, green, "vol");
    edit_paint::text_at(dl, FontFamily::Bold, 10, cx + w - 14.5f, y0 + 52.5f, green, volume_text(track.mixer.volume_db),
                        Align::Right);
    edit_paint::text_at(dl, FontFamily::Bold, 10, cx + 15, y0 + 67, green, "pan");
    // Only the first pan value has room here; a track with none shows "-", which also keeps
    // front() from being called on an empty list.
    const std::string pan = track.mixer.pan.empty() ? std::string("-") : mix::pan_value_text(track.mixer.pan.front());
    edit_paint::text_at(dl, FontFamily::Bold, 10, cx + w - 14.5f, y0 + 67, green, pan, Align::Right);
    dl->AddLine(ImVec2(cx + 15, y0 + 59.5f), ImVec2(cx + w - 14, y0 + 59.5f), col(35, 35, 35));
  }
}

// The column key decides both what the cell holds and which slots: "instruments" is a single
// button, a key starting with "inserts" gives insert slots, and other keys give sends. A key
// ending in "ae" starts at slot 0, the rest at slot 5, so the third slot drawn in such a later
// column is slot 7. The caller has already painted the background.
void slot_cell(UiApp& app, const model::Session& session, const model::Track& track, const EditViewColumn& column,
               const EditRect& cell, ImDrawList* dl) {
  const float cx = cell.left, w = cell.width(), y0 = cell.top;
  const int rows = slot_rows(cell.height());
  // Slots are numbered from 0 in each column, so the key goes into the id to keep slot 0 of one
  // column apart from slot 0 of its neighbour in the same row.
  const std::string salt = "edit_column_" + std::string(column.key);
  gui::IdScope id(salt.c_str());
  if (column.key == "instruments") {
    // Tracks of another kind, and rows too low for one slot line, keep just the plain background.
    if (rows >= 1 && track.kind == model::TrackKind::Instrument)
      mix::instrument_slot_button(app, dl, track, mix::Rect{cx + 4, y0 + 1, cx + w - 4, y0 + 16});
    return;
  }
  const std::size_t first = column.key.ends_with("ae") ? 0 : 5;
  const bool inserts = column.key.starts_with("inserts");
  const int count = slot_count(rows);
  for (int i = 0; i < count; ++i) {
    const float fi = static_cast<float>(i);
    // With more than two rows the slots are stacked at full width, 15 high and 18 apart, so slot 2
    // spans y0 + 37 to y0 + 52. With fewer they become 10-point boxes side by side, 14 apart, and
    // slot 2 spans cx + 32 to cx + 42.
    const mix::Rect r = rows > 2 ? mix::Rect{cx + 4, y0 + 1 + 18 * fi, cx + w - 4, y0 + 16 + 18 * fi}
                                 : mix::Rect{cx + 4 + 14 * fi, y0 + 1, cx + 14 + 14 * fi, y0 + 16};
    gui::IdScope slot_id(i);
    if (inserts) mix::insert_slot_ui(app, session, track, first + static_cast<std::size_t>(i), r);
    else mix::strip_send_slot_ui(app, session, track, first + static_cast<std::size_t>(i), r);
  }
  // At exactly two rows the slots all sit on the first line, so the second is filled with five
  // painted boxes. These are drawing only and take no clicks.
  if (rows == 2) {
    const ImU32 empty = light_theme() ? col(198, 200, 205) : col(39, 39, 39);
    for (int i = 0; i < 5; ++i)
      dl->AddRectFilled(ImVec2(cx + 4 + 14 * i, y0 + 19), ImVec2(cx + 14 + 14 * i, y0 + 34), empty, 2.0f);
  }
}

// Edits a copy of the comments, since the session is const here; a change reaches the model only
// through the "track.comments" command.
void comments_cell(UiApp& app, const model::Track& track, const EditRect& cell, ImDrawList* dl,
                   std::array<std::uint8_t, 3> header, ImU32 separator) {
  dl->AddRectFilled(ImVec2(cell.left, cell.top), ImVec2(cell.right, cell.bottom), col(header));
  dl->AddLine(ImVec2(cell.left, cell.top), ImVec2(cell.left, cell.bottom), separator);
  gui::IdScope id("edit_column_comments");
  std::string text = track.comments;
  ImGui::SetCursorScreenPos(ImVec2(cell.left + 3, cell.top + 3));
  // Four text lines plus the frame padding is the tallest the field gets. A lower cell shrinks it
  // to the cell's height less 6, never below 1: a 23-point cell gives 17 points.
  const float rows_h = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
  const bool changed = gui::session_text_field("##comments", text, [&](std::string& t) {
    return gui::input_text_multiline(
        "##comments", t, ImVec2(cell.width() - 6, std::min(rows_h, std::max(cell.height() - 6, 1.0f))));
  });
  // Both the rectangle and the id below refer to the last submitted item, so nothing may be
  // submitted between the text field and these calls.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [] { return WidgetDescription{WidgetKind::TextEdit, true, "Comments", std::nullopt}; });
  if (changed) {
    // One burst of typing in one track's comments is one undo step.
    app.run_merged("track.comments", Json{{"track", track.id}, {"comments", text}},
                   fmt::format("comments:{}", track.id));
  }
}

// Stacks one 46-point lane per inactive playlist downwards from `main_bottom`, and turns a click
// in a lane into a promote command for a range of time. The lanes are drawn in playlist order, and
// the command is given the index in `track.playlists`, not the position on screen.
void playlist_lanes(UiApp& app, const model::Session& session, const timebase::TempoIndex& tempo,
                    const model::Track& track, const EditRect& row, float main_bottom, float s, float r, bool sorted,
                    ImDrawList* dl) {
  const bool light = light_theme();
  const model::ZoomState& z = session.edit.zoom;
  float top = main_bottom;
  for (std::size_t i = 0; i < track.playlists.size(); ++i) {
    // Skipped before `top` moves on, so the active playlist, already shown in the main lane,
    // leaves no gap here.
    if (i == track.active_playlist) continue;
    const EditRect lane{s, top, r, top + 46};
    dl->AddRectFilled(ImVec2(lane.left, lane.top), ImVec2(lane.right, lane.bottom),
                      light ? col(200, 202, 206) : col(30, 30, 31));
    edit_paint::text_at(dl, FontFamily::Proportional, 10.5f, row.left + 16, (lane.top + lane.bottom) / 2,
                        light ? col(68, 70, 76) : col(150, 150, 152), track.playlists[i].name);
    paint_lane_clips(app, dl, session, tempo, track, sorted, track.playlists[i].clips, s, lane, false);
    // The buttons share the name "pl_lane"; the playlist index is what keeps their ids distinct
    // within the track.
    gui::IdScope id(static_cast<int>(i));
    ImGui::SetCursorScreenPos(ImVec2(lane.left, lane.top));
    ImGui::InvisibleButton("pl_lane", ImVec2(std::max(lane.width(), 1.0f), 46));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Click a take (or the selection) to promote it to the main playlist");
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
      const std::int64_t t = lane_sample(ImGui::GetIO().MousePos.x, s, z.scroll, z.samples_per_px);
      std::optional<std::pair<std::int64_t, std::int64_t>> range;
      const auto& sel = session.edit.selection;
      // A click inside the edit selection takes the whole selection, even across several clips.
      // The end is exclusive: with 1000 to 5000 selected, a click at 3000 promotes 1000 to 5000,
      // while one at 5000 falls through to the clip search.
      if (sel.start < sel.end && sel.start <= t && t < sel.end) range.emplace(sel.start, sel.end);
      // Without a usable selection, the first clip in list order that covers the clicked sample
      // sets the range. If none does, the range stays empty and no command is sent.
      for (const auto& c : track.playlists[i].clips) {
        if (range) break;
        if (c.start <= t && t < c.end()) range.emplace(c.start, c.end());
      }
      if (range)
        (void)app.run_command("track.playlist_promote",
                              Json{{"track", track.id}, {"playlist", i}, {"start", range->first}, {"end", range->second}});
    }
    top += 46;
  }
}

// The lane's fill, left out inside the clips' bodies: each body is opaque
// and painted over it (see `paint_clip`), so only its rounded corners and
// soft edges, 2 points deep, need the fill under them. Under a software
// renderer every pixel painted twice is paid for.
void paint_lane_fill(ImDrawList* dl, const model::ZoomState& z, const model::Playlist* pl, const EditRect& lane,
                     std::int64_t a, std::int64_t b, ImU32 fill) {
  constexpr float kInset = 2.0f;
  // One point for the lane's edge plus the inset, so the cut-outs start 3 points inside. A lane 6
  // points high or less leaves no middle band and gets a single plain fill.
  const float top = lane.top + 1 + kInset, bottom = lane.bottom - 1 - kInset;
  std::vector<std::pair<float, float>> bodies;
  if (pl && bottom > top) {
    for (const auto& c : pl->clips) {
      // Clips outside the visible samples are dropped; min and max let the two ends come in either
      // order.
      if (!(c.start < std::max(a, b) && c.end() > std::min(a, b))) continue;
      const float x0 = static_cast<float>(lane_x(c.start, z.scroll, z.samples_per_px, lane.left));
      // A clip covers at least one point on screen, however far the view is zoomed out. Only one
      // wider than 4 points leaves something after the inset on both sides: a clip from 100 to 110
      // cuts out 102 to 108, a 4-point clip cuts nothing.
      const float x1 = std::max(static_cast<float>(lane_x(c.end(), z.scroll, z.samples_per_px, lane.left)), x0 + 1.0f);
      if (x1 - x0 > 2 * kInset) bodies.emplace_back(x0 + kInset, x1 - kInset);
    }
  }
  if (bodies.empty()) {
    dl->AddRectFilled(ImVec2(lane.left, lane.top), ImVec2(lane.right, lane.bottom), fill);
    return;
  }
  // The fill is laid in three parts that do not overlap: a full-width strip above the bodies, one
  // below, and between them just the gaps that the bodies leave. `bodies` is moved from in the
  // last step and must not be read afterwards.
  dl->AddRectFilled(ImVec2(lane.left, lane.top), ImVec2(lane.right, top), fill);
  dl->AddRectFilled(ImVec2(lane.left, bottom), ImVec2(lane.right, lane.bottom), fill);
  for (const auto& [l, r] : uncovered_spans(lane.left, lane.right, std::move(bodies)))
    dl->AddRectFilled(ImVec2(l, top), ImVec2(r, bottom), fill);
}

}  // namespace

// Paints from back to front, so the order of calls is the stacking order: cells and header first,
// then the lane's fill, clips, recording overlay, video, automation line and selection tint. An id
// that no longer names a track draws nothing.
void track_rows_ui(UiApp& app, const model::Session& session, std::uint64_t track_id, const EditRect& row,
                   const RowContext& rc) {
  const model::Track* tp = session.track_by_id(track_id);
  if (!tp) return;
  const model::Track& track = *tp;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool light = light_theme();
  const auto& edit = session.edit;
  const bool selected = std::find(edit.selected_tracks.begin(), edit.selected_tracks.end(), track_id) !=
                        edit.selected_tracks.end();
  const RowColours row_fill = track_row_colors(track.color, selected, app.ui_state.track_tint, light);
  struct {
    std::array<std::uint8_t, 3> header, lane;
  } colours{{row_fill.header.r, row_fill.header.g, row_fill.header.b}, {row_fill.lane.r, row_fill.lane.g, row_fill.lane.b}};
  const ImU32 separator = light ? col(100, 103, 109) : col(14, 14, 14);
  const float x0 = row.left, y0 = row.top, y1 = row.bottom;
  const float s = rc.timeline.left, r = rc.timeline.right;

  // Column cells.
  float x = x0 + kHeaderWidth;
  // Cells follow the header from left to right, each starting where the last one ended. The
  // comments cell paints its own background in the header colour; the others share a neutral one
  // laid here before their content.
  for (const auto& c : rc.columns) {
    const EditRect cell{x, y0, x + c.width, y1};
    if (c.key == "comments") {
      comments_cell(app, track, cell, dl, colours.header, separator);
    } else {
      dl->AddRectFilled(ImVec2(cell.left, cell.top), ImVec2(cell.right, cell.bottom),
                        light ? col(212, 214, 218) : col(43, 43, 43));
      if (c.key == "io") io_cell(app, session, track, cell, dl);
      else slot_cell(app, session, track, c, cell, dl);
    }
    x += c.width;
  }

  // Header.
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + kHeaderWidth, y1), col(colours.header));
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + 14, y1), col(track.color.r, track.color.g, track.color.b));
  dl->AddLine(ImVec2(x0, y1 + 0.5f), ImVec2(r, y1 + 0.5f), separator);
  dl->AddLine(ImVec2(x0 + 14, y0 + 0.5f), ImVec2(x0 + kHeaderWidth, y0 + 0.5f),
              light ? col(150, 150, 150, 150) : col(20, 20, 20, 20));
  track_header_ui(app, track, EditRect{x0, y0, x0 + kHeaderWidth, y1}, selected, colours.header);
  dl->AddLine(ImVec2(s - 0.5f, y0), ImVec2(s - 0.5f, y1), separator);

  // Main lane.
  const EditRect lane{s, y0, r, y0 + track.height.pixels()};
  dl->PushClipRect(ImVec2(lane.left, lane.top), ImVec2(lane.right, lane.bottom), true);
  const model::ZoomState& z = edit.zoom;
  const std::int64_t a = z.scroll;
  // First and last visible sample: a lane 1000 points wide at 256 samples per point, scrolled to
  // 48000, shows 48000 to 304000.
  const std::int64_t b = z.scroll + static_cast<std::int64_t>(std::llround((r - s) * z.samples_per_px));
  // Holds a value only when the track's view names an automation parameter; for other views it is
  // empty and the clips are the main content.
  const auto param = model::AutoParam::parse(track.view);
  const model::Playlist* pl = track.active();
  paint_lane_fill(dl, z, pl, lane, a, b, col(colours.lane));
  // The grid is drawn once per frame: under the clips here, or over them further down when
  // `grid_lines` is set.
  if (!edit.grid_lines) paint_lane_grid(dl, session, rc.grid, lane.left, lane.top, lane.bottom);
  bool sorted = true;
  if (pl) {
    // Equal starts still count as sorted, and the scan stops at the first clip that starts before
    // its predecessor. Starting at 1 makes empty and single-clip playlists pass.
    for (std::size_t i = 1; i < pl->clips.size() && sorted; ++i) sorted = pl->clips[i - 1].start <= pl->clips[i].start;
    paint_lane_clips(app, dl, session, *rc.tempo, track, sorted, pl->clips, s, lane, param.has_value());
  }
  paint_recording_overlay(app, dl, session, track.id, track.view == "blocks", s, lane);
  // Draws only when the active playlist holds video clips.
  video_track_lane_ui(app, dl, session, track, s, lane);
  if (edit.grid_lines) paint_lane_grid(dl, session, rc.grid, lane.left, lane.top, lane.bottom);
  // These kinds show their volume line even when the view names no parameter; a parameter chosen
  // in the view takes precedence.
  const bool always_line = track.kind == model::TrackKind::Aux || track.kind == model::TrackKind::Master ||
                           track.kind == model::TrackKind::Vca;
  if (param) paint_automation_line(dl, z.samples_per_px, z.scroll, track, *param, s, lane);
  else if (always_line) paint_automation_line(dl, z.samples_per_px, z.scroll, track, model::AutoParam::volume(), s, lane);
  if (selected && edit.selection.start < edit.selection.end) {
    // The tint is trimmed to the lane: with the lane from 300 to 1300, a selection mapped to 250
    // to 400 tints 300 to 400. One wholly out of view ends up with sx2 at or below sx1 and is
    // skipped.
    const float sx1 = std::max(static_cast<float>(lane_x(edit.selection.start, z.scroll, z.samples_per_px, s)), s);
    const float sx2 = std::min(static_cast<float>(lane_x(edit.selection.end, z.scroll, z.samples_per_px, s)), r);
    // Premultiplied: the light theme's tint lightens as it colours.
    if (sx2 > sx1) {
      if (light) add_premultiplied_rect(dl, sx1, y0, sx2, lane.bottom, 100, 145, 205, 90);
      else add_premultiplied_rect(dl, sx1, y0, sx2, lane.bottom, 40, 70, 110, 110);
    }
  }
  // Has to be popped before the playlist lanes, which lie below the main lane and would otherwise
  // be clipped away.
  dl->PopClipRect();
  clip_lane_ui(app, rc.ctx, session, track, lane, rc.timeline);

  if (track.view == "playlists") playlist_lanes(app, session, *rc.tempo, track, row, lane.bottom, s, r, sorted, dl);
}

}  // namespace ostrel::ui_shell
