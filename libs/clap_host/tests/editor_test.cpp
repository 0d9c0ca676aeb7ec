// Editors and the main-thread handles: floating or embedded, sizes, resize
// requests, closing, timers; a real X11 window under Xvfb.
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/clap_host/editor.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/plugin_window/editor_window.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "x11_tools.hpp"

namespace ostrel::clap_host::test {
namespace editor_test {
namespace {

using namespace ffi;

// Windows that only record what is done to them.
struct FakeWindows {
  // What happened to one window. It outlives the window, so a test can still read alive after the
  // editor is torn down.
  struct Record {
    std::string title;
    std::uint32_t width = 0, height = 0;
    bool visible = false;
    bool alive = true;
  };
  // Shared with each Window, so the records stay valid for a window's destructor whichever goes
  // first.
  std::shared_ptr<std::vector<Record>> made = std::make_shared<std::vector<Record>>();
  // When set, the factory makes no window and returns this text as its error.
  std::optional<std::string> fail;
  // The DISPLAY value found at construction, put back by the destructor; empty if there was none.
  std::optional<std::string> display;

  struct Window final : EditorHostWindow {
    std::shared_ptr<std::vector<Record>> made;
    // An index rather than a pointer, since adding a record may reallocate the vector.
    std::size_t i;
    Window(std::shared_ptr<std::vector<Record>> m, std::size_t index) : made(std::move(m)), i(index) {}
    ~Window() override { (*made)[i].alive = false; }
    // Distinct and never zero: the first window of a FakeWindows is 0x1000, the second 0x1001.
    unsigned long native_handle() const override { return 0x1000 + i; }
    bool visible() const override { return (*made)[i].visible; }
    void show() override { (*made)[i].visible = true; }
    void resize(std::uint32_t w, std::uint32_t h) override {
      (*made)[i].width = w;
      (*made)[i].height = h;
    }
  };

