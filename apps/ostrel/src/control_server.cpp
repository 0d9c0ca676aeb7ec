#include "control_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::app {

using Json = nlohmann::json;
using ui_shell::ControlRequest;
using ui_shell::ControlSender;

namespace {

constexpr std::string_view kTarget = "ostrel::control_server";

struct Shared {
  ControlServerOptions options;
  std::atomic<int> connections{0};
};

// Holds one unit of the connection count for as long as a connection lives.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  ~ConnectionGuard() {
    if (shared_) shared_->connections.fetch_sub(1);
  }
  ConnectionGuard(ConnectionGuard&& o) noexcept : shared_(std::move(o.shared_)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_reply(int fd, const Json& reply) { return write_all(fd, json::to_text(reply) + "\n"); }

Json error_reply(std::string text) {
  Json r = Json::object();
  r["error"] = std::move(text);
  r["ok"] = false;
  return r;
}

bool token_matches(const std::string& expected, const Json& request) {
  if (!request.is_object()) return false;
  auto it = request.find("token");
  if (it == request.end() || !it->is_string()) return false;
  const std::string& given = it->get_ref<const std::string&>();
  if (expected.empty()) return false;
  // Compare without an early exit so timing does not reveal the prefix.
  std::size_t diff = given.size() ^ expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ (i < given.size() ? static_cast<unsigned char>(given[i]) : 0u);
  return diff == 0;
}

enum class LineStatus { Complete, Eof, ReadError, TooLong };

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(8192) {}
  // Reads up to and including the next line feed into `line` (without the
  // line feed and a carriage return before it).
  LineStatus next(std::string& line, int& error) {
    line.clear();
    constexpr std::size_t kLimit = kMaxRequestLine + 1;  // bytes including the line feed
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          return LineStatus::ReadError;
        }
        if (n == 0) return line.empty() ? LineStatus::Eof : strip(line);
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      std::size_t avail = len_ - pos_;
      std::size_t room = kLimit - line.size();
      const void* nl = std::memchr(start, '\n', std::min(avail, room));
      if (nl != nullptr) {
        std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, take);
        pos_ += take;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineStatus::Complete;
      }
      std::size_t take = std::min(avail, room);
      line.append(start, take);
      pos_ += take;
      if (line.size() >= kLimit) return LineStatus::TooLong;
    }
  }

 private:
  static LineStatus strip(std::string&) { return LineStatus::Complete; }
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

void serve_control_connection(ControlSender sender, ConnectionGuard guard, Socket conn, std::shared_ptr<Shared> shared) {
  platform::set_current_thread_name("ostrel-control-conn");
  LineReader reader(conn.fd());
  std::string line;
  for (;;) {
    int err = 0;
    LineStatus st = reader.next(line, err);
    if (st == LineStatus::Eof) return;
    if (st == LineStatus::ReadError) {
      write_reply(conn.fd(), error_reply(platform::os_error_text(err)));
      return;
    }
    if (st == LineStatus::TooLong) {
      write_reply(conn.fd(), error_reply(fmt::format(
                                 "request line longer than {} bytes; closing the connection", kMaxRequestLine)));
      return;
    }
    if (!is_valid_utf8(line)) return;
    if (is_blank_line(line)) continue;
    auto parsed = json::parse(line);
    if (!parsed) {
      if (!write_reply(conn.fd(), error_reply("bad JSON: " + parsed.error().display()))) return;
      continue;
    }
    Json& value = *parsed;
    Json id = nullptr;
    ControlRequest request;
    request.params = std::make_shared<Json>(Json::object());
    if (value.is_object() && !value.empty()) {
      if (auto it = value.find("id"); it != value.end()) id = *it;
      if (auto it = value.find("method"); it != value.end() && it->is_string()) request.method = it->get<std::string>();
      if (auto it = value.find("params"); it != value.end()) *request.params = std::move(*it);
    }
    Json reply;
    if (shared->options.token && !token_matches(*shared->options.token, value)) {
      reply = error_reply("bad or missing control token");
    } else {
      auto channel = ui_shell::ReplyChannel::make();
      request.reply = channel.sender;
      channel.sender = {};
      if (!sender.send(std::move(request))) return;
      if (shared->options.repaint) shared->options.repaint();
      auto outcome = channel.receiver.wait(std::chrono::milliseconds(shared->options.reply_wait_ms), reply);
      if (outcome != ui_shell::ReplyWait::Value) reply = error_reply("timeout");
    }
    if (reply.is_object()) reply["id"] = std::move(id);
    if (!write_reply(conn.fd(), reply)) return;
  }
}

void control_accept_loop(ControlSender sender, Socket listener, std::shared_ptr<Shared> shared) {
  platform::set_current_thread_name("ostrel-control");
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // do not spin while out of resources
      continue;
    }
    Socket conn(fd);
    int before = shared->connections.fetch_add(1);
    if (before >= kMaxControlConnections) {
      shared->connections.fetch_sub(1);
      write_reply(conn.fd(), error_reply("too many control connections"));
      continue;
    }
    ConnectionGuard guard(shared);
    try {
      std::thread(serve_control_connection, sender, std::move(guard), std::move(conn), shared).detach();
    } catch (const std::system_error&) {
      // The connection closes and its unit returns with the unstarted thread's state.
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
    else return false;
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool is_blank_line(std::string_view s) {
  // White space in the Unicode sense: ASCII white space, NEL, NBSP and the
  // Unicode space separators and line/paragraph separators.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool matched = false;
    for (auto seq : multi)
      if (at(seq)) {
        i += seq.size();
        matched = true;
        break;
      }
    if (matched) continue;
    // U+2000 to U+200A
    if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

ui_shell::ControlReceiver start_control_server(std::uint16_t port, ControlServerOptions options,
                                               std::uint16_t* bound_port) {
  auto channel = ui_shell::ControlChannel::make();
  auto fail = [&](std::string text) {
    platform::log_error(kTarget, text);
    channel.sender.reset();
    return std::move(channel.receiver);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(fmt::format("control server failed to bind 127.0.0.1:{}: {}", port, platform::last_os_error_text()));
  Socket listener(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    return fail(fmt::format("control server failed to bind 127.0.0.1:{}: {}", port, platform::last_os_error_text()));
  std::uint16_t actual = port;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) actual = ntohs(addr.sin_port);
  if (bound_port) *bound_port = actual;
  platform::log_info(kTarget, fmt::format("control server listening on 127.0.0.1:{}", actual));
  std::string line = fmt::format("OSTREL_CONTROL_PORT={}\n", actual);
  if (options.announce) {
    options.announce(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  try {
    std::thread(control_accept_loop, channel.sender, std::move(listener), shared).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("control thread failed: {}", e.what()));
  }
  channel.sender.reset();
  return std::move(channel.receiver);
}

}  // namespace ostrel::app
