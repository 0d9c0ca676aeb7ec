// The mix command group: its table, the strip rows with group linking and
// toggles, the insert rows with the plug-in lookup, and the send rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/groups.hpp"
#include "mix_session.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "registry_rows.hpp"

namespace mix_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;

namespace {

// Gives each test its own engine over the shared mix session, so changes and undo steps do not
// carry over.
Engine fresh() { return Engine(mix_session()); }

// Builds a group with a fixed id whose defaults allow linking. Tests switch off `active` or `mix`,
// or vary the attributes, to show that each condition is needed on its own.
model::Group mix_group(std::vector<std::uint64_t> members, std::vector<std::string> attributes, bool active = true,
                       bool mix = true) {
  model::Group g;
  g.id = 900;
  g.name = "G";
  g.members = std::move(members);
  g.mix = mix;
  g.active = active;
  g.attributes = std::move(attributes);
  return g;
}

}  // namespace

TEST(MixTable, RowsInOrderAfterTheEventGroup) {
  // The availability checks are compared as function pointers, so a row has to use exactly this
  // function and not one that behaves alike.
  const AvailableFn sel = &require_selection;
  const AvailableFn any = &always_available;
  const AvailableFn tracks = &require_tracks;
  const AvailableFn edit = &require_edit_selection;
  using Menu = std::vector<std::string_view>;
  const Menu automation{"Edit", "Automation"};
  // A row left as {} for the shortcut expects no shortcut, and an empty menu expects a command
  // without a menu place.
  struct Row {
    const char* id;
    const char* label;
    std::optional<std::string_view> shortcut;
    Menu menu;
    AvailableFn check;
  } rows[] = {
      {"mix.volume", "Set Volume", {}, {}, sel},
      {"mix.pan", "Set Pan", {}, {}, sel},
      {"mix.mute", "Mute", "Shift+M", {}, sel},
      {"mix.solo", "Solo", "Shift+S", {}, sel},
      {"mix.solo_safe", "Solo Safe", {}, {}, sel},
      {"mix.clear_solos", "Clear All Solos", {}, {}, any},
      {"mix.clear_mutes", "Clear All Mutes", {}, {}, any},
      {"mix.record_arm", "Record Enable", "Shift+R", {}, sel},
      {"mix.input_monitor", "Input Monitoring", "Shift+I", {}, sel},
      {"mix.phase_invert", "Phase Invert", {}, {}, sel},
      {"mix.trim", "Input Trim", {}, {}, sel},
      {"mix.automation_mode", "Automation Mode", {}, {}, sel},
      {"mix.insert", "Insert Plugin", {}, {}, sel},
      {"mix.insert_remove", "Remove Insert", {}, {}, sel},
      {"mix.insert_bypass", "Bypass Insert", {}, {}, sel},
      {"mix.insert_param", "Set Plugin Parameter", {}, {}, sel},
      {"mix.insert_params", "Set Plugin Parameters", {}, {}, sel},
      {"mix.insert_move", "Move Insert", {}, {}, sel},
      {"mix.send", "Assign Send", {}, {}, sel},
      {"mix.send_remove", "Remove Send", {}, {}, sel},
      {"mix.send_level", "Send Level", {}, {}, sel},
      {"mix.new_bus", "New Bus", {}, {}, any},
      {"automation.set_point", "Add Automation Breakpoint", {}, {}, sel},
      {"automation.write_range", "Write Automation", {}, {}, sel},
      {"automation.clear", "Clear Automation", {}, {}, sel},
      {"automation.thin", "Thin", "Cmd+Alt+T", automation, sel},
      {"automation.thin_all", "Thin All", {}, automation, tracks},
      {"automation.write_to_current", "Write to Current", "Cmd+/", automation, edit},
      {"automation.write_to_all", "Write to All Enabled", "Cmd+Alt+/", automation, edit},
      {"automation.volume_to_clip_gain", "Convert Volume Automation to Clip Gain", {}, automation, edit},
      {"automation.clip_gain_to_volume", "Convert Clip Gain to Volume Automation", {}, automation, edit},
      {"automation.copy_to_send", "Copy to Send...", "Cmd+Alt+H", automation, sel},
  };
  const auto table = cmd::mix_commands();
  ASSERT_EQ(table.size(), std::size(rows));
  const auto first = index_of("mix.volume");
  // The index is used for arithmetic on the registry below, so a missing first row has to end the
  // test here.
  ASSERT_GE(first, 0);
  // Right after the event group (or the clip group while it is empty) and before the options group.
  auto events = cmd::event_commands();
  auto before = events.empty() ? cmd::clip_commands() : events;
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(registry()[static_cast<std::size_t>(first) - 1].id, before.back().id);
  auto options = cmd::options_commands();
  // With an empty options group there is no row to compare with, so the upper neighbour is checked
  // only when one exists.
  if (!options.empty()) {
    EXPECT_EQ(registry()[static_cast<std::size_t>(first) + std::size(rows)].id, options.front().id);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Reads the registry at consecutive positions from the first row, so a foreign command in
    // between or a changed order fails as well.
    const CommandSpec& s = registry()[static_cast<std::size_t>(first) + i];
    EXPECT_EQ(s.id, rows[i].id);
    EXPECT_EQ(s.label, rows[i].label) << rows[i].id;
    EXPECT_EQ(s.shortcut, rows[i].shortcut) << rows[i].id;
    EXPECT_EQ(s.menu, rows[i].menu) << rows[i].id;
    EXPECT_EQ(s.available, rows[i].check) << rows[i].id;
    // Each command of this table is written to the journal, can be undone and is not a viewport
    // command.
    EXPECT_TRUE(s.journaled && s.undoable && !s.viewport) << rows[i].id;
  }
  EXPECT_EQ(find_command("mix.insert_params")->params,
            "{track?, slot, params: {id: value}, preset?: name} (unknown ids and non-numeric values are errors)");

  // The state row is one of the registry's own, between the surround and video groups.
  const CommandSpec* state = find_command("mix.insert_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->handler, &cmd::mix_insert_state);
  // Unlike the table above, storing plug-in state is neither journaled nor undoable.
  EXPECT_FALSE(state->journaled || state->undoable);
  EXPECT_EQ(state->available, tracks);
  // Only the bounds are checked, so other commands may be placed around the state row without
  // breaking this.
  EXPECT_LT(index_of("setup.main_format"), index_of("mix.insert_state"));
  EXPECT_LT(index_of("mix.sampler_clear"), index_of("video.online"));
}

TEST(MixStrip, VolumeClampsAndChoosesDb) {
  struct Case {
    float start;
    Json params;
    // Levels are held to -144..12 dB: 10 + 5 ends at 12. When both keys are present `db` wins and
    // the delta is ignored, so the fourth case ends at -6 and not at 3 or -3.
    float expect;
  } cases[] = {
      {0, {{"db", 20}}, 12},
      {0, {{"db", -200}}, -144},
      {10, {{"delta_db", 5}}, 12},
      {0, {{"db", -6}, {"delta_db", 3}}, -6},
      {-3, {{"delta_db", -1.5}}, -4.5f},
  };
  for (const auto& c : cases) {
    Engine e = fresh();
    // Sets the starting level through the command itself, so a delta has a known value to build
    // on.
    ok(e, "mix.volume", {{"track", "A"}, {"db", c.start}});
    Json p = c.params;
    p["track"] = "A";
    EXPECT_EQ(ok(e, "mix.volume", p), Json({{"tracks", 1}})) << p.dump();
    EXPECT_EQ(track_of(e, "A").mixer.volume_db, c.expect) << p.dump();
  }
  Engine e = fresh();
  // A number written as a string does not count as `db`, and the refusal leaves no undo step.
  EXPECT_EQ(error_of(e, "mix.volume", {{"track", "A"}, {"db", "-6"}}),
            "bad parameters for `mix.volume`: `db` or `delta_db` required");
  EXPECT_TRUE(e.undo_stack().empty());
  // Without a named track the command works on the selected tracks. It makes one undo step,
  // labelled like the command.
  ok(e, "mix.volume", {{"db", -3}});
  ASSERT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.undo_stack().back().label, "Set Volume");
}

