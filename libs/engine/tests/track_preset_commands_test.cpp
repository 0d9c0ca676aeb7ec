// Track presets by command: the file as written (checked with jq), loading
// onto tracks of this and other sessions, sends finding their busses by
// name, and saves that fail without harming the old file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "mix_session.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace track_preset_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using ostrel::test::read_text;
using ostrel::test::run;
using ostrel::test::shell_quote;
using ostrel::test::TempDir;
using ostrel::test::write_text;
namespace fs = std::filesystem;
using L = model::ChannelFormat::Layout;

namespace {

// Track "B" of the strip session with a compressor, two sends (to "Verb" and "Echo") and a surround position.
model::Session strip_session() {
  // `mix_session()` brings "Verb" already; "Echo" is added so that the two sends can feed
  // different busses.
  model::Session s = mix_session();
  (void)s.ensure_bus("Echo", model::ChannelFormat(L::Stereo));
  return s;
}

// Each of the seven calls leaves one undo step, which the file test counts, so a call added here
// changes that number too.
void build_strip(Engine& e) {
  // -0.1 has no exact float, which makes it a good probe of how levels survive the trip through
  // the file.
  ok(e, "mix.volume", {{"track", "B"}, {"db", -0.1}});
  ok(e, "mix.pan", {{"track", "B"}, {"pan", -0.5}});
  ok(e, "mix.mute", {{"track", "B"}, {"value", true}});
  ok(e, "mix.insert", {{"track", "B"}, {"slot", 1}, {"plugin", "compressor"}, {"params", {{"ratio", 8}}}});
  ok(e, "mix.send", {{"track", "B"}, {"bus", "Echo"}, {"slot", 0}, {"level_db", -6}});
  ok(e, "mix.send", {{"track", "B"}, {"bus", "Verb"}, {"slot", 3}, {"level_db", -12}});
  ok(e, "mix.surround_pan", {{"track", "B"}, {"x", 0.5}});
}

// Sorted, because a directory iterator promises no order. The save tests use the list to show that
// no temporary file stays behind.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Looks at the raw text first, since layout and key order are lost once the file is parsed, and
// then at the parsed values.
TEST(TrackPresetFile, SortedPrettyAndComplete) {
  OSTREL_REQUIRE_TOOL("jq");
  TempDir dir;
  Engine e(strip_session());
  build_strip(e);
  const fs::path file = dir / "strip.json";
  EXPECT_EQ(ok(e, "track.save_preset", {{"path", file.string()}, {"track", "B"}}),
            Json({{"path", file.string()}, {"track", id_of(e, "B")}}));
  // Saving is journaled but adds no undo step: the seven are those of `build_strip`.
  EXPECT_TRUE(e.undo_stack().size() == 7u && e.journal().back().id == "track.save_preset");

  const std::string text = read_text(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');  // no final newline
  // "busses" opens the file because it sorts first among the keys.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"busses\": ");
  // `-S` sorts the keys while plain `jq` keeps them as written, so equal output means the file was
  // sorted to begin with.
  const auto sorted = run("jq -S . " + shell_quote(file.string()));
  const auto as_is = run("jq . " + shell_quote(file.string()));
  ASSERT_TRUE(sorted.ok() && as_is.ok());
  EXPECT_EQ(sorted.out, as_is.out);  // keys sorted at every level
  // Two spaces per level.
  std::size_t depth = 0;
  // Walks the text line by line, tracking the nesting depth. A closing bracket lowers the depth
  // before its line is checked and an opening one raises it afterwards. The last line has no
  // newline, so `find` returns npos there and `min` turns it into the text's end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    const std::size_t indent = line.find_first_not_of(' ');
    const bool closes = line[indent] == '}' || line[indent] == ']';
    if (closes) --depth;
    EXPECT_EQ(indent, 2 * depth) << line;
    if (line.back() == '{' || line.back() == '[') ++depth;
    at = end + 1;
  }

  const Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"busses", "color", "comments", "elastic", "format", "instrument", "kind",
                                            "mixer", "name", "version", "width"}));
  EXPECT_EQ(doc["format"], "ostrel-track-preset");
  EXPECT_EQ(doc["kind"], "audio");
  EXPECT_EQ(doc["width"], "Stereo");
  // A track without an instrument still writes the key, as null. Loading depends on this: null
  // leaves the target's instrument in place.
  EXPECT_EQ(doc["instrument"], nullptr);
  EXPECT_EQ(doc["elastic"], nullptr);
  // Lists each bus fed by a send with its id and name, which is what lets another session find it
  // by name. The order is not that of the slots: Echo sits in slot 0 but comes second.
  EXPECT_EQ(doc["busses"], Json::parse(R"([{"id":)" + std::to_string(e.session().bus_by_name("Verb")->id) +
                                       R"(,"name":"Verb"},{"id":)" +
                                       std::to_string(e.session().bus_by_name("Echo")->id) + R"(,"name":"Echo"}])"));
  // The float is widened to a double and written with all its digits, so reading it back gives
  // exactly the same float.
  EXPECT_NE(text.find("\"volume_db\": -0.10000000149011612"), std::string::npos);
  EXPECT_FALSE(doc["mixer"]["inserts"][1].contains("state"));
  // All ten slots are written, the empty ones too, so an insert's place in the array is its slot.
  EXPECT_EQ(doc["mixer"]["inserts"].size(), 10u);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"strip.json"});

  // Blank however long: a message cuts a long path short, the rule does not.
  for (const std::string& blank : {std::string("   "), std::string(201, ' ')}) {
    EXPECT_EQ(error_of(e, "track.save_preset", {{"path", blank}, {"track", "B"}}),
              "bad parameters for `track.save_preset`: `path` required");
  }
  EXPECT_EQ(error_of(e, "track.save_preset", {{"track", "B"}}),
            "bad parameters for `track.save_preset`: `path` required");
}

