#include "control_server.hpp"
#include "line_conn.hpp"
#include "request_budget.hpp"

#include "ostrel/json/reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace control_server_test {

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
        ++received_;
        if (req->method == "size") {
          req->reply.send(json{{"ok", true}, {"result", req->parameters().get_ref<const std::string&>().size()}});
          continue;
        }
        if (req->method == "big") {  // a reply of that many bytes
          const std::size_t n = req->parameters().is_number_unsigned() ? req->parameters().get<std::size_t>() : 0;
          req->reply.send(json{{"ok", true}, {"result", std::string(n, 'r')}});
          continue;
        }
        if (req->method == "authority") {
          req->reply.send(json{{"ok", true}, {"result", {{"full", req->full_authority}}}});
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
  std::atomic<int> received_{0};  // requests that reached the stand-in UI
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

// The request object's own level does not count against the nesting limit:
// parameters nest as deep as the same value in a file (a dock layout sent
// with ui.set as ui.json holds it).
TEST_F(ServerTest, ParametersNestAsDeepAsOnTheirOwn) {
  start();
  Client c(port_);
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  c.send("{\"method\":\"m\",\"params\":" + nested(127) + "}\n");
  const auto echoed = c.line();
  ASSERT_TRUE(echoed);
  const json reply = json::parse(*echoed);
  EXPECT_EQ(reply["ok"], true) << *echoed;
  EXPECT_EQ(reply["result"]["params"].dump(), nested(127));
  c.send("{\"method\":\"m\",\"params\":" + nested(128) + "}\n");
  EXPECT_EQ(c.line(), R"({"error":"bad JSON: recursion limit exceeded at line 1 column 151","ok":false})");
  EXPECT_EQ(received_, 1);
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

  // Shared decision: a request line that is not valid UTF-8 gets an error reply before the connection closes.
  Client bad(port_);
  bad.send("{\"id\":\"\xff\"}\n");
  EXPECT_EQ(bad.line(), R"({"error":"request line is not valid UTF-8; closing the connection","ok":false})");
  EXPECT_TRUE(bad.closed_by_peer());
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

// Decision (control server): a request carrying the token acts with the user's full file authority.
TEST_F(ServerTest, TokenIsRequiredWhenSetAndGivesFullFileAuthority) {
  ControlServerOptions o;
  o.token = "s3cret";
  start(std::move(o));
  Client c(port_);
  c.send("{\"id\":1,\"method\":\"m\"}\n{\"id\":2,\"method\":\"m\",\"token\":\"s3cre\"}\n");
  EXPECT_EQ(c.line(), R"({"error":"bad or missing control token","id":1,"ok":false})");
  EXPECT_EQ(c.line(), R"({"error":"bad or missing control token","id":2,"ok":false})");
  c.send("{\"id\":3,\"method\":\"m\",\"token\":\"s3cret\"}\n");
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":{"method":"m","params":{}}})");
  c.send("{\"id\":4,\"method\":\"authority\",\"token\":\"s3cret\"}\n");
  EXPECT_EQ(c.line(), R"({"id":4,"ok":true,"result":{"full":true}})");
}

// Decision (control server): without a token, requests run under the folder policy.
TEST_F(ServerTest, WithoutATokenRequestsRunUnderThePolicy) {
  start();
  Client c(port_);
  c.send("{\"id\":1,\"method\":\"authority\",\"token\":\"anything\"}\n");
  EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":{"full":false}})");
}

