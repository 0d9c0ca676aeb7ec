// The dock panels: tracks and groups, clip list, memory locations, undo
// history. Every change runs as a command through the application object.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "text_field.hpp"
#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "mix/text_fit.hpp"
#include "tools/tool_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

using Json = nlohmann::json;

// A child region whose End always runs.
class ChildRegion {
 public:
  ChildRegion(const char* id, ImVec2 size, ImGuiWindowFlags flags = 0)
      : open_(ImGui::BeginChild(id, size, false, flags)) {}
  // ImGui wants EndChild after every BeginChild, whatever it returned, so the early returns in the
  // panels below need no call of their own.
  ~ChildRegion() { ImGui::EndChild(); }
  // A copy would end the region twice.
  ChildRegion(const ChildRegion&) = delete;
  ChildRegion& operator=(const ChildRegion&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

struct PanelPalette {
  // panel_palette fills these by position, so a new or moved colour must change both of its lists
  // too.
  ImU32 row_text, dim_text, badge_text, selection, dot, header_fill, header_text, line, accent;
};
PanelPalette panel_palette(bool light) {
  if (light)
    return {IM_COL32(0x18, 0x19, 0x1c, 255), IM_COL32(0x44, 0x46, 0x4c, 255), IM_COL32(0x10, 0x11, 0x14, 255),
            IM_COL32(0xae, 0xc4, 0xe2, 255), IM_COL32(0x56, 0x59, 0x60, 255), IM_COL32(0xd8, 0xda, 0xde, 255),
            IM_COL32(0x1e, 0x20, 0x24, 255), IM_COL32(0x64, 0x67, 0x6d, 255), IM_COL32(0x3e, 0x74, 0xb4, 255)};
  return {IM_COL32(0xd6, 0xd6, 0xd6, 255), IM_COL32(0x96, 0x96, 0x98, 255), IM_COL32(0x10, 0x10, 0x10, 255),
          IM_COL32(0x34, 0x46, 0x60, 255), IM_COL32(0xc8, 0xc8, 0xc8, 255), IM_COL32(0x2c, 0x2c, 0x2d, 255),
          IM_COL32(0xc4, 0xc4, 0xc6, 255), IM_COL32(0x0e, 0x0e, 0x0e, 255), IM_COL32(0x40, 0x84, 0xc4, 255)};
}

ImU32 rgb(const model::Rgb& c) { return IM_COL32(c.r, c.g, c.b, 255); }
// The panel's colours are opaque, so straight and premultiplied agree.
mix::Color mix_color(ImU32 c) {
  // ImGui can be built with red and blue swapped, so the channels are read at its own shifts.
  auto channel = [c](int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); };
  return mix::Color{channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT),
                    channel(IM_COL32_A_SHIFT)};
}

// The current child window as the slim scroll bar needs it.
std::optional<ScrollAreaOutput> scroll_area_output() {
  // Must be called inside the child region, before its End, as it reads the current window.
  // Outside one it gives nothing, and the caller draws no scroll bar.
  const ImGuiWindow* win = ImGui::GetCurrentWindow();
  if (win == nullptr || (win->Flags & ImGuiWindowFlags_ChildWindow) == 0) return std::nullopt;
  ScrollAreaOutput a;
  a.id = win->ID;
  a.inner_left = win->InnerRect.Min.x;
  a.inner_top = win->InnerRect.Min.y;
  a.inner_right = win->InnerRect.Max.x;
  a.inner_bottom = win->InnerRect.Max.y;
  // ImGui measures contents while they are laid out, so this height is the one from the frame
  // before.
  a.content_height = win->ContentSize.y;
  a.offset = win->Scroll.y;
  return a;
}
WidgetRect wrect(const ImVec2& a, const ImVec2& b) { return WidgetRect{a.x, a.y, b.x, b.y}; }

// The command's result is dropped, so callers cannot tell whether it worked.
void run(UiApp& app, std::string_view id, Json params) { (void)app.run_command(id, std::move(params)); }

void text_at(ImDrawList* dl, float size, ImVec2 pos, ImU32 col, const std::string& text,
             FontFamily family = FontFamily::Proportional) {
  // When no font comes back the current one is used, still at the returned size.
  const SizedFont sized = sized_font(family, size, text);
  dl->AddText(sized.font ? sized.font : ImGui::GetFont(), sized.size, pos, col, text.c_str());
}

