/*
 * Parses Audio Unit ids into three 32-bit codes and turns every creation request down. An id is
 * read from left to right: each step takes one code off the front and hands the remaining text to
 * the next, so a code may itself contain a colon. create_plugin uses the parse only to decide
 * whether to log, and its result is null either way. Nothing is kept between calls.
 */
#include "ostrel/au_host/au_host.hpp"

#include "ostrel/platform/log.hpp"

namespace ostrel::au_host {

namespace {

// Packs the first character into the highest byte, so "aufx" becomes 0x61756678. The caller must
// supply at least four characters. The casts through unsigned char keep a negative char from
// setting the higher bits.
constexpr std::uint32_t four_cc(std::string_view code) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code and the rest after the ":" that must follow it.
std::optional<std::pair<std::uint32_t, std::string_view>> code_then_colon(std::string_view text) {
  auto code = parse_au_component_id(text);
  if (!code || !code->second.starts_with(':')) return std::nullopt;
  return std::pair{code->first, code->second.substr(1)};
}

}  // namespace

std::string AuError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "no Audio Unit `" + id + "`";
    case Kind::Create: return "cannot create Audio Unit `" + id + "`: " + message;
    case Kind::Processing: return "Audio Unit processing: " + message;
    case Kind::Unsupported: break;
  }
  return "Audio Units are not supported on this platform";
}

std::optional<std::pair<std::uint32_t, std::string_view>> parse_au_component_id(std::string_view text) {
  // Eight hex digits count only at the end of the text or before a colon. Otherwise the same text
  // is read as characters: "#0000002Ax" gives the code "#000" and the rest "0002Ax".
  if (text.size() >= 9 && text[0] == '#') {
    std::uint32_t value = 0;
    bool hex = true;
    for (std::size_t i = 1; i <= 8 && hex; ++i) {
      const int d = hex_digit(text[i]);
      hex = d >= 0;
      value = value << 4 | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    if (hex && (text.size() == 9 || text[9] == ':')) return std::pair{value, text.substr(9)};
  }
  if (text.size() >= 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return std::pair{four_cc(text), text.substr(4)};
  }
  return std::nullopt;
}

std::optional<AuComponentId> parse_id(std::string_view id) {
  if (!id.starts_with("au:")) return std::nullopt;
  auto type = code_then_colon(id.substr(3));
  if (!type) return std::nullopt;
  auto subtype = code_then_colon(type->second);
  if (!subtype) return std::nullopt;
  auto manufacturer = parse_au_component_id(subtype->second);
  // The last code must use up the text, so a trailing colon makes the id invalid.
  if (!manufacturer || !manufacturer->second.empty()) return std::nullopt;
  const std::uint32_t t = type->first;
  if (t != four_cc("aufx") && t != four_cc("aumf") && t != four_cc("aumu")) return std::nullopt;
  return AuComponentId{t, subtype->first, manufacturer->first};
}

std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) {
  if (!parse_id(id)) return nullptr;
  platform::log_warn(kLogTarget, AuError{}.to_string());
  return nullptr;
}

}  // namespace ostrel::au_host
