// The second track command table: its rows, inserts bypassed and sends muted
// in groups, object routing, playlists, trim and VCA coalescing, and aux
// inputs converted to routing folders.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/groups.hpp"
#include "mix_session.hpp"
#include "ostrel/engine/availability.hpp"
#include "registry_rows.hpp"

namespace track_more_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using model::AutomationPoint;
using model::AutoParam;
using Points = std::vector<AutomationPoint>;
using L = model::ChannelFormat::Layout;

namespace {

// Takes a new `mix_session()` on each call, so a test that needs a second, unedited engine calls
// it again instead of undoing its own edits.
Engine fresh() { return Engine(mix_session()); }

// Returns a copy, empty both when the lane is missing and when it exists without points. Tests
// that care about a lane's removal therefore ask `automation_lane` directly.
Points points_of(const Engine& e, std::string_view track, const AutoParam& param) {
  const auto* lane = track_of(e, track).automation_lane(param);
  return lane ? lane->points : Points{};
}

// Spells the entry that `track.object` keeps in `edit.flags` for a track id. The object test
// inserts and looks up flags with it, so it has to match the command's own spelling.
std::string fmt_object(std::uint64_t id) { return "object." + std::to_string(id); }

// Names in session order, which the folder test compares to see where tracks were moved.
std::vector<std::string> track_names(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& t : e.session().tracks) out.push_back(t.name);
  return out;
}

}  // namespace

