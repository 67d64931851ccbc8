/*
 * Finds out whether the local muse program has its automated reviewer by running it once in a
 * throwaway folder and judging its reply to a session start. local_auto_review reads the version,
 * looks in the VerdictCache and only on a miss makes the folder and calls probe_with, which starts
 * the program and hands its pipes to probe_in. There a detached thread reads the output and leaves
 * the answer in a Mailbox while the caller writes the messages and waits. Only a definite verdict
 * is cached.
 */
#include "agents-plugin/providers/muse/muse_permission/auto_review.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/muse/muse_permission/rewrite.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "kit/uuid.hpp"

namespace muse_permission {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBuffer = 8192;
// A longer output line is no answer of Muse's: it is dropped unread.
constexpr std::size_t kMaxLine = 16u << 20;
// Searched for as a part of the error message, so text around it does not matter, but its wording
// and case do.
constexpr std::string_view kReviewerUnavailable = "automated reviewer is unavailable";

// The answer the reader thread hands to the waiting probe.
struct Mailbox {
  std::mutex mutex;  // a leaf lock; guards answer and ended
  std::condition_variable changed;
  std::optional<json::Value> answer;
  bool ended = false;  // the reader stopped, with or without an answer
};

// Fills `out` only for an object whose id is the string kProbeStartId, so log text, notifications
// and replies to other requests are passed over. probe_start_message spells the same id out in its
// text; the two must stay equal.
bool answers_start(std::string_view line, std::optional<json::Value>& out) {
  boost::system::error_code ec;
  json::Value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const json::Value* id = v.get_object().if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string() != kProbeStartId) return false;
  out = std::move(v);
  return true;
}

// Takes ownership of fd and closes it on return. It stops at the first matching answer, at end of
// output or at a read error.
void read_answer(int fd, const std::shared_ptr<Mailbox>& box) {
  const kit::Fd out(fd);
  std::optional<json::Value> answer;
  std::string line;
  bool overlong = false;
  char buf[kAnswerBuffer];
  while (!answer) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty() && !answer) {
      // One read may hold several lines or a part of one. After "x\ny" the line "x" is examined
      // and "y" stays in `line` until a later read brings its newline.
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!overlong) line.append(piece);
      // Once a line is too long its remaining pieces are skipped up to the newline, so its tail is
      // not mistaken for a line of its own. The check follows the append, so `line` can exceed the
      // limit by at most one buffer.
      if (line.size() > kMaxLine) {
        overlong = true;
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong) answers_start(line, answer);
      overlong = false;
      line.clear();
    }
  }
  std::lock_guard lock(box->mutex);
  box->answer = std::move(answer);
  // Set even when there is no answer, so that the waiting side wakes as soon as the output ends
  // and does not sit out its deadline.
  box->ended = true;
  box->changed.notify_all();
}

// The version text of `muse --version`: its first line without a final
// carriage return, trimmed; empty when it could not be run.
std::string muse_version(const std::string& program, std::chrono::milliseconds deadline) {
  spawn_gate::Command command = spawn_gate::command(program);
  command.arg("--version").env("MUSE_NO_AUTO_UPDATE", "1");
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.stdout_cap = 4096;
  budget.stderr_cap = 0;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return {};
  std::string_view first = run->stdout_bytes;
  // Without a newline find gives npos, and substr then keeps the whole output.
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return std::string(kit::trim_white_space(kit::lossy_utf8(first)));
}

// T/cfg/muse/settings.json and T/ws in the probe's own directory T.
bool fill_probe_dir(const fs::path& dir) {
  if (!kit::make_dirs(dir / "cfg/muse", 0700) || !kit::make_dirs(dir / "ws", 0700)) return false;
  const fs::path settings = dir / "cfg/muse/settings.json";
  // O_EXCL makes the open fail if the name already exists, so the settings are written only to a
  // file created here.
  const kit::Fd fd(::open(settings.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.get() >= 0 && kit::write_all(fd.get(), kProbeSettings, settings).has_value();
}

// Needs `dir` to exist already and leaves its removal to the caller. Every failure before the
// program runs gives None, which is not cached.
Verdict probe_with(const std::string& program, const fs::path& dir, const ProbeTiming& timing) {
  if (!fill_probe_dir(dir)) return Verdict::None;
  const auto command_id = command_id_v7();
  if (!command_id) return Verdict::None;
  spawn_gate::Command command = spawn_gate::command(program);
  command.args({"serve", "--provider", "echo", "--no-session-log"})
      .env("XDG_CONFIG_HOME", (dir / "cfg").string())
      .env("XDG_DATA_HOME", (dir / "data").string())
      .env("XDG_STATE_HOME", (dir / "state").string())
      .env("XDG_CACHE_HOME", (dir / "cache").string())
      .env("MUSE_NO_AUTO_UPDATE", "1")
      .current_dir((dir / "ws").string())
      .stdin_to(spawn_gate::Stdio::Pipe)
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Null)
      .grouping(spawn_gate::Grouping::NewSession);
  auto started = spawn_gate::start(command);
  if (!started) return Verdict::None;
  // probe_in does not close stdin_fd, so that is done below, but stdout_fd now belongs to the
  // reader thread and must not be closed here. The program leads its own session, so the kill on
  // the negative pid reaches its whole process group; reaping comes last, because until then the
  // pid cannot be reused.
  const Verdict verdict =
      probe_in(started->stdin_fd, started->stdout_fd, *command_id, (dir / "ws").string(), timing.answer_deadline);
  ::close(started->stdin_fd);
  ::kill(-started->pid, SIGKILL);
  (void)spawn_gate::reap(started->pid);
  return verdict;
}

}  // namespace

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::Available:
      return "available";
    case Verdict::Unavailable:
      return "unavailable";
    case Verdict::None:
      break;
  }
  return "none";
}

