// Cut, copy, paste, clear, duplicate, repeat, shift, insert silence and
// copy to a new playlist.
#include <gtest/gtest.h>

#include "edit_session.hpp"

namespace edit_clipboard_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::run;
using ostrel::engine::testing::Spans;
using ostrel::engine::testing::spans_of;
namespace model = ostrel::model;

// Both modes run the same cut of [48000, 96000) from one clip of 144000 samples. The tail starts
// at 96000: shuffle pulls it back by the 48000 samples removed, slip leaves it where it was.
TEST(EditCut, ShuffleClosesTheGapSlipLeavesIt) {
  for (auto mode : {model::EditMode::Shuffle, model::EditMode::Slip}) {
    EditSession es;
    auto t = es.track();
    es.add(t, 0, 144000);
    es.s.edit.edit_mode = mode;
    // Both locations start at 60000, inside the cut range, so they differ only in kind. That lets
    // the test show that the marker is copied and the saved selection is not.
    auto m = es.s.add_memory_location("m", model::MarkerKind::Marker, 60000, 60000);
    (void)es.s.add_memory_location("sel", model::MarkerKind::Selection, 60000, 70000);
    Engine e(es.s);
    auto r = run(e, "edit.cut", {{"tracks", {t}}, {"start", 48000}, {"end", 96000}});
    EXPECT_EQ(r, (Json{{"clips", 1}, {"length", 48000}}));
    Spans want =
        mode == model::EditMode::Shuffle ? Spans{{0, 48000}, {48000, 96000}} : Spans{{0, 48000}, {96000, 144000}};
    EXPECT_EQ(spans_of(e.session(), t), want);
    // The selection collapses to the start of the cut, so a paste that follows lands where the
    // material was taken out.
    EXPECT_EQ(e.session().edit.selection, (model::Range{48000, 48000}));
    const Clipboard& b = e.clipboard();
    ASSERT_EQ(b.clips.size(), 1u);
    ASSERT_EQ(b.clips[0].size(), 1u);
    EXPECT_EQ(b.clips[0][0].start, 0);
    EXPECT_EQ(b.clips[0][0].length, 48000);
    ASSERT_EQ(b.markers.size(), 1u);
    EXPECT_EQ(b.markers[0].id, *m);
    // Clipboard positions count from the start of the copied range: 60000 - 48000 = 12000.
    EXPECT_EQ(b.markers[0].start, 12000);
    // The cut copies markers but doesn't take them out of the session, so both locations are still
    // there.
    EXPECT_EQ(e.session().markers.size(), 2u);
  }
}

// A copy that fails must not touch what an earlier copy left. The first copy stores a length of
// 500, and that length has to survive the refused one. The run helper gives an error as a string
// that starts with an exclamation mark.
TEST(EditCopy, EmptySelectionLeavesTheClipboard) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {t}}, {"start", 0}, {"end", 500}});
  EXPECT_EQ(run(e, "edit.copy", {{"tracks", {t}}, {"start", 1000}, {"end", 1000}}),
            "!bad parameters for `edit.copy`: selection is empty");
  EXPECT_EQ(e.clipboard().length, 500);
  // Without `tracks` the command falls back on the selected tracks. None are selected here, so a
  // valid range alone is not enough.
  EXPECT_EQ(run(e, "edit.copy", {{"start", 0}, {"end", 5}}),
            "!bad parameters for `edit.copy`: no tracks: pass `track`/`tracks` or select tracks");
}

// The clipboard holds two lanes, a's clip of 100 samples and b's of 50, and there are three
// targets. The third target wraps round to the first lane, so c gets the 100-sample clip.
TEST(EditPaste, LanesCycleOverTheTargetTracks) {
  EditSession es;
  auto a = es.track(), b = es.track(), c = es.track();
  es.add(a, 0, 100);
  es.add(b, 0, 50);
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {a, b}}, {"start", 0}, {"end", 100}});
  EXPECT_EQ(run(e, "edit.paste", {{"tracks", {a, b, c}}, {"at", 1000}}), (Json{{"pasted", 3}}));
  EXPECT_EQ(spans_of(e.session(), c), (Spans{{1000, 1100}}));
  // The selection afterwards spans the clipboard's whole length of 100, not the shorter clip from
  // b.
  EXPECT_EQ(e.session().edit.selection, (model::Range{1000, 1100}));
  // With fewer targets than lanes the extra lanes are dropped: c takes the first lane and b's clip
  // is not pasted.
  EXPECT_EQ(run(e, "edit.paste", {{"tracks", {c}}, {"at", 5000}}), (Json{{"pasted", 1}}));
  EXPECT_EQ(spans_of(e.session(), c).back(), (std::pair<std::int64_t, std::int64_t>{5000, 5100}));
}

