// fake_muse: a stand-in for `muse serve`. It reads one JSON-RPC 2.0 message
// per line on stdin and writes one per line on stdout in the Muse dialect:
// compact JSON, "jsonrpc":"2.0" first in every message, the client's ids
// echoed as they came, and ids of its own (0, 1, 2, … unless scripted) on its
// server requests.
//
// Normal behaviour:
//   - "initialize" is answered with {"serverInfo":{…},"schema":{"version":1},
//     "sessionDurability":"journal"}; every other request before the
//     "initialized" notification is a protocol violation (below), as is a
//     second "initialize";
//   - "session/start" opens the session the client names (params.sessionId) and
//     answers {"session":{"sessionId":…,"status":"idle","activeTurnId":null,…},
//     "viewCursor":"vc-1","history":{"mode":"none","noneReason":"newSession",
//     "items":[]}}; "session/resume" opens any session id the same way
//     ("noneReason":"excluded"); both reload a session Muse has closed;
//   - requests naming a session other than the open one get -32020 "session
//     not found: <id>", and while the session is closed -32024 "session not
//     loaded: <id>";
//   - "model/list" answers two models (the second with an empty label);
//     "usage/read" answers {"usage":{"window":{…},"weekly":{…}}};
//   - "session/read" answers the session's status ("idle", or "busy" with its
//     "activeTurnId"); with "excludeItems":false also "history" with every
//     user and agent message item so far;
//   - "turn/start" answers {"turnId":"turn-<k>"}, then writes turn/started, the
//     user message (item/completed), the agent message (item/started, one
//     item/delta per word, item/completed), session/contextUsage,
//     session/tokenUsage, usage/changed and turn/completed ("terminal":
//     "completed"); a turn/start during a turn steers it ({"turnId":…,
//     "steered":true} and its user message item);
//   - "turn/interrupt" during a turn answers {"status":"interrupted"}, settles
//     the turn's open server requests ("decision":"cancelled") and ends it with
//     "terminal":"interrupted"; without a turn -32600 "no active turn";
//   - "session/setModel", "session/setReasoningEffort" and
//     "session/setApprovalMode" answer {"status":"applied"}, "session/rename"
//     {"status":"renamed"}, "workflow/cancel" {"status":"cancelling"} (and ends
//     the running workflow with an item/completed of status "cancelled");
//   - server requests (FAKE_MUSE_APPROVALS) wait for the engine's receipt
//     {"jsonrpc":"2.0","id":<id>,"result":{}}, then for the application's answer
//     ("approval/respond" with params.approvalId, "userInput/respond" with
//     params.userInputId; a request among them is answered {}), then notify
//     "approval/resolved" / "userInput/settled" and the turn goes on;
//   - an unknown method gets -32601 "method not found: <method>";
//   - end of stdin ends the program with status 0.
//
// Protocol violations: a stdin line that is not a JSON object, one without
// "jsonrpc":"2.0", a request before "initialized", "initialized" before the
// initialize reply, a second "initialize", a receipt that is not exactly
// {"jsonrpc":"2.0","id":<id>,"result":{}} or names no open server request.
// Each writes "fake_muse: protocol violation: <what>" to stderr and exits with
// status 3, unless FAKE_MUSE_VIOLATIONS is set: then "<what>" is appended as a
// line to that file and the program goes on (a refused request is answered
// -32600 "Not initialized").
//
// Reply modes. FAKE_MUSE_INIT, FAKE_MUSE_START (session/start),
// FAKE_MUSE_RESUME, FAKE_MUSE_MODELS (model/list), FAKE_MUSE_USAGE
// (usage/read), FAKE_MUSE_READ (session/read), FAKE_MUSE_TURN (turn/start),
// FAKE_MUSE_INTERRUPT, FAKE_MUSE_SETTINGS (the three session/set* methods),
// FAKE_MUSE_RENAME and FAKE_MUSE_CANCEL (workflow/cancel) each take one of:
//   ok                the normal answer (default)
//   error             {"error":{"code":-32603,"message":"<method> refused by fake_muse","data":{"kind":"refused"}}}
//   error:<code>      the same with that code
//   error-no-message  {"error":{"code":-32603}}
//   no-result         {"jsonrpc":"2.0","id":<id>} and nothing else
//   never             no answer at all
//   exit              exit with FAKE_MUSE_EXIT_CODE (default 0) instead of answering
//   delay:<ms>        the normal answer, <ms> milliseconds later
// and some a mode of their own:
//   FAKE_MUSE_START, FAKE_MUSE_RESUME  no-id: the result's session has no "sessionId"
//                                      unavailable: "viewCursor":"" and "noneReason":"projectionUnavailable"
//   FAKE_MUSE_START                    profile: -32602 "unknown permission profile: <p>" when the
//                                      request names a permissionProfile, else ok
//                                      invalid-params: -32602 "invalid params" always
//   FAKE_MUSE_RESUME                   missing: -32020 "session not found: <id>"
//   FAKE_MUSE_READ                     closed: -32024 "session not loaded: <id>"; busy, idle: that
//                                      status whatever the turn
//                                      none: "history" of mode "none", "noneReason"
//                                      "projectionUnavailable" and no items
//                                      partial: "history" of mode "partial", "noneReason"
//                                      "truncated" and the items
//                                      pad:<n>: the items and one more agent message item whose
//                                      text is <n> bytes of "x"
//                                      oversize: pad:33555456 (a reply line over the engine's
//                                      32 MiB record cap)
//   FAKE_MUSE_MODELS                   empty: {"models":[]}
//   FAKE_MUSE_TURN                     silent: turn/started and nothing more; the turn is over for
//                                      Muse (session/read says idle), the client was never told
//                                      hang: turn/started and nothing more; the turn runs until an
//                                      interrupt (session/read says busy)
//                                      close: turn/started, then session/closed (the session is
//                                      unloaded until a session/resume)
//                                      clear-mismatch: {"error":{"code":-32603,"message":"tool-result
//                                      clear entry did not match exactly one source result:
//                                      sequence=<n> call_id=<id>.","data":{"kind":"sessionLoad"}}}
// Output is written in order: anything after a delayed answer waits behind it.
//
// Environment (every variable optional):
//   FAKE_MUSE_RECORD=<path>        append every byte read from stdin, as read, to <path>
//   FAKE_MUSE_VIOLATIONS=<path>    see above
//   FAKE_MUSE_REPLIES=<json|path>  a JSON object {"<method>":[<entry>,…]} (given inline, or in the
//                                  file it names): the k-th request of that method is answered by the
//                                  k-th entry, later ones by its mode; an entry is a mode word (above)
//                                  or an object {"reply":{<members>},"delayMs":<ms>} written as
//                                  {"jsonrpc":"2.0","id":<id>,<members>}, or {"raw":"<line>"} written as is
//   FAKE_MUSE_VERSION=<x.y.z>      the version in serverInfo (default 0.9.0)
//   FAKE_MUSE_SCHEMA=<json>        result.schema.version of the initialize reply (default 1);
//                                  "none" leaves result.schema out
//   FAKE_MUSE_REPLY=<text>         the agent message of every turn (default "Done.")
//   FAKE_MUSE_APPROVALS=<list>     each turn asks, in order, one server request per comma-separated
//                                  word: approval, input
//   FAKE_MUSE_REQUEST_IDS=<list>   the ids of the server requests, in order, as comma-separated JSON
//                                  values (7,"r1",null); later ones count on from 100. A request
//                                  with a null id is not waited for
//   FAKE_MUSE_RESOLVE_SELF=1       a server request is settled by the fake itself right after the
//                                  receipt, without waiting for an answer
//   FAKE_MUSE_WORKFLOW=<run id>    the first turn starts a workflow run (item/started, then
//                                  item/updated of status "inProgress" with its children) that runs
//                                  until workflow/cancel
//   FAKE_MUSE_WORKFLOW_SCRIPT=<path> the workflow's items carry "scriptPath": <path>
//   FAKE_MUSE_HOLD_AT=<k>          an agent message holds after its first <k> item/delta: it creates
//   FAKE_MUSE_HOLD_FILE=<path>     the file <path> once they are written and goes on once <path> is
//                                  removed (stdin is read meanwhile; an interrupt ends the turn there)
//   FAKE_MUSE_TURN_LINES=<path>    each turn writes the lines of <path> verbatim after turn/started
//   FAKE_MUSE_FLOOD=<n>            the first turn writes, right after turn/started and as fast as it
//                                  can, <n> recorded lines: 85 in 100 item/delta of 200 bytes, 1 an
//                                  approval/request (not waited for), the rest item/completed of
//                                  1024 bytes; line ends included
//   FAKE_MUSE_JOURNAL=1            keep the session journal sessions/YYYY/MM/DD/<id>/session.jsonl
//                                  (the UTC day of the id's first 48 bits) under $XDG_DATA_HOME/muse,
//                                  else $HOME/.local/share/muse: written when a session opens (with a
//                                  tool_results_cleared entry) and appended to by every turn
//   FAKE_MUSE_CLEARED=<n>:<id>     the sequence and call id of the journal's tool_results_cleared
//                                  entry (default: those of FAKE_MUSE_MISMATCH)
//   FAKE_MUSE_MISMATCH=<n>:<id>    the sequence and call id of clear-mismatch (default 42:call_AB-1)
//   FAKE_MUSE_STDERR=<n>           write <n> lines "fake_muse stderr <i>" to stderr at start
//   FAKE_MUSE_EXIT_AFTER=<k>       exit with FAKE_MUSE_EXIT_CODE after <k> finished turns
//   FAKE_MUSE_IGNORE_EOF=1         at end of stdin keep running until a signal ends the program
//   FAKE_MUSE_NO_READ=1            never read stdin; run until a signal ends the program
//
//   FAKE_MUSE_CALLS=<path>         append one line per start, before anything else is done: a JSON
//                                  object {"args":[<arguments after the program>],"cwd":<folder>,
//                                  "env":{<every MUSE_* variable, by name>}}
//   FAKE_MUSE_VERSION_MODE=<mode>  how "--version" answers: ok (default: "muse <version>" and status
//                                  0), sleep:<ms> (the same, <ms> milliseconds later), hang (never),
//                                  garbage (a line that holds no version), empty (nothing, status 0),
//                                  exit:<n> (a line on stderr, status <n>)
//
// The auto-review probe: "serve --provider echo" answers a "session/start"
// (which names no session) as FAKE_MUSE_PROBE says:
//   available    (default) {"session":{…}} when the settings.json under $XDG_CONFIG_HOME/muse
//                names the default profile ":auto-review" and params.workspaceRoot is a
//                directory, else -32602 "no auto-review probe set up: <what>"
//   unavailable  -32603 "cannot start the session: the automated reviewer is unavailable
//                for provider echo"
//   error        -32603 "session/start refused by fake_muse"
//   garbage      a line that is no JSON but names "probe-start", and nothing more
//   silent       no answer at all
//
// "resume": "[--trust-workspace] --permission-profile <profile> resume <session>" runs in a
// terminal (its standard input must be one; otherwise it exits 2), puts it in raw mode, draws
// a prompt and then, as the variables say:
//   FAKE_MUSE_RESUME_NOISE=<n>     first draws <n> bytes of screen output
//   FAKE_MUSE_RESUME_COMMIT=<c>    appends one permission-profile commit to the session's journal
//                                  (FAKE_MUSE_RESUME_JOURNAL=<path>, else the session's journal
//                                  under the data root, as FAKE_MUSE_JOURNAL places it): <c> is
//                                  <epoch>:<id>, <epoch>: (a source without an id) or <epoch> (the
//                                  profile asked for); unset, nothing is committed
//   FAKE_MUSE_RESUME_DELAY=<ms>    waits that long before the commit (default 100)
//   FAKE_MUSE_RESUME_AFTER=<what>  then: quit (default: exits 0 once "/quit" and a carriage
//                                  return were typed), exit (exits at once with
//                                  FAKE_MUSE_EXIT_CODE), hang (reads on and never exits)
//   FAKE_MUSE_RESUME_TYPED=<path>  appends every byte typed on the terminal to <path>
//
// "login" and "logout" act as the sign-in commands do (fake_muse_login.cpp).
//
// "--version" prints "muse <version>"; any command but "serve", "resume",
// "login" and "logout" exits 2.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakes/fake_support.hpp"

