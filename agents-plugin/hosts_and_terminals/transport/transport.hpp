// How a command reaches a box: this computer, a remote Linux host through the
// `ssh` client multiplexed over a per-host control master, or a WSL
// distribution through `wsl.exe`. A Transport only builds command lines; it
// keeps no connection and no process of its own (the ssh master is the ssh
// client's own background process). Every command is created through the
// spawn gate.
//
// Everything here is a pure function of its arguments except
// control_socket_path_ensured, which creates a directory; all of it may be
// called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace transport {

// `text` in single quotes for a POSIX shell, each single quote inside written
// as '\''; the empty text becomes ''. The shell sees exactly `text`.
std::string shell_quote(std::string_view text);

// A control socket path as ssh's own option parser must see it: ssh splits an
// option's value at blanks and expands "%" tokens in a ControlPath, so the
// path goes inside double quotes with '"' and '\' escaped and every "%"
// doubled, except a last component "%C", which ssh is meant to expand.
std::string ssh_quoted_control_path(const std::filesystem::path& control_path);
// "ControlPath=" followed by ssh_quoted_control_path: the value of `-o` in
// every ssh call that names a control socket (the calls of a running master
// too: -O check, forward, cancel, exit).
std::string control_path_option(const std::filesystem::path& control_path);

// The ten control-master options: ControlMaster=auto, control_path_option,
// ControlPersist=600, ServerAliveInterval=15, ServerAliveCountMax=3.
std::vector<std::string> ssh_control_args(const std::filesystem::path& control_path);
// The control options followed by BatchMode=yes and ConnectTimeout=5: the
// option set of every non-interactive ssh call.
std::vector<std::string> ssh_args(const std::filesystem::path& control_path);

// The file name of an alias's control socket: "<alias>.sock" when every byte
// of the alias is an ASCII letter or digit, one of ".-_@+:," or above 0x7f;
// any other byte (a "/", "%", "=", white space, a quote) is written "=XX" in
// upper-case hexadecimal. Different aliases never share a name, and the name
// never leaves its directory nor holds anything ssh expands.
std::string control_socket_name(std::string_view alias);

// The longest control socket path kept as it is: a unix socket path holds at
// most 107 bytes, and ssh binds a new master at the path followed by a
// 17-byte temporary suffix (".XXXXXXXXXXXXXXXX") before renaming it.
inline constexpr std::size_t kControlPathMaxBytes = 90;
// The bytes ssh puts in place of "%C" in a ControlPath (a SHA-1 in hex).
inline constexpr std::size_t kControlHashBytes = 40;

// $HOME/.vantory/ssh/<control_socket_name(alias)>, or "%C" in that directory
// when the path would pass kControlPathMaxBytes (ssh expands %C to a hash of
// the connection itself, kControlHashBytes long); creates the directory.
// Errors: "HOME environment variable is not set", "ControlMaster socket path
// too long under <dir>" (even %C would pass the limit there: a long HOME),
// "create ControlMaster socket dir <dir>: <cause>".
std::expected<std::filesystem::path, std::string> control_socket_path_ensured(std::string_view alias);

// The connection facts of one SSH host, a snapshot of its record: build it
// anew from the record whenever the host is reached.
struct HostConn {
  std::string id{};
  std::string alias{};                   // the ssh destination
  std::filesystem::path control_path{};  // control_socket_path_ensured(alias)
  std::optional<std::string> remote_base_root{};
  std::optional<std::string> remote_mosh_server_path{};
  std::optional<bool> mosh_reachable{};  // none: mosh was never tried
  friend bool operator==(const HostConn&, const HostConn&) = default;
};

// The fields of a host record that a HostConn copies. The record type lives
// in a later room (workspace::Host); the overload below takes any record with
// these members, so callers pass their record as it is.
struct HostRecordFields {
  std::string id{};
  std::string alias{};
  std::optional<std::string> remote_base_root{};
  std::optional<std::string> remote_mosh_server_path{};
  std::optional<bool> mosh_reachable{};
};

// The record's fields with control_socket_path_ensured(alias) as the control
// path; that call's error text when the path cannot be made.
std::expected<HostConn, std::string> host_conn(const HostRecordFields& host);

template <class Record>
  requires requires(const Record& r) {
    r.id;
    r.alias;
    r.remote_base_root;
    r.remote_mosh_server_path;
    r.mosh_reachable;
  }
std::expected<HostConn, std::string> host_conn(const Record& host) {
  return host_conn(HostRecordFields{host.id, host.alias, host.remote_base_root, host.remote_mosh_server_path,
                                    host.mosh_reachable});
}

// -d <distro> [-u <user>] --cd ~ -e <argv...>; WSL arguments are never quoted.
std::vector<std::string> wsl_args(std::string_view distro, const std::optional<std::string>& user,
                                  const std::vector<std::string>& argv);
// wsl.exe with wsl_args (no user) and WSL_UTF8=1.
spawn_gate::Command wsl_command(std::string_view distro, const std::vector<std::string>& argv);

// A command to start in a pseudo-terminal (kit/pty): program, arguments and
// environment changes; its streams and grouping are the terminal's.
using PtyCommand = spawn_gate::Command;

// wsl_command's form for a terminal.
PtyCommand wsl_pty_command(std::string_view distro, const std::vector<std::string>& argv);

// The remote mosh-server of a mosh session: its path on the host and the
// locale it runs under (LC_ALL).
struct MoshServer {
  std::string path;
  std::string locale;
};

