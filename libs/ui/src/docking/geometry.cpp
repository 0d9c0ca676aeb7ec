/*
 * Computes where the parts of a dock layout lie and what a drag or drop does to them, using
 * nothing but the arguments. Sizes become rectangles for splits, tab strips and stacks, and
 * pointer movements are turned back into split sizes, stack weights or drop targets. Size limits
 * are gathered from the panels up through the tree. Extents are capped at kMaxExtent in many
 * places, and where demands conflict each function settles which one gives way, so that tight
 * space still yields a result.
 */
#include "ostrel/ui/docking/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::ui {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool finite(float v) { return std::isfinite(v); }

// When lo exceeds hi, hi wins. NaN passes through unchanged, so callers must rule it out first, as
// bounded_width does.
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// 0 … 1e6, NaN as 0.
float bounded_width(float v) {
  if (std::isnan(v)) return 0.0f;
  return clampf(v, 0.0f, kMaxExtent);
}

// The minimum is capped before the maximum is raised to it, which leaves min <= max <= kMaxExtent.
// A minimum of 1200000 with a maximum of 500 ends as 1000000 for both.
SizeLimits capped(SizeLimits l) {
  l.min_width = std::min(l.min_width, kMaxExtent);
  l.min_height = std::min(l.min_height, kMaxExtent);
  l.max_width = std::min(std::max(l.max_width, l.min_width), kMaxExtent);
  l.max_height = std::min(std::max(l.max_height, l.min_height), kMaxExtent);
  return l;
}

}  // namespace

bool rect_bounded(const DockRect& r) {
  if (!finite(r.min_x) || !finite(r.min_y) || !finite(r.max_x) || !finite(r.max_y)) return false;
  // Finite corners can still be so far apart that the difference overflows to infinity; the upper
  // bound refuses that too.
  const float w = r.width(), h = r.height();
  return w > 0 && w <= kMaxExtent && h > 0 && h <= kMaxExtent;
}

// The inverted infinities are the neutral start for growing a rectangle by min and max: the first
// point added becomes all four edges. rect_bounded refuses it until then.
DockRect empty_dock_rect() { return DockRect{kInf, kInf, -kInf, -kInf}; }

DockRect rect_from_xywh(const Rect& r) { return DockRect{r[0], r[1], r[0] + r[2], r[1] + r[3]}; }

Rect rect_to_xywh(const DockRect& r) { return Rect{r.min_x, r.min_y, r.width(), r.height()}; }

// Cuts the rectangle into first part, splitter and second part. With a width of 1000, a splitter
// of 10 and a ratio of 0.25, available is 990 and the first part gets 247.5; FixedSecond with 300
// gives it 690.
std::optional<SplitGeometry> split_geometry(const DockRect& rect, SplitAxis axis, SplitSize::Kind kind, float value,
                                            float splitter_width, float min_extent) {
  if (!finite(rect.min_x) || !finite(rect.min_y) || !finite(rect.max_x) || !finite(rect.max_y)) return std::nullopt;
  if (rect.min_x > rect.max_x || rect.min_y > rect.max_y) return std::nullopt;
  if (!finite(rect.width()) || !finite(rect.height())) return std::nullopt;
  if (!finite(splitter_width) || splitter_width < 0 || !finite(value)) return std::nullopt;
  if (!finite(min_extent) || min_extent < 0) return std::nullopt;
  const bool h = axis == SplitAxis::Horizontal;
  const float total = h ? rect.width() : rect.height();
  // A splitter wider than the rectangle takes all of it, so available never goes negative.
  const float t = std::min(splitter_width, total);
  const float available = total - t;
  float wanted = value;
  if (kind == SplitSize::Kind::Ratio) wanted = value * available;
  else if (kind == SplitSize::Kind::FixedSecond) wanted = available - value;
  // Limiting the minimum to half the space keeps lo <= hi. With 150 available and a minimum of
  // 100, both parts get 75.
  const float lo = std::min(min_extent, available / 2);
  const float hi = available - lo;
  const float first = std::min(hi, std::max(lo, wanted));
  SplitGeometry g;
  g.first_extent = first;
  g.available = available;
  if (h) {
    // Each part starts at the edge where the previous one ends, so no gap opens between them, and
    // the min calls stop rounding from pushing an edge past the rectangle.
    g.first = {rect.min_x, rect.min_y, std::min(rect.min_x + first, rect.max_x), rect.max_y};
    g.splitter = {g.first.max_x, rect.min_y, std::min(g.first.max_x + t, rect.max_x), rect.max_y};
    g.second = {g.splitter.max_x, rect.min_y, rect.max_x, rect.max_y};
  } else {
    g.first = {rect.min_x, rect.min_y, rect.max_x, std::min(rect.min_y + first, rect.max_y)};
    g.splitter = {rect.min_x, g.first.max_y, rect.max_x, std::min(g.first.max_y + t, rect.max_y)};
    g.second = {rect.min_x, g.splitter.max_y, rect.max_x, rect.max_y};
  }
  return g;
}

