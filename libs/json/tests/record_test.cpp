// Record helpers: object and array forms, value kinds, enums and the exact
// message texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/record.hpp"

namespace ostrel::json {
namespace record_test {
namespace sample {

// Checks how parsed JSON values are read into C++ structs and simple types, and pins the exact
// wording of the errors. Each sample type has a read_into overload that binds member names to its
// fields, and argument-dependent lookup finds it from the templates and table tests below. Text
// goes through parse into a Value, then through read_into or a single reader such as read_u8. The
// outcome is folded into "ok" or the error text, so most cases are plain rows of input and
// expected result. Samples nest, so one table can reach records, lists, pairs, optional fields and
// enums together.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Fields are bound in the order of the array form, so [0, 48000] puts 0 in start and 48000 in end.
// Swapping the two entries would leave object input working but turn array input around.
Status read_into(const Value& v, Range& r) {
  return read_record(v, "Range", {required("start", r.start), required("end", r.end)});
}

enum class Shape { Linear, EqualPower, SCurve };
// The names stand in enumerator order. read_unit_enum is given no other link between text and
// value, so a new shape must take the same position in both lists.
constexpr std::array<std::string_view, 3> kShapeNames{"Linear", "EqualPower", "SCurve"};
// Wraps the name table in a function of one argument, which is the form a field needs when it is
// given its own reader.
Result<Shape> shape_from_value(const Value& v) { return read_unit_enum<Shape>(v, kShapeNames); }

struct Fade {
  std::int64_t len = 0;
  // This default is not the enumerator with value zero. A missing "shape" must therefore leave the
  // field alone, since resetting it would give Linear.
  Shape shape = Shape::EqualPower;
  float curvature = 0;
};
// Only len is required, so [5] and {"len": 5} are both complete fades and the other two fields
// keep their initial values.
Status read_into(const Value& v, Fade& f) {
  return read_record(v, "Fade",
                     {required("len", f.len), defaulted("shape", f.shape, &shape_from_value),
                      defaulted("curvature", f.curvature)});
}

// A route: two unit variants and two newtype variants.
struct Route {
  int kind = 0;  // None, Main, Bus, Hardware
  std::uint64_t bus = 0;
  std::string hardware;
};
constexpr std::array<std::string_view, 4> kRouteNames{"None", "Main", "Bus", "Hardware"};
// Splits the value into a variant name and a payload, then picks the payload reader by the name's
// position. For {"Bus": 3} the index is 2, kind becomes 2 and bus becomes 3. As kind is stored
// first, a bad payload returns an error with kind already changed.
Status read_into(const Value& v, Route& r) {
  auto variant = read_variant(v, kRouteNames);
  if (!variant) return fail(variant.error());
  r.kind = static_cast<int>(variant->index);
  // Positions 0 and 1 are None and Main, which carry nothing: both "Main" and {"Main": null} pass.
  // The test depends on the unit variants coming first in kRouteNames.
  if (variant->index < 2) return unit_payload(*variant);
  auto payload = newtype_payload(*variant);
  if (!payload) return fail(payload.error());
  // The first star opens the result and the second reaches the payload value itself.
  if (variant->index == 2) return read_with(**payload, r.bus, &read_u64);
  return read_with(**payload, r.hardware, &read_string);
}

// A struct variant: Audio { source, offset } or Midi { sequence }.
struct Content {
  std::size_t kind = 0;
  std::uint64_t source = 0;
  std::int64_t offset = 0;
};
constexpr std::array<std::string_view, 2> kContentNames{"Audio", "Midi"};
Status read_into(const Value& v, Content& c) {
  auto variant = read_variant(v, kContentNames);
  if (!variant) return fail(variant.error());
  c.kind = variant->index;
  // Unlike a plain record, a struct variant takes its payload only as an object: {"Audio": [1, 2]}
  // is refused although it has two elements.
  return struct_payload(*variant, {required("source", c.source), required("offset", c.offset)});
}

struct Clip {
  std::uint64_t id = 0;
  std::string name;
  std::uint8_t rating = 0;
  // An empty optional stands for null, and also for a member missing from an object. In the array
  // form its place must still be filled.
  std::optional<std::array<std::uint8_t, 3>> color;
  std::optional<std::uint64_t> group;
  Fade fade_in;
  std::vector<std::pair<std::int64_t, float>> gain_env;
  bool muted = false;
  double stretch = 1.0;
};
// Nine fields in array order. The first five have no default, so an array needs at least five
// elements, while the last four may be left off the end. The nested fade goes through its own
// read_into.
Status read_into(const Value& v, Clip& c) {
  return read_record(v, "Clip",
                     {required("id", c.id), required("name", c.name), required("rating", c.rating),
                      optional_field("color", c.color), optional_field("group", c.group),
                      defaulted("fade_in", c.fade_in), defaulted("gain_env", c.gain_env),
                      defaulted("muted", c.muted), defaulted("stretch", c.stretch)});
}

}  // namespace sample

namespace {

// Each call starts from a fresh T, so no field carries over between rows. A parse failure gets a
// prefix of its own, so that it can't pass for an error of the record reader.
template <class T>
std::string read_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().display();
  T out{};
  auto s = read_into(*v, out);
  return s ? std::string("ok") : s.error().display();
}

// Views are enough here because the rows are string literals, which live as long as the program.
struct Case {
  std::string_view text;
  std::string_view result;
};

TEST(JsonRecord, RecordForms) {
  using sample::Range;
  // Unknown members are ignored and names are case-sensitive, so "Start" counts as unknown and
  // start is reported missing. The last row holds 2^63, one more than an i64 can take: the kind is
  // right but the range is not, hence "invalid value" and not "invalid type".
  const Case cases[] = {
      {R"([0, 48000])", "ok"},
      {R"({"end": 48000, "start": 0})", "ok"},
      {R"({"start": 0, "end": 1, "extra": [{"deep": [1, {}]}]})", "ok"},
      {R"([0])", "invalid length 1, expected struct Range with 2 elements"},
      {R"([])", "invalid length 0, expected struct Range with 2 elements"},
      {R"([0, 1, 2])", "invalid length 3, expected fewer elements in array"},
      {R"("0..1")", "invalid type: string \"0..1\", expected struct Range"},
      {R"(null)", "invalid type: null, expected struct Range"},
      {R"(7)", "invalid type: integer `7`, expected struct Range"},
      {R"({"Start": 0, "end": 1})", "missing field `start`"},
      {R"({})", "missing field `start`"},
      // The first key in byte order reports, and a wrong value before a missing key.
      {R"({"start": "a", "end": "b"})", "invalid type: string \"b\", expected i64"},
      {R"({"end": true})", "invalid type: boolean `true`, expected i64"},
      {R"([1.5, 2])", "invalid type: floating point `1.5`, expected i64"},
      {R"({"start": 0, "end": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Range>(c.text), c.result) << c.text;
}

TEST(JsonRecord, DefaultsOptionalsAndNesting) {
  using sample::Clip;
  const Case cases[] = {
      {R"({"id": 1, "name": "a", "rating": 255})", "ok"},
      {R"([1, "a", 255, null, null])", "ok"},
      // Trailing defaulted fields may be left out of the array form, an
      // optional field without default may not.
      {R"([1, "a", 255, null])", "invalid length 4, expected struct Clip with 9 elements"},
      {R"([1, "a", 255, null, null, [0], [], false, 1.0, 5])", "invalid length 10, expected fewer elements in array"},
      {R"({"id": 1, "rating": 255})", "missing field `name`"},
      {R"({"id": 1, "name": "a", "rating": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"id": 1, "name": "a", "rating": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id": 1, "name": "a", "rating": 1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"id": -1, "name": "a", "rating": 1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": null, "name": "a", "rating": 1})", "invalid type: null, expected u64"},
      {R"({"id": 1, "name": "a", "rating": 1, "muted": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id": 1, "name": "a", "rating": 1, "muted": null})", "invalid type: null, expected a boolean"},
      {R"({"id": 1, "name": "a", "rating": 1, "color": [255, 128, 0]})", "ok"},
      {R"({"id": 1, "name": "a", "rating": 1, "color": [255, 128]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"id": 1, "name": "a", "rating": 1, "color": [1, 2, 3, 4]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"id": 1, "name": "a", "rating": 1, "color": [1, 2, 300]})", "invalid value: integer `300`, expected u8"},
      {R"({"id": 1, "name": "a", "rating": 1, "color": "red"})",
       "invalid type: string \"red\", expected an array of length 3"},
      {R"({"id": 1, "name": "a", "rating": 1, "gain_env": [[0, 1.5], [10, -3]]})", "ok"},
      {R"({"id": 1, "name": "a", "rating": 1, "gain_env": [[0]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id": 1, "name": "a", "rating": 1, "gain_env": [{}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"id": 1, "name": "a", "rating": 1, "gain_env": {}})", "invalid type: map, expected a sequence"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": null})", "invalid type: null, expected struct Fade"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": [5]})", "ok"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": {"len": 1, "shape": "Wave"}})",
       "unknown variant `Wave`, expected one of `Linear`, `EqualPower`, `SCurve`"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": {"len": 1, "shape": {"Linear": 1}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": {"len": 1, "shape": {}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id": 1, "name": "a", "rating": 1, "fade_in": {"len": 1, "shape": 2}})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"id": 1, "name": "a\"\\\n\u0001", "rating": "x\"\\\n\t\u0001\u007f\u0085é"})",
       "invalid type: string \"x\\\"\\\\\\n\\t\\u{1}\\u{7f}\\u{85}é\", expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Clip>(c.text), c.result) << c.text;
  // A long text is quoted only as far as its first 200 characters.
  const std::string long_text(20000, 'w');
  // Of the 20000 characters 200 remain, and a single ellipsis replaces the other 19800.
  const std::string quoted = std::string(200, 'w') + "\u2026";
  // The raw literal ends just after the opening quote of the rating text, and the last piece
  // closes that quote and the object.
  EXPECT_EQ(read_text<Clip>(R"({"id": 1, "name": "a", "rating": ")" + long_text + "\"}"),
            "invalid type: string \"" + quoted + "\", expected u8");
  EXPECT_EQ(read_text<Clip>(R"({"id": 1, "name": "a", "rating": 1, "fade_in": {"len": 1, "shape": ")" + long_text +
                            "\"}}"),
            "unknown variant `" + quoted + "`, expected one of `Linear`, `EqualPower`, `SCurve`");

  // Seven of the nine elements are given, so muted and stretch must keep their defaults. The
  // integers 2 in curvature and in the gain pair must be accepted as floats.
  auto v = parse(R"([7, "b", 3, [1, 2, 3], 9, {"len": 4, "curvature": 2}, [[5, 2]]])");
  ASSERT_TRUE(v);
  Clip clip;
  ASSERT_TRUE(read_into(*v, clip));
  EXPECT_EQ(clip.id, 7u);
  // Comparing the optional with a plain array also checks that it holds a value, as an empty one
  // is never equal. The outer parentheses keep the commas inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(clip.color, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(clip.group, 9u);
  EXPECT_EQ(clip.fade_in.len, 4);
  EXPECT_EQ(clip.fade_in.shape, sample::Shape::EqualPower);
  EXPECT_EQ(clip.fade_in.curvature, 2.0f);
  // The size is asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(clip.gain_env.size(), 1u);
  EXPECT_EQ(clip.gain_env[0].second, 2.0f);
  EXPECT_EQ(clip.stretch, 1.0);
  // An optional field missing from an object is cleared, not left as it was.
  clip.color = std::array<std::uint8_t, 3>{};
  // The same clip is read again on purpose: a fresh one would start with an empty color and prove
  // nothing.
  ASSERT_TRUE(read_into(*parse(R"({"id": 1, "name": "a", "rating": 1})"), clip));
  EXPECT_FALSE(clip.color.has_value());
}

