// The catalog's pure parts: version texts, the model list answer, the family
// rows, the cache's lookup and the slug lookup.
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace catalog_test {

namespace {

using codex_models::CatalogRow;
using codex_models::Failure;
using codex_models::ProbeRow;

TEST(CodexVersion, TheLastPieceWhenItIsThreeNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"codex-cli 0.169.0\n", "0.169.0"},
      {"  codex-cli\t0.169.0  \r\n\n", "0.169.0"},
      {"0.1.2", "0.1.2"},
      {"codex-cli 10.200.3000 extra", "unparsed"},  // the last piece decides
      {"codex-cli 0.169.0-alpha.1", "unparsed"},
      {"codex-cli 0.169", "unparsed"},
      {"codex-cli 0.169.0.1", "unparsed"},
      {"codex-cli 0..1", "unparsed"},
      {"codex-cli v0.169.0", "unparsed"},
      {"codex-cli 0.169.x", "unparsed"},
      {"", "unparsed"},
      {" \n\t", "unparsed"},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(codex_models::parse_version(output), version) << output;
}

// Lines are skipped until one is a JSON object whose "id" is the integer 2. In that line an
// "error" member decides before "result", even when it is null, and gives Rpc. Otherwise "result"
// must be an object with a "data" list, or the outcome is Protocol.
TEST(CodexModelAnswer, TheFirstLineWithIdTwoDecides) {
  // The two literals join into one line, since the function takes lines that are already split.
  const std::string answer =
      R"({"id":2,"result":{"data":[{"model":"gpt-6.1-sol","supportedReasoningEfforts":[{"reasoningEffort":"low"},)"
      R"({"reasoningEffort":"max"}],"defaultReasoningEffort":"low","hidden":false}]}})";
  const std::vector<ProbeRow> sol = {{"gpt-6.1-sol", {"low", "max"}, "low", false}};
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // Holds either the rows or the failure kind, so one comparison covers both outcomes.
    std::expected<std::vector<ProbeRow>, Failure> want;
  };
  // An empty list is a success with no rows, unlike a missing one. In the last case the empty
  // answer stands although a fuller one follows it.
  const Case cases[] = {
      {"no lines", {}, std::unexpected(Failure::Protocol)},
      {"the answer after other lines",
       {"not json", "[2]", R"({"id":1,"result":{}})", R"({"method":"x","params":{}})", answer},
       sol},
      {"an id that is the string 2 is not the answer", {R"({"id":"2","result":{"data":[]}})"},
       std::unexpected(Failure::Protocol)},
      {"nor is 2.0", {R"({"id":2.0,"result":{"data":[]}})"}, std::unexpected(Failure::Protocol)},
      {"an error", {R"({"id":2,"error":{"code":-32601,"message":"nope"}})"}, std::unexpected(Failure::Rpc)},
      {"an error beside a result", {R"({"id":2,"error":null,"result":{"data":[]}})"},
       std::unexpected(Failure::Rpc)},
      {"a result without data", {R"({"id":2,"result":{}})"}, std::unexpected(Failure::Protocol)},
      {"data that is no list", {R"({"id":2,"result":{"data":{}}})"}, std::unexpected(Failure::Protocol)},
      {"a result that is no object", {R"({"id":2,"result":[]})"}, std::unexpected(Failure::Protocol)},
      {"neither result nor error", {R"({"id":2})"}, std::unexpected(Failure::Protocol)},
      {"an empty list", {R"({"id":2,"result":{"data":[]}})"}, std::vector<ProbeRow>{}},
      {"the first answer wins", {R"({"id":2,"result":{"data":[]}})", answer}, std::vector<ProbeRow>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_models::find_rpc_result(c.lines), c.want) << c.what;
}

// Each member of a model entry missing or of the wrong type.
TEST(CodexModelAnswer, EachMemberOfAModelMayBeMissing) {
  // Fourteen entries give seven rows. Dropped are the four that are no objects and the three
  // without a usable name. "id" stands in when "model" is absent, but not when "model" is there
  // with the wrong type, so 7 beside "model-not-text" yields no row. A bad optional member does
  // not cost the row: it reads as no efforts, no default or not hidden.
  const std::string data = R"([
    1, "gpt-x", null, [],
    {"id":"by-id"},
    {"model":"by-model","id":"ignored"},
    {"model":7,"id":"model-not-text"},
    {"id":7},
    {},
    {"model":"efforts-mixed","supportedReasoningEfforts":["low",{"reasoningEffort":"high"},{"reasoningEffort":3},{},5,null]},
    {"model":"efforts-not-list","supportedReasoningEfforts":{"reasoningEffort":"low"}},
    {"model":"hidden","hidden":true},
    {"model":"hidden-not-bool","hidden":"yes"},
    {"model":"default-not-text","defaultReasoningEffort":3}
  ])";
  // The text spans several lines but is passed as one element; line breaks between JSON tokens are
  // plain white space to a parser.
  const auto rows = codex_models::find_rpc_result({R"({"id":2,"result":{"data":)" + data + "}}"});
  ASSERT_TRUE(rows);
  const std::vector<ProbeRow> want = {
      {"by-id", {}, std::nullopt, false},
      {"by-model", {}, std::nullopt, false},
      {"efforts-mixed", {"low", "high"}, std::nullopt, false},
      {"efforts-not-list", {}, std::nullopt, false},
      {"hidden", {}, std::nullopt, true},
      {"hidden-not-bool", {}, std::nullopt, false},
      {"default-not-text", {}, std::nullopt, false},
  };
  EXPECT_EQ(*rows, want);
}

