/*
 * Checks which rows survive the term filter and how they are marked, then the order and base
 * folders of the sources built from a mix of clients. The row and ids helpers keep the filter
 * cases to one line each and let results be compared by session id.
 */
#include "agents-plugin/history_and_disk/history/sources.hpp"

#include <gtest/gtest.h>

namespace sources_test {

namespace {

namespace cc = corrald_client;

// Each row starts with a snippet and a matched_in of "body", so the tests can tell that
// filter_rows really cleared or replaced both.
protocol::HistorySession row(std::string id, std::optional<std::string> title, std::optional<std::string> ai,
                             std::optional<std::string> prompt, std::optional<std::string> snippet = "…login…") {
  protocol::HistorySession s;
  s.session_id = std::move(id);
  s.title = std::move(title);
  s.ai_title = std::move(ai);
  s.first_prompt = std::move(prompt);
  s.snippet = std::move(snippet);
  s.matched_in = "body";
  return s;
}

std::vector<std::string> ids(const std::vector<protocol::HistorySession>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.session_id);
  return out;
}

// Each id names the case it stands for. "split" passes because "fix" comes from the title and
// "login" from the AI title, and "prompt" passes only through lower-casing. "snippet-only" has
// both words, but in a field that isn't searched.
TEST(HistoryFilterRows, EveryTermInTheTitlesOrFirstPrompt) {
  const std::vector<protocol::HistorySession> rows{
      row("title", "Fix login page", std::nullopt, std::nullopt),
      row("split", "Fix the header", "Login flow", std::nullopt),
      row("prompt", std::nullopt, std::nullopt, "please FIX the LOGIN"),
      row("snippet-only", "Unrelated", std::nullopt, std::nullopt, "fix login"),
      row("one-term", "Fix typo", std::nullopt, std::nullopt),
      row("across-fields", "fi", "x login", std::nullopt),
  };
  const auto kept = history::filter_rows(rows, {"fix", "login"});
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"title", "split", "prompt"}));
  for (const auto& r : kept) {
    EXPECT_FALSE(r.snippet) << r.session_id;
    EXPECT_EQ(r.matched_in, "title") << r.session_id;
  }
  EXPECT_EQ(kept[0].title, "Fix login page") << "the row itself is not lower-cased";

  // With no terms all six rows stay, yet the snippet is still dropped and matched_in is emptied
  // instead of set to "title".
  const auto all = history::filter_rows(rows, {});
  EXPECT_EQ(all.size(), rows.size());
  for (const auto& r : all) {
    EXPECT_FALSE(r.snippet);
    EXPECT_FALSE(r.matched_in);
  }
}

TEST(HistoryHostSources, LocalFirstThenRemoteHostsByIdWithTheirBaseFolders) {
  const auto local = cc::CorraldClient::create(cc::Endpoint::local(3044));
  EXPECT_EQ(history::host_sources(local, {local}, {}).size(), 1u) << "no remote clients: this computer only";

  // This client has a local endpoint, so it must be skipped although it differs from `local`.
  const auto legacy = cc::CorraldClient::create(cc::Endpoint::local(3045), cc::ClientRole::Legacy);
  const auto zeta = cc::CorraldClient::create(cc::Endpoint::remote("zeta", "/tmp/z.sock"));
  const auto alpha = cc::CorraldClient::create(cc::Endpoint::remote("alpha", "/tmp/a.sock"));
  // Zeta is passed before alpha to show that the result is sorted, and `local` appears in the list
  // too, yet must come out only once. Four clients therefore give three sources.
  const auto sources = history::host_sources(local, {local, zeta, legacy, alpha},
                                             {{"alpha", "/srv/vantory"}, {"zeta", std::nullopt}});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].client, local);
  EXPECT_FALSE(sources[0].host_id);
  EXPECT_FALSE(sources[0].base_root);
  EXPECT_EQ(sources[1].host_id, "alpha");
  EXPECT_EQ(sources[1].base_root, "/srv/vantory");
  EXPECT_EQ(sources[1].client, alpha);
  EXPECT_EQ(sources[2].host_id, "zeta");
  EXPECT_FALSE(sources[2].base_root);
}

}  // namespace

}  // namespace sources_test