TEST(MixStrip, VolumeFollowsLinkedGroupsOnce) {
  // T at -10, M at 0 or 10; the group links volume only when active, a mix
  // group and naming the attribute.
  struct Case {
    model::Group group;
    float member_start;
    Json targets;
    float member_end;
  };
  Engine probe = fresh();
  // The ids are read from one engine and used in other sessions below, which relies on
  // mix_session() building the same ids each time.
  const std::uint64_t t = id_of(probe, "A"), m = id_of(probe, "B");
  // The link carries the change and not the level: the track goes from -10 to -4, so the member
  // gets +6. From 0 it ends at 6, and from 10 it is clamped to 12. The attribute is case
  // sensitive, so "Volume" links nothing. In the last case both tracks are targets: the member is
  // moved by the link once and is not set to -4 afterwards.
  const Case cases[] = {
      {mix_group({t, m}, {"volume"}), 0, {{"track", t}}, 6},
      {mix_group({t, m}, {"mute", "volume"}), 10, {{"track", t}}, 12},
      {mix_group({t, m}, {"volume"}, false), 0, {{"track", t}}, 0},
      {mix_group({t, m}, {"mute"}), 0, {{"track", t}}, 0},
      {mix_group({t, m}, {"Volume"}), 0, {{"track", t}}, 0},
      {mix_group({t, m}, {"volume"}, true, false), 0, {{"track", t}}, 0},
      {mix_group({t, m}, {"volume"}), 0, {{"tracks", {t, m}}}, 6},
  };
  for (const auto& c : cases) {
    model::Session s = mix_session();
    s.track_by_id(t)->mixer.volume_db = -10;
    s.track_by_id(m)->mixer.volume_db = c.member_start;
    s.groups = {c.group};
    Engine e(s);
    Json p = c.targets;
    p["db"] = -4;
    auto r = ok(e, "mix.volume", p);
    // The reply counts the named targets, so a member that only followed the link is not included.
    EXPECT_EQ(r["tracks"], p.contains("tracks") ? 2 : 1);
    EXPECT_EQ(e.session().track_by_id(t)->mixer.volume_db, -4.0f);
    EXPECT_EQ(e.session().track_by_id(m)->mixer.volume_db, c.member_end) << p.dump();
  }
}

// Without a `value` the new state is worked out over the targets together and then given to each
// of them.
TEST(MixStrip, SwitchesToggleOverTheTargets) {
  Engine e = fresh();
  const Json three{{"tracks", {"A", "B", "Keys"}}};
  ok(e, "mix.mute", {{"track", "B"}, {"value", true}});
  // Only B is muted at this point. Mixed states switch on, and the next call switches off because
  // by then the three agree.
  EXPECT_EQ(ok(e, "mix.mute", three), Json({{"value", true}}));
  for (auto name : {"A", "B", "Keys"}) EXPECT_TRUE(track_of(e, name).mixer.mute);
  EXPECT_EQ(ok(e, "mix.mute", three), Json({{"value", false}}));
  for (auto name : {"A", "B", "Keys"}) EXPECT_FALSE(track_of(e, name).mixer.mute);
  // A `value` that is not a boolean is no error: A was unmuted and ends up muted, which gives the
  // clear below something to do.
  EXPECT_EQ(ok(e, "mix.mute", {{"tracks", {"A"}}, {"value", "yes"}}), Json({{"value", true}}));

  for (auto id : {"mix.solo_safe", "mix.input_monitor", "mix.phase_invert"}) {
    EXPECT_EQ(ok(e, id, {{"track", "B"}}), Json({{"value", true}})) << id;
    EXPECT_EQ(ok(e, id, {{"track", "B"}}), Json({{"value", false}})) << id;
  }
  EXPECT_EQ(ok(e, "mix.clear_mutes", Json::object()), Json::object());
  EXPECT_FALSE(track_of(e, "A").mixer.mute);
}

