// The command frame of `corrald store`: option lookup, dispatch, the usage
// text, the shared checks, and the verbs dump, reset, migrate --dry-run and
// cutover. The edit verbs are in store_cli_edit.cpp, rollback and recover in
// store_cli_rollback.cpp.
#include "engine/store_cli/store_cli.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "engine/migrate/export.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_cli/store_cli_internal.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "json/parse_value.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace store_command {

namespace fs = std::filesystem;

namespace detail {

// Writes by length, so a NUL byte inside the text does not cut it short. Flushing after each write
// keeps this text in step with what err() prints when both streams lead to the same place.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kUsage =
    "usage: store dump --engine-dir <dir> [--token-file <path>]\n"
    "       store reset --engine-dir <dir>\n"
    "       store migrate --dry-run --source <workspace file>\n"
    "       store import --merge --source <workspace file> --engine-dir <dir> [--token-file <path>]\n"
    "       store remove-projects [--ids <a,b>] [--under <dir>] [--id-prefix <p>] --engine-dir <dir> "
    "[--token-file <path>]\n"
    "       store rollback --engine-dir <dir> --workspace <file> [--engine-port <p>]... [--token-file <path>]\n"
    "       store rollback --release --engine-dir <dir>\n"
    "       store recover --engine-dir <dir> --workspace <file> [--token-file <path>]\n"
    "       store cutover --source <file> --engine-dir <dev-\u2026 dir>\n";

// Gives the exit code as well as printing, so a verb can leave with "return detail::usage();".
int usage() {
  err(kUsage);
  return 2;
}

std::expected<std::string, kit::IoKind> read_text(const fs::path& path) {
  auto text = kit::read_regular_file(path);
  if (!text) return std::unexpected(kit::kind_of_errno(text.error()));
  return std::move(*text);
}

// False for every stat failure, not just a missing file: a directory that may not be searched
// looks the same to the callers as one without a store. Symbolic links are followed.
bool can_examine(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Without O_CREAT a missing file gives -1 and is not made. Callers here test for fd >= 0 and carry
// on without the lock when there is no lock file.
int open_existing_rw(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

// Blocks until the lock is granted. A signal that interrupts the wait restarts it; any other
// failure comes back as its errno, with 0 meaning done.
int flock_waiting(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace detail

using detail::err;
using detail::out;

std::optional<std::string> option_value(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    // The length test comes first so that a[name.size()] is in range, and the "=" test keeps
    // longer names apart. For "--source", the argument "--source=ws.json" has "=" at index 8 and
    // matches, while "--sources=x" has "s" there and does not.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      std::string rest = a.substr(name.size() + 1);
      if (rest.empty()) return std::nullopt;
      return rest;
    }
  }
  return std::nullopt;
}

std::vector<std::string> option_values(Args args, std::string_view name) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      // Unlike option_value, empty values are kept here, so the caller has to judge them. A name
      // standing last, with nothing after it, adds no entry.
      if (i + 1 < args.size()) values.push_back(args[i + 1]);
    } else if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      values.push_back(a.substr(name.size() + 1));
    }
  }
  return values;
}

bool has_flag(Args args, std::string_view name) {
  for (const std::string& a : args)
    if (a == name) return true;
  return false;
}

