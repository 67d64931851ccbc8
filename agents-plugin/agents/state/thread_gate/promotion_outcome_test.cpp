// Folding promotion results into one outcome, and the error text an
// incomplete outcome hands back to the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/records.hpp"

namespace promotion_outcome_test {

namespace {

using thread_gate::PromoteFileResult;
using thread_gate::PromotionOutcome;

// Leaves the code empty, since a success has none; from_results passes on only the rel of such an
// entry.
PromoteFileResult ok(std::string rel) { return {.rel = std::move(rel), .code = std::nullopt, .ok = true}; }
PromoteFileResult bad(std::string rel, std::optional<std::string> code) {
  return {.rel = std::move(rel), .code = std::move(code), .ok = false};
}

// Turns each failure into "rel=code" so that a whole list compares with == and a mismatch prints
// as readable text; PromoteFileResult declares no equality of its own. A missing code shows as
// "-", so bad("a", std::nullopt) becomes "a=-".
std::vector<std::string> rels_of(const std::vector<PromoteFileResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.rel + "=" + r.code.value_or("-"));
  return out;
}

// Order is the point of the rows: ok("b"), ok("a") must come out as b, a, not sorted. The mixed
// row fails "b.txt" twice with different codes and expects both entries, so folding must not merge
// failures by path.
TEST(PromotionOutcome, FoldsResultsInOrder) {
  struct Case {
    const char* name;
    std::vector<PromoteFileResult> results;
    std::vector<std::string> promoted;
    std::vector<std::string> failed;  // rel=code, "-" for none
    bool complete;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, true},
      {"all promoted", {ok("b"), ok("a")}, {"b", "a"}, {}, true},
      {"all failed", {bad("z", "ioError"), bad("a", std::nullopt)}, {}, {"z=ioError", "a=-"}, false},
      {"mixed",
       {ok("x"), bad("b.txt", "unsafeRelpath"), ok("a"), bad("b.txt", "transferFailed")},
       {"x", "a"},
       {"b.txt=unsafeRelpath", "b.txt=transferFailed"},
       false},
      // a result that is not ok counts as failed even when it carries no code
      {"not ok, no code", {bad("c", std::nullopt), ok("d")}, {"d"}, {"c=-"}, false},
  };
  for (const auto& c : cases) {
    // from_results takes its vector by value, so the const row is copied and stays intact.
    const auto out = PromotionOutcome::from_results(c.results);
    EXPECT_EQ(out.promoted, c.promoted) << c.name;
    EXPECT_EQ(rels_of(out.failed), c.failed) << c.name;
    EXPECT_EQ(out.complete, c.complete) << c.name;
  }
}

// The two members follow different rules: "failed" is a list that keeps order and repeats,
// "reasons" has one member per path, sorted by bytes.
TEST(PromotionOutcome, CommandErrorText) {
  struct Case {
    const char* name;
    std::vector<PromoteFileResult> failed;
    std::string text;
  };
  // Inside the raw strings \" and \t are the two characters of a JSON escape, while the inputs
  // hold the real quote or tab. In the byte order row the first bytes are 0x2e, 0x42, 0x62 and
  // 0xc3, so a signed char comparison would wrongly put the last one first.
  const std::vector<Case> cases = {
      {"two failures, reasons sorted, missing code is ioError",
       {bad("b.txt", std::nullopt), bad("a/c.txt", "symlinkEscape")},
       R"(promotionIncomplete:{"failed":["b.txt","a/c.txt"],"reasons":{"a/c.txt":"symlinkEscape","b.txt":"ioError"}})"},
      {"a path failing twice keeps both in failed, its last code in reasons",
       {bad("m", "symlinkEscape"), bad("a", "ioError"), bad("m", "transferFailed")},
       R"(promotionIncomplete:{"failed":["m","a","m"],"reasons":{"a":"ioError","m":"transferFailed"}})"},
      {"last occurrence wins also when it has no code",
       {bad("m", "symlinkEscape"), bad("m", std::nullopt)},
       R"(promotionIncomplete:{"failed":["m","m"],"reasons":{"m":"ioError"}})"},
      {"byte order: upper case and dot before lower case, high bytes last",
       {bad("b", "ioError"), bad("\xc3\xa9", "ioError"), bad("B", "ioError"), bad(".a", "ioError")},
       "promotionIncomplete:{\"failed\":[\"b\",\"\xc3\xa9\",\"B\",\".a\"],"
       "\"reasons\":{\".a\":\"ioError\",\"B\":\"ioError\",\"b\":\"ioError\",\"\xc3\xa9\":\"ioError\"}}"},
      {"quote, backslash and control characters escaped in both members",
       {bad("q\"x", "ioError"), bad("back\\slash", "unsafeRelpath"), bad("tab\there", "unsafeRelpath")},
       R"(promotionIncomplete:{"failed":["q\"x","back\\slash","tab\there"],)"
       R"("reasons":{"back\\slash":"unsafeRelpath","q\"x":"ioError","tab\there":"unsafeRelpath"}})"},
      {"nothing failed", {}, R"(promotionIncomplete:{"failed":[],"reasons":{}})"},
  };
  for (const auto& c : cases) {
    // Filled by hand, not through from_results, so these rows test the text alone. `complete` is
    // still kept in step with `failed`; the last row is therefore complete and still expects a
    // well-formed text with empty members.
    PromotionOutcome out;
    out.failed = c.failed;
    out.complete = out.failed.empty();
    EXPECT_EQ(out.command_error(), c.text) << c.name;
  }
}

}  // namespace

}  // namespace promotion_outcome_test