// Mend (issue 33): the toggle counts only the targets that can be armed.
TEST(MixStrip, RecordArmSkipsTracksThatCannotBeArmed) {
  Engine e = fresh();
  // An aux cannot be armed, so no target is left to count. The toggle answers true both times and
  // the track stays unarmed.
  EXPECT_EQ(ok(e, "mix.record_arm", {{"track", "Return"}}), Json({{"value", true}}));
  EXPECT_FALSE(track_of(e, "Return").mixer.record_arm);
  EXPECT_EQ(ok(e, "mix.record_arm", {{"track", "Return"}}), Json({{"value", true}}));

  // With an aux among the targets the switch still turns off again.
  const Json both{{"tracks", {"A", "Return"}}};
  // If the aux counted, the targets could never be all armed and this toggle would answer true
  // forever. With only A counted, the second call switches off.
  EXPECT_EQ(ok(e, "mix.record_arm", both), Json({{"value", true}}));
  EXPECT_TRUE(track_of(e, "A").mixer.record_arm);
  EXPECT_EQ(ok(e, "mix.record_arm", both), Json({{"value", false}}));
  EXPECT_FALSE(track_of(e, "A").mixer.record_arm);

  // Linked members follow, but only those that can be armed.
  model::Session s = mix_session();
  // The attribute for linking the arm switch is "record". The aux is a member here, so it would be
  // reached through the link if the check covered only the targets.
  s.groups = {
      mix_group({s.track_by_name("A")->id, s.track_by_name("Keys")->id, s.track_by_name("Return")->id}, {"record"})};
  Engine g(s);
  ok(g, "mix.record_arm", {{"track", "A"}});
  EXPECT_TRUE(track_of(g, "Keys").mixer.record_arm);
  EXPECT_FALSE(track_of(g, "Return").mixer.record_arm);
}

TEST(MixStrip, ExclusiveSolo) {
  Engine e = fresh();
  ok(e, "mix.solo", {{"track", "B"}});
  // Soloing A exclusively clears the solo of B.
  ok(e, "mix.solo", {{"track", "A"}, {"exclusive", true}});
  EXPECT_TRUE(track_of(e, "A").mixer.solo);
  EXPECT_FALSE(track_of(e, "B").mixer.solo);

  ok(e, "mix.solo", {{"track", "B"}, {"value", true}});
  // Switching a solo off clears no others, even with `exclusive` set, so B keeps its solo.
  ok(e, "mix.solo", {{"track", "A"}, {"value", false}, {"exclusive", true}});
  EXPECT_TRUE(track_of(e, "B").mixer.solo);

  // The solo mode's "+xor" makes soloing exclusive by default.
  ok(e, "options.solo_mode", {{"mode", "sip"}, {"xor", true}});
  // The setting is kept as text in the edit state. Without "xor" in it the next check would not be
  // testing the default.
  ASSERT_NE(e.session().edit.solo_mode.find("xor"), std::string::npos);
  ok(e, "mix.solo", {{"track", "A"}});
  EXPECT_TRUE(track_of(e, "A").mixer.solo);
  EXPECT_FALSE(track_of(e, "B").mixer.solo);
  EXPECT_EQ(ok(e, "mix.clear_solos", Json::object()), Json::object());
  EXPECT_FALSE(track_of(e, "A").mixer.solo);
}

TEST(MixStrip, PanTrimAndAutomationMode) {
  Engine e = fresh();
  // A has a single pan value, so index 1 does not exist. The command still succeeds and echoes
  // 0.5, but the stored pan stays 0.
  EXPECT_EQ(ok(e, "mix.pan", {{"track", "A"}, {"pan", 0.5}, {"index", 1}}), Json({{"pan", 0.5}}));
  EXPECT_EQ(track_of(e, "A").mixer.pan, std::vector<float>{0.0f});
  // Pan is clamped to 1, and the reply gives the clamped value and not the 3 that was sent.
  // Without an `index` the first value is set.
  EXPECT_EQ(ok(e, "mix.pan", {{"track", "A"}, {"pan", 3}}), Json({{"pan", 1.0}}));
  EXPECT_EQ(track_of(e, "A").mixer.pan, std::vector<float>{1.0f});
  ok(e, "mix.pan", {{"track", "B"}, {"pan", -0.25}, {"index", 1}});
  // B has two pan values. Index 1 changes the second and leaves the first at -1.
  EXPECT_EQ(track_of(e, "B").mixer.pan, (std::vector<float>{-1.0f, -0.25f}));
  EXPECT_EQ(error_of(e, "mix.pan", {{"track", "A"}}), "bad parameters for `mix.pan`: `pan` (number) required");

  // Trim has an upper limit of its own, 24 dB, where volume stops at 12.
  EXPECT_EQ(ok(e, "mix.trim", {{"track", "A"}, {"db", 30}}), Json({{"db", 24.0}}));
  EXPECT_EQ(track_of(e, "A").mixer.trim_db, 24.0f);
  EXPECT_EQ(error_of(e, "mix.trim", {{"track", "A"}, {"db", true}}),
            "bad parameters for `mix.trim`: `db` (number) required");

  // Case, slash and underscore make no difference in a mode name. Spaces do, as the refused names
  // below show, and a missing mode gets the same message as an unknown one.
  for (auto text : {"TOUCH/LATCH", "touch_latch", "TouchLatch"}) {
    EXPECT_EQ(ok(e, "mix.automation_mode", {{"track", "A"}, {"mode", text}}), Json({{"mode", "TouchLatch"}})) << text;
  }
  EXPECT_EQ(track_of(e, "A").mixer.automation_mode, model::AutomationMode::TouchLatch);
  for (Json bad : {Json("touch latch"), Json(" read"), Json(3)}) {
    EXPECT_EQ(error_of(e, "mix.automation_mode", {{"track", "A"}, {"mode", bad}}),
              "bad parameters for `mix.automation_mode`: unknown mode");
  }
  EXPECT_EQ(error_of(e, "mix.automation_mode", {{"track", "A"}}),
            "bad parameters for `mix.automation_mode`: unknown mode");
}

