/*
 * Copies an open source file to a path under a root folder by filling a temporary file beside the
 * destination and renaming it into place, and reports what stands at such a path. Both path-based
 * entry points split the relative path, resolve and open the root, walk to the parent, and from
 * there on use only the parent's descriptor and one leaf name. copy_into_dir inspects the leaf and
 * picks the owner; cn_replace fills the temporary file and hands it to persist_in_dir. Errors
 * travel back as values, so each step ends the copy by returning one.
 */
#include "agents-plugin/clones/copy/clone_nested/copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/clones/copy/clone_nested/walk.hpp"
#include "agents-plugin/clones/copy/contained_write/persist.hpp"
#include "kit/io_error.hpp"
#include "kit/uuid.hpp"

namespace clone_nested {

namespace {

namespace fs = std::filesystem;

// The resolved path and the descriptor opened from it. Callers build a ContainedRoot from the bare
// descriptor number, so this object has to outlive the walk that uses it.
struct CnRoot {
  std::string canonical;
  UniqueFd dir;
};

// `root` with every link resolved, opened as a directory.
ContainResult<CnRoot> cn_open_root(const fs::path& root) {
  auto c = contained_write::c_name(root.native());
  if (!c) return std::unexpected(std::move(c.error()));
  // realpath allocates its result with malloc, hence the deleter `free`.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(c->c_str(), nullptr), &::free);
  if (!real) return std::unexpected(ContainError::last_error("resolve " + *c));
  CnRoot out{real.get(), UniqueFd{}};
  // Following links is allowed here: the root is the caller's own choice and already resolved, and
  // containment starts below it.
  auto dir = open_dir_at(AT_FDCWD, out.canonical, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  out.dir = std::move(*dir);
  return out;
}

// A random version-4 UUID, lower-case and hyphenated.
ContainResult<std::string> cn_uuid_v4() {
  auto uuid = kit::random_uuid_v4();
  if (!uuid) {
    return std::unexpected(ContainError::io_error(kit::from_errno(uuid.error(), "random bytes for a temporary name")));
  }
  return std::move(*uuid);
}

// A refusal after which the next, slower way of copying is tried: the two
// files on different volumes, or a call the file system does not offer.
bool cn_try_next_way(int err) { return err == EXDEV || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL; }

// Plain reads and writes from the start of both files.
ContainResult<> cn_copy_bytes(int dst, int src, off_t from) {
  // One pass moves up to 65,536 bytes. pread and pwrite take explicit offsets, so neither
  // descriptor's own position matters or moves.
  std::vector<char> buf(1 << 16);
  for (off_t at = from;;) {
    const ssize_t n = ::pread(src, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ContainError::last_error("read the source"));
    }
    if (n == 0) return {};
    // pwrite may take only part of the buffer. If 65,536 bytes were read and 40,000 written, the
    // next turn writes the other 25,536 at `at` + 40,000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(dst, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ContainError::last_error("write the temporary file"));
      }
      // A write of nothing sets no errno and would repeat forever, so it gets a message of its
      // own.
      if (w == 0) return std::unexpected(ContainError::io_message("failed to write whole buffer"));
      done += w;
    }
    at += n;
  }
}

// The source's bytes into the empty `dst`: a copy-on-write clone where the
// volume makes one, else the kernel's copy, else reads and writes.
ContainResult<> cn_fill(int dst, int src, off_t size) {
  // FICLONE shares the whole source at once, whatever the position of `src`. A refusal that
  // cn_try_next_way does not know, such as an I/O error, ends the copy instead of being hidden by
  // a slower attempt.
  if (::ioctl(dst, FICLONE, src) == 0) return {};
  if (!cn_try_next_way(errno)) return std::unexpected(ContainError::last_error("clone the source"));
  off_t in = 0;
  off_t out = 0;
  for (;;) {
    // The kernel advances `in` and `out` itself and may copy less than the 1 GiB asked for, so the
    // loop runs until it reports 0.
    const ssize_t n = ::copy_file_range(src, &in, dst, &out, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a refusal before the first byte leads to plain reads and writes, which start over at
      // 0. Once `in` has moved, the same errno is a real failure.
      if (in == 0 && (cn_try_next_way(errno) || errno == ENOSYS)) return cn_copy_bytes(dst, src, 0);
      return std::unexpected(ContainError::last_error("copy the source"));
    }
    if (n == 0) {
      // a file system that reports an end at once may still have bytes to read
      if (in == 0 && size > 0) return cn_copy_bytes(dst, src, 0);
      return {};
    }
  }
}

