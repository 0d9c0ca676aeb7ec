/*
 * Reads typed values straight from JSON text, one step at a time, without first building a tree.
 * The scanner s_ holds the position, colon_pending_ records that a key was read but its colon was
 * not, and first_ keeps one flag per open array or object for the comma rules. An array is opened
 * with begin_array and walked with next_element until it gives false; an object uses begin_object
 * and next_key. Scalar readers look at the next character, parse, then check the range. The record
 * functions at the end drive these calls from a table of TextField entries.
 */
#include "ostrel/json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::json {

// Consumes the colon owed after a key, so the value readers work the same in objects, arrays and
// at top level. The flag is cleared only on success; after a missing colon the next call fails in
// the same way.
bool TextReader::prepare() {
  if (!colon_pending_) return true;
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing an object");
  if (c != ':') return s_.fail_peek("expected `:`");
  s_.eat();
  colon_pending_ = false;
  return true;
}

// Judges the value by its first character and leaves the value unread, though a pending colon and
// whitespace are consumed. With the colon gone, begin_member can no longer tell that the value is
// unread, so the caller must read or skip it after peeking.
TextReader::Kind TextReader::peek() {
  if (!prepare()) {
    (void)take();  // the next read reports it again
    return Kind::Other;
  }
  int c = s_.skip_whitespace();
  switch (c) {
    case -1: return Kind::End;
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    // A lone minus sign counts as a number here, just as any word with n counts as null; wrong
    // spelling comes to light when the value is read.
    default: return (c == '-' || (c >= '0' && c <= '9')) ? Kind::Number : Kind::Other;
  }
}

// Keeps a position that is already set, so the innermost place wins when an error passes through
// several levels. Otherwise it uses the current index, which after a scalar lies behind the value
// just read.
Error TextReader::placed(Error e) const {
  if (e.has_position()) return e;
  return s_.error_at(s_.index(), e.message);
}

Result<Value> TextReader::read_value() {
  if (!prepare()) return fail(take());
  Value v;
  if (!s_.parse_value(v)) return fail(take());
  return v;
}

Status TextReader::skip_value() {
  if (!prepare()) return fail(take());
  if (!s_.skip_value()) return fail(take());
  return {};
}

Status TextReader::finish() {
  if (!s_.end()) return fail(take());
  return {};
}

// Builds the type error by actually reading the scalar that is there, so the message can show its
// content. If that scalar is malformed, the syntax error is returned instead. Reading the string
// "ab" as a u8 gives: invalid type: string "ab", expected u8.
Error TextReader::invalid_type_here(std::string_view expected) {
  if (!prepare()) return take();
  int c = s_.skip_whitespace();
  std::string found;
  switch (c) {
    case 'n':
      s_.eat();
      // The n is already eaten, so only the rest of the word is compared; the same goes for true
      // and false.
      if (!s_.parse_ident("ull")) return take();
      found = "null";
      break;
    case 't':
      s_.eat();
      if (!s_.parse_ident("rue")) return take();
      found = describe_bool(true);
      break;
    case 'f':
      s_.eat();
      if (!s_.parse_ident("alse")) return take();
      found = describe_bool(false);
      break;
    case '"': {
      s_.eat();
      std::string text;
      if (!s_.parse_string(text)) return take();
      found = describe_string(text);
      break;
    }
    // Containers are named without being entered, so the error points at the bracket and the
    // content is not checked.
    case '[': found = found_sequence; break;
    case '{': found = found_map; break;
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        detail::Number n;
        if (!s_.parse_number(n)) return take();
        found = n.kind == detail::Number::Unsigned ? describe_integer(n.u)
                : n.kind == detail::Number::Signed ? describe_integer(n.i)
                                                   : describe_float(n.f);
        break;
      }
      // A character that starts no JSON value is a syntax error, not a type mismatch.
      s_.fail_peek("expected value");
      return take();
    }
  }
  return placed(invalid_type(found, expected));
}

// Tells three refusals apart: something that is no number, a number outside the range, and a
// float. The first goes to invalid_type_here while the value is still unread; the others are
// worded from the parsed number.
Result<std::uint64_t> TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  // The comma operator guarantees the order: the error is recorded first and only then collected
  // by take().
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '-' && (c < '0' || c > '9')) return fail(invalid_type_here(expected));
  detail::Number n;
  if (!s_.parse_number(n)) return fail(take());
  switch (n.kind) {
    case detail::Number::Unsigned:
      if (n.u > max) return fail(placed(invalid_value(describe_integer(n.u), expected)));
      return n.u;
    case detail::Number::Signed:
      // No signed number is accepted, so there is nothing to compare: -3 for a u8 is an invalid
      // value, not an invalid type.
      return fail(placed(invalid_value(describe_integer(n.i), expected)));
    case detail::Number::Float:
      // Leaves the switch for the type error below, so 1.5 is reported as a wrong type and not as
      // out of range.
      break;
  }
  return fail(placed(invalid_type(describe_float(n.f), expected)));
}