TEST(MixStrip, TargetsAndAvailability) {
  model::Session s = mix_session();
  s.edit.selected_tracks.clear();
  Engine e(s);
  // This message comes from the availability check, which runs before the parameters are read.
  EXPECT_EQ(error_of(e, "mix.volume", {{"db", 0}}), "`mix.volume` is not available: nothing is selected");
  // Nothing is selected here either, but naming targets gets past that check, so the error is
  // about the name. One unknown track refuses the whole call.
  EXPECT_EQ(error_of(e, "mix.volume", {{"tracks", {"A", "Nope"}}, {"db", 0}}),
            "bad parameters for `mix.volume`: unknown track \"Nope\"");
  EXPECT_EQ(error_of(e, "mix.volume", {{"track", 999}, {"db", 0}}),
            "bad parameters for `mix.volume`: no track with id 999");
  // The first engine keeps its own copy of the session, so changing `s` now affects only the next
  // one. A selected clip satisfies the availability check but supplies no track, so the call fails
  // one step later with another message.
  s.edit.selected_clips = {42};
  Engine clips(s);
  EXPECT_EQ(error_of(clips, "mix.volume", {{"db", 0}}),
            "bad parameters for `mix.volume`: no tracks: pass `track`/`tracks` or select tracks");

  // The clear commands need no selection and succeed when they may have nothing to clear.
  Engine empty(model::default_session());
  EXPECT_EQ(ok(empty, "mix.clear_solos", Json::object()), Json::object());
  EXPECT_EQ(ok(empty, "mix.clear_mutes", Json::object()), Json::object());
}

TEST(MixInserts, SlotArguments) {
  // Digits and letters are two ways to write the same slot: "d" is the fourth letter and so index
  // 3. Surrounding spaces, a plus sign, a leading zero and upper case are accepted.
  for (Json v : {Json(3), Json("3"), Json("+3"), Json(" D "), Json("d"), Json("03")}) {
    EXPECT_EQ(slot_index_arg({{"slot", v}}, "slot"), 3u) << v.dump();
  }
  // Slots run from 0 to 9 or a to j, so 10 and "k" are the first values past the end. A floating
  // 3.0 is refused although it is whole, and so are a lone sign and null.
  for (Json v : {Json(10), Json("10"), Json("k"), Json(-1), Json(3.0), Json(true), Json("+"), Json("-"), Json(""),
                 Json("-3"), Json(nullptr)}) {
    EXPECT_FALSE(slot_index_arg({{"slot", v}}, "slot")) << v.dump();
  }
  EXPECT_FALSE(slot_index_arg(Json::object(), "slot"));
  // Arguments that are not an object give no slot instead of throwing.
  EXPECT_FALSE(slot_index_arg(Json::array({1}), "slot"));
  Engine e = fresh();
  EXPECT_EQ(error_of(e, "mix.insert_remove", {{"track", "A"}, {"slot", "k"}}),
            "bad parameters for `mix.insert_remove`: `slot` must be 0..9 or a..j");
}

TEST(MixInserts, InsertFillsTheFirstFreeSlotWithDefaults) {
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "eq_7band"}});
  ok(e, "mix.insert", {{"track", "A"}, {"slot", "b"}, {"plugin", "gain"}});
  const auto a = id_of(e, "A");
  // Slots 0 and 1 are taken, the second through the letter "b", so the plug-in goes to slot 2.
  EXPECT_EQ(ok(e, "mix.insert", {{"track", "A"}, {"plugin", "compressor"}}),
            Json({{"track", a}, {"slot", 2}, {"plugin", "compressor"}}));
  const model::Insert& comp = *track_of(e, "A").mixer.inserts[2];
  EXPECT_EQ(comp.preset, "<default settings>");
  // Each parameter of the plug-in is stored with its default, not just those the caller names.
  EXPECT_EQ(comp.params.size(), 11u);
  EXPECT_EQ(comp.params.at("threshold"), -20.0f);
  EXPECT_EQ(comp.params.at("ratio"), 4.0f);
  EXPECT_TRUE(comp.active);
  EXPECT_FALSE(comp.bypass);

  // Out-of-range values are clamped and a value that is not a number is ignored: -80 becomes -60,
  // "x" leaves the default ratio of 4, and 1e300, which is too large for a float, ends at 24.
  ok(e, "mix.insert",
     {{"track", "A"},
      {"slot", 3},
      {"plugin", "compressor"},
      {"params", {{"threshold", -80}, {"ratio", "x"}, {"knee", 1e300}}}});
  const model::Insert& clamped = *track_of(e, "A").mixer.inserts[3];
  EXPECT_EQ(clamped.params.at("threshold"), -60.0f);
  EXPECT_EQ(clamped.params.at("ratio"), 4.0f);
  EXPECT_EQ(clamped.params.at("knee"), 24.0f);

  // An explicit filled slot is replaced.
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "chorus"}});
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->plugin, "chorus");

  // An unknown parameter id refuses the insert as a whole, unlike a bad value. Slot 4, the next
  // free one, therefore stays empty.
  EXPECT_EQ(error_of(e, "mix.insert", {{"track", "A"}, {"plugin", "compressor"}, {"params", {{"nope", 1}}}}),
            "bad parameters for `mix.insert`: `compressor` has no parameter `nope`");
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[4]);
  EXPECT_EQ(error_of(e, "mix.insert", {{"track", "A"}, {"plugin", "au:aufx:abcd:efgh"}}),
            "bad parameters for `mix.insert`: unknown plugin `au:aufx:abcd:efgh`");
  // The plug-in is looked up before the targets are resolved.
  EXPECT_EQ(error_of(e, "mix.insert", {{"tracks", {"Nope"}}, {"plugin", "Compressor"}}),
            "bad parameters for `mix.insert`: unknown plugin `Compressor`");
  EXPECT_EQ(error_of(e, "mix.insert", {{"track", "A"}}), "bad parameters for `mix.insert`: `plugin` required");
  EXPECT_EQ(error_of(e, "mix.insert", {{"track", "A"}, {"plugin", "gain"}, {"slot", "z"}}),
            "bad parameters for `mix.insert`: `slot` must be 0..9 or a..j");

  // Fills the ten slots of B, so an insert without a slot has nowhere to go.
  for (int i = 0; i < 10; ++i) ok(e, "mix.insert", {{"track", "B"}, {"slot", i}, {"plugin", "gain"}});
  EXPECT_EQ(error_of(e, "mix.insert", {{"track", "B"}, {"plugin", "gain"}}),
            "bad parameters for `mix.insert`: all insert slots are in use");
  // An explicit null slot is not treated like a missing one: with the slots full the command
  // succeeds and reports the problem under `failed`.
  EXPECT_TRUE(ok(e, "mix.insert", {{"track", "B"}, {"plugin", "gain"}, {"slot", nullptr}}).contains("failed"));
}

