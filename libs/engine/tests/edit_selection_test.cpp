// Selection, mode, tool, undo and Tab commands.
#include <gtest/gtest.h>

#include "edit_session.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace edit_selection_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::run;
namespace model = ostrel::model;

namespace {

// Builds the object expected under "selection" in a command's answer. The checks compare whole
// JSON values, so both key names must match the answer exactly.
Json sel(std::int64_t a, std::int64_t b) { return Json{{"start", a}, {"end", b}}; }

}  // namespace

// Each row starts from 7..9, so a row that leaves the selection alone can be told from one that
// sets it. A reversed 500..100 is reordered to 100..500, a start of -20 is clamped to 0, a lone
// start of 300 collapses the range to 300..300, and a lone end changes nothing.
TEST(EditSelect, RangeParameters) {
  struct {
    Json params;
    std::int64_t start, end;
  } rows[] = {
      {{{"start", 500}, {"end", 100}}, 100, 500},
      {{{"start", -20}, {"end", 100}}, 0, 100},
      {{{"start", 300}}, 300, 300},
      {{{"end", 300}}, 7, 9},
  };
  for (const auto& row : rows) {
    // A fresh session for each row keeps one row's selection from becoming the next row's starting
    // point.
    EditSession es;
    es.s.edit.selection = {7, 9};
    Engine e(es.s);
    auto r = run(e, "edit.select", row.params);
    EXPECT_EQ(r["selection"], sel(row.start, row.end)) << row.params.dump();
  }
  EditSession es;
  Engine e(es.s);
  // A JSON boolean is refused as a position. The refused command comes back from run() as a string
  // starting with "!", which is why text is compared here and an object above.
  EXPECT_EQ(run(e, "edit.select", {{"start", true}}),
            "!bad parameters for `edit.select`: `start` must be samples, {seconds}, or a time string");
  EXPECT_EQ(run(e, "edit.select", {{"tracks", {"nope"}}}), "!bad parameters for `edit.select`: unknown track \"nope\"");
}

TEST(EditSelect, GroupsOrderClipsAndSources) {
  EditSession es;
  auto a = es.track(), b = es.track(), c = es.track();
  model::Group g;
  g.id = *es.s.new_id();
  // The members are stored out of track order, so the a, b, c answer below can't come from copying
  // this list.
  g.members = {c, a, b};
  g.edit = g.active = true;
  es.s.groups.push_back(g);
  // This clip covers 100..200 and the next one 1000..1500; the range derived from both further
  // down is 100..1500.
  auto ca = es.add(a, 100, 100).id;
  auto cc = es.add(c, 1000, 500).id;
  es.s.sources.push_back(model::Source{.id = 77});
  Engine e(es.s);
  // Asking for b alone brings in the other members of its active edit group, answered in track
  // order. With exact the group is ignored and the caller's own order is kept, so {c, a} stays {c,
  // a}.
  EXPECT_EQ(run(e, "edit.select", {{"tracks", {b}}})["tracks"], Json({a, b, c}));
  EXPECT_EQ(run(e, "edit.select", {{"tracks", {b}}, {"exact", true}})["tracks"], Json({b}));
  EXPECT_EQ(run(e, "edit.select", {{"tracks", {c, a}}, {"exact", true}})["tracks"], Json({c, a}));

  // The clip list is stored as given, unknown and repeated ids included;
  // the tracks and range come from the clips that exist.
  EXPECT_EQ(run(e, "edit.select", {{"clips", {cc, 999, ca, cc}}, {"tracks", {b}}})["tracks"], Json({c, a}));
  EXPECT_EQ(e.session().edit.selected_clips, (std::vector<std::uint64_t>{cc, 999, ca, cc}));
  // Clips win over the other parameters: track b and the range 0..5 are both ignored. The range
  // runs from the earliest clip start, 100, to the latest clip end, 1000 + 500 = 1500, and the
  // tracks follow the order of the clip list.
  auto r = run(e, "edit.select", {{"clips", {cc, ca}}, {"tracks", {b}}, {"start", 0}, {"end", 5}});
  EXPECT_EQ(r["tracks"], Json({c, a}));
  EXPECT_EQ(r["selection"], sel(100, 1500));
  EXPECT_EQ(r["clips"], Json({cc, ca}));
  // Unlike clip ids, an unknown source id is dropped, so 999 does not survive. Selecting sources
  // also empties the clip list left by the call before.
  run(e, "edit.select", {{"sources", {77, 999}}});
  EXPECT_EQ(e.session().edit.selected_sources, (std::vector<std::uint64_t>{77}));
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  // Given together in one call, clips and sources are both kept. This sets up the two cases after
  // it: a change of tracks leaves both lists alone, a change of range clears both.
  run(e, "edit.select", {{"clips", {ca}}, {"sources", {77}}});
  run(e, "edit.select", {{"tracks", {a}}, {"exact", true}});
  EXPECT_EQ(e.session().edit.selected_clips.size(), 1u);  // tracks alone keep clips and sources
  EXPECT_EQ(e.session().edit.selected_sources.size(), 1u);
  run(e, "edit.select", {{"start", 10}});
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  EXPECT_TRUE(e.session().edit.selected_sources.empty());
}

