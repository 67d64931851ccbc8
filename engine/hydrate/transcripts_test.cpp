/*
 * Checks directory names, session ids, transcript lookup, listing, entry points and model
 * settings, mostly against real files in temporary directories. The naming and id cases are plain
 * tables; the lookup and listing tests build a projects root with the functions under test, so
 * expected paths hold wherever the temporary directory lies. Files are written with spill or with
 * transcript, whose default entry point is listed but is not the one has_continuable_transcript
 * looks for.
 */
#include "engine/hydrate/transcripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace hydrate_transcripts_test {

namespace fs = std::filesystem;
using testing_support::spill;
using testing_support::TempDir;

constexpr const char* kA = "0c9f2a34-5b1e-4c7d-9e8f-1a2b3c4d5e6f";
constexpr const char* kB = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// A transcript as Claude Code writes one: a first queue-operation line
// without cwd, then the user line with cwd and entry point.
void transcript(const fs::path& file, std::string_view session, std::string_view cwd,
                std::string_view entrypoint = "sdk-cli") {
  fs::create_directories(file.parent_path());
  std::string text = "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"timestamp\":\"2025-01-01T00:00:00Z\","
                     "\"sessionId\":\"" + std::string(session) + "\"}\n";
  // The values are spliced in unescaped, so session, cwd and entrypoint must not hold quotes or
  // backslashes.
  text += "{\"parentUuid\":null,\"cwd\":\"" + std::string(cwd) + "\",\"sessionId\":\"" + std::string(session) +
          "\",\"version\":\"2.1.328\",\"entrypoint\":\"" + std::string(entrypoint) +
          "\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
  spill(file, text);
  ::chmod(file.c_str(), 0600);
}

TEST(ProjectDirNames, TheCliNameAndTheOlderEncoding) {
  struct Case {
    std::string path;
    std::string cli;
    std::string older;
  };
  const std::string a200(200, 'a');
  // The emoji adds two hyphens because it is two UTF-16 units, while the accented letter is one.
  // "/srv/" with 200 letters is 205 units, so 5 + 195 are kept and the suffix hashes all 205; "/"
  // with 199 letters is exactly 200 and stays whole. The older naming never cuts.
  const std::vector<Case> cases = {
      {"/srv/w_x:y.z", "-srv-w-x-y-z", "-srv-w_x:y-z"},
      {"/srv/x_y:z", "-srv-x-y-z", "-srv-x_y:z"},
      {"/tmp/a b.c", "-tmp-a-b-c", "-tmp-a-b-c"},
      {"/home/ana/my.app", "-home-ana-my-app", "-home-ana-my-app"},
      {"/t\tx", "-t-x", "-t-x"},
      {"/caf\xc3\xa9", "-caf-", "-caf\xc3\xa9"},
      {"/x\xc2\xa0y", "-x-y", "-x-y"},
      {"/e\xf0\x9f\x98\x80", "-e--", "-e\xf0\x9f\x98\x80"},  // two UTF-16 units
      {"/bad\xff", "-bad-", "-bad\xef\xbf\xbd"},
      {"/srv/" + a200, "-srv-" + std::string(195, 'a') + "-7bwfuv", "-srv-" + a200},
      {"/" + std::string(199, 'b'), "-" + std::string(199, 'b'), "-" + std::string(199, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hydrate::cli_project_dir_name(c.path), c.cli);
    EXPECT_EQ(hydrate::encode_project_dir(c.path), c.older);
  }
}

TEST(SessionIds, OnlyLettersDigitsHyphenUnderscore) {
  for (const std::string& ok : {std::string("a"), std::string(kA), std::string(128, 'x'), std::string("A_b-9")}) {
    EXPECT_TRUE(hydrate::valid_session_id(ok)) << ok;
  }
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("a.b"), std::string("a/b"),
                                std::string("a b"), std::string("..")}) {
    EXPECT_FALSE(hydrate::valid_session_id(bad)) << bad;
    EXPECT_EQ(hydrate::transcript_path_in_root("/nonexistent", "/x", bad), std::nullopt);
  }
}

