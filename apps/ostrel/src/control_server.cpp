#include "control_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/platform/heap.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/thread.hpp"
#include "request_budget.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::app {

using Json = nlohmann::json;
using ui_shell::ControlRequest;
using ui_shell::ControlSender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ostrel::control_server";
// A line buffer larger than this is freed after its request rather than kept
// for the next line, and its pages go back to the system.
constexpr std::size_t kKeptLineBuffer = std::size_t{1} << 20;
// Written without building anything, when memory has run out.
constexpr std::string_view kOutOfMemoryReply =
    "{\"error\":\"the control server ran out of memory for this request; closing the connection\",\"ok\":false}\n";
constexpr std::string_view kEvictedReply =
    "{\"error\":\"closed: this idle control connection made room for a new one\",\"ok\":false}\n";
constexpr std::string_view kInternalErrorReply =
    "{\"error\":\"internal error in the control server; closing the connection\",\"ok\":false}\n";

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

// One open connection as the accept loop sees it. `idle` is set only while
// its thread waits for the first byte of a request line with nothing of a
// line read; `stuck` while it waits for the client to take a reply. Only
// such connections are ever closed to admit another.
struct Connection {
  int fd = -1;
  bool idle = false;
  Clock::time_point idle_since{};
  bool stuck = false;
  Clock::time_point stuck_since{};
  bool evicted = false;
  // Set while the thread reads past the rest of a refused line: the refusal
  // is written, nothing more is owed for that line.
  bool skipping = false;
  // Set by the connection's own thread once it has read or written a large
  // line: the heap's free pages go back to the system when it ends.
  bool held_large = false;
};

class ConnectionTable {
 public:
  // Admits a connection on `fd`. At the limit, one is closed for it: the
  // one that has waited longest for its client to read a reply, else the
  // one idle longest (with no bytes waiting); none when every one is busy
  // reading or running a request.
  std::shared_ptr<Connection> admit(int fd) {
    std::lock_guard lock(mutex_);
    if (live_.size() >= static_cast<std::size_t>(kMaxControlConnections)) {
      auto victim = live_.end();
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (!(*it)->stuck) continue;
        if (victim == live_.end() || (*it)->stuck_since < (*victim)->stuck_since) victim = it;
      }
      if (victim == live_.end()) {
        for (auto it = live_.begin(); it != live_.end(); ++it) {
          if (!(*it)->idle || has_bytes_waiting((*it)->fd)) continue;
          if (victim == live_.end() || (*it)->idle_since < (*victim)->idle_since) victim = it;
        }
      }
      // A connection reading past a refused line whose client has finished
      // sending: its thread may still be draining what the system holds of
      // the line (slowly, on a busy machine), but it owes nothing more.
      if (victim == live_.end()) {
        victim = std::find_if(live_.begin(), live_.end(),
                              [](const auto& c) { return c->skipping && client_finished_sending(c->fd); });
        if (victim != live_.end()) {
          (*victim)->evicted = true;
          (*victim)->skipping = false;
          live_.erase(victim);
          auto c = std::make_shared<Connection>();
          c->fd = fd;
          live_.push_back(c);
          return c;
        }
      }
      if (victim == live_.end()) return nullptr;
      Connection& c = **victim;
      c.evicted = true;
      c.idle = false;
      // Wakes its thread: an idle one writes the reason and closes; one
      // whose client reads nothing closes without another word.
      ::shutdown(c.fd, c.stuck ? SHUT_RDWR : SHUT_RD);
      c.stuck = false;
      live_.erase(victim);
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    live_.push_back(c);
    return c;
  }

  // Before the socket closes (an evicted connection has already left).
  void leave(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    std::erase(live_, c);
  }

  // Around the wait for a new request line. `busy` answers false when the
  // connection was closed to admit another meanwhile.
  void idle(Connection& c, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    c.idle = true;
    c.idle_since = since;
  }
  bool busy(Connection& c) {
    std::lock_guard lock(mutex_);
    c.idle = false;
    return !c.evicted;
  }

