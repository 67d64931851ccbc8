// Files pasted or dropped into an agent's composer: their bytes handed to the
// engine that holds the agent's session (stored there under the working
// tree's `.git/vantory-pasted-images`), and such a stored file read back, on
// this computer or on the agent's host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::size_t kMaxAttachmentBytes = 33554432;  // inclusive
inline constexpr std::chrono::seconds kRemoteReadBudget{60};

// The name an upload is sent under: the last segment after "/" or "\",
// leading dots removed, white space trimmed, "pasted" when nothing is left,
// control characters replaced by "_".
std::string upload_name(std::string_view file_name);

// Hands the bytes to the engine client registered for the agent's host (no
// new connection). Errors: "corrald not connected", the client's send text
// ("upload exceeds 33554432 bytes" among them). Runs on the caller's thread.
Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id, std::string_view file_name,
                           std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id);

// The bytes of `path`, which must be exactly <cwd>/.git/vantory-pasted-images/<name>.
// Errors: "notAnUpload", "attachmentUnreadable", "attachmentTooLarge",
// "hostUnreachable", the snapshot's and working directory's. Blocks (a
// remote read up to `remote_budget`).
Service<std::string> read_uploaded_attachment(agents_plugin::AppState& state, std::string_view project_id,
                                              std::string_view agent_id, std::string_view path,
                                              std::chrono::seconds remote_budget = kRemoteReadBudget);

}  // namespace gui
