/*
 * Prints numbers in the form JSON text uses. The buffer functions write no terminating zero and
 * return the length, so the caller must provide enough room; the text functions wrap them with a
 * local buffer of number_buffer_size. Finite floats go through layout, which takes the shortest
 * digits that read back to the same value and places the point itself, while non-finite ones
 * become null except in f64_display.
 */
#include "ostrel/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ostrel::json {
namespace {

// Lays out the shortest digits of a finite, non-zero magnitude. fixed_min and
// fixed_max bound the decimal exponent of the first digit for which plain
// decimal notation is used.
template <class F>
std::size_t layout(F v, char* buf, int fixed_min, int fixed_max, ExponentSign sign) {
  char* p = buf;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p - buf) + 3;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char sci[40];
  // The overload follows F, so 0.1f gives the single digit 1 and not the longer digits of its
  // 64-bit value.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* q = sci;
  for (; q < res.ptr && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  ++q;  // 'e'
  bool neg_exp = *q == '-';
  ++q;
  for (; q < res.ptr; ++q) exp = exp * 10 + (*q - '0');
  if (neg_exp) exp = -exp;

  // exp is the power of ten of the first digit: with the f64 bounds, 1e15 prints as
  // 1000000000000000.0 and 1e16 as 1e16.
  if (exp >= fixed_min && exp <= fixed_max) {
    if (exp < 0) {
      *p++ = '0';
      *p++ = '.';
      // 0.00123 has digits 123 and exp -3, so two zeros follow the point.
      for (int z = 0; z < -exp - 1; ++z) *p++ = '0';
      std::memcpy(p, digits, n);
      p += n;
    } else if (exp <= n - 2) {
      // 123.45 has five digits and exp 2: three go before the point, two after.
      std::memcpy(p, digits, exp + 1);
      p += exp + 1;
      *p++ = '.';
      std::memcpy(p, digits + exp + 1, n - exp - 1);
      p += n - exp - 1;
    } else {
      std::memcpy(p, digits, n);
      p += n;
      // 1200 has digits 12 and exp 3, so two zeros are added, then .0 to keep it a float.
      for (int z = 0; z < exp - n + 1; ++z) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    if (exp < 0) {
      *p++ = '-';
      exp = -exp;
    } else if (sign == ExponentSign::Plus) {
      *p++ = '+';
    }
    p = std::to_chars(p, p + 8, exp).ptr;
  }
  return static_cast<std::size_t>(p - buf);
}

}  // namespace

std::size_t format_f64(double v, char* buf, ExponentSign sign) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  return layout(v, buf, -5, 15, sign);
}

std::size_t format_f32(float v, char* buf, ExponentSign sign) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  return layout(v, buf, -6, 12, sign);
}

std::size_t format_u64(std::uint64_t v, char* buf) {
  return static_cast<std::size_t>(std::to_chars(buf, buf + number_buffer_size, v).ptr - buf);
}

std::size_t format_i64(std::int64_t v, char* buf) {
  return static_cast<std::size_t>(std::to_chars(buf, buf + number_buffer_size, v).ptr - buf);
}

std::string f64_text(double v, ExponentSign sign) {
  char buf[number_buffer_size];
  return std::string(buf, format_f64(v, buf, sign));
}

std::string f32_text(float v, ExponentSign sign) {
  char buf[number_buffer_size];
  return std::string(buf, format_f32(v, buf, sign));
}

std::string f64_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string text = f64_text(v);
  // A whole number keeps ".0" also in the exponent form (1e300 reads
  // "1.0e300"); a negative exponent is never whole.
  const std::size_t e = text.find('e');
  if (e != std::string::npos && text.find('.') == std::string::npos && text[e + 1] != '-') text.insert(e, ".0");
  return text;
}

}  // namespace ostrel::json
