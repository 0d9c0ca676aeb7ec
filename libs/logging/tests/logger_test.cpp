/*
 * Checks the filter rules, the line format and the process logger's file, early-line and real-time
 * handling. The logger tests pass an echo that collects the output in a string, and those that
 * need files use a temporary folder. The global operator new is replaced by one that counts
 * allocations on a thread that asks for it, which is how the real-time path is shown not to
 * allocate.
 */
#include "ostrel/logging/logger.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace fs = std::filesystem;
using namespace ostrel::logging;
using ostrel::platform::LogLevel;
using ostrel::platform::LogRecord;

// Counting allocator: every global new on a thread that asked to be watched.
namespace {
// Kept per thread so that allocations of the test's other threads do not disturb the count.
thread_local bool t_count_allocs = false;
std::atomic<int> g_allocs{0};
}  // namespace

// Replaces the allocator of the whole test program, so it has to behave like the standard one:
// malloc may return null for zero bytes, hence the request for at least one, and failure throws.
// The delete operators below must release with free to match.
void* operator new(std::size_t n) {
  if (t_count_allocs) g_allocs.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The echo holds a pointer to this object, so it must outlive the logger and must not move; the
// tests declare it before the logger.
struct Captured {
  std::string text;
  ProcessLogger::Echo echo() {
    return [this](std::string_view s) { text.append(s); };
  }
};

using ostrel::test::read_text;
using ostrel::test::TempDir;

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(LogFilter, DecidesByLongestMatchingDirective) {
  struct Case {
    std::string filter;
    LogLevel level;
    std::string target;
    bool admitted;
  };
  // An empty or blank filter means the default text, which admits Info for ostrel targets and just
  // Warn and above for others. "ostrel=debug" has no bare level, so other targets fall back to
  // Error. In "debug,x=loud,=info" both malformed pieces vanish and x gets the Debug default,
  // which refuses Trace.
  const Case cases[] = {
      {"", LogLevel::Info, "ostrel_engine::autosave", true},
      {"", LogLevel::Debug, "ostrel_engine::autosave", false},
      {"", LogLevel::Warn, "symphonia", true},
      {"", LogLevel::Info, "symphonia", false},
      {"   ", LogLevel::Info, "ostrel", true},
      {"ostrel=debug", LogLevel::Debug, "ostrel", true},
      {"ostrel=debug", LogLevel::Debug, "ostrel::config", true},
      {"ostrel=debug", LogLevel::Debug, "ostrel_engine", false},
      {"ostrel=debug", LogLevel::Error, "ostrel_engine", true},
      {"ostrel*=debug", LogLevel::Debug, "ostrel_engine", true},
      {"ostrel*=info,ostrel::logging=trace", LogLevel::Debug, "ostrel::logging", true},
      {"ostrel*=info,ostrel::logging=trace", LogLevel::Debug, "ostrel::config", false},
      {"foo", LogLevel::Trace, "foo", true},
      {"foo", LogLevel::Trace, "foo::bar", true},
      {"foo", LogLevel::Trace, "foobar", false},
      {"debug", LogLevel::Debug, "anything", true},
      {"debug,x=loud,=info", LogLevel::Trace, "x", false},
      {"info,warn", LogLevel::Info, "a", false},
      {"a=info,a=error", LogLevel::Info, "a", false},  // equal length: the later wins
      {"OFF", LogLevel::Error, "a", false},
      {" ostrel = TRACE ", LogLevel::Trace, "ostrel", true},
  };
  for (const auto& c : cases) {
    LogFilter f = LogFilter::from_env_value(c.filter.c_str());
    EXPECT_EQ(f.enabled(c.level, c.target), c.admitted) << "filter '" << c.filter << "' target " << c.target;
  }
  // The default text is "warn,ostrel*=info", whose most verbose part is Info.
  EXPECT_EQ(LogFilter::from_env_value(nullptr).max_level(), FilterLevel::Info);
  EXPECT_EQ(LogFilter::from_env_value("\xff\xfe").directives.size(), 1u);  // default filter
  LogFilter parsed = LogFilter::parse("debug,x=loud,=info,foo");
  EXPECT_EQ(parsed.default_level, FilterLevel::Debug);
  ASSERT_EQ(parsed.directives.size(), 1u);
  EXPECT_EQ(parsed.directives[0], (LogDirective{"foo", FilterLevel::Trace}));
}

TEST(LogLine, FormatsTimeLevelThreadTargetAndMessage) {
  using namespace std::chrono;
  // The 89999 microseconds show that milliseconds are cut off, not rounded: the text says .089,
  // not .090.
  auto t = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{89999};
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "main", "ostrel::control_server",
                            "control server listening on 127.0.0.1:4000"),
            "2025-03-04T05:06:07.089Z INFO  [main] ostrel::control_server: control server listening on "
            "127.0.0.1:4000\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Error, "x", "t", "a\n"), "2025-03-04T05:06:07.089Z ERROR [x] t: a\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "x", "t", "a\n\n"), "2025-03-04T05:06:07.089Z WARN  [x] t: a\n\n");
  EXPECT_EQ(format_log_time(system_clock::time_point{} - hours{1}), "1970-01-01T00:00:00.000Z");
  // Quoted request text stays text: control characters other than the line
  // feed and the tab are written escaped, so a NUL never reaches the file.
  const struct {
    // The first row gives its length of 19 because the NUL would otherwise end the string early.
    std::string message, shown;
  } quoted[] = {
      {std::string("unknown track \"a\0b\"", 19), "unknown track \"a\\u{0}b\""},
      {"cr\rhidden", "cr\\u{d}hidden"},
      {"\x1b[2Jclear\x7f", "\\u{1b}[2Jclear\\u{7f}"},
      {"tab\tand\nnext line", "tab\tand\nnext line"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& q : quoted) {
    const std::string line = format_log_line(t, LogLevel::Warn, "x", "t", q.message);
    EXPECT_EQ(line, "2025-03-04T05:06:07.089Z WARN  [x] t: " + q.shown + "\n");
    EXPECT_EQ(line.find('\0'), std::string::npos);
  }
  // No line is longer than a few KiB, whatever a message quotes; a character
  // is never split and the other lines stay whole.
  const std::string prefix = "2025-03-04T05:06:07.089Z WARN  [x] t: ";
  const std::string wide = "\xC3\xA9";
  // This line has 1 + 5000 × 2 = 10001 bytes. The leading "a" shifts the two-byte characters so
  // that the limit of 4096 falls inside one; the cut moves back to 4095, which is the "a" and 2047
  // whole characters.
  const std::string long_line = "a" + [&] { std::string t; for (int i = 0; i < 5000; ++i) t += wide; return t; }();
  const std::string kept = "a" + [&] { std::string t; for (int i = 0; i < 2047; ++i) t += wide; return t; }() +
                           "\u2026";
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "x", "t", long_line), prefix + kept + "\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "x", "t", "first\n" + long_line + "\nlast\n"),
            prefix + "first\n" + kept + "\nlast\n");
  // A line of exactly 4096 bytes is at the limit and gets no ellipsis.
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "x", "t", std::string(4096, 'b')), prefix + std::string(4096, 'b') + "\n");
}

