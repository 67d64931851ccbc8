#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kit/user_home.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace transport {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

void transport_append_ssh_quoted(std::string& out, std::string_view text, bool double_percent) {
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (double_percent && c == '%') out.push_back('%');
    out.push_back(c);
  }
}

}  // namespace

std::string ssh_quoted_control_path(const std::filesystem::path& control_path) {
  const std::string& whole = control_path.native();
  const std::string name = control_path.filename().native();
  std::string out = "\"";
  if (name == "%C") {
    transport_append_ssh_quoted(out, std::string_view(whole).substr(0, whole.size() - name.size()), true);
    out += name;
  } else {
    transport_append_ssh_quoted(out, whole, true);
  }
  out.push_back('"');
  return out;
}

std::string control_path_option(const std::filesystem::path& control_path) {
  return "ControlPath=" + ssh_quoted_control_path(control_path);
}

std::vector<std::string> ssh_control_args(const std::filesystem::path& control_path) {
  return {"-o", "ControlMaster=auto", "-o", control_path_option(control_path),
          "-o", "ControlPersist=600", "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=3"};
}

std::vector<std::string> ssh_args(const std::filesystem::path& control_path) {
  std::vector<std::string> out = ssh_control_args(control_path);
  out.insert(out.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"});
  return out;
}

namespace {

// Bytes that stand for themselves in a socket's file name: they are neither a
// path separator nor anything ssh reads in a ControlPath (tokens after "%",
// "${" variables, quotes, escapes, white space), and "=" is left to the escape.
bool transport_plain_byte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '-': case '_': case '@': case '+': case ':': case ',': return true;
    default: return false;
  }
}

}  // namespace

