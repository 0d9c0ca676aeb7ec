#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::engine {

// Why a stored media location was refused.
enum class PathRefusal { OtherComputer, Device, NotFilePath, NotValid };

std::string_view refusal_text(PathRefusal r);

// Turns a media location stored in a session file into an absolute path.
// Relative locations resolve against the folder of `base` (the session file);
// "/" and "\" both separate, so sessions written on Windows still find their
// "Audio Files\..." media. `file:` links on this computer are accepted;
// network shares, drive letters, other link schemes, control characters and
// climbing above the root are refused. Purely textual: nothing is opened.
tl::expected<std::filesystem::path, std::string> resolve_media_path(std::string_view stored,
                                                                    const std::filesystem::path& base);

// The same without the absolute-path requirement and without making `base`
// absolute first.
tl::expected<std::filesystem::path, PathRefusal> resolve_media_link(std::string_view stored,
                                                                    const std::filesystem::path& base);

// Whether a name denotes a Windows device (CON, PRN, AUX, NUL, COM1..9, LPT1..9,
// CONIN$, CONOUT$, also with superscript digits), ignoring what follows the
// first "." or ":" and trailing blanks. Used to word refusals of links such as
// "CON:"; such names are ordinary file names on this system.
bool is_reserved_device_name(std::string_view name);

}  // namespace ostrel::engine
