// The uploads of a client connection: their fixed limits, their error replies
// and the blocking file writer. The connection reader that takes them in
// (server::conn_read_loop) is declared in engine/server/serve/serve.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.hpp"
#include "kit/io_error.hpp"

namespace server {

// The largest upload, in bytes.
inline constexpr std::uint64_t kMaxUpload = 33'554'432;
// Where uploads go, inside the agent's working directory.
inline constexpr std::string_view kUploadDir = ".git/vantory-pasted-images";
// Permission bits of an uploaded file, whatever the umask: uploads are the
// user's private pasted content.
inline constexpr unsigned kUploadFileMode = 0600;

// `error` with code, message and uploadId (left out when none); no messageId.
protocol::ServerMsg upload_error(std::optional<std::string> upload_id, std::string_view code, std::string_view message);

// Blocking. Creates `dir` with its missing parents, then writes `bytes` to a
// new file (never replacing one) named `name`, else "<stem>-<n>.<ext>" (or
// "<stem>-<n>") for n = 1 .. 9999, created with mode 0600. A failed write
// removes the file again. All names taken: AlreadyExists "no free upload name".
kit::IoResult<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view name,
                                                  std::string_view bytes);

}  // namespace server
