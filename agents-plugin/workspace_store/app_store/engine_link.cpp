/*
 * Links the store to an engine over StoreConn connections: request ids, reply matching, a
 * one-connection cache, and a reconnecting follow loop. snapshot, apply and migrate each make a
 * fresh id, pass through request, which reuses the cached connection or attaches a new one, and
 * translate the reply or its error into their own result type. Error details travel as key=value
 * words in the message text, which the small word helpers pick apart. follow runs on its own
 * thread with its own connection and shares only a FollowStop with its owner. The mutexes guard
 * ownership hand-overs and the pinned id; no send, read or connect happens under them.
 */
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <boost/json/serialize.hpp>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "engine/store_core/codec.hpp"
#include "kit/utf8.hpp"

namespace store::engine_backend {

namespace {
using Clock = std::chrono::steady_clock;

bool el_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Calls f with each run of non-space characters, in order, until f returns true. The words are
// views into text, so a callback that keeps one needs text to outlive it or must copy it.
template <class F>
void el_each_word(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && el_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !el_space(text[j])) ++j;
    // With trailing spaces the last round finds j == i, which is no word, so f does not see an
    // empty one.
    if (j > i && f(text.substr(i, j - i))) return;
    i = j;
  }
}

}  // namespace

std::string first_word(std::string_view text, std::string_view empty) {
  std::string out;
  el_each_word(text, [&](std::string_view w) {
    out = std::string(w);
    return true;
  });
  return out.empty() ? std::string(empty) : out;
}

// Defined here rather than in the header, so the destructor of WsLink is defaulted in this file,
// where unique_ptr can see the complete type.
struct WsLink::Cached {
  std::unique_ptr<StoreConn> conn;
  LinkEndpoint endpoint;
};

// The flag is set before the lock is taken, and follow checks it again under the same lock before
// publishing a socket. Whichever side locks first, either this call finds the socket or follow
// sees the flag, so no connection slips through and blocks on.
void FollowStop::request_stop() {
  stop.store(true, std::memory_order_release);
  std::lock_guard lock(slot_mutex);
  // Closing the duplicate alone would not wake a reader, because the connection's own descriptor
  // keeps the socket open; shutdown acts on the socket both share. Setting -1 afterwards makes a
  // second call harmless and keeps Attached from closing the number again.
  if (socket >= 0) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    socket = -1;
  }
}

std::string new_request_id() {
  // One generator per thread, so concurrent requests need no lock here.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Sets the UUID version in the high nibble of byte 6 and the variant in the top two bits of byte
  // 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "store-";
  for (auto c : b) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 0xF]);
  }
  return id;
}

// Reads the number from the first word starting with "current=", so "revision mismatch current=42"
// gives 42. Later words are not tried when the first one is malformed; the result is then empty.
std::optional<std::uint64_t> current_revision_of(std::string_view message) {
  std::optional<std::string_view> found;
  el_each_word(message, [&](std::string_view w) {
    if (w.starts_with("current=")) {
      found = w.substr(8);
      return true;
    }
    return false;
  });
  if (!found) return std::nullopt;
  std::string_view digits = *found;
  // One leading plus is accepted: "+7" reads as 7, while "+" alone and "++7" give nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX; the digit 6 lowers the
    // bound to 1844674407370955160 and is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A word that is only the prefix counts as found: "reason=" yields an empty string, not the
// missing text.
std::string word_value(std::string_view message, std::string_view prefix, std::string_view missing) {
  std::optional<std::string> found;
  el_each_word(message, [&](std::string_view w) {
    if (w.starts_with(prefix)) {
      found = std::string(w.substr(prefix.size()));
      return true;
    }
    return false;
  });
  return found ? *found : std::string(missing);
}

bool has_word_prefix(std::string_view message, std::string_view prefix) {
  bool found = false;
  el_each_word(message, [&](std::string_view w) { return found = w.starts_with(prefix); });
  return found;
}

std::expected<protocol::ServerMsg, ReplyFailure> await_reply(StoreConn& conn, const protocol::ClientMsg& msg,
                                                             std::string_view request_id,
                                                             std::chrono::milliseconds limit) {
  // Only a failed send sets the sending flag; request relies on it to decide whether repeating the
  // message is allowed.
  if (auto sent = conn.send(msg); !sent) return std::unexpected(ReplyFailure{"sendFailed err=" + sent.error(), true});
  const std::string marker = "requestId=" + std::string(request_id);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto frame = conn.read(deadline);
    if (!frame) return std::unexpected(ReplyFailure{frame.error(), false});
    // An empty read is not an end: the loop goes on until the deadline, which is fixed once for
    // the whole wait, so unrelated frames cannot extend it.
    if (!*frame) continue;
    protocol::ServerMsg& m = (*frame)->msg;
    if (auto* s = std::get_if<protocol::StoreState>(&m); s && s->request_id == request_id) return std::move(m);
    if (auto* a = std::get_if<protocol::StoreApplied>(&m); a && a->request_id == request_id) return std::move(m);
    if (auto* e = std::get_if<protocol::Error>(&m); e && e->message.find(marker) != std::string::npos)
      return std::move(m);
  }
  return std::unexpected(ReplyFailure{"timedOut", false});
}

