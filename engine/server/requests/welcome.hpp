// The `welcome` that answers a client's hello, and what a hello leaves in the
// client registry (record_hello), with its log line.
//
// Contract: quick and thread-safe; nothing is cached, each call reads the
// shared state as it stands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.hpp"

namespace server {

class Shared;
class Connection;

// Most of a hello that the registry keeps: the label's characters, the
// capabilities and each capability's characters.
inline constexpr std::size_t kHelloLabelChars = 120;
inline constexpr std::size_t kHelloCapabilities = 32;
inline constexpr std::size_t kHelloCapabilityChars = 40;
// Characters of the run id shown in logs and in /ready.
inline constexpr std::size_t kRunIdChars = 8;

// A fresh `welcome`: protocol version 2, the daemon version, the build id
// (left out when it cannot be computed), commit, build number, the feature
// list, and engineId and generation when the identity is known.
protocol::Welcome welcome(const Shared& shared);
inline protocol::ServerMsg welcome_msg(const Shared& shared) { return welcome(shared); }

// Takes in a hello: cuts the label to 120 characters and keeps the first 32
// capabilities, each cut to 40; logs "client_hello conn= label= capabilities=
// run="; sets the connection's browser-relay flag to whether the cut list holds
// exactly "browserRelay"; and stores label and capabilities in the
// connection's registry entry (replacing earlier ones; dropped when the entry
// is gone). Takes the clients lock only for the store. The run id is read from
// the connection (the reader stores it before calling).
void record_hello(Shared& shared, Connection& connection, std::optional<std::string_view> label,
                  std::span<const std::string> capabilities);

}  // namespace server
