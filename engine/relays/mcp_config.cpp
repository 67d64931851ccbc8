/*
 * Builds the MCP configuration file for an agent's child process and hands back a grant holding
 * the token and the file's path. The setters record a directory, socket and port in the relay's
 * shared configuration target. write_mcp_config later takes a copy of that target, renders one of
 * two JSON forms and writes it to a new private file. grant_for_spawn wraps this for a launch by
 * logging failures and extending the argument list. At least one port or socket must be recorded
 * before a grant can be made, and the token itself is never written into the JSON.
 */
#include "engine/relays/mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace browser_relay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The ranges are spelled out, so the answer does not depend on the locale as std::isalnum would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string path_text(const fs::path& p) { return kit::lossy_utf8(p.native()); }

// Creates `dir` and its missing parents with mode 0700, then sets its mode to
// 0700 (also when it existed before).
kit::IoResult<> make_private_dir(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upward and collects missing directories deepest first. If only /a exists, /a/b/c yields
  // /a/b/c, then /a/b, and the reverse loop below creates them parent first. A relative path ends
  // the walk with an empty parent, while the root is its own parent and needs the explicit break.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(kit::error_at(errno, "stat", p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another thread or process may create the same directory after the
    // stat above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(kit::error_at(errno, "mkdir", *it));
  }
  // The umask can take bits away from mkdir's mode, and an existing directory keeps its old one,
  // so the mode is set explicitly. Parents that already existed are left as they were.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(kit::error_at(errno, "chmod", dir));
  return {};
}

// Creates `file` new, write-only, mode 0600, and writes `text` whole.
kit::IoResult<> write_new_file(const fs::path& file, std::string_view text) {
  // O_EXCL makes an existing name, even a symlink, an error instead of a target to write through.
  // O_CLOEXEC keeps the descriptor out of programs that other threads start meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "create", file));
  kit::Fd owned(fd);
  if (auto written = kit::write_all(fd, text, file); !written) return written;
  // Ownership is given up before the explicit close so that the descriptor is not closed twice.
  // The close is checked because it can report a late write error; EINTR counts as success, since
  // Linux has already freed the descriptor by then.
  const int raw = owned.release();
  if (::close(raw) != 0 && errno != EINTR) return std::unexpected(kit::error_at(errno, "close", file));
  return {};
}

fs::path temp_root() {
  std::optional<std::string> tmp;
  {
    // The value is copied while the lock is held, because a later change to the environment may
    // invalidate getenv's pointer.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("TMPDIR"); v != nullptr) tmp = std::string(v);
  }
  return tmp ? fs::path(*tmp) : fs::path("/tmp");
}

}  // namespace

// ---- The target ----------------------------------------------------------

void set_config_dir(BrowserRelay& relay, fs::path dir) {
  relay.update_config_target([&](ConfigTarget& target) { target.dir = std::move(dir); });
}

void set_socket(BrowserRelay& relay, const fs::path& socket) {
  fs::path absolute = socket;
  if (socket.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / socket;
  }
  relay.update_config_target([&](ConfigTarget& target) {
    // For /run/v/engine.sock the directory becomes /run/v/browser-mcp. This replaces a directory
    // set earlier, so a set_config_dir meant to win must come after set_socket.
    if (absolute.has_parent_path()) target.dir = absolute.parent_path() / "browser-mcp";
    if (!target.socket) target.socket = absolute;
  });
}

void set_port(BrowserRelay& relay, std::uint16_t port) {
  relay.update_config_target([&](ConfigTarget& target) {
    if (!target.port) target.port = port;
  });
}

WriteOutcome write_mcp_config(BrowserRelay& relay, std::string_view agent_id) {
  const ConfigTarget target = relay.config_target();
  std::string text;
  if (target.port) {
    text = mcp_config_http(*target.port, agent_id);
  } else if (target.socket) {
    std::expected<fs::path, kit::IoError> exe = own_executable();
    if (!exe) return exe.error();
    text = mcp_config_bridge(path_text(*exe), path_text(*target.socket), agent_id);
  } else {
    // Returns before a token, directory or file is made, so this outcome leaves nothing to undo.
    return NoListener{};
  }

  Grant grant{new_token(), {}};
  // The temporary directory is named once per engine process and kept.
  fs::path dir;
  relay.update_config_target([&](ConfigTarget& current) {
    // The test and the assignment share one update, so concurrent first callers agree on a single
    // directory. The copy taken at the top may be out of date here and is not consulted for it.
    if (!current.dir) current.dir = temp_root() / ("browser-mcp-" + random_uuid_hex());
    dir = *current.dir;
  });
  // Runs for each grant, so a directory removed since the last one is created again.
  if (auto made = make_private_dir(dir); !made) return made.error();
  // The random part keeps names apart when ids reduce to the same text, as "a/b" and "a_b" do; a
  // repeated name would fail in write_new_file.
  grant.config_file = dir / config_file_name(agent_id, random_uuid_hex());
  if (auto written = write_new_file(grant.config_file, text); !written) return written.error();
  return grant;
}

