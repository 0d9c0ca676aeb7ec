/*
 * Pins the default edit state and the rules for changing it. One test reads the record that
 * make_default builds; the next three start from a plain EditState and work on its flag set, its
 * map of named numbers and its check for non-finite floats. The last two feed text to the lenient
 * parsers for tools and edit modes and compare them with the strict lookups by stored name.
 */
#include "ostrel/model/edit_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace ostrel::model {
namespace edit_state_test {
namespace {

using timebase::GridValue;
using timebase::NoteValue;
using timebase::TimeFormat;

TEST(EditState, DefaultRecord) {
  EditState e = EditState::make_default();
  EXPECT_EQ(e.tool, Tool::Smart);
  EXPECT_EQ(e.edit_mode, EditMode::Slip);
  EXPECT_EQ(e.selection, (Range{0, 0}));
  EXPECT_TRUE(e.selected_tracks.empty() && e.selected_clips.empty() && e.selected_sources.empty());
  EXPECT_EQ(e.playhead, 0);
  EXPECT_EQ(e.grid, GridValue::note_value(NoteValue::Sixteenth, false, false));
  EXPECT_EQ(e.nudge, GridValue::seconds_value(1.0));
  EXPECT_TRUE(e.grid_lines);
  EXPECT_EQ(e.main_counter, TimeFormat::MinSecs);
  EXPECT_EQ(e.sub_counter, TimeFormat::Samples);
  EXPECT_EQ(e.zoom.samples_per_px, 1024.0);
  EXPECT_EQ(e.zoom.scroll, 0);
  EXPECT_EQ(e.zoom.waveform_zoom, 1.0f);
  EXPECT_EQ(e.zoom.presets, (std::array<double, 5>{64.0, 256.0, 1024.0, 4096.0, 16384.0}));
  EXPECT_FALSE(e.zoom_toggle.has_value());
  EXPECT_EQ(e.rulers, (std::vector<std::string>{"bars_beats", "min_secs", "tempo", "meter", "markers"}));
  EXPECT_TRUE(e.link_timeline_edit);
  EXPECT_FALSE(e.link_track_edit || e.insertion_follows_playback || e.loop_playback || e.pre_post_roll);
  EXPECT_EQ(e.pre_roll, 96000);
  EXPECT_EQ(e.post_roll, 96000);
  EXPECT_FALSE(e.tab_to_transient);
  EXPECT_TRUE(e.automation_follows_edit);
  EXPECT_FALSE(e.markers_follow_edit || e.layered_editing || e.mirrored_midi || e.click || e.countoff);
  EXPECT_EQ(e.countoff_bars, 2u);
  EXPECT_FALSE(e.midi_merge || e.loop_record || e.live_punch || e.pre_fader_metering);
  EXPECT_EQ(e.record_mode, "normal");
  EXPECT_EQ(e.scrolling, "page");
  EXPECT_EQ(e.solo_mode, "sip");
  EXPECT_TRUE(e.delay_compensation);
  EXPECT_EQ(e.keyboard_focus, "commands");
  EXPECT_EQ(e.timeline_selection, (Range{0, 0}));
  // Kept in byte order.
  EXPECT_EQ(std::vector<std::string>(e.flags.begin(), e.flags.end()),
            (std::vector<std::string>{"view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                                      "view.marker.ruler_lines", "waveform.peak"}));
  EXPECT_TRUE(e.values.empty());
  // Ties the factory to the member initialisers: the values pinned above also hold for a plain
  // EditState{}, which the tests below start from. A default changed in one place but not in the
  // other fails here.
  EXPECT_EQ(e, EditState{});
}

TEST(EditState, FlagsAreWholeStrings) {
  EditState e;
  EXPECT_TRUE(e.has_flag("waveform.peak"));
  EXPECT_FALSE(e.has_flag("WAVEFORM.PEAK"));
  // Three default flags begin with "view.clip", yet nothing matches, because a flag is compared as
  // a whole and not by prefix. The result tells whether something was removed, so the second
  // removal of the same flag below gives false.
  EXPECT_FALSE(e.remove_flag("view.clip"));
  EXPECT_EQ(e.flags.size(), 5u);
  EXPECT_TRUE(e.remove_flag("view.clip.name"));
  EXPECT_EQ(e.flags.size(), 4u);
  EXPECT_FALSE(e.remove_flag("view.clip.name"));

  // A flag has no key and value parts: the text before "=" does not find it.
  e.flags.insert("scrub.mode=jog");
  EXPECT_FALSE(e.remove_flag("scrub.mode"));
  EXPECT_TRUE(e.has_flag("scrub.mode=jog"));
}

TEST(EditState, SetValueRefusesNonFiniteNumbers) {
  EditState e;
  ASSERT_TRUE(e.set_value("feet_frames.start", 16.0));
  ASSERT_TRUE(e.set_value("feet_frames.start", 20.0));
  EXPECT_EQ(e.values.at("feet_frames.start"), 20.0);

  auto refused = e.set_value("click.level", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`click.level` must be a finite number");
  EXPECT_FALSE(e.set_value("click.level", -HUGE_VAL));
  // A refusal leaves no entry behind, so first_non_finite below still finds nothing.
  EXPECT_EQ(e.values.count("click.level"), 0u);
  EXPECT_FALSE(e.first_non_finite().has_value());
}

TEST(EditState, FirstNonFiniteNamesTheField) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    void (*spoil)(EditState&);
    const char* field;
  };
  // Each row spoils one field of a fresh state and expects its path: members joined by dots, a
  // list index in brackets, and a map key appended as it stands, so the key "x.y" gives
  // "values.x.y". A bad grid value is reported by its field name, "nudge", with no deeper part.
  const Case cases[] = {
      {[](EditState& e) { e.zoom.samples_per_px = kNaN; }, "zoom.samples_per_px"},
      {[](EditState& e) { e.zoom.waveform_zoom = INFINITY; }, "zoom.waveform_zoom"},
      {[](EditState& e) { e.zoom.presets[4] = kNaN; }, "zoom.presets[4]"},
      {[](EditState& e) { e.zoom_toggle = ZoomToggle{kNaN, 0, {}}; }, "zoom_toggle.samples_per_px"},
      {[](EditState& e) { e.nudge = GridValue::seconds_value(kNaN); }, "nudge"},
      {[](EditState& e) { e.values["x.y"] = -HUGE_VAL; }, "values.x.y"},
  };
  for (const Case& c : cases) {
    EditState e;
    c.spoil(e);
    EXPECT_EQ(e.first_non_finite(), c.field);
  }
}

// parse_tool ignores case but does not trim, so " zoom" and "smart " are refused, while
// tool_from_name wants the exact stored spelling.
TEST(Tool, ParseAndNames) {
  const std::pair<const char*, std::optional<Tool>> cases[] = {
      {"ZOOM", Tool::Zoom}, {"Smart", Tool::Smart}, {"pencil", Tool::Pencil}, {"Grabber", Tool::Grabber},
      {" zoom", std::nullopt}, {"zoom tool", std::nullopt}, {"smart ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, tool] : cases) EXPECT_EQ(parse_tool(text), tool) << '"' << text << '"';
  EXPECT_EQ(tool_from_name("Smart"), Tool::Smart);
  EXPECT_EQ(tool_from_name("smart"), std::nullopt);
  EXPECT_EQ(tool_name(Tool::Scrubber), "Scrubber");
}

// The two lookups are not interchangeable. edit_mode_from_name accepts "GridRelative" as the
// stored name, but parse_edit_mode refuses it and wants a form with an underscore, such as
// "grid_relative" or "rel_grid". In turn "grid" parses but is no stored name.
TEST(EditMode, ParseAndNames) {
  const std::pair<const char*, std::optional<EditMode>> cases[] = {
      {"Grid", EditMode::Grid},
      {"absolute_grid", EditMode::Grid},
      {"SHUFFLE", EditMode::Shuffle},
      {"grid_relative", EditMode::GridRelative},
      {"Rel_Grid", EditMode::GridRelative},
      {"relative_grid", EditMode::GridRelative},
      {"spot", EditMode::Spot},
      {"GridRelative", std::nullopt},
      {"", std::nullopt},
      {" slip", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_edit_mode(text), mode) << '"' << text << '"';
  EXPECT_EQ(edit_mode_from_name("GridRelative"), EditMode::GridRelative);
  EXPECT_EQ(edit_mode_from_name("grid"), std::nullopt);
}

}  // namespace
}  // namespace edit_state_test
}  // namespace ostrel::model
