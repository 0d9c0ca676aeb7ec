#pragma once
// Text to generic JSON value.
//
// Rules: objects keep each key once (a repeated key keeps its last value) and
// iterate in ascending byte order; numbers stay apart as unsigned (a literal
// without sign, fraction or exponent that fits 64 bits), signed (the same with
// a minus sign that fits; "-0" is the float -0.0) and 64-bit float (every
// other literal); arrays and objects nest at most 127 deep; only space, tab,
// line feed and carriage return count as white space, before and after the
// value. Strings must be valid UTF-8. Errors carry their line and column,
// e.g. "trailing characters at line 1 column 5".

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/error.hpp"

namespace ostrel::json {

using Value = nlohmann::json;

// Deepest allowed nesting of arrays and objects; one more level fails with
// "recursion limit exceeded".
inline constexpr int max_depth = 127;

// Parses one whole text. Anything but white space after the value fails with
// "trailing characters".
Result<Value> parse(std::string_view text);
// The same for a text whose outermost `envelope` levels only wrap the values
// it carries (a control request around its parameters): those levels do not
// count against max_depth, so a value nests as deep inside it as on its own.
Result<Value> parse(std::string_view text, int envelope);

// Reads an integer object key ("12") the way a map keyed by ids needs it.
// The key must begin with a digit or a minus sign and hold nothing after the
// number ("invalid value: expected key to be a number in quotes"); a number
// that does not fit fails with the integer reader's message placed at line 1,
// column = length of the number's text.
Result<std::uint64_t> parse_u64_key(std::string_view key);
Result<std::int64_t> parse_i64_key(std::string_view key);

}  // namespace ostrel::json
