// A small hosted plug-in for the tests: it stands in for a CLAP instance,
// with an editor handle and a state handle that share its state.
#include <stdexcept>

#include "playback_test_util.hpp"

namespace ostrel::playback::test {
namespace {

// Provides a plug-in host whose instances leave a trace the tests can read. The host makes a
// HostedShared for an instance, enters it in the global log and gives it to the plug-in, which
// passes the same pointer to its editor and state handles; a test can therefore still read it
// after the plug-in is gone. Endings of the id select special behaviour: .throws, .refuses or
// .noeditor. install_test_host() has to run before such ids can be created.
constexpr dsp::ParamInfo kGainParam{"gain", "Gain", {}, 0.0f, 4.0f, 1.0f};
constexpr dsp::PluginDescriptor kDescriptor{"clap:test", "Test Hosted", "TST", {&kGainParam, 1}};

class TestUi final : public dsp::PluginUi {
 public:
  explicit TestUi(std::shared_ptr<HostedShared> shared) : shared_(std::move(shared)) {}
  // The title "fail" returns before the shared state is touched, so editor_opens counts successful
  // openings.
  tl::expected<void, std::string> open_editor(std::string_view title) override {
    if (title == "fail") return tl::unexpected(std::string("the editor cannot open"));
    shared_->editor_open = true;
    shared_->editor_title = std::string(title);
    ++shared_->editor_opens;
    return {};
  }
  void close_editor() override { shared_->editor_open = false; }
  bool editor_open() const override { return shared_->editor_open; }
  // Hands over the pending changes and leaves an empty list, so a second call without new changes
  // returns none.
  std::vector<std::pair<std::string, float>> take_param_changes() override {
    return std::exchange(shared_->changes, {});
  }
  bool take_state_dirty() override { return std::exchange(shared_->dirty, false); }
  void set_param(std::string_view id, float value) override { shared_->shown[std::string(id)] = value; }
  std::optional<std::string> value_text(std::string_view id, float value) override {
    return std::string(id) + "=" + std::to_string(static_cast<int>(value * 100)) + "%";
  }

 private:
  std::shared_ptr<HostedShared> shared_;
};

class TestState final : public dsp::PluginState {
 public:
  explicit TestState(std::shared_ptr<HostedShared> shared) : shared_(std::move(shared)) {}
  // With nothing stored this answers nullopt, whereas the plug-in's own save_state() returns an
  // empty vector.
  std::optional<std::vector<std::uint8_t>> save_state() override {
    if (shared_->state.empty()) return std::nullopt;
    return shared_->state;
  }

 private:
  std::shared_ptr<HostedShared> shared_;
};

class TestHosted final : public dsp::Plugin {
 public:
  TestHosted(std::string id, std::shared_ptr<HostedShared> shared) : id_(std::move(id)), shared_(std::move(shared)) {}
  // Records the destroying thread, so a test can tell where an instance was freed.
  ~TestHosted() override {
    auto& log = hosted_log();
    std::lock_guard lock(log.mutex);
    log.destroyed_on.push_back(std::this_thread::get_id());
  }
  const dsp::PluginDescriptor& descriptor() const override { return kDescriptor; }
  void prepare(float, std::uint32_t, std::uint32_t) override {}
  bool set_param(std::string_view id, float value) override {
    if (id != "gain") return false;
    gain_ = value;
    return true;
  }
  std::optional<float> param(std::string_view id) const override {
    return id == "gain" ? std::optional<float>(gain_) : std::nullopt;
  }
  void idle_flush() override { ++shared_->idle_flushes; }
  void process(dsp::ChannelBuffers channels, std::size_t frames) override {
    if (id_ == "clap:test.throws") throw std::runtime_error("the test plug-in fails");
    for (auto ch : channels)
      for (std::size_t i = 0; i < frames && i < ch.size(); ++i) ch[i] *= gain_;
  }
  // The attempt is logged before a refusal, so a refused state appears in loaded_states while
  // shared_->state keeps its old bytes.
  bool load_state(std::span<const std::uint8_t> state) override {
    {
      auto& log = hosted_log();
      std::lock_guard lock(log.mutex);
      log.loaded_states.emplace_back(state.begin(), state.end());
    }
    if (id_ == "clap:test.refuses") return false;
    shared_->state.assign(state.begin(), state.end());
    return true;
  }
  std::optional<std::vector<std::uint8_t>> save_state() override { return shared_->state; }
  std::unique_ptr<dsp::PluginUi> ui_handle() override {
    if (id_ == "clap:test.noeditor") return nullptr;
    return std::make_unique<TestUi>(shared_);
  }
  std::shared_ptr<dsp::PluginState> state_handle() override {
    if (id_ == "clap:test.noeditor") return nullptr;
    return std::make_shared<TestState>(shared_);
  }

 private:
  std::string id_;
  std::shared_ptr<HostedShared> shared_;
  float gain_ = 1.0f;
};

class TestHost final : public mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override {
    if (!id.starts_with("clap:test")) return nullptr;
    auto shared = std::make_shared<HostedShared>();
    auto& log = hosted_log();
    std::lock_guard lock(log.mutex);
    // Copied into the log before the pointer is moved into the plug-in; the other way round would
    // log a null pointer.
    log.made.push_back(shared);
    log.made_ids.emplace_back(id);
    return std::make_unique<TestHosted>(std::string(id), std::move(shared));
  }
};

}  // namespace

// Never deleted, so a plug-in destroyed while the program shuts down can still write to it.
HostedLog& hosted_log() {
  static HostedLog* log = new HostedLog;
  return *log;
}

void install_test_host() {
  // A static initialiser runs once, so later calls register nothing again. The host is not freed
  // because the registration receives a raw pointer to it.
  static TestHost* host = [] {
    auto* h = new TestHost;
    mix::set_plugin_hosts(mix::PluginHosts{h, nullptr, nullptr});
    return h;
  }();
  (void)host;
}

}  // namespace ostrel::playback::test
