/*
 * Puts one search to several history sources at once and merges what comes back into a single
 * result. Workers put their answers into a shared channel, and fan_out collects them there, then
 * does the merging on the calling thread. A live answer also replaces the source's entry in the
 * cache, which is shared between calls and guarded by its mutex; a source without an answer is
 * read back from that entry and filtered here by the query's terms. Sorting and cutting come last,
 * over the rows of all sources together.
 */
#include "agents-plugin/history_and_disk/history/fan_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "agents-plugin/history_and_disk/history/prefix.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;
using Answer = QueryAnswer;

// The folders whose sessions a source is asked for. A source without a host id is the local one
// and gets the prefixes made from the clone root and the projects. A host gets its clones folder:
// "/srv/h1" and "/srv/h1/" both give "/srv/h1/clones/". The empty check must come first, because
// back() needs a character.
std::vector<std::string> fo_prefixes(const HostSource& source, const workspace::Workspace& ws,
                                     const std::optional<std::filesystem::path>& clone_root) {
  if (!source.host_id) return local_cwd_prefixes(clone_root, ws.projects);
  if (!source.base_root || source.base_root->empty()) return {};
  const std::string& base = *source.base_root;
  return {dir_string_with_slash(base.back() == '/' ? base + "clones" : base + "/clones")};
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool fo_is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// An explicit 0 gives 1 and 1000 gives 200.
std::uint32_t effective_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(50), 1, 200);
}

