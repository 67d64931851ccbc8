// A pasted or dropped image written into a remote agent's clone over the
// host's SSH control master, under a fresh random name; the answer is the
// file's path on the host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/image_prepare/prepare.hpp"

namespace remote_paste {

// Where one agent's pasted images go.
struct RemotePasteTarget {
  std::string alias;
  std::filesystem::path control_path;
  std::string clone_path;
};

// The agent's host connection and clone, looked up under the workspace mutex
// (held for the lookup only). Errors: "agent not attached", "image paste
// target is not a remote agent", "remote agent has no on-box clone yet",
// "host not found for remote agent", the connection facts' error.
std::expected<RemotePasteTarget, std::string> resolve_remote_paste_target(agents_plugin::AppState& state,
                                                                          std::string_view agent_id);

// Checks the image (1 to 26,214,400 bytes: "no image data to paste", "image
// exceeds the remote-paste size limit") before anything is contacted,
// resolves the target, writes the file (mode 644) and logs
// "[vantory] INFO remote_paste.image ...". Blocking: the SSH write may take
// up to its 600-second budget. Throws std::runtime_error "could not retrieve
// random bytes for uuid: <error>" when the system has no random bytes.
std::expected<std::string, std::string> remote_paste_upload(agents_plugin::AppState& state, std::string_view agent_id,
                                                            const image::PreparedImage& image);

}  // namespace remote_paste
