#pragma once
// A fixture that starts the real program with a settings folder of its own
// and sends it commands through tools/ostrel-ctl, the way a script would;
// and the small sessions those tests open.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "e2e_process_env.hpp"
#include "e2e_support.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::e2e {

class CtlFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // `temp_name` names the temporary folder; `tools` are the outside tools
  // the test needs beside xvfb-run and python3; `exports_folder` is made
  // inside Exports before the program starts.
  CtlFixture(const std::string& temp_name, std::vector<std::string> tools, std::filesystem::path exports_folder = {})
      : tmp_(temp_name), tools_(std::move(tools)), exports_folder_(std::move(exports_folder)) {}

  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    for (const auto& tool : tools_) OSTREL_REQUIRE_TOOL(tool);
    if (::access(test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    exports_ = tmp_ / "config" / "Exports";
    std::filesystem::create_directories(exports_ / exports_folder_);
    const std::string error = program_.start(tmp_.path(), tmp_ / "config", start_options_);
    ASSERT_TRUE(error.empty()) << error;
  }

  // Any control method through the control tool; the reply object. A
  // `timeout_s` above 0 gives the tool that long to wait for the reply.
  json call(const std::string& method, const json& params = json::object(), int timeout_s = 0) {
    const std::string timeout = timeout_s > 0 ? " --timeout " + std::to_string(timeout_s) : std::string();
    auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) + " --raw" + timeout +
                       " --port " + std::to_string(program_.port()) + " " + test::shell_quote(method) + " " +
                       test::shell_quote(params.dump()));
    json reply = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << method << ": " << r.out;
    return reply;
  }
  // One command through the control tool; the reply object.
  json ctl(const std::string& id, const json& params = json::object()) {
    return call("command", {{"command", id}, {"params", params}});
  }
  // The result of a command that must succeed.
  json ok(const std::string& id, const json& params = json::object()) {
    json reply = ctl(id, params);
    EXPECT_EQ(reply["ok"], true) << id << " " << params.dump() << ": " << reply.dump();
    return reply["result"];
  }
  std::size_t undo_depth() { return ok("engine.history")["undo"].size(); }
  // Asks `done` every 50 ms until it holds (true) or `limit` has passed.
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The track called `name` as `session.inspect` lists it; null when none.
  json track(const std::string& name) {
    // The reply is kept: a loop over a member of the temporary would read
    // freed memory.
    const json session = ok("session.inspect");
    for (const auto& t : session["tracks"])
      if (t["name"] == name) return t;
    return nullptr;
  }
  // The ids of the selected tracks.
  std::vector<std::uint64_t> selection() {
    return ok("session.inspect")["selection"]["tracks"].get<std::vector<std::uint64_t>>();
  }

  // The widgets of the last frame, as `ui.inspect` lists them.
  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  // The first widget with this label (and kind, when given); null when none.
  json find_widget(const std::string& label, const std::string& kind = {}) {
    for (const auto& w : widgets())
      if (w["label"] == label && (kind.empty() || w["kind"] == kind)) return w;
    return nullptr;
  }
  // The widget labelled `label` once it is drawn (null after 10 s).
  json wait_for(const std::string& label, const std::string& kind = {}) {
    json found;
    (void)eventually(
        [&] {
          found = find_widget(label, kind);
          return found.is_object();
        },
        std::chrono::seconds(10));
    return found;
  }
  // The centre of a widget's rectangle, where a click aims.
  static double cx(const json& w) { return (w["rect"][0].get<double>() + w["rect"][2].get<double>()) / 2; }
  static double cy(const json& w) { return (w["rect"][1].get<double>() + w["rect"][3].get<double>()) / 2; }

  // The program's display for the X tools run from here ("DISPLAY=… "),
  // empty before a start.
  std::string x_env() {
    const auto pid = program_.pid();
    const auto env = pid ? x_display_env(*pid) : std::nullopt;
    return env ? *env + " " : std::string();
  }
  // An X tool run on the program's display.
  test::RunResult x(const std::string& command) { return test::run(x_env() + command); }
  // The program's main window on the X server (0 when not found) and the
  // top left of its drawing area on the screen, in pixels ({-1, -1}).
  unsigned long main_window_id() {
    std::istringstream in(x("xdotool search --pid " + std::to_string(program_.pid().value_or(0)) + " --name Varnel").out);
    unsigned long id = 0;
    in >> id;
    return id;
  }
  std::array<int, 2> main_window_origin() {
    const std::string info = x("xwininfo -id " + std::to_string(main_window_id())).out;
    std::smatch mx, my;
    if (!std::regex_search(info, mx, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
        !std::regex_search(info, my, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
      return {-1, -1};
    return {std::stoi(mx[1]), std::stoi(my[1])};
  }
  // Moves the X server's pointer onto the centre of `w` in the main window
  // (and clicks there, press and release at once).
  void point_at(const json& w, bool click = false) {
    ASSERT_TRUE(w.is_object()) << "nothing to point at";
    const auto [left, top] = main_window_origin();
    ASSERT_GE(left, 0) << "the main window was not found";
    const int sx = left + static_cast<int>(std::lround(cx(w)));
    const int sy = top + static_cast<int>(std::lround(cy(w)));
    ASSERT_TRUE(x("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy)).ok());
    if (click) {
      ASSERT_TRUE(x("xdotool click 1").ok());
    }
  }

  // A pointer or key method that must succeed, then waits until the program
  // has used all of it: it takes one queued event a frame, and each
  // `ui.inspect` is answered at the end of a frame, so one inspection per
  // queued event (and one more) drains the queue whatever the machine load.
  void input_and_wait(const std::string& method, const json& params) {
    const json reply = call(method, params);
    EXPECT_EQ(reply["ok"], true) << method << " " << params.dump() << ": " << reply.dump();
    const std::size_t steps = params.contains("steps") ? params["steps"].get<std::size_t>() : 8;
    std::size_t events = 2;
    if (method == "ui.drag") events = 3 + steps;
    else if (method == "ui.click") events = 1 + 2 * (params.contains("count") ? params["count"].get<std::size_t>() : 1);
    else if (method == "ui.scroll") events = 3 + steps;
    else if (method == "ui.zoom") events = 1 + steps;
    frames(events + 1);
  }
  // Opens a menu item's path dialog and replaces the proposed path with
  // `path`, typed as a person would (not confirmed).
  void dialog_with_path(const std::string& command, const std::filesystem::path& path) {
    const json r = call("ui.menu.invoke", {{"id", command}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_FALSE(r["result"]["dialog"].is_null()) << r.dump();
    json field;
    for (const auto& w : widgets())
      if (w["kind"] == "text_edit") field = w;
    ASSERT_FALSE(field.is_null()) << "the dialog has no path field";
    input_and_wait("ui.click", {{"x", cx(field)}, {"y", cy(field)}});
    input_and_wait("ui.key", {{"key", "A"}, {"ctrl", true}});
    input_and_wait("ui.text", {{"text", path.string()}});
  }
  // Waits until the program has drawn `n` more frames: each `ui.inspect` is
  // answered at the end of one.
  void frames(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) (void)call("ui.inspect");
  }

  // Saves the session over `file`; the text written.
  std::string save_and_read(const std::filesystem::path& file) {
    ok("session.save_as", {{"path", file.string()}, {"replace", true}});
    return test::read_text(file);
  }

  // `jq -e` of a filter on the file: true when it printed true.
  bool jq_true(const std::filesystem::path& file, const std::string& filter) {
    auto r = test::run("jq -e " + test::shell_quote(filter) + " " + test::shell_quote(file.string()));
    return r.ok() && r.out == "true\n";
  }

  // A screenshot of the program, read back as RGBA pixels.
  struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    std::size_t index(double x, double y) const {
      return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    }
    std::array<int, 3> at(int x, int y) const {
      const std::size_t i = index(x, y);
      return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
    // The colour as 0xRRGGBB.
    unsigned hex(double x, double y) const {
      const std::size_t i = index(x, y);
      return (unsigned{rgba[i]} << 16) | (unsigned{rgba[i + 1]} << 8) | unsigned{rgba[i + 2]};
    }
  };
  Picture screenshot(const std::string& name) {
    const std::filesystem::path file = exports_ / name;
    json r = call("ui.screenshot", {{"path", file.string()}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    Picture p;
    int channels = 0;
    unsigned char* pixels = stbi_load(file.c_str(), &p.width, &p.height, &channels, 4);
    EXPECT_NE(pixels, nullptr) << stbi_failure_reason();
    if (pixels) {
      p.rgba.assign(pixels, pixels + static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
      stbi_image_free(pixels);
    }
    return p;
  }

  test::TempDir tmp_;
  std::filesystem::path exports_;
  Program program_;
  // How SetUp starts the program (file arguments, environment).
  Program::Options start_options_;
  // The outside tools SetUp requires.
  std::vector<std::string> tools_;

 private:
  std::filesystem::path exports_folder_;
};

// A mono 48 kHz source "tone" at "Audio Files/tone.wav", `frames` long.
inline model::Source add_tone_source(model::Session& s, std::uint64_t frames) {
  model::Source src;
  src.id = *s.new_id();
  src.name = "tone";
  src.path = "Audio Files/tone.wav";
  src.channels = 1;
  src.frames = frames;
  src.sample_rate = 48000;
  s.sources.push_back(src);
  return s.sources.back();
}

// A clip "tone" of `source` from the source's start, on the track's first
// playlist.
inline void add_tone_clip(model::Session& s, std::uint64_t track, std::uint64_t source, std::int64_t start,
                          std::int64_t length) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = "tone";
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, 0};
  s.track_by_id(track)->playlists[0].clips.push_back(c);
}

// A second of mono 24-bit 48 kHz audio made by sox `synth 1 <synth>`.
inline bool write_tone(const std::filesystem::path& file, const std::string& synth) {
  return test::run("sox -n -r 48000 -c 1 -b 24 " + test::shell_quote(file.string()) + " synth 1 " + synth).ok();
}

}  // namespace ostrel::e2e
