// The track command table: its 44 rows in place, their texts, checks and
// flags; creation, naming, groups and per-track state.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/group_arg.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "track_fixture.hpp"

namespace track_table_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using nlohmann::json;

namespace {

// What one row of the command table must look like. The shortcut is empty when the command has
// none, and an empty menu path means it is in no menu.
struct Row {
  const char* id;
  const char* label;
  std::optional<std::string_view> shortcut;
  // The path from the top menu down, so {"Track", "Mute Sends"} places the label in a submenu of
  // Track.
  std::vector<std::string_view> menu;
  char check;  // a(lways), s(election), t(racks)
  bool undoable;
};

// The order matters: row i is compared with the entry i places after `track.new` in the registry.
// A command added to the track block needs its row here at the same place, and the counts of 44
// and 45 below changed.
const std::vector<Row>& rows() {
  using M = std::vector<std::string_view>;
  const M track{"Track"};
  const M none{};
  static const std::vector<Row> r{
      {"track.new", "New...", "Cmd+Shift+N", track, 'a', true},
      {"track.group", "Group...", "Cmd+G", track, 's', true},
      {"track.ungroup", "Delete Group", std::nullopt, none, 'a', true},
      {"track.group_toggle", "Toggle Group Active", std::nullopt, none, 'a', true},
      {"track.group_modify", "Modify Group", std::nullopt, none, 'a', true},
      {"track.duplicate", "Duplicate...", "Alt+Shift+D", track, 's', true},
      {"track.split_into_mono", "Split into Mono", std::nullopt, track, 's', true},
      {"track.make_inactive", "Make Inactive", std::nullopt, track, 's', true},
      {"track.move_to_new_folder", "Move to New Folder...", "Cmd+Alt+Shift+N", track, 's', true},
      {"track.move_to_folder", "Move to Folder", std::nullopt, none, 's', true},
      {"track.remove_from_folder", "Remove from Folder", std::nullopt, none, 's', true},
      {"track.change_width", "Change Track Width", std::nullopt, {"Track", "Change Track Width"}, 's', true},
      {"track.delete", "Delete", std::nullopt, track, 's', true},
      {"track.rename", "Rename Track", std::nullopt, none, 't', true},
      {"track.comments", "Track Comments", std::nullopt, none, 't', true},
      {"track.color", "Track Color", std::nullopt, none, 's', true},
      {"track.height", "Track Height", std::nullopt, none, 's', true},
      {"track.height_up", "Increase Track Height", "Ctrl+Up", none, 's', true},
      {"track.height_down", "Decrease Track Height", "Ctrl+Down", none, 's', true},
      {"track.view", "Track View", std::nullopt, none, 's', true},
      {"track.hide", "Hide Track", std::nullopt, none, 's', true},
      {"track.pin", "Pin Track", std::nullopt, none, 's', true},
      {"track.move", "Move Track", std::nullopt, none, 't', true},
      {"track.freeze", "Freeze", std::nullopt, track, 's', true},
      {"track.commit", "Commit...", "Alt+Shift+C", track, 's', true},
      {"track.bounce", "Bounce...", "Cmd+Alt+Shift+B", track, 's', true},
      {"track.bypass_inserts", "All", std::nullopt, {"Track", "Bypass Inserts"}, 's', true},
      {"track.mute_sends", "All", std::nullopt, {"Track", "Mute Sends"}, 's', true},
      {"track.set_record_to_input_only", "Set Record Tracks to Input Only", "Alt+K", track, 'a', true},
      {"track.scroll_to", "Scroll to Track...", "Cmd+Alt+F", track, 't', false},
      {"track.clear_clip_indicators", "Clear All Clip Indicators", "Alt+C", track, 'a', true},
      {"track.clear_trim_automation", "Clear Trim Automation", std::nullopt, track, 's', true},
      {"track.create_click", "Create Click Track", std::nullopt, track, 'a', true},
      {"track.playlist_new", "New Playlist", std::nullopt, none, 's', true},
      {"track.playlist_duplicate", "Duplicate Playlist", std::nullopt, none, 's', true},
      {"track.playlist_select", "Select Playlist", std::nullopt, none, 's', true},
      {"track.playlist_delete_unused", "Delete Unused Playlists", std::nullopt, none, 's', true},
      {"track.folder_toggle", "Open/Close Folder", std::nullopt, none, 't', false},
      {"track.vca", "Assign to VCA", std::nullopt, none, 's', true},
      {"track.playlist_promote", "Promote to Main Playlist", std::nullopt, none, 't', true},
      {"track.input", "Track Input", std::nullopt, none, 's', true},
      {"track.output", "Track Output", std::nullopt, none, 's', true},
      {"track.timebase", "Track Timebase", std::nullopt, none, 's', true},
      {"track.elastic", "Elastic Time", std::nullopt, none, 's', true},
  };
  return r;
}

}  // namespace

TEST(TrackTable, FortyFourRowsBetweenTheViewAndClipGroups) {
  const auto& r = registry();
  auto first = std::find_if(r.begin(), r.end(), [](const CommandSpec& s) { return s.id == "track.new"; });
  ASSERT_NE(first, r.end());
  // There must be an entry before `track.new`, or `std::prev` on the next line would step in front
  // of the list.
  ASSERT_GT(first, r.begin());
  EXPECT_EQ(std::prev(first)->id.substr(0, 5), "view.");
  // The 44 track rows and one entry after them, so that `first + 44` can be read.
  ASSERT_GE(r.end() - first, 45);
  EXPECT_EQ((first + 44)->id.substr(0, 5), "clip.");

  model::Session none = model::default_session();
  // This session has no tracks and no selection, so each row's availability check gives its
  // refusal, if it has one.
  Engine empty(none);
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& want = rows()[i];
    const CommandSpec& got = *(first + static_cast<std::ptrdiff_t>(i));
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.shortcut, want.shortcut);
    EXPECT_EQ(got.menu, want.menu);
    EXPECT_TRUE(got.journaled);
    EXPECT_EQ(got.undoable, want.undoable);
    EXPECT_FALSE(got.viewport);
    // Rows that need a selection report the missing selection even though the session has no
    // tracks either. Rows marked 'a' must be available, which compares as an empty reason.
    const char* reason = want.check == 's' ? "nothing is selected" : want.check == 't' ? "the session has no tracks" : "";
    auto a = got.available(empty);
    EXPECT_EQ(a ? std::string() : a.error(), std::string(reason));
  }
  const CommandSpec* up = find_command("track.height_up");
  // The parameter texts are compared whole, so a change of wording in the table has to be made
  // here too.
  EXPECT_EQ(up->params, "{tracks?} \u2014 one preset taller");
  EXPECT_EQ(find_command("track.new")->params,
            "{count?: 1, format?: mono|stereo|5.1\u2026, kind?: audio|aux|master|midi|instrument|vca|folder, name?, "
            "timebase?: samples|ticks, instrument?: plugin id}");
  EXPECT_EQ(find_command("track.playlist_promote")->params,
            "{track, playlist: index, start?, end?} (copy that range from an alternate playlist into the active one)");
}

