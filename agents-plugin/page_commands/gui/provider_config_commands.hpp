// The pieces of the Codex and Muse settings commands and the sign-in expiry
// command that tests reach: the Muse key walk and change check, the routed
// Codex steps with their log lines, and the expiry answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/page_commands/gui/args.hpp"
#include "agents-plugin/page_commands/gui/codex_config_route.hpp"
#include "agents-plugin/page_commands/gui/config_entries.hpp"
#include "agents-plugin/providers/login_expiry/login_expiry.hpp"
#include "agents-plugin/providers/muse_config/settings.hpp"
#include "json/value.hpp"

namespace gui {

// Most keys a settings read looks at, and most changes a write takes.
inline constexpr std::size_t kMaxSettingsKeys = 500;
// How long the expiry command waits for its read.
inline constexpr std::chrono::milliseconds kLoginExpiryBudget{2000};

// The values of the first 500 `keys` (dotted paths into nested objects) that
// are set and not null, source "user", in key order.
std::vector<ConfigEntry> muse_entries_of(const json::Value& document, const std::vector<std::string>& keys);

// The changes as an edit set: at most 500, each an allowed key with a null,
// boolean, number or text value; else "harnessInvalidValue" (logged
// muse_config.write_refused).
std::expected<muse_config::EditSet, std::string> muse_changes_allowed(const json::Value& changes);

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
// {"daysLeft","expiresAtMs"}.
Written login_expiry_json(const login_expiry::LoginExpiry& expiry);

}  // namespace gui
