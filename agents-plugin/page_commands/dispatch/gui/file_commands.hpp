// The bodies of the agent view's file commands that tests reach: which paths
// exist, the branch a tree has checked out, an HTML file shown in its folder
// and a workflow script's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/capture.hpp"

namespace api {
class App;
}

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::size_t kPathsChecked = 64;            // later paths answer false unchecked
inline constexpr std::uintmax_t kMaxWorkflowScriptBytes = 524288;  // inclusive
inline constexpr std::chrono::seconds kBranchGitLimit{10};

// One answer per path: true when it resolves ("~", "~/...", absolute, or
// below the working directory) to an existing file or folder. Remote agents
// answer false throughout. Errors: the snapshot's and working directory's.
std::expected<std::vector<bool>, std::string> paths_exist_blocking(agents_plugin::AppState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view agent_id,
                                                                   const std::vector<std::string>& paths);

// The branch the tree at `start` (or a folder above it) has checked out,
// from its HEAD file, else from `git rev-parse --abbrev-ref HEAD` within
// `git_limit`; none for a detached head, no repository, or a git that fails
// or outlives the limit.
std::optional<std::string> branch_of(const std::filesystem::path& start,
                                     std::chrono::milliseconds git_limit = kBranchGitLimit);

// The agent's branch: none for an agent without a tree yet. Errors: the
// snapshot's. Blocks (git for up to `git_limit`).
std::expected<std::optional<std::string>, std::string> branch_blocking(
    agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
    std::chrono::milliseconds git_limit = kBranchGitLimit);

// The HTML file opened with the desktop's default application for HTML
// (the shell's open_file). Errors: "remoteAgent", "fileNotFound",
// "notAnHtmlFile", "outsideAgentFolder", "openFailed", the snapshot's and
// working directory's.
std::expected<void, std::string> open_html_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path,
                                                    api::App& shell);

// The text of a script file inside the working directory; none when refused
// or unreadable or for a remote agent. Errors: the snapshot's and working
// directory's.
std::expected<std::optional<std::string>, std::string> workflow_script_blocking(agents_plugin::AppState& state,
                                                                                std::string_view project_id,
                                                                                std::string_view agent_id,
                                                                                std::string_view path);

}  // namespace gui
