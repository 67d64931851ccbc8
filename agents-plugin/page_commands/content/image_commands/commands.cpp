/*
 * Answers the page's image commands: stored task images, files dropped on the page, and images
 * pasted to remote agents. A table ties each command name to a handler. The synchronous handlers
 * do their disk work in the call itself, while the coroutines send blocking work to the pool
 * through ic_blocking and answer once it is back. Helpers that fetch the state or an argument have
 * already answered when they return nothing, so a handler then just returns; answering again would
 * break the rule of one answer per call. Both remote paste commands end in the same upload step.
 */
#include "agents-plugin/page_commands/content/image_commands/commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "agents-plugin/history_and_disk/attachments/task_images.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "agents-plugin/history_and_disk/image_prepare/prepare.hpp"
#include "agents-plugin/history_and_disk/remote_paste/paths.hpp"
#include "agents-plugin/history_and_disk/remote_paste/upload.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/upload_id.hpp"
#include "agents-plugin/page_commands/content/image_commands/clipboard.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace gui {

// Decodes a JSON array of numbers into bytes, refusing the whole argument at the first element
// that does not fit. [0,255] gives two bytes, [] gives none, and [256], [-1] or ["1"] are errors
// that name the key.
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
    // The parser may hold a number as signed or unsigned. A large unsigned value is turned into -1
    // before any cast, so it cannot wrap round into the valid range: 300 is refused by the check
    // below in either form.
    const std::int64_t v = n != nullptr ? *n : (u != nullptr && *u <= 255 ? static_cast<std::int64_t>(*u) : -1);
    if (v < 0 || v > 255) return std::unexpected(invalid_args(command, key, "expected an array of bytes"));
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

namespace {

// The bytes are decoded before the attachment folders are resolved, so a malformed array is
// refused without anything being written. On success the answer is the string that the save
// returned, as JSON.
void ic_save_task_image(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "save_task_image";
  auto state = command_state(app, invocation);
  if (!state) return;
  auto bytes = command_arg<std::vector<std::uint8_t>>(command, invocation, "bytes", &command_arg_bytes);
  if (!bytes) return;
  auto roots = attachments::attachment_roots_for(state->dirs(), command);
  if (!roots) return invocation.resolver.error(std::move(roots.error()));
  auto saved = attachments::save_task_image(*roots, state->attachment_holds, *bytes);
  if (!saved) return invocation.resolver.error(std::move(saved.error()));
  Answer::written(json_string_response(*saved)).deliver(invocation.resolver);
}

// Passes the page's path on together with the attachment roots, and answers with the file's bytes
// or the reader's own error text.
void ic_read_task_image(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "read_task_image";
  auto state = command_state(app, invocation);
  if (!state) return;
  auto path = command_arg<std::string>(command, invocation, "path");
  if (!path) return;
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
  auto paths = command_arg<std::vector<std::string>>(command, invocation, "paths");
  if (!paths) return;
  // roots that cannot be resolved are logged there; the answer is null all the same
  if (auto roots = attachments::attachment_roots_for(state->dirs(), command)) {
    // The outcome is not looked at, so the null answer does not tell the page whether the files
    // are gone.
    attachments::delete_task_images(*roots, state->attachment_holds, *paths);
  }
  invocation.resolver.null();
}

// The state is fetched only as a condition for running; the check itself works from the given
// paths alone, without the attachment roots.
void ic_attachment_paths_existing(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "attachment_paths_existing";
  auto state = command_state(app, invocation);
  if (!state) return;
  auto paths = command_arg<std::vector<std::string>>(command, invocation, "paths");
  if (!paths) return;
  Answer::written(string_list_to_json(attachments::attachment_paths_existing(*paths))).deliver(invocation.resolver);
}

// ---- dropped and pasted images -------------------------------------------------

namespace asio = boost::asio;

// Sent when the path's extension is not a known image type, which is decided before the file is
// opened.
constexpr std::string_view kNotAnImage = "dropped file is not a supported image";

// `job` on the blocking pool; a job that throws is "<prefix><what>".
template <class T, class Job>
asio::awaitable<std::expected<T, std::string>> ic_blocking(std::string_view prefix, Job job) {
  // The exception is caught inside the pool job and becomes an ordinary error, so the waiting
  // handler always has something to deliver. The prefix is held as a view, so callers must pass
  // text that outlives the job, such as a literal. The lambda is mutable so that a job may move
  // out of its own captures.
  auto guarded = [prefix, job = std::move(job)]() mutable -> std::expected<T, std::string> {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(prefix) + e.what());
    } catch (...) {
      return std::unexpected(std::string(prefix) + "unknown failure");
    }
  };
  auto result = co_await runtime::blocking(std::move(guarded));
  co_return result;
}

