#pragma once
// The byte-level JSON scanner behind parse() and TextReader. Positions
// follow one convention: errors about a byte already consumed point at it,
// errors about the next byte point one past the bytes consumed so far, both
// as 1-based columns of the current line (column 0 only for an empty line
// or an empty text).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/error.hpp"

namespace ostrel::json::detail {

struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class TextScanner {
 public:
  explicit TextScanner(std::string_view text, int envelope = 0)
      : text_(text), remaining_depth_(max_depth_budget + envelope) {}

  // A whole value into a generic value (nesting budget applies).
  bool parse_value(nlohmann::json& out);
  // Only white space may follow.
  bool end();
  // A number at the start of the text (for integer keys).
  bool parse_number_at_start(Number& out);

  // Primitives for readers that work straight on the text.
  // The next byte after white space, or -1 at the end.
  int skip_whitespace();
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view text() const { return text_; }
  // Expects the next byte to be '-' or a digit. out_of_range_ok leaves
  // literals beyond the double range to the caller (skipping, f32).
  bool parse_number(Number& out, bool out_of_range_ok = false);
  // The text of the number parse_number read last.
  std::string_view last_number() const { return text_.substr(number_start_, i_ - number_start_); }
  // After the opening quote.
  bool parse_string(std::string& out);
  bool parse_ident(const char* rest);
  // Reads over one well-formed value without using the nesting budget.
  bool skip_value();
  // Nesting budget: enter() fails with "recursion limit exceeded".
  bool enter();
  void leave() { ++remaining_depth_; }

  Error error_at(std::size_t index, std::string_view message) const;
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }
  Error take_error() { return std::move(error_); }

 private:
  static bool magnitude_exceeds_one(const char* first, const char* last);
  bool decode_hex_escape(std::uint32_t& out);
  bool parse_unicode_escape(std::string& out);
  bool parse_array(nlohmann::json& out);
  bool parse_object(nlohmann::json& out);

  static constexpr int max_depth_budget = 128;

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t number_start_ = 0;
  int remaining_depth_ = max_depth_budget;
  Error error_;
};

}  // namespace ostrel::json::detail