Result<std::int64_t> TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '-' && (c < '0' || c > '9')) return fail(invalid_type_here(expected));
  detail::Number n;
  if (!s_.parse_number(n)) return fail(take());
  switch (n.kind) {
    case detail::Number::Unsigned:
      // A negative max would become a huge unsigned number in the cast and accept everything,
      // hence the test before it. For an i32, 2147483647 passes and 2147483648 is refused.
      if (max < 0 || n.u > static_cast<std::uint64_t>(max))
        return fail(placed(invalid_value(describe_integer(n.u), expected)));
      return static_cast<std::int64_t>(n.u);
    case detail::Number::Signed:
      if (n.i < min || n.i > max) return fail(placed(invalid_value(describe_integer(n.i), expected)));
      return n.i;
    case detail::Number::Float:
      break;
  }
  return fail(placed(invalid_type(describe_float(n.f), expected)));
}

namespace {
// The cast is lossless only because the callers pass the limit of T as max to read_unsigned; a new
// caller has to keep the two in step.
template <class T>
Result<T> narrow_unsigned(Result<std::uint64_t> r) {
  if (!r) return fail(std::move(r.error()));
  return static_cast<T>(*r);
}
template <class T>
Result<T> narrow_signed(Result<std::int64_t> r) {
  if (!r) return fail(std::move(r.error()));
  return static_cast<T>(*r);
}
}  // namespace

Result<std::uint8_t> TextReader::read_u8() { return narrow_unsigned<std::uint8_t>(read_unsigned(UINT8_MAX, "u8")); }
Result<std::uint16_t> TextReader::read_u16() {
  return narrow_unsigned<std::uint16_t>(read_unsigned(UINT16_MAX, "u16"));
}
Result<std::uint32_t> TextReader::read_u32() {
  return narrow_unsigned<std::uint32_t>(read_unsigned(UINT32_MAX, "u32"));
}
Result<std::uint64_t> TextReader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
// Uses the 64-bit range whatever the platform's size_t is; only the name in the message differs
// from read_u64.
Result<std::uint64_t> TextReader::read_usize() { return read_unsigned(UINT64_MAX, "usize"); }
Result<std::int32_t> TextReader::read_i32() {
  return narrow_signed<std::int32_t>(read_signed(INT32_MIN, INT32_MAX, "i32"));
}
Result<std::int64_t> TextReader::read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }

Result<float> TextReader::read_f32() {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '-' && (c < '0' || c > '9')) return fail(invalid_type_here("f32"));
  detail::Number n;
  if (!s_.parse_number(n, true)) return fail(take());
  // Integers go directly to float, without a detour through double that would round twice.
  if (n.kind == detail::Number::Unsigned) return static_cast<float>(n.u);
  if (n.kind == detail::Number::Signed) return static_cast<float>(n.i);
  // Rounded once, from the literal, to single precision.
  std::string_view lit = s_.last_number();
  // Parsing the literal again avoids the double rounding that a cast of n.f would bring.
  // from_chars does not depend on the locale.
  float f = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  // This code covers both too large and too small, so the double n.f decides which it was: 1e39 is
  // above 1 and refused, 1e-60 is below and becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    if (std::abs(n.f) > 1) return s_.fail_here("number out of range"), fail(take());
    // from_chars leaves f unchanged on a range error, so the zero is set by hand with its sign
    // kept: -1e-60 gives -0.0.
    f = std::signbit(n.f) ? -0.0f : 0.0f;
  } else if (std::isinf(f)) {
    // An infinity that arrives without an error code is refused in the same way.
    return s_.fail_here("number out of range"), fail(take());
  }
  return f;
}

Result<double> TextReader::read_f64() {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '-' && (c < '0' || c > '9')) return fail(invalid_type_here("f64"));
  detail::Number n;
  if (!s_.parse_number(n)) return fail(take());
  if (n.kind == detail::Number::Unsigned) return static_cast<double>(n.u);
  if (n.kind == detail::Number::Signed) return static_cast<double>(n.i);
  return n.f;
}

