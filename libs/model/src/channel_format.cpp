/*
 * Describes channel formats through constant tables and derives labels, channel counts and WAVE
 * speaker masks from them. A fixed layout is a row number in the layout table, and the row's
 * speakers index a second table of names and mask bits. Ambisonic formats have no row, so the
 * methods branch on them first and calculate from the order instead. Parsing runs the other way
 * and compares trimmed text with the same display labels.
 */
#include "ostrel/model/channel_format.hpp"

#include <array>
#include <string>

#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

using Layout = ChannelFormat::Layout;

// Speakers in the order of their mask table.
enum Speaker : std::uint8_t { L, R, C, LFE, Ls, Rs, Lc, Rc, Cs, Lss, Rss, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr };

// The Speaker value is the index into this table, so enum and rows must keep the same order. Some
// speakers share a bit: Ls with Lrs, Lc with Lw, Ltf with Ltm, and likewise on the right.
struct SpeakerInfo {
  std::string_view name;
  std::uint32_t bit;
};

// Ltm and Rtm carry the top-front bits only in layouts without Ltf.
constexpr std::array<SpeakerInfo, 21> kSpeakers{{
    {"L", 0x1},     {"R", 0x2},     {"C", 0x4},     {"LFE", 0x8},   {"Ls", 0x10},      {"Rs", 0x20},    {"Lc", 0x40},
    {"Rc", 0x80},   {"Cs", 0x100},  {"Lss", 0x200}, {"Rss", 0x400}, {"Lrs", 0x10},     {"Rrs", 0x20},   {"Lw", 0x40},
    {"Rw", 0x80},   {"Ltf", 0x1000}, {"Rtf", 0x4000}, {"Ltm", 0x1000}, {"Rtm", 0x4000}, {"Ltr", 0x8000}, {"Rtr", 0x20000},
}};

// Only the first `count` entries of `speakers` are meaningful. The rest are zero, which reads as
// L, so loops must stop at `count`.
struct LayoutInfo {
  std::string_view name;
  std::string_view label;
  std::uint8_t count;
  std::array<Speaker, 16> speakers;
};

