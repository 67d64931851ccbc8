/*
 * Turns a file of an agent's folder, or one video, into a loopback URL and finds the bytes when
 * that URL is asked for. serve_html and grant_video check the path, start the listener on first
 * use through listen, and take a token from the shared grants; file_url joins port, token and
 * path. A request goes back the same way: the pool's handler calls the resolver, which looks the
 * token up and reads the file locally or runs a script on the agent's host. The grants, the port
 * and the stream count live in one shared part, which the pool's handler keeps alive. Path rules,
 * content types, ranges and response heads are plain functions without state.
 */
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/html_serve/handler.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/decimal.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"
#include "kit/uuid.hpp"

namespace html_serve {

namespace fs = std::filesystem;
namespace server = browser_mcp::server;
using Clock = std::chrono::steady_clock;

namespace {

std::string esc(std::string_view text) { return enginelog::value(text); }

// The served types in table order; the remote script's pattern list follows it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
}};

// The video types the interface plays.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kVideoTypes{{
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"ogv", "video/ogg"},
    {"webm", "video/webm"},
}};

// Folds ASCII letters alone, whatever the locale; other bytes must be equal. It serves file
// extensions and the "bytes=" unit.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A status not listed here is sent with the words for 500, so a new status needs its own case.
std::string_view reason_for(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// -1 marks a character that is no hex digit; decode_bytes refuses the whole text on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL path segment: unreserved characters and the sub-delimiters, ":" and
// "@" stay; every other byte is %XX.
std::string encode_segment(std::string_view segment) {
  // "/" is not among the kept characters, so a slash inside a segment would become %2F; file_url
  // therefore splits at slashes first. "my page" becomes "my%20page", and "%" itself becomes %25,
  // so decoding gives the name back.
  std::string out;
  for (const char c : segment) {
    // char may be signed; without the cast a UTF-8 byte such as 0xC3 could be negative and miss
    // its two-digit form %C3.
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// Run on the agent's host with folder, relative path, mode and size cap. It resolves links,
// requires the real file below the real folder, and refuses .git, backslashes, hidden names and
// types outside the list. The checks run again once descriptor 3 is open, and the open file must
// be the one the name still leads to, so a swap in between ends in an error. The bytes come from
// that descriptor. Exit 3 is not found, 4 too large, 5 denied; remote_file reads these numbers, so
// both change together. The pattern list has to match kTypes.
constexpr std::string_view kRemoteScript = R"SH(root=$1 rel=$2 mode=$3 cap=$4
pat='*.html|*.htm|*.css|*.js|*.mjs|*.json|*.map|*.txt|*.md|*.csv|*.svg|*.png|*.jpg|*.jpeg|*.gif|*.webp|*.avif|*.ico|*.woff|*.woff2|*.ttf|*.otf|*.wasm|*.pdf'
shopt -s extglob
croot=$(cd -- "$root" 2>/dev/null && pwd -P) || exit 3
check() {
  real=$(realpath -e -- "$croot/$rel" 2>/dev/null) || return 3
  case $real in "$croot"/?*) ;; *) return 3 ;; esac
  local below=${real#"$croot"/}
  case /$below/ in */.git/*) return 5 ;; esac
  case $below in *\\*) return 5 ;; esac
  local last=${below##*/}
  case $last in .*) return 5 ;; esac
  shopt -s nocasematch
  local matched=1
  [[ $last == @($pat) ]] && matched=0
  shopt -u nocasematch
  return $matched
}
check || exit $?
[ -f "$real" ] || exit 3
size=$(wc -c < "$real" 2>/dev/null) || exit 3
[ "$size" -le "$cap" ] || exit 4
{ exec 3< "$real"; } 2>/dev/null || exit 3
check || exit $?
[ -f "$real" ] || exit 3
if [ /dev/fd/3 -ef "$real" ]; then
  :
elif [ -d /proc/self/fd ]; then
  exit 3
else
  read -r held _ < <(ls -iLd /dev/fd/3 2>/dev/null)
  read -r named _ < <(ls -iLd -- "$real" 2>/dev/null)
  [ -n "$held" ] && [ "$held" = "$named" ] || exit 3
