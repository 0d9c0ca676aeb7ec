#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Replaces `target` with `contents` so that a reader sees either the old file
// or the whole new one, never a mix: the text goes to an exclusively created
// temporary file beside the target, is flushed to disk, renamed over the
// target, and the folder is flushed. On failure the target is untouched and
// the error is the user's message ("... (os error N)").
tl::expected<void, std::string> atomic_replace(const std::filesystem::path& target,
                                               std::string_view contents);

}  // namespace ostrel::platform
