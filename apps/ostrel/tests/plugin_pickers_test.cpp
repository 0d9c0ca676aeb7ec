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
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "plugin_hosts.hpp"

namespace ostrel::app {
namespace plugin_pickers_test {
namespace {

namespace fs = std::filesystem;
using ui_shell::mix::BrowserItem;
using ui_shell::mix::SlotLabel;

const std::string kVst3Gain = "vst3:01FF0B0A221144335566778899AABBCC";
const std::string kVst3Single = "vst3:03FF0B0A221144335566778899AABBCC";
const std::string kVst3Synth = "vst3:04FF0B0A221144335566778899AABBCC";

class PluginPickersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_name_ = platform::current_thread_name();
    platform::set_current_thread_name("main");
    const fs::path clap = dir_.path() / "clap";
    fs::create_directories(clap);
    fs::copy_file(OSTREL_TEST_CLAP_GAIN, clap / "gain.clap");
    fs::copy_file(OSTREL_TEST_CLAP_INSTRUMENT, clap / "instrument.clap");
    // Two more from the catalogue plug-in: an instrument and an effect whose
    // name sorts before the others.
    fs::copy_file(OSTREL_CATALOG_CLAP, clap / "catalog.clap");
    test::write_text(clap / "catalog.clap.txt",
                     "com.ostrel.test.bass|Bass Synth|instrument,synthesizer\ncom.ostrel.test.verb|Aura|reverb\n");
    const fs::path code = dir_.path() / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so");
    for (const char* name : {"CLAP_PATH", "VST3_PATH", "HOME"}) {
      const char* value = std::getenv(name);
      env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("CLAP_PATH", clap.c_str(), 1);
    ::setenv("VST3_PATH", (dir_.path() / "vst3").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    install_plugin_hosts();
  }
  void TearDown() override {
    for (const auto& [name, value] : env_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    platform::set_current_thread_name(thread_name_);
  }

  // What the scan buttons run.
  void scan(const char* command) {
    engine::Engine e(model::default_session());
    auto r = e.execute(command, nlohmann::json{{"rescan", true}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  test::TempDir dir_{"ostrel-plugin-pickers"};
  std::string thread_name_;
  std::vector<std::pair<const char*, std::optional<std::string>>> env_;
};

TEST_F(PluginPickersTest, BrowserRowsOverTheRegistries) {
  // Never scanned: built-ins only, and nothing here scans.
  for (const BrowserItem& item : ui_shell::mix::browser_items("", false))
    EXPECT_EQ(item.id.find(':'), std::string::npos) << item.id;
  EXPECT_TRUE(ui_shell::mix::browser_items("ostrel", true).empty());
  scan("engine.clap_plugins");
  // One host scanned: its rows only.
  EXPECT_EQ(ui_shell::mix::browser_items("test synth", true),
            (std::vector<BrowserItem>{{"clap:ostrel.test.synth", "Test Synth — Ostrel tests (CLAP)"}}));
  scan("engine.vst3_plugins");

  struct Case {
    const char* query;  // lower-cased and trimmed, as the search field gives it
    bool instruments;
    std::vector<BrowserItem> rows;
  };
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

}  // namespace
}  // namespace plugin_pickers_test
}  // namespace ostrel::app
