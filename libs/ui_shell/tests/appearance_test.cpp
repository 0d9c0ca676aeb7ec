// The Appearance settings in the application object: a `ui.set` of the
// saved scale sets the live one.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/test_support/child_role.hpp"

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

// The child: asks for the desktop's look as the user nobody, allowed no
// thread besides its first (the limit binds no root process).
int look_without_threads(const std::string&) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    return 3;
  const rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 4;
  return system_prefers_light().has_value() ? 5 : 0;
}
const test::ChildRole kLookWithoutThreads("look-without-threads", look_without_threads);

// Mended: the watcher of the desktop's look let the refusal of its thread
// escape, and the program aborted.
TEST(Theme, TheDesktopLookIsUnknownWhenNoThreadMayStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is set for the user nobody, which needs root";
  const pid_t pid = test::spawn_child("look-without-threads", "");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace appearance_test
}  // namespace ostrel::ui_shell