// Quotes and escapes text for the hand-built JSON below, so that a file name cannot break the
// object around it: a"b becomes "a\"b".
std::string ic_string(std::string_view text) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.string(text);
  return out;
}

// A failed write becomes an empty array, which keeps the surrounding object valid JSON.
std::string ic_bytes(const std::vector<std::uint8_t>& bytes) {
  auto written = image_response_json(bytes);
  return written ? std::move(*written) : std::string("[]");
}

// The state and the text arguments of a command, in order; none after answering.
struct IcCall {
  // Shared ownership keeps the state alive while a handler is suspended or its job is running.
  std::shared_ptr<agents_plugin::AppState> state;
  std::vector<std::string> texts;
};

// The texts come back in the order of the keys, and handlers pick them by index: with {"agentId",
// "localPath"} the path is texts[1]. A key added in front shifts the others.
std::optional<IcCall> ic_start(api::App& app, api::Invocation& invocation, std::string_view command,
                               std::initializer_list<std::string_view> keys) {
  auto state = command_state(app, invocation);
  if (!state) return std::nullopt;
  auto texts = command_text_args(command, invocation, keys);
  if (!texts) return std::nullopt;
  return IcCall{std::move(state), std::move(*texts)};
}

asio::awaitable<void> ic_stat_dropped_file(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "stat_dropped_file", {"localPath"});
  if (!call) co_return;
  // The job takes its own copy of the path, since it runs on another thread.
  auto job = [path = call->texts[0]]() -> std::expected<std::string, std::string> {
    struct stat st {};
    // stat follows symbolic links, so a dropped link is reported as its target.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("cannot stat dropped file: ") + std::strerror(errno));
    const bool dir = S_ISDIR(st.st_mode);
    // A 1200-byte file gives {"size":1200,"isDir":false}. A directory's size is reported as 0, not
    // as what the file system gives for the directory entry. The doubled braces are how fmt writes
    // a single one.
    return fmt::format(R"({{"size":{},"isDir":{}}})", dir ? 0 : static_cast<std::uint64_t>(st.st_size), dir);
  };
  auto answer = co_await ic_blocking<std::string>("dropped file stat task failed to join: ", std::move(job));
  Answer::written(std::move(answer)).deliver(invocation.resolver);
}

asio::awaitable<void> ic_read_dropped_image(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "read_dropped_image", {"localPath"});
  if (!call) co_return;
  const std::string path = call->texts[0];
  const auto ext = remote_paste::image_ext_of(path);
  if (!ext) co_return invocation.resolver.error(std::string(kNotAnImage));
  auto job = [path, ext = *ext]() -> std::expected<std::string, std::string> {
    auto image = image::load_dropped_image(path, ext);
    if (!image) return std::unexpected(std::move(image.error()));
    // The extension comes from the loaded image and not from the path, so the name still fits the
    // bytes if loading changed the format: the stem "shot" with ext "png" gives "shot.png".
    return fmt::format(R"({{"bytes":{},"filename":{}}})", ic_bytes(image->bytes),
                       ic_string(remote_paste::dropped_stem(path) + "." + image->ext));
  };
  auto answer = co_await ic_blocking<std::string>("dropped image read task failed to join: ", std::move(job));
  Answer::written(std::move(answer)).deliver(invocation.resolver);
}

