// The Edit window's status line, lower dock tabs, overview strip and the
// layout snapshot of `ui.inspect`.
#include "ostrel/ui_shell/edit/status_line.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "edit/edit_paint.hpp"
#include "mix/text_fit.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

using I64 = std::int64_t;
using platform::sat_add;
using platform::sat_sub;
using namespace edit_paint;


// Cuts UTF-8 text to at most `limit` characters, never inside one.
std::string cut_chars(const std::string& text, std::size_t limit) {
  // Counting the lead bytes alone gives characters, since each UTF-8 character has exactly one
  // byte that is not a continuation byte.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // The cut waits until one character beyond the limit begins, so the last kept character keeps
    // its continuation bytes. With a limit of 2, "aéb" is cut at byte 3, before the b; text of
    // exactly the limit never gets here and comes back whole.
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string_view bit_depth_label(model::BitDepthSetting d) {
  switch (d) {
    case model::BitDepthSetting::Int16: return "16-bit";
    case model::BitDepthSetting::Int24: return "24-bit";
    case model::BitDepthSetting::Float32: return "32-bit float";
  }
  // Reached only by a value outside the three enumerators.
  return "24-bit";
}

// JSON has no number for infinity or NaN, so these are written as null.
Json finite_or_null(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }
// Writes left, top, width and height, not the right and bottom edges: left 10 and right 110 give a
// width of 100.
Json rect_json(const EditRect& r) {
  return Json::array({finite_or_null(r.left), finite_or_null(r.top), finite_or_null(r.right - r.left),
                      finite_or_null(r.bottom - r.top)});
}

// The runs of one revision and strip, kept between frames.
struct RunsCache {
  // Null until the first build, which panorama_ui takes as a reason to build.
  std::shared_ptr<const std::vector<OverviewRun>> runs;
  // The runs hold screen coordinates, so they are only valid for the strip rectangle they were
  // computed for.
  EditRect inner;
  std::uint64_t revision = 0;
};
// Keyed by the revision alone: the end is in samples and does not depend on where the strip is
// drawn.
struct ContentEndCache {
  I64 end = 0;
  std::uint64_t revision = 0;
};

}  // namespace

// The limit of 1024 characters covers the whole line. The status stands last, so a very long
// status loses its tail while the name and format survive. The cut must respect UTF-8 because the
// separators themselves are multi-byte.
std::string status_left_text(const model::Session& s, std::string_view status) {
  return cut_chars(fmt::format("{} · {} Hz · {} · {} tracks · {}", s.name, s.sample_rate, bit_depth_label(s.bit_depth),
                               s.tracks.size(), status),
                   1024);
}

// The label is that of the last entry on the undo stack. The frame time is left off from 50 ms
// upwards; with an empty stack the text starts with the three separating spaces.
std::string status_right_text(const engine::Engine& engine, double frame_ms) {
  std::string right = engine.undo_stack().empty() ? std::string() : fmt::format("Undo {}", engine.undo_stack().back().label);
  if (frame_ms < 50.0) right = fmt::format("{}   {:.1f} ms/frame", right, frame_ms);
  return right;
}

void edit_status_ui(UiApp& app, const EditRect& panel) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 c = themed(col(150, 150, 152), col(68, 70, 76));
  const float cy = (panel.top + panel.bottom) * 0.5f;
  const std::string left = status_left_text(app.engine().session(), app.status_line());
  const std::string right = status_right_text(app.engine(), app.frame_ms);
  // The left text ends in "…" before the right one (a gap of 16 points),
  // whole on hover, rather than running under it.
  const float left_end = panel.right - 10 - text_size(FontFamily::Proportional, 11.0f, right).x - 16;
  // Both margins are 10 points. In a panel from 0 to 400 with a right text 100 wide, left_end is
  // 274 and the left text gets 264. The floor of 1 keeps the width positive when the right text
  // takes the whole panel.
  const mix::FittedText shown =
      mix::fit_text(FontFamily::Proportional, 11.0f, left, std::max(left_end - (panel.left + 10), 1.0f));
  text_at(dl, FontFamily::Proportional, 11.0f, panel.left + 10, cy, c, shown.shown);
  text_at(dl, FontFamily::Proportional, 11.0f, panel.right - 10, cy, c, right, Align::Right);
  // Measures the fitted text, not the full one, so that only the part really drawn reacts to
  // hovering.
  const float shown_w = text_size(FontFamily::Proportional, 11.0f, shown.shown).x;
  mix::hover_whole_text(shown, left,
                        ImGui::IsWindowHovered() &&
                            ImGui::IsMouseHoveringRect(ImVec2(panel.left + 10, panel.top),
                                                       ImVec2(panel.left + 10 + shown_w, panel.bottom)));
}

