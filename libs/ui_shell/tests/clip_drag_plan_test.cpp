// The cached plan of a clip move: reused while its inputs stay, rebuilt on
// a new target or revision; locked clips neither move nor anchor; Shuffle
// landing edges; a refused target track has no mapping; a move's ghost starts
// where the move puts the clip.
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/clip_drag_plan.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

namespace ostrel::ui_shell {
namespace clip_drag_plan_test {
namespace {

struct PlanSession {
  model::Session s;
  std::uint64_t a = 0, b = 0, c = 0;
  std::uint64_t c1 = 0, c2 = 0, c3 = 0;

  PlanSession() {
    a = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    b = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    c = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    c1 = clip(a, 1000, 500);
    c2 = clip(a, 3000, 500);
    c3 = clip(b, 200, 100);
  }
  std::uint64_t clip(std::uint64_t track, std::int64_t start, std::int64_t length) {
    model::Clip k;
    k.id = *s.new_id();
    k.start = start;
    k.length = length;
    s.track_by_id(track)->playlists[0].clips.push_back(k);
    return k.id;
  }
  model::Clip& find(std::uint64_t id) {
    for (auto& t : s.tracks)
      for (auto& k : t.playlists[0].clips)
        if (k.id == id) return k;
    throw std::logic_error("no clip");
  }
};

TEST(ClipDragPlan, ReusedUntilTargetOrRevisionChanges) {
  PlanSession p;
  WidgetMemory memory;
  const std::vector<std::uint64_t> ids{p.c1, p.c2};
  const auto first = clip_drag_plan(memory, p.s, 7, ids, p.a, p.a, 1200);
  EXPECT_EQ(clip_drag_plan(memory, p.s, 7, ids, p.a, p.a, 1200), first);  // same frame, same inputs
  ASSERT_TRUE(first->mapping.has_value());
  EXPECT_TRUE(first->mapping->empty());
  ASSERT_EQ(first->moving.size(), 2u);
  ASSERT_TRUE(first->anchor);
  EXPECT_EQ(first->anchor->id, p.c1);  // holds the grab position

  const auto other_row = clip_drag_plan(memory, p.s, 7, ids, p.a, p.b, 1200);
  EXPECT_NE(other_row, first);
  ASSERT_TRUE(other_row->mapping.has_value());
  EXPECT_EQ(*other_row->mapping, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{p.a, p.b}}));
  EXPECT_NE(clip_drag_plan(memory, p.s, 8, ids, p.a, p.b, 1200), other_row);  // the session changed
}

TEST(ClipDragPlan, LockedClipsStayAndNeverAnchor) {
  PlanSession p;
  WidgetMemory memory;
  p.find(p.c1).time_locked = true;
  // Grabbed on the locked clip: the anchor is the unlocked one with the
  // smallest start.
  auto plan = clip_drag_plan(memory, p.s, 1, {p.c1, p.c2}, p.a, p.a, 1200);
  ASSERT_EQ(plan->moving.size(), 1u);
  EXPECT_EQ(plan->moving[0].start, 3000);
  ASSERT_TRUE(plan->anchor);
  EXPECT_EQ(plan->anchor->id, p.c2);
  p.find(p.c2).edit_locked = true;
  plan = clip_drag_plan(memory, p.s, 2, {p.c1, p.c2}, p.a, p.a, 1200);
  EXPECT_TRUE(plan->moving.empty());
  EXPECT_FALSE(plan->anchor);
}

TEST(ClipDragPlan, ShuffleEdgesLeaveTheMovingClipsOut) {
  PlanSession p;
  WidgetMemory memory;
  p.s.edit.edit_mode = model::EditMode::Shuffle;
  auto plan = clip_drag_plan(memory, p.s, 1, {p.c2}, p.a, p.a, 3100);
  ASSERT_EQ(plan->shuffle.size(), 1u);
  EXPECT_EQ(plan->shuffle[0].track, p.a);
  EXPECT_EQ(plan->shuffle[0].block_start, 3000);
  EXPECT_EQ(std::count(plan->shuffle[0].edges.begin(), plan->shuffle[0].edges.end(), 3000), 0);
  // Over an empty track the block has no edges to land on.
  plan = clip_drag_plan(memory, p.s, 1, {p.c2}, p.a, p.c, 3100);
  ASSERT_TRUE(plan->mapping.has_value());
  ASSERT_EQ(plan->shuffle.size(), 1u);
  EXPECT_EQ(plan->shuffle[0].track, p.c);
  EXPECT_TRUE(plan->shuffle[0].edges.empty());
  // Outside Shuffle there are no entries.
  p.s.edit.edit_mode = model::EditMode::Slip;
  EXPECT_TRUE(clip_drag_plan(memory, p.s, 1, {p.c2}, p.a, p.c, 3100)->shuffle.empty());
}

// The ghost of a Shuffle move sits on the edge the release lands the block
// on, whether the block stays on its track or goes to an empty one.
TEST(ClipDragPlan, ShuffleGhostStartsWhereTheMoveLands) {
  PlanSession p;
  WidgetMemory memory;
  p.s.edit.edit_mode = model::EditMode::Shuffle;
  struct Case {
    std::uint64_t target;
    std::int64_t raw;
    std::int64_t lands;
  };
  // On its own track c2 (3000) pulled 1400 back lands on c1's end (1500),
  // pulled 1950 back on c1's start (1000); over an empty track it goes to 0.
  for (const Case& c : {Case{p.a, -1400, 1500}, Case{p.a, -1950, 1000}, Case{p.c, 500, 0}}) {
    auto plan = clip_drag_plan(memory, p.s, 1, {p.c2}, p.a, c.target, 3100);
    const std::int64_t delta = clip_drag_delta(plan.get(), p.s, p.a, c.raw, false);
    EXPECT_EQ(3000 + delta, c.lands) << c.raw;
  }
  // Outside Shuffle the ghost is the clip moved by the offset.
  p.s.edit.edit_mode = model::EditMode::Slip;
  auto plan = clip_drag_plan(memory, p.s, 1, {p.c2}, p.a, p.c, 3100);
  EXPECT_EQ(3000 + clip_drag_delta(plan.get(), p.s, p.a, -1234, false), 1766);
}

}  // namespace
}  // namespace clip_drag_plan_test
}  // namespace ostrel::ui_shell