// The inverse of split_geometry: change moves the first extent held in g, and the new position is
// expressed in the kind the split uses. From 247.5 of 990, a change of 99 gives 346.5 for
// FixedFirst, 643.5 for FixedSecond and 0.35 for Ratio.
std::optional<float> split_size_from_drag(const SplitGeometry& g, SplitSize::Kind kind, float current, float change,
                                          float min_extent) {
  if (!finite(current) || !finite(change) || !finite(min_extent) || min_extent < 0) return std::nullopt;
  const float available = g.available;
  // Written as a negation so that NaN is refused along with zero, which would break the division
  // for Ratio.
  if (!(available > 0)) return std::nullopt;
  const float lo = std::min(min_extent, available / 2);
  const float hi = available - lo;
  const float position = clampf(g.first_extent + change, lo, hi);
  switch (kind) {
    case SplitSize::Kind::FixedSecond: return available - position;
    case SplitSize::Kind::FixedFirst: return position;
    case SplitSize::Kind::Ratio: return position / available;
  }
  return std::nullopt;
}

std::optional<Zone> drop_zone_at(const DockRect& rect, float band, float x, float y) {
  if (!rect_bounded(rect) || !finite(x) || !finite(y) || !rect.contains(x, y)) return std::nullopt;
  if (!finite(band) || band < 0) return std::nullopt;
  const float w = rect.width(), h = rect.height();
  // The strip of height band along the top joins the group, even close to a side edge.
  if (y < rect.min_y + std::min(band, h)) return Zone::Center;
  const float fx = (x - rect.min_x) / w, fy = (y - rect.min_y) / h;
  // The nearest edge wins if it is within a quarter of the size, measured as a fraction of width
  // or height. In a 400 by 200 rectangle, the point 60 right and 100 down has fractions 0.15 and
  // 0.5, so it is Left. The strict comparisons settle ties in the order Left, Right, Top, Bottom.
  Zone zone = Zone::Left;
  float best = fx;
  if (1 - fx < best) zone = Zone::Right, best = 1 - fx;
  if (fy < best) zone = Zone::Top, best = fy;
  if (1 - fy < best) zone = Zone::Bottom, best = 1 - fy;
  return best > 0.25f ? Zone::Center : zone;
}

std::optional<DockRect> zone_preview_rect(const DockRect& r, Zone zone) {
  if (!rect_bounded(r)) return std::nullopt;
  const float cx = r.min_x + r.width() / 2, cy = r.min_y + r.height() / 2;
  switch (zone) {
    case Zone::Center: return r;
    case Zone::Left: return DockRect{r.min_x, r.min_y, cx, r.max_y};
    case Zone::Right: return DockRect{cx, r.min_y, r.max_x, r.max_y};
    case Zone::Top: return DockRect{r.min_x, r.min_y, r.max_x, cy};
    case Zone::Bottom: return DockRect{r.min_x, cy, r.max_x, r.max_y};
  }
  return std::nullopt;
}

