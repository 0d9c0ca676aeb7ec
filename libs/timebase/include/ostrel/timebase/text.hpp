// Small text helpers shared by the parsers of typed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::timebase {

// Removes Unicode white space (tab, line feed, no-break space, ideographic
// space, ...) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// A signed decimal 64-bit integer: an optional "+" or "-", then at least one
// ASCII digit and nothing else; nothing on overflow.
std::optional<std::int64_t> parse_i64_strict(std::string_view text);

// A decimal 64-bit float: optional sign, digits with an optional point and
// an optional exponent, or inf / infinity / nan in any case. Out-of-range
// magnitudes give an infinity or zero.
std::optional<double> parse_f64(std::string_view text);

// ASCII case-insensitive equality (only A-Z fold).
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace ostrel::timebase
