#include "desktop_app.hpp"

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmdline_files.hpp"
#include "control_server.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/realtime_overrun.hpp"
#include "ostrel/platform/termination_signals.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/ui_shell/settings_file.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"
#include "ostrel/vst3_host/lib.hpp"

namespace ostrel::app {

namespace {

void write_notes(const ui_shell::LogNotes& notes) {
  for (const auto& n : notes) platform::log_warn(n.target, n.message);
}

// Bounces and exports cut short by a crash, a kill or a file-size limit
// leave their temporary files in the folder they went to; at start the
// folders they go to by default are cleared of those whose writer is gone:
// Exports (a bounce's and an export's) and, for sessions never saved, the
// home folder (a bounce's only). Only names of the exact shape the program
// gives such a file, carrying the id of a process that has ended, go; in the
// home folder nothing else is touched. (A session's own folder is cleared
// when it opens, any folder when the next bounce or export to the same
// file goes there.)
void remove_stale_bounce_files(const std::optional<std::filesystem::path>& exports) {
  std::vector<std::pair<std::filesystem::path, const platform::TempNameForm*>> sweeps;
  if (exports) {
    sweeps.emplace_back(*exports, &platform::kBouncePart);
    sweeps.emplace_back(*exports, &platform::kSaveTemp);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    sweeps.emplace_back(home, &platform::kBouncePart);
  std::size_t removed = 0;
  for (const auto& [folder, form] : sweeps) {
    auto swept = platform::remove_stale_temp_files(folder, {}, *form);
    removed += swept.removed.size();
    for (const auto& e : swept.errors)
      platform::log_warn("ostrel", fmt::format("a temporary file could not be removed: {}", e));
  }
  if (removed > 0)
    platform::log_info("ostrel", fmt::format("removed {} temporary file(s) left by an earlier run", removed));
}

}  // namespace

DesktopApp::DesktopApp(std::unique_ptr<ui_shell::UiApp> ui, logging::ProcessLogger* logger)
    : ui_(std::move(ui)), logger_(logger) {}

DesktopApp::~DesktopApp() = default;

std::unique_ptr<DesktopApp> create_app(AppStartup startup, WindowControl& window) {
  // Playback plays a copy of the session on the saved device (or the silent
  // clock); "--no-audio" leaves the UI without a playback handle.
  std::unique_ptr<playback::Playback> audio;
  if (!startup.no_audio) audio = playback::start_engine(startup.engine->snapshot(), startup.ui_state.audio);
  auto ui = std::make_unique<ui_shell::UiApp>(std::move(startup.engine), std::move(audio), native_file_dialogs());
  ui->settings_file = ui_shell::saved_settings_file();
  if (auto settings = ui_shell::settings_file_path()) {
    const auto folder = settings->parent_path();
    ui->autosave_dir = folder / "Autosave";
    ui->presets_dir = folder / "Presets";
    ui->exports_dir = folder / "Exports";
    // Autosaves left by processes that ended without saving, for the
    // recovery prompt.
    ui->recoverable_autosaves = engine::list_autosaves(*ui->autosave_dir);
  }
  remove_stale_bounce_files(ui->exports_dir);
  // The interface scale starts at 1 on every start: the saved `ui_scale`
  // only records the last one, and the first frame writes 1 over it.
  ui->ui_state = std::move(startup.ui_state);
  if (startup.settings_unreadable) ui->settings_changed = true;
  // Decoded movie pictures wake the window from the decode thread.
  ui_shell::app_video_view(*ui).repaint = window.repaint_handle();
  if (startup.control_port) {
    ControlServerOptions options;
    options.repaint = window.repaint_handle();
    if (const char* token = std::getenv("OSTREL_CONTROL_TOKEN"); token != nullptr && *token != '\0')
      options.token = std::string(token);
    ui->control_rx = start_control_server(*startup.control_port, std::move(options));
  }
  for (const auto& file : startup.files) open_command_line_files(*ui, file);
  return std::make_unique<DesktopApp>(std::move(ui), startup.logger);
}

void DesktopApp::report_internal_error() {
  auto& engine = ui_->engine();
  if (engine.revision() == ui_->last_internal_error_revision) return;
  ui_->last_internal_error_revision = engine.revision();
  bool autosaved = engine.is_dirty() && ui_->autosave_now();
  ui_->tell_status(std::string(autosaved ? kInternalErrorAutosaved : kInternalErrorRestart), ui_shell::NewsLife::Lasting);
}

void DesktopApp::app_update(ui_shell::GuiContext& ctx, WindowControl& window) {
  if (logger_) logger_->drain_realtime_log();
  // Real-time threads the system would have stopped, now at ordinary priority.
  platform::log_realtime_overruns();
  try {
    ui_->update(ctx);
  } catch (const std::exception& e) {
    platform::log_error("ostrel_ui_shell", fmt::format("panic: {}", e.what()));
    report_internal_error();
  } catch (...) {
    platform::log_error("ostrel_ui_shell", "panic: unknown internal error");
    report_internal_error();
  }
  // Drops from the control port first (they came in this frame's update),
  // then the window's own, each aimed at the drop zones of the last frame.
  ui_->file_drag_pointer = window.file_drag_pointer();
  // Each drop acts with the authority of whoever dropped it: the request's,
  // or the person's for the window's own (which gives the window back to
  // the person).
  std::vector<ui_shell::UiApp::FileDrop> drops = std::exchange(ui_->synthetic_drops, {});
  ui_shell::UiApp::FileDrop window_drop;
  window_drop.paths = window.take_dropped_files();
  if (!window_drop.paths.empty()) {
    window_drop.pointer = window.drop_pointer();
    ui_->input_authority = ui_shell::FileAuthority::person();
  }
  drops.push_back(std::move(window_drop));
  if (auto mix_drop = window.take_mix_window_drop(); mix_drop && !mix_drop->paths.empty()) {
    ui_->input_authority = ui_shell::FileAuthority::person();
    mix_drop->authority = ui_->input_authority;
    mix_drop->window = ui_shell::InputWindow::Mix;
    drops.push_back(std::move(*mix_drop));
  }
  for (auto& drop : drops) {
    engine::ScopedThreadPolicy authority(drop.authority.thread_policy());
    for (auto& path : ui_->handle_dropped_files(std::move(drop.paths), drop.pointer, drop.window))
      if (!path.empty()) open_command_line_files(*ui_, path);
  }

  // A logout, a service stop or Ctrl+C is not a person closing the window:
  // nobody would see the unsaved-changes prompt, and whatever waited for it
  // would end the program outright a moment later. The work in progress is
  // written to the autosave and kept for recovery at the next start.
  if (const auto sig = platform::termination_signal_received(); sig && !ui_->quit_confirmed) {
    const char* name = ::sigabbrev_np(*sig);
    platform::log_warn("ostrel", fmt::format("{} received: quitting",
                                             name ? fmt::format("SIG{}", name) : fmt::format("signal {}", *sig)));
    ui_->quit_confirmed = true;
    ui_->quit_keeps_autosave = true;
  }
  if (ui_->quit_confirmed) {
    window.close();
  } else if (window.close_requested()) {
    if (ui_->confirm_unsaved_changes("app.quit", nlohmann::json::object())) window.cancel_close();
    else window.close();
  }
  if (window.first_frame()) window.maximize_if_larger_than_monitor();
  // A modal dialog holds the input of every window of the program.
  window.modal_shown(ui_->modal_shown);

  auto& state = ui_->ui_state;
  // A minimized window changes neither: it comes back as it was.
  if (!window.minimized()) {
    state.window_maximized = window.maximized();
    if (auto size = window.inner_size(); size && !state.window_maximized) {
      const std::array<float, 2> live{std::round((*size)[0]), std::round((*size)[1])};
      // Grown to the minimum of a larger interface scale, the window keeps
      // the person's own size stored, until the person sizes it.
      if (grown_size_ && live != *grown_size_) grown_size_.reset();
      if (!grown_size_) {
        if (const auto min = window.minimum_size()) {
          bool grown = false, other = false;
          for (std::size_t i = 0; i < 2; ++i) {
            const float m = std::round((*min)[i]);
            if (live[i] == m && state.window_size[i] < m) grown = true;
            else if (live[i] != state.window_size[i]) other = true;
          }
          if (grown && !other) grown_size_ = live;
        }
      }
      if (!grown_size_) state.window_size = live;
    }
  }
  state.ui_scale = ui_->interface_scale;
  if (ui_->settings_changed) {
    ui_->settings_changed = false;
    save_settings();
  } else if (!ui_->replies_awaiting_save.empty()) {
    ui_->settings_saved(std::nullopt);  // changed and changed back: the file already holds it
  }
  std::string title = fmt::format("{} \u2014 Varnel", ui_->engine().session().name);
  if (window.data_get_string("window_title") != title) {
    window.data_set_string("window_title", title);
    window.set_title(title);
  }
}

void DesktopApp::app_ui_frame(ui_shell::GuiContext& ctx) {
  try {
    ui_->ui(ctx);
  } catch (const std::exception& e) {
    platform::log_error("ostrel_ui_shell", fmt::format("panic: {}", e.what()));
    report_internal_error();
  } catch (...) {
    platform::log_error("ostrel_ui_shell", "panic: unknown internal error");
    report_internal_error();
  }
}

void DesktopApp::save_settings() {
  auto saved = ui_shell::save_settings_if_enabled(ui_->ui_state);
  write_notes(saved.notes);
  // A settings file that cannot be written (a folder or a pipe in its place,
  // a full disk) is something the user must see, not only the log; so is one
  // that was kept aside because it did not read back.
  ui_->show_settings_outcome(saved.error, saved.warning);
  ui_->settings_saved(saved.error);
}

void DesktopApp::end_without_display() {
  // Nobody is there to answer the unsaved-changes prompt.
  if (!ui_->quit_confirmed) {
    ui_->quit_confirmed = true;
    ui_->quit_keeps_autosave = true;
  }
  // The autosave thread writes; this thread only waits for it.
  ui_->on_exit();
  save_settings();
  if (logger_) logger_->drain_realtime_log();
}

void DesktopApp::on_exit() {
  ui_->on_exit();
  save_settings();
  if (logger_) logger_->drain_realtime_log();
  ui_->release_playback();
  // With the audio side stopped no instance is processing: the VST3 modules
  // nothing holds any more get their exit call now, on the main thread.
  vst3_host::shutdown();
}

}  // namespace ostrel::app
