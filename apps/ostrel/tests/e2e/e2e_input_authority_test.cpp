// Input queued over the control port acts with the file authority of the
// request that queued it: without the control token, what that input makes
// the window read, write or list stays inside the folders such requests may
// use, and the same steps with the token act with full authority. Driven
// through tools/ostrel-ctl, as a script would.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_person.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_input_authority_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel;
using namespace ostrel::e2e;

namespace {

constexpr const char* kToken = "e2e-authority-token";

class AuthorityOverCtl : public CtlFixture {
 protected:
  AuthorityOverCtl() : CtlFixture("ostrel-e2e-authority", {"jq"}) {}

  void SetUp() override {
    outside_ = tmp_ / "outside";
    fs::create_directories(outside_);
    CtlFixture::SetUp();
  }

  json inspect() { return call("ui.inspect")["result"]; }
  std::string status() { return inspect()["status"].get<std::string>(); }

  // Clicks the centre of the widget with this label.
  void click(const std::string& label) {
    const json w = find_widget(label);
    ASSERT_FALSE(w.is_null()) << label << " is not on screen";
    input_and_wait("ui.click", {{"x", cx(w)}, {"y", cy(w)}});
  }
  // The text the policy gives for writing `path` outside the exports folder,
  // the only folder such requests may write into while the session has none,
  // named for the command that met it.
  std::string outside_write_root(const std::string& command, const fs::path& path) {
    return command + ": path rejected: outside the write root " + exports_.string() + ": " + path.string();
  }

