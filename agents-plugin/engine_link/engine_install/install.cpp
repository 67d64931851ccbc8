/*
 * Decides, under a lock, whether the engine build shipped with the application replaces the one
 * recorded in the engines directory, and carries the decision out. The install reads the pin and
 * the current record, reaches a verdict, then either keeps what is there or publishes the build
 * file, points the current record at it and prunes, in that order. Failures become log lines and a
 * fallback binary instead of errors. The second namespace gathers the inputs: it finds the bundle
 * and the shipped binary from the executable's path, takes the build id from a process-wide cache
 * under a mutex, and logs the outcome.
 */
#include "agents-plugin/engine_link/engine_install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/engine_install/other_engines.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "engine/build/build_info.hpp"
#include "kit/posix_file.hpp"
#include "kit/quarantine.hpp"
#include "kit/utf8.hpp"

namespace engine::install {
namespace {

enum class Decision : std::uint8_t { install, keep };

struct Verdict {
  Decision decision = Decision::keep;
  // Shown in the outcome line and compared again in the keep branch, so it must point at text that
  // outlives the verdict; install() assigns string literals.
  std::string_view reason;
};

// The paths are first compared as given, which can match even for a bundle that is not on disk.
// Only then are links resolved, and there a path that cannot be resolved makes the answer false.
bool same_bundle(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (kit::same_path(a, b)) return true;
  std::error_code ea;
  std::error_code eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Copies `source` to a new exclusive file `temp` with its permission bits, synced.
kit::IoResult<> copy_build(const std::filesystem::path& source, const std::filesystem::path& temp) {
  kit::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(kit::error_at(errno, "open", source));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(kit::error_at(errno, "stat", source));
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL turns a file already present under the temporary name into an error, so the copy never
  // writes into something another process may be using.
  kit::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(kit::error_at(errno, "create", temp));
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kit::error_at(errno, "read", source));
    if (n == 0) break;
    if (auto w = kit::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), temp); !w)
      return w;
  }
  // open() reduced the mode by the umask, so the bits are set again: under umask 077 a 0755 source
  // would otherwise arrive as 0700.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(kit::error_at(errno, "chmod", temp));
  // Synced before the caller links the final name, so that name does not stand for contents that
  // have not reached the disk.
  return kit::sync_fd(out.get(), temp);
}

// Publishes the offered build's file in bin when it is not there yet.
kit::IoResult<> publish_build(const std::filesystem::path& bin, const std::filesystem::path& source,
                              const std::filesystem::path& target) {
  // The name carries the build number and the start of the build id, so a regular file already
  // there counts as this build and is not copied again.
  if (regular_file_at(target)) return {};
  const std::filesystem::path temp = temp_path(bin, "build");
  kit::IoResult<> result = copy_build(source, temp);
  if (result) result = platform::strip_quarantine(temp);
  // link() gives the finished copy its final name in one step and, unlike rename(), does not
  // replace what is there. EEXIST counts as published; make_current then refuses the name if it is
  // not a regular build file.
  if (result && ::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    result = std::unexpected(kit::error_at(errno, "link", target));
  }
  ::unlink(temp.c_str());
  if (result) kit::sync_dir(bin);
  return result;
}

struct Candidate {
  std::uint64_t build = 0;
  std::string name;
  std::string short_id;
};

// Keeps the protected builds and, besides them, the newest others up to three.
void prune(const std::filesystem::path& bin, RunningBuilds* running, std::vector<std::string>& lines) {
  const std::vector<std::string> ids = running != nullptr ? running->build_ids() : std::vector<std::string>{};
  // install() calls this after make_current, so the record read here names the new build, which is
  // thereby protected.
  const auto current = EngineBin::read_current(bin);
  const auto pin = EngineBin::read_pin(bin);
  const std::optional<std::string> pinned =
      pin ? std::optional(build_file_name(pin->build, pin->build_id)) : std::nullopt;

  keeper::OtherEngineNames listed = keeper::other_engine_names(bin, pinned);
  if (const std::error_code failed = listed.open_error()) {
    lines.push_back("engine.prune removed=0 outcome=failed err=" +
                    std::string(err_kind(kit::from_errno(failed.value()))));
    return;
  }
  std::vector<Candidate> candidates;
  while (std::optional<std::string> name = listed.next()) {
    const auto parsed = parse_build_file(*name);
    // Only names that parse as build files become candidates, so nothing else in bin can be
    // deleted below.
    if (!parsed) continue;
    candidates.push_back(Candidate{parsed->build, std::move(*name), parsed->short_id});
  }
  // Newest first; the name settles ties between equal build numbers, so the choice does not depend
  // on directory order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.build != b.build) return a.build > b.build;
    return a.name > b.name;
  });
  const auto is_protected = [&](const Candidate& c) {
    if (current && c.name == current->file) return true;
    // A file name holds just the start of a build id, so running ids are matched by prefix:
    // 2222222222222222 protects vantory-engine-2-22222222.
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.starts_with(c.short_id); });
  };
  // Protected builds take their places before the loop starts, even when they are old. With builds
  // 1 to 7, 7 current and 2 running, kept starts at 2, build 6 takes the third place, and 5, 4, 3
  // and 1 go.
  std::size_t kept = static_cast<std::size_t>(std::count_if(candidates.begin(), candidates.end(), is_protected));
  std::size_t removed = 0;
  for (const Candidate& c : candidates) {
    if (is_protected(c)) continue;
    if (kept < 3) {
      ++kept;
      continue;
    }
    if (::unlink((bin / c.name).c_str()) != 0) {
      // Already gone is the wanted state, but it was not removed here and so is not counted.
      if (errno == ENOENT) continue;
      // The count says what was really removed before the failure.
      lines.push_back("engine.prune removed=" + std::to_string(removed) + " outcome=failed err=" +
                      std::string(err_kind(kit::from_errno(errno))));
      return;
    }
    ++removed;
  }
  if (removed > 0) lines.push_back("engine.prune removed=" + std::to_string(removed));
}