class TrackCommands : public TrackFixture {};

TEST_F(TrackCommands, ChecksYieldToExplicitTargetsAndViewRowsLeaveNoUndo) {
  std::uint64_t a = add(Kind::Audio, "A");
  start();
  // With no target given, the command falls back on the selection, which is empty. Naming the
  // track in the next call gets past that check.
  EXPECT_EQ(err("track.hide"), "`track.hide` is not available: nothing is selected");
  ok("track.hide", {{"tracks", {a}}});
  EXPECT_TRUE(t(a).hidden);
  // Taken after the hide, which is not part of the comparison: the three calls below must leave
  // the count unchanged.
  auto undo = engine->undo_stack().size();
  ok("track.scroll_to", {{"track", "A"}});
  ok("track.folder_toggle", {{"track", a}});
  // The table marks this command as undoable, but here it adds no undo step.
  ok("track.clear_clip_indicators");
  EXPECT_EQ(engine->undo_stack().size(), undo);
  // The selection was empty when the first call was refused and now holds A, without an undo step
  // from the calls since the count was taken.
  EXPECT_EQ(s().edit.selected_tracks, std::vector<std::uint64_t>{a});
  // One toggle closes the flag on an audio track as well; the command does not insist on a folder.
  EXPECT_FALSE(t(a).folder_open);
}

TEST_F(TrackCommands, NewTracks) {
  start();
  // With no parameters the result is one mono audio track, numbered by kind and selected.
  json r = ok("track.new");
  ASSERT_EQ(r["tracks"].size(), 1u);
  auto first = r["tracks"][0].get<std::uint64_t>();
  EXPECT_EQ(t(first).kind, Kind::Audio);
  EXPECT_EQ(t(first).format.layout, Layout::Mono);
  EXPECT_EQ(t(first).name, "Audio 1");
  EXPECT_EQ(s().edit.selected_tracks, std::vector<std::uint64_t>{first});

  // Counts are rounded and held between 1 and 128: 2.5 makes 3 tracks, 1000 makes 128, and 0 or -5
  // make 1. A value that is no number, such as the text "3" or null, counts as the default of 1.
  struct {
    json count;
    std::size_t made;
  } counts[] = {{0, 1}, {-5, 1}, {1000, 128}, {2.5, 3}, {"3", 1}, {-2.5, 1}, {json(nullptr), 1}};
  for (const auto& c : counts) {
    EXPECT_EQ(ok("track.new", {{"count", c.count}})["tracks"].size(), c.made) << c.count.dump();
  }

  // The kind is read without regard to case, and the longer form "Instrument Track" is accepted
  // too. Without a plugin id the track gets the default synth, switched on and not bypassed.
  for (const char* kind : {"INSTRUMENT", "Instrument Track"}) {
    auto id = ok("track.new", {{"kind", kind}})["tracks"][0].get<std::uint64_t>();
    ASSERT_TRUE(t(id).instrument.has_value());
    EXPECT_EQ(t(id).format.layout, Layout::Stereo);
    EXPECT_EQ(t(id).instrument->plugin, "subtractive_synth");
    EXPECT_EQ(t(id).instrument->preset, "<default settings>");
    EXPECT_FALSE(t(id).instrument->bypass);
    EXPECT_TRUE(t(id).instrument->active);
  }
  // A plugin id that is not known is kept as given and does not stop the track from being made.
  auto odd = ok("track.new", {{"kind", "instrument"}, {"instrument", "clap:nobody.knows"}})["tracks"][0];
  EXPECT_EQ(t(odd.get<std::uint64_t>()).instrument->plugin, "clap:nobody.knows");

  // Both values are wrong here and the error names the kind, so the kind is checked before the
  // format.
  EXPECT_EQ(err("track.new", {{"kind", "banjo"}, {"format", "7.7"}}), "bad parameters for `track.new`: unknown kind `banjo`");
  EXPECT_EQ(err("track.new", {{"format", "7.7"}}), "bad parameters for `track.new`: unknown format `7.7`");

  // Read from a fresh MIDI track so that the last row below does not depend on what the default
  // is.
  const bool midi_default = t(ok("track.new", {{"kind", "midi"}})["tracks"][0].get<std::uint64_t>()).ticks_timebase;
  // The timebase text must match exactly: "Ticks" with a capital gives samples. A value that is no
  // text, such as 3, leaves the default of the kind.
  struct {
    json timebase;
    bool ticks;
  } bases[] = {{"ticks", true}, {"Ticks", false}, {"samples", false}, {3, midi_default}};
  for (const auto& b : bases) {
    auto id = ok("track.new", {{"kind", "midi"}, {"timebase", b.timebase}})["tracks"][0].get<std::uint64_t>();
    EXPECT_EQ(t(id).ticks_timebase, b.ticks) << b.timebase.dump();
  }

  // The master is made first and the two aux tracks after it. The master must still come last,
  // with the second aux just before it, so the pair keeps its order.
  auto master = ok("track.new", {{"kind", "master"}})["tracks"][0].get<std::uint64_t>();
  auto aux = ok("track.new", {{"kind", "aux"}, {"count", 2}})["tracks"];
  EXPECT_EQ(s().tracks.back().id, master);
  for (const auto& id : aux) {
    EXPECT_EQ(t(id.get<std::uint64_t>()).format.layout, Layout::Stereo);
    EXPECT_EQ(t(id.get<std::uint64_t>()).mixer.input.kind, model::Route::Kind::None);
  }
  EXPECT_EQ(s().tracks[s().tracks.size() - 2].id, aux[1].get<std::uint64_t>()) << "new tracks go before the master";
}

