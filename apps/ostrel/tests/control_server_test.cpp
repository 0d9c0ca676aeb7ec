#include "control_server.hpp"
#include "line_conn.hpp"

#include "ostrel/json/reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ostrel::app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A connection that must succeed, with a shorter wait for lines.
class Client : public Conn {
 public:
  explicit Client(std::uint16_t port) : Conn(port) { EXPECT_TRUE(ok()); }
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) { return Conn::line(timeout); }
};

// A server with a stand-in UI thread that echoes each request back as
// {"ok":true,"result":{"method":..,"params":..}}; methods named "drop" are
// dropped unanswered, "ignore" never answered.
class ServerTest : public ::testing::Test {
 protected:
  void start(ControlServerOptions options = {}) {
    options.announce = [this](std::string_view line) { announced_ = std::string(line); };
    if (options.reply_wait_ms == kReplyWaitSeconds * 1000) options.reply_wait_ms = 2000;
    auto rx = start_control_server(0, std::move(options), &port_);
    ui_ = std::thread([this, rx = std::move(rx)]() mutable {
      std::vector<ostrel::ui_shell::ControlRequest> ignored;
      while (!stop_) {
        auto req = rx.recv_for(20ms);
        if (!req) continue;
        if (req->method == "drop") continue;
        if (req->method == "ignore") {
          ignored.push_back(std::move(*req));
          continue;
        }
        req->reply.send(json{{"ok", true}, {"result", {{"method", req->method}, {"params", req->parameters()}}}});
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (ui_.joinable()) ui_.join();
  }
  std::uint16_t port_ = 0;
  std::string announced_;
  std::atomic<bool> stop_{false};
  std::thread ui_;
};

TEST_F(ServerTest, AnnouncesThePortAndEchoesIds) {
  start();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(announced_, "OSTREL_CONTROL_PORT=" + std::to_string(port_) + "\n");
  Client c(port_);
  c.send("{\"id\":{\"x\":[1]},\"method\":\"m\",\"params\":null}\r\n{\"method\":\"m\"}\n");
  EXPECT_EQ(c.line(), R"({"id":{"x":[1]},"ok":true,"result":{"method":"m","params":null}})");
  EXPECT_EQ(c.line(), R"({"id":null,"ok":true,"result":{"method":"m","params":{}}})");
  for (const char* odd : {"[1,2]", "\"s\"", "{}"}) {
    c.send(std::string(odd) + "\n");
    EXPECT_EQ(c.line(), R"({"id":null,"ok":true,"result":{"method":"","params":{}}})") << odd;
  }
}

TEST_F(ServerTest, TransportErrors) {
  start();
  Client c(port_);
  c.send("{\"id\":1\n");
  json expected = {{"error", "bad JSON: " + ostrel::json::parse("{\"id\":1").error().display()}, {"ok", false}};
  EXPECT_EQ(c.line(), expected.dump());
  c.send(" \t\xe2\x80\x83 \n{\"id\":2,\"method\":\"m\"}");  // blank line: no reply; last line without a line feed
  c.shutdown_write();
  EXPECT_EQ(c.line(), R"({"id":2,"ok":true,"result":{"method":"m","params":{}}})");
  EXPECT_EQ(c.line(), std::nullopt);

  Client bad(port_);
  bad.send("{\"id\":\"\xff\"}\n");
  EXPECT_EQ(bad.line(), std::nullopt);  // not UTF-8: closed without a reply
}

TEST_F(ServerTest, DroppedAndLateRepliesTimeOut) {
  ControlServerOptions o;
  o.reply_wait_ms = 300;
  start(std::move(o));
  Client c(port_);
  auto t0 = std::chrono::steady_clock::now();
  c.send("{\"id\":1,\"method\":\"drop\"}\n");
  EXPECT_EQ(c.line(), R"({"error":"timeout","id":1,"ok":false})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);  // at once, not after the wait
  c.send("{\"id\":2,\"method\":\"ignore\"}\n");
  EXPECT_EQ(c.line(), R"({"error":"timeout","id":2,"ok":false})");
  c.send("{\"id\":3,\"method\":\"m\"}\n");
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":{"method":"m","params":{}}})");
}

TEST_F(ServerTest, TokenIsRequiredWhenSet) {
  ControlServerOptions o;
  o.token = "s3cret";
  start(std::move(o));
  Client c(port_);
  c.send("{\"id\":1,\"method\":\"m\"}\n{\"id\":2,\"method\":\"m\",\"token\":\"s3cre\"}\n");
  EXPECT_EQ(c.line(), R"({"error":"bad or missing control token","id":1,"ok":false})");
  EXPECT_EQ(c.line(), R"({"error":"bad or missing control token","id":2,"ok":false})");
  c.send("{\"id\":3,\"method\":\"m\",\"token\":\"s3cret\"}\n");
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":{"method":"m","params":{}}})");
}

TEST_F(ServerTest, OverlongLineClosesTheConnection) {
  start();
  Client c(port_);
  std::string big(kMaxRequestLine + 1, ' ');  // one byte more than a line may hold, no line feed
  std::thread writer([&] { c.send(big); });
  EXPECT_EQ(c.line(30s), R"({"error":"request line longer than 90527064 bytes; closing the connection","ok":false})");
  c.shutdown_write();
  writer.join();
}

TEST(ControlLines, BlankAndUtf8) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\r\xc2\xa0\xe3\x80\x80"));
  EXPECT_FALSE(is_blank_line(" x "));
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
