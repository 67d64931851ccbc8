#include "agents-plugin/providers/claude/history_retention/retention.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace history_retention {

namespace {

struct RetentionRegister {
  std::mutex mutex;  // guards by_host; a leaf lock
  std::map<std::string, HistoryRetention, std::less<>> by_host;
};

// Made on first use and never destroyed: engine supervisor threads that are
// not joined at exit may still record into it.
RetentionRegister& retention_register() {
  static auto& reg = *new RetentionRegister;
  return reg;
}

}  // namespace

std::string_view spelling(HistoryRetention retention) {
  switch (retention) {
    case HistoryRetention::enforced:
      return "enforced";
    case HistoryRetention::unparseable:
      return "unparseable";
    case HistoryRetention::unknown:
      return "unknown";
  }
  return "unknown";
}

void write_retention_member(json::Writer<json::StringSink>& w, HistoryRetention retention) {
  w.key("historyRetention");
  w.string(spelling(retention));
}

void record_retention(std::string_view host_id, HistoryRetention retention) {
  RetentionRegister& reg = retention_register();
  std::lock_guard lock(reg.mutex);
  reg.by_host.insert_or_assign(std::string(host_id), retention);
}

HistoryRetention retention_of(std::string_view host_id) {
  RetentionRegister& reg = retention_register();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.by_host.find(host_id);
  return it == reg.by_host.end() ? HistoryRetention::unknown : it->second;
}

}  // namespace history_retention
