// The transport without an audio device: requests from the engine's queue
// start the shell's own clock from the selection (loop playback, pre- and
// post-roll), it moves the playhead by sample rate × frame time, loops, and
// a bounded run stops at its end. Also the record request's refusals and
// the automation written while the clock runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/transport.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace transport_clock_test {
namespace {

using nlohmann::json;

// A toolkit whose clock the test moves.
// A clock the tests move by hand.
struct ClockContext : test::FakeGuiContext {
  ClockContext() {
    // The session's time base starts away from zero and moves only when a test adds to it through
    // frame(), so elapsed times in the tests are exact choices, not measurements.
    now = 100.0;
    step = 0.0;
  }
};

struct Clock : ::testing::Test {
  // The app runs one update before the test body, so the first frame() of a test already has an
  // earlier time from which its dt is counted.
  Clock() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    app.update(ctx);  // the first frame
  }
  // One frame `dt` seconds after the previous one.
  void frame(double dt = 0.1) {
    // The time moves before the update, so the update sees dt as the time elapsed since the
    // previous frame. With dt of 0 queued requests are served while the playhead gains nothing.
    ctx.now += dt;
    app.update(ctx);
  }
  // A transport command only queues its request, so a test must call frame() before it looks at
  // the result. The ASSERT leaves this helper alone: after a failure the calling test still goes
  // on.
  void run(const std::string& id, json params = json::object()) {
    auto r = app.run_command(id, std::move(params));
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
  }
  // Written straight into the session, without a command. Equal start and end make an insertion
  // point instead of a range.
  void select(std::int64_t start, std::int64_t end) {
    auto& edit = app.engine().session_mut().edit;
    edit.selection = model::Range{start, end};
  }
  std::int64_t playhead() { return app.engine().transport().position; }
  bool playing() { return app.engine().transport().playing; }

  // Declared before app, so it is built first and outlives it.
  ClockContext ctx;
  UiApp app;
};

TEST(VirtualClock, AdvancesLoopsAndEndsBounded) {
  // A default transport is not running: advancing it by a full second neither moves it nor reports
  // an end.
  VirtualTransport v;
  EXPECT_FALSE(v.advance(48000, 1.0));
  EXPECT_EQ(v.position, 0);

  v.mode = VirtualTransport::Mode::FreeRunning;
  v.position = 1000;
  v.loop = std::pair<std::int64_t, std::int64_t>{1000, 5000};
  EXPECT_FALSE(v.advance(48000, 0.05));  // 2400 samples
  EXPECT_EQ(v.position, 3400);
  EXPECT_FALSE(v.advance(48000, 0.05));
  // 3400 + 2400 = 5800 is 800 past the loop end, yet the position is exactly 1000: the overshoot
  // is dropped, not carried into the next round.
  EXPECT_EQ(v.position, 1000) << "wraps to the loop start at the loop end";

  // The values are mode, end and position, then no loop. Steps of 4800 give 4800, 9600 and 14400;
  // only the third passes the end at 10000, and advance() reports that by returning true.
  v = VirtualTransport{VirtualTransport::Mode::Bounded, 10000, 0, std::nullopt};
  EXPECT_FALSE(v.advance(48000, 0.1));
  EXPECT_EQ(v.position, 4800);
  EXPECT_FALSE(v.advance(48000, 0.1));
  EXPECT_TRUE(v.advance(48000, 0.1));

  // A quarter second is 12000 samples but only 10 are left below the maximum, so a plain signed
  // addition would overflow.
  v = VirtualTransport{VirtualTransport::Mode::FreeRunning, 0, INT64_MAX - 10, std::nullopt};
  v.advance(48000, 0.25);
  EXPECT_EQ(v.position, INT64_MAX) << "saturates";
}

TEST_F(Clock, PlaySelectionRunsOnTheClockAndStopsAtItsEnd) {
  select(48000, 96000);
  run("transport.play_selection");
  EXPECT_FALSE(playing()) << "requests are served by the next frame";
  frame(0.1);
  // Served, then advanced by this frame's 0.1 s.
  EXPECT_TRUE(playing());
  EXPECT_EQ(playhead(), 48000 + 4800);
  // With the frame above this makes nine steps of 4800, reaching 91200. The tenth covers the last
  // 4800 samples up to 96000 and ends the run.
  for (int i = 0; i < 8; ++i) frame(0.1);
  EXPECT_TRUE(playing());
  EXPECT_EQ(playhead(), 48000 + 9 * 4800);
  frame(0.1);
  EXPECT_FALSE(playing()) << "the bounded run ends at the selection end";
  EXPECT_GE(playhead(), 96000);
  EXPECT_FALSE(app.virtual_transport.running());
  EXPECT_EQ(app.engine().session().edit.selection, (model::Range{48000, 96000})) << "selection kept";
  // A long stall counts 0.25 s at most.
  run("transport.play");
  // This frame serves the request without advancing, so the position read next is where playback
  // started.
  frame(0.0);
  const auto at = playhead();
  frame(5.0);
  EXPECT_EQ(playhead() - at, 12000);
}