// One row per fixed layout, in variant order.
constexpr std::array<LayoutInfo, 27> kLayouts{{
    {"Mono", "Mono", 1, {C}},
    {"Stereo", "Stereo", 2, {L, R}},
    {"Lcr", "LCR", 3, {L, R, C}},
    {"Quad", "Quad", 4, {L, R, Ls, Rs}},
    {"Lcrs", "LCRS", 4, {L, R, C, Cs}},
    {"Surround50", "5.0", 5, {L, R, C, Ls, Rs}},
    {"Surround51", "5.1", 6, {L, R, C, LFE, Ls, Rs}},
    {"Surround60", "6.0", 6, {L, R, C, Ls, Rs, Cs}},
    {"Surround61", "6.1", 7, {L, R, C, LFE, Ls, Rs, Cs}},
    {"Sdds70", "7.0 SDDS", 7, {L, R, C, Ls, Rs, Lc, Rc}},
    {"Sdds71", "7.1 SDDS", 8, {L, R, C, LFE, Ls, Rs, Lc, Rc}},
    {"Surround70", "7.0", 7, {L, R, C, Lrs, Rrs, Lss, Rss}},
    {"Surround71", "7.1", 8, {L, R, C, LFE, Lrs, Rrs, Lss, Rss}},
    {"Atmos702", "7.0.2", 9, {L, R, C, Lrs, Rrs, Lss, Rss, Ltm, Rtm}},
    {"Atmos712", "7.1.2", 10, {L, R, C, LFE, Lrs, Rrs, Lss, Rss, Ltm, Rtm}},
    {"Atmos502", "5.0.2", 7, {L, R, C, Ls, Rs, Ltm, Rtm}},
    {"Atmos512", "5.1.2", 8, {L, R, C, LFE, Ls, Rs, Ltm, Rtm}},
    {"Atmos504", "5.0.4", 9, {L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos514", "5.1.4", 10, {L, R, C, LFE, Ls, Rs, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos704", "7.0.4", 11, {L, R, C, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos714", "7.1.4", 12, {L, R, C, LFE, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos706", "7.0.6", 13, {L, R, C, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm}},
    {"Atmos716", "7.1.6", 14, {L, R, C, LFE, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm}},
    {"Atmos904", "9.0.4", 13, {L, R, C, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos914", "9.1.4", 14, {L, R, C, LFE, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr}},
    {"Atmos906", "9.0.6", 15, {L, R, C, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm}},
    {"Atmos916", "9.1.6", 16, {L, R, C, LFE, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm}},
}};

// Indexed by order minus 1.
constexpr std::array<std::string_view, 7> kAmbisonicLabels{
    "1st Order Ambisonics", "2nd Order Ambisonics", "3rd Order Ambisonics", "4th Order Ambisonics",
    "5th Order Ambisonics", "6th Order Ambisonics", "7th Order Ambisonics",
};

// The lookup is unchecked, so callers must rule out Ambisonics before they come here.
const LayoutInfo& info(Layout layout) { return kLayouts[static_cast<std::size_t>(layout)]; }

// k of the k x k ambisonic channels: order 0 counts as first order and every
// order above 7 as seventh.
std::uint32_t ambisonic_side(std::uint8_t order) {
  if (order == 0) return 2;
  // Order n has (n + 1) squared channels: order 3 gives a side of 4 and so 16 channels.
  if (order <= 6) return order + 1u;
  return 8;
}

// Decodes the code point at `pos` (UTF-8); returns its byte length, or 0 for
// an invalid sequence.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
  // `pos` must lie inside `s`. The unsigned cast keeps bytes from 0x80 up from turning negative
  // where char is signed.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(pos);
  // The high bits of the lead byte give the length; a continuation byte in lead position matches
  // no pattern and gives 0.
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits. For C2 A0 the lead leaves 2, and (2 << 6) | 0x20 is
    // 0xA0, the no-break space.
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
  for (;;) {
    char32_t cp = 0;
    if (s.empty()) return s;
    std::size_t len = decode(s, 0, cp);
    // Invalid bytes end the trimming and stay in the text; `cp` is not meaningful when the length
    // is 0.
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  for (;;) {
    if (s.empty()) return s;
    // Step back to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = decode(s, start, cp);
    // The sequence must reach exactly to the end, or the tail is malformed and stays. With "5.1"
    // followed by C2 A0, `start` lands on C2, the length is 2 and both bytes go.
    if (len != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string ChannelFormat::label() const {
  if (is_ambisonics()) return std::string(kAmbisonicLabels[order >= 1 && order <= 6 ? order - 1 : 6]);
  return std::string(info(layout).label);
}

std::optional<ChannelFormat> ChannelFormat::parse(std::string_view text) {
  // The text is matched against labels, not row names: "7.1 SDDS" is a candidate here, while
  // "Sdds71" belongs to layout_from_name.
  std::string_view t = trim(text);
  // Candidates in the order the labels were introduced: layouts 0-14, the
  // ambisonic orders 1-7, then layouts 15-26.
  for (std::size_t i = 0; i <= 14; ++i)
    if (equals_ascii_ci(t, kLayouts[i].label)) return ChannelFormat(static_cast<Layout>(i));
  for (std::size_t n = 1; n <= 7; ++n)
    if (equals_ascii_ci(t, kAmbisonicLabels[n - 1])) return ambisonics(static_cast<std::uint8_t>(n));
  for (std::size_t i = 15; i < kLayouts.size(); ++i)
    if (equals_ascii_ci(t, kLayouts[i].label)) return ChannelFormat(static_cast<Layout>(i));
  return std::nullopt;
}

std::uint32_t ChannelFormat::channels() const {
  if (is_ambisonics()) {
    std::uint32_t k = ambisonic_side(order);
    return k * k;
  }
  return info(layout).count;
}

std::string ChannelFormat::channel_label(std::size_t index) const {
  if (is_ambisonics()) {
    static constexpr std::array<std::string_view, 4> kFirst{"W", "Y", "Z", "X"};
    if (index < kFirst.size()) return std::string(kFirst[index]);
    // Past the four lettered channels the label is the one-based number, so index 4 gives "5".
    return std::to_string(index + 1);
  }
  const LayoutInfo& li = info(layout);
  if (index < li.count) return std::string(kSpeakers[li.speakers[index]].name);
  // An index beyond the layout also gets a number instead of an error: index 2 in Stereo gives
  // "3".
  return std::to_string(index + 1);
}

std::uint32_t ChannelFormat::wave_channel_mask() const {
  // Ambisonic channels are not tied to speaker positions, so no bit is set.
  if (is_ambisonics()) return 0;
  const LayoutInfo& li = info(layout);
  // The whole row is searched before any bit is set, because the treatment of Ltm and Rtm depends
  // on whether Ltf occurs anywhere in it.
  bool has_top_front = false;
  for (std::size_t i = 0; i < li.count; ++i) has_top_front = has_top_front || li.speakers[i] == Ltf;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < li.count; ++i) {
    Speaker s = li.speakers[i];
    // Both top pairs map to the same bits, so the mask can have fewer bits than there are
    // channels: 7.0.6 has 13 channels but 11 bits. In 7.1.2, which has no Ltf, Ltm and Rtm do
    // count and the mask is 0x563F.
    if ((s == Ltm || s == Rtm) && has_top_front) continue;
    mask |= kSpeakers[s].bit;
  }
  return mask;
}

ChannelFormat ChannelFormat::from_channel_count(std::uint64_t count) {
  switch (count) {
    case 0:
    case 1: return Layout::Mono;
    case 2: return Layout::Stereo;
    case 3: return Layout::Lcr;
    case 4: return Layout::Quad;
    case 5: return Layout::Surround50;
    case 6: return Layout::Surround51;
    case 7: return Layout::Surround70;
    case 8: return Layout::Surround71;
    // Counts above 8 fall back to Stereo, so channels() of the result need not equal `count`.
    default: return Layout::Stereo;
  }
}

std::string_view ChannelFormat::layout_name(Layout layout) {
  // Must come before the table lookup, as this variant has no row.
  if (layout == Layout::Ambisonics) return "Ambisonics";
  return info(layout).name;
}

std::optional<ChannelFormat::Layout> ChannelFormat::layout_from_name(std::string_view name) {
  // The row number is the enum value, so reordering the table would change what each name yields.
  for (std::size_t i = 0; i < kLayouts.size(); ++i)
    if (kLayouts[i].name == name) return static_cast<Layout>(i);
  if (name == "Ambisonics") return Layout::Ambisonics;
  return std::nullopt;
}

}  // namespace ostrel::model