const std::string_view fake::kProgram = "fake_muse";

namespace {

namespace json = boost::json;
using fake::die;
using fake::env;
using fake::env_flag;
using fake::env_number;
using fake::now_ms;
using fake::parse_number;
using fake::str;
using fake::usage_error;
using fake::write_all;

constexpr std::string_view kDefaultVersion = "0.9.0";

std::int64_t unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A (sequence, call id) pair written "<n>:<id>".
std::pair<std::uint64_t, std::string> env_entry(const char* name, std::pair<std::uint64_t, std::string> fallback) {
  const auto text = env(name);
  if (!text) return fallback;
  const std::size_t colon = text->find(':');
  const auto n = colon == std::string::npos ? std::nullopt : parse_number(std::string_view(*text).substr(0, colon));
  if (!n || colon + 1 >= text->size()) usage_error(fmt::format("{} is not <sequence>:<call id>", name));
  return {*n, text->substr(colon + 1)};
}

// ---- the journal --------------------------------------------------------------

// The civil date of `days` since 1970-01-01 (proleptic Gregorian).
std::array<std::int64_t, 3> civil(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// sessions/YYYY/MM/DD/<id>/session.jsonl for a canonical id, whose first 12
// hex digits are its creation time in ms; none for any other id.
std::optional<std::filesystem::path> journal_relative(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::uint64_t ms = 0;
  int digits = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here != (c == '-')) return std::nullopt;
    if (hyphen_here) continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (digits++ < 12) ms = ms * 16 + static_cast<std::uint64_t>(v);
  }
  const auto [y, m, d] = civil(static_cast<std::int64_t>(ms / 86'400'000));
  return std::filesystem::path(fmt::format("sessions/{:04}/{:02}/{:02}/{}/session.jsonl", y, m, d, id));
}

