/*
 * Checks two orderings of ruler names that differ on unknown names: the first gives them no key,
 * the second the largest 64-bit value. The same lists are then sorted in place by each.
 */
#include "ostrel/engine/ruler_order.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ruler_order_test {

using namespace ostrel::engine;
using List = std::vector<std::string>;

TEST(RulerOrder, Keys) {
  EXPECT_EQ(ruler_order_key("bars_beats"), 0u);
  EXPECT_EQ(ruler_order_key("markers"), 7u);
  EXPECT_EQ(ruler_order_key("chords"), 9u);
  EXPECT_EQ(ruler_order_key("timecode2"), std::nullopt);
  EXPECT_EQ(ruler_order_key("Tempo"), std::nullopt);
  EXPECT_EQ(ruler_set_order_key("timecode2"), 3u);
  EXPECT_EQ(ruler_set_order_key("markers"), 10u);
  EXPECT_EQ(ruler_set_order_key("markers5"), 14u);
  EXPECT_EQ(ruler_set_order_key("Tempo"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ruler_order_names().size(), 10u);
  EXPECT_EQ(ruler_set_order_names().size(), 15u);
  // Each name's set key is its index in the name list, so a name inserted midway shifts the keys
  // after it.
  for (std::size_t i = 0; i < ruler_set_order_names().size(); ++i) {
    EXPECT_EQ(ruler_set_order_key(ruler_set_order_names()[i]), i);
  }
}

TEST(RulerOrder, BothSortsAreStable) {
  struct {
    List in, by_order, by_set;
  } rows[] = {
      {{"chords", "markers", "key"}, {"markers", "key", "chords"}, {"key", "chords", "markers"}},
      {{"timecode2", "bars_beats"}, {"timecode2", "bars_beats"}, {"bars_beats", "timecode2"}},
      {{"zeta", "Tempo", "min_secs", "alpha"}, {"zeta", "Tempo", "alpha", "min_secs"},
       {"min_secs", "zeta", "Tempo", "alpha"}},
  };
  // Names without a key lead in the first sort and trail in the second; zeta, Tempo and alpha keep
  // their input order in both, as a stable sort requires.
  for (const auto& row : rows) {
    List a = row.in;
    sort_rulers_by_order_key(a);
    EXPECT_EQ(a, row.by_order);
    List b = row.in;
    sort_rulers_by_set_order_key(b);
    EXPECT_EQ(b, row.by_set);
  }
}
}  // namespace ruler_order_test
