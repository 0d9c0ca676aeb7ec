// Clip-group files, recording.json and generic values read straight from
// text: the record forms, the enum forms of text, and the exact texts and
// places of their errors.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/model/record_readers.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace text_readers_test {

using namespace ostrel::engine;
namespace model = ostrel::model;
namespace json = ostrel::json;

namespace {

// Reads one value with `Read`, then expects only white space; "ok" or the
// error with its place.
template <auto Read>
std::string read_one(std::string_view text) {
  // `json` here is the engine's own namespace and not nlohmann's type as in the other tests. The
  // reader takes the text in order, and its position is what supplies the line and column.
  json::TextReader r(text);
  auto v = Read(r);
  // An error from `Read` carries no place yet; `placed` adds the position where the reader
  // stopped. An error from `finish` already has one.
  if (!v) return r.placed(v.error()).display();
  if (auto s = r.finish(); !s) return s.error().display();
  return "ok";
}

// For texts that must be valid. It uses EXPECT because an ASSERT returns without a value, which a
// function with a result cannot do. After a failure it returns an empty record, so the caller's
// comparisons still run and fail in their turn.
template <auto Read>
auto read_ok(std::string_view text) {
  json::TextReader r(text);
  auto v = Read(r);
  EXPECT_TRUE(v) << text << ": " << (v ? std::string() : v.error().display());
  if (v) {
    EXPECT_TRUE(r.finish()) << text;
  }
  return v ? *v : typename decltype(v)::value_type{};
}

struct Case {
  // The views point at literals, which live as long as the program. Tables whose texts are built
  // by `clip` or `group` use pairs of `std::string` instead, since a view of such a temporary
  // would dangle.
  std::string_view text;
  std::string_view result;
};

// A clip object holding the required keys, then `more`.
std::string clip(std::string_view more = "") {
  // `more` has to bring its own leading comma. The text before it is 84 characters long, which
  // gives the columns in the tables: `,"rating":256` is 13 characters, so its error is placed at
  // 84 + 13 = 97.
  return std::string(R"({"id":1,"name":"a","start":0,"length":10,"content":{"Audio":{"source":3,"offset":0}})") +
         std::string(more) + "}";
}

std::string group(std::string_view lanes, std::string_view audio = "{}") {
  // The lanes begin after 81 characters. A change to this head shifts the columns expected in the
  // group-file tables and the offsets used to replace the format name.
  return std::string(R"({"format":"ostrel.clipgroup","version":1,"sample_rate":48000,"length":10,"lanes":)") +
         std::string(lanes) + R"(,"audio":)" + std::string(audio) + "}";
}

}  // namespace

