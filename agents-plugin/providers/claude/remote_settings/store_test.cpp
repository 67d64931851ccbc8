/*
 * Exercises the store that fetches settings files with one shell script per prefetch, caches the
 * parsed answers and serves reads from that cache. A runner maps script text to output or an
 * error, so the tests plug in a real local shell where the script itself matters and a prepared
 * answer where only parsing or caching does. Answers carry no path and are matched to the
 * requested paths by position. That is why several cases put a plain file after an awkward one: if
 * it still reads correctly, the stream stayed in step. Writes go through the same runner after a
 * prefetch.
 */
#include "agents-plugin/providers/claude/remote_settings/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/providers/claude/remote_settings/local_shell.hpp"
#include "agents-plugin/providers/claude/remote_settings/write_script.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/temp_dir.hpp"

namespace remote_settings_store_test {

namespace {

namespace fs = std::filesystem;
using CachedFile = remote_settings::FileRead;
using remote_settings::RemoteStore;

// The answer of a script that exited 0 with `out`.
std::expected<remote_settings::ScriptOutput, std::string> exited_with(std::string out) {
  return remote_settings::ScriptOutput{std::move(out), {}, 0};
}

// A runner that answers a fixed output and remembers the script it got.
struct CannedRunner {
  std::string answer;
  // Shared, so the test can still look at the scripts after the runner has been handed to a store:
  // the lambda's copy of the pointer leads to the same vector.
  std::shared_ptr<std::vector<std::string>> scripts = std::make_shared<std::vector<std::string>>();