  // Around each wait for the client to take more of a reply. `unstuck`
  // answers false when the connection was closed to admit another meanwhile.
  void stuck(Connection& c, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    c.stuck_since = since;
    c.stuck = !c.evicted;
  }
  bool unstuck(Connection& c) {
    std::lock_guard lock(mutex_);
    c.stuck = false;
    return !c.evicted;
  }

  // Around reading past a refused line. `skipped` answers false when the
  // connection was closed to admit another meanwhile.
  void skipping(Connection& c) {
    std::lock_guard lock(mutex_);
    c.idle = false;  // its client may still be sending the line
    c.skipping = !c.evicted;
  }
  bool skipped(Connection& c) {
    std::lock_guard lock(mutex_);
    c.skipping = false;
    return !c.evicted;
  }

 private:
  // Bytes of a request waiting to be read. A client that has closed its
  // side leaves none, only the end of the stream: such a connection is idle
  // and goes first, whether or not its thread has come to see the end yet.
  static bool has_bytes_waiting(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    return queued > 0;
  }

  // Whether the client has closed its sending side (what it sent may still
  // wait to be read).
  static bool client_finished_sending(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> live_;
};

struct Shared {
  ControlServerOptions options;
  ConnectionTable connections;
  std::shared_ptr<RequestBudget> budget;
};

// A connection's socket, kept in the table for as long as it is open: the
// table lets go before the socket closes, so an eviction never reaches a
// descriptor that was closed and handed out again.
class ConnectionGuard {
 public:
  ConnectionGuard(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, Socket socket)
      : socket_(std::move(socket)), shared_(std::move(s)), connection_(std::move(c)) {}
  ~ConnectionGuard() {
    if (shared_) shared_->connections.leave(connection_);
  }
  ConnectionGuard(ConnectionGuard&& o) noexcept
      : socket_(std::move(o.socket_)), shared_(std::move(o.shared_)), connection_(std::move(o.connection_)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  Connection& connection() const { return *connection_; }
  int fd() const { return socket_.fd(); }

 private:
  Socket socket_;  // closes after the destructor's body has left the table
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Connection> connection_;
};

// Writes all of `text` by `deadline`, never blocking past it: while the
// client's side is full the thread waits for room with the time left. With a
// table, each such wait marks the connection as stuck (it may be closed to
// admit another). Anything but All: the caller closes the connection;
// Abandoned when the client did not take the reply in time or the
// connection was closed for another meanwhile.
enum class Written { All, Abandoned, Failed };
Written write_all(int fd, std::string_view text, Clock::time_point deadline, ConnectionTable* table = nullptr,
                  Connection* connection = nullptr) {
  std::optional<Clock::time_point> waiting_since;  // the first wait for this text
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Written::Failed;
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return Written::Abandoned;
    if (!waiting_since) waiting_since = now;
    if (table) table->stuck(*connection, *waiting_since);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    const int poll_error = errno;
    if (table && !table->unstuck(*connection)) return Written::Abandoned;
    if (ready < 0 && poll_error != EINTR) return Written::Failed;
  }
  return Written::All;
}

Clock::time_point write_deadline(const ControlServerOptions& options) {
  return Clock::now() + std::chrono::milliseconds(options.write_timeout_ms);
}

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

std::string budget_text(const RequestBudget& budget) {
  return fmt::format("request refused: it would exceed the control server's memory budget of {} bytes",
                     budget.limit());
}

std::string stall_text(int timeout_ms) {
  return fmt::format("request line not finished within {:g} s; closing the connection", timeout_ms / 1000.0);
}

// The first key that a request's top-level object holds twice, read from
// its text (the parsed value keeps only the last); none for a text that is
// not an object.
std::optional<std::string> repeated_top_level_key(std::string_view line) {
  json::TextReader r(line);
  if (r.peek() != json::TextReader::Kind::Object || !r.begin_object("a map")) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) return std::nullopt;
    if (!seen.insert(**key).second) return std::move(**key);
    if (!r.skip_value()) return std::nullopt;
  }
}