// Works in two pool jobs, load and then upload, returning to the coroutine in between to check the
// first result. The page gets the file name and thumbnail only once the upload has succeeded.
asio::awaitable<void> ic_attach_dropped_image(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "attach_dropped_image", {"agentId", "localPath", "uploadId"});
  if (!call) co_return;
  // Checked before the file is touched, so a bad id costs no image work.
  auto upload_id = valid_upload_id(call->texts[2]);
  if (!upload_id) co_return invocation.resolver.error(std::move(upload_id.error()));
  const std::string path = call->texts[1];
  const auto ext = remote_paste::image_ext_of(path);
  if (!ext) co_return invocation.resolver.error(std::string(kNotAnImage));
  struct Loaded {
    image::PreparedImage image;
    std::vector<std::uint8_t> thumbnail;
  };
  auto load = [path, ext = *ext]() -> std::expected<Loaded, std::string> {
    auto image = image::load_dropped_image(path, ext);
    if (!image) return std::unexpected(std::move(image.error()));
    // The thumbnail has to be made now, because the image's bytes are moved into the upload later
    // on.
    auto thumbnail = image::thumbnail_bytes(image->bytes);
    return Loaded{std::move(*image), std::move(thumbnail)};
  };
  auto loaded = co_await ic_blocking<Loaded>("dropped image attach task failed to join: ", std::move(load));
  if (!loaded) co_return invocation.resolver.error(std::move(loaded.error()));
  const std::string filename = remote_paste::dropped_stem(path) + "." + loaded->image.ext;
  auto state = call->state;
  // The session service may be unset, and the upload job dereferences it without a check of its
  // own.
  if (!state->services.sessions) co_return invocation.resolver.error(std::string("notBuilt"));
  // The image bytes and the upload id are moved in and then moved on to the daemon call, so this
  // job can run only once.
  auto upload = [state, agent = call->texts[0], filename, bytes = std::move(loaded->image.bytes),
                 id = std::move(*upload_id)]() mutable -> std::expected<bool, std::string> {
    auto done = state->services.sessions->upload_to_daemon(*state, agent, filename, std::move(bytes), std::move(id));
    if (!done) return std::unexpected(std::move(done.error()));
    // The value only marks success; the handler reads nothing but the error.
    return true;
  };
  auto uploaded = co_await ic_blocking<bool>("dropped image attach task failed to join: ", std::move(upload));
  if (!uploaded) co_return invocation.resolver.error(std::move(uploaded.error()));
  Answer::json(fmt::format(R"({{"filename":{},"thumbnail":{}}})", ic_string(filename), ic_bytes(loaded->thumbnail)))
      .deliver(invocation.resolver);
}

asio::awaitable<void> ic_read_attachment_thumbnail(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "read_attachment_thumbnail", {"localPath"});
  if (!call) co_return;
  const std::string path = call->texts[0];
  if (!remote_paste::image_ext_of(path)) co_return invocation.resolver.error(std::string(kNotAnImage));
  auto job = [path]() -> std::expected<std::string, std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("cannot stat attachment: ") + std::strerror(errno));
    // Refuses an oversized file from its reported size, before reading any of it. The read below
    // gets the same limit, which covers a file that grew after the stat.
    if (static_cast<std::uint64_t>(st.st_size) > image::kMaxImageFileBytes) return std::unexpected(std::string(image::kTooLarge));
    auto bytes = image::read_image_file(path, image::kMaxImageFileBytes);
    if (!bytes) {
      // The size error passes through without a prefix, so the page sees the same text whichever
      // of the two checks caught it.
      if (bytes.error() == image::kTooLarge) return std::unexpected(std::move(bytes.error()));
      return std::unexpected("cannot read attachment: " + bytes.error());
    }
    return ic_bytes(image::thumbnail_bytes(*bytes));
  };
  auto answer = co_await ic_blocking<std::string>("attachment thumbnail task failed to join: ", std::move(job));
  Answer::written(std::move(answer)).deliver(invocation.resolver);
}