TEST_F(TrackCommands, NewFolderGetsABusOfItsOwnName) {
  // One bus has the exact name the first folder would use, the other differs in case from the name
  // the second would use. The first case leads to a number being added, the second to the existing
  // bus being taken.
  base.ensure_bus("Drums Bus", Layout::Stereo).value();
  base.ensure_bus("perc bus", Layout::Stereo).value();
  start();
  auto drums = ok("track.new", {{"kind", "folder"}, {"name", "Drums"}})["tracks"][0].get<std::uint64_t>();
  const model::Bus* bus = s().bus_by_id(t(drums).mixer.input.bus);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->name, "Drums Bus 2");
  EXPECT_EQ(bus->format.layout, Layout::Stereo);
  auto perc = ok("track.new", {{"kind", "folder"}, {"name", "Perc"}})["tracks"][0].get<std::uint64_t>();
  EXPECT_EQ(s().bus_by_id(t(perc).mixer.input.bus)->name, "perc bus") << "a bus differing only in case is shared";
}

TEST(TrackFolderNames, UniqueBusNameAndTheAutomaticNameCheck) {
  // Plain and numbered names are both taken, so the next free one ends in 3.
  std::vector<model::Bus> busses{{7, "Drums Bus", {}}, {9, "Drums Bus 2", {}}};
  EXPECT_EQ(unique_bus_name(busses, "Drums Bus", std::nullopt), "Drums Bus 3");
  // The bus with the given id is left out of the comparison, so a bus being renamed does not clash
  // with its own name.
  EXPECT_EQ(unique_bus_name(busses, "Drums Bus", 7u), "Drums Bus");
  // Upper and lower case count as different names here.
  EXPECT_EQ(unique_bus_name(busses, "drums Bus", std::nullopt), "drums Bus");
  // A kept ending stays whole; the room for the limit and a number comes
  // from the text before it.
  const std::string long_name(70, 'x');
  // The last argument, 4, is the length of " Bus", the ending to keep. The whole name may have 64
  // characters, so 70 letters are cut to 60 to leave room for it.
  const std::string cut_to_60 = long_name.substr(0, 60) + " Bus";
  EXPECT_EQ(unique_bus_name(busses, long_name + " Bus", std::nullopt, 4), cut_to_60);
  std::vector<model::Bus> taken{{3, cut_to_60, {}}};
  // The number takes two more characters, so the letters shrink to 58: 58 + 4 + 2 = 64.
  EXPECT_EQ(unique_bus_name(taken, long_name + " Bus", std::nullopt, 4), long_name.substr(0, 58) + " Bus 2");
  // Bus 9 is called "Drums Bus 2", and that is still the automatic name for "Drums" because bus 7
  // already holds the plain one.
  EXPECT_TRUE(bus_keeps_default_name(busses, "Drums", 9));
  EXPECT_TRUE(bus_keeps_default_name(busses, "Drums", 7));
  std::vector<model::Bus> one{{7, "Drums Bus", {}}};
  EXPECT_TRUE(bus_keeps_default_name(one, "Drums", 7));
  EXPECT_FALSE(bus_keeps_default_name(one, "Keys", 7));
  // No bus has id 99, so there is no name to disagree with and the answer is true.
  EXPECT_TRUE(bus_keeps_default_name(one, "Keys", 99));
  std::vector<model::Bus> lower{{7, "drums Bus", {}}};
  // The case must match as well, so "drums Bus" is not the automatic name for a folder called
  // "Drums".
  EXPECT_FALSE(bus_keeps_default_name(lower, "Drums", 7));
}

TEST_F(TrackCommands, Groups) {
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B");
  // The master is there to show that it is left out when the new group's colour is chosen: two
  // other tracks give palette entry 2.
  add(Kind::Master, "Main", Layout::Stereo);
  // Letters a, b and d are taken, so the new group must fill the gap with c and not go on to e.
  for (char32_t letter : {U'a', U'b', U'd'}) {
    model::Group g;
    g.id = *base.new_id();
    g.name = "G";
    g.letter = letter;
    base.groups.push_back(g);
  }
  start();
  // The text "yes" is no boolean, so `edit` keeps its default of true. The name comes from the
  // three groups already there, which makes this one "Group 4".
  auto id = ok("track.group", {{"tracks", {a, b}}, {"edit", "yes"}})["group"].get<std::uint64_t>();
  const model::Group* g = s().group_by_id(id);
  EXPECT_EQ(g->letter, U'c');
  EXPECT_EQ(g->name, "Group 4");
  EXPECT_EQ(g->members, (std::vector<std::uint64_t>{a, b}));
  EXPECT_TRUE(g->edit && g->mix && g->active);
  EXPECT_EQ(g->color, model::TRACK_PALETTE[2]) << "two tracks that are not the master";
  EXPECT_EQ(g->attributes, (std::vector<std::string>{"volume", "mute", "solo", "record"}));
  // The pointer `g` must not be used from here on, since its group is removed.
  ok("track.ungroup", {{"group", id}});
  // Creating a group may reuse the name G, which three others have. Renaming one to G further down
  // is refused.
  auto again = ok("track.group", {{"tracks", {a}}, {"name", "G"}, {"mix", false}})["group"].get<std::uint64_t>();
  EXPECT_EQ(s().group_by_id(again)->name, "G") << "a name may repeat";
  EXPECT_FALSE(s().group_by_id(again)->mix);

  // The result gives the state after the toggle: off first, then on again.
  EXPECT_EQ(ok("track.group_toggle", {{"group", again}})["active"], false);
  EXPECT_EQ(ok("track.group_toggle", {{"group", again}})["active"], true);

  // Tracks may be given by name or by id, and a repeat is dropped while the order stays: "B", b, a
  // becomes b, a. The name is trimmed, and `edit` and `mix`, which are not given, keep their
  // values.
  json modified = ok("track.group_modify", {{"group", again}, {"name", "  Keys  "}, {"tracks", {"B", b, a}}});
  EXPECT_EQ(modified, (json{{"group", again}, {"name", "Keys"}, {"tracks", {b, a}}, {"edit", true}, {"mix", false}}));
  // The group is found by its name here, and giving it that same name again is not a clash with
  // itself.
  ok("track.group_modify", {{"group", "Keys"}, {"name", "Keys"}});
  const std::string m = "bad parameters for `track.group_modify`: ";
  EXPECT_EQ(err("track.group_modify", {{"group", again}, {"name", "   "}}), m + "`name` must not be empty");
  EXPECT_EQ(err("track.group_modify", {{"group", again}, {"name", "G"}}), m + "a group named `G` already exists");
  // A single id is refused even though it names a track; this command wants a list.
  EXPECT_EQ(err("track.group_modify", {{"group", again}, {"tracks", a}}),
            m + "`tracks` must be an array of track ids or names");
  EXPECT_EQ(err("track.group_modify", {{"group", again}, {"tracks", json::array()}}),
            m + "a group needs at least one track");
  EXPECT_EQ(err("track.group_modify", {{"group", again}, {"tracks", {"Nobody"}}}), m + "unknown track \"Nobody\"");
}

