/*
 * Covers how a session takes in memory locations: the record that add_memory_location builds, the
 * number it picks, and the place in s.markers where it puts the record. The tests add locations
 * through the session, or push them straight into the list to set up numbers of their own, and
 * then read the list back.
 */
#include "ostrel/model/memory_location.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::model {
namespace memory_location_test {
namespace {

std::vector<std::int64_t> starts(const Session& s) {
  std::vector<std::int64_t> out;
  for (const MemoryLocation& m : s.markers) out.push_back(m.start);
  return out;
}

TEST(MemoryLocation, AddBuildsANumberedLocation) {
  Session s = default_session();
  std::uint64_t id = s.add_memory_location("Verse", MarkerKind::Selection, 500, 0).value();
  ASSERT_EQ(s.markers.size(), 1u);
  const MemoryLocation& m = s.markers[0];
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.number, 1u);
  EXPECT_EQ(m.name, "Verse");
  EXPECT_EQ(m.kind, MarkerKind::Selection);
  EXPECT_EQ(m.start, 500);
  EXPECT_EQ(m.end, 500);  // never ends before it starts
  EXPECT_EQ(m.comments, "");
  EXPECT_FALSE(m.color.has_value());
  EXPECT_EQ(m.ruler, 1);
  EXPECT_FALSE(m.track.has_value());
}

TEST(MemoryLocation, NumbersFollowTheHighestInUse) {
  struct Case {
    std::vector<std::uint32_t> numbers;
    std::uint32_t expected;
  };
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // The new number is one above the highest in use, so gaps stay open: 2 and 7 give 8 in either
  // order. At the top of uint32_t it stays at top instead of wrapping to 0, and two locations then
  // share that number.
  const Case cases[] = {{{}, 1}, {{2, 7}, 8}, {{7, 2}, 8}, {{0}, 1}, {{top, 3}, top}};
  for (const Case& c : cases) {
    Session s = default_session();
    for (std::uint32_t n : c.numbers) s.markers.push_back(MemoryLocation{.id = 0, .number = n, .name = "m"});
    std::uint64_t id = s.add_memory_location("new", MarkerKind::Marker, 0, 0).value();
    EXPECT_EQ(s.marker_by_id(id)->number, c.expected);
  }
}

TEST(MemoryLocation, KeptSortedByStartNewAfterEqualStarts) {
  Session s = default_session();
  for (std::int64_t start : {300, 0, 100}) s.add_memory_location("m", MarkerKind::Marker, start, start).value();
  EXPECT_EQ(starts(s), (std::vector<std::int64_t>{0, 100, 300}));
  std::uint64_t id = s.add_memory_location("late", MarkerKind::Marker, 100, 100).value();
  EXPECT_EQ(starts(s), (std::vector<std::int64_t>{0, 100, 100, 300}));
  EXPECT_EQ(s.markers[2].id, id);
  // A start below zero counts as it is when sorting. Had it been raised to 0, the location would
  // have landed behind the one already at 0, at index 1.
  s.add_memory_location("negative", MarkerKind::None, -5, -5).value();
  EXPECT_EQ(s.markers[0].name, "negative");
}

TEST(MarkerKind, Names) {
  for (MarkerKind k : {MarkerKind::Marker, MarkerKind::Selection, MarkerKind::None})
    EXPECT_EQ(marker_kind_from_name(marker_kind_name(k)), k);
  EXPECT_EQ(marker_kind_from_name("marker"), std::nullopt);
}

}  // namespace
}  // namespace memory_location_test
}  // namespace ostrel::model
