/*
 * Turns one status reading into a fact per host, then compares those facts with what earlier
 * commits left behind to choose log lines, wakes and whether the page must be told. Within commit,
 * each host's resolved name or alias goes through host_fact, which looks it up among the peers;
 * the later steps work on the collected facts. They read the previous state before overwriting it,
 * so the order of the numbered steps matters. The kick and the poll record have mutexes of their
 * own and serve to end a wait early.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/state.hpp"

#include <fmt/format.h>

#include "kit/utf8.hpp"

namespace tailnet {

namespace {

std::string_view st_kind(const HostReach& fact) {
  if (std::holds_alternative<Online>(fact)) return "online";
  if (std::holds_alternative<Offline>(fact)) return "offline";
  if (std::holds_alternative<NotOnTailnet>(fact)) return "notOnTailnet";
  return "unknown";
}

std::string_view st_path(const HostReach& fact) {
  if (const auto* online = std::get_if<Online>(&fact)) return spelling(online->path);
  return "-";
}

// Matches by address, then by full name, then by first label. The result points into `nodes`, so
// it must not outlive that vector.
const Peer* st_find_node(std::string_view target, const std::vector<Peer>& nodes) {
  std::string_view t = kit::trim_white_space(target);
  if (t.starts_with('[')) t.remove_prefix(1);
  if (t.ends_with(']')) t.remove_suffix(1);
  if (const auto ip = parse_ip(t)) {
    for (const Peer& node : nodes)
      for (const IpAddress& a : node.addresses)
        if (a == *ip) return &node;
    // A target that parses as an address is settled by addresses alone and never falls through to
    // the name rules.
    return nullptr;
  }
  const auto name = normalise_name(t);
  if (!name) return nullptr;
  for (const Peer& node : nodes)
    if (node.dns_name == *name) return &node;
  // A dotted name has to match in full: "work.example" does not find "work.example.com", while
  // "work" does.
  if (name->find('.') != std::string::npos) return nullptr;
  for (const Peer& node : nodes) {
    if (!node.dns_name) continue;
    const std::string_view dns = *node.dns_name;
    if (dns.substr(0, dns.find('.')) == *name) return &node;
  }
  return nullptr;
}

}  // namespace

void RefreshKick::kick() {
  {
    std::lock_guard lock(mutex_);
    kicked_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on it. Setting the flag
  // under the mutex keeps a kick from slipping in between the waiter's check and its sleep.
  changed_.notify_all();
}

bool RefreshKick::wait_until(Instant deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [this] { return kicked_; });
  // The flag decides the result, not how the wait ended, so a kick that coincides with the
  // deadline or a stop still counts. Several kicks before one wait merge into one.
  const bool was = kicked_;
  kicked_ = false;
  return was;
}

void StatePolls::note(Instant now, std::chrono::milliseconds quiet) {
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    // The gap is measured from the previous poll, not the previous kick: with 15 s of quiet, polls
    // every 5 s kick only at the first.
    kick = !last_ || now - *last_ >= quiet;
    last_ = now;
  }
  if (kick) kick_.kick();
}

std::optional<Instant> StatePolls::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

HostReach host_fact(std::string_view target, const std::optional<std::vector<Peer>>& nodes, bool matched_before,
                    bool* matched) {
  *matched = false;
  // No list differs from an empty one: an unmatched tailnet address is Unknown without a list, but
  // Offline when a list lacks it.
  if (!nodes) {
    if (matched_before || is_tailnet_address(target)) return Unknown{};
    return NotOnTailnet{};
  }
  const Peer* node = st_find_node(target, *nodes);
  if (!node) {
    if (is_tailnet_address(target)) return Offline{};
    return NotOnTailnet{};
  }
  *matched = true;
  if (!node->online) return Offline{node->last_seen_ms};
  if (!node->cur_addr.empty()) return Online{ReachPath::direct};
  // A relay counts only while the node is active; an inactive node with a relay name is idle.
  if (node->active && (!node->relay.empty() || !node->peer_relay.empty())) return Online{ReachPath::relay};
  return Online{ReachPath::idle};
}

std::optional<TailnetSnapshot> TailnetState::fresh(Instant now, std::chrono::milliseconds within) const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  if (now < current_->at || now - current_->at < within) return current_->snapshot;
  return std::nullopt;
}

std::map<std::string, std::string> TailnetState::resolved_names() const {
  std::lock_guard lock(mutex_);
  return resolved_names_;
}

CommitResult TailnetState::commit(Instant now, const std::vector<HostEntry>& hosts,
                                  std::map<std::string, std::string> resolved, const StatusReading& reading,
                                  std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  CommitResult out;

  // 1. the read failure, logged once per distinct reason
  if (const auto* failed = std::get_if<ReadFailed>(&reading)) {
    if (last_read_failure_ != failed->reason) {
      out.log_lines.push_back(fmt::format("[vantory] WARN tailnet.read outcome={}", failed->reason));
      last_read_failure_ = failed->reason;
    }
  } else {
    // Any other reading, NotInstalled included, resets the reason, so the same failure is logged
    // again afterwards.
    last_read_failure_.reset();
  }

  TailnetSnapshot& snap = out.snapshot;
  snap.read_at_ms = now_ms;
  const std::optional<std::vector<Peer>> no_nodes;
  const std::optional<std::vector<Peer>>* nodes = &no_nodes;
  if (std::holds_alternative<NotInstalled>(reading)) {
    snap.self.state = SelfState::not_installed;
  } else if (const auto* parsed = std::get_if<ParsedStatus>(&reading)) {
    snap.self = parsed->self;
    nodes = &parsed->nodes;
  } else {
    snap.self.state = SelfState::unknown;
  }

  // 2. one fact per host
  for (const HostEntry& host : hosts) {
    const auto name = resolved.find(host.alias);
    // This view may point into `resolved`, which is why that map is moved away only after the
    // loop.
    const std::string_view target = name != resolved.end() ? std::string_view(name->second) : host.alias;
    bool matched = false;
    HostReach fact = host_fact(target, *nodes, ever_matched_.contains(host.id), &matched);
    // A later miss does not remove the id; only the host's removal does.
    if (matched) ever_matched_.insert(host.id);
    snap.hosts.insert_or_assign(host.id, std::move(fact));
  }

  // 3. forget removed hosts
  std::erase_if(ever_matched_, [&](const std::string& id) { return !snap.hosts.contains(id); });
  std::erase_if(logged_facts_, [&](const auto& entry) { return !snap.hosts.contains(entry.first); });
  resolved_names_ = std::move(resolved);

  // 4. this computer's line
  const SelfLine self_line{snap.self.state, snap.self.key_expired, snap.self.key_expires_in_days};
  if (logged_self_ != self_line) {
    out.log_lines.push_back(fmt::format(
        "[vantory] INFO tailnet.self state={} key_expires_in_days={} key_expired={}", spelling(snap.self.state),
        snap.self.key_expires_in_days ? fmt::to_string(*snap.self.key_expires_in_days) : std::string("none"),
        snap.self.key_expired));
    logged_self_ = self_line;
  }

  // 5. each host's line when its words changed
  for (const auto& [id, fact] : snap.hosts) {
    std::pair<std::string, std::string> words{std::string(st_kind(fact)), std::string(st_path(fact))};
    const auto logged = logged_facts_.find(id);
    if (logged != logged_facts_.end() && logged->second == words) continue;
    out.log_lines.push_back(
        fmt::format("[vantory] INFO host.tailnet host_id={} kind={} path={}", id, words.first, words.second));
    logged_facts_.insert_or_assign(id, std::move(words));
  }

  // 6. whom to wake
  if (current_) {
    // current_ still holds the previous commit here, as step 8 replaces it. On the first commit
    // there is nothing to compare, so nobody is woken.
    const SelfStatus& before = current_->snapshot.self;
    std::optional<std::string_view> common;
    if (before.state != SelfState::running && snap.self.state == SelfState::running)
      common = "tailscaleRunning";
    else if (before.key_expired && !snap.self.key_expired)
      common = "keyRenewed";
    out.wake = wake_reasons(snap.hosts, current_->snapshot.hosts, common);
  }

  // 7. whether the page must hear of it
  out.changed = !emitted_ || !emitted_->same_facts(snap);
  if (out.changed) emitted_ = snap;

  // 8. the new current snapshot
  current_ = Current{snap, now};
  return out;
}

}  // namespace tailnet
