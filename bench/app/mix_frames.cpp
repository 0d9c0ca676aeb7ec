// Frame times of the Mix view: 200 strips with every section shown and
// meters moving on the clock, 300 frames. Prints p50/p99 of the UI build
// (new frame to draw lists) and of the whole frame beside a reference scene
// of raw draw-list primitives with the same vertex, index and draw-command
// counts (reference_scene.hpp), measured the same way in the same run; both
// sides' counts and the pixels their triangles cover are printed. Two forms:
// - headless (default): a toolkit context without a window; the whole frame
//   is the build plus copying the draw lists out, as an upload would (no GPU);
// - "gl": rendered with OpenGL 3.3 in a real 1920x1080 window without vsync
//   (run it under xvfb-run for llvmpipe); the whole frame is the build, the
//   rendering, glFinish and the swap. The Mix is painted as the program
//   paints it: into its kept picture, only where the frame changed, which is
//   then copied to the window. It is measured a second time painted whole
//   every frame (as after a scroll), beside the reference drawn plainly;
//   the reference is also measured through the kept picture (it changes
//   everywhere every frame, so it is painted whole). Last the Mix is measured
//   as the separate Mix window draws it: in a second toolkit context sharing
//   the font atlas, built inside a frame of the main context, and painted
//   through a kept picture of its own into a second 1920x1080 window with an
//   OpenGL context of its own that shares the main one's objects, by the
//   main context's renderer, as the program does.
// Usage: ostrel_bench_mix_frames [strips] [frames] [gl]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <imgui.h>
#ifdef OSTREL_BENCH_MIX_GL
#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>

#include "kept_picture.hpp"
#endif
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "ostrel/engine/engine.hpp"
#include "bench_context.hpp"
#include "reference_scene.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/platform/heap.hpp"

using Clock = std::chrono::steady_clock;
using namespace ostrel;

using namespace ostrel_bench;

namespace {

#ifdef OSTREL_BENCH_MIX_GL
// The current 1920x1080 back buffer as a binary PPM, top row first.
void save_frame(const char* path) {
  std::vector<unsigned char> px(1920u * 1080u * 3u);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 1920, 1080, GL_RGB, GL_UNSIGNED_BYTE, px.data());
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return;
  }
  std::fprintf(f, "P6 1920 1080 255\n");
  for (int y = 1079; y >= 0; --y) std::fwrite(&px[static_cast<std::size_t>(y) * 1920u * 3u], 1, 1920u * 3u, f);
  std::fclose(f);
}
#endif

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// What a backend would do with the lists: copy every vertex and index once.
std::size_t upload(const ImDrawData* d, std::vector<ImDrawVert>& vtx, std::vector<ImDrawIdx>& idx) {
  vtx.clear();
  idx.clear();
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* l = d->CmdLists[i];
    vtx.insert(vtx.end(), l->VtxBuffer.begin(), l->VtxBuffer.end());
    idx.insert(idx.end(), l->IdxBuffer.begin(), l->IdxBuffer.end());
  }
  return vtx.size();
}

// The kind of one triangle, as the census counts it: 0 text (glyphs of the
// font atlas), 1 fringe (a vertex with no alpha), 2 flat (one colour),
// 3 shaded.
int kind_of(const ImDrawVert* const v[3]) {
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  if (v[0]->uv.x != white.x || v[0]->uv.y != white.y || v[1]->uv.x != white.x || v[2]->uv.x != white.x) return 0;
  if ((v[0]->col >> 24) == 0 || (v[1]->col >> 24) == 0 || (v[2]->col >> 24) == 0) return 1;
  if (v[0]->col == v[1]->col && v[1]->col == v[2]->col) return 2;
  return 3;
}

// The bounding box of one triangle: x0, y0, x1, y1.
ImVec4 box_of(const ImDrawVert* const v[3]) {
  return ImVec4(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}),
                std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}));
}
// A toolkit's textured stroke: no more than three pixels across.
bool narrow(float lo, float hi) { return hi - lo <= 3.01f; }
bool thin(const ImVec4& b) { return narrow(b.x, b.z) || narrow(b.y, b.w); }