// The grid is one bar, 96000 samples here. The copy starts 100 samples after the line at 96000,
// and a paste at 300000 falls in the bar that starts at 288000, so the clip goes to 288000 + 100.
TEST(EditPaste, GridRelativeKeepsTheOffsetFromTheGrid) {
  EditSession es;
  es.s.edit.grid = ostrel::timebase::GridValue::note_value(ostrel::timebase::NoteValue::Bar);
  auto t = es.track();
  es.add(t, 96100, 1000);
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {t}}, {"start", 96100}, {"end", 97100}});
  EXPECT_EQ(e.clipboard().grid_offset, 100);
  run(e, "edit.mode", {{"mode", "relative_grid"}});
  run(e, "edit.select", {{"tracks", {t}}, {"start", 300000}});
  run(e, "edit.paste");
  EXPECT_EQ(spans_of(e.session(), t).back().first, 288100);
}

// The last two clips overlap from 5000 to 5500, which makes the crossfade. Clearing 1000 samples
// and inserting 500 moves them 500 earlier in total, to 4500 and 5000, so the overlap becomes
// [5000, 5500) and the later paste at 5200 falls inside it.
TEST(EditPaste, ShuffleReplacesTheSelectionAndRefusesCrossfades) {
  EditSession es;
  es.s.edit.edit_mode = model::EditMode::Shuffle;
  auto t = es.track();
  es.add(t, 0, 1000);
  es.add(t, 1000, 1000);
  es.add(t, 5000, 1000);
  es.add(t, 5500, 1000);
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {t}}, {"start", 0}, {"end", 500}});
  run(e, "edit.select", {{"tracks", {t}}, {"start", 1000}, {"end", 2000}});
  EXPECT_EQ(run(e, "edit.paste"), (Json{{"pasted", 1}}));
  // [1000, 2000) was cleared with ripple, then 500 samples inserted at 1000.
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{0, 1000}, {1000, 1500}, {4500, 5500}, {5000, 6000}}));
  // The whole session is kept for comparison, so the refused paste must leave everything as it
  // was, not just the clips.
  auto before = e.session();
  EXPECT_EQ(run(e, "edit.paste", {{"at", 5200}}),
            "!bad parameters for `edit.paste`: can't make room inside a crossfade");
  EXPECT_EQ(e.session(), before);

  // Automation alone pastes without making room.
  auto& lane = e.session_mut().track_by_id(t)->automation_lane_mut(model::AutoParam::pan(0));
  lane.points = {{100, 0.5f}};
  // This cut replaces the clip clipboard with one that holds only automation, which is what lets
  // the paste at 5200 go through below.
  run(e, "edit.cut_all_automation", {{"tracks", {t}}, {"start", 0}, {"end", 200}});
  EXPECT_TRUE(e.clipboard().automation_only);
  // The count is of clips, so it is 0 although automation points were written.
  EXPECT_EQ(run(e, "edit.paste", {{"at", 5200}}), (Json{{"pasted", 0}}));
  EXPECT_EQ(spans_of(e.session(), t), spans_of(before, t));
  // The copy holds the lane's value at both ends of the range.
  const auto& pts = e.session().track_by_id(t)->automation[0].points;
  // The range [0, 200) gives points at offsets 0, 100 and 199, which land at 5200, 5300 and 5399.
  // The last is 199 because the range's end is excluded. The lane's own point at 100 is gone with
  // the cut, so nothing else is left.
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1].at, 5300);
  EXPECT_EQ(pts[2].at, 5399);
}

// The same copy and paste runs with the option off and on. Off, the target track must not even
// gain a lane; on, it gets each lane of the source, with points moved by the paste position.
TEST(EditPaste, AutomationFollowsOnlyWhenTheOptionIsOn) {
  for (bool follow : {false, true}) {
    EditSession es;
    es.s.edit.automation_follows_edit = follow;
    auto t = es.track(), u = es.track();
    es.add(t, 0, 1000);
    auto& lane = es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::volume());
    lane.points = {{100, -6.0f}};
    // This only creates the mute lane and gives it no points. With the option on, the empty lane
    // is still expected on the target.
    es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::mute());
    Engine e(es.s);
    run(e, "edit.copy", {{"tracks", {t}}, {"start", 0}, {"end", 1000}});
    run(e, "edit.paste", {{"tracks", {u}}, {"at", 2000}});
    const auto& lanes = e.session().track_by_id(u)->automation;
    ASSERT_EQ(lanes.size(), follow ? 2u : 0u);
    if (follow) {
      // One point comes across, 100 + 2000 = 2100. A copy of clips takes just the lane's own
      // points and adds none at the range ends, unlike the copies made by the automation commands.
      EXPECT_EQ(lanes[0].points, (std::vector<model::AutomationPoint>{{2100, -6.0f}}));
      EXPECT_TRUE(lanes[1].points.empty());
    }
  }
}

