// One dock area drawn with the toolkit: splits, stacks, tab groups, the
// floating panel windows, and the tab and window drags. Gestures come back
// as actions; the layout is only read.
#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "menus/menu_widgets.hpp"
#include "mix/paint_util.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

using ui::Action;
using ui::DockRect;
using ui::Panel;

// Takes a colour packed as 0xRRGGBB, the form DockStyle keeps, and repacks it in the toolkit's
// channel order: 0x336699 gives red 0x33, green 0x66 and blue 0x99.
ImU32 colour(std::uint32_t rgb, int alpha = 255) {
  return IM_COL32((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, alpha);
}

// Each 8-bit channel times the factor, rounded (the drop preview's fill):
// the colour at that opacity, premultiplied, divided back for the toolkit,
// which blends straight alpha.
ImU32 scaled_colour(std::uint32_t rgb, float f) {
  // With f at 0.15 a channel of 200 becomes 30 and the alpha becomes 38, from 38.25. Colour and
  // alpha must shrink by the same factor, because to_im is handed a premultiplied colour.
  auto ch = [&](int shift) { return static_cast<std::uint8_t>(std::lround(((rgb >> shift) & 0xff) * f)); };
  return mix::to_im(mix::Color{ch(16), ch(8), ch(0), static_cast<std::uint8_t>(std::lround(255 * f))});
}

ImRect im(const DockRect& r) { return ImRect(r.min_x, r.min_y, r.max_x, r.max_y); }
WidgetRect widget_rect(const DockRect& r) { return WidgetRect{r.min_x, r.min_y, r.max_x, r.max_y}; }

// The id depends on the dock, the word and the key, and not on the toolkit's ID stack. That lets
// focus_dock_tab work out a tab's id before the tab has been submitted. The word keeps the "tab",
// "body" and "tab-menu" ids of one panel apart.
ImGuiID sub_id(WidgetMemory::Id dock, const char* word, std::uint64_t key) {
  const ImGuiID w = ImHashStr(word, 0, static_cast<ImGuiID>(dock));
  return ImHashData(&key, sizeof key, w);
}
std::uint64_t panel_key(Panel p) { return static_cast<std::uint64_t>(p); }

std::uint64_t path_key(const std::vector<bool>& path) {
  // The depth and the bits, so paths of different length never collide.
  std::uint64_t k = path.size();
  // The empty path gives 0, {false} 2, {true} 3, {false, false} 8 and {true, true} 11, so the
  // ranges for successive depths do not overlap.
  for (bool b : path) k = k * 2 + (b ? 1 : 0);
  return k;
}

// Snaps to the nearest 1/32 of a point: 10.02 times 32 is 320.64, which rounds to 321 and gives
// 10.03125.
float round32(float v) { return std::round(v * 32.0f) / 32.0f; }

// The widget whose press already started a drag: a cancelled drag does not
// start again before the button is let go.
struct DockDragStarted {
  // The drag starts test whether this record exists, not which widget it names, so one record
  // holds back both tab and group drags. dock_area_show removes it once the left button is up.
  std::uint64_t widget = 0;
};

// The working state of one dock_area_show call. The references point at that call's arguments, so
// a Frame must not outlive it. It is filled by position there, so a field added or moved here
// needs the same change in that initialiser. Drawing appends to regions, owned, covered and out;
// the drag steps and the end of the call then use them.
struct Frame {
  const DockAreaSettings& settings;
  const DockStyle& style;
  const PanelTitleFn& title_cb;
  const ui::PanelRulesFn& rules_cb;
  const ui::SizeLimitsFn& limits_cb;
  TabViewer& viewer;
  const DockInput& input;
  WidgetMemory& memory;
  const ui::Layout& layout;
  DockRect area;
  DockRect screen;
  // Filled while groups are drawn: the docked tree first, then floating windows from back to
  // front. tab_drag_step searches the list, so it has to run after the drawing.
  std::vector<ui::DropRegion> regions;
  std::vector<std::uint64_t> owned;
  DockOutput out;
  // What the docked panels paint opaquely, while the docked tree is drawn.
  bool collect_covered = false;
  std::vector<DockRect> covered;

  WidgetMemory::Id id() const { return settings.dock_id; }
  // An empty callback is allowed: rules fall back to the panel's default rules and limits to a
  // default SizeLimits.
  ui::PanelRules rules(Panel p) const { return rules_cb ? rules_cb(p) : ui::default_panel_rules(p); }
  ui::SizeLimits limits(Panel p) const { return limits_cb ? limits_cb(p) : ui::SizeLimits{}; }
  // The text a panel is shown by: the title callback's, as the viewer has it
  // for `region` in `text_colour`.
  std::string title(Panel p, const DockRect& region, std::uint32_t text_colour) const {
    const std::string given = title_cb ? title_cb(p) : std::string(panel_title(p));
    return viewer.title(region, p, given, style, text_colour);
  }
  // One of the dock's menu entries, as the viewer words it.
  std::string label(const std::string& given, const DockRect& region) const {
    return viewer.label(region, given, style, style.text);
  }
  void cover(const DockRect& r) {
    // Recording is on just for the docked tree. A floating window is painted above the host, so
    // counting its rects would leave holes in the gap fill beneath it.
    if (collect_covered && ui::rect_bounded(r)) covered.push_back(r);
  }
  // A widget whose pointer input the dock area handles itself (at most 32768).
  void ctx_owned_interactions(std::uint64_t id) {
    // Past the cap further ids are dropped, and the search below keeps an id from being listed
    // twice when a widget reports itself again.
    if (owned.size() >= 32768) return;
    if (std::find(owned.begin(), owned.end(), id) == owned.end()) owned.push_back(id);
  }
  ui::DockMetrics metrics() const { return style.metrics(); }
};

void draw_text_centred(ImDrawList* dl, const Frame& f, const DockRect& r, const std::string& text, ImU32 col) {
  // sized_font may come back without a font, in which case the current one draws the text. Text
  // wider than the rect starts left of it and is cut equally on both sides: 100 wide in a rect of
  // 60 starts 20 points early and loses 20 at each end.
  const SizedFont sized = sized_font(FontFamily::Proportional, f.style.font_size, text);
  ImFont* font = sized.font ? sized.font : ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(sized.size, FLT_MAX, 0.0f, text.c_str());
  const ImVec2 pos(r.min_x + (r.width() - size.x) / 2, r.min_y + (r.height() - size.y) / 2);
  dl->PushClipRect(ImVec2(r.min_x, r.min_y), ImVec2(r.max_x, r.max_y), true);
  dl->AddText(font, sized.size, ImVec2(std::floor(pos.x), std::floor(pos.y)), col, text.c_str());
  dl->PopClipRect();
}

// The toolkit's keyboard focus, while its highlight shows (keyboard use,
// not a pointer press, put it there).
bool has_keyboard_focus(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  return g.NavId == id && g.NavWindow == ImGui::GetCurrentWindow() && !g.NavDisableHighlight;
}

// A button-like item at `r`: (hovered, held, released on it).
struct Hit {
  // When `added` is false the toolkit has culled the item, and the other three stay false as well.
  // Callers that also react to keyboard activation check `added` first.
  bool hovered = false, held = false, clicked = false, added = false;
};
Hit interact(const DockRect& r, ImGuiID id, ImGuiButtonFlags flags = 0) {
  Hit h;
  // A rect that is not bounded is replaced by an empty one at the origin, so no bad coordinates
  // reach the toolkit.
  const ImRect bb = ui::rect_bounded(r) ? im(r) : ImRect(0, 0, 0, 0);
  h.added = ImGui::ItemAdd(bb, id);
  if (!h.added) return h;
  // A held handle stays held when the pointer has left it (the layout it
  // sits in moves only after the frame): the toolkit keeps an item active
  // only while it is hovered or kept alive.
  if (ImGui::GetActiveID() == id) ImGui::KeepAliveID(id);
  // A click is a press and a release on the same item; the item that took
  // the press is remembered here (UI thread only), because a drag that
  // starts on it may hand the toolkit's active item elsewhere.
  static ImGuiID pressed_on = 0;
  // PressedOnClick makes ButtonBehavior report the press, not the release. The press is stored in
  // pressed_on, and the click is decided below when the button comes up.
  const bool pressed = ImGui::ButtonBehavior(bb, id, &h.hovered, &h.held, flags | ImGuiButtonFlags_PressedOnClick);
  if (pressed) pressed_on = id;
  if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && pressed_on == id) {
    // Letting go outside the item is no click, but it still clears pressed_on, so the press cannot
    // count for a later release.
    h.clicked = bb.Contains(ImGui::GetIO().MousePos);
    pressed_on = 0;
  }
  return h;
}

