/*
 * Finds plug-in paths by recursive directory listing, then picks the library file inside one of
 * them. A search goes root by root into one shared result list and one shared entry budget, and is
 * then sorted, freed of duplicates and cut to size. Ordering and equality both rest on the same
 * split of a path into components, so sorting brings duplicates side by side. File system queries
 * take an error code instead of throwing, and a failed one counts as "nothing there".
 */
#include "ostrel/plugin_files/plugin_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ostrel::plugin_files {

namespace fs = std::filesystem;

namespace {

// The components that decide path equality and order: a leading "/" for an
// absolute path, then every part that is neither empty nor ".".
std::vector<std::string> components(const fs::path& path) {
  // "/a/./b/" gives "/", "a", "b". A ".." stays a component of its own, and links are not
  // resolved, so two spellings through a link remain different paths.
  const std::string& text = path.native();
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // The bound includes size() so that the part after the last separator is handled too; with no
  // separator left, end becomes size() and start moves past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// The last component as written, ignoring trailing separators.
std::string last_component(const fs::path& path) {
  // A bundle folder may be written "Gain.clap/", for which filename() would be empty. The size
  // check keeps a bare "/" from being emptied; its last component then comes out as "".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Working on unsigned char leaves bytes from 0x80 up unchanged, and the range test does not
    // depend on the locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Gives no value for a missing path, a dangling link or a failed query, so callers need a single
// test. Because links are followed, a link to a folder reports as a directory and the walk enters
// it.
std::optional<fs::file_status> status_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);  // follows links
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return std::nullopt;
  return st;
}

bool is_regular(const fs::path& path) {
  auto st = status_of(path);
  return st && st->type() == fs::file_type::regular;
}

// Chosen by the target this program is compiled for.
constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64-linux";
#elif defined(__aarch64__)
    "aarch64-linux";
#elif defined(__i386__)
    "i386-linux";
#else
    "unknown-linux";
#endif

}  // namespace

fs::path clap_bundle_code_folder() { return fs::path("Contents") / std::string(kArchitecture); }

std::vector<fs::path> split_path_list(std::string_view list) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  // ":/opt/a::rel/b:" yields "/opt/a" and "rel/b": where end equals start the part is empty and is
  // skipped, at the front, in the middle and at the end.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(std::string(list.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<fs::path> clap_search_paths() {
  std::vector<fs::path> out;
  // An empty HOME would make ~/.clap a folder relative to wherever the
  // program runs: libraries there are not searched.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') out.push_back(fs::path(home) / ".clap");
  out.emplace_back("/usr/lib/clap");
  out.emplace_back("/usr/local/lib/clap");
  if (const char* list = std::getenv("CLAP_PATH"); list != nullptr) {
    for (auto& p : split_path_list(list)) out.push_back(std::move(p));
  }
  return out;
}

bool is_plugin_path(const fs::path& path, std::string_view extension) {
  const std::string name = last_component(path);
  // The last dot counts, so "a..clap" qualifies and "Gain.clap.so" does not. This looks at the
  // name alone; whether the path exists is for the caller to check.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_iequal(std::string_view(name).substr(dot + 1), extension);
}

// Comparing components differs from comparing whole strings: "a/z" sorts before "a.b" because "a"
// is less than "a.b", although the byte '.' is less than '/'.
bool path_less(const fs::path& a, const fs::path& b) { return components(a) < components(b); }

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

void walk_plugin_folder(const fs::path& folder, std::string_view extension, unsigned depth,
                        std::vector<fs::path>& found, std::size_t& budget) {
  // Folders at depth 8 are still listed and those at depth 9 are not, which also ends a walk
  // caught in a link loop.
  if (depth > kMaxDepth || found.size() >= kMaxPaths) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Tested before each entry because a nested call may have used up the budget or filled the
    // list.
    if (budget == 0 || found.size() >= kMaxPaths) return;
    // Charged before the entry is looked at, so unreadable entries and dangling links cost budget
    // as well.
    --budget;
    const fs::path entry = it->path();
    const auto st = status_of(entry);
    if (!st) continue;
    // The name is tested before the type, so a bundle folder is recorded as one path and not
    // entered.
    if (is_plugin_path(entry, extension)) {
      found.push_back(entry);
    } else if (st->type() == fs::file_type::directory) {
      walk_plugin_folder(entry, extension, depth + 1, found, budget);
    }
  }
}

std::vector<fs::path> find_plugin_files(const std::vector<fs::path>& roots, std::string_view extension) {
  std::vector<fs::path> found;
  std::size_t budget = kEntryBudget;
  for (const auto& root : roots) {
    // Taken without touching the budget, so such a root is found even after earlier roots have
    // spent it. A missing one falls through to the walk, which cannot open it and adds nothing.
    if (is_plugin_path(root, extension) && status_of(root)) {
      found.push_back(root);
      continue;
    }
    walk_plugin_folder(root, extension, 0, found, budget);
  }
  // unique drops neighbours only, so the sort must come first. Being stable, it keeps equal paths
  // in root order, and the spelling from the earliest root survives.
  std::stable_sort(found.begin(), found.end(), path_less);
  found.erase(std::unique(found.begin(), found.end(), same_path), found.end());
  // The walk stops at the limit by itself, but roots that are plug-in paths are added without that
  // check.
  if (found.size() > kMaxPaths) found.resize(kMaxPaths);
  return found;
}

std::optional<fs::path> clap_library_file(const fs::path& path) {
  const auto st = status_of(path);
  if (!st) return std::nullopt;
  if (st->type() == fs::file_type::regular) return path;
  if (st->type() != fs::file_type::directory) return std::nullopt;
  const fs::path code = path / clap_bundle_code_folder();
  // Going through last_component makes "Named.clap/" give the stem "Named"; the stem of the path
  // as written would be empty.
  const fs::path stem = fs::path(last_component(path)).stem();
  if (!stem.empty() && is_regular(code / stem)) return code / stem;

  std::error_code ec;
  fs::directory_iterator it(code, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  // Subfolders do not count toward the limit. Which files are considered depends on the listing
  // order when there are more than the limit.
  for (; it != fs::directory_iterator() && files.size() < kMaxBundleFiles; it.increment(ec)) {
    if (is_regular(it->path())) files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  // The candidates share one folder, so the file name decides: "Beta.so" comes before "alpha.so"
  // because 'B' is 66 and 'a' is 97.
  return *std::min_element(files.begin(), files.end(), path_less);
}

}  // namespace ostrel::plugin_files