// A parsed request's parameters with the budget share that covers them; the
// share goes back, and large freed memory to the system, when the last
// holder (connection or UI thread) lets go.
struct ParsedParams {
  Json value;
  BudgetShare share;
  ~ParsedParams() {
    const bool large = share.held() >= kKeptLineBuffer;
    value = nullptr;
    share.resize(0);
    if (large) platform::return_free_heap_memory();
  }
};

// Reads request lines through an 8192-byte buffer. The line buffer counts
// against the shared budget as it grows; a line must be finished within the
// line time-out of its first byte.
class LineReader {
 public:
  enum class Status { Complete, Eof, ReadError, TooLong, OverBudget, Stalled, Evicted };

  LineReader(int fd, std::shared_ptr<RequestBudget> budget, int timeout_ms, ConnectionTable& table,
             Connection& connection)
      : fd_(fd),
        buf_(8192),
        share_(std::move(budget)),
        timeout_(timeout_ms),
        table_(table),
        connection_(connection) {}

  std::string_view line() const { return line_; }
  // Bytes read from the socket that no line has taken yet.
  bool has_buffered() const { return pos_ < len_; }

  // The next line, without its line feed and a carriage return before it.
  Status next(int& error) {
    line_.clear();
    deadline_.reset();
    constexpr std::size_t kLimit = kMaxRequestLine + 1;  // bytes including the line feed
    for (;;) {
      if (pos_ == len_) {
        Status st = Status::Complete;
        if (!fill(error, st)) {
          if (st == Status::Eof && (deadline_ || !line_.empty())) return Status::Complete;  // last line, no line feed
          return st;
        }
      }
      if (!deadline_) deadline_ = Clock::now() + timeout_;
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const std::size_t room = kLimit - line_.size();
      const void* nl = std::memchr(start, '\n', std::min(avail, room));
      const std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : std::min(avail, room);
      if (!reserve(line_.size() + take)) return Status::OverBudget;
      line_.append(start, take);
      pos_ += take;
      if (nl != nullptr) {
        line_.pop_back();
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        return Status::Complete;
      }
      if (line_.size() >= kLimit) return Status::TooLong;
    }
  }

  // After OverBudget: drops what was kept of the line and reads past the rest
  // of it without keeping anything. Complete when its line feed came.
  Status skip_rest_of_line(int& error) {
    const bool large = line_.capacity() > kKeptLineBuffer;
    free_line();
    if (large) platform::return_free_heap_memory();
    for (;;) {
      if (pos_ == len_) {
        Status st = Status::Complete;
        if (!fill(error, st)) return st;
      }
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      if (const void* nl = std::memchr(start, '\n', avail)) {
        pos_ += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        return Status::Complete;
      }
      pos_ = len_;
    }
  }

  // Frees a large line buffer once its request is done with the text.
  void release_large_buffer() {
    if (line_.capacity() > kKeptLineBuffer) {
      free_line();
      platform::return_free_heap_memory();
    }
  }

 private:
  void free_line() {
    LineText().swap(line_);
    share_.resize(0);
  }

  // Grows the line buffer within the budget, doubling as it goes. While the
  // text moves, the old block and the new one both exist: both are counted.
  bool reserve(std::size_t needed) {
    if (needed <= line_.capacity()) return true;
    const std::size_t doubled = std::max<std::size_t>(line_.capacity() * 2, 8192);
    const std::size_t target = std::max(needed, std::min(doubled, kMaxRequestLine + 1));
    if (!share_.resize(share_.held() + target + 1)) return false;
    line_.reserve(target);
    share_.resize(line_.capacity() + 1);
    return true;
  }

