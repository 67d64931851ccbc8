// The application's writer of the messages it sends to an engine: each
// ClientMsg as its compact JSON object, the nested spawn and migration records,
// and the envelope around one message.
//
// The form: "type" first, then the kind's members in declared order; absent
// optional members left out (CodexWireSpawn's and GitIdentity's written as
// null); lists, maps and flags left out or kept as each kind fixes; maps in
// ascending byte order of their keys; JSON values as held, a non-finite number
// as null.
//
// A path member (a working folder, a folder list, the source of a migration)
// that is not valid UTF-8 fails the write with "path contains invalid UTF-8
// characters": the engine could not read such a frame, and a repaired path
// names another folder. Every other text, JSON values included, is written
// with U+FFFD in place of each invalid sequence. On failure the output is
// partial and must be discarded.
//
// Pure functions; any number of threads may write at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.hpp"
#include "json/writer.hpp"

namespace protocol {

inline constexpr std::string_view kInvalidPathUtf8 = "path contains invalid UTF-8 characters";

using ClientWriter = json::Writer<json::StringSink>;
using ClientWritten = std::expected<void, json::WriteError>;

// The message object, written where a value may stand.
ClientWritten write_client_msg(ClientWriter& w, const ClientMsg& m);

// The member "msg" of an envelope object being written: key, colon and the
// message object (the writer places the comma before it).
ClientWritten serialize_client_msg(ClientWriter& w, const ClientMsg& m);

// The member "wire" of a spawn message: {"kind":...,...}. The spawn writer
// calls it only for a kind other than "claudeStreamJson"; asked for that kind
// it writes {"kind":"claudeStreamJson"}.
ClientWritten write_wire_member(ClientWriter& w, const WireSpawn& wire);

// The member "gitIdentities" of a migration message: one member per entry in
// ascending key order, each {"originUrl":..,"rootCommit":..} with null for an
// unknown value. The migration writer calls it only for a non-empty map.
ClientWritten write_git_identities_member(ClientWriter& w, const std::map<std::string, GitIdentity>& identities);

// One envelope as one byte string: {"v":<version>,"agentId":"<id>","msg":{...}},
// "agentId" only when an agent id is given. Every application sender passes
// version 2.
std::expected<std::string, json::WriteError> encode_client_envelope(std::uint32_t version,
                                                                    std::optional<std::string_view> agent_id,
                                                                    const ClientMsg& m);

}  // namespace protocol