// Mend (issue 28): paste refuses clips the track cannot play.
TEST(EditPaste, RefusesClipsTheTrackCannotPlay) {
  EditSession es;
  auto audio = es.track(), aux = es.track(model::TrackKind::Aux, "Verb"),
       midi = es.track(model::TrackKind::Midi, "Keys");
  es.add(audio, 0, 100);
  es.midi(midi, 0, 100, {});
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {audio}}, {"start", 0}, {"end", 100}});
  EXPECT_EQ(run(e, "edit.paste", {{"tracks", {aux}}, {"at", 0}}),
            "!bad parameters for `edit.paste`: `Verb` can't hold the clipboard's audio clips");
  // The fill command makes the same check as the plain paste, and its message carries its own
  // name.
  EXPECT_EQ(run(e, "edit.paste_repeat_to_fill", {{"tracks", {midi}}, {"start", 0}, {"end", 500}}),
            "!bad parameters for `edit.paste_repeat_to_fill`: `Keys` can't hold the clipboard's audio clips");

  // A clipboard outliving its session pastes MIDI but not audio.
  e.load_session(es.s);
  // Loading a session is enough to cut the audio link, even though es.s is the data the engine was
  // started with.
  EXPECT_EQ(run(e, "edit.paste", {{"tracks", {audio}}, {"at", 0}}),
            "!bad parameters for `edit.paste`: the clipboard's audio is not in this session");
  run(e, "edit.copy", {{"tracks", {midi}}, {"start", 0}, {"end", 100}});
  // The session is loaded again after the MIDI copy, so this paste also crosses from one session
  // to another.
  e.load_session(es.s);
  EXPECT_EQ(run(e, "edit.paste", {{"tracks", {midi}}, {"at", 500}}), (Json{{"pasted", 1}}));
}

// A clipboard of 1000 samples fills 2500 in three passes, at 10000, 11000 and 12000. The last pass
// is cut at the range end, leaving 500 samples, and still counts as a repeat.
TEST(EditPaste, RepeatToFill) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  Engine e(es.s);
  run(e, "edit.copy", {{"tracks", {t}}, {"start", 0}, {"end", 1000}});
  EXPECT_EQ(run(e, "edit.paste_repeat_to_fill", {{"tracks", {t}}, {"start", 10000}, {"end", 12500}}),
            (Json{{"repeats", 3}}));
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{0, 1000}, {10000, 11000}, {11000, 12000}, {12000, 12500}}));

  // A zero-length clipboard steps one sample at a time and stops at 10000.
  e.clipboard_mut().length = 0;
  e.clipboard_mut().clips[0][0].length = 1;
  // The range is 20000 samples wide, so the limit of 10000 ends the loop before the range does.
  EXPECT_EQ(run(e, "edit.paste_repeat_to_fill", {{"tracks", {t}}, {"start", 20000}, {"end", 40000}}),
            (Json{{"repeats", 10000}}));
  // The 10000 new clips join the original and the three from the first fill.
  EXPECT_EQ(spans_of(e.session(), t).size(), 10004u);

  // More clips than one command may make is refused before any is made.
  e.clipboard_mut().clips[0].push_back(e.clipboard().clips[0][0]);
  auto before = e.session().next_id;
  EXPECT_EQ(run(e, "edit.paste_repeat_to_fill", {{"tracks", {t}}, {"start", 50000}, {"end", 70000}}),
            "!bad parameters for `edit.paste_repeat_to_fill`: that would make 20000 clips; one command makes at most "
            "10000");
  // An unchanged next_id shows that the limit is checked before an id is handed out, not after
  // part of the work.
  EXPECT_EQ(e.session().next_id, before);
}