// Groups {Hats, Bass} and {Bass, Pad}: selecting Hats adds Bass, and Pad
// only when Bass was asked for, whichever group was made first.
TEST(EditSelect, GroupExpansionDoesNotDependOnGroupOrder) {
  // Runs the same three selections with the groups stored in either order. Only the position in
  // the vector differs.
  for (bool hats_group_first : {true, false}) {
    EditSession es;
    auto hats = es.track(), bass = es.track(), pad = es.track();
    auto group = [&](std::vector<std::uint64_t> members) {
      model::Group g;
      g.id = *es.s.new_id();
      g.members = std::move(members);
      g.edit = g.active = true;
      return g;
    };
    // The ids are drawn in the same order on both passes, so a difference between the passes can
    // only come from the order of the vector.
    model::Group hb = group({hats, bass}), bp = group({bass, pad});
    es.s.groups = hats_group_first ? std::vector<model::Group>{hb, bp} : std::vector<model::Group>{bp, hb};
    Engine e(es.s);
    SCOPED_TRACE(hats_group_first);
    // Expansion starts from the tracks that were asked for, not from those already added. If added
    // tracks counted, {hats, bass} stored first would add bass, then {bass, pad} would add pad,
    // and the answer would change with the group order.
    EXPECT_EQ(run(e, "edit.select", {{"tracks", {hats}}})["tracks"], Json({hats, bass}));
    EXPECT_EQ(run(e, "edit.select", {{"tracks", {pad}}})["tracks"], Json({bass, pad}));
    EXPECT_EQ(run(e, "edit.select", {{"tracks", {bass}}})["tracks"], Json({hats, bass, pad}));
  }
}

// Selecting the range that is already set must not count as a change. Bringing a linked timeline
// selection into step still has to happen, even when the edit selection itself stays the same.
TEST(EditSelect, UnchangedSelectionLeavesTheRevision) {
  EditSession es;
  // The link is off for the first half because, with it on, the command would also have to bring
  // the timeline selection to 10..20, as the last step shows.
  es.s.edit.link_timeline_edit = false;
  es.s.edit.selection = {10, 20};
  Engine e(es.s);
  auto rev = e.revision();
  run(e, "edit.select", {{"start", 10}, {"end", 20}});
  EXPECT_EQ(e.revision(), rev);
  e.session_mut().edit.link_timeline_edit = true;
  // No parameters at all: the edit selection stays 10..20, and the timeline selection takes it
  // over because the link is now on.
  run(e, "edit.select", Json::object());
  EXPECT_EQ(e.session().edit.timeline_selection, (model::Range{10, 20}));
}

