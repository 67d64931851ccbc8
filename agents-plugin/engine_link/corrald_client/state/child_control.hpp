// How session control steers an agent's engine child: control messages and
// the release before a relaunch. The engine client implements it.
//
// Both operations may be called from any thread and block their caller
// (release_for_relaunch up to 15 s); asynchronous code runs them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.hpp"

namespace corrald_client {

class ChildControl {
 public:
  virtual ~ChildControl() = default;
  // Sends `msg` for the agent to the engine that holds its child; the error's
  // display text when it could not.
  virtual std::expected<void, std::string> send_control(std::string_view agent, const protocol::ClientMsg& msg) = 0;
  // Releases the agent's running child so that the next send or spawn starts
  // it again: 0 nothing to release, 1 released, 2 not confirmed.
  virtual std::uint8_t release_for_relaunch(std::string_view agent) = 0;
};

}  // namespace corrald_client
