// The real program playing through a JACK server of the test's own that is
// killed and started again: the loss is reported with its advice while the
// window keeps answering, and a person's click on
// "Reconnect audio device" in the Playback Engine window brings the program
// back as a client of the new server whose ports carry the mix (jack_lsp
// lists them, jack_rec records them, sox measures the recording); three
// times in one run, and once while the server is still gone, which says
// that no device could be opened. Killed while recording, the take up to the loss is kept
// whole. A buffer-size change by the server keeps playback going.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_person.hpp"
#include "e2e_support.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_jack_server_loss_test {
namespace {

using namespace ostrel;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAdvice = "Plug it back in, then use Reconnect audio device in Setup \u25b8 Playback Engine.";

class JackServerLoss : public CtlFixture {
 protected:
  JackServerLoss() : CtlFixture("ostrel-e2e-jack-loss", {"jackd", "jack_lsp", "jack_rec", "jack_bufsize", "sox"}) {}

  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    for (const char* tool : {"jackd", "jack_lsp", "jack_rec", "jack_bufsize", "sox"}) OSTREL_REQUIRE_TOOL(tool);
    if (::access(test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    server_ = jack_name_.name();
    ASSERT_FALSE(server_.empty()) << "no JACK server name came free";
    ASSERT_EQ(start_server(), "");
    exports_ = tmp_ / "config" / "Exports";
    const std::string error = start_on_jack(program_, tmp_.path(), server_, "48000");
    ASSERT_TRUE(error.empty()) << error;
  }
  // The program leaves before the server; a killed server is started again
  // and stopped in order, which frees its slot in the user's JACK registry.
  void TearDown() override {
    Child& child = program_.child();
    if (child.running()) {
      ::kill(child.pgid(), SIGTERM);
      if (!child.wait_exit(10s)) child.kill_now();
    }
    if (!jackd_->running()) (void)start_server();
    if (jackd_->running()) {
      ::kill(jackd_->pgid(), SIGTERM);
      if (!jackd_->wait_exit(10s)) jackd_->kill_now();
    }
  }

  // The empty text, or what went wrong.
  std::string start_server() {
    jackd_ = std::make_unique<Child>();
    return start_dummy_jackd(*jackd_, server_, tmp_ / ("jackd-" + std::to_string(++server_starts_) + ".txt"));
  }
  void kill_server() {
    ::kill(jackd_->pgid(), SIGKILL);
    (void)jackd_->wait_exit(10s);
  }
  // A JACK tool run against the test's server.
  test::RunResult jack(const std::string& command) {
    return test::run("JACK_DEFAULT_SERVER=" + test::shell_quote(server_) + " JACK_NO_START_SERVER=1 " + command +
                     " 2>/dev/null");
  }

  // `ui.inspect`: the window keeps answering throughout. A frame held up by
  // the lost server would leave it unanswered; how fast it answers on a
  // busy machine is no part of this (the bound only ends a hung wait).
  json inspect_promptly() {
    const auto start = std::chrono::steady_clock::now();
    json r = call("ui.inspect")["result"];
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 20s) << "ui.inspect took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return r;
  }
  // The status line once it holds `part`, asking for up to `limit`.
  json wait_status(const std::string& part, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json ui = inspect_promptly();
    while (ui.value("status", "").find(part) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      ui = inspect_promptly();
    }
    return ui;
  }

  // A person clicks "Reconnect audio device" in the Playback Engine window.
  void click_reconnect() {
    if (call("ui.inspect")["result"]["ui"]["show_playback_engine"] != true) ok("window.playback_engine");
    json button;
    for (int i = 0; i < 20 && button.is_null(); ++i) button = find_widget("Reconnect audio device");
    ASSERT_FALSE(button.is_null()) << "no Reconnect button";
    frames(8);  // past the frames in which a request's pointer input holds the pointer
    const auto pid = program_.pid();
    ASSERT_TRUE(pid.has_value());
    PersonAtTheWindow person(*pid);
    ASSERT_EQ(person.click(static_cast<int>(cx(button)), static_cast<int>(cy(button))), "");
    frames(3);
  }

  // The RMS of the left channel that jack_rec records from our ports for a
  // second; none when they are not there.
  std::optional<double> recorded_rms(const std::string& name) {
    const fs::path wav = tmp_ / (name + ".wav");
    const auto rec = jack("timeout 20 jack_rec -f " + test::shell_quote(wav.string()) + " -d 1 -b 16 Ostrel:out_1 Ostrel:out_2");
    if (!rec.ok() || !fs::exists(wav)) return std::nullopt;
    const auto stat = test::run("sox " + test::shell_quote(wav.string()) + " -n remix 1 stat", true);
    std::istringstream lines(stat.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("RMS     amplitude:")) return std::stod(line.substr(18));
    return std::nullopt;
  }

  // Ten seconds of a 997 Hz sine at -6 dBFS on a track.
  void import_tone() {
    const auto tone = exports_ / "tone.wav";
    ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 24 " + test::shell_quote(tone.string()) + " synth 60 sine 997 gain -6")
                    .ok());
    ok("file.import_audio", {{"path", tone.string()}, {"at", 0}});
  }

  JackNameLease jack_name_;  // before the server: held until it has stopped
  std::string server_;
  std::unique_ptr<Child> jackd_;
  int server_starts_ = 0;
};

