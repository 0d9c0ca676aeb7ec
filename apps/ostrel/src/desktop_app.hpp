#pragma once
// The desktop application object: wraps the GUI's UiApp with what only the
// executable knows (logger, frame order, internal-error guard, title,
// settings saving, shut-down order) and the run loop that drives it.
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "desktop_identity.hpp"
#include "start_steps.hpp"

namespace ostrel::logging {
class ProcessLogger;
}
namespace ostrel::engine {
class Engine;
}

namespace ostrel::app {

struct AppStartup {
  ui_shell::UiState ui_state;
  std::unique_ptr<engine::Engine> engine;
  std::vector<std::string> files;
  logging::ProcessLogger* logger = nullptr;
  std::optional<std::uint16_t> control_port;
  bool no_audio = false;
  StartSteps steps;
  // The demo session, built while the window opens; the engine loads it
  // before the application starts.
  std::future<model::Session> demo_session;
  // The stored settings file did not read back: the defaults are used, and
  // saved at the first frame, which keeps the old file aside and says so.
  bool settings_unreadable = false;
};

struct WindowDescription {
  std::string title = "Varnel";
  std::array<float, 2> inner_size{1600.0f, 1000.0f};
  std::array<float, 2> min_inner_size{960.0f, 600.0f};
  bool maximized = false;
  bool drag_and_drop = true;
  std::optional<IconImage> icon;  // none when the built-in image did not decode
};

// What the run loop offers the application each frame, beside the GUI's own
// context.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool close_requested() const = 0;     // the user asked to close in this frame
  virtual void close() = 0;                     // close the window after this frame
  virtual void cancel_close() = 0;
  virtual std::optional<std::array<float, 2>> inner_size() const = 0;
  virtual bool maximized() const = 0;
  // The smallest inner size the window may take now (its minimum in points
  // at the interface scale), in the same units; none when unknown.
  virtual std::optional<std::array<float, 2>> minimum_size() const { return std::nullopt; }
  // Whether the main window is minimized (its size and state then say
  // nothing of the window the person left).
  virtual bool minimized() const { return false; }
  virtual bool first_frame() const = 0;
  virtual void maximize_if_larger_than_monitor() = 0;
  // Once a frame: whether a modal dialog holds the input (the owner of the
  // windows' focus brings the main window forward with it and gives the
  // keys back where it was asked when it closes).
  virtual void modal_shown(bool shown) { (void)shown; }
  virtual void set_title(const std::string& title) = 0;
  virtual std::vector<std::string> take_dropped_files() = 0;
  // Where the pointer was over the window when files were last dropped, in
  // the GUI's points; none when unknown.
  virtual std::optional<std::array<float, 2>> drop_pointer() const { return std::nullopt; }
  // Where files being dragged over the window are now, in the GUI's points;
  // none while nothing is dragged over it or the window system does not say.
  virtual std::optional<std::array<float, 2>> file_drag_pointer() const { return std::nullopt; }
  // Files dropped on the separate Mix window since the last call, with
  // where in it; none when nothing was.
  virtual std::optional<ui_shell::UiApp::FileDrop> take_mix_window_drop() { return std::nullopt; }
  // The toolkit's per-context text memory (the window title last sent).
  virtual std::optional<std::string> data_get_string(const std::string& id) const = 0;
  virtual void data_set_string(const std::string& id, std::string value) = 0;
  // Thread-safe: a new frame soon.
  virtual std::function<void()> repaint_handle() = 0;
};

class DesktopApp {
 public:
  DesktopApp(std::unique_ptr<ui_shell::UiApp> ui, logging::ProcessLogger* logger);
  ~DesktopApp();

  ui_shell::UiApp& ui() { return *ui_; }
  // `mix_events`: the separate Mix window's raw input (none while it has no
  // window of its own).
  bool raw_input_hook(std::vector<ui_shell::InputEvent>& events,
                      std::vector<ui_shell::InputEvent>* mix_events = nullptr) {
    return ui_->raw_input_hook(events, mix_events);
  }
  void app_update(ui_shell::GuiContext& ctx, WindowControl& window);
  void app_ui_frame(ui_shell::GuiContext& ctx);
  void on_exit();
  // The window system is gone (see display_loss.hpp): the exit path as for a
  // termination signal, the unsaved work written to the autosave and kept
  // for recovery, without a call to the window system. The process ends
  // right after.
  void end_without_display();

  static constexpr std::array<float, 4> clear_color() {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
  }

 private:
  void report_internal_error();
  void save_settings();

  std::unique_ptr<ui_shell::UiApp> ui_;
  logging::ProcessLogger* logger_;
  // The size the window's minimum grew it to from the stored size, while
  // the window keeps it: not the person's size, so not stored.
  std::optional<std::array<float, 2>> grown_size_;
};

inline constexpr std::string_view kInternalErrorAutosaved =
    "Ostrel hit an internal error (see the log). Your changes were autosaved: save them, then restart Ostrel.";
inline constexpr std::string_view kInternalErrorRestart =
    "Ostrel hit an internal error (see the log). Restart Ostrel to be safe.";

// The creation hook: builds the application once the window exists.
std::unique_ptr<DesktopApp> create_app(AppStartup startup, WindowControl& window);

// Opens the window and runs frames until it closes. Errors: window or GPU
// set-up failures.
tl::expected<void, std::string> run_window(const WindowDescription& description, AppStartup startup);

}  // namespace ostrel::app