TEST(TrackGroupArg, IdsNamesAndLetters) {
  model::Session s = model::default_session();
  // The groups are built to collide: the first is named "7", the second is named "b", and the
  // third has b as its letter.
  s.groups.push_back(model::Group{1, "7", U'a'});
  s.groups.push_back(model::Group{2, "b", U'c'});
  s.groups.push_back(model::Group{3, "Other", U'b'});
  // Returns the id or the error as text, so both outcomes can be compared in one line.
  auto group = [&](json p) {
    auto r = resolve_group_arg(s, p, "x.y");
    return r ? std::to_string(*r) : r.error().text();
  };
  // A number is matched against ids and not names, so 7 finds nothing although a group is named
  // "7". The text "7" does find that group.
  EXPECT_EQ(group({{"group", 7}}), "bad parameters for `x.y`: unknown `group`");
  EXPECT_EQ(group({{"group", 3}}), "3");
  EXPECT_EQ(group({{"group", "7"}}), "1");
  EXPECT_EQ(group({{"group", "b"}}), "2") << "a name earlier in the list wins over a letter";
  // No group is named "c", so the letter decides.
  EXPECT_EQ(group({{"group", "c"}}), "2");
  EXPECT_EQ(group({{"group", true}}), "bad parameters for `x.y`: unknown `group`");
  // Parameters that are not an object give the same error as an unknown group, not a failure of
  // another kind.
  EXPECT_EQ(group(json::array()), "bad parameters for `x.y`: unknown `group`");
}

TEST_F(TrackCommands, FlagsFollowTheFirstValueKey) {
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B"), c = add(Kind::Audio, "C");
  // B starts hidden while A and C are visible. The first call gives all three one value and hides
  // them; the second finds them all hidden and shows them again.
  base.track_by_id(b)->hidden = true;
  start();
  EXPECT_EQ(ok("track.hide", {{"tracks", {a, b, c}}}), (json{{"value", true}, {"tracks", {a, b, c}}}));
  EXPECT_EQ(ok("track.hide", {{"tracks", {a, b, c}}})["value"], false);
  EXPECT_FALSE(t(a).hidden || t(b).hidden || t(c).hidden);
  // An explicit `value` sets the flag where a missing one would toggle it.
  ok("track.pin", {{"track", a}, {"value", false}});
  EXPECT_FALSE(t(a).pinned);
  // `hidden` is not a key this command reads its value from, so the flag toggles on and the track
  // stays visible.
  ok("track.make_inactive", {{"track", a}, {"hidden", true}});
  EXPECT_TRUE(t(a).inactive);
  EXPECT_FALSE(t(a).hidden);
  // "value" comes before "ticks"; a present key that is not a boolean toggles.
  EXPECT_EQ(ok("track.timebase", {{"track", b}, {"value", true}, {"ticks", false}})["value"], true);
  // The previous call left the timebase on ticks. The number 1 is not a boolean, so it toggles
  // that to false, and `ticks` is not looked at although it says true.
  EXPECT_EQ(ok("track.timebase", {{"track", b}, {"value", 1}, {"ticks", true}})["value"], false);
  // Both are copies of the track, so clearing `frozen` in the second and comparing shows any other
  // field the command touched.
  auto before = t(c);
  ok("track.freeze", {{"track", c}});
  auto after = t(c);
  EXPECT_TRUE(after.frozen);
  after.frozen = false;
  EXPECT_EQ(after, before) << "freeze sets only the flag";
}

