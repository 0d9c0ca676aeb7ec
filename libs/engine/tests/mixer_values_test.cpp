// Mixer records as JSON values and back: routes, fresh inserts, strips.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/json_forms.hpp"
#include "ostrel/model/record_readers.hpp"

namespace mixer_values_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

// Round trips through JSON carry most of the checks here, while literal dumps pin the exact text,
// so a change to both writer and reader that still agrees with itself is caught too.
TEST(MixerValues, RoutesAndFreshInserts) {
  const model::Route routes[] = {model::Route::none(), model::Route::main(), model::Route::to_bus(7),
                                 model::Route::to_hardware("Out 3-4")};
  for (const auto& r : routes) EXPECT_EQ(route_from_value_engine(route_to_value(r)).value(), r);
  EXPECT_EQ(route_to_value(model::Route::to_bus(7)).dump(), R"({"Bus":7})");
  // A variant without a payload may also be written as a single-key map, provided its value is
  // null; the refused table covers the same map holding 1.
  EXPECT_EQ(route_from_value_engine(Json::parse(R"({"Main":null})")).value(), model::Route::main());

  // Each text is valid JSON, so the refusal comes from the route reader and not the parser. The
  // messages are compared in full, so any rewording must be matched here.
  const std::pair<const char*, const char*> refused[] = {
      {R"("Bus")", "invalid type: unit variant, expected newtype variant"},
      {R"("bus")", "unknown variant `bus`, expected one of `None`, `Main`, `Bus`, `Hardware`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"Bus":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"Main":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& [text, error] : refused)
    EXPECT_EQ(route_from_value_engine(Json::parse(text)).error().display(), error) << text;

  const model::Insert fresh = new_insert("eq_7band");
  EXPECT_EQ(fresh.plugin, "eq_7band");
  EXPECT_EQ(fresh.preset, "<default settings>");
  EXPECT_TRUE(fresh.active);
  EXPECT_FALSE(fresh.bypass);
  EXPECT_TRUE(fresh.params.empty());
  EXPECT_FALSE(fresh.state);
  EXPECT_FALSE(fresh.sample);

  // Values of mixer records: floats widened, empty slots and pans as null.
  model::Mixer m = model::Mixer::default_for_format(model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  // -3.1 has no exact float form; widening the stored float to double exposes the digits
  // -3.0999999046325684 expected below.
  m.trim_db = -3.1f;
  m.inserts[0] = fresh;
  m.sends[0] = model::SendSlot{};
  const Json v = mixer_to_value(m);
  EXPECT_EQ(v["trim_db"].dump(), "-3.0999999046325684");
  EXPECT_TRUE(v["inserts"][1].is_null());
  EXPECT_TRUE(v["sends"][0]["surround"].is_null());
  // Unset state and sample are left out of the object entirely, unlike an empty slot, which stays
  // as null and so keeps later slots at their index.
  EXPECT_EQ(v["inserts"][0].dump(),
            R"({"active":true,"bypass":false,"params":{},"plugin":"eq_7band","preset":"<default settings>"})");
  // Equality holds for trim_db as well, because narrowing the widened double gives back the same
  // float.
  EXPECT_EQ(model::mixer_from_value(v).value(), m);
}
}  // namespace mixer_values_test
