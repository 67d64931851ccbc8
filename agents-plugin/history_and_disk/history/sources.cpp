/*
 * Decides which engines a history search asks, and filters rows by search terms using only their
 * titles and first prompt. host_sources wraps each usable client in its own EngineHistorySource
 * and fixes the order, local first and remotes by host id. filter_rows is independent of it and
 * works on copies, leaving its input untouched.
 */
#include "agents-plugin/history_and_disk/history/sources.hpp"

#include <algorithm>
#include <memory>
#include <variant>

#include "agents-plugin/history_and_disk/history/engine_source.hpp"

namespace history {

namespace {

void hs_lower_append(std::string& out, const std::optional<std::string>& text) {
  if (!text) return;
  // A plain range test keeps the result independent of the locale and leaves the bytes of
  // multi-byte UTF-8 characters as they are.
  for (char c : *text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::vector<HostSource> host_sources(const corrald_client::ClientPtr& local,
                                     const std::vector<corrald_client::ClientPtr>& clients,
                                     const std::map<std::string, std::optional<std::string>>& base_roots) {
  std::vector<HostSource> out;
  if (local) out.push_back(HostSource{std::nullopt, std::nullopt, local, std::make_shared<EngineHistorySource>(local)});
  // Remotes are gathered apart so that the sort below can't move the local source, whose host_id
  // is empty and must not be dereferenced by the comparator.
  std::vector<HostSource> remote;
  for (const auto& client : clients) {
    if (!client) continue;
    const auto* where = std::get_if<corrald_client::Endpoint::Remote>(&client->endpoint.where);
    if (where == nullptr) continue;
    const auto root = base_roots.find(where->host_id);
    // A host missing from the map and a host mapped to nullopt both end up without a base_root.
    remote.push_back(HostSource{where->host_id, root == base_roots.end() ? std::nullopt : root->second, client,
                                std::make_shared<EngineHistorySource>(client)});
  }
  std::stable_sort(remote.begin(), remote.end(),
                   [](const HostSource& a, const HostSource& b) { return *a.host_id < *b.host_id; });
  for (auto& s : remote) out.push_back(std::move(s));
  return out;
}

std::vector<protocol::HistorySession> filter_rows(const std::vector<protocol::HistorySession>& rows,
                                                  const std::vector<std::string>& terms) {
  std::vector<protocol::HistorySession> out;
  std::string text;
  for (const auto& row : rows) {
    text.clear();
    hs_lower_append(text, row.title);
    // The line feed stops a term from matching across two fields: "fi" and "x login" become "fi\nx
    // login", which doesn't contain "fix".
    text += '\n';
    hs_lower_append(text, row.ai_title);
    text += '\n';
    hs_lower_append(text, row.first_prompt);
    const bool all = std::all_of(terms.begin(), terms.end(),
                                 [&](const std::string& term) { return text.find(term) != std::string::npos; });
    if (!all) continue;
    auto& kept = out.emplace_back(row);
    kept.snippet.reset();
    if (terms.empty())
      kept.matched_in.reset();
    else
      kept.matched_in = "title";
  }
  return out;
}

}  // namespace history