// A header strip with a title: the given width (the full width when none),
// 22 points high.
void panel_section_header(const PanelPalette& pal, const char* title, std::optional<float> width = std::nullopt) {
  // The draw list takes no room in the layout, so the strip is reserved with Dummy at the end and
  // the next item starts below it.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = width.value_or(ImGui::GetContentRegionAvail().x);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 22), pal.header_fill);
  text_at(dl, 11.5f, ImVec2(p.x + 8, p.y + (22 - 11.5f) / 2), pal.header_text, title, FontFamily::Bold);
  // Half a point up from the bottom edge, so a line one point thick fills the strip's last point.
  dl->AddLine(ImVec2(p.x, p.y + 21.5f), ImVec2(p.x + w, p.y + 21.5f), pal.line);
  ImGui::Dummy(ImVec2(w, 22));
}

// ---- tracks and groups ----

void track_list_rows_ui(UiApp& app, const PanelPalette& pal) {
  // Held for the whole list: a row's command may replace or change the
  // session while later rows still read this one.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const auto& session = *snapshot;
  const auto& sel = session.edit.selected_tracks;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Row height plus gap: the distance between row tops, used both to find the drop position and to
  // place the drop line.
  const float pitch = 17 + spacing;
  const std::vector<std::uint64_t> order = all_track_ids(session.tracks);
  const std::size_t n = session.tracks.size();
  for (std::size_t i = 0; i < n; ++i) {
    const model::Track& t = session.tracks[i];
    const std::uint64_t id = t.id;
    const bool visible = !t.hidden;
    const bool selected = std::find(sel.begin(), sel.end(), id) != sel.end();
    // Every row uses the same button name, so the row number keeps the ids apart.
    gui::IdScope scope(static_cast<int>(i));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 q(p.x + w, p.y + 17);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The visibility dot first, so it takes its clicks before the row.
    const ImVec2 c(p.x + 10, p.y + 8.5f);
    const ImGuiID dot_id = ImGui::GetID(fmt::format("vis{}", id).c_str());
    // The target is 14 by 14, wider than the dot of radius 3.5 drawn in it.
    const ImRect dot(c.x - 7, c.y - 7, c.x + 7, c.y + 7);
    bool dot_hover = false, dot_held = false, dot_clicked = false;
    // ItemAdd is false for a dot that is clipped away; the three flags then stay false.
    if (ImGui::ItemAdd(dot, dot_id)) dot_clicked = ImGui::ButtonBehavior(dot, dot_id, &dot_hover, &dot_held);
    describe_widget(dot_id, wrect(dot.Min, dot.Max), [&] {
      return WidgetDescription{WidgetKind::CheckBox, true, fmt::format("Show {}", t.name), visible};
    });
    if (dot_hover) gui::hover_text(visible ? "Hide this track" : "Show this track");
    // ItemAdd took no room, so the row's button starts at the same corner and lies under the dot.
    // The tests for dot_hover below keep one press from doing both.
    ImGui::SetCursorScreenPos(p);
    ImGui::InvisibleButton("row", ImVec2(w, 17));
    // True on the press, not the release, so a track is selected before a drag of it begins.
    const bool row_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) && !dot_hover;
    const bool row_hovered = ImGui::IsItemHovered() && !dot_hover;
    const bool active = ImGui::IsItemActive();
    // True in the one frame in which the button is let go, when active is false already.
    const bool released = ImGui::IsItemDeactivated();
    describe_widget(ImGui::GetItemID(), wrect(p, q), [&] { return track_row_description(t.name, selected); });
    if (selected) dl->AddRectFilled(p, q, pal.selection);
    if (visible) dl->AddCircleFilled(c, 3.5f, pal.dot);
    dl->AddCircle(c, 3.5f, pal.dim_text, 0, 1.0f);
    dl->AddRectFilled(ImVec2(p.x + 20, p.y + 3), ImVec2(p.x + 24, p.y + 14), rgb(t.color));
    // A name wider than the row ends in "…", whole on hover.
    const mix::FittedText name = mix::fit_text(FontFamily::Proportional, 11.5f, t.name, std::max(w - 34.0f, 1.0f));
    text_at(dl, 11.5f, ImVec2(p.x + 30, p.y + (17 - 11.5f) / 2), visible ? pal.row_text : pal.dim_text, name.shown);
    mix::hover_whole_text(name, t.name, row_hovered);
    if (dot_clicked) {
      // hidden takes the visibility from before the click, which flips it: a shown track sends
      // true. The continue then keeps the click from selecting or moving the track as well.
      run(app, "track.hide", Json{{"tracks", Json::array({id})}, {"hidden", visible}});
      continue;
    }
    if (row_clicked) select_track_click(app, id, frame_modifiers(), order);
    // Drag to reorder.
    const ImGuiIO& io = ImGui::GetIO();
    const bool dragged = active && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f);
    // ImGui reports no dragging once the button is up, so the release measures the distance from
    // the press itself. A row brought back to where it was pressed is therefore not dropped.
    const bool dropped = released && std::hypot(io.MousePos.x - io.MouseClickedPos[0].x,
                                                io.MousePos.y - io.MouseClickedPos[0].y) >= 2.0f;
    if ((dragged || dropped) && ImGui::IsMousePosValid()) {
      const float offset = io.MousePos.y - (p.y + 8.5f);
      if (dragged) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const std::size_t gap = track_drop_gap(i, n, offset, pitch);
        // Gap g lies above row g, in the middle of the spacing. With rows 17 high and 4 apart, row
        // 1 at y = 121 and gap 3 give 121 + 21 * 2 - 2 = 161, midway between the end of row 2 at
        // 159 and the top of row 3 at 163.
        const float y = p.y + pitch * (static_cast<float>(gap) - static_cast<float>(i)) - spacing / 2;
        // On the foreground list, so the line is not cut off at the edge of the child region.
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(p.x, y - 1), ImVec2(q.x, y + 1), pal.accent);
      } else if (auto to = track_drop_index(i, n, offset, pitch)) {
        // Reached on the release, so one drag sends at most one move; an empty drop index sends
        // none.
        run(app, "track.move", Json{{"track", id}, {"to", *to}});
      }
    }
  }
}

