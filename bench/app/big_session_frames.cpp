// UI build times of frames over big sessions, headless (a toolkit context
// without a window; a frame is the UI build, new frame to draw lists, and
// its draw lists' vertex count tells what the renderer gets to paint):
// - the MIDI editor (1600 x 400 points) over a clip of 50,000 and of
//   250,000 short notes, the pointer moving over the roll, then with all
//   notes selected (Ctrl+A over the roll);
// - the Edit window (1920 x 1080) with a MIDI clip of 1,000,000 notes, in
//   the frame after each zoom between two views showing all of it;
// - the Edit window with 100,000 markers (Ruler Lines on), in the frame
//   after each zoom between two views showing all of them.
// Built against another tree (the same source), it gives the figures
// before a change; the program's own round trips are ostrel_bench_big_session.
// Prints median and slowest frame and the vertices of the last frame; a
// frame over 100 ms is marked. Run in the release build.
// Usage: ostrel_bench_big_session_frames [frames, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "bench_context.hpp"
#include "big_sessions.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/heap.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "reference_scene.hpp"

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using ostrel_bench::NoContext;
using ostrel_bench::percentile;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr std::int64_t kNoteStep = 60;  // ticks between note starts (25 samples a tick at 120 bpm)

// One MIDI track with one clip of `notes` short notes, each four steps long.
model::Session midi_session(std::int64_t notes) { return ostrel_bench::midi_session(notes, kNoteStep, 4); }

// `count` markers a quarter second apart over eight tracks.
model::Session marker_session(std::int64_t count) { return ostrel_bench::marker_session(count, 12000, 8); }

struct Figures {
  std::vector<double> ms;
  int vertices = 0;
};

double worst = 0;

void line(const char* what, const Figures& f) {
  const double slowest = *std::max_element(f.ms.begin(), f.ms.end());
  worst = std::max(worst, slowest);
  std::printf("%-48s median %9.2f ms  slowest %9.2f ms  vertices %9d%s\n", what, percentile(f.ms, 0.5), slowest,
              f.vertices, slowest > 100 ? "  OVER 100 ms" : "");
  std::fflush(stdout);
}

struct Editor {
  float left = 0, top = 600, right = 1600, bottom = 1000;
};

// One frame of the MIDI editor in a host window, as the program's panel
// draws it.
double editor_frame(ui_shell::UiApp& app, NoContext& ctx, const Editor& e, Figures* f) {
  const auto start = Clock::now();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(e.left, e.top));
  ImGui::SetNextWindowSize(ImVec2(e.right - e.left, e.bottom - e.top));
  ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ui_shell::midi_editor_ui(app, ctx, e.left, e.top, e.right, e.bottom);
  ImGui::End();
  ImGui::Render();
  const double ms = ms_since(start);
  if (f) f->vertices = ImGui::GetDrawData()->TotalVtxCount;
  ctx.events.clear();
  return ms;
}

std::pair<Figures, Figures> midi_editor(std::int64_t notes, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(midi_session(notes)), nullptr, ui_shell::FileDialogs{});
  app.fonts_applied = true;
  NoContext ctx;
  const Editor e;
  // The pointer over the roll, moving a little every frame.
  const float x = 800, y = 780;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < 2; ++i) {
    io.MousePos = ImVec2(x, y);
    editor_frame(app, ctx, e, nullptr);
  }
  Figures plain, all;
  for (int i = 0; i < frames; ++i) {
    io.MousePos = ImVec2(x + (i % 2 ? 12.0f : -12.0f), y);
    plain.ms.push_back(editor_frame(app, ctx, e, &plain));
  }
  ui_shell::Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  ctx.events.push_back(ui_shell::InputEvent::key_event(ui_shell::Key::A, true, ctrl));
  io.KeyCtrl = true;
  all.ms.push_back(editor_frame(app, ctx, e, &all));  // the Ctrl+A frame
  io.KeyCtrl = false;
  for (int i = 1; i < frames; ++i) {
    io.MousePos = ImVec2(x + (i % 2 ? 12.0f : -12.0f), y);
    all.ms.push_back(editor_frame(app, ctx, e, &all));
  }
  return {plain, all};
}

// The Edit window's frame after each zoom between `spp` and a little more.
Figures edit_after_zooms(model::Session s, double spp, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, ui_shell::FileDialogs{});
  app.fonts_applied = true;
  NoContext ctx;
  Figures f;
  for (int i = -2; i < frames; ++i) {
    (void)app.engine().execute("view.zoom_set", nlohmann::json{{"samples_per_px", spp * (i % 2 ? 0.95 : 1.0)}});
    const auto start = Clock::now();
    ImGui::NewFrame();
    app.edit_window_ui(ctx, 0.0f, 0.0f);
    ImGui::Render();
    if (i >= 0) {
      f.ms.push_back(ms_since(start));
      f.vertices = ImGui::GetDrawData()->TotalVtxCount;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::platform::keep_freed_memory();
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  ostrel_bench::create_toolkit_context();
  std::printf("Frames over big sessions, headless UI build, %d frames each; load average %s\n", frames,
              ostrel_bench::load_average().c_str());
  for (std::int64_t notes : {std::int64_t{50000}, std::int64_t{250000}}) {
    const auto [plain, all] = midi_editor(notes, frames);
    const std::string what = "MIDI editor, " + std::to_string(notes) + " notes";
    line(what.c_str(), plain);
    line((what + ", all selected").c_str(), all);
  }
  {
    // The whole clip in about 1,500 points at the widest zoom the program
    // allows (1,000,000 samples a point).
    const std::int64_t notes = 1000000;
    line("Edit, 1,000,000-note clip, after a zoom",
         edit_after_zooms(midi_session(notes), static_cast<double>((notes + 4) * kNoteStep * 25) / 1500.0, frames));
  }
  line("Edit, 100,000 markers in view, after a zoom",
       edit_after_zooms(marker_session(100000), 100000.0 * 12000.0 / 1500.0, frames));
  ImGui::DestroyContext();
  std::printf("slowest frame %.2f ms: %s\n", worst, worst < 100.0 ? "under 100 ms" : "OVER 100 ms");
  return 0;
}
