// Randomized checks against outside oracles: acceptance and values against
// python3's json module, and float texts against a brute-force search for
// the shortest round-tripping digits (and against python's repr).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ostrel/json/number.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::json {
namespace oracle_test {
namespace {

// Test texts hold line breaks and bytes that are not valid UTF-8, so they travel to python as hex,
// one text to a line. The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes
// from 0x80 up.
std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs a python script over an input file, returning its stdout lines.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  const test::TempDir dir("ostrel-json-oracle");
  test::write_text(dir / "oracle.py", script);
  test::write_text(dir / "input.txt", input);
  const auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote((dir / "oracle.py").string()) +
                           " " + test::shell_quote((dir / "input.txt").string()));
  std::vector<std::string> lines;
  // Just stdout is looked at. A script that fails shows up as too few lines, which is why callers
  // compare the line count before they index. The newline that print adds at the end gives no
  // extra empty line here.
  std::istringstream is(r.out);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

// Random JSON-like texts: valid values from a small grammar, then a few
// random edits so that about half are rejected.
class TextGenerator {
 public:
  // A fixed seed repeats the same texts for the same build, so a failure can be reproduced.
  // Another standard library may give other texts, as the results of uniform_int_distribution are
  // not fixed by the standard.
  explicit TextGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string s = value(0);
    int edits = pick(0, 3);
    // Together with the roll above, a text stays unedited with chance 1/3 + 2/3 * 1/4 = 1/2.
    if (pick(0, 2) == 0) edits = 0;
    for (int e = 0; e < edits && !s.empty(); ++e) {
      // The position may equal the size: an insertion then appends, while erasing and overwriting
      // have nothing to act on and are skipped.
      std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(s.size())));
      switch (pick(0, 2)) {
        case 0: s.insert(at, 1, symbol()); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = symbol(); break;
      }
    }
    if (pick(0, 9) == 0) s = " \t\n" + s + "\r\n ";
    return s;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Mostly characters that mean something in JSON, so an edit tends to break the structure or a
  // number. The single bytes above 0x7f usually leave the text invalid as UTF-8, which both sides
  // must refuse.
  char symbol() {
    static constexpr char set[] = "{}[],:\"\\ -+.eE0123456789tfnulx\t\n/\x01\x7f\xc3\xa9\xff";
    // sizeof counts the terminating NUL, so the last usable index is sizeof set - 2.
    return set[pick(0, sizeof set - 2)];
  }
  std::string number() {
    // Edge cases that random digits would hardly hit: both ends of the 64-bit integers and the
    // first value past them, overflow and underflow of a double, and spellings JSON forbids, such
    // as 01, 1. and .5.
    static const char* fixed[] = {"0", "-0", "1", "-1", "1.5", "1e3", "1E+2", "2.5e-3", "18446744073709551615",
                                  "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                  "1e308", "1e309", "1e-400", "123456789012345678901234567890", "0.1", "01", "1.",
                                  ".5", "-", "NaN", "Infinity", "-Infinity", "5e-324", "1.7976931348623157e308"};
    if (pick(0, 2) == 0) return fixed[pick(0, sizeof fixed / sizeof *fixed - 1)];
    std::string s;
    if (pick(0, 1)) s += '-';
    s += std::to_string(pick(0, 1000000));
    if (pick(0, 1)) s += "." + std::to_string(pick(0, 99999));
    // Exponents up to 330 pass the double range on both sides, so some of these numbers overflow
    // and are refused, while others shrink to zero and are accepted.
    if (pick(0, 2) == 0) s += (pick(0, 1) ? "e" : "E") + std::string(pick(0, 1) ? "-" : "") + std::to_string(pick(0, 330));
    return s;
  }
  std::string string_literal() {
    static const char* pieces[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u0041", "\\u00e9",
                                   "\\uD834\\uDD1E", "\\ud800", "\\udc00", "\\uD800\\u0041", "\xc3\xa9", "\xe2\x82\xac",
                                   "\xf0\x9f\x8e\xb5", "\x7f", "\\u0000", "\\x", "\t", "\xc0\xaf", "\xed\xa0\x80"};
    std::string s = "\"";
    int n = pick(0, 4);
    for (int i = 0; i < n; ++i) s += pieces[pick(0, sizeof pieces / sizeof *pieces - 1)];
    return s + "\"";
  }
  std::string value(int depth) {
    // Kinds 0 to 4 are scalars, so from depth 7 on no further container recurses and the text
    // stays finite.
    int kind = pick(0, depth > 6 ? 4 : 7);
    if (pick(0, 60) == 0) {
      // Deep nesting around the limit.
      int d = pick(120, 135);
      return std::string(d, '[') + std::string(d, ']');
    }
    switch (kind) {
      case 0: return "null";
      case 1: return pick(0, 1) ? "true" : "false";
      case 2:
      case 3: return number();
      case 4: return string_literal();
      case 5: {
        std::string s = "[";
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = pick(0, 4);
        // Keys come from the same pieces as values, so they can repeat, be empty or be invalid.
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + string_literal() + ":" + value(depth + 1);
        return s + "}";
      }
    }
  }
  // Shared by all picks: one more or one fewer draw anywhere changes the texts that follow, and so
  // what a given seed covers.
  std::mt19937 rng_;
};

