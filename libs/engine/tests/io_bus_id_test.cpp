// `setup.io` naming a bus by id: two busses of one name (as a loaded file
// may hold) are told apart, so the row edited is the bus changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace io_bus_id_test {

using namespace ostrel;
using engine::Engine;
using engine::Json;

namespace {

Engine twins() {
  model::Session s = model::default_session();
  s.busses.push_back({7, "Verb", model::ChannelFormat(model::ChannelFormat::Layout::Stereo)});
  s.busses.push_back({9, "Verb", model::ChannelFormat(model::ChannelFormat::Layout::Stereo)});
  s.next_id = 20;
  return Engine(std::move(s));
}

}  // namespace

TEST(IoBusById, RenameAndDeleteTheBusOfTheGivenId) {
  Engine e = twins();
  ASSERT_TRUE(e.execute("setup.io", {{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", "Hall"}, {"id", 9}}));
  EXPECT_EQ(e.session().busses[0].name, "Verb");
  EXPECT_EQ(e.session().busses[1].name, "Hall");

  Engine d = twins();
  ASSERT_TRUE(d.execute("setup.io", {{"action", "delete_bus"}, {"name", "Verb"}, {"id", 9}}));
  ASSERT_EQ(d.session().busses.size(), 1u);
  EXPECT_EQ(d.session().busses[0].id, 7u);

  // Without an id the first bus of the name is still the one meant.
  Engine n = twins();
  ASSERT_TRUE(n.execute("setup.io", {{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", "Hall"}}));
  EXPECT_EQ(n.session().busses[0].name, "Hall");
}

TEST(IoBusById, UnknownOrBadIdFailsAndChangesNothing) {
  const struct {
    Json id;
    const char* error;
  } cases[] = {
      {12, "no bus `Verb`"},
      {"seven", "`id` must be a bus id"},
      {-1, "`id` must be a bus id"},
  };
  for (const auto& c : cases) {
    Engine e = twins();
    auto r = e.execute("setup.io", {{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", "Hall"}, {"id", c.id}});
    ASSERT_FALSE(r) << c.id.dump();
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(e.session().busses[0].name, "Verb");
    EXPECT_EQ(e.session().busses[1].name, "Verb");
  }
}
}  // namespace io_bus_id_test
