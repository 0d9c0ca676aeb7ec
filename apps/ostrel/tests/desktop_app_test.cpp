#include "desktop_app.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/vst3_host/module.hpp"

namespace desktop_app_test {

using namespace ostrel;
using namespace ostrel::app;

namespace {

struct FakeWindow : WindowControl {
  bool close_requested() const override { return close_asked; }
  void close() override { closing = true; }
  void cancel_close() override { closing = false; }
  std::optional<std::array<float, 2>> inner_size() const override { return size; }
  std::optional<std::array<float, 2>> minimum_size() const override { return minimum; }
  bool maximized() const override { return is_maximized; }
  bool minimized() const override { return is_minimized; }
  bool first_frame() const override { return frames == 0; }
  void maximize_if_larger_than_monitor() override {}
  void set_title(const std::string& t) override { titles.push_back(t); }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped, {}); }
  std::optional<std::array<float, 2>> drop_pointer() const override { return pointer; }
  std::optional<std::string> data_get_string(const std::string& id) const override {
    auto it = data.find(id);
    return it == data.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void data_set_string(const std::string& id, std::string v) override { data[id] = std::move(v); }
  std::function<void()> repaint_handle() override { return [] {}; }
  void modal_shown(bool shown) override { modal.push_back(shown); }

  bool close_asked = false, closing = false, is_maximized = false, is_minimized = false;
  int frames = 0;
  std::vector<bool> modal;
  std::optional<std::array<float, 2>> size = std::array<float, 2>{1280.4f, 720.6f};
  std::optional<std::array<float, 2>> minimum = std::array<float, 2>{960.0f, 600.0f};
  std::vector<std::string> titles, dropped;
  std::optional<std::array<float, 2>> pointer;
  std::map<std::string, std::string> data;
};

struct FakeContext : ui_shell::GuiContext {
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<ui_shell::InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::nullopt; }
  std::vector<ui_shell::InputEvent> events;
};

class DesktopAppTest : public ::testing::Test {
 protected:
  DesktopAppTest() {
    ::setenv("OSTREL_NO_PREFS", "", 1);  // never touch a real ui.json
    AppStartup s;
    s.engine = std::make_unique<engine::Engine>(model::default_session());
    s.ui_state.ui_scale = 1.25f;
    app = create_app(std::move(s), window);
  }
  void frame() {
    app->app_update(ctx, window);
    ++window.frames;
  }
  FakeWindow window;
  FakeContext ctx;
  std::unique_ptr<DesktopApp> app;
};

TEST_F(DesktopAppTest, TitleIsSentOnlyWhenTheNameChanges) {
  frame();
  frame();
  ASSERT_EQ(window.titles.size(), 1u);
  EXPECT_EQ(window.titles[0], app->ui().engine().session().name + " \u2014 Varnel");
  app->ui().engine().session_mut().name = "Song";
  frame();
  ASSERT_EQ(window.titles.size(), 2u);
  EXPECT_EQ(window.titles[1], "Song \u2014 Varnel");
}

TEST_F(DesktopAppTest, RecordsWindowStateAndScaleStartingAtOne) {
  frame();
  auto& s = app->ui().ui_state;
  EXPECT_EQ(s.window_size, (std::array<float, 2>{1280.0f, 721.0f}));
  EXPECT_FLOAT_EQ(s.ui_scale, 1.0f) << "the saved 1.25 is not read back: every start is at 1";
  ASSERT_TRUE(app->ui().run_command("ui.set", {{"ui_scale", 1.25}}));
  frame();
  EXPECT_FLOAT_EQ(s.ui_scale, 1.25f) << "the live scale is saved";
  window.is_maximized = true;
  window.size = std::array<float, 2>{3000.0f, 2000.0f};
  frame();
  EXPECT_TRUE(s.window_maximized);
  EXPECT_EQ(s.window_size, (std::array<float, 2>{1280.0f, 721.0f}));  // the last unmaximized size
  // Minimized (a window manager may report it unmaximized and small
  // meanwhile): neither changes.
  window.is_minimized = true;
  window.is_maximized = false;
  window.size = std::array<float, 2>{1.0f, 1.0f};
  frame();
  EXPECT_TRUE(s.window_maximized);
  EXPECT_EQ(s.window_size, (std::array<float, 2>{1280.0f, 721.0f}));
}

