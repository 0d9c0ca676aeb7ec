/*
 * Feeds JSON to the docking readers and writers and compares exact error text, exact output text
 * and the objects that come back. The two error tests are tables: a row's text goes through parse,
 * then through the function that reader picks by type name, then through error_of, which turns any
 * result into one string. The later tests start from built objects, turn them into a value tree
 * with to_json_value or into text with write_json, and read them back. The tests share no state,
 * so their order does not matter.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dock_fixtures.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/ui/docking/json.hpp"

namespace ostrel::ui {
namespace dock_json_test {
namespace {

using namespace test;
using A = Action;

// Takes text that must be well-formed JSON; the cases under test are wrong in shape, not in
// syntax. A syntax error marks the test as failed but still returns a default value, so the rest
// of a table keeps running.
JsonValue parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Reduces a result of any type to a string, so that readers with different return types fit one
// table. A row expecting "ok" therefore proves that reading succeeds, not which value was read.
template <class T>
std::string error_of(json::Result<T> r) {
  return r ? std::string("ok") : r.error().display();
}

using ReadFn = std::function<std::string(const JsonValue&)>;
// Maps a row's type name to the reader under test, wrapped so that every entry has the same
// signature. A name with no line of its own, "Action" included, falls through to
// deserialize_action, so a new type needs its line before the last return.
ReadFn reader(const std::string& type) {
  if (type == "Panel") return [](const JsonValue& v) { return error_of(read_panel(v)); };
  if (type == "SplitAxis") return [](const JsonValue& v) { return error_of(read_split_axis(v)); };
  if (type == "SplitSize") return [](const JsonValue& v) { return error_of(read_split_size(v)); };
  if (type == "Placement") return [](const JsonValue& v) { return error_of(read_placement(v)); };
  if (type == "Node") return [](const JsonValue& v) { return error_of(dock_node_from_tagged_value(v)); };
  if (type == "StackEntry") return [](const JsonValue& v) { return error_of(stack_entry_from_value(v)); };
  if (type == "Floating") return [](const JsonValue& v) { return error_of(floating_from_value(v)); };
  if (type == "Layout") return [](const JsonValue& v) { return error_of(deserialize_layout_from_value(v)); };
  if (type == "Location") return [](const JsonValue& v) { return error_of(location_from_value(v)); };
  return [](const JsonValue& v) { return error_of(deserialize_action(v)); };
}

// One table row. The fields are borrowed pointers, so any text that is not a literal must outlive
// the table.
struct ReadCase {
  const char* type;
  const char* text;
  const char* expected;  // "ok" or the error text
};

// Covers the record and enum readers below the action level. Reading checks shape and not layout
// rules: a Floating with two panels and active 7 reads as "ok", since bounds are the job of the
// validity check.
TEST(DockJson, RecordReadErrors) {
  // Records are accepted as objects or as arrays in field order, with different rules for gaps. A
  // StackEntry object may leave out height, but its array form needs 3 elements, so length 2
  // fails. A Location array may drop its last field, sibling: 5 elements pass, 4 and 7 fail.
  // Unknown keys are skipped. An integer is accepted for an f32, but 1.0 is refused for a usize.
  // With two bad fields in an object, the first in key order is reported: active -1 wins over
  // panels 5, although panels is written first.
  const ReadCase cases[] = {
      {"Node", R"("Tabs")", "invalid type: unit variant, expected struct variant"},
      {"Node", R"({"Tabs": ["tracks"]})", "invalid type: sequence, expected struct variant"},
      {"Node", R"({"Tabs": {"panels": ["tracks"], "active": 0}})", "ok"},
      {"Node", R"({"Split": {}, "Tabs": {}})", "invalid value: map, expected map with a single key"},
      {"Node", R"({})", "invalid value: map, expected map with a single key"},
      {"Node", "5", "invalid type: integer `5`, expected string or map"},
      {"Node", R"({"Split": {"axis": "Horizontal"}})", "missing field `size`"},
      {"Panel", R"("Tracks")",
       "unknown variant `Tracks`, expected one of `canvas`, `tracks`, `clips`, `midi`, `memory`, "
       "`history`"},
      {"Panel", R"({"tracks": null})", "ok"},
      {"Panel", R"({"tracks": 0})", "invalid type: integer `0`, expected unit"},
      {"SplitAxis", R"("Diagonal")",
       "unknown variant `Diagonal`, expected `Horizontal` or `Vertical`"},
      {"SplitSize", R"("Ratio")", "invalid type: unit variant, expected newtype variant"},
      {"SplitSize", R"({"Ratio": 1})", "ok"},
      {"SplitSize", R"({"Ratio": true})", "invalid type: boolean `true`, expected f32"},
      {"SplitSize", R"({"Ratio": null})", "invalid type: null, expected f32"},
      {"SplitSize", R"({"Half": 1})",
       "unknown variant `Half`, expected one of `Ratio`, `FixedFirst`, `FixedSecond`"},
      {"Placement", R"({"Split": "Left"})", "ok"},
      {"Placement", R"({"Split": {"Left": null}})", "ok"},
      {"Placement", R"("Split")", "invalid type: unit variant, expected newtype variant"},
      {"Placement", R"({"Tab": {}})", "ok"},
      {"Placement", R"("Tab")", "invalid type: unit variant, expected struct variant"},
      {"Placement", R"("Float")", "unknown variant `Float`, expected `Tab` or `Split`"},
      {"StackEntry", R"(["tracks", true])",
       "invalid length 2, expected struct StackEntry with 3 elements"},
      {"StackEntry", R"(["tracks", true, null])", "ok"},
      {"StackEntry", R"({"panel": "tracks", "open": true})", "ok"},
      {"StackEntry", R"({"panel": "tracks"})", "missing field `open`"},
      {"StackEntry", R"({"panel": "tracks", "open": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"StackEntry", R"({"panel": null, "open": true})", "invalid type: null, expected string or map"},
      {"StackEntry", "true", "invalid type: boolean `true`, expected struct StackEntry"},
      {"Location", R"({"placement": {"Split": "Left"}})", "ok"},
      {"Location", R"({"anchor": "tracks"})", "missing field `placement`"},
      {"Location", R"({"placement": {"Tab": {}}, "sibling": null})",
       "invalid type: null, expected a sequence"},
      {"Location", R"([null, null, {"Tab": {}}, null, null])", "ok"},
      {"Location", R"([null, null, {"Tab": {}}, null])",
       "invalid length 4, expected struct Location with 6 elements"},
      {"Location", R"([null, null, {"Tab": {}}, null, null, [], 1])",
       "invalid length 7, expected fewer elements in array"},
      {"Location", R"({"placement": {"Tab": {}}, "stack": [true]})",
       "invalid length 1, expected a tuple of size 2"},
      {"Location", R"({"placement": {"Tab": {}}, "stack": [true, null, 1]})",
       "invalid length 3, expected fewer elements in array"},
      {"Location", R"({"placement": {"Tab": {}}, "stack": 5})",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {"Layout", "{}", "missing field `floating`"},
      {"Layout", R"({"floating": []})", "ok"},
      {"Layout", "[null, []]", "ok"},
      {"Layout", "[null]", "invalid length 1, expected struct Layout with 2 elements"},
      {"Floating", R"({"panels": [], "active": 1.0, "rect": [0, 0, 1, 1]})",
       "invalid type: floating point `1.0`, expected usize"},
      {"Floating", R"({"panels": [], "active": -1, "rect": [0, 0, 1, 1]})",
       "invalid value: integer `-1`, expected usize"},
      {"Floating", R"({"panels": ["tracks", "clips"], "active": 7, "rect": [0, 0, 1, 1]})", "ok"},
      {"Floating", R"({"panels": [], "active": 0, "rect": [0, 0, 1]})",
       "invalid length 3, expected an array of length 4"},
      {"Floating", R"({"panels": [], "active": 0, "rect": [0, 0, 1, null]})",
       "invalid type: null, expected f32"},
      {"Floating", R"({"panels": [], "active": 0, "rect": [0, 0, 1, 1, 1]})",
       "invalid length 5, expected fewer elements in array"},
      {"Floating", R"({"panels": 5, "active": -1, "rect": [0, 0, 1, 1]})",
       "invalid value: integer `-1`, expected usize"},
      {"Floating", R"({"panels": [], "active": 0, "rect": [0, 0, 1, 1], "x": {"y": []}})", "ok"},
      {"Floating", R"(["memory"])", "invalid type: string \"memory\", expected a sequence"},
  };
  for (const auto& c : cases) {
    // Failures do not stop the loop, so the trace is what tells which row a mismatch belongs to.
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    EXPECT_EQ(reader(c.type)(parse(c.text)), c.expected);
  }
}

// Covers the tagged form of actions: a map with one key naming the variant and an object as its
// content. The tag is judged before the content, so "close" with an array reports the unknown
// variant and not the sequence.
TEST(DockJson, ActionReadErrors) {
  // Kept apart from the table because the full list of variant names is part of the expected
  // message. A new action, or a new order of the variants, changes this text.
  const std::string one_of_ten =
      "one of `Move`, `Float`, `Close`, `Activate`, `Open`, `OpenAt`, `MoveFloating`, "
      "`ResizeSplit`, `SetStackOpen`, `ResizeStack`";
  // Must be a named string declared before the table: the row stores its c_str(), which would
  // dangle if it came from a temporary.
  const std::string unknown_close = "unknown variant `close`, expected " + one_of_ten;
  // Optional and required fields differ on null and on absence. Open accepts a missing or null
  // anchor and ResizeStack a missing height, while Move refuses both for its anchor. Missing
  // fields are reported in declaration order: an empty Move names panel, a Move with just a panel
  // names anchor. Wrong values follow key order instead, so anchor 1 is reported before placement
  // 2.
  const ReadCase cases[] = {
      {"Action", R"("Close")", "invalid type: unit variant, expected struct variant"},
      {"Action", R"("ResizeSplit")", "invalid type: unit variant, expected struct variant"},
      {"Action", "{}", "invalid value: map, expected map with a single key"},
      {"Action", R"({"Close": {}, "Open": {}})", "invalid value: map, expected map with a single key"},
      {"Action", "3", "invalid type: integer `3`, expected string or map"},
      {"Action", "null", "invalid type: null, expected string or map"},
      {"Action", R"({"close": [1, 2]})", unknown_close.c_str()},
      {"Action", R"({"Close": []})", "invalid type: sequence, expected struct variant"},
      {"Action", R"({"Close": null})", "invalid type: null, expected struct variant"},
      {"Action", R"({"Close": {"panel": "midi", "extra": [1]}})", "ok"},
      {"Action", R"({"Open": {"panel": "midi"}})", "ok"},
      {"Action", R"({"Open": {"panel": "midi", "anchor": null}})", "ok"},
      {"Action", R"({"ResizeStack": {"panel": "midi"}})", "ok"},
      {"Action", R"({"Move": {"panel": "midi", "anchor": null, "placement": {"Tab": {}}}})",
       "invalid type: null, expected string or map"},
      {"Action", R"({"Close": {"panel": null}})", "invalid type: null, expected string or map"},
      {"Action", R"({"Move": {"panel": "midi"}})", "missing field `anchor`"},
      {"Action", R"({"Move": {}})", "missing field `panel`"},
      {"Action", R"({"Move": {"panel": "midi", "anchor": 1, "placement": 2}})",
       "invalid type: integer `1`, expected string or map"},
      {"Action", R"({"Float": {"panel": "midi", "rect": [0, 0, 640]}})",
       "invalid length 3, expected an array of length 4"},
      {"Action", R"({"Float": {"panel": "midi", "rect": [0, 0, 640, 480, 1]}})",
       "invalid length 5, expected fewer elements in array"},
      {"Action", R"({"Float": {"panel": "midi", "rect": [0, 0, 640, null]}})",
       "invalid type: null, expected f32"},
      {"Action", R"({"Float": {"panel": "midi", "rect": {}}})",
       "invalid type: map, expected an array of length 4"},
      {"Action", R"({"Float": {"panel": "midi", "rect": [0, 0, 640, 480]}})", "ok"},
      {"Action", R"({"ResizeSplit": {"path": [], "size": {"Ratio": 0.5}}})", "ok"},
      {"Action", R"({"ResizeSplit": {"path": [0], "size": {"Ratio": 0.5}}})",
       "invalid type: integer `0`, expected a boolean"},
      {"Action", R"({"SetStackOpen": {"panel": "midi", "open": "yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reader(c.type)(parse(c.text)), c.expected);
  }
}

// Pins the text of a value tree, whose object keys come out in alphabetical order: Move is built
// with the panel first but prints anchor first. Whole floats keep a decimal point, as in 160.0.
TEST(DockJson, ActionValuesPrintSorted) {
  // The height 0.1f prints as 0.10000000149011612 because the float is widened to double before
  // printing. Those digits are the exact float's neighbourhood in double, so narrowing on the way
  // back gives 0.1f again and the equality check below can be strict.
  struct Case {
    Action action;
    const char* text;
  } cases[] = {
      {A{A::Move{tracks, canvas, Placement::split(Zone::Left)}},
       R"({"Move":{"anchor":"canvas","panel":"tracks","placement":{"Split":"Left"}}})"},
      {A{A::Open{midi, std::nullopt}}, R"({"Open":{"anchor":null,"panel":"midi"}})"},
      {A{A::Float{memory, {160, 120, 480, 280}}},
       R"({"Float":{"panel":"memory","rect":[160.0,120.0,480.0,280.0]}})"},
      {A{A::ResizeSplit{{false, true}, SplitSize::fixed_second(230)}},
       R"({"ResizeSplit":{"path":[false,true],"size":{"FixedSecond":230.0}}})"},
      {A{A::ResizeStack{history, std::nullopt}}, R"({"ResizeStack":{"height":null,"panel":"history"}})"},
      {A{A::SetStackOpen{clips, false}}, R"({"SetStackOpen":{"open":false,"panel":"clips"}})"},
      {A{A::OpenAt{clips, tracks, Placement::tab(midi)}},
       R"({"OpenAt":{"anchor":"tracks","panel":"clips","placement":{"Tab":{"before":"midi"}}}})"},
      {A{A::ResizeStack{history, 0.1f}}, R"({"ResizeStack":{"height":0.10000000149011612,"panel":"history"}})"},
  };
  for (const auto& c : cases) {
    JsonValue v = to_json_value(c.action);
    EXPECT_EQ(json::to_text(v), c.text);
    // Reads from the value tree and not from the printed text; the text route is exercised with
    // layouts in the next test.
    auto back = deserialize_action(v);
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.action) << c.text;
  }
  // Non-finite values are written as null: a rect then fails to read, a
  // height reads back as none.
  const float inf = std::numeric_limits<float>::infinity();
  // A rect needs four real numbers, so the null in third place is refused and the action cannot be
  // read back.
  EXPECT_EQ(error_of(deserialize_action(to_json_value(A{A::Float{memory, {0, 0, inf, 1}}}))),
            "invalid type: null, expected f32");
  // The height is optional, so here null is legal and the infinity is lost without an error. The
  // parentheses around the expected value are needed: braces do not protect a comma from being
  // taken as a macro argument separator.
  EXPECT_EQ(deserialize_action(to_json_value(A{A::ResizeStack{memory, inf}}))->v,
            (A{A::ResizeStack{memory, std::nullopt}}.v));
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. The reader accepts it and
  // narrowing yields infinity, which would be written as null the next time.
  auto huge = deserialize_action(parse(R"({"ResizeStack": {"panel": "midi", "height": 1e39}})"));
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*std::get<A::ResizeStack>(huge->v).height));
}

// Checks that both writing routes lead back to an equal object, and that they differ in key order.
TEST(DockJson, LayoutRoundTripsAndSamples) {
  // Mixes both split directions, a ratio and a fixed size, tab groups, a floating window, and a
  // stack with one closed entry of known height and one open entry without a height.
  Layout l = layout(vsplit(SplitSize::fixed_second(346),
                           hsplit(SplitSize::ratio(0.3f), tabs({canvas}),
                                  Node::stack({{tracks, false, 12.5f}, {clips, true, std::nullopt}})),
                           tabs({midi})),
                    {Floating{{memory}, 0, {160, 120, 480, 280}}});
  auto back = deserialize_layout_from_value(to_json_value(l));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, l);

  // The second route writes text directly, without a value tree, and then goes through the parser.
  // The ratio 0.3f must survive printing and parsing for the comparison to hold.
  json::TextWriter w;
  write_json(w, l);
  auto reparsed = deserialize_layout_from_value(parse(w.text()));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, l);

  // Leaves floating and stack empty and fills the other fields; the stacked location further down
  // does the reverse for those two, so both states of each are read back.
  Location loc{std::nullopt, canvas, Placement::split(Zone::Left), SplitSize::fixed_first(168),
               std::nullopt, {canvas, clips}};
  json::TextWriter lw;
  write_json(lw, loc);
  // The text writer emits fields in declaration order, starting with floating, and writes empty
  // optionals as null instead of leaving them out.
  EXPECT_EQ(lw.text(),
            R"({"floating":null,"anchor":"canvas","placement":{"Split":"Left"},"size":{"FixedFirst":168.0},"stack":null,"sibling":["canvas","clips"]})");
  // The same object as a value tree has its keys sorted, so the two texts differ though they mean
  // the same.
  EXPECT_EQ(json::to_text(to_json_value(loc)),
            R"({"anchor":"canvas","floating":null,"placement":{"Split":"Left"},"sibling":["canvas","clips"],"size":{"FixedFirst":168.0},"stack":null})");
  EXPECT_EQ(*location_from_value(to_json_value(loc)), loc);
  Location stacked{Rect{1, 2, 3, 4}, std::nullopt, Placement::tab(), std::nullopt,
                   StackState{false, 0.3f}, {}};
  EXPECT_EQ(*location_from_value(to_json_value(stacked)), stacked);
  EXPECT_EQ(json::to_text(to_json_value(SplitSize::ratio(0.3f))), R"({"Ratio":0.30000001192092896})");
  // A NaN ratio has no JSON number and becomes null. Unlike an optional height, a ratio needs a
  // number, so the written value cannot be read back.
  EXPECT_EQ(json::to_text(to_json_value(SplitSize::ratio(std::nanf("")))), R"({"Ratio":null})");
  EXPECT_FALSE(read_split_size(to_json_value(SplitSize::ratio(std::nanf("")))).has_value());
}

}  // namespace
}  // namespace dock_json_test
}  // namespace ostrel::ui