TEST(JsonRecord, Enums) {
  using sample::Content;
  using sample::Route;
  // A bare string names a variant without a payload, and an object with exactly one member names
  // it with one. That is why "Bus" fails for lack of a payload while {"Main": null} passes.
  const Case routes[] = {
      {R"("Main")", "ok"},
      {R"({"Main": null})", "ok"},
      {R"({"Bus": 3})", "ok"},
      {R"({"Hardware": "Out 1"})", "ok"},
      {R"("Bus")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Bus": -3})", "invalid value: integer `-3`, expected u64"},
      {R"({"bus": 3})", "unknown variant `bus`, expected one of `None`, `Main`, `Bus`, `Hardware`"},
      {R"({"Bus": 3, "Main": null})", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : routes) EXPECT_EQ(read_text<Route>(c.text), c.result) << c.text;
  // The name is checked before the payload, so {"Video": 5} reports the unknown variant and not
  // the integer.
  const Case contents[] = {
      {R"({"Audio": {"source": 1, "offset": -5, "other": 0}})", "ok"},
      {R"("Audio")", "invalid type: unit variant, expected struct variant"},
      {R"({"Audio": [1, 2]})", "invalid type: sequence, expected struct variant"},
      {R"({"Audio": null})", "invalid type: null, expected struct variant"},
      {R"({"Audio": {"source": 1}})", "missing field `offset`"},
      {R"({"Video": 5})", "unknown variant `Video`, expected `Audio` or `Midi`"},
  };
  for (const auto& c : contents) EXPECT_EQ(read_text<Content>(c.text), c.result) << c.text;

  // The wording follows the length of the list: one name stands alone, two are joined by "or",
  // three or more follow "one of", and an empty list gets its own sentence.
  constexpr std::array<std::string_view, 1> one{"Edit"};
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `Edit`");
  EXPECT_EQ(unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  constexpr std::array<std::string_view, 3> fields{"a", "b", "c"};
  EXPECT_EQ(unknown_field("d", fields).message, "unknown field `d`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(duplicate_field("id").message, "duplicate field `id`");
  EXPECT_EQ(untagged_mismatch("TrackHeightRepr").message,
            "data did not match any variant of untagged enum TrackHeightRepr");
}

TEST(JsonRecord, ValueKinds) {
  // The reader is a generic parameter because each read function returns a different result type.
  // The text must be valid JSON, as the parsed value is used without a check.
  auto read = [](std::string_view text, auto reader) {
    auto v = parse(text);
    auto r = reader(*v);
    return r ? std::string("ok") : r.error().display();
  };
  // The limits are tried from both sides: 65535 is 2^16 - 1 and fits, 65536 does not. In the same
  // way 4294967296 is 2^32 and -2147483649 is one below -2^31.
  EXPECT_EQ(read("65535", read_u16), "ok");
  EXPECT_EQ(read("65536", read_u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read("4294967296", read_u32), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read("-2147483649", read_i32), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read("-1", read_usize), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read("2.0", read_u32), "invalid type: floating point `2.0`, expected u32");
  // An exponent makes the number floating point even when its value is whole, so it has the wrong
  // type for u64 although it would fit.
  EXPECT_EQ(read("1e16", read_u64), "invalid type: floating point `1.0e16`, expected u64");
  EXPECT_EQ(read("\"5\"", read_f32), "invalid type: string \"5\", expected f32");
  EXPECT_EQ(read("null", read_f64), "invalid type: null, expected f64");
  EXPECT_EQ(read("[]", read_string), "invalid type: sequence, expected a string");
  EXPECT_EQ(read("{}", read_bool), "invalid type: map, expected a boolean");
  // Two characters or none are an invalid value, since a string is the right type. A number is an
  // invalid type.
  EXPECT_EQ(read("\"ab\"", read_char), "invalid value: string \"ab\", expected a character");
  EXPECT_EQ(read("\"\"", read_char), "invalid value: string \"\", expected a character");
  EXPECT_EQ(read("5", read_char), "invalid type: integer `5`, expected a character");
  // Three UTF-8 bytes form one code point, so length is judged in characters and not in bytes.
  EXPECT_EQ(*read_char(*parse("\"\xE2\x82\xAC\"")), U'\u20AC');
  EXPECT_EQ(*read_f32(*parse("3")), 3.0f);
  EXPECT_EQ(*read_f32(*parse("0.1")), 0.1f);
  // 16777217 is 2^24 + 1, which a float can't hold. It lies halfway between 16777216 and 16777218
  // and rounds to the one with the even significand.
  EXPECT_EQ(*read_f32(*parse("16777217")), 16777216.0f);
  EXPECT_EQ(*read_f64(*parse("-7")), -7.0);
  // Values built in code hold non-negative integers as signed numbers.
  EXPECT_EQ(*read_u8(Value(200)), 200);
  EXPECT_EQ(read_u8(Value(-5)).error().message, "invalid value: integer `-5`, expected u8");

  // Sets keep each text once; maps of text keep byte order.
  std::set<std::string> flags;
  ASSERT_TRUE(read_into(*parse(R"(["b", "a", "b"])"), flags));
  EXPECT_EQ(flags, (std::set<std::string>{"a", "b"}));
  std::map<std::string, double> values;
  ASSERT_TRUE(read_into(*parse(R"({"b": 1, "a": 2.5})"), values));
  EXPECT_EQ(values.at("a"), 2.5);
  EXPECT_EQ(read_into(*parse(R"({"a": "x"})"), values).error().message, "invalid type: string \"x\", expected f64");
  EXPECT_EQ(read_into(*parse(R"([])"), values).error().message, "invalid type: sequence, expected a map");

  // Maps keyed by ids: keys read as integers, visited in byte order.
  std::vector<std::uint64_t> keys;
  // An empty Status means success and lets the walk go on to the next member.
  auto collect = [&](std::uint64_t k, const Value&) -> Status {
    keys.push_back(k);
    return {};
  };
  ASSERT_TRUE(for_each_u64_member(*parse(R"({"9": 0, "10": 0})"), "a map", collect));
  // Keys are ordered as text before they become numbers: "10" comes before "9" because '1' sorts
  // before '9'.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{10, 9}));
  EXPECT_EQ(for_each_u64_member(*parse(R"({"-1": 0})"), "a map", collect).error().display(),
            "invalid value: integer `-1`, expected u64");
  // A key must be a number as JSON writes it. The leading zero of "07" breaks that rule, while
  // "x12" doesn't begin like a number and gets the other message.
  EXPECT_EQ(for_each_u64_member(*parse(R"({"07": 0})"), "a map", collect).error().display(), "invalid number");
  EXPECT_EQ(for_each_u64_member(*parse(R"({"x12": 0})"), "a map", collect).error().display(),
            "invalid value: expected key to be a number in quotes");

  auto list = read_list(*parse("[1, 2, 3]"), &read_u8);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  // One bad element fails the whole list, and the error is the element's own, without its
  // position.
  EXPECT_EQ(read_list(*parse("[1, 2, 300]"), &read_u8).error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_list(*parse("{}"), &read_u8).error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace record_test
}  // namespace ostrel::json
