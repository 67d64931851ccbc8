// Serving an agent's HTML files to browser views: a per-agent token in the
// URL, one loopback listener for the whole application (started on the first
// grant, on the shared HTTP core's pool "html-serve"), and the files read from
// the agent's folder - on this computer, or on its host through a small bash
// script run over the host's SSH master that checks every path on the host
// itself.
//
// Only GET and HEAD, only requests addressed to 127.0.0.1:<port>, only
// servable relative paths (no hidden file, nothing under ".git", 24 known
// types) and at most 32 MiB a file. Beside them, a video the interface plays
// is granted as exactly one file under a token of its own, which no page is
// given (the agent's pages' token does not open it, nor it a page): it is
// served from its own path, in byte ranges as media players ask, and
// streamed whatever its size.
//
// Threads: serve_html blocks (file system, SSH) and runs on the blocking
// pool; connections are served on the pool's workers, and a video's stream
// on a thread of its own. The grant table's
// mutex is held only to look a token up or insert one; the listener mutex
// only serialises the one start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents-plugin/agent_browser/browser_mcp/http_core.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace html_serve {

// The largest file served; one byte more is tooLarge.
inline constexpr std::uint64_t kMaxFileBytes = 33'554'432;

enum class FileError { notFound, denied, tooLarge, hostUnreachable, unreadable };

// "fileNotFound" (notFound and denied), "fileTooLarge", "hostUnreachable",
// "fileUnreadable".
std::string_view file_error_code(FileError error);
// The reason of a request log line: the code, but "denied" for denied.
std::string_view file_error_reason(FileError error);

// The answer of a failed file: status, content type and page.
struct ErrorPage {
  std::uint16_t status;
  std::string_view content_type;
  std::string_view body;
};
ErrorPage error_page(FileError error);

// The content type of a file name by its extension (ASCII case ignored), none
// for a type that is never served.
std::optional<std::string_view> content_type_for(std::string_view name);

// The content type of a video file name by the extension of its last
// component (split at "/" and "\", ASCII case ignored): mp4, m4v, mov, ogv or
// webm; none for any other name, and for one whose last "." is its first or
// its last character.
std::optional<std::string_view> video_type_for(std::string_view name);

// What a Range header asks of a file of `size` bytes. Only one range of
// bytes ("bytes=a-b", "bytes=a-", "bytes=-n") is answered in part; no
// header, another unit, several ranges or a malformed one are answered
// whole (as a server may). A single range that starts at or past the end
// (or asks the last 0 bytes) cannot be satisfied.
struct RangeAnswer {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0;   // the first byte of the answer
  std::uint64_t length = 0;  // the bytes answered (the size when whole)
};
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

// The normal form of a servable "/"-separated relative path, none when it is
// not one (NUL or "\", an empty, "." , ".." or ".git" segment, a hidden or
// unlisted last segment).
std::optional<std::string> servable_rel_path(std::string_view rel);

// `text` percent-decoded; none when a "%" is not followed by two hexadecimal
// digits or the result is not UTF-8.
std::optional<std::string> decode_path(std::string_view text);
// The same without the UTF-8 check (a granted video's path is the file
// system's bytes).
std::optional<std::string> decode_bytes(std::string_view text);

// One answer on the wire with the server's fixed headers; a HEAD answer
// keeps Content-Length and leaves the body out.
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                          bool head = false);

// The head of an answer of `length` bytes with the server's fixed headers;
// `extra` (whole header lines) goes after Content-Length.
std::string http_head(std::uint16_t status, std::string_view content_type, std::uint64_t length,
                      std::string_view extra);

// "http://127.0.0.1:<port>/<token>/<segments>", each segment percent-encoded.
std::string file_url(std::uint16_t port, std::string_view token, std::string_view rel);

// Canonicalises `path` (depth limit 40 for links): realpath when it exists;
// when it does not, a dangling link is followed and any other name is its
// parent's canonical path joined with it. None for every other failure.
std::optional<std::filesystem::path> resolve_loose(const std::filesystem::path& path, int depth = 40);

