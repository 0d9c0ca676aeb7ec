/*
 * Runs is_valid over a table of small and very large layouts and compares the error, or its
 * absence. The builders chain and nodes produce trees that reach one limit while staying clear of
 * the others, and win builds floating windows. Rows sit on both sides of a limit where possible,
 * and some break two rules at once to fix which error is reported first.
 */
#include <limits>

#include <gtest/gtest.h>

#include "dock_fixtures.hpp"

namespace ostrel::ui {
namespace dock_validity_test {
namespace {

using namespace test;

// NaN compares false with everything, so a range check written as "below or above" would let it
// through. The NaN rows guard against that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A chain of `levels` levels: splits down the second side, empty tab groups
// on the first, the last level a group holding tracks.
Node chain(int levels) {
  // This group is level 1 and the loop adds one split per further level: chain(64) is 63 splits
  // above one group, 127 nodes, far below the node limit.
  Node n = tabs({tracks});
  for (int i = 1; i < levels; ++i) n = hsplit(SplitSize::ratio(0.5f), tabs({}), std::move(n));
  return n;
}

// A balanced-ish tree of exactly `count` nodes (count odd), empty leaves.
Node nodes(int count) {
  if (count == 1) return tabs({});
  int rest = count - 1;
  // Forcing the left count to be odd keeps both halves odd, since the rest is even. For 5 nodes:
  // rest 4, left 3, right 1. An even count would never reach the base case on one side. Halving
  // keeps the tree shallow, 14 levels for 8193 nodes, so the depth limit stays out of play.
  int left = (rest / 2) | 1;
  return hsplit(SplitSize::ratio(0.5f), nodes(left), nodes(rest - left));
}

// Turns the result around: no value means valid, so a table row can hold either outcome in one
// field.
std::optional<DockError> check(const Layout& l) {
  auto r = l.is_valid();
  if (r) return std::nullopt;
  return r.error();
}

// Takes the rect before the active index, the reverse of Floating's own order, because rows vary
// the rect more often.
Floating win(std::vector<Panel> panels, Rect rect = {0, 0, 100, 100}, std::uint64_t active = 0) {
  return Floating{std::move(panels), active, rect};
}

TEST(DockValidity, Limits) {
  // Windows need distinct panels to be valid, so the window count is checked
  // on empty ones: 4096 pass the count and fail on their content, 4097 fail
  // the count before anything else is looked at.
  std::vector<Floating> many(4096, win({}, {0, 0, 1, 1}));
  std::vector<Floating> too_many(4097, win({}));
  std::optional<DockError> none;
  // Bounds are inclusive: ratios 0, -0.0 and 1 pass, while 1.0000001, the next float above 1,
  // fails. A stack height may be 0, but a window's width may not. Empty groups are valid in the
  // tree with active 0, whereas a window needs a panel. Limits come before other errors: 4097
  // copies of tracks in one group give LimitExceeded, not DuplicatePanel, and a bad size is
  // reported before a duplicate.
  struct Case {
    const char* name;
    Layout layout;
    std::optional<DockError> expected;
  } cases[] = {
      {"empty", Layout{}, none},
      {"only floating", layout(std::nullopt, {win({memory})}), none},
      {"64 levels", layout(chain(64)), none},
      {"65 levels", layout(chain(65)), DockError::LimitExceeded},
      {"8191 nodes", layout(nodes(8191)), none},
      {"8193 nodes", layout(nodes(8193)), DockError::LimitExceeded},
      {"4097 windows", layout(std::nullopt, too_many), DockError::LimitExceeded},
      {"4096 empty windows", layout(std::nullopt, many), DockError::InvalidGeometry},
      {"empty tabs active 0", layout(tabs({}, 0)), none},
      {"empty tabs active 1", layout(tabs({}, 1)), DockError::ActiveTabOutOfBounds},
      {"tabs active past end", layout(tabs({tracks}, 1)), DockError::ActiveTabOutOfBounds},
      {"empty stack", layout(Node::stack({})), none},
      {"floating without panels", layout(std::nullopt, {win({})}), DockError::InvalidGeometry},
      {"floating active past end", layout(std::nullopt, {win({memory}, {0, 0, 1, 1}, 1)}),
       DockError::ActiveTabOutOfBounds},
      {"ratio 0", layout(hsplit(SplitSize::ratio(0), tabs({}), tabs({}))), none},
      {"ratio -0.0", layout(hsplit(SplitSize::ratio(-0.0f), tabs({}), tabs({}))), none},
      {"ratio 1.0", layout(hsplit(SplitSize::ratio(1.0f), tabs({}), tabs({}))), none},
      {"ratio 1.0000001", layout(hsplit(SplitSize::ratio(1.0000001f), tabs({}), tabs({}))),
       DockError::InvalidGeometry},
      {"ratio NaN", layout(hsplit(SplitSize::ratio(kNaN), tabs({}), tabs({}))),
       DockError::InvalidGeometry},
      {"fixed inf", layout(hsplit(SplitSize::fixed_first(kInf), tabs({}), tabs({}))),
       DockError::InvalidGeometry},
      {"fixed second 1e6", layout(hsplit(SplitSize::fixed_second(1e6f), tabs({}), tabs({}))), none},
      {"rect at bounds", layout(std::nullopt, {win({memory}, {-1e6f, 1e6f, 1, 1})}), none},
      {"rect width 0", layout(std::nullopt, {win({memory}, {0, 0, 0, 1})}),
       DockError::InvalidGeometry},
      {"rect negative height", layout(std::nullopt, {win({memory}, {0, 0, 1, -1})}),
       DockError::InvalidGeometry},
      {"rect x NaN", layout(std::nullopt, {win({memory}, {kNaN, 0, 1, 1})}),
       DockError::InvalidGeometry},
      {"stack height 0", layout(Node::stack({{tracks, true, 0.0f}})), none},
      {"stack height -1", layout(Node::stack({{tracks, true, -1.0f}})), DockError::InvalidGeometry},
      {"panel in two groups", layout(hsplit(SplitSize::ratio(0.5f), tabs({tracks}), tabs({tracks}))),
       DockError::DuplicatePanel},
      {"panel in group and window", layout(tabs({memory}), {win({memory})}),
       DockError::DuplicatePanel},
      {"panel twice in a group", layout(tabs({clips, clips})), DockError::DuplicatePanel},
      {"bad size before duplicate",
       layout(hsplit(SplitSize::ratio(2), tabs({tracks}), tabs({tracks}))),
       DockError::InvalidGeometry},
      {"too deep before bad rect", layout(chain(65), {win({memory}, {0, 0, 0, 0})}),
       DockError::LimitExceeded},
      {"group over 4096", layout(tabs(std::vector<Panel>(4097, tracks))),
       DockError::LimitExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.layout), c.expected);
  }
}

}  // namespace
}  // namespace dock_validity_test
}  // namespace ostrel::ui
