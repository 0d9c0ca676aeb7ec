/*
 * Turns a parsed JSON tree into typed C++ values and words the refusal when a value does not fit.
 * The scalar readers return either the converted value or an Error built by the describe and
 * invalid functions at the top. Records go through tables of Field entries, matched by key in an
 * object and by position in an array; enums go through a Variant that pairs an index into a name
 * list with a borrowed payload pointer. Reading stops at the first failure, so outputs filled
 * before it keep their new contents. The wording functions also serve the reader that works
 * directly on text.
 */
#include "ostrel/json/record.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/number.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::json {

// ---------------------------------------------------------------------------
// Wording

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", f64_display(v)); }

// Escapes the shortened copy byte by byte, so the limit applies to the source text and the result
// can be longer than the copy. A tab followed by the letter a comes out as string "\ta".
std::string describe_string(std::string_view whole) {
  // The text in double quotes with quotes, backslashes and control
  // characters escaped, as a debug rendering shows it; a long text only
  // as far as a refusal quotes it.
  const std::string kept = platform::quoted_text(whole);
  // The view points into kept, which therefore has to stay alive for the whole loop.
  const std::string_view s = kept;
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          // The second byte is already part of the escape; without this step the loop would append
          // it raw as well.
          ++i;
        } else {
          // Bytes of other multi-byte characters pass through one at a time and in order, which
          // leaves those characters intact.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Numbers, booleans and strings show their content, while arrays, objects and byte arrays are
// named by kind alone, so a large container does not spill into a message. Unsigned and signed
// integers are fetched by their stored type: 18446744073709551615 read as a signed 64-bit number
// would show up negative.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return describe_bool(v.get<bool>());
    case Value::value_t::number_unsigned:
      return describe_integer(v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return describe_integer(v.get<std::int64_t>());
    case Value::value_t::number_float:
      return describe_float(v.get<double>());
    case Value::value_t::string:
      return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::string(found_sequence);
    case Value::value_t::object:
      return std::string(found_map);
    case Value::value_t::binary:
      return "byte array";
  }
  // Reached only for a type outside the enumerators above. The switch has no default, so a
  // compiler can still warn when an enumerator is not handled.
  return "null";
}

// The scalar readers use this for the wrong JSON kind and invalid_value for the right kind with
// unacceptable content: for a u8, a string is an invalid type and 256 an invalid value.
Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error invalid_type_of(const Value& found, std::string_view expected) { return invalid_type(describe(found), expected); }
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}
Error invalid_value_of(const Value& found, std::string_view expected) { return invalid_value(describe(found), expected); }
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
// The record readers pass a key from their own field table, so it is printed as it stands. The
// names in duplicate_field, unknown_variant and unknown_field can come from the input and go
// through quoted_text first.
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", platform::quoted_text(key)));
}

// The phrase depends on the count: two names are joined with "or", three or more become a comma
// list after "one of", as in one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// An empty list gets its own sentence, so the "nothing" of one_of does not show up in this
// message.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return Error(fmt::format("unknown variant `{}`, there are no variants", platform::quoted_text(name)));
  return Error(fmt::format("unknown variant `{}`, expected {}", platform::quoted_text(name), one_of(names)));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return Error(fmt::format("unknown field `{}`, there are no fields", platform::quoted_text(name)));
  return Error(fmt::format("unknown field `{}`, expected {}", platform::quoted_text(name), one_of(names)));
}

Error untagged_mismatch(std::string_view type_name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// ---------------------------------------------------------------------------
// Values

namespace detail {
bool is_null(const Value& v) { return v.is_null(); }
// Gives 0 for a value that is not an array, so a caller cannot tell that case from an empty array
// by the count alone.
std::size_t element_count(const Value& v) { return v.is_array() ? v.size() : 0; }
std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }
// Only a count of exactly one takes the singular: "with 1 element", but "with 0 elements".
std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}
}  // namespace detail