// A record may be an object or an array of its fields in order. In array form the first five
// fields are required and the rest take defaults, so four elements are refused and five accepted.
// A nineteenth element is text after the end of the record, not a longer record.
TEST(TextReaders, ClipFormsAndErrors) {
  const std::string base = clip();
  // Texts, each checked against the clip reader and its place in the text.
  const std::pair<std::string, std::string> rows[] = {
      {base, "ok"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"([1,"a",0,10])", "invalid length 4, expected struct Clip with 18 elements at line 1 column 12"},
      {R"([1,"a",0,10,{"Audio":[3,0]}])", "ok"},
      {R"([1,"a",0,10,{"Audio":[3,0]},0,[],{"len":0,"shape":"Linear"},[0,"Linear"],false,false,false,0,0,null,1.0,null,null,7])",
       "trailing characters at line 1 column 115"},
      {R"([1,"a",0,10,{"Audio":[3,0]},0,[],{"len":0,"shape":"Linear"},[0,"Linear"],false,false,false,0,0,null,1.0,null,null,])",
       "trailing comma at line 1 column 115"},
      {clip(R"(,"color":[255,128])"), "invalid length 2, expected an array of length 3 at line 1 column 102"},
      {clip(R"(,"color":[255,128,0,1])"), "trailing characters at line 1 column 105"},
      {clip(R"(,"color":[255,128,300])"), "invalid value: integer `300`, expected u8 at line 1 column 105"},
      {clip(R"(,"color":"red")"), "invalid type: string \"red\", expected an array of length 3 at line 1 column 98"},
      {clip(R"(,"rating":255)"), "ok"},
      {clip(R"(,"rating":256)"), "invalid value: integer `256`, expected u8 at line 1 column 97"},
      {clip(R"(,"rating":1.0)"), "invalid type: floating point `1.0`, expected u8 at line 1 column 97"},
      {clip(R"(,"gain_db":1e39)"), "number out of range at line 1 column 99"},
      {clip(R"(,"curvature":1e39)"), "ok"},  // unknown keys are only read over
      {clip(R"(,"fade_in":null)"), "invalid type: null, expected struct Fade at line 1 column 99"},
      {clip(R"(,"fade_in":{"len":5})"), "missing field `shape` at line 1 column 104"},
      {clip(R"(,"fade_in":{"len":5,"shape":"EqualPower","curvature":1e39})"),
       "number out of range at line 1 column 141"},
      {clip(R"(,"fade_out":[5])"), "invalid length 1, expected struct Fade with 3 elements at line 1 column 99"},
      {clip(R"(,"gain_env":[[480,-3.5]])"), "ok"},
      {clip(R"(,"gain_env":[[480]])"), "invalid length 1, expected a tuple of size 2 at line 1 column 102"},
      {clip(R"(,"gain_env":[[480,-3.5,0]])"), "trailing characters at line 1 column 108"},
      {clip(R"(,"gain_env":[{"at":480,"value":-3.5}])"),
       "invalid type: map, expected a tuple of size 2 at line 1 column 97"},
      {clip(R"(,"gain_env":[[480,-3.5],])"), "trailing comma at line 1 column 109"},
      {clip(R"(,"gain_env":[[480,-3.5] [1,2]])"), "expected `,` or `]` at line 1 column 109"},
      {clip(R"(,"extra":[[{"deep":[1,{"x":null}]}]])"), "ok"},
      {R"({"name":"a","Id":1})", "missing field `id` at line 1 column 19"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"id\": 1,\n\"name\": 5}", "invalid type: integer `5`, expected a string at line 3 column 9"},
  };
  // The place depends on the kind of value. A wrong number or string is read first and reported at
  // its last character; a wrong object or null shows where the reader stood. The gain of 1e39 does
  // not fit single precision and fails, while the same number under an unknown key passes. Keys
  // are case-sensitive, so `Id` does not count as `id`.
  for (const auto& [text, result] : rows) EXPECT_EQ(read_one<&json_read_clip>(text), result) << text;
}

