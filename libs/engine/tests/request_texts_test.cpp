// Names and texts that commands store from their parameters are bounded:
// track and bus names keep 64 characters (a number that makes a name unique
// included), group names 256, text options 200, comments 16,384 and every
// other text 1,024; the answer names every text it cut with what was kept,
// and a name must be free as it is stored, after the cut. A refusal quotes
// at most the first 200 characters of a text it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace request_texts_test {
namespace {

using Json = nlohmann::json;

// Every text sent starts with this mark, so what was stored from it can be
// found anywhere in the session; a two-byte character first, so that bytes
// and characters differ.
const std::string kMark = "\u00e9Qz";
std::string text_of(std::size_t chars) { return kMark + std::string(chars - 3, 'x'); }
std::string first_chars(std::string text, std::size_t chars) {
  model::truncate_chars(text, chars);
  return text;
}

// The parameter keys a registry row describes ("{track?, slot, params: {id:
// value}, preset?: name}" gives track, slot, params, id, preset). Choices
// such as "wav|aiff" come along as keys too; a text sent under them is
// refused or ignored like any unknown key.
std::vector<std::string> keys_of(std::string_view described) {
  static const std::regex key(R"((?:^|[{,|\[]\s*)([a-z_][a-z0-9_]*)\s*(?=[?:,}|]))");
  std::vector<std::string> keys;
  const std::string text(described);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
    std::string k = (*it)[1];
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

// Every text of a JSON value that holds the mark, from the mark on (a text
// option is stored as "key=text").
void marked_texts(const Json& v, std::vector<std::string>& out) {
  auto note = [&](const std::string& s) {
    if (auto at = s.find(kMark); at != std::string::npos) out.push_back(s.substr(at));
  };
  if (v.is_string()) {
    note(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      marked_texts(*it, out);
      if (v.is_object()) note(it.key());
    }
  }
}

std::vector<std::string> stored_texts(const Engine& e) {
  auto text = model::session_to_json(e.session());
  EXPECT_TRUE(text);
  std::vector<std::string> out;
  if (text) marked_texts(Json::parse(*text), out);
  return out;
}

// The demo session with a group and a memory location, the first track and
// its first clip selected, and values that name them for the parameters
// that commands use to find what they act on.
struct Fixture {
  model::Session session = build_demo_session();
  Json fill = Json::object();

  Fixture() {
    const model::Track& first = session.tracks.front();
    const std::uint64_t clip = first.playlists.at(0).clips.at(0).id;
    Engine e(session);
    EXPECT_TRUE(e.execute("track.group", {{"tracks", {first.id}}, {"name", "Drums"}}));
    EXPECT_TRUE(e.execute("markers.add", {{"name", "First"}}));
    EXPECT_TRUE(e.execute("edit.select", {{"clips", {clip}}}));
    session = e.session();
    session.edit.selected_tracks = {first.id};
    fill = {{"track", first.id},  {"tracks", {first.id}}, {"clip", clip},  {"clips", {clip}},
            {"slot", 0},          {"group", session.groups.back().id}, {"number", 1},
            {"params", Json::object()}, {"bus", "Verb"}};
  }
};

// The limit of each stored text that is not 1,024 characters.
std::size_t limit_of(std::string_view command, std::string_view key) {
  static const std::map<std::pair<std::string_view, std::string_view>, std::size_t> limits = {
      {{"track.new", "name"}, 64},
      {{"track.rename", "name"}, 64},
      {{"track.move_to_new_folder", "name"}, 64},
      {{"mix.new_bus", "name"}, 64},
      {{"track.input", "input"}, 64},
      {{"track.output", "output"}, 64},
      {{"track.group", "name"}, 256},
      {{"track.group_modify", "name"}, 256},
      {{"track.comments", "comments"}, 16384},
      {{"markers.edit", "comments"}, 16384},
      {{"file.score_setup", "title"}, 200},
      {{"file.score_setup", "composer"}, 200},
      {{"setup.hardware", "device"}, 200},
      {{"setup.playback_engine", "device"}, 200},
      {{"setup.transcription_settings", "language"}, 200},
      {{"setup.midi_beat_clock", "destination"}, 200},
  };
  auto it = limits.find({command, key});
  return it == limits.end() ? 1024 : it->second;
}

// Every string parameter of every registered command gets a text longer
// than any limit, once alone and once beside values that name the
// fixture's track, clip, slot and group. Whatever of it the session keeps
// is within the limit of that parameter, no track or bus name is longer
// than 64 characters, and the answer says that the text was cut and what
// was kept. A text that just fits is kept whole and reported as not cut.
TEST(RequestTexts, EveryStoredTextOfEveryCommandIsBoundedAndItsCutReported) {
  ostrel::test::TempDir dir("ostrel-texts");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // anything a command writes lands here
  const Fixture fixture;
  const std::string sent = text_of(20000);
  std::set<std::string> stored;  // "command key" of each text the session kept

  for (const CommandSpec& spec : registry()) {
    for (const std::string& key : keys_of(spec.params)) {
      const std::size_t limit = limit_of(spec.id, key);
      for (bool filled : {false, true}) {
        Json params = Json::object();
        if (filled)
          for (const std::string& other : keys_of(spec.params))
            if (fixture.fill.contains(other)) params[other] = fixture.fill[other];
        params[key] = sent;
        Engine e(fixture.session);
        auto r = e.execute(spec.id, params);
        if (!r) {
          // A refusal quotes at most the first 200 characters of the text.
          const std::string refusal = r.error().text();
          EXPECT_EQ(refusal.find(first_chars(sent, 201)), std::string::npos)
              << spec.id << " " << key << ": " << refusal.size() << " characters: " << refusal.substr(0, 100)
              << " ... " << refusal.substr(refusal.size() - std::min<std::size_t>(refusal.size(), 100));
          continue;
        }
        const std::vector<std::string> texts = stored_texts(e);
        if (texts.empty()) continue;
        const std::string where = std::string(spec.id) + " " + key;
        SCOPED_TRACE(where + (filled ? " (with targets)" : ""));
        stored.insert(where);
        for (const std::string& t : texts) EXPECT_LE(model::count_chars(t), limit);
        for (const auto& t : e.session().tracks) EXPECT_LE(model::count_chars(t.name), 64u);
        for (const auto& b : e.session().busses) EXPECT_LE(model::count_chars(b.name), 64u);
        ASSERT_TRUE(r->is_object()) << r->dump().substr(0, 200);
        EXPECT_EQ(r->value("cut", Json()), Json::array({key})) << r->dump().substr(0, 200);
        // The answer gives the text kept under its key, unless it answers
        // something else there (a route gives the bus it reached).
        if (r->value(key, Json()).is_string()) {
          const std::string said = r->at(key);
          EXPECT_TRUE(said == first_chars(sent, limit)) << model::count_chars(said) << " characters said";
        }

        // The same command with a text of exactly the limit.
        params[key] = first_chars(sent, limit);
        Engine whole(fixture.session);
        auto fits = whole.execute(spec.id, params);
        ASSERT_TRUE(fits) << fits.error().text();
        EXPECT_FALSE(fits->contains("cut")) << fits->dump().substr(0, 200);
        const auto kept = stored_texts(whole);
        EXPECT_TRUE(std::find(kept.begin(), kept.end(), params[key].get<std::string>()) != kept.end())
            << "not kept whole";
      }
    }
  }
  std::filesystem::current_path(before);
  // An unknown command's id is quoted the same way.
  Engine unknown(fixture.session);
  auto refused = unknown.execute(sent, Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unknown command `" + first_chars(sent, 200) + "\u2026`");

  // The walk reaches the texts these commands keep; a fixture that stops
  // reaching one would pass the walk without testing it.
  for (const char* where :
       {"track.new name", "track.rename name", "track.move_to_new_folder name", "mix.new_bus name",
        "mix.insert_params preset", "track.group name", "track.group_modify name", "track.comments comments",
        "markers.add name", "markers.edit name", "markers.edit comments", "track.playlist_new name",
        "clip.rename name", "event.add_key_change key", "setup.session name", "file.score_setup title",
        "setup.hardware device", "setup.transcription_settings language", "setup.midi_beat_clock destination",
        "session.new name", "track.output output", "track.input input", "track.elastic algorithm",
        "options.solo_mode mode"}) {
    EXPECT_TRUE(stored.count(where)) << where << " was not reached";
  }
}

// A name is checked for being free as it will be stored, and a number that
// makes it unique takes its room from the end of the name.
TEST(RequestTexts, NamesAreUniqueAfterTheCutAndNumbersStayWithinTheLimit) {
  const Fixture fixture;
  const std::string long_name = text_of(300);
  const std::string other_end = first_chars(long_name, 256) + "yy";
  const std::uint64_t first = fixture.fill["track"], second = fixture.session.tracks.at(1).id;
  struct Step {
    const char* command;
    Json params;
    std::string error;  // empty: succeeds
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::function<void(const model::Session&)> check;
  };
  const Case cases[] = {
      {"two new tracks of one long name",
       {{"track.new", {{"name", long_name}}, ""}, {"track.new", {{"name", long_name}}, ""}},
       [&](const model::Session& s) {
         const auto& a = s.tracks.at(s.tracks.size() - 3).name;
         const auto& b = s.tracks.at(s.tracks.size() - 2).name;
         EXPECT_EQ(a, first_chars(long_name, 64));
         EXPECT_EQ(b, first_chars(long_name, 62) + " 1");
       }},
      {"two folders of one long name",
       {{"track.move_to_new_folder", {{"tracks", {first}}, {"name", long_name}}, ""},
        {"track.move_to_new_folder", {{"tracks", {second}}, {"name", long_name}}, ""}},
       [&](const model::Session& s) {
         std::set<std::string> folders, busses;
         for (const auto& t : s.tracks)
           if (t.kind == model::TrackKind::Folder) folders.insert(t.name);
         for (const auto& b : s.busses)
           if (b.name.find(kMark) != std::string::npos) busses.insert(b.name);
         EXPECT_EQ(folders, (std::set<std::string>{first_chars(long_name, 64), first_chars(long_name, 62) + " 1"}));
         // The folder names are cut to make room for " Bus" and its number.
         EXPECT_EQ(busses, (std::set<std::string>{first_chars(long_name, 60) + " Bus",
                                                  first_chars(long_name, 58) + " Bus 2"}));
       }},
      {"a rename to a name another track has once cut",
       {{"track.rename", {{"track", first}, {"name", long_name}}, ""},
        {"track.rename",
         {{"track", second}, {"name", first_chars(long_name, 64) + "zz"}},
         "a track named `" + first_chars(long_name, 64) + "` already exists"}},
       nullptr},
      {"a group renamed to a name another group has once cut",
       {{"track.group", {{"tracks", {second}}, {"name", long_name}}, ""},
        {"track.group_modify",
         {{"group", fixture.fill["group"]}, {"name", other_end}},
         // The name it clashes with is quoted as far as a refusal quotes a text.
         "a group named `" + first_chars(long_name, 200) + "\u2026` already exists"}},
       [&](const model::Session& s) {
         std::set<std::string> names;
         for (const auto& g : s.groups) EXPECT_TRUE(names.insert(g.name).second) << g.name;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(fixture.session);
    for (const Step& step : c.steps) {
      auto r = e.execute(step.command, step.params);
      if (step.error.empty()) {
        ASSERT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "bad parameters for `" + std::string(step.command) + "`: " + step.error);
      }
    }
    if (c.check) c.check(e.session());
  }
}

// A cut track name that is taken already gets a number; the answer gives
// the names the tracks got, not the text as cut.
TEST(RequestTexts, NewTracksAnswerTheNamesTheyGot) {
  std::string e70;
  for (int i = 0; i < 70; ++i) e70 += "\u00e9";
  const std::string kept = first_chars(e70, 64), shorter = first_chars(e70, 62);
  Engine e(model::default_session());
  const struct {
    Json params;
    std::vector<std::string> names;
  } steps[] = {
      {{{"name", e70}}, {kept}},
      {{{"name", e70}}, {shorter + " 1"}},
      {{{"name", e70}}, {shorter + " 2"}},
      {{{"name", e70}, {"count", 2}}, {shorter + " 3", shorter + " 4"}},
  };
  for (const auto& step : steps) {
    auto r = e.execute("track.new", step.params);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> made;
    for (std::uint64_t id : r->at("tracks")) made.push_back(e.session().track_by_id(id)->name);
    EXPECT_EQ(made, step.names);
    EXPECT_EQ(r->at("names"), Json(step.names));
    EXPECT_EQ(r->at("name"), step.names.front());
    EXPECT_EQ(r->at("cut"), Json::array({"name"}));
  }
}

}  // namespace
}  // namespace request_texts_test
}  // namespace ostrel::engine
