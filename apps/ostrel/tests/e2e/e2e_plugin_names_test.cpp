// Plug-ins named and sold in Greek, Cyrillic, Japanese and Korean (and one
// without a vendor) in the pickers of the real program under a virtual X
// server, with copies of the CLAP catalogue plug-in and a VST3 bundle of the
// host's test library named in those scripts as the only installed ones:
// the insert picker's CLAP vendor menus, its typed-search rows and the
// instrument picker list every name whole (the headless frames of the app's
// tests check that each is drawn with its own glyphs).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_ctl_fixture.hpp"

namespace ostrel::e2e {
namespace e2e_plugin_names_test {
namespace {

namespace fs = std::filesystem;

// id|name|features|behaviour|vendor, as the catalogue plug-in reads it.
constexpr const char* kCatalogue =
    "com.ostrel.test.omega|Ωμέγα FX|audio-effect||Ελληνικός Ήχος\n"
    "com.ostrel.test.bass|Эффект Бас|audio-effect||Звуковая Лаборатория\n"
    "com.ostrel.test.kouka|ベース効果|audio-effect||日本音響\n"
    "com.ostrel.test.hyogwa|베이스 효과|audio-effect||한국 음향\n"
    "com.ostrel.test.novendor|Без поставщика|audio-effect||\n"
    "com.ostrel.test.koto|琴シンセ|instrument,synthesizer||日本音響\n"
    "com.ostrel.test.gayageum|가야금 신스|instrument,synthesizer||한국 음향\n";

class PluginNamesOverCtl : public CtlFixture {
 protected:
  PluginNamesOverCtl() : CtlFixture("ostrel-e2e-plugin-names", {}) {
    fs::create_directories(tmp_ / "clap");
    fs::copy_file(OSTREL_CATALOG_CLAP, tmp_ / "clap" / "names.clap");
    test::write_text(tmp_ / "clap" / "names.clap.txt", kCatalogue);
    const fs::path code = tmp_ / "vst3" / "Names.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_SCRIPT_NAMES_PLUGIN, code / "Names.so");
    env_.set("CLAP_PATH", tmp_ / "clap");
    env_.set("VST3_PATH", tmp_ / "vst3");
    env_.set("HOME", tmp_ / "home");
  }
  void SetUp() override {
    CtlFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ok("engine.clap_plugins", {{"rescan", true}});
    ok("engine.vst3_plugins", {{"rescan", true}});
  }

  void click(const json& w) {
    ASSERT_TRUE(w.is_object()) << "nothing to click";
    input_and_wait("ui.click", {{"x", cx(w)}, {"y", cy(w)}});
  }
  void hover(const json& w) {
    ASSERT_TRUE(w.is_object()) << "nothing to point at";
    input_and_wait("ui.move", {{"x", cx(w)}, {"y", cy(w)}});
  }
  // Whether the picker of `slot` is open: its format menus show, or rows.
  bool picker_open(const json& slot) {
    return find_widget("VST3", "button").is_object() || !rows_right_of(slot["rect"][0].get<double>()).empty();
  }
  // The picker of `slot` opened afresh, with `text` typed into its search
  // field. A click on the slot closes an open picker, or (over open menus)
  // opens it afresh.
  void search(const json& slot, const std::string& text) {
    for (int i = 0; i < 3 && picker_open(slot); ++i) click(slot);
    ASSERT_FALSE(picker_open(slot));
    click(slot);
    ASSERT_TRUE(find_widget("VST3", "button").is_object()) << "no picker";
    input_and_wait("ui.text", {{"text", text}});
  }
  // The labels of the selectable rows right of `x`, top to bottom.
  std::vector<std::string> rows_right_of(double x) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& w : widgets())
      if (w["kind"] == "selectable_label" && w["rect"][0].get<double>() >= x)
        rows.emplace_back(cy(w), w["label"].get<std::string>());
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
  }

  test::ScopedEnv env_;
};

TEST_F(PluginNamesOverCtl, InsertPickerMenusAndRowsShowTheNamesWhole) {
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("window.mix");
  const json slot = find_widget("Insert A");
  click(slot);
  click(find_widget("CLAP", "button"));
  // One menu per vendor, the empty vendor's as "Unknown vendor"; each lists
  // its plug-ins by name.
  const std::pair<const char*, const char*> vendors[] = {
      {"Unknown vendor", "Без поставщика"}, {"Звуковая Лаборатория", "Эффект Бас"}, {"Ελληνικός Ήχος", "Ωμέγα FX"},
      {"日本音響", "ベース効果"},            {"한국 음향", "베이스 효과"}};
  for (const auto& [vendor, plugin] : vendors) {
    hover(find_widget(vendor, "button"));
    EXPECT_TRUE(find_widget(plugin, "button").is_object()) << vendor << " lists " << plugin;
  }
  hover(find_widget("日本音響", "button"));

  // Typed search: the rows carry name, vendor and format.
  search(slot, "Э");
  EXPECT_EQ(rows_right_of(slot["rect"][0].get<double>()),
            (std::vector<std::string>{"Эффект Бас — Звуковая Лаборатория (CLAP)", "Эхо Бас — Звукоцех (VST3)"}));
  search(slot, "ω");
  EXPECT_EQ(rows_right_of(slot["rect"][0].get<double>()),
            (std::vector<std::string>{"Ωμέγα FX — Ελληνικός Ήχος (CLAP)", "Ωμέγα Gain — Ηχοτεχνία (VST3)"}));
  search(slot, "ス");
  EXPECT_EQ(rows_right_of(slot["rect"][0].get<double>()), (std::vector<std::string>{"ベース効果 — 日本音響 (CLAP)"}));
  search(slot, "без");
  EXPECT_EQ(rows_right_of(slot["rect"][0].get<double>()), (std::vector<std::string>{"Без поставщика (CLAP)"}))
      << "the vendorless row has no vendor part";
}

TEST_F(PluginNamesOverCtl, InstrumentPickerShowsTheNamesWhole) {
  ok("track.new", {{"kind", "instrument"}, {"name", "Keys"}});
  ok("view.mix_section", {{"section", "instruments"}});
  ok("window.mix");
  json slot;
  for (const auto& w : widgets())
    if (w["label"] == "Instrument" && w["kind"] == "button") slot = w;
  click(slot);
  click(find_widget("CLAP", "button"));
  hover(find_widget("한국 음향", "button"));
  EXPECT_TRUE(find_widget("가야금 신스", "button").is_object());
  search(slot, "シンセ");
  EXPECT_EQ(rows_right_of(slot["rect"][0].get<double>()),
            (std::vector<std::string>{"ベース シンセ — 東京オーディオ (VST3)", "琴シンセ — 日本音響 (CLAP)"}));
}

}  // namespace
}  // namespace e2e_plugin_names_test
}  // namespace ostrel::e2e
