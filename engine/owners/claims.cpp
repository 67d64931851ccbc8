#include "engine/owners/claims.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/dirs/family.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"
#include "kit/utf8.hpp"

namespace owners {

namespace {

// A holder text is a short name; a lock file larger than this is not read.
constexpr std::size_t kMaxHolderBytes = 65'536;

// The engine directory split as base / "engines" / family name, lexically.
struct EngineDirParts {
  std::filesystem::path base;
};

std::optional<EngineDirParts> split_engine_dir(const std::filesystem::path& engine_dir) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : engine_dir) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  const auto name = engine::last_plain_name(engine_dir);
  if (!name || parts.back() != *name) return std::nullopt;
  if (parts[parts.size() - 2] != "engines") return std::nullopt;
  if (!engine::EngineFamily::from_dir_name(engine_dir)) return std::nullopt;

  // What stands before "engines" is the base; a relative "engines/<name>" has
  // the empty base, so the owners directory is relative too.
  std::filesystem::path base;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) base /= parts[i];
  return EngineDirParts{std::move(base)};
}

void log_unavailable(std::string_view agent_id, std::string_view reason, int err) {
  enginelog::warn("owner_claim", fmt::format("agent={} outcome=unavailable reason={} kind={}",
                                             enginelog::value(agent_id), reason,
                                             kit::kind_name(kit::kind_of_errno(err))));
}


// Best effort: a failed write leaves an empty or stale holder text, which
// other owners then report as unknown; the lock alone decides.
void write_holder(int fd, std::string_view holder) {
  if (::ftruncate(fd, 0) != 0) return;
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  while (!holder.empty()) {
    const ssize_t n = ::write(fd, holder.data(), holder.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    holder.remove_prefix(static_cast<std::size_t>(n));
  }
}

int lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> read_holder(int fd) {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
    if (text.size() > kMaxHolderBytes) return std::nullopt;
  }
  if (!kit::valid_utf8(text)) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  return text.substr(begin, end - begin);
}

std::optional<std::filesystem::path> owners_dir(const std::filesystem::path& engine_dir) {
  auto parts = split_engine_dir(engine_dir);
  if (!parts) return std::nullopt;
  return parts->base / "runtime" / "owners";
}

std::optional<std::string> engine_label(const std::filesystem::path& engine_dir) {
  const auto name = engine::last_plain_name(engine_dir);
  if (!name || name->empty() || !kit::valid_utf8(*name)) return std::nullopt;
  return "Vantory engine (" + *name + ")";
}

bool valid_agent_id(std::string_view agent_id) {
  if (agent_id.empty() || agent_id == "." || agent_id == "..") return false;
  return agent_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<Claims> Claims::create(const std::filesystem::path& engine_dir) {
  auto parts = split_engine_dir(engine_dir);
  if (!parts) return std::nullopt;
  // from_dir_name has already required the name to be valid UTF-8.
  auto label = engine_label(engine_dir);
  if (!label) return std::nullopt;
  return Claims(parts->base / "runtime" / "owners", std::move(*label));
}

Claims::Claims(Claims&& other) noexcept : dir_(std::move(other.dir_)), label_(std::move(other.label_)) {
  std::lock_guard lock(other.mutex_);
  held_ = std::move(other.held_);
  other.held_.clear();
}

Claims& Claims::operator=(Claims&& other) noexcept {
  if (this != &other) {
    close_all();
    std::scoped_lock lock(mutex_, other.mutex_);
    dir_ = std::move(other.dir_);
    label_ = std::move(other.label_);
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

Claims::~Claims() { close_all(); }

void Claims::close_all() {
  std::map<std::string, int, std::less<>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& [agent, fd] : held) close_lock(fd);
}

void Claims::unlock(int fd) { (void)::flock(fd, LOCK_UN); }

void Claims::close_lock(int fd) {
  if (fd < 0) return;
  // Closing the last descriptor drops the lock too; the unlock only makes
  // that independent of descriptors a fork may still share for a moment.
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

Claim Claims::claim(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  if (held_.contains(agent_id)) return Held{};
  if (!valid_agent_id(agent_id)) return Unavailable{};

  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    log_unavailable(agent_id, "dir", ec.value());
    return Unavailable{};
  }

  // No symbolic link is followed and nothing but a regular file is used: the
  // file is truncated and written once locked. Close-on-exec, or a child
  // process would keep the lock after the claim is given back.
  const std::filesystem::path path = dir_ / (std::string(agent_id) + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    log_unavailable(agent_id, "open", errno);
    return Unavailable{};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    log_unavailable(agent_id, "open", EINVAL);
    return Unavailable{};
  }

  const int err = lock_exclusive(fd);
  if (err == 0) {
    write_holder(fd, label_);
    held_.emplace(std::string(agent_id), fd);
    return Held{};
  }
  if (err == EWOULDBLOCK) {
    Refused refused{read_holder(fd)};
    ::close(fd);
    return refused;
  }
  ::close(fd);
  log_unavailable(agent_id, "lock", err);
  return Unavailable{};
}

std::vector<std::string> Claims::held() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(held_.size());
  for (const auto& [agent, fd] : held_) out.push_back(agent);
  return out;
}

}  // namespace owners
