// The special edit commands: their rows, automation and clip-gain
// clipboards, coalescing (heard through the offline mix and sox), clip
// effect pastes, merging pastes, other playlists, marker lanes, spacing and
// snapping, and time compression (checked with ffprobe and sox).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "cmd/edit_more_handlers.hpp"
#include "cmd/groups.hpp"
#include "event_fixture.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "registry_rows.hpp"

namespace ostrel::engine {
namespace edit_more_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
using model::AutoParam;
using Points = std::vector<model::AutomationPoint>;
namespace fs = std::filesystem;

// Gives a copy of the points, so a result stays valid after later commands change the lane. A
// missing lane and a lane without points both come back empty, so this can't tell them apart. The
// track must exist.
Points points_of(const Engine& e, std::uint64_t track, const AutoParam& param) {
  const auto* lane = e.session().track_by_id(track)->automation_lane(param);
  return lane ? lane->points : Points{};
}

// Creates the lane if the track has none and switches it on, because commands such as trim and
// glide act on enabled lanes. Existing points at other positions stay, since each point is set one
// by one.
void set_points(model::Session& s, std::uint64_t track, const AutoParam& param, const Points& points) {
  auto& lane = s.track_by_id(track)->automation_lane_mut(param);
  lane.enabled = true;
  for (const auto& p : points) lane.set_point(p.at, p.value);
}

// ---- the table ----

TEST(EditMoreTable, ThirtySixRowsInOrder) {
  using Menu = std::vector<std::string_view>;
  const Menu edit{"Edit"}, cut{"Edit", "Cut Special"}, copy{"Edit", "Copy Special"}, clear{"Edit", "Clear Special"},
      paste{"Edit", "Paste Special"}, sel{"Edit", "Selection"}, snap{"Edit", "Snap to"},
      copy_to{"Edit", "Copy Selection to..."}, move_to{"Edit", "Move Selection to..."}, autom{"Edit", "Automation"};
  // The rows hold function pointers, so the test can check which availability function guards a
  // command and not just what it answers.
  const AvailableFn es = &require_edit_selection, s = &require_selection, any = &always_available;
  // One expected registry entry. An empty `menu` stands for a command that sits in no menu, and an
  // empty `shortcut` for one without a key.
  struct Row {
    const char* id;
    const char* label;
    Menu menu;
    std::optional<std::string_view> shortcut;
    AvailableFn check;
    bool undoable;
  } rows[] = {
      {"edit.cut_pan_automation", "Pan Automation", cut, {}, es, true},
      {"edit.cut_plugin_automation", "Plugin Automation", cut, {}, es, true},
      {"edit.copy_all_automation", "All Automation", copy, {}, es, false},
      {"edit.copy_pan_automation", "Pan Automation", copy, {}, es, false},
      {"edit.copy_plugin_automation", "Plugin Automation", copy, {}, es, false},
      {"edit.copy_clip_gain", "Clip Gain", copy, {}, es, false},
      {"edit.paste_clip_gain", "Paste Clip Gain", {}, {}, &cmd::require_copied_clip_gain, true},
      {"edit.copy_clip_effects", "Clip Effects", copy, {}, s, false},
      {"edit.cut_clip_effects", "Clip Effects", cut, {}, s, true},
      {"edit.clear_clip_effects", "Clip Effects", clear, {}, s, true},
      {"edit.paste_clip_effects", "Paste Clip Effects", {}, {}, &cmd::require_copied_clip_effects, true},
      {"edit.paste_merge_midi", "Merge MIDI", paste, {}, &require_clipboard, true},
      {"edit.paste_merge_markers", "Merge Markers", paste, {}, &cmd::require_copied_markers, true},
      {"edit.paste_to_current_automation", "To Current Automation Type", paste, {}, &cmd::require_copied_automation,
       true},
      {"edit.play_timeline", "Play Timeline", sel, {}, any, false},
      {"edit.duplicate_extend", "Duplicate and Extend Edit", sel, {}, es, true},
      {"edit.extend_up_to_members", "Extend Edit Up to Members", sel, {}, s, false},
      {"edit.extend_down_to_members", "Extend Edit Down to Members", sel, {}, s, false},
      {"edit.marker_lane_move_up", "Move Edit Selection To Marker Lane Above", sel, {}, any, false},
      {"edit.marker_lane_move_down", "Move Edit Selection To Marker Lane Below", sel, {}, any, false},
      {"edit.marker_lane_extend_up", "Extend Edit Selection To Marker Lane Above", sel, {}, any, false},
      {"edit.marker_lane_extend_down", "Extend Edit Selection To Marker Lane Below", sel, {}, any, false},
      {"edit.space_clips", "Space Clips\u2026", edit, {}, s, true},
      {"edit.snap_next", "Next", snap, {}, s, true},
      {"edit.snap_previous", "Previous", snap, {}, s, true},
      {"edit.copy_to_target_playlist", "Target Playlist", copy_to, "Alt+Shift+Up", es, true},
      {"edit.copy_to_duplicate_playlist", "Duplicate of Main Playlist", copy_to, {}, es, true},
      {"edit.move_to_target_playlist", "Target Playlist", move_to, "Alt+Shift+T", es, true},
      {"edit.move_to_new_playlist", "New Playlist", move_to, "Alt+Shift+N", es, true},
      {"edit.move_to_duplicate_playlist", "Duplicate of Main Playlist", move_to, {}, es, true},
      {"edit.tce_to_timeline", "TCE Edit to Timeline Selection", edit, {}, s, true},
      {"edit.automation_coalesce_volume_to_clip_gain", "Coalesce Volume Automation to Clip Gain", autom, {}, s, true},
      {"edit.automation_coalesce_clip_gain_to_volume", "Coalesce Clip Gain to Volume Automation", autom, {}, s, true},
      {"edit.automation_trim_to_all", "Trim to All Enabled", autom, {}, es, true},
      {"edit.automation_glide_to_all", "Glide to All Enabled", autom, {}, es, true},
      {"edit.automation_glide_pan", "Glide Pan Only", autom, {}, es, true},
  };
  // Comparing the sizes first means a command added to the module without a row here fails the
  // test.
  ASSERT_EQ(cmd::edit_more_commands().size(), std::size(rows));
  const auto first = index_of("edit.cut_pan_automation");
  // A negative index means the id was not found. Stopping here keeps the cast to an unsigned type
  // below from turning it into a huge index.
  ASSERT_GE(first, 0);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The rows are read from the registry one after another from the first id, so a changed order
    // fails as well as a changed entry.
    const CommandSpec& spec = registry()[static_cast<std::size_t>(first) + i];
    EXPECT_EQ(spec.id, rows[i].id);
    EXPECT_EQ(spec.label, rows[i].label) << rows[i].id;
    EXPECT_EQ(spec.menu, rows[i].menu) << rows[i].id;
    EXPECT_EQ(spec.shortcut, rows[i].shortcut) << rows[i].id;
    EXPECT_EQ(spec.available, rows[i].check) << rows[i].id;
    // These two settings are the same for all the rows, so they have no column in the table.
    EXPECT_TRUE(spec.journaled && !spec.viewport) << rows[i].id;
    EXPECT_EQ(spec.undoable, rows[i].undoable) << rows[i].id;
  }
  const std::pair<const char*, const char*> hints[] = {
      {"edit.cut_pan_automation", "{tracks?, start?, end?} \u2014 cuts pan automation only to the clipboard"},
      {"edit.copy_plugin_automation", "{tracks?, start?, end?}"},
      {"edit.paste_clip_gain", "{tracks?, at?} \u2014 pastes copied clip gain onto the clips under the paste range"},
      {"edit.paste_clip_effects", "{clips?}"},
      {"edit.marker_lane_move_down", "{}"},
      {"edit.space_clips", "{clips?, gap?: samples|{seconds} (default 0), mode?: end_to_start|start_to_start}"},
      {"edit.move_to_new_playlist", "{tracks?, start?, end?}"},
      {"edit.tce_to_timeline",
       "{clip?, start?, end?} \u2014 time-stretches the clip to fill the timeline selection (pitch preserved)"},
      {"edit.automation_glide_pan", "{tracks?, start?, end?}"},
  };
  // Hints are checked for a sample of the commands, among them ones with an explanation after the
  // parameters and one that takes no parameters.
  for (const auto& [id, hint] : hints) EXPECT_EQ(find_command(id)->params, hint) << id;