// OSTREL_BENCH_DROP=<kind>: an experiment on the frame painted whole; the
// triangles of one kind (text, fringe, flat, shaded, or of text: lines, the
// toolkit's textured strokes no more than three pixels across, and glyphs,
// the rest) are made degenerate before rendering, to learn what painting
// them costs. "none" walks the lists the same way and drops nothing.
enum Drop { kText, kFringe, kFlat, kShaded, kNone, kLines, kGlyphs };
#ifdef OSTREL_BENCH_MIX_GL
void drop_kind(const ImDrawData* d, int drop) {
  for (int l = 0; l < d->CmdListsCount; ++l) {
    ImDrawList* list = d->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        ImDrawIdx* t = &list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
        const ImDrawVert* v[3];
        for (int k = 0; k < 3; ++k) v[k] = &list->VtxBuffer[static_cast<int>(cmd.VtxOffset + t[k])];
        int k = kind_of(v);
        if (k == kText && (drop == kLines || drop == kGlyphs)) k = thin(box_of(v)) ? kLines : kGlyphs;
        if (k == drop) t[1] = t[2] = t[0];
      }
    }
  }
}
#endif

// OSTREL_BENCH_CENSUS=1: the rasterizer's work in one frame by kind of
// triangle, counted as the 4x4-pixel blocks each triangle reaches inside its
// clip rectangle (llvmpipe rasterizes in such blocks): text (glyphs of the
// font atlas), fringes (a vertex with no alpha), flat (one colour) and shaded.
// Then, for each kind, the 64x64 tiles (llvmpipe's bins) the triangles'
// boxes reach, and the largest contributors of blocks grouped by kind, colour
// and box size, strokes marked by where their middle lies.
void census(const char* name, const ImDrawData* d) {
  struct Kind {
    const char* name;
    std::size_t triangles = 0, blocks = 0;
    std::size_t shown = 0, tiles = 0;  // triangles inside the screen; 64x64 tiles their boxes reach
  } kinds[] = {{"text"}, {"fringe"}, {"flat"}, {"shaded"}};
  struct Group {
    std::size_t triangles = 0, blocks = 0;
  };
  std::map<std::string, Group> groups;
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImDrawIdx* t = &list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
        const ImDrawVert* v[3];
        for (int k = 0; k < 3; ++k) v[k] = &list->VtxBuffer[static_cast<int>(cmd.VtxOffset + t[k])];
        const int kind = kind_of(v);
        // Blocks of the bounding box, inside the clip rectangle, that the
        // triangle's three edges do not all leave out.
        const ImVec4 box = box_of(v);
        const float x0 = std::max({box.x, cmd.ClipRect.x, 0.0f});
        const float y0 = std::max({box.y, cmd.ClipRect.y, 0.0f});
        const float x1 = std::min({box.z, cmd.ClipRect.z, 1920.0f});
        const float y1 = std::min({box.w, cmd.ClipRect.w, 1080.0f});
        kinds[kind].triangles++;
        if (x1 <= x0 || y1 <= y0) continue;
        kinds[kind].shown++;
        const auto tiles = [](float lo, float hi) {
          return static_cast<std::size_t>((static_cast<int>(std::ceil(hi)) - 1) / 64 - static_cast<int>(lo) / 64 + 1);
        };
        kinds[kind].tiles += tiles(x0, x1) * tiles(y0, y1);
        std::size_t reached = 0;
        const float area = (v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                           (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y);
        if (area == 0.0f) continue;
        for (int by = static_cast<int>(y0) / 4; by * 4 < y1; ++by) {
          for (int bx = static_cast<int>(x0) / 4; bx * 4 < x1; ++bx) {
            bool outside = false;
            for (int e = 0; e < 3 && !outside; ++e) {
              const ImVec2 a = v[e]->pos, b = v[(e + 1) % 3]->pos;
              bool all_out = true;
              for (int c = 0; c < 4 && all_out; ++c) {
                const float px = static_cast<float>(bx * 4 + (c & 1) * 4), py = static_cast<float>(by * 4 + (c >> 1) * 4);
                const float side = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
                all_out = area > 0 ? side < 0 : side > 0;
              }
              outside = all_out;
            }
            if (!outside) ++reached;
          }
        }
        kinds[kind].blocks += reached;
        // Grouped by kind, first vertex's colour and the box's size in pixels.
        char key[96];
        // A stroke's middle on pixel centres or between two rows (columns).
        const float across = narrow(box.x, box.z) ? (box.x + box.z) * 0.5f : (box.y + box.w) * 0.5f;
        const char* stroke = kind != 0 || !thin(box)                     ? ""
                             : across - std::floor(across) == 0.5f ? "line on centres"
                                                                   : "line between";
        std::snprintf(key, sizeof key, "%-6s %08x %3dx%-3d %s", kinds[kind].name, v[0]->col,
                      static_cast<int>(x1 - x0 + 0.5f), static_cast<int>(y1 - y0 + 0.5f), stroke);
        Group& g = groups[key];
        g.triangles++;
        g.blocks += reached;
      }
    }
  }
  std::printf("%s: 4x4 blocks reached by triangles:", name);
  std::size_t all = 0;
  for (const Kind& k : kinds) {
    std::printf(" %s %zu (%zu triangles);", k.name, k.blocks, k.triangles);
    all += k.blocks;
  }
  std::printf(" all %zu\n", all);
  for (const Kind& k : kinds)
    std::printf("  %-6s %zu triangles on screen, their boxes reach %zu 64x64 tiles\n", k.name, k.shown, k.tiles);
  std::vector<std::pair<std::string, Group>> top(groups.begin(), groups.end());
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second.blocks > b.second.blocks; });
  std::printf("  largest contributors (kind, colour of the first vertex, box in pixels):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(top.size(), 25); ++i)
    std::printf("    %s  %7zu blocks  %6zu triangles\n", top[i].first.c_str(), top[i].second.blocks,
                top[i].second.triangles);
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the program sets it up (apps/ostrel main): memory freed by
  // one frame is reused by the next. OSTREL_BENCH_DEFAULT_HEAP=1 keeps the C
  // library's defaults, for comparison.
  const bool default_heap = std::getenv("OSTREL_BENCH_DEFAULT_HEAP") != nullptr;
  if (!default_heap) ostrel::platform::keep_freed_memory();
  const int strips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  const bool gl = argc > 3 && std::strcmp(argv[3], "gl") == 0;
#ifndef OSTREL_BENCH_MIX_GL
  if (gl) {
    std::fprintf(stderr, "built without SDL2/OpenGL: the windowed form is n/a\n");
    return 1;
  }
#endif
  model::Session s = model::default_session();
  for (int i = 0; i < strips; ++i) {
    const auto kind = i % 5 == 4 ? model::TrackKind::Aux : model::TrackKind::Audio;
    (void)s.add_track(kind, i % 3 == 0 ? model::ChannelFormat::Layout::Mono : model::ChannelFormat::Layout::Stereo);
  }
  s.busses.push_back({90000, "Verb", model::ChannelFormat::Layout::Stereo});
  s.next_id = std::max<std::uint64_t>(s.next_id, 90001);
  for (auto& t : s.tracks) {
    t.mixer.inserts.resize(10);
    t.mixer.sends.resize(10);
    t.mixer.inserts[0] = model::Insert{"eq_7band"};
    t.mixer.inserts[1] = model::Insert{"compressor"};
    model::SendSlot send;
    send.target = model::Route::to_bus(90000);
    send.level_db = -10.0f;
    t.mixer.sends[0] = send;
  }
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, ui_shell::FileDialogs{});
  app.ui_state.mix_views = {"all"};
  app.fonts_applied = true;

