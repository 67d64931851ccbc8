// fake_codex: a stand-in for `codex app-server`. It reads one JSON-RPC message
// per line on stdin and writes one per line on stdout in the Codex dialect:
// compact JSON, no "jsonrpc" member, the client's ids echoed as they came, and
// numeric ids (0, 1, 2, …) on its own server requests.
//
// Normal behaviour:
//   - "initialize" is answered with {"userAgent":"codex_cli_rs/<version> (…)"};
//     every other request before the "initialized" notification is a protocol
//     violation (below), as is a second "initialize";
//   - "thread/start" answers with a new thread ({"thread":{"id":…},"model":…}) and
//     then notifies "thread/started"; "model":"" is refused with -32600 "No models
//     are available…", as codex 0.169.0 does; "thread/resume" takes any thread id;
//   - "turn/start" answers {"turn":{"id":"turn-<k>",…}}, then writes turn/started,
//     the user message item, the agent message (item/started, one
//     item/agentMessage/delta per word, item/completed), thread/tokenUsage/updated,
//     account/rateLimits/updated and turn/completed;
//   - "turn/steer" is accepted while a turn runs and names it ("expectedTurnId"),
//     otherwise refused with -32600 "no active turn to steer"; an accepted steer
//     echoes its input as a user message item (and ends a held turn);
//   - "turn/interrupt" of the running turn answers {} and ends it with status
//     "interrupted" (its open server requests get serverRequest/resolved first);
//   - "thread/read" answers the thread with its finished turns; "thread/name/set"
//     answers {} and notifies "thread/name/updated"; "account/rateLimits/read",
//     "mcpServerStatus/list" (two servers), "experimentalFeature/list" and
//     "config/value/write" (which switches "features.<name>") answer as codex does;
//   - "model/list" answers {"data":[…],"nextCursor":null} with the bundled model list
//     of codex 0.169.0 (nine models from gpt-6.1-sol to gpt-5.5), or the JSON array
//     of FAKE_CODEX_MODELS;
//   - an answer to one of its server requests ({"id":<n>,"result"|"error"}) is
//     taken, followed by serverRequest/resolved, and the turn goes on;
//   - an unknown method gets -32601 "method not found: <method>";
//   - end of stdin ends the program with status 0.
//
// Protocol violations: a stdin line that is not a JSON object, a "jsonrpc"
// member, a request before "initialized", "initialized" before the initialize
// reply, a second "initialize". Each writes "fake_codex: protocol violation:
// <what>" to stderr and exits with status 3, unless FAKE_CODEX_VIOLATIONS is set:
// then "<what>" is appended as a line to that file and the program goes on
// (a refused request is answered -32600 "Not initialized").
//
// Reply modes. FAKE_CODEX_INIT, FAKE_CODEX_START (thread/start),
// FAKE_CODEX_RESUME, FAKE_CODEX_TURN (turn/start), FAKE_CODEX_STEER,
// FAKE_CODEX_INTERRUPT, FAKE_CODEX_RENAME, FAKE_CODEX_THREAD_READ,
// FAKE_CODEX_RATE_LIMITS, FAKE_CODEX_MCP (mcpServerStatus/list),
// FAKE_CODEX_CONFIG (both config methods) and FAKE_CODEX_MODEL_LIST (model/list)
// each take one of:
//   ok                the normal answer (default)
//   error             {"error":{"code":-32603,"message":"<method> refused by fake_codex"}}
//   error-no-message  {"error":{"code":-32603}}
//   error-no-code     {"error":{"message":"<method> refused by fake_codex"}}
//   no-result         {"id":<id>} and nothing else
//   never             no answer at all
//   exit              exit with FAKE_CODEX_EXIT_CODE (default 0) instead of answering
//   delay:<ms>        the normal answer, <ms> milliseconds later
// and some a mode of their own:
//   FAKE_CODEX_START, FAKE_CODEX_RESUME   no-id: a result whose thread has no "id"
//   FAKE_CODEX_RESUME                     no-rollout: -32600 "no rollout found for thread id <id>"
//   FAKE_CODEX_THREAD_READ                unsupported: -32601 "list_turns is not supported yet"
//                                         pad:<n>: the turns and one more finished turn whose agent
//                                         message text is <n> bytes of "x"
//                                         oversize: pad:33555456 (a reply line over the engine's
//                                         32 MiB record cap)
//   FAKE_CODEX_RATE_LIMITS                none: a result without "rateLimits"
//   FAKE_CODEX_STEER                      no-active-turn: always -32600 "no active turn to steer"
// Output is written in order: anything after a delayed answer waits behind it
// (the replay of FAKE_CODEX_REPLAY excepted: it is written at once).
//
// Environment (every variable optional):
//   FAKE_CODEX_RECORD=<path>        append every byte read from stdin, as read, to <path>
//   FAKE_CODEX_VIOLATIONS=<path>    see above
//   FAKE_CODEX_REPLIES=<path>       a JSON object {"<method>":[<entry>,…]}: the k-th request of
//                                   that method is answered by the k-th entry, later ones by
//                                   its mode; an entry is a mode word (above) or an object
//                                   {"reply":{<members>},"delayMs":<ms>} written as
//                                   {"id":<id>,<members>}, or {"raw":"<line>"} written as is
//   FAKE_CODEX_VERSION=<x.y.z>      the version in the user agent (default 0.169.0)
//   FAKE_CODEX_USER_AGENT=<text>    the whole user agent instead
//   FAKE_CODEX_THREAD_ID=<id>       the id of the thread thread/start creates (default: a uuid)
//   FAKE_CODEX_MODEL=<name>         the model of a thread that names none (default gpt-5.1-codex)
//   FAKE_CODEX_REPLY=<text>         the agent message of every turn (default "Done.")
//   FAKE_CODEX_TURN_HOLD=1          a turn stays open after its agent message until a steer or
//                                   an interrupt
//   FAKE_CODEX_HOLD_AT=<k>          an agent message holds after its first <k> deltas: it creates the
//   FAKE_CODEX_HOLD_FILE=<path>     file <path> once they are written and goes on once <path> is
//                                   removed (stdin is read meanwhile; an interrupt ends the turn there)
//   FAKE_CODEX_TURN_MARK=<path>     once turn/started is written, write the turn id to <path>
//   FAKE_CODEX_APPROVALS=<list>     each turn asks, in order, one server request per comma-separated
//                                   word: command, file, permissions, input, elicitation (the five
//                                   requests the engine forwards) and waits for each answer
//   FAKE_CODEX_APPROVALS_AT_ONCE=1  ... asks them all first, then waits for every answer
//   FAKE_CODEX_APPROVAL_TWICE=1     ... writes each such request twice (same id)
//   FAKE_CODEX_RESOLVE_SELF=1       ... does not wait: settles each request itself with
//                                   serverRequest/resolved right after asking
//   FAKE_CODEX_APPROVAL_MARK=<path> once a server request is written, write its id to <path>
//   FAKE_CODEX_UNKNOWN_REQUEST=1    each turn asks a server request the engine does not forward
//                                   ("item/tool/call") and waits for its answer
//   FAKE_CODEX_TURN_LINES=<path>    each turn writes the lines of <path> verbatim after turn/started;
//                                   a line "#pause <ms>" there is no line but a pause of <ms>
//   FAKE_CODEX_OVERSIZE=<n>         each turn writes one JSON object line of exactly <n> bytes
//   FAKE_CODEX_NON_OBJECT=1         each turn writes the JSON lines [1,2,3], 42, "text" and null
//   FAKE_CODEX_UNPARSABLE=1         each turn writes the lines "not json at all" and
//                                   {"method":"x"} trailing
//   FAKE_CODEX_DEPRECATION=1        a deprecationNotice goes before every thread/read answer
//   FAKE_CODEX_REPLAY=<n>           the first turn writes, right after turn/started and as fast as
//                                   it can, <n> recorded lines: agent message deltas of 200 bytes,
//                                   every 50th line a 2048-byte item/completed, every 1000th a
//                                   command approval (not waited for); line ends included
//   FAKE_CODEX_STDERR=<n>           write <n> lines "fake_codex stderr <i>" to stderr at start
//   FAKE_CODEX_EXIT_AFTER=<k>       exit with FAKE_CODEX_EXIT_CODE after <k> finished turns
//   FAKE_CODEX_IGNORE_EOF=1         at end of stdin keep running until a signal ends the program
//   FAKE_CODEX_NO_READ=1            never read stdin; run until a signal ends the program
//
//   FAKE_CODEX_MODELS=<path>        the "data" of every model/list answer: a JSON array, written
//                                   as given (elements that are no model objects included)
//   FAKE_CODEX_CALLS=<path>         append one line per start to <path>: the arguments joined by
//                                   single spaces ("app-server", "--version", "sandbox -- true")
//
// "--version" prints "codex-cli <version>", or as FAKE_CODEX_VERSION_MODE says:
//   sleep     print nothing and run until a signal ends the program (a hung codex)
//   garbage   print "codex-cli nightly-build (garbage)" (no version number)
//   silent    print nothing and exit 0
//   fail      print "fake_codex: broken install" to stderr and exit 1
// "sandbox" (codex sandbox -- <command>) runs nothing and exits with FAKE_CODEX_SANDBOX_EXIT
// (default 0). "login", "login --device-auth", "login status" and "logout" act
// as the sign-in commands do (fake_codex_login.cpp). "update" (codex update)
// changes nothing and exits with FAKE_CODEX_UPDATE_EXIT (default 0). Any other
// command but "app-server" exits 2.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/fakes/fake_support.hpp"