  // The module's own checks read only the clipboard; an explicit target
  // skips them and the handler speaks for itself.
  Engine e(model::default_session());
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_markers"),
            "!`edit.paste_merge_markers` is not available: no markers on the clipboard");
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_markers", {{"at", 0}}),
            "!bad parameters for `edit.paste_merge_markers`: no markers on the clipboard (copy a range that contains "
            "markers)");
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_gain"),
            "!`edit.paste_clip_gain` is not available: no clip gain has been copied");
  EXPECT_EQ(run_cmd(e, "edit.paste_to_current_automation"),
            "!`edit.paste_to_current_automation` is not available: no automation has been copied");
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_effects"),
            "!`edit.paste_clip_effects` is not available: no clip effects have been copied");
}

// ---- automation clipboard ----

TEST(AutomationClipboard, CopiesEdgesAndPastesRescaled) {
  // The lanes are laid out for the edge cases: a's pan has one point before the range, b's has
  // points on the first and last sample of it, c has none, and d's has two points close together
  // for a check between them.
  model::Session s = model::default_session();
  const auto a = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "A");
  const auto b = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "B");
  const auto c = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "C");
  set_points(s, a, AutoParam::pan(0), {{100, -1.0f}});  // before the range only
  set_points(s, a, AutoParam::mute(), {{0, 0.0f}, {1500, 1.0f}});
  set_points(s, b, AutoParam::pan(0), {{1000, -1.0f}, {1500, 0.0f}, {1999, 1.0f}});
  const auto d = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "D");
  set_points(s, d, AutoParam::pan(0), {{0, 0.1f}, {3, 1.0f}});
  Engine e(s);
  // Kept so the test can show that copying adds no undo step.
  const auto undo_depth = e.undo_stack().size();

  // Between two points the copy takes the lane's value as the lane plays it,
  // worked out in 32-bit floats (in 64-bit it would end one step lower).
  ASSERT_EQ(run_cmd(e, "edit.copy_pan_automation", {{"tracks", {d}}, {"start", 2}, {"end", 3}})["lanes"], 1);
  const float two_thirds = 2.0f / 3.0f;
  // Position 2 is two thirds of the way from 0.1 at 0 to 1.0 at 3, so the value is about 0.7. The
  // range [2, 3) is a single sample, so its first and last point are the same one and only one is
  // stored.
  EXPECT_EQ(e.clipboard().automation[0][0].points, (Points{{0, 0.1f + two_thirds * (1.0f - 0.1f)}}));

  // A lane's value before its only point is kept at both ends.
  EXPECT_EQ(run_cmd(e, "edit.copy_pan_automation", {{"tracks", {a, b}}, {"start", 1000}, {"end", 2000}}),
            (json{{"lanes", 2}, {"length", 1000}}));
  const Clipboard& board = e.clipboard();
  ASSERT_EQ(board.automation.size(), 2u);
  EXPECT_TRUE(board.automation_only);
  // The lane holds -1 after its point at 100, so both ends of the range read -1. Offsets count
  // from 1000, and the last is 999 because the end is excluded.
  EXPECT_EQ(board.automation[0][0].points, (Points{{0, -1.0f}, {999, -1.0f}}));
  // The lane's own points already lie on the first and last sample, so the added end points don't
  // double them.
  EXPECT_EQ(board.automation[1][0].points, (Points{{0, -1.0f}, {500, 0.0f}, {999, 1.0f}}));
  EXPECT_EQ(e.undo_stack().size(), undo_depth);  // copies leave no undo step
  // Mute steps: between its points the earlier value holds.
  EXPECT_EQ(run_cmd(e, "edit.copy_all_automation", {{"tracks", {a}}, {"start", 1000}, {"end", 1001}}),
            (json{{"lanes", 2}, {"length", 1}}));
  // With a range of one sample, each lane gives one point rather than two.
  for (const auto& lane : e.clipboard().automation[0]) EXPECT_EQ(lane.points.size(), 1u);
  // At 1000 the mute lane lies between 0 at position 0 and 1 at 1500. Interpolating would give
  // about 0.67; a stepped lane still reads 0.
  EXPECT_EQ(e.clipboard().automation[0][1].points, (Points{{0, 0.0f}}));
  // Nothing to copy still replaces the clipboard.
  EXPECT_EQ(run_cmd(e, "edit.copy_pan_automation", {{"tracks", {c}}, {"start", 0}, {"end", 10}}),
            (json{{"lanes", 0}, {"length", 10}}));
  // The list keeps an entry for c with no lanes in it, so entries still match the copied tracks
  // one to one.
  EXPECT_EQ(e.clipboard().automation, (std::vector<std::vector<model::AutomationLane>>{{}}));
  EXPECT_EQ(run_cmd(e, "edit.copy_pan_automation", {{"tracks", {a}}, {"start", 5}, {"end", 5}}),
            "!bad parameters for `edit.copy_pan_automation`: the selection is empty");

  // Pan -1..1 into Volume -144..12; three tracks from two copied lists.
  ASSERT_EQ(run_cmd(e, "edit.copy_pan_automation", {{"tracks", {b, a}}, {"start", 1000}, {"end", 2000}})["lanes"], 2);
  EXPECT_EQ(run_cmd(e, "edit.paste_to_current_automation",
                    {{"tracks", {a, b, c}}, {"at", 10000}, {"param", "volume"}}),
            (json{{"points", 8}}));
  // The value keeps its place within the range of the parameter: pan 0 is halfway from -1 to 1,
  // and halfway from -144 to 12 is -66.
  EXPECT_EQ(points_of(e, a, AutoParam::volume()), (Points{{10000, -144.0f}, {10500, -66.0f}, {10999, 12.0f}}));
  // Track b takes the second list, which is a's flat curve at -1. Track c wraps round to the first
  // list, so the total is 3 + 2 + 3 = 8 points.
  EXPECT_EQ(points_of(e, b, AutoParam::volume()), (Points{{10000, -144.0f}, {10999, -144.0f}}));
  EXPECT_EQ(points_of(e, c, AutoParam::volume()), points_of(e, a, AutoParam::volume()));
  EXPECT_EQ(run_cmd(e, "edit.paste_to_current_automation", {{"tracks", {a}}, {"param", "loudness"}}),
            "!bad parameters for `edit.paste_to_current_automation`: unknown automation param `loudness`");

  // A cut is undoable; the clipboard stays with the cut.
  EXPECT_EQ(run_cmd(e, "edit.cut_pan_automation", {{"tracks", {b}}, {"start", 1000}, {"end", 1600}})["lanes"], 1);
  // The cut covers [1000, 1600), which holds the points at 1000 and 1500. The one at 1999 is
  // outside and stays.
  EXPECT_EQ(points_of(e, b, AutoParam::pan(0)), (Points{{1999, 1.0f}}));
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(points_of(e, b, AutoParam::pan(0)).size(), 3u);
  // Undo brings back the session's points but not the earlier clipboard, so the length is still
  // the cut's 600.
  EXPECT_EQ(e.clipboard().length, 600);
}