  FakeWindows() {
    // The handles are no X windows: with no display to reach, the test
    // plug-in does not try to embed into them.
    if (const char* d = std::getenv("DISPLAY")) display = d;
    ::unsetenv("DISPLAY");
    // The factory captures this, so the object has to stay in place until its destructor installs
    // another factory.
    set_editor_window_factory([this](std::string_view title, std::uint32_t w, std::uint32_t h)
                                  -> tl::expected<std::unique_ptr<EditorHostWindow>, std::string> {
      if (fail) return tl::unexpected(*fail);
      made->push_back({std::string(title), w, h, false, true});
      return std::make_unique<Window>(made, made->size() - 1);
    });
  }
  ~FakeWindows() {
    // Later tests in the same process, such as the X11 one, need the real factory back.
    set_editor_window_factory(x11_editor_window_factory());
    if (display) ::setenv("DISPLAY", display->c_str(), 1);
  }
  // Needs at least one window made. The reference may dangle after the next window is opened, so
  // call it afresh each time.
  Record& last() { return made->back(); }
};

TEST(ClapEditor, FloatingIsPreferredAndOtherSystemsAreRefused) {
  FakeWindows windows;
  Hosted floating = host_plugin("editor", "ostrel.test.editor-floating");
  ASSERT_TRUE(floating.plugin->open_editor().has_value());
  EXPECT_TRUE(floating.probe().last_create_floating);
  // A floating editor brings its own window, so the host's factory is not called.
  EXPECT_TRUE(windows.made->empty());
  auto ui = floating.plugin->ui_handle();
  EXPECT_TRUE(ui->editor_open());

  Hosted cocoa = host_plugin("editor", "ostrel.test.editor-cocoa");
  EXPECT_EQ(cocoa.plugin->open_editor().error(),
            "this plugin offers only an embedded editor, which Ostrel hosts on X11 only");

  Hosted none = host_plugin("gain", "ostrel.test.gain");
  EXPECT_EQ(none.plugin->open_editor().error(), "this plugin has no editor");
  // Without an editor there is no handle at all, so callers have to check for null.
  EXPECT_EQ(none.plugin->ui_handle(), nullptr);
}

TEST(ClapEditor, EmbeddedWindowSizes) {
  struct Case {
    bool get_size;
    std::uint32_t w, h, want_w, want_h;
  };
  // A reported size is used as it is, 0x0 or a missing get_size falls back to 640x480, and each
  // side is capped at 16384 by itself: 20000x500 becomes 16384x500.
  for (const Case& c : {Case{true, 300, 200, 300, 200}, Case{true, 0, 0, 640, 480}, Case{false, 300, 200, 640, 480},
                        Case{true, 20000, 500, 16384, 500}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.get_size ? "" : " without get_size"));
    // Made anew for each case, so the window count starts from zero and the handle is 0x1000
    // again.
    FakeWindows windows;
    // This first instance serves to load the library and reach its probe. The probe belongs to the
    // library copy, which h.lib keeps loaded, so the settings below carry over to the second
    // instance.
    Hosted h = host_plugin("editor", "ostrel.test.editor", false);
    h.probe().gui_get_size = c.get_size;
    h.probe().gui_width = c.w;
    h.probe().gui_height = c.h;
    // The gui extension is read at creation.
    h.plugin.reset();
    ClapInstance inst = make_instance(h.lib, "ostrel.test.editor");
    // std::move is just a cast here: keep_descriptor reads inst as an argument, before make_unique
    // constructs the plug-in from it.
    h.plugin = std::make_unique<ClapPlugin>(std::move(inst), keep_descriptor(inst, "ostrel.test.editor"));
    ASSERT_TRUE(h.plugin->open_editor().has_value());
    ASSERT_EQ(windows.made->size(), 1u);
    EXPECT_EQ(windows.last().width, c.want_w);
    EXPECT_EQ(windows.last().height, c.want_h);
    EXPECT_TRUE(windows.last().visible);
    EXPECT_EQ(windows.last().title, "clap:ostrel.test.editor");  // the descriptor's name
    EXPECT_EQ(h.probe().parent_window, 0x1000u);
    EXPECT_FALSE(h.probe().last_create_floating);
  }
}

TEST(ClapEditor, PumpResizesClosesAndReopens) {
  FakeWindows windows;
  Hosted h = host_plugin("editor", "ostrel.test.editor");
  auto ui = h.plugin->ui_handle();
  ASSERT_TRUE(ui->open_editor("ignored").has_value());
  // The host's own gui extension, fetched the way a plug-in would, so that the test can make the
  // plug-in's requests itself.
  const auto* gui = static_cast<const clap_host_gui*>(h.probe().host->get_extension(h.probe().host, "clap.gui"));

  // A zero side makes the request void: the pump passes no set_size on to the plug-in.
  gui->request_resize(h.probe().host, 0, 600);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().set_size, 0);
  // The request takes effect at the next take_param_changes, which resizes the host window and
  // tells the plug-in the same size once.
  gui->request_resize(h.probe().host, 800, 600);
  ui->take_param_changes();
  EXPECT_EQ(windows.last().width, 800u);
  EXPECT_EQ(windows.last().height, 600u);
  EXPECT_EQ(h.probe().set_size, 1);
  EXPECT_EQ(h.probe().set_size_width, 800u);
  EXPECT_EQ(h.probe().set_size_height, 600u);

  // Hiding counts as not open but keeps the editor alive, so request_show can bring it back
  // without a new create.
  gui->request_hide(h.probe().host);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().gui_hide, 1);
  EXPECT_FALSE(ui->editor_open());
  gui->request_show(h.probe().host);
  ui->take_param_changes();
  EXPECT_TRUE(ui->editor_open());