TEST(TextReaders, ClipDefaultsAndValues) {
  // Five fields leave thirteen to their defaults. A fade left out has length 0 and the equal-power
  // shape, and the stretch is 1.0, not 0.
  const model::Clip five = read_ok<&json_read_clip>(R"([1,"a",0,10,{"Audio":[3,0]}])");
  EXPECT_EQ(five.stretch, 1.0);
  EXPECT_EQ(five.fade_in, (model::Fade{0, model::FadeShape::EqualPower, 0.0f}));
  EXPECT_EQ(five.fade_out, five.fade_in);
  EXPECT_FALSE(five.color);
  EXPECT_FALSE(five.group);

  // Mixes the forms in one clip: a whole number for a float field, null for an empty optional,
  // points as pairs, and a fade of two elements that leaves its curvature at 0.
  const model::Clip c = read_ok<&json_read_clip>(clip(
      R"(,"gain_db":3,"color":null,"gain_env":[[480,-3.5]],"fade_out":[5,"SCurve"],"group":9,"loop_id":null,"rating":255)"));
  EXPECT_EQ(c.gain_db, 3.0f);
  EXPECT_FALSE(c.color);
  ASSERT_EQ(c.gain_env.size(), 1u);
  EXPECT_EQ(c.gain_env[0], (model::GainPoint{480, -3.5f}));
  EXPECT_EQ(c.fade_out, (model::Fade{5, model::FadeShape::SCurve, 0.0f}));
  EXPECT_EQ(c.group, 9u);
  EXPECT_EQ(c.rating, 255);
  EXPECT_EQ(std::get<model::AudioContent>(c.content), (model::AudioContent{3, 0}));

  // A literal is rounded once, to single precision.
  const model::Clip f = read_ok<&json_read_clip>(clip(R"(,"gain_db":0.1)"));
  // Reading 0.1 as a double and narrowing it afterwards would round twice; for some literals that
  // differs from the nearest float, so the comparison is exact.
  EXPECT_EQ(f.gain_db, 0.1f);
  // The same text through a parsed value reads the same clip.
  EXPECT_EQ(model::clip_from_value(nlohmann::json::parse(clip(
                R"(,"gain_db":3,"gain_env":[[480,-3.5]],"fade_out":[5,"SCurve"],"group":9,"color":[1,2,3])")))
                .value(),
            read_ok<&json_read_clip>(clip(
                R"(,"gain_db":3,"gain_env":[[480,-3.5]],"fade_out":[5,"SCurve"],"group":9,"color":[1,2,3])")));
}

