// A hosted plug-in's editor opened and closed from its parameter window by
// quick clicks of the X server's own pointer (press and release a few
// milliseconds apart, as xdotool makes them), in the real program under a
// window manager (openbox on a virtual X server) that maps the editor's
// window a moment after it is asked to.
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_plugin_editor_clicks_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class PluginEditorClicks : public CtlFixture {
 protected:
  PluginEditorClicks() : CtlFixture("ostrel-e2e-plugin-editor-clicks", {"openbox", "xdotool", "xwininfo"}) {
    const fs::path code = tmp_ / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so");
    env_.set("VST3_PATH", tmp_ / "vst3");
    env_.set("CLAP_PATH", tmp_ / "clap");
    env_.set("HOME", tmp_ / "home");
    // Plug-ins are loaded for playback (the silent clock here): their
    // editors open from there.
    start_options_.audio = true;
    start_options_.window_manager = true;
  }

  bool shows(const std::string& label) {
    return eventually([&] { return find_widget(label, "button").is_object(); }, std::chrono::seconds(10));
  }

  test::ScopedEnv env_;
};

TEST_F(PluginEditorClicks, QuickClicksOpenAndCloseTheEditor) {
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("window.mix");
  ok("engine.vst3_plugins", {{"rescan", true}});
  // Inserted from the picker; its editor opens at once.
  input_and_wait("ui.click", {{"x", cx(find_widget("Insert A"))}, {"y", cy(find_widget("Insert A"))}});
  input_and_wait("ui.text", {{"text", "test gain"}});
  ASSERT_TRUE(find_widget("Test Gain — Ostrel Tests (VST3)", "selectable_label").is_object());
  input_and_wait("ui.key", {{"key", "Enter"}});
  // A click on the filled slot opens its parameter window.
  const json slot = find_widget("Insert A");
  ASSERT_TRUE(slot.is_object());
  input_and_wait("ui.click", {{"x", cx(slot)}, {"y", cy(slot)}});
  ASSERT_TRUE(shows("Close Plugin Editor"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    point_at(find_widget("Close Plugin Editor", "button"), true);
    ASSERT_TRUE(shows("Open Plugin Editor"));
    point_at(find_widget("Open Plugin Editor", "button"), true);
    EXPECT_TRUE(shows("Close Plugin Editor")) << call("ui.inspect")["result"]["ui"]["status"];
    if (!find_widget("Close Plugin Editor", "button").is_object()) return;
  }
}

}  // namespace
}  // namespace e2e_plugin_editor_clicks_test
