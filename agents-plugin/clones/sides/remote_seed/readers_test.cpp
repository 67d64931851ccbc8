// The readers of seeding's script output (batch sections, claim, trust,
// session probe, manifests, tracked lists, hash lines), the installer choice
// and the rsync file-list filter in front of the copies.
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace remote_seed_readers_test {
namespace {

using remote_seed::Claim;
using remote_seed::ManifestRead;

// A digest of 64 hex characters whose first 16 read as 0x0123456789abcdef, the value the hash line
// test expects.
const std::string kDigest = "0123456789abcdef" + std::string(48, 'a');

// The length is given because the text holds a NUL, at which a plain literal would end. It has to
// be counted again when a line changes: the first nine lines take 207 bytes and the baseline data
// 32, which makes 239.
TEST(BatchOutput, MarkersSectionsAndTheBaselineTail) {
  const std::string out = std::string(
      "noise\n"
      "##VANTORY step=clone rc=abc\n"
      "VANTORY_CLAIM=spare\n"
      "  ##VANTORY step=claim rc=0  \r\n"
      "##VANTORY step=gc rc=1\n"
      "##VANTORY step=gc rc=-2\n"
      "VANTORY_TRUST=set\r\n"
      "##VANTORY step=trust rc=+0\n"
      "##VANTORY step=baseline rc=0\n"
      "a.env\0##VANTORY step=clone rc=0\n",
      239);
  const remote_seed::BatchOutput read = remote_seed::read_batch_output(out);
  EXPECT_FALSE(read.steps.contains("clone")) << "rc=abc is no marker, and nothing after baseline is read";
  ASSERT_TRUE(read.steps.contains("claim"));
  // The bad marker and the claim line both land in the next good marker's section, whose own
  // marker is found in spite of the blanks and the carriage return around it.
  EXPECT_EQ(read.steps.at("claim").section, "noise\n##VANTORY step=clone rc=abc\nVANTORY_CLAIM=spare\n");
  EXPECT_EQ(read.steps.at("gc").rc, -2) << "a repeated step keeps the later";
  // The second gc marker directly follows the first, so its section is empty, and that empty
  // section replaces the first one, "VANTORY_TRUST" being left to the step after.
  EXPECT_EQ(read.steps.at("gc").section, "");
  EXPECT_EQ(remote_seed::parse_trust(read.steps.at("trust").section), "set");
  // The status was printed as "+0", so this also covers the plus sign that the number reader
  // strips.
  EXPECT_EQ(read.steps.at("trust").rc, 0);
  EXPECT_EQ(read.baseline, std::string("a.env\0##VANTORY step=clone rc=0\n", 32));
}

TEST(BatchOutput, AFoldedLaunchsBatchBeginsAfterItsFoldLine) {
  struct Case {
    std::string out;
    std::optional<std::size_t> start;
  };
  // The third case has no newline after the marker, so the start equals the text's size, 14.
  // "VANTORY_FOLD=10" shows that the entire line is compared and not just its beginning.
  const std::vector<Case> cases = {
      {"VANTORY_FRESHEN=skipped\nVANTORY_FOLD=1\n##VANTORY step=gc rc=0\n", 39},
      {"a login banner\r\n  VANTORY_FOLD=1 \r\n##VANTORY step=gc rc=0\n", 35},
      {"VANTORY_FOLD=1", 14},
      {"VANTORY_FOLD=0\nVANTORY_MANIFEST_BEGIN\nVANTORY_FOLD=1\n", std::nullopt},
      {"VANTORY_FOLD=10\n##VANTORY step=gc rc=0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_seed::read_fold(c.out).batch_start, c.start) << c.out;
}

TEST(BatchOutput, ClaimTrustAndProbeValues) {
  struct Case {
    std::string text;
    std::optional<Claim> claim;
  };
  // The word is matched by case and in full, and the first claim line decides: after "bogus" a
  // valid "spare" on the next line is not looked at.
  const std::vector<Case> claims = {
      {"  VANTORY_CLAIM=spare\n", Claim::Spare},
      {"VANTORY_CLAIM=reused\r\n", Claim::Reused},
      {"x\nVANTORY_CLAIM=none\n", Claim::None},
      {"VANTORY_CLAIM=Spare\n", std::nullopt},
      {"VANTORY_CLAIM=bogus\nVANTORY_CLAIM=spare\n", std::nullopt},
      {"VANTORY_CLAIM=\n", std::nullopt},
      {"nothing\n", std::nullopt},
  };
  for (const Case& c : claims) EXPECT_EQ(remote_seed::parse_claim(c.text), c.claim) << c.text;
  EXPECT_EQ(remote_seed::claim_name(std::nullopt), "unknown");

  // Trust values are passed on as printed, with no list of accepted words, and the first line
  // wins.
  EXPECT_EQ(remote_seed::parse_trust("VANTORY_TRUST=already\nVANTORY_TRUST=set\n"), "already");
  EXPECT_EQ(remote_seed::parse_trust(""), "?");

  EXPECT_EQ(remote_seed::parse_alive(" 0\r\n"), std::optional<bool>(true));
  EXPECT_EQ(remote_seed::parse_alive("1\n"), std::optional<bool>(false));
  // Empty output must stay unknown and not turn into "not alive", since the probe may have printed
  // nothing at all.
  EXPECT_EQ(remote_seed::parse_alive(""), std::nullopt);
  EXPECT_EQ(remote_seed::parse_alive("yes"), std::nullopt);
}

// The consumed count tells a caller where the text after the block starts, so it is checked with
// each kind. It is 0 when no closing line was met, both for a block cut off and for text without
// markers.
TEST(Manifest, BlocksReadAsTheHostPrintsThem) {
  struct Case {
    std::string text;
    ManifestRead::Kind kind;
    std::size_t entries;
    std::size_t consumed;
  };
  // Holds the accepted oddities in one block: output ahead of it, a plus sign, a negative time, a
  // path with a tab and a blank line between entries.
  const std::string present = "VANTORY_FRESHEN=skipped\nVANTORY_MANIFEST_BEGIN\n12\t1700\t.env\n+3\t-5\ta\tb\n\nVANTORY_MANIFEST_END\n";
  // The second case ends without a newline, so its count is 23 + 6 + 20 = 49, the size of the
  // text. A word that is no entry, a lone plus sign and an empty path each spoil their block, yet
  // the count still reaches past its end line.
  const std::vector<Case> cases = {
      {present + "rest", ManifestRead::Kind::Present, 2, present.size()},
      {"VANTORY_MANIFEST_BEGIN\n1\t2\tx\nVANTORY_MANIFEST_END", ManifestRead::Kind::Present, 1, 49},
      {"VANTORY_MANIFEST_ABSENT\nmore\n", ManifestRead::Kind::Absent, 0, 24},
      {"VANTORY_MANIFEST_BEGIN\nabc\t2\tx\nVANTORY_MANIFEST_END\n", ManifestRead::Kind::Unparsed, 0, 52},
      {"VANTORY_MANIFEST_BEGIN\nVANTORY_MANIFEST_UNREADABLE\nVANTORY_MANIFEST_END\n", ManifestRead::Kind::Unparsed, 0,
       72},
      {"VANTORY_MANIFEST_BEGIN\n+\t2\tx\nVANTORY_MANIFEST_END\n", ManifestRead::Kind::Unparsed, 0, 50},
      {"VANTORY_MANIFEST_BEGIN\n1\t2\t\nVANTORY_MANIFEST_END\n", ManifestRead::Kind::Unparsed, 0, 49},
      {"VANTORY_MANIFEST_BEGIN\n1\t2\tx\n", ManifestRead::Kind::Unparsed, 0, 0},
      {"no markers\n", ManifestRead::Kind::Absent, 0, 0},
  };
  for (const Case& c : cases) {
    remote_seed::ManifestParse got = remote_seed::parse_manifest_block(c.text);
    EXPECT_EQ(got.read.kind, c.kind) << c.text;
    EXPECT_EQ(got.read.entries.size(), c.entries) << c.text;
    EXPECT_EQ(got.consumed, c.consumed) << c.text;
  }
  auto got = remote_seed::parse_manifest_block(present);
  EXPECT_EQ(got.read.entries.at("a\tb"), (remote_seed::ManifestEntry{3, -5})) << "a path may hold tabs";
  // Writing the entries back normalises them: "+3" becomes "3" and the blank line is gone. Entries
  // come out in byte order of their paths, and '.' sorts before 'a'.
  EXPECT_EQ(remote_seed::manifest_text(got.read.entries), "12\t1700\t.env\n3\t-5\ta\tb\n");
}

TEST(TrackedList, BetweenTheFirstBeginAndTheLastEnd) {
  // The explicit length, 72, keeps the NULs and what follows them. The end marker appears twice on
  // purpose.
  const std::string text = std::string("x\nVANTORY_TRACKED_BEGIN\nb\0a\0VANTORY_TRACKED_END\nc\0a\0VANTORY_TRACKED_END\n", 72);
  auto got = remote_seed::parse_tracked_list(text);
  // The first end marker is read as part of a path that runs up to the next NUL, and the repeated
  // "a" is held once.
  EXPECT_EQ(got, (std::set<std::string, std::less<>>{"a", "b", "VANTORY_TRACKED_END\nc"}));
  EXPECT_TRUE(remote_seed::parse_tracked_list("VANTORY_TRACKED_BEGIN\na\0").empty());
  EXPECT_TRUE(remote_seed::parse_tracked_list("a\0VANTORY_TRACKED_END\n").empty());
}

// Seven lines leave three names. The line with two separators and no name, the one a character
// shorter and the one whose digest starts with "zz" are dropped, and plain.env comes twice.
TEST(HashLines, EscapedNamesShortLinesAndBadDigests) {
  const std::string text = kDigest + "  plain.env\n" +
                           "\\" + kDigest + "  line\\nbreak\\\\x\\q\\\r\n" +
                           kDigest + " *star\r\n" +
                           kDigest + "  \n" +
                           kDigest + " \n" +
                           "zz23456789abcdef" + std::string(48, 'a') + "  bad.hex\n" +
                           std::string(64, 'f') + "  plain.env\n";
  auto got = remote_seed::parse_hash_lines(text);
  EXPECT_EQ(got.size(), 3u);
  // The escaped "\n" and "\\" are turned back, while "\q" and the backslash at the end are no
  // known escapes and stay. The carriage return has to go first, or it would follow that last
  // backslash into the name.
  EXPECT_EQ(got.at("line\nbreak\\x\\q\\"), 0x0123456789abcdefULL);
  // The star in the separator is sha256sum's sign for binary mode and is not part of the name.
  EXPECT_EQ(got.at("star"), 0x0123456789abcdefULL);
  EXPECT_EQ(got.at("plain.env"), 0xffffffffffffffffULL) << "a later line for the name replaces the earlier";
  // The result keeps the order of the listing, not the sorted order of the map.
  EXPECT_EQ(remote_seed::uncovered_relpaths({"star", "new", "plain.env", "other"}, got),
            (std::vector<std::string>{"new", "other"}));
}

// Files are listed per case in no special order, since the rules' order decides and not the
// folder's. The content is a mere "x": only the names are looked at.
TEST(DepsInstall, FirstRuleThatMatchesWins) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::vector<std::string>> command;
  };
  const std::vector<Case> cases = {
      {{"yarn.lock", "package-lock.json", "package.json"}, std::vector<std::string>{"yarn", "install", "--frozen-lockfile"}},
      {{"pnpm-lock.yaml", "yarn.lock"}, std::vector<std::string>{"pnpm", "install", "--frozen-lockfile"}},
      {{"bun.lock"}, std::vector<std::string>{"bun", "install"}},
      {{"package-lock.json", "package.json"}, std::vector<std::string>{"npm", "ci"}},
      {{"package.json", "Cargo.toml"}, std::vector<std::string>{"npm", "install"}},
      {{"go.mod", "requirements.txt"}, std::vector<std::string>{"go", "mod", "download"}},
      {{"requirements.txt"}, std::vector<std::string>{"pip", "install", "-r", "requirements.txt"}},
      {{"README.md"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that files of an earlier case cannot match a rule in a later
    // one.
    testing_support::TempDir dir("deps");
    for (const std::string& f : c.files) std::ofstream(dir.path() / f) << "x";
    EXPECT_EQ(remote_seed::deps_install_command(dir.path()), c.command) << c.files.front();
  }
  // A folder that cannot be read gives the same answer as one without a match, and the step built
  // from none is the shell's no-op ":".
  EXPECT_EQ(remote_seed::deps_install_command("/nonexistent/folder"), std::nullopt);
  EXPECT_EQ(remote_seed::install_step("/b", std::nullopt), ":\n");
}

// The two reasons for dropping a path are counted and logged apart: "../x" and "/abs" leave the
// folder, while "a\nb" and "c\rd" would break up a list that has one path to a line.
TEST(FilterCopyRelpaths, UnsafeAndLineBreakPathsNeverReachAFileList) {
  testing_support::LogCapture log;
  auto kept = remote_seed::filter_copy_relpaths({".env", "../x", "a\nb", "c\rd", "/abs", "ok/.env.local"});
  EXPECT_EQ(kept, (std::vector<std::string>{".env", "ok/.env.local"}));
  EXPECT_EQ(log.matching("dropped unsafe relpaths count=2").size(), 1u);
  EXPECT_EQ(log.matching("dropped relpaths containing a line break (rsync --files-from is newline-framed) count=2").size(), 1u);
}

TEST(CloneHostCopies, NothingToCopyRunsNothing) {
  // A local transport fails every run it is asked for: success shows that
  // nothing ran.
  testing_support::LogCapture log;
  const remote_seed::SshCloneHost host(transport::Transport::local());
  EXPECT_TRUE(host.copy_up("/tmp", {"../x", "a\nb"}, "/r/base/p").has_value());
  // Paths with a .git folder in them are dropped whatever their case and depth. The next check
  // shows that .github is not mistaken for one, as its file gets as far as the transport and fails
  // there.
  EXPECT_TRUE(remote_seed::rsync_promote_down(host, "/r/clones/p/a", "/tmp", {".GIT/config", "x/.Git/HEAD"}).has_value());
  EXPECT_EQ(remote_seed::rsync_promote_down(host, "/r/clones/p/a", "/tmp", {".github/ci.yml"}).error(),
            "remote seed requires an SSH transport");
  EXPECT_EQ(host.copy_up("/tmp", {".env"}, "/r/base/p").error(), "remote seed requires an SSH transport");
}

// Each search starts where the last step was found, so the loop checks the order as well as the
// presence of the markers. The "%s" is the printf format in the script, which the host fills in
// when it runs.
TEST(BatchScript, StepsInOrderAndThePreludeOnlyForSshUrls) {
  remote_seed::BatchInputs in{.base = "/r/base/p", .clone = "/r/clones/p/a", .clones_root = "/r/clones",
                              .spare = "/r/clones/p/.spare", .origin = "/srv/origin.git"};
  std::string script = remote_seed::launch_batch_script(in);
  EXPECT_EQ(script.find("GIT_SSH"), std::string::npos) << "no prelude for an origin on the host's disk";
  std::vector<std::string> order = {"gc", "install", "manifest", "claim", "clone", "nested", "spare", "trust", "sidecar"};
  std::size_t at = 0;
  for (const std::string& step : order) {
    std::size_t found = script.find("##VANTORY step=" + step + " rc=%s", at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
  EXPECT_EQ(script.find("step=conf"), std::string::npos) << "no support files, no conf step";
  // The nested repository's address is the only one here that uses SSH, so it alone brings in the
  // prelude. The folder /r/ssh in it is derived from the base /r/base/p, two levels up.
  in.nested = {{"lib/x", "git@github.com:o/x.git"}};
  in.kind = remote_seed::LaunchKind::Relaunch;
  script = remote_seed::launch_batch_script(in);
  EXPECT_TRUE(script.starts_with("VANTORY_GIT_SSHDIR='/r/ssh'\n"));
  EXPECT_NE(script.find("step=conv rc=%s"), std::string::npos);
  EXPECT_EQ(script.find("step=baseline"), std::string::npos);
  EXPECT_NE(script.find("git clone -- \"$URL\" \"$DIR\""), std::string::npos);
}

// The step runs in a subshell with its output sent to standard error and its input closed off, so
// standard output gets only the marker line and a command cannot eat the rest of the script. The
// marker carries the subshell's status.
TEST(BatchScript, StepWrapperAndGcTemplate) {
  EXPECT_EQ(remote_seed::wrap_step("gc", remote_seed::stale_staging_sweep_script("/r/clones/p"), false),
            "( set -u\n"
            "DIR='/r/clones/p'\n"
            "for VANTORY_B in \"$DIR\"/*.building; do\n"
            "  [ ! -e \"$VANTORY_B\" ] || find \"$DIR\" -maxdepth 1 -name '*.building' -mmin +60 -exec rm -rf {} + 2>/dev/null || true\n"
            "  break\n"
            "done\n"
            ") 1>&2 < /dev/null\n"
            "printf '##VANTORY step=gc rc=%s\\n' \"$?\"\n");
  // Slashes and dots of the clone path both become dashes, so "/h/.v" gives "-h--v". A pattern
  // without a match stays as literal text in the shell, the file test then fails and 0 is printed.
  EXPECT_EQ(remote_seed::conv_step("/h/.v/clones/p/a"),
            "for f in \"$HOME/.claude/projects/\"'-h--v-clones-p-a'\"/\"*.jsonl; do if [ -e \"$f\" ]; then echo 1; else echo 0; fi; "
            "break; done\n");
}

TEST(BatchScript, TemplatesAsWritten) {
  // The quoted heredoc word stops the shell from expanding a "$" in a path. The text goes to a
  // temporary file that is then moved into place, so a reader does not meet a half-written
  // manifest.
  EXPECT_EQ(remote_seed::manifest_write_script("/r/base/p", "1\t2\t.env\n"),
            "set -u\n"
            "BASE='/r/base/p'\n"
            "[ -d \"$BASE/.git\" ] || exit 0\n"
            "VANTORY_M=\"$BASE/.git/vantory-seed-manifest\"\n"
            "cat > \"$VANTORY_M.tmp.$$\" <<'VANTORY_SEED_MANIFEST_EOF'\n"
            "1\t2\t.env\n"
            "VANTORY_SEED_MANIFEST_EOF\n"
            "mv -f \"$VANTORY_M.tmp.$$\" \"$VANTORY_M\"\n");
  // A file already in the target is kept. The quote in "it's" is closed, escaped and opened again,
  // the usual way to put one inside single quotes.
  EXPECT_EQ(remote_seed::carry_files_block("STAGING", {"a b", "it's"}, 2, true),
            "  for rel in 'a b' 'it'\\''s'; do\n"
            "    if [ ! -e \"$STAGING/$rel\" ]; then\n"
            "      mkdir -p \"$(dirname \"$STAGING/$rel\")\" 2>/dev/null || true\n"
            "      cp -f \"$BASE/$rel\" \"$STAGING/$rel\" 2>/dev/null || true\n"
            "    fi\n"
            "  done\n");
  EXPECT_EQ(remote_seed::carry_files_block("CLONE", {}, 4, false), "");
  remote_seed::SupportFiles support;
  support.session = "vantory-p-a";
  // The "=" makes tmux match the session's name exactly and not by prefix. The status is printed
  // as text, which is the form parse_alive reads: 0 for alive.
  EXPECT_EQ(remote_seed::probe_step(support),
            "tmux -L 'vantory' has-session -t '=vantory-p-a' 2>/dev/null; printf '%s\\n' \"$?\"\n");
  // The marker file is made only after the install succeeded, so a failed one is tried again next
  // time, while the closing "true" keeps the failure from becoming the step's status.
  EXPECT_EQ(remote_seed::install_step("/r/base/p", std::vector<std::string>{"npm", "ci"}),
            "export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" >/dev/null 2>&1; "
            "MARKER='/r/base/p/.vantory-deps-installed'; if [ ! -e \"$MARKER\" ]; then cd '/r/base/p' && 'npm' 'ci' "
            "&& : > \"$MARKER\"; fi; true\n");
  // Paths come NUL-separated on standard input, and -r runs nothing when there are none. The last
  // "sh" fills $0; without it the first path would be taken for the name and not hashed.
  EXPECT_EQ(remote_seed::hash_files_command("/r/clones/p/a"),
            "cd '/r/clones/p/a' && xargs -0 -r sh -c 'sha256sum -- \"$@\" 2>/dev/null || shasum -a 256 -- \"$@\" "
            "2>/dev/null' sh; true");
  const std::string specs = remote_seed::heavy_dir_pathspecs();
  EXPECT_TRUE(specs.starts_with("':(exclude,glob)**/node_modules/**' ':(exclude,glob)**/dist/**' "));
  EXPECT_TRUE(specs.ends_with(" ':(exclude,glob)**/.wf-cache/**'"));
  EXPECT_EQ(remote_seed::git_ssh_prelude("/r/base/p", {"/srv/o.git", "https://x/y"}), "");
  EXPECT_EQ(remote_seed::git_ssh_prelude("p", {"git@github.com:o/r.git"}), "") << "no grandparent";
  // The "--" ends git's options, so an origin that starts with a dash is still read as a
  // repository.
  EXPECT_NE(remote_seed::probe_base_script("/r/base/p", "/r/clones/p/.spare", "-x", false)
                .find("  git clone -- \"$ORIGIN\" \"$BASE\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace remote_seed_readers_test