std::optional<Grant> grant_for_spawn(BrowserRelay& relay, std::string_view agent_id, std::vector<std::string>& argv) {
  WriteOutcome outcome = write_mcp_config(relay, agent_id);
  const std::string agent = enginelog::value(agent_id);
  if (std::holds_alternative<NoListener>(outcome)) {
    enginelog::info("browser_relay_token", fmt::format("agent={} outcome=unavailable reason=noListener", agent));
    return std::nullopt;
  }
  if (const auto* error = std::get_if<kit::IoError>(&outcome)) {
    enginelog::warn("browser_relay_token", fmt::format("agent={} outcome=unavailable reason=configUnwritable err={}",
                                                       agent, kit::kind_description(error->kind)));
    return std::nullopt;
  }
  // The other two alternatives have returned by now, so std::get cannot throw. argv is touched
  // only from here on and stays unchanged when there is no grant.
  Grant grant = std::get<Grant>(std::move(outcome));
  argv.emplace_back("--mcp-config");
  argv.push_back(path_text(grant.config_file));
  return grant;
}

// ---- The two forms --------------------------------------------------------

std::string mcp_config_http(std::uint16_t port, std::string_view agent_id) {
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp/{}", port, encode_agent_segment(agent_id));
  std::string out;
  json::StringSink sink(out);
  json::Writer writer(sink);
  writer.begin_object();
  writer.key("mcpServers");
  writer.begin_object();
  writer.key(kServerName);
  writer.begin_object();
  writer.key("type");
  writer.string("http");
  writer.key("url");
  writer.string(url);
  writer.key("headers");
  writer.begin_object();
  writer.key("Authorization");
  // Doubled braces are literal in fmt, so this yields Bearer ${VANTORY_BROWSER_MCP_TOKEN}, a
  // reference and not the token.
  writer.string(fmt::format("Bearer ${{{}}}", kTokenEnv));
  writer.end_object();
  writer.end_object();
  writer.end_object();
  writer.end_object();
  return out;
}

std::string mcp_config_bridge(std::string_view exe, std::string_view socket, std::string_view agent_id) {
  std::string out;
  json::StringSink sink(out);
  json::Writer writer(sink);
  writer.begin_object();
  writer.key("mcpServers");
  writer.begin_object();
  writer.key(kServerName);
  writer.begin_object();
  writer.key("command");
  writer.string(exe);
  writer.key("args");
  writer.begin_array();
  writer.string("mcp-bridge");
  writer.string("--socket");
  writer.string(socket);
  writer.string("--path");
  // The same path as in the HTTP form's URL, so both forms name the same endpoint for an agent.
  writer.string("/mcp/" + encode_agent_segment(agent_id));
  writer.end_array();
  writer.key("env");
  writer.begin_object();
  writer.key(kTokenEnv);
  writer.string(fmt::format("${{{}}}", kTokenEnv));
  writer.end_object();
  writer.end_object();
  writer.end_object();
  writer.end_object();
  return out;
}

// ---- Names and paths ------------------------------------------------------

std::string encode_agent_segment(std::string_view agent_id) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(agent_id.size());
  for (const char ch : agent_id) {
    // Plain char may be signed, and a negative value would index outside kHex. Byte 0xC3 gives 12
    // and 3, hence %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string config_file_name(std::string_view agent_id, std::string_view hex32) {
  std::string out;
  // The 6 covers the "-" and the five characters of ".json".
  out.reserve(agent_id.size() + hex32.size() + 6);
  std::string_view rest = agent_id;
  while (!rest.empty()) {
    const auto c = static_cast<unsigned char>(rest.front());
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    std::size_t maximal = 1;
    // A zero length marks an invalid sequence, and maximal then tells how many bytes to skip; at
    // least one byte must go each round or the loop would not end. The id "a/é" becomes "a__",
    // because the two bytes of "é" give one underscore.
    std::size_t len = kit::utf8_sequence(rest, maximal);
    // An invalid run counts as the one character that replaces it.
    if (len == 0) len = maximal;
    out.push_back(keep ? static_cast<char>(c) : '_');
    rest.remove_prefix(len);
  }
  out.push_back('-');
  out.append(hex32);
  out.append(".json");
  return out;
}

std::string without_deleted_mark(std::string text) {
  if (text.ends_with(kDeletedMark)) text.erase(text.size() - kDeletedMark.size());
  return text;
}

std::expected<fs::path, kit::IoError> own_executable() {
  std::error_code ec;
  // Linux appends the mark to this link's target once the running file has been unlinked. With it
  // removed, the path names whatever program now stands in that place.
  const fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "readlink /proc/self/exe"));
  return fs::path(without_deleted_mark(target.native()));
}

void remove_config_file(const fs::path& file) {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, and a file that is already gone is
  // no error. The directory stays for later grants.
  fs::remove(file, ignored);
}

}  // namespace browser_relay
