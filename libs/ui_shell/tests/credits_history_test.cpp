// The credits the build reads from the project's history: the generator run
// on a small repository, read back by the parser the program uses.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/credits.hpp"

namespace ostrel::ui_shell {
namespace credits_history_test {
namespace {

namespace fs = std::filesystem;
using ::ostrel::test::run;
using ::ostrel::test::shell_quote;
using ::ostrel::test::TempDir;

// Runs a git command in `repo` as the given author at a fixed UTC time.
void git_as(const fs::path& repo, const std::string& name, const std::string& email, const std::string& when,
            const std::string& args) {
  // Author and committer get the same name, address and date, so the commits do not depend on the
  // git settings of the machine. `args` goes into the shell line as it is, so a caller must quote
  // any part of it that has spaces.
  const std::string env = "GIT_AUTHOR_NAME=" + shell_quote(name) + " GIT_AUTHOR_EMAIL=" + shell_quote(email) +
                          " GIT_COMMITTER_NAME=" + shell_quote(name) + " GIT_COMMITTER_EMAIL=" + shell_quote(email) +
                          " GIT_AUTHOR_DATE=" + shell_quote(when) + " GIT_COMMITTER_DATE=" + shell_quote(when);
  auto r = run(env + " git -C " + shell_quote(repo.string()) + " " + args, true);
  // A fatal assertion leaves this helper only; the calling test goes on with its next git command.
  ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
}

// Runs the credits script on `repo`, has it write JSON to `out`, and parses that file. When
// parsing fails the failure is recorded and null comes back, so callers assert the pointer before
// they use it.
std::shared_ptr<const Credits> generate(const fs::path& repo, const fs::path& out) {
  auto r = run(shell_quote(OSTREL_PYTHON3) + " " + shell_quote(OSTREL_CREDITS_SCRIPT) + " --repo " +
                   shell_quote(repo.string()) + " --json " + shell_quote(out.string()),
               true);
  EXPECT_EQ(r.status, 0) << r.out;
  auto parsed = parse_credits(::ostrel::test::read_text(out));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : nullptr;
}

// The pointer leads into `c.contributors`, so it is valid only while that Credits object lives.
// Null means no row has the handle.
const Contributor* by_handle(const Credits& c, std::string_view handle) {
  for (const auto& row : c.contributors)
    if (row.handle == handle) return &row;
  return nullptr;
}

TEST(CreditsHistory, EveryColumnFromASmallRepository) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run("git init -q -b main " + shell_quote(repo.string())).status, 0);
  // The lookup below expects the handle "ada", the part of this address between "+" and "@".
  const std::string ada = "Ada Lovelace", ada_mail = "12345+ada@users.noreply.github.com";
  const std::string bo = "bo", bo_mail = "bo@example.org";

  ::ostrel::test::write_text(repo / "a.txt", "one\ntwo\nthree\n");
  git_as(repo, ada, ada_mail, "2024-01-02T03:04:05Z", "add a.txt");
  git_as(repo, ada, ada_mail, "2024-01-02T03:04:05Z", "commit -q -m first");

  // A binary file added on a branch, and a text change with a model trailer.
  git_as(repo, bo, bo_mail, "2024-02-01T10:00:00Z", "checkout -q -b feature");
  ::ostrel::test::write_bytes(repo / "logo.bin", ::ostrel::test::Bytes{0x00, 0x01, 0xFF, 0x00, 0x10});
  ::ostrel::test::write_text(repo / "a.txt", "one\n2\nthree\nfour\n");
  // Against the first commit, "two" became "2" and "four" is new: two lines added, one deleted.
  git_as(repo, bo, bo_mail, "2024-02-01T10:00:00Z", "add a.txt logo.bin");
  // The +02:00 offset makes this 08:00 UTC. The second -m starts a new paragraph, which puts the
  // Model line at the end of the message as a trailer.
  git_as(repo, bo, bo_mail, "2024-02-01T10:00:00+02:00",
         "commit -q -m feature -m " + shell_quote("Model: Acme / Writer / 2.1"));
  git_as(repo, ada, ada_mail, "2024-03-01T12:00:00Z", "checkout -q main");
  // main has not moved since the branch began, so without --no-ff git would fast-forward and leave
  // no merge commit to count.
  git_as(repo, ada, ada_mail, "2024-03-01T12:00:00Z", "merge -q --no-ff -m merged feature");
  // The binary file goes again.
  git_as(repo, ada, ada_mail, "2024-04-05T06:07:08Z", "rm -q logo.bin");
  git_as(repo, ada, ada_mail, "2024-04-05T06:07:08Z", "commit -q -m gone");

