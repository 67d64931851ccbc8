/*
 * Gives an engine directory a lasting id: the one stored in engine.json if that file passes its
 * checks, or else a newly published one. startup_identity chooses directory and family and logs
 * the result, while load_or_create_identity runs rounds of read_whole, judge, set_aside and
 * publish. Competing processes share nothing but the directory, so their agreement rests on link()
 * refusing a taken name: the loser goes round again and loads the winner's file. The order
 * matters: a damaged file must leave its name before a new one can be linked there.
 */
#include "engine/identity/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "engine/dirs/args.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/posix_file.hpp"
#include "kit/uuid.hpp"

namespace identity {
namespace {

namespace fs = std::filesystem;
using kit::error_at;
using kit::Fd;
using kit::sync_dir;
using kit::write_all;

// Rounds load_or_create_identity may run. A round is used up by losing the publish or by taking
// away a file other than the judged one; the bound turns endless contention into an error.
constexpr int kAttempts = 3;
// Suffix 0 stands for the plain name, so one call tries 100 names.
constexpr int kMaxCorruptSuffix = 99;

// Relaxed order is enough: callers need distinct numbers, which the atomic add gives, and no other
// data is published through it.
std::atomic<std::uint64_t> g_temp_counter{0};

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count; clamping it to 0 keeps a minus sign out of the
  // file names built from it.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// "<pid>-<ms>-<counter>": no two calls of one process, nor two processes, share it.
std::string unique_suffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(now_ms()) + "-" +
         std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// A version 4 UUID in lowercase hyphenated form.
kit::IoResult<std::string> new_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each call continues after those already
    // filled.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::last_error("getrandom"));
    }
    filled += static_cast<std::size_t>(n);
  }
  // The high four bits of byte 6 become the version and the top two of byte 8 the variant: 0xff
  // turns into 0x4f and 0xbf. The text thus has a 4 as its 13th hex digit and 8, 9, a or b as its
  // 17th.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// Device and inode name a file independently of its path, so the pair still matches after a
// rename; set_aside relies on that.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct ReadFile {
  std::string bytes;
  FileId id;  // of the file the bytes came from
};

// The whole file, none when it does not exist.
kit::IoResult<std::optional<ReadFile>> read_whole(const fs::path& path) {
  // O_NONBLOCK: a FIFO in its place must not stall the start-up.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<ReadFile>{};
    return std::unexpected(error_at(errno, "open", path));
  }
  Fd fd(raw);
  ReadFile out;
  struct stat st {};
  // Asking the descriptor rather than the path ties type and id to the file being read, even if
  // the name is given to another file meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_at(errno, "stat", path));
  // Opening a directory for reading succeeds, so it has to be refused here. Being an error and not
  // a judgement, it ends the call before set_aside could move anything.
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_at(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(kit::IoError{kit::IoKind::InvalidInput, 0, "not a regular file: " + path.string()});
  }
  out.id = FileId{st.st_dev, st.st_ino};
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_at(errno, "read", path));
    }
    // An empty file ends here at once and yields a ReadFile with no bytes, which is distinct from
    // the empty optional of a missing file.
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<ReadFile>(std::move(out));
}

// unreadable means the text is no JSON object, invalid that it is one with a missing or unfit core
// key. Both lead to set_aside; the difference survives as the reset reason.
enum class Judgement { valid, unreadable, invalid };

// Has to list the same keys that judge looks up, or a core key would turn up in extra as well.
bool is_core_key(std::string_view key) {
  return key == "schemaVersion" || key == "engineId" || key == "generation" || key == "family" ||
         key == "createdAt";
}

