// The real program under a virtual X server, driven over its control port:
// one start serves the suite (under CTest, where each case runs alone, each
// case starts its own).
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "e2e_support.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

// Cases share one program and one connection through static members, and what one leaves behind,
// such as a selected Click button, is there for the next. Setup records why it could not start
// instead of asserting, and SetUp turns that record into a skip or a failure for each case.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ostrel::test::have_tool("xvfb-run")) {
      skip_reason_ = "xvfb-run is not installed";
      return;
    }
    // The process id keeps the folders of cases running side by side in separate processes apart;
    // one left by an earlier process with the same id is cleared first.
    dir_ = fs::temp_directory_path() / ("ostrel-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    program_ = new Program();
    // Empty text means the port was announced. After a failure main_ stays null and port_ 0, and
    // SetUp reports the text before either is used.
    setup_error_ = program_->start(dir_, dir_ / "config");
    if (!setup_error_.empty()) return;
    port_ = program_->port();
    main_ = new Conn(port_);
  }

  static void TearDownTestSuite() {
    delete main_;
    main_ = nullptr;
    delete program_;  // kills whatever is left
    program_ = nullptr;
    std::error_code ec;
    // dir_ is empty when the suite was skipped before a folder was chosen. With an error code, a
    // removal that fails does not throw out of the teardown.
    if (!dir_.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    // This has to come first: after a skip setup_error_ is empty too and main_ is null, so the
    // last check here would report a failure.
    if (!skip_reason_.empty()) OSTREL_SKIP_WITHOUT_ORACLE(skip_reason_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(main_ && main_->ok());
  }

  static std::string stderr_text() { return program_->stderr_text(); }

  // One request on the main connection; the parsed reply.
  static json call(const std::string& method, json params = json::object(), json id = 1) {
    // dump() without an indent writes one line and escapes line breaks inside strings, so the
    // newline added below is the only one and ends the request.
    json req = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_TRUE(main_->send(req.dump() + "\n"));
    // The next line is taken as the answer and its id is not compared. A case that sends on main_
    // itself must read all its replies before it uses call again, or the answers shift by one.
    auto line = main_->line(30s);
    EXPECT_TRUE(line.has_value()) << "no reply to " << method;
    // Without a reply the result is a null value; looking up "ok" in it gives null, which is not
    // equal to true, so the caller's own check fails as well.
    return line ? json::parse(*line) : json();
  }
  // A command travels inside the method "command" with params of its own: command("track.new",
  // {{"name", "Drums"}}) sends
  // {"id":1,"method":"command","params":{"command":"track.new","params":{"name":"Drums"}}}.
  static json command(const std::string& id, json params = json::object()) {
    return call("command", {{"command", id}, {"params", std::move(params)}});
  }

  // Static because gtest builds a new fixture object for each case, while the suite's setup and
  // teardown run without one.
  static inline Program* program_ = nullptr;
  static inline Conn* main_ = nullptr;
  static inline int port_ = 0;
  static inline fs::path dir_;
  static inline std::string skip_reason_;
  static inline std::string setup_error_;
};

TEST_F(ProgramTest, ListsEngineAndUiCommands) {
  json r = call("engine.commands");
  ASSERT_EQ(r["ok"], true) << r.dump();
  bool history = false, ui_set = false;
  for (const auto& row : r["result"]) {
    if (row["id"] == "engine.history") history = true;
    if (row["id"] == "ui.set") {
      ui_set = true;
      // The params column is a text that holds JSON, not an object.
      EXPECT_EQ(row["params"], "{}");
      EXPECT_EQ(row["enabled"], true);
      EXPECT_TRUE(row["shortcut"].is_null());
    }
  }
  EXPECT_TRUE(history);
  EXPECT_TRUE(ui_set);
  // Upper case on purpose: the ids that come back hold "theme" in lower case, so the filter has to
  // ignore case.
  json filtered = call("engine.commands", {{"filter", "THEME"}});
  ASSERT_EQ(filtered["ok"], true);
  // Without this an empty result would pass the loop below unchecked.
  ASSERT_GE(filtered["result"].size(), 1u);
  for (const auto& row : filtered["result"]) EXPECT_NE(row["id"].get<std::string>().find("theme"), std::string::npos);
}

TEST_F(ProgramTest, CommandChangesSessionAndUndoRestoresIt) {
  json before = command("engine.history");
  ASSERT_EQ(before["ok"], true) << before.dump();
  json added = command("track.new", {{"name", "Drums"}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  json history = command("engine.history");
  ASSERT_EQ(history["ok"], true);
  // Counted from the list read at the start, since earlier cases may have left steps of their own:
  // with none before, the list goes from 0 to 1 and back to 0.
  ASSERT_EQ(history["result"]["undo"].size(), before["result"]["undo"].size() + 1) << history.dump();
  json undo = command("edit.undo");
  ASSERT_EQ(undo["ok"], true) << undo.dump();
  EXPECT_EQ(command("engine.history")["result"]["undo"], before["result"]["undo"]);
}

TEST_F(ProgramTest, FailedCommandGivesExactErrorAndStatusLine) {
  json r = command("no.such.command");
  // The whole object is compared, so an extra field fails too; the id is call's default of 1.
  EXPECT_EQ(r, json::parse(R"({"error":"unknown command `no.such.command`","id":1,"ok":false})"));
  // The status line is read before the next bad request, so the text can only come from the failed
  // command.
  json ui = call("ui.inspect");
  EXPECT_EQ(ui["result"]["status"], "unknown command `no.such.command`");
  json m = call("UI.inspect");
  EXPECT_EQ(m["error"], "unknown method `UI.inspect`");
}

TEST_F(ProgramTest, BadJsonIsAnsweredWithoutIdAndKeepsTheConnection) {
  // The text stops after a key, so the parser reaches the end of the line inside the object.
  ASSERT_TRUE(main_->send("{\"id\":7,\"method\"\n"));
  auto eof = main_->line(10s);
  ASSERT_TRUE(eof.has_value());
  json e = json::parse(*eof);
  EXPECT_EQ(e["ok"], false);
  // The line did hold an id, 7, but a request that cannot be parsed is answered without one.
  EXPECT_FALSE(e.contains("id"));
  // rfind with position 0 tests the start of the text only, which leaves the rest of the parser's
  // message open.
  EXPECT_EQ(e["error"].get<std::string>().rfind("bad JSON: EOF while parsing", 0), 0u) << *eof;
  ASSERT_TRUE(main_->send("{\"id\":7} x\n"));
  auto trailing = main_->line(10s);
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(json::parse(*trailing)["error"].get<std::string>().rfind("bad JSON: trailing characters at line 1 column", 0), 0u)
      << *trailing;
  ASSERT_TRUE(main_->send("   \n"));  // no reply to a blank line
  // Had the blank line been answered, call would read that answer here and the comparison would
  // fail.
  EXPECT_EQ(call("app.nothing")["error"], "unknown method `app.nothing`");
}

TEST_F(ProgramTest, PipelinedRequestsAndMissingIds) {
  // Three requests in one write, the second ended by CR LF; the replies are expected in the order
  // of the requests.
  ASSERT_TRUE(main_->send("{\"id\":\"a\",\"method\":\"app.nothing\"}\n{\"method\":\"ui.inspect\"}\r\n[1,2]\n"));
  auto first = main_->line(10s), second = main_->line(10s), third = main_->line(10s);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(json::parse(*first)["id"], "a");
  json s = json::parse(*second);
  EXPECT_TRUE(s.contains("id") && s["id"].is_null());
  EXPECT_EQ(s["ok"], true);
  // An array is valid JSON, so this is no parse error: it counts as a request with an empty method
  // name and a null id.
  EXPECT_EQ(*third, R"({"error":"unknown method ``","id":null,"ok":false})");
}

// With every connection in use, a new client is served and the connection
// idle longest is closed to make room; the others stay.
// Shared decision: the longest-idle connection without a partial line makes room for a new one.
TEST_F(ProgramTest, SeventeenthConnectionClosesTheOneIdleLongest) {
  std::vector<Conn> extra;
  for (int i = 0; i < 15; ++i) {  // the main connection is the 16th
    extra.emplace_back(port_);
    ASSERT_TRUE(extra.back().ok());
    ASSERT_TRUE(extra.back().send("{\"id\":1,\"method\":\"app.nothing\"}\n"));
    ASSERT_TRUE(extra.back().line(10s).has_value());  // admitted and served
    std::this_thread::sleep_for(5ms);  // each is idle a little less long than the one before
  }
  // Without this request the main connection, last used before the fifteen others, would be the
  // one idle longest and would be closed in place of extra.front().
  ASSERT_EQ(call("ui.inspect")["ok"], true);  // the main connection is the most recently active
  Conn newcomer(port_);
  ASSERT_TRUE(newcomer.ok());
  ASSERT_TRUE(newcomer.send("{\"id\":2,\"method\":\"app.nothing\"}\n"));
  auto served = newcomer.line(10s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(json::parse(*served).contains("id")) << *served;
  // The farewell line carries no id, as it answers no request.
  EXPECT_EQ(extra.front().line(10s),
            R"({"error":"closed: this idle control connection made room for a new one","ok":false})");
  EXPECT_TRUE(extra.front().closed_by_peer());
  // The next in line by idle time is still served, so one newcomer costs one connection and no
  // more.
  ASSERT_TRUE(extra[1].send("{\"id\":3,\"method\":\"app.nothing\"}\n"));
  EXPECT_TRUE(extra[1].line(10s).has_value());
  EXPECT_EQ(call("ui.inspect")["ok"], true);
}

TEST_F(ProgramTest, InspectsTheUi) {
  json r = call("ui.inspect");
  ASSERT_EQ(r["ok"], true);
  const json& ui = r["result"];
  for (const char* key : {"ui", "window_size", "playing", "position", "dialog", "frame_ms", "audio_device", "status",
                          "edit_layout"})
    EXPECT_TRUE(ui.contains(key)) << key;
  EXPECT_EQ(ui["window_size"], json::parse("[1600.0,1000.0]"));
  EXPECT_EQ(ui["playing"], false);
  // Program adds --no-audio unless its options ask for audio, so no device is open.
  EXPECT_TRUE(ui["audio_device"].is_null());
  EXPECT_EQ(ui["ui"]["show_transport"], false);
}

TEST_F(ProgramTest, SyntheticClickPressesTheClickButton) {
  // Aimed through the widgets list: the toolbar's Click (metronome) button.
  // The toolbar draws without a session.
  const auto click_widget = [] {
    // Stays null when the list has no such button, which callers test with is_object().
    json found;
    // Kept in a local: a range-for over a part of the temporary reply would
    // read it after it is gone.
    const json reply = call("ui.inspect", {{"widgets", true}});
    for (const auto& w : reply["result"]["widgets"])
      if (w["label"] == "Click") found = w;
    return found;
  };
  json before;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The list may not hold the button yet just after the start, so it is asked for again for up to
  // 30 s.
  while (!before.is_object() && std::chrono::steady_clock::now() < deadline) {
    before = click_widget();
    if (!before.is_object()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(before.is_object()) << "no Click button in the widgets list";
  const auto& rect = before["rect"];
  // The centre of the rectangle, from its two corners: [10, 20, 50, 40] gives x = 30 and y = 30.
  const double x = (rect[0].get<double>() + rect[2].get<double>()) / 2;
  const double y = (rect[1].get<double>() + rect[3].get<double>()) / 2;
  json r = call("ui.click", {{"x", x}, {"y", y}});
  // The reply shows only that the click was accepted; its effect is polled for below, in up to 100
  // rounds 20 ms apart.
  ASSERT_EQ(r, json::parse(R"({"id":1,"ok":true,"result":{}})"));
  bool toggled = false;
  for (int i = 0; i < 100 && !toggled; ++i) {
    const json now = click_widget();
    // Compared with the state before the click, so the case holds whether the button started
    // selected or not.
    toggled = now.is_object() && now["selected"] != before["selected"];
    if (!toggled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(toggled) << "the click did not reach the Click button";
  EXPECT_EQ(call("ui.key", {{"key", "F36"}})["error"], "unknown key `F36`");
  EXPECT_EQ(call("ui.zoom", {{"factor", 0}})["error"], "ui.zoom needs a positive factor (> 1 zooms in)");
}

TEST_F(ProgramTest, ScreenshotIsAPngOfTheWindowSize) {
  json r = call("ui.screenshot");
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto png = ostrel::model::base64_decode(r["result"]["png_base64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  int w = 0, h = 0, channels = 0;
  // The 4 asks for four channels per pixel whatever the file holds; the width and height come from
  // the PNG itself and are checked apart from those the reply states.
  unsigned char* pixels = stbi_load_from_memory(png->data(), static_cast<int>(png->size()), &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 1600);
  EXPECT_EQ(h, 1000);
  EXPECT_EQ(r["result"]["width"], 1600);
  EXPECT_EQ(r["result"]["height"], 1000);
  stbi_image_free(pixels);

  // Without the control token a file goes only where the folder policy lets
  // requests write: here the settings folder's Exports.
  fs::create_directories(dir_ / "config" / "Exports");
  const fs::path file = dir_ / "config" / "Exports" / "shot.png";
  json saved = call("ui.screenshot", {{"path", file.string()}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_GT(fs::file_size(file), 1000u);
  EXPECT_EQ(call("ui.screenshot", {{"path", "relative.png"}})["error"], "screenshot path must be absolute: relative.png");

  const fs::path outside = dir_ / "not-yours.png";
  // The file exists beforehand with known text, so a refusal that came only after writing would
  // show.
  ostrel::test::write_text(outside, "keep");
  json refused = call("ui.screenshot", {{"path", outside.string()}});
  EXPECT_EQ(refused["error"], "automation path rejected: outside the write root " +
                                  (dir_ / "config" / "Exports").string() + ": " + outside.string());
  EXPECT_EQ(ostrel::test::read_text(outside), "keep");
}

TEST_F(ProgramTest, WhatABrowserSendsRunsNothing) {
  const auto transport_shown = [] { return call("ui.inspect")["result"]["ui"]["show_transport"]; };
  const json before = transport_shown();
  // A complete request in its own right: it would run if the server went on reading lines after
  // the HTTP headers.
  const std::string body = R"({"id":1,"method":"command","params":{"command":"window.transport"}})";
  for (const std::string& text :
       {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body +
            "\n"}) {
    Conn browser(port_);
    ASSERT_TRUE(browser.send(text));
    EXPECT_EQ(browser.line(3s), std::nullopt);
    // Silence alone could also be a slow answer; the connection must have been closed.
    EXPECT_TRUE(browser.closed_by_peer());
  }
  EXPECT_EQ(transport_shown(), before) << "the request in the POST body ran";
}

TEST_F(ProgramTest, ControlClientTool) {
  if (::access(ostrel::test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
  // The single quotes carry the JSON through the shell that popen starts as one argument.
  std::string cmd = std::string("/usr/bin/python3 ") + OSTREL_CTL + " --raw --port " + std::to_string(port_) +
                    " command '{\"command\":\"engine.history\"}'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The tool's whole standard output has to be one JSON value; any other text beside it makes
  // parse throw and fails the case.
  json reply = json::parse(out);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["result"].contains("undo"));
}

// Last in the suite: the program is gone afterwards.
TEST_F(ProgramTest, QuitsCleanlyAndLeavesItsLog) {
  // Puts the warning looked for below into the log, also when this case runs alone.
  EXPECT_EQ(command("no.such.command")["ok"], false);
  json r = call("app.quit");
  EXPECT_EQ(r["ok"], true);
  // The child is xvfb-run, which ends with the program's own status. wait_exit then ends what is
  // left of the group, X server included.
  auto status = program_->child().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  EXPECT_EQ(*status, 0) << stderr_text();
  const std::string log = ostrel::test::read_text(dir_ / "config" / "logs" / "ostrel.log");
  // The program's version is part of the pattern, so this line has to change along with it.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  \[main\] ostrel: Ostrel 0\.12\.1 \(linux x86_64\)\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // The program was started with --control 0, so the log must name the port it really got, the
  // same one it announced on standard output.
  EXPECT_NE(log.find("] ostrel::control_server: control server listening on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
  EXPECT_NE(log.find("WARN  [main] ostrel_ui_shell: no.such.command: unknown command `no.such.command`"),
            std::string::npos)
      << log;
  // The settings folder was created empty, so the program itself wrote this file.
  EXPECT_TRUE(fs::exists(dir_ / "config" / "ui.json"));
}

}  // namespace
}  // namespace e2e_test
