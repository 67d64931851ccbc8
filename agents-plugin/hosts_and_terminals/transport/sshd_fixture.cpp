#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

extern char** environ;

namespace remote_test {

namespace fs = std::filesystem;

struct LoopbackSshd::Listener {
  std::string alias;
  fs::path config;
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
};

namespace {

void fixture_write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

std::string fixture_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process the fixture ends, with its start time (start_time) read when its
// pid was learned. tmux's server and panes are not our children, and the
// server ends by itself once its last pane has: by the time it is signalled
// its pid may be another process's, another test's engine included.
struct Known {
  pid_t pid = -1;
  std::string started;
};

Known known(pid_t pid) { return Known{pid, testing_support::start_time(pid)}; }

// Sends `sig` to `p` and waits for it to end within `limit`; SIGKILL after
// that. A child of this process is reaped; any other is only watched, and
// counts as ended once its pid no longer names it.
void fixture_end(const Known& p, int sig, std::chrono::milliseconds limit) {
  (void)testing_support::signal_if_same(p.pid, p.started, sig);
  const auto ended = [&] {
    const pid_t r = ::waitpid(p.pid, nullptr, WNOHANG);
    if (r == p.pid) return true;
    return r < 0 && !(testing_support::running(static_cast<std::uint32_t>(p.pid)) &&
                      testing_support::start_time(p.pid) == p.started);
  };
  if (testing_support::eventually(ended, limit)) return;
  (void)testing_support::signal_if_same(p.pid, p.started, SIGKILL);
  testing_support::eventually(ended);
}

}  // namespace

std::set<unsigned> loopback_listeners() {
  const Ran r = run_program({"ss", "-Hltn"});
  std::set<unsigned> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string state, recv, send, local;
    words >> state >> recv >> send >> local;
    if (!local.starts_with("127.0.0.1:")) continue;
    out.insert(static_cast<unsigned>(std::stoul(local.substr(10))));
  }
  return out;
}

Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  spawn_gate::Command cmd = spawn_gate::command(argv.front());
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.env_remove("TMUX");
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    cmd.env(e.substr(0, eq), e.substr(eq + 1));
  }
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(60);
  budget.grace = std::chrono::seconds(2);
  budget.stdout_cap = std::size_t{1} << 20;
  auto captured = subprocess::capture_until(cmd, std::nullopt, budget);
  Ran ran;
  if (!captured) {
    ran.err = captured.error().describe();
    return ran;
  }
  ran.code = captured->status.code().value_or(-1);
  ran.out = std::move(captured->stdout_bytes);
  ran.err = std::move(captured->stderr_bytes);
  return ran;
}

LoopbackSshd::LoopbackSshd(std::string home_name) {
  unavailable_ = setup(home_name);
}

std::string LoopbackSshd::setup(const std::string& home_name) {
  if (!reaper_.ok()) return "not a child subreaper";
  if (::access("/usr/sbin/sshd", X_OK) != 0) return "no /usr/sbin/sshd";
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "cannot make /run/sshd";
  const fs::path root = root_.path();
  home_ = root / home_name;
  control_dir_ = root / "ctl";
  fs::create_directories(home_);
  fs::create_directories(control_dir_);
  fs::create_directories(scratch());
  fs::create_directories(root / "bin");
  fs::create_directories(root / "nolock-bin");
  fs::create_directories(root / "tmp");

  for (const char* key : {"host_key", "id_ed25519"}) {
    const Ran r = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", (root / key).string()});
    if (r.code != 0) return "ssh-keygen failed: " + r.err;
  }
  fixture_write(root / "authorized_keys", fixture_read(root / "id_ed25519.pub"));
  fixture_write(root / "known_hosts", "loopback-box " + fixture_read(root / "host_key.pub"));

  // The session PATH of "box-nolock": every program of /usr/bin but flock and perl.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/bin", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "flock" || name.starts_with("perl")) continue;
    fs::create_symlink(entry.path(), root / "nolock-bin" / name, ec);
  }

  for (const std::string alias : {"box", "box-nolock"}) {
    auto l = std::make_unique<Listener>();
    l->alias = alias;
    l->config = root / ("sshd_config_" + alias);
    // Each assignment in double quotes: sshd's configuration splits at blanks.
    std::string set_env = "\"HOME=" + home_.string() + "\" \"TMUX_TMPDIR=" + home_.string() + "\" \"TMPDIR=" +
                          (root / "tmp").string() + "\"";
    if (alias == "box-nolock") set_env += " \"PATH=" + (root / "nolock-bin").string() + "\"";
    fixture_write(l->config, "HostKey " + (root / "host_key").string() + "\n" +
                                 "AuthorizedKeysFile " + (root / "authorized_keys").string() + "\n" +
                                 "StrictModes no\n"
                                 "UsePAM no\n"
                                 "PasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\n"
                                 "PermitRootLogin prohibit-password\n"
                                 "AllowStreamLocalForwarding yes\n"
                                 "PidFile none\n"
                                 "LogLevel ERROR\n"
                                 "SetEnv " + set_env + "\n");
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (l->fd < 0 || ::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l->fd, 64) != 0 || ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return "cannot listen on loopback";
    l->port = ntohs(addr.sin_port);
    listeners_.push_back(std::move(l));
  }

  std::string config =
      "Host box box-nolock\n"
      "  HostName 127.0.0.1\n"
      "  User root\n"
      "  IdentityFile " + (root / "id_ed25519").string() + "\n" +
      "  IdentitiesOnly yes\n"
      "  UserKnownHostsFile " + (root / "known_hosts").string() + "\n" +
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  HostKeyAlias loopback-box\n"
      "  LogLevel ERROR\n";
  for (const auto& l : listeners_) config += "Host " + l->alias + "\n  Port " + std::to_string(l->port) + "\n";
  // Nothing listens on port 1: the connection is refused at once.
  config += "Host box-down\n  HostName 127.0.0.1\n  Port 1\n";
  ssh_config_ = root / "ssh_config";
  fixture_write(ssh_config_, config);
  fixture_write(root / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + ssh_config_.string() + "' \"$@\"\n",
                fs::perms(0755));
  path_ = std::make_unique<testing_support::PathGuard>(testing_support::path_with_first((root / "bin").string()));

  for (auto& l : listeners_) {
    Listener* raw = l.get();
    raw->thread = std::thread([this, raw] { accept_loop(*raw); });
  }
  return {};
}

