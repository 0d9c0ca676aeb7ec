// A mixer strip built over tools/ostrel-ctl in the real program: an insert
// with parameters, a send to a new bus, automation, a surround position and
// a 5.1 main output; the saved session checked with jq, then every step
// undone back to a byte-identical file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_mix_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class MixOverCtl : public CtlFixture {
 protected:
  MixOverCtl() : CtlFixture("ostrel-e2e-mix", {"jq"}) {}
};

TEST_F(MixOverCtl, StripSavedCheckedAndUndoneToTheSameFile) {
  const fs::path file = exports_ / "strip.ostp";
  // The master starts out stereo so that the last step, the switch to 5.1, has a format to change;
  // the final filter then expects Surround51 on it.
  ok("track.new", {{"name", "Vox"}, {"format", "mono"}});
  ok("track.new", {{"kind", "master"}, {"format", "stereo"}});
  // The baseline includes both tracks, so the undo loop has to stop here and not at an empty
  // session.
  const std::string before = save_and_read(file);
  ASSERT_FALSE(before.empty());
  const std::size_t depth = undo_depth();

  // Order counts: the send names the Reverb bus that the step before it creates. Each entry must
  // add exactly one undo step, because the depth check and the undo loop both use the size of this
  // array.
  const json steps[] = {
      {{"command", "mix.insert"},
       {"params", {{"track", "Vox"}, {"plugin", "compressor"}, {"params", {{"threshold", -30}, {"ratio", 6}}}}}},
      {{"command", "mix.new_bus"}, {"params", {{"name", "Reverb"}}}},
      {{"command", "mix.send"}, {"params", {{"track", "Vox"}, {"bus", "Reverb"}, {"level_db", -10}}}},
      {{"command", "automation.set_point"}, {"params", {{"track", "Vox"}, {"at", 0}, {"value", -6}}}},
      {{"command", "automation.set_point"}, {"params", {{"track", "Vox"}, {"at", 48000}, {"value", 0}}}},
      {{"command", "automation.set_point"},
       {"params", {{"track", "Vox"}, {"param", "send_a_level"}, {"at", 96000}, {"value", -20}}}},
      {{"command", "mix.surround_pan"}, {"params", {{"track", "Vox"}, {"x", 0.5}, {"y", -0.25}, {"lfe_db", -6}}}},
      {{"command", "setup.main_format"}, {"params", {{"format", "5.1"}}}},
  };
  for (const auto& step : steps) ok(step["command"], step["params"]);
  EXPECT_EQ(undo_depth(), depth + std::size(steps));

  // The baseline save already wrote this path, hence the replace flag.
  ok("session.save_as", {{"path", file.string()}, {"replace", true}});
  const std::string vox = R"(.tracks[] | select(.name == "Vox"))";
  // Values no step set are checked too, such as follow_main_pan and center 100. The send filter
  // binds the bus id to $bus before it narrows to Vox, as the send stores an id, not a name. In
  // the SendLevel filter, "objects" drops plain string params like "Volume", which jq could not
  // index by field; send_a_level is saved as slot 0.
  const std::string checks[] = {
      vox + R"( | .mixer.inserts[0] | .plugin == "compressor" and .params.threshold == -30 and .params.ratio == 6)",
      R"((.busses[] | select(.name == "Reverb") | .id) as $bus | )" + vox +
          R"( | .mixer.sends[0] | .target.Bus == $bus and .level_db == -10 and .follow_main_pan)",
      vox + R"( | [.automation[] | select(.param == "Volume") | .points[] | [.at, .value]] == [[0, -6], [48000, 0]])",
      vox +
          R"( | [.automation[] | select((.param | objects | .SendLevel) == 0) | .points[] | [.at, .value]] == [[96000, -20]])",
      vox + R"( | .mixer.surround == {"x": 0.5, "y": -0.25, "z": 0, "divergence": 0, "center": 100, "lfe_db": -6})",
      R"(.outputs[0] | .name == "Out 1-6" and .format == "Surround51")",
      R"([.tracks[] | select(.kind == "Master") | .format, .mixer.pan] == ["Surround51", []])",
  };
  for (const auto& filter : checks) EXPECT_TRUE(jq_true(file, filter)) << filter;

  for (std::size_t i = 0; i < std::size(steps); ++i) ok("edit.undo");
  EXPECT_EQ(undo_depth(), depth);
  // Comparing the whole text catches leftovers of an undone step that the filters above do not
  // look at.
  EXPECT_EQ(save_and_read(file), before);
}

}  // namespace
}  // namespace e2e_mix_test