TEST_F(Clock, PlayStartsFromTheSelectionByTheSessionsOptions) {
  struct Case {
    const char* name;
    model::Range selection;
    bool loop, roll;
    std::int64_t start;
    VirtualTransport::Mode mode;
    // Compared for bounded runs only; the free-running cases carry a 0 here that is not checked.
    std::int64_t end;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop_range;
  };
  const auto Free = VirtualTransport::Mode::FreeRunning, Bounded = VirtualTransport::Mode::Bounded;
  // The roll is 96000 samples on each side. From 5000 it would start at -91000, so it is held at
  // 0; the selection 200000 to 300000 becomes 104000 to 396000. An insertion point has no end and
  // runs freely, and looping sets both rolls aside.
  const Case cases[] = {
      {"insertion point, no roll", {5000, 5000}, false, false, 5000, Free, 0, std::nullopt},
      {"insertion point minus pre-roll, not below 0", {5000, 5000}, false, true, 0, Free, 0, std::nullopt},
      {"selection with pre/post-roll", {200000, 300000}, false, true, 200000 - 96000, Bounded, 300000 + 96000,
       std::nullopt},
      {"selection without roll", {200000, 300000}, false, false, 200000, Bounded, 300000, std::nullopt},
      {"loop playback over the selection, no pre-roll", {200000, 300000}, true, true, 200000, Free, 0,
       std::pair<std::int64_t, std::int64_t>{200000, 300000}},
  };
  // The cases share one app, so each sets all three options afresh and stops the transport before
  // the next begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& edit = app.engine().session_mut().edit;
    edit.selection = c.selection;
    edit.loop_playback = c.loop;
    edit.pre_post_roll = c.roll;
    app.engine().request_transport(engine::TransportRequest::Play);
    frame(0.0);
    EXPECT_TRUE(playing());
    EXPECT_EQ(playhead(), c.start);
    EXPECT_EQ(app.virtual_transport.mode, c.mode);
    if (c.mode == Bounded) {
      EXPECT_EQ(app.virtual_transport.end, c.end);
    }
    EXPECT_EQ(app.virtual_transport.loop, c.loop_range);
    run("transport.stop");
    frame(0.0);
    EXPECT_FALSE(playing());
    EXPECT_FALSE(app.virtual_transport.running());
  }
}

TEST_F(Clock, PlayFromAPositionStartsThereWhileStopped) {
  select(200000, 300000);
  // The selection starts at 200000, so a position of 100000 can only have come from the parameter.
  run("transport.play", {{"from", 100000}});
  frame(0.0);
  EXPECT_TRUE(playing());
  EXPECT_EQ(playhead(), 100000) << "not the selection's start";
  EXPECT_EQ(app.engine().session().edit.selection, (model::Range{200000, 300000})) << "selection untouched";
  frame(0.1);
  EXPECT_EQ(playhead(), 100000 + 4800);
  // While playing it moves the running clock; a plain play keeps the selection's start.
  run("transport.play", {{"from", 20000}});
  frame(0.0);
  EXPECT_EQ(playhead(), 20000);
  run("transport.stop");
  frame(0.0);
  select(200000, 300000);
  run("transport.play");
  frame(0.0);
  EXPECT_EQ(playhead(), 200000);
}

TEST_F(Clock, LocateTogglePauseAndHalfSpeedRequests) {
  run("transport.toggle");
  frame(0.0);
  EXPECT_TRUE(playing());
  run("transport.locate", {{"at", 480000}});
  // The locate is served before the clock advances, so this frame's 4800 samples are added to the
  // new position.
  frame(0.1);
  EXPECT_EQ(playhead(), 480000 + 4800) << "a locate while playing moves the clock";
  run("transport.toggle");
  frame(0.1);
  EXPECT_FALSE(playing());
  run("transport.half_speed");
  frame(0.0);
  EXPECT_TRUE(playing());
  run("transport.pause");
  frame(0.0);
  EXPECT_FALSE(playing());
  // Stopped, a locate only moves the playhead.
  run("transport.locate", {{"at", 1000}});
  // Half a second passes on a stopped clock, so the position must remain exactly 1000.
  frame(0.5);
  EXPECT_EQ(playhead(), 1000);
  EXPECT_FALSE(playing());
}

