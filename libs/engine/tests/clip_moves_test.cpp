// Moving clips by a delta and across tracks.
#include "ostrel/engine/clip_moves.hpp"

#include <gtest/gtest.h>

#include "edit_session.hpp"

namespace clip_moves_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::Spans;
namespace model = ostrel::model;
using K = model::TrackKind;

// The move is a number of rows, taken from the two tracks given and applied to the track of each
// listed clip: t2 to t1 is one row up, so b on t3 goes to t2. One clip without a target row
// refuses the move for all of them.
TEST(ClipMoves, TrackMapFollowsRowsAndRefusesImpossibleTargets) {
  EditSession es;
  auto t1 = es.track(), t2 = es.track(), t3 = es.track(), t4 = es.track();
  auto a = es.add(t2, 0, 100).id;
  auto b = es.add(t3, 0, 100).id;
  std::uint64_t one[] = {a};
  auto map = check_clip_move_tracks(es.s, one, t2, t4);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (TrackMap{{t2, t4}}));
  std::uint64_t both[] = {a, b};
  EXPECT_FALSE(check_clip_move_tracks(es.s, both, t2, t4));  // b would need a fifth row
  EXPECT_EQ(*check_clip_move_tracks(es.s, both, t2, t1), (TrackMap{{t2, t1}, {t3, t2}}));

  // Having a row to land on is not enough, the track kind must suit the clip too: a MIDI clip may
  // go one row down to the instrument track but not two rows down to the aux track.
  EditSession kinds;
  auto midi = kinds.track(K::Midi), inst = kinds.track(K::Instrument), aux = kinds.track(K::Aux);
  auto m = kinds.midi(midi, 0, 100, {}).id;
  std::uint64_t ids[] = {m};
  EXPECT_TRUE(check_clip_move_tracks(kinds.s, ids, midi, inst));
  EXPECT_FALSE(check_clip_move_tracks(kinds.s, ids, midi, aux));
}

TEST(ClipMoves, HiddenTracksCountWhenAnInvolvedTrackIsHidden) {
  EditSession es;
  auto folder = es.track(K::Folder);
  auto inner = es.track();
  auto below = es.track();
  auto last = es.track();
  es.s.track_by_id(inner)->folder = folder;
  auto c = es.add(below, 0, 100).id;
  std::uint64_t ids[] = {c};
  // All visible: rows skip nothing; one row down from `below` is `last`.
  EXPECT_EQ(*check_clip_move_tracks(es.s, ids, below, last), (TrackMap{{below, last}}));
  es.s.track_by_id(folder)->folder_open = false;
  // The target sits in a closed folder: rows are all tracks.
  EXPECT_EQ(*check_clip_move_tracks(es.s, ids, below, inner), (TrackMap{{below, inner}}));
}

// The grid lines around the clip are at 0 and 96000. Moved by 50000 the clip would start at 60000,
// which snaps to 96000, so the delta becomes 86000. With the last argument true the delta itself
// is snapped, 50000 to 96000, and the clip keeps its distance of 10000 from the grid.
TEST(ClipMoves, GridDeltaSnapsTheAnchor) {
  EditSession es;
  es.s.edit.grid = ostrel::timebase::GridValue::note_value(ostrel::timebase::NoteValue::Bar);
  model::Clip c;
  c.start = 10000;
  c.length = 1000;
  EXPECT_EQ(grid_move_delta(es.s, c, 50000, false), 86000);
  EXPECT_EQ(grid_move_delta(es.s, c, 50000, true), 96000);
  // The sync point counts from the clip's start and replaces it as the anchor: 10500 has to reach
  // 96000, which leaves 85500.
  c.sync_point = 500;
  EXPECT_EQ(grid_move_delta(es.s, c, 50000, false), 85500);
}