// Pins the table against a hand-written copy, then checks the errors given without a selection. A
// row added, removed or moved in `track_more_commands()` must be mirrored in `rows`, since the two
// are compared by position.
TEST(TrackMoreTable, TwentyOneRowsInOrder) {
  // Availability is compared by function address, so a different function with the same behaviour
  // would fail the row check.
  const AvailableFn sel = &require_selection;
  using Menu = std::vector<std::string_view>;
  const Menu track{"Track"}, bypass{"Track", "Bypass Inserts"}, mute{"Track", "Mute Sends"};
  struct Row {
    const char* id;
    const char* label;
    Menu menu;
    std::optional<std::string_view> shortcut;
    AvailableFn check;
    bool undoable;
  } rows[] = {
      {"track.object", "Object / Bed", {}, {}, sel, true},
      {"track.convert_aux_to_folder", "Convert Aux to Routing Folder", track, {}, sel, true},
      {"track.extract_midi", "Extract MIDI to New Track", track, {}, sel, true},
      {"track.save_preset", "Save Track Preset...", track, {}, sel, false},
      {"track.load_preset", "Load Track Preset", {}, {}, sel, true},
      {"track.bypass_inserts_ae", "Inserts A-E", bypass, {}, sel, true},
      {"track.bypass_inserts_fj", "Inserts F-J", bypass, {}, sel, true},
      {"track.bypass_eq", "EQ", bypass, {}, sel, true},
      {"track.bypass_dynamics", "Dynamics", bypass, {}, sel, true},
      {"track.bypass_reverb", "Reverb", bypass, {}, sel, true},
      {"track.bypass_delay", "Delay", bypass, {}, sel, true},
      {"track.bypass_modulation", "Modulation", bypass, {}, sel, true},
      {"track.mute_sends_ae", "Sends A-E", mute, {}, sel, true},
      {"track.mute_sends_fj", "Sends F-J", mute, {}, sel, true},
      {"track.write_midi_rtp", "Write MIDI Real-Time Properties", track, {}, sel, true},
      {"track.trim_automation_write", "Write Trim Automation", {}, {}, sel, true},
      {"track.coalesce_trim", "Coalesce Trim Automation", track, {}, sel, true},
      {"track.coalesce_vca", "Coalesce VCA Controller Automation", track, {}, &require_tracks, true},
      {"track.designate_target_playlist", "Designate as Target Playlist", track, "Cmd+Shift+Right", sel, true},
      {"track.show_target_playlist", "Show Target Playlist", track, "Shift+Right", sel, true},
      {"track.toggle_recent_playlist", "Toggle Recent Playlist", track, "Ctrl+Alt+Shift+Left", sel, true},
  };
  const auto table = cmd::track_more_commands();
  ASSERT_EQ(table.size(), std::size(rows));
  // The registry's order: after the view_more group, before the clip_more group.
  const auto first = index_of("track.object");
  const auto view_more = cmd::view_more_commands();
  ASSERT_FALSE(view_more.empty());
  // The group's place is found from its first id alone. The entry just before it must be the last
  // view_more command, and the loop then expects the remaining rows to follow without a gap.
  EXPECT_EQ(registry()[static_cast<std::size_t>(first) - 1].id, view_more.back().id);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const CommandSpec& s = registry()[static_cast<std::size_t>(first) + i];
    EXPECT_EQ(s.id, rows[i].id);
    EXPECT_EQ(s.label, rows[i].label) << rows[i].id;
    EXPECT_EQ(s.menu, rows[i].menu) << rows[i].id;
    EXPECT_EQ(s.shortcut, rows[i].shortcut) << rows[i].id;
    EXPECT_EQ(s.available, rows[i].check) << rows[i].id;
    // Holds for the whole group, `track.save_preset` included: that row is the one that is not
    // undoable, yet it is journaled like the others.
    EXPECT_TRUE(s.journaled && !s.viewport) << rows[i].id;
    EXPECT_EQ(s.undoable, rows[i].undoable) << rows[i].id;
  }
  // The params text is compared literally, dash included. The bypass rows name their plug-in
  // category in it, while the send row spells out the toggle rule.
  EXPECT_EQ(find_command("track.bypass_eq")->params, "{tracks?, bypass?: bool} \u2014 EQ plug-ins only");
  EXPECT_EQ(find_command("track.mute_sends_fj")->params, "{tracks?, mute?: bool} (toggles when omitted)");

  model::Session s = mix_session();
  // With the selection cleared, the rows checked by `require_selection` are refused before they
  // run, while `track.coalesce_vca` only needs tracks and gets as far as looking for a master.
  s.edit.selected_tracks.clear();
  Engine e(s);
  EXPECT_EQ(error_of(e, "track.object", Json::object()), "`track.object` is not available: nothing is selected");
  // With no targets and no VCA master in the session the command still succeeds, and the complaint
  // comes back in the result's `failed` field. Naming a track that is not a master is a real
  // error, as the end of the VCA test shows.
  EXPECT_EQ(ok(e, "track.coalesce_vca", Json::object())["failed"],
            "bad parameters for `track.coalesce_vca`: select a VCA master");
  // Nothing is selected here either, yet the complaint is about the track: targets named in the
  // parameters satisfy the availability check. The message carries the shared name
  // `track.bypass_inserts`, not the id that was called, and the send commands do likewise with
  // `track.mute_sends`.
  EXPECT_EQ(error_of(e, "track.bypass_eq", {{"tracks", {"Nope"}}}),
            "bad parameters for `track.bypass_inserts`: unknown track \"Nope\"");
  EXPECT_EQ(error_of(e, "track.mute_sends_ae", {{"track", 12345}}),
            "bad parameters for `track.mute_sends`: no track with id 12345");
}

