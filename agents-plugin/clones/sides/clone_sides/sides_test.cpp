// File fingerprints, dotenv keys, the local clone side on real clones and the
// baseline captured from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace sides_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::capture_baseline;
using agents::clone::CheckedPaths;
using agents::clone::CloneRead;
using agents::clone::dotenv_key_diff;
using agents::clone::DotenvMap;
using agents::clone::file_fingerprint;
using agents::clone::FingerprintHooks;
using agents::clone::LocalCloneSide;
using agents::clone::parse_dotenv;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

// The assertion leaves only this helper, so a test whose setup command fails is marked failed but
// goes on to its next line.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// Makes the missing parent folders first, so a test can name a deep path such as
// "vendor/lib/src.c" without creating its folders.
void put(const fs::path& file, std::string_view bytes = "x") {
  fs::create_directories(file.parent_path());
  spill(file, bytes);
}

// Byte i is (131 * i + i / 251 + 7) mod 256, so the content is the same on every run. The i / 251
// term breaks the repetition every 256 bytes that the product alone would have: byte 0 is 7, byte
// 256 is 8 and byte 65536 is 12. A chunk that is read twice or left out therefore changes the
// content that gets hashed.
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + 7) & 0xff);
  return s;
}

// Python's hash() of bytes is SipHash-1-3; with PYTHONHASHSEED=0 both keys
// are zero. One run for all files: python3 is slow to start here.
std::vector<std::uint64_t> python_fingerprints(const std::vector<fs::path>& files) {
  // The size goes in front as eight little-endian bytes, then the content. hash() is signed, and
  // the modulo brings it into the unsigned range: -2 becomes 18446744073709551614.
  std::string line =
      "PYTHONHASHSEED=0 python3 -c 'import sys\n"
      "for f in sys.argv[1:]:\n"
      "    d = open(f, \"rb\").read()\n"
      "    print(hash(len(d).to_bytes(8, \"little\") + d) % 2**64)'";
  // Quoting keeps each path one shell argument. The answers come in argument order, which is how
  // the caller pairs them with its files.
  for (const fs::path& file : files) line += " " + sh_quote(file);
  std::vector<std::uint64_t> out;
  const std::string text = sh_out(line);
  // For "5\n7\n" the numbers are cut at 0..1 and 2..3, and `from` then reaches 4, the end. The min
  // covers a last line without a newline, where find gives npos. Empty output gives an empty list,
  // which the caller has to check for.
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    out.push_back(std::stoull(text.substr(from, end - from)));
    from = end + 1;
  }
  return out;
}

// Runs `read` on the FIFO `fifo`, which nobody writes to. A read that blocks
// on it is failed after five seconds and freed by a writer that comes and goes.
template <class Read>
auto without_stall(const fs::path& fifo, Read read) {
  // The async policy forces a thread of its own. With a deferred start wait_for would report
  // deferred instead of a timeout, and the read would then block this thread in get().
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read waited for a writer of " << fifo;
    // A non-blocking open for writing succeeds only while a reader has the FIFO open, so this line
    // cannot hang itself. The writer's arrival releases a reader stuck in open, and its close
    // gives that reader end of file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // Also reached after a timeout, and then it waits for the freed read to finish. An exception
  // thrown by `read` comes out here.
  return done.get();
}

class Fingerprint : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
};

// The chunk boundaries: nothing but the size, one byte, one whole chunk, and
// one byte into the second.
TEST_F(Fingerprint, IsPythonsHashOfTheSizeAndTheContent) {
  std::vector<fs::path> files;
  for (const std::size_t n : {0u, 1u, 65536u, 65537u}) {
    files.push_back(dir_.path() / ("f" + std::to_string(n)));
    spill(files.back(), bytes_of(n));
  }
  const std::vector<std::uint64_t> want = python_fingerprints(files);
  // Has to be fatal, because want[i] is indexed below for every file.
  ASSERT_EQ(want.size(), files.size()) << "python3 gave no answer";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto fingerprint = file_fingerprint(files[i]);
    ASSERT_TRUE(fingerprint.has_value()) << files[i] << ": " << fingerprint.error().text();
    EXPECT_EQ(*fingerprint, want[i]) << files[i];
  }
  // The same content fingerprints the same through a link, another does not.
  fs::create_symlink(dir_.path() / "f65537", dir_.path() / "link");
  EXPECT_EQ(file_fingerprint(dir_.path() / "link").value(), file_fingerprint(dir_.path() / "f65537").value());
  EXPECT_NE(file_fingerprint(dir_.path() / "f65536").value(), file_fingerprint(dir_.path() / "f65537").value());
}

