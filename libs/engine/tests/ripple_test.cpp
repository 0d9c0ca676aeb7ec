// Playlist range primitives and Shuffle's ripple, room and close-up.
#include <gtest/gtest.h>

#include <random>

#include "edit_session.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/ripple.hpp"

namespace ripple_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::offset_of;
using ostrel::engine::testing::Spans;
namespace model = ostrel::model;

// The clip covers 500 to 2500 and the range 1000 to 2000 lies inside it. The copy therefore starts
// at 0, measured from the start of the range, and its source offset grows by the 500 frames cut
// off in front. Both edges are cuts, so both fades go. A range that holds the whole clip keeps the
// fades.
TEST(RangePrimitives, CopyRangeCutsToTheRangeAndKeepsIds) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(100000);
  model::Clip& c = es.add(t, 500, 2000, src, 0);
  c.fade_in.len = 100;
  c.fade_out.len = 100;
  std::uint64_t id = c.id;
  auto copy = copy_range(es.s, t, 1000, 2000);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].id, id);
  EXPECT_EQ(copy[0].start, 0);
  EXPECT_EQ(copy[0].length, 1000);
  EXPECT_EQ(copy[0].fade_in.len, 0);
  EXPECT_EQ(copy[0].fade_out.len, 0);
  EXPECT_EQ(offset_of(copy[0]), 500);
  auto whole = copy_range(es.s, t, 0, 5000);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].start, 500);
  EXPECT_EQ(whole[0].fade_out.len, 100);
}

// The clips cover 0 to 1000 and 200 to 1200, so a cut at 500 goes through both and draws two ids.
// The left pieces keep the old ids, and the right pieces, told apart by their lengths of 500 and
// 700, get the new ones.
TEST(RangePrimitives, OverlappingCutsDrawIdsFromTheEnd) {
  EditSession es;
  auto t = es.track();
  auto a = es.add(t, 0, 1000).id;
  auto b = es.add(t, 200, 1000).id;
  std::uint64_t n = es.s.next_id;
  EXPECT_EQ(split_clips_at(es.s, t, 0), 0u);  // at a start: nothing, no ids drawn
  EXPECT_EQ(es.s.next_id, n);
  EXPECT_EQ(split_clips_at(es.s, t, 500), 2u);
  const auto& clips = es.clips(t);
  ASSERT_EQ(clips.size(), 4u);
  // The earlier clip in playlist order gets N+1, the later N.
  for (const auto& c : clips) {
    if (c.start == 500 && c.length == 500) {
      EXPECT_EQ(c.id, n + 1);
    }
    if (c.start == 500 && c.length == 700) {
      EXPECT_EQ(c.id, n);
    }
  }
  EXPECT_EQ(clips[0].id, a);
  EXPECT_EQ(clips[1].id, b);
}

namespace {

// Cutting at one position as a rebuild of the playlist: the first clip cut
// takes the largest of the ids drawn for this position.
std::size_t reference_split(model::Session& s, std::uint64_t track, std::int64_t at) {
  auto& clips = s.track_by_id(track)->playlists[0].clips;
  std::size_t n = 0;
  // Both comparisons are strict, so a cut at the very start or end of a clip does nothing and no
  // piece of length zero arises.
  for (const auto& c : clips) n += (c.start < at && at < c.end()) ? 1 : 0;
  std::vector<std::uint64_t> ids;
  // All ids for this position are drawn before any clip is cut. They rise in the list, so taking
  // them from the back gives the first clip the largest.
  for (std::size_t i = 0; i < n; ++i) ids.push_back(*s.new_id());
  std::vector<model::Clip> out;
  for (const auto& c : clips) {
    if (!(c.start < at && at < c.end())) {
      out.push_back(c);
      continue;
    }
    auto pieces = split_clip(c, at, ids.back(), s.tempo, s.sample_rate);
    // The new id goes to the right piece, which needs its own copy of the effects because these
    // are kept in the edit state under the clip's id and not in the clip.
    copy_clip_effects(s.edit, c.id, ids.back());
    ids.pop_back();
    out.push_back(pieces->first);
    out.push_back(pieces->second);
  }
  // The playlist is replaced only after the loop, which still reads the old clips, and then
  // sorted, since right pieces of overlapping clips may come out of order.
  clips = out;
  model::sort_clips(clips);
  return n;
}

}  // namespace

