/*
 * Checks a store that keeps values under an id together with their C++ type, by putting values in,
 * reading copies back, removing one type, creating on demand and clearing.
 */
#include "ostrel/ui_shell/widget_memory.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::ui_shell {
namespace widget_memory_test {
namespace {

struct DragStart {
  std::int64_t position = 0;
};
struct EditText {
  std::string text;
};

TEST(WidgetMemoryTest, KeysByIdAndTypeAndCopiesValues) {
  WidgetMemory m;
  m.insert(7, DragStart{42});
  // The same id with another type is a separate entry, so this leaves the 42 stored above in
  // place.
  m.insert(7, EditText{"name"});
  EXPECT_EQ(m.get<DragStart>(7)->position, 42);
  EXPECT_EQ(m.get<EditText>(7)->text, "name");
  EXPECT_FALSE(m.get<DragStart>(8).has_value());

  auto copy = *m.get<EditText>(7);
  copy.text = "changed";
  EXPECT_EQ(m.get<EditText>(7)->text, "name");  // a copy out never changes the stored value

  m.remove<DragStart>(7);
  EXPECT_FALSE(m.get<DragStart>(7).has_value());
  EXPECT_TRUE(m.get<EditText>(7).has_value());

  int made = 0;
  // The result is a reference into the store, so setting 5 through it replaces the stored 1.
  auto& v = m.get_or_insert_with<DragStart>(9, [&] { ++made; return DragStart{1}; });
  v.position = 5;
  // The entry exists, so this factory must not run: made stays 1 and position stays 5, not 2.
  m.get_or_insert_with<DragStart>(9, [&] { ++made; return DragStart{2}; });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m.get<DragStart>(9)->position, 5);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace widget_memory_test
}  // namespace ostrel::ui_shell