// The rect of the toolkit window being drawn (an open menu).
DockRect current_window_rect() {
  const ImGuiWindow* w = ImGui::GetCurrentWindowRead();
  return DockRect{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
}

DockMenuContext menu_context(Frame& f, std::vector<Action>& pending) {
  DockMenuContext c;
  // The context holds pointers to the layout and to the caller's `pending` list, and its callbacks
  // hold the frame by reference. It must be used up before either goes out of scope, which is why
  // callers declare `pending` ahead of it.
  c.layout = &f.layout;
  c.pending = &pending;
  c.accepts_tabs = [&f](Panel p) { return f.rules(p).accepts_tabs; };
  c.title = [&f](Panel p) { return f.title(p, current_window_rect(), f.style.text); };
  return c;
}

// ---- tabs ------------------------------------------------------------------

// A menu item that describes itself, so scripted clicks can find it.
bool described_item(const std::string& label) {
  const bool chosen = ImGui::MenuItem(label.c_str());
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{WidgetKind::Button, true, label, std::nullopt}; });
  return chosen;
}

// The body of a tab's right-click menu: the viewer's entries, then float,
// move to another group, close. The chosen change goes to the frame's
// actions; the menu then closes.
void panel_tab_context_menu(Frame& f, Panel panel, const ui::PanelRules& perms, const DockRect& group) {
  // Choices collect in a local list first, so that a non-empty list can tell the code below that
  // something was picked and the popup should close. The close request comes after EndMenu, when
  // the tab's menu is the current popup again and not its submenu.
  std::vector<Action> pending;
  const DockRect menu = current_window_rect();
  f.viewer.context_menu(menu, panel);
  if (perms.movable && perms.floatable && described_item(f.label(f.style.float_label, menu))) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The new window's place is worked out from the group the tab sits in and the main viewport,
    // both passed as edge coordinates. The action itself wants origin and size, hence the
    // different order of values in it.
    const FloatPlacement at =
        float_panel_placement(EditRect{group.min_x, group.min_y, group.max_x, group.max_y},
                              EditRect{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y});
    pending.push_back(Action{Action::Float{panel, ui::Rect{at.origin[0], at.origin[1], at.size[0], at.size[1]}}});
  }
  if (perms.movable && described_menu(f.label(f.style.move_label, menu).c_str())) {
    DockMenuContext c = menu_context(f, pending);
    dock_move_to_menu_ui(c, panel);
    ImGui::EndMenu();
  }
  if (perms.closable && described_item(f.label(f.style.close_label, menu)))
    pending.push_back(Action{Action::Close{panel}});
  if (!pending.empty()) ImGui::CloseCurrentPopup();
  for (auto& a : pending) f.out.actions.push_back(std::move(a));
}

void tab_button_ui(Frame& f, Panel panel, const DockRect& tab, bool active, const DockRect& group) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Rules are read for this panel alone. They gate the drag and the menu entries; activating the
  // tab needs no permission.
  const ui::PanelRules perms = f.rules(panel);
  const std::string title = f.title(panel, tab, active ? f.style.text : f.style.weak_text);
  const ImGuiID id = sub_id(f.id(), "tab", panel_key(panel));
  const bool sane = ui::rect_bounded(tab);
  const Hit h = interact(sane ? tab : DockRect{}, id);
  f.ctx_owned_interactions(id);
  if (sane) {
    dl->AddRectFilled(ImVec2(tab.min_x, tab.min_y), ImVec2(tab.max_x, tab.max_y),
                      colour(active || h.hovered ? f.style.selected_tab_fill : f.style.header_fill));
    draw_text_centred(dl, f, tab, title, colour(active ? f.style.text : f.style.weak_text));
    if (has_keyboard_focus(id)) {
      if (auto o = tab_focus_outline(tab))
        dl->AddRect(ImVec2(o->rect.min_x, o->rect.min_y), ImVec2(o->rect.max_x, o->rect.max_y), colour(f.style.accent),
                    0.0f, 0, o->width);
    }
  }
  describe_widget(id, widget_rect(tab),
                  [&] { return dock_tab_description(title, active, true, widget_rect(tab)); });
  // NavActivateId is the item a key activated in this frame, so a focused tab answers the keyboard
  // as it does a click. The activation is queued as an action, and the tab still draws in its old
  // state for the rest of this frame.
  if (h.clicked || (h.added && GImGui->NavActivateId == id)) {
    f.out.actions.push_back(Action{Action::Activate{panel}});
    f.out.focused = panel;
  }
  const ImGuiIO& io = ImGui::GetIO();
  // A drag needs a movable panel, a held tab, a pointer that has moved, a bounded group and no
  // drag already begun during this press. The bounded group matters because its width and height
  // are the upper limits of the clamps below.
  if (perms.movable && h.held && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 1.0f) && ui::rect_bounded(group) &&
      !f.memory.get<DockTabDrag>(f.id()) && !f.memory.get<DockDragStarted>(f.id())) {
    // Recorded before the drag itself and kept until the button is up. Escape removes the drag
    // while the tab is still held, and without this record the next frame would start it again.
    f.memory.insert(f.id(), DockDragStarted{id});
    const ImVec2 press = io.MouseClickedPos[0];
    DockTabDrag d;
    d.press_x = press.x;
    d.press_y = press.y;
    d.group = group;
    // The grab point is the press relative to the whole group, not to the tab: a press at x 130 in
    // a group starting at 100 gives 30. tab_drag_step passes it on to place the floating rect
    // around the pointer.
    d.grab_x = std::clamp(press.x - group.min_x, 0.0f, group.width());
    d.grab_y = std::clamp(press.y - group.min_y, 0.0f, group.height());
    d.panel = panel;
    f.memory.insert(f.id(), d);
  }
  // Context menu.
  const ImGuiID menu_id = sub_id(f.id(), "tab-menu", panel_key(panel));
  // The popup is opened and begun with the same explicit id, which must stay equal in both calls
  // for the menu to appear.
  if (h.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(menu_id);
  if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings)) {
    panel_tab_context_menu(f, panel, perms, group);
    ImGui::EndPopup();
  }
}