// The size is settled before the corner, because the furthest allowed corner depends on it. On a
// screen from 0 to 1920, a window 400 wide at x 1800 moves to 1520. An unusable screen leaves the
// rectangle as it is.
DockRect fit_floating_rect(const DockRect& rect, const DockRect& screen) {
  if (!rect_bounded(screen)) return rect;
  auto side = [](float v, float limit) {
    if (std::isnan(v)) return 1.0f;
    return std::min(std::max(v, 1.0f), limit);
  };
  const float w = side(rect.width(), screen.width());
  const float h = side(rect.height(), screen.height());
  auto corner = [](float v, float lo, float hi) {
    const float p = std::isnan(v) ? lo : std::max(v, lo);
    return std::min(p, hi);
  };
  const float x = corner(rect.min_x, screen.min_x, screen.max_x - w);
  const float y = corner(rect.min_y, screen.min_y, screen.max_y - h);
  return DockRect{x, y, x + w, y + h};
}

// Finds one common cap that cuts the widest tabs and leaves narrower ones alone. Widths 200, 100
// and 40 with 240 available and a minimum of 50 settle at a cap of 100, giving 100, 100 and 40.
std::vector<std::pair<std::size_t, float>> shrink_tabs_to_fit(std::span<const float> natural,
                                                              std::span<const std::size_t> chosen, float available,
                                                              float minimum) {
  auto nat = [&](std::size_t i) { return i < natural.size() ? bounded_width(natural[i]) : 0.0f; };
  float wide = 0;
  for (std::size_t i : chosen) wide = std::max(wide, nat(i));
  auto width = [&](std::size_t i, float cap) {
    const float n = nat(i);
    // A tab is never wider than its natural width, and the cap cannot push it below the minimum,
    // or below its natural width if that is smaller.
    return std::min(n, std::max(cap, std::min(n, minimum)));
  };
  auto total = [&](float cap) {
    float s = 0;
    for (std::size_t i : chosen) s += width(i, cap);
    return s;
  };
  float cap = wide;
  if (total(wide) > available) {
    float lo = minimum, hi = wide;
    // The total never falls as the cap grows, so halving works; 32 rounds narrow a range of
    // 1000000 to about 0.0002. The low end is used because it is the side that fits, provided the
    // minimum widths fit to begin with.
    for (int k = 0; k < 32; ++k) {
      const float mid = lo + (hi - lo) / 2;
      if (total(mid) <= available) lo = mid;
      else hi = mid;
    }
    cap = lo;
  }
  std::vector<std::pair<std::size_t, float>> out;
  out.reserve(chosen.size());
  float left = available;
  for (std::size_t i : chosen) {
    // Clipping to what is left holds the sum within available when even the minimum widths are too
    // much.
    const float w = std::min(width(i, cap), left);
    out.emplace_back(i, w);
    left = std::max(left - w, 0.0f);
  }
  return out;
}

// Tries the mildest measure first: natural widths, then shrinking, then moving tabs to the
// overflow list. Five tabs of 100 with a minimum of 60, 220 available and an overflow width of 30
// leave a budget of 190; with tab 4 active, tabs 0, 1 and 4 stay visible and 2 and 3 overflow.
TabFit fit_tab_strip(std::span<const float> natural_in, std::size_t active, float available, float minimum,
                     float overflow_width) {
  available = bounded_width(available);
  minimum = bounded_width(minimum);
  overflow_width = bounded_width(overflow_width);
  std::vector<float> natural(natural_in.size());
  for (std::size_t i = 0; i < natural.size(); ++i) natural[i] = bounded_width(natural_in[i]);
  TabFit fit;
  const std::size_t n = natural.size();
  if (n == 0) return fit;
  float sum = 0, sum_min = 0;
  for (float w : natural) sum += w, sum_min += std::min(w, minimum);
  if (sum <= available) {
    for (std::size_t i = 0; i < n; ++i) fit.visible.emplace_back(i, natural[i]);
    return fit;
  }
  // A lone tab takes the whole strip, even below the minimum, rather than being replaced by an
  // overflow list.
  if (n == 1) {
    fit.visible.emplace_back(0, available);
    return fit;
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (sum_min <= available) {
    fit.visible = shrink_tabs_to_fit(natural, all, available, minimum);
    return fit;
  }
  const float c = std::min(overflow_width, available);
  const float budget = available - c;
  std::vector<bool> chosen(n, false);
  // The active tab is chosen before the others, even if its minimum exceeds the budget, so it
  // stays in the visible list. An index past the end means the last tab.
  const std::size_t act = std::min(active, n - 1);
  chosen[act] = true;
  float used = std::min(natural[act], minimum);
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i]) continue;
    const float w = std::min(natural[i], minimum);
    // A tab that does not fit is skipped without ending the search, so a narrower one further on
    // may still get in.
    if (used + w <= budget) {
      chosen[i] = true;
      used += w;
    }
  }
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i]) picked.push_back(i);
    else fit.overflow.push_back(i);
  }
  fit.visible = shrink_tabs_to_fit(natural, picked, budget, minimum);
  fit.overflow_width = c;
  return fit;
}

