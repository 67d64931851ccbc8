#include "engine/child/muse/driver.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/child/commands.hpp"
#include "engine/child/events.hpp"
#include "engine/child/muse/journal_tail.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/tasks.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"
#include "json/writer.hpp"

namespace child {

namespace {

using Tag = PendingKind::Tag;

constexpr std::int64_t kMuseSchemaVersion = 1;
constexpr std::int64_t kMuseInvalidParams = -32602;    // session/start: the permission profile was refused
constexpr std::int64_t kMuseSessionNotFound = -32020;  // session/resume: no such session
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kMuseSeedThreadName = "muse-context-se";

std::string_view session_method_word(Tag kind) {
  return kind == Tag::ThreadResume ? "session/resume" : "session/start";
}

const json::Value* reply_member(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Object* o = v->if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// Records `kind` under a new id and queues the line that `build` makes for it,
// without the budgets; the caller holds the driver lock and passes its state.
// False (and nothing recorded) when the line could not be queued.
template <class Build>
bool send_driver_request(MuseSession& session, MuseState& state, PendingKind kind, Build&& build) {
  std::string id = muse_next_request_id(session);
  std::string line = std::forward<Build>(build)(std::string_view(id));
  auto [it, inserted] = state.requests.insert_or_assign(id, std::move(kind));
  (void)inserted;
  if (push_stdin_line_unbudgeted(session.child.stdin_queue, std::move(line)) == PushOutcome::Sent) return true;
  state.requests.erase(it);
  return false;
}

// The initialize refusal: an "error" object with a string "message". An error
// without one goes on to the schema gate, which finds no result and fails.
std::optional<std::string> initialize_refusal_text(const json::Value& reply) {
  const json::Value* message = reply_member(reply_member(&reply, "error"), "message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

// A session request refused by Muse: the error's message, or the error's JSON
// text when it carries none (taking it for success would run a session Muse
// never started).
std::optional<std::string> session_refusal_text(const json::Value& reply) {
  const json::Value* error = reply_member(&reply, "error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  const json::Value* message = reply_member(error, "message");
  if (message != nullptr && message->is_string()) return std::string(message->as_string());
  return json::compact(*error);
}

// result.schema.version when it is a non-negative JSON integer.
std::optional<std::uint64_t> reply_schema_version(const json::Value& reply) {
  const json::Value* v = reply_member(reply_member(reply_member(&reply, "result"), "schema"), "version");
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::optional<std::string> reply_session_id_text(const json::Value& reply) {
  const json::Value* id = reply_member(reply_member(reply_member(&reply, "result"), "session"), "sessionId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

void log_late_session_reply(const MuseSession& session, std::string_view method, MusePhase phase) {
  enginelog::info("muse_handshake_reply_late", fmt::format("{} method={} phase={}", log_agent(session), method,
                                                           is_failed(phase) ? "failed" : "running"));
}

MusePhase driver_phase_now(const MuseSession& session) {
  return session.state.with([](const MuseState& s) { return s.phase; });
}

// The session id of a successful session reply: Muse's, else the one the
// engine made for its session/start, else (a reload) the id the reload
// resumed, else the spawn's resume id.
std::optional<std::string> running_session_id_of(const MuseSession& session, const MuseState& s,
                                                 const std::optional<std::string>& from_reply,
                                                 const std::optional<std::string>& reloaded) {
  if (from_reply) return from_reply;
  if (s.start_session_id) return s.start_session_id;
  if (s.reload && reloaded) return reloaded;
  return session.resume_session_id;
}

// Starts the detached thread that seeds the status snapshot's context usage
// from the session journal; the driver does not wait for it. The thread holds
// the session, so the session outlives the journal read.
void start_context_seed_thread(MuseSession& session, const std::string& session_id) {
  std::shared_ptr<MuseSession> owner = session.weak_from_this().lock();
  if (!owner) {
    enginelog::debug("muse_context_seed_unspawned", log_agent(session));
    return;
  }
  auto body = [owner = std::move(owner), root = *session.data_root, id = session_id] {
    const std::function<bool(json::Value)> offer = [&](json::Value note) {
      auto shared = std::make_shared<const json::Value>(std::move(note));
      const bool stored = owner->status.with([&](MuseStatus& st) {
        if (st.token_usage || st.context_usage) return false;
        st.context_usage = *shared;
        return true;
      });
      if (stored) emit_event(*owner->child.events, std::move(shared));
      return stored;
    };
    muse_journal::seed_context_usage(owner->agent_id, root, id, offer);
  };
  try {
    std::thread seed(std::move(body));
    ::pthread_setname_np(seed.native_handle(), kMuseSeedThreadName);
    seed.detach();
  } catch (const std::system_error&) {
    enginelog::debug("muse_context_seed_unspawned", log_agent(session));
  }
}

// What the journal decision of a successful session reply found.
struct SessionJournalChoice {
  std::optional<JournalTail> tail{};  // none without a data root
  bool unavailable = false;           // the session's view must be rebuilt from the journal
};

}  // namespace

bool muse_send_initialize(MuseSession& session) {
  const bool sent = session.state.with([&](MuseState& s) {
    return send_driver_request(session, s, PendingKind{.tag = Tag::Initialize}, [](std::string_view id) {
      return wire::muse::initialize(id, wire::muse::kClientVersion);
    });
  });
  if (!sent) enginelog::debug("child_initialize_unsent", log_agent_pid(session) + " wire=muse");
  return sent;
}

void muse_initialize_reply(MuseSession& session, const json::Value& reply) {
  if (const MusePhase phase = driver_phase_now(session); !is_starting(phase)) {
    log_late_session_reply(session, "initialize", phase);
    return;
  }
  if (auto refused = initialize_refusal_text(reply)) {
    muse_handshake_failed(session, "museHandshakeFailed", fmt::format("muse serve refused initialize: {}", *refused));
    return;
  }
  const std::optional<std::uint64_t> version = reply_schema_version(reply);
  if (version != static_cast<std::uint64_t>(kMuseSchemaVersion)) {
    muse_handshake_failed(session, "museSchemaMismatch",
                          fmt::format("muse serve reports schema version {}, expected {}",
                                      version ? std::to_string(*version) : std::string("none"), kMuseSchemaVersion));
    return;
  }
  const json::Value* durability = reply_member(reply_member(&reply, "result"), "sessionDurability");
  enginelog::info("muse_handshake",
                  fmt::format("{} schema={} durability={}", log_agent_pid(session), kMuseSchemaVersion,
                              durability != nullptr && durability->is_string()
                                  ? enginelog::value(std::string_view(durability->as_string()))
                                  : std::string("-")));
  if (push_stdin_line_unbudgeted(session.child.stdin_queue, wire::muse::initialized()) != PushOutcome::Sent) {
    // No session request follows: the start deadline fails the stalled hand-shake.
    enginelog::debug("muse_initialized_unsent", log_agent(session));
    return;
  }
  if (!session.resume_session_id) {
    muse_start_session(session);
    return;
  }
  const std::string command_id = random_uuid();
  const bool sent = session.state.with([&](MuseState& s) {
    // A failed hand-shake asks for no session.
    if (!is_starting(s.phase)) return true;
    return send_driver_request(session, s, PendingKind{.tag = Tag::ThreadResume}, [&](std::string_view id) {
      return wire::muse::session_resume(id, *session.resume_session_id, command_id);
    });
  });
  if (!sent) enginelog::debug("muse_resume_unsent", log_agent(session));
}

void muse_start_session(MuseSession& session) {
  const std::string session_id = random_uuid();
  const std::string command_id = random_uuid();
  const bool sent = session.state.with([&](MuseState& s) {
    if (!is_starting(s.phase)) return true;
    s.start_session_id = session_id;
    std::optional<std::string_view> profile;
    if (session.spawn.permission_profile && !s.profile_dropped) profile = *session.spawn.permission_profile;
    return send_driver_request(session, s, PendingKind{.tag = Tag::ThreadStart}, [&](std::string_view id) {
      return wire::muse::session_start(id, session_id, command_id, session.spawn.workspace_root, session.spawn.model_id,
                                       session.spawn.approval_mode, profile);
    });
  });
  if (!sent) enginelog::debug("muse_start_unsent", log_agent(session));
}

void muse_session_reply(MuseSession& session, PendingKind::Tag kind, const json::Value& reply) {
  const bool resumed = kind == Tag::ThreadResume;
  const std::string_view method = session_method_word(kind);
  if (const MusePhase phase = driver_phase_now(session); !is_starting(phase)) {
    log_late_session_reply(session, method, phase);
    return;
  }

  if (auto refused = session_refusal_text(reply)) {
    const std::optional<std::int64_t> code = wire::jsonrpc::error_code(reply);
    if (!resumed && code == kMuseInvalidParams && session.spawn.permission_profile) {
      const bool dropped_before =
          session.state.with([](MuseState& s) { return std::exchange(s.profile_dropped, true); });
      if (!dropped_before) {
        enginelog::info("muse_start_profile_refused", fmt::format("{} profile={}", log_agent(session),
                                                                  enginelog::value(*session.spawn.permission_profile)));
        muse_start_session(session);
        return;
      }
    } else if (resumed && code == kMuseSessionNotFound) {
      // A reload resumes the running session's id, the spawn its resume id.
      const bool reload = session.state.with([](const MuseState& s) { return s.reload; });
      const std::optional<std::string> missing = reload ? muse_session_id(session) : session.resume_session_id;
      enginelog::info("muse_resume_missing",
                      fmt::format("{} session={}", log_agent(session), missing ? enginelog::value(*missing) : "-"));
      muse_start_session(session);
      return;
    }
    muse_handshake_failed(session, "museHandshakeFailed", fmt::format("muse serve refused {}: {}", method, *refused));
    return;
  }

  // The id the session runs under, and what it ran under before (a reload's).
  const std::optional<std::string> from_reply = reply_session_id_text(reply);
  const std::optional<std::string> previous = muse_session_id(session);
  const std::optional<std::string> chosen =
      session.state.with([&](const MuseState& s) { return running_session_id_of(session, s, from_reply, previous); });
  if (!chosen) {
    muse_handshake_failed(session, "museHandshakeFailed", "muse serve started a session without an id");
    return;
  }

  // The journal is looked at before the phase changes: opening the tail is
  // one lookup and a size read, made with no lock held.
  SessionJournalChoice journal;
  if (session.data_root) {
    journal.unavailable = wire::muse::view_unavailable(reply);
    journal.tail = journal_tail_open(*session.data_root, *chosen);
  }

  const json::Value* result = reply_member(&reply, "result");
  auto started = std::make_shared<const json::Value>(
      wire::jsonrpc::notification("vantory/sessionStarted", result != nullptr ? *result : json::Value(nullptr)));

  // The phase leaves Starting once: the test, the session id, the phase and
  // the requests that follow happen in one hold of the driver lock, so a
  // failure racing this reply either comes first (and this reply is only
  // logged) or finds the session running and does nothing.
  const MusePhase running = resumed ? MusePhase::Resumed : MusePhase::Started;
  std::string session_id;
  bool reload = false;
  std::vector<CommandError> unsent;
  const bool won = session.state.with([&](MuseState& s) {
    if (!is_starting(s.phase)) return false;
    reload = std::exchange(s.reload, false);
    session_id = running_session_id_of(session, s, from_reply, previous).value_or(*chosen);
    session.child.session_id->set(session_id);
    session.child.init_record->set(started);
    s.phase = running;
    s.start_session_id.reset();
    session.phase_watch.set(running);

    if (resumed) {
      // Muse forgets the approval mode of a session it loads again. A refusal
      // of this repeat is logged, not shown.
      auto sent = muse_send_command(session, s, muse_cmd::SetApprovalMode{session.spawn.approval_mode});
      if (!sent) {
        enginelog::debug("muse_resume_mode_unsent", log_agent(session));
      } else if (auto it = s.requests.find(*sent); it != s.requests.end()) {
        it->second.shown = false;
      }
    }
    std::vector<MuseCommand> queued = std::exchange(s.queued_commands, {});
    for (MuseCommand& command : queued) {
      auto sent = muse_send_command(session, s, std::move(command));
      if (!sent) unsent.push_back(std::move(sent.error()));
    }
    const bool listed = send_driver_request(session, s, PendingKind{.tag = Tag::ModelList}, [&](std::string_view id) {
      return wire::muse::model_list(id, session_id);
    });
    const bool usage_sent = muse_usage_read(session, s, Tag::UsageRead).has_value();
    if (!listed || !usage_sent) enginelog::debug("muse_roster_unsent", log_agent(session));
    return true;
  });
  if (!won) {
    log_late_session_reply(session, method, driver_phase_now(session));
    return;
  }

  if (journal.tail) {
    if (journal.unavailable) {
      session.commentary.set(std::nullopt);
      session.mirror.set(MirrorState{.tail = *journal.tail,
                                      .session_id = session_id,
                                      .translation = muse_journal::MirrorState{.session_id = session_id}});
      enginelog::warn("muse_mirror_on", fmt::format("{} session={} reason=projectionUnavailable", log_agent(session),
                                                    enginelog::value(session_id)));
    } else {
      session.commentary.set(std::move(journal.tail));
      session.mirror.set(std::nullopt);
    }
  }

  enginelog::info("muse_session", fmt::format("{} session={} resumed={} reload={}", log_agent(session),
                                              enginelog::value(session_id), resumed, reload));
  if (!reload) {
    publish_handshake_outcome(session.child, {protocol::Session{session_id},
                                              protocol::Spawned{.pid = session.pid,
                                                                .reused = false,
                                                                .resumed = resumed,
                                                                .env = {},
                                                                .bypass_launch = session.bypass_launch},
                                              protocol::Event{started}});
  } else if (session_id != previous) {
    // The reload found no session to resume and started a fresh one: the
    // application must learn the new id.
    muse_broadcast(session, protocol::Session{session_id});
    muse_broadcast(session, protocol::Event{started});
  }
  if (journal.tail && journal.unavailable) {
    muse_broadcast(session, protocol::Event{std::make_shared<const json::Value>(wire::jsonrpc::notification(
                                "vantory/mirrored", json::Object{{"reason", "projectionUnavailable"}}))});
  }
  // The callers of the queued commands were answered "queued": tell the
  // application what became of the ones that could not be written.
  for (const CommandError& error : unsent) {
    const std::string code = is_child_busy(error) ? "childBusy" : "noChild";
    const std::string text = display_text(error);
    enginelog::warn("muse_queued_unsent",
                    fmt::format("{} code={} err={}", log_agent(session), code, enginelog::value(text)));
    muse_broadcast(session, protocol::Error{.code = code, .message = text});
  }
  if (session.data_root) start_context_seed_thread(session, session_id);
}

}  // namespace child
