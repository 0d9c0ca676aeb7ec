// Decodes arbitrary bytes as base64 (plug-in state text in session files);
// whatever decodes must encode to text that decodes to the same bytes. Also
// feeds the text parsers of automation parameters and modes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::model;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = base64_decode(text)) {
    const std::string encoded = base64_encode(*bytes);
    const auto again = base64_decode(encoded);
    if (!again || *again != *bytes) std::abort();
  }
  if (const auto param = AutoParam::parse(text)) {
    (void)param->label();
  }
  (void)parse_automation_mode(text);
  return 0;
}