#ifdef OSTREL_BENCH_MIX_GL
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  const char* renderer = "n/a";
  if (gl) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      std::fprintf(stderr, "no display: %s (run under xvfb-run)\n", SDL_GetError());
      return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    window = SDL_CreateWindow("mix frames", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL);
    context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context) {
      std::fprintf(stderr, "no OpenGL 3.3 context: %s\n", SDL_GetError());
      return 1;
    }
    SDL_GL_MakeCurrent(window, context);
    SDL_GL_SetSwapInterval(0);
  }
#endif
  ostrel_bench::create_toolkit_context();
#ifdef OSTREL_BENCH_MIX_GL
  if (gl) {
    ImGui_ImplOpenGL3_Init("#version 150");
    renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  }
#endif
  std::vector<ImDrawVert> vtx;
  std::vector<ImDrawIdx> idx;
#ifdef OSTREL_BENCH_MIX_GL
  // The separate window's: its context, window, picture and last lists.
  ImGuiContext* second_context = nullptr;
  SDL_Window* second_window = nullptr;
  const ImDrawData* second_data = nullptr;
  SDL_GLContext second_gl = nullptr;
#endif
  // Before the clock starts: the renderer's new frame (windowed form only).
  auto begin = [&] {
#ifdef OSTREL_BENCH_MIX_GL
    if (gl) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
      }
      ImGui_ImplOpenGL3_NewFrame();
    }
