// The VST3 editor in our X11 window, under a private Xvfb server.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/plugin_window/editor_window.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/plugin.hpp"
#include "vst3_fixtures.hpp"

namespace editor_test {

namespace fs = std::filesystem;
using namespace ostrel::vst3_host;
using namespace ostrel::vst3_test;
namespace pw = ostrel::plugin_window;

namespace {

// The class id in the spelling create_plugin takes: the "vst3:" prefix and 32 hex digits in COM
// byte order.
const std::string kGainId = "vst3:01FF0B0A221144335566778899AABBCC";

// Gives the 0x form that xwininfo both accepts after -id and prints in its tree, so the result
// also serves as search text for that output.
std::string hex(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

// Asks the X server for the real size instead of trusting our own bookkeeping. Gives text such as
// "320x200", or an empty string when either line is missing from the output.
std::string geometry(unsigned long id) {
  const std::string info = ostrel::test::run("xwininfo -id " + hex(id)).out;
  std::smatch w, h;
  static const std::regex width(R"(Width: (\d+))"), height(R"(Height: (\d+))");
  if (!std::regex_search(info, w, width) || !std::regex_search(info, h, height)) return "";
  return w[1].str() + "x" + h[1].str();
}

}  // namespace

// Walks one editor through its whole life. The steps build on each other: the plug-in's count of
// removed views is expected to be 0, then 1, then 2.
TEST(Vst3Editor, EmbedsTicksResizesAndClosesInOurWindow) {
  if (ostrel::test::XvfbServer::display().empty()) OSTREL_SKIP_WITHOUT_ORACLE("Xvfb is not installed or did not start");
  OSTREL_REQUIRE_TOOL("xwininfo");
  // Has to come before open_editor, which refuses callers that are not on the main thread.
  name_main_thread();
  installed();
  auto made = create_plugin(kGainId);
  ASSERT_TRUE(made);
  auto* plugin = dynamic_cast<Vst3Plugin*>(made.get());
  void* lib = plugin->instance().module->library;
  auto ui = plugin->ui_handle();
  ASSERT_TRUE(ui);
  auto& shared = *plugin->instance().ui_shared;

  ASSERT_TRUE(ui->open_editor("ignored"));
  const auto window = shared.editor_window;
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(ui->editor_open());
  // The plug-in itself reports the window it made; the server's tree must then show the same id
  // under ours.
  const unsigned long child = hook<unsigned long (*)()>(lib, "test_child_window")();
  ASSERT_NE(child, 0u);
  // The plug-in's own window sits inside ours.
  const std::string tree = ostrel::test::run("xwininfo -tree -id " + hex(window)).out;
  EXPECT_NE(tree.find(hex(child)), std::string::npos) << tree;
  EXPECT_EQ(geometry(window), "320x200");

  // Timers registered with the frame's run loop run from the per-frame poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  (void)ui->take_param_changes();
  // At least one, not exactly one, because the sleep may last longer than asked.
  EXPECT_GE(hook<int (*)()>(lib, "test_timer_fires")(), 1);

  // The plug-in resizes its view through the frame: our window follows.
  EXPECT_EQ(hook<int (*)(int, int)>(lib, "test_view_resize")(500, 20000), 0);
  pw::pump_editor_windows();
  // The height of 20000 is cut to the limit of 16384, while the width of 500 passes unchanged.
  EXPECT_EQ(geometry(window), "500x16384");
  EXPECT_EQ(hook<int (*)()>(lib, "test_view_width")(), 500);

  // Opening again only raises the window.
  ASSERT_TRUE(ui->open_editor("again"));
  EXPECT_EQ(shared.editor_window, window);
  EXPECT_EQ(hook<int (*)()>(lib, "test_views_removed")(), 0);

  // The close box hides the window; the next poll takes the view down.
  pw::hide_editor_window(window);
  // The handle reports the editor closed as soon as the window is hidden, although the view is
  // taken down only by the poll that follows.
  EXPECT_FALSE(ui->editor_open());
  (void)ui->take_param_changes();
  EXPECT_EQ(hook<int (*)()>(lib, "test_views_removed")(), 1);
  EXPECT_FALSE(pw::editor_window_alive(window));
  EXPECT_EQ(shared.editor_window, 0u);

  // Destroying the plug-in on the main thread closes an open editor first.
  ASSERT_TRUE(ui->open_editor(""));
  // The id is copied out now, so that nothing after the reset has to read through the plug-in's
  // shared state.
  const auto second = shared.editor_window;
  made.reset();
  EXPECT_EQ(hook<int (*)()>(lib, "test_views_removed")(), 2);
  EXPECT_FALSE(pw::editor_window_alive(second));
  // The handle outlives the plug-in and answers with an error.
  EXPECT_EQ(ui->open_editor("").error(), "the plugin is gone");
}

TEST(Vst3Editor, OffTheMainThreadNothingOpens) {
  installed();
  name_main_thread();
  auto made = create_plugin(kGainId);
  ASSERT_TRUE(made);
  auto ui = made->ui_handle();
  std::string error;
  // The join comes before error is read, so the two threads never touch the string at the same
  // time.
  std::thread([&] { error = ui->open_editor("").error(); }).join();
  EXPECT_EQ(error, "plugin editors must be opened on the main thread");
  EXPECT_FALSE(ui->editor_open());
}

// The shutdown at the end runs once per process: this runs in a fresh one.
TEST(Vst3EditorDeathTest, DestroyedElsewhereWithItsEditorOpenTheModuleStaysLoaded) {
  if (ostrel::test::XvfbServer::display().empty()) OSTREL_SKIP_WITHOUT_ORACLE("Xvfb is not installed or did not start");
  // Checks inside the new process collect their failures in a string that is returned, because a
  // gtest expectation failing in a child process would not be counted in the parent.
  in_fresh_process([] {
    std::string wrong;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) wrong += what + "; ";
    };
    if (ostrel::test::XvfbServer::display().empty()) return std::string("no X server");
    name_main_thread();
    auto& log = capture_logger();
    installed();
    auto made = create_plugin(kGainId);
    if (!made) return std::string("the plug-in was not made");
    // Keeps a reference of its own to the module, so its flag and library can still be examined
    // once the plug-in is gone.
    auto module = dynamic_cast<Vst3Plugin*>(made.get())->instance().module;
    if (!made->open_editor()) return std::string("the editor did not open");
    const int removed = hook<int (*)()>(module->library, "test_views_removed")();
    // Empties the log, so the first line taken later comes from the destruction and not from the
    // opening.
    log.take();
    std::thread([&] { made.reset(); }).join();
    expect(module->keep_loaded.load(), "the module is kept loaded");
    const auto lines = log.take();
    expect(!lines.empty() && lines.front() == "ostrel_vst3_host::ffi|vst3: editor still open while its plugin is "
                                              "destroyed off the main thread",
           "the open editor is logged");
    expect(hook<int (*)()>(module->library, "test_views_removed")() == removed, "the view is abandoned, not called");
    // The raw handle is saved because module is released next. Looking up test_exit_calls after
    // the shutdown relies on the library still being loaded, which is the very thing under test.
    void* lib = module->library;
    module.reset();
    shutdown();
    expect(hook<int (*)()>(lib, "test_exit_calls")() == 0, "a kept module is never unloaded");
    return wrong;
  });
}
}  // namespace editor_test
