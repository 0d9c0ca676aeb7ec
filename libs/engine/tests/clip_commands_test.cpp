// The clip command group: its rows, clip attributes and stacking, clip gain
// (rendered and checked against sox), sync points and quantizing, Elastic
// Time (checked with ffprobe and sox) and placing audio files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "cmd/clip_handlers.hpp"
#include "cmd/groups.hpp"
#include "event_fixture.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/clip_layers.hpp"
#include "ostrel/engine/session_save.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "ostrel/model/session_file.hpp"
#include "registry_rows.hpp"

namespace ostrel::engine {
namespace clip_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// ---- the table ----

TEST(ClipTable, TwentyThreeRowsInOrder) {
  // The checks are compared as function pointers, so a row has to name this very function; another
  // function giving the same answers would not match.
  const AvailableFn sel = &require_selection;
  using Menu = std::vector<std::string_view>;
  const Menu clip{"Clip"}, rating{"Clip", "Rating"}, gain{"Clip", "Clip Gain"};
  // One expected row, compared field by field with the registry. An empty `shortcut` stands for a
  // command without one, and `hint` has to match the parameter text to the character, the dash
  // included.
  struct Row {
    const char* id;
    const char* label;
    Menu menu;
    std::optional<std::string_view> shortcut;
    AvailableFn check;
    const char* hint;
  } rows[] = {
      {"clip.edit_lock", "Edit Lock/Unlock", clip, "Cmd+L", sel, "{clips?}"},
      {"clip.time_lock", "Time Lock/Unlock", clip, "Ctrl+Alt+L", sel, "{clips?}"},
      {"clip.send_to_back", "Send to Back", clip, "Alt+Shift+B", sel, "{clips?}"},
      {"clip.bring_to_front", "Bring to Front", clip, "Alt+Shift+F", sel, "{clips?}"},
      {"clip.rating", "Rating", rating, "Cmd+Alt+0-5", sel, "{clips?, rating: 0..5}"},
      {"clip.group", "Group", clip, "Cmd+Alt+G", sel, "{clips?}"},
      {"clip.ungroup", "Ungroup", clip, "Cmd+Alt+U", sel, "{clips?}"},
      {"clip.ungroup_all", "Ungroup All", clip, {}, &always_available, "{}"},
      {"clip.loop", "Loop...", clip, "Cmd+Alt+L", sel, "{clips?, count?: n, length?: samples}"},
      {"clip.rename", "Rename...", clip, "Cmd+Alt+Shift+R", sel, "{clip?, name}"},
      {"clip.gain", "Clip Gain", {}, {}, sel, "{clips?, db | delta_db}"},
      {"clip.gain_nudge_up", "Nudge Clip Gain Up", {}, "Ctrl+Shift+Up", sel, "{clips?}"},
      {"clip.gain_nudge_down", "Nudge Clip Gain Down", {}, "Ctrl+Shift+Down", sel, "{clips?}"},
      {"clip.gain_render", "Render", gain, {}, sel, "{clips?}"},
      {"clip.gain_bypass", "Bypass", gain, {}, sel, "{clips?}"},
      {"clip.identify_sync_point", "Identify Sync Point", clip, "Cmd+,", sel, "{clip?, at?}"},
      {"clip.remove_sync_point", "Remove Sync Point", clip, {}, &cmd::require_sync_point, "{clips?}"},
      {"clip.quantize_to_grid", "Quantize to Grid", clip, "Cmd+0", sel, "{clips?}"},
      {"clip.color", "Clip Color", {}, {}, sel, "{clips?, color: [r,g,b] | null}"},
      {"clip.elastic_properties", "Elastic Properties", clip, "Alt+5", sel,
       "{clips?, ratio?: 1.0} \u2014 on Elastic Time tracks (polyphonic/rhythmic/monophonic/precise) the stretch is "
       "rendered pitch-preserving; elsewhere it is varispeed"},
      {"clip.remove_warp", "Remove Warp", clip, {}, sel, "{clips?}"},
      {"clip.place_source", "Place Audio File", {}, {}, &always_available,
       "{source: id, track?: id|name (default: a new track), at?: position}"},
      {"clip.capture", "Capture...", clip, "Cmd+R", &require_edit_selection, "{name?}"},
  };
  // The count is settled before the rows are compared, so a command added to the group fails here
  // first, even if its row comes after the last one listed.
  ASSERT_EQ(cmd::clip_commands().size(), std::size(rows));
  const auto first = index_of("clip.edit_lock");
  ASSERT_GE(first, 0);
  // The group has to lie in one unbroken run of the registry, starting at `clip.edit_lock`. A row
  // put in between shifts the later ones, and each of them then fails under its own expected id.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const CommandSpec& s = registry()[static_cast<std::size_t>(first) + i];
    EXPECT_EQ(s.id, rows[i].id);
    EXPECT_EQ(s.label, rows[i].label) << rows[i].id;
    EXPECT_EQ(s.menu, rows[i].menu) << rows[i].id;
    EXPECT_EQ(s.shortcut, rows[i].shortcut) << rows[i].id;
    EXPECT_EQ(s.available, rows[i].check) << rows[i].id;
    EXPECT_EQ(s.params, rows[i].hint) << rows[i].id;
    // Holds for the whole group: a new clip command that is not undoable, or that only moves the
    // view, does not fit this table without changing the test.
    EXPECT_TRUE(s.journaled && s.undoable && !s.viewport) << rows[i].id;
  }
}