TEST_F(JackServerLoss, ReconnectReachesEachServerStartedAgain) {
  json ui = inspect_promptly();
  ASSERT_EQ(ui["audio_device"], "system") << "the program did not open the JACK server: " << ui.dump();
  import_tone();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ok("transport.play", {{"from", 0}});
    ASSERT_TRUE(eventually([&] { return ok("transport.status")["playing"] == true; }, 20s));
    const auto ports = jack("jack_lsp");
    EXPECT_NE(ports.out.find("Ostrel:out_1"), std::string::npos) << ports.out;
    const auto rms = recorded_rms("round-" + std::to_string(round));
    ASSERT_TRUE(rms.has_value());
    // -6 dBFS sine through a centred pan: within a few dB of 0.35 x 0.7.
    EXPECT_GT(*rms, 0.1);

    kill_server();
    ui = wait_status("was disconnected", 5s);
    EXPECT_EQ(ui["status"], std::string("Playback stopped: \u201csystem\u201d was disconnected. ") + kAdvice);
    EXPECT_EQ(ui["playing"], false);
    // The transport goes on by the silent clock until the device is back.
    ok("transport.play");
    ASSERT_TRUE(eventually([&] { return ok("transport.status").value("position", 0) > 24000; }, 10s));
    ok("transport.stop");
    EXPECT_EQ(ok("ui.audio_device")["device"]["silent"], true);
    for (int i = 0; i < 5; ++i) (void)inspect_promptly();
    if (round == 0) {
      // Reconnect while the server is still gone: the device cannot open.
      click_reconnect();
      ui = wait_status("could not be opened", 5s);
      EXPECT_EQ(ui["status"], "Audio output: no audio device could be opened (see the log); playing on the silent "
                              "clock. Use Reconnect audio device in Setup \u25b8 Playback Engine.");
      EXPECT_EQ(ok("ui.audio_device")["device"]["silent"], true);
    }

    ASSERT_EQ(start_server(), "");
    click_reconnect();
    ASSERT_TRUE(eventually([&] { return ok("ui.audio_device")["device"]["silent"] == false; }, 10s));
    ui = inspect_promptly();
    EXPECT_EQ(ui["audio_device"], "system");
  }
  ok("transport.play", {{"from", 0}});
  const auto rms = recorded_rms("after");
  ASSERT_TRUE(rms.has_value());
  EXPECT_GT(*rms, 0.1);
  ok("transport.stop");
}

TEST_F(JackServerLoss, ATakeKeepsWhatCameBeforeTheLoss) {
  ok("track.new", {{"kind", "audio"}, {"name", "Vox"}});
  ok("session.save_as", {{"path", (exports_ / "Rec.ostp").string()}});
  ok("mix.record_arm", {{"track", "Vox"}, {"value", true}});
  ok("transport.record");
  ASSERT_TRUE(eventually([&] { return ok("transport.status")["recording"] == true; }, 30s));
  std::this_thread::sleep_for(1500ms);
  kill_server();
  const json ui = wait_status("was disconnected", 5s);
  EXPECT_NE(ui.value("status", "").find("Recording stopped: "), std::string::npos) << ui.dump();
  EXPECT_NE(ui.value("status", "").find("The take is kept up to there."), std::string::npos) << ui.dump();
  EXPECT_EQ(ok("transport.status")["recording"], false);

  const fs::path take = exports_ / "Audio Files" / "Vox_01.wav";
  ASSERT_TRUE(eventually([&] { return fs::exists(take); }, 10s)) << take;
  // Whole: the header counts every frame the file holds.
  const auto probe = test::run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                               test::shell_quote(take.string()));
  ASSERT_TRUE(probe.ok()) << probe.out;
  const std::uint64_t frames = std::stoull(probe.out);
  EXPECT_GE(frames, 48000u);
  const auto size = fs::file_size(take);
  EXPECT_EQ(size % 4, 0u);
  EXPECT_GE(size, frames * 4);
  EXPECT_LT(size - frames * 4, 200u) << "the header counts the audio the file holds";
  const json track = this->track("Vox");
  ASSERT_FALSE(track.is_null());
}

TEST_F(JackServerLoss, ABufferSizeChangeKeepsPlaying) {
  ok("transport.play", {{"from", 0}});
  ASSERT_TRUE(eventually([&] { return ok("transport.status")["playing"] == true; }, 20s));
  for (const char* size : {"512", "128"}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(jack(std::string("jack_bufsize ") + size).ok());
    const std::int64_t before = ok("transport.status").value("position", std::int64_t{0});
    std::this_thread::sleep_for(500ms);
    const json t = ok("transport.status");
    EXPECT_EQ(t["playing"], true);
    EXPECT_GT(t.value("position", std::int64_t{0}), before + 12000);
    const json ui = inspect_promptly();
    EXPECT_EQ(ui.value("status", ""), "") << "no alert";
    EXPECT_EQ(ui["audio_device"], "system");
    EXPECT_EQ(ok("ui.audio_device")["device"]["buffer_size"], std::stoi(size)) << "the size the server runs at now";
    // What the Playback Engine window shows of the output.
    if (call("ui.inspect")["result"]["ui"]["show_playback_engine"] != true) ok("window.playback_engine");
    const std::string shown = std::string("system · 48000 Hz · 2 ch · ") + size + " samples";
    json label;
    for (int i = 0; i < 20 && label.is_null(); ++i) label = find_widget(shown);
    EXPECT_FALSE(label.is_null()) << "no label " << shown;
  }
  ok("transport.stop");
}

}  // namespace
}  // namespace e2e_jack_server_loss_test