TEST(ClipMoves, SlipMoverClampsAtZeroAndOverwrites) {
  EditSession es;
  auto t = es.track();
  auto a = es.add(t, 2000, 100).id;
  auto b = es.add(t, 8000, 100).id;
  std::uint64_t ids[] = {a, b};
  // Each clip is clamped by itself, so the spacing is not kept: 2000 - 5000 stops at 0, while 8000
  // - 5000 gives 3000.
  EXPECT_EQ(*shift_clips_by(es.s, ids, -5000, {}), 2u);
  EXPECT_EQ(es.spans(t), (Spans{{0, 100}, {3000, 3100}}));

  auto under = es.add(t, 10000, 1000).id;
  std::uint64_t one[] = {a};
  // Clip a goes from 0 to 10400 and cuts a hole into the longer clip there. The piece left of the
  // hole keeps the old id, the piece from 10500 on is an additional clip.
  shift_clips_by(es.s, one, 10400, {});
  EXPECT_EQ(es.spans(t), (Spans{{3000, 3100}, {10000, 10400}, {10400, 10500}, {10500, 11000}}));
  EXPECT_EQ(es.clips(t)[1].id, under);

  auto locked = es.add(t, 20000, 100);
  locked.edit_locked = true;
  // `locked` is a copy that supplies the id. The mover sees only the session's own clip, so the
  // flag has to be set there; the new clip starts last and is therefore at the back.
  es.s.track_by_id(t)->playlists[0].clips.back().edit_locked = true;
  std::uint64_t l[] = {locked.id};
  EXPECT_EQ(*shift_clips_by(es.s, l, 100, {}), 0u);
}

TEST(ClipMoves, ShuffleMoveLandsOnTheNearestEdge) {
  EditSession es;
  auto t = es.track();
  auto x = es.add(t, 0, 100).id;
  auto y = es.add(t, 100, 100).id;
  auto z = es.add(t, 200, 100).id;
  std::uint64_t ids[] = {y};
  // Once y is taken out, z closes up to 100..200. The wanted start, 100 + 200 = 300, is nearest to
  // z's end, so y lands at 200.
  EXPECT_EQ(*move_clips_across_tracks(es.s, ids, 200, {}), 1u);
  ASSERT_EQ(es.spans(t), (Spans{{0, 100}, {100, 200}, {200, 300}}));
  EXPECT_EQ(es.clips(t)[0].id, x);
  EXPECT_EQ(es.clips(t)[1].id, z);
  EXPECT_EQ(es.clips(t)[2].id, y);

  auto empty = es.track();
  // An empty track offers no clip edge, so the wanted start of 5200 falls back to 0.
  EXPECT_EQ(*move_clips_across_tracks(es.s, ids, 5000, {{t, empty}}), 1u);
  EXPECT_EQ(es.spans(empty), (Spans{{0, 100}}));
  EXPECT_EQ(es.spans(t), (Spans{{0, 100}, {100, 200}}));
}

TEST(ClipMoves, ShuffleMoveIntoACrossfadeIsRefused) {
  EditSession es;
  auto src = es.track(), dst = es.track();
  auto c = es.add(src, 0, 100).id;
  // The two clips overlap from 0 to 2000, and the wanted start of 100 lies inside that stretch.
  es.add(dst, 0, 2000);
  es.add(dst, 0, 3000);
  std::uint64_t ids[] = {c};
  auto r = move_clips_across_tracks(es.s, ids, 100, {{src, dst}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "can't make room inside a crossfade");
}

TEST(ClipMoves, ShuffleMoveCarriesAutomationWithTheClip) {
  EditSession es;
  auto t = es.track();
  auto a = es.add(t, 0, 1000).id;
  es.add(t, 1000, 1000);
  auto& lane = es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::volume());
  lane.points = {{500, -6.0f}, {1500, -3.0f}};
  std::uint64_t ids[] = {a};
  ASSERT_TRUE(move_clips_across_tracks(es.s, ids, 1000, {}));
  // The second clip closed up to 0 and its point moved with it; the moved
  // clip landed at 1000 with its own point.
  EXPECT_EQ(es.spans(t), (Spans{{0, 1000}, {1000, 2000}}));
  // The points stay in time order, so the times read as before and only the values have changed
  // places.
  const auto& pts = es.s.track_by_id(t)->automation[0].points;
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].at, 500);
  EXPECT_EQ(pts[0].value, -3.0f);
  EXPECT_EQ(pts[1].at, 1500);
  EXPECT_EQ(pts[1].value, -6.0f);
}
}  // namespace clip_moves_test