const std::string_view fake::kProgram = "fake_codex";

namespace {

namespace json = boost::json;
using fake::env;
using fake::env_flag;
using fake::env_number;
using fake::now_ms;
using fake::str;
using fake::write_all;

constexpr std::string_view kDefaultVersion = "0.169.0";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string uuid4() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(b.data() + i, &r, 8);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

const json::object& obj(const json::object& o, std::string_view key) {
  static const json::object kEmpty;
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

// How one request is answered.
struct ModeKinds {
  enum Kind { Ok, Error, ErrorNoMessage, ErrorNoCode, NoResult, Never, Exit, NoId, NoRollout, Unsupported, None,
              NoActiveTurn, Pad, Reply, Raw };
  std::uint64_t pad = 0;  // Pad: bytes of the extra turn's agent message
};
using Mode = fake::Mode<ModeKinds>;

std::optional<Mode> parse_mode(std::string_view word) {
  static const std::map<std::string_view, Mode::Kind> kWords = {
      {"ok", Mode::Ok},           {"error", Mode::Error},          {"error-no-message", Mode::ErrorNoMessage},
      {"error-no-code", Mode::ErrorNoCode}, {"no-result", Mode::NoResult}, {"never", Mode::Never},
      {"exit", Mode::Exit},       {"no-id", Mode::NoId},           {"no-rollout", Mode::NoRollout},
      {"unsupported", Mode::Unsupported}, {"none", Mode::None},    {"no-active-turn", Mode::NoActiveTurn},
  };
  if (word == "oversize" || word.starts_with("pad:")) {
    const auto n = word == "oversize" ? std::optional<std::uint64_t>(33'555'456) : fake::parse_number(word.substr(4));
    if (!n) return std::nullopt;
    Mode m{Mode::Pad};
    m.pad = *n;
    return m;
  }
  return fake::parse_mode<Mode>(word, kWords);
}

struct ApprovalKind {
  std::string_view word;
  std::string_view method;
};
constexpr std::array<ApprovalKind, 5> kApprovals = {{
    {"command", "item/commandExecution/requestApproval"},
    {"file", "item/fileChange/requestApproval"},
    {"permissions", "item/permissions/requestApproval"},
    {"input", "item/tool/requestUserInput"},
    {"elicitation", "mcpServer/elicitation/request"},
}};

struct Settings : fake::Common {
  fake::Replies<Mode> replies{parse_mode};  // FAKE_CODEX_REPLIES, then the modes by method
  std::string user_agent;
  std::string version;
  std::string thread_id;
  std::string model = "gpt-5.1-codex";
  std::string reply = "Done.";
  bool turn_hold = false;
  std::optional<std::uint64_t> hold_at;    // an agent message holds after this many deltas ...
  std::optional<std::string> hold_file;    // ... while this file exists (created when it holds)
  std::optional<std::string> turn_mark;
  std::vector<std::string_view> approvals;  // methods
  bool approvals_at_once = false;
  bool approval_twice = false;
  bool resolve_self = false;
  std::optional<std::string> approval_mark;
  bool unknown_request = false;
  std::vector<std::string> turn_lines;
  std::optional<std::uint64_t> oversize;
  bool non_object = false;
  bool unparsable = false;
  bool deprecation = false;
  std::uint64_t replay = 0;
  std::optional<std::uint64_t> exit_after;
  json::array models;  // the data of model/list
};

// One step of a running turn.
struct Step {
  enum Kind { Emit, Ask, Wait, Hold, HoldOnFile, Replay, Pause, Finish };
  Kind kind = Emit;
  std::string text{};  // Emit: the line; Ask: the method
};

struct Turn {
  std::string id;
  std::int64_t serial = 0;
  json::array input;
  std::deque<Step> steps;
  std::set<std::int64_t> waiting;  // ids of our server requests this turn waits on
  bool held = false;
  bool steered = false;  // a steer came: a hold step does not hold
  std::optional<std::string> hold_file;  // held while this file exists
  json::array items;  // what thread/read shows of it
};

class Fake : public fake::Program {
 public:
  explicit Fake(Settings s) : Program(s, fake::Dialect{"FAKE_CODEX"}), s_(std::move(s)) {
    thread_id_ = s_.thread_id;
  }

 private:
  // ---- input -------------------------------------------------------------

  void handle(const std::string& line) override {
    const std::optional<json::object> message = object_line(line);
    if (!message) return;
    const json::object& o = *message;
    if (o.contains("jsonrpc")) violation("a \"jsonrpc\" member");
    const json::value* method = method_in(o);
    const json::value* id = id_in(o);
    if (method == nullptr) {
      if (id != nullptr) {
        answer(o, *id);
      } else {
        std::fprintf(stderr, "fake_codex: ignoring a line that is neither request nor answer\n");
      }
      return;
    }
    const std::string_view m = method->get_string();
    if (id == nullptr) {
      notification(m);
      return;
    }
    request(m, *id, obj(o, "params"));
  }

  void notification(std::string_view method) {
    if (method != "initialized") {
      std::fprintf(stderr, "fake_codex: ignoring the notification %.*s\n", static_cast<int>(method.size()),
                   method.data());
      return;
    }
    initialized_notified();
  }

  // The common modes, and "error-no-code"; true when the mode answered.
  bool answered_by_mode(std::string_view method, const json::value& id, const Mode& mode) {
    if (mode.kind != Mode::ErrorNoCode) return Program::answered_by_mode(method, id, mode);
    json::object r = head(id);
    r["error"] = json::object{{"message", refused(method)}};
    send(r, mode.delay_ms);
    return true;
  }

  void request(std::string_view method, const json::value& id, const json::object& params) {
    if (method == "initialize") {
      initialize_requested();
      const Mode mode = s_.replies.next(method);
      if (answered_by_mode(method, id, mode)) {
        if (mode.kind != Mode::Never && mode.kind != Mode::Exit) initialize_answered();
        return;
      }
      json::object result;
      result["userAgent"] = s_.user_agent;
      reply_result(id, std::move(result), mode.delay_ms);
      initialize_answered(last_due());
      return;
    }
    if (!initialized_for(method, id)) return;
    const Mode mode = s_.replies.next(method);
    if (method == "thread/start" || method == "thread/resume") {
      thread_request(method, id, params, mode);
    } else if (method == "turn/start") {
      turn_start(id, params, mode);
    } else if (method == "turn/steer") {
      turn_steer(id, params, mode);
    } else if (method == "turn/interrupt") {
      turn_interrupt(id, params, mode);
    } else if (method == "thread/name/set") {
      if (answered_by_mode(method, id, mode)) return;
      reply_result(id, json::object{}, mode.delay_ms);
      json::object p;
      p["threadId"] = str(params, "threadId");
      p["threadName"] = str(params, "name");
      send(notify("thread/name/updated", std::move(p)));
    } else if (method == "thread/read") {
      thread_read(id, params, mode);
    } else if (method == "account/rateLimits/read") {
      if (mode.kind == Mode::None) {
        json::object result;
        result["account"] = nullptr;
        reply_result(id, std::move(result), mode.delay_ms);
        return;
      }
      if (answered_by_mode(method, id, mode)) return;
      json::object result;
      result["rateLimits"] = rate_limits();
      reply_result(id, std::move(result), mode.delay_ms);
    } else if (method == "mcpServerStatus/list") {
      if (answered_by_mode(method, id, mode)) return;
      reply_result(id, mcp_servers(), mode.delay_ms);
    } else if (method == "model/list") {
      if (answered_by_mode(method, id, mode)) return;
      json::object result;
      result["data"] = s_.models;
      result["nextCursor"] = nullptr;
      reply_result(id, std::move(result), mode.delay_ms);
    } else if (method == "experimentalFeature/list") {
      if (answered_by_mode(method, id, mode)) return;
      reply_result(id, features(), mode.delay_ms);
    } else if (method == "config/value/write") {
      if (answered_by_mode(method, id, mode)) return;
      const std::string_view key = str(params, "keyPath");
      const json::value* value = params.if_contains("value");
      if (key.starts_with("features.") && value != nullptr && value->is_bool()) {
        enabled_[std::string(key.substr(9))] = value->get_bool();
      }
      json::object result;
      result["status"] = "ok";
      result["version"] = fmt::format("{}", ++config_version_);
      result["filePath"] = fmt::format("{}/.codex/config.toml", env("HOME").value_or("/root"));
      result["overriddenMetadata"] = nullptr;
      reply_result(id, std::move(result), mode.delay_ms);
    } else {
      if (answered_by_mode(method, id, mode)) return;
      reply_error(id, -32601, fmt::format("method not found: {}", method), mode.delay_ms);
    }
  }

  // ---- threads -----------------------------------------------------------

  json::object thread_object(std::string_view id, std::string_view cwd) const {
    json::object t;
    t["id"] = id;
    t["preview"] = "";
    t["modelProvider"] = "openai";
    t["createdAt"] = unix_seconds();
    t["path"] = fmt::format("{}/.codex/sessions/rollout-{}.jsonl", env("HOME").value_or("/root"), id);
    t["cwd"] = cwd;
    t["cliVersion"] = s_.version;
    t["source"] = "appServer";
    t["gitInfo"] = nullptr;
    t["turns"] = json::array{};
    return t;
  }

  void thread_request(std::string_view method, const json::value& id, const json::object& params, const Mode& mode) {
    const bool resume = method == "thread/resume";
    if (resume && mode.kind == Mode::NoRollout) {
      reply_error(id, -32600, fmt::format("no rollout found for thread id {}", str(params, "threadId")),
                  mode.delay_ms);
      return;
    }
    if (answered_by_mode(method, id, mode)) return;
    if (const json::value* m = params.if_contains("model"); m != nullptr && m->is_string() && m->get_string().empty()) {
      reply_error(id, -32600, "No models are available for the model \"\"", mode.delay_ms);
      return;
    }
    for (const char* key : {"cwd", "approvalPolicy", "sandbox"}) {
      const json::value* v = params.if_contains(key);
      if (v == nullptr || !v->is_string()) {
        reply_error(id, -32600, fmt::format("Invalid request: missing field `{}`", key), mode.delay_ms);
        return;
      }
    }
    if (resume) {
      const std::string_view wanted = str(params, "threadId");
      if (wanted.empty()) {
        reply_error(id, -32600, "Invalid request: missing field `threadId`", mode.delay_ms);
        return;
      }
      thread_id_ = std::string(wanted);
    } else if (thread_id_.empty() || thread_started_) {
      thread_id_ = thread_started_ || s_.thread_id.empty() ? uuid4() : s_.thread_id;
    }
    thread_started_ = true;
    cwd_ = std::string(str(params, "cwd"));
    const std::string_view model = str(params, "model");
    json::object thread = thread_object(thread_id_, cwd_);
    if (mode.kind == Mode::NoId) thread.erase("id");
    json::object result;
    result["thread"] = thread;
    result["model"] = model.empty() ? std::string_view(s_.model) : model;
    result["modelProvider"] = "openai";
    result["cwd"] = cwd_;
    result["approvalPolicy"] = str(params, "approvalPolicy");
    json::object sandbox;
    sandbox["type"] = str(params, "sandbox");
    result["sandbox"] = std::move(sandbox);
    result["reasoningEffort"] = "medium";
    reply_result(id, std::move(result), mode.delay_ms);
    json::object p;
    p["thread"] = std::move(thread);
    send(notify("thread/started", std::move(p)));
  }

  void thread_read(const json::value& id, const json::object& params, const Mode& mode) {
    if (s_.deprecation) {
      json::object p;
      p["summary"] = "thread/read with includeTurns is deprecated";
      p["details"] = nullptr;
      send(notify("deprecationNotice", std::move(p)), mode.delay_ms);
    }
    if (mode.kind == Mode::Unsupported) {
      reply_error(id, -32601, "list_turns is not supported yet", mode.delay_ms);
      return;
    }
    if (answered_by_mode("thread/read", id, mode)) return;
    json::object thread = thread_object(str(params, "threadId"), cwd_);
    json::array turns = finished_turns_;
    if (mode.kind == Mode::Pad) {
      json::object item{{"type", "agentMessage"}, {"id", "pad-agent"}, {"text", std::string(mode.pad, 'x')}};
      turns.push_back(json::object{{"id", "pad-turn"}, {"items", json::array{std::move(item)}}, {"status", "completed"},
                                   {"error", nullptr}});
    }
    thread["turns"] = std::move(turns);
    json::object result;
    result["thread"] = std::move(thread);
    reply_result(id, std::move(result), mode.delay_ms);
  }

  // ---- turns -------------------------------------------------------------

  json::object turn_object(const Turn& t, std::string_view status) const {
    json::object o;
    o["id"] = t.id;
    o["items"] = json::array{};
    o["status"] = status;
    o["error"] = nullptr;
    return o;
  }

  json::object turn_params(const Turn& t, std::string_view status) const {
    json::object p;
    p["threadId"] = thread_id_;
    p["turn"] = turn_object(t, status);
    return p;
  }

  json::object item_params(const Turn& t, json::object item) const {
    json::object p;
    p["item"] = std::move(item);
    p["threadId"] = thread_id_;
    p["turnId"] = t.id;
    return p;
  }

  static json::object user_item(std::string id, json::array input) {
    json::object item;
    item["type"] = "userMessage";
    item["id"] = std::move(id);
    item["content"] = std::move(input);
    return item;
  }

  static json::object agent_item(std::string id, std::string_view text) {
    json::object item;
    item["type"] = "agentMessage";
    item["id"] = std::move(id);
    item["text"] = text;
    return item;
  }

  static json::array input_of(const json::object& params) {
    const json::value* v = params.if_contains("input");
    return v != nullptr && v->is_array() ? v->get_array() : json::array{};
  }

  void turn_start(const json::value& id, const json::object& params, const Mode& mode) {
    if (answered_by_mode("turn/start", id, mode)) return;
    if (turn_) {
      reply_error(id, -32600, "a turn is already running", mode.delay_ms);
      return;
    }
    Turn t;
    t.serial = ++turns_started_;
    t.id = fmt::format("turn-{}", t.serial);
    t.input = input_of(params);
    json::object result;
    result["turn"] = turn_object(t, "inProgress");
    reply_result(id, std::move(result), mode.delay_ms);
    send(notify("turn/started", turn_params(t, "inProgress")));
    mark(s_.turn_mark, t.id);

    const json::object user = user_item(fmt::format("{}-user", t.id), t.input);
    t.items.push_back(user);
    emit(t, notify("item/started", item_params(t, user)));
    emit(t, notify("item/completed", item_params(t, user)));
    if (s_.replay > 0 && t.serial == 1) t.steps.push_back(Step{Step::Replay});
    for (const std::string& line : s_.turn_lines) {
      const bool pause = line.starts_with("#pause ");
      t.steps.push_back(Step{pause ? Step::Pause : Step::Emit, pause ? line.substr(7) : line});
    }
    if (s_.oversize) t.steps.push_back(Step{Step::Emit, padded_line(*s_.oversize)});
    if (s_.non_object) {
      for (const char* line : {"[1,2,3]", "42", "\"text\"", "null"}) t.steps.push_back(Step{Step::Emit, line});
    }
    if (s_.unparsable) {
      for (const char* line : {"not json at all", "{\"method\":\"x\"} trailing"}) {
        t.steps.push_back(Step{Step::Emit, line});
      }
    }
    if (s_.unknown_request) {
      t.steps.push_back(Step{Step::Ask, "item/tool/call"});
      t.steps.push_back(Step{Step::Wait});
    }
    for (const std::string_view method : s_.approvals) {
      t.steps.push_back(Step{Step::Ask, std::string(method)});
      if (!s_.approvals_at_once) t.steps.push_back(Step{Step::Wait});
    }
    if (s_.approvals_at_once && !s_.approvals.empty()) t.steps.push_back(Step{Step::Wait});

    const std::string item_id = fmt::format("{}-agent", t.id);
    emit_later(t, notify("item/started", item_params(t, agent_item(item_id, ""))));
    std::uint64_t deltas = 0;
    for (std::string& word : fake::words_of(s_.reply)) {
      if (s_.hold_at && s_.hold_file && deltas++ == *s_.hold_at) t.steps.push_back(Step{Step::HoldOnFile});
      json::object p;
      p["threadId"] = thread_id_;
      p["turnId"] = t.id;
      p["itemId"] = item_id;
      p["delta"] = std::move(word);
      emit_later(t, notify("item/agentMessage/delta", std::move(p)));
    }
    const json::object agent = agent_item(item_id, s_.reply);
    t.items.push_back(agent);
    emit_later(t, notify("item/completed", item_params(t, agent)));
    if (s_.turn_hold) t.steps.push_back(Step{Step::Hold});
    t.steps.push_back(Step{Step::Finish});
    turn_ = std::move(t);
  }

  // A line of the turn written now, before its steps run.
  void emit(Turn&, const json::object& o) { send(o); }
  void emit_later(Turn& t, const json::object& o) { t.steps.push_back(Step{Step::Emit, json::serialize(o)}); }

  void turn_steer(const json::value& id, const json::object& params, const Mode& mode) {
    if (mode.kind == Mode::NoActiveTurn) {
      reply_error(id, -32600, "no active turn to steer", mode.delay_ms);
      return;
    }
    if (answered_by_mode("turn/steer", id, mode)) return;
    if (!turn_) {
      reply_error(id, -32600, "no active turn to steer", mode.delay_ms);
      return;
    }
    const std::string_view expected = str(params, "expectedTurnId");
    if (expected != turn_->id) {
      reply_error(id, -32600, fmt::format("expected active turn id {} but found {}", expected, turn_->id),
                  mode.delay_ms);
      return;
    }
    json::object result;
    result["turnId"] = turn_->id;
    reply_result(id, std::move(result), mode.delay_ms);
    const json::object user = user_item(fmt::format("{}-steer-{}", turn_->id, ++steers_), input_of(params));
    turn_->items.push_back(user);
    send(notify("item/started", item_params(*turn_, user)));
    send(notify("item/completed", item_params(*turn_, user)));
    turn_->steered = true;
    turn_->held = false;
  }

  void turn_interrupt(const json::value& id, const json::object& params, const Mode& mode) {
    if (answered_by_mode("turn/interrupt", id, mode)) return;
    if (!turn_ || str(params, "turnId") != turn_->id) {
      reply_error(id, -32600, "no active turn to interrupt", mode.delay_ms);
      return;
    }
    reply_result(id, json::object{}, mode.delay_ms);
    for (const std::int64_t request : turn_->waiting) resolved(request);
    turn_->waiting.clear();
    turn_->steps.clear();
    finish(*turn_, "interrupted");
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
      if (t.held || !t.waiting.empty() || t.steps.empty()) return;
      Step step = std::move(t.steps.front());
      t.steps.pop_front();
      switch (step.kind) {
        case Step::Emit:
          send(std::move(step.text));
          break;
        case Step::Ask:
          ask(t, step.text);
          break;
        case Step::Wait:
          break;  // blocks above until `waiting` is empty
        case Step::Hold:
          t.held = !t.steered;
          break;
        case Step::HoldOnFile:
          flush();  // the deltas before it are written first
          fake::mark_file(*s_.hold_file, std::to_string(*s_.hold_at));
          t.hold_file = *s_.hold_file;
          break;
        case Step::Replay:
          replay(t);
          break;
        case Step::Pause:
          flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.text)));
          break;
        case Step::Finish:
          finish(t, "completed");
          break;
      }
    }
  }

  void finish(Turn& t, std::string_view status) {
    json::object usage;
    for (const char* k : {"total", "last"}) {
      json::object u;
      u["totalTokens"] = 1200;
      u["inputTokens"] = 1000;
      u["cachedInputTokens"] = 0;
      u["outputTokens"] = 200;
      u["reasoningOutputTokens"] = 0;
      usage[k] = std::move(u);
    }
    usage["modelContextWindow"] = 272000;
    json::object p;
    p["threadId"] = thread_id_;
    p["turnId"] = t.id;
    p["tokenUsage"] = std::move(usage);
    send(notify("thread/tokenUsage/updated", std::move(p)));
    json::object limits;
    limits["rateLimits"] = rate_limits();
    send(notify("account/rateLimits/updated", std::move(limits)));
    send(notify("turn/completed", turn_params(t, status)));
    json::object done = turn_object(t, status);
    done["items"] = std::move(t.items);
    finished_turns_.push_back(std::move(done));
    turn_.reset();
    if (s_.exit_after && ++turns_finished_ >= *s_.exit_after) exit_in_order();
  }

  // ---- server requests ---------------------------------------------------

  json::object server_request_params(const Turn& t, std::string_view method) const {
    json::object p;
    p["threadId"] = thread_id_;
    p["turnId"] = t.id;
    const std::string item = fmt::format("{}-call-{}", t.id, next_request_);
    if (method == "item/commandExecution/requestApproval") {
      p["itemId"] = item;
      p["reason"] = nullptr;
      p["command"] = "ls -la";
      p["cwd"] = cwd_;
    } else if (method == "item/fileChange/requestApproval") {
      p["itemId"] = item;
      p["reason"] = "write outside the workspace";
      p["grantRoot"] = nullptr;
    } else if (method == "item/permissions/requestApproval") {
      p["itemId"] = item;
      p["reason"] = "network access";
      json::object perms;
      perms["network"] = true;
      p["permissions"] = std::move(perms);
    } else if (method == "item/tool/requestUserInput") {
      p["itemId"] = item;
      json::object q;
      q["id"] = "q1";
      q["header"] = "Branch";
      q["question"] = "Which branch?";
      q["options"] = json::array{"main", "dev"};
      p["questions"] = json::array{std::move(q)};
    } else if (method == "mcpServer/elicitation/request") {
      p["serverName"] = "docs";
      p["message"] = "Sign in to docs?";
      json::object schema;
      schema["type"] = "object";
      schema["properties"] = json::object{};
      p["requestedSchema"] = std::move(schema);
    } else {
      p["callId"] = item;
      p["tool"] = "lookup";
      p["arguments"] = json::object{};
    }
    return p;
  }

  std::string server_request_line(const Turn& t, std::string_view method) const {
    json::object r;
    r["id"] = next_request_;
    r["method"] = method;
    r["params"] = server_request_params(t, method);
    return json::serialize(r);
  }

  void ask(Turn& t, std::string_view method) {
    const std::int64_t id = next_request_;
    const std::string line = server_request_line(t, method);
    ++next_request_;
    send(line);
    const bool forwarded = std::any_of(kApprovals.begin(), kApprovals.end(),
                                       [method](const ApprovalKind& k) { return k.method == method; });
    if (forwarded && s_.approval_twice) send(line);
    mark(s_.approval_mark, std::to_string(id));
    if (forwarded && s_.resolve_self) {
      resolved(id);
      return;
    }
    open_requests_.insert(id);
    t.waiting.insert(id);
  }

  void resolved(std::int64_t id) {
    open_requests_.erase(id);
    json::object p;
    p["threadId"] = thread_id_;
    p["requestId"] = id;
    send(notify("serverRequest/resolved", std::move(p)));
  }

  void answer(const json::object& o, const json::value& id) {
    if (!id.is_int64() || open_requests_.count(id.get_int64()) == 0) {
      std::fprintf(stderr, "fake_codex: an answer for no open request (id %s)\n", json::serialize(id).c_str());
      return;
    }
    const std::int64_t n = id.get_int64();
    if (!o.contains("result") && !o.contains("error")) {
      std::fprintf(stderr, "fake_codex: an answer without result or error (id %lld)\n", static_cast<long long>(n));
    }
    resolved(n);
    if (turn_) turn_->waiting.erase(n);
  }

  // ---- canned results ----------------------------------------------------

  static json::object rate_limits() {
    json::object primary;
    primary["usedPercent"] = 12;
    primary["windowDurationMins"] = 300;
    primary["resetsAt"] = unix_seconds() + 3600;
    json::object secondary;
    secondary["usedPercent"] = 3;
    secondary["windowDurationMins"] = 10080;
    secondary["resetsAt"] = unix_seconds() + 86400;
    json::object limits;
    limits["primary"] = std::move(primary);
    limits["secondary"] = std::move(secondary);
    return limits;
  }

  static json::object mcp_servers() {
    json::object search;
    search["name"] = "search";
    search["inputSchema"] = json::object{{"type", "object"}};
    json::object fetch;
    fetch["name"] = "fetch";
    fetch["inputSchema"] = json::object{{"type", "object"}};
    json::object docs;
    docs["name"] = "docs";
    docs["tools"] = json::object{{"search", search}, {"fetch", fetch}};
    docs["resources"] = json::array{};
    docs["resourceTemplates"] = json::array{};
    docs["authStatus"] = "unsupported";
    docs["runtimeStatus"] = "ready";
    json::object github;
    github["name"] = "github";
    github["tools"] = json::object{};
    github["resources"] = json::array{};
    github["resourceTemplates"] = json::array{};
    github["authStatus"] = "notLoggedIn";
    github["runtimeStatus"] = "authenticationRequired";
    json::object result;
    result["data"] = json::array{std::move(docs), std::move(github)};
    result["nextCursor"] = nullptr;
    return result;
  }

  json::object features() const {
    json::array data;
    for (const auto& [name, stage, label] : {std::tuple{"unified_exec", "beta", "Unified exec"},
                                             std::tuple{"web_search_request", "stable", "Web search"}}) {
      const auto it = enabled_.find(name);
      json::object f;
      f["name"] = name;
      f["stage"] = stage;
      f["displayName"] = label;
      f["enabled"] = it != enabled_.end() && it->second;
      f["defaultEnabled"] = false;
      data.push_back(std::move(f));
    }
    json::object result;
    result["data"] = std::move(data);
    result["nextCursor"] = nullptr;
    return result;
  }

  // A JSON object line of exactly n bytes (without its line end), or n bytes of
  // "x" when n is too small for one.
  static std::string padded_line(std::uint64_t n) {
    const std::string head = R"({"method":"item/agentMessage/delta","params":{"pad":")";
    const std::string tail = "\"}}";
    if (n < head.size() + tail.size()) return std::string(n, 'x');
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  }

  // ---- replay ------------------------------------------------------------

  void replay(Turn& t) {
    flush();  // what went before comes first
    std::string buf;
    buf.reserve(1u << 21);
    const std::string item_id = fmt::format("{}-replay", t.id);
    const std::string delta_head =
        fmt::format(R"({{"method":"item/agentMessage/delta","params":{{"threadId":"{}","turnId":"{}","itemId":"{}","delta":")",
                    thread_id_, t.id, item_id);
    const std::string item_head = fmt::format(
        R"({{"method":"item/completed","params":{{"threadId":"{}","turnId":"{}","item":{{"type":"agentMessage","id":"{}","text":")",
        thread_id_, t.id, item_id);
    for (std::uint64_t i = 0; i < s_.replay; ++i) {
      if (i % 1000 == 999) {
        buf += server_request_line(t, "item/commandExecution/requestApproval");
        buf += '\n';
        open_requests_.insert(next_request_++);  // answered or not: the replay does not wait
      } else if (i % 50 == 49) {
        fake::padded(buf, item_head, R"("}}})", 2048);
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
  bool thread_started_ = false;
  std::string thread_id_;
  std::string cwd_;
  std::optional<Turn> turn_;
  std::int64_t turns_started_ = 0;
  std::uint64_t turns_finished_ = 0;
  std::int64_t steers_ = 0;
  json::array finished_turns_;
  std::int64_t next_request_ = 0;
  std::set<std::int64_t> open_requests_;
  std::map<std::string, bool, std::less<>> enabled_;
  std::uint64_t config_version_ = 0;
};