// Shuffle mode is on throughout, to show which kind of clear closes the gap: removing whole
// selected clips does not, clearing a range does.
TEST(EditClear, ClipsRangesAndAutomationKinds) {
  EditSession es;
  es.s.edit.edit_mode = model::EditMode::Shuffle;
  es.s.edit.automation_follows_edit = false;
  auto t = es.track(), other = es.track();
  es.add(t, 0, 1000);
  es.add(t, 2000, 1000);
  auto lone = es.add(other, 500, 100).id;
  es.add(other, 5000, 100);
  auto& tr = *es.s.track_by_id(t);
  tr.automation_lane_mut(model::AutoParam::pan(0)).points = {{10, 0.1f}, {20, 0.2f}};
  tr.automation_lane_mut(model::AutoParam::send_pan(0)).points = {{10, 0.1f}};
  es.s.edit.selected_clips = {lone};
  es.s.edit.selection = {550, 550};
  Engine e(es.s);
  // The selection is empty and no range is given, so the selected clip is removed. It lies on the
  // other track, although `tracks` names only t.
  EXPECT_EQ(run(e, "edit.clear", {{"tracks", {t}}}), (Json{{"removed", 1}}));
  EXPECT_EQ(spans_of(e.session(), other), (Spans{{5000, 5100}}));  // no ripple for whole clips
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  EXPECT_EQ(run(e, "edit.clear", {{"tracks", {t}}, {"start", 0}, {"end", 1000}}), (Json{{"removed", 1}}));
  // The range clear takes out the first clip and moves the second back by 1000, from 2000 to 1000.
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{1000, 2000}}));

  // The range [0, 15) holds the pan point at 10 but not the one at 20. The send pan point at 10 is
  // not counted, since it belongs to another kind of lane.
  EXPECT_EQ(run(e, "edit.clear_pan_automation", {{"tracks", {t}}, {"start", 0}, {"end", 15}}),
            (Json{{"points_removed", 1}}));
  // An empty range is no error for this command; it just removes nothing.
  EXPECT_EQ(run(e, "edit.clear_all_automation", {{"tracks", {t}}, {"start", 5}, {"end", 5}}),
            (Json{{"points_removed", 0}}));
  // The two points left are the pan point at 20 and the send pan point at 10.
  EXPECT_EQ(run(e, "edit.clear_all_automation", {{"tracks", {t}}, {"start", 0}, {"end", 100}}),
            (Json{{"points_removed", 2}}));
}

TEST(EditClear, ClipGainCutAndClear) {
  EditSession es;
  auto t = es.track();
  auto& c = es.add(t, 0, 1000);
  c.gain_db = -3.0f;
  c.gain_env = {{500, 2.0f}};
  auto id = c.id;
  Engine e(es.s);
  // Shared decision: an unknown id is skipped without error and not counted.
  EXPECT_EQ(run(e, "edit.clear_clip_gain", {{"clips", {id, 999}}}), (Json{{"clips", 1}}));
  EXPECT_EQ(e.session().find_clip(id)->gain_db, 0.0f);
  EXPECT_TRUE(e.session().find_clip(id)->gain_env.empty());

  // The clear above reset the gain, so it is set again to give the cut something to take.
  e.session_mut().find_clip(id)->gain_db = -3.0f;
  EXPECT_EQ(run(e, "edit.cut_clip_gain", {{"tracks", {t}}, {"start", 0}, {"end", 1000}, {"clips", {id}}}),
            (Json{{"clips", 1}}));
  ASSERT_EQ(e.clipboard().clip_gain.size(), 1u);
  // A constant gain becomes a curve with a point on the first and last sample of the range, so
  // 1000 samples give offsets 0 and 999.
  EXPECT_EQ(e.clipboard().clip_gain[0], (std::vector<model::GainPoint>{{0, -3.0f}, {999, -3.0f}}));
  EXPECT_EQ(e.session().find_clip(id)->gain_db, 0.0f);
  EXPECT_EQ(run(e, "edit.cut_clip_gain", {{"tracks", {t}}, {"start", 5}, {"end", 5}}),
            "!bad parameters for `edit.copy_clip_gain`: the selection is empty");
}