// Decision (control server): a connection whose first line looks like HTTP is closed unrun.
TEST_F(ServerTest, WhatABrowserSendsNeverRuns) {
  start();
  const char* first_lines[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      // A form or fetch POST whose body is a request line.
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n{\"method\":\"m\"}\n",
      "Host: 127.0.0.1\r\n{\"method\":\"m\"}\n",
      "OPTIONS * HTTP/1.1\r\n\r\n{\"method\":\"m\"}\n",
  };
  for (const char* text : first_lines) {
    Client c(port_);
    c.send(text);
    EXPECT_EQ(c.line(2s), std::nullopt) << text;
    EXPECT_TRUE(c.closed_by_peer()) << text;
  }
  EXPECT_EQ(received_, 0);
  // A JSON first line is served as ever.
  Client ok(port_);
  ok.send("\n{\"id\":1,\"method\":\"m\"}\n");
  EXPECT_EQ(ok.line(), R"({"id":1,"ok":true,"result":{"method":"m","params":{}}})");
}

// Decision (control server): a connection whose first line looks like HTTP is closed unrun.
TEST(ControlLines, HttpLooks) {
  for (const char* http : {"GET / HTTP/1.1", "POST / HTTP/1.0", "PUT /a", "Host: x", "host:x", "Content-Type: text/plain",
                           "get /index.html HTTP/1.1", "BREW /pot HTTP/1.1"})
    EXPECT_TRUE(looks_like_http(http)) << http;
  for (const char* json_line : {"{\"method\":\"m\"}", "[1,2]", "\"GET / HTTP/1.1\"", "true", "null ", "12", "-1",
                                "  {\"a\":1}", "", "GET"})
    EXPECT_FALSE(looks_like_http(json_line)) << json_line;
}

// Shared decision: a started request line must be finished within the line time-out (30 s in the program).
TEST_F(ServerTest, UnfinishedLinesAreClosedAfterTheLineTimeOutIdleOnesStay) {
  ControlServerOptions o;
  o.line_timeout_ms = 400;
  start(std::move(o));
  Client idle(port_);
  Client stalled(port_);
  Client dripping(port_);
  stalled.send("{\"id\":1");
  const auto t0 = std::chrono::steady_clock::now();
  std::thread drip([&] {
    // A byte every 100 ms: the line grows, but never ends.
    for (int i = 0; i < 12 && dripping.send(" "); ++i) std::this_thread::sleep_for(100ms);
  });
  const std::string closing = R"({"error":"request line not finished within 0.4 s; closing the connection","ok":false})";
  EXPECT_EQ(stalled.line(3s), closing);
  EXPECT_EQ(dripping.line(3s), closing);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  drip.join();
  EXPECT_TRUE(stalled.closed_by_peer());
  std::this_thread::sleep_for(200ms);
  idle.send("{\"id\":2,\"method\":\"m\"}\n");
  EXPECT_EQ(idle.line(), R"({"id":2,"ok":true,"result":{"method":"m","params":{}}})");
}

// Shared decision: a started request line must be finished within the line time-out (30 s in the program).
TEST_F(ServerTest, SixteenDrippingConnectionsDoNotLockOthersOut) {
  ControlServerOptions o;
  o.line_timeout_ms = 500;
  start(std::move(o));
  std::vector<std::unique_ptr<Client>> drippers;
  for (int i = 0; i < kMaxControlConnections; ++i) {
    drippers.push_back(std::make_unique<Client>(port_));
    drippers.back()->send("{");
  }
  std::this_thread::sleep_for(100ms);
  {
    Client refused(port_);
    EXPECT_EQ(refused.line(), R"({"error":"too many control connections","ok":false})");
  }
  std::this_thread::sleep_for(700ms);
  Client served(port_);
  served.send("{\"id\":1,\"method\":\"m\"}\n");
  EXPECT_EQ(served.line(), R"({"id":1,"ok":true,"result":{"method":"m","params":{}}})");
}

// Idle connections once held every slot; now the one idle longest makes
// room, while connections in the middle of a line or of a request stay.
// Shared decision: the longest-idle connection without a partial line makes room for a new one.
TEST_F(ServerTest, TheConnectionIdleLongestMakesRoomAndActiveOnesStay) {
  ControlServerOptions o;
  o.reply_wait_ms = 3000;
  start(std::move(o));
  const std::string closed = R"({"error":"closed: this idle control connection made room for a new one","ok":false})";
  auto round_trip = [](Client& c, int id) {
    c.send("{\"id\":" + std::to_string(id) + ",\"method\":\"m\"}\n");
    return c.line() == "{\"id\":" + std::to_string(id) + R"(,"ok":true,"result":{"method":"m","params":{}}})";
  };
  Client mid_line(port_);
  mid_line.send("{\"id\":\"a\",");  // a line begun and not finished
  Client waiting(port_);
  waiting.send("{\"id\":\"w\",\"method\":\"ignore\"}\n");  // a request that runs until its time-out
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kMaxControlConnections - 2; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(round_trip(*idle.back(), i));
    std::this_thread::sleep_for(5ms);  // each is idle a little less long than the one before
  }

  Client first(port_);
  EXPECT_TRUE(round_trip(first, 100));
  EXPECT_EQ(idle[0]->line(), closed);
  EXPECT_TRUE(idle[0]->closed_by_peer());
  EXPECT_TRUE(round_trip(*idle[1], 101));  // now the most recently active

  Client second(port_);
  EXPECT_TRUE(round_trip(second, 102));
  EXPECT_EQ(idle[2]->line(), closed);
  EXPECT_TRUE(round_trip(*idle[1], 103));

  mid_line.send("\"method\":\"m\"}\n");
  EXPECT_EQ(mid_line.line(), R"({"id":"a","ok":true,"result":{"method":"m","params":{}}})");
  EXPECT_EQ(waiting.line(), R"({"error":"timeout","id":"w","ok":false})");
}