// Walks the bytes and finds the width of each UTF-8 character to recognise wide spaces. Only ASCII
// letters are lowered, so "Ünï" keeps its capital. A run of spaces gives no empty term, and a
// query of spaces alone gives no terms.
std::vector<std::string> query_terms(const std::string& query) {
  // Unicode whitespace beyond ASCII: NBSP, the U+2000 block, line and
  // paragraph separators and the ideographic space are decoded below.
  std::vector<std::string> terms;
  std::string term;
  const auto flush = [&] {
    if (!term.empty()) terms.push_back(std::move(term));
    // A moved-from string has no promised content, so it is emptied before the next term.
    term.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    const auto c = static_cast<unsigned char>(query[i]);
    if (fo_is_space(c)) {
      flush();
      ++i;
      continue;
    }
    std::size_t width = 1;
    // A wide character is taken whole only if all its bytes lie inside the query. One cut off at
    // the end falls back to width 1 and is copied byte by byte, so nothing past the end is read.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < query.size()) {
      if (c == 0xC2 && (static_cast<unsigned char>(query[i + 1]) == 0x85 ||
                        static_cast<unsigned char>(query[i + 1]) == 0xA0)) {
        flush();
        i += 2;
        continue;
      }
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < query.size()) {
      const auto c1 = static_cast<unsigned char>(query[i + 1]);
      const auto c2 = static_cast<unsigned char>(query[i + 2]);
      // In the second line, values up to 8A end the block at U+200A, A8 and A9 are U+2028 and
      // U+2029, and AF is U+202F. The zero-width space U+200B ends in 8B and stays part of its
      // term.
      const bool space = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||                        // U+1680
                         (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
                         (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) ||                        // U+205F
                         (c == 0xE3 && c1 == 0x80 && c2 == 0x80);                          // U+3000
      if (space) {
        flush();
        i += 3;
        continue;
      }
      width = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && i + 3 < query.size()) {
      width = 4;
    }
    for (std::size_t k = 0; k < width; ++k) {
      const char ch = query[i + k];
      term += (width == 1 && ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    i += width;
  }
  flush();
  return terms;
}

HistoryResult fan_out(const workspace::Workspace& ws, const std::optional<std::filesystem::path>& clone_root,
                      const std::vector<HostSource>& sources, HistoryCache& cache, const HistoryRequest& request,
                      std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const std::uint32_t limit = effective_limit(request.limit);
  // The channel outlives the fan-out when a worker is still running at the
  // deadline; its later answer is dropped, never put here or in the cache.
  auto channel = std::make_shared<ResultChannel>(sources.size());
  std::size_t started = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // An entry without a source gets no worker and is not counted in `started`, so collect does
    // not wait for it; it is reported as offline below.
    if (!sources[i].source) continue;
    // a worker that cannot be started counts as a source that did not answer
    if (start_query_worker(QueryJob{channel, request.query, fo_prefixes(sources[i], ws, clone_root), limit, timeout,
                                    sources[i].source, i, request.refresh}))
      ++started;
  }
  // The extra 200 ms let a source that gives up at its own timeout still hand in its error. With
  // 3000 ms the collecting ends 3200 ms after `start` at the latest.
  const std::vector<std::optional<Answer>> answers =
      channel->collect(started, start + timeout + std::chrono::milliseconds(200));

  const corrald_client::HistoryWorkspace rows_ws{
      &ws.projects, &ws.hosts,
      clone_root ? std::optional<std::string>(kit::lossy_utf8(clone_root->native())) : std::nullopt};
  HistoryResult out;
  std::vector<std::string> terms;
  bool terms_split = false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const HostSource& source = sources[i];
    const corrald_client::HistorySource where{source.host_id, source.base_root};
    const std::optional<Answer>& answer = answers[i];
    // Two layers are tested: the optional is empty when no answer came in time, and the expected
    // inside it holds either a reply or an error.
    if (answer && *answer) {
      const HistoryReply& reply = **answer;
      {
        std::lock_guard lock(cache.mutex);
        // The reply replaces the entry as a whole, so the cache holds a host's last answer and not
        // a sum of them.
        cache.by_host[source.host_id] = reply.sessions;
      }
      for (const auto& session : reply.sessions) {
        // A session may give no row, as when its folder belongs to no known project; the host's
        // status does not change for that.
        if (auto row = corrald_client::history_row(where, rows_ws, session, false)) out.rows.push_back(std::move(*row));
      }
      out.hosts.push_back({source.host_id, reply.building ? "building" : "ok", reply.indexed_files, reply.total_files});
      continue;
    }
    // An unsupported source shows no rows, not even cached ones.
    if (answer && answer->error() == HistoryQueryError::Unsupported) {
      out.hosts.push_back({source.host_id, "unsupported", 0, 0});
      continue;
    }
    // Reached both on an Unavailable error and when no answer came at all.
    out.hosts.push_back({source.host_id, "offline", 0, 0});
    if (!terms_split) {
      terms = query_terms(request.query);
      terms_split = true;
    }
    std::vector<protocol::HistorySession> kept;
    {
      // The matching sessions are copied out under the lock, so the rows can be built after it is
      // released.
      std::lock_guard lock(cache.mutex);
      if (const auto it = cache.by_host.find(source.host_id); it != cache.by_host.end())
        kept = filter_rows(it->second, terms);
    }
    for (const auto& session : kept) {
      if (auto row = corrald_client::history_row(where, rows_ws, session, true)) out.rows.push_back(std::move(*row));
    }
  }

  // The order has to be set before the cut: each source may send up to `limit` sessions, so 8
  // sources at 50 can give 400 rows, of which the first 50 stay.
  sort_rows(out.rows, request.current_project_id);
  if (out.rows.size() > limit) out.rows.resize(limit);

  const auto count = [&](std::string_view state) {
    return std::count_if(out.hosts.begin(), out.hosts.end(), [&](const auto& h) { return h.state == state; });
  };
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  enginelog::emit(fmt::format("[vantory] {} INFO corrald.history_query_fanout hosts={} rows={} offline={} "
                              "unsupported={} duration_ms={}",
                              enginelog::timestamp(), sources.size(), out.rows.size(), count("offline"),
                              count("unsupported"), ms));
  return out;
}

std::string HistoryResult::to_json() const {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("rows");
  w.begin_array();
  // A row writes itself as finished JSON, which goes in raw; as a string it would be quoted and
  // escaped.
  for (const auto& row : rows) w.raw(row.to_json());
  w.end_array();
  w.key("hosts");
  w.begin_array();
  for (const HistoryHostStatus& h : hosts) {
    w.begin_object();
    w.key("hostId");
    if (h.host_id)
      w.string(*h.host_id);
    else
      w.null();
    w.key("state");
    w.string(h.state);
    w.key("indexedFiles");
    w.u64(h.indexed_files);
    w.key("totalFiles");
    w.u64(h.total_files);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace history
