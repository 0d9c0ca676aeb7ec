// How the real program shows itself to the desktop under Xvfb: its title as
// the window manager reads it, its icon and its class; and that taking the
// character type from the user's language changes no number it writes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_desktop_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace test = ostrel::test;

constexpr const char* kAppId = "org.varnel.Varnel";

class DesktopFace : public ostrel::e2e::CtlFixture {
 protected:
  DesktopFace() : CtlFixture("ostrel-desktop", {"xprop", "xwininfo"}) { start_options_.args = {"--demo"}; }

  // An X tool run on the program's display, in UTF-8.
  std::string x_tool(const std::string& command) {
    const std::string env = x_env();
    if (env.empty()) return {};
    return test::run("LC_ALL=C.UTF-8 " + env + command).out;
  }
  // The program's top-level window: the child of the root whose _NET_WM_PID
  // is the program's process.
  std::optional<std::string> window_id() {
    const auto pid = program_.pid();
    if (!pid) return std::nullopt;
    const std::string tree = x_tool("xwininfo -root -children");
    std::size_t at = 0;
    while ((at = tree.find("0x", at)) != std::string::npos) {
      const std::size_t end = tree.find_first_of(" \n", at);
      const std::string id = tree.substr(at, end - at);
      at = end;
      const std::string pid_line = x_tool("xprop -id " + id + " -notype _NET_WM_PID");
      if (pid_line == "_NET_WM_PID = " + std::to_string(*pid) + "\n") return id;
    }
    return std::nullopt;
  }
  std::string property(const std::string& window, const std::string& name) {
    return x_tool("xprop -id " + window + " -notype " + name);
  }
  // How many numbers the window's _NET_WM_ICON holds (xprop prints only the
  // start of so long a property).
  std::size_t icon_values(const std::string& window) {
    const auto pid = program_.pid();
    if (!pid) return 0;
    const ostrel::e2e::ProgramDisplay dpy(*pid);
    if (!dpy) return 0;
    return ostrel::e2e::cardinals_of(dpy.get(), std::stoul(window, nullptr, 16), "_NET_WM_ICON").size();
  }
};

TEST_F(DesktopFace, TitleIconAndClassReachTheWindowManager) {
  const auto window = window_id();
  ASSERT_TRUE(window) << "no window of the program's process";
  frames(2);
  EXPECT_EQ(property(*window, "_NET_WM_NAME"), "_NET_WM_NAME = \"Midnight Groove \u2014 Varnel\"\n");
  EXPECT_EQ(property(*window, "WM_CLASS"), std::string("WM_CLASS = \"") + kAppId + "\", \"" + kAppId + "\"\n");
  // The icon as numbers: width, height, then one ARGB value per pixel.
  const std::string icon = property(*window, "-f _NET_WM_ICON 32c _NET_WM_ICON");
  ASSERT_EQ(icon.rfind("_NET_WM_ICON = 256, 256, ", 0), 0u) << icon.substr(0, 120);
  EXPECT_EQ(icon_values(*window), 2u + 256u * 256u);

  // A new name reaches both title properties.
  ok("session.save_as", {{"path", (exports_ / "Abc.ostp").string()}});
  EXPECT_TRUE(eventually([&] { return property(*window, "_NET_WM_NAME") == "_NET_WM_NAME = \"Abc \u2014 Varnel\"\n"; }))
      << property(*window, "_NET_WM_NAME");
  // WM_NAME is in the locale's encoding; in UTF-8 it reads back whole.
  EXPECT_NE(property(*window, "WM_NAME").find("Abc \u2014 Varnel"), std::string::npos)
      << property(*window, "WM_NAME");
}

// Numbers are written with "." in every language: a start under a locale
// whose decimal point is "," answers and saves byte for byte as under "C".
class DecimalPoint : public ostrel::e2e::CtlFixture {
 protected:
  DecimalPoint() : CtlFixture("ostrel-decimal-point", {"localedef"}) {}

  // Replies and the saved session of a fixed series of commands.
  std::string series(const fs::path& folder) {
    std::string out;
    const json track = ok("track.new", {{"kind", "audio"}, {"name", "Pi 3.14"}});
    out += track.dump() + "\n";
    const std::uint64_t id = session_track_id();
    out += ok("mix.volume", {{"tracks", json::array({id})}, {"db", -3.25}}).dump() + "\n";
    out += ok("mix.pan", {{"tracks", json::array({id})}, {"pan", 0.125}}).dump() + "\n";
    out += ok("track.inspect", {{"track", id}}).dump() + "\n";
    // ui.set answers once ui.json holds the change.
    out += call("ui.set", {{"ui_scale", 1.25}}).dump() + "\n";
    const std::string settings = test::read_text(tmp_ / "config" / "ui.json");
    out += settings.substr(settings.find("\"ui_scale\""));
    fs::create_directories(folder);
    out += save_and_read(folder / "numbers.ostp");
    return out;
  }
  std::uint64_t session_track_id() {
    const json s = ok("session.inspect");
    return s["tracks"].back()["id"].get<std::uint64_t>();
  }
};

TEST_F(DecimalPoint, CommaLocaleChangesNoNumber) {
  // A German locale built for the test, so the machine needs none installed.
  const fs::path locales = tmp_ / "locales";
  fs::create_directories(locales);
  auto made = test::run("localedef -i de_DE -f UTF-8 " + test::shell_quote((locales / "de_DE.UTF-8").string()), true);
  ASSERT_TRUE(fs::exists(locales / "de_DE.UTF-8" / "LC_NUMERIC")) << made.out;
  auto comma = test::run("LOCPATH=" + test::shell_quote(locales.string()) +
                         " LC_ALL=de_DE.UTF-8 /usr/bin/printf '%.2f' 1.5");
  ASSERT_EQ(comma.out, "1,50") << "the test locale must write a decimal comma";

  const std::string plain = series(exports_ / "c");
  // The saved session's place in the recent list is written after
  // session.save_as answers: only a program that has ended leaves ui.json
  // alone.
  ok("app.quit");
  ASSERT_TRUE(program_.child().wait_exit(std::chrono::seconds(60)).has_value());
  start_options_.env = {{"LOCPATH", locales.string()}, {"LC_ALL", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}};
  fs::remove(tmp_ / "config" / "ui.json");
  const std::string error = program_.start(tmp_.path(), tmp_ / "config", start_options_);
  ASSERT_TRUE(error.empty()) << error;
  const std::string german = series(exports_ / "c");
  EXPECT_EQ(german, plain);
  EXPECT_NE(plain.find("-3.25"), std::string::npos);
}

}  // namespace

}  // namespace e2e_desktop_test
