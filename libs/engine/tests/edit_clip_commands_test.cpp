// Separate, heal, trim, fades, nudge, mute, move and consolidate commands,
// and the edits that wait on the offline renders.
#include <gtest/gtest.h>

#include "edit_session.hpp"
#include "ostrel/engine/offline_edits.hpp"

namespace edit_clip_commands_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::offset_of;
using ostrel::engine::testing::run;
using ostrel::engine::testing::Spans;
using ostrel::engine::testing::spans_of;
namespace model = ostrel::model;

// Separate cuts at the selection's edges or at a single point and reports the cuts made; a
// position already on a clip edge adds none.
TEST(EditSeparate, AtSelectionOnGridAndHeal) {
  EditSession es;
  auto a = es.track(), b = es.track();
  auto src = es.source(1000000);
  es.add(a, 0, 10000, src);
  es.add(b, 0, 10000, src);
  es.s.edit.selected_tracks = {a, b};
  es.s.edit.selection = {5000, 5000};
  Engine e(es.s);
  // Without parameters the command works on the selected tracks and the insertion point at 5000,
  // one cut in each of the two clips.
  EXPECT_EQ(run(e, "edit.separate"), (Json{{"separated", 2}}));
  EXPECT_EQ(run(e, "edit.heal", {{"tracks", {a}}}), (Json{{"healed", 1}}));  // an insertion point on the cut
  // A range cuts at both its ends, here 1000 and 2000 in the clip that was just healed.
  EXPECT_EQ(run(e, "edit.separate", {{"tracks", {a}}, {"start", 1000}, {"end", 2000}}), (Json{{"separated", 2}}));
  // `at` wins over `start` and `end`: 0 is the clip's edge and gives no cut, whereas 3000 and 4000
  // lie inside a clip and would have given two.
  EXPECT_EQ(run(e, "edit.separate", {{"tracks", {a}}, {"at", 0}, {"start", 3000}, {"end", 4000}}),
            (Json{{"separated", 0}}));

  EditSession g;
  g.s.edit.grid = ostrel::timebase::GridValue::note_value(ostrel::timebase::NoteValue::Bar);
  auto t = g.track();
  g.add(t, 0, 384000);
  Engine f(g.s);
  // Bar lines fall every 96000 samples. Those at 0 and 384000 are the clip's own edges, so three
  // remain to cut.
  EXPECT_EQ(run(f, "edit.separate_on_grid", {{"tracks", {t}}, {"start", 0}, {"end", 384000}}),
            (Json{{"separated", 3}}));
  EXPECT_EQ(spans_of(f.session(), t), (Spans{{0, 96000}, {96000, 192000}, {192000, 288000}, {288000, 384000}}));

  // A grid of one sample offers 383999 places inside the clip; the command stops after 9999 cuts.
  g.s.edit.grid = ostrel::timebase::GridValue::samples(1);
  Engine h(g.s);
  EXPECT_EQ(run(h, "edit.separate_on_grid", {{"tracks", {t}}, {"start", 0}, {"end", 384000}}),
            (Json{{"separated", 9999}}));
}

