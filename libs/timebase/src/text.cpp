/*
 * Trims and parses short pieces of user text without depending on the locale. The number parsers
 * check the grammar themselves, let std::from_chars compute the value and report bad input as an
 * empty optional. They accept no surrounding white space, so callers trim first where they want to
 * allow it.
 */
#include "ostrel/timebase/text.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>

namespace ostrel::timebase {
namespace {

// These are the code points with the Unicode White_Space property. Zero-width characters such as
// U+200B are not among them.
bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point starting at text[i]; returns its length in bytes, 0
// for an invalid sequence (never white space then).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
  // The high bits of the first byte give the length, its low bits the start of the value. E3 80 80
  // is three bytes: 3, then twice shifted by six bits, gives U+3000.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte cannot start a sequence, nor can F8 and above.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop inside
  // the view.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Accepts any char value, while std::isdigit needs one in the unsigned char range.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into the caller's text and lives only as long as that does. Invalid bytes
// end the trimming and are kept.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, begin, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Goes back over continuation bytes to the byte that starts the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t len = decode_at(text, start, cp);
    // The decoded length must reach exactly to `end`; otherwise stray continuation bytes after a
    // space would be cut off along with it.
    if (len == 0 || start + len != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Takes an optional sign and at least one digit, nothing else. Values outside int64 are refused,
// not clamped.
std::optional<std::int64_t> parse_i64_strict(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (!is_digit(text[k])) return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+": hand it the digits with the
  // minus sign only.
  const char* first = text.data() + (negative ? i - 1 : i);
  // With the minus passed on, the smallest int64 parses too, which negating a parsed positive
  // value could not manage.
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  const auto res = std::from_chars(first, last, value);
  if (res.ec != std::errc{} || res.ptr != last) return std::nullopt;
  return value;
}

// Accepts a sign, then inf, infinity or nan in any case, or a decimal number with an optional
// exponent. Too large a number becomes infinity and too small a one 0, so callers needing a finite
// value must check.
std::optional<double> parse_f64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view rest = text.substr(i);
  if (equals_ascii_nocase(rest, "inf") || equals_ascii_nocase(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_nocase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar ourselves: from_chars also takes forms like "nan(x)" or hex.
  std::size_t k = i;
  std::size_t int_digits = 0, frac_digits = 0;
  std::int64_t leading_zeros_int = 0;  // zeros before the first significant integer digit
  bool seen_significant = false;
  std::int64_t frac_zeros_before_significant = 0;
  while (k < text.size() && is_digit(text[k])) {
    if (!seen_significant && text[k] == '0') ++leading_zeros_int;
    else seen_significant = true;
    ++int_digits;
    ++k;
  }
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && is_digit(text[k])) {
      if (!seen_significant && text[k] == '0') ++frac_zeros_before_significant;
      else seen_significant = true;
      ++frac_digits;
      ++k;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
      exp_negative = text[k] == '-';
      ++k;
    }
    if (k == text.size()) return std::nullopt;
    while (k < text.size()) {
      if (!is_digit(text[k])) return std::nullopt;
      // Stops growing after at most nine significant digits, so a long exponent cannot overflow,
      // yet the remaining characters are still checked.
      if (exponent < 100000000) exponent = exponent * 10 + (text[k] - '0');
      ++k;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (k != text.size()) return std::nullopt;

  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double value = 0.0;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves `value` unchanged, so
  // the digit counts have to tell them apart.
  if (res.ec == std::errc::result_out_of_range) {
    // A zero mantissa stays 0 whatever its exponent.
    if (!seen_significant) {
      value = 0.0;
    } else {
      // Decimal magnitude of the first significant digit decides between
      // overflow and underflow.
      const std::int64_t significant_int = static_cast<std::int64_t>(int_digits) - leading_zeros_int;
      const std::int64_t magnitude =
          significant_int > 0 ? significant_int + exponent : exponent - frac_zeros_before_significant;
      // "1e400" has magnitude 1 + 400 and becomes infinity; "0.001e-400" has -400 - 2 and becomes
      // 0. The sign is enough, as only numbers far from 1 get here.
      value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return std::nullopt;
  }
  // The sign was kept out of the parsed range, so it is applied here; "-0" gives negative zero.
  return negative ? -value : value;
}

// Folds only A to Z; other bytes, including those of UTF-8 sequences, must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ostrel::timebase
