#pragma once
// Reading records straight from JSON text, for files that are mapped into
// records while they are scanned (no generic value in between).
//
// Differences from reading a parsed value (record.hpp), all deliberate:
//   - an object's members come in text order, so among several bad values
//     the first in the text reports;
//   - a declared key met twice fails with "duplicate field `{}`";
//   - an array with elements left over fails with "trailing characters" at
//     the first extra element (or "trailing comma");
//   - a 32-bit float is scanned in single precision, and a literal beyond its
//     range fails with "number out of range";
//   - every error carries its place: "{} at line {} column {}", pointing at
//     the last byte read when the error was raised (syntax errors point at
//     the offending byte);
//   - a member a record does not know is read over without using the
//     nesting budget.
//
//   Status read_text_into(TextReader& r, Range& range) {
//     return read_text_record(r, "Range", {text_required("start", range.start),
//                                          text_required("end", range.end)});
//   }
//   TextReader r(text);
//   Range range;
//   auto s = read_text_into(r, range);
//   if (s) s = r.finish();

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/detail/text_scanner.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/json/record.hpp"

namespace ostrel::json {

using Value = nlohmann::json;

struct TextVariant {
  std::size_t index = 0;
  bool has_payload = false;  // the object form
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // The kind of the next value, after white space.
  enum class Kind { End, Null, Bool, Number, String, Array, Object, Other };
  Kind peek();

  // Whole values.
  Result<Value> read_value();  // a generic value (nesting budget applies)
  Status skip_value();         // well-formed, read over without the budget
  Status finish();             // only white space may remain

  // Scalars. A value of another kind fails with "invalid type: {}, expected
  // {}" (scalars found are read over first, so the error points past them).
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::uint64_t> read_usize();
  Result<std::int32_t> read_i32();
  Result<std::int64_t> read_i64();
  Result<float> read_f32();
  Result<double> read_f64();
  Result<bool> read_bool();
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<char32_t> read_char();
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // True (and the null read) when the next value is null.
  Result<bool> read_null();
  // The invalid-type error for whatever comes next.
  Error invalid_type_here(std::string_view expected);

  // Containers. begin_* take the nesting budget and fail with the
  // invalid-type error (expected text given) on another kind of value.
  Status begin_array(std::string_view expected);
  // Before each element: true when one follows, false once ']' is read.
  Result<bool> next_element();
  // After the last element a reader wants: ']' must come next.
  Status end_array();
  Status begin_object(std::string_view expected);
  // The next key (its ':' is read with the value), or none once '}' is read.
  Result<std::optional<std::string>> next_key();

  // Maps keyed by ids: the next key, a u64 in quotes, or none once '}' is
  // read. A key not starting with a digit or '-' fails with "invalid value:
  // expected key to be a number in quotes", anything after the number with
  // "expected `\"`".
  Result<std::optional<std::uint64_t>> next_u64_key();

  // Enums: a string names a variant without payload; an object takes the
  // nesting budget, its one key names the variant and the payload follows
  // (read it, then end_variant() reads the closing '}'). An empty object, a
  // second key and any other kind of value fail with "expected value".
  Result<TextVariant> read_variant(std::span<const std::string_view> names);
  Status end_variant(const TextVariant& v);
  // A unit variant's payload in the object form must be null ("unit").
  Status unit_payload(const TextVariant& v);
  // A variant with data given as a string: "invalid type: unit variant,
  // expected {kind}" ("newtype variant", "struct variant").
  Status require_payload(const TextVariant& v, std::string_view kind);

  // Places an error raised by a reader (missing field, invalid length...) at
  // the last byte read; an error that already has a place keeps it.
  Error placed(Error e) const;
  std::size_t position() const { return s_.index(); }

 private:
  bool prepare();  // reads a pending ':' before a member's value
  // Steps to the next member of the open object: true with the cursor just
  // after the key's opening quote, false when the object ended.
  Result<bool> begin_member();
  Error take() { return s_.take_error(); }

  detail::TextScanner s_;
  std::vector<bool> first_;  // per open container: no element read yet
  bool colon_pending_ = false;
};

// ---------------------------------------------------------------------------
// Records from text

class TextField {
 public:
  using Thunk = Status (*)(TextReader&, void* target, void (*reader)());
  TextField(std::string_view key, Presence presence, void* target, Thunk thunk, void (*reader)(), void (*clear)(void*))
      : key_(key), presence_(presence), target_(target), thunk_(thunk), reader_(reader), clear_(clear) {}

