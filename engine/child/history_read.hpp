// The answer a JSON-RPC driver gives a history read of a live child's items
// (the Codex driver's thread/read; the Muse driver's session/read). The reader
// files a one-shot sender under its request id and waits on its receiver;
// the driver sets the outcome once and drops the sender. A sender dropped
// without an outcome (the child failed or its output ended) closes the
// receiver with no value.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "runtime/watch.hpp"

namespace child {

struct HistoryItems {
  json::Array items{};          // Codex: the thread's turns
  std::string mode = "inline";  // how the history was given
  std::string reason = "-";     // why none was given ("-": not empty)
};
// The provider refused the read; its error message.
struct HistoryRefused {
  std::string message{};
};
// The reply was a record over the child's record cap.
struct HistoryTooLarge {};

using HistoryReadOutcome = std::variant<HistoryItems, HistoryRefused, HistoryTooLarge>;

// The sending side; destroying it without a set closes the channel.
using HistoryReadSender = runtime::Watch<std::optional<HistoryReadOutcome>>;
using HistoryReadReceiver = runtime::WatchReceiver<std::optional<HistoryReadOutcome>>;

}  // namespace child