TEST(EditTrim, InsertionTrimsFileBoundariesAndFill) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(200000);
  es.add(t, 0, 60000, src);
  // The clip covers 100000 to 110000 and reads its source from 96000, so the source's own start
  // lies at 4000 on the timeline and its end at 204000.
  auto& c = es.add(t, 100000, 10000, src, 96000);
  c.fade_out.len = 8000;
  auto id = c.id;
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.trim_end_to_insertion", {{"tracks", {t}}, {"at", 105000}}), (Json{{"trimmed", 1}}));
  // The clip is now 5000 long, so its fade-out of 8000 is cut back to fit.
  EXPECT_EQ(e.session().find_clip(id)->fade_out.len, 5000);
  // The end is already at 105000, and an edge that does not move is not counted.
  EXPECT_EQ(run(e, "edit.trim_end_to_insertion", {{"tracks", {t}}, {"at", 105000}}), (Json{{"trimmed", 0}}));
  EXPECT_EQ(run(e, "edit.trim_start_to_insertion", {{"tracks", {t}}, {"at", 101000}}), (Json{{"trimmed", 1}}));
  // Moving the start 1000 later moves the source offset by the same 1000, so the remaining audio
  // keeps its place on the timeline.
  EXPECT_EQ(offset_of(*e.session().find_clip(id)), 97000);

  // The file begins at 4000, but the previous clip ends at 60000.
  EXPECT_EQ(run(e, "edit.trim_to_file_boundaries", {{"clips", {id}}}), (Json{{"trimmed", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->start, 60000);
  EXPECT_EQ(e.session().find_clip(id)->end(), 200000 - 96000 + 100000);
  // Filling the selection sets both edges to it, which here shortens a clip that reached from
  // 60000 to 204000.
  EXPECT_EQ(run(e, "edit.trim_to_fill_selection", {{"clips", {id}}, {"start", 70000}, {"end", 80000}}),
            (Json{{"trimmed", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->start, 70000);
  EXPECT_EQ(e.session().find_clip(id)->end(), 80000);

  EditSession m;
  auto u = m.track(model::TrackKind::Midi);
  auto mid = m.midi(u, 0, 100, {}).id;
  Engine f(m.s);
  // A MIDI clip has no source file to reach the edges of, so it is passed over without an error.
  EXPECT_EQ(run(f, "edit.trim_to_file_boundaries", {{"clips", {mid}}}), (Json{{"trimmed", 0}}));
}

// Errors come back from run as a string that starts with `!`, successes as the command's JSON
// result.
TEST(EditTrim, TrimClipErrorsAndShuffle) {
  EditSession es;
  es.s.edit.edit_mode = model::EditMode::Shuffle;
  auto t = es.track();
  auto src = es.source(100000);
  auto id = es.add(t, 0, 1000, src).id;
  es.add(t, 1000, 1000, src);
  auto locked = es.add(t, 5000, 100, src).id;
  es.s.find_clip(locked)->edit_locked = true;
  Engine e(es.s);
  // The id must be a number; the string "1" is refused before any clip is looked up.
  EXPECT_EQ(run(e, "edit.trim_clip", {{"clip", "1"}}), "!bad parameters for `edit.trim_clip`: `clip` id required");
  EXPECT_EQ(run(e, "edit.trim_clip", {{"clip", id}}),
            "!bad parameters for `edit.trim_clip`: pass `start` and/or `end`");
  EXPECT_EQ(run(e, "edit.trim_clip", {{"clip", locked}, {"end", 4}}),
            "!bad parameters for `edit.trim_clip`: no such clip, or it is edit-locked");
  EXPECT_EQ(run(e, "edit.trim_clip", {{"clip", id}, {"end", 500}}), (Json{{"start", 0}, {"end", 500}}));
  // In Shuffle mode the next clip follows the trimmed end: losing 500 samples pulls it from 1000
  // back to 500. The edit-locked clip stays at 5000.
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{0, 500}, {500, 1500}, {5000, 5100}}));
}

// Mended: a trim held back by the source's edges changed nothing but still
// left a "Trim Clip" undo step.
TEST(EditTrim, TrimClipThatMovesNoEdgeLeavesNoUndoStep) {
  struct Case {
    const char* what;
    Json params;  // besides `clip`
    Json result;
    std::size_t steps;
  };
  // The clip sits at 1000 to 2000 and uses all of its source, so neither edge can move outwards.
  // Only the last row changes anything and may add a step.
  const Case cases[] = {
      {"end past the source's end", {{"end", 5000}}, {{"start", 1000}, {"end", 2000}}, 0},
      {"start before the source's start", {{"start", 0}}, {{"start", 1000}, {"end", 2000}}, 0},
      {"both edges where they are", {{"start", 1000}, {"end", 2000}}, {{"start", 1000}, {"end", 2000}}, 0},
      {"end moved in", {{"end", 1500}}, {{"start", 1000}, {"end", 1500}}, 1},
  };
  // Both modes are run because Shuffle also moves later clips, and a trim without effect must
  // leave no step there either.
  for (const auto mode : {model::EditMode::Slip, model::EditMode::Shuffle}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A new session and engine for each case keep one case's undo steps out of the next one's
      // count.
      EditSession es;
      es.s.edit.edit_mode = mode;
      auto t = es.track();
      auto src = es.source(1000);  // the clip holds the whole source
      auto id = es.add(t, 1000, 1000, src).id;
      Engine e(es.s);
      // The table is const, so the clip id, known only now, goes into a copy.
      Json params = c.params;
      params["clip"] = id;
      EXPECT_EQ(run(e, "edit.trim_clip", params), c.result);
      EXPECT_EQ(e.undo_stack().size(), c.steps);
    }
  }
}

TEST(EditFades, ClipFormRangeFormAndErrors) {
  EditSession es;
  auto t = es.track();
  auto src = es.source(1000000);
  auto& c = es.add(t, 48000, 48000, src);
  c.fade_out.len = 10;
  auto id = c.id;
  es.s.edit.selected_clips = {id};  // keeps the command available without explicit targets
  Engine e(es.s);
  // The 96000 asked for is cut to the clip's 48000, and with no shape given the fade is
  // EqualPower.
  EXPECT_EQ(run(e, "edit.fades_create", {{"clip", id}, {"side", "in"}, {"length", 96000}}), (Json{{"fades", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->fade_in, (model::Fade{48000, model::FadeShape::EqualPower, 0.0f}));
  // Setting one side leaves the other as it was, even when the new fade is as long as the clip.
  EXPECT_EQ(e.session().find_clip(id)->fade_out.len, 10);

  const std::string p = "!bad parameters for `edit.fades_create`: ";
  struct {
    Json params;
    const char* error;
  } errors[] = {
      {{{"clip", id}, {"side", "in"}, {"length", 5}, {"curvature", 1.5}},
       "curvature must be a finite number from -1 to 1"},
      {{{"clip", id}, {"side", "in"}, {"length", 5}, {"tracks", {t}}},
       "clip fades cannot also specify tracks or an edit range"},
      {{{"side", "in"}}, "clip must be an id"},
      {{{"clip", id}, {"side", "up"}}, "side must be in or out"},
      {{{"clip", id}, {"side", "out"}, {"length", 2.5}}, "length must be a positive sample count"},
      {{{"clip", 999}, {"side", "out"}, {"length", 5}}, "clip not found"},
      {{{"clip", id}, {"side", "out"}, {"length", 5}, {"shape", 3}}, "shape must be a fade shape name"},
      {{{"shape", "wobbly"}}, "unknown fade shape"},
      {{{"curvature", 0.5}}, "curvature requires a clip and side"},
      {{{"tracks", {t}}, {"start", 60000}, {"end", 70000}},
       "the selection must cover a clip start, end or the boundary between two clips"},
  };
  for (const auto& row : errors) EXPECT_EQ(run(e, "edit.fades_create", row.params), p + row.error) << row.params.dump();

  // Shape names match whatever their case, and with spaces and hyphens ignored.
  for (const char* name : {"S Curve", "s-curve", "SCURVE"}) {
    run(e, "edit.fades_create", {{"clip", id}, {"side", "out"}, {"length", 5}, {"shape", name}});
    EXPECT_EQ(e.session().find_clip(id)->fade_out.shape, model::FadeShape::SCurve) << name;
  }
  // In the range form the fade reaches from the range's start to the clip's end: 96000 - 90000 =
  // 6000. The part of the range past the clip adds nothing.
  EXPECT_EQ(run(e, "edit.fades_create", {{"tracks", {t}}, {"start", 90000}, {"end", 100000}, {"shape", "linear"}}),
            (Json{{"fades", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->fade_out, (model::Fade{6000, model::FadeShape::Linear, 0.0f}));
  // An empty range works as a point; 50000 is 2000 samples into the clip, well before the fade-out
  // that begins at 90000.
  EXPECT_EQ(run(e, "edit.fades_delete", {{"tracks", {t}}, {"start", 50000}, {"end", 50000}}), (Json{{"deleted", 1}}));
}

TEST(EditFades, FadeToStartAndEnd) {
  EditSession es;
  auto t = es.track();
  auto id = es.add(t, 48000, 48000).id;
  es.s.edit.selected_tracks = {t};
  es.s.edit.selection = {60000, 60000};
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.fade_to_start"), (Json{{"fades", 1}}));
  // The fade-in runs from the clip's start to the insertion point, 60000 - 48000, and the fade-out
  // below from there to the end, 96000 - 60000. Together they fill the clip.
  EXPECT_EQ(e.session().find_clip(id)->fade_in.len, 12000);
  EXPECT_EQ(run(e, "edit.fade_to_end"), (Json{{"fades", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->fade_out.len, 36000);
  e.session_mut().edit.selection = {10, 10};
  // No clip lies under position 10, which gives a count of 0 and not an error.
  EXPECT_EQ(run(e, "edit.fade_to_start"), (Json{{"fades", 0}}));
  e.session_mut().edit.selected_tracks.clear();
  // An empty track list with nothing selected is an error. Its text names `edit.fade_to`, not the
  // command that was run.
  EXPECT_EQ(run(e, "edit.fade_to_end", {{"tracks", Json::array()}}),
            "!bad parameters for `edit.fade_to`: no tracks: pass `track`/`tracks` or select tracks");
}

TEST(EditNudge, ClipsAndSelectionMoveTogether) {
  EditSession es;
  es.s.edit.nudge = ostrel::timebase::GridValue::samples(1000);
  auto t = es.track();
  auto id = es.add(t, 10000, 100).id;
  es.s.edit.selection = {1000, 2000};
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.nudge", {{"clips", {id}}, {"direction", -1}, {"count", 3}}),
            (Json{{"moved", 1}, {"by", -3000}}));
  EXPECT_EQ(e.session().find_clip(id)->start, 7000);
  // A shift of -3000 would put the selection at -2000, so it stops at 0 and keeps its length of
  // 1000.
  EXPECT_EQ(e.session().edit.selection, (model::Range{0, 1000}));
  // Direction 0 counts as forward, and the count is held to 1000: 1000 * 1000 samples = 1000000.
  EXPECT_EQ(run(e, "edit.nudge", {{"clips", {id}}, {"direction", 0}, {"count", 5000}})["by"], 1000000);
  // `next` moves by a larger step, 10000 samples here, for this call alone; the stored nudge value
  // is checked below.
  EXPECT_EQ(run(e, "edit.nudge", {{"clips", {id}}, {"next", true}})["by"], 10000);
  EXPECT_EQ(e.session().edit.nudge, ostrel::timebase::GridValue::samples(1000));
}

TEST(EditMute, TogglesAsAGroup) {
  EditSession es;
  auto t = es.track();
  auto a = es.add(t, 0, 100).id;
  auto b = es.add(t, 200, 100).id;
  es.s.find_clip(a)->muted = true;
  Engine e(es.s);
  // One clip is muted and one is not, so the whole group becomes muted. Only when all are muted,
  // as in the second call, does the command unmute them.
  EXPECT_EQ(run(e, "edit.mute_clips", {{"clips", {a, b}}}), (Json{{"muted", true}, {"clips", 2}}));
  EXPECT_TRUE(e.session().find_clip(b)->muted);
  // Shared decision: an unknown id is skipped without error and not counted.
  EXPECT_EQ(run(e, "edit.mute_clips", {{"clips", {a, b, 999}}}), (Json{{"muted", false}, {"clips", 2}}));
}

TEST(EditMove, ToByTrackAndGrid) {
  EditSession es;
  auto t1 = es.track(), t2 = es.track();
  auto a = es.add(t1, 10000, 100).id;
  auto b = es.add(t1, 20000, 100).id;
  Engine e(es.s);
  // `to` places the earliest clip, whatever the order of the ids: 96000 - 10000 = 86000, and the
  // other clip moves by the same amount.
  EXPECT_EQ(run(e, "edit.move_clips", {{"clips", {b, a}}, {"to", 96000}}), (Json{{"moved", 2}, {"by", 86000}}));
  // The moved clips become the selection, in the order they were passed.
  EXPECT_EQ(e.session().edit.selected_clips, (std::vector<std::uint64_t>{b, a}));
  EXPECT_EQ(run(e, "edit.move_clips", {{"clips", {a}}, {"by", 500}, {"track", t2}}), (Json{{"moved", 1}, {"by", 500}}));
  EXPECT_EQ(spans_of(e.session(), t2), (Spans{{96500, 96600}}));
  EXPECT_EQ(run(e, "edit.move_clips", {{"clips", {a}}, {"by", 500}, {"track", t1}}), (Json{{"moved", 1}, {"by", 500}}));
  // Puts `b` on the last track while `a` is on the first. Taking `a` down one track in the next
  // call would take `b` down one as well, past the end.
  auto far = run(e, "edit.move_clips", {{"clips", {b}}, {"by", 500}, {"track", t2}});
  EXPECT_EQ(
      run(e, "edit.move_clips", {{"clips", {a, b}}, {"by", 500}, {"track", t2}}),
      "!bad parameters for `edit.move_clips`: the clips can't land there: past the last track, or on a track that "
      "can't hold them");
  (void)far;
  EXPECT_EQ(run(e, "edit.move_clips", {{"clips", Json::array()}}), "!bad parameters for `edit.move_clips`: no clips");

  run(e, "edit.mode", {{"mode", "grid"}});
  e.session_mut().edit.grid = ostrel::timebase::GridValue::note_value(ostrel::timebase::NoteValue::Bar);
  e.session_mut().find_clip(a)->sync_point = 50;
  // In grid mode the sync point is what snaps, not the clip's start: 190000 + 50 is nearest to the
  // bar at 192000, so the clip starts at 191950.
  auto r = run(e, "edit.move_clips", {{"clips", {a}}, {"to", 190000}});
  EXPECT_EQ(e.session().find_clip(a)->start + 50, 192000) << r.dump();

  // Every clip locked: nothing moves and "by" is 0.
  e.session_mut().find_clip(a)->time_locked = true;
  EXPECT_EQ(run(e, "edit.move_clips", {{"clips", {a}}, {"to", 5}}), (Json{{"moved", 0}, {"by", 0}}));
}

TEST(EditConsolidate, MidiTracksMergeAndAudioTracksRenderIntoOneClip) {
  EditSession es;
  auto midi = es.track(model::TrackKind::Midi), audio = es.track();
  es.midi(midi, 0, 1000, {{60, 100, 0, 0, 0, 10}});
  es.midi(midi, 1000, 1000, {{62, 100, 0, 0, 0, 10}});
  es.add(audio, 0, 2000);
  Engine e(es.s);
  // An empty range is refused before any track is touched.
  EXPECT_EQ(run(e, "edit.consolidate", {{"tracks", {midi}}, {"start", 5}, {"end", 5}}),
            "!bad parameters for `edit.consolidate`: selection is empty");
  EXPECT_EQ(run(e, "edit.consolidate", {{"tracks", {midi}}, {"start", 0}, {"end", 2000}}), (Json{{"consolidated", 1}}));
  EXPECT_EQ(spans_of(e.session(), midi), (Spans{{0, 2000}}));
  // The audio track's range becomes one rendered clip.
  EXPECT_EQ(run(e, "edit.consolidate", {{"tracks", {midi, audio}}, {"start", 0}, {"end", 2000}}),
            (Json{{"consolidated", 2}}));
  EXPECT_EQ(spans_of(e.session(), audio), (Spans{{0, 2000}}));
  EXPECT_EQ(e.session().track_by_id(audio)->playlists[0].clips[0].name,
            e.session().track_by_id(audio)->name + "_consolidated");
}

TEST(EditOfflineEdits, HearTheTrackThroughTheOfflineRender) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 48000);  // a clip whose audio is not loaded: silence
  es.s.edit.selected_tracks = {t};
  es.s.edit.selection = {10, 10};
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.separate_at_transients", {{"tracks", {t}}, {"start", 0}, {"end", 48000}}),
            (Json{{"separated", 0}}));
  e.session_mut().edit.tab_to_transient = true;
  // Only success is checked. dump() puts a JSON string in quotes, so an error would begin with a
  // quote followed by `!`.
  EXPECT_FALSE(run(e, "edit.tab").dump().starts_with("\"!"));
  // All silent: the clip goes.
  EXPECT_EQ(run(e, "edit.strip_silence", {{"tracks", {t}}, {"start", 0}, {"end", 48000}}), (Json{{"clips", 0}}));
  EXPECT_TRUE(es.clips(t).empty() || e.session().track_by_id(t)->playlists[0].clips.empty());
}

// The scan the command hands to finish_silence_regions: a silence of more
// than the minimum between loud frames closes a region.
TEST(StripSilence, ScanJoinsShortSilencesAndTheFinishTakesThePads) {
  using R = std::vector<ostrel::dsp::SampleRegion>;
  // A frame is loud when one of its channels is, by absolute value: frame 10 on the first channel
  // and 11 on the second make one region, 10 to 12.
  std::vector<std::vector<float>> chunk(2, std::vector<float>(100, 0.0f));
  chunk[0][10] = 0.2f;
  chunk[1][11] = -0.5f;
  chunk[0][40] = 0.09f;  // below the threshold
  chunk[1][60] = 0.3f;
  std::vector<std::vector<float>> later(1, std::vector<float>(10, 0.0f));
  later[0][0] = 1.0f;

  // The gap from 11 to 60 is 49, more than 40, and closes the first region. The gap from 60 to 100
  // is not more than 40, so the second stays open across the two chunks.
  ostrel::engine::SilenceScanner joined(-20.0f, 40);  // 0.1
  joined.feed(chunk, 0);
  joined.feed(later, 100);
  EXPECT_EQ(joined.scan().closed_regions, (R{{10, 12}}));
  EXPECT_EQ(joined.scan().open_region.value_or(0), 60u);  // 100 lies exactly 40 after 60
  EXPECT_EQ(joined.scan().last_loud, 100u);
  // finish takes the scanner as an rvalue, so the scan() checks come first. The pads are 5 before
  // and 20 after: 10 to 12 becomes 5 to 32, and 60 to 101 becomes 55 to 121.
  EXPECT_EQ(ostrel::dsp::finish_silence_regions(std::move(joined).finish(200), 5, 20), (R{{5, 32}, {55, 121}}));

  ostrel::engine::SilenceScanner apart(-20.0f, -3);  // a negative minimum counts as 0, the gap rule as 1
  apart.feed(chunk, 0);
  apart.feed(later, 100);
  EXPECT_EQ(apart.scan().closed_regions, (R{{10, 12}, {60, 61}}));
  // The last region would end at 101 + 20 = 121, but the total of 102 frames cuts it off.
  EXPECT_EQ(ostrel::dsp::finish_silence_regions(std::move(apart).finish(102), 5, 20),
            (R{{5, 32}, {55, 81}, {95, 102}}));

  // With nothing fed there is no loud frame, and so no region.
  EXPECT_TRUE(ostrel::dsp::finish_silence_regions(ostrel::engine::SilenceScanner(-20.0f, 0).finish(10), 0, 0).empty());
}

// Loud stretches run on across the scan's blocks and across chunks; NaN and
// infinite samples are not loud; a short channel is silent past its end.
TEST(StripSilence, ScanCrossesBlocksAndChunksAndSkipsNonFiniteSamples) {
  // With a minimum of 0, neighbouring loud frames, which are 1 apart, still join, while a single
  // silent frame splits a region.
  ostrel::engine::SilenceScanner scanner(-20.0f, 0);
  std::vector<std::vector<float>> chunk{std::vector<float>(10000, 0.0f), std::vector<float>(5000, 0.0f)};
  for (std::size_t i = 4000; i < 4200; ++i) chunk[0][i] = 0.5f;  // across the first 4096 frames
  chunk[1][4999] = 0.5f;                                         // the short channel's last sample
  chunk[0][6000] = NAN;
  chunk[0][6001] = INFINITY;
  chunk[1][4500] = -INFINITY;
  for (std::size_t i = 9990; i < 10000; ++i) chunk[0][i] = -0.25f;  // on into the next chunk
  scanner.feed(chunk, 0);
  std::vector<std::vector<float>> next{std::vector<float>(20, 0.3f)};
  next[0][5] = 0.0f;
  // The second argument is the chunk's first frame on the scan's timeline, so next[0][5] is frame
  // 10005. That silent frame closes the region begun at 9990, and a new one opens at 10006.
  scanner.feed(next, 10000);
  using R = std::vector<ostrel::dsp::SampleRegion>;
  EXPECT_EQ(scanner.scan().closed_regions, (R{{4000, 4200}, {4999, 5000}, {9990, 10005}}));
  EXPECT_EQ(scanner.scan().open_region.value_or(0), 10006u);
  EXPECT_EQ(scanner.scan().last_loud, 10019u);
}
}  // namespace edit_clip_commands_test