// The model list codex 0.169.0 bundles (what it answers signed out and
// offline), without the members nobody reads.
json::array bundled_models() {
  struct Model {
    const char* id;
    const char* name;
    int efforts;  // how many of low, medium, high, xhigh, max, ultra
    const char* default_effort;
  };
  static constexpr Model kModels[] = {
      {"gpt-6.1-sol", "GPT-6.1-Sol", 6, "low"},     {"gpt-6-astra", "GPT-6-Astra", 6, "low"},
      {"gpt-6-sol", "GPT-6-Sol", 6, "medium"},      {"gpt-6-luna", "GPT-6-Luna", 5, "medium"},
      {"gpt-5.6-sol", "GPT-5.6-Sol", 6, "low"},     {"gpt-6.1-terra", "GPT-6.1 Terra", 6, "low"},
      {"gpt-5.6-terra", "GPT-5.6-Terra", 6, "medium"}, {"gpt-5.6-luna", "GPT-5.6-Luna", 5, "medium"},
      {"gpt-5.5", "GPT-5.5", 4, "medium"},
  };
  static constexpr const char* kEfforts[] = {"low", "medium", "high", "xhigh", "max", "ultra"};
  json::array out;
  for (const Model& m : kModels) {
    json::array efforts;
    for (int i = 0; i < m.efforts; ++i) efforts.push_back(json::object{{"reasoningEffort", kEfforts[i]}});
    json::object o;
    o["id"] = m.id;
    o["model"] = m.id;
    o["displayName"] = m.name;
    o["hidden"] = false;
    o["supportedReasoningEfforts"] = std::move(efforts);
    o["defaultReasoningEffort"] = m.default_effort;
    o["isDefault"] = out.empty();
    out.push_back(std::move(o));
  }
  return out;
}