std::optional<std::filesystem::path> data_root() {
  if (const auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "muse";
  if (const auto home = env("HOME")) return std::filesystem::path(*home) / ".local/share/muse";
  return std::nullopt;
}

// ---- reply modes ----------------------------------------------------------------

struct ModeKinds {
  enum Kind {
    Ok, Error, ErrorNoMessage, NoResult, Never, Exit, NoId, Unavailable, Profile, InvalidParams, Missing,
    Closed, Busy, Idle, Empty, Silent, Hang, Close, ClearMismatch, None, Partial, Pad, Reply, Raw
  };
  std::uint64_t pad = 0;  // Pad: bytes of the extra item's text
};
using Mode = fake::Mode<ModeKinds>;

std::optional<Mode> parse_mode(std::string_view word) {
  static const std::map<std::string_view, Mode::Kind> kWords = {
      {"ok", Mode::Ok},
      {"error", Mode::Error},
      {"error-no-message", Mode::ErrorNoMessage},
      {"no-result", Mode::NoResult},
      {"never", Mode::Never},
      {"exit", Mode::Exit},
      {"no-id", Mode::NoId},
      {"unavailable", Mode::Unavailable},
      {"profile", Mode::Profile},
      {"invalid-params", Mode::InvalidParams},
      {"missing", Mode::Missing},
      {"closed", Mode::Closed},
      {"busy", Mode::Busy},
      {"idle", Mode::Idle},
      {"empty", Mode::Empty},
      {"silent", Mode::Silent},
      {"hang", Mode::Hang},
      {"close", Mode::Close},
      {"clear-mismatch", Mode::ClearMismatch},
      {"none", Mode::None},
      {"partial", Mode::Partial},
  };
  if (word == "oversize" || word.starts_with("pad:")) {
    const auto n = word == "oversize" ? std::optional<std::uint64_t>(33'555'456) : parse_number(word.substr(4));
    if (!n) return std::nullopt;
    Mode m{Mode::Pad};
    m.pad = *n;
    return m;
  }
  if (word.starts_with("error:")) {
    const auto code = fake::parse_signed(word.substr(6));
    if (!code) return std::nullopt;
    Mode m{Mode::Error};
    m.code = *code;
    return m;
  }
  return fake::parse_mode<Mode>(word, kWords);
}

struct Settings : fake::Common {
  fake::Replies<Mode> replies{parse_mode};  // FAKE_MUSE_REPLIES, then the modes by method
  std::string version;
  std::optional<json::value> schema = json::value(1);  // none: no result.schema
  std::string reply = "Done.";
  std::optional<std::uint64_t> hold_at;  // an agent message holds after this many deltas ...
  std::optional<std::string> hold_file;  // ... while this file exists (created when it holds)
  std::vector<std::string> approvals;  // methods
  std::vector<json::value> request_ids;
  bool resolve_self = false;
  std::optional<std::string> workflow;
  std::optional<std::string> workflow_script;  // the items' "scriptPath"
  std::vector<std::string> turn_lines;
  std::uint64_t flood = 0;
  bool journal = false;
  std::pair<std::uint64_t, std::string> mismatch{42, "call_AB-1"};
  std::pair<std::uint64_t, std::string> cleared{42, "call_AB-1"};
  std::optional<std::uint64_t> exit_after;
  bool echo = false;                // "--provider echo": the auto-review probe
  std::string probe = "available";  // FAKE_MUSE_PROBE
};

// One step of a running turn.
struct Step {
  enum Kind { Emit, Ask, Flood, HoldOnFile, Finish };
  Kind kind = Emit;
  std::string text{};  // Emit: the line; Ask: the method
};

// A server request of the fake's that is still open.
struct Open {
  json::value id;       // as sent
  std::string key;      // "approval/<id>" or "userInput/<id>"
  bool receipted = false;
  bool turn_waits = false;  // the turn goes on once it is settled
};

struct Turn {
  std::string id;
  std::int64_t serial = 0;
  std::deque<Step> steps;
  bool silent = false;  // over for Muse, never told to the client
  std::optional<std::string> hold_file;  // held while this file exists
};

class Fake : public fake::Program {
 public:
  explicit Fake(Settings s) : Program(s, fake::Dialect{"FAKE_MUSE", true, "refused"}), s_(std::move(s)) {}

 private:
  // ---- input -------------------------------------------------------------

  void handle(const std::string& line) override {
    const std::optional<json::object> message = object_line(line);
    if (!message) return;
    const json::object& o = *message;
    if (str(o, "jsonrpc") != "2.0") violation("a line without \"jsonrpc\":\"2.0\"");
    const json::value* method = method_in(o);
    const json::value* id = id_in(o);
    if (method == nullptr) {
      if (id != nullptr) {
        receipt(line, o, *id);
      } else {
        std::fprintf(stderr, "fake_muse: ignoring a line that is neither request nor reply\n");
      }
      return;
    }
    const std::string_view m = method->get_string();
    const json::value* p = o.if_contains("params");
    const json::object params = p != nullptr && p->is_object() ? p->get_object() : json::object{};
    if (id == nullptr) {
      notification(m, params);
      return;
    }
    request(m, *id, params);
  }

  void notification(std::string_view method, const json::object& params) {
    if (method == "initialized") {
      initialized_notified();
      return;
    }
    if (method == "approval/respond" || method == "userInput/respond") {
      respond(method, params, nullptr);
      return;
    }
    std::fprintf(stderr, "fake_muse: ignoring the notification %.*s\n", static_cast<int>(method.size()),
                 method.data());
  }

  // The session a request names, when it is the open one; otherwise answers
  // the refusal and gives none.
  bool session_ok(const json::value& id, const json::object& params, std::int64_t delay) {
    const std::string_view named = str(params, "sessionId");
    if (!session_ || named != *session_) {
      reply_error(id, -32020, fmt::format("session not found: {}", named), delay, "sessionNotFound");
      return false;
    }
    if (!loaded_) {
      reply_error(id, -32024, fmt::format("session not loaded: {}", named), delay, "sessionNotLoaded");
      return false;
    }
    return true;
  }

  void request(std::string_view method, const json::value& id, const json::object& params) {
    if (method == "initialize") {
      initialize_requested();
      const Mode mode = s_.replies.next(method);
      if (answered_by_mode(method, id, mode)) {
        if (mode.kind != Mode::Never && mode.kind != Mode::Exit) initialize_answered(last_due());
        return;
      }
      json::object info;
      info["name"] = "muse";
      info["version"] = s_.version;
      json::object result;
      result["serverInfo"] = std::move(info);
      if (s_.schema) result["schema"] = json::object{{"version", *s_.schema}};
      result["sessionDurability"] = "journal";
      reply_result(id, std::move(result), mode.delay_ms);
      initialize_answered(last_due());
      return;
    }
    if (!initialized_for(method, id)) return;
    if (method == "approval/respond" || method == "userInput/respond") {
      respond(method, params, &id);
      return;
    }
    const Mode mode = s_.replies.next(method);
    if (method == "session/start" || method == "session/resume") {
      session_request(method, id, params, mode);
      return;
    }
    if (method == "turn/start") {
      turn_start(id, params, mode);
      return;
    }
    if (method == "session/read") {
      session_read(id, params, mode);
      return;
    }
    if (method == "usage/read") {
      if (answered_by_mode(method, id, mode)) return;
      reply_result(id, json::object{{"usage", usage()}}, mode.delay_ms);
      return;
    }
    static const std::set<std::string_view> kSessionMethods = {
        "model/list",     "turn/interrupt", "session/setModel", "session/setReasoningEffort",
        "session/setApprovalMode", "session/rename", "workflow/cancel"};
    if (!kSessionMethods.contains(method)) {
      if (answered_by_mode(method, id, mode)) return;
      reply_error(id, -32601, fmt::format("method not found: {}", method), mode.delay_ms);
      return;
    }
    if (answered_by_mode(method, id, mode)) return;
    if (!session_ok(id, params, mode.delay_ms)) return;
    if (method == "model/list") {
      json::array models;
      if (mode.kind != Mode::Empty) {
        models.push_back(json::object{{"modelId", "muse-large"}, {"displayLabel", "Muse Large"}});
        models.push_back(json::object{{"modelId", "muse-small"}, {"displayLabel", ""}});
      }
      reply_result(id, json::object{{"models", std::move(models)}}, mode.delay_ms);
    } else if (method == "turn/interrupt") {
      if (!turn_ || turn_->silent) {
        reply_error(id, -32600, "no active turn", mode.delay_ms, "noActiveTurn");
        return;
      }
      reply_result(id, json::object{{"status", "interrupted"}}, mode.delay_ms);
      for (auto it = open_.begin(); it != open_.end();) {
        if (!it->second.turn_waits) {
          ++it;
          continue;
        }
        settle(it->second, "cancelled");
        it = open_.erase(it);
      }
      turn_->steps.clear();
      finish(*turn_, "interrupted");
    } else if (method == "session/rename") {
      reply_result(id, json::object{{"status", "renamed"}}, mode.delay_ms);
    } else if (method == "workflow/cancel") {
      reply_result(id, json::object{{"status", "cancelling"}}, mode.delay_ms);
      if (workflow_running_ && str(params, "workflowRunId") == *s_.workflow) {
        workflow_running_ = false;
        send(notify("item/completed", workflow_params(nullptr, "cancelled")));
      }
    } else {
      reply_result(id, json::object{{"status", "applied"}}, mode.delay_ms);
    }
  }

  // ---- sessions ----------------------------------------------------------

  json::object session_object(std::string_view id) const {
    json::object s;
    s["sessionId"] = id;
    s["name"] = "";
    s["modelId"] = model_;
    s["approvalMode"] = approval_mode_;
    if (turn_ && !turn_->silent) {
      s["status"] = "busy";
      s["activeTurnId"] = turn_->id;
    } else {
      s["status"] = "idle";
      s["activeTurnId"] = nullptr;
    }
    return s;
  }

  // The session start of the auto-review probe, as FAKE_MUSE_PROBE says.
  void probe_start(const json::value& id, const json::object& params) {
    if (s_.probe == "silent") return;
    if (s_.probe == "garbage") {
      send(std::string(R"({"jsonrpc":"2.0","id":"probe-start","result":{"session":)"));
      return;
    }
    if (s_.probe == "error") {
      reply_error(id, -32603, refused("session/start"), 0, "refused");
      return;
    }
    if (s_.probe == "unavailable") {
      reply_error(id, -32603,
                  "cannot start the session: the automated reviewer is unavailable for provider echo", 0,
                  "reviewerUnavailable");
      return;
    }
    if (const std::string missing = probe_setup_missing(params); !missing.empty()) {
      reply_error(id, -32602, fmt::format("no auto-review probe set up: {}", missing), 0, "invalidParams");
      return;
    }
    json::object session;
    session["sessionId"] = "echo-session";
    session["status"] = "idle";
    session["activeTurnId"] = nullptr;
    json::object result;
    result["session"] = std::move(session);
    result["viewCursor"] = "vc-1";
    result["history"] = json::object{{"mode", "none"}, {"noneReason", "newSession"}, {"items", json::array{}}};
    reply_result(id, std::move(result));
  }

  // What the probe's setup lacks; empty when it is complete.
  static std::string probe_setup_missing(const json::object& params) {
    const auto config = env("XDG_CONFIG_HOME");
    if (!config) return "XDG_CONFIG_HOME is not set";
    const std::filesystem::path file = std::filesystem::path(*config) / "muse/settings.json";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return fmt::format("{} is missing", file.string());
    const json::value doc = json::parse(fake::read_file(file.string()), ec);
    const json::value* p = ec || !doc.is_object() ? nullptr : doc.get_object().if_contains("permissions");
    if (p == nullptr || !p->is_object() || str(p->get_object(), "default_profile") != ":auto-review")
      return fmt::format("{} names no default profile :auto-review", file.string());
    const std::string_view root = str(params, "workspaceRoot");
    if (root.empty() || !std::filesystem::is_directory(std::string(root), ec))
      return fmt::format("the workspace root '{}' is no directory", root);
    return {};
  }

  void session_request(std::string_view method, const json::value& id, const json::object& params, const Mode& mode) {
    const bool resume = method == "session/resume";
    if (!resume && s_.echo) {
      probe_start(id, params);
      return;
    }
    const std::string_view named = str(params, "sessionId");
    if (resume && mode.kind == Mode::Missing) {
      reply_error(id, -32020, fmt::format("session not found: {}", named), mode.delay_ms, "sessionNotFound");
      return;
    }
    const bool has_profile = params.contains("permissionProfile");
    if (!resume && mode.kind == Mode::InvalidParams) {
      reply_error(id, -32602, "invalid params", mode.delay_ms, "invalidParams");
      return;
    }
    if (!resume && mode.kind == Mode::Profile && has_profile) {
      reply_error(id, -32602, fmt::format("unknown permission profile: {}", str(params, "permissionProfile")),
                  mode.delay_ms, "invalidParams");
      return;
    }
    if (answered_by_mode(method, id, mode)) return;
    if (named.empty() || str(params, "commandId").empty()) {
      reply_error(id, -32602, "missing sessionId or commandId", mode.delay_ms, "invalidParams");
      return;
    }
    if (turn_) turn_.reset();  // a new session ends whatever ran
    session_ = std::string(named);
    loaded_ = true;
    if (!resume) {
      model_ = std::string(str(params, "modelId"));
      approval_mode_ = std::string(str(params, "approvalMode"));
    }
    open_journal();
    json::object session = session_object(named);
    if (mode.kind == Mode::NoId) session.erase("sessionId");
    json::object history;
    history["mode"] = "none";
    history["noneReason"] = mode.kind == Mode::Unavailable ? "projectionUnavailable" : resume ? "excluded" : "newSession";
    history["items"] = json::array{};
    json::object result;
    result["session"] = std::move(session);
    result["viewCursor"] = mode.kind == Mode::Unavailable ? "" : fmt::format("vc-{}", ++cursor_);
    result["history"] = std::move(history);
    reply_result(id, std::move(result), mode.delay_ms);
  }

  void session_read(const json::value& id, const json::object& params, const Mode& mode) {
    if (mode.kind == Mode::Closed) {
      reply_error(id, -32024, fmt::format("session not loaded: {}", str(params, "sessionId")), mode.delay_ms,
                  "sessionNotLoaded");
      return;
    }
    if (answered_by_mode("session/read", id, mode)) return;
    if (!session_ok(id, params, mode.delay_ms)) return;
    json::object session = session_object(*session_);
    if (mode.kind == Mode::Busy) {
      session["status"] = "busy";
      session["activeTurnId"] = turn_ ? json::value(turn_->id) : json::value("turn-x");
    } else if (mode.kind == Mode::Idle) {
      session["status"] = "idle";
      session["activeTurnId"] = nullptr;
    }
    json::object result;
    result["session"] = std::move(session);
    const json::value* exclude = params.if_contains("excludeItems");
    if (exclude == nullptr || !exclude->is_bool() || !exclude->get_bool()) {
      json::object history;
      if (mode.kind == Mode::None) {
        history["mode"] = "none";
        history["noneReason"] = "projectionUnavailable";
        history["items"] = json::array{};
      } else {
        history["mode"] = mode.kind == Mode::Partial ? "partial" : "inline";
        if (mode.kind == Mode::Partial) history["noneReason"] = "truncated";
        json::array items = items_;
        if (mode.kind == Mode::Pad) {
          items.push_back(json::object{{"kind", "agentMessage"},
                                       {"id", "pad-agent"},
                                       {"text", std::string(mode.pad, 'x')}});
        }
        history["items"] = std::move(items);
      }
      result["history"] = std::move(history);
    }
    reply_result(id, std::move(result), mode.delay_ms);
  }

  // ---- the journal -------------------------------------------------------

  void journal_line(std::string_view run, json::object event) {
    if (journal_fd_ < 0) return;
    json::object payload;
    payload["run_id"] = run;
    payload["kind"] = "run";
    payload["event"] = std::move(event);
    json::object rec;
    rec["id"] = fmt::format("rec-{}", ++journal_seq_);
    rec["recorded_at"] = unix_us();
    rec["payload_type"] = "runtime.session";
    rec["payload"] = std::move(payload);
    write_all(journal_fd_, json::serialize(rec) + "\n");
  }

  void open_journal() {
    if (!s_.journal) return;
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    const auto root = data_root();
    const auto rel = journal_relative(*session_);
    if (!root || !rel) {
      std::fprintf(stderr, "fake_muse: no journal for session %s\n", session_->c_str());
      return;
    }
    const std::filesystem::path path = *root / *rel;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const bool fresh = !std::filesystem::exists(path, ec);
    journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journal_fd_ < 0) die("open the journal");
    if (!fresh) return;
    json::object opened;
    opened["kind"] = "session_opened";
    opened["session_id"] = *session_;
    journal_line("run-0", std::move(opened));
    json::object result;
    result["kind"] = "tool_result";
    result["call_id"] = s_.cleared.second;
    result["sequence"] = s_.cleared.first > 0 ? s_.cleared.first - 1 : 0;
    journal_line("run-0", std::move(result));
    json::object cleared;
    cleared["kind"] = "tool_results_cleared";
    cleared["cleared"] = json::array{json::object{{"sequence", s_.cleared.first}, {"call_id", s_.cleared.second}}};
    journal_line("run-0", std::move(cleared));
  }

  // ---- turns -------------------------------------------------------------

  json::object turn_head(const Turn& t) const {
    json::object p;
    p["sessionId"] = *session_;
    p["turnId"] = t.id;
    return p;
  }

  json::object item_params(const Turn& t, json::object item) const {
    json::object p = turn_head(t);
    p["item"] = std::move(item);
    return p;
  }

  json::object workflow_params(const Turn* t, std::string_view status) const {
    json::object item;
    item["kind"] = "workflow";
    item["id"] = fmt::format("{}-item", *s_.workflow);
    item["workflowRunId"] = *s_.workflow;
    item["status"] = status;
    if (s_.workflow_script) item["scriptPath"] = *s_.workflow_script;
    json::array children;
    children.push_back(json::object{{"childId", "c1"}, {"attempt", 1}, {"label", "Survey"}, {"phase", "plan"}});
    if (status != "queued") children.push_back(json::object{{"childId", "c2"}, {"label", "Patch"}});
    item["children"] = std::move(children);
    json::object p;
    p["sessionId"] = *session_;
    if (t != nullptr) p["turnId"] = t->id;
    p["item"] = std::move(item);
    return p;
  }

  static json::object usage() {
    json::object window{{"usedPercent", 12}, {"windowMinutes", 300}};
    json::object weekly{{"usedPercent", 3}, {"windowMinutes", 10080}};
    return json::object{{"window", std::move(window)}, {"weekly", std::move(weekly)}};
  }

  void turn_start(const json::value& id, const json::object& params, const Mode& mode) {
    if (mode.kind == Mode::ClearMismatch) {
      reply_error(id, -32603,
                  fmt::format("tool-result clear entry did not match exactly one source result: sequence={} "
                              "call_id={}.",
                              s_.mismatch.first, s_.mismatch.second),
                  mode.delay_ms, "sessionLoad");
      return;
    }
    if (answered_by_mode("turn/start", id, mode)) return;
    if (!session_ok(id, params, mode.delay_ms)) return;
    const std::string display(str(params, "displayText"));
    const json::value* input = params.if_contains("input");
    json::object user;
    user["kind"] = "userMessage";
    user["id"] = "";
    user["text"] = display;
    user["input"] = input != nullptr ? *input : json::value(json::array{});
    if (turn_ && !turn_->silent) {
      // ifBusy "steer": the message joins the running turn
      user["id"] = fmt::format("{}-steer-{}", turn_->id, ++steers_);
      reply_result(id, json::object{{"turnId", turn_->id}, {"steered", true}}, mode.delay_ms);
      items_.push_back(user);
      send(notify("item/completed", item_params(*turn_, std::move(user))));
      return;
    }
    Turn t;
    t.serial = ++turns_started_;
    t.id = fmt::format("turn-{}", t.serial);
    user["id"] = fmt::format("{}-user", t.id);
    reply_result(id, json::object{{"turnId", t.id}}, mode.delay_ms);
    send(notify("turn/started", turn_head(t)));
    json::object started;
    started["kind"] = "started";
    started["prompt"] = display;
    journal_line(t.id, std::move(started));
    if (mode.kind == Mode::Silent || mode.kind == Mode::Hang || mode.kind == Mode::Close) {
      t.silent = mode.kind != Mode::Hang;
      if (mode.kind == Mode::Close) {
        loaded_ = false;
        send(notify("session/closed", json::object{{"sessionId", *session_}, {"reason", "idle"}}));
      }
      turn_ = std::move(t);
      return;
    }
    items_.push_back(user);
    send(notify("item/completed", item_params(t, std::move(user))));
    if (s_.flood > 0 && t.serial == 1) t.steps.push_back(Step{Step::Flood});
    for (const std::string& line : s_.turn_lines) t.steps.push_back(Step{Step::Emit, line});
    if (s_.workflow && t.serial == 1) {
      t.steps.push_back(Step{Step::Emit, json::serialize(notify("item/started", workflow_params(&t, "queued")))});
      t.steps.push_back(
          Step{Step::Emit, json::serialize(notify("item/updated", workflow_params(&t, "inProgress")))});
      workflow_running_ = true;
    }
    for (const std::string& method : s_.approvals) t.steps.push_back(Step{Step::Ask, method});

    const std::string item_id = fmt::format("{}-agent", t.id);
    json::object agent{{"kind", "agentMessage"}, {"id", item_id}, {"text", ""}};
    t.steps.push_back(Step{Step::Emit, json::serialize(notify("item/started", item_params(t, agent)))});
    std::uint64_t deltas = 0;
    for (std::string& word : fake::words_of(s_.reply)) {
      if (s_.hold_at && s_.hold_file && deltas++ == *s_.hold_at) t.steps.push_back(Step{Step::HoldOnFile});
      json::object p = turn_head(t);
      p["itemId"] = item_id;
      p["delta"] = std::move(word);
      t.steps.push_back(Step{Step::Emit, json::serialize(notify("item/delta", std::move(p)))});
    }
    agent["text"] = s_.reply;
    items_.push_back(agent);
    t.steps.push_back(Step{Step::Emit, json::serialize(notify("item/completed", item_params(t, std::move(agent))))});
    t.steps.push_back(Step{Step::Finish});
    turn_ = std::move(t);
  }

  // Runs the running turn's steps until one blocks or the turn is over.
  bool polls() const override { return turn_ && turn_->hold_file; }

  void advance() override {
    while (turn_) {
      Turn& t = *turn_;
      if (t.hold_file) {
        std::error_code ec;
        if (std::filesystem::exists(*t.hold_file, ec)) return;
        t.hold_file.reset();
      }
      if (t.silent || waiting() || t.steps.empty()) return;
      Step step = std::move(t.steps.front());
      t.steps.pop_front();
      switch (step.kind) {
        case Step::Emit:
          send(std::move(step.text));
          break;
        case Step::Ask:
          ask(t, step.text);
          break;
        case Step::Flood:
          flood(t);
          break;
        case Step::HoldOnFile:
          flush();  // the deltas before it are written first
          fake::mark_file(*s_.hold_file, std::to_string(*s_.hold_at));
          t.hold_file = *s_.hold_file;
          break;
        case Step::Finish:
          finish(t, "completed");
          break;
      }
    }
  }

  bool waiting() const {
    return std::any_of(open_.begin(), open_.end(), [](const auto& kv) { return kv.second.turn_waits; });
  }

  void finish(Turn& t, std::string_view terminal) {
    json::object context = turn_head(t);
    context.erase("turnId");
    context["usedTokens"] = 1200 * t.serial;
    context["contextWindow"] = 200000;
    send(notify("session/contextUsage", std::move(context)));
    json::object tokens = turn_head(t);
    tokens["inputTokens"] = 1000;
    tokens["outputTokens"] = 200;
    tokens["totalTokens"] = 1200;
    send(notify("session/tokenUsage", std::move(tokens)));
    json::object changed{{"sessionId", *session_}};
    for (const auto& kv : usage()) changed[kv.key()] = kv.value();
    send(notify("usage/changed", std::move(changed)));
    json::object done = turn_head(t);
    done["terminal"] = terminal;
    send(notify("turn/completed", std::move(done)));
    json::object committed;
    committed["kind"] = "assistant_message_committed";
    committed["message_id"] = fmt::format("{}-agent", t.id);
    committed["text"] = s_.reply;
    committed["phase"] = "final";
    journal_line(t.id, std::move(committed));
    journal_line(t.id, json::object{{"kind", "terminal"}, {"terminal", terminal}});
    turn_.reset();
    if (s_.exit_after && ++turns_finished_ >= *s_.exit_after) exit_in_order();
  }

  // ---- server requests ---------------------------------------------------

  json::value next_request_id() {
    if (next_scripted_ < s_.request_ids.size()) return s_.request_ids[next_scripted_++];
    return json::value(next_request_++);
  }

  std::string request_line(const Turn& t, std::string_view method, const json::value& id, std::string& key) {
    json::object p = turn_head(t);
    const std::uint64_t k = ++asked_;
    if (method == "approval/request") {
      const std::string approval = fmt::format("ap-{}", k);
      key = "approval/" + approval;
      p["approvalId"] = approval;
      p["kind"] = "command";
      p["command"] = "ls -la";
    } else {
      const std::string input = fmt::format("ui-{}", k);
      key = "userInput/" + input;
      p["userInputId"] = input;
      json::object q{{"id", "q1"}, {"question", "Which branch?"}, {"options", json::array{"main", "dev"}}};
      p["questions"] = json::array{std::move(q)};
    }
    json::object r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["method"] = method;
    r["params"] = std::move(p);
    return json::serialize(r);
  }

  void ask(Turn& t, std::string_view method) {
    const json::value id = next_request_id();
    std::string key;
    send(request_line(t, method, id, key));
    if (id.is_null()) return;  // no request at all: nothing to wait for
    open_.emplace(json::serialize(id), Open{id, key, false, true});
  }

  // The engine's receipt of a server request: exactly {"jsonrpc":"2.0","id":<id>,"result":{}}.
  void receipt(const std::string& line, const json::object& o, const json::value& id) {
    const std::string key = json::serialize(id);
    const auto it = open_.find(key);
    if (it == open_.end() || it->second.receipted) {
      violation(fmt::format("a reply for no open server request (id {})", key));
      return;
    }
    if (line != fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", key) || o.size() != 3) {
      violation(fmt::format("a receipt that is not the empty result: {}", line));
    }
    it->second.receipted = true;
    if (s_.resolve_self) {
      settle(it->second, "approved");
      open_.erase(it);
    }
  }

  // The application's answer to an approval or a question.
  void respond(std::string_view method, const json::object& params, const json::value* id) {
    const bool approval = method == "approval/respond";
    const std::string key = std::string(approval ? "approval/" : "userInput/") +
                            std::string(str(params, approval ? "approvalId" : "userInputId"));
    const auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& kv) { return kv.second.key == key; });
    if (it == open_.end()) {
      if (id != nullptr) reply_error(*id, -32602, fmt::format("no open request {}", key), 0, "notFound");
      return;
    }
    if (id != nullptr) reply_result(*id, json::object{});
    const std::string_view decision = str(params, "decision");
    settle(it->second, decision.empty() ? std::string_view("answered") : decision);
    open_.erase(it);
  }

  void settle(const Open& open, std::string_view decision) {
    json::object p;
    p["sessionId"] = session_ ? json::value(*session_) : json::value(nullptr);
    if (open.key.starts_with("approval/")) {
      p["approvalId"] = open.key.substr(9);
      p["decision"] = decision;
      send(notify("approval/resolved", std::move(p)));
    } else {
      p["userInputId"] = open.key.substr(10);
      send(notify("userInput/settled", std::move(p)));
    }
  }

  // ---- the flood -----------------------------------------------------------

  void flood(Turn& t) {
    flush();  // what went before comes first
    std::string buf;
    buf.reserve(1u << 21);
    const std::string item_id = fmt::format("{}-flood", t.id);
    const std::string delta_head = fmt::format(
        R"({{"jsonrpc":"2.0","method":"item/delta","params":{{"sessionId":"{}","turnId":"{}","itemId":"{}","delta":")",
        *session_, t.id, item_id);
    const std::string item_head = fmt::format(
        R"({{"jsonrpc":"2.0","method":"item/completed","params":{{"sessionId":"{}","turnId":"{}","item":{{"kind":"agentMessage","id":"{}","text":")",
        *session_, t.id, item_id);
    for (std::uint64_t i = 0; i < s_.flood; ++i) {
      const std::uint64_t slot = i % 100;
      if (slot == 99) {
        const json::value id(next_request_++);
        std::string key;
        buf += request_line(t, "approval/request", id, key);
        buf += '\n';
        open_.emplace(json::serialize(id), Open{id, key, false, false});  // not waited for
      } else if (slot >= 85) {
        fake::padded(buf, item_head, R"("}}})", 1024);
      } else {
        fake::padded(buf, delta_head, R"("}})", 200);
      }
      if (buf.size() >= (1u << 20)) {
        write_all(1, buf);
        buf.clear();
      }
    }
    write_all(1, buf);
  }

  Settings s_;
  int journal_fd_ = -1;
  std::uint64_t journal_seq_ = 0;
  std::optional<std::string> session_;
  bool loaded_ = false;
  std::string model_;
  std::string approval_mode_;
  std::uint64_t cursor_ = 0;
  std::optional<Turn> turn_;
  std::int64_t turns_started_ = 0;
  std::uint64_t turns_finished_ = 0;
  std::int64_t steers_ = 0;
  json::array items_;  // what session/read shows
  bool workflow_running_ = false;
  std::int64_t next_request_ = 0;
  std::size_t next_scripted_ = 0;
  std::uint64_t asked_ = 0;
  std::map<std::string, Open> open_;  // by the id's JSON text
};