  // The user closes our window: closed at once, torn down at the next pump.
  windows.last().visible = false;
  // editor_open already follows the window's visibility, while gui_destroy stays at 0 until the
  // pump runs.
  EXPECT_FALSE(ui->editor_open());
  EXPECT_EQ(h.probe().gui_destroy, 0);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().gui_destroy, 1);
  EXPECT_FALSE(windows.last().alive);
  ASSERT_TRUE(ui->open_editor("").has_value());
  EXPECT_EQ(h.probe().gui_create, 2);
  // Reopening makes a second window instead of reviving the first, whose record remains with alive
  // false.
  EXPECT_EQ(windows.made->size(), 2u);

  // The plug-in closing its editor is honoured at the next pump too.
  gui->closed(h.probe().host, true);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().gui_destroy, 2);
  EXPECT_FALSE(ui->editor_open());

  // A window that cannot be made: its text, and no editor left behind.
  windows.fail = "cannot create the editor window";
  // The plug-in's gui is created before the window is asked for, so the failure has to destroy it
  // again: both counters, which run through the whole test, go from 2 to 3.
  EXPECT_EQ(ui->open_editor("").error(), "cannot create the editor window");
  EXPECT_EQ(h.probe().gui_create, 3);
  EXPECT_EQ(h.probe().gui_destroy, 3);
}

TEST(ClapEditor, HandleReportsChangesDirtyStateAndRunsTimers) {
  FakeWindows windows;
  Hosted h = host_plugin("editor", "ostrel.test.editor", false);
  // Set before prepare, which is why host_plugin was told not to prepare.
  h.probe().timer_period_ms = 1;
  h.plugin->prepare(48000.0f, 256, 2);
  auto ui = h.plugin->ui_handle();
  const clap_host* host = h.probe().host;
  static_cast<const clap_host_state*>(host->get_extension(host, "clap.state"))->mark_dirty(host);
  EXPECT_TRUE(ui->take_state_dirty());
  // Taking the flag clears it, so one mark_dirty is reported once.
  EXPECT_FALSE(ui->take_state_dirty());

  ASSERT_TRUE(ui->open_editor("").has_value());
  // Five times the 1 ms period, so a timer is due when the pump runs. The check is for at least
  // one call, as the exact number depends on scheduling.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui->take_param_changes();
  EXPECT_GE(h.probe().timer_fired, 1);
  // Asks for one main-thread call; the pump makes it, and the count must be exactly 1.
  host->request_callback(host);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().on_main_thread, 1);
  ui->close_editor();
  // Counted after closing; the second wait would give a timer still registered time to fire and
  // raise the number.
  const int fired = h.probe().timer_fired;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui->take_param_changes();
  EXPECT_EQ(h.probe().timer_fired, fired);  // the editor unregistered its timer
}

TEST(ClapEditor, ThePumpServesTheEditorsFileDescriptors) {
  FakeWindows windows;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Hosted h = host_plugin("editor", "ostrel.test.editor");
  // The plug-in gets the read end before its editor opens; the test keeps the write end to decide
  // when there is something to read.
  h.probe().watch_fd = pipe_fds[0];
  auto ui = h.plugin->ui_handle();
  ASSERT_TRUE(ui->open_editor("").has_value());
  ui->take_param_changes();
  // With the pipe empty the pump must neither call the plug-in nor block.
  EXPECT_EQ(h.probe().fd_ready, 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().fd_ready, 1);
  ui->take_param_changes();  // the byte was read: nothing ready
  EXPECT_EQ(h.probe().fd_ready, 1);
  ui->close_editor();  // unregisters it
  // Makes the read end ready once more, so an unchanged count shows that closing ended the watch.
  ASSERT_EQ(::write(pipe_fds[1], "y", 1), 1);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().fd_ready, 1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ClapEditor, OpeningDiscardsChangesReportedBefore) {
  FakeWindows windows;
  Hosted h = host_plugin("state", "ostrel.test.params");
  // No editor: the change waits in its slot, unread.
  h.probe().report_param = 10;
  // The plug-in is set to report 0.5 for parameter 10, which happens in the process call below.
  h.probe().report_value = 0.5;
  Channels ch(2, 8);
  h.plugin->process(ch.buffers(), 8);
  EXPECT_EQ(h.plugin->ui_handle(), nullptr);

  Hosted e = host_plugin("editor", "ostrel.test.editor");
  auto ui = e.plugin->ui_handle();
  // Writes to the host state directly: a slot for parameter 5 and then a change in it, as if
  // reported before the editor opened.
  e.plugin->instance().host_state->install_param_slots({5});
  e.plugin->instance().host_state->record_param_change(5, 1.0);
  ASSERT_TRUE(ui->open_editor("").has_value());
  // Read from the host state and not through the handle, with no pump in between, so it was
  // open_editor that emptied the slot.
  EXPECT_TRUE(e.plugin->instance().host_state->take_param_changes().empty());
}

