/*
 * Turns a host id into SSH connection facts, makes the private homes of bare agents, and checks
 * the file names and headers that page commands pass in. Both host lookups go through one helper
 * that copies the record, then derive the control socket from the copy. The HTML target is judged
 * by name first and by resolved location second. Failures come back as values: an error text, an
 * empty optional or a null pointer.
 */
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace gui {
namespace {

// A copy of the host record `host_id`, taken under the workspace mutex.
std::optional<workspace::Host> hh_find_host(agents_plugin::AppState& state, std::string_view host_id) {
  // The pointer found below aims into the locked workspace. The return copies the record while the
  // lock is still held; handing out the pointer itself would let another thread change the record
  // under the reader.
  auto ws = state.store().workspace.lock();
  const workspace::Host* host = workspace::find_host(std::as_const(ws->hosts), host_id);
  if (!host) return std::nullopt;
  return *host;
}

std::optional<std::filesystem::path> hh_bare_home(const kit::AppHandle& app, std::string_view name) {
  auto agents = kit::app_private_dir_path(app, "agents");
  if (!agents) return std::nullopt;
  std::filesystem::path dir = *agents / name;
  // The homes hold the providers' credentials: every folder made here is
  // 0700; folders that already exist are left as they are.
  std::filesystem::path at;
  // Goes from the top down with one mkdir per piece, so missing parents get mode 0700 as well. For
  // "/a/b" it tries "/", then "/a", then "/a/b".
  for (const std::filesystem::path& piece : dir) {
    at /= piece;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  std::error_code ec;
  // EEXIST is also the answer when a plain file has the name, so the loop alone does not prove
  // that a folder is there.
  if (!std::filesystem::is_directory(dir, ec) || ec) return std::nullopt;
  return dir;
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 sequences pass through
// unchanged.
char hh_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hh_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return hh_lower(x) == hh_lower(y);
         });
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character.
int hh_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<RemoteHost, std::string> remote_host(agents_plugin::AppState& state, std::string_view host_id) {
  std::optional<workspace::Host> host = hh_find_host(state, host_id);
  if (!host) return std::unexpected(std::string("host is unreachable over SSH"));
  // Needs the alias, so it has to come before the return below moves the alias out of the copy.
  auto control = transport::control_socket_path_ensured(host->alias);
  if (!control) return std::unexpected(std::move(control.error()));
  return RemoteHost{std::move(host->alias), std::move(*control), std::move(host->remote_claude_path)};
}

std::expected<HostEndpoint, std::string> host_for_agent(agents_plugin::AppState& state, std::string_view host_id) {
  std::optional<workspace::Host> host = hh_find_host(state, host_id);
  if (!host) return std::unexpected(std::string("hostUnknown"));
  if (host->alias.empty()) return std::unexpected(std::string("hostUnknown"));
  auto conn = transport::host_conn(*host);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return HostEndpoint{std::move(conn->alias), std::move(conn->control_path).string()};
}

std::optional<std::filesystem::path> bare_config_dir(const kit::AppHandle& app) {
  return hh_bare_home(app, "bare-claude");
}

std::optional<std::filesystem::path> bare_codex_dir(const kit::AppHandle& app) {
  return hh_bare_home(app, "bare-codex");
}

bool is_html_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  std::transform(name.begin(), name.end(), name.begin(), hh_lower);
  // The size tests refuse a bare suffix: ".html" has exactly 5 characters and fails. A path ending
  // in a separator, such as "x.html/", leaves an empty name and fails too.
  return (name.size() > 5 && name.ends_with(".html")) || (name.size() > 4 && name.ends_with(".htm"));
}

std::expected<std::filesystem::path, std::string> resolve_html_target(const std::filesystem::path& root,
                                                                      std::string_view requested) {
  const std::string_view trimmed = kit::trim_white_space(requested);
  if (trimmed.empty()) return std::unexpected(std::string("fileNotFound"));
  if (!is_html_name(trimmed)) return std::unexpected(std::string("notAnHtmlFile"));
  const std::filesystem::path asked(trimmed);
  const std::filesystem::path candidate = trimmed.front() == '/' ? asked : root / asked;
  std::error_code ec;
  // Both root and candidate are made canonical before they are compared; otherwise a link or a
  // ".." could make an outside file look as if it were below the root. canonical also fails for a
  // path that does not exist, which gives "fileNotFound".
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(std::string("fileNotFound"));
  const std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec) return std::unexpected(std::string("fileNotFound"));
  if (!kit::lies_within(real.native(), real_root.native())) return std::unexpected(std::string("outsideAgentFolder"));
  // A folder may carry an HTML name, so the name test alone is not enough.
  if (!std::filesystem::is_regular_file(real, ec) || ec) return std::unexpected(std::string("fileNotFound"));
  return real;
}

// The result points into the caller's list and is valid only as long as that list's strings are.
const std::pair<std::string, std::string>* find_header(HeaderList headers, std::string_view name) {
  for (const auto& header : headers) {
    if (hh_iequal(header.first, name)) return &header;
  }
  return nullptr;
}

std::expected<std::string, std::string> decoded_header(HeaderList headers, std::string_view name) {
  const std::pair<std::string, std::string>* found = find_header(headers, name);
  const std::string label(name);
  if (!found) return std::unexpected("missing " + label + " header");
  const std::string& value = found->second;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Checks the raw value, before decoding: other bytes must arrive as percent escapes. Tab is
    // the one control character let through.
    if (!((b >= 0x20 && b <= 0x7e) || b == '\t')) return std::unexpected(label + " header is not ASCII");
  }
  const std::string bad = label + " header is not valid percent-encoded UTF-8";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Both digits must lie inside the value. In "a%2" the percent sign is at index 1 and the size
    // is 3, so 1 + 2 >= 3 refuses it before anything past the end is read.
    if (i + 2 >= value.size()) return std::unexpected(bad);
    const int hi = hh_hex(value[i + 1]);
    const int lo = hh_hex(value[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(bad);
    // For "%C3" this is 12 * 16 + 3 = 195, the byte 0xC3.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Judged once the whole value is decoded, because one character can span several escapes:
  // "%C3%A9" is valid only as a pair.
  if (!kit::valid_utf8(out)) return std::unexpected(bad);
  return out;
}

}  // namespace gui
