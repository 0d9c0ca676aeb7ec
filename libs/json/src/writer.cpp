/*
 * Turns a JSON value tree, or a series of direct calls, into JSON text gathered in one growing
 * string. Keys, scalars and opening brackets first go through before_value, which decides from the
 * stack of open containers and the after-key flag whether a comma, a line break and indentation
 * are due. Closing brackets pop that stack, so begin and end calls have to pair up, and inside an
 * object key must come right before its value. Walking a tree uses the same public calls, so both
 * ways of writing give the same layout.
 */
#include "ostrel/json/writer.hpp"

#include "ostrel/platform/utf8.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::json {

namespace {


}  // namespace

// Plain bytes are copied in stretches, not one by one: run marks where the pending stretch starts.
// For a"b the quote at index 1 flushes a, sets run to 2 and writes the escape; the last append
// copies b.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes still to copy
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = platform::utf8_sequence_length(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      // JSON text is UTF-8: a byte that is not part of a valid sequence
      // becomes U+FFFD, so that whatever we write reads back.
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      // Skips just one byte, so a valid character right after a broken one is still recognized.
      run = ++i;
      continue;
    }
    // 0x7F and the slash need no escape in JSON and stay in the run.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

TextWriter::TextWriter(WriteOptions options) : options_(options) { out_.reserve(128); }

void TextWriter::before_value() {
  if (after_key_) {
    // The key has already written the comma and indentation, so its value follows on the same
    // line.
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (options_.layout == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
}

void TextWriter::open(char c) {
  // Must run before the push, because the comma and indentation belong to the enclosing level.
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{});
}

void TextWriter::close(char c) {
  // Read before the pop. An empty container stays on one line as [] or {}; otherwise the bracket
  // is indented by the depth left after the pop, in line with its opening line.
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty && options_.layout == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back(c);
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view k) {
  after_key_ = false;
  before_value();
  append_quoted(out_, k);
  out_.push_back(':');
  if (options_.layout == Layout::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void TextWriter::null() {
  before_value();
  out_.append("null");
}

void TextWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  char buf[number_buffer_size];
  out_.append(buf, format_u64(v, buf));
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  char buf[number_buffer_size];
  out_.append(buf, format_i64(v, buf));
}

// Not the same as widening to f64: 0.1f as a double needs the digits 0.10000000149011612.
void TextWriter::f32(float v) {
  before_value();
  char buf[number_buffer_size];
  out_.append(buf, format_f32(v, buf, options_.exponent));
}

void TextWriter::f64(double v) {
  before_value();
  char buf[number_buffer_size];
  out_.append(buf, format_f64(v, buf, options_.exponent));
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void TextWriter::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      null();
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case Value::value_t::number_float:
      f64(v.get<double>());
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v.get_ref<const Value::array_t&>()) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    case Value::value_t::binary: {
      // Never produced by our reader; written as nlohmann would: an array of bytes.
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      end_array();
      break;
    }
  }
}

std::string to_text(const Value& v, WriteOptions options) {
  TextWriter w(options);
  w.value(v);
  return w.take();
}

}  // namespace ostrel::json