// The remote probe and fetch. The script takes root, rel, mode and cap as its
// four arguments and exits 0 (mode "stat"; "cat" also copies at most cap + 1
// bytes), 3 (not found, outside the root, swapped), 4 (over the cap) or 5
// (not servable).
enum class RemoteMode { stat, cat };
std::string_view remote_script();
// The argument list run on the host.
std::vector<std::string> remote_argv(std::string_view root, std::string_view rel, RemoteMode mode);
// Runs the script through `host` within `budget` (standard output capped at
// cap + 1 bytes): the file's bytes ("stat": empty) or the failure kind.
std::expected<std::string, FileError> remote_file(const transport::Transport& host, std::string_view root,
                                                  std::string_view rel, RemoteMode mode,
                                                  std::chrono::milliseconds budget = std::chrono::seconds(30));

// An agent's folder and, for an agent on a host, the host's id.
struct AgentFolder {
  std::filesystem::path cwd;
  std::optional<std::string> host_id;
};

// Where the server finds agents: their folders and their hosts' transports,
// looked up again on every request. Errors are the lookups' own codes.
class AgentPlaces {
 public:
  virtual ~AgentPlaces() = default;
  virtual std::expected<AgentFolder, std::string> folder(std::string_view project_id, std::string_view agent_id) = 0;
  virtual std::expected<transport::Transport, std::string> host(std::string_view host_id) = 0;
};

struct Options {
  std::chrono::milliseconds request_deadline{std::chrono::seconds(15)};  // reading a request, sending its answer
  std::chrono::milliseconds remote_budget{std::chrono::seconds(30)};     // one remote script run
  // a video stream whose reader took nothing for this long ends (at most 10 s)
  std::chrono::milliseconds stream_stall{std::chrono::seconds(5)};
  int max_streams = 8;  // video streams at once, each on a thread of its own; the rest are answered busy
};

// A served file, or why not, with the agent it belongs to.
struct Fetched {
  std::string agent_id;
  std::expected<std::string, FileError> bytes;
};

class HtmlServer {
 public:
  explicit HtmlServer(std::shared_ptr<AgentPlaces> places, Options options = {});
  ~HtmlServer();  // stops the listener's pool
  HtmlServer(const HtmlServer&) = delete;
  HtmlServer& operator=(const HtmlServer&) = delete;

  // The URL of the agent's HTML file `path` (absolute, or relative to the
  // agent's folder), the listener started on first use. Errors: the lookups'
  // codes, "fileNotFound", "notAnHtmlFile", "outsideAgentFolder",
  // "fileTooLarge", "hostUnreachable", "fileUnreadable", "listenFailed".
  std::expected<std::string, std::string> serve_html(std::string_view project_id, std::string_view agent_id,
                                                     std::string_view path);

  // Starts the listener when it does not run yet: its port, or
  // "listenFailed" (the next call tries again).
  std::expected<std::uint16_t, std::string> listen();

  // Grants exactly the file `file` (a canonical absolute path of a video on
  // this computer) to the agent under a token of the video's own, the same
  // for each grant of that file, and answers its address,
  // "http://127.0.0.1:<port>/<video token>/" and the path's segments, each
  // percent-encoded. Nothing else becomes readable through it, and the
  // agent's pages' token does not open it. Errors: "notAbsolute", "listenFailed".
  std::expected<std::string, std::string> grant_video(std::string_view project_id, std::string_view agent_id,
                                                      const std::filesystem::path& file);

  // The granted agent's file at `rel` (a servable relative path); none for a
  // token never granted.
  std::optional<Fetched> fetch_granted(std::string_view token, std::string_view rel) const;

  // Reads one request from `socket`, answers it and closes it.
  void handle_connection(browser_mcp::server::Socket socket) const;

  // The bound port once the listener runs.
  std::optional<std::uint16_t> port() const;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::mutex listener_mutex_;  // guards started_, port_, pool_; taken alone
  bool started_ = false;
  std::uint16_t port_ = 0;
  std::optional<browser_mcp::server::PoolHandle> pool_;
};

}  // namespace html_serve
