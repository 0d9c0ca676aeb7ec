#pragma once
// Drawing one dock area with the GUI toolkit: the tree of splits, tab groups
// and stacks, the floating panel windows, and the two drag gestures (a tab
// to another place, a floating window by its grip). The layout is never
// changed here: the gestures come back as actions for the caller to apply.
// UI thread only, inside a toolkit frame, within a host window covering the
// area.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/geometry.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

struct ImGuiStyle;

namespace ostrel::ui_shell {

struct DockStyle {
  float font_size = 12.0f;
  float border_width = 1.0f;
  float header_height = 26.0f;
  float splitter_width = 4.0f;
  float min_panel_size = 40.0f;
  // 0xRRGGBB, opaque.
  std::uint32_t border = 0x0e0e0e, body_fill = 0x252526, header_fill = 0x2c2c2d, selected_tab_fill = 0x344660,
                text = 0xd6d6d6, weak_text = 0x969698, accent = 0x4084c4;
  std::string float_label = "Float panel", close_label = "Close panel", move_label = "Move to group",
              panels_label = "Panels", resize_label = "Resize panels", resize_window_label = "Resize panel window";

  // The sizes and labels above, with the stroke and colours taken from the
  // toolkit's visual style.
  static DockStyle from_gui_style(const ImGuiStyle& style);

