// Parses arbitrary text as a position in every time format; whatever parses
// must format and, for frame-accurate formats, read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/timebase/grid.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::timebase;
  if (size < 2) return 0;
  const auto format = static_cast<TimeFormat>(data[0] % kTimeFormatCount);
  const auto rate = static_cast<FrameRate>(data[1] % kFrameRateCount);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  static const TempoMap map = [] {
    TempoMap m = TempoMap::default_map();
    (void)m.set_tempo(7680, 93.5);
    (void)m.set_meter(7680, 7, 8);
    return m;
  }();

  (void)parse_time_format(text);
  (void)parse_timecode(text);
  for (std::uint32_t sr : {0u, 44100u, 48000u}) {
    const auto pos = parse_position(text, format, sr, map, rate, 1000, 3);
    if (!pos) {
      if (pos.error().tag != TimeValueError::Tag::Parse) std::abort();
      continue;
    }
    const std::string shown = format_position(*pos, format, sr, map, rate, 1000, 3);
    (void)format_position_sub(*pos, *pos, format, sr, map, rate);
    const auto again = parse_position(shown, format, sr, map, rate, 1000, 3);
    if (!again) std::abort();
    if (format == TimeFormat::Samples && *again != *pos) std::abort();
    const GridValue grid = GridValue::frames(*pos);
    // With no sample rate every frame line collapses onto 0.
    if (sr != 0 && grid.floor(*pos, sr, map, rate) > *pos) std::abort();
  }
  return 0;
}