// No FakeWindows here: the windows are real, so the checks ask the X server instead of a record.
TEST(ClapEditorX11, EmbeddedEditorInOurWindow) {
  OSTREL_REQUIRE_XVFB();
  platform::set_current_thread_name("main");
  Hosted h = host_plugin("editor", "ostrel.test.editor", false);
  h.probe().timer_period_ms = 1;
  h.plugin->prepare(48000.0f, 256, 2);
  auto ui = h.plugin->ui_handle();
  ASSERT_TRUE(ui->open_editor("").has_value());
  ASSERT_TRUE(ui->editor_open());
  // The probe holds both handles: the window the host passed as parent and the one the plug-in
  // made inside it.
  const unsigned long ours = h.probe().parent_window;
  const unsigned long child = h.probe().child_window;
  ASSERT_NE(ours, 0u);
  ASSERT_NE(child, 0u);

  const auto window = x11_window_info(ours);
  const auto editor = x11_window_info(child);
  ASSERT_TRUE(window && editor);
  EXPECT_EQ(window->wm_class, "OstrelClapEditor");
  EXPECT_EQ(editor->parent, ours);
  EXPECT_EQ(editor->width, 300);
  EXPECT_EQ(editor->height, 200);
  EXPECT_EQ(window->width, 300);
  EXPECT_EQ(window->height, 200);
  EXPECT_TRUE(window->viewable);
  // A second opinion from a separate tool, left out where xwininfo is not installed.
  if (ostrel::test::have_oracle_tool("xwininfo")) {
    const std::string tree = ostrel::test::run("xwininfo -root -tree").out;
    EXPECT_NE(tree.find("\"OstrelClapEditor\")  300x200"), std::string::npos) << tree;
  }

  // The plug-in asks for 800 x 600: our window and its editor follow.
  const clap_host* host = h.probe().host;
  static_cast<const clap_host_gui*>(host->get_extension(host, "clap.gui"))->request_resize(host, 800, 600);
  // Also lets the 1 ms timer fall due, so the one pump below serves both the resize and the timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui->take_param_changes();
  EXPECT_EQ(x11_window_info(ours)->width, 800);
  EXPECT_EQ(x11_window_info(ours)->height, 600);
  EXPECT_EQ(x11_window_info(child)->width, 800);
  EXPECT_EQ(x11_window_info(child)->height, 600);
  EXPECT_GE(h.probe().timer_fired, 1);

  // Closing through the window manager hides the window; the next pump
  // destroys the editor and the window.
  x11_send_delete_window(ours);
  // The close message arrives through the X server at its own time, so this polls for up to 100 x
  // 10 ms, about one second. It does not pump, since that would tear the editor down before the
  // check that gui_destroy is still 0.
  for (int i = 0; i < 100 && ui->editor_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ui->editor_open());
  EXPECT_EQ(h.probe().gui_destroy, 0);
  ui->take_param_changes();
  EXPECT_EQ(h.probe().gui_destroy, 1);
  // No info for the handle means that the window itself is gone, not just hidden.
  EXPECT_FALSE(x11_window_info(ours).has_value());
}

}  // namespace
}  // namespace editor_test
}  // namespace ostrel::clap_host::test
