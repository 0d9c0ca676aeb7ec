/*
 * Checks the helpers that keep options in a session's edit state, where switches and short texts
 * share the `flags` set and numbers live in the `values` map. A text is one flag of the form
 * key=text, so the helpers must keep a key from having two entries or matching a longer key. The
 * flag helpers that take an engine also count a revision, while the others work on a bare
 * EditState or Session. Input of the wrong type is either ignored or refused without a change.
 */
#include "ostrel/engine/option_store.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace option_store_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

Engine make_engine() { return Engine(model::default_session(), ostrel::engine::testing::test_commands()); }

}  // namespace

TEST(OptionStore, ToggleSetsOnlyFromBooleansAndAlwaysCountsARevision) {
  Engine e = make_engine();
  auto r = toggle_flag_option(e, Json::object(), "x.flag");
  EXPECT_EQ(r, (Json{{"flag", "x.flag"}, {"value", true}}));
  EXPECT_TRUE(e.session().edit.has_flag("x.flag"));
  // A number is not a boolean: it toggles.
  r = toggle_flag_option(e, Json{{"value", 1}}, "x.flag");
  EXPECT_EQ(r["value"], false);
  EXPECT_FALSE(e.session().edit.has_flag("x.flag"));

  // Clearing a flag that is already clear leaves the set as it was, yet the revision still goes up
  // by one.
  auto flags = e.session().edit.flags;
  auto rev = e.revision();
  r = toggle_flag_option(e, Json{{"value", false}}, "x.flag");
  EXPECT_EQ(r["value"], false);
  EXPECT_EQ(e.session().edit.flags, flags);
  EXPECT_EQ(e.revision(), rev + 1);
}

TEST(OptionStore, SelectAndSetFlagGroups) {
  Engine e = make_engine();
  std::string_view others[] = {"t.a", "t.b", "t.c"};
  // All three start on, so the select that follows has something to clear.
  set_flag_options(e, others, true);
  auto r = select_flag_option(e, "t.b", others);
  EXPECT_EQ(r, (Json{{"flag", "t.b"}, {"value", true}}));
  EXPECT_FALSE(e.session().edit.has_flag("t.a"));
  EXPECT_TRUE(e.session().edit.has_flag("t.b"));
  r = set_flag_options(e, others, false);
  EXPECT_EQ(r, (Json{{"flags", {"t.a", "t.b", "t.c"}}, {"value", false}}));
  EXPECT_FALSE(e.session().edit.has_flag("t.b"));
}

TEST(OptionStore, SetValueParamStoresFiniteNumbersClamped) {
  model::EditState edit;
  struct {
    Json params;
    bool stored;
    double value;
  } rows[] = {
      {Json{{"v", 150}}, true, 100.0},    {Json{{"v", -3}}, true, 0.0},
      {Json{{"v", 42.5}}, true, 42.5},    {Json{{"v", "5"}}, false, 0.0},
      {Json{{"v", nullptr}}, false, 0.0}, {Json{{"v", std::numeric_limits<double>::infinity()}}, false, 0.0},
      {Json::array({1}), false, 0.0},     {Json{{"w", 5}}, false, 0.0},
  };
  for (const auto& row : rows) {
    // Cleared for each row, so a refused value can't pass on what an earlier row stored.
    edit.values.clear();
    EXPECT_EQ(set_value_param(edit, row.params, "v", "k.v", 0.0, 100.0), row.stored) << row.params.dump();
    if (row.stored) {
      EXPECT_EQ(edit.values.at("k.v"), row.value);
    } else {
      EXPECT_TRUE(edit.values.empty());
    }
  }
}

TEST(OptionStore, TextOptionsTrimCutAndKeepOneEntryPerKey) {
  model::EditState edit;
  set_flag_value(edit, "disk.track.1", std::string_view("  abc\u3000"));
  EXPECT_EQ(get_flag_value(edit, "disk.track.1"), "abc");
  // The prefix ends in "=", so track 1 never sees track 10.
  set_flag_value(edit, "disk.track.10", std::string_view("ten"));
  set_flag_value(edit, "disk.track.1", std::nullopt);
  EXPECT_EQ(get_flag_value(edit, "disk.track.1"), std::nullopt);
  EXPECT_EQ(get_flag_value(edit, "disk.track.10"), "ten");

  // Two entries for one key are planted directly. A blank text removes the option, and both must
  // go, or the other would still be read.
  edit.flags.insert("k=one");
  edit.flags.insert("k=two");
  set_flag_value(edit, "k", std::string_view("   "));
  EXPECT_EQ(get_flag_value(edit, "k"), std::nullopt);

  std::string long_text;
  // 600 bytes go in and 400 come out, which is 200 whole characters; size() counts bytes.
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  set_flag_value(edit, "k", long_text);
  EXPECT_EQ(get_flag_value(edit, "k")->size(), 400u);

  // A stored empty text reads back as "", unlike an option that is not set.
  edit.flags.insert("empty=");
  EXPECT_EQ(get_flag_value(edit, "empty"), "");
}

TEST(OptionStore, ValuesJsonTakesThePrefixInKeyOrder) {
  model::EditState edit;
  edit.values["rtp.4.velocity"] = 10;
  edit.values["rtp.4.delay"] = -2;
  edit.values["rtp.5.bad"] = std::nan("");
  edit.values["rtq.1"] = 1;
  // The prefix is cut from the keys and `rtq.1` is left out. NaN has no JSON form, so it is
  // written as null.
  Json j = values_json(edit, "rtp.");
  EXPECT_EQ(j.dump(), R"({"4.delay":-2.0,"4.velocity":10.0,"5.bad":null})");
  EXPECT_EQ(values_json(edit, "none."), Json::object());
}

TEST(OptionStore, TargetPlaylistIndex) {
  model::Session s = model::default_session();
  std::uint64_t t = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
  // With two playlists only 0 and 1 are valid. The fraction is dropped, so 1.9 means 1, but -0.5
  // is refused although dropping its fraction would give 0.
  s.track_by_id(t)->playlists.resize(2);
  std::string key = "playlist.target." + std::to_string(t);
  struct {
    double v;
    std::optional<std::size_t> want;
  } rows[] = {{1.9, 1},
              {0.0, 0},
              {-0.0, 0},
              {-0.5, std::nullopt},
              {2.0, std::nullopt},
              {std::nan(""), std::nullopt},
              {1e30, std::nullopt}};
  for (const auto& row : rows) {
    s.edit.values[key] = row.v;
    EXPECT_EQ(target_playlist_index(s, t), row.want) << row.v;
  }
  s.edit.values.erase(key);
  EXPECT_EQ(target_playlist_index(s, t), std::nullopt);
  // A stored target is no use without the track it names.
  s.edit.values["playlist.target.999"] = 0;
  EXPECT_EQ(target_playlist_index(s, 999), std::nullopt);
}
}  // namespace option_store_test
