/*
 * Checks the clip.loop command, which repeats the selected clip end to end behind itself. The
 * fixture prepares one selected clip of 100 samples at 1000, and its run helper sends the command
 * through a new engine and returns the loop count with the resulting clip count. The tests cover
 * the default, the limits on count and length, and how loop ids are handed out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"

namespace clip_loop_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

// The clip is selected in the session, so the tests can leave out a clip list and let the command
// act on the selection.
struct LoopFixture : ::testing::Test {
  model::Session s = model::default_session();
  std::uint64_t track = 0, target = 0;

  void SetUp() override {
    track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
    model::Clip c;
    c.id = target = *s.new_id();
    c.start = 1000;
    c.length = 100;
    s.track_by_id(track)->playlists[0].clips.push_back(c);
    s.edit.selected_clips = {target};
  }

  // EXPECT is used because a fatal ASSERT cannot return from a function with a result; a failed
  // command yields 0 loops. The engine ends with this call, so a caller that needs the session
  // passes out to receive it.
  std::pair<std::uint64_t, std::size_t> run(const Json& params, model::Session* out = nullptr) {
    Engine e(s);
    auto r = e.execute("clip.loop", params);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (out) *out = e.session();
    return {r ? (*r)["loops"].get<std::uint64_t>() : 0, e.session().track_by_id(track)->playlists[0].clips.size()};
  }
};

}  // namespace

TEST_F(LoopFixture, DefaultFourInstancesShareOneLoopId) {
  model::Session after;
  auto [loops, clips] = run(Json::object(), &after);
  EXPECT_EQ(loops, 3u);
  ASSERT_EQ(clips, 4u);
  const auto& list = after.track_by_id(track)->playlists[0].clips;
  // Checked first, because the comparisons below would also hold if none of the clips had a loop
  // id.
  ASSERT_TRUE(list[0].loop_id.has_value());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].start, 1000 + static_cast<std::int64_t>(i) * 100);
    EXPECT_EQ(list[i].loop_id, list[0].loop_id);
  }
}

TEST_F(LoopFixture, CountAndLengthLimits) {
  // Count includes the original, so 1 or less adds nothing and 10000 is capped at 512 instances,
  // 511 of them new. Length is the span to fill: 1050 holds ten whole clips, nine of them new, and
  // 500000 stops at 1000 copies. A count of 2.5 gives 2 copies, where cutting it to 2 would give
  // 1.
  struct {
    Json params;
    std::uint64_t loops;
  } rows[] = {
      {Json{{"count", 1}}, 0},
      {Json{{"count", -3}}, 0},
      {Json{{"count", 10000}}, 511},
      {Json{{"length", 1050}}, 9},
      {Json{{"length", 50}}, 0},
      {Json{{"length", 500000}}, 1000},
      {Json{{"count", 2.5}}, 2},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.params).first, row.loops) << row.params.dump();
}

TEST_F(LoopFixture, ExistingLoopIdIsKeptAndBadLengthFails) {
  s.track_by_id(track)->playlists[0].clips[0].loop_id = 77;
  std::uint64_t next = s.next_id;
  model::Session after;
  run(Json{{"count", 2}}, &after);
  const auto& list = after.track_by_id(track)->playlists[0].clips;
  EXPECT_EQ(list[1].loop_id, 77u);
  EXPECT_EQ(after.next_id, next + 1);  // only the copy's own id was drawn

  Engine e(s);
  // Runs on its own engine because run expects success, and because the undo stack must be seen to
  // stay empty after the refusal.
  auto r = e.execute("clip.loop", Json{{"length", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bad parameters for `clip.loop`: `length` must be samples, {seconds}, or a time string");
  EXPECT_TRUE(e.undo_stack().empty());
}
}  // namespace clip_loop_test
