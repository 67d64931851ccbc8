#include "engine/relays/relay_state.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/relays/call_lock.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/relays/relay_shared.hpp"
#include "names/names.hpp"
#include "runtime/blocking.hpp"

namespace browser_relay {

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Deletion goes to the blocking pool: callers run on io threads.
void remove_on_pool(std::filesystem::path path) {
  if (path.empty()) return;
  (void)runtime::post_blocking([path = std::move(path)] { remove_quietly(path); });
}

}  // namespace

std::string random_uuid_hex() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// ---- Permits ---------------------------------------------------------------------------

BrowserRelay::Permit& BrowserRelay::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (relay_ != nullptr) relay_->in_use_.fetch_sub(1);
    relay_ = std::exchange(other.relay_, nullptr);
  }
  return *this;
}

BrowserRelay::Permit::~Permit() {
  if (relay_ != nullptr) relay_->in_use_.fetch_sub(1);
}

BrowserRelay::BrowserRelay(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), remover_(remove_on_pool) {}

std::optional<BrowserRelay::Permit> BrowserRelay::try_admit() {
  std::size_t in_use = in_use_.load();
  while (in_use < kPermits) {
    if (in_use_.compare_exchange_weak(in_use, in_use + 1)) return Permit(this);
  }
  return std::nullopt;
}

// ---- Tokens ------------------------------------------------------------------------------

std::uint64_t BrowserRelay::mint_token(const std::string& agent, std::string token, std::uint32_t pid,
                                       std::filesystem::path config_file) {
  std::optional<std::filesystem::path> replaced;
  const std::filesystem::path fresh = config_file;
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(tokens_mutex_);
    generation = next_generation_++;
    TokenEntry entry{std::move(token), std::move(config_file), pid, generation};
    auto [it, inserted] = tokens_.try_emplace(agent, std::move(entry));
    if (!inserted) {
      replaced = std::move(it->second.config_file);
      it->second = std::move(entry);
    }
  }
  // A file still named by the new entry is the new child's, never deleted here.
  if (replaced && *replaced != fresh) remove_file(std::move(*replaced));
  enginelog::info("browser_relay_token", fmt::format("agent={} outcome=minted", enginelog::value(agent)));
  return generation;
}

std::optional<std::string> BrowserRelay::token_for_agent(std::string_view agent,
                                                         std::optional<std::uint32_t> pid) const {
  if (!pid) return std::nullopt;
  const std::lock_guard guard(tokens_mutex_);
  const auto it = tokens_.find(std::string(agent));
  if (it == tokens_.end() || it->second.pid != *pid) return std::nullopt;
  return it->second.token;
}

void BrowserRelay::drop_token(const std::string& agent, std::uint64_t generation) {
  std::filesystem::path file;
  {
    const std::lock_guard guard(tokens_mutex_);
    const auto it = tokens_.find(agent);
    if (it == tokens_.end() || it->second.generation != generation) return;
    file = std::move(it->second.config_file);
    tokens_.erase(it);
  }
  remove_file(std::move(file));
  {
    const std::lock_guard guard(drivers_mutex_);
    drivers_.erase(agent);
  }
  enginelog::info("browser_relay_token", fmt::format("agent={} outcome=dropped", enginelog::value(agent)));
}