bool has_any_rule(const PanelRules& r) { return r.movable || r.floatable || r.closable || r.accepts_tabs; }

SizeLimits tab_group_limits(std::span<const Panel> panels, const DockMetrics& m, const SizeLimitsFn& limits,
                            const PanelRulesFn& rules) {
  if (panels.empty()) return capped(SizeLimits{0, m.header_height, kMaxExtent, kMaxExtent});
  SizeLimits out{m.min_panel_size, m.min_panel_size, kMaxExtent, kMaxExtent};
  for (Panel p : panels) {
    const SizeLimits l = limits ? limits(p) : SizeLimits{};
    out.min_width = std::max(out.min_width, l.min_width);
    out.min_height = std::max(out.min_height, l.min_height);
    out.max_width = std::min(out.max_width, l.max_width);
    out.max_height = std::min(out.max_height, l.max_height);
  }
  // When one panel needs at least 300 and another allows at most 200, the minimum wins and both
  // limits become 300.
  out.max_width = std::max(out.max_width, out.min_width);
  out.max_height = std::max(out.max_height, out.min_height);
  // A lone panel with every rule off, such as the canvas under default_panel_rules, gets no header
  // height. The panels' own limits describe the body, which is why the header is added after they
  // are combined.
  const bool headerless = panels.size() == 1 && !has_any_rule(rules ? rules(panels[0]) : PanelRules{});
  if (!headerless) {
    out.min_height += m.header_height;
    out.max_height += m.header_height;
  }
  return capped(out);
}

SizeLimits subtree_limits(const Node& node, const DockMetrics& m, const SizeLimitsFn& limits,
                          const PanelRulesFn& rules) {
  if (const auto* s = node.as_split()) {
    const SizeLimits a = subtree_limits(*s->first, m, limits, rules);
    const SizeLimits b = subtree_limits(*s->second, m, limits, rules);
    const float t = m.splitter_width;
    SizeLimits out;
    // Along the split axis the children's limits add up with the splitter; across it the stricter
    // one counts. Minimum widths of 200 and 300 with a splitter of 4 need 504 side by side, but
    // 300 when stacked vertically.
    if (s->axis == SplitAxis::Horizontal) {
      out = {a.min_width + b.min_width + t, std::max(a.min_height, b.min_height), a.max_width + b.max_width + t,
             std::min(a.max_height, b.max_height)};
    } else {
      out = {std::max(a.min_width, b.min_width), a.min_height + b.min_height + t, std::min(a.max_width, b.max_width),
             a.max_height + b.max_height + t};
    }
    return capped(out);
  }
  if (const auto* t = node.as_tabs()) return tab_group_limits(t->panels, m, limits, rules);
  const auto& entries = node.as_stack()->entries;
  if (entries.empty()) return SizeLimits{0, 0, kMaxExtent, kMaxExtent};
  SizeLimits out{m.min_panel_size, 0, kMaxExtent, kMaxExtent};
  for (const auto& e : entries) {
    const SizeLimits l = limits ? limits(e.panel) : SizeLimits{};
    out.min_width = std::max(out.min_width, l.min_width);
    out.max_width = std::min(out.max_width, l.max_width);
    out.min_height += m.header_height;
    // A closed section needs its header alone, yet its panel's width limits still apply.
    if (e.open) out.min_height += std::max(l.min_height, m.min_panel_size);
  }
  // Maximum heights of the panels do not limit a stack.
  out.max_height = kMaxExtent;
  return capped(out);
}

