/*
 * Finds out which Codex version a machine has and which models it offers, by running the program
 * here or through a host's shell. A read runs the version step first, then asks the catalog for
 * the rows under target and version; the loader handed along does the JSON exchange when the cache
 * has no entry. The lines of the exchange go through find_rpc_result and catalog_rows, and the
 * first step that fails ends the read. Local and remote reads send the same requests and share the
 * path from lines to rows. The cache belongs to the caller.
 */
#include "agents-plugin/providers/codex/codex_models/probe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace codex_models {

namespace {

using Clock = std::chrono::steady_clock;

// More output than a model list ever takes: the exchange gives up.
constexpr std::size_t kExchangeOutputCap = 16 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 8192;

// Both paths return a value, so callers dereference the result without a check. A file that exists
// but may not be executed is SpawnFailed, not NotInstalled.
std::optional<Failure> start_failure(const kit::IoError& error) {
  if (error.kind == kit::IoKind::NotFound) return Failure::NotInstalled;
  return Failure::SpawnFailed;
}

// Every byte, retrying interrupted writes; any other error stops writing.
void write_requests(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = kit::write_no_sigpipe(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // The error is not reported: what the server prints, or fails to print, decides the exchange.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The server and everything it started (its own session and group), killed
// and reaped; the descriptors closed.
void end_server(const spawn_gate::Spawned& child) {
  // A negative descriptor means there is no pipe to close. The kill below goes to the negative
  // pid, the whole process group, which works because the server was started in a session of its
  // own.
  if (child.stdin_fd >= 0) ::close(child.stdin_fd);
  if (child.stdout_fd >= 0) ::close(child.stdout_fd);
  ::kill(-child.pid, SIGKILL);
  (void)spawn_gate::reap(child.pid);
}

// An empty text is not plain, so it gets quoted and stays a word of its own in the shell line.
bool plain_word(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
}

// "/usr/bin/codex" goes into the script as it is; a path with a space in it is quoted.
std::string program_word(std::string_view program) {
  return plain_word(program) ? std::string(program) : transport::shell_quote(program);
}

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Passes on the failure of the exchange or of the answer unchanged. An empty model list is a
// success with no rows.
std::expected<Catalog::Rows, Failure> rows_of(const std::expected<std::vector<std::string>, Failure>& lines) {
  if (!lines) return std::unexpected(lines.error());
  std::expected<std::vector<ProbeRow>, Failure> probe = find_rpc_result(*lines);
  if (!probe) return std::unexpected(probe.error());
  return catalog_rows(*probe);
}

std::expected<Read, ReadError> read_with(Catalog& catalog, std::string_view target,
                                         const std::expected<std::string, Failure>& version,
                                         const Catalog::Loader& load) {
  // The flag tells the two steps apart: false for the version, true for the loader. A failed
  // version ends the read before the cache is asked, as there is no key to ask with. "unparsed" is
  // a version like any other and does go on to the lookup.
  if (!version) return std::unexpected(ReadError{version.error(), false});
  std::expected<Catalog::Found, Failure> found = catalog.lookup(target, *version, load);
  if (!found) return std::unexpected(ReadError{found.error(), true});
  return Read{*version, std::move(found->rows), found->cached};
}

}  // namespace

// Order matters: the handshake comes before the list request. The second line has no id and so
// expects no answer; the 2 in the third is what the readers look for. The list is built once and
// shared by the local and the remote exchange.
const std::vector<std::string>& request_lines() {
  static const std::vector<std::string> lines = {
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"vantory","title":"Vantory","version":"0.1.0"}}})",
      R"({"method":"initialized"})",
      R"({"id":2,"method":"model/list","params":{"limit":50}})",
  };
  return lines;
}

std::expected<std::string, Failure> local_codex_version(std::string_view program, std::chrono::milliseconds deadline) {
  spawn_gate::Command command = spawn_gate::command(program);
  command.arg("--version");
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  auto captured = subprocess::capture_until(command, std::string_view{}, budget);
  // Each error kind returns from the switch, so below it the capture holds a result.
  if (!captured) {
    switch (captured.error().kind) {
      case subprocess::CaptureError::Kind::Spawn:
        return std::unexpected(*start_failure(captured.error().error));
      case subprocess::CaptureError::Kind::TimedOut:
        return std::unexpected(Failure::Timeout);
      case subprocess::CaptureError::Kind::Io:
        return std::unexpected(Failure::SpawnFailed);
    }
  }
  // The program did start here, but an unsuccessful exit counts as not installed.
  if (!captured->status.success()) return std::unexpected(Failure::NotInstalled);
  // Bytes that are not UTF-8 are replaced before parsing, so odd output ends as "unparsed" rather
  // than as an error.
  return parse_version(kit::lossy_utf8(captured->stdout_bytes));
}

