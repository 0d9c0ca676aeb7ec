// Clip-group and recording.json reading on arbitrary bytes: never crash,
// every error has its place in the text, and whatever reads as a group file
// writes out and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/text_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto recording = parse_recording_file(text);
  if (!recording && !recording.error().has_position()) std::abort();

  auto group = parse_group_file(text);
  if (!group) {
    if (!group.error().has_position()) std::abort();
    return 0;
  }
  auto again = parse_group_file(group_file_to_text(*group));
  if (!again || !(*again == *group)) std::abort();
  return 0;
}
