/*
 * Checks made before an export: that the target is not a file the open session uses, and that the
 * material is not too long.
 */
#include "ostrel/engine/export_checks.hpp"

#include <fmt/format.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/media_path.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

// Where relative media paths of the session resolve from; none for a
// session that never had a file.
std::optional<fs::path> media_base(const Engine& engine) {
  // The session's own file wins over its base folder. The folder gets a file name appended because
  // the base is a session file's path.
  if (engine.session_path()) return *engine.session_path();
  if (const auto& dir = engine.session().base_dir) return *dir / "session.ostp";
  return std::nullopt;
}

bool plays(std::string_view stored, const std::optional<fs::path>& base, const fs::path& target) {
  if (stored.empty()) return false;
  const fs::path as_stored(stored);
  // A relative path without a base cannot be located, so it matches nothing. For an absolute one
  // the root path below merely fills the argument.
  if (!base && !as_stored.is_absolute()) return false;
  auto resolved = resolve_media_path(stored, base ? *base : fs::path("/session.ostp"));
  return resolved && same_file_path(*resolved, target);
}

}  // namespace

tl::expected<void, CommandError> refuse_file_in_use(const Engine& engine, const fs::path& target) {
  const auto base = media_base(engine);
  bool used = engine.session_path() && same_file_path(*engine.session_path(), target);
  const model::Session& s = engine.session();
  for (const auto& source : s.sources) used = used || plays(source.path, base, target);
  for (const auto& video : s.videos) used = used || plays(video.path, base, target);
  if (!used) return {};
  return tl::unexpected(CommandError::failed(fmt::format("{}: the open session uses this file", display_path(target))));
}

tl::expected<void, CommandError> check_too_long(std::uint32_t sample_rate, std::string_view command,
                                                std::string_view name, std::string_view verb, std::int64_t length,
                                                std::int64_t limit) {
  // A negative limit means no limit, and a length equal to the limit passes.
  if (limit < 0 || length <= limit) return {};
  // A limit of 480000 at 48000 reads "at most 10 s"; a rate of 0 counts as 1 to avoid dividing by
  // zero.
  const double seconds = static_cast<double>(limit) / static_cast<double>(sample_rate == 0 ? 1 : sample_rate);
  return tl::unexpected(CommandError::bad_params(
      std::string(command), fmt::format("`{}` is too long to {} (at most {:.0f} s)", name, verb, seconds)));
}

}  // namespace ostrel::engine