// Another writer grows or cuts the file after the first chunk was read.
TEST_F(Fingerprint, AFileThatChangesWhileReadIsAnError) {
  // Plain function pointers are enough, since the lambdas capture nothing and get the descriptor
  // as their argument.
  struct Case {
    const char* what;
    void (*change)(int fd);
  };
  // The file starts with 196618 bytes. Growing makes it 196622. Cutting to 100000 ends it inside
  // the second chunk, beyond the 65536 bytes already read, so the change can only be met by the
  // reads or checks that follow the first chunk.
  for (const Case& c : {Case{"grown", [](int fd) { ASSERT_EQ(::write(fd, "more", 4), 4); }},
                        Case{"cut", [](int fd) { ASSERT_EQ(::ftruncate(fd, 100000), 0); }}}) {
    const fs::path file = dir_.path() / c.what;
    // Three whole chunks and a tail of 10 bytes, so that plenty is left to read when the hook
    // fires.
    spill(file, bytes_of(3 * 65536 + 10));
    // O_APPEND puts the four bytes at the end. Without it they would overwrite the start of the
    // file and its size would stay the same.
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    int calls = 0;
    FingerprintHooks hooks;
    // Changes the file on the first call only. Later chunks call the hook again, and a second
    // write or cut would blur what the case is about.
    hooks.after_chunk = [&](std::uint64_t read) {
      if (calls++ == 0) {
        EXPECT_EQ(read, 65536u);
        c.change(writer);
      }
    };
    const auto fingerprint = file_fingerprint(file, hooks);
    ::close(writer);
    ASSERT_FALSE(fingerprint.has_value()) << c.what;
    EXPECT_EQ(fingerprint.error().text(), "file changed while fingerprinting") << c.what;
    EXPECT_TRUE(file_fingerprint(file).has_value()) << c.what;  // once it holds still
  }
}

// A missing path is told apart by its io kind, the others by their errno: EISDIR for a folder,
// EINVAL for a FIFO or a device.
TEST_F(Fingerprint, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  const fs::path missing = dir_.path() / "missing";
  const auto gone = file_fingerprint(missing);
  ASSERT_FALSE(gone.has_value());
  ASSERT_TRUE(gone.error().io.has_value());
  EXPECT_EQ(gone.error().io->kind, kit::IoKind::NotFound);

  const auto folder = file_fingerprint(dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().io->os_error, EISDIR);

  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, hence the guard.
  const auto piped = without_stall(fifo, [&] { return file_fingerprint(fifo); });
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().io->os_error, EINVAL);

  const auto device = file_fingerprint("/dev/zero");  // would never end
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().io->os_error, EINVAL);
}

// Keys and values are trimmed and the first '=' splits the line, so "URL=a=b=c" keeps "a=b=c" as
// its value. "export" goes only when white space follows it and a key is left. Lines without '=',
// with an empty key or starting with '#' after indentation give no entry.
TEST(Dotenv, Parsing) {
  struct Case {
    const char* text;
    DotenvMap want;
  };
  for (const Case& c : std::vector<Case>{
           {"FOO=1\nBAR=two words\n", {{"FOO", "1"}, {"BAR", "two words"}}},
           {"export FOO=x", {{"FOO", "x"}}},
           {"export   FOO  =  x  ", {{"FOO", "x"}}},
           {"exportFOO=1", {{"exportFOO", "1"}}},
           {"export =1", {{"export", "1"}}},  // the key is trimmed to "export" first
           {"=x\nno equals here\n# C=comment\n\n   \n", {}},
           {"Q=\"quoted value\"\nS='single'", {{"Q", "\"quoted value\""}, {"S", "'single'"}}},
           {"URL=a=b=c", {{"URL", "a=b=c"}}},
           {"E=", {{"E", ""}}},
           {"CRLF=1\r\nNEXT=2\r\n", {{"CRLF", "1"}, {"NEXT", "2"}}},
           {"K=1\nK=2", {{"K", "2"}}},
           {"  # indented comment=1\n\tTAB = t ", {{"TAB", "t"}}},
       })
    EXPECT_EQ(parse_dotenv(c.text), c.want) << c.text;
}