// A larger interface scale grows the window to its minimum: the stored size
// stays the one the person gave it, through the scale's way back too, until
// the person sizes the window.
TEST_F(DesktopAppTest, AWindowGrownToTheMinimumOfALargerScaleKeepsThePersonsSizeStored) {
  using Size = std::array<float, 2>;
  struct Step {
    const char* what;
    Size size, minimum, stored;
  };
  const Step steps[] = {
      {"the person's size", {1234, 777}, {960, 600}, {1234, 777}},
      {"1.5: grown to the minimum", {1440, 900}, {1440, 900}, {1234, 777}},
      {"back to 1.0, the window as large still", {1440, 900}, {960, 600}, {1234, 777}},
      {"sized by the person", {1300, 850}, {960, 600}, {1300, 850}},
      {"1.5 again: grown", {1440, 900}, {1440, 900}, {1300, 850}},
      {"sized by the person at 1.5", {1500, 950}, {1440, 900}, {1500, 950}},
      {"at its minimum by the person's hand", {1440, 900}, {1440, 900}, {1440, 900}},
  };
  for (const auto& st : steps) {
    window.size = st.size;
    window.minimum = st.minimum;
    frame();
    EXPECT_EQ(app->ui().ui_state.window_size, st.stored) << st.what;
  }
}

// The owner of the windows' focus hears every frame whether a modal dialog
// holds the input (it brings the main window forward with it).
TEST_F(DesktopAppTest, EachFrameTellsTheWindowsWhetherAModalHoldsTheInput) {
  for (const bool modal : {false, true, true, false}) {
    app->ui().modal_shown = modal;
    frame();
  }
  EXPECT_EQ(window.modal, (std::vector<bool>{false, true, true, false}));
}

TEST_F(DesktopAppTest, DropsAimAtTheSamplerSlotUnderThePointer) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const std::string wav = (dir / "hit.wav").string();
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 16 " + test::shell_quote(wav) + " synth 0.1 sine 440").ok());
  auto& ui = app->ui();
  ASSERT_TRUE(ui.run_command("track.new", {{"kind", "instrument"}, {"name", "Keys"}}));
  const std::uint64_t keys = ui.engine().session().tracks[0].id;
  ASSERT_TRUE(ui.run_command("mix.instrument", {{"track", keys}, {"plugin", "sampler"}}));
  ui.drop_targets.push_back({keys, {10, 10, 100, 30}});

  // A drop onto the slot from a request whose folders do not hold the file
  // is handled with that request's authority: refused.
  const auto limited = ui_shell::FileAuthority::limited(ui.remote_file_policy());
  ui.synthetic_drops.push_back({{wav}, std::array<float, 2>{50, 20}, limited});
  frame();
  EXPECT_FALSE(ui.engine().session().tracks[0].instrument->sample.has_value());
  EXPECT_EQ(ui.ui_state.status.rfind(wav + ": automation path rejected", 0), 0u) << ui.ui_state.status;
  // A drop from the control port beside the slot goes to the import.
  ui.synthetic_drops.push_back({{wav}, std::array<float, 2>{150, 20}, ui_shell::FileAuthority::person()});
  frame();
  EXPECT_FALSE(ui.engine().session().tracks[0].instrument->sample.has_value());
  EXPECT_EQ(ui.import_queue.size() + (ui.import_job ? 1u : 0u), 1u);
  // The window's own drop, with the pointer over the slot: the person's.
  window.dropped = {wav};
  window.pointer = std::array<float, 2>{50, 20};
  frame();
  EXPECT_TRUE(ui.engine().session().tracks[0].instrument->sample.has_value());
  EXPECT_EQ(ui.ui_state.status, "hit loaded into the sampler");
}

