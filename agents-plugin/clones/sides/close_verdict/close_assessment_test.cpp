/*
 * Compares the JSON of hand-built records with complete expected texts, so a change of key order,
 * of an omitted key or of escaping makes a case fail. The records are filled directly, without the
 * conversion from a verdict, so only the writing is tested.
 */
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace agents::clone {
namespace {

TEST(CloseAssessment, GoldenTexts) {
  using LF = CloseAssessment::LocalFile;
  using SD = CloseAssessment::SkippedDir;
  // The records are filled by position, so a field inserted in the middle of CloseAssessment
  // shifts the values below. The last field, changed_files, is left out and stays empty, which is
  // why no text has "changedFiles". LocalFile's baseline is likewise left false.
  struct Case {
    CloseAssessment a;
    std::string_view want;
  };
  const Case cases[] = {
      // No branch: no "branch" key at all, "hasRemote" follows "case"; empty lists as [].
      {{"noWork", std::nullopt, false, false, false, {}, {}, false, {}, std::nullopt},
       R"({"case":"noWork","hasRemote":false,"dirty":false,"ahead":false,"localFiles":[],"nestedUnsafe":[],)"
       R"("couldNotVerify":false,"skippedDirs":[]})"},
      {{"landed", std::nullopt, true, false, false, {}, {}, false, {}, std::nullopt},
       R"({"case":"landed","hasRemote":true,"dirty":false,"ahead":false,"localFiles":[],"nestedUnsafe":[],)"
       R"("couldNotVerify":false,"skippedDirs":[]})"},
      // A branch comes directly after "case".
      {{"pushedNoPr", "feat/x", true, false, false, {}, {}, false, {}, std::nullopt},
       R"({"case":"pushedNoPr","branch":"feat/x","hasRemote":true,"dirty":false,"ahead":false,"localFiles":[],)"
       R"("nestedUnsafe":[],"couldNotVerify":false,"skippedDirs":[]})"},
      {{"onlyLocal",
        std::nullopt,
        true,
        true,
        true,
        {LF{".env.local", "env", true, {"API_KEY", "DB_URL"}, 120}, LF{"notes/todo.md", "file", false, {}, 0}},
        {"vendor/lib", "tools/sub"},
        true,
        {SD{"node_modules", 18446744073709551615ull}, SD{"dist", 0}},
        std::nullopt},
       R"({"case":"onlyLocal","hasRemote":true,"dirty":true,"ahead":true,"localFiles":[)"
       R"({"file":".env.local","kind":"env","collision":true,"changedKeys":["API_KEY","DB_URL"],"size":120},)"
       R"({"file":"notes/todo.md","kind":"file","collision":false,"changedKeys":[],"size":0}],)"
       R"("nestedUnsafe":["vendor/lib","tools/sub"],"couldNotVerify":true,)"
       R"("skippedDirs":[{"dir":"node_modules","files":18446744073709551615},{"dir":"dist","files":0}]})"},
      // Paths from the file system may be any bytes; the text stays valid.
      // The processes, when asked about, come last.
      {{"noWork", std::nullopt, false, false, false, {LF{"a\\\"\xff", "k", false, {}, 1}}, {"\x01"}, false, {},
        CloseAssessment::Processes{{CloseAssessment::Process{7, "Mon", "sh -c \xff"}}, true}},
       "{\"case\":\"noWork\",\"hasRemote\":false,\"dirty\":false,\"ahead\":false,\"localFiles\":["
       "{\"file\":\"a\\\\\\\"\uFFFD\",\"kind\":\"k\",\"collision\":false,\"changedKeys\":[],\"size\":1}],"
       "\"nestedUnsafe\":[\"\\u0001\"],\"couldNotVerify\":false,\"skippedDirs\":[],"
       "\"processes\":[{\"pid\":7,\"start\":\"Mon\",\"command\":\"sh -c \uFFFD\"}],\"processScanIncomplete\":true}"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because to_json appends.
    std::string out;
    c.a.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace agents::clone
