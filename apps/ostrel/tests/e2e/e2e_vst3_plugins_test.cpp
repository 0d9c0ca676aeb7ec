// The VST3 plug-in list over the control port, read with jq as a script
// would, and a listed id inserted and saved in a session.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_ctl_fixture.hpp"

namespace ostrel::e2e {
namespace e2e_vst3_plugins_test {
namespace {

namespace fs = std::filesystem;

// Points the plug-in search at a temporary folder through the environment, and puts the
// environment back when the test ends.
class Vst3PluginsTest : public CtlFixture {
 protected:
  Vst3PluginsTest() : CtlFixture("ostrel-e2e-vst3", {"jq"}) {
    // A bundle of the host's test library in the only folder searched.
    fs::create_directories(tmp_ / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux");
    // The shared library carries the bundle's own name, Test.vst3 holding Test.so, under the
    // folder for this architecture.
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, tmp_ / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux" / "Test.so",
                  fs::copy_options::overwrite_existing);
    // Both values are saved before either is overwritten. An unset variable is kept as nullopt,
    // apart from one set to an empty string, so each is restored as it was.
    for (const char* name : {"VST3_PATH", "HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv can invalidate the pointer getenv returned.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("VST3_PATH", (tmp_ / "vst3").c_str(), 1);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  ~Vst3PluginsTest() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

  // The names are string literals, so the plain pointers are still valid in the destructor.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;

  // Stores the client's output unparsed, so jq sees the keys in the order they were sent. The exit
  // status is not looked at here.
  fs::path raw_reply(const json& params, const std::string& name) {
    const json request = {{"command", "engine.vst3_plugins"}, {"params", params}};
    // Quoting passes the JSON, with its spaces and double quotes, as one shell argument.
    auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) + " --raw --port " +
                       std::to_string(program_.port()) + " command " + test::shell_quote(request.dump()));
    const fs::path file = tmp_ / name;
    test::write_text(file, r.out);
    return file;
  }
};

TEST_F(Vst3PluginsTest, ListFieldsAndInsert) {
  const fs::path list = raw_reply({{"rescan", true}}, "list.json");
  // Array equality checks count and order too. Case is ignored in the sort: by bytes, "test
  // single" would come last.
  EXPECT_TRUE(jq_true(list, R"(.ok == true and [.result[].name] == ["Test Gain", "test single", "Test Synth", )"
                            R"("VST3 plugin"])"))
      << test::read_text(list);
  // keys_unsorted keeps the reply's own key order, which the object comparison below ignores.
  EXPECT_TRUE(jq_true(list, R"(.result[0] | keys_unsorted == ["category","class_id","id","is_instrument","name",)"
                            R"("path","sdk_version","sub_categories","vendor","version"])"))
      << test::read_text(list);
  // The class id spelled in the COM byte order, as on every system.
  EXPECT_TRUE(jq_true(list, R"(.result[0] == {"id": "vst3:01FF0B0A221144335566778899AABBCC", "class_id": )"
                            R"("01FF0B0A221144335566778899AABBCC", "name": "Test Gain", "vendor": "Ostrel Tests", )"
                            R"("version": "1.2.3", "sdk_version": "VST 3.7", "sub_categories": ["Fx", "Dynamics"], )"
                            R"("category": "Dynamics", "is_instrument": false, "path": ")" +
                                (tmp_ / "vst3" / "Test.vst3").string() + "\"}"))
      << test::read_text(list);

  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("mix.insert", {{"track", "Vox"}, {"plugin", "vst3:01FF0B0A221144335566778899AABBCC"}, {"params", {{"0", -6}}}});
  const fs::path file = exports_ / "vst3.ostp";
  ok("session.save_as", {{"path", file.string()}, {"replace", true}});
  // Parameter ids are object keys, hence the string "0"; jq compares numbers by value, so -6.0
  // would match as well.
  EXPECT_TRUE(jq_true(file, R"(.tracks[] | select(.name == "Vox") | .mixer.inserts[0] | )"
                            R"(.plugin == "vst3:01FF0B0A221144335566778899AABBCC" and .params["0"] == -6)"))
      << test::read_text(file);
}

}  // namespace
}  // namespace e2e_vst3_plugins_test
}  // namespace ostrel::e2e
