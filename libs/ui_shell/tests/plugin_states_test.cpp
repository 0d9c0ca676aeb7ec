// Live plug-in states reach the session before saves and when unsaved work
// is kept at exit: what the running instances hold is written through
// `mix.insert_state`, the instances keep running afterwards, and a slot that
// holds another plug-in by now takes nothing.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/test_support/captured_log.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {
namespace plugin_states_test {
namespace {

// A hosted plug-in whose state the test sets while it runs.
struct Live {
  std::mutex mutex;
  std::vector<std::uint8_t> state;
  int made = 0;
};
Live& live() {
  static Live* l = new Live;
  return *l;
}

constexpr dsp::PluginDescriptor kDescriptor{"clap:state", "State", "TST", {}};

class StateSaver final : public dsp::PluginState {
 public:
  std::optional<std::vector<std::uint8_t>> save_state() override {
    std::lock_guard lock(live().mutex);
    return live().state;
  }
};

class Stateful final : public dsp::Plugin {
 public:
  const dsp::PluginDescriptor& descriptor() const override { return kDescriptor; }
  void prepare(float, std::uint32_t, std::uint32_t) override {}
  void process(dsp::ChannelBuffers, std::size_t) override {}
  bool load_state(std::span<const std::uint8_t> state) override {
    std::lock_guard lock(live().mutex);
    live().state.assign(state.begin(), state.end());
    return true;
  }
  std::shared_ptr<dsp::PluginState> state_handle() override { return std::make_shared<StateSaver>(); }
};

class Host final : public ::ostrel::mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override {
    if (!id.starts_with("clap:state")) return nullptr;
    ++live().made;
    return std::make_unique<Stateful>();
  }
};

std::vector<std::uint8_t> stored_state(const engine::Engine& e, std::uint64_t track, std::size_t slot) {
  const auto& insert = e.session().track_by_id(track)->mixer.inserts[slot];
  if (!insert || !insert->state) return {};
  return model::base64_decode(*insert->state).value_or(std::vector<std::uint8_t>{});
}

TEST(PluginStates, SavesStoreWhatTheInstancesHoldAndKeepThemRunning) {
  static Host host;
  ::ostrel::mix::set_plugin_hosts(::ostrel::mix::PluginHosts{&host, nullptr, nullptr});
  live().made = 0;
  ::ostrel::test::CapturedLog& warnings = ::ostrel::test::warnings_log();
  ASSERT_EQ(platform::current_logger(), &warnings) << "the test binary's logger";

  model::Session s = model::default_session();
  const auto a = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "A");
  const auto b = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "B");
  for (auto id : {a, b}) s.track_by_id(id)->mixer.sanitize();
  s.track_by_id(a)->mixer.inserts[0] = model::Insert{"clap:state"};
  s.track_by_id(a)->mixer.inserts[0]->set_state_bytes(std::vector<std::uint8_t>{1});
  s.track_by_id(b)->mixer.inserts[2] = model::Insert{"clap:state.other"};
  s.track_by_id(b)->mixer.inserts[3] = model::Insert{"clap:state.gone"};
  auto engine = std::make_unique<engine::Engine>(s);
  engine::Engine& e = *engine;
  auto audio = playback::start_undriven(e.snapshot(), 48000, playback::PlaybackOptions{0});
  playback::Playback& handle = *audio;
  UiApp app(std::move(engine), std::move(audio), FileDialogs{});
  ASSERT_EQ(live().made, 3);

  // The user turned knobs: the instances hold new states.
  {
    std::lock_guard lock(live().mutex);
    live().state = {9, 9};
  }
  // Track B's slots hold another plug-in and none by now; the handle has
  // not seen it.
  e.session_mut().track_by_id(b)->mixer.inserts[2] = model::Insert{"gain"};
  e.session_mut().track_by_id(b)->mixer.inserts[3].reset();

  ostrel::test::TempDir dir;
  warnings.take();
  const auto saved = app.run_command("session.save_as", {{"path", (dir / "s.ostp").string()}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(warnings.take(), std::vector<std::string>{}) << "the emptied slot is no failure";
  EXPECT_EQ(stored_state(e, a, 0), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_FALSE(e.session().track_by_id(b)->mixer.inserts[2]->state) << "a gain never takes a hosted state";
  EXPECT_FALSE(e.is_dirty()) << "the states went into the saved file";

  // The session's states are the instances' own now: nothing is made anew.
  handle.sync_plugin_instances(e.snapshot());
  EXPECT_EQ(live().made, 3);
  // A state the instance never held (an undo, a preset) makes it anew.
  e.session_mut().track_by_id(a)->mixer.inserts[0]->set_state_bytes(std::vector<std::uint8_t>{4});
  handle.sync_plugin_instances(e.snapshot());
  EXPECT_EQ(live().made, 4);

  // Unsaved work kept at exit holds the live states too.
  app.autosave_dir = dir / "Autosave";
  {
    std::lock_guard lock(live().mutex);
    live().state = {7};
  }
  ASSERT_TRUE(e.is_dirty());
  app.on_exit();
  EXPECT_EQ(stored_state(e, a, 0), (std::vector<std::uint8_t>{7}));

  // Without a playback handle nothing is collected.
  app.release_playback();
  {
    std::lock_guard lock(live().mutex);
    live().state = {5};
  }
  ASSERT_TRUE(app.run_command("session.save", nlohmann::json::object()).has_value());
  EXPECT_EQ(stored_state(e, a, 0), (std::vector<std::uint8_t>{7}));
  ::ostrel::mix::set_plugin_hosts({});
}

}  // namespace
}  // namespace plugin_states_test
}  // namespace ostrel::ui_shell
