// Frame times with long lists and long names, headless (a toolkit context
// without a window; the frame is the UI build, new frame to draw lists):
// - the Edit window (20 tracks, every ruler row with the tempo editor, grid
//   lines on) over a session with 100,000 tempo changes, and over one with
//   100,000 meter changes, key changes and markers each, beside the same
//   window over the same session with one of each (the peer: what the lists
//   themselves add);
// - the Mix view (24 strips whose input and output are one bus) with that
//   bus named by 40,000 characters, beside the same view with a bus named
//   "Bus 1";
// - the dock area over the Edit window with 100,000 markers, the Memory
//   Locations panel open (scrolled to the middle of its list), beside the
//   same dock area over the same session with the panel closed;
// - the Scroll to Track dialog over 2,000 tracks named by 64 characters
//   (every third name not ASCII), a filter that every name holds typed,
//   beside the same dialog over 12 such tracks.
// The long lists and the long name are put into the session directly, as a
// file or an older program could hold them. Prints p50 and the slowest frame
// of each side, and their ratio. Run in the release build; a frame over
// 100 ms fails the check printed at the end.
// Usage: ostrel_bench_long_lists [frames, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/heap.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "bench_context.hpp"
#include "reference_scene.hpp"

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using ostrel_bench::percentile;

namespace {

constexpr std::int64_t kEvents = 100000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using ostrel_bench::NoContext;

enum class Lists { Short, Tempo, MeterKeyMarkers };

// 20 tracks, every ruler row shown, the view a minute wide somewhere in the
// middle of the lists.
model::Session edit_session(Lists lists) {
  model::Session s = model::default_session();
  for (int i = 0; i < 20; ++i) (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  s.edit.rulers = {"bars_beats", "min_secs", "timecode", "key", "meter", "tempo", "markers"};
  s.edit.flags.insert("view.ruler.tempo_editor");
  s.edit.grid_lines = true;
  s.edit.zoom.samples_per_px = 60.0 * 48000.0 / 1500.0;
  if (lists == Lists::Tempo) {
    // A change every 48 ticks (a 1/80 note), between 100 and 140 bpm.
    s.tempo.tempos.clear();
    for (std::int64_t k = 0; k < kEvents; ++k) s.tempo.tempos.push_back({k * 48, 100.0 + static_cast<double>(k % 41)});
  } else if (lists == Lists::MeterKeyMarkers) {
    s.tempo.meters.clear();
    for (std::int64_t k = 0; k < kEvents; ++k)
      s.tempo.meters.push_back({k * 3840, static_cast<std::uint32_t>(3 + k % 5), 4});
    for (std::int64_t k = 0; k < kEvents; ++k) {
      s.key_signatures.emplace_back(k * 24000, k % 2 ? "G major" : "E minor");
      model::MemoryLocation m;
      m.id = *s.new_id();
      m.number = static_cast<std::uint32_t>(k + 1);
      m.name = "Marker " + std::to_string(k);
      m.kind = model::MarkerKind::Marker;
      m.start = m.end = k * 24000;
      m.ruler = 1;
      s.markers.push_back(std::move(m));  // in order of start already
    }
  }
  const std::int64_t middle = lists == Lists::Short ? 0 : timebase::tick_to_sample(s.tempo, kEvents * 24, 48000);
  s.edit.zoom.scroll = middle;
  return s;
}

// 24 strips, each with its input and output on the one bus.
model::Session mix_session(const std::string& bus_name) {
  model::Session s = model::default_session();
  s.busses.push_back({90000, bus_name, model::ChannelFormat::Layout::Stereo});
  s.next_id = std::max<std::uint64_t>(s.next_id, 90001);
  for (int i = 0; i < 24; ++i) {
    const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo);
    model::Track& t = *s.track_by_id(id);
    t.mixer.input = model::Route::to_bus(90000);
    t.mixer.output = model::Route::to_bus(90000);
  }
  return s;
}

std::vector<double> edit_frames(model::Session s, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, ui_shell::FileDialogs{});
  app.fonts_applied = true;
  NoContext ctx;
  std::vector<double> out;
  for (int f = 0; f < frames + 2; ++f) {
    const auto start = Clock::now();
    ImGui::NewFrame();
    app.edit_window_ui(ctx, 0.0f, 0.0f);
    ImGui::Render();
    if (f >= 2) out.push_back(ms_since(start));
  }
  return out;
}

std::vector<double> mix_frames(model::Session s, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, ui_shell::FileDialogs{});
  app.ui_state.mix_views = {"all"};
  app.fonts_applied = true;
  std::vector<double> out;
  for (int f = 0; f < frames + 2; ++f) {
    const auto start = Clock::now();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1920, 1080));
    ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ui_shell::mix::mix_window_ui(app, ui_shell::mix::Rect{0, 0, 1920, 1080});
    ImGui::End();
    ImGui::Render();
    if (f >= 2) out.push_back(ms_since(start));
  }
  return out;
}