// Compares the cutting of many positions at once with the plain reference above on random
// playlists. The fixed seed makes a failing round repeatable.
TEST(RangePrimitives, OnePassCutsEqualCuttingPositionByPosition) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    EditSession es;
    auto t = es.track();
    for (int i = 0; i < 6; ++i) {
      auto& c = es.add(t, static_cast<std::int64_t>(rng() % 5000), 1 + static_cast<std::int64_t>(rng() % 3000));
      // Each clip's gain equals its id, so effects copied from the wrong clip would show up in the
      // comparison.
      es.s.edit.values["clip_fx." + std::to_string(c.id) + ".gain"] = static_cast<double>(c.id);
    }
    std::vector<std::int64_t> cuts;
    for (int i = 0; i < 8; ++i) cuts.push_back(static_cast<std::int64_t>(rng() % 8000));
    // The reference draws ids position by position, so the order of the cuts decides which piece
    // gets which id. A position that occurs twice cuts nothing the second time, as it is then the
    // edge of a piece.
    std::sort(cuts.begin(), cuts.end());
    model::Session one = es.s, many = es.s;
    std::size_t a = split_clips_at_positions(one, t, cuts);
    std::size_t b = 0;
    for (auto x : cuts) b += reference_split(many, t, x);
    ASSERT_EQ(a, b);
    // Comparing whole sessions covers the ids and the clip effects as well as the positions of the
    // pieces.
    ASSERT_EQ(one, many) << "round " << round;
  }
}

// Mend (issue 28): pieces and copies with new ids carry the clip effects and their bypass flag.
TEST(RangePrimitives, PiecesKeepTheirClipEffects) {
  EditSession es;
  auto t = es.track();
  auto id = es.add(t, 0, 1000).id;
  es.s.edit.values["clip_fx." + std::to_string(id) + ".eq_gain"] = 3.0;
  es.s.edit.flags.insert("clip_fx.bypass." + std::to_string(id));
  split_clips_at(es.s, t, 400);
  std::uint64_t right = es.clips(t)[1].id;
  EXPECT_EQ(es.s.edit.values.at("clip_fx." + std::to_string(right) + ".eq_gain"), 3.0);
  EXPECT_TRUE(es.s.edit.has_flag("clip_fx.bypass." + std::to_string(right)));

  // The copied clip still carries its old id, which leads the paste to the effects it must copy to
  // the newly drawn id.
  auto pasted = paste_clips(es.s, t, 5000, copy_range(es.s, t, 0, 400), 400, false);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(es.s.edit.values.at("clip_fx." + std::to_string(pasted->front()) + ".eq_gain"), 3.0);
  // The last argument, false here, pastes the clip without its effects.
  auto dry = paste_clips(es.s, t, 8000, copy_range(es.s, t, 0, 400), 400, false, false);
  EXPECT_FALSE(es.s.edit.values.count("clip_fx." + std::to_string(dry->front()) + ".eq_gain"));
}

TEST(RangePrimitives, ClearRangeAndPlaceClip) {
  EditSession es;
  auto t = es.track();
  auto id = es.add(t, 0, 3000).id;
  std::uint64_t n = es.s.next_id;
  // An empty range removes nothing and draws no id either, otherwise the first id drawn below
  // would not be n.
  EXPECT_TRUE(clear_range(es.s, t, 1000, 1000).empty());
  auto removed = clear_range(es.s, t, 1000, 2000);
  ASSERT_EQ(removed.size(), 1u);
  // Removed clips are returned with starts measured from the start of the range, so the piece at
  // 1000 comes back at 0.
  EXPECT_EQ(removed[0].start, 0);
  EXPECT_EQ(removed[0].id, n);  // the middle piece, cut first
  EXPECT_EQ(es.spans(t), (Spans{{0, 1000}, {2000, 3000}}));
  EXPECT_EQ(es.clips(t)[0].id, id);
  EXPECT_EQ(es.clips(t)[1].id, n + 1);

  model::Clip c;
  c.id = 99;
  c.start = 500;
  c.length = 200;
  place_clip(es.s, t, c);
  // The placed clip takes 500 to 700 for itself. The clip beneath is cut there and keeps 0 to 500
  // and 700 to 1000, while the one at 2000 is not touched.
  EXPECT_EQ(es.spans(t), (Spans{{0, 500}, {500, 700}, {700, 1000}, {2000, 3000}}));
}

