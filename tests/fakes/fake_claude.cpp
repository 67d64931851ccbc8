// fake_claude: a stand-in for the `claude` program in its stream-json mode
// (`claude -p --input-format stream-json --output-format stream-json ...`). It
// reads one JSON object per line on stdin and writes one per line on stdout, in
// the shapes the real program uses, so the engine cannot tell the two apart.
//
// Normal behaviour:
//   - a control_request "initialize" is answered with a control_response
//     (request_id echoed) carrying the commands, output styles and models;
//   - a user line starts a turn: system/init (first turn only, with the session
//     id), the user message echoed back with "isReplay": true and the uuid the
//     engine sent (only when "--replay-user-messages" is on the command line, as
//     the real program does), an assistant record and a result;
//   - control requests "interrupt", "set_model", "set_permission_mode",
//     "apply_flag_settings", "remote_control", "rename_session" and
//     "mcp_status" are answered with a success control_response (an empty
//     server list, unless FAKE_CLAUDE_MCP_SERVERS names some: see below); the
//     MCP actions "mcp_toggle", "mcp_reconnect", "mcp_authenticate",
//     "mcp_oauth_callback_url" and "mcp_clear_auth" act on those servers; any
//     other subtype is answered with an error control_response;
//   - end of stdin ends the program with status 0.
// Without FAKE_CLAUDE_REPLY a turn ends the way the real program ends it when
// nobody is logged in: an assistant record with "error": "authentication_failed"
// and a result with "is_error": true, both saying "Not logged in · Please run /login".
//
// With FAKE_CLAUDE_STREAM_MS the reply is produced a piece at a time: pieces of
// FAKE_CLAUDE_STREAM_CHUNK characters (a UTF-8 sequence is never split), that
// many milliseconds apart. With "--include-partial-messages" each piece is
// written as it comes, as the real program streams: stream_event records
// message_start, content_block_start (a text block at index 0), one
// content_block_delta with a text_delta per piece, content_block_stop,
// message_delta (stop_reason "end_turn") and message_stop; then the assistant
// record with the whole text and the result. Without the flag only the
// assistant record and the result are written, after the same time. Stdin is
// read between pieces: control requests are answered at once, user lines wait
// for the end of the turn, and an interrupt ends the turn there: its success
// control_response, then a result "error_during_execution" with "is_error":
// true, and no assistant record.
//
// The transcript goes where Claude Code writes it, $HOME/.claude/projects/<the
// working directory with every UTF-16 unit other than an ASCII letter or digit
// turned into "-"; past 200 characters cut, then "-" and a hash>/<session
// id>.jsonl, one record a line, appended as the conversation goes: the user
// records (each user line's message under its uuid, tool results,
// "[Request interrupted by user]" notes) and the assistant records (the
// message and uuid written on stdout), each with "parentUuid" (the record
// before it, null for the first), "isSidechain", "userType", "cwd",
// "sessionId", "version", "gitBranch", "entrypoint" ($CLAUDE_CODE_ENTRYPOINT,
// else "sdk-cli"), "type", "message", "uuid" and "timestamp"
// ("2026-12-17T18:05:36.123Z"). "--resume <id>" makes <id> the session id (unless
// FAKE_CLAUDE_SESSION_ID is set) and continues that file after its last record
// (a missing file is started). Without HOME, or with a session id of anything
// but ASCII letters, digits, "-" and "_", there is no transcript; a file that
// cannot be written is said once on stderr and the turns go on.
//
// Environment (every variable optional):
//   FAKE_CLAUDE_ARGV=<path>          at start (before anything else) write the arguments after the program
//                                    name to <path>, replacing it at once (renamed over it), one per line; inside an argument a line
//                                    feed is written as a backslash and "n", a backslash as two backslashes
//   FAKE_CLAUDE_RECORD=<path>        append every stdin line, as read, to <path> before acting on it
//   FAKE_CLAUDE_SESSION_ID=<id>      the session id (default: the id of "--resume <id>", else a random uuid)
//   FAKE_CLAUDE_REPLY=<text>         the assistant's answer; the result succeeds
//   FAKE_CLAUDE_STREAM_MS=<ms>       the reply is produced in pieces <ms> milliseconds apart (see above)
//   FAKE_CLAUDE_STREAM_CHUNK=<n>     characters a piece (default 3)
//   FAKE_CLAUDE_INTERRUPT_TAIL=<n>   an interrupt during a streamed reply still lets <n> more pieces out, at
//                                    the same pace, before the result (what the real program had in flight)
//   FAKE_CLAUDE_HOLD_AT=<k>          a streamed reply holds after its first <k> pieces: it creates the file
//   FAKE_CLAUDE_HOLD_FILE=<path>     <path> and goes on once <path> is removed (stdin is read meanwhile; an
//                                    interrupt ends the turn there)
//   FAKE_CLAUDE_RC_AUTO=1            the initialize response asks for remote control ("remote_control_auto_enable")
//   FAKE_CLAUDE_PERMISSION=1         each turn asks a can_use_tool control request for a Bash call ("ls")
//                                    and waits for its control_response before the reply (other lines are
//                                    handled meanwhile; an interrupt cancels the prompt and ends the turn);
//                                    the tool result (a user record) reads "file.txt" after an allow, after a
//                                    deny the answer's "message" (else a fixed refusal), and the result lists
//                                    a denied call in "permission_denials"
//   FAKE_CLAUDE_PERMISSION_WORD=<w>  as FAKE_CLAUDE_PERMISSION=1, but only in turns whose user text holds <w>
//   FAKE_CLAUDE_PERMISSION_COMMAND=<c> the asked Bash call's command (default "ls")
//   FAKE_CLAUDE_PROMPT_MARK=<path>   once a permission request is written, create <path> holding its request id
//   FAKE_CLAUDE_TOOL_HOLD=<path>     each turn first runs a Bash call, as Claude Code does with permissions
//                                    granted: its message (with "--include-partial-messages" streamed first:
//                                    message_start, a tool_use block whose input comes as input_json_delta
//                                    pieces, content_block_stop), the assistant record with the tool_use,
//                                    then message_delta (stop_reason "tool_use") and message_stop; the call
//                                    then runs: <path> is created and the turn holds while it exists (stdin
//                                    is read meanwhile; an interrupt ends the turn, the end of stdin the
//                                    program); then its result (a user record reading "done") and the reply
//                                    as usual
//   FAKE_CLAUDE_TOOL_COMMAND=<c>     that call's command (default "sleep 30")
//   FAKE_CLAUDE_RATE_LIMIT=<secs>    each turn hits the usage limit: an assistant record with "error":
//                                    "rate_limit" and a rejecting rate_limit_event with "resetsAt" <secs>
//   FAKE_CLAUDE_OVERSIZE=<n>         each turn writes, before its result, one JSON object line of exactly <n> bytes
//   FAKE_CLAUDE_CRLF=1               every stdout line ends with "\r\n"
//   FAKE_CLAUDE_BLANK=1              an empty line and a line of blanks and tabs go before every record
//   FAKE_CLAUDE_UNPARSABLE=1         each turn writes, before its result, the lines of kUnparsable
//   FAKE_CLAUDE_STDERR=<n>           each turn writes <n> lines "fake_claude stderr <i>" to stderr
//   FAKE_CLAUDE_EXIT_AFTER=<k>       after <k> finished turns (0: at start, before reading) exit ...
//   FAKE_CLAUDE_EXIT_CODE=<n>        ... with status <n> (default 0) ...
//   FAKE_CLAUDE_KILL_SIGNAL=<s>      ... or kill itself with signal <s> instead
//   FAKE_CLAUDE_IGNORE_EOF=1         at end of stdin keep running until a signal ends the program
//   FAKE_CLAUDE_IGNORE_SIGINT=1      SIGINT is ignored (only SIGKILL or SIGTERM end the program)
//   FAKE_CLAUDE_NO_READ=1            never read stdin (the pipe fills up); run until a signal ends the program
//   FAKE_CLAUDE_GRANDCHILD=<path>    at start, run `sleep 600` holding our stdin, stdout and stderr, and write
//                                    its process id to <path>
//   FAKE_CLAUDE_FLOOD=<r>            write <r> stream_event records of about FAKE_CLAUDE_FLOOD_BYTES bytes
//   FAKE_CLAUDE_FLOOD_BYTES=<b>      (default 1024, line end included) as fast as possible, then exit 0
//   FAKE_CLAUDE_TURN_FLOOD=<r>       each turn first writes <r> such stream_event records as fast as possible,
//                                    then goes on as usual (the permission prompt, when asked for, follows them)
//   FAKE_CLAUDE_FLOOD_KIND=<k>       what both floods write: "stream_event" (the default) or "assistant":
//                                    assistant records with one text block, message ids "msg_flood_<i>"
//                                    counting from 0, padded to about FAKE_CLAUDE_FLOOD_BYTES bytes
//
// "--mcp-config <file>" (or "--mcp-config=<file>") is read at start as Claude
// Code reads it: the server "vantory-browser" (else the first one) with every
// "${NAME}" in its url, header values, command, args and env replaced by the
// variable's value (empty when unset). The MCP calls are made only when a user
// message asks for them; the turn then answers with a JSON report as its
// assistant text and result:
//   "mcp-info"          {"config":<path|null>,"form":"http"|"bridge"|null,"token":<$VANTORY_BROWSER_MCP_TOKEN|null>,
//                        "url":…,"authorization":…,"command":…,"args":[…]} (members of the form in use)
//   "mcp <json>"        <json> is one JSON-RPC message, or an array of them sent at once, each on a
//                       connection (HTTP form) or bridge process (bridge form) of its own:
//                       {"calls":[{"status":<HTTP status>,"body":<text>}|{"line":<bridge line>}|{"error":<text>}, …]}
//                       in the order of the messages; each also says in "ms" how long it took, in whole
//                       milliseconds
//
// FAKE_CLAUDE_MCP_SERVERS=<name>=<status>,… lists MCP servers with their first
// status: "connected", "needs-auth" (not signed in), "disabled" (off and signed
// in), "failed" or "pending". "mcp_status" answers them as Claude Code does:
// {"mcpServers":[{"name","status","serverInfo" (connected only),"config":
// {"type":"http","url":"https://<name>.mcp.example/mcp"},"scope":"project",
// "tools":[…] (two while connected, else none)}, …]}. The actions, each
// answered with a success control_response or, for a server not listed, the
// error "MCP server not found: <name>":
//   mcp_toggle {enabled}        false: "disabled"; true: "connected" when signed in, else "needs-auth"
//   mcp_reconnect               "connected" when signed in, else "needs-auth"; an error
//                               "MCP server is disabled: <name>" for a disabled one
//   mcp_authenticate            answers {"authUrl":"https://<name>.mcp.example/authorize?state=fake",
//                               "requiresUserAction":true}; the status stays until the callback
//   mcp_oauth_callback_url      signed in: "connected" (unless disabled)
//   mcp_clear_auth              not signed in: "needs-auth" (unless disabled)
// What the fake received is kept by FAKE_CLAUDE_RECORD like every stdin line.
//
// "--version" prints the version line and exits, as the real program does.
// "-p /config" lists the settings keys as print mode's `/config` does (a usage
// line, then one indented "key=values" line per key) and exits 0:
//   FAKE_CLAUDE_CONFIG_KEYS=<n>      only the first <n> key lines
//   FAKE_CLAUDE_CONFIG_MS=<ms>       wait <ms> milliseconds before printing
// "auth login --claudeai", "auth status --json" and "auth logout" act as the
// sign-in commands do (fake_claude_auth.cpp).
// FAKE_CLAUDE_CALLS=<path> appends one line per start (any mode) to <path>: the
// working directory, a tab, and the arguments joined by single spaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace json = boost::json;

