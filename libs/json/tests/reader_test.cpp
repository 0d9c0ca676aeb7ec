// Reader: accepted values, number kinds and the exact error texts with their
// positions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/writer.hpp"

namespace ostrel::json {
namespace reader_test {
namespace {

// An accepted text comes back as "ok: " and its value, so a case that parses by mistake fails with
// a message showing what was read, and error() is not called on a success.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok: " + to_text(*r);
  return r.error().display();
}

TEST(JsonReader, ErrorTextsAndPositions) {
  struct Case {
    // A view made from a literal ends at the first NUL, so a case holding a raw zero byte would
    // need an explicit length.
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"1234x", "trailing characters at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12xy\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{\n  \"a\": [1,\n    2,,\n  ]\n}", "expected value at line 3 column 7"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
  };
  // Goes on after a failed row, so one run shows all the messages that changed.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

// The limit is 127 open containers, arrays and objects alike, and the error is raised where the
// 128th opens, before its content is looked at.
TEST(JsonReader, NestingLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds five bytes, so the 128th brace stands at column 127 * 5 + 1 = 636. The text is
  // left unclosed, which shows that the limit is reported before the missing end.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // A very deep text fails fast without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");

  // An envelope's own levels do not count: inside one level, a value nests
  // 127 deep as on its own, and the 128th is refused where it opens.
  auto wrapped = [](int levels) {
    // The envelope's opening part is 10 bytes long, so the 128th bracket inside it stands at
    // column 10 + 128 = 138.
    return "{\"params\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse(wrapped(127), 1).has_value());
  // Without the extra level the envelope counts as well, making 128 levels in all, one too many.
  EXPECT_FALSE(parse(wrapped(127)).has_value());
  auto refused = parse(wrapped(128), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded at line 1 column 138");
  // One extra level moves the limit to 128, so here the 129th bracket is the first refused.
  EXPECT_EQ(parse(std::string(1'000'000, '['), 1).error().display(), "recursion limit exceeded at line 1 column 129");
}

// The spelling and the range choose the kind: plain digits up to 2^64 - 1 are unsigned, negative
// ones down to -2^63 are signed, and whatever lies beyond, or has a point or an exponent, is a
// double.
TEST(JsonReader, NumberKinds) {
  auto v = parse(R"([0, 5, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
                     -9223372036854775809, -0, 1.0, 1e3, -0.0, 2.5E-3])");
  ASSERT_TRUE(v) << v.error().display();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 5u);
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
  // nlohmann's is_number_integer is true for unsigned values too, so the second check is what
  // proves the signed kind.
  EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
  EXPECT_EQ(a[5].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());  // "-0" has no integer form
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_TRUE(a[8].is_number_float());
  // Whole in value, but the exponent alone makes it a float.
  EXPECT_TRUE(a[9].is_number_float());
  EXPECT_EQ(a[9].get<double>(), 1000.0);
  EXPECT_TRUE(std::signbit(a[10].get<double>()));
  EXPECT_EQ(a[11].get<double>(), 0.0025);
  // Correct rounding, and underflow to zero rather than an error.
  EXPECT_EQ(parse("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
  EXPECT_EQ(parse("5e-324")->get<double>(), 5e-324);
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
  // The sign survives the underflow. Comparing with 0.0 could not show this, since -0.0 equals
  // 0.0.
  EXPECT_TRUE(std::signbit(parse("-1e-400")->get<double>()));
  // An exponent too large for a 32-bit integer must still be read as very small, not wrap around.
  EXPECT_EQ(parse("1e-99999999999")->get<double>(), 0.0);
  // With zero digits the value is zero whatever the exponent, while 1e99999999999 is refused as
  // out of range.
  EXPECT_EQ(parse("0e99999999999")->get<double>(), 0.0);
  EXPECT_EQ(parse("1.7976931348623157e308")->get<double>(), 1.7976931348623157e308);
}

TEST(JsonReader, ObjectsAndStrings) {
  auto v = parse(" {\"b\": 1, \"a\": [true, false, null], \"b\": \"x\", \"B\": {}} \r\n\t");
  ASSERT_TRUE(v);
  // A repeated key keeps its last value; keys iterate in byte order.
  EXPECT_EQ(to_text(*v), R"({"B":{},"a":[true,false,null],"b":"x"})");
  auto s = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD834\uDD1E")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
  // Raw UTF-8 and the byte 0x7F pass unchanged; the control characters refused in strings are
  // those below 0x20.
  auto raw = parse("\"caf\xC3\xA9 \x7F\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<std::string>(), "caf\xC3\xA9 \x7F");
  auto nul = parse(R"("a\u0000b")");
  ASSERT_TRUE(nul);
  // The length is given because a plain literal would stop at the NUL and compare just "a".
  EXPECT_EQ(nul->get<std::string>(), std::string("a\0b", 3));
}

// A key is read by the number rules, so errors inside the number keep their position, as with 01.
// A key that does not begin like a number, or has bytes left after it, gets the general message
// without a position; even a space on either side is refused.
TEST(JsonReader, IntegerKeys) {
  struct Case {
    std::string_view key;
    std::string_view result;
  };
  const Case cases[] = {
      {"12", "12"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"x12", "invalid value: expected key to be a number in quotes"},
      {"", "invalid value: expected key to be a number in quotes"},
      {" 12", "invalid value: expected key to be a number in quotes"},
      {"12a", "invalid value: expected key to be a number in quotes"},
      {"12 ", "invalid value: expected key to be a number in quotes"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_u64_key(c.key);
    // Turns both outcomes into text, so one table holds the accepted and the refused keys.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.result) << "key: " << c.key;
  }
  EXPECT_EQ(*parse_i64_key("-5"), -5);
  // This is 2^63, one above the largest i64. It still fits u64, so the message calls it an
  // integer, not a floating point; column 19 is its last digit.
  EXPECT_EQ(parse_i64_key("9223372036854775808").error().display(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
}

}  // namespace
}  // namespace reader_test
}  // namespace ostrel::json