  // Waits for bytes: without limit between lines, until the line's deadline
  // inside one. False with the status when none will come. Waiting between
  // lines with nothing read, the connection is idle: the one idle longest
  // may be closed to admit a new one.
  bool fill(int& error, Status& status) {
    const bool between_lines = !deadline_ && line_.empty();
    const Clock::time_point idle_since = Clock::now();
    for (;;) {
      int wait = -1;
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          status = Status::Stalled;
          return false;
        }
        wait = static_cast<int>(std::min<long long>(left, 60000));
      }
      pollfd p{fd_, POLLIN, 0};
      if (between_lines) table_.idle(connection_, idle_since);
      const int ready = ::poll(&p, 1, wait);
      // Busy again before anything is read: from here on the connection is
      // never closed for another.
      if (between_lines && !table_.busy(connection_)) {
        status = Status::Evicted;
        return false;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        error = errno;
        status = Status::ReadError;
        return false;
      }
      if (ready == 0) continue;  // the deadline is looked at again above
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error = errno;
        status = Status::ReadError;
        return false;
      }
      if (n == 0) {
        status = Status::Eof;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  LineText line_;
  BudgetShare share_;
  std::chrono::milliseconds timeout_;
  std::optional<Clock::time_point> deadline_;
  ConnectionTable& table_;
  Connection& connection_;
};