// The command is called without `clips`, so it works on the selection. It is refused until the
// selected clip has a sync point other than 0, and 0 is also what removal leaves behind.
TEST(ClipTable, SyncPointCheckLooksAtTheSelectedClips) {
  ClipSession f;
  const auto a = f.clip(0, 100);
  f.s.edit.selected_clips = {a};
  Engine e(f.s);
  EXPECT_EQ(run_cmd(e, "clip.remove_sync_point"),
            "!`clip.remove_sync_point` is not available: no selected clip has a sync point");
  e.session_mut().find_clip(a)->sync_point = 10;
  EXPECT_EQ(run_cmd(e, "clip.remove_sync_point"), (json{{"clips", 1}}));
  EXPECT_EQ(clip_of(e, a).sync_point, 0);
}

// ---- attributes ----

TEST(ClipAttributes, LocksToggleAsOneAndHonourAGivenValue) {
  // The clips start mixed, `a` unlocked and `b` locked. A toggle gives the whole set one value: a
  // mixed set becomes locked, and a set that is locked throughout becomes unlocked. Flipping each
  // clip by itself would leave them mixed for good.
  ClipSession f;
  const auto a = f.clip(0, 100), b = f.clip(200, 100);
  f.s.find_clip(b)->edit_locked = true;
  Engine e(f.s);
  EXPECT_EQ(run_cmd(e, "clip.edit_lock", {{"clips", {a, b}}}), (json{{"value", true}, {"clips", 2}}));
  EXPECT_TRUE(clip_of(e, a).edit_locked && clip_of(e, b).edit_locked);
  EXPECT_EQ(run_cmd(e, "clip.edit_lock", {{"clips", {a, b}}}), (json{{"value", false}, {"clips", 2}}));
  EXPECT_FALSE(clip_of(e, a).edit_locked || clip_of(e, b).edit_locked);
  // A non-boolean value toggles; false unlocks whatever the state.
  EXPECT_EQ(run_cmd(e, "clip.edit_lock", {{"clips", {a}}, {"value", 1}})["value"], true);
  EXPECT_EQ(run_cmd(e, "clip.edit_lock", {{"clips", {a, b}}, {"value", false}})["value"], false);
  EXPECT_FALSE(clip_of(e, a).edit_locked);
  // Shared decision: an unknown id is skipped without error and not counted.
  EXPECT_EQ(run_cmd(e, "clip.time_lock", {{"clips", {a, 999}}}), (json{{"value", true}, {"clips", 1}}));
  EXPECT_TRUE(clip_of(e, a).time_locked);
  // An empty list is taken as given: the answer is false with no clips counted, and `a` keeps the
  // lock it got above.
  EXPECT_EQ(run_cmd(e, "clip.time_lock", {{"clips", json::array()}}), (json{{"value", false}, {"clips", 0}}));
  EXPECT_TRUE(clip_of(e, a).time_locked);
}

TEST(ClipAttributes, RatingAndColourReadingRules) {
  ClipSession f;
  const auto a = f.clip(0, 100);
  Engine e(f.s);
  // Numbers are rounded and held to 0..5, so 2.5 gives 3. Text counts as 0 even when it spells a
  // number, and 1e300 has to be limited before it becomes an integer, which could not hold it.
  const std::pair<json, int> ratings[] = {{7, 5}, {-1, 0}, {2.5, 3}, {"3", 0}, {1e300, 5}};
  for (const auto& [given, want] : ratings) {
    EXPECT_EQ(run_cmd(e, "clip.rating", {{"clips", {a}}, {"rating", given}}), (json{{"rating", want}})) << given;
    EXPECT_EQ(clip_of(e, a).rating, want) << given;
  }
  // Channels are held to 0..255 and missing ones are 0, so [1] reads as 1, 0, 0. A channel written
  // as a float is not read as a number here: 12.0 becomes 0. Null and text leave the clip without
  // a colour.
  const std::pair<json, std::optional<model::Rgb>> colours[] = {
      {json{300, -5, 12.0}, model::Rgb{255, 0, 0}},
      {json{1}, model::Rgb{1, 0, 0}},
      {json{10, 20, 30}, model::Rgb{10, 20, 30}},
      {nullptr, std::nullopt},
      {"red", std::nullopt},
  };
  for (const auto& [given, want] : colours) {
    EXPECT_EQ(run_cmd(e, "clip.color", {{"clips", {a}}, {"color", given}}), json::object());
    EXPECT_EQ(clip_of(e, a).color, want) << given;
  }
}

