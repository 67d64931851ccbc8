/*
 * Settings on this computer are read, checked and edited here, with each refusal returned as a
 * code string. A profile write runs from write_profile through profile_edit to write_keys, which
 * takes the lock, reads the file, lets apply_edits change the document in memory and replaces the
 * file with the serialised result. Reading a profile takes no lock. parse_settings, profile_of,
 * apply_edits and serialise touch no files, so they also suit bytes obtained elsewhere.
 */
#include "agents-plugin/providers/muse/muse_config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_config/document.hpp"
#include "agents-plugin/providers/claude/claude_config/local_files.hpp"
#include "agents-plugin/providers/muse/muse_login/credential.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"

namespace muse_config {

namespace {

// The prefix brings its own separator, as "io:" does in read_profile.
std::string kind_code(std::string_view prefix, kit::IoKind kind) {
  return fmt::format("{}{}", prefix, kit::kind_name(kind));
}

std::string write_failed(int err) { return kind_code(kWriteFailed, kit::full_kind_of_errno(err)); }

void log_write_refused(std::string_view reason) {
  applog::warn("muse_config.write_refused", fmt::format("file={} reason={}", kSettingsFile, reason));
}

// The whole of `bytes` as one JSON value, or none.
std::optional<json::Value> parse_json(std::string_view bytes) {
  json::Arena arena;
  json::Reader reader(bytes, arena);
  json::Value doc;
  if (!reader.read_value_into(doc, 0)) return std::nullopt;
  // White space may follow the value but nothing else: "{}\n\n" is accepted, "{} x" is not.
  reader.skip_ws();
  if (!reader.at_end()) return std::nullopt;
  return doc;
}

// The JSON number 1 as an integer: 1.0, -1, "1" and the rest are not.
bool exactly_one(const json::Value& v) {
  // The same number can be stored as a signed or an unsigned integer, so both kinds are tested.
  return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1);
}

// There is always at least one segment: "a.b" gives "a" and "b", and an empty path gives one empty
// segment.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = path.find('.');
    out.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    path.remove_prefix(dot + 1);
  }
}

// Walks every segment but the last from the root: fine when a segment is
// missing (the edit creates the rest), kCorrupt when one holds a value that
// is no object.
Result<void> check_path(const json::Object& root, const std::vector<std::string>& segments) {
  const json::Object* at = &root;
  // The last segment is left out because the edit replaces or removes whatever it holds. For
  // "permissions.default_profile" only "permissions" has to be an object.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const json::Value* next = at->if_contains(segments[i]);
    if (next == nullptr) return {};
    if (!next->is_object()) return std::unexpected(std::string(kCorrupt));
    at = &next->get_object();
  }
  return {};
}

std::string joined_keys(const EditSet& edits) {
  std::string out;
  for (const auto& [path, value] : edits) {
    if (!out.empty()) out += ',';
    out += path;
  }
  return out;
}

// Opens the lock file without following a link at its path, creating it
// (0666 before the umask) when it is missing; the errno on failure.
std::expected<int, int> open_lock_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock after this process has closed it.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return std::unexpected(errno);
  // O_EXCL makes the creation fail with EEXIST if the path has appeared since the first open,
  // which is how the race is noticed.
  fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return std::unexpected(errno);
  // Another writer created it between the two opens: open theirs.
  fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

bool is_profile_id(std::string_view profile) {
  return std::any_of(kProfileModes.begin(), kProfileModes.end(),
                     [profile](const ProfileMode& row) { return row.profile == profile; });
}

Result<std::optional<std::string_view>> mode_for_profile(const std::optional<std::string>& profile) {
  // No profile is a valid input with no mode, unlike an unknown id, which is an error.
  if (!profile) return std::nullopt;
  for (const ProfileMode& row : kProfileModes) {
    if (row.profile == *profile) return row.mode;
  }
  return std::unexpected(std::string(kProfile));
}

Result<std::filesystem::path> settings_dir(bool remote) {
  // The directory below comes from this process's environment, which says nothing about another
  // host.
  if (remote) return std::unexpected(std::string(kRemote));
  auto dir = muse_login::config_dir_in(muse_login::credential_env());
  if (!dir) return std::unexpected(std::string(kNoHome));
  return *std::move(dir);
}