void group_list_rows_ui(UiApp& app, const PanelPalette& pal) {
  // Held for the whole list: a row's command may replace or change the
  // session while later rows still read this one.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const auto& session = *snapshot;
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // A fixed first row, drawn before the session's own groups and without a badge: a double click
    // selects everything, and a right click opens its menu.
    ImGui::InvisibleButton("group_all", ImVec2(w, 17));
    describe_widget(ImGui::GetItemID(), wrect(p, ImVec2(p.x + w, p.y + 17)), [] { return all_groups_row_description(); });
    text_at(ImGui::GetWindowDrawList(), 11.5f, ImVec2(p.x + 30, p.y + 2.75f), pal.row_text, "<ALL>");
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
      run(app, "edit.select_all", Json::object());
    if (ImGui::BeginPopupContextItem("group_all_menu")) {
      all_groups_context_menu(app);
      ImGui::EndPopup();
    }
  }
  const std::vector<GroupRow> rows = group_rows(session.groups);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const GroupRow& g = rows[i];
    // Read at the row's own position, so group_rows must give one row per group in the session's
    // order.
    const std::vector<std::uint64_t>& members = session.groups[i].members;
    gui::IdScope scope(static_cast<int>(g.id));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("group", ImVec2(w, 17));
    describe_widget(ImGui::GetItemID(), wrect(p, ImVec2(p.x + w, p.y + 17)),
                    [&] { return group_row_description(g.name, g.active); });
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (g.active) dl->AddRectFilled(ImVec2(p.x + 4, p.y + 2), ImVec2(p.x + 18, p.y + 15), rgb(g.color), 1.0f);
    std::string letter;
    platform::append_utf8(letter, g.letter);
    const SizedFont bold = sized_font(FontFamily::Bold, 10.0f, letter);
    const ImVec2 ls =
        (bold.font ? bold.font : ImGui::GetFont())->CalcTextSizeA(bold.size, FLT_MAX, 0.0f, letter.c_str());
    // The badge runs from 4 to 18 across and from 2 to 15 down, so its middle is at 11 and 8.5;
    // half the measured letter is taken off to centre it there.
    text_at(dl, 10.0f, ImVec2(p.x + 11 - ls.x / 2, p.y + 8.5f - ls.y / 2), g.active ? pal.badge_text : pal.dim_text,
            letter, FontFamily::Bold);
    text_at(dl, 11.5f, ImVec2(p.x + 30, p.y + 2.75f), pal.row_text, g.name);
    // The button answers on release and the double click below on the second press, so a double
    // click toggles twice with the selection in between.
    if (clicked) run(app, "track.group_toggle", Json{{"group", g.id}});
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
      run(app, "edit.select", Json{{"tracks", members}, {"exact", true}});
    if (ImGui::BeginPopupContextItem("group_menu")) {
      group_context_menu(app, members, g.active, g.id);
      ImGui::EndPopup();
    }
  }
}