namespace {

constexpr std::string_view kVersion = "2.0.14";
constexpr std::string_view kLoggedOut = "Not logged in · Please run /login";
constexpr std::string_view kRefused = "The user doesn't want to proceed with this tool use.";
constexpr std::string_view kRejected =
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the "
    "new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to "
    "proceed.";
constexpr std::array<std::string_view, 4> kUnparsable = {"not json at all", "[1,2,3]", "42",
                                                         "{\"type\":\"assistant\"} trailing"};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> env_number(const char* name) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc{} || end != text->data() + text->size()) {
    std::fprintf(stderr, "fake_claude: %s is not a number\n", name);
    std::exit(2);
  }
  return n;
}

bool env_flag(const char* name) { return env(name) == "1"; }

// FAKE_CLAUDE_ARGV: the arguments one per line, line feeds and backslashes
// escaped so that a multi-line argument stays one line. A failed write is
// reported and the program goes on.
void write_argv_file(const std::string& path, const std::vector<std::string_view>& args) {
  std::string text;
  for (std::string_view a : args) {
    for (char c : a) {
      if (c == '\\') text += "\\\\";
      else if (c == '\n') text += "\\n";
      else text += c;
    }
    text += '\n';
  }
  // written beside the file and renamed over it: a test that waits for the
  // file to appear reads it whole
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(part.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "fake_claude: cannot write FAKE_CLAUDE_ARGV %s\n", path.c_str());
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake_claude: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

// One server of FAKE_CLAUDE_MCP_SERVERS as it stands now.
struct McpListed {
  std::string name;
  std::string status;
  bool signed_in = true;
};

// FAKE_CLAUDE_MCP_SERVERS: "<name>=<status>" entries, comma-separated.
std::vector<McpListed> parse_mcp_servers(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kStatuses = {"connected", "needs-auth", "disabled", "failed",
                                                                "pending"};
  std::vector<McpListed> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t eq = entry.find('=');
    const std::string_view status = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
    const bool listed = std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
    if (eq == 0 || eq == std::string_view::npos || !listed) {
      std::fprintf(stderr, "fake_claude: FAKE_CLAUDE_MCP_SERVERS entry \"%.*s\" is not <name>=<status>\n",
                   static_cast<int>(entry.size()), entry.data());
      std::exit(2);
    }
    out.push_back(McpListed{std::string(entry.substr(0, eq)), std::string(status), status != "needs-auth"});
  }
  return out;
}

struct Settings {
  std::optional<std::string> record;
  std::string session_id;
  std::optional<std::string> reply;
  bool rc_auto = false;
  bool permission = false;
  std::optional<std::string> permission_word;  // only user texts holding it ask for a permission
  std::string permission_command = "ls";       // the command of the Bash call a permission is asked for
  std::optional<std::string> prompt_mark;
  std::optional<std::string> tool_hold;        // each turn runs a Bash call that holds while this file exists
  std::string tool_command = "sleep 30";       // that call's command
  std::optional<std::uint64_t> rate_limit;
  std::optional<std::uint64_t> oversize;
  bool crlf = false;
  bool blank = false;
  bool unparsable = false;
  std::uint64_t stderr_lines = 0;
  std::optional<std::uint64_t> exit_after;
  int exit_code = 0;
  std::optional<int> kill_signal;
  bool ignore_eof = false;
  bool replay = false;
  std::uint64_t turn_flood = 0;
  std::uint64_t flood_bytes = 1024;
  bool flood_assistant = false;  // the floods write assistant records instead of stream_events
  std::optional<std::string> mcp_config;  // --mcp-config
  std::vector<McpListed> mcp_servers;     // FAKE_CLAUDE_MCP_SERVERS
  bool partial = false;                   // --include-partial-messages: the reply also goes out as stream_events
  std::optional<std::uint64_t> stream_ms;  // the reply is produced a piece at a time, this many ms apart
  std::uint64_t stream_chunk = 3;          // characters of the reply a piece
  std::uint64_t interrupt_tail = 0;        // pieces still written after an interrupt
  std::optional<std::uint64_t> hold_at;    // a streamed reply holds after this many pieces ...
  std::optional<std::string> hold_file;    // ... while this file exists (created when it holds)
  std::optional<std::string> home;         // where the transcript goes under; none: no transcript
  std::string entrypoint = "sdk-cli";      // the transcript records' "entrypoint"
};

