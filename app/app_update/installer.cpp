/*
 * Puts a downloaded release in place of the running install and starts it. install unpacks into a
 * sibling directory, checks the program is there, and only then exchanges the two directories, so
 * each failure before that point just deletes its own leftovers. restart merely records what to
 * exec and asks the application to exit; exec_pending_restart must be called after the run loop to
 * act on that record. The two share one mutex-guarded optional. remove_old_trees finds swapped-out
 * trees by the name pattern install gives them.
 */
#include "app/app_update/installer.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace app_update {
namespace {

struct PendingExec {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The restart asked for, read by main once the run loop ended.
std::mutex& pending_mutex() {
  // Allocated and never destroyed, as is the optional below, so both stay usable while other
  // statics are being torn down at exit.
  static auto& m = *new std::mutex;
  return m;
}
std::optional<PendingExec>& pending() {
  static auto& p = *new std::optional<PendingExec>;
  return p;
}

// "/opt/vantory-install" gives ".vantory-install". install and remove_old_trees must both build
// names from this, or old trees would no longer be found.
std::string prefix_of(const std::filesystem::path& install_dir) { return "." + install_dir.filename().string(); }

// Errors are dropped because each caller is cleaning up and has its own result to report. A path
// that does not exist is not an error for remove_all.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

SystemInstaller::SystemInstaller(std::filesystem::path install_dir, std::string executable,
                                 std::vector<std::string> args)
    : install_dir_(std::move(install_dir)), executable_(std::move(executable)), args_(std::move(args)) {}

std::expected<void, std::string> SystemInstaller::install(const ReleaseRecord& release,
                                                          std::span<const std::uint8_t> archive) {
  // Working beside the install directory keeps both trees on one filesystem in the usual case; a
  // rename cannot cross filesystems.
  const std::filesystem::path parent = install_dir_.parent_path();
  // For version 0.12.0 in process 4242 this is ".vantory-install.0.12.0-4242". The process id
  // keeps two running copies from sharing work files.
  const std::string stem = fmt::format("{}.{}-{}", prefix_of(install_dir_), release.version, ::getpid());
  const std::filesystem::path tarball = parent / (stem + ".tar.gz");
  const std::filesystem::path fresh = parent / (stem + ".new");
  // create_directory reports no error for a directory that already exists, so files left by an
  // earlier attempt of this process would mix with the new ones.
  remove_quietly(fresh);
  {
    std::ofstream out(tarball, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    // Flushing here brings out buffered write errors, such as a full disk, before tar reads the
    // file. The enclosing block then closes it.
    if (!out.flush()) {
      remove_quietly(tarball);
      return std::unexpected(fmt::format("cannot write the update archive beside {}", install_dir_.string()));
    }
  }
  std::error_code ec;
  std::filesystem::create_directory(fresh, ec);
  if (ec) {
    remove_quietly(tarball);
    return std::unexpected(fmt::format("cannot make {}: {}", fresh.string(), ec.message()));
  }
  spawn_gate::Command tar = spawn_gate::command("tar");
  tar.args({"-xzf", tarball.string(), "-C", fresh.string()});
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::minutes(5);
  auto ran = subprocess::capture_until(tar, std::nullopt, budget);
  remove_quietly(tarball);
  if (!ran || !ran->status.success()) {
    // Either the capture itself failed (start or timeout) or tar ran and exited with an error.
    // Only the first line is kept; without a newline, find gives npos and substr keeps the whole
    // text.
    const std::string why = !ran ? ran.error().describe() : ran->stderr_bytes;
    remove_quietly(fresh);
    return std::unexpected("the update archive did not unpack: " + why.substr(0, why.find('\n')));
  }
  // a tarball of the directory itself holds one folder
  std::filesystem::path root = fresh;
  {
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(fresh, ec)) entries.push_back(e.path());
    // An archive holding "release/probe" makes root fresh/release; one holding "probe" and
    // "version" at the top has two entries, so root stays fresh.
    if (entries.size() == 1 && std::filesystem::is_directory(entries[0], ec)) root = entries[0];
  }
  const std::filesystem::path program = root / executable_;
  // Checked before the swap, while the current install is still untouched and giving up costs only
  // the unpacked tree.
  if (::access(program.c_str(), X_OK) != 0) {
    remove_quietly(fresh);
    return std::unexpected(fmt::format("the update holds no program {}", executable_));
  }
  // RENAME_EXCHANGE swaps both names in one step, so install_dir_ names a complete tree at each
  // moment. Both paths must exist.
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, install_dir_.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because the cleanup makes system calls that can overwrite errno.
    const int err = errno;
    remove_quietly(fresh);
    return std::unexpected(fmt::format("cannot swap in the update: {}", std::strerror(err)));
  }
  // `root` holds the old tree now; the next start removes it
  const std::filesystem::path old = parent / (stem + ".old");
  // The rename must come before fresh is removed: when root is a folder inside fresh, the old tree
  // now sits there. A failure is ignored, since the new release is already in place.
  std::filesystem::rename(root, old, ec);
  if (root != fresh) remove_quietly(fresh);
  return {};
}

// The request is stored before exit is called, so it is there by the time main looks for it. The
// lock is released first and not held while the application shuts down.
void SystemInstaller::restart(api::App& app) {
  {
    std::lock_guard lock(pending_mutex());
    pending() = PendingExec{install_dir_ / executable_, args_};
  }
  app.exit(0);
}

void remove_old_trees(const std::filesystem::path& install_dir) {
  const std::string prefix = prefix_of(install_dir);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(install_dir.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // Matches ".vantory-install.0.12.0-4242.old". The dot after the prefix leaves out a neighbour
    // such as ".vantory-install-beta.1.old", and the ".old" ending leaves out the ".new" tree of
    // an install still under way.
    if (name.starts_with(prefix + ".") && name.ends_with(".old")) remove_quietly(e.path());
  }
}

std::filesystem::path running_executable() {
  std::error_code ec;
  // The kernel's link to the program file of this process. When it cannot be read the result is an
  // empty path, which callers must test for.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

void exec_pending_restart() {
  std::optional<PendingExec> exec;
  {
    std::lock_guard lock(pending_mutex());
    // Takes the request out of the shared slot, so a second call finds nothing to do.
    exec.swap(pending());
  }
  if (!exec) return;
  // execv takes plain pointers, so argv points into program and exec->args; neither may change or
  // go away before the call.
  std::vector<char*> argv;
  std::string program = exec->program.string();
  argv.push_back(program.data());
  // Starts at 1 because the stored args begin with the old program name, and argv[0] is already
  // the full path of the new one.
  for (std::size_t i = 1; i < exec->args.size(); ++i) argv.push_back(exec->args[i].data());
  argv.push_back(nullptr);
  // Logged beforehand, since a successful execv never returns.
  spawn_gate::log_line("[vantory] INFO update.restart program=" + program);
  // Asio's sockets and the engine link's descriptors are not close-on-exec:
  // the new program must not hold the old one's ports
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  spawn_gate::log_line(fmt::format("[vantory] ERROR update.restart_failed err={}", std::strerror(errno)));
}

}  // namespace app_update
