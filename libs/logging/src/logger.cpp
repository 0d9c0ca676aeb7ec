/*
 * Decides which log records to keep, turns each into text and sends it to the echo function or
 * standard error, then to a size-capped file. An ordinary thread first drains the real-time slot,
 * then formats and writes its own record; a thread marked real-time just fills the slot and raises
 * a counter. Text written before open_log_file is held in memory and goes into the file first when
 * it opens. The file state is guarded by file_mutex_ and the slot by slot_mutex_, and the two are
 * never held together.
 */
#include "ostrel/logging/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::logging {

namespace {

// The mark belongs to the calling thread, so a real-time thread must set it itself; it starts out
// false elsewhere.
thread_local bool t_realtime = false;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<FilterLevel> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, FilterLevel> names[] = {
      {"off", FilterLevel::Off},   {"error", FilterLevel::Error}, {"warn", FilterLevel::Warn},
      {"info", FilterLevel::Info}, {"debug", FilterLevel::Debug}, {"trace", FilterLevel::Trace}};
  for (const auto& [name, level] : names)
    if (ascii_iequals(s, name)) return level;
  return std::nullopt;
}

// The lead byte gives the number n of continuation bytes, and cp gathers their six-bit parts. For
// C3 A9, n is 1 and cp goes from 0x03 to 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before anything past it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 AF, for example, decodes to
    // 0x2F, which must be written in one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::size_t boundary_cut(std::string_view s, std::size_t max) noexcept {
  if (s.size() <= max) return s.size();
  // s[n] is the first byte left out. If it is a continuation byte the cut would split a character,
  // so the cut moves back to that character's lead byte: three two-byte characters cut at 3 give
  // 2.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Compares the raw numbers, so LogLevel must keep the same order and values as FilterLevel.
bool level_admitted(LogLevel level, FilterLevel by) {
  return static_cast<int>(level) <= static_cast<int>(by);
}

// write may take just part of the text, so the loop goes on from where it stopped. An interrupted
// call is retried; on another error the rest is dropped silently.
void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Works like write_all but reports failure, which append_to_log_file needs to close the sink.
bool write_all_checked(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view thread_label() {
  const std::string& name = platform::current_thread_name();
  return name.empty() ? std::string_view("?") : std::string_view(name);
}

}  // namespace

// A piece is "name=level", a bare level that sets the default, or a bare name, which admits
// everything for that target. The last bare level wins, so "info,warn" ends with Warn; without one
// the default stays Error.
LogFilter LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        // A missing name or an unknown level drops the whole piece: "x=loud" does not turn into a
        // directive for x.
        if (!name.empty() && level) f.directives.push_back({std::string(name), *level});
      } else if (auto level = parse_level(piece)) {
        f.default_level = *level;
      } else {
        f.directives.push_back({std::string(piece), FilterLevel::Trace});
      }
    }
    if (comma == text.size()) break;
  }
  return f;
}

LogFilter LogFilter::from_env_value(const char* value) {
  if (value == nullptr) return parse(kDefaultFilter);
  std::string_view v(value);
  if (!valid_utf8(v) || trim(v).empty()) return parse(kDefaultFilter);
  return parse(v);
}

// The longest matching name decides, and on equal length the later one. The "*" counts towards the
// length, so "foo*" beats "foo" for the target foo. The default applies just when nothing matches.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& d : directives) {
    std::string_view name = d.name;
    bool match;
    if (!name.empty() && name.back() == '*') {
      match = target.starts_with(name.substr(0, name.size() - 1));
    } else {
      // A plain name matches itself and what lies below it after "::": "ostrel" covers
      // "ostrel::config" but not "ostrel_engine".
      match = target == name ||
              (target.size() > name.size() + 1 && target.starts_with(name) &&
               target.substr(name.size(), 2) == "::");
    }
    if (match && (best == nullptr || d.name.size() >= best->name.size())) best = &d;
  }
  return level_admitted(level, best ? best->level : default_level);
}