// The comparison works on parsed entries and in both directions: a key that only one text has
// counts as changed, whichever text that is. Spacing and "export" make no difference. The result
// is sorted even where the input is not, as "B=1\nA=1" against an empty text shows.
TEST(Dotenv, KeyDiff) {
  struct Case {
    const char* a;
    const char* b;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"FOO=1\nBAR=2", "FOO=1\nBAR=3\nBAZ=4", {"BAR", "BAZ"}},
           {"B=1\nA=1", "", {"A", "B"}},
           {"", "Z=1\nA=1", {"A", "Z"}},
           {"export A=1\nB = 2", "A=1\nB=2", {}},
           {"A=1\nA=2", "A=2", {}},  // the later line counts
           {"A=\"x\"", "A=x", {"A"}},  // quotes are part of the value
           {"", "", {}},
       })
    EXPECT_EQ(dotenv_key_diff(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// The list may be unsorted and hold duplicates: {2, 0, 1} gives 3 and {0, 0, 1, 1} gives 2. The
// first gap counts, not the largest number plus one, so {4000000000, 0} gives 1.
TEST(FirstFreeIndex, IsTheSmallestNumberNotTaken) {
  struct Case {
    std::vector<std::uint32_t> taken;
    std::uint32_t want;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 1, 3}, 2}, {{}, 0}, {{1, 2}, 0}, {{2, 0, 1}, 3}, {{0, 0, 1, 1}, 2}, {{4000000000u, 0}, 1}})
    EXPECT_EQ(agents::clone::first_free_index(c.taken), c.want) << ::testing::PrintToString(c.taken);
}

class LocalSide : public ::testing::Test {
 protected:
  // A clone with one commit and the .gitignore given.
  fs::path make_clone(const std::string& ignore) {
    // The folder name is fixed, so a test makes one clone at most. git init creates the folder,
    // which is why the spill after it needs no create_directories.
    const fs::path clone = dir_.path() / "clone";
    run(std::string(kGit) + " init -q " + sh_quote(clone));
    spill(clone / ".gitignore", ignore);
    // Once committed, .gitignore is tracked and stays out of the untracked listing, so no expected
    // list below has to name it.
    run(std::string(kGit) + " -C " + sh_quote(clone) + " add .gitignore && " + std::string(kGit) + " -C " +
        sh_quote(clone) + " commit -qm one");
    return clone;
  }

  // Members are built in this order, so home_ is in place before the folder and the log capture,
  // and before any git command of the test body runs.
  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
};

// What a promotion may offer, from both listings: generated folders, OS
// clutter and the plug-in's generated types left out, a nested repository
// once as its folder, Desktop.ini kept (the close verdict drops it later).
TEST_F(LocalSide, MeaningfulPathsOfARealClone) {
  const fs::path clone = make_clone(".env\nnode_modules/\nconfig/\nvendor/\n");
  put(clone / ".env", "A=1\n");
  put(clone / "node_modules" / "pkg" / "index.js");
  put(clone / "config" / "local.json");
  // config/ is ignored as a whole and therefore walked. The walk keeps local.json but drops the
  // generated dist folder inside it.
  put(clone / "config" / "dist" / "bundle.js");
  // A repository of its own inside an ignored folder: it is offered as "vendor/lib/" with a
  // trailing slash, and src.c is not listed.
  run(std::string(kGit) + " init -q " + sh_quote(clone / "vendor" / "lib"));
  put(clone / "vendor" / "lib" / "src.c");
  put(clone / "notes.md");
  put(clone / "out" / "build.log");  // untracked, not ignored, but generated
  // Begins like the generated folder "out" but has to stay: folder names are matched whole, not as
  // a prefix.
  put(clone / "outline.txt");
  put(clone / ".DS_Store");
  put(clone / "docs" / "Thumbs.db");
  put(clone / "Desktop.ini");
  put(clone / ".claude-plugin" / "types" / "api.d.ts");
  put(clone / ".claude-plugin" / "plugin.json");

  const LocalCloneSide side(clone);
  // Byte order puts '.' before capitals and capitals before small letters, so "Desktop.ini" comes
  // ahead of "config/local.json".
  const std::vector<std::string> want = {".claude-plugin/plugin.json", ".env",     "Desktop.ini", "config/local.json",
                                         "notes.md",                   "outline.txt", "vendor/lib/"};
  EXPECT_EQ(side.meaningful_checked({}), (CheckedPaths{want, false}));
  EXPECT_EQ(side.meaningful({}), want);
  // "*.md" takes out notes.md and "config/" everything below that folder, here config/local.json.
  // The other five paths stay.
  const std::vector<std::string> ignore = {"*.md", "config/"};
  EXPECT_EQ(side.meaningful(ignore),
            (std::vector<std::string>{".claude-plugin/plugin.json", ".env", "Desktop.ini", "outline.txt",
                                      "vendor/lib/"}));
}