// The names of the file's extended attributes; none where the file system keeps none.
ContainResult<std::vector<std::string>> cn_xattr_names(int fd) {
  for (int attempt = 0;; ++attempt) {
    // A null buffer of size 0 asks for the length needed. The list can change before the second
    // call, which then fails with ERANGE; four rounds are made before that counts as an error.
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::vector<std::string>{};
      return std::unexpected(ContainError::last_error("list the source's attributes"));
    }
    std::vector<char> buf(static_cast<std::size_t>(size));
    // An empty list must not reach the second call, because size 0 would again mean a question
    // about the length.
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == ERANGE && attempt < 3) continue;  // grew meanwhile
      return std::unexpected(ContainError::last_error("list the source's attributes"));
    }
    std::vector<std::string> names;
    // The names lie end to end, each closed by a NUL. For "user.a" and "user.b" the list is 14
    // bytes long and the second name starts at 7.
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::string name(buf.data() + at);
      at += name.size() + 1;
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }
}

// The source's extended attributes onto `dst`; one the destination cannot
// hold (its file system or this process's rights) is left out.
ContainResult<> cn_copy_xattrs(int dst, int src) {
  auto names = cn_xattr_names(src);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    std::vector<char> value;
    bool gone = false;
    // Same two-step read as for the names, with one more outcome: an attribute removed since it
    // was listed gives ENODATA and is skipped, not reported.
    for (int attempt = 0;; ++attempt) {
      const ssize_t size = ::fgetxattr(src, name.c_str(), nullptr, 0);
      if (size < 0) {
        if (errno == ENODATA) gone = true;
        else return std::unexpected(ContainError::last_error("read the source's attribute " + name));
        break;
      }
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = size == 0 ? 0 : ::fgetxattr(src, name.c_str(), value.data(), value.size());
      if (got >= 0) {
        // The value may have shrunk since it was measured: with 10 bytes expected and 4 read, only
        // 4 are kept. An empty value still counts as an attribute and is set below.
        value.resize(static_cast<std::size_t>(got));
        break;
      }
      if (errno == ENODATA) {
        gone = true;
        break;
      }
      if (errno != ERANGE || attempt >= 3) return std::unexpected(ContainError::last_error("read the source's attribute " + name));
    }
    if (gone) continue;
    if (::fsetxattr(dst, name.c_str(), value.data(), value.size(), 0) != 0) {
      const int err = errno;
      if (err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES) continue;
      return std::unexpected(ContainError::last_error("set the attribute " + name));
    }
  }
  return {};
}

// Owner and group of the file about to be replaced. Without one, the new file keeps the ownership
// it was created with.
struct CnOwner {
  uid_t uid;
  gid_t gid;
};

