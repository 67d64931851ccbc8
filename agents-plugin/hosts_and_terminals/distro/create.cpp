/*
 * Brings a WSL distribution to the current provisioning revision, either by installing it or by
 * running setup scripts in one that exists. start_creation claims the shared phase and runs
 * create_for on a detached thread. create_for checks the preconditions, takes a file lock against
 * other processes, reads the distribution's status and then picks install, provision or no work.
 * Creation carries the work out by feeding the shell scripts built further down to the runner,
 * stage by stage. Steps travel back through the sink to emit_progress, which updates the
 * mutex-guarded phase that current_phase reads.
 */
#include "agents-plugin/hosts_and_terminals/distro/create.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"

namespace distro {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. An empty pattern would match at every position and the loop would not
// end, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// VantoryTest followed by at most 40 ASCII letters, digits or "-".
bool is_test_name(std::string_view name) {
  constexpr std::string_view kPrefix = "VantoryTest";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  if (rest.size() > 40) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The exclusive creation lock, released when it goes.
class CreationLock {
 public:
  explicit CreationLock(int fd) : fd_(fd) {}
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
  // The moved-from lock keeps -1, so its destructor closes nothing. take_lock depends on this when
  // it moves its local lock into the returned value.
  CreationLock(CreationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }

 private:
  int fd_;
};

// Polls without blocking, so the wait is bounded by roughly lock_attempts times lock_sleep. With
// zero attempts the answer is distroBusy at once. The lock lasts as long as the returned object,
// so the caller must keep that object for the whole creation.
std::expected<CreationLock, DistroRefusal> take_lock(const DistroEnv& env, const CreateOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(wsl_dir(env), ec);
  // O_CLOEXEC matters because a flock belongs to the open file description: a child process that
  // inherited the descriptor would keep the lock held after this process closed its own.
  const int fd = ::open(lock_file(env).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    applog::warn("distro.create_lock",
                 fmt::format("outcome=openFailed kind={}", kit::kind_name(kit::kind_of_errno(errno))));
    return std::unexpected(refusal("distroBusy"));
  }
  CreationLock lock(fd);
  const auto first = Clock::now();
  for (std::uint32_t attempt = 0; attempt < options.lock_attempts; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (const auto waited = ms_since(first); waited > 1000)
        applog::info("distro.create_lock", fmt::format("waited_ms={}", waited));
      return lock;
    }
    // An interrupted call uses up an attempt but skips the sleep.
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another holder, which is worth waiting for; other errors end the wait
    // immediately.
    if (errno != EWOULDBLOCK) {
      applog::warn("distro.create_lock",
                   fmt::format("outcome=lockFailed kind={}", kit::kind_name(kit::kind_of_errno(errno))));
      return std::unexpected(refusal("distroBusy"));
    }
    std::this_thread::sleep_for(options.lock_sleep);
  }
  return std::unexpected(refusal("distroBusy"));
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One creation's context. The references are borrowed from create_for's arguments, so an object
// must not outlive that call.
struct Creation {
  WslRunner& runner;
  const DistroEnv& env;
  const ProgressSink& progress;
  const CreateOptions& options;
  std::string name;
  std::string user;

  void report_step(std::string_view step, std::uint8_t pct) const {
    if (progress) progress(step, pct);
  }
  DistroStatus stage_failed(std::string_view stage) const { return creation_failed(env.base_dir, name, stage); }

  // Runs the stages in order and stops at the first failure. A fresh run sets up the user first;
  // an upgrade starts at the provision step. The record with the new revision is written after the
  // Claude check, so a failed run does not claim that revision. The creation marker goes after the
  // record, so it stays behind on any earlier failure. Terminating the distribution makes its next
  // start read the new /etc/wsl.conf.
  DistroStatus provision(bool fresh, std::uint64_t created_at) {
    if (fresh) {
      report_step("user", 40);
      if (!run_script(runner, name, "root", "sh", user_setup_script(user))) return stage_failed("userSetup");
      auto set_user = runner.run({"--manage", name, "--set-default-user", user});
      if (!set_user || set_user->code != 0) return stage_failed("userSetup");
    }
    report_step("provision", 60);
    const auto started = Clock::now();
    bool fail_claude = false;
    if (is_test_name(name)) {
      std::error_code ec;
      // remove returns true when there was a file to delete, so the switch is used up by one run
      // and the next one installs normally.
      if (std::filesystem::remove(test_switch(env, name), ec)) {
        applog::warn("distro.test_hook", "hook=failClaudeInstall");
        fail_claude = true;
      }
    }
    // For the user "dev" the key path is /home/dev/.ssh/id_vantory-stable and the key comment is
    // vantory-stable-distro.
    std::string script =
        provision_wrapper(options.provision_script(fmt::format("/home/{}/.ssh/{}{}", user, "id_vantory-", "stable"),
                                                   fmt::format("{}{}-distro", "vantory-", "stable")));
    if (fail_claude) {
      // The pattern must equal the installer line of basic_provision_script character for
      // character, or nothing is replaced. The forced exit happens in a child sh and "; true"
      // follows, so the script runs on and the failure is left for the later check to find.
      replace_all(script, fmt::format("curl -fsSL {} | bash; true", kClaudeInstaller),
                  R"(sh -c 'echo "test hook: Claude Code installer forced to fail" >&2; exit 1'; true)");
    }
    const auto failed = [&](std::string_view reason) {
      applog::warn("distro.provision", fmt::format("revision={} outcome=failed reason={} dur_ms={}", kProvisionRevision,
                                                   reason, ms_since(started)));
      return stage_failed(reason);
    };
    if (!run_script(runner, name, user, "bash", script)) return failed("provision");
    // A separate stage because the installer line ends in "; true", which hides its failure from
    // the script's exit code.
    if (!run_script(runner, name, user, "sh", claude_check_script())) return failed("claudeInstall");
    applog::info("distro.provision",
                 fmt::format("revision={} outcome=ok dur_ms={}", kProvisionRevision, ms_since(started)));
    report_step("marker", 90);
    const DistroRecord record{1, kProvisionRevision, std::string(kGeneration), created_at, std::string(kImage)};
    if (!run_script(runner, name, "root", "sh", record_script(record_json(record)))) return stage_failed("marker");
    (void)runner.run({"--terminate", name});
    std::error_code ec;
    std::filesystem::remove(creation_marker(env.base_dir, name), ec);
    report_step("ready", 100);
    return status_for(runner, env);
  }

  // The marker is written before the install begins, so an interrupted or failed install leaves it
  // on disk. A failed install returns a broken status with the reason "install" and does not go on
  // to provisioning.
  DistroStatus install() {
    report_step("install", 10);
    std::error_code ec;
    std::filesystem::create_directories(wsl_dir(env), ec);
    write_file(creation_marker(env.base_dir, name), "1\n");
    const auto location = install_location(env, name);
    std::filesystem::create_directories(location, ec);
    auto out = runner.run({"--install", std::string(kImage), "--name", name, "--location", location.string(),
                           "--web-download", "--no-launch"});
    if (!out || out->code != 0) {
      DistroStatus broken = report("broken", name);
      broken.reason = "install";
      return broken;
    }
    return provision(true, env.now_ms);
  }
};

// One flag for the process: the exchange in create_for lets the newer-revision line be logged
// once, however often creation is called.
std::atomic<bool>& newer_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

// The word for the log: "ok" when ready, otherwise the reason, or the state when no reason is set.
// A failed install logs "install", not "broken".
std::string outcome_word(const DistroStatus& status) {
  if (status.state == "ready") return "ok";
  return status.reason ? *status.reason : status.state;
}

}  // namespace

// Runs without "set -e", so a failed download does not stop the key step. An existing key file is
// kept, which makes the script repeatable on upgrades. The result ends in a newline, which
// provision_wrapper needs.
std::string basic_provision_script(std::string_view key_path, std::string_view key_comment) {
  return join_lines({
      "set -u",
      "umask 022",
      "echo '[vantory-provision] installing Claude Code (native installer)'",
      fmt::format("curl -fsSL {} | bash; true", kClaudeInstaller),
      "mkdir -p \"$HOME/.ssh\" && chmod 700 \"$HOME/.ssh\"",
      fmt::format("if [ ! -f {} ] && command -v ssh-keygen >/dev/null 2>&1; then", transport::shell_quote(key_path)),
      "  echo '[vantory-provision] generating account-level push key'",
      fmt::format("  ssh-keygen -q -t ed25519 -N '' -C {} -f {}; true", transport::shell_quote(key_comment),
                  transport::shell_quote(key_path)),
      "fi",
  });
}

// Reduces a Windows user name to at most 32 characters of a-z, 0-9, "_" and "-", starting with a
// letter or "_". "Dev.Ops!" becomes "dev_ops_" and then "dev_ops". "1 Dev" becomes "1_dev" and
// loses its leading digit, giving "_dev". "42" has no valid start and falls back to "user". The
// scripts put the result between single quotes, so this character set must stay free of quotes.
std::string linux_user_name(std::string_view windows_user) {
  std::string walked;
  // Walks code points: a multi-byte character counts as one "other" character.
  for (std::size_t i = 0; i < windows_user.size(); ++i) {
    const auto c = static_cast<unsigned char>(windows_user[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      walked += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if ((c >= '0' && c <= '9') || c == '-') {
      walked += static_cast<char>(c);
    } else {
      if (c >= 0x80) {
        while (i + 1 < windows_user.size() && (static_cast<unsigned char>(windows_user[i + 1]) & 0xC0) == 0x80) ++i;
      }
      // A run of other characters yields a single underscore: "a  b" becomes "a_b".
      if (walked.empty() || walked.back() != '_') walked += '_';
    }
  }
  while (!walked.empty() && walked.back() == '_') walked.pop_back();
  std::size_t start = 0;
  while (start < walked.size() && !((walked[start] >= 'a' && walked[start] <= 'z') || walked[start] == '_')) ++start;
  // The cut at 32 can leave an underscore at the end again, as with 31 letters followed by "_x",
  // so the trim after it is needed too.
  std::string out = walked.substr(start, 32);
  while (!out.empty() && out.back() == '_') out.pop_back();
  const bool fits = !out.empty() && ((out[0] >= 'a' && out[0] <= 'z') || out[0] == '_') &&
                    std::all_of(out.begin(), out.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                    });
  return fits ? out : std::string("user");
}

// "set -e" makes the first failing line fail the userSetup stage, including visudo's syntax check
// of the sudoers file. Existing users are kept and the files are overwritten, so a broken
// distribution can go through it again. appendWindowsPath=false keeps Windows programs from being
// found through PATH inside the distribution.
std::string user_setup_script(std::string_view user) {
  return join_lines({
      "set -e",
      fmt::format("id -u '{0}' >/dev/null 2>&1 || useradd -m -s /bin/bash -G sudo '{0}'", user),
      fmt::format("printf '%s ALL=(ALL) NOPASSWD:ALL\\n' '{}' > /etc/sudoers.d/90-vantory", user),
      "chmod 0440 /etc/sudoers.d/90-vantory",
      "visudo -cf /etc/sudoers.d/90-vantory >/dev/null",
      fmt::format("printf '[boot]\\nsystemd=true\\n[interop]\\nappendWindowsPath=false\\n[user]\\ndefault={}\\n' > "
                  "/etc/wsl.conf",
                  user),
      "mkdir -p /etc/vantory",
  });
}

// Wraps the given script between the git and rsync install and the linking of tools. The script
// must end in a newline, because the next echo is appended directly to it. In the loop, a copy in
// ~/.local/bin wins over what command -v finds; an empty path or one already under /usr/local/bin
// is left alone. The closing "true" keeps a missing tool from failing the stage.
std::string provision_wrapper(std::string_view provision_script) {
  return join_lines({
      "if ! command -v git >/dev/null 2>&1 || ! command -v rsync >/dev/null 2>&1; then",
      "  echo '[vantory-provision] installing git and rsync'",
      "  sudo apt-get update -y && sudo apt-get install -y git rsync; true",
      "fi",
      std::string(provision_script) + "echo '[vantory-provision] linking tools onto the plain sh PATH'",
      "printf 'dash dash/sh boolean false\\n' | sudo debconf-set-selections >/dev/null 2>&1; true",
      "sudo ln -sf /bin/bash /bin/sh",
      R"x(export NVM_DIR="$HOME/.nvm")x",
      R"x([ -s "$NVM_DIR/nvm.sh" ] && . "$NVM_DIR/nvm.sh" >/dev/null 2>&1; true)x",
      "for t in node claude muse codex; do",
      R"x(  p="$(command -v "$t" 2>/dev/null || true)")x",
      R"x(  [ -x "$HOME/.local/bin/$t" ] && p="$HOME/.local/bin/$t")x",
      R"x(  case "$p" in /usr/local/bin/*|'') ;; /*) sudo ln -sf "$p" "/usr/local/bin/$t" ;; esac)x",
      "done; true",
  });
}

// Sets a PATH without nvm or ~/.local/bin, so claude has to be reachable through a link such as
// the wrapper makes in /usr/local/bin. A missing command, a failing one and one that runs past 60
// seconds all end in exit code 3.
std::string claude_check_script() {
  constexpr std::string_view kPlainPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return join_lines({
      "echo '[vantory-claude-check]'",
      fmt::format("export PATH='{}'", kPlainPath),
      "command -v claude >/dev/null 2>&1 || exit 3",
      "timeout 60 claude --version >/dev/null 2>&1 || exit 3",
  });
}

// The JSON sits between single quotes in the shell, so it must not contain one. Printing it
// through '%s' keeps its percent signs and backslashes literal.
std::string record_script(std::string_view record_json) {
  return join_lines({
      "set -e",
      "mkdir -p /etc/vantory",
      fmt::format("printf '%s' '{}' > {}", record_json, kRecordPath),
      fmt::format("chmod 0644 {}", kRecordPath),
  });
}

std::expected<DistroStatus, DistroRefusal> create_for(WslRunner& runner, const DistroEnv& env,
                                                      const ProgressSink& progress) {
  return create_for(runner, env, progress, CreateOptions{});
}

// Refusals come back as the error value, while a stage that fails comes back as an ordinary
// status. Both paths log one outcome line with the duration.
std::expected<DistroStatus, DistroRefusal> create_for(WslRunner& runner, const DistroEnv& env,
                                                      const ProgressSink& progress, const CreateOptions& options) {
  const auto start = Clock::now();
  const auto refused = [&](DistroRefusal r) -> std::expected<DistroStatus, DistroRefusal> {
    applog::info("distro.create", fmt::format("outcome={} dur_ms={}", r.code, ms_since(start)));
    return std::unexpected(std::move(r));
  };
  auto name = preflight_for(runner, env);
  if (!name) return refused(std::move(name.error()));
  auto lock = take_lock(env, options);
  if (!lock) return refused(std::move(lock.error()));

  Creation creation{runner, env, progress, options, *name, linux_user_name(env.windows_user)};
  // Read after the lock is held, so a creation that another process finished during the wait is
  // seen here and not repeated.
  const DistroStatus status = status_for(runner, env);
  DistroStatus result;
  // A foreign distribution is refused before any script runs in it. Other broken ones are
  // provisioned again as fresh, without a new install.
  if (status.state == "broken" && status.reason == "foreignDistro") {
    return refused(refusal("foreignDistro"));
  } else if (status.state == "broken") {
    result = creation.provision(true, env.now_ms);
  } else if (status.state == "ready") {
    // A missing revision counts as 0.
    const std::uint64_t revision = status.revision.value_or(0);
    if (revision == kProvisionRevision) {
      result = status;
    } else if (revision < kProvisionRevision) {
      // The old record is read before provisioning overwrites it, so an upgrade keeps the original
      // creation time; without a record the current time is used.
      const auto record = read_record(runner, *name);
      result = creation.provision(false, record ? record->created_at_ms : env.now_ms);
      if (result.state == "ready")
        applog::info("distro.upgraded", fmt::format("from={} to={}", revision, kProvisionRevision));
    } else {
      // A distribution provisioned by a higher revision is returned unchanged, not downgraded.
      if (!newer_logged().exchange(true))
        applog::info("distro.newer", fmt::format("revision={} app_revision={}", revision, kProvisionRevision));
      result = status;
    }
  } else {
    result = creation.install();
  }
  applog::info("distro.create", fmt::format("outcome={} dur_ms={}", outcome_word(result), ms_since(start)));
  return result;
}

InProgress& IN_PROGRESS() {
  // Never destroyed: the creation's detached thread may still set its phase
  // while the program exits.
  static auto& phase = *new InProgress;
  return phase;
}

// Empty both when no creation is running and when the state is poisoned.
std::optional<std::string> current_phase() {
  InProgress& p = IN_PROGRESS();
  std::lock_guard lock(p.mutex);
  if (p.poisoned) return std::nullopt;
  return p.phase;
}

// The phase is set before the coalescer decides, so a dropped event still moves it. "ready" maps
// to no phase and leaves the last one standing until the creation thread clears it. The mutex is
// released before emit is called, so a sink may call current_phase.
void emit_progress(ProgressCoalescer& coalescer, const ProgressSink& emit, std::string_view step,
                   std::optional<std::uint8_t> pct) {
  const char* next = nullptr;
  if (step == "install" || step == "user") next = "creating";
  if (step == "provision" || step == "marker") next = "provisioning";
  if (next != nullptr) {
    InProgress& p = IN_PROGRESS();
    std::lock_guard lock(p.mutex);
    if (!p.poisoned) p.phase = next;
  }
  if (!coalescer.admit(step, ProgressCoalescer::Clock::now())) return;
  if (emit) emit(step, pct);
}

// Returns at once with "creating"; the outcome itself reaches the log, not this caller. Testing
// and setting the phase under one lock means that two simultaneous calls cannot both start a
// thread: the second gets a report of the running phase and its deps go unused.
std::expected<DistroStatus, std::string> start_creation(std::string_view name, CreationDeps deps) {
  {
    InProgress& p = IN_PROGRESS();
    std::lock_guard lock(p.mutex);
    if (p.poisoned) return std::unexpected(std::string("poisoned lock: another task failed inside"));
    if (p.phase) return report(*p.phase, name);
    p.phase = "creating";
  }
  // The thread is detached and outlives this call, so it owns deps by move. The sink's references
  // to locals hold because create_for returns before they go.
  std::thread([deps = std::move(deps)]() mutable {
    try {
      ProgressCoalescer coalescer(kProgressInterval);
      const DistroEnv env = deps.env();
      std::unique_ptr<WslRunner> runner = deps.runner();
      const ProgressSink sink = [&](std::string_view step, std::optional<std::uint8_t> pct) {
        emit_progress(coalescer, deps.emit, step, pct);
      };
      (void)create_for(*runner, env, sink, deps.options);  // its own line carries the outcome
    } catch (const std::exception& e) {
      applog::warn("distro.create", "outcome=failed err=" + enginelog::value(e.what()));
    }
    // Reached after a caught exception as well, so a failed creation frees the phase and a later
    // call can start again.
    InProgress& p = IN_PROGRESS();
    std::lock_guard lock(p.mutex);
    if (!p.poisoned) p.phase.reset();
  }).detach();
  return report("creating", name);
}

}  // namespace distro