// ---- clip list ----

constexpr WidgetMemory::Id kClipCacheKey = 0x636c69702d636163ull;
struct ClipFindText {
  // Kept in the widget memory, as the panel function itself holds nothing from frame to frame.
  std::string text;
};

}  // namespace

void tracks_groups_panel_ui(UiApp& app) {
  const bool light = light_appearance(app);
  const PanelPalette pal = panel_palette(light);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 full = ImGui::GetContentRegionAvail();
  // Both lists end at strip_left, and each draws its scroll bar in its own height of the shared
  // strip.
  const TracksPanelGeometry geo = tracks_panel_geometry(origin.x, origin.y, full.x, full.y);
  // The strip along the right edge that the two lists' scroll bars use.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(geo.strip_left, origin.y), ImVec2(geo.strip_right, origin.y + full.y),
                    light ? IM_COL32(0xb8, 0xba, 0xbe, 255) : IM_COL32(0x36, 0x36, 0x37, 255));
  // Half a point in, so each line covers a whole point at the strip's edge.
  for (float x : {geo.strip_left + 0.5f, geo.strip_right - 0.5f})
    dl->AddLine(ImVec2(x, origin.y), ImVec2(x, origin.y + full.y), pal.line);
  const float w = geo.strip_left - origin.x;

  panel_section_header(pal, "TRACKS", w);
  {
    // The button is laid over the header, so the cursor is put back afterwards for the list to
    // begin below it.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(geo.plus_left, geo.plus_top));
    const std::string hover = fmt::format("New Tracks… ({})", shown_shortcut_text("Cmd+Shift+N"));
    if (mix::themed_button(18, 18, "plus", false, hover, "New Tracks…")) (void)open_command_dialog(app, "track.new");
    ImGui::SetCursorScreenPos(after);
  }
  const float below = origin.y + full.y - ImGui::GetCursorScreenPos().y;
  // At most what is left below the header, but not less than one row, even in a panel with no
  // height.
  const float list_h = std::max(std::min(geo.tracks_height, below), 17.0f);
  // Measured inside each child region but used after it has ended, since the strip lies outside
  // the child's clip area.
  std::optional<ScrollAreaOutput> tracks_area, groups_area;
  {
    ChildRegion list("tracks_scroll", ImVec2(w, list_h), ImGuiWindowFlags_NoScrollbar);
    if (list) track_list_rows_ui(app, pal);
    // Read before the region ends at the closing brace, and also when no rows were drawn.
    tracks_area = scroll_area_output();
  }
  if (tracks_area) scroll_gutter(geo.strip_left, geo.strip_right, *tracks_area);
  ImGui::Dummy(ImVec2(1, 4));
  panel_section_header(pal, "GROUPS", w);
  {
    // The groups take all that remains. The lower bound matters because ImGui reads a height of 0
    // as all the room there is and a negative one as a margin from the bottom.
    const float rest = std::max(origin.y + full.y - ImGui::GetCursorScreenPos().y, 1.0f);
    ChildRegion groups("groups_scroll", ImVec2(w, rest), ImGuiWindowFlags_NoScrollbar);
    if (groups) group_list_rows_ui(app, pal);
    groups_area = scroll_area_output();
  }
  if (groups_area) scroll_gutter(geo.strip_left, geo.strip_right, *groups_area);
}

TracksPanelGeometry tracks_panel_geometry(float left, float top, float width, float height) {
  // With left 0, top 0, width 200 and height 500, the strip runs from 190 to 200, the button from
  // 168 to 186 across and 2 to 20 down, and the tracks get 310.
  TracksPanelGeometry g;
  const float w = std::max(width, 0.0f), h = std::max(height, 0.0f);
  g.strip_right = left + w;
  // A panel narrower than 10 gives the strip all its width.
  g.strip_left = std::max(left, g.strip_right - 10.0f);
  // 18 x 18, centred 13 left of the header's right end and 11 below its top.
  g.plus_left = g.strip_left - 13.0f - 9.0f;
  g.plus_top = top + 11.0f - 9.0f;
  g.tracks_height = std::max(h * 0.62f, 17.0f);
  return g;
}