// Fills a new temporary file beside `leaf` in `parent` from `source` and
// renames it over `leaf`; a failure removes it.
ContainResult<> cn_replace(UniqueFd parent, const std::string& leaf, int source, std::optional<CnOwner> owner) {
  struct stat src {};
  if (::fstat(source, &src) != 0) return std::unexpected(ContainError::last_error("status of the source"));
  auto uuid = cn_uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  const std::string temp = std::string(kPromoteTempPrefix) + *uuid;
  // O_EXCL makes the open fail if the name is already taken, so no existing file is ever filled.
  // Mode 0600 keeps the contents private until fchmod applies the source's mode.
  UniqueFd out(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(ContainError::last_error("create " + temp));
  const auto fill = [&]() -> ContainResult<> {
    if (auto filled = cn_fill(out.get(), source, src.st_size); !filled) return filled;
    // the owner first: a change of owner clears set-id bits and capabilities
    if (owner) {
      if (auto owned = match_owner(out.get(), owner->uid, owner->gid); !owned) return owned;
    }
    // Attributes go on before the mode, since writing user attributes depends on the file's
    // permission bits: a source of mode 0444 could otherwise lose them for an unprivileged
    // process.
    if (auto attrs = cn_copy_xattrs(out.get(), source); !attrs) return attrs;
    if (::fchmod(out.get(), src.st_mode & 07777) != 0)
      return std::unexpected(ContainError::last_error("set the mode of " + temp));
    // The times come after the last write, which would otherwise move the modification time to
    // now.
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (::futimens(out.get(), times) != 0)
      return std::unexpected(ContainError::last_error("set the times of " + temp));
    // Closing here, before the rename, lets a late write error still fail the copy. `release`
    // gives up ownership first, so the descriptor is not closed a second time.
    if (::close(out.release()) != 0) return std::unexpected(ContainError::last_error("close " + temp));
    return {};
  };
  if (auto filled = fill(); !filled) {
    out.reset();
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return filled;
  }
  return contained_write::persist_in_dir(std::move(parent), temp, leaf);
}

}  // namespace

ContainResult<DestState> dest_state_at(const fs::path& root, std::string_view rel) {
  auto parts = normal_components(rel);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto opened = cn_open_root(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const ContainedRoot contained{opened->canonical, opened->dir.get()};
  auto parent = contained_walk_copy(contained, parts->parents, false);
  if (!parent) {
    // A missing parent, or a file where a directory should be, means that nothing can exist at
    // `rel`. Other walk errors, such as an escape through a link, are passed on.
    if (parent.error().not_found() || parent.error().os_error() == ENOTDIR) return DestState{};
    return std::unexpected(std::move(parent.error()));
  }
  const auto st = lstat_at(parent->dir.get(), parts->leaf);
  if (!st) {
    if (st.error().not_found()) return DestState{};
    return std::unexpected(st.error());
  }
  if (!S_ISREG(st->st_mode)) return DestState{.kind = DestState::Kind::Other};
  return DestState{.kind = DestState::Kind::Regular,
                   .size = static_cast<std::uint64_t>(st->st_size),
                   .mtime_sec = static_cast<std::int64_t>(st->st_mtim.tv_sec),
                   .mtime_nsec = static_cast<std::int64_t>(st->st_mtim.tv_nsec)};
}

ContainResult<> copy_into_contained(const fs::path& root, std::string_view rel, int source) {
  auto parts = normal_components(rel);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto opened = cn_open_root(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const ContainedRoot contained{opened->canonical, opened->dir.get()};
  // The last argument is true here and false in dest_state_at: a copy makes the missing parents, a
  // query leaves the tree alone.
  auto parent = contained_walk_copy(contained, parts->parents, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return copy_into_dir(std::move(parent->dir), parts->leaf, source);
}

ContainResult<> copy_into_dir(UniqueFd parent, std::string_view leaf_name, int source) {
  auto leaf = contained_write::c_name(leaf_name);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  std::optional<CnOwner> owner;
  // The leaf is judged by its own status, so a link is refused even when it points to a regular
  // file inside the root.
  const auto st = lstat_at(parent.get(), *leaf);
  if (st) {
    if (S_ISLNK(st->st_mode)) return std::unexpected(ContainError::symlink_escape());
    if (!S_ISREG(st->st_mode)) return std::unexpected(ContainError::io_message("destination is not a regular file"));
    // The rename puts a new inode under the name, so the old owner has to be carried over by hand.
    // Other hard links to the old file keep the old contents.
    owner = CnOwner{st->st_uid, st->st_gid};
  } else if (!st.error().not_found()) {
    return std::unexpected(st.error());
  }
  // an absent leaf takes the same road: no half-written file is ever seen under its name
  return cn_replace(std::move(parent), *leaf, source, owner);
}

}  // namespace clone_nested
