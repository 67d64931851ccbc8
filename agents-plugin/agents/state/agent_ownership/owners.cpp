/*
 * Decides whether this instance may use an agent by trying an exclusive flock on the agent's file
 * in the owners directory. The registry maps an agent id to a Claim, which either holds the locked
 * descriptor or, with fd_ at -1, records that the agent is delegated to the engine. decide_claim
 * adds the entries, pins keep release and hand_to_engine away from them, and a Claim that goes
 * away unlocks and closes its file. An OwnershipLease gives its pins back through its destructor,
 * refused or closed. mutex_ guards the registry, label_mutex_ only the engine label.
 */
#include "agents-plugin/agents/state/agent_ownership/owners.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/owners/claims.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"

namespace agent_ownership {

namespace {

// What this instance writes into the owner files it holds.
constexpr std::string_view kAoHolderText = "Vantory";

std::string ao_agent(std::string_view agent) { return enginelog::value(agent); }

void ao_unavailable(std::string_view agent, std::string_view reason, std::string_view kind) {
  applog::warn("agent.owner",
               fmt::format("claim_unavailable agent={} reason={} kind={}", ao_agent(agent), reason, kind));
}


// Best effort: the lock is what counts, the text only names the holder. A
// file that already holds exactly the text is left as it is: truncating a
// file to nothing and writing it again makes the file system flush it on
// close, which costs more than the rest of the claim.
void ao_write_holder(int fd) {
  // One byte more than the text, so that a longer file never compares equal.
  char now[kAoHolderText.size() + 1];
  ssize_t n = 0;
  while ((n = ::pread(fd, now, sizeof now, 0)) < 0 && errno == EINTR) {
  }
  // The text has 7 bytes and the buffer 8: a file with "Vantory2" reads as 8 bytes and is
  // rewritten, one with exactly "Vantory" is kept.
  if (n == static_cast<ssize_t>(kAoHolderText.size()) &&
      std::string_view(now, kAoHolderText.size()) == kAoHolderText) {
    return;
  }
  while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
  (void)::lseek(fd, 0, SEEK_SET);
  std::string_view rest = kAoHolderText;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    // A short write is carried on with the remaining bytes.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns 0 or the error number. LOCK_NB makes a lock held elsewhere come back as EWOULDBLOCK
// instead of waiting, which matters because the caller holds the registry mutex.
int ao_try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

// ---- Claim ------------------------------------------------------------------

Claim::Claim(Claim&& other) noexcept
    : agent_(std::move(other.agent_)),
      fd_(std::exchange(other.fd_, -1)),
      pins_(other.pins_),
      undriven_(other.undriven_),
      live_(std::exchange(other.live_, false)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is released first, or its descriptor and lock would leak; the
    // self-check above keeps a claim from dropping itself.
    drop();
    agent_ = std::move(other.agent_);
    fd_ = std::exchange(other.fd_, -1);
    pins_ = other.pins_;
    undriven_ = other.undriven_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

Claim::~Claim() { drop(); }

void Claim::drop() noexcept {
  // Moved-from claims are not live, so the release is done and logged once per claim.
  if (!live_) return;
  live_ = false;
  // Unlocking explicitly frees the lock even if a duplicate of the descriptor is still open
  // somewhere; close alone would not.
  if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  applog::info("agent.owner", "released agent=" + ao_agent(agent_));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Claim::pin() {
  // Stops at the maximum, since wrapping to 0 would make a claim in use look unpinned.
  if (pins_ != std::numeric_limits<std::uint32_t>::max()) ++pins_;
}

void Claim::unpin() {
  if (pins_ != 0) --pins_;
}

void Claim::take_file(int fd) {
  // Handing in the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// The claim stays live with fd_ at -1, so its registry entry remains and now counts as delegated.
void Claim::hand_off() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  (void)::flock(fd, LOCK_UN);
  applog::info("agent.owner", "handed agent=" + ao_agent(agent_) + " to=engine");
  ::close(fd);
}

// ---- outcomes ---------------------------------------------------------------

std::string owned_elsewhere_error(const std::optional<std::string>& holder) {
  if (!holder) return "agentOwnedElsewhere";
  return "agentOwnedElsewhere:" + *holder;
}

std::optional<std::string> claim_outcome_error(const ClaimOutcome& outcome) {
  if (std::holds_alternative<Claimed>(outcome)) return std::nullopt;
  if (std::holds_alternative<Unavailable>(outcome)) return std::string("ownershipUnavailable");
  // Whatever is neither Claimed nor Unavailable is taken as Refused; std::get would throw for
  // another alternative.
  return owned_elsewhere_error(std::get<Refused>(outcome).holder);
}

// ---- Owners -----------------------------------------------------------------

ClaimOutcome Owners::claim(const kit::AppHandle& app, std::string_view agent) {
  // The directory is looked up before the registry mutex is taken; a failure travels on as text
  // and becomes Unavailable in decide_claim.
  OwnersDir dir = [&]() -> OwnersDir {
    auto resolved = workspace_lock::owners_dir(app);
    if (!resolved) return std::unexpected(resolved.error().text());
    return *resolved;
  }();
  return decide_claim(dir, agent, ClaimMode::Own);
}

// The mutex is held from the lookup to the insertion, so two threads cannot both decide for the
// same agent. An Unavailable result leaves a delegated entry as it was.
ClaimOutcome Owners::decide_claim(const OwnersDir& dir, std::string_view agent, ClaimMode mode) {
  std::lock_guard lock(mutex_);
  auto existing = claims_.find(agent);
  // A file already held answers for every mode, without touching the directory.
  if (existing != claims_.end() && existing->second.held()) return Claimed{};
  const bool delegated = existing != claims_.end();
  // Keep follows the present state: a delegated entry stays with the engine, and an agent without
  // an entry is claimed for this instance.
  const ClaimMode effective = mode == ClaimMode::Keep ? (delegated ? ClaimMode::Engine : ClaimMode::Own) : mode;

  // The id names a file of the owners directory: one that could leave it, or
  // that a NUL would cut short, never reaches the file system.
  if (!owners::valid_agent_id(agent)) {
    ao_unavailable(agent, "open", kit::kind_name(kit::IoKind::InvalidInput));
    return Unavailable{};
  }

  if (!dir) {
    // The directory's error is a text of its own, with no I/O error in it.
    const ErrorCause cause = nullptr;
    ao_unavailable(agent, "no-path", io_error_kind_name({&cause, 1}));
    return Unavailable{};
  }
  if (auto made = kit::make_dirs(*dir, 0777); !made) {
    const ErrorCause cause = &made.error();
    ao_unavailable(agent, "no-path", io_error_kind_name({&cause, 1}));
    return Unavailable{};
  }

  // No link is followed and only a regular file is used: the file is
  // truncated and written once locked. Close-on-exec, so that no child keeps
  // the lock after the claim is given back.
  const std::filesystem::path path = *dir / (std::string(agent) + ".lock");
  kit::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (file.get() < 0) {
    ao_unavailable(agent, "open", kit::kind_name(kit::full_kind_of_errno(errno)));
    return Unavailable{};
  }
  struct stat st {};
  // The check is made on the open descriptor, so it covers the very file that is locked and
  // written below.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ao_unavailable(agent, "open", kit::kind_name(kit::IoKind::InvalidInput));
    return Unavailable{};
  }

  const int err = ao_try_lock(file.get());
  if (err == 0) {
    // In Engine mode the lock only tests whether the file is free; it is given back at once, and
    // the entry is recorded without a descriptor.
    if (effective == ClaimMode::Engine) {
      (void)::flock(file.get(), LOCK_UN);
      if (!delegated) {
        applog::info("agent.owner", fmt::format("delegated agent={} to=engine reason=free", ao_agent(agent)));
        claims_.emplace(std::string(agent), Claim(std::string(agent), -1));
      }
      return Claimed{};
    }
    ao_write_holder(file.get());
    applog::info("agent.owner", fmt::format("claimed agent={} by={}", ao_agent(agent), enginelog::value(flavor_)));
    // A delegated entry takes the file in place, which keeps its pins; emplace would do nothing
    // for a key that exists.
    if (delegated) {
      existing->second.take_file(file.release());
    } else {
      claims_.emplace(std::string(agent), Claim(std::string(agent), file.release()));
    }
    return Claimed{};
  }
  // EWOULDBLOCK alone means that someone else holds the lock; other errors say nothing about an
  // owner.
  if (err != EWOULDBLOCK) {
    ao_unavailable(agent, "lock", kit::kind_name(kit::full_kind_of_errno(err)));
    return Unavailable{};
  }

  std::optional<std::string> holder = owners::read_holder(file.get());
  bool engine_holds = false;
  {
    std::lock_guard label(label_mutex_);
    // Both the holder and the label must be known, so without a label a file locked elsewhere is
    // refused.
    engine_holds = holder && engine_label_ && *holder == *engine_label_;
  }
  if (engine_holds) {
    // Deciding again for a delegated agent succeeds without a second log line.
    if (!delegated) {
      applog::info("agent.owner", fmt::format("delegated agent={} to=engine", ao_agent(agent)));
      claims_.emplace(std::string(agent), Claim(std::string(agent), -1));
    }
    return Claimed{};
  }
  applog::info("agent.owner", fmt::format("refused agent={} held_by={}", ao_agent(agent),
                                          holder ? enginelog::value(*holder) : std::string("unknown")));
  // A pinned entry survives the refusal, because its users still have to give their pins back.
  if (delegated && existing->second.pins() == 0) claims_.erase(existing);  // dropped here, under the mutex
  return Refused{std::move(holder)};
}

bool Owners::holds(std::string_view agent) const {
  std::lock_guard lock(mutex_);
  return claims_.find(agent) != claims_.end();
}

bool Owners::holds_file(std::string_view agent) const {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(agent);
  return it != claims_.end() && it->second.held();
}

std::optional<std::uint32_t> Owners::pins(std::string_view agent) const {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(agent);
  if (it == claims_.end()) return std::nullopt;
  return it->second.pins();
}

bool Owners::pin(std::string_view agent) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(agent);
  if (it == claims_.end()) return false;
  it->second.pin();
  return true;
}

void Owners::unpin(std::string_view agent) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(agent);
  if (it != claims_.end()) it->second.unpin();
}

// The caller holds mutex_ and has checked that the entry exists. Moving the claim out lets the
// caller drop it after unlocking, and the erased remnant releases nothing.
std::optional<Claim> Owners::take(std::string_view agent) {
  auto it = claims_.find(agent);
  std::optional<Claim> out(std::move(it->second));
  claims_.erase(it);
  return out;
}

bool Owners::unpin_release(std::string_view agent) {
  std::optional<Claim> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(agent);
    if (it == claims_.end()) return false;
    // With 2 pins one is taken off and the answer is false; with 1 or 0 the whole claim goes and
    // the answer is true.
    if (it->second.pins() > 1) {
      it->second.unpin();
      return false;
    }
    gone = take(agent);
  }
  return true;  // `gone` is dropped here, after the registry mutex
}

bool Owners::release(std::string_view agent) {
  std::optional<Claim> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(agent);
    if (it == claims_.end() || it->second.pins() > 0) return false;
    gone = take(agent);
  }
  return true;
}

