/*
 * Writes a prepared image into a remote agent's clone over SSH and answers with its path there.
 * The upload checks the image first, then looks up the target under the workspace lock, picks a
 * random file name and sends the bytes. The lookup hands back copies, so the lock is already
 * released when the slow network write begins. Expected failures come back as error text.
 */
#include "agents-plugin/history_and_disk/remote_paste/upload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/remote_paste/paths.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/uuid.hpp"

namespace remote_paste {

std::expected<RemotePasteTarget, std::string> resolve_remote_paste_target(agents_plugin::AppState& state,
                                                                          std::string_view agent_id) {
  // Held until the function returns, because agent and host below point into the locked workspace.
  auto ws = state.store().workspace.lock();
  const workspace::Agent* agent = nullptr;
  for (const auto& project : ws->projects) {
    for (const auto& a : project.agents) {
      if (a.id == agent_id) {
        agent = &a;
        break;
      }
    }
    // The inner break leaves only one project's agents; this one ends the search over the
    // projects.
    if (agent != nullptr) break;
  }
  if (agent == nullptr) return std::unexpected(std::string("agent not attached"));
  if (!agent->host_id) return std::unexpected(std::string("image paste target is not a remote agent"));
  if (!agent->clone_path) return std::unexpected(std::string("remote agent has no on-box clone yet"));
  const workspace::Host* host = nullptr;
  for (const auto& h : ws->hosts) {
    if (h.id == *agent->host_id) {
      host = &h;
      break;
    }
  }
  if (host == nullptr) return std::unexpected(std::string("host not found for remote agent"));
  auto conn = transport::host_conn(*host);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Strings are copied out here, so the target stays valid after the lock is gone.
  return RemotePasteTarget{conn->alias, conn->control_path, *agent->clone_path};
}

std::expected<std::string, std::string> remote_paste_upload(agents_plugin::AppState& state, std::string_view agent_id,
                                                            const image::PreparedImage& image) {
  // Both size checks need nothing but the image, so a bad one is refused before the lock is taken.
  if (image.bytes.empty()) return std::unexpected(std::string("no image data to paste"));
  if (image.bytes.size() > image::kMaxImageFileBytes) return std::unexpected(std::string(image::kTooLarge));
  auto target = resolve_remote_paste_target(state, agent_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // A fresh name for each upload keeps a second paste from overwriting the first, even for the
  // same image.
  auto uuid = kit::random_uuid_simple();
  if (!uuid) {
    throw std::runtime_error("could not retrieve random bytes for uuid: " +
                             std::error_code(uuid.error(), std::generic_category()).message());
  }
  const std::string path = remote_paste_image_path(target->clone_path, *uuid, image.ext);
  // The random name and the cleaned extension are ASCII, so only the clone path can make this
  // fail.
  if (!valid_utf8(path)) return std::unexpected(std::string("remote paste path is not valid UTF-8"));
  // Started after the lookup, so upload_ms covers the connection setup and the write alone.
  const auto start = std::chrono::steady_clock::now();
  const auto transport = transport::Transport::ssh(target->alias, target->control_path);
  // A view of the image's own bytes, not a copy; the image has to stay alive until the write
  // returns.
  const std::string_view content(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
  auto written = host::materialize_remote_bytes(transport, path, content, false);
  if (!written) return std::unexpected(std::move(written.error()));
  const auto upload_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Reached only after a successful write. The extension is logged in its cleaned form, as it
  // stands in the file name.
  applog::info("remote_paste.image", fmt::format(
      "agent_id={} bytes={} ext={} src_w={} src_h={} scaled={} profile=release "
      "clip_ms={} scale_ms={} encode_ms={} transcode_ms={} upload_ms={}",
      agent_id, image.bytes.size(), sanitize_ext(image.ext), image.src_w, image.src_h, image.scaled, image.clip_ms,
      image.scale_ms, image.encode_ms, image.transcode_ms, upload_ms.count()));
  return path;
}

}  // namespace remote_paste
