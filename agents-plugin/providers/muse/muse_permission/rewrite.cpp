#include "agents-plugin/providers/muse/muse_permission/rewrite.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/pty/pty.hpp"
#include "names/names.hpp"

namespace muse_permission {

namespace {

using Clock = std::chrono::steady_clock;

constexpr kit::pty::Size kTerminal{40, 120};
constexpr std::size_t kDrainBuffer = 8192;

// Reads and drops what Muse draws, so that it never blocks on a full
// terminal; ends with the terminal's output.
void drain(kit::pty::Reader reader) {
  char buf[kDrainBuffer];
  for (;;) {
    const auto n = reader.read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

// Whether the child has ended, without reaping it: the number stays taken
// until the wait, so the killer can never reach another process.
bool has_exited(const kit::pty::Child& child) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == child.pid();
    if (errno == EINTR) continue;
    return true;  // no such child any more
  }
}

void end_child(const kit::pty::Child& child, bool exited) {
  if (!exited) child.killer().kill();
  (void)child.wait();
}

void type(kit::pty::Writer& writer, std::string_view keys) {
  // A Muse that already ended no longer reads: nothing to do about it.
  (void)writer.write_all(keys);
}

}  // namespace

std::string muse_program() {
  std::string home;
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    const char* value = std::getenv("HOME");
    if (value != nullptr && vantory_names::is_valid_utf8(value)) home = value;
  }
  if (!home.empty()) {
    const std::filesystem::path local = std::filesystem::path(home) / ".local/bin/muse";
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return local.string();
  }
  return "muse";
}

std::vector<std::string> resume_args(std::string_view profile, std::string_view session_id) {
  return {"--trust-workspace", "--permission-profile", std::string(profile), "resume", std::string(session_id)};
}

std::expected<void, std::string> rewrite_in_pty(spawn_gate::Command command, const CommitReader& reader,
                                                std::string_view expected_profile, std::uint64_t epoch_before,
                                                std::chrono::milliseconds poll, const RewriteTiming& timing) {
  const auto spawn_failed = [] { return std::unexpected(std::string(kRewriteSpawn)); };
  auto pair = kit::pty::Pair::open(kTerminal);
  if (!pair) return spawn_failed();
  auto child = pair->start(std::move(command));
  if (!child) return spawn_failed();
  pair->release_secondary();
  if (auto output = pair->reader()) std::thread(drain, *std::move(output)).detach();
  auto writer = pair->writer();
  if (!writer) {
    end_child(*child, false);
    return spawn_failed();
  }

  const Clock::time_point deadline = Clock::now() + timing.deadline;
  std::string_view failure;
  for (;;) {
    // The end is looked at before the journal: a Muse that commits and quits
    // at once is then still seen to have committed.
    const bool exited = has_exited(*child);
    if (const auto latest = reader(); latest && latest->epoch > epoch_before) {
      if (latest->id != expected_profile) failure = kRewriteMismatch;
      break;
    }
    if (exited) {
      (void)child->wait();
      return std::unexpected(std::string(kRewriteExited));
    }
    if (Clock::now() >= deadline) {
      failure = kRewriteTimeout;
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  if (!failure.empty()) {
    end_child(*child, has_exited(*child));
    return std::unexpected(std::string(failure));
  }

  type(*writer, "/quit");
  std::this_thread::sleep_for(timing.quit_pause);
  type(*writer, "\r");
  std::this_thread::sleep_for(timing.quit_pause);
  type(*writer, "\r");
  const Clock::time_point exit_by = Clock::now() + timing.exit_wait;
  bool exited = has_exited(*child);
  while (!exited && Clock::now() < exit_by) {
    std::this_thread::sleep_for(timing.exit_poll);
    exited = has_exited(*child);
  }
  end_child(*child, exited);
  return {};
}

}  // namespace muse_permission