// Notes are counted in ticks from the start of their clip, so moving the start alone would shift
// the music. The start moves by 24000 frames, half a second or one beat, which is 960 ticks. The
// note at 480 then lies before the clip and is dropped, and the one at 1200 becomes 240.
TEST(RangePrimitives, TicksRebaseAfterAStartMove) {
  EditSession es;
  auto t = es.track(model::TrackKind::Midi);
  model::Clip c = es.midi(t, 0, 96000, {{60, 100, 0, 0, 480, 100}, {62, 100, 0, 0, 1200, 100}});
  c.start = 24000;  // 960 ticks later at 120 bpm, 48 kHz
  ticks_to_seconds(c, 0, es.s.tempo, es.s.sample_rate);
  const auto& notes = std::get<model::MidiContent>(c.content).sequence.notes;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].start, 240);
}

TEST(Ripple, ClearWithRippleClosesTheGapAndMovesAutomation) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  es.add(t, 1000, 1000);
  es.add(t, 5000, 500);
  auto& lane = es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::volume());
  // Every point gets a value of its own, made from its position.
  for (std::int64_t at : {500, 1500, 2000, 6000}) lane.set_point(at, -static_cast<float>(at) / 1000);
  clear_range(es.s, t, 1000, 2000, true);
  // The clip at 1000 is removed and the one at 5000 moves back by the 1000 frames cleared, to
  // 4000. The automation point at 6000 goes along to 5000.
  EXPECT_EQ(es.spans(t), (Spans{{0, 1000}, {4000, 4500}}));
  const auto& pts = es.s.track_by_id(t)->automation[0].points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].at, 500);
  EXPECT_EQ(pts[1].at, 1000);  // the point at 2000 moved; 1500 was deleted
  EXPECT_EQ(pts[2].at, 5000);

  // With this off the clips still close up, from 4000 to 3000, but the automation stays where it
  // is: even the point at 500, inside the cleared range, survives.
  es.s.edit.automation_follows_edit = false;
  clear_range(es.s, t, 0, 1000, true);
  EXPECT_EQ(es.spans(t), (Spans{{3000, 3500}}));
  EXPECT_EQ(es.s.track_by_id(t)->automation[0].points[0].at, 500);
}

TEST(Ripple, LockedClipsStopTheRippleAndFirstClipNeverCrossesZero) {
  EditSession es;
  auto t = es.track();
  es.add(t, 1500, 100);
  es.add(t, 3000, 100).time_locked = true;
  es.add(t, 4000, 100);
  // The clip at 1500 moves to 500. The locked clip at 3000 ends the band that may move, so the
  // clip at 4000 stays too although it is not locked itself, and the limit tells the caller where
  // the band ended.
  auto r = ripple_clips_after(es.s, t, 1000, -1000);
  EXPECT_EQ(r.applied, -1000);
  EXPECT_EQ(r.limit, 3000);
  EXPECT_EQ(es.spans(t), (Spans{{500, 600}, {3000, 3100}, {4000, 4100}}));
  // The full shift would put the clip at 500 on -500, so the shift is shortened to what brings it
  // to 0. Callers must use the applied amount and not the one they asked for.
  r = ripple_clips_after(es.s, t, 300, -1000);
  EXPECT_EQ(r.applied, -500);
  EXPECT_EQ(es.spans(t)[0].first, 0);
  r = ripple_clips_after(es.s, t, 5000, -100);  // nothing in the band
  EXPECT_EQ(r.applied, 0);
}

