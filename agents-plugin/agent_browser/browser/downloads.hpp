// Downloads of agents' views: each one a view starts is allowed only when
// the view saw a gesture within the last 5 seconds, saved in the user's
// Downloads folder under a free name ("report (2).pdf"), tracked while it
// runs and reported as `browser:download`; a blocked one can be released
// with its block id for 600 seconds. A view detained only for its
// downloads is closed when the last of them ends.
//
// Locks: each field of BrowserState used here is taken alone, never two at
// once; events and log lines go out after they are released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

inline constexpr auto kGestureWindow = std::chrono::seconds(5);
inline constexpr auto kBlockedLifetime = std::chrono::seconds(600);

// The host a download is attributed to: the URL's, a blob's origin's, else
// the page's (`view_url`); none when none of them has one.
std::optional<std::string> download_host(std::string_view url, std::optional<std::string_view> view_url);
// The current URL of the view with `label` (live, background, parked).
std::optional<std::string> page_url_for_label(const BrowserState& state, std::string_view label);
// The last segment of the URL's path, else "download".
std::string url_file_name(std::string_view url);
// The name a suggested file name is saved under, split into stem and
// extension ("a.pdf" -> "a", ".pdf"; ".bashrc" -> ".bashrc", "").
std::pair<std::string, std::string> split_download_name(std::string_view suggested, std::string_view url);

// The request of a download of view `label`: the path to save it to, or
// none when it is refused. `suggested` is the destination the webview
// proposes (its last component is the suggested file name).
std::optional<std::filesystem::path> on_download_request(Browser& browser, std::string_view agent_id,
                                                         std::string_view label, std::string_view url,
                                                         std::string_view suggested);
// The completion of a download of view `label`.
void on_download_done(Browser& browser, std::string_view agent_id, std::string_view label, std::string_view url,
                      const std::optional<std::filesystem::path>& path, bool succeeded);
// Gives `handlers` the download request and completion of agent `agent_id`'s view.
void install_download_handlers(Browser& browser, ViewHandlers& handlers, std::string_view agent_id);

// Reports one completed download (log line and event).
void report_download_result(Browser& browser, std::string_view agent_id, std::string_view host, std::string_view url,
                            const std::optional<std::filesystem::path>& path, bool succeeded);
void release_download_path(BrowserState& state, const std::filesystem::path& path);
void prune_blocked_downloads(BrowserState& state, Clock::time_point now);
// 0 unless `path` is a reserved destination; then the file's size so far.
std::uint64_t download_progress_bytes(const BrowserState& state, const std::filesystem::path& path);
// Releases a blocked download: "unknownBlock", "notLiveWebview" or "navigateFailed".
std::expected<void, std::string> browser_download_unblock(Browser& browser, std::string_view agent_id,
                                                          std::string_view block_id);

}  // namespace browser