TEST(TranscriptPath, CandidatesThenTheRootScan) {
  TempDir home;
  const fs::path root = hydrate::projects_root(home.path());
  const fs::path cwd = home.path() / "srv" / "w_x.y";
  fs::create_directories(cwd);
  const std::string c = cwd.string();
  const std::string cli = hydrate::cli_project_dir_name(c);
  const std::string older = hydrate::encode_project_dir(c);
  // The "_" in the cwd keeps the names apart. If they were equal, both files would land in one
  // directory and the second lookup would not prove that the older name is tried.
  ASSERT_NE(cli, older);

  // Under the CLI's name, then the older one.
  transcript(root / cli / (std::string(kA) + ".jsonl"), kA, c);
  transcript(root / older / (std::string(kB) + ".jsonl"), kB, c);
  EXPECT_EQ(hydrate::transcript_path_in_root(root, c, kA), root / cli / (std::string(kA) + ".jsonl"));
  EXPECT_EQ(hydrate::transcript_path_in_root(root, c, kB), root / older / (std::string(kB) + ".jsonl"));
  // Both listed.
  const auto listed = hydrate::transcripts_for_cwd_in_root(root, c);
  EXPECT_EQ(listed.size(), 2U);

  // The root scan: the first line names the cwd (with "." and doubled
  // separators), names none, names another, is not JSON, or is a paste of
  // more than 64 MiB (not read whole at every look).
  struct Case {
    const char* name;
    std::string first_line;
    bool found;
  };
  // The oversized line is valid JSON without a cwd, so it would be accepted if read; only its
  // length, 10 bytes over 64 MiB, refuses it. The second line written to each file names no cwd
  // and plays no part.
  const std::vector<Case> cases = {
      {"same cwd", "{\"cwd\":\"" + (cwd.parent_path().string() + "/.//w_x.y") + "\"}", true},
      {"no cwd", "{\"type\":\"queue-operation\"}", true},
      {"other cwd", "{\"cwd\":\"/elsewhere\"}", false},
      {"not json", "not json", false},
      {"a line over 64 MiB", "{\"pad\":\"" + std::string(std::size_t{64} << 20, 'x') + "\"}", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new id for each case keeps the files of earlier cases, which stay in the directory, from
    // matching.
    const std::string id = "scan-" + std::to_string(n++);
    // No candidate has this name, so only the root scan can reach the file.
    const fs::path file = root / "-some-other-dir" / (id + ".jsonl");
    fs::create_directories(file.parent_path());
    spill(file, k.first_line + "\n{\"type\":\"user\"}\n");
    const auto got = hydrate::transcript_path_in_root(root, c, id);
    EXPECT_EQ(got.has_value(), k.found);
    if (k.found) {
      EXPECT_EQ(*got, file);
    }
  }
}

TEST(TranscriptsForCwd, CanonicalFirstEachOnceNewestFirstByEntryPoint) {
  TempDir home;
  const fs::path root = hydrate::projects_root(home.path());
  const fs::path real = home.path() / "real";
  const fs::path link = home.path() / "link";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  // The temporary directory may itself lie behind a link, so the expected name comes from the
  // canonical path, not from real.
  const std::string canon = fs::canonical(real).string();
  const fs::path canon_dir = root / hydrate::cli_project_dir_name(canon);
  const fs::path link_dir = root / hydrate::cli_project_dir_name(link.string());

  const auto candidates = hydrate::project_dir_candidates(root, link.string());
  // Only two are certain: the older names drop out when they equal the CLI's, which depends on the
  // characters in the temporary path.
  ASSERT_GE(candidates.size(), 2U);
  EXPECT_EQ(candidates[0], canon_dir);
  EXPECT_EQ(candidates[1], link_dir);

  // kA in both directories: listed once, from the canonical one.
  transcript(canon_dir / (std::string(kA) + ".jsonl"), kA, canon);
  // This copy keeps its fresh modification time while the canonical one is set back five hours
  // below, so listing the canonical one shows that precedence beats age.
  transcript(link_dir / (std::string(kA) + ".jsonl"), kA, link.string());
  transcript(link_dir / (std::string(kB) + ".jsonl"), kB, link.string(), "cli");
  transcript(canon_dir / "c1.jsonl", "c1", canon, "claude-vscode");  // another entry point: not listed
  spill(canon_dir / "c2.jsonl", "{\"type\":\"user\"}\n");             // no entry point: listed
  spill(canon_dir / "notes.JSONL", "{}\n");
  spill(canon_dir / "a.b.jsonl", "{}\n");
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(canon_dir / (std::string(kA) + ".jsonl"), t0);
  // Four hours old, one hour newer than the other two listed files, so kB must come first.
  fs::last_write_time(link_dir / (std::string(kB) + ".jsonl"), t0 + std::chrono::hours(1));
  fs::last_write_time(canon_dir / "c2.jsonl", t0);

  const auto listed = hydrate::transcripts_for_cwd_in_root(root, link.string());
  std::vector<std::string> ids;
  for (const auto& e : listed) ids.push_back(e.session_id);
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[0], kB);
  // Equal times keep listing order; both come from the canonical directory.
  EXPECT_EQ(listed[1].path.parent_path(), canon_dir);
  EXPECT_EQ(listed[2].path.parent_path(), canon_dir);
  EXPECT_TRUE((ids[1] == kA && ids[2] == "c2") || (ids[1] == "c2" && ids[2] == kA));

  EXPECT_EQ(hydrate::latest_transcript_for_cwd(home.path(), link.string()),
            link_dir / (std::string(kB) + ".jsonl"));
  EXPECT_TRUE(hydrate::has_continuable_transcript(home.path(), link.string()));
  // kB held the only "cli" entry point. The listing still has kA, with "sdk-cli", and c2, with
  // none, yet neither counts.
  fs::remove(link_dir / (std::string(kB) + ".jsonl"));
  EXPECT_FALSE(hydrate::has_continuable_transcript(home.path(), link.string()));
}