TEST(ClipAttributes, NamesAndGroups) {
  ClipSession f;
  const auto a = f.clip(0, 100), b = f.clip(200, 100);
  // A clip on a playlist that is not playing.
  auto& t = *f.s.track_by_id(f.track);
  // The copy becomes a second playlist while the first stays active. Its first clip gets an id and
  // a group of its own, so the end of the test can tell whether `clip.ungroup_all` reaches it.
  t.playlists.push_back(t.playlists[0]);
  t.playlists[1].clips[0].id = 777;
  t.playlists[1].clips[0].group = 5;
  Engine e(f.s);
  // The name is trimmed before it is stored, and a name of spaces alone, tried next, counts as
  // missing.
  EXPECT_EQ(run_cmd(e, "clip.rename", {{"clips", {a, b}}, {"name", "  Kick  "}}), (json{{"clips", 2}}));
  EXPECT_EQ(clip_of(e, b).name, "Kick");
  EXPECT_EQ(run_cmd(e, "clip.rename", {{"clips", {a}}, {"name", "   "}}),
            "!bad parameters for `clip.rename`: `name` required");
  // Capture differs from rename: an empty name is accepted and stored as it is, and a name that is
  // not text gives way to "Captured".
  EXPECT_EQ(run_cmd(e, "clip.capture", {{"clips", {a}}, {"name", ""}}), (json{{"clips", 1}}));
  EXPECT_EQ(clip_of(e, a).name, "");
  EXPECT_EQ(run_cmd(e, "clip.capture", {{"clips", {a}}, {"name", 5}}), (json{{"clips", 1}}));
  EXPECT_EQ(clip_of(e, a).name, "Captured");

  // Group ids come from the session's id counter. Noting it here lets the test foretell the next
  // two group ids and show that a refused grouping uses none up.
  const auto next = e.session().next_id;
  EXPECT_EQ(run_cmd(e, "clip.group", {{"clips", {a}}}), "!bad parameters for `clip.group`: select two or more clips");
  EXPECT_EQ(e.session().next_id, next);
  // The "two or more" rule counts the ids given, not different clips, so naming one clip twice
  // passes and makes a group of one.
  EXPECT_EQ(run_cmd(e, "clip.group", {{"clips", {a, a}}}), (json{{"group", next}}));
  EXPECT_EQ(clip_of(e, a).group, next);
  // Grouping clips again takes a fresh id, and `a` moves from its earlier group into the new one.
  EXPECT_EQ(run_cmd(e, "clip.group", {{"clips", {a, b}}}), (json{{"group", next + 1}}));
  EXPECT_EQ(run_cmd(e, "clip.ungroup", {{"clips", {b}}}), json::object());
  EXPECT_FALSE(clip_of(e, b).group.has_value());
  EXPECT_EQ(run_cmd(e, "clip.ungroup_all"), json::object());
  EXPECT_FALSE(clip_of(e, a).group.has_value());
  // Ungrouping everything also covers playlists that are not playing; without this the group set
  // on clip 777 would come back when its playlist is chosen.
  EXPECT_FALSE(e.session().track_by_id(f.track)->playlists[1].clips[0].group.has_value());
}

// Stacking lives beside the playlist, which stays sorted, so it survives
// later edits and a save and reload.
// Mend (issue 35): playlists stay sorted, so the stacking survives edits and reopening.
TEST(ClipLayers, StackingSurvivesEditsAndReopening) {
  // The clips cover 0..1000, 500..1500 and 800..900, so all three lie under position 850. What is
  // found there depends on the stacking alone.
  ClipSession f;
  const auto a = f.clip(0, 1000), b = f.clip(500, 1000), c = f.clip(800, 100);
  const auto other_track = add_track(f.s, model::TrackKind::Audio);
  const auto d = put_clip(f.s, other_track, 0, 100).id;
  Engine e(f.s);
  // Looks the clips up afresh on each call, because a command may have changed the session since
  // the last one. The indices from `clips_back_to_front` refer to the playlist's own order and are
  // turned into ids to compare.
  auto order = [&] {
    std::vector<std::uint64_t> ids;
    const auto& clips = e.session().track_by_id(f.track)->active()->clips;
    for (std::size_t i : clips_back_to_front(e.session().edit, clips)) ids.push_back(clips[i].id);
    return ids;
  };
  // The order the playlist has to keep whatever the stacking: by start, then by id for equal
  // starts. Restacking by moving clips within the vector would break it.
  auto sorted = [&] {
    const auto& clips = e.session().track_by_id(f.track)->active()->clips;
    return std::is_sorted(clips.begin(), clips.end(),
                          [](const auto& x, const auto& y) { return std::pair(x.start, x.id) < std::pair(y.start, y.id); });
  };
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{a, b, c}));
  // `b` is named before `a` on purpose: the order in the request must not decide the stacking. `d`
  // is on another track, which shows that each track is restacked by itself.
  ASSERT_EQ(run_cmd(e, "clip.bring_to_front", {{"clips", {b, a, d}}}), json::object());
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{c, a, b}));  // the two keep their own order
  EXPECT_TRUE(sorted());
  const auto& clips = e.session().track_by_id(f.track)->active()->clips;
  EXPECT_EQ(clips[*front_clip_at(e.session().edit, clips, 850)].id, b);
  // Alone on its track, the clip has nothing to pass.
  EXPECT_FALSE(e.session().edit.values.count(clip_layer_key(d)));

  // An ordinary edit elsewhere on the track re-sorts it: the stacking stays.
  ASSERT_EQ(run_cmd(e, "clip.gain", {{"clips", {c}}, {"db", 1}}), (json{{"clips", 1}}));
  // A refused command gives a string starting with "!". Dumped as JSON it has a quote in front,
  // hence the two characters looked for; the nudge's own answer is not checked further.
  ASSERT_FALSE(run_cmd(e, "edit.nudge", {{"clips", {c}}, {"direction", 1}}).dump().starts_with("\"!"));
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{c, a, b}));
  // The stacking has to travel in the session's JSON with the edit values. The check below uses
  // the reopened session's own `edit` and clips, so nothing from the running engine can help it.
  auto reopened = model::session_from_json(*model::session_to_json(e.session()));
  ASSERT_TRUE(reopened.has_value());
  const auto& again = reopened->track_by_id(f.track)->active()->clips;
  EXPECT_EQ(again[*front_clip_at(reopened->edit, again, 850)].id, b);

  // The order before is c, a, b. Only `b` moves, to the bottom, and the other two keep their
  // places relative to each other.
  ASSERT_EQ(run_cmd(e, "clip.send_to_back", {{"clips", {b}}}), json::object());
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{b, c, a}));
  EXPECT_TRUE(sorted());
}