// Keeps the warnings logged in this process.
struct CapturedLog : platform::Logger {
  bool enabled(platform::LogLevel, std::string_view) const override { return true; }
  void log(const platform::LogRecord& r) override {
    std::lock_guard lock(mutex);
    if (r.level == platform::LogLevel::Warn) warnings.emplace_back(r.message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(warnings, {});
  }
  std::mutex mutex;
  std::vector<std::string> warnings;
};

CapturedLog& captured_log() {
  static CapturedLog log;
  static const bool installed = platform::set_logger(&log);
  EXPECT_TRUE(installed || platform::current_logger() == &log) << "another logger is installed";
  return log;
}

TEST(CommandLineFiles, RouteByKindAndLogEachFailureOnce) {
  ::setenv("OSTREL_NO_PREFS", "", 1);
  CapturedLog& log = captured_log();
  log.take();
  FakeWindow window;
  AppStartup s;
  s.engine = std::make_unique<engine::Engine>(model::default_session());
  s.files = {"/nonexistent/clip.MOV", "/nonexistent/take.mid", "/nonexistent/a.wav"};
  auto app = create_app(std::move(s), window);
  auto& ui = app->ui();
  // Each failure of a command run at once is one warning, "{path}: {error}".
  const auto midi = ui.engine().execute("file.import_midi", {{"path", "/nonexistent/take.mid"}});
  ASSERT_FALSE(midi.has_value());
  // Only the file warnings count here: a machine without a sound device adds
  // its own line about the silent clock.
  std::vector<std::string> warnings;
  for (auto& w : log.take())
    if (w.rfind("/nonexistent/", 0) == 0) warnings.push_back(std::move(w));
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0], "/nonexistent/take.mid: " + midi.error().text());
  // The movie and the audio file go to the background import, which reports
  // on its own; no Video track is made.
  EXPECT_EQ(ui.import_queue.size() + (ui.import_job ? 1u : 0u), 2u);
  EXPECT_TRUE(ui.engine().session().tracks.empty());
}

TEST_F(DesktopAppTest, CloseRequestsAndQuit) {
  window.close_asked = true;
  frame();
  EXPECT_TRUE(window.closing);  // nothing unsaved: closes at once

  window.closing = false;
  app->ui().engine().session_mut().name = "Changed";
  ASSERT_TRUE(app->ui().engine().is_dirty());
  frame();
  EXPECT_FALSE(window.closing);  // unsaved changes: asked first
  ASSERT_TRUE(app->ui().dialog);
  EXPECT_EQ(app->ui().dialog->kind_name(), "save_changes");
  EXPECT_EQ(std::get<ui_shell::modal::SaveChanges>(*app->ui().dialog).command, "app.quit");
  frame();
  EXPECT_FALSE(window.closing);  // the prompt stays until it is answered

  window.closing = false;
  window.close_asked = false;
  app->ui().quit_confirmed = true;
  frame();
  EXPECT_TRUE(window.closing);
}

// The exit path shuts the VST3 host down after the audio side stopped: a
// module loaded on the main thread that nothing holds gets its exit call.
// The host shuts down once per process, so this runs in a fresh one.
using DesktopAppDeathTest = DesktopAppTest;
TEST_F(DesktopAppDeathTest, ExitShutsTheVst3HostDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::set_current_thread_name("main");
        test::TempDir dir;
        const std::filesystem::path bundle = dir / "Test.vst3";
        std::filesystem::create_directories(bundle / "Contents" / "x86_64-linux");
        std::filesystem::copy_file(OSTREL_VST3_TEST_PLUGIN, bundle / "Contents" / "x86_64-linux" / "Test.so");
        void* library = nullptr;
        if (auto module = vst3_host::module_thread_call(bundle)) library = (*module)->library;
        auto exit_calls = library ? reinterpret_cast<int (*)()>(::dlsym(library, "test_exit_calls")) : nullptr;
        if (exit_calls == nullptr) {
          std::fprintf(stderr, "the test module did not load");
          std::exit(1);
        }
        const int before = exit_calls();
        app->on_exit();
        std::fprintf(stderr, "exit calls %d then %d", before, exit_calls());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "exit calls 0 then 1");
}

}  // namespace
}  // namespace desktop_app_test