TEST(MixInserts, BypassParametersAndMoves) {
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "compressor"}});
  EXPECT_EQ(ok(e, "mix.insert_bypass", {{"track", "A"}, {"slot", "a"}}), Json({{"bypass", true}}));
  EXPECT_EQ(ok(e, "mix.insert_bypass", {{"track", "A"}, {"slot", "a"}}), Json({{"bypass", false}}));
  // A given `value` is set as it is, so asking for false when bypass is already off does not
  // toggle it on.
  EXPECT_EQ(ok(e, "mix.insert_bypass", {{"track", "A"}, {"slot", 0}, {"value", false}}), Json({{"bypass", false}}));
  EXPECT_EQ(error_of(e, "mix.insert_bypass", {{"track", "A"}, {"slot", 1}}),
            "bad parameters for `mix.insert_bypass`: empty slot");

  // The reply carries the clamped ratio. The value 100 is also what the all-or-nothing check
  // further down expects to find unchanged.
  EXPECT_EQ(ok(e, "mix.insert_param", {{"track", "A"}, {"slot", 0}, {"param", "ratio"}, {"value", 500}}),
            Json({{"value", 100.0}}));
  EXPECT_EQ(error_of(e, "mix.insert_param", {{"track", "A"}, {"slot", 1}, {"param", "ratio"}, {"value", 2}}),
            "bad parameters for `mix.insert_param`: empty slot");
  EXPECT_EQ(error_of(e, "mix.insert_param", {{"track", "A"}, {"slot", 0}, {"param", "ratio"}, {"value", "2"}}),
            "bad parameters for `mix.insert_param`: `value` must be a number");
  EXPECT_EQ(error_of(e, "mix.insert_param", {{"track", "A"}, {"slot", 0}, {"value", 2}}),
            "bad parameters for `mix.insert_param`: `param` required");
  EXPECT_EQ(error_of(e, "mix.insert_param", {{"track", "A"}, {"slot", 0}, {"param", "Ratio"}, {"value", 2}}),
            "bad parameters for `mix.insert_param`: `compressor` has no parameter `Ratio`");

  // All or nothing: unmatched ids are reported first, sorted.
  const Json both{{"track", "A"}, {"slot", 0}, {"params", {{"zeta", 1}, {"attack", "fast"}, {"ratio", 2}}}};
  EXPECT_EQ(error_of(e, "mix.insert_params", both),
            "bad parameters for `mix.insert_params`: `compressor` has no parameter(s): zeta");
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->params.at("ratio"), 100.0f);
  // The ids are given as zz, b and reported as b, zz, so the message does not depend on the order
  // of the arguments.
  EXPECT_EQ(error_of(e, "mix.insert_params", {{"track", "A"}, {"slot", 0}, {"params", {{"zz", 1}, {"b", 1}}}}),
            "bad parameters for `mix.insert_params`: `compressor` has no parameter(s): b, zz");
  EXPECT_EQ(
      error_of(e, "mix.insert_params", {{"track", "A"}, {"slot", 0}, {"params", {{"ratio", "2"}, {"knee", nullptr}}}}),
      "bad parameters for `mix.insert_params`: parameter(s) need a numeric value: knee, ratio");
  EXPECT_EQ(error_of(e, "mix.insert_params", {{"track", "A"}, {"slot", 0}, {"params", 3}}),
            "bad parameters for `mix.insert_params`: `params` must be an object");
  // An empty parameter object is valid: it sets nothing but still stores the preset name.
  EXPECT_EQ(ok(e, "mix.insert_params", {{"track", "A"}, {"slot", 0}, {"params", Json::object()}, {"preset", "Vox"}}),
            Json({{"set", 0}}));
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->preset, "Vox");
  // `set` counts the parameters written, clamped ones included: a knee of -5 is stored as 0.
  EXPECT_EQ(ok(e, "mix.insert_params", {{"track", "A"}, {"slot", 0}, {"params", {{"ratio", 2}, {"knee", -5}}}}),
            Json({{"set", 2}}));
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->params.at("knee"), 0.0f);

  // Moving empties the source slot. The letter "f" is index 5, and the next call moves the plug-in
  // back so that the later checks find it in slot 0.
  EXPECT_EQ(ok(e, "mix.insert_move", {{"track", "A"}, {"from", 0}, {"to", "f"}}), Json::object());
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[0]);
  EXPECT_EQ(track_of(e, "A").mixer.inserts[5]->plugin, "compressor");
  ok(e, "mix.insert_move", {{"track", "A"}, {"from", 5}, {"to", 0}});
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->plugin, "compressor");
  EXPECT_EQ(error_of(e, "mix.insert_move", {{"track", "A"}, {"from", 11}, {"to", 0}}),
            "bad parameters for `mix.insert_move`: `from` slot");
  EXPECT_EQ(error_of(e, "mix.insert_move", {{"track", "A"}, {"from", 1}}),
            "bad parameters for `mix.insert_move`: `to` slot");

  // Removing from a slot that is already empty succeeds as well, so the call can be repeated.
  EXPECT_EQ(ok(e, "mix.insert_remove", {{"track", "A"}, {"slot", 0}}), Json::object());
  EXPECT_EQ(ok(e, "mix.insert_remove", {{"track", "A"}, {"slot", 0}}), Json::object());
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[0]);
}

namespace {

// Declared before the descriptor that refers to it. The range of 20 to 20000 is what the clamping
// in the test below relies on.
const dsp::ParamInfo kHostedParams[] = {{"cutoff", "Cutoff", {}, 20.0f, 20000.0f, 1000.0f}};
// A namespace-scope object, so the pointer handed out by the fake lookup stays valid for the whole
// run.
const dsp::PluginDescriptor kHosted{"clap:org.example.filter", "Filter", "Filt", kHostedParams};
int g_host_calls = 0;

// Stands in for a plug-in host: it knows one id and counts its calls, so the test can tell whether
// a lookup reached the host at all.
const dsp::PluginDescriptor* fake_clap(std::string_view id) {
  ++g_host_calls;
  return id == kHosted.id ? &kHosted : nullptr;
}

}  // namespace