void tab_body_ui(Frame& f, Panel panel, const DockRect& body) {
  if (!ui::rect_bounded(body)) return;
  // A body that paints all of its rect itself needs no fill under it.
  const bool covers = f.settings.opaque_body && f.settings.opaque_body(panel, body);
  if (!covers)
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(body.min_x, body.min_y), ImVec2(body.max_x, body.max_y),
                                              colour(f.style.body_fill));
  // Recorded in either case, since the rect has been filled above or is painted in full by the
  // body itself.
  f.cover(body);
  // The layout cursor is saved here and restored at the end, so placing the child does not shift
  // whatever the host lays out next.
  const ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(body.min_x, body.min_y));
  // The child's own background is made transparent, because the fill, if one is needed, is already
  // in the parent's draw list.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  const ImGuiID id = sub_id(f.id(), "body", panel_key(panel));
  const ImGuiWindowFlags body_flags = covers ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0;
  if (ImGui::BeginChild(id, ImVec2(body.width(), body.height()), false, body_flags)) {
    f.viewer.ui(body, panel);
    // ChildWindows lets a click inside a nested child of the panel count as well. The click sets
    // the focused panel without touching the layout.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && body.contains(ImGui::GetIO().MousePos.x,
                                                                                 ImGui::GetIO().MousePos.y))
      f.out.focused = panel;
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::SetCursorScreenPos(keep);
}

// Each tab's natural width: its title laid out in the tab font, plus 24.
std::vector<float> tab_widths(const Frame& f, const std::vector<Panel>& panels, std::size_t active,
                              const DockRect& header) {
  std::vector<float> out;
  out.reserve(panels.size());
  ImFont* font = ImGui::GetFont();
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // The title is requested with the colour tab_button_ui will use for the same tab, so the text
    // measured matches the text drawn. A title 50 points wide gives a tab of 74.
    const std::string title = f.title(panels[i], header, i == active ? f.style.text : f.style.weak_text);
    out.push_back(font->CalcTextSizeA(f.style.font_size, FLT_MAX, 0.0f, title.c_str()).x + 24.0f);
  }
  return out;
}

// The width the viewer keeps at the right end of a header whose tab strip
// starts at `strip_left`, and its controls drawn there.
float viewer_header_ui(Frame& f, const std::vector<Panel>& panels, std::size_t active, const DockRect& header,
                       float strip_left, bool floating) {
  float d = f.viewer.header_width(panels, active, floating);
  // NaN would pass through std::clamp unchanged, so a width that is not finite is turned into zero
  // first. The clamp then limits it to the room right of the strip's start: with the header ending
  // at 300 and the strip starting at 112, a request for 250 becomes 188.
  if (!std::isfinite(d)) d = 0;
  d = std::clamp(d, 0.0f, std::max(header.max_x - strip_left, 0.0f));
  if (!(d > 0)) return 0;
  const DockRect region{header.max_x - d, header.min_y, header.max_x, header.max_y};
  const ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(region.min_x, region.min_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (ImGui::BeginChild(sub_id(f.id(), "header", panel_key(panels[active])), ImVec2(region.width(), region.height()),
                        false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings))
    f.viewer.header_ui(region, panels, active, floating);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(keep);
  return d;
}

void tab_group_ui(Frame& f, const std::vector<Panel>& panels, std::size_t active, const DockRect& rect,
                  bool floating) {
  // An index past the end draws nothing. The test also rejects an empty list, which makes the
  // panels[active] and front() calls below valid.
  if (active >= panels.size()) return;
  const Panel act = panels[active];
  const ui::PanelRules perms = f.rules(act);
  // A lone panel without a single rule gets no header, so its body fills the whole rect. It still
  // registers a drop region, with no header, no tabs and no acceptance of tabs, so that other
  // panels can be dropped relative to it.
  if (panels.size() == 1 && !ui::has_any_rule(perms)) {
    tab_body_ui(f, act, rect);
    f.regions.push_back(ui::DropRegion{{}, rect, std::nullopt, !floating, false, act});
    return;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The header is cut to the rect when the rect is shorter: with a header height of 24 and a rect
  // 20 tall the header takes all 20 and leaves the body no height.
  const DockRect header{rect.min_x, rect.min_y, rect.max_x, std::min(rect.min_y + f.style.header_height, rect.max_y)};
  dl->AddRectFilled(ImVec2(header.min_x, header.min_y), ImVec2(header.max_x, header.max_y),
                    colour(f.style.header_fill));
  f.cover(header);
  float strip_left = rect.min_x;
  if (floating) {
    const Panel first = panels.front();
    // Floating windows reserve up to 12 points at the left for a grip that moves the whole group.
    // Tabs then start at the grip's right edge, while in a docked group they start at the rect's
    // own edge.
    const DockRect grip{rect.min_x, header.min_y, std::min(rect.min_x + 12, rect.max_x), header.max_y};
    const ImGuiID gid = sub_id(f.id(), "move-group", panel_key(first));
    const Hit h = interact(grip, gid);
    f.ctx_owned_interactions(gid);
    describe_widget(gid, widget_rect(grip), [&] {
      return WidgetDescription{WidgetKind::Button, true, f.style.move_label, std::nullopt};
    });
    if (h.hovered || h.held) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const float cx = (grip.min_x + grip.max_x) / 2, cy = (grip.min_y + grip.max_y) / 2;
    dl->AddLine(ImVec2(cx, cy - 5), ImVec2(cx, cy + 5), colour(f.style.border), f.style.border_width);
    // One panel that may not move pins the whole window, since the grip carries all of its tabs
    // together.
    const bool all_movable =
        std::all_of(panels.begin(), panels.end(), [&](Panel p) { return f.rules(p).movable; });
    if (all_movable && h.held && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 1.0f) &&
        !f.memory.get<DockGroupDrag>(f.id()) && !f.memory.get<DockDragStarted>(f.id())) {
      f.memory.insert(f.id(), DockDragStarted{gid});
      // The rect at the start of the drag is stored so that group_drag_step can send the window
      // back to it on Escape or when window focus is lost.
      f.memory.insert(f.id(), DockGroupDrag{ui::rect_to_xywh(rect), first});
    }
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    // No step is queued on Escape or without window focus, because group_drag_step queues the
    // return to the start rect in that same frame. Otherwise the frame would carry two competing
    // moves.
    if (all_movable && h.held && f.memory.get<DockGroupDrag>(f.id()) && !f.input.escape && f.input.window_focused &&
        (delta.x != 0 || delta.y != 0)) {
      // The step is this frame's pointer movement added to the rect as drawn, then fitted to the
      // screen. The window is seen at the new place once the caller has applied the action.
      const DockRect moved{rect.min_x + delta.x, rect.min_y + delta.y, rect.max_x + delta.x, rect.max_y + delta.y};
      f.out.actions.push_back(
          Action{Action::MoveFloating{first, ui::rect_to_xywh(ui::fit_floating_rect(moved, f.screen))}});
    }
    strip_left = grip.max_x;
  }
  // The viewer's controls go first because their width reduces the room for tabs: from a strip
  // start of 12 to a right edge of 300, with 60 reserved, 228 points remain for fit_tab_strip.
  const float reserved = viewer_header_ui(f, panels, active, header, strip_left, floating);
  const std::vector<float> natural = tab_widths(f, panels, active, header);
  const ui::TabFit fit =
      ui::fit_tab_strip(natural, active, std::max(rect.max_x - strip_left - reserved, 0.0f), 40.0f, 22.0f);
  ui::DropRegion region{{}, rect, header, !floating, perms.accepts_tabs, act};
  region.tabs.reserve(panels.size());
  // Each panel gets an entry, in order, with an empty rect. The loop below replaces the rects of
  // the visible tabs by index, so tabs in the overflow menu stay in the region without an area to
  // hit.
  for (Panel p : panels) region.tabs.emplace_back(p, ui::empty_dock_rect());
  float x = strip_left;
  for (auto [i, w] : fit.visible) {
    const DockRect tab{x, header.min_y, x + w, header.max_y};
    region.tabs[i].second = tab;
    tab_button_ui(f, panels[i], tab, i == active, rect);
    x += w;
  }
  // The overflow button follows the last visible tab. Its menu works like a tab's menu: entries
  // fill a local list through the context, and that list joins the frame's actions.
  if (!fit.overflow.empty() && fit.overflow_width > 0) {
    const DockRect button{x, header.min_y, x + fit.overflow_width, header.max_y};
    const ImGuiID oid = sub_id(f.id(), "overflow", panel_key(act));
    const Hit h = interact(button, oid);
    f.ctx_owned_interactions(oid);
    draw_text_centred(dl, f, button, "\xE2\x80\xA6", colour(f.style.text));
    describe_widget(oid, widget_rect(button), [&] {
      return WidgetDescription{WidgetKind::Button, true, f.style.panels_label, std::nullopt};
    });
    const ImGuiID popup = sub_id(f.id(), "overflow-menu", panel_key(act));
    if (h.clicked) ImGui::OpenPopupEx(popup);
    if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings)) {
      std::vector<Action> pending;
      DockMenuContext c = menu_context(f, pending);
      dock_activate_menu_ui(c, panels, fit.overflow);
      for (auto& a : pending) f.out.actions.push_back(std::move(a));
      ImGui::EndPopup();
    }
  }
  f.regions.push_back(std::move(region));
  tab_body_ui(f, act, DockRect{rect.min_x, header.max_y, rect.max_x, rect.max_y});
  // The stroke lies inside the rect: its centre half its width in. The
  // toolkit already moves a rect's outline half a point in.
  const float inset = f.style.border_width / 2 - 0.5f;
  // For a border 2 wide the inset is 0.5, and the toolkit's own half point puts the stroke's
  // centre at 1, so it covers 0 to 2. For a border of 1 the inset is 0.
  if (f.style.border_width > 0)
    dl->AddRect(ImVec2(rect.min_x + inset, rect.min_y + inset), ImVec2(rect.max_x - inset, rect.max_y - inset),
                colour(f.style.border), 0.0f, 0, f.style.border_width);
}