  auto credits = generate(repo, tmp.path() / "credits.json");
  ASSERT_TRUE(credits);
  // first, feature, merged and gone: the total includes the merge, though the two contributors'
  // own commits add up to three.
  EXPECT_EQ(credits->total_commits, 4u);
  ASSERT_EQ(credits->contributors.size(), 2u);

  const Contributor* a = by_handle(*credits, "ada");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->first, "2024-01-02T03:04:05Z");
  EXPECT_EQ(a->last, "2024-04-05T06:07:08Z");  // the merge is not one of her commits
  EXPECT_EQ(a->display_name, std::optional<std::string_view>("Ada Lovelace"));
  EXPECT_EQ(a->full_name, std::optional<std::string_view>("Ada Lovelace"));
  EXPECT_EQ(a->prs, 0u);
  EXPECT_EQ(a->commits, 2u);
  // The three lines of the first commit; the branch's lines are not credited again through the
  // merge.
  EXPECT_EQ(a->lines_added, 3u);
  EXPECT_EQ(a->lines_deleted, 0u);
  EXPECT_EQ(a->assets_added, 0u);
  // Removing logo.bin counts as an asset, which is why the deleted lines above stay at zero.
  EXPECT_EQ(a->assets_removed, 1u);

  const Contributor* b = by_handle(*credits, "bo");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->first, "2024-02-01T08:00:00Z");  // written in UTC
  EXPECT_EQ(b->last, "2024-02-01T08:00:00Z");
  EXPECT_EQ(b->display_name, std::optional<std::string_view>("bo"));
  EXPECT_EQ(b->full_name, std::nullopt);  // a one-word name is not a full name
  EXPECT_EQ(b->prs, 1u);                  // the merge brought in her branch
  EXPECT_EQ(b->commits, 1u);
  EXPECT_EQ(b->lines_added, 2u);
  EXPECT_EQ(b->lines_deleted, 1u);
  EXPECT_EQ(b->assets_added, 1u);
  EXPECT_EQ(b->assets_removed, 0u);

  // Only the feature commit carries a Model trailer. Its value splits at the slashes into company,
  // model and version, and the line counts match that commit's.
  ASSERT_EQ(credits->models.size(), 1u);
  const ModelCredit& m = credits->models[0];
  EXPECT_EQ(m.company, "Acme");
  EXPECT_EQ(m.model, "Writer");
  EXPECT_EQ(m.version, "2.1");
  EXPECT_EQ(m.commits, 1u);
  EXPECT_EQ(m.lines_added, 2u);
  EXPECT_EQ(m.lines_removed, 1u);
}

// A folder without a repository is no error: the script must still exit with 0 and write a file
// that parses.
TEST(CreditsHistory, OutsideACheckoutTheTablesAreEmpty) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  auto credits = generate(tmp.path() / "plain", tmp.path() / "credits.json");
  ASSERT_TRUE(credits);
  EXPECT_TRUE(credits->contributors.empty());
  EXPECT_TRUE(credits->models.empty());
  EXPECT_EQ(credits->total_commits, 0u);
}

// The copy the program was built from carries this repository's own rows.
TEST(CreditsHistory, TheBuildCarriesTheCheckoutsHistory) {
  // The first step drops the script's file name and the other three climb from its folder to the
  // root of the source tree.
  const fs::path source = fs::path(OSTREL_CREDITS_SCRIPT).parent_path().parent_path().parent_path().parent_path();
  // When git finds no work tree here, the built-in tables are expected to be empty instead.
  if (run("git -C " + shell_quote(source.string()) + " rev-parse --show-toplevel").status != 0) {
    EXPECT_TRUE(built_in_credits().contributors.empty());
    return;
  }
  EXPECT_FALSE(built_in_credits().contributors.empty());
  EXPECT_GT(built_in_credits().total_commits, 0u);
}

// Text that is not JSON and a top-level array are errors, but an empty object parses, with missing
// contributors read as an empty table.
TEST(CreditsHistory, MalformedTablesAreRefused) {
  EXPECT_FALSE(parse_credits("not json").has_value());
  EXPECT_FALSE(parse_credits("[]").has_value());
  auto empty = parse_credits("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->contributors.empty());
}

}  // namespace
}  // namespace credits_history_test
}  // namespace ostrel::ui_shell
