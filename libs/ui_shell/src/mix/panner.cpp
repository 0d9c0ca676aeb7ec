/*
 * Draws the surround panner, a square field with a puck plus slider rows for divergence and
 * elevation, and turns pointer input into edits. The caller passes in the current values on each
 * frame; surround_panner_ui returns the ones the user changed and stores none of them. Input is
 * handled before painting, so the picture already shows the new values. Field and rows both go
 * through sense(), which reserves the area and reports the pointer's state. Positions run from -1
 * to 1 with y pointing up, the reverse of screen coordinates.
 */
#include "ostrel/ui_shell/mix/panner.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/speaker_layout.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "described_items.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

// codes goes both into the infos and into the marker collection, so the two lists describe the
// same speakers. Each mark then carries a label, a position and whether it is a height speaker.
std::vector<SpeakerMark> speaker_marks(const model::ChannelFormat& format) {
  const auto codes = format_speaker_codes(format);
  const auto infos = build_speaker_infos(codes);
  std::vector<SpeakerMark> out;
  for (const SpeakerMarker& m : collect_speaker_markers(codes, infos)) out.push_back({m.label, m.x, m.y, m.is_height});
  return out;
}

// Pointer to pan position. With centre (100, 100) and r = 50, the pointer at (125, 75) gives (0.5,
// 0.5): y is flipped so that up is positive. A pointer outside the square is held at the edge, and
// the minimum radius of 1 keeps a tiny field from dividing by zero.
std::pair<float, float> panner_position(float px, float py, float cx, float cy, float r) {
  const float rr = std::max(r, 1.0f);
  return {std::clamp((px - cx) / rr, -1.0f, 1.0f), std::clamp((cy - py) / rr, -1.0f, 1.0f)};
}

// One point of movement is 0.01, and dragging up raises the value: 0.3 with dy = -20 becomes 0.5.
float panner_divergence_drag(float divergence, float dy) { return std::clamp(divergence - 0.01f * dy, 0.0f, 1.0f); }

float panner_row_fill(float value, float trough_width) {
  if (!std::isfinite(value) || !(trough_width > 0.0f)) return 0.0f;
  const float fill = std::clamp(value, 0.0f, 1.0f) * trough_width;
  // Narrower than half a point the bar would still show as an edge of a
  // pixel or two, a value that is not there.
  return fill < 0.5f ? 0.0f : fill;
}