// Follows the toggle rule through plug-in categories and then through slot ranges. The steps build
// on each other, because each call leaves bypass states that decide the direction of the next
// toggle.
TEST(TrackBypass, CategoriesAndSlotRanges) {
  Engine e = fresh();
  auto insert = [&](const char* track, int slot, const char* plugin) {
    ok(e, "mix.insert", {{"track", track}, {"slot", slot}, {"plugin", plugin}});
  };
  insert("A", 0, "eq_7band");
  insert("A", 6, "eq_1band");
  insert("B", 1, "eq_7band");
  insert("B", 2, "channel_strip");
  insert("B", 3, "room_reverb");
  // One of the three EQs starts out bypassed, so the first toggle meets a mixed group.
  ok(e, "mix.insert_bypass", {{"track", "A"}, {"slot", 0}, {"value", true}});
  const Json both{{"tracks", {"A", "B"}}};

  // Without `bypass`, one active insert is enough to bypass the whole group. The count covers
  // every match, so it is 3 although A's slot 0 was bypassed already.
  EXPECT_EQ(ok(e, "track.bypass_eq", both), Json({{"bypass", true}, {"inserts", 3}}));
  EXPECT_TRUE(track_of(e, "B").mixer.inserts[1]->bypass);
  // Now all three are bypassed, so the same call turns them all back on, A's slot 0 included.
  EXPECT_EQ(ok(e, "track.bypass_eq", both), Json({{"bypass", false}, {"inserts", 3}}));
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[0]->bypass);
  // The channel strip is a dynamics processor.
  EXPECT_EQ(ok(e, "track.bypass_dynamics", both), Json({{"bypass", true}, {"inserts", 1}}));
  EXPECT_TRUE(track_of(e, "B").mixer.inserts[2]->bypass);
  // With no matching insert there is nothing active to bypass, so the reported state is false and
  // the count 0. It is not an error.
  EXPECT_EQ(ok(e, "track.bypass_delay", both), Json({{"bypass", false}, {"inserts", 0}}));
  // An explicit value sets and does not toggle: the channel strip is already bypassed, stays so,
  // and is still counted.
  EXPECT_EQ(ok(e, "track.bypass_dynamics", {{"tracks", {"B"}}, {"bypass", true}}),
            Json({{"bypass", true}, {"inserts", 1}}));
  // A `bypass` that is not a boolean counts as omitted. The reverb was active, so the toggle gives
  // true; had "no" been read as false, the result would be false.
  EXPECT_EQ(ok(e, "track.bypass_reverb", {{"tracks", {"B"}}, {"bypass", "no"}}),
            Json({{"bypass", true}, {"inserts", 1}}));

  // Slot ranges match hosted plug-ins too; categories never do.
  e.session_mut().track_by_name("A")->mixer.inserts[7] = model::Insert{"clap:com.example.comp"};
  EXPECT_EQ(ok(e, "track.bypass_dynamics", {{"track", "A"}}), Json({{"bypass", false}, {"inserts", 0}}));
  // F-J means slots 5 to 9, which on A hold the EQ in slot 6 and the hosted plug-in in slot 7.
  // Both are active, so both are bypassed, and slot 0 is left alone.
  EXPECT_EQ(ok(e, "track.bypass_inserts_fj", {{"track", "A"}}), Json({{"bypass", true}, {"inserts", 2}}));
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[0]->bypass);
  EXPECT_TRUE(track_of(e, "A").mixer.inserts[7]->bypass);
  EXPECT_EQ(ok(e, "track.bypass_inserts_ae", {{"track", "A"}}), Json({{"bypass", true}, {"inserts", 1}}));
}