TEST_F(TrackCommands, Heights) {
  using H = model::TrackHeight;
  std::uint64_t a = add(Kind::Audio, "A");
  start();
  // Writes the height straight into the session so that each row starts from a known one, whatever
  // the last row left.
  auto set = [&](H h) { engine->session_mut().track_by_id(a)->height = h; };
  // A custom height moves to the nearest preset in the direction asked. Medium is 88, so 100 goes
  // up to Large or down to Medium. Nothing changes at either end of the presets, at custom 500
  // going up, or for a fitted height, and the count is then 0.
  struct {
    H from;
    bool taller;
    H to;
    std::size_t changed;
  } steps[] = {
      {H(H::Kind::Medium), true, H(H::Kind::Large), 1},   {H::custom(100), true, H(H::Kind::Large), 1},
      {H::custom(500), true, H::custom(500), 0},          {H(H::Kind::Extreme), true, H(H::Kind::Extreme), 0},
      {H::custom(100), false, H(H::Kind::Medium), 1},     {H::fit(10), false, H::fit(10), 0},
      {H(H::Kind::Micro), false, H(H::Kind::Micro), 0},   {H::custom(16), true, H(H::Kind::Mini), 1},
  };
  for (const auto& st : steps) {
    set(st.from);
    json r = ok(st.taller ? "track.height_up" : "track.height_down", {{"track", a}});
    EXPECT_EQ(r["changed"], st.changed);
    EXPECT_EQ(t(a).height, st.to);
  }
  set(H(H::Kind::Micro));
  // Micro is the smallest preset, so going down from it leaves the height alone.
  auto undo = engine->undo_stack().size();
  ok("track.height_down", {{"track", a}});
  EXPECT_EQ(engine->undo_stack().size(), undo) << "no change, no undo step";

  // A number is rounded and then matched with the presets: 87.6 becomes 88, which is Medium, while
  // 100 matches none and stays custom. Values outside the range end at Micro or Extreme, and names
  // are read without regard to case.
  struct {
    json height;
    H want;
    json result;
  } sizes[] = {{88, H(H::Kind::Medium), "Medium"},    {87.6, H(H::Kind::Medium), "Medium"},
               {100, H::custom(100), {{"Custom", 100}}}, {1000, H(H::Kind::Extreme), "Extreme"},
               {0, H(H::Kind::Micro), "Micro"},      {-3, H(H::Kind::Micro), "Micro"},
               {"JUMBO", H(H::Kind::Jumbo), "Jumbo"}};
  for (const auto& sz : sizes) {
    EXPECT_EQ(ok("track.height", {{"track", a}, {"height", sz.height}})["height"], sz.result) << sz.height.dump();
    EXPECT_EQ(t(a).height, sz.want);
  }
  // Text that names no preset is refused, and so are null and a list. A fitted height cannot be
  // set by name here.
  for (json bad : {json("fit"), json(), json::array()}) {
    EXPECT_EQ(err("track.height", {{"track", a}, {"height", bad}}), "bad parameters for `track.height`: unknown height");
  }
}

