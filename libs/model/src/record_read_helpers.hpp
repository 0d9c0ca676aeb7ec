// Shared pieces of the record readers: list and optional readers built from
// a record's reader, and the enum payload helpers.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"
#include "ostrel/model/record_readers.hpp"

namespace ostrel::model::detail {

using json::Field;
using json::Status;
using json::fail;

template <class T>
using Reader = ReadResult<T> (*)(const JsonValue&);

// A JSON array read element by element ("a sequence").
template <class T, Reader<T> R>
ReadResult<std::vector<T>> list_of(const JsonValue& v) {
  return json::read_list(v, R);
}

// Null gives none, anything else is read by R.
template <class T, Reader<T> R>
ReadResult<std::optional<T>> optional_of(const JsonValue& v) {
  if (v.is_null()) return std::optional<T>{};
  auto r = R(v);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A list whose elements may be null (empty slots).
template <class T, Reader<T> R>
ReadResult<std::vector<std::optional<T>>> slots_of(const JsonValue& v) {
  return json::read_list(v, &optional_of<T, R>);
}

// Reads the record `T` from `fields` built over a fresh value `out`.
template <class T, class MakeFields>
ReadResult<T> read_struct(const JsonValue& v, std::string_view name, T out, MakeFields&& make_fields) {
  auto fields = make_fields(out);
  auto s = json::read_record(v, name, std::span<const Field>(fields.data(), fields.size()));
  if (!s) return fail(std::move(s.error()));
  return out;
}

// A newtype payload read by R.
template <class T, Reader<T> R>
ReadResult<T> newtype_of(const json::Variant& variant) {
  auto p = json::newtype_payload(variant);
  if (!p) return fail(std::move(p.error()));
  return R(**p);
}

// Readers of plain values as Result-returning functions.
inline ReadResult<std::uint8_t> u8_of(const JsonValue& v) { return json::read_u8(v); }
inline ReadResult<std::uint16_t> u16_of(const JsonValue& v) { return json::read_u16(v); }
inline ReadResult<std::uint64_t> u64_of(const JsonValue& v) { return json::read_u64(v); }
inline ReadResult<std::int64_t> i64_of(const JsonValue& v) { return json::read_i64(v); }
inline ReadResult<double> f64_of(const JsonValue& v) { return json::read_f64(v); }
inline ReadResult<float> f32_of(const JsonValue& v) { return json::read_f32(v); }
inline ReadResult<std::string> string_of(const JsonValue& v) { return json::read_string(v); }

}  // namespace ostrel::model::detail
