#pragma once
// JSON text writers.
//
// TextWriter writes records straight to text, members in the order the
// caller gives them (declaration order). write_value / to_text print a
// generic value (keys in ascending byte order). Both share one layout:
//   compact: {"a":1,"b":[true,null]}
//   pretty:  two spaces per level, "key": value, every member and element on
//            its own line, empty containers as {} and []; no final newline.
// Strings escape only '"', '\\' and bytes below 0x20 (\b \t \n \f \r, else
// \u00xx in lower case); everything else, DEL and non-ASCII included, is
// copied raw. A byte that is not part of valid UTF-8 is written as U+FFFD,
// so every text written reads back. Non-finite floats are written as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/number.hpp"

namespace ostrel::json {

using Value = nlohmann::json;

enum class Layout { Compact, Pretty };

struct WriteOptions {
  Layout layout = Layout::Compact;
  ExponentSign exponent = ExponentSign::Bare;
};

class TextWriter {
 public:
  explicit TextWriter(WriteOptions options = {});

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The member key; the next value call writes the member's value.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // formatted as a 32-bit float (0.1f prints 0.1)
  void f64(double v);
  void string(std::string_view s);
  // A generic value in place (its object keys in ascending byte order; its
  // floats are 64-bit).
  void value(const Value& v);

  // Shorthands for a member: key then value.
  void member_null(std::string_view k) { key(k); null(); }
  void member_bool(std::string_view k, bool b) { key(k); boolean(b); }
  void member_u64(std::string_view k, std::uint64_t v) { key(k); u64(v); }
  void member_i64(std::string_view k, std::int64_t v) { key(k); i64(v); }
  void member_f32(std::string_view k, float v) { key(k); f32(v); }
  void member_f64(std::string_view k, double v) { key(k); f64(v); }
  void member_string(std::string_view k, std::string_view s) { key(k); string(s); }
  void member_value(std::string_view k, const Value& v) { key(k); value(v); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);

  struct Level {
    bool empty = true;
  };
  WriteOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Generic value to text.
std::string to_text(const Value& v, WriteOptions options = {});
inline std::string to_pretty_text(const Value& v) { return to_text(v, {Layout::Pretty, ExponentSign::Bare}); }

// Appends a JSON string literal (quotes included) to out.
void append_quoted(std::string& out, std::string_view s);

}  // namespace ostrel::json