TEST(TranscriptEntrypoint, TheLastQualifyingValueInTheTail) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  // In the case beyond the tail, 21 + 9,000 + 1 bytes make 9,022, so reading starts at offset 830,
  // long after the key. The 41-byte value is passed over and leaves the earlier "cli". The escaped
  // quote ends the value since escapes are not read, which leaves the backslash in it.
  const std::vector<Case> cases = {
      {"spaced", "{\"entrypoint\" : \"cli\"}\n", "cli"},
      {"last wins", "{\"entrypoint\":\"cli\"}\n{\"entrypoint\":\"sdk-cli\"}\n", "sdk-cli"},
      {"41 bytes ignored", "{\"entrypoint\":\"cli\"}\n{\"entrypoint\":\"" + std::string(41, 'x') + "\"}\n", "cli"},
      {"40 bytes taken", "{\"entrypoint\":\"" + std::string(40, 'x') + "\"}\n", std::string(40, 'x')},
      {"escaped quote ends it", "{\"entrypoint\":\"ab\\\"cd\"}\n", "ab\\"},
      {"empty ignored", "{\"entrypoint\":\"\"}\n", std::nullopt},
      {"beyond the tail", "{\"entrypoint\":\"cli\"}\n" + std::string(9'000, ' ') + "\n", std::nullopt},
      {"none", "{}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(dir.path() / "t.jsonl", c.content);
    EXPECT_EQ(hydrate::transcript_entrypoint(dir.path() / "t.jsonl"), c.want);
  }
  EXPECT_EQ(hydrate::transcript_entrypoint(dir.path() / "missing.jsonl"), std::nullopt);
}

TEST(ConversationSettings, TheLastClaudeAssistantRecordOfTheLastMiB) {
  TempDir dir;
  const std::string assistant =
      "{\"type\":\"assistant\",\"effort\":\"high\",\"entrypoint\":\"cli\",\"message\":{\"model\":\"claude-opus-4\"}}\n";
  // The last MiB begins inside the run of x, so that first line is dropped as cut. Going back from
  // the end, the y line is not JSON, the user record has the wrong type, "gpt-4" and "claude" lack
  // the "claude-" prefix, and the record built above is the first to qualify.
  std::string big = std::string(1'100'000, 'x') + "\n" + assistant +
                    "{\"type\":\"assistant\",\"message\":{\"model\":\"claude\"}}\n"
                    "{\"type\":\"assistant\",\"message\":{\"model\":\"gpt-4\"}}\n"
                    "{\"type\":\"user\"}\n";
  big += std::string(900'000, 'y') + "\n";
  spill(dir.path() / "big.jsonl", big);
  const auto s = hydrate::conversation_settings(dir.path() / "big.jsonl");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (hydrate::ConversationSettings{"claude-opus-4", "high", "cli"}));
  // One cut line is all there is.
  EXPECT_EQ(hydrate::conversation_settings_from_tail(assistant, true), std::nullopt);
  // The same text with cut false gives its record, so the flag alone made the call above give
  // none.
  EXPECT_EQ(hydrate::conversation_settings_from_tail(assistant, false)->model, "claude-opus-4");
  EXPECT_EQ(hydrate::conversation_settings_from_tail("", false), std::nullopt);
}

}  // namespace hydrate_transcripts_test
