#include "engine/child/stdout_pump.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <simdjson.h>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/line.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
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
  ForwardOnly() : ready_(parser_.allocate(line::kReadChunk, json::kMaxDepth) == simdjson::SUCCESS) {}

  struct Parsed {
    std::shared_ptr<const json::Value> record;  // its type and session id; null: does not parse
    std::shared_ptr<const std::string> raw;
  };

  // None when `text` (all or part of `line`) is not such a record (the caller
  // reads it in full). When it is all of `line`, the line's storage becomes
  // the forwarded text.
  std::optional<Parsed> read(std::string& line, std::string_view text) {
    constexpr std::string_view kMarker = "\"stream_event\"";
    if (!ready_ || text.substr(0, 64).find(kMarker) == std::string_view::npos) return std::nullopt;
    simdjson::dom::element doc;
    const bool whole = text.data() == line.data() && text.size() == line.size();
    // The line reader leaves room for the parser's padding: no copy then.
    const bool padded = whole && line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING;
    if (parser_.parse(text.data(), text.size(), !padded).get(doc) != simdjson::SUCCESS) return Parsed{};
    simdjson::dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return Parsed{};
    std::string_view type;
    if (object["type"].get_string().get(type) != simdjson::SUCCESS || type != "stream_event") return std::nullopt;
    // What the record handling reads of such a record: its type and its
    // session id. Everything else stays in the forwarded text.
    json::Object shallow(2);
    shallow.emplace("type", boost::json::string_view(type.data(), type.size()));
    std::string_view session;
    if (object["session_id"].get_string().get(session) == simdjson::SUCCESS) {
      shallow.emplace("session_id", boost::json::string_view(session.data(), session.size()));
    }
    auto raw = whole ? std::make_shared<const std::string>(std::move(line)) : std::make_shared<const std::string>(text);
    return Parsed{std::make_shared<const json::Value>(std::move(shallow)), std::move(raw)};
  }

 private:
  simdjson::dom::parser parser_;  // reused: its buffers grow to the longest record seen
  bool ready_;
};

asio::awaitable<void> stdout_pump(asio::posix::stream_descriptor pipe, wire::claude::RecordContext ctx,
                                  std::size_t cap, RecordFn on_record, TaskEnd end) {
  (void)end;
  const std::string agent = enginelog::value(ctx.agent_id);
  std::uint64_t unparsed = 0;
  try {
    line::LineReader reader(cap);
    ForwardOnly forward_only;
    // The records of one read are published as one burst: their subscribers
    // are woken once, after the last of them, not once per record.
    std::optional<runtime::WakeBatch> burst;
    for (;;) {
      if (!reader.line_buffered()) burst.reset();  // the read below may suspend
      line::ReadOutcome outcome = co_await line::read_line(reader, pipe);
      if (!burst) burst.emplace();
      if (line::Line* rec = std::get_if<line::Line>(&outcome)) {
        const std::string_view trimmed = line::trim_space(rec->text);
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
        if (!record) {
          ++unparsed;
          enginelog::debug("child_unparsed_line",
                           fmt::format("agent={} len={} total={}", agent, line_len, unparsed));
          emit(*ctx.state.events, protocol::UnparsedLine{line_len});
          continue;
        }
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
  RecordFn on_record = args.on_record ? std::move(args.on_record) : RecordFn(&wire::claude::apply_record);
  asio::posix::stream_descriptor pipe(io, args.pipe.release());
  return start_task(io, std::move(at_end), [&](TaskEnd end) {
    return stdout_pump(std::move(pipe), std::move(args.ctx), args.record_cap, std::move(on_record), std::move(end));
  });
}

}  // namespace child