std::string control_socket_name(std::string_view alias) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(alias.size() + 5);
  for (const char ch : alias) {
    const auto c = static_cast<unsigned char>(ch);
    if (transport_plain_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  out += ".sock";
  return out;
}

std::expected<std::filesystem::path, std::string> control_socket_path_ensured(std::string_view alias) {
  const auto home = kit::vantory_home_dir();
  if (!home) return std::unexpected(home.error());
  const std::filesystem::path dir = *home / "ssh";
  std::filesystem::path path = dir / control_socket_name(alias);
  if (path.native().size() > kControlPathMaxBytes) {
    // ssh fails at once on a longer path (it cannot bind the master, or
    // refuses the path outright): the caller hears why instead, and git's
    // ssh goes without a master.
    if (dir.native().size() + 1 + kControlHashBytes > kControlPathMaxBytes)
      return std::unexpected("ControlMaster socket path too long under " + dir.string());
    path = dir / "%C";
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create ControlMaster socket dir " + path.parent_path().string() + ": " + ec.message());
  return path;
}

std::expected<HostConn, std::string> host_conn(const HostRecordFields& host) {
  auto control = control_socket_path_ensured(host.alias);
  if (!control) return std::unexpected(std::move(control.error()));
  return HostConn{host.id, host.alias, std::move(*control), host.remote_base_root, host.remote_mosh_server_path,
                  host.mosh_reachable};
}

std::vector<std::string> wsl_args(std::string_view distro, const std::optional<std::string>& user,
                                  const std::vector<std::string>& argv) {
  std::vector<std::string> out{"-d", std::string(distro)};
  if (user) {
    out.emplace_back("-u");
    out.push_back(*user);
  }
  out.insert(out.end(), {"--cd", "~", "-e"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

spawn_gate::Command wsl_command(std::string_view distro, const std::vector<std::string>& argv) {
  spawn_gate::Command cmd = spawn_gate::command("wsl.exe");
  cmd.args(wsl_args(distro, std::nullopt, argv));
  cmd.env("WSL_UTF8", "1");
  return cmd;
}

PtyCommand wsl_pty_command(std::string_view distro, const std::vector<std::string>& argv) {
  return wsl_command(distro, argv);
}

std::string remote_path_join(PathStyle style, std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string out = kit::lossy_utf8(base);
  if (style == PathStyle::Windows) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  for (const std::string_view segment : segments) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += segment;
  }
  return out;
}

std::string remote_settings_lock_name(std::string_view file_name) { return "." + std::string(file_name) + ".lock"; }

std::string remote_settings_target_lines(std::string_view path, std::string_view target) {
  const std::string p(path);
  const std::string t(target);
  // readlink starts only for a link: a file that is none is its own target.
  return t + "=\n[ ! -L \"$" + p + "\" ] || " + t + "=$(readlink -f -- \"$" + p + "\" 2>/dev/null) || " + t +
         "=\n[ -n \"$" + t + "\" ] || " + t + "=$" + p + "\n";
}

namespace {

// ssh reads a destination that begins with "-" as an option ("-oProxyCommand=..."
// runs a local command), and an empty one as none: such a command is built for
// a program name that cannot be started (it holds a NUL byte, as the spawn
// gate's refusals do), so its start fails and nothing runs.
constexpr std::string_view kRefusedDestination{"ssh\0refused-destination", 23};

constexpr std::string_view kRefusedMoshDestination{"mosh\0refused-destination", 24};

bool transport_refused_alias(const Transport::Ssh& ssh) { return ssh.alias.empty() || ssh.alias.front() == '-'; }

spawn_gate::Command transport_ssh_program(const Transport::Ssh& ssh) {
  return spawn_gate::command(transport_refused_alias(ssh) ? kRefusedDestination : std::string_view("ssh"));
}

spawn_gate::Command transport_ssh_command(const Transport::Ssh& ssh) {
  spawn_gate::Command cmd = transport_ssh_program(ssh);
  cmd.args(ssh_args(ssh.control_path));
  cmd.arg(ssh.alias);
  cmd.arg("--");
  return cmd;
}

}  // namespace

std::optional<spawn_gate::Command> Transport::command(const std::vector<std::string>& argv) const {
  if (const auto* ssh = std::get_if<Ssh>(&where)) {
    spawn_gate::Command cmd = transport_ssh_command(*ssh);
    for (const std::string& a : argv) cmd.arg(shell_quote(a));
    return cmd;
  }
  if (const auto* wsl = std::get_if<Wsl>(&where)) return wsl_command(wsl->distro, argv);
  return std::nullopt;
}

std::optional<spawn_gate::Command> Transport::bash_stdin_command() const {
  if (const auto* ssh = std::get_if<Ssh>(&where)) {
    spawn_gate::Command cmd = transport_ssh_command(*ssh);
    cmd.args({"bash", "-s"});
    return cmd;
  }
  if (const auto* wsl = std::get_if<Wsl>(&where)) return wsl_command(wsl->distro, {"bash", "-s"});
  return std::nullopt;
}

spawn_gate::Command Transport::tmux_command(const std::vector<std::string>& args) const {
  if (const auto* ssh = std::get_if<Ssh>(&where)) {
    spawn_gate::Command cmd = transport_ssh_command(*ssh);
    cmd.arg("tmux");
    for (const std::string& a : args) cmd.arg(shell_quote(a));
    return cmd;
  }
  if (const auto* wsl = std::get_if<Wsl>(&where)) {
    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wsl_command(wsl->distro, argv);
  }
  spawn_gate::Command cmd = spawn_gate::command("tmux");
  cmd.args(args);
  cmd.current_dir("/");
  return cmd;
}

PtyCommand Transport::interactive_command_builder(const std::vector<std::string>& argv) const {
  if (argv.empty()) {
    spawn_gate::log_line("interactive_command_builder requires a non-empty argv");
    std::abort();
  }
  if (const auto* ssh = std::get_if<Ssh>(&where)) {
    PtyCommand cmd = transport_ssh_program(*ssh);
    cmd.args(ssh_control_args(ssh->control_path));
    cmd.args({"-t", ssh->alias, "--", argv.front()});
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(shell_quote(argv[i]));
    return cmd;
  }
  if (const auto* wsl = std::get_if<Wsl>(&where)) return wsl_pty_command(wsl->distro, argv);
  PtyCommand cmd = spawn_gate::command(argv.front());
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  return cmd;
}

PtyCommand Transport::tmux_pty_command(const std::array<std::string, 6>& args) const {
  if (const auto* ssh = std::get_if<Ssh>(&where)) {
    PtyCommand cmd = transport_ssh_program(*ssh);
    cmd.args(ssh_control_args(ssh->control_path));
    cmd.args({"-o", "LogLevel=ERROR", "-t", ssh->alias, "--", "tmux"});
    for (const std::string& a : args) cmd.arg(shell_quote(a));
    return cmd;
  }
  if (const auto* wsl = std::get_if<Wsl>(&where)) {
    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wsl_pty_command(wsl->distro, argv);
  }
  PtyCommand cmd = spawn_gate::command("tmux");
  cmd.args(std::vector<std::string>(args.begin(), args.end()));
  return cmd;
}

std::optional<PtyCommand> Transport::mosh_command(const std::optional<std::string>& local_distro,
                                                  const std::vector<std::string>& remote_argv,
                                                  const MoshServer& server) const {
  const auto* ssh = std::get_if<Ssh>(&where);
  if (ssh == nullptr) return std::nullopt;
  // mosh splits --ssh into words as a shell would, and ssh then reads the
  // ControlPath value with its own quoting: the path is quoted for both.
  const std::string control_word = "ControlPath=" + shell_quote(ssh_quoted_control_path(ssh->control_path));
  std::string ssh_line = "--ssh=ssh";
  for (const std::string& a : ssh_control_args(ssh->control_path)) {
    ssh_line += ' ';
    ssh_line += a.starts_with("ControlPath=") ? control_word : a;
  }
  ssh_line += " -o LogLevel=ERROR";
  std::vector<std::string> mosh_args{std::move(ssh_line),
                                     "--server=env LC_ALL=" + server.locale + " " + shell_quote(server.path),
                                     ssh->alias, "--"};
  mosh_args.insert(mosh_args.end(), remote_argv.begin(), remote_argv.end());
  // mosh reads an alias that begins with "-" as one of its options.
  const bool refused = transport_refused_alias(*ssh);
  if (local_distro) {
    std::vector<std::string> argv{"env", "-u", "LC_ALL", "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8", "mosh"};
    argv.insert(argv.end(), mosh_args.begin(), mosh_args.end());
    if (refused) return spawn_gate::command(kRefusedMoshDestination);
    return wsl_pty_command(*local_distro, argv);
  }
  PtyCommand cmd = spawn_gate::command(refused ? kRefusedMoshDestination : std::string_view("mosh"));
  cmd.args(mosh_args);
  cmd.env("LANG", "en_US.UTF-8");
  cmd.env("LC_CTYPE", "en_US.UTF-8");
  cmd.env_remove("LC_ALL");
  return cmd;
}

}  // namespace transport
