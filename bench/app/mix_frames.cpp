// Frame times of the Mix view: 200 strips with every section shown and
// meters moving on the clock, 300 frames, in a toolkit context without a
// window (the same work a frame does before the GPU gets its lists).
// Prints p50/p99 of the UI build (new frame to draw lists) and of the whole
// frame (build plus copying the draw lists out, as an upload would), beside
// a raw draw-list scene that emits the same numbers of vertices and indices
// per frame, measured the same way. Usage: ostrel_bench_mix_frames [strips] [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <imgui.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

using Clock = std::chrono::steady_clock;
using namespace ostrel;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), std::floor(q * static_cast<double>(v.size()))));
  return v[i];
}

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

struct Figures {
  std::vector<double> build, whole;
  std::size_t vertices = 0, indices = 0;
};

void print(const char* name, const Figures& f) {
  std::printf("%-26s build p50 %7.3f ms  p99 %7.3f ms   whole p50 %7.3f ms  p99 %7.3f ms   (%zu vertices, %zu indices)\n",
              name, percentile(f.build, 0.5), percentile(f.build, 0.99), percentile(f.whole, 0.5),
              percentile(f.whole, 0.99), f.vertices, f.indices);
}

}  // namespace

int main(int argc, char** argv) {
  const int strips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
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

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  // As the OpenGL 3 renderer does: large lists split at 65,536 vertices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.DisplaySize = ImVec2(1920, 1080);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  std::vector<ImDrawVert> vtx;
  std::vector<ImDrawIdx> idx;

  std::vector<std::uint64_t> ids;
  for (const auto& t : app.engine().session().tracks) ids.push_back(t.id);
  Figures mix, raw;
  // Every strip is painted: the row is as wide as all strips together.
  const float row_w = static_cast<float>(strips) * (ostrel::ui_shell::mix::kStripWidth + 1.0f) + 20.0f;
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
    const auto start = Clock::now();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(row_w, 1080));
    ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ostrel::ui_shell::mix::mix_window_ui(app, ostrel::ui_shell::mix::Rect{0, 0, row_w, 1080});
    ImGui::End();
    ImGui::Render();
    const double build = ms_since(start);
    upload(ImGui::GetDrawData(), vtx, idx);
    const double whole = ms_since(start);
    if (f >= 10) {
      mix.build.push_back(build);
      mix.whole.push_back(whole);
      mix.vertices = vtx.size();
      mix.indices = idx.size();
    }
  }
  // The reference: the same counts of vertices and indices from plain
  // filled rectangles (4 vertices, 6 indices each) on one draw list.
  const std::size_t quads = std::max<std::size_t>(mix.vertices / 4, 1);
  for (int f = 0; f < frames + 10; ++f) {
    const auto start = Clock::now();
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    for (std::size_t q = 0; q < quads; ++q) {
      const float x = static_cast<float>(q % 400) * 4.0f, y = static_cast<float>((q / 400) % 260) * 4.0f;
      dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 3.0f, y + 3.0f), IM_COL32(60 + (f & 63), 200, 80, 255));
    }
    ImGui::Render();
    const double build = ms_since(start);
    upload(ImGui::GetDrawData(), vtx, idx);
    const double whole = ms_since(start);
    if (f >= 10) {
      raw.build.push_back(build);
      raw.whole.push_back(whole);
      raw.vertices = vtx.size();
      raw.indices = idx.size();
    }
  }
  ImGui::DestroyContext();
  std::printf("Mix view, %d strips, every section, %d frames (no window: GPU time not included)\n", strips, frames);
  print("mix_window_ui", mix);
  print("raw ImDrawList reference", raw);
  std::printf("whole-frame p50 ratio: %.2f (target <= 1.5)\n", percentile(mix.whole, 0.5) / percentile(raw.whole, 0.5));
  return 0;
}
