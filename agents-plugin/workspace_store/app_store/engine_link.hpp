// The store's own link to an engine's store: snapshot, apply and migrate as
// blocking requests on a WebSocket connection of its own, and the follow loop
// that reports every change of the engine's store on a thread
// `store-subscribe`. The connections come from the link's opener
// (`LinkLimits::open`): the engine client's connect, owner check and hello
// (`store::client_hooks::open_store_conn`), not its I/O link.
//
// Requests block the caller for up to the reply limit (10 s) plus connect and
// hello: never call them on an Asio thread. One link serves several threads
// at once, each request on a connection of its own; one connection is kept
// for the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::engine_backend {

// Where an engine listens: a TCP port on 127.0.0.1, or a remote host's
// engine through the local end of an SSH forward of its unix socket.
struct EngineAddress {
  struct Local {
    std::uint16_t port = 0;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Remote {
    std::string host_id;
    std::string socket_path;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  std::variant<Local, Remote> at;

  static EngineAddress local(std::uint16_t port) { return EngineAddress{Local{port}}; }
  static EngineAddress remote(std::string host_id, std::string socket_path) {
    return EngineAddress{Remote{std::move(host_id), std::move(socket_path)}};
  }
  friend bool operator==(const EngineAddress&, const EngineAddress&) = default;
};

// Where an engine listens and the bearer token it wants.
struct LinkEndpoint {
  EngineAddress where;
  std::string token;
  friend bool operator==(const LinkEndpoint&, const LinkEndpoint&) = default;
};
using EndpointFn = std::function<std::optional<LinkEndpoint>()>;

struct ApplyError {
  enum class Kind { conflict, op_invalid, other };
  Kind kind = Kind::other;
  std::optional<std::uint64_t> current;  // conflict: the engine's current revision, when it named one
  std::string text;                      // op_invalid: the reason; other: the message
};

struct MigrateOutcome {
  enum class Kind { migrated, already_migrated, refused, step_failed, failed };
  Kind kind = Kind::failed;
  std::uint64_t revision = 0;  // migrated
  std::string reason;          // refused, step_failed
  std::string step;            // step_failed
  bool refused = false;        // step_failed: the engine called it a refusal
  std::string message;         // failed
};

// An engine's store as the application reaches it.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual std::expected<StoreDoc, std::string> snapshot() = 0;
  virtual std::expected<std::uint64_t, ApplyError> apply(std::optional<std::uint64_t> expect_revision,
                                                         const std::vector<json::Value>& ops) = 0;
  virtual MigrateOutcome migrate(std::string_view source, std::string_view mode) = 0;
};

// One WebSocket connection to an engine's store, driven by the caller's
// thread. A read that finds nothing in time stays pending, so a
// half-received frame is finished by the next read, never cut.
class StoreConn {
 public:
  virtual ~StoreConn() = default;
  // The connection's socket (the follow loop shuts a duplicate of it down to stop).
  virtual int fd() const = 0;
  // Sends one message; the error's text when it could not.
  virtual std::expected<void, std::string> send(const protocol::ClientMsg& msg) = 0;
  // The next frame before `deadline`; nothing when none came (or it was not a
  // decodable text frame); an error text when the connection ended.
  virtual std::expected<std::optional<protocol::ServerEnvelope>, std::string> read(
      std::chrono::steady_clock::time_point deadline) = 0;
  // Reads and drops what is already queued; false when that found the
  // connection broken.
  virtual bool drain() = 0;
  // Sends the closing frame and waits briefly for the engine's.
  virtual void close_frame() = 0;
};

// Opens a connection to `endpoint` and sends the hello; the link then waits
// for the welcome. The error is the whole reason: "connectFailed err=<why>"
// or "helloFailed err=<why>".
using OpenConn = std::function<std::expected<std::unique_ptr<StoreConn>, std::string>(const LinkEndpoint& endpoint)>;

// The engine a link is pinned to: none until the first engine identifies
// itself. The store lives in one engine's directory; a link that finds
// another engine on the endpoint (a new engine directory, another install's
// engine on the port) must not read or write that engine's store as ours.
struct EnginePin {
  std::mutex mutex;  // a leaf; guards id
  std::optional<std::string> id;
};

// No id: nothing. The first id is pinned; the same id again is fine; another
// id gives "engineReplaced" and the pin stays.
std::optional<std::string> pin_engine_id(EnginePin& pin, std::optional<std::string_view> engine_id);

// How a link opens its connections, and its time limits (tests shorten them).
struct LinkLimits {
  std::chrono::milliseconds reply{10'000};         // welcome, and each reply
  std::chrono::milliseconds follow_read{1'000};    // one read of the follow loop
  std::chrono::milliseconds retry_first{200};      // the follow loop's first pause
  std::chrono::milliseconds retry_max{5'000};      // its longest pause
  // The engine client's opener; none: every attempt fails "connectFailed
  // err=no engine connection".
  OpenConn open;
  // Where set, each connection's welcome is pinned: a welcome naming another
  // engine than the first fails the attach with "engineReplaced". Shared by
  // the links made from these limits.
  std::shared_ptr<EnginePin> pin;
};

// Shared between a follow loop and its owner. Lock order: the slot mutex is a leaf.
struct FollowStop {
  std::mutex slot_mutex;
  int socket = -1;                    // guarded by slot_mutex: a duplicate of the follow connection's socket
  std::atomic<std::uint64_t> reads{0};  // frame reads of the follow loop
  std::atomic<bool> stop{false};

  // Sets the flag and shuts the follow connection down, so that a blocked
  // read ends at once.
  void request_stop();
};

// What a reply wait failed on; `sending` when nothing was delivered.
struct ReplyFailure {
  std::string text;
  bool sending = false;
};

// Sends `msg` on `conn` and waits up to `limit` for the reply naming `request_id`:
// a storeState or storeApplied of that id, or an error whose message holds
// "requestId=<id>". Other frames are dropped.
std::expected<protocol::ServerMsg, ReplyFailure> await_reply(StoreConn& conn, const protocol::ClientMsg& msg,
                                                             std::string_view request_id,
                                                             std::chrono::milliseconds limit);

// "store-" and 32 lowercase hex digits of a random version-4 UUID.
std::string new_request_id();

class WsLink final : public EngineLink, public std::enable_shared_from_this<WsLink> {
 public:
  explicit WsLink(EndpointFn endpoint, LinkLimits limits = {});
  ~WsLink() override;
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  // A host engine's link: always that endpoint.
  static std::shared_ptr<WsLink> for_host(LinkEndpoint endpoint, LinkLimits limits = {});

  std::expected<StoreDoc, std::string> snapshot() override;
  std::expected<std::uint64_t, ApplyError> apply(std::optional<std::uint64_t> expect_revision,
                                                 const std::vector<json::Value>& ops) override;
  MigrateOutcome migrate(std::string_view source, std::string_view mode) override;

  // One request on the cached connection (a fresh one when there is none, it
  // is broken or its send fails) and its reply.
  std::expected<protocol::ServerMsg, std::string> request(const protocol::ClientMsg& msg,
                                                          std::string_view request_id);

  // Starts the follow loop on a thread `store-subscribe`: `on_change` gets the
  // store's revision after every subscription and every change. It ends when
  // `stop` is set (within 20 ms, also from a blocked read).
  static std::expected<std::thread, std::system_error> subscribe(std::shared_ptr<WsLink> link,
                                                                 std::shared_ptr<FollowStop> stop,
                                                                 std::function<void(std::uint64_t)> on_change);

  const LinkLimits& limits() const { return limits_; }
  // Closes the cached connection, if any.
  void drop_cached();

 private:
  struct Cached;
  std::expected<std::unique_ptr<StoreConn>, std::string> attach(const LinkEndpoint& endpoint);
  void park(std::unique_ptr<StoreConn> conn, LinkEndpoint endpoint);
  void follow(std::shared_ptr<FollowStop> stop, const std::function<void(std::uint64_t)>& on_change);

  EndpointFn endpoint_;            // asked before every request and follow attempt
  LinkLimits limits_;
  std::mutex cache_mutex_;         // a leaf, never held during I/O; guards cache_
  std::unique_ptr<Cached> cache_;  // at most one open connection and its endpoint
};

// Reply mapping, exposed for tests that feed frames without an engine.
std::optional<std::uint64_t> current_revision_of(std::string_view message);
std::string word_value(std::string_view message, std::string_view prefix, std::string_view missing);
bool has_word_prefix(std::string_view message, std::string_view prefix);
// The first whitespace-separated word of `text`, or `empty` when it has none.
std::string first_word(std::string_view text, std::string_view empty);

// The local engine's endpoint: its port (none before the engine client knows
// it) and the token from the token file, else the last published one.
struct LocalEngineSource {
  std::function<std::optional<std::uint16_t>()> port;
  std::function<std::optional<std::string>()> read_token;
  std::function<std::optional<std::string>()> last_published_token;
};
std::optional<LinkEndpoint> local_endpoint(const LocalEngineSource& source);

// The engine's welcome features name its store ("engineStore").
bool offers_engine_store(const std::vector<std::string>& features);
bool offers_engine_store(const std::optional<std::vector<std::string>>& features);

}  // namespace store::engine_backend