// One connection's requests, until the connection ends.
void serve_lines(ControlSender& sender, int fd, Shared& shared, Connection& connection) {
  using Status = LineReader::Status;
  LineReader reader(fd, shared.budget, shared.options.line_timeout_ms, shared.connections, connection);
  // Each reply must be taken within the write time-out; a client that
  // leaves it lying loses the connection. While it is written, the reply is
  // held once, as text: its value goes first. A large one's memory goes
  // back to the system once it is written or dropped, so that clients that
  // never read leave nothing behind when they close.
  auto write_reply = [&](Json&& reply) {
    std::string text = json::to_text(reply);
    reply = nullptr;
    text += '\n';
    const bool large = text.capacity() >= kKeptLineBuffer;
    if (large) {
      // What building the text took beside it goes before the wait.
      connection.held_large = true;
      platform::return_free_heap_memory();
    }
    // With nothing of a next line read, the connection owes nothing once
    // this is written: it counts as idle from here, so that a client that
    // takes the reply and goes makes room at once, however late this thread
    // runs again. (The reply still goes out if it is closed for another.)
    if (!reader.has_buffered()) shared.connections.idle(connection, Clock::now());
    const Written w = write_all(fd, text, write_deadline(shared.options), &shared.connections, &connection);
    if (large) {
      std::string().swap(text);
      platform::return_free_heap_memory();
    }
    if (w == Written::Abandoned) {
      // What waits for the client is dropped with the connection (a reset,
      // not a close that would keep it queued behind the unread replies).
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      platform::log_info(kTarget, "closed a control connection whose client did not read its replies");
    }
    return w == Written::All;
  };
  bool first_line = true;
  for (;;) {
    int err = 0;
    Status st = reader.next(err);
    if (st == Status::OverBudget) {
      if (!write_reply(error_reply(budget_text(*shared.budget)))) return;
      shared.connections.skipping(connection);
      st = reader.skip_rest_of_line(err);
      // Closed to admit another meanwhile: its client had finished sending.
      if (!shared.connections.skipped(connection)) {
        if (st == Status::Complete) write_all(fd, kEvictedReply, Clock::now());
        return;
      }
      if (st == Status::Complete) {
        first_line = false;
        continue;
      }
    }
    switch (st) {
      case Status::Complete: break;
      case Status::Eof: return;
      case Status::ReadError: write_reply(error_reply(platform::os_error_text(err))); return;
      case Status::TooLong:
        write_reply(error_reply(fmt::format("request line longer than {} bytes; closing the connection",
                                            kMaxRequestLine)));
        return;
      case Status::Stalled: write_reply(error_reply(stall_text(shared.options.line_timeout_ms))); return;
      case Status::OverBudget: return;
      case Status::Evicted:
        // Without waiting: a peer that reads nothing must not keep this thread.
        write_all(fd, kEvictedReply, Clock::now());
        return;
    }
    const std::string_view line = reader.line();
    if (line.size() >= kKeptLineBuffer) connection.held_large = true;
    if (!is_valid_utf8(line)) {
      write_reply(error_reply("request line is not valid UTF-8; closing the connection"));
      return;
    }
    if (is_blank_line(line)) continue;
    if (first_line) {
      first_line = false;
      // A web page can make a browser connect here; what it sends must never run.
      if (looks_like_http(line)) {
        platform::log_info(kTarget, "closed a control connection that spoke HTTP");
        return;
      }
    }
    auto params = std::make_shared<ParsedParams>();
    params->share = BudgetShare(shared.budget);
    if (!params->share.resize(estimate_parsed_bytes(line))) {
      reader.release_large_buffer();
      if (!write_reply(error_reply(budget_text(*shared.budget)))) return;
      continue;
    }
    // The request object wraps the parameters: they may nest as deep as
    // the same value in a file (a dock layout as in ui.json).
    auto parsed = json::parse(line, 1);
    std::optional<std::string> repeated;
    if (parsed && parsed->is_object()) repeated = repeated_top_level_key(line);
    reader.release_large_buffer();
    if (!parsed) {
      if (!write_reply(error_reply("bad JSON: " + parsed.error().display()))) return;
      continue;
    }
    Json& value = *parsed;
    Json id = nullptr;
    ControlRequest request;
    params->value = Json::object();
    if (value.is_object() && !value.empty()) {
      if (auto it = value.find("id"); it != value.end()) id = *it;
      if (auto it = value.find("method"); it != value.end() && it->is_string())
        request.method = std::move(it->get_ref<std::string&>());
      if (auto it = value.find("params"); it != value.end()) params->value = std::move(*it);
    }
    Json reply;
    if (repeated) {
      // The parsed request keeps only the last of the values; which one the
      // sender meant is unknown, so nothing runs.
      if (*repeated == "id") id = nullptr;
      reply = error_reply(fmt::format("bad request: the key `{}` appears more than once", platform::quoted_text(*repeated)));
    } else if (shared.options.token && !token_matches(*shared.options.token, value)) {
      reply = error_reply("bad or missing control token");
    } else {
      value = nullptr;
      request.params = std::shared_ptr<Json>(params, &params->value);
      params.reset();
      request.full_authority = shared.options.token.has_value();
      auto channel = ui_shell::ReplyChannel::make();
      request.reply = channel.sender;
      channel.sender = {};
      if (!sender.send(std::move(request))) return;
      if (shared.options.repaint) shared.options.repaint();
      auto outcome = channel.receiver.wait(std::chrono::milliseconds(shared.options.reply_wait_ms), reply);
      if (outcome != ui_shell::ReplyWait::Value) reply = error_reply("timeout");
    }
    if (reply.is_object()) reply["id"] = std::move(id);
    if (!write_reply(std::move(reply))) return;
  }
}

