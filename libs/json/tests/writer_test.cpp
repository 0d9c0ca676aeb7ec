// Writers: number forms, string escapes and the compact and pretty layouts of
// both the generic value writer and the straight-to-text record writer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/json/number.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/json/writer.hpp"

namespace ostrel::json {
namespace writer_test {
namespace {

// Each row pairs a value with its text under the bare and the explicit-plus exponent sign. The two
// differ just where the exponent is positive: 1e16 gives 1e16 and 1e+16, while 1e-6 is the same in
// both.
TEST(JsonNumbers, FloatForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct F64 {
    double v;
    std::string_view bare;
    std::string_view plus;
  };
  // The rows sit on both sides of the switch to exponent form: 1e15 and 1e-5 are still written
  // out, 1e16 and 1e-6 are not. A float widened to double shows the digits a double needs to read
  // back exactly, so 0.1f becomes 0.10000000149011612.
  const F64 f64_cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {48000.0, "48000.0", "48000.0"},
      {12.25, "12.25", "12.25"},
      {1225.0, "1225.0", "1225.0"},
      {0.0015, "0.0015", "0.0015"},
      {0.1, "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1.5e16, "1.5e16", "1.5e+16"},
      {1e-5, "0.00001", "0.00001"},
      {1.234e-5, "0.00001234", "0.00001234"},
      {1e-6, "1e-6", "1e-6"},
      {-2.5e-7, "-2.5e-7", "-2.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {123456789012345680.0, "1.2345678901234568e17", "1.2345678901234568e+17"},
      {999999999999999.9, "999999999999999.9", "999999999999999.9"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {static_cast<double>(0.3f), "0.30000001192092896", "0.30000001192092896"},
      {nan, "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  // The bare sign is the default, so the first call passes no sign. The expected text serves as
  // the failure label because it names the row.
  for (const auto& c : f64_cases) {
    EXPECT_EQ(f64_text(c.v), c.bare) << c.bare;
    EXPECT_EQ(f64_text(c.v, ExponentSign::Plus), c.plus) << c.plus;
  }
  struct F32 {
    float v;
    std::string_view bare;
    std::string_view plus;
  };
  // The 32-bit form has its own limits: 1e12f and 1e-6f are written out, 1e13f and 1e-7f take an
  // exponent. Digits are the fewest that identify the float, so 0.1f stays 0.1 here although its
  // widened double above does not.
  const F32 f32_cases[] = {
      {0.0f, "0.0", "0.0"},
      {-0.0f, "-0.0", "-0.0"},
      {1.0f, "1.0", "1.0"},
      {-3.5f, "-3.5", "-3.5"},
      {0.1f, "0.1", "0.1"},
      {0.3f, "0.3", "0.3"},
      {1e-6f, "0.000001", "0.000001"},
      {1e-7f, "1e-7", "1e-7"},
      {1e12f, "1000000000000.0", "1000000000000.0"},
      {1e13f, "1e13", "1e+13"},
      {1e16f, "1e16", "1e+16"},
      {1600.0f, "1600.0", "1600.0"},
      {16777216.0f, "16777216.0", "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38", "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : f32_cases) {
    EXPECT_EQ(f32_text(c.v), c.bare) << c.bare;
    EXPECT_EQ(f32_text(c.v, ExponentSign::Plus), c.plus) << c.plus;
  }
  // The display form names non-finite values, where the text writers above turn them into null
  // because JSON has no such numbers.
  EXPECT_EQ(f64_display(nan), "NaN");
  EXPECT_EQ(f64_display(-inf), "-inf");
  // Reading errors: whole numbers keep ".0", in the exponent form too; the
  // file and value writers above keep their own forms.
  const std::pair<double, const char*> shown[] = {{2.0, "2.0"},        {-0.0, "-0.0"},         {1e300, "1.0e300"},
                                                  {-1e16, "-1.0e16"},   {1.5e300, "1.5e300"},   {1e-7, "1e-7"},
                                                  {1e15, "1000000000000000.0"}, {0.1, "0.1"}};
  for (const auto& [v, text] : shown) EXPECT_EQ(f64_display(v), text) << text;
}

TEST(JsonWriter, IntegersAndStrings) {
  // Both ends of the 64-bit range are covered: UINT64_MAX does not fit a signed integer, so it
  // must keep its unsigned type to print correctly.
  Value v = Value::array({INT64_MIN, UINT64_MAX, -1, 0});
  EXPECT_EQ(to_text(v), "[-9223372036854775808,18446744073709551615,-1,0]");
  std::string s = "q\" b\\ t\t n\n r\r b\b f\f \x01 \x1f \x7f / caf\xC3\xA9";
  std::string out;
  append_quoted(out, s);
  EXPECT_EQ(out, "\"q\\\" b\\\\ t\\t n\\n r\\r b\\b f\\f \\u0001 \\u001f \x7f / caf\xC3\xA9\"");
  // The length is given because a string built from the literal alone would end at the NUL, and
  // the escape would go untested.
  EXPECT_EQ(to_text(Value(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // Bytes that are not UTF-8 cannot go into a JSON text: each becomes U+FFFD
  // and the text still reads back; valid sequences of every length stay.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Bad {
    std::string in;
    std::string out;
  };
  // One replacement stands for each rejected byte here: two for the overlong C0 AF, three for the
  // surrogate ED A0 80, four for F4 90 80 80, which lies above U+10FFFF. In the third row the
  // parenthesis survives because it is not part of the broken sequence. The last row ends with
  // U+10FFFF itself, the highest valid character.
  const Bad bad[] = {
      {"a\xff", "a" + fffd},
      {"\xC3", fffd},
      {"\xC3(", fffd + "("},
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF"},
  };
  for (const auto& b : bad) {
    std::string text = to_text(Value(b.in));
    EXPECT_EQ(text, "\"" + b.out + "\"");
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->get<std::string>(), b.out);
  }
}

TEST(JsonWriter, GenericValueLayouts) {
  // The keys arrive as b, a, B, f and leave as B, a, b, f: a generic value prints its keys in byte
  // order, with capitals first, not in the order they were read.
  auto v = parse(R"({"b":[1,2.5,{"y":null,"x":[]}],"a":{},"B":"s","f":-0.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"B":"s","a":{},"b":[1,2.5,{"x":[],"y":null}],"f":-0.0})");
  // Pretty layout indents by two spaces per level, keeps empty containers closed on one line and
  // adds no line feed at the end.
  EXPECT_EQ(to_pretty_text(*v),
            "{\n"
            "  \"B\": \"s\",\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": null\n"
            "    }\n"
            "  ],\n"
            "  \"f\": -0.0\n"
            "}");
  EXPECT_EQ(to_text(Value::array()), "[]");
  EXPECT_EQ(to_pretty_text(Value::object()), "{}");
  EXPECT_EQ(to_pretty_text(Value(3)), "3");
  // A float held in a value is 64-bit; non-finite values are null.
  Value f = Value::object();
  f["g"] = static_cast<double>(0.1f);
  f["n"] = std::numeric_limits<double>::quiet_NaN();
  f["e"] = 1e16;
  // The keys were added as g, n, e and come out sorted. With no options given, the layout is
  // compact and the exponent has no plus sign.
  EXPECT_EQ(to_text(f), R"({"e":1e16,"g":0.10000000149011612,"n":null})");
}

TEST(JsonWriter, RecordsKeepDeclarationOrder) {
  // A zoom toggle with two heights and an insert without optional keys, as a
  // session file lays them out.
  TextWriter w({Layout::Pretty, ExponentSign::Plus});
  // Keys appear in call order, unlike in the generic value: samples_per_px, scroll, heights,
  // insert is not sorted. Each key call is followed by exactly one value, which may be a whole
  // array or object.
  w.begin_object();
  w.member_f64("samples_per_px", 512.0);
  w.member_i64("scroll", 0);
  w.key("heights");
  w.begin_array();
  w.begin_array();
  w.u64(3);
  w.string("Medium");
  w.end_array();
  w.begin_array();
  w.u64(7);
  w.begin_object();
  w.member_u64("Custom", 120);
  w.end_object();
  w.end_array();
  w.end_array();
  w.key("insert");
  w.begin_object();
  w.member_string("plugin", "eq_7band");
  w.key("params");
  w.begin_object();
  w.end_object();
  w.member_bool("bypass", false);
  // The 32-bit member keeps the short form 0.1; passing the same number through member_f64 would
  // print 0.10000000149011612.
  w.member_f32("gain", 0.1f);
  w.member_f64("big", 1e16);
  w.member_null("state");
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"samples_per_px\": 512.0,\n"
            "  \"scroll\": 0,\n"
            "  \"heights\": [\n"
            "    [\n"
            "      3,\n"
            "      \"Medium\"\n"
            "    ],\n"
            "    [\n"
            "      7,\n"
            "      {\n"
            "        \"Custom\": 120\n"
            "      }\n"
            "    ]\n"
            "  ],\n"
            "  \"insert\": {\n"
            "    \"plugin\": \"eq_7band\",\n"
            "    \"params\": {},\n"
            "    \"bypass\": false,\n"
            "    \"gain\": 0.1,\n"
            "    \"big\": 1e+16,\n"
            "    \"state\": null\n"
            "  }\n"
            "}");

  // A writer built without options is compact with a bare exponent sign. The keys z and a, out of
  // sorted order, show again that call order is kept.
  TextWriter c;
  c.begin_object();
  c.member_i64("z", -1);
  c.key("a");
  c.begin_array();
  c.f32(1e-7f);
  c.boolean(true);
  c.end_array();
  c.end_object();
  EXPECT_EQ(c.take(), R"({"z":-1,"a":[1e-7,true]})");
}

TEST(JsonWriter, StreamingMatchesGenericForSameOrder) {
  // A generic value embedded in a record prints exactly like to_text of it.
  auto v = parse(R"({"k":[{"a":1,"b":[[],{}]},"x",-2,3.25,null,true]})");
  ASSERT_TRUE(v);
  for (Layout layout : {Layout::Compact, Layout::Pretty}) {
    TextWriter w({layout, ExponentSign::Bare});
    w.value(*v);
    EXPECT_EQ(w.text(), to_text(*v, {layout, ExponentSign::Bare}));
    // And reads back to the same value.
    auto back = parse(w.text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
  }
}

}  // namespace
}  // namespace writer_test
}  // namespace ostrel::json