// Accepts both integer forms of the library, because a non-negative number may be stored as signed
// when the tree was built in code. Floats are refused as a wrong type even when they are whole,
// such as 1.0.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return fail(invalid_value(describe_integer(u), expected));
    return u;
  }
  // is_number_integer is also true for unsigned numbers, so the unsigned test has to come first.
  // In the other order a value above the signed 64-bit maximum would be read as negative and
  // refused.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to unsigned is 18446744073709551615, which would
    // pass when max is the full 64-bit range.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return fail(invalid_value(describe_integer(i), expected));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type_of(v, expected));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A negative max has to be caught before the cast, since max = -1 would turn into the largest
    // unsigned value and let every number through. Once u is known to fit below max, the cast to
    // signed cannot overflow.
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return fail(invalid_value(describe_integer(u), expected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return fail(invalid_value(describe_integer(i), expected));
    return i;
  }
  return fail(invalid_type_of(v, expected));
}

namespace {
// The range check runs in 64 bits against the limit of T, so the final cast loses nothing. For
// uint8_t, 255 passes and 256 is refused before it could wrap to 0.
template <class T>
Result<T> read_uint(const Value& v, std::string_view expected) {
  auto r = read_unsigned(v, std::numeric_limits<T>::max(), expected);
  if (!r) return fail(std::move(r.error()));
  return static_cast<T>(*r);
}
// Same scheme as read_uint, with both ends of T as limits.
template <class T>
Result<T> read_int(const Value& v, std::string_view expected) {
  auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
  if (!r) return fail(std::move(r.error()));
  return static_cast<T>(*r);
}
}  // namespace

Result<std::uint8_t> read_u8(const Value& v) { return read_uint<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const Value& v) { return read_uint<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_uint<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_uint<std::uint64_t>(v, "u64"); }
// Takes the full 64-bit range whatever the width of size_t on the platform; it differs from
// read_u64 only in the name shown in the error.
Result<std::uint64_t> read_usize(const Value& v) { return read_uint<std::uint64_t>(v, "usize"); }
Result<std::int32_t> read_i32(const Value& v) { return read_int<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const Value& v) { return read_int<std::int64_t>(v, "i64"); }

Result<float> read_f32(const Value& v) {
  // Integers convert straight to the nearest float (not through double).
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  // A float in the tree is already a double, so this rounds a second time. TextReader::read_f32
  // works from the literal instead.
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return fail(invalid_type_of(v, "f32"));
}

// Integers are accepted too, but beyond 2^53 not each one has an exact double: 9007199254740993
// becomes 9007199254740992.
Result<double> read_f64(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return fail(invalid_type_of(v, "f64"));
}

Result<bool> read_bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type_of(v, "a boolean"));
}

Result<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type_of(v, "a string"));
}

// Works out from the first byte how long one character must be and compares that with the whole
// string. Text with several characters, or none, is an invalid value, not an invalid type, because
// the JSON kind was right.
Result<char32_t> read_char(const Value& v) {
  if (!v.is_string()) return fail(invalid_type_of(v, "a character"));
  const auto& s = v.get_ref<const std::string&>();
  // Exactly one code point of (valid) UTF-8.
  std::size_t len = 0;
  if (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // The lead byte alone gives the length, which holds only for valid UTF-8; a stray continuation
    // byte would count as the start of a pair.
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // The empty string needs its own test, as its size equals the initial len of 0 and s[0] below
  // would be meaningless.
  if (s.empty() || s.size() != len) return fail(invalid_value(describe_string(s), "a character"));
  auto c0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return static_cast<char32_t>(c0);
  // The mask strips the length marker from the lead byte: for C3 A9, C3 & 1F leaves 3.
  std::uint32_t cp = c0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // Each continuation byte adds six bits. With C3 A9 the 3 becomes C0 and the 29 from A9 is added,
  // giving E9; E2 82 AC goes 2, 82, 20AC.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return static_cast<char32_t>(cp);
}

// Calls back in array order and hands the first failure straight to the caller, leaving the
// remaining elements unvisited. An empty array succeeds without a call.
Status for_each_element(const Value& v, std::string_view expected, detail::FnRef<Status(const Value&)> each) {
  if (!v.is_array()) return fail(invalid_type_of(v, expected));
  for (const auto& e : v.get_ref<const Value::array_t&>()) {
    auto s = each(e);
    if (!s) return s;
  }
  return {};
}

Status for_each_member(const Value& v, std::string_view expected,
                       detail::FnRef<Status(const std::string& key, const Value&)> each) {
  if (!v.is_object()) return fail(invalid_type_of(v, expected));
  for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
    auto s = each(k, e);
    if (!s) return s;
  }
  return {};
}