// Judges the file's content; fills `out` when it is valid.
Judgement judge(std::string_view text, EngineIdentity& out) {
  json::Arena arena;
  auto doc = json::read_document(text, arena);
  if (!doc || doc->kind() != json::Kind::object) return Judgement::unreadable;
  auto value = json::to_value(*doc);
  if (!value || !value->is_object()) return Judgement::unreadable;
  const json::Object& object = value->get_object();

  const json::Value* schema = object.if_contains("schemaVersion");
  const json::Value* id = object.if_contains("engineId");
  const json::Value* generation = object.if_contains("generation");
  const json::Value* family = object.if_contains("family");
  const json::Value* created = object.if_contains("createdAt");
  if (schema == nullptr || id == nullptr || generation == nullptr || family == nullptr || created == nullptr) {
    return Judgement::invalid;
  }

  // A non-negative integer is accepted in either signedness. The number itself is not compared
  // with 1, so a file with version 7 loads; -1 is invalid.
  if (schema->is_uint64()) {
    out.schema_version = schema->get_uint64();
  } else if (schema->is_int64() && schema->get_int64() >= 0) {
    out.schema_version = static_cast<std::uint64_t>(schema->get_int64());
  } else {
    return Judgement::invalid;
  }

  if (!id->is_string() || !kit::is_lowercase_uuid(std::string_view(id->get_string()))) return Judgement::invalid;
  // The string "2" is required; the number 2 is invalid.
  if (!generation->is_string() || generation->get_string() != "2") return Judgement::invalid;
  if (!family->is_string() || (family->get_string() != "channels" && family->get_string() != "dev")) {
    return Judgement::invalid;
  }

  // Negative times are accepted. The bound on the unsigned branch keeps the cast from wrapping:
  // 9223372036854775808 is one too large and therefore invalid.
  if (created->is_int64()) {
    out.created_at = created->get_int64();
  } else if (created->is_uint64() &&
             created->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.created_at = static_cast<std::int64_t>(created->get_uint64());
  } else {
    return Judgement::invalid;
  }

  // Reached after all checks. The version and time may already be set when a later check fails, so
  // `out` means something only together with valid.
  out.engine_id = std::string(id->get_string());
  out.generation = std::string(generation->get_string());
  out.family = std::string(family->get_string());
  out.extra.clear();
  for (const auto& member : object) {
    if (!is_core_key(member.key())) out.extra.emplace(member.key(), member.value());
  }
  return Judgement::valid;
}

// The compact text of a new identity, keys in their fixed order.
std::string encode(const EngineIdentity& id) {
  // Strings go in without JSON escaping, so they must hold no quotes, backslashes or control
  // characters. The text must also satisfy judge, since an engine that loses the race loads it;
  // extra is not written.
  std::string out;
  out += R"({"schemaVersion":)";
  out += std::to_string(id.schema_version);
  out += R"(,"engineId":")";
  out += id.engine_id;
  out += R"(","generation":")";
  out += id.generation;
  out += R"(","family":")";
  out += id.family;
  out += R"(","createdAt":)";
  out += std::to_string(id.created_at);
  out += '}';
  return out;
}

// Writes the complete file under a fresh temporary name, then links it in as
// engine.json, which fails with AlreadyExists when another engine published first.
kit::IoResult<> publish(const fs::path& dir, const fs::path& target, std::string_view bytes) {
  // The temporary file sits in the target's directory because link() cannot cross file systems.
  const fs::path temp = dir / ("." + std::string(kFileName) + ".tmp-" + unique_suffix());
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (raw < 0) return std::unexpected(error_at(errno, "create", temp));

  // Gathers the failures of filling the file into one result, so the temporary name is removed in
  // one place.
  auto filled = [&]() -> kit::IoResult<> {
    Fd fd(raw);
    if (auto r = write_all(fd.get(), bytes, temp); !r) return r;
    // The umask may have cleared bits of the mode given to open; this sets them exactly.
    if (::fchmod(fd.get(), kFileMode) != 0) return std::unexpected(error_at(errno, "chmod", temp));
    // The content must reach the disk before the link makes it visible, or a crash could leave
    // engine.json incomplete.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return std::unexpected(error_at(errno, "fsync", temp));
    }
    // release() comes first so that Fd does not close the same number again. EINTR is no failure
    // here: Linux has freed the descriptor by then.
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(error_at(errno, "close", temp));
    return {};
  }();
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  // rename() would replace a file published meanwhile; link() fails with EEXIST, which the caller
  // answers with another round.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(kit::from_errno(err, "link " + temp.string() + " -> " + target.string()));
  }
  ::unlink(temp.c_str());
  sync_dir(dir);
  return {};
}