std::optional<bool> VerdictCache::find(std::string_view box, std::string_view version) const {
  std::lock_guard lock(mutex_);
  const auto it = verdicts_.find(std::pair{std::string(box), std::string(version)});
  // No entry is different from a stored false: nullopt makes the caller probe, false is a finished
  // answer.
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void VerdictCache::store(std::string_view box, std::string_view version, bool available) {
  std::lock_guard lock(mutex_);
  verdicts_.insert_or_assign(std::pair{std::string(box), std::string(version)}, available);
}

std::string probe_start_message(std::string_view command_id, std::string_view workspace_root) {
  // Doubled braces print as single ones. Both arguments go through json::quote, which adds their
  // quotation marks, so the template has none around them. The newline that ends the message is
  // added by probe_in.
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":"probe-start","method":"session/start","params":{{"commandId":{},"workspaceRoot":{},"modelId":"echo"}}}})",
      json::quote(command_id), json::quote(workspace_root));
}

std::optional<std::string> command_id_v7() {
  // A version-4 text has the random bits and the variant where version 7
  // wants them; the time goes over its first twelve digits.
  auto random = kit::random_uuid_v4();
  if (!random) return std::nullopt;
  std::string id = *std::move(random);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Twelve hex digits hold the low 48 bits of the time in milliseconds, padded with zeros on the
  // left.
  const std::string stamp = fmt::format("{:012x}", ms & 0xFFFF'FFFF'FFFFull);
  // The dashes at positions 8 and 13 stay in place: the stamp 0189abcdef01 makes the id begin
  // "0189abcd-ef01-", and position 14 then takes the version digit.
  id.replace(0, 8, stamp, 0, 8);
  id.replace(9, 4, stamp, 8, 4);
  id[14] = '7';
  return id;
}

Verdict parse_probe_result(const json::Value& answer) {
  if (!answer.is_object()) return Verdict::None;
  const json::Object& o = answer.get_object();
  if (const json::Value* result = o.if_contains("result"); result != nullptr && result->is_object()) {
    // A result without a session does not end the search; the error member is still looked at.
    if (result->get_object().contains("session")) return Verdict::Available;
  }
  if (const json::Value* error = o.if_contains("error"); error != nullptr && error->is_object()) {
    // An error with any other message gives None, since it says nothing about the reviewer.
    const json::Value* message = error->get_object().if_contains("message");
    if (message != nullptr && message->is_string() &&
        std::string_view(message->get_string()).find(kReviewerUnavailable) != std::string_view::npos)
      return Verdict::Unavailable;
  }
  return Verdict::None;
}

Verdict probe_in(int stdin_fd, int stdout_fd, std::string_view command_id, std::string_view workspace_root,
                 std::chrono::milliseconds answer_deadline) {
  // Shared because the detached thread can outlive this call when the deadline passes first; the
  // mailbox must still exist when it stores its answer.
  auto box = std::make_shared<Mailbox>();
  std::thread([stdout_fd, box] { read_answer(stdout_fd, box); }).detach();
  const std::string messages[] = {std::string(kProbeInitialize) + "\n", std::string(kProbeInitialized) + "\n",
                                  probe_start_message(command_id, workspace_root) + "\n"};
  for (const std::string& message : messages) {
    std::string_view rest = message;
    while (!rest.empty()) {
      const ssize_t n = kit::write_no_sigpipe(stdin_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A failed write ends the sending but not the probe: the wait below still picks up whatever
      // the reader found.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!rest.empty()) break;
  }
  std::unique_lock lock(box->mutex);
  // Waits for `ended` and not for an answer, which also covers a program that quits early. The
  // result of the wait can be ignored, because a timeout leaves `answer` empty and that gives
  // None.
  box->changed.wait_for(lock, answer_deadline, [&box] { return box->ended; });
  return box->answer ? parse_probe_result(*box->answer) : Verdict::None;
}

bool local_auto_review(VerdictCache& cache, const ProbeTiming& timing) {
  const std::string program = muse_program();
  const std::string version = muse_version(program, timing.version_deadline);
  // Without a version there is no key to cache a verdict under, so no probe is run.
  if (version.empty()) return false;
  if (const auto known = cache.find(kLocalBox, version)) return *known;

  Verdict verdict = Verdict::None;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (auto token = kit::random_uuid_v4(); token && !ec) {
    // Leaves the 32 hex digits of the id for the folder's name.
    std::erase(*token, '-');
    const fs::path dir = tmp / fmt::format("vantory-muse-probe-{}-{}", ::getpid(), *token);
    // Made fresh and private: a name that exists already is someone else's.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      verdict = probe_with(program, dir, timing);
      // Runs after probe_with has killed and reaped the program. An error here only lands in `ec`
      // and does not change the verdict.
      fs::remove_all(dir, ec);
    }
  }
  applog::info("muse_permission.auto_review_probe", fmt::format("verdict={}", verdict_word(verdict)));
  // None counts as false for this call but is not stored, so the next call probes again; a stored
  // verdict holds until the version text changes.
  if (verdict == Verdict::None) return false;
  cache.store(kLocalBox, version, verdict == Verdict::Available);
  return verdict == Verdict::Available;
}

}  // namespace muse_permission
