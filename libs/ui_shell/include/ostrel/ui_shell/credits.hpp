#pragma once
// The About window's credits: contributor and model tables built into the
// program, their orders and the texts shown with them.
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::ui_shell {

struct Contributor {
  std::string_view handle;
  std::string_view first;  // ISO 8601 UTC "2024-01-02T03:04:05Z", may be empty
  std::string_view last;
  std::optional<std::string_view> display_name;
  std::optional<std::string_view> full_name;
  std::uint64_t prs = 0;
  std::uint64_t commits = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_deleted = 0;
  std::uint64_t assets_added = 0;
  std::uint64_t assets_removed = 0;
};

// A model credited with work on the program.
struct ModelCredit {
  std::string_view company;
  std::string_view model;
  std::string_view version;
  std::uint64_t commits = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
};

// Both credit tables and the number of commits the shares are taken of. The
// rows' texts live in `texts`, so the tables stay where they were parsed.
struct Credits {
  std::vector<Contributor> contributors;
  std::vector<ModelCredit> models;
  std::uint64_t total_commits = 0;
  std::deque<std::string> texts;
  Credits() = default;
  Credits(const Credits&) = delete;
  Credits& operator=(const Credits&) = delete;
};

// Reads the tables the build made from the project's history (the JSON that
// libs/ui_shell/credits/credits_from_git.py writes).
tl::expected<std::shared_ptr<const Credits>, std::string> parse_credits(std::string_view json);
// The tables built into this copy (empty when it was built outside a
// checkout), parsed on first use.
const Credits& built_in_credits();
// Its contributors.
std::span<const Contributor> contributors();

// What the credits view shows, kept in the GUI memory for the run.
struct CreditsViewState {
  bool ascending = true;
  bool table = false;
  std::uint8_t name_key = 0;     // 0 username, 1 display name, 2 full name
  std::uint8_t sort_column = 8;  // first commit
};

// The contributors table's column headers; their sort names (the hover
// texts) are the credits sort choices.
inline constexpr std::string_view kCreditsShortLabels[10] = {
    "Name", "PRs", "Commits", "+LOC", "\u2212LOC", "\u0394LOC", "+Bin", "\u2212Bin", "First", "Last"};

// The profile page a contributor's name links to.
std::string contributor_profile_url(const Contributor& c);

// The name shown for the key: "@handle" when that name is absent.
std::string contributor_shown_name(const Contributor& c, std::uint8_t name_key);
std::weak_ordering compare_contributors(const Contributor& a, const Contributor& b, std::uint8_t name_key,
                                        std::uint8_t column);
// Names and dates start ascending, counts descending.
bool credits_column_starts_ascending(std::uint8_t column);
// The rows in the view's order (stable; ties by name, then handle).
std::vector<const Contributor*> sorted_contributors(std::span<const Contributor> rows, const CreditsViewState& state);
std::string contributor_summary(const Contributor& c);
std::string format_with_thousands(std::uint64_t n);
std::string format_signed_with_thousands(std::int64_t v);

// Draws the contributors part of the About window (needs a current GUI
// toolkit frame); its state lives in the toolkit's memory for the run. A
// click on a name hands its profile address to `open_url`.
using OpenUrl = std::function<void(const std::string&)>;
void credits_view_ui(const OpenUrl& open_url);
// The same over given rows (tests draw their own).
void credits_view_ui(std::span<const Contributor> rows, const OpenUrl& open_url);
// The Models tab: the grid "credits_models" with its header row, a row per
// model, and a line saying so when there are none.
void credits_models_grid_ui(std::span<const ModelCredit> rows, std::uint64_t total_commits);

}  // namespace ostrel::ui_shell
