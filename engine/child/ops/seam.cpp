#include "engine/child/ops/seam.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "engine/child/codex/dispatch.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/events.hpp"
#include "engine/child/line.hpp"
#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/relay_pool.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/clock.hpp"
#include "kit/io_error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/wake.hpp"

namespace wire::seam {

namespace {

namespace asio = boost::asio;

// The line as a JSON object, or null when it is not one (or does not parse).
std::shared_ptr<const json::Value> parse_object(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  if (!read || read->kind() != json::Kind::object) return nullptr;
  // One block holds the whole value, freed with its last holder.
  auto value = json::to_value_in(*read, boost::json::make_shared_resource<boost::json::monotonic_resource>(
                                         text.size() * 2 + 512));
  if (!value) return nullptr;
  return std::make_shared<const json::Value>(std::move(*value));
}

// The notifications codex_dispatch acts on (engine/child/codex/dispatch.cpp);
// it forwards every other notification as it came, and the pump relays those
// itself (keeping the agent message being written as child::codex_reply_step
// says, as the dispatch does). A method the dispatch comes to act on must be added here, or its
// lines never reach the dispatch.
constexpr std::array<std::string_view, 7> kCodexHandled = {
    "turn/started",
    "turn/completed",
    "error",
    "deprecationNotice",
    "serverRequest/resolved",
    "account/rateLimits/updated",
    "thread/tokenUsage/updated",
};

bool codex_forwards_only(std::string_view method) {
  return std::find(kCodexHandled.begin(), kCodexHandled.end(), method) == kCodexHandled.end();
}

static_assert(line::kParsePadding >= simdjson::SIMDJSON_PADDING);

// params.item.type of a notification simdjson parsed, when it is a string.
std::optional<std::string_view> item_type(const std::optional<simdjson::dom::object>& params) {
  if (!params) return std::nullopt;
  simdjson::dom::object item;
  if (params->at_key("item").get_object().get(item) != simdjson::SUCCESS) return std::nullopt;
  std::string_view type;
  if (item.at_key("type").get_string().get(type) != simdjson::SUCCESS) return std::nullopt;
  return type;
}

// Lines read at their top level are at most this long: the parser's buffers
// grow to the longest line it reads and never shrink, and a long line's parse
// is small beside its relay anyway. Longer lines are read whole.
constexpr std::size_t kTopLevelMaxLine = std::size_t{1} << 20;
// A top level with more members than this is read whole (the check for a
// repeated key compares every pair).
constexpr std::size_t kTopLevelMaxMembers = 16;

// One top-level scalar member as the full read gives it: non-negative
// integers unsigned, negative ones signed.
struct Scalar {
  enum class Kind : char { string = 's', uint = 'u', sint = 'i', real = 'd', yes = 't', no = 'f', null = 'n' };
  std::string_view key;
  Kind kind = Kind::null;
  std::string_view text{};
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;

  json::Value value() const {
    switch (kind) {
      case Kind::string:
        return json::Value(boost::json::string_view(text.data(), text.size()));
      case Kind::uint:
        return json::Value(uint);
      case Kind::sint:
        return json::Value(sint);
      case Kind::real:
        return json::Value(real);
      case Kind::yes:
        return json::Value(true);
      case Kind::no:
        return json::Value(false);
      case Kind::null:
        break;
    }
    return json::Value(nullptr);
  }

  // Appends an unambiguous description of the member to `out`.
  void describe(std::string& out) const {
    put_text(out, key);
    out.push_back(static_cast<char>(kind));
    switch (kind) {
      case Kind::string:
        put_text(out, text);
        return;
      case Kind::uint:
        put_bytes(out, uint);
        return;
      case Kind::sint:
        put_bytes(out, sint);
        return;
      case Kind::real:
        put_bytes(out, real);
        return;
      case Kind::yes:
      case Kind::no:
      case Kind::null:
        return;
    }
  }