namespace {

constexpr ThemedColor kPuck{rgb(104, 220, 120), rgb(18, 108, 40)};

// A click-and-drag area at the cursor; pressed, held and hovered.
struct Area {
  // bb and id are filled in even when the area is clipped, so the layout can go on from bb; the
  // flags are then all false.
  ImRect bb;
  ImGuiID id = 0;
  bool pressed = false, held = false, hovered = false, visible = false;
};
Area sense(const char* id, float w, float h) {
  Area a;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  a.bb = ImRect(pos, ImVec2(pos.x + w, pos.y + h));
  const ImGuiID gid = ImGui::GetID(id);
  a.id = gid;
  // Takes up the space before the clipping test, so the layout does not shift when the area is out
  // of view.
  ImGui::ItemSize(a.bb);
  // A drag keeps its hold on the area however far the pointer goes.
  if (ImGui::GetActiveID() == gid) ImGui::KeepAliveID(gid);
  if (!ImGui::ItemAdd(a.bb, gid)) return a;
  a.visible = true;
  // Pressed is reported on mouse down rather than on release, so a single click already sets a
  // value.
  a.pressed = ImGui::ButtonBehavior(a.bb, gid, &a.hovered, &a.held, ImGuiButtonFlags_PressedOnClick);
  return a;
}

void describe_area(const Area& a, const char* label) {
  describe_widget(a.id, WidgetRect{a.bb.Min.x, a.bb.Min.y, a.bb.Max.x, a.bb.Max.y},
                  [&] { return WidgetDescription{WidgetKind::Slider, true, label, std::nullopt}; });
}

// Returns a value only on frames where the user sets one, and nothing otherwise. label is both the
// drawn text and the id, so two rows under one id scope need different labels.
std::optional<float> slider_row(ImDrawList* dl, const char* label, const char* described, float size, float value) {
  const Area a = sense(label, size, 11.0f);
  if (!a.visible) return std::nullopt;
  describe_area(a, described);
  const float cyr = (a.bb.Min.y + a.bb.Max.y) * 0.5f;
  draw_text_aligned(dl, FontFamily::Proportional, 8.0f, ImVec2(a.bb.Min.x + 1, cyr), 0.0f, 0.5f, palette::text.get(),
                    label);
  // The label gets 16 points on the left. For size 80 the trough is 62 wide, and a pointer 47
  // points from the left edge gives (47 - 16) / 62 = 0.5.
  const float left = a.bb.Min.x + 16.0f;
  const float w = a.bb.Max.x - 2.0f - left;
  std::optional<float> out;
  if (a.held || a.pressed) out = std::clamp((ImGui::GetIO().MousePos.x - left) / std::max(w, 1.0f), 0.0f, 1.0f);
  // Comes after the line above because the second press of a double-click also sets a value from
  // the pointer, which the reset to 0 must replace.
  if (a.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) out = 0.0f;
  const float shown = out.value_or(value);
  fill_rect_rounded(dl, ImVec2(left, cyr - 2), ImVec2(a.bb.Max.x - 2, cyr + 2), to_im(rgb(24, 26, 30)), 1.0f);
  if (const float fill = panner_row_fill(shown, w); fill > 0.0f)
    fill_rect_rounded(dl, ImVec2(left, cyr - 2), ImVec2(left + fill, cyr + 2), to_im(kPuck.get()), 1.0f);
  return out;
}

}  // namespace

