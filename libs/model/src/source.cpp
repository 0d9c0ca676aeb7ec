/*
 * Converts file formats to names and back through one table indexed by the enum's value, so both
 * orders must agree; lookup is case-sensitive, and unknown names give nullopt.
 */
#include "ostrel/model/source.hpp"

#include <array>

namespace ostrel::model {

namespace {
constexpr std::array<std::string_view, 9> kNames{"Wav", "Aiff", "Flac", "Mp3", "Ogg", "Aac", "Alac", "Caf", "Other"};
}

std::string_view file_format_name(FileFormat format) { return kNames[static_cast<std::size_t>(format)]; }

std::optional<FileFormat> file_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<FileFormat>(i);
  return std::nullopt;
}

}  // namespace ostrel::model
