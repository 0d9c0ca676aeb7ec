#pragma once
// The clip list panel's rows: the session's sources, then the clips of every
// track's active playlist, each with its label, colour and selected state,
// and the search that narrows them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::ui_shell {

// A source (index into the sources) or a clip (track index, index in the
// track's active playlist).
struct ClipListRef {
  enum class Kind : std::uint8_t { Clip, Source };
  Kind kind = Kind::Source;
  std::size_t index = 0;  // source index, or track index for a clip
  std::size_t clip = 0;   // clip index within the active playlist
  static ClipListRef source(std::size_t i) { return {Kind::Source, i, 0}; }
  static ClipListRef clip_at(std::size_t track, std::size_t clip) { return {Kind::Clip, track, clip}; }
  bool operator==(const ClipListRef&) const = default;
};

struct ClipListRow {
  std::string label;
  std::uint64_t id = 0;
  ClipListRef::Kind kind = ClipListRef::Kind::Source;
  model::Rgb color;
  bool selected = false;
  bool operator==(const ClipListRow&) const = default;
};

// "{name} ({channels}ch)".
std::string source_list_label(const model::Source& source);
// None when the reference points outside the session.
std::optional<ClipListRow> clip_list_row(const model::Session& session, const ClipListRef& ref);
// The search text is lower-cased once by the caller; empty passes everything.
// (Sources pass by `audio_file_matches`.)
bool clip_list_clip_matches(std::string_view lowered_search, const model::Clip& clip);
// The rows that pass: sources in session order, then track by track the
// clips of each active playlist.
std::vector<ClipListRef> clip_list_matches(const model::Session& session, std::string_view lowered_search);

}  // namespace ostrel::ui_shell