// ---- trim, glide and coalesce ----

TEST(AutomationShaping, TrimAndGlideAroundTheCurrentValue) {
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "A");
  s.track_by_id(t)->mixer.volume_db = -6.0f;
  // The volume lane is on but has no points, so its value has to come from the fader at -6 dB.
  s.track_by_id(t)->automation_lane_mut(AutoParam::volume()).enabled = true;
  set_points(s, t, AutoParam::mute(), {{0, 1.0f}});
  Engine e(s);
  EXPECT_EQ(run_cmd(e, "edit.automation_trim_to_all", {{"tracks", {t}}, {"start", 100}, {"end", 200}}),
            (json{{"lanes", 1}}));
  // Four points frame the range: 99 and 200 hold the old value just outside it, and 100 and 199
  // carry the new one inside. Without the outer pair the change would slope into the neighbouring
  // material.
  EXPECT_EQ(points_of(e, t, AutoParam::volume()),
            (Points{{99, -6.0f}, {100, -6.0f}, {199, -6.0f}, {200, -6.0f}}));
  EXPECT_EQ(points_of(e, t, AutoParam::mute()), (Points{{0, 1.0f}}));  // mutes are never shaped
  ASSERT_TRUE(e.undo());

  // Trim clamps into the range: +6 inside with the lane at 0 at S and the fader at +12.
  e.session_mut().track_by_id(t)->mixer.volume_db = 12.0f;
  // The lane reads 0 dB at the start and the fader is at +12, so trim lifts the range by 12 dB.
  // The lane rises towards 6 at 150 and is near 4 by the range end, so without the limit the
  // result would reach almost 16.
  set_points(e.session_mut(), t, AutoParam::volume(), {{0, 0.0f}, {150, 6.0f}, {300, 0.0f}});
  ASSERT_EQ(run_cmd(e, "edit.automation_trim_to_all", {{"tracks", {t}}, {"start", 0}, {"end", 100}})["lanes"], 1);
  const auto trimmed = points_of(e, t, AutoParam::volume());
  EXPECT_EQ(trimmed.front(), (model::AutomationPoint{0, 12.0f}));  // no point at S - 1 when S is 0
  // Points after the range are checked too; they were not raised and lie below the limit already.
  for (const auto& p : trimmed) EXPECT_LE(p.value, 12.0f);

  // The track is stereo and has two pan lanes, pan(0) and pan(1), so both are counted although
  // neither had points before.
  EXPECT_EQ(run_cmd(e, "edit.automation_glide_pan", {{"tracks", {t}}, {"start", 10}, {"end", 11}}),
            (json{{"lanes", 2}}));
  EXPECT_EQ(points_of(e, t, AutoParam::pan(1)).size(), 4u);
  EXPECT_EQ(run_cmd(e, "edit.automation_glide_to_all", {{"tracks", {t}}, {"start", 10}, {"end", 10}}),
            "!bad parameters for `edit.automation_glide_to_all`: the selection is empty");
}

// The main mix over [0, frames), interleaved.
std::vector<float> main_mix(const model::Session& s, std::int64_t frames) {
  // The job renders from the session it is given and nothing else, so mixes taken before and after
  // a command can be compared.
  mix::OfflineRender job(s, 0, 0, 0, frames, 1024);
  std::vector<float> out;
  // The loop ends when next_block has no block left to give.
  while (auto block = job.next_block(s)) {
    for (std::size_t k = 0; k < block->frames; ++k) {
      // Channels are the inner loop, so the samples of one frame lie side by side. sox_rms relies
      // on that order to take them apart again.
      for (const auto& channel : block->buffers) out.push_back(channel[k]);
    }
  }
  return out;
}

