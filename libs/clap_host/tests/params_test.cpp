// Parameters: how a plug-in's list becomes ParamInfo records, set_param and
// its queue, reported changes, state loads and the flush while stopped.
#include <cmath>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/clap_host/host.hpp"

namespace ostrel::clap_host::test {
namespace params_test {
namespace {

using namespace ffi;

TEST(ClapParams, TheListBecomesParamInfos) {
  Hosted h = host_plugin("state", "ostrel.test.params");
  const auto& params = h.plugin->descriptor().params;
  struct Want {
    std::string_view id, name;
    float min, max, def;
    dsp::ParamUnit unit;
    std::vector<std::string_view> choices;
  };
  using U = dsp::ParamUnit;
  const Want want[] = {
      {"10", "Level", 0, 1, 0.5f, U::None, {}},
      {"14", "Clamp Default", 0, 5, 5, U::None, {}},     // default 7 limited to the range
      {"15", "NaN Default", 2, 4, 2, U::None, {}},       // NaN default: the minimum
      {"16", "Toggle", 0, 1, 0, U::Toggle, {}},
      {"17", "Mode", 0, 3, 0, U::Choice, {"Low", "Mid", "High", "3"}},
      {"18", "Enum", 0, 1, 0, U::Choice, {"Off", "On"}},
      {"19", "Wide", 0, 200, 0, U::None, {}},
      {"20", "Offset", 1, 3, 1, U::None, {}},
      {"12", "Param 12", 0, 1, 0, U::None, {}},
      {"21", "Filter/Cutoff", 20, 20000, 1000, U::None, {}},
  };  // ids 11 (max < min), 13 (infinite max), 22 (hidden), 23 (read-only) left out
  ASSERT_EQ(params.size(), std::size(want));
  for (std::size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(params[i].id, want[i].id);
    EXPECT_EQ(params[i].name, want[i].name);
    EXPECT_EQ(params[i].min, want[i].min);
    EXPECT_EQ(params[i].max, want[i].max);
    EXPECT_EQ(params[i].default_value, want[i].def);
    EXPECT_EQ(params[i].unit, want[i].unit);
    EXPECT_EQ(std::vector<std::string_view>(params[i].choices.begin(), params[i].choices.end()), want[i].choices);
    EXPECT_EQ(params[i].taper, dsp::ParamTaper::Linear);
  }
  // The starting values come from the plug-in (clamped), not the defaults.
  EXPECT_EQ(h.plugin->param("10"), 0.25f);
  EXPECT_EQ(h.plugin->param("14"), 5.0f);
  EXPECT_EQ(h.plugin->param("99"), std::nullopt);

  Hosted many = host_plugin("state", "ostrel.test.many-params", false);
  EXPECT_EQ(many.plugin->descriptor().params.size(), 4096u);
}

TEST(ClapParams, IdsParseAsUnsignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<clap_id> id;
  };
  for (const Case& c : {Case{"0", 0u}, Case{"+17", 17u}, Case{"4294967295", 4294967295u}, Case{"4294967296", {}},
                        Case{"", {}}, Case{"+", {}}, Case{"-1", {}}, Case{"1e3", {}}, Case{" 1", {}}})
    EXPECT_EQ(parse_clap_param_id(c.text), c.id) << c.text;
}

TEST(ClapParams, SetParamClampsCachesAndSendsOneEventPerParameter) {
  Hosted h = host_plugin("state", "ostrel.test.params");
  EXPECT_TRUE(h.plugin->set_param("16", 0.6f));  // toggle: 1
  EXPECT_TRUE(h.plugin->set_param("10", 0.3f));
  EXPECT_TRUE(h.plugin->set_param("10", 0.9f));  // replaces the queued value
  EXPECT_TRUE(h.plugin->set_param("17", std::nanf("")));  // NaN: the default
  EXPECT_FALSE(h.plugin->set_param("22", 1.0f));  // hidden: not in the descriptor
  EXPECT_FALSE(h.plugin->set_param("nope", 1.0f));
  EXPECT_EQ(h.plugin->param("16"), 1.0f);
  EXPECT_EQ(h.plugin->param("10"), 0.9f);
  Channels ch(2, 32);
  h.plugin->process(ch.buffers(), 32);
  const Probe& p = h.probe();
  ASSERT_EQ(p.event_count, 3);
  const std::pair<clap_id, double> want[] = {{16, 1.0}, {10, static_cast<double>(0.9f)}, {17, 0.0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.events[i].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(p.events[i].size, 56u);
    EXPECT_EQ(p.events[i].time, 0u);
    EXPECT_EQ(p.events[i].param_id, want[i].first);
    EXPECT_EQ(p.events[i].value, want[i].second);
  }
}

// Mend (issue 39): a value the full queue refused stays pending and goes out with the next block.
TEST(ClapParams, AValueTheFullQueueRefusedGoesOutWithTheNextBlock) {
  Hosted h = host_plugin("state", "ostrel.test.many-params");
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(h.plugin->set_param(std::to_string(i), 1.0f));
  EXPECT_EQ(h.plugin->queue().size(), 1024u);
  Channels ch(2, 16);
  h.plugin->process(ch.buffers(), 16);
  EXPECT_EQ(h.probe().calls[0].events, 1024u);
  h.probe().clear_records();
  h.plugin->process(ch.buffers(), 16);
  ASSERT_EQ(h.probe().event_count, 1);
  EXPECT_EQ(h.probe().events[0].param_id, 1024u);
  EXPECT_EQ(h.probe().events[0].value, 1.0);
}

// Mend (issue 39): reported changes go into a latest-value slot per parameter and are never dropped.
TEST(ClapParams, ReportedChangesKeepTheLatestValuePerParameter) {
  Hosted h = host_plugin("state", "ostrel.test.params");
  Channels ch(2, 16);
  // More reports than the old 256-entry list held, for two parameters.
  for (int i = 0; i < 300; ++i) {
    h.probe().report_param = i % 2 ? 21 : 16;
    h.probe().report_value = i;
    h.plugin->process(ch.buffers(), 16);
  }
  h.probe().report_param = 22;  // hidden: never in the list
  h.probe().report_value = 1;
  h.plugin->process(ch.buffers(), 16);
  const auto changes = h.plugin->instance().host_state->take_param_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (std::pair<clap_id, double>{16, 298.0}));  // first to change comes first
  EXPECT_EQ(changes[1], (std::pair<clap_id, double>{21, 299.0}));
  EXPECT_TRUE(h.plugin->instance().host_state->take_param_changes().empty());
  // To the UI they are text ids and clamped values; param() still holds ours.
  const auto ui = convert_clap_param_changes(h.plugin->param_ids(), h.plugin->descriptor(),
                                             {{16, 298.0}, {21, 299.0}, {16, 0.2}, {99, 1.0}});
  EXPECT_EQ(ui, (std::vector<std::pair<std::string, float>>{{"16", 0.0f}, {"21", 299.0f}}));
  EXPECT_EQ(h.plugin->param("16"), 0.0f);
}

TEST(ClapParams, LoadStateRereadsValuesAndDropsQueuedChanges) {
  Hosted h = host_plugin("state", "ostrel.test.params");
  const auto saved = h.plugin->save_state();
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(h.plugin->set_param("10", 0.75f));
  h.plugin->midi_event(0, 0x90);  // no note ports: dropped anyway
  // Rejected bytes change nothing.
  EXPECT_FALSE(h.plugin->load_state(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(h.plugin->queue().size(), 1u);
  EXPECT_EQ(h.plugin->param("10"), 0.75f);
  // The saved state (Level 0.25) comes back and the queued 0.75 is dropped.
  EXPECT_TRUE(h.plugin->load_state(*saved));
  EXPECT_EQ(h.plugin->param("10"), 0.25f);
  EXPECT_EQ(h.plugin->queue().size(), 0u);
  auto handle = h.plugin->state_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->save_state(), saved);
  // The handle outlives the instance without reaching the destroyed plug-in.
  h.plugin.reset();
  EXPECT_EQ(handle->save_state(), std::nullopt);
}

TEST(ClapParams, StatesAreCappedAt64MiB) {
  Hosted h = host_plugin("state", "ostrel.test.params");
  h.probe().save_writes[0] = 40u << 20;
  h.probe().save_writes[1] = 24u << 20;
  const auto full = h.plugin->save_state();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 64u << 20);
  h.probe().save_writes[1] = 30u << 20;
  EXPECT_EQ(h.plugin->save_state(), std::nullopt);
}

// Mend (issue 39): a flush asked for while stopped runs then, so editor changes reach sound and session.
TEST(ClapParams, FlushWhileStoppedForPluginsThatAsked) {
  Hosted h = host_plugin("gain", "ostrel.test.gain");
  ASSERT_TRUE(h.plugin->set_param("1", -6.0f));
  h.plugin->idle_flush();  // nobody asked
  EXPECT_EQ(h.probe().flush, 0);
  const auto* params = static_cast<const clap_host_params*>(h.probe().host->get_extension(h.probe().host, "clap.params"));
  params->request_flush(h.probe().host);
  h.probe().report_param = 2;
  h.probe().report_value = 1.0;
  h.plugin->idle_flush();
  EXPECT_EQ(h.probe().flush, 1);
  ASSERT_EQ(h.probe().event_count, 1);
  EXPECT_EQ(h.probe().events[0].param_id, 1u);
  EXPECT_EQ(h.probe().events[0].value, -6.0);
  EXPECT_EQ(h.plugin->queue().size(), 0u);
  EXPECT_EQ(h.plugin->instance().host_state->take_param_changes(),
            (std::vector<std::pair<clap_id, double>>{{2, 1.0}}));
  h.plugin->idle_flush();  // the request was used up
  EXPECT_EQ(h.probe().flush, 1);
  // The gain now plays at -6 dB.
  Channels ch(2, 128, 1.0f);
  h.plugin->process(ch.buffers(), 128);
  EXPECT_FLOAT_EQ(ch.data[0][100], std::pow(10.0f, -6.0f / 20.0f));
}

}  // namespace
}  // namespace params_test
}  // namespace ostrel::clap_host::test
