#include "engine/child/stdout_pump.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <simdjson.h>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/line.hpp"
#include "engine/child/relay_pool.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/seam.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/clock.hpp"
#include "kit/io_error.hpp"
#include "runtime/wake.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// The record as a JSON object, or null when it is not one (or does not parse).
std::shared_ptr<const json::Value> parse_object(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  if (!read || read->kind() != json::Kind::object) return nullptr;
  // One block holds the whole record (its text, members and nested values),
  // allocated once and freed with the last holder of the record.
  auto value = json::to_value_in(*read, boost::json::make_shared_resource<boost::json::monotonic_resource>(
                                         text.size() * 2 + 512));
  if (!value) return nullptr;
  return std::make_shared<const json::Value>(std::move(*value));
}

// Claude Code's streaming deltas are most of its output by volume and the
// engine reads nothing inside them: such a record is validated and read at its
// top level only, and reaches the subscribers as its own text, never rebuilt.
static_assert(line::kParsePadding >= simdjson::SIMDJSON_PADDING);

class ForwardOnly {
 public:
  // Without its buffers (out of memory) every record takes the full path.
  explicit ForwardOnly(relay::Store* store)
      : ready_(parser_.allocate(line::kReadChunk, json::kMaxDepth) == simdjson::SUCCESS), store_(store) {}

  struct Parsed {
    std::shared_ptr<const json::Value> record;  // its type and session id
    std::shared_ptr<const std::string> raw;
  };

  // None when `text` (all or part of `line`) is not such a record, or when
  // the parser refuses it (the full read then decides, by the system's own
  // rules). When it is all of `line`, the line's storage becomes the
  // forwarded text.
  std::optional<Parsed> read(std::string& line, std::string_view text) {
    if (!ready_ || !may_be_stream_event(text)) return std::nullopt;
    simdjson::dom::element doc;
    const bool whole = text.data() == line.data() && text.size() == line.size();
    // The line reader leaves room for the parser's padding: no copy then.
    const bool padded = whole && line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING;
    if (parser_.parse(text.data(), text.size(), !padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    // One pass over the top level; a repeated key counts with its last value,
    // as in the full read.
    simdjson::dom::element type_value;
    simdjson::dom::element session_value;
    bool has_type = false;
    bool has_session = false;
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == "type") {
        type_value = member.value;
        has_type = true;
      } else if (member.key == "session_id") {
        session_value = member.value;
        has_session = true;
      }
    }
    std::string_view type;
    if (!has_type || type_value.get_string().get(type) != simdjson::SUCCESS || type != "stream_event") {
      return std::nullopt;
    }
    std::optional<std::string_view> session;
    std::string_view text_value;
    if (has_session && session_value.get_string().get(text_value) == simdjson::SUCCESS) session = text_value;
    // The value read of a delta is the same for every delta of a session:
    // kept once by the store, keyed by the session id.
    key_.assign(session ? "s" : "-");
    if (session) key_.append(*session);
    const json::Value* value = store_->find(key_);
    if (value == nullptr) value = store_->keep(key_, shallow(session));
    // The text and the value read of it are held through one holder.
    std::shared_ptr<relay::Relayed> holder = relay::relay(store_, line, text);
    if (value == nullptr) value = &holder->own.emplace(shallow(session));
    return Parsed{std::shared_ptr<const json::Value>(holder, value),
                  std::shared_ptr<const std::string>(holder, &holder->text)};
  }

 private:
  static bool may_be_stream_event(std::string_view text) {
    constexpr std::string_view kLead = R"({"type":"stream_event")";  // how Claude Code writes them
    constexpr std::string_view kMarker = "\"stream_event\"";
    return text.starts_with(kLead) || text.substr(0, 64).find(kMarker) != std::string_view::npos;
  }

  // What the record handling reads of a delta with `session` (none: without a session id).
  static json::Value shallow(std::optional<std::string_view> session) {
    json::Object object(2);
    object.emplace("type", "stream_event");
    if (session) object.emplace("session_id", boost::json::string_view(session->data(), session->size()));
    return json::Value(std::move(object));
  }

  simdjson::dom::parser parser_;  // reused: its buffers grow to the longest record seen
  bool ready_;
  relay::Store* store_;  // the pump's
  std::string key_;      // the key of the value being looked up
};