// Reads both records afresh, so it sees what the install has just written. The order is pinned
// build, current build, shipped binary, and a record whose file is missing falls through to the
// next.
std::filesystem::path choose_binary(const std::filesystem::path& bin, const std::filesystem::path& source) {
  if (const auto pin = EngineBin::read_pin(bin)) {
    const auto file = bin / build_file_name(pin->build, pin->build_id);
    if (regular_file_at(file)) return file;
  }
  if (const auto current = EngineBin::read_current(bin)) {
    const auto file = bin / current->file;
    if (regular_file_at(file)) return file;
  }
  return source;
}

}  // namespace

std::string_view err_kind(const kit::IoError& error) { return kit::kind_description(error.kind); }

InstallOutcome install(const InstallRequest& request) {
  InstallOutcome outcome;
  // Held until install() returns, so the records, the copy and the prune act as one step towards
  // other installers. Without the lock the function touches nothing in bin and answers the shipped
  // binary.
  auto lock = InstallLock::take(request.engines_dir, request.lock_wait);
  if (!lock) {
    outcome.binary = request.source;
    outcome.lines.push_back("engine.install outcome=failed err=" + std::string(err_kind(lock.error())) +
                            " reason=lock");
    return outcome;
  }
  const std::filesystem::path bin = request.engines_dir / "bin";
  const auto pin = EngineBin::read_pin(bin);
  // Kept beside current for the log: when the recorded file was deleted, current is reset and the
  // reason is "missing", yet the line can still say previous=6.
  const auto previous = EngineBin::read_current(bin);
  auto current = EngineBin::read_current(bin);
  if (current && !regular_file_at(bin / current->file)) current.reset();

  bool lift_pin = false;
  std::optional<Verdict> verdict;
  if (pin) {
    // A pin gives way only when the bundle that set it now offers another build number. A pin from
    // another bundle, or an unknown bundle path, leaves the pin in force.
    if (request.bundle_path && same_bundle(*request.bundle_path, pin->bundle_path) &&
        request.build.build != pin->build) {
      lift_pin = true;
    } else {
      verdict = Verdict{Decision::keep, "pinned"};
    }
  }
  // Ids are compared before build numbers, so an identical build is kept even with dev set. Equal
  // numbers with different ids, such as 7 and 7, are replaced only for dev.
  if (!verdict) {
    if (!current) {
      verdict = Verdict{Decision::install, "missing"};
    } else if (current->build_id == request.build.build_id) {
      verdict = Verdict{Decision::keep, "equal"};
    } else if (request.build.build > current->build) {
      verdict = Verdict{Decision::install, "newer"};
    } else if (request.build.build < current->build) {
      verdict = Verdict{Decision::keep, "engineNewer"};
    } else if (request.dev) {
      verdict = Verdict{Decision::install, "devRebuild"};
    } else {
      verdict = Verdict{Decision::keep, "equal"};
    }
  }
  if (lift_pin) {
    std::error_code ec;
    // remove() answers false without an error when the file was not there, which also counts as
    // lifted.
    const bool gone = std::filesystem::remove(bin / "pin.json", ec) || !ec;
    if (gone) {
      outcome.lines.push_back("engine.install outcome=unpinned reason=bundleUpdated");
    } else {
      outcome.lines.push_back("engine.install outcome=failed err=" +
                              std::string(err_kind(kit::from_errno(ec.value()))) + " reason=unpin");
    }
  }

  const std::string app = std::to_string(request.build.build);
  if (verdict->decision == Decision::keep) {
    std::string shown = "-";
    if (verdict->reason == "pinned") {
      shown = std::to_string(pin->build);
    } else if (current) {
      shown = std::to_string(current->build);
    }
    outcome.lines.push_back("engine.install outcome=kept reason=" + std::string(verdict->reason) + " build=" + shown +
                            " app=" + app);
    // The current record follows the pin unless it already names that build. If the pinned file is
    // missing, a second line reports it and choose_binary falls back to the current build.
    if (verdict->reason == "pinned" &&
        !(current && current->build_id == pin->build_id && current->build == pin->build)) {
      if (auto made = EngineBin::make_current(bin, pin->build_id, pin->build); !made) {
        outcome.lines.push_back("engine.install outcome=failed err=" + std::string(err_kind(made.error())) +
                                " reason=pinnedMissing");
      }
    }
    outcome.binary = choose_binary(bin, request.source);
    return outcome;
  }

  const std::string previous_text = previous ? std::to_string(previous->build) : std::string("none");
  const std::string tail = " build=" + app + " previous=" + previous_text + " reason=" + std::string(verdict->reason);
  // Each step runs only if the one before succeeded, so the current record is not moved to a build
  // that could not be published.
  kit::IoResult<> done = kit::make_dirs(bin, kit::kNewDirMode);
  if (done) done = publish_build(bin, request.source, bin / build_file_name(request.build.build, request.build.build_id));
  if (done) done = EngineBin::make_current(bin, request.build.build_id, request.build.build);
  if (!done) {
    outcome.lines.push_back("engine.install outcome=failed err=" + std::string(err_kind(done.error())) + tail);
    outcome.binary = request.source;
    return outcome;
  }
  outcome.lines.push_back("engine.install outcome=installed" + tail);
  prune(bin, request.running, outcome.lines);
  outcome.binary = choose_binary(bin, request.source);
  return outcome;
}

}  // namespace engine::install

