#include "engine/child/forward_only.hpp"

#include "engine/child/line.hpp"
#include "json/reader.hpp"

namespace child {

// The line reader leaves room after each text for the parser's padding.
static_assert(line::kParsePadding >= simdjson::SIMDJSON_PADDING);

ForwardOnly::ForwardOnly(relay::Store* store)
    : ready_(parser_.allocate(line::kReadChunk, json::kMaxDepth) == simdjson::SUCCESS), store_(store) {}

std::optional<ForwardOnly::Parsed> ForwardOnly::read(std::string& line, std::string_view text) {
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

bool ForwardOnly::may_be_stream_event(std::string_view text) {
  constexpr std::string_view kLead = R"({"type":"stream_event")";  // how Claude Code writes them
  constexpr std::string_view kMarker = "\"stream_event\"";
  return text.starts_with(kLead) || text.substr(0, 64).find(kMarker) != std::string_view::npos;
}

json::Value ForwardOnly::shallow(std::optional<std::string_view> session) {
  json::Object object(2);
  object.emplace("type", "stream_event");
  if (session) object.emplace("session_id", boost::json::string_view(session->data(), session->size()));
  return json::Value(std::move(object));
}

}  // namespace child