// Like for_each_member, but the key text must convert to a number before the callback sees the
// member. A bad key ends the walk, with earlier members already delivered.
Status for_each_u64_member(const Value& v, std::string_view expected,
                           detail::FnRef<Status(std::uint64_t key, const Value&)> each) {
  if (!v.is_object()) return fail(invalid_type_of(v, expected));
  for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
    auto key = parse_u64_key(k);
    // Only the message is carried into the new Error; nothing else from the key parser reaches the
    // caller.
    if (!key) return fail(Error(std::move(key.error().message)));
    auto s = each(*key, e);
    if (!s) return s;
  }
  return {};
}

// Elements are read before the length is judged, so a bad element among the first n is reported
// ahead of a wrong length. With n = 3 and two good elements, both callbacks run and then length 2
// is refused.
Status read_fixed(const Value& v, std::size_t n, std::string_view expected,
                  detail::FnRef<Status(std::size_t index, const Value&)> each) {
  if (!v.is_array()) return fail(invalid_type_of(v, expected));
  const auto& elements = v.get_ref<const Value::array_t&>();
  const std::size_t len = elements.size();
  for (std::size_t k = 0; k < len && k < n; ++k) {
    auto s = each(k, elements[k]);
    if (!s) return s;
  }
  if (len < n) return fail(invalid_length(len, expected));
  if (len > n) return fail(invalid_length(len, fewer_elements));
  return {};
}

// The overload is chosen by the output type. A usize shares its type with u64 and so reports as
// u64 here; a field that should say usize has to name read_usize itself.
Status read_into(const Value& v, std::uint8_t& out) { return read_with(v, out, &read_u8); }
Status read_into(const Value& v, std::uint16_t& out) { return read_with(v, out, &read_u16); }
Status read_into(const Value& v, std::uint32_t& out) { return read_with(v, out, &read_u32); }
Status read_into(const Value& v, std::uint64_t& out) { return read_with(v, out, &read_u64); }
Status read_into(const Value& v, std::int32_t& out) { return read_with(v, out, &read_i32); }
Status read_into(const Value& v, std::int64_t& out) { return read_with(v, out, &read_i64); }
Status read_into(const Value& v, float& out) { return read_with(v, out, &read_f32); }
Status read_into(const Value& v, double& out) { return read_with(v, out, &read_f64); }
Status read_into(const Value& v, bool& out) { return read_with(v, out, &read_bool); }
Status read_into(const Value& v, std::string& out) { return read_with(v, out, &read_string); }
Status read_into(const Value& v, char32_t& out) { return read_with(v, out, &read_char); }
// Takes a deep copy of whatever is there, null included, and so has no refusal of its own.
Status read_into(const Value& v, Value& out) {
  out = v;
  return {};
}

// ---------------------------------------------------------------------------
// Records

Status read_members(const Value& object, std::span<const Field> fields) {
  // Up to 128 fields are tracked in a stack array, which spares an allocation for ordinary
  // records; a table of 129 or more switches to the vector.
  constexpr std::size_t kInline = 128;
  bool seen_inline[kInline] = {};
  std::vector<bool> seen_heap;
  const bool heap = fields.size() > kInline;
  if (heap) seen_heap.assign(fields.size(), false);
  auto mark = [&](std::size_t i) {
    if (heap) {
      seen_heap[i] = true;
    } else {
      seen_inline[i] = true;
    }
  };
  auto seen = [&](std::size_t i) { return heap ? static_cast<bool>(seen_heap[i]) : seen_inline[i]; };

  // The value must already be known to be an object, as get_ref throws on another kind; the
  // callers test is_object first. Keys that match no field are passed over without an error.
  for (const auto& [k, e] : object.get_ref<const Value::object_t&>()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key() != k) continue;
      mark(i);
      auto s = fields[i].read(e);
      if (!s) return s;
      // One member fills one field: if two entries had the same key, only the first would be read
      // and marked.
      break;
    }
  }
  // The second pass settles the fields that had no member. Required fails with the first such
  // field in table order, Optional is cleared, and Defaulted keeps what the caller put there
  // beforehand.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen(i)) continue;
    switch (fields[i].presence()) {
      case Presence::Required: return fail(missing_field(fields[i].key()));
      case Presence::Optional: fields[i].clear(); break;
      case Presence::Defaulted: break;
    }
  }
  return {};
}