enum class PathStyle {
  Posix,
  Windows,  // backslashes of the base become "/"
};
// `base` (invalid UTF-8 replaced), then for each segment a "/" unless the
// text already ends in one (an empty text gets one), then the segment.
std::string remote_path_join(PathStyle style, std::string_view base, std::initializer_list<std::string_view> segments);

// The name of the lock file that every writer of a settings file on a host
// takes (flock), in the settings file's folder: ".<name>.lock".
std::string remote_settings_lock_name(std::string_view file_name);

// Shell lines that set the variable `target` to the real file that the path
// in the variable `path` names: a link followed to its end (`readlink -f`,
// started only for a link), else the path itself. Every writer of a settings
// file on a host writes beside that file and renames over it, so a linked
// file stays a link.
std::string remote_settings_target_lines(std::string_view path, std::string_view target);

class Transport {
 public:
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Ssh {
    std::string alias;                   // the ssh destination
    std::filesystem::path control_path;  // the master's ControlPath socket
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };
  struct Wsl {
    std::string distro;
    friend bool operator==(const Wsl&, const Wsl&) = default;
  };

  static Transport local() { return Transport{Local{}}; }
  static Transport ssh(std::string alias, std::filesystem::path control_path) {
    return Transport{Ssh{std::move(alias), std::move(control_path)}};
  }
  static Transport wsl(std::string distro) { return Transport{Wsl{std::move(distro)}}; }

  bool is_local() const { return std::holds_alternative<Local>(where); }
  bool is_ssh() const { return std::holds_alternative<Ssh>(where); }
  bool is_wsl() const { return std::holds_alternative<Wsl>(where); }

  // The argument vector run on the box: ssh <opts> <alias> -- and each
  // element shell-quoted (sshd joins them into one line for the login
  // shell); wsl.exe ... with the elements unchanged; none for Local.
  std::optional<spawn_gate::Command> command(const std::vector<std::string>& argv) const;
  // A command that runs the script given on its standard input with
  // `bash -s`; none for Local.
  std::optional<spawn_gate::Command> bash_stdin_command() const;
  // tmux with `args` on the box (Local: in the working directory "/").
  spawn_gate::Command tmux_command(const std::vector<std::string>& args) const;

  // ---- control calls (master.cpp, forwards.cpp) ----
  // tmux with `args` on the box within `budget` (60 s by default), 2 s of
  // grace, 64 KiB of each stream (the last of standard error): the finished
  // process whatever its status. Errors: "tmux control call timed out after
  // <s>s", or the capture's own. Logs a WSL run's outcome, and an ssh exit
  // 255's failure class ("transport.master outcome=<class> op=tmux").
  std::expected<subprocess::Output, std::string> run_tmux_control(const std::vector<std::string>& args) const;
  std::expected<subprocess::Output, std::string> run_tmux_control(const std::vector<std::string>& args,
                                                                  std::chrono::milliseconds budget) const;
  enum class ForwardOp { Forward, Cancel };  // ssh -O forward, ssh -O cancel
  // The running master's forward of the 100 ports from `first_port` (those
  // past 65535 left out), 127.0.0.1:p to localhost:p on the host; nothing to
  // do off Ssh. Errors: "ssh -O <op> (port forward) invocation: <cause>",
  // "ssh -O <op> (port forward) exited with status <status>".
  std::expected<void, std::string> port_forward_control(ForwardOp op, std::uint16_t first_port) const;
  // The running master's forward of the unix socket `local` to `remote`; a
  // forward the master answers "port forwarding failed" counts as made (it
  // is usually there already). Errors: "ssh -O <op> (socket forward)
  // invocation: <cause>", "ssh -O <op> (socket forward) exited with status <status>".
  std::expected<void, std::string> socket_forward_control(ForwardOp op, const std::filesystem::path& local,
                                                          std::string_view remote) const;
  // The cancel, then `local` removed even when the cancel failed ("remove
  // corrald socket <path>: <cause>"); the cancel's error comes first.
  std::expected<void, std::string> cancel_socket_forward(const std::filesystem::path& local,
                                                         std::string_view remote) const;
  // An interactive program in a terminal: Local runs argv as it is; Ssh runs
  // ssh <control options> -t <alias> -- argv[0] and the rest shell-quoted
  // (argv[0] stays bare, so the login shell may look it up or expand it);
  // Wsl runs wsl.exe ... argv. Interactive ssh forms never take BatchMode or
  // ConnectTimeout: the person at the terminal may answer a prompt. argv must
  // not be empty (the call aborts).
  PtyCommand interactive_command_builder(const std::vector<std::string>& argv) const;
  // A tmux client in a terminal with exactly the six client arguments; the
  // Ssh form adds LogLevel=ERROR to the control options and -t.
  PtyCommand tmux_pty_command(const std::array<std::string, 6>& args) const;
  // A mosh session to an Ssh host running `remote_argv` (one to seven texts,
  // passed on without a shell); its client runs on this computer or, when
  // `local_distro` names one, inside that WSL distribution. None for Local and
  // Wsl transports.
  std::optional<PtyCommand> mosh_command(const std::optional<std::string>& local_distro,
                                         const std::vector<std::string>& remote_argv,
                                         const MoshServer& server) const;

  std::variant<Local, Ssh, Wsl> where;
  friend bool operator==(const Transport&, const Transport&) = default;
};

}  // namespace transport
