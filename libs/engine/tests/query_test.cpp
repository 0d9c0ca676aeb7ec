/*
 * Checks the commands that report on the engine without changing it, and the menu catalogue behind
 * the parity report. Most command tests build an Engine on a prepared session, call execute with
 * JSON parameters, and compare the JSON result or the exact error text. The menu tests call the
 * lookup and the report directly, with hand-made command tables or the real registry. The two
 * halves meet in the parity counts, where each line of the menu list must be either implemented or
 * missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>

#include "engine_fixture.hpp"
#include "inspect_fixture.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "registry_rows.hpp"

namespace query_test {

using namespace ostrel;
using namespace ostrel::engine;

namespace {

constexpr const char* kQueryIds[] = {"session.inspect", "engine.commands", "engine.history", "engine.plugins",
                                     "engine.parity",   "track.inspect",   "clip.inspect",   "session.format_time"};

// A success turns into fixed text, so a comparison with an expected message fails readably and
// error() is not asked of a result that has none.
std::string error_text(const CommandResult& r) { return r ? std::string("(success)") : r.error().text(); }

// The menu levels are stored as views and not copied, so callers must pass text that outlives the
// spec; the tests use literals.
CommandSpec labelled(std::string_view id, std::string_view label, std::vector<std::string_view> menu) {
  CommandSpec s;
  s.id = id;
  s.label = label;
  s.menu = std::move(menu);
  s.available = &always_available;
  return s;
}

}  // namespace

TEST(QueryGroup, RegisteredInPlaceWithoutFlags) {
  const char* order[] = {"session.inspect", "track.inspect",  "clip.inspect",  "engine.commands",
                         "engine.history",  "engine.plugins", "engine.parity", "session.format_time"};
  const auto first = index_of("session.inspect");
  // Position 0 is excluded too, because the next line reads the entry just before the group.
  ASSERT_GT(first, 0);
  EXPECT_EQ(registry()[static_cast<std::size_t>(first - 1)].id, "edit.tab");
  for (std::size_t i = 0; i < std::size(order); ++i) {
    const CommandSpec& s = registry()[static_cast<std::size_t>(first) + i];
    EXPECT_EQ(s.id, order[i]);
    EXPECT_FALSE(s.journaled || s.undoable || s.viewport || s.shortcut) << s.id;
  }
  // With a fixed neighbour on both sides, the eight commands must stand together, with nothing
  // added in between.
  EXPECT_EQ(registry()[static_cast<std::size_t>(first) + std::size(order)].id, "session.audio_health");
  EXPECT_EQ(find_command("engine.history")->menu, (std::vector<std::string_view>{"Window"}));
  EXPECT_EQ(find_command("session.format_time")->params,
            "{at: samples, format?: bars_beats|min_secs|timecode|feet_frames|samples}");
  EXPECT_EQ(find_command("session.inspect")->label, "Inspect Session");
}

TEST(QueryGroup, QueriesLeaveNoTraceOnSuccess) {
  Engine e(engine::testing::inspected_session());
  const auto clip = e.session().tracks[0].playlists[0].clips[0].id;
  SessionRef before = e.snapshot();
  for (const char* id : kQueryIds) {
    // One parameter object serves all the queries: each reads the keys it knows, and the extra
    // ones must not cause an error.
    Json p = Json{{"track", "Vox"}, {"clip", clip}, {"at", 48000}, {"detail", "full"}};
    auto r = e.execute(id, p);
    EXPECT_TRUE(r) << id << ": " << error_text(r);
  }
  EXPECT_EQ(e.snapshot(), before);
  EXPECT_TRUE(e.journal().empty());
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_FALSE(e.is_dirty());
}

TEST(QueryCommands, SessionInspectDetail) {
  Engine e(engine::testing::inspected_session());
  auto full = e.execute("session.inspect", Json{{"detail", "full"}});
  // Only the exact text "full" selects the long form. "FULL" gives the summary, in which the
  // automation points are reduced to their number, 2.
  auto summary = e.execute("session.inspect", Json{{"detail", "FULL"}});
  auto plain = e.execute("session.inspect", Json::array());
  ASSERT_TRUE(full && summary && plain);
  EXPECT_TRUE((*full)["tracks"][0]["automation"][0]["points"].is_array());
  EXPECT_EQ((*summary)["tracks"][0]["automation"][0]["points"], 2);
  // Parameters that are not an object, here an array, act as if no detail were given.
  EXPECT_EQ(*plain, *summary);
}

TEST(QueryCommands, TrackInspect) {
  Engine e(engine::testing::inspected_session());
  auto by_name = e.execute("track.inspect", Json{{"track", "Keys"}});
  ASSERT_TRUE(by_name) << error_text(by_name);
  EXPECT_EQ((*by_name)["id"], e.session().tracks[1].id);
  EXPECT_TRUE((*by_name)["inserts"].is_array());
  auto by_id = e.execute("track.inspect", Json{{"track", e.session().tracks[0].id}});
  ASSERT_TRUE(by_id);
  EXPECT_TRUE((*by_id)["inserts"][0]["params"].is_object());  // always the full form

  struct {
    Json params;
    const char* error;
  } rows[] = {
      {Json::object(), "bad parameters for `track.inspect`: `track` required"},
      {Json{{"track", "Nobody"}}, "bad parameters for `track.inspect`: no track named `Nobody`"},
      {Json{{"track", 987654}}, "bad parameters for `track.inspect`: no track with id 987654"},
      {Json{{"track", 1.5}}, "bad parameters for `track.inspect`: `track` must be a track id or name"},
  };
  // A missing track, an unknown name, an unknown id and a wrong type each have their own message.
  // 1.5 is refused for its type and not rounded to an id.
  for (const auto& row : rows) EXPECT_EQ(error_text(e.execute("track.inspect", row.params)), row.error);

  // In a session without tracks, leaving out `track` reports that the command is unavailable. A
  // given id is still looked up, so the second call gets the message about that id.
  Engine empty(model::default_session());
  EXPECT_EQ(error_text(empty.execute("track.inspect", Json::object())),
            "`track.inspect` is not available: the session has no tracks");
  EXPECT_EQ(error_text(empty.execute("track.inspect", Json{{"track", 1}})),
            "bad parameters for `track.inspect`: no track with id 1");
}

TEST(QueryCommands, ClipInspect) {
  Engine e(engine::testing::inspected_session());
  const auto& clip = e.session().tracks[1].playlists[0].clips[0];
  auto r = e.execute("clip.inspect", Json{{"clip", clip.id}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["track"], e.session().tracks[1].id);
  EXPECT_EQ((*r)["note_list"].size(), 2u);

  // The id has to be a JSON integer that isn't negative: text, -1 and even 1.0 are treated as if
  // no id were given. The array holds a valid id but isn't an object, so it fails in the same way.
  const Json bad[] = {Json::object(), Json{{"clip", std::to_string(clip.id)}}, Json{{"clip", -1}}, Json{{"clip", 1.0}},
                      Json::array({clip.id})};
  for (const auto& p : bad) {
    EXPECT_EQ(error_text(e.execute("clip.inspect", p)), "bad parameters for `clip.inspect`: `clip` id required")
        << p.dump();
  }
  // A well-formed id that matches no clip gets a different message from a malformed one.
  EXPECT_EQ(error_text(e.execute("clip.inspect", Json{{"clip", 123456}})),
            "bad parameters for `clip.inspect`: no such clip");
}

TEST(QueryCommands, CommandListing) {
  Engine e(model::default_session());
  auto all = e.execute("engine.commands", Json::object());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), registry().size());
  // An empty filter hides nothing and gives the same count as no filter.
  EXPECT_EQ(e.execute("engine.commands", Json{{"filter", ""}})->size(), registry().size());

  auto zoom = e.execute("engine.commands", Json{{"filter", "ZOOM"}});
  ASSERT_TRUE(zoom);
  // The expected number is counted here from the registry, so the test still holds when commands
  // are added. A match in either the id or the label is enough, and the filter's upper case must
  // not matter.
  std::size_t expected = 0;
  for (const auto& s : registry()) {
    std::string label(s.label);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can have.
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s.id.find("zoom") != std::string_view::npos || label.find("zoom") != std::string::npos) ++expected;
  }
  // Without this, a filter that finds nothing would pass with 0 equal to 0.
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(zoom->size(), expected);

  auto inspect = e.execute("engine.commands", Json{{"filter", "track.inspect"}});
  ASSERT_TRUE(inspect);
  ASSERT_EQ(inspect->size(), 1u);
  // Commands that can't run now are listed as well. The default session has no tracks, so this one
  // carries the reason with it.
  EXPECT_EQ((*inspect)[0]["enabled"], false);
  EXPECT_EQ((*inspect)[0]["disabled_reason"], "the session has no tracks");
  EXPECT_EQ((*inspect)[0]["params"], "{track}");
}

TEST(QueryCommands, History) {
  Engine e(engine::testing::session_with_track());
  auto fresh = e.execute("engine.history", Json::object());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dump(), R"({"can_redo":false,"undo":[]})");

  for (const char* label : {"First", "Second"}) {
    // The snapshot has to be taken before the name changes, because push_undo stores it as the
    // state to go back to.
    SessionRef before = e.snapshot();
    e.session_mut().name = label;
    e.push_undo(label, before);
  }
  ASSERT_TRUE(e.undo());
  auto after = e.execute("engine.history", Json::object());
  ASSERT_TRUE(after);
  // Undoing takes "Second" off the list and makes redo possible, while "First" can still be
  // undone. Comparing the dumped text also fixes the set of keys.
  EXPECT_EQ(after->dump(), R"({"can_redo":true,"undo":["First"]})");
}

TEST(QueryCommands, BuiltinPlugins) {
  Engine e(model::default_session());
  auto r = e.execute("engine.plugins", Json::object());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), dsp::kBuiltinPluginCount);
  for (std::size_t i = 0; i < r->size(); ++i) {
    const Json& p = (*r)[i];
    // Entries are matched by index, so the result must keep the order of the built-in table.
    const auto& d = dsp::BUILTIN_PLUGINS[i];
    EXPECT_EQ(p["id"], std::string(d.id));
    EXPECT_EQ(p["params"].size(), d.params.size());
    EXPECT_EQ(p.size(), 5u);  // category, id, instrument, name, params
    EXPECT_EQ(p["category"], std::string(dsp::category_text(d.category)));
  }
  const auto* eq = std::find_if(dsp::BUILTIN_PLUGINS.begin(), dsp::BUILTIN_PLUGINS.end(),
                                [](const auto& d) { return d.category == dsp::PluginCategory::Eq; });
  // The category text is "EQ" in capitals, unlike the enumerator's name. The check is skipped if
  // the table has no such plug-in.
  if (eq != dsp::BUILTIN_PLUGINS.end()) {
    EXPECT_EQ((*r)[static_cast<std::size_t>(eq - dsp::BUILTIN_PLUGINS.begin())]["category"], "EQ");
  }
}

TEST(QueryCommands, FormatTime) {
  model::Session s = model::default_session();
  // The main counter is the fallback format. Setting it to samples makes the fallback easy to see:
  // the position comes back as a bare number.
  s.edit.main_counter = timebase::TimeFormat::Samples;
  Engine e(s);
  auto text = [&](Json p) {
    auto r = e.execute("session.format_time", p);
    return r ? (*r)["text"].get<std::string>() : r.error().text();
  };
  // An unknown format name and a format that isn't text both fall back to the main counter and
  // raise no error.
  EXPECT_EQ(text(Json{{"at", 48000}, {"format", "no such format"}}), "48000");
  EXPECT_EQ(text(Json{{"at", 48000}, {"format", 7}}), "48000");
  // A missing `at` counts as position 0.
  EXPECT_EQ(text(Json::object()), "0");
  EXPECT_EQ(text(Json{{"at", 48000}, {"format", "min_secs"}}), s.format_position(48000, timebase::TimeFormat::MinSecs));
  // 2 seconds at 48000 samples a second are 96000.
  EXPECT_EQ(text(Json{{"at", Json{{"seconds", 2}}}, {"format", "SAMPLES"}}), "96000");
  // A wrong position, unlike a wrong format, is an error. Text that can't be parsed is quoted in
  // the message, while a value of the wrong type gets the list of accepted forms.
  EXPECT_EQ(text(Json{{"at", "nonsense"}}),
            "bad parameters for `session.format_time`: cannot parse position `nonsense`");
  EXPECT_EQ(text(Json{{"at", true}}),
            "bad parameters for `session.format_time`: `at` must be samples, {seconds}, or a time string");
}

TEST(QueryCommands, ParityReport) {
  Engine e(model::default_session());
  auto r = e.execute("engine.parity", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["total"], 512);
  const Json& per_menu = (*r)["per_menu"];
  ASSERT_EQ(per_menu.size(), 10u);
  std::uint64_t sum = 0;
  std::vector<std::string> menus;
  for (const auto& m : per_menu) {
    sum += m["total"].get<std::uint64_t>();
    menus.push_back(m["menu"]);
  }
  // The menus must add up to the total, so no line is lost or counted under two menus.
  EXPECT_EQ(sum, 512u);
  // std::string compares bytes, so the menus come in the order of their UTF-8 bytes and not in
  // that of the menu bar.
  EXPECT_TRUE(std::is_sorted(menus.begin(), menus.end()));
  // Each line is on one side only: what isn't implemented is listed as missing.
  EXPECT_EQ((*r)["implemented"].get<std::uint64_t>() + (*r)["missing"].size(), 512u);
}

TEST(MenuCatalogue, ShapeOfTheList) {
  auto lines = menu_list_lines();
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines[0], "文件 > New...");
  EXPECT_EQ(lines[1], "文件 > Open > Session...");
  // The text ends in a newline, yet there are exactly 512 lines, so the split must not add an
  // empty one at the end.
  EXPECT_TRUE(MENU_LIST.ends_with("窗口 > System Usage\n"));
  std::map<std::string_view, int> per_menu;
  std::map<std::size_t, int> per_depth;
  for (auto line : lines) {
    ++per_menu[line.substr(0, line.find(" > "))];
    std::size_t levels = 1;
    // The depth is the number of separators plus one. Moving on by 3 steps over the separator just
    // found; "文件 > Open > Session..." has two and so three levels.
    for (auto at = line.find(" > "); at != std::string_view::npos; at = line.find(" > ", at + 3)) ++levels;
    ++per_depth[levels];
  }
  EXPECT_EQ(per_menu, (std::map<std::string_view, int>{{"文件", 30},
                                                       {"编辑", 98},
                                                       {"视图", 112},
                                                       {"音轨", 71},
                                                       {"剪辑", 29},
                                                       {"事件", 32},
                                                       {"离线效果", 28},
                                                       {"选项", 41},
                                                       {"设置", 19},
                                                       {"窗口", 52}}));
  // Both tables add up to 512: here 166 + 343 + 2 + 1.
  EXPECT_EQ(per_depth, (std::map<std::size_t, int>{{2, 166}, {3, 343}, {4, 2}, {5, 1}}));
  // Every fixed binding names a line of the list.
  for (const auto& b : MENU_COMMAND_BINDINGS) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), b.path), lines.end()) << b.path;
  }
}

// Decision (menu lookup): top-level names map through the fixed Chinese-English pairs.
TEST(MenuCatalogue, AliasLookup) {
  // A small table in place of the registry, with top levels in English, in Chinese, or absent, so
  // that each way of matching has a command of its own.
  const std::vector<CommandSpec> commands{
      labelled("edit.undo", "Undo", {"Edit"}),
      labelled("window.mix", "Mix", {"窗口"}),
      labelled("app.top", "Sign In", {}),
      labelled("file.info", "Get Info...", {"文件"}),
      labelled("track.new", "New...", {"Track"}),
      labelled("edit.trim_start", "Start to Insertion", {"Edit", "Trim"}),
      labelled("fx.gain", "Gain", {"Offline", "Other"}),
  };
  // The first two rows use paths that the built-in bindings also claim and must lose to them. The
  // third competes only with the registry and must win.
  const MenuBinding extra[] = {{"音轨 > Change Track Width > 5.1", "gui.width"},
                               {"编辑 > Can't Undo", "gui.undo"},
                               {"音轨 > New...", "gui.new"}};
  auto find = [&](std::string_view path) {
    auto id = menu_alias_table(path, extra, commands);
    return id ? std::string(*id) : std::string("-");
  };
  // Beyond the order of the tables, the cases fix how strict the match is. Case, a doubled space,
  // a missing level and an extra level each make it fail, and only the top level is translated. A
  // command without a menu is found by its bare label and not under 文件.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"编辑 > Can't Undo", "edit.undo"},  // the fixed table wins over extras
      {"Track > Change Track Width > 5.1", "track.change_width"},
      // The track-width rows come before extras, with the menu bar's name paired to theirs.
      {"音轨 > Change Track Width > 5.1", "track.change_width"},
      {"音轨 > New...", "gui.new"},  // extras before the registry
      {"Track > New...", "track.new"},
      {"编辑 > Trim > Start to Insertion", "edit.trim_start"},
      {"剪辑 > Trim > Start to Insertion", "-"},
      {"编辑 > Trim > start to Insertion", "-"},
      {"离线效果 > Other > Gain", "-"},  // no English counterpart of this menu
      {"窗口 > Mix", "window.mix"},
      {"窗口 > mix", "-"},
      {"窗口 >  Mix", "-"},
      {"Sign In", "app.top"},
      {"文件 > Sign In", "-"},
      {"文件 > Get Info...", "file.info"},
      {"窗口 > Mix > Extra", "-"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(find(path), id) << path;
}

TEST(MenuCatalogue, RegistryResolvesTheMenuBarsChineseTopLevels) {
  auto find = [](std::string_view path) {
    // Called without a command table, the lookup uses the real registry, and the empty list means
    // no extra bindings.
    auto id = menu_alias_table(path, {});
    return id ? std::string(*id) : std::string("-");
  };
  EXPECT_EQ(find("音轨 > New..."), "track.new");
  EXPECT_EQ(find("音轨 > Duplicate..."), "track.duplicate");
  EXPECT_EQ(find("音轨 > Change Track Width > 5.1"), "track.change_width");
  EXPECT_EQ(find("编辑 > Can't Undo"), "edit.undo");
  EXPECT_EQ(find("文件 > Sign In"), "-");
  // Every registered command with a menu path is reachable from the menu bar's spelling.
  std::size_t resolved = 0;
  // has_value() is a bool and adds 1 for each line that finds a command. The report must reach the
  // same number, so it has to use the same lookup rules.
  for (auto line : menu_list_lines()) resolved += menu_alias_table(line, {}).has_value();
  Json report = parity_report({});
  EXPECT_EQ(report["implemented"].get<std::size_t>(), resolved);
  // Without the pairing only the 51 alias rows resolved.
  EXPECT_GT(resolved, 350u);
}

TEST(MenuCatalogue, ParityCounts) {
  // Nothing registered: even the fixed bindings do not count.
  Json none = parity_report({}, std::span<const CommandSpec>{});
  EXPECT_EQ(none["implemented"], 0);
  EXPECT_EQ(none["percent"], 0.0);
  EXPECT_EQ(none["missing"].size(), 512u);
  EXPECT_EQ(none["missing"][0], "文件 > New...");
  std::vector<std::string> order;
  for (const auto& m : none["per_menu"]) order.push_back(m["menu"]);
  // The order follows the bytes again: 事件 comes first and 音轨 last, although 文件 opens the menu
  // list.
  EXPECT_EQ(order, (std::vector<std::string>{"事件", "剪辑", "文件", "离线效果", "窗口", "编辑", "视图", "设置", "选项",
                                             "音轨"}));

  auto lines = menu_list_lines();
  std::vector<MenuBinding> first300;
  for (std::size_t i = 0; i < 300; ++i) first300.push_back({lines[i], "gui.any"});
  // Extra bindings count even though no command is registered, unlike the fixed ones above.
  Json part = parity_report(first300, std::span<const CommandSpec>{});
  EXPECT_EQ(part["implemented"], 300);
  // 300 / 512 is 58.59375 percent, rounded to one decimal.
  EXPECT_EQ(part["percent"], 58.6);
  EXPECT_EQ(part["missing"].size(), 212u);
  // Missing lines keep the order of the list, so the first one is the line just behind the 300
  // bound ones.
  EXPECT_EQ(part["missing"][0], std::string(lines[300]));

  std::vector<MenuBinding> every;
  for (auto l : lines) every.push_back({l, "gui.any"});
  Json all = parity_report(every, std::span<const CommandSpec>{});
  EXPECT_EQ(all["percent"], 100.0);
  // With nothing missing the report still holds an empty array and not null.
  EXPECT_EQ(all["missing"], Json::array());

  // A fixed binding counts once its command is registered.
  const std::vector<CommandSpec> undo{labelled("edit.undo", "Undo", {"Edit"})};
  // The line that counts is "编辑 > Can't Undo", which the fixed table binds to edit.undo.
  Json one = parity_report({}, undo);
  EXPECT_EQ(one["implemented"], 1);
  // The row is searched by name, so the check doesn't depend on where 编辑 falls in the sorted list.
  for (const auto& m : one["per_menu"]) {
    if (m["menu"] == "编辑") {
      EXPECT_EQ(m.dump(), R"({"implemented":1,"menu":"编辑","total":98})");
    }
  }
}
}  // namespace query_test
