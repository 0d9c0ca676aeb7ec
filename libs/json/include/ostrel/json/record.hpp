#pragma once
// Reading records, lists and enums out of a parsed generic value, with the
// fixed error texts:
//   "invalid type: {}, expected {}"      a value of the wrong kind
//   "invalid value: {}, expected {}"     right kind, not allowed
//   "invalid length {}, expected {}"     too short / "fewer elements in array"
//   "unknown variant `{}`, expected {}"  names listed with one_of()
//   "missing field `{}`", "duplicate field `{}`"
// The found value is worded: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map (or "unit variant").
// These errors come from a value, so they carry no line or column.
//
// A record is described by its name and its fields in declared order:
//
//   Status read_range(const Value& v, Range& r) {
//     return read_record(v, "Range", {required("start", r.start),
//                                     required("end", r.end)});
//   }
//
// read_record takes an object (keys matched exactly, visited in ascending
// byte order, unknown keys skipped, then missing keys checked in declared
// order) or an array (elements in declared order; a short array may only
// omit trailing defaulted fields). A field reads its target with the
// read_into overload for the target's type, or with the reader given; for
// your own types provide `Status read_into(const json::Value&, T&)` in T's
// namespace and it is found for lists, optionals and fields alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/error.hpp"

namespace ostrel::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------
// Wording and message texts

// How a value is named in "invalid type" / "invalid value" messages.
std::string describe(const Value& v);
std::string describe_bool(bool b);            // boolean `true`
std::string describe_integer(std::uint64_t v);  // integer `5`
std::string describe_integer(std::int64_t v);   // integer `-1`
std::string describe_float(double v);          // floating point `1.5`
std::string describe_string(std::string_view s);  // string "x" (escaped)
inline constexpr std::string_view found_unit_variant = "unit variant";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

