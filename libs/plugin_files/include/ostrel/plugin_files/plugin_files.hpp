#pragma once
// The plug-in files on disk: the CLAP search folders, the bounded walk that
// collects plug-in paths (".clap" or ".vst3", files or bundle folders) under
// a list of roots, and the library file inside a CLAP path. Nothing here
// opens or loads a plug-in, and nothing reports an error: missing or
// unreadable folders and entries are skipped.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::plugin_files {

// Limits of one search (one find_plugin_files call). They bound a walk over
// huge or looping trees (links are followed).
inline constexpr unsigned kMaxDepth = 8;                 // a root is depth 0
inline constexpr std::size_t kEntryBudget = 100000;      // entries examined over all roots
inline constexpr std::size_t kMaxPaths = 4096;           // paths kept
inline constexpr std::size_t kMaxBundleFiles = 64;       // files considered in a bundle's code folder

// The folder inside a CLAP bundle that holds its library: the platform's
// name, as VST3 bundles have it on Linux.
std::filesystem::path clap_bundle_code_folder();

// ~/.clap, /usr/lib/clap, /usr/local/lib/clap, then the parts of CLAP_PATH
// split at ':' (empty parts skipped), in that order. ~/.clap only when HOME
// is set and not empty. No folder's existence is tested.
std::vector<std::filesystem::path> clap_search_paths();

// The parts of a path list split at ':', empty parts skipped.
std::vector<std::filesystem::path> split_path_list(std::string_view list);

// True when the last component has an extension (a dot that is not its
// first character) equal to `extension` (4 bytes, ASCII case ignored).
bool is_plugin_path(const std::filesystem::path& path, std::string_view extension);

// The plug-in paths under the roots: a root that is itself a plug-in path and
// exists is taken as it is; other roots are walked. Sorted component by
// component (bytes), duplicates removed (repeated or trailing separators and
// "." components make no difference, letter case does), at most kMaxPaths.
std::vector<std::filesystem::path> find_plugin_files(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view extension);

// One step of the walk: appends the plug-in paths found in `folder` (at
// `depth` below its root) and lowers the shared budget by the entries
// examined. A plug-in path ends the descent there, file or folder.
void walk_plugin_folder(const std::filesystem::path& folder, std::string_view extension, unsigned depth,
                        std::vector<std::filesystem::path>& found, std::size_t& budget);

// The library file to load for a ".clap" path: the path itself when it is a
// regular file; for a bundle folder, <code folder>/<stem> when that is a
// regular file, else the first by path order of at most kMaxBundleFiles
// regular files listed in the code folder; else none.
std::optional<std::filesystem::path> clap_library_file(const std::filesystem::path& path);

// Path order of the walk: component by component, bytes compared.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Equal component by component, ignoring empty and "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrel::plugin_files
