// The real program under a virtual X server, driven through tools/ostrel-ctl:
// audio files dropped on an open sampler window (the first is the sample, the
// rest are imported), and a screenshot into the settings folder's Exports
// when a fresh settings folder has none yet.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_ctl_fixture.hpp"

namespace ostrel::e2e {
namespace e2e_panels_test {
namespace {

namespace fs = std::filesystem;

const std::string kAllOnes = "18446744073709551615";  // the instrument's slot in `plugin_windows`

class PanelsOverCtl : public CtlFixture {
 protected:
  PanelsOverCtl() : CtlFixture("ostrel-e2e-panels", {"sox"}) {}

  std::uint64_t track_id(const json& session, const std::string& name) {
    for (const auto& t : session["tracks"])
      if (t["name"] == name) return t["id"].get<std::uint64_t>();
    ADD_FAILURE() << "no track " << name;
    return 0;
  }
  // The session as its file holds it.
  json saved() { return json::parse(save_and_read(exports_ / "saved.ostp")); }
};

// The sampler drop rule (DECISIONS, fifth wave): three files dropped on the
// sampler's window load the first and import the other two.
TEST_F(PanelsOverCtl, ThreeFilesDroppedOnASamplerWindowLoadTheFirstAndImportTheRest) {
  for (const char* name : {"kick", "snare", "hat"})
    ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 16 " + test::shell_quote((exports_ / (std::string(name) + ".wav")).string()) +
                          " synth 0.2 sine 220")
                    .ok());
  ok("track.new", {{"kind", "instrument"}, {"name", "Keys"}});
  const json before = ok("session.inspect");
  const std::uint64_t keys = track_id(before, "Keys");
  ok("mix.instrument", {{"track", keys}, {"plugin", "sampler"}});
  ok("ui.set", {{"plugin_windows", json::array({json::array({keys, json::parse(kAllOnes)})})}});
  frames(3);
  const json target = find_widget("Sample Start", "slider");
  ASSERT_TRUE(target.is_object()) << "the sampler's window is open";
  const std::size_t sources = saved()["sources"].size();
  const std::size_t tracks = ok("session.inspect")["tracks"].size();

  const json dropped = call("ui.drop", {{"paths", {(exports_ / "kick.wav").string(), (exports_ / "snare.wav").string(),
                                                   (exports_ / "hat.wav").string()}},
                                        {"x", cx(target)},
                                        {"y", cy(target)}});
  ASSERT_EQ(dropped["ok"], true) << dropped.dump();
  // The imports run in the background: wait for their tracks.
  json session;
  for (int i = 0; i < 200; ++i) {
    frames(1);
    session = ok("session.inspect");
    if (session["tracks"].size() >= tracks + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  frames(3);
  session = saved();
  ASSERT_EQ(session["tracks"].size(), tracks + 2) << session["tracks"].dump();
  EXPECT_EQ(session["sources"].size(), sources + 3) << "one source per file, none left unused";
  std::uint64_t sample = 0;
  for (const auto& t : session["tracks"])
    if (t["id"] == keys) sample = t["instrument"]["sample"].get<std::uint64_t>();
  std::string sample_name;
  for (const auto& s : session["sources"])
    if (s["id"] == sample) sample_name = s["name"].get<std::string>();
  EXPECT_EQ(sample_name, "kick");
  // The other two are clips of tracks of their own.
  std::vector<std::string> imported;
  for (const auto& t : session["tracks"])
    for (const auto& p : t["playlists"])
      for (const auto& c : p["clips"]) imported.push_back(c["name"].get<std::string>());
  std::sort(imported.begin(), imported.end());
  EXPECT_EQ(imported, (std::vector<std::string>{"hat", "snare"}));
}

// A screenshot by a client without the token into a fresh settings folder,
// which has no Exports yet.
TEST_F(PanelsOverCtl, AScreenshotIntoExportsOfAFreshSettingsFolderWritesTheFile) {
  fs::remove_all(exports_);
  ASSERT_FALSE(fs::exists(exports_));
  const fs::path file = exports_ / "x.png";
  const json r = call("ui.screenshot", {{"path", file.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(test::read_text(file).rfind("\x89PNG", 0), 0u);
}

}  // namespace
}  // namespace e2e_panels_test
}  // namespace ostrel::e2e
