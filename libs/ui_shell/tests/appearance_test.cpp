// The Appearance settings in the application object: a `ui.set` of the
// saved scale sets the live one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {
namespace appearance_test {
namespace {

using nlohmann::json;

TEST(Theme, UiSetOfScaleSetsTheLiveScale) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  auto r = handle_ui_command(app, "ui.set", json{{"ui_scale", 1.25}});
  ASSERT_EQ(r.kind, UiCommandOutcome::Kind::Value) << r.error;
  EXPECT_EQ(app.interface_scale, 1.25f);
  r = handle_ui_command(app, "ui.set", json{{"ui_scale", 3.0}});
  EXPECT_EQ(app.interface_scale, 1.5f);
  // Other commands leave it.
  app.interface_scale = 1.1f;
  handle_ui_command(app, "ui.theme", json{{"mode", "light"}});
  EXPECT_EQ(app.interface_scale, 1.1f);
}

}  // namespace
}  // namespace appearance_test
}  // namespace ostrel::ui_shell
