// The plug-in pickers over the real CLAP and VST3 registries, wired as the
// program wires them, with copies of the hosts' test plug-ins as the only
// installed ones: what an insert or instrument slot shows for an id, and the
// order of the browser's rows for the insert and instrument pickers.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"
#include "plugin_hosts.hpp"

namespace ostrel::app {
namespace plugin_pickers_test {
namespace {

namespace fs = std::filesystem;
using ui_shell::mix::BrowserItem;
using ui_shell::mix::SlotLabel;

// A VST3 id is the prefix "vst3:" and 32 hexadecimal digits; these three differ only in the first
// two digits.
const std::string kVst3Gain = "vst3:01FF0B0A221144335566778899AABBCC";
const std::string kVst3Single = "vst3:03FF0B0A221144335566778899AABBCC";
const std::string kVst3Synth = "vst3:04FF0B0A221144335566778899AABBCC";

// Builds a plug-in folder tree in a temporary directory and points the search paths at it before
// the hosts are installed. SetUp calls no scan itself, and BrowserRowsOverTheRegistries counts on
// that for its first checks.
class PluginPickersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread's name outlives a test, so the old one is kept here and put back in TearDown.
    thread_name_ = platform::current_thread_name();
    platform::set_current_thread_name("main");
    const fs::path clap = dir_.path() / "clap";
    fs::create_directories(clap);
    // copy_file throws when it fails, so a test plug-in that was not built stops the set-up here
    // rather than showing later as a missing row.
    fs::copy_file(OSTREL_TEST_CLAP_GAIN, clap / "gain.clap");
    fs::copy_file(OSTREL_TEST_CLAP_INSTRUMENT, clap / "instrument.clap");
    // Two more from the catalogue plug-in: an instrument and an effect whose
    // name sorts before the others.
    fs::copy_file(OSTREL_CATALOG_CLAP, clap / "catalog.clap");
    // Each line gives an id, a name and features, parted by bars. The first two end there and
    // appear under the vendor "Ostrel tests"; the third goes on with empty fields and appears with
    // no vendor, which the menus show as "Unknown vendor".
    test::write_text(clap / "catalog.clap.txt",
                     "com.ostrel.test.bass|Bass Synth|instrument,synthesizer\ncom.ostrel.test.verb|Aura|reverb\n"
                     "com.ostrel.test.anon|Nameless|delay||\n");
    // A VST3 plug-in on Linux is a folder: the binary sits under Contents in a folder named for
    // the architecture and bears the bundle's name, here Test.so for Test.vst3.
    const fs::path code = dir_.path() / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so");
    env_.set("CLAP_PATH", clap);
    env_.set("VST3_PATH", dir_.path() / "vst3");
    // Both formats also have plug-in folders in the user's home, so HOME is moved away to keep a
    // developer's own plug-ins out of the expected rows.
    env_.set("HOME", dir_.path() / "home");
    install_plugin_hosts();
  }
  void TearDown() override {
    platform::set_current_thread_name(thread_name_);
  }

