/*
 * Checks the identity rules at two levels. Tables of hand-made values cover matching, name checks,
 * birth time arithmetic and the parsing of git's output, while the other tests use real folders,
 * links and repositories in temporary directories. Identities for the move tests are captured
 * before the folder is moved, as the search afterwards relies on a rename keeping the inode. Git
 * commands run through a shell helper that fails the test on a non-zero exit.
 */
#include "agents-plugin/workspace_store/project_identity/identity.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace identity_test {

namespace {

namespace fs = std::filesystem;
using project_identity::ProjectIdentity;

// An absent birth time or root commit is passed as {}.
ProjectIdentity pid_identity(std::uint64_t ino, std::uint64_t dev, std::optional<std::uint64_t> birth,
                             std::optional<std::string> root) {
  ProjectIdentity id;
  id.ino = ino;
  id.dev = workspace::DeviceNumber::captured(dev);
  id.birth_ns = birth;
  id.root_commit = std::move(root);
  return id;
}

// Runs a shell line in `dir`; fails the test when it does not exit 0.
void pid_sh(const fs::path& dir, const std::string& line) {
  const std::string full = "cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << line;
}

// A git repository with one commit in `dir`.
void pid_make_repo(const fs::path& dir, const std::string& file) {
  fs::create_directories(dir);
  // The branch name is fixed with -b because a later test checks out main by name, whatever
  // default git is configured with.
  pid_sh(dir, "git init -q -b main . && echo x > " + file + " && git add " + file +
                  " && git -c user.name=t -c user.email=t@example.com commit -q -m first");
}

// In `want`, false means matched with root commits compared, true means matched without comparing
// them, and an unexpected value is the mismatch word.
TEST(ProjectIdentityMatch, Table) {
  constexpr std::uint64_t I = 7, D = 3;
  struct Row {
    const char* what;
    ProjectIdentity stored, found;
    std::expected<bool, std::string_view> want;
  };
  // The rows pair up: a missing birth time is accepted on the same device but refused on another,
  // and differing births read as a birth mismatch on the same device but as an inode mismatch on
  // another.
  const Row rows[] = {
      {"all equal", pid_identity(I, D, 5, "r"), pid_identity(I, D, 5, "r"), false},
      {"stored birth absent", pid_identity(I, D, {}, "r"), pid_identity(I, D, 5, "r"), false},
      {"found root absent", pid_identity(I, D, 5, "r"), pid_identity(I, D, 5, {}), true},
      {"stored root absent", pid_identity(I, D, {}, {}), pid_identity(I, D, 5, "r"), true},
      {"other inode", pid_identity(I, D, 5, "r"), pid_identity(I + 1, D, 5, "r"),
       std::unexpected(project_identity::kInodeMismatch)},
      {"births differ", pid_identity(I, D, 5, "r"), pid_identity(I, D, 6, "r"),
       std::unexpected(project_identity::kBirthMismatch)},
      {"other device, equal births", pid_identity(I, D, 5, "r"), pid_identity(I, D + 1, 5, "r"), false},
      {"other device, one birth absent", pid_identity(I, D, {}, "r"), pid_identity(I, D + 1, 5, "r"),
       std::unexpected(project_identity::kInodeMismatch)},
      {"other device, births differ", pid_identity(I, D, 5, "r"), pid_identity(I, D + 1, 6, "r"),
       std::unexpected(project_identity::kInodeMismatch)},
      {"roots differ", pid_identity(I, D, 5, "a,b"), pid_identity(I, D, 5, "a"),
       std::unexpected(project_identity::kRootCommitMismatch)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(project_identity::match_identity(row.stored, row.found), row.want) << row.what;
  }
}

TEST(ProjectIdentityMatch, DevicesCompareAsSixtyFourBitPatterns) {
  // A 32-bit device number read sign-extended from the file names the same device.
  ProjectIdentity stored = pid_identity(1, 0, {}, {});
  // The bits are set directly here, while the identities it is compared with go through
  // captured(); equal 64-bit patterns must match whichever way they were made.
  stored.dev = workspace::DeviceNumber{0xffffffff80000001ull, true};
  EXPECT_TRUE(project_identity::match_identity(stored, pid_identity(1, 0xffffffff80000001ull, {}, {})).has_value());
  // The zero-extended form is another number, and with no birth times to fall back on the match is
  // refused.
  EXPECT_FALSE(project_identity::match_identity(stored, pid_identity(1, 0x80000001ull, {}, {})).has_value());
}

TEST(ProjectIdentityNames, Table) {
  const std::string long255(255, 'n');
  const std::string long256(256, 'n');
  struct Row {
    std::string name;
    std::expected<std::string, std::string> want;
  };
  // The "wide" row is wrapped in U+3000 and U+00A0, so trimming must cover Unicode spaces.
  // Trimming also comes before the other checks: " .. " is reserved, and 255 characters with a
  // space on each side, 257 bytes in all, are accepted. The row with a NUL needs its explicit
  // length 3, or the string would end after "a".
  const Row rows[] = {
      {"plain", std::string("plain")},
      {"  spaced name \t", std::string("spaced name")},
      {"\xe3\x80\x80wide\xc2\xa0", std::string("wide")},
      {"   ", std::unexpected(std::string("the name is empty"))},
      {"", std::unexpected(std::string("the name is empty"))},
      {".", std::unexpected(std::string("that name is reserved"))},
      {" .. ", std::unexpected(std::string("that name is reserved"))},
      {"a/b", std::unexpected(std::string("the name cannot contain '/'"))},
      {std::string("a\0b", 3), std::unexpected(std::string("the name cannot contain '/'"))},
      {long255, long255},
      {" " + long255 + " ", long255},
      {long256, std::unexpected(std::string("the name is too long"))},
  };
  for (const Row& row : rows) EXPECT_EQ(project_identity::validate_folder_name(row.name), row.want) << row.name;
  // Lengths count bytes: 85 three-byte characters fit, 86 do not.
  std::string wide;
  // Each character takes three bytes: 85 make exactly 255, and the one added below makes 258.
  for (int i = 0; i < 85; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(project_identity::validate_folder_name(wide), wide);
  wide += "\xe2\x82\xac";
  EXPECT_EQ(project_identity::validate_folder_name(wide), std::unexpected(std::string("the name is too long")));
}

TEST(ProjectIdentityBirth, Nanoseconds) {
  EXPECT_EQ(project_identity::birth_ns(0, 0), 0u);
  EXPECT_EQ(project_identity::birth_ns(2, 5), 2'000'000'005u);
  // This moment lies one nanosecond before the epoch; the negative seconds alone decide, and the
  // nanoseconds are not added to rescue it.
  EXPECT_EQ(project_identity::birth_ns(-1, 999'999'999), std::nullopt);
  // The largest 64-bit value exactly, reached without wrapping; the next line asks for one
  // nanosecond more and gets none.
  EXPECT_EQ(project_identity::birth_ns(18'446'744'073, 709'551'615), 18'446'744'073'709'551'615u);
  EXPECT_EQ(project_identity::birth_ns(18'446'744'073, 709'551'616), std::nullopt);
  EXPECT_EQ(project_identity::birth_ns(INT64_MAX, 0), std::nullopt);
}

TEST(ProjectIdentityRoots, LinesAreTrimmedSortedAndJoined) {
  // The carriage return and the inner spaces go, the blank line is dropped, and b, a, c come out
  // sorted.
  EXPECT_EQ(project_identity::root_commit_from_lines("b\r\n\n  a \nc"), "a,b,c");
  EXPECT_EQ(project_identity::root_commit_from_lines("abc\n"), "abc");
  // Lines of white space alone must give none rather than a present but empty string, which would
  // count as a root commit when identities are compared.
  EXPECT_EQ(project_identity::root_commit_from_lines(" \r\n\n"), std::nullopt);
}

TEST(ProjectIdentityRoots, RealRepositories) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  pid_make_repo(repo, "a.txt");
  const auto one = project_identity::root_commit(repo);
  ASSERT_TRUE(one.has_value());
  // A SHA-1 commit name in hexadecimal has 40 digits.
  EXPECT_EQ(one->size(), 40u);

  // A second, unrelated history merged in: two roots, sorted and comma-joined.
  pid_sh(repo, "git checkout -q --orphan other && git rm -rq --cached . && rm a.txt && echo y > b.txt && git add b.txt"
               " && git -c user.name=t -c user.email=t@example.com commit -q -m other && git checkout -q main"
               " && git -c user.name=t -c user.email=t@example.com merge -q --allow-unrelated-histories -m m other");
  const auto two = project_identity::root_commit(repo);
  ASSERT_TRUE(two.has_value());
  // Two names of 40 digits and one comma make 81, so the second name starts at offset 41.
  ASSERT_EQ(two->size(), 81u);
  const std::string first = two->substr(0, 40), second = two->substr(41);
  EXPECT_LT(first, second);
  // The hashes decide the sorted order and vary with the commit times, so the first root may stand
  // on either side.
  EXPECT_TRUE(first == *one || second == *one);

  // Not a repository, a repository without commits, no folder: none.
  fs::create_directories(dir.path() / "plain");
  EXPECT_EQ(project_identity::root_commit(dir.path() / "plain"), std::nullopt);
  fs::create_directories(dir.path() / "empty");
  pid_sh(dir.path() / "empty", "git init -q .");
  // HEAD points at a branch without commits here, so rev-list fails and its exit status gives
  // none.
  EXPECT_EQ(project_identity::root_commit(dir.path() / "empty"), std::nullopt);
  EXPECT_EQ(project_identity::root_commit(dir.path() / "gone"), std::nullopt);
}

TEST(ProjectIdentityStat, CapturesTheEntryItself) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, dir.path() / "link");
  struct stat st {};
  // The folder is no link, so stat and the link-preserving read in capture_stat must agree on it.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);

  const auto id = project_identity::capture_stat(folder);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->ino, st.st_ino);
  // Compares the number packed from major and minor with the one the C library reports, which must
  // be the same bits.
  EXPECT_EQ(id->dev.bits, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_FALSE(id->root_commit.has_value());

  const auto link = project_identity::capture_stat(dir.path() / "link");
  ASSERT_TRUE(link.has_value());
  // The link is an entry with an inode of its own; following it would have given the folder's.
  EXPECT_NE(link->ino, id->ino);
  EXPECT_EQ(project_identity::capture_stat(dir.path() / "missing"), std::nullopt);

  EXPECT_TRUE(project_identity::same_folder(folder, dir.path() / "link"));
  // The two paths differ as text, so only device and inode can show that they are one folder.
  EXPECT_TRUE(project_identity::same_folder(folder, dir.path() / "." / "folder"));
  EXPECT_FALSE(project_identity::same_folder(folder, dir.path()));
  EXPECT_FALSE(project_identity::same_folder(folder, dir.path() / "missing"));
}

TEST(ProjectIdentityRename, ExclusiveUnlessReplaceAllowed) {
  testing_support::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testing_support::spill(a / "in-a", "1");
  testing_support::spill(b / "in-b", "2");

  auto refused = project_identity::rename_folder(a, b, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kit::IoKind::AlreadyExists);
  // A refused rename must leave both folders and their contents where they were.
  EXPECT_TRUE(fs::exists(a / "in-a"));
  EXPECT_TRUE(fs::exists(b / "in-b"));

  ASSERT_TRUE(project_identity::rename_folder(a, dir.path() / "c", false).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "c" / "in-a"));
  EXPECT_FALSE(fs::exists(a));

  // Replacing is what the system allows: an empty folder, not a full one.
  fs::create_directories(dir.path() / "empty");
  // rename() may put a directory in the place of an empty one, but fails when the target has
  // entries, as `b` does below.
  ASSERT_TRUE(project_identity::rename_folder(dir.path() / "c", dir.path() / "empty", true).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "empty" / "in-a"));
  EXPECT_FALSE(project_identity::rename_folder(dir.path() / "empty", b, true).has_value());

  // The length 3 keeps the NUL inside the path. Without the check the call would see only "x".
  auto nul = project_identity::rename_folder(fs::path(std::string("x\0y", 3)), dir.path() / "d", false);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, kit::IoKind::InvalidInput);
}

TEST(ProjectIdentityMoved, FindsASiblingAfterMv) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path old_path = dir.path() / "proj";
  pid_make_repo(old_path, "f");
  auto stored = project_identity::capture_stat(old_path);
  ASSERT_TRUE(stored.has_value());
  // capture_stat leaves the root commit empty, so it is added by hand to let the search compare
  // it.
  stored->root_commit = project_identity::root_commit(old_path);
  ASSERT_TRUE(stored->root_commit.has_value());

  // Decoys beside it: another repository, a plain folder, a file.
  pid_make_repo(dir.path() / "other", "g");
  fs::create_directories(dir.path() / "plain");
  testing_support::spill(dir.path() / "file", "x");
  // A move within one file system is a plain rename, so the folder keeps the inode captured above.
  pid_sh(dir.path(), "mv proj proj-renamed");

  auto found = project_identity::find_moved(old_path, *stored, {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, dir.path() / "proj-renamed");
  EXPECT_EQ(found->identity.root_commit, stored->root_commit);
  // Both sides have a root commit here, so the flag must say that they were compared.
  EXPECT_FALSE(found->root_not_compared);
  // A trailing separator names the same old folder.
  auto again = project_identity::find_moved(dir.path().string() + "/proj/", *stored, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, dir.path() / "proj-renamed");

  // The folders of other projects are skipped.
  EXPECT_EQ(project_identity::find_moved(old_path, *stored, {dir.path() / "proj-renamed"}), std::nullopt);

  // A stored root commit of another history: the folder is not the project's.
  ProjectIdentity wrong_root = *stored;
  // Inode, device and birth time still fit, so only the root commit comparison can turn the folder
  // down.
  wrong_root.root_commit = std::string(40, '0');
  EXPECT_EQ(project_identity::find_moved(old_path, wrong_root, {}), std::nullopt);

  // No longer a repository: matched, the root commits not compared.
  fs::remove_all(dir.path() / "proj-renamed" / ".git");
  // Removing .git does not change the folder's inode. root_commit now gives none, so the match
  // rests on the status alone and is flagged as such.
  auto unanchored = project_identity::find_moved(old_path, *stored, {});
  ASSERT_TRUE(unanchored.has_value());
  EXPECT_TRUE(unanchored->root_not_compared);
}

TEST(ProjectIdentityMoved, SkipsLinksAndLooksOnlyBesideTheOldPlace) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path old_path = dir.path() / "proj";
  pid_make_repo(old_path, "f");
  auto stored = project_identity::capture_stat(old_path);
  ASSERT_TRUE(stored.has_value());

  // Moved one level down; a link beside the old place points at it.
  fs::create_directories(dir.path() / "deeper");
  pid_sh(dir.path(), "mv proj deeper/proj");
  fs::create_directory_symlink(dir.path() / "deeper" / "proj", dir.path() / "proj-link");
  // "deeper" is a sibling but has another inode, and the search does not descend into it. The link
  // is passed over because it is not itself a directory, although its target is the folder looked
  // for.
  EXPECT_EQ(project_identity::find_moved(old_path, *stored, {}), std::nullopt);

  // A parent that cannot be listed, and a path without a parent.
  EXPECT_EQ(project_identity::find_moved(dir.path() / "gone" / "proj", *stored, {}), std::nullopt);
  // The root has no parent folder to search, so the answer is none before anything is listed.
  EXPECT_EQ(project_identity::find_moved("/", *stored, {}), std::nullopt);
}

}  // namespace

}  // namespace identity_test
