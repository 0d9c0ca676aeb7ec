// Clip renders asked for from the window: run at once, and when they take
// longer than a second, on in 30 ms slices under a modal progress window
// before their command runs.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../dialogs/dialog_widgets.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAtOnce = std::chrono::seconds(1);
constexpr auto kSlice = std::chrono::milliseconds(30);

bool is_clip_render(std::string_view id) { return id == "clip.effects_render" || id == "clip.gain_render"; }

// Renders ahead until the deadline: true while clips remain.
bool render_until(engine::ClipRendersAhead& ahead, Clock::time_point deadline) {
  while (ahead.step())
    if (Clock::now() >= deadline) return true;
  return false;
}

}  // namespace

double clip_render_fraction(const ClipRenderJob& job) {
  const std::size_t total = job.ahead.total();
  return total == 0 ? 1.0 : static_cast<double>(job.ahead.done()) / static_cast<double>(total);
}

std::string clip_render_progress_text(const ClipRenderJob& job) {
  return fmt::format("{} of {} clips", job.ahead.done(), job.ahead.total());
}

void UiApp::run_input_command(std::string_view id, Json params) {
  fill_timeline_width(*this, id, params);
  if (!is_clip_render(id)) {
    (void)run_command(id, std::move(params));
    return;
  }
  if (drawing_) {
    after_draw([id = std::string(id), params = std::move(params)](UiApp& app) mutable {
      app.run_input_command(id, std::move(params));
    });
    return;
  }
  if (clip_render_job) {
    ui_state.status = "A render is already running";
    return;
  }
  // The clips as the command will find them; a refusal is the command's to
  // give.
  auto clips = engine::resolve_clips_arg(*engine_, id, params);
  if (!clips) {
    (void)run_command(id, std::move(params));
    return;
  }
  engine::ClipRendersAhead ahead(engine_->snapshot(), std::move(*clips), id == "clip.effects_render");
  if (!render_until(ahead, Clock::now() + kAtOnce)) {
    engine::UseRendersAhead use(ahead);
    (void)run_command(id, std::move(params));
    return;
  }
  clip_render_job.emplace(ClipRenderJob{std::string(id), JsonValueCopy(params), FileAuthority::in_force(),
                                        engine_->session_loads(), std::move(ahead)});
}

void UiApp::poll_clip_render(GuiContext& ctx) {
  if (!clip_render_job) return;
  if (clip_render_job->session_loads != engine_->session_loads()) {
    clip_render_job.reset();
    ui_state.status = "Render cancelled: the session was replaced";
    return;
  }
  if (render_until(clip_render_job->ahead, Clock::now() + kSlice)) {
    ctx.request_repaint();
    return;
  }
  // All rendered: the command runs once, as it would have at once.
  ClipRenderJob job = std::move(*clip_render_job);
  clip_render_job.reset();
  engine::ScopedThreadPolicy authority(job.authority.thread_policy());
  engine::UseRendersAhead use(job.ahead);
  (void)run_command(job.command, job.params.get());
  ctx.request_repaint();
}

void clip_render_progress_ui(UiApp& app, GuiContext& ctx) {
  if (!app.clip_render_job) {
    close_popup_if_open("clip_render_progress");
    return;
  }
  const ClipRenderJob& job = *app.clip_render_job;
  const bool cancel = job_progress_window(
      "clip_render_progress", ctx, "Rendering clips", clip_render_fraction(job),
      [&](bool& cancelled) {
        if (described_button("Cancel")) cancelled = true;
        ImGui::SameLine();
        ImGui::TextUnformatted(clip_render_progress_text(job).c_str());
      },
      "Rendering clips");
  if (cancel) {
    // Nothing was changed yet: dropping the job is the whole cancel.
    app.clip_render_job.reset();
    app.ui_state.status = "Render cancelled";
  }
}

}  // namespace ostrel::ui_shell