// Python's json with our deliberate differences mapped: NaN/Infinity and
// numbers beyond the double range are refused, integers beyond 64 bits are
// floats, lone surrogates and nesting deeper than 127 are refused. For each
// input line (hex) it prints "reject" or "accept"; for accepted ones the
// next input line holds our compact text, and it checks both give the same
// value ("same" / "differ").
constexpr const char* kAcceptScript = R"PY(
import json, math, sys

def bad_constant(name):
    raise ValueError(name)

def parse_float(s):
    f = float(s)
    if math.isinf(f):
        raise ValueError("out of range")
    return f

def parse_int(s):
    if s == "-0":
        return -0.0
    i = int(s)
    if -2**63 <= i < 2**64:
        return i
    return parse_float(s)

class Obj(dict):
    pass

def depth(v):
    if isinstance(v, list):
        return 1 + max([depth(e) for e in v] + [0])
    if isinstance(v, Obj):
        return v.depth
    return 0

def check_text(v):
    if isinstance(v, str):
        v.encode("utf-8")  # refuses lone surrogates
    elif isinstance(v, list):
        for e in v:
            check_text(e)

def object_hook(pairs):
    # Sees every member, those a repeated key drops too.
    for k, v in pairs:
        check_text(k)
        check_text(v)
    d = Obj(pairs)
    d.depth = 1 + max([depth(v) for _, v in pairs] + [0])
    return d

def load(b):
    text = b.decode("utf-8")
    v = json.loads(text, parse_constant=bad_constant, parse_float=parse_float, parse_int=parse_int,
                   object_pairs_hook=object_hook)
    check_text(v)
    if depth(v) > 127:
        raise ValueError("too deep")
    return v

def same(a, b):
    if type(a) != type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b

sys.setrecursionlimit(10000)
lines = open(sys.argv[1]).read().split("\n")
out = []
i = 0
while i + 1 < len(lines):
    orig, ours = bytes.fromhex(lines[i]), bytes.fromhex(lines[i + 1])
    i += 2
    try:
        v = load(orig)
    except Exception:
        out.append("reject")
        continue
    try:
        w = load(ours)
        out.append("accept " + ("same" if same(v, w) else "differ"))
    except Exception:
        out.append("accept unreadable")
print("\n".join(out))
)PY";

