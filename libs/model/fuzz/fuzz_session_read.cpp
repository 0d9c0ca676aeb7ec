// Session file reading on arbitrary bytes: never crash, and whatever reads
// must write, read back equal and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/model/session_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::model;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = session_from_json(text);
  if (!session) {
    (void)session.error().display();
    return 0;
  }
  auto written = session_to_json(*session);
  if (!written) std::abort();
  auto again = session_from_json(*written);
  if (!again || !(*again == *session)) std::abort();
  auto rewritten = session_to_json(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