WsLink::WsLink(EndpointFn endpoint, LinkLimits limits) : endpoint_(std::move(endpoint)), limits_(limits) {}
WsLink::~WsLink() = default;

std::shared_ptr<WsLink> WsLink::for_host(LinkEndpoint endpoint, LinkLimits limits) {
  return std::make_shared<WsLink>([endpoint] { return std::optional<LinkEndpoint>(endpoint); }, limits);
}

// The connection is moved out under the lock and destroyed when old goes out of scope, after the
// lock is released, so closing it does not hold up other threads.
void WsLink::drop_cached() {
  std::unique_ptr<Cached> old;
  {
    std::lock_guard lock(cache_mutex_);
    old = std::move(cache_);
  }
}

// Returns a connection only after its welcome has arrived, names the store feature and passes the
// pin. Each other exit destroys the connection. The reply limit starts once the opener has
// returned, so connect time comes on top.
std::expected<std::unique_ptr<StoreConn>, std::string> WsLink::attach(const LinkEndpoint& endpoint) {
  if (!limits_.open) return std::unexpected(std::string("connectFailed err=no engine connection"));
  auto opened = limits_.open(endpoint);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<StoreConn> conn = std::move(*opened);
  const auto deadline = Clock::now() + limits_.reply;
  while (Clock::now() < deadline) {
    auto frame = conn->read(deadline);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) continue;
    auto* welcome = std::get_if<protocol::Welcome>(&(*frame)->msg);
    if (welcome == nullptr) continue;
    if (!offers_engine_store(welcome->features)) return std::unexpected(std::string("engineWithoutStore"));
    if (limits_.pin) {
      if (auto refused = pin_engine_id(*limits_.pin, welcome->engine_id)) return std::unexpected(std::move(*refused));
    }
    return conn;
  }
  return std::unexpected(std::string("timedOut"));
}

std::optional<std::string> pin_engine_id(EnginePin& pin, std::optional<std::string_view> engine_id) {
  if (!engine_id) return std::nullopt;
  // Check and first assignment happen under one lock, so of two links attaching at the same time
  // only one sets the pin and the other is compared with it.
  std::lock_guard lock(pin.mutex);
  if (!pin.id) {
    pin.id = std::string(*engine_id);
    return std::nullopt;
  }
  if (*pin.id == *engine_id) return std::nullopt;
  return std::string("engineReplaced");
}

// Keeps the first connection offered. When two requests overlap, the second finds the cache empty
// and opens its own; whichever finishes later closes its connection here, outside the lock.
void WsLink::park(std::unique_ptr<StoreConn> conn, LinkEndpoint endpoint) {
  {
    std::lock_guard lock(cache_mutex_);
    if (!cache_) {
      cache_ = std::make_unique<Cached>(Cached{std::move(conn), std::move(endpoint)});
      return;
    }
  }
  conn->close_frame();
}

std::expected<protocol::ServerMsg, std::string> WsLink::request(const protocol::ClientMsg& msg,
                                                                std::string_view request_id) {
  auto endpoint = endpoint_ ? endpoint_() : std::nullopt;
  if (!endpoint) return std::unexpected(std::string("engineUnknown"));
  std::unique_ptr<Cached> cached;
  {
    std::lock_guard lock(cache_mutex_);
    // Taking the connection out of the cache gives this thread sole use of it. It goes back only
    // after a matched reply, so a connection with an answer still outstanding is not reused.
    cached = std::move(cache_);
  }
  // The comparison covers the token as well as the address, so a changed token also leads to a new
  // connection.
  if (cached && cached->endpoint == *endpoint) {
    std::unique_ptr<StoreConn> conn = std::move(cached->conn);
    if (!conn->drain()) {
      // The engine went away since the last request (a restart closes it).
      applog::info("store.link", "outcome=reconnect reason=" + enginelog::value("closed"));
    } else {
      auto reply = await_reply(*conn, msg, request_id, limits_.reply);
      if (reply) {
        park(std::move(conn), std::move(*endpoint));
        return std::move(*reply);
      }
      // After a successful send the engine may already have carried out the message, so a timeout
      // or lost connection is reported instead of retried; a repeat could apply the same change
      // twice.
      if (!reply.error().sending) return std::unexpected(std::move(reply.error().text));
      applog::info("store.link", "outcome=reconnect reason=" + enginelog::value(reply.error().text));
    }
  }
  // Closes a cached connection to a different endpoint before the new one is opened.
  cached.reset();
  auto conn = attach(*endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto reply = await_reply(**conn, msg, request_id, limits_.reply);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  park(std::move(*conn), std::move(*endpoint));
  return std::move(*reply);
}

std::expected<StoreDoc, std::string> WsLink::snapshot() {
  const std::string id = new_request_id();
  auto reply = request(protocol::StoreSnapshot{id}, id);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* s = std::get_if<protocol::StoreState>(&*reply)) {
    if (!s->store.is_object()) return std::unexpected(std::string("storeUnparseable"));
    // The reply holds the bare store, so it is wrapped as {"store": ...} and serialized to go
    // through the same parser as a store file. The revision then comes from the reply, not from
    // the parsed text.
    json::Object wrapper;
    wrapper.emplace("store", std::move(s->store));
    auto parsed = parse_store_file(boost::json::serialize(wrapper));
    if (!parsed) return std::unexpected(std::string("storeUnparseable"));
    parsed->doc.revision = s->revision;
    return std::move(parsed->doc);
  }
  if (auto* e = std::get_if<protocol::Error>(&*reply)) return std::unexpected(e->code);
  return std::unexpected(std::string("unexpectedAnswer"));
}

