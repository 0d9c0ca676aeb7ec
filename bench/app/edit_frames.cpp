// Frame times of the Edit window: 200 tracks of 50 clips each (a tone with
// waveform overviews), 25 rows visible, 300 frames rendered with OpenGL in a
// real window without vsync (run it under xvfb-run for llvmpipe). Prints
// p50/p99 of the UI build (new frame to draw lists) and of the whole frame
// (build, GL rendering, glFinish and swap) beside a reference scene of raw
// draw-list primitives with the same vertex, index and draw-command counts
// (reference_scene.hpp: like with like per vertex and index, not a slowed
// reference), rendered plainly in the same run. The Edit window is painted
// as the program paints it, through its kept picture; as the view scrolls
// every frame, each frame changes all of it and goes straight to the screen.
// Both sides' counts and the pixels their triangles cover are printed.
// Usage: ostrel_bench_edit_frames [tracks] [clips] [frames]
#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/platform/heap.hpp"
#include "bench_context.hpp"
#include "reference_scene.hpp"
#include "kept_picture.hpp"

using Clock = std::chrono::steady_clock;
using namespace ostrel;

using namespace ostrel_bench;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A tone with a little decay per second, so columns differ.
model::SharedSourceAudio tone_audio(std::uint32_t rate, std::uint32_t seconds) {
  audio_io::DecodedAudio audio;
  audio.sample_rate = rate;
  audio.channels.resize(1);
  auto& ch = audio.channels[0];
  ch.resize(static_cast<std::size_t>(rate) * seconds);
  for (std::size_t i = 0; i < ch.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    ch[i] = static_cast<float>(0.5 * std::exp(-(t - std::floor(t)) * 2.0) * std::sin(2 * M_PI * 440.0 * t));
  }
  return model::make_source_audio(std::move(audio));
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the program sets it up (apps/ostrel main): memory freed by
  // one frame is reused by the next. OSTREL_BENCH_DEFAULT_HEAP=1 keeps the C
  // library's defaults, for comparison.
  const bool default_heap = std::getenv("OSTREL_BENCH_DEFAULT_HEAP") != nullptr;
  if (!default_heap) ostrel::platform::keep_freed_memory();
  const int tracks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int clips = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int frames = argc > 3 ? std::max(10, std::atoi(argv[3])) : 300;
  const int width = 1920, height = 1080;

  model::Session s = model::default_session();
  model::Source src;
  src.id = *s.new_id();
  src.name = "tone";
  src.path = "tone.wav";
  src.channels = 1;
  src.sample_rate = 48000;
  src.frames = 48000 * 2;
  s.sources.push_back(src);
  s.source_audio[src.id] = tone_audio(48000, 2);
  for (int i = 0; i < tracks; ++i) {
    const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    model::Track& t = *s.track_by_id(id);
    t.height = model::TrackHeight::custom(31);  // 25 rows fill the lanes
    for (int c = 0; c < clips; ++c) {
      model::Clip clip;
      clip.id = *s.new_id();
      clip.name = "tone";
      clip.start = static_cast<std::int64_t>(c) * 48000;
      clip.length = 36000;
      // Each clip reads its own stretch of the source, as in a real session.
      clip.content = model::AudioContent{src.id, static_cast<std::int64_t>((i * 50 + c) * 5 % 48000)};
      clip.fade_in.len = 2400;
      clip.fade_out.len = 4800;
      t.playlists[0].clips.push_back(clip);
    }
  }
  // All 50 clips of a row in view.
  s.edit.zoom.samples_per_px = static_cast<double>(clips) * 48000.0 / 1500.0;
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, ui_shell::FileDialogs{});
  app.fonts_applied = true;

  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "no display: %s (run under xvfb-run)\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("edit frames", 0, 0, width, height, SDL_WINDOW_OPENGL);
  SDL_GLContext gl = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!gl) {
    std::fprintf(stderr, "no OpenGL 3.3 context: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(0);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplOpenGL3_Init("#version 150");
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));

  ostrel_bench::NoContext ctx;

  // OSTREL_BENCH_PLAIN=1 draws the Edit window plainly too, for comparison.
  ostrel::app::KeptPicture picture;
  const bool plain = std::getenv("OSTREL_BENCH_PLAIN") != nullptr;
  bool kept = !plain;
  long painted_frames = 0;  // frames painted whole
  auto render = [&] {
    if (kept) {
      picture.draw(*ImGui::GetDrawData(), {0.1f, 0.1f, 0.1f, 1.0f}, {});
      painted_frames += picture.painted() == static_cast<long>(width) * height;
    } else {
      glViewport(0, 0, width, height);
      glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    glFinish();
    SDL_GL_SwapWindow(window);
  };
  auto pump = [] {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
  };

  Figures edit, raw;
  std::size_t rows_drawn = 0;
  for (int f = 0; f < frames + 10; ++f) {
    pump();
    ImGui_ImplOpenGL3_NewFrame();
    // The view scrolls a little every frame so nothing is cached by accident.
    app.edit_view.scroll_y = static_cast<float>(f % 40);
    const auto start = Clock::now();
    ImGui::NewFrame();
    app.edit_window_ui(ctx, 0.0f, 0.0f);
    ImGui::Render();
    const double build = ms_since(start);
    render();
    const double whole = ms_since(start);
    if (f >= 10) {
      edit.build.push_back(build);
      edit.whole.push_back(whole);
      if (f == frames + 9) count(edit, ImGui::GetDrawData(), width, height);
    }
    const auto& v = app.edit_view;
    rows_drawn = static_cast<std::size_t>(std::count_if(v.rows.begin(), v.rows.end(), [&](const auto& r) {
      return r.rect.bottom >= v.timeline.top && r.rect.top <= v.timeline.bottom;
    }));
  }
  auto reference = [&](Figures& out, bool window_fill) {
    for (int f = 0; f < frames + 10; ++f) {
      pump();
      ImGui_ImplOpenGL3_NewFrame();
      const auto start = Clock::now();
      ImGui::NewFrame();
      ostrel_bench::reference_scene(ImGui::GetBackgroundDrawList(), edit.vertices, edit.indices, edit.commands, f,
                                    static_cast<float>(width), static_cast<float>(height), window_fill);
      ImGui::Render();
      const double build = ms_since(start);
      render();
      const double whole = ms_since(start);
      if (f >= 10) {
        out.build.push_back(build);
        out.whole.push_back(whole);
        if (f == frames + 9) count(out, ImGui::GetDrawData(), width, height);
      }
    }
  };
  Figures filled;
  kept = false;
  reference(raw, false);
  reference(filled, true);
  picture.release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("Edit window, %d tracks x %d clips, %zu rows visible, %d frames, %dx%d, no vsync\n", tracks, clips,
              rows_drawn, frames, width, height);
  std::printf("GL renderer: %s; LP_NUM_THREADS=%s; load average %s\n", renderer ? renderer : "n/a",
              threads ? threads : "(unset)", load_average().c_str());
  std::printf("heap: %s\n", default_heap ? "C library defaults (OSTREL_BENCH_DEFAULT_HEAP)" : "freed memory kept, as the program sets it up");
  print("edit_window_ui", edit);
  if (!plain)
    std::printf("  (kept picture: %ld of %d frames painted whole)\n", painted_frames, frames + 10);
  else
    std::printf("  (drawn plainly: OSTREL_BENCH_PLAIN)\n");
  print("raw ImDrawList reference", raw);
  print("reference + window fill", filled);
  std::printf("whole-frame p50 ratio: %.2f against the reference, %.2f against the reference with one window fill "
              "(target <= 1.5); UI build p50 %.3f ms (target <= 5)\n",
              percentile(edit.whole, 0.5) / percentile(raw.whole, 0.5),
              percentile(edit.whole, 0.5) / percentile(filled.whole, 0.5), percentile(edit.build, 0.5));
  return 0;
}
