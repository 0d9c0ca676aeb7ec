#pragma once
// Code page 437, the character set of ZIP entry names written without the
// UTF-8 flag.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::engine {

// Unicode code points of the bytes 0x80 to 0xFF; the bytes below stand for
// ASCII.
extern const std::array<char32_t, 128> kCp437High;

// The bytes as UTF-8 text, one character per byte.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace ostrel::engine
