#include "agents-plugin/agent_browser/html_serve/handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace html_serve {

namespace fs = std::filesystem;
namespace server = browser_mcp::server;
using Clock = std::chrono::steady_clock;

namespace {

enum class InRoot { ok, notFound, denied };

// The canonical path of `rel` inside `root`, and whether it may be served.
std::pair<InRoot, fs::path> resolve_in_root(const fs::path& root, std::string_view rel) {
  const std::optional<fs::path> real = resolve_loose(root / fs::path(rel));
  if (!real) return {InRoot::notFound, {}};
  const std::optional<std::string> rest = path_below(root, *real);
  if (!rest || !kit::valid_utf8(*rest)) return {InRoot::notFound, {}};
  if (!servable_rel_path(*rest)) return {InRoot::denied, {}};
  return {InRoot::ok, *real};
}

std::unexpected<FileError> refused(InRoot kind) {
  return std::unexpected(kind == InRoot::denied ? FileError::denied : FileError::notFound);
}

// The head of a video answer: the server's fixed headers with Accept-Ranges,
// and Content-Range for a part or a refused range.
std::string video_head(std::uint16_t status, std::string_view type, std::uint64_t length,
                       std::string_view content_range) {
  std::string extra = "Accept-Ranges: bytes\r\n";
  if (!content_range.empty()) extra += fmt::format("Content-Range: {}\r\n", content_range);
  return http_head(status, type, length, extra);
}

// Sends `head`, then `length` bytes of `file` from `offset`, a piece at a
// time, while the reader takes them: false when it took nothing for `stall`.
// A file that ends early or cannot be read ends the answer short, and the
// connection with it.
bool send_file_part(int socket, std::string_view head, int file, std::uint64_t offset, std::uint64_t length,
                    Clock::duration stall) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)), '\0');
  std::string_view pending_head = head;
  while (true) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
    std::size_t have = 0;
    while (have < want) {
      const ssize_t n = ::pread(file, piece.data() + have, want - have, static_cast<off_t>(offset + have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    const std::string_view body(piece.data(), have);
    const auto sent = server::send_while_taken(socket, pending_head, body, stall);
    pending_head = {};
    if (!sent) return sent.error() != std::errc::resource_unavailable_try_again;
    if (have < want) return true;
    offset += have;
    length -= have;
    if (length == 0) return true;
  }
}

// Holds one of the server's streams until it ends.
class StreamSlot {
 public:
  // A slot, or none when all `streams->max` are taken.
  static std::optional<StreamSlot> take(std::shared_ptr<Streams> streams) {
    if (streams->open.fetch_add(1) >= streams->max) {
      streams->open.fetch_sub(1);
      return std::nullopt;
    }
    return StreamSlot(std::move(streams));
  }
  StreamSlot(StreamSlot&& other) noexcept = default;
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (streams_) streams_->open.fetch_sub(1);
  }

 private:
  explicit StreamSlot(std::shared_ptr<Streams> streams) : streams_(std::move(streams)) {}
  std::shared_ptr<Streams> streams_;
};

// Answers 503 with the time to wait before asking again.
void answer_busy(const HandlerCaptures& captures, int socket, std::string_view agent) {
  applog::info("html_serve.request", fmt::format("agent={} outcome=refused status=503 reason=busy", agent));
  constexpr std::string_view body = "Busy";
  const std::string head =
      http_head(503, "text/plain", body.size(), fmt::format("Retry-After: {}\r\n", kStreamRetryAfter));
  (void)server::send_response(socket, head, body, captures.limit);
}