// The first letter commits the reader: after a t, anything but true is a syntax error. Only
// another first character leads to the type error.
Result<bool> TextReader::read_bool() {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c == 't') {
    s_.eat();
    if (!s_.parse_ident("rue")) return fail(take());
    return true;
  }
  if (c == 'f') {
    s_.eat();
    if (!s_.parse_ident("alse")) return fail(take());
    return false;
  }
  return fail(invalid_type_here("a boolean"));
}

// The caller supplies the expected wording, which lets read_char refuse a number with "a
// character" in the message.
Result<std::string> TextReader::read_string(std::string_view expected) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '"') return fail(invalid_type_here(expected));
  s_.eat();
  std::string out;
  if (!s_.parse_string(out)) return fail(take());
  return out;
}

// Wraps the decoded string in a temporary Value to reuse the one-character rule of the tree
// reader. That reader knows no position, so placed() adds one.
Result<char32_t> TextReader::read_char() {
  auto s = read_string("a character");
  if (!s) return fail(std::move(s.error()));
  auto c = json::read_char(Value(*s));
  if (!c) return fail(placed(std::move(c.error())));
  return *c;
}

// False means the value is not null and has not been consumed, so the caller can go on to read it
// as something else. End of text also gives false and is left for that next read to report.
Result<bool> TextReader::read_null() {
  if (!prepare()) return fail(take());
  if (s_.skip_whitespace() != 'n') return false;
  s_.eat();
  if (!s_.parse_ident("ull")) return fail(take());
  return true;
}

// enter() and the push on first_ are undone together by next_element or end_array when the bracket
// closes; the two must stay balanced.
Status TextReader::begin_array(std::string_view expected) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '[') return fail(invalid_type_here(expected));
  if (!s_.enter()) return fail(take());
  s_.eat();
  first_.push_back(true);
  return {};
}

// Call it before each element and read or skip that element before the next call. For [1,2] it
// sees the 1 and clears the flag, then eats the comma, then eats the bracket and returns false.
// After false the array is closed, and another call would act on the enclosing container.
Result<bool> TextReader::next_element() {
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a list"), fail(take());
  // Tested ahead of the first-element flag, so an empty array ends on the first call.
  if (c == ']') {
    s_.eat();
    s_.leave();
    first_.pop_back();
    return false;
  }
  // No comma is looked for before the first element. In [,1] this still returns true, and the
  // comma is refused when the element is read.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return s_.fail_peek("expected `,` or `]`"), fail(take());
  s_.eat();
  int next = s_.skip_whitespace();
  // The comma is already eaten, so a bracket here means [1,] and must not pass as a normal end.
  if (next == ']') return s_.fail_peek("trailing comma"), fail(take());
  if (next < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  return true;
}

// Closes an array whose element count the caller already knows, in place of a last next_element
// call.
Status TextReader::end_array() {
  int c = s_.skip_whitespace();
  if (c == ']') {
    s_.eat();
    s_.leave();
    first_.pop_back();
    return {};
  }
  if (c == ',') {
    s_.eat();
    // Looks past the comma only to choose the message: [1,2,] has a trailing comma, while [1,2,3]
    // read for two elements has trailing characters.
    int next = s_.skip_whitespace();
    s_.fail_peek(next == ']' ? "trailing comma" : "trailing characters");
    return fail(take());
  }
  s_.fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
  return fail(take());
}

Status TextReader::begin_object(std::string_view expected) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '{') return fail(invalid_type_here(expected));
  if (!s_.enter()) return fail(take());
  s_.eat();
  first_.push_back(true);
  return {};
}

// Moves to just behind the opening quote of the next key, where next_key and next_u64_key take
// over. False means the object was closed and its flag popped.
Result<bool> TextReader::begin_member() {
  if (colon_pending_) {
    // The previous member's value was not read: read over it.
    if (auto s = skip_value(); !s) return fail(std::move(s.error()));
  }
  int c = s_.skip_whitespace();
  if (c == '}') {
    s_.eat();
    s_.leave();
    first_.pop_back();
    return false;
  }
  // A comma counts as a separator only after the first member. In {,"a":1} it falls to the next
  // branch and is then refused as a key that is no string.
  if (c == ',' && !first_.back()) {
    s_.eat();
    c = s_.skip_whitespace();
  } else if (c >= 0) {
    if (!first_.back()) return s_.fail_peek("expected `,` or `}`"), fail(take());
    first_.back() = false;
  } else {
    return s_.fail_peek("EOF while parsing an object"), fail(take());
  }
  // An immediate closing brace was handled above, so one found here follows a comma.
  if (c == '}') return s_.fail_peek("trailing comma"), fail(take());
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  if (c != '"') return s_.fail_peek("key must be a string"), fail(take());
  s_.eat();
  return true;
}