TEST_F(LocalSide, AFolderWithoutGitHasNothingAndABrokenRepositoryIsIncomplete) {
  const fs::path plain = dir_.path() / "plain";
  // The file is there, but without ".git" no path is offered, and the answer still counts as
  // complete.
  put(plain / ".env");
  EXPECT_EQ(LocalCloneSide(plain).meaningful_checked({}), CheckedPaths{});

  const fs::path broken = dir_.path() / "broken";
  put(broken / ".env");
  // A ".git" exists, so the root passes as a clone, but git cannot work with it. The failed
  // listings have to show as incomplete and not as a clone with nothing to promote.
  put(broken / ".git", "not a git pointer\n");
  const CheckedPaths checked = LocalCloneSide(broken).meaningful_checked({});
  EXPECT_TRUE(checked.incomplete);
  EXPECT_TRUE(checked.paths.empty());
}

TEST_F(LocalSide, ReadsHashesSizesAndDotenvKeys) {
  const fs::path clone = make_clone(".env\n");
  put(clone / ".env", "FOO=1\nBAR=2\nSECRET=same\n");
  // 70000 bytes are more than one chunk of 65536, so the hash spans two reads.
  put(clone / "sub" / "file.bin", bytes_of(70000));
  fs::create_symlink("nowhere", clone / "dangling");
  fs::create_symlink("loop", clone / "loop");
  ASSERT_EQ(::mkfifo((clone / "fifo").c_str(), 0600), 0);
  const fs::path project = dir_.path() / "project";
  put(project / ".env", "FOO=1\nBAR=3\nBAZ=4\nSECRET=same\n");

  const LocalCloneSide side(clone);
  const auto fingerprint = file_fingerprint(clone / "sub/file.bin");
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(side.clone_read("sub/file.bin"), CloneRead{CloneRead::Hash{*fingerprint}});
  EXPECT_EQ(side.clone_hash("sub/file.bin"), *fingerprint);
  EXPECT_EQ(side.clone_size("sub/file.bin"), 70000u);
  // Takes a full path rather than one relative to the root. Passing the clone's own file shows
  // that both sides' fingerprints are of one kind and can be compared.
  EXPECT_EQ(side.project_hash(clone / "sub/file.bin"), *fingerprint);
  EXPECT_EQ(side.project_hash(project / "none"), std::nullopt);

  struct Case {
    const char* rel;
    CloneRead want;
  };
  // A dangling link leads to nothing and a FIFO or folder is no regular file: Missing. A link to
  // itself and a path that goes through a regular file fail in other ways: Unreadable. clone_hash
  // gives none for both and cannot tell them apart.
  for (const Case& c : std::vector<Case>{{"absent", {CloneRead::Missing{}}},
                                         {"sub", {CloneRead::Missing{}}},
                                         {"sub/", {CloneRead::Missing{}}},
                                         {"dangling", {CloneRead::Missing{}}},
                                         {"fifo", {CloneRead::Missing{}}},
                                         {"loop", {CloneRead::Unreadable{}}},
                                         {"sub/file.bin/x", {CloneRead::Unreadable{}}}}) {
    EXPECT_EQ(side.clone_read(c.rel), c.want) << c.rel;
    EXPECT_EQ(side.clone_hash(c.rel), std::nullopt) << c.rel;
  }
  EXPECT_EQ(side.clone_size("absent"), 0u);

  // BAR is 2 here and 3 in the project, and BAZ is only in the project. FOO and SECRET are equal
  // and stay out.
  EXPECT_EQ(side.dotenv_changed_keys(".env", project / ".env"), (std::vector<std::string>{"BAR", "BAZ"}));
  // A project file that cannot be read counts as empty: every clone key differs.
  EXPECT_EQ(side.dotenv_changed_keys(".env", project / "none"),
            (std::vector<std::string>{"BAR", "FOO", "SECRET"}));
}

