/*
 * Checks the command registry as data and then through a live engine. The registry tests look at
 * row order, flags and menus, and at what each row's availability check answers for a given
 * session. The predicate test calls the shared require functions directly on sessions whose
 * selection is varied step by step. The listing test compares the JSON form of the registry with
 * the registry itself, and the last test executes each row on fresh engines. A check answers with
 * a value when the command may run and with an error text when it may not, and the tests compare
 * that text exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "ostrel/engine/listing.hpp"
#include "registry_rows.hpp"

namespace registry_test {

using namespace ostrel::engine;

namespace {

}  // namespace

TEST(Registry, OrderIdsAndFlags) {
  const auto& r = registry();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().id, "session.new");
  EXPECT_EQ(r.back().id, "view.zoom_toggle");
  // The views point into the ids held by the registry, so nothing is copied. The second member of
  // what insert returns is false when the id was there already, which is how a duplicate shows up.
  std::set<std::string_view> ids;
  for (const auto& s : r) {
    EXPECT_TRUE(ids.insert(s.id).second) << "duplicate id " << s.id;
    // Undoable implies journaled, so a row may be journaled without being undoable but not the
    // other way round. A viewport row may be neither.
    EXPECT_FALSE(s.undoable && !s.journaled) << s.id;
    EXPECT_FALSE(s.viewport && (s.journaled || s.undoable)) << s.id;
    EXPECT_NE(s.handler, nullptr) << s.id;
    EXPECT_NE(s.available, nullptr) << s.id;
  }
  // Relative order of the engine's own groups.
  const char* order[] = {"session.new",           "app.quit",           "edit.tab",
                         "session.audio_health",  "offline_fx.process", "edit.copy_audio_as_midi",
                         "clip.clear",            "event.time_ops_window", "event.retrospective_record",
                         "engine.clap_plugins",   "engine.vst3_plugins", "mix.insert_state",
                         "mix.instrument",        "mix.sampler_clear",  "view.zoom_toggle"};
  // The earlier id is checked for -1 first, because -1 is smaller than any real index and would
  // pass the order check unnoticed. The last id needs no such check: an index of -1 for it fails
  // the comparison.
  for (std::size_t i = 1; i < std::size(order); ++i) {
    ASSERT_GE(index_of(order[i - 1]), 0) << order[i - 1];
    EXPECT_LT(index_of(order[i - 1]), index_of(order[i])) << order[i - 1] << " before " << order[i];
  }

  // A shortcut of nullopt means the command has none. The menu is a path from the outer menu
  // inwards, so {"File", "Import"} is a submenu, and an empty path means the command sits in no
  // menu.
  struct Row {
    const char* id;
    const char* label;
    std::optional<std::string_view> shortcut;
    std::vector<std::string_view> menu;
    bool journaled, undoable;
  } rows[] = {
      {"session.save_as", "Save Session As...", "Cmd+Shift+S", {"File"}, true, false},
      {"file.import_audio", "Audio...", "Cmd+Shift+I", {"File", "Import"}, true, true},
      {"file.get_info", "Get Info...", std::nullopt, {"File"}, false, false},
      {"edit.copy_audio_as_midi", "Audio as MIDI", std::nullopt, {"Edit", "Copy Special"}, true, false},
      {"mix.insert_state", "Store Plugin State", std::nullopt, {}, false, false},
      {"event.identify_beat", "Identify Beat...", "Cmd+I", {"Event"}, true, true},
  };
  for (const auto& row : rows) {
    const CommandSpec* s = find_command(row.id);
    ASSERT_NE(s, nullptr) << row.id;
    EXPECT_EQ(s->label, row.label);
    EXPECT_EQ(s->shortcut, row.shortcut) << row.id;
    EXPECT_EQ(s->menu, row.menu) << row.id;
    EXPECT_EQ(s->journaled, row.journaled) << row.id;
    EXPECT_EQ(s->undoable, row.undoable) << row.id;
  }
}

TEST(Registry, CoreAvailabilityChecks) {
  Engine e(ostrel::model::default_session());
  struct {
    const char* id;
    const char* reason;  // null: available
  } rows[] = {
      {"session.new", nullptr},
      {"session.revert", "the session has not been saved"},
      {"file.bounce_stems", "the session has no tracks"},
      {"file.export_selected_tracks_as_session", "nothing is selected"},
      {"edit.copy_audio_as_midi", "make an edit selection first"},
      {"clip.clear", "select clips or files in the Clip List"},
      {"mix.instrument", "nothing is selected"},
  };
  for (const auto& row : rows) {
    auto ok = find_command(row.id)->available(e);
    if (row.reason) {
      // This has to stop the test, since the error may be read only when the check gave no value.
      ASSERT_FALSE(ok.has_value()) << row.id;
      EXPECT_EQ(ok.error(), row.reason) << row.id;
    } else {
      EXPECT_TRUE(ok.has_value()) << row.id;
    }
  }
  // Giving the engine a saved path is enough to turn the refusal of session.revert in the table
  // above into an approval. The test itself creates no file at that path.
  e.mark_saved(std::filesystem::path("/tmp/a.ostp"));
  EXPECT_TRUE(find_command("session.revert")->available(e).has_value());
}

TEST(Availability, SharedPredicates) {
  using ostrel::model::Session;
  Session s = ostrel::engine::testing::session_with_track();
  Engine e(s, ostrel::engine::testing::test_commands());
  EXPECT_TRUE(require_tracks(e).has_value());
  EXPECT_EQ(require_clipboard(e).error(), "the clipboard is empty");
  e.clipboard_mut().clips.emplace_back();  // one empty lane counts
  EXPECT_TRUE(require_clipboard(e).has_value());
  EXPECT_EQ(require_undo(e).error(), "nothing to undo");
  EXPECT_EQ(require_redo(e).error(), "nothing to redo");

  Session sel = s;
  sel.edit.selected_tracks = {sel.tracks[0].id};
  // Start and end are equal, so the range is empty. The selected track alone satisfies
  // require_selection, while require_edit_selection still refuses.
  sel.edit.selection = {100, 100};
  Engine e2(sel, ostrel::engine::testing::test_commands());
  EXPECT_TRUE(require_selection(e2).has_value());
  EXPECT_EQ(require_edit_selection(e2).error(), "make an edit selection first");
  sel.edit.selected_tracks.clear();
  // A selected clip counts as an edit selection even though the range is still empty and no track
  // is selected.
  sel.edit.selected_clips = {42};
  Engine e3(sel, ostrel::engine::testing::test_commands());
  EXPECT_TRUE(require_edit_selection(e3).has_value());
  sel.edit.selected_clips.clear();
  // With only a source selected, require_selection refuses: sources do not count as a selection
  // here.
  sel.edit.selected_sources = {7};
  Engine e4(sel, ostrel::engine::testing::test_commands());
  EXPECT_EQ(require_selection(e4).error(), "nothing is selected");
}

TEST(Listing, EntriesFiltersAndJsonForm) {
  Engine e(ostrel::model::default_session());
  Json all = list_commands(e, Json::object());
  ASSERT_EQ(all.size(), registry().size());
  EXPECT_EQ(list_commands(e, Json{{"filter", ""}}).size(), registry().size());
  // A filter that is not a string is ignored, not refused, so the whole registry comes back.
  EXPECT_EQ(list_commands(e, Json{{"filter", 5}}).size(), registry().size());

  // The text matches labels without regard to case. It cannot have matched the ids, which have a
  // dot and the words the other way round.
  Json saves = list_commands(e, Json{{"filter", "SAVE SESSION"}});
  std::vector<std::string> ids;
  for (const auto& x : saves) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"session.save", "session.save_as", "session.save_copy"}));

  // Here the id is what matches, since the label "Revert Session to Saved..." does not contain
  // this text. Labels and ids are both searched.
  Json revert = list_commands(e, Json{{"filter", "session.revert"}});
  ASSERT_EQ(revert.size(), 1u);
  // Comparing the dumped text fixes the form as well as the values: keys in alphabetical order,
  // the parameters as a string, and a missing shortcut as null instead of a left-out key.
  EXPECT_EQ(revert[0].dump(),
            R"({"disabled_reason":"the session has not been saved","enabled":false,"id":"session.revert",)"
            R"("label":"Revert Session to Saved...","menu":["File"],"params":"{}","shortcut":null})");
  Json stems = list_commands(e, Json{{"filter", "file.bounce_stems"}});
  // A command without a menu gives an empty array, not null.
  EXPECT_EQ(stems[0]["menu"], Json::array());
}

TEST(Robustness, EveryCommandSurvivesOddParameters) {
  // Every registered command, on an empty and a populated session, with
  // parameters that name nothing useful: never a crash, and a failure leaves
  // the session exactly as it was.
  std::vector<ostrel::model::Session> sessions{ostrel::model::default_session(),
                                               ostrel::engine::testing::session_with_track()};
  const Json params[] = {Json::object(), Json{{"track", nullptr}}, Json{{"clips", Json::array()}}};
  for (const auto& start : sessions) {
    for (const auto& spec : registry()) {
      for (const auto& p : params) {
        // A fresh engine for each call keeps the effects of one command from reaching the next, so
        // a failure can be traced to one id and one set of parameters.
        Engine e(start);
        SessionRef before = e.snapshot();
        auto r = e.execute(spec.id, p);
        if (!r) {
          EXPECT_EQ(e.snapshot(), before) << spec.id << " " << p.dump();
          // Refusing odd parameters is fine, but the refusal must not be of the Internal kind. A
          // command that succeeds is not examined further.
          EXPECT_NE(r.error().kind(), CommandError::Kind::Internal) << spec.id << ": " << r.error().text();
        }
      }
    }
  }
}
}  // namespace registry_test