// ---- clip gain ----

TEST(ClipGain, LevelsChangesAndClamps) {
  ClipSession f;
  const auto a = f.clip(0, 100);
  Engine e(f.s);
  // Levels are held to -144..36 dB. `db` sets the level and wins over `delta_db` when both are
  // given: 2 dB with `db` 0 and a delta of 5 ends at 0. A `db` that is text is passed over, so the
  // delta still counts and 2 becomes 3.
  struct Case {
    float before;
    json params;
    float after;
  } cases[] = {
      {-3, {{"db", 6}}, 6},       {-3, {{"delta_db", 6}}, 3},   {0, {{"db", 100}}, 36},
      {0, {{"db", -200}}, -144},  {-144, {{"delta_db", -1}}, -144}, {2, {{"db", 0}, {"delta_db", 5}}, 0},
      {2, {{"db", "5"}, {"delta_db", 1}}, 3},
  };
  for (auto& c : cases) {
    e.session_mut().find_clip(a)->gain_db = c.before;
    c.params["clips"] = {a};
    EXPECT_EQ(run_cmd(e, "clip.gain", c.params), (json{{"clips", 1}})) << c.params;
    EXPECT_EQ(clip_of(e, a).gain_db, c.after) << c.params;
  }
  EXPECT_EQ(run_cmd(e, "clip.gain", {{"clips", {a}}, {"db", "5"}}),
            "!bad parameters for `clip.gain`: `db` or `delta_db` required");
  e.session_mut().find_clip(a)->gain_db = 0;
  // An id given twice is handled twice: the count is 2 and the change is added two times, 0 + 1 +
  // 1 = 2 dB.
  EXPECT_EQ(run_cmd(e, "clip.gain", {{"clips", {a, a}}, {"delta_db", 1}}), (json{{"clips", 2}}));
  EXPECT_EQ(clip_of(e, a).gain_db, 2.0f);

  // A nudge is 1 dB. From 34.5 the first gives 35.5, the second would give 36.5 and stops at 36,
  // and the third stays there yet still counts its clip.
  e.session_mut().find_clip(a)->gain_db = 34.5f;
  for (float want : {35.5f, 36.0f, 36.0f}) {
    EXPECT_EQ(run_cmd(e, "clip.gain_nudge_up", {{"clips", {a}}}), (json{{"clips", 1}}));
    EXPECT_EQ(clip_of(e, a).gain_db, want);
  }
  EXPECT_EQ(run_cmd(e, "clip.gain_nudge_down", {{"clips", json::array()}}), (json{{"clips", 0}}));
  EXPECT_EQ(clip_of(e, a).gain_db, 36.0f);

  // Bypass clears both parts of the clip gain, the level left at 36 by the nudges and the envelope
  // points.
  e.session_mut().find_clip(a)->gain_env = {{0, 1.0f}, {50, -3.0f}, {99, 2.0f}};
  EXPECT_EQ(run_cmd(e, "clip.gain_bypass", {{"clips", {a}}}), json::object());
  EXPECT_EQ(clip_of(e, a).gain_db, 0.0f);
  EXPECT_TRUE(clip_of(e, a).gain_env.empty());
}

