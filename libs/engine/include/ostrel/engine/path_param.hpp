#pragma once
// Paths in command parameters and answers. Every command that takes a path
// reads it here and every answer that gives one writes it here, so a path
// an answer gives is a path a request may pass: a name that is not UTF-8
// travels in the stored form of ostrel/platform/stored_path.hpp
// ("path-bytes:/home/u/caf%E9 Mix/Song.ostp") and means its bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// The path a parameter text names. An empty text names no file: it is
// refused with the file check's own "path is empty" before anything opens
// or makes it.
tl::expected<std::filesystem::path, CommandError> path_from_param_text(std::string_view text);

// The path under `key`: none when the key does not hold a text.
tl::expected<std::optional<std::filesystem::path>, CommandError> path_param(const Json& params,
                                                                            std::string_view key);

// The same for a path the command needs: without one it fails for `command`
// with "`{key}` required".
tl::expected<std::filesystem::path, CommandError> required_path_param(std::string_view command,
                                                                      const Json& params,
                                                                      std::string_view key = "path");

// The same for a command that names a file the user must choose: a text of
// white space alone (any length, none of it cut) fails as a missing one.
tl::expected<std::filesystem::path, CommandError> required_nonblank_path_param(std::string_view command,
                                                                               const Json& params,
                                                                               std::string_view key = "path");

// Every text of the array under `key` (other members are passed over), each
// read as a path.
tl::expected<std::vector<std::filesystem::path>, CommandError> path_list_param(const Json& params,
                                                                               std::string_view key);

// The text an answer gives for `path`: the form a parameter reads back.
std::string path_answer(const std::filesystem::path& path);

}  // namespace ostrel::engine
