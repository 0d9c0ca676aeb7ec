// Rectangles, tab fitting, limits and the drop-target search of a dock area.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dock_fixtures.hpp"
#include "ostrel/ui/docking/geometry.hpp"

namespace ostrel::ui {
namespace dock_geometry_test {
namespace {

using namespace test;
using K = SplitSize::Kind;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DockGeometry, SplitGeometryCutsPanesAndSplitter) {
  struct Case {
    DockRect rect;
    SplitAxis axis;
    K kind;
    float value, splitter, min_extent;
    float first_extent, available;
    DockRect first, second;
  };
  const Case cases[] = {
      // Half of 400 points beside a 4-point splitter.
      {{0, 0, 404, 100}, SplitAxis::Horizontal, K::Ratio, 0.5f, 4, 0, 200, 400, {0, 0, 200, 100}, {204, 0, 404, 100}},
      // A fixed second pane keeps its extent at the far side.
      {{10, 0, 314, 50}, SplitAxis::Horizontal, K::FixedSecond, 100, 4, 0, 200, 300, {10, 0, 210, 50}, {214, 0, 314, 50}},
      // Vertical, with the first pane held at the minimum extent.
      {{0, 0, 100, 204}, SplitAxis::Vertical, K::FixedFirst, 5, 4, 40, 40, 200, {0, 0, 100, 40}, {0, 44, 100, 204}},
      // A splitter wider than the rect takes all of it.
      {{0, 0, 3, 10}, SplitAxis::Horizontal, K::Ratio, 0.5f, 8, 0, 0, 0, {0, 0, 0, 10}, {3, 0, 3, 10}},
  };
  for (const auto& c : cases) {
    auto g = split_geometry(c.rect, c.axis, c.kind, c.value, c.splitter, c.min_extent);
    ASSERT_TRUE(g);
    EXPECT_FLOAT_EQ(g->first_extent, c.first_extent);
    EXPECT_FLOAT_EQ(g->available, c.available);
    EXPECT_EQ(g->first, c.first);
    EXPECT_EQ(g->second, c.second);
  }
  EXPECT_FALSE(split_geometry({0, 0, kNaN, 1}, SplitAxis::Horizontal, K::Ratio, 0.5f, 4, 0));
  EXPECT_FALSE(split_geometry({0, 0, 10, 10}, SplitAxis::Horizontal, K::Ratio, kNaN, 4, 0));
  EXPECT_FALSE(split_geometry({0, 0, 10, 10}, SplitAxis::Horizontal, K::Ratio, 0.5f, -1, 0));
}

TEST(DockGeometry, SplitDragKeepsTheSizeKind) {
  auto g = *split_geometry({0, 0, 404, 100}, SplitAxis::Horizontal, K::Ratio, 0.5f, 4, 0);
  EXPECT_FLOAT_EQ(*split_size_from_drag(g, K::Ratio, 0.5f, 100, 0), 0.75f);
  EXPECT_FLOAT_EQ(*split_size_from_drag(g, K::FixedFirst, 200, -50, 0), 150);
  EXPECT_FLOAT_EQ(*split_size_from_drag(g, K::FixedSecond, 200, 30, 0), 170);
  EXPECT_FLOAT_EQ(*split_size_from_drag(g, K::FixedFirst, 200, 1000, 40), 360);  // stops at the minimum
  auto empty = *split_geometry({0, 0, 3, 10}, SplitAxis::Horizontal, K::Ratio, 0.5f, 8, 0);
  EXPECT_FALSE(split_size_from_drag(empty, K::Ratio, 0.5f, 1, 0));
  EXPECT_FALSE(split_size_from_drag(g, K::Ratio, 0.5f, kNaN, 0));
}

TEST(DockGeometry, DropZones) {
  const DockRect sq{0, 0, 100, 100};
  struct Case {
    float band, x, y;
    std::optional<Zone> zone;
  };
  const Case cases[] = {
      {0, 50, 50, Zone::Center},  {0, 25, 50, Zone::Left},   {0, 10, 10, Zone::Left},  // a tie goes to Left
      {0, 80, 50, Zone::Right},   {0, 50, 5, Zone::Top},     {0, 50, 95, Zone::Bottom},
      {26, 0, 10, Zone::Center},  // the header band is always the centre
      {0, 101, 50, std::nullopt}, {-1, 50, 50, std::nullopt}, {0, kNaN, 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_zone_at(sq, c.band, c.x, c.y), c.zone) << c.x << "," << c.y;
  EXPECT_EQ(*zone_preview_rect(sq, Zone::Left), (DockRect{0, 0, 50, 100}));
  EXPECT_EQ(*zone_preview_rect(sq, Zone::Bottom), (DockRect{0, 50, 100, 100}));
  EXPECT_FALSE(zone_preview_rect({0, 0, 0, 10}, Zone::Center));
}

TEST(DockGeometry, FloatingRectsStayOnScreen) {
  const DockRect screen{0, 20, 1920, 1080};
  struct Case {
    DockRect in, out;
  };
  const Case cases[] = {
      {{100, 100, 5100, 300}, {0, 100, 1920, 300}},    // wider than the screen
      {{100, 100, 100, 200}, {100, 100, 101, 200}},    // width 0 becomes 1
      {{-50, 0, 150, 100}, {0, 20, 200, 120}},         // pushed in at the top left
      {{1900, 1000, 2000, 1100}, {1820, 980, 1920, 1080}},
      {{kNaN, 50, 100, 150}, {0, 50, 1, 150}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_floating_rect(c.in, screen), c.out);
  const DockRect odd{1, 2, 3, 4};
  EXPECT_EQ(fit_floating_rect(odd, {0, 0, kNaN, 10}), odd);  // an unbounded screen leaves it alone
}

TEST(DockGeometry, TabStripShrinksThenOverflows) {
  std::vector<float> five(5, 100), ten(10, 100);
  auto fit5 = fit_tab_strip(five, 0, 300, 40, 22);
  ASSERT_EQ(fit5.visible.size(), 5u);
  EXPECT_TRUE(fit5.overflow.empty());
  EXPECT_NEAR(fit5.visible[0].second, 60, 0.01);

  auto fit10 = fit_tab_strip(ten, 0, 300, 40, 22);
  ASSERT_EQ(fit10.visible.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fit10.visible[i].first, i);
    EXPECT_NEAR(fit10.visible[i].second, 46.33, 0.05);
  }
  EXPECT_EQ(fit10.overflow, (std::vector<std::size_t>{6, 7, 8, 9}));
  EXPECT_FLOAT_EQ(fit10.overflow_width, 22);

  // The active tab is always shown, even the last one.
  auto last = fit_tab_strip(ten, 9, 300, 40, 22);
  EXPECT_EQ(last.visible.back().first, 9u);
  EXPECT_EQ(last.overflow.size(), 4u);
  // One tab wider than the strip gets exactly the strip.
  auto one = fit_tab_strip(std::vector<float>{500}, 0, 120, 40, 22);
  ASSERT_EQ(one.visible.size(), 1u);
  EXPECT_FLOAT_EQ(one.visible[0].second, 120);
  // Everything fits: natural widths.
  auto fits = fit_tab_strip(std::vector<float>{50, 70}, 1, 300, 40, 22);
  EXPECT_FLOAT_EQ(fits.visible[1].second, 70);
  // A narrow tab skipped early does not stop later ones from being tried.
  auto mixed = fit_tab_strip(std::vector<float>{100, 100, 100, 30, 100}, 0, 120, 40, 22);
  std::vector<std::size_t> shown;
  for (auto [i, w] : mixed.visible) shown.push_back(i);
  EXPECT_EQ(shown, (std::vector<std::size_t>{0, 1}));
}

PanelRules rules_of(Panel p) { return default_panel_rules(p); }

TEST(DockGeometry, SubtreeLimits) {
  const DockMetrics m{26, 4, 40};
  auto limits = [](Panel p) {
    if (p == Panel::midi) return SizeLimits{420, 260, kMaxExtent, kMaxExtent};
    if (p == Panel::tracks) return SizeLimits{0, 0, 300, kMaxExtent};
    return SizeLimits{};
  };
  struct Case {
    Node node;
    SizeLimits want;
  };
  const Case cases[] = {
      // The document view alone has no header.
      {tabs({canvas}), {40, 40, kMaxExtent, kMaxExtent}},
      {tabs({clips, midi}), {420, 286, kMaxExtent, kMaxExtent}},
      {tabs({}), {0, 26, kMaxExtent, kMaxExtent}},
      {hsplit(SplitSize::ratio(0.5f), tabs({tracks}), tabs({canvas})), {84, 66, kMaxExtent, kMaxExtent}},
      {vsplit(SplitSize::ratio(0.5f), tabs({tracks}), tabs({clips})), {40, 136, 300, kMaxExtent}},
      {Node::stack({{memory, true, {}}, {midi, false, {}}, {history, true, 80.0f}}),
       {420, 3 * 26 + 40 + 40, kMaxExtent, kMaxExtent}},
      {Node::stack({}), {0, 0, kMaxExtent, kMaxExtent}},
  };
  for (const auto& c : cases) EXPECT_EQ(subtree_limits(c.node, m, limits, &rules_of), c.want);
}

TEST(DockGeometry, DragRangeShrinksMinimumsInProportion) {
  struct Case {
    float a, min1, max1, min2, max2;
    DragRange want;
  };
  const Case cases[] = {
      {400, 40, kMaxExtent, 40, kMaxExtent, {40, 360}},
      {60, 40, kMaxExtent, 80, kMaxExtent, {20, 20}},  // 60 of 120 needed: both halve
      {400, 40, 100, 40, kMaxExtent, {40, 100}},        // the first pane's maximum
      {400, 40, kMaxExtent, 40, 100, {300, 360}},       // the second pane's maximum
  };
  for (const auto& c : cases) EXPECT_EQ(split_drag_range(c.a, c.min1, c.max1, c.min2, c.max2), c.want);
}

TEST(DockGeometry, StackSectionsAndHandles) {
  const DockMetrics m{26, 4, 40};
  std::vector<StackEntry> entries{{memory, true, 100.0f}, {midi, false, {}}, {history, true, 300.0f}};
  auto g = stack_geometry(entries, {0, 0, 200, 478}, m);
  ASSERT_EQ(g.sections.size(), 3u);
  EXPECT_FLOAT_EQ(g.free, 400);
  EXPECT_FLOAT_EQ(g.sections[0].section.max_y, 126);  // 26 + 100
  EXPECT_FLOAT_EQ(g.sections[1].section.max_y, 152);  // closed: header only
  EXPECT_FLOAT_EQ(g.sections[2].section.max_y, 478);
  // The handle sits on the first section's lower edge and trades with the
  // next open section, past the closed one.
  ASSERT_EQ(g.handles.size(), 1u);
  EXPECT_EQ(g.handles[0].upper, 0u);
  EXPECT_EQ(g.handles[0].lower, 2u);
  EXPECT_EQ(g.handles[0].band, (DockRect{0, 125, 200, 127}));

  // Too short for the headers: each gets H / n, no bodies, no handles.
  auto tight = stack_geometry(entries, {0, 0, 200, 60}, m);
  EXPECT_FLOAT_EQ(tight.sections[0].header.height(), 20);
  EXPECT_FLOAT_EQ(tight.sections[2].body.height(), 0);
  EXPECT_TRUE(tight.handles.empty());
  // One open section: no handle.
  std::vector<StackEntry> single{{memory, true, {}}, {history, false, {}}};
  EXPECT_TRUE(stack_geometry(single, {0, 0, 200, 400}, m).handles.empty());
}

TEST(DockGeometry, StackResizeKeepsTheWeightSum) {
  struct Case {
    float wi, wj, p, change;
    DragRange range;
  };
  const Case cases[] = {
      {100, 300, 1, 50, {40, 360}},
      {100, 300, 2, -500, {40, 760}},  // stops at the lower end
      {40, 40, 1, 1000, {40, 40}},
  };
  for (const auto& c : cases) {
    auto [a, b] = stack_resize_weights(c.wi, c.wj, c.p, c.change, c.range);
    EXPECT_FLOAT_EQ(a + b, c.wi + c.wj);
    EXPECT_GE(a, 1);
    EXPECT_GE(b, 1);
  }
  auto [a, b] = stack_resize_weights(100, 300, 1, 50, {40, 360});
  EXPECT_FLOAT_EQ(a, 150);
  EXPECT_FLOAT_EQ(b, 250);
}

// Two docked groups side by side and one floating window over both.
std::vector<DropRegion> sample_regions() {
  DropRegion left{{{tracks, {0, 0, 80, 26}}, {memory, {80, 0, 160, 26}}}, {0, 0, 200, 400}, DockRect{0, 0, 200, 26},
                  true, true, tracks};
  DropRegion canvas_group{{}, {204, 0, 600, 400}, std::nullopt, true, false, canvas};
  DropRegion floating{{{history, {300, 100, 380, 126}}}, {300, 100, 500, 180}, DockRect{312, 100, 500, 126}, false,
                      true, history};
  return {left, canvas_group, floating};
}

TEST(DockGeometry, DropTargetSearch) {
  const auto regions = sample_regions();
  struct Case {
    float x, y;
    Panel dragged;
    std::optional<Placement> placement;
    Panel anchor;
  };
  const Case cases[] = {
      {20, 200, clips, Placement::split(Zone::Left), tracks},        // left quarter of a body
      {100, 200, clips, Placement::split(Zone::Center), tracks},     // middle
      {100, 200, tracks, std::nullopt, tracks},                      // its own group's middle
      {30, 10, clips, Placement::tab(tracks), tracks},               // header, before the first tab
      {130, 10, tracks, Placement::tab(std::nullopt), memory},       // header after the last tab
      {220, 200, clips, Placement::split(Zone::Left), canvas},       // beside the document view
      {400, 200, clips, std::nullopt, canvas},                       // the document view takes no tabs
      {320, 150, clips, Placement::split(Zone::Center), history},    // topmost first: the floating window
      {400, 150, clips, Placement::split(Zone::Center), history},    // into the floating window
      {400, 150, history, std::nullopt, history},                    // a group of only the dragged panel
      {700, 10, clips, std::nullopt, canvas},                        // nothing there
  };
  for (const auto& c : cases) {
    auto t = find_drop_target(regions, c.x, c.y, c.dragged);
    ASSERT_EQ(t.has_value(), c.placement.has_value()) << c.x << "," << c.y;
    if (!t) continue;
    EXPECT_EQ(t->placement, *c.placement) << c.x << "," << c.y;
    EXPECT_EQ(t->anchor, c.anchor) << c.x << "," << c.y;
  }
  auto bar = find_drop_target(regions, 30, 10, clips);
  ASSERT_TRUE(bar && bar->insertion_bar);
  EXPECT_EQ(*bar->insertion_bar, (DockRect{0, 0, 1, 26}));
  auto left = find_drop_target(regions, 20, 200, clips);
  EXPECT_EQ(left->preview, (DockRect{0, 0, 100, 400}));
}

TEST(DockGeometry, FloatingDropAndResize) {
  const DockRect screen{0, 0, 800, 600};
  EXPECT_EQ(float_drop_rect(700, 500, 10, 5, {0, 0, 200, 300}, screen), (DockRect{600, 300, 800, 600}));
  const SizeLimits group{40, 66, kMaxExtent, kMaxExtent};
  struct Case {
    float dx, dy, w, h;
  };
  const Case cases[] = {
      {-1000, -1000, 40, 66},   // stops at the group's minimum (header included)
      {50, 20, 250, 220},
      {5000, 5000, 800, 600},   // never beyond the dock area
  };
  for (const auto& c : cases) {
    auto [w, h] = resized_floating_size(200, 200, c.dx, c.dy, group, 800, 600);
    EXPECT_FLOAT_EQ(w, c.w);
    EXPECT_FLOAT_EQ(h, c.h);
  }
  auto [w, h] = resized_floating_size(200, 200, -1000, -1000, SizeLimits{0, 0, kMaxExtent, kMaxExtent}, 800, 600);
  EXPECT_FLOAT_EQ(w, 40);
  EXPECT_FLOAT_EQ(h, 46);
}

}  // namespace
}  // namespace dock_geometry_test
}  // namespace ostrel::ui
