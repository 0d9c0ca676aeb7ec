// An index out of range inside a command handler must cost the command, not
// the program: the guard answers Internal and restores the session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/checked.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {
namespace checked_access_test {
namespace {

// Renames the track at the index given in the parameters, after changing
// the session on the way, as a half-done handler would.
CommandResult rename_track_at(Engine& e, const Json& p) {
  auto& s = e.session_mut();
  s.name = "half-done";
  e.notice("lost with the failed command");
  auto& track = checked_at(s.tracks, p.value("index", std::size_t{0}), "the tracks");
  track.name = "renamed";
  return Json(track.name);
}

CommandResult first_marker_name(Engine& e, const Json&) {
  e.session_mut().name = "half-done";
  return Json(checked_front(e.session().markers, "the markers").name);
}

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> list = [] {
    std::vector<CommandSpec> out;
    for (auto [id, handler] : {std::pair{"test.rename_track_at", &rename_track_at},
                               std::pair{"test.first_marker_name", &first_marker_name}}) {
      CommandSpec s;
      s.id = id;
      s.label = id;
      s.handler = handler;
      s.available = &always_available;
      s.journaled = true;
      s.undoable = true;
      out.push_back(std::move(s));
    }
    return out;
  }();
  return list;
}

Engine engine_with_one_track() {
  model::Session s = model::default_session();
  model::Track t;
  t.id = 1;
  t.name = "Audio 1";
  s.tracks.push_back(t);
  return Engine(std::move(s), commands());
}

TEST(CheckedAccess, OutOfRangeIndexIsAnInternalErrorAndTheSessionStays) {
  struct Case {
    const char* id;
    Json params;
    const char* error;
  };
  const Case cases[] = {
      {"test.rename_track_at", Json{{"index", 7}},
       "internal error in `test.rename_track_at`: index 7 out of range for the tracks (size 1)"},
      {"test.first_marker_name", Json::object(),
       "internal error in `test.first_marker_name`: index 0 out of range for the markers (size 0)"},
  };
  for (const auto& c : cases) {
    Engine e = engine_with_one_track();
    const auto before = e.snapshot();
    auto r = e.execute(c.id, c.params);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(e.snapshot(), before) << "the session is the one from before the command";
    EXPECT_EQ(e.session().name, before->name);
    EXPECT_TRUE(e.notices().empty());
    EXPECT_TRUE(e.undo_stack().empty());
    EXPECT_TRUE(e.journal().empty());
    EXPECT_FALSE(e.is_dirty());

    // The engine goes on: the same command with a good index works and can be undone.
    auto ok = e.execute("test.rename_track_at", Json{{"index", 0}});
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(e.session().tracks[0].name, "renamed");
    EXPECT_EQ(e.undo_stack().size(), 1u);
  }
}

}  // namespace
}  // namespace checked_access_test
}  // namespace ostrel::engine