TEST(EditSelect, MoveScaleExtendRemoveRestore) {
  EditSession es;
  auto a = es.track(), hidden = es.track(), folder = es.track(model::TrackKind::Folder), inner = es.track(),
       last = es.track();
  es.s.track_by_id(hidden)->hidden = true;
  es.s.track_by_id(inner)->folder = folder;
  es.s.track_by_id(folder)->folder_open = false;
  es.add(a, 0, 96000);
  Engine e(es.s);
  // Five tracks were added and four are counted, while the extend commands below pass over two, so
  // the commands don't share one rule about which tracks to skip. The end is that of the only
  // clip, 0 + 96000.
  EXPECT_EQ(run(e, "edit.select_all"), (Json{{"tracks", 4}, {"end", 96000}}));

  // Moves go by the selection's own length and keep it. Moving 100..400 left by 300 would start at
  // -200, so it stops at 0..300. An empty selection moves by one sample, 10 to 9. Halving length 3
  // rounds up to 2, and doubling keeps the start and moves the end from 20 to 30.
  struct {
    const char* id;
    model::Range from, to;
  } moves[] = {{"edit.move_selection_left", {100, 400}, {0, 300}},
               {"edit.move_selection_left", {10, 10}, {9, 9}},
               {"edit.move_selection_right", {100, 400}, {400, 700}},
               {"edit.halve_selection", {0, 3}, {0, 2}},
               {"edit.double_selection", {10, 20}, {10, 30}}};
  for (const auto& m : moves) {
    // The selection is written directly, so each row is independent of the result before it.
    e.session_mut().edit.selection = m.from;
    run(e, m.id);
    EXPECT_EQ(e.session().edit.selection, m.to) << m.id;
  }

  e.session_mut().edit.selected_tracks.clear();
  // With no track selected, extending up picks the top track. A second call finds nothing above it
  // and answers the same list instead of failing.
  EXPECT_EQ(run(e, "edit.extend_selection_up")["tracks"], Json({a}));
  EXPECT_EQ(run(e, "edit.extend_selection_up")["tracks"], Json({a}));
  // The hidden track and the one in the closed folder are passed over.
  EXPECT_EQ(run(e, "edit.extend_selection_down")["tracks"], Json({a, folder}));
  EXPECT_EQ(run(e, "edit.extend_selection_down")["tracks"], Json({a, folder, last}));
  // Drops the topmost selected track, a, and keeps the rest in order.
  run(e, "edit.remove_selection_top");
  EXPECT_EQ(e.session().edit.selected_tracks, (std::vector<std::uint64_t>{folder, last}));
  run(e, "edit.select_none");
  // With tracks in the session but none selected, the command succeeds with an empty object.
  EXPECT_EQ(run(e, "edit.remove_selection_bottom"), Json::object());

  // Restoring after a track was deleted keeps the remaining tracks.
  EditSession r;
  auto x = r.track(), y = r.track();
  Engine f(r.s);
  // Two selections are needed: the second replaces the first, which becomes the one to restore.
  run(f, "edit.select", {{"tracks", {x, y}}, {"start", 5}, {"end", 50}});
  run(f, "edit.select", {{"tracks", {x}}, {"start", 0}, {"end", 1}});
  // Removes y, the track added last, behind the back of the stored selection. The restore must
  // then bring back 5..50 with x alone.
  f.session_mut().tracks.pop_back();
  EXPECT_EQ(run(f, "edit.restore_last_selection"), (Json{{"selection", sel(5, 50)}}));
  EXPECT_EQ(f.session().edit.selected_tracks, (std::vector<std::uint64_t>{x}));
  // Neither selecting nor restoring leaves an entry on the undo stack.
  EXPECT_TRUE(f.undo_stack().empty());
}

TEST(EditSelect, NoSelectionIsRestoredAcrossAnotherSession) {
  // The selection a new or closed session replaced belongs to the other
  // document; restoring it would select tracks by ids of that document.
  for (const char* replace : {"session.new", "session.close"}) {
    EditSession r;
    auto x = r.track();
    Engine e(r.s);
    run(e, "edit.select", {{"tracks", {x}}, {"start", 5}, {"end", 50}});
    run(e, replace);
    auto again = e.execute("edit.restore_last_selection", Json::object());
    // Stops the test here on success, because error() may only be read when the result holds no
    // value.
    ASSERT_FALSE(again.has_value()) << replace;
    EXPECT_EQ(again.error().text(), "`edit.restore_last_selection` is not available: no previous selection to restore");
    EXPECT_EQ(e.session().edit.selection, (ostrel::model::Range{0, 0})) << replace;
  }
}

