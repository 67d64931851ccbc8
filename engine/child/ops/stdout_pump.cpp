#include "engine/child/ops/stdout_pump.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/forward_only.hpp"
#include "engine/child/line.hpp"
#include "engine/child/ops/seam.hpp"
#include "engine/child/relay_pool.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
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
    const int fd = line::read_now_fd(pipe);
    for (;;) {
      // The records already read are taken without a read (and without a
      // suspension, so the burst goes on), and so are those a read made now gives.
      bool fresh = false;
      std::optional<line::ReadOutcome> next = reader.next_now(fd, burst_lines, fresh);
      if (fresh) ctx.read_ms = 0;
      if (!next) {
        wire::claude::publish_pending(ctx);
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
        const std::string_view trimmed = line::record_text(rec->text);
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
          wire::claude::publish_pending(ctx);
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
        wire::claude::publish_pending(ctx);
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
