// Whole frames of the application in a toolkit context without a window,
// with the system's faces and the plug-in hosts wired as the program wires
// them over test plug-ins named and sold in Greek, Cyrillic, Japanese and
// Korean (one without a vendor): the About window's tabs, the plug-in window
// of a built-in insert, Memory Locations with a marker, the insert picker's
// CLAP vendor menus and typed-search rows and the instrument picker each
// draw every character with its own glyph, never the replacement glyph.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/fallback_glyphs.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "plugin_hosts.hpp"

namespace ostrel::app {
namespace drawn_glyphs_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ui_shell::DescribedWidget;

// id|name|features|behaviour|vendor, as the catalogue plug-in reads it.
constexpr const char* kCatalogue =
    "com.ostrel.test.omega|Ωμέγα FX|audio-effect||Ελληνικός Ήχος\n"
    "com.ostrel.test.bass|Эффект Бас|audio-effect||Звуковая Лаборатория\n"
    "com.ostrel.test.kouka|ベース効果|audio-effect||日本音響\n"
    "com.ostrel.test.hyogwa|베이스 효과|audio-effect||한국 음향\n"
    "com.ostrel.test.novendor|Без поставщика|audio-effect||\n"
    "com.ostrel.test.gayageum|가야금 신스|instrument,synthesizer||한국 음향\n";

class Frames : public ui_shell::GuiContext {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<ui_shell::InputEvent>& frame_events() const override { return events_; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1600, 1000}; }

 private:
  std::vector<ui_shell::InputEvent> events_;
};

// Two tracks (an audio track with the 7-band equaliser in its first slot,
// an instrument track) and a marker named in four scripts.
model::Session session() {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Vox");
  s.track_by_id(vox)->mixer.sanitize();
  s.track_by_id(vox)->mixer.inserts[0] = model::Insert{"eq_7band"};
  (void)s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Keys");
  model::MemoryLocation m;
  m.id = *s.new_id();
  m.number = 1;
  m.name = "Припев · サビ · 후렴 · Ρεφρέν";
  m.start = 48000;
  s.markers.push_back(m);
  return s;
}

class DrawnGlyphs : public ::testing::Test {
 protected:
  void SetUp() override {
    fonts_ = ui_shell::load_system_fonts();
    if (!fonts_.font_data.contains("system-regular") || !fonts_.font_data.contains("system-hangul"))
      OSTREL_SKIP_WITHOUT_ORACLE("DejaVu and Noto CJK (fonts-dejavu-core, fonts-noto-cjk) are not installed");
    thread_name_ = platform::current_thread_name();
    platform::set_current_thread_name("main");
    const fs::path clap = dir_.path() / "clap";
    fs::create_directories(clap);
    fs::copy_file(OSTREL_CATALOG_CLAP, clap / "names.clap");
    test::write_text(clap / "names.clap.txt", kCatalogue);
    const fs::path code = dir_.path() / "vst3" / "Names.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_SCRIPT_NAMES_PLUGIN, code / "Names.so");
    env_.set("CLAP_PATH", clap);
    env_.set("VST3_PATH", dir_.path() / "vst3");
    env_.set("HOME", dir_.path() / "home");
    install_plugin_hosts();

    app_.emplace(std::make_unique<engine::Engine>(session()), nullptr, ui_shell::FileDialogs{});
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600, 1000);
    io.DeltaTime = 1.0f / 60.0f;
    ui_shell::install_font_definitions(fonts_);
    ui_shell::build_font_atlas(*io.Fonts);
    app_->fonts_applied = true;
    for (const char* command : {"engine.clap_plugins", "engine.vst3_plugins"})
      ASSERT_TRUE(app_->run_command(command, json{{"rescan", true}}).has_value()) << command;
  }
  void TearDown() override {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    app_.reset();
    if (!thread_name_.empty()) platform::set_current_thread_name(thread_name_);
  }

  // One frame with the pointer at `at` (button held or not) and `typed`
  // characters, the atlas built first when a frame asked for more, as the
  // program's window does.
  void frame(std::optional<ImVec2> at = std::nullopt, bool down = false, const char* typed = nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    if (ui_shell::font_atlas_stale()) ui_shell::build_font_atlas(*io.Fonts);
    if (at) io.MousePos = *at;
    io.MouseDown[0] = down;
    if (typed != nullptr) io.AddInputCharactersUTF8(typed);
    ui_shell::WidgetDescriptionList list;
    ImGui::NewFrame();
    {
      ui_shell::WidgetDescriptionScope scope(list);
      app_->ui(frames_);
    }
    ImGui::Render();
    widgets_ = list.take();
  }
  // Frames until one draws with an atlas that has every character it asked
  // for (the program shows no other); its vertices carrying any font's
  // replacement glyph.
  int settled_fallback_vertices() {
    for (int i = 0; i < 8; ++i) {
      frame();
      if (!ui_shell::font_atlas_stale()) break;
    }
    EXPECT_FALSE(ui_shell::font_atlas_stale());
    return test::fallback_vertices(*ImGui::GetDrawData());
  }
  std::optional<DescribedWidget> widget(std::string_view label, std::string_view kind = {}) const {
    for (const auto& w : widgets_)
      if (w.description.label == label &&
          (kind.empty() || ui_shell::widget_kind_name(w.description.kind) == kind))
        return w;
    return std::nullopt;
  }
  static ImVec2 centre(const DescribedWidget& w) {
    return ImVec2((w.rect.left + w.rect.right) / 2, (w.rect.top + w.rect.bottom) / 2);
  }
  void click(std::string_view label, std::string_view kind = {}) {
    const auto w = widget(label, kind);
    ASSERT_TRUE(w) << "no control " << label;
    const ImVec2 p = centre(*w);
    frame(p, false);
    frame(p, true);
    frame(p, false);
    frame(p, false);
  }
  void hover(std::string_view label) {
    const auto w = widget(label);
    ASSERT_TRUE(w) << "no control " << label;
    frame(centre(*w));
    frame(centre(*w));
  }
  void type(const char* text) {
    frame(std::nullopt, false, text);
    frame();
  }
  std::uint64_t track(std::string_view name) const {
    for (const auto& t : app_->engine().session().tracks)
      if (t.name == name) return t.id;
    ADD_FAILURE() << "no track " << name;
    return 0;
  }

  ui_shell::FontDefinitions fonts_;
  test::TempDir dir_{"ostrel-drawn-glyphs"};
  std::string thread_name_;
  test::ScopedEnv env_;
  std::optional<ui_shell::UiApp> app_;
  Frames frames_;
  std::vector<DescribedWidget> widgets_;
};