// sox's "RMS     amplitude" of interleaved stereo.
double sox_rms(const fs::path& dir, std::string_view name, const std::vector<float>& interleaved, std::uint32_t rate) {
  // Starts with two empty channels, because the input has to be stereo: even positions go to the
  // first channel and odd ones to the second.
  audio_io::DecodedAudio a{{{}, {}}, rate};
  // The test on i + 1 drops a lone sample at the end instead of reading past the vector.
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    a.channels[0].push_back(interleaved[i]);
    a.channels[1].push_back(interleaved[i + 1]);
  }
  const fs::path file = dir / (std::string(name) + ".wav");
  write_wav(file, a);
  // sox writes its stat report to standard error, so r.out has to include that stream for the
  // search below to find anything.
  auto r = ostrel::test::run("sox " + q(file) + " -n stat", true);
  auto at = r.out.find("RMS     amplitude:");
  // An RMS amplitude can't be negative, so -1 marks a report without the line. The caller's check
  // that the first reading is above 0 catches it.
  if (at == std::string::npos) return -1.0;
  // The label is 18 characters long with its five spaces and the colon. std::stod skips the blanks
  // that come before the number.
  return std::stod(r.out.substr(at + 18));
}

// +3 dB on a clip with the fader at -10 dB: the lane reads -7 dB over the
// clip and the fader's -10 dB around it, and the mix sounds the same after
// coalescing one way and back.
// Mend (issue 35): points go before and at each clip end, so the lane returns to the track level.
TEST(AutomationCoalesce, ClipGainToVolumeAndBackKeepsTheMix) {
  // The clip with gain covers [24000, 72000) and a second one without gain covers [96000, 120000).
  // The second shows that the fader level has to return after the first clip, and that folding
  // back reaches clips which had no gain of their own.
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "A");
  const auto flat = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Flat");
  s.track_by_id(t)->mixer.volume_db = -10.0f;
  const auto src = add_source(s, {sine(330.0, 48000, 48000, 0.5f)}, "tone");
  model::Clip& c = put_clip(s, t, 24000, 48000, model::AudioContent{src, 0});
  c.gain_db = 3.0f;
  const auto clip = c.id;
  const auto other = put_clip(s, t, 96000, 24000, model::AudioContent{src, 0}).id;
  put_clip(s, flat, 0, 1000, model::AudioContent{src, 0});
  Engine e(s);
  // A clip with no gain to move is not counted, and the command leaves no points on its track.
  EXPECT_EQ(run_cmd(e, "edit.automation_coalesce_clip_gain_to_volume", {{"tracks", {flat}}}), (json{{"clips", 0}}));
  EXPECT_TRUE(points_of(e, flat, AutoParam::volume()).empty());

  const auto before = main_mix(e.session(), 144000);
  ASSERT_EQ(run_cmd(e, "edit.automation_coalesce_clip_gain_to_volume", {{"tracks", {t}}}), (json{{"clips", 1}}));
  // The lane carries fader plus clip gain, -10 + 3 = -7 dB, from the clip's first sample to its
  // last. The points at 23999 and 72000 keep the fader's level outside, so the second clip still
  // plays at -10.
  EXPECT_EQ(points_of(e, t, AutoParam::volume()),
            (Points{{23999, -10.0f}, {24000, -7.0f}, {71999, -7.0f}, {72000, -10.0f}}));
  // The gain now lives in the lane, so the clip must go back to 0 dB; otherwise the 3 dB would be
  // heard twice.
  EXPECT_EQ(clip_of(e, clip).gain_db, 0.0f);
  EXPECT_EQ(e.session().track_by_id(t)->mixer.volume_db, -10.0f);
  const auto folded = main_mix(e.session(), 144000);

  // Going back, both clips count, since the lane's level applies to each of them.
  ASSERT_EQ(run_cmd(e, "edit.automation_coalesce_volume_to_clip_gain", {{"tracks", {t}}}), (json{{"clips", 2}}));
  // The clips now carry the whole level, so the fader goes to 0 dB and the lane loses its points.
  // If either stayed, the level would be applied twice.
  EXPECT_EQ(e.session().track_by_id(t)->mixer.volume_db, 0.0f);
  EXPECT_TRUE(points_of(e, t, AutoParam::volume()).empty());
  EXPECT_EQ(clip_of(e, other).gain_db, -10.0f);  // a flat envelope is a constant gain
  const auto back = main_mix(e.session(), 144000);

  OSTREL_REQUIRE_TOOL("sox");
  ostrel::test::TempDir dir("ostrel-coalesce");
  const double rms = sox_rms(dir.path(), "before", before, 48000);
  // Also guards the division below: a silent mix or a failed reading stops the test here.
  ASSERT_GT(rms, 0.0);
  // Twenty times the log of the ratio is the level difference in dB, and it may be at most 0.01
  // either way.
  EXPECT_NEAR(20.0 * std::log10(sox_rms(dir.path(), "folded", folded, 48000) / rms), 0.0, 0.01);
  EXPECT_NEAR(20.0 * std::log10(sox_rms(dir.path(), "back", back, 48000) / rms), 0.0, 0.01);
}

// ---- clip gain and clip effect clipboards ----

TEST(ClipGainClipboard, CopiesCurvesAndPastesInsideTheRange) {
  // Two touching clips, one at -3 dB and one at 0 dB, give a curve with a jump at 1000. The track
  // called `empty` has a clip too, but only from 5000 on, so the copied ranges find nothing there.
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  const auto empty = add_track(s, model::TrackKind::Audio);
  model::Clip& a = put_clip(s, t, 0, 1000);
  a.gain_db = -3.0f;
  const auto b = put_clip(s, t, 1000, 1000).id;
  const auto target = put_clip(s, empty, 5000, 1000).id;
  Engine e(s);
  EXPECT_EQ(run_cmd(e, "edit.copy_clip_gain", {{"tracks", {t}}, {"start", 0}, {"end", 1000}}),
            (json{{"points", 2}, {"length", 1000}}));
  EXPECT_EQ(e.clipboard().clip_gain, (std::vector<std::vector<model::GainPoint>>{{{0, -3.0f}, {999, -3.0f}}}));
  // Touching clips give one point each side of the join; an empty track an empty curve.
  EXPECT_EQ(run_cmd(e, "edit.copy_clip_gain", {{"tracks", {t, empty}}, {"start", 500}, {"end", 1500}}),
            (json{{"points", 4}, {"length", 1000}}));
  // The range starts at 500, so the last sample of the first clip, 999, is offset 499, and the
  // first sample of the second is 500. A point on each side keeps the jump sharp instead of
  // sloping over the join.
  EXPECT_EQ(e.clipboard().clip_gain[0][1], (model::GainPoint{499, -3.0f}));
  EXPECT_EQ(e.clipboard().clip_gain[0][2], (model::GainPoint{500, 0.0f}));
  EXPECT_TRUE(e.clipboard().clip_gain[1].empty());

  // This shorter copy replaces the one above: a flat -3 dB curve with points at offsets 0 and 199.
  ASSERT_EQ(run_cmd(e, "edit.copy_clip_gain", {{"tracks", {t}}, {"start", 0}, {"end", 200}})["points"], 2);
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_gain", {{"tracks", {empty}}, {"at", 5400}}), (json{{"clips", 1}}));
  const model::Clip& pasted = clip_of(e, target);
  // The paste writes the gain as a curve and leaves the clip's constant gain alone, since that
  // would change the part outside the paste range too.
  EXPECT_EQ(pasted.gain_db, 0.0f);
  EXPECT_EQ(pasted.gain_at(0, {}, {}), 1.0f);
  // The paste covers [5400, 5600), which is offset 400 to 600 in the clip. Offset 500 reads -3 dB
  // as a factor of about 0.708, while 0 and 800 lie outside and stay at exactly 1.
  EXPECT_NEAR(pasted.gain_at(500, {}, {}), std::pow(10.0f, -3.0f / 20.0f), 1e-6);
  EXPECT_EQ(pasted.gain_at(800, {}, {}), 1.0f);
  // No clip lies under the range at 90000, which gives a count of 0 and no error.
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_gain", {{"tracks", {empty}}, {"at", 90000}}), (json{{"clips", 0}}));
  (void)b;
}

