/*
 * Turns path text from command parameters into filesystem paths. Each reader ends in the same text
 * conversion, which refuses empty text, and differs in how it treats a value that is absent, blank
 * or one of a list. Paths go back out through the platform's stored-text form.
 */
#include "ostrel/engine/path_param.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/timebase/text.hpp"

namespace ostrel::engine {

tl::expected<std::filesystem::path, CommandError> path_from_param_text(std::string_view text) {
  if (text.empty()) return tl::unexpected(CommandError::failed(fmt::format("{}path is empty", kPathRejected)));
  return platform::path_from_stored_text(text);
}

// There are three outcomes: an error for text that was refused, an empty optional when there is no
// text, and a path. `map` runs its function only on success, so an error passes through untouched.
tl::expected<std::optional<std::filesystem::path>, CommandError> path_param(const Json& params,
                                                                            std::string_view key) {
  const auto text = param_str(params, key);
  if (!text) return std::optional<std::filesystem::path>();
  return path_from_param_text(*text).map([](std::filesystem::path p) { return std::optional(std::move(p)); });
}

tl::expected<std::filesystem::path, CommandError> required_path_param(std::string_view command,
                                                                      const Json& params, std::string_view key) {
  auto path = path_param(params, key);
  if (!path) return tl::unexpected(path.error());
  // The outer test above catches a refused path; this inner one catches a parameter that was not
  // given.
  if (!*path) return tl::unexpected(CommandError::bad_params(std::string(command), fmt::format("`{}` required", key)));
  return std::move(**path);
}

// Trimming serves only the test, so a path with spaces around it is passed on with them. "  " gets
// the `required` error, while "" goes on and gets the "path is empty" one.
tl::expected<std::filesystem::path, CommandError> required_nonblank_path_param(std::string_view command,
                                                                               const Json& params,
                                                                               std::string_view key) {
  // The text as given: an empty one is refused below like every command's.
  if (const auto text = param_str(params, key); text && !text->empty() && timebase::trim_unicode_whitespace(*text).empty())
    return tl::unexpected(CommandError::bad_params(std::string(command), fmt::format("`{}` required", key)));
  return required_path_param(command, params, key);
}

// A missing or non-array value gives an empty list, and items that are not strings are skipped. An
// empty string is stricter and fails the whole call: `[5, "a"]` gives one path, `["a", ""]` gives
// an error.
tl::expected<std::vector<std::filesystem::path>, CommandError> path_list_param(const Json& params,
                                                                               std::string_view key) {
  std::vector<std::filesystem::path> out;
  if (!params.is_object()) return out;
  const auto list = params.find(key);
  if (list == params.end() || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    auto path = path_from_param_text(item.get_ref<const std::string&>());
    if (!path) return tl::unexpected(path.error());
    out.push_back(std::move(*path));
  }
  return out;
}

std::string path_answer(const std::filesystem::path& path) { return platform::stored_path_text(path); }

}  // namespace ostrel::engine