// ---- splits and stacks -----------------------------------------------------

// A splitter or stack handle; the change asked for this frame.
float resize_handle(Frame& f, float value, const ui::DragRange& range, ImGuiID id, const DockRect& visual,
                    ui::SplitAxis axis) {
  const bool vertical_bar = axis == ui::SplitAxis::Horizontal;
  // A range that is inverted or not finite leaves the handle out altogether: nothing is submitted
  // or painted, and the change is zero. The test of the visual rect below does the same.
  if (!(std::isfinite(range.lower) && std::isfinite(range.upper) && range.lower <= range.upper)) return 0;
  if (!std::isfinite(visual.min_x) || !std::isfinite(visual.max_x) || !std::isfinite(visual.min_y) ||
      !std::isfinite(visual.max_y) || visual.min_x > visual.max_x || visual.min_y > visual.max_y)
    return 0;
  const float grow = 3.0f, step = 8.0f;
  // The grab area is wider than the painted bar by 3 points on either side across its axis, so a
  // bar 4 wide can be caught over 10.
  DockRect hit = visual;
  if (vertical_bar) hit.min_x -= grow, hit.max_x += grow;
  else hit.min_y -= grow, hit.max_y += grow;
  // The grown area overlaps the neighbouring panel bodies, which are child windows.
  // FlattenChildren lets the handle be hovered through them.
  const Hit h = interact(hit, id, ImGuiButtonFlags_FlattenChildren);
  f.ctx_owned_interactions(id);
  auto focus = f.memory.get<DockHandleFocus>(f.id());
  // A focus left while the handle was not drawn has lapsed.
  if (focus && ImGui::GetFrameCount() - focus->frame > 1) focus.reset();
  if (h.held) f.memory.insert(f.id(), DockHandleFocus{id, ImGui::GetFrameCount()});
  else if (focus && focus->id == id && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !h.hovered)
    f.memory.remove<DockHandleFocus>(f.id());
  else if (focus && focus->id == id)
    f.memory.insert(f.id(), DockHandleFocus{id, ImGui::GetFrameCount()});
  const bool focused = (focus && focus->id == id) || h.held;
  float change = 0;
  // A held handle follows the pointer and ignores the arrow keys. A focused one that is not held
  // moves 8 points per arrow count, so an arrow_x of -1 gives a change of -8. The caller applies
  // the limits.
  if (h.held) change = vertical_bar ? ImGui::GetIO().MouseDelta.x : ImGui::GetIO().MouseDelta.y;
  if (focused && !h.held) change += step * static_cast<float>(vertical_bar ? f.input.arrow_x : f.input.arrow_y);
  if (h.held || focused || h.hovered) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(visual.min_x, visual.min_y), ImVec2(visual.max_x, visual.max_y),
                                              colour(f.style.accent));
  }
  if (h.hovered || h.held) ImGui::SetMouseCursor(vertical_bar ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  describe_widget(id, widget_rect(visual), [&] {
    WidgetDescription d{WidgetKind::ResizeHandle, true, f.style.resize_label, std::nullopt};
    d.value = value;
    d.range = std::pair<double, double>{range.lower, range.upper};
    d.step = step;
    // A vertical bar moves sideways.
    d.orientation = vertical_bar ? "horizontal" : "vertical";
    return d;
  });
  return change;
}

void dock_node_ui(Frame& f, const ui::Node& node, const DockRect& rect, std::vector<bool>& path);

void split_ui(Frame& f, const ui::Node::Split& s, const DockRect& rect, std::vector<bool>& path) {
  const ui::DockMetrics m = f.metrics();
  // The first geometry comes from the stored size and yields the space available, which is needed
  // to work out the limits. The second one further down is what gets drawn.
  auto g = ui::split_geometry(rect, s.axis, s.size.kind, s.size.value, m.splitter_width, 0);
  if (!g) return;
  auto lim = [&](const ui::Node& n) {
    // The limits of a side cover its entire subtree, so a splitter cannot be dragged to where
    // panels nested further down would no longer fit.
    return ui::subtree_limits(n, m, [&](Panel p) { return f.limits(p); }, [&](Panel p) { return f.rules(p); });
  };
  const ui::SizeLimits l1 = lim(*s.first), l2 = lim(*s.second);
  const bool h = s.axis == ui::SplitAxis::Horizontal;
  const ui::DragRange range = ui::split_drag_range(g->available, h ? l1.min_width : l1.min_height,
                                                   h ? l1.max_width : l1.max_height, h ? l2.min_width : l2.min_height,
                                                   h ? l2.max_width : l2.max_height);
  // Clamping affects the drawing and not the stored size. A split squeezed by a small window keeps
  // its size in the layout until the user drags the splitter.
  const float first = std::clamp(g->first_extent, range.lower, range.upper);
  auto g2 = ui::split_geometry(rect, s.axis, ui::SplitSize::Kind::FixedFirst, first, m.splitter_width, 0);
  if (!g2) return;
  // The splitter before the panels beside it: its grab area reaches into
  // their edges, and there it takes the pointer first.
  const ImGuiID id = sub_id(f.id(), "split", path_key(path));
  const float change = resize_handle(f, first, range, id, g2->splitter, s.axis);
  if (change != 0) {
    // The clamped target, not the raw change, gives the amount passed on. With a range of 100 to
    // 400 and the bar at 390, a change of 30 stops at 400 and counts as 10.
    const float target = std::clamp(first + change, range.lower, range.upper);
    // The drag is converted back into the kind of size the split already uses, so resizing never
    // changes that kind. The path names the split: false stands for a first child and true for a
    // second, read from the root.
    if (auto v = ui::split_size_from_drag(*g2, s.size.kind, s.size.value, target - first, 0))
      f.out.actions.push_back(Action{Action::ResizeSplit{path, ui::SplitSize{s.size.kind, *v}}});
  }
  // One vector is shared by the whole recursion. It is extended for the children and popped again,
  // so the caller gets its own path back unchanged.
  path.push_back(false);
  dock_node_ui(f, *s.first, g2->first, path);
  path.back() = true;
  dock_node_ui(f, *s.second, g2->second, path);
  path.pop_back();
}

