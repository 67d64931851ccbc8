#include "app/platform/modules/args.hpp"

#include <limits>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "kit/utf8.hpp"

namespace platform::modules {

namespace json = boost::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

api::Result<Args> Args::parse(const api::Invocation& inv) {
  const std::string* text = inv.json();
  if (text == nullptr) {
    return std::unexpected(fmt::format("invalid args for command `{}`: expected a JSON object, got bytes", inv.command));
  }
  if (text->empty()) return Args(inv.command, json::object{});
  std::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) return std::unexpected(fmt::format("invalid args for command `{}`: {}", inv.command, ec.message()));
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: expected a JSON object", inv.command));
  }
  return Args(inv.command, std::move(value.as_object()));
}

api::Result<const json::value*> Args::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

namespace {

template <class T>
api::Result<T> need(const Args& args, std::string_view key, api::Result<std::optional<T>> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(args.refuse(key, fmt::format("missing required key {}", key)));
  return std::move(**got);
}

}  // namespace

api::Result<std::optional<std::string>> Args::opt_string(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::nullopt;
  if (!(*v)->is_string()) return std::unexpected(refuse(key, "invalid type: expected a string"));
  return std::string((*v)->as_string());
}

api::Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::nullopt;
  if (!(*v)->is_bool()) return std::unexpected(refuse(key, "invalid type: expected a boolean"));
  return (*v)->as_bool();
}

api::Result<std::optional<double>> Args::opt_number(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::nullopt;
  if (!(*v)->is_number()) return std::unexpected(refuse(key, "invalid type: expected a number"));
  return (*v)->to_number<double>();
}

api::Result<std::optional<std::uint32_t>> Args::opt_rid(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::nullopt;
  const json::value& n = **v;
  std::int64_t id = 0;
  if (n.is_int64()) {
    id = n.as_int64();
  } else if (n.is_uint64() && n.as_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
    id = static_cast<std::int64_t>(n.as_uint64());
  } else if (n.is_number()) {
    return std::unexpected(refuse(key, "invalid value: expected a resource id (an integer from 1 to 4294967295)"));
  } else {
    return std::unexpected(refuse(key, "invalid type: expected a resource id"));
  }
  if (id < 1 || id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(refuse(key, "invalid value: expected a resource id (an integer from 1 to 4294967295)"));
  }
  return static_cast<std::uint32_t>(id);
}

api::Result<const json::object*> Args::opt_object(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return nullptr;
  if (!(*v)->is_object()) return std::unexpected(refuse(key, "invalid type: expected an object"));
  return &(*v)->as_object();
}

api::Result<std::string> Args::string(std::string_view key) const { return need(*this, key, opt_string(key)); }
api::Result<bool> Args::boolean(std::string_view key) const { return need(*this, key, opt_boolean(key)); }
api::Result<double> Args::number(std::string_view key) const { return need(*this, key, opt_number(key)); }
api::Result<std::uint32_t> Args::rid(std::string_view key) const { return need(*this, key, opt_rid(key)); }

api::Result<std::int64_t> Args::integer(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::unexpected(refuse(key, fmt::format("missing required key {}", key)));
  const json::value& n = **v;
  if (n.is_int64()) return n.as_int64();
  if (n.is_uint64() && n.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n.as_uint64());
  }
  return std::unexpected(refuse(key, "invalid type: expected an integer"));
}

api::Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  auto a = array(key);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> out;
  out.reserve((*a)->size());
  for (const json::value& item : **a) {
    if (!item.is_string()) return std::unexpected(refuse(key, "invalid type: expected an array of strings"));
    out.emplace_back(item.as_string());
  }
  return out;
}

api::Result<const json::array*> Args::array(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::unexpected(refuse(key, fmt::format("missing required key {}", key)));
  if (!(*v)->is_array()) return std::unexpected(refuse(key, "invalid type: expected an array"));
  return &(*v)->as_array();
}

api::Result<const json::object*> Args::object(std::string_view key) const {
  auto o = opt_object(key);
  if (!o) return std::unexpected(o.error());
  if (*o == nullptr) return std::unexpected(refuse(key, fmt::format("missing required key {}", key)));
  return *o;
}

api::Plugin make_group(const char* name, std::function<bool(api::App&, api::Invocation&)> handle) {
  auto app = std::make_shared<api::App*>(nullptr);
  api::Plugin plugin;
  plugin.name = name;
  plugin.setup = [app](api::App& given) -> api::Result<> {
    *app = &given;
    return {};
  };
  plugin.invoke = [app, handle = std::move(handle)](api::Invocation& inv) {
    if (*app == nullptr) return false;
    return handle(**app, inv);
  };
  return plugin;
}

std::string to_text(const json::value& value) { return json::serialize(value); }

std::string json_string(std::string_view text) {
  const std::string safe = kit::valid_utf8(text) ? std::string(text) : kit::lossy_utf8(text);
  return json::serialize(json::value(json::string_view(safe)));
}

}  // namespace platform::modules