TEST(ProcessLoggerTest, WritesThreadNameAndHonoursFilter) {
  Captured out;
  ProcessLogger logger(LogFilter::parse(kDefaultFilter), out.echo());
  // A new thread carries the name, so the test's own thread keeps its own. Joining before the
  // checks ensures the text is complete when it is read.
  std::thread([&] {
    ostrel::platform::set_current_thread_name("ostrel-control-conn");
    logger.log(LogRecord{LogLevel::Info, "ostrel::x", "hello"});
    logger.log(LogRecord{LogLevel::Info, "other", "dropped"});
  }).join();
  // This thread sets no name and so is shown as "?". The target "other" passes at Warn but not at
  // Info under the default filter.
  std::thread([&] { logger.log(LogRecord{LogLevel::Warn, "other", "kept"}); }).join();
  EXPECT_NE(out.text.find(" INFO  [ostrel-control-conn] ostrel::x: hello\n"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("dropped"), std::string::npos);
  EXPECT_NE(out.text.find(" WARN  [?] other: kept\n"), std::string::npos) << out.text;
}

TEST(ProcessLoggerTest, RotatesAtEveryStartKeepingTwoOlderRuns) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  for (int run = 1; run <= 4; ++run) {
    Captured out;
    ProcessLogger logger(LogFilter::parse("info"), out.echo());
    // Logged before the file opens, so the line reaches the file through the held lines.
    logger.log(LogRecord{LogLevel::Info, "ostrel", "run " + std::to_string(run)});
    auto path = logger.open_log_file(logs);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, logs / "ostrel.log");
  }
  // After four runs the files hold runs 4, 3 and 2; run 1 was overwritten when run 2 moved into
  // ostrel.2.log.
  EXPECT_NE(read_text(logs / "ostrel.log").find("run 4"), std::string::npos);
  EXPECT_NE(read_text(logs / "ostrel.1.log").find("run 3"), std::string::npos);
  EXPECT_NE(read_text(logs / "ostrel.2.log").find("run 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs / "ostrel.3.log"));
}

TEST(ProcessLoggerTest, OpenFailureClosesTheSinkWithFolderAndSystemError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Captured out;
  ProcessLogger logger(LogFilter::parse("info"), out.echo());
  // The parent is a regular file, so the folder cannot be created; error 20 is "not a directory"
  // on Linux.
  auto r = logger.open_log_file(dir.path() / "file" / "logs");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(r.error().rfind((dir.path() / "file" / "logs").string() + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
  // With the file sink closed, records still reach the echo.
  logger.log(LogRecord{LogLevel::Info, "ostrel", "after"});
  EXPECT_NE(out.text.find("after"), std::string::npos);
}

TEST(ProcessLoggerTest, HoldsAtMost512EarlyLinesAndCountsTheRest) {
  TempDir dir;
  Captured out;
  ProcessLogger logger(LogFilter::parse("info"), out.echo());
  for (int i = 0; i < 600; ++i) logger.log(LogRecord{LogLevel::Info, "ostrel", "line " + std::to_string(i)});
  EXPECT_EQ(count_lines(out.text), 600);
  ASSERT_TRUE(logger.open_log_file(dir.path()));
  logger.log(LogRecord{LogLevel::Info, "ostrel", "after open"});
  std::string file = read_text(dir.path() / "ostrel.log");
  // 512 held lines, the notice about the dropped ones and the line logged after opening make 514.
  // The numbers start at 0, so 511 is the last line kept.
  EXPECT_EQ(count_lines(file), 514);
  EXPECT_NE(file.find("line 511\n"), std::string::npos);
  EXPECT_EQ(file.find("line 512\n"), std::string::npos);
  // 600 − 512 = 88 lines were dropped. The leading line feed makes sure the number starts its
  // line, so 188 would not pass.
  EXPECT_NE(file.find("\n88 earlier log lines were dropped before the log file was opened\n"), std::string::npos);
  EXPECT_NE(file.find("after open"), std::string::npos);
}

TEST(ProcessLoggerTest, DisabledFileDropsHeldLines) {
  TempDir dir;
  Captured out;
  ProcessLogger logger(LogFilter::parse("info"), out.echo());
  logger.log(LogRecord{LogLevel::Info, "ostrel", "early"});
  logger.disable_log_file();
  ASSERT_TRUE(logger.open_log_file(dir.path()));  // a later open finds nothing held
  logger.log(LogRecord{LogLevel::Info, "ostrel", "late"});
  EXPECT_EQ(read_text(dir.path() / "ostrel.log").find("early"), std::string::npos);
}

TEST(ProcessLoggerTest, StopsWritingTheFileAtTheCap) {
  TempDir dir;
  Captured out;
  ProcessLogger logger(LogFilter::parse("info"), out.echo());
  ASSERT_TRUE(logger.open_log_file(dir.path()));
  // Records of about 1 MiB, in lines of 1 KiB (no line is longer than 4 KiB).
  std::string big;
  // The 1024 rows of 1023 characters and the 1023 line feeds between them make 1048575 bytes. The
  // final line feed brings that to 1 MiB and the line's prefix pushes it just over, so 16 records
  // do not fit under the 16 MiB cap.
  for (int i = 0; i < 1024; ++i) big += std::string(1023, 'x') + (i < 1023 ? "\n" : "");
  // The 16th record brings the notice; the 17th and "tail" find the sink closed and go to the echo
  // alone.
  for (int i = 0; i < 17; ++i) logger.log(LogRecord{LogLevel::Info, "ostrel", big});
  logger.log(LogRecord{LogLevel::Info, "ostrel", "tail"});
  std::string file = read_text(dir.path() / "ostrel.log");
  const std::string notice = "log file reached 16777216 bytes; later records go to standard error only\n";
  ASSERT_GE(file.size(), notice.size());
  EXPECT_EQ(file.substr(file.size() - notice.size()), notice);
  EXPECT_LE(file.size(), 16777216u + notice.size());
  std::size_t records = 0;
  // The level and the opening bracket appear once in each record, so this counts records, not
  // lines.
  for (std::size_t at = file.find(" INFO  ["); at != std::string::npos; at = file.find(" INFO  [", at + 1)) ++records;
  EXPECT_EQ(records, 15u);  // 15 whole records fit, then the notice
  EXPECT_EQ(count_lines(file), 15 * 1024 + 1);
  EXPECT_NE(out.text.find("tail"), std::string::npos);
}

TEST(ProcessLoggerTest, RealtimeSlotKeepsFirstRecordAndCountsTheRest) {
  Captured out;
  ProcessLogger logger(LogFilter::parse("info"), out.echo());
  std::thread([&] {
    // The mark stays with this thread, so the main thread can drain and write as an ordinary one.
    set_current_thread_realtime(true);
    for (int i = 0; i < 3; ++i) logger.log(LogRecord{LogLevel::Warn, "ostrel_audio", i == 0 ? "first" : "later"});
  }).join();
  EXPECT_TRUE(out.text.empty());
  ostrel::platform::set_current_thread_name("main");
  logger.drain_realtime_log();
  EXPECT_NE(out.text.find(" WARN  [audio] ostrel_audio: first\n"), std::string::npos) << out.text;
  // Three records were logged and one was kept, so two are reported. This line carries the name of
  // the draining thread, while the kept record is labelled "audio".
  EXPECT_NE(out.text.find(" WARN  [main] ostrel::logging: 2 more log records from the realtime audio thread "
                          "were not written (only the first is kept)\n"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("later"), std::string::npos);
  out.text.clear();
  // The first drain emptied the slot and reset the count, so a second one must write nothing.
  logger.drain_realtime_log();
  EXPECT_TRUE(out.text.empty());
}

TEST(ProcessLoggerTest, RealtimePathNeitherAllocatesNorBlocks) {
  Captured out;
  ProcessLogger logger(LogFilter::parse("warn,ostrel*=info"), out.echo());
  // 500 bytes of two-byte characters: cut to at most 480 at a boundary.
  std::string message;
  for (int i = 0; i < 250; ++i) message += "\xc3\xa9";
  // Longer than the slot's 96 bytes, and starting with "ostrel" so that the filter's wildcard
  // directive has to match it too.
  std::string long_target(200, 't');
  long_target.replace(0, 6, "ostrel");
  int allocs = -1;
  std::thread([&] {
    set_current_thread_realtime(true);
    g_allocs = 0;
    // Counting covers just the loop: it starts after the thread is running and stops before it
    // ends, so the thread's own setup is left out.
    t_count_allocs = true;
    for (int i = 0; i < 1000; ++i) logger.log(LogRecord{LogLevel::Error, long_target, message});
    t_count_allocs = false;
    allocs = g_allocs.load();
  }).join();
  EXPECT_EQ(allocs, 0);
  logger.drain_realtime_log();
  auto pos = out.text.find("[audio] ");
  ASSERT_NE(pos, std::string::npos);
  auto colon = out.text.find(": ", pos);
  // The 8 is the length of "[audio] ", so the difference is the target alone.
  EXPECT_EQ(colon - pos - 8, 96u);  // the target is cut to 96 bytes
  auto end = out.text.find('\n', colon);
  std::string shown = out.text.substr(colon + 2, end - colon - 2);
  // 480 bytes end exactly between two characters, so 240 of the 250 are kept; the ellipsis adds
  // three bytes.
  EXPECT_EQ(shown.size(), 480u + 3u);  // 240 characters and the ellipsis
  EXPECT_EQ(shown.substr(480), "\u2026");
  // Of 1000 records, the first filled the slot and the other 999 were counted as lost.
  EXPECT_NE(out.text.find("999 more log records"), std::string::npos);

}

}  // namespace