// Settings for ids not given out yet are not written: a clip given such an
// id later would otherwise play effects nobody set.
// Mend (issue 35): clip effects are pasted only onto clips that exist.
TEST(ClipEffectsClipboard, CopiesTheFirstRemovesAllAndPastesOnClipsOnly) {
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  const auto a = put_clip(s, t, 0, 100).id, b = put_clip(s, t, 200, 100).id, c = put_clip(s, t, 400, 100).id;
  // Clip effects are kept in the session's edit values under keys that hold the clip's id, and the
  // bypass is a flag of its own. The commands therefore have to find them by key and not on the
  // clip.
  s.edit.values[fmt::format("clip_fx.{}.gain", a)] = -3;
  s.edit.values[fmt::format("clip_fx.{}.eq.lo", b)] = 2;
  s.edit.values[fmt::format("clip_fx.{}.eq.hi", c)] = 4;
  s.edit.flags.insert(fmt::format("clip_fx.bypass.{}", b));
  Engine e(s);
  EXPECT_EQ(run_cmd(e, "edit.copy_clip_effects", {{"clips", {c}}}), (json{{"clips", 1}, {"copied", 1}, {"removed", 0}}));
  // The copy comes from the first clip alone, so one setting is copied. The removal covers both
  // clips: the gain of a and the low band of b make 2.
  EXPECT_EQ(run_cmd(e, "edit.cut_clip_effects", {{"clips", {a, b}}}),
            (json{{"clips", 2}, {"copied", 1}, {"removed", 2}}));
  // The key is stored without the clip's id, so it can be written again for another clip. The
  // settings of c from the copy before are gone.
  EXPECT_EQ(e.clipboard().clip_effects, (std::vector<std::pair<std::string, double>>{{"gain", -3.0}}));
  // The bypass flag goes with the settings, though it isn't part of the removed count.
  EXPECT_FALSE(e.session().edit.has_flag(fmt::format("clip_fx.bypass.{}", b)));
  EXPECT_EQ(run_cmd(e, "edit.copy_clip_effects", {{"clips", {a}}}),
            "!bad parameters for `edit.copy_clip_effects`: the clip has no clip effects");
  // An explicit empty list is an error, not a command that does nothing.
  EXPECT_EQ(run_cmd(e, "edit.clear_clip_effects", {{"clips", json::array()}}),
            "!bad parameters for `edit.clear_clip_effects`: select a clip");

  // An id not given out yet is passed over and not counted.
  const std::uint64_t ghost = e.session().next_id + 5;
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_effects", {{"clips", {c, ghost}}}), (json{{"clips", 1}}));
  const auto& v = e.session().edit.values;
  EXPECT_EQ(v.at(fmt::format("clip_fx.{}.gain", c)), -3.0);
  EXPECT_FALSE(v.count(fmt::format("clip_fx.{}.eq.hi", c)));  // replaced, not merged
  // Looks for keys with the whole prefix, so a setting of another name written for the ghost id
  // would be caught too.
  for (const auto& [k, _] : v) EXPECT_FALSE(k.starts_with(fmt::format("clip_fx.{}.", ghost))) << k;
}

// Shared decision: the clip-effect keys of an id that names no clip (a
// deleted clip's leftovers) are cleared, cut, copied and pasted like any
// other clip's.
TEST(ClipEffectsClipboard, KeysOfADeletedClipAreClearedAndWritten) {
  // The second clip is given settings and then erased straight from the playlist, so its keys and
  // bypass flag outlive it. Its id was given out once, which sets it apart from the ghost id in
  // the test above.
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  const auto kept = put_clip(s, t, 0, 100).id;
  const auto gone = put_clip(s, t, 200, 100).id;
  s.edit.values[fmt::format("clip_fx.{}.gain", gone)] = -6;
  s.edit.values[fmt::format("clip_fx.{}.eq.lo", gone)] = 1;
  s.edit.flags.insert(fmt::format("clip_fx.bypass.{}", gone));
  std::erase_if(s.track_by_id(t)->playlists[0].clips, [&](const model::Clip& c) { return c.id == gone; });
  Engine e(s);
  auto keys_of = [&](std::uint64_t id) {
    const auto& v = e.session().edit.values;
    const std::string prefix = fmt::format("clip_fx.{}.", id);
    // Counts keys in the values only. The bypass is a flag and has to be checked separately.
    return std::count_if(v.begin(), v.end(), [&](const auto& kv) { return kv.first.starts_with(prefix); });
  };
  ASSERT_EQ(keys_of(gone), 2);
  EXPECT_EQ(run_cmd(e, "edit.copy_clip_effects", {{"clips", {gone}}}), (json{{"clips", 1}, {"copied", 2}, {"removed", 0}}));
  // Clear reports both a copied and a removed count, here 2 each, for an id that no longer has a
  // clip.
  EXPECT_EQ(run_cmd(e, "edit.clear_clip_effects", {{"clips", {gone}}}), (json{{"clips", 1}, {"copied", 2}, {"removed", 2}}));
  EXPECT_EQ(keys_of(gone), 0);
  EXPECT_FALSE(e.session().edit.has_flag(fmt::format("clip_fx.bypass.{}", gone)));
  // Both ids count and each gets the two settings, including the one without a clip.
  EXPECT_EQ(run_cmd(e, "edit.paste_clip_effects", {{"clips", {kept, gone}}}), (json{{"clips", 2}}));
  EXPECT_EQ(keys_of(kept), 2);
  EXPECT_EQ(keys_of(gone), 2);
}

