#include "engine/child/muse/status.hpp"

#include "json/members.hpp"

namespace child {
namespace {

using json::member;
using json::object_member;
using json::string_member;

UsageWindows windows_of(const json::Value& holder) {
  UsageWindows out;
  if (const json::Object* o = holder.if_object()) {
    if (const json::Value* w = o->if_contains("window")) out.window = *w;
    if (const json::Value* w = o->if_contains("weekly")) out.weekly = *w;
  }
  return out;
}

}  // namespace

void muse_remember_status(MuseStatus& status, const json::Value& message) {
  const auto method = string_member(message, "method");
  if (!method) return;
  if (*method == "usage/changed") {
    const json::Object* params = object_member(message, "params");
    if (params != nullptr && (params->contains("window") || params->contains("weekly"))) status.usage = message;
  } else if (*method == "vantory/usage") {
    const json::Object* params = object_member(message, "params");
    const json::Value* usage = params == nullptr ? nullptr : params->if_contains("usage");
    if (usage != nullptr && usage->is_object() && !usage->get_object().empty()) status.usage = message;
  } else if (*method == "session/tokenUsage") {
    status.token_usage = message;
  } else if (*method == "session/contextUsage") {
    status.context_usage = message;
  }
}

std::optional<UsageWindows> usage_windows(const json::Value& message) {
  const json::Value* params = member(message, "params");
  if (string_member(message, "method") == "vantory/usage") {
    const json::Value* usage = params == nullptr ? nullptr : member(*params, "usage");
    if (usage == nullptr) return std::nullopt;
    return windows_of(*usage);
  }
  if (params == nullptr) return std::nullopt;
  return windows_of(*params);
}

json::Value stamp_observed_at(const json::Value& message, std::uint64_t ms) {
  json::Value out = message;
  if (json::Object* o = out.if_object()) (*o)["vantory_observed_at_ms"] = ms;
  return out;
}

}  // namespace child
