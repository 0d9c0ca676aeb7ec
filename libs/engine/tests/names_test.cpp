/*
 * Checks name comparison, the bus and output lookups that rest on a name, and the wording of
 * command errors. The lookups run on vectors of a small local struct, so no session or engine is
 * needed. Error texts are compared whole, so a changed word or quote mark fails here.
 */
#include <gtest/gtest.h>

#include "ostrel/engine/names.hpp"

namespace names_test {

using namespace ostrel::engine;

namespace {
struct Named {
  std::string name;
  int id;
};
}  // namespace

TEST(Names, SameNameFoldsOnlyAsciiLetters) {
  // Folding by flipping bit 0x20 would wrongly join "@" (0x40) with "`" (0x60), and the UTF-8
  // bytes 0x84 and 0xA4. The names of 16, 17 and 29 bytes test long inputs too, two of them
  // differing only in the last byte.
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Drum Bus", "DRUM BUS", true},
      {"B\xC3\xA4sse", "B\xC3\x84SSE", false},
      {"Out 1-2 ", "Out 1-2", false},
      {"a@[`{", "A@[`{", true},
      {"@", "`", false},
      {"[", "{", false},
      {"A long bus name of many bytes", "a LONG bus NAME of many BYTES", true},
      {"A long bus name of many bytez", "a LONG bus NAME of many BYTES", false},
      {"Sixteen bytes!!!", "SIXTEEN BYTES!!!", true},
      {"Seventeen bytes!!", "SEVENTEEN BYTES!?", false},
      {"\xC3\x80\xC3\x80\xC3\x80\xC3\x80\xC3\x80\xC3\x80\xC3\x80\xC3\x80", "\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Names, FirstMatchWinsAndErrorsNameTheCommand) {
  // Both names match "drums" once case is folded, so the id shows which entry was returned.
  std::vector<Named> busses{{"Drums", 1}, {"DRUMS", 2}};
  Named* found = find_bus_by_name(busses, "drums");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 1);
  std::vector<Named> none;
  EXPECT_EQ(find_output_by_name(none, "x"), nullptr);
  EXPECT_EQ(no_bus_error("setup.io", "Verb").text(), "bad parameters for `setup.io`: no bus `Verb`");
  EXPECT_EQ(no_output_error("setup.io", "Out 3").text(), "bad parameters for `setup.io`: no output `Out 3`");
}

TEST(CommandErrorText, EveryKindDisplaysItsText) {
  EXPECT_EQ(CommandError::unknown_command("x.y").text(), "unknown command `x.y`");
  EXPECT_EQ(CommandError::not_available("edit.cut", "nothing selected").text(),
            "`edit.cut` is not available: nothing selected");
  EXPECT_EQ(CommandError::failed("disk full").text(), "disk full");
  EXPECT_EQ(CommandError::unsupported("Audio Units").text(), "unsupported: Audio Units");
  EXPECT_EQ(CommandError::internal("a.b", "boom").text(), "internal error in `a.b`: boom");
}
}  // namespace names_test
