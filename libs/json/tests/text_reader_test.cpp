// Records read straight from text: text order, duplicate keys, places of the
// errors, extra array elements and single-precision scanning.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/text_reader.hpp"

namespace ostrel::json {
namespace text_reader_test {
namespace textsample {

// Runs records, enum variants and maps with number keys through a TextReader, and compares the
// values and the exact error texts with their line and column. Sample types bind their fields in
// read_text_into, much as a record over a parsed value would. A reader moves forward through its
// text, so callers must take each piece in turn and end with finish, which refuses anything left
// over. The helpers run that sequence and fold the outcome into one string for the tables. Other
// tests hold the reader against parse and the readers of parsed values.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Members are handled as they come in the text, so {"end": "x", "start": "y"} complains about "x".
// The field order here matters only for the array form and for which missing field is named.
Status read_text_into(TextReader& r, Range& v) {
  return read_text_record(r, "Range", {text_required("start", v.start), text_required("end", v.end)});
}

struct Fade {
  std::int64_t len = 0;
  float curvature = 0;
};
Status read_text_into(TextReader& r, Fade& v) {
  return read_text_record(r, "Fade", {text_required("len", v.len), text_defaulted("curvature", v.curvature)});
}

struct Clip {
  std::uint64_t id = 0;
  std::uint8_t rating = 0;
  float gain_db = 0;
  // Null and a missing member both leave this empty, but the array form needs an element in its
  // place.
  std::optional<std::array<std::uint8_t, 3>> color;
  Fade fade_in;
  std::vector<std::pair<std::int64_t, float>> gain_env;
  double stretch = 1.0;
};
// Only id is required, yet an array needs four elements: color, the fourth field, has no default
// for the array form. The three fields after it may be left out.
Status read_text_into(TextReader& r, Clip& v) {
  return read_text_record(r, "Clip",
                          {text_required("id", v.id), text_defaulted("rating", v.rating),
                           text_defaulted("gain_db", v.gain_db), text_optional("color", v.color),
                           text_defaulted("fade_in", v.fade_in), text_defaulted("gain_env", v.gain_env),
                           text_defaulted("stretch", v.stretch)});
}

}  // namespace textsample

namespace {

// Reads one value, then makes sure that nothing but white space follows. The first error wins, and
// out is written only when both steps succeed, so a caller never gets a half-read value.
template <class T>
std::string read_whole(std::string_view text, T* out = nullptr) {
  TextReader r(text);
  T value{};
  auto s = read_text_into(r, value);
  if (s) s = r.finish();
  if (!s) return s.error().display();
  if (out != nullptr) *out = value;
  return "ok";
}

struct Case {
  std::string_view text;
  std::string_view result;
};

TEST(JsonTextReader, RecordErrorsAndPlaces) {
  using textsample::Clip;
  using textsample::Range;
  // Columns count from 1 and usually point at the last character read. A repeated "start" is
  // reported at column 20, its closing quote, and a missing field at the closing brace. Empty text
  // gives column 0. An extra array element counts as trailing characters. The unknown member "x"
  // may hold 1e400, because skipped numbers are not converted.
  const Case ranges[] = {
      {"{\"start\": 0, \"end\": 10}\n  ", "ok"},
      {"[0, 10]", "ok"},
      {"{\"start\":0,\"end\":1} {}", "trailing characters at line 1 column 21"},
      {"{\"start\":0,\"end\":1}x", "trailing characters at line 1 column 20"},
      {"{\"start\": 1, \"start\": 2, \"end\": 3}", "duplicate field `start` at line 1 column 20"},
      {"{\"start\": 1}", "missing field `end` at line 1 column 12"},
      {"{\"end\": \"x\", \"start\": \"y\"}", "invalid type: string \"x\", expected i64 at line 1 column 11"},
      {"{\"start\": [], \"end\": 1}", "invalid type: sequence, expected i64 at line 1 column 10"},
      {"{\"start\": 1.5, \"end\": 1}", "invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
      {"{\"start\" 1}", "expected `:` at line 1 column 10"},
      {"{\"start\": 1,}", "trailing comma at line 1 column 13"},
      {"[0]", "invalid length 1, expected struct Range with 2 elements at line 1 column 3"},
      {"[0, 1, 2]", "trailing characters at line 1 column 8"},
      {"[0, 1, ]", "trailing comma at line 1 column 8"},
      {"\"range\"", "invalid type: string \"range\", expected struct Range at line 1 column 7"},
      {"null", "invalid type: null, expected struct Range at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"start\": 0,\n \"end\": 1,\n \"x\": [[[{\"a\": [1e400, \"\\u00e9\", true]}]]]}", "ok"},
      {"{\"start\": 0, \"end\": 1, \"x\": [1 2]}", "expected `,` or `]` at line 1 column 32"},
  };
  for (const auto& c : ranges) EXPECT_EQ(read_whole<Range>(c.text), c.result) << c.text;

  // For [1, 2] the reported length is 3: id and rating are filled, gain_db falls back to its
  // default and counts too, and color at index 3 is the first that can't be left out. The value
  // 1e39 fails because a float ends near 3.4e38.
  const Case clips[] = {
      {R"({"id": 1, "rating": 255, "gain_db": 3})", "ok"},
      {R"({"id": 1, "rating": 256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"id": 1, "rating": 1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
      {R"({"id": 1, "gain_db": 1e39})", "number out of range at line 1 column 25"},
      {R"({"id": 1, "color": null})", "ok"},
      {R"({"id": 1, "color": [1, 2]})", "invalid length 2, expected an array of length 3 at line 1 column 25"},
      {R"({"id": 1, "color": [1, 2, 3, 4]})", "trailing characters at line 1 column 30"},
      {R"({"id": 1, "color": [1, 2, 300]})", "invalid value: integer `300`, expected u8 at line 1 column 29"},
      {R"({"id": 1, "fade_in": null})", "invalid type: null, expected struct Fade at line 1 column 25"},
      {R"({"id": 1, "fade_in": [4]})", "ok"},
      {R"({"id": 1, "gain_env": [[0, 1.5], [7]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 36"},
      {R"([1, 2, 3.5, null, [5], [], 1.0])", "ok"},
      {R"([1, 2, 0.5, null])", "ok"},
      // A defaulted field before the first missing required one counts.
      {R"([1, 2])", "invalid length 3, expected struct Clip with 7 elements at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct Clip with 7 elements at line 1 column 2"},
      {R"([1, 2, 3.5, null, [5], [], 1.0, 8])", "trailing characters at line 1 column 33"},
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& c : clips) EXPECT_EQ(read_whole<Clip>(c.text), c.result) << c.text;

  Clip clip;
  // The members come in a different order from the field list and run over two lines, and integers
  // stand in for the floating point fields.
  ASSERT_EQ(read_whole<Clip>(R"({"stretch": 2, "gain_db": 0.1, "id": 9, "color": [1, 2, 3],
                                 "gain_env": [[-5, 2]], "fade_in": {"curvature": -1, "len": 3}})",
                             &clip),
            "ok");
  EXPECT_EQ(clip.id, 9u);
  // Compared without tolerance: the result must be the very float nearest to 0.1.
  EXPECT_EQ(clip.gain_db, 0.1f);
  EXPECT_EQ(clip.stretch, 2.0);
  EXPECT_EQ(clip.color, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(clip.fade_in.len, 3);
  ASSERT_EQ(clip.gain_env.size(), 1u);
  EXPECT_EQ(clip.gain_env[0].first, -5);
}

TEST(JsonTextReader, SkippedValuesIgnoreTheNestingBudget) {
  // Two hundred nested arrays, well past the depth at which parse gives up.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The nested arrays belong to an unknown member, so they are skipped and not built, and the
  // depth limit doesn't apply.
  EXPECT_EQ(read_whole<textsample::Range>("{\"x\": " + deep + ", \"start\": 0, \"end\": 1}"), "ok");
  // The 128th opening bracket is the one refused, which is why the column equals the depth.
  EXPECT_EQ(parse(deep).error().display(), "recursion limit exceeded at line 1 column 128");
  // Building a generic value from the same text has the same limit as parse, with the same message
  // and place.
  TextReader r(deep);
  EXPECT_EQ(r.read_value().error().display(), "recursion limit exceeded at line 1 column 128");
  // Skipped values must still be well-formed.
  EXPECT_EQ(read_whole<textsample::Range>("{\"x\": [1,], \"start\": 0, \"end\": 1}"),
            "trailing comma at line 1 column 10");
  // The broken member is reported, not the missing start and end, because reading stops at the
  // first error.
  EXPECT_EQ(read_whole<textsample::Range>("{\"x\": {\"a\" 1}}"), "expected `:` at line 1 column 12");
}

TEST(JsonTextReader, PrimitivesMatchTheValueReader) {
  // Whatever reads from a parsed value reads the same from text (the
  // messages differ only by their place).
  const char* texts[] = {"0", "255", "256", "-1", "1.5", "\"a\"", "true", "null", "[]", "{}", "1e400", "-0"};
  for (const char* t : texts) {
    auto v = parse(t);
    TextReader r(t);
    auto from_text = r.read_u8();
    // Without a parsed value there is no second message to compare, so it is enough that the text
    // reader fails as well.
    if (!v) {
      EXPECT_FALSE(from_text.has_value());
      continue;
    }
    auto from_value = read_u8(*v);
    // This has to be an assertion: the branches below open both results on the strength of one
    // check.
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << t;
    if (from_value) {
      EXPECT_EQ(*from_text, *from_value);
    } else {
      // The bare message is compared because display would add the line and column, which an error
      // from a parsed value lacks.
      EXPECT_EQ(from_text.error().message, from_value.error().message) << t;
    }
  }
  // Spaces on both sides show that the reader skips them before a value and that finish skips them
  // after it. The escape must come out as one character.
  TextReader r("  \"\\u20ac\"  ");
  EXPECT_EQ(*r.read_char(), U'\u20AC');
  EXPECT_TRUE(r.finish());
  TextReader generic(R"({"b": [1, {"c": null}], "a": -2})");
  auto v = generic.read_value();
  ASSERT_TRUE(v);
  // In a generic value members are found by name, whatever their order in the text.
  EXPECT_EQ((*v)["a"].get<std::int64_t>(), -2);
}

}  // namespace
}  // namespace text_reader_test
}  // namespace ostrel::json

namespace ostrel::json {
namespace text_reader_test {
namespace {

// A controller kind: two newtype variants and three unit variants.
constexpr std::array<std::string_view, 5> kKinds{"Cc", "PitchBend", "ChannelPressure", "PolyPressure", "Program"};
// Shows the order of calls an enum needs: read_variant for the name, then the payload or
// unit_payload, then end_variant, then finish. Each step runs only if the one before succeeded.
// The result is the index of the variant and not its payload, so {"Cc": 200} gives "0".
std::string read_kind(std::string_view text) {
  TextReader r(text);
  auto v = r.read_variant(kKinds);
  if (!v) return v.error().display();
  Status s;
  // Positions 0 and 3 are Cc and PolyPressure, the two that carry a number. Reordering kKinds
  // means changing this test too.
  if (v->index == 0 || v->index == 3) {
    // Refuses a bare "Cc" before anything is read, and the text passed in becomes the expected
    // part of the message.
    s = r.require_payload(*v, "newtype variant");
    // The mapping drops the number and keeps only success or the error, to fit a Status.
    if (s) s = r.read_u8().map([](auto) {});
  } else {
    s = r.unit_payload(*v);
  }
  // Closes the object form, so a second member or a missing brace is caught here.
  if (s) s = r.end_variant(*v);
  if (s) s = r.finish();
  return s ? std::to_string(v->index) : s.error().display();
}

TEST(JsonTextReader, Enums) {
  // Input that is neither a string nor an object with one member fails as a syntax error,
  // "expected value", where a parsed value would report its type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Cc": 7})", "0"},
      {R"({"Cc": 200})", "0"},
      {R"("PitchBend")", "1"},
      {R"({"PitchBend": null})", "1"},
      {R"("Cc")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {R"({"PitchBend": 0})", "invalid type: integer `0`, expected unit at line 1 column 15"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Cc": 1, "Program": null})", "expected value at line 1 column 8"},
      {R"({"Cc" 1})", "expected `:` at line 1 column 7"},
      {R"({"Cc": 1)", "EOF while parsing an object at line 1 column 8"},
      {R"({1: 2})", "key must be a string at line 1 column 2"},
      {R"("Aftertouch")",
       "unknown variant `Aftertouch`, expected one of `Cc`, `PitchBend`, `ChannelPressure`, `PolyPressure`, `Program` "
       "at line 1 column 12"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(read_kind(text), result) << text;
}

TEST(JsonTextReader, IdKeyedMaps) {
  auto read = [](std::string_view text) {
    TextReader r(text);
    std::string out;
    auto s = r.begin_object("a map");
    // The status doesn't change inside the loop. The condition only skips the loop when
    // begin_object failed, and the exits are the break and the returns.
    while (s) {
      auto key = r.next_u64_key();
      if (!key) return key.error().display();
      // The key result has three outcomes: an error, an empty optional at the end of the object,
      // or a number. The value must be read before the next key is asked for.
      if (!key->has_value()) break;
      auto value = r.read_string();
      if (!value) return value.error().display();
      out += std::to_string(**key) + "=" + *value + ";";
    }
    if (s) s = r.finish();
    return s ? out : s.error().display();
  };
  // Keys arrive in text order and repeats are handed on, so refusing or merging duplicates is up
  // to the caller.
  EXPECT_EQ(read(R"({"7": "a", "3": "b", "7": "c"})"), "7=a;3=b;7=c;");
  EXPECT_EQ(read(R"({"x": "a"})"), "invalid value: expected key to be a number in quotes at line 1 column 2");
  // The digits 12 are read first, then the closing quote is expected where the "a" stands, at
  // column 5.
  EXPECT_EQ(read(R"({"12a": "a"})"), "expected `\"` at line 1 column 5");
  EXPECT_EQ(read(R"({"-1": "a"})"), "invalid value: integer `-1`, expected u64 at line 1 column 4");
  EXPECT_EQ(read(R"({"1": 2})"), "invalid type: integer `2`, expected a string at line 1 column 7");
}

TEST(JsonTextReader, SingularElementCount) {
  struct Midi {
    std::vector<std::uint8_t> sequence;
  } m;
  TextReader r("[]");
  // The missing list has no default, so zero elements are too few. With one field the message says
  // "1 element", and "struct" is put in front of the given name.
  auto s = read_text_record(r, "variant ClipContent::Midi", {text_required("sequence", m.sequence)});
  EXPECT_EQ(s.error().display(), "invalid length 0, expected struct variant ClipContent::Midi with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace text_reader_test
}  // namespace ostrel::json
