#pragma once
// The GUI's background jobs: audio imports decoded on an "audio-import"
// thread one at a time, and the mix bounce advanced in 30 ms slices on the
// GUI thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/ui_shell/file_authority.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// A `file.import_audio` request waiting for its turn, with the file
// authority it was asked under and the session it was meant for.
struct QueuedImport {
  JsonValueCopy params;
  FileAuthority authority;
  std::uint64_t session_loads = 0;
};

// The import running now. Dropping it joins its thread (the decode runs to
// its end; its result is thrown away).
class ImportJob {
 public:
  struct Channel;
  ImportJob(QueuedImport request, std::string name, std::uint32_t sample_rate);
  ImportJob(ImportJob&&) noexcept;
  ImportJob& operator=(ImportJob&&) noexcept;
  ~ImportJob();

  const std::string& name() const { return name_; }
  const QueuedImport& request() const { return request_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::shared_ptr<Channel> channel() const { return channel_; }

 private:
  void join();
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
  QueuedImport request_;
  std::string name_;
  std::uint32_t sample_rate_ = 0;
};

// The display name of an import: the file name of the path (invalid UTF-8
// replaced), else the whole path.
std::string import_display_name(std::string_view path);

// Advances a bounce job until `deadline` (at least one block): true while
// it runs on.
tl::expected<bool, engine::CommandError> bounce_run_until(engine::BounceJob& job,
                                                          std::chrono::steady_clock::time_point deadline);
// The progress bar's fraction: both passes of a normalised bounce share it.
double bounce_progress_fraction(const engine::BounceJob& job);

// A clip render (Clip Effects > Render, Clip Gain > Render) asked for from
// the window that runs longer than a second: its clips are rendered ahead
// in 30 ms slices under a modal progress window, then the command runs once
// and takes their audio over (one undo step, as when it runs at once).
struct ClipRenderJob {
  std::string command;
  JsonValueCopy params;
  FileAuthority authority;
  std::uint64_t session_loads = 0;
  engine::ClipRendersAhead ahead;
};

// The progress window's fraction and text ("120 of 8784 clips").
double clip_render_fraction(const ClipRenderJob& job);
std::string clip_render_progress_text(const ClipRenderJob& job);

// Drawn by the dialog dispatcher each frame: the modal bounce progress
// window (Escape or "Cancel" cancels) and the import progress area.
void bounce_progress_ui(UiApp& app, GuiContext& ctx);
// The modal progress window of a clip render job (Escape or "Cancel"
// cancels it: nothing changes).
void clip_render_progress_ui(UiApp& app, GuiContext& ctx);
void import_progress_ui(UiApp& app, GuiContext& ctx);
// The Offline FX window of `UiState::offline_fx`.
void offline_fx_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
