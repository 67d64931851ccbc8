// The pieces of the Codex and Muse settings commands and the sign-in expiry
// command that tests reach: the routed Codex steps with their log lines and
// the expiry read.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/codex_config_route.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/providers/claude/login_expiry/login_expiry.hpp"

namespace gui {

// Most keys a settings read looks at, and most changes a write takes.
inline constexpr std::size_t kMaxSettingsKeys = 500;
// How long the expiry command waits for its read.
inline constexpr std::chrono::milliseconds kLoginExpiryBudget{2000};

// "codexConfigUnsupported" or "noChild" before anything is sent, else the
// sink's answer; each step logged gui.codex_config / gui.codex_config_set.
std::expected<std::vector<CodexFeature>, std::string> codex_config_list_with(CodexConfigSink& sink, bool live_child,
                                                                             std::string_view agent);
std::expected<void, std::string> codex_config_set_with(CodexConfigSink& sink, bool live_child, std::string_view agent,
                                                       std::string_view key, bool enabled);

// The process's expiry cache read for `dir` within `budget`.
std::optional<login_expiry::LoginExpiry> login_expiry_answer(const std::optional<std::filesystem::path>& dir,
                                                             const login_expiry::CredentialsReader& reader,
                                                             std::chrono::milliseconds budget);

// `gui_login_expiry`'s answer from `read` on the blocking pool: the warning,
// null for none, or a rejection with the description of what `read` threw.
boost::asio::awaitable<Answer> login_expiry_body(std::function<std::optional<login_expiry::LoginExpiry>()> read);

}  // namespace gui
