/*
 * Renders one message object into a string through the shared writer, with no envelope.
 */
#include "engine/protocol/server_msg.hpp"

#include "engine/protocol/server_msg_writer.hpp"

namespace protocol {

std::string to_json(const ServerMsg& m) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  write_server_msg(w, m);
  return out;
}

}  // namespace protocol