// Appends this start's arguments to FAKE_CODEX_CALLS.
void record_call(int argc, char** argv) {
  const auto path = env("FAKE_CODEX_CALLS");
  if (!path) return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fake::die("open FAKE_CODEX_CALLS");
  fake::write_all(fd, line);
  ::close(fd);
}

// "--version", "sandbox" and "update" as FAKE_CODEX_VERSION_MODE,
// FAKE_CODEX_SANDBOX_EXIT and FAKE_CODEX_UPDATE_EXIT say; none for every other start.
std::optional<int> version_or_sandbox(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "sandbox") {
    return static_cast<int>(env_number("FAKE_CODEX_SANDBOX_EXIT").value_or(0));
  }
  if (args.size() == 1 && args.front() == "update") {
    return static_cast<int>(env_number("FAKE_CODEX_UPDATE_EXIT").value_or(0));
  }
  if (std::find(args.begin(), args.end(), "--version") == args.end()) return std::nullopt;
  const std::string mode = env("FAKE_CODEX_VERSION_MODE").value_or("");
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "garbage") {
    fake::write_all(1, "codex-cli nightly-build (garbage)\n");
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "fail") {
    fake::write_all(2, "fake_codex: broken install\n");
    return 1;
  }
  if (!mode.empty()) fake::usage_error(fmt::format("FAKE_CODEX_VERSION_MODE: unknown mode '{}'", mode));
  return std::nullopt;
}

}  // namespace