 private:
  template <class T>
  static void put_bytes(std::string& out, T v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
  }
  static void put_text(std::string& out, std::string_view s) {
    put_bytes(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
  }
};

// The history reads still waiting, taken out of the driver state; the state
// no longer counts a deprecation notice as logged for them.
std::map<std::string, child::HistoryReadSender> take_thread_reads(child::CodexThread& thread) {
  return thread.state.with([](child::CodexState& state) {
    state.deprecation_logged = false;
    return std::exchange(state.thread_reads, {});
  });
}

// The history reads of a Muse child still waiting, taken out of the driver
// state, and whether the hand-shake was still starting then.
std::map<std::string, child::HistoryReadSender> take_session_reads(child::MuseSession& session, bool* starting) {
  return session.state.with([&](child::MuseState& state) {
    if (starting != nullptr) *starting = child::is_starting(state.phase);
    return std::exchange(state.session_reads, {});
  });
}

void oversize_record(const Seam& seam, std::size_t cap, std::uint64_t len) {
  enginelog::warn("child_oversize_record",
                  fmt::format("agent={} stream=stdout len={} cap={}", enginelog::value(seam.agent_id), len, cap));
  child::emit(*seam.state.events,
              protocol::Error{"oversizeRecord", fmt::format("an output record of more than {} bytes was dropped", cap),
                              std::nullopt, std::nullopt});
}

}  // namespace

bool forwards_only(const child::Driver& driver, std::string_view method) {
  return std::holds_alternative<child::Codex>(driver) && codex_forwards_only(method);
}

struct LineParser::Impl {
  explicit Impl(bool codex)
      : store(new child::relay::Store()),
        // Without its buffers (out of memory) every line is read whole.
        top_level(codex && parser.allocate(line::kReadChunk, json::kMaxDepth) == simdjson::SUCCESS) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { store->release_pump(); }

  // A notification the dispatch only forwards, read at its top level; none
  // when `text` is not one or simdjson refuses it.
  std::optional<LineValue> read_top_level(std::string& line, std::string_view text);
  // The holder of the relayed text (see child::relay::relay).
  std::shared_ptr<child::relay::Relayed> relay(std::string& line, std::string_view text) {
    return child::relay::relay(store, line, text);
  }

  // Cheap looks at the line's start that leave most other lines to one full read.
  static bool may_forward_only(std::string_view text) {
    constexpr std::string_view kLead = R"({"method":")";  // how Codex writes a notification
    if (text.starts_with(kLead)) {
      const std::size_t end = text.find('"', kLead.size());
      if (end == std::string_view::npos) return false;
      const std::string_view method = text.substr(kLead.size(), end - kLead.size());
      // With an escape in it, simdjson's reading of the method decides.
      return method.find('\\') != std::string_view::npos || codex_forwards_only(method);
    }
    // A reply or a server request (Codex writes the id first) is read whole.
    return !text.starts_with(R"({"id":)") && text.substr(0, 64).find(R"("method")") != std::string_view::npos;
  }

