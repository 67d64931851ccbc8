/*
 * Finds or makes a directory that only this user can write into. private_fallback_dir joins a
 * plain name to the temporary directory and hands the path to private_dir_at, which takes an
 * existing entry if unfit has nothing against it and makes one if the name is free. An existing
 * entry that does not pass is reported and left unchanged.
 */
#include "kit/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "kit/posix_file.hpp"

namespace kit {

namespace {

DirError refuse(const std::filesystem::path& dir, std::string_view why, std::optional<IoError> cause = std::nullopt,
                std::string_view what = "fallback dir") {
  return DirError{fmt::format("refuse {} {}: {}", what, dir.string(), why), std::move(cause)};
}

// Whether what lstat found may be used; the reason against it otherwise.
std::optional<std::string> unfit(const struct stat& st) {
  // A link shows up here only because the caller used lstat; stat would describe its target.
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
  // 0755 passes, since others may only read; 0770 has the group's write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("mode {:o} lets others write", st.st_mode & 07777);
  return std::nullopt;
}

}  // namespace

DirResult<std::filesystem::path> private_fallback_dir(std::string_view name) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const std::filesystem::path dir = tmp / std::string(name);
  // An empty name or "." would mean the temporary directory itself, and ".." its parent.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(refuse(dir, "not a plain name"));
  }
  return private_dir_at(dir);
}

DirResult<std::filesystem::path> private_dir_at(const std::filesystem::path& dir, std::string_view what) {
  // The lambda hides the function of the same name, hence the qualified call inside.
  const auto refuse = [&](std::string_view why, std::optional<IoError> cause = std::nullopt) {
    return std::unexpected(kit::refuse(dir, why, std::move(cause), what));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto why = unfit(st)) return refuse(*why);
    return dir;
  }
  if (errno != ENOENT) return refuse("cannot inspect it", last_error("lstat " + dir.string()));
  // mkdir never follows a link planted at the name; EEXIST means someone was faster.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return refuse("cannot create it", last_error("create directory " + dir.string()));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return refuse("cannot open it", last_error("open " + dir.string()));
  // The umask may have taken the owner's bits too; the directory is the user's alone either way.
  if (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0) {
    return refuse("cannot set its mode", last_error("chmod " + dir.string()));
  }
  // The entry opened may not be the one just made, so owner and mode are checked on the
  // descriptor.
  if (auto why = unfit(st)) return refuse(*why);
  return dir;
}

}  // namespace kit