// The start as FAKE_MUSE_CALLS records it.
void record_call(int argc, char** argv) {
  const auto path = env("FAKE_MUSE_CALLS");
  if (!path) return;
  json::array args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::map<std::string, std::string> vars;  // sorted, so lines compare
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (entry.starts_with("MUSE_") && eq != std::string_view::npos)
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  json::object env_json;
  for (const auto& [name, value] : vars) env_json[name] = value;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  json::object line;
  line["args"] = std::move(args);
  line["cwd"] = cwd.string();
  line["env"] = std::move(env_json);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die("open FAKE_MUSE_CALLS");
  write_all(fd, json::serialize(line) + "\n");
  ::close(fd);
}

// "--version" as FAKE_MUSE_VERSION_MODE asks; the status to exit with.
int answer_version() {
  const std::string version = env("FAKE_MUSE_VERSION").value_or(std::string(kDefaultVersion));
  const std::string mode = env("FAKE_MUSE_VERSION_MODE").value_or("ok");
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "empty") return 0;
  if (mode == "garbage") {
    write_all(1, "\x1b[31m?? muse: \xff\xfe unreadable\n");
    return 0;
  }
  if (mode.starts_with("exit:")) {
    const auto code = parse_number(std::string_view(mode).substr(5));
    if (!code) usage_error("FAKE_MUSE_VERSION_MODE exit:<n> needs a number");
    write_all(2, "muse: cannot start\n");
    return static_cast<int>(*code);
  }
  if (mode.starts_with("sleep:")) {
    const auto ms = parse_number(std::string_view(mode).substr(6));
    if (!ms) usage_error("FAKE_MUSE_VERSION_MODE sleep:<ms> needs a number");
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  } else if (mode != "ok") {
    usage_error(fmt::format("FAKE_MUSE_VERSION_MODE: unknown mode '{}'", mode));
  }
  write_all(1, fmt::format("muse {}\n", version));
  return 0;
}