// ---- merging pastes ----

// Mend (issue 35): merge paste applies the paste's track-kind check.
TEST(MergePaste, MidiMergesExtendsAndOtherClipsKeepToTheirTracks) {
  model::Session s = model::default_session();
  const auto keys = add_track(s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys");
  const auto vox = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
  model::Note n{};
  n.start = 0;
  n.length = 480;
  n.pitch = 60;
  n.velocity = 100;
  // The target holds one note and ends at 48000, with the next clip at 120000. The copied clip is
  // 144000 long, so pasted at 24000 it would run to 168000, past both.
  auto& target = put_clip(s, keys, 0, 48000, model::MidiContent{model::Sequence{{n}, {}}});
  const auto target_id = target.id;
  const auto next = put_clip(s, keys, 120000, 1000, model::MidiContent{}).id;
  n.pitch = 67;
  auto& copied = put_clip(s, keys, 200000, 96000 + 48000, model::MidiContent{model::Sequence{{n}, {}}});
  const auto copied_id = copied.id;
  put_clip(s, vox, 0, 1000);
  (void)s.add_memory_location("Verse", model::MarkerKind::Marker, 10, 10);
  Engine e(s);

  // An error comes back as a JSON string that starts with an exclamation mark, so its dump starts
  // with a quote and that mark. This stops the test if the copy failed.
  ASSERT_FALSE(run_cmd(e, "edit.copy", {{"tracks", {keys}}, {"start", 200000}, {"end", 344000}}).dump().starts_with("\"!"));
  // At 24000 (half a second, 960 ticks at 120 bpm) the copy merges and
  // stretches the target up to the next clip.
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_midi", {{"tracks", {keys}}, {"at", 24000}}),
            (json{{"merged", 1}, {"placed", 0}}));
  const model::Clip& merged = clip_of(e, target_id);
  // The target grows past its old end at 48000 but stops at 120000, where the next clip begins,
  // instead of covering or pushing it.
  EXPECT_EQ(merged.end(), 120000);
  const auto& notes = std::get<model::MidiContent>(merged.content).sequence.notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].pitch, 67);
  // The pasted note was at tick 0 of its own clip, and the paste point lies 960 ticks into the
  // target, so it is stored at 960.
  EXPECT_EQ(notes[1].start, 960);
  EXPECT_EQ(clip_of(e, next).start, 120000);
  (void)copied_id;

  // At the target's end the copy is a new clip.
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_midi", {{"tracks", {keys}}, {"at", 121000}}),
            (json{{"merged", 0}, {"placed", 1}}));
  // A MIDI copy has no place on an audio track.
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_midi", {{"tracks", {vox}}, {"at", 5000}}),
            "!bad parameters for `edit.paste_merge_midi`: `Vox` can't hold the clipboard's MIDI clips");
  ASSERT_FALSE(run_cmd(e, "edit.copy", {{"tracks", {vox}}, {"start", 0}, {"end", 1000}}).dump().starts_with("\"!"));
  // The count is taken first, so the refused audio paste can be shown to add no clip to the MIDI
  // track.
  const auto before = e.session().track_by_id(keys)->active()->clips.size();
  EXPECT_TRUE(run_cmd(e, "edit.paste_merge_midi", {{"tracks", {keys}}, {"at", 400000}}).dump().starts_with("\"!"));
  EXPECT_EQ(e.session().track_by_id(keys)->active()->clips.size(), before);

  // Markers: added once at a place, again on another ruler.
  ASSERT_FALSE(run_cmd(e, "edit.copy", {{"tracks", {vox}}, {"start", 0}, {"end", 100}}).dump().starts_with("\"!"));
  ASSERT_EQ(e.clipboard().markers.size(), 1u);
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_markers", {{"at", 1000}}), (json{{"added", 1}}));
  // The same marker is already at that place, so a second paste adds nothing and is no error.
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_markers", {{"at", 1000}}), (json{{"added", 0}}));
  // Moving the pasted marker to another ruler clears the way for one more: a marker counts as
  // already there only if the ruler matches as well.
  e.session_mut().markers.back().ruler = 3;
  EXPECT_EQ(run_cmd(e, "edit.paste_merge_markers", {{"at", 1000}}), (json{{"added", 1}}));
  // The new marker gets the next free number, after 1 for the original and 2 for the first paste.
  // The paste that added nothing used none up.
  EXPECT_EQ(e.session().markers.back().number, 3u);
}

// ---- other playlists ----

TEST(SelectionToPlaylist, NewDuplicateAndTarget) {
  model::Session s = model::default_session();
  const auto gtr = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Gtr");
  const auto aux = add_track(s, model::TrackKind::Aux, model::ChannelFormat::Layout::Stereo, "FX");
  const auto a = put_clip(s, gtr, 0, 1000).id;
  put_clip(s, gtr, 2000, 1000);
  s.edit.edit_mode = model::EditMode::Shuffle;
  Engine e(s);
  // The Aux track is named too but is left out of the result, which lists only the track that got
  // a playlist. Shuffle mode makes the move close its gap on the main playlist.
  EXPECT_EQ(run_cmd(e, "edit.move_to_new_playlist", {{"tracks", {gtr, aux}}, {"start", 500}, {"end", 1000}}),
            (json{{"tracks", {{{"track", gtr}, {"playlist", 1}}}}}));
  const model::Track& t = *e.session().track_by_id(gtr);
  ASSERT_EQ(t.playlists.size(), 2u);
  EXPECT_EQ(t.playlists[1].name, "Gtr.02");
  // The main playlist stays active, unlike after `edit.copy_to_new_playlist`, which switches to
  // the new one.
  EXPECT_EQ(t.active_playlist, 0u);
  ASSERT_EQ(t.playlists[1].clips.size(), 1u);
  // The moved piece keeps its position in time, 500 to 1000.
  EXPECT_EQ(t.playlists[1].clips[0].start, 500);
  EXPECT_EQ(t.playlists[1].clips[0].length, 500);
  // Taking out 500 samples pulls the later clip back from 2000 to 1500.
  EXPECT_EQ(clip_spans(e.session(), gtr), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 500}, {1500, 2500}}));
  EXPECT_EQ(clip_of(e, a).length, 500);

  EXPECT_EQ(run_cmd(e, "edit.copy_to_duplicate_playlist", {{"tracks", {gtr}}, {"start", 0}, {"end", 100}}),
            (json{{"tracks", {{{"track", gtr}, {"playlist", 2}}}}}));
  const model::Track& d = *e.session().track_by_id(gtr);
  EXPECT_EQ(d.playlists[2].name, "Gtr.03");
  ASSERT_EQ(d.playlists[2].clips.size(), 3u);  // both main clips, the first in two pieces
  // The duplicate's clips get ids of their own, so looking up an id still finds just one clip.
  EXPECT_NE(d.playlists[2].clips[0].id, a);
  EXPECT_EQ(clip_spans(e.session(), gtr), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 500}, {1500, 2500}}));

  EXPECT_EQ(run_cmd(e, "edit.copy_to_target_playlist", {{"tracks", {gtr}}, {"start", 0}, {"end", 100}}),
            "!bad parameters for `edit.copy_to_target_playlist`: designate a target playlist first (Track \u203a "
            "Designate as Target Playlist)");
  // Index 0 is the main playlist, which may be designated but can't take a selection from itself.
  ASSERT_FALSE(run_cmd(e, "track.designate_target_playlist", {{"track", gtr}, {"index", 0}}).dump().starts_with("\"!"));
  EXPECT_EQ(run_cmd(e, "edit.move_to_target_playlist", {{"tracks", {gtr}}, {"start", 0}, {"end", 100}}),
            "!bad parameters for `edit.move_to_target_playlist`: the target playlist is the main playlist");
  EXPECT_EQ(run_cmd(e, "edit.move_to_new_playlist", {{"tracks", {gtr}}, {"start", 10}, {"end", 10}}),
            "!bad parameters for `edit.move_to_new_playlist`: the selection is empty");
}