asio::awaitable<void> stdout_pump(asio::posix::stream_descriptor pipe, wire::claude::RecordContext ctx,
                                  std::size_t cap, RecordFn on_record, TaskEnd end) {
  (void)end;
  const std::string agent = enginelog::value(ctx.agent_id);
  std::uint64_t unparsed = 0;
  try {
    // Declared first: what is made from its pools goes before it.
    relay::PumpStore store;
    line::LineReader reader(cap);
    reader.use_stock(store.get()->texts);
    ForwardOnly forward_only(store.get());
    // The record handling publishes through the store's pools, on this task only.
    ctx.pool = store.get();
    // The records of one read (of a few, while the child writes faster than
    // they are read) are published as one burst: their subscribers are woken
    // once, after the last of them, not once per record.
    std::optional<runtime::WakeBatch> burst;
    std::size_t burst_lines = 0;
    // Read on without waiting (LineReader::read_now) from a non-blocking pipe.
    boost::system::error_code unblocked;
    pipe.non_blocking(true, unblocked);
    const int fd = unblocked ? -1 : pipe.native_handle();
    for (;;) {
      // The records already read are taken without a read (and without a
      // suspension, so the burst goes on), and so are those a read made now gives.
      std::optional<line::ReadOutcome> next = reader.next_buffered();
      if (!next && fd >= 0 && burst_lines < line::kBurstLines && reader.read_now(fd)) {
        next = reader.next_buffered();
        ctx.read_ms = 0;
      }
      if (!next) {
        burst.reset();  // the read below may suspend
        line::ReadOutcome read = co_await line::read_line(reader, pipe);
        next.emplace(std::move(read));
        burst.emplace();
        burst_lines = 0;
        ctx.read_ms = 0;
      }
      ++burst_lines;
      line::ReadOutcome& outcome = *next;
      if (line::Line* rec = std::get_if<line::Line>(&outcome)) {
        // A record that starts and ends with a brace (as Claude Code writes them) has nothing to trim.
        const std::string_view text = rec->text;
        const std::string_view trimmed =
            text.size() >= 2 && text.front() == '{' && text.back() == '}' ? text : line::trim_space(text);
        if (trimmed.empty()) continue;
        std::shared_ptr<const json::Value> record;
        std::shared_ptr<const std::string> raw;
        const std::uint64_t line_len = rec->text.size();
        if (auto fast = forward_only.read(rec->text, trimmed)) {
          record = std::move(fast->record);
          raw = std::move(fast->raw);
        } else {
          record = parse_object(trimmed);
        }
        // What was read keeps copies of what it needs (a forwarded text took the storage).
        reader.stock()->give(std::move(rec->text));
        if (!record) {
          ++unparsed;
          enginelog::debug("child_unparsed_line",
                           fmt::format("agent={} len={} total={}", agent, line_len, unparsed));
          emit(*ctx.state.events, protocol::UnparsedLine{line_len});
          continue;
        }
        if (ctx.read_ms == 0) ctx.read_ms = kit::now_ms();
        try {
          on_record(ctx, std::move(record), std::move(raw));
        } catch (const std::exception& e) {
          // A failure inside the record handling never ends the pump.
          enginelog::warn("child_record_failed", fmt::format("agent={} err={}", agent, enginelog::value(e.what())));
        }
      } else if (const line::Oversize* big = std::get_if<line::Oversize>(&outcome)) {
        enginelog::warn("child_oversize_record",
                        fmt::format("agent={} stream=stdout len={} cap={}", agent, big->len, cap));
        emit(*ctx.state.events,
             protocol::Error{"oversizeRecord", fmt::format("an output record of more than {} bytes was dropped", cap),
                             std::nullopt, std::nullopt});
      } else if (const line::Error* err = std::get_if<line::Error>(&outcome)) {
        enginelog::warn("child_stdout_read",
                        fmt::format("agent={} err={}", agent,
                                    kit::kind_description(kit::kind_of_errno(err->ec.value()))));
        break;
      } else {
        enginelog::debug("child_stdout_eof", fmt::format("agent={} unparsed_total={}", agent, unparsed));
        break;
      }
    }
  } catch (const std::exception&) {
    // Cancelled at the read (the exit watcher's drain deadline, or shutdown).
  }
}

}  // namespace

TaskHandle start_stdout_pump(asio::io_context& io, StdoutPumpArgs args) {
  ChildState state = args.ctx.state;
  state.open_pumps->fetch_add(1);
  auto at_end = [open_pumps = state.open_pumps, notify = state.pump_notify] {
    open_pumps->fetch_sub(1);
    notify->set(notify->get() + 1);
  };
  asio::posix::stream_descriptor pipe(io, args.pipe.release());
  if (has_driver(args.driver)) {
    wire::seam::Seam seam{std::move(args.driver), std::move(state), std::move(args.ctx.agent_id)};
    return start_task(io, std::move(at_end), [&](TaskEnd end) {
      return wire::seam::stdout_pump(std::move(pipe), std::move(seam), args.record_cap, std::move(end));
    });
  }
  RecordFn on_record = args.on_record ? std::move(args.on_record) : RecordFn(&wire::claude::apply_record);
  return start_task(io, std::move(at_end), [&](TaskEnd end) {
    return stdout_pump(std::move(pipe), std::move(args.ctx), args.record_cap, std::move(on_record), std::move(end));
  });
}

}  // namespace child
