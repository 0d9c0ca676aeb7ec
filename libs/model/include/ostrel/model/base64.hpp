// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the
// opaque plug-in state blobs kept in session files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::model {

// Largest decoded blob (64 MiB) and the largest count of significant
// characters that can encode it.
inline constexpr std::size_t kBase64MaxDecoded = 67108864;
inline constexpr std::size_t kBase64MaxEncoded = 89478488;

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Nothing when the text is not acceptable base64 (bad character, misplaced
// padding, impossible length, too large). White space is skipped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrel::model