// Sends toggle as a group like the inserts, while objects toggle track by track.
TEST(TrackMuteSendsAndObjects, ToggleRules) {
  Engine e = fresh();
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", "a"}});
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", "c"}});
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", "h"}});
  // Slots a, c and h are indexes 0, 2 and 7, so A-E reaches two sends and leaves the one at 7
  // unmuted.
  EXPECT_EQ(ok(e, "track.mute_sends_ae", {{"track", "A"}}), Json({{"mute", true}, {"sends", 2}}));
  EXPECT_TRUE(track_of(e, "A").mixer.sends[2]->mute);
  EXPECT_FALSE(track_of(e, "A").mixer.sends[7]->mute);
  EXPECT_EQ(ok(e, "track.mute_sends_ae", {{"track", "A"}}), Json({{"mute", false}, {"sends", 2}}));
  // An explicit `mute` of false is applied and counted even though send h was never muted.
  EXPECT_EQ(ok(e, "track.mute_sends_fj", {{"track", "A"}, {"mute", false}}), Json({{"mute", false}, {"sends", 1}}));
  EXPECT_EQ(ok(e, "track.mute_sends_fj", {{"track", "B"}}), Json({{"mute", false}, {"sends", 0}}));

  const auto a = id_of(e, "A"), b = id_of(e, "B");
  // A starts as an object and B does not. Each track flips its own state, so one call clears A and
  // sets B; under the group rule of the bypass commands both would have ended alike.
  e.session_mut().edit.flags.insert(fmt_object(a));
  EXPECT_EQ(ok(e, "track.object", {{"tracks", {a, b}}}),
            Json({{"tracks", {{{"track", a}, {"object", false}}, {{"track", b}, {"object", true}}}}}));
  EXPECT_FALSE(e.session().edit.has_flag(fmt_object(a)));
  EXPECT_TRUE(e.session().edit.has_flag(fmt_object(b)));
  // Setting the flag when it is already there must not leave a second entry.
  ok(e, "track.object", {{"track", b}, {"object", true}});
  EXPECT_EQ(std::count(e.session().edit.flags.begin(), e.session().edit.flags.end(), fmt_object(b)), 1);
}

// Target and recent playlists are kept in `edit.values` under keys ending in the track id, so the
// test can check that nothing was stored as well as what the commands report.
TEST(TrackPlaylists, TargetAndRecent) {
  model::Session s = mix_session();
  s.track_by_name("A")->playlists.resize(3);
  Engine e(s);
  const auto a = id_of(e, "A"), b = id_of(e, "B");
  // Index 1 exists on A, which has three playlists, but not on B. The whole call is refused and A
  // gets no target either, so the indexes are checked before anything is written.
  EXPECT_EQ(error_of(e, "track.designate_target_playlist", {{"tracks", {a, b}}, {"index", 1}}),
            "bad parameters for `track.designate_target_playlist`: no such playlist");
  EXPECT_FALSE(e.session().edit.values.count("playlist.target." + std::to_string(a)));
  // A negative index is raised to 0, the first playlist.
  EXPECT_EQ(ok(e, "track.designate_target_playlist", {{"tracks", {a, b}}, {"index", -1}}),
            Json({{"tracks", {{{"track", a}, {"target", 0}}, {{"track", b}, {"target", 0}}}}}));
  // The target is already the active playlist, so no track counts as shown, and no recent entry is
  // recorded that would later toggle to itself.
  EXPECT_EQ(ok(e, "track.show_target_playlist", {{"track", a}}), Json({{"shown", 0}}));
  EXPECT_FALSE(e.session().edit.values.count("playlist.recent." + std::to_string(a)));

  ok(e, "track.designate_target_playlist", {{"track", a}, {"index", 2}});
  // Showing playlist 2 remembers playlist 0 as the recent one. Each toggle then swaps the pair:
  // active 2 becomes 0, and the next call brings 2 back.
  EXPECT_EQ(ok(e, "track.show_target_playlist", {{"track", a}}), Json({{"shown", 1}}));
  EXPECT_EQ(track_of(e, "A").active_playlist, 2u);
  EXPECT_EQ(ok(e, "track.toggle_recent_playlist", {{"track", a}}), Json({{"toggled", 1}}));
  EXPECT_EQ(track_of(e, "A").active_playlist, 0u);
  ok(e, "track.toggle_recent_playlist", {{"track", a}});
  EXPECT_EQ(track_of(e, "A").active_playlist, 2u);

  // Entries written by other means: negative ones are ignored, fractions truncated.
  const std::string recent = "playlist.recent." + std::to_string(a);
  e.session_mut().edit.values[recent] = -1;
  EXPECT_EQ(ok(e, "track.toggle_recent_playlist", {{"track", a}}), Json({{"toggled", 0}}));
  // 1.7 is cut to playlist 1, where rounding would have given 2, the playlist already active.
  e.session_mut().edit.values[recent] = 1.7;
  EXPECT_EQ(ok(e, "track.toggle_recent_playlist", {{"track", a}}), Json({{"toggled", 1}}));
  EXPECT_EQ(track_of(e, "A").active_playlist, 1u);
}

