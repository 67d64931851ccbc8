#include "agents-plugin/agent_browser/browser/downloads.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/path_within.hpp"
#include "kit/uuid.hpp"

namespace browser {

namespace {

constexpr int dl_kCandidates = 1000;  // the plain name and suffixes 1 to 999

Clock::time_point dl_now_of(Browser& browser) { return browser.services.now ? browser.services.now() : Clock::now(); }

bool dl_labelled(const ViewRecord& r, std::string_view label) { return view_label(r.agent_id, r.tab_id) == label; }

// Runs `fn` on the record of `label` (live, background, parked), each place under its own lock.
template <class F>
bool dl_on_record(const BrowserState& s, std::string_view label, F fn) {
  auto& st = const_cast<BrowserState&>(s);
  {
    std::lock_guard lock(st.live_mutex);
    if (st.live && dl_labelled(*st.live, label)) return fn(*st.live), true;
  }
  {
    std::lock_guard lock(st.background_mutex);
    if (st.background && dl_labelled(*st.background, label)) return fn(*st.background), true;
  }
  std::lock_guard lock(st.parked_mutex);
  for (auto& p : st.parked) {
    if (dl_labelled(p.record, label)) return fn(p.record), true;
  }
  return false;
}

std::string dl_block_id() {
  if (auto t = kit::random_uuid_simple()) return *t;
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:032x}", counter.fetch_add(1) + 1);
}

void dl_emit_download(Browser& browser, std::string_view agent_id, std::string_view file_name, std::string_view outcome,
                   const std::optional<std::filesystem::path>& path, std::string_view host,
                   std::optional<std::string_view> block = std::nullopt) {
  if (!browser.services.emit) return;
  boost::json::object o;
  o["agentId"] = agent_id;
  o["fileName"] = file_name;
  o["outcome"] = outcome;
  if (path) o["path"] = path->string();  // paths here are made of UTF-8 names
  o["host"] = host;
  if (block) o["blockId"] = *block;
  if (auto sent = browser.services.emit("browser:download", boost::json::serialize(o)); !sent) {
    applog::warn("browser.emit_failed", fmt::format("agent={} err={}", agent_id, debug_text(sent.error())));
  }
}

void dl_log_download(std::string_view agent_id, std::string_view host, std::string_view rest) {
  applog::info("browser.download", fmt::format("agent={} host={} {}", agent_id, host, rest));
}

// The last component when it is an ordinary name (not "", "." or "..").
std::optional<std::string> dl_normal_name(const std::filesystem::path& p) {
  auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

bool dl_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool dl_exists_on_disk(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

bool dl_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return kit::same_path_as_written(a.native(), b.native());
}

}  // namespace

std::optional<std::string> download_host(std::string_view url, std::optional<std::string_view> view_url) {
  if (auto u = parse_url(url); u && !u->host.empty()) return u->host;
  if (url.starts_with("blob:")) {
    if (auto inner = parse_url(url.substr(5)); inner && !inner->host.empty()) return inner->host;
  }
  if (view_url) {
    if (auto v = parse_url(*view_url); v && !v->host.empty()) return v->host;
  }
  return std::nullopt;
}

std::optional<std::string> page_url_for_label(const BrowserState& state, std::string_view label) {
  std::optional<std::string> out;
  dl_on_record(state, label, [&](ViewRecord& r) { out = r.history.current; });
  return out;
}

std::string url_file_name(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "download";
  std::string_view rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "download";
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  return segment.empty() ? std::string("download") : std::string(segment);
}

std::pair<std::string, std::string> split_download_name(std::string_view suggested, std::string_view url) {
  std::string name = dl_normal_name(std::filesystem::path(suggested)).value_or(url_file_name(url));
  auto last = dl_normal_name(std::filesystem::path(name));
  name = last && !dl_blank(*last) ? *last : std::string("download");
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<std::filesystem::path> on_download_request(Browser& browser, std::string_view agent_id,
                                                         std::string_view label, std::string_view url,
                                                         std::string_view suggested) {
  BrowserState& s = browser.state;
  const auto page = page_url_for_label(s, label);
  const auto host = download_host(url, page ? std::optional<std::string_view>(*page) : std::nullopt);
  if (!host) {
    dl_log_download(agent_id, "unknown", "outcome=failed bytes=0");
    dl_emit_download(browser, agent_id, url_file_name(url), "failed", std::nullopt, "unknown");
    return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    dl_log_download(agent_id, *host, "outcome=failed bytes=0");
    dl_emit_download(browser, agent_id, url_file_name(url), "failed", std::nullopt, *host);
    return std::nullopt;
  }
  const std::filesystem::path folder = std::filesystem::path(home) / "Downloads";

  const auto now = dl_now_of(browser);
  std::optional<Clock::time_point> gesture;
  dl_on_record(s, label, [&](ViewRecord& r) { gesture = r.gesture_at; });
  // a gesture time later than now counts as just now
  const bool allowed = gesture && (*gesture >= now || now - *gesture <= kGestureWindow);
  if (!allowed) {
    const std::string id = dl_block_id();
    dl_log_download(agent_id, *host, "outcome=blocked reason=noGesture bytes=0");
    dl_emit_download(browser, agent_id, url_file_name(url), "blocked", std::nullopt, *host, id);
    {
      std::lock_guard lock(s.denied_mutex);
      s.denied_download_urls.emplace(url);
    }
    {
      std::lock_guard lock(s.blocked_mutex);
      s.blocked_downloads[id] = BlockedDownload{std::string(label), std::string(agent_id), std::string(url),
                                                url_file_name(url), *host, now};
    }
    prune_blocked_downloads(s, now);
    return std::nullopt;
  }

  // a HOME without a Downloads folder gets one, as a browser makes it
  if (std::error_code made; !std::filesystem::create_directories(folder, made) && made) {
    dl_log_download(agent_id, *host, "outcome=failed reason=downloadsFolderUnavailable bytes=0");
    dl_emit_download(browser, agent_id, url_file_name(url), "failed", std::nullopt, *host);
    return std::nullopt;
  }
  const auto [stem, ext] = split_download_name(suggested, url);
  std::optional<std::filesystem::path> chosen;
  {
    std::lock_guard lock(s.reservations_mutex);
    for (int n = 0; n < dl_kCandidates && !chosen; ++n) {
      const std::string name = n == 0 ? stem + ext : fmt::format("{} ({}){}", stem, n, ext);
      std::filesystem::path candidate = folder / name;
      if (!dl_exists_on_disk(candidate) && !s.download_reservations.contains(candidate)) {
        s.download_reservations.emplace(candidate, std::string(label));
        chosen = std::move(candidate);
      }
    }
  }
  if (!chosen) {
    dl_log_download(agent_id, *host, "outcome=failed reason=downloadNameUnavailable bytes=0");
    dl_emit_download(browser, agent_id, stem + ext, "failed", std::nullopt, *host);
    return std::nullopt;
  }
  {
    std::lock_guard lock(s.batches_mutex);
    s.download_batches[{std::string(label), std::string(url)}].destinations.push_back(*chosen);
  }
  dl_log_download(agent_id, *host, "outcome=started bytes=0");
  dl_emit_download(browser, agent_id, chosen->filename().string(), "started", chosen, *host);
  return chosen;
}

void on_download_done(Browser& browser, std::string_view agent_id, std::string_view label, std::string_view url,
                      const std::optional<std::filesystem::path>& path, bool succeeded) {
  BrowserState& s = browser.state;
  const auto page = page_url_for_label(s, label);
  const std::string host =
      download_host(url, page ? std::optional<std::string_view>(*page) : std::nullopt).value_or("unknown");
  {
    bool denied = false;
    {
      std::lock_guard lock(s.denied_mutex);
      if (auto it = s.denied_download_urls.find(url); it != s.denied_download_urls.end()) {
        s.denied_download_urls.erase(it);
        denied = true;
      }
    }
    if (denied && !succeeded) {
      // reported as "blocked" when it was refused
      dl_log_download(agent_id, host, "outcome=refused bytes=0");
      return;
    }
  }

  std::optional<std::filesystem::path> matched;
  bool only_recorded = false;
  std::vector<std::filesystem::path> together;
  std::vector<bool> together_outcomes;
  {
    std::lock_guard lock(s.batches_mutex);
    auto it = s.download_batches.find({std::string(label), std::string(url)});
    if (it != s.download_batches.end()) {
      PendingBatch& batch = it->second;
      auto same = path ? std::find_if(batch.destinations.begin(), batch.destinations.end(),
                                      [&](const auto& d) { return dl_same_path(d, *path); })
                       : batch.destinations.end();
      if (same != batch.destinations.end()) {
        matched = *same;
        batch.destinations.erase(same);
      } else if (batch.destinations.size() == 1) {
        matched = batch.destinations.front();
        batch.destinations.clear();
      } else {
        batch.outcomes.push_back(succeeded);
        only_recorded = true;
      }
      if (!batch.outcomes.empty() && batch.outcomes.size() >= batch.destinations.size()) {
        together = std::exchange(batch.destinations, {});
        together_outcomes = std::exchange(batch.outcomes, {});
      }
      if (batch.destinations.empty()) s.download_batches.erase(it);
    }
  }

  std::vector<std::pair<std::filesystem::path, bool>> resolved;
  if (!together.empty()) {
    const bool all_same = std::adjacent_find(together_outcomes.begin(), together_outcomes.end(),
                                             std::not_equal_to<>()) == together_outcomes.end();
    for (const auto& d : together) {
      release_download_path(s, d);
      resolved.emplace_back(d, all_same ? together_outcomes.front() : dl_exists_on_disk(d));
    }
  }
  std::optional<std::filesystem::path> reported = path;
  if (matched) {
    release_download_path(s, *matched);
    if (!succeeded && (!path || dl_same_path(*path, *matched))) {
      std::error_code ec;
      std::filesystem::remove(*matched, ec);  // no partial file stays behind
    }
    if (!reported) reported = matched;
  }

  // Views detained only for their downloads go once none of theirs is
  // reserved. The reserved labels are copied first, and the released views
  // come out in place under one hold of the parked list's lock: an open
  // that adopts a parked view never finds the list emptied for a moment.
  std::set<std::string, std::less<>> reserved;
  {
    std::lock_guard lock(s.reservations_mutex);
    for (const auto& [dest, owner] : s.download_reservations) reserved.insert(owner);
  }
  std::vector<ViewRecord> released;
  {
    std::lock_guard lock(s.parked_mutex);
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      if (!it->warm && !reserved.contains(view_label(it->record.agent_id, it->record.tab_id))) {
        released.push_back(std::move(it->record));
        it = s.parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : released) {
    applog::info("browser.detain_release", fmt::format("agent={} tab={} reason=downloadsDone", r.agent_id, r.tab_id));
    release_view_hold(browser, r);
    close_view(browser, r.agent_id, r.tab_id);
  }

  if (!matched) applog::warn("browser.download_unattributed", fmt::format("url_host={}", host));
  if (!only_recorded) report_download_result(browser, agent_id, host, url, reported, succeeded);
  for (const auto& [d, ok] : resolved) report_download_result(browser, agent_id, host, url, d, ok);
}

void install_download_handlers(Browser& browser, ViewHandlers& handlers, std::string_view agent_id) {
  Browser* b = &browser;
  std::string agent(agent_id);
  handlers.download = [b, agent](const std::string& label, const std::string& url,
                                 const std::string& suggested) -> std::optional<std::string> {
    auto chosen = on_download_request(*b, agent, label, url, suggested);
    if (!chosen) return std::nullopt;
    return chosen->string();
  };
  handlers.download_done = [b, agent](const std::string& label, const std::string& url,
                                      const std::optional<std::string>& path, bool succeeded) {
    std::optional<std::filesystem::path> p;
    if (path) p = std::filesystem::path(*path);
    on_download_done(*b, agent, label, url, p, succeeded);
  };
}

void report_download_result(Browser& browser, std::string_view agent_id, std::string_view host, std::string_view url,
                            const std::optional<std::filesystem::path>& path, bool succeeded) {
  std::string file_name = url_file_name(url);
  if (path) {
    if (auto n = dl_normal_name(*path)) file_name = *n;
  }
  if (succeeded) {
    std::uint64_t bytes = 0;
    if (path) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*path, ec);
      if (!ec) bytes = size;
    }
    dl_log_download(agent_id, host, fmt::format("outcome=finished bytes={}", bytes));
    dl_emit_download(browser, agent_id, file_name, "finished", path, host);
  } else {
    dl_log_download(agent_id, host, "outcome=failed bytes=0");
    dl_emit_download(browser, agent_id, file_name, "failed", std::nullopt, host);
  }
}

void release_download_path(BrowserState& state, const std::filesystem::path& path) {
  std::lock_guard lock(state.reservations_mutex);
  if (auto it = state.download_reservations.find(path); it != state.download_reservations.end()) {
    state.download_reservations.erase(it);
  }
}

void prune_blocked_downloads(BrowserState& state, Clock::time_point now) {
  std::lock_guard lock(state.blocked_mutex);
  std::erase_if(state.blocked_downloads, [&](const auto& entry) { return now - entry.second.at > kBlockedLifetime; });
}

std::uint64_t download_progress_bytes(const BrowserState& state, const std::filesystem::path& path) {
  {
    std::lock_guard lock(state.reservations_mutex);
    if (!state.download_reservations.contains(path)) return 0;
  }
  // WebKitGTK writes a running download beside its destination as
  // "<name>.wkdownload" (the destination itself stays empty until the end)
  auto size_of = [](const std::filesystem::path& p) -> std::uint64_t {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : size;
  };
  std::filesystem::path partial = path;
  partial += ".wkdownload";
  return std::max(size_of(path), size_of(partial));
}

std::expected<void, std::string> browser_download_unblock(Browser& browser, std::string_view agent_id,
                                                          std::string_view block_id) {
  BrowserState& s = browser.state;
  const auto now = dl_now_of(browser);
  prune_blocked_downloads(s, now);
  std::optional<BlockedDownload> record;
  {
    std::lock_guard lock(s.blocked_mutex);
    auto it = s.blocked_downloads.find(block_id);
    if (it != s.blocked_downloads.end() && it->second.agent_id == agent_id && now - it->second.at <= kBlockedLifetime &&
        parse_url(it->second.url)) {
      record = std::move(it->second);
      s.blocked_downloads.erase(it);
    }
  }
  if (!record) {
    dl_log_download(agent_id, "unknown", "outcome=expired bytes=0");
    return std::unexpected("unknownBlock");
  }
  // the allowance lets the download through the gesture check and opens no
  // window: the gesture is spent for windows as it is made
  dl_on_record(s, record->label, [&](ViewRecord& r) {
    r.gesture_at = now;
    r.window_gesture_spent = now;
  });
  auto put_back = [&] {
    std::lock_guard lock(s.blocked_mutex);
    s.blocked_downloads.emplace(std::string(block_id), *record);
  };
  WebviewHost& host = *browser.services.host;
  if (!host.exists(record->label)) {
    put_back();
    return std::unexpected("notLiveWebview");
  }
  if (auto went = host.navigate(record->label, record->url); !went) {
    applog::warn("browser.navigate_failed", fmt::format("agent={} err={}", agent_id, debug_text(went.error())));
    put_back();
    return std::unexpected("navigateFailed");
  }
  const auto u = parse_url(record->url);
  dl_log_download(agent_id, u && !u->host.empty() ? u->host : std::string("unknown"), "outcome=unblocked bytes=0");
  return {};
}

}  // namespace browser