TEST(EditModes, ModesToolsAndLocks) {
  EditSession es;
  Engine e(es.s);
  // Reads the flags from the session at each call, so every check sees them as the latest command
  // left them.
  const auto& flags = [&]() -> const std::set<std::string>& { return e.session().edit.flags; };
  // Mode names are matched without regard to case, and Grid_Relative is taken as well as
  // relative_grid. The bare word "relative" is still refused.
  EXPECT_EQ(run(e, "edit.mode", {{"mode", "SLIP"}}), (Json{{"mode", "Slip"}, {"snap_to_grid", false}}));
  EXPECT_EQ(run(e, "edit.mode", {{"mode", "Grid_Relative"}})["mode"], "GridRelative");
  EXPECT_TRUE(flags().count("edit.relative_grid"));
  EXPECT_EQ(run(e, "edit.mode", {{"mode", "relative"}}),
            "!bad parameters for `edit.mode`: mode must be shuffle|slip|spot|grid|relative_grid");
  // Passing through Slip leaves the relative grid flag set; it is choosing plain Grid, below, that
  // clears it.
  run(e, "edit.mode", {{"mode", "slip"}, {"snap_to_grid", true}});
  EXPECT_TRUE(flags().count("edit.snap_to_grid"));
  EXPECT_TRUE(flags().count("edit.relative_grid"));
  // Grid mode doesn't take the separate snap flag: the request for true is answered with false,
  // and the flag set in Slip is removed.
  EXPECT_EQ(run(e, "edit.mode", {{"mode", "grid"}, {"snap_to_grid", true}})["snap_to_grid"], false);
  EXPECT_FALSE(flags().count("edit.snap_to_grid"));
  EXPECT_FALSE(flags().count("edit.relative_grid"));
  EXPECT_EQ(run(e, "edit.snap_to_grid"), "!bad parameters for `edit.snap_to_grid`: Grid mode always snaps");

  run(e, "edit.mode", {{"mode", "spot"}});
  // Without a value the command toggles. Grid mode had cleared the flag, so the toggle gives true.
  EXPECT_EQ(run(e, "edit.snap_to_grid")["value"], true);
  EXPECT_EQ(run(e, "edit.shuffle_lock"), (Json{{"flag", "edit.shuffle_lock"}, {"value", true}}));
  EXPECT_EQ(run(e, "edit.mode", {{"mode", "shuffle"}}), "!bad parameters for `edit.mode`: Shuffle is locked");
  // The refused change must leave the earlier mode in place.
  EXPECT_EQ(e.session().edit.edit_mode, model::EditMode::Spot);
  run(e, "edit.shuffle_lock", {{"value", false}});
  run(e, "edit.mode", {{"mode", "shuffle"}});
  // Locking is refused while Shuffle is the current mode, whether it comes from the toggle or from
  // an explicit true. An explicit false still passes, since it locks nothing.
  EXPECT_EQ(run(e, "edit.shuffle_lock"),
            "!bad parameters for `edit.shuffle_lock`: leave Shuffle mode before locking it");
  EXPECT_EQ(run(e, "edit.shuffle_lock", {{"value", true}}),
            "!bad parameters for `edit.shuffle_lock`: leave Shuffle mode before locking it");
  EXPECT_EQ(run(e, "edit.shuffle_lock", {{"value", false}})["value"], false);

  EXPECT_EQ(run(e, "edit.tool", {{"tool", "Pencil"}}), (Json{{"tool", "Pencil"}}));
  EXPECT_EQ(run(e, "edit.tool", {{"tool", "pen"}}), "!bad parameters for `edit.tool`: unknown tool");
  // Modes, tools and locks are not undoable, so after this whole sequence the stack is still
  // empty.
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(EditModes, UndoKeepsTheModeChosenLast) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  Engine e(es.s);
  // The only undoable step here. The mode change after it is not recorded, so undo takes back the
  // clear and leaves Shuffle chosen.
  run(e, "edit.clear", {{"tracks", {t}}, {"start", 0}, {"end", 500}});
  run(e, "edit.mode", {{"mode", "shuffle"}});
  EXPECT_EQ(run(e, "edit.undo"), (Json{{"undo", true}}));
  EXPECT_EQ(e.session().edit.edit_mode, model::EditMode::Shuffle);
  EXPECT_EQ(ostrel::engine::testing::spans_of(e.session(), t).size(), 1u);
  EXPECT_EQ(run(e, "edit.redo"), (Json{{"redo", true}}));
  // The single undone step has already been redone, so a second redo is refused.
  EXPECT_EQ(run(e, "edit.redo"), "!`edit.redo` is not available: nothing to redo");
}