  ui::DockMetrics metrics() const { return {header_height, splitter_width, min_panel_size}; }
  // Sizes finite, not negative, at most 4096; font and header above 0.
  bool bounded() const;
};

// The application's side of a dock area: it draws the panels' bodies and
// may adjust the texts, menus and headers the dock draws. Each operation
// runs inside the toolkit frame, in the toolkit window that covers
// `region` (a panel body, a tab header, the open menu).
class TabViewer {
 public:
  virtual ~TabViewer() = default;
  // Draws the body of `panel` into the current child window, which is
  // exactly `region`.
  virtual void ui(const ui::DockRect& region, ui::Panel panel) = 0;
  // The text shown on the panel's tab, on its stack section header and in
  // the dock's menus; `default_title` is what the title callback gave, laid
  // out in the style's font and drawn in `text_colour` (0xRRGGBB).
  virtual std::string title(const ui::DockRect& region, ui::Panel panel, std::string_view default_title,
                            const DockStyle& style, std::uint32_t text_colour) = 0;
  // The text of one of the dock's menu entries ("Float panel", "Move to
  // group", "Close panel").
  virtual std::string label(const ui::DockRect& region, std::string_view default_label, const DockStyle& style,
                            std::uint32_t text_colour) = 0;
  // Adds entries at the top of a tab's context menu.
  virtual void context_menu(const ui::DockRect& region, ui::Panel panel) = 0;
  // The width to keep free at the right end of a tab group's header; one
  // that is not finite counts as 0.
  virtual float header_width(std::span<const ui::Panel> panels, std::size_t active, bool floating) = 0;
  // Draws into that space (asked only when it is wider than 0), a child
  // window covering `region`.
  virtual void header_ui(const ui::DockRect& region, std::span<const ui::Panel> panels, std::size_t active,
                         bool floating) = 0;
};

// A panel's default title, as the application names it.
using PanelTitleFn = std::function<std::string(ui::Panel)>;

// This frame's input as the dock needs it.
struct DockInput {
  bool escape = false;  // pressed this frame (the press is consumed)
  bool window_focused = true;
  int arrow_x = 0, arrow_y = 0;  // arrow presses this frame: -1, 0 or 1 per axis
  // The arrows pressed (repeats too) with neither Ctrl nor Command held:
  // what a focused resize grip of a floating window steps by.
  bool left = false, right = false, up = false, down = false;
};

struct DockAreaSettings {
  WidgetMemory::Id dock_id = 0;
  std::vector<ui::DockRect> exclusions;
  std::optional<ui::Panel> bring_forward;
  // A colour (packed as the toolkit packs it) the dock paints over the parts
  // of the area no docked panel covers, under everything else it draws: the
  // host window then needs no background of its own.
  std::optional<std::uint32_t> gap_fill;
  // Whether a panel's body paints every pixel of its rect and scrolls by
  // itself: the dock then paints no fill under it and its child window gets
  // no scroll bar of the toolkit's.
  std::function<bool(ui::Panel, const ui::DockRect&)> opaque_body;
};

// The parts of `area` that none of `covered` covers, as rectangles that do
// not overlap (bands top to bottom, merged downwards where they line up).
std::vector<ui::DockRect> uncovered_rects(const ui::DockRect& area, const std::vector<ui::DockRect>& covered);

struct DockOutput {
  std::vector<ui::Action> actions;
  std::optional<std::pair<ui::Panel, std::pair<float, float>>> ended_group_drag;
  std::optional<ui::Panel> focused;
  std::optional<ui::Panel> group_drag_over_exclusion;
  std::optional<std::string> error;
};

// A tab being dragged (kept under the area's id).
struct DockTabDrag {
  float press_x = 0, press_y = 0;
  ui::DockRect group;
  float grab_x = 0, grab_y = 0;
  ui::Panel panel = ui::Panel::canvas;
};
// A floating window being moved by its grip: its rect when the drag began.
struct DockGroupDrag {
  ui::Rect start{};
  ui::Panel first = ui::Panel::canvas;
};
// An Escape press taken out of the frame's input while a drag runs.
struct DockEscape {
  bool pressed = false;
};

// The ids of the splitters, handles, tabs and grips an area made in its last
// frame.
struct DockOwnedIds {
  std::vector<std::uint64_t> ids;
};

// The keyboard-focused splitter or stack handle (our own record, kept under
// the area's id).
struct DockHandleFocus {
  std::uint64_t id = 0;
  int frame = -1;     // the toolkit frame that last drew the focused handle
  bool grip = false;  // a floating window's resize grip, not a splitter
};

// Whether a splitter or stack handle of the area holds the keyboard focus
// and was drawn in the toolkit's previous or current frame: its arrow keys
// then belong to it, not to the shortcuts.
bool dock_handle_has_focus(const WidgetMemory& memory, WidgetMemory::Id dock_id);
// The same for the resize grip of a floating window, which takes only the
// arrows pressed without Ctrl or Command.
bool dock_grip_has_focus(const WidgetMemory& memory, WidgetMemory::Id dock_id);

// The keyboard-focus outline of a tab: 2 points inside the tab, a stroke
// of 1 point capped at half the inner rect's smaller side. None when the
// tab is 4 x 4 points or smaller.
struct TabFocusOutline {
  ui::DockRect rect;
  float width = 0;
};
std::optional<TabFocusOutline> tab_focus_outline(const ui::DockRect& tab);

// One frame of a dock area. The title, permission and size-limit callbacks
// answer per panel (empty ones give the panel's own name, the default
// permissions and no limits); `viewer` draws the bodies. `input` is this
// frame's keyboard state as the dock reads it, `memory` what the area keeps
// between frames under the settings' dock id.
DockOutput dock_area_show(const DockAreaSettings& settings, const ui::DockRect& area, const ui::Layout& layout,
                          const DockStyle& style, const PanelTitleFn& title, const ui::PanelRulesFn& rules,
                          const ui::SizeLimitsFn& limits, TabViewer& viewer, const DockInput& input,
                          WidgetMemory& memory);

// The toolkit window id of a floating panel window: the area's id, the word
// "floating" and its first panel (so the Edit and Mix areas never share one).
std::string floating_window_name(WidgetMemory::Id dock_id, ui::Panel first);

// Draws `body` directly when the region offers at least the minimum size,
// else in a scroll region ("minimum-body") whose content is at least that
// size. The body gets its content rect.
void show_with_minimum_size(float min_width, float min_height, const std::function<void(float, float)>& body);
// The same for a region of the given size at the cursor; `scroll_flags` are
// added to the scroll region's window flags.
void show_with_minimum_size(float width, float height, float min_width, float min_height,
                            const std::function<void(float, float)>& body, int scroll_flags = 0);
// The content size `show_with_minimum_size` gives a body, none when drawn
// directly: at least the minimum, and on an axis that does not scroll the
// room left beside the other axis's scroll bar (`scrollbar` wide).
std::optional<std::pair<float, float>> minimum_body_content(float available_width, float available_height,
                                                            float min_width, float min_height, float scrollbar);

}  // namespace ostrel::ui_shell
