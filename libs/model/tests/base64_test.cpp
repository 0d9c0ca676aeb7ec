#include "ostrel/model/base64.hpp"

#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::model {
namespace base64_test {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodeTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out) << c.in;
}

TEST(Base64, DecodeTable) {
  const std::optional<std::string> fails;
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f", ""},
      {"Zg", "f"},
      {"Zg=", fails},
      {"Zg==", "f"},
      {"Zg=\n=", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v YmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zh==", "f"},  // unused low bits are ignored
      {"Z", fails},
      {"Zm9vY", fails},
      {"Zm9vYmFyZ", fails},
      {"Zg===", fails},
      {"Zg==Zg==", fails},
      {"=Zg", fails},
      {"Zm9v\vYmFy", fails},  // vertical tab is not white space
      {"Zm-v", fails},
      {"Zm_v", fails},
      {"Zm9v!", fails},
      {std::string("Zm\0v", 4), fails},
      {"====", fails},
      {"Zm9=", "fo"},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << "`" << c.in << "`";
      EXPECT_EQ(*r, bytes_of(*c.out)) << "`" << c.in << "`";
    } else {
      EXPECT_FALSE(r) << "`" << c.in << "`";
    }
  }
}

TEST(Base64, SizeLimits) {
  // One more significant character than 64 MiB can need: refused by the count.
  std::string text(kBase64MaxEncoded + 1, 'A');
  EXPECT_FALSE(base64_decode(text));
  // White space does not count: 89478488 significant characters pass the
  // count but would decode to 67108866 bytes, over 64 MiB.
  text.back() = ' ';
  EXPECT_FALSE(base64_decode(text));
  // 89478486 characters decode to exactly 64 MiB.
  text[text.size() - 2] = '\n';
  text[text.size() - 3] = '\t';
  const auto r = base64_decode(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kBase64MaxDecoded);
}

TEST(Base64, RoundTripsRandomBlobs) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> blob(n);
    for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(blob);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), blob);
  }
}

// --- coreutils base64 oracle ---------------------------------------------------

std::optional<std::string> run(const std::string& cmd) {
  auto r = test::run(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

TEST(Base64, MatchesCoreutils) {
  OSTREL_REQUIRE_TOOL("base64");
  const test::TempDir dir("ostrel-base64");
  std::mt19937 rng(11);
  for (std::size_t n : {0u, 1u, 2u, 3u, 58u, 65537u}) {
    std::vector<std::uint8_t> blob(n);
    for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
    const auto bin = dir / ("blob" + std::to_string(n));
    const auto txt = dir / ("ours" + std::to_string(n));
    test::write_bytes(bin, blob);
    test::write_text(txt, base64_encode(blob));
    // Same text as coreutils without wrapping.
    const auto theirs = run("base64 -w0 " + test::shell_quote(bin.string()));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(base64_encode(blob), *theirs) << n;
    // Coreutils' wrapped output (76 columns, final newline) decodes to the blob.
    const auto wrapped = run("base64 " + test::shell_quote(bin.string()));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(base64_decode(*wrapped), blob) << n;
    // Coreutils decodes our text to the blob.
    const auto back = run("base64 -d " + test::shell_quote(txt.string()));
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), blob) << n;
  }
}

}  // namespace
}  // namespace base64_test
}  // namespace ostrel::model
