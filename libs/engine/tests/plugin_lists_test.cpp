#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"

namespace ostrel::engine {
namespace plugin_lists_test {
namespace {

int g_calls = 0;
bool g_rescan = false;

HostedPluginEntries fake_clap_list(bool rescan) {
  ++g_calls;
  g_rescan = rescan;
  HostedPluginEntries out;
  out.emplace_back(Json{{"id", "clap:x"}}, "/plug-ins/x.clap");
  return out;
}

// The second file name is not UTF-8.
HostedPluginEntries list_with_a_byte_path(bool) {
  HostedPluginEntries out;
  out.emplace_back(Json{{"id", "vst3:A"}}, "/plug-ins/a.vst3");
  // The byte 0xFF can't occur in UTF-8, and the dot behind it ends the hex escape.
  out.emplace_back(Json{{"id", "vst3:B"}}, std::string("/plug-ins/b\xFF.vst3"));
  return out;
}

TEST(ClapPluginsCommand, AsksTheInstalledListAndRescansOnlyOnTrue) {
  Engine e(model::default_session());
  const auto none = install_hosted_plugin_lookups({});
  auto refused = e.execute("engine.clap_plugins", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Unsupported);

  // The third slot serves engine.clap_plugins; the fourth, filled in the next test, serves
  // engine.vst3_plugins.
  install_hosted_plugin_lookups({nullptr, nullptr, &fake_clap_list, nullptr});
  const struct {
    Json params;
    bool rescan;
  } cases[] = {
      {Json::object(), false},
      {Json{{"rescan", true}}, true},
      {Json{{"rescan", false}}, false},
      {Json{{"rescan", 1}}, false},  // switches are JSON booleans only
      {Json{{"rescan", "true"}}, false},
      {Json(nullptr), false},
  };
  for (const auto& c : cases) {
    // Starting from zero for each case shows that each command asks the list once, with no answer
    // kept from the case before.
    g_calls = 0;
    auto result = e.execute("engine.clap_plugins", c.params);
    ASSERT_TRUE(result) << c.params.dump() << ": " << result.error().text();
    // The path, held beside the JSON entry in the list, ends up as a key inside that entry.
    EXPECT_EQ(*result, Json::parse(R"([{"id":"clap:x","path":"/plug-ins/x.clap"}])"));
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_rescan, c.rescan) << c.params.dump();
  }
  install_hosted_plugin_lookups(none);
}

// A path that is not text fails the whole list, for either host.
TEST(ClapPluginsCommand, APathThatIsNotTextFailsTheList) {
  Engine e(model::default_session());
  const auto none = install_hosted_plugin_lookups({nullptr, nullptr, &list_with_a_byte_path, &list_with_a_byte_path});
  for (const char* id : {"engine.clap_plugins", "engine.vst3_plugins"}) {
    auto result = e.execute(id, Json::object());
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Failed) << id;
    EXPECT_EQ(result.error().text(), "path contains invalid UTF-8 characters") << id;
  }
  install_hosted_plugin_lookups(none);
}

}  // namespace
}  // namespace plugin_lists_test
}  // namespace ostrel::engine