bool find_field_ui(const char* id, const char* words, std::string& text) {
  const float em = ImGui::GetFontSize();
  // At least 1, as it is divided by below. With an em of 13 and a space of 4 the hint starts with
  // ceil(17 / 4) = 5 spaces, which are 20 wide and clear the symbol.
  const float space = std::max(1.0f, ImGui::CalcTextSize(" ").x);
  // The hint leaves the symbol's room (an em) and a space before the words.
  std::string hint(static_cast<std::size_t>(std::ceil((em + space) / space)), ' ');
  hint += words;
  const bool changed = gui::input_text_with_hint(id, hint.c_str(), text);
  gui::describe_text_field(text, words);
  // The hint shows while the field is empty, and the lens goes with it.
  if (text.empty()) {
    // A lens and its handle, in the hint's colour.
    const ImVec2 at = ImGui::GetItemRectMin();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    const float r = em * 0.28f, line = std::max(1.0f, em / 13.0f);
    const ImVec2 c(at.x + pad.x + em * 0.4f, at.y + pad.y + em * 0.42f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircle(c, r, colour, 16, line);
    // The cosine of 45 degrees: the handle starts on the circle itself, down and to the right of
    // its centre.
    const float d = r * 0.7071f;
    dl->AddLine(ImVec2(c.x + d, c.y + d), ImVec2(c.x + d + em * 0.25f, c.y + d + em * 0.25f), colour, line * 1.6f);
  }
  return changed;
}

void clip_list_panel_ui(UiApp& app) {
  const PanelPalette pal = panel_palette(light_appearance(app));
  panel_section_header(pal, "CLIPS");
  const ImGuiID find_id = ImGui::GetID("clip_find");
  auto& find = app.widget_memory.get_or_insert_with<ClipFindText>(find_id, [] { return ClipFindText{}; });
  ImGui::SetNextItemWidth(-1);
  find_field_ui("##find", "Find clips", find.text);
  // Taken after the field has run, so that a letter typed in this frame filters the list in this
  // frame.
  const std::string filter = lowercase_text(find.text);
  // Held for the whole list: a row's command may replace or change the
  // session while later rows still read this one.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const auto& session = *snapshot;
  auto items = cached_clip_list(app.widget_memory, kClipCacheKey, session, app.engine().revision(), filter);
  ChildRegion list("clips_scroll", ImVec2(0, 0));
  if (!list) return;
  const float row_height = 17;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float pitch = row_height + spacing;
  const float scroll = ImGui::GetScrollY();
  const float view = ImGui::GetWindowHeight();
  const std::size_t count = items->size();
  // All rows are equally high, so those in view follow from the scroll offset: with a pitch of 21
  // and an offset of 210, ten rows lie above the view.
  auto [first, last] = visible_row_range(count, pitch, scroll, scroll + view);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  mix::clip_list_rows_ui(app, session, *items, first, last, row_height, mix_color(pal.selection),
                         mix_color(pal.row_text));
  // The whole list's height, so the scroll bar covers every row.
  ImGui::SetCursorScreenPos(origin);
  // Rows outside the view were not laid out and took no room. Three rows of 17 with gaps of 4 need
  // 3 * 21 - 4 = 59, as no gap follows the last; with no rows the sum would be -4, hence the lower
  // bound.
  ImGui::Dummy(ImVec2(1, std::max(static_cast<float>(count) * pitch - spacing, 0.0f)));
}

namespace {

constexpr float kMemoryNameWidth = 140.0f;
// Must agree with the list of headers below and with the column numbers passed to note.
constexpr int kMemoryColumns = 6;

// The widest text each column of the list has shown: the columns keep
// these widths, and the list scrolls sideways where they do not fit.
struct MemoryColumnWidths {
  // note takes the larger width, so a column does not shrink when its widest row scrolls out of
  // view.
  std::array<float, kMemoryColumns> width{};
  // Notes the width of the item just drawn in column `c`.
  void note(int c) { width[static_cast<std::size_t>(c)] = std::max(width[static_cast<std::size_t>(c)], ImGui::GetItemRectSize().x); }
};

// One location's row of the table.
void memory_location_row_ui(UiApp& app, MemoryRenameTexts& texts, MemoryColumnWidths& widths,
                            const MemoryLocationRow& r) {
  // By marker number, not row position, so a field keeps its id, and with it the edit in progress,
  // when rows above it come or go.
  gui::IdScope scope(static_cast<int>(r.number));
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  const std::string number = fmt::format("{}", r.number);
  if (ImGui::SmallButton(number.c_str())) run(app, "markers.recall", Json{{"number", r.number}});
  // note reads the last item's rectangle, so it must come straight after the item it measures.
  widths.note(0);
  describe_widget(ImGui::GetItemID(), wrect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                  [&] { return WidgetDescription{WidgetKind::Button, true, "Recall " + number, std::nullopt}; });
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Recall");
  ImGui::TableNextColumn();
  // A name being typed is held in texts and wins over the session's name, so redrawing the row
  // does not undo the typing.
  const std::string* stored = texts.find(r.number);
  std::string text = stored ? *stored : r.name;
  ImGui::SetNextItemWidth(kMemoryNameWidth);
  if (gui::input_text("##name", text)) texts.set(r.number, text);
  describe_widget(ImGui::GetItemID(), wrect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                  [&] { return WidgetDescription{WidgetKind::TextEdit, true, "Name " + r.name, std::nullopt}; });
  // Set again in each frame the field is active, since the panel clears it before the rows are
  // drawn.
  if (ImGui::IsItemActive()) texts.editing = r.number;
  // The rename is sent when the field is left, not per keystroke, so one edit makes at most one
  // command; an empty result sends none.
  if (ImGui::IsItemDeactivated()) {
    if (auto rename = finish_memory_rename(texts, r.number, r.name))
      run(app, "markers.edit", Json{{"number", r.number}, {"rename", *rename}});
  }
  // The position texts are a little smaller than the interface font,
  // centred on the row as the labels beside them are.
  int column = 2;
  // Fills columns 2 and 3. The name in column 1 is not measured, as its field has a fixed width.
  for (const std::string* text : {&r.location, &r.length}) {
    ImGui::TableNextColumn();
    tools::sized_text_on_row(*text, 11.0f);
    widths.note(column++);
  }
  ImGui::TableNextColumn();
  // Lowers the plain text to the line of the framed name field beside it.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(r.type.c_str());
  widths.note(4);
  ImGui::TableNextColumn();
  if (ImGui::SmallButton("\xE2\x9C\x95")) run(app, "markers.delete", Json{{"number", r.number}});
  widths.note(5);
  describe_widget(ImGui::GetItemID(), wrect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                  [&] { return WidgetDescription{WidgetKind::Button, true, "Delete " + number, std::nullopt}; });
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Delete");
}

}  // namespace

void memory_locations_panel_ui(UiApp& app) {
  auto button = [](const char* label) {
    const bool clicked = ImGui::Button(label);
    describe_widget(ImGui::GetItemID(), wrect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                    [&] { return WidgetDescription{WidgetKind::Button, true, label, std::nullopt}; });
    return clicked;
  };
  if (button("+ Marker")) run(app, "markers.add", Json::object());
  ImGui::SameLine();
  if (button("+ Selection")) run(app, "markers.add", Json{{"kind", "selection"}});
  // Held for the whole list: a row's command may replace or change the
  // session while later rows still read this one.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const auto& session = *snapshot;
  auto& texts = memory_rename_texts(app.widget_memory, app.engine().session_loads());
  // Every column is as wide as the widest text it has shown (the name
  // column as its fields), so nothing is cut: where the columns do not fit
  // the panel, the list scrolls sideways.
  ChildRegion scroll("mem_scroll", ImVec2(0, 0), ImGuiWindowFlags_HorizontalScrollbar);
  if (!scroll) return;
  auto& widths = app.widget_memory.get_or_insert_with<MemoryColumnWidths>(ImGui::GetID("mem_widths"),
                                                                         [] { return MemoryColumnWidths{}; });
  constexpr const char* kHeaders[kMemoryColumns] = {"#", "Name", "Location", "Length", "Type", ""};
  widths.width[1] = kMemoryNameWidth;
  const float padding = 2.0f * ImGui::GetStyle().CellPadding.x;
  float total = 0.0f;
  for (int c = 0; c < kMemoryColumns; ++c) {
    float& w = widths.width[static_cast<std::size_t>(c)];
    // A header can be wider than every cell below it, so it counts towards the width as well.
    w = std::max(w, ImGui::CalcTextSize(kHeaders[c]).x);
    // Each column brings its padding on both sides. Widths adding up to 380 with 4 of padding a
    // side make 380 + 6 * 8 = 428. In a panel of 400 the table gets 428 and the region scrolls; in
    // one of 500 it gets 0, which ImGui takes as the room there is.
    total += w + padding;
  }
  // Wider than the panel, or as wide as the panel (no sideways scroll bar).
  const float table_width = total > ImGui::GetContentRegionAvail().x ? total : 0.0f;
  // EndTable may follow only a BeginTable that returned true, so a false result leaves at once.
  if (!ImGui::BeginTable("mem_grid", kMemoryColumns, ImGuiTableFlags_RowBg, ImVec2(table_width, 0))) return;
  for (int c = 0; c < kMemoryColumns; ++c) {
    // The last column takes what the panel has beyond the others.
    if (c + 1 == kMemoryColumns) ImGui::TableSetupColumn(kHeaders[c], ImGuiTableColumnFlags_WidthStretch);
    else ImGui::TableSetupColumn(kHeaders[c], ImGuiTableColumnFlags_WidthFixed, widths.width[static_cast<std::size_t>(c)]);
  }
  ImGui::TableHeadersRow();
  const auto& markers = session.markers;
  // Only the rows in view are built and drawn, and the row whose name is
  // being edited: a field left undrawn for a frame loses its edit, and the
  // rename with it.
  std::optional<std::size_t> editing_row;
  // Still the number noted by the rows of an earlier frame, as this frame's rows are yet to come.
  // A marker deleted since then is not found, and no row is forced.
  if (texts.editing) {
    auto it = std::find_if(markers.begin(), markers.end(),
                           [&](const model::MemoryLocation& m) { return m.number == *texts.editing; });
    if (it != markers.end()) editing_row = static_cast<std::size_t>(it - markers.begin());
  }
  // Cleared here and set again by the row whose field is still active, so an edit that has ended
  // does not keep its row drawn.
  texts.editing.reset();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(markers.size()));
  if (editing_row) {
    const int row = static_cast<int>(*editing_row);
    // Has to come before the first Step. A row outside the view is then handed out as a range of
    // its own, so the loop below may see several ranges.
    clipper.ForceDisplayRangeByIndices(row, row + 1);
  }
  while (clipper.Step()) {
    // Row texts are built for the markers of this range alone, so the cost follows the rows shown
    // and not the length of the list.
    const auto shown = std::span(markers).subspan(static_cast<std::size_t>(clipper.DisplayStart),
                                                  static_cast<std::size_t>(clipper.DisplayEnd - clipper.DisplayStart));
    for (const MemoryLocationRow& r : memory_location_rows(session, shown))
      memory_location_row_ui(app, texts, widths, r);
  }
  ImGui::EndTable();
}