FilterLevel LogFilter::max_level() const {
  FilterLevel m = default_level;
  for (const auto& d : directives)
    if (static_cast<int>(d.level) > static_cast<int>(m)) m = d.level;
  return m;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

std::string format_log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Clamping comes before the split into seconds and milliseconds, so the remainder below cannot
  // be negative.
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

namespace {

// A control character other than the line feed and the tab would make the
// log a binary file or drive a terminal (a NUL, a carriage return, an
// escape sequence quoted from a request): it is written as "\u{1b}".
bool shown_escaped(char c) {
  // Where char is signed, bytes of multi-byte characters are negative and would pass the test
  // below 0x20; the cast prevents that.
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\n' && c != '\t') || b == 0x7f;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point t, LogLevel level,
                            std::string_view thread, std::string_view target,
                            std::string_view message) {
  // Just one line feed goes, because the format string adds its own; "a\n\n" still ends with an
  // empty line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string escaped;
  if (std::any_of(message.begin(), message.end(), shown_escaped)) {
    for (char c : message) {
      if (shown_escaped(c)) {
        escaped += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
      } else {
        escaped += c;
      }
    }
    // From here message points into escaped, which must therefore live until the final format
    // call. The length limit below counts the escaped text.
    message = escaped;
  }
  // Stays empty while the lines fit, so an ordinary message is not copied. The first overlong line
  // copies everything before it, and from then on each line is appended, cut or whole.
  std::string bounded;
  for (std::size_t at = 0; at < message.size();) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(at, end - at);
    if (line.size() > kLogLineMessageBytes && bounded.empty()) bounded.assign(message.substr(0, at));
    if (!bounded.empty() || line.size() > kLogLineMessageBytes) {
      const std::size_t kept = boundary_cut(line, kLogLineMessageBytes);
      bounded.append(line.substr(0, kept));
      if (kept < line.size()) bounded += "\u2026";
      if (end < message.size()) bounded += '\n';
    }
    at = end + 1;
  }
  if (!bounded.empty()) message = bounded;
  return fmt::format("{} {:<5} [{}] {}: {}\n", format_log_time(t), level_name(level), thread, target,
                     message);
}

std::filesystem::path numbered_log_path(const std::filesystem::path& folder, unsigned generation) {
  return folder / fmt::format("ostrel.{}.log", generation);
}

void set_current_thread_realtime(bool realtime) { t_realtime = realtime; }
bool current_thread_is_realtime() { return t_realtime; }

ProcessLogger::ProcessLogger(LogFilter filter, Echo echo)
    : filter_(std::move(filter)), max_level_(filter_.max_level()), echo_(std::move(echo)) {}

ProcessLogger::~ProcessLogger() {
  if (fd_ >= 0) ::close(fd_);
}

// max_level_ is worked out once in the constructor and turns away records no directive could
// admit, without walking the list.
bool ProcessLogger::enabled(LogLevel level, std::string_view target) const {
  if (!level_admitted(level, max_level_)) return false;
  return filter_.enabled(level, target);
}

void ProcessLogger::log(const platform::LogRecord& record) {
  if (!enabled(record.level, record.target)) return;
  if (t_realtime) {
    log_realtime(record);
    return;
  }
  // Draining first puts a waiting audio record ahead of this one in the output.
  drain_realtime_log();
  write_log_line(format_log_line(std::chrono::system_clock::now(), record.level, thread_label(),
                                 record.target, record.message));
}

// Must not wait or allocate: it tries the lock once, and copies into fixed arrays. If a drain
// holds the lock or the slot is full, the record is lost and survives just as a count.
void ProcessLogger::log_realtime(const platform::LogRecord& record) noexcept {
  realtime_count_.fetch_add(1, std::memory_order_acq_rel);
  if (!slot_mutex_.try_lock()) return;
  if (!slot_full_) {
    slot_.level = record.level;
    slot_.target_len = boundary_cut(record.target, kRealtimeTargetBytes);
    std::memcpy(slot_.target.data(), record.target.data(), slot_.target_len);
    slot_.message_len = boundary_cut(record.message, kRealtimeMessageBytes);
    std::memcpy(slot_.message.data(), record.message.data(), slot_.message_len);
    // Marks a cut message so the drain can add an ellipsis; a cut target is not marked.
    slot_.truncated = slot_.message_len < record.message.size();
    slot_.time = std::chrono::system_clock::now();
    slot_full_ = true;
  }
  slot_mutex_.unlock();
}

void ProcessLogger::drain_realtime_log() {
  if (realtime_count_.load(std::memory_order_acquire) == 0) return;
  std::optional<RealtimeRecord> taken;
  {
    // The lock covers just the copy. Formatting and writing come afterwards, so the audio thread
    // finds the slot busy for as short a time as possible.
    std::lock_guard lock(slot_mutex_);
    if (slot_full_) {
      taken = slot_;
      slot_full_ = false;
    }
  }
  std::uint64_t count = realtime_count_.exchange(0, std::memory_order_acq_rel);
  std::string text;
  if (taken) {
    std::string_view target(taken->target.data(), taken->target_len);
    std::string message(taken->message.data(), taken->message_len);
    if (!valid_utf8(target)) target = {};
    if (!valid_utf8(message)) message.clear();
    if (taken->truncated) message += "\u2026";
    text = format_log_line(taken->time, taken->level, "audio", target, message);
  }
  // The record taken from the slot is part of the count: three records with one taken leave two
  // lost. The count can be 0 here if another thread's drain reset it first, and the check keeps
  // the subtraction from wrapping.
  std::uint64_t lost = taken ? (count > 0 ? count - 1 : 0) : count;
  if (lost > 0) {
    text += format_log_line(
        std::chrono::system_clock::now(), LogLevel::Warn, thread_label(), "ostrel::logging",
        fmt::format("{} more log records from the realtime audio thread were not written (only the first is kept)",
                    lost));
  }
  if (!text.empty()) write_log_line(text);
}

// The echo runs before the file lock is taken, so it can be called from several threads at once.
void ProcessLogger::write_log_line(std::string_view text) {
  if (echo_) echo_(text);
  else write_all(STDERR_FILENO, text);
  std::lock_guard lock(file_mutex_);
  if (fd_ >= 0) {
    append_to_log_file(text);
  } else if (!closed_) {
    // The oldest lines are the ones kept; once 512 are held, new ones are just counted.
    if (early_lines_.size() >= kMaxEarlyLines) {
      if (dropped_early_ != UINT64_MAX) ++dropped_early_;
    } else {
      early_lines_.emplace_back(text);
    }
  }
}

void ProcessLogger::append_to_log_file(std::string_view text) {
  if (closed_ || fd_ < 0) return;
  bool ok;
  // The second test catches a sum that wrapped round. Text that would cross the cap is not split:
  // the notice takes its place and closed_ turns away what follows. The notice itself is not
  // counted, so the file may end slightly above the cap.
  if (bytes_written_ + text.size() > kLogFileCap || bytes_written_ + text.size() < bytes_written_) {
    closed_ = true;
    ok = write_all_checked(
        fd_, fmt::format("log file reached {} bytes; later records go to standard error only\n", kLogFileCap));
  } else {
    bytes_written_ += text.size();
    ok = write_all_checked(fd_, text);
  }
  if (!ok) {
    ::close(fd_);
    fd_ = -1;
    // Without this, write_log_line would see no descriptor and start holding lines in memory
    // again.
    closed_ = true;
  }
}

tl::expected<std::filesystem::path, std::string> ProcessLogger::open_log_file(
    const std::filesystem::path& folder) {
  // Takes the error code by value, so errno is read before the cleanup can change it. It must run
  // without file_mutex_ held, because disable_log_file locks it.
  auto fail = [&](int code) -> tl::expected<std::filesystem::path, std::string> {
    disable_log_file();
    return tl::unexpected(fmt::format("{}: {}", folder.string(), platform::os_error_text(code)));
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.value());
  const auto current = folder / "ostrel.log";
  const auto first = numbered_log_path(folder, 1);
  const auto second = numbered_log_path(folder, 2);
  // The older file moves first; the other order would overwrite the previous run before it was
  // kept. A file that does not exist yet is no error.
  if (::rename(first.c_str(), second.c_str()) != 0 && errno != ENOENT) return fail(errno);
  if (::rename(current.c_str(), first.c_str()) != 0 && errno != ENOENT) return fail(errno);
  int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);

  std::lock_guard lock(file_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  bytes_written_ = 0;
  std::vector<std::string> early;
  early.swap(early_lines_);
  // The lock is held throughout, so no newer line can get into the file ahead of the held ones.
  for (const auto& line : early) append_to_log_file(line);
  if (dropped_early_ > 0) {
    append_to_log_file(
        fmt::format("{} earlier log lines were dropped before the log file was opened\n", dropped_early_));
    dropped_early_ = 0;
  }
  return current;
}

// Setting closed_ as well as clearing the list keeps write_log_line from collecting early lines
// for a file that is not coming.
void ProcessLogger::disable_log_file() {
  std::lock_guard lock(file_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  early_lines_.clear();
  early_lines_.shrink_to_fit();
  dropped_early_ = 0;
  closed_ = true;
}

ProcessLogger* init_logging() {
  if (platform::current_logger() != nullptr) return nullptr;
  // Set once and never freed: records may arrive until the process ends.
  auto* logger = new ProcessLogger(LogFilter::from_env_value(std::getenv(std::string(kFilterVariable).c_str())));
  // Another logger may have been installed since the check above; then this one is freed and the
  // caller gets null.
  if (!platform::set_logger(logger)) {
    delete logger;
    return nullptr;
  }
  return logger;
}

}  // namespace ostrel::logging
