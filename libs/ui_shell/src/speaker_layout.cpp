/*
 * Turns speaker codes into what the panner and its display need: labels, angles, layout entries
 * and marker points. One static table holds the label and azimuth of each code, and the lookups by
 * code guard its bounds. A channel format first becomes a list of codes; that list then yields
 * speaker infos, which serve as the layout when markers are placed.
 */
#include "ostrel/ui_shell/speaker_layout.hpp"

#include "ostrel/dsp/pan_law.hpp"

namespace ostrel::ui_shell {

namespace {

struct SpeakerRow {
  std::string_view label;
  float azimuth;
};

// Indexed by speaker code, so the row order must follow the numbering of the codes. Azimuths are
// in degrees, 0 in front, negative to the left.
constexpr SpeakerRow kSpeakers[kSpeakerCodeCount] = {
    {"L", -30},   {"R", 30},    {"C", 0},     {"LFE", 0},   {"Ls", -110}, {"Rs", 110},   {"Lc", -15},
    {"Rc", 15},   {"Cs", 180},  {"Lss", -90}, {"Rss", 90},  {"Lrs", -150}, {"Rrs", 150}, {"Lw", -60},
    {"Rw", 60},   {"Ltf", -45}, {"Rtf", 45},  {"Ltm", -90}, {"Rtm", 90},  {"Ltr", -135}, {"Rtr", 135},
};

}  // namespace

std::string_view speaker_code_label(SpeakerCode code) {
  return code < kSpeakerCodeCount ? kSpeakers[code].label : std::string_view("?");
}

float speaker_code_azimuth(SpeakerCode code) { return code < kSpeakerCodeCount ? kSpeakers[code].azimuth : 0.0f; }

std::vector<SpeakerCode> format_speaker_codes(const model::ChannelFormat& format) {
  std::vector<SpeakerCode> out;
  // Ambisonic channels belong to no single speaker, so the list is empty.
  if (format.is_ambisonics()) return out;
  for (auto label : dsp::format_speaker_labels(static_cast<std::uint8_t>(format.layout)))
    out.push_back(static_cast<SpeakerCode>(label));
  return out;
}

std::vector<SpeakerInfo> build_speaker_infos(std::span<const SpeakerCode> codes) {
  std::vector<SpeakerInfo> out;
  out.reserve(codes.size());
  for (SpeakerCode c : codes) out.push_back({speaker_code_azimuth(c), is_height_code(c) ? 45.0f : 0.0f, is_lfe_code(c)});
  return out;
}

std::vector<SpeakerMarker> collect_speaker_markers(std::span<const SpeakerCode> codes,
                                                   std::span<const SpeakerInfo> layout) {
  // The panner reads at most its own speaker count; the rest of a longer
  // layout could not be aimed at anyway.
  std::vector<dsp::SpeakerPosition> positions;
  positions.reserve(layout.size());
  for (const auto& s : layout) positions.push_back({s.azimuth, s.elevation, static_cast<std::uint8_t>(s.is_lfe ? 1 : 0)});
  std::vector<SpeakerMarker> out;
  for (SpeakerCode c : codes) {
    // An LFE has no direction: its azimuth of 0 would put a marker where C is.
    if (is_lfe_code(c)) continue;
    const auto [x, y] = dsp::azimuth_to_pan_xy(positions, speaker_code_azimuth(c));
    out.push_back({speaker_code_label(c), x, y, is_height_code(c)});
  }
  return out;
}

std::vector<std::string> channel_labels(const model::ChannelFormat& format, std::size_t first, std::size_t end) {
  std::vector<std::string> out;
  // `end` is exclusive. Without this check an `end` below `first` would wrap the unsigned
  // difference into a huge reserve.
  if (end <= first) return out;
  out.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) out.push_back(format.channel_label(i));
  return out;
}

}  // namespace ostrel::ui_shell
