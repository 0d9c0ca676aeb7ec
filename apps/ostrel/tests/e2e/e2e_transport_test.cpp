// The transport of the real program without an audio device, driven
// through tools/ostrel-ctl: a selection plays on the shell's own clock,
// "ui.inspect" shows it playing and then stopped, and the playhead ends at
// the selection's end.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_transport_test {

using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace test = ostrel::test;

namespace {

class TransportOverCtl : public CtlFixture {
 protected:
  TransportOverCtl() : CtlFixture("ostrel-e2e-transport", {}) {}

  json inspect() {
    json r = call("ui.inspect");
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["result"];
  }
  // Polls ui.inspect until its "playing" equals `want`; the last answer.
  json wait_playing(bool want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json ui = inspect();
    while (ui["playing"] != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      ui = inspect();
    }
    return ui;
  }

  // Plays the three-second selection 24000..168000 with `start` and checks
  // the run from the outside (long enough to be seen playing on a busy
  // machine).
  void plays_selection_to_its_end(const std::function<void()>& start) {
    ok("edit.select", {{"start", 24000}, {"end", 168000}});
    start();
    json ui = wait_playing(true, 5s);
    ASSERT_EQ(ui["playing"], true) << ui.dump();
    EXPECT_GE(ui["position"].get<std::int64_t>(), 24000);
    EXPECT_TRUE(ui["frame_ms"].is_number()) << ui.dump();
    ui = wait_playing(false, 10s);
    ASSERT_EQ(ui["playing"], false) << ui.dump();
    EXPECT_EQ(ui["position"], 24000) << "stopped, the inspection shows the insertion point";
    const json t = ok("transport.status");
    EXPECT_EQ(t["playing"], false);
    // At the end, within one clamped frame (0.25 s) of it.
    EXPECT_GE(t["position"].get<std::int64_t>(), 168000) << t.dump();
    EXPECT_LE(t["position"].get<std::int64_t>(), 168000 + 12000) << t.dump();
  }
};

TEST_F(TransportOverCtl, PlaySelectionRunsOnTheClockAndStopsAtItsEnd) {
  plays_selection_to_its_end([&] { ok("transport.play_selection"); });
}

TEST_F(TransportOverCtl, SpacePlaysTheSelectionAndStopsAtItsEnd) {
  plays_selection_to_its_end([&] {
    json r = call("ui.key", {{"key", "Space"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  });
}

}  // namespace
}  // namespace e2e_transport_test
