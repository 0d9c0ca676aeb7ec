#pragma once
// Checks that exports run before they write: exports replace existing files
// without asking, but never a file the open session depends on (its own
// session file, or a file one of its audio sources or movies plays); renders
// stay within their sample budget.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;

// Failed "{}: the open session uses this file" (the target as given) when
// writing `target` would replace such a file.
tl::expected<void, CommandError> refuse_file_in_use(const Engine& engine, const std::filesystem::path& target);

// Bad parameters of `command`, "`{name}` is too long to {verb} (at most {}
// s)" with the limit in whole seconds at the session rate, when `length`
// exceeds `limit`; a negative limit always passes.
tl::expected<void, CommandError> check_too_long(std::uint32_t sample_rate, std::string_view command,
                                                std::string_view name, std::string_view verb, std::int64_t length,
                                                std::int64_t limit);

}  // namespace ostrel::engine