// The second effort spells the hidden flag, "e-0" for a visible model and "e-1" for a hidden one,
// so rows built from the two differ.
ProbeRow model(std::string id, bool hidden = false) {
  return ProbeRow{std::move(id), {"low", std::string("e-") + std::to_string(hidden)}, "low", hidden};
}

// Flattens a row to value=label/sublabel, with "-" for no sublabel, as in "sol=Sol/gpt-6-sol" or
// "o3=o3/-". Efforts and defaults are left out and need a comparison of whole rows.
std::vector<std::string> picked(const std::vector<CatalogRow>& rows) {
  std::vector<std::string> out;
  for (const CatalogRow& r : rows) out.push_back(r.value + "=" + r.label + "/" + r.sublabel.value_or("-"));
  return out;
}

// An id of the form gpt-, a version, a dash and a lower case name belongs to the family of that
// name, and the family gets one row, for its highest version. Other ids become plain rows with
// themselves as value and label.
TEST(CodexCatalogRows, TheFamilyTable) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::vector<std::string> rows;
  };
  // Versions compare number by number, with dots and dashes alike as separators: "gpt-6.1-sol" and
  // "gpt-6-1-sol" are both 6, 1 and tie, while 6, 1, 0 beats 6, 1 for being longer. A newer
  // version replaces the content of the family's row but not its place in the list. A value occurs
  // once, so with "sol" and "gpt-6-sol" whichever comes first keeps it. 18446744073709551616 is 2
  // to the 64th, one more than 64 bits hold.
  const Case cases[] = {
      {"newer after older", {"gpt-5-codex", "gpt-5.1-codex"}, {"codex=Codex/gpt-5.1-codex"}},
      {"newer before older", {"gpt-5.1-codex", "gpt-5-codex"}, {"codex=Codex/gpt-5.1-codex"}},
      {"a duplicate plain id", {"gpt-5", "gpt-5"}, {"gpt-5=gpt-5/-"}},
      {"numbers, not text: 10 beats 9", {"gpt-9-sol", "gpt-10-sol"}, {"sol=Sol/gpt-10-sol"}},
      {"a longer vector beats its prefix", {"gpt-6.1-sol", "gpt-6-sol", "gpt-6.1.0-sol"},
       {"sol=Sol/gpt-6.1.0-sol"}},
      {"an equal version keeps the earlier row", {"gpt-6.1-sol", "gpt-6-1-sol"}, {"sol=Sol/gpt-6.1-sol"}},
      {"several dash pieces", {"gpt-6-1-luna", "gpt-6-2-luna"}, {"luna=Luna/gpt-6-2-luna"}},
      {"families keep the place of their first row",
       {"gpt-6-astra", "gpt-5.5", "gpt-6-sol", "gpt-7-astra", "o3"},
       {"astra=Astra/gpt-7-astra", "gpt-5.5=gpt-5.5/-", "sol=Sol/gpt-6-sol", "o3=o3/-"}},
      {"no family: upper case, digits, empty, no version",
       {"gpt-6-Sol", "gpt-6-s0l", "gpt-6-", "gpt-sol", "gpt--sol", "gpt-6..1-sol", "gpt-a-sol", "GPT-6-sol"},
       {"gpt-6-Sol=gpt-6-Sol/-", "gpt-6-s0l=gpt-6-s0l/-", "gpt-6-=gpt-6-/-", "gpt-sol=gpt-sol/-",
        "gpt--sol=gpt--sol/-", "gpt-6..1-sol=gpt-6..1-sol/-", "gpt-a-sol=gpt-a-sol/-", "GPT-6-sol=GPT-6-sol/-"}},
      {"a version number past 64 bits is no family", {"gpt-18446744073709551616-sol", "gpt-1-sol"},
       {"gpt-18446744073709551616-sol=gpt-18446744073709551616-sol/-", "sol=Sol/gpt-1-sol"}},
      {"a plain id equal to a family name is left out", {"gpt-6-sol", "sol"}, {"sol=Sol/gpt-6-sol"}},
      {"a family after a plain row of its name keeps the plain row", {"sol", "gpt-6-sol"}, {"sol=sol/-"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProbeRow> probe;
    for (const std::string& id : c.ids) probe.push_back(model(id));
    EXPECT_EQ(picked(codex_models::catalog_rows(probe)), c.rows) << c.what;
  }
}

// Were hidden models compared, gpt-7-sol would win the family over gpt-6-sol. A family with hidden
// members alone, here luna, gets no row.
TEST(CodexCatalogRows, HiddenModelsAreNeitherListedNorCompared) {
  const std::vector<ProbeRow> probe = {model("gpt-6-sol"), model("gpt-7-sol", true), model("gpt-8-luna", true),
                                       model("secret", true)};
  const std::vector<CatalogRow> rows = codex_models::catalog_rows(probe);
  EXPECT_EQ(picked(rows), std::vector<std::string>{"sol=Sol/gpt-6-sol"});
}

// The winning model brings its efforts and default as a whole. gpt-6.1-sol has no default, and the
// "low" of the older gpt-6-sol does not fill the gap.
TEST(CodexCatalogRows, EffortsAndDefaultComeFromTheChosenRow) {
  const std::vector<ProbeRow> probe = {{"gpt-6-sol", {"low"}, "low", false},
                                       {"gpt-6.1-sol", {"medium", "ultra"}, std::nullopt, false},
                                       {"plain", {"high"}, "high", false}};
  const std::vector<CatalogRow> want = {{"sol", "Sol", "gpt-6.1-sol", {"medium", "ultra"}, std::nullopt},
                                        {"plain", "plain", std::nullopt, {"high"}, "high"}};
  EXPECT_EQ(codex_models::catalog_rows(probe), want);
  // The JSON is made from the expected rows, so this check does not depend on the one above.
  // Missing values are written as null and not left out.
  EXPECT_EQ(codex_models::rows_json(want),
            R"([{"value":"sol","label":"Sol","sublabel":"gpt-6.1-sol","efforts":["medium","ultra"],)"
            R"("defaultEffort":null},{"value":"plain","label":"plain","sublabel":null,"efforts":["high"],)"
            R"("defaultEffort":"high"}])");
}

// Both loaders raise the same counter, which shows whether a lookup ran its loader or answered
// from the cache.
TEST(CodexCatalogCache, AHitRunsNoLoaderAndAFailureIsNotKept) {
  codex_models::Catalog catalog;
  int loads = 0;
  const std::vector<CatalogRow> rows = {{"sol", "Sol", "gpt-6-sol", {}, std::nullopt}};
  auto fails = [&]() -> std::expected<codex_models::Catalog::Rows, Failure> {
    ++loads;
    return std::unexpected(Failure::Timeout);
  };
  auto gives = [&]() -> std::expected<codex_models::Catalog::Rows, Failure> {
    ++loads;
    return rows;
  };
  EXPECT_EQ(catalog.lookup("local", "0.169.0", fails), std::unexpected(Failure::Timeout));
  // Reads the cache without a loader, so it shows that the failure left no entry behind.
  EXPECT_FALSE(catalog.peek("local", "0.169.0"));
  auto first = catalog.lookup("local", "0.169.0", gives);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cached);
  // Passing the failing loader makes a wrong miss visible twice: the lookup would return Timeout
  // and the counter would reach 3.
  auto second = catalog.lookup("local", "0.169.0", fails);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->rows, rows);
  // One failed load and one successful load; the hit added none.
  EXPECT_EQ(loads, 2);
  // Another version or another target is another entry.
  EXPECT_EQ(catalog.lookup("local", "0.170.0", fails), std::unexpected(Failure::Timeout));
  EXPECT_EQ(catalog.lookup("host-1", "0.169.0", fails), std::unexpected(Failure::Timeout));
  // The two misses ran the loader once each, on top of the 2 before.
  EXPECT_EQ(loads, 4);
}

