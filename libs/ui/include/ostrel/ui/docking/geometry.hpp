#pragma once
// The arithmetic of a dock area: cutting rectangles for splits and stacks,
// fitting tabs into a strip, size limits of subtrees, drop zones and the
// drop-target search, and keeping floating windows on screen. Plain
// functions of plain values; the drawing code calls them every frame.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/model.hpp"

namespace ostrel::ui {

// (min x, min y, max x, max y) in GUI points.
struct DockRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
  // Edges included.
  bool contains(float x, float y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }
  bool operator==(const DockRect&) const = default;
};

// Four finite numbers with 0 < width <= 1e6 and 0 < height <= 1e6.
bool rect_bounded(const DockRect& r);
// A rect no point is inside (overflow tabs carry it).
DockRect empty_dock_rect();
DockRect rect_from_xywh(const Rect& r);
Rect rect_to_xywh(const DockRect& r);

struct SplitGeometry {
  DockRect first, splitter, second;
  float first_extent = 0;  // along the split axis
  float available = 0;     // the extent less the splitter
};

std::optional<SplitGeometry> split_geometry(const DockRect& rect, SplitAxis axis, SplitSize::Kind kind, float value,
                                            float splitter_width, float min_extent);
// The new size value after moving the splitter by `change`.
std::optional<float> split_size_from_drag(const SplitGeometry& g, SplitSize::Kind kind, float current, float change,
                                          float min_extent);

// The outer quarter of each side is that side's zone, the middle and the
// header band are the centre.
std::optional<Zone> drop_zone_at(const DockRect& rect, float band, float x, float y);
std::optional<DockRect> zone_preview_rect(const DockRect& rect, Zone zone);
// Never larger than the screen, never off it.
DockRect fit_floating_rect(const DockRect& rect, const DockRect& screen);

struct TabFit {
  std::vector<std::pair<std::size_t, float>> visible;  // (panel index, width), in index order
  std::vector<std::size_t> overflow;                   // indices listed in the "…" menu
  float overflow_width = 0;
};
TabFit fit_tab_strip(std::span<const float> natural, std::size_t active, float available, float minimum,
                     float overflow_width);
std::vector<std::pair<std::size_t, float>> shrink_tabs_to_fit(std::span<const float> natural,
                                                              std::span<const std::size_t> chosen, float available,
                                                              float minimum);

struct SizeLimits {
  float min_width = 0, min_height = 0, max_width = kMaxExtent, max_height = kMaxExtent;
  bool operator==(const SizeLimits&) const = default;
};
using SizeLimitsFn = std::function<SizeLimits(Panel)>;

// The style sizes the geometry depends on.
struct DockMetrics {
  float header_height = 26.0f;
  float splitter_width = 4.0f;
  float min_panel_size = 40.0f;
};

bool has_any_rule(const PanelRules& rules);
SizeLimits tab_group_limits(std::span<const Panel> panels, const DockMetrics& m, const SizeLimitsFn& limits,
                            const PanelRulesFn& rules);
SizeLimits subtree_limits(const Node& node, const DockMetrics& m, const SizeLimitsFn& limits,
                          const PanelRulesFn& rules);

// Where a splitter (or stack handle) may go: `available` shared by two panes
// with their minimum and maximum extents; minimums shrink in proportion when
// both cannot fit.
struct DragRange {
  float lower = 0, upper = 0;
  bool operator==(const DragRange&) const = default;
};
DragRange split_drag_range(float available, float min1, float max1, float min2, float max2);

// ---- stacks ----
float stack_weight(const StackEntry& entry, float min_panel_size);

struct StackSection {
  DockRect header, section, body;
  bool open = true;
  float weight = 1;
};
struct StackHandle {
  std::size_t upper = 0, lower = 0;  // the two open sections it trades height between
  DockRect band;
};
struct StackGeometry {
  std::vector<StackSection> sections;
  std::vector<StackHandle> handles;
  float free = 0;          // height left for the open bodies
  float total_weight = 0;  // of the open sections
};
StackGeometry stack_geometry(std::span<const StackEntry> entries, const DockRect& rect, const DockMetrics& m);
// The two new weights after dragging a handle by `change` points; their sum
// stays wi + wj. `range` is in points of body i.
std::pair<float, float> stack_resize_weights(float wi, float wj, float points_per_weight, float change,
                                             const DragRange& range);

// ---- drop targets ----
struct DropRegion {
  std::vector<std::pair<Panel, DockRect>> tabs;
  DockRect rect;
  std::optional<DockRect> header;
  bool docked = true;
  bool accepts_tabs = true;
  Panel active = Panel::canvas;
};
struct DropTarget {
  Panel anchor = Panel::canvas;
  Placement placement;
  DockRect preview;
  std::optional<DockRect> insertion_bar;
  bool operator==(const DropTarget&) const = default;
};
inline constexpr std::size_t kMaxDropRegions = 4096;
// The topmost region (last drawn) under the pointer alone decides.
std::optional<DropTarget> find_drop_target(std::span<const DropRegion> regions, float x, float y, Panel dragged);

// Where a tab dropped on nothing floats: pointer less grab offset, the source
// group's size, kept on screen.
DockRect float_drop_rect(float x, float y, float grab_x, float grab_y, const DockRect& source_group,
                         const DockRect& screen);
// A floating window's size after its resize grip moved (dx, dy).
std::pair<float, float> resized_floating_size(float width, float height, float dx, float dy,
                                              const SizeLimits& group, float area_width, float area_height);
inline constexpr float kFloatingMinWidth = 40.0f;
inline constexpr float kFloatingMinHeight = 46.0f;  // the tab bar and 20 points of body

}  // namespace ostrel::ui
