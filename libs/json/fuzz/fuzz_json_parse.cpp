// Parses arbitrary bytes; whatever parses must print and read back to the
// same text, in both layouts, and the text reader must agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/json/record.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_u64_key(text);
  // Any bytes written as a string read back.
  if (!parse(to_text(Value(std::string(text))))) std::abort();
  auto value = parse(text);
  // Reading over the text accepts everything parse() accepts (and deeper
  // nesting and numbers beyond the double range besides).
  TextReader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  if (value && !skipped) std::abort();
  TextReader reader(text);
  auto read = reader.read_value();
  const bool read_whole = read && reader.finish();
  if (read_whole != value.has_value()) std::abort();
  if (!value) {
    // Every error is placed inside the text.
    if (!value.error().has_position() || value.error().column > size) std::abort();
    return 0;
  }
  const std::string compact = to_text(*value);
  for (Layout layout : {Layout::Compact, Layout::Pretty}) {
    auto again = parse(to_text(*value, {layout, ExponentSign::Bare}));
    if (!again || to_text(*again) != compact) std::abort();
  }
  (void)describe(*value);
  return 0;
}
