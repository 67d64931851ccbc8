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
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/sessions/hosts_and_homes.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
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

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view reason_for(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 502: return "Bad Gateway";
    default: return "Internal Server Error";
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL path segment: unreserved characters and the sub-delimiters, ":" and
// "@" stay; every other byte is %XX.
std::string encode_segment(std::string_view segment) {
  std::string out;
  for (const char c : segment) {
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

// The part of `path` below `root` (both canonical), none when it is not below.
std::optional<std::string> below(const fs::path& root, const fs::path& path) {
  const std::string r = root.string();
  const std::string p = path.string();
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) return std::nullopt;
  return p.substr(prefix.size());
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

enum class InRoot { ok, notFound, denied };

// The canonical path of `rel` inside `root`, and whether it may be served.
std::pair<InRoot, fs::path> resolve_in_root(const fs::path& root, std::string_view rel) {
  const std::optional<fs::path> real = resolve_loose(root / fs::path(rel));
  if (!real) return {InRoot::notFound, {}};
  const std::optional<std::string> rest = below(root, *real);
  if (!rest || !kit::valid_utf8(*rest)) return {InRoot::notFound, {}};
  if (!servable_rel_path(*rest)) return {InRoot::denied, {}};
  return {InRoot::ok, *real};
}

std::expected<std::string, FileError> read_local(const fs::path& root_in, std::string_view rel) {
  const std::optional<fs::path> root = canonical_of(root_in);
  if (!root) return std::unexpected(FileError::notFound);
  const auto [checked, target] = resolve_in_root(*root, rel);
  if (checked == InRoot::notFound) return std::unexpected(FileError::notFound);
  if (checked == InRoot::denied) return std::unexpected(FileError::denied);
  struct stat before{};
  if (::stat(target.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::unexpected(FileError::notFound);
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? FileError::notFound : FileError::unreadable);
  const server::Socket file(fd);  // an owned descriptor, closed on every return
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return std::unexpected(FileError::unreadable);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(FileError::notFound);
  // the path must still name the file that was opened: a swap of the file
  // or of a link between the check and the open is refused
  const auto [again, target_again] = resolve_in_root(*root, rel);
  if (again == InRoot::notFound) return std::unexpected(FileError::notFound);
  if (again == InRoot::denied) return std::unexpected(FileError::denied);
  struct stat now{};
  if (::stat(target_again.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
    return std::unexpected(FileError::notFound);
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (bytes.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError::unreadable);
    if (n == 0) break;
    bytes.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), kMaxFileBytes + 1 - bytes.size()));
  }
  if (bytes.size() > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  return bytes;
}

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

std::string_view file_error_reason(FileError error) {
  return error == FileError::denied ? std::string_view("denied") : file_error_code(error);
}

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

std::optional<std::string> servable_rel_path(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view segment = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment == ".git") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += segment;
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.front() == '.' || !content_type_for(last)) return std::nullopt;
  return out;
}

std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!kit::valid_utf8(out)) return std::nullopt;
  return out;
}

std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      status, reason_for(status), content_type, body.size());
  if (!head) out += body;
  return out;
}

std::string file_url(std::uint16_t port, std::string_view token, std::string_view rel) {
  std::string out = fmt::format("http://127.0.0.1:{}/{}", port, encode_segment(token));
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    out.push_back('/');
    out += encode_segment(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<fs::path> resolve_loose(const fs::path& path, int depth) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec) return real;
  if (ec != std::errc::no_such_file_or_directory || depth <= 0) return std::nullopt;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(path, link_ec)) && !link_ec) {
    const fs::path target = fs::read_symlink(path, link_ec);
    if (link_ec) return std::nullopt;
    return resolve_loose(target.is_absolute() ? target : path.parent_path() / target, depth - 1);
  }
  const std::optional<fs::path> parent = canonical_of(path.parent_path());
  if (!parent) return std::nullopt;
  return *parent / name;
}

std::string_view remote_script() { return kRemoteScript; }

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