FileRead read_file(const std::filesystem::path& path) {
  // stat follows links, so a link to a regular file passes and a dangling one counts as absent, as
  // does a missing directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Absent{};
    return IoFailure{kit::full_kind_of_errno(errno)};
  }
  // Checked before any open, since opening something like a named pipe could block.
  if (!S_ISREG(st.st_mode)) return Corrupt{};
  // The size is checked before the bytes are loaded, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return TooLarge{};
  auto bytes = kit::read_regular_file(path);
  if (!bytes) {
    // Replaced by something else since the look at it.
    if (bytes.error() == EISDIR || bytes.error() == EINVAL) return Corrupt{};
    if (bytes.error() == ENOENT) return Absent{};
    return IoFailure{kit::full_kind_of_errno(bytes.error())};
  }
  if (bytes->size() > kMaxSettingsBytes) return TooLarge{};  // it grew meanwhile
  auto doc = parse_json(*bytes);
  if (!doc || !doc->is_object()) return Corrupt{};
  return *std::move(doc);
}

Result<std::optional<json::Value>> parse_settings(const std::optional<std::string_view>& bytes) {
  // No bytes stand for no file and pass through as no document, which is not an error.
  if (!bytes) return std::nullopt;
  if (bytes->size() > kMaxSettingsBytes) return std::unexpected(std::string(kTooLarge));
  auto doc = parse_json(*bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kCorrupt));
  return doc;
}

Result<std::optional<std::string>> profile_of(const std::optional<json::Value>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  const json::Object& root = document->get_object();
  // A missing version is accepted, but any value other than the integer 1 is refused before
  // further keys are read, as their meaning could differ.
  if (const json::Value* v = root.if_contains("schema_version"); v != nullptr && !exactly_one(*v))
    return std::unexpected(std::string(kSchema));
  const json::Value* permissions = root.if_contains("permissions");
  if (permissions == nullptr) return std::nullopt;
  if (!permissions->is_object()) return std::unexpected(std::string(kCorrupt));
  const json::Object& p = permissions->get_object();
  if (const json::Value* v = p.if_contains("schema_version"); v != nullptr && !exactly_one(*v))
    return std::unexpected(std::string(kSchema));
  const json::Value* profile = p.if_contains("default_profile");
  if (profile == nullptr) return std::nullopt;
  // A null here is refused too; only a missing key means no profile. The string is not compared
  // with the known ids, so an unknown one is returned and it is mode_for_profile that refuses it.
  if (!profile->is_string()) return std::unexpected(std::string(kProfile));
  return std::string(profile->get_string());
}

Result<std::optional<std::string>> read_profile(const std::filesystem::path& dir) {
  const FileRead read = read_file(dir / kSettingsFile);
  Result<std::optional<std::string>> out = std::visit(
      [](const auto& r) -> Result<std::optional<std::string>> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Absent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, json::Value>) {
          return profile_of(r);
        } else if constexpr (std::is_same_v<R, TooLarge>) {
          return std::unexpected(std::string(kTooLarge));
        } else if constexpr (std::is_same_v<R, Corrupt>) {
          return std::unexpected(std::string(kCorrupt));
        } else {
          // This branch is for IoFailure, the alternative with a `kind`; a new alternative without
          // one would not compile here.
          return std::unexpected(kind_code("io:", r.kind));
        }
      },
      read);
  // A missing file or profile is a normal answer and is not logged.
  if (!out) applog::warn("muse_config.profile_refused", fmt::format("file={} reason={}", kSettingsFile, out.error()));
  return out;
}

Result<json::Value> apply_edits(std::optional<json::Value> document, const EditSet& edits, bool ensure_schema) {
  // Without a document the edits start from an empty object. The document is taken by value, so a
  // refusal further down discards the working copy and no half-edited result gets out.
  json::Value doc = document ? std::move(*document) : json::Value(json::Object{});
  if (!doc.is_object()) return std::unexpected(std::string(kCorrupt));
  json::Object& root = doc.get_object();

  if (const json::Value* v = root.if_contains("schema_version")) {
    if (!exactly_one(*v)) return std::unexpected(std::string(kSchema));
  } else {
    root.emplace("schema_version", 1);
  }

  // All paths are checked before the first edit is made. The value pointers point into `edits`,
  // which stays unchanged for the whole call.
  std::vector<std::pair<std::vector<std::string>, const json::Value*>> paths;
  paths.reserve(edits.size());
  for (const auto& [path, value] : edits) {
    paths.emplace_back(segments_of(path), &value);
    if (auto checked = check_path(root, paths.back().first); !checked) return std::unexpected(checked.error());
  }

  if (ensure_schema) {
    const std::vector<std::string> schema_path = {"permissions", "schema_version"};
    // This check is what allows get_object() below: permissions is either missing or an object by
    // then.
    if (auto checked = check_path(root, schema_path); !checked) return std::unexpected(checked.error());
    const json::Value* permissions = root.if_contains("permissions");
    const json::Value* version = permissions != nullptr ? permissions->get_object().if_contains("schema_version")
                                                        : nullptr;
    // A null version is treated like a missing one and becomes 1, while a 2 is refused rather than
    // overwritten.
    if (version == nullptr || version->is_null()) {
      claude_config::set_at_path(doc, schema_path, json::Value(1));
    } else if (!exactly_one(*version)) {
      return std::unexpected(std::string(kSchema));
    }
  }

  for (const auto& [segments, value] : paths) {
    // Null is the sign for removal, so an edit cannot store a null.
    if (value->is_null()) {
      claude_config::remove_at_path(doc, segments);
    } else {
      claude_config::set_at_path(doc, segments, *value);
    }
  }
  return doc;
}