// A -6 dB clip rendered and saved equals sox's -6 dB of its file; its clip
// effects stay live and are not baked in a second time.
// Mend (issue 35): the gain render leaves the clip effects out and live.
TEST(ClipGain, RenderMatchesSoxAfterSaveAndLeavesEffectsLive) {
  OSTREL_REQUIRE_TOOL("sox");
  ostrel::test::TempDir dir("ostrel-clip-gain");
  const fs::path in = dir / "tone.wav";
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 1 -b 32 -e floating-point " + q(in) + " synth 0.5 sine 440 vol 0.8"));
  // The reference is written as 32-bit float, so rounding to a smaller sample format does not
  // enter the comparison and the tolerance can be tight.
  const fs::path want = dir / "want.wav";
  ASSERT_TRUE(make_file("sox " + q(in) + " -b 32 -e floating-point " + q(want) + " vol -6dB"));

  ClipSession f;
  auto tone = decode_file(in);
  // The length is read before the channels are moved out of `tone` on the next line; afterwards it
  // could no longer be relied on.
  const auto frames = static_cast<std::int64_t>(tone.frames());
  const auto src = add_source(f.s, std::move(tone.channels), "tone");
  model::Clip& c = put_clip(f.s, f.track, 0, frames, model::AudioContent{src, 0});
  c.gain_db = -6.0f;
  // The id is kept rather than the reference, since adding a track and running commands may move
  // or replace the clip that `c` refers to.
  const auto clip = c.id;
  // A MIDI clip has no audio to render. It is passed along with the audio clip to show that it is
  // skipped without an error and left out of the count.
  const auto midi = put_clip(f.s, add_track(f.s, model::TrackKind::Midi), 0, 100, model::MidiContent{}).id;
  Engine e(f.s);
  // The effect gain makes a double use audible in the numbers: if the render included it, the file
  // would be at -9 dB instead of -6 and would not match sox.
  ASSERT_EQ(run_cmd(e, "clip.effects_set", {{"clips", {clip}}, {"params", {{"gain", -3}}}}),
            (json{{"clips", 1}, {"params", 1}}));
  ASSERT_EQ(run_cmd(e, "clip.gain_render", {{"clips", {clip, midi}}}), (json{{"rendered", 1}}));
  const model::Clip& done = clip_of(e, clip);
  EXPECT_EQ(done.gain_db, 0.0f);
  EXPECT_EQ(done.stretch, 1.0);
  EXPECT_EQ(e.session().edit.values.at(fmt::format("clip_fx.{}.gain", clip)), -3.0);

  // The rendered audio exists only in memory until the save writes it. The source is then looked
  // up in the session that the save returns, whose path is relative to the session's folder.
  auto saved = save_session_file(e.session(), dir / "S" / "s.ostp");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  const auto source = std::get<model::AudioContent>(saved->session.find_clip(clip)->content).source;
  const auto written = decode_file(dir / "S" / saved->session.source_by_id(source)->path).channels.at(0);
  const auto expected = decode_file(want).channels.at(0);
  ASSERT_EQ(written.size(), expected.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < written.size(); ++i) worst = std::max(worst, double(std::fabs(written[i] - expected[i])));
  EXPECT_LT(worst, 1e-5);
}

TEST(ClipGain, RenderOfAnEnvelopeLeavesTheTrackSoundingTheSame) {
  ClipSession f;
  const std::int64_t n = 9600;
  const auto src = add_source(f.s, {sine(220.0, 48000, n, 0.7f)}, "tone");
  model::Clip& c = put_clip(f.s, f.track, 0, n, model::AudioContent{src, 0});
  c.gain_db = 0.0f;
  // Positions count from the clip's start, and the last point lies at `n`, one past the final
  // sample, so the curve covers the clip to its end.
  c.gain_env = {{0, -12.0f}, {4800, 3.0f}, {n, -6.0f}};
  c.fade_in.len = 480;
  const auto clip = c.id;
  Engine e(f.s);
  // The range runs 2400 samples past the clip, so a render that made the clip longer or left sound
  // behind it would show as well.
  const auto before = mix::render_track_offline(e.session(), f.track, 0, 12000);
  ASSERT_EQ(run_cmd(e, "clip.gain_render", {{"clips", {clip}}}), (json{{"rendered", 1}}));
  EXPECT_TRUE(clip_of(e, clip).gain_env.empty());
  // The fade has to stay on the clip and out of the rendered audio. If it were rendered in as
  // well, the first 480 samples would be faded twice.
  EXPECT_EQ(clip_of(e, clip).fade_in.len, 480);
  const auto after = mix::render_track_offline(e.session(), f.track, 0, 12000);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t ch = 0; ch < before.size(); ++ch) {
    ASSERT_EQ(before[ch].size(), after[ch].size());
    // The mixer steps gains in short chunks, so inside the fade a product
    // of two curves differs from the curve of the product by a hair.
    float worst = 0.0f, worst_in_fade = 0.0f;
    for (std::size_t i = 0; i < before[ch].size(); ++i) {
      float& w = i < 480 ? worst_in_fade : worst;
      w = std::max(w, std::fabs(before[ch][i] - after[ch][i]));
    }
    EXPECT_LT(worst, 1e-5f) << "channel " << ch;
    EXPECT_LT(worst_in_fade, 1e-4f) << "channel " << ch;
  }
}

// ---- sync points and quantizing ----

