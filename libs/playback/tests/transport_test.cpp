// The handle's transport as the GUI sees it (sequence numbers: no spurious
// stop, no stale position), the stall rule, the one output alert, and the
// meter merge.
#include <chrono>

#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace transport_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

// One step of the GUI (p: play from 1000, s: stop, l: locate to 5000,
// L: locate to 9000, n: a new snapshot) or of the device (c: one callback).
// After every step the GUI must read the transport it asked for: playing
// until it stops, and the position it located to until the callback moves it.
TEST(Transport, NoInterleavingAroundCallbacksYieldsASpuriousStop) {
  const std::vector<std::string> scripts = {
      "pc",      "pcc",      "ppc",       "psc",      "pspc",    "cpcsc",  "pcsc",     "pcspc",
      "pcspcc",  "plc",      "pclc",      "pcl",      "pcLlc",   "slpc",   "spsps",    "pcspspc",
      "npnc",    "pncnsc",   "pcncc",     "lpclcsc",  "ccpssp",  "pcLsc",  "lslpl",    "pnnnnc",
      "cccplcc", "pscpscpc", "pclscpclc", "nplncLcc",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    model::Session s = ramp_session(48000, 40000);
    auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
    bool playing = false;
    std::int64_t position = 0;
    bool located = true;  // the GUI's position is exact until a callback plays on
    for (std::size_t i = 0; i < script.size(); ++i) {
      switch (script[i]) {
        case 'p':
          handle->play(1000);
          playing = true;
          position = 1000;
          located = true;
          break;
        case 's':
          handle->stop();
          playing = false;
          break;
        case 'l':
        case 'L':
          position = script[i] == 'l' ? 5000 : 9000;
          handle->locate(position);
          located = true;
          break;
        case 'n': {
          s.tracks[0].mixer.volume_db -= 1.0f;
          handle->sync_plugin_instances(share(s));
          break;
        }
        case 'c':
          drive(*handle, 256);
          if (playing) located = false;
          break;
      }
      const TransportState t = handle->transport();
      ASSERT_EQ(t.playing, playing) << "after step " << i;
      if (located) {
        ASSERT_EQ(t.position, position) << "after step " << i;
      } else {
        ASSERT_GE(t.position, position) << "after step " << i;
      }
    }
  }
}

// Mend (issue 30): by sequence number the handle keeps what it wrote until the callback has seen it.
TEST(Transport, PlayWithoutARenderSideKeepsWhatItWrote) {
  model::Session s = ramp_session(48000, 4000);
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
  handle->play(123, 4000);
  EXPECT_EQ(handle->transport(), (TransportState{true, 123, false}));
  handle->locate(77);
  EXPECT_EQ(handle->transport(), (TransportState{true, 77, false}));
  handle->stop();
  EXPECT_EQ(handle->transport(), (TransportState{false, 77, false}));
  drive(*handle, 64);
  EXPECT_EQ(handle->transport(), (TransportState{false, 77, true}));
}

// Decision (device stall): the alert comes after 2 s without progress.
TEST(Transport, StallVerdicts) {
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  struct Step {
    std::chrono::steady_clock::duration at;
    std::uint64_t callbacks;
    bool possible;
    bool stalled;
  };
  const std::vector<Step> steps = {
      {0ms, 5, true, false},       // the first look starts the watch
      {1900ms, 5, true, false},    // 1.9 s without progress
      {2000ms, 5, true, true},     // 2.0 s
      {2500ms, 5, true, true},     // the watch is not reset by a verdict
      {2600ms, 6, true, false},    // progress resets it
      {4500ms, 6, false, false},   // not playing: reset on every look
      {6000ms, 6, true, false},    // the stretch began with the last look
      {6499ms, 6, true, false},
      {6500ms, 6, true, true},
      {4000ms, 6, true, false},    // an instant before `since`
  };
  StallWatch watch;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(stall_verdict(watch, steps[i].callbacks, steps[i].possible, t0 + steps[i].at), steps[i].stalled)
        << "step " << i;
}

