// Channel layouts of tracks, buses and output paths: 27 fixed layouts from
// mono to 9.1.6, and ambisonics of a given order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::model {

struct ChannelFormat {
  // The variant names are also the names written in session files.
  enum class Layout : std::uint8_t {
    Mono, Stereo, Lcr, Quad, Lcrs, Surround50, Surround51, Surround60, Surround61,
    Sdds70, Sdds71, Surround70, Surround71, Atmos702, Atmos712, Atmos502, Atmos512,
    Atmos504, Atmos514, Atmos704, Atmos714, Atmos706, Atmos716, Atmos904, Atmos914,
    Atmos906, Atmos916, Ambisonics,
  };
  static constexpr std::size_t kLayoutCount = 28;

  Layout layout = Layout::Mono;
  // Ambisonic order; meaningless (and ignored by equality) for other layouts.
  std::uint8_t order = 0;

  constexpr ChannelFormat() = default;
  constexpr ChannelFormat(Layout l) : layout(l) {}  // NOLINT: a layout is a format
  static constexpr ChannelFormat ambisonics(std::uint8_t order) {
    ChannelFormat f(Layout::Ambisonics);
    f.order = order;
    return f;
  }

  constexpr bool is_ambisonics() const { return layout == Layout::Ambisonics; }

  // Display label: "Mono", "5.1", "7.1 SDDS", "3rd Order Ambisonics" ...
  std::string label() const;
  // A format from its label (trimmed, ASCII letters in any case), or none.
  static std::optional<ChannelFormat> parse(std::string_view text);
  // Channel count, 1..64.
  std::uint32_t channels() const;
  // Speaker name of a channel ("L", "LFE", "W"...), else the 1-based number.
  std::string channel_label(std::size_t index) const;
  // Speaker-position mask of the WAVE extensible header; 0 for ambisonics.
  std::uint32_t wave_channel_mask() const;
  // The format a source of this many channels plays in.
  static ChannelFormat from_channel_count(std::uint64_t count);

  // The variant's name as written in files ("Surround51", "Ambisonics").
  static std::string_view layout_name(Layout layout);
  // The layout named exactly (case-sensitive) by `name`, if any.
  static std::optional<Layout> layout_from_name(std::string_view name);

  friend constexpr bool operator==(const ChannelFormat& a, const ChannelFormat& b) {
    return a.layout == b.layout && (!a.is_ambisonics() || a.order == b.order);
  }
};

}  // namespace ostrel::model
