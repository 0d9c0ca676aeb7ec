/*
 * Gives the file and sample format enumerators their fixed names and picks an integer format for a
 * bit depth.
 */
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

std::string_view format_name(FileFormat f) {
  switch (f) {
    case FileFormat::Wav: return "Wav";
    case FileFormat::Aiff: return "Aiff";
    case FileFormat::Flac: return "Flac";
    case FileFormat::Mp3: return "Mp3";
    case FileFormat::Ogg: return "Ogg";
    case FileFormat::Aac: return "Aac";
    case FileFormat::Alac: return "Alac";
    case FileFormat::Caf: return "Caf";
    case FileFormat::Other: return "Other";
  }
  // Reached by a value outside the enumerators; the switch has no default, so compilers can warn
  // when a new enumerator lacks a case.
  return "Other";
}

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::Int8: return "Int8";
    case SampleFormat::Int16: return "Int16";
    case SampleFormat::Int24: return "Int24";
    case SampleFormat::Int32: return "Int32";
    case SampleFormat::Float32: return "Float32";
    case SampleFormat::Float64: return "Float64";
    case SampleFormat::Other: return "Other";
  }
  return "Other";
}

// Rounds the depth up to the next format: 12 bits give Int16 and 20 give Int24. Zero gives Int8,
// and depths above 32 still give Int32.
SampleFormat int_format_for_bits(unsigned bits) {
  if (bits <= 8) return SampleFormat::Int8;
  if (bits <= 16) return SampleFormat::Int16;
  if (bits <= 24) return SampleFormat::Int24;
  return SampleFormat::Int32;
}

}  // namespace ostrel::audio_io