// Sends two lines per text, the input and our rewriting of it, and checks that both parsers agree
// on acceptance and that the rewriting still means the same to python.
TEST(JsonOracle, AcceptanceMatchesPython) {
  if (!test::have_python_modules("json")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
  TextGenerator gen(20261214);
  std::vector<std::string> texts;
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 6000; ++i) {
    texts.push_back(gen.next());
    auto v = parse(texts.back());
    // A refused text gets an empty second line, which keeps the lines paired. If python accepts
    // such a text, it answers "accept unreadable", and the case counts as a mismatch.
    ours.push_back(v ? to_text(*v) : std::string());
    input += hex(texts.back()) + "\n" + hex(ours.back()) + "\n";
  }
  auto lines = run_python(kAcceptScript, input);
  ASSERT_EQ(lines.size(), texts.size()) << "python oracle failed";
  int accepted = 0;
  int mismatches = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = parse(texts[i]);
    bool python_accepts = lines[i] != "reject";
    accepted += python_accepts;
    if (python_accepts != v.has_value() || (python_accepts && lines[i] != "accept same")) {
      // All mismatches are counted, but just the first ten are printed, so that one broad error
      // does not flood the log.
      if (++mismatches <= 10)
        ADD_FAILURE() << "input: " << texts[i] << "\npython: " << lines[i]
                      << "\nours: " << (v ? ours[i] : v.error().display());
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The generator must exercise both sides.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 5000);
}

// The shortest digit count that round-trips, found by trying every
// precision with the nearest decimal and its two neighbours.
template <class F>
int brute_force_shortest_digits(F v) {
  // Counting up makes the first hit the shortest. 17 significant digits are enough to identify any
  // double, so the search need not go further.
  for (int p = 1; p <= 17; ++p) {
    char buf[64];
    // Prints p significant digits, one before the point and p - 1 after it. For 1.5 and p = 2 this
    // is 1.5e+00, which is split into m = 15 and exp = 0; the candidate 15E-1 then reads back as
    // 1.5.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
    // Split into integer digits and exponent, then try the neighbours.
    std::string s(buf);
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    auto e = s.find('e');
    std::string digits = s.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exp = std::stoi(s.substr(e + 1));
    long long m = std::stoll(digits);
    // The nearest decimal alone is not enough: at a power of two the gap to the next lower float
    // is half the gap above, so the nearest p-digit decimal can miss the round-trip range while a
    // neighbour on the wider side lies within it.
    for (long long cand : {m - 1, m, m + 1}) {
      // m - 1 is zero when p is 1 and the digit is 1; zero cannot match, as callers pass nonzero
      // values.
      if (cand <= 0) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%s%lldE%d", neg ? "-" : "", cand, exp - (p - 1));
      F back;
      if constexpr (std::is_same_v<F, float>) {
        // Read straight as a float, since going through double would round twice and could land on
        // a neighbour.
        back = std::strtof(text, nullptr);
      } else {
        back = std::strtod(text, nullptr);
      }
      if (back == v) return p;
    }
  }
  // Far above the 17 digits tried, so a value that no candidate matches fails the caller's
  // comparison.
  return 99;
}

// Significant digits of our text ("1.5e16" -> 2, "0.00125" -> 3, "1200.0" -> 2).
int significant_digits(const std::string& text) {
  std::string mant = text.substr(0, text.find('e'));
  std::string d;
  for (char c : mant)
    if (c >= '0' && c <= '9') d.push_back(c);
  // Zeros at the ends just place the point and are not counted, but inner ones are: 1.05 gives 105
  // and so 3.
  auto first = d.find_first_not_of('0');
  auto last = d.find_last_not_of('0');
  if (first == std::string::npos) return 1;
  return static_cast<int>(last - first + 1);
}

