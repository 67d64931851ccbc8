// rollback, rollback --release and recover of `corrald store`: the store
// written back into the application's workspace file under both locks, the
// check for application windows still connected to running engines (their
// GET /ready answers), and the resumption of an interrupted cut-over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "engine/cutover/cutover.hpp"
#include "engine/cutover/publish.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/migrate/export.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_cli/store_cli.hpp"
#include "engine/store_cli/store_cli_internal.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace fs = std::filesystem;

namespace store {

namespace {

std::string kind_text(kit::IoKind kind) { return std::string(kit::kind_name(kind)); }

// The base name of the workspace file as text ("" when the path has none).
std::string workspace_base(const fs::path& workspace) {
  return kit::lossy_utf8(workspace.filename().string());
}

// A bare name such as ws.json has an empty parent path; "." stands in for it, so the stamped copy
// still lands beside the file.
fs::path workspace_dir(const fs::path& workspace) {
  fs::path parent = workspace.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A missing key and a value that is not an array both count as 0.
std::uint64_t list_size(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v && v->is_array() ? v->get_array().size() : 0;
}

// The advisory store lock taken on an existing lock file (never created here).
struct StoreLock {
  int fd = -1;
  // Closing the descriptor also drops the flock, so a return that never reaches unlock() does not
  // leave the store locked.
  ~StoreLock() {
    if (fd >= 0) ::close(fd);
  }
  // Gives the lock back but leaves the descriptor to the destructor. rollback calls it ahead of
  // its log line, so waiting processes need not wait for the logging.
  void unlock() {
    if (fd >= 0) (void)::flock(fd, LOCK_UN);
  }
};

}  // namespace

kit::IoResult<std::string> keep_stamped_copy(const fs::path& workspace, std::string_view text, std::uint64_t at) {
  const std::string base = workspace_base(workspace);
  // Published by link: a kill leaves no copy, or a whole one, never a torn
  // file posing as the old workspace.
  auto published = publish::publish_new(workspace_dir(workspace), base, text,
                                        [&](std::uint32_t attempt) -> std::optional<std::string> {
                                          // With base ws.json and at 1234 the names tried are
                                          // ws.json.stamped-1234, then ws.json.stamped-1234-1 up
                                          // to ws.json.stamped-1234-999. A taken name is passed
                                          // over, not replaced, and nullopt ends the search.
                                          if (attempt == 0) return fmt::format("{}.stamped-{}", base, at);
                                          if (attempt > 999) return std::nullopt;
                                          return fmt::format("{}.stamped-{}-{}", base, at, attempt);
                                        });
  if (!published && published.error().kind == kit::IoKind::AlreadyExists) {
    return std::unexpected(kit::IoError{kit::IoKind::AlreadyExists, 0, "no free name"});
  }
  return published;
}

// Takes the workspace lock first and the store lock second; code that needs both has to keep this
// order or two processes can block each other. Reading, checking and exporting come before the
// hold, and the store is moved aside last, so it stays in place until the workspace file has been
// rewritten. Messages starting with "refused:" are given while no hold has been written by this
// call, those starting with "rollback:" once it has.
std::expected<RollbackReport, std::string> rollback(const fs::path& engine_dir, const fs::path& workspace,
                                                    std::uint64_t at) {
  auto ws_lock = lock_beside(workspace);
  if (!ws_lock) return std::unexpected(fmt::format("refused: workspace lock ({})", kind_text(ws_lock.error().kind)));
  const fs::path store_dir = engine_dir / "store";
  const fs::path store_file = store_dir / "store.json";
  if (!store_command::detail::can_examine(store_file)) return std::unexpected(std::string("refused: no store to roll back"));

  StoreLock lock;
  lock.fd = store_command::detail::open_existing_rw(store_dir / "lock");
  if (lock.fd < 0) {
    return std::unexpected(fmt::format("refused: store lock ({})", kind_text(kit::kind_of_errno(errno))));
  }
  if (const int e = store_command::detail::flock_waiting(lock.fd, LOCK_EX); e != 0) {
    return std::unexpected(fmt::format("refused: store lock ({})", kind_text(kit::kind_of_errno(e))));
  }

  // The work sits in a lambda so that each of its returns, failed or not, passes the single unlock
  // and log line below.
  auto steps = [&]() -> std::expected<RollbackReport, std::string> {
    // What a killed rollback or cut-over left: temporaries beside the
    // workspace file and in the engine directory.
    (void)cutover::remove_leftovers(engine_dir, workspace);

    auto read = read_store_file(store_file);
    if (!read) return std::unexpected(fmt::format("refused: the store cannot be read ({})", read.error()));
    const json::Value& from = read->doc.migrated_from;
    // Only a sealed cut-over can go back. A store without a mode, one filled by an import and one
    // whose cut-over was interrupted all stop here, before the hold and before the workspace file
    // is touched.
    if (cutover::mode_of(from) != std::optional<std::string>("cutover") || cutover::is_unsealed(from)) {
      return std::unexpected(std::string("refused: the store holds no finished cutover"));
    }
    const exporting::Exported exported = exporting::export_v1(read->doc);
    // A single entry without a place in the workspace format refuses the whole rollback, because
    // the file written from this export would lack it.
    if (!exported.lost.empty()) {
      return std::unexpected(fmt::format("refused: {} store entries cannot be written to the file", exported.lost.size()));
    }
    // The counts are taken from the export, so they describe what goes into the file: three
    // projects with four agents each give projects=3 and threads=12.
    RollbackReport report;
    report.projects = list_size(exported.workspace, "projects");
    if (const json::Value* projects = exported.workspace.if_contains("projects"); projects && projects->is_array()) {
      for (const json::Value& p : projects->get_array()) {
        if (p.is_object()) report.threads += list_size(p.get_object(), "agents");
      }
    }
    const std::string text = json::pretty(json::Value(exported.workspace));

    // The hold has to stand before the workspace file changes. It stays when a later step fails,
    // and `rollback --release` removes it.
    if (auto held = cutover::write_hold(engine_dir, at); !held) {
      return std::unexpected(fmt::format("refused: hold not written ({})", kind_text(held.error().kind)));
    }
    auto current = store_command::detail::read_text(workspace);
    // An absent workspace file is accepted: there is nothing to keep, and stamped_copy stays
    // unset. With any other read error the old content could not be copied, so the file must not
    // be overwritten.
    if (!current && current.error() != kit::IoKind::NotFound) {
      return std::unexpected(fmt::format("rollback: the workspace file is unreadable ({})", kind_text(current.error())));
    }
    if (current) {
      auto kept = keep_stamped_copy(workspace, *current, at);
      if (!kept) return std::unexpected(fmt::format("rollback: the stamped file was not kept ({})", kind_text(kept.error().kind)));
      report.stamped_copy = std::move(*kept);
    }
    if (auto written = rewrite_file(workspace, text); !written) {
      return std::unexpected(fmt::format("rollback: the workspace file was not written ({})", kind_text(written.error().kind)));
    }
    report.moved_to = fmt::format("{}.rolled-back-{}", "store", at);
    // The lock file moves along with the directory. A process that had it open and was waiting
    // gets its lock on the moved file, which is why edit_cycle looks for store.json again after
    // locking.
    if (::rename(store_dir.c_str(), (engine_dir / report.moved_to).c_str()) != 0) {
      return std::unexpected(fmt::format("rollback: the store was not moved aside ({})", kind_text(kit::kind_of_errno(errno))));
    }
    kit::sync_dir(engine_dir);
    return report;
  };

  auto result = steps();
  lock.unlock();
  if (result) {
    enginelog::info("store_rollback", fmt::format("outcome=ok threads={} projects={}", result->threads, result->projects));
  } else {
    enginelog::warn("store_rollback", "outcome=refused threads=- projects=-");
  }
  return result;
}

}  // namespace store

namespace store_command {

namespace {

// A decimal port 1..65535, one leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. A second one, as in "++80", fails
  // the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too long for the type sets ec instead of wrapping around; 0 and 65536 are
  // turned away by the range test.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Connects within `timeout_ms`; -1 when no connection was made.
int connect_loopback(std::uint16_t port, int timeout_ms) {
  // The socket starts non-blocking so that poll, and not the system's own connect timeout, limits
  // the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // poll also reports a socket whose connect failed, so SO_ERROR has to tell success from, say,
    // a refused connection. A result of 0 from poll is the timeout.
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Blocking mode is needed again for the send and receive timeouts the caller sets. On a
  // non-blocking socket recv would return at once with EAGAIN, and the caller would take that for
  // the end of the answer.
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// HTTP/1.0 with Connection: close asks the engine to end its answer by closing, which is what the
// receive loop waits for; no chunked body has to be decoded.
constexpr std::string_view kReadyRequest = "GET /ready HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// 1 MiB. A longer answer is cut at this size, and a JSON object cut short no longer parses, so it
// ends as an error and not as a low count.
constexpr std::size_t kReadyLimit = 1 << 20;

}  // namespace

// Adds up the windows of all the ports. A port without a listener counts nothing, but an engine
// that accepts the connection and gives no usable answer fails the whole probe, so the caller does
// not go on with an unknown count. Ports are taken as given: one passed twice is asked and counted
// twice.
std::expected<std::uint64_t, std::string> probe_app_windows(std::span<const std::uint16_t> ports) {
  std::uint64_t total = 0;
  for (const std::uint16_t port : ports) {
    const int fd = connect_loopback(port, 1000);
    if (fd < 0) continue;  // no engine there
    timeval tv{3, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string_view rest = kReadyRequest;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return std::unexpected(fmt::format("the engine on port {} did not answer", port));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string bytes;
    char buf[16384];
    while (bytes.size() < kReadyLimit) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kReadyLimit - bytes.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 is the peer's orderly close, a negative value a timeout or an error. Either way the
      // bytes received so far are judged by the parse below.
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::string text = kit::lossy_utf8(bytes);
    const std::size_t head_end = text.find("\r\n\r\n");
    // Without the blank line that ends the headers the body is empty; it then fails to parse and
    // is reported like any other unusable answer.
    const std::string_view body = head_end == std::string::npos ? std::string_view() : std::string_view(text).substr(head_end + 4);
    auto value = json::parse_value(body);
    const json::Object* o = value ? value->if_object() : nullptr;
    const json::Value* connections = o ? o->if_contains("connections") : nullptr;
    // The parser may hold a whole number as signed or unsigned, so both are accepted; a negative
    // or fractional value is not a count.
    const bool counted = connections && ((connections->is_uint64()) || (connections->is_int64() && connections->get_int64() >= 0));
    if (!counted) return std::unexpected(fmt::format("the engine on port {} did not say who is connected", port));
    const std::uint64_t open = connections->is_uint64() ? connections->get_uint64()
                                                        : static_cast<std::uint64_t>(connections->get_int64());
    // With no open connection the clients list is not consulted, even if it still has entries.
    if (open == 0) continue;
    // Made anew for each port, so the same run id seen by two engines counts once for each of
    // them. The views need `value`, which lives as long as this pass of the loop.
    std::set<std::string_view> distinct;
    if (const json::Value* clients = o->if_contains("clients"); clients && clients->is_array()) {
      for (std::string_view id : store_cli::ready_run_ids(clients->get_array())) distinct.insert(id);
    }
    // An open connection without a listed run id still counts as one window; several connections
    // of one run id also count as one.
    total += std::max<std::uint64_t>(distinct.size(), 1);
  }
  return total;
}

namespace detail {

// The ports are parsed and probed before store::rollback takes its locks, so connected windows
// refuse the verb with nothing changed. Without --engine-port no engine is asked.
int rollback_verb(Args args, const fs::path& engine_dir, const TokenReader& read_token) {
  if (has_flag(args, "--release")) {
    auto released = store::cutover::release_hold(engine_dir);
    if (!released) {
      err(fmt::format("rollback: the hold could not be removed ({})\n", kit::kind_name(released.error().kind)));
      return 1;
    }
    // Finding no hold is a success too, so a release can be repeated.
    out(*released ? "hold released\n" : "no hold\n");
    return 0;
  }
  auto workspace = option_value(args, "--workspace");
  if (!workspace) return usage();
  std::vector<std::uint16_t> ports;
  for (const std::string& text : option_values(args, "--engine-port")) {
    auto port = parse_port(text);
    if (!port) return usage();
    ports.push_back(*port);
  }
  if (check_token_file(args, read_token)) return 1;
  if (!ports.empty()) {
    auto windows = probe_app_windows(ports);
    if (!windows) {
      err(fmt::format("refused: {}\n", windows.error()));
      return 1;
    }
    if (*windows > 0) {
      enginelog::emit(fmt::format("[vantory] {} WARN corrald.store_rollback outcome=refused reason=appsConnected "
                                  "threads=- projects=-",
                                  enginelog::timestamp()));
      err(fmt::format("refused: {} app window(s) connected \u2014 quit them first\n", *windows));
      return 1;
    }
  }
  auto report = store::rollback(engine_dir, fs::path(*workspace), store::now_ms());
  if (!report) {
    err(report.error() + "\n");
    return 1;
  }
  out(fmt::format("rolled back threads={} projects={} hold=on\n", report->threads, report->projects));
  return 0;
}

// The identity, the stamp and the backup are all checked before the store handle is opened, so a
// refusal up to that point creates no store.
int recover_verb(Args args, const fs::path& engine_dir, const TokenReader& read_token) {
  auto workspace = option_value(args, "--workspace");
  if (!workspace) return usage();
  if (check_token_file(args, read_token)) return 1;
  auto engine_id = engine_id_in(engine_dir);
  if (!engine_id) {
    err("refused: no engine identity in the engine dir\n");
    return 1;
  }
  auto text = read_text(fs::path(*workspace));
  if (!text) {
    err("refused: the workspace file is unreadable\n");
    return 1;
  }
  auto stamp = store::cutover::read_stamp(*text);
  if (!stamp) {
    err("refused: the workspace file is not stamped\n");
    return 1;
  }
  if (stamp->engine_id != *engine_id) {
    err("refused: the stamp names another engine\n");
    return 1;
  }
  struct stat st {};
  // The backup has to be a bare file name, since it is appended to store-backups: "sub/a.json" is
  // turned away for its separator. Names such as ".." contain none, but they lead to a directory
  // and fail the S_ISREG test.
  const bool plain = !stamp->backup.empty() && stamp->backup.find_first_of("/\\") == std::string::npos;
  if (!plain || ::stat((engine_dir / "store-backups" / stamp->backup).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err("refused: backup missing\n");
    return 1;
  }
  auto handle = store::open_handle(engine_dir, *engine_id);
  auto done = store::cutover::run(*handle, fs::path(*workspace), {}, store::now_ms());
  if (done) {
    out(fmt::format("recovered from backup threads={} lost-after-cutover=unknown\n", done->counts.threads));
    return 0;
  }
  // Told apart from other failures because nothing is left to resume: a second recover after a
  // successful one ends here.
  if (std::holds_alternative<store::cutover::AlreadyMigrated>(done.error().detail)) {
    err("refused: the store already holds the cutover\n");
    return 1;
  }
  err(fmt::format("refused: recovery stopped at step {} (reason={})\n",
                  store::cutover::step_letter(store::cutover::step_of(done.error())),
                  store::cutover::reason_of(done.error())));
  return 1;
}

}  // namespace detail

}  // namespace store_command