TEST(ClipSync, IdentifyRemoveAndQuantize) {
  ClipSession f;
  const auto a = f.clip(1000, 500);
  // The selection and the playhead are at different places so that the default can be told apart:
  // without `at` the result is 1300 - 1000 = 300, from the selection, where the playhead would
  // give 400.
  f.s.edit.selection = {1300, 1300};
  f.s.edit.playhead = 1400;
  Engine e(f.s);
  // Positions are on the timeline, the stored point is relative to the clip's start at 1000. One
  // before the clip gives 0, and one past its end gives the full length, 500.
  const std::pair<json, std::int64_t> identify[] = {{1200, 200}, {900, 0}, {2000, 500}, {nullptr, 300}};
  for (const auto& [at, want] : identify) {
    json p = {{"clips", {a}}};
    if (!at.is_null()) p["at"] = at;
    EXPECT_EQ(run_cmd(e, "clip.identify_sync_point", p), json::object()) << at;
    EXPECT_EQ(clip_of(e, a).sync_point, want) << at;
  }
  EXPECT_EQ(run_cmd(e, "clip.identify_sync_point", {{"clips", {a}}, {"at", "soon"}}),
            "!bad parameters for `clip.identify_sync_point`: cannot parse position `soon`");
  EXPECT_EQ(clip_of(e, a).sync_point, 300);
  EXPECT_EQ(run_cmd(e, "clip.remove_sync_point", {{"clips", {a}}}), (json{{"clips", 1}}));
  // The address of the session is compared, not its content: a removal that finds nothing to
  // remove has to leave the very same session object in place.
  const auto snapshot = &e.session();
  EXPECT_EQ(run_cmd(e, "clip.remove_sync_point", {{"clips", {a}}}), (json{{"clips", 0}}));
  EXPECT_EQ(&e.session(), snapshot);

  // Grid lines every 480 samples; the anchor is the sync point when it lies
  // inside the clip, and a tie goes to the earlier line.
  struct Case {
    // 1200 is halfway between 960 and 1440 and goes down; 1201 goes up. With sync 100 the anchor
    // 1100 lands on 960, so the start is 860. Sync 500 equals the length and is not inside, so the
    // start is the anchor; used as one, 1500 would land on 1440 and give 940.
    std::int64_t start, sync, want;
  } cases[] = {{1000, 0, 960}, {1200, 0, 960}, {1201, 0, 1440}, {1000, 100, 860}, {1000, 500, 960}};
  for (const auto& k : cases) {
    ClipSession g;
    const auto id = g.clip(k.start, 500);
    g.s.find_clip(id)->sync_point = k.sync;
    g.s.edit.grid = timebase::GridValue::samples(480);
    Engine q(g.s);
    EXPECT_EQ(run_cmd(q, "clip.quantize_to_grid", {{"clips", {id}}}), (json{{"clips", 1}}));
    EXPECT_EQ(clip_of(q, id).start, k.want) << k.start << " sync " << k.sync;
  }
}

// ---- Elastic Time ----

struct ElasticSession : ClipSession {
  // Members are set up in the order they are declared, after the base with its session and track.
  // `src` therefore has to stay above `id`, whose clip refers to it.
  std::uint64_t src = add_source(s, {sine(440.0, 48000, 48000)}, "sine");
  std::uint64_t id = put_clip(s, track, 0, 48000, model::AudioContent{src, 0}).id;
  // An empty `mode` leaves the track without Elastic Time, unlike a named mode such as
  // "varispeed".
  explicit ElasticSession(std::optional<std::string> mode = "Polyphonic") { s.track_by_id(track)->elastic = mode; }
  // Reads what the engine remembers about the clip before it was warped. `at` throws for a missing
  // key, so a value that was not stored fails the test instead of reading as 0.
  double value(const Engine& e, std::string_view suffix) const {
    return e.session().edit.values.at(fmt::format("elastic.{}.{}", id, suffix));
  }
};

TEST(ClipElastic, RendersPitchKeptFromTheUnwarpedClipAndRemovesBackToTheSameFile) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ostrel::test::TempDir dir("ostrel-elastic");
  ElasticSession f;
  Engine e(f.s);
  const auto before = model::session_to_json(e.session());

  ASSERT_EQ(run_cmd(e, "clip.elastic_properties", {{"clips", {f.id}}, {"ratio", 1.5}}),
            (json{{"ratio", 1.5}, {"rendered", 1}}));
  const model::Clip& c = clip_of(e, f.id);
  EXPECT_EQ(c.length, 72000);
  // The stretch is already in the new audio. A playback stretch left on the clip as well would
  // apply it a second time.
  EXPECT_EQ(c.stretch, 1.0);
  // A copy, because the source id is still needed after the session changes.
  const auto first = std::get<model::AudioContent>(c.content);
  EXPECT_NE(first.source, f.src);
  EXPECT_EQ(first.offset, 0);
  // The source, offset and length from before the warp are stored as numbers beside the clip.
  // Later ratios and the removal both start from them.
  EXPECT_EQ(f.value(e, "src"), double(f.src));
  EXPECT_EQ(f.value(e, "off"), 0.0);
  EXPECT_EQ(f.value(e, "len"), 48000.0);
  EXPECT_EQ(f.value(e, "ratio"), 1.5);
  write_wav(dir / "stretched.wav", e.session().source_audio.at(first.source)->audio);
  EXPECT_EQ(ffprobe_frames(dir / "stretched.wav"), 72000);
  // Within one percent of 440 Hz. Slowing the playback by 1.5 instead would lower the tone to
  // about 293 Hz.
  EXPECT_NEAR(sox_rough_frequency(dir / "stretched.wav"), 440.0, 4.4);

  // Ratios do not compound: 2 is taken from the stored 48000.
  ASSERT_EQ(run_cmd(e, "clip.elastic_properties", {{"clips", {f.id}}, {"ratio", 2}})["rendered"], 1);
  // 48000 times 2. Taken from the clip's present 72000 it would be 144000.
  EXPECT_EQ(clip_of(e, f.id).length, 96000);
  EXPECT_EQ(f.value(e, "src"), double(f.src));
  EXPECT_EQ(f.value(e, "len"), 48000.0);

  ASSERT_EQ(run_cmd(e, "clip.remove_warp", {{"clips", {f.id}}}), (json{{"restored", 1}}));
  // The rendered audio stays in the Clip List; everything else is as it was.
  model::Session back = e.session();
  // The renders added sources and used up ids, and removing the warp gives back neither. Both are
  // evened out here so that the rest of the session can be compared as JSON, leftover elastic
  // values included.
  std::erase_if(back.sources, [&](const model::Source& s) { return s.id != f.src; });
  back.next_id = f.s.next_id;
  EXPECT_EQ(*model::session_to_json(back), *before);
}

