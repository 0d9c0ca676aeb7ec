#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::platform {

// The running executable's absolute path, when the system can tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace ostrel::platform