// The tabs are placed by absolute coordinates from left to right. Their colours are drawn before
// the click is handled, from flags read at the top, so the effect of a click shows in the next
// frame.
void lower_dock_tabs_ui(UiApp& app, const EditRect& panel) {
  struct Tab {
    std::string_view label, command;
    bool shown;
  };
  const Tab tabs[] = {{"MIDI EDITOR", "window.midi_editor", app.ui_state.show_midi_editor},
                      {"MEMORY LOCATIONS", "window.memory_locations", app.ui_state.show_memory_locations},
                      {"UNDO HISTORY", "window.undo_history", app.ui_state.show_undo_history}};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool light = light_theme();
  // Keeps the tab ids apart from equal strings elsewhere in the window; it must be paired with the
  // PopID below.
  ImGui::PushID("lower_dock_tabs");
  float x = panel.left + 10;
  for (const Tab& t : tabs) {
    // The label width sets the tab width, with 8 points of padding on each side and 6 points
    // between tabs.
    const float w = text_size(FontFamily::Bold, 10.5f, t.label).x;
    const ImRect bb(x, panel.top + 2, x + w + 16, panel.bottom - 2);
    if (t.shown) dl->AddRectFilled(bb.Min, bb.Max, light ? col(43, 88, 145) : col(40, 92, 146), 3.0f);
    text_at(dl, FontFamily::Bold, 10.5f, x + 8, (bb.Min.y + bb.Max.y) * 0.5f,
            t.shown ? col(255, 255, 255) : (light ? col(68, 70, 76) : col(150, 150, 152)), t.label);
    // ImGui follows a press from frame to frame by this id, so it must stay the same while the
    // button is down. It is built from the label, which makes the label part of the identity.
    const ImGuiID id = ImGui::GetID(fmt::format("dock#{}", t.label).c_str());
    // False when the tab is clipped away: it then takes no clicks, but it is still described and
    // still takes up its width.
    if (ImGui::ItemAdd(bb, id)) {
      bool hovered = false, held = false;
      if (ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft))
        (void)app.run_command(t.command, Json::object());
    }
    // A toggle of its panel: on while the panel shows.
    describe_widget(id, WidgetRect{bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y},
                    [&] { return WidgetDescription{WidgetKind::Button, true, std::string(t.label), t.shown}; });
    x = bb.Max.x + 6;
  }
  ImGui::PopID();
}

// Every key is written on each call, with null for an absent or non-finite value, so a reader need
// not test for missing keys. There is no failing path here.
tl::expected<Json, std::string> edit_layout_to_json(const EditView& v) {
  Json out = Json::object();
  out["timeline"] = rect_json(v.timeline);
  Json rows = Json::array();
  // Each row is a pair of track id and rectangle, in the order of the view.
  for (const EditRow& r : v.rows) rows.push_back(Json::array({r.track_id, rect_json(r.rect)}));
  out["rows"] = std::move(rows);
  out["scroll_y"] = finite_or_null(v.scroll_y);
  out["content_h"] = finite_or_null(v.content_h);
  // Null stands both for no stored zoom and for one that is not finite.
  out["zoom_back"] = v.zoom_back && std::isfinite(*v.zoom_back) ? Json(static_cast<double>(*v.zoom_back)) : Json(nullptr);
  out["follow_hold"] = v.follow_hold;
  out["last_scroll"] = v.last_scroll;
  out["last_follow_to"] = v.last_follow_to ? Json(*v.last_follow_to) : Json(nullptr);
  return out;
}

