// Trim, heal, fade and MIDI consolidation primitives.
#include <gtest/gtest.h>

#include "edit_session.hpp"
#include "ostrel/engine/clip_fades.hpp"
#include "ostrel/engine/clip_trims.hpp"

namespace clip_trims_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::offset_of;
using ostrel::engine::testing::Spans;
namespace model = ostrel::model;

TEST(Trims, EdgeToPositionAndToRange) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(100000);
  auto a = es.add(t, 0, 1000, src).id;
  es.add(t, 100, 100, src);
  // At 0 no clip has the position inside it, so nothing is trimmed. At 500 only the long clip
  // does; its start moves there, which puts it behind the clip at 100 in the start order.
  EXPECT_EQ(trim_clip_edge_to(es.s, t, 0), 0u);
  EXPECT_EQ(trim_clip_edge_to(es.s, t, 500), 1u);
  EXPECT_EQ(es.clips(t)[1].id, a);
  EXPECT_EQ(es.clips(t)[1].start, 500);

  EditSession r;
  auto u = r.track();
  auto s2 = r.source(100000);
  r.add(u, 500, 2000, s2).fade_in.len = 700;
  r.add(u, 3000, 1000, s2);
  // The clip at 500..2500 is cut on both sides, and its source offset grows by the 500 samples
  // lost at the front. The fade of 700 still fits into the remaining 1000 samples and keeps its
  // length. The clip at 3000 lies outside the range and is not counted.
  EXPECT_EQ(trim_clips_to_range(r.s, u, 1000, 2000), 1u);
  const auto& c = r.clips(u)[0];
  EXPECT_EQ(c.start, 1000);
  EXPECT_EQ(c.end(), 2000);
  EXPECT_EQ(c.fade_in.len, 700);
  EXPECT_EQ(offset_of(c), 500);
  EXPECT_EQ(r.clips(u)[1].start, 3000);
}

TEST(Trims, TrimToolStopsAtTheFileAndTheNeighbours) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(10000);
  // With offset 2000 at position 5000, the file's first sample falls at 3000 and its end at 3000 +
  // 10000 = 13000. These are the outermost edges the clip can be trimmed to.
  auto id = es.add(t, 5000, 1000, src, 2000).id;
  auto out = trim_clip_edges(es.s, id, 0, 99999, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->start, 3000);  // offset 0
  EXPECT_EQ(offset_of(*out), 0);
  EXPECT_EQ(out->end(), 13000);  // the file's end

  es.add(t, 13100, 500, src);
  out = trim_clip_edges(es.s, id, std::nullopt, 20000, false);
  EXPECT_EQ(out->end(), 13000);                 // the file ends first
  auto before = es.add(t, 2000, 1500, src).id;  // overlaps the clip's start
  // A neighbour that already overlaps the edge does not push it away: the start stays at 3000,
  // where the file begins, and does not jump to 3500, where the neighbour ends. The empty optional
  // leaves the other edge alone.
  out = trim_clip_edges(es.s, id, 1000, std::nullopt, false);
  EXPECT_EQ(out->start, 3000);
  (void)before;

  es.s.find_clip(id)->edit_locked = true;
  EXPECT_FALSE(trim_clip_edges(es.s, id, 3500, std::nullopt, false));
  es.s.find_clip(id)->edit_locked = false;
  // A time lock does not stop a trim, only the edit lock does.
  es.s.find_clip(id)->time_locked = true;
  EXPECT_TRUE(trim_clip_edges(es.s, id, 3500, std::nullopt, false));
}

// Mend (issue 28): file limits of audio clips count in timeline samples, stretch included.
TEST(Trims, StretchedClipsStayWithinTheirFile) {
  // At stretch 0.5 a source sample lasts half a timeline sample: offset 400
  // is 200 timeline samples, the 10000-frame file 5000.
  EditSession es;
  auto t = es.track();
  auto src = es.source(10000);
  // A reference is needed here, since the stretch must be set on the clip in the session. The span
  // then begins at 1000 - 200 = 800 and ends at 800 + 5000 = 5800.
  auto& c = es.add(t, 1000, 1000, src, 400);
  c.stretch = 0.5;
  auto id = c.id;
  auto span = clip_source_span(es.s, c);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 800);
  EXPECT_EQ(span->end, 5800);
  auto out = trim_clip_edges(es.s, id, 0, 100000, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->start, 800);
  EXPECT_EQ(offset_of(*out), 0);
  EXPECT_EQ(out->end(), 5800);

  auto room = clip_file_room(es.s, id);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->file_start, 800);
  EXPECT_EQ(room->file_end, 5800);

  // An odd offset still never turns negative.
  es.s.find_clip(id)->content = model::AudioContent{src, 3};
  // Offset 3 is one and a half timeline samples. Moving the start back by two would take four
  // source samples and give offset -1, so the trim has to stop before that.
  out = trim_clip_edges(es.s, id, -100, std::nullopt, false);
  EXPECT_GE(offset_of(*out), 0);
}