std::expected<std::uint64_t, ApplyError> WsLink::apply(std::optional<std::uint64_t> expect_revision,
                                                       const std::vector<json::Value>& ops) {
  const std::string id = new_request_id();
  auto reply = request(protocol::StoreApply{id, expect_revision, ops}, id);
  if (!reply) return std::unexpected(ApplyError{ApplyError::Kind::other, std::nullopt, std::move(reply.error())});
  if (auto* a = std::get_if<protocol::StoreApplied>(&*reply)) return a->revision;
  if (auto* e = std::get_if<protocol::Error>(&*reply)) {
    // A conflict carries the engine's revision when the message names a readable one; otherwise
    // current stays empty and the caller has to take a snapshot to learn it.
    if (e->code == "storeConflict")
      return std::unexpected(ApplyError{ApplyError::Kind::conflict, current_revision_of(e->message), {}});
    if (e->code == "storeOpInvalid")
      return std::unexpected(
          ApplyError{ApplyError::Kind::op_invalid, std::nullopt, word_value(e->message, "reason=", "unknown")});
    return std::unexpected(ApplyError{ApplyError::Kind::other, std::nullopt, e->code});
  }
  return std::unexpected(ApplyError{ApplyError::Kind::other, std::nullopt, "unexpectedAnswer"});
}

MigrateOutcome WsLink::migrate(std::string_view source, std::string_view mode) {
  const std::string id = new_request_id();
  auto reply = request(protocol::StoreMigrate{id, kit::lossy_utf8(source), std::string(mode), {}}, id);
  // Starts as failed, so the paths that set only message need no kind.
  MigrateOutcome out;
  if (!reply) {
    out.message = std::move(reply.error());
    return out;
  }
  if (auto* a = std::get_if<protocol::StoreApplied>(&*reply)) {
    out.kind = MigrateOutcome::Kind::migrated;
    out.revision = a->revision;
    return out;
  }
  if (auto* e = std::get_if<protocol::Error>(&*reply)) {
    const bool refused = e->code == "migrateRefused";
    if (e->code == "alreadyMigrated") {
      out.kind = MigrateOutcome::Kind::already_migrated;
    } else if ((refused || e->code == "cutoverFailed") && has_word_prefix(e->message, "step=")) {
      out.kind = MigrateOutcome::Kind::step_failed;
      out.step = word_value(e->message, "step=", "");
      out.reason = word_value(e->message, "reason=", "unknown");
      out.refused = refused;
    } else if (refused) {
      out.kind = MigrateOutcome::Kind::refused;
      out.reason = word_value(e->message, "reason=", "unknown");
    } else {
      out.message = e->code;
    }
    return out;
  }
  out.message = "unexpectedAnswer";
  return out;
}