// ---- selection extras ----

TEST(SelectionExtras, MarkerLanesAndDuplicateExtend) {
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  put_clip(s, t, 0, 48000);
  (void)s.add_memory_location("A", model::MarkerKind::Marker, 1000, 1000);
  // An empty selection at 1000 sits right on the marker, so the marker is found when its lane is
  // the selected one.
  s.edit.selection = {1000, 1000};
  Engine e(s);
  // With nothing stored the selection starts on lane 1, so moving down gives lane 2, which holds
  // no marker. Moving up again finds the one on lane 1.
  EXPECT_EQ(run_cmd(e, "edit.marker_lane_move_down"), (json{{"lanes", {2, 2}}, {"markers", json::array()}}));
  EXPECT_EQ(run_cmd(e, "edit.marker_lane_move_up"), (json{{"lanes", {1, 1}}, {"markers", {1}}}));
  for (int i = 0; i < 5; ++i) (void)run_cmd(e, "edit.marker_lane_extend_down");
  // Six steps down from lane 1 would reach 7, but the lower edge stops at 5 while the upper one
  // stays at 1.
  EXPECT_EQ(run_cmd(e, "edit.marker_lane_extend_down")["lanes"], (json{1, 5}));
  // The two edges are stored the wrong way round on purpose. The command must put them in order
  // first: moving down starts from the lower edge, 3, and gives 4.
  e.session_mut().edit.values["selection.marker_lane.top"] = 3;
  e.session_mut().edit.values["selection.marker_lane.bottom"] = 1;
  EXPECT_EQ(run_cmd(e, "edit.marker_lane_move_down")["lanes"], (json{4, 4}));

  // The selection grows to hold the original and the copy, whereas `edit.duplicate` selects the
  // copy alone.
  EXPECT_EQ(run_cmd(e, "edit.duplicate_extend", {{"tracks", {t}}, {"start", 0}, {"end", 48000}}),
            (json{{"clips", 1}, {"selection", {{"start", 0}, {"end", 96000}}}}));
  EXPECT_EQ(clip_spans(e.session(), t), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 48000}, {48000, 96000}}));
}

// Outer folder O holds track a and inner folder I, which holds b; folder P
// holds c.
TEST(SelectionExtras, FolderMembersAndPlayingTheTimeline) {
  model::Session s = model::default_session();
  const auto outer = add_track(s, model::TrackKind::Folder, model::ChannelFormat::Layout::Stereo, "O");
  const auto a = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "a");
  const auto inner = add_track(s, model::TrackKind::Folder, model::ChannelFormat::Layout::Stereo, "I");
  const auto b = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "b");
  const auto other = add_track(s, model::TrackKind::Folder, model::ChannelFormat::Layout::Stereo, "P");
  const auto c = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "c");
  s.track_by_id(a)->folder = outer;
  s.track_by_id(inner)->folder = outer;
  s.track_by_id(b)->folder = inner;
  s.track_by_id(c)->folder = other;
  s.edit.selected_tracks = {outer};
  s.edit.selection = {100, 300};
  Engine e(s);
  // Going down follows folders inside folders, so b is reached through I. The folder P and its
  // track c are not under O and stay out.
  EXPECT_EQ(run_cmd(e, "edit.extend_down_to_members"), (json{{"tracks", {outer, a, inner, b}}}));
  e.session_mut().edit.selected_tracks = {b};
  EXPECT_EQ(run_cmd(e, "edit.extend_up_to_members"), (json{{"tracks", {inner, b}}}));

  // An empty timeline selection plays from the edit selection.
  e.take_transport_requests();
  // Requests made before this point were taken off the queue, so the list below holds only what
  // this command asks for.
  EXPECT_EQ(run_cmd(e, "edit.play_timeline"), (json{{"start", 100}, {"end", 300}}));
  // The order matters: the transport has to move to 100 before it is told to play.
  EXPECT_EQ(e.transport_requests(), (std::vector<TransportRequest>{{TransportRequest::Locate, 100},
                                                                   {TransportRequest::Play, 0}}));
  // A timeline selection that isn't empty wins over the edit selection.
  e.session_mut().edit.timeline_selection = {1000, 2000};
  EXPECT_EQ(run_cmd(e, "edit.play_timeline"), (json{{"start", 1000}, {"end", 2000}}));
}

// ---- spacing, snapping and time compression ----

