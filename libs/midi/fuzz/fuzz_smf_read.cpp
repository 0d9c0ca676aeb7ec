// Reads arbitrary bytes as a MIDI file; whatever reads must write, read back
// and reach a fixed point after one more write.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrel/midi/smf.hpp"

using namespace ostrel::midi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = read_smf(std::span<const std::uint8_t>(data, size));
  if (!file) {
    if (file.error().message().empty()) std::abort();
    return 0;
  }
  auto bytes = write_smf(*file);
  if (!bytes) return 0;  // e.g. a gap between events too long for one delta
  auto again = read_smf(*bytes);
  if (!again) std::abort();
  auto bytes2 = write_smf(*again);
  if (!bytes2) std::abort();
  auto third = read_smf(*bytes2);
  if (!third || !(*third == *again)) std::abort();
  return 0;
}