std::expected<std::string, FileError> remote_file(const transport::Transport& host, std::string_view root,
                                                  std::string_view rel, RemoteMode mode,
                                                  std::chrono::milliseconds budget) {
  if (!kit::valid_utf8(root)) return std::unexpected(FileError::notFound);
  std::optional<spawn_gate::Command> command = host.command(remote_argv(root, rel, mode));
  if (!command) return std::unexpected(FileError::unreadable);
  subprocess::CaptureBudget caps = transport::remote_budget(budget);
  caps.stdout_cap = kMaxFileBytes + 1;
  caps.stderr_cap = 65536;
  auto ran = transport::run_with_budget(*command, std::nullopt, caps, "remote exec");
  if (!ran) return std::unexpected(FileError::hostUnreachable);
  if (ran->stdout_truncated || ran->stdout_bytes.size() > kMaxFileBytes) return std::unexpected(FileError::tooLarge);
  const std::optional<int> code = ran->status.code();
  if (!code) return std::unexpected(FileError::unreadable);
  switch (*code) {
    case 0: return std::move(ran->stdout_bytes);
    case 3: return std::unexpected(FileError::notFound);
    case 4: return std::unexpected(FileError::tooLarge);
    case 5: return std::unexpected(FileError::denied);
    case 255: return std::unexpected(FileError::hostUnreachable);
    default: return std::unexpected(FileError::unreadable);
  }
}

// What the pool's handler shares with the server: it may outlive a request.
struct HtmlServer::Shared {
  std::shared_ptr<AgentPlaces> places;
  Options options;
  std::atomic<std::uint16_t> port{0};
  mutable std::mutex grants_mutex;  // guards grants; a leaf lock
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> grants;  // token -> (project, agent)

  std::optional<Fetched> fetch(std::string_view token, std::string_view rel) const;
  void handle(server::Socket socket) const;
};

