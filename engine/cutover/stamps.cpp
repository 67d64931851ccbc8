/*
 * Reads and edits the cut-over markers as JSON text in memory, and puts files on disk so that a
 * reader finds a whole file or none. stamp and unstamp parse the bytes, change the root object and
 * return new text; storing that text is left to the caller. The hold works by being there:
 * read_hold looks at the type of the file, not at its content. publish_new takes its temporary
 * names from the same prefix that is_publish_temp and remove_publish_temps match, so a leftover is
 * found by the rule that named it.
 */
#include "engine/cutover/stamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/cutover/publish.hpp"
#include "engine/store_core/file.hpp"
#include "json/parse_value.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

// Accepts both integer kinds because the parser stores a small number such as 2 as signed and uses
// the unsigned kind above the signed range. A double such as 2.0, a negative number or a string
// gives none; null is allowed so that if_contains can be passed straight in.
std::optional<std::uint64_t> stamps_unsigned(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

bool stamps_has_stamp_version(const json::Object& root) {
  const auto version = stamps_unsigned(root.if_contains("schemaVersion"));
  return version && *version >= 2;
}

// Shared by all publishing threads of the process. Relaxed order is enough, since just the
// uniqueness of each value matters and no other data is published through it.
std::atomic<std::uint64_t> g_publish_counter{0};

}  // namespace