#endif
  };
  // OSTREL_BENCH_SAVE=<file.ppm>: the first measured frame of the Mix is
  // written there (windowed form), to see what is measured.
  const char* save_to = std::getenv("OSTREL_BENCH_SAVE");
  bool saved = false, measuring = true;
  [[maybe_unused]] int drop = -1;
  if (const char* k = std::getenv("OSTREL_BENCH_DROP")) {
    const char* names[] = {"text", "fringe", "flat", "shaded", "none", "lines", "glyphs"};
    drop = kNone;  // "none" or any other word: nothing dropped
    for (int i = 0; i < 7; ++i)
      if (std::strcmp(k, names[i]) == 0) drop = i;
  }
#ifdef OSTREL_BENCH_MIX_GL
  ostrel::app::KeptPicture picture, second_picture;
  bool kept = false;     // the Mix goes through the program's kept picture
  bool repaint = false;  // ... painted whole every frame
  double painted = 0;    // pixels painted again, summed over the measured frames
#endif
  // After the build: what the frame does with the lists.
  auto finish = [&] {
    const ImDrawData* d = ImGui::GetDrawData();
#ifdef OSTREL_BENCH_MIX_GL
    if (gl && second_context != nullptr) {
      // Into the second window through its own kept picture, drawn by the
      // main context's renderer; the main window is current again after.
      SDL_GL_MakeCurrent(second_window, second_gl);
      second_picture.draw(*second_data, {0.1f, 0.1f, 0.1f, 1.0f}, {});
      painted += static_cast<double>(second_picture.painted());
      glFinish();
      SDL_GL_SwapWindow(second_window);
      SDL_GL_MakeCurrent(window, context);
      return;
    }
    if (gl) {
      if (kept) {
        if (repaint && drop >= 0) drop_kind(ImGui::GetDrawData(), drop);
        if (repaint) picture.forget();
        picture.draw(*ImGui::GetDrawData(), {0.1f, 0.1f, 0.1f, 1.0f}, {});
        painted += static_cast<double>(picture.painted());
      } else {
        glViewport(0, 0, 1920, 1080);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      }
      glFinish();
      if (save_to != nullptr && !saved && measuring) {
        save_frame(save_to);
        saved = true;
      }
      SDL_GL_SwapWindow(window);
      return;
    }
#endif
    upload(d, vtx, idx);
  };

  const bool census_wanted = std::getenv("OSTREL_BENCH_CENSUS") != nullptr;
  std::vector<std::uint64_t> ids;
  for (const auto& t : app.engine().session().tracks) ids.push_back(t.id);
  Figures mix, mix_whole, raw;
  // The row is as wide as all strips together; those past the 1920-point
  // display are laid out and left unpainted by the strip's visibility test.
  const float row_w = static_cast<float>(strips) * (ostrel::ui_shell::mix::kStripWidth + 1.0f) + 20.0f;
  // Hosted as the program's dock area hosts it: a window without
  // background, padding or border; the view paints all of its area.
  auto host_mix = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(row_w, 1080));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(2);
    ostrel::ui_shell::mix::mix_window_ui(app, ostrel::ui_shell::mix::Rect{0, 0, row_w, 1080});
    ImGui::End();
  };
  auto mix_frames = [&](Figures& out) {
  for (int f = 0; f < frames + 10; ++f) {
    const double t = f / 60.0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto& m = app.meters[ids[i]];
      const float level = static_cast<float>(0.5 + 0.45 * std::sin(t * 3.0 + static_cast<double>(i)));
      m.peak_l = level;
      m.peak_r = level * 0.9f;
      m.hold_l = std::max(m.hold_l * 0.99f, level);
      m.hold_r = m.hold_l;
    }
    begin();
    const auto start = Clock::now();
    ImGui::NewFrame();
#ifdef OSTREL_BENCH_MIX_GL
    if (second_context != nullptr) {
      // The main window's frame holds the second window's, as the program's
      // frame holds the separate Mix window's.
      ImGuiContext* main_context = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(second_context);
      ImGui::NewFrame();
      host_mix();
      ImGui::Render();
      second_data = ImGui::GetDrawData();
      ImGui::SetCurrentContext(main_context);
    } else
#endif
      host_mix();
    ImGui::Render();
    const double build = ms_since(start);
    finish();
    const double whole = ms_since(start);
    if (f >= 10) {
      out.build.push_back(build);
      out.whole.push_back(whole);
      if (f == frames + 9) {
        const ImDrawData* drawn = ImGui::GetDrawData();
#ifdef OSTREL_BENCH_MIX_GL
        if (second_context != nullptr) drawn = second_data;
#endif
        count(out, drawn, 1920, 1080);
        if (census_wanted && &out == &mix) census("mix", drawn);
      }
    }
  }
  };