// Draws bit patterns rather than values, which spreads the samples over the whole exponent range,
// subnormals included; a uniform draw of values would give almost nothing but large numbers.
template <class F, class Bits>
void check_random_floats(std::uint32_t seed, int count) {
  std::mt19937_64 rng(seed);
  int checked = 0;
  while (checked < count) {
    Bits bits = static_cast<Bits>(rng());
    F v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinity and NaN have no JSON form, and zero would make the brute-force search return 99.
    // Skipped patterns do not count, so the full number of values is still checked.
    if (!std::isfinite(v) || v == 0) continue;
    ++checked;
    std::string text = std::is_same_v<F, float> ? f32_text(static_cast<float>(v)) : f64_text(static_cast<double>(v));
    // Reads back exactly, through our own reader too.
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    F back = static_cast<F>(parsed->template get<double>());
    // For float the reader's double is replaced here, because narrowing it would be a second
    // rounding. The reader thus proves acceptance for floats, and the exact value for doubles.
    if constexpr (std::is_same_v<F, float>) back = std::strtof(text.c_str(), nullptr);
    ASSERT_EQ(back, v) << text;
    ASSERT_EQ(significant_digits(text), brute_force_shortest_digits(v)) << text;
  }
}

TEST(JsonOracle, FloatTextsAreShortestRoundTrip) {
  check_random_floats<double, std::uint64_t>(1, 20000);
  check_random_floats<float, std::uint32_t>(2, 20000);
  // Small magnitudes and whole numbers, where layouts switch.
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    // Magnitudes run from about 8e-22 to 2.4e21. Random bit patterns fall into this range only
    // about once in fifteen draws.
    double v = std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), std::uniform_int_distribution<int>(-70, 70)(rng));
    std::string text = f64_text(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(significant_digits(text), brute_force_shortest_digits(v)) << text;
  }
}

// Python's repr gives the shortest round-trip digits, nearest to the value.
constexpr const char* kReprScript = R"PY(
import struct, sys
out = []
for line in open(sys.argv[1]):
    line = line.strip()
    if line:
        out.append(repr(struct.unpack("<d", bytes.fromhex(line))[0]))
print("\n".join(out))
)PY";

// Digits and exponent of a float text, for comparing notations.
std::pair<std::string, int> normalize(const std::string& text) {
  // Returns the digits without outer zeros and the power of ten of the first one. For 0.00125 the
  // digits are 000125 with int_len 1 and lead 3, giving 125 and 0 + 1 - 3 - 1 = -3; 1.25e-3 gives
  // the same pair.
  std::string mant = text.substr(0, text.find_first_of("eE"));
  int exp = text.find_first_of("eE") == std::string::npos ? 0 : std::stoi(text.substr(text.find_first_of("eE") + 1));
  auto point = mant.find('.');
  std::string digits;
  int int_len = 0;
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] >= '0' && mant[i] <= '9') {
      digits.push_back(mant[i]);
      if (point == std::string::npos || i < point) ++int_len;
    }
  }
  // Needs at least one nonzero digit: for zero nothing is found and substr would throw.
  auto first = digits.find_first_not_of('0');
  int lead = static_cast<int>(first);
  digits = digits.substr(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, exp + int_len - lead - 1};
}

TEST(JsonOracle, FloatDigitsMatchPythonRepr) {
  if (!test::have_python_modules("json")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
  std::mt19937_64 rng(4);
  std::vector<double> values;
  std::string input;
  while (values.size() < 5000) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    // normalize drops the sign, so the comparison is made on positive values.
    values.push_back(std::abs(v));
    std::uint64_t b;
    std::memcpy(&b, &values.back(), sizeof b);
    // Copies the bytes in memory order, while the script unpacks them as little-endian, so the two
    // agree on a little-endian host.
    std::string le(reinterpret_cast<const char*>(&b), 8);
    input += hex(le) + "\n";
  }
  auto lines = run_python(kReprScript, input);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compares digits and exponent rather than raw text, because the two sides may place the point
    // or write the exponent differently.
    EXPECT_EQ(normalize(f64_text(values[i])), normalize(lines[i])) << lines[i] << " vs " << f64_text(values[i]);
  }
}

}  // namespace
}  // namespace oracle_test
}  // namespace ostrel::json