TEST_F(TrackCommands, ColourViewAndWidth) {
  std::uint64_t a = add(Kind::Audio, "A");
  base.track_by_id(a)->mixer.volume_db = -3.0f;
  start();
  // A whole number picks a palette entry and the result gives its colour, not the index.
  EXPECT_EQ(ok("track.color", {{"track", a}, {"color", 17}})["color"], json({94, 170, 214}));
  // Each channel is held between 0 and 255, so 300 becomes 255 and -1 becomes 0.
  EXPECT_EQ(ok("track.color", {{"track", a}, {"color", {300, -1, 20}}})["color"], json({255, 0, 20}));
  EXPECT_EQ(t(a).color, (model::Rgb{255, 0, 20}));
  // Two channels, a negative index, a fraction, a colour name and null all give the same error.
  for (json bad : {json({1, 2}), json(-1), json(1.5), json("red"), json()}) {
    EXPECT_EQ(err("track.color", {{"track", a}, {"color", bad}}),
              "bad parameters for `track.color`: `color` must be [r,g,b] or a palette index");
  }
  // The view is stored as the text given, including one that names a plugin parameter. A text
  // outside the known forms is refused below.
  for (const char* view : {"clip_gain", "regions", "volume", "send_b_level", "plugin:a:gain"}) {
    EXPECT_EQ(ok("track.view", {{"track", a}, {"view", view}})["view"], view);
    EXPECT_EQ(t(a).view, view);
  }
  EXPECT_EQ(err("track.view", {{"track", a}, {"view", "sideways"}}), "bad parameters for `track.view`: unknown view `sideways`");
  EXPECT_EQ(err("track.view", {{"track", a}}), "bad parameters for `track.view`: `view` required");

  // A new width replaces the pan, since the number of values depends on the format: stereo gets -1
  // and 1, and 5.1 gets none. The level is kept.
  EXPECT_EQ(ok("track.change_width", {{"track", a}, {"format", "stereo"}})["format"], "Stereo");
  EXPECT_EQ(t(a).mixer.pan, (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(t(a).mixer.volume_db, -3.0f);
  ok("track.change_width", {{"track", a}, {"format", "5.1"}});
  EXPECT_TRUE(t(a).mixer.pan.empty());
  // An unknown format gives the same message as a missing one would suggest, unlike `track.new`,
  // which names the unknown format.
  EXPECT_EQ(err("track.change_width", {{"track", a}, {"format", "wide"}}),
            "bad parameters for `track.change_width`: `format` required");
}

// Mend (issue 29): duplicated playlists carry the clip effects and bypass flags to the new clip ids.
TEST_F(TrackCommands, Playlists) {
  // Follows the playlist list through the calls: Gtr.02 is added at index 1, the duplicate Gtr.03
  // at index 2 and Alt at index 3. The later indexes and the count of deleted playlists depend on
  // this order.
  std::uint64_t g = add(Kind::Audio, "Gtr");
  auto& original = clip(g, 0, 100);
  const std::uint64_t first_clip = original.id;
  // Clip effects are kept in the session's edit state under keys that contain the clip's id, not
  // in the clip. A copied clip gets a new id, so these entries have to be copied under new keys or
  // the copy would lose its effects.
  base.edit.values["clip_fx." + std::to_string(first_clip) + ".gain"] = -6.0;
  base.edit.flags.insert("clip_fx.bypass." + std::to_string(first_clip));
  start();
  // The new playlist starts empty and becomes the active one.
  ok("track.playlist_new", {{"track", g}});
  EXPECT_EQ(t(g).playlists.back().name, "Gtr.02");
  EXPECT_EQ(t(g).active_playlist, 1u);
  EXPECT_TRUE(t(g).playlists[1].clips.empty());
  // Index 0 and the name disagree on purpose. Playlist 0 has to be active next, as the duplicate
  // is made from the active playlist and needs the clip in it.
  ok("track.playlist_select", {{"track", g}, {"index", 0}, {"name", "Gtr.02"}});
  EXPECT_EQ(t(g).active_playlist, 0u) << "the index wins";
  EXPECT_EQ(ok("track.playlist_duplicate", {{"track", g}})["tracks"], json({g}));
  EXPECT_EQ(t(g).playlists.back().name, "Gtr.03");
  const auto& copy = t(g).playlists[2].clips.at(0);
  // The copied clip has an id of its own while the original keeps its id, so the two can be edited
  // apart.
  EXPECT_NE(copy.id, first_clip);
  EXPECT_EQ(t(g).playlists[0].clips.at(0).id, first_clip);
  EXPECT_EQ(s().edit.values.at("clip_fx." + std::to_string(copy.id) + ".gain"), -6.0) << "the copy keeps clip effects";
  EXPECT_TRUE(s().edit.flags.count("clip_fx.bypass." + std::to_string(copy.id)));
  ok("track.playlist_new", {{"track", g}, {"name", "Alt"}});
  ok("track.playlist_select", {{"track", g}, {"name", "Gtr.02"}});
  EXPECT_EQ(t(g).active_playlist, 1u);
  const std::string m = "bad parameters for `track.playlist_select`: no such playlist";
  // Four playlists exist at this point, so index 4 is one past the end.
  EXPECT_EQ(err("track.playlist_select", {{"track", g}, {"index", 4}}), m);
  EXPECT_EQ(err("track.playlist_select", {{"track", g}, {"name", "Nope"}}), m);
  EXPECT_EQ(err("track.playlist_select", {{"track", g}}), m);

  // Gtr.02 is active, so the other three go. It moves from index 1 to 0, and the active index must
  // move with it.
  EXPECT_EQ(ok("track.playlist_delete_unused", {{"track", g}})["deleted"], 3);
  ASSERT_EQ(t(g).playlists.size(), 1u);
  EXPECT_EQ(t(g).playlists[0].name, "Gtr.02");
  EXPECT_EQ(t(g).active_playlist, 0u);
}

TEST_F(TrackCommands, PlaylistPromote) {
  std::uint64_t g = add(Kind::Audio, "Gtr");
  // The active clip covers 0 to 1000 and the alternate one 100 to 900, so the range promoted below
  // lies inside both and must cut both.
  clip(g, 0, 1000);
  model::Playlist alt{"Alt", {}};
  model::Clip c;
  c.id = *base.new_id();
  c.name = "take";
  c.start = 100;
  c.length = 800;
  alt.clips.push_back(c);
  base.track_by_id(g)->playlists.push_back(alt);
  start();
  const std::string m = "bad parameters for `track.playlist_promote`: ";
  EXPECT_EQ(err("track.playlist_promote", {{"track", g}, {"playlist", 0}, {"start", 0}, {"end", 10}}),
            m + "that playlist is already active");
  // The index must be a whole number that is not negative; text is refused even when it holds a
  // digit.
  for (json bad : {json(-1), json(1.5), json("1")}) {
    EXPECT_EQ(err("track.playlist_promote", {{"track", g}, {"playlist", bad}, {"start", 0}, {"end", 10}}),
              m + "`playlist` index required");
  }
  EXPECT_EQ(err("track.playlist_promote", {{"track", g}, {"playlist", 1}}), m + "give `start` and `end`");
  // There are two playlists, so index 2 is one past the end.
  EXPECT_EQ(err("track.playlist_promote", {{"track", g}, {"playlist", 2}, {"start", 0}, {"end", 10}}),
            m + "no such playlist");
  EXPECT_EQ(err("track.playlist_promote", {{"playlist", 1}}), m + "`track` required");
  // Taking 200 to 400 from the alternate clip splits the active clip around it: 0 to 200 stays,
  // the new piece fills the gap, and 400 to 1000 stays. The result lists just the one promoted
  // clip.
  json r = ok("track.playlist_promote", {{"track", g}, {"playlist", 1}, {"start", 200}, {"end", 400}});
  ASSERT_EQ(r["clips"].size(), 1u);
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& x : t(g).playlists[0].clips) spans.emplace_back(x.start, x.end());
  EXPECT_EQ(spans, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 200}, {200, 400}, {400, 1000}}));
  EXPECT_EQ(t(g).active_playlist, 0u);
  EXPECT_EQ(t(g).playlists[1].clips.size(), 1u) << "the alternate playlist keeps its clip";
}