  std::string_view key() const { return key_; }
  Presence presence() const { return presence_; }
  Status read(TextReader& r) const { return thunk_(r, target_, reader_); }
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

// read_text_into: one overload per target type; provide your own for your
// records in their namespace.
Status read_text_into(TextReader& r, std::uint8_t& out);
Status read_text_into(TextReader& r, std::uint16_t& out);
Status read_text_into(TextReader& r, std::uint32_t& out);
Status read_text_into(TextReader& r, std::uint64_t& out);
Status read_text_into(TextReader& r, std::int32_t& out);
Status read_text_into(TextReader& r, std::int64_t& out);
Status read_text_into(TextReader& r, float& out);
Status read_text_into(TextReader& r, double& out);
Status read_text_into(TextReader& r, bool& out);
Status read_text_into(TextReader& r, std::string& out);
Status read_text_into(TextReader& r, char32_t& out);
Status read_text_into(TextReader& r, Value& out);
template <class T>
Status read_text_into(TextReader& r, std::optional<T>& out);  // null gives none
template <class T>
Status read_text_into(TextReader& r, std::vector<T>& out);  // "a sequence"
template <class A, class B>
Status read_text_into(TextReader& r, std::pair<A, B>& out);  // "a tuple of size 2"
template <class T, std::size_t N>
Status read_text_into(TextReader& r, std::array<T, N>& out);  // "an array of length N"

namespace detail {
template <class T>
Status text_default_thunk(TextReader& r, void* target, void (*)()) {
  return read_text_into(r, *static_cast<T*>(target));
}
template <class T>
Status text_custom_thunk(TextReader& r, void* target, void (*reader)()) {
  return reinterpret_cast<Status (*)(TextReader&, T&)>(reader)(r, *static_cast<T*>(target));
}
template <class T>
Status text_optional_custom_thunk(TextReader& r, void* target, void (*reader)()) {
  auto& out = *static_cast<std::optional<T>*>(target);
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  T t{};
  auto s = reinterpret_cast<Status (*)(TextReader&, T&)>(reader)(r, t);
  if (!s) return s;
  out = std::move(t);
  return {};
}
template <class T>
using TextReaderFn = std::type_identity_t<Status (*)(TextReader&, T&)>;
}  // namespace detail

template <class T>
TextField text_required(std::string_view key, T& target) {
  return TextField(key, Presence::Required, &target, &detail::text_default_thunk<T>, nullptr, nullptr);
}
template <class T>
TextField text_required(std::string_view key, T& target, detail::TextReaderFn<T> reader) {
  return TextField(key, Presence::Required, &target, &detail::text_custom_thunk<T>,
                   reinterpret_cast<void (*)()>(reader), nullptr);
}
template <class T>
TextField text_defaulted(std::string_view key, T& target) {
  return TextField(key, Presence::Defaulted, &target, &detail::text_default_thunk<T>, nullptr, nullptr);
}
template <class T>
TextField text_defaulted(std::string_view key, T& target, detail::TextReaderFn<T> reader) {
  return TextField(key, Presence::Defaulted, &target, &detail::text_custom_thunk<T>,
                   reinterpret_cast<void (*)()>(reader), nullptr);
}
template <class T>
TextField text_optional(std::string_view key, std::optional<T>& target) {
  return TextField(key, Presence::Optional, &target, &detail::text_default_thunk<std::optional<T>>, nullptr,
                   &detail::clear_optional<T>);
}
template <class T>
TextField text_optional(std::string_view key, std::optional<T>& target, detail::TextReaderFn<T> reader) {
  return TextField(key, Presence::Optional, &target, &detail::text_optional_custom_thunk<T>,
                   reinterpret_cast<void (*)()>(reader), &detail::clear_optional<T>);
}

// Object or array form, as read_record, with the text differences above.
Status read_text_record(TextReader& r, std::string_view name, std::span<const TextField> fields);
Status read_text_record(TextReader& r, std::string_view name, std::initializer_list<TextField> fields);
// The members of an object whose '{' begin_object has read.
Status read_text_members(TextReader& r, std::span<const TextField> fields);
Status read_text_members(TextReader& r, std::initializer_list<TextField> fields);

// ---------------------------------------------------------------------------
// Template definitions

template <class T>
Status read_text_into(TextReader& r, std::optional<T>& out) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  T t{};
  auto s = read_text_into(r, t);
  if (!s) return s;
  out = std::move(t);
  return {};
}

template <class T>
Status read_text_into(TextReader& r, std::vector<T>& out) {
  if (auto s = r.begin_array("a sequence"); !s) return s;
  std::vector<T> result;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    T t{};
    if (auto s = read_text_into(r, t); !s) return s;
    result.push_back(std::move(t));
  }
  out = std::move(result);
  return {};
}

namespace detail {
// A fixed number of elements: short fails with invalid length (after ']'),
// long with "trailing characters".
Status read_text_fixed(TextReader& r, std::size_t n, std::string_view expected,
                       FnRef<Status(std::size_t index)> each);
}  // namespace detail

template <class A, class B>
Status read_text_into(TextReader& r, std::pair<A, B>& out) {
  std::pair<A, B> result{};
  auto s = detail::read_text_fixed(r, 2, "a tuple of size 2", [&](std::size_t i) -> Status {
    return i == 0 ? read_text_into(r, result.first) : read_text_into(r, result.second);
  });
  if (!s) return s;
  out = std::move(result);
  return {};
}

template <class T, std::size_t N>
Status read_text_into(TextReader& r, std::array<T, N>& out) {
  std::array<T, N> result{};
  auto s = detail::read_text_fixed(r, N, detail::array_of_length(N),
                                   [&](std::size_t i) -> Status { return read_text_into(r, result[i]); });
  if (!s) return s;
  out = std::move(result);
  return {};
}

}  // namespace ostrel::json
