/*
 * Checks the transport commands, which do not drive playback themselves but leave requests in a
 * queue on the engine. A test runs a command, then compares its JSON answer, the queued requests
 * and the session's cursor state. `take_transport_requests` empties the queue while
 * `transport_requests` only looks at it, so the choice between them decides what the next check
 * sees. Playback state flows the other way: it is written through `transport_mut` and read by the
 * status and wind commands.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings_fixture.hpp"

namespace transport_test {

using namespace ostrel;
using namespace ostrel::engine;
using Code = TransportRequest::Code;
using Queue = std::vector<TransportRequest>;

namespace {

// Sets only the selection; the rest comes from the default session, whose rate of 48000 is behind
// the sample figures below.
Engine engine_with_selection(std::int64_t start, std::int64_t end) {
  model::Session s = model::default_session();
  s.edit.selection = {start, end};
  return Engine(std::move(s));
}

}  // namespace

TEST(Transport, PlayQueuesAnOptionalLocateThenPlay) {
  Engine e = engine_with_selection(0, 0);
  // A negative start is clamped, so -5 becomes a locate to 0. The locate must come before the
  // play, or playback would start at the old position.
  ASSERT_EQ(*e.execute("transport.play", {{"from", -5}}), Json::object());
  EXPECT_EQ(e.take_transport_requests(), (Queue{{Code::Locate, 0}, {Code::Play, 0}}));
  ASSERT_TRUE(e.execute("transport.play", Json::object()));
  EXPECT_EQ(e.take_transport_requests(), (Queue{{Code::Play, 0}}));
  EXPECT_EQ(e.session().edit.playhead, 0);  // play moves no cursor

  // The position is parsed before anything is queued, so a bad one leaves no stray play request
  // behind.
  auto r = e.execute("transport.play", {{"from", "no such time"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad parameters for `transport.play`: cannot parse position `no such time`");
  EXPECT_TRUE(e.transport_requests().empty());

  struct {
    const char* id;
    std::uint64_t code;
  } simple[] = {{"transport.stop", Code::Stop},          {"transport.toggle", Code::TogglePlay},
                {"transport.record", Code::Record},      {"transport.pause", Code::Pause},
                {"transport.half_speed", Code::HalfSpeed}, {"transport.play_selection", Code::PlaySelection}};
  for (const auto& row : simple) {
    ASSERT_EQ(*e.execute(row.id, Json::object()), Json::object()) << row.id;
    // Taking the requests empties the queue, so each row sees its own request alone.
    EXPECT_EQ(e.take_transport_requests(), (Queue{{row.code, 0}})) << row.id;
  }
}

TEST(Transport, LocateMovesTheCursorAndKeepsASelectionThatHoldsIt) {
  // The selection is half-open, 1000 up to but not including 5000. A target inside it, such as
  // 3000, keeps it; 999 and 5000 fall outside and collapse it to an empty range at the target. Two
  // seconds is 2 * 48000 = 96000, and -100 is clamped to 0.
  struct {
    Json at;
    Json answer;            // null: an error
    std::int64_t sel_start, sel_end;
  } rows[] = {
      {{{"seconds", 2}}, {{"at", 96000}}, 96000, 96000},
      {-100, {{"at", 0}}, 0, 0},
      {3000, {{"at", 3000}}, 1000, 5000},  // inside: kept
      {5000, {{"at", 5000}}, 5000, 5000},  // the end is outside
      {999, {{"at", 999}}, 999, 999},
      {"Samples:2000", {{"at", 2000}}, 1000, 5000},
  };
  for (const auto& row : rows) {
    // A new engine per row, since a locate may collapse the selection and adds to the journal.
    Engine e = engine_with_selection(1000, 5000);
    auto r = e.execute("transport.locate", {{"at", row.at}});
    ASSERT_TRUE(r) << row.at << r.error().text();
    EXPECT_EQ(*r, row.answer) << row.at;
    std::int64_t at = row.answer["at"];
    EXPECT_EQ(e.session().edit.playhead, at);
    EXPECT_EQ(e.session().edit.selection, (model::Range{row.sel_start, row.sel_end})) << row.at;
    EXPECT_EQ(e.transport_requests(), (Queue{{Code::Locate, at}}));
    EXPECT_EQ(e.journal().size(), 1u);
    EXPECT_TRUE(e.undo_stack().empty());  // a cursor move is not undone
  }
  Engine e = engine_with_selection(1000, 5000);
  EXPECT_EQ(e.execute("transport.locate", Json::object()).error().text(),
            "bad parameters for `transport.locate`: `at` required");
  // A bool is refused rather than read as the number 1. Neither failed call queues a request or
  // writes to the journal.
  EXPECT_EQ(e.execute("transport.locate", {{"at", true}}).error().text(),
            "bad parameters for `transport.locate`: `at` must be samples, {seconds}, or a time string");
  EXPECT_TRUE(e.transport_requests().empty());
  EXPECT_TRUE(e.journal().empty());
}

TEST(Transport, ReturnToZeroAndGoToEnd) {
  // The same rule as for locate: 0 lies inside 0 to 100, so that selection stays, but outside 10
  // to 100, so that one collapses.
  Engine kept = engine_with_selection(0, 100);
  EXPECT_EQ(*kept.execute("transport.rtz", Json::object()), Json({{"at", 0}}));
  EXPECT_EQ(kept.session().edit.selection, (model::Range{0, 100}));
  Engine collapsed = engine_with_selection(10, 100);
  ASSERT_TRUE(collapsed.execute("transport.rtz", Json::object()));
  EXPECT_EQ(collapsed.session().edit.selection, (model::Range{0, 0}));

  // With no clips the end of the session is 0, even though the cursor stands at 500.
  Engine empty = engine_with_selection(500, 500);
  EXPECT_EQ(*empty.execute("transport.go_to_end", Json::object()), Json({{"at", 0}}));
  Engine clips(ostrel::engine::testing::settings_session());
  EXPECT_EQ(*clips.execute("transport.go_to_end", Json::object()), Json({{"at", 144000}}));
}

TEST(Transport, RewindAndFastForward) {
  // While stopped the wind counts from the selection start, 96000. A missing, null or string
  // length means one second, so `"2"` gives 96000 - 48000 = 48000. A negative length counts as
  // zero, the result never drops below 0, and a huge length is cut to one day, 86400 seconds.
  struct {
    const char* id;
    Json params;
    std::int64_t at;
  } rows[] = {
      {"transport.rewind", {{"seconds", 2}}, 0},
      {"transport.rewind", {{"seconds", 5}}, 0},
      {"transport.rewind", {{"seconds", "2"}}, 48000},
      {"transport.rewind", {{"seconds", nullptr}}, 48000},
      {"transport.rewind", Json::object(), 48000},
      {"transport.rewind", {{"seconds", -3}}, 96000},
      {"transport.rewind", {{"seconds", 0.25}}, 84000},
      {"transport.fast_forward", Json::object(), 144000},
      {"transport.fast_forward", {{"seconds", 1e9}}, 96000 + 86400LL * 48000},
  };
  for (const auto& row : rows) {
    Engine e = engine_with_selection(96000, 200000);
    auto r = e.execute(row.id, row.params);
    ASSERT_TRUE(r) << row.id << row.params;
    EXPECT_EQ(*r, Json({{"at", row.at}})) << row.id << row.params;
  }
  // While playing the wind counts from the playback position.
  Engine e = engine_with_selection(96000, 96000);
  e.transport_mut().playing = true;
  e.transport_mut().position = 480000;
  // 480000 less one second is 432000. The next command gives 480000 + 96000 = 576000, because
  // winding only asks for a move and leaves the reported position alone.
  EXPECT_EQ(*e.execute("transport.rewind", Json::object()), Json({{"at", 432000}}));
  EXPECT_EQ(*e.execute("transport.fast_forward", {{"seconds", 2}}), Json({{"at", 576000}}));
}

TEST(Transport, StatusReportsTheGuiState) {
  Engine e(model::default_session());
  EXPECT_EQ(*e.execute("transport.status", Json::object()),
            Json({{"playing", false}, {"recording", false}, {"position", 0}}));
  e.transport_mut() = TransportStatus{1234, true, true};
  EXPECT_EQ(*e.execute("transport.status", Json::object()),
            Json({{"playing", true}, {"recording", true}, {"position", 1234}}));
  // A status query reads the state and queues nothing.
  EXPECT_TRUE(e.transport_requests().empty());
}
}  // namespace transport_test