// An empty optional marks the end of the object, as opposed to an empty key. The colon stays
// unread, so the caller may leave the value alone and the next call skips it.
Result<std::optional<std::string>> TextReader::next_key() {
  auto more = begin_member();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<std::string>();
  std::string key;
  if (!s_.parse_string(key)) return fail(take());
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

Result<std::optional<std::uint64_t>> TextReader::next_u64_key() {
  auto more = begin_member();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<std::uint64_t>();
  const std::string_view text = s_.text();
  const std::size_t at = s_.index();
  // The digit has to follow the quote directly. read_u64 would skip whitespace and accept " 5", so
  // the character is checked first. A minus sign is let through to get the range error from
  // read_u64.
  if (at >= text.size() || !(text[at] == '-' || (text[at] >= '0' && text[at] <= '9')))
    return s_.fail_here("invalid value: expected key to be a number in quotes"), fail(take());
  auto key = read_u64();
  if (!key) return fail(std::move(key.error()));
  // The closing quote must follow at once, which refuses keys such as "5x" and "5 ".
  if (s_.index() >= text.size() || text[s_.index()] != '"') return s_.fail_peek("expected `\"`"), fail(take());
  s_.eat();
  colon_pending_ = true;
  return std::optional<std::uint64_t>(*key);
}

// Accepts a bare name or an object keyed by the name. For {"B":5} with names A and B it returns
// index 1 with has_payload set and stops before the colon; the caller then reads the payload and
// calls end_variant to take the closing brace.
Result<TextVariant> TextReader::read_variant(std::span<const std::string_view> names) {
  if (!prepare()) return fail(take());
  int c = s_.skip_whitespace();
  if (c < 0) return s_.fail_peek("EOF while parsing a value"), fail(take());
  TextVariant variant;
  std::string name;
  if (c == '"') {
    s_.eat();
    if (!s_.parse_string(name)) return fail(take());
  } else if (c == '{') {
    // Nothing is pushed on first_ here, because the object holds a single member and next_key is
    // not used on it. end_variant accordingly calls leave() without a pop.
    if (!s_.enter()) return fail(take());
    s_.eat();
    int k = s_.skip_whitespace();
    if (k == '}') return s_.fail_peek("expected value"), fail(take());
    if (k < 0) return s_.fail_peek("EOF while parsing an object"), fail(take());
    if (k != '"') return s_.fail_peek("key must be a string"), fail(take());
    s_.eat();
    if (!s_.parse_string(name)) return fail(take());
    variant.has_payload = true;
  } else {
    return s_.fail_peek("expected value"), fail(take());
  }
  std::size_t i = 0;
  while (i < names.size() && names[i] != name) ++i;
  if (i == names.size()) return fail(placed(unknown_variant(name, names)));
  variant.index = i;
  // The payload may be read with the ordinary value readers, since their prepare() takes the
  // colon.
  if (variant.has_payload) colon_pending_ = true;
  return variant;
}

// Must follow the payload read; for a bare name it does nothing, so it can be called in both
// cases. A second member, as in {"A":1,"B":2}, fails here at the comma.
Status TextReader::end_variant(const TextVariant& v) {
  if (!v.has_payload) return {};
  int c = s_.skip_whitespace();
  if (c == '}') {
    s_.eat();
    s_.leave();
    return {};
  }
  s_.fail_here(c < 0 ? "EOF while parsing an object" : "expected value");
  return fail(take());
}

Status TextReader::unit_payload(const TextVariant& v) {
  if (!v.has_payload) return {};
  auto null = read_null();
  if (!null) return fail(std::move(null.error()));
  // read_null left the value unread, so it can still be described in the message.
  if (!*null) return fail(invalid_type_here("unit"));
  return {};
}

// To be called before a payload is read: with a bare name there is none, and a value reader would
// run on into whatever text follows.
Status TextReader::require_payload(const TextVariant& v, std::string_view kind) {
  if (v.has_payload) return {};
  return fail(placed(invalid_type(found_unit_variant, kind)));
}

// ---------------------------------------------------------------------------
// Records

namespace {
// The output is written only on success; after a failure it still holds its old value.
template <class T>
Status assign(Result<T> r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}
}  // namespace

Status read_text_into(TextReader& r, std::uint8_t& out) { return assign(r.read_u8(), out); }
Status read_text_into(TextReader& r, std::uint16_t& out) { return assign(r.read_u16(), out); }
Status read_text_into(TextReader& r, std::uint32_t& out) { return assign(r.read_u32(), out); }
Status read_text_into(TextReader& r, std::uint64_t& out) { return assign(r.read_u64(), out); }
Status read_text_into(TextReader& r, std::int32_t& out) { return assign(r.read_i32(), out); }
Status read_text_into(TextReader& r, std::int64_t& out) { return assign(r.read_i64(), out); }
Status read_text_into(TextReader& r, float& out) { return assign(r.read_f32(), out); }
Status read_text_into(TextReader& r, double& out) { return assign(r.read_f64(), out); }
Status read_text_into(TextReader& r, bool& out) { return assign(r.read_bool(), out); }
Status read_text_into(TextReader& r, std::string& out) { return assign(r.read_string(), out); }
Status read_text_into(TextReader& r, char32_t& out) { return assign(r.read_char(), out); }
Status read_text_into(TextReader& r, Value& out) { return assign(r.read_value(), out); }

namespace detail {
// The callback must consume exactly one element per call. A short array reports how many elements
// were found; a long one is refused by end_array as trailing characters, not with a length error
// as in read_fixed.
Status read_text_fixed(TextReader& r, std::size_t n, std::string_view expected, FnRef<Status(std::size_t index)> each) {
  if (auto s = r.begin_array(expected); !s) return s;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(r.placed(invalid_length(i, expected)));
    if (auto s = each(i); !s) return s;
  }
  return r.end_array();
}
}  // namespace detail