// The handles between a stack's open sections.
void stack_handles_ui(Frame& f, const ui::Node::Stack& s, const ui::StackGeometry& g) {
  // With no weight to share out there is nothing to resize, and the division below would be by
  // zero.
  if (g.total_weight <= 0) return;
  const ui::DockMetrics m = f.metrics();
  // Points of height per unit of weight: 300 free points over a total weight of 3 give 100, so a
  // section of weight 2 is 200 tall.
  const float p = g.free / g.total_weight;
  for (const auto& hnd : g.handles) {
    const auto& ei = s.entries[hnd.upper];
    const auto& ej = s.entries[hnd.lower];
    const float wi = g.sections[hnd.upper].weight, wj = g.sections[hnd.lower].weight;
    const ui::SizeLimits li = f.limits(ei.panel), lj = f.limits(ej.panel);
    const float mi = std::max(li.min_height, m.min_panel_size), mj = std::max(lj.min_height, m.min_panel_size);
    // The maximum is raised to the minimum where it lies below it, so the range cannot invert.
    // With a min_height of 50, a min_panel_size of 80 and a max_height of 60, both limits become
    // 80.
    const float big_i = std::max(li.max_height, mi), big_j = std::max(lj.max_height, mj);
    const ui::DragRange range = ui::split_drag_range(p * (wi + wj), mi, big_i, mj, big_j);
    const ImGuiID id = sub_id(f.id(), "stack-resize", panel_key(ei.panel));
    const float change = resize_handle(f, p * wi, range, id, hnd.band, ui::SplitAxis::Vertical);
    if (change != 0 && p > 0) {
      // A change in points becomes new weights for the two sections beside the handle. Two actions
      // are queued, one per section, and the rest of the stack is left as it was.
      auto [ni, nj] = ui::stack_resize_weights(wi, wj, p, change, range);
      f.out.actions.push_back(Action{Action::ResizeStack{ei.panel, ni}});
      f.out.actions.push_back(Action{Action::ResizeStack{ej.panel, nj}});
    }
  }
}

void stack_ui(Frame& f, const ui::Node::Stack& s, const DockRect& rect) {
  const ui::StackGeometry g = ui::stack_geometry(s.entries, rect, f.metrics());
  // The handles before the sections: their grab areas reach into the
  // sections' edges, and there they take the pointer first.
  stack_handles_ui(f, s, g);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& e = s.entries[i];
    const auto& sec = g.sections[i];
    // The collapse button takes its clicks first: it is submitted before the
    // header tab it sits on, and painted after it.
    const DockRect button{std::max(rect.min_x, rect.max_x - 18), sec.header.min_y, rect.max_x, sec.header.max_y};
    const ImGuiID cid = sub_id(f.id(), "collapse", panel_key(e.panel));
    // Submitting the button first settles who gets the pointer where it overlaps the tab. The
    // tab's fill would hide its sign, which is why the sign is drawn after tab_button_ui.
    const Hit ch = interact(button, cid);
    f.ctx_owned_interactions(cid);
    tab_button_ui(f, e.panel, sec.header, e.open, sec.section);
    f.cover(sec.header);
    if (ui::rect_bounded(button)) draw_text_centred(dl, f, button, e.open ? "\xE2\x88\x92" : "+", colour(f.style.text));
    const std::string title = f.title(e.panel, sec.header, f.style.text);
    describe_widget(cid, widget_rect(button), [&] { return dock_collapse_description(title, !e.open, true); });
    // The open state is changed by an action, so the section keeps its present shape for the rest
    // of this frame.
    if (ch.clicked) f.out.actions.push_back(Action{Action::SetStackOpen{e.panel, !e.open}});
    if (e.open) tab_body_ui(f, e.panel, sec.body);
    f.regions.push_back(ui::DropRegion{{{e.panel, sec.header}}, sec.section, sec.header, true,
                                       f.rules(e.panel).accepts_tabs, e.panel});
  }
}

void dock_node_ui(Frame& f, const ui::Node& node, const DockRect& rect, std::vector<bool>& path) {
  // A rect that is not bounded ends the recursion for the whole subtree, so none of its panels are
  // drawn and none register a drop region.
  if (!ui::rect_bounded(rect)) return;
  if (const auto* s = node.as_split()) return split_ui(f, *s, rect, path);
  if (const auto* t = node.as_tabs()) return tab_group_ui(f, t->panels, static_cast<std::size_t>(t->active), rect, false);
  // A node is a split, a tab group or a stack. With the first two ruled out, as_stack is the one
  // left to dereference.
  stack_ui(f, *node.as_stack(), rect);
}

// ---- floating windows ------------------------------------------------------

int display_position(const std::string& name) {
  // The toolkit keeps its windows in display order from back to front, so a larger index is nearer
  // the viewer. order_floating_windows sorts by this number.
  ImGuiContext& g = *GImGui;
  ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
  if (w == nullptr) return INT_MAX;  // new this frame: on top
  for (int i = 0; i < g.Windows.Size; ++i)
    if (g.Windows[i] == w) return i;
  return INT_MAX;
}

// A floating window brought forward gives its panel's tab the keyboard
// focus, wanting none of the navigation keys for itself.
void focus_dock_tab(const Frame& f, Panel panel) {
  // This must run between Begin and End of the floating window, because focus goes to the current
  // window. The id equals the one tab_button_ui submits later in the frame.
  ImGui::SetFocusID(sub_id(f.id(), "tab", panel_key(panel)), ImGui::GetCurrentWindow());
}

// A focused resize grip steps 8 points per arrow key pressed this frame
// (one step however often it repeated); opposite keys cancel.
void step_floating_resize_with_arrows(float& dw, float& dh, const DockInput& in) {
  constexpr float kStep = 8.0f;
  if (in.left) dw -= kStep;
  if (in.right) dw += kStep;
  if (in.up) dh -= kStep;
  if (in.down) dh += kStep;
}