// 2500 untracked files (names that sort differently as bytes and as numbers):
// the first 2000 in byte order are fingerprinted and the cut is logged.
TEST_F(LocalSide, ABaselineKeepsTheFirstTwoThousandPathsInByteOrder) {
  const fs::path clone = make_clone("node_modules/\n");
  fs::create_directories(clone / "many");
  std::vector<std::string> rels;
  for (int i = 0; i < 2500; ++i) {
    // In byte order "many/f10" comes before "many/f2", so keeping the first 2000 by number would
    // give another set.
    rels.push_back("many/f" + std::to_string(i));
    spill(clone / rels.back(), std::to_string(i));
  }
  put(clone / "node_modules" / "dep.js");
  std::sort(rels.begin(), rels.end());

  const agents::clone::Fingerprints baseline = capture_baseline(clone);
  ASSERT_EQ(baseline.size(), 2000u);
  auto it = baseline.begin();
  // Walks the baseline and the sorted names in step, which relies on the baseline iterating in
  // byte order. A wrong path stops the test, since all later pairs would be shifted too.
  for (std::size_t i = 0; i < 2000; ++i, ++it) {
    ASSERT_EQ(it->first, rels[i]);
    EXPECT_EQ(it->second, *file_fingerprint(clone / rels[i])) << rels[i];
  }
  EXPECT_TRUE(baseline.bounded());
  // Bounding a baseline that is already within the limit has to leave it unchanged.
  EXPECT_EQ(agents::clone::bounded_baseline(baseline), baseline);
  // The count is 2500, without the committed .gitignore and node_modules/dep.js. The line has to
  // appear exactly once.
  EXPECT_EQ(log_.matching("WARN baseline.capture_capped files=2500 kept=2000").size(), 1u);
}

// What cannot be fingerprinted (a dangling link, a nested repository's
// folder, a FIFO in an ignored folder and a link to it) is left out, and the
// capture never waits on the FIFO.
TEST_F(LocalSide, ABaselineLeavesOutWhatCannotBeFingerprinted) {
  const fs::path clone = make_clone(".env*\nrun/\n");
  put(clone / ".env", "A=1\n");
  put(clone / "notes.md", "n");
  fs::create_symlink("nowhere", clone / ".env.link");
  fs::create_directories(clone / "run");
  ASSERT_EQ(::mkfifo((clone / "run" / "pipe").c_str(), 0600), 0);
  fs::create_symlink("run/pipe", clone / "pipe.link");
  run(std::string(kGit) + " init -q " + sh_quote(clone / "inner"));
  put(clone / "inner" / "x");
  // Shows first that all six are candidates, so their absence from the baseline below comes from
  // fingerprinting and not from the listing.
  ASSERT_EQ(LocalCloneSide(clone).meaningful({}),
            (std::vector<std::string>{".env", ".env.link", "inner/", "notes.md", "pipe.link", "run/pipe"}));

  // The FIFO is reached twice, by its own path and through pipe.link, and either could block the
  // capture.
  const agents::clone::Fingerprints baseline =
      without_stall(clone / "run" / "pipe", [&] { return capture_baseline(clone); });
  std::vector<std::string> paths;
  for (const auto& [path, fingerprint] : baseline) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{".env", "notes.md"}));
  EXPECT_EQ(baseline.find(".env")->second, *file_fingerprint(clone / ".env"));
  EXPECT_TRUE(log_.matching("capture_capped").empty());
}

TEST_F(LocalSide, BaselineGlobFilesAreTheRegularFilesDirectlyInTheFolder) {
  const fs::path folder = dir_.path() / "project";
  put(folder / ".env");
  put(folder / ".env.local");
  put(folder / ".envrc.bak");
  // This folder, the link after it and the nested file have names that fit ".env*", but none is a
  // regular file directly in the folder.
  fs::create_directories(folder / ".env.d");
  fs::create_symlink(".env", folder / ".env.link");
  put(folder / "config" / ".env.nested");
  put(folder / "app.json");
  put(folder / "app.json.orig");
  // The name is not valid UTF-8 and is left out even for "*".
  put(folder / "bad\xff.env");

  struct Case {
    std::vector<std::string> globs;
    std::set<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{".env*"}, {".env", ".env.local", ".envrc.bak"}},
           {{"config/app.json"}, {"app.json"}},  // the part after the last '/'
           {{"*.env"}, {}},                     // a '*' anywhere but at the end is a plain character
           {{"*"}, {".env", ".env.local", ".envrc.bak", "app.json", "app.json.orig"}},
           {{"", "dir/"}, {}},
       }) {
    // The function adds to the caller's set, so a name that is already there has to survive each
    // call.
    std::set<std::string> names = {"kept"};
    agents::clone::baseline_glob_files(folder, c.globs, names);
    std::set<std::string> want = c.want;
    want.insert("kept");
    EXPECT_EQ(names, want) << ::testing::PrintToString(c.globs);
  }
  // A folder that does not exist adds no names and raises no error.
  std::set<std::string> names;
  agents::clone::baseline_glob_files(dir_.path() / "none", std::vector<std::string>{".env*"}, names);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace sides_test