// Trim is first written over a range, then folded into volume on a second engine whose lanes are
// still untouched.
TEST(TrackTrim, WriteAndCoalesce) {
  Engine e = fresh();
  // The requested 30 dB is limited to 24, and the result reports the value that was written.
  EXPECT_EQ(ok(e, "track.trim_automation_write", {{"track", "A"}, {"start", 1000}, {"end", 2000}, {"db", 30}}),
            Json({{"db", 24.0}}));
  // Four points make the step. The anchors one sample outside the range hold the former value, 0
  // without a lane; without them the trim would ramp in from, and out to, whatever points lie
  // beyond the range.
  EXPECT_EQ(points_of(e, "A", AutoParam::trim()), (Points{{999, 0.0f}, {1000, 24.0f}, {2000, 24.0f}, {2001, 0.0f}}));
  // This parameter text addresses the same lane as `AutoParam::trim()`, which the points read back
  // below confirm.
  ok(e, "automation.set_point", {{"track", "B"}, {"param", "plugin:255:trim"}, {"at", 0}, {"value", 3}});
  ok(e, "track.trim_automation_write", {{"track", "B"}, {"start", 1000}, {"end", 2000}, {"db", -200}});
  // The lane held 3 dB throughout, so both anchors are 3 and not 0, and the older point at 0
  // survives. The level is limited at the bottom too: -200 becomes -144.
  EXPECT_EQ(points_of(e, "B", AutoParam::trim()),
            (Points{{0, 3.0f}, {999, 3.0f}, {1000, -144.0f}, {2000, -144.0f}, {2001, 3.0f}}));
  // A range whose start equals its end counts as empty.
  EXPECT_EQ(error_of(e, "track.trim_automation_write", {{"track", "A"}, {"start", 5}, {"end", 5}}),
            "bad parameters for `track.trim_automation_write`: the selection is empty");
  EXPECT_EQ(error_of(e, "track.trim_automation_write", {{"track", "A"}, {"start", 5}, {"end", 9}, {"db", "x"}}),
            "bad parameters for `track.trim_automation_write`: `db` required");

  // Trim folded into volume: fader -6, trim 0 -> -6 dB over a second.
  Engine c = fresh();
  ok(c, "mix.volume", {{"track", "A"}, {"db", -6}});
  ok(c, "automation.set_point", {{"track", "A"}, {"param", "plugin:255:trim"}, {"at", 0}, {"value", 0}});
  ok(c, "automation.set_point", {{"track", "A"}, {"param", "plugin:255:trim"}, {"at", 48000}, {"value", -6}});
  // Asking for the mutable lane creates it, which gives B a trim lane without points.
  c.session_mut().track_by_name("B")->automation_lane_mut(AutoParam::trim());
  EXPECT_EQ(ok(c, "track.coalesce_trim", {{"tracks", {"A", "B", "Keys"}}}), Json({{"tracks", 1}}));
  // Each trim point is added to the fader: -6 + 0 = -6 at the start and -6 - 6 = -12 at 48000. The
  // fader keeps its own value, and the trim lane is removed so that it cannot be applied twice.
  EXPECT_EQ(points_of(c, "A", AutoParam::volume()), (Points{{0, -6.0f}, {48000, -12.0f}}));
  EXPECT_EQ(track_of(c, "A").mixer.volume_db, -6.0f);
  EXPECT_FALSE(track_of(c, "A").automation_lane(AutoParam::trim()));
  EXPECT_FALSE(track_of(c, "B").automation_lane(AutoParam::trim()));  // an empty trim lane goes uncounted
}

