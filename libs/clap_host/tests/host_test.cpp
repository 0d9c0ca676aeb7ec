// The host callbacks: extensions offered, recorded requests, state streams,
// event lists and the plug-ins' log.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/clap_host/host.hpp"
#include "test_logger.hpp"

namespace ostrel::clap_host::test {
namespace host_test {
namespace {

using namespace ffi;

// Calls the host's C callbacks directly, with no plug-in loaded, and looks at what they leave
// behind. The fixture fills a host record that leads to its own ClapHostState, so a request made
// through the record shows up as a flag or a packed size in that state. Extension tables are
// fetched through the record's own get_extension, the way a plug-in gets them. The stream, event
// and log tests use no record: they build their stream or list over local storage, or read the
// shared test logger.
struct HostFixture : ::testing::Test {
  ClapHostState state;
  clap_host host{};
  void SetUp() override { fill_host_record(host, &state); }
  template <class T>
  const T* ext(const char* id) {
    // The cast is unchecked, so T has to be the table type that belongs to the id.
    return static_cast<const T*>(host.get_extension(&host, id));
  }
};

TEST_F(HostFixture, AnswersExactlyItsExtensions) {
  for (const char* id : {"clap.log", "clap.gui", "clap.state", "clap.params", "clap.latency", "clap.timer-support",
                         "clap.posix-fd-support"})
    EXPECT_NE(host.get_extension(&host, id), nullptr) << id;
  // Near misses: a shorter id, a trailing space, an empty id and another letter case show that the
  // whole string must match exactly.
  for (const char* id : {"clap.param", "clap.params ", "clap.thread-check", "clap.audio-ports", "clap.note-ports", "",
                         "CLAP.PARAMS"})
    EXPECT_EQ(host.get_extension(&host, id), nullptr) << id;
  EXPECT_EQ(host.get_extension(&host, nullptr), nullptr);
}

TEST_F(HostFixture, RequestsAreRecorded) {
  struct Case {
    const char* what;
    std::function<void()> call;
    // A pointer to member lets one loop watch a different flag for each case.
    std::atomic<bool> ClapHostState::*flag;
  };
  // A flush request has no flag of its own: it raises process_requested, the same flag as the
  // process case.
  const Case cases[] = {
      {"restart", [&] { host.request_restart(&host); }, &ClapHostState::restart_requested},
      {"process", [&] { host.request_process(&host); }, &ClapHostState::process_requested},
      {"callback", [&] { host.request_callback(&host); }, &ClapHostState::callback_requested},
      {"flush", [&] { ext<clap_host_params>("clap.params")->request_flush(&host); }, &ClapHostState::process_requested},
      {"rescan", [&] { ext<clap_host_params>("clap.params")->rescan(&host, CLAP_PARAM_RESCAN_ALL); },
       &ClapHostState::rescan_requested},
      {"dirty", [&] { ext<clap_host_state>("clap.state")->mark_dirty(&host); }, &ClapHostState::state_dirty},
      {"latency", [&] { ext<clap_host_latency>("clap.latency")->changed(&host); }, &ClapHostState::latency_changed},
      {"show", [&] { EXPECT_TRUE(ext<clap_host_gui>("clap.gui")->request_show(&host)); }, &ClapHostState::show_requested},
      {"hide", [&] { EXPECT_TRUE(ext<clap_host_gui>("clap.gui")->request_hide(&host)); }, &ClapHostState::hide_requested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE((state.*c.flag).load());
    c.call();
    // Reading and clearing in one step matters, because the flush case starts by expecting the
    // process flag to be clear again, and the orphan check below expects the same of
    // restart_requested.
    EXPECT_TRUE((state.*c.flag).exchange(false));
  }
  // A host record without host_data is ignored, not dereferenced.
  clap_host orphan = host;
  orphan.host_data = nullptr;
  orphan.request_restart(&orphan);
  // The table comes from the good record but is called with the orphan, and the answer turns from
  // true to false.
  EXPECT_FALSE(ext<clap_host_gui>("clap.gui")->request_show(&orphan));
  EXPECT_FALSE(state.restart_requested.load());
}

TEST_F(HostFixture, EditorRequests) {
  const auto* gui = ext<clap_host_gui>("clap.gui");
  // A zero width is answered with true, yet nothing is recorded.
  EXPECT_TRUE(gui->request_resize(&host, 0, 600));
  EXPECT_EQ(state.pending_gui_size.load(), 0u);
  EXPECT_TRUE(gui->request_resize(&host, 640, 480));
  EXPECT_TRUE(gui->request_resize(&host, 800, 600));
  // The later request replaces the earlier one. Width sits in the high 32 bits and height in the
  // low 32, so one atomic load gives a matching pair.
  EXPECT_EQ(state.pending_gui_size.load(), (std::uint64_t{800} << 32) | 600);

  gui->closed(&host, false);
  // Cleared here so that the second closed call has to raise the flag again.
  EXPECT_TRUE(state.gui_closed.exchange(false));
  EXPECT_FALSE(state.gui_destroyed.load());
  gui->closed(&host, true);
  EXPECT_TRUE(state.gui_closed.load());
  EXPECT_TRUE(state.gui_destroyed.load());
}

TEST(HostStreams, ReadAndBoundedWrite) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  ReadCursor cursor{bytes.data(), bytes.size(), 0};
  const clap_istream in = input_stream(cursor);
  std::uint8_t buf[8] = {};
  EXPECT_EQ(in.read(&in, buf, 3), 3);
  // Reads continue where the last one ended: 5 bytes less the 3 already taken leave 2, whatever
  // larger count is asked for.
  EXPECT_EQ(in.read(&in, buf + 3, 8), 2);
  EXPECT_EQ(in.read(&in, buf, 8), 0);  // past the end
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), bytes);
  // An error is -1, which a plug-in can tell from the 0 that marks the end.
  EXPECT_EQ(in.read(&in, nullptr, 1), -1);
  const clap_istream no_ctx{nullptr, in.read};
  EXPECT_EQ(no_ctx.read(&no_ctx, buf, 1), -1);

