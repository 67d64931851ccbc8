// The Codex model catalog: the model list a Codex installation answers over
// its own JSON-RPC interface (`codex app-server`, "model/list"), read into
// rows for the model pickers (one row per model family, the newest model of
// the family behind it), and kept in one cache per process keyed by where
// Codex runs and which version is installed, so the slow probe runs once per
// installed version. The probes themselves are in probe.hpp.
//
// Everything here is pure or takes one short lock; nothing runs a program.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace codex_models {

// Why a probe gave no rows.
enum class Failure : std::uint8_t {
  NotInstalled,  // codex is not found, or `codex --version` exits unsuccessfully
  Unreachable,   // a remote host's command could not be run
  SpawnFailed,   // codex exists but cannot be started
  Timeout,       // a local run passed its deadline
  Protocol,      // no usable answer to the model list request
  Rpc,           // Codex answered the model list request with an error
};

// The word log lines use: "notInstalled", "unreachable", "spawnFailed",
// "timeout", "protocol", "rpc".
std::string_view reason_word(Failure failure);

// The version text of `codex --version`'s output: its last white-space
// separated piece when that is three non-empty runs of digits joined by two
// ".", else "unparsed" (which is no failure).
std::string parse_version(std::string_view output);

inline constexpr std::string_view kUnparsed = "unparsed";

// One model of Codex's answer.
struct ProbeRow {
  std::string id;
  std::vector<std::string> efforts;  // supported efforts, in Codex's order
  std::optional<std::string> default_effort;
  bool hidden = false;

  bool operator==(const ProbeRow&) const = default;
};

// The answer to request 2 among the lines of an exchange: the first line that
// is a JSON object whose "id" is the integer 2 decides. Its "error" member
// (any value) fails with Rpc; a "result" whose "data" is a list gives one row
// per usable element, in order; anything else, or no such line, fails with
// Protocol.
std::expected<std::vector<ProbeRow>, Failure> find_rpc_result(const std::vector<std::string>& lines);

// Whether `line` is a JSON object whose "id" is the integer 2 (not "2", not 2.0).
bool answers_request_two(std::string_view line);

// What the model pickers show. A family row ("sol") names the concrete model
// behind it in `sublabel` ("gpt-6.1-sol"); a plain row has none.
struct CatalogRow {
  std::string value;  // stored as the agent's model
  std::string label;
  std::optional<std::string> sublabel;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;

  bool operator==(const CatalogRow&) const = default;
};

// The rows of the pickers from Codex's rows: hidden rows are left out; every
// "gpt-<version>-<family>" row (version pieces of digits joined by "." or
// "-", family of a-z) joins its family's row, which keeps the place of the
// family's first row and the row of the greatest version (numbers compared
// piece by piece, a longer vector greater than its prefix, the earlier row
// kept on a tie); any other id is a plain row unless its id is already taken.
std::vector<CatalogRow> catalog_rows(const std::vector<ProbeRow>& probe);

// The rows as the web interface reads them: a JSON array of objects with
// "value", "label", "sublabel" (text or null), "efforts" and "defaultEffort"
// (text or null), compact.
std::string rows_json(const std::vector<CatalogRow>& rows);

// The process-wide catalog cache: (target, version) to rows, where the target
// is "local" for this computer and the caller's host text for a host. Entries
// are never evicted; failures are never stored. Its mutex guards one lookup
// or one store, never a probe, so two callers that miss together may both
// probe and the later store wins.
class Catalog {
 public:
  using Rows = std::vector<CatalogRow>;
  using Loader = std::function<std::expected<Rows, Failure>()>;

  struct Found {
    Rows rows;
    bool cached = false;  // taken from the cache, no probe ran
  };

  // The cached rows of (target, version); else the loader's rows, stored
  // under the pair. A loader failure is answered and nothing is stored.
  std::expected<Found, Failure> lookup(std::string_view target, std::string_view version, const Loader& load);

  // The cached rows of (target, version), without probing.
  std::optional<Rows> peek(std::string_view target, std::string_view version) const;

 private:
  mutable std::mutex mutex_;  // a leaf; guards entries_
  std::map<std::pair<std::string, std::string>, Rows, std::less<>> entries_;
};

inline constexpr std::string_view kLocalTarget = "local";

// The catalog the session layer asks: the Codex rows of this computer, or
// none (for a host, or when the probe fails).
class CodexCatalog {
 public:
  virtual ~CodexCatalog() = default;
  virtual std::optional<std::vector<CatalogRow>> rows(bool remote) const = 0;
};

// The slug behind a model family: the first row whose value is `family`
// byte for byte gives its sublabel, or its value when it has none; none when
// the rows cannot be had or no row matches.
std::optional<std::string> resolve_slug(const CodexCatalog& catalog, bool remote, std::string_view family);

}  // namespace codex_models