namespace {

// Checks the 8-4-4-4-12 layout, which puts the hyphens at 8, 13, 18 and 23, with lowercase hex
// digits elsewhere. The version and variant digits are not looked at.
bool is_lower_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An unreadable file, malformed JSON, a non-object and a missing or non-string "engineId" all end
// in the same empty result, so a caller cannot tell them apart.
std::optional<std::string> engine_id_in(const fs::path& engine_dir) {
  auto text = detail::read_text(engine_dir / "engine.json");
  if (!text) return std::nullopt;
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* id = value->get_object().if_contains("engineId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // This view points into `value`, which dies with the function; that is why the id is returned as
  // a fresh string.
  std::string_view text_id(id->get_string().data(), id->get_string().size());
  if (!is_lower_uuid(text_id)) return std::nullopt;
  return std::string(text_id);
}

bool check_token_file(Args args, const TokenReader& read_token) {
  auto path = option_value(args, "--token-file");
  if (!path) return false;
  // An empty TokenReader counts as unreadable. Testing it first also avoids the
  // std::bad_function_call that calling an empty std::function throws.
  if (read_token && read_token(fs::path(*path))) return false;
  err("refused: token file unreadable\n");
  return true;
}

std::optional<StoreRef> open_store(const fs::path& engine_dir) {
  auto id = engine_id_in(engine_dir);
  // Either lack gives the same message, printed on standard output because having no store is an
  // answer and not an error.
  if (!detail::can_examine(engine_dir / "store" / "store.json") || !id) {
    out("no store\n");
    return std::nullopt;
  }
  return StoreRef{engine_dir, std::move(*id)};
}

namespace {

int dump_verb(Args args, const fs::path& engine_dir, const TokenReader& read_token) {
  if (check_token_file(args, read_token)) return 1;
  const fs::path file = engine_dir / "store" / "store.json";
  store::StoreDoc doc;
  // A directory without a store is not a failure: the dump shows an empty document and exits 0.
  if (!detail::can_examine(file)) {
    doc = store::StoreDoc::empty(engine_id_in(engine_dir).value_or(""));
  } else {
    // A shared lock: the engine saves under the exclusive one, so no half-written file is read.
    const int fd = detail::open_existing_rw(engine_dir / "store" / "lock");
    // The lock sits on a separate file beside store.json. The wait lasts as long as another
    // process holds it exclusively.
    if (fd >= 0) (void)detail::flock_waiting(fd, LOCK_SH);
    auto read = store::read_store_file(file);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_UN);
      ::close(fd);
    }
    // The result is examined after the unlock, so the failure path leaves neither the lock nor the
    // descriptor behind.
    if (!read) {
      err(fmt::format("store dump: the store cannot be read ({})\n", read.error()));
      return 1;
    }
    doc = std::move(read->doc);
  }
  out(json::pretty(store::doc_to_value(doc)) + "\n");
  return 0;
}

// The last component of a path as given, a trailing "/" not counting.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/srv/dev-4310/" is first cut to "/srv/dev-4310" and gives "dev-4310". A lone "/" keeps its
  // slash through the loop and gives an empty view here, which reset_verb refuses. The result
  // borrows `path`.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes the directory as typed because the dev- rule is applied to that text. The path is not
// resolved, so one ending in "." or ".." is refused wherever it leads.
int reset_verb(const std::string& engine_dir_text) {
  const std::string_view last = last_component(engine_dir_text);
  if (last.empty() || last == "/" || !kit::valid_utf8(last) || !last.starts_with("dev-")) {
    err("refused: reset is dev-only\n");
    return 1;
  }
  const fs::path engine_dir(engine_dir_text);
  const fs::path store_dir = engine_dir / "store";
  if (!detail::can_examine(store_dir)) {
    out("reset: no store\n");
    return 0;
  }
  // The millisecond stamp sets resets apart by name. The target is a sibling of the store, so one
  // rename moves the whole directory and nothing is copied or deleted.
  const std::string name = fmt::format("store.reset-{}", store::now_ms());
  const int fd = detail::open_existing_rw(store_dir / "lock");
  // Waits for current lock holders to finish before the move. The lock file travels with the
  // directory, but the lock belongs to the open descriptor, so the unlock below still works after
  // the rename.
  if (fd >= 0) (void)detail::flock_waiting(fd, LOCK_EX);
  // errno is saved at once, since the flock and close that follow may overwrite it before the
  // message is built.
  const int renamed = ::rename(store_dir.c_str(), (engine_dir / name).c_str()) == 0 ? 0 : errno;
  if (fd >= 0) {
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
  }
  if (renamed != 0) {
    err(fmt::format("store reset: could not move the store aside ({})\n", kit::kind_name(kit::kind_of_errno(renamed))));
    return 1;
  }
  out(fmt::format("reset: moved the store aside to {}\n", name));
  return 0;
}

// The dry run is given no engine directory to read an id from, so the document it migrates into
// carries this fixed one.
constexpr std::string_view kDryRunEngine = "00000000-0000-4000-8000-000000000000";

// Proves a workspace file survives the trip: its text is migrated to a store document, exported
// back, and compared with the input. Refusals are part of the verb's result, so they go to
// standard output as a "reason=" line with exit code 1.
int dry_run_verb(Args after_verb) {
  auto source = option_value(after_verb, "--source");
  if (!has_flag(after_verb, "--dry-run") || !source) return detail::usage();
  auto refuse = [](std::string_view reason) {
    out(fmt::format("dry-run refused reason={}\n", reason));
    return 1;
  };
  auto text = detail::read_text(fs::path(*source));
  if (!text) return refuse("unreadable");
  auto doc = store::migrate::migrate_v1_logged(*text, {}, kDryRunEngine, store::now_ms(), true, "dryRun");
  if (!doc) return refuse(store::migrate::reason_word(doc.error()));
  const store::exporting::Exported exported = store::exporting::export_v1(*doc);
  // The input text is parsed again on its own, so the comparison is made against the source and
  // not against anything the migration produced.
  auto original = json::parse_value(*text);
  if (!original) return refuse("unparseable");
  // Both tests must pass: the export must report nothing lost, and the exported workspace must be
  // equivalent to the source.
  if (!exported.lost.empty() ||
      !store::migrate::workspaces_equivalent(*original, json::Value(exported.workspace))) {
    return refuse("roundtripMismatch");
  }
  const store::migrate::MigrateCounts c = store::migrate::MigrateCounts::of(*doc).value_or(store::migrate::MigrateCounts{});
  out(fmt::format("dry-run ok projects={} threads={} local={} remote={} tasks={} hosts={} profiles={} "
                  "roundtrip=equal\n",
                  c.projects, c.threads, c.local, c.remote, c.tasks, c.hosts, c.profiles));
  return 0;
}

// Touches no files. A missing --source is a usage error (2); with one, the answer is a refusal
// (1).
int cutover_verb(Args args) {
  if (!option_value(args, "--source")) return detail::usage();
  err("refused: cutover from the CLI is debug-build-only\n");
  return 1;
}

}  // namespace