TEST(MixInserts, HostedPluginsComeThroughTheInstalledLookups) {
  EXPECT_EQ(find_plugin("eq_7band")->name, "EQ 7-Band");
  // Until a lookup is installed, a hosted id is simply unknown and gives null.
  EXPECT_EQ(find_plugin("clap:org.example.filter"), nullptr);
  EXPECT_EQ(find_plugin("vst3:0123456789ABCDEF0123456789ABCDEF"), nullptr);

  // Installing returns the lookups that were active before. They are kept for putting back at the
  // end, because the setting is shared by the whole process and would leak into other tests.
  const auto previous = install_hosted_plugin_lookups({&fake_clap, nullptr});
  g_host_calls = 0;
  EXPECT_NE(find_plugin("eq_7band"), nullptr);
  EXPECT_EQ(find_plugin("au:aufx:abcd:efgh"), nullptr);
  EXPECT_EQ(g_host_calls, 0);  // built-in and foreign ids never reach the host
  // The host's own descriptor comes back by address, not a copy of it.
  EXPECT_EQ(find_plugin("clap:org.example.filter"), &kHosted);

  Engine e = fresh();
  EXPECT_EQ(ok(e, "mix.insert",
               {{"track", "A"}, {"plugin", "clap:org.example.filter"}, {"params", {{"cutoff", 1e6}}}})["slot"],
            0);
  // Parameters of hosted plug-ins are clamped like built-in ones: 1e6 becomes 20000.
  EXPECT_EQ(track_of(e, "A").mixer.inserts[0]->params.at("cutoff"), 20000.0f);
  install_hosted_plugin_lookups(previous);
  // The insert is still in its slot, but its plug-in can no longer be looked up, so changing a
  // parameter is refused.
  EXPECT_EQ(error_of(e, "mix.insert_param", {{"track", "A"}, {"slot", 0}, {"param", "cutoff"}, {"value", 5}}),
            "bad parameters for `mix.insert_param`: unknown plugin");
}

TEST(MixSends, AssignLevelAndRemove) {
  Engine e = fresh();
  const auto verb = e.session().bus_by_name("Verb")->id;
  // Bus names match without regard to case but are not trimmed: "vERB" finds the bus, while "Verb
  // " with a trailing space does not.
  EXPECT_EQ(ok(e, "mix.send", {{"track", "A"}, {"bus", "vERB"}}), Json({{"slot", 0}, {"bus", verb}}));
  // A copy, so the checks do not depend on a reference into a session that later commands change.
  // A new send starts at -144 dB, the lowest level.
  const model::SendSlot fresh_send = *track_of(e, "A").mixer.sends[0];
  EXPECT_EQ(fresh_send.level_db, -144.0f);
  EXPECT_TRUE(fresh_send.follow_main_pan);
  EXPECT_FALSE(fresh_send.pre_fader);
  EXPECT_EQ(error_of(e, "mix.send", {{"track", "A"}, {"bus", "Verb "}}),
            "bad parameters for `mix.send`: no bus named \"Verb \"");
  EXPECT_EQ(error_of(e, "mix.send", {{"track", "A"}}), "bad parameters for `mix.send`: `bus` required");
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", 1}, {"level_db", 20}});
  EXPECT_EQ(track_of(e, "A").mixer.sends[1]->level_db, 12.0f);

  // Only the mute was asked for, but the reply shows the whole send. Its target is an object keyed
  // by "Bus", and `surround` is null until a surround pan is set.
  EXPECT_EQ(ok(e, "mix.send_level", {{"track", "A"}, {"slot", 1}, {"mute", true}}), Json({{"send",
                                                                                           {{"target", {{"Bus", verb}}},
                                                                                            {"level_db", 12.0},
                                                                                            {"pan", 0.0},
                                                                                            {"mute", true},
                                                                                            {"pre_fader", false},
                                                                                            {"follow_main_pan", true},
                                                                                            {"surround", nullptr}}}}));
  // The pan is clamped to -1. A `db` that is not a number is ignored without an error, so the
  // level stays at 12.
  ok(e, "mix.send_level", {{"track", "A"}, {"slot", 1}, {"pan", -3}, {"db", "loud"}});
  EXPECT_EQ(track_of(e, "A").mixer.sends[1]->pan, -1.0f);
  EXPECT_EQ(track_of(e, "A").mixer.sends[1]->level_db, 12.0f);
  EXPECT_EQ(error_of(e, "mix.send_level", {{"track", "A"}, {"slot", 5}}),
            "bad parameters for `mix.send_level`: empty send slot");

  // Re-targeting keeps the slot's settings.
  const auto other = *e.session_mut().ensure_bus("Echo", model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  ok(e, "mix.surround_pan", {{"track", "A"}});
  // Gives the send a surround setting, one more thing that has to survive the change of target.
  ok(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", 1}, {"x", 0.5}});
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Echo"}, {"slot", 1}, {"pre_fader", true}});
  const model::SendSlot& moved = *track_of(e, "A").mixer.sends[1];
  EXPECT_EQ(moved.target, model::Route::to_bus(other));
  // Level, pan, mute and surround survive the new target. Only `pre_fader`, which the call named,
  // is changed along with it.
  EXPECT_EQ(moved.level_db, 12.0f);
  EXPECT_EQ(moved.pan, -1.0f);
  EXPECT_TRUE(moved.mute && moved.pre_fader && moved.surround);

  // Slots 0 and 1 are in use, so eight more sends fill 2 to 9.
  for (int i = 2; i < 10; ++i) ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}});
  EXPECT_EQ(error_of(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}}),
            "bad parameters for `mix.send`: all send slots are in use");
  // Naming a slot works even when the ten are in use, because the filled slot is assigned again.
  // "J" is index 9.
  EXPECT_EQ(ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", "J"}})["slot"], 9);

  EXPECT_EQ(ok(e, "mix.send_remove", {{"track", "A"}, {"slot", 9}}), Json::object());
  // Like inserts, an empty send slot can be removed again without an error.
  EXPECT_EQ(ok(e, "mix.send_remove", {{"track", "A"}, {"slot", 9}}), Json::object());
  EXPECT_FALSE(track_of(e, "A").mixer.sends[9]);
}

