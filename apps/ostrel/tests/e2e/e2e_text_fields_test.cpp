// Typed text is never cut, in the real program under a virtual X server
// driven through tools/ostrel-ctl: a 5,000-byte comment in a Mix strip and
// a 300-byte memory location and bus name survive a click in, one typed
// character and a click out (jq reads the saved session), and a click in
// and out without typing runs no command.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_text_fields_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

// `unit` repeated until the text holds `bytes` bytes (whole characters).
std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

class TextFieldsOverCtl : public CtlFixture {
 protected:
  TextFieldsOverCtl() : CtlFixture("ostrel-e2e-text-fields", {"jq"}) {}

  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  json find(const std::string& label, const std::string& kind) {
    for (const auto& w : widgets())
      if (w["label"] == label && w["kind"] == kind) return w;
    return nullptr;
  }
  static double cx(const json& w) { return (w["rect"][0].get<double>() + w["rect"][2].get<double>()) / 2; }
  static double cy(const json& w) { return (w["rect"][1].get<double>() + w["rect"][3].get<double>()) / 2; }

  // A click on the field, Ctrl+End (the end of the text: End alone ends the
  // line, and the comments box wraps its text into lines) and `typed` (none:
  // no typing), then a click on the status bar, which runs nothing.
  void edit(const json& field, const std::string& typed) {
    ASSERT_TRUE(field.is_object());
    input_and_wait("ui.click", {{"x", cx(field)}, {"y", cy(field)}});
    if (!typed.empty()) {
      input_and_wait("ui.key", {{"key", "End"}, {"ctrl", true}});
      input_and_wait("ui.text", {{"text", typed}});
    }
    input_and_wait("ui.click", {{"x", 800}, {"y", 992}});
  }
  json history() { return ok("engine.history"); }
  // jq `filter` on the session saved now, with `text` bound as $t.
  bool saved(const std::string& filter, const std::string& text) {
    const std::filesystem::path file = exports_ / "saved.ostp";
    (void)save_and_read(file);
    auto r = test::run("jq -e --arg t " + test::shell_quote(text) + " " + test::shell_quote(filter) + " " +
                       test::shell_quote(file.string()));
    return r.ok() && r.out == "true\n";
  }
};

TEST_F(TextFieldsOverCtl, LongCommentMarkerAndBusNamesSurviveEditing) {
  const json track = ok("track.new", {{"name", "Vox"}, {"format", "mono"}});
  const std::uint64_t id = ok("session.inspect")["tracks"][0]["id"].get<std::uint64_t>();
  (void)track;
  // The old fields held 4,095 and 255 bytes: these texts run past both, and
  // their two-byte characters put the old cut inside a character.
  const std::string comment = repeated("\u03a9", 5000);
  const std::string name = repeated("\u0141", 300);
  ok("track.comments", {{"track", id}, {"comments", comment}});
  ok("markers.add", {{"name", name}});
  // Bus names keep the track-name limit of 64 characters: one short of it,
  // so that the typed character fits.
  const std::string bus = repeated("\u0141", 2 * 63);
  ok("mix.new_bus", {{"name", bus}});

  // The Mix strip's comments.
  ok("ui.set", {{"mix_views", json::array({"comments"})}});
  ok("window.mix");
  json before = history();
  edit(find("Comments", "text_edit"), "");
  EXPECT_EQ(history(), before) << "a click in and out runs no command";
  edit(find("Comments", "text_edit"), "x");
  EXPECT_TRUE(saved(".tracks[0].comments == $t + \"x\"", comment));

  // The Memory Locations name.
  ok("ui.set", {{"show_memory_locations", true}});
  before = history();
  edit(find("Name " + name, "text_edit"), "");
  EXPECT_EQ(history(), before);
  edit(find("Name " + name, "text_edit"), "y");
  EXPECT_TRUE(saved(".markers[0].name == $t + \"y\"", name));
  ok("ui.set", {{"show_memory_locations", false}});

  // The I/O Setup bus name.
  ok("window.io_setup", {{"value", true}});
  before = history();
  edit(find(bus, "text_edit"), "");
  EXPECT_EQ(history(), before);
  edit(find(bus, "text_edit"), "z");
  EXPECT_TRUE(saved(".busses[0].name == $t + \"z\"", bus));
}

// One click opens the toolbar's tempo field for typing; while it is open no
// key reaches the shortcuts (Ctrl+A would select the whole session, Enter
// would add a marker), and the typed tempo is one undo step.
TEST_F(TextFieldsOverCtl, OneClickOpensTheTempoFieldAndItKeepsTheKeys) {
  ok("track.new", {{"name", "Vox"}, {"format", "mono"}});
  const json before = ok("session.inspect");
  const std::size_t undo = history()["undo"].size();
  const json field = find("Tempo", "button");
  ASSERT_TRUE(field.is_object());
  input_and_wait("ui.click", {{"x", cx(field)}, {"y", cy(field)}});
  input_and_wait("ui.key", {{"key", "A"}, {"ctrl", true}});
  input_and_wait("ui.text", {{"text", "96.5"}});
  input_and_wait("ui.key", {{"key", "Enter"}});
  const json after = ok("session.inspect");
  EXPECT_EQ(after["tempo"][0]["bpm"], 96.5);
  EXPECT_EQ(after["markers"], before["markers"]) << "Enter added no marker";
  EXPECT_EQ(after["selection"], before["selection"]) << "Ctrl+A selected nothing";
  EXPECT_EQ(history()["undo"].size(), undo + 1);
}

}  // namespace
}  // namespace e2e_text_fields_test
