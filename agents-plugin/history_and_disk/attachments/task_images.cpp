/*
 * Keeps task images as files below the attachment roots, each known by its full path. A save holds
 * the path first and then creates the file, and on failure goes back in reverse. A successful save
 * leaves the hold in place, because no task names the image yet; task_add_impl or task_update_impl
 * releases it after the workspace is saved.
 */
#include "agents-plugin/history_and_disk/attachments/task_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/uuid.hpp"

namespace attachments {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` into a new file (never over an existing one); the
// errno of the failing step, or 0.
int ti_write_new(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing name fail with EEXIST, which save_task_image uses to tell that the
  // file is not its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  // One write may take only a part: of 10000 bytes perhaps 4096, and the next call goes on from
  // there. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error can show up only at close, so it counts too, but never replaces an earlier
  // cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::expected<std::string, std::string> save_task_image(const AttachmentRoots& roots, HoldsRegistry& holds,
                                                        std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(roots.primary, ec);
  if (ec) {
    applog::warn("save_task_image", "cannot create attachments dir: " + ec.message());
    return std::unexpected(std::string(kAttachmentIoFailed));
  }
  auto uuid = kit::random_uuid_simple();
  if (!uuid) {
    applog::warn("save_task_image", "could not retrieve random bytes for uuid: " +
                                        std::error_code(uuid.error(), std::generic_category()).message());
    return std::unexpected(std::string(kAttachmentIoFailed));
  }
  const fs::path path = roots.primary / (*uuid + ".png");
  // held, and the hold published, before the file exists: no sweep of any
  // installation sees it unprotected
  const std::string held[] = {path.string()};
  record_holds(roots.primary, holds, held, holds_publisher());
  if (const int err = ti_write_new(path, bytes); err != 0) {
    applog::warn("save_task_image",
                 fmt::format("failed to write ({} bytes): {}", bytes.size(), std::strerror(err)));
    // With EEXIST the file belongs to someone else and must stay. After other errors a partly
    // written file is removed while its path is still held.
    if (err != EEXIST) ::unlink(path.c_str());
    release_holds(holds, holds_file_of(roots), held);
    return std::unexpected(std::string(kAttachmentIoFailed));
  }
  return path.string();
}

std::expected<std::vector<std::uint8_t>, std::string> read_task_image(const AttachmentRoots& roots,
                                                                      const std::string& path) {
  std::error_code ec;
  // Needs an existing file: a missing one is an I/O failure, not an outside path. Links and ".."
  // are resolved here and in each root, so the comparison sees real locations.
  const fs::path wanted = fs::canonical(path, ec);
  if (ec) {
    applog::warn("read_task_image", "cannot resolve requested path: " + ec.message());
    return std::unexpected(std::string(kAttachmentIoFailed));
  }
  std::vector<fs::path> all{roots.primary};
  all.insert(all.end(), roots.legacy.begin(), roots.legacy.end());
  for (const auto& root : all) {
    const fs::path canonical_root = fs::canonical(root, ec);
    // A root that cannot be resolved, such as a legacy folder that was never made, is passed over.
    if (ec || !kit::lies_within(wanted.native(), canonical_root.native())) continue;
    auto bytes = kit::read_regular_file(wanted);
    if (!bytes) {
      applog::warn("read_task_image", std::string("failed to read attachment: ") + std::strerror(bytes.error()));
      return std::unexpected(std::string(kAttachmentIoFailed));
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  // Only the length is logged, not the path.
  applog::warn("read_task_image", fmt::format("rejected out-of-dir path (len={})", path.size()));
  return std::unexpected(std::string(kOutsideAttachmentsDir));
}

void delete_task_images(const AttachmentRoots& roots, HoldsRegistry& holds, std::span<const std::string> paths) {
  delete_within_roots(roots, paths);
  // Covers paths the check refused as well, and comes last, so the files are still held while they
  // are being deleted.
  release_holds(holds, holds_file_of(roots), paths);
}

std::vector<std::string> attachment_paths_existing(std::span<const std::string> paths) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    struct stat st {};
    // Missing files, directories and paths that cannot be examined are left out alike; a path
    // given twice stays twice.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(path);
  }
  return kept;
}

}  // namespace attachments