// ---- overview strip ----

std::int64_t overview_total(const model::Session& s) {
  // Leaves ten seconds of room after the content: at 48000 Hz, content ending at 960000 gives
  // 1440000. The result is at least 1 because callers divide by it.
  return std::max<I64>(sat_add(s.content_end(), timebase::round_to_i64(s.sample_rate * 10.0)), 1);
}

// Gives each visible track a lane of equal height and joins touching clips of one colour into a
// single rectangle, so a session with many clips needs fewer draw calls.
std::vector<OverviewRun> overview_runs(const model::Session& s, const EditRect& inner) {
  std::vector<OverviewRun> out;
  const float L = inner.left, T = inner.top, W = inner.right - inner.left;
  const auto total = static_cast<float>(overview_total(s));
  std::size_t n = 0;
  for (const model::Track& t : s.tracks) n += t.hidden ? 0 : 1;
  // A strip 40 high with 8 visible tracks gives lanes of 5. The inner maximum avoids a division by
  // zero when all tracks are hidden.
  const float h = std::max((inner.bottom - T) / static_cast<float>(std::max<std::size_t>(n, 1)), 1.0f);
  std::size_t i = 0;
  for (const model::Track& t : s.tracks) {
    if (t.hidden) continue;
    // Half a point off each side leaves a gap of one point between lanes.
    const float y0 = T + static_cast<float>(i) * h + 0.5f, y1 = T + static_cast<float>(i) * h + h - 0.5f;
    // Counted before the playlist check, so a track without an active playlist still keeps its
    // empty lane and the ones below do not move up.
    ++i;
    const model::Playlist* pl = t.active();
    if (!pl) continue;
    std::optional<OverviewRun> open;
    for (const model::Clip& c : pl->clips) {
      const I64 e = sat_add(c.start, c.length);
      const float x0 = L + W * (static_cast<float>(c.start) / total);
      const float x1 = L + W * (static_cast<float>(e) / total);
      // A clip shorter than one point on the strip is still drawn one point wide.
      const float right = std::max(x1, x0 + 1.0f);
      const model::Rgb rgb = c.color.value_or(t.color);
      const std::array<std::uint8_t, 3> colour{rgb.r, rgb.g, rgb.b};
      // A clip joins the open run only when its colour matches and its left edge falls within the
      // run. With 1000 samples to a point, a run over samples 0 to 100000 ends at 100, and a clip
      // starting at 100000 joins it.
      if (open && open->color == colour && open->x0 <= x0 && x0 <= open->x1) {
        // The clip may end inside the run, so the run must not shrink.
        open->x1 = std::max(open->x1, right);
        continue;
      }
      if (open) out.push_back(*open);
      open = OverviewRun{x0, y0, right, y1, colour};
    }
    // Closes the last run of the track; a run never continues into the next lane.
    if (open) out.push_back(*open);
  }
  return out;
}

// Finds the scroll position that centres the visible range on x. For a strip from 0 to 1000, a
// total of 1000000 and 800 points at 100 samples each, the view covers 0.08 of the total; x 500
// gives 0.5 - 0.04 = 0.46, so 460000. The strip must have a width, as it is a divisor.
std::int64_t overview_scroll_to(const model::Session& s, const EditRect& inner, float timeline_width, float x) {
  const double total = static_cast<double>(overview_total(s));
  const double vw = timeline_width <= 100.0f ? 100.0 : timeline_width;
  const double f_scroll = static_cast<double>(s.edit.zoom.scroll) / total;
  // The scroll is added here and taken off again below, so only the width of the visible range
  // affects the result.
  const double f_right = (vw * s.edit.zoom.samples_per_px) / total + f_scroll;
  const double frac =
      std::clamp((static_cast<double>(x) - inner.left) / (inner.right - inner.left) - (f_right - f_scroll) / 2.0, 0.0, 1.0);
  return timebase::round_to_i64(std::trunc(frac * total));
}