// ---- resume in a terminal ---------------------------------------------------

// The journal line of a permission-profile commit.
std::string commit_line(std::uint64_t epoch, const std::optional<std::string>& id) {
  json::object source{{"kind", "user"}};
  if (id) source["id"] = *id;
  json::object payload;
  payload["permission_epoch"] = epoch;
  payload["source"] = std::move(source);
  json::object rec;
  rec["id"] = "rec-commit";
  rec["recorded_at"] = unix_us();
  rec["payload_type"] = "runtime.session.permission_profile_committed";
  rec["payload"] = std::move(payload);
  return json::serialize(rec) + "\n";
}

void append_to(const std::filesystem::path& path, std::string_view bytes, const char* what) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die(what);
  write_all(fd, bytes);
  ::close(fd);
}

// "resume" as the FAKE_MUSE_RESUME_* variables say.
int run_resume(const std::vector<std::string_view>& args) {
  if (::isatty(0) != 1) {
    std::fprintf(stderr, "fake_muse: resume needs a terminal\n");
    return 2;
  }
  std::string profile, session;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--permission-profile") profile = args[i + 1];
    if (args[i] == "resume") session = args[i + 1];
  }
  if (profile.empty() || session.empty()) usage_error("resume needs --permission-profile <p> resume <session>");

  termios mode{};
  if (::tcgetattr(0, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(0, TCSANOW, &mode);
  }
  write_all(1, fmt::format("\x1b[2J\x1b[Hmuse: session {} with profile {}\r\n> ", session, profile));
  if (const auto noise = env_number("FAKE_MUSE_RESUME_NOISE")) {
    std::string screen;
    while (screen.size() < *noise) screen += "\x1b[K resuming the session, drawing the history ...\r\n";
    screen.resize(*noise);
    write_all(1, screen);
  }

  std::optional<std::pair<std::uint64_t, std::optional<std::string>>> commit;
  if (const auto c = env("FAKE_MUSE_RESUME_COMMIT")) {
    const std::size_t colon = c->find(':');
    const auto epoch = parse_number(std::string_view(*c).substr(0, colon));
    if (!epoch) usage_error("FAKE_MUSE_RESUME_COMMIT is not <epoch>[:<id>]");
    std::optional<std::string> id = profile;
    if (colon != std::string::npos) id = colon + 1 < c->size() ? std::optional(c->substr(colon + 1)) : std::nullopt;
    commit.emplace(*epoch, std::move(id));
  }
  std::filesystem::path journal;
  if (const auto path = env("FAKE_MUSE_RESUME_JOURNAL")) {
    journal = *path;
  } else if (const auto root = data_root(); root && journal_relative(session)) {
    journal = *root / *journal_relative(session);
  } else if (commit) {
    usage_error("no journal for the commit: set FAKE_MUSE_RESUME_JOURNAL or a canonical session id");
  }
  const std::string after = env("FAKE_MUSE_RESUME_AFTER").value_or("quit");
  if (after != "quit" && after != "exit" && after != "hang")
    usage_error(fmt::format("FAKE_MUSE_RESUME_AFTER: unknown mode '{}'", after));
  const auto typed_log = env("FAKE_MUSE_RESUME_TYPED");

  const std::int64_t commit_at = now_ms() + static_cast<std::int64_t>(env_number("FAKE_MUSE_RESUME_DELAY").value_or(100));
  std::string typed;
  for (;;) {
    if (commit && now_ms() >= commit_at) {
      append_to(journal, commit_line(commit->first, commit->second), "open the journal");
      commit.reset();
    }
    if (!commit && after == "exit") return static_cast<int>(env_number("FAKE_MUSE_EXIT_CODE").value_or(0));
    pollfd p{0, POLLIN, 0};
    const int wait = commit ? static_cast<int>(std::max<std::int64_t>(0, commit_at - now_ms())) : -1;
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("poll");
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the terminal went away
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (typed_log) append_to(*typed_log, got, "open FAKE_MUSE_RESUME_TYPED");
    typed += got;
    write_all(1, got);  // the echo a line editor draws
    if (after == "quit" && typed.find("/quit\r") != std::string::npos) return 0;
  }
}

}  // namespace

