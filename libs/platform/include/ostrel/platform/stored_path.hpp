#pragma once
// Paths the program stores as text: media paths in session files and
// autosave copies, an autosave's `origin`, the recent-sessions list. These
// files are UTF-8 (JSON), while a file name on this system is any bytes.
//
// A path whose bytes are valid UTF-8 is stored as it is, as it always was,
// so every file written before reads the same. A path whose bytes are not
// (a folder named in Latin-1, "caf\xE9 Mix") is stored as the prefix
// "path-bytes:" followed by its bytes, where each byte that is not part of
// a valid UTF-8 sequence, and each "%", is written as "%" and two upper-case
// hex digits ("path-bytes:/home/u/caf%E9 Mix/Song.ostp"). That text is
// valid UTF-8 and reads back to the very same bytes. No stored path of the
// first kind starts with the prefix: a media path that looks like a link of
// another scheme is refused, and the other stored paths are absolute; a
// UTF-8 path that does start with it is stored in the second form too.
//
// On screen a path is shown with U+FFFD in place of what is not UTF-8
// (`lossy_utf8` of its bytes), never in the stored form.
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::platform {

inline constexpr std::string_view kStoredPathBytesPrefix = "path-bytes:";

// The stored text of `path`.
std::string stored_path_text(std::string_view bytes);
inline std::string stored_path_text(const std::string& bytes) { return stored_path_text(std::string_view(bytes)); }
inline std::string stored_path_text(const std::filesystem::path& path) { return stored_path_text(path.native()); }

// The path a stored text names: the bytes it was made from for the second
// form, the text itself otherwise.
std::filesystem::path path_from_stored_text(std::string_view text);

// The stored text as it is shown: its path's bytes with U+FFFD in place of
// what is not UTF-8.
std::string shown_stored_path(std::string_view text);

}  // namespace ostrel::platform
