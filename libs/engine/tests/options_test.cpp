/*
 * Runs the options and setup commands through Engine::execute on a default session and checks
 * their JSON answers, their refusal texts and the state they leave. Most commands set a value when
 * given a valid one and otherwise toggle or fall back to a default, so within a test each call
 * builds on the one before. The switches are journaled without adding undo steps, while
 * setup.session adds one whenever it succeeds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/inspect.hpp"

namespace options_test {

using namespace ostrel;
using namespace ostrel::engine;

namespace {
Engine fresh() { return Engine(model::default_session()); }
// An unexpected success gives a text that no expected message equals, so the comparison fails
// readably instead of reading an error that isn't there.
std::string run_error(Engine& e, const char* id, const Json& params) {
  auto r = e.execute(id, params);
  return r ? std::string("(succeeded)") : r.error().text();
}
}  // namespace

TEST(Options, SwitchesSetOrToggle) {
  Engine e = fresh();
  EXPECT_EQ(*e.execute("options.click", Json::object()), Json({{"value", true}}));
  // The number 1 is not a boolean, so it toggles the switch back off; a real `true` sets it and
  // can be repeated.
  EXPECT_EQ(*e.execute("options.click", {{"value", 1}}), Json({{"value", false}}));
  EXPECT_EQ(*e.execute("options.click", {{"value", true}}), Json({{"value", true}}));
  EXPECT_EQ(*e.execute("options.click", {{"value", true}}), Json({{"value", true}}));
  // This switch is on by default, so its first toggle turns it off.
  EXPECT_EQ(*e.execute("options.link_timeline_edit", Json::object()), Json({{"value", false}}));
  EXPECT_EQ(*e.execute("options.midi_merge", Json::array()), Json({{"value", true}}));
  // Every call is journaled, including the repeated `true` that changed nothing.
  EXPECT_EQ(e.journal().size(), 6u);
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(Options, RecordModesAreOneExclusiveChoice) {
  Engine e = fresh();
  // Running the mode already in force goes back to normal; running the other one replaces it.
  EXPECT_EQ(*e.execute("options.armed_punch", Json::object()), Json({{"record_mode", "armed_punch"}}));
  EXPECT_EQ(*e.execute("options.armed_punch", Json::object()), Json({{"record_mode", "normal"}}));
  EXPECT_EQ(*e.execute("options.destructive_record", Json::object()), Json({{"record_mode", "destructive"}}));
  EXPECT_EQ(*e.execute("options.armed_punch", Json::object()), Json({{"record_mode", "armed_punch"}}));
  ASSERT_TRUE(e.execute("options.destructive_record", {{"value", true}}));
  // Destructive mode is in force here, and switching armed punch off still ends in normal: `false`
  // clears the choice, whichever mode was chosen.
  EXPECT_EQ(*e.execute("options.armed_punch", {{"value", false}}), Json({{"record_mode", "normal"}}));
  EXPECT_EQ(*e.execute("options.destructive_record", {{"value", false}}), Json({{"record_mode", "normal"}}));
}

TEST(Options, ScrollingSoloModeAndFocus) {
  Engine e = fresh();
  EXPECT_EQ(*e.execute("options.scrolling", {{"mode", "after_playback"}}), Json({{"mode", "after_playback"}}));
  // Wrong case, a missing mode, a number and an array are refused alike, and the mode set before
  // stays.
  for (Json bad : {Json({{"mode", "Center"}}), Json::object(), Json({{"mode", 1}}), Json::array()}) {
    EXPECT_EQ(run_error(e, "options.scrolling", bad), "bad parameters for `options.scrolling`: unknown mode");
  }
  EXPECT_EQ(e.session().edit.scrolling, "after_playback");

  // Only `xor` shows up in the mode text, and only as a real boolean: `latch` adds nothing, nor
  // does the string "yes" below. A missing mode means sip, but an empty one is kept.
  EXPECT_EQ(*e.execute("options.solo_mode", {{"mode", "afl"}, {"xor", true}}), Json({{"mode", "afl+xor"}}));
  EXPECT_EQ(*e.execute("options.solo_mode", {{"mode", "pfl"}, {"latch", true}}), Json({{"mode", "pfl"}}));
  EXPECT_EQ(*e.execute("options.solo_mode", Json::object()), Json({{"mode", "sip"}}));
  EXPECT_EQ(*e.execute("options.solo_mode", {{"mode", ""}, {"xor", "yes"}}), Json({{"mode", ""}}));

  // Without a focus the command toggles: it leaves `commands` for `none`, and from elsewhere goes
  // to `commands`. The number 7 counts as no focus, so it moves `groups` to `commands`, while an
  // unknown name is refused.
  EXPECT_EQ(*e.execute("options.keyboard_focus", Json::object()), Json({{"focus", "none"}}));
  EXPECT_EQ(*e.execute("options.keyboard_focus", Json::object()), Json({{"focus", "commands"}}));
  EXPECT_EQ(*e.execute("options.keyboard_focus", {{"focus", "groups"}}), Json({{"focus", "groups"}}));
  EXPECT_EQ(*e.execute("options.keyboard_focus", {{"focus", 7}}), Json({{"focus", "commands"}}));
  EXPECT_EQ(run_error(e, "options.keyboard_focus", {{"focus", "tracks"}}),
            "bad parameters for `options.keyboard_focus`: unknown focus `tracks`");
}

TEST(Options, PreAndPostRoll) {
  Engine e = fresh();
  // A plain number is samples and seconds are converted at the session's rate, so 2 s is 96000.
  // Negative lengths become 0.
  EXPECT_EQ(*e.execute("options.pre_roll", {{"length", 48000}}), Json({{"pre_roll", 48000}}));
  EXPECT_EQ(*e.execute("options.pre_roll", {{"length", {{"seconds", 2}}}}), Json({{"pre_roll", 96000}}));
  EXPECT_EQ(*e.execute("options.pre_roll", {{"length", -5}}), Json({{"pre_roll", 0}}));
  EXPECT_EQ(*e.execute("options.post_roll", Json::object()), Json({{"post_roll", 0}}));
  // The zero must be an unsigned JSON number, a difference that the equality above does not see.
  EXPECT_TRUE(e.execute("options.post_roll", Json::object())->at("post_roll").is_number_unsigned());
  EXPECT_EQ(run_error(e, "options.post_roll", {{"length", true}}),
            "bad parameters for `options.post_roll`: `length` must be samples, {seconds}, or a time string");
  EXPECT_EQ(e.session().edit.pre_roll, 0);
}

TEST(SessionSetup, FrameRateBitDepthTimecodeStartAndName) {
  Engine e = fresh();
  // Without parameters the command just answers with the current settings, but it still adds an
  // undo step.
  EXPECT_EQ(*e.execute("setup.session", Json::object()),
            Json({{"bit_depth", "Int24"}, {"frame_rate", "30"}, {"sample_rate", 48000}}));
  EXPECT_EQ(e.undo_stack().size(), 1u);  // always a step, labelled by the command
  EXPECT_EQ(e.undo_stack().back().label, "Session");

  struct {
    Json params;
    const char* error;  // null: success
    const char* frame_rate;
    const char* bit_depth;
  } rows[] = {
      {{{"frame_rate", "29.97 drop"}}, nullptr, "29.97 Drop", "Int24"},
      {{{"frame_rate", "29.97drop"}}, "unknown frame rate", "30", "Int24"},
      {{{"frame_rate", 25}}, nullptr, "30", "Int24"},
      {{{"frame_rate", "119.88"}}, nullptr, "119.88", "Int24"},
      {{{"bit_depth", 24}}, nullptr, "30", "Int24"},
      {{{"bit_depth", "16"}}, nullptr, "30", "Int16"},
      {{{"bit_depth", "32F"}}, nullptr, "30", "Float32"},
      {{{"bit_depth", "32-bit"}}, nullptr, "30", "Float32"},
      {{{"bit_depth", 32}}, nullptr, "30", "Float32"},
      {{{"bit_depth", 24.0}}, "bit_depth must be 16, 24 or 32f", "30", "Int24"},
      {{{"bit_depth", "8"}}, "bit_depth must be 16, 24 or 32f", "30", "Int24"},
      {{{"bit_depth", "3"}}, "bit_depth must be 16, 24 or 32f", "30", "Int24"},
      {{{"bit_depth", nullptr}}, "bit_depth must be 16, 24 or 32f", "30", "Int24"},
      {{{"frame_rate", "25"}, {"bit_depth", "x"}}, "bit_depth must be 16, 24 or 32f", "30", "Int24"},
      {{{"frame_rate", "25"}, {"timecode_start", true}},
       "`timecode_start` must be samples, {seconds}, or a time string", "30", "Int24"},
  };
  // Each row gets its own engine, so 30 and Int24 in a row mean that the defaults were left alone.
  // A numeric frame rate is ignored, while a bit depth of the wrong type is refused. Names match
  // without regard to case, but the space in "29.97 drop" is needed.
  for (const auto& row : rows) {
    Engine s = fresh();
    auto r = s.execute("setup.session", row.params);
    if (row.error) {
      ASSERT_FALSE(r) << row.params;
      EXPECT_EQ(r.error().text(), std::string("bad parameters for `setup.session`: ") + row.error) << row.params;
      EXPECT_TRUE(s.undo_stack().empty());
    } else {
      ASSERT_TRUE(r) << row.params << r.error().text();
      EXPECT_EQ(r->at("frame_rate"), row.frame_rate);
      EXPECT_EQ(r->at("bit_depth"), row.bit_depth);
    }
    // Checked after refusals too. The last two rows pair a valid rate of 25 with a bad second
    // parameter and still expect 30, so nothing may be applied until all parameters have passed.
    EXPECT_EQ(frame_rate_label(s.session().frame_rate), row.frame_rate) << row.params;
  }

  // An empty name is a valid name, not a missing parameter.
  ASSERT_TRUE(e.execute("setup.session", {{"name", ""}, {"timecode_start", {{"seconds", 1}}}}));
  EXPECT_EQ(e.session().name, "");
  EXPECT_EQ(e.session().timecode_start, 48000);
}

TEST(SessionSetup, PreferencesAndReset) {
  model::Session s = model::default_session();
  // The selection and the selected tracks must survive the reset below; the stored value must not.
  s.edit.selection = {100, 200};
  s.edit.selected_tracks = {7};
  s.edit.values["midi.offset.7"] = 12;
  Engine e(s);
  Json prefs = *e.execute("setup.preferences", Json::object());
  // The count covers the fields of the edit state in the answer, so adding or removing one means
  // changing this number.
  EXPECT_EQ(prefs["edit"].size(), 42u);
  EXPECT_EQ(prefs["edit"]["flags"], Json({"view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                                          "view.marker.ruler_lines", "waveform.peak"}));
  EXPECT_EQ(prefs["edit"]["pre_roll"], 96000);
  EXPECT_EQ(e.snapshot(), e.saved_snapshot());  // a read

  // Three commands move the edit state away from its defaults, so the reset has more to undo than
  // the value stored above.
  ASSERT_TRUE(e.execute("view.ruler_all", Json::object()));
  ASSERT_TRUE(e.execute("options.click", Json::object()));
  ASSERT_TRUE(e.execute("view.zoom_set", {{"samples_per_px", 5}}));
  EXPECT_EQ(*e.execute("setup.reset_edit_state", Json::object()), Json::object());
  // The expected state is built from the defaults plus the two selections, so anything else that
  // outlived the reset would make the comparison fail.
  model::EditState want = model::EditState::make_default();
  want.selection = {100, 200};
  want.selected_tracks = {7};
  EXPECT_EQ(e.session().edit, want);
  // Neither the view and option changes nor the reset itself can be undone.
  EXPECT_TRUE(e.undo_stack().empty());
}
}  // namespace options_test
