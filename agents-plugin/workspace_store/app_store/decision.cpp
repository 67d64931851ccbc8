/*
 * Turns facts about agents.json and the engine into a single Decision, and derives some of those
 * facts from the file on disk and from JSON. decide() does no I/O and depends only on its
 * argument, which lets run() ask it repeatedly as facts are filled in. file_state and
 * engine_store_state supply the two facts that weigh most in its branches.
 */
#include "agents-plugin/workspace_store/app_store/decision.hpp"

#include <cerrno>
#include <system_error>

#include <boost/json/parse.hpp>

#include "engine/cutover/stamps.hpp"
#include "kit/posix_file.hpp"

namespace store::cutover {

namespace {

Decision dc_stay(std::string_view reason) { return {Decision::Kind::stay_file, reason}; }
Decision dc_read_only(std::string_view reason) { return {Decision::Kind::read_only, reason}; }

}  // namespace

std::string_view Decision::word() const {
  switch (kind) {
    case Kind::cutover: return "cutover";
    case Kind::use_store: return "useStore";
    case Kind::stay_file: return "stayFile";
    case Kind::read_only: return "readOnly";
    case Kind::revert: return "revert";
    case Kind::rehome: return "rehome";
  }
  return "stayFile";
}

// The order of the tests is the priority. A hold beats everything, then a stamped file is judged
// by its engine alone, and only an unstamped file meets the enabling gate and the result of the
// last attempt.
Decision decide(const DecisionFacts& f) {
  using E = EngineSupport;
  using S = EngineStoreState;
  if (f.held) return dc_stay("held");
  if (f.file.kind == FileState::Kind::stamped) {
    if (f.distro_absent) return {Decision::Kind::revert, "distroAbsent"};
    if (f.engine == E::without_store) return dc_read_only("engineTooOld");
    if (f.engine == E::unreachable) return dc_read_only("engineUnreachable");
    if (!f.file.matches_engine) {
      // The engine must have been replaced after the stamp, and its store must not hold a finished
      // export. With a stamp at 100, a replacement at 200 and a store not migrated, the answer is
      // rehome; a replacement at 50 gives "engineMismatch".
      const bool replaced = f.engine_replaced_at && *f.engine_replaced_at > f.file.stamp_at &&
                            (f.engine_store == S::not_migrated || f.engine_store == S::unsealed);
      return replaced ? Decision{Decision::Kind::rehome, "engineReplaced"} : dc_read_only("engineMismatch");
    }
    switch (f.engine_store) {
      // The file was stamped but the store never sealed, so the cut-over is run again to complete
      // it.
      case S::unsealed: return {Decision::Kind::cutover, {}};
      case S::cut_over: return {Decision::Kind::use_store, {}};
      case S::no_export: return dc_read_only("engineUnreachable");
      case S::not_migrated:
      case S::other_mode: return dc_read_only("engineStoreMissing");
    }
  }
  // Development flavors depend on their data directory, others on the schema version. The parser's
  // fallback of 1 therefore leaves the cut-over disabled.
  const bool enabled = f.dev_family ? f.dev_data_dir : f.readable_schema_version > 1;
  if (!enabled) return dc_stay("cutoverNotEnabled");
  if (f.last_attempt == LastAttempt::cutover_failed) return dc_stay("cutoverFailed");
  if (f.last_attempt == LastAttempt::migrate_refused) return dc_stay("migrateRefused");
  if (f.file.kind == FileState::Kind::absent) return dc_stay("noWorkspaceFile");
  if (f.file.kind == FileState::Kind::unreadable) return dc_stay("workspaceUnreadable");
  if (f.engine == E::without_store) return dc_stay("engineWithoutStore");
  if (f.engine == E::unreachable) return dc_stay("engineUnreachable");
  switch (f.engine_store) {
    case S::not_migrated:
    case S::unsealed: return {Decision::Kind::cutover, {}};
    // The store has data but the file carries no stamp pointing to it, so the file stays in
    // charge.
    case S::cut_over:
    case S::other_mode: return dc_stay("storeWithoutStamp");
    case S::no_export: return dc_stay("engineUnreachable");
  }
  return dc_stay("engineUnreachable");
}

FileState file_state(const std::filesystem::path& path, std::optional<std::string_view> engine_id) {
  const auto read = kit::read_regular_file(path);
  if (!read)
    return FileState::of(read.error() == ENOENT ? FileState::Kind::absent : FileState::Kind::unreadable);
  const std::string& bytes = *read;
  if (const auto stamp = read_stamp(bytes)) {
    // Without an engine id there is nothing to compare, and the stamp counts as matching.
    const bool matches = !engine_id || *engine_id == stamp->engine_id;
    return FileState{FileState::Kind::stamped, matches, stamp->at};
  }
  // Parsed only to learn whether the text is valid JSON; the value is discarded.
  boost::system::error_code ec;
  (void)boost::json::parse(bytes, ec);
  return FileState::of(ec ? FileState::Kind::unreadable : FileState::Kind::plain);
}

EngineStoreState engine_store_state(const json::Value& migrated_from) {
  if (migrated_from.is_null()) return EngineStoreState::not_migrated;
  // Tested before the mode, so an unfinished cut-over is not mistaken for a completed one.
  if (is_unsealed(migrated_from)) return EngineStoreState::unsealed;
  if (migrated_from.is_object() && mode_of(migrated_from) == std::optional<std::string>("cutover"))
    return EngineStoreState::cut_over;
  return EngineStoreState::other_mode;
}

std::uint64_t readable_schema_version(std::string_view gate) {
  boost::system::error_code ec;
  const json::Value v = boost::json::parse(gate, ec);
  if (ec || !v.is_object()) return 1;
  const json::Value* r = v.get_object().if_contains("readableSchemaVersion");
  if (r == nullptr) return 1;
  if (r->is_uint64()) return r->get_uint64();
  // Boost.JSON stores a small number such as 2 as a signed integer, so this is the usual path.
  // Negative numbers, fractions and strings fall back to 1.
  if (r->is_int64() && r->get_int64() >= 0) return static_cast<std::uint64_t>(r->get_int64());
  return 1;
}

bool dev_family(std::string_view flavor) { return flavor == "dev" || flavor == "devpeer"; }

}  // namespace store::cutover