// The values come in by copy and are overwritten below for painting alone; the caller has to apply
// the returned edit for a change to last.
PanEdit surround_panner_ui(float size, const std::vector<SpeakerMark>& speakers, float x, float y, float divergence,
                           bool has_height, float z) {
  PanEdit edit;
  ImGui::PushID("surround_panner");
  const Area a = sense("field", size, size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (a.visible) {
    describe_area(a, "Surround pan");
    const float cx = (a.bb.Min.x + a.bb.Max.x) * 0.5f, cy = (a.bb.Min.y + a.bb.Max.y) * 0.5f;
    // The margin of 6 leaves room for the puck's radius of 5: with size 80, r is 34, and a puck at
    // x = 1 reaches 39 of the 40 points.
    const float r = size / 2.0f - 6.0f;
    const ImGuiIO& io = ImGui::GetIO();
    // Interaction first; the painting below shows its result.
    if (a.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      // Tested first, since the second press of a double-click also counts as a press and would
      // put the puck under the pointer.
      edit.position = std::pair{0.0f, 1.0f};
    } else if (a.held && io.KeyAlt) {
      // The frame of the press is skipped, because its movement was made before the button went
      // down.
      if (!a.pressed) edit.divergence = panner_divergence_drag(divergence, io.MouseDelta.y);
    } else if ((a.held || a.pressed) && !io.KeyAlt) {
      edit.position = panner_position(io.MousePos.x, io.MousePos.y, cx, cy, r);
    }
    if (edit.position) std::tie(x, y) = *edit.position;
    if (edit.divergence) divergence = *edit.divergence;

    // A wide divergence disc can reach far past the field, so the drawing is clipped one point
    // outside its edge.
    dl->PushClipRect(ImVec2(a.bb.Min.x - 1, a.bb.Min.y - 1), ImVec2(a.bb.Max.x + 1, a.bb.Max.y + 1), true);
    fill_rect_rounded(dl, a.bb.Min, a.bb.Max, to_im(rgb(14, 18, 22)), 2.0f);
    dl->AddRect(ImVec2(a.bb.Min.x + 0.5f, a.bb.Min.y + 0.5f), ImVec2(a.bb.Max.x - 0.5f, a.bb.Max.y - 0.5f),
                to_im(rgb(70, 74, 80)), 2.0f, 0, 1.0f);
    const ImU32 grid = to_im(rgb(38, 44, 50));
    dl->AddLine(ImVec2(cx - r, cy), ImVec2(cx + r, cy), grid, 1.0f);
    dl->AddLine(ImVec2(cx, cy + r), ImVec2(cx, cy - r), grid, 1.0f);
    dl->AddRect(ImVec2(cx - r, cy - r), ImVec2(cx + r, cy + r), grid, 0.0f, 0, 1.0f);
    dl->AddLine(ImVec2(cx - 5, a.bb.Min.y + 2), ImVec2(cx + 5, a.bb.Min.y + 2), to_im(rgb(90, 110, 130)), 2.0f);
    for (const SpeakerMark& s : speakers) {
      if (s.height) {
        // Height speakers are drawn as hollow rings without a label, pulled in to 0.55 of their
        // distance so that they do not cover the floor speakers at the edge.
        dl->AddCircle(ImVec2(cx + 0.55f * r * s.x, cy - 0.55f * r * s.y), 2.5f, to_im(rgb(150, 150, 170)), 12, 1.0f);
        continue;
      }
      const ImVec2 at(cx + r * s.x, cy - r * s.y);
      dl->AddCircleFilled(at, 3.0f, to_im(rgb(170, 170, 176)), 12);
      if (size >= 70.0f) {
        ImVec2 l = at;
        // Labels move towards the middle so the edge does not cut them off: a speaker at (1, 1)
        // has its label 9 points left of and 7 below its dot.
        if (std::fabs(s.x) > 0.5f) l.x += s.x > 0 ? -9.0f : 9.0f;
        if (std::fabs(s.y) > 0.5f) l.y += s.y > 0 ? 7.0f : -7.0f;
        draw_text_aligned(dl, FontFamily::Proportional, 7.5f, l, 0.5f, 0.5f, palette::text.get(), s.label);
      }
    }
    const ImVec2 puck(cx + r * x, cy - r * y);
    if (divergence > 0.01f) {
      // The radius starts at the puck's own 5, so the disc grows out of its edge: r = 34 and
      // divergence 0.5 give 22. The colour is premultiplied, and to_im divides it back to 82, 164,
      // 228 at alpha 28.
      dl->AddCircleFilled(puck, r * divergence + 5.0f, to_im(Color{9, 18, 25, 28}), 32);
      dl->AddCircle(puck, r * divergence + 5.0f, to_im(rgb(70, 130, 190)), 32, 1.0f);
    }
    dl->AddCircleFilled(puck, 5.0f, to_im(kPuck.get()), 16);
    dl->AddCircle(puck, 5.0f, IM_COL32_BLACK, 16, 1.0f);
    dl->PopClipRect();
    gui::item_hover_text("Surround pan: drag the puck · double-click: front centre · Alt-drag: divergence");
  }
  // Rows are placed from the field's rectangle, not from the running cursor, so they hold their
  // place even when the field is clipped. Each is 11 high: this one starts 1 point below the field
  // and the next one at 13.
  ImGui::SetCursorScreenPos(ImVec2(a.bb.Min.x, a.bb.Max.y + 1.0f));
  // The row is given the divergence after a possible Alt-drag, so field and slider agree within
  // the frame.
  if (auto d = slider_row(dl, "div", "Divergence", size, divergence)) edit.divergence = d;
  gui::item_hover_text("Divergence (0 = point source)");
  if (has_height) {
    ImGui::SetCursorScreenPos(ImVec2(a.bb.Min.x, a.bb.Max.y + 13.0f));
    if (auto e = slider_row(dl, "z", "Elevation", size, z)) edit.elevation = e;
    gui::item_hover_text("Elevation (height speakers)");
  }
  ImGui::PopID();
  return edit;
}

}  // namespace ostrel::ui_shell::mix
