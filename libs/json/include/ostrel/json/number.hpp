#pragma once
// Text forms of numbers.
//
// Floats are written as the shortest decimal digit string d1..dn that reads
// back to the same value of their width (of several, the nearest), laid out
// by E, the decimal exponent of d1:
//
//   width   plain decimal when   examples
//   64-bit  -5 <= E <= 15        0.00001  12.25  48000.0  1000000000000000.0
//   32-bit  -6 <= E <= 12        0.000001  0.1  1000000000000.0
//   either  otherwise            d[.d2..dn]e[-]|E|: 1e16 1.5e16 1e-7 5e-324
//
// Whole values keep ".0"; zero is 0.0 and negative zero -0.0. The session
// file writes positive exponents with a plus sign (1e+16, ExponentSign::Plus);
// generic values and ui.json do not. NaN and infinities have no JSON form:
// the writers print null for them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::json {

enum class ExponentSign {
  Bare,  // 1e16 (the generic value writer and ui.json)
  Plus,  // 1e+16 (the session file)
};

// Room for any number text produced below.
inline constexpr std::size_t number_buffer_size = 32;

// Writes the float's text into buf (at least number_buffer_size bytes) and
// returns its length. NaN and infinities give "null".
std::size_t format_f64(double v, char* buf, ExponentSign sign = ExponentSign::Bare);
std::size_t format_f32(float v, char* buf, ExponentSign sign = ExponentSign::Bare);
std::size_t format_u64(std::uint64_t v, char* buf);
std::size_t format_i64(std::int64_t v, char* buf);

std::string f64_text(double v, ExponentSign sign = ExponentSign::Bare);
std::string f32_text(float v, ExponentSign sign = ExponentSign::Bare);

// The float as it appears in reading errors ("floating point `2.0`"): the
// same text as f64_text, but a whole number keeps ".0" also before an
// exponent ("1.0e300"), and "NaN", "inf" and "-inf" for non-finite values.
std::string f64_display(double v);

}  // namespace ostrel::json