// moved: the judged file was kept. vanished: the name was already gone. raced: the file taken was
// not the judged one. The caller publishes after the first two and reads again after raced.
enum class SetAside { moved, vanished, raced };

struct Aside {
  SetAside how = SetAside::vanished;
  fs::path kept;  // when moved
};

// Sets the judged file aside as engine.json.corrupt-T (then -T-1 .. -T-99).
// It is first renamed to a name private to this call, so a file that another
// engine published between our read and the rename is recognised (and put
// back), and the kept name is taken with link(), which never replaces a copy
// kept by someone else. Nothing taken away is ever deleted.
kit::IoResult<Aside> set_aside(const fs::path& dir, const fs::path& path, const FileId& judged) {
  const fs::path hidden = dir / ("." + std::string(kFileName) + ".aside-" + unique_suffix());
  if (::rename(path.c_str(), hidden.c_str()) != 0) {
    if (errno == ENOENT) return Aside{};
    return std::unexpected(kit::from_errno(errno, "rename " + path.string() + " -> " + hidden.string()));
  }
  // Uses link() so that an engine.json published in the meantime is not replaced; in that case the
  // file stays under its hidden name.
  auto put_back = [&] {
    if (::link(hidden.c_str(), path.c_str()) == 0) {
      ::unlink(hidden.c_str());
      return true;
    }
    return false;
  };
  struct stat st {};
  const bool ours = ::stat(hidden.c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == judged;
  // When the name is taken again, a foreign file falls through to the loop and gets a corrupt name
  // too, still reported as raced.
  if (!ours && put_back()) return Aside{SetAside::raced, {}};

  const std::string base = std::string(kFileName) + ".corrupt-" + std::to_string(now_ms());
  // With T = 5000 the names tried are engine.json.corrupt-5000, then -5000-1 up to -5000-99.
  for (int n = 0; n <= kMaxCorruptSuffix; ++n) {
    fs::path candidate = dir / (n == 0 ? base : base + "-" + std::to_string(n));
    if (::link(hidden.c_str(), candidate.c_str()) == 0) {
      ::unlink(hidden.c_str());
      return Aside{ours ? SetAside::moved : SetAside::raced, std::move(candidate)};
    }
    if (errno == EEXIST) continue;
    // Saved before put_back, whose own calls may change errno.
    const int err = errno;
    put_back();
    return std::unexpected(kit::from_errno(err, "link " + hidden.string() + " -> " + candidate.string()));
  }
  put_back();
  return std::unexpected(kit::IoError{kit::IoKind::AlreadyExists, EEXIST, "no free engine.json.corrupt name"});
}

kit::IoResult<> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "create " + dir.string()));
  return {};
}

}  // namespace

std::string_view outcome_name(EngineIdentity::Outcome outcome) {
  switch (outcome) {
    case EngineIdentity::Outcome::loaded:
      return "loaded";
    case EngineIdentity::Outcome::created:
      return "created";
    case EngineIdentity::Outcome::reset:
      return "reset";
  }
  return "loaded";
}

std::string_view reason_name(EngineIdentity::ResetReason reason) {
  return reason == EngineIdentity::ResetReason::unreadable ? "unreadable" : "invalid";
}