// Answers with the rows it was built with, or with none, and records which machine it was asked
// about.
class FixedCatalog final : public codex_models::CodexCatalog {
 public:
  explicit FixedCatalog(std::optional<std::vector<CatalogRow>> rows) : rows_(std::move(rows)) {}
  std::optional<std::vector<CatalogRow>> rows(bool remote) const override {
    asked_remote = remote;
    return rows_;
  }
  // Empty until the first call, which tells "not asked" apart from "asked for this computer". It
  // is mutable because rows() is const.
  mutable std::optional<bool> asked_remote;

 private:
  std::optional<std::vector<CatalogRow>> rows_;
};

// A family row resolves to its sublabel, the full model id, and a plain row to its value. The full
// id itself is no key: "gpt-6.1-sol" finds nothing, since no row has it as its value.
TEST(CodexResolveSlug, TheFirstRowOfTheFamily) {
  const std::vector<CatalogRow> rows = {{"sol", "Sol", "gpt-6.1-sol", {}, std::nullopt},
                                        {"gpt-5.5", "gpt-5.5", std::nullopt, {}, std::nullopt},
                                        {"sol", "Sol", "gpt-5-sol", {}, std::nullopt}};
  const FixedCatalog catalog(rows);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"sol", "gpt-6.1-sol"},   // the first of two rows of that value
      {"gpt-5.5", "gpt-5.5"},   // a plain row: its value
      {"Sol", std::nullopt},    // byte for byte
      {"gpt-6.1-sol", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [family, slug] : cases) EXPECT_EQ(codex_models::resolve_slug(catalog, false, family), slug) << family;
  // Fails as well if the catalog was not asked at all, since an empty optional does not equal
  // false.
  EXPECT_EQ(catalog.asked_remote, false);
  // A catalog without rows, as opposed to one lacking the family, gives no slug either.
  EXPECT_EQ(codex_models::resolve_slug(FixedCatalog(std::nullopt), true, "sol"), std::nullopt);
}

}  // namespace

}  // namespace catalog_test