namespace corrald_client {
namespace {

struct CachedId {
  std::uintmax_t size = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::string id;
};

struct Stamp {
  std::uintmax_t size = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<std::filesystem::path> app_bundle_path_of(const std::filesystem::path& executable) {
  for (std::filesystem::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const auto name = dir.filename();
    // A directory named "..app" has the extension ".app" but the stem ".", so it is no bundle.
    if (name.extension() == ".app" && !name.stem().empty() && name.stem() != ".") return dir;
    // The root is its own parent, so without this the walk over an absolute path would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_bundle_path() {
  const auto exe = current_executable();
  if (!exe) return std::nullopt;
  return app_bundle_path_of(*exe);
}

std::optional<std::filesystem::path> bundle_engine_binary_of(const std::filesystem::path& executable) {
  const std::filesystem::path dir = executable.parent_path();
  for (const auto& candidate : {dir / "vantory-engine", dir.parent_path() / "Resources" / "vantory-engine"}) {
    if (engine::install::regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> bundle_engine_binary(const kit::AppHandle& /*app*/) {
  // The webview shell reports no resource directory of its own here.
  const auto exe = current_executable();
  if (!exe) return std::nullopt;
  return bundle_engine_binary_of(*exe);
}

// The id is computed outside the mutex, so two threads may hash the same file at once and both
// store the result. A failure is not cached, and the next call tries again.
std::optional<std::string> engine_build_id_cached(const std::filesystem::path& path) {
  static std::mutex mutex;  // guards cache; never held while a file is hashed
  // Never destroyed: engine threads may still look here while the program exits.
  static auto& cache = *new std::map<std::filesystem::path, CachedId>;
  const auto before = stamp_of(path);
  if (!before) return std::nullopt;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end()) {
      if (it->second.size == before->size && it->second.sec == before->sec && it->second.nsec == before->nsec)
        return it->second.id;
    }
  }
  auto id = protocol::binary_build_id(path);
  if (!id) return std::nullopt;
  const auto after = stamp_of(path);
  if (!after) return std::nullopt;
  // A file that changed during hashing still yields its id, but the id is not stored, because it
  // may not belong to either stamp.
  if (*after == *before) {
    std::lock_guard lock(mutex);
    cache[path] = CachedId{before->size, before->sec, before->nsec, *id};
  }
  return id;
}

LocalBuild engine_binary_path(const kit::AppHandle& app, const std::optional<std::filesystem::path>& explicit_binary) {
  std::optional<std::filesystem::path> binary;
  if (explicit_binary && engine::install::regular_file_at(*explicit_binary)) {
    binary = explicit_binary;
  } else {
    binary = bundle_engine_binary(app);
  }
  LocalBuild out;
  if (binary) out.build_id = engine_build_id_cached(*binary);
  if (const auto dir = engine_dir(app)) out.pin = engine::install::EngineBin::read_pin(*dir / "bin");
  out.app_build = protocol::daemon_build_number();
  out.dev = keeper::build_is_dev();
  return out;
}

std::filesystem::path install_local_engine(const kit::AppHandle& app, const std::filesystem::path& source,
                                           engine::install::RunningBuilds& running) {
  const auto dir = engine_dir(app);
  if (!dir) return source;
  const auto id = engine_build_id_cached(source);
  if (!id) {
    log_once("engine.install outcome=failed err=noBuildId");
    return source;
  }
  engine::install::InstallRequest request;
  request.engines_dir = *dir;
  request.source = source;
  // The id comes from the file, the number from the running program.
  request.build = engine::install::BuildRef{*id, protocol::daemon_build_number()};
  request.running = &running;
  request.bundle_path = app_bundle_path();
  request.dev = keeper::build_is_dev();
  auto outcome = engine::install::install(request);
  for (const std::string& line : outcome.lines) log_once(line);
  return outcome.binary;
}

}  // namespace corrald_client
