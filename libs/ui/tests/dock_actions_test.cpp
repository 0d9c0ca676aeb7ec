/*
 * Runs docking actions against small layouts and compares the outcome with a layout written out by
 * hand, then exercises removal, insertion and the queries directly. Expected refusals go through
 * one helper, which also checks that the layout stayed as it was, and most plain successes go
 * through another. Within a test the steps often share one layout, so a later expectation depends
 * on the steps before it.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dock_fixtures.hpp"

namespace ostrel::ui {
namespace dock_actions_test {
namespace {

using namespace test;
using A = Action;

// Takes the action by value, so a caller can pass a table entry and keep its own copy.
DockError fails(Layout& l, Action a) {
  Layout before = l;
  auto r = apply_dock_action(l, std::move(a));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(l, before) << "a failed action must leave the layout unchanged";
  // An action that wrongly succeeds has no error to read, so a fixed code is returned. The
  // EXPECT_FALSE above has already recorded the failure.
  return r ? DockError::LimitExceeded : r.error();
}

void ok(Layout& l, Action a) {
  auto r = apply_dock_action(l, std::move(a));
  // ASSERT_TRUE returns from this helper only. The calling test carries on with its next step.
  ASSERT_TRUE(r.has_value()) << dock_error_text(r.error());
}

TEST(DockActions, WorkedExampleStepByStep) {
  Layout l = example_layout();

  // midi was the shown tab at index 1. Taking it out leaves clips alone, and the active index is
  // clamped to 0.
  ok(l, A{A::Float{midi, {100, 100, 400, 300}}});
  EXPECT_EQ(l, layout(hsplit(SplitSize::fixed_first(168), tabs({tracks}),
                             vsplit(SplitSize::fixed_second(346), tabs({canvas}), tabs({clips}, 0))),
                      {Floating{{midi}, 0, {100, 100, 400, 300}}}));

  // clips was the last panel of its group, so the vertical split collapses to canvas. In the
  // window clips is appended at index 1 and becomes the shown tab.
  ok(l, A{A::Move{clips, midi, Placement::tab()}});
  EXPECT_EQ(l, layout(hsplit(SplitSize::fixed_first(168), tabs({tracks}), tabs({canvas})),
                      {Floating{{midi, clips}, 1, {100, 100, 400, 300}}}));

  ok(l, A{A::Close{tracks}});
  EXPECT_EQ(l.root, tabs({canvas}));

  // The tree now holds only canvas, which accepts no tabs, so opening without an anchor finds no
  // group to join.
  EXPECT_EQ(fails(l, A{A::Open{tracks, std::nullopt}}), DockError::MissingDestination);

  ok(l, A{A::OpenAt{tracks, canvas, Placement::split(Zone::Left)}});
  EXPECT_EQ(l.root, hsplit(SplitSize::ratio(0.5f), tabs({tracks}), tabs({canvas})));

  // An empty path addresses the split at the root.
  ok(l, A{A::ResizeSplit{{}, SplitSize::fixed_first(168)}});
  EXPECT_EQ(l.root, hsplit(SplitSize::fixed_first(168), tabs({tracks}), tabs({canvas})));

  EXPECT_EQ(fails(l, A{A::Move{canvas, tracks, Placement::tab()}}), DockError::OperationNotAllowed);
}

TEST(DockActions, BuiltInRulesProtectTheDocumentView) {
  Layout l = example_layout();
  struct Case {
    const char* name;
    Action action;
  } refused[] = {
      {"move canvas", A{A::Move{canvas, tracks, Placement::split(Zone::Left)}}},
      {"float canvas", A{A::Float{canvas, {0, 0, 10, 10}}}},
      {"move floating canvas", A{A::MoveFloating{canvas, {0, 0, 10, 10}}}},
      {"close canvas", A{A::Close{canvas}}},
      {"tab onto canvas", A{A::Move{tracks, canvas, Placement::tab()}}},
      {"center onto canvas", A{A::Move{tracks, canvas, Placement::split(Zone::Center)}}},
      // Rules come before any search: tracks is placed and would only be activated.
      {"open beside canvas", A{A::Open{tracks, canvas}}},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Because a refused action leaves the layout unchanged, the cases can share one layout in any
    // order.
    EXPECT_EQ(fails(l, c.action), DockError::OperationNotAllowed);
  }
  // Placing a panel beside canvas is allowed; only joining its group is not. The new split takes
  // the place of the canvas group inside the vertical split.
  ok(l, A{A::Move{clips, canvas, Placement::split(Zone::Left)}});
  EXPECT_EQ(l.root, hsplit(SplitSize::fixed_first(168), tabs({tracks}),
                           vsplit(SplitSize::fixed_second(346),
                                  hsplit(SplitSize::ratio(0.5f), tabs({clips}), tabs({canvas})),
                                  tabs({midi}))));
}

TEST(DockActions, MoveChecksInOrder) {
  Layout l = example_layout();
  // memory is not in the layout at all, so this shows that moving a panel onto itself is refused
  // before the search for it.
  EXPECT_EQ(fails(l, A{A::Move{memory, memory, Placement::tab()}}),
            DockError::UnsupportedPlacement);
  EXPECT_EQ(fails(l, A{A::Move{tracks, memory, Placement::tab()}}), DockError::MissingDestination);
  EXPECT_EQ(fails(l, A{A::Move{memory, clips, Placement::tab()}}), DockError::MissingPanel);
  // before == the moved panel: no change when it already shares the group.
  Layout same = l;
  // The comparison covers the active index too: midi stays both in place and shown.
  ok(same, A{A::Move{midi, clips, Placement::tab(midi)}});
  EXPECT_EQ(same, l);
  EXPECT_EQ(fails(l, A{A::Move{tracks, clips, Placement::tab(tracks)}}),
            DockError::UnsupportedPlacement);
  // canvas is in the layout but not in the group of clips. The action refuses this, whereas
  // insert_entry called directly would append.
  EXPECT_EQ(fails(l, A{A::Move{tracks, clips, Placement::tab(canvas)}}),
            DockError::MissingDestination);
  // tracks lands at index 0 ahead of clips and is shown. Its old group is empty, so the horizontal
  // split collapses and the vertical one becomes the root.
  ok(l, A{A::Move{tracks, midi, Placement::tab(clips)}});
  EXPECT_EQ(l.root,
            vsplit(SplitSize::fixed_second(346), tabs({canvas}), tabs({tracks, clips, midi}, 0)));
}

TEST(DockActions, SideSplitIntoFloatingWindowIsRefusedWhole) {
  Layout l = layout(tabs({canvas, tracks}), {Floating{{memory}, 0, {0, 0, 100, 100}}});
  // The helper's comparison matters here: tracks must still be in the tree after the refusal, not
  // taken out and lost.
  EXPECT_EQ(fails(l, A{A::Move{tracks, memory, Placement::split(Zone::Left)}}),
            DockError::UnsupportedPlacement);
}

TEST(DockActions, OpenAndActivate) {
  Layout l = layout(vsplit(SplitSize::ratio(0.5f), tabs({canvas}),
                           Node::stack({{tracks, false, 40.0f}, {clips, true, std::nullopt}})),
                    {Floating{{memory, history}, 0, {0, 0, 100, 100}}});
  // tracks is already placed in a collapsed entry, so opening it expands that entry instead of
  // adding a second one.
  ok(l, A{A::Open{tracks, std::nullopt}});
  EXPECT_TRUE(find_stack_entry(*l.root, tracks)->open);
  ok(l, A{A::Activate{history}});
  EXPECT_EQ(l.floating[0].active, 1u);
  ok(l, A{A::Open{midi, clips}});  // appended as a last, expanded stack entry
  EXPECT_EQ(l.root->as_split()->second->as_stack()->entries.back(),
            (StackEntry{midi, true, std::nullopt}));
  Layout bare = layout(tabs({canvas}));
  EXPECT_EQ(fails(bare, A{A::Activate{midi}}), DockError::MissingPanel);
}

TEST(DockActions, OpenIntoEmptyTreeIgnoresFloatingWindows) {
  Layout l = layout(std::nullopt, {Floating{{memory}, 0, {0, 0, 100, 100}}});
  // With no tree, opening without an anchor creates a root group, even though a floating window
  // exists that could have taken the panel.
  ok(l, A{A::Open{canvas, std::nullopt}});
  EXPECT_EQ(l.root, tabs({canvas}));
  ok(l, A{A::Open{history, memory}});
  EXPECT_EQ(l.floating[0].panels, (std::vector<Panel>{memory, history}));
  EXPECT_EQ(l.floating[0].active, 1u);
}

TEST(DockActions, FloatOfLoneFloatingPanelMakesNewWindowAtEnd) {
  Layout l = layout(tabs({canvas}), {Floating{{memory}, 0, {0, 0, 100, 100}},
                                     Floating{{history}, 0, {5, 5, 50, 50}}});
  // The old window becomes empty and is dropped, so history slides to index 0 before the new
  // window is added at index 1. Window indexes do not survive such an action.
  ok(l, A{A::Float{memory, {1, 2, 3, 4}}});
  ASSERT_EQ(l.floating.size(), 2u);
  EXPECT_EQ(l.floating[0].panels, std::vector<Panel>{history});
  EXPECT_EQ(l.floating[1], (Floating{{memory}, 0, {1, 2, 3, 4}}));
}

TEST(DockActions, ResizeSplitValueAndPathRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SplitSize size;
    bool accepted;
  } cases[] = {
      {SplitSize::ratio(1.0f), true},           {SplitSize::fixed_first(1000000), true},
      {SplitSize::ratio(-0.0f), true},          {SplitSize::ratio(1.01f), false},
      {SplitSize::fixed_second(1000001), false}, {SplitSize::fixed_first(-1), false},
      {SplitSize::ratio(nan), false},
  };
  for (const auto& c : cases) {
    // A fresh layout for each case, because an accepted resize changes it.
    Layout l = example_layout();
    // The path {true} leads to the root's second child, the vertical split.
    auto r = apply_dock_action(l, A{A::ResizeSplit{{true}, c.size}});
    EXPECT_EQ(r.has_value(), c.accepted) << c.size.value;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), DockError::InvalidGeometry);
    }
  }
  Layout l = example_layout();
  // The path has 64 steps and the size is NaN, so the error code shows that path length is checked
  // before the value.
  EXPECT_EQ(fails(l, A{A::ResizeSplit{std::vector<bool>(64, false), SplitSize::ratio(nan)}}),
            DockError::LimitExceeded);
  // The root's first child is a tab group, so the path is short enough but does not end at a
  // split.
  EXPECT_EQ(fails(l, A{A::ResizeSplit{{false}, SplitSize::ratio(0.2f)}}),
            DockError::MissingDestination);
  // The second step already reaches the tab group of clips and midi, so the third has nowhere to
  // go.
  EXPECT_EQ(fails(l, A{A::ResizeSplit{{true, true, false}, SplitSize::ratio(0.2f)}}),
            DockError::MissingDestination);
}

TEST(DockActions, StackEntries) {
  Layout l = layout(hsplit(SplitSize::ratio(0.5f), tabs({canvas}),
                           Node::stack({{tracks, true, 80.0f}, {clips, true, std::nullopt}})));
  ok(l, A{A::SetStackOpen{tracks, false}});
  // Passing no height clears the stored 80, and the entry stays collapsed from the step before.
  ok(l, A{A::ResizeStack{tracks, std::nullopt}});
  EXPECT_EQ(*find_stack_entry(*l.root, tracks), (StackEntry{tracks, false, std::nullopt}));
  EXPECT_EQ(fails(l, A{A::ResizeStack{tracks, -1.0f}}), DockError::InvalidGeometry);
  // canvas is present, but in a tab group, so it has no stack entry to change.
  EXPECT_EQ(fails(l, A{A::SetStackOpen{canvas, true}}), DockError::MissingPanel);
  EXPECT_EQ(fails(l, A{A::ResizeStack{canvas, 10.0f}}), DockError::MissingPanel);
  // Moved from stack to stack, a panel keeps its state; through a tab group it
  // comes back expanded with no height.
  Layout two = layout(hsplit(SplitSize::ratio(0.5f), Node::stack({{tracks, false, 80.0f}}),
                             Node::stack({{clips, true, std::nullopt}})));
  ok(two, A{A::Move{tracks, clips, Placement::tab()}});
  // Taking tracks empties the first stack, so the split collapses and the remaining stack is the
  // root. Tab placement without a `before` panel appends at index 1.
  EXPECT_EQ(two.root->as_stack()->entries[1], (StackEntry{tracks, false, 80.0f}));
}

TEST(DockActions, InvalidInputRefusesEvenActivate) {
  Layout l = layout(tabs({canvas, canvas}));
  // The layout is checked before the action runs, so even an action that would move nothing
  // reports the repeated canvas.
  EXPECT_EQ(fails(l, A{A::Activate{canvas}}), DockError::DuplicatePanel);
}

TEST(DockActions, ResultBreakingDepthLimitIsRefused) {
  // 64 levels: a chain of splits whose deepest group holds tracks.
  Node n = tabs({tracks});
  // 63 splits above the innermost group make 64 levels. The side split below would push tracks to
  // level 65.
  for (int i = 0; i < 63; ++i) n = hsplit(SplitSize::ratio(0.5f), tabs({}), std::move(n));
  Layout l = layout(std::move(n));
  ASSERT_TRUE(l.is_valid());
  // Opening a panel that is not placed takes nothing out, so nothing is tidied.
  EXPECT_EQ(fails(l, A{A::OpenAt{memory, tracks, Placement::split(Zone::Left)}}),
            DockError::LimitExceeded);
}

TEST(DockPlacement, TakingFromTabListKeepsShownTab) {
  struct Case {
    std::vector<Panel> panels;
    std::uint64_t active;
    Panel take;
    std::uint64_t expected_active;
  } cases[] = {
      {{tracks, clips, midi}, 1, clips, 1},
      {{tracks, clips, midi}, 1, midi, 1},
      {{tracks, clips, midi}, 1, tracks, 0},
      {{tracks, clips}, 1, clips, 0},
  };
  for (const auto& c : cases) {
    // canvas fills the other half so that the split survives the removal and the group can still
    // be reached through it.
    Layout l = layout(hsplit(SplitSize::ratio(0.5f), tabs({canvas}), tabs(c.panels, c.active)));
    ASSERT_TRUE(l.take_panel(c.take));
    EXPECT_EQ(l.root->as_split()->second->as_tabs()->active, c.expected_active);
  }
}

TEST(DockPlacement, TakeTidiesTreeAndFloatingWindows) {
  // The second window has no panels, which is_valid would refuse. take_panel does no such check,
  // and the empty window serves to show when tidying happens.
  Layout l = layout(tabs({tracks}), {Floating{{memory}, 0, {0, 0, 10, 10}}, Floating{{}, 0, {}}});
  ASSERT_TRUE(l.take_panel(tracks));
  EXPECT_FALSE(l.root.has_value());
  EXPECT_EQ(l.floating.size(), 2u) << "a panel from the tree leaves floating windows alone";
  ASSERT_TRUE(l.take_panel(memory));
  EXPECT_TRUE(l.floating.empty());
}

TEST(DockPlacement, InsertPositions) {
  Layout l = layout(tabs({canvas}), {Floating{{tracks, clips}, 0, {0, 0, 10, 10}}});
  ASSERT_TRUE(l.insert_entry({midi, true, std::nullopt}, tracks, Placement::split(Zone::Center)));
  EXPECT_EQ(l.floating[0].panels, (std::vector<Panel>{tracks, midi, clips}));
  EXPECT_EQ(l.floating[0].active, 1u);
  // The window now holds tracks, midi, clips, so right after clips means index 3, the end.
  ASSERT_TRUE(l.insert_entry({memory, true, std::nullopt}, clips, Placement::split(Zone::Center)));
  EXPECT_EQ(l.floating[0].panels.back(), memory);
  ASSERT_TRUE(l.insert_entry({history, true, std::nullopt}, tracks, Placement::tab(canvas)));
  EXPECT_EQ(l.floating[0].panels.back(), history) << "before absent from the window: appended";

  Layout s = layout(Node::stack({{tracks, true, std::nullopt}}));
  // The entry is collapsed with height 9, and neither value survives: the side split puts midi
  // into a new tab group.
  ASSERT_TRUE(s.insert_entry({midi, false, 9.0f}, tracks, Placement::split(Zone::Left)));
  EXPECT_EQ(s.root, hsplit(SplitSize::ratio(0.5f), tabs({midi}),
                           Node::stack({{tracks, true, std::nullopt}})));
}

TEST(DockQueries, GroupsAndPanels) {
  Layout l = layout(hsplit(SplitSize::ratio(0.5f), hsplit(SplitSize::ratio(0.5f), tabs({}), Node::stack({})),
                           Node::stack({{clips, true, std::nullopt}})),
                    {Floating{{memory}, 0, {0, 0, 1, 1}}, Floating{{history}, 0, {0, 0, 1, 1}}});
  EXPECT_EQ(layout_panels(l), (std::vector<Panel>{clips, memory, history}));
  EXPECT_EQ(first_panel(*l.root), clips);
  EXPECT_TRUE(l.same_group(memory, memory));
  // tracks is not in the layout, so it does not even share a group with itself.
  EXPECT_FALSE(l.same_group(tracks, tracks));
  EXPECT_FALSE(l.same_group(memory, history));
  EXPECT_FALSE(l.same_group(clips, memory));
  EXPECT_NE(find_stack_entry(*l.root, clips), nullptr);
  EXPECT_EQ(find_stack_entry(*l.root, memory), nullptr);
  EXPECT_TRUE(layout_panels(Layout{}).empty());
  EXPECT_FALSE(Layout{}.contains(canvas));
}

TEST(DockQueries, PanelListIsCapped) {
  Layout l = layout(tabs(std::vector<Panel>(5000, tracks)), {Floating{{memory}, 0, {0, 0, 1, 1}}});
  auto panels = layout_panels(l);
  EXPECT_EQ(panels.size(), 4096u);
  // The tab group alone fills the cap, so the walk ends before the floating window and memory is
  // missing from the list.
  EXPECT_EQ(panels.back(), tracks);
}

}  // namespace
}  // namespace dock_actions_test
}  // namespace ostrel::ui