// Covers faders alone, lanes on both sides, and the upper limit. `s` is handed to the first engine
// by copy, so the later cases start from the same unfolded session.
TEST(TrackVca, CoalesceFoldsTheMasterIntoItsMembers) {
  model::Session s = mix_session();
  const auto v = *s.add_track(model::TrackKind::Vca, model::ChannelFormat(L::Mono), "Level");
  const auto w = *s.add_track(model::TrackKind::Vca, model::ChannelFormat(L::Mono), "Empty VCA");
  s.track_by_name("A")->mixer.vca = v;
  s.track_by_name("B")->mixer.vca = v;
  s.track_by_name("B")->mixer.volume_db = 10;
  s.track_by_id(v)->mixer.volume_db = -3;
  s.track_by_id(w)->mixer.volume_db = -9;
  // The selection has to be empty, or the command would take its targets from it.
  s.edit.selected_tracks.clear();
  Engine e(s);
  // Without targets or a selection every VCA master is coalesced.
  EXPECT_EQ(
      ok(e, "track.coalesce_vca", Json::object()),
      Json({{"coalesced",
             {{{"vca", v}, {"members", {id_of(e, "A"), id_of(e, "B")}}}, {{"vca", w}, {"members", Json::array()}}}}}));
  // With no lanes on either side the faders are simply added: 0 - 3 = -3 for A and 10 - 3 = 7 for
  // B. No automation is created.
  EXPECT_EQ(track_of(e, "A").mixer.volume_db, -3.0f);
  EXPECT_EQ(track_of(e, "B").mixer.volume_db, 7.0f);
  EXPECT_TRUE(track_of(e, "A").automation.empty());
  // The masters return to 0 dB, even the one without members, so the folded level does not count
  // twice. The members stay assigned to their VCA and still follow it.
  EXPECT_EQ(e.session().track_by_id(v)->mixer.volume_db, 0.0f);
  EXPECT_EQ(e.session().track_by_id(w)->mixer.volume_db, 0.0f);
  EXPECT_EQ(e.session().track_by_id(v)->mixer.vca, std::nullopt);
  EXPECT_EQ(track_of(e, "A").mixer.vca, v);

  // Lanes on both sides: the member gets the sum at every breakpoint.
  model::Session lanes = s;
  lanes.track_by_id(v)->automation_lane_mut(AutoParam::volume()).points = {{0, -6.0f}, {1000, 0.0f}};
  lanes.track_by_name("A")->automation_lane_mut(AutoParam::volume()).points = {{500, -2.0f}};
  lanes.track_by_name("B")->mixer.volume_db = 10;
  Engine l(lanes);
  ok(l, "track.coalesce_vca", {{"track", "Level"}});
  // The master's lane replaces its fader of -3. At 0 A holds its first point's value, so -6 - 2 =
  // -8; at 500 the master is halfway at -3, giving -5; at 1000 the sum is 0 - 2 = -2.
  EXPECT_EQ(points_of(l, "A", AutoParam::volume()), (Points{{0, -8.0f}, {500, -5.0f}, {1000, -2.0f}}));
  // B has no lane, so its fader of 10 is added to each of the master's points, and a volume lane
  // is created to carry the result.
  EXPECT_EQ(points_of(l, "B", AutoParam::volume()), (Points{{0, 4.0f}, {1000, 10.0f}}));
  EXPECT_FALSE(l.session().track_by_id(v)->automation_lane(AutoParam::volume()));
  // Only the named master is folded; the other keeps its -9.
  EXPECT_EQ(l.session().track_by_id(w)->mixer.volume_db, -9.0f);

  // A member at +10 under +6 ends at the fader's top.
  model::Session top = s;
  top.track_by_id(v)->mixer.volume_db = 6;
  Engine t(top);
  ok(t, "track.coalesce_vca", {{"track", "Level"}});
  // 10 + 6 would be 16, which is limited to 12.
  EXPECT_EQ(track_of(t, "B").mixer.volume_db, 12.0f);
  EXPECT_EQ(error_of(t, "track.coalesce_vca", {{"track", "A"}}),
            "bad parameters for `track.coalesce_vca`: select a VCA master");
}