// Content is an object with exactly one key, the variant's name, around a record in object or
// array form. The name alone is refused, as each of the three variants has fields. After the first
// variant the reader wants the closing brace, so a second key fails at the comma, column 14.
TEST(TextReaders, ClipContentForms) {
  const Case rows[] = {
      {R"({"Audio":{"source":3,"offset":0}})", "ok"},
      {R"({"Audio":[3,0]})", "ok"},
      {R"({ "Video" : [3, -5] })", "ok"},
      {R"("Audio")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"({"Audio":[3]})", "invalid length 1, expected struct variant ClipContent::Audio with 2 elements at line 1 column 12"},
      {R"({"Audio":5})", "invalid type: integer `5`, expected struct variant ClipContent::Audio at line 1 column 10"},
      {R"({"Midi":"x"})", "invalid type: string \"x\", expected struct variant ClipContent::Midi at line 1 column 11"},
      {R"({"Midi":[]})", "invalid length 0, expected struct variant ClipContent::Midi with 1 element at line 1 column 10"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Audio":[3,0],"Midi":{}})", "expected value at line 1 column 14"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"({"Wave":[3,0]})", "unknown variant `Wave`, expected one of `Audio`, `Midi`, `Video` at line 1 column 7"},
      {R"({"Audio" [3,0]})", "expected `:` at line 1 column 10"},
      {R"({"Audio":[3,0])", "EOF while parsing an object at line 1 column 14"},
      {R"({5:[3,0]})", "key must be a string at line 1 column 2"},
      {R"({"Audio":{"source":3}})", "missing field `offset` at line 1 column 21"},
      {R"({"Midi":{"sequence":{"notes":[],"ctrls":[]}}})", "ok"},
      {R"({"Midi":{}})", "missing field `sequence` at line 1 column 10"},
      {R"({"Midi":[{"notes":[],"ctrls":[]}]})", "ok"},
  };
  // The offset is signed, as the `Video` row with -5 shows, and white space between the parts is
  // read over. A variant with one field still needs it, so `Midi` is refused both with an empty
  // array and with an empty object.
  for (const auto& [text, result] : rows) EXPECT_EQ(read_one<&json_read_clip_content>(text), result) << text;

  // The array form follows the order source, offset, while the object form takes its keys in
  // either order.
  EXPECT_EQ(read_ok<&json_read_clip_content>(R"({"Audio":[3,0]})"),
            read_ok<&json_read_clip_content>(R"({"Audio":{"offset":0,"source":3}})"));
  const auto midi = read_ok<&json_read_clip_content>(R"({"Midi":{"sequence":{"notes":[],"ctrls":[]}}})");
  // `std::get` throws if the content is another variant, so this line checks the choice of variant
  // as well as the empty sequence.
  EXPECT_EQ(std::get<model::MidiContent>(midi).sequence, model::Sequence{});
}

TEST(TextReaders, FadeShapesAndControllerKinds) {
  const Case shapes[] = {
      {R"("SCurve")", "ok"},
      {R"({"SCurve":null})", "ok"},
      {R"({"SCurve":0})", "invalid type: integer `0`, expected unit at line 1 column 11"},
      {R"("scurve")", "unknown variant `scurve`, expected one of `Linear`, `EqualPower`, `SCurve`, `Exponential`, "
                      "`Logarithmic` at line 1 column 8"},
  };
  // A shape has no fields, so its name may stand alone or as a key with null. Even 0 is refused in
  // place of null, and names must match in case.
  for (const auto& [text, result] : shapes) EXPECT_EQ(read_one<&json_read_fade_shape>(text), result) << text;
  EXPECT_EQ(read_ok<&json_read_fade_shape>(R"({"SCurve":null})"), model::FadeShape::SCurve);

  const Case kinds[] = {
      {R"({"Cc":7})", "ok"},
      {R"({"Cc":200})", "ok"},
      {R"({"Cc":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"("Cc")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {R"("PitchBend")", "ok"},
      {R"({"PitchBend":null})", "ok"},
      {R"({"PitchBend":0})", "invalid type: integer `0`, expected unit at line 1 column 14"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"("Aftertouch")", "unknown variant `Aftertouch`, expected one of `Cc`, `PitchBend`, `ChannelPressure`, "
                          "`PolyPressure`, `Program` at line 1 column 12"},
      {R"({"PolyPressure":60,"Cc":1})", "expected value at line 1 column 18"},
      {R"({"Program":null)", "EOF while parsing an object at line 1 column 15"},
  };
  // Kinds that carry a number need the object form, and kinds without one take either form. The
  // number has to fit one byte and is not held to MIDI's limit of 127: 200 is read and 256
  // refused.
  for (const auto& [text, result] : kinds) EXPECT_EQ(read_one<&json_read_ctrl_kind>(text), result) << text;
  EXPECT_EQ(read_ok<&json_read_ctrl_kind>(R"({"Cc":7})"), model::CtrlKind::cc(7));
  // The number survives as written; it is not cut to 127 on the way.
  EXPECT_EQ(read_ok<&json_read_ctrl_kind>(R"({"PolyPressure":200})"), model::CtrlKind::poly_pressure(200));
  EXPECT_EQ(read_ok<&json_read_ctrl_kind>(R"("PitchBend")"), read_ok<&json_read_ctrl_kind>(R"({"PitchBend":null})"));
}

TEST(TextReaders, MidiRecords) {
  const Case notes[] = {
      {R"({"pitch":60,"velocity":100,"release_velocity":64,"channel":0,"start":0,"length":480})", "ok"},
      {R"([60,100,64,0,0,480])", "ok"},
      {R"({"pitch":60,"velocity":100,"channel":0,"start":0,"length":480})",
       "missing field `release_velocity` at line 1 column 62"},
      {R"({"pitch":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      {R"([60,100,64,0,0])", "invalid length 5, expected struct Note with 6 elements at line 1 column 15"},
  };
  // The array order is pitch, velocity, release velocity, channel, start, length. None of the six
  // has a default: leaving out the release velocity fails in object form, and five elements fail
  // in array form.
  for (const auto& [text, result] : notes) EXPECT_EQ(read_one<&json_read_note>(text), result) << text;

  const Case events[] = {
      {R"({"tick":0,"channel":1,"kind":{"Cc":7},"value":100})", "ok"},
      {R"([0,1,"PitchBend",-8192])", "ok"},
      {R"({"tick":0,"channel":1,"value":100})", "missing field `kind` at line 1 column 34"},
      {R"([0,1,"PitchBend",2147483648])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
  };
  // The value is a signed 32-bit number: -8192 is read, and 2147483648 is one more than the
  // largest it can hold.
  for (const auto& [text, result] : events) EXPECT_EQ(read_one<&json_read_ctrl_event>(text), result) << text;

  // Each record chooses its form for itself: the note is an array here and the controller event an
  // object within the same sequence.
  const model::Sequence seq = read_ok<&json_read_sequence>(
      R"({"notes":[[60,100,64,0,0,480]],"ctrls":[{"tick":5,"channel":1,"kind":{"Cc":7},"value":100}]})");
  ASSERT_EQ(seq.notes.size(), 1u);
  EXPECT_EQ(seq.notes[0], (model::Note{60, 100, 64, 0, 0, 480}));
  ASSERT_EQ(seq.ctrls.size(), 1u);
  EXPECT_EQ(seq.ctrls[0], (model::CtrlEvent{5, 1, model::CtrlKind::cc(7), 100}));
  // Both lists are required even when they would be empty.
  EXPECT_EQ(read_one<&json_read_sequence>(R"({"notes":[]})"), "missing field `ctrls` at line 1 column 12");
}

TEST(TextReaders, GroupFiles) {
  // One lane with one clip. With this lane the whole file is 182 characters on one line, so a
  // stray letter after a space is found at column 184.
  const std::string lane = "[[" + clip() + "]]";
  const std::pair<std::string, std::string> rows[] = {
      {group(lane) + "\n   ", "ok"},
      {group(lane) + "\n{}", "trailing characters at line 2 column 1"},
      {group(lane) + " x", "trailing characters at line 1 column 184"},
      {R"({"format":"ostrel.clipgroup","version":1,"sample_rate":48000,"length":0,"lanes":[]})",
       "missing field `audio` at line 1 column 83"},
      {R"({"format":"ostrel.clipgroup","sample_rate":48000,"length":0,"lanes":[]})",
       "missing field `version` at line 1 column 71"},
      {R"({"format":"x","version":7,"sample_rate":1,"length":0,"lanes":[],"audio":{}})", "ok"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"(["ostrel.clipgroup",1,48000,0,[[],[]],{}])", "ok"},
      {R"(["ostrel.clipgroup",1,48000,0,[[],[]]])",
       "invalid length 5, expected struct GroupFile with 6 elements at line 1 column 38"},
      {R"({"format":"a","format":"b"})", "duplicate field `format` at line 1 column 22"},
      {group("[[]]", R"({"7":"b.wav","x3":"a.wav"})"),
       "invalid value: expected key to be a number in quotes at line 1 column 108"},
      {group("[[]]", R"({"7a":"b.wav"})"), "expected `\"` at line 1 column 98"},
      {group("[[]]", R"({"-1":"b.wav"})"), "invalid value: integer `-1`, expected u64 at line 1 column 98"},
      {group("[[]]", R"({"1":5})"), "invalid type: integer `5`, expected a string at line 1 column 100"},
      {group("[[]]", R"([])"), "invalid type: sequence, expected a map at line 1 column 94"},
      {group("{}"), "invalid type: map, expected a sequence at line 1 column 81"},
      {group("[[5]]"), "invalid type: integer `5`, expected struct Clip at line 1 column 84"},
      {group("[[]]") + std::string(R"( )"), "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"format":"ostrel.clipgroup")", "EOF while parsing an object at line 1 column 28"},
      {"[", "EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& [text, result] : rows) {
    // The parser checks the form and not the meaning: format "x" with version 7 is fine here, and
    // it is `read_group_file_for_import` that compares the name. Audio keys must be numbers in
    // quotes, so "x3" is no number at all, "7a" has text where the closing quote belongs, and "-1"
    // is below the range.
    auto g = parse_group_file(text);
    // Unlike the single-value readers above, this function takes the whole text and returns errors
    // that already have their place.
    EXPECT_EQ(g ? std::string("ok") : g.error().display(), result) << text;
  }
}

TEST(TextReaders, GroupFileValuesAndNesting) {
  // A repeated key in the audio map is allowed and the later entry wins, so 7 ends as "c.wav". A
  // repeated field of a record, such as two `format` keys, is an error.
  auto g = parse_group_file(group("[[" + clip() + "],[]]", R"({"7":"b.wav","3":"a.wav","7":"c.wav"})"));
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_EQ(g->lanes.size(), 2u);
  EXPECT_EQ(g->lanes[0].size(), 1u);
  EXPECT_TRUE(g->lanes[1].empty());
  EXPECT_EQ(g->audio, (std::map<std::uint64_t, std::string>{{3, "a.wav"}, {7, "c.wav"}}));
  EXPECT_EQ(g->format, "ostrel.clipgroup");
  EXPECT_EQ(g->sample_rate, 48000u);

  // A member the record does not know is read over whatever its depth; the
  // same value as a generic value hits the nesting limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Inserting at index 1 puts the unknown member right after the opening brace. It is skipped
  // without building a value, so its 200 levels are no obstacle.
  EXPECT_TRUE(parse_group_file(group("[]").insert(1, R"("extra":)" + deep + ",")));
  // The 128th opening bracket is one too many, which is why the column is 128. The two lines below
  // fix the limit from both sides: 127 levels are read and 128 are not.
  EXPECT_EQ(parse_json_text(deep).error().display(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(parse_json_text(std::string(128, '[') + std::string(128, ']')));
}

TEST(TextReaders, GroupFileWrittenReadsBack) {
  // `version` is never set, yet the text below must say 1, so this also holds the record's default
  // in place.
  GroupFile g;
  g.format = std::string(kGroupFileFormat);
  g.sample_rate = 44100;
  g.length = 96000;
  model::Clip audio;
  audio.id = 4;
  // The quotation marks have to be escaped on writing and restored on reading. The numbers further
  // down do the same for signs and precision: a negative offset, a negative curvature, and 0.1 and
  // 1e-7 in single precision.
  audio.name = "Kick \"1\"";
  audio.start = 0;
  audio.length = 48000;
  audio.content = model::AudioContent{12, -5};
  audio.gain_db = 0.1f;
  audio.gain_env = {{0, -3.5f}, {100, 1e-7f}};
  audio.fade_in = {480, model::FadeShape::Logarithmic, -0.25f};
  audio.color = model::Rgb{255, 128, 0};
  audio.loop_id = 2;
  audio.stretch = 1.5;
  model::Clip midi;
  midi.id = 5;
  midi.name = "Notes";
  midi.start = 48000;
  midi.length = 48000;
  midi.content = model::MidiContent{{{{60, 100, 64, 0, 0, 480}},
                                     {{0, 0, model::CtrlKind::cc(7), 100}, {10, 0, model::CtrlKind::program(), 3}}}};
  // The third lane is empty and must come back as an empty lane; dropping it would change the
  // number of lanes.
  g.lanes = {{audio}, {midi}, {}};
  g.audio = {{12, "Clip Group Audio/Kick_12.wav"}};

  const std::string text = group_file_to_text(g);
  auto back = parse_group_file(text);
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  // Compares the whole record, so a field that is set above and lost on writing or reading fails
  // here.
  EXPECT_EQ(*back, g);
  // Pretty form, keys in the record's order.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"ostrel.clipgroup\",\n  \"version\": 1,\n  \"sample_rate\": 44100,\n  \"length\": 96000,\n  \"lanes\": [\n    [\n      {\n        \"id\": 4,"))
      << text;
}

TEST(TextReaders, Recordings) {
  const Case rows[] = {
      {R"({"start":0,"rate":48000,"takes":[]})", "ok"},
      {R"({"start":0,"pass":null,"punch":null,"rate":48000,"takes":[]})", "ok"},
      {R"({"start":0,"takes":[]})", "missing field `rate` at line 1 column 22"},
      {R"([0,null,null,48000,[]])", "ok"},
      {R"([0,48000])", "invalid length 2, expected struct Recording with 5 elements at line 1 column 9"},
      {R"([0,null,null,48000,[],1])", "trailing characters at line 1 column 23"},
      {R"({"start":0,"punch":[5],"rate":1,"takes":[]})",
       "invalid length 1, expected struct Range with 2 elements at line 1 column 22"},
      {R"({"start":0,"rate":1,"takes":[{"track":1,"path":5,"channels":2}]})",
       "invalid type: integer `5`, expected path string at line 1 column 48"},
      {R"({"start":0,"rate":1,"takes":[{"track":1,"path":"a.wav"}]})",
       "missing field `channels` at line 1 column 55"},
      {R"({"start":0,"rate":1,"takes":[[1,"a.wav"]]})",
       "invalid length 2, expected struct Take with 3 elements at line 1 column 40"},
      {R"({"start":0,"rate":-1,"takes":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
  };
  // `pass` and `punch` are optional: in object form they may be null or left out. In array form
  // their places must be filled with null, since an array tells its fields by position; two
  // elements are therefore refused though start and rate are the required numbers.
  for (const auto& [text, result] : rows) {
    auto rec = parse_recording_file(text);
    EXPECT_EQ(rec ? std::string("ok") : rec.error().display(), result) << text;
  }

  // The raw strings hold JSON escapes, so each doubled backslash is one backslash in the path. The
  // punch range has `end` before `start`, and the second take uses the array form.
  auto rec = parse_recording_file(
      R"({"start":96000,"pass":192000,"punch":{"end":48000,"start":0},"rate":44100,)"
      R"("takes":[{"track":3,"path":"C:\\Takes\\Vox_01.wav","channels":2},[4,"/b.wav",1]]})");
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->start, 96000);
  EXPECT_EQ(rec->pass, 192000);
  EXPECT_EQ(rec->punch, (model::Range{0, 48000}));
  EXPECT_EQ(rec->rate, 44100u);
  // The takes are read by index below, so the count has to hold first.
  ASSERT_EQ(rec->takes.size(), 2u);
  EXPECT_EQ(rec->takes[0], (Take{3, "C:\\Takes\\Vox_01.wav", 2}));
  EXPECT_EQ(rec->takes[1], (Take{4, "/b.wav", 1}));

  // Leaving the two optional fields out must give empty values and not 0, which would be a valid
  // position.
  auto bare = parse_recording_file(R"({"start":0,"rate":48000,"takes":[]})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->pass);
  EXPECT_FALSE(bare->punch);
}

TEST(TextReaders, GenericValues) {
  auto v = parse_json_text(R"( {"b": 1, "a": [1.5, -2, null], "b": "x"} )");
  ASSERT_TRUE(v);
  // A generic value treats a repeated key as the audio map does: the last one wins, even with
  // another type. The dump has its keys sorted, so `a` comes first although it was read second.
  EXPECT_EQ(v->dump(), R"({"a":[1.5,-2,null],"b":"x"})");
  EXPECT_EQ(parse_json_text("{} []").error().display(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_json_text("").error().display(), "EOF while parsing a value at line 1 column 0");
}

TEST(TextReaders, GroupFileChecksOfTheImport) {
  // Turns the result into "ok" or the command's full error text, so the checks below compare plain
  // strings.
  auto text_of = [](const tl::expected<GroupFile, CommandError>& r) { return r ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(text_of(read_group_file_for_import(group("[[]]"))), "ok");
  // A file that cannot be read gets the reader's message and place after the command's own prefix.
  // A readable file with the wrong name gets a fixed text without a place.
  EXPECT_EQ(text_of(read_group_file_for_import(R"({"format":"ostrel.clipgroup","version":1})")),
            "bad parameters for `file.import_clip_groups`: not a clip group file: missing field `sample_rate` at line "
            "1 column 41");
  // The format name must match to the last character. A trailing space, a capital letter and a
  // trailing NUL, written as a JSON escape, are refused; the NUL row would pass if the comparison
  // stopped at the end of a C string.
  for (const char* format : {"ostrel.clipgroup ", "Ostrel.clipgroup", "", "ostrel.clipgroup\\u0000"}) {
    std::string text = group("[[]]");
    // Index 11 is the first character of the name, after `{"format":"`, and 16 is the length of
    // the name.
    text.replace(11, 16, format);
    EXPECT_EQ(text_of(read_group_file_for_import(text)),
              "bad parameters for `file.import_clip_groups`: not a Ostrel clip group file")
        << text;
  }
  // Any version is taken.
  std::string v9 = group("[[]]");
  // 11 is the length of the text searched for, so just the version is exchanged and the rest of
  // the file stays valid.
  v9.replace(v9.find("\"version\":1"), 11, "\"version\":9");
  EXPECT_EQ(text_of(read_group_file_for_import(v9)), "ok");

  // The shortest form of a clip, arrays throughout with an empty sequence, keeps texts with
  // thousands of clips small.
  const std::string compact_clip = R"([1,"a",0,10,{"Midi":[[[],[]]]}])";
  // Builds one lane holding `clips` clips, followed by `empty` empty lanes. With no clips the
  // first lane is left out altogether, so `empty` is then the exact number of lanes.
  auto lanes = [&](std::size_t clips, std::size_t empty) {
    std::string out = "[";
    if (clips > 0) {
      out += "[";
      for (std::size_t i = 0; i < clips; ++i) out += (i ? "," : "") + compact_clip;
      out += "]";
    }
    // The first empty lane needs a comma in front only when the lane with clips came before it.
    for (std::size_t i = 0; i < empty; ++i) out += (clips > 0 || i ? ",[]" : "[]");
    return out + "]";
  };
  const std::string too_many = "bad parameters for `file.import_clip_groups`: clip group file has too many clips";
  // The limit is 10000 and includes it. Empty lanes count as well, one each, or a file could hold
  // any number of them: 9999 clips and 2 empty lanes come to 10001 and are refused, though the
  // clips alone would pass.
  EXPECT_EQ(text_of(read_group_file_for_import(group(lanes(10000, 0)))), "ok");
  EXPECT_EQ(text_of(read_group_file_for_import(group(lanes(10001, 0)))), too_many);
  EXPECT_EQ(text_of(read_group_file_for_import(group(lanes(0, 10000)))), "ok");
  EXPECT_EQ(text_of(read_group_file_for_import(group(lanes(9999, 2)))), too_many);
  std::string audio = "{";
  // The loop includes 10000, which makes 10001 entries, one over the limit. The lanes are empty
  // here, so the audio map is limited on its own, with the same message.
  for (int i = 0; i <= 10000; ++i) audio += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"a.wav\"";
  EXPECT_EQ(text_of(read_group_file_for_import(group("[]", audio + "}"))), too_many);
}

TEST(TextReaders, FuzzSeedsRead) {
  // The seeds of the group-file fuzz target must be valid files.
  const std::filesystem::path seeds =
      std::filesystem::path(OSTREL_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" / "fuzz_group_file";
  // The seeds are found relative to the test data directory, two levels up, so moving either
  // folder breaks this test.
  const auto read = [&](const char* name) { return ostrel::test::read_text(seeds / name); };
  EXPECT_TRUE(parse_group_file(read("two_lanes.osgrp")));
  EXPECT_TRUE(parse_group_file(read("array_form.osgrp")));
  // This seed lies in the group-file folder but holds a recording, so it goes through the other
  // parser.
  EXPECT_TRUE(parse_recording_file(read("recording.json")));
}
}  // namespace text_readers_test
