/*
 * Turns JSON text into generic values and reads integers out of object keys, moving one byte
 * cursor forward over the text. parse_value chooses a path by the next byte and recurses through
 * parse_array and parse_object, with enter and leave bounding the depth; skip_value walks the same
 * grammar with its own stack and builds nothing. A failing step records error_ and returns false,
 * which callers pass straight up until take_error hands it over. The cursor is not rewound on
 * failure, so a failed scan cannot simply be resumed.
 */
#include "ostrel/json/reader.hpp"

#include "ostrel/platform/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"
#include "ostrel/json/detail/text_scanner.hpp"

namespace ostrel::json {

namespace {
constexpr std::string_view kExpectedNumericKey = "invalid value: expected key to be a number in quotes";
}

Result<Value> parse(std::string_view text) { return parse(text, 0); }

// A negative envelope counts as 0. One value is read, then end() insists that only white space
// follows, so "1 2" fails even though its first value is good.
Result<Value> parse(std::string_view text, int envelope) {
  detail::TextScanner scanner(text, std::max(envelope, 0));
  Value out;
  if (!scanner.parse_value(out)) return fail(scanner.take_error());
  if (!scanner.end()) return fail(scanner.take_error());
  return out;
}

namespace {

template <class T>
Result<T> parse_integer_key(std::string_view key, bool is_signed) {
  // This test comes before the scanner because parse_number_at_start skips white space and would
  // otherwise accept a key such as " 7".
  if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-')) return fail(Error(std::string(kExpectedNumericKey)));
  detail::TextScanner scanner(key);
  detail::Number number;
  if (!scanner.parse_number_at_start(number)) return fail(scanner.take_error());
  // Range and type errors are placed at the end of the number, not of the key. A key that passed
  // the first test has its number at the very start, so the line is 1.
  const std::size_t len = scanner.index();
  auto placed = [&](Error e) { return fail(Error(std::move(e.message), 1, len)); };
  const std::string_view expected = is_signed ? "i64" : "u64";
  T result{};
  switch (number.kind) {
    case detail::Number::Unsigned:
      if constexpr (std::is_signed_v<T>) {
        // The scanner reports non-negative integers as unsigned, so for i64 9223372036854775807
        // passes and 9223372036854775808 is refused before the cast could wrap it.
        if (number.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return placed(invalid_value(describe_integer(number.u), expected));
      }
      result = static_cast<T>(number.u);
      break;
    case detail::Number::Signed:
      if constexpr (!std::is_signed_v<T>) return placed(invalid_value(describe_integer(number.i), expected));
      result = static_cast<T>(number.i);
      break;
    // Besides 1.5 and 1e3, this catches "-0", which the scanner yields as a float, and integers
    // too large for 64 bits.
    case detail::Number::Float:
      return placed(invalid_type(describe_float(number.f), expected));
  }
  // Leftover bytes are looked at last: "12x" fails here, while "1.5x" has already failed with the
  // type error.
  if (scanner.index() != key.size()) return fail(Error(std::string(kExpectedNumericKey)));
  return result;
}

}  // namespace

Result<std::uint64_t> parse_u64_key(std::string_view key) { return parse_integer_key<std::uint64_t>(key, false); }
Result<std::int64_t> parse_i64_key(std::string_view key) { return parse_integer_key<std::int64_t>(key, true); }

namespace detail {

Error TextScanner::error_at(std::size_t index, std::string_view message) const {
  index = std::min(index, text_.size());
  const char* base = text_.data();
  std::size_t start_of_line = 0;
  for (std::size_t k = index; k > 0; --k) {
    if (base[k - 1] == '\n') {
      start_of_line = k;
      break;
    }
  }
  std::size_t line = 1 + static_cast<std::size_t>(std::count(base, base + start_of_line, '\n'));
  return Error(std::string(message), line, index - start_of_line);
}

// Blames the last byte consumed, so callers step over an offending byte before calling this.
bool TextScanner::fail_here(std::string_view message) {
  error_ = error_at(i_, message);
  return false;
}

// Blames the next byte, still unread. At the end of the text error_at clamps the index, so the
// place is the last byte.
bool TextScanner::fail_peek(std::string_view message) {
  error_ = error_at(i_ + 1, message);
  return false;
}

// Returns the next byte without consuming it, or -1 at the end. The unsigned cast keeps bytes from
// 0x80 up from turning negative and passing for the end.
int TextScanner::skip_whitespace() {
  while (i_ < text_.size()) {
    char c = text_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

bool TextScanner::end() {
  if (skip_whitespace() >= 0) return fail_peek("trailing characters");
  return true;
}

// The caller has consumed the first letter and passes the rest. What follows the word is not
// checked here: in "nullx" the x is left for the caller to reject.
bool TextScanner::parse_ident(const char* rest) {
  for (const char* r = rest; *r != 0; ++r) {
    if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
    char c = text_[i_++];
    if (c != *r) return fail_here("expected ident");
  }
  return true;
}

// On success the cursor stands just after the value. On failure out may hold a partly filled
// container, so callers must drop it.
bool TextScanner::parse_value(Value& out) {
  int peek = skip_whitespace();
  if (peek < 0) return fail_peek("EOF while parsing a value");
  switch (peek) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Unsigned: out = n.u; break;
        case Number::Signed: out = n.i; break;
        case Number::Float: out = n.f; break;
      }
      return true;
    }
    case '"': {
      ++i_;
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      // The budget is taken before the bracket is consumed, so a depth error points at the bracket
      // itself. leave() runs even when the contents fail, which keeps the count balanced; after a
      // failed enter() it must not run.
      if (!enter()) return false;
      ++i_;
      bool ok = parse_array(out);
      leave();
      return ok;
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      bool ok = parse_object(out);
      leave();
      return ok;
    }
    default:
      return fail_peek("expected value");
  }
}

bool TextScanner::parse_array(Value& out) {
  out = Value::array();
  auto& elements = out.get_ref<Value::array_t&>();
  bool first = true;
  for (;;) {
    int peek = skip_whitespace();
    if (peek < 0) return fail_peek("EOF while parsing a list");
    if (peek == ']') break;
    if (first) {
      first = false;
    } else if (peek == ',') {
      ++i_;
      int next = skip_whitespace();
      // A bracket straight after a comma must be caught here, since the check at the top of the
      // loop would take it for a normal end.
      if (next == ']') return fail_peek("trailing comma");
      if (next < 0) return fail_peek("EOF while parsing a value");
    } else {
      return fail_peek("expected `,` or `]`");
    }
    // The element is built in place. Nested parsing touches only that element and not this vector,
    // so the reference from back() holds until the next round.
    elements.emplace_back();
    if (!parse_value(elements.back())) return false;
  }
  ++i_;  // ']'
  return true;
}

bool TextScanner::parse_object(Value& out) {
  out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  bool first = true;
  for (;;) {
    int peek = skip_whitespace();
    if (peek == '}') break;
    if (peek == ',' && !first) {
      ++i_;
      peek = skip_whitespace();
    } else if (peek >= 0) {
      // A first member needs no comma. For "{,": the comma takes this branch, clears first and
      // then fails below because it is not a quote.
      if (!first) return fail_peek("expected `,` or `}`");
      first = false;
    } else {
      return fail_peek("EOF while parsing an object");
    }
    if (peek == '}') return fail_peek("trailing comma");
    if (peek < 0) return fail_peek("EOF while parsing a value");
    if (peek != '"') return fail_peek("key must be a string");
    ++i_;
    std::string key;
    if (!parse_string(key)) return false;
    int colon = skip_whitespace();
    if (colon < 0) return fail_peek("EOF while parsing an object");
    if (colon != ':') return fail_peek("expected `:`");
    ++i_;
    Value v;
    if (!parse_value(v)) return false;
    // A repeated key keeps its last value.
    members.insert_or_assign(std::move(key), std::move(v));
  }
  ++i_;  // '}'
  return true;
}

bool TextScanner::parse_number_at_start(Number& out) {
  if (skip_whitespace() < 0) return fail_peek("EOF while parsing a value");
  return parse_number(out);
}

// The budget must stay above zero after the decrement, so a budget of 3 admits two open containers
// and refuses the third. The refused level is given back here because the caller returns without
// leave().
bool TextScanner::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

// The cursor must be on a digit or '-', as the first byte is read without a bounds check. Whole
// numbers become Unsigned, or Signed when negative; fractions, exponents and integers that fit
// neither become Float. With out_of_range_ok, an overflowing literal yields infinity instead of an
// error.
bool TextScanner::parse_number(Number& out, bool out_of_range_ok) {
  const std::size_t start = i_;
  number_start_ = start;
  const bool positive = text_[i_] != '-';
  if (!positive) ++i_;
  if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
  char c = text_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;  // the integer part no longer fits 64 bits
  bool nonzero = false;   // some digit of the significand is not zero
  if (c == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
    if (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') {
      auto digit = static_cast<std::uint64_t>(text_[i_] - '0');
      if (!overflow) {
        // Tests before multiplying so that nothing wraps. With 1844674407370955161 so far, a next
        // digit 5 gives exactly UINT64_MAX and fits, while a 6 sets overflow. Later digits are
        // still scanned, and the float conversion reads them from the text.
        if (significand > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++i_;
    }
  } else {
    return fail_here("invalid number");
  }

  bool is_float = overflow;
  if (i_ < text_.size() && text_[i_] == '.') {
    is_float = true;
    ++i_;
    std::size_t digits = 0;
    while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') {
      if (text_[i_] != '0') nonzero = true;
      ++i_;
      ++digits;
    }
    if (digits == 0) {
      if (i_ < text_.size()) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }
  if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool positive_exp = true;
    if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) {
      positive_exp = text_[i_] == '+';
      ++i_;
    }
    if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
    char e = text_[i_++];
    if (e < '0' || e > '9') return fail_here("invalid number");
    std::int64_t exp = e - '0';
    while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') {
      ++i_;
      exp = exp * 10 + (text_[i_ - 1] - '0');
      // Checked after each digit, so exp is at most 2147483647 before the next multiplication and
      // cannot overflow 64 bits.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: out of range upwards, zero downwards.
        if (nonzero && positive_exp && !out_of_range_ok) return fail_here("number out of range");
        while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
        out.kind = Number::Float;
        out.f = (nonzero && positive_exp) ? HUGE_VAL : 0.0;
        // The sign goes on last, so a negative literal that vanishes gives -0.0.
        if (!positive) out.f = -out.f;
        return true;
      }
    }
  }