// fake_muse_login.cpp
int fake_muse_login(const std::vector<std::string_view>& args);

int main(int argc, char** argv) {
  record_call(argc, argv);
  if (argc >= 2 && (std::string_view(argv[1]) == "login" || std::string_view(argv[1]) == "logout")) {
    return fake_muse_login(std::vector<std::string_view>(argv + 1, argv + argc));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return answer_version();
  }
  {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool serve = std::find(args.begin(), args.end(), "serve") != args.end();
    if (!serve && std::find(args.begin(), args.end(), "resume") != args.end()) return run_resume(args);
  }
  const auto version = fake::launch(
      argc, argv,
      fake::Launch{"FAKE_MUSE_VERSION", kDefaultVersion, "muse", "serve", "muse serve", "FAKE_MUSE_STDERR",
                   "FAKE_MUSE_NO_READ"});
  if (!version) return version.error();

  Settings s;
  s.record = env("FAKE_MUSE_RECORD");
  s.violations = env("FAKE_MUSE_VIOLATIONS");
  s.replies.read_modes({
      {"FAKE_MUSE_INIT", {"initialize"}},
      {"FAKE_MUSE_START", {"session/start"}},
      {"FAKE_MUSE_RESUME", {"session/resume"}},
      {"FAKE_MUSE_MODELS", {"model/list"}},
      {"FAKE_MUSE_USAGE", {"usage/read"}},
      {"FAKE_MUSE_READ", {"session/read"}},
      {"FAKE_MUSE_TURN", {"turn/start"}},
      {"FAKE_MUSE_INTERRUPT", {"turn/interrupt"}},
      {"FAKE_MUSE_SETTINGS", {"session/setModel", "session/setReasoningEffort", "session/setApprovalMode"}},
      {"FAKE_MUSE_RENAME", {"session/rename"}},
      {"FAKE_MUSE_CANCEL", {"workflow/cancel"}},
  });
  // given inline, or in the file it names
  if (const auto script = env("FAKE_MUSE_REPLIES")) {
    s.replies.read_script("FAKE_MUSE_REPLIES", script->starts_with("{") ? *script : fake::read_file(*script));
  }
  s.version = *version;
  if (const auto schema = env("FAKE_MUSE_SCHEMA")) {
    if (*schema == "none") {
      s.schema.reset();
    } else {
      std::error_code ec;
      s.schema = json::parse(*schema, ec);
      if (ec) usage_error("FAKE_MUSE_SCHEMA is not JSON");
    }
  }
  if (const auto r = env("FAKE_MUSE_REPLY")) s.reply = *r;
  s.hold_at = env_number("FAKE_MUSE_HOLD_AT");
  s.hold_file = env("FAKE_MUSE_HOLD_FILE");
  if (const auto list = env("FAKE_MUSE_APPROVALS")) {
    for (const std::string_view word : fake::comma_words(*list)) {
      if (word == "approval") {
        s.approvals.emplace_back("approval/request");
      } else if (word == "input") {
        s.approvals.emplace_back("userInput/request");
      } else {
        usage_error(fmt::format("FAKE_MUSE_APPROVALS: unknown kind '{}'", word));
      }
    }
  }
  if (const auto ids = env("FAKE_MUSE_REQUEST_IDS")) {
    std::error_code ec;
    const json::value v = json::parse("[" + *ids + "]", ec);
    if (ec) usage_error("FAKE_MUSE_REQUEST_IDS is not a list of JSON values");
    for (const json::value& id : v.get_array()) s.request_ids.push_back(id);
  }
  s.resolve_self = env_flag("FAKE_MUSE_RESOLVE_SELF");
  s.workflow = env("FAKE_MUSE_WORKFLOW");
  s.workflow_script = env("FAKE_MUSE_WORKFLOW_SCRIPT");
  if (const auto path = env("FAKE_MUSE_TURN_LINES")) s.turn_lines = fake::lines_of(fake::read_file(*path));
  s.flood = env_number("FAKE_MUSE_FLOOD").value_or(0);
  s.journal = env_flag("FAKE_MUSE_JOURNAL");
  s.mismatch = env_entry("FAKE_MUSE_MISMATCH", s.mismatch);
  s.cleared = env_entry("FAKE_MUSE_CLEARED", s.mismatch);
  s.exit_after = env_number("FAKE_MUSE_EXIT_AFTER");
  s.exit_code = static_cast<int>(env_number("FAKE_MUSE_EXIT_CODE").value_or(0));
  s.ignore_eof = env_flag("FAKE_MUSE_IGNORE_EOF");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--provider" && std::string_view(argv[i + 1]) == "echo") s.echo = true;
  }
  s.probe = env("FAKE_MUSE_PROBE").value_or("available");
  if (s.probe != "available" && s.probe != "unavailable" && s.probe != "error" && s.probe != "garbage" &&
      s.probe != "silent")
    usage_error(fmt::format("FAKE_MUSE_PROBE: unknown mode '{}'", s.probe));
  return Fake(std::move(s)).run();
}
