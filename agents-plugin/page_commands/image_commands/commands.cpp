#include "agents-plugin/page_commands/image_commands/commands.hpp"

#include <string>
#include <utility>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "agents-plugin/history_and_disk/attachments/task_images.hpp"
#include "agents-plugin/page_commands/gui/frame.hpp"
#include "json/parse_value.hpp"

namespace gui {

Arg<std::vector<std::uint8_t>> command_arg_bytes(std::string_view command, std::string_view key, const Args& args) {
  auto raw = command_arg_json(command, key, args);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const auto value = json::parse_value(raw->text);
  if (!value || !value->is_array()) return std::unexpected(invalid_args(command, key, "expected an array of bytes"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value->as_array().size());
  for (const auto& item : value->as_array()) {
    const auto* n = item.if_int64();
    const auto* u = item.if_uint64();
    const std::int64_t v = n != nullptr ? *n : (u != nullptr && *u <= 255 ? static_cast<std::int64_t>(*u) : -1);
    if (v < 0 || v > 255) return std::unexpected(invalid_args(command, key, "expected an array of bytes"));
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

namespace {

void ic_save_task_image(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "save_task_image";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto bytes = command_arg_bytes(command, "bytes", args);
  if (!bytes) return invocation.resolver.error(std::move(bytes.error()));
  auto roots = attachments::attachment_roots_for(state->dirs(), command);
  if (!roots) return invocation.resolver.error(std::move(roots.error()));
  auto saved = attachments::save_task_image(*roots, state->attachment_holds, *bytes);
  if (!saved) return invocation.resolver.error(std::move(saved.error()));
  Answer::written(json_string_response(*saved)).deliver(invocation.resolver);
}

void ic_read_task_image(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "read_task_image";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto path = command_arg_string(command, "path", args);
  if (!path) return invocation.resolver.error(std::move(path.error()));
  auto roots = attachments::attachment_roots_for(state->dirs(), command);
  if (!roots) return invocation.resolver.error(std::move(roots.error()));
  auto bytes = attachments::read_task_image(*roots, *path);
  if (!bytes) return invocation.resolver.error(std::move(bytes.error()));
  Answer::written(image_response_json(*bytes)).deliver(invocation.resolver);
}

void ic_delete_task_images(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "delete_task_images";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto paths = command_arg_string_list(command, "paths", args);
  if (!paths) return invocation.resolver.error(std::move(paths.error()));
  // roots that cannot be resolved are logged there; the answer is null all the same
  if (auto roots = attachments::attachment_roots_for(state->dirs(), command)) {
    attachments::delete_task_images(*roots, state->attachment_holds, *paths);
  }
  invocation.resolver.null();
}

void ic_attachment_paths_existing(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "attachment_paths_existing";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto paths = command_arg_string_list(command, "paths", args);
  if (!paths) return invocation.resolver.error(std::move(paths.error()));
  Answer::written(string_list_to_json(attachments::attachment_paths_existing(*paths))).deliver(invocation.resolver);
}

constexpr CommandRow kImageRows[] = {
    {"save_task_image", ArmKind::sync, &ic_save_task_image},
    {"read_task_image", ArmKind::sync, &ic_read_task_image},
    {"delete_task_images", ArmKind::sync, &ic_delete_task_images},
    {"attachment_paths_existing", ArmKind::sync, &ic_attachment_paths_existing},
};

}  // namespace

std::span<const CommandRow> image_rows() { return kImageRows; }

}  // namespace gui