// The resize grip of a floating window at `rect`: a drag or the arrow keys
// while it holds the focus queue the window's new size.
void resize_grip_ui(Frame& f, const ui::Floating& fl, const DockRect& grip, ImGuiID gid, const DockRect& rect,
                    const ui::SizeLimits& lim) {
  const Hit hit = interact(grip, gid);
  f.ctx_owned_interactions(gid);
  describe_widget(gid, widget_rect(grip), [&] {
    return WidgetDescription{WidgetKind::ResizeHandle, true, f.style.resize_window_label, std::nullopt};
  });
  // The grip keeps the keyboard focus from a press until a click elsewhere.
  auto focus = f.memory.get<DockHandleFocus>(f.id());
  if (focus && ImGui::GetFrameCount() - focus->frame > 1) focus.reset();
  // The third field marks the focus as a grip's, which is how dock_grip_has_focus and
  // dock_handle_has_focus tell the two apart. There is one record per dock, so pressing the grip
  // takes the focus from a splitter, and the reverse.
  if (hit.held) f.memory.insert(f.id(), DockHandleFocus{gid, ImGui::GetFrameCount(), true});
  else if (focus && focus->id == gid && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !hit.hovered)
    f.memory.remove<DockHandleFocus>(f.id());
  else if (focus && focus->id == gid)
    f.memory.insert(f.id(), DockHandleFocus{gid, ImGui::GetFrameCount(), true});
  const bool focused = (focus && focus->id == gid) || hit.held;
  float dw = 0, dh = 0;
  if (hit.held) {
    dw = ImGui::GetIO().MouseDelta.x;
    dh = ImGui::GetIO().MouseDelta.y;
  }
  if (focused) step_floating_resize_with_arrows(dw, dh, f.input);
  if (dw != 0 || dh != 0) {
    // The top-left corner stays put and the size alone changes, kept to the group's limits and the
    // dock area's size. The window is named by its first panel, the form MoveFloating is given
    // throughout.
    auto [nw, nh] = ui::resized_floating_size(rect.width(), rect.height(), dw, dh, lim, f.area.width(), f.area.height());
    f.out.actions.push_back(Action{Action::MoveFloating{fl.panels.front(), ui::Rect{rect.min_x, rect.min_y, nw, nh}}});
  }
  if (hit.hovered || hit.held || focused)
    ImGui::GetWindowDrawList()->AddLine(ImVec2(grip.min_x, grip.max_y), ImVec2(grip.max_x, grip.min_y),
                                        colour(f.style.accent), 2.0f);
}

void floating_window_body(Frame& f, const ui::Floating& fl) {
  const ui::DockMetrics m = f.metrics();
  const Panel first = fl.panels.front();
  const ui::SizeLimits lim = ui::tab_group_limits(
      fl.panels, m, [&](Panel p) { return f.limits(p); }, [&](Panel p) { return f.rules(p); });
  // fl.rect holds x, y, width and height. The size is brought within the group's limits before the
  // rect is fitted to the screen: a stored width of 200 with a minimum of 260 draws at 260. The
  // layout keeps the stored values.
  const float w = std::clamp(fl.rect[2], lim.min_width, lim.max_width);
  const float h = std::clamp(fl.rect[3], lim.min_height, lim.max_height);
  const DockRect rect = ui::fit_floating_rect(DockRect{fl.rect[0], fl.rect[1], fl.rect[0] + w, fl.rect[1] + h}, f.screen);
  // The toolkit knows the window by this name, which comes from the dock and the group's first
  // panel. order_floating_windows builds the same name to look up the window's depth, so the two
  // must agree.
  const std::string name = floating_window_name(f.id(), first);
  const bool forward = f.settings.bring_forward &&
                       std::find(fl.panels.begin(), fl.panels.end(), *f.settings.bring_forward) != fl.panels.end();
  if (forward) {
    // SetNextWindowFocus acts on the next Begin, so it has to be called before it. The tab's
    // keyboard focus can be set just after Begin, once the window is current.
    ImGui::SetNextWindowFocus();
    f.out.focused = f.settings.bring_forward;
  }
  ImGui::SetNextWindowPos(ImVec2(rect.min_x, rect.min_y));
  ImGui::SetNextWindowSize(ImVec2(rect.width(), rect.height()));
  // These styles apply to the floating window itself and are popped right after Begin, so panels
  // drawn inside get their usual padding and borders. The minimum of 1 by 1 leaves the size to the
  // limits worked out above.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  const bool open = ImGui::Begin(name.c_str(), nullptr,
                                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(3);
  if (forward && open) focus_dock_tab(f, *f.settings.bring_forward);
  if (open) {
    tab_group_ui(f, fl.panels, static_cast<std::size_t>(fl.active), rect, true);
    // The resize grip: 12 x 12 at the bottom-right corner, a small child
    // window over the body's corner, so that it is hovered and painted above
    // the body and a scroll bar of it, and below any window over this one.
    const DockRect grip{std::max(rect.max_x - 12, rect.min_x), std::max(rect.max_y - 12, rect.min_y), rect.max_x,
                        rect.max_y};
    // The id is taken from the floating window, before BeginChild makes the grip's child the
    // current window.
    const ImGuiID gid = ImHashStr("resize", 0, ImGui::GetCurrentWindow()->ID);
    if (grip.width() > 0 && grip.height() > 0) {
      ImGui::SetCursorScreenPos(ImVec2(grip.min_x, grip.min_y));
      if (ImGui::BeginChild("##resize-grip", ImVec2(grip.width(), grip.height()), false,
                            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings))
        resize_grip_ui(f, fl, grip, gid, rect, lim);
      ImGui::EndChild();
    }
  }
  ImGui::End();
}

bool in_exclusion(const Frame& f, float x, float y) {
  return std::any_of(f.settings.exclusions.begin(), f.settings.exclusions.end(),
                     [&](const DockRect& r) { return r.contains(x, y); });
}

const ui::Floating* floating_of(const ui::Layout& l, Panel p) {
  for (const auto& fl : l.floating)
    if (std::find(fl.panels.begin(), fl.panels.end(), p) != fl.panels.end()) return &fl;
  return nullptr;
}

void clear_drags(Frame& f) {
  f.memory.remove<DockTabDrag>(f.id());
  f.memory.remove<DockGroupDrag>(f.id());
}

void group_drag_step(Frame& f) {
  auto drag = f.memory.get<DockGroupDrag>(f.id());
  if (!drag) return;
  // The window is looked up again each frame, since the layout may have changed during the drag.
  // If the panel no longer floats, or a tab in its group may not move, the drag ends without an
  // action.
  const ui::Floating* fl = floating_of(f.layout, drag->first);
  const bool movable = fl && std::all_of(fl->panels.begin(), fl->panels.end(), [&](Panel p) { return f.rules(p).movable; });
  if (!movable) {
    f.memory.remove<DockGroupDrag>(f.id());
    return;
  }
  // Actions name the group's current first panel, which need not be the one that was first when
  // the drag began.
  const Panel first = fl->panels.front();
  if (f.input.escape) {
    f.memory.remove<DockGroupDrag>(f.id());
    f.out.actions.push_back(Action{Action::MoveFloating{first, drag->start}});
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMouseDown(ImGuiMouseButton_Left) && f.input.window_focused) {
    // While the button is held this step moves nothing; tab_group_ui queues the moves. It just
    // reports that the pointer is over an excluded rect, leaving the caller to act on it.
    if (in_exclusion(f, io.MousePos.x, io.MousePos.y)) f.out.group_drag_over_exclusion = first;
    return;
  }
  // From here the button is up or the window has lost focus, so the drag is over whichever way it
  // goes. Lost focus returns the window to its start, and a release outside the exclusions reports
  // where the pointer let go.
  f.memory.remove<DockGroupDrag>(f.id());
  if (!f.input.window_focused) {
    f.out.actions.push_back(Action{Action::MoveFloating{first, drag->start}});
    return;
  }
  if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && ImGui::IsMousePosValid() &&
      !in_exclusion(f, io.MousePos.x, io.MousePos.y))
    f.out.ended_group_drag = std::make_pair(first, std::make_pair(io.MousePos.x, io.MousePos.y));
}

