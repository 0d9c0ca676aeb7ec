// Track presets: one track's strip and instrument written to a JSON file,
// and applied from such a file to tracks of the open session.
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/engine/track_preset.hpp"
#include "ostrel/json/writer.hpp"
#include "track_more_handlers.hpp"

namespace ostrel::engine::cmd {

namespace fs = std::filesystem;

// Writes one track's settings to a JSON file and applies such a file to tracks of the session.
// Saving turns the track into a JSON value and then text, which goes to disk through a temporary
// file. Loading runs the other way, from text to a JSON value to a preset, and touches the session
// only when every step has succeeded.
CommandResult track_save_preset(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.save_preset";
  auto path = required_nonblank_path_param(id, p);
  if (!path) return tl::unexpected(path.error());
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  // A preset describes one track, so only the first target is saved and the others are ignored.
  const model::Track* track = e.session().track_by_id(targets->front());
  if (!track) return refuse(id, "no track");

  const std::string text = json::to_pretty_text(track_preset_value(*track, e.session()));
  const fs::path& target = *path;
  fs::path temp = target;
  // Appended to the whole name, so "bass.json" is written as "bass.json.tmp" in the same folder,
  // which keeps the rename within one directory.
  temp += ".tmp";
  // Through a temporary file and a rename, so a failed save keeps the old preset.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = write_file_atomically(temp, target, bytes); !written) return tl::unexpected(written.error());
  return Json{{"path", path_answer(target)}, {"track", track->id}};
}

CommandResult track_load_preset(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.load_preset";
  auto path = required_path_param(id, p);
  if (!path) return tl::unexpected(path.error());
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto text = read_text_file_checked(*path);
  if (!text) return tl::unexpected(text.error());
  auto value = parse_json_text(*text);
  // Both the parse error and the preset reader use this form of the path to say which file failed.
  const std::string shown = display_path(*path);
  if (!value) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", shown, value.error().display())));
  auto preset = read_track_preset(*value, shown, e.session());
  if (!preset) return tl::unexpected(preset.error());

  // Reached only with a complete preset, so an unreadable or malformed file changes no track.
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) apply_track_preset(*track, *preset);
  }
  // Moved out last, once the preset has been applied to every target.
  for (auto& notice : preset->notices) e.notice(std::move(notice));
  return Json{{"tracks", *targets}};
}

}  // namespace ostrel::engine::cmd
