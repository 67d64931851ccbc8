#include "agents-plugin/providers/claude/history_retention/enforce.hpp"

#include <fmt/format.h>

#include "agents-plugin/providers/claude/remote_settings/store.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"

namespace history_retention {

namespace {

constexpr std::string_view kSetting = "cleanupPeriodDays";

bool en_kept_long_enough(const json::Value& v) {
  if (v.is_int64()) return v.get_int64() >= kRetentionDays;
  if (v.is_uint64()) return v.get_uint64() >= static_cast<std::uint64_t>(kRetentionDays);
  if (v.is_double()) return v.get_double() >= static_cast<double>(kRetentionDays);
  return false;
}

void en_log(std::string_view host_id, std::string_view outcome, std::string_view step) {
  std::string fields = fmt::format("host={} outcome={}", enginelog::value(host_id), outcome);
  if (!step.empty()) fields += fmt::format(" step={}", step);
  if (retention_for(outcome) == HistoryRetention::enforced) {
    enginelog::info("history_retention", fields);
  } else {
    enginelog::warn("history_retention", fields);
  }
}

// "ioError" at `step`: logged and recorded as unknown.
HistoryRetention en_failed(std::string_view host_id, std::string_view step) {
  en_log(host_id, "ioError", step);
  record_retention(host_id, HistoryRetention::unknown);
  return HistoryRetention::unknown;
}

}  // namespace

RetentionPlan plan_retention(const claude_config::FileRead& file) {
  using Kind = claude_config::FileRead::Kind;
  json::Value doc;
  std::string_view outcome;
  switch (file.kind) {
    case Kind::Missing:
      doc = boost::json::object();
      outcome = "created";
      break;
    case Kind::Unreadable:
      return {"ioError", "read", std::nullopt};
    case Kind::Content: {
      auto parsed = json::parse_value(file.bytes);
      if (!parsed || !parsed->is_object()) return {"unparseable", {}, std::nullopt};
      doc = std::move(*parsed);
      outcome = "set";
      break;
    }
  }
  boost::json::object& obj = doc.as_object();
  if (const json::Value* days = obj.if_contains(kSetting); days && en_kept_long_enough(*days)) {
    return {"unchanged", {}, std::nullopt};
  }
  // An existing member keeps its place; a new one goes last.
  obj.insert_or_assign(kSetting, kRetentionDays);
  return {outcome, {}, json::pretty(doc)};
}

HistoryRetention enforce_over_ssh(std::string_view host_id, const transport::HostConn& conn) {
  auto store = remote_settings::RemoteStore::connect(conn);
  if (!store) return en_failed(host_id, "connect");
  const std::string path = (*store)->join((*store)->home(), {".claude", "settings.json"});
  if (!(*store)->prefetch({path})) return en_failed(host_id, "connect");
  const RetentionPlan plan = plan_retention((*store)->read(path));
  if (plan.outcome == "ioError") return en_failed(host_id, plan.step);
  if (plan.text && !(*store)->write(path, *plan.text)) return en_failed(host_id, "write");
  const HistoryRetention value = retention_for(plan.outcome);
  en_log(host_id, plan.outcome, {});
  record_retention(host_id, value);
  return value;
}

void enforce_on_host(const transport::HostConn& conn) { (void)enforce_over_ssh(conn.id, conn); }

HistoryRetention retention_for(std::string_view outcome) {
  if (outcome == "set" || outcome == "unchanged" || outcome == "created") return HistoryRetention::enforced;
  if (outcome == "unparseable") return HistoryRetention::unparseable;
  return HistoryRetention::unknown;
}

}  // namespace history_retention