fi
[ "$mode" = cat ] || exit 0
head -c "$((cap + 1))" <&3
)SH";

}  // namespace

// A denied file gets the code of a missing one, so the caller cannot learn from it that the file
// exists. The return after the switch covers a value outside the enumerators.
std::string_view file_error_code(FileError error) {
  switch (error) {
    case FileError::notFound:
    case FileError::denied: return "fileNotFound";
    case FileError::tooLarge: return "fileTooLarge";
    case FileError::hostUnreachable: return "hostUnreachable";
    case FileError::unreadable: return "fileUnreadable";
  }
  return "fileUnreadable";
}

// For the log, where denied keeps its own name; every other error reads the same as its code.
std::string_view file_error_reason(FileError error) {
  return error == FileError::denied ? std::string_view("denied") : file_error_code(error);
}

// The denied page has the type and text of the handler's early refusals, without the charset the
// other pages carry, so that a hidden file looks like a path that was never looked up. notFound
// and unreadable share their text and differ in status.
ErrorPage error_page(FileError error) {
  constexpr std::string_view plain = "text/plain; charset=utf-8";
  switch (error) {
    case FileError::notFound: return {404, plain, "This file is not available."};
    case FileError::denied: return {404, "text/plain", "Not available"};
    case FileError::tooLarge: return {413, plain, "This file is too large to open here."};
    case FileError::hostUnreachable: return {502, plain, "The thread's box could not be reached."};
    case FileError::unreadable: return {500, plain, "This file is not available."};
  }
  return {500, plain, "This file is not available."};
}

// Judged by the last extension of the last name, in any letter case: "site/App.min.CSS" is served
// as css. A name with no dot or ending in one has no type, and so is not served.
std::optional<std::string_view> content_type_for(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return std::nullopt;
  const std::string_view ext = last.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (iequal(ext, known)) return type;
  }
  return std::nullopt;
}

// Unlike content_type_for, this also splits at backslashes and gives a bare ".mp4" no type, since
// its dot starts the name.
std::optional<std::string_view> video_type_for(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  const std::string_view ext = last.substr(dot + 1);
  for (const auto& [known, type] : kVideoTypes) {
    if (iequal(ext, known)) return type;
  }
  return std::nullopt;
}

// Turns a Range header into a start and a length. A header that is missing, malformed or asks for
// several ranges gives the whole file, as HTTP lets a server ignore a range. For 1000 bytes,
// "bytes=0-499" is the part at 0 of length 500, "bytes=-200" the part at 800 of length 200, and
// "bytes=1000-" is unsatisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  const RangeAnswer whole{RangeAnswer::whole, 0, size};
  if (!header) return whole;
  std::string_view asked = kit::trim_white_space(*header);
  if (asked.size() < 6 || !iequal(asked.substr(0, 6), "bytes=")) return whole;
  asked = kit::trim_white_space(asked.substr(6));
  if (asked.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return whole;
  // digits only: a byte position has no sign
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.starts_with('+')) return std::nullopt;
    return kit::parse_unsigned(digits, std::numeric_limits<std::uint64_t>::max());
  };
  const std::string_view from = kit::trim_white_space(asked.substr(0, dash));
  const std::string_view to = kit::trim_white_space(asked.substr(dash + 1));
  // Nothing before the dash means a count from the end: "-200" asks for the last 200 bytes, not
  // for bytes 0 to 200.
  if (from.empty()) {
    const std::optional<std::uint64_t> suffix = number(to);
    if (!suffix) return whole;
    // The last zero bytes, or any number of last bytes of an empty file, name no byte at all.
    if (*suffix == 0 || size == 0) return {RangeAnswer::unsatisfiable, 0, 0};
    // A suffix longer than the file means all of it; without the bound, size - length would wrap
    // below zero: 500 asked of 100 bytes gives start 0, length 100.
    const std::uint64_t length = std::min(*suffix, size);
    return {RangeAnswer::part, size - length, length};
  }
  const std::optional<std::uint64_t> first = number(from);
  if (!first) return whole;
  // An empty file has no last byte, and size - 1 would wrap to the largest number; with 0 here the
  // check against size below still answers unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const std::optional<std::uint64_t> asked = number(to);
    // A reversed range is malformed, not past the end, and this is judged before the size:
    // "bytes=2000-1000" gives the whole file even when it has 1000 bytes.
    if (!asked || *asked < *first) return whole;
    // An end past the file is cut to its last byte: "900-5000" of 1000 bytes becomes 900 to 999,
    // length 100.
    last = std::min(last, *asked);
  }
  if (*first >= size) return {RangeAnswer::unsatisfiable, 0, 0};
  // Both ends are included, hence the + 1: "0-0" is one byte. `last` is not below `first` here,
  // since first < size and a reversed range has already left.
  return {RangeAnswer::part, *first, last - *first + 1};
}