TEST(Trims, RippleTrimMovesTheFollowers) {
  EditSession es;
  es.s.edit.edit_mode = model::EditMode::Shuffle;
  auto t = es.track();
  auto src = es.source(100000);
  auto id = es.add(t, 0, 5000, src, 10000).id;
  es.add(t, 5000, 1000, src);
  es.add(t, 8000, 1000, src);
  // The end moves back by 1000 and both later clips follow by the same amount, so the gap of 2000
  // between them is kept.
  auto out = trim_clip_edges(es.s, id, std::nullopt, 4000, true);
  EXPECT_EQ(out->end(), 4000);
  EXPECT_EQ(es.spans(t), (Spans{{0, 4000}, {4000, 5000}, {7000, 8000}}));
  // A ripple trim of the start leaves the clip where it is. The 500 samples come off the front of
  // the material, offset 10000 to 10500, so the end moves to 3500 and the followers move 500
  // earlier.
  out = trim_clip_edges(es.s, id, 500, std::nullopt, true);
  EXPECT_EQ(out->start, 0);
  EXPECT_EQ(out->end(), 3500);
  EXPECT_EQ(offset_of(*out), 10500);
  EXPECT_EQ(es.spans(t), (Spans{{0, 3500}, {3500, 4500}, {6500, 7500}}));
}

// Two clips join when the right one's offset is as far from the left one's as their starts are
// apart: 1500 against 1500 joins, 1400 against 1500 does not. An overlap is refused even when the
// offsets line up.
TEST(Heal, JoinsContinuingPiecesOnly) {
  struct Row {
    std::int64_t right_start, right_offset;
    bool muted;
    float gain;
    std::int64_t range_start, range_end;
    std::size_t joins;
  } rows[] = {
      {1000, 1000, false, 0.0f, 0, 3000, 1},     // a plain cut
      {1500, 1500, false, 0.0f, 0, 3000, 1},     // a gap is restored
      {1500, 1400, false, 0.0f, 0, 3000, 0},     // offsets do not line up
      {900, 900, false, 0.0f, 0, 3000, 0},       // overlap
      {1000, 1000, true, 0.0f, 0, 3000, 0},      // mute differs
      {1000, 1000, false, -3.0f, 0, 3000, 0},    // gain differs
      {1000, 1000, false, 0.0f, 2500, 3000, 0},  // join outside the range
  };
  for (const auto& row : rows) {
    EditSession es;
    auto t = es.track();
    auto src = es.source(100000);
    auto left = es.add(t, 0, 1000, src, 0).id;
    auto& r = es.add(t, row.right_start, 2000, src, row.right_offset);
    r.muted = row.muted;
    r.gain_db = row.gain;
    // The joined clip takes its id from the left piece and its fade out from the right one; the
    // unusual length shows where the fade came from.
    r.fade_out.len = 77;
    EXPECT_EQ(heal_clips(es.s, t, row.range_start, row.range_end), row.joins) << row.right_start;
    if (row.joins == 1) {
      ASSERT_EQ(es.clips(t).size(), 1u);
      EXPECT_EQ(es.clips(t)[0].id, left);
      EXPECT_EQ(es.clips(t)[0].end(), row.right_start + 2000);
      EXPECT_EQ(es.clips(t)[0].fade_out.len, 77);
    }
  }
}

TEST(Heal, EnvelopesKeepEachSidesGain) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(100000);
  es.add(t, 0, 1000, src, 0).gain_env = {{0, -6.0f}};
  es.add(t, 1000, 1000, src, 1000);
  ASSERT_EQ(heal_clips(es.s, t, 0, 3000), 1u);
  // The right clip has no envelope, which counts as 0 dB. The extra point at 999 holds -6 dB up to
  // the join, so the change takes one sample and is not spread over the left piece.
  EXPECT_EQ(es.clips(t)[0].gain_env, (std::vector<model::GainPoint>{{0, -6.0f}, {999, -6.0f}, {1000, 0.0f}}));
}

// With 5000 spare samples on each side of the cut at 10000, both clips extend over the whole range
// 8000..12000 and cross for 4000. With none, the edges stay and each clip gets a plain fade of
// 2000 on its own side. Either way the cut counts as one.
TEST(Fades, CrossfadesReachAsFarAsTheMaterial) {
  struct Row {
    std::int64_t handle, offset;
    Spans after;
    std::int64_t fade_out, fade_in;
  } rows[] = {
      {5000, 5000, {{0, 12000}, {8000, 20000}}, 4000, 4000},
      {0, 0, {{0, 10000}, {10000, 20000}}, 2000, 2000},
  };
  for (const auto& row : rows) {
    EditSession es;
    auto t = es.track();
    auto a = es.source(10000 + static_cast<std::uint64_t>(row.handle));
    auto b = es.source(100000);
    es.add(t, 0, 10000, a, 0);
    es.add(t, 10000, 10000, b, row.offset);
    EXPECT_EQ(create_fades(es.s, t, 8000, 12000, model::FadeShape::Linear), 1u);
    EXPECT_EQ(es.spans(t), row.after);
    EXPECT_EQ(es.clips(t)[0].fade_out.len, row.fade_out);
    EXPECT_EQ(es.clips(t)[1].fade_in.len, row.fade_in);
    EXPECT_EQ(es.clips(t)[1].fade_in.shape, model::FadeShape::Linear);
  }
}