// Mend (issue 33): a preset is written atomically, so a failed save keeps the old file.
TEST(TrackPresetFile, AFailedSaveKeepsTheOldFile) {
  TempDir dir;
  Engine e(strip_session());
  build_strip(e);
  const fs::path file = dir / "old.json";
  write_text(file, "{\"old\": true}");
  // Writes past 64 bytes fail, as a full disk would.
  auto r = [&] {
    ostrel::test::ScopedFileSizeLimit limit(64);
    EXPECT_TRUE(limit.ok());
    return e.execute("track.save_preset", {{"path", file.string()}, {"track", "B"}});
  }();
  ASSERT_FALSE(r);
  // A write error is reported as `Failed`, apart from bad parameters, and its text names the path.
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Failed);
  EXPECT_NE(r.error().text().find(file.string()), std::string::npos) << r.error().text();
  EXPECT_EQ(read_text(file), "{\"old\": true}");
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"old.json"});

  // Without the limit the same save replaces it.
  ASSERT_TRUE(e.execute("track.save_preset", {{"path", file.string()}, {"track", "B"}}));
  EXPECT_EQ(Json::parse(read_text(file))["name"], "B");
}

// Mend (issue 33): a preset's sends find their busses by name, not by the other session's ids.
TEST(TrackPresetLoad, SendsFindTheirBussesByName) {
  TempDir dir;
  Engine from(strip_session());
  build_strip(from);
  const fs::path file = dir / "strip.json";
  ASSERT_TRUE(from.execute("track.save_preset", {{"path", file.string()}, {"track", "B"}}));

  // Another session: the busses exist with other ids, and another bus holds
  // the id "Echo" had.
  model::Session s = model::default_session();
  const auto t = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(L::Stereo), "Target");
  // Uses up some ids so that the busses created next do not happen to get the ids they had in the
  // saving session.
  for (int i = 0; i < 5; ++i) (void)s.new_id();
  // The capitals are deliberate: the preset says "Verb", and its send must still reach this bus,
  // so names match regardless of case.
  const auto verb = *s.ensure_bus("VERB", model::ChannelFormat(L::Stereo));
  const auto echo = *s.ensure_bus("Echo", model::ChannelFormat(L::Stereo));
  while (s.busses.size() < 4)
    (void)s.ensure_bus("Bus " + std::to_string(s.busses.size()), model::ChannelFormat(L::Stereo));
  // Values that differ from a new track's, so that a load overwriting the routing or the record
  // arm would show up below.
  s.track_by_id(t)->mixer.output = model::Route::to_hardware("Out 3-4");
  s.track_by_id(t)->mixer.record_arm = true;
  Engine e(s);
  EXPECT_EQ(ok(e, "track.load_preset", {{"path", file.string()}, {"track", "Target"}}), Json({{"tracks", {t}}}));
  const model::Mixer& m = e.session().track_by_id(t)->mixer;
  EXPECT_EQ(m.sends[0]->target, model::Route::to_bus(echo));
  EXPECT_EQ(m.sends[0]->level_db, -6.0f);
  EXPECT_EQ(m.sends[3]->target, model::Route::to_bus(verb));
  // Compares equal to the float literal exactly, with no tolerance, thanks to the full digits in
  // the file.
  EXPECT_EQ(m.volume_db, -0.1f);
  // `build_strip` set one pan of -0.5, which moved only the left channel; the right one is still
  // at 1.
  EXPECT_EQ(m.pan, (std::vector<float>{-0.5f, 1.0f}));
  EXPECT_TRUE(m.mute);
  EXPECT_EQ(m.inserts[1]->params.at("ratio"), 8.0f);
  EXPECT_EQ(m.surround->x, 0.5f);
  // The target keeps its own routing and record arm.
  EXPECT_EQ(m.output, model::Route::to_hardware("Out 3-4"));
  EXPECT_TRUE(m.record_arm);
  EXPECT_TRUE(e.notices().empty());
  // The whole strip arrives as a single undo step, however many settings it changes.
  ASSERT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.undo_stack().back().label, "Load Track Preset");

  // A bus that is not here leaves its send empty, and says so.
  model::Session lacking = model::default_session();
  // This track is mono and the preset stereo, so the same load also shows what happens to a pan of
  // the wrong width.
  const auto u = *lacking.add_track(model::TrackKind::Audio, model::ChannelFormat(L::Mono), "Mono");
  const auto only_verb = *lacking.ensure_bus("Verb", model::ChannelFormat(L::Stereo));
  Engine l(lacking);
  ok(l, "track.load_preset", {{"path", file.string()}, {"track", u}});
  const model::Mixer& lm = l.session().track_by_id(u)->mixer;
  // Only the send that lost its bus is dropped. The one in slot 3 still loads, and the command as
  // a whole succeeds.
  EXPECT_FALSE(lm.sends[0]);
  EXPECT_EQ(lm.sends[3]->target, model::Route::to_bus(only_verb));
  EXPECT_EQ(lm.pan, std::vector<float>{0.0f});  // a mono track keeps its own pan
  ASSERT_EQ(l.notices().size(), 1u);
  // The notice names the file, the slot by its letter (index 0 is a) and the missing bus, so that
  // the user can restore the send by hand.
  EXPECT_EQ(l.notices()[0], file.string() +
                                ": send a fed the bus \"Echo\", which this session does not have; the send "
                                "was left empty");
}

