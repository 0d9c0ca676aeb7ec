// The audio-thread operations of a hosted plug-in neither allocate, free nor
// wait on a lock: blocks, parameter changes, notes, changes the plug-in
// reports and messages it logs while processing.
#define OSTREL_REALTIME_COUNTERS_MAIN
#include "ostrel/test_support/realtime_counters.hpp"

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "test_logger.hpp"

namespace ostrel::clap_host::test {
namespace realtime_test {
namespace {

TEST(ClapRealtime, BlockOperationsAllocateAndLockNothing) {
  TestLogger& log = TestLogger::installed();
  log.admit(platform::LogLevel::Debug);
  log.take();
  Hosted gain = host_plugin("gain", "ostrel.test.gain");
  Hosted synth = host_plugin("instrument", "ostrel.test.synth");
  Hosted params = host_plugin("state", "ostrel.test.many-params");
  gain.probe().process_log = "level too hot";
  gain.probe().report_param = 1;
  gain.probe().report_value = -3.0;
  Channels ch(2, 3000, 0.5f);
  dsp::TransportInfo transport;
  transport.playing = true;

  // The gain asks for a flush, as an editor moved while stopped would.
  const ffi::clap_host* host = gain.probe().host;
  const auto* host_params = static_cast<const ffi::clap_host_params*>(host->get_extension(host, "clap.params"));

  logging::set_current_thread_realtime(true);
  const auto before = ostrel::test::realtime_counts();
  gain.plugin->set_transport(transport);
  gain.plugin->set_param("1", -6.0f);
  gain.plugin->set_param("2", 1.0f);
  gain.plugin->process(ch.buffers(), 3000);  // three chunks
  synth.plugin->note_on(10, 60, 100);
  synth.plugin->midi_event(20, 0x90 | (62 << 8) | (90 << 16));
  synth.plugin->note_off(2000, 60);
  synth.plugin->process(ch.buffers(), 3000);
  synth.plugin->all_notes_off();
  synth.plugin->reset();
  for (int i = 0; i < 1100; ++i) params.plugin->set_param(std::to_string(i % 10), 0.5f);  // ids "0".."9"
  params.plugin->process(ch.buffers(), 256);
  gain.plugin->set_param("1", -12.0f);
  host_params->request_flush(host);
  gain.plugin->idle_flush();
  const auto counts = ostrel::test::realtime_counts_since(before);
  logging::set_current_thread_realtime(false);

  EXPECT_EQ(counts, ostrel::test::RealtimeCounts{}) << "set OSTREL_REALTIME_BACKTRACE=1 to see where";
  EXPECT_EQ(gain.probe().process, 3);
  EXPECT_EQ(gain.probe().flush, 1);
  EXPECT_EQ(gain.plugin->instance().host_state->take_param_changes().size(), 1u);
  log.drain_realtime();
  const auto lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("WARN  [audio] ostrel_clap_host::ffi: clap plugin: level too hot"), std::string::npos)
      << lines[0];
  log.admit(platform::LogLevel::Warn);
}

}  // namespace
}  // namespace realtime_test
}  // namespace ostrel::clap_host::test