  if (!is_float) {
    if (positive) {
      out.kind = Number::Unsigned;
      out.u = significand;
      return true;
    }
    // An integer zero would lose the sign, so "-0" is kept as a float.
    if (significand == 0) {
      out.kind = Number::Float;
      out.f = -0.0;
      return true;
    }
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // still fits as the lowest int64.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Signed;
      // Negation is done unsigned, where it wraps: 5 becomes 2^64 - 5, which converts to -5.
      // Negating a signed copy would overflow for the lowest value.
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    // Below the signed range: a float.
  }

  // Correctly rounded conversion of the whole literal.
  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + i_;
  // A range error covers both too large and too small and leaves value unset, so the branch below
  // works out which it was from the digits.
  auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_exceeds_one(first, last)) {
      if (!out_of_range_ok) return fail_here("number out of range");
      value = positive ? HUGE_VAL : -HUGE_VAL;
    } else {
      value = positive ? 0.0 : -0.0;
    }
  } else if (res.ec != std::errc() || res.ptr != last) {
    return fail_here("invalid number");
  }
  if (std::isinf(value) && !out_of_range_ok) return fail_here("number out of range");
  out.kind = Number::Float;
  out.f = value;
  return true;
}

// Expects a literal that parse_number has already scanned, and reads its digits and exponent
// without checking their form.
bool TextScanner::magnitude_exceeds_one(const char* first, const char* last) {
  // Decimal exponent of the first non-zero digit, to tell an overflow from an
  // underflow when the conversion reports the literal out of range.
  std::int64_t int_digits = 0;
  std::int64_t lead_zeros_after_point = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  const char* p = first;
  if (*p == '-') ++p;
  for (; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      if (seen_nonzero || *p != '0') ++int_digits;
    } else if (!seen_nonzero && *p == '0') {
      ++lead_zeros_after_point;
    }
    if (*p != '0') seen_nonzero = true;
  }
  std::int64_t exp = 0;
  if (p < last) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    // The cap stops the sum long before it could overflow; beyond it further digits cannot change
    // which side the result falls on for literals of ordinary length.
    for (; p < last && exp < 100000000; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  // 123e-400 has lead 2 and sum -398, an underflow; 0.001e400 has two zeros after the point, so
  // lead -3 and sum 397, an overflow.
  std::int64_t lead = int_digits > 0 ? int_digits - 1 : -(lead_zeros_after_point + 1);
  return lead + exp > 0;
}

