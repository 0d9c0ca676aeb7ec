/*
 * Pins the exact JSON text that engine and model values turn into. Most checks build a value,
 * convert it and compare the dump, which is repeatable because nlohmann's default objects keep
 * their keys sorted, whatever order the converter adds them in. Numbers JSON cannot hold, NaN and
 * infinity, are expected as null. The last tests cover the search for the nearest edge, paths that
 * are not valid UTF-8 and the rows of a menu table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace json_forms_test {

using namespace ostrel::engine;
namespace model = ostrel::model;
namespace timebase = ostrel::timebase;

TEST(JsonForms, EnumsAndVariants) {
  // A variant that carries a value becomes an object with one key, such as {"Fit":3}, while one
  // without a value becomes a bare string, such as "Large". Readers have to accept both forms for
  // the same field.
  struct {
    Json value;
    const char* text;
  } rows[] = {
      {track_height_to_json(model::TrackHeight::custom(120)), R"({"Custom":120})"},
      {track_height_to_json(model::TrackHeight::fit(3)), R"({"Fit":3})"},
      {track_height_to_json(model::TrackHeight(model::TrackHeight::Kind::Large)), R"("Large")"},
      {grid_value_to_json(timebase::GridValue::note_value(timebase::NoteValue::Quarter, true)),
       R"({"Note":{"dotted":true,"triplet":false,"value":"Quarter"}})"},
      {grid_value_to_json(timebase::GridValue::seconds_value(0.5)), R"({"Seconds":0.5})"},
      {grid_value_to_json(timebase::GridValue::frames(2)), R"({"Frames":2})"},
      {grid_value_to_json(timebase::GridValue::seconds_value(std::nan(""))), R"({"Seconds":null})"},
      {route_to_value(model::Route::to_bus(3)), R"({"Bus":3})"},
      {route_to_value(model::Route::none()), R"("None")"},
      {route_to_value(model::Route::to_hardware("Out 1-2")), R"({"Hardware":"Out 1-2"})"},
      {channel_format_to_value(model::ChannelFormat::ambisonics(3)), R"({"Ambisonics":3})"},
      {channel_format_to_value(model::ChannelFormat(model::ChannelFormat::Layout::Lcr)), R"("Lcr")"},
      {automation_mode_to_json(model::AutomationMode::TouchLatch), R"("TouchLatch")"},
      {edit_mode_to_json(model::EditMode::GridRelative), R"("GridRelative")"},
      {marker_kind_to_json(model::MarkerKind::Selection), R"("Selection")"},
      {time_format_to_json(timebase::TimeFormat::FeetFrames), R"("FeetFrames")"},
      {Json(plugin_category_name(ostrel::dsp::PluginCategory::Eq)), R"("EQ")"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.dump(), row.text);
}

TEST(JsonForms, RecordsNumbersAndNulls) {
  EXPECT_EQ(range_to_value({10, 20}).dump(), R"({"end":20,"start":10})");
  EXPECT_EQ(tempo_event_to_json({0, std::nan("")}).dump(), R"({"bpm":null,"tick":0})");
  EXPECT_EQ(meter_event_to_json({0, 7, 8}).dump(), R"({"denominator":8,"numerator":7,"tick":0})");
  // A gain point is a two-element array without keys, so the order of position and level is part
  // of the format.
  EXPECT_EQ(gain_point_to_json({-10, -6.0f}).dump(), "[-10,-6.0]");
  // The float is widened to double before it is written, so 0.1f shows the digits of its nearest
  // float and not 0.1.
  EXPECT_EQ(automation_point_to_json({5, 0.1f}).dump(), R"({"at":5,"value":0.10000000149011612})");
  // The largest 64-bit value must stay an unsigned integer; through a double it would lose its
  // last digits, and as a signed number it would turn into -1.
  EXPECT_EQ(u64_slice_to_json(std::vector<std::uint64_t>{18446744073709551615ull}).dump(), "[18446744073709551615]");
  EXPECT_EQ(note_to_value({60, 100, 64, 0, 0, 480}).dump(),
            R"({"channel":0,"length":480,"pitch":60,"release_velocity":64,"start":0,"velocity":100})");
  EXPECT_EQ(string_set_to_json({"b", "a"}).dump(), R"(["a","b"])");
  EXPECT_EQ(f64_map_to_json({}).dump(), "{}");

  model::ZoomState z;
  // Only the bad entry turns into null. The list keeps its five places, so the presets after it do
  // not shift.
  z.presets[2] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(zoom_state_to_json(z)["presets"].dump(), "[64.0,256.0,null,4096.0,16384.0]");
  z.presets[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(zoom_preset_to_json(z.presets).dump(), "[null,256.0,null,4096.0,16384.0]");

  model::Insert ins;
  ins.plugin = "builtin.eq";
  EXPECT_EQ(insert_to_value(ins).dump(), R"({"active":true,"bypass":false,"params":{},"plugin":"builtin.eq","preset":""})");
  model::SendSlot send;
  send.level_db = std::nanf("");
  EXPECT_TRUE(send_slot_to_value(send)["level_db"].is_null());

  model::Mixer m;
  // Empty slots are written as null rather than left out, so an insert's index in the array is its
  // slot number.
  m.inserts.resize(10);
  m.inserts[1] = ins;
  Json mj = mixer_to_value(m);
  ASSERT_EQ(mj["inserts"].size(), 10u);
  EXPECT_TRUE(mj["inserts"][0].is_null());
  EXPECT_EQ(mj["inserts"][1]["plugin"], "builtin.eq");
  EXPECT_TRUE(mj["vca"].is_null());

  TransportStatus t{-1, true, false};
  EXPECT_EQ(transport_state_to_json(t).dump(), R"({"playing":true,"position":-1,"recording":false})");
}

// The fixed count catches a key that is dropped or added. An empty optional still counts, as its
// key stays with a null value.
TEST(JsonForms, EditStateHasFortyTwoKeys) {
  model::EditState e;
  e.sub_counter.reset();
  e.flags = {"z.flag", "a.flag"};
  Json j = edit_state_to_json(e);
  EXPECT_EQ(j.size(), 42u);
  EXPECT_TRUE(j["sub_counter"].is_null());
  EXPECT_TRUE(j["zoom_toggle"].is_null());
  EXPECT_EQ(j["flags"].dump(), R"(["a.flag","z.flag"])");
}

TEST(JsonForms, NearestPositionPrefersTheEarlierEdgeOnTies) {
  std::vector<std::int64_t> edges{100, 200};
  std::vector<std::size_t> candidates{0, 1};
  // The last argument is the best found so far, as a distance and a position. With the largest
  // possible distance either edge beats it; 150 is 50 from both, and the earlier wins.
  auto best = nearest_position(150, edges, candidates, {std::numeric_limits<std::uint64_t>::max(), 0});
  EXPECT_EQ(best.second, 100);
  // From 160 the distances are 60 and 40, so the later edge wins.
  best = nearest_position(160, edges, candidates, {std::numeric_limits<std::uint64_t>::max(), 0});
  EXPECT_EQ(best.second, 200);
  // Index 5 is past the end of the two edges. The best passed in, 7 away at 42, comes back
  // unchanged.
  std::vector<std::size_t> past{5};
  best = nearest_position(160, edges, past, {7, 42});
  EXPECT_EQ(best.second, 42);
}

TEST(JsonForms, PathsMustBeText) {
  EXPECT_EQ(path_to_json("/a/b.wav").value().dump(), R"("/a/b.wav")");
  EXPECT_EQ(path_to_json(std::string("/a/\xFF.wav")).error(), "path contains invalid UTF-8 characters");
  std::vector<Json> rows;
  // The pairs are the implemented and total counts. View is given first but Edit comes out first,
  // so the rows follow the menus' names.
  parity_menu_rows({{"View", {1, 3}}, {"Edit", {0, 2}}}, rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"implemented":0,"menu":"Edit","total":2})");
}
}  // namespace json_forms_test