// A client that sends requests and never reads the replies, with a small
// receive window so that the server's side fills soon.
class NonReader {
 public:
  explicit NonReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  NonReader(const NonReader&) = delete;
  ~NonReader() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Requests whose replies are far more than the server and this socket
  // can hold; the requests themselves fit the server's input.
  bool flood() {
    std::string text;
    for (int i = 0; i < 32; ++i) text += "{\"id\":" + std::to_string(i) + ",\"method\":\"big\",\"params\":65536}\n";
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Whether the server has closed the connection, looked at without reading
  // (reading would make room for the server's next write).
  bool closed() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sixteen clients that pipeline requests and never read once held every
// connection, each thread blocked in its write for ever. Now a connection
// waiting for its client to take a reply makes room for a new one at once,
// and is closed when the reply is not taken within the write time-out.
// Shared decision: the longest-idle connection without a partial line makes room for a new one.
TEST_F(ServerTest, ClientsThatNeverReadAreClosedAfterTheWriteTimeOut) {
  ControlServerOptions o;
  o.write_timeout_ms = 3000;
  start(std::move(o));
  std::vector<std::unique_ptr<NonReader>> clients;
  for (int i = 0; i < kMaxControlConnections; ++i) {
    clients.push_back(std::make_unique<NonReader>(port_));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->flood());
  }
  // Every connection's thread now waits for its client to read.
  for (int seen = -1; seen != received_;) {
    seen = received_;
    std::this_thread::sleep_for(300ms);
  }
  const auto stuck = std::chrono::steady_clock::now();
  ASSERT_LT(received_, 16 * 32) << "the replies were expected to fill the clients' side";

  Client next(port_);
  next.send("{\"id\":1,\"method\":\"m\"}\n");
  EXPECT_EQ(next.line(10s), R"({"id":1,"ok":true,"result":{"method":"m","params":{}}})");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_LT(answered - stuck, 2s) << "a connection blocked on its writes made room at once";
  auto closed = [&] {
    return std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->closed(); });
  };
  EXPECT_LE(closed(), 1) << "before the write time-out only the one that made room is closed";

  while (closed() < kMaxControlConnections && std::chrono::steady_clock::now() - stuck < 8s)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closed(), kMaxControlConnections);
  EXPECT_GE(std::chrono::steady_clock::now() - stuck, 1500ms) << "closed at the write time-out, not before";
  // The new client stays served.
  next.send("{\"id\":2,\"method\":\"m\"}\n");
  EXPECT_EQ(next.line(), R"({"id":2,"ok":true,"result":{"method":"m","params":{}}})");
}

// A repeated key once ran the last of its values ("method" twice ran the
// second); the sender's meaning is unknown, so nothing runs.
TEST_F(ServerTest, RequestsWithARepeatedTopLevelKeyRunNothing) {
  start();
  Client c(port_);
  c.send(R"({"id":1,"method":"m","method":"app.quit"})" "\n");
  EXPECT_EQ(c.line(), R"({"error":"bad request: the key `method` appears more than once","id":1,"ok":false})");
  c.send(R"({"method":"m","me\u0074hod":"m"})" "\n");  // the same key, spelled another way
  EXPECT_EQ(c.line(), R"({"error":"bad request: the key `method` appears more than once","id":null,"ok":false})");
  c.send(R"({"id":1,"method":"m","id":2})" "\n");
  EXPECT_EQ(c.line(), R"({"error":"bad request: the key `id` appears more than once","id":null,"ok":false})");
  EXPECT_EQ(received_, 0);
  // Inside the parameters, repeats are the command's own business.
  c.send(R"({"id":3,"method":"m","params":{"a":1,"a":2}})" "\n");
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":{"method":"m","params":{"a":2}}})");
}

// A line of `n` bytes: a JSON array of empty objects, the costliest text to parse.
std::string empty_objects(std::size_t n) {
  std::string s = "[";
  while (s.size() + 4 < n) s += "{},";
  s += "{}]";
  return s;
}