void tab_drag_step(Frame& f) {
  auto drag = f.memory.get<DockTabDrag>(f.id());
  if (!drag) return;
  const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  const bool released = ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  // On the frame of the release the button is no longer down but does count as released. Testing
  // both keeps the drag alive for that one frame, in which the drop is carried out.
  if (f.input.escape || !f.input.window_focused || !f.layout.contains(drag->panel) || (!down && !released)) {
    clear_drags(f);
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const float x = io.MousePos.x, y = io.MousePos.y;
  const bool known = ImGui::IsMousePosValid();
  // Over an excluded rect there is no preview and no drop. A release there just ends the drag,
  // while a held button lets it go on once the pointer leaves.
  if (known && in_exclusion(f, x, y)) {
    if (released) clear_drags(f);
    return;
  }
  std::optional<ui::DropTarget> target;
  // A drop target takes precedence over floating. Without a valid pointer position there is
  // neither.
  if (known) target = ui::find_drop_target(f.regions, x, y, drag->panel);
  const ui::PanelRules perms = f.rules(drag->panel);
  const bool floats_now = floating_of(f.layout, drag->panel) != nullptr;
  // A docked tab let go over its own group with no target stays where it was. Outside that group
  // it may float, and a tab that floats already may be dropped anywhere to move it.
  const bool can_float = perms.floatable && perms.movable && known &&
                         (!drag->group.contains(x, y) || floats_now);
  if (released) {
    clear_drags(f);
    // The distance runs from press to release: a slip of 1 point in both directions is 1.41 and
    // does nothing here, leaving the tab's own click handling to activate it.
    if (std::hypot(x - drag->press_x, y - drag->press_y) < 2.0f) return;  // a click
    std::optional<Action> action;
    if (target) {
      action = Action{Action::Move{drag->panel, target->anchor, target->placement}};
    } else if (can_float) {
      const DockRect r = ui::float_drop_rect(x, y, drag->grab_x, drag->grab_y, drag->group, f.screen);
      action = Action{Action::Float{drag->panel, ui::rect_to_xywh(r)}};
    }
    if (!action) return;
    // The action is tried on a copy of the layout, and one that the rules refuse is dropped
    // without a trace. The real layout stays unchanged; the caller receives the action.
    ui::Layout trial = f.layout;
    if (!ui::apply_dock_action_with_rules(trial, *action, [&](Panel p) { return f.rules(p); })) return;
    f.out.actions.push_back(std::move(*action));
    f.out.focused = drag->panel;
    return;
  }
  // The foreground list is painted over all windows, so the preview is visible above floating
  // panels too.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  if (target) {
    const DockRect& p = target->preview;
    dl->AddRectFilled(ImVec2(p.min_x + 1, p.min_y + 1), ImVec2(p.max_x - 1, p.max_y - 1),
                      scaled_colour(f.style.accent, 0.15f));
    dl->AddRect(ImVec2(p.min_x + 1, p.min_y + 1), ImVec2(p.max_x - 1, p.max_y - 1), colour(f.style.accent), 0.0f, 0,
                2.0f);
    if (target->insertion_bar) {
      const DockRect& b = *target->insertion_bar;
      dl->AddRectFilled(ImVec2(b.min_x, b.min_y), ImVec2(b.max_x, b.max_y), colour(f.style.accent));
    }
  } else if (perms.floatable && perms.movable && known) {
    const DockRect r = ui::float_drop_rect(x, y, drag->grab_x, drag->grab_y, drag->group, f.screen);
    dl->AddRect(ImVec2(r.min_x, r.min_y), ImVec2(r.max_x, r.max_y), colour(f.style.accent), 0.0f, 0, 2.0f);
  }
}

}  // namespace

DockStyle DockStyle::from_gui_style(const ImGuiStyle& style) {
  auto rgb = [&](ImGuiCol col) {
    const ImU32 c = ImGui::ColorConvertFloat4ToU32(style.Colors[col]);
    // The toolkit's channel order depends on how it was built, so the channels are taken out with
    // its own shifts and repacked as 0xRRGGBB for colour(). Alpha is dropped. Fields not set here
    // keep the defaults of DockStyle.
    return static_cast<std::uint32_t>(((c >> IM_COL32_R_SHIFT) & 0xff) << 16 | ((c >> IM_COL32_G_SHIFT) & 0xff) << 8 |
                                      ((c >> IM_COL32_B_SHIFT) & 0xff));
  };
  DockStyle s;
  s.border_width = style.WindowBorderSize;
  s.border = rgb(ImGuiCol_Border);
  s.body_fill = rgb(ImGuiCol_WindowBg);
  s.header_fill = rgb(ImGuiCol_TitleBg);
  s.selected_tab_fill = rgb(ImGuiCol_TabActive);
  s.text = rgb(ImGuiCol_Text);
  s.weak_text = rgb(ImGuiCol_TextDisabled);
  s.accent = rgb(ImGuiCol_SeparatorActive);
  return s;
}

// Zero is accepted for the splitter, the minimum panel size and the border, but not for the header
// or the font. NaN fails every one of these tests. dock_area_show draws nothing with a style that
// fails here.
bool DockStyle::bounded() const {
  auto ok = [](float v) { return std::isfinite(v) && v >= 0 && v <= 4096; };
  return ok(header_height) && ok(splitter_width) && ok(min_panel_size) && ok(border_width) && font_size > 0 &&
         font_size <= 4096 && header_height > 0;
}

namespace {

bool handle_focus_current(const WidgetMemory& memory, WidgetMemory::Id dock_id, bool grip) {
  const auto focus = memory.get<DockHandleFocus>(dock_id);
  if (!focus || focus->frame < 0 || focus->grip != grip) return false;
  // A handle no longer drawn (another layout, the other window shown) has
  // no keys to take.
  const int now = ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : focus->frame;
  // One frame of age is allowed so that the question can be asked before the dock has been drawn
  // in the current frame: a stamp from frame 100 still counts in 101. Without a toolkit context
  // the age is taken as zero.
  return now - focus->frame <= 1;
}

}  // namespace

bool dock_handle_has_focus(const WidgetMemory& memory, WidgetMemory::Id dock_id) {
  return handle_focus_current(memory, dock_id, false);
}

bool dock_grip_has_focus(const WidgetMemory& memory, WidgetMemory::Id dock_id) {
  return handle_focus_current(memory, dock_id, true);
}

std::optional<TabFocusOutline> tab_focus_outline(const DockRect& tab) {
  // Written as "not greater than" so that NaN is refused too. More than 4 points are needed
  // because the outline moves in by 2 on every side.
  if (!ui::rect_bounded(tab) || !(tab.width() > 4.0f) || !(tab.height() > 4.0f)) return std::nullopt;
  const DockRect inner{tab.min_x + 2, tab.min_y + 2, tab.max_x - 2, tab.max_y - 2};
  const float side = std::max(std::min(inner.width(), inner.height()), 0.0f);
  // The width shrinks with very small tabs: a tab 24 high leaves 20 inside and gets 1, while one 5
  // high leaves 1 and gets 0.5.
  return TabFocusOutline{inner, std::min(1.0f, side / 2)};
}

std::string floating_window_name(WidgetMemory::Id dock_id, Panel first) {
  return fmt::format("##dock{:016x}floating{}", dock_id, ui::panel_name(first));
}