// Gives the allowed positions of a divider within the extent a. If the minimums do not fit, both
// shrink by the same factor: 200 and 400 in 300 become 100 and 200, leaving the single position
// 100.
DragRange split_drag_range(float a, float min1, float max1, float min2, float max2) {
  float s = 1;
  if (a < min1 + min2) s = a / std::max(min1 + min2, 1.0f);
  const float lo = std::min(min1 * s, a);
  const float hi_a = std::min(std::max(a - min2 * s, lo), a);
  const float lo2 = std::max(lo, a - max2);
  const float hi_b = std::min(hi_a, max1);
  // If the maximums cannot both be kept, both are dropped: with a of 1000, minimums of 100 and
  // maximums of 300 and 400, the bounds 600 and 300 cross, so the range is 100 to 900.
  return DragRange{lo2 <= hi_b ? lo2 : lo, hi_b < lo2 ? hi_a : hi_b};
}

float stack_weight(const StackEntry& entry, float min_panel_size) {
  // The floor of 1 keeps the total weight above zero whenever a section is open.
  return std::max(entry.height.value_or(min_panel_size), 1.0f);
}

StackGeometry stack_geometry(std::span<const StackEntry> entries, const DockRect& rect, const DockMetrics& m) {
  StackGeometry g;
  const std::size_t n = entries.size();
  const float H = rect.height();
  // Headers are paid first and the rest is shared among open sections by weight. With a height of
  // 500, three headers of 20 and open weights 100 and 300, the free 440 splits into 110 and 330.
  g.free = std::max(H - std::min(static_cast<float>(n) * m.header_height, H), 0.0f);
  for (const auto& e : entries)
    if (e.open) g.total_weight += stack_weight(e, m.min_panel_size);
  // When the headers do not fit, they share the height evenly: three in a height of 30 get 10
  // each.
  const float hh = std::min(H / std::max(static_cast<float>(n), 1.0f), m.header_height);
  float y = rect.min_y;
  std::vector<std::pair<std::size_t, DockRect>> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    StackSection s;
    s.open = e.open;
    s.weight = stack_weight(e, m.min_panel_size);
    const float body = g.total_weight > 0 && e.open ? s.weight * g.free / g.total_weight : 0.0f;
    const float bottom = std::min(y + hh + body, rect.max_y);
    s.header = {rect.min_x, y, rect.max_x, std::min(y + hh, bottom)};
    s.section = {rect.min_x, y, rect.max_x, bottom};
    s.body = {rect.min_x, s.header.max_y, rect.max_x, bottom};
    if (g.free > 0 && e.open)
      candidates.emplace_back(
          i, DockRect{rect.min_x, std::max(bottom - 1, rect.min_y), rect.max_x, std::min(bottom + 1, rect.max_y)});
    g.sections.push_back(s);
    y = bottom;
  }
  // A handle links an open section to the next open one, across closed sections between them,
  // since those have no body to resize. Open, closed, open yields one handle for 0 and 2; the last
  // open section has none.
  for (const auto& [i, band] : candidates) {
    if (i + 1 >= n) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!entries[j].open) continue;
      g.handles.push_back(StackHandle{i, j, band});
      break;
    }
  }
  return g;
}

// Here p is the extent per unit of weight and must not be zero. The sum of both weights is kept,
// so other sections do not move. Weights 100 and 300 with p 1.1 and a change of 55 become 150 and
// 250.
std::pair<float, float> stack_resize_weights(float wi, float wj, float p, float change, const DragRange& range) {
  const float value = p * wi;
  const float px = clampf(value + change, range.lower, range.upper);
  float ni = (px - value) / p + wi;
  // These bounds keep both weights between 1 and kMaxExtent, as the second is the sum minus the
  // first.
  ni = clampf(ni, std::max(wi + wj - kMaxExtent, 1.0f), std::min(wi + wj - 1, kMaxExtent));
  return {ni, wi + wj - ni};
}