TEST(Transport, OneAlertPerStream) {
  model::Session s = ramp_session(48000, 4000);
  struct Row {
    bool panicked, lost, stalled_two_seconds, silent;
    OutputAlert want;
  };
  for (const Row row : {Row{true, true, false, false, OutputAlert::EngineFailed},
                        Row{false, true, true, false, OutputAlert::DeviceLost},
                        Row{false, false, true, false, OutputAlert::Stalled},
                        Row{false, false, true, true, OutputAlert::None},
                        Row{false, false, false, false, OutputAlert::None}}) {
    auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
    auto& m = handle->impl();
    m.silent = row.silent;
    handle->play(0);
    drive(*handle, 64);
    EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
    m.device_status->panicked.store(row.panicked);
    m.device_status->device_lost.store(row.lost);
    if (row.stalled_two_seconds) {
      std::lock_guard lock(m.stall_mutex);
      m.stall_watch.since = std::chrono::steady_clock::now() - 2100ms;
    }
    EXPECT_EQ(handle->take_output_alert(), row.want);
    EXPECT_EQ(handle->take_output_alert(), OutputAlert::None) << "at most one alert";
  }
}

TEST(Transport, AlertTexts) {
  EXPECT_EQ(output_alert_text(OutputAlert::DeviceLost, "system").message, "\u201csystem\u201d was disconnected");
  EXPECT_EQ(output_alert_text(OutputAlert::DeviceLost, "system").advice,
            "Plug it back in, then use Reconnect audio device in Setup \u25b8 Playback Engine.");
  EXPECT_EQ(output_alert_text(OutputAlert::Stalled, "hw:0").message, "\u201chw:0\u201d stopped asking for audio");
  EXPECT_EQ(output_alert_text(OutputAlert::EngineFailed, "x").message,
            "the audio engine hit an internal error (see the log)");
  EXPECT_EQ(output_alert_text(OutputAlert::EngineFailed, "x").advice,
            "Use Reconnect audio device in Setup \u25b8 Playback Engine, or restart Ostrel.");
}

TEST(Meters, MergeReusesTheGuiCopy) {
  model::Session s = ramp_session(48000, 4000);
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
  auto& status = *handle->impl().status;
  auto publish = [&](std::map<std::uint64_t, std::vector<float>> tracks) {
    std::lock_guard lock(status.meters_mutex);
    for (auto& [id, meter] : status.track_meters) meter.rendered = false;
    for (const auto& [id, levels] : tracks) {
      auto& m = status.track_meters[id];
      m.rendered = true;
      m.reading.channels = static_cast<std::uint32_t>(levels.size());
      std::copy(levels.begin(), levels.end(), m.reading.values.begin());
      m.reading.peak_left = levels.empty() ? 0.0f : levels[0];
      m.reading.fault_count = 3;
    }
  };
  MeterFrame gui;
  publish({{7, std::vector<float>(8, 0.5f)}, {8, {0.25f}}});
  handle->read_meters(gui);
  ASSERT_EQ(gui.tracks.size(), 2u);
  EXPECT_EQ(gui.tracks[7].levels().size(), 8u);
  EXPECT_EQ(gui.tracks[8].fault_count, 3u);
  const MeterReading* kept = &gui.tracks.at(7);
  publish({{7, {0.75f, 0.5f}}});
  handle->read_meters(gui);
  EXPECT_EQ(gui.tracks.size(), 1u) << "a track no longer published disappears";
  EXPECT_EQ(&gui.tracks.at(7), kept) << "the entry's storage is reused";
  EXPECT_EQ(gui.tracks[7].levels().size(), 2u) << "8 channels shrink to 2";
  EXPECT_EQ(gui.tracks[7].levels()[0], 0.75f);
  publish({{9, {0.1f, 0.2f}}});
  handle->read_meters(gui);
  ASSERT_EQ(gui.tracks.size(), 1u);
  EXPECT_EQ(gui.tracks.at(9).levels()[1], 0.2f);
}

}  // namespace
}  // namespace transport_test
}  // namespace ostrel::playback
