/*
 * Checks the view commands that switch display flags and rulers. Both live in the session's edit
 * state: flags as a set of dotted names, rulers as an ordered list. Commands either toggle one
 * entry, pick one of a group, or set a whole group at once, and they answer with the state that
 * results. Changes are journaled but do not reach the undo stack, and the flags query reads the
 * same state back without changing it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"

namespace view_more_test {

using namespace ostrel;
using namespace ostrel::engine;
using List = std::vector<std::string>;

namespace {

Engine fresh() { return Engine(model::default_session()); }

// Replaces the default rulers outright, so a test can start from unknown names, duplicates or an
// unusual order.
Engine with_rulers(List rulers) {
  model::Session s = model::default_session();
  s.edit.rulers = std::move(rulers);
  return Engine(std::move(s));
}

const List& rulers(const Engine& e) { return e.session().edit.rulers; }

}  // namespace

TEST(ViewOptions, TogglesChoicesAndGroupSets) {
  Engine e = fresh();
  // The clip name flag is on by default, so a call without a value turns it off.
  EXPECT_EQ(*e.execute("view.clip_name", Json::object()), Json({{"flag", "view.clip.name"}, {"value", false}}));
  EXPECT_EQ(*e.execute("view.clip_name", {{"value", 1}}), Json({{"flag", "view.clip.name"}, {"value", true}}));
  EXPECT_EQ(*e.execute("view.edit_io", {{"value", true}}), Json({{"flag", "edit_view.io"}, {"value", true}}));
  EXPECT_EQ(*e.execute("view.midi_editor_clip_effects", Json::object()),
            Json({{"flag", "view.lower_dock.midi_editor.clip_effects"}, {"value", true}}));
  // One journal entry for each of the four commands above.
  EXPECT_EQ(e.journal().size(), 4u);
  EXPECT_TRUE(e.undo_stack().empty());

  Engine c = fresh();
  ASSERT_TRUE(c.execute("view.clip_time_current", Json::object()));
  // The time flags are a choice, not a toggle: picking one turns it on even when `value` is false,
  // and turns off the one held before.
  EXPECT_EQ(*c.execute("view.clip_time_none", {{"value", false}}), Json({{"flag", "view.clip.time.none"}, {"value", true}}));
  // Collects by prefix instead of testing one name, so a leftover flag from an earlier choice
  // would fail the check.
  auto time_keys = [&] {
    List on;
    for (const auto& f : c.session().edit.flags) {
      if (f.starts_with("view.clip.time.")) on.push_back(f);
    }
    return on;
  };
  EXPECT_EQ(time_keys(), List{"view.clip.time.none"});
  ASSERT_TRUE(c.execute("view.clip_time_user", Json::object()));
  EXPECT_EQ(time_keys(), List{"view.clip.time.user"});
  // Power and peak exclude each other too, and peak is on by default.
  ASSERT_TRUE(c.execute("view.waveform_power", Json::object()));
  EXPECT_FALSE(c.session().edit.has_flag("waveform.peak"));
  EXPECT_TRUE(c.session().edit.has_flag("waveform.power"));

  Engine g = fresh();
  ASSERT_TRUE(g.execute("view.track_number", {{"value", true}}));
  ASSERT_TRUE(g.execute("view.edit_minimal", Json::object()));
  // The minimal set has switched the track number off. A string value is no error here, and the
  // flag ends up on.
  EXPECT_EQ(*g.execute("view.track_number", {{"value", "x"}}), Json({{"flag", "edit_view.track_number"}, {"value", true}}));
  // Run again, the minimal set clears the flag again; it does not toggle back to the earlier view.
  ASSERT_TRUE(g.execute("view.edit_minimal", Json::object()));
  EXPECT_FALSE(g.session().edit.has_flag("edit_view.track_number"));
  auto all = g.execute("view.edit_all", Json::object());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("value"), true);
  EXPECT_EQ(all->at("flags").size(), 14u);
  EXPECT_EQ(all->at("flags").front(), "edit_view.comments");
  EXPECT_EQ(all->at("flags").back(), "edit_view.track_number");
  EXPECT_TRUE(g.session().edit.has_flag("edit_view.track_number"));

  // `flags` lists the names the command acted on, not the ones that are on, so it is full although
  // `value` is false.
  Json none = *fresh().execute("view.expanded_sends_none", Json::object());
  EXPECT_EQ(none["value"], false);
  EXPECT_EQ(none["flags"], Json({"expanded_send.a", "expanded_send.b", "expanded_send.c", "expanded_send.d",
                                 "expanded_send.e", "expanded_send.f", "expanded_send.g", "expanded_send.h",
                                 "expanded_send.i", "expanded_send.j"}));
}

TEST(ViewOptions, RulerSetCommands) {
  Engine e = fresh();
  EXPECT_EQ(*e.execute("view.ruler_markers3", Json::object()), Json({{"ruler", "markers3"}, {"visible", true}}));
  EXPECT_EQ(rulers(e), (List{"bars_beats", "min_secs", "tempo", "meter", "markers", "markers3"}));
  // Hiding a ruler that is not shown succeeds and leaves the list alone.
  EXPECT_EQ(*e.execute("view.ruler_markers2", {{"visible", false}}), Json({{"ruler", "markers2"}, {"visible", false}}));
  EXPECT_EQ(rulers(e), (List{"bars_beats", "min_secs", "tempo", "meter", "markers", "markers3"}));

  // Showing a ruler sorts the whole list into the standard order and puts unknown names last, so
  // `older` moves from the front to the end.
  Engine odd = with_rulers({"older", "markers2", "bars_beats"});
  ASSERT_TRUE(odd.execute("view.ruler_timecode2", Json::object()));
  EXPECT_EQ(rulers(odd), (List{"bars_beats", "timecode2", "markers2", "older"}));
  Engine odd2 = with_rulers({"older", "markers2", "bars_beats"});
  // Without `visible` a shown ruler is toggled off. Removal keeps the order of the rest, so
  // `older` stays first here.
  ASSERT_TRUE(odd2.execute("view.ruler_markers2", Json::object()));
  EXPECT_EQ(rulers(odd2), (List{"older", "bars_beats"}));
  // Showing a ruler also drops duplicates: two `markers` become one.
  Engine twice = with_rulers({"markers", "markers"});
  ASSERT_TRUE(twice.execute("view.ruler_timecode2", Json::object()));
  EXPECT_EQ(rulers(twice), (List{"timecode2", "markers"}));

  Engine m = fresh();
  // Only `markers` is shown at first, so the group counts as incomplete and the call shows all
  // five. The next call finds all five and hides them, `markers` included.
  auto shown = m.execute("view.ruler_all_markers", Json::object());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("rulers"),
            Json({"bars_beats", "min_secs", "tempo", "meter", "markers", "markers2", "markers3", "markers4", "markers5"}));
  ASSERT_TRUE(m.execute("view.ruler_all_markers", Json::object()));
  EXPECT_EQ(rulers(m), (List{"bars_beats", "min_secs", "tempo", "meter"}));
  ASSERT_TRUE(m.execute("view.ruler_all_markers", {{"visible", false}}));
  EXPECT_EQ(rulers(m), (List{"bars_beats", "min_secs", "tempo", "meter"}));

  Engine all = with_rulers({"older", "tempo"});
  // Builds the full list afresh, so the unknown `older` is lost.
  ASSERT_TRUE(all.execute("view.ruler_all", Json::object()));
  EXPECT_EQ(rulers(all), (List{"bars_beats", "min_secs", "timecode", "timecode2", "feet_frames", "samples", "tempo",
                               "meter", "key", "chords", "markers", "markers2", "markers3", "markers4", "markers5"}));

  // The minimal set is the ruler matching the main counter, followed by the markers.
  struct {
    timebase::TimeFormat counter;
    List want;
  } minimal[] = {{timebase::TimeFormat::Samples, {"samples", "markers"}},
                 {timebase::TimeFormat::Timecode, {"timecode", "markers"}},
                 {timebase::TimeFormat::BarsBeats, {"bars_beats", "markers"}}};
  for (const auto& row : minimal) {
    model::Session s = model::default_session();
    s.edit.main_counter = row.counter;
    Engine e2(s);
    EXPECT_EQ(*e2.execute("view.ruler_minimal", Json::object()), Json({{"rulers", row.want}}));
  }
}

TEST(ViewOptions, FlagsQuery) {
  Engine e = fresh();
  // The prefix filters the flags only; the rulers come back in full.
  EXPECT_EQ(*e.execute("view.flags", {{"prefix", "view.clip.time."}}),
            Json({{"flags", Json::array()}, {"rulers", {"bars_beats", "min_secs", "tempo", "meter", "markers"}}}));
  // A prefix that is not a string filters nothing, so the default flags all appear, in sorted
  // order.
  Json all = *e.execute("view.flags", {{"prefix", 3}});
  EXPECT_EQ(all["flags"], Json({"view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                                "view.marker.ruler_lines", "waveform.peak"}));
  // This setting is kept as a flag of the form key=value, so a flag query can find it.
  ASSERT_TRUE(e.execute("setup.transcription_settings", {{"language", "fr"}}));
  EXPECT_EQ(e.execute("view.flags", {{"prefix", "transcription"}})->at("flags"),
            Json::array({"transcription.language=fr"}));
  // Taken after the settings command, so the comparison covers the query alone.
  std::size_t journal = e.journal().size();
  SessionRef before = e.snapshot();
  ASSERT_TRUE(e.execute("view.flags", Json::object()));
  EXPECT_EQ(e.snapshot(), before);
  EXPECT_EQ(e.journal().size(), journal);
}
}  // namespace view_more_test