TEST_F(Clock, StopWithInsertionFollowsPlaybackMovesTheInsertionPoint) {
  select(0, 0);
  app.engine().session_mut().edit.insertion_follows_playback = true;
  const auto undo = app.engine().undo_stack().size();
  run("transport.play");
  frame(0.0);
  // 0.2 s at 48000 samples a second is 9600, the point where the stop must leave the insertion
  // point.
  frame(0.2);
  run("transport.stop");
  frame(0.0);
  EXPECT_EQ(app.engine().session().edit.selection, (model::Range{9600, 9600}));
  EXPECT_EQ(app.engine().undo_stack().size(), undo) << "no undo step";
}

// The refusals are met in turn: no track, then a track that is not armed, then an armed track
// without a device. Each sets its own status text and leaves the transport stopped.
TEST_F(Clock, RecordRequestsWithNothingToRecordOn) {
  run("transport.record");
  frame(0.0);
  EXPECT_EQ(app.ui_state.status,
            "Nothing to record on yet: add a track with Track \u203a New\u2026, then click its R button.");
  ASSERT_TRUE(app.record_hint.has_value());
  // The hint's second member repeats the status text, so the two must change together.
  EXPECT_EQ(app.record_hint->second, app.ui_state.status);
  EXPECT_FALSE(playing());

  run("track.new", {{"kind", "audio"}, {"name", "Vox"}});
  run("transport.record");
  frame(0.0);
  EXPECT_EQ(app.ui_state.status, "No track is record-enabled: click the R button on the track to record.");

  // Armed, but no audio device at all ("--no-audio").
  app.engine().session_mut().tracks[0].mixer.record_arm = true;
  run("transport.record");
  frame(0.0);
  EXPECT_EQ(app.ui_state.status, "Cannot record: no audio input device");
  EXPECT_FALSE(app.engine().transport().recording);
  EXPECT_FALSE(playing());
}

TEST_F(Clock, AutomationWhilePlayingIsOneUndoStepPerPass) {
  run("track.new", {{"kind", "audio"}, {"name", "Written"}});
  run("track.new", {{"kind", "audio"}, {"name", "Touched"}});
  // Taken after both tracks are added, since adding one could move the elements and leave the
  // reference's tracks elsewhere.
  auto& tracks = app.engine().session_mut().tracks;
  tracks[0].mixer.automation_mode = model::AutomationMode::Write;
  tracks[0].mixer.volume_db = -6.0f;
  tracks[1].mixer.automation_mode = model::AutomationMode::Touch;
  const std::uint64_t touched = tracks[1].id;
  // Counted after the two track commands, so only steps made by the automation passes add to it.
  const auto undo = app.engine().undo_stack().size();

  select(0, 0);
  run("transport.play");
  frame(0.0);
  for (int i = 0; i < 10; ++i) frame(0.05);  // 50 ms frames: a point each
  // The fader of the Touch track is held for three frames, then let go.
  app.volume_drag_track = touched;
  // Held together with the drag track set above, this stands for a hand on the fader. Letting go
  // clears only the held flag; the test leaves the drag track as it is.
  ctx.held = true;
  for (int i = 0; i < 3; ++i) frame(0.05);
  ctx.held = false;
  for (int i = 0; i < 3; ++i) frame(0.05);
  run("transport.stop");
  frame(0.0);

  // Looks the lane up again on each call and gives 0 when the track has no volume lane yet.
  auto points = [&](std::size_t index) -> std::size_t {
    const auto& lanes = app.engine().session().tracks[index].automation;
    for (const auto& lane : lanes)
      if (lane.param == model::AutoParam::volume()) return lane.points.size();
    return 0;
  };
  // The pass has 10 + 3 + 3 = 16 moving frames of 50 ms, and the Write track gets a point in each,
  // whether or not a fader is held.
  EXPECT_GE(points(0), 16u);
  EXPECT_GE(points(1), 2u);
  EXPECT_LE(points(1), 4u) << "Touch writes only while the fader is held";
  EXPECT_EQ(app.engine().undo_stack().size(), undo + 1) << "one pass, one undo step";
  // Stopping must also close the open gesture and empty the touched set, or the next pass could
  // join this undo step.
  EXPECT_FALSE(app.engine().gesture_key().has_value());
  EXPECT_TRUE(app.touched_tracks.empty());

  // Frames closer than 20 ms of session time write nothing new.
  run("transport.play");
  frame(0.0);
  frame(0.005);
  const auto before = points(0);
  // The two short frames add up to 10 ms, or 480 samples, still under the 20 ms spacing, so the
  // count stays as it was.
  frame(0.005);
  EXPECT_EQ(points(0), before);
  run("transport.stop");
  frame(0.0);
  EXPECT_EQ(app.engine().undo_stack().size(), undo + 2) << "the next pass is its own step";
}

}  // namespace
}  // namespace transport_clock_test
}  // namespace ostrel::ui_shell