// Takes a path that is already decoded; run before decoding, it would miss "%2e%2e" or "%00". On
// success the result equals the input.
std::optional<std::string> servable_rel_path(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view segment = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // The empty segment stands for a leading, doubled or trailing slash, so absolute paths fail
    // here too. ".git" is refused at any depth.
    if (segment.empty() || segment == "." || segment == ".." || segment == ".git") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += segment;
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // `last` cannot be empty, as empty segments were refused above, so front() is valid. The
  // hidden-name rule looks at the last name alone; the folders above it are held to the segment
  // rules.
  if (last.front() == '.' || !content_type_for(last)) return std::nullopt;
  return out;
}

// Decodes first and checks UTF-8 after, since one character may be spread over several escapes:
// "%C3%A9" is two bytes and one letter.
std::optional<std::string> decode_path(std::string_view text) {
  std::optional<std::string> out = decode_bytes(text);
  if (!out || !kit::valid_utf8(*out)) return std::nullopt;
  return out;
}

// One pass, so "%252e" becomes "%2e" and is not decoded again. "%2F" comes out as a real slash and
// "%00" as a NUL, which the path rules must see. "+" stays a plus sign.
std::optional<std::string> decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%41" the percent is at 1 and 1 + 2 = 3 is below
    // the size 4, while "a%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A; the loop's own step then moves on from the second
    // digit.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// `extra` is put in as it is, so it must be empty or whole header lines that each end in CRLF.
// `length` is what the answer announces, which for a range is the part and not the file.
std::string http_head(std::uint16_t status, std::string_view content_type, std::uint64_t length,
                      std::string_view extra) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      status, reason_for(status), content_type, length, extra);
}

// For HEAD the body is left out, but Content-Length still gives its size.
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body, bool head) {
  std::string out = http_head(status, content_type, body.size(), "");
  if (!head) out += body;
  return out;
}

std::string file_url(std::uint16_t port, std::string_view token, std::string_view rel) {
  std::string out = fmt::format("http://127.0.0.1:{}/{}", port, encode_segment(token));
  std::size_t start = 0;
  // `<=` lets a last empty segment through: an empty `rel` ends the URL in "/tok/", and "a/" keeps
  // its final slash.
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    out.push_back('/');
    out += encode_segment(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Resolves a path whose last name need not exist yet. An existing path is simply canonical; a link
// to a missing target is followed by hand; otherwise the parent is resolved and the name put back.
// `depth` bounds the links followed, and at 0 a missing file gives none.
std::optional<fs::path> resolve_loose(const fs::path& path, int depth) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec) return real;
  // Errors other than a missing file, such as no permission, end the search: the place behind them
  // is unknown.
  if (ec != std::errc::no_such_file_or_directory || depth <= 0) return std::nullopt;
  const fs::path name = path.filename();
  // "." and ".." are no names of a new file; appended to the parent they would leave a path that
  // is not canonical.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(path, link_ec)) && !link_ec) {
    const fs::path target = fs::read_symlink(path, link_ec);
    if (link_ec) return std::nullopt;
    // A relative target counts from the folder of the link: "/a/link" pointing to "b/new.html"
    // goes on with "/a/b/new.html".
    return resolve_loose(target.is_absolute() ? target : path.parent_path() / target, depth - 1);
  }
  // Here the parent must exist, so one missing name is accepted but not a missing folder above it.
  const std::optional<fs::path> parent = canonical_path(path.parent_path());
  if (!parent) return std::nullopt;
  return *parent / name;
}

