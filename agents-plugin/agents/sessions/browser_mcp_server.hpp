// The application's loopback browser MCP server as the launch sees it:
// whether its listener runs (starting it when it can), and the table of the
// bearer token each agent's program will present. The server itself belongs
// to the browser tools; until it is there the launch gets `NoBrowserMcpServer`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace gui {

class BrowserMcpServer {
 public:
  virtual ~BrowserMcpServer() = default;
  // True when the listener runs on its port (3028).
  virtual bool ensure_listener(std::string_view agent_id) = 0;
  // The token a launch registered for the agent, or none (the agent was
  // launched without one).
  virtual void record_token(std::string_view agent_id, std::optional<std::string> token) = 0;
};

// No server: the listener is never up and tokens are dropped.
class NoBrowserMcpServer final : public BrowserMcpServer {
 public:
  bool ensure_listener(std::string_view) override { return false; }
  void record_token(std::string_view, std::optional<std::string>) override {}
};

// A server of tests: the listener is up as `up` says, tokens are kept.
class TestBrowserMcpServer final : public BrowserMcpServer {
 public:
  explicit TestBrowserMcpServer(bool up) : up_(up) {}
  bool ensure_listener(std::string_view) override { return up_; }
  void record_token(std::string_view agent_id, std::optional<std::string> token) override {
    std::lock_guard lock(mutex_);
    if (token) {
      tokens_[std::string(agent_id)] = std::move(*token);
      without_.erase(std::string(agent_id));
    } else {
      tokens_.erase(std::string(agent_id));
      without_.insert(std::string(agent_id));
    }
  }
  std::optional<std::string> token_for(std::string_view agent_id) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(std::string(agent_id));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  bool launched_without(std::string_view agent_id) const {
    std::lock_guard lock(mutex_);
    return without_.contains(std::string(agent_id));
  }

 private:
  const bool up_;
  mutable std::mutex mutex_;  // a leaf; guards tokens_ and without_
  std::map<std::string, std::string> tokens_;
  std::set<std::string> without_;
};

}  // namespace gui