// The last step of both remote paste commands: uploads the prepared image and answers with the
// remote path as a JSON string. It delivers the answer itself, errors included, so callers must
// not answer after awaiting it.
asio::awaitable<void> ic_upload_prepared(api::Invocation& invocation, std::shared_ptr<agents_plugin::AppState> state,
                                         std::string agent, image::PreparedImage image) {
  // The image is moved into the job, so its pixels are not copied again on the way to the pool.
  auto upload = [state, agent, image = std::move(image)]() -> std::expected<std::string, std::string> {
    auto path = remote_paste::remote_paste_upload(*state, agent, image);
    if (!path) return std::unexpected(std::move(path.error()));
    return ic_string(*path);
  };
  auto answer = co_await ic_blocking<std::string>("remote paste upload task failed to join: ", std::move(upload));
  Answer::written(std::move(answer)).deliver(invocation.resolver);
}

asio::awaitable<void> ic_upload_remote_paste_file(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "upload_remote_paste_file", {"agentId", "localPath"});
  if (!call) co_return;
  const std::string path = call->texts[1];
  const auto ext = remote_paste::image_ext_of(path);
  if (!ext) co_return invocation.resolver.error(std::string(kNotAnImage));
  // The loader already returns the value-or-error type that ic_blocking expects, so its error text
  // reaches the page unchanged; only a thrown exception gets the prefix.
  auto load = [path, ext = *ext]() { return image::load_dropped_image(path, ext); };
  auto image = co_await ic_blocking<image::PreparedImage>("dropped image prepare task failed to join: ", std::move(load));
  if (!image) co_return invocation.resolver.error(std::move(image.error()));
  co_await ic_upload_prepared(invocation, call->state, call->texts[0], std::move(*image));
}

asio::awaitable<void> ic_save_remote_clipboard_image(api::App& app, api::Invocation& invocation) {
  auto call = ic_start(app, invocation, "save_remote_clipboard_image", {"agentId"});
  if (!call) co_return;
  // This read blocks for up to ten seconds while the main thread does the GTK work, so it has to
  // run on the pool. Capturing the application by reference holds because the handler waits for
  // the job to finish.
  auto read = [&app]() { return read_clipboard_png(app); };
  auto image = co_await ic_blocking<image::PreparedImage>("clipboard read task failed to join: ", std::move(read));
  if (!image) co_return invocation.resolver.error(std::move(image.error()));
  co_await ic_upload_prepared(invocation, call->state, call->texts[0], std::move(*image));
}

// Synchronous rows fill the first handler slot; asynchronous ones leave it null and fill the
// second. The kind and the filled slot have to agree.
constexpr CommandRow kImageRows[] = {
    {"save_task_image", ArmKind::sync, &ic_save_task_image},
    {"read_task_image", ArmKind::sync, &ic_read_task_image},
    {"delete_task_images", ArmKind::sync, &ic_delete_task_images},
    {"attachment_paths_existing", ArmKind::sync, &ic_attachment_paths_existing},
    {"stat_dropped_file", ArmKind::async, nullptr, &ic_stat_dropped_file},
    {"read_dropped_image", ArmKind::async, nullptr, &ic_read_dropped_image},
    {"attach_dropped_image", ArmKind::async, nullptr, &ic_attach_dropped_image},
    {"read_attachment_thumbnail", ArmKind::async, nullptr, &ic_read_attachment_thumbnail},
    {"upload_remote_paste_file", ArmKind::async, nullptr, &ic_upload_remote_paste_file},
    {"save_remote_clipboard_image", ArmKind::async, nullptr, &ic_save_remote_clipboard_image},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const CommandRow> image_rows() { return kImageRows; }

}  // namespace gui