TEST(MixSends, NewBusFindsOrMakes) {
  Engine e = fresh();
  const auto count = e.session().busses.size();
  // A name of nothing but spaces counts as missing, although spaces around a real name are kept,
  // as the next bus shows.
  for (Json bad : {Json("   "), Json(""), Json(5)}) {
    EXPECT_EQ(error_of(e, "mix.new_bus", {{"name", bad}}), "bad parameters for `mix.new_bus`: `name` required");
  }
  EXPECT_EQ(e.session().busses.size(), count);
  const auto surround = ok(e, "mix.new_bus", {{"name", " Surround FX"}, {"format", "5.1"}})["bus"].get<std::uint64_t>();
  EXPECT_EQ(e.session().busses.back().name, " Surround FX");
  EXPECT_EQ(e.session().busses.back().format, model::ChannelFormat(model::ChannelFormat::Layout::Surround51));
  // The name matches without regard to case, leading space included, so the existing bus is
  // returned. The format is then ignored: asking for Mono changes nothing.
  EXPECT_EQ(ok(e, "mix.new_bus", {{"name", " SURROUND fx"}, {"format", "Mono"}})["bus"], surround);
  EXPECT_EQ(e.session().busses.size(), count + 1);
  ok(e, "mix.new_bus", {{"name", "Odd"}, {"format", "stereo-ish"}});
  // An unreadable format falls back to stereo instead of being refused.
  EXPECT_EQ(e.session().busses.back().format, model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
}

namespace {

// Standard base64 of `bytes` by Python's own encoder.
std::string python_base64(const std::vector<std::uint8_t>& bytes, const ostrel::test::TempDir& dir) {
  const auto file = dir / "blob.bin";
  ostrel::test::write_bytes(file, bytes);
  // The path goes in as a quoted argument and not into the Python source, so unusual characters in
  // it cannot break the script. Output is written without a trailing newline, which would
  // otherwise end up in the text.
  auto r = ostrel::test::run(
      std::string(ostrel::test::kSystemPython) +
      " -c 'import base64,sys; sys.stdout.write(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode())' " +
      ostrel::test::shell_quote(file.string()));
  EXPECT_TRUE(r.ok());
  return r.out;
}

// Python's decoding of `text`, as bytes.
std::vector<std::uint8_t> python_decoded(const std::string& text, const ostrel::test::TempDir& dir) {
  const auto file = dir / "text.b64";
  ostrel::test::write_text(file, text);
  const auto out = dir / "decoded.bin";
  // With validate=True Python rejects characters outside the base64 alphabet instead of skipping
  // them, so a stored state that still held white space would fail here.
  auto r =
      ostrel::test::run(std::string(ostrel::test::kSystemPython) +
                        " -c 'import base64,sys; "
                        "open(sys.argv[2],\"wb\").write(base64.b64decode(open(sys.argv[1]).read(), validate=True))' " +
                        ostrel::test::shell_quote(file.string()) + " " + ostrel::test::shell_quote(out.string()));
  EXPECT_TRUE(r.ok());
  return ostrel::test::read_bytes(out);
}

}  // namespace

TEST(MixInsertState, RoundTripsPythonBase64) {
  if (::access(ostrel::test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("no /usr/bin/python3");
  ostrel::test::TempDir dir;
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 4}, {"plugin", "gain"}});
  // Gives the Keys track an instrument to hold state, set directly in the session so that it adds
  // no undo or journal entry to the count checked at the end.
  e.session_mut().track_by_name("Keys")->instrument = model::Insert{"subtractive_synth"};
  std::uint32_t seed = 7;
  // Sizes 1, 2 and 3 cover two padding characters, one and none. The large sizes check long texts.
  for (std::size_t size : {1u, 2u, 3u, 4u, 1000u, 65537u}) {
    std::vector<std::uint8_t> bytes(size);
    // The bytes come from a fixed seed, so each run uses the same data. The unsigned arithmetic
    // wraps by definition, and the top eight bits are taken.
    for (auto& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string text = python_base64(bytes, dir);
    // The same text is stored in an insert slot by number and in a track's instrument by the word
    // "instrument", which live in different places of the track.
    for (Json slot : {Json(4), Json("instrument")}) {
      const char* track = slot.is_string() ? "Keys" : "A";
      EXPECT_EQ(ok(e, "mix.insert_state", {{"track", track}, {"slot", slot}, {"state", text}}),
                Json({{"bytes", size}}));
      const model::Track& t = track_of(e, track);
      const auto& stored = slot.is_string() ? t.instrument->state : t.mixer.inserts[4]->state;
      ASSERT_TRUE(stored);
      EXPECT_EQ(python_decoded(*stored, dir), bytes) << size;
    }
  }
  // White space inside the text is skipped.
  const std::string spaced = "AAEC\n AwQF";
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", "e"}, {"state", spaced}}), Json({{"bytes", 6}}));
  // The reply counts the six decoded bytes. The strict decoder also shows that the line break and
  // the space were removed before the text was stored.
  EXPECT_EQ(python_decoded(*track_of(e, "A").mixer.inserts[4]->state, dir),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  // Storing state many times added neither undo steps nor journal entries.
  EXPECT_TRUE(e.undo_stack().size() == 1u && e.journal().size() == 1u);  // only the insert
}

TEST(MixInsertState, UnchangedStatesLeaveTheSessionAlone) {
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "gain"}});
  // Clears the dirty flag left by the insert, so a later change can be blamed on the state command
  // alone.
  e.mark_saved(std::nullopt);
  const auto revision = e.revision();
  const auto snapshot = e.snapshot();
  // Null and an empty string both mean no state. Storing that where there is none must not raise
  // the revision or mark the session as changed.
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", nullptr}}), Json({{"bytes", 0}}));
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", ""}}), Json({{"bytes", 0}}));
  EXPECT_EQ(e.revision(), revision);
  EXPECT_EQ(e.snapshot(), snapshot);
  EXPECT_FALSE(e.is_dirty());

  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", "AQID"}}), Json({{"bytes", 3}}));
  // A real change marks the session dirty although it cannot be undone, so it is still noticed as
  // unsaved.
  EXPECT_TRUE(e.is_dirty());
  const auto after = e.revision();
  // The same bytes with a space in the text and the slot written as a letter count as unchanged,
  // so the revision stays.
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", "A"}, {"state", "AQI D"}}), Json({{"bytes", 3}}));
  EXPECT_EQ(e.revision(), after);
  // A missing `state` clears the stored one, like null.
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}}), Json({{"bytes", 0}}));
  EXPECT_FALSE(track_of(e, "A").mixer.inserts[0]->state);
  EXPECT_TRUE(e.undo_stack().size() == 1u);
}