  fs::path outside_;
};

// A program that requires the control token; the control tool sends it.
class AuthorityWithToken : public AuthorityOverCtl {
 protected:
  AuthorityWithToken() { ::setenv("OSTREL_CONTROL_TOKEN", kToken, 1); }
  ~AuthorityWithToken() override { ::unsetenv("OSTREL_CONTROL_TOKEN"); }
};

TEST_F(AuthorityOverCtl, TypedSaveAsOutsideTheAllowedFoldersWritesNothing) {
  const fs::path target = outside_ / "Song" / "Song.ostp";
  dialog_with_path("session.save_as", target);
  input_and_wait("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(inspect()["dialog"].is_null());
  EXPECT_FALSE(fs::exists(outside_ / "Song")) << "neither the session nor its Audio Files folder";
  EXPECT_EQ(status(), outside_write_root("session.save_as", target));
  // The refused folder did not become one that requests may write.
  json later = ctl("session.save_as", {{"path", (outside_ / "Song" / "Later.ostp").string()}});
  EXPECT_EQ(later["ok"], false);
  EXPECT_FALSE(fs::exists(outside_ / "Song"));

  // Inside the exports folder the same steps save.
  const fs::path inside = exports_ / "Song.ostp";
  dialog_with_path("session.save_as", inside);
  input_and_wait("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(fs::exists(inside));
}

TEST_F(AuthorityOverCtl, TheReplacePromptCannotOverwriteAFileOutside) {
  const fs::path kept = outside_ / "Kept.ostp";
  test::write_text(kept, "not ours to replace");
  dialog_with_path("session.save_as", kept);
  // No question about replacing a file the request may not write: the
  // confirmation is plain "OK", and it is refused.
  EXPECT_TRUE(find_widget("already exists").is_null());
  EXPECT_TRUE(find_widget("Replace").is_null());
  click("OK");
  EXPECT_EQ(test::read_text(kept), "not ours to replace");
  EXPECT_EQ(status(), outside_write_root("session.save_as", kept));

  // The Bounce Mix dialog's target likewise. Shared decision: a bounce onto
  // an existing file asks for Replace first, here not at all.
  const fs::path wav = outside_ / "Mix.wav";
  test::write_text(wav, "not a bounce");
  dialog_with_path("file.bounce_mix", wav);
  EXPECT_TRUE(find_widget("Replace").is_null());
  click("Bounce");
  EXPECT_EQ(test::read_text(wav), "not a bounce");
  EXPECT_EQ(status(), outside_write_root("file.bounce_mix", wav));
}

TEST_F(AuthorityOverCtl, UiSetPathFieldsAndTheWorkspaceBrowserStayInside) {
  json r = call("ui.set", {{"workspace_dir", "/etc"}, {"show_workspace", true}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "ui.set: path rejected: outside the read root " + exports_.string() + ": /etc");
  EXPECT_EQ(inspect()["ui"]["workspace_dir"], "");
  r = call("ui.set", {{"recent_sessions", {"/etc/passwd.ostp"}}});
  EXPECT_EQ(r["ok"], false) << r.dump();

  // A folder the request may read is shown; its parent is not reached.
  r = call("ui.set", {{"workspace_dir", exports_.string()}, {"show_workspace", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  click("\u2b06");
  EXPECT_EQ(inspect()["ui"]["workspace_dir"], exports_.string());
  EXPECT_EQ(status(), "automation path rejected: outside the read root " + exports_.string() + ": " +
                          exports_.parent_path().string());
}

TEST_F(AuthorityWithToken, TheSameStepsActWithFullAuthority) {
  const fs::path target = outside_ / "Song" / "Song.ostp";
  dialog_with_path("session.save_as", target);
  input_and_wait("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(fs::exists(target));

  const fs::path kept = outside_ / "Kept.ostp";
  test::write_text(kept, "replaced once asked");
  dialog_with_path("session.save_as", kept);
  EXPECT_FALSE(find_widget("already exists").is_null());
  click("Replace");
  EXPECT_TRUE(jq_true(kept, ".tracks | type == \"array\"")) << "the file now holds the session";

  json r = call("ui.set", {{"workspace_dir", "/etc"}, {"show_workspace", true}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(inspect()["ui"]["workspace_dir"], "/etc");
}

// Mended: a drop refused because a link leads out of the folder named only
// the folder and a path that looks inside it; the refusal names where the
// link leads, and nothing is imported.
TEST_F(AuthorityOverCtl, ADropThroughALinkOutOfTheFolderNamesWhereItLeads) {
  test::write_text(outside_ / "b.wav", "not a wave");
  fs::create_symlink(outside_, exports_ / "lnk");
  const std::size_t tracks = ok("session.inspect")["tracks"].size();
  const json r = call("ui.drop", {{"paths", {(exports_ / "lnk" / "b.wav").string()}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "ui.drop: path rejected: " + (exports_ / "lnk" / "b.wav").string() +
                            " leads outside the read root " + exports_.string() + ": " + (outside_ / "b.wav").string());
  frames(3);
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), tracks);
}

// A person's folder that the Workspace browser shows: stored in ui.json,
// outside every folder a request without the token may read.
class RequestOpenedWindows : public AuthorityOverCtl {
 protected:
  void SetUp() override {
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside / "Takes");
    test::write_text(outside / "secret-take.wav", "not a wave");
    fs::create_directories(tmp_ / "config");
    test::write_text(tmp_ / "config" / "ui.json", json{{"workspace_dir", outside.string()}}.dump());
    AuthorityOverCtl::SetUp();
  }
  // Whether the browser lists the folder's entries.
  bool listed() {
    for (const auto& w : widgets())
      if (w["label"].get<std::string>().find("secret-take.wav") != std::string::npos) return true;
    return false;
  }
  std::string refusal() {
    return "automation path rejected: outside the read root " + exports_.string() + ": " + outside_.string();
  }
};

class RequestOpenedWindowsWithToken : public RequestOpenedWindows {
 protected:
  RequestOpenedWindowsWithToken() { ::setenv("OSTREL_CONTROL_TOKEN", kToken, 1); }
  ~RequestOpenedWindowsWithToken() override { ::unsetenv("OSTREL_CONTROL_TOKEN"); }
};

// Mended: a window that a request without the token opened listed the
// person's folders. It reads and lists with that request's authority, by
// whatever way the request opened it, until a person acts in it.
TEST_F(RequestOpenedWindows, TheWorkspaceBrowserListsWithTheAuthorityOfTheRequestThatOpenedIt) {
  const std::vector<std::pair<std::string, json>> openings = {
      {"command", {{"command", "window.workspace"}, {"params", json::object()}}},
      {"ui.menu.invoke", {{"id", "window.workspace"}}},
      {"ui.set", {{"show_workspace", true}}},
  };
  for (const auto& [method, params] : openings) {
    SCOPED_TRACE(method);
    const json r = call(method, params);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_FALSE(find_widget(refusal()).is_null()) << "the refusal stands in place of the folder";
    EXPECT_FALSE(listed());
    // A click that a request queues is not a person acting in the window.
    const json shown = find_widget(refusal());
    ASSERT_FALSE(shown.is_null());
    input_and_wait("ui.click", {{"x", cx(shown)}, {"y", cy(shown)}});
    EXPECT_FALSE(listed());
    ok("window.workspace_close");
  }

  // A person's click in it: from then on it lists with the person's authority.
  ASSERT_EQ(ctl("window.workspace")["ok"], true);
  const json shown = find_widget(refusal());
  ASSERT_FALSE(shown.is_null());
  frames(8);  // past the frames in which a request's pointer input holds the pointer
  const auto pid = program_.pid();
  ASSERT_TRUE(pid.has_value());
  PersonAtTheWindow person(*pid);
  ASSERT_EQ(person.click(static_cast<int>(cx(shown)), static_cast<int>(cy(shown))), "");
  frames(3);
  EXPECT_TRUE(listed());
  EXPECT_TRUE(find_widget(refusal()).is_null());
}

TEST_F(RequestOpenedWindowsWithToken, AWindowOpenedWithTheTokenListsAtOnce) {
  ASSERT_EQ(ctl("window.workspace")["ok"], true);
  EXPECT_TRUE(listed());
  EXPECT_TRUE(find_widget(refusal()).is_null());
}

}  // namespace
}  // namespace e2e_input_authority_test