namespace {

// The floating windows holding panels, back to front as the toolkit last
// stacked them; one it does not know yet (opened this frame) goes on top.
// Equal positions keep the layout's order.
std::vector<const ui::Floating*> order_floating_windows(WidgetMemory::Id dock_id, const ui::Layout& layout) {
  std::vector<std::pair<int, const ui::Floating*>> keyed;
  for (const auto& fl : layout.floating)
    if (!fl.panels.empty()) keyed.emplace_back(display_position(floating_window_name(dock_id, fl.panels.front())), &fl);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ui::Floating*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

}  // namespace

DockOutput dock_area_show(const DockAreaSettings& settings, const DockRect& area_in, const ui::Layout& layout,
                          const DockStyle& style, const PanelTitleFn& title, const ui::PanelRulesFn& rules,
                          const ui::SizeLimitsFn& limits, TabViewer& viewer, const DockInput& input,
                          WidgetMemory& memory) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const DockRect area{round32(area_in.min_x), round32(area_in.min_y), round32(area_in.max_x), round32(area_in.max_y)};
  Frame f{settings, style, title, rules, limits, viewer, input, memory, layout, area,
          DockRect{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y}, {}, {}, {}, false, {}};
  // An invalid layout is reported through the error and nothing is drawn. Drags in progress are
  // dropped, as they may refer to panels the layout does not hold properly.
  if (auto r = layout.is_valid(); !r) {
    clear_drags(f);
    f.out.error = std::string(ui::dock_error_text(r.error()));
    return std::move(f.out);
  }
  if (!style.bounded() || !ui::rect_bounded(area)) {
    clear_drags(f);
    f.out.error = "docking geometry is not finite and bounded";
    return std::move(f.out);
  }
  // The gaps' fill goes under everything the dock draws into the host.
  ImDrawList* host = ImGui::GetWindowDrawList();
  // Which gaps remain is known after the tree is drawn, yet their fill must lie beneath it. The
  // dock therefore draws into channel 1, the fill goes into channel 0 at the end, and the merge
  // puts 0 first. The split and the merge must stay paired.
  if (settings.gap_fill) {
    host->ChannelsSplit(2);
    host->ChannelsSetCurrent(1);
  }
  if (layout.root) {
    std::vector<bool> path;
    f.collect_covered = settings.gap_fill.has_value();
    dock_node_ui(f, *layout.root, area, path);
    f.collect_covered = false;
  }
  if (ui::rect_bounded(f.screen)) {
    // Going from back to front puts the drop regions of the topmost window last in the list.
    for (const ui::Floating* fl : order_floating_windows(f.id(), layout)) floating_window_body(f, *fl);
  }
  // The drag steps come after all drawing: a drag may have started in this very frame, and
  // tab_drag_step needs the complete list of drop regions.
  group_drag_step(f);
  tab_drag_step(f);
  if (settings.gap_fill) {
    host->ChannelsSetCurrent(0);
    for (const DockRect& r : uncovered_rects(area, f.covered))
      host->AddRectFilled(ImVec2(r.min_x, r.min_y), ImVec2(r.max_x, r.max_y), *settings.gap_fill);
    host->ChannelsMerge();
  }
  // With the button up a new drag may start. The record goes after the drag steps, so it covers
  // the whole press.
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) memory.remove<DockDragStarted>(f.id());
  memory.insert(f.id(), DockOwnedIds{std::move(f.owned)});
  return std::move(f.out);
}

std::vector<DockRect> uncovered_rects(const DockRect& area, const std::vector<DockRect>& covered) {
  std::vector<DockRect> out;
  if (!ui::rect_bounded(area)) return out;
  // Bands between the distinct top and bottom edges; in each, the x runs
  // that no rect spanning the whole band covers.
  std::vector<float> ys{area.min_y, area.max_y};
  // Edges strictly inside the area become cuts, and the area's own edges are already in the list.
  // Every rect thus spans a band completely or not at all. In an area of 100 by 100 with rects
  // over y 0 to 40 and 50 to 100, the cuts are 0, 40, 50 and 100.
  for (const auto& r : covered) {
    if (r.min_y > area.min_y && r.min_y < area.max_y) ys.push_back(r.min_y);
    if (r.max_y > area.min_y && r.max_y < area.max_y) ys.push_back(r.max_y);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<std::pair<float, float>> runs;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    const float y0 = ys[i], y1 = ys[i + 1];
    runs.clear();
    for (const auto& r : covered)
      if (r.min_y <= y0 && r.max_y >= y1 && r.max_x > area.min_x && r.min_x < area.max_x)
        runs.emplace_back(std::max(r.min_x, area.min_x), std::min(r.max_x, area.max_x));
    // Sorting by left edge lets a single sweep find the gaps, with x as the end of what is covered
    // so far.
    std::sort(runs.begin(), runs.end());
    float x = area.min_x;
    auto gap = [&](float x0, float x1) {
      // A gap lined up with one in the band above grows that one downwards.
      for (auto& o : out)
        if (o.max_y == y0 && o.min_x == x0 && o.max_x == x1) {
          // Comparing floats exactly is sound here, because y0 is the same entry of ys that closed
          // the band above. Two stacked rects over x 0 to 50 in an area 100 wide give one gap from
          // 50 to 100 over their joint height, not two.
          o.max_y = y1;
          return;
        }
      out.push_back(DockRect{x0, y0, x1, y1});
    };
    for (const auto& [a, b] : runs) {
      if (a > x) gap(x, a);
      // The maximum matters when one run lies within another: after 0 to 60, a run of 10 to 30
      // must leave x at 60.
      x = std::max(x, b);
    }
    if (x < area.max_x) gap(x, area.max_x);
  }
  return out;
}

std::optional<std::pair<float, float>> minimum_body_content(float aw, float ah, float min_w, float min_h,
                                                            float scrollbar) {
  if (aw >= min_w && ah >= min_h) return std::nullopt;  // NaN compares false: scrolled
  // A scroll bar takes its room from across the other axis: the content is
  // fitted inside the bars that show, so none lies under a bar.
  bool across = aw < min_w, down = ah < min_h;
  // One bar can make the other necessary. At 300 by 100 with minimums of 290 by 200 and a bar of
  // 14, the height falls short; the vertical bar then leaves 286 of the width, which is under 290,
  // so both bars show and the content is 290 by 200.
  if (down && !across) across = aw - scrollbar < min_w;
  if (across && !down) down = ah - scrollbar < min_h;
  const float w = down ? aw - scrollbar : aw, h = across ? ah - scrollbar : ah;
  return std::make_pair(std::isnan(min_w) ? w : std::max(w, min_w), std::isnan(min_h) ? h : std::max(h, min_h));
}

void show_with_minimum_size(float min_width, float min_height, const std::function<void(float, float)>& body) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  show_with_minimum_size(avail.x, avail.y, min_width, min_height, body);
}

void show_with_minimum_size(float width, float height, float min_width, float min_height,
                            const std::function<void(float, float)>& body, int scroll_flags) {
  const ImVec2 avail(width, height);
  // No result means the body fits, so it is drawn straight into the current window without child
  // windows and their clipping.
  auto content = minimum_body_content(avail.x, avail.y, min_width, min_height, ImGui::GetStyle().ScrollbarSize);
  if (!content) {
    body(avail.x, avail.y);
    return;
  }
  // The outer child is the visible part and scrolls; the inner one has the full content size. The
  // body gets that size, not the visible one, and is skipped when the toolkit reports either child
  // as not visible.
  if (ImGui::BeginChild("minimum-body", avail, false, ImGuiWindowFlags_HorizontalScrollbar | scroll_flags)) {
    if (ImGui::BeginChild("content", ImVec2(content->first, content->second), false, ImGuiWindowFlags_NoScrollbar))
      body(content->first, content->second);
    ImGui::EndChild();
  }
  ImGui::EndChild();
}

}  // namespace ostrel::ui_shell