void undo_history_panel_ui(UiApp& app) {
  const PanelPalette pal = panel_palette(light_appearance(app));
  // The labels are copies, as an undo run from one row changes the stack while later rows are
  // still to be drawn.
  const std::vector<std::string> labels = engine::undo_labels(app.engine().undo_stack());
  std::optional<std::string> redo;
  // Copied as well: the undo commands below may change the redo stack before this label is drawn.
  if (!app.engine().redo_stack().empty()) redo = app.engine().redo_stack().back().label;
  const auto lines = undo_history_lines(labels);
  ChildRegion scroll("history_scroll", ImVec2(0, 0));
  if (!scroll) return;
  const std::size_t n = lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    gui::IdScope scope(static_cast<int>(i));
    // The last line stands for the present state: it is drawn selected, and a click on it runs
    // nothing.
    const bool clicked = ImGui::Selectable(lines[i].c_str(), i + 1 == n);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetItemID(), wrect(a, b), [&] { return track_row_description(lines[i], i + 1 == n); });
    // With 5 lines, a click on i = 1 runs 5 - 2 = 3 undos, one for each line below it. The count
    // comes from the copied lines, so it does not shift while the undos run.
    if (clicked && i + 1 < n) {
      // Back to step i + 1: one undo per newer step, on through failures.
      for (std::size_t k = 0; k < n - (i + 1); ++k) run(app, "edit.undo", Json::object());
    }
  }
  // Passed as an argument to %s, so a percent sign in a label is shown and not read as a format.
  if (redo) ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(pal.dim_text), "(redo) %s", redo->c_str());
}

}  // namespace ostrel::ui_shell