  simdjson::dom::parser parser;        // reused: its buffers grow to the longest line read
  child::relay::Store* store;          // one reference: the pump's
  bool top_level;                      // lines may be read at their top level
  std::vector<Scalar> scalars;         // the top-level scalars of the line being read
  std::vector<std::string_view> keys;  // its top-level keys
  std::string description;             // its scalars, described
};

std::optional<LineValue> LineParser::Impl::read_top_level(std::string& line, std::string_view text) {
  if (!top_level || text.size() > kTopLevelMaxLine || !may_forward_only(text)) return std::nullopt;
  const bool whole = text.data() == line.data() && text.size() == line.size();
  // The line reader leaves room for the parser's padding: no copy then.
  const bool padded = whole && line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size(), !padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  scalars.clear();
  keys.clear();
  std::optional<std::string_view> method;
  std::optional<simdjson::dom::object> params;
  for (const simdjson::dom::key_value_pair member : object) {
    // A repeated key: the full read gives it its first place and last value.
    if (keys.size() >= kTopLevelMaxMembers || std::find(keys.begin(), keys.end(), member.key) != keys.end()) {
      return std::nullopt;
    }
    keys.push_back(member.key);
    // A reply or a server request.
    if (member.key == "id") return std::nullopt;
    Scalar scalar{.key = member.key};
    switch (member.value.type()) {
      case simdjson::dom::element_type::OBJECT:
        if (member.key == "params") params = member.value.get_object().value_unsafe();
        continue;
      case simdjson::dom::element_type::ARRAY:
        continue;
      case simdjson::dom::element_type::STRING:
        scalar.kind = Scalar::Kind::string;
        scalar.text = member.value.get_string().value_unsafe();
        break;
      case simdjson::dom::element_type::INT64: {
        const std::int64_t n = member.value.get_int64().value_unsafe();
        // simdjson reads "-0" as the integer 0, the full read as a floating-point -0.
        if (n == 0) return std::nullopt;
        if (n > 0) {
          scalar.kind = Scalar::Kind::uint;
          scalar.uint = static_cast<std::uint64_t>(n);
        } else {
          scalar.kind = Scalar::Kind::sint;
          scalar.sint = n;
        }
        break;
      }
      case simdjson::dom::element_type::UINT64:
        scalar.kind = Scalar::Kind::uint;
        scalar.uint = member.value.get_uint64().value_unsafe();
        break;
      case simdjson::dom::element_type::DOUBLE:
        scalar.kind = Scalar::Kind::real;
        scalar.real = member.value.get_double().value_unsafe();
        break;
      case simdjson::dom::element_type::BOOL:
        scalar.kind = member.value.get_bool().value_unsafe() ? Scalar::Kind::yes : Scalar::Kind::no;
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        scalar.kind = Scalar::Kind::null;
        break;
    }
    if (member.key == "method") {
      if (scalar.kind != Scalar::Kind::string) return std::nullopt;
      method = scalar.text;
    } else if (member.key == "type" && scalar.kind == Scalar::Kind::string && scalar.text == "control_request") {
      // A subscriber looks inside such a record's "request".
      return std::nullopt;
    }
    scalars.push_back(scalar);
  }
  if (!method || !codex_forwards_only(*method)) return std::nullopt;
  const child::ReplyStep reply_step = child::codex_reply_step(*method, item_type(params));

  description.clear();
  for (const Scalar& scalar : scalars) scalar.describe(description);
  const json::Value* value = store->find(description);
  const auto build = [&] {
    json::Object members(scalars.size());
    for (const Scalar& scalar : scalars) {
      members.emplace(boost::json::string_view(scalar.key.data(), scalar.key.size()), scalar.value());
    }
    return json::Value(std::move(members));
  };
  if (value == nullptr) value = store->keep(description, build());
  // The text and the value read of it are held through one holder.
  std::shared_ptr<child::relay::Relayed> holder = relay(line, text);
  if (value == nullptr) value = &holder->own.emplace(build());
  return LineValue{std::shared_ptr<const json::Value>(holder, value),
                   std::shared_ptr<const std::string>(holder, &holder->text), true, reply_step};
}

LineParser::LineParser(const child::Driver& driver)
    : impl_(std::make_unique<Impl>(std::holds_alternative<child::Codex>(driver))) {}

LineParser::~LineParser() = default;

std::shared_ptr<line::TextStock> LineParser::stock() const { return impl_->store->texts; }

child::EventPtr LineParser::publication(protocol::ServerMsg msg) {
  return child::relay::publication(impl_->store, std::move(msg));
}

LineValue LineParser::read(std::string& line, std::string_view text) {
  if (std::optional<LineValue> top = impl_->read_top_level(line, text)) return std::move(*top);
  std::shared_ptr<const json::Value> value = parse_object(text);
  if (!value) return LineValue{};
  std::shared_ptr<child::relay::Relayed> holder = impl_->relay(line, text);
  return LineValue{std::move(value), std::shared_ptr<const std::string>(holder, &holder->text)};
}

namespace {

// dispatch() without the output clock.
void to_driver(const Seam& seam, std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw) {
  if (const auto* codex = std::get_if<child::Codex>(&seam.driver)) {
    child::codex_dispatch(*codex->thread, seam.state.pending_requests, std::move(value), std::move(raw));
    return;
  }
  if (const auto* muse = std::get_if<child::Muse>(&seam.driver)) {
    if (enginelog::debug_enabled()) {
      const json::Object* object = value->if_object();
      if (object == nullptr || !object->contains("jsonrpc")) {
        enginelog::debug("muse_frame_unversioned", fmt::format("agent={}", enginelog::value(seam.agent_id)));
      }
    }
    child::muse_dispatch(*muse->session, std::move(value), false, std::move(raw));
  }
}

}  // namespace

void dispatch(const Seam& seam, std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw) {
  seam.state.last_output_ms->store(kit::now_ms());
  to_driver(seam, std::move(value), std::move(raw));
}

void oversize(const Seam& seam, std::size_t cap, std::uint64_t len) {
  if (const auto* codex = std::get_if<child::Codex>(&seam.driver)) {
    std::map<std::string, child::HistoryReadSender> reads = take_thread_reads(*codex->thread);
    if (!reads.empty()) {
      enginelog::warn("codex_hydrate_oversize",
                      fmt::format("agent={} cap={} len={}", enginelog::value(seam.agent_id), cap, len));
      for (auto& [id, sender] : reads) sender.set(child::HistoryReadOutcome{child::HistoryTooLarge{}});
      return;
    }
  }
  if (const auto* muse = std::get_if<child::Muse>(&seam.driver)) {
    std::map<std::string, child::HistoryReadSender> reads = take_session_reads(*muse->session, nullptr);
    if (!reads.empty()) {
      enginelog::warn("muse_hydrate_oversize",
                      fmt::format("agent={} cap={} len={}", enginelog::value(seam.agent_id), cap, len));
      for (auto& [id, sender] : reads) sender.set(child::HistoryReadOutcome{child::HistoryTooLarge{}});
      return;
    }
  }
  oversize_record(seam, cap, len);
}

void end_of_output(const Seam& seam) {
  if (const auto* codex = std::get_if<child::Codex>(&seam.driver)) {
    child::CodexThread& thread = *codex->thread;
    const bool starting =
        thread.state.with([](const child::CodexState& state) { return state.phase == child::CodexPhase::Starting; });
    // codex_fail decides again under the driver lock: the start deadline may
    // have failed the hand-shake meanwhile.
    if (starting) child::codex_fail(thread, "codexHandshakeFailed", "codex app-server exited during the handshake");
    // Dropped outside the driver lock: each waiting read sees its channel close.
    std::map<std::string, child::HistoryReadSender> reads = take_thread_reads(thread);
    reads.clear();
  }
  if (const auto* muse = std::get_if<child::Muse>(&seam.driver)) {
    bool starting = false;
    // Dropped outside the driver lock: each waiting read sees its channel close.
    std::map<std::string, child::HistoryReadSender> reads = take_session_reads(*muse->session, &starting);
    reads.clear();
    // muse_handshake_failed decides again under the driver lock: the start
    // deadline or a session reply may have settled the hand-shake meanwhile.
    if (starting) {
      child::muse_handshake_failed(*muse->session, "museHandshakeFailed", "muse serve exited during the handshake");
    }
  }
}

asio::awaitable<void> stdout_pump(asio::posix::stream_descriptor pipe, Seam seam, std::size_t cap,
                                  child::TaskEnd end) {
  (void)end;
  const std::string agent = enginelog::value(seam.agent_id);
  std::uint64_t unparsed = 0;
  bool eof = false;
  try {
    line::LineReader reader(cap);
    LineParser parser(seam.driver);
    reader.use_stock(parser.stock());
    // The values of one read (of a few, while the child writes faster than
    // they are read) are published as one burst: their subscribers are woken
    // once, after the last of them.
    std::optional<runtime::WakeBatch> burst;
    std::size_t burst_lines = 0;
    // Read on without waiting (LineReader::read_now) from a non-blocking pipe.
    const int fd = line::read_now_fd(pipe);
    // The output clock is stamped once per read, by its first object: the
    // lines of one read came at the same time (and the clock costs a call).
    bool stamped = false;
    for (;;) {
      bool fresh = false;
      std::optional<line::ReadOutcome> next = reader.next_now(fd, burst_lines, fresh);
      if (fresh) stamped = false;
      if (!next) {
        burst.reset();  // the read below may suspend
        line::ReadOutcome read = co_await line::read_line(reader, pipe);
        next.emplace(std::move(read));
        burst.emplace();
        burst_lines = 0;
        stamped = false;
      }
      ++burst_lines;
      line::ReadOutcome& outcome = *next;
      if (line::Line* rec = std::get_if<line::Line>(&outcome)) {
        const std::string_view trimmed = line::record_text(rec->text);
        if (trimmed.empty()) continue;
        const std::uint64_t line_len = rec->text.size();
        LineValue read = parser.read(rec->text, trimmed);
        // What was read keeps copies of what it needs (a relayed text took the storage).
        reader.stock()->give(std::move(rec->text));
        if (!read.value) {
          ++unparsed;
          if (enginelog::debug_enabled()) {
            enginelog::debug("child_unparsed_line", fmt::format("agent={} len={} total={}", agent, line_len, unparsed));
          }
          child::emit(*seam.state.events, protocol::UnparsedLine{line_len});
          continue;
        }
        if (!stamped) {
          seam.state.last_output_ms->store(kit::now_ms());
          stamped = true;
        }
        try {
          if (read.forward_only) {
            // What the dispatch would do with it: publish it as it came, as an
            // `event`, kept as the reply being written when it is part of it.
            const auto& codex = std::get<child::Codex>(seam.driver);
            child::codex_end_network_wait(*codex.thread);
            child::codex_publish_reply(*codex.thread, read.reply_step,
                                       parser.publication(protocol::Event{std::move(read.value), std::move(read.raw)}));
            continue;
          }
          if (const auto* muse = std::get_if<child::Muse>(&seam.driver);
              muse != nullptr && child::muse_reads_files(*muse->session, *read.value)) {
            // Its handling reads the session journal: on the blocking pool,
            // awaited, so the child's output stays in order.
            burst.reset();
            auto job = [&seam, value = std::move(read.value), raw = std::move(read.raw)]() mutable {
              try {
                to_driver(seam, std::move(value), std::move(raw));
              } catch (const std::exception& e) {
                enginelog::warn("child_record_failed",
                                fmt::format("agent={} err={}", enginelog::value(seam.agent_id),
                                            enginelog::value(e.what())));
              }
            };
            co_await runtime::blocking(std::move(job));
            burst.emplace();
            continue;
          }
          to_driver(seam, std::move(read.value), std::move(read.raw));
        } catch (const std::exception& e) {
          // A failure inside the driver never ends the pump.
          enginelog::warn("child_record_failed", fmt::format("agent={} err={}", agent, enginelog::value(e.what())));
        }
      } else if (const line::Oversize* big = std::get_if<line::Oversize>(&outcome)) {
        oversize(seam, cap, big->len);
      } else if (const line::Error* err = std::get_if<line::Error>(&outcome)) {
        enginelog::warn("child_stdout_read",
                        fmt::format("agent={} err={}", agent,
                                    kit::kind_description(kit::kind_of_errno(err->ec.value()))));
        break;
      } else {
        eof = true;
        break;
      }
    }
  } catch (const std::exception&) {
    // Cancelled at the read (the exit watcher's drain deadline): the output
    // is as good as ended.
  }
  end_of_output(seam);
  if (eof && enginelog::debug_enabled()) {
    enginelog::debug("child_stdout_eof", fmt::format("agent={} unparsed_total={}", agent, unparsed));
  }
}

}  // namespace wire::seam