TEST(ClipElastic, RatioLimitsVarispeedAndMidi) {
  {
    ElasticSession f;
    Engine e(f.s);
    // 0.01 is used as 0.05, which the renderer refuses, and so does 15.
    EXPECT_EQ(run_cmd(e, "clip.elastic_properties", {{"clips", {f.id}}, {"ratio", 0.01}}),
              "!bad parameters for `clip.elastic_properties`: stretch ratio 0.050 is outside 0.1..10");
    // 15 passes the command's own limits of 0.05..20 but not the renderer's 0.1..10, so it is
    // refused here, while the varispeed case below accepts it.
    EXPECT_EQ(run_cmd(e, "clip.elastic_properties", {{"clips", {f.id}}, {"ratio", 15}}),
              "!bad parameters for `clip.elastic_properties`: stretch ratio 15.000 is outside 0.1..10");
    EXPECT_EQ(clip_of(e, f.id).length, 48000);  // refused: the session is as it was
    EXPECT_TRUE(e.session().edit.values.empty());
  }
  for (std::optional<std::string> mode : {std::optional<std::string>("varispeed"), std::optional<std::string>()}) {
    ElasticSession f(mode);
    const auto midi = put_clip(f.s, f.track, 60000, 100, model::MidiContent{}).id;
    Engine e(f.s);
    // Without rendering, the command's own limits alone apply: 0.01 becomes 0.05 and 100 becomes
    // 20. A missing ratio means 1.
    const std::pair<json, double> ratios[] = {{0.01, 0.05}, {100, 20.0}, {nullptr, 1.0}, {15, 15.0}};
    for (const auto& [given, want] : ratios) {
      json p = {{"clips", {f.id, midi}}};
      if (!given.is_null()) p["ratio"] = given;
      EXPECT_EQ(run_cmd(e, "clip.elastic_properties", p), (json{{"ratio", want}, {"rendered", 0}})) << given;
      // Varispeed only sets the stretch, on MIDI clips as well. The clip's length stays at 48000
      // and no audio is made, hence `rendered` 0 above.
      EXPECT_EQ(clip_of(e, f.id).stretch, want);
      EXPECT_EQ(clip_of(e, midi).stretch, want);
      EXPECT_EQ(clip_of(e, f.id).length, 48000);
    }
    // With no stored original there is nothing to restore and the count is 0, yet the stretch of
    // 15 left by the last case still goes back to 1.
    EXPECT_EQ(run_cmd(e, "clip.remove_warp", {{"clips", {f.id}}}), (json{{"restored", 0}}));
    EXPECT_EQ(clip_of(e, f.id).stretch, 1.0);
  }
}

// Back at its shorter length the clip keeps its fades and sync point inside
// it.
// Mend (issue 35): removing the warp clamps the fade-in and sync point as well.
TEST(ClipElastic, RemoveWarpKeepsFadesAndSyncPointInsideTheClip) {
  ElasticSession f;
  // Values left for a clip id that is not in the session, to see whether the removal clears them
  // too.
  f.s.edit.values["elastic.4242.src"] = 1;
  f.s.edit.values["elastic.4242.ratio"] = 2;
  Engine e(f.s);
  ASSERT_EQ(run_cmd(e, "clip.elastic_properties", {{"clips", {f.id}}, {"ratio", 2}})["rendered"], 1);
  model::Clip& c = *e.session_mut().find_clip(f.id);
  // The clip is 96000 long at this point, so these three values lie inside it and fall outside
  // only when it returns to 48000.
  c.fade_in.len = 80000;
  c.fade_out.len = 90000;
  c.sync_point = 70000;
  // An id that names no clip counts nothing, but its stored keys go.
  ASSERT_EQ(run_cmd(e, "clip.remove_warp", {{"clips", {f.id, 4242}}}), (json{{"restored", 1}}));
  const model::Clip& back = clip_of(e, f.id);
  EXPECT_EQ(back.length, 48000);
  EXPECT_EQ(back.fade_in.len, 48000);
  EXPECT_EQ(back.fade_out.len, 48000);
  // The sync point is treated differently from the fades: they are cut to the new length, while a
  // point at 70000, past the end, goes back to the clip's start.
  EXPECT_EQ(back.sync_point, 0);
  EXPECT_TRUE(e.session().edit.values.empty());
}

// ---- placing audio files ----