// Writes `records` stream_event (or assistant) lines of about `bytes` bytes
// each, in large writes.
void write_flood(std::uint64_t records, std::uint64_t bytes, const std::string& session_id, bool assistant) {
  std::string head = R"({"type":"stream_event","seq":)";
  std::string mid = R"(,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  std::string tail = R"("}},"session_id":")" + session_id + R"(","parent_tool_use_id":null})" "\n";
  if (assistant) {
    head = R"({"type":"assistant","message":{"id":"msg_flood_)";
    mid = R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",)"
          R"("content":[{"type":"text","text":")";
    tail = R"("}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}},)"
           R"("parent_tool_use_id":null,"session_id":")" +
           session_id + R"(","uuid":")";
  }
  const std::size_t uuid_part = assistant ? 36 + 3 : 0;  // the record's uuid and its closing "}
  const std::size_t fixed = head.size() + mid.size() + tail.size() + uuid_part + 6;  // 6: a typical seq number
  const std::string pad(bytes > fixed ? bytes - fixed : 1, 'x');
  std::string buf;
  buf.reserve(1 << 20);
  for (std::uint64_t i = 0; i < records; ++i) {
    buf += head;
    fmt::format_to(std::back_inserter(buf), "{}", i);
    buf += mid;
    buf += pad;
    buf += tail;
    if (assistant) {
      buf += uuid4();
      buf += "\"}\n";
    }
    if (buf.size() >= (1 << 20) - bytes - 64) {
      write_all(1, buf);
      buf.clear();
    }
  }
  write_all(1, buf);
}

// Writes `text` and a line end to `path` through a temporary file, so a
// reader never sees it half-written.
void mark_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open a mark file");
  write_all(fd, fmt::format("{}\n", text));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename");
}

// ---- The transcript ------------------------------------------------------------

// The name Claude Code gives the project directory of a working directory:
// each UTF-16 unit of the path that is not an ASCII letter or digit becomes
// "-" (bytes that are not UTF-8 count as U+FFFD); past 200 characters the
// name is cut to 200 and "-" and the base-36 magnitude of the path's 32-bit
// string hash (h = 31 * h + unit) follow.
std::string project_dir_name(std::string_view path) {
  std::vector<std::uint32_t> units;
  for (std::size_t i = 0; i < path.size();) {
    const auto b = static_cast<unsigned char>(path[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    std::uint32_t cp = 0xFFFD;
    std::size_t used = 1;
    if (len == 1) {
      cp = b;
    } else if (len > 1 && i + len <= path.size()) {
      std::uint32_t c = b & (0x7F >> len);
      bool ok = true;
      for (std::size_t k = 1; k < len && ok; ++k) {
        const auto cont = static_cast<unsigned char>(path[i + k]);
        ok = (cont & 0xC0) == 0x80;
        c = (c << 6) | (cont & 0x3F);
      }
      if (ok) {
        cp = c;
        used = len;
      }
    }
    i += used;
    if (cp >= 0x10000) {
      units.push_back(0xD800 + ((cp - 0x10000) >> 10));
      units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units.push_back(cp);
    }
  }
  std::string out;
  std::uint32_t hash = 0;  // wraps as the signed 32-bit hash does
  for (const std::uint32_t u : units) {
    hash = hash * 31U + u;
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    out.push_back(alnum ? static_cast<char>(u) : '-');
  }
  if (out.size() <= 200) return out;
  out.resize(200);
  const std::int64_t signed_hash = static_cast<std::int32_t>(hash);
  std::uint64_t magnitude = static_cast<std::uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash);
  std::string digits;
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  out.push_back('-');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

// Now as Claude Code stamps its transcript records: "2026-12-17T18:05:36.123Z".
std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The session's transcript, <home>/.claude/projects/<project dir>/<session
// id>.jsonl, appended one record a line as the conversation goes, each record
// pointing at the one before it (parentUuid). An existing file (a resumed
// session) is continued after its last record. The file is made on the first
// record; when it cannot be written, that is said once on stderr and the
// conversation goes on without it.
class Transcript {
 public:
  Transcript(std::optional<std::string> home, std::string cwd, std::string session_id, std::string entrypoint)
      : home_(std::move(home)), cwd_(std::move(cwd)), session_id_(std::move(session_id)),
        entrypoint_(std::move(entrypoint)) {}
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A user record: `message` as the user line carried it, under `uuid`.
  void user(json::value message, std::string_view uuid) {
    json::object r = head();
    r["type"] = "user";
    r["message"] = std::move(message);
    r["uuid"] = uuid;
    r["timestamp"] = iso_now();
    append(std::move(r));
  }

  // The user's interruption, as Claude Code notes it in the conversation.
  void interrupted(std::string_view text) {
    json::object block;
    block["type"] = "text";
    block["text"] = text;
    json::object msg;
    msg["role"] = "user";
    msg["content"] = json::array{std::move(block)};
    user(std::move(msg), uuid4());
  }

  // The record written on stdout (an assistant record, or a user record with
  // a tool result), with the same message and uuid.
  void output(const json::object& record) {
    json::object r = head();
    const std::string_view type = record.at("type").as_string();
    if (type == "assistant") r["requestId"] = fmt::format("req_fake_{}", uuid4().substr(0, 8));
    r["type"] = type;
    r["message"] = record.at("message");
    if (const json::value* error = record.if_contains("error")) {
      r["error"] = *error;
      r["isApiErrorMessage"] = true;
    }
    r["uuid"] = record.at("uuid");
    r["timestamp"] = iso_now();
    append(std::move(r));
  }

 private:
  json::object head() const {
    json::object r;
    r["parentUuid"] = nullptr;
    r["isSidechain"] = false;
    r["userType"] = "external";
    r["cwd"] = cwd_;
    r["sessionId"] = session_id_;
    r["version"] = kVersion;
    r["gitBranch"] = "";
    r["entrypoint"] = entrypoint_;
    return r;
  }

  void append(json::object record) {
    if (!open()) return;
    record["parentUuid"] = parent_ ? json::value(*parent_) : json::value(nullptr);  // known once the file is open
    parent_ = std::string(record.at("uuid").as_string());
    const std::string line = json::serialize(record) + "\n";  // one write: a reader never sees half a record
    ssize_t n = 0;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "fake_claude: transcript write failed; no more transcript\n");
      ::close(fd_);
      fd_ = -1;
      failed_ = true;
    }
  }

  bool open() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    failed_ = true;
    if (!home_) {
      std::fprintf(stderr, "fake_claude: no HOME, so no transcript\n");
      return false;
    }
    // The session id names the file: nothing that could lead out of the directory.
    const bool plain = !session_id_.empty() && std::all_of(session_id_.begin(), session_id_.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    if (!plain) {
      std::fprintf(stderr, "fake_claude: session id %s cannot name a transcript\n", session_id_.c_str());
      return false;
    }
    const std::string dir = *home_ + "/.claude/projects/" + project_dir_name(cwd_);
    for (std::size_t at = home_->size() + 1; at != std::string::npos;) {
      at = dir.find('/', at + 1);
      const std::string part = dir.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "fake_claude: cannot make %s: %s\n", part.c_str(), std::strerror(errno));
        return false;
      }
    }
    const std::string path = dir + "/" + session_id_ + ".jsonl";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::fprintf(stderr, "fake_claude: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    failed_ = false;
    parent_ = last_uuid();
    return true;
  }

  // The uuid of the file's last record that has one.
  std::optional<std::string> last_uuid() const {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::size_t end = text.size();
    while (end > 0) {
      const std::size_t start = text.rfind('\n', end - 1);
      const std::size_t from = start == std::string::npos ? 0 : start + 1;
      std::error_code ec;
      const json::value v = json::parse(std::string_view(text).substr(from, end - from), ec);
      const json::value* uuid = !ec && v.is_object() ? v.get_object().if_contains("uuid") : nullptr;
      if (uuid != nullptr && uuid->is_string()) return std::string(uuid->get_string());
      if (from == 0) break;
      end = from - 1;
    }
    return std::nullopt;
  }

  std::optional<std::string> home_;    // $HOME; none: no transcript
  std::string cwd_;
  std::string session_id_;
  std::string entrypoint_;
  int fd_ = -1;                        // the open transcript
  bool failed_ = false;                // opening failed once; not tried again
  std::optional<std::string> parent_;  // the uuid of the last record written
};


// ---- The MCP client ------------------------------------------------------------

// The one MCP server of --mcp-config, its "${NAME}" references replaced.
struct McpServer {
  std::string config;  // the file's path
  std::string form;    // "http" or "bridge"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// `text` with every "${NAME}" replaced by the variable's value.
std::string substitute(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find("${");
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    const std::string name(text.substr(open + 2, close - open - 2));
    const char* value = std::getenv(name.c_str());
    out.append(value != nullptr ? value : "");
    text.remove_prefix(close + 1);
  }
  return out;
}