// Which stored states a given blob leaves alone: a stored text that does not
// decode holds no bytes, so storing no state over it changes nothing; an
// empty stored text is replaced by no state at all.
TEST(MixInsertState, StoredStatesThatMatchTheGivenBlob) {
  const std::optional<std::string> none;
  // The comparison is by decoded bytes: "AQI D" equals "AQID", both 1, 2, 3, while "AQIE" ends in
  // 4 and is a change.
  const struct {
    std::optional<std::string> stored;
    Json given;
    bool unchanged;
  } cases[] = {
      {none, nullptr, true},        {none, "", true},          {none, "AQID", false},
      {"ab$d", nullptr, true},      {"ab$d", "", true},        {"ab$d", "AQID", false},
      {"AQID", "AQID", true},       {"AQID", "AQI D", true},   {"AQID", "AQIE", false},
      {"AQID", nullptr, false},     {"AQID", "", false},       {"", nullptr, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " <- " + c.given.dump());
    Engine e = fresh();
    ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "gain"}});
    // Written directly into the session, because the command refuses a text such as "ab$d" and
    // could not produce that starting point.
    e.session_mut().track_by_name("A")->mixer.inserts[0]->state = c.stored;
    e.mark_saved(std::nullopt);
    // Taken after the direct edit and the save mark, so that only the command below can move the
    // revision.
    const auto revision = e.revision();
    const auto snapshot = e.snapshot();
    ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", c.given}});
    EXPECT_EQ(e.is_dirty(), !c.unchanged);
    EXPECT_EQ(e.revision() == revision, c.unchanged);
    // The snapshot is compared only for unchanged cases; for the others the dirty flag and the
    // revision already show the change.
    if (c.unchanged) {
      EXPECT_EQ(e.snapshot(), snapshot);
    }
  }
}

TEST(MixInsertState, Refusals) {
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "gain"}});
  // Text that names no slot, such as "k", "10", "+" or an empty string, is out of range, while a
  // boolean, a negative number or a fraction is the wrong type. The word "Instrument" is accepted
  // in any case, so Keys fails only because it has no instrument. "A===" has impossible padding
  // and "ab$d" a character outside the alphabet.
  const std::pair<Json, std::string> refused[] = {
      {{{"slot", 0}, {"state", nullptr}}, "`track` required"},
      {{{"track", "A"}, {"state", nullptr}}, "`slot` required"},
      {{{"track", "A"}, {"slot", 12}, {"state", nullptr}}, "slot out of range"},
      {{{"track", "A"}, {"slot", "k"}, {"state", nullptr}}, "slot out of range"},
      {{{"track", "A"}, {"slot", "10"}, {"state", nullptr}}, "slot out of range"},
      {{{"track", "A"}, {"slot", "+"}, {"state", nullptr}}, "slot out of range"},
      {{{"track", "A"}, {"slot", ""}, {"state", nullptr}}, "slot out of range"},
      {{{"track", "A"}, {"slot", true}, {"state", nullptr}}, "`slot` must be a number or a letter"},
      {{{"track", "A"}, {"slot", -1}, {"state", nullptr}}, "`slot` must be a number or a letter"},
      {{{"track", "A"}, {"slot", 1.5}, {"state", nullptr}}, "`slot` must be a number or a letter"},
      {{{"track", "A"}, {"slot", 0}, {"state", "A==="}}, "`state` is not valid base64 (or is too large)"},
      {{{"track", "A"}, {"slot", 0}, {"state", "ab$d"}}, "`state` is not valid base64 (or is too large)"},
      {{{"track", "A"}, {"slot", 0}, {"state", 5}}, "`state` must be a base64 string or null"},
      {{{"track", "A"}, {"slot", 3}, {"state", "AQID"}}, "empty slot"},
      {{{"track", "Keys"}, {"slot", "Instrument"}, {"state", "AQID"}}, "empty slot"},
      {{{"track", "Nope"}, {"slot", 0}, {"state", nullptr}}, "no track named `Nope`"},
  };
  for (const auto& [params, message] : refused) {
    EXPECT_EQ(error_of(e, "mix.insert_state", params), "bad parameters for `mix.insert_state`: " + message)
        << params.dump();
  }
  // The selection is not a target.
  EXPECT_FALSE(e.session().edit.selected_tracks.empty());
}

TEST(MixInsertState, SixtyFourMebibyteBound) {
  Engine e = fresh();
  ok(e, "mix.insert", {{"track", "A"}, {"slot", 0}, {"plugin", "gain"}});
  // Zero bytes encode as "A"s; 64 MiB is 22369621 groups and one byte more.
  auto zeros = [](std::size_t groups, const char* tail) {
    std::string text(groups * 4, 'A');
    return text + tail;
  };
  // 22369621 * 3 is 67108863 bytes, and "AAA=" adds two, which gives 67108865.
  std::string over = zeros(22369621, "AAA=");  // 64 MiB + 1
  // The text is moved into the parameters, since it is about 89 million characters long and
  // another copy would be costly.
  EXPECT_EQ(error_of(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", std::move(over)}}),
            "bad parameters for `mix.insert_state`: `state` is not valid base64 (or is too large)");
  // "AA==" adds a single byte, so the total is 67108864. The text is exactly as long as the
  // refused one, so the bound has to be on decoded bytes and not on characters.
  std::string limit = zeros(22369621, "AA==");  // exactly 64 MiB
  EXPECT_EQ(ok(e, "mix.insert_state", {{"track", "A"}, {"slot", 0}, {"state", std::move(limit)}}),
            Json({{"bytes", 67108864}}));
}
}  // namespace mix_commands_test