std::optional<Fetched> HtmlServer::Shared::fetch(std::string_view token, std::string_view rel) const {
  std::string project;
  std::string agent;
  {
    std::lock_guard lock(grants_mutex);
    const auto it = grants.find(token);
    if (it == grants.end()) return std::nullopt;
    project = it->second.first;
    agent = it->second.second;
  }
  Fetched out{agent, std::unexpected(FileError::notFound)};
  const auto folder = places->folder(project, agent);
  if (!folder) return out;
  if (!folder->host_id) {
    out.bytes = read_local(folder->cwd, rel);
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

void HtmlServer::Shared::handle(server::Socket socket) const {
  const int fd = socket.fd();
  const auto budget = options.request_deadline;
  const auto answer = [&](const std::string& bytes) { (void)server::send_response(fd, bytes, budget); };
  auto request = server::handle_http_request(fd, Clock::now() + budget);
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
  const auto refuse = [&](std::uint16_t status) {
    applog::info("html_serve.request", fmt::format("outcome=refused status={}", status));
    answer(http_response(status, "text/plain", "Not available", head));
  };
  if (request->method != "GET" && !head) return refuse(405);
  const auto host_header = request->headers.find("host");
  if (host_header == request->headers.end() || host_header->second != fmt::format("127.0.0.1:{}", port.load()))
    return refuse(403);
  std::string_view target = request->target;
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return refuse(404);
  const std::size_t second = target.find('/', 1);
  if (second == std::string_view::npos) return refuse(404);
  const std::string_view token = target.substr(1, second - 1);
  const std::optional<std::string> decoded = decode_path(target.substr(second + 1));
  const std::optional<std::string> rel = decoded ? servable_rel_path(*decoded) : std::nullopt;
  if (!rel) return refuse(404);
  const std::optional<Fetched> fetched = fetch(token, *rel);
  if (!fetched) return refuse(404);
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!fetched->bytes) {
    const FileError error = fetched->bytes.error();
    applog::info("html_serve.request", fmt::format("agent={} outcome=refused reason={} took_ms={}",
                                                   esc(fetched->agent_id), file_error_reason(error), took_ms));
    const ErrorPage page = error_page(error);
    return answer(http_response(page.status, page.content_type, page.body, head));
  }
  applog::info("html_serve.request", fmt::format("agent={} outcome=served bytes={} took_ms={}", esc(fetched->agent_id),
                                                 fetched->bytes->size(), took_ms));
  answer(http_response(200, content_type_for(*rel).value_or("application/octet-stream"), *fetched->bytes, head));
}

HtmlServer::HtmlServer(std::shared_ptr<AgentPlaces> places, Options options)
    : shared_(std::make_shared<Shared>()) {
  shared_->places = std::move(places);
  shared_->options = options;
}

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

std::expected<std::uint16_t, std::string> HtmlServer::ensure_listener() {
  std::lock_guard lock(listener_mutex_);
  if (started_) return port_;
  auto bound = server::bind_loopback(0);
  if (!bound) {
    applog::warn("html_serve.listen", fmt::format("outcome=failed err={}", esc(bound.error().message())));
    return std::unexpected(std::string("listenFailed"));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_INET) {
    applog::warn("html_serve.listen", fmt::format("outcome=failed err={}", esc(std::strerror(errno))));
    return std::unexpected(std::string("listenFailed"));
  }
  const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  auto listening = std::make_shared<server::Socket>(std::move(*bound));
  server::ListenerSource source = [listening](const std::atomic<bool>&) -> std::optional<server::Socket> {
    return std::move(*listening);
  };
  shared_->port.store(port);
  const std::shared_ptr<const Shared> shared = shared_;
  auto handler = std::make_shared<const std::function<void(server::Socket)>>(
      [shared](server::Socket socket) { shared->handle(std::move(socket)); });
  auto pool = server::spawn_pool("html-serve", std::move(source), std::move(handler));
  if (!pool) {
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

std::expected<std::string, std::string> HtmlServer::serve_html(std::string_view project_id,
                                                               std::string_view agent_id, std::string_view path) {
  const auto folder = shared_->places->folder(project_id, agent_id);
  if (!folder) return std::unexpected(folder.error());
  const bool remote = folder->host_id.has_value();
  const auto refused = [&](std::string code) -> std::expected<std::string, std::string> {
    applog::info("html_serve.grant", fmt::format("agent={} remote={} outcome=refused reason={}", esc(agent_id), remote,
                                                 esc(code)));
    return std::unexpected(std::move(code));
  };
  std::string rel;
  if (!remote) {
    const auto target = gui::resolve_html_target(folder->cwd, path);
    if (!target) return refused(target.error());
    const std::optional<fs::path> root = canonical_of(folder->cwd);
    if (!root) return refused("fileNotFound");
    const std::optional<std::string> rest = below(*root, *target);
    const std::optional<std::string> normal =
        rest && kit::valid_utf8(*rest) ? servable_rel_path(*rest) : std::nullopt;
    if (!normal) return refused("outsideAgentFolder");
    rel = *normal;
  } else {
    const std::string_view trimmed = kit::trim_white_space(path);
    if (!gui::is_html_name(trimmed)) return refused("notAnHtmlFile");
    std::string asked(trimmed);
    if (asked.starts_with('/')) {
      // compared as paths, component by component, without resolving
      const fs::path given(asked);
      auto g = given.begin();
      for (const fs::path& part : folder->cwd) {
        if (part.empty()) continue;
        if (g == given.end() || *g != part) return refused("outsideAgentFolder");
        ++g;
      }
      fs::path rest;
      for (; g != given.end(); ++g) rest /= *g;
      asked = rest.string();
      if (!kit::valid_utf8(asked)) return refused("fileNotFound");
    } else if (asked.starts_with("./")) {
      asked.erase(0, 2);
    }
    const std::optional<std::string> normal = servable_rel_path(asked);
    if (!normal) return refused("outsideAgentFolder");
    rel = *normal;
    const auto host = shared_->places->host(*folder->host_id);
    if (!host) return refused(host.error());
    const auto probed = remote_file(*host, folder->cwd.string(), rel, RemoteMode::stat, shared_->options.remote_budget);
    if (!probed) return refused(std::string(file_error_code(probed.error())));
  }
  const auto port = ensure_listener();
  if (!port) return std::unexpected(port.error());
  std::string token;
  {
    std::lock_guard lock(shared_->grants_mutex);
    for (const auto& [known, owner] : shared_->grants) {
      if (owner.first == project_id && owner.second == agent_id) token = known;
    }
    if (token.empty()) {
      auto fresh = kit::random_uuid_simple();
      if (!fresh) return std::unexpected(std::string("listenFailed"));
      token = *fresh;
      shared_->grants.emplace(token, std::pair(std::string(project_id), std::string(agent_id)));
    }
  }
  applog::info("html_serve.grant", fmt::format("agent={} remote={} outcome=granted", esc(agent_id), remote));
  return file_url(*port, token, rel);
}

}  // namespace html_serve