std::optional<McpServer> read_mcp_config(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fake_claude: cannot read --mcp-config %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* root = ec ? nullptr : v.if_object();
  const json::value* servers = root != nullptr ? root->if_contains("mcpServers") : nullptr;
  if (servers == nullptr || !servers->is_object() || servers->get_object().empty()) {
    std::fprintf(stderr, "fake_claude: --mcp-config %s has no mcpServers\n", path.c_str());
    std::exit(1);
  }
  const json::object& all = servers->get_object();
  const json::value* chosen = all.if_contains("vantory-browser");
  if (chosen == nullptr) chosen = &all.begin()->value();
  if (!chosen->is_object()) return std::nullopt;
  const json::object& o = chosen->get_object();
  const auto text_of = [&](const json::object& obj, std::string_view key) {
    const json::value* m = obj.if_contains(key);
    return m != nullptr && m->is_string() ? substitute(m->get_string()) : std::string();
  };
  McpServer server;
  server.config = path;
  if (const json::value* cmd = o.if_contains("command"); cmd != nullptr && cmd->is_string()) {
    server.form = "bridge";
    server.command = substitute(cmd->get_string());
    if (const json::value* args = o.if_contains("args"); args != nullptr && args->is_array()) {
      for (const json::value& a : args->get_array()) {
        if (a.is_string()) server.args.push_back(substitute(a.get_string()));
      }
    }
    if (const json::value* env = o.if_contains("env"); env != nullptr && env->is_object()) {
      for (const auto& m : env->get_object()) server.env.emplace_back(m.key(), text_of(env->get_object(), m.key()));
    }
  } else {
    server.form = "http";
    server.url = text_of(o, "url");
    if (const json::value* h = o.if_contains("headers"); h != nullptr && h->is_object()) {
      for (const auto& m : h->get_object()) server.headers.emplace_back(m.key(), text_of(h->get_object(), m.key()));
    }
  }
  return server;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_all_pipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

json::object error_report(std::string text) {
  json::object r;
  r["error"] = std::move(text);
  return r;
}

// One POST of `body` to an "http://127.0.0.1:<port>/<path>" url.
json::object http_call(const McpServer& server, const std::string& body) {
  constexpr std::string_view kScheme = "http://127.0.0.1:";
  if (!server.url.starts_with(kScheme)) return error_report("unsupported url " + server.url);
  const std::string rest = server.url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string port_text = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::uint16_t port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_report("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return error_report(std::string("connect: ") + std::strerror(errno));
  }
  std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                    "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n",
                                    target, port, body.size());
  for (const auto& [name, value] : server.headers) request += fmt::format("{}: {}\r\n", name, value);
  request += "\r\n";
  request += body;
  const bool sent = send_all(fd, request);
  const std::string reply = read_all(fd);
  ::close(fd);
  if (!sent && reply.empty()) return error_report("send");
  const std::size_t sp = reply.find(' ');
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || sp == std::string::npos || head_end == std::string::npos) {
    return error_report("no HTTP reply: " + reply);
  }
  int status = 0;
  std::from_chars(reply.data() + sp + 1, reply.data() + reply.size(), status);
  json::object r;
  r["status"] = status;
  r["body"] = reply.substr(head_end + 4);
  return r;
}

