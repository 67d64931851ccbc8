/*
 * Announces this running instance by a file it keeps locked, and finds out whether other instances
 * do the same. Declaring writes and locks the file before its final name appears, then keeps the
 * descriptor in the shared State for as long as the declaration stands. The peer check compares
 * two sources: process ids from `ps` and the declarations whose lock is still taken. A lock that
 * can be had means the holder is gone, so the check also clears such files away. The JSON body
 * matches a declaration to a process id; the lock alone says whether it is live.
 */
#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/uuid.hpp"

namespace agent_ownership {

namespace {

namespace fs = std::filesystem;

// Standard output of one `ps` run kept at most; a larger table is a failed run.
constexpr std::size_t kCoPsOutputCap = std::size_t{8} << 20;

DeclareError co_error(std::string context, int err) {
  return DeclareError{std::move(context), kit::from_errno(err)};
}


// Takes the lock or gives back the errno without waiting. EWOULDBLOCK tells the caller that
// another open of the file holds it; a signal only leads to another try. An flock lock belongs to
// the open file description, so even this process would clash with itself through a second open.
int co_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool co_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view co_trim_front(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (co_blank(s[i]) || s[i] == '\r' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f')) ++i;
  return s.substr(i);
}

// The command names the executable `name`: exactly, as its first word, or as
// the last component of a path that ends the command or a word of it.
bool co_names(std::string_view command, std::string_view name) {
  // With the name `foo`, the commands `foo --x`, `/opt/foo` and `sh /opt/foo x` match, while
  // `foobar` and `/opt/foo-helper` do not, because a blank or the end must follow the name.
  if (command == name) return true;
  if (command.size() > name.size() && command.starts_with(name) && co_blank(command[name.size()])) return true;
  std::size_t at = 0;
  while ((at = command.find(name, at)) != std::string_view::npos) {
    const std::size_t end = at + name.size();
    if (at > 0 && command[at - 1] == '/' && (end == command.size() || co_blank(command[end]))) return true;
    ++at;
  }
  return false;
}

// The whole file, read through its descriptor.
std::expected<std::string, int> co_read_text(int fd) {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Runs `ps -axo pid=,command=` through the spawn gate within the timeout;
// none when it could not run, failed or printed too much.
std::optional<std::string> co_run_ps(const PeerScanOptions& options) {
  spawn_gate::Command command = spawn_gate::command(options.ps_program);
  command.args({"-axo", "pid=,command="}).env("LC_ALL", "C");
  subprocess::CaptureBudget budget;
  budget.timeout = options.ps_timeout;
  budget.stdout_cap = kCoPsOutputCap;
  budget.stderr_cap = 4096;
  budget.end_on_stdout_overflow = true;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  // A cut-off table could lack a peer, so it counts as a failure instead of being read as far as
  // it goes.
  if (!run || run->stdout_truncated || !run->status.success()) return std::nullopt;
  return std::move(run->stdout_bytes);
}

// Links the open unnamed file `fd` into `dir` as `name`, failing when the name exists.
int co_link_tmpfile(int fd, const fs::path& dir, const std::string& name) {
  // An unnamed file has no path to link from, so its /proc entry is used; AT_SYMLINK_FOLLOW makes
  // linkat take the file behind that entry and not the entry itself. An existing target gives
  // EEXIST.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  const fs::path target = dir / name;
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

// ---- errors -------------------------------------------------------------------

std::string DeclareError::describe() const {
  if (!io) return context;
  return context + ": " + kit::describe(*io);
}

std::string declare_failure_kind(const DeclareError& error) {
  if (!error.io) return "unknown";
  return std::string(kit::kind_description(kit::full_kind(*error.io)));
}

// ---- the body -------------------------------------------------------------------

std::string encode_declaration(const DeclarationBody& body) {
  return fmt::format(R"({{"instanceId":{},"flavor":{},"build":{},"pid":{}}})", json::quote(body.instance_id),
                     json::quote(body.flavor), json::quote(body.build), body.pid);
}

// Strict about the four known fields and lenient about the rest: the four must occur once, with
// their types and in any order, while an unknown key is skipped with its value. An empty object
// gets past the loop and fails at the end, with `instanceId` reported as missing.
std::expected<DeclarationBody, std::string> parse_declaration(std::string_view text) {
  json::Arena arena;
  json::Reader reader(text, arena);
  if (!reader.consume('{')) return std::unexpected("expected an object");
  DeclarationBody body;
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[4] = {"instanceId", "flavor", "build", "pid"};
  reader.skip_ws();
  if (!reader.consume('}')) {
    for (;;) {
      auto key = reader.read_string();
      if (!key) return std::unexpected(key.error().description);
      if (!reader.consume(':')) return std::unexpected("expected `:`");
      int index = -1;
      for (int i = 0; i < 4; ++i) {
        if (*key == kKeys[i]) index = i;
      }
      if (index < 0) {
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error().description);
      } else {
        if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", kKeys[index]));
        seen[index] = true;
        if (index < 3) {
          reader.skip_ws();
          if (reader.peek() != '"') return std::unexpected(fmt::format("`{}` is not a string", kKeys[index]));
          auto value = reader.read_string();
          if (!value) return std::unexpected(value.error().description);
          std::string& slot = index == 0 ? body.instance_id : index == 1 ? body.flavor : body.build;
          slot = std::string(*value);
        } else {
          boost::json::value value;
          if (auto read = reader.read_value_into(value, 1); !read) return std::unexpected(read.error().description);
          // A whole number may arrive as signed or unsigned, so both are tried. 4294967295 is the
          // largest accepted; -1, 4294967296 and 1.5 reach the error.
          if (value.is_uint64() && value.get_uint64() <= UINT32_MAX) {
            body.pid = static_cast<std::uint32_t>(value.get_uint64());
          } else if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= UINT32_MAX) {
            body.pid = static_cast<std::uint32_t>(value.get_int64());
          } else {
            return std::unexpected("`pid` is not an unsigned 32-bit number");
          }
        }
      }
      if (reader.consume(',')) continue;
      if (reader.consume('}')) break;
      return std::unexpected("expected `,` or `}`");
    }
  }
  reader.skip_ws();
  if (!reader.at_end()) return std::unexpected("trailing characters");
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
  }
  return body;
}

// ---- the declaration ------------------------------------------------------------

Declaration::Declaration(Declaration&& other) noexcept
    : path_(std::move(other.path_)), instance_id_(std::move(other.instance_id_)), fd_(std::exchange(other.fd_, -1)) {}

// Drops the held declaration first, since overwriting `fd_` would leave its file in place and its
// lock held until the process ends. The source is left with -1, which makes its own drop return at
// once.
Declaration& Declaration::operator=(Declaration&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    instance_id_ = std::move(other.instance_id_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Declaration::~Declaration() { drop(); }

// The explicit unlock frees the lock even while a forked child still has a copy of the descriptor,
// which closing alone would not do. The removal may find nothing, when a peer check has taken the
// free lock first, and its error is ignored. With `fd_` at -1 a second call does nothing.
void Declaration::drop() noexcept {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  std::error_code ec;
  fs::remove(path_, ec);
  ::close(fd_);
  fd_ = -1;
}

std::expected<Declaration, DeclareError> declare_in(const InstancesDir& dir, const DeclareOptions& options) {
  if (!dir) return std::unexpected(dir.error());
  if (auto made = kit::make_dirs(*dir, 0777); !made) {
    return std::unexpected(DeclareError{"create instances dir", made.error()});
  }
  auto id = kit::random_uuid_v4();
  if (!id) return std::unexpected(co_error("create declaration", id.error()));
  const std::string name = *id + ".json";
  const fs::path path = *dir / name;

  // The name appears only once the file is locked and complete: a peer check
  // that met it earlier would take the free lock and remove it. The file is
  // made unnamed and linked in, or, where the file system cannot do that,
  // made under a name the check skips and renamed.
  std::optional<fs::path> staged;
  int fd = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::unexpected(co_error("create declaration", err));
    // The name ends in `.part`, so its extension is not `.json` and co_live_declarations passes it
    // over.
    staged = *dir / ("." + name + ".part");
    fd = ::open(staged->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(co_error("create declaration", errno));
  }
  kit::Fd file(fd);
  // Needed only for the staged file, whose name would stay behind; an unnamed one disappears when
  // `file` closes it on return.
  const auto give_up = [&](DeclareError error) {
    if (staged) {
      std::error_code ec;
      fs::remove(*staged, ec);
    }
    return std::unexpected(std::move(error));
  };

  if (const int err = co_lock(file.get()); err != 0) return give_up(co_error("lock declaration", err));
  const DeclarationBody body{*id, options.flavor, options.build,
                             options.pid.value_or(static_cast<std::uint32_t>(::getpid()))};
  if (auto written = kit::write_all(file.get(), encode_declaration(body), path); !written) {
    return give_up(DeclareError{"write declaration", written.error()});
  }
  // Synced ahead of the naming, so that after a crash the final name does not stand for an empty
  // or partial body.
  if (auto synced = kit::sync_fd(file.get(), path); !synced) {
    return give_up(DeclareError{"sync declaration", synced.error()});
  }
  if (!staged) {
    if (const int err = co_link_tmpfile(file.get(), *dir, name); err != 0) {
      return give_up(co_error("create declaration", err));
    }
  } else if (::renameat2(AT_FDCWD, staged->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return give_up(co_error("create declaration", errno));
  }
  kit::sync_dir(*dir);
  // The descriptor moves into the Declaration unclosed, because closing it would give up the lock
  // that marks the instance as live.
  return Declaration(path, *id, file.release());
}

InstancesDir instances_dir_of(const kit::AppHandle& app) {
  auto dir = workspace_lock::instances_dir(app);
  if (!dir) {
    std::optional<kit::IoError> io;
    if (dir.error().kind) io = kit::IoError{*dir.error().kind, 0, dir.error().cause};
    return std::unexpected(DeclareError{dir.error().text(), std::move(io)});
  }
  return *dir;
}

bool declare_instance(State& state, const kit::AppHandle& app, const DeclareOptions& options) {
  return declare_into(state, instances_dir_of(app), options);
}

bool declare_into(State& state, const InstancesDir& dir, const DeclareOptions& options) {
  // Declared before the mutex is taken, so the file work does not hold it. A failure returns with
  // the earlier declaration still in State.
  auto declared = declare_in(dir, options);
  if (!declared) {
    applog::warn("agent.coordination", "declare_failed kind=" + declare_failure_kind(declared.error()));
    return false;
  }
  // Stands outside the guarded block so that its destructor, which unlocks and removes a file,
  // runs after the mutex is free. The new declaration is in place by then, so peers do not see a
  // gap.
  std::optional<Declaration> earlier;
  {
    std::lock_guard lock(state.declaration_mutex);
    earlier = std::exchange(state.declaration, std::move(*declared));
  }
  applog::info("agent.coordination", "declared flavor=" + enginelog::value(options.flavor));
  return true;  // an earlier declaration is dropped here, outside the mutex
}

// ---- the peer check -------------------------------------------------------------

std::vector<std::uint32_t> peer_pids(std::string_view ps_output, std::uint32_t own_pid,
                                     const std::vector<std::string>& names) {
  // For `  42 /opt/foo --x` the id is 42 and the command `/opt/foo --x`; a line whose first word
  // is not a number is skipped.
  std::vector<std::uint32_t> out;
  while (!ps_output.empty()) {
    const std::size_t nl = ps_output.find('\n');
    std::string_view line = ps_output.substr(0, nl);
    ps_output = nl == std::string_view::npos ? std::string_view{} : ps_output.substr(nl + 1);
    line = co_trim_front(line);
    std::size_t blank = 0;
    while (blank < line.size() && !co_blank(line[blank])) ++blank;
    std::string_view pid_text = line.substr(0, blank);
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The number must fill the whole word and fit 32 bits: `12a` and 4294967296 are both dropped.
    if (pid_text.empty() || ec != std::errc{} || end != pid_text.data() + pid_text.size()) continue;
    if (pid == own_pid) continue;
    const std::string_view command = co_trim_front(line.substr(blank));
    for (const std::string& name : names) {
      // An empty name would equal an empty command, so it is passed over. The break lists a
      // process once even if several names fit.
      if (!name.empty() && co_names(command, name)) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

namespace {

// The declarations in `dir` whose instance still holds its lock, leaving out
// `own`; removes those of instances that are gone. None when the folder or a
// declaration in it cannot be read (a folder that does not exist holds none).
std::optional<std::vector<LiveDeclaration>> co_live_declarations(const InstancesDir& dir,
                                                                 const std::optional<fs::path>& own) {
  if (!dir) return std::nullopt;
  std::vector<LiveDeclaration> live;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Skipped before opening: a second open of our own file would find the lock taken and count
    // this instance as its own peer.
    if (own && path == *own) continue;
    if (path.extension() != ".json") continue;
    // No link is followed and opening never waits on a special file.
    kit::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) continue;
    const int err = co_lock(file.get());
    if (err == 0) {
      // Removed while the lock is still held; a declaring instance gets a new random name, so this
      // one is not taken up again.
      std::error_code removed;
      fs::remove(path, removed);  // the instance that declared it is gone
      (void)::flock(file.get(), LOCK_UN);
      continue;
    }
    // Only EWOULDBLOCK proves a live holder. With another error the state is unknown, so the whole
    // answer is withdrawn instead of being one short.
    if (err != EWOULDBLOCK) return std::nullopt;
    LiveDeclaration entry;
    // An unreadable or malformed body still counts as live, since the lock decides; the entry then
    // keeps its default pid.
    if (auto text = co_read_text(file.get())) {
      if (auto body = parse_declaration(*text)) entry.pid = body->pid;
    }
    live.push_back(entry);
  }
  // A failed step also turns the iterator into the end one, so the loop stops as if complete and
  // the error has to be looked for here.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  return live;
}

}  // namespace

std::optional<std::string> scan_peers(const InstancesDir& dir, const std::optional<fs::path>& own,
                                      const PeerScanOptions& options) {
  const std::optional<std::string> listing = co_run_ps(options);
  const std::uint32_t own_pid = options.own_pid.value_or(static_cast<std::uint32_t>(::getpid()));
  std::vector<std::uint32_t> peers;
  if (listing) {
    peers = peer_pids(*listing, own_pid, options.peer_names);
    if (peers.empty()) return std::nullopt;
  }

  // Also read when `ps` failed, which clears stale files, although the result is then
  // `peerScanFailed` whatever the folder holds.
  const std::optional<std::vector<LiveDeclaration>> live = co_live_declarations(dir, own);
  if (!listing) return std::string("peerScanFailed");
  if (!live) return std::string("declarationsUnreadable");
  // Every peer needs a live declaration with its pid: with peers 10 and 20 and a live file for 10
  // alone, 20 gives `peerNotCoordinating`.
  for (const std::uint32_t pid : peers) {
    bool declared = false;
    for (const LiveDeclaration& entry : *live) declared = declared || entry.pid == pid;
    if (!declared) return std::string("peerNotCoordinating");
  }
  return std::nullopt;
}

// Counts held locks without asking `ps`, so declarations with a malformed body are included and
// dead ones are removed on the way.
std::expected<std::size_t, std::string> live_peer_count(const InstancesDir& dir,
                                                        const std::optional<fs::path>& own) {
  const std::optional<std::vector<LiveDeclaration>> live = co_live_declarations(dir, own);
  if (!live) return std::unexpected(std::string("declarationsUnreadable"));
  return live->size();
}

std::expected<std::size_t, std::string> live_peer_instances(State& state, const kit::AppHandle& app) {
  return live_peer_count(instances_dir_of(app), state.declaration_path());
}

std::optional<std::string> peer_instance_scan(State& state, const kit::AppHandle& app,
                                              const PeerScanOptions& options) {
  return scan_peers(instances_dir_of(app), state.declaration_path(), options);
}

}  // namespace agent_ownership