std::string serialise(const json::Value& document) { return json::pretty(document) + "\n"; }

EditSet profile_edit(const std::optional<std::string>& profile) {
  EditSet edits;
  // No profile becomes a null value, which apply_edits carries out as the removal of the key.
  edits.emplace("permissions.default_profile", profile ? json::Value(*profile) : json::Value(nullptr));
  return edits;
}

Result<void> write_keys(const std::filesystem::path& dir, const EditSet& edits, bool ensure_schema) {
  // With nothing to change, neither the directory nor the lock file is created.
  if (edits.empty()) return {};
  // The directory has to come first because the lock file is opened inside it.
  if (auto made = kit::make_dirs(dir, 0777); !made) {
    const std::string code = kind_code(kWriteFailed, kit::full_kind(made.error()));
    log_write_refused(code);
    return std::unexpected(code);
  }
  auto lock_fd = open_lock_file(dir / kLockFile);
  if (!lock_fd) {
    const std::string code = write_failed(lock_fd.error());
    log_write_refused(code);
    return std::unexpected(code);
  }
  const kit::Fd lock(*lock_fd);  // closing it releases the lock, on every path from here
  // The wait is bounded: running out of time gives kBusy, and other lock errors are reported as
  // failed writes.
  if (auto locked = kit::lock_exclusive_within(lock.get(), dir / kLockFile, kLockWait); !locked) {
    const std::string code = locked.error().kind == kit::IoKind::TimedOut
                                 ? std::string(kBusy)
                                 : kind_code(kWriteFailed, kit::full_kind(locked.error()));
    log_write_refused(code);
    return std::unexpected(code);
  }

  const std::filesystem::path file = dir / kSettingsFile;
  std::optional<json::Value> current;
  bool created = false;
  // The file is read only once the lock is held, so the edits build on the document that the write
  // replaces. Reading earlier could lose the change of another writer that uses the same lock.
  FileRead read = read_file(file);
  if (std::holds_alternative<Absent>(read)) {
    created = true;
  } else if (auto* doc = std::get_if<json::Value>(&read)) {
    current = std::move(*doc);
  } else if (std::holds_alternative<TooLarge>(read)) {
    // A file that is too large, corrupt or unreadable ends the write here and is left as it was;
    // only a missing one is started afresh.
    return std::unexpected(std::string(kTooLarge));
  } else if (std::holds_alternative<Corrupt>(read)) {
    return std::unexpected(std::string(kCorrupt));
  } else {
    return std::unexpected(kind_code(kWriteFailed, std::get<IoFailure>(read).kind));
  }

  auto edited = apply_edits(std::move(current), edits, ensure_schema);
  if (!edited) return std::unexpected(edited.error());
  if (auto written = claude_config::write_atomic(file, serialise(*edited), false); !written)
    return std::unexpected(fmt::format("{}{}", kWriteFailed, claude_config::io_message(written.error())));
  // The keys come from the page: escaped, so that none can forge a field.
  applog::info("muse_config.write",
               fmt::format("keys={} created={}", enginelog::value(joined_keys(edits)), created));
  return {};
}

Result<void> write_profile(const std::filesystem::path& dir, const std::optional<std::string>& profile) {
  // The id is checked before the directory or the lock is touched. None passes, as it asks for
  // removal.
  if (profile && !is_profile_id(*profile)) {
    log_write_refused(kInvalidValue);
    return std::unexpected(std::string(kInvalidValue));
  }
  // The last argument makes sure permissions.schema_version is present. Removing the profile when
  // there is no file therefore still creates one, holding the two schema versions.
  return write_keys(dir, profile_edit(profile), true);
}

}  // namespace muse_config