TEST(EditRepeat, DuplicateRepeatShiftInsertSilence) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 48000);
  es.add(t, 60000, 1000);
  es.s.track_by_id(t)->automation_lane_mut(model::AutoParam::volume()).points = {{100, -1.0f}};
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.duplicate", {{"tracks", {t}}, {"start", 0}, {"end", 48000}}), (Json{{"clips", 1}}));
  // The copy lands on [48000, 96000) and replaces what is there, so the short clip at 60000 is
  // gone.
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{0, 48000}, {48000, 96000}}));
  EXPECT_EQ(e.session().edit.selection, (model::Range{48000, 96000}));
  // The volume point follows the edit: 100 + 48000 = 48100.
  EXPECT_EQ(e.session().track_by_id(t)->automation[0].points.back().at, 48100);

  // A count below 1 or one that isn't a number gives one copy, 2.5 rounds up to 3, and 5000 is
  // held to 999.
  struct {
    Json count;
    std::size_t copies;
  } rows[] = {{3, 3}, {0, 1}, {-5, 1}, {"x", 1}, {2.5, 3}, {5000, 999}};
  for (const auto& row : rows) {
    EditSession r;
    auto u = r.track();
    r.add(u, 0, 1);
    Engine f(r.s);
    auto out = run(f, "edit.repeat", {{"count", row.count}, {"tracks", {u}}, {"start", 0}, {"end", 1}});
    EXPECT_EQ(out["repeats"], row.copies) << row.count.dump();
    // The original clip is still on the track beside its copies, hence the extra one.
    EXPECT_EQ(spans_of(f.session(), u).size(), row.copies + 1);
  }
  EditSession big;
  auto u = big.track();
  // Twenty clips in the range put the total over the limit although the count of 999 is itself
  // allowed: 20 * 999 = 19980.
  for (int i = 0; i < 20; ++i) big.add(u, i, 1);
  Engine g(big.s);
  EXPECT_EQ(run(g, "edit.repeat", {{"count", 999}, {"tracks", {u}}, {"start", 0}, {"end", 20}}),
            "!bad parameters for `edit.repeat`: that would make 19980 clips; one command makes at most 10000");

  EditSession sh;
  auto v = sh.track();
  auto a = sh.add(v, 10000, 100).id;
  auto locked = sh.add(v, 20000, 100).id;
  sh.s.find_clip(locked)->edit_locked = true;
  Engine h(sh.s);
  EXPECT_EQ(run(h, "edit.shift", {{"clips", {a}}, {"by", 4800}, {"later", false}}), (Json{{"moved", 1}}));
  EXPECT_EQ(h.session().find_clip(a)->start, 5200);
  // A `later` that isn't a boolean is read as the default, which is to move later, so the clip
  // returns from 5200 to 10000.
  run(h, "edit.shift", {{"clips", {a}}, {"by", 4800}, {"later", "no"}});
  EXPECT_EQ(h.session().find_clip(a)->start, 10000);
  // A locked clip is passed over without an error and shows only in the count.
  EXPECT_EQ(run(h, "edit.shift", {{"clips", {locked}}, {"by", 1}}), (Json{{"moved", 0}}));
  EXPECT_EQ(run(h, "edit.shift", {{"clips", {a}}}), "!bad parameters for `edit.shift`: `by` is required");

  // Slip blanks [10000, 20000) and keeps the rest in place. Shuffle splits the clip at 10000 and
  // pushes its remaining 20000 samples later, so they end at 40000.
  for (auto mode : {model::EditMode::Slip, model::EditMode::Shuffle}) {
    EditSession is;
    is.s.edit.edit_mode = mode;
    auto w = is.track();
    is.add(w, 0, 30000);
    Engine k(is.s);
    EXPECT_EQ(run(k, "edit.insert_silence", {{"tracks", {w}}, {"start", 10000}, {"end", 20000}}),
              (Json{{"inserted", 10000}}));
    Spans want = mode == model::EditMode::Slip ? Spans{{0, 10000}, {20000, 30000}} : Spans{{0, 10000}, {20000, 40000}};
    EXPECT_EQ(spans_of(k.session(), w), want);
    // Without an `end` the range is empty: nothing is inserted and no error is given.
    EXPECT_EQ(run(k, "edit.insert_silence", {{"tracks", {w}}, {"start", 5}}), (Json{{"inserted", 0}}));
  }
}

// The new playlist gets only the selected range and becomes the active one, while the first
// playlist keeps its clip. The name is the track's name with a two-digit number that goes up with
// each playlist.
TEST(EditRepeat, CopyToNewPlaylist) {
  EditSession es;
  auto t = es.track(model::TrackKind::Audio, "Gtr");
  es.add(t, 0, 1000);
  Engine e(es.s);
  EXPECT_EQ(run(e, "edit.copy_to_new_playlist", {{"tracks", {t}}, {"start", 200}, {"end", 700}}),
            (Json{{"tracks", 1}}));
  const auto& tr = *e.session().track_by_id(t);
  ASSERT_EQ(tr.playlists.size(), 2u);
  EXPECT_EQ(tr.playlists[1].name, "Gtr.02");
  EXPECT_EQ(tr.active_playlist, 1u);
  EXPECT_EQ(spans_of(e.session(), t), (Spans{{200, 700}}));
  EXPECT_EQ(tr.playlists[0].clips.size(), 1u);
  run(e, "edit.copy_to_new_playlist", {{"tracks", {t}}, {"start", 200}, {"end", 700}});
  EXPECT_EQ(e.session().track_by_id(t)->playlists[2].name, "Gtr.03");
}
}  // namespace edit_clipboard_test