// One message through a bridge process of its own: the line it answers, or
// none when it ends without one.
json::object bridge_call(const McpServer& server, const std::string& body) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return error_report("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return error_report("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (const auto& [name, value] : server.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(server.command.c_str()));
    for (const std::string& a : server.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(server.command.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const bool sent = send_all_pipe(in[1], body + "\n");
  ::close(in[1]);  // one message per bridge: the end of its input ends it
  const std::string lines = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  json::object r;
  if (!sent) return error_report("bridge input");
  const std::size_t nl = lines.find('\n');
  r["line"] = lines.substr(0, nl);
  r["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Fake {
 public:
  explicit Fake(Settings s) : s_(std::move(s)), transcript_(s_.home, cwd(), s_.session_id, s_.entrypoint) {
    if (s_.mcp_config) mcp_ = read_mcp_config(*s_.mcp_config);
    if (s_.record) {
      record_fd_ = ::open(s_.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (record_fd_ < 0) die("open FAKE_CLAUDE_RECORD");
    }
  }

  int run() {
    maybe_end();  // FAKE_CLAUDE_EXIT_AFTER=0
    for (;;) {
      std::optional<std::string> line = next_line();
      if (!line) break;
      handle(*line);
    }
    if (s_.ignore_eof) {
      for (;;) ::pause();
    }
    return 0;
  }

 private:
  // ---- stdin -------------------------------------------------------------

  // The next line from the queue of lines put aside during a permission wait,
  // else from stdin; none at end of input.
  std::optional<std::string> next_line() {
    if (!held_.empty()) {
      std::string line = std::move(held_.front());
      held_.pop_front();
      return line;
    }
    return read_line();
  }

  std::optional<std::string> read_line() {
    for (;;) {
      if (std::optional<std::string> line = take_line()) return line;
      if (eof_) return std::nullopt;
      fill();
    }
  }

  // The next whole line of what stdin gave so far (at its end, also a last
  // line without its line end); none until more is read.
  std::optional<std::string> take_line() {
    const std::size_t nl = in_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      scanned_ = 0;
      if (record_fd_ >= 0) write_all(record_fd_, line + "\n");
      return line;
    }
    scanned_ = in_.size();
    if (!eof_ || in_.empty()) return std::nullopt;
    std::string line = std::exchange(in_, {});
    scanned_ = 0;
    if (record_fd_ >= 0) write_all(record_fd_, line);
    return line;
  }

  // One read of stdin into in_, waiting at most `timeout_ms` for it to be
  // readable (-1: as long as it takes). False when nothing came in time.
  bool fill(int timeout_ms = -1) {
    if (eof_) return false;
    if (timeout_ms >= 0) {
      pollfd p{0, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno != EINTR) die("poll");
      if (ready <= 0) return false;
    }
    char buf[65536];
    ssize_t n = 0;
    do {
      n = ::read(0, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) die("read");
    if (n == 0) eof_ = true;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // ---- stdout ------------------------------------------------------------

  void raw_line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(text);
    out.append(s_.crlf ? "\r\n" : "\n");
    write_all(1, out);
  }

  void emit(const json::object& record) {
    if (s_.blank) {
      raw_line("");
      raw_line("  \t ");
    }
    raw_line(json::serialize(record));
  }

  // A record of the conversation: on stdout and in the transcript.
  void say(const json::object& record) {
    emit(record);
    transcript_.output(record);
  }

  // ---- input handling ----------------------------------------------------

  void handle(const std::string& line) {
    std::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      std::fprintf(stderr, "fake_claude: ignoring a stdin line that is not a JSON object (%zu bytes)\n", line.size());
      return;
    }
    const json::object& o = v.as_object();
    const std::string_view type = str(o, "type");
    if (type == "control_request") {
      control_request(o);
    } else if (type == "user") {
      turn(o);
    } else if (type == "control_response") {
      std::fprintf(stderr, "fake_claude: control_response for no waiting request\n");
    } else {
      std::fprintf(stderr, "fake_claude: ignoring a stdin line of type '%.*s'\n", static_cast<int>(type.size()),
                   type.data());
    }
  }

  static std::string_view str(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
  }

  static json::object success(std::string_view request_id, std::optional<json::object> response = std::nullopt) {
    json::object inner;
    inner["subtype"] = "success";
    inner["request_id"] = request_id;
    if (response) inner["response"] = std::move(*response);
    json::object rec;
    rec["type"] = "control_response";
    rec["response"] = std::move(inner);
    return rec;
  }

  static json::object failure(std::string_view request_id, std::string error) {
    json::object inner;
    inner["subtype"] = "error";
    inner["request_id"] = request_id;
    inner["error"] = std::move(error);
    json::object rec;
    rec["type"] = "control_response";
    rec["response"] = std::move(inner);
    return rec;
  }

  static json::object model(std::string_view value, std::string_view resolved, std::string_view name) {
    json::object m;
    m["value"] = value;
    m["resolvedModel"] = resolved;
    m["displayName"] = name;
    m["description"] = fmt::format("{} for everyday tasks", name);
    return m;
  }

  json::object initialize_response() const {
    json::array commands;
    for (const char* name : {"compact", "context", "cost", "init", "review"}) {
      json::object c;
      c["name"] = name;
      c["description"] = fmt::format("/{}", name);
      c["argumentHint"] = "";
      commands.push_back(std::move(c));
    }
    json::object r;
    r["commands"] = std::move(commands);
    r["output_style"] = "default";
    r["available_output_styles"] = json::array{"default", "Explanatory", "Learning"};
    r["models"] = json::array{model("default", "claude-sonnet-4-5-20250929", "Sonnet 4.5"),
                              model("opus", "claude-opus-4-1-20250805", "Opus 4.1"),
                              model("haiku", "claude-haiku-4-5-20251001", "Haiku 4.5")};
    r["account"] = json::object{};
    if (s_.rc_auto) r["remote_control_auto_enable"] = true;
    return r;
  }

  // Answers one control request; true when it was an interrupt.
  bool control_request(const json::object& o) {
    const std::string_view id = str(o, "request_id");
    const json::value* req = o.if_contains("request");
    const std::string_view subtype = req != nullptr && req->is_object() ? str(req->as_object(), "subtype") : "";
    if (subtype == "initialize") {
      emit(success(id, initialize_response()));
    } else if (subtype == "interrupt") {
      emit(success(id));
      return true;
    } else if (subtype == "set_model") {
      const std::string_view m = str(req->as_object(), "model");
      if (!m.empty()) model_ = m;
      emit(success(id));
    } else if (subtype == "set_permission_mode" || subtype == "apply_flag_settings" || subtype == "rename_session") {
      emit(success(id));
    } else if (subtype == "remote_control") {
      const json::value* enabled = req->as_object().if_contains("enabled");
      if (enabled != nullptr && enabled->is_bool() && enabled->get_bool()) {
        json::object r;
        r["bridge_session_id"] = fmt::format("bridge_{}", ++bridges_);
        emit(success(id, std::move(r)));
      } else {
        emit(success(id));
      }
    } else if (subtype == "mcp_status") {
      emit(success(id, mcp_status()));
    } else if (subtype.starts_with("mcp_")) {
      emit(mcp_action(id, subtype, req->as_object()));
    } else {
      emit(failure(id, fmt::format("Unsupported control request subtype: {}", subtype)));
    }
    return false;
  }

  // The answer to "mcp_status", in Claude Code's shape.
  json::object mcp_status() const {
    json::array servers;
    for (const McpListed& m : s_.mcp_servers) {
      json::object e;
      e["name"] = m.name;
      e["status"] = m.status;
      if (m.status == "connected") e["serverInfo"] = json::object{{"name", m.name}, {"version", "1.0.0"}};
      e["config"] = json::object{{"type", "http"}, {"url", fmt::format("https://{}.mcp.example/mcp", m.name)}};
      e["scope"] = "project";
      json::array tools;
      if (m.status == "connected") {
        tools.push_back(json::object{{"name", "search"}});
        tools.push_back(json::object{{"name", "fetch"}});
      }
      e["tools"] = std::move(tools);
      servers.push_back(std::move(e));
    }
    json::object r;
    r["mcpServers"] = std::move(servers);
    return r;
  }

  // One MCP action on a listed server; its answer.
  json::object mcp_action(std::string_view id, std::string_view subtype, const json::object& req) {
    const std::string_view name = str(req, "serverName");
    const auto found = std::find_if(s_.mcp_servers.begin(), s_.mcp_servers.end(),
                                    [&](const McpListed& m) { return m.name == name; });
    const bool known = subtype == "mcp_toggle" || subtype == "mcp_reconnect" || subtype == "mcp_authenticate" ||
                       subtype == "mcp_oauth_callback_url" || subtype == "mcp_clear_auth";
    if (!known) return failure(id, fmt::format("Unsupported control request subtype: {}", subtype));
    if (found == s_.mcp_servers.end()) return failure(id, fmt::format("MCP server not found: {}", name));
    McpListed& m = *found;
    const bool off = m.status == "disabled";
    const auto on_status = [&] { return m.signed_in ? std::string("connected") : std::string("needs-auth"); };
    if (subtype == "mcp_toggle") {
      const json::value* enabled = req.if_contains("enabled");
      if (enabled == nullptr || !enabled->is_bool()) return failure(id, "enabled must be a boolean");
      m.status = enabled->get_bool() ? on_status() : std::string("disabled");
    } else if (subtype == "mcp_reconnect") {
      if (off) return failure(id, fmt::format("MCP server is disabled: {}", m.name));
      m.status = on_status();
    } else if (subtype == "mcp_authenticate") {
      json::object r;
      r["authUrl"] = fmt::format("https://{}.mcp.example/authorize?state=fake", m.name);
      r["requiresUserAction"] = true;
      return success(id, std::move(r));
    } else if (subtype == "mcp_oauth_callback_url") {
      m.signed_in = true;
      if (!off) m.status = "connected";
    } else {  // mcp_clear_auth
      m.signed_in = false;
      if (!off) m.status = "needs-auth";
    }
    return success(id);
  }

  json::object system_init() const {
    json::object r;
    r["type"] = "system";
    r["subtype"] = "init";
    r["cwd"] = cwd();
    r["session_id"] = s_.session_id;
    r["tools"] = json::array{"Task", "Bash", "Glob", "Grep", "Read", "Edit", "Write", "TodoWrite"};
    json::array mcp;
    for (const McpListed& m : s_.mcp_servers) mcp.push_back(json::object{{"name", m.name}, {"status", m.status}});
    r["mcp_servers"] = std::move(mcp);
    r["model"] = model_;
    r["permissionMode"] = "default";
    r["slash_commands"] = json::array{"compact", "context", "cost", "init", "review"};
    r["apiKeySource"] = "none";
    r["claude_code_version"] = kVersion;
    r["output_style"] = "default";
    r["agents"] = json::array{"general-purpose"};
    r["skills"] = json::array{};
    r["plugins"] = json::array{};
    r["uuid"] = uuid4();
    return r;
  }

  static std::string cwd() {
    std::vector<char> buf(4096);
    return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
  }

  json::object assistant(json::array content, std::optional<std::string_view> error = std::nullopt) const {
    json::object usage;
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    json::object msg;
    msg["id"] = fmt::format("msg_fake_{}", turns_ + 1);
    msg["type"] = "message";
    msg["role"] = "assistant";
    msg["model"] = error ? "<synthetic>" : model_;
    msg["content"] = std::move(content);
    msg["stop_reason"] = error ? json::value("stop_sequence") : json::value(nullptr);
    msg["stop_sequence"] = error ? json::value("") : json::value(nullptr);
    msg["usage"] = std::move(usage);
    json::object r;
    r["type"] = "assistant";
    r["message"] = std::move(msg);
    r["parent_tool_use_id"] = nullptr;
    r["session_id"] = s_.session_id;
    r["uuid"] = uuid4();
    if (error) r["error"] = *error;
    return r;
  }

  static json::array text_block(std::string_view text) {
    json::object b;
    b["type"] = "text";
    b["text"] = text;
    return json::array{std::move(b)};
  }

  json::object result(std::string_view subtype, bool is_error, std::string_view text) const {
    json::object usage;
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    json::object r;
    r["type"] = "result";
    r["subtype"] = subtype;
    r["is_error"] = is_error;
    r["duration_ms"] = 1;
    r["duration_api_ms"] = 0;
    r["num_turns"] = 1;
    r["result"] = text;
    r["session_id"] = s_.session_id;
    r["total_cost_usd"] = 0;
    r["usage"] = std::move(usage);
    r["modelUsage"] = json::object{};
    r["permission_denials"] = denials_;
    r["uuid"] = uuid4();
    return r;
  }

  void turn(const json::object& user) {
    if (!init_sent_) {
      emit(system_init());
      init_sent_ = true;
    }
    denials_.clear();
    const json::value* message = user.if_contains("message");
    const json::value* given_uuid = user.if_contains("uuid");
    const std::string uuid = given_uuid != nullptr && given_uuid->is_string() ? std::string(given_uuid->get_string())
                                                                               : uuid4();
    transcript_.user(message != nullptr ? *message : json::value(json::object{}), uuid);
    if (s_.replay) {
      json::object r;
      r["type"] = "user";
      r["message"] = message != nullptr ? *message : json::value(json::object{});
      r["session_id"] = s_.session_id;
      r["parent_tool_use_id"] = nullptr;
      r["uuid"] = uuid;
      r["isReplay"] = true;
      emit(r);
    }
    for (std::uint64_t i = 1; i <= s_.stderr_lines; ++i) write_all(2, fmt::format("fake_claude stderr {}\n", i));
    if (s_.turn_flood > 0) write_flood(s_.turn_flood, s_.flood_bytes, s_.session_id, s_.flood_assistant);

    bool ok = true;
    if (std::optional<std::string> report = mcp_turn(user_text(user))) {
      say(assistant(text_block(*report)));
      emit(result("success", false, *report));
      ok = false;
    }
    const bool asks = s_.permission || (s_.permission_word && user_text(user).find(*s_.permission_word) !=
                                                                   std::string::npos);
    if (ok && asks) ok = ask_permission();
    if (ok && s_.tool_hold) ok = run_held_tool();
    if (ok) finish_turn();
    ++turns_;
    maybe_end();
  }

  // The text of a user line: its content string, or its text blocks joined.
  static std::string user_text(const json::object& user) {
    const json::value* message = user.if_contains("message");
    const json::value* content =
        message != nullptr && message->is_object() ? message->get_object().if_contains("content") : nullptr;
    if (content == nullptr) return {};
    if (content->is_string()) return std::string(content->get_string());
    std::string out;
    if (content->is_array()) {
      for (const json::value& block : content->get_array()) {
        if (block.is_object() && str(block.get_object(), "type") == "text") out += str(block.get_object(), "text");
      }
    }
    return out;
  }

  // The report of the MCP request a user message asks for; none for any
  // other message.
  std::optional<std::string> mcp_turn(const std::string& text) const {
    if (text == "mcp-info") {
      json::object r;
      r["config"] = s_.mcp_config ? json::value(*s_.mcp_config) : json::value(nullptr);
      r["form"] = mcp_ ? json::value(mcp_->form) : json::value(nullptr);
      const char* token = std::getenv("VANTORY_BROWSER_MCP_TOKEN");
      r["token"] = token != nullptr ? json::value(token) : json::value(nullptr);
      if (mcp_ && mcp_->form == "http") {
        r["url"] = mcp_->url;
        for (const auto& [name, value] : mcp_->headers) {
          if (name == "Authorization") r["authorization"] = value;
        }
      } else if (mcp_) {
        r["command"] = mcp_->command;
        json::array args;
        for (const std::string& a : mcp_->args) args.push_back(json::value(a));
        r["args"] = std::move(args);
      }
      return json::serialize(r);
    }
    if (!text.starts_with("mcp ")) return std::nullopt;
    if (!mcp_) return R"({"error":"no --mcp-config"})";
    std::error_code ec;
    const json::value asked = json::parse(text.substr(4), ec);
    if (ec) return R"({"error":"not JSON"})";
    std::vector<std::string> bodies;
    if (asked.is_array()) {
      for (const json::value& m : asked.get_array()) bodies.push_back(json::serialize(m));
    } else {
      bodies.push_back(json::serialize(asked));
    }
    // All at once, as the CLI makes parallel tool calls; each report in its slot.
    std::vector<json::object> reports(bodies.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([this, &reports, &bodies, i] {
        const auto started = std::chrono::steady_clock::now();
        reports[i] = mcp_->form == "http" ? http_call(*mcp_, bodies[i]) : bridge_call(*mcp_, bodies[i]);
        reports[i]["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
      });
    }
    for (std::thread& t : threads) t.join();
    json::array calls;
    for (json::object& r : reports) calls.push_back(std::move(r));
    json::object out;
    out["calls"] = std::move(calls);
    return json::serialize(out);
  }

  void finish_turn() {
    if (s_.unparsable) {
      for (const std::string_view line : kUnparsable) raw_line(line);
    }
    if (s_.oversize) raw_line(padded_record(*s_.oversize));
    if (s_.rate_limit) {
      say(assistant(text_block("You've hit your limit · resets 3pm"), "rate_limit"));
      json::object info;
      info["status"] = "rejected";
      info["resetsAt"] = *s_.rate_limit;
      info["rateLimitType"] = "five_hour";
      json::object r;
      r["type"] = "rate_limit_event";
      r["rate_limit_info"] = std::move(info);
      r["uuid"] = uuid4();
      r["session_id"] = s_.session_id;
      emit(r);
      emit(result("success", true, "You've hit your limit · resets 3pm"));
    } else if (s_.reply) {
      if (s_.stream_ms && !stream_reply(*s_.reply)) return;
      say(assistant(text_block(*s_.reply)));
      emit(result("success", false, *s_.reply));
    } else {
      say(assistant(text_block(kLoggedOut), "authentication_failed"));
      emit(result("success", true, kLoggedOut));
    }
  }

  // A JSON object line of exactly n bytes (without its line end), or n bytes of
  // "x" when n is too small for one.
  static std::string padded_record(std::uint64_t n) {
    const std::string head = "{\"type\":\"fake_padding\",\"pad\":\"";
    const std::string tail = "\"}";
    if (n < head.size() + tail.size()) return std::string(n, 'x');
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  }

  // Asks for a Bash call and waits for the answer; false when the turn was
  // interrupted (it has then ended).
  bool ask_permission() {
    const std::string tool_use_id = fmt::format("toolu_fake_{}", turns_ + 1);
    json::object input;
    input["command"] = s_.permission_command;
    input["description"] = "List files";
    json::object tool;
    tool["type"] = "tool_use";
    tool["id"] = tool_use_id;
    tool["name"] = "Bash";
    tool["input"] = input;
    say(assistant(json::array{tool}));

    const std::string request_id = uuid4();
    json::object req;
    req["subtype"] = "can_use_tool";
    req["tool_name"] = "Bash";
    req["input"] = input;
    req["permission_suggestions"] = json::array{};
    req["tool_use_id"] = tool_use_id;
    json::object rec;
    rec["type"] = "control_request";
    rec["request_id"] = request_id;
    rec["request"] = std::move(req);
    emit(rec);
    if (s_.prompt_mark) mark_file(*s_.prompt_mark, request_id);

    for (;;) {
      std::optional<std::string> line = read_line();
      if (!line) {
        if (s_.ignore_eof) {
          for (;;) ::pause();
        }
        std::exit(0);
      }
      std::error_code ec;
      json::value v = json::parse(*line, ec);
      if (ec || !v.is_object()) {
        std::fprintf(stderr, "fake_claude: ignoring a stdin line that is not a JSON object\n");
        continue;
      }
      const json::object& o = v.as_object();
      const std::string_view type = str(o, "type");
      if (type == "control_request") {
        if (control_request(o)) {
          json::object cancel;
          cancel["type"] = "control_cancel_request";
          cancel["request_id"] = request_id;
          emit(cancel);
          transcript_.output(tool_result(tool_use_id, false, kRejected));
          transcript_.interrupted("[Request interrupted by user for tool use]");
          emit(result("error_during_execution", true, ""));
          return false;
        }
        continue;
      }
      if (type != "control_response") {
        held_.push_back(*line);  // handled after this turn, as the real program queues input
        continue;
      }
      const json::value* resp = o.if_contains("response");
      if (resp == nullptr || !resp->is_object() || str(resp->as_object(), "request_id") != request_id) {
        std::fprintf(stderr, "fake_claude: control_response for another request\n");
        continue;
      }
      const json::object& r = resp->as_object();
      const json::value* inner = r.if_contains("response");
      const bool allowed = str(r, "subtype") == "success" && inner != nullptr && inner->is_object() &&
                           str(inner->as_object(), "behavior") == "allow";
      // A refusal's tool result is the message the answer gave, as Claude Code passes it on.
      const std::string_view message = inner != nullptr && inner->is_object() ? str(inner->as_object(), "message")
                                                                              : std::string_view{};
      if (!allowed) {
        json::object denial;
        denial["tool_name"] = "Bash";
        denial["tool_use_id"] = tool_use_id;
        denial["tool_input"] = input;
        denials_.push_back(std::move(denial));
      }
      say(tool_result(tool_use_id, allowed, allowed ? "file.txt" : message.empty() ? kRefused : message));
      return true;
    }
  }

  // The stream event that opens an assistant message of `id`, empty yet.
  void emit_message_start(const std::string& id) {
    json::object usage;
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    json::object msg;
    msg["id"] = id;
    msg["type"] = "message";
    msg["role"] = "assistant";
    msg["model"] = model_;
    msg["content"] = json::array{};
    msg["stop_reason"] = nullptr;
    msg["stop_sequence"] = nullptr;
    msg["usage"] = std::move(usage);
    json::object start;
    start["type"] = "message_start";
    start["message"] = std::move(msg);
    emit(stream_event(std::move(start)));
  }

  // A Bash call written as Claude Code writes a tool's message, then run
  // until the hold file is removed; false when an interrupt ended the turn
  // meanwhile (its result is then written).
  bool run_held_tool() {
    const std::string tool_use_id = fmt::format("toolu_fake_run_{}", turns_ + 1);
    const std::string message_id = fmt::format("msg_fake_tool_{}", turns_ + 1);
    json::object input;
    input["command"] = s_.tool_command;
    input["description"] = "Run the command";
    if (s_.partial) {
      emit_message_start(message_id);
      json::object block;
      block["type"] = "tool_use";
      block["id"] = tool_use_id;
      block["name"] = "Bash";
      block["input"] = json::object{};
      json::object block_start;
      block_start["type"] = "content_block_start";
      block_start["index"] = 0;
      block_start["content_block"] = std::move(block);
      emit(stream_event(std::move(block_start)));
      // the input's JSON in a few pieces, as the model writes it
      const std::string whole = json::serialize(input);
      for (std::size_t at = 0; at < whole.size(); at += 8) {
        json::object delta;
        delta["type"] = "input_json_delta";
        delta["partial_json"] = whole.substr(at, 8);
        json::object event;
        event["type"] = "content_block_delta";
        event["index"] = 0;
        event["delta"] = std::move(delta);
        emit(stream_event(std::move(event)));
      }
      json::object stop;
      stop["type"] = "content_block_stop";
      stop["index"] = 0;
      emit(stream_event(std::move(stop)));
    }
    json::object tool;
    tool["type"] = "tool_use";
    tool["id"] = tool_use_id;
    tool["name"] = "Bash";
    tool["input"] = input;
    json::object record = assistant(json::array{tool});
    record["message"].as_object()["id"] = message_id;
    say(record);
    if (s_.partial) {
      json::object delta;
      delta["stop_reason"] = "tool_use";
      delta["stop_sequence"] = nullptr;
      json::object usage;
      usage["output_tokens"] = 1;
      json::object message_delta;
      message_delta["type"] = "message_delta";
      message_delta["delta"] = std::move(delta);
      message_delta["usage"] = std::move(usage);
      emit(stream_event(std::move(message_delta)));
      json::object message_stop;
      message_stop["type"] = "message_stop";
      emit(stream_event(std::move(message_stop)));
    }
    mark_file(*s_.tool_hold, tool_use_id);
    std::error_code ec;
    while (std::filesystem::exists(*s_.tool_hold, ec)) {
      if (eof_ && !s_.ignore_eof) std::exit(0);  // the engine went: the call goes with the program
      if (interrupted_within(10)) {
        transcript_.output(tool_result(tool_use_id, false, kRejected));
        transcript_.interrupted("[Request interrupted by user for tool use]");
        emit(result("error_during_execution", true, ""));
        return false;
      }
    }
    say(tool_result(tool_use_id, true, "done"));
    return true;
  }

  // The user record that carries a tool's result.
  json::object tool_result(std::string_view tool_use_id, bool ok, std::string_view text) const {
    json::object block;
    block["tool_use_id"] = tool_use_id;
    block["type"] = "tool_result";
    block["content"] = text;
    block["is_error"] = !ok;
    json::object msg;
    msg["role"] = "user";
    msg["content"] = json::array{block};
    json::object user;
    user["type"] = "user";
    user["message"] = std::move(msg);
    user["parent_tool_use_id"] = nullptr;
    user["session_id"] = s_.session_id;
    user["uuid"] = uuid4();
    return user;
  }

  // ---- the streamed reply --------------------------------------------------

  json::object stream_event(json::object event) const {
    json::object r;
    r["type"] = "stream_event";
    r["event"] = std::move(event);
    r["session_id"] = s_.session_id;
    r["parent_tool_use_id"] = nullptr;
    r["uuid"] = uuid4();
    return r;
  }

  // The reply cut into pieces of stream_chunk characters (a UTF-8 sequence is
  // never split).
  std::vector<std::string> pieces(std::string_view text) const {
    std::vector<std::string> out;
    const std::uint64_t chunk = std::max<std::uint64_t>(s_.stream_chunk, 1);
    std::string piece;
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      if (starts_char && chars == chunk) {
        out.push_back(std::exchange(piece, {}));
        chars = 0;
      }
      if (starts_char) ++chars;
      piece += text[i];
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
  }

  // Produces the reply a piece every stream_ms, written as text deltas with
  // --include-partial-messages, reading stdin meanwhile. False when an
  // interrupt ended the turn (its result is then written).
  bool stream_reply(const std::string& text) {
    const std::string id = fmt::format("msg_fake_{}", turns_ + 1);
    if (s_.partial) {
      emit_message_start(id);
      json::object block;
      block["type"] = "text";
      block["text"] = "";
      json::object block_start;
      block_start["type"] = "content_block_start";
      block_start["index"] = 0;
      block_start["content_block"] = std::move(block);
      emit(stream_event(std::move(block_start)));
    }
    const std::vector<std::string> all = pieces(text);
    auto piece = [&](const std::string& part) {
      json::object delta;
      delta["type"] = "text_delta";
      delta["text"] = part;
      json::object event;
      event["type"] = "content_block_delta";
      event["index"] = 0;
      event["delta"] = std::move(delta);
      emit(stream_event(std::move(event)));
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (held_before(i) || interrupted_within(i == 0 ? 0 : *s_.stream_ms)) {
        for (std::size_t k = i; s_.partial && k < all.size() && k - i < s_.interrupt_tail; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(*s_.stream_ms));
          piece(all[k]);
        }
        transcript_.interrupted("[Request interrupted by user]");
        emit(result("error_during_execution", true, ""));
        return false;
      }
      if (s_.partial) piece(all[i]);
    }
    if (s_.partial) {
      json::object stop;
      stop["type"] = "content_block_stop";
      stop["index"] = 0;
      emit(stream_event(std::move(stop)));
      json::object delta;
      delta["stop_reason"] = "end_turn";
      delta["stop_sequence"] = nullptr;
      json::object usage;
      usage["output_tokens"] = all.size();
      json::object message_delta;
      message_delta["type"] = "message_delta";
      message_delta["delta"] = std::move(delta);
      message_delta["usage"] = std::move(usage);
      emit(stream_event(std::move(message_delta)));
      json::object message_stop;
      message_stop["type"] = "message_stop";
      emit(stream_event(std::move(message_stop)));
    }
    return true;
  }

  // Before piece `i`: holds there, when asked to, until the hold file is
  // removed. True when an interrupt came meanwhile.
  bool held_before(std::size_t i) {
    if (!s_.partial || !s_.hold_at || !s_.hold_file || i != *s_.hold_at) return false;
    mark_file(*s_.hold_file, std::to_string(i));
    std::error_code ec;
    while (std::filesystem::exists(*s_.hold_file, ec)) {
      if (interrupted_within(10)) return true;
    }
    return false;
  }

  // Handles what stdin brings for `ms` milliseconds (at least what it holds
  // now): control requests are answered, user lines are put aside for after
  // the turn. True as soon as one was an interrupt.
  bool interrupted_within(std::uint64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (std::optional<std::string> line = take_line()) {
        std::error_code ec;
        const json::value v = json::parse(*line, ec);
        if (ec || !v.is_object()) {
          std::fprintf(stderr, "fake_claude: ignoring a stdin line that is not a JSON object\n");
          continue;
        }
        const std::string_view type = str(v.get_object(), "type");
        if (type == "control_request") {
          if (control_request(v.get_object())) return true;
        } else if (type == "control_response") {
          std::fprintf(stderr, "fake_claude: control_response for no waiting request\n");
        } else {
          held_.push_back(*line);
        }
      }
      // rounded up: a wait cut to whole milliseconds would end the pace early
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (eof_) {
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
        return false;
      }
      if (!fill(static_cast<int>(std::max<std::int64_t>(left, 0))) && left <= 0) return false;
    }
  }

  void maybe_end() const {
    if (!s_.exit_after || turns_ < *s_.exit_after) return;
    if (s_.kill_signal) {
      ::signal(*s_.kill_signal, SIG_DFL);
      ::kill(::getpid(), *s_.kill_signal);
      for (;;) ::pause();  // a stopping signal leaves us here
    }
    std::exit(s_.exit_code);
  }

  Settings s_;
  Transcript transcript_;
  int record_fd_ = -1;
  std::string in_;            // bytes read and not yet cut into lines
  std::size_t scanned_ = 0;   // bytes of in_ known to hold no line end
  bool eof_ = false;          // stdin has ended; in_ holds what is left of it
  std::deque<std::string> held_;
  std::uint64_t turns_ = 0;
  std::uint64_t bridges_ = 0;
  json::array denials_;  // the tool uses refused in this turn, as the result lists them
  bool init_sent_ = false;
  std::string model_ = "claude-sonnet-4-5-20250929";
  std::optional<McpServer> mcp_;  // from --mcp-config
};

// Runs `sleep 600` with our standard streams and writes its pid to `path`.
void start_grandchild(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  mark_file(path, std::to_string(pid));
}

bool has_pair(const std::vector<std::string_view>& args, std::string_view flag, std::string_view value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size() && args[i + 1] == value) return true;
    if (args[i].size() == flag.size() + 1 + value.size() && args[i].starts_with(flag) && args[i][flag.size()] == '=' &&
        args[i].ends_with(value))
      return true;
  }
  return false;
}