TEST(Ripple, ShiftedAutomationKeepsTheFirstOfCollidingPoints) {
  EditSession es;
  auto t = es.track();
  auto& lane = es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::volume());
  lane.points = {{100, -1.0f}, {1100, -2.0f}, {2100, -3.0f}};
  // A locked clip at 2000 stops the move: 1100 lands on the point at 2100.
  shift_automation_after(es.s, t, 1000, 1000, 2000);
  // The point at 2100 lies past the limit and does not move, yet it is the one that goes: of two
  // points on one position the earlier in the lane is kept, so the value is -2.
  ASSERT_EQ(lane.points.size(), 2u);
  EXPECT_EQ(lane.points[1].at, 2100);
  EXPECT_EQ(lane.points[1].value, -2.0f);
  shift_automation_after(es.s, t, 1000, 0, 2000);  // no delta: nothing
  EXPECT_EQ(lane.points.size(), 2u);
}

// Room is made by cutting the clip under the position and moving what follows. Two clips
// overlapping at 1500 form a crossfade and are refused, unless the length is 0, which changes
// nothing. A locked clip at 1200 leaves 200 frames after 1000, so 200 fits and 500 does not. A
// locked clip lying across the position leaves no room even for one frame.
TEST(Ripple, MakeRoomRefusesCrossfadesAndLockedClips) {
  struct Row {
    Spans clips;
    std::vector<bool> locked;
    std::int64_t at, length;
    std::string error;
    Spans after;
  } rows[] = {
      {{{0, 2000}, {1000, 3000}}, {false, false}, 1500, 100, "can't make room inside a crossfade", {}},
      {{{0, 2000}, {1000, 3000}}, {false, false}, 1500, 0, "", {{0, 2000}, {1000, 3000}}},
      {{{0, 2000}}, {false}, 1000, 500, "", {{0, 1000}, {1500, 2500}}},
      {{{1200, 1300}}, {true}, 1000, 500, "not enough room before a locked clip", {}},
      {{{1200, 1300}}, {true}, 1000, 200, "", {{1200, 1300}}},
      {{{900, 1100}}, {true}, 1000, 1, "not enough room before a locked clip", {}},
  };
  for (const auto& row : rows) {
    EditSession es;
    auto t = es.track();
    for (std::size_t i = 0; i < row.clips.size(); ++i) {
      es.add(t, row.clips[i].first, row.clips[i].second - row.clips[i].first).edit_locked = row.locked[i];
    }
    auto before = es.s;
    auto r = make_room_at(es.s, t, row.at, row.length);
    if (!row.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
      // A refusal must come before any change, so not even an id may have been drawn or a clip
      // cut.
      EXPECT_EQ(es.s, before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(es.spans(t), row.after);
    }
  }
}

TEST(Ripple, SweepClosesUpAndClipEdgesSnap) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 100);
  auto y = es.add(t, 100, 100).id;
  es.add(t, 200, 100);
  std::unordered_set<std::uint64_t> taken{y};
  // The edges are those left once the gap of the taken clip is closed: the third clip moves to 100
  // to 200, so 300, its old end, is no longer an edge.
  EXPECT_EQ(clip_edges(es.s, t, taken), (std::vector<std::int64_t>{0, 100, 200}));
  EXPECT_EQ(nearest_clip_edge(es.s, t, 150, {}), 100);  // tie: the earlier
  EXPECT_EQ(nearest_clip_edge(es.s, t, 151, {}), 200);

  auto spans = clip_spans(es.clips(t));
  auto [gaps, staying] = sweep_clip_spans(spans, taken);
  ASSERT_EQ(gaps.size(), 1u);
  // Taking out 100 to 200 lets the following clip move back by 100, so it starts at 100, where the
  // taken one was.
  EXPECT_EQ(gaps[0].shift, -100);
  ASSERT_EQ(staying.size(), 2u);
  EXPECT_EQ(staying[1].start, 100);

  // A locked clip after the taken one keeps the gap open.
  spans[2].locked = true;
  std::tie(gaps, staying) = sweep_clip_spans(spans, taken);
  // The gap is still reported, but with a shift of 0, and the locked clip stays at 200.
  EXPECT_EQ(gaps[0].shift, 0);
  EXPECT_EQ(staying[1].start, 200);

  EditSession empty;
  // A playlist without clips offers no edges, and the answer is then 0, whatever the position.
  EXPECT_EQ(nearest_clip_edge(empty.s, empty.track(), 500, {}), 0);
}
}  // namespace ripple_test