TEST(ClipPlace, LandingPlacesTracksAndRefusals) {
  ClipSession f;
  const auto src = add_source(f.s, {std::vector<float>(48000, 0.1f)}, "hit");
  const auto covering = f.clip(0, 96000);
  const auto midi_track = add_track(f.s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys");
  Engine e(f.s);
  // Slip: it covers what lies under it.
  json placed = run_cmd(e, "clip.place_source", {{"source", src}, {"track", f.track}, {"at", 24000}});
  ASSERT_EQ(placed["track"], f.track) << placed;
  // Each pair is a start and an end. The new clip takes 24000..72000, and the clip underneath is
  // split so that its parts before and after stay.
  EXPECT_EQ(clip_spans(e.session(), f.track),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 24000}, {24000, 72000}, {72000, 96000}}));
  const model::Clip& c = clip_of(e, placed["clip"]);
  EXPECT_EQ(c.name, "hit");
  EXPECT_EQ(std::get<model::AudioContent>(c.content).source, src);
  (void)covering;

  // No track: a new one named after the file; a negative position is 0.
  placed = run_cmd(e, "clip.place_source", {{"source", src}, {"at", -500}});
  const model::Track* made = e.session().track_by_id(placed["track"]);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "hit");
  EXPECT_EQ(made->kind, model::TrackKind::Audio);
  // The new track's format follows the file, here one channel.
  EXPECT_EQ(made->format.channels(), 1u);
  EXPECT_EQ(clip_of(e, placed["clip"]).start, 0);

  // An id has to be a whole number that is not negative, so 3.0 is refused like a missing one, and
  // so are parameters that are not an object. The last case finds the track by its name and turns
  // it down for its kind.
  const std::pair<json, std::string> refusals[] = {
      {{{"source", 3.0}}, "`source` id required"},
      {{{"source", -1}}, "`source` id required"},
      {json::array(), "`source` id required"},
      {{{"source", 999999}}, "no such audio file"},
      {{{"source", src}, {"track", "Keys"}}, "audio files go on audio tracks"},
  };
  for (const auto& [params, message] : refusals) {
    EXPECT_EQ(run_cmd(e, "clip.place_source", params), "!bad parameters for `clip.place_source`: " + message)
        << params;
  }
  (void)midi_track;
}

TEST(ClipPlace, ShuffleSpotsToAnEdgeAndMakesRoom) {
  ClipSession f;
  const auto src = add_source(f.s, {std::vector<float>(500, 0.1f)}, "hit");
  f.clip(0, 1000);
  const auto moved = f.clip(1000, 2000);
  f.s.edit.edit_mode = model::EditMode::Shuffle;
  Engine e(f.s);
  // Position 1200 lies inside the second clip, 1000..3000, and its nearer edge is 1000. The new
  // clip goes there, and the second moves later by the new clip's 500 samples, to 1500.
  json placed = run_cmd(e, "clip.place_source", {{"source", src}, {"track", f.track}, {"at", 1200}});
  EXPECT_EQ(clip_of(e, placed["clip"]).start, 1000);
  EXPECT_EQ(clip_of(e, moved).start, 1500);
  placed = run_cmd(e, "clip.place_source", {{"source", src}, {"at", 50000}});
  // The new track is empty, so there is no clip edge to go to and the clip lands at 0, not at the
  // 50000 asked for.
  EXPECT_EQ(clip_of(e, placed["clip"]).start, 0);
}

// The length is the file's frames, within 1 .. 2^40 whatever the Clip List
// says; a real file's length agrees with ffprobe.
// Mend (issue 35): the placed length is clamped to 1..2^40.
TEST(ClipPlace, LengthIsTheFilesFramesWithinTheClipLimits) {
  ClipSession f;
  // An empty file still gives a clip of one sample. The last count would be -4 as a signed number,
  // so it has to be limited before it is converted; the other way round it would end up as 1
  // instead of 2^40.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 1}, {12345, 12345}, {std::uint64_t(1) << 41, std::int64_t(1) << 40}, {UINT64_MAX - 3, std::int64_t(1) << 40}};
  std::vector<std::uint64_t> sources;
  for (const auto& [frames, _] : cases) {
    // These sources have a frame count but no audio attached, so the placed length can come from
    // nothing but `frames`.
    model::Source s;
    s.id = *f.s.new_id();
    s.name = "f" + std::to_string(frames);
    s.frames = frames;
    s.channels = 6;
    s.sample_rate = 48000;
    f.s.sources.push_back(s);
    sources.push_back(s.id);
  }
  Engine e(f.s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json placed = run_cmd(e, "clip.place_source", {{"source", sources[i]}, {"at", 0}});
    ASSERT_TRUE(placed.is_object()) << placed;
    EXPECT_EQ(clip_of(e, placed["clip"]).length, cases[i].second) << cases[i].first;
    // Six channels do not give a six-channel track: the new track is stereo.
    EXPECT_EQ(e.session().track_by_id(placed["track"])->format.channels(), 2u);
  }

  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ostrel::test::TempDir dir("ostrel-place");
  const fs::path file = dir / "odd.wav";
  // The `s` after 12347 makes sox count samples, not seconds. The odd length would show any
  // rounding to whole blocks.
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 2 -b 24 " + q(file) + " synth 12347s sine 300"));
  auto audio = decode_file(file);
  ClipSession g;
  const auto src = add_source(g.s, std::move(audio.channels), "odd");
  Engine p(g.s);
  json placed = run_cmd(p, "clip.place_source", {{"source", src}, {"track", g.track}, {"at", 100}});
  // The expected length is read from the file by another program, so a mistake in the decoder's
  // own frame count would show too.
  EXPECT_EQ(clip_of(p, placed["clip"]).length, ffprobe_frames(file));
}

}  // namespace
}  // namespace clip_commands_test
}  // namespace ostrel::engine
