/*
 * Checks that a panel's place in a layout can be recorded, and that the panel can later be put
 * back there. location_of takes the record while the panel is still placed, a Close action removes
 * the panel, and restore_panel uses the record on the changed layout. Some tests compare the
 * result with the starting layout, others pin the record's fields for each kind of place. The
 * failure cases check the error and that the layout is left as it was.
 */
#include <gtest/gtest.h>

#include "dock_fixtures.hpp"

namespace ostrel::ui {
namespace dock_location_test {
namespace {

using namespace test;
using A = Action;

// A failed lookup returns an empty Location, which is also the correct answer for a panel alone in
// the tree. The EXPECT_TRUE is what tells the two apart.
Location where(const Layout& l, Panel p) {
  auto r = l.location_of(p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : dock_error_text(r.error()));
  return r ? *r : Location{};
}

// Closes `p` after remembering its place, then restores it.
Layout close_and_restore(Layout l, Panel p) {
  // Must come before the Close: once the panel is gone, location_of reports MissingPanel. The
  // layout is a copy, so the caller's one stays available for comparison.
  Location loc = where(l, p);
  EXPECT_TRUE(apply_dock_action(l, A{A::Close{p}}));
  auto r = l.restore_panel(p, loc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : dock_error_text(r.error()));
  return l;
}

TEST(DockLocation, WorkedExample) {
  Layout start = example_layout();
  // tracks has one side of a split to itself, so its place is given relative to the other side:
  // left of canvas, 168 wide, with the other side's panels as siblings. The sibling list lets a
  // restore detect that this side has changed.
  Location tracks_loc = where(start, tracks);
  EXPECT_EQ(tracks_loc, (Location{std::nullopt, canvas, Placement::split(Zone::Left),
                                  SplitSize::fixed_first(168), std::nullopt,
                                  {canvas, clips, midi}}));
  EXPECT_EQ(close_and_restore(start, tracks), start);

  // midi shares a tab group with clips, so the neighbour is enough: no size and no siblings. An
  // empty tab placement means the end of the group.
  Location midi_loc = where(start, midi);
  EXPECT_EQ(midi_loc, (Location{std::nullopt, clips, Placement::tab(), std::nullopt,
                                std::nullopt, {}}));
  EXPECT_EQ(close_and_restore(start, midi), start);
}

// Goes through the kinds of place one by one, checking which fields each of them fills.
TEST(DockLocation, KindsOfPlace) {
  Layout l = layout(
      vsplit(SplitSize::fixed_second(300), hsplit(SplitSize::ratio(0.3f), tabs({canvas}),
                                                  Node::stack({{tracks, false, 50.0f},
                                                               {clips, true, std::nullopt}})),
             Node::stack({{midi, false, 70.0f}})),
      {Floating{{memory}, 0, {1, 2, 300, 400}}});
  // Alone in a floating window.
  EXPECT_EQ(where(l, memory), (Location{Rect{1, 2, 300, 400}, std::nullopt, Placement::tab(),
                                        std::nullopt, std::nullopt, {}}));
  // In a stack with others: tab place plus the entry's state.
  EXPECT_EQ(where(l, tracks), (Location{std::nullopt, clips, Placement::tab(clips), std::nullopt,
                                        StackState{false, 50.0f}, {}}));
  // Alone in a stack on the second side of a vertical split.
  EXPECT_EQ(where(l, midi),
            (Location{std::nullopt, canvas, Placement::split(Zone::Bottom),
                      SplitSize::fixed_second(300), StackState{false, 70.0f},
                      {canvas, tracks, clips}}));
  // A stack group that stood alone comes back as a one-entry stack.
  EXPECT_EQ(close_and_restore(l, midi), l);
  // Equality holds because memory had the single floating window; a restored window goes to the
  // end of the list.
  EXPECT_EQ(close_and_restore(l, memory), l);
  // Alone in the tree.
  Layout solo = layout(tabs({canvas}));
  // With nothing else in the tree there is no anchor, size or sibling to record.
  EXPECT_EQ(where(solo, canvas), Location{});
  EXPECT_EQ(solo.location_of(tracks).error(), DockError::MissingPanel);
}

TEST(DockLocation, EmptyOtherSideDefersToNextSplit) {
  // The inner split's other side is an empty group and offers no panel to anchor on. The search
  // goes up to the outer split, so the record says right of canvas with the outer size of 100, and
  // the inner ratio of 0.5 is not kept.
  Layout l = layout(hsplit(SplitSize::fixed_first(100), tabs({canvas}),
                           vsplit(SplitSize::ratio(0.5f), tabs({}), tabs({tracks}))));
  EXPECT_EQ(where(l, tracks), (Location{std::nullopt, canvas, Placement::split(Zone::Right),
                                        SplitSize::fixed_first(100), std::nullopt, {canvas}}));
}

TEST(DockLocation, LoneFloatingPanelReturnsInNewWindowAtEnd) {
  Layout l = layout(tabs({canvas}), {Floating{{memory}, 0, {1, 1, 50, 50}},
                                     Floating{{history}, 0, {2, 2, 60, 60}}});
  Location loc = where(l, memory);
  ASSERT_TRUE(apply_dock_action(l, A{A::Close{memory}}));
  ASSERT_TRUE(l.restore_panel(memory, loc));
  ASSERT_EQ(l.floating.size(), 2u);
  // The window's index is not part of the record: memory was in window 0 and comes back in window
  // 1, with its old rect.
  EXPECT_EQ(l.floating[1], (Floating{{memory}, 0, {1, 1, 50, 50}}));
}

TEST(DockLocation, SharedFloatingWindow) {
  Layout l = layout(tabs({canvas}), {Floating{{memory, history, tracks}, 0, {1, 1, 50, 50}}});
  Location loc = where(l, history);
  // The anchor is the neighbour before the panel, while the placement names the one after it, so
  // history returns between memory and tracks.
  EXPECT_EQ(loc.anchor, memory);
  EXPECT_EQ(loc.placement, Placement::tab(tracks));
  ASSERT_TRUE(apply_dock_action(l, A{A::Close{history}}));
  // Moving the window between close and restore shows that the anchor finds it, and that its
  // current rect is kept over the old one. The restored panel also becomes the active tab, index
  // 1.
  ASSERT_TRUE(apply_dock_action(l, A{A::MoveFloating{memory, {9, 9, 90, 90}}}));
  ASSERT_TRUE(l.restore_panel(history, loc));
  EXPECT_EQ(l.floating[0], (Floating{{memory, history, tracks}, 1, {9, 9, 90, 90}}));

  // Anchor no longer floating: MissingDestination, even though it is placed.
  Layout moved = layout(tabs({canvas, memory}), {Floating{{tracks}, 0, {1, 1, 5, 5}}});
  Layout before = moved;
  EXPECT_EQ(moved.restore_panel(history, loc).error(), DockError::MissingDestination);
  EXPECT_EQ(moved, before);
}

TEST(DockLocation, RestoreFailures) {
  Layout l = example_layout();
  Location tracks_loc = where(l, tracks);
  ASSERT_TRUE(apply_dock_action(l, A{A::Close{tracks}}));
  const Layout closed = l;

  struct Case {
    const char* name;
    Layout layout;
    Panel panel;
    Location loc;
    DockError expected;
  };
  // The next records each spoil one thing in a valid location, so that a row can aim at a single
  // check.
  Location twice = tracks_loc;
  twice.sibling = {canvas, clips, clips};
  Location no_anchor_in_siblings = tracks_loc;
  no_anchor_in_siblings.sibling = {clips, midi};
  // The 4097 entries also repeat clips and leave out the anchor. Expecting LimitExceeded shows
  // that the length is checked before the contents.
  Location huge = tracks_loc;
  huge.sibling.assign(4097, clips);
  // A ratio may not exceed 1. The first row uses this record with a panel that is still placed,
  // which shows that DuplicatePanel is reported before the size is looked at.
  Location bad_size = tracks_loc;
  bad_size.size = SplitSize::ratio(3);
  // The anchor clips is present, but history, the tab to insert before, is not in its group.
  Location gone_before{std::nullopt, clips, Placement::tab(history), std::nullopt, std::nullopt, {}};
  // Opening memory beside clips adds a panel to the side tracks was split from, so the recorded
  // siblings no longer match.
  Layout grown = closed;
  ASSERT_TRUE(apply_dock_action(grown, A{A::Open{memory, clips}}));
  Case cases[] = {
      {"already placed", example_layout(), tracks, bad_size, DockError::DuplicatePanel},
      {"bad size", closed, tracks, bad_size, DockError::InvalidGeometry},
      {"sibling twice", closed, tracks, twice, DockError::UnsupportedPlacement},
      {"anchor not a sibling", closed, tracks, no_anchor_in_siblings,
       DockError::UnsupportedPlacement},
      {"4097 siblings", closed, tracks, huge, DockError::LimitExceeded},
      {"siblings changed", grown, tracks, tracks_loc, DockError::MissingDestination},
      {"before closed", closed, memory, gone_before,
       DockError::MissingDestination},
      {"no anchor into a tree", closed, memory, Location{}, DockError::MissingDestination},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, because a failed restore must leave the layout exactly as it found
    // it.
    Layout before = c.layout;
    auto r = c.layout.restore_panel(c.panel, c.loc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(c.layout, before);
  }
  // The same empty location that fails against an existing tree works here: with no root, the
  // panel becomes the root in a tab group of its own.
  Layout empty;
  ASSERT_TRUE(empty.restore_panel(memory, Location{}));
  EXPECT_EQ(empty.root, tabs({memory}));
}

}  // namespace
}  // namespace dock_location_test
}  // namespace ostrel::ui