TEST(EditTab, ClipEdgesForwardBackAndExtend) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  // The sync point counts from the clip's start, which makes it a Tab stop at 2000 + 300 = 2300.
  // It is set through the reference that add() returns, so it lands on the stored clip.
  es.add(t, 2000, 1000).sync_point = 300;
  es.s.edit.selected_tracks = {t};
  es.s.edit.selection = {500, 500};
  Engine e(es.s);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(run(e, "edit.tab")["selection"]["start"].get<std::int64_t>());
  // From 500 the stops are the first clip's end, then the second clip's start, sync point and end.
  // With no edge left after 3000, the fifth Tab stays there.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1000, 2000, 2300, 3000, 3000}));
  e.session_mut().edit.selection = {2500, 2500};
  seen.clear();
  for (int i = 0; i < 4; ++i)
    seen.push_back(run(e, "edit.tab", {{"back", true}})["selection"]["start"].get<std::int64_t>());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2300, 2000, 1000, 0}));

  // Without extend the selection collapses onto the edge. With it one side moves: going back from
  // 500..2500, the edge 2300 lies inside the range and the end retreats to it; going back from
  // 1500..1800, the edge 1000 lies outside and the start moves out to it while the end stays.
  struct {
    model::Range from;
    Json params;
    model::Range to;
  } rows[] = {
      {{500, 700}, Json::object(), {1000, 1000}},
      {{500, 700}, {{"extend", true}}, {500, 1000}},
      {{500, 2500}, {{"extend", true}, {"back", true}}, {500, 2300}},
      {{1500, 1800}, {{"extend", true}, {"back", true}}, {1000, 1800}},
  };
  for (const auto& row : rows) {
    e.session_mut().edit.selection = row.from;
    // Empties the queue first, otherwise the locate request from the first row would still be
    // there when the extending rows expect none.
    e.take_transport_requests();
    run(e, "edit.tab", row.params);
    EXPECT_EQ(e.session().edit.selection, row.to) << row.params.dump();
    // Looks only for the key, which is enough because the rows that have it set it to true.
    bool extend = row.params.contains("extend");
    if (!extend) {
      EXPECT_EQ(e.session().edit.playhead, row.to.start);
    }
    EXPECT_EQ(e.transport_requests().empty(), extend);
  }
  e.session_mut().edit.selection = {100, 100};
  run(e, "edit.tab");
  EXPECT_EQ(e.session().edit.timeline_selection, (model::Range{1000, 1000}));
  EXPECT_EQ(e.session().edit.playhead, 1000);
  // The last row extended and so queued nothing; the one request here therefore belongs to this
  // Tab.
  ASSERT_EQ(e.transport_requests().size(), 1u);
  EXPECT_EQ(e.transport_requests()[0], (TransportRequest{TransportRequest::Locate, 1000}));
}

// A clip edge lies ahead at 1000, but no track is selected, so Tab has no clips to look at. It
// answers the current selection and leaves the revision as it was.
TEST(EditTab, NothingSelectedChangesNothing) {
  EditSession es;
  auto t = es.track();
  es.add(t, 0, 1000);
  es.s.edit.selection = {500, 500};
  Engine e(es.s);
  auto rev = e.revision();
  EXPECT_EQ(run(e, "edit.tab")["selection"], sel(500, 500));
  EXPECT_EQ(e.revision(), rev);
}

TEST(EditTab, MidiNoteEdgesInTransientMode) {
  EditSession es;
  auto t = es.track(model::TrackKind::Midi);
  // At 120 bpm and 48 kHz a tick is 25 samples; the second note ends at the
  // clip's end and gives only its start.
  es.midi(t, 1000, 48000, {{60, 100, 0, 0, 480, 240}, {62, 100, 0, 0, 1680, 240}});
  es.s.edit.selected_tracks = {t};
  // With this set, Tab also stops at note edges inside the clip, not just at the clip's own edges.
  es.s.edit.tab_to_transient = true;
  es.s.edit.selection = {1000, 1000};
  Engine e(es.s);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(run(e, "edit.tab")["selection"]["start"].get<std::int64_t>());
  // Stops are the clip start plus ticks times 25: 1000 + 480 * 25 = 13000, 1000 + 720 * 25 = 19000
  // and 1000 + 1680 * 25 = 43000. The last, 49000, is the clip's end at 1000 + 48000.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{13000, 19000, 43000, 49000}));
}
}  // namespace edit_selection_test