namespace {


// Appends one code point in one to four bytes; 0xE9 becomes C3 A9. Surrogates must be excluded
// beforehand, since they would be encoded as they are and make the string invalid UTF-8.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Starts just after the 'u' and takes exactly four digits of either case, the first being the
// highest. With fewer than four bytes left the cursor jumps to the end, so the error is an early
// end of text even if one of those bytes is no hex digit.
bool TextScanner::decode_hex_escape(std::uint32_t& out) {
  if (i_ + 4 > text_.size()) {
    i_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[i_++]);
    if (h < 0) return fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  out = n;
  return true;
}

bool TextScanner::parse_unicode_escape(std::string& out) {
  std::uint32_t n;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate cannot come first; it fails with the same message as a leading one whose
  // partner is wrong.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (i_ >= text_.size()) return fail_here("EOF while parsing a string");
  if (text_[i_++] != '\\') return fail_here("unexpected end of hex escape");
  if (i_ >= text_.size()) return fail_here("EOF while parsing a string");
  if (text_[i_++] != 'u') return fail_here("unexpected end of hex escape");
  std::uint32_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Starts just after the opening quote and ends just after the closing one. It appends to out and
// then checks the whole of it, so callers pass an empty string.
bool TextScanner::parse_string(std::string& out) {
  const std::size_t n = text_.size();
  const char* base = text_.data();
  // run marks the first byte not yet copied. Plain stretches are appended in one go when a quote
  // or backslash ends them.
  std::size_t run = i_;
  for (;;) {
    while (i_ < n) {
      auto c = static_cast<unsigned char>(base[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n) return fail_here("EOF while parsing a string");
    char c = base[i_];
    if (c == '"') {
      out.append(base + run, i_ - run);
      ++i_;
      // Checked once at the end, on the decoded bytes, after the closing quote is consumed; the
      // error therefore points at that quote and not at the bad byte.
      if (!platform::is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(base + run, i_ - run);
      ++i_;
      if (i_ >= n) return fail_here("EOF while parsing a string");
      char e = base[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default:
          return fail_here("invalid escape");
      }
      // Copying resumes after the escape; otherwise its raw text would be appended as well.
      run = i_;
      continue;
    }
    // Consumes the control byte so that the error points at it.
    ++i_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextScanner::skip_value() {
  // Iterative, so that a deep value that is only read over cannot exhaust
  // the stack; it still has to be well-formed.
  std::string scratch;
  std::string stack;  // '[' or '{' per open container
  // Expects the cursor on a quote and leaves it after the colon, ready for the member's value. The
  // key is decoded only to check it.
  auto read_key_and_colon = [&]() -> bool {
    ++i_;  // '"'
    scratch.clear();
    if (!parse_string(scratch)) return false;
    int colon = skip_whitespace();
    if (colon < 0) return fail_peek("EOF while parsing an object");
    if (colon != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
  };
  for (;;) {
    int peek = skip_whitespace();
    if (peek < 0) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (peek) {
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        // An overflowing literal such as 1e999 is accepted here because its value is thrown away;
        // its form is still checked.
        if (!parse_number(n, true)) return false;
        break;
      }
      case '"':
        ++i_;
        scratch.clear();
        // Decoding into scratch applies the same escape and UTF-8 rules as a string that is kept.
        if (!parse_string(scratch)) return false;
        break;
      case '[': {
        ++i_;
        int next = skip_whitespace();
        // An empty container is a finished value and is never pushed, so control goes on to the
        // closing loop below.
        if (next == ']') {
          ++i_;
          break;
        }
        if (next < 0) return fail_peek("EOF while parsing a list");
        stack.push_back('[');
        opened = true;
        break;
      }
      case '{': {
        ++i_;
        int next = skip_whitespace();
        if (next == '}') {
          ++i_;
          break;
        }
        if (next < 0) return fail_peek("EOF while parsing an object");
        if (next != '"') return fail_peek("key must be a string");
        // The first key is read now, so the next round starts at a value in objects and arrays
        // alike.
        if (!read_key_and_colon()) return false;
        stack.push_back('{');
        opened = true;
        break;
      }
      default:
        return fail_peek("expected value");
    }
    // A container just opened still owes its first value, so the closing loop must wait.
    if (opened) continue;
    // After a value: close containers until one wants another member.
    for (;;) {
      // No open container means the outermost value is complete; what follows it is left unread.
      if (stack.empty()) return true;
      int next = skip_whitespace();
      const bool array = stack.back() == '[';
      const char close = array ? ']' : '}';
      if (next == close) {
        ++i_;
        // A closed container is itself a value of its parent, so the loop repeats: after the 1 in
        // [[1]] both brackets close here before the function returns.
        stack.pop_back();
        continue;
      }
      if (next < 0) return fail_peek(array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (next != ',') return fail_peek(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i_;
      int after = skip_whitespace();
      if (after == close) return fail_peek("trailing comma");
      if (after < 0) return fail_peek("EOF while parsing a value");
      // An object needs its next key and colon read before control returns to the outer loop; an
      // array is already at its next value.
      if (!array) {
        if (after != '"') return fail_peek("key must be a string");
        if (!read_key_and_colon()) return false;
      }
      break;
    }
  }
}

}  // namespace detail
}  // namespace ostrel::json
