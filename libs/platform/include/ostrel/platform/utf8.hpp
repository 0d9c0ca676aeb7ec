#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The length of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one. `incomplete` tells a sequence cut off by the end
// apart; `bad_len` gives how many bytes the invalid sequence spans.
size_t utf8_sequence_length(std::string_view s, size_t i, bool* incomplete = nullptr, size_t* bad_len = nullptr);

// Why `s` is not valid UTF-8, worded for users, or nothing when it is.
std::optional<std::string> utf8_error(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// A refusal quotes at most the first kQuotedChars characters of a text that
// a request or a file gave, so that no answer, status line or log line grows
// with what a client sends.
inline constexpr std::size_t kQuotedChars = 200;
// `text` as a refusal quotes it: whole, or its first kQuotedChars characters
// followed by "\u2026".
std::string quoted_text(std::string_view text);

// Appends one code point as UTF-8; U+FFFD for values that are not characters
// (surrogates, beyond U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace ostrel::platform