// Expectation texts the shared readers use.
inline constexpr std::string_view fewer_elements = "fewer elements in array";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view map_with_single_key = "map with a single key";

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_type_of(const Value& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_value_of(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`"
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error unknown_field(std::string_view name, std::span<const std::string_view> names);
// "data did not match any variant of untagged enum X"
Error untagged_mismatch(std::string_view type_name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Value kinds

namespace detail {
// A non-owning reference to a callable (lives only during the call).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

bool is_null(const Value& v);
std::size_t element_count(const Value& v);  // 0 unless an array
}  // namespace detail

// Single values. Expectation texts: "u8" ... "i64", "usize", "f32", "f64",
// "a boolean", "a string", "a character".
Result<std::uint8_t> read_u8(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint64_t> read_usize(const Value& v);  // as u64, named "usize"
Result<std::int32_t> read_i32(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<float> read_f32(const Value& v);   // any number, no range check
Result<double> read_f64(const Value& v);  // any number
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<char32_t> read_char(const Value& v);  // a string of exactly one character

// An integer of any width with the given expectation text and range.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);

// Containers: elements must be an array ("a sequence" in read_into), an
// object's members are visited in ascending byte order of their keys.
Status for_each_element(const Value& v, std::string_view expected, detail::FnRef<Status(const Value&)> each);
Status for_each_member(const Value& v, std::string_view expected,
                       detail::FnRef<Status(const std::string& key, const Value&)> each);
// An array of exactly n elements: elements are read first, then a short
// array fails with "invalid length {len}, expected {expected}" and a long one
// with "invalid length {len}, expected fewer elements in array".
Status read_fixed(const Value& v, std::size_t n, std::string_view expected,
                  detail::FnRef<Status(std::size_t index, const Value&)> each);

// read_into: one overload per target type.
Status read_into(const Value& v, std::uint8_t& out);
Status read_into(const Value& v, std::uint16_t& out);
Status read_into(const Value& v, std::uint32_t& out);
Status read_into(const Value& v, std::uint64_t& out);
Status read_into(const Value& v, std::int32_t& out);
Status read_into(const Value& v, std::int64_t& out);
Status read_into(const Value& v, float& out);
Status read_into(const Value& v, double& out);
Status read_into(const Value& v, bool& out);
Status read_into(const Value& v, std::string& out);
Status read_into(const Value& v, char32_t& out);
Status read_into(const Value& v, Value& out);  // any value, copied
template <class T>
Status read_into(const Value& v, std::optional<T>& out);  // null gives none
template <class T>
Status read_into(const Value& v, std::vector<T>& out);  // "a sequence"
template <class T>
Status read_into(const Value& v, std::set<T>& out);  // "a sequence", repeats kept once
template <class T>
Status read_into(const Value& v, std::map<std::string, T, std::less<>>& out);  // "a map"
template <class T>
Status read_into(const Value& v, std::map<std::string, T>& out);  // "a map"
template <class A, class B>
Status read_into(const Value& v, std::pair<A, B>& out);  // "a tuple of size 2"
template <class T, std::size_t N>
Status read_into(const Value& v, std::array<T, N>& out);  // "an array of length N"

// Reads through a Result-returning reader into a target.
template <class T>
Status read_with(const Value& v, T& out, Result<T> (*reader)(const Value&)) {
  auto r = reader(v);
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// A list read element by element with the given reader.
template <class T>
Result<std::vector<T>> read_list(const Value& v, Result<T> (*reader)(const Value&)) {
  std::vector<T> result;
  result.reserve(detail::element_count(v));
  auto s = for_each_element(v, "a sequence", [&](const Value& e) -> Status {
    auto r = reader(e);
    if (!r) return fail(std::move(r.error()));
    result.push_back(std::move(*r));
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return result;
}

// Map keyed by ids: each key read with parse_u64_key (reader.hpp), the
// result ordered by id. A key's error carries no line or column: those would
// count within the key, not within the document being read.
Status for_each_u64_member(const Value& v, std::string_view expected,
                           detail::FnRef<Status(std::uint64_t key, const Value&)> each);

// ---------------------------------------------------------------------------
// Records

enum class Presence {
  Required,   // missing key or element: an error
  Defaulted,  // missing: the target keeps the value it had
  Optional,   // missing key: none; in the array form the element must be there
};

class Field {
 public:
  using Thunk = Status (*)(const Value&, void* target, void (*reader)());
  Field(std::string_view key, Presence presence, void* target, Thunk thunk, void (*reader)(), void (*clear)(void*))
      : key_(key), presence_(presence), target_(target), thunk_(thunk), reader_(reader), clear_(clear) {}

  std::string_view key() const { return key_; }
  Presence presence() const { return presence_; }
  Status read(const Value& v) const { return thunk_(v, target_, reader_); }
  void clear() const {
    if (clear_ != nullptr) clear_(target_);
  }

 private:
  std::string_view key_;
  Presence presence_;
  void* target_;
  Thunk thunk_;
  void (*reader_)();
  void (*clear_)(void*);
};

namespace detail {
template <class T>
Status read_default_thunk(const Value& v, void* target, void (*)()) {
  return read_into(v, *static_cast<T*>(target));
}
template <class T>
Status read_custom_thunk(const Value& v, void* target, void (*reader)()) {
  auto fn = reinterpret_cast<Result<T> (*)(const Value&)>(reader);
  auto r = fn(v);
  if (!r) return fail(std::move(r.error()));
  *static_cast<T*>(target) = std::move(*r);
  return {};
}
template <class T>
Status read_optional_custom_thunk(const Value& v, void* target, void (*reader)()) {
  auto& out = *static_cast<std::optional<T>*>(target);
  if (is_null(v)) {
    out.reset();
    return {};
  }
  auto fn = reinterpret_cast<Result<T> (*)(const Value&)>(reader);
  auto r = fn(v);
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}
template <class T>
void clear_optional(void* target) {
  static_cast<std::optional<T>*>(target)->reset();
}
template <class T>
using Reader = std::type_identity_t<Result<T> (*)(const Value&)>;
}  // namespace detail

// A field that must be given.
template <class T>
Field required(std::string_view key, T& target) {
  return Field(key, Presence::Required, &target, &detail::read_default_thunk<T>, nullptr, nullptr);
}
template <class T>
Field required(std::string_view key, T& target, detail::Reader<T> reader) {
  return Field(key, Presence::Required, &target, &detail::read_custom_thunk<T>, reinterpret_cast<void (*)()>(reader),
               nullptr);
}
// A field that keeps the target's current value when it is missing.
template <class T>
Field defaulted(std::string_view key, T& target) {
  return Field(key, Presence::Defaulted, &target, &detail::read_default_thunk<T>, nullptr, nullptr);
}
template <class T>
Field defaulted(std::string_view key, T& target, detail::Reader<T> reader) {
  return Field(key, Presence::Defaulted, &target, &detail::read_custom_thunk<T>, reinterpret_cast<void (*)()>(reader),
               nullptr);
}
// An optional field without default: a missing key gives none (object form
// only); null gives none.
template <class T>
Field optional_field(std::string_view key, std::optional<T>& target) {
  return Field(key, Presence::Optional, &target, &detail::read_default_thunk<std::optional<T>>, nullptr,
               &detail::clear_optional<T>);
}
template <class T>
Field optional_field(std::string_view key, std::optional<T>& target, detail::Reader<T> reader) {
  return Field(key, Presence::Optional, &target, &detail::read_optional_custom_thunk<T>,
               reinterpret_cast<void (*)()>(reader), &detail::clear_optional<T>);
}

// Object or array form; any other value fails with "invalid type: {},
// expected struct {name}". Short arrays fail with
// "invalid length {k}, expected struct {name} with {N} elements" ("1
// element"). For a struct variant pass a name such as
// "variant ClipContent::Audio".
Status read_record(const Value& v, std::string_view name, std::span<const Field> fields);
Status read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields);
// Object form only (an array fails like any other non-object).
Status read_record_object(const Value& v, std::string_view name, std::span<const Field> fields);
Status read_record_object(const Value& v, std::string_view name, std::initializer_list<Field> fields);
// The members of an object already known to be one (no type check).
Status read_members(const Value& object, std::span<const Field> fields);
Status read_members(const Value& object, std::initializer_list<Field> fields);
// The elements of an array already known to be one.
Status read_elements(const Value& array, std::string_view name, std::span<const Field> fields);

// ---------------------------------------------------------------------------
// Enums: a string names a variant without data; an object with exactly one
// member names the variant by its key and holds the data.

struct Variant {
  std::size_t index = 0;
  const Value* payload = nullptr;  // nullptr for the string form
};

// Checks the shape and the name only; the payload is read by the caller with
// the helpers below. Errors: "invalid type: {}, expected string or map",
// "invalid value: map, expected map with a single key",
// "unknown variant `{}`, expected {}".
Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names);
// Unit variant: no payload or null ("invalid type: {}, expected unit").
Status unit_payload(const Variant& variant);
// Newtype variant: the payload ("invalid type: unit variant, expected
// newtype variant" for the string form).
Result<const Value*> newtype_payload(const Variant& variant);
// Struct variant: the payload object read by its fields ("invalid type:
// unit variant, expected struct variant" for the string form, "invalid type:
// {}, expected struct variant" for a payload that is not an object).
Status struct_payload(const Variant& variant, std::span<const Field> fields);
Status struct_payload(const Variant& variant, std::initializer_list<Field> fields);
// An enum whose variants all are unit variants: the index of the name.
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);
template <class E>
Result<E> read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  auto r = read_unit_variant(v, names);
  if (!r) return fail(std::move(r.error()));
  return static_cast<E>(*r);
}

// ---------------------------------------------------------------------------
// Template definitions

template <class T>
Status read_into(const Value& v, std::optional<T>& out) {
  if (detail::is_null(v)) {
    out.reset();
    return {};
  }
  T t{};
  auto s = read_into(v, t);
  if (!s) return s;
  out = std::move(t);
  return {};
}

template <class T>
Status read_into(const Value& v, std::vector<T>& out) {
  std::vector<T> result;
  result.reserve(detail::element_count(v));
  auto s = for_each_element(v, "a sequence", [&](const Value& e) -> Status {
    T t{};
    auto st = read_into(e, t);
    if (!st) return st;
    result.push_back(std::move(t));
    return {};
  });
  if (!s) return s;
  out = std::move(result);
  return {};
}

template <class T>
Status read_into(const Value& v, std::set<T>& out) {
  std::set<T> result;
  auto s = for_each_element(v, "a sequence", [&](const Value& e) -> Status {
    T t{};
    auto st = read_into(e, t);
    if (!st) return st;
    result.insert(std::move(t));
    return {};
  });
  if (!s) return s;
  out = std::move(result);
  return {};
}

namespace detail {
template <class M>
Status read_text_map(const Value& v, M& out) {
  M result;
  auto s = for_each_member(v, "a map", [&](const std::string& k, const Value& e) -> Status {
    typename M::mapped_type t{};
    auto st = read_into(e, t);
    if (!st) return st;
    result.insert_or_assign(k, std::move(t));
    return {};
  });
  if (!s) return s;
  out = std::move(result);
  return {};
}
}  // namespace detail

template <class T>
Status read_into(const Value& v, std::map<std::string, T, std::less<>>& out) {
  return detail::read_text_map(v, out);
}
template <class T>
Status read_into(const Value& v, std::map<std::string, T>& out) {
  return detail::read_text_map(v, out);
}

template <class A, class B>
Status read_into(const Value& v, std::pair<A, B>& out) {
  std::pair<A, B> result{};
  auto s = read_fixed(v, 2, "a tuple of size 2", [&](std::size_t i, const Value& e) -> Status {
    return i == 0 ? read_into(e, result.first) : read_into(e, result.second);
  });
  if (!s) return s;
  out = std::move(result);
  return {};
}

namespace detail {
std::string array_of_length(std::size_t n);
// "struct {name} with {n} elements" ("element" for one).
std::string struct_with_elements(std::string_view name, std::size_t n);
}

template <class T, std::size_t N>
Status read_into(const Value& v, std::array<T, N>& out) {
  std::array<T, N> result{};
  auto s = read_fixed(v, N, detail::array_of_length(N),
                      [&](std::size_t i, const Value& e) -> Status { return read_into(e, result[i]); });
  if (!s) return s;
  out = std::move(result);
  return {};
}

}  // namespace ostrel::json