TEST_F(ServerTest, LinesBeyondTheMemoryBudgetAreRefusedBeforeParsing) {
  ControlServerOptions o;
  o.memory_budget = 1 << 20;
  start(std::move(o));
  const std::string budget = R"({"error":"request refused: it would exceed the control server's memory budget of 1048576 bytes","ok":false})";
  Client c(port_);
  // Text that fits, but whose parsed form would not.
  c.send(empty_objects(20000) + "\n");
  EXPECT_EQ(c.line(), budget);
  // Text that does not fit at all: refused while it is still arriving.
  std::string big = "{\"params\":\"" + std::string(3 << 20, 'a') + "\"}\n";
  std::thread writer([&] { c.send(big); });
  EXPECT_EQ(c.line(10s), budget);
  writer.join();
  // The connection and the budget are free again.
  c.send("{\"id\":1,\"method\":\"m\",\"params\":\"" + std::string(150000, 'b') + "\"}\n");
  auto reply = c.line();
  ASSERT_TRUE(reply);
  json r = json::parse(*reply);
  ASSERT_TRUE(r["result"]["params"].is_string()) << reply->substr(0, 300);
  EXPECT_EQ(r["result"]["params"].get<std::string>().size(), 150000u);
  EXPECT_EQ(received_, 1);
}

// The address space this process has mapped.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// In a child process: a server whose budget does not stop an 80 MB line but
// whose address space does; exits 0 when that connection alone failed.
[[noreturn]] void run_out_of_memory() {
  ControlServerOptions o;
  o.announce = [](std::string_view) {};
  o.memory_budget = std::size_t{4} << 30;
  std::uint16_t port = 0;
  auto rx = start_control_server(0, std::move(o), &port);
  std::thread ui([&] {
    for (;;)
      if (auto req = rx.recv_for(20ms)) req->reply.send(json{{"ok", true}, {"result", req->method}});
  });
  const std::string line = "{\"params\":\"" + std::string(std::size_t{80} << 20, 'x') + "\"}\n";
  // Room for what runs now and a little more, not for the line.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = mapped_bytes() + (std::size_t{96} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  bool ok = true;
  {
    Conn big(port);
    std::thread writer([&] { big.send(line); });
    ok = big.line(30s) ==
         R"({"error":"the control server ran out of memory for this request; closing the connection","ok":false})";
    big.shutdown_write();
    writer.join();
  }
  Conn next(port);
  next.send("{\"id\":1,\"method\":\"still-here\"}\n");
  ok = ok && next.line(10s) == R"({"id":1,"ok":true,"result":"still-here"})";
  std::_Exit(ok ? 0 : 1);
}

TEST(ControlServerMemory, RunningOutOfMemoryClosesOnlyThatConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_memory(), ::testing::ExitedWithCode(0), "");
}

TEST(RequestBudget, SharesAndEstimates) {
  auto budget = std::make_shared<RequestBudget>(1000);
  BudgetShare a(budget), b(budget);
  EXPECT_TRUE(a.resize(600));
  EXPECT_FALSE(b.resize(500));
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.resize(400));
  EXPECT_TRUE(a.resize(100));  // shrinking gives back
  EXPECT_EQ(budget->in_use(), 500u);
  { BudgetShare moved = std::move(a); }
  EXPECT_EQ(budget->in_use(), 400u);
  EXPECT_FALSE(b.resize(std::numeric_limits<std::size_t>::max()));

  // The estimate covers what parsing really costs: about 28 times the text
  // for empty objects, about the text for one long string.
  const std::string objects = empty_objects(30000);
  EXPECT_GE(estimate_parsed_bytes(objects), 28 * objects.size());
  const std::string base64 = "{\"method\":\"m\",\"params\":{\"data\":\"" + std::string(100000, 'Q') + "\"}}";
  EXPECT_GE(estimate_parsed_bytes(base64), base64.size());
  EXPECT_LE(estimate_parsed_bytes(base64), 2 * base64.size() + 4096);
  // Brackets inside strings are text, not structure.
  EXPECT_EQ(estimate_parsed_bytes("[\"{,[:\"]"), estimate_parsed_bytes("[\"abcd\"]"));
}

TEST_F(ServerTest, TheLongestLineFitsTheBudget) {
  start();
  Client c(port_);
  const std::string head = "{\"method\":\"size\",\"params\":\"", tail = "\"}";
  const std::size_t text = kMaxRequestLine - head.size() - tail.size();
  std::string line = head + std::string(text, 'Q') + tail + "\n";
  ASSERT_EQ(line.size(), kMaxRequestLine + 1);
  std::thread writer([&] { c.send(line); });
  EXPECT_EQ(c.line(60s), R"({"id":null,"ok":true,"result":)" + std::to_string(text) + "}");
  writer.join();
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

// Shared decision: a request line that is not valid UTF-8 gets an error reply before the connection closes.
TEST(ControlLines, BlankAndUtf8) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\r\xc2\xa0\xe3\x80\x80"));
  EXPECT_FALSE(is_blank_line(" x "));
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace control_server_test