// Each round reads the file afresh and ends in a valid identity, an error or another round. I/O
// errors other than a lost publish are returned at once.
kit::IoResult<EngineIdentity> load_or_create_identity(const fs::path& dir, engine::EngineFamily family) {
  if (auto r = create_dirs(dir); !r) return std::unexpected(std::move(r.error()));
  const fs::path path = dir / kFileName;

  // Lives across rounds: if this call sets a file aside in round one, loses the publish and loads
  // the winner's file in round two, the outcome is still reset with the kept path.
  std::optional<std::pair<EngineIdentity::ResetReason, fs::path>> reset;
  auto finish = [&](EngineIdentity id, EngineIdentity::Outcome plain) {
    if (reset) {
      id.outcome = EngineIdentity::Outcome::reset;
      id.reset_reason = reset->first;
      id.kept = reset->second;
    } else {
      id.outcome = plain;
    }
    return id;
  };

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = read_whole(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      EngineIdentity loaded;
      const Judgement judgement = judge((*read)->bytes, loaded);
      if (judgement == Judgement::valid) return finish(std::move(loaded), EngineIdentity::Outcome::loaded);

      auto aside = set_aside(dir, path, (*read)->id);
      if (!aside) return std::unexpected(std::move(aside.error()));
      if (aside->how == SetAside::raced) continue;
      // After vanished nothing is recorded, because this call kept no file and has no path to
      // report.
      if (aside->how == SetAside::moved) {
        reset.emplace(judgement == Judgement::unreadable ? EngineIdentity::ResetReason::unreadable
                                                         : EngineIdentity::ResetReason::invalid,
                      aside->kept);
      }
    }

    EngineIdentity fresh;
    auto uuid = new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    fresh.engine_id = std::move(*uuid);
    fresh.generation = "2";
    fresh.family = std::string(family.name());
    fresh.created_at = now_ms();
    fresh.schema_version = 1;
    auto published = publish(dir, path, encode(fresh));
    if (published) return finish(std::move(fresh), EngineIdentity::Outcome::created);
    // AlreadyExists means another engine linked its file after our read. The fresh id is dropped
    // and the next round reads that file.
    if (published.error().kind != kit::IoKind::AlreadyExists) return std::unexpected(std::move(published.error()));
  }
  return std::unexpected(kit::IoError{kit::IoKind::Other, 0, "engine.json kept changing"});
}

std::optional<EngineIdentity> startup_identity(std::span<const std::string> args,
                                               const std::optional<std::string>& flavor) {
  const auto dir = engine::engine_dir_arg(args);
  if (!dir) return std::nullopt;

  std::optional<engine::EngineFamily> family = engine::EngineFamily::from_dir_name(*dir);
  if (flavor) {
    // A dev directory's port is handed on with the flavour; otherwise 0 is passed.
    const std::uint16_t dev_port =
        family && family->kind() == engine::EngineFamily::Kind::dev ? family->port() : 0;
    // A flavour that yields no family leaves the one from the directory name in force.
    if (auto named = engine::EngineFamily::from_flavor(*flavor, dev_port)) family = named;
  }
  // Checked before any file work, so an unknown family creates no directory.
  if (!family) {
    enginelog::error("engine_identity", "outcome=failed err=unknownFamily");
    return std::nullopt;
  }

  auto id = load_or_create_identity(*dir, *family);
  if (!id) {
    enginelog::error("engine_identity", "outcome=failed err=" + std::string(kit::kind_name(id.error().kind)));
    return std::nullopt;
  }
  const std::string short_id = id->engine_id.substr(0, 8);
  if (id->outcome == EngineIdentity::Outcome::reset) {
    enginelog::warn("engine_identity", "outcome=reset reason=" + std::string(reason_name(id->reset_reason)) +
                                           " engine=" + short_id + " kept=" + id->kept.string());
  } else {
    enginelog::info("engine_identity", "outcome=" + std::string(outcome_name(id->outcome)) + " engine=" +
                                           short_id + " generation=" + id->generation + " family=" + id->family);
  }
  // The result is a member of another object, so without the move it would be copied.
  return std::move(*id);
}

}  // namespace identity
