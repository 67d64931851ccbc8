/*
 * Builds and reads the JSON messages a test exchanges with an engine, and cleans up once the test
 * is over. Incoming text is parsed and unwrapped from its envelope by msg_of, and payload_of goes
 * one level deeper for events; the predicates rest on these two and tell read_until where to stop.
 * The readers answer empty values for text of another shape instead of failing. The connection
 * helpers report trouble as non-fatal test failures, so the test runs on and must cope with an
 * empty result.
 */
#include "tests/e2e/agent_session.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

// Read once at program start, so setting the variable later changes nothing; any value turns the
// echo on, even an empty one.
const bool kEcho = std::getenv("VANTORY_TEST_ECHO_LOG") != nullptr;

// Text that does not parse becomes JSON null, which the callers' object checks turn away like any
// other wrong shape.
bj::value parse_json(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

}  // namespace

// ---- what the engine sends -------------------------------------------------------

bj::object msg_of(std::string_view text) {
  bj::value v = parse_json(text);
  const bj::object* env = v.if_object();
  const bj::value* msg = env != nullptr ? env->if_contains("msg") : nullptr;
  if (msg == nullptr || !msg->is_object()) return {};
  return msg->as_object();
}

// A missing member and one that is not a string both answer "", so callers cannot tell them apart
// from an empty string.
std::string text_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<std::uint64_t> number_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::string type_of(std::string_view text) { return text_at(msg_of(text), "type"); }

// The agentId sits in the envelope beside "msg", so msg_of would lose it.
std::string agent_of(std::string_view text) {
  bj::value v = parse_json(text);
  return v.is_object() ? text_at(v.as_object(), "agentId") : std::string();
}

bj::object payload_of(std::string_view text) {
  bj::object m = msg_of(text);
  if (text_at(m, "type") != "event") return {};
  const bj::value* p = m.if_contains("payload");
  return p != nullptr && p->is_object() ? p->as_object() : bj::object{};
}

// 0 stands for "no pid"; Leftovers::add ignores it, so the result can be handed on unchecked.
std::uint64_t pid_of(std::string_view spawned) { return number_at(msg_of(spawned), "pid").value_or(0); }

Predicate is(std::string type) {
  return [type = std::move(type)](std::string_view text) { return type_of(text) == type; };
}

// An empty subtype accepts any: is_record("system", "") matches every event whose payload has type
// "system". The strings are moved into the predicate, so it may outlive the caller's.
Predicate is_record(std::string type, std::string subtype) {
  return [type = std::move(type), subtype = std::move(subtype)](std::string_view text) {
    const bj::object p = payload_of(text);
    return text_at(p, "type") == type && (subtype.empty() || text_at(p, "subtype") == subtype);
  };
}

bool is_error_coded(std::string_view text, std::string_view code) {
  // A plain search spares parsing most messages. A hit proves little, since the code may be quoted
  // in some other text, so the parsed members decide.
  if (text.find(code) == std::string_view::npos) return false;
  const bj::object m = msg_of(text);
  return text_at(m, "type") == "error" && text_at(m, "code") == code;
}

bool is_prompt(std::string_view text) {
  if (text.find(R"("can_use_tool")") == std::string_view::npos) return false;
  const bj::object p = payload_of(text);
  if (text_at(p, "type") != "control_request") return false;
  const bj::value* req = p.if_contains("request");
  return req != nullptr && req->is_object() && text_at(req->as_object(), "subtype") == "can_use_tool";
}

// ---- what the application sends -----------------------------------------------------

std::string json_string(std::string_view s) { return bj::serialize(bj::value(bj::string_view(s.data(), s.size()))); }

std::string spawn_msg(const Engine& e, const std::vector<std::string>& argv, const bj::object& wire,
                      const std::map<std::string, std::string>& env, const bj::object& extra) {
  // Building the message also creates this folder, so the working directory it names exists before
  // the message is sent.
  const std::filesystem::path cwd = e.dir() / "work";
  std::filesystem::create_directories(cwd);
  bj::array args;
  for (const std::string& a : argv) args.emplace_back(a);
  bj::object overrides;
  overrides["HOME"] = (e.dir() / "home").string();
  // Written after HOME, so an env entry named HOME replaces the default one.
  for (const auto& [k, v] : env) overrides[k] = v;
  bj::object msg{{"type", "spawn"},
                 {"argv", std::move(args)},
                 {"cwd", cwd.string()},
                 {"env", std::move(overrides)},
                 {"wire", wire}};
  // Applied last: a member of extra with the same name, "cwd" say, replaces the one set above.
  for (const auto& member : extra) msg[member.key()] = member.value();
  return bj::serialize(msg);
}

std::string claude_spawn_msg(const Engine& e, std::string_view program, const std::map<std::string, std::string>& env) {
  return spawn_msg(e,
                   {std::string(program), "-p", "--verbose", "--input-format", "stream-json", "--output-format",
                    "stream-json", "--replay-user-messages"},
                   bj::object{{"kind", "claudeStreamJson"}}, env);
}