bool has(const std::vector<std::string_view>& args, std::string_view flag) {
  for (const std::string_view a : args) {
    if (a == flag) return true;
  }
  return false;
}

// FAKE_CLAUDE_CALLS: this start's directory and arguments, appended in one write.
void record_call(const std::vector<std::string_view>& args) {
  const auto path = env("FAKE_CLAUDE_CALLS");
  if (!path) return;
  std::string line = std::filesystem::current_path().string() + "\t";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  line += '\n';
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "fake_claude: cannot append to FAKE_CLAUDE_CALLS %s\n", path->c_str());
  }
  if (fd >= 0) ::close(fd);
}

// The keys of print mode's `/config` listing, in Claude Code's format.
constexpr std::array<std::string_view, 6> kConfigKeys = {
    "autoCompact=true|false",
    "editor=normal|vim",
    "language=<value>",
    "model=default|sonnet|opus|haiku",
    "switchModelsOnFlag=Switch automatically|Ask each time",
    "theme=auto|dark|light",
};

int print_config_keys() {
  if (const auto ms = env_number("FAKE_CLAUDE_CONFIG_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  const auto count = std::min<std::uint64_t>(env_number("FAKE_CLAUDE_CONFIG_KEYS").value_or(kConfigKeys.size()),
                                             kConfigKeys.size());
  std::string text = "Usage: /config key=value [key=value ...]\n";
  for (std::size_t i = 0; i < count; ++i) text += "  " + std::string(kConfigKeys[i]) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

// fake_claude_auth.cpp
int fake_claude_auth(const std::vector<std::string_view>& args);

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const auto path = env("FAKE_CLAUDE_ARGV")) write_argv_file(*path, args);
  record_call(args);
  if (!args.empty() && args[0] == "auth") return fake_claude_auth(args);
  if (has(args, "--version") || has(args, "-v")) {
    std::printf("%.*s (Claude Code)\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (has_pair(args, "-p", "/config")) return print_config_keys();
  if (has_pair(args, "--input-format", "stream-json") && !has_pair(args, "--output-format", "stream-json")) {
    std::fprintf(stderr, "Error: --input-format=stream-json requires output-format=stream-json.\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (env_flag("FAKE_CLAUDE_IGNORE_SIGINT")) ::signal(SIGINT, SIG_IGN);

  Settings s;
  std::optional<std::string> resumed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--resume" && i + 1 < args.size()) resumed = std::string(args[i + 1]);
    if (args[i].starts_with("--resume=")) resumed = std::string(args[i].substr(9));
  }
  s.session_id = env("FAKE_CLAUDE_SESSION_ID").value_or(resumed.value_or(uuid4()));
  if (const auto path = env("FAKE_CLAUDE_GRANDCHILD")) start_grandchild(*path);
  if (const auto kind = env("FAKE_CLAUDE_FLOOD_KIND")) {
    if (*kind != "stream_event" && *kind != "assistant") {
      std::fprintf(stderr, "fake_claude: FAKE_CLAUDE_FLOOD_KIND is neither stream_event nor assistant\n");
      return 2;
    }
    s.flood_assistant = *kind == "assistant";
  }
  if (const auto records = env_number("FAKE_CLAUDE_FLOOD")) {
    write_flood(*records, env_number("FAKE_CLAUDE_FLOOD_BYTES").value_or(1024), s.session_id, s.flood_assistant);
    return 0;
  }
  if (env_flag("FAKE_CLAUDE_NO_READ")) {
    for (;;) ::pause();
  }
  s.record = env("FAKE_CLAUDE_RECORD");
  s.reply = env("FAKE_CLAUDE_REPLY");
  s.rc_auto = env_flag("FAKE_CLAUDE_RC_AUTO");
  if (const auto servers = env("FAKE_CLAUDE_MCP_SERVERS")) s.mcp_servers = parse_mcp_servers(*servers);
  s.permission = env_flag("FAKE_CLAUDE_PERMISSION");
  s.permission_word = env("FAKE_CLAUDE_PERMISSION_WORD");
  if (const auto command = env("FAKE_CLAUDE_PERMISSION_COMMAND")) s.permission_command = *command;
  s.prompt_mark = env("FAKE_CLAUDE_PROMPT_MARK");
  s.tool_hold = env("FAKE_CLAUDE_TOOL_HOLD");
  if (const auto command = env("FAKE_CLAUDE_TOOL_COMMAND")) s.tool_command = *command;
  s.rate_limit = env_number("FAKE_CLAUDE_RATE_LIMIT");
  s.oversize = env_number("FAKE_CLAUDE_OVERSIZE");
  s.crlf = env_flag("FAKE_CLAUDE_CRLF");
  s.blank = env_flag("FAKE_CLAUDE_BLANK");
  s.unparsable = env_flag("FAKE_CLAUDE_UNPARSABLE");
  s.stderr_lines = env_number("FAKE_CLAUDE_STDERR").value_or(0);
  s.exit_after = env_number("FAKE_CLAUDE_EXIT_AFTER");
  s.exit_code = static_cast<int>(env_number("FAKE_CLAUDE_EXIT_CODE").value_or(0));
  if (const auto sig = env_number("FAKE_CLAUDE_KILL_SIGNAL")) s.kill_signal = static_cast<int>(*sig);
  s.ignore_eof = env_flag("FAKE_CLAUDE_IGNORE_EOF");
  s.replay = has(args, "--replay-user-messages");
  s.turn_flood = env_number("FAKE_CLAUDE_TURN_FLOOD").value_or(0);
  s.flood_bytes = env_number("FAKE_CLAUDE_FLOOD_BYTES").value_or(1024);
  s.stream_ms = env_number("FAKE_CLAUDE_STREAM_MS");
  s.stream_chunk = env_number("FAKE_CLAUDE_STREAM_CHUNK").value_or(3);
  s.interrupt_tail = env_number("FAKE_CLAUDE_INTERRUPT_TAIL").value_or(0);
  s.hold_at = env_number("FAKE_CLAUDE_HOLD_AT");
  s.hold_file = env("FAKE_CLAUDE_HOLD_FILE");
  s.partial = has(args, "--include-partial-messages");
  s.home = env("HOME");
  if (const auto entrypoint = env("CLAUDE_CODE_ENTRYPOINT")) s.entrypoint = *entrypoint;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mcp-config" && i + 1 < args.size()) s.mcp_config = std::string(args[i + 1]);
    if (args[i].starts_with("--mcp-config=")) s.mcp_config = std::string(args[i].substr(13));
  }
  return Fake(std::move(s)).run();
}