// Draws the runs, the frame of the visible range and the playhead, then handles the pointer. The
// snapshot has to stay in scope as long as s is used, since s refers into it.
void panorama_ui(UiApp& app, const EditRect& panel) {
  const engine::SessionRef snapshot = app.engine().snapshot();
  const model::Session& s = *snapshot;
  const std::uint64_t revision = app.engine().revision();
  const EditRect inner{panel.left + 8, panel.top + 4, panel.right - 8, panel.bottom - 4};
  const float L = inner.left, W = inner.right - inner.left, T = inner.top, B = inner.bottom;
  const ImGuiID runs_id = ImGui::GetID("panorama_runs");
  auto& runs = app.widget_memory.get_or_insert_with<RunsCache>(runs_id, [] { return RunsCache{}; });
  // Rebuilt when the session changes or the strip moves or is resized; in other frames the stored
  // rectangles are drawn again.
  if (!runs.runs || runs.revision != revision || !(runs.inner == inner)) {
    runs.runs = std::make_shared<const std::vector<OverviewRun>>(overview_runs(s, inner));
    runs.inner = inner;
    runs.revision = revision;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const OverviewRun& r : *runs.runs) dl->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), col(r.color));

  auto& end_cache = app.widget_memory.get_or_insert_with<ContentEndCache>(ImGui::GetID("content_end"),
                                                                          [] { return ContentEndCache{0, 0}; });
  if (end_cache.revision != revision) {
    end_cache.end = s.content_end();
    end_cache.revision = revision;
  }
  // The same sum as overview_total, taken from the cached end. The two must agree, or the frame
  // and playhead would be on a different scale from the runs.
  const double total = static_cast<double>(std::max<I64>(sat_add(end_cache.end, timebase::round_to_i64(s.sample_rate * 10.0)), 1));
  const EditRect& tl = app.edit_view.timeline;
  const double vw = tl.right - tl.left <= 100.0f ? 100.0 : static_cast<double>(tl.right - tl.left);
  const double f_scroll = static_cast<double>(s.edit.zoom.scroll) / total;
  const double f_right = (vw * s.edit.zoom.samples_per_px) / total + f_scroll;
  const bool light = light_theme();
  // The right edge stops at the end of the strip when the view reaches beyond the total.
  dl->AddRect(ImVec2(static_cast<float>(L + W * f_scroll), T - 2),
              ImVec2(static_cast<float>(L + W * std::min(f_right, 1.0)), B + 2),
              light ? col(40, 42, 48) : col(255, 255, 255), 2.0f, 0, 1.5f);
  const auto& transport = app.engine().transport();
  if (transport.playing) {
    const float x = static_cast<float>(L + W * (static_cast<double>(transport.position) / total));
    dl->AddLine(ImVec2(x, T), ImVec2(x, B), light ? col(210, 48, 42) : col(232, 60, 50), 1.0f);
  }
  const ImGuiID id = ImGui::GetID("panorama");
  const ImRect bb(inner.left, inner.top, inner.right, inner.bottom);
  // When the strip is clipped away there is nothing to press, so the pointer part is skipped.
  if (!ImGui::ItemAdd(bb, id)) return;
  bool hovered = false, held = false;
  // PressedOnClick reports the press on mouse down instead of on release, so the view jumps at
  // once; held then carries the drag on.
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held,
                                             static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_MouseButtonLeft) | static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick));
  const ImGuiIO& io = ImGui::GetIO();
  if ((pressed || held) && ImGui::IsMousePosValid(&io.MousePos)) {
    // The same centring as in overview_scroll_to. Half the visible width is subtracted, and the
    // clamp keeps the target between 0 and the total.
    const double frac = std::clamp((static_cast<double>(io.MousePos.x) - L) / W - (f_right - f_scroll) / 2.0, 0.0, 1.0);
    (void)app.run_command("view.scroll", Json{{"to", timebase::round_to_i64(std::trunc(frac * total))}});
  }
}

}  // namespace ostrel::ui_shell