// Both values go through json_string, which quotes and escapes them, so quotes or line breaks in
// the text keep the message valid. "hi" and "m1" give
// {"type":"userMessage","content":"hi","messageId":"m1"}.
std::string user_msg(std::string_view text, std::string_view message_id) {
  return fmt::format(R"({{"type":"userMessage","content":{},"messageId":{}}})", json_string(text),
                     json_string(message_id));
}

// Answers a prompt that is_prompt accepts: its request_id is repeated so that the reply can be
// matched to it, and its input goes back unchanged as updatedInput. A prompt without input gets no
// updatedInput.
std::string allow_msg(std::string_view prompt_event) {
  const bj::object p = payload_of(prompt_event);
  const bj::value* req = p.if_contains("request");
  bj::object inner{{"behavior", "allow"}};
  if (req != nullptr && req->is_object() && req->as_object().contains("input"))
    inner["updatedInput"] = req->as_object().at("input");
  bj::object response{{"subtype", "success"}, {"request_id", text_at(p, "request_id")}, {"response", inner}};
  bj::object payload{{"type", "control_response"}, {"response", response}};
  return bj::serialize(bj::object{{"type", "controlResponse"}, {"payload", payload}});
}

// ---- one application connection -----------------------------------------------------

std::optional<WsClient> connect_app(const Engine& engine, std::string_view label, WsClient::Options opts) {
  // An authorization set by the caller is kept, so a test can connect with one other than the
  // engine's own token.
  if (!opts.authorization) opts.authorization = "Bearer " + engine.token();
  auto ws = WsClient::connect(engine.endpoint(), opts);
  if (!ws) {
    ADD_FAILURE() << "connect: " << ws.error();
    return std::nullopt;
  }
  auto welcome = ws->hello(fmt::format(R"(,"clientLabel":{})", json_string(label)));
  if (!welcome || type_of(*welcome) != "welcome") ADD_FAILURE() << "no welcome: " << welcome.value_or(welcome.error());
  return std::move(*ws);
}

void send_msg(WsClient& ws, std::string_view msg, std::optional<std::string_view> agent) {
  if (auto sent = ws.send_envelope(msg, agent); !sent) ADD_FAILURE() << "send " << msg << ": " << sent.error();
}

std::string read_until(WsClient& ws, const Predicate& want, std::string_view what, std::vector<std::string>* passed,
                       Millis timeout) {
  std::vector<std::string> own;
  std::vector<std::string>* seen = passed != nullptr ? passed : &own;
  // The caller's list may hold messages from earlier calls; this mark keeps them out of the
  // failure text.
  const std::size_t before = seen->size();
  const Predicate echoed = [&](std::string_view t) {
    if (kEcho) std::fprintf(stderr, "<- %.*s\n", static_cast<int>(std::min<std::size_t>(t.size(), 400)), t.data());
    return want(t);
  };
  auto got = ws.read_until(kEcho ? echoed : want, timeout, seen);
  if (got) return *got;
  std::string tail;
  // Starts at the last five messages, but not before this call's own: with before 2 and 10 seen it
  // begins at index 5, with 4 seen at index 2. The size test keeps the unsigned subtraction from
  // wrapping.
  for (std::size_t i = std::max(before, seen->size() >= 5 ? seen->size() - 5 : 0); i < seen->size(); ++i)
    tail += "\n  " + (*seen)[i].substr(0, 300);
  ADD_FAILURE() << "no " << what << ": " << got.error() << "; last messages:" << tail;
  return {};
}

// The pong serves as a marker: what the connection delivers ahead of it is collected and returned.
// After a timeout the messages gathered so far are still returned, along with the failure.
std::vector<std::string> drain(WsClient& ws, Millis timeout) {
  std::vector<std::string> passed;
  send_msg(ws, R"({"type":"ping"})");
  read_until(
      ws,
      [](std::string_view t) {
        // A pong that carries an agentId is passed over, as the ping was sent without one.
        return t.find(R"("pong")") != std::string_view::npos && type_of(t) == "pong" && agent_of(t).empty();
      },
      "pong", &passed, timeout);
  return passed;
}

// ---- after a test -------------------------------------------------------------------

Leftovers::~Leftovers() {
  // The kernel may have given the pid to another process by now, so the start time noted in add
  // goes along with it.
  for (const auto& [pid, started] : procs_) {
    (void)testing_support::signal_if_same(pid, started, SIGKILL);
  }
}

void Leftovers::add(std::uint64_t pid) {
  // kill(0) would signal our own group
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return;
  // The upper bound keeps this cast in range: with a 32-bit pid_t, 4294967295 would turn into -1,
  // which kill takes as every process it may signal.
  const auto p = static_cast<pid_t>(pid);
  if (std::string started = testing_support::start_time(p); !started.empty()) procs_.emplace_back(p, std::move(started));
}

// Looks at the test running when the object is destroyed, so only failures reported before that
// moment bring out the log.
LogOnFailure::~LogOnFailure() {
  if (!::testing::Test::HasFailure()) return;
  const std::string log = e_.stderr_text();
  // Prints at most the last 6000 bytes: a log of 10000 starts at 4000, a shorter one is printed
  // whole.
  std::fprintf(stderr, "---- end of the engine log (%s) ----\n%s\n", e_.dir().c_str(),
               log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
}

}  // namespace e2e
