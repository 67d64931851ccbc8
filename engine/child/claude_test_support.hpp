// A Claude Code child's slots without a process: records are fed to the record
// handling directly, and what it wrote to stdin, published and logged is read back.
#pragma once

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/claude.hpp"
#include "engine/child/handle.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace claude_testing {

inline std::shared_ptr<const json::Value> record(std::string_view text) {
  return std::make_shared<const json::Value>(boost::json::parse(text));
}

class Child {
 public:
  static constexpr std::uint32_t kPid = 4242;

  Child() : events_(state.events->subscribe()) {
    ctx.state = state;
    ctx.agent_id = "agent-1";
    ctx.pid = kPid;
    ctx.init_request_id = "vantory-init-4242";
    ctx.rc_request_id = "vantory-rc-4242";
    debug_was_ = enginelog::debug_enabled();
    enginelog::set_debug_enabled(true);
  }
  ~Child() { enginelog::set_debug_enabled(debug_was_); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Hands one record to the record handling and returns it.
  std::shared_ptr<const json::Value> feed(std::string_view text) {
    auto r = record(text);
    wire::claude::apply_record(ctx, r);
    return r;
  }

  // The lines written to the child's stdin since the last call.
  std::vector<std::string> stdin_lines() {
    std::vector<std::string> out;
    while (auto line = state.stdin_queue.channel->try_recv()) out.push_back(std::move(*line));
    return out;
  }

  // The messages published since the last call.
  std::vector<protocol::ServerMsg> published() {
    std::vector<protocol::ServerMsg> out;
    for (;;) {
      auto got = events_.try_recv();
      auto* event = std::get_if<child::EventPtr>(&got);
      if (event == nullptr) break;
      out.push_back((*event)->msg);
    }
    return out;
  }

  // The payloads of the `event` messages published since the last call.
  std::vector<std::shared_ptr<const json::Value>> forwarded() {
    std::vector<std::shared_ptr<const json::Value>> out;
    for (const auto& msg : published()) {
      if (const auto* e = std::get_if<protocol::Event>(&msg)) out.push_back(e->payload);
    }
    return out;
  }

  // The log lines since the last call, from their level on.
  std::vector<std::string> logs() {
    std::vector<std::string> out = log_.events();
    log_.take();
    return out;
  }

  child::ChildState state = child::ChildState::make(child::ChildConfig{});
  wire::claude::RecordContext ctx{};

 private:
  testing_support::LogCapture log_;
  child::EventReceiver events_;
  bool debug_was_ = false;
};

}  // namespace claude_testing
