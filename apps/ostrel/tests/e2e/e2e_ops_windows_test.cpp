// The operations windows and the I/O Setup window in the real program under
// a virtual X server: clicks aimed with the `widgets` list of `ui.inspect`,
// effects read back from the session and the undo history.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_ops_windows_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class OpsWindowsOverCtl : public CtlFixture {
 protected:
  OpsWindowsOverCtl() : CtlFixture("ostrel-e2e-ops-windows", {"sox", "jq"}, "Audio Files") {}


  // The control labelled `label` in the next drawn frame (of `kind` when
  // given); null when there is none.
  json widget(const std::string& label, const std::string& kind = {}) {
    json r = call("ui.inspect", {{"widgets", true}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    for (const auto& w : r["result"]["widgets"])
      if (w["label"] == label && (kind.empty() || w["kind"] == kind)) return w;
    return nullptr;
  }
  // Clicks the middle of the control labelled `label`, waiting for it to be
  // drawn; `at_right` aims near its right end instead.
  void click(const std::string& label, const std::string& kind = {}, bool at_right = false) {
    json w;
    ASSERT_TRUE(eventually([&] { return !(w = widget(label, kind)).is_null(); })) << "no control " << label;
    const auto& r = w["rect"];
    const double x = at_right ? r[2].get<double>() - 4 : (r[0].get<double>() + r[2].get<double>()) / 2;
    const double y = (r[1].get<double>() + r[3].get<double>()) / 2;
    ASSERT_EQ(call("ui.click", {{"x", x}, {"y", y}})["ok"], true);
  }
  std::string status() { return call("ui.inspect")["result"]["ui"]["status"].get<std::string>(); }

  // A session with one mono clip "tone" at 96000 on track "Vox".
  void open_tone_session() {
    model::Session s = model::default_session();
    s.name = "ops";
    const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
    const model::Source src = add_tone_source(s, 48000);
    add_tone_clip(s, vox, src.id, 96000, 48000);
    const fs::path file = exports_ / "ops.ostp";
    test::write_text(file, *model::session_to_json(s));
    ASSERT_TRUE(write_tone(exports_ / src.path, "sine 440 vol 0.5"));
    ok("session.open", {{"path", file.string()}});
  }
};

TEST_F(OpsWindowsOverCtl, TimeOperationsInsertsFourSecondsAtTheSelectionStart) {
  open_tone_session();
  ok("edit.select", {{"start", 48000}, {"end", 96000}});
  ok("window.time_ops", {{"value", true}});
  const std::size_t depth = undo_depth();
  click("Apply", "button");
  ASSERT_TRUE(eventually([&] { return undo_depth() == depth + 1; })) << status();
  // Four seconds at 48 kHz went in before the clip, whatever the selection's length.
  const fs::path saved = exports_ / "ops-after.ostp";
  save_and_read(saved);
  EXPECT_TRUE(jq_true(saved, "[.tracks[].playlists[].clips[].start] == [288000]")) << test::read_text(saved);
}

TEST_F(OpsWindowsOverCtl, TempoScaleMultipliesEveryTempo) {
  open_tone_session();
  ok("edit.select", {{"start", 0}, {"end", 96000}});
  ok("window.tempo_ops", {{"value", true}});
  click("Curve", "combo_box");
  click("scale", "selectable_label");
  const std::size_t depth = undo_depth();
  click("Apply", "button");
  ASSERT_TRUE(eventually([&] { return undo_depth() == depth + 1; })) << status();
  const fs::path saved = exports_ / "scaled.ostp";
  save_and_read(saved);
  // 120 bpm times 120 / 100.
  EXPECT_TRUE(jq_true(saved, "[.tempo.tempos[].bpm] == [144]")) << test::read_text(saved);
}

TEST_F(OpsWindowsOverCtl, IoSetupNewBusAndARefusedRename) {
  for (const char* name : {"Bus", "BusX", "Keys"}) ok("setup.io", {{"action", "create_bus"}, {"name", name}});
  ok("window.io_setup", {{"value", true}});
  click("New Bus", "button");
  ASSERT_TRUE(eventually([&] { return ok("setup.io")["busses"].size() == 4u; }));
  EXPECT_EQ(ok("setup.io")["busses"][3]["name"], "Bus 4");

  // "Bus" + "X" is taken: the engine's text reaches the status line and the
  // bus keeps its name.
  click("Bus", "text_edit", true);
  ASSERT_EQ(call("ui.text", {{"text", "X"}})["ok"], true);
  ASSERT_EQ(call("ui.click", {{"x", 5}, {"y", 700}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return status().find("a bus named `BusX` exists") != std::string::npos; }))
      << status();
  EXPECT_EQ(ok("setup.io")["busses"][0]["name"], "Bus");
}

}  // namespace
}  // namespace e2e_ops_windows_test
