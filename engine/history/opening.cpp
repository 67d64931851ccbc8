/*
 * Prepares the on-disk place for the history and starts the thread that fills the index.
 * open_history makes the directory, narrows its mode, writes and removes a small probe, and builds
 * the index last, so an unwritable directory is reported before an index exists. start_indexer is
 * called afterwards with that index and gives its thread a weak reference plus the shared refresh
 * signal.
 */
#include "engine/history/opening.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/history/index_pass.hpp"
#include "kit/posix_file.hpp"

namespace history {

namespace {

// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
kit::IoResult<> make_private_dirs(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(kit::error_at(ENOTDIR, "create directory", dir));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Climbs until an existing ancestor stops it, then creates downwards: with only /a present,
    // /a/b/c makes /a/b first. The parent tests end the climb for a relative path and for "/",
    // which is its own parent.
    if (auto made = make_private_dirs(parent); !made) return made;
  }
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(kit::error_at(errno, "create directory", dir));
  }
  return {};
}

}  // namespace

kit::IoResult<std::shared_ptr<HistoryIndex>> open_history(const std::filesystem::path& cache_dir, IndexConfig config) {
  const std::filesystem::path dir = cache_dir / "history";
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  // A directory left by an older engine with wider bits: it holds the user's
  // prompts, so take it back to its owner alone.
  struct stat st{};
  // lstat does not follow a link at this name, so only a real directory owned by the effective
  // user is changed. Mode 0755 gives 0755 & 077 = 055 and is narrowed; 0700 gives 0 and is left as
  // it is.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  const std::filesystem::path probe = dir / fmt::format(".probe-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", probe));
  // The result is checked only after the close, so a failed write leaks no descriptor, and the
  // probe is unlinked before the error is returned.
  auto wrote = kit::write_all(fd, "ok", probe);
  ::close(fd);
  if (!wrote) {
    ::unlink(probe.c_str());
    return std::unexpected(wrote.error());
  }
  if (::unlink(probe.c_str()) != 0) return std::unexpected(kit::error_at(errno, "remove", probe));
  return HistoryIndex::open(std::make_unique<FileIndexStore>(dir), dir / "tmp", std::move(config));
}

kit::IoResult<> start_indexer(const std::shared_ptr<HistoryIndex>& index) {
  std::weak_ptr<HistoryIndex> weak = index;
  // Taken while the index is surely alive. The thread owns the signal separately and so can use it
  // without keeping the index alive.
  std::shared_ptr<RefreshSignal> signal = index->refresh_signal();
  try {
    std::thread thread([signal, weak = std::move(weak)]() mutable {
      ::pthread_setname_np(::pthread_self(), "corrald-history");
      indexer_loop(std::move(signal), std::move(weak));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(kit::from_errno(e.code().value(), "start thread corrald-history"));
  }
  signal->request();
  return {};
}

}  // namespace history