// Expects begin_object to have run already and reads up to and including the closing brace. Unlike
// a tree, the text can still show a repeated key, which is why seen serves for duplicates as well
// as for missing fields.
Status read_text_members(TextReader& r, std::span<const TextField> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!key->has_value()) break;
    const std::string& k = **key;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key() != k) ++i;
    if (i == fields.size()) {
      // Unknown keys are ignored, but their values still have to be scanned, so malformed text in
      // them is an error.
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    // Checked before the value is read, so the first value stays in the output and the error is
    // placed behind the repeated key.
    if (seen[i]) return fail(r.placed(duplicate_field(k)));
    seen[i] = true;
    if (auto s = fields[i].read(r); !s) return fail(r.placed(std::move(s.error())));
  }
  // Runs only after the whole object was read, so a syntax error anywhere in it is reported ahead
  // of a missing field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    switch (fields[i].presence()) {
      case Presence::Required: return fail(r.placed(missing_field(fields[i].key())));
      case Presence::Optional: fields[i].clear(); break;
      case Presence::Defaulted: break;
    }
  }
  return {};
}

Status read_text_members(TextReader& r, std::initializer_list<TextField> fields) {
  return read_text_members(r, std::span<const TextField>(fields.begin(), fields.size()));
}

Status read_text_record(TextReader& r, std::string_view name, std::span<const TextField> fields) {
  const std::string expected = fmt::format("struct {}", name);
  switch (r.peek()) {
    case TextReader::Kind::Object: {
      if (auto s = r.begin_object(expected); !s) return s;
      return read_text_members(r, fields);
    }
    case TextReader::Kind::Array: {
      if (auto s = r.begin_array(expected); !s) return s;
      // Once next_element has given false, the array's flag is popped and it must not be asked
      // again. The loop still visits the remaining fields to make sure that each one is Defaulted.
      bool closed = false;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!closed) {
          auto more = r.next_element();
          if (!more) return fail(std::move(more.error()));
          closed = !*more;
        }
        if (!closed) {
          if (auto s = fields[k].read(r); !s) return fail(r.placed(std::move(s.error())));
          continue;
        }
        // Only trailing defaulted fields may be left out.
        if (fields[k].presence() != Presence::Defaulted)
          return fail(r.placed(invalid_length(k, detail::struct_with_elements(name, fields.size()))));
      }
      // A closed array needs no further step; otherwise end_array checks that no element is left
      // over.
      if (closed) return {};
      return r.end_array();
    }
    case TextReader::Kind::End: {
      auto v = r.read_value();  // the end-of-text error with its place
      return fail(std::move(v.error()));
    }
    default:
      // Also reached when peek failed on a missing colon; the flag is then still set, so
      // invalid_type_here reports that error again.
      return fail(r.invalid_type_here(expected));
  }
}

Status read_text_record(TextReader& r, std::string_view name, std::initializer_list<TextField> fields) {
  return read_text_record(r, name, std::span<const TextField>(fields.begin(), fields.size()));
}

}  // namespace ostrel::json