// Writes a last reply to a peer that may still be sending, and lets the
// rest of its line drain for a moment: closing with unread bytes would reset
// the connection and could take the reply with it.
void last_reply(int fd, std::string_view reply, const ControlServerOptions& options) {
  if (write_all(fd, reply, write_deadline(options)) != Written::All) return;
  ::shutdown(fd, SHUT_WR);
  char sink[8192];
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void serve_control_connection(ControlSender sender, ConnectionGuard conn, std::shared_ptr<Shared> shared) {
  platform::set_current_thread_name("ostrel-control-conn");
  // By the time the connection ends, the UI thread has long let go of its
  // large requests too (it frees them after the reply): all of it goes back.
  struct ReturnAtEnd {
    const Connection& connection;
    ~ReturnAtEnd() {
      if (connection.held_large) platform::return_free_heap_memory();
    }
  } return_at_end{conn.connection()};
  try {
    serve_lines(sender, conn.fd(), *shared, conn.connection());
  } catch (const std::bad_alloc&) {
    // Everything this connection held is freed by now; only it ends.
    platform::return_free_heap_memory();
    last_reply(conn.fd(), kOutOfMemoryReply, shared->options);
    platform::log_warn(kTarget, "a control connection ran out of memory and was closed");
  } catch (const std::exception& e) {
    last_reply(conn.fd(), kInternalErrorReply, shared->options);
    platform::log_error(kTarget, fmt::format("a control connection failed: {}", e.what()));
  }
}

// Writes a reply on a connection that is closed without being served: the
// line goes without waiting (the new socket's buffer is empty), the end of
// the stream follows it, and what the client has sent so far is read and
// dropped, so that the close does not reset the connection and take the
// reply with it.
void refuse_connection(int fd, std::string_view reply) {
  write_all(fd, reply, Clock::now());
  ::shutdown(fd, SHUT_WR);
  char sink[8192];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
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
    // What a client that stops reading can leave waiting in the system.
    const int send_buffer = kConnectionSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    auto admitted = shared->connections.admit(fd);
    if (!admitted) {
      // Every connection is in the middle of a request line or of a request.
      refuse_connection(conn.fd(), "{\"error\":\"too many control connections\",\"ok\":false}\n");
      continue;
    }
    // The connection travels to its thread through a box the thread takes
    // it from, so that a start the system refuses leaves it here: the client
    // is told why rather than finding its connection closed without a word.
    auto box = std::make_shared<std::optional<ConnectionGuard>>();
    box->emplace(shared, std::move(admitted), std::move(conn));
    std::string refused;
    try {
      std::thread([sender, box, shared]() mutable {
        ConnectionGuard guard = std::move(**box);
        box->reset();
        box.reset();
        serve_control_connection(std::move(sender), std::move(guard), std::move(shared));
      }).detach();
    } catch (const std::system_error& e) {
      refused = e.code().message();
    } catch (const std::exception& e) {
      refused = e.what();
    }
    if (!refused.empty() && box && *box) {
      const std::string text = fmt::format("no thread could be started to serve this control connection: {}", refused);
      platform::log_warn(kTarget, text);
      Json reply = error_reply(text);
      refuse_connection((*box)->fd(), json::to_text(reply) + "\n");
      box->reset();  // closes the connection and gives its place back
    }
  }
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool looks_like_http(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && is_token_char(line[n])) ++n;
  if (n == 0 || n == line.size()) return false;
  const std::string_view token = line.substr(0, n);
  const bool starts_with_letter = (token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z');
  if (!starts_with_letter) return false;
  // A header line: "Host: 127.0.0.1", "Content-Type: text/plain".
  if (line[n] == ':') return true;
  // A request line: a method in capitals, a space and a target.
  const bool capitals = std::all_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (capitals && line[n] == ' ') return true;
  // Anything else that ends the way request lines do.
  const std::size_t http = line.rfind(" HTTP/");
  return http != std::string_view::npos && http + 6 < line.size() && line[http + 6] >= '0' && line[http + 6] <= '9';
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
  auto announce = std::move(options.announce);
  auto shared = std::make_shared<Shared>();
  shared->budget = std::make_shared<RequestBudget>(options.memory_budget);
  shared->options = std::move(options);
  // The port is told only once a thread serves it: a client must not be
  // sent to a port that answers nothing.
  try {
    std::thread(control_accept_loop, channel.sender, std::move(listener), shared).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("control thread failed: {}", e.code().message()));
  }
  platform::log_info(kTarget, fmt::format("control server listening on 127.0.0.1:{}", actual));
  std::string line = fmt::format("OSTREL_CONTROL_PORT={}\n", actual);
  if (announce) {
    announce(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  channel.sender.reset();
  return std::move(channel.receiver);
}

}  // namespace ostrel::app