int run(Args args, const TokenReader& read_token) {
  // Handled before the --engine-dir check because the dry run works without an engine directory.
  if (!args.empty() && args[0] == "migrate") return dry_run_verb(args.subspan(1));
  auto engine_dir = option_value(args, "--engine-dir");
  // Past this line args[0] exists. An unknown verb without --engine-dir also ends here.
  if (!engine_dir || args.empty()) return detail::usage();
  const std::string& verb = args[0];
  const fs::path dir(*engine_dir);
  if (verb == "dump") return dump_verb(args, dir, read_token);
  // Passes the typed text, not `dir`, since reset judges the last component of that text.
  if (verb == "reset") return reset_verb(*engine_dir);
  if (verb == "import") return detail::import_merge(args, dir, read_token);
  if (verb == "remove-projects") return detail::remove_projects(args, dir, read_token);
  if (verb == "rollback") return detail::rollback_verb(args, dir, read_token);
  if (verb == "recover") return detail::recover_verb(args, dir, read_token);
  if (verb == "cutover") return cutover_verb(args);
  return detail::usage();
}

}  // namespace store_command

namespace store_cli {

namespace {

// Length of the Unicode white space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  // Plain char may be signed, in which case a byte such as 0xc2 would be negative and match none
  // of the constants below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                 // U+1680
    // U+200A is e2 80 8a and counts; the zero width space U+200B, e2 80 8b, does not.
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
      return 3;                                                          // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                 // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Tries tails of 1 to 3 bytes and accepts one that is exactly one white space character. For "a"
// plus U+00A0 (61 c2 a0), the tail a0 gives 0 and the tail c2 a0 gives 2. Without the equality
// test, the tail " b" would pass because it starts with a space.
std::size_t white_space_before(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Each pass removes at least one byte, so both loops end; text that is all white space becomes
// empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool path_under(std::string_view path, std::string_view dir) {
  // /w/../home/x is not below /w whatever the characters say.
  return !kit::has_dot_name(path) && !kit::has_dot_name(dir) && kit::lies_within(path, dir);
}

// " a, ,b," gives "a" and "b": the blank piece and the one after the last comma are dropped.
std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  for (;;) {
    const std::size_t comma = text.find(',', i);
    const std::string_view piece = trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    // At most text.size(), reached when the text ends in a comma; substr accepts that position and
    // gives an empty piece.
    i = comma + 1;
  }
  return pieces;
}

}  // namespace store_cli