#ifdef OSTREL_BENCH_MIX_GL
  kept = gl;
#endif
  mix_frames(mix);
  double painted_mpx = 0;
#ifdef OSTREL_BENCH_MIX_GL
  painted_mpx = painted / 1e6 / (frames + 10);
  measuring = false;
  repaint = true;
  if (gl) mix_frames(mix_whole);
  kept = false;
#endif
  Figures separate;
  double separate_mpx = 0;
#ifdef OSTREL_BENCH_MIX_GL
  if (gl) {
    second_window = SDL_CreateWindow("mix frames, separate", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    second_gl = second_window ? SDL_GL_CreateContext(second_window) : nullptr;
    if (second_gl == nullptr || SDL_GL_MakeCurrent(second_window, second_gl) != 0) {
      std::fprintf(stderr, "no second window: %s\n", SDL_GetError());
      return 1;
    }
    SDL_GL_SetSwapInterval(0);
    SDL_GL_MakeCurrent(window, context);
    ImGuiContext* main_context = ImGui::GetCurrentContext();
    const ImGuiStyle main_style = ImGui::GetStyle();
    second_context = ImGui::CreateContext(ImGui::GetIO().Fonts);
    ImGui::SetCurrentContext(second_context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::GetStyle() = main_style;
    ImGui::SetCurrentContext(main_context);
    measuring = false;
    repaint = false;
    painted = 0;
    mix_frames(separate);
    separate_mpx = painted / 1e6 / (frames + 10);
    SDL_GL_MakeCurrent(second_window, second_gl);
    second_picture.release();
    SDL_GL_MakeCurrent(window, context);
    SDL_GL_DeleteContext(second_gl);
    ImGui::DestroyContext(second_context);
    second_context = nullptr;
    SDL_DestroyWindow(second_window);
  }
#endif
  auto reference = [&](Figures& out, bool window_fill) {
    measuring = false;
    for (int f = 0; f < frames + 10; ++f) {
      begin();
      const auto start = Clock::now();
      ImGui::NewFrame();
      ostrel_bench::reference_scene(ImGui::GetBackgroundDrawList(), mix.vertices, mix.indices, mix.commands, f,
                                    1600.0f, 1040.0f, window_fill);
      ImGui::Render();
      const double build = ms_since(start);
      finish();
      const double whole = ms_since(start);
      if (f >= 10) {
        out.build.push_back(build);
        out.whole.push_back(whole);
        if (f == frames + 9) count(out, ImGui::GetDrawData(), 1920, 1080);
      }
    }
  };
  Figures filled, raw_kept;
  reference(raw, false);
  reference(filled, true);
#ifdef OSTREL_BENCH_MIX_GL
  // The reference through the kept picture as well: its squares change
  // colour every frame, so each of its frames is painted whole.
  if (gl) {
    kept = true;
    repaint = false;
    picture.forget();
    reference(raw_kept, false);
    kept = false;
  }
#endif
#ifdef OSTREL_BENCH_MIX_GL
  const bool offscreen = picture.offscreen();
  if (gl) {
    picture.release();
    ImGui_ImplOpenGL3_Shutdown();
  }
#endif
  ImGui::DestroyContext();
#ifdef OSTREL_BENCH_MIX_GL
  if (gl) {
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("Mix view, %d strips, every section, %d frames, 1920x1080 window, OpenGL, no vsync\n", strips, frames);
    std::printf("GL renderer: %s; LP_NUM_THREADS=%s\n", renderer ? renderer : "n/a", threads ? threads : "(unset)");
  } else
#endif
    std::printf("Mix view, %d strips, every section, %d frames (no window: GPU time not included)\n", strips, frames);
  std::printf("load average %s\n", load_average().c_str());
  std::printf("heap: %s\n", default_heap ? "C library defaults (OSTREL_BENCH_DEFAULT_HEAP)" : "freed memory kept, as the program sets it up");
  print("mix_window_ui", mix);
#ifdef OSTREL_BENCH_MIX_GL
  if (gl) {
    std::printf("  (kept picture%s: %.3f Mpx painted per frame on average)\n",
                offscreen ? "" : " not available, drawn whole", painted_mpx);
    print("mix, painted whole", mix_whole);
  }
#endif
  print("raw ImDrawList reference", raw);
  print("reference + window fill", filled);
  if (!raw_kept.whole.empty()) print("reference, kept picture", raw_kept);
  std::printf("whole-frame p50 ratio: %.2f against the reference, %.2f against the reference with one window fill "
              "(target <= 1.5)\n",
              percentile(mix.whole, 0.5) / percentile(raw.whole, 0.5),
              percentile(mix.whole, 0.5) / percentile(filled.whole, 0.5));
  if (!raw_kept.whole.empty())
    std::printf("both through the kept picture: %.2f\n", percentile(mix.whole, 0.5) / percentile(raw_kept.whole, 0.5));
  if (!mix_whole.whole.empty())
    std::printf("painted whole every frame: %.2f against the reference, %.2f against the reference with one window "
                "fill\n",
                percentile(mix_whole.whole, 0.5) / percentile(raw.whole, 0.5),
                percentile(mix_whole.whole, 0.5) / percentile(filled.whole, 0.5));
  if (!separate.whole.empty()) {
    print("mix in the separate window", separate);
    std::printf("  (its kept picture: %.3f Mpx painted per frame on average)\n", separate_mpx);
    std::printf("separate window against the main window, p50: build %.2f, whole frame %.2f\n",
                percentile(separate.build, 0.5) / percentile(mix.build, 0.5),
                percentile(separate.whole, 0.5) / percentile(mix.whole, 0.5));
  }
  return 0;
}
