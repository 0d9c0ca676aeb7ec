#pragma once

#include <span>
#include <string>

namespace ostrel::audio_io::detail {
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const unsigned char> bytes);
}