// 100,000 markers, a second apart.
model::Session marker_session() {
  model::Session s = model::default_session();
  for (int i = 0; i < 8; ++i) (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  for (std::int64_t k = 0; k < kEvents; ++k) {
    model::MemoryLocation m;
    m.id = *s.new_id();
    m.number = static_cast<std::uint32_t>(k + 1);
    m.name = "Marker " + std::to_string(k);
    m.kind = k % 3 == 0 ? model::MarkerKind::Selection : model::MarkerKind::Marker;
    m.start = k * 48000;
    m.end = m.kind == model::MarkerKind::Selection ? m.start + 24000 : m.start;
    m.ruler = 1;
    s.markers.push_back(std::move(m));
  }
  return s;
}

// The whole dock area over the Edit window, the Memory Locations panel open
// or closed.
std::vector<double> memory_frames(bool open, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(marker_session()), nullptr, ui_shell::FileDialogs{});
  app.fonts_applied = true;
  app.ui_state.show_memory_locations = open;
  NoContext ctx;
  std::vector<double> out;
  for (int f = 0; f < frames + 3; ++f) {
    const auto start = Clock::now();
    ImGui::NewFrame();
    ui_shell::dock_area_ui(app, ctx, ui::DockRect{0, 24, 1920, 1056}, ui_shell::MainWindow::Edit);
    // Halfway down the list once the panel has been laid out.
    if (f == 1)
      for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("/mem_scroll_") != std::string_view::npos)
          w->ScrollTarget.y = w->ScrollMax.y / 2;
    ImGui::Render();
    if (f >= 3) out.push_back(ms_since(start));
  }
  return out;
}

// `count` tracks named by 64 characters each, every third name starting
// with letters outside ASCII.
model::Session named_tracks_session(int count) {
  model::Session s = model::default_session();
  for (int i = 0; i < count; ++i) {
    std::string name = i % 3 == 0 ? "Überlagerte Gesangsspur Ä " : "Lead Vocal Double Tracked ";
    name += std::to_string(i);
    std::size_t characters = 0;
    for (unsigned char c : name) characters += (c & 0xC0) != 0x80;
    name.append(64 - characters, '.');
    (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, name);
  }
  return s;
}

// The Scroll to Track dialog open with a filter every name holds.
std::vector<double> scroll_to_track_frames(int tracks, int frames) {
  ui_shell::UiApp app(std::make_unique<engine::Engine>(named_tracks_session(tracks)), nullptr,
                      ui_shell::FileDialogs{});
  app.fonts_applied = true;
  ui_shell::modal::ScrollToTrack dialog;
  dialog.filter = "e";
  app.dialog = std::move(dialog);
  NoContext ctx;
  std::vector<double> out;
  for (int f = 0; f < frames + 2; ++f) {
    const auto start = Clock::now();
    ImGui::NewFrame();
    ui_shell::modal_dialogs_ui(app, ctx);
    ImGui::Render();
    if (f >= 2) out.push_back(ms_since(start));
  }
  return out;
}

double worst_seen = 0;

void line(const char* name, const std::vector<double>& ours, const std::vector<double>& peer) {
  const double worst = *std::max_element(ours.begin(), ours.end());
  worst_seen = std::max(worst_seen, worst);
  std::printf("%-44s p50 %9.3f ms  slowest %9.3f ms   peer p50 %7.3f ms  slowest %7.3f ms   ratio %.2f\n", name,
              percentile(ours, 0.5), worst, percentile(peer, 0.5), *std::max_element(peer.begin(), peer.end()),
              percentile(ours, 0.5) / percentile(peer, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::platform::keep_freed_memory();
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  ostrel_bench::create_toolkit_context();

  std::printf("Frames with long lists and names, headless UI build, %d frames each; load average %s\n", frames,
              ostrel_bench::load_average().c_str());
  std::printf("(peer: the same window over the same session without the long list or name; for Memory\n"
              " Locations, the same dock area over the same 100,000 markers with the panel closed)\n");
  const auto edit_peer = edit_frames(edit_session(Lists::Short), frames);
  line("Edit, 100,000 tempo changes", edit_frames(edit_session(Lists::Tempo), frames), edit_peer);
  line("Edit, 100,000 meter and key changes, markers", edit_frames(edit_session(Lists::MeterKeyMarkers), frames),
       edit_peer);
  std::string long_name;
  while (long_name.size() < 40000) long_name += "Long Bus ";
  long_name.resize(40000);
  line("Mix, a bus named by 40,000 characters", mix_frames(mix_session(long_name), frames),
       mix_frames(mix_session("Bus 1"), frames));
  line("Dock, Memory Locations open, 100,000 markers", memory_frames(true, frames), memory_frames(false, frames));
  line("Scroll to Track, 2,000 tracks, filter typed", scroll_to_track_frames(2000, frames),
       scroll_to_track_frames(12, frames));
  ImGui::DestroyContext();
  std::printf("slowest frame %.3f ms: %s\n", worst_seen, worst_seen < 100.0 ? "under 100 ms" : "OVER 100 ms");
  return 0;
}