// Mend (issue 33): ancestors are skipped and the members gathered below the converted track.
TEST(TrackFolders, ConvertAuxGathersItsFeedersBelowIt) {
  model::Session s = mix_session();
  const auto verb = s.bus_by_name("Verb")->id;
  const auto outer = *s.add_track(model::TrackKind::Folder, model::ChannelFormat(L::Stereo), "Outer");
  const auto inner = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(L::Mono), "Inner");
  const auto aux = s.track_by_name("Return")->id;
  // The aux lies inside "Outer", which itself feeds the aux's bus.
  s.track_by_id(aux)->folder = outer;
  s.track_by_id(inner)->folder = outer;
  s.track_by_id(outer)->mixer.output = model::Route::to_bus(verb);
  s.track_by_id(inner)->mixer.output = model::Route::to_bus(verb);
  s.track_by_name("A")->mixer.output = model::Route::to_bus(verb);
  // Put the aux first among the folder's contents.
  auto& tracks = s.tracks;
  // Looks the track up afresh on each call, because the erase and insert below shift the vector
  // and invalidate earlier iterators.
  auto pos = [&](std::uint64_t id) {
    return std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.id == id; });
  };
  // Copied before the erase, which destroys the original.
  model::Track moved = *pos(aux);
  tracks.erase(pos(aux));
  tracks.insert(pos(outer) + 1, moved);
  Engine e(s);
  ASSERT_EQ(track_names(e), (std::vector<std::string>{"A", "B", "Keys", "Outer", "Return", "Inner", "Main Out"}));

  // B is not an aux and is passed over, since the call has another target that can be converted.
  // Given B alone, the command fails, as checked below. The two members are A and Inner.
  EXPECT_EQ(ok(e, "track.convert_aux_to_folder", {{"tracks", {"Return", "B"}}}),
            Json({{"converted", {{{"track", aux}, {"members", 2}}}}}));
  const model::Track& folder = track_of(e, "Return");
  EXPECT_EQ(folder.kind, model::TrackKind::Folder);
  EXPECT_TRUE(folder.folder_open);
  // The new folder keeps the aux's bus as its input, so the tracks feeding that bus are still
  // heard through it.
  EXPECT_EQ(folder.mixer.input, model::Route::to_bus(verb));
  EXPECT_EQ(track_of(e, "A").folder, aux);
  EXPECT_EQ(track_of(e, "Inner").folder, aux);
  EXPECT_EQ(track_of(e, "Outer").folder, std::nullopt);  // an ancestor is never a member
  EXPECT_EQ(track_of(e, "Return").folder, outer);
  // A moves from the front to just below Return, and Inner, already there, follows it. Feeders
  // keep their relative order, and tracks that do not feed the bus stay where they were.
  EXPECT_EQ(track_names(e), (std::vector<std::string>{"B", "Keys", "Outer", "Return", "A", "Inner", "Main Out"}));

  EXPECT_EQ(error_of(e, "track.convert_aux_to_folder", {{"track", "B"}}),
            "bad parameters for `track.convert_aux_to_folder`: select one or more aux input tracks");
  model::Session plain = mix_session();
  // An input that is not a bus has no feeders to gather; the track is converted all the same, with
  // no members.
  plain.track_by_name("Return")->mixer.input = model::Route::to_hardware("In 1-2");
  Engine p(plain);
  EXPECT_EQ(ok(p, "track.convert_aux_to_folder", {{"track", "Return"}})["converted"][0]["members"], 0);
}
}  // namespace track_more_commands_test
