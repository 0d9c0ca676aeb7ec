// The mix bounce started from the Bounce Mix dialog: advanced in 30 ms
// slices on the GUI thread under a modal progress window.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../dialogs/dialog_widgets.hpp"
#include "ostrel/engine/bounce_options.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(30);

std::string file_name_of(const std::filesystem::path& path) { return platform::lossy_utf8(path.filename().string()); }

}  // namespace

// Returns true when the deadline came with work left, false when the job has no more steps, and
// the step's error otherwise. The clock is read only after a step, so every call makes progress
// even with a deadline already past, and a slice can overrun by the length of one step.
tl::expected<bool, engine::CommandError> bounce_run_until(engine::BounceJob& job,
                                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto more = job.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
  }
}

double bounce_progress_fraction(const engine::BounceJob& job) {
  return std::clamp(bounce_fraction(job.start(), job.end(), job.position(), job.normalize(), job.analysis_pass()), 0.0,
                    1.0);
}

// Asked first by start_bounce, so a running job is never replaced by the emplace there.
std::optional<std::string> UiApp::bounce_refusal() const {
  if (bounce_job) return std::string("A bounce is already running");
  return std::nullopt;
}

void UiApp::start_bounce(const Json& params) {
  if (auto refused = bounce_refusal()) {
    ui_state.status = std::move(*refused);
    return;
  }
  // The bounce must hear what the user hears.
  if (playback_) store_plugin_states(playback_->all_plugin_states());
  auto options = engine::parse_bounce_options(*engine_, params);
  if (!options) {
    ui_state.status = options.error().text();
    return;
  }
  auto job = engine::start_bounce(*engine_, *options);
  if (!job) {
    ui_state.status = job.error().text();
    return;
  }
  bounce_job.emplace(std::move(*job));
  // Started under the authority in force (the input's that asked for it).
  bounce_authority = FileAuthority::in_force();
}

void UiApp::poll_bounce(GuiContext& ctx) {
  if (!bounce_job) return;
  // Covers the steps and finish() below: a later frame may be playing input with another authority
  // than the one the bounce began with.
  engine::ScopedThreadPolicy authority(bounce_authority.thread_policy());
  auto running = bounce_run_until(*bounce_job, std::chrono::steady_clock::now() + kSlice);
  // Work is left, so another frame is requested to run the next slice.
  if (running && *running) {
    ctx.request_repaint();
    return;
  }
  // The order matters: finish() is called only on a job that ran out of steps without an error,
  // and the fault notice needs its summary.
  if (!running) {
    ui_state.status = running.error().text();
  } else if (auto summary = bounce_job->finish(); !summary) {
    ui_state.status = summary.error().text();
  } else if (auto faults = engine::bounce_fault_notice(file_name_of(bounce_job->target()), *summary)) {
    // The file is not what the session sounds like: the person must learn it.
    ui_state.status = fmt::format("{} (peak {:.1f} dBFS, {:.1f} LUFS)", *faults, summary->peak_db, summary->loudness);
    // Moved from only after the status text above has been formatted from it.
    engine_->notice(std::move(*faults));
  } else {
    // One decimal is kept, so a peak of -0.34 reads as -0.3 dBFS.
    ui_state.status = fmt::format("Bounced {} (peak {:.1f} dBFS, {:.1f} LUFS)", file_name_of(bounce_job->target()),
                                  summary->peak_db, summary->loudness);
  }
  // Comes last because the messages above still read the job's target. Success and failure both
  // end here, which lets the next bounce start.
  bounce_job.reset();
}

void bounce_progress_ui(UiApp& app, GuiContext& ctx) {
  // poll_bounce or a cancel may have dropped the job while the popup was still open, so it is
  // closed here.
  if (!app.bounce_job) {
    close_popup_if_open("bounce_progress");
    return;
  }
  const engine::BounceJob& job = *app.bounce_job;
  const bool cancel = job_progress_window("bounce_progress", ctx,
                                          fmt::format("Bouncing {}", file_name_of(job.target())),
                                          bounce_progress_fraction(job),
                                          [&](bool& cancelled) { mix::bounce_progress_row_ui(cancelled, job); });
  // Acted on only after the window is drawn: `job` refers into bounce_job, and the row callback
  // reads it.
  if (cancel) {
    // Dropping the job removes its partial file; an existing target stays.
    app.bounce_job.reset();
    app.ui_state.status = "Bounce cancelled";
  }
}

}  // namespace ostrel::ui_shell