// Answers a request for the granted video `video`; a stream goes on a
// thread of its own with the connection.
void answer_video(const HandlerCaptures& captures, server::Socket& connection, const server::HttpRequest& request,
                  const GrantedVideo& video, Clock::time_point started) {
  const int socket = connection.fd();
  const bool head = request.method == "HEAD";
  const std::string agent = enginelog::value(video.agent_id);
  const auto took_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  auto opened = open_granted_video(video.file);
  if (!opened) {
    const FileError error = opened.error();
    applog::info("html_serve.request", fmt::format("agent={} outcome=refused reason={} took_ms={}", agent,
                                                   file_error_reason(error), took_ms()));
    const ErrorPage page = error_page(error);
    (void)server::send_response(socket, http_response(page.status, page.content_type, page.body, head),
                                captures.limit);
    return;
  }
  const std::string_view type = video_type_for(video.file.string()).value_or("application/octet-stream");
  // a validator this server never sends cannot match: If-Range asks for the whole file then
  std::optional<std::string_view> range;
  if (const auto asked = request.headers.find("range");
      asked != request.headers.end() && !request.headers.contains("if-range"))
    range = asked->second;
  const RangeAnswer answer = answer_range(range, opened->size);
  if (answer.kind == RangeAnswer::unsatisfiable) {
    applog::info("html_serve.request",
                 fmt::format("agent={} outcome=refused status=416 took_ms={}", agent, took_ms()));
    (void)server::send_response(socket, video_head(416, type, 0, fmt::format("bytes */{}", opened->size)),
                                captures.limit);
    return;
  }
  const bool part = answer.kind == RangeAnswer::part;
  const std::string content_range =
      part ? fmt::format("bytes {}-{}/{}", answer.first, answer.first + answer.length - 1, opened->size) : "";
  const std::string head_bytes = video_head(part ? 206 : 200, type, answer.length, content_range);
  if (head || answer.length == 0) {
    applog::info("html_serve.request",
                 fmt::format("agent={} outcome=served bytes={} took_ms={}", agent, answer.length, took_ms()));
    (void)server::send_response(socket, head_bytes, captures.limit);
    return;
  }
  std::optional<StreamSlot> slot = StreamSlot::take(captures.streams);
  if (!slot) return answer_busy(captures, socket, agent);
  applog::info("html_serve.request",
               fmt::format("agent={} outcome=served bytes={} took_ms={}", agent, answer.length, took_ms()));
  auto stream = [slot = std::move(*slot), connection = std::move(connection), file = std::move(opened->fd),
                 head_bytes, first = answer.first, length = answer.length, stall = captures.stall, agent] {
    if (!send_file_part(connection.fd(), head_bytes, file.fd(), first, length, stall))
      applog::info("html_serve.request", fmt::format("agent={} outcome=ended reason=stalled", agent));
  };
  try {
    std::thread(std::move(stream)).detach();
  } catch (const std::system_error& e) {
    // the lambda and its slot are gone with the failed thread; the
    // connection moved into it is closed with them
    applog::warn("html_serve.request", fmt::format("agent={} outcome=failed err={}", agent, enginelog::value(e.what())));
  }
}

}  // namespace

std::expected<OpenVideo, FileError> open_granted_video(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno == ENOENT || errno == ELOOP ? FileError::notFound : FileError::unreadable);
  OpenVideo out{server::Socket(fd), 0};
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return std::unexpected(FileError::unreadable);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(FileError::notFound);
  // the name must still be the canonical path of the very file opened: a
  // link put above it, or the file swapped since, is refused
  const std::optional<fs::path> real = canonical_path(file);
  struct stat now{};
  if (!real || *real != file || ::stat(file.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino)
    return std::unexpected(FileError::notFound);
  out.size = static_cast<std::uint64_t>(opened.st_size);
  return out;
}

