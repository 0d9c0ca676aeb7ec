// Recording in the real program against a JACK server with the dummy
// driver, driven through tools/ostrel-ctl: an armed track records for a
// second, the status line reports the clip, and ffprobe reads the take; a
// server that ends during a take stops the recording and keeps the take.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_recording_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace test = ostrel::test;

namespace {

class RecordingOverJack : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("jackd");
    OSTREL_REQUIRE_TOOL("jack_lsp");
    OSTREL_REQUIRE_TOOL("ffprobe");
    if (::access(test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    server_ = jack_name_.name();
    ASSERT_FALSE(server_.empty()) << "no JACK server name came free";
    const std::string jackd = jackd_.start_dummy(server_, tmp_ / "jackd.txt");
    ASSERT_TRUE(jackd.empty()) << jackd;
    const std::string error = start_on_jack(program_, tmp_.path(), server_, "48000");
    ASSERT_TRUE(error.empty()) << error;
  }

  json call(const std::string& method, const json& params = json::object()) {
    auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) +
                       " --raw --timeout 60 --port " + std::to_string(program_.port()) + " " +
                       test::shell_quote(method) + " " + test::shell_quote(params.dump()));
    json reply = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << method << ": " << r.out;
    return reply;
  }
  json ok(const std::string& id, const json& params = json::object()) {
    json reply = call("command", {{"command", id}, {"params", params}});
    EXPECT_EQ(reply["ok"], true) << id << ": " << reply.dump();
    return reply["result"];
  }

  test::TempDir tmp_{"ostrel-e2e-recording"};
  JackNameLease jack_name_;  // before the server: held until it has stopped
  std::string server_;
  OrderlyJackd jackd_;
  Program program_;
};

TEST_F(RecordingOverJack, ArmedTrackRecordsASecondIntoATakeThatFfprobeReads) {
  json ui = call("ui.inspect")["result"];
  ASSERT_EQ(ui["audio_device"], "system") << "the program did not open the JACK server: " << ui.dump();

  const fs::path session = tmp_ / "config" / "Exports" / "Rec.ostp";
  ok("track.new", {{"kind", "audio"}, {"name", "Vox"}});
  ok("session.save_as", {{"path", session.string()}});
  ok("mix.record_arm", {{"track", "Vox"}, {"value", true}});
  ok("transport.record");
  // Served on the next frame: wait until it runs, then a second more.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (call("command", {{"command", "transport.status"}})["result"]["recording"] != true &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  ok("transport.stop");
  ui = call("ui.inspect")["result"];
  for (int i = 0; i < 100 && ui["status"] != "Recorded 1 clip(s)"; ++i) {
    std::this_thread::sleep_for(50ms);
    ui = call("ui.inspect")["result"];
  }
  EXPECT_EQ(ui["status"], "Recorded 1 clip(s)");
  EXPECT_EQ(ui["playing"], false);

  const fs::path take = tmp_ / "config" / "Exports" / "Audio Files" / "Vox_01.wav";
  ASSERT_TRUE(fs::exists(take)) << take;
  auto probe = test::run("ffprobe -v error -show_entries stream=sample_rate,duration -of default=nw=1 " +
                         test::shell_quote(take.string()));
  ASSERT_TRUE(probe.ok()) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=48000"), std::string::npos) << probe.out;
  const auto d = probe.out.find("duration=");
  ASSERT_NE(d, std::string::npos) << probe.out;
  EXPECT_GE(std::stod(probe.out.substr(d + 9)), 1.0) << probe.out;
  call("app.quit");
}

// The server takes the output and the input with it, reported one after the
// other; the second report must not hide that the take was stopped and kept.
TEST_F(RecordingOverJack, ServerEndingDuringATakeKeepsTheRecordingStoppedMessage) {
  ASSERT_EQ(call("ui.inspect")["result"]["audio_device"], "system");
  ok("track.new", {{"kind", "audio"}, {"name", "Vox"}});
  ok("session.save_as", {{"path", (tmp_ / "config" / "Exports" / "Gone.ostp").string()}});
  ok("mix.record_arm", {{"track", "Vox"}, {"value", true}});
  ok("transport.record");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (call("command", {{"command", "transport.status"}})["result"]["recording"] != true &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  ::kill(jackd_.child.pgid(), SIGTERM);
  ASSERT_TRUE(jackd_.child.wait_exit(10s).has_value());

  const std::string stopped = "Recording stopped: \u201csystem\u201d was disconnected. The take is kept up to there. ";
  std::string status;
  for (int i = 0; i < 100 && status.rfind(stopped, 0) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    status = call("ui.inspect")["result"]["status"].get<std::string>();
  }
  // Both directions have reported by now; the message still stands.
  std::this_thread::sleep_for(1500ms);
  status = call("ui.inspect")["result"]["status"].get<std::string>();
  EXPECT_EQ(status.rfind(stopped, 0), 0u) << status;
  EXPECT_EQ(call("command", {{"command", "transport.status"}})["result"]["recording"], false);
  const json tracks = call("session.inspect")["result"]["tracks"];
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["clips"].size(), 1u) << tracks.dump();
  call("app.quit");
}

}  // namespace
}  // namespace e2e_recording_test