namespace cutover {

std::optional<CutoverStamp> read_stamp(std::string_view bytes) {
  const auto parsed = json::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& root = parsed->get_object();
  if (!stamps_has_stamp_version(root)) return std::nullopt;
  const json::Value* to = root.if_contains("migratedTo");
  if (to == nullptr || !to->is_object()) return std::nullopt;
  const json::Object& stamp = to->get_object();
  const json::Value* engine = stamp.if_contains("engineId");
  if (engine == nullptr || !engine->is_string()) return std::nullopt;
  CutoverStamp out;
  out.engine_id = std::string(engine->get_string());
  if (const json::Value* backup = stamp.if_contains("backup"); backup != nullptr && backup->is_string()) {
    out.backup = std::string(backup->get_string());
  }
  // A stamp without a usable time still counts: "at" -1 gives 0, while a missing "engineId" above
  // rejects the whole stamp.
  out.at = stamps_unsigned(stamp.if_contains("at")).value_or(0);
  return out;
}

std::expected<std::string, StampRefusal> stamp(std::string_view bytes, std::string_view engine_id, std::uint64_t at,
                                               std::string_view backup) {
  auto parsed = json::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(StampRefusal::not_an_object);
  json::Object& root = parsed->get_object();
  // Checked before the first change, so a second call cannot overwrite the engine and backup
  // recorded by the first. The text "2" is no integer, so it passes here and is replaced by the
  // number 2.
  if (stamps_has_stamp_version(root)) return std::unexpected(StampRefusal::already_stamped);
  root.insert_or_assign("schemaVersion", std::uint64_t{2});
  json::Object to;
  to.emplace("engineId", json::String(engine_id));
  to.emplace("at", at);
  to.emplace("backup", json::String(backup));
  root.insert_or_assign("migratedTo", std::move(to));
  return json::pretty(*parsed);
}

std::optional<std::string> unstamp(std::string_view bytes) {
  // Demands a full stamp, not just the version: {"schemaVersion":2} alone gives none and is not
  // set back to 1.
  if (!read_stamp(bytes)) return std::nullopt;
  auto parsed = json::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Object& root = parsed->get_object();
  // boost's erase moves the last member into the gap, as the file's form wants.
  root.erase("migratedTo");
  root.insert_or_assign("schemaVersion", std::uint64_t{1});
  return json::pretty(*parsed);
}

// A missing "sealed" reads as finished; an unfinished cut-over has to say so with an explicit
// false.
bool is_unsealed(const json::Value& migrated_from) {
  if (!migrated_from.is_object()) return false;
  const json::Value* sealed = migrated_from.get_object().if_contains("sealed");
  return sealed != nullptr && sealed->is_bool() && !sealed->get_bool();
}

std::optional<std::string> mode_of(const json::Value& migrated_from) {
  if (!migrated_from.is_object()) return std::nullopt;
  const json::Value* mode = migrated_from.get_object().if_contains("mode");
  if (mode == nullptr || !mode->is_string()) return std::nullopt;
  return std::string(mode->get_string());
}

// The doubled braces are fmt's escapes for literal ones.
std::string hold_text(std::uint64_t since) { return fmt::format(R"({{"since":{},"reason":"rollback"}})", since); }

bool read_hold(const fs::path& engine_dir) {
  struct stat st {};
  const fs::path file = engine_dir / kHoldFile;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

kit::IoResult<> write_hold(const fs::path& engine_dir, std::uint64_t since) {
  return write_atomic(engine_dir, engine_dir / kHoldFile, hold_text(since));
}

kit::IoResult<bool> release_hold(const fs::path& engine_dir) {
  const fs::path file = engine_dir / kHoldFile;
  // unlink acts on the name itself, so a symbolic link is removed and its target stays. A
  // directory here fails with an error other than ENOENT and is reported.
  if (::unlink(file.c_str()) == 0) {
    kit::sync_dir(engine_dir);
    return true;
  }
  if (errno == ENOENT) return false;
  return std::unexpected(kit::error_at(errno, "remove", file));
}

}  // namespace cutover

namespace publish {

namespace {

std::string publish_temp_prefix(std::string_view stem) { return fmt::format(".{}.publish-tmp-", stem); }

}  // namespace

bool is_publish_temp(std::string_view name, std::string_view stem) {
  const std::string prefix = publish_temp_prefix(stem);
  // Strictly longer, so the bare prefix with nothing after it is not taken for a temporary.
  return name.size() > prefix.size() && name.starts_with(prefix);
}

kit::IoResult<std::string> publish_new(const fs::path& dir, std::string_view stem, std::string_view bytes,
                                       const NameFor& name_for) {
  const std::string prefix = publish_temp_prefix(stem) + std::to_string(static_cast<long long>(::getpid())) + "-";
  // A name taken by a leftover of another process only costs a counter value.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = dir / (prefix + std::to_string(g_publish_counter.fetch_add(1, std::memory_order_relaxed)));
    // O_EXCL refuses a name that exists, even as a link, so another process's file is never
    // written to. The final name later shares this inode and with it the mode 0600.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(kit::error_at(errno, "create", temp));
  }
  if (fd < 0) {
    return std::unexpected(kit::IoError{.kind = kit::IoKind::AlreadyExists,
                                        .os_error = EEXIST,
                                        .context = "no free temporary name in " + dir.string()});
  }
  const auto drop_temp = [&] { ::unlink(temp.c_str()); };
  {
    kit::Fd owned(fd);
    if (auto written = kit::write_all(owned.get(), bytes, temp); !written) {
      drop_temp();
      return std::unexpected(written.error());
    }
    // Must come before the link; otherwise a crash could leave a final name whose bytes never
    // reached the disk.
    if (auto synced = kit::sync_fd(owned.get(), temp); !synced) {
      drop_temp();
      return std::unexpected(synced.error());
    }
    // Closed by hand so that the result can be checked. EINTR is let through because the data is
    // already flushed and Linux has released the descriptor by then.
    if (::close(owned.release()) != 0 && errno != EINTR) {
      const int err = errno;
      drop_temp();
      return std::unexpected(kit::error_at(err, "close", temp));
    }
  }
  // The loop has no limit of its own: name_for must give none at some attempt if the names can all
  // be taken.
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::optional<std::string> name = name_for(attempt);
    if (!name) {
      drop_temp();
      return std::unexpected(kit::IoError{.kind = kit::IoKind::AlreadyExists,
                                          .os_error = EEXIST,
                                          .context = "no free name in " + dir.string()});
    }
    const fs::path target = dir / *name;
    // link fails with EEXIST where rename would replace the existing file, and the new name shows
    // the complete content at once.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      drop_temp();
      // Comes after the unlink, so one flush covers both the new name and the removed temporary.
      kit::sync_dir(dir);
      return std::move(*name);
    }
    if (errno != EEXIST) {
      // Saved first, because the unlink in drop_temp may change errno.
      const int err = errno;
      drop_temp();
      return std::unexpected(kit::from_errno(err, "link " + temp.string() + " -> " + target.string()));
    }
  }
}

std::size_t remove_publish_temps(const fs::path& dir, std::string_view stem) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened sets ec, so the loop is skipped and the count is 0.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_publish_temp(it->path().filename().string(), stem)) continue;
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace publish

}  // namespace store