std::optional<DropTarget> find_drop_target(std::span<const DropRegion> regions, float x, float y, Panel dragged) {
  if (regions.empty() || regions.size() > kMaxDropRegions) return std::nullopt;
  const DropRegion* hit = nullptr;
  // Searching from the back lets the later of two overlapping regions win.
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (rect_bounded(it->rect) && it->rect.contains(x, y)) {
      hit = &*it;
      break;
    }
  }
  if (hit == nullptr || hit->tabs.size() > kMaxGroupPanels) return std::nullopt;
  const DropRegion& r = *hit;
  std::optional<Panel> anchor;
  // The dragged panel cannot be its own anchor, so another tab of the group stands in; a group
  // holding nothing else is no target.
  if (r.active != dragged) {
    anchor = r.active;
  } else {
    for (const auto& [p, rect] : r.tabs)
      if (p != dragged) {
        anchor = p;
        break;
      }
  }
  if (!anchor) return std::nullopt;
  if (r.header && rect_bounded(*r.header) && r.header->contains(x, y)) {
    if (!r.accepts_tabs) return std::nullopt;
    const DockRect& h = *r.header;
    std::optional<Panel> before;
    float bar_x = h.min_x;
    bool found = false;
    for (const auto& [p, rect] : r.tabs) {
      if (!rect_bounded(rect)) continue;
      // The drop goes before the first tab whose middle is right of the pointer. With tabs at 0 to
      // 100 and 100 to 200, x 120 inserts before the second and x 160 after both, with the bar at
      // 200.
      if (rect.min_x + rect.width() / 2 > x) {
        before = p;
        bar_x = rect.min_x;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const auto& [p, rect] : r.tabs)
        if (rect_bounded(rect)) bar_x = std::max(bar_x, rect.max_x);
      bar_x = std::min(bar_x, h.max_x);
    }
    DropTarget t{*anchor, Placement::tab(before), r.rect, std::nullopt};
    t.insertion_bar = DockRect{std::max(bar_x - 1, h.min_x), h.min_y, std::min(bar_x + 1, h.max_x), h.max_y};
    return t;
  }
  if (r.docked) {
    // The band is 0 because the header was handled above. Regions that are not docked skip the
    // side zones and can only be joined.
    auto zone = drop_zone_at(r.rect, 0, x, y);
    if (!zone) return std::nullopt;
    if (*zone != Zone::Center) {
      auto preview = zone_preview_rect(r.rect, *zone);
      if (!preview) return std::nullopt;
      return DropTarget{*anchor, Placement::split(*zone), *preview, std::nullopt};
    }
  }
  if (!r.accepts_tabs) return std::nullopt;
  // Dropping a panel into the middle of its own group would change nothing, so it is no target;
  // splitting it off to a side was already answered above.
  for (const auto& [p, rect] : r.tabs)
    if (p == dragged) return std::nullopt;
  return DropTarget{*anchor, Placement::split(Zone::Center), r.rect, std::nullopt};
}

DockRect float_drop_rect(float x, float y, float grab_x, float grab_y, const DockRect& source, const DockRect& screen) {
  // Subtracting the grab offset keeps the grabbed point under the pointer, unless fitting to the
  // screen moves the window.
  const float px = x - grab_x, py = y - grab_y;
  return fit_floating_rect(DockRect{px, py, px + source.width(), py + source.height()}, screen);
}

std::pair<float, float> resized_floating_size(float width, float height, float dx, float dy, const SizeLimits& group,
                                              float area_width, float area_height) {
  float w = width + dx, h = height + dy;
  // Minimums are applied first, so the group's maximum and the area override them: a minimum of
  // 200 in an area 150 wide gives 150.
  w = std::max(w, std::max(group.min_width, kFloatingMinWidth));
  h = std::max(h, std::max(group.min_height, kFloatingMinHeight));
  w = std::min(std::min(w, group.max_width), area_width);
  h = std::min(std::min(h, group.max_height), area_height);
  return {w, h};
}

}  // namespace ostrel::ui