void LoopbackSshd::accept_loop(Listener& l) {
  const std::string log = (root_.path() / ("sshd-" + l.alias + ".log")).string();
  const std::string config = l.config.string();
  while (!stopping_.load()) {
    pollfd p{l.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int conn = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (refusing_.load()) {
      ::close(conn);
      continue;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, conn, 0);
    posix_spawn_file_actions_adddup2(&actions, conn, 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/usr/sbin/sshd", "-i", "-e", "-f", config.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ) == 0) {
      std::lock_guard lock(pids_mutex_);
      sshd_pids_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(conn);
    reap_finished();
  }
}

void LoopbackSshd::reap_finished() {
  std::lock_guard lock(pids_mutex_);
  std::erase_if(sshd_pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
}

transport::Transport LoopbackSshd::transport(const std::string& alias) const {
  return transport::Transport::ssh(alias, control_dir_ / (alias + ".sock"));
}

std::optional<pid_t> LoopbackSshd::tmux_server_pid() const {
  const Ran r = run_program({"tmux", "-L", "vantory", "display-message", "-p", "#{pid}"}, {"TMUX_TMPDIR=" + home_.string()});
  if (r.code != 0) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stoi(r.out));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<pid_t> LoopbackSshd::tmux_pane_pids() const {
  const Ran r =
      run_program({"tmux", "-L", "vantory", "list-panes", "-a", "-F", "#{pane_pid}"}, {"TMUX_TMPDIR=" + home_.string()});
  std::vector<pid_t> out;
  std::istringstream lines(r.out);
  for (pid_t pid = 0; lines >> pid;) out.push_back(pid);
  return out;
}

void LoopbackSshd::kill_remote_tmux() {
  const std::optional<pid_t> server_pid = tmux_server_pid();
  const std::optional<Known> server = server_pid ? std::optional<Known>(known(*server_pid)) : std::nullopt;
  std::vector<Known> panes;
  for (const pid_t pane : tmux_pane_pids()) panes.push_back(known(pane));
  for (const Known& pane : panes) fixture_end(pane, SIGTERM, std::chrono::seconds(5));
  if (server) fixture_end(*server, SIGTERM, std::chrono::seconds(5));
}

void LoopbackSshd::cut() {
  refusing_.store(true);
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(pids_mutex_);
    pids.swap(sshd_pids_);
  }
  // every session process below an sshd, found before any is killed
  std::vector<Known> sessions;
  for (std::size_t at = 0; at < pids.size(); ++at) {
    for (const pid_t child : testing_support::children_of(pids[at])) sessions.push_back(known(child));
  }
  for (std::size_t at = 0; at < sessions.size(); ++at) {
    for (const pid_t child : testing_support::children_of(sessions[at].pid)) sessions.push_back(known(child));
  }
  for (const Known& session : sessions) (void)testing_support::signal_if_same(session.pid, session.started, SIGKILL);
  for (const pid_t pid : pids) fixture_end(known(pid), SIGKILL, std::chrono::seconds(5));
}

void LoopbackSshd::restore() { refusing_.store(false); }

LoopbackSshd::~LoopbackSshd() {
  if (!listeners_.empty() && unavailable_.empty()) {
    kill_remote_tmux();
    for (const auto& l : listeners_) {
      run_program({"ssh", "-O", "exit", "-o", "ControlPath=" + (control_dir_ / (l->alias + ".sock")).string(), l->alias});
    }
  }
  stopping_.store(true);
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    if (l->fd >= 0) ::close(l->fd);
  }
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(pids_mutex_);
    pids.swap(sshd_pids_);
  }
  for (const pid_t pid : pids) fixture_end(known(pid), SIGTERM, std::chrono::seconds(5));
}

void bare_box_path(const fs::path& home) {
  const fs::path sysbin = home / "sysbin";
  fs::create_directories(sysbin);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/bin", ec)) {
    const std::string name = e.path().filename().string();
    if (name == "node" || name.starts_with("mosh") || name == "curl" || name == "sudo" || name == "ssh-keyscan")
      continue;
    fs::create_symlink(e.path(), sysbin / name, ec);
  }
  const std::string profile = "export PATH=\"$HOME/standins:$HOME/.local/bin:$HOME/sysbin\"\n";
  for (const char* file : {".bash_profile", ".bashrc"}) std::ofstream(home / file, std::ios::trunc) << profile;
}

std::string home_name_of_length(std::string_view stem, std::size_t bytes) {
  const std::size_t root = (fs::temp_directory_path() / "vantory-sshd-XXXXXX").native().size() + 1;
  if (root + stem.size() > bytes) return std::string(stem);
  return std::string(stem) + std::string(bytes - root - stem.size(), 'x');
}

void chatty_login(const fs::path& home) {
  for (const char* file : {".bash_profile", ".bashrc"})
    std::ofstream(home / file, std::ios::app) << "echo 'Welcome to the box!'\n";
}

}  // namespace remote_test
