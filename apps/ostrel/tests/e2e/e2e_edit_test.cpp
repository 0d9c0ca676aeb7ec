// Editing the real program's session with tools/ostrel-ctl over its control
// port: a Shuffle cut, a paste, undo, strip silence and consolidation.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_edit_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

// One request through tools/ostrel-ctl; the reply it prints.
json ctl(int port, const std::string& method, const json& params) {
  auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) + " --raw --port " +
                     std::to_string(port) + " " + test::shell_quote(method) + " " + test::shell_quote(params.dump()));
  if (r.out.empty()) return json{{"ok", false}, {"error", "ostrel-ctl printed nothing"}};
  return json::parse(r.out);
}

json command(int port, const std::string& id, const json& params = json::object()) {
  return ctl(port, "command", {{"command", id}, {"params", params}});
}

// One audio track with one three-second clip (its file need not exist for
// cutting and pasting).
std::uint64_t write_session(const fs::path& path) {
  model::Session s = model::default_session();
  s.name = "edits";
  auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
  const model::Source src = add_tone_source(s, 144000);
  add_tone_clip(s, track, src.id, 0, 144000);
  test::write_text(path, *model::session_to_json(s));
  // A second of tone, a second of silence, a second of tone, when sox can
  // make it; a missing file plays as silence.
  fs::create_directories(path.parent_path() / "Audio Files");
  test::run("sox -n -r 48000 -c 1 -b 16 " + test::shell_quote((path.parent_path() / src.path).string()) +
            " synth 1 sine 440 pad 0 1 : synth 1 sine 440");
  return track;
}

}  // namespace

TEST(EditOverControl, ShuffleCutPasteUndoStripSilenceConsolidate) {
  OSTREL_REQUIRE_TOOL("xvfb-run");
  test::TempDir dir("ostrel-e2e-edit");
  // Without a token, control requests may read the settings folder's Exports.
  fs::create_directories(dir / "config" / "Exports");
  const fs::path file = dir / "config" / "Exports" / "edits.ostp";
  const std::uint64_t track = write_session(file);
  Program program;
  ASSERT_EQ(program.start(dir.path(), dir / "config"), "");
  const int port = program.port();

  json opened = command(port, "session.open", {{"path", file.string()}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();

  ASSERT_EQ(command(port, "edit.mode", {{"mode", "shuffle"}})["ok"], true);
  json cut = command(port, "edit.cut", {{"tracks", {track}}, {"start", 48000}, {"end", 96000}});
  ASSERT_EQ(cut["result"], (json{{"clips", 1}, {"length", 48000}})) << cut.dump();
  auto clips = [&] { return command(port, "track.inspect", {{"track", track}})["result"]["clips"]; };
  ASSERT_EQ(clips().size(), 2u);
  EXPECT_EQ(clips()[1]["start"], 48000);  // the tail closed the gap
  EXPECT_EQ(clips()[1]["end"], 96000);

  json pasted = command(port, "edit.paste", {{"tracks", {track}}, {"at", 0}});
  ASSERT_EQ(pasted["result"], (json{{"pasted", 1}})) << pasted.dump();
  EXPECT_EQ(clips().back()["end"], 144000);  // room was made before the paste

  json undo = command(port, "edit.undo");
  ASSERT_EQ(undo["result"], (json{{"undo", true}})) << undo.dump();
  EXPECT_EQ(clips().size(), 2u);

  json strip = command(port, "edit.strip_silence", {{"tracks", {track}}, {"start", 0}, {"end", 96000}});
  ASSERT_EQ(strip["ok"], true) << strip.dump();
  json consolidated = command(port, "edit.consolidate", {{"tracks", {track}}, {"start", 0}, {"end", 96000}});
  ASSERT_EQ(consolidated["result"], (json{{"consolidated", 1}})) << consolidated.dump();
  EXPECT_EQ(clips().size(), 1u);
}
}  // namespace e2e_edit_test