  std::vector<std::uint8_t> saved;
  const clap_ostream out = output_stream(saved);
  const std::vector<std::uint8_t> big(40u << 20, 7);
  EXPECT_EQ(out.write(&out, big.data(), big.size()), static_cast<std::int64_t>(big.size()));
  // 40 MiB held plus 30 MiB offered is 70 MiB. The write is refused whole, with no partial copy,
  // so the size below is unchanged.
  EXPECT_EQ(out.write(&out, big.data(), 30u << 20), -1);  // would pass 64 MiB
  EXPECT_EQ(saved.size(), big.size());
  // 64 less 40 leaves 24 MiB, and filling the limit exactly is allowed.
  EXPECT_EQ(out.write(&out, big.data(), kMaxStateBytes - saved.size()), static_cast<std::int64_t>(24u << 20));
  EXPECT_EQ(saved.size(), kMaxStateBytes);
  EXPECT_EQ(out.write(&out, big.data(), 1), -1);
  // Zero bytes would still fit in the full buffer, so it is the null pointer that is refused.
  EXPECT_EQ(out.write(&out, nullptr, 0), -1);
}

TEST(HostEvents, OutputListKeepsOnlyFiniteCoreParameterValues) {
  ClapInstance inst;
  inst.out_param_events = std::make_unique<ParamChangeList>();
  const clap_output_events out = output_events(inst);
  auto param = [](clap_id id, double v) {
    clap_event_param_value e{};
    e.header = {sizeof(e), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    e.value = v;
    return e;
  };
  clap_event_note note{};
  note.header = {sizeof(note), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
  auto other_space = param(1, 0.5);
  // Event type numbers have a meaning within their space, so the same type in space 7 is not a
  // parameter value.
  other_space.header.space_id = 7;
  auto short_header = param(1, 0.5);
  // The full event is 56 bytes and its value takes the last 8, so a stated size of 48 ends just
  // before the value.
  short_header.header.size = 48;
  const auto nan = param(1, std::numeric_limits<double>::quiet_NaN());
  const auto inf = param(1, std::numeric_limits<double>::infinity());
  // Ignored events are still answered with true, so the plug-in sees no failure.
  for (const clap_event_header* h : std::initializer_list<const clap_event_header*>{&note.header, &other_space.header, &short_header.header, &nan.header, &inf.header})
    EXPECT_TRUE(out.try_push(&out, h));
  EXPECT_EQ(inst.out_param_events->count, 0u);

  for (int i = 0; i < 1025; ++i) {
    const auto e = param(static_cast<clap_id>(i), i);
    EXPECT_TRUE(out.try_push(&out, &e.header));
  }
  // Stops the test here if the count is wrong, since the next line indexes the last entry.
  ASSERT_EQ(inst.out_param_events->count, 1024u);  // the 1025th dropped
  // Entries keep their push order, and the one that came too late did not overwrite the last.
  EXPECT_EQ(inst.out_param_events->items[1023].first, 1023u);
}

TEST(HostLog, SeverityMapsToLevelAndInvalidTextIsReplaced) {
  TestLogger& log = TestLogger::installed();
  // The logger is shared between tests, so lines left by earlier ones are thrown away first.
  log.take();
  log.admit(platform::LogLevel::Warn);
  log_plugin_message(CLAP_LOG_INFO, "quiet");  // debug: filtered out
  log_plugin_message(CLAP_LOG_WARNING, "careful");
  // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD while the text around it stays.
  log_plugin_message(CLAP_LOG_FATAL, "bad \xFF byte");
  log_plugin_message(CLAP_LOG_ERROR, nullptr);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"WARN ostrel_clap_host::ffi: clap plugin: careful",
                                                  "ERROR ostrel_clap_host::ffi: clap plugin: bad \uFFFD byte",
                                                  "ERROR ostrel_clap_host::ffi: clap plugin: "}));
  log.admit(platform::LogLevel::Debug);
  // Both misbehaving severities and the unknown 99 end up at debug level, like debug and info.
  for (clap_log_severity s : {CLAP_LOG_DEBUG, CLAP_LOG_INFO, CLAP_LOG_HOST_MISBEHAVING, CLAP_LOG_PLUGIN_MISBEHAVING, 99})
    log_plugin_message(s, "x");
  EXPECT_EQ(log.take(), std::vector<std::string>(5, "DEBUG ostrel_clap_host::ffi: clap plugin: x"));
  // Puts the shared logger back to the level the other tests work with.
  log.admit(platform::LogLevel::Warn);
}

}  // namespace
}  // namespace host_test
}  // namespace ostrel::clap_host::test
