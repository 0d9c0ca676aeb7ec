// Bus names and routes: a name is matched exactly before letter case is
// ignored, and the names a route reads otherwise ("none", "main", "In 3")
// cannot name a bus, so a route chosen by name goes where it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace bus_names_test {

using namespace ostrel;
using engine::Engine;
using engine::Json;

namespace {

Engine with_busses(std::initializer_list<std::pair<std::uint64_t, const char*>> busses) {
  model::Session s = model::default_session();
  for (const auto& [id, name] : busses)
    s.busses.push_back({id, name, model::ChannelFormat(model::ChannelFormat::Layout::Stereo)});
  s.next_id = 100;
  (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, std::string_view("Audio 1"));
  return Engine(std::move(s));
}

std::uint64_t first_audio(const Engine& e) {
  for (const auto& t : e.session().tracks)
    if (t.kind == model::TrackKind::Audio) return t.id;
  return 0;
}

}  // namespace

TEST(BusNames, TheFirstBusInListOrderWinsWhateverTheLetterCase) {
  // Two busses whose names differ only in case (a hand-made session file):
  // a name finds the first of them, however it is spelled.
  Engine e = with_busses({{7, "bus"}, {9, "Bus"}});
  for (const char* name : {"Bus", "bus", "BUS"}) {
    ASSERT_NE(e.session().bus_by_name(name), nullptr) << name;
    EXPECT_EQ(e.session().bus_by_name(name)->id, 7u) << name;
  }

  const std::uint64_t track = first_audio(e);
  ASSERT_NE(track, 0u);
  ASSERT_TRUE(e.execute("track.output", {{"track", track}, {"output", "Bus"}}));
  EXPECT_EQ(e.session().track_by_id(track)->mixer.output, model::Route::to_bus(7));
  ASSERT_TRUE(e.execute("mix.send", {{"track", track}, {"slot", 0}, {"bus", "Bus"}}));
  EXPECT_EQ(e.session().track_by_id(track)->mixer.sends[0]->target, model::Route::to_bus(7));
}

TEST(BusNames, RouteWordsCannotNameANewOrRenamedBus) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {{"main", true},   {"Main", true},     {"none", true},  {"NONE", true}, {"In 3", true},
                        {"in 12", true},  {"master", true},   {"Out 1-2", true}, {"no input", true},
                        {"Inserts", false}, {"In Verb", false}, {"Mains", false}, {"Bus 1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::Session::is_reserved_bus_name(c.name), c.reserved);
    Engine e = with_busses({{7, "Verb"}});
    const auto made = e.execute("mix.new_bus", {{"name", c.name}});
    EXPECT_EQ(made.has_value(), !c.reserved);
    const auto created = e.execute("setup.io", {{"action", "create_bus"}, {"name", c.name}});
    EXPECT_FALSE(c.reserved && created.has_value());
    Engine r = with_busses({{7, "Verb"}});
    const auto renamed = r.execute("setup.io", {{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", c.name}});
    EXPECT_EQ(renamed.has_value(), !c.reserved);
    if (c.reserved) {
      EXPECT_EQ(r.session().busses[0].name, "Verb");
    }
  }
}

TEST(BusNames, HardwareInputStaysAHardwareInput) {
  Engine e = with_busses({});
  const std::uint64_t track = first_audio(e);
  ASSERT_FALSE(e.execute("mix.new_bus", {{"name", "In 3"}}));
  ASSERT_TRUE(e.execute("track.input", {{"track", track}, {"input", "In 3"}}));
  EXPECT_EQ(e.session().track_by_id(track)->mixer.input, model::Route::to_hardware("In 3"));
  EXPECT_TRUE(e.session().busses.empty());
}
}  // namespace bus_names_test

namespace bus_names_test {

// Every command that makes a bus, an output or a hardware route keeps the
// track-name limit of 64 characters (whole characters), so a name sent
// 40,000 characters long cannot make every frame that shows it slow; an
// existing bus is still found by its whole name.
TEST(BusNames, NamesThatCommandsMakeKeepTheNameLimit) {
  std::string long_name;
  for (int i = 0; i < 10000; ++i) long_name += "Bü s";  // 4 characters, 5 bytes
  const std::string first64 = long_name.substr(0, 16 * 5);
  struct Case {
    const char* command;
    Json params;
  };
  const Case cases[] = {
      {"track.input", {{"input", long_name}}},
      {"track.output", {{"output", long_name}}},
      {"mix.new_bus", {{"name", long_name}}},
      {"setup.io", {{"action", "create_bus"}, {"name", long_name}}},
      {"setup.io", {{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", long_name}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Engine e = with_busses({{7, "Verb"}});
    Json params = c.params;
    if (std::string_view(c.command).starts_with("track.")) params["track"] = first_audio(e);
    ASSERT_TRUE(e.execute(c.command, params));
    const auto& busses = e.session().busses;
    const bool made = std::any_of(busses.begin(), busses.end(), [&](const auto& b) { return b.name == first64; });
    EXPECT_TRUE(made);
    for (const auto& b : busses) EXPECT_LE(b.name.size(), first64.size());
  }
  Engine e = with_busses({});
  const std::uint64_t track = first_audio(e);
  ASSERT_TRUE(e.execute("setup.io", {{"action", "create_output"}, {"name", long_name}}));
  EXPECT_EQ(e.session().outputs.back().name, first64);
  ASSERT_TRUE(e.execute("track.input", {{"track", track}, {"input", "in " + long_name}}));
  const std::string hardware = ("in " + long_name).substr(0, 3 + 15 * 5 + 1);  // "in " and 61 characters
  EXPECT_EQ(e.session().track_by_id(track)->mixer.input, model::Route::to_hardware(hardware));
  // A bus loaded with a longer name is still found by it, not copied short.
  model::Session s = model::default_session();
  s.busses.push_back({7, long_name.substr(0, 500), model::ChannelFormat(model::ChannelFormat::Layout::Stereo)});
  s.next_id = 100;
  const auto audio = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, std::string_view("A"));
  Engine loaded(std::move(s));
  ASSERT_TRUE(loaded.execute("track.output", {{"track", audio}, {"output", long_name.substr(0, 500)}}));
  EXPECT_EQ(loaded.session().busses.size(), 1u);
  EXPECT_EQ(loaded.session().track_by_id(audio)->mixer.output, model::Route::to_bus(7));
}

}  // namespace bus_names_test
