/*
 * Stores the set of held paths as one JSON file per installation and reads all such files back as
 * one set. Publishing serialises the whole set, writes it under a temporary name and renames it
 * over the old file, so a reader finds either the older set or the newer one. Releasing shrinks
 * the registry and publishes while still holding its lock. Reading is all or nothing: one bad file
 * fails the call, because a caller that deletes unheld files must not work from a partial set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/attachments/canonical.hpp"
#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"
#include "kit/uuid.hpp"

namespace attachments {

namespace fs = std::filesystem;

namespace {

std::string_view holds_kind(int err) { return kit::kind_name(kit::full_kind_of_errno(err)); }
std::string_view holds_kind(const std::error_code& ec) { return holds_kind(ec.value()); }

// A std::set iterates in order, so equal sets give equal bytes whatever order the paths were added
// in.
std::string holds_json(const std::set<std::string>& paths) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("paths");
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
  w.end_object();
  return out;
}


// 0 or the errno of the first failing step.
int write_file_whole(const fs::path& tmp, const fs::path& final_path, std::string_view bytes) {
  // O_EXCL makes the open fail when the name exists, so two writers can never fill the same
  // temporary.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  // write may take fewer bytes than it is offered: of 100 bytes with 60 taken, the next turn
  // offers the last 40. A call interrupted by a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush comes before the rename, so that the final name is not given to bytes that may still
  // be lost in a crash.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), final_path.c_str()) != 0) err = errno;
  ::close(fd);
  // The temporary is removed after any failed step, including a failed rename; the file under the
  // final name has not been touched by then.
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

HoldsFile holds_file_of(const AttachmentRoots& roots) {
  return HoldsFile{roots.primary / kHoldsDirName, std::string(kHoldsOwner)};
}

void publish_holds(const HoldsFile& file, const std::set<std::string>& paths) {
  std::error_code ec;
  fs::create_directories(file.dir, ec);
  int err = ec ? ec.value() : 0;
  if (err == 0) {
    auto uuid = kit::random_uuid_simple();
    // The temporary lies in the same folder as the target, since rename cannot move a file across
    // file systems. Its leading dot keeps read_holds from picking it up.
    err = uuid ? write_file_whole(file.dir / fmt::format(".{}.{}.tmp", file.install, *uuid),
                                  file.dir / (file.install + ".json"), holds_json(paths))
               : uuid.error();
  }
  if (err != 0) {
    applog::warn("attachments.holds_publish_failed", fmt::format("kind={} held={}", holds_kind(err), paths.size()));
  }
}

PublishHolds holds_publisher() {
  return [](const fs::path& dir, std::string_view owner, const std::set<std::string>& paths) {
    publish_holds(HoldsFile{dir, std::string(owner)}, paths);
  };
}

void release_holds(HoldsRegistry& registry, const HoldsFile& file, std::span<const std::string> paths) {
  std::lock_guard lock(registry.mutex);
  bool present = false;
  // As in record_holds, the call with the effect comes first so that every path is erased.
  for (const auto& path : paths) present = registry.paths.erase(path) > 0 || present;
  // An emptied registry is still published, as an empty list, rather than by removing the file:
  // read_holds treats a peer without a file as unknown, not as holding nothing.
  if (present) publish_holds(file, registry.paths);
}

std::expected<std::set<std::string>, std::string> read_holds(const fs::path& holds_dir,
                                                            std::span<const std::string> peers) {
  // Peers are checked before the folder is listed, so a missing folder counts as the empty set
  // only when no peer is asked for.
  for (const auto& peer : peers) {
    std::error_code ec;
    if (!fs::is_regular_file(holds_dir / (peer + ".json"), ec)) {
      return std::unexpected(fmt::format("peerHoldsUnknown install={}", peer));
    }
  }
  std::set<std::string> held;
  std::error_code ec;
  fs::directory_iterator it(holds_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return held;
    return std::unexpected(fmt::format("holdsUnlistable kind={}", holds_kind(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("holdsUnlistable kind={}", holds_kind(ec)));
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Hidden names are passed over, and the text after the last dot must be exactly "json":
    // "a.b.json" is read, while "json" and "a.json.tmp" are not.
    if (name.starts_with('.') || dot == std::string::npos || name.substr(dot + 1) != "json") continue;
    auto text = kit::read_regular_file(it->path());
    if (!text) {
      return std::unexpected(
          command_adapters::holds_unreadable(kit::IoError{kit::full_kind_of_errno(text.error()), text.error(), {}}));
    }
    const auto doc = json::parse_value(*text);
    const auto* object = doc ? doc->if_object() : nullptr;
    const auto* list = object ? object->if_contains("paths") : nullptr;
    // Text that does not parse, a top level that is no object and an absent "paths" all arrive
    // here as a null list. Other keys are ignored.
    if (list == nullptr || !list->is_array()) return std::unexpected(std::string(command_adapters::kHoldsUnparseable));
    std::vector<std::string> paths;
    paths.reserve(list->as_array().size());
    for (const auto& entry : list->as_array()) {
      if (!entry.is_string()) return std::unexpected(std::string(command_adapters::kHoldsUnparseable));
      paths.emplace_back(entry.as_string());
    }
    insert_canonical_paths(held, paths);
  }
  // An iterator whose increment fails becomes the end iterator, so without this check a broken
  // listing would pass for a complete one.
  if (ec) return std::unexpected(fmt::format("holdsUnlistable kind={}", holds_kind(ec)));
  return held;
}

}  // namespace attachments
