/*
 * Locates the engines directory and keeps its small on-disk state: build file names, the JSON
 * records that refer to builds, and the lock that serialises installs. Names are composed and
 * parsed by a matching pair of functions, and a current record is accepted only if its file name
 * parses. Both record readers share one three-field parser and answer none on any failure.
 * Replacing the current record goes through a synced temporary file and a rename, so a reader
 * without the lock sees the old record or the new one, never a part. That writer does not take the
 * install lock itself.
 */
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <tuple>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/flock_wait.hpp"
#include "kit/utf8.hpp"

namespace corrald_client {

std::optional<std::filesystem::path> engine_dir(const kit::AppHandle& app) {
  auto data = kit::data_dir(app);
  if (!data) {
    applog::warn("engine.dir", "outcome=unresolved err=" + data.error().describe());
    return std::nullopt;
  }
  // Only composes the path; InstallLock::take is what creates the engines directory.
  return *data / "engines" / keeper::family_dir_name();
}

}  // namespace corrald_client

namespace engine::install {
namespace {

// Shared by all threads of the process. Together with the process id it keeps the temporary names
// of concurrent writers apart.
std::atomic<std::uint64_t> temp_counter{0};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The file's text when it can be read whole; none otherwise.
std::optional<std::string> record_text(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The order is part of the contract with read_triple, which reads entry 0 as a number and entries
// 1 and 2 as strings.
constexpr std::array<json::Field, 3> kCurrentFields = {{{"build", json::Presence::required},
                                                        {"buildId", json::Presence::required},
                                                        {"file", json::Presence::required}}};
constexpr std::array<json::Field, 3> kPinFields = {{{"build", json::Presence::required},
                                                    {"buildId", json::Presence::required},
                                                    {"bundlePath", json::Presence::required}}};

// The three fields of a record text: a number and two strings.
std::optional<std::tuple<std::uint64_t, std::string, std::string>> read_triple(std::string_view text,
                                                                               std::span<const json::Field> fields,
                                                                               std::string_view record) {
  // Declared before the document parsed into it, so it is destroyed after it; what leaves the
  // function is the number and two strings of its own.
  json::Arena arena;
  auto doc = json::read_document(text, arena);
  if (!doc) return std::nullopt;
  auto matched = json::Fields::match(*doc, record, fields);
  if (!matched) return std::nullopt;
  auto build = matched->required(0, json::to_u64);
  auto id = matched->required(1, json::to_string);
  auto third = matched->required(2, json::to_string);
  if (!build || !id || !third) return std::nullopt;
  return std::tuple{*build, std::move(*id), std::move(*third)};
}

}  // namespace

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view short_id(std::string_view build_id) {
  if (build_id.size() <= 8) return build_id;
  const auto ninth = static_cast<unsigned char>(build_id[8]);
  // A UTF-8 continuation byte has the form 10xxxxxx, so a cut here would split a character. With
  // seven ASCII letters followed by the two bytes C3 A9, byte 8 is A9, A9 & C0 is 80, and the
  // whole id is returned.
  if ((ninth & 0xc0) == 0x80) return build_id;  // byte 8 continues a character
  return build_id.substr(0, 8);
}

std::string build_file_name(std::uint64_t build, std::string_view build_id) {
  // Build 42 with the id "0123456789ab" gives "vantory-engine-42-01234567".
  return std::string(kBuildFilePrefix) + std::to_string(build) + "-" + std::string(short_id(build_id));
}

std::optional<BuildFile> parse_build_file(std::string_view name) {
  // The length test also turns away the bare prefix, which has neither number nor id after it.
  if (name.size() <= kBuildFilePrefix.size() || !name.starts_with(kBuildFilePrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kBuildFilePrefix.size());
  const std::size_t dash = rest.find('-');
  // The first dash after the prefix ends the number, so "vantory-engine--ab" has an empty number
  // and is refused.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const auto build = parse_unsigned(rest.substr(0, dash), UINT64_MAX);
  if (!build) return std::nullopt;
  const std::string_view hex = rest.substr(dash + 1);
  if (hex.empty()) return std::nullopt;
  // Everything after that dash must be a hexadecimal digit, which rules out suffixes, further
  // dashes and path separators: "vantory-engine-42-01ab.tmp" is no build file. The length of the
  // id is not checked.
  for (const char c : hex) {
    if (!hex_digit(c)) return std::nullopt;
  }
  return BuildFile{*build, std::string(hex)};
}

std::filesystem::path temp_path(const std::filesystem::path& dir, std::string_view word) {
  // The increment is atomic, so two threads never receive the same number.
  const std::uint64_t n = temp_counter.fetch_add(1);
  return dir / (".tmp-" + std::string(word) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

std::string encode_current(const CurrentRecord& record) {
  // Build ids and file names are plain hex and ASCII names, but escape anyway.
  const auto quote = [](std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[(c >> 4) & 0xf]);
        out.push_back(kHex[c & 0xf]);
      } else {
        out.push_back(c);
      }
    }
    return out + "\"";
  };
  return "{\"build\":" + std::to_string(record.build) + ",\"buildId\":" + quote(record.build_id) +
         ",\"file\":" + quote(record.file) + "}\n";
}

std::optional<CurrentRecord> EngineBin::read_current(const std::filesystem::path& bin) {
  auto text = record_text(bin / "current.json");
  if (!text) return std::nullopt;
  auto triple = read_triple(*text, kCurrentFields, "struct CurrentRecord");
  if (!triple) return std::nullopt;
  auto& [build, id, file] = *triple;
  // A record that is valid JSON but names something else counts as no record at all, so callers
  // get a bare build file name.
  if (!parse_build_file(file)) return std::nullopt;
  return CurrentRecord{build, std::move(id), std::move(file)};
}

std::optional<Pin> EngineBin::read_pin(const std::filesystem::path& bin) {
  auto text = record_text(bin / "pin.json");
  if (!text) return std::nullopt;
  auto triple = read_triple(*text, kPinFields, "struct Pin");
  if (!triple) return std::nullopt;
  auto& [build, id, bundle] = *triple;
  return Pin{build, std::move(id), std::move(bundle)};
}

kit::IoResult<> EngineBin::make_current(const std::filesystem::path& bin, std::string_view build_id,
                                        std::uint64_t build) {
  const std::string name = build_file_name(build, build_id);
  // Checked before anything is written, so a refusal leaves the existing current.json in place.
  if (!regular_file_at(bin / name)) {
    return std::unexpected(kit::IoError{kit::IoKind::NotFound, 0, "build file to make current is missing"});
  }
  const std::string text = encode_current(CurrentRecord{build, std::string(build_id), name});
  if (auto made = kit::make_dirs(bin, kit::kNewDirMode); !made) return made;
  // Placed in the same directory as its target, since a rename replaces a file atomically only
  // within one file system.
  const std::filesystem::path temp = temp_path(bin, "record");
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(kit::error_at(errno, "create", temp));
  auto written = kit::write_all(fd.get(), text, temp);
  // The contents must reach the disk before the rename; otherwise a crash could leave current.json
  // pointing to an empty or partial file.
  if (written) written = kit::sync_fd(fd.get(), temp);
  // Each step runs only if the one before succeeded, so the first error is the one reported.
  if (written && ::rename(temp.c_str(), (bin / "current.json").c_str()) != 0) {
    written = std::unexpected(kit::error_at(errno, "rename", temp));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Flushes the directory entry as well, so that the rename itself lasts through a crash.
  kit::sync_dir(bin);
  return {};
}

InstallLock::~InstallLock() {
  // A moved-from lock holds -1 and closes nothing, so the lock is released once, by its last
  // owner.
  if (fd_ >= 0) ::close(fd_);
}

kit::IoResult<InstallLock> InstallLock::take(const std::filesystem::path& engines_dir,
                                             std::chrono::milliseconds wait) {
  if (auto made = kit::make_dirs(engines_dir, kit::kNewDirMode); !made) return std::unexpected(made.error());
  const std::filesystem::path path = engines_dir / ".install.lock";
  // The file is created if absent and then stays; the flock on it is what counts, not its
  // existence. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
  // holding the lock on.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(kit::error_at(errno, "open", path));
  // Takes ownership before the wait, so every error return below closes the descriptor.
  InstallLock lock(raw);
  auto locked = kit::lock_exclusive_within(raw, path, wait);
  if (!locked && locked.error().kind == kit::IoKind::TimedOut)
    return std::unexpected(kit::IoError{kit::IoKind::TimedOut, 0, "the engine install lock stayed held"});
  if (!locked) return std::unexpected(std::move(locked.error()));
  return lock;
}

}  // namespace engine::install
