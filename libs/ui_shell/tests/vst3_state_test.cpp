// A VST3 plug-in's state through the app's own path: the mixer makes the
// instance through the installed VST3 host, a save writes what the instance
// holds into the session file, and opening that file makes an instance that
// gives the same bytes back.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/vst3_host/hosting.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace vst3_state_test {
namespace {

namespace fs = std::filesystem;

// The test library's gain with a separate controller.
const std::string kGainId = "vst3:01FF0B0A221144335566778899AABBCC";

// The host's blob as the test gain fills it: "OSV3", the component part
// (its gain, normalised) and the controller part (its mode, normalised),
// each after a little-endian 32-bit length.
std::vector<std::uint8_t> gain_blob(double gain_normalised, double mode_normalised) {
  std::vector<std::uint8_t> b = {'O', 'S', 'V', '3'};
  for (double v : {gain_normalised, mode_normalised}) {
    for (std::uint8_t len : {8, 0, 0, 0}) b.push_back(len);
    std::uint8_t bytes[8];
    std::memcpy(bytes, &v, 8);
    b.insert(b.end(), bytes, bytes + 8);
  }
  return b;
}

std::vector<std::uint8_t> stored_state(const engine::Engine& e, std::uint64_t track) {
  const auto& insert = e.session().track_by_id(track)->mixer.inserts[0];
  if (!insert || !insert->state) return {};
  return model::base64_decode(*insert->state).value_or(std::vector<std::uint8_t>{});
}

// The state of the track's first insert as the saved file holds it.
std::vector<std::uint8_t> state_in_file(const fs::path& file, const std::string& track_name) {
  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return {};
  for (const auto& t : doc.value("tracks", nlohmann::json::array()))
    if (t.value("name", "") == track_name) {
      const auto& insert = t["mixer"]["inserts"][0];
      if (insert.is_object() && insert.contains("state") && insert["state"].is_string())
        return model::base64_decode(insert["state"].get<std::string>()).value_or(std::vector<std::uint8_t>{});
    }
  return {};
}

void render(playback::Playback& p, int blocks) {
  std::vector<float> buf(2 * 256);
  for (int i = 0; i < blocks; ++i) p.drive(buf, 2);
}

// Hosts wired as the app wires them, on a thread that is the host's main
// thread, with one bundle of the test library installed.
class Vst3StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_name_ = platform::current_thread_name();
    platform::set_current_thread_name("main");
    const fs::path code = dir_.path() / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so", fs::copy_options::overwrite_existing);
    for (const char* name : {"VST3_PATH", "HOME"}) {
      const char* value = std::getenv(name);
      env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("VST3_PATH", (dir_.path() / "vst3").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    (void)vst3_host::rescan();

    ::ostrel::mix::PluginHosts hosts = ::ostrel::mix::plugin_hosts();
    saved_hosts_ = hosts;
    hosts.vst3 = &vst3_host::vst3_plugin_host();
    ::ostrel::mix::set_plugin_hosts(hosts);
    engine::HostedPluginLookups lookups = engine::install_hosted_plugin_lookups({});
    saved_lookups_ = lookups;
    lookups.vst3 = &vst3_host::descriptor;
    engine::install_hosted_plugin_lookups(lookups);
  }
  void TearDown() override {
    engine::install_hosted_plugin_lookups(saved_lookups_);
    ::ostrel::mix::set_plugin_hosts(saved_hosts_);
    for (const auto& [name, value] : env_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    platform::set_current_thread_name(thread_name_);
  }

  // An app on an undriven playback handle, as the frame loop would run it.
  struct Running {
    engine::Engine* engine;
    playback::Playback* playback;
    std::unique_ptr<UiApp> app;
  };
  static Running start(model::Session s) {
    auto engine = std::make_unique<engine::Engine>(std::move(s));
    engine::Engine* e = engine.get();
    auto audio = playback::start_undriven(e->snapshot(), 48000, playback::PlaybackOptions{0});
    playback::Playback* p = audio.get();
    return Running{e, p, std::make_unique<UiApp>(std::move(engine), std::move(audio), FileDialogs{})};
  }

  test::TempDir dir_{"ostrel-vst3-state"};
  std::string thread_name_;
  std::vector<std::pair<const char*, std::optional<std::string>>> env_;
  ::ostrel::mix::PluginHosts saved_hosts_;
  engine::HostedPluginLookups saved_lookups_;
};

TEST_F(Vst3StateTest, SavedBlobIsThePluginsOwnAndOpeningTheFileGivesItBack) {
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Vox");
  s.track_by_id(track)->mixer.sanitize();
  s.track_by_id(track)->mixer.inserts[0] = model::Insert{kGainId};
  // -24 dB is the gain's normalised 0.5, a value a double holds exactly.
  s.track_by_id(track)->mixer.inserts[0]->params["0"] = -24.0f;
  Running first = start(std::move(s));
  ASSERT_TRUE(first.playback->has_plugin_ui(track, 0)) << "the mixer made the VST3 instance";
  // Played a moment, the component hears the session's gain.
  first.playback->play(0);
  render(*first.playback, 4);
  first.playback->stop();
  render(*first.playback, 1);
  // The user turns the mode knob in the editor: the controller's own state.
  first.playback->set_editor_param(track, 0, "1", 2.0f);

  const std::vector<std::uint8_t> want = gain_blob(0.5, 1.0);
  const auto collected = first.playback->all_plugin_states();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].bytes, want);

  const fs::path file = dir_.path() / "vst3.ostp";
  const auto saved = first.app->run_command("session.save_as", {{"path", file.string()}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(stored_state(*first.engine, track), want);
  EXPECT_EQ(state_in_file(file, "Vox"), want) << "the blob in the file, byte for byte";

  // The knob turned back after the save, then the same file opened in the
  // same run: the plug-in starts again from the saved blob.
  first.playback->set_editor_param(track, 0, "1", 0.0f);
  ASSERT_NE(first.playback->all_plugin_states().at(0).bytes, want);
  ASSERT_TRUE(first.app->run_command("session.open", {{"path", file.string()}}).has_value());
  test::FakeGuiContext ctx;
  first.app->update(ctx);
  render(*first.playback, 2);
  const auto reverted = first.playback->all_plugin_states();
  ASSERT_EQ(reverted.size(), 1u);
  EXPECT_EQ(reverted[0].bytes, want) << "the instance edited since the save was replaced";

  // Another run of the app opens the file: the new instance loads the blob
  // and hands the same bytes back.
  Running second = start(model::default_session());
  const auto opened = second.app->run_command("session.open", {{"path", file.string()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  second.playback->sync_plugin_instances(second.engine->snapshot());
  render(*second.playback, 2);
  const auto reopened = second.playback->all_plugin_states();
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].bytes, want);

  // Saved again unchanged, the file keeps the same blob.
  const fs::path again = dir_.path() / "again.ostp";
  ASSERT_TRUE(second.app->run_command("session.save_as", {{"path", again.string()}}).has_value());
  EXPECT_EQ(state_in_file(again, "Vox"), want);
}

}  // namespace
}  // namespace vst3_state_test
}  // namespace ostrel::ui_shell