TEST(ClipSpacing, SpaceAndSnap) {
  // One second of samples, so the positions below read in seconds.
  constexpr std::int64_t S = 48000;
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  const auto u = add_track(s, model::TrackKind::Audio);
  const auto a = put_clip(s, t, 0, S).id, b = put_clip(s, t, 5 * S, S).id, c = put_clip(s, t, 9 * S, S).id;
  const auto lone = put_clip(s, u, 3 * S, S).id;
  Engine e(s);
  // The clips are given out of order and are sorted by time on each track. The lone clip has no
  // neighbour on its track, so it is neither moved nor counted.
  EXPECT_EQ(run_cmd(e, "edit.space_clips", {{"clips", {c, a, b, lone}}}), (json{{"clips", 3}, {"gap", 0}}));
  EXPECT_EQ(clip_spans(e.session(), t),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, S}, {S, 2 * S}, {2 * S, 3 * S}}));
  EXPECT_EQ(clip_of(e, lone).start, 3 * S);
  // Measured from start to start, a gap of 2 seconds puts the clips at 0, 2 and 4 seconds,
  // whatever their lengths.
  EXPECT_EQ(run_cmd(e, "edit.space_clips", {{"clips", {a, b, c}}, {"gap", {{"seconds", 2}}}, {"mode", "start_to_start"}}),
            (json{{"clips", 3}, {"gap", 2 * S}}));
  EXPECT_EQ(clip_of(e, c).start, 4 * S);
  e.session_mut().find_clip(b)->edit_locked = true;
  // A negative gap is accepted. The locked clip isn't counted and keeps its place at 2 seconds.
  EXPECT_EQ(run_cmd(e, "edit.space_clips", {{"clips", {a, b, c}}, {"gap", -S}})["clips"], 2);
  EXPECT_EQ(clip_of(e, b).start, 2 * S);
  EXPECT_EQ(run_cmd(e, "edit.space_clips", {{"clips", {lone, b}}, {"mode", "middle"}}),
            "!bad parameters for `edit.space_clips`: unknown mode `middle`");
  EXPECT_EQ(run_cmd(e, "edit.space_clips", {{"clips", {lone}}}),
            "!bad parameters for `edit.space_clips`: select two or more clips");

  // Snap next: A 0-1 s, B 1.5-2 s, C 4-5 s.
  model::Session n = model::default_session();
  const auto v = add_track(n, model::TrackKind::Audio);
  const auto na = put_clip(n, v, 0, S).id, nb = put_clip(n, v, S + S / 2, S / 2).id, nc = put_clip(n, v, 4 * S, S).id;
  Engine sn(n);
  EXPECT_EQ(run_cmd(sn, "edit.snap_next", {{"clips", {na, nb, nc}}}), (json{{"moved", 2}}));
  EXPECT_EQ(clip_of(sn, nc).start, 4 * S);
  // The last clip has nothing after it and stays. The middle one moves to end at 4 s, so it starts
  // at 3.5 s.
  EXPECT_EQ(clip_of(sn, nb).start, 4 * S - S / 2);
  // The first clip ends at the middle one's new start, 3.5 s, not at its old one, 1.5 s. The clips
  // must therefore be handled from last to first.
  EXPECT_EQ(clip_of(sn, na).end(), 4 * S - S / 2);
  // A time lock holds a clip in place just as an edit lock does above, and again shows up only in
  // the count.
  sn.session_mut().find_clip(nb)->time_locked = true;
  EXPECT_EQ(run_cmd(sn, "edit.snap_previous", {{"clips", {nb}}}), (json{{"moved", 0}}));
}

// A 2 s clip of 440 Hz fills a 3 s timeline selection: ffprobe counts the
// exact length and sox still hears 440 Hz.
TEST(TimeCompression, FillsTheTimelineSelectionWithThePitchKept) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ostrel::test::TempDir dir("ostrel-tce");
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  const auto midi = put_clip(s, add_track(s, model::TrackKind::Midi), 0, 100, model::MidiContent{}).id;
  const auto src = add_source(s, {sine(440.0, 48000, 96000)}, "sine");
  model::Clip& c = put_clip(s, t, 1000, 96000, model::AudioContent{src, 0});
  // The fade and the name are set so the test can see what the new audio does to them: the fade
  // must stretch with the clip and the name must stay.
  c.fade_in.len = 4800;
  c.name = "Lead";
  const auto id = c.id;
  s.edit.timeline_selection = {48000, 192000};
  Engine e(s);
  EXPECT_EQ(run_cmd(e, "edit.tce_to_timeline", {{"clips", {midi}}}),
            "!bad parameters for `edit.tce_to_timeline`: select an audio clip");
  e.session_mut().find_clip(id)->edit_locked = true;
  EXPECT_EQ(run_cmd(e, "edit.tce_to_timeline", {{"clips", {id}}}),
            "!bad parameters for `edit.tce_to_timeline`: the clip is locked");
  e.session_mut().find_clip(id)->edit_locked = false;

  // The MIDI clip comes first in the list and is passed over; the first audio clip is the one
  // stretched.
  const json done = run_cmd(e, "edit.tce_to_timeline", {{"clips", {midi, id}}, {"start", 48000}});
  // An error would be a string, and reading its fields below would fail without saying why, so the
  // test stops here and prints it.
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done["clip"], id);
  // The selection is 192000 - 48000 = 144000 samples and the clip 96000, which gives a ratio of
  // 1.5.
  EXPECT_EQ(done["ratio"], 1.5);
  const model::Clip& out = clip_of(e, id);
  EXPECT_EQ(out.start, 48000);
  EXPECT_EQ(out.length, 144000);
  // The fade grows by the same ratio, 4800 * 1.5 = 7200, so it covers the same part of the sound.
  EXPECT_EQ(out.fade_in.len, 7200);
  EXPECT_EQ(out.name, "Lead");
  EXPECT_EQ(e.session().edit.selected_clips, (std::vector<std::uint64_t>{id}));
  const auto source = std::get<model::AudioContent>(out.content).source;
  EXPECT_EQ(done["source"], source);
  // The stretched source itself is written out, not a mix, so the fade and the track's level have
  // no effect on the two measurements.
  write_wav(dir / "tce.wav", e.session().source_audio.at(source)->audio);
  EXPECT_EQ(ffprobe_frames(dir / "tce.wav"), 144000);
  // The tolerance is 1 percent. Slowing the clip down by 1.5 without keeping the pitch would give
  // about 293 Hz, far outside it.
  EXPECT_NEAR(sox_rough_frequency(dir / "tce.wav"), 440.0, 4.4);

  // A timeline selection whose ends are equal counts as none.
  e.session_mut().edit.timeline_selection = {5, 5};
  EXPECT_EQ(run_cmd(e, "edit.tce_to_timeline", {{"clips", {id}}}),
            "!bad parameters for `edit.tce_to_timeline`: make a timeline selection first");
}

}  // namespace
}  // namespace edit_more_commands_test
}  // namespace ostrel::engine
