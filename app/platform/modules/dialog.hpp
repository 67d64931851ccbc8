// The dialog plug-in's argument readings that need no display. GTK-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/result.hpp"
#include "app/platform/modules/args.hpp"

namespace platform::modules {

enum class MessageKind : std::uint8_t { Info, Warning, Error };
enum class MessageButtons : std::uint8_t { Ok, OkCancel, YesNo };

struct MessageRequest {
  std::optional<std::string> title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};
api::Result<MessageRequest> read_message(const Args& args);

// The answer of a dialog closed without a button (Escape, the window's
// close button): "ok" for Ok, "cancel" for OkCancel, "no" for YesNo.
std::string_view dismissed_answer(MessageButtons buttons);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};
struct OpenRequest {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};
api::Result<OpenRequest> read_open(const Args& args);

}  // namespace platform::modules