// The thread holds its own references to link and stop, so both outlive the caller's. The returned
// thread must be joined or detached before it is destroyed.
std::expected<std::thread, std::system_error> WsLink::subscribe(std::shared_ptr<WsLink> link,
                                                                 std::shared_ptr<FollowStop> stop,
                                                                 std::function<void(std::uint64_t)> on_change) {
  try {
    return std::thread([link = std::move(link), stop = std::move(stop), on_change = std::move(on_change)] {
      ::pthread_setname_np(::pthread_self(), "store-subscribe");
      link->follow(stop, on_change);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e);
  }
}

namespace {

// Owns the stop handle's socket entry for one follow connection.
struct Attached {
  explicit Attached(FollowStop* s) : stop(s) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  FollowStop* stop;
  // Runs when a connection round ends. If request_stop came first, the slot is already -1 and
  // nothing is closed twice.
  ~Attached() {
    std::lock_guard lock(stop->slot_mutex);
    if (stop->socket >= 0) {
      ::close(stop->socket);
      stop->socket = -1;
    }
  }
};

}  // namespace

void WsLink::follow(std::shared_ptr<FollowStop> stop, const std::function<void(std::uint64_t)>& on_change) {
  const auto stopped = [&] { return stop->stop.load(std::memory_order_acquire); };
  if (stopped()) return;
  auto delay = limits_.retry_first;
  for (;;) {
    std::string failure;
    {
      std::unique_ptr<StoreConn> conn;
      // Declared after conn, so it is destroyed first and the slot is emptied before the
      // connection goes away.
      std::optional<Attached> attached;
      auto endpoint = endpoint_ ? endpoint_() : std::nullopt;
      if (!endpoint) {
        failure = "engineUnknown";
      } else if (auto c = attach(*endpoint); !c) {
        failure = c.error();
      } else {
        conn = std::move(*c);
        // A duplicate lets request_stop shut down and close its own descriptor without touching
        // the number conn is still reading from.
        const int dup = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
          failure = "cloneFailed err=" + std::generic_category().message(errno);
        } else {
          {
            std::lock_guard lock(stop->slot_mutex);
            if (stop->socket >= 0) ::close(stop->socket);
            stop->socket = -1;
            // Stop may have been requested while attach was running, when the slot held nothing to
            // shut down. The fresh socket is then shut down here instead of being published.
            if (stopped()) {
              ::shutdown(dup, SHUT_RDWR);
              ::close(dup);
            } else {
              stop->socket = dup;
            }
          }
          attached.emplace(stop.get());
        }
      }
      if (failure.empty()) {
        if (auto sent = conn->send(protocol::StoreSubscribe{}); !sent) failure = "sendFailed err=" + sent.error();
      }
      if (failure.empty()) {
        // The snapshot is taken after subscribing, on a separate connection. A change in between
        // arrives as a StoreChanged frame, whereas the reverse order would leave a gap. The same
        // revision may therefore be reported twice.
        auto snap = snapshot();
        drop_cached();
        // A failed snapshot only skips the first report; the subscription stays up and later
        // changes still arrive.
        if (!snap) applog::debug("store.subscribe", "snapshot=failed reason=" + enginelog::value(snap.error()));
        if (snap && !stopped()) on_change(snap->revision);
        while (!stopped()) {
          stop->reads.fetch_add(1);
          auto frame = conn->read(Clock::now() + limits_.follow_read);
          if (!frame) {
            failure = frame.error();
            break;
          }
          // A read that ran out of time just returns to the stop check.
          if (!*frame) continue;
          if (auto* changed = std::get_if<protocol::StoreChanged>(&(*frame)->msg); changed && !stopped())
            on_change(changed->revision);
        }
        if (failure.empty()) {
          conn->close_frame();
          return;
        }
      }
    }
    // A stop usually shows up as a read error, so this check comes before the warning and a wanted
    // end is not logged as a loss.
    if (stopped()) return;
    applog::warn("store.subscribe", "outcome=lost reason=" + enginelog::value(failure));
    // Sleeps in slices of at most 20 ms so that a stop is noticed during a long pause.
    for (auto slept = std::chrono::milliseconds(0); slept < delay && !stopped();) {
      const auto slice = std::min(std::chrono::milliseconds(20), delay - slept);
      std::this_thread::sleep_for(slice);
      slept += slice;
    }
    // With the default limits the pauses run 200, 400, 800, 1600, 3200 and then 5000 ms.
    delay = std::min(delay * 2, limits_.retry_max);
    if (stopped()) return;
  }
}

bool offers_engine_store(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "engineStore") != features.end();
}

// An engine that sent no feature list counts as one without a store.
bool offers_engine_store(const std::optional<std::vector<std::string>>& features) {
  return features && offers_engine_store(*features);
}

// The port is asked first; without one no token is read. The published token is consulted only
// when read_token gives nothing, and without any token there is no endpoint.
std::optional<LinkEndpoint> local_endpoint(const LocalEngineSource& source) {
  const auto port = source.port ? source.port() : std::nullopt;
  if (!port) return std::nullopt;
  auto token = source.read_token ? source.read_token() : std::nullopt;
  if (!token && source.last_published_token) token = source.last_published_token();
  if (!token) return std::nullopt;
  return LinkEndpoint{EngineAddress::local(*port), std::move(*token)};
}

}  // namespace store::engine_backend