// The span borrows the list's backing array, which lives until the call is over; it must not be
// kept beyond that.
Status read_members(const Value& object, std::initializer_list<Field> fields) {
  return read_members(object, std::span<const Field>(fields.begin(), fields.size()));
}

// Pairs elements with fields by position, so the order of the table is part of the format.
// Optional fields may not be left out here, although the object form clears them. With three
// fields of which the last is Defaulted, two elements are enough.
Status read_elements(const Value& array, std::string_view name, std::span<const Field> fields) {
  const auto& elements = array.get_ref<const Value::array_t&>();
  const std::size_t len = elements.size();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k < len) {
      auto s = fields[k].read(elements[k]);
      if (!s) return s;
      continue;
    }
    // Only trailing defaulted fields may be left out.
    if (fields[k].presence() != Presence::Defaulted)
      return fail(invalid_length(k, detail::struct_with_elements(name, fields.size())));
  }
  if (len > fields.size()) return fail(invalid_length(len, fewer_elements));
  return {};
}

// A struct may come as an object or as a plain array of its fields; read_record_object is the
// stricter form that refuses the array.
Status read_record(const Value& v, std::string_view name, std::span<const Field> fields) {
  if (v.is_object()) return read_members(v, fields);
  if (v.is_array()) return read_elements(v, name, fields);
  return fail(invalid_type_of(v, fmt::format("struct {}", name)));
}

Status read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields) {
  return read_record(v, name, std::span<const Field>(fields.begin(), fields.size()));
}

Status read_record_object(const Value& v, std::string_view name, std::span<const Field> fields) {
  if (v.is_object()) return read_members(v, fields);
  return fail(invalid_type_of(v, fmt::format("struct {}", name)));
}

Status read_record_object(const Value& v, std::string_view name, std::initializer_list<Field> fields) {
  return read_record_object(v, name, std::span<const Field>(fields.begin(), fields.size()));
}

// ---------------------------------------------------------------------------
// Enums

Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names) {
  // This view and the payload pointer both refer into v, so v must outlive the returned Variant
  // and stay unmodified.
  std::string_view name;
  Variant variant;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& members = v.get_ref<const Value::object_t&>();
    // The object form carries the variant name as its only key, so both an empty object and one
    // with two members are refused before a name is looked up.
    if (members.size() != 1) return fail(invalid_value(found_map, map_with_single_key));
    name = members.begin()->first;
    variant.payload = &members.begin()->second;
  } else {
    return fail(invalid_type_of(v, string_or_map));
  }
  // The index is the position in names, which callers use to choose a case, so the list and those
  // cases must stay in step. With names A and B, {"B":5} gives index 1 and a payload pointing at
  // the 5.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      variant.index = i;
      return variant;
    }
  }
  return fail(unknown_variant(name, names));
}

// A variant without data may be written as "A" or as {"A":null}; both succeed.
Status unit_payload(const Variant& variant) {
  if (variant.payload == nullptr || variant.payload->is_null()) return {};
  return fail(invalid_type_of(*variant.payload, "unit"));
}

// The pointer returned on success is never null, but the JSON value behind it may be, as in
// {"A":null}. It is borrowed from the tree.
Result<const Value*> newtype_payload(const Variant& variant) {
  if (variant.payload == nullptr) return fail(invalid_type(found_unit_variant, "newtype variant"));
  return variant.payload;
}

// Unlike read_record, this takes the fields only as an object, not as an array.
Status struct_payload(const Variant& variant, std::span<const Field> fields) {
  if (variant.payload == nullptr) return fail(invalid_type(found_unit_variant, "struct variant"));
  if (!variant.payload->is_object()) return fail(invalid_type_of(*variant.payload, "struct variant"));
  return read_members(*variant.payload, fields);
}

Status struct_payload(const Variant& variant, std::initializer_list<Field> fields) {
  return struct_payload(variant, std::span<const Field>(fields.begin(), fields.size()));
}

// For enums whose variants all lack data: the payload is checked and dropped, and only the index
// remains.
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto variant = read_variant(v, names);
  if (!variant) return fail(std::move(variant.error()));
  auto s = unit_payload(*variant);
  if (!s) return fail(std::move(s.error()));
  return variant->index;
}

}  // namespace ostrel::json