// fake_codex_login.cpp
int fake_codex_login(const std::vector<std::string_view>& args);

int main(int argc, char** argv) {
  record_call(argc, argv);
  if (argc >= 2 && (std::string_view(argv[1]) == "login" || std::string_view(argv[1]) == "logout")) {
    return fake_codex_login(std::vector<std::string_view>(argv + 1, argv + argc));
  }
  if (const std::optional<int> code = version_or_sandbox(argc, argv)) return *code;
  const auto version = fake::launch(argc, argv,
                                    fake::Launch{"FAKE_CODEX_VERSION", kDefaultVersion, "codex-cli", "app-server",
                                                 "codex app-server", "FAKE_CODEX_STDERR", "FAKE_CODEX_NO_READ"});
  if (!version) return version.error();

  Settings s;
  s.record = env("FAKE_CODEX_RECORD");
  s.violations = env("FAKE_CODEX_VIOLATIONS");
  s.replies.read_modes({
      {"FAKE_CODEX_INIT", {"initialize"}},
      {"FAKE_CODEX_START", {"thread/start"}},
      {"FAKE_CODEX_RESUME", {"thread/resume"}},
      {"FAKE_CODEX_TURN", {"turn/start"}},
      {"FAKE_CODEX_STEER", {"turn/steer"}},
      {"FAKE_CODEX_INTERRUPT", {"turn/interrupt"}},
      {"FAKE_CODEX_RENAME", {"thread/name/set"}},
      {"FAKE_CODEX_THREAD_READ", {"thread/read"}},
      {"FAKE_CODEX_RATE_LIMITS", {"account/rateLimits/read"}},
      {"FAKE_CODEX_MCP", {"mcpServerStatus/list"}},
      {"FAKE_CODEX_CONFIG", {"experimentalFeature/list", "config/value/write"}},
      {"FAKE_CODEX_MODEL_LIST", {"model/list"}},
  });
  if (const auto path = env("FAKE_CODEX_MODELS")) {
    boost::system::error_code ec;
    json::value v = json::parse(fake::read_file(*path), ec);
    if (ec || !v.is_array()) fake::usage_error("FAKE_CODEX_MODELS: not a JSON array");
    s.models = std::move(v.get_array());
  } else {
    s.models = bundled_models();
  }
  if (const auto path = env("FAKE_CODEX_REPLIES")) s.replies.read_script("FAKE_CODEX_REPLIES", fake::read_file(*path));
  s.version = *version;
  s.user_agent =
      env("FAKE_CODEX_USER_AGENT")
          .value_or(fmt::format("codex_cli_rs/{} (Debian 12.0.0; x86_64) unknown (vantory; 0.1.0)", *version));
  s.thread_id = env("FAKE_CODEX_THREAD_ID").value_or(uuid4());
  if (const auto m = env("FAKE_CODEX_MODEL")) s.model = *m;
  if (const auto r = env("FAKE_CODEX_REPLY")) s.reply = *r;
  s.turn_hold = env_flag("FAKE_CODEX_TURN_HOLD");
  s.hold_at = env_number("FAKE_CODEX_HOLD_AT");
  s.hold_file = env("FAKE_CODEX_HOLD_FILE");
  s.turn_mark = env("FAKE_CODEX_TURN_MARK");
  if (const auto list = env("FAKE_CODEX_APPROVALS")) {
    for (const std::string_view word : fake::comma_words(*list)) {
      const auto it = std::find_if(kApprovals.begin(), kApprovals.end(),
                                   [word](const ApprovalKind& k) { return k.word == word; });
      if (it == kApprovals.end()) {
        fake::usage_error(fmt::format("FAKE_CODEX_APPROVALS: unknown kind '{}'", word));
      }
      s.approvals.push_back(it->method);
    }
  }
  s.approvals_at_once = env_flag("FAKE_CODEX_APPROVALS_AT_ONCE");
  s.approval_twice = env_flag("FAKE_CODEX_APPROVAL_TWICE");
  s.resolve_self = env_flag("FAKE_CODEX_RESOLVE_SELF");
  s.approval_mark = env("FAKE_CODEX_APPROVAL_MARK");
  s.unknown_request = env_flag("FAKE_CODEX_UNKNOWN_REQUEST");
  if (const auto path = env("FAKE_CODEX_TURN_LINES")) s.turn_lines = fake::lines_of(fake::read_file(*path));
  s.oversize = env_number("FAKE_CODEX_OVERSIZE");
  s.non_object = env_flag("FAKE_CODEX_NON_OBJECT");
  s.unparsable = env_flag("FAKE_CODEX_UNPARSABLE");
  s.deprecation = env_flag("FAKE_CODEX_DEPRECATION");
  s.replay = env_number("FAKE_CODEX_REPLAY").value_or(0);
  s.exit_after = env_number("FAKE_CODEX_EXIT_AFTER");
  s.exit_code = static_cast<int>(env_number("FAKE_CODEX_EXIT_CODE").value_or(0));
  s.ignore_eof = env_flag("FAKE_CODEX_IGNORE_EOF");
  return Fake(std::move(s)).run();
}