// Each case edits the JSON of one good preset, so a difference in outcome comes from the edited
// part alone.
TEST(TrackPresetLoad, OlderFilesAndRefusals) {
  TempDir dir;
  Engine e(strip_session());
  build_strip(e);
  const fs::path file = dir / "strip.json";
  ASSERT_TRUE(e.execute("track.save_preset", {{"path", file.string()}, {"track", "B"}}));
  Json doc = Json::parse(read_text(file));

  // Without `busses` the ids are applied as they are.
  Json older = doc;
  older.erase("busses");
  // No bus in this session has the id 4242. Without a name table there is nothing to look up, so
  // the id goes through unchanged.
  older["mixer"]["sends"][0]["target"] = {{"Bus", 4242}};
  older["instrument"] = {
      {"plugin", "drum_synth"}, {"params", Json::object()}, {"bypass", false}, {"active", true}, {"preset", "Kit"}};
  write_text(dir / "older.json", older.dump());
  // One file is loaded onto two kinds of track: both take the mixer, but the instrument reaches
  // only Keys, and A stays without one.
  ok(e, "track.load_preset", {{"path", (dir / "older.json").string()}, {"tracks", {"A", "Keys"}}});
  EXPECT_EQ(track_of(e, "A").mixer.sends[0]->target, model::Route::to_bus(4242));
  EXPECT_EQ(track_of(e, "Keys").mixer.sends[0]->target, model::Route::to_bus(4242));
  EXPECT_FALSE(track_of(e, "A").instrument);
  EXPECT_EQ(track_of(e, "Keys").instrument->plugin, "drum_synth");
  EXPECT_EQ(track_of(e, "Keys").mixer.pan, (std::vector<float>{-0.5f, 1.0f}));

  // An instrument of null leaves the track's instrument alone.
  write_text(dir / "plain.json", doc.dump());
  // The file as saved from B holds a null instrument, and Keys still has the synth from the load
  // before.
  ok(e, "track.load_preset", {{"path", (dir / "plain.json").string()}, {"track", "Keys"}});
  EXPECT_EQ(track_of(e, "Keys").instrument->plugin, "drum_synth");

  const std::string p = (dir / "bad.json").string();
  // Takes the expected wording from the parser itself, so the test fixes the path prefix and not
  // the parser's phrasing.
  auto json_error = [&](const std::string& text) { return p + ": " + parse_json_text(text).error().display(); };
  // In turn: cut-off JSON, text after the value, a format name with a trailing space, `busses` as
  // an object, and a bus id given as a string. The last two carry a valid mixer, so `busses` alone
  // can be the cause of the refusal.
  const std::pair<std::string, std::string> refused[] = {
      {"{\"format\": \"ostrel-track-preset\", ", json_error("{\"format\": \"ostrel-track-preset\", ")},
      {"[1] 2", json_error("[1] 2")},
      {"{\"format\": \"ostrel-track-preset \", \"mixer\": {}}", p + ": not a Ostrel track preset"},
      {R"({"format": "ostrel-track-preset", "busses": {"id": 1}, "mixer": )" + doc["mixer"].dump() + "}",
       p + ": invalid `busses`"},
      {R"({"format": "ostrel-track-preset", "busses": [{"id": "1", "name": "x"}], "mixer": )" + doc["mixer"].dump() +
           "}",
       p + ": invalid `busses`"},
  };
  // Compared after all the refusals, to show that none of them changed part of the session before
  // failing.
  const model::Session before = e.session();
  for (const auto& [text, message] : refused) {
    write_text(p, text);
    EXPECT_EQ(error_of(e, "track.load_preset", {{"path", p}, {"track", "A"}}), message) << text;
  }
  EXPECT_TRUE(e.session() == before);
  EXPECT_EQ(error_of(e, "track.load_preset", {{"track", "A"}}),
            "bad parameters for `track.load_preset`: `path` required");
  EXPECT_TRUE(e.execute("track.load_preset", {{"path", ""}, {"track", "A"}}).error().kind() ==
              CommandError::Kind::Failed);
  // A file that does not exist is a `Failed` error, whereas leaving out `path` is a parameter
  // error.
  EXPECT_TRUE(
      e.execute("track.load_preset", {{"path", (dir / "missing.json").string()}, {"track", "A"}}).error().kind() ==
      CommandError::Kind::Failed);
}
}  // namespace track_preset_commands_test
