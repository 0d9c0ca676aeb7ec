// The CLAP plug-in list over the control port, read with jq as a script
// would: fields, their order and types, and a rescan that finds a plug-in
// copied in while the program runs.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_ctl_fixture.hpp"

namespace ostrel::e2e {
namespace e2e_clap_plugins_test {
namespace {

namespace fs = std::filesystem;

class ClapPluginsTest : public CtlFixture {
 protected:
  ClapPluginsTest() : CtlFixture("ostrel-e2e-clap", {"jq"}) {
    // The program searches only this folder (and a HOME without plug-ins);
    // it inherits the variables when it starts.
    fs::create_directories(tmp_ / "clap");
    env_.set("CLAP_PATH", tmp_ / "clap");
    env_.set("HOME", tmp_ / "home");
    add("one.clap", "com.ostrel.test.delay|Echo Unit|audio-effect,Delay\n");
  }

  void add(const std::string& file, const std::string& catalogue) {
    fs::copy_file(OSTREL_CATALOG_CLAP, tmp_ / "clap" / file, fs::copy_options::overwrite_existing);
    test::write_text(tmp_ / "clap" / (file + ".txt"), catalogue);
  }

  test::ScopedEnv env_;

  // The reply line exactly as the program sent it, saved for jq.
  fs::path raw_reply(const json& params, const std::string& name) {
    const json request = {{"command", "engine.clap_plugins"}, {"params", params}};
    auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) + " --raw --port " +
                       std::to_string(program_.port()) + " command " + test::shell_quote(request.dump()));
    const fs::path file = tmp_ / name;
    test::write_text(file, r.out);
    return file;
  }
};

TEST_F(ClapPluginsTest, ListFieldsAndRescan) {
  const fs::path first = raw_reply(json::object(), "first.json");
  EXPECT_TRUE(jq_true(first, ".ok == true and (.result | length) == 1")) << test::read_text(first);
  // Members of results come in ascending key order.
  EXPECT_TRUE(jq_true(first, R"(.result[0] | keys_unsorted == ["category","description","features","id",)"
                             R"("is_instrument","name","path","plugin_id","vendor","version"])"))
      << test::read_text(first);
  const std::string path = (tmp_ / "clap" / "one.clap").string();
  EXPECT_TRUE(jq_true(first, R"(.result[0] == {"id": "clap:com.ostrel.test.delay", "plugin_id": )"
                             R"("com.ostrel.test.delay", "name": "Echo Unit", "vendor": "Ostrel tests", "version": )"
                             R"("1.0", "description": "listing fixture", "features": ["audio-effect", "Delay"], )"
                             R"("category": "Delay", "is_instrument": false, "path": ")" +
                                 path + "\"}"))
      << test::read_text(first);

  // A plug-in copied in later is listed after a rescan only.
  add("two.clap", "com.ostrel.test.synth|Bass Synth|instrument,synthesizer\ncom.ostrel.test.verb|Aura|reverb\n");
  const fs::path cached = raw_reply({{"rescan", false}}, "cached.json");
  EXPECT_TRUE(jq_true(cached, "[.result[].name] == [\"Echo Unit\"]")) << test::read_text(cached);
  const fs::path rescanned = raw_reply({{"rescan", true}}, "rescanned.json");
  EXPECT_TRUE(jq_true(rescanned, R"([.result[] | [.name, .category, .is_instrument]] == )"
                                 R"([["Aura", "Reverb", false], ["Bass Synth", "Instrument", true], )"
                                 R"(["Echo Unit", "Delay", false]])"))
      << test::read_text(rescanned);

  // The engine knows the new plug-in by its id: it can be inserted; an
  // Audio Unit id cannot.
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("mix.insert", {{"track", "Vox"}, {"plugin", "clap:com.ostrel.test.verb"}, {"params", {{"7", -6}}}});
  const json refused = ctl("mix.insert", {{"track", "Vox"}, {"plugin", "au:aufx:abcd:Acme"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  const fs::path file = exports_ / "clap.ostp";
  ok("session.save_as", {{"path", file.string()}, {"replace", true}});
  EXPECT_TRUE(jq_true(file, R"(.tracks[] | select(.name == "Vox") | .mixer.inserts[0] | )"
                            R"(.plugin == "clap:com.ostrel.test.verb" and .params["7"] == -6)"))
      << test::read_text(file);
}

// A listed plug-in whose instance cannot be made is refused with the reason,
// the first time and afterwards, while an id nobody lists stays unknown; the
// list spells the EQ category as every plug-in list does.
TEST_F(ClapPluginsTest, AListedPlugInThatCannotBeCreatedSaysWhy) {
  add("two.clap",
      "com.ostrel.test.tone|Tone Shaper|audio-effect,equalizer\n"
      "com.ostrel.test.broken|Broken Verb|audio-effect,reverb|init-fails\n"
      "com.ostrel.test.empty|Empty Delay|audio-effect,delay|no-instance\n");
  const fs::path list = raw_reply({{"rescan", true}}, "list.json");
  EXPECT_TRUE(jq_true(list, R"([.result[] | [.name, .category]] == [["Broken Verb", "Reverb"], )"
                            R"(["Echo Unit", "Delay"], ["Empty Delay", "Delay"], ["Tone Shaper", "EQ"]])"))
      << test::read_text(list);

  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("track.new", {{"name", "Keys"}, {"kind", "instrument"}});
  const std::string insert = "bad parameters for `mix.insert`: ";
  const std::pair<std::string, std::string> refused[] = {
      {"clap:com.ostrel.test.broken", "cannot create CLAP plugin `com.ostrel.test.broken`: plugin init failed"},
      {"clap:com.ostrel.test.broken", "cannot create CLAP plugin `com.ostrel.test.broken`: failed before"},
      {"clap:com.ostrel.test.empty", "cannot create CLAP plugin `com.ostrel.test.empty`: factory returned no instance"},
      {"clap:com.ostrel.test.absent", "unknown plugin `clap:com.ostrel.test.absent`"},
  };
  for (const auto& [plugin, message] : refused) {
    EXPECT_EQ(ctl("mix.insert", {{"track", "Vox"}, {"plugin", plugin}})["error"], insert + message) << plugin;
  }
  EXPECT_EQ(ctl("mix.instrument", {{"track", "Keys"}, {"plugin", "clap:com.ostrel.test.broken"}})["error"],
            "bad parameters for `mix.instrument`: cannot create CLAP plugin `com.ostrel.test.broken`: failed before");
  EXPECT_EQ(ok("mix.insert", {{"track", "Vox"}, {"plugin", "clap:com.ostrel.test.tone"}})["slot"], 0);
}

// A plug-in file whose name is not UTF-8 cannot be listed as text: the list
// fails with the reason instead of showing another name.
TEST_F(ClapPluginsTest, AFileNameThatIsNotTextFailsTheList) {
  add("odd\xFF.clap", "com.ostrel.test.odd|Odd Name|audio-effect\n");
  // The plug-in is told its path as UTF-8, with U+FFFD in place of the byte,
  // and looks for its catalogue there.
  fs::copy_file(tmp_ / "clap" / "odd\xFF.clap.txt", tmp_ / "clap" / "odd\xEF\xBF\xBD.clap.txt");
  const fs::path reply = raw_reply({{"rescan", true}}, "odd.json");
  EXPECT_TRUE(jq_true(reply, R"(.ok == false and (.error | contains("path contains invalid UTF-8 characters")))"))
      << test::read_text(reply);
}

}  // namespace
}  // namespace e2e_clap_plugins_test
}  // namespace ostrel::e2e