  // What the scan buttons run.
  void scan(const char* command) {
    // This engine lives only for the call, yet browser_items() shows what it found afterwards: the
    // scan's results are not held by the engine.
    engine::Engine e(model::default_session());
    auto r = e.execute(command, nlohmann::json{{"rescan", true}});
    // A failed ASSERT here leaves only scan(); the test that called it runs on, with the failure
    // recorded.
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point
  // into.
  test::TempDir dir_{"ostrel-plugin-pickers"};
  std::string thread_name_;
  test::ScopedEnv env_;
};

TEST_F(PluginPickersTest, BrowserRowsOverTheRegistries) {
  // Never scanned: built-ins only, and nothing here scans.
  for (const BrowserItem& item : ui_shell::mix::browser_items("", false))
    EXPECT_EQ(item.id.find(':'), std::string::npos) << item.id;
  // "ostrel" is part of a hosted instrument's vendor and of no built-in instrument's name, so an
  // empty answer shows that no hosted row is known yet.
  EXPECT_TRUE(ui_shell::mix::browser_items("ostrel", true).empty());
  scan("engine.clap_plugins");
  // One host scanned: its rows only.
  EXPECT_EQ(ui_shell::mix::browser_items("test synth", true),
            (std::vector<BrowserItem>{{"clap:ostrel.test.synth", "Test Synth — Ostrel tests (CLAP)"}}));
  // "Test Synth" exists in both formats. The check above found one row because the VST3 plug-ins
  // become known only with this scan.
  scan("engine.vst3_plugins");

  struct Case {
    const char* query;  // lower-cased and trimmed, as the search field gives it
    bool instruments;
    std::vector<BrowserItem> rows;
  };
  // The "test" query shows two rules. Aura is found by its vendor, while Nameless is left out
  // although its id contains "test", so ids are not searched. "test single" stands before "VST3
  // plugin", so the order ignores case; by plain character codes the capital V would come first.
  const std::vector<Case> cases = {
      // The instrument picker: built-ins by name, then hosted rows by (name,
      // format), CLAP first among equal names; no effect.
      {"synth",
       true,
       {{"drum_synth", "Drum Synth"},
        {"subtractive_synth", "Subtractive Synth"},
        {"clap:com.ostrel.test.bass", "Bass Synth — Ostrel tests (CLAP)"},
        {"clap:ostrel.test.synth", "Test Synth — Ostrel tests (CLAP)"},
        {kVst3Synth, "Test Synth — Synth Maker (VST3)"}}},
      // A vendor matches as well as a name.
      {"maker", true, {{kVst3Synth, "Test Synth — Synth Maker (VST3)"}}},
      {"", true,
       {{"drum_synth", "Drum Synth"},
        {"sampler", "Sampler"},
        {"subtractive_synth", "Subtractive Synth"},
        {"clap:com.ostrel.test.bass", "Bass Synth — Ostrel tests (CLAP)"},
        {"clap:ostrel.test.synth", "Test Synth — Ostrel tests (CLAP)"},
        {kVst3Synth, "Test Synth — Synth Maker (VST3)"}}},
      // The insert picker: no instrument.
      {"gain",
       false,
       {{"gain", "Gain"},
        {"clap:ostrel.test.gain", "Test Gain — Ostrel tests (CLAP)"},
        {kVst3Gain, "Test Gain — Ostrel Tests (VST3)"}}},
      {"test",
       false,
       {{"clap:com.ostrel.test.verb", "Aura — Ostrel tests (CLAP)"},
        {"clap:ostrel.test.gain", "Test Gain — Ostrel tests (CLAP)"},
        {kVst3Gain, "Test Gain — Ostrel Tests (VST3)"},
        {kVst3Single, "test single — Ostrel Tests (VST3)"},
        {"vst3:05FF0B0A221144335566778899AABBCC", "VST3 plugin — Ostrel Tests (VST3)"}}},
      {"no such plug-in", false, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ui_shell::mix::browser_items(c.query, c.instruments), c.rows)
        << "query \"" << c.query << "\", instruments " << c.instruments;
}

TEST_F(PluginPickersTest, SlotLabels) {
  struct Case {
    std::string id;
    SlotLabel label;
  };
  // The flag tells whether the id was found. A hosted plug-in's label is cut to eight characters,
  // "Test Gain" to "Test Gai", while an unknown id is shown in full, however long. The built-in id
  // is matched with its case, so "EQ_7band" is unknown. No scan() comes first: a slot must find
  // its plug-in by id without one.
  const std::vector<Case> cases = {
      // Built-ins by their exact id.
      {"eq_7band", {"EQ7", true}},
      {"sampler", {"Sampler", true}},
      {"EQ_7band", {"EQ_7band", false}},
      // Hosted plug-ins by their short names, looked up (and described) once.
      {"clap:ostrel.test.gain", {"Test Gai", true}},
      {"clap:ostrel.test.synth", {"Test Syn", true}},
      {kVst3Gain, {"Test Gai", true}},
      {kVst3Synth, {"Test Syn", true}},
      // Ids no registry knows show as they are.
      {"clap:ostrel.test.gone", {"clap:ostrel.test.gone", false}},
      {"vst3:00000000000000000000000000000000", {"vst3:00000000000000000000000000000000", false}},
      {"au:aufx:abcd:Acme", {"au:aufx:abcd:Acme", false}},
      {"clapostrel.test.gain", {"clapostrel.test.gain", false}},
      {"", {"", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ui_shell::mix::plugin_slot_label(c.id), c.label) << c.id;
}

// ---- the pickers' CLAP and VST3 submenus, clicked through ----

// The Mix window in a toolkit context without a window, driven by the
// controls it describes.
class PickerMenuFrames : public PluginPickersTest {
 protected:
  void SetUp() override {
    PluginPickersTest::SetUp();
    ui_shell::test::create_headless_context(1400, 900);
    app_ = std::make_unique<ui_shell::UiApp>(std::make_unique<engine::Engine>(model::default_session()), nullptr,
                                             ui_shell::FileDialogs{});
    // The order fixes the strips: 0 is the audio track used for inserts, 1 and 2 are the
    // instrument tracks. ids_ keeps the same order, so an index serves for both strip and track.
    for (const char* kind : {"audio", "instrument", "instrument"}) {
      auto made = app_->run_command("track.new", nlohmann::json{{"kind", kind}});
      ASSERT_TRUE(made.has_value());
      ids_.push_back((*made)["tracks"][0].get<std::uint64_t>());
    }
    app_->ui_state.mix_views = {"inserts_ae", "instruments"};
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the app goes while the ImGui context it draws in
    // still exists, and the base class comes last.
    app_.reset();
    ImGui::DestroyContext();
    PluginPickersTest::TearDown();
  }

  // Runs one whole frame and replaces widgets_ with the controls it described, so at(), at_strip()
  // and shown() speak of the latest frame only. The default position lies outside the window,
  // where the pointer hovers over nothing.
  void frame(ImVec2 mouse = ImVec2(-100, -100), bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    // The mouse has to be set before NewFrame(), which works out movement and clicks from it.
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ui_shell::WidgetDescriptionList list;
    {
      ui_shell::WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration);
      ui_shell::mix::mix_window_ui(*app_, ui_shell::mix::Rect{0, 0, 1400, 900});
      ImGui::End();
      ImGui::Render();
    }
    widgets_ = list.take();
  }
  // The described control with this label, the leftmost when several (the
  // first strip's).
  std::optional<ImVec2> at(const std::string& label) const {
    std::optional<ImVec2> best;
    for (const auto& w : widgets_)
      if (w.description.label == label && (!best || w.rect.left < best->x))
        best = ImVec2((w.rect.left + w.rect.right) / 2, (w.rect.top + w.rect.bottom) / 2);
    return best;
  }
  bool shown(const std::string& label) const { return at(label).has_value(); }
  // The control of strip `strip` (0, 1, 2) with this label.
  std::optional<ImVec2> at_strip(const std::string& label, std::size_t strip) const {
    for (const auto& w : widgets_) {
      // Strips are taken to be 99 wide, starting at 0: strip 1 holds the controls whose centre is
      // from 99 up to, but not including, 198. A change of the strip width in the Mix window has
      // to be followed here.
      const float x = (w.rect.left + w.rect.right) / 2;
      if (w.description.label == label && x >= 99.0f * static_cast<float>(strip) &&
          x < 99.0f * static_cast<float>(strip + 1))
        return ImVec2(x, (w.rect.top + w.rect.bottom) / 2);
    }
    return std::nullopt;
  }
  void click(ImVec2 p) {
    // The pointer first rests on the control, then presses and releases in frames of their own,
    // since ImGui sees a click as a change between frames. The last frame refreshes widgets_ with
    // what the click opened or closed.
    frame(p);
    frame(p, true);
    frame(p);
    frame(p);
  }
  // Rests the pointer on a submenu entry until its submenu shows.
  void hover(const std::string& label) {
    const auto p = at(label);
    ASSERT_TRUE(p) << label;
    // One frame is not enough: ImGui keeps a window that sizes itself to its contents hidden in
    // its first frame, while it measures them.
    for (int i = 0; i < 3; ++i) frame(*p);
  }
  const model::Track& track(std::size_t i) const { return *app_->engine().session().track_by_id(ids_[i]); }
  std::string insert(std::size_t slot) const {
    // A slot past the end of the list and an empty slot both give an empty string, so a pick that
    // did nothing fails the comparison instead of reading out of range.
    const auto& inserts = track(0).mixer.inserts;
    return slot < inserts.size() && inserts[slot] ? inserts[slot]->plugin : std::string();
  }

  std::unique_ptr<ui_shell::UiApp> app_;
  std::vector<std::uint64_t> ids_;
  std::vector<ui_shell::DescribedWidget> widgets_;
};

TEST_F(PickerMenuFrames, InsertSlotsOfferEffectsByVendor) {
  // widgets_ is empty until a frame has run, so no slot can be looked up before this.
  frame();
  frame();
  struct Case {
    const char* slot;
    const char* format;
    const char* vendor;
    std::vector<std::string> listed, not_listed;
    const char* pick;
    std::string id;
  };
  // Names are left out for two reasons: the synths are instruments, and Nameless is an effect of
  // another vendor. "Ostrel tests" and "Ostrel Tests" differ in one capital and belong to the CLAP
  // and the VST3 plug-ins, so the vendor has to be spelled to suit the format.
  const std::vector<Case> cases = {
      {"Insert A", "CLAP", "Ostrel tests", {"Aura", "Test Gain"}, {"Test Synth", "Bass Synth", "Nameless"}, "Test Gain",
       "clap:ostrel.test.gain"},
      // The empty vendor heads the list as "Unknown vendor".
      {"Insert B", "CLAP", "Unknown vendor", {"Nameless"}, {"Aura", "Test Gain"}, "Nameless", "clap:com.ostrel.test.anon"},
      {"Insert C", "VST3", "Ostrel Tests", {"Test Gain", "test single", "VST3 plugin"}, {"Test Synth"}, "Test Gain",
       kVst3Gain},
  };
  // Case i fills slot i of the first strip, and insert(i) reads that slot back, so the cases must
  // stay in the order of the slots.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.slot);
    const auto slot = at_strip(c.slot, 0);
    ASSERT_TRUE(slot);
    click(*slot);
    hover(c.format);
    if (std::string(c.format) == "VST3") {
      EXPECT_FALSE(shown("Synth Maker")) << "a vendor of instruments only";
    }
    if (std::string(c.vendor) == "Unknown vendor") {
      const auto unknown = at("Unknown vendor"), known = at("Ostrel tests");
      ASSERT_TRUE(unknown && known);
      EXPECT_LT(unknown->y, known->y) << "the empty vendor sorts first";
    }
    hover(c.vendor);
    for (const auto& name : c.listed) EXPECT_TRUE(shown(name)) << name;
    for (const auto& name : c.not_listed) EXPECT_FALSE(shown(name)) << name;
    // The entry can be found only now, with the vendor's submenu open.
    const auto pick = at(c.pick);
    ASSERT_TRUE(pick);
    click(*pick);
    // Test Gain exists in both formats, so only the id shows which menu the pick came from.
    EXPECT_EQ(insert(i), c.id);
    EXPECT_FALSE(shown(c.format)) << "the picker closed";
  }
}

TEST_F(PickerMenuFrames, InstrumentSlotsOfferInstrumentsByVendor) {
  frame();
  frame();
  struct Case {
    std::size_t strip;
    const char* format;
    const char* vendor;
    std::vector<std::string> listed, not_listed;
    std::string id;
  };
  // Each case has a track of its own, so an instrument chosen in the first cannot pass for the
  // result of the second. Both pick "Test Synth", and the id tells the CLAP one from the VST3 one.
  const std::vector<Case> cases = {
      {1, "CLAP", "Ostrel tests", {"Bass Synth", "Test Synth"}, {"Test Gain", "Aura"}, "clap:ostrel.test.synth"},
      {2, "VST3", "Synth Maker", {"Test Synth"}, {}, kVst3Synth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const auto slot = at_strip("Instrument", c.strip);
    ASSERT_TRUE(slot);
    click(*slot);
    hover(c.format);
    if (std::string(c.format) == "VST3") {
      EXPECT_FALSE(shown("Ostrel Tests")) << "a vendor of effects only";
    }
    EXPECT_FALSE(shown("Unknown vendor")) << "the nameless plug-in is an effect";
    hover(c.vendor);
    for (const auto& name : c.listed) EXPECT_TRUE(shown(name)) << name;
    for (const auto& name : c.not_listed) EXPECT_FALSE(shown(name)) << name;
    const auto pick = at("Test Synth");
    ASSERT_TRUE(pick);
    click(*pick);
    // This must stop the test when nothing was set, because the next line reads through the
    // optional.
    ASSERT_TRUE(track(c.strip).instrument.has_value());
    EXPECT_EQ(track(c.strip).instrument->plugin, c.id);
  }
}

}  // namespace
}  // namespace plugin_pickers_test
}  // namespace ostrel::app
