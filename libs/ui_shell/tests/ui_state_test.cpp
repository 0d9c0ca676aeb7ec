/*
 * Checks how the UI state is written, read back and changed by commands, using whole texts and
 * exact error messages. The state has two serial forms: a text in declaration order made for the
 * settings file, and a JSON value with sorted keys that commands answer with. The first tests pin
 * both forms and what reading accepts, refuses or fills with defaults. The later ones call the
 * commands on a state in memory and check that a refused request leaves it as it was. Tests that
 * need an otherwise refused state assign its fields directly, because the commands check what they
 * are given.
 */
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/file_access.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace ui_state_test {
namespace {

using namespace test;

// Gives the declaration-order text of the complete state, including the window list and status
// line that settings_text blanks.
std::string write(const UiState& s) {
  std::string out;
  s.write_json(out);
  return out;
}

// Folds success and failure into one string, so a table row can expect either "ok" or the exact
// message.
std::string read_error(const std::string& text) {
  auto r = ui_state_from_value(parse(text));
  return r ? std::string("ok") : r.error().display();
}

// The expected key order, written out by hand so that it does not follow a change in the state by
// itself. A key added, removed or moved there has to be changed here too, and the array form
// depends on the same positions.
const std::vector<std::string> kKeys = {
    "recent_sessions", "docking", "mix_docking", "window", "show_tracks_list", "show_clip_list",
    "show_transport", "show_memory_locations", "show_big_counter", "show_undo_history",
    "show_session_info", "show_audio_health", "show_about", "show_midi_editor", "show_panorama",
    "narrow_mix", "mix_views", "edit_views", "track_tint", "plugin_windows", "offline_fx", "status",
    "show_automation", "show_color_palette", "show_disk_usage", "show_system_usage",
    "show_task_manager", "show_metadata", "show_event_list", "show_midi_keyboard", "show_workspace",
    "show_configurations", "show_playback_engine", "audio", "mix_separate", "show_io_setup",
    "show_shortcuts", "show_clip_effects", "show_beat_mapper", "show_tempo_ops", "show_time_ops",
    "show_midi_ops", "show_rtp", "show_score", "show_search", "show_video", "show_video_panorama",
    "video_burn_in", "workspace_dir", "configurations", "theme", "window_size", "window_maximized",
    "ui_scale"};

TEST(UiStateFile, DefaultIsWrittenByteExactlyAndReadsBack) {
  const std::string golden = read_text(data_dir() / "default_ui.json");
  // Stops at once on an empty expected text, which would otherwise show up as a confusing mismatch
  // below.
  ASSERT_FALSE(golden.empty());
  const std::string text = write(UiState{});
  EXPECT_EQ(text, golden);
  // Both writers agree here because a default state has no plugin windows and no status, the two
  // values settings_text blanks.
  EXPECT_EQ(settings_text(UiState{}), golden);
  auto back = ui_state_from_value(parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, UiState{});
}

TEST(UiStateFile, JqSeesTheKeysInDeclarationOrder) {
  OSTREL_REQUIRE_TOOL("jq");
  TempDir dir;
  auto file = dir.path() / "ui.json";
  write_text(file, write(UiState{}));
  // jq's plain `keys` would sort the names and hide the order under test; `keys_unsorted` gives
  // them as they stand in the file. With -r they come without quotes, one to a line.
  std::string cmd = "jq -r 'keys_unsorted[]' '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> keys;
  char line[256];
  // fgets keeps the line break, which is stripped below so that the names compare equal. The
  // buffer takes up to 255 characters at a time, far more than a key needs.
  while (std::fgets(line, sizeof line, pipe)) {
    std::string k(line);
    if (!k.empty() && k.back() == '\n') k.pop_back();
    keys.push_back(k);
  }
  // The exit status is known once the pipe is closed. A zero shows that jq accepted the text, so a
  // short list cannot be blamed on a parse failure.
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(keys.size(), kUiStateKeyCount);
  EXPECT_EQ(keys, kKeys);
}

TEST(UiStateFile, WriterDetails) {
  UiState s;
  // The second slot is written as 18446744073709551615, the largest unsigned 64-bit number. It has
  // to go out as an unsigned integer: a signed form would read -1, and reading refuses negative
  // slots.
  s.plugin_windows = {{7, 2}, {9, kInstrumentSlot}};
  s.status = "no such clip";
  s.recent_sessions = {"C:\\Sessions\\Ünïcode.ostp"};
  // The float nearest to 1.1 is about 1.10000002. The file shows the short form 1.1, while the
  // value form, which holds doubles, shows the widened digits.
  s.ui_scale = 1.1f;
  s.offline_fx = "Gain";
  s.audio.sample_rate = 48000;
  const std::string direct = write(s);
  EXPECT_NE(direct.find("\"plugin_windows\": [\n    [\n      7,\n      2\n    ],\n    [\n      9,\n"
                        "      18446744073709551615\n    ]\n  ]"),
            std::string::npos);
  EXPECT_NE(direct.find("\"status\": \"no such clip\""), std::string::npos);
  EXPECT_NE(direct.find("\"C:\\\\Sessions\\\\Ünïcode.ostp\""), std::string::npos);
  // The closing brace in the pattern also proves that this is the last key, with no comma after
  // it.
  EXPECT_NE(direct.find("\"ui_scale\": 1.1\n}"), std::string::npos);
  EXPECT_NE(direct.find("\"sample_rate\": 48000,"), std::string::npos);

  // The keys stay in the stored text and just their values are emptied, so the file keeps its full
  // set of keys.
  const std::string stored = settings_text(s);
  EXPECT_NE(stored.find("\"plugin_windows\": [],"), std::string::npos);
  EXPECT_NE(stored.find("\"status\": \"\","), std::string::npos);
  EXPECT_TRUE(s.status == "no such clip") << "the state in memory is not touched";

  // The value form widens floats and sorts keys.
  const std::string value_text = json::to_text(s.to_json_value());
  EXPECT_NE(value_text.find("\"ui_scale\":1.100000023841858"), std::string::npos);
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix. It shows the sorted order and that unset audio fields are written as null.
  EXPECT_EQ(value_text.rfind("{\"audio\":{\"buffer_size\":null,\"input\":null,\"output\":null,"
                             "\"sample_rate\":48000,\"system\":null},\"configurations\":[]",
                             0),
            0u);
  // Widening loses nothing: the double narrows back to the same float, so even ui_scale compares
  // equal.
  auto back = ui_state_from_value(s.to_json_value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(UiStateFile, ConfigurationsStoreSortedValues) {
  UiState s;
  s.theme = ThemeMode::Light;
  ASSERT_TRUE(add_configuration(s));
  ASSERT_TRUE(add_configuration(s));
  ASSERT_EQ(s.configurations.size(), 2u);
  EXPECT_EQ(s.configurations[1].first, "Configuration 2");
  // The second configuration was saved while the first was already in the list. Had it taken the
  // list along, each further save would hold copies of all earlier ones.
  EXPECT_TRUE(s.configurations[1].second.get()["configurations"].empty()) << "entries never nest";
  const std::string text = write(s);
  // The stored value keeps its sorted keys inside the declaration-order file.
  auto at = text.find("\"Configuration 1\",\n      {\n        \"audio\": {\n          \"buffer_size\"");
  EXPECT_NE(at, std::string::npos);
  auto back = ui_state_from_value(parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  s.theme = ThemeMode::Dark;
  s.show_about = true;
  // Replaces the saved value with one of two keys, to show that a recall works from a partial
  // configuration. Both flags it names differ from or confirm the state visibly: show_about was
  // just set to true and must go back to false.
  s.configurations[0].second = StoredValue(parse(R"({"show_about": false, "show_score": true})"));
  EXPECT_EQ(recall_configuration(s, 0), RecallOutcome::Applied);
  EXPECT_TRUE(s.show_score);
  EXPECT_FALSE(s.show_about);
  EXPECT_EQ(s.theme, ThemeMode::Dark) << "the theme stays";
  EXPECT_TRUE(s.show_configurations);
  // The recalled value has no configurations of its own. Taking that over as an empty list would
  // delete every saved entry on the first recall.
  EXPECT_EQ(s.configurations.size(), 2u);

  UiState before = s;
  s.configurations[1].second = StoredValue(parse(R"({"show_about": 3})"));
  // The copy is taken after the configuration is swapped, so the comparison below shows what the
  // recall alone did.
  before = s;
  EXPECT_EQ(recall_configuration(s, 1), RecallOutcome::Unreadable);
  EXPECT_EQ(s, before);
  // An empty object does read as a layout, so this passes the reading step and fails the check of
  // which panels the Mix window may hold. The outcome is Refused rather than Unreadable, and the
  // reason lands in the status line.
  s.configurations[1].second = StoredValue(parse(R"({"mix_docking": {}})"));
  EXPECT_EQ(recall_configuration(s, 1), RecallOutcome::Refused);
  EXPECT_EQ(s.status, "Window configuration could not be restored: Clips and MIDI panels belong to "
                      "the Edit window");
}

TEST(UiStateRead, ErrorsAndDefaults) {
  // Unknown keys are skipped whatever they hold, and names are case-sensitive. Integers pass for
  // floats, but 3.0 does not pass for an integer. With two bad keys the first in sorted order is
  // reported, so `audio` comes before `show_about`. A bad value inside a saved configuration is
  // accepted here, since it is not interpreted until it is recalled.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"Show_about": {"x": [1]}, "bogus": 5})", "ok"},
      {R"({"show_about": null})", "invalid type: null, expected a boolean"},
      {R"({"show_about": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"show_about": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"track_tint": 1})", "ok"},
      {R"({"ui_scale": null})", "invalid type: null, expected f32"},
      {R"({"ui_scale": 1e39})", "invalid value: floating point `1.0e39`, expected f32"},
      {R"({"offline_fx": null})", "ok"},
      {R"({"status": null})", "invalid type: null, expected a string"},
      {R"({"window_size": [1]})", "invalid length 1, expected an array of length 2"},
      {R"({"window_size": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"window_size": 7})", "invalid type: integer `7`, expected an array of length 2"},
      {R"({"plugin_windows": [[3, 1]]})", "ok"},
      {R"({"plugin_windows": [[3, -1]]})", "invalid value: integer `-1`, expected usize"},
      {R"({"plugin_windows": [[3.0, 1]]})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"plugin_windows": [[3]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"plugin_windows": [3]})", "invalid type: integer `3`, expected a tuple of size 2"},
      {R"({"plugin_windows": {}})", "invalid type: map, expected a sequence"},
      {R"({"configurations": [["a", {"show_about": 3}]]})", "ok"},
      {R"({"configurations": [[1, {}]]})", "invalid type: integer `1`, expected a string"},
      {R"({"mix_views": ["io", 2]})", "invalid type: integer `2`, expected a string"},
      {"null", "invalid type: null, expected struct UiState"},
      {"true", "invalid type: boolean `true`, expected struct UiState"},
      {"5", "invalid type: integer `5`, expected struct UiState"},
      {R"("ui")", "invalid type: string \"ui\", expected struct UiState"},
      {R"({"show_about": 1, "audio": 5})", "invalid type: integer `5`, expected struct AudioConfig"},
      {R"({"window": "Bogus"})", "unknown variant `Bogus`, expected `Edit` or `Mix`"},
      {R"({"window": {"Mix": null}})", "ok"},
      {R"({"window": {}})", "invalid value: map, expected map with a single key"},
      {R"({"window": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"theme": "Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {R"({"theme": {"dark": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"docking": 5})", "invalid type: integer `5`, expected struct Workspace"},
      {R"({"audio": {"sample_rate": 48000.0}})",
       "invalid type: floating point `48000.0`, expected u32"},
      {R"({"audio": {"sample_rate": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"audio": {"output": 3}})", "invalid type: integer `3`, expected a string"},
      {R"({"audio": [null, null, null, null, null, null]})",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same statement, so the input text is what tells them apart in the
    // output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
  EXPECT_EQ(*ui_state_from_value(parse("{}")), UiState{});
  // A missing mix_docking gets the Mix window's own default. That differs from sending `{}` for
  // the key, which ui_set refuses below.
  EXPECT_EQ(ui_state_from_value(parse("[]"))->mix_docking, default_mix_workspace());
  // Reading checks types and not ranges, so a negative tint comes through unchanged.
  auto light = ui_state_from_value(parse(R"({"theme": "light", "track_tint": -2})"));
  ASSERT_TRUE(light);
  EXPECT_EQ(light->theme, ThemeMode::Light);
  EXPECT_TRUE(light->show_tracks_list && light->show_clip_list);
  EXPECT_EQ(light->track_tint, -2.0f);
  // The JSON object holds one value per key, so the repeat is already settled by parsing, before
  // the state is read.
  auto dup = ui_state_from_value(parse(R"({"show_about": true, "show_about": false})"));
  EXPECT_FALSE(dup->show_about) << "a repeated key keeps its last value";
  auto audio = ui_state_from_value(parse(R"({"audio": {"sample_rate": 48000, "x": [1]}})"));
  EXPECT_EQ(audio->audio.sample_rate, 48000u);
}

TEST(UiStateRead, ArrayForm) {
  // The default file's values, in declaration order.
  auto ordered = nlohmann::ordered_json::parse(read_text(data_dir() / "default_ui.json"));
  nlohmann::json elements = nlohmann::json::array();
  // A plain JSON object would sort the keys and put the values at the wrong positions, hence the
  // ordered parse. Dumping and parsing again turns each value into the plain type the reader
  // takes.
  for (auto& [key, value] : ordered.items()) elements.push_back(nlohmann::json::parse(value.dump()));
  ASSERT_EQ(elements.size(), 54u);
  // Index 53 is the last of the 54 positions, ui_scale.
  elements[53] = 1.25;
  EXPECT_EQ(ui_state_from_value(elements)->ui_scale, 1.25f);
  elements.push_back(true);
  EXPECT_EQ(ui_state_from_value(elements).error().display(),
            "invalid length 55, expected fewer elements in array");
  // The first erase removes 1.25 and moves the extra `true` down to index 53, and the second
  // removes that. The 53 elements left end before ui_scale, which therefore gets its default of
  // 1.0.
  elements.erase(53);
  elements.erase(53);
  EXPECT_EQ(ui_state_from_value(elements)->ui_scale, 1.0f);
  // Positions past the end of a short array get defaults. The third element also shows that a
  // layout, like the state itself, can be given as an array.
  auto three = ui_state_from_value(parse(R"([["a.ostp"], {}, []])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->recent_sessions, std::vector<std::string>{"a.ostp"});
}

TEST(UiCommands, UiSetMergesChecksAndCaps) {
  UiState s;
  auto same = ui_set(s, nlohmann::json::object());
  ASSERT_TRUE(same);
  EXPECT_EQ(s, UiState{});
  // Even a request that changes nothing answers with the complete state in its sorted value form.
  EXPECT_EQ((*same)["ui"], UiState{}.to_json_value());

  ASSERT_TRUE(ui_set(s, parse(R"({"show_about": true, "unknown": 1})")));
  EXPECT_TRUE(s.show_about);

  const UiState before = s;
  // Reading errors carry the "bad ui state: " prefix, while the refusal of a layout below comes
  // through bare.
  EXPECT_EQ(ui_set(s, parse(R"({"show_about": 2})")).error(),
            "bad ui state: invalid type: integer `2`, expected a boolean");
  EXPECT_EQ(ui_set(s, parse(R"({"mix_docking": {}})")).error(),
            "Clips and MIDI panels belong to the Edit window");
  // A state whose file would pass 4 MiB is refused before it can block saves.
  const std::vector<std::string> many(5 * 1024, std::string(1000, 'x'));
  // 5,120 texts of 1,000 characters make 5,120,000, above the limit of 4,194,304 bytes. Each text
  // stays under the 1,024 characters at which ui_set cuts, so cutting cannot bring the total down.
  EXPECT_EQ(ui_set(s, nlohmann::json{{"recent_sessions", many}}).error(),
            "bad ui state: the settings would exceed the 4 MiB limit");
  // A window size beyond the largest window would open a giant window at
  // every later start.
  for (const char* size : {"[1e9, 1e9]", "[16385, 600]", "[960, 16384.5]"})
    EXPECT_EQ(ui_set(s, parse(std::string(R"({"window_size": )") + size + "}")).error(),
              "bad ui state: `window_size` must be at most 16384 x 16384")
        << size;
  // Negative zero compares equal to zero, so it fails the "larger than 0" rule like a plain 0.
  for (const char* size : {"[0, 600]", "[960, 0]", "[-1, 600]", "[960, -1e9]", "[-0.0, 600]"})
    EXPECT_EQ(ui_set(s, parse(std::string(R"({"window_size": )") + size + "}")).error(),
              "bad ui state: `window_size` must be larger than 0 x 0")
        << size;
  EXPECT_EQ(s, before);
  // Parameters that are not an object succeed without effect. They are not taken as the array
  // form, where a 1 in first place would be a type error.
  ASSERT_TRUE(ui_set(s, parse("[1]")));
  EXPECT_EQ(s, before);
  ASSERT_TRUE(ui_set(s, parse(R"({"window_size": [16384, 16384]})")));
  // A stored size out of range does not block other settings.
  s.window_size = {1e9f, 1e9f};
  EXPECT_TRUE(ui_set(s, parse(R"({"show_about": false})")));
}

// Every text `ui.set` stores keeps its first 1,024 characters and the answer
// names the keys it cut; a value outside its key's set (a view id, an
// offline process, a folder that exists, a window or theme name) is refused
// naming the key and quoting at most 200 characters of what was sent. Each
// key is sent a long text in each shape a key can take one: alone, in a
// list, as a configuration's name, as a device name.
TEST(UiCommands, UiSetBoundsEveryTextItStoresAndRefusesValuesOutsideTheirSets) {
  const std::string mark = "\u00e9Qz";  // two bytes first: characters, not bytes, are counted
  const std::string sent = mark + std::string(19997, 'x');
  // Builds the first characters of the sent text: three from the mark, the rest x. The count must
  // be at least 3, or the unsigned subtraction wraps. Because of the two-byte letter, first(1024)
  // is 1,025 bytes long, so a limit counted in bytes would cut one character too early and fail.
  const auto first = [&](std::size_t chars) {
    std::string out = mark + std::string(chars - 3, 'x');
    return out;
  };
  const nlohmann::json shapes[] = {sent, nlohmann::json::array({sent}),
                                   nlohmann::json::array({nlohmann::json::array({sent, nlohmann::json::object()})}),
                                   nlohmann::json{{"system", sent}, {"output", sent}, {"input", sent}}};
  std::set<std::string> stored, refused;
  // The keys come from the state itself, so a new key is tried without a change here. If it stores
  // or refuses text, the two sets at the end fail until it is listed.
  const nlohmann::json keys = UiState{}.to_json_value();
  for (auto key = keys.begin(); key != keys.end(); ++key) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(key.key() + " " + shape.dump().substr(0, 40));
      UiState s;
      auto r = ui_set(s, nlohmann::json{{key.key(), shape}});
      if (!r) {
        EXPECT_EQ(s, UiState{});
        // Whatever the refusal, it quotes no more than 200 characters.
        EXPECT_EQ(r.error().find(first(201)), std::string::npos) << r.error().substr(0, 300);
        // Separates a refusal of the wrong shape from a refusal of the value. Type errors can
        // quote the text as well, so finding the mark is not enough to tell them apart.
        if (r.error().find(mark) == std::string::npos || r.error().find("invalid type") != std::string::npos)
          continue;  // refused for its shape
        refused.insert(key.key());
        EXPECT_NE(r.error().find(first(200) + "\u2026"), std::string::npos) << r.error().substr(0, 300);
        // The key is named, or the names it takes are (a window, a theme).
        EXPECT_TRUE(r.error().find("`" + key.key() + "`") != std::string::npos ||
                    r.error().find("unknown variant") != std::string::npos)
            << r.error().substr(0, 300);
        continue;
      }
      const auto texts = [&](const nlohmann::json& answer) {
        std::vector<std::string> out;
        // A lambda cannot call itself by name, so it receives itself as an argument. The walk goes
        // through nested arrays and objects and keeps the strings that begin with the mark, which
        // leaves out default texts.
        const auto collect = [&](const auto& self, const nlohmann::json& v) -> void {
          if (v.is_string() && v.get_ref<const std::string&>().starts_with(mark)) out.push_back(v);
          if (v.is_structured())
            for (const auto& item : v) self(self, item);
        };
        collect(collect, answer["ui"][key.key()]);
        return out;
      };
      const std::vector<std::string> cut = texts(*r);
      if (cut.empty()) continue;  // a shape the key reads without the text
      stored.insert(key.key());
      for (const auto& t : cut) EXPECT_EQ(t, first(1024));
      // A key is named once however many of its texts were cut: the audio shape sends three long
      // names and still yields a single entry. A missing list becomes null here and fails the
      // comparison.
      EXPECT_EQ(r->value("cut", nlohmann::json()), nlohmann::json::array({key.key()}));

      // A text of exactly the limit is kept whole and not reported.
      UiState whole;
      std::string fits = shape.dump();
      // Swaps every long text inside the serialized shape for one of exactly 1,024 characters. The
      // loop ends because the replacement is shorter than what is searched for and cannot contain
      // it.
      for (std::size_t at; (at = fits.find(sent)) != std::string::npos;) fits.replace(at, sent.size(), first(1024));
      auto kept = ui_set(whole, nlohmann::json{{key.key(), nlohmann::json::parse(fits)}});
      ASSERT_TRUE(kept);
      EXPECT_FALSE(kept->contains("cut"));
      EXPECT_EQ(texts(*kept), cut);
    }
  }
  // The comparison is exact in both directions, so a key that starts or stops taking free text
  // shows up here.
  EXPECT_EQ(stored, (std::set<std::string>{"recent_sessions", "mix_views", "status", "configurations", "audio"}));
  // (A dock layout takes panel names from a set of its own.)
  EXPECT_EQ(refused, (std::set<std::string>{"window", "theme", "docking", "mix_docking", "edit_views", "offline_fx",
                                            "workspace_dir"}));

  // Values within the sets are taken; values nobody can use (a view the Edit
  // window lacks, a process nobody runs, a folder that is not there) are
  // refused rather than stored as any text would be.
  TempDir tmp;
  UiState s;
  ASSERT_TRUE(ui_set(s, nlohmann::json{{"edit_views", {"comments", "color", "io"}},
                                       {"offline_fx", "normalize"},
                                       {"workspace_dir", tmp.path().string()}}));
  EXPECT_EQ(s.edit_views, (std::vector<std::string>{"comments", "color", "io"}));
  EXPECT_EQ(s.offline_fx, "normalize");
  EXPECT_EQ(ui_set(s, nlohmann::json{{"edit_views", {"nonsense_view"}}}).error(),
            "bad ui state: `edit_views` has no view `nonsense_view`");
  EXPECT_EQ(ui_set(s, nlohmann::json{{"offline_fx", "nonsense"}}).error(),
            "bad ui state: `offline_fx` has no process `nonsense`");
  const std::string gone = (tmp / "gone").string();
  EXPECT_EQ(ui_set(s, nlohmann::json{{"workspace_dir", gone}}).error(),
            "bad ui state: `workspace_dir` is not a folder: `" + gone + "`");
  // A folder kept from before, gone since, does not block other settings.
  s.workspace_dir = gone;
  // The folder is sent again with the value already stored, which is not checked anew. The null
  // clears the offline process.
  EXPECT_TRUE(ui_set(s, nlohmann::json{{"workspace_dir", gone}, {"offline_fx", nullptr}}));
}

// `ui.set` once stored any folder for the Workspace browser, which then
// listed it for a request that could read none of it.
TEST(UiCommands, UiSetChecksThePathsItBringsInUnderThePolicyInForce) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "allowed" / "sub");
  std::filesystem::create_directories(tmp / "allowed" / "new" / "folder");
  std::filesystem::create_directories(tmp / "other" / "kept");
  std::filesystem::create_directories(tmp / "other");
  const std::string allowed = (tmp / "allowed").string(), other = (tmp / "other").string();
  const std::string refused = "automation path rejected: outside the read root " + allowed + ": ";
  // What a person set earlier, outside the folders of the policy.
  UiState start;
  // Assigned directly, so these paths outside the allowed folder are in place before any policy
  // applies.
  start.workspace_dir = other;
  start.recent_sessions = {other + "/old.ostp"};
  start.configurations.emplace_back("Mine", StoredValue(nlohmann::json{{"workspace_dir", other + "/kept"}}));
  // The folder an empty workspace_dir stands for. It is needed at the end, where the refusal must
  // name this path and not the empty text.
  const std::string home = workspace_folder_shown("").string();

  struct Case {
    nlohmann::json params;
    std::string error;  // empty: stored
  };
  // A path is judged by where it leads, so `/../other` is refused although it begins with the
  // allowed folder. Paths the state already holds pass even from outside, including one that moves
  // from a saved configuration to the live setting or into a configuration of another name. One
  // new bad path is enough to refuse the request.
  const Case cases[] = {
      {{{"workspace_dir", allowed + "/sub"}}, ""},
      {{{"workspace_dir", allowed + "/new/folder"}}, ""},
      {{{"workspace_dir", "/etc"}}, refused + "/etc"},
      {{{"workspace_dir", allowed + "/../other"}}, refused + allowed + "/../other"},
      {{{"workspace_dir", other}}, ""},  // unchanged
      {{{"workspace_dir", other + "/kept"}}, ""},  // a stored configuration's
      {{{"show_about", true}}, ""},
      {{{"recent_sessions", {other + "/old.ostp", allowed + "/new.ostp"}}}, ""},
      {{{"recent_sessions", {"/etc/passwd"}}}, refused + "/etc/passwd"},
      {{{"configurations", nlohmann::json::array({nlohmann::json::array({"Theirs", {{"workspace_dir", "/etc"}}})})}},
       refused + "/etc"},
      {{{"configurations",
         nlohmann::json::array({nlohmann::json::array({"Renamed", {{"workspace_dir", other + "/kept"}}})})}},
       ""},
      // A configuration without a folder of its own names none to check.
      {{{"configurations", nlohmann::json::array({nlohmann::json::array({"c1", {{"zzz", 1}}}),
                                                  nlohmann::json::array({"c2", {{"workspace_dir", ""}}})})}},
       ""},
  };
  auto built = engine::remote_request_policy({tmp / "allowed"}, {tmp / "allowed"});
  // A skipped folder would leave a different policy from the one the table assumes.
  ASSERT_TRUE(built.skipped.empty());
  for (const auto& c : cases) {
    UiState s = start;
    {
      // The policy holds for this thread until the inner block ends. The block has to close before
      // the same request is tried below without a policy.
      engine::ScopedThreadPolicy scope(engine::ThreadPolicy::with(built.policy));
      auto r = ui_set(s, c.params);
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.params.dump();
      if (!c.error.empty()) {
        // The refused value must not be stored, nor anything else that came in the same request.
        EXPECT_EQ(s, start) << c.params.dump();
      }
    }
    // Without a policy in force (a person's command, a request with the
    // token) every value is stored.
    UiState free = start;
    EXPECT_TRUE(ui_set(free, c.params)) << c.params.dump();
  }
  // The browser's empty folder is the home folder: checked as that.
  engine::ScopedThreadPolicy scope(engine::ThreadPolicy::with(built.policy));
  UiState blank = start;
  auto home_set = ui_set(blank, nlohmann::json{{"workspace_dir", ""}});
  EXPECT_EQ(home_set ? std::string() : home_set.error(), refused + home);
}

TEST(UiCommands, ConfigurationsStayWithinTheFileLimit) {
  UiState s;
  // One text of 1,126,400 characters, assigned directly because ui_set would cut it. The live
  // state and two configurations that copy it come to about 3.4 million characters. A third copy
  // makes about 4.5 million, past the limit of 4,194,304 bytes.
  s.recent_sessions.assign(1, std::string(1100 * 1024, 'p'));
  ASSERT_TRUE(add_configuration(s));
  ASSERT_TRUE(add_configuration(s));
  auto third = add_configuration(s);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(),
            "Window configuration could not be saved: the settings would exceed the 4 MiB limit");
  // The refused entry is not left in the list, so the state can still be saved.
  EXPECT_EQ(s.configurations.size(), 2u);
  EXPECT_TRUE(check_storable(s));
}

TEST(UiCommands, MixSectionAndTheme) {
  UiState s;
  // Naming a section toggles it. It is shown at first, so this call removes it, and the next one
  // adds it back at the end of the list rather than in its old place.
  EXPECT_EQ(*view_mix_section(s, parse(R"({"section": "io"})")),
            parse(R"({"mix_views": ["inserts_ae", "sends_ae", "color"]})"));
  view_mix_section(s, parse(R"({"section": "io"})"));
  EXPECT_EQ(s.mix_views.back(), "io");
  view_mix_section(s, parse(R"({"section": "all"})"));
  EXPECT_EQ(s.mix_views.size(), 7u);
  // A list read from settings may name a section twice: every copy goes.
  s.mix_views = {"io", "color", "io"};
  EXPECT_EQ(*view_mix_section(s, parse(R"({"section": "io"})")), parse(R"({"mix_views": ["color"]})"));
  view_mix_section(s, parse(R"({"section": "minimal"})"));
  EXPECT_TRUE(s.mix_views.empty());
  // An empty name is answered like a missing one.
  EXPECT_EQ(view_mix_section(s, parse(R"({"section": ""})")).error(), "`section` required");

  // Blanks around the mode and its letter case are ignored.
  EXPECT_EQ(*ui_theme(s, parse(R"({"mode": "  LiGhT "})")), parse(R"({"mode": "light"})"));
  EXPECT_EQ(s.theme, ThemeMode::Light);
  EXPECT_EQ(ui_theme(s, parse(R"({"mode": "sepia"})")).error(),
            "unknown theme `sepia` (system, light or dark)");
  // A mode that is not a text is no error: the answer is the current theme. It is still light, so
  // the refused `sepia` changed nothing.
  EXPECT_EQ(*ui_theme(s, parse(R"({"mode": 1})")), parse(R"({"mode": "light"})"));
}

}  // namespace
}  // namespace ui_state_test
}  // namespace ostrel::ui_shell