TEST_F(TrackCommands, RenameAndComments) {
  std::uint64_t a = add(Kind::Audio, "A");
  add(Kind::Audio, "B");
  std::uint64_t drums = routing_folder("Drums");
  // A folder with no bus of its own, to compare with Drums, which has one.
  std::uint64_t plain = add(Kind::Folder, "Plain", Layout::Stereo);
  // Takes the name the Drums folder's bus would get when the folder becomes Perc, which forces a
  // number.
  base.ensure_bus("Perc Bus", Layout::Stereo).value();
  start();
  const std::string m = "bad parameters for `track.rename`: ";
  auto undo = engine->undo_stack().size();
  // A track's own name is no clash, and as nothing changes there is no undo step.
  EXPECT_EQ(ok("track.rename", {{"track", a}, {"name", "A"}})["name"], "A");
  EXPECT_EQ(engine->undo_stack().size(), undo);
  EXPECT_EQ(err("track.rename", {{"track", a}, {"name", "B"}}), m + "a track named `B` already exists");
  // The name is trimmed before it is tested, so blanks count as missing.
  EXPECT_EQ(err("track.rename", {{"track", a}, {"name", " \t "}}), m + "`name` required");
  EXPECT_EQ(err("track.rename", {{"name", "X"}}), m + "`track` required");
  EXPECT_EQ(err("track.rename", {{"track", 999}, {"name", "X"}}), m + "no track with id 999");
  // Names are cut to 64 characters, and the result gives the name as stored.
  EXPECT_EQ(ok("track.rename", {{"track", a}, {"name", std::string(70, 'x')}})["name"], std::string(64, 'x'));
  EXPECT_EQ(ok("track.rename", {{"track", a}, {"name", "  Lead  "}})["name"], "Lead");
  EXPECT_EQ(t(a).playlists[0].name, "A") << "playlists keep their names";

  // "Perc Bus" is taken, so the folder's bus becomes "Perc Bus 2". The next rename finds "Kit Bus"
  // free and drops the number.
  ok("track.rename", {{"track", drums}, {"name", "Perc"}});
  EXPECT_EQ(s().bus_by_id(t(drums).mixer.input.bus)->name, "Perc Bus 2");
  ok("track.rename", {{"track", drums}, {"name", "Kit"}});
  EXPECT_EQ(s().bus_by_id(t(drums).mixer.input.bus)->name, "Kit Bus");
  // A copy of the whole list, so a change to any bus would show.
  auto busses = s().busses;
  ok("track.rename", {{"track", plain}, {"name", "Other"}});
  EXPECT_EQ(s().busses, busses) << "a folder without a bus touches no bus";
  // A bus renamed by hand is repaired by renaming the folder to its own name.
  for (auto& b : engine->session_mut().busses) {
    if (b.id == t(drums).mixer.input.bus) b.name = "Hand Made";
  }
  // The folder's name does not change, yet the command must still look at its bus; stopping early
  // on an equal name would leave "Hand Made" in place.
  ok("track.rename", {{"track", drums}, {"name", "Kit"}});
  EXPECT_EQ(s().bus_by_id(t(drums).mixer.input.bus)->name, "Kit Bus");

  // Comments are stored with their blanks, unlike names, and leaving the key out clears them.
  ok("track.comments", {{"track", a}, {"comments", "  take 3 "}});
  EXPECT_EQ(t(a).comments, "  take 3 ");
  ok("track.comments", {{"track", a}});
  EXPECT_EQ(t(a).comments, "");
  EXPECT_EQ(err("track.comments", json::object()), "bad parameters for `track.comments`: `track` required");

  // In a session without tracks the availability check comes first, so the error is about that and
  // not about the missing `track`.
  Engine empty(model::default_session());
  auto r = empty.execute("track.rename", {{"name", "X"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`track.rename` is not available: the session has no tracks");
}

TEST_F(TrackCommands, InsertsSendsAndClick) {
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B");
  // A mixed start: the insert on A is on, the one on B is bypassed, and they sit in different
  // slots with empty ones around them.
  base.track_by_id(a)->mixer.inserts[0] = model::Insert{"gain"};
  base.track_by_id(b)->mixer.inserts[2] = model::Insert{"gain"};
  base.track_by_id(b)->mixer.inserts[2]->bypass = true;
  base.track_by_id(b)->mixer.sends[1] = model::SendSlot{};
  start();
  // The first call bypasses every insert, including A's; the second finds them all bypassed and
  // turns them on. Empty slots stay empty.
  EXPECT_EQ(ok("track.bypass_inserts", {{"tracks", {a, b}}})["bypass"], true);
  EXPECT_TRUE(t(a).mixer.inserts[0]->bypass && t(b).mixer.inserts[2]->bypass);
  EXPECT_FALSE(t(a).mixer.inserts[1].has_value());
  EXPECT_EQ(ok("track.bypass_inserts", {{"tracks", {a, b}}})["bypass"], false);
  EXPECT_FALSE(t(a).mixer.inserts[0]->bypass || t(b).mixer.inserts[2]->bypass);

  // Sets the selection directly, as the next calls name no tracks and work on the selected ones.
  engine->session_mut().edit.selected_tracks = {a, b};
  EXPECT_EQ(ok("track.mute_sends")["mute"], true);
  EXPECT_TRUE(t(b).mixer.sends[1]->mute);
  EXPECT_FALSE(t(b).mixer.sends[0].has_value());
  EXPECT_EQ(ok("track.mute_sends", {{"mute", false}})["mute"], false);
  EXPECT_FALSE(t(b).mixer.sends[1]->mute);

  // Made twice to show that the second click track gets a name of its own.
  auto one = ok("track.create_click")["track"].get<std::uint64_t>();
  auto two = ok("track.create_click")["track"].get<std::uint64_t>();
  for (auto id : {one, two}) {
    EXPECT_EQ(t(id).kind, Kind::Aux);
    EXPECT_EQ(t(id).format.layout, Layout::Mono);
    EXPECT_EQ(t(id).comments, "click");
  }
  EXPECT_NE(t(one).name, t(two).name);
  EXPECT_TRUE(s().edit.click);
}

// Six tracks in all, T0 to T4 and the VCA. Just T1 is armed and just T2 has a trim lane, so
// commands that pick out such tracks must each report one.
TEST_F(TrackCommands, MoveOrderRecordVcaElasticAndTrim) {
  std::vector<std::uint64_t> ids;
  for (const char* n : {"T0", "T1", "T2", "T3", "T4"}) ids.push_back(add(Kind::Audio, n));
  std::uint64_t vca = add(Kind::Vca, "V");
  base.track_by_id(ids[1])->mixer.record_arm = true;
  base.track_by_id(ids[2])->automation.push_back(model::AutomationLane{model::AutoParam::trim(), {{0, 1.0f}}, true});
  base.track_by_id(ids[2])->automation.push_back(model::AutomationLane{model::AutoParam::volume(), {}, true});
  start();
  auto position = [&](std::uint64_t id) {
    for (std::size_t i = 0; i < s().tracks.size(); ++i) {
      if (s().tracks[i].id == id) return static_cast<int>(i);
    }
    return -1;
  };
  // The target is rounded and held within the list: 1.6 becomes 2, 99 becomes 5, the last of six
  // places, and -3 becomes 0. A missing value or text counts as 0. Each row starts from where the
  // one before left the track.
  struct {
    json to;
    int at;
  } moves[] = {{0, 0}, {99, 5}, {-3, 0}, {json(), 0}, {1.6, 2}, {"2", 0}};
  for (const auto& mv : moves) {
    json p = {{"track", ids[3]}};
    // Null stands for leaving the key out of the call.
    if (!mv.to.is_null()) p["to"] = mv.to;
    EXPECT_EQ(ok("track.move", p), json::object());
    EXPECT_EQ(position(ids[3]), mv.at) << mv.to.dump();
  }
  EXPECT_EQ(err("track.move", {{"to", 1}}), "bad parameters for `track.move`: `track` required");

  auto undo = engine->undo_stack().size();
  EXPECT_EQ(ok("track.set_record_to_input_only")["tracks"], 1);
  EXPECT_TRUE(t(ids[1]).mixer.input_monitor);
  EXPECT_FALSE(t(ids[0]).mixer.input_monitor);
  // The armed track is counted again although it is already set, but nothing changes, so the two
  // calls together add one undo step.
  EXPECT_EQ(ok("track.set_record_to_input_only")["tracks"], 1);
  EXPECT_EQ(engine->undo_stack().size(), undo + 1);

  // The VCA may be given by name, and the result gives its id. A track of another kind is refused
  // even when its id exists.
  EXPECT_EQ(ok("track.vca", {{"tracks", {ids[0], ids[1]}}, {"vca", "V"}})["vca"], vca);
  EXPECT_EQ(t(ids[0]).mixer.vca, vca);
  EXPECT_EQ(err("track.vca", {{"track", ids[0]}, {"vca", ids[2]}}),
            "bad parameters for `track.vca`: `vca` must be a VCA Master track");
  EXPECT_EQ(err("track.vca", {{"track", ids[0]}, {"vca", "Nobody"}}), "bad parameters for `track.vca`: no track named `Nobody`");
  // Null takes the track off its VCA. The second track was not a target and keeps its own.
  EXPECT_EQ(ok("track.vca", {{"track", ids[0]}, {"vca", nullptr}})["vca"], nullptr);
  EXPECT_FALSE(t(ids[0]).mixer.vca.has_value());
  EXPECT_TRUE(t(ids[1]).mixer.vca.has_value());

  EXPECT_EQ(ok("track.elastic", {{"track", ids[0]}, {"algorithm", "Polyphonic"}})["algorithm"], "Polyphonic");
  EXPECT_EQ(t(ids[0]).elastic, "Polyphonic");
  // "none" clears the setting and is reported as null rather than stored as text.
  EXPECT_EQ(ok("track.elastic", {{"track", ids[0]}, {"algorithm", "none"}})["algorithm"], nullptr);
  EXPECT_FALSE(t(ids[0]).elastic.has_value());

  // Two tracks are targeted, but the count covers those that had a trim lane. The volume lane on
  // the same track stays.
  EXPECT_EQ(ok("track.clear_trim_automation", {{"tracks", {ids[0], ids[2]}}})["tracks"], 1);
  ASSERT_EQ(t(ids[2]).automation.size(), 1u);
  EXPECT_EQ(t(ids[2]).automation[0].param, model::AutoParam::volume());
  undo = engine->undo_stack().size();
  // With no trim lane left, the count is 0 and no undo step is added.
  EXPECT_EQ(ok("track.clear_trim_automation", {{"track", ids[2]}})["tracks"], 0);
  EXPECT_EQ(engine->undo_stack().size(), undo);
}

TEST_F(TrackCommands, RoutesByName) {
  std::uint64_t a = add(Kind::Audio, "A");
  std::uint64_t x = add(Kind::Aux, "X", Layout::Surround51);
  std::uint64_t fx = *base.ensure_bus("fx return", Layout::Stereo);
  start();
  // The direction serves as the end of the command's name, as the parameter's key and as the key
  // of the result, so one helper covers both commands.
  auto route = [&](const char* dir, json value, json extra = json::object()) {
    json p = extra;
    p["track"] = a;
    p[dir] = value;
    return ok(std::string("track.") + dir, p)[dir];
  };
  // Several names stand for the main output and are read without regard to case; they give the
  // route itself and no bus is made.
  EXPECT_EQ(route("output", "OUT 1-2"), "Main");
  EXPECT_EQ(route("output", "Master"), "Main");
  EXPECT_EQ(route("output", ""), "None");
  EXPECT_EQ(route("input", "No Input"), "None");
  EXPECT_EQ(route("input", "main"), "Main");
  // "FX Return" finds the bus "fx return" despite the case, so no second bus is made.
  EXPECT_EQ(route("output", "FX Return"), json({{"Bus", fx}}));
  EXPECT_EQ(route("input", "In 3-4"), json({{"Hardware", "In 3-4"}}));
  // With `create_bus` off, a name that matches no bus is taken as a hardware port.
  EXPECT_EQ(route("output", "Stems", {{"create_bus", false}}), json({{"Hardware", "Stems"}}));
  auto before = s().busses.size();
  // The same kind of unknown name without that option makes a new bus, which is stereo here, and
  // the route points to it by id.
  json made = route("output", "Verb");
  ASSERT_EQ(s().busses.size(), before + 1);
  EXPECT_EQ(made, json({{"Bus", s().busses.back().id}}));
  EXPECT_EQ(s().busses.back().format.layout, Layout::Stereo);
  // The 5.1 aux is listed first on purpose, as the first target decides the new bus's format. One
  // bus is made and both tracks go to it.
  ok("track.output", {{"tracks", {x, a}}, {"output", "Wide"}});
  EXPECT_EQ(s().busses.back().format.layout, Layout::Surround51) << "an aux first target lends its format";
  EXPECT_EQ(t(a).mixer.output, model::Route::to_bus(s().busses.back().id));
  // Input and output share one error prefix, `track.route`, which differs from the command called.
  // A value that is not text counts as missing.
  EXPECT_EQ(err("track.input", {{"track", a}}), "bad parameters for `track.route`: `input` required");
  EXPECT_EQ(err("track.output", {{"track", a}, {"output", 3}}), "bad parameters for `track.route`: `output` required");
}
}  // namespace track_table_test
