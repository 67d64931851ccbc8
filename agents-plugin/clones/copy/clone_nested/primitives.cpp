/*
 * Provides the small steps on which the contained copies rest: splitting paths into names, and
 * opening, inspecting and comparing files relative to an open directory. The path functions work
 * on text alone and share cn_each_piece, while the others turn a name into a C string first and
 * then make their system calls. Opened descriptors are returned as UniqueFd, and a failed call
 * becomes an error that names the step.
 */
#include "agents-plugin/clones/copy/clone_nested/primitives.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace clone_nested {

namespace {

// The '/'-pieces of `text`, empty ones passed over.
template <class F>
void cn_each_piece(std::string_view text, F&& f) {
  // For "a//b/" the pieces are "a", an empty one that is dropped, and "b"; the trailing slash
  // leaves an empty text, which ends the loop.
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    if (!piece.empty()) f(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

// Fills `buf` from `fd` as far as the file goes: a short read is not taken
// for the end of the file. The count read, or the read's error.
ContainResult<std::size_t> cn_read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ContainError::last_error("read"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

// "a/b/c" gives the parents {a, b} and the leaf "c"; a lone "c" has no parents. Dots are refused,
// not resolved, so the walk gets plain names only.
ContainResult<RelParts> normal_components(std::string_view rel) {
  if (rel.starts_with('/')) return std::unexpected(ContainError::unsafe_relpath());
  RelParts parts;
  bool refused = false;
  std::vector<std::string> names;
  cn_each_piece(rel, [&](std::string_view piece) {
    if (piece == "." || piece == "..") refused = true;
    names.emplace_back(piece);
  });
  if (refused || names.empty()) return std::unexpected(ContainError::unsafe_relpath());
  parts.leaf = std::move(names.back());
  names.pop_back();
  parts.parents = std::move(names);
  return parts;
}

// The stack is a copy, so the caller's is untouched. {a, b} with "../c" gives {a, c}; {a} with
// "../../x" fails at the second "..", which would climb above the root.
std::optional<std::vector<std::string>> split_relpath(std::vector<std::string> stack, std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  bool failed = false;
  cn_each_piece(text, [&](std::string_view piece) {
    if (failed || piece == ".") return;
    if (piece == "..") {
      if (stack.empty()) failed = true;
      else stack.pop_back();
      return;
    }
    stack.emplace_back(piece);
  });
  if (failed) return std::nullopt;
  return stack;
}

ContainResult<UniqueFd> open_dir_at(int dir, std::string_view name, bool no_follow) {
  auto c = contained_write::c_name(name);
  if (!c) return std::unexpected(std::move(c.error()));
  // O_NOFOLLOW guards only the last component, so the protection holds for single names; in "a/b"
  // a link at "a" would still be followed. O_DIRECTORY makes a non-directory fail in the open
  // itself.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  const int fd = ::openat(dir, c->c_str(), flags);
  if (fd < 0) return std::unexpected(ContainError::last_error("open directory " + *c));
  return UniqueFd(fd);
}

ContainResult<struct stat> lstat_at(int dir, std::string_view name) {
  auto c = contained_write::c_name(name);
  if (!c) return std::unexpected(std::move(c.error()));
  struct stat st {};
  if (::fstatat(dir, c->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(ContainError::last_error("status of " + *c));
  return st;
}

ContainResult<std::string> read_link_at(int dir, std::string_view name) {
  auto c = contained_write::c_name(name);
  if (!c) return std::unexpected(std::move(c.error()));
  // One byte more than the limit, because readlinkat cuts long text without an error: 1,025 bytes
  // returned mean too long, 1,024 are accepted. It adds no NUL, so the string is built from the
  // count.
  std::array<char, 1025> buf{};
  const ssize_t n = ::readlinkat(dir, c->c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(ContainError::last_error("read link " + *c));
  if (static_cast<std::size_t>(n) > 1024) return std::unexpected(ContainError::io_message("link text too long"));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

ContainResult<UniqueFd> open_regular_at(int dir, std::string_view name) {
  auto c = contained_write::c_name(name);
  if (!c) return std::unexpected(std::move(c.error()));
  UniqueFd fd(::openat(dir, c->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Captured before lstat_at runs, whose own system call could overwrite errno.
    ContainError failure = ContainError::last_error("open " + *c);
    if (const auto st = lstat_at(dir, name); st && S_ISLNK(st->st_mode))
      return std::unexpected(ContainError::symlink_escape());
    return std::unexpected(std::move(failure));
  }
  struct stat st {};
  // The status is taken from the descriptor, so it describes the file actually opened even if the
  // name has been given to another since.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ContainError::last_error("status of " + *c));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ContainError::io_message("source is not a regular file"));
  // O_NONBLOCK was wanted for the open alone; clearing it gives callers an ordinary blocking
  // descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(ContainError::last_error("make blocking " + *c));
  return fd;
}

ContainResult<bool> same_contents(UniqueFd a, UniqueFd b) {
  constexpr std::size_t kPiece = 8192;
  std::array<char, kPiece> left{};
  std::array<char, kPiece> right{};
  for (;;) {
    const auto l = cn_read_full(a.get(), left.data(), kPiece);
    if (!l) return std::unexpected(l.error());
    const auto r = cn_read_full(b.get(), right.data(), kPiece);
    if (!r) return std::unexpected(r.error());
    // cn_read_full stops short only at the end of a file, so different counts mean different
    // lengths. The count is compared first, which keeps memcmp within bytes both sides read.
    if (*l != *r || std::memcmp(left.data(), right.data(), *l) != 0) return false;
    // Two equal files of 20,000 bytes end on a third piece of 3,616. At exactly 8,192 bytes a
    // further round reads 0 from both and ends here.
    if (*l < kPiece) return true;  // both ended here
  }
}

ContainResult<> match_owner(int fd, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ContainError::last_error("status of the file to own"));
  // No fchown when nothing would change. When one is needed and refused, the error makes
  // cn_replace give up the copy instead of leaving a file with another owner.
  if (st.st_uid == uid && st.st_gid == gid) return {};
  if (::fchown(fd, uid, gid) != 0)
    return std::unexpected(ContainError::last_error("change owner to " + std::to_string(uid) + ":" +
                                                    std::to_string(gid)));
  return {};
}

}  // namespace clone_nested