std::string_view remote_script() { return kRemoteScript; }

// After bash -c and the script, the next argument becomes $0, so the name in between is needed for
// `root` to arrive as $1. Folder and path travel as arguments and are not pasted into the script,
// so their quotes or dollar signs are not read as code.
std::vector<std::string> remote_argv(std::string_view root, std::string_view rel, RemoteMode mode) {
  return {"bash",
          "-c",
          std::string(kRemoteScript),
          "vantory-serve-html",
          std::string(root),
          std::string(rel),
          mode == RemoteMode::cat ? "cat" : "stat",
          std::to_string(kMaxFileBytes)};
}

// Runs the script and turns its outcome into bytes or an error. In stat mode the same checks run
// and success is an empty string, so a caller there looks at the error alone.
std::expected<std::string, FileError> remote_file(const transport::Transport& host, std::string_view root,
                                                  std::string_view rel, RemoteMode mode,
                                                  std::chrono::milliseconds budget) {
  if (!kit::valid_utf8(root)) return std::unexpected(FileError::notFound);
  std::optional<spawn_gate::Command> command = host.command(remote_argv(root, rel, mode));
  if (!command) return std::unexpected(FileError::unreadable);
  subprocess::CaptureBudget caps = transport::remote_budget(budget);
  // One byte above the limit, as the script sends at most cap + 1: a file that grew after its size
  // was checked then shows as too large instead of being cut to a full-looking answer.
  caps.stdout_cap = kMaxFileBytes + 1;
  caps.stderr_cap = 65536;
  auto ran = transport::run_with_budget(*command, std::nullopt, caps, "remote exec");
  if (!ran) return std::unexpected(FileError::hostUnreachable);
  // Looked at before the exit code, because a file cut at the cap can still end with code 0.
  if (ran->stdout_truncated || ran->stdout_bytes.size() > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  const std::optional<int> code = ran->status.code();
  // A run that ended without an exit code says nothing about the file, so it is not reported as
  // missing.
  if (!code) return std::unexpected(FileError::unreadable);
  switch (*code) {
    case 0: return std::move(ran->stdout_bytes);
    case 3: return std::unexpected(FileError::notFound);
    case 4: return std::unexpected(FileError::tooLarge);
    case 5: return std::unexpected(FileError::denied);
    // 255 is none of the script's own codes and is taken as a failure to reach the host.
    case 255: return std::unexpected(FileError::hostUnreachable);
    default: return std::unexpected(FileError::unreadable);
  }
}

// What the pool's handler shares with the server: it may outlive a request.
struct HtmlServer::Shared {
  std::shared_ptr<AgentPlaces> places;
  Options options;
  // 0 until the listener is bound, which port() reports as none.
  std::atomic<std::uint16_t> port{0};
  // A granted video.
  struct Video {
    std::string project;
    std::string agent;
    std::string path;  // canonical, absolute
  };
  mutable std::mutex grants_mutex;  // guards grants and videos; a leaf lock
  // Nothing erases an entry, so a token lasts as long as this shared part. std::less<> lets a
  // string_view be looked up without making a string.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> grants;  // token -> (project, agent)
  // token -> the one video it opens: a token apart from the agent's pages',
  // so a script of those pages cannot read the videos the agent named
  std::map<std::string, Video, std::less<>> videos;

  std::shared_ptr<const Resolver> resolver;      // fetch, for the connection handler
  std::shared_ptr<const VideoLookup> video_lookup;  // video, for the connection handler
  std::shared_ptr<Streams> streams;                 // the video streams under way

  std::optional<Fetched> fetch(std::string_view token, std::string_view rel) const;
  std::optional<GrantedVideo> video(std::string_view token, std::string_view path) const;
  // The token of (project, agent), made on first use; none when no random
  // token could be had. Takes grants_mutex.
  std::optional<std::string> token_for(std::string_view project_id, std::string_view agent_id);
  // The same for the agent's video at `path`.
  std::optional<std::string> video_token_for(std::string_view project_id, std::string_view agent_id,
                                             const std::string& path);
  void handle(server::Socket socket) const;
};

// None for an unknown token; for a known one a Fetched that names the agent, with the bytes or the
// error. The folder is looked up on every request, so the answer follows where the agent is now.
std::optional<Fetched> HtmlServer::Shared::fetch(std::string_view token, std::string_view rel) const {
  std::string project;
  std::string agent;
  {
    // The owner is copied out and the lock dropped before the folder lookup and the read, which
    // may wait on a remote host; held longer, it would stall every other request and grant.
    std::lock_guard lock(grants_mutex);
    const auto it = grants.find(token);
    if (it == grants.end()) return std::nullopt;
    project = it->second.first;
    agent = it->second.second;
  }
  Fetched out{agent, std::unexpected(FileError::notFound)};
  const auto folder = places->folder(project, agent);
  if (!folder) return out;
  // No host id means the folder is on this machine.
  if (!folder->host_id) {
    out.bytes = read_local_file(folder->cwd, rel);
    return out;
  }
  const auto host = places->host(*folder->host_id);
  if (!host) {
    out.bytes = std::unexpected(FileError::hostUnreachable);
    return out;
  }
  out.bytes = remote_file(*host, folder->cwd.string(), rel, RemoteMode::cat, options.remote_budget);
  return out;
}

// The path must equal the granted one byte for byte, so a video token opens its one file and
// nothing beside it.
std::optional<GrantedVideo> HtmlServer::Shared::video(std::string_view token, std::string_view path) const {
  std::lock_guard lock(grants_mutex);
  const auto granted = videos.find(token);
  if (granted == videos.end() || granted->second.path != path) return std::nullopt;
  return GrantedVideo{granted->second.agent, fs::path(path)};
}

// An agent keeps its token, so pages opened earlier stay valid and share one origin path. The
// search and the insert are under one lock; otherwise two first calls could each make a token for
// the same agent.
std::optional<std::string> HtmlServer::Shared::token_for(std::string_view project_id, std::string_view agent_id) {
  std::lock_guard lock(grants_mutex);
  for (const auto& [known, owner] : grants) {
    if (owner.first == project_id && owner.second == agent_id) return known;
  }
  auto fresh = kit::random_uuid_simple();
  if (!fresh) return std::nullopt;
  grants.emplace(*fresh, std::pair(std::string(project_id), std::string(agent_id)));
  return *fresh;
}

// The path is part of the match, so two videos of one agent get two tokens, and the same video
// asked for again gets the one it had.
std::optional<std::string> HtmlServer::Shared::video_token_for(std::string_view project_id, std::string_view agent_id,
                                                               const std::string& path) {
  std::lock_guard lock(grants_mutex);
  for (const auto& [known, video] : videos) {
    if (video.project == project_id && video.agent == agent_id && video.path == path) return known;
  }
  auto fresh = kit::random_uuid_simple();
  if (!fresh) return std::nullopt;
  videos.emplace(*fresh, Video{std::string(project_id), std::string(agent_id), path});
  return *fresh;
}

// The captures are filled by position and must follow the member order of HandlerCaptures. They
// are built for each connection, with the port read at that moment.
void HtmlServer::Shared::handle(server::Socket socket) const {
  const HandlerCaptures captures{options.request_deadline, resolver, port.load(), video_lookup, streams,
                                 options.stream_stall};
  html_serve::handle_connection(captures, std::move(socket));
}

// The two callbacks are set after `shared_` exists because they need a weak pointer to it. With a
// strong one the shared part would own a callback that owns the shared part, and neither would be
// freed.
HtmlServer::HtmlServer(std::shared_ptr<AgentPlaces> places, Options options)
    : shared_(std::make_shared<Shared>()) {
  shared_->places = std::move(places);
  shared_->options = options;
  shared_->streams = std::make_shared<Streams>();
  shared_->streams->max = options.max_streams;
  // the handler's resolver holds the shared part weakly: the pool's
  // handler owns it already
  shared_->resolver = std::make_shared<const Resolver>(
      [weak = std::weak_ptr<const Shared>(shared_)](std::string_view token, std::string_view rel) -> std::optional<Fetched> {
        // The locked pointer keeps the shared part alive for the whole fetch; if it is gone
        // already, the answer is that of an unknown token.
        const auto shared = weak.lock();
        return shared ? shared->fetch(token, rel) : std::nullopt;
      });
  shared_->video_lookup = std::make_shared<const VideoLookup>(
      [weak = std::weak_ptr<const Shared>(shared_)](std::string_view token,
                                                    std::string_view path) -> std::optional<GrantedVideo> {
        const auto shared = weak.lock();
        return shared ? shared->video(token, path) : std::nullopt;
      });
}

// Takes the listener lock, as listen does while it sets `pool_`. The pool's handler owns the
// shared part by itself, so a request still running does not lose its state with this object.
HtmlServer::~HtmlServer() {
  std::lock_guard lock(listener_mutex_);
  if (pool_) (void)server::stop_pool(*pool_);
}

std::optional<std::uint16_t> HtmlServer::port() const {
  const std::uint16_t p = shared_->port.load();
  return p == 0 ? std::nullopt : std::optional<std::uint16_t>(p);
}

std::optional<Fetched> HtmlServer::fetch_granted(std::string_view token, std::string_view rel) const {
  return shared_->fetch(token, rel);
}

void HtmlServer::handle_connection(server::Socket socket) const { shared_->handle(std::move(socket)); }

// Starts the server once: later calls return the same port. The lock covers the whole start, so
// two first calls cannot bind two listeners. A failure leaves `started_` false, and the next call
// tries again.
std::expected<std::uint16_t, std::string> HtmlServer::listen() {
  std::lock_guard lock(listener_mutex_);
  if (started_) return port_;
  auto bound = server::bind_loopback(0);
  if (!bound) {
    applog::warn("html_serve.listen", fmt::format("outcome=failed err={}", esc(bound.error().message())));
    return std::unexpected(std::string("listenFailed"));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The system chose the port, so it is read back from the socket; the family is checked before
  // the address is read as IPv4.
  if (::getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_INET) {
    applog::warn("html_serve.listen", fmt::format("outcome=failed err={}", esc(std::strerror(errno))));
    return std::unexpected(std::string("listenFailed"));
  }
  const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  auto listening = std::make_shared<server::Socket>(std::move(*bound));
  // The pool takes the listener out of the shared pointer; a second call would get a moved-from
  // socket.
  server::ListenerSource source = [listening](const std::atomic<bool>&) -> std::optional<server::Socket> {
    return std::move(*listening);
  };
  // Stored before the pool starts, since a request may arrive at once and its Host header is
  // compared with this port.
  shared_->port.store(port);
  const std::shared_ptr<const Shared> shared = shared_;
  auto handler = std::make_shared<const std::function<void(server::Socket)>>(
      [shared](server::Socket socket) { shared->handle(std::move(socket)); });
  auto pool = server::spawn_pool("html-serve", std::move(source), std::move(handler));
  if (!pool) {
    // Back to 0, so that port() does not name a port nobody serves.
    shared_->port.store(0);
    applog::warn("html_serve.listen", fmt::format("outcome=failed err={}", esc(pool.error().message())));
    return std::unexpected(std::string("listenFailed"));
  }
  applog::info("html_serve.listen", fmt::format("port={} outcome=bound", port));
  pool_ = std::move(*pool);
  started_ = true;
  port_ = port;
  return port;
}

// Checks that the page can be served and returns its URL. The order matters: path and file are
// judged first, and the listener and the token come after, so a refused path opens no port and
// grants nothing. The token is the agent's, so the page can load other servable files of the
// folder with it.
std::expected<std::string, std::string> HtmlServer::serve_html(std::string_view project_id,
                                                               std::string_view agent_id, std::string_view path) {
  const auto folder = shared_->places->folder(project_id, agent_id);
  if (!folder) return std::unexpected(folder.error());
  const bool remote = folder->host_id.has_value();
  // Logs the refusal and wraps its code in one step, so that the checks below need a single return
  // each.
  const auto refused = [&](std::string code) -> std::expected<std::string, std::string> {
    applog::info("html_serve.grant", fmt::format("agent={} remote={} outcome=refused reason={}", esc(agent_id), remote,
                                                 esc(code)));
    return std::unexpected(std::move(code));
  };
  std::string rel;
  if (!remote) {
    const auto target = gui::resolve_html_target(folder->cwd, path);
    if (!target) return refused(target.error());
    // path_below compares two canonical paths; with a link in the folder's own path, a file inside
    // it would otherwise seem to be outside.
    const std::optional<fs::path> root = canonical_path(folder->cwd);
    if (!root) return refused("fileNotFound");
    const std::optional<std::string> rest = path_below(*root, *target);
    const std::optional<std::string> normal =
        rest && kit::valid_utf8(*rest) ? servable_rel_path(*rest) : std::nullopt;
    if (!normal) return refused("outsideAgentFolder");
    rel = *normal;
  } else {
    const std::string_view trimmed = kit::trim_white_space(path);
    if (!gui::is_html_name(trimmed)) return refused("notAnHtmlFile");
    std::string asked(trimmed);
    if (asked.starts_with('/')) {
      // compared as written, name by name, without resolving
      const auto below = kit::names_below(asked, folder->cwd.native());
      if (!below) return refused("outsideAgentFolder");
      std::string rest;
      // With the folder /home/a, the path /home/a/site/x.html leaves the names "site" and
      // "x.html", joined again as "site/x.html".
      for (const std::string_view name : *below) {
        if (!rest.empty()) rest += '/';
        rest += name;
      }
      asked = std::move(rest);
      if (!kit::valid_utf8(asked)) return refused("fileNotFound");
    } else if (asked.starts_with("./")) {
      // servable_rel_path refuses a "." segment, so the common "./x.html" is shortened to "x.html"
      // first.
      asked.erase(0, 2);
    }
    const std::optional<std::string> normal = servable_rel_path(asked);
    if (!normal) return refused("outsideAgentFolder");
    rel = *normal;
    const auto host = shared_->places->host(*folder->host_id);
    if (!host) return refused(host.error());
    // Asks the host now, without moving the bytes, so a missing or refused file fails here and not
    // later in the browser. Each later request runs the checks again.
    const auto probed = remote_file(*host, folder->cwd.string(), rel, RemoteMode::stat, shared_->options.remote_budget);
    if (!probed) return refused(std::string(file_error_code(probed.error())));
  }
  const auto port = listen();
  if (!port) return std::unexpected(port.error());
  const std::optional<std::string> token = shared_->token_for(project_id, agent_id);
  if (!token) return std::unexpected(std::string("listenFailed"));
  applog::info("html_serve.grant", fmt::format("agent={} remote={} outcome=granted", esc(agent_id), remote));
  return file_url(*port, *token, rel);
}

// Does not look at the file itself: the path is stored as given and compared as text when asked
// for, so the caller has to pass it canonical. "/" alone is refused, as nothing would be left
// after the slash.
std::expected<std::string, std::string> HtmlServer::grant_video(std::string_view project_id,
                                                                std::string_view agent_id, const fs::path& file) {
  const std::string path = file.string();
  if (!file.is_absolute() || path.size() < 2) return std::unexpected(std::string("notAbsolute"));
  const auto port = listen();
  if (!port) return std::unexpected(port.error());
  const std::optional<std::string> token = shared_->video_token_for(project_id, agent_id, path);
  if (!token) return std::unexpected(std::string("listenFailed"));
  // file_url writes a slash before each segment, so the leading one is dropped here: "/v/a.mp4"
  // ends the URL as "/<token>/v/a.mp4". The lookup compares the absolute path, so the slash has to
  // be there again by then.
  return file_url(*port, *token, std::string_view(path).substr(1));
}

}  // namespace html_serve