  // Captures copies and not `this`, so the runner may outlive the object, as it does in
  // `CannedRunner{c.answer}.runner()`, where the object is a temporary.
  remote_settings::HostRunner runner() const {
    return [answer = answer, scripts = scripts](std::string_view script) {
      scripts->emplace_back(script);
      return exited_with(answer);
    };
  }
};

// Keeps the order of `names`, which matters because the answers come back in the order of the
// paths.
std::vector<std::string> prefetch_names(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back((dir / n).string());
  return out;
}

TEST(RemoteSettingsPrefetch, EachKindOfPathThroughALocalShell) {
  testing_support::TempDir dir("vantory-remote-settings");
  const fs::path mark = dir.path() / "injected";
  // The shell-active file names below reach the mark through this variable because a file name
  // cannot contain the slashes of its path. If a script let the shell expand or run such a name,
  // `touch` would create the mark.
  testing_support::EnvGuard mark_env(testing_support::EnvGuard::Unprefixed{}, "VANTORY_TEST_MARK", mark.string());
  const testing_support::OwnTmpdir tmp;  // where the shell makes its private copies

  // Content that imitates the answer format must come back as plain bytes, which works only if the
  // reader goes by the announced length. The explicit length is needed because of the NUL inside:
  // 7 + 8 + 4 + 3 written bytes, plus the literal's own terminating NUL, make 23.
  const std::string protocol_like = std::string("FILE 3\nMISSING\nBIG\n\0\r\xff", 23);
  struct Case {
    std::string name;  // below the temporary directory
    std::optional<std::string> content;  // written when given
    CachedFile want;
  };
  const std::vector<Case> cases = {
      {"settings.json", "{\"a\":1}\n", CachedFile::content("{\"a\":1}\n")},
      {"looks-like-answers", protocol_like, CachedFile::content(protocol_like)},
      {"empty", "", CachedFile::content("")},
      {"absent.json", std::nullopt, CachedFile::missing()},
      {"it's here", "quoted", CachedFile::content("quoted")},
      {"x$(touch \"$VANTORY_TEST_MARK\")`touch \"$VANTORY_TEST_MARK\"`y", "sub", CachedFile::content("sub")},
      {"'; touch \"$VANTORY_TEST_MARK\"; echo '", "semi", CachedFile::content("semi")},
      {"-rf", "dash", CachedFile::content("dash")},
      {"two\nlines", "nl", CachedFile::content("nl")},
      {"sp ace *", "glob", CachedFile::content("glob")},
      {"absent-too", std::nullopt, CachedFile::missing()},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // Cases without content are asked for but not created, so they must read as missing. An empty
    // string is still content and creates a file of zero bytes.
    if (c.content) testing_support::spill(dir.path() / c.name, *c.content);
    names.push_back(c.name);
  }
  // A directory exists but has no bytes to send, so it has to read as unreadable. Reporting it as
  // missing would tell a caller that the path is free.
  fs::create_directory(dir.path() / "folder");
  names.push_back("folder");
  // A link whose target does not exist counts as missing, since the shell's file tests follow
  // links.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  names.push_back("dangling");

  RemoteStore store("/home/u", remote_settings::local_shell_runner());
  ASSERT_TRUE(store.prefetch(prefetch_names(dir.path(), names)).has_value());
  // Reading happens after the single prefetch of the whole list, so one answer out of step would
  // also show up in the cases behind it.
  for (const Case& c : cases) EXPECT_EQ(store.read((dir.path() / c.name).string()), c.want) << c.name;
  EXPECT_EQ(store.read((dir.path() / "folder").string()), CachedFile::unreadable());
  EXPECT_EQ(store.read((dir.path() / "dangling").string()), CachedFile::missing());
  // Paths compare component by component.
  EXPECT_EQ(store.read(dir.path().string() + "//./settings.json"), CachedFile::content("{\"a\":1}\n"));
  // No path ran anything, and no private copy was left behind.
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The limit is inclusive: a file of exactly `kMaxRemoteFile` bytes is cached whole, and one byte
// more makes it unreadable without disturbing the file after it.
TEST(RemoteSettingsPrefetch, SixteenMiBIsSentOneByteMoreIsNot) {
  testing_support::TempDir dir("vantory-remote-settings");
  const std::size_t limit = remote_settings::kMaxRemoteFile;
  std::string exact(limit, 'x');
  // Different first and last bytes reveal a byte lost or shifted at either end, which a run of
  // equal bytes would hide.
  exact[0] = 'a';
  exact[limit - 1] = 'z';
  testing_support::spill(dir.path() / "exact", exact);
  testing_support::spill(dir.path() / "over", std::string(limit + 1, 'y'));
  testing_support::spill(dir.path() / "after", "after");

  RemoteStore store("/home/u", remote_settings::local_shell_runner());
  ASSERT_TRUE(store.prefetch(prefetch_names(dir.path(), {"exact", "over", "after"})).has_value());
  const CachedFile got = store.read((dir.path() / "exact").string());
  EXPECT_EQ(got.kind, CachedFile::Kind::Content);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of 16 MiB.
  EXPECT_TRUE(got.bytes == exact) << "size " << got.bytes.size();
  EXPECT_EQ(store.read((dir.path() / "over").string()), CachedFile::unreadable());
  EXPECT_EQ(store.read((dir.path() / "after").string()), CachedFile::content("after"));
}

TEST(RemoteSettingsPrefetch, CutOutputMakesTheRestUnavailable) {
  testing_support::TempDir dir("vantory-remote-settings");
  const testing_support::OwnTmpdir tmp;  // the shell cut off leaves its private copy of "b" there
  testing_support::spill(dir.path() / "a", "0123456789");
  testing_support::spill(dir.path() / "b", std::string(1000, 'b'));
  testing_support::spill(dir.path() / "c", "c");
  // The cap comes to 8 + 10 + 10 + 500 = 528 bytes, so the output ends inside the 1000 bytes
  // announced for "b".
  remote_settings::LocalShellOptions options;
  // The answer of "a" whole, then the header of "b" and half of its bytes.
  options.stdout_cap = std::string_view("FILE 10\n0123456789FILE 1000\n").size() + 500;
  RemoteStore store("/home/u", remote_settings::local_shell_runner(options));
  // Cut output is not an error of the prefetch itself. The damage shows per path: what arrived
  // whole is kept, the half-received "b" is not cached as shorter content, and "c" has no answer
  // left.
  ASSERT_TRUE(store.prefetch(prefetch_names(dir.path(), {"a", "b", "c"})).has_value());
  EXPECT_EQ(store.read((dir.path() / "a").string()), CachedFile::content("0123456789"));
  EXPECT_EQ(store.read((dir.path() / "b").string()), CachedFile::unreadable());
  EXPECT_EQ(store.read((dir.path() / "c").string()), CachedFile::unreadable());
}

// Once an answer cannot be parsed, nothing after it can be placed, so that path and the later ones
// become unreadable while the earlier ones keep their results.
TEST(RemoteSettingsPrefetch, AnswersThatStopMakingSense) {
  const auto M = CachedFile::missing();
  const auto U = CachedFile::unreadable();
  auto C = [](std::string s) { return CachedFile::content(std::move(s)); };
  struct Case {
    const char* name;
    std::string answer;
    std::vector<CachedFile> want;  // for paths p0, p1, p2
  };
  // In "cut inside the bytes", p0 takes MISSING, then nine bytes are announced for p1 and three
  // arrive, so p1 and p2 are unreadable. "beyond 64 bits" uses 2^64, one more than a 64-bit
  // unsigned size can hold. In the banner case, parsing starts after the marker line, so the "FILE
  // 2" printed before it is not taken for an answer; the other cases have no marker and are parsed
  // from their first byte.
  const std::vector<Case> cases = {
      {"well formed", "FILE 2\nokMISSING\nBIG\n", {C("ok"), M, U}},
      {"plus sign and zero size", "FILE +2\nokFILE 0\nMISSING\n", {C("ok"), C(""), M}},
      {"cut inside the bytes", "MISSING\nFILE 9\nabc", {M, U, U}},
      {"not a number", "MISSING\nFILE x\nBIG\n", {M, U, U}},
      {"negative", "FILE -1\nBIG\nBIG\n", {U, U, U}},
      {"no digits", "FILE \nBIG\nBIG\n", {U, U, U}},
      {"trailing blank", "FILE 1 \nxBIG\nBIG\n", {U, U, U}},
      {"beyond 64 bits", "FILE 18446744073709551616\nBIG\nBIG\n", {U, U, U}},
      {"unknown word", "BIG\nHELLO\nMISSING\n", {U, U, U}},
      {"line not UTF-8", "MISSING\n\xff\xfe\nMISSING\n", {M, U, U}},
      {"no line break", "MISSING\nMISSING", {M, U, U}},
      {"empty answer", "", {U, U, U}},
      {"extra output ignored", "MISSING\nMISSING\nMISSING\ntrailing junk", {M, M, M}},
      {"after a login shell's banner", "Welcome\nFILE 2\nVY_SETTINGS_ANSWER\nFILE 2\nokMISSING\nBIG\n", {C("ok"), M, U}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteStore store("/home/u", CannedRunner{c.answer}.runner());
    // Succeeds for malformed answers too: the runner did its work, and the trouble is recorded in
    // the entries of the paths.
    ASSERT_TRUE(store.prefetch({"/p0", "/p1", "/p2"}).has_value());
    EXPECT_EQ(store.read("/p0"), c.want[0]);
    EXPECT_EQ(store.read("/p1"), c.want[1]);
    EXPECT_EQ(store.read("/p2"), c.want[2]);
  }
}

TEST(RemoteSettingsPrefetch, CacheKeepsOldEntriesOnRunnerErrorsAndReplacesThemOnSuccess) {
  // Held by pointer so that the test can change what the one runner returns between calls to the
  // same store.
  auto answer = std::make_shared<std::expected<remote_settings::ScriptOutput, std::string>>(exited_with("FILE 3\nold"));
  auto scripts = std::make_shared<std::vector<std::string>>();
  RemoteStore store("/home/u", [answer, scripts](std::string_view script) {
    scripts->emplace_back(script);
    return *answer;
  });
  // A path that was never fetched is unreadable and not missing, because nothing is known about
  // it.
  EXPECT_EQ(store.read("/never"), CachedFile::unreadable());

  ASSERT_TRUE(store.prefetch({"/s.json"}).has_value());
  EXPECT_EQ(store.read("/s.json"), CachedFile::content("old"));

  *answer = std::unexpected(std::string("host is unreachable over SSH"));
  // The runner's error comes back word for word and no entry is touched: "/s.json" keeps its old
  // content, and "/t.json", which had no entry, stays unknown.
  auto failed = store.prefetch({"/s.json", "/t.json"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "host is unreachable over SSH");
  EXPECT_EQ(store.read("/s.json"), CachedFile::content("old"));
  EXPECT_EQ(store.read("/t.json"), CachedFile::unreadable());

  *answer = exited_with("MISSING\n");
  // A successful run replaces the entry even when the new state is that the file is gone, so the
  // old content does not linger.
  ASSERT_TRUE(store.refresh({"/s.json"}).has_value());
  EXPECT_EQ(store.read("/s.json"), CachedFile::missing());

  // An empty list runs a script of "set -u" alone and changes nothing.
  *answer = exited_with("FILE 1\nx");
  // With no path to give it to, the "FILE 1" answer is dropped. The run still happens and counts,
  // which makes four with the first prefetch, the failed one and the refresh.
  ASSERT_TRUE(store.prefetch({}).has_value());
  EXPECT_EQ(scripts->back(), "set -u\necho VY_SETTINGS_ANSWER\n");
  EXPECT_EQ(store.read("/s.json"), CachedFile::missing());
  // One run per prefetch, whatever the number of paths.
  EXPECT_EQ(scripts->size(), 4u);
}

TEST(RemoteSettingsPrefetch, PathWithANulByteIsNeverPutIntoTheScript) {
  // The path that cannot be sent still takes a place in the answer: BIG belongs to it and "ok" to
  // "/b". Leaving its place out would give "/b" the wrong answer.
  CannedRunner canned{"BIG\nFILE 2\nok"};
  RemoteStore store("/home/u", canned.runner());
  // The length 14 carries the string past its NUL; built from the bare literal it would end after
  // "/a".
  const std::string nul_path("/a\0/etc/passwd", 14);
  ASSERT_TRUE(store.prefetch({nul_path, "/b"}).has_value());
  ASSERT_EQ(canned.scripts->size(), 1u);
  EXPECT_EQ(canned.scripts->front().find('\0'), std::string::npos);
  // The part behind the NUL must not appear either, which would happen if the script were given
  // the path with only the NUL removed.
  EXPECT_EQ(canned.scripts->front().find("passwd"), std::string::npos);
  EXPECT_EQ(store.read(nul_path), CachedFile::unreadable());
  EXPECT_EQ(store.read("/b"), CachedFile::content("ok"));
}

// Inside single quotes a POSIX shell leaves every byte alone except the single quote. That one is
// written by closing the quotes, adding an escaped quote and opening them again, so "it's" becomes
// 'it', \' and 's' joined together. Empty text still needs its pair of quotes, or the argument
// would vanish.
TEST(RemoteSettingsShellQuote, QuotesEveryByteAsItIs) {
  EXPECT_EQ(remote_settings::shell_quote("plain"), "'plain'");
  EXPECT_EQ(remote_settings::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(remote_settings::shell_quote(""), "''");
  EXPECT_EQ(remote_settings::shell_quote("\xff$x"), "'\xff$x'");
}

// ---- files that change while the script runs --------------------------------

// The script that measures the file and then reads it again to send it: a
// change in between desynchronises the answer.
std::string remote_measure_then_cat_script(const std::vector<std::string>& paths) {
  std::string script = "set -u\n";
  for (const std::string& p : paths) {
    const std::string q = remote_settings::shell_quote(p);
    // `wc` and `cat` each open the file anew, so the number after FILE and the bytes that follow
    // can come from different states. `tr` removes the padding that some versions of `wc` put
    // around the count.
    script += "if [ -f " + q + " ] && [ -r " + q + " ]; then n=$(wc -c < " + q +
              " | tr -d ' '); if [ \"$n\" -gt 16777216 ]; then echo BIG; else echo \"FILE $n\"; cat " + q +
              "; fi; elif [ -e " + q + " ]; then echo BIG; else echo MISSING; fi\n";
  }
  return script;
}

// A `wc` first on PATH that runs $VANTORY_TEST_WC_HOOK after each count: the
// file changes right after it was measured.
class ChangingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directory(bin);
    // Called by its full path: a bare `wc` would find the replacement first on PATH, which would
    // then call itself without end.
    const std::string real_wc = fs::exists("/usr/bin/wc") ? "/usr/bin/wc" : "/bin/wc";
    // Prints the true count first, runs the hook second and exits with the status of the real
    // `wc`. A hook has to send its output to a file, since anything on standard output would mix
    // with the count.
    testing_support::spill(bin / "wc", "#!/bin/sh\n" + real_wc +
                                           " \"$@\"\ns=$?\n"
                                           "if [ -n \"${VANTORY_TEST_WC_HOOK:-}\" ]; then sh -c \"$VANTORY_TEST_WC_HOOK\"; fi\n"
                                           "exit $s\n");
    // The shell can run the replacement only with the execute bit set.
    fs::permissions(bin / "wc", fs::perms::owner_all);
    const char* old = ::getenv("PATH");
    // Put in front of the existing PATH, so that the other tools a script needs are still found.
    path_.emplace(testing_support::EnvGuard::Unprefixed{}, "PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
    testing_support::spill(file(), "0123456789");
    testing_support::spill(dir_.path() / "after.json", "after");
  }
  fs::path file() const { return dir_.path() / "settings.json"; }
  // The changing file comes first and the steady one second; the tests use index 1 to see whether
  // the stream is still in step.
  std::vector<std::string> paths() const { return {file().string(), (dir_.path() / "after.json").string()}; }

  testing_support::TempDir dir_{"vantory-remote-settings"};
  // Filled in SetUp because its value depends on the directory. Being declared after `dir_`, it is
  // destroyed first, while the directory still exists.
  std::optional<testing_support::EnvGuard> path_;
};

TEST_F(ChangingFileTest, GrowingFileIsSentAsOneStateAndLaterAnswersStayInStep) {
  testing_support::EnvGuard hook(testing_support::EnvGuard::Unprefixed{}, "VANTORY_TEST_WC_HOOK",
                                 "printf MORE >> " + remote_settings::shell_quote(file().string()));
  RemoteStore store("/home/u", remote_settings::local_shell_runner());
  ASSERT_TRUE(store.prefetch(paths()).has_value());
  const CachedFile got = store.read(file().string());
  ASSERT_EQ(got.kind, CachedFile::Kind::Content);
  // The hook appends four bytes after each count, so the file passes through states of 10, 14 and
  // 18 bytes. Any of these is acceptable as long as it is a whole state; the test does not fix how
  // often the script counts.
  EXPECT_TRUE(got.bytes == "0123456789" || got.bytes == "0123456789MORE" || got.bytes == "0123456789MOREMORE")
      << got.bytes;
  EXPECT_EQ(store.read(paths()[1]), CachedFile::content("after"));

  // Measuring the file and reading it again shifts every later answer.
  testing_support::spill(file(), "0123456789");
  const auto shell = remote_settings::local_shell_runner();
  // Ignores the script the store built and runs the measuring one, while the store parses the
  // answer as usual.
  RemoteStore twice("/home/u", [&](std::string_view) { return shell(remote_measure_then_cat_script(paths())); });
  ASSERT_TRUE(twice.prefetch(paths()).has_value());
  // The count is 10, the hook adds MORE and `cat` sends 14 bytes. Ten are taken as content, and
  // the next line then reads "MOREFILE 5", which is no valid header.
  EXPECT_EQ(twice.read(paths()[1]), CachedFile::unreadable());
}

TEST_F(ChangingFileTest, RewrittenFileNeverCachesBytesItDidNotHold) {
  testing_support::EnvGuard hook(testing_support::EnvGuard::Unprefixed{}, "VANTORY_TEST_WC_HOOK",
                                 "printf new > " + remote_settings::shell_quote(file().string()));
  RemoteStore store("/home/u", remote_settings::local_shell_runner());
  ASSERT_TRUE(store.prefetch(paths()).has_value());
  const CachedFile got = store.read(file().string());
  ASSERT_EQ(got.kind, CachedFile::Kind::Content);
  // Either the old or the new text is right; a mixture or a shortened form of them would be bytes
  // the file never held.
  EXPECT_TRUE(got.bytes == "new" || got.bytes == "0123456789") << got.bytes;
  EXPECT_EQ(store.read(paths()[1]), CachedFile::content("after"));

  // Measuring and reading again takes the next answer's header as file text.
  testing_support::spill(file(), "0123456789");
  const auto shell = remote_settings::local_shell_runner();
  RemoteStore twice("/home/u", [&](std::string_view) { return shell(remote_measure_then_cat_script(paths())); });
  ASSERT_TRUE(twice.prefetch(paths()).has_value());
  // Ten bytes were announced, but the rewritten file has only three. The reader fills up with the
  // 7 bytes of "FILE 5\n" and caches text that was never in the file.
  EXPECT_EQ(twice.read(file().string()), CachedFile::content("newFILE 5\n"));
  // What remains is "after" without a header or a line break, so the second path gets no answer.
  EXPECT_EQ(twice.read(paths()[1]), CachedFile::unreadable());
}

TEST(RemoteSettingsPrefetch, FileWrittenConcurrentlyKeepsTheAnswersInStep) {
  testing_support::TempDir dir("vantory-remote-settings");
  const fs::path grow = dir.path() / "grow";
  // Created before the writer starts, so that the first prefetch finds a file even if the thread
  // has not run yet.
  testing_support::spill(grow, "");
  testing_support::spill(dir.path() / "after", "after");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(4096, 'a');
    // Counts what the writer has put into the file. After 257 chunks it is 1,052,672, past 1 MiB,
    // and the next open truncates; the file thus stays far below the 16 MiB limit and is not
    // refused for its size.
    std::size_t size = 0;
    while (!stop.load()) {
      // Grows to 1 MiB, then starts again from nothing.
      std::ofstream out(grow, size > (1u << 20) ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
      // Follows the open because the open mode is chosen from the old size; resetting earlier
      // would mean the file is never truncated.
      size = size > (1u << 20) ? 0 : size;
      out << chunk;
      size += chunk.size();
    }
  });
  RemoteStore store("/home/u", remote_settings::local_shell_runner());
  const auto paths = prefetch_names(dir.path(), {"grow", "after"});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(store.prefetch(paths).has_value());
    const CachedFile got = store.read(paths[0]);
    ASSERT_EQ(got.kind, CachedFile::Kind::Content);
    // The writer puts nothing but 'a' into the file, so any other byte must come from a header or
    // from the neighbouring file.
    EXPECT_EQ(got.bytes.find_first_not_of('a'), std::string::npos);
    ASSERT_EQ(store.read(paths[1]), CachedFile::content("after"));
  }
  // Has to come before the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
}

// ---- the connection, the write's refusals and its answers ---------------------

TEST(RemoteSettingsConnect, TheHomeMustBeAnAbsolutePath) {
  struct Case {
    std::expected<remote_settings::ScriptOutput, std::string> answer;
    std::expected<std::string, std::string> want;  // the store's home, or the error
  };
  // A home is accepted only if it starts with a slash once the surrounding blanks are gone. "~" is
  // refused because it arrives as plain text that no shell will expand, and blank output is
  // refused as empty. A runner's own error passes through and is not turned into
  // "remoteHomeUnknown".
  const std::vector<Case> cases = {
      {exited_with("/home/u"), "/home/u"},
      {exited_with("  /home/u \n"), "/home/u"},  // trimmed
      // after a login shell's banner
      {exited_with("Welcome to the box!\nVY_SETTINGS_ANSWER\n/home/u"), "/home/u"},
      {exited_with("VY_SETTINGS_ANSWER\n/home/u"), "/home/u"},
      {exited_with("home/u"), std::unexpected(std::string("remoteHomeUnknown"))},
      {exited_with("~"), std::unexpected(std::string("remoteHomeUnknown"))},
      {exited_with(" \n"), std::unexpected(std::string("remoteHomeUnknown"))},
      {exited_with(""), std::unexpected(std::string("remoteHomeUnknown"))},
      {std::unexpected(std::string("host is unreachable over SSH")),
       std::unexpected(std::string("host is unreachable over SSH"))},
  };
  for (const Case& c : cases) {
    auto scripts = std::make_shared<std::vector<std::string>>();
    auto store = RemoteStore::connect_through([answer = c.answer, scripts](std::string_view script) {
      scripts->emplace_back(script);
      return answer;
    });
    ASSERT_EQ(scripts->size(), 1u);
    // The home goes through %s so that a percent sign or backslash in it is not read as part of
    // the format. The marker line separates it from anything a login shell prints first.
    EXPECT_EQ(scripts->front(), "printf 'VY_SETTINGS_ANSWER\\n%s' \"$HOME\"\n");
    if (c.want) {
      ASSERT_TRUE(store.has_value()) << store.error();
      EXPECT_EQ((*store)->home(), *c.want);
      // The store keeps the runner for its scripts.
      ASSERT_TRUE((*store)->prefetch({"/x"}).has_value());
      EXPECT_EQ(scripts->size(), 2u);
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error(), c.want.error());
    }
  }
}

TEST(RemoteSettingsWrite, TheAnswerDecidesTheOutcome) {
  using remote_settings::ScriptOutput;
  struct Case {
    const char* name;
    ScriptOutput answer;
    std::expected<void, std::string> want;
  };
  // The lines are judged by rank and not by their order in the output: changed beats busy, and
  // busy beats written. Written counts only with exit status 0, so a missing status, as after a
  // signal, is a failure too. A marker has to fill its line, apart from a final carriage return.
  const std::vector<Case> cases = {
      {"written", {"VY_WRITTEN\n", "", 0}, {}},
      {"written without a line end", {"VY_WRITTEN", "", 0}, {}},
      {"written, with a carriage return", {"VY_WRITTEN\r\n", "", 0}, {}},
      {"changed wins over everything", {"VY_BUSY\nVY_CHANGED\nVY_WRITTEN\n", "", 0},
       std::unexpected(std::string("remoteSettingsChanged"))},
      {"busy", {"VY_BUSY\n", "", 0}, std::unexpected(std::string("remoteSettingsBusy"))},
      {"busy wins over written", {"VY_WRITTEN\nVY_BUSY\n", "", 0}, std::unexpected(std::string("remoteSettingsBusy"))},
      {"written but a failed exit", {"VY_WRITTEN\n", "", 1}, std::unexpected(std::string("configWriteFailed:remote"))},
      {"written but a signal", {"VY_WRITTEN\n", "", std::nullopt}, std::unexpected(std::string("configWriteFailed:remote"))},
      {"a marker inside a line", {"not VY_WRITTEN\n", "", 0}, std::unexpected(std::string("configWriteFailed:remote"))},
      {"nothing", {"", "mv: cannot move\n", 0}, std::unexpected(std::string("configWriteFailed:remote"))},
  };
  for (const Case& c : cases) {
    // One runner serves both scripts and tells them apart by the VY_WRITTEN that the write script
    // echoes at its end.
    RemoteStore store("/home/u", [answer = c.answer](std::string_view script) {
      // The prefetch gets the file, the write its answer.
      if (script.find("VY_WRITTEN") == std::string_view::npos) return exited_with("FILE 2\n{}");
      return std::expected<remote_settings::ScriptOutput, std::string>(answer);
    });
    ASSERT_TRUE(store.prefetch({"/home/u/.claude/settings.json"}).has_value());
    EXPECT_EQ(store.write("/home/u/.claude/settings.json", "{\"a\":1}"), c.want) << c.name;
    // The cache takes the new text only after a confirmed write; after a refusal or failure it
    // still holds the fetched "{}".
    EXPECT_EQ(store.read("/home/u/.claude/settings.json"),
              c.want ? CachedFile::content("{\"a\":1}") : CachedFile::content("{}"))
        << c.name;
  }
}

TEST(RemoteSettingsWrite, WhatAScriptCannotCarryIsRefusedBeforeAnythingRuns) {
  CannedRunner canned{"MISSING\nMISSING\n"};
  RemoteStore store("/home/u", canned.runner());
  // Fetched first, so that both paths have a known state and the refusals below come from the text
  // and the path alone.
  ASSERT_TRUE(store.prefetch({"/home/u/a.json", "/home/u/dir/"}).has_value());
  const std::string nul_text("{\"a\":\"\0\"}", 9);
  EXPECT_EQ(store.write("/home/u/a.json", nul_text), std::unexpected(std::string("configWriteFailed:remote")));
  // The trailing slash leaves an empty file name, so there is nothing to write to.
  EXPECT_EQ(store.write("/home/u/dir/", "{}"), std::unexpected(std::string("configWriteFailed:remote")));
  EXPECT_EQ(canned.scripts->size(), 1u) << "only the prefetch ran";
  EXPECT_EQ(store.read("/home/u/a.json"), CachedFile::missing());
}

TEST(RemoteSettingsPaths, LockPathsDelimitersAndThePosixJoin) {
  // The lock lies in the file's own directory under a name with a leading dot. A file in the root
  // must not get a double slash, and a bare name is placed under ".".
  EXPECT_EQ(remote_settings::remote_lock_path("/home/u/.claude/settings.json"), "/home/u/.claude/.settings.json.lock");
  EXPECT_EQ(remote_settings::remote_lock_path("/x.json"), "/.x.json.lock");
  EXPECT_EQ(remote_settings::remote_lock_path("x.json"), "./.x.json.lock");

  EXPECT_EQ(remote_settings::heredoc_delimiter("VY_SETTINGS_NEW", "{}"), "VY_SETTINGS_NEW");
  EXPECT_EQ(remote_settings::heredoc_delimiter("VY_SETTINGS_NEW", "a\nVY_SETTINGS_NEW\n"), "VY_SETTINGS_NEW_");
  // Underscores are added until the delimiter occurs nowhere in the text, even in the middle of a
  // line. This text contains the name with none, one and two underscores, so three are needed.
  EXPECT_EQ(remote_settings::heredoc_delimiter("VY_SETTINGS_NEW", "xVY_SETTINGS_NEW__y VY_SETTINGS_NEW_"),
            "VY_SETTINGS_NEW___");
  EXPECT_EQ(remote_settings::heredoc_delimiter("VY_SETTINGS_OLD", "VY_SETTINGS_NEW"), "VY_SETTINGS_OLD");

  const RemoteStore store("/home/u", CannedRunner{""}.runner());
  EXPECT_EQ(store.join("/home/u", {".claude", "settings.json"}), "/home/u/.claude/settings.json");
  // Exactly one slash separates the parts, whether or not the base already ends in one; an empty
  // base gives a path from the root.
  EXPECT_EQ(store.join("/", {".claude.json"}), "/.claude.json");
  EXPECT_EQ(store.join("/w/", {".claude", "x"}), "/w/.claude/x");
  EXPECT_EQ(store.join("", {"a"}), "/a");
}

// ---- the local runner --------------------------------------------------------

TEST(RemoteSettingsLocalShell, FailuresAreErrorTexts) {
  remote_settings::LocalShellOptions quick;
  // Short enough that `sleep 30` runs into the limit after one second, which is also the figure in
  // the expected message.
  quick.timeout = std::chrono::seconds(1);
  quick.grace = std::chrono::milliseconds(100);
  const auto run = remote_settings::local_shell_runner(quick);
  EXPECT_EQ(run("printf 'a b'").value().out, "a b");
  // A failed exit is an answer, with its status, as a host's is.
  const auto three = run("echo out; echo why >&2; exit 3");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->out, "out\n");
  EXPECT_EQ(three->err, "why\n");
  EXPECT_EQ(three->exit_code, 3);
  // Unlike the exit status 3 above, a timeout gives no output to judge, so it is an error and not
  // an answer.
  EXPECT_EQ(run("sleep 30").error(), "local shell timed out after 1s");

  // A failing run reaches the prefetch's caller unchanged.
  RemoteStore store("/home/u", [run](std::string_view) { return run("sleep 30"); });
  auto failed = store.prefetch({"/x"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "local shell timed out after 1s");
  EXPECT_EQ(store.read("/x"), CachedFile::unreadable());
}

}  // namespace

}  // namespace remote_settings_store_test