TEST_F(DrawnGlyphs, ToolWindowsDrawEveryCharacter) {
  // The About window, each of its tabs.
  app_->ui_state.show_about = true;
  EXPECT_EQ(settled_fallback_vertices(), 0) << "关于";
  for (const char* tab : {"贡献者", "模型"}) {
    click(tab);
    EXPECT_EQ(settled_fallback_vertices(), 0) << tab;
    ASSERT_TRUE(widget(tab)) << tab;
    EXPECT_EQ(widget(tab)->description.selected, std::optional<bool>(true)) << tab;
  }
  app_->ui_state.show_about = false;

  // The plug-in window of the equaliser in Vox's first slot.
  app_->ui_state.plugin_windows = {{track("Vox"), 0}};
  EXPECT_EQ(settled_fallback_vertices(), 0) << "plug-in window";
  app_->ui_state.plugin_windows.clear();

  // Memory Locations with the marker.
  ASSERT_TRUE(app_->run_command("window.memory_locations", json{{"value", true}}).has_value());
  EXPECT_EQ(settled_fallback_vertices(), 0) << "Memory Locations";
}

TEST_F(DrawnGlyphs, PluginPickersDrawEveryName) {
  ASSERT_TRUE(app_->run_command("window.mix", json::object()).has_value());
  ASSERT_TRUE(app_->run_command("view.mix_section", json{{"section", "instruments"}}).has_value());
  frame();
  frame();
  // The picker of a slot opened afresh (a click on its slot closes the one
  // open), and `text` typed into its search field.
  std::pair<std::string, std::string> open;  // the slot whose picker is open, and its kind
  auto search = [&](std::string_view slot, std::string_view kind, const char* text) {
    if (!open.first.empty()) click(open.first, open.second);
    frame();
    ASSERT_FALSE(widget("VST3", "button")) << "the picker stays open";
    click(slot, kind);
    ASSERT_TRUE(widget("VST3", "button")) << "no picker";
    open = {std::string(slot), std::string(kind)};
    if (text != nullptr) type(text);
  };

  // The insert picker of the empty second slot (the first holds the
  // equaliser): its CLAP menu, each vendor's menu open in turn.
  search("Insert B", {}, nullptr);
  click("CLAP", "button");
  for (const auto& [vendor, plugin] : std::vector<std::pair<std::string, std::string>>{
           {"Unknown vendor", "Без поставщика"},
           {"Звуковая Лаборатория", "Эффект Бас"},
           {"Ελληνικός Ήχος", "Ωμέγα FX"},
           {"日本音響", "ベース効果"},
           {"한국 음향", "베이스 효과"}}) {
    hover(vendor);
    EXPECT_EQ(settled_fallback_vertices(), 0) << vendor;
    EXPECT_TRUE(widget(plugin, "button")) << vendor << " lists " << plugin;
  }
  // Its typed search: rows of both hosts.
  struct Search {
    const char* text;
    std::vector<const char*> rows;
  };
  const Search searches[] = {
      {"ффект", {"Эффект Бас — Звуковая Лаборатория (CLAP)"}},
      {"μέγα", {"Ωμέγα FX — Ελληνικός Ήχος (CLAP)", "Ωμέγα Gain — Ηχοτεχνία (VST3)"}},
      {"оставщ", {"Без поставщика (CLAP)"}},
      {"効", {"ベース効果 — 日本音響 (CLAP)"}},
      {"효과", {"베이스 효과 — 한국 음향 (CLAP)"}},
  };
  for (const Search& s : searches) {
    search("Insert B", {}, s.text);
    EXPECT_EQ(settled_fallback_vertices(), 0) << s.text;
    for (const char* row : s.rows) EXPECT_TRUE(widget(row, "selectable_label")) << row;
  }

  // The instrument picker: its CLAP menu, then a typed search.
  search("Instrument", "button", nullptr);
  click("CLAP", "button");
  hover("한국 음향");
  EXPECT_EQ(settled_fallback_vertices(), 0) << "instrument picker's CLAP menu";
  EXPECT_TRUE(widget("가야금 신스", "button"));
  search("Instrument", "button", "シ");
  EXPECT_EQ(settled_fallback_vertices(), 0) << "instrument picker's typed search";
  EXPECT_TRUE(widget("ベース シンセ — 東京オーディオ (VST3)", "selectable_label"));
}

}  // namespace
}  // namespace drawn_glyphs_test
}  // namespace ostrel::app