std::optional<TokenEntry> BrowserRelay::token_entry(std::string_view agent) const {
  const std::lock_guard guard(tokens_mutex_);
  const auto it = tokens_.find(std::string(agent));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// ---- Calls --------------------------------------------------------------------------------

std::pair<std::string, AnswerReceiver> BrowserRelay::register_call(const std::string& agent, const std::string& tool,
                                                                   std::uint64_t conn_id) {
  const std::uint64_t number = next_call_.fetch_add(1);
  std::string call_id = fmt::format("bc-{}-{}", number, random_uuid_hex().substr(0, 8));
  auto answer = std::make_unique<runtime::Watch<std::optional<json::Value>>>(std::nullopt);
  AnswerReceiver receiver = answer->subscribe();
  {
    const std::lock_guard guard(pending_mutex_);
    pending_.insert_or_assign(call_id, PendingCall{agent, tool, conn_id, std::move(answer)});
  }
  return {std::move(call_id), std::move(receiver)};
}

void BrowserRelay::finish_call(const std::string& call_id, bool remember) {
  AnswerSender dropped;
  {
    const std::lock_guard guard(pending_mutex_);
    const auto it = pending_.find(call_id);
    if (it == pending_.end()) return;
    if (remember) {
      const std::lock_guard ring(recent_mutex_);
      recent_.push_back(RecentCall{call_id, it->second.agent, it->second.tool});
      while (recent_.size() > kRecentCalls) recent_.pop_front();
    }
    dropped = std::move(it->second.answer);
    pending_.erase(it);
  }
  // The slot closes here; its waiter (if any) sees no answer.
}

Completion BrowserRelay::complete_call(std::uint64_t conn_id, const std::string& call_id, json::Value response) {
  {
    const std::lock_guard guard(pending_mutex_);
    const auto it = pending_.find(call_id);
    if (it != pending_.end()) {
      if (it->second.conn_id != conn_id) return NotDriver{it->second.agent, it->second.tool};
      // Delivered under the pending lock, so the waiter's own finish_call
      // either comes before (the call is then late) or finds nothing.
      it->second.answer->set(std::optional<json::Value>(std::move(response)));
      pending_.erase(it);
      return Delivered{};
    }
  }
  const std::lock_guard ring(recent_mutex_);
  for (const RecentCall& call : recent_) {
    if (call.call_id == call_id) return Late{call.agent, call.tool};
  }
  return Late{};
}

std::size_t BrowserRelay::pending_count() const {
  const std::lock_guard guard(pending_mutex_);
  return pending_.size();
}

// ---- Call locks and drivers ------------------------------------------------------------------

std::shared_ptr<CallLock> BrowserRelay::call_lock(const std::string& agent) {
  const std::lock_guard guard(locks_mutex_);
  std::shared_ptr<CallLock>& lock = call_locks_[agent];
  if (!lock) lock = CallLock::create();
  return lock;
}

bool BrowserRelay::note_driver(const std::string& agent, std::optional<std::uint64_t> run, std::uint64_t conn_id) {
  const std::lock_guard guard(drivers_mutex_);
  const DriverRecord next{run, conn_id};
  const auto [it, inserted] = drivers_.try_emplace(agent, next);
  if (inserted) return true;
  if (it->second.run == run && it->second.conn_id == conn_id) return false;
  it->second = next;
  return true;
}

std::optional<DriverRecord> BrowserRelay::driver_record(std::string_view agent) const {
  const std::lock_guard guard(drivers_mutex_);
  const auto it = drivers_.find(std::string(agent));
  if (it == drivers_.end()) return std::nullopt;
  return it->second;
}

// ---- Settings ------------------------------------------------------------------------------------

std::chrono::milliseconds BrowserRelay::call_timeout() const {
  const std::lock_guard guard(timeout_mutex_);
  return call_timeout_;
}

void BrowserRelay::set_call_timeout(std::chrono::milliseconds timeout) {
  const std::lock_guard guard(timeout_mutex_);
  call_timeout_ = timeout;
}

ConfigTarget BrowserRelay::config_target() const {
  const std::lock_guard guard(config_mutex_);
  return config_;
}

void BrowserRelay::update_config_target(const std::function<void(ConfigTarget&)>& change) {
  const std::lock_guard guard(config_mutex_);
  change(config_);
}

void BrowserRelay::set_file_remover(FileRemover remover) {
  const std::lock_guard guard(remover_mutex_);
  remover_ = std::move(remover);
}

void BrowserRelay::remove_file(std::filesystem::path path) const {
  if (path.empty()) return;
  FileRemover remover;
  {
    const std::lock_guard guard(remover_mutex_);
    remover = remover_;
  }
  if (remover) remover(std::move(path));
}

// ---- The engine's relay ------------------------------------------------------------------------

std::shared_ptr<BrowserRelay> make_relay() {
  std::chrono::milliseconds timeout = kCallTimeout;
  if (const std::optional<std::string> text = vantory_names::env::var("CORRALD_BROWSER_CALL_TIMEOUT_MS")) {
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc{} && end == text->data() + text->size() && ms >= 1 && ms <= 86'400'000)
      timeout = std::chrono::milliseconds(ms);
  }
  return std::make_shared<BrowserRelay>(timeout);
}

BrowserRelay& relay_of(const server::Shared& shared) { return *shared.relay; }

void record_grant(server::Shared& shared, const std::string& agent, const ChildFacts& child, Grant grant) {
  BrowserRelay& relay = relay_of(shared);
  const std::uint64_t generation = relay.mint_token(agent, std::move(grant.token), child.pid,
                                                    std::move(grant.config_file));
  if (!child.gone) {
    // Nothing tells when this child ends: do not let the token outlive it.
    relay.drop_token(agent, generation);
    return;
  }
  std::weak_ptr<BrowserRelay> weak = shared.relay;
  server::start_token_drop(shared, child.gone, [weak, agent, generation] {
    if (const std::shared_ptr<BrowserRelay> owner = weak.lock()) owner->drop_token(agent, generation);
  });
}

}  // namespace browser_relay