// Each call counts as one round: a pinned or driven claim starts again at 0, another gains one.
// With a limit of 3, a claim at 2 reaches 3 and is released. The driven callback runs under
// mutex_.
std::vector<std::string> Owners::release_undriven(const std::function<bool(const std::string&)>& driven,
                                                  std::uint32_t limit) {
  // Filled under the mutex but destroyed at return, so unlocking, logging and closing happen
  // outside it.
  std::vector<Claim> gone;
  std::vector<std::string> released;
  {
    std::lock_guard lock(mutex_);
    for (auto it = claims_.begin(); it != claims_.end();) {
      Claim& claim = it->second;
      if (claim.pins() != 0 || driven(it->first)) {
        claim.set_undriven(0);
      } else if (claim.undriven() != std::numeric_limits<std::uint32_t>::max()) {
        claim.set_undriven(claim.undriven() + 1);
      }
      if (claim.undriven() >= limit) {
        released.push_back(it->first);
        gone.push_back(std::move(claim));
        it = claims_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return released;
}

bool Owners::hand_to_engine(std::string_view agent) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(agent);
  if (it == claims_.end() || it->second.pins() > 0 || !it->second.held()) return false;
  it->second.hand_off();
  return true;
}

// The label has its own mutex, so setting it need not wait for a decision busy with files under
// mutex_.
void Owners::set_engine_label(std::optional<std::string> label) {
  std::lock_guard lock(label_mutex_);
  engine_label_ = std::move(label);
}

std::optional<std::string> Owners::engine_label() const {
  std::lock_guard lock(label_mutex_);
  return engine_label_;
}

// ---- OwnershipLease ---------------------------------------------------------

OwnershipLease::OwnershipLease(OwnershipLease&& other) noexcept
    : pinned(std::move(other.pinned)), claimed(std::move(other.claimed)), owners_(std::exchange(other.owners_, nullptr)) {}

OwnershipLease::~OwnershipLease() {
  if (!owners_) return;
  // Gives back the pins only; the claims themselves stay in the registry.
  for (const std::string& id : pinned) owners_->unpin(id);
}

void OwnershipLease::refused() && {
  // Taking the pointer out keeps the destructor from unpinning a second time.
  Owners* owners = std::exchange(owners_, nullptr);
  if (!owners) return;
  for (const std::string& id : pinned) {
    // With a and b pinned but only a in claimed, b just loses its pin, while a is released if that
    // pin was its last.
    const bool ours = std::find(claimed.begin(), claimed.end(), id) != claimed.end();
    if (!ours) {
      owners->unpin(id);
    } else if (owners->unpin_release(id)) {
      applog::info("agent.owner", fmt::format("released agent={} reason=refused", ao_agent(id)));
    }
  }
  // Catches claimed ids that were not pinned; release leaves absent or still pinned ones alone.
  for (const std::string& id : claimed) owners->release(id);
}

void OwnershipLease::closed() && {
  Owners* owners = std::exchange(owners_, nullptr);
  if (!owners) return;
  // Unlike refused, this releases each agent whose last pin goes, whether or not it is in claimed.
  for (const std::string& id : pinned) {
    if (owners->unpin_release(id)) {
      applog::info("agent.owner", fmt::format("released agent={} reason=closed", ao_agent(id)));
    }
  }
}

}  // namespace agent_ownership