std::expected<std::vector<std::string>, Failure> exchange_local(std::string_view program,
                                                                std::chrono::milliseconds limit) {
  // Taken before the start, so starting the server and writing the requests use up part of the
  // limit too.
  const Clock::time_point deadline = Clock::now() + limit;
  spawn_gate::Command command = spawn_gate::command(program);
  command.arg("app-server")
      .stdin_to(spawn_gate::Stdio::Pipe)
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Null)
      .grouping(spawn_gate::Grouping::NewSession);
  kit::IoResult<spawn_gate::Spawned> started = spawn_gate::start(command);
  if (!started) return std::unexpected(*start_failure(started.error()));
  // From here on a server is running. The loop below leaves by break and not by return, so that
  // end_server is reached on success and failure alike.
  const spawn_gate::Spawned child = *started;

  std::string requests;
  for (const std::string& line : request_lines()) requests += line + "\n";
  write_requests(child.stdin_fd, requests);

  std::vector<std::string> lines;
  std::string partial;
  std::size_t kept = 0;
  char buf[kReadBuffer];
  std::optional<Failure> failed;
  bool answered = false;
  while (!answered && !failed) {
    // Rounded up, so 0.3 ms left still counts as 1 ms and the exchange does not time out before
    // its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failed = Failure::Timeout;
      break;
    }
    pollfd p{child.stdout_fd, POLLIN, 0};
    // Waits at most a second at a time, which keeps the value within an int; the loop then checks
    // the deadline again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      failed = Failure::Protocol;
      break;
    }
    // Nothing to read yet, or an interrupted wait: back to the deadline check.
    if (ready <= 0) continue;
    const ssize_t n = ::read(child.stdout_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {  // the output ended without the answer
      // A last line without a line end still counts. Earlier lines were tested as they came in, so
      // testing the last one is enough.
      if (!partial.empty()) lines.push_back(std::move(partial));
      answered = !lines.empty() && answers_request_two(lines.back());
      if (!answered) failed = Failure::Protocol;
      break;
    }
    // Counts the bytes of the whole exchange, not of one line. Exactly 16 MiB passes, one byte
    // more fails.
    kept += static_cast<std::size_t>(n);
    if (kept > kExchangeOutputCap) {
      failed = Failure::Protocol;
      break;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One read may bring several lines or a part of one. With "ab\ncd" the line "ab" is taken,
    // start becomes 3, and "cd" waits in partial for the next read. Lines after the answer are not
    // collected.
    for (std::size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
      lines.push_back(partial.substr(start, nl - start));
      start = nl + 1;
      if (answers_request_two(lines.back())) {
        answered = true;
        break;
      }
    }
    partial.erase(0, start);
  }
  end_server(child);
  if (failed) return std::unexpected(*failed);
  return lines;
}

// The doubled braces are format escapes for single ones. coproc, a bash feature, puts the server's
// output in codex_ms[0], its input in codex_ms[1] and its process id in codex_ms_PID. printf
// repeats its format for each argument, which sends three lines. The loop stops at a line
// containing "id":2 as text; find_rpc_result later parses the copied lines properly.
std::string remote_exchange_script(std::string_view program) {
  const std::vector<std::string>& r = request_lines();
  return fmt::format(
      "coproc codex_ms {{ {} app-server 2>/dev/null; }}; printf '%s\\n' {} {} {} >&\"${{codex_ms[1]}}\"; "
      "while IFS= read -r line <&\"${{codex_ms[0]}}\"; do printf '%s\\n' \"$line\"; "
      "case \"$line\" in *'\"id\":2'*) break;; esac; done; kill \"$codex_ms_PID\" 2>/dev/null",
      program_word(program), transport::shell_quote(r[0]), transport::shell_quote(r[1]),
      transport::shell_quote(r[2]));
}

std::expected<std::string, Failure> remote_codex_version(const transport::Transport& host, std::string_view program) {
  auto out = host::run_remote_shell_within(host, fmt::format("{} --version", program_word(program)), kRemoteDeadline);
  // The reason of a failed run is dropped, so a host without the program is not told apart from
  // one that cannot be reached.
  if (!out) return std::unexpected(Failure::Unreachable);
  return parse_version(*out);
}

std::expected<Catalog::Rows, Failure> load_local(std::string_view program, std::chrono::milliseconds deadline) {
  return rows_of(exchange_local(program, deadline));
}

std::expected<Catalog::Rows, Failure> load_remote(const transport::Transport& host, std::string_view program) {
  auto out = host::run_remote_shell_within(host, remote_exchange_script(program), kRemoteDeadline);
  if (!out) return std::unexpected(Failure::Unreachable);
  return rows_of(split_lines(*out));
}

// The version runs as an argument of read_with, so even a read answered from the cache starts one
// process. This is how an updated program is noticed: its new version is a new key.
std::expected<Read, ReadError> read_local(Catalog& catalog, std::string_view program, const LocalDeadlines& deadlines) {
  const std::string p(program);
  const std::chrono::milliseconds exchange = deadlines.exchange;
  return read_with(catalog, kLocalTarget, local_codex_version(program, deadlines.version),
                   [&p, exchange] { return load_local(p, exchange); });
}

std::expected<Read, ReadError> read_remote(Catalog& catalog, const transport::Transport& host,
                                           std::string_view host_key, std::string_view program) {
  const std::string p(program);
  return read_with(catalog, host_key, remote_codex_version(host, program),
                   [&host, &p] { return load_remote(host, p); });
}

// Does not log by itself during a read; callers pass the finished result.
void log_read(std::string_view host, const std::expected<Read, ReadError>& read) {
  if (read) {
    applog::info("harness_models.read", fmt::format("harness=codex host={} version={} rows={} cached={}", host,
                                                    read->version, read->rows.size(), read->cached));
  } else {
    applog::warn("harness_models.failed", fmt::format("harness=codex host={} reason={}", host, read.error().reason()));
  }
}

// A host gets no answer before anything is run. A failed read gives none too, so callers cannot
// see the reason. Although the method is const, a successful read can fill the cache behind the
// reference.
std::optional<std::vector<CatalogRow>> LiveCodexCatalog::rows(bool remote) const {
  if (remote) return std::nullopt;
  std::expected<Read, ReadError> read = read_local(catalog_, program_);
  if (!read) return std::nullopt;
  return std::move(read->rows);
}

}  // namespace codex_models
