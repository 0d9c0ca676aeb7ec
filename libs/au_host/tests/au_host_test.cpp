/*
 * Checks the id parser, the refusal to create a plug-in and the error texts. The id tests run each
 * text through parse_id and create_plugin and compare the log lines captured between two take
 * calls, all through one shared logger. The remaining tests call the code parser and to_string
 * directly and look at no log.
 */
#include "ostrel/au_host/au_host.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/test_support/captured_log.hpp"

namespace au_host_test {

namespace au = ostrel::au_host;
namespace platform = ostrel::platform;

namespace {

ostrel::test::CapturedLog& logger() {
  // The static reference installs the capture once, at the first logger() call, so a test has to
  // call logger() before the code whose lines it wants to see. The filter lets every level and
  // target through, so an unexpected line shows up as well.
  static ostrel::test::CapturedLog& l = ostrel::test::install_captured_log(
      [](platform::LogLevel, std::string_view) { return true; },
      [](const platform::LogRecord& r) {
        return std::string(r.level == platform::LogLevel::Warn ? "warn " : "other ") + std::string(r.target) + ": " +
               std::string(r.message);
      });
  return l;
}

// Takes an array of five so that a literal must have four characters and its terminator to
// compile. Packing the bytes here keeps the expected values independent of the library's own
// four_cc.
constexpr std::uint32_t cc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

}  // namespace

TEST(AuIdTest, ValidIdsAreRefusedWithOneWarningPerCall) {
  const struct {
    const char* id;
    au::AuComponentId parsed;
  } cases[] = {
      {"au:aufx:abcd:Acme", {cc("aufx"), cc("abcd"), cc("Acme")}},
      {"au:#61756678:abcd:Acme", {cc("aufx"), cc("abcd"), cc("Acme")}},  // aufx in hexadecimal
      {"au:aufx:ab:c:Acme", {cc("aufx"), cc("ab:c"), cc("Acme")}},       // ':' inside a code
      {"au:aumu:#DEADbeef:    ", {cc("aumu"), 0xDEADBEEF, cc("    ")}},
      {"au:aumf:#000:Acme", {cc("aumf"), cc("#000"), cc("Acme")}},  // "#" without eight digits: characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(au::parse_id(c.id), c.parsed) << c.id;
    // Drops lines left from before this case, so the comparison below sees just the two calls.
    logger().take();
    EXPECT_EQ(au::create_plugin(c.id), nullptr);
    EXPECT_EQ(au::create_plugin(c.id), nullptr);
    const std::string line = "warn ostrel_au_host: Audio Units are not supported on this platform";
    EXPECT_EQ(logger().take(), (std::vector<std::string>{line, line})) << c.id;
  }
}

TEST(AuIdTest, OtherTextsAreNoIdsAndLogNothing) {
  const char* cases[] = {
      "au:aufz:abcd:Acme",       // unknown type
      "au:aufx:abcd:Acme:",      // text after the manufacturer
      "au:aufx:abc",             // short part
      "AU:aufx:abcd:Acme",       // prefix in upper case
      "au:aufx:#0000000G:Acme",  // neither form: "#000" is not followed by ':'
      "au:aufx:abcd",            // two codes
      "au:aufx:ab\tc:Acme",      // not printable
      "au:",
      "au",
      "",
      "clap:au:aufx:abcd:Acme",
  };
  for (const char* id : cases) {
    logger().take();
    EXPECT_EQ(au::parse_id(id), std::nullopt) << id;
    EXPECT_EQ(au::create_plugin(id), nullptr);
    EXPECT_TRUE(logger().take().empty()) << id;
  }
}

TEST(AuIdTest, ComponentCodes) {
  using R = std::optional<std::pair<std::uint32_t, std::string_view>>;
  EXPECT_EQ(au::parse_au_component_id("#0000002A"), (R{{42u, ""}}));
  EXPECT_EQ(au::parse_au_component_id("#0000002A:x"), (R{{42u, ":x"}}));
  EXPECT_EQ(au::parse_au_component_id("#0000002Ax"), (R{{cc("#000"), "0002Ax"}}));
  EXPECT_EQ(au::parse_au_component_id("abc"), R{});
  // The literal is split because a \x escape takes all the hex digits that follow, and c and d
  // would be read as part of it. 0x7F is just above the last accepted character, 0x7E.
  EXPECT_EQ(au::parse_au_component_id("a\x7f" "cd"), R{});
}

TEST(AuErrorTest, Texts) {
  using K = au::AuError::Kind;
  EXPECT_EQ((au::AuError{K::NotFound, "au:x", ""}).to_string(), "no Audio Unit `au:x`");
  EXPECT_EQ((au::AuError{K::Create, "au:x", "why"}).to_string(), "cannot create Audio Unit `au:x`: why");
  EXPECT_EQ((au::AuError{K::Processing, "", "why"}).to_string(), "Audio Unit processing: why");
  EXPECT_EQ((au::AuError{K::Unsupported, "", ""}).to_string(), "Audio Units are not supported on this platform");
}
}  // namespace au_host_test
