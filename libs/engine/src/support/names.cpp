#include "ostrel/engine/names.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/text.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

inline uint64_t fold8(uint64_t x) {
  // Adds 0x20 to every byte in 'A'..'Z', in all eight lanes at once.
  constexpr uint64_t ones = 0x0101010101010101ull;
  uint64_t ge_a = (x | (ones * 0x80)) - ones * 'A';       // high bit set where byte >= 'A'
  uint64_t gt_z = (x | (ones * 0x80)) - ones * ('Z' + 1);  // high bit set where byte > 'Z'
  uint64_t upper = ge_a & ~gt_z & ~x & (ones * 0x80);      // and the byte itself is ASCII
  return x | (upper >> 2);
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t n = a.size();
  if (n >= 16) {
    // Eight bytes at a time; the last block overlaps the one before it.
    for (size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      if (fold8(load8(a.data() + i)) != fold8(load8(b.data() + i))) return false;
      if (i + 8 == n) return true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string first_chars_of(std::string_view text, std::size_t limit) {
  // No character takes more than four bytes.
  const std::size_t most = limit > text.size() / 4 ? text.size() : limit * 4;
  std::string out(text.substr(0, most));
  model::truncate_chars(out, limit);
  return out;
}

std::string limited_name(std::string_view name) { return first_chars_of(name, kNameChars); }

std::string TextCuts::keep(std::string_view key, std::string_view text, std::size_t limit) {
  std::string kept = first_chars_of(text, limit);
  if (kept.size() < text.size()) cut_.emplace_back(std::string(key), kept);
  return kept;
}

void TextCuts::tell(nlohmann::json& answer) const {
  if (cut_.empty() || !answer.is_object()) return;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [key, kept] : cut_) {
    // An answer that already gives what became of the text (a route, a
    // name) says it its own way.
    if (!answer.contains(key)) answer[key] = kept;
    keys.push_back(key);
  }
  answer["cut"] = std::move(keys);
}

CommandError no_bus_error(std::string_view command_id, std::string_view name) {
  std::string message = fmt::format("no bus `{}`", platform::quoted_text(name));
  return CommandError::bad_params(std::string(command_id), std::move(message));
}

CommandError no_output_error(std::string_view command_id, std::string_view name) {
  std::string message = fmt::format("no output `{}`", platform::quoted_text(name));
  return CommandError::bad_params(std::string(command_id), std::move(message));
}

}  // namespace ostrel::engine
