#include "engine/protocol/envelope.hpp"

#include <array>
#include <cctype>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "engine/protocol/envelope_form.hpp"
#include "engine/protocol/readers.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace protocol {
namespace {

using json::Buffered;
using json::Result;
using KindReader = Result<ClientMsg> (*)(const Buffered& body);

// The reader's signature must return the kind that stands at index I, so a
// table entry out of tag order does not compile.
template <std::size_t I, Result<std::variant_alternative_t<I, ClientMsg>> (*Read)(const Buffered&)>
Result<ClientMsg> record_kind(const Buffered& body) {
  auto r = Read(body);
  if (!r) return std::unexpected(std::move(r).error());
  return ClientMsg(std::in_place_index<I>, std::move(*r));
}

// A unit kind ignores the members of its object; its positional form is the
// tag alone.
template <std::size_t I>
Result<ClientMsg> unit_kind(const Buffered& body) {
  static_assert(std::is_empty_v<std::variant_alternative_t<I, ClientMsg>>);
  if (body.kind() == json::Kind::array && !body.items().empty()) {
    std::string name(kClientMsgTags[I]);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return json::fail(fmt::format("invalid length {}, expected unit variant ClientMsg::{}", body.items().size(), name));
  }
  return ClientMsg(std::in_place_index<I>);
}

constexpr std::array<KindReader, std::variant_size_v<ClientMsg>> kKindReaders = {
    record_kind<0, detail::read_hello>,
    record_kind<1, detail::read_spawn>,
    record_kind<2, detail::read_user_message>,
    record_kind<3, detail::read_interrupt>,
    record_kind<4, detail::read_control_response>,
    unit_kind<5>,  // subscribe
    unit_kind<6>,  // unsubscribe
    record_kind<7, detail::read_hydrate>,
    record_kind<8, detail::read_upload_begin>,
    record_kind<9, detail::read_set_permission_mode>,
    record_kind<10, detail::read_set_model>,
    record_kind<11, detail::read_set_effort>,
    record_kind<12, detail::read_set_auto_resume>,
    record_kind<13, detail::read_mcp>,
    record_kind<14, detail::read_codex_config>,
    record_kind<15, detail::read_rename_session>,
    record_kind<16, detail::read_workflow_cancel>,
    unit_kind<17>,  // release
    unit_kind<18>,  // releaseIfIdle
    unit_kind<19>,  // shutdownWhenIdle
    unit_kind<20>,  // retireNow
    record_kind<21, detail::read_children_by_path>,
    record_kind<22, detail::read_history_query>,
    record_kind<23, detail::read_history_refresh>,
    record_kind<24, detail::read_history_prepare_reopen>,
    unit_kind<25>,  // ping
    record_kind<26, detail::read_store_snapshot>,
    record_kind<27, detail::read_store_apply>,
    unit_kind<28>,  // storeSubscribe
    record_kind<29, detail::read_browser_result>,
    record_kind<30, detail::read_store_migrate>,
};

using envelope_form::kLevel;
using envelope_form::read_agent_id;
using envelope_form::read_version;

Result<ClientMsg> read_msg(json::Reader& reader) {
  Buffered v;
  VANTORY_TRY(v, reader.read_value(kLevel));
  json::Tagged tagged;
  VANTORY_TRY(tagged, json::split_tag(v, "type", kClientMsgTags, "internally tagged enum ClientMsg", false));
  return kKindReaders[tagged.index](tagged.body);
}

// Other members are skipped with their values.
Result<Envelope> read_object_form(json::Reader& reader) {
  return envelope_form::read_object<Envelope>(reader, read_msg, [](json::Reader& r) { return r.skip_value(); });
}

Result<Envelope> read_positional_form(json::Reader& reader) {
  reader.consume('[');
  auto short_by = [&](std::size_t count) {
    return std::unexpected(
        reader.failure(fmt::format("invalid length {}, expected struct Envelope with 3 elements", count)));
  };
  if (reader.consume(']')) return short_by(0);
  Envelope out;
  VANTORY_TRY(out.v, read_version(reader));
  if (reader.consume(']')) return short_by(1);
  if (!reader.consume(',')) return std::unexpected(reader.failure("expected `,` or `]` in struct Envelope"));
  VANTORY_TRY(out.agent_id, read_agent_id(reader));
  if (reader.consume(']')) return short_by(2);
  if (!reader.consume(',')) return std::unexpected(reader.failure("expected `,` or `]` in struct Envelope"));
  VANTORY_TRY(out.msg, read_msg(reader));
  if (!reader.consume(']'))
    return std::unexpected(reader.failure("expected `]` after the 3 elements of struct Envelope"));
  return out;
}

}  // namespace

std::expected<Envelope, ReadFailure> decode_client_envelope(std::string_view payload) {
  json::Arena arena;
  json::Reader reader(payload, arena);
  reader.skip_ws();
  Result<Envelope> envelope;
  if (reader.peek() == '{') {
    envelope = read_object_form(reader);
  } else if (reader.peek() == '[') {
    envelope = read_positional_form(reader);
  } else {
    auto value = reader.read_value(0);
    if (!value) return std::unexpected(std::move(value).error());
    return std::unexpected(reader.with_line(json::wrong_type(*value, "struct Envelope")));
  }
  if (!envelope) return std::unexpected(reader.with_line(std::move(envelope).error()));
  reader.skip_ws();
  if (!reader.at_end())
    return std::unexpected(reader.failure("trailing characters after the envelope, expected the end of input"));
  return envelope;
}

}  // namespace protocol