// The clip covers 1000..5000. A range over its start fades in up to the range's end, 2000 - 1000 =
// 1000; a range over its end fades out from the range's start, 5000 - 3000 = 2000. A range that
// covers the whole clip makes no fade.
TEST(Fades, SingleFadesAndNoCrossfadeAcrossAGap) {
  struct Row {
    std::int64_t s, e;
    std::int64_t in, out;
    std::size_t count;
  } rows[] = {{500, 2000, 1000, 0, 1}, {3000, 6000, 0, 2000, 1}, {500, 6000, 0, 0, 0}};
  for (const auto& row : rows) {
    EditSession es;
    auto t = es.track();
    es.add(t, 1000, 4000);
    EXPECT_EQ(create_fades(es.s, t, row.s, row.e, model::FadeShape::EqualPower), row.count);
    EXPECT_EQ(es.clips(t)[0].fade_in.len, row.in);
    EXPECT_EQ(es.clips(t)[0].fade_out.len, row.out);
  }
  EditSession gap;
  auto t = gap.track();
  gap.add(t, 0, 1000);
  gap.add(t, 1001, 1000);
  create_fades(gap.s, t, 500, 1500, model::FadeShape::EqualPower);
  EXPECT_EQ(gap.clips(t)[0].fade_out.len, 500);  // two single fades, no crossfade
  EXPECT_EQ(gap.clips(t)[1].fade_in.len, 499);
}

// Mend (issue 28): only pairs whose right clip ends later are pulled apart.
TEST(Fades, DeletePullsCrossfadesApartButNotNestedClips) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(100000);
  es.add(t, 0, 11000, src).fade_out.len = 2000;
  es.add(t, 9000, 11000, src, 9000).fade_in.len = 2000;
  // An empty range works as a position. It touches both clips, so two fades go, and the overlap
  // 9000..11000 is split at its middle, 10000.
  EXPECT_EQ(delete_fades(es.s, t, 9500, 9500), 2u);
  EXPECT_EQ(es.spans(t), (Spans{{0, 10000}, {10000, 20000}}));

  EditSession nested;
  auto u = nested.track();
  nested.add(u, 0, 10000, src);
  nested.add(u, 2000, 1000, src).fade_in.len = 100;
  // The range touches the inner clip but not its fade, which ends at 2100. The fade is still
  // removed, so being touched is decided by the clip and not by the fade.
  EXPECT_EQ(delete_fades(nested.s, u, 2500, 2600), 1u);
  // The outer clip keeps its tail.
  EXPECT_EQ(nested.spans(u), (Spans{{0, 10000}, {2000, 3000}}));
}

TEST(Consolidate, MidiClipsOfTheRangeBecomeOne) {
  EditSession es;
  auto t = es.track(model::TrackKind::Midi, "Keys");
  std::vector<model::Note> notes;
  // Notes are placed in ticks, clips in samples: 48000 samples are 1920 ticks here. The range ends
  // 48000 samples into this clip, so the notes at 0, 480, 960 and 1440 fall inside and the one at
  // 1920 does not.
  for (std::int64_t k = 0; k < 8; ++k) notes.push_back({60, 100, 0, 0, k * 480, 240});
  es.midi(t, 48000, 96000, notes);
  // The muted clip is left out of the merged notes; otherwise its pitch 70 would come first and
  // there would be five notes. The clip itself is gone afterwards.
  es.midi(t, 10000, 1000, {{70, 100, 0, 0, 0, 10}}).muted = true;
  ASSERT_TRUE(consolidate_range(es.s, t, 0, 96000));
  // The MIDI clip reaches past the range, so its rest from 96000 to 144000 stays as a clip of its
  // own. The new clip fills the range from 0, which puts the first note at tick 1920.
  ASSERT_EQ(es.spans(t), (Spans{{0, 96000}, {96000, 144000}}));
  const auto& c = es.clips(t)[0];
  EXPECT_EQ(c.name, "Keys");
  const auto& merged = std::get<model::MidiContent>(c.content).sequence.notes;
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].start, 1920);
  EXPECT_EQ(merged[0].pitch, 60);

  EditSession audio;
  auto a = audio.track();
  audio.add(a, 0, 1000);
  // A full copy of the session, to show that the refusal for an audio track leaves nothing half
  // changed.
  auto before = audio.s;
  EXPECT_FALSE(consolidate_range(audio.s, a, 0, 500));
  EXPECT_EQ(audio.s, before);
}
}  // namespace clip_trims_test