std::optional<std::string> path_below(const fs::path& root, const fs::path& path) {
  const auto names = kit::names_below(path.native(), root.native());
  if (!names || names->empty()) return std::nullopt;
  std::string rest;
  for (const std::string_view name : *names) {
    if (!rest.empty()) rest += '/';
    rest += name;
  }
  return rest;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::expected<std::string, FileError> read_local_file(const fs::path& root_in, std::string_view rel) {
  const std::optional<fs::path> root = canonical_path(root_in);
  if (!root) return std::unexpected(FileError::notFound);
  const auto [checked, target] = resolve_in_root(*root, rel);
  if (checked != InRoot::ok) return refused(checked);
  struct stat before{};
  if (::stat(target.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::unexpected(FileError::notFound);
  // the canonical name has no link left: one that appears there now is a swap
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno == ENOENT || errno == ELOOP ? FileError::notFound : FileError::unreadable);
  const server::Socket file(fd);  // an owned descriptor, closed on every return
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return std::unexpected(FileError::unreadable);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(FileError::notFound);
  // the path must still name the file that was opened: a swap of the file
  // or of a link between the check and the open is refused
  const auto [again, target_again] = resolve_in_root(*root, rel);
  if (again != InRoot::ok) return refused(again);
  struct stat now{};
  if (::stat(target_again.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
    return std::unexpected(FileError::notFound);
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  // read straight into the answer's buffer (never zeroed first), sized for
  // the file and one byte more (a file that grew past the cap since the fstat
  // shows in that byte)
  std::string bytes;
  std::size_t have = 0;
  std::size_t room = std::min<std::uint64_t>(static_cast<std::uint64_t>(opened.st_size) + 1, kMaxFileBytes + 1);
  bool failed = false;
  for (;;) {
    bool full = false;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (have < size) {
        const ssize_t n = ::read(fd, data + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      full = have == size;
      return have;
    });
    if (failed) return std::unexpected(FileError::unreadable);
    if (!full || have > kMaxFileBytes) break;
    room = std::min<std::size_t>(std::max<std::size_t>(2 * have, 65536), kMaxFileBytes + 1);
  }
  if (bytes.size() > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  return bytes;
}

void handle_connection(const HandlerCaptures& captures, server::Socket socket) {
  const int fd = socket.fd();
  const auto limit = captures.limit;
  const auto answer = [&](const std::string& bytes) { (void)server::send_response(fd, bytes, limit); };
  auto request = server::handle_http_request(fd, Clock::now() + limit);
  if (!request) {
    if (request.error().status == 408) {
      applog::info("html_serve.request", "outcome=refused status=408");
      answer(http_response(408, "text/plain", "Request timeout"));
    } else {
      answer(http_response(400, "text/plain", "Bad request"));
    }
    return;
  }
  const auto started = Clock::now();
  const bool head = request->method == "HEAD";
  // the short refusal keeps its body for HEAD too
  const auto refuse = [&](std::uint16_t status) {
    applog::info("html_serve.request", fmt::format("outcome=refused status={}", status));
    answer(http_response(status, "text/plain", "Not available"));
  };
  if (request->method != "GET" && !head) return refuse(405);
  const auto host_header = request->headers.find("host");
  if (host_header == request->headers.end() || host_header->second != fmt::format("127.0.0.1:{}", captures.port))
    return refuse(403);
  std::string_view target = request->target;
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return refuse(404);
  const std::size_t second = target.find('/', 1);
  if (second == std::string_view::npos) return refuse(404);
  const std::string_view token = target.substr(1, second - 1);
  if (captures.videos && *captures.videos) {
    // a granted video is asked by its own absolute path
    if (const std::optional<std::string> bytes = decode_bytes(target.substr(second + 1))) {
      if (const std::optional<GrantedVideo> video = (*captures.videos)(token, "/" + *bytes))
        return answer_video(captures, socket, *request, *video, started);
    }
  }
  const std::optional<std::string> decoded = decode_path(target.substr(second + 1));
  const std::optional<std::string> rel = decoded ? servable_rel_path(*decoded) : std::nullopt;
  if (!rel) return refuse(404);
  const std::optional<Fetched> fetched =
      captures.resolver && *captures.resolver ? (*captures.resolver)(token, *rel) : std::nullopt;
  if (!fetched) return refuse(404);
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const std::string agent = enginelog::value(fetched->agent_id);
  if (!fetched->bytes) {
    const FileError error = fetched->bytes.error();
    applog::info("html_serve.request", fmt::format("agent={} outcome=refused reason={} took_ms={}", agent,
                                                   file_error_reason(error), took_ms));
    const ErrorPage page = error_page(error);
    return answer(http_response(page.status, page.content_type, page.body, head && error != FileError::denied));
  }
  applog::info("html_serve.request",
               fmt::format("agent={} outcome=served bytes={} took_ms={}", agent, fetched->bytes->size(), took_ms));
  // the head and the file's bytes as they are, gathered (no copy of a large
  // body, no segment of the head alone)
  const std::string head_bytes =
      http_response(200, content_type_for(*rel).value_or("application/octet-stream"), *fetched->bytes, true);
  (void)server::send_response(fd, head_bytes, head ? std::string_view() : std::string_view(*fetched->bytes), limit);
}

}  // namespace html_serve
